// Write interception and block copy. A write that would overwrite a block
// whose snapshot contents are not yet preserved claims the block, starts a
// read of its old contents and goes back to the submission loop; it is let
// through once every block it touches is preserved. A write held for copies
// already under way looks again in place, yielding between looks; one held
// for room in a worker's queue sleeps until the worker makes room; one held
// for anything else goes round the submission loop again.
#include "cow_write.h"
#include "chunk.h"
#include "cow.h"
#include "cow_pids.h"
#include "cow_records.h"
#include "cow_worker.h"
#include "sb.h"
#include "session.h"
#include "session_cts.h"

static int cow_run(struct cow_session *cs, u64 first, u32 count, struct block_device *bdev);

namespace {

// Runs of consecutive blocks one visit claimed, in claim order. Sessions
// are walked in list order, so the runs of one session are adjacent.
struct claim_run {
	struct cow_session *cs;
	u64 first;
	u64 count;
};

struct claims {
	unsigned int n;
	unsigned int blocks;
	struct claim_run run[COW_CLAIM_RUNS];
};

bool claims_extend(const struct claims *c, const struct cow_session *cs, u64 blk)
{
	if (!c->n)
		return false;
	const struct claim_run *last = &c->run[c->n - 1];
	return last->cs == cs && last->first + last->count == blk;
}

bool claims_room(const struct claims *c, const struct cow_session *cs, u64 blk)
{
	if (c->blocks >= COW_CLAIM_BLOCKS)
		return false;
	return claims_extend(c, cs, blk) || c->n < COW_CLAIM_RUNS;
}

// What waits for cs's worker stays bounded: a discard of gigabytes must not
// pin a page per block before the worker has written any. A carrier holds
// a run of blocks, so the bound counts blocks, not queued requests.
bool worker_has_room(struct cow_session *cs)
{
	return atomic_read(&cs->copies_pending) < COW_QUEUE_LIMIT;
}

void claims_add(struct claims *c, struct cow_session *cs, u64 blk)
{
	c->blocks++;
	atomic_inc(&cs->copies_pending);
	if (claims_extend(c, cs, blk)) {
		c->run[c->n - 1].count++;
		return;
	}
	c->run[c->n].cs = cs;
	c->run[c->n].first = blk;
	c->run[c->n].count = 1;
	c->n++;
}

// A session one visit found with a block of the request not yet preserved,
// held with a use from the lookup until the visit is done with it: its stop
// waits for that use, so the session outlives the claims and the copies.
struct pinned {
	struct cow_session *cs;
	u64 first;   // the first block of the request found not preserved
	u64 last;
};

// Why a visit found the write not ready. Copies in flight end in a read's
// time, so the write only yields until they have; room in a worker's queue
// may take many backing-file writes, so the write sleeps until the worker
// wakes queue_wait. Anything else (a snapshot read from the source, more
// sessions than a visit holds) is waited for by resubmission.
enum class hold { none, copies, room, spin };

// What one visit of a write found and decided.
struct visit {
	bool not_ready;
	enum hold wait;
	struct cow_session *wait_on;   // whose copies or worker, for copies and room
	struct claims claimed;
	unsigned int npinned;
	struct pinned pinned[ZSN_MAX_SESSIONS_NR];
};

// A visit begins holding nothing and waiting for nothing.
static void visit_start(struct visit *v)
{
	v->not_ready = false;
	v->wait = hold::none;
	v->wait_on = nullptr;
	v->claimed.n = 0;
	v->claimed.blocks = 0;
	v->npinned = 0;
}

sector_t block_sector(const struct cow_session *cs, u64 blk)
{
	return ((u64)cs->blk_size * blk) / SECTOR_SIZE;
}

// The blocks of cs's device that the request covers: false when none. A
// block that starts at or past the device's end holds nothing of the
// device and counts as preserved, so it is left out.
bool request_blocks(const struct cow_session *cs, struct bio *bio, u64 *first, u64 *last)
{
	u64 nsect = bio_size(bio) / SECTOR_SIZE;
	sector_t start = bdev_start_sect(cs->bdev);
	sector_t s = bio_sector(bio);

	if (!nsect || s + nsect <= start)
		return false;
	u64 dev_bytes = (u64)bdev_nr_sectors(cs->bdev) * SECTOR_SIZE;
	u64 nblocks = (dev_bytes + cs->blk_size - 1) / cs->blk_size;
	// A write through the whole disk may begin before the device.
	*first = s < start ? 0 : ((u64)(s - start) * SECTOR_SIZE) / cs->blk_size;
	*last = ((u64)(s + nsect - 1 - start) * SECTOR_SIZE) / cs->blk_size;
	if (*first >= nblocks)
		return false;
	if (*last >= nblocks)
		*last = nblocks - 1;
	return true;
}

enum class block_verdict { preserved, wait_read, wait_copy, claim };

void note_hold(struct visit *v, enum hold why, struct cow_session *cs)
{
	v->not_ready = true;
	if (why == hold::spin)
		v->wait = hold::spin;
	else if (v->wait == hold::none) {
		v->wait = why;
		v->wait_on = cs;
	}
}

// The rows of the first pass after the first, under the session's
// claim_lock; the first (cowed) needs no lock, since a preserved block stays
// preserved. A bit beyond a bitmap's end reads as set, so such a block is
// preserved.
block_verdict claim_state(struct cow_session *cs, u64 blk)
{
	if (spbm_check_bit(cs->reading, blk))
		return block_verdict::wait_read;
	if (spbm_check_bit(cs->copying, blk))
		return block_verdict::wait_copy;
	if (spbm_check_bit(cs->cowed, blk))
		return block_verdict::preserved;
	return block_verdict::claim;
}

// Inside an RCU read section: every session of the request's disk whose
// range holds the request and that has a block of it not yet preserved, in
// list order, each pinned with a use. The pin is refused once a stop has
// begun, and such a session is skipped as a stopping one is. Only the
// sessions' cowed bits are read here (each bitmap lock on its own); the
// claims need the sessions' claim locks, which sleep, so they are made once
// the section has ended.
void find_sessions(struct visit *v, struct bio *bio)
{
	struct list_head *pos;

	list_for_each_rcu(pos, &session_list_head) {
		struct cow_session *cs = list_entry(pos, struct cow_session, list);
		u64 first, last;

		if (!session_matches(cs, bio))
			continue;
		if (!request_blocks(cs, bio, &first, &last))
			continue;
		while (first <= last && spbm_check_bit(cs->cowed, first))
			first++;
		if (first > last)
			continue;
		if (v->npinned == ZSN_MAX_SESSIONS_NR) {
			// More sessions than a visit holds: the rest on a later visit.
			note_hold(v, hold::spin, nullptr);
			return;
		}
		if (!tryget_users(cs))
			continue;
		v->pinned[v->npinned++] = pinned{cs, first, last};
	}
}

enum class walk { go_on, stop };

// The first pass over one pinned session's blocks, under its claim_lock:
// claims what needs a copy, notes what must be waited for, so one block is
// claimed by one request. A session whose stop began since the lookup, or
// that failed meanwhile, is skipped. When the claim list is full, or the
// session's worker has enough waiting for it, the walk stops and the write
// is not ready: it is resubmitted and claims the rest on a later visit.
walk claim_blocks(struct visit *v, struct cow_session *cs, u64 first, u64 last)
{
	bool failed = false;
	walk result = walk::go_on;

	mutex_lock(&cs->claim_lock);
	for (u64 blk = first; blk <= last && !is_shutdown(cs) && !is_error(cs); blk++) {
		if (spbm_check_bit(cs->cowed, blk))
			continue;
		block_verdict verdict = claim_state(cs, blk);
		if (verdict == block_verdict::preserved)
			continue;
		if (verdict == block_verdict::wait_read || verdict == block_verdict::wait_copy) {
			note_hold(v, verdict == block_verdict::wait_read ? hold::spin : hold::copies, cs);
			continue;
		}
		// A full claim list means this visit claimed: the write comes back
		// at once for the rest, whatever hold is noted.
		if (!claims_room(&v->claimed, cs, blk) || !worker_has_room(cs)) {
			note_hold(v, worker_has_room(cs) ? hold::spin : hold::room, cs);
			result = walk::stop;
			break;
		}
		if (!spbm_set_bit(cs->copying, blk)) {
			failed = true;
			break;
		}
		claims_add(&v->claimed, cs, blk);
	}
	mutex_unlock(&cs->claim_lock);
	if (failed) {
		printk(KERN_ERR "%s: ERROR: Failed to set cow bit!\n", DRIVER_NAME);
		invalidate_session(cs, "COW_REQ COPYING SET BIT");
	}
	return result;
}

// First pass, outside the read section: the pinned sessions in list order.
void first_pass(struct visit *v)
{
	for (unsigned int i = 0; i < v->npinned; i++) {
		const struct pinned *p = &v->pinned[i];
		if (claim_blocks(v, p->cs, p->first, p->last) == walk::stop)
			return;
	}
}

// Second pass, without the lock: copies exactly the blocks this visit
// claimed, one read per stretch of them still unpreserved. A session whose
// copy could not be started is in error from then on; its other claims are
// left alone, nobody waits for a failed session. A claim that starts no
// copy is no longer pending for the worker.
void second_pass(struct visit *v)
{
	struct cow_session *failed = nullptr;

	for (unsigned int i = 0; i < v->claimed.n; i++) {
		const struct claim_run *run = &v->claimed.run[i];
		struct cow_session *cs = run->cs;
		const u64 end = run->first + run->count;
		u64 blk = run->first;
		while (cs != failed && blk < end) {
			if (spbm_check_bit(cs->cowed, blk)) {
				atomic_dec(&cs->copies_pending);
				blk++;
				continue;
			}
			u64 stop = blk + 1;
			while (stop < end && !spbm_check_bit(cs->cowed, stop))
				stop++;
			if (!cow_run(cs, blk, (u32)(stop - blk), cs->bdev)) {
				invalidate_session(cs, "COW_REQ COWED SET BIT");
				failed = cs;
				break;
			}
			blk = stop;
		}
		atomic_sub((int)(end - blk), &cs->copies_pending);
	}
}

// Longest sleep of a write held for room before it looks again by itself.
// Every wake-up it waits for is sure to come (the worker's progress, the
// session's failure or stop); this only bounds what a missed one could cost.
constexpr unsigned int HELD_WAIT_MS = 20;

// The block layer's hold on the request's queue is given back while a held
// write waits in the entry point: a freeze of the queue waits for it, and
// what the write waits for (the worker's own writes, another task's copy
// read) may have to enter that queue first.
//
// The copy reads a write is held for may still sit in the task's plug, put
// there as they passed through the loop ahead of it: they are issued from
// here, since the flush a sleep or a yield makes leaves them to kblockd,
// one more thread hand-off before the copy even starts.
void wait_held(const struct visit *v, struct bio *bio)
{
	struct cow_session *cs = v->wait_on;
	struct request_queue *q = bdev_get_queue(bio_bdev(bio));

	zsn_flush_plug();
	zsn_queue_exit(q);
	if (v->wait == hold::room) {
		struct io_thread *iot = cs->thread_info->io_threads[0];
		wait_event_idle_timeout(&iot->queue_wait,
					[cs] { return worker_has_room(cs) || is_shutdown(cs) || is_error(cs); },
					(long)zsn_msecs_to_jiffies(HELD_WAIT_MS));
	} else {
		io_schedule();
	}
	zsn_queue_reenter(q);
}

// The disk stops passing through the driver: its snapshot sessions can no
// longer preserve anything and its change tracking misses writes from now
// on, so both are told rather than left to look healthy.
void disown_disk(struct gendisk *disk)
{
	struct list_head *pos;

	down(&session_list_lock);
	list_for_each(pos, &session_list_head) {
		struct cow_session *cs = list_entry(pos, struct cow_session, list);
		if (bdev_disk(cs->bdev) == disk)
			invalidate_session(cs, "COW_REQ NO EXIT");
	}
	list_for_each(pos, &ct_list_head) {
		struct ct_session *cts = list_entry(pos, struct ct_session, list);
		if (cts_on_disk(cts, disk) && !atomic_read(&cts->missed_write))
			cts_set_error(cts);
	}
	up(&session_list_lock);
}

// No exit could be named for the request's disk.
void no_exit(struct bio *bio, struct gendisk *disk)
{
	const struct block_device_operations *installed = disk_fops(disk);

	if (!installed || bdops_submit_bio(installed) != cow_request) {
		// The disk's own table is back (a restore overtook this request):
		// the block layer routes the request by it.
		bdev_set_has_submit_bio(bio_bdev(bio), installed && bdops_submit_bio(installed));
		submit_bio_noacct(bio);
		return;
	}
	if (!find_ssb(disk)) {
		// Our copy is installed but its record, and with it the disk's
		// earlier entry point, is gone. The copy cannot tell a multi-queue
		// disk from one with an entry point of its own, and the default
		// path would hand the latter's requests to a queue it does not
		// have: fail the request rather than guess.
		printk(KERN_ERR "%s: ERROR: no exit known for device (%d,%d), request failed\n", DRIVER_NAME,
		       (int)disk_major(disk), (int)disk_first_minor(disk));
		bio_endIO(bio, BLK_STS_IOERR);
		return;
	}
	// The record says the disk is multi-queue and nothing is bound for that
	// path.
	disown_disk(disk);
	if (!zsn_dispatch_by_device_flag()) {
		// Every device of the disk follows the disk's table: the disk as a
		// whole leaves the driver through the table it had before. Lowering
		// flags would send the request straight back here.
		sb_leave_disk(disk);
		submit_bio_noacct(bio);
		return;
	}
	// Its devices leave the driver one by one: the flag of each goes down,
	// while the copy keeps cow_request so that a device whose flag is still
	// up never finds a table without an entry point.
	bdev_set_has_submit_bio(bio_bdev(bio), false);
	bdev_set_has_submit_bio(disk_part0(disk), false);
	submit_bio_noacct(bio);
}

// Step out of the driver through the disk's saved entry point.
void pass_on(struct bio *bio)
{
	struct gendisk *disk = bdev_disk(bio_bdev(bio));
	submit_bio_fn orig = get_orig_sb(disk);

	if (orig && orig != cow_request) {
		sb_leave_through(orig, bio);
		return;
	}
	printk(KERN_ERR "%s: ERROR: failed to get default request fn for device, incrementals would fail\n",
	       DRIVER_NAME);
	if (!disk) {
		bio_endIO(bio, BLK_STS_IOERR);
		return;
	}
	no_exit(bio, disk);
}

// Inside an RCU read section: a session the write concerns hands this
// tracking over, so a disabled one still reports each write it misses.
bool carried(struct bio *bio, const struct ct_session *cts)
{
	struct list_head *pos;

	list_for_each_rcu(pos, &session_list_head) {
		struct cow_session *cs = list_entry(pos, struct cow_session, list);
		if (cs->cts == cts && session_matches(cs, bio))
			return true;
	}
	return false;
}

// Inside an RCU read section, for a write that will be let through: every
// tracked device of the disk that holds part of it gets its own record. A
// running session's tracking is listed before the session (link_session),
// so the list names them all. Recording does not sleep, so it is done here
// and now: unload frees a tracking session only a grace period after its
// unlink.
void record_tracked(struct bio *bio)
{
	struct gendisk *disk = bdev_disk(bio_bdev(bio));
	const u64 nsect = ((u64)bio_size(bio) + SECTOR_SIZE - 1) / SECTOR_SIZE;
	struct list_head *pos;

	if (!disk)
		return;
	list_for_each_rcu(pos, &ct_list_head) {
		struct ct_session *cts = list_entry(pos, struct ct_session, list);
		sector_t first;
		u64 count;
		if (!cts_on_disk(cts, disk) || !cts_share(cts, bio_sector(bio), nsect, &first, &count))
			continue;
		if (atomic_read(&cts->missed_write) && !carried(bio, cts))
			continue;
		record_change(cts, bio, 0);
	}
}

// Whether a pinned session still needs disk sector `pos` as it is (its
// block not yet preserved), and in *next the sector, at most `end`, where
// that answer may change. A preserved block stays preserved, so a sector
// let through stays right to let through; one kept back wrongly only costs
// a discard the device may ignore anyway.
bool discard_keeps(const struct visit *v, sector_t pos, sector_t end, sector_t *next)
{
	bool keep = false;

	*next = end;
	for (unsigned int i = 0; i < v->npinned; i++) {
		struct cow_session *cs = v->pinned[i].cs;
		const sector_t start = bdev_start_sect(cs->bdev);
		const sector_t stop = start + bdev_nr_sectors(cs->bdev);
		if (pos < start) {
			if (start < *next)
				*next = start;
			continue;
		}
		if (pos >= stop)
			continue;
		const u64 blk = ((u64)(pos - start) * SECTOR_SIZE) / cs->blk_size;
		sector_t blk_end = start + block_sector(cs, blk + 1);
		if (blk_end > stop)
			blk_end = stop;
		if (blk_end < *next)
			*next = blk_end;
		if (!spbm_check_bit(cs->cowed, blk))
			keep = true;
	}
	return keep;
}

// The discard's first stretch whose sectors are all kept back or all let
// through: its length in sectors, and which of the two in *keep.
sector_t discard_stretch(const struct visit *v, struct bio *bio, bool *keep)
{
	const sector_t first = bio_sector(bio);
	const sector_t end = first + bio_size(bio) / SECTOR_SIZE;
	sector_t pos = first;
	sector_t next;

	*keep = discard_keeps(v, pos, end, &next);
	while ((pos = next) < end && discard_keeps(v, pos, end, &next) == *keep)
		;
	return pos - first;
}

// A discard is advisory: the filesystem says it no longer needs the
// blocks, and the device may ignore it. So, unlike every other odd
// operation (write-zeroes and secure erase take effect and are preserved
// first, as writes), it is not held for copies: the stretches over blocks a
// snapshot still needs are completed here, successfully, without reaching
// the disk, so the snapshot keeps its data and nothing is copied (an fstrim
// would otherwise copy the filesystem's free space into the backing file).
// What is kept back changed nothing on the device and is not recorded. The
// stretches over preserved blocks, or outside every session, go to the
// disk and are recorded: there a discard changes what reads return. One
// stretch per visit, as a split is: the rest comes back through the loop.
void cow_discard(struct bio *bio)
{
	struct visit v;

	visit_start(&v);
	bool recorded = false;
	{
		rcu_read_guard section;
		find_sessions(&v, bio);
		if (!v.npinned && !v.not_ready) {
			record_tracked(bio);
			recorded = true;
		}
	}
	if (recorded) {
		pass_on(bio);
		return;
	}
	// More sessions than a visit holds: kept back whole, which is always
	// allowed.
	bool keep = true;
	sector_t front = 0;
	if (!v.not_ready)
		front = discard_stretch(&v, bio, &keep);
	for (unsigned int i = 0; i < v.npinned; i++)
		dec_users(v.pinned[i].cs);

	if (front && front < bio_size(bio) / SECTOR_SIZE) {
		struct bio *piece = bio_split(bio, (int)front, GFP_NOIO, &split_bio_set);
		if (piece) {
			bio_chain(piece, bio);
			submit_bio_noacct(bio);
			bio = piece;
		} else {
			keep = true;
		}
	}
	if (keep) {
		bio_endIO(bio, BLK_STS_OK);
		return;
	}
	{
		rcu_read_guard section;
		record_tracked(bio);
	}
	pass_on(bio);
}

} // namespace

