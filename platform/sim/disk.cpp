// Model disks: sparse storage in memory or in a host file, an I/O engine
// whose requests complete in arrival order on a completion thread running
// in interrupt context, test hooks, and I/O helpers for tests.
#include "block_internal.h"

#include <sim/context.h>
#include <sim/mem.h>
#include <sim/task.h>
#include <zsnplat/printk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace detail = sim::block::detail;

namespace sim::block {

// State behind one model disk. Bytes live either in `pages` or in the host file `fd`; requests
// pass through `queue` to `thread`, which does the storage work and ends them. Three mutexes split
// the state: `data_lock` for the page map, `lock` for the engine, faults and counters, and
// `hook_lock` for the hook alone.
struct DiskModel {
	DiskConfig cfg;
	struct gendisk *disk = nullptr;

	// Storage.
	std::mutex data_lock;
	// Keyed by byte offset / PAGE_SIZE. An absent key reads as zeros, so an untouched disk costs
	// no memory however large it is.
	std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> pages;
	// Negative means the page map holds the data; otherwise every storage helper goes to this
	// descriptor and the map stays empty.
	int fd = -1;

	// Engine.
	struct Pending {
		struct bio *bio;
		// Decided when the request is accepted, not when it is performed, so clearing the faults
		// does not rescue a request already queued.
		bool fail;
		bool advance;    // blk-mq completes a request by advancing it to its end
	};
	// Guards the queue, `held`, `stop`, `inflight`, the fault settings and the counters.
	std::mutex lock;
	std::condition_variable cv;
	std::condition_variable idle_cv;
	std::deque<Pending> queue;
	std::atomic<size_t> queued{0};   // queue.size(), for the completion thread's look without the lock
	bool held = false;
	bool stop = false;
	// Requests accepted and not yet through their end callback. It can exceed `queue.size()` by
	// the one the thread has popped and is working on.
	size_t inflight = 0;
	std::thread thread;

	// Faults and observation (under lock).
	unsigned int fail_reads_next = 0;
	unsigned int fail_writes_next = 0;
	std::vector<std::pair<sector_t, sector_t>> fail_read_ranges;   // [first, end)
	Counters counters;
	std::mutex hook_lock;
	std::function<void(const RequestInfo &)> hook;
};

struct Disk : DiskModel {};

} // namespace sim::block

using sim::block::Disk;
using sim::block::DiskModel;

