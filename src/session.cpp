// Session records: release, the registry lookups of the request paths, the
// use count and the small predicates.
#include "session.h"
#include "chunk.h"
#include "cow.h"
#include "cow_worker.h"
#include "cow_write.h"
#include "sb.h"
#include "session_cts.h"

int session_count;

struct cow_session *alloc_cow_session(void)
{
	struct cow_session *cs = (struct cow_session *)kzalloc(sizeof(struct cow_session), GFP_KERNEL);
	if (cs) {
		init_waitqueue_head(&cs->users_wait);
		mutex_init(&cs->claim_lock);
		spin_lock_init(&cs->copy_pages_lock);
	}
	return cs;
}

void free_io_threads(struct io_thread **io_threads)
{
	kfree(io_threads[0]);
	io_threads[0] = nullptr;
}

int new_io_threads(struct io_thread **io_threads)
{
	struct io_thread *iot = (struct io_thread *)kmalloc(sizeof(*iot), GFP_KERNEL);
	if (!iot) {
		printk(KERN_ERR "%s: ERROR: Failed to alloc %dth iothread\n", DRIVER_NAME, 0);
		free_io_threads(io_threads);
		return 0;
	}
	memset(iot, 0, sizeof(*iot));
	init_waitqueue_head(&iot->io_wait);
	init_waitqueue_head(&iot->queue_wait);
	bio_list_init(&iot->bio_list);
	io_threads[0] = iot;
	return 1;
}

static void free_thread_info(struct io_thread_info *ti)
{
	if (!ti)
		return;
	free_io_threads(ti->io_threads);
	kfree(ti);
}

void put_cow_session(struct cow_session *cs)
{
	if (!cs) {
		printk(KERN_ERR "%s: ERROR: %s: cs == NULL!\n", DRIVER_NAME, "put_cow_session");
		return;
	}
	drain_copy_pages(cs);
	kfree(cs->errorMsg);
	free_thread_info(cs->thread_info);
	kfree(cs->snap_info);
	kfree(cs->other_info);
	free_unlinked_cts(cs->cts_unlinked);
	if (cs->ssb)
		put_ssb(cs->ssb);
	if (cs->copying)
		free_spbm(cs->copying);
	if (cs->cowed)
		free_spbm(cs->cowed);
	if (cs->reading)
		free_spbm(cs->reading);
	if (cs->bdev_file)
		bdev_fput(cs->bdev_file);
	kfree(cs);
}

void inc_users(struct cow_session *cs)
{
	spin_guard_irqsave g(&cs->users_lock);
	cs->cs_users++;
}

void dec_users(struct cow_session *cs)
{
	spin_guard_irqsave g(&cs->users_lock);
	if (cs->cs_users > 0)
		cs->cs_users--;
	// Only a stopping session has anyone waiting. The stop frees the
	// session once it has seen the count at 0 under this lock, so the wake
	// cannot come after the lock is let go.
	if (cs->cs_users == 0 && is_shutdown(cs))
		wake_up(&cs->users_wait);
}

bool tryget_users(struct cow_session *cs)
{
	spin_guard_irqsave g(&cs->users_lock);
	// The stop raises sd before it looks at the count under this lock.
	if (is_shutdown(cs))
		return false;
	cs->cs_users++;
	return true;
}

u64 get_users(struct cow_session *cs)
{
	spin_guard_irqsave g(&cs->users_lock);
	return cs->cs_users;
}

// Every request to the session's disk is a candidate; the range test takes
// both ends inclusive (the bitmaps carry one spare bit for the end).
bool session_matches(struct cow_session *cs, struct bio *bio)
{
	struct gendisk *disk = bdev_disk(bio_bdev(bio));
	// The disk itself: one added after a removal of this one may have its numbers.
	if (!disk || disk != bdev_disk(cs->bdev))
		return false;
	// A write through the whole disk that runs into the session's partition
	// overwrites its blocks as surely as one that starts there.
	if (!request_touches_range(bio_sector(bio), bio_size(bio) / SECTOR_SIZE, bdev_start_sect(cs->bdev),
				   bdev_nr_sectors(cs->bdev)))
		return false;
	return !is_error(cs) && !is_shutdown(cs);
}