void cow_request(struct bio *bio)
{
	entry_count_guard entered;

	// Nothing a read does depends on the disk's sessions, nor does anything
	// of a worker's own I/O.
	if (!op_is_write(bio_op(bio)) || is_cow_file_for_any_session(nullptr, bio)) {
		pass_on(bio);
		return;
	}
	if (bio_op(bio) == REQ_OP_DISCARD) {
		cow_discard(bio);
		return;
	}

	struct visit v;
	bool recorded;
	for (;;) {
		visit_start(&v);

		recorded = false;
		{
			rcu_read_guard section;
			find_sessions(&v, bio);
			// Every block is preserved wherever it matters: the write
			// goes through, recorded within the same look at the registry.
			if (!v.npinned && !v.not_ready) {
				record_tracked(bio);
				recorded = true;
			}
		}

		first_pass(&v);
		if (v.claimed.n)
			second_pass(&v);
		// Nothing of this visit is on the submission list: the write may
		// wait here for what is already under way and look again. Writes
		// this task queued meanwhile go first, through the loop.
		const bool wait = v.not_ready && !v.claimed.n &&
				  (v.wait == hold::room || (v.wait == hold::copies && !current_outstanding_writes()));
		if (wait)
			wait_held(&v, bio);
		// The copies hold uses of their own; the write needs the sessions
		// no more.
		for (unsigned int i = 0; i < v.npinned; i++)
			dec_users(v.pinned[i].cs);
		if (!wait)
			break;
	}

	if (v.claimed.n) {
		// The copy reads went on the list first, so they are issued before
		// this write comes back.
		submit_bio_noacct(bio);
	} else if (v.not_ready) {
		if (!current_outstanding_writes())
			io_schedule();
		submit_bio_noacct(bio);
	} else {
		if (!recorded) {
			rcu_read_guard section;
			record_tracked(bio);
		}
		pass_on(bio);
	}
}

