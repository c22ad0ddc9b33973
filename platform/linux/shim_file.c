// SPDX-License-Identifier: GPL-2.0
/* Backing-file access of the platform contract: the file's own entry points
 * and synchronous kiocbs over one segment of the worker's user memory or
 * over the pages of its requests.
 *
 * The core calls the file's entry points itself, as vfs_read and vfs_write
 * would after their checks: it asks for those checks (zsn_file_verify_rw)
 * and for freeze protection around each write first. fget and fput are the
 * kernel's exports, called by the core directly. */
#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/ioprio.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/bvec.h>
#include <linux/uio.h>
#include <linux/version.h>

#include "shim.h"

/* The contract's loff_t is long; the kernel's is long long. */
static_assert(sizeof(long) == sizeof(loff_t));

unsigned int file_f_flags(const struct file *file)
{
	return file->f_flags;
}

int zsn_iocb_flags(struct file *file)
{
	return iocb_flags(file);
}

bool file_has_read(const struct file *file)
{
	return file->f_op->read;
}

bool file_has_write(const struct file *file)
{
	return file->f_op->write;
}

bool file_has_read_iter(const struct file *file)
{
	return file->f_op->read_iter;
}

bool file_has_write_iter(const struct file *file)
{
	return file->f_op->write_iter;
}

bool file_has_fallocate(const struct file *file)
{
	return file->f_op->fallocate;
}

/* The buffer is the worker's staging buffer: user memory of its process. */
ssize_t file_op_read(struct file *file, char *ubuf, size_t len, long *ppos)
{
	return file->f_op->read(file, (__force char __user *)ubuf, len, (loff_t *)ppos);
}

ssize_t file_op_write(struct file *file, const char *ubuf, size_t len, long *ppos)
{
	return file->f_op->write(file, (__force const char __user *)ubuf, len, (loff_t *)ppos);
}

ssize_t file_op_read_iter(struct file *file, struct kiocb *kiocb, struct iov_iter *iter)
{
	return file->f_op->read_iter(kiocb, iter);
}

ssize_t file_op_write_iter(struct file *file, struct kiocb *kiocb, struct iov_iter *iter)
{
	return file->f_op->write_iter(kiocb, iter);
}

/* The file's own entry, paired with file_has_fallocate; the core falls back
 * to writing zeros on -EOPNOTSUPP and takes freeze protection around it, as
 * vfs_fallocate does. */
long file_op_fallocate(struct file *file, int mode, long offset, long len)
{
	return file->f_op->fallocate(file, mode, offset, len);
}

long file_size_read(const struct file *file)
{
	return i_size_read(file_inode(file));
}

/* As the loop driver decides on direct I/O for its file: the open file can
 * do it (FMODE_CAN_ODIRECT, set at open when the mapping has direct_IO), and
 * transfers are aligned to the logical block size of the filesystem's device. */
unsigned int file_dio_align(const struct file *file)
{
	struct super_block *sb = file_inode(file)->i_sb;

	if (!(file->f_mode & FMODE_CAN_ODIRECT) || !sb->s_bdev)
		return 0;
	return bdev_logical_block_size(sb->s_bdev);
}

bool file_is_regular(const struct file *file)
{
	return S_ISREG(file_inode(file)->i_mode);
}

bool file_mode_read(const struct file *file)
{
	return file->f_mode & FMODE_READ;
}

bool file_mode_write(const struct file *file)
{
	return file->f_mode & FMODE_WRITE;
}

/* do_iter_read/do_iter_write's checks that do not depend on the entry
 * point: the core reports a missing entry point itself. */
int zsn_file_verify_rw(struct file *file, int write, long pos, size_t count)
{
	loff_t p = pos;

	if (!(file->f_mode & (write ? FMODE_WRITE : FMODE_READ)))
		return -EBADF;
	return rw_verify_area(write ? WRITE : READ, file, &p, count);
}

void zsn_file_start_write(struct file *file)
{
	file_start_write(file);
}

void zsn_file_end_write(struct file *file)
{
	file_end_write(file);
}

void kiocb_init_zero(struct kiocb *kiocb, struct file *file)
{
	memset(kiocb, 0, sizeof(*kiocb));
	kiocb->ki_filp = file;
}

void kiocb_set_flags(struct kiocb *kiocb, int flags)
{
	kiocb->ki_flags = flags;
}

void kiocb_set_ioprio(struct kiocb *kiocb, int ioprio)
{
	kiocb->ki_ioprio = ioprio;
}

void kiocb_set_pos(struct kiocb *kiocb, long pos)
{
	kiocb->ki_pos = pos;
}

long kiocb_pos(const struct kiocb *kiocb)
{
	return kiocb->ki_pos;
}

/* The contract's -EIOCBQUEUED answer of a queued read is the kernel's. */
static_assert(EIOCBQUEUED == 529);

/* As the loop driver's direct-I/O mode: with ki_complete set the kiocb is
 * not synchronous, so a direct read_iter queues its bios and returns
 * -EIOCBQUEUED, and the direct-I/O completion calls `done` from the bio's
 * end (interrupt or a work item). Both kernels take (kiocb, long). */
void kiocb_set_complete(struct kiocb *kiocb, void (*done)(struct kiocb *kiocb, long ret))
{
	kiocb->ki_complete = done;
}

void iov_iter_init_user(struct iov_iter *iter, int direction, char *ubuf, size_t len)
{
	iov_iter_ubuf(iter, direction == ZSN_ITER_SOURCE ? WRITE : READ, (__force void __user *)ubuf,
		      len);
}

/* The contract's bio_vec is the kernel's (shim_bio.c checks the layout). */
void iov_iter_init_bvec(struct iov_iter *iter, int direction, const struct bio_vec *bvec,
			unsigned long nr_segs, size_t count)
{
	iov_iter_bvec(iter, direction == ZSN_ITER_SOURCE ? ITER_SOURCE : ITER_DEST, bvec, nr_segs, count);
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 5, 0)
/* __get_task_ioprio is an inline here, so nothing is bound at run time: the
 * worker's priority is the kernel's own answer for it (what it set, else
 * the class and level of its scheduling policy and nice value). */
int ioprio_default(void)
{
	return get_current_ioprio();
}
#else
/* What __get_task_ioprio gives a task with no I/O priority of its own: a
 * class and level derived from its scheduling policy and nice value. */
int ioprio_default(void)
{
	return IOPRIO_PRIO_VALUE(task_nice_ioclass(current), task_nice_ioprio(current));
}
#endif
