/* Files and descriptors, the file's own entry points and synchronous kiocbs. */
#ifndef ZSNPLAT_FILE_H
#define ZSNPLAT_FILE_H
#include "storage.h"

struct file;
struct inode;
struct bio_vec;
ZSN_STORAGE_STRUCT(kiocb, ZSN_KIOCB_SIZE, ZSN_KIOCB_ALIGN);
ZSN_STORAGE_STRUCT(iov_iter, ZSN_IOV_ITER_SIZE, ZSN_IOV_ITER_ALIGN);

#define ITER_SOURCE 1 /* data flows from the iterator: a write */
#define ITER_DEST 0   /* data flows into the iterator: a read */

ZSN_BEGIN_DECLS
struct file *fget(unsigned int fd);
void fput(struct file *file);
unsigned int file_f_flags(const struct file *file);
/* The kiocb flags the kernel derives from the file's open flags. */
int zsn_iocb_flags(struct file *file);

bool file_has_read(const struct file *file);
bool file_has_write(const struct file *file);
bool file_has_read_iter(const struct file *file);
bool file_has_write_iter(const struct file *file);
bool file_has_fallocate(const struct file *file);
ssize_t file_op_read(struct file *file, char *ubuf, size_t len, loff_t *ppos);
ssize_t file_op_write(struct file *file, const char *ubuf, size_t len, loff_t *ppos);
ssize_t file_op_read_iter(struct file *file, struct kiocb *kiocb, struct iov_iter *iter);
ssize_t file_op_write_iter(struct file *file, struct kiocb *kiocb, struct iov_iter *iter);
long file_op_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
/* The file's size: i_size_read of its inode. */
loff_t file_size_read(const struct file *file);
/* What a direct transfer (IOCB_DIRECT) of the file must be aligned to: its
 * position, its length and each memory segment's offset and length. The
 * logical block size of the device under the file's filesystem; 0 when the
 * file takes no direct I/O (no FMODE_CAN_ODIRECT, or no such device). */
unsigned int file_dio_align(const struct file *file);

/* A regular file (S_ISREG); opened for reading (FMODE_READ), for writing
 * (FMODE_WRITE). */
bool file_is_regular(const struct file *file);
bool file_mode_read(const struct file *file);
bool file_mode_write(const struct file *file);
/* What vfs_read and vfs_write (and their iterator forms) refuse before they
 * call an entry point: a descriptor not opened for the direction (-EBADF)
 * and a range the file cannot take (rw_verify_area: -EINVAL, -EOVERFLOW, or
 * what the security modules say). 0 when `count` bytes at `pos` may go. */
int zsn_file_verify_rw(struct file *file, int write, loff_t pos, size_t count);
/* Freeze protection around a write to a regular file (sb_start_write and
 * sb_end_write of its filesystem): the start waits while it is frozen. */
void zsn_file_start_write(struct file *file);
void zsn_file_end_write(struct file *file);

/* Zeroes the kiocb and sets ki_filp. */
void kiocb_init_zero(struct kiocb *kiocb, struct file *file);
void kiocb_set_flags(struct kiocb *kiocb, int flags);
void kiocb_set_ioprio(struct kiocb *kiocb, int ioprio);
void kiocb_set_pos(struct kiocb *kiocb, loff_t pos);
loff_t kiocb_pos(const struct kiocb *kiocb);
/* Makes the kiocb asynchronous (ki_complete): a direct read_iter that goes
 * to the disk answers -EIOCBQUEUED and `done` is called later with the bytes
 * read or an error, in completion context (it must not sleep); any other
 * answer is the result of a read that ended at once, and `done` is not
 * called. The kiocb, its iterator's segment array and the pages must live
 * until then. */
typedef void (*zsn_kiocb_done_fn)(struct kiocb *kiocb, long ret);
void kiocb_set_complete(struct kiocb *kiocb, zsn_kiocb_done_fn done);
/* An iterator over one user-memory segment {ubuf, len}. */
void iov_iter_init_user(struct iov_iter *iter, int direction, char *ubuf, size_t len);
/* An iterator over `nr_segs` segments of kernel pages (iov_iter_bvec),
 * `count` bytes in all; the array must outlive the transfer. Only a file's
 * read_iter and write_iter take it, as the loop driver drives its file. */
void iov_iter_init_bvec(struct iov_iter *iter, int direction, const struct bio_vec *bvec,
			unsigned long nr_segs, size_t count);
/* The I/O priority the kernel uses for a task that set none; where the
 * kernel has no __get_task_ioprio to bind (an inline), the current task's. */
int ioprio_default(void);
ZSN_END_DECLS

/* The kernel's names for the calls above; in the kernel these are static
 * inlines or macros, so the home provides them under names of its own. */
static inline int iocb_flags(struct file *file) { return zsn_iocb_flags(file); }
static inline void file_start_write(struct file *file) { zsn_file_start_write(file); }
static inline void file_end_write(struct file *file) { zsn_file_end_write(file); }

#endif
