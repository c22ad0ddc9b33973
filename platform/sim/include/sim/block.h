// The model's block layer: requests, block devices, disks and their queues,
// and the test-facing API to build model disks, watch and steer their I/O.
//
// The kernel's objects are plain C++ records here. The core sees them only
// through the accessors of <zsnplat/block.h>; tests may read the fields.
#ifndef SIM_BLOCK_H
#define SIM_BLOCK_H

#include <zsnplat/block.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Request flag bits the model uses beyond the contract's BIO_CHAIN and
// BIO_REMAPPED.
#define BIO_CLONED 1

// Status of a request the device or the block layer does not support.
#ifndef BLK_STS_NOTSUPP
#define BLK_STS_NOTSUPP 1
#endif
#define REQ_FUA (1U << 17)

// Pool figures and vec counts, as in the kernel.
#define BIO_POOL_SIZE 2
#define BIO_INLINE_VECS 4
#define BIO_MAX_VECS 256

namespace sim::block {
struct Blkg;
struct DiskModel;
struct BioSetImpl;
} // namespace sim::block

struct bio {
	struct bio *bi_next;
	struct block_device *bi_bdev;
	blk_opf_t bi_opf;
	unsigned int bi_flags;
	blk_status_t bi_status;
	std::atomic<int> __bi_remaining;
	struct bvec_iter bi_iter;
	bio_end_io_t bi_end_io;
	void *bi_private;
	sim::block::Blkg *bi_blkg;
	unsigned short bi_vcnt;
	unsigned short bi_max_vecs;
	struct bio_vec *bi_io_vec;
	struct bio_set *bi_pool;
	// The parent a chained request completes into (the kernel keeps it in
	// bi_private; kept here too so tests can see the chain).
	struct bio *bi_parent;

	// Model bookkeeping.
	uint32_t sim_magic;
	unsigned short sim_vecs_valid;   // valid entries of bi_io_vec (a clone's are its source's)
	struct bio_vec *sim_heap_vecs;   // vec array owned by this request, when not inline
	struct bio_vec bi_inline_vecs[BIO_INLINE_VECS];
};

namespace sim::block {

// A cgroup association of requests. The model has only the root group of
// each queue; every request that points at it holds one reference.
struct Blkg {
	std::atomic<long> refcnt{1};     // 1: the queue's own reference
	struct request_queue *q = nullptr;
};

} // namespace sim::block

struct queue_limits {
	unsigned int logical_block_size = 512;
	unsigned int physical_block_size = 512;
	unsigned int io_min = 512;
	unsigned int max_segment_size = 65536;
	unsigned int max_hw_sectors = 255;
	unsigned int max_sectors = 255;
	unsigned int max_dev_sectors = 0;
	unsigned short max_segments = 128;
	unsigned short max_integrity_segments = 0;
	unsigned long virt_boundary_mask = 0;
	unsigned long seg_boundary_mask = 0xFFFFFFFFUL;
	int dma_alignment = 511;
	int bounce = BLK_BOUNCE_NONE;
	unsigned int max_discard_sectors = 0;
	unsigned int max_write_zeroes_sectors = 0;
	bool zoned = false;              // the kernel's zoned model is not "none"
};

struct request_queue {
	struct gendisk *disk = nullptr;
	struct queue_limits limits;
	void *queuedata = nullptr;
	sim::block::Blkg *root_blkg = nullptr;
	bool write_cache = false;        // a volatile write cache (QUEUE_FLAG_WC)

	// Submissions running inside the disk's entry points; del_gendisk waits
	// for them to end and refuses new ones once the disk is dead. As the
	// kernel's q_usage_counter (a percpu_ref) an entry and an exit are one
	// atomic each; the lock and the condition serve only the drain.
	std::atomic<long> active{0};
	std::atomic<bool> dying{false};
	std::mutex enter_lock;
	std::condition_variable_any enter_cv;
	// Held frozen by someone else (hold_frozen): the model's submitters do
	// not wait on it, but a table without entry point cannot go back.
	std::atomic<bool> held_frozen{false};
};

// The operations table: plain data so that a driver may copy it whole.
struct block_device_operations {
	submit_bio_fn submit_bio;
	int (*open)(struct gendisk *disk, blk_mode_t mode);
	void (*release)(struct gendisk *disk);
	int (*ioctl)(struct block_device *bdev, blk_mode_t mode, unsigned int cmd, unsigned long arg);
	const void *owner;
};

