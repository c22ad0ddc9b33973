// Backing-file access: through the agent's staging buffer, driven with user
// addresses as a system call of the worker's own thread would drive it,
// request pages copied in and out of two windows of that buffer (a read
// window that keeps the last stretch read, and a write window that gathers
// writes into large file writes); or, where the file's iterator entry points
// take them, with the request pages themselves, as the loop driver does.
#ifndef ZSN_KFC_H
#define ZSN_KFC_H

#include "zsn.h"

// One window of the staging buffer. It holds the file bytes
// [file_pos - pos, file_pos) at [addr, addr + pos); pos = 0 holds nothing.
struct user_buffer {
	unsigned long addr; // user address of the window's first byte
	int size;           // capacity in bytes
	int pos;            // bytes held
	int used;           // set by every buffered write, cleared on reset
	int dirty;          // held bytes are newer than the file
	loff_t file_pos;    // file offset just past the last held byte
	// The other window of the same staging buffer, or null. The worker
	// pairs its two windows (user_buffer_pair) so that neither can serve
	// bytes older than the other's: a write drops the other window's copy
	// of the bytes it overwrites, and a read from the file first writes
	// back the other window's dirty bytes it would read over.
	struct user_buffer *peer;
};

static inline void user_buffer_pair(struct user_buffer *a, struct user_buffer *b)
{
	a->peer = b;
	b->peer = a;
}

void kernel_close_file(struct file *file);
void init_sync_kiocb_wrapper(struct kiocb *kiocb, struct file *file);

// Transfers between user memory and the file at *ppos through the file's
// own entry points; *ppos advances by what was moved.
ssize_t read_iter(struct file *file, char *buf, size_t len, loff_t *ppos);
ssize_t write_iter(struct file *file, char *buf, size_t len, loff_t *ppos);
ssize_t read(struct file *file, char *buf, size_t len, loff_t *ppos);
ssize_t write(struct file *file, char *buf, size_t len, loff_t *ppos);

// rw 1 writes, 0 reads s bytes at pos; a transfer of at least need bytes is
// accepted. Bytes moved, or 0 on failure (logged).
ssize_t buf_to_file_f_op(int rw, struct file *file, char *m_buf, loff_t pos, ssize_t s, ssize_t need);
// Writes a dirty window back: bytes written, 0 when there was nothing to
// write, -1 on failure. With reset the window is emptied in any case.
ssize_t flush_ub(struct file *file, struct user_buffer *ub, int reset);
// Refills the window from pos; at least size bytes must come back.
ssize_t populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, ssize_t size);
// One segment through a window: its length, 0 or -1 on failure.
ssize_t bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos);
ssize_t bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos);
// rw 1 writes the segment to the file, 0 reads it: its length, or 0 on
// failure.
ssize_t bvec_to_file_f_op(u64 rw, struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
			  loff_t pos);

// Whether the file can take request pages straight (pages_to_file): only
// through its write_iter, as the `write` entry point wants user memory.
bool file_takes_pages(struct file *file);
// Writes `nr` segments of kernel pages, `len` bytes in all, at pos as one
// vectored write, with write()'s checks and freeze protection. A short
// write is a failure (logged) as with the staging buffer; the count of bytes
// that did land is returned then, so the caller can tell whose they were.
// `len` on success, else the bytes written (0 when none). A write the file
// can take direct (the file takes direct I/O and the position, the length
// and every segment are aligned as it needs) goes past the page cache, as
// the loop driver's direct-I/O mode writes; the file's own direct path
// writes back and drops cached pages of the range, so buffered reads of it
// afterwards see these bytes.
ssize_t pages_to_file(struct file *file, const struct bio_vec *vec, unsigned int nr, size_t len, loff_t pos);
// Whether the file can fill request pages straight (pages_from_file),
// through its read_iter.
bool file_gives_pages(struct file *file);
// Reads `len` bytes at pos into `nr` segments of kernel pages as one
// vectored read, with read()'s checks. `len` on success; a short read is a
// failure (logged): the bytes read then (0 when none).
ssize_t pages_from_file(struct file *file, const struct bio_vec *vec, unsigned int nr, size_t len, loff_t pos);
// What a direct read of pages must be aligned to (position, and each
// segment's offset and length); 0 when the file takes none or cannot be
// read into pages.
unsigned int pages_direct_read_align(struct file *file);
// Starts a direct read of `len` bytes at pos into `nr` segments of kernel
// pages without waiting for it, as the loop driver's direct-I/O mode reads:
// -EIOCBQUEUED when it went to the disk, and `done` gets its result in
// completion context; anything else is the result of a read that ended at
// once (a file that refuses the direct read is read through the page cache
// then), and `done` is not called. The kiocb, iterator, segments and pages
// must live until the result is known.
ssize_t pages_from_file_async(struct file *file, struct kiocb *kiocb, struct iov_iter *iter,
			      const struct bio_vec *vec, unsigned int nr, size_t len, loff_t pos,
			      zsn_kiocb_done_fn done);
// What pages_from_file would answer for a read of pages that moved `ret`
// (bytes, or an error): `len` when all is there (what lies past the end of
// the file reads as zeros), else a failure (logged) and the bytes that did
// arrive (0 when none). Safe in completion context.
ssize_t pages_read_outcome(struct file *file, const struct bio_vec *vec, unsigned int nr, size_t len, loff_t pos,
			   ssize_t ret);
// Whether the window holds any of the file bytes [pos, pos + len).
bool ub_holds_some(const struct user_buffer *ub, loff_t pos, loff_t len);
// Whether the window holds all of the file bytes [pos, pos + len).
bool ub_holds(const struct user_buffer *ub, loff_t pos, loff_t len);
// Before the bytes [pos, pos + len) are read from the file around the
// window: a dirty window holding any of them is written back and kept as a
// clean copy. 0, or -1 when the write-back failed.
int ub_write_back_over(struct file *file, struct user_buffer *ub, loff_t pos, loff_t len);
// Before the bytes [pos, pos + len) reach the file around the window: a
// dirty window is written back and emptied, as a write that does not fit
// it would do; a clean one that holds any of those bytes forgets them.
// 0, or -1 when the write-back failed.
int ub_yield_to(struct file *file, struct user_buffer *ub, loff_t pos, loff_t len);

// Placement in the backing file is positional and the staging buffer has no
// alignment: a descriptor opened for append or direct I/O cannot serve; nor
// one that is not a regular file opened for reading and writing, or whose
// writes are synchronous. 0, or a negative error (logged) that the worker
// refuses to start on.
int kfc_check_backing_file(struct file *file);

#endif
