// The I/O worker. An agent thread enters through command 39 and stays for
// the life of the session: it is the only consumer of the session's queue
// and the only user of the backing file, its chunk map and the staging
// buffer windows, so none of those need a lock. The file is an array of
// 128 KiB slots handed out in order of first write; the map from chunk to
// slot lives only here.
#include "cow_worker.h"
#include "chunk.h"
#include "cow.h"
#include "cow_pids.h"
#include "kfc.h"
#include "session.h"

// Producers are woken again below this many queued requests.
static constexpr int QUEUE_LOW_WATER = 256;
// The idle sleep is bounded so a failure nobody wakes us for is still seen.
static constexpr long IO_WAIT_TIMEOUT = 5000;
static constexpr unsigned int MAP_FAILED = ~0U;

bool worker_enqueue_bio(struct cow_session *cs, struct bio *bio)
{
	struct io_thread_info *info = cs->thread_info;
	struct io_thread *iot = info->io_threads[0];
	bool queued = false;
	{
		spin_guard_irqsave g(&info->io_threads_lock);
		if (!iot->left) {
			bio_list_add(&iot->bio_list, bio);
			atomic_inc(&iot->bio_list_count);
			queued = true;
		}
	}
	if (!queued)
		bio_endIO(bio, BLK_STS_IOERR);
	return queued;
}

void worker_wake(struct cow_session *cs)
{
	wake_up(&cs->thread_info->io_threads[0]->io_wait);
}

void worker_queue_bio(struct cow_session *cs, struct bio *bio)
{
	if (worker_enqueue_bio(cs, bio))
		worker_wake(cs);
}

// Closes the queue and fails what it holds; with `unserved_only`, only while
// no worker has taken the slot (tested under the lock take_slot holds).
static void close_queue(struct cow_session *cs, bool unserved_only)
{
	struct io_thread_info *info = cs->thread_info;
	struct io_thread *iot = info ? info->io_threads[0] : nullptr;
	struct bio_list rest;

	if (!iot)
		return;
	{
		spin_guard_irqsave g(&info->io_threads_lock);
		if (unserved_only && atomic_read(&info->io_threads_started) > 0)
			return;
		iot->left = 1;
		rest = iot->bio_list;
		bio_list_init(&iot->bio_list);
		atomic_set(&iot->bio_list_count, 0);
	}
	while (struct bio *bio = bio_list_pop(&rest))
		bio_endIO(bio, BLK_STS_IOERR);
}

// After a stop has seen the last use go, nothing consumes the queue any
// more: a session whose worker never came (or left early) still holds the
// requests queued for it. Close the queue and fail them.
void worker_close_queue(struct cow_session *cs)
{
	close_queue(cs, false);
}

void worker_fail_unserved(struct cow_session *cs)
{
	close_queue(cs, true);
}

void adjust_thread_properites(int id, int thread_id)
{
	struct task_struct *me = get_current();
	char name[TASK_COMM_LEN];
	scnprintf(name, sizeof(name), "zsn_io/%d/%d", id, thread_id);
	task_add_flags_and_name(me, PF_NOFREEZE | PF_LOCAL_THROTTLE, name);
	set_user_nice(me, -19);
	// The table is the whole agent process's; the platform changes it
	// under the process's signal lock.
	task_ignore_all_signals(me);
	task_clear_sigpending(me);
}

struct user_buffer *pickUB(struct cow_session *cs, u64 rw, loff_t file_pos, unsigned int len,
			   struct user_buffer *ubread, struct user_buffer *ubwrite)
{
	if (rw == 1)
		return ubwrite;
	if (ubwrite->pos == 0)
		return ubread;
	// Bytes not yet written back are served from where they are.
	const loff_t start = ubwrite->file_pos - ubwrite->pos;
	if (file_pos >= start && file_pos + (loff_t)len <= ubwrite->file_pos)
		return ubwrite;
	return ubread;
}

int zeroBlocks(struct file *file, struct user_buffer *ub, loff_t pos, int size, int count)
{
	const loff_t total = (loff_t)size * count;
	if (file && file_has_fallocate(file)) {
		// As vfs_fallocate: zeroing a range writes to the filesystem.
		file_start_write(file);
		long ret = file_op_fallocate(file, FALLOC_FL_ZERO_RANGE, pos, total);
		file_end_write(file);
		if (ret == 0)
			return 1;
		if (ret != -EOPNOTSUPP)
			printk(KERN_ERR "%s: ERROR: zeroBlock: fallocate failed: %d\n", DRIVER_NAME, (int)ret);
	}

	struct page *page = alloc_one_page();
	if (!page) {
		printk(KERN_ERR "%s: ERROR: zeroBlock: Failed to allocate page!\n", DRIVER_NAME);
		return 0;
	}
	// Blocks larger than a page go out a page at a time.
	const unsigned int piece = (unsigned int)size < PAGE_SIZE ? (unsigned int)size : (unsigned int)PAGE_SIZE;
	memset(page_address(page), 0, piece);
	struct bio_vec seg = {page, piece, 0};

	int result = 1;
	for (loff_t off = 0; off < total; off += piece) {
		if (bvec_to_file_f_op(1, file, ub, &seg, pos + off) != (ssize_t)piece) {
			result = 0;
			break;
		}
	}
	__free_pages(page, 0);
	return result;
}