namespace sim::block {
// One page of a block device's page cache, tracked per 512-byte sector.
struct CachePage {
	struct page *page = nullptr;
	uint8_t uptodate = 0;            // bit s: sector s of the page holds data
	uint8_t dirty = 0;               // bit s: sector s is newer than the disk
};
} // namespace sim::block

struct address_space {
	struct block_device *host = nullptr;
	std::mutex lock;
	std::map<uint64_t, sim::block::CachePage> pages;   // by page index
	int wb_err = 0;                  // error of the last failed writeback
};

struct block_device {
	zsn_dev_t bd_dev = 0;
	sector_t bd_start_sect = 0;
	sector_t bd_nr_sectors = 0;
	struct gendisk *bd_disk = nullptr;
	unsigned int bd_partno = 0;      // 0: the whole disk
	std::atomic<bool> bd_has_submit_bio{false};
	void *bd_holder = nullptr;
	const void *bd_holder_ops = nullptr;
	int bd_holders = 0;
	struct mutex bd_fsfreeze_mutex;
	int bd_fsfreeze_count = 0;
	struct super_block *bd_fsfreeze_sb = nullptr;
	int bd_openers = 0;              // under the disk's open mutex
	struct address_space bd_mapping;
};

struct gendisk {
	unsigned int major = 0;
	unsigned int first_minor = 0;
	unsigned int minors = 0;
	std::atomic<const struct block_device_operations *> fops{nullptr};
	struct block_device *part0 = nullptr;
	struct request_queue *queue = nullptr;
	void *private_data = nullptr;
	unsigned int flags = 0;
	char disk_name[32] = {};

	// Model state.
	std::mutex open_mutex;           // the kernel's disk->open_mutex
	bool added = false;              // device_add_disk done, del_gendisk not yet
	std::atomic<bool> dead{false};   // del_gendisk marked it (GD_DEAD)
	uint64_t diskseq = 0;            // from one count for every disk made
	std::atomic<long> refs{1};       // put_disk and open files drop one each
	bool counted = false;            // blk_alloc_disk's allocation accounting
	sim::block::DiskModel *model = nullptr;   // set for model disks
	std::vector<struct block_device *> parts; // partitions (not part0)
};

