// Backing-file access through the staging buffer. Everything here runs in
// the worker's own thread and may sleep: page faults on the staging buffer
// and file I/O.
#include "cow.h"
#include "kfc.h"

void kernel_close_file(struct file *file)
{
	if (file)
		fput(file);
}

void init_sync_kiocb_wrapper(struct kiocb *kiocb, struct file *file)
{
	kiocb_init_zero(kiocb, file);
	kiocb_set_flags(kiocb, iocb_flags(file));
	// The priority function is bound by a command at run time; until then
	// the transfer runs at the priority of a task that set none.
	get_task_ioprio_fn ioprio_fn = READ_ONCE(get_task_ioprio_ptr);
	kiocb_set_ioprio(kiocb, ioprio_fn ? ioprio_fn(get_current()) : ioprio_default());
}

// The iterator is set up by the caller: over the staging buffer, or over
// request pages.
static ssize_t iter_transfer(int direction, struct file *file, struct iov_iter *iter, loff_t *ppos,
			     int extra_flags = 0)
{
	struct kiocb kiocb;
	init_sync_kiocb_wrapper(&kiocb, file);
	if (extra_flags)
		kiocb_set_flags(&kiocb, iocb_flags(file) | extra_flags);
	kiocb_set_pos(&kiocb, *ppos);
	ssize_t ret = direction == ITER_SOURCE ? file_op_write_iter(file, &kiocb, iter)
					       : file_op_read_iter(file, &kiocb, iter);
	if (ret > 0)
		*ppos = kiocb_pos(&kiocb);
	return ret;
}

static ssize_t user_transfer(int direction, struct file *file, char *buf, size_t len, loff_t *ppos)
{
	struct iov_iter iter;
	iov_iter_init_user(&iter, direction, buf, len);
	return iter_transfer(direction, file, &iter, ppos);
}

ssize_t read_iter(struct file *file, char *buf, size_t len, loff_t *ppos)
{
	return user_transfer(ITER_DEST, file, buf, len, ppos);
}

ssize_t write_iter(struct file *file, char *buf, size_t len, loff_t *ppos)
{
	return user_transfer(ITER_SOURCE, file, buf, len, ppos);
}

// What vfs_read does first: the descriptor's mode and the range.
ssize_t read(struct file *file, char *buf, size_t len, loff_t *ppos)
{
	int err = zsn_file_verify_rw(file, 0, *ppos, len);
	if (err)
		return err;
	if (file_has_read(file))
		return file_op_read(file, buf, len, ppos);
	if (file_has_read_iter(file))
		return read_iter(file, buf, len, ppos);
	printk(KERN_ERR "%s: ERROR: I don't know how to read with this file!\n", DRIVER_NAME);
	return -EIO;
}

static ssize_t write_entry(struct file *file, char *buf, size_t len, loff_t *ppos)
{
	if (file_has_write(file))
		return file_op_write(file, buf, len, ppos);
	if (file_has_write_iter(file))
		return write_iter(file, buf, len, ppos);
	printk(KERN_ERR "%s: ERROR: I don't know how to write with this file!\n", DRIVER_NAME);
	return -EIO;
}

// What vfs_write does before the entry point, and one check of our own:
// append mode, which fcntl can switch on at any time, would put the bytes at
// the end of the file instead of in the slot the chunk map names.
static int write_allowed(struct file *file, loff_t pos, size_t len)
{
	if (file_f_flags(file) & ZSN_O_APPEND) {
		printk(KERN_ERR "%s: ERROR: backing file was switched to append mode.\n", DRIVER_NAME);
		return -EINVAL;
	}
	return zsn_file_verify_rw(file, 1, pos, len);
}

ssize_t write(struct file *file, char *buf, size_t len, loff_t *ppos)
{
	int err = write_allowed(file, *ppos, len);
	if (err)
		return err;
	// A frozen filesystem holds the worker back here until it is thawed.
	file_start_write(file);
	ssize_t ret = write_entry(file, buf, len, ppos);
	file_end_write(file);
	return ret;
}

