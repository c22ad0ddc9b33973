// The snapshot device's requests. A block whose snapshot contents are still
// on the source device is read from there, with its reading bit holding
// back writes to it meanwhile; everything about a preserved block goes
// through the worker's queue, in order. Waiting is done by resubmission.
#include "cow_virt.h"
#include "chunk.h"
#include "clone.h"
#include "cow.h"
#include "cow_records.h"
#include "cow_worker.h"
#include "cow_write.h"
#include "sb.h"
#include "session.h"

static u64 virt_block(const struct cow_session *cs, struct bio *bio)
{
	return ((u64)bio_sector(bio) * SECTOR_SIZE) / cs->blk_size;
}

// The block of the request's last byte (its first, for a request without
// data).
static u64 virt_last_block(const struct cow_session *cs, struct bio *bio)
{
	const u64 start = (u64)bio_sector(bio) * SECTOR_SIZE;
	const u64 bytes = bio_size(bio);
	return (bytes ? start + bytes - 1 : start) / cs->blk_size;
}

// Sectors to take off the front so that the front lies within one block:
// up to the first block boundary when the request starts inside a block
// and runs past it, one block when it starts on a boundary and is longer
// (a piece may not take the whole request), else 0.
static unsigned int front_sectors(const struct cow_session *cs, struct bio *bio)
{
	const unsigned int per_block = cs->blk_size / SECTOR_SIZE;
	const u64 nsect = bio_size(bio) / SECTOR_SIZE;
	unsigned int a = (unsigned int)(bio_sector(bio) % per_block);

	if (a)
		return a + nsect > per_block ? per_block - a : 0;
	return bio_size(bio) > cs->blk_size && nsect > per_block ? per_block : 0;
}

static void split_failed(struct cow_session *cs, struct bio *bio)
{
	invalidate_session(cs, "VIRT FILE SPLIT");
	bio_endIO(bio, BLK_STS_IOERR);
}

// One piece per visit, as the block layer splits: the first `sectors` are
// served now and the rest comes back through the loop. Pieces taken all at
// once would wait on the pool for one another under memory pressure.
// GFP_NOIO: reclaim that wrote back a filesystem mounted on this device
// would submit into the very loop we are in. Null when no piece could be
// had; the request is then as it was.
static struct bio *take_front(struct bio *bio, unsigned int sectors)
{
	struct bio *piece = bio_split(bio, (int)sectors, GFP_NOIO, &split_bio_set);
	if (!piece)
		return nullptr;
	bio_chain(piece, bio);
	submit_bio_noacct(bio);
	return piece;
}

// The front piece, or null once the request has been failed.
static struct bio *split_front(struct cow_session *cs, struct bio *bio, unsigned int front)
{
	struct bio *piece = take_front(bio, front);
	if (!piece)
		split_failed(cs, bio);
	return piece;
}

void virt_request(struct bio *bio)
{
	entry_count_guard entered;
	int clone_id = (int)disk_first_minor(bdev_disk(bio_bdev(bio)));
	struct blkdev_replica *replica = get_blkdev_replica(clone_id);
	if (!replica) {
		printk(KERN_ERR "%s: ERROR: IO on virtual device without clone!\n", DRIVER_NAME);
		bio_endIO(bio, BLK_STS_IOERR);
		return;
	}
	struct block_device *target_disk = replica->bdev;
	if (!target_disk) {
		printk(KERN_ERR "%s: ERROR: clone with no bdev!\n", DRIVER_NAME);
		bio_endIO(bio, BLK_STS_IOERR);
		return;
	}
	struct cow_session *cs = replica->cs;
	if (!is_valid_session(cs)) {
		bio_endIO(bio, BLK_STS_IOERR);
		return;
	}

	_virt_request(cs, target_disk, bio);
}

// A read is cut only where the state of its blocks changes (it claims runs
// itself); a write is served block by block.
void _virt_request(struct cow_session *cs, struct block_device *target_disk, struct bio *bio)
{
	if (!op_is_write(bio_op(bio))) {
		_virt_request_read(cs, target_disk, bio);
		return;
	}
	unsigned int front = front_sectors(cs, bio);
	if (front) {
		bio = split_front(cs, bio, front);
		if (!bio)
			return;
	}
	_virt_request_write(cs, target_disk, bio);
}

enum class read_from { source, worker, wait, failed };