int current_outstanding_writes(void)
{
	int writes = 0;

	for (struct bio *b = current_bio_list_head(); b; b = bio_next(b))
		if (op_is_write(bio_op(b)))
			writes++;
	return writes;
}

// Bytes of block `blk` that lie on the device: a whole block (at most a
// page) except for a last block that the device's end cuts short.
static unsigned int copy_length(const struct cow_session *cs, struct block_device *bdev, sector_t sector)
{
	u64 len = cs->blk_size < PAGE_SIZE ? cs->blk_size : PAGE_SIZE;
	sector_t end = bdev_nr_sectors(bdev);

	if (sector >= end)
		return 0;
	u64 left = (u64)(end - sector) * SECTOR_SIZE;
	return (unsigned int)(left < len ? left : len);
}

static struct page **next_kept(struct page *page)
{
	return (struct page **)page_address(page);
}

// A page for a copy: one the session kept, else a new one.
static struct page *take_copy_page(struct cow_session *cs)
{
	struct page *page;
	{
		spin_guard_irqsave g(&cs->copy_pages_lock);
		page = cs->copy_pages;
		if (page) {
			cs->copy_pages = *next_kept(page);
			cs->copy_pages_nr--;
		}
	}
	return page ? page : alloc_one_page();
}

static void give_copy_page(struct cow_session *cs, struct page *page)
{
	{
		spin_guard_irqsave g(&cs->copy_pages_lock);
		if (cs->copy_pages_nr < COPY_PAGES_KEPT) {
			*next_kept(page) = cs->copy_pages;
			cs->copy_pages = page;
			cs->copy_pages_nr++;
			return;
		}
	}
	__free_pages(page, 0);
}

