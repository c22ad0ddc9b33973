/* Character device registration. The handlers table is the platform's own
 * shape; the home builds the kernel's file_operations from it. */
#ifndef ZSNPLAT_CHRDEV_H
#define ZSNPLAT_CHRDEV_H
#include "types.h"

struct file;
struct inode;

struct zsn_file_handlers {
	int (*open)(struct inode *inode, struct file *file);
	int (*release)(struct inode *inode, struct file *file);
	ssize_t (*read)(struct file *file, char *ubuf, size_t len, loff_t *ppos);
	ssize_t (*write)(struct file *file, const char *ubuf, size_t len, loff_t *ppos);
	unsigned int (*poll)(struct file *file, void *poll_table);
	int (*mmap)(struct file *file, void *vma);
	long (*unlocked_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
};

ZSN_BEGIN_DECLS
int zsn_register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
		      const struct zsn_file_handlers *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);
ZSN_END_DECLS

#endif
