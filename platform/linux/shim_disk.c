// SPDX-License-Identifier: GPL-2.0
/* Disks, their operations tables, the tables the core's own disks get, and
 * queue settings the kernel has only as inlines or fields. */
#include <linux/blk-integrity.h>
#include <linux/blkdev.h>
#include <linux/list.h>
#include <linux/rcupdate.h>
#include <linux/xarray.h>
#include <linux/sched.h>
#include <linux/stop_machine.h>
#include <linux/completion.h>
#include <linux/refcount.h>
#include <linux/wait.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/version.h>

#include "shim.h"

/* 6.5 gives the disk's open and release handlers the disk and a blk_mode_t
 * (release no mode at all). */
#define ZSN_BLK_MODE (LINUX_VERSION_CODE >= KERNEL_VERSION(6, 5, 0))
/* 6.11 takes a disk's queue limits at allocation or in one validated
 * update (queue_limits); the per-limit setters are gone. */
#define ZSN_QUEUE_LIMITS (LINUX_VERSION_CODE >= KERNEL_VERSION(6, 11, 0))

typedef void (*zsn_submit_bio_fn)(struct bio *bio);

unsigned int disk_major(const struct gendisk *disk)
{
	return disk->major;
}

unsigned int disk_first_minor(const struct gendisk *disk)
{
	return disk->first_minor;
}

unsigned int disk_minors(const struct gendisk *disk)
{
	return disk->minors;
}

const struct block_device_operations *disk_fops(const struct gendisk *disk)
{
	return smp_load_acquire(&disk->fops);
}

/* A submitter reading disk->fops sees the old table or the new one whole. */
void disk_install_fops(struct gendisk *disk, const struct block_device_operations *fops)
{
	smp_store_release(&disk->fops, fops);
}

/*
 * A submitter can sleep between the block layer's two reads (the device's
 * flag or the disk's table, then the table) only in bio_queue_enter(), on
 * the queue's mq_freeze_wq, and every wake of that queue is a wake_up_all()
 * of it. A watch on it tells whether any sleeper was woken while a restore
 * waited: it stays on the queue and is only marked when a wake finds other
 * entries beside it. As a priority entry it is visited first, with the
 * queue's lock held, so it sees every entry the wake is about to wake.
 */
struct zsn_freeze_watch {
	struct wait_queue_entry entry;
	struct wait_queue_head *wq;
	bool woken;
};

static int zsn_freeze_watch_wake(struct wait_queue_entry *entry, unsigned int mode, int sync, void *key)
{
	struct zsn_freeze_watch *w = container_of(entry, struct zsn_freeze_watch, entry);

	if (!list_is_singular(&w->wq->head))
		WRITE_ONCE(w->woken, true);
	return 0;
}

static void zsn_watch_freezes(struct request_queue *q, struct zsn_freeze_watch *w)
{
	init_waitqueue_func_entry(&w->entry, zsn_freeze_watch_wake);
	w->wq = &q->mq_freeze_wq;
	w->woken = false;
	add_wait_queue_priority(&q->mq_freeze_wq, &w->entry);
}

/* Caller holds the wait queue's lock, or runs alone (stop_machine): nobody
 * asleep in the queue but the watch, nobody woken since it was set, and no
 * freeze or power-management hold that could put anyone to sleep. */
static bool zsn_queue_calm(struct request_queue *q, struct zsn_freeze_watch *w)
{
	return !READ_ONCE(w->woken) && list_is_singular(&q->mq_freeze_wq.head) &&
	       !READ_ONCE(q->mq_freeze_depth) && !blk_queue_pm_only(q);
}

/*
 * A Tasks RCU grace period, waited for at most `timeout`: a task that
 * never switches voluntarily (a polling submitter spinning in the kernel)
 * holds one up without limit. The callback's record is freed by whichever
 * of the callback and the waiter comes last; the module's exit waits for
 * callbacks still pending (rcu_barrier_tasks).
 */
struct zsn_tasks_gp {
	struct rcu_head head;
	struct completion done;
	refcount_t refs;
};