void link_cow_session(struct cow_session *cs)
{
	list_add_tail_rcu(&cs->list, &session_list_head);
}

void unlink_cow_session(struct cow_session *cs)
{
	down(&session_list_lock);
	list_del_rcu(&cs->list);
	up(&session_list_lock);
	// Walkers that found it before the unlink are out after this; nobody
	// finds it any more.
	synchronize_rcu();
	list_rcu_retire(&cs->list);
}

struct cow_session *get_cow_session_by_id(int id)
{
	struct list_head *pos;

	list_for_each(pos, &session_list_head) {
		struct cow_session *cs = list_entry(pos, struct cow_session, list);
		if (cs->clone_id == id)
			return cs;
	}
	return nullptr;
}

// The lookup of the worker, the worker-start wait and the no-worker
// shutdown. A start holds workLock across the freeze of its device, and the
// freeze waits for the filesystem's writers, which may be held for room in
// the queue of a session on that device whose worker is yet to come. Were
// that worker to need workLock to find its session, the start would wait
// for itself. session_list_lock is never held across a wait for writers or
// for a freeze (its holders only link, unlink and walk), so the worker gets
// its session whatever a start is doing, and the writers then go on.
//
// Only an id the start has published counts (it is set under this lock,
// after the session is complete); a use is refused once a stop has begun,
// and the stop waits for every use it did not refuse.
struct cow_session *pin_cow_session_by_id(int id)
{
	if (id <= 0)
		return nullptr;
	down(&session_list_lock);
	struct cow_session *cs = get_cow_session_by_id(id);
	if (cs && !tryget_users(cs))
		cs = nullptr;
	up(&session_list_lock);
	return cs;
}

int is_error(struct cow_session *cs)
{
	return atomic_read(&cs->error) != 0;
}

int is_shutdown(struct cow_session *cs)
{
	return atomic_read(&cs->sd) != 0;
}

int is_valid_session(struct cow_session *cs)
{
	return !is_shutdown(cs) && !is_error(cs);
}

// The first reason wins: only the caller that raises the flag writes it.
void invalidate_session(struct cow_session *cs, const char *errorMsg)
{
	if (!cs)
		return;
	if (atomic_cmpxchg(&cs->error, 0, 1) != 0)
		return;
	if (cs->errorMsg) {
		size_t len = strnlen(errorMsg, ZSN_ERROR_MSG_LEN);
		memcpy(cs->errorMsg, errorMsg, len);
		memset(cs->errorMsg + len, 0, ZSN_ERROR_MSG_LEN - len);
	}
	worker_fail_unserved(cs);
	// Writes held for this session no longer wait for it.
	cow_wake_held_writes(cs);
}

void check_source_removed(struct cow_session *cs)
{
	struct gendisk *disk = cs && cs->bdev ? bdev_disk(cs->bdev) : nullptr;
	if (!disk || !disk_is_dead(disk) || is_error(cs))
		return;
	printk(KERN_ERR "%s: ERROR: source device (%d,%d) of zsn%d was removed\n", DRIVER_NAME, MAJOR(cs->dev),
	       MINOR(cs->dev), cs->clone_id);
	invalidate_session(cs, "SOURCE DEVICE REMOVED");
}

void lock_bdev(struct block_device *bdev)
{
	mutex_lock(bdev_fsfreeze_mutex(bdev));
}

void unlock_bdev(struct block_device *bdev)
{
	mutex_unlock(bdev_fsfreeze_mutex(bdev));
}

int is_wex_process(void)
{
	return strncmp(task_comm(get_current()), "wex", 3) == 0;
}

void calcTimeDiff(const struct timespec64 *start, const struct timespec64 *end, struct timespec64 *timeDiff)
{
	timeDiff->tv_sec = 0;
	timeDiff->tv_nsec = 0;
	timeDiff->tv_sec = end->tv_sec - start->tv_sec;
	timeDiff->tv_nsec = end->tv_nsec - start->tv_nsec;
	if (timeDiff->tv_nsec < 0) {
		timeDiff->tv_nsec += 1000000000L;
		timeDiff->tv_sec -= 1;
	}
}
