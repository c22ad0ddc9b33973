// Session creation: a start request becomes a session record for a mounted
// device, with its block and chunk sizes, bitmaps, worker slot, interception
// record reference and, on request, its change-tracking session.
#include "chunk.h"
#include "clone.h"
#include "cow.h"
#include "sb.h"
#include "session.h"
#include "session_cts.h"
#include <zsndriver.h>

// A chunk spans the same number of bytes whatever the filesystem's block size; new_cow_session
// turns it into a count of blocks.
#define CHUNK_BYTES 131072U
// The write path preserves a block in one page.
#define MAX_BLOCK_SIZE 4096UL

// Opens the device and reads the block size of the filesystem mounted on
// it; 0 when the device has no mounted filesystem (the file is closed then).
static u32 mounted_block_size(struct file *f, zsn_dev_t dev)
{
	struct block_device *bdev = file_bdev(f);
	// The holder and its superblock are read under the device's lock, so an unmount cannot pull
	// them away between the two lookups. No holder, or a holder without a superblock, gives 0.
	lock_bdev(bdev);
	void *holder = bdev_holder(bdev);
	struct super_block *sb = holder ? holder_super_block(bdev, holder) : nullptr;
	u32 blk_size = sb ? (u32)sb_blocksize(sb) : 0;
	unlock_bdev(bdev);
	if (!blk_size)
		printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", DRIVER_NAME,
		       MAJOR(dev), MINOR(dev));
	// The file stays open whatever the result; on 0 it is new_cow_session that puts it.
	return blk_size;
}

// Gives the record its separately allocated parts. A failure frees nothing here: the caller drops
// the whole record through put_cow_session, which therefore meets null members.
static bool alloc_members(struct cow_session *cs, zsn_dev_t dev)
{
	// Not zeroed, unlike the other members: the text is undefined until init_counters clears it.
	cs->errorMsg = (char *)kmalloc(ZSN_ERROR_MSG_LEN, GFP_KERNEL);
	if (!cs->errorMsg) {
		printk(KERN_ERR "%s: ERROR: could not allocate error message storage!\n", DRIVER_NAME);
		return false;
	}
	cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(struct io_thread_info), GFP_KERNEL);
	if (!cs->thread_info) {
		printk(KERN_ERR "%s: ERROR: cound not allocate thread info storage for (%d,%d).\n", DRIVER_NAME,
		       MAJOR(dev), MINOR(dev));
		return false;
	}
	cs->snap_info = (struct snap_info *)kzalloc(sizeof(struct snap_info), GFP_KERNEL);
	if (!cs->snap_info) {
		printk(KERN_ERR "%s: ERROR: could not allocate snap info storage for (%d,%d).\n", DRIVER_NAME,
		       MAJOR(dev), MINOR(dev));
		return false;
	}
	// The record is 256 + 3 * 4096 = 12544 bytes, so it takes whole pages. The zeroing matters:
	// copy_field writes no terminator.
	cs->other_info = (struct other_info *)kmalloc_large(sizeof(struct other_info), GFP_KERNEL | __GFP_ZERO);
	if (!cs->other_info) {
		printk(KERN_ERR "%s: ERROR: could not allocate other info storage for (%d,%d).\n", DRIVER_NAME,
		       MAJOR(dev), MINOR(dev));
		return false;
	}
	return true;
}

// A request text may fill its field without a terminator; the kept copy has
// the same size and every reader bounds itself by it.
static void copy_field(char *dst, const char *src, size_t size)
{
	// Copies only the bytes before the terminator: "sda1" moves 4 bytes, and the zeroed
	// destination ends the string. A full field stays unterminated.
	memcpy(dst, src, strnlen(src, size));
}

static bool copy_names(struct cow_session *cs, const struct snap_shot_request *ssr, int n)
{
	struct other_info *oi = cs->other_info;
	copy_field(oi->device_name, ssr->device_name, ZSN_NAME_LEN);

	// A shortened backing name could name another session's file: refuse.
	int base = (int)strnlen(ssr->backing_file, ZSN_PATH_LEN);
	// Room for the 8 fixed characters, an int of at most 11 and the terminator, 20 in all, so the
	// number is never cut.
	char suffix[24];
	int slen = scnprintf(suffix, sizeof(suffix), ".cow_zsn%d", n);
	// Name, suffix and terminator must fit in 4096 bytes. With ".cow_zsn7" (9 characters) a base
	// of 4086 passes, as 4095 plus the terminator fills the field; 4087 is refused.
	if (base + slen >= ZSN_PATH_LEN_K) {
		printk(KERN_ERR "%s: ERROR: backing file name for device (%d,%d) is too long.\n", DRIVER_NAME,
		       MAJOR(cs->dev), MINOR(cs->dev));
		return false;
	}
	memcpy(oi->backing_file, ssr->backing_file, base);
	memcpy(oi->backing_file + base, suffix, slen + 1);

	copy_field(oi->device_path, ssr->device_path, ZSN_PATH_LEN_K);
	copy_field(oi->backing_device, ssr->backing_dev, ZSN_PATH_LEN_K);
	return true;
}

