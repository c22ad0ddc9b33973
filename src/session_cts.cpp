// Change-tracking sessions: lookup by session and by request, the
// missed-write flag, start, and their end at unload.
#include "session_cts.h"
#include "cow.h"
#include "sb.h"
#include "session.h"

struct ct_session *alloc_cts_session(void)
{
	return (struct ct_session *)kzalloc(sizeof(struct ct_session), GFP_KERNEL);
}

void populate_cts_cs(struct cow_session *cs, struct ct_session *cts)
{
	if (!cs || !cts)
		return;
	cts->dev = cs->dev;
	cts->major = cs->major;
	cts->first_minor = cs->first_minor;
	cts->nr_sects = bdev_nr_sectors(cs->bdev);
	cts->start_sect = bdev_start_sect(cs->bdev);
	cts->diskseq = disk_diskseq(bdev_disk(cs->bdev));
	atomic_set(&cts->gone, 0);
	atomic_set(&cts->missed_write, 0);
	atomic_set(&cts->started, 0);
	atomic_set(&cts->reset, 0);
}

struct ct_session *get_cts_session_cs(struct cow_session *cs)
{
	struct list_head *pos;
	sector_t start = bdev_start_sect(cs->bdev);
	sector_t n = bdev_nr_sectors(cs->bdev);
	struct gendisk *disk = bdev_disk(cs->bdev);

	list_for_each(pos, &ct_list_head) {
		struct ct_session *cts = list_entry(pos, struct ct_session, list);
		if (cts_on_disk(cts, disk) && cts->start_sect == start && cts->nr_sects == n)
			return cts;
	}
	return nullptr;
}

bool cts_on_disk(const struct ct_session *cts, const struct gendisk *disk)
{
	return cts->major == (int)disk_major(disk) && cts->first_minor == (int)disk_first_minor(disk) &&
	       cts->diskseq == disk_diskseq(disk);
}

// The device's range holds part of the write (its end excluded).
static bool cts_holds(const struct ct_session *cts, sector_t s, u64 nsect)
{
	if (s >= cts->start_sect)
		return s < cts->start_sect + cts->nr_sects;
	return nsect > cts->start_sect - s;
}

bool cts_share(const struct ct_session *cts, sector_t s, u64 nsect, sector_t *first, u64 *count)
{
	const sector_t start = cts->start_sect;
	const sector_t end = cts->start_sect + cts->nr_sects;
	const sector_t from = s > start ? s : start;
	const sector_t to = s + nsect < end ? s + nsect : end;
	if (!nsect || from >= to)
		return false;
	*first = from - start;
	*count = to - from;
	return true;
}

// The first session of the disk that `accepts` takes; *found tells whether
// one did (a disabled one gives null all the same).
template <class Accepts>
static struct ct_session *find_cts(struct gendisk *disk, bool *found, Accepts accepts)
{
	struct list_head *pos;

	*found = false;
	list_for_each(pos, &ct_list_head) {
		struct ct_session *cts = list_entry(pos, struct ct_session, list);
		if (!cts_on_disk(cts, disk) || !accepts(cts))
			continue;
		*found = true;
		return atomic_read(&cts->missed_write) ? nullptr : cts;
	}
	return nullptr;
}

struct ct_session *get_cts_session_bio(struct bio *bio)
{
	struct gendisk *disk = bdev_disk(bio_bdev(bio));
	sector_t s = bio_sector(bio);
	u64 nsect = bio_size(bio) / SECTOR_SIZE;
	bool found;

	if (!disk)
		return nullptr;
	// A device whose range really holds the write comes first: with two
	// partitions back to back, the first sector after one is the other's
	// first, and its change belongs to the other. The sector just past a
	// device still counts for it when no device holds it.
	struct ct_session *cts = find_cts(disk, &found, [&](const struct ct_session *c) { return cts_holds(c, s, nsect); });
	if (found)
		return cts;
	return find_cts(disk, &found, [&](const struct ct_session *c) {
		return request_touches_range(s, nsect, c->start_sect, c->nr_sects);
	});
}

void cts_clear_error(struct ct_session *cts)
{
	if (cts)
		atomic_set(&cts->missed_write, 0);
}

// Every loss gets a stamp from this count, so a fetch lowers only the
// latches of losses that happened before it began.
static atomic_t cts_loss_gen;

int cts_loss_generation(void)
{
	return atomic_read(&cts_loss_gen);
}

void cts_mark_missed(struct ct_session *cts)
{
	if (!cts)
		return;
	int stamp = atomic_inc_return(&cts_loss_gen);
	atomic_set(&cts->lost, stamp ? stamp : 1);
	atomic_set(&cts->missed_write, 1);
}

void cts_set_error(struct ct_session *cts)
{
	if (!cts)
		return;
	printk(KERN_INFO "%s: INFO: CTS has been disabled %d.%d[%llu+%llu]\n", DRIVER_NAME, cts->major,
	       cts->first_minor, (unsigned long long)cts->start_sect, (unsigned long long)cts->nr_sects);
	cts_mark_missed(cts);
}