enum class map_path { blocks, sectors };

static void report_add_failure(map_path path, u64 c, u64 slot)
{
	if (path == map_path::blocks)
		printk(KERN_ERR "%s: ERROR: processBlocks: Failed to add extent %llu -> %llu \n", DRIVER_NAME, c, slot);
	else
		printk(KERN_ERR "%s: ERROR: processSectors: Failed to add extent %llu -> %llu\n", DRIVER_NAME, c, slot);
}

static void report_zero_failure(map_path path, u64 c, u64 slot)
{
	if (path == map_path::blocks)
		printk(KERN_ERR "%s: ERROR: processBlocks: Failed to zero out extent %llu -> %llu\n", DRIVER_NAME, c,
		       slot);
	else
		printk(KERN_ERR "%s: ERROR: processSectors: Failed to zero out extent %llu -> %llu\n", DRIVER_NAME, c,
		       slot);
}

// The slot of the chunk holding `blk`. A write to a chunk without one hands
// out the next slot, which must read as zeros before any block lands there;
// a read of such a chunk has nothing to read.
static bool chunk_slot(struct cow_session *cs, u64 *pos, struct user_buffer *ubwrite, struct extent_map *em,
		       struct file *file, u64 rw, u64 blk, map_path path, u64 *slot)
{
	const u64 c = blk / cs->chunk_len;
	struct extent_node *en = extent_search(em, c);
	if (en) {
		*slot = en->value;
		return true;
	}
	if (rw != 1) {
		printk(KERN_ERR "%s: ERROR: READ BEFORE WRITE: blk: %llu, RW: %llu, POS: %lld\n", DRIVER_NAME, blk, rw,
		       (long long)*pos);
		return false;
	}
	if (!extent_add(em, c, *pos)) {
		report_add_failure(path, c, *pos);
		return false;
	}
	*slot = *pos;
	*pos += 1;
	const u64 slot_bytes = (u64)cs->chunk_len * cs->blk_size;
	const loff_t at = (loff_t)(*slot * slot_bytes);
	// Slots are handed out in order and nothing else writes the file, so
	// one that starts at or past its end holds nothing yet: what the file
	// grows over without a write is a hole, and a hole reads as zeros. Only
	// a slot inside the file (one left from earlier use) may hold old bytes.
	if (file && at >= file_size_read(file))
		return true;
	if (!zeroBlocks(file, ubwrite, at, (int)cs->blk_size, (int)cs->chunk_len)) {
		report_zero_failure(path, c, *slot);
		return false;
	}
	return true;
}

static loff_t block_file_pos(struct cow_session *cs, u64 slot, u64 blk)
{
	const u64 r = blk % cs->chunk_len;
	return (loff_t)(slot * cs->chunk_len * cs->blk_size + r * cs->blk_size);
}

unsigned int processBlock(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
			  struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw, u64 blk,
			  struct bio_vec *bvec)
{
	u64 slot;
	if (!chunk_slot(cs, pos, ubwrite, em, file, rw, blk, map_path::blocks, &slot))
		return MAP_FAILED;
	const loff_t file_pos = block_file_pos(cs, slot, blk);
	struct user_buffer *ub = pickUB(cs, rw, file_pos, bvec->bv_len, ubread, ubwrite);
	return (unsigned int)bvec_to_file_f_op(rw, file, ub, bvec, file_pos);
}

unsigned int processBlocks(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
			   struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw,
			   sector_t sector, struct bio_vec *bvec)
{
	unsigned int done = 0;
	const sector_t end = sector + bvec->bv_len / SECTOR_SIZE;
	for (sector_t s = sector; s < end;) {
		const u64 blk = s * SECTOR_SIZE / cs->blk_size;
		const unsigned int ret = processBlock(cs, pos, ubread, ubwrite, em, file, rw, blk, bvec);
		if (ret != cs->blk_size) {
			printk(KERN_ERR "%s: ERROR: Failed to do IO on block, return value %d expected %d\n", DRIVER_NAME,
			       (int)ret, (int)bvec->bv_len);
			return done;
		}
		done += ret;
		s += ret / SECTOR_SIZE;
	}
	return done;
}

unsigned int processSectors(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
			    struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw,
			    sector_t sector, struct bio_vec *bvec)
{
	const u64 sectors_per_block = cs->blk_size / SECTOR_SIZE;
	const sector_t end = sector + bvec->bv_len / SECTOR_SIZE;
	unsigned int done = 0;
	for (sector_t s = sector; s < end; s++) {
		const u64 blk = s * SECTOR_SIZE / cs->blk_size;
		const u64 so = s % sectors_per_block;
		u64 slot;
		if (!chunk_slot(cs, pos, ubwrite, em, file, rw, blk, map_path::sectors, &slot))
			return MAP_FAILED;
		struct bio_vec piece = {bvec->bv_page, SECTOR_SIZE, bvec->bv_offset + done};
		const loff_t file_pos = block_file_pos(cs, slot, blk) + (loff_t)(so * SECTOR_SIZE);
		struct user_buffer *ub = pickUB(cs, rw, file_pos, SECTOR_SIZE, ubread, ubwrite);
		const ssize_t ret = bvec_to_file_f_op(rw, file, ub, &piece, file_pos);
		if (ret != SECTOR_SIZE) {
			printk(KERN_ERR "%s: ERROR: Failed to do IO on sector, return value %d\n", DRIVER_NAME, (int)ret);
			return done;
		}
		done += SECTOR_SIZE;
	}
	return done;
}

