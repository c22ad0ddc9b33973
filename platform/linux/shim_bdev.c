// SPDX-License-Identifier: GPL-2.0
/* Block devices: fields, the mounted filesystem of a device, and opening a
 * device by number. */
#include <linux/blkdev.h>
#include <linux/err.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/kdev_t.h>
#include <linux/module.h>
#include <linux/rcupdate.h>
#include <linux/slab.h>
#include <linux/version.h>

#include "shim.h"

/* The contract's device numbers are the kernel's own encoding. */
static_assert(MINORBITS == 20);

/* 6.5 opens block devices with blk_mode_t and exclusivity by holder; 6.9
 * returns them as files (bdev_file_open_by_dev, bdev_fput). 6.10 keeps the
 * partition number in bd_flags and the page cache in bd_mapping. */
#define ZSN_BDEV_FILE (LINUX_VERSION_CODE >= KERNEL_VERSION(6, 9, 0))
#define ZSN_BDEV_FLAGS (LINUX_VERSION_CODE >= KERNEL_VERSION(6, 10, 0))
/* 6.6 makes a mounted filesystem's super block its device's holder, with
 * fs_holder_ops, and drops bd_super. */
#define ZSN_SB_HOLDER (LINUX_VERSION_CODE >= KERNEL_VERSION(6, 6, 0))

sector_t bdev_start_sect(const struct block_device *bdev)
{
	return bdev->bd_start_sect;
}

sector_t zsn_bdev_nr_sectors(const struct block_device *bdev)
{
	return bdev->bd_nr_sectors;
}

struct gendisk *bdev_disk(const struct block_device *bdev)
{
	return bdev->bd_disk;
}

u32 bdev_dev(const struct block_device *bdev)
{
	return bdev->bd_dev;
}

bool zsn_bdev_is_partition(const struct block_device *bdev)
{
#if ZSN_BDEV_FLAGS
	return bdev_partno(bdev) != 0;
#else
	return bdev->bd_partno != 0;
#endif
}

bool zsn_bdev_is_zoned(struct block_device *bdev)
{
	return bdev_is_zoned(bdev);
}

bool zsn_dispatch_by_device_flag(void)
{
	return ZSN_DISPATCH_BY_DEVICE_FLAG;
}

bool bdev_has_submit_bio(const struct block_device *bdev)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 10, 0)
	return bdev_test_flag(bdev, BD_HAS_SUBMIT_BIO);
#elif ZSN_DISPATCH_BY_DEVICE_FLAG
	return READ_ONCE(bdev->bd_has_submit_bio);
#else
	const struct block_device_operations *ops = READ_ONCE(bdev->bd_disk->fops);

	return ops && ops->submit_bio;
#endif
}

void bdev_set_has_submit_bio(struct block_device *bdev, bool value)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 10, 0)
	if (value)
		bdev_set_flag(bdev, BD_HAS_SUBMIT_BIO);
	else
		bdev_clear_flag(bdev, BD_HAS_SUBMIT_BIO);
#elif ZSN_DISPATCH_BY_DEVICE_FLAG
	WRITE_ONCE(bdev->bd_has_submit_bio, value);
#endif
}

void *bdev_holder(const struct block_device *bdev)
{
	return READ_ONCE(bdev->bd_holder);
}

struct mutex *bdev_fsfreeze_mutex(struct block_device *bdev)
{
	return &bdev->bd_fsfreeze_mutex;
}

struct address_space *bdev_mapping(struct block_device *bdev)
{
#if ZSN_BDEV_FLAGS
	return bdev->bd_mapping;
#else
	return bdev->bd_inode->i_mapping;
#endif
}

struct request_queue *zsn_bdev_get_queue(struct block_device *bdev)
{
	return bdev_get_queue(bdev);
}

unsigned int zsn_bdev_logical_block_size(struct block_device *bdev)
{
	return bdev_logical_block_size(bdev);
}

struct zsn_sb_match {
	struct block_device *bdev;
	struct super_block *sb;
};

/* Runs with sb->s_umount held for reading, on live super blocks only. */
static void zsn_match_sb(struct super_block *sb, void *arg)
{
	struct zsn_sb_match *m = arg;

	if (sb->s_bdev == m->bdev)
		m->sb = sb;
}

/* The live super block of type on bdev, if any; drops the caller's module
 * reference on the type. */
static struct super_block *zsn_live_sb(struct file_system_type *type, struct block_device *bdev)
{
	struct zsn_sb_match m = { .bdev = bdev };

	if (!type)
		return NULL;
	iterate_supers_type(type, zsn_match_sb, &m);
	module_put(type->owner);
	return m.sb;
}

/*
 * The super block returned is not pinned: the caller reads it at once, with
 * bd_fsfreeze_mutex held, which keeps a mount from completing but not an
 * unmount from starting. It is confirmed among the live super blocks of its
 * type (iterate_supers_type); the module reference keeps the type
 * registered while they are walked.
 */