void drain_copy_pages(struct cow_session *cs)
{
	while (struct page *page = cs->copy_pages) {
		cs->copy_pages = *next_kept(page);
		__free_pages(page, 0);
	}
	cs->copy_pages_nr = 0;
}

// The pages of a copy read or carrier, one order-0 page per block, go back
// to the session. The block layer may have merged neighbouring pages into
// one segment, so they are found by walking the request page by page from
// its start.
static void free_copy_pages(struct cow_session *cs, struct bio *bio)
{
	struct bvec_iter iter;
	struct bio_vec bv;

	bio_reset_iter_index(bio);
	bio_get_iter(bio, &iter);
	while (bio_iter_segment(bio, &iter, &bv))
		give_copy_page(cs, bv.bv_page);
}

static void unhold_blocks(struct cow_session *cs, u64 first, u32 count)
{
	for (u32 i = 0; i < count; i++)
		spbm_unhold(cs->cowed, first + i);
}

// Allocates what a copy of `count` blocks from `first` needs and adds the
// pages to the read: false on failure, with nothing left allocated but the
// request itself, which the caller releases.
static bool add_copy_pages(struct cow_session *cs, struct bio *bio, struct block_device *bdev, u64 first,
			   u32 count)
{
	for (u32 i = 0; i < count; i++) {
		struct page *page = take_copy_page(cs);
		if (!page) {
			printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to allocate page!\n", DRIVER_NAME);
			free_copy_pages(cs, bio);
			return false;
		}
		unsigned int len = copy_length(cs, bdev, block_sector(cs, first + i));
		// What the device does not hold of a cut-short last block is
		// zeros in the backing file, never stale page contents.
		if (len < PAGE_SIZE)
			memset((char *)page_address(page) + len, 0, PAGE_SIZE - len);
		if (!len || bio_add_page(bio, page, len, 0) < (int)len) {
			printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to add page!\n", DRIVER_NAME);
			give_copy_page(cs, page);
			free_copy_pages(cs, bio);
			return false;
		}
	}
	return true;
}