unsigned int processBVEC(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
			 struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw,
			 sector_t sector, struct bio_vec *bvec)
{
	if ((sector * SECTOR_SIZE) % cs->blk_size == 0 && bvec->bv_len == cs->blk_size)
		return processBlocks(cs, pos, ubread, ubwrite, em, file, rw, sector, bvec);
	return processSectors(cs, pos, ubread, ubwrite, em, file, rw, sector, bvec);
}

static void fail_file_io(struct cow_session *cs, struct bio *bio)
{
	printk(KERN_ERR "%s: ERROR: Failed to do file io!\n", DRIVER_NAME);
	invalidate_session(cs, "FILE IO ERROR");
	bio_endIO(bio, BLK_STS_IOERR);
}

void processBIO(struct cow_session *cs, u64 *pos, struct user_buffer *ubread, struct user_buffer *ubwrite,
		struct extent_map *em, struct file *file, struct bio *bio)
{
	if (!is_valid_session(cs)) {
		bio_endIO(bio, BLK_STS_IOERR);
		return;
	}
	const u64 rw = op_is_write(bio_op(bio)) ? 1 : 0;

	struct bvec_iter iter;
	bio_get_iter(bio, &iter);
	sector_t sector = iter.bi_sector;
	struct bio_vec bv;
	while (bio_iter_segment(bio, &iter, &bv)) {
		if (processBVEC(cs, pos, ubread, ubwrite, em, file, rw, sector, &bv) != bv.bv_len) {
			fail_file_io(cs, bio);
			return;
		}
		sector += bv.bv_len / SECTOR_SIZE;
	}
	bio_endio(bio);
}

// Whole-block writes on their way to the file as one vectored write, the
// way the loop driver hands a request's pages to its file: the segments of
// consecutive requests for consecutive file bytes from `start`, completed
// once the write is done. Their pages go to the file straight, without a
// copy into the staging buffer. A request of several blocks may span runs
// (its chunks' slots need not be neighbours); it is completed with the run
// that holds its last segment.
struct page_run {
	struct bio_vec *vec; // RUN_SEGMENTS entries; null: all goes through the staging buffer
	struct bio **bios;   // the request a segment ends, or null for its earlier segments
	unsigned int nr;
	loff_t start;
	size_t bytes;
};

// What the worker holds while it runs, given back in reverse order.
struct read_flight;

struct worker_state {
	u64 pos;
	struct extent_map *em;
	struct cow_session *cs;
	struct file *file;
	struct page_run run;
	struct user_buffer *ubread;
	struct user_buffer *ubwrite;
	struct read_flight *reads;
};

// A batch is taken from the queue under one lock; a run is at most a batch.
static constexpr unsigned int WORKER_BATCH = 256;
static constexpr unsigned int RUN_SEGMENTS = WORKER_BATCH;

// Reads of preserved blocks go from the file straight into the requests'
// pages, direct and without waiting: the snapshot device hands us a block
// per request, so consecutive requests for consecutive file bytes are
// gathered into one file read, and several such reads are in flight while
// the worker takes the next requests. A request is completed when the last
// of the reads that hold its bytes ends (its remaining count holds one per
// read, and one of ours while we add it). Anything but such a read waits
// until none is in flight: nothing the worker does afterwards can then
// change bytes a read is still fetching, and every later read sees it.
static constexpr unsigned int READS_IN_FLIGHT = 8;

struct file_read {
	struct kiocb kiocb;
	struct iov_iter iter;
	struct read_flight *flight;
	atomic_t busy;       // taken by the worker, given back by the read's end
	loff_t start;
	size_t bytes;
	unsigned int nr;
	struct bio_vec vec[RUN_SEGMENTS];
	struct bio *parts[RUN_SEGMENTS]; // the request whose part ends with this segment
};

struct read_flight {
	struct worker_state *w;
	struct file_read *open; // gathering, not sent yet
	atomic_t in_flight;     // reads sent and not ended, plus one while nobody drains
	struct completion drained;
	wait_queue_head_t slot_wait;
	unsigned int align;     // of a direct read of the file; 0: none, or no reads
	struct file_read reads[READS_IN_FLIGHT];
};