static void zsn_tasks_gp_put(struct zsn_tasks_gp *gp)
{
	if (refcount_dec_and_test(&gp->refs))
		kfree(gp);
}

static void zsn_tasks_gp_done(struct rcu_head *head)
{
	struct zsn_tasks_gp *gp = container_of(head, struct zsn_tasks_gp, head);

	complete(&gp->done);
	zsn_tasks_gp_put(gp);
}

int zsn_rcu_tasks_wait(unsigned int timeout_ms)
{
	struct zsn_tasks_gp *gp = kmalloc(sizeof(*gp), GFP_KERNEL);
	int ret = 0;

	if (!gp)
		return -ENOMEM;
	init_completion(&gp->done);
	refcount_set(&gp->refs, 2);
	call_rcu_tasks(&gp->head, zsn_tasks_gp_done);
	if (!wait_for_completion_timeout(&gp->done, msecs_to_jiffies(timeout_ms)))
		ret = -ETIMEDOUT;
	zsn_tasks_gp_put(gp);
	return ret;
}

/* How long one restore attempt waits for its grace period. */
#define ZSN_RESTORE_GP_MS 1000

/* The watch is set (it must come off again, whatever this answers), the
 * queue neither frozen nor held, and a grace period has passed. */
static int zsn_watch_and_wait(struct request_queue *q, struct zsn_freeze_watch *w)
{
	zsn_watch_freezes(q, w);
	if (READ_ONCE(q->mq_freeze_depth) || blk_queue_pm_only(q))
		return -EBUSY;
	return zsn_rcu_tasks_wait(ZSN_RESTORE_GP_MS);
}

#if ZSN_DISPATCH_BY_DEVICE_FLAG
bool zsn_table_restore_possible(void)
{
	return true;
}

/*
 * __submit_bio() reads the device's flag, enters the queue, and reads the
 * disk's table. The caller has lowered the flag of every device of the
 * disk, so a task that reads a flag from now on never reads the table; a
 * table without submit_bio is safe to store once no task that saw a flag
 * up is still before its read of the table:
 *  - a task asleep in bio_queue_enter() is on mq_freeze_wq: the store
 *    needs the queue empty but for the watch, under its lock, so no
 *    sleeper can come or go meanwhile; one that came and went during the
 *    wait marked the watch;
 *  - every other such task (running, preempted, or woken before the watch
 *    was set) makes no voluntary switch before its read of the table, so
 *    the grace period waits for it: preempt=full and RT are fine.
 * No lock of the queue is held across the wait.
 */
int disk_install_fops_quiesced(struct gendisk *disk, const struct block_device_operations *fops)
{
	struct request_queue *q = disk->queue;
	struct zsn_freeze_watch w;
	unsigned long flags;
	int ret;

	ret = zsn_watch_and_wait(q, &w);
	if (ret)
		goto out;
	ret = -EBUSY;
	spin_lock_irqsave(&q->mq_freeze_wq.lock, flags);
	if (zsn_queue_calm(q, &w)) {
		smp_store_release(&disk->fops, fops);
		ret = 0;
	}
	spin_unlock_irqrestore(&q->mq_freeze_wq.lock, flags);
out:
	remove_wait_queue(&q->mq_freeze_wq, &w.entry);
	return ret;
}
#else
/* Preempted between the two reads of the table, a submitter cannot be
 * told from one that will read it again much later: the table can only go
 * back where the kernel never preempts in kernel code. */
bool zsn_table_restore_possible(void)
{
	return !preempt_model_full() && !preempt_model_rt();
}

struct zsn_fops_store {
	struct gendisk *disk;
	const struct block_device_operations *fops;
	struct zsn_freeze_watch *watch;
	bool stored;
};

/* Runs with every other CPU spinning with interrupts off: nobody holds
 * the wait queue's lock, and nobody is between the two reads. */
