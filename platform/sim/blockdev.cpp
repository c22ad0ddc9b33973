// Block devices of the model: the registry by device number, opening and
// releasing device files, block majors, disks the driver makes, their queue
// limits and operations tables, and each device's page cache.
#include "block_internal.h"

#include <sim/context.h>
#include <sim/file_struct.h>
#include <sim/mem.h>
#include <sim/task.h>
#include <zsnplat/file.h>
#include <zsnplat/mem.h>
#include <zsnplat/printk.h>
#include <zsnplat/sync.h>
#include <zsnplat/uaccess.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace detail = sim::block::detail;

namespace {

// Held only around map accesses. It is not recursive, so driver callbacks such as a major's probe
// run with it released.
std::mutex reg_lock;   // the device registry and the block majors

// A function-local static is built on first use, so a call made during static initialisation
// elsewhere still finds a constructed map. The map does not own the devices; disk_put frees them.
std::map<zsn_dev_t, struct block_device *> &devices()
{
	static std::map<zsn_dev_t, struct block_device *> m;
	return m;
}

// The name is compared again by unregister_blkdev. A null probe means that opening an unknown
// number of this major creates nothing.
struct Major {
	std::string name;
	void (*probe)(zsn_dev_t devt);
};

std::map<unsigned int, Major> &majors()
{
	static std::map<unsigned int, Major> m;
	return m;
}

// A one-shot error: device_add_disk exchanges it for 0, so one setting fails a single call.
std::atomic<int> add_disk_fault{0};
// Goes up when an open succeeds and down in bdev_file_release, so a nonzero value after teardown
// means a device file was left open.
std::atomic<long> bdev_files{0};

constexpr unsigned int BLKDEV_MAJOR_MAX = 512;
// Counted in 512-byte sectors, so 2560 caps max_sectors at 1280 KiB.
constexpr unsigned int BLK_DEF_MAX_SECTORS = 2560;

// Finds a registered device and pins its disk, so it cannot be freed
// between the lookup and the open.
struct block_device *lookup_get(zsn_dev_t dev)
{
	std::lock_guard<std::mutex> g(reg_lock);
	auto it = devices().find(dev);
	if (it == devices().end())
		return nullptr;
	// The count is raised while reg_lock still holds off registry_remove. Every successful lookup
	// owes one disk_put, paid by the error paths of the open or by bdev_file_release.
	detail::disk_get(it->second->bd_disk);
	return it->second;
}

// Returns a copy of the pointer so that the caller can run the probe without reg_lock. A probe
// that adds a disk takes that lock itself and would deadlock otherwise.
void (*probe_of(unsigned int major))(zsn_dev_t)
{
	std::lock_guard<std::mutex> g(reg_lock);
	auto it = majors().find(major);
	return it == majors().end() ? nullptr : it->second.probe;
}

// Undoes zsn_bdev_file_open_by_dev, which installs it as the file's release hook. Write-back comes
// before the open count drops and before the driver's release runs, so the driver still sees an
// open device while the last writes arrive.
void bdev_file_release(struct file *file)
{
	struct block_device *bdev = file->bdev;
	struct gendisk *disk = bdev->bd_disk;
	bool last;
	{
		// The mutex covers only the look at the count; it is dropped before sync_blockdev, which
		// submits requests and waits for them.
		std::lock_guard<std::mutex> g(disk->open_mutex);
		last = bdev->bd_openers == 1;
	}
	// The last close writes the device's cached data back, as blkdev_put does.
	if (last)
		sync_blockdev(bdev);
	{
		std::lock_guard<std::mutex> g(disk->open_mutex);
		// The claim is counted per open. If one holder opened the device twice, bd_holders is 2,
		// and the first close only lowers it to 1; the second clears the holder and lets another
		// one in. Files opened without a holder skip the decrement.
		if (file->bdev_holder && bdev->bd_holder == file->bdev_holder && --bdev->bd_holders == 0) {
			bdev->bd_holder = nullptr;
			bdev->bd_holder_ops = nullptr;
		}
		bdev->bd_openers--;
		const struct block_device_operations *ops = disk->fops.load(std::memory_order_acquire);
		if (ops && ops->release)
			ops->release(disk);
	}
	sim::mem::untrack(file);
	delete file;
	bdev_files--;
	// Gives back the pin taken by lookup_get. It must come last and outside open_mutex, since it
	// may free the disk together with that mutex and bdev.
	detail::disk_put(disk);
}

// Lives on the waiter's stack and is shared through bi_private by the requests being waited for.
// The waiter must set pending before submitting, and must not return before it is back to 0.
struct WaitState {
	std::mutex lock;
	std::condition_variable cv;
	int pending = 0;
	blk_status_t status = BLK_STS_OK;
};

// Completion callback for submit_wait and the cache write-back. It keeps the first error and
// ignores later ones, so the result does not depend on how many requests fail.
void wait_end_io(struct bio *bio)
{
	auto *w = static_cast<WaitState *>(bio->bi_private);
	std::lock_guard<std::mutex> g(w->lock);
	if (bio->bi_status && !w->status)
		w->status = bio->bi_status;
	// Notifying with the lock still held keeps the waiter from seeing 0, returning and destroying
	// the condition variable while notify_all is using it.
	if (--w->pending == 0)
		w->cv.notify_all();
}

// A task with bio_list set is inside the submission loop, where a new request is only queued until
// the current one returns. Waiting there would hang silently, so the model stops with a message
// instead.
void no_sleep_in_loop(const char *what)
{
	if (sim::current_task()->bio_list)
		sim::bug("%s: waiting for a request inside the submission loop never ends (the request is only queued)",
			 what);
}

// Only success and "not supported" keep their meaning; every other status becomes -EIO.
int status_to_errno(blk_status_t status)
{
	switch (status) {
	case BLK_STS_OK:
		return 0;
	case BLK_STS_NOTSUPP:
		return -EOPNOTSUPP;
	default:
		return -EIO;
	}
}

// One unbroken stretch of dirty sectors in one page. The run owns its copy, which
// filemap_write_and_wait_range frees after the wait.
struct Run {
	uint64_t index;          // page index
	unsigned int first, n;   // sectors within the page
	struct page *copy;
};

} // namespace