static bool create_bitmaps(struct cow_session *cs)
{
	// One bit per filesystem block, plus one for a partial block at the end. 2097152 sectors with
	// 4096-byte blocks give 262144 + 1 = 262145 bits.
	u64 bits = (bdev_nr_sectors(cs->bdev) * SECTOR_SIZE) / cs->blk_size + 1;
	zsn_dev_t dev = cs->dev;
	if (init_spbm(&cs->copying, bits)) {
		printk(KERN_ERR "%s: ERROR: could not create copying spbm for (%d,%d).\n", DRIVER_NAME, MAJOR(dev),
		       MINOR(dev));
		return false;
	}
	if (init_spbm(&cs->cowed, bits)) {
		printk(KERN_ERR "%s: ERROR: could not create cowed spbm for (%d,%d).\n", DRIVER_NAME, MAJOR(dev),
		       MINOR(dev));
		return false;
	}
	if (init_spbm(&cs->reading, bits)) {
		printk(KERN_ERR "%s: ERROR: could not create reading spbm for (%d,%d).\n", DRIVER_NAME, MAJOR(dev),
		       MINOR(dev));
		return false;
	}
	return true;
}

// Prepares the state shared with the worker, which must be ready before one starts; no thread is
// started here.
static void init_worker_slot(struct io_thread_info *ti)
{
	atomic_set(&ti->io_threads_started, 0);
	atomic_set(&ti->io_threads_stop, 0);
	spin_lock_init(&ti->io_threads_lock);
	init_completion(&ti->io_thread_done);
}

// Sets the state that a stop and the error checks rely on: sd is raised by stop_cow_session, which
// then waits for cs_users to return to 0.
static void init_counters(struct cow_session *cs)
{
	atomic_set(&cs->sd, 0);
	spin_lock_init(&cs->users_lock);
	cs->cs_users = 0;
	atomic_set(&cs->error, 0);
	memset(cs->errorMsg, 0, ZSN_ERROR_MSG_LEN);
}

// A change-tracking session pointing at an older interception record gives
// that record up and moves to the session's, in error, holding no mapping.
static void move_stale_cts(struct cow_session *cs, struct ct_session *cts)
{
	printk(KERN_INFO "%s: INFO: Found old chage tracking with stale ssb!\n", DRIVER_NAME);
	printk(KERN_INFO "%s: INFO: Attempting to unmapp stale ssb!\n", DRIVER_NAME);
	// The mapping goes before the reference, since the record may not outlive put_ssb.
	unset_sb(cts->ssb);
	put_ssb(cts->ssb);
	// While the error stands, get_cts_session_bio returns null for this device; link_session
	// clears it when the snapshot starts.
	cts_set_error(cts);
	cts->ssb = cs->ssb;
	grab_ssb(cs->ssb);
	// Makes link_session take a mapping on the new record.
	atomic_set(&cts->mapped, 0);
}

// Reuses the listed tracking of the same disk and sector range, or makes one. Needs cs->ssb, the
// disk numbers and bdev to be set already.
static bool attach_cts(struct cow_session *cs)
{
	struct ct_session *cts = get_cts_session_cs(cs);
	if (!cts) {
		cts = alloc_cts_session();
		if (!cts) {
			printk(KERN_ERR "%s: ERROR: could not create new change tracking session for device:(%d,%d).\n",
			       DRIVER_NAME, MAJOR(cs->dev), MINOR(cs->dev));
			return false;
		}
		populate_cts_cs(cs, cts);
		cts->ssb = cs->ssb;
		// The tracking holds its own reference because it can outlive this session.
		grab_ssb(cs->ssb);
		atomic_set(&cts->mapped, 0);
		INIT_LIST_HEAD(&cts->list);
		// Only a new one is marked: a reused one is already on ct_list_head. link_session clears
		// the mark once start_cts has listed it.
		cs->cts_unlinked = cts;
	} else if (cts->ssb != cs->ssb) {
		move_stale_cts(cs, cts);
	}
	cs->cts = cts;
	return true;
}