static int zsn_store_fops(void *arg)
{
	struct zsn_fops_store *st = arg;

	if (!zsn_queue_calm(st->disk->queue, st->watch))
		return 0;
	WRITE_ONCE(st->disk->fops, st->fops);
	st->stored = true;
	return 0;
}

/*
 * __submit_bio() reads disk->fops->submit_bio, enters the queue, and reads
 * it again. A table without submit_bio is safe to store only while no task
 * is between those reads:
 *  - a task asleep between them is asleep in bio_queue_enter(), on
 *    mq_freeze_wq: the store needs that queue empty but for the watch, and
 *    unwoken since before the wait;
 *  - a sleeper woken before the watch was set is runnable, not yet past
 *    the second read; its next voluntary switch comes after that read, so
 *    the grace period waits for it;
 *  - from the first read to the second, on the path that does not sleep,
 *    the kernel passes no point where it may schedule unless it preempts
 *    anywhere (preempt=full or RT, refused): stop_machine() runs the store
 *    while no CPU is inside that path.
 * No lock of the queue is held across the wait.
 */
int disk_install_fops_quiesced(struct gendisk *disk, const struct block_device_operations *fops)
{
	struct request_queue *q = disk->queue;
	struct zsn_freeze_watch w;
	struct zsn_fops_store st = { .disk = disk, .fops = fops, .watch = &w };
	int ret;

	if (!zsn_table_restore_possible())
		return -EOPNOTSUPP;
	ret = zsn_watch_and_wait(q, &w);
	if (ret)
		goto out;
	stop_machine(zsn_store_fops, &st, NULL);
	ret = st.stored ? 0 : -EBUSY;
out:
	remove_wait_queue(&q->mq_freeze_wq, &w.entry);
	return ret;
}
#endif

/*
 * A dead disk's requests fail at bio_queue_enter() once its queue is frozen
 * (the removal froze it: del_gendisk() and blk_mark_disk_dead() start a
 * drain after setting GD_DEAD), and a disk that owns its queue never thaws
 * it again. Once the count is zero no request is inside, so no submitter
 * reads the table again after entering: every one that read the earlier
 * table fails to enter. No lock is needed to keep it so, and nothing is
 * waited for but the requests inside, with a bound. A disk that does not
 * own its queue gets it back unfrozen after del_gendisk(): -EBUSY.
 */
int disk_install_fops_dead(struct gendisk *disk, const struct block_device_operations *fops)
{
	struct request_queue *q = disk->queue;

	if (!test_bit(GD_DEAD, &disk->state) || !test_bit(GD_OWNS_QUEUE, &disk->state))
		return -EBUSY;
	if (!READ_ONCE(q->mq_freeze_depth) || blk_mq_freeze_queue_wait_timeout(q, HZ) <= 0)
		return -EBUSY;
	smp_store_release(&disk->fops, fops);
	return 0;
}

bool disk_is_dead(const struct gendisk *disk)
{
	return test_bit(GD_DEAD, &disk->state);
}

u64 disk_diskseq(const struct gendisk *disk)
{
	return disk->diskseq;
}

void zsn_disk_get(struct gendisk *disk)
{
	get_device(disk_to_dev(disk));
}

void zsn_disk_put(struct gendisk *disk)
{
	put_disk(disk);
}

/*
 * The entry point runs inside the queue reference __submit_bio() took, and
 * blk_mq_submit_bio() takes one of its own: if a freeze begins in between,
 * it waits for the freeze while the freeze waits for ours. The caller
 * gives ours back for that call and takes it again after, unconditionally,
 * for __submit_bio() to drop; in between it touches nothing of the queue,
 * so a freezer that saw the count at zero is not misled.
 */
void zsn_queue_exit(struct request_queue *q)
{
	percpu_ref_put(&q->q_usage_counter);
}

void zsn_queue_reenter(struct request_queue *q)
{
	percpu_ref_get(&q->q_usage_counter);
}

/*
 * __blk_flush_plug() is not exported: blk_finish_plug() is it with
 * from_schedule false, followed by the plug's removal, which is undone
 * here. The flushed plug is empty and stays usable, as after any flush.
 */