namespace sim::block::detail {

// A duplicate number here is a fatal model error, whereas device_add_disk reports the same clash
// to its caller as -EEXIST.
void registry_add(struct block_device *bdev)
{
	std::lock_guard<std::mutex> g(reg_lock);
	if (!devices().emplace(bdev->bd_dev, bdev).second)
		sim::bug("block device (%u,%u) is already registered", MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
}

// Returns the lowest free minor: with 0, 1 and 3 registered it gives 2. The number is not
// reserved, so it stays free for another call until a device is registered under it.
zsn_dev_t ext_dev_alloc()
{
	std::lock_guard<std::mutex> g(reg_lock);
	unsigned int minor = 0;
	while (devices().count(MKDEV(kBlockExtMajor, minor)))
		minor++;
	return MKDEV(kBlockExtMajor, minor);
}

// The pointer is compared as well as the number, so removing a device that was never registered
// cannot drop another device that uses the same number.
void registry_remove(struct block_device *bdev)
{
	std::lock_guard<std::mutex> g(reg_lock);
	auto it = devices().find(bdev->bd_dev);
	if (it != devices().end() && it->second == bdev)
		devices().erase(it);
}

struct block_device *new_bdev(struct gendisk *disk, zsn_dev_t dev, unsigned int partno, sector_t start,
			      sector_t sectors)
{
	auto *bdev = new struct block_device;
	bdev->bd_dev = dev;
	bdev->bd_disk = disk;
	bdev->bd_partno = partno;
	bdev->bd_start_sect = start;
	bdev->bd_nr_sectors = sectors;
	// A partition takes its whole disk's flag, as add_partition copies it.
	const struct block_device_operations *ops = disk->fops.load();
	// The condition is "partno and part0 are set". A partition copies part0's flag; the whole disk
	// looks at the operations table, and a missing table gives false.
	bool has_entry = partno && disk->part0 ? disk->part0->bd_has_submit_bio.load() : ops && ops->submit_bio;
	bdev->bd_has_submit_bio.store(has_entry);
	mutex_init(&bdev->bd_fsfreeze_mutex);
	// Write-back starts from the mapping alone and finds the device to write to through host.
	bdev->bd_mapping.host = bdev;
	return bdev;
}

// Dirty pages are thrown away here, not written. Data that must survive has to be synced earlier,
// as the last close does.
void free_bdev(struct block_device *bdev)
{
	sim::block::drop_cache(bdev);
	delete bdev;
}

struct request_queue *new_queue(struct gendisk *disk)
{
	auto *q = new struct request_queue;
	q->disk = disk;
	q->root_blkg = new Blkg;
	q->root_blkg->q = q;
	return q;
}

// The queue pointer is cleared first because the group may outlive the queue, and would otherwise
// keep pointing at freed memory.
void free_queue(struct request_queue *q)
{
	// Requests still pointing at the root group keep it alive.
	q->root_blkg->q = nullptr;
	blkg_put(q->root_blkg);
	delete q;
}

void disk_get(struct gendisk *disk) { disk->refs.fetch_add(1); }

uint64_t next_diskseq()
{
	static std::atomic<uint64_t> seq{0};
	return seq.fetch_add(1) + 1;
}

// Drops one reference and, on the last, frees the partitions, part0, the queue and the disk. With
// refs at 1, fetch_sub returns 1 and left is 0, so the disk goes; a further put would make left -1
// and is reported as a bug.
void disk_put(struct gendisk *disk)
{
	long left = disk->refs.fetch_sub(1) - 1;
	if (left < 0)
		sim::bug("disk %s: reference count went below zero", disk->disk_name);
	if (left)
		return;
	for (struct block_device *part : disk->parts)
		free_bdev(part);
	free_bdev(disk->part0);
	free_queue(disk->queue);
	if (disk->model)
		model_disk_freed(disk->model);
	// Only a disk that was handed to sim::mem::track, as zsn_blk_alloc_disk does, may be
	// untracked.
	if (disk->counted)
		sim::mem::untrack(disk);
	delete disk;
}

// Returns a zeroed, page-aligned buffer behind a struct page pointer. It does not go through
// sim::mem::admit or track, so cache pages are not counted there. Pair it with model_page_free.
struct page *model_page_alloc()
{
	auto *p = new sim::mem::Page;
	p->data = std::aligned_alloc(PAGE_SIZE, PAGE_SIZE);
	std::memset(p->data, 0, PAGE_SIZE);
	return reinterpret_cast<struct page *>(p);
}

void model_page_free(struct page *page)
{
	auto *p = reinterpret_cast<sim::mem::Page *>(page);
	std::free(p->data);
	delete p;
}

void *model_page_data(struct page *page) { return reinterpret_cast<sim::mem::Page *>(page)->data; }

// Submits one request and sleeps until it ends. It overwrites bi_private and bi_end_io, and leaves
// the bio with the caller, who still has to put it.
blk_status_t submit_wait(struct bio *bio)
{
	sim::might_sleep("submit_bio_wait");
	no_sleep_in_loop("submit_bio_wait");
	WaitState w;
	// Set before submission because the request may complete inside submit_bio_noacct. The
	// predicate then already holds, and the wait returns at once.
	w.pending = 1;
	bio->bi_private = &w;
	bio->bi_end_io = wait_end_io;
	submit_bio_noacct(bio);
	std::unique_lock<std::mutex> g(w.lock);
	w.cv.wait(g, [&] { return w.pending == 0; });
	return w.status;
}

} // namespace sim::block::detail

namespace sim::block {

// Unlike lookup_get this takes no reference, so the result is usable only while something else
// keeps the disk alive.
struct block_device *lookup(zsn_dev_t dev)
{
	std::lock_guard<std::mutex> g(reg_lock);
	auto it = devices().find(dev);
	return it == devices().end() ? nullptr : it->second;
}

bool major_registered(unsigned int major, std::string *name)
{
	std::lock_guard<std::mutex> g(reg_lock);
	auto it = majors().find(major);
	if (it == majors().end())
		return false;
	if (name)
		*name = it->second.name;
	return true;
}

void fail_next_add_disk(int error) { add_disk_fault.store(error); }

long open_bdev_files() { return bdev_files.load(); }

// The one subtracted is the queue's own reference, which free_queue drops; the rest belong to
// other users of the group.
long root_blkg_refs(struct block_device *bdev) { return bdev->bd_disk->queue->root_blkg->refcnt.load() - 1; }

// A copy that _copy_to_user cannot complete gives -EFAULT, and a command that neither the model
// nor the disk's table handles gives -ENOTTY.
int ioctl(struct block_device *bdev, unsigned int cmd, unsigned long arg, blk_mode_t mode)
{
	sim::might_sleep("blkdev_ioctl");
	// The block layer answers its generic commands itself (blkdev_ioctl);
	// only the rest reach the disk's table. These are the ones the model
	// knows.
	constexpr unsigned int kBlkSszGet = 0x1268, kBlkPbszGet = 0x127b, kBlkGetSize64 = 0x80081272;
	const struct queue_limits &l = bdev->bd_disk->queue->limits;
	switch (cmd) {
	case kBlkSszGet: {
		int v = (int)l.logical_block_size;
		return _copy_to_user((void *)arg, &v, sizeof(v)) ? -EFAULT : 0;
	}
	case kBlkPbszGet: {
		unsigned int v = l.physical_block_size;
		return _copy_to_user((void *)arg, &v, sizeof(v)) ? -EFAULT : 0;
	}
	case kBlkGetSize64: {
		// Widened to 64 bits before the multiplication. The size is that of this device, so a
		// partition reports its own: 8 sectors give 4096 bytes.
		uint64_t v = (uint64_t)bdev->bd_nr_sectors * SECTOR_SIZE;
		return _copy_to_user((void *)arg, &v, sizeof(v)) ? -EFAULT : 0;
	}
	default:
		break;
	}
	const struct block_device_operations *ops = bdev->bd_disk->fops.load(std::memory_order_acquire);
	if (!ops || !ops->ioctl)
		return -ENOTTY;
	return ops->ioctl(bdev, mode, cmd, arg);
}

// Changes only the page cache; the data reaches the disk at the next write-back. State is kept per
// sector, so writing part of a page needs no read of the rest.
void cache_write(struct block_device *bdev, loff_t offset, const void *data, size_t len)
{
	// OR-ing the two values tests both at once: any low bit set in either one survives the mask.
	// Offset 512 with length 1024 passes, offset 100 does not.
	if ((offset | (loff_t)len) & (SECTOR_SIZE - 1))
		sim::bug("cache_write: offset %ld and length %zu must be whole sectors", offset, len);
	struct address_space *m = &bdev->bd_mapping;
	std::lock_guard<std::mutex> g(m->lock);
	const auto *src = static_cast<const uint8_t *>(data);
	for (size_t done = 0; done < len; done += SECTOR_SIZE) {
		uint64_t pos = (uint64_t)offset + done;
		CachePage &cp = m->pages[pos / PAGE_SIZE];
		if (!cp.page)
			cp.page = detail::model_page_alloc();
		// With 4096-byte pages, offset 5120 and length 1024 fall in page 1 at sectors 2 and 3,
		// which sets bits 0xc in both masks. The other sectors of a new page are zero but not
		// marked up to date, so cache_read ignores them.
		unsigned int s = (pos % PAGE_SIZE) / SECTOR_SIZE;
		std::memcpy(static_cast<uint8_t *>(detail::model_page_data(cp.page)) + s * SECTOR_SIZE, src + done,
			    SECTOR_SIZE);
		cp.uptodate |= 1U << s;
		cp.dirty |= 1U << s;
	}
}

// Reads the whole range from the disk first, then lays the valid cached sectors over it, so data
// not yet written back wins. A failed disk read is returned even if the cache holds the whole
// range.
int cache_read(struct block_device *bdev, loff_t offset, void *out, size_t len)
{
	if ((offset | (loff_t)len) & (SECTOR_SIZE - 1))
		sim::bug("cache_read: offset %ld and length %zu must be whole sectors", offset, len);
	blk_status_t st = submit_and_wait(bdev, REQ_OP_READ, offset / SECTOR_SIZE, out, len);
	if (st)
		return status_to_errno(st);
	struct address_space *m = &bdev->bd_mapping;
	std::lock_guard<std::mutex> g(m->lock);
	auto *dst = static_cast<uint8_t *>(out);
	for (size_t done = 0; done < len; done += SECTOR_SIZE) {
		uint64_t pos = (uint64_t)offset + done;
		auto it = m->pages.find(pos / PAGE_SIZE);
		unsigned int s = (pos % PAGE_SIZE) / SECTOR_SIZE;
		if (it != m->pages.end() && (it->second.uptodate & (1U << s)))
			std::memcpy(dst + done,
				    static_cast<uint8_t *>(detail::model_page_data(it->second.page)) + s * SECTOR_SIZE,
				    SECTOR_SIZE);
	}
	return 0;
}

// Counts pages, not sectors: a page with one dirty sector and a page with eight each add 1.
size_t dirty_pages(struct block_device *bdev)
{
	struct address_space *m = &bdev->bd_mapping;
	std::lock_guard<std::mutex> g(m->lock);
	size_t n = 0;
	for (auto &kv : m->pages)
		n += kv.second.dirty != 0;
	return n;
}

// Discards dirty sectors too, without writing them.
void drop_cache(struct block_device *bdev)
{
	struct address_space *m = &bdev->bd_mapping;
	std::lock_guard<std::mutex> g(m->lock);
	for (auto &kv : m->pages)
		detail::model_page_free(kv.second.page);
	m->pages.clear();
}

} // namespace sim::block

extern "C" {

// ---- block devices ----------------------------------------------------------

sector_t bdev_start_sect(const struct block_device *bdev) { return bdev->bd_start_sect; }
sector_t zsn_bdev_nr_sectors(const struct block_device *bdev) { return bdev->bd_nr_sectors; }
struct gendisk *bdev_disk(const struct block_device *bdev) { return bdev->bd_disk; }
zsn_dev_t bdev_dev(const struct block_device *bdev) { return bdev->bd_dev; }
bool zsn_bdev_is_partition(const struct block_device *bdev) { return bdev->bd_partno != 0; }
bool zsn_bdev_is_zoned(struct block_device *bdev) { return bdev->bd_disk->queue->limits.zoned; }
bool zsn_dispatch_by_device_flag(void) { return sim::block::dispatch() == sim::block::Dispatch::DeviceFlag; }

// On a kernel that dispatches by the disk's table the device has no flag of
// its own: it has an entry point exactly when its disk's table does.
bool bdev_has_submit_bio(const struct block_device *bdev)
{
	if (sim::block::dispatch() == sim::block::Dispatch::DiskTable) {
		const struct block_device_operations *ops = bdev->bd_disk->fops.load();
		return ops && ops->submit_bio;
	}
	return bdev->bd_has_submit_bio.load();
}
void bdev_set_has_submit_bio(struct block_device *bdev, bool value) { bdev->bd_has_submit_bio.store(value); }
void *bdev_holder(const struct block_device *bdev) { return bdev->bd_holder; }
struct mutex *bdev_fsfreeze_mutex(struct block_device *bdev) { return &bdev->bd_fsfreeze_mutex; }
struct address_space *bdev_mapping(struct block_device *bdev) { return &bdev->bd_mapping; }
struct request_queue *zsn_bdev_get_queue(struct block_device *bdev) { return bdev->bd_disk->queue; }

// Looks the number up, with one retry after the major's probe, then lets the driver's open run
// under open_mutex and returns a file or an ERR_PTR. The disk pin from the lookup passes to the
// file on success, and each failure path after it must put the disk.
struct file *zsn_bdev_file_open_by_dev(zsn_dev_t dev, blk_mode_t mode, void *holder, const void *hops)
{
	sim::might_sleep("bdev_file_open_by_dev");
	// Read here and not in a helper, because level 0 names the direct caller of the function it is
	// written in.
	const void *site = __builtin_return_address(0);
	struct block_device *bdev = lookup_get(dev);
	if (!bdev) {
		// An unknown number asks the major's driver to create it first.
		if (auto probe = probe_of(MAJOR(dev)))
			probe(dev);
		bdev = lookup_get(dev);
	}
	if (!bdev)
		return static_cast<struct file *>(ERR_PTR(-ENXIO));
	struct gendisk *disk = bdev->bd_disk;
	if (!sim::mem::admit(sim::mem::Kind::other, site, "bdev_file")) {
		detail::disk_put(disk);
		return static_cast<struct file *>(ERR_PTR(-ENOMEM));
	}
	auto *file = new struct file;
	sim::mem::track(sim::mem::Kind::other, file, sizeof(*file), site, "bdev_file");
	int err = 0;
	{
		std::lock_guard<std::mutex> g(disk->open_mutex);
		const struct block_device_operations *ops = disk->fops.load(std::memory_order_acquire);
		// del_gendisk sets dead under this same mutex. An open that found the device before its
		// removal therefore either finishes first or fails here with -ENXIO.
		if (disk->dead)
			err = -ENXIO;
		else if (holder && bdev->bd_holder && bdev->bd_holder != holder)
			err = -EBUSY;
		else if (ops && ops->open)
			err = ops->open(disk, mode);
		if (!err) {
			// The claim is recorded only after the driver's open succeeded, so a failure has
			// nothing to undo. Opens without a holder neither conflict with a claim nor make one;
			// repeated opens by the same holder add up in bd_holders.
			if (holder) {
				bdev->bd_holder = holder;
				bdev->bd_holder_ops = hops;
				bdev->bd_holders++;
			}
			bdev->bd_openers++;
		}
	}
	// The file is deleted directly because bdev_file_release would lower counts that were never
	// raised and call the driver's release without a matching open.
	if (err) {
		sim::mem::untrack(file);
		delete file;
		detail::disk_put(disk);
		return static_cast<struct file *>(ERR_PTR(err));
	}
	file->sim_type = "bdev";
	file->sim_release = bdev_file_release;
	file->bdev = bdev;
	file->bdev_mode = mode;
	file->bdev_holder = holder;
	bdev_files++;
	return file;
}

struct block_device *zsn_file_bdev(struct file *bdev_file)
{
	if (!bdev_file || std::strcmp(bdev_file->sim_type, "bdev") != 0)
		sim::bug("file_bdev: %p is not a block device file", (void *)bdev_file);
	return bdev_file->bdev;
}

void zsn_bdev_fput(struct file *bdev_file)
{
	file_bdev(bdev_file);
	fput(bdev_file);
}

int sync_blockdev(struct block_device *bdev)
{
	return filemap_write_and_wait_range(&bdev->bd_mapping, 0, LLONG_MAX_ZSN);
}

// Writes every dirty cached sector of the range back through the block
// layer and waits for it. Each dirty run within a page is one request.
int filemap_write_and_wait_range(struct address_space *mapping, loff_t start, loff_t end)
{
	sim::might_sleep("filemap_write_and_wait_range");
	// An empty range returns before wb_err is looked at, so a stored error stays for a later call.
	// The end offset is inclusive.
	if (end < start)
		return 0;
	std::vector<Run> runs;
	{
		std::lock_guard<std::mutex> g(mapping->lock);
		// The range is widened to whole pages: with 4096-byte pages, start 5000 begins at page 1,
		// and dirty sectors of that page before the offset are written too.
		auto it = mapping->pages.lower_bound((uint64_t)start / PAGE_SIZE);
		for (; it != mapping->pages.end() && it->first <= (uint64_t)end / PAGE_SIZE; ++it) {
			sim::block::CachePage &cp = it->second;
			// A dirty mask of 0xc6 has bits 1, 2, 6 and 7 set and yields two runs: first 1 with 2
			// sectors, and first 6 with 2 sectors.
			for (unsigned int s = 0; s < PAGE_SIZE / SECTOR_SIZE;) {
				if (!(cp.dirty & (1U << s))) {
					s++;
					continue;
				}
				unsigned int first = s;
				while (s < PAGE_SIZE / SECTOR_SIZE && (cp.dirty & (1U << s)))
					s++;
				Run r{it->first, first, s - first, detail::model_page_alloc()};
				// The requests write from this snapshot, so a cache_write during the I/O cannot
				// alter data in flight. The whole page is copied so that sectors keep their
				// offsets.
				std::memcpy(detail::model_page_data(r.copy), detail::model_page_data(cp.page), PAGE_SIZE);
				runs.push_back(r);
			}
			// Cleared before the I/O and under the lock. A sector rewritten meanwhile is marked
			// dirty again and goes out with the next write-back.
			cp.dirty = 0;
		}
	}
	// With nothing to write, an error stored earlier is still reported, once: reading it also
	// clears it.
	if (runs.empty()) {
		std::lock_guard<std::mutex> g(mapping->lock);
		int err = mapping->wb_err;
		mapping->wb_err = 0;
		return err;
	}
	// Checked only now, since a call that finds no dirty sectors never waits and is allowed in the
	// submission loop.
	no_sleep_in_loop("filemap_write_and_wait_range");
	WaitState w;
	// The full count is set before the first submission. Counting up one by one could let an early
	// completion reach 0 while later runs are still to be sent.
	w.pending = (int)runs.size();
	std::vector<struct bio *> bios;
	for (const Run &r : runs) {
		struct bio *bio = detail::alloc_model_bio(mapping->host, 1, REQ_OP_WRITE);
		// With 8 sectors per page, page 2 and first 3 give sector 2 * 8 + 3 = 19. The data then
		// starts at byte 3 * 512 = 1536 of the copy.
		bio->bi_iter.bi_sector = r.index * (PAGE_SIZE / SECTOR_SIZE) + r.first;
		bio_add_page(bio, r.copy, r.n * SECTOR_SIZE, r.first * SECTOR_SIZE);
		bio->bi_private = &w;
		bio->bi_end_io = wait_end_io;
		bios.push_back(bio);
		submit_bio_noacct(bio);
	}
	{
		std::unique_lock<std::mutex> g(w.lock);
		w.cv.wait(g, [&] { return w.pending == 0; });
	}
	// Freed here, in process context, once every request is done.
	for (struct bio *bio : bios)
		bio_put(bio);
	for (const Run &r : runs)
		detail::model_page_free(r.copy);
	// A failure of this write-back takes precedence over a stored error, and the stored one is
	// cleared in either case.
	int err = w.status ? -EIO : 0;
	std::lock_guard<std::mutex> g(mapping->lock);
	if (!err)
		err = mapping->wb_err;
	mapping->wb_err = 0;
	return err;
}

// Sends a write without data that carries only the flush flag. A queue without a write cache gets
// -EOPNOTSUPP and no request is made.
int blkdev_issue_flush(struct block_device *bdev)
{
	sim::might_sleep("blkdev_issue_flush");
	if (!bdev->bd_disk->queue->write_cache)
		return -EOPNOTSUPP;
	struct bio *bio = detail::alloc_model_bio(bdev, 0, REQ_OP_WRITE | REQ_PREFLUSH);
	blk_status_t st = detail::submit_wait(bio);
	bio_put(bio);
	return status_to_errno(st);
}

// ---- disks and tables -------------------------------------------------------

unsigned int disk_major(const struct gendisk *disk) { return disk->major; }
unsigned int disk_first_minor(const struct gendisk *disk) { return disk->first_minor; }
unsigned int disk_minors(const struct gendisk *disk) { return disk->minors; }
const struct block_device_operations *disk_fops(const struct gendisk *disk)
{
	return disk->fops.load(std::memory_order_acquire);
}
// The release store pairs with the acquire loads in open, release and ioctl, so whoever sees the
// new pointer also sees the table's contents. Unlike disk_set_fops it leaves the devices' entry
// flags as they are.
void disk_install_fops(struct gendisk *disk, const struct block_device_operations *fops)
{
	disk->fops.store(fops, std::memory_order_release);
}
bool disk_is_dead(const struct gendisk *disk) { return disk->dead.load(); }
u64 disk_diskseq(const struct gendisk *disk) { return disk->diskseq; }
void zsn_disk_get(struct gendisk *disk) { detail::disk_get(disk); }
void zsn_disk_put(struct gendisk *disk)
{
	sim::might_sleep("put_disk");
	detail::disk_put(disk);
}
void *disk_private_data(const struct gendisk *disk) { return disk->private_data; }
void disk_set_private_data(struct gendisk *disk, void *data) { disk->private_data = data; }
struct block_device *disk_part0(const struct gendisk *disk) { return disk->part0; }
struct request_queue *disk_queue(const struct gendisk *disk) { return disk->queue; }
// A cursor over the disk's devices, starting with *partno at 0. With partitions 1 and 3 it returns
// part0, 1, 3 and then 0, while *partno moves through 1, 2 and 4. Each call searches for the
// lowest remaining number, so the list need not be sorted.
zsn_dev_t disk_next_part_dev(struct gendisk *disk, unsigned int *partno)
{
	std::lock_guard<std::mutex> g(disk->open_mutex);
	struct block_device *next = *partno == 0 ? disk->part0 : nullptr;
	for (struct block_device *part : disk->parts)
		if (part->bd_partno >= *partno && (!next || part->bd_partno < next->bd_partno))
			next = part;
	if (!next)
		return 0;
	*partno = next->bd_partno + 1;
	return next->bd_dev;
}

// Sets the flag on the whole disk and its partitions under open_mutex, the lock
// disk_any_entry_flag also reads under.
void disk_set_entry_flags(struct gendisk *disk, bool has_entry)
{
	std::lock_guard<std::mutex> g(disk->open_mutex);
	disk->part0->bd_has_submit_bio.store(has_entry);
	for (struct block_device *part : disk->parts)
		part->bd_has_submit_bio.store(has_entry);
}

bool disk_any_entry_flag(struct gendisk *disk)
{
	std::lock_guard<std::mutex> g(disk->open_mutex);
	bool up = disk->part0->bd_has_submit_bio.load();
	for (struct block_device *part : disk->parts)
		up = up || part->bd_has_submit_bio.load();
	return up;
}

size_t bdops_size(void) { return sizeof(struct block_device_operations); }
submit_bio_fn bdops_submit_bio(const struct block_device_operations *ops) { return ops->submit_bio; }
void bdops_set_submit_bio(struct block_device_operations *ops, submit_bio_fn fn) { ops->submit_bio = fn; }

static const char zsn_module_owner = 0;   // stands for THIS_MODULE

// Fields not assigned here stay zero from kzalloc. The caller owns the table, must check for null,
// and frees it with bdops_destroy.
const struct block_device_operations *bdops_create(const struct zsn_disk_handlers *handlers)
{
	auto *ops = static_cast<struct block_device_operations *>(kzalloc(sizeof(struct block_device_operations),
									 GFP_KERNEL));
	if (!ops)
		return nullptr;
	ops->submit_bio = handlers->submit_bio;
	ops->open = handlers->open;
	ops->release = handlers->release;
	ops->ioctl = handlers->ioctl;
	ops->owner = &zsn_module_owner;
	return ops;
}

void bdops_destroy(const struct block_device_operations *ops) { kfree(ops); }

// ---- block majors -------------------------------------------------------------

int __register_blkdev(unsigned int major, const char *name, void (*probe)(zsn_dev_t devt))
{
	sim::might_sleep("__register_blkdev");
	const void *site = __builtin_return_address(0);
	if (major >= BLKDEV_MAJOR_MAX) {
		_printk(KERN_ERR "__register_blkdev: major requested (%u) is greater than the maximum (%u) for %s\n",
			major, BLKDEV_MAJOR_MAX - 1, name);
		return -EINVAL;
	}
	if (!sim::mem::admit(sim::mem::Kind::kmalloc, site, "blk_major_name"))
		return -ENOMEM;
	std::lock_guard<std::mutex> g(reg_lock);
	int ret = 0;
	// Major 0 asks for a free number, searched from 254 downwards: with 254 and 253 taken the
	// result is 252. Only this case returns the number; a fixed major returns 0 on success.
	if (major == 0) {
		for (major = 254; major > 0; major--)
			if (!majors().count(major))
				break;
		if (major == 0) {
			_printk(KERN_ERR "%s: failed to get major for %s\n", "__register_blkdev", name);
			return -EBUSY;
		}
		ret = (int)major;
	}
	if (majors().count(major)) {
		_printk(KERN_ERR "register_blkdev: cannot get major %u for %s\n", major, name);
		return -EBUSY;
	}
	majors()[major] = Major{name, probe};
	// Map nodes do not move when others are added or removed, so the address of the entry can
	// serve as its tracking key until it is erased.
	sim::mem::track(sim::mem::Kind::kmalloc, &majors()[major], sizeof(Major), site, "blk_major_name");
	return ret;
}

void unregister_blkdev(unsigned int major, const char *name)
{
	std::lock_guard<std::mutex> g(reg_lock);
	auto it = majors().find(major);
	// Number and name must both match, so one driver cannot remove another's major by mistake; a
	// mismatch only warns.
	if (it == majors().end() || it->second.name != name) {
		_printk(KERN_WARNING "WARNING: unregister_blkdev: major %u is not registered as %s\n", major, name);
		return;
	}
	// Has to come before the erase, which destroys the entry whose address is the key.
	sim::mem::untrack(&it->second);
	majors().erase(it);
}

// ---- disks the driver makes ---------------------------------------------------

struct gendisk *zsn_blk_alloc_disk(int node)
{
	sim::might_sleep("blk_alloc_disk");
	const void *site = __builtin_return_address(0);
	if (!sim::mem::admit(sim::mem::Kind::disk, site))
		return nullptr;
	auto *disk = new struct gendisk;
	disk->counted = true;
	disk->diskseq = detail::next_diskseq();
	disk->queue = detail::new_queue(disk);
	disk->part0 = detail::new_bdev(disk, 0, 0, 0, 0);
	sim::mem::track(sim::mem::Kind::disk, disk, sizeof(*disk), site);
	return disk;
}

// Call it before device_add_disk: bd_dev is the registry key, and registry_remove would miss the
// entry if the number changed later.
void disk_set_numbers(struct gendisk *disk, unsigned int major, unsigned int first_minor, unsigned int minors)
{
	disk->major = major;
	disk->first_minor = first_minor;
	disk->minors = minors;
	disk->part0->bd_dev = MKDEV(major, first_minor);
}

void disk_set_fops(struct gendisk *disk, const struct block_device_operations *fops)
{
	disk->fops.store(fops, std::memory_order_release);
	disk->part0->bd_has_submit_bio.store(fops && fops->submit_bio);
}

void disk_set_flags(struct gendisk *disk, unsigned int flags) { disk->flags = flags; }

void disk_set_name(struct gendisk *disk, const char *name)
{
	// strncpy does not terminate a name that fills the space, so the last byte is set by hand and
	// longer names are cut.
	std::strncpy(disk->disk_name, name, sizeof(disk->disk_name) - 1);
	disk->disk_name[sizeof(disk->disk_name) - 1] = 0;
}

void set_capacity(struct gendisk *disk, sector_t sectors) { disk->part0->bd_nr_sectors = sectors; }

int device_add_disk(void *parent, struct gendisk *disk, const void *groups)
{
	sim::might_sleep("device_add_disk");
	int fault = add_disk_fault.exchange(0);
	if (fault)
		return fault;
	const struct block_device_operations *ops = disk->fops.load();
	if (!disk->major || !disk->minors || !ops) {
		_printk(KERN_WARNING "WARNING: device_add_disk: %s lacks numbers or operations\n", disk->disk_name);
		return -EINVAL;
	}
	{
		// If the number is taken, the disk stays not added, and the caller can still release it
		// with put_disk.
		std::lock_guard<std::mutex> g(reg_lock);
		if (!devices().emplace(disk->part0->bd_dev, disk->part0).second)
			return -EEXIST;
	}
	disk->part0->bd_has_submit_bio.store(ops->submit_bio != nullptr);
	disk->added = true;
	return 0;
}

// Stops the disk: no new opens, running entry points finish, and every
// request submitted from now on ends with an I/O error.
void del_gendisk(struct gendisk *disk)
{
	sim::might_sleep("del_gendisk");
	if (!disk->added) {
		_printk(KERN_WARNING "WARNING: del_gendisk: %s is not added\n", disk->disk_name);
		return;
	}
	// The order matters. Leaving the registry first stops new lookups, the write-back then runs
	// while the disk is still alive, and only after that is it marked dead and its queue drained.
	// Memory stays until the last reference is put, so files still open remain valid.
	detail::registry_remove(disk->part0);
	for (struct block_device *part : disk->parts)
		detail::registry_remove(part);
	sync_blockdev(disk->part0);
	{
		std::lock_guard<std::mutex> g(disk->open_mutex);
		disk->dead = true;
		disk->added = false;
	}
	struct request_queue *q = disk->queue;
	detail::queue_drain(q);
}

void put_disk(struct gendisk *disk)
{
	if (!disk)
		return;
	// An added disk is still in the registry, and freeing it would leave a dangling entry there.
	if (disk->added)
		sim::bug("put_disk: %s is still added (del_gendisk first)", disk->disk_name);
	detail::disk_put(disk);
}

// ---- queue limits, with the kernel's adjustments ----------------------------

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
	if (max_size < PAGE_SIZE) {
		max_size = PAGE_SIZE;
		_printk(KERN_INFO "%s: set to minimum %u\n", "blk_queue_max_segment_size", max_size);
	}
	q->limits.max_segment_size = max_size;
}

void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors)
{
	struct queue_limits *l = &q->limits;
	if ((max_hw_sectors << 9) < PAGE_SIZE) {
		max_hw_sectors = 1U << (PAGE_SHIFT - 9);
		_printk(KERN_INFO "%s: set to minimum %u\n", "blk_queue_max_hw_sectors", max_hw_sectors);
	}
	// The logical block size in sectors, used as a divisor, so that size must be at least 512.
	// With 4096-byte blocks it is 8, and a limit of 1023 is rounded down to 1016.
	unsigned int lbs = l->logical_block_size >> SECTOR_SHIFT;
	max_hw_sectors -= max_hw_sectors % lbs;
	l->max_hw_sectors = max_hw_sectors;
	// A max_dev_sectors of 0 means no device limit. A hardware limit of 5000 is stored in full,
	// while max_sectors is capped at 2560.
	unsigned int max_sectors = l->max_dev_sectors ? std::min(max_hw_sectors, l->max_dev_sectors) : max_hw_sectors;
	max_sectors = std::min(max_sectors, BLK_DEF_MAX_SECTORS);
	max_sectors -= max_sectors % lbs;
	l->max_sectors = max_sectors;
}