// The end of a file read: its requests' parts, then its slot; the last
// thing touched is the drain's completion, after which the worker may free
// all of it. Runs in completion context, or in the worker when the read
// ended at once.
static void file_read_end(struct file_read *rd, long ret)
{
	struct read_flight *f = rd->flight;
	struct worker_state *w = f->w;
	const ssize_t done = pages_read_outcome(w->file, rd->vec, rd->nr, rd->bytes, rd->start, ret);
	if (done != (ssize_t)rd->bytes) {
		printk(KERN_ERR "%s: ERROR: Failed to do file io!\n", DRIVER_NAME);
		invalidate_session(w->cs, "FILE IO ERROR");
		// The worker may be idle: it drains the rest and leaves.
		worker_wake(w->cs);
	}
	size_t end = 0;
	for (unsigned int i = 0; i < rd->nr; i++) {
		end += rd->vec[i].bv_len;
		if (!rd->parts[i])
			continue;
		if ((ssize_t)end <= done)
			bio_endio(rd->parts[i]);
		else
			bio_endIO(rd->parts[i], BLK_STS_IOERR);
	}
	atomic_set(&rd->busy, 0);
	wake_up(&f->slot_wait);
	if (atomic_dec_and_test(&f->in_flight))
		complete(&f->drained);
}

static void file_read_done(struct kiocb *kiocb, long ret)
{
	file_read_end(container_of(kiocb, struct file_read, kiocb), ret);
}

static struct file_read *free_read(struct read_flight *f)
{
	for (unsigned int i = 0; i < READS_IN_FLIGHT; i++)
		if (!atomic_read(&f->reads[i].busy))
			return &f->reads[i];
	return nullptr;
}

// A read to gather into; waits for one to end when all are in flight.
static struct file_read *take_read(struct read_flight *f)
{
	struct file_read *rd;
	wait_event_idle(&f->slot_wait, [f, &rd] { return (rd = free_read(f)) != nullptr; });
	atomic_set(&rd->busy, 1);
	rd->nr = 0;
	rd->bytes = 0;
	return rd;
}

static void reads_send(struct worker_state *w)
{
	struct read_flight *f = w->reads;
	struct file_read *rd = f ? f->open : nullptr;
	if (!rd)
		return;
	f->open = nullptr;
	atomic_inc(&f->in_flight);
	const ssize_t ret = pages_from_file_async(w->file, &rd->kiocb, &rd->iter, rd->vec, rd->nr, rd->bytes,
						  rd->start, file_read_done);
	if (ret != -EIOCBQUEUED)
		file_read_end(rd, ret);
}

// Sends what is gathered and waits until no read is in flight.
static void reads_drain(struct worker_state *w)
{
	struct read_flight *f = w->reads;
	if (!f)
		return;
	reads_send(w);
	if (!atomic_dec_and_test(&f->in_flight))
		wait_for_completion(&f->drained);
	reinit_completion(&f->drained);
	atomic_set(&f->in_flight, 1);
}

static bool reads_alloc(struct worker_state *w)
{
	struct read_flight *f = (struct read_flight *)kmalloc(sizeof(*f), GFP_KERNEL);
	if (!f)
		return false;
	memset(f, 0, sizeof(*f));
	f->w = w;
	atomic_set(&f->in_flight, 1);
	init_completion(&f->drained);
	init_waitqueue_head(&f->slot_wait);
	for (unsigned int i = 0; i < READS_IN_FLIGHT; i++)
		f->reads[i].flight = f;
	w->reads = f;
	return true;
}

static void reads_free(struct worker_state *w)
{
	reads_drain(w);
	kfree(w->reads);
	w->reads = nullptr;
}

static bool run_alloc(struct worker_state *w)
{
	const size_t each = sizeof(struct bio_vec) + sizeof(struct bio *);
	void *mem = kmalloc(RUN_SEGMENTS * each, GFP_KERNEL);
	if (!mem)
		return false;
	w->run.vec = (struct bio_vec *)mem;
	w->run.bios = (struct bio **)((char *)mem + RUN_SEGMENTS * sizeof(struct bio_vec));
	return true;
}

static void run_free(struct worker_state *w)
{
	kfree(w->run.vec);
	w->run.vec = nullptr;
	w->run.bios = nullptr;
}

// The run goes to the file. A short write fails the session; a request
// whose bytes all landed before the write fell short is still done.
static void run_flush(struct worker_state *w)
{
	struct page_run *run = &w->run;
	if (!run->nr)
		return;
	// Aligned runs go past the page cache: no copy of the pages, and no
	// write-back of them later.
	const ssize_t done = pages_to_file(w->file, run->vec, run->nr, run->bytes, run->start);
	if (done != (ssize_t)run->bytes) {
		printk(KERN_ERR "%s: ERROR: Failed to do file io!\n", DRIVER_NAME);
		invalidate_session(w->cs, "FILE IO ERROR");
	}
	size_t end = 0;
	for (unsigned int i = 0; i < run->nr; i++) {
		end += run->vec[i].bv_len;
		if (!run->bios[i])
			continue;
		if ((ssize_t)end <= done)
			bio_endio(run->bios[i]);
		else
			bio_endIO(run->bios[i], BLK_STS_IOERR);
	}
	run->nr = 0;
	run->bytes = 0;
}