void zsn_flush_plug(void)
{
	struct blk_plug *plug = current->plug;

	if (!plug)
		return;
	blk_finish_plug(plug);
	current->plug = plug;
}

void *disk_private_data(const struct gendisk *disk)
{
	return disk->private_data;
}

void disk_set_private_data(struct gendisk *disk, void *data)
{
	disk->private_data = data;
}

struct block_device *disk_part0(const struct gendisk *disk)
{
	return disk->part0;
}

/* xa_find takes the RCU read lock itself; only the number leaves it, so a
 * partition removed meanwhile is at worst a number that no longer opens. */
u32 disk_next_part_dev(struct gendisk *disk, unsigned int *partno)
{
	unsigned long idx = *partno;
	struct block_device *part;
	u32 dev = 0;

	rcu_read_lock();
	part = xa_find(&disk->part_tbl, &idx, ULONG_MAX, XA_PRESENT);
	if (part) {
		dev = part->bd_dev;
		*partno = idx + 1;
	}
	rcu_read_unlock();
	return dev;
}

/*
 * Every device the disk lists, whole disk first, gets the flag, with no
 * open (which can fail) and under the disk's open_mutex, which adding or
 * rescanning partitions holds: a partition cannot appear meanwhile with
 * the flag it inherited from the whole disk before the change.
 */
void disk_set_entry_flags(struct gendisk *disk, bool has_entry)
{
	struct block_device *part;
	unsigned long idx;

	mutex_lock(&disk->open_mutex);
	rcu_read_lock();
	bdev_set_has_submit_bio(disk->part0, has_entry);
	xa_for_each(&disk->part_tbl, idx, part)
		bdev_set_has_submit_bio(part, has_entry);
	rcu_read_unlock();
	mutex_unlock(&disk->open_mutex);
}

/* Whether any device the disk lists has its flag up. */
bool disk_any_entry_flag(struct gendisk *disk)
{
	struct block_device *part;
	unsigned long idx;
	bool up = bdev_has_submit_bio(disk->part0);

	rcu_read_lock();
	xa_for_each(&disk->part_tbl, idx, part)
		up = up || bdev_has_submit_bio(part);
	rcu_read_unlock();
	return up;
}

struct request_queue *disk_queue(const struct gendisk *disk)
{
	return disk->queue;
}

size_t bdops_size(void)
{
	return sizeof(struct block_device_operations);
}

zsn_submit_bio_fn bdops_submit_bio(const struct block_device_operations *ops)
{
	return ops->submit_bio;
}

void bdops_set_submit_bio(struct block_device_operations *ops, zsn_submit_bio_fn fn)
{
	ops->submit_bio = fn;
}

/*
 * A table made from the core's handlers. The kernel calls open, release and
 * ioctl with 6.1's arguments; trampolines find the handlers from the table
 * the disk has installed.
 */
struct zsn_bdops {
	struct block_device_operations ops;
	struct zsn_disk_handlers handlers;
	struct list_head node;
};

static LIST_HEAD(zsn_bdops_list);
static DEFINE_SPINLOCK(zsn_bdops_lock);

/*
 * The installed table is normally one of ours. It is a copy when the core
 * has put its interception copy on one of its own disks: a copy differs from
 * its source only in submit_bio, so with a single table made it can only be
 * that one's, and with several it cannot be told.
 */
static bool zsn_bdops_handlers(const struct block_device_operations *ops,
			       struct zsn_disk_handlers *out)
{
	struct zsn_bdops *t, *found = NULL;
	unsigned int tables = 0;

	spin_lock(&zsn_bdops_lock);
	list_for_each_entry(t, &zsn_bdops_list, node) {
		if (&t->ops == ops) {
			found = t;
			tables = 1;
			break;
		}
		found = t;
		tables++;
	}
	if (tables == 1)
		*out = found->handlers;
	spin_unlock(&zsn_bdops_lock);
	if (tables != 1)
		pr_warn_once("zsndriver: no handlers for operations table %p\n", ops);
	return tables == 1;
}