bool cts_untrusted(struct ct_session *cts)
{
	if (atomic_read(&cts->gone))
		return atomic_read(&cts->lost) != 0;
	return atomic_read(&cts->missed_write) || atomic_read(&cts->lost);
}

static bool cts_disk_removed(const struct ct_session *cts)
{
	const struct gendisk *disk = cts->ssb ? cts->ssb->disk : nullptr;
	return disk && disk_is_dead(disk);
}

void cts_note_removed_disks(void)
{
	struct list_head *pos;

	down(&session_list_lock);
	list_for_each(pos, &ct_list_head) {
		struct ct_session *cts = list_entry(pos, struct ct_session, list);
		if (!atomic_read(&cts->started) || atomic_read(&cts->gone) || !cts_disk_removed(cts))
			continue;
		printk(KERN_INFO "%s: INFO: device %d.%d[%llu+%llu] was removed; its change tracking ends\n",
		       DRIVER_NAME, cts->major, cts->first_minor, (unsigned long long)cts->start_sect,
		       (unsigned long long)cts->nr_sects);
		cts_mark_missed(cts);
		atomic_set(&cts->gone, 1);
	}
	up(&session_list_lock);
}

void start_cts(struct ct_session *cts)
{
	if (atomic_read(&cts->started))
		return;
	// The write path walks the list without the lock.
	if (atomic_read(&cts->reset) == 0)
		list_add_tail_rcu(&cts->list, &ct_list_head);
	atomic_set(&cts->started, 1);
}

int any_cts_has_error(void)
{
	struct list_head *pos;
	int ret = 0;

	down(&session_list_lock);
	list_for_each(pos, &ct_list_head) {
		struct ct_session *cts = list_entry(pos, struct ct_session, list);
		if (atomic_read(&cts->started) && cts_untrusted(cts)) {
			ret = 1;
			break;
		}
	}
	up(&session_list_lock);
	return ret;
}

void cts_loss_reported(int generation)
{
	struct list_head *pos;

	down(&session_list_lock);
	list_for_each(pos, &ct_list_head) {
		struct ct_session *cts = list_entry(pos, struct ct_session, list);
		int stamp = atomic_read(&cts->lost);
		if (stamp && stamp - generation <= 0)
			atomic_set(&cts->lost, 0);
	}
	up(&session_list_lock);
}

void error_all_cts(void)
{
	struct list_head *pos;

	down(&session_list_lock);
	list_for_each(pos, &ct_list_head) {
		struct ct_session *cts = list_entry(pos, struct ct_session, list);
		if (atomic_read(&cts->started))
			cts_set_error(cts);
	}
	up(&session_list_lock);
}

void clear_all_cts(void)
{
	struct list_head *pos;

	down(&session_list_lock);
	list_for_each(pos, &session_list_head) {
		struct cow_session *cs = list_entry(pos, struct cow_session, list);
		cts_mark_missed(cs->cts);
	}
	up(&session_list_lock);
}

// Where unload sleeps until a session's pins are given back, and whether it
// does: the wait queue is nobody's session, since unload may free the
// session the moment its count reads 0.
static wait_queue_head_t cts_inflight_wait;
static atomic_t cts_stopping;

void cts_init(void)
{
	init_waitqueue_head(&cts_inflight_wait);
	atomic_set(&cts_stopping, 0);
}

void cts_get_inflight(struct ct_session *cts)
{
	atomic_inc(&cts->inflight);
}

// Either this sees the unload's flag or the unload's test sees the count
// at 0 (both atomics are ordered): the last pin never goes unnoticed.
void cts_put_inflight(struct ct_session *cts)
{
	if (atomic_dec_return(&cts->inflight) == 0 && atomic_read(&cts_stopping))
		wake_up_all(&cts_inflight_wait);
}

static void wait_inflight(struct ct_session *cts)
{
	wait_event_idle(&cts_inflight_wait, [cts] { return atomic_read(&cts->inflight) <= 0; });
}

void free_unlinked_cts(struct ct_session *cts)
{
	if (!cts)
		return;
	if (cts->ssb)
		put_ssb(cts->ssb);
	kfree(cts);
}

// Unlinking under session_list_lock stops new lookups; a grace period then
// waits out the write path's walks that may still be on the session (they
// record inside their read sections), and the in-flight count drains the
// pins handed out. unset_sb waits for I/O through the entry point, so it
// runs without the lock.
void stop_all_cts(void)
{
	atomic_inc(&cts_stopping);
	for (;;) {
		down(&session_list_lock);
		if (list_empty(&ct_list_head)) {
			up(&session_list_lock);
			atomic_dec(&cts_stopping);
			return;
		}
		struct ct_session *cts = list_first_entry(&ct_list_head, struct ct_session, list);
		list_del_rcu(&cts->list);
		up(&session_list_lock);

		synchronize_rcu();
		list_rcu_retire(&cts->list);
		wait_inflight(cts);
		if (atomic_read(&cts->mapped)) {
			unset_sb(cts->ssb);
			atomic_set(&cts->mapped, 0);
		}
		put_ssb(cts->ssb);
		kfree(cts);
	}
}

int handle_ioctlErrorCTS(unsigned long arg)
{
	error_all_cts();
	return 0;
}