// Whether the request is a write of whole blocks only: it starts on a
// block boundary and each of its segments is one block.
static bool whole_block_write(struct cow_session *cs, struct bio *bio)
{
	if (!op_is_write(bio_op(bio)))
		return false;
	struct bvec_iter iter;
	bio_get_iter(bio, &iter);
	if ((iter.bi_sector * SECTOR_SIZE) % cs->blk_size != 0)
		return false;
	struct bio_vec bv;
	bool any = false;
	while (bio_iter_segment(bio, &iter, &bv)) {
		if (bv.bv_len != cs->blk_size)
			return false;
		any = true;
	}
	return any;
}

// One block of a request joins the run when it is for the bytes right after
// it (else the run goes out first and a new one starts with it); `last`
// says it ends the request. False when the request could not be carried
// out: it has been completed with an error, and the run holds nothing of it.
static bool run_add(struct worker_state *w, struct bio *bio, sector_t sector, const struct bio_vec *bv, bool last)
{
	struct cow_session *cs = w->cs;
	struct page_run *run = &w->run;
	const u64 blk = sector * SECTOR_SIZE / cs->blk_size;
	u64 slot;
	if (!chunk_slot(cs, &w->pos, w->ubwrite, w->em, w->file, 1, blk, map_path::blocks, &slot)) {
		printk(KERN_ERR "%s: ERROR: Failed to do IO on block, return value %d expected %d\n", DRIVER_NAME,
		       (int)MAP_FAILED, (int)bv->bv_len);
		run_flush(w);
		fail_file_io(cs, bio);
		return false;
	}
	const loff_t file_pos = block_file_pos(cs, slot, blk);
	if (run->nr && (file_pos != run->start + (loff_t)run->bytes || run->nr == RUN_SEGMENTS))
		run_flush(w);
	if (!is_valid_session(cs)) {
		// A failed write-out of the run may have held earlier blocks of
		// this request: it is ended here, once.
		run_flush(w);
		bio_endIO(bio, BLK_STS_IOERR);
		return false;
	}
	// Neither window may hold these bytes older than the run: what the write
	// window gathered goes to the file first, as when a write does not fit
	// it. Nothing else writes the file until the run has gone out, so the
	// bytes stay out of both windows.
	if (ub_yield_to(w->file, w->ubwrite, file_pos, bv->bv_len) != 0 ||
	    ub_yield_to(w->file, w->ubread, file_pos, bv->bv_len) != 0) {
		run_flush(w);
		fail_file_io(cs, bio);
		return false;
	}
	if (!run->nr)
		run->start = file_pos;
	run->vec[run->nr] = *bv;
	run->bios[run->nr] = last ? bio : nullptr;
	run->nr++;
	run->bytes += bv->bv_len;
	return true;
}

// A write of whole blocks joins the run block by block. False when the
// request is not such a write: it then takes the staging buffer's path.
static bool run_take(struct worker_state *w, struct bio *bio)
{
	struct cow_session *cs = w->cs;

	// A file whose write entry wants user memory gets everything through
	// the staging buffer.
	if (!file_takes_pages(w->file) || !is_valid_session(cs) || !whole_block_write(cs, bio))
		return false;
	struct bvec_iter iter;
	bio_get_iter(bio, &iter);
	sector_t sector = iter.bi_sector;
	struct bio_vec bv;
	while (bio_iter_segment(bio, &iter, &bv)) {
		if (!run_add(w, bio, sector, &bv, iter.bi_size == 0))
			break;
		sector += bv.bv_len / SECTOR_SIZE;
	}
	return true;
}

// A stretch of consecutive file bytes on its way into a read request's
// pages, in the run's segment array (free: the run went out before).
struct page_read {
	loff_t start;
	size_t bytes;
	unsigned int nr;
};

static bool read_stretch(struct worker_state *w, struct page_read *rd)
{
	if (!rd->nr)
		return true;
	bool ok = true;
	if (ub_holds(w->ubwrite, rd->start, (loff_t)rd->bytes)) {
		// Written a moment ago and still gathering in the write window:
		// served from there, the file is not touched.
		loff_t p = rd->start;
		for (unsigned int i = 0; ok && i < rd->nr; p += w->run.vec[i].bv_len, i++)
			ok = bvec_to_file_f_op(0, w->file, w->ubwrite, &w->run.vec[i], p) == w->run.vec[i].bv_len;
	} else {
		// Bytes the write window holds newer than the file reach it first.
		ok = ub_write_back_over(w->file, w->ubwrite, rd->start, (loff_t)rd->bytes) == 0 &&
		     pages_from_file(w->file, w->run.vec, rd->nr, rd->bytes, rd->start) == (ssize_t)rd->bytes;
	}
	rd->nr = 0;
	rd->bytes = 0;
	return ok;
}

// A read of at least a block straight from the file into the request's
// pages, as the loop driver reads: one vectored read per stretch of its
// bytes that lies in consecutive file bytes (a chunk's slot, or slots that
// follow one another). A smaller read goes through the read window, which
// then holds the rest of its block for the reads that follow.
static bool read_takes_pages(struct worker_state *w, struct bio *bio)
{
	return !op_is_write(bio_op(bio)) && file_gives_pages(w->file) && bio_size(bio) >= w->cs->blk_size &&
	       is_valid_session(w->cs);
}