// Steps after the record exists; any failure leaves release to the caller.
static bool build_session(struct cow_session *cs, const struct snap_shot_request *ssr, int n)
{
	struct gendisk *disk = bdev_disk(cs->bdev);
	// Comes first because attach_cts compares and shares this record.
	cs->ssb = get_ssb(disk);
	if (!cs->ssb) {
		printk(KERN_ERR "%s: ERROR: could not get saved submit_bio container for device!\n", DRIVER_NAME);
		return false;
	}
	if (!copy_names(cs, ssr, n) || !create_bitmaps(cs))
		return false;
	if (!new_io_threads(cs->thread_info->io_threads)) {
		printk(KERN_ERR "%s: ERROR: could not allocate io thread info for (%d,%d).\n", DRIVER_NAME,
		       MAJOR(cs->dev), MINOR(cs->dev));
		return false;
	}
	init_worker_slot(cs->thread_info);
	init_counters(cs);
	cs->mode = ssr->mode;
	cs->cts = nullptr;
	// Mode 5 (1 + 4) has the tracking bit and attaches; mode 4 leaves cts null.
	if ((cs->mode & CHANGE_TRACKING) && !attach_cts(cs))
		return false;
	// Stays 0 until start_cow_session has set the interception, so a stop before that does not
	// unset it.
	cs->set_sb = 0;
	return true;
}

struct cow_session *new_cow_session(struct snap_shot_request *ssr)
{
	int n = next_replica();
	zsn_dev_t dev = MKDEV(ssr->major, ssr->minor);

	struct file *f = bdev_file_open_by_dev(dev, BLK_OPEN_READ, nullptr, nullptr);
	if (IS_ERR(f)) {
		printk(KERN_ERR "%s: ERROR: could not get block device info for (%d,%d), please check that the "
				"device is mounted: %ld\n",
		       DRIVER_NAME, MAJOR(dev), MINOR(dev), PTR_ERR(f));
		return nullptr;
	}
	// A zoned disk's writes are plugged per zone, and the plug's work both
	// holds the queue for and finishes the request our entry point passes
	// on: the driver's hand-back of the queue reference would take one the
	// plug still counts on. A zone reset carries no data to preserve either.
	// Refused before anything is looked at or intercepted.
	if (bdev_is_zoned(file_bdev(f))) {
		printk(KERN_ERR "%s: ERROR: device (%d,%d) is on a zoned disk; snapshots and change tracking "
				"are not supported there.\n",
		       DRIVER_NAME, MAJOR(dev), MINOR(dev));
		bdev_fput(f);
		return nullptr;
	}
	u32 blk_size = mounted_block_size(f, dev);
	if (!blk_size) {
		bdev_fput(f);
		return nullptr;
	}
	if (blk_size > MAX_BLOCK_SIZE) {
		printk(KERN_ERR "%s: ERROR: block size %u of device (%d,%d) is larger than a page; not supported.\n",
		       DRIVER_NAME, blk_size, MAJOR(dev), MINOR(dev));
		bdev_fput(f);
		return nullptr;
	}

	struct cow_session *cs = alloc_cow_session();
	if (!cs) {
		printk(KERN_ERR "%s: ERROR: could not allocate new cow session for (%d,%d).\n", DRIVER_NAME,
		       MAJOR(dev), MINOR(dev));
		bdev_fput(f);
		return nullptr;
	}
	cs->dev = dev;
	struct block_device *bdev = file_bdev(f);
	if (!alloc_members(cs, dev))
		goto fail_before_device;
	if (!bdev_disk(bdev)) {
		printk(KERN_ERR "%s: ERROR: could not get disk capacity from the disk for (%d,%d).\n", DRIVER_NAME,
		       MAJOR(dev), MINOR(dev));
		printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", DRIVER_NAME,
		       MAJOR(dev), MINOR(dev));
		goto fail_before_device;
	}
	cs->major = (int)disk_major(bdev_disk(bdev));
	cs->first_minor = (int)disk_first_minor(bdev_disk(bdev));
	cs->bdev = bdev;
	cs->bdev_file = f;
	cs->blk_size = blk_size;
	cs->chunk_len = CHUNK_BYTES / blk_size;
	if (!build_session(cs, ssr, n)) {
		put_cow_session(cs);
		return nullptr;
	}
	return cs;

fail_before_device:
	put_cow_session(cs);
	bdev_fput(f);
	return nullptr;
}