// As the loop driver writes its pages: an iterator over them straight into
// the file's write_iter, with the checks and freeze protection of write().
// `kflags` adds IOCB_DIRECT for a direct write.
static ssize_t write_pages(struct file *file, const struct bio_vec *vec, unsigned int nr, size_t len, loff_t *ppos,
			   int kflags)
{
	int err = write_allowed(file, *ppos, len);
	if (err)
		return err;
	struct iov_iter iter;
	iov_iter_init_bvec(&iter, ITER_SOURCE, vec, nr, len);
	file_start_write(file);
	ssize_t ret = iter_transfer(ITER_SOURCE, file, &iter, ppos, kflags);
	file_end_write(file);
	return ret;
}

// Whether a write of these segments may be direct: the file takes direct
// I/O and the position, the length and every segment are aligned as it
// needs.
static bool pages_direct_ok(struct file *file, const struct bio_vec *vec, unsigned int nr, size_t len,
			    loff_t pos)
{
	const unsigned int align = file ? file_dio_align(file) : 0;
	if (!align || !nr)
		return false;
	u64 bits = (u64)pos | len;
	for (unsigned int i = 0; i < nr; i++)
		bits |= vec[i].bv_offset | vec[i].bv_len;
	return (bits & (align - 1)) == 0;
}

// A direct write the file refuses before anything moved (-EINVAL: its
// filesystem wants more alignment than its device's block size) goes again
// through the page cache.
static ssize_t write_pages_direct(struct file *file, const struct bio_vec *vec, unsigned int nr, size_t len,
				  loff_t *ppos)
{
	ssize_t ret = write_pages(file, vec, nr, len, ppos, IOCB_DIRECT);
	if (ret == -EINVAL)
		ret = write_pages(file, vec, nr, len, ppos, 0);
	return ret;
}

static void report_read_failure(loff_t off, ssize_t s, ssize_t need, ssize_t ret)
{
	if (ret > s)
		printk(KERN_ERR "%s: ERROR: An IO error occurred while reading from file: offset %llu, length "
				"%ld\n, needed %ld, got %ld\n",
		       DRIVER_NAME, (unsigned long long)off, s, need, ret);
	else
		printk(KERN_ERR "%s: ERROR: An error occurred while reading from file: offset %llu, length %ld, "
				"got %ld, needed %ld\n",
		       DRIVER_NAME, (unsigned long long)off, s, ret, need);
}

static void report_write_failure(loff_t off, ssize_t s, ssize_t ret, const char *m_buf)
{
	if (ret > s)
		printk(KERN_ERR "%s: ERROR: An IO error occurred while writing to file: offset %llu, length %ld\n",
		       DRIVER_NAME, (unsigned long long)off, s);
	else if (ret == -ENOSPC)
		printk(KERN_ERR "%s: ERROR: Out of space on file: offset %llu, length %ld\n", DRIVER_NAME,
		       (unsigned long long)off, s);
	else
		printk(KERN_ERR "%s: ERROR: An error occurred while writing to file: offset %llu, length %ld, "
				"got %ld @ %p\n",
		       DRIVER_NAME, (unsigned long long)off, s, ret, m_buf);
}

// The worker hands out slots past the end of the file without writing
// them: the file grows over them only as their blocks land, and whatever it
// has not grown over yet reads as zeros, as the holes it grows over do. A
// read that stops at the end of the file gets zeros for the bytes it asked
// beyond it (true), or the read fell short for another reason (false).
static bool stopped_at_end(struct file *file, ssize_t ret, loff_t pos)
{
	return ret >= 0 && file_size_read(file) <= pos + ret;
}

static bool zero_user(char *ubuf, size_t len)
{
	static const char zeros[512] = {};
	for (size_t done = 0; done < len;) {
		const size_t n = len - done < sizeof(zeros) ? len - done : sizeof(zeros);
		if (copy_to_user(ubuf + done, zeros, (unsigned long)n))
			return false;
		done += n;
	}
	return true;
}

// Zeroes the segments' bytes from `from` on.
static void zero_pages_from(const struct bio_vec *vec, unsigned int nr, size_t from)
{
	for (unsigned int i = 0; i < nr; i++) {
		const size_t len = vec[i].bv_len;
		if (from < len)
			memset((char *)page_address(vec[i].bv_page) + vec[i].bv_offset + from, 0, len - from);
		from = from > len ? from - len : 0;
	}
}