// One read of `count` consecutive claimed blocks from `first`: 1 started,
// 0 failed (logged; nothing left allocated). A last block that the device's
// end cuts short is read on its own, so a carrier of several blocks holds
// whole blocks only.
static int cow_run(struct cow_session *cs, u64 first, u32 count, struct block_device *bdev)
{
	const u64 last = first + count - 1;
	if (count > 1 && copy_length(cs, bdev, block_sector(cs, last)) < cs->blk_size)
		return cow_run(cs, first, count - 1, bdev) && cow_run(cs, last, 1, bdev);

	// The completion sets cowed where it cannot wait for memory: its pages
	// are secured now, while we still may.
	for (u32 i = 0; i < count; i++) {
		if (!spbm_hold(cs->cowed, first + i, GFP_NOIO)) {
			printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to allocate cowed page\n", DRIVER_NAME);
			unhold_blocks(cs, first, i);
			return 0;
		}
	}
	struct bio *bio = alloc_bio(bdev, count);
	if (!bio) {
		printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to allocate bio\n", DRIVER_NAME);
		unhold_blocks(cs, first, count);
		return 0;
	}

	struct cow_block_info *cbi = (struct cow_block_info *)kmalloc(sizeof(*cbi), GFP_NOIO);
	if (!cbi) {
		printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to allocate cbi.\n", DRIVER_NAME);
		bio_put(bio);
		unhold_blocks(cs, first, count);
		return 0;
	}
	cbi->cs = cs;
	cbi->page = nullptr;
	cbi->blk = first;
	cbi->tid = 0;
	cbi->count = count;

	bio_set_opf(bio, REQ_OP_READ);
	bio_set_end_io(bio, copy_block_endIO);
	bio_set_sector(bio, block_sector(cs, first));
	bio_set_private(bio, cbi);
	bio_associate_root_blkg(bio, bdev);

	if (!add_copy_pages(cs, bio, bdev, first, count)) {
		kfree(cbi);
		bio_put(bio);
		unhold_blocks(cs, first, count);
		return 0;
	}
	cbi->page = bio_io_vec(bio)[0].bv_page;

	inc_users(cs);
	submit_bio_noacct(bio);
	return 1;
}