// Under the session's claim_lock (each bitmap's lock taken on its own
// inside it), what the request's first block asks for, and *count, how many
// blocks from it on, up to the request's last, ask the same.
// An untouched block (no bit set) starts a run of untouched blocks: the
// run's reading bits are set (on a failure, *count says which block could
// not be claimed). A preserved block not being read from the source starts a
// run of such blocks, for the worker: each has its contents in the file or
// queued ahead of anything queued now. Any other block has to wait, alone.
static read_from claim_read(struct cow_session *cs, u64 first, u64 last, u64 *count)
{
	mutex_guard guard(&cs->claim_lock);
	u64 end = spbm_find_set(cs->copying, first, last);
	if (end > first)
		end = spbm_find_set(cs->cowed, first, end - 1);
	if (end > first)
		end = spbm_find_set(cs->reading, first, end - 1);
	if (end > first) {
		u64 set = spbm_set_range(cs->reading, first, end - first);
		if (set != end - first) {
			spbm_unset_range(cs->reading, first, set);
			*count = first + set;
			return read_from::failed;
		}
		*count = end - first;
		return read_from::source;
	}
	*count = 1;
	end = spbm_find_unset(cs->cowed, first, last);
	if (end > first)
		end = spbm_find_set(cs->reading, first, end - 1);
	if (end == first)
		return read_from::wait;
	*count = end - first;
	return read_from::worker;
}

// The request from block `first` up to the end of block `first + count - 1`
// (what follows is looked at again on its own), or null when no piece could
// be had (the caller fails the request).
static struct bio *split_run(struct cow_session *cs, struct bio *bio, u64 first, u64 count)
{
	const sector_t run_end = (sector_t)(((first + count) * cs->blk_size) / SECTOR_SIZE);
	if (run_end >= bio_sector(bio) + bio_size(bio) / SECTOR_SIZE)
		return bio;
	return take_front(bio, (unsigned int)(run_end - bio_sector(bio)));
}

void _virt_request_read(struct cow_session *cs, struct block_device *target_disk, struct bio *bio)
{
	const u64 first = virt_block(cs, bio);
	u64 count = 0;
	read_from from = claim_read(cs, first, virt_last_block(cs, bio), &count);

	if (from == read_from::failed) {
		printk(KERN_ERR "%s: ERROR: Read failed to set reading bit %llu\n", DRIVER_NAME, (unsigned long long)count);
		invalidate_session(cs, "VIRT READ BIT");
		bio_endIO(bio, BLK_STS_IOERR);
		return;
	}
	// A run goes as one request, to the source or to the worker.
	struct bio *run = split_run(cs, bio, first, count);
	if (!run) {
		if (from == read_from::source)
			spbm_unset_range(cs->reading, first, count);
		split_failed(cs, bio);
		return;
	}
	if (from == read_from::source) {
		_virt_request_forward(cs, target_disk, first, count, run);
		return;
	}
	if (from == read_from::worker) {
		_virt_request_submit(cs, first, run);
		return;
	}
	// Being copied, or being read from the source by another request:
	// examined again once the current submission returns. The request that
	// holds the block may sit in this task's plug, which only a yield for
	// I/O lets go.
	if (!current_outstanding_writes())
		io_schedule();
	submit_bio_noacct(run);
}

void _virt_request_write(struct cow_session *cs, struct block_device *target_disk, struct bio *bio)
{
	u64 blk = virt_block(cs, bio);
	const unsigned int per_block = cs->blk_size / SECTOR_SIZE;

	// Every pass records, so a write that waits is recorded once per pass.
	record_change(cs->cts, bio, 1);
	mutex_lock(&cs->claim_lock);
	bool copying = spbm_check_bit(cs->copying, blk) != 0;
	bool cowed = spbm_check_bit(cs->cowed, blk) != 0;
	bool reading = spbm_check_bit(cs->reading, blk) != 0;

	// A read of the block still on its way from the source must come back
	// first: once cowed is set, source writes to the block pass and could
	// reach the disk ahead of that read.
	if (copying || reading) {
		mutex_unlock(&cs->claim_lock);
		if (!current_outstanding_writes())
			io_schedule();
		submit_bio_noacct(bio);
		return;
	}
	if (cowed) {
		mutex_unlock(&cs->claim_lock);
		_virt_request_submit(cs, blk, bio);
		return;
	}

	bool whole = bio_sector(bio) % per_block == 0 && bio_size(bio) == cs->blk_size;
	bool claimed = spbm_set_bit(cs->copying, blk) > 0;
	mutex_unlock(&cs->claim_lock);
	if (!claimed) {
		printk(KERN_ERR "%s: ERROR: Write failed to set copying bit %llu\n", DRIVER_NAME,
		       (unsigned long long)blk);
		invalidate_session(cs, whole ? "VIRT FWC COPY BIT" : "VIRT COPYING BIT");
		bio_endIO(bio, BLK_STS_IOERR);
		return;
	}

	if (whole) {
		// The request replaces the whole block: nothing to copy first.
		_virt_request_submit(cs, blk, bio);
		return;
	}
	atomic_inc(&cs->copies_pending);
	if (!cow_block(cs, blk, target_disk)) {
		atomic_dec(&cs->copies_pending);
		printk(KERN_ERR "%s: ERROR: Write failed to copy block %llu\n", DRIVER_NAME, (unsigned long long)blk);
		invalidate_session(cs, "VIRT WRITE COW");
		bio_endIO(bio, BLK_STS_IOERR);
		return;
	}
	// Waits behind the copy until the block is preserved, then is queued.
	submit_bio_noacct(bio);
}