#if ZSN_SB_HOLDER
/*
 * A mounted filesystem holds its device with its super block as the holder
 * and fs_holder_ops as the holder operations. A stacking driver's holder has
 * other operations (or none), so the holder is taken for a super block only
 * with fs_holder_ops. bd_holder_lock keeps the claim, and with it the super
 * block, from ending while its type is read (bdev_freeze takes it the same
 * way, inside bd_fsfreeze_mutex).
 */
struct super_block *holder_super_block(struct block_device *bdev, void *holder)
{
	struct file_system_type *type = NULL;
	struct super_block *sb;

	if (!holder)
		return NULL;
	mutex_lock(&bdev->bd_holder_lock);
	if (bdev->bd_holder == holder && bdev->bd_holder_ops == &fs_holder_ops) {
		sb = holder;
		if (try_module_get(sb->s_type->owner))
			type = sb->s_type;
	}
	mutex_unlock(&bdev->bd_holder_lock);
	sb = zsn_live_sb(type, bdev);
	return sb == holder ? sb : NULL;
}
#else
/*
 * A filesystem mounted through mount_bdev() or get_tree_bdev() holds its
 * device with its file_system_type as the holder, and publishes its super
 * block in bd_super. The holder can just as well be a stacking driver's
 * object, or bd_may_claim on the whole disk of a claimed partition, so it is
 * taken for a filesystem type only when bd_super's type is that very
 * pointer. Super blocks are freed after an RCU grace period and module text
 * and data after another, so both reads are safe under rcu_read_lock. A
 * filesystem that does not publish bd_super (btrfs) is not found.
 */
struct super_block *holder_super_block(struct block_device *bdev, void *holder)
{
	struct file_system_type *type = NULL;
	struct super_block *sb;

	if (!holder)
		return NULL;
	rcu_read_lock();
	sb = READ_ONCE(bdev->bd_super);
	if (sb && sb->s_type == holder && try_module_get(sb->s_type->owner))
		type = sb->s_type;
	rcu_read_unlock();
	return zsn_live_sb(type, bdev);
}
#endif

unsigned long zsn_sb_blocksize(const struct super_block *sb)
{
	return sb->s_blocksize;
}

#if ZSN_BDEV_FILE
/* The contract's mode bits, translated; a holder makes the open exclusive. */
struct file *zsn_bdev_file_open_by_dev(u32 dev, unsigned int mode, void *holder, const void *hops)
{
	blk_mode_t bmode = 0;

	if (mode & ZSN_BLK_OPEN_READ)
		bmode |= BLK_OPEN_READ;
	if (mode & ZSN_BLK_OPEN_WRITE)
		bmode |= BLK_OPEN_WRITE;
	return bdev_file_open_by_dev(dev, bmode, holder, hops);
}

struct block_device *zsn_file_bdev(struct file *bdev_file)
{
	return file_bdev(bdev_file);
}

/*
 * The close happens here, as blkdev_put's did: the core counts on it (a stop
 * opens the snapshot device to flush it, closes it, then asks whether anyone
 * still has it open). bdev_fput would leave the close to fput's deferred
 * work, which for a command runs only on its return to user space. The file
 * is the core's own, in no descriptor table, so this is its last reference;
 * __fput gives up the claim, if any, in bdev_release.
 */
void zsn_bdev_fput(struct file *bdev_file)
{
	__fput_sync(bdev_file);
}

/* 6.8 renamed the freeze calls; the core keeps their earlier names. */
int freeze_bdev(struct block_device *bdev)
{
	return bdev_freeze(bdev);
}

int thaw_bdev(struct block_device *bdev)
{
	return bdev_thaw(bdev);
}
#else
/*
 * 6.1 opens block devices as (bdev, mode) pairs, not files. The contract's
 * "file" is this handle; the core only ever hands it back to zsn_file_bdev()
 * and zsn_bdev_fput(), never to a file operation.
 */
struct zsn_bdev_handle {
	struct block_device *bdev;
	fmode_t mode;
};

/* The holder operations (hops) arrived with 6.5; 6.1 has none to take. */
struct file *zsn_bdev_file_open_by_dev(u32 dev, unsigned int mode, void *holder, const void *hops)
{
	struct zsn_bdev_handle *h;
	struct block_device *bdev;
	fmode_t fmode = 0;

	if (mode & ZSN_BLK_OPEN_READ)
		fmode |= FMODE_READ;
	if (mode & ZSN_BLK_OPEN_WRITE)
		fmode |= FMODE_WRITE;
	if (holder)
		fmode |= FMODE_EXCL;

	h = kmalloc(sizeof(*h), GFP_KERNEL);
	if (!h)
		return ERR_PTR(-ENOMEM);
	bdev = blkdev_get_by_dev(dev, fmode, holder);
	if (IS_ERR(bdev)) {
		kfree(h);
		return ERR_CAST(bdev);
	}
	h->bdev = bdev;
	h->mode = fmode;
	return (struct file *)h;
}

struct block_device *zsn_file_bdev(struct file *bdev_file)
{
	return ((struct zsn_bdev_handle *)bdev_file)->bdev;
}

void zsn_bdev_fput(struct file *bdev_file)
{
	struct zsn_bdev_handle *h = (struct zsn_bdev_handle *)bdev_file;

	blkdev_put(h->bdev, h->mode);
	kfree(h);
}
#endif