// Only stores the value. It affects max_sectors the next time blk_queue_max_hw_sectors runs, so
// set it before that call.
void zsn_blk_queue_max_dev_sectors(struct request_queue *q, unsigned int max_dev_sectors)
{
	q->limits.max_dev_sectors = max_dev_sectors;
}

void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments)
{
	if (!max_segments) {
		max_segments = 1;
		_printk(KERN_INFO "%s: set to minimum %u\n", "blk_queue_max_segments", max_segments);
	}
	q->limits.max_segments = max_segments;
}

void zsn_blk_queue_max_integrity_segments(struct request_queue *q, unsigned short max_segments)
{
	q->limits.max_integrity_segments = max_segments;
}

// A virtual boundary makes the kernel lift the segment size limit: such
// devices take one descriptor per page anyway.
void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask)
{
	q->limits.virt_boundary_mask = mask;
	// A zero mask removes the boundary but leaves the segment size limit as it stands.
	if (mask)
		q->limits.max_segment_size = U32_MAX_ZSN;
}

void blk_queue_dma_alignment(struct request_queue *q, int mask) { q->limits.dma_alignment = mask; }

// Raises the physical block size and io_min when they are smaller, and never lowers them. Going
// from 512 to 4096 lifts both to at least 4096 and trims a max_sectors of 1023 to 1016, so that
// requests stay whole blocks.
void blk_queue_logical_block_size(struct request_queue *q, unsigned int size)
{
	struct queue_limits *l = &q->limits;
	l->logical_block_size = size;
	if (l->physical_block_size < size)
		l->physical_block_size = size;
	if (l->io_min < l->physical_block_size)
		l->io_min = l->physical_block_size;
	const unsigned int lbs = size >> SECTOR_SHIFT;
	l->max_hw_sectors -= l->max_hw_sectors % lbs;
	l->max_sectors -= l->max_sectors % lbs;
}

unsigned int zsn_bdev_logical_block_size(struct block_device *bdev)
{
	return bdev->bd_disk->queue->limits.logical_block_size;
}

void blk_queue_bounce_limit(struct request_queue *q, int limit) { q->limits.bounce = limit; }

void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask)
{
	// A segment must be able to hold at least one page, so with 4096-byte pages a smaller mask is
	// raised to 0xfff.
	if (mask < PAGE_SIZE - 1) {
		mask = PAGE_SIZE - 1;
		_printk(KERN_INFO "%s: set to minimum %lx\n", "blk_queue_segment_boundary", mask);
	}
	q->limits.seg_boundary_mask = mask;
}

void queue_set_queuedata(struct request_queue *q, void *data) { q->queuedata = data; }
void *queue_queuedata(const struct request_queue *q) { return q->queuedata; }

} // extern "C"