void submit(struct cow_session *cs, struct io_thread *iot, struct bio *bio)
{
	worker_queue_bio(cs, bio);
}

void _virt_request_submit(struct cow_session *cs, u64 blk, struct bio *bio)
{
	// Once queued the request may complete and be gone at any moment.
	bool write = op_is_write(bio_op(bio));

	submit(cs, cs->thread_info->io_threads[0], bio);
	if (!write)
		return;
	// Queued before cowed is set, so whatever later sees the bit is queued
	// behind this write.
	if (!spbm_set_bit(cs->cowed, blk)) {
		printk(KERN_ERR "%s: ERROR: Failed to set cowed bit on endIO!\n", DRIVER_NAME);
		invalidate_session(cs, "VIRT SUBMIT COPY BIT");
	}
	spbm_unset_bit(cs->copying, blk);
}

// The read that goes to the source: the request itself, or, for a chain's
// parent, a clone with a completion of its own. A parent completes only
// after all its pieces, and the block's reading bit must not wait with it.
static struct bio *source_read(struct forward_info *fi, struct block_device *target_disk, struct bio *bio)
{
	if (!bio_flagged(bio, BIO_CHAIN)) {
		fi->bio = nullptr;
		fi->end_io = bio_end_io(bio);
		fi->private_ = bio_private(bio);
		// Sectors stay relative to the source device: its partition
		// offset is applied again on submission.
		bio_set_dev_root_blkg(bio, target_disk);
		bio_clear_flag(bio, BIO_REMAPPED);
		return bio;
	}
	// On another device than the request's, the clone counts as not
	// remapped either.
	struct bio *clone = bio_alloc_clone(target_disk, bio, GFP_NOIO, &split_bio_set);
	if (!clone)
		return nullptr;
	fi->bio = bio;
	bio_associate_root_blkg(clone, target_disk);
	return clone;
}

void _virt_request_forward(struct cow_session *cs, struct block_device *target_disk, u64 blk, u64 count,
			   struct bio *bio)
{
	struct forward_info *fi = (struct forward_info *)kmalloc(sizeof(*fi), GFP_NOIO);
	struct bio *read = fi ? source_read(fi, target_disk, bio) : nullptr;
	if (!read) {
		printk(KERN_ERR "%s: ERROR: VIRT_REQUEST_READ: Failed to allocate %s.\n", DRIVER_NAME,
		       fi ? "clone" : "fi");
		kfree(fi);
		spbm_unset_range(cs->reading, blk, count);
		bio_endIO(bio, BLK_STS_IOERR);
		return;
	}
	fi->cs = cs;
	fi->blk = blk;
	fi->count = count;
	bio_set_end_io(read, forward_endIO);
	bio_set_private(read, fi);
	inc_users(cs);
	submit_bio_noacct(read);
}

void forward_endIO(struct bio *read)
{
	struct forward_info *fi = (struct forward_info *)bio_private(read);
	struct cow_session *cs = fi->cs;
	struct bio *bio = fi->bio;

	spbm_unset_range(cs->reading, fi->blk, fi->count);
	if (bio_status(read) != BLK_STS_OK)
		check_source_removed(cs);
	if (!bio) {
		bio_set_private(read, fi->private_);
		bio_set_end_io(read, fi->end_io);
		kfree(fi);
		bio_endio(read);
		dec_users(cs);
		return;
	}
	kfree(fi);
	blk_status_t status = bio_status(read);
	bio_put(read);
	// As a chained piece reports to its parent: the first error stays.
	if (status != BLK_STS_OK && bio_status(bio) == BLK_STS_OK)
		bio_set_status(bio, status);
	bio_endio(bio);
	dec_users(cs);
}