int cow_block(struct cow_session *cs, u64 blk, struct block_device *bdev)
{
	return cow_run(cs, blk, 1, bdev);
}

// The claims of a completed copy are released: cowed first when the
// contents are safe (queued), then copying.
static void release_claims(struct cow_session *cs, u64 first, u32 count, bool preserved)
{
	bool failed = false;
	for (u32 i = 0; i < count; i++) {
		if (preserved && !spbm_set_bit(cs->cowed, first + i))
			failed = true;
		spbm_unhold(cs->cowed, first + i);
		spbm_unset_bit(cs->copying, first + i);
	}
	if (failed) {
		printk(KERN_ERR "%s: ERROR: Failed to set cowed bit on endIO!\n", DRIVER_NAME);
		invalidate_session(cs, "COPY BLOCK ENDIO COWED SET BIT");
	}
}

void copy_block_endIO(struct bio *bio)
{
	struct cow_block_info *cbi = (struct cow_block_info *)bio_private(bio);
	struct cow_session *cs = cbi->cs;
	u64 blk = cbi->blk;
	u32 count = cbi->count;
	blk_status_t status = bio_status(bio);

	bio_set_end_io(bio, write_block_endIO);
	bio_set_sector(bio, block_sector(cs, blk));
	bio_set_size(bio, cs->blk_size * count);
	bio_reset_iter_index(bio);
	// A cut-short last block was read in part (always alone in its read);
	// the carrier holds it whole.
	if (count == 1)
		bio_io_vec(bio)[0].bv_len = cs->blk_size;
	bio_set_opf(bio, REQ_OP_WRITE);

	kfree(cbi);
	// The carrier's completion gives the blocks back to the session's bound.
	bio_set_private(bio, cs);

	if (status != BLK_STS_OK) {
		// The pages hold no block contents: storing them would make the
		// snapshot serve garbage as if it were the blocks. The session is
		// failed instead, which also lets the held writes through.
		printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to read block %llu, status %d\n", DRIVER_NAME,
		       (unsigned long long)blk, (int)status);
		invalidate_session(cs, "COPY BLOCK READ ERROR");
		write_block_endIO(bio);
		release_claims(cs, blk, count, false);
		dec_users(cs);
		return;
	}

	// Queued before cowed is set: whatever later sees the bits is queued
	// behind these blocks. The held writes wait for the bits, not for the
	// worker: they are woken once the bits are set, the worker after them.
	const bool queued = worker_enqueue_bio(cs, bio);
	release_claims(cs, blk, count, true);
	if (queued)
		worker_wake(cs);
	dec_users(cs);
}

// Writers held for room are woken once this much of the bound is free, so
// that each finds room for more than a block or two.
static constexpr int ROOM_WAKE_BELOW = COW_QUEUE_LIMIT * 3 / 4;

void write_block_endIO(struct bio *bio)
{
	struct cow_session *cs = (struct cow_session *)bio_private(bio);
	const int count = (int)(bio_size(bio) / cs->blk_size);

	free_copy_pages(cs, bio);
	bio_put(bio);
	if (atomic_add_return(-count, &cs->copies_pending) < ROOM_WAKE_BELOW)
		cow_wake_held_writes(cs);
}

void cow_wake_held_writes(struct cow_session *cs)
{
	struct io_thread_info *info = cs->thread_info;
	if (info && info->io_threads[0])
		wake_up_all(&info->io_threads[0]->queue_wait);
}
