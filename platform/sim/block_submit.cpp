// Request submission: the checks and partition remap of submit_bio_noacct,
// the per-task submission loop with the kernel's ordering, the routing by
// bd_has_submit_bio and the model's multi-queue entry.
#include "block_internal.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <cstring>

#include <sim/context.h>
#include <sim/symbols.h>
#include <sim/task.h>
#include <zsnplat/module.h>
#include <zsnplat/printk.h>

namespace detail = sim::block::detail;

namespace {

void list_merge(struct bio_list *to, struct bio_list *from)
{
	if (!from->head)
		return;
	if (to->tail)
		bio_set_next(to->tail, from->head);
	else
		to->head = from->head;
	to->tail = from->tail;
}

struct request_queue *queue_of(const struct bio *bio) { return bio->bi_bdev->bd_disk->queue; }

sim::block::Dispatch dispatch_from_env()
{
	const char *mode = getenv("ZSN_SIM_DISPATCH");
	return mode && strcmp(mode, "disk") == 0 ? sim::block::Dispatch::DiskTable : sim::block::Dispatch::DeviceFlag;
}

std::atomic<sim::block::Dispatch> dispatch_mode{dispatch_from_env()};
std::atomic<bool> preempt_anywhere_mode{false};

std::mutex submit_hook_lock;
std::function<void(struct bio *)> submit_hook;   // guarded by submit_hook_lock
std::atomic<bool> submit_hook_set{false};

void call_submit_hook(struct bio *bio)
{
	if (!submit_hook_set.load(std::memory_order_acquire))
		return;
	std::function<void(struct bio *)> hook;
	{
		std::lock_guard<std::mutex> g(submit_hook_lock);
		hook = submit_hook;
	}
	if (hook)
		hook(bio);
}

bool table_has_entry(const struct gendisk *disk)
{
	const struct block_device_operations *ops = disk->fops.load(std::memory_order_acquire);
	return ops && ops->submit_bio;
}

// Whether a request to bdev goes to its disk's own entry point.
bool has_entry(const struct block_device *bdev)
{
	if (dispatch_mode.load(std::memory_order_relaxed) == sim::block::Dispatch::DiskTable)
		return table_has_entry(bdev->bd_disk);
	return bdev->bd_has_submit_bio.load(std::memory_order_acquire);
}

// __submit_bio: the disk's own entry point when the device (or, on 6.1, the
// disk's table) says it has one, the multi-queue path otherwise. The table is
// read again after entering the queue; finding no entry point then is a call
// through a null pointer in the kernel.
// From the first read of the table until the entry point first sleeps the
// kernel makes no voluntary switch (the queue is entered without waiting
// here), so Tasks RCU waits for a task in between.
void submit_one(struct bio *bio)
{
	struct block_device *bdev = bio->bi_bdev;
	sim::nosleep_begin();
	std::shared_lock<std::shared_mutex> between_reads(detail::table_reads_lock());
	if (!has_entry(bdev)) {
		between_reads.unlock();
		sim::nosleep_end();
		sim::block::blk_mq_submit_bio(bio);
		return;
	}
	struct gendisk *disk = bdev->bd_disk;
	struct request_queue *q = disk->queue;
	if (!detail::queue_enter(q)) {
		between_reads.unlock();
		sim::nosleep_end();
		detail::bio_io_error(bio, BLK_STS_IOERR);
		return;
	}
	const struct block_device_operations *ops = disk->fops.load(std::memory_order_acquire);
	between_reads.unlock();
	if (!ops || !ops->submit_bio)
		sim::bug("block device (%u,%u): its disk's table had a submit_bio before the queue was entered and "
			 "none after (a call through a null pointer)",
			 MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
	ops->submit_bio(bio);
	sim::nosleep_end();
	detail::queue_exit(q);
}

// __submit_bio_noacct: one entry point active per task; what it submits is
// sorted into requests for lower devices first, then for the same device,
// then what was pending before it ran.
void submit_loop(sim::Task *task, struct bio *bio)
{
	struct bio_list on_stack[2];
	bio_list_init(&on_stack[0]);
	bio_list_init(&on_stack[1]);
	task->bio_list = on_stack;
	do {
		struct request_queue *q = queue_of(bio);
		struct bio_list lower, same;
		on_stack[1] = on_stack[0];
		bio_list_init(&on_stack[0]);

		call_submit_hook(bio);
		submit_one(bio);

		bio_list_init(&lower);
		bio_list_init(&same);
		struct bio *b;
		while ((b = bio_list_pop(&on_stack[0])) != nullptr) {
			if (q == queue_of(b))
				bio_list_add(&same, b);
			else
				bio_list_add(&lower, b);
		}
		list_merge(&on_stack[0], &lower);
		list_merge(&on_stack[0], &same);
		list_merge(&on_stack[0], &on_stack[1]);
	} while ((bio = bio_list_pop(&on_stack[0])) != nullptr);
	task->bio_list = nullptr;
}

// __submit_bio_noacct_mq: a multi-queue device submits nothing itself, so
// plain arrival order is enough.
void submit_loop_mq(sim::Task *task, struct bio *bio)
{
	struct bio_list lists[2];
	bio_list_init(&lists[0]);
	bio_list_init(&lists[1]);
	task->bio_list = lists;
	do {
		call_submit_hook(bio);
		submit_one(bio);
	} while ((bio = bio_list_pop(&lists[0])) != nullptr);
	task->bio_list = nullptr;
}

void bdev_name(const struct block_device *bdev, char *buf, size_t size)
{
	const struct gendisk *disk = bdev->bd_disk;
	if (bdev->bd_partno)
		scnprintf(buf, size, "%s%u", disk->disk_name, bdev->bd_partno);
	else
		scnprintf(buf, size, "%s", disk->disk_name);
}

bool beyond_end(struct bio *bio)
{
	sector_t max = bio->bi_bdev->bd_nr_sectors;
	unsigned int nr = detail::bio_sectors(bio);
	if (nr && (nr > max || bio->bi_iter.bi_sector > max - nr)) {
		char name[48];
		bdev_name(bio->bi_bdev, name, sizeof(name));
		_printk(KERN_INFO "%s: attempt to access beyond end of device\n"
				  "%s: rw=%u, sector=%llu, nr_sectors = %u limit=%llu\n",
			sim::current_task()->comm.c_str(), name, bio->bi_opf,
			(unsigned long long)bio->bi_iter.bi_sector, nr, (unsigned long long)max);
		return true;
	}
	return false;
}

void submit_nocheck(struct bio *bio)
{
	sim::Task *task = sim::current_task();
	if (task->bio_list) {
		bio_list_add(&task->bio_list[0], bio);
		return;
	}
	if (!has_entry(bio->bi_bdev))
		submit_loop_mq(task, bio);
	else
		submit_loop(task, bio);
}

} // namespace

namespace sim::block {

void set_dispatch(Dispatch mode) { dispatch_mode.store(mode); }

void set_submit_hook(std::function<void(struct bio *)> hook)
{
	std::lock_guard<std::mutex> g(submit_hook_lock);
	submit_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
	submit_hook = std::move(hook);
}
Dispatch dispatch() { return dispatch_mode.load(); }
void set_preempt_anywhere(bool on) { preempt_anywhere_mode.store(on); }
bool preempt_anywhere() { return preempt_anywhere_mode.load(); }

} // namespace sim::block

namespace sim::block::detail {

// blk_try_enter_queue: the reference first, then the look at the flag
// (both sequentially consistent), so a drain that raised the flag either
// sees this entry counted or is seen by it.
bool queue_enter(struct request_queue *q)
{
	q->active.fetch_add(1);
	if (!q->dying.load())
		return true;
	queue_exit(q);
	return false;
}

// A submitter holds it shared from its first read of a disk's table to the
// second (the model's queue entry does not sleep): what stop_machine gives
// the kernel home, no CPU between the two reads.
std::shared_mutex &table_reads_lock()
{
	static std::shared_mutex m;
	return m;
}

// blk_queue_exit: the last reference of a draining queue wakes the drain,
// as percpu_ref's release does.
void queue_exit(struct request_queue *q)
{
	if (q->active.fetch_sub(1) == 1 && q->dying.load()) {
		std::lock_guard<std::mutex> g(q->enter_lock);
		q->enter_cv.notify_all();
	}
}

void queue_drain(struct request_queue *q)
{
	q->dying.store(true);
	std::unique_lock<std::mutex> g(q->enter_lock);
	q->enter_cv.wait(g, [&] { return q->active.load() == 0; });
}

void bio_io_error(struct bio *bio, blk_status_t status)
{
	bio->bi_status = status;
	bio_endio(bio);
}

} // namespace sim::block::detail

namespace sim::block {

// The requests of a plug hold their queue entered, as the kernel's hold a
// request of their queue, until the plug lets them go.
struct Plug::State {
	std::mutex lock;
	sim::Task *task = nullptr;
	std::vector<struct bio *> held;
	bool finished = false;
};

namespace {

void dispatch_mq(struct bio *bio)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	if (disk->model) {
		detail::engine_accept(disk->model, bio, true);
	} else {
		_printk(KERN_ERR "blk_mq_submit_bio: %s has no request queue of the multi-queue kind\n",
			disk->disk_name);
		detail::bio_io_error(bio, BLK_STS_IOERR);
	}
	detail::queue_exit(disk->queue);
}

thread_local bool schedule_flush = false;

// blk_mq_flush_plug_list: from_schedule when schedule() lets the plug go.
void flush(Plug::State *st, bool from_schedule)
{
	std::vector<struct bio *> out;
	{
		std::lock_guard<std::mutex> g(st->lock);
		out.swap(st->held);
	}
	const bool outer = schedule_flush;
	schedule_flush = from_schedule;
	for (struct bio *bio : out)
		dispatch_mq(bio);
	schedule_flush = outer;
}

// blk_add_rq_to_plug: false when the request cannot wait in a plug.
bool plug_request(struct bio *bio)
{
	if (sim::in_interrupt())
		return false;
	auto *st = static_cast<Plug::State *>(sim::current_task()->plug);
	if (!st)
		return false;
	size_t n;
	{
		std::lock_guard<std::mutex> g(st->lock);
		st->held.push_back(bio);
		n = st->held.size();
	}
	if (n >= BLK_MAX_REQUEST_COUNT)
		flush(st, false);
	return true;
}

} // namespace

Plug::Plug() : state_(new State)
{
	sim::Task *task = sim::current_task();
	if (task->plug)
		sim::bug("blk_start_plug: the task already holds a plug");
	state_->task = task;
	task->plug = state_;
}

Plug::~Plug()
{
	finish();
	delete state_;
}

void Plug::finish()
{
	if (state_->finished)
		return;
	state_->finished = true;
	state_->task->plug = nullptr;
	flush(state_, false);
}

size_t Plug::held() const
{
	std::lock_guard<std::mutex> g(state_->lock);
	return state_->held.size();
}

// Kept alone in its own section so its symbol covers exactly its code.
__attribute__((noinline, section("zsn_sim_blk_mq_submit_bio"))) void blk_mq_submit_bio(struct bio *bio)
{
	detail::check_bio(bio, "blk_mq_submit_bio");
	struct request_queue *q = bio->bi_bdev->bd_disk->queue;
	if (!detail::queue_enter(q)) {
		detail::bio_io_error(bio, BLK_STS_IOERR);
		return;
	}
	if (!plug_request(bio))
		dispatch_mq(bio);
}

} // namespace sim::block