namespace {

constexpr unsigned int kDiskMaxParts = 256;   // the kernel's DISK_MAX_PARTS

// Only the address matters here: both operation tables below carry it in their last field.
const char model_owner = 0;

void stacking_submit_bio(struct bio *bio);

// The two tables differ in the first field alone: a null submit entry here, the model's own bio
// entry point in `stacking_fops`.
const struct block_device_operations mq_fops = {nullptr, nullptr, nullptr, nullptr, &model_owner};
const struct block_device_operations stacking_fops = {stacking_submit_bio, nullptr, nullptr, nullptr,
						      &model_owner};

uint8_t *seg_data(const struct bio_vec &bv)
{
	return static_cast<uint8_t *>(reinterpret_cast<sim::mem::Page *>(bv.bv_page)->data) + bv.bv_offset;
}

// ---- storage -------------------------------------------------------------------

void host_io(int fd, bool write, uint64_t off, void *buf, size_t len)
{
	auto *p = static_cast<uint8_t *>(buf);
	while (len) {
		ssize_t n = write ? ::pwrite(fd, p, len, (off_t)off) : ::pread(fd, p, len, (off_t)off);
		// An interrupted call moved nothing, so the same range is tried again. Short transfers are
		// handled by the loop too, which goes on from where the last one ended.
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			sim::bug("model disk: host %s failed: %s", write ? "pwrite" : "pread", std::strerror(errno));
		if (n == 0) {   // past the end of a sparse file: zeros
			std::memset(p, 0, len);
			return;
		}
		p += n;
		off += (uint64_t)n;
		len -= (size_t)n;
	}
}

// Copies page by page, taking zeros for pages that were never written and allocating nothing. With
// 4096-byte pages, 4000 bytes at offset 5000 become 3192 bytes from position 904 of page 1, then
// 808 bytes from the start of page 2.
void store_read(DiskModel *m, uint64_t off, void *out, size_t len)
{
	if (m->fd >= 0) {
		host_io(m->fd, false, off, out, len);
		return;
	}
	// Held for the whole call, so one call is atomic against other users of the map. A request of
	// several segments makes one call per segment and is not atomic as a whole.
	std::lock_guard<std::mutex> g(m->data_lock);
	auto *dst = static_cast<uint8_t *>(out);
	while (len) {
		uint64_t idx = off / PAGE_SIZE;
		size_t in = off % PAGE_SIZE;
		size_t n = std::min(len, (size_t)PAGE_SIZE - in);
		auto it = m->pages.find(idx);
		if (it == m->pages.end())
			std::memset(dst, 0, n);
		else
			std::memcpy(dst, it->second.get() + in, n);
		dst += n;
		off += n;
		len -= n;
	}
}

void store_write(DiskModel *m, uint64_t off, const void *data, size_t len)
{
	if (m->fd >= 0) {
		host_io(m->fd, true, off, const_cast<void *>(data), len);
		return;
	}
	std::lock_guard<std::mutex> g(m->data_lock);
	const auto *src = static_cast<const uint8_t *>(data);
	while (len) {
		uint64_t idx = off / PAGE_SIZE;
		size_t in = off % PAGE_SIZE;
		size_t n = std::min(len, (size_t)PAGE_SIZE - in);
		auto &page = m->pages[idx];
		if (!page) {
			// A new page must start out zeroed: the write may cover only part of it, and the rest
			// has to go on reading as zeros.
			page.reset(new uint8_t[PAGE_SIZE]);
			// A new page must start out zeroed: the write may cover only part of it, and the rest
			// has to go on reading as zeros.
			std::memset(page.get(), 0, PAGE_SIZE);
		}
		std::memcpy(page.get() + in, src, n);
		src += n;
		off += n;
		len -= n;
	}
}

// Makes a range read as zeros while giving storage back where it can: a punched hole in the host
// file, or dropped pages in memory.
void store_zero(DiskModel *m, uint64_t off, size_t len)
{
	if (m->fd >= 0) {
		if (::fallocate(m->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)off, (off_t)len) == 0)
			return;
		// Hole punching is not available on every host filesystem; the fallback writes real zeros,
		// at most 1 MiB at a time to bound the buffer.
		std::vector<uint8_t> zeros(std::min(len, (size_t)1 << 20));
		while (len) {
			size_t n = std::min(len, zeros.size());
			host_io(m->fd, true, off, zeros.data(), n);
			off += n;
			len -= n;
		}
		return;
	}
	std::lock_guard<std::mutex> g(m->data_lock);
	while (len) {
		uint64_t idx = off / PAGE_SIZE;
		size_t in = off % PAGE_SIZE;
		size_t n = std::min(len, (size_t)PAGE_SIZE - in);
		auto it = m->pages.find(idx);
		if (it != m->pages.end()) {
			// Only a wholly covered page is dropped, which lowers `pages_allocated`. A partly
			// covered one is cleared in place, since its other bytes are still data, and an absent
			// page already reads as zeros.
			if (n == PAGE_SIZE)
				m->pages.erase(it);
			else
				std::memset(it->second.get() + in, 0, n);
		}
		off += n;
		len -= n;
	}
}

// ---- engine ----------------------------------------------------------------------

