// Change records and their retrieval by the agent.
#include "cow_records.h"
#include "cow.h"
#include "cow_commands.h"
#include "session_cts.h"
#include <zsndriver.h>

// Readers of queued records' sessions that are past the bar, and the bar
// the unload raises while it frees sessions. Unload is rare and short, so
// both sides poll rather than keep a lock that would need setting up at load.
static atomic_t record_readers;
static atomic_t record_readers_barred;

static void record_readers_enter(void)
{
	for (;;) {
		atomic_inc(&record_readers);
		smp_mb();
		if (!atomic_read(&record_readers_barred))
			return;
		atomic_dec(&record_readers);
		msleep(1);
	}
}

static void record_readers_leave(void)
{
	atomic_dec(&record_readers);
}

void records_exclude_fetches(void)
{
	atomic_inc(&record_readers_barred);
	smp_mb();
	while (atomic_read(&record_readers) > 0)
		msleep(1);
}

void records_allow_fetches(void)
{
	atomic_dec(&record_readers_barred);
}

struct change_record *alloc_change_record(void)
{
	// Atomic, retried once: recording runs in the writer's submission and
	// must not sleep.
	return (struct change_record *)alloc_common(record_cache, sizeof(struct change_record));
}

void put_change_record(struct change_record *rec)
{
	free_common(record_cache, rec);
}

static void wake_fetches(void)
{
	wake_up_interruptible_all(&record_list_wait_queue);
}

void record_change(struct ct_session *cts, struct bio *bio, int virt)
{
	if (!cts)
		return;
	const u64 nsect = ((u64)bio_size(bio) + SECTOR_SIZE - 1) >> SECTOR_SHIFT;
	sector_t first = bio_sector(bio);
	u64 count = nsect;
	// A write to the source disk changes the tracked device only where it
	// lies on it: one through the whole disk may begin before the device or
	// run past its end. A request with no data (an empty flush) changes
	// nothing.
	if (!nsect || (!virt && !cts_share(cts, first, nsect, &first, &count)))
		return;
	if (atomic_read(&cts->missed_write)) {
		printk(KERN_ERR "%s: ERROR: %s Error!\n", DRIVER_NAME, "record_change");
		return;
	}
	struct change_record *rec = alloc_change_record();
	if (!rec) {
		printk(KERN_ERR "%s: ERROR: %s Error!\n", DRIVER_NAME, "record_change");
		cts_set_error(cts);
		return;
	}
	memset(rec, 0, sizeof(*rec));
	rec->num_sectors = count;
	rec->start_sector = first;
	if (!virt) {
		rec->major = MAJOR(cts->dev);
		rec->minor = MINOR(cts->dev);
	} else {
		struct gendisk *disk = bdev_disk(bio_bdev(bio));
		if (disk) {
			rec->major = disk_major(disk);
			rec->minor = disk_first_minor(disk);
		}
	}
	rec->cts = cts;

	spin_guard_irqsave guard(&record_list_lock);
	list_add_tail(&rec->list, &record_list);
	atomic_inc(&record_list_lenght);
	wake_fetches();
}

static void fill_record(struct change_record_usr *e, const struct change_record *rec)
{
	e->major = (u16)rec->major;
	e->minor = (u16)rec->minor;
	e->start_sector = rec->start_sector;
	e->num_sectors = rec->num_sectors;
}

static void fill_record(struct change_record_usr_v2 *e, const struct change_record *rec)
{
	e->major = rec->major;
	e->minor = rec->minor;
	e->start_sector = rec->start_sector;
	e->num_sectors = rec->num_sectors;
}

// Unlinks up to `max` records from the head of the queue onto `taken`;
// only list moves happen under the lock.
static int take_records(int max, struct list_head *taken, int *inqueue)
{
	int n = 0;

	spin_guard_irqsave guard(&record_list_lock);
	while (n < max && !list_empty(&record_list)) {
		list_move_tail(record_list.next, taken);
		n++;
	}
	atomic_sub(n, &record_list_lenght);
	*inqueue = atomic_read(&record_list_lenght);
	return n;
}