void sim::flush_plug(sim::Task *task)
{
	if (auto *st = static_cast<sim::block::Plug::State *>(task->plug))
		sim::block::flush(st, true);
}

bool sim::block::detail::in_schedule_flush() { return sim::block::schedule_flush; }

// blk_flush_plug(plug, false): dispatched here and now, the plug kept.
void zsn_flush_plug(void)
{
	if (auto *st = static_cast<sim::block::Plug::State *>(sim::current_task()->plug))
		sim::block::flush(st, false);
}

extern "C" const char __start_zsn_sim_blk_mq_submit_bio[];
extern "C" const char __stop_zsn_sim_blk_mq_submit_bio[];

namespace {

struct RegisterBlkMq {
	RegisterBlkMq()
	{
		sim::symbols::add("blk_mq_submit_bio", reinterpret_cast<uintptr_t>(__start_zsn_sim_blk_mq_submit_bio),
				  (size_t)(__stop_zsn_sim_blk_mq_submit_bio - __start_zsn_sim_blk_mq_submit_bio));
	}
} register_blk_mq;

} // namespace

extern "C" {

void submit_bio_noacct(struct bio *bio)
{
	detail::check_bio(bio, "submit_bio_noacct");
	sim::might_sleep("submit_bio_noacct");
	struct block_device *bdev = bio->bi_bdev;
	if (!bdev)
		sim::bug("submit_bio_noacct: request %p has no device", (void *)bio);
	struct request_queue *q = bdev->bd_disk->queue;
	blk_status_t status = BLK_STS_IOERR;

	if (!bio_flagged(bio, BIO_REMAPPED)) {
		if (beyond_end(bio))
			goto end_io;
		if (bdev->bd_partno) {
			if (detail::bio_sectors(bio))
				bio->bi_iter.bi_sector += bdev->bd_start_sect;
			bio_set_flag(bio, BIO_REMAPPED);
		}
	}

	// Flushes to a device without a volatile cache are dropped here, so
	// drivers without flush support never see them.
	if ((bio->bi_opf & (REQ_PREFLUSH | REQ_FUA)) && !q->write_cache) {
		bio->bi_opf &= ~(REQ_PREFLUSH | REQ_FUA);
		if (!detail::bio_sectors(bio)) {
			status = BLK_STS_OK;
			goto end_io;
		}
	}

	switch (bio->bi_opf & REQ_OP_MASK) {
	case REQ_OP_READ:
	case REQ_OP_WRITE:
		break;
	case REQ_OP_DISCARD:
		if (!q->limits.max_discard_sectors)
			goto not_supported;
		break;
	case REQ_OP_WRITE_ZEROES:
		if (!q->limits.max_write_zeroes_sectors)
			goto not_supported;
		break;
	default:
		// REQ_OP_FLUSH among them: flushes travel as REQ_PREFLUSH writes.
		goto not_supported;
	}
	submit_nocheck(bio);
	return;

not_supported:
	status = BLK_STS_NOTSUPP;
end_io:
	bio->bi_status = status;
	bio_endio(bio);
}

struct bio *current_bio_list_head(void)
{
	sim::Task *task = sim::current_task();
	return task->bio_list ? task->bio_list[0].head : nullptr;
}

} // extern "C"