// Where the snapshot's byte `at` lies in the backing file, and how much of
// the `left` bytes from it stay inside its chunk: false when its slot
// cannot be found.
static bool piece_in_file(struct worker_state *w, u64 at, u64 left, unsigned int *len, loff_t *file_pos)
{
	struct cow_session *cs = w->cs;
	const u64 chunk_bytes = (u64)cs->chunk_len * cs->blk_size;
	u64 slot;
	if (!chunk_slot(cs, &w->pos, w->ubwrite, w->em, w->file, 0, at / cs->blk_size, map_path::blocks, &slot))
		return false;
	const u64 in_chunk = at % chunk_bytes;
	*len = (unsigned int)(left < chunk_bytes - in_chunk ? left : chunk_bytes - in_chunk);
	*file_pos = block_file_pos(cs, slot, at / cs->blk_size) + (loff_t)(at % cs->blk_size);
	return true;
}

static void read_to_pages(struct worker_state *w, struct bio *bio)
{
	struct cow_session *cs = w->cs;
	struct page_read rd = {0, 0, 0};
	struct bvec_iter iter;
	bio_get_iter(bio, &iter);
	u64 at = (u64)iter.bi_sector * SECTOR_SIZE;
	struct bio_vec bv;
	while (bio_iter_segment(bio, &iter, &bv)) {
		for (unsigned int done = 0; done < bv.bv_len;) {
			unsigned int len;
			loff_t file_pos;
			if (!piece_in_file(w, at, bv.bv_len - done, &len, &file_pos)) {
				fail_file_io(cs, bio);
				return;
			}
			if (rd.nr && (file_pos != rd.start + (loff_t)rd.bytes || rd.nr == RUN_SEGMENTS) &&
			    !read_stretch(w, &rd)) {
				fail_file_io(cs, bio);
				return;
			}
			if (!rd.nr)
				rd.start = file_pos;
			w->run.vec[rd.nr++] = {bv.bv_page, len, bv.bv_offset + done};
			rd.bytes += len;
			done += len;
			at += len;
		}
	}
	if (!read_stretch(w, &rd)) {
		fail_file_io(cs, bio);
		return;
	}
	bio_endio(bio);
}

// Whether the read can go direct into its pages: at least a block, and
// its position and every segment aligned as the file's direct reads want
// (a chunk's slot is, so every piece of it is then too).
static bool read_goes_direct(struct worker_state *w, struct bio *bio)
{
	const unsigned int align = w->reads ? w->reads->align : 0;
	if (!align || op_is_write(bio_op(bio)) || bio_size(bio) < w->cs->blk_size || !is_valid_session(w->cs))
		return false;
	struct bvec_iter iter;
	bio_get_iter(bio, &iter);
	u64 bits = (u64)iter.bi_sector * SECTOR_SIZE;
	struct bio_vec bv;
	while (bio_iter_segment(bio, &iter, &bv))
		bits |= bv.bv_offset | bv.bv_len;
	return (bits & (align - 1)) == 0;
}

// One piece of a request, for the file bytes at file_pos, joins the read
// being gathered when it continues it; else that read goes out and a new
// one starts with the piece.
static void read_add(struct worker_state *w, struct bio *bio, const struct bio_vec *piece, loff_t file_pos)
{
	struct read_flight *f = w->reads;
	struct file_read *rd = f->open;
	if (rd && (file_pos != rd->start + (loff_t)rd->bytes || rd->nr == RUN_SEGMENTS)) {
		reads_send(w);
		rd = nullptr;
	}
	if (!rd) {
		rd = f->open = take_read(f);
		rd->start = file_pos;
	}
	if (rd->nr && rd->parts[rd->nr - 1] == bio)
		rd->parts[rd->nr - 1] = nullptr; // the part now ends here
	else
		bio_inc_remaining(bio);
	rd->vec[rd->nr] = *piece;
	rd->parts[rd->nr] = bio;
	rd->nr++;
	rd->bytes += piece->bv_len;
}

static void read_direct(struct worker_state *w, struct bio *bio)
{
	struct cow_session *cs = w->cs;
	struct bvec_iter iter;
	bio_get_iter(bio, &iter);
	u64 at = (u64)iter.bi_sector * SECTOR_SIZE;
	struct bio_vec bv;
	while (bio_iter_segment(bio, &iter, &bv)) {
		for (unsigned int done = 0; done < bv.bv_len;) {
			unsigned int len;
			loff_t file_pos;
			if (!piece_in_file(w, at, bv.bv_len - done, &len, &file_pos)) {
				// Parts already gathered end with the error kept.
				fail_file_io(cs, bio);
				return;
			}
			struct bio_vec piece = {bv.bv_page, len, bv.bv_offset + done};
			if (ub_holds(w->ubwrite, file_pos, len)) {
				// Written a moment ago and still gathering in the write
				// window: served from there, the file is not touched.
				if (bvec_to_file_f_op(0, w->file, w->ubwrite, &piece, file_pos) != len) {
					fail_file_io(cs, bio);
					return;
				}
			} else {
				// Bytes the write window holds newer than the file reach
				// it first; its copy stays, now clean.
				if (ub_write_back_over(w->file, w->ubwrite, file_pos, len) != 0) {
					fail_file_io(cs, bio);
					return;
				}
				read_add(w, bio, &piece, file_pos);
			}
			done += len;
			at += len;
		}
	}
	// Our own hold: the request ends with the last of its reads.
	bio_endio(bio);
}