namespace sim::block {

// ---- Model disks -------------------------------------------------------

enum class Backing {
	memory,      // sparse: 4 KiB pages allocated on first write, zeros elsewhere
	host_file,   // a sparse host file in the temp directory (many GiB are fine)
};

enum class Entry {
	multi_queue,     // table without submit_bio: served by blk_mq_submit_bio
	own_submit_bio,  // a stacking driver of its own: its submit_bio does the I/O
};

struct DiskConfig {
	std::string name = "sda";
	unsigned int major = 8;
	unsigned int first_minor = 0;
	unsigned int minors = 16;
	sector_t sectors = 2097152;      // 1 GiB
	unsigned int block_size = 512;   // logical block size: reads and writes not aligned to it fail
	Backing backing = Backing::memory;
	Entry entry = Entry::multi_queue;
	bool write_cache = true;         // false: flushes are not supported (-EOPNOTSUPP)
	bool discard = true;
	bool write_zeroes = true;
	bool zoned = false;              // a zoned disk (bdev_is_zoned), as null_blk zoned=1
};

// A model disk. Its requests complete asynchronously, in arrival order, on
// the disk's completion thread, which runs in interrupt context
// (sim::IrqScope): completion callbacks there must not sleep.
struct Disk;

// Creates the disk and registers its whole-disk device; aborts on a device
// number already in use.
Disk *create_disk(const DiskConfig &config);
// Waits for I/O in flight, unmounts model filesystems on it, removes its
// devices from the registry and drops the model's reference; memory goes
// when the last open file of it (or reference on it) is released. As
// del_gendisk, while others still hold it: its numbers are free for a new
// disk at once, opens by number never reach it again, its queue stays
// frozen and every request to it fails.
void destroy_disk(Disk *disk);
// A partition with its own block device, MKDEV(major, first_minor + partno);
// on a disk with no minors of its own (minors 0, as NVMe), the lowest free
// number on the extended major 259.
struct block_device *add_partition(Disk *disk, unsigned int partno, sector_t start, sector_t sectors);
struct gendisk *gendisk_of(Disk *disk);
struct block_device *whole(Disk *disk);
Disk *model_of(const struct gendisk *disk);   // null for disks the driver made
// The operations table the model disk was created with.
const struct block_device_operations *original_fops(Disk *disk);
// Marks the disk's queue as frozen by someone else, or no longer: while it
// is, disk_install_fops_quiesced refuses as the kernel's does.
void hold_frozen(Disk *disk, bool held);

// Direct data access, bypassing the block layer (byte offsets on the disk).
void write_bytes(Disk *disk, uint64_t offset, const void *data, size_t len);
void read_bytes(Disk *disk, uint64_t offset, void *out, size_t len);
std::vector<uint8_t> read_bytes(Disk *disk, uint64_t offset, size_t len);
// Fills [offset, offset+len) with a pattern that encodes each 512-byte
// sector's number and `seed`; pattern_sector() gives what sector s holds.
void fill_pattern(Disk *disk, uint64_t offset, size_t len, uint32_t seed);
std::vector<uint8_t> pattern_sector(sector_t sector, uint32_t seed);
size_t pages_allocated(Disk *disk);          // memory backing: pages written so far

// Faults: the next `count` reads (or writes) reaching the disk fail with
// BLK_STS_IOERR; every read overlapping a sector range fails.
void fail_next(Disk *disk, unsigned int op, unsigned int count = 1);
void fail_reads(Disk *disk, sector_t first, sector_t nr_sectors);
void clear_faults(Disk *disk);

// Completions: while held, requests reach the disk but none completes.
void hold_completions(Disk *disk);
void release_completions(Disk *disk);
size_t inflight(Disk *disk);                 // accepted, not yet completed
void wait_idle(Disk *disk);                  // until nothing is in flight (completions must not be held)

struct Counters {
	uint64_t reads = 0, writes = 0, flushes = 0, discards = 0, write_zeroes = 0, other = 0;
	uint64_t read_bytes = 0, write_bytes = 0;
};
Counters counters(Disk *disk);
void reset_counters(Disk *disk);

// One request as it reached the disk (sector counted from the disk's start).
struct RequestInfo {
	struct bio *bio;
	struct block_device *bdev;       // bi_bdev: the device addressed
	unsigned int op;
	blk_opf_t opf;
	sector_t sector;
	unsigned int size;
	int pid;                         // submitting task
	bool in_submit_loop;             // the submitter was inside submit_bio_noacct's loop
	// Let go from the submitter's plug by schedule() or io_schedule(): the
	// kernel then runs the queue from kblockd, later and in another thread,
	// where the model dispatches at once.
	bool from_schedule_flush = false;
};
// Called in the submitter's context for every request reaching the disk;
// pass an empty function to remove it.
void set_request_hook(Disk *disk, std::function<void(const RequestInfo &)> hook);
// Called in the submitting task each time its submission loop is about to
// take the next request off its list, any disk's (the point where the task
// may be preempted between two requests); pass an empty function to remove
// it.
void set_submit_hook(std::function<void(struct bio *)> hook);

// ---- I/O from tests ----------------------------------------------------

// Builds a request on `bdev` (op REQ_OP_*, sector relative to bdev), submits
// it with submit_bio_noacct from the calling task and waits. Reads fill
// `data`. `len` may be 0 (a flush with REQ_PREFLUSH, say).
blk_status_t submit_and_wait(struct block_device *bdev, unsigned int op, sector_t sector, void *data,
			     size_t len, blk_opf_t flags = 0);

// The same, split in two halves so a test can look at a request in flight.
class Io {
public:
	Io(struct block_device *bdev, unsigned int op, sector_t sector, size_t len, const void *data = nullptr,
	   blk_opf_t flags = 0);
	~Io();                           // waits for completion if submitted
	Io(const Io &) = delete;
	Io &operator=(const Io &) = delete;
	struct bio *bio() const { return bio_; }
	void submit();                   // submit_bio_noacct from the calling task
	bool done() const;
	blk_status_t wait();             // waits, then copies read data out
	const std::vector<uint8_t> &data() const { return data_; }
	int completions() const;         // times bi_end_io ran (must end at 1)
	// As the completion saw them: bi_iter.bi_size (blk-mq leaves 0), and
	// whether it ran in interrupt context.
	unsigned int end_size() const;
	bool ended_in_interrupt() const;

private:
	struct State;
	State *state_;
	struct bio *bio_ = nullptr;
	std::vector<uint8_t> data_;
	bool submitted_ = false;
	bool finished_ = false;
};

// The model's multi-queue entry, registered in the symbol table under
// "blk_mq_submit_bio".
void blk_mq_submit_bio(struct bio *bio);

// A plug on the calling task (blk_start_plug ... blk_finish_plug, as an
// io_uring batch or a direct-I/O submitter holds one): requests that reach a
// multi-queue disk wait in it until finish(), until it holds
// BLK_MAX_REQUEST_COUNT of them, or until the task calls io_schedule. A
// plain yield, a preemption or cond_resched does not flush it, as in the
// kernel.
constexpr unsigned int BLK_MAX_REQUEST_COUNT = 32;
class Plug {
public:
	Plug();
	~Plug();                         // finish() if not done
	Plug(const Plug &) = delete;
	Plug &operator=(const Plug &) = delete;
	void finish();
	size_t held() const;             // requests waiting in it
	struct State;

private:
	State *state_;
};

// How the submission loop picks a request's path, as kernels differ:
// - DeviceFlag: the device's bd_has_submit_bio decides (5.14 as RHEL 9 ships
//   it, 6.12): a swapped table reaches only the devices whose flag is set.
// - DiskTable: the disk's table decides (Linux 6.1): every partition of a
//   swapped disk enters the table's submit_bio, and __submit_bio reads the
//   table again after entering the queue and calls what it finds there.
// The default is DeviceFlag; the environment variable ZSN_SIM_DISPATCH=disk
// selects DiskTable for a whole test run.
enum class Dispatch { DeviceFlag, DiskTable };
void set_dispatch(Dispatch mode);
Dispatch dispatch();
// The kernel preempts anywhere (preempt=full, PREEMPT_RT): a submitter can
// be preempted between its two reads of the table, so where requests are
// routed by the table no table without entry point may go back.
void set_preempt_anywhere(bool on);
bool preempt_anywhere();

// Outstanding references on the root group of bdev's queue, besides the
// queue's own.
long root_blkg_refs(struct block_device *bdev);

// Block-device ioctl: the generic BLKSSZGET, BLKPBSZGET and BLKGETSIZE64
// answered by the block layer (into the current process's memory at arg),
// anything else by the disk's table's ioctl, or -ENOTTY (-25).
int ioctl(struct block_device *bdev, unsigned int cmd, unsigned long arg, blk_mode_t mode = BLK_OPEN_READ);

// ---- Devices -----------------------------------------------------------

struct block_device *lookup(zsn_dev_t dev);  // registered device or null
bool major_registered(unsigned int major, std::string *name = nullptr);
// The next device_add_disk fails with `error` (negative).
void fail_next_add_disk(int error);
// Opens of bdev files not yet released (all devices).
long open_bdev_files();

// ---- Page cache --------------------------------------------------------

// Buffered write into bdev's page cache (offset and length in whole
// sectors): pages become dirty until written back.
void cache_write(struct block_device *bdev, loff_t offset, const void *data, size_t len);
// Reads through the page cache (cached sectors, the device for the rest).
int cache_read(struct block_device *bdev, loff_t offset, void *out, size_t len);
size_t dirty_pages(struct block_device *bdev);
// Drops every cached page (clean or dirty) of bdev.
void drop_cache(struct block_device *bdev);

} // namespace sim::block

