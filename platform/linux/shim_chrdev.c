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
 * read and write with their own offset.
 *
 * The region's first minor also gets a device of its own class, named like
 * the region: devtmpfs (and udev after it) makes /dev/<name> from it, root
 * only. The node goes before the region does (zsn_chrdev_remove_node, from
 * the module's exit). */
#include <linux/device.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/poll.h>
#include <linux/version.h>

#include "shim.h"

static const struct zsn_file_handlers *zsn_chr_handlers;
static struct file_operations zsn_chr_fops;
static struct class *zsn_chr_class;
static struct device *zsn_chr_node;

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

/* The commands freeze filesystems and take over disks: the node is root's
 * alone, whatever a distribution's default rules would give it. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 2, 0)
static char *zsn_chr_devnode(const struct device *dev, umode_t *mode)
#else
static char *zsn_chr_devnode(struct device *dev, umode_t *mode)
#endif
{
	if (mode)
		*mode = 0600;
	return NULL;
}

static int zsn_chr_create_node(dev_t devt, const char *name)
{
	struct class *class;
	struct device *node;

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
	class = class_create(name);
#else
	class = class_create(THIS_MODULE, name);
#endif
	if (IS_ERR(class))
		return PTR_ERR(class);
	class->devnode = zsn_chr_devnode;

	node = device_create(class, NULL, devt, NULL, "%s", name);
	if (IS_ERR(node)) {
		class_destroy(class);
		return PTR_ERR(node);
	}
	zsn_chr_class = class;
	zsn_chr_node = node;
	return 0;
}

void zsn_chrdev_remove_node(void)
{
	if (!zsn_chr_class)
		return;
	device_destroy(zsn_chr_class, zsn_chr_node->devt);
	class_destroy(zsn_chr_class);
	zsn_chr_node = NULL;
	zsn_chr_class = NULL;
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
	if (ret < 0) {
		zsn_chr_handlers = NULL;
		return ret;
	}
	if (!zsn_chr_class) {
		/* A dynamic major is the result; a fixed one answers 0. */
		unsigned int m = major ? major : (unsigned int)ret;
		int err = zsn_chr_create_node(MKDEV(m, baseminor), name);

		if (err) {
			__unregister_chrdev(m, baseminor, count, name);
			zsn_chr_handlers = NULL;
			return err;
		}
	}
	return ret;
}
