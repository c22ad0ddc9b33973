// SPDX-License-Identifier: GPL-2.0
/* Block devices: fields, the mounted filesystem of a device, and opening a
 * device by number. */
#include <linux/blkdev.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/kdev_t.h>
#include <linux/module.h>
#include <linux/rcupdate.h>
#include <linux/slab.h>
#include <linux/version.h>

#include "shim.h"

/* The contract's device numbers are the kernel's own encoding. */
static_assert(MINORBITS == 20);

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
	return bdev->bd_partno != 0;
}

/*
 * Until 6.4 nothing per device decides the route: __submit_bio() reads the
 * disk's table (twice). Later kernels cache the answer per device, first as
 * bd_has_submit_bio, from 6.10 as the BD_HAS_SUBMIT_BIO flag; distribution
 * kernels that carry either by backport need their own test here.
 */
bool zsn_dispatch_by_device_flag(void)
{
	return LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0);
}

bool bdev_has_submit_bio(const struct block_device *bdev)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 10, 0)
	return bdev_test_flag(bdev, BD_HAS_SUBMIT_BIO);
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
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
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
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
	return bdev->bd_inode->i_mapping;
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

/*
 * A filesystem mounted through mount_bdev() or get_tree_bdev() holds its
 * device with its file_system_type as the holder, and publishes its super
 * block in bd_super. The holder can just as well be a stacking driver's
 * object, or bd_may_claim on the whole disk of a claimed partition, so it is
 * taken for a filesystem type only when bd_super's type is that very
 * pointer. Super blocks are freed after an RCU grace period and module text
 * and data after another, so both reads are safe under rcu_read_lock; the
 * module reference keeps the type registered while its super blocks are
 * walked.
 *
 * The super block returned is not pinned: the caller reads it at once, with
 * bd_fsfreeze_mutex held, which keeps a mount from completing but not an
 * unmount from starting. A filesystem that does not publish bd_super
 * (btrfs) is not found.
 */
struct super_block *holder_super_block(struct block_device *bdev, void *holder)
{
	struct zsn_sb_match m = { .bdev = bdev };
	struct file_system_type *type = NULL;
	struct super_block *sb;

	if (!holder)
		return NULL;
	rcu_read_lock();
	sb = READ_ONCE(bdev->bd_super);
	if (sb && sb->s_type == holder && try_module_get(sb->s_type->owner))
		type = sb->s_type;
	rcu_read_unlock();
	if (!type)
		return NULL;
	iterate_supers_type(type, zsn_match_sb, &m);
	module_put(type->owner);
	return m.sb;
}

unsigned long zsn_sb_blocksize(const struct super_block *sb)
{
	return sb->s_blocksize;
}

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
