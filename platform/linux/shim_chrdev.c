// SPDX-License-Identifier: GPL-2.0
/* The control device: the kernel's file_operations built from the core's
 * handler table. __unregister_chrdev is the kernel's export, called by the
 * core directly.
 *
 * There is one control device, so one table: the trampolines reach the
 * handlers through it. Entries whose handler is missing stay empty, so the
 * kernel answers for them as for any device (poll: always ready, mmap:
 * -ENODEV, ioctl: -ENOTTY). There is no llseek: since 6.0 the open path then
 * clears FMODE_LSEEK and lseek answers -ESPIPE; pread and pwrite still reach
 * read and write with their own offset. */
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/poll.h>

#include "shim.h"

static const struct zsn_file_handlers *zsn_chr_handlers;
static struct file_operations zsn_chr_fops;

static ssize_t zsn_chr_read(struct file *file, char __user *ubuf, size_t len, loff_t *ppos)
{
	return zsn_chr_handlers->read(file, (__force char *)ubuf, len, (long *)ppos);
}

static ssize_t zsn_chr_write(struct file *file, const char __user *ubuf, size_t len, loff_t *ppos)
{
	return zsn_chr_handlers->write(file, (__force const char *)ubuf, len, (long *)ppos);
}

static __poll_t zsn_chr_poll(struct file *file, struct poll_table_struct *wait)
{
	return (__force __poll_t)zsn_chr_handlers->poll(file, wait);
}

static int zsn_chr_mmap(struct file *file, struct vm_area_struct *vma)
{
	return zsn_chr_handlers->mmap(file, vma);
}

int zsn_register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
			const char *name, const struct zsn_file_handlers *h)
{
	int ret;

	/* The table is live while a device uses it: a second one cannot share it. */
	if (zsn_chr_handlers && zsn_chr_handlers != h)
		return -EBUSY;

	zsn_chr_handlers = h;
	zsn_chr_fops = (struct file_operations) {
		.owner = THIS_MODULE,
		/* Same signatures as the kernel's: no trampoline needed. */
		.open = h->open,
		.release = h->release,
		.unlocked_ioctl = h->unlocked_ioctl,
		.read = h->read ? zsn_chr_read : NULL,
		.write = h->write ? zsn_chr_write : NULL,
		.poll = h->poll ? zsn_chr_poll : NULL,
		.mmap = h->mmap ? zsn_chr_mmap : NULL,
	};

	ret = __register_chrdev(major, baseminor, count, name, &zsn_chr_fops);
	if (ret < 0)
		zsn_chr_handlers = NULL;
	return ret;
}