// The model's submitters never sleep between the two reads (its queues are
// frozen only in name, by hold_frozen): storing under the lock that every
// submitter holds between them is the stop_machine of the kernel's version.
// As there, the kernel must be one that does not preempt between them, the
// queue must not be held frozen, and a Tasks RCU grace period must end
// within its bound first.
int disk_install_fops_quiesced(struct gendisk *disk, const struct block_device_operations *fops)
{
	if (!zsn_table_restore_possible())
		return -EOPNOTSUPP;
	if (disk->queue->held_frozen.load())
		return -EBUSY;
	if (int err = zsn_rcu_tasks_wait(1000))
		return err;
	std::unique_lock<std::shared_mutex> g(detail::table_reads_lock());
	// A removed disk's queue stays frozen for good, as the kernel leaves it.
	if (disk->queue->held_frozen.load() || disk->queue->dying.load())
		return -EBUSY;
	disk->fops.store(fops, std::memory_order_release);
	return 0;
}

bool zsn_table_restore_possible(void)
{
	return !(sim::block::preempt_anywhere() && sim::block::dispatch() == sim::block::Dispatch::DiskTable);
}

// The removal froze the queue for good: once its entries are out, a
// submitter between the two reads (the shared hold) fails to enter it.
int disk_install_fops_dead(struct gendisk *disk, const struct block_device_operations *fops)
{
	sim::might_sleep("disk_install_fops_dead");
	struct request_queue *q = disk->queue;
	if (!disk->dead.load() || !q->dying.load())
		return -EBUSY;
	detail::queue_drain(q);
	std::unique_lock<std::shared_mutex> g(detail::table_reads_lock());
	disk->fops.store(fops, std::memory_order_release);
	return 0;
}

void zsn_queue_exit(struct request_queue *q) { detail::queue_exit(q); }

// percpu_ref_get: the caller's hold was given back only for a while, so the
// reference is taken whether or not the queue began draining meanwhile.
void zsn_queue_reenter(struct request_queue *q) { q->active.fetch_add(1); }