ssize_t buf_to_file_f_op(int rw, struct file *file, char *m_buf, loff_t pos, ssize_t s, ssize_t need)
{
	if (!file) {
		printk(KERN_ERR "%s: ERROR: An IO error occurred: file no longer exists.", DRIVER_NAME);
		return 0;
	}
	loff_t off = pos;
	ssize_t ret = rw ? write(file, m_buf, (size_t)s, &off) : read(file, m_buf, (size_t)s, &off);
	if (ret == s)
		return s;
	// More than was asked for cannot have landed in the buffer: a broken
	// transfer, never a success.
	if (ret >= need && ret < s)
		return ret;
	if (!rw && ret < need && stopped_at_end(file, ret, pos) && zero_user(m_buf + ret, (size_t)(need - ret)))
		return need;
	if (rw)
		report_write_failure(off, s, ret, m_buf);
	else
		report_read_failure(off, s, need, ret);
	return 0;
}

bool file_takes_pages(struct file *file)
{
	return file && file_has_write_iter(file);
}

bool file_gives_pages(struct file *file)
{
	return file && file_has_read_iter(file);
}

static ssize_t read_pages(struct file *file, const struct bio_vec *vec, unsigned int nr, size_t len, loff_t *ppos)
{
	int err = zsn_file_verify_rw(file, 0, *ppos, len);
	if (err)
		return err;
	struct iov_iter iter;
	iov_iter_init_bvec(&iter, ITER_DEST, vec, nr, len);
	return iter_transfer(ITER_DEST, file, &iter, ppos);
}

// One vectored transfer of kernel pages; a short one is a failure (logged),
// its count returned so the caller can tell whose bytes moved.
static ssize_t pages_transfer(int rw, struct file *file, const struct bio_vec *vec, unsigned int nr, size_t len,
			      loff_t pos, bool direct)
{
	if (!file) {
		printk(KERN_ERR "%s: ERROR: An IO error occurred: file no longer exists.", DRIVER_NAME);
		return 0;
	}
	loff_t off = pos;
	ssize_t ret = !rw     ? read_pages(file, vec, nr, len, &off)
		      : direct ? write_pages_direct(file, vec, nr, len, &off)
			       : write_pages(file, vec, nr, len, &off, 0);
	if (ret == (ssize_t)len)
		return ret;
	if (!rw && ret < (ssize_t)len && stopped_at_end(file, ret, pos)) {
		zero_pages_from(vec, nr, (size_t)(ret > 0 ? ret : 0));
		return (ssize_t)len;
	}
	if (rw)
		report_write_failure(off, (ssize_t)len, ret,
				     (const char *)page_address(vec[0].bv_page) + vec[0].bv_offset);
	else
		report_read_failure(off, (ssize_t)len, (ssize_t)len, ret);
	return ret > 0 && ret < (ssize_t)len ? ret : 0;
}

ssize_t pages_read_outcome(struct file *file, const struct bio_vec *vec, unsigned int nr, size_t len, loff_t pos,
			   ssize_t ret)
{
	if (ret == (ssize_t)len)
		return ret;
	if (ret < (ssize_t)len && stopped_at_end(file, ret, pos)) {
		zero_pages_from(vec, nr, (size_t)(ret > 0 ? ret : 0));
		return (ssize_t)len;
	}
	report_read_failure(pos + (ret > 0 ? ret : 0), (ssize_t)len, (ssize_t)len, ret);
	return ret > 0 && ret < (ssize_t)len ? ret : 0;
}

unsigned int pages_direct_read_align(struct file *file)
{
	return file_gives_pages(file) ? file_dio_align(file) : 0;
}

ssize_t pages_from_file_async(struct file *file, struct kiocb *kiocb, struct iov_iter *iter,
			      const struct bio_vec *vec, unsigned int nr, size_t len, loff_t pos,
			      zsn_kiocb_done_fn done)
{
	int err = zsn_file_verify_rw(file, 0, pos, len);
	if (err)
		return err;
	init_sync_kiocb_wrapper(kiocb, file);
	kiocb_set_flags(kiocb, iocb_flags(file) | IOCB_DIRECT);
	kiocb_set_pos(kiocb, pos);
	kiocb_set_complete(kiocb, done);
	iov_iter_init_bvec(iter, ITER_DEST, vec, nr, len);
	ssize_t ret = file_op_read_iter(file, kiocb, iter);
	if (ret == -EINVAL) {
		// Its filesystem wants more alignment than its device's block size.
		loff_t off = pos;
		ret = read_pages(file, vec, nr, len, &off);
	}
	return ret;
}