void perform(DiskModel *m, const DiskModel::Pending &p)
{
	struct bio *bio = p.bio;
	unsigned int op = bio->bi_opf & REQ_OP_MASK;
	uint64_t off = bio->bi_iter.bi_sector * SECTOR_SIZE;
	blk_status_t status = BLK_STS_OK;
	// A request marked to fail moves no data: a failed write leaves the storage as it was.
	if (p.fail) {
		status = BLK_STS_IOERR;
	} else if (op == REQ_OP_READ || op == REQ_OP_WRITE) {
		// The walk uses a copy, so the bio's own position is left where the submitter set it
		// unless `advance` asks for the move at the end.
		struct bvec_iter iter = bio->bi_iter;
		struct bio_vec bv;
		while (bio_iter_segment(bio, &iter, &bv)) {
			if (op == REQ_OP_READ)
				store_read(m, off, seg_data(bv), bv.bv_len);
			else
				store_write(m, off, seg_data(bv), bv.bv_len);
			off += bv.bv_len;
		}
		// Only the host file has anything to sync; the page map has no volatile layer beneath it.
		if (m->fd >= 0 && (bio->bi_opf & (REQ_PREFLUSH | REQ_FUA)))
			::fdatasync(m->fd);
	} else if (op == REQ_OP_DISCARD || op == REQ_OP_WRITE_ZEROES) {
		store_zero(m, off, bio->bi_iter.bi_size);
	} else {
		status = BLK_STS_NOTSUPP;
	}
	// Written only on failure, so a status already in the bio is not overwritten with success.
	if (status)
		bio->bi_status = status;
	if (p.advance)
		detail::bio_advance(bio, bio->bi_iter.bi_size);
}

void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#elif defined(__aarch64__)
	asm volatile("yield");
#endif
}

// How long the completion thread looks for more work before it sleeps. A
// kernel disk completes by interrupt, on whatever CPU runs, and wakes no
// thread to do it; a completion thread that slept between two requests of
// one submitter would charge each of them a wake-up and two switches the
// kernel never pays. Looking a little longer than a submitter takes to
// send its next request keeps the thread awake through a stream of them,
// and asleep when the disk is idle.
constexpr auto kCompletionSpin = std::chrono::microseconds(50);

// Waits, spinning first, until a request is queued; false without one
// (nothing came within the spin).
bool spin_for_request(DiskModel *m)
{
	const auto until = std::chrono::steady_clock::now() + kCompletionSpin;
	do {
		// Reading the clock costs more than looking at the counter, so it is read once per 64
		// looks.
		for (int i = 0; i < 64; i++) {
			if (m->queued.load(std::memory_order_acquire))
				return true;
			cpu_relax();
		}
		// A submitter waiting for this CPU gets it at once.
		std::this_thread::yield();
	} while (std::chrono::steady_clock::now() < until);
	return false;
}

// Takes one request at a time, in arrival order: pop under `lock`, perform without it, end the
// bio, then lower `inflight`. `lock` is free during the storage work and the callback, so others
// can submit or query meanwhile.
void completion_thread(DiskModel *m)
{
	for (;;) {
		DiskModel::Pending p;
		{
			std::unique_lock<std::mutex> g(m->lock);
			if (!m->stop && (m->held || m->queue.empty())) {
				g.unlock();
				// The result can be ignored: the spin is only a hint, and the wait below tests the
				// real conditions under the lock. While completions are held with requests queued,
				// it returns at once and the thread sleeps on `cv`.
				spin_for_request(m);
				g.lock();
			}
			m->cv.wait(g, [&] { return m->stop || (!m->held && !m->queue.empty()); });
			if (m->queue.empty() || m->held)
				return;   // stopping (destroy drained the queue first)
			p = m->queue.front();
			m->queue.pop_front();
			m->queued.store(m->queue.size(), std::memory_order_relaxed);
		}
		perform(m, p);
		{
			// Covers the end callback alone, so code called from it sees interrupt context while
			// the storage work above and the lock below do not.
			sim::IrqScope irq;
			bio_endio(p.bio);
		}
		std::lock_guard<std::mutex> g(m->lock);
		// Lowered only after the callback has returned, so when `wait_idle` sees zero, the
		// callbacks have finished as well.
		m->inflight--;
		m->idle_cv.notify_all();
	}
}

void stacking_submit_bio(struct bio *bio)
{
	DiskModel *m = bio->bi_bdev->bd_disk->model;
	if (!m)
		sim::bug("the model's stacking entry point was called for %s, which is not a model disk",
			 bio->bi_bdev->bd_disk->disk_name);
	detail::engine_accept(m, bio, false);
}