// ---- Mounted filesystems -------------------------------------------------

// A model super block. The model knows its super blocks by a registry of
// live ones: holder_super_block() answers only for a holder found there
// whose s_bdev is the device asked about (s_magic marks one as well).
struct super_block {
	uint64_t s_magic = 0;
	struct block_device *s_bdev = nullptr;
	unsigned long s_blocksize = 0;

	// Freeze levels of the writers gate (the kernel's s_writers).
	std::mutex gate;
	std::condition_variable_any gate_cv;
	int writers = 0;                 // writes in progress
	int frozen = 0;                  // 0 unfrozen, 1 blocking new writers, 4 frozen
	uint64_t freezes = 0, thaws = 0;
};

namespace sim::fs {

constexpr uint64_t kSuperMagic = 0x7a736e5f73625f31ULL;

// Mounts a model filesystem on bdev: its super block becomes bd_holder.
// Null when bdev already has a holder or blocksize is not a power of two in
// [512, 65536].
struct super_block *mount(struct block_device *bdev, unsigned long blocksize);
// Writes back and detaches the super block (waits out a freeze first).
void umount(struct super_block *sb);

// A filesystem write: waits while the filesystem is frozen (the kernel's
// sb_start_write), puts the bytes in the device's page cache and writes them
// back before returning (an O_SYNC write). Sector-aligned. 0 or -EIO.
int write(struct super_block *sb, sector_t sector, const void *data, size_t len);
// The same without the write-back: the pages stay dirty.
int write_buffered(struct super_block *sb, sector_t sector, const void *data, size_t len);
// Explicit gating, for tests that hold a write in progress.
void start_write(struct super_block *sb);
void end_write(struct super_block *sb);
bool is_frozen(struct super_block *sb);
struct super_block *super_of(struct block_device *bdev);   // mounted super block or null

} // namespace sim::fs

#endif