ssize_t pages_to_file(struct file *file, const struct bio_vec *vec, unsigned int nr, size_t len, loff_t pos)
{
	return pages_transfer(1, file, vec, nr, len, pos, pages_direct_ok(file, vec, nr, len, pos));
}

ssize_t pages_from_file(struct file *file, const struct bio_vec *vec, unsigned int nr, size_t len, loff_t pos)
{
	return pages_transfer(0, file, vec, nr, len, pos, false);
}

ssize_t flush_ub(struct file *file, struct user_buffer *ub, int reset)
{
	if (!ub->dirty)
		return 0;
	if (ub->pos == 0)
		return 0;
	const ssize_t held = ub->pos;
	ssize_t ret = buf_to_file_f_op(1, file, (char *)ub->addr, ub->file_pos - held, held, held);
	ub->dirty = 0;
	if (reset) {
		// Dropped even when the write failed: the session fails with it.
		ub->pos = 0;
		ub->used = 0;
		ub->file_pos = 0;
	}
	return ret == held ? held : -1;
}

// True when the window holds any of the file bytes [start, end).
static bool ub_holds_any(const struct user_buffer *ub, loff_t start, loff_t end)
{
	return ub->pos > 0 && start < end && start < ub->file_pos && ub->file_pos - ub->pos < end;
}

static void ub_drop(struct user_buffer *ub)
{
	ub->pos = 0;
	ub->file_pos = 0;
}

// Writes a dirty window back and empties it; the caller's bytes are newer.
static bool ub_flush_reset(struct file *file, struct user_buffer *ub)
{
	const ssize_t held = ub->pos;
	return flush_ub(file, ub, 1) == held;
}

ssize_t populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, ssize_t size)
{
	if (ub->dirty && ub->pos != 0 && !ub_flush_reset(file, ub))
		return -1;
	// The file may be older than the other window for these bytes: bring it
	// up to date first, keeping that window's copy (now clean).
	if (ub->peer && ub_write_back_over(file, ub->peer, pos, ub->size) != 0)
		return -1;
	ssize_t ret = buf_to_file_f_op(0, file, (char *)ub->addr, pos, ub->size, size);
	if (ret < size)
		return -1;
	ub->pos = (int)ret;
	ub->file_pos = pos + ret;
	return ret;
}

static char *bvec_kaddr(const struct bio_vec *bvec)
{
	return static_cast<char *>(page_address(bvec->bv_page)) + bvec->bv_offset;
}

int ub_write_back_over(struct file *file, struct user_buffer *ub, loff_t pos, loff_t len)
{
	if (!ub->dirty || !ub_holds_any(ub, pos, pos + len))
		return 0;
	const ssize_t held = ub->pos;
	return flush_ub(file, ub, 0) == held ? 0 : -1;
}

int ub_yield_to(struct file *file, struct user_buffer *ub, loff_t pos, loff_t len)
{
	if (ub->dirty && ub->pos != 0)
		return ub_flush_reset(file, ub) ? 0 : -1;
	if (ub_holds_any(ub, pos, pos + len))
		ub_drop(ub);
	return 0;
}

bool ub_holds_some(const struct user_buffer *ub, loff_t pos, loff_t len)
{
	return ub_holds_any(ub, pos, pos + len);
}

bool ub_holds(const struct user_buffer *ub, loff_t p, loff_t n)
{
	return ub->pos > 0 && ub->file_pos > p && ub->file_pos - ub->pos <= p && p + n <= ub->file_pos;
}

ssize_t bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos)
{
	const loff_t n = bvec->bv_len;
	for (int retry = 0;; retry++) {
		if (ub_holds(ub, pos, n)) {
			const char *src = (const char *)(ub->addr + (unsigned long)(pos - (ub->file_pos - ub->pos)));
			if (copy_from_user(bvec_kaddr(bvec), src, (unsigned long)n)) {
				printk(KERN_ERR "%s: ERROR: Error copying %ld bytes from user space at address %p!\n",
				       DRIVER_NAME, (long)n, src);
				return 0;
			}
			return n;
		}
		if (populate_ub(file, ub, pos, n) < 0)
			return -1;
		if (retry == 1)
			return 0;
	}
}