// Both sides are half-open. With a range of [8, 16), a read of [15, 17) overlaps it and a read of
// [16, 24) does not.
bool overlaps(const std::vector<std::pair<sector_t, sector_t>> &ranges, sector_t first, sector_t end)
{
	for (const auto &r : ranges)
		if (first < r.second && r.first < end)
			return true;
	return false;
}

// Shared between the submitting thread and whichever context ends the bio. `completions` is a
// count rather than a flag, so a test can notice a bio ended twice.
struct IoState {
	std::mutex lock;
	std::condition_variable cv;
	int completions = 0;
	blk_status_t status = BLK_STS_OK;
	unsigned int end_size = 0;
	bool in_interrupt = false;
	std::vector<struct page *> pages;
};

void io_end(struct bio *bio)
{
	auto *s = static_cast<IoState *>(bio->bi_private);
	std::lock_guard<std::mutex> g(s->lock);
	s->completions++;
	s->status = bio->bi_status;
	// Captured here because `Io::wait` drops the bio, after which its position can no longer be
	// read.
	s->end_size = bio->bi_iter.bi_size;
	s->in_interrupt = sim::in_interrupt();
	// Notified with the lock held: the waiter cannot leave `wait` and delete this state until the
	// callback is done with `cv`.
	s->cv.notify_all();
}

// Scrambles 32 bits by steps that can each be undone (shifted xors and odd multipliers), so
// different inputs give different results. Zero maps to zero.
uint32_t mix(uint32_t x)
{
	x ^= x >> 16;
	x *= 0x7feb352dU;
	x ^= x >> 15;
	x *= 0x846ca68bU;
	x ^= x >> 16;
	return x;
}

} // namespace

namespace sim::block::detail {

// Entry to the engine: shows the request to the hook, settles whether it will fail, counts it and
// queues it. A doomed request is still queued, so its error arrives in order from the completion
// thread.
void engine_accept(DiskModel *m, struct bio *bio, bool multi_queue)
{
	sim::Task *task = sim::current_task();
	unsigned int op = bio->bi_opf & REQ_OP_MASK;
	sector_t sector = bio->bi_iter.bi_sector;
	unsigned int size = bio->bi_iter.bi_size;
	// Rounds up to whole sectors. Sector 8 with 4096 bytes gives end 16; a request that ends
	// exactly at `cfg.sectors` is still inside the disk.
	sector_t end = sector + (size + SECTOR_SIZE - 1) / SECTOR_SIZE;
	RequestInfo info{bio, bio->bi_bdev, op, bio->bi_opf, sector, size, task->pid, task->bio_list != nullptr,
			 detail::in_schedule_flush()};
	std::function<void(const RequestInfo &)> hook;
	{
		std::lock_guard<std::mutex> g(m->hook_lock);
		// Copied so that the hook runs with no lock held and may itself replace the hook or query
		// the disk.
		hook = m->hook;
	}
	if (hook)
		hook(info);

	bool fail = end > m->cfg.sectors;   // the device refuses what lies past its end
	// As sd does: a read or write that does not start and end on a logical
	// block cannot be addressed and fails ("request not aligned to the
	// logical block size").
	const uint64_t lbs = m->cfg.block_size;
	if ((op == REQ_OP_READ || op == REQ_OP_WRITE) && lbs > SECTOR_SIZE &&
	    (((uint64_t)sector * SECTOR_SIZE) % lbs || size % lbs)) {
		_printk(KERN_ERR "%s: request not aligned to the logical block size\n", m->cfg.name.c_str());
		fail = true;
	}
	{
		std::lock_guard<std::mutex> g(m->lock);
		if (bio->bi_opf & REQ_PREFLUSH)
			m->counters.flushes++;
		switch (op) {
		case REQ_OP_READ:
			m->counters.reads++;
			m->counters.read_bytes += size;
			// The count is used up by the next reads to arrive, including one that already fails
			// for another reason.
			if (m->fail_reads_next) {
				m->fail_reads_next--;
				fail = true;
			}
			if (overlaps(m->fail_read_ranges, sector, end))
				fail = true;
			break;
		case REQ_OP_WRITE:
			// Counted under `flushes` alone; leaving here also keeps it from using up a fault
			// meant for a real write.
			if (!size && (bio->bi_opf & REQ_PREFLUSH))
				break;   // an empty flush
			m->counters.writes++;
			m->counters.write_bytes += size;
			if (m->fail_writes_next) {
				m->fail_writes_next--;
				fail = true;
			}
			break;
		case REQ_OP_DISCARD:
			m->counters.discards++;
			break;
		case REQ_OP_WRITE_ZEROES:
			m->counters.write_zeroes++;
			break;
		default:
			m->counters.other++;
			break;
		}
		if (!m->stop) {
			// blk-mq advances a request to its end as it completes it; a
			// bio-based driver walks a copy of the position instead.
			m->queue.push_back({bio, fail, multi_queue});
			// Pairs with the acquire load in `spin_for_request`. Once `lock` is dropped the
			// completion thread may end the bio at any moment, so nothing after this point touches
			// it.
			m->queued.store(m->queue.size(), std::memory_order_release);
			m->inflight++;
			m->cv.notify_all();
			return;
		}
	}
	// Reached once the disk has stopped, when no thread is left to end the bio. It is ended on the
	// submitter's thread, after `lock` is dropped, since a callback may call functions that take
	// it.
	detail::bio_io_error(bio, BLK_STS_IOERR);
}

// Frees the model itself, which `destroy_disk` does not do directly. The completion thread must
// have been joined: destroying a joinable `std::thread` terminates the program.
void model_disk_freed(DiskModel *m)
{
	if (m->fd >= 0)
		::close(m->fd);
	// Allocated as a `Disk`, and the base has no virtual destructor, so it has to be deleted as
	// one.
	delete static_cast<Disk *>(m);
}

} // namespace sim::block::detail