// Requests are carried out in queue order: anything that is not the next
// piece of the run waits until the run is in the file, and anything that
// is not a direct read until no read is in flight.
static void serve_request(struct worker_state *w, struct bio *bio)
{
	if (read_goes_direct(w, bio)) {
		run_flush(w);
		read_direct(w, bio);
		return;
	}
	reads_drain(w);
	if (run_take(w, bio))
		return;
	run_flush(w);
	if (read_takes_pages(w, bio)) {
		read_to_pages(w, bio);
		return;
	}
	processBIO(w->cs, &w->pos, w->ubread, w->ubwrite, w->em, w->file, bio);
}

// An early exit: what start-up took so far, in reverse order. Deregistering
// a thread that never registered does nothing.
static void worker_give_back(struct worker_state *w)
{
	if (w->cs)
		dec_users(w->cs);
	reads_free(w);
	run_free(w);
	if (w->em)
		free_extent_map(w->em);
	remove_cow_thread();
}

// The end of a worker that ran. Once the use is dropped the stop may free
// the session, so nothing of it is touched afterwards.
static void worker_exit(struct worker_state *w)
{
	// No read may end after the file and the session are let go.
	reads_free(w);
	run_free(w);
	kernel_close_file(w->file);
	free_extent_map(w->em);
	dec_users(w->cs);
	remove_cow_thread();
}

// Not under workLock: a start on the session's device may hold it while
// its freeze waits for writers that wait for this very worker.
static struct cow_session *take_session(int session_id)
{
	return pin_cow_session_by_id(session_id);
}

// The session's single slot, or null when a worker took it already.
static struct io_thread *take_slot(struct io_thread_info *info, int *thread_id)
{
	spin_guard_irqsave g(&info->io_threads_lock);
	*thread_id = atomic_inc_return(&info->io_threads_started) - 1;
	if (*thread_id != 0)
		return nullptr;
	struct io_thread *iot = info->io_threads[0];
	atomic_inc(&iot->started);
	return iot;
}

static void disable_for_file_error(struct cow_session *cs)
{
	printk(KERN_ERR "%s: ERROR: Disabling ZSN session (%d) due to file error.\n", DRIVER_NAME, cs->clone_id);
	invalidate_session(cs, "FILE ERROR");
}

// Read window: the first block of the staging buffer; write window: the
// rest. A write window smaller than a block would let a block write run
// past the agent's buffer, so such a buffer serves nothing.
static bool lay_out_windows(struct cow_session *cs, const qx_thread_info *ti, struct user_buffer *ubread,
			    struct user_buffer *ubwrite)
{
	memset(ubread, 0, sizeof(*ubread));
	memset(ubwrite, 0, sizeof(*ubwrite));
	if ((s64)ti->buffer_size < 2 * (s64)cs->blk_size) {
		printk(KERN_ERR "%s: ERROR: staging buffer of %d bytes is smaller than two blocks (%u bytes each).\n",
		       DRIVER_NAME, ti->buffer_size, cs->blk_size);
		return false;
	}
	ubread->addr = (unsigned long)ti->user_addr;
	ubread->size = (int)cs->blk_size;
	ubwrite->addr = (unsigned long)ti->user_addr + cs->blk_size;
	ubwrite->size = ti->buffer_size - (int)cs->blk_size;
	user_buffer_pair(ubread, ubwrite);
	return true;
}

static struct file *open_backing_file(struct cow_session *cs, const qx_thread_info *ti)
{
	struct file *file = fget((unsigned int)ti->file_fd);
	if (!file) {
		printk(KERN_ERR "%s: ERROR: COW Thread (%d) could not get file handle.\n", DRIVER_NAME, ti->id);
		disable_for_file_error(cs);
		return nullptr;
	}
	if (kfc_check_backing_file(file) != 0) {
		kernel_close_file(file);
		disable_for_file_error(cs);
		return nullptr;
	}
	return file;
}

static bool stop_or_failed(struct cow_session *cs)
{
	return atomic_read(&cs->thread_info->io_threads_stop) != 0 || is_error(cs);
}

// The final test is made under the queue lock together with raising
// `left`, so a request can never be queued behind the last look.
static bool leave_if_drained(struct io_thread_info *info, struct io_thread *iot)
{
	down(&session_work_lock);
	bool leave;
	{
		spin_guard_irqsave g(&info->io_threads_lock);
		leave = bio_list_empty(&iot->bio_list);
		if (leave)
			iot->left = 1;
	}
	up(&session_work_lock);
	return leave;
}