ssize_t bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos)
{
	const loff_t n = bvec->bv_len;
	unsigned long user_addr = ub->addr;
	loff_t file_diff = 0;

	// A segment larger than the window would run past the staging buffer.
	if (n > ub->size) {
		printk(KERN_ERR "%s: ERROR: segment of %ld bytes does not fit a window of %d bytes!\n", DRIVER_NAME,
		       (long)n, ub->size);
		return -1;
	}
	if (ub->pos != 0) {
		const loff_t e = ub->file_pos;
		const loff_t start = e - ub->pos;
		if (pos <= e && start <= pos && pos + n <= e + (ub->size - ub->pos)) {
			user_addr = ub->addr + (unsigned long)(pos - start);
			file_diff = e - pos;
		} else if (ub->dirty) {
			if (!ub_flush_reset(file, ub))
				return -1;
		} else {
			ub_drop(ub);
		}
	} else {
		// An empty window starts at the write whatever its end says.
		ub->file_pos = 0;
	}
	if (n == 0)
		return 0;

	// The other window must not keep serving the bytes this write replaces.
	// The other window (the read window: never dirty) must not keep
	// serving the bytes this write replaces.
	if (ub->peer && ub_yield_to(file, ub->peer, pos, n) != 0)
		return -1;

	if (copy_to_user((void *)user_addr, bvec_kaddr(bvec), (unsigned long)n)) {
		printk(KERN_ERR "%s: ERROR: Error copying %ld bytes to user space at address %p! PAGE_SIZE(%ld)\n",
		       DRIVER_NAME, (long)n, (void *)user_addr, (long)PAGE_SIZE);
		return 0;
	}
	ub->used = 1;
	ub->dirty = 1;
	if (pos + n > ub->file_pos) {
		ub->file_pos = pos + n;
		ub->pos += (int)(n - file_diff);
	}
	if (ub->pos == ub->size) {
		// Full: the bytes go to the file and stay as a clean copy.
		const ssize_t held = ub->pos;
		if (flush_ub(file, ub, 0) != held)
			return -1;
	}
	return n;
}

ssize_t bvec_to_file_f_op(u64 rw, struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos)
{
	if (rw == 1) {
		ssize_t ret = bvec_buffered_write(file, ub, bvec, pos);
		if (ret > 0)
			return ret;
		printk(KERN_ERR "%s: ERROR: An error occurred while writing to backing buffer!\n", DRIVER_NAME);
		return 0;
	}
	ssize_t ret = bvec_buffered_read(file, ub, bvec, pos);
	if (ret > 0)
		return ret;
	printk(KERN_ERR "%s: ERROR: An error occurred while reading from backing buffer!\n", DRIVER_NAME);
	return 0;
}

int kfc_check_backing_file(struct file *file)
{
	if (!file)
		return -EBADF;
	// Only a regular file has slots at fixed positions and freeze
	// protection for its writes.
	if (!file_is_regular(file)) {
		printk(KERN_ERR "%s: ERROR: backing file must be a regular file.\n", DRIVER_NAME);
		return -EINVAL;
	}
	if (!file_mode_read(file) || !file_mode_write(file)) {
		printk(KERN_ERR "%s: ERROR: backing file must be opened for reading and writing.\n", DRIVER_NAME);
		return -EBADF;
	}
	if (file_f_flags(file) & (ZSN_O_APPEND | ZSN_O_DIRECT)) {
		printk(KERN_ERR "%s: ERROR: backing file must not be opened for append or direct I/O.\n", DRIVER_NAME);
		return -EINVAL;
	}
	// The worker's own writes pass the write path unpreserved, recognised by
	// thread: a synchronous write would have the filesystem commit its
	// journal from this thread, and a snapshotted device's journal blocks
	// would change under the snapshot.
	if (iocb_flags(file) & (IOCB_DSYNC | IOCB_SYNC)) {
		printk(KERN_ERR "%s: ERROR: backing file must not be written synchronously (O_SYNC, O_DSYNC or a "
				"sync mount).\n",
		       DRIVER_NAME);
		return -EINVAL;
	}
	return 0;
}