namespace sim::block {

Disk *create_disk(const DiskConfig &config)
{
	auto *m = new Disk;
	m->cfg = config;
	auto *disk = new struct gendisk;
	disk_set_name(disk, config.name.c_str());
	disk->major = config.major;
	disk->first_minor = config.first_minor;
	disk->minors = config.minors;
	disk->diskseq = detail::next_diskseq();
	disk->fops.store(config.entry == Entry::own_submit_bio ? &stacking_fops : &mq_fops);
	disk->queue = detail::new_queue(disk);
	struct queue_limits &l = disk->queue->limits;
	l.logical_block_size = config.block_size;
	l.max_hw_sectors = l.max_sectors = U32_MAX_ZSN;   // the model never splits
	l.max_segments = BIO_MAX_VECS;
	l.max_segment_size = U32_MAX_ZSN;
	// A limit of zero is how a queue says it does not support the operation.
	l.max_discard_sectors = config.discard ? U32_MAX_ZSN : 0;
	l.max_write_zeroes_sectors = config.write_zeroes ? U32_MAX_ZSN : 0;
	l.zoned = config.zoned;
	disk->queue->write_cache = config.write_cache;
	disk->model = m;
	m->disk = disk;
	disk->part0 = detail::new_bdev(disk, MKDEV(config.major, config.first_minor), 0, 0, config.sectors);
	if (config.backing == Backing::host_file) {
		const char *tmp = std::getenv("TMPDIR");
		std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zsn-sim-disk-XXXXXX";
		std::vector<char> path(tmpl.begin(), tmpl.end());
		path.push_back(0);
		// The name is unlinked right after, so the host frees the file when the descriptor closes,
		// even if the process dies.
		m->fd = ::mkstemp(path.data());
		if (m->fd < 0)
			sim::bug("create_disk: cannot create a host file (%s)", std::strerror(errno));
		::unlink(path.data());
		if (::ftruncate(m->fd, (off_t)(config.sectors * SECTOR_SIZE)) != 0)
			sim::bug("create_disk: cannot size the host file (%s)", std::strerror(errno));
	}
	disk->added = true;
	detail::registry_add(disk->part0);
	m->thread = std::thread(completion_thread, m);
	return m;
}

// The order matters. Held completions are released first, or the drain and `wait_idle` could not
// finish; `stop` is set only once nothing is in flight, so the thread leaves with an empty queue;
// and the thread is joined before the disk's reference is dropped. A null disk is ignored.
void destroy_disk(Disk *d)
{
	if (!d)
		return;
	struct gendisk *disk = d->disk;
	release_completions(d);
	detail::fs_forget_bdev(disk->part0);
	for (struct block_device *part : disk->parts)
		detail::fs_forget_bdev(part);
	detail::registry_remove(disk->part0);
	for (struct block_device *part : disk->parts)
		detail::registry_remove(part);
	{
		std::lock_guard<std::mutex> g(disk->open_mutex);
		disk->dead = true;
		disk->added = false;
	}
	{
		struct request_queue *q = disk->queue;
		detail::queue_drain(q);
	}
	wait_idle(d);
	{
		std::lock_guard<std::mutex> g(d->lock);
		d->stop = true;
		d->cv.notify_all();
	}
	d->thread.join();
	detail::disk_put(disk);
}

struct block_device *add_partition(Disk *d, unsigned int partno, sector_t start, sector_t sectors)
{
	struct gendisk *disk = d->disk;
	// Number 0 is the whole disk. With 16 minors, partitions 1 to 15 fit; with none, numbers go up
	// to 255 and the device number comes from `ext_dev_alloc`.
	if (partno == 0 || (disk->minors ? partno >= disk->minors : partno >= kDiskMaxParts))
		sim::bug("add_partition: partition %u does not fit %u minors", partno, disk->minors);
	if (start + sectors > d->cfg.sectors)
		sim::bug("add_partition: partition %u runs past the disk's end", partno);
	zsn_dev_t dev = disk->minors ? MKDEV(disk->major, disk->first_minor + partno) : detail::ext_dev_alloc();
	struct block_device *bdev;
	{
		// As the kernel's, under open_mutex from the flag's copy to the
		// partition's entry in the disk's list.
		std::lock_guard<std::mutex> g(disk->open_mutex);
		bdev = detail::new_bdev(disk, dev, partno, start, sectors);
		disk->parts.push_back(bdev);
	}
	detail::registry_add(bdev);
	return bdev;
}

struct gendisk *gendisk_of(Disk *d) { return d->disk; }
struct block_device *whole(Disk *d) { return d->disk->part0; }
void hold_frozen(Disk *d, bool held) { d->disk->queue->held_frozen.store(held); }
Disk *model_of(const struct gendisk *disk) { return static_cast<Disk *>(disk->model); }

const struct block_device_operations *original_fops(Disk *d)
{
	return d->cfg.entry == Entry::own_submit_bio ? &stacking_fops : &mq_fops;
}

// This and the reads below go straight to the storage: no request is made, so hooks, counters,
// faults and held completions play no part.
void write_bytes(Disk *d, uint64_t offset, const void *data, size_t len) { store_write(d, offset, data, len); }
void read_bytes(Disk *d, uint64_t offset, void *out, size_t len) { store_read(d, offset, out, len); }

std::vector<uint8_t> read_bytes(Disk *d, uint64_t offset, size_t len)
{
	std::vector<uint8_t> out(len);
	store_read(d, offset, out.data(), len);
	return out;
}

// The bytes depend on the sector number and the seed, except that the number itself overwrites the
// first ones. Two seeds therefore differ only after that prefix.
std::vector<uint8_t> pattern_sector(sector_t sector, uint32_t seed)
{
	std::vector<uint8_t> s(SECTOR_SIZE);
	uint32_t base = mix((uint32_t)sector ^ mix((uint32_t)(sector >> 32) ^ seed));
	for (unsigned int i = 0; i < SECTOR_SIZE; i++)
		s[i] = (uint8_t)mix(base + i);
	std::memcpy(s.data(), &sector, sizeof(sector));   // readable in a dump
	return s;
}

void fill_pattern(Disk *d, uint64_t offset, size_t len, uint32_t seed)
{
	// SECTOR_SIZE is a power of two, so the OR has its low bits clear only when both values do:
	// 1024 | 512 passes, 1024 | 100 does not.
	if ((offset | len) % SECTOR_SIZE)
		sim::bug("fill_pattern: offset and length must be whole sectors");
	std::vector<uint8_t> buf;
	buf.reserve(std::min(len, (size_t)1 << 20));
	for (uint64_t pos = offset; pos < offset + len;) {
		buf.clear();
		uint64_t chunk_end = std::min(offset + len, pos + ((uint64_t)1 << 20));
		// Sectors are numbered from the start of the disk, not of the fill, so `pattern_sector`
		// with the same seed gives the expected bytes for any sector read back.
		for (uint64_t p = pos; p < chunk_end; p += SECTOR_SIZE) {
			auto s = pattern_sector(p / SECTOR_SIZE, seed);
			buf.insert(buf.end(), s.begin(), s.end());
		}
		store_write(d, pos, buf.data(), buf.size());
		pos = chunk_end;
	}
}

// Zero for a disk backed by a host file, which does not use the map.
size_t pages_allocated(Disk *d)
{
	std::lock_guard<std::mutex> g(d->data_lock);
	return d->pages.size();
}

// Adds to what is still pending: two calls with 1 and 2 fail the next three requests of that kind.
void fail_next(Disk *d, unsigned int op, unsigned int count)
{
	std::lock_guard<std::mutex> g(d->lock);
	if (op == REQ_OP_READ)
		d->fail_reads_next += count;
	else if (op == REQ_OP_WRITE)
		d->fail_writes_next += count;
	else
		sim::bug("fail_next: only reads and writes can be failed");
}

// Unlike `fail_next`, the range keeps failing reads that touch it until `clear_faults`.
void fail_reads(Disk *d, sector_t first, sector_t nr_sectors)
{
	std::lock_guard<std::mutex> g(d->lock);
	d->fail_read_ranges.emplace_back(first, first + nr_sectors);
}

void clear_faults(Disk *d)
{
	std::lock_guard<std::mutex> g(d->lock);
	d->fail_reads_next = d->fail_writes_next = 0;
	d->fail_read_ranges.clear();
}

// Holds back the storage work too, not just the callback: a write queued meanwhile is not yet
// visible to `read_bytes`. A request the thread has already taken still completes.
void hold_completions(Disk *d)
{
	std::lock_guard<std::mutex> g(d->lock);
	d->held = true;
}

void release_completions(Disk *d)
{
	std::lock_guard<std::mutex> g(d->lock);
	d->held = false;
	d->cv.notify_all();
}

size_t inflight(Disk *d)
{
	std::lock_guard<std::mutex> g(d->lock);
	return d->inflight;
}

void wait_idle(Disk *d)
{
	std::unique_lock<std::mutex> g(d->lock);
	if (d->held && d->inflight)
		sim::bug("wait_idle: completions of %s are held; nothing would complete", d->disk->disk_name);
	d->idle_cv.wait(g, [&] { return d->inflight == 0; });
}

Counters counters(Disk *d)
{
	std::lock_guard<std::mutex> g(d->lock);
	return d->counters;
}

void reset_counters(Disk *d)
{
	std::lock_guard<std::mutex> g(d->lock);
	d->counters = Counters();
}

// A submitter may have copied the old hook just before the swap and still run it afterwards, so
// what it captured must outlive that call.
void set_request_hook(Disk *d, std::function<void(const RequestInfo &)> hook)
{
	std::lock_guard<std::mutex> g(d->hook_lock);
	d->hook = std::move(hook);
}

// ---- I/O from tests ------------------------------------------------------------

struct Io::State : IoState {};

Io::Io(struct block_device *bdev, unsigned int op, sector_t sector, size_t len, const void *data, blk_opf_t flags)
    : state_(new State)
{
	bool no_data = op == REQ_OP_DISCARD || op == REQ_OP_WRITE_ZEROES;
	// With 4096-byte pages, 5000 bytes take two pages, the second carrying 904. Discards and
	// zeroing carry no pages, so their length is set in the bio directly further down.
	size_t npages = no_data ? 0 : (len + PAGE_SIZE - 1) / PAGE_SIZE;
	if (npages > BIO_MAX_VECS)
		sim::bug("sim::block::Io: %zu bytes are more than one request carries", len);
	bio_ = detail::alloc_model_bio(bdev, (unsigned short)npages, op | flags);
	bio_->bi_iter.bi_sector = sector;
	const auto *src = static_cast<const uint8_t *>(data);
	for (size_t i = 0; i < npages; i++) {
		struct page *page = detail::model_page_alloc();
		size_t n = std::min(len - i * PAGE_SIZE, (size_t)PAGE_SIZE);
		if (src && op_is_write(op))
			std::memcpy(detail::model_page_data(page), src + i * PAGE_SIZE, n);
		state_->pages.push_back(page);
		bio_add_page(bio_, page, (unsigned int)n, 0);
	}
	if (no_data)
		bio_->bi_iter.bi_size = (unsigned int)len;
	if (!op_is_write(op))
		data_.resize(len);
	bio_->bi_private = state_;
	bio_->bi_end_io = io_end;
}

// A submitted request is waited for, because its callback still writes to `state_`. `wait` also
// frees the bio and pages, so they are freed here only if it was never submitted.
Io::~Io()
{
	if (submitted_ && !finished_)
		wait();
	if (!submitted_) {
		bio_put(bio_);
		for (struct page *p : state_->pages)
			detail::model_page_free(p);
	}
	delete state_;
}

void Io::submit()
{
	submitted_ = true;
	submit_bio_noacct(bio_);
}

bool Io::done() const
{
	std::lock_guard<std::mutex> g(state_->lock);
	return state_->completions > 0;
}

int Io::completions() const
{
	std::lock_guard<std::mutex> g(state_->lock);
	return state_->completions;
}

unsigned int Io::end_size() const
{
	std::lock_guard<std::mutex> g(state_->lock);
	return state_->end_size;
}

bool Io::ended_in_interrupt() const
{
	std::lock_guard<std::mutex> g(state_->lock);
	return state_->in_interrupt;
}

blk_status_t Io::wait()
{
	if (!submitted_)
		sim::bug("sim::block::Io::wait before submit");
	// The first wait released the bio and the pages; later calls only repeat the saved status.
	if (finished_)
		return state_->status;
	sim::might_sleep("sim::block::Io::wait");
	// While `bio_list` is set, submitted bios are parked there until the outer submission returns,
	// so the one waited for might never start.
	if (sim::current_task()->bio_list)
		sim::bug("sim::block::Io::wait inside the submission loop never ends");
	{
		std::unique_lock<std::mutex> g(state_->lock);
		state_->cv.wait(g, [&] { return state_->completions > 0; });
	}
	// The segments, not the position: blk-mq leaves a completed request
	// advanced to its end.
	for (size_t i = 0; i < state_->pages.size() && !data_.empty(); i++) {
		size_t n = std::min(data_.size() - i * PAGE_SIZE, (size_t)PAGE_SIZE);
		std::memcpy(data_.data() + i * PAGE_SIZE, detail::model_page_data(state_->pages[i]), n);
	}
	bio_put(bio_);
	bio_ = nullptr;
	for (struct page *p : state_->pages)
		detail::model_page_free(p);
	state_->pages.clear();
	finished_ = true;
	return state_->status;
}

// For a read, `data` is the destination and is filled whatever the status, so check the result
// before using it. For a write it is the source, copied into the request's own pages first.
blk_status_t submit_and_wait(struct block_device *bdev, unsigned int op, sector_t sector, void *data, size_t len,
			     blk_opf_t flags)
{
	Io io(bdev, op, sector, len, data, flags);
	io.submit();
	blk_status_t st = io.wait();
	if (!op_is_write(op) && data && len)
		std::memcpy(data, io.data().data(), len);
	return st;
}

} // namespace sim::block