#if ZSN_BLK_MODE
static unsigned int zsn_blk_mode(blk_mode_t mode)
{
	unsigned int m = 0;

	if (mode & BLK_OPEN_READ)
		m |= ZSN_BLK_OPEN_READ;
	if (mode & BLK_OPEN_WRITE)
		m |= ZSN_BLK_OPEN_WRITE;
	return m;
}

static int zsn_bdops_open(struct gendisk *disk, blk_mode_t mode)
{
	struct zsn_disk_handlers h;

	if (!zsn_bdops_handlers(READ_ONCE(disk->fops), &h))
		return -ENXIO;
	return h.open ? h.open(disk, zsn_blk_mode(mode)) : 0;
}

static void zsn_bdops_release(struct gendisk *disk)
{
	struct zsn_disk_handlers h;

	if (zsn_bdops_handlers(READ_ONCE(disk->fops), &h) && h.release)
		h.release(disk);
}

static int zsn_bdops_ioctl(struct block_device *bdev, blk_mode_t mode, unsigned int cmd,
			   unsigned long arg)
#else
static unsigned int zsn_blk_mode(fmode_t mode)
{
	unsigned int m = 0;

	if (mode & FMODE_READ)
		m |= ZSN_BLK_OPEN_READ;
	if (mode & FMODE_WRITE)
		m |= ZSN_BLK_OPEN_WRITE;
	return m;
}

static int zsn_bdops_open(struct block_device *bdev, fmode_t mode)
{
	struct gendisk *disk = bdev->bd_disk;
	struct zsn_disk_handlers h;

	if (!zsn_bdops_handlers(READ_ONCE(disk->fops), &h))
		return -ENXIO;
	return h.open ? h.open(disk, zsn_blk_mode(mode)) : 0;
}

static void zsn_bdops_release(struct gendisk *disk, fmode_t mode)
{
	struct zsn_disk_handlers h;

	if (zsn_bdops_handlers(READ_ONCE(disk->fops), &h) && h.release)
		h.release(disk);
}

static int zsn_bdops_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd,
			   unsigned long arg)
#endif
{
	struct zsn_disk_handlers h;

	if (!zsn_bdops_handlers(READ_ONCE(bdev->bd_disk->fops), &h))
		return -ENXIO;
	return h.ioctl ? h.ioctl(bdev, zsn_blk_mode(mode), cmd, arg) : -ENOTTY;
}

const struct block_device_operations *bdops_create(const struct zsn_disk_handlers *handlers)
{
	struct zsn_bdops *t;

	t = kzalloc(sizeof(*t), GFP_KERNEL);
	if (!t)
		return NULL;
	t->handlers = *handlers;
	t->ops.owner = THIS_MODULE;
	t->ops.submit_bio = handlers->submit_bio;
	if (handlers->open)
		t->ops.open = zsn_bdops_open;
	if (handlers->release)
		t->ops.release = zsn_bdops_release;
	if (handlers->ioctl)
		t->ops.ioctl = zsn_bdops_ioctl;

	spin_lock(&zsn_bdops_lock);
	list_add(&t->node, &zsn_bdops_list);
	spin_unlock(&zsn_bdops_lock);
	return &t->ops;
}

void bdops_destroy(const struct block_device_operations *ops)
{
	struct zsn_bdops *t;

	if (!ops)
		return;
	t = container_of(ops, struct zsn_bdops, ops);
	spin_lock(&zsn_bdops_lock);
	list_del(&t->node);
	spin_unlock(&zsn_bdops_lock);
	kfree(t);
}

#if ZSN_QUEUE_LIMITS
/* The kernel's defaults at allocation; the setters below change them one
 * validated update at a time, before the disk is added. 6.12 answers an
 * error pointer where the core expects null. */
struct gendisk *zsn_blk_alloc_disk(int node)
{
	struct gendisk *disk = blk_alloc_disk(NULL, node);