// Up to a batch from the head of the queue, in order, under one lock.
static unsigned int next_batch(struct io_thread_info *info, struct io_thread *iot, struct bio_list *batch)
{
	unsigned int n = 0;
	bool wake = false;
	bio_list_init(batch);
	{
		spin_guard_irqsave g(&info->io_threads_lock);
		while (n < WORKER_BATCH) {
			struct bio *bio = bio_list_pop(&iot->bio_list);
			if (!bio)
				break;
			bio_list_add(batch, bio);
			n++;
		}
		if (n)
			wake = atomic_add_return(-(int)n, &iot->bio_list_count) < QUEUE_LOW_WATER;
	}
	if (wake)
		wake_up_all(&iot->queue_wait);
	return n;
}

static void serve_queue(struct worker_state *w, struct io_thread *iot)
{
	struct cow_session *cs = w->cs;
	struct io_thread_info *info = cs->thread_info;
	auto has_work = [cs, iot] { return atomic_read(&iot->bio_list_count) > 0 || stop_or_failed(cs); };
	for (;;) {
		// Killable, not interruptible: a job-control stop, a debugger's
		// attach or a cgroup freeze of the agent leaves a signal pending that
		// this thread never takes back to user space, and an interruptible
		// sleep would end at once for as long as it stays.
		if (!has_work())
			wait_event_killable_freezable_timeout(&iot->io_wait, has_work, IO_WAIT_TIMEOUT);
		// A kill stays pending and ends every wait at once: the agent is
		// exiting, and nobody will serve this queue again.
		if (fatal_signal_pending(get_current()) && !is_error(cs)) {
			printk(KERN_ERR "%s: ERROR: worker of session %d killed\n", DRIVER_NAME, cs->clone_id);
			invalidate_session(cs, "WORKER KILLED");
		}

		struct bio_list batch;
		if (next_batch(info, iot, &batch)) {
			while (struct bio *bio = bio_list_pop(&batch)) {
				if (stop_or_failed(cs)) {
					run_flush(w);
					reads_send(w);
					bio_endIO(bio, BLK_STS_IOERR);
				} else {
					serve_request(w, bio);
				}
			}
			run_flush(w);
			// What is gathered goes out; the next batch, or the idle
			// wait, does not wait for it.
			reads_send(w);
			cond_resched();
		}
		if (stop_or_failed(cs) && leave_if_drained(info, iot))
			break;
	}
	// Producers throttled on a long queue must see that nobody drains it.
	wake_up_all(&iot->queue_wait);
}

void runIOThread(qx_thread_info ti)
{
	struct worker_state w;
	memset(&w, 0, sizeof(w));

	if (!init_extent_map(&w.em)) {
		printk(KERN_ERR "%s: ERROR: could not allocate extent map!\n", DRIVER_NAME);
		worker_give_back(&w);
		return;
	}
	if (add_cow_thread() != 0) {
		printk(KERN_ERR "%s: ERROR: could not add thread!\n", DRIVER_NAME);
		worker_give_back(&w);
		return;
	}
	if (!run_alloc(&w)) {
		printk(KERN_ERR "%s: ERROR: could not allocate the worker's write run!\n", DRIVER_NAME);
		worker_give_back(&w);
		return;
	}
	if (!reads_alloc(&w)) {
		printk(KERN_ERR "%s: ERROR: could not allocate the worker's reads!\n", DRIVER_NAME);
		worker_give_back(&w);
		return;
	}
	w.cs = take_session(ti.session_id);
	if (!w.cs) {
		printk(KERN_ERR "%s: ERROR: started new thread without a session, thread exiting.\n", DRIVER_NAME);
		worker_give_back(&w);
		return;
	}
	struct cow_session *cs = w.cs;
	struct io_thread_info *info = cs->thread_info;
	int thread_id;
	struct io_thread *iot = take_slot(info, &thread_id);
	if (!iot) {
		complete(&info->io_thread_done);
		worker_give_back(&w);
		return;
	}

	struct user_buffer ubread, ubwrite;
	if (!lay_out_windows(cs, &ti, &ubread, &ubwrite))
		invalidate_session(cs, "FILE ERROR");
	w.file = open_backing_file(cs, &ti);
	w.ubread = &ubread;
	w.ubwrite = &ubwrite;
	w.reads->align = pages_direct_read_align(w.file);
	adjust_thread_properites(cs->clone_id, thread_id);
	complete(&info->io_thread_done);
	printk(KERN_INFO "%s: INFO: zsn_io: Thread(%d) with user space address %p + %d\n", DRIVER_NAME, thread_id,
	       (void *)(unsigned long)ti.user_addr, ti.buffer_size);

	serve_queue(&w, iot);
	// Bytes still held in the write window are dropped: the chunk map
	// that would make them readable ends with this worker.
	worker_exit(&w);
}

int handel_RunIOThread(unsigned long arg)
{
	qx_thread_info ti;
	if (copy_from_user(&ti, (const void *)arg, sizeof(ti))) {
		printk(KERN_ERR "%s: ERROR: Could not get session ID from user space.\n", DRIVER_NAME);
		return 1;
	}
	runIOThread(ti);
	return 0;
}