template <class Req, class Elem> static int fetch_changed_records(Req *req, Elem *array)
{
	const int size = req->size;
	struct list_head taken;
	struct list_head *pos, *n;

	if (size > atomic_read(&record_list_lenght) && atomic_read(&record_list_unblock) == 0) {
		// A signal ends the wait early; what is queued is handed over then.
		wait_event_interruptible(&record_list_wait_queue, [size] {
			return atomic_read(&record_list_lenght) >= size || atomic_read(&record_list_unblock) != 0;
		});
	}
	atomic_set(&record_list_unblock, 0);

	INIT_LIST_HEAD(&taken);
	record_readers_enter();
	req->tracking = any_cts_has_error() ? 0 : 1;
	int count = take_records(size, &taken, &req->inqueue);
	Elem *e = array;
	list_for_each_safe(pos, n, &taken) {
		struct change_record *rec = list_entry(pos, struct change_record, list);
		list_del(&rec->list);
		if (cts_untrusted(rec->cts))
			req->tracking = 0;
		fill_record(e++, rec);
		put_change_record(rec);
	}
	record_readers_leave();
	return count;
}

int ioctl_get_changed_records(struct change_recrod_request *req, struct change_record_usr *array)
{
	return fetch_changed_records(req, array);
}

int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *req, struct change_record_usr_v2 *array)
{
	return fetch_changed_records(req, array);
}

template <class Req, class Elem>
static int get_changed_records_cmd(unsigned long arg, int (*fetch)(Req *, Elem *))
{
	Req req;
	Elem *array = nullptr;

	if (copy_from_user(&req, (const void *)arg, sizeof(req))) {
		printk(KERN_ERR "%s: ERROR: Could not copy request from user space.", DRIVER_NAME);
		return -1;
	}
	// One contiguous block of what the agent asked for: a negative or absurd
	// size fails here, quietly, before any record leaves the queue. Size 0
	// asks for no records and gets an empty array.
	size_t bytes = agent_array_bytes(req.size, sizeof(Elem));
	if (bytes || req.size == 0)
		array = (Elem *)kzalloc(bytes, GFP_KERNEL | __GFP_NOWARN);
	if (!array) {
		printk(KERN_ERR "%s: ERROR: Could not allocate cru.\n", DRIVER_NAME);
		return -1;
	}

	// A removal is a loss of its own: no request told the driver of it.
	cts_note_removed_disks();
	int generation = cts_loss_generation();
	int count = fetch(&req, array);

	// The records have left the queue; an agent that cannot take them
	// must not trust what it holds.
	if (copy_to_user((void *)arg, &req, sizeof(req))) {
		printk(KERN_ERR "%s: ERROR: Failed to copy crr to user space, change tracking is now being disabled.\n",
		       DRIVER_NAME);
		error_all_cts();
		kfree(array);
		return -1;
	}
	if (copy_to_user((void *)req.cru, array, bytes)) {
		printk(KERN_ERR "%s: ERROR: failed to copy cru to user space, change tracking is now being disabled.\n",
		       DRIVER_NAME);
		error_all_cts();
		kfree(array);
		return -1;
	}
	kfree(array);
	// The agent now knows of every loss so far: sessions recording again
	// may be trusted from the next fetch on.
	if (req.tracking == 0)
		cts_loss_reported(generation);
	return count;
}

int handle_ioctlGetChangedRecords(unsigned long arg)
{
	return get_changed_records_cmd(arg, ioctl_get_changed_records);
}

int handle_ioctlGetChangedRecordsV2(unsigned long arg)
{
	return get_changed_records_cmd(arg, ioctl_get_changed_records_v2);
}

int handle_ioctlUnblockChangeRecords(void)
{
	atomic_inc(&record_list_unblock);
	wake_fetches();
	return 0;
}

static void free_record_list(struct list_head *head)
{
	struct list_head *pos, *n;

	list_for_each_safe(pos, n, head) {
		struct change_record *rec = list_entry(pos, struct change_record, list);
		list_del(&rec->list);
		put_change_record(rec);
	}
}

void safe_flush_changed_records(void)
{
	struct list_head flushed;
	struct list_head *pos, *n;

	INIT_LIST_HEAD(&flushed);
	record_readers_enter();
	{
		spin_guard_irqsave guard(&record_list_lock);
		list_for_each_safe(pos, n, &record_list) {
			struct change_record *rec = list_entry(pos, struct change_record, list);
			list_move_tail(&rec->list, &flushed);
			cts_mark_missed(rec->cts);
			atomic_dec(&record_list_lenght);
		}
	}
	record_readers_leave();
	atomic_inc(&record_list_unblock);
	wake_fetches();
	free_record_list(&flushed);
}

void shutdown_flush_changed_recores(void)
{
	struct list_head dropped;

	atomic_inc(&record_list_unblock);
	wake_fetches();
	INIT_LIST_HEAD(&dropped);
	{
		spin_guard_irqsave guard(&record_list_lock);
		while (!list_empty(&record_list)) {
			list_move_tail(record_list.next, &dropped);
			atomic_dec(&record_list_lenght);
		}
	}
	free_record_list(&dropped);
}
