/* Shared declarations of the kernel home's C files.
 *
 * The shim implements the platform contract (platform/include/zsnplat/) over
 * the real kernel API. It cannot include the contract's headers: those
 * declare the core's own view of kernel objects (opaque storage, its own
 * list_head and atomics) and would collide with the kernel's. So the few
 * contract records that cross into the shim by layout are mirrored here, and
 * must be kept identical to their contract originals. */
#ifndef ZSN_SHIM_H
#define ZSN_SHIM_H

#include <linux/types.h>
#include <linux/version.h>

/* From 6.4 the block layer routes a request by its device's own "has its own
 * entry point" flag (bd_has_submit_bio, from 6.10 BD_HAS_SUBMIT_BIO in
 * bd_flags), read before the queue is entered; the disk's table is read only
 * after. Before, it reads the disk's table on both sides. Distribution
 * kernels that carry the flag by backport need their own test here. */
#define ZSN_DISPATCH_BY_DEVICE_FLAG (LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0))

struct bio;
struct block_device;
bool bdev_has_submit_bio(const struct block_device *bdev);
void bdev_set_has_submit_bio(struct block_device *bdev, bool value);
struct gendisk;
struct file;
struct inode;

/* The contract's own mode bits for opening block devices (zsnplat/types.h). */
#define ZSN_BLK_OPEN_READ 1U
#define ZSN_BLK_OPEN_WRITE 2U

/* The contract's iterator directions (zsnplat/file.h). */
#define ZSN_ITER_SOURCE 1 /* data flows from the iterator: a write */
#define ZSN_ITER_DEST 0   /* data flows into the iterator: a read */

/* struct zsn_disk_handlers (zsnplat/block.h). */
struct zsn_disk_handlers {
	void (*submit_bio)(struct bio *bio);
	int (*open)(struct gendisk *disk, unsigned int mode);
	void (*release)(struct gendisk *disk);
	int (*ioctl)(struct block_device *bdev, unsigned int mode, unsigned int cmd, unsigned long arg);
};

/* struct zsn_file_handlers (zsnplat/chrdev.h). */
struct zsn_file_handlers {
	int (*open)(struct inode *inode, struct file *file);
	int (*release)(struct inode *inode, struct file *file);
	ssize_t (*read)(struct file *file, char *ubuf, size_t len, long *ppos);
	ssize_t (*write)(struct file *file, const char *ubuf, size_t len, long *ppos);
	unsigned int (*poll)(struct file *file, void *poll_table);
	int (*mmap)(struct file *file, void *vma);
	long (*unlocked_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
};

/* The core's module entry points (src/cow.h). */
int zsn_init(void);
void zsn_exit(void);

#endif