	return IS_ERR(disk) ? NULL : disk;
}
#else
struct gendisk *zsn_blk_alloc_disk(int node)
{
	return blk_alloc_disk(node);
}
#endif

/* The block layer checks the numbers, and sets part0's, in device_add_disk. */
void disk_set_numbers(struct gendisk *disk, unsigned int major, unsigned int first_minor,
		      unsigned int minors)
{
	disk->major = major;
	disk->first_minor = first_minor;
	disk->minors = minors;
}

void disk_set_fops(struct gendisk *disk, const struct block_device_operations *fops)
{
	disk->fops = fops;
}

void disk_set_flags(struct gendisk *disk, unsigned int flags)
{
	disk->flags = flags;
}

void disk_set_name(struct gendisk *disk, const char *name)
{
	strscpy(disk->disk_name, name, sizeof(disk->disk_name));
}

#if ZSN_QUEUE_LIMITS
/*
 * Each setter is one update of the queue's limits, validated as the kernel
 * validates them (derived limits such as max_sectors recomputed). The core
 * sets them in an order in which every step is valid on its own.
 */
#define ZSN_SET_LIMIT(q, stmt) \
	do { \
		struct queue_limits lim = queue_limits_start_update(q); \
		int err; \
		stmt; \
		err = queue_limits_commit_update(q, &lim); \
		if (err) \
			pr_warn("zsndriver: queue limit refused: %s (%d)\n", #stmt, err); \
	} while (0)

void blk_queue_logical_block_size(struct request_queue *q, unsigned int size)
{
	ZSN_SET_LIMIT(q, lim.logical_block_size = size);
}

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
	ZSN_SET_LIMIT(q, lim.max_segment_size = max_size);
}

void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors)
{
	ZSN_SET_LIMIT(q, lim.max_hw_sectors = max_hw_sectors);
}

void zsn_blk_queue_max_dev_sectors(struct request_queue *q, unsigned int max_dev_sectors)
{
	ZSN_SET_LIMIT(q, lim.max_dev_sectors = max_dev_sectors);
}

void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments)
{
	ZSN_SET_LIMIT(q, lim.max_segments = max_segments);
}

void zsn_blk_queue_max_integrity_segments(struct request_queue *q, unsigned short max_segments)
{
	ZSN_SET_LIMIT(q, lim.max_integrity_segments = max_segments);
}

/* As 6.1's setter: a device that splits at a boundary has no segment size
 * limit of its own. */
void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask)
{
	ZSN_SET_LIMIT(q, {
		lim.virt_boundary_mask = mask;
		if (mask)
			lim.max_segment_size = UINT_MAX;
	});
}

void blk_queue_dma_alignment(struct request_queue *q, int mask)
{
	ZSN_SET_LIMIT(q, lim.dma_alignment = mask);
}

/* The core asks for no bouncing (BLK_BOUNCE_NONE, 0) only. */
void blk_queue_bounce_limit(struct request_queue *q, int limit)
{
	ZSN_SET_LIMIT(q, {
		if (!limit)
			lim.features &= ~BLK_FEAT_BOUNCE_HIGH;
		else
			lim.features |= BLK_FEAT_BOUNCE_HIGH;
	});
}

void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask)
{
	ZSN_SET_LIMIT(q, lim.seg_boundary_mask = mask);
}
#else
/*
 * 6.1 has no setter: drivers write the limit. blk_queue_max_hw_sectors()
 * reads it to derive max_sectors, so it counts only when set before that.
 */
void zsn_blk_queue_max_dev_sectors(struct request_queue *q, unsigned int max_dev_sectors)
{
	q->limits.max_dev_sectors = max_dev_sectors;
}

void zsn_blk_queue_max_integrity_segments(struct request_queue *q, unsigned short max_segments)
{
	blk_queue_max_integrity_segments(q, max_segments);
}
#endif

void queue_set_queuedata(struct request_queue *q, void *data)
{
	q->queuedata = data;
}

void *queue_queuedata(const struct request_queue *q)
{
	return q->queuedata;
}
