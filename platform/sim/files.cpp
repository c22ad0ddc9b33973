// Files of the model: descriptor lookup and reference counting, backing
// files on real host files with configurable entry points, synchronous
// kiocbs and iterators over one segment of the current process's memory.
#include <sim/files.h>

#include <sim/block.h>
#include <sim/context.h>
#include <sim/file_struct.h>
#include <sim/task.h>
#include <zsnplat/chrdev.h>
#include <zsnplat/mem.h>
#include <zsnplat/uaccess.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <climits>
#include <condition_variable>
#include <deque>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace sim::files {

struct HostFile {
	FileConfig cfg;
	std::string path;
	int fd = -1;
	struct file *file = nullptr;
	std::mutex lock;
	std::vector<Call> calls;
	bool removed = false;
	// The space limit now (cfg.space at creation), and reads that fail:
	// set while other threads use the file.
	std::atomic<int64_t> space{-1};
	std::atomic<loff_t> unreadable_from{0}, unreadable_len{0};
	// Asynchronous direct reads queued and not yet completed.
	std::atomic<long> async_pending{0};
	bool async_held = false;   // under the async reads' lock
};

} // namespace sim::files

using sim::files::Call;
using sim::files::HostFile;
using sim::files::Op;

namespace {

// The real layout of the opaque struct kiocb the core allocates. kiocb_of overlays it on that
// storage, so a field added here must still pass the size check below.
struct KiocbImpl {
	struct file *ki_filp;
	loff_t ki_pos;
	int ki_flags;
	int ki_ioprio;
	void *ki_complete;   // null: synchronous
};
static_assert(sizeof(KiocbImpl) <= sizeof(struct kiocb), "kiocb storage too small");

// Written by iter_start and tested by iter_of, so an iterator that skipped its init function stops
// the test instead of being used as a set of stray pointers.
constexpr uint32_t kIterMagic = 0x1f0e17e7U;

// ITER_UBUF: one segment of user memory; ITER_BVEC: segments of kernel
// pages (bvec set).
struct IovIterImpl {
	uint32_t magic;
	int data_source;     // ITER_SOURCE: a write takes data from it
	char *ubuf;
	size_t count;        // bytes left
	size_t iov_offset;   // bytes already consumed (ITER_BVEC: of the current segment)
	// Also picks the mode: null sends reads, writes and iter_advance down the ubuf path, non-null
	// down the page path.
	const struct bio_vec *bvec;
	unsigned long nr_segs;
};
static_assert(sizeof(IovIterImpl) <= sizeof(struct iov_iter), "iov_iter storage too small");

KiocbImpl *kiocb_of(struct kiocb *k) { return reinterpret_cast<KiocbImpl *>(k); }
const KiocbImpl *kiocb_of(const struct kiocb *k) { return reinterpret_cast<const KiocbImpl *>(k); }

IovIterImpl *iter_of(struct iov_iter *it)
{
	auto *i = reinterpret_cast<IovIterImpl *>(it);
	if (i->magic != kIterMagic)
		sim::bug("iov_iter %p was not set up (iov_iter_init_user)", (void *)it);
	return i;
}

// Tells model files from the rest by their sim_type string. A null file or another type gives
// null, which the entry points below take as "try the character device table" or "has no such
// operation".
HostFile *host_of(const struct file *file)
{
	if (file && std::strcmp(file->sim_type, "host") == 0)
		return static_cast<HostFile *>(file->impl);
	return nullptr;
}

// A write reaching a file whose filesystem is frozen, or freezing with no
// protected write left in progress, took no freeze protection: a protected
// one waits at the gate, or is one of the writes the freeze waits for. ext4
// warns about it (ext4_journal_check_start) and dirties pages of a frozen
// filesystem: the model stops the test.
void check_not_frozen(HostFile *h, const char *op)
{
	struct super_block *sb = h->cfg.sb;
	if (!sb)
		return;
	// The gate lock makes the two fields one snapshot: a freeze changes frozen, and writers come
	// and go, under the same lock.
	std::lock_guard<std::mutex> g(sb->gate);
	if (sb->frozen && !sb->writers)
		sim::bug("%s of %s on a frozen filesystem without freeze protection (file_start_write)", op,
			 h->path.c_str());
}

// Returns the table unchecked, and it may be null. Callers test f_op_chr or go through
// file_has_read/file_has_write first.
const struct zsn_file_handlers *chr_of(const struct file *file)
{
	return static_cast<const struct zsn_file_handlers *>(file->f_op_chr);
}

// The entry points call this after the operation, so the list holds results and is ordered by
// completion rather than by start.
void record(HostFile *h, const Call &c)
{
	std::lock_guard<std::mutex> g(h->lock);
	h->calls.push_back(c);
}

// Asks the host each time instead of caching, so growth through pwrite, ftruncate or write_host
// shows up at once.
off_t host_size(HostFile *h)
{
	struct stat st;
	if (::fstat(h->fd, &st) != 0)
		sim::bug("backing file %s: fstat failed: %s", h->path.c_str(), std::strerror(errno));
	return st.st_size;
}

bool misaligned_direct(loff_t pos, size_t len, const void *buf)
{
	// ORing the three values keeps any low bit set in one of them, so a single mask checks them
	// all. Position 1024 and length 512 with a 512-aligned buffer give 0; a length of 100 leaves
	// low bits and is refused.
	return ((uint64_t)pos | len | (uintptr_t)buf) & 511;
}

constexpr size_t kChunk = 64 * 1024;

// The data path of a file read: the bytes go to user memory through the
// checked copy, so an unmapped byte ends the transfer there. A read that
// moved nothing because of a fault is -EFAULT, as in the kernel.
// A read that touches the stretch made to fail (fail_reads) fails whole.
bool unreadable(HostFile *h, loff_t pos, size_t len)
{
	const loff_t bad = h->unreadable_from.load(), bad_len = h->unreadable_len.load();
	// Half-open overlap test: with a stretch of 512 bytes at 4096, a read of 4096 bytes at 0 ends
	// where it begins and passes, while one byte more fails.
	return bad_len && pos < bad + bad_len && bad < pos + (loff_t)len;
}

ssize_t do_read(HostFile *h, loff_t pos, char *ubuf, size_t len, int ki_flags)
{
	if ((ki_flags & IOCB_DIRECT) && misaligned_direct(pos, len, ubuf))
		return -EINVAL;
	if (pos < 0)
		return -EINVAL;
	off_t size = host_size(h);
	// End of file is decided before the injected failure, so a read starting at or past the end
	// returns 0 even inside a failing stretch.
	if (pos >= size || !len)
		return 0;
	if (unreadable(h, pos, len))
		return -EIO;
	// Clips to what the file holds: 1000 bytes asked at 3500 of a 4096-byte file gives 596. The
	// bounce buffer below never needs to exceed one chunk, as each round moves at most kChunk.
	size_t avail = std::min(len, (size_t)(size - pos));
	std::vector<char> buf(std::min(avail, kChunk));
	size_t copied = 0;
	bool fault = false;
	while (copied < avail) {
		size_t n = std::min(avail - copied, kChunk);
		ssize_t got = ::pread(h->fd, buf.data(), n, pos + (off_t)copied);
		if (got < 0)
			return -EIO;
		if (got == 0)
			break;
		unsigned long missed = _copy_to_user(ubuf + copied, buf.data(), (unsigned long)got);
		// _copy_to_user returns the bytes it could not copy, so only those that arrived count.
		// With 4096 read and 1000 missed, copied grows by 3096 and the loop ends.
		copied += (size_t)got - missed;
		if (missed) {
			fault = true;
			break;
		}
	}
	// A fault after some progress is reported as a short read; the caller sees -EFAULT only when
	// its next read starts on the bad byte.
	if (!copied && fault)
		return -EFAULT;
	return (ssize_t)copied;
}

// Where a write goes and how much of it the file takes: 1 when some, else
// 0 (nothing asked) or the error.
ssize_t write_limits(HostFile *h, loff_t *pos, size_t *len, int ki_flags, loff_t *pos_used)
{
	// Append replaces the caller's position with the current end of file. pos_used hands the real
	// start back, so the callers can advance from it and record it, and it is filled in before any
	// error below.
	if (ki_flags & IOCB_APPEND)
		*pos = host_size(h);
	*pos_used = *pos;
	if (*pos < 0)
		return -EINVAL;
	if (!*len)
		return 0;
	const int64_t space = h->space.load();
	// The limit is an end offset, not a count of bytes used, so overwriting below it keeps
	// working. With space 4096, a write of 200 bytes at 4000 is cut to 96 and one at 4096 gets
	// -ENOSPC. A negative value means no limit.
	if (space >= 0) {
		if (*pos >= space)
			return -ENOSPC;
		*len = std::min(*len, (size_t)(space - *pos));
	}
	// Same clipping for the range that fails, applied after the space limit; a write starting past
	// both therefore reports -ENOSPC. Negative bad_from switches it off.
	if (h->cfg.bad_from >= 0) {
		if (*pos >= h->cfg.bad_from)
			return -EIO;
		*len = std::min(*len, (size_t)(h->cfg.bad_from - *pos));
	}
	return 1;
}

// The data path of a file write, with the file's space limit: what fits is
// written and counted, a write that starts past the limit is -ENOSPC.
ssize_t do_write(HostFile *h, loff_t pos, const char *ubuf, size_t len, int ki_flags, loff_t *pos_used)
{
	if ((ki_flags & IOCB_DIRECT) && misaligned_direct(pos, len, ubuf))
		return -EINVAL;
	// May move pos for an append and shorten len, so everything after this line must use the
	// updated values.
	ssize_t err = write_limits(h, &pos, &len, ki_flags, pos_used);
	if (err <= 0)
		return err;
	std::vector<char> buf(std::min(len, kChunk));
	size_t done = 0;
	bool fault = false;
	while (done < len) {
		size_t n = std::min(len - done, kChunk);
		unsigned long missed = _copy_from_user(buf.data(), ubuf + done, (unsigned long)n);
		// The part of the chunk before a fault is still written, so the file receives each byte
		// that could be read from the user before the transfer stops.
		size_t c = n - missed;
		size_t w = 0;
		// pwrite may take less than asked; the inner loop finishes the chunk before the buffer is
		// refilled, else the rest of it would be lost.
		while (w < c) {
			ssize_t put = ::pwrite(h->fd, buf.data() + w, c - w, pos + (off_t)(done + w));
			// Bytes that already reached the file win over the error, so the caller advances by
			// what was really written and -EIO appears only when nothing was.
			if (put < 0)
				return done + w ? (ssize_t)(done + w) : -EIO;
			w += (size_t)put;
		}
		done += c;
		if (missed) {
			fault = true;
			break;
		}
	}
	if (!done && fault)
		return -EFAULT;
	return (ssize_t)done;
}

// The segments of a page iterator from where it stands, up to `len` bytes,
// as host memory: the pages are the kernel's, no fault can happen.
std::vector<struct iovec> bvec_iovecs(const IovIterImpl *it, size_t len)
{
	// Example: two segments of 4096 bytes, iov_offset 1000 and len 5000 give one piece of 3096
	// bytes starting 1000 into the first segment, and one of 1904 from the second.
	std::vector<struct iovec> v;
	size_t skip = it->iov_offset;
	for (unsigned long i = 0; i < it->nr_segs && len; i++) {
		const struct bio_vec &b = it->bvec[i];
		if (!b.bv_page)
			sim::bug("iov_iter_bvec: segment %lu has no page", i);
		if (b.bv_offset + b.bv_len > PAGE_SIZE)
			sim::bug("iov_iter_bvec: segment %lu runs past its page", i);
		// Passes segments that are already consumed, and empty ones, which would otherwise add
		// zero-length pieces.
		if (skip >= b.bv_len) {
			skip -= b.bv_len;
			continue;
		}
		size_t n = std::min((size_t)b.bv_len - skip, len);
		v.push_back({static_cast<char *>(page_address(b.bv_page)) + b.bv_offset + skip, n});
		len -= n;
		// The offset applies only to the segment the iterator stands in; later ones are taken from
		// their start.
		skip = 0;
	}
	return v;
}

// Moves the iterator on by `n` bytes, as iov_iter_advance.
void iter_advance(IovIterImpl *it, size_t n)
{
	it->count -= n;
	// For user memory the base pointer stays put and only the offset grows, which is why callers
	// pass ubuf + iov_offset.
	if (!it->bvec) {
		it->iov_offset += n;
		return;
	}
	// Restarts the count from the head of the current segment. At offset 1000 in a 4096-byte
	// segment, moving 4000 gives 5000, so one segment is passed and iov_offset becomes 904. A
	// segment used up exactly is stepped over too.
	n += it->iov_offset;
	while (it->nr_segs && n >= it->bvec->bv_len) {
		n -= it->bvec->bv_len;
		it->bvec++;
		it->nr_segs--;
	}
	it->iov_offset = n;
}

// The data path of a write from kernel pages: as do_write, without user
// memory in the way.
// A direct write from pages, as iomap_dio_rw checks it: position, length
// and every segment aligned to the device's logical block size, else
// -EINVAL before anything moves. The model has no page cache, so the page
// cache write-back and invalidation around it have nothing to do.
ssize_t direct_bvec_refusal(HostFile *h, loff_t pos, const IovIterImpl *it)
{
	// Must be a power of two, since align - 1 serves as the mask below. Alignment comes from the
	// file's configuration here, not from the fixed 512 of misaligned_direct.
	const unsigned int align = h->cfg.dio_align;
	if (!align)
		sim::bug("write_iter: direct I/O to %s, which takes none (file_dio_align is 0)", h->path.c_str());
	if (h->cfg.dio_refused)
		return -EINVAL;
	// Collects the low bits of everything that has to be aligned. With align 4096, one segment at
	// page offset 512 leaves bit 512 set and refuses the whole write.
	uint64_t bits = (uint64_t)pos | it->count | it->iov_offset;
	for (unsigned long i = 0; i < it->nr_segs; i++)
		bits |= it->bvec[i].bv_offset | it->bvec[i].bv_len;
	return bits & (align - 1) ? -EINVAL : 0;
}

ssize_t do_write_bvec(HostFile *h, loff_t pos, const IovIterImpl *it, int ki_flags, loff_t *pos_used)
{
	if (ki_flags & IOCB_DIRECT) {
		ssize_t refused = direct_bvec_refusal(h, pos, it);
		// write_limits has not run yet on this path, so the position is stored here for the
		// caller, which records it for refused writes too.
		if (refused) {
			*pos_used = pos;
			return refused;
		}
	}
	size_t len = it->count;
	ssize_t err = write_limits(h, &pos, &len, ki_flags, pos_used);
	if (err <= 0)
		return err;
	// Built from the clipped len, not it->count, so pieces past the space limit never reach
	// pwritev.
	std::vector<struct iovec> v = bvec_iovecs(it, len);
	size_t done = 0, first = 0;
	while (done < len) {
		// The host takes at most IOV_MAX pieces a call; longer lists go out over several rounds of
		// the loop.
		ssize_t put = ::pwritev(h->fd, v.data() + first, (int)std::min<size_t>(v.size() - first, IOV_MAX),
					pos + (off_t)done);
		if (put < 0)
			return done ? (ssize_t)done : -EIO;
		done += (size_t)put;
		// Step over what went out.
		for (size_t p = (size_t)put; p && first < v.size();) {
			// With pieces of 3096 and 1904 bytes and 4000 written, the first is passed and the
			// second is left with its base moved by 904 and 1000 bytes to go.
			if (p >= v[first].iov_len) {
				p -= v[first].iov_len;
				first++;
			} else {
				v[first].iov_base = static_cast<char *>(v[first].iov_base) + p;
				v[first].iov_len -= p;
				p = 0;
			}
		}
	}
	return (ssize_t)done;
}

// A direct read into pages: as a write, aligned to the device's logical
// block size or -EINVAL. No page cache to write back first.
ssize_t direct_read_refusal(HostFile *h, loff_t pos, const IovIterImpl *it)
{
	if (!h->cfg.dio_align)
		sim::bug("read_iter: direct I/O from %s, which takes none (file_dio_align is 0)", h->path.c_str());
	if (h->cfg.dio_refused)
		return -EINVAL;
	uint64_t bits = (uint64_t)pos | it->count | it->iov_offset;
	for (unsigned long i = 0; i < it->nr_segs; i++)
		bits |= it->bvec[i].bv_offset | it->bvec[i].bv_len;
	return bits & (h->cfg.dio_align - 1) ? -EINVAL : 0;
}

ssize_t do_read_bvec(HostFile *h, loff_t pos, const IovIterImpl *it, int ki_flags)
{
	(void)ki_flags;
	if (pos < 0)
		return -EINVAL;
	off_t size = host_size(h);
	if (pos >= size || !it->count)
		return 0;
	size_t avail = std::min(it->count, (size_t)(size - pos));
	if (unreadable(h, pos, avail))
		return -EIO;
	std::vector<struct iovec> v = bvec_iovecs(it, avail);
	ssize_t got = ::preadv(h->fd, v.data(), (int)std::min<size_t>(v.size(), IOV_MAX), pos);
	return got < 0 ? -EIO : got;
}

void zero_host(HostFile *h, off_t off, off_t len)
{
	// Negative lengths do occur: file_op_fallocate passes one when its range starts past the end
	// of the file.
	if (len <= 0)
		return;
	// A punched hole reads back as zeros and keeps the size. Where the host filesystem cannot
	// punch, zeros are written instead, and that could grow the file, so the range must already be
	// clipped to its size.
	if (::fallocate(h->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, len) == 0)
		return;
	std::vector<char> zeros((size_t)std::min<off_t>(len, (off_t)kChunk));
	while (len > 0) {
		size_t n = (size_t)std::min<off_t>(len, (off_t)zeros.size());
		if (::pwrite(h->fd, zeros.data(), n, off) != (ssize_t)n)
			sim::bug("backing file %s: zeroing failed: %s", h->path.c_str(), std::strerror(errno));
		off += (off_t)n;
		len -= (off_t)n;
	}
}

// Asynchronous direct reads: the model's disk under the file serves them
// in order on a thread of its own and completes each in interrupt context,
// as the direct-I/O completion runs from the bio's end.
struct AsyncRead {
	HostFile *h;
	struct kiocb *kiocb;
	IovIterImpl iter;   // the segments are the submitter's, kept until done
	loff_t pos;
};

struct AsyncReads {
	std::mutex lock;
	std::condition_variable cv;
	std::deque<AsyncRead> queue;
	bool started = false;
};

AsyncReads &async_reads()
{
	static AsyncReads *a = new AsyncReads;   // never destroyed: the thread outlives main's statics
	return *a;
}

void async_read_thread()
{
	AsyncReads &a = async_reads();
	for (;;) {
		AsyncRead r;
		{
			std::unique_lock<std::mutex> g(a.lock);
			a.cv.wait(g, [&] { return !a.queue.empty() && !a.queue.front().h->async_held; });
			r = a.queue.front();
			a.queue.pop_front();
		}
		const size_t asked = r.iter.count;
		ssize_t got = do_read_bvec(r.h, r.pos, &r.iter, IOCB_DIRECT);
		KiocbImpl *k = kiocb_of(r.kiocb);
		record(r.h, Call{Op::read_iter, r.pos, asked, (long)got, 0, k->ki_ioprio, k->ki_flags});
		auto done = reinterpret_cast<void (*)(struct kiocb *, long)>(k->ki_complete);
		// Once the completion runs the file may be let go: nothing of it
		// is touched afterwards.
		r.h->async_pending.fetch_sub(1);
		sim::IrqScope irq;
		done(r.kiocb, (long)got);
	}
}

ssize_t queue_async_read(HostFile *h, struct kiocb *kiocb, IovIterImpl *it, loff_t pos)
{
	AsyncReads &a = async_reads();
	h->async_pending.fetch_add(1);
	{
		std::lock_guard<std::mutex> g(a.lock);
		if (!a.started) {
			a.started = true;
			std::thread(async_read_thread).detach();
		}
		a.queue.push_back(AsyncRead{h, kiocb, *it, pos});
	}
	a.cv.notify_one();
	// The submission consumed the iterator, as iomap's does.
	iter_advance(it, it->count);
	return -EIOCBQUEUED;
}

void host_release(struct file *file)
{
	auto *h = static_cast<HostFile *>(file->impl);
	if (h->async_pending.load())
		sim::bug("backing file %s released with %ld asynchronous reads in flight", h->path.c_str(),
			 h->async_pending.load());
	::close(h->fd);
	::unlink(h->path.c_str());
	delete h;
	delete file;
}

std::mutex dir_lock;
std::string *temp_dir;
unsigned long file_seq;

std::string new_path(const std::string &name)
{
	std::lock_guard<std::mutex> g(dir_lock);
	// The directory is made on first use and shared by all files of the run; dir_lock covers both
	// this and the sequence number that keeps equal names apart.
	if (!temp_dir) {
		const char *tmp = std::getenv("TMPDIR");
		std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zsn-sim-files-XXXXXX";
		// mkdtemp rewrites the X characters in place, so it needs a writable, null-terminated
		// copy.
		std::vector<char> buf(tmpl.begin(), tmpl.end());
		buf.push_back(0);
		if (!::mkdtemp(buf.data()))
			sim::bug("sim::files: cannot create a temporary directory: %s", std::strerror(errno));
		temp_dir = new std::string(buf.data());
		// rmdir removes only an empty directory, so it relies on host_release having unlinked the
		// files. The string is never freed, which keeps it valid for this handler.
		std::atexit([] { ::rmdir(temp_dir->c_str()); });
	}
	return *temp_dir + "/" + name + "-" + std::to_string(++file_seq);
}

} // namespace

namespace sim::files {

HostFile *create(const FileConfig &config)
{
	auto *h = new HostFile;
	h->cfg = config;
	h->space.store(config.space);
	h->path = new_path(config.name);
	// O_EXCL makes a name that already exists an error rather than a silent reuse of old content.
	h->fd = ::open(h->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (h->fd < 0)
		sim::bug("sim::files::create: %s: %s", h->path.c_str(), std::strerror(errno));
	auto *f = new struct file;
	f->f_flags = config.f_flags;
	f->impl = h;
	f->sim_type = "host";
	f->sim_release = host_release;
	h->file = f;
	return h;
}

struct file *file_of(HostFile *h) { return h->file; }
std::string path(HostFile *h) { return h->path; }

// The descriptor takes a reference of its own, which close gives back. Numbers start at 3, past
// the standard streams, and the lowest free one is used: with 3, 4 and 6 open the result is 5.
int install_file(Process *proc, struct file *file)
{
	std::lock_guard<std::mutex> g(proc->fd_lock);
	int fd = 3;
	while (proc->fds.count(fd))
		fd++;
	file->refs.fetch_add(1);
	proc->fds[fd] = file;
	return fd;
}

int install(Process *proc, HostFile *h) { return install_file(proc, h->file); }

void close(Process *proc, int fd)
{
	struct file *file;
	{
		std::lock_guard<std::mutex> g(proc->fd_lock);
		auto it = proc->fds.find(fd);
		if (it == proc->fds.end())
			sim::bug("sim::files::close: descriptor %d is not open", fd);
		file = it->second;
		proc->fds.erase(it);
	}
	// Dropped after fd_lock is released, since the last reference runs the file's release
	// function.
	fput(file);
}

// Gives up the reference that does not belong to a descriptor. Open descriptors keep the file
// usable until they are closed.
void remove(HostFile *h)
{
	{
		std::lock_guard<std::mutex> g(h->lock);
		if (h->removed)
			sim::bug("sim::files::remove: %s removed twice", h->path.c_str());
		h->removed = true;
	}
	// Must follow the end of the guard's scope: this call may delete h, and with it the mutex the
	// guard would still have to unlock.
	fput(h->file);
}

// Goes straight to the host file, so injected read failures do not apply and nothing is recorded.
// A read past the end shortens the result; a failed one empties it.
std::vector<uint8_t> read_back(HostFile *h, loff_t offset, size_t len)
{
	std::vector<uint8_t> out(len);
	ssize_t got = ::pread(h->fd, out.data(), len, offset);
	out.resize(got > 0 ? (size_t)got : 0);
	return out;
}

// Ignores the space limit, bad_from and the freeze check, and leaves no entry in the call list.
void write_host(HostFile *h, loff_t offset, const void *data, size_t len)
{
	if (::pwrite(h->fd, data, len, offset) != (ssize_t)len)
		sim::bug("sim::files::write_host: %s: %s", h->path.c_str(), std::strerror(errno));
}

uint64_t size(HostFile *h) { return (uint64_t)host_size(h); }

void set_space(HostFile *h, int64_t space) { h->space.store(space); }

void fail_reads(HostFile *h, loff_t offset, loff_t len)
{
	h->unreadable_len.store(0);
	h->unreadable_from.store(offset);
	h->unreadable_len.store(len);
}

void hold_async_reads(HostFile *h, bool hold)
{
	AsyncReads &a = async_reads();
	{
		std::lock_guard<std::mutex> g(a.lock);
		h->async_held = hold;
	}
	a.cv.notify_all();
}

void clear_faults(HostFile *h) { h->unreadable_len.store(0); }

std::vector<Call> calls(HostFile *h)
{
	std::lock_guard<std::mutex> g(h->lock);
	// Returns a copy made under the lock, so a test can walk it while other threads go on
	// recording.
	return h->calls;
}

size_t count(HostFile *h, Op op)
{
	std::lock_guard<std::mutex> g(h->lock);
	return (size_t)std::count_if(h->calls.begin(), h->calls.end(), [&](const Call &c) { return c.op == op; });
}

void reset_calls(HostFile *h)
{
	std::lock_guard<std::mutex> g(h->lock);
	h->calls.clear();
}

long refs(const struct file *file) { return file->refs.load(); }

void set_fl(HostFile *h, unsigned int flags)
{
	// SETFL_MASK of fs/fcntl.c: O_APPEND | O_NONBLOCK | O_NDELAY | FASYNC |
	// O_DIRECT | O_NOATIME, with this model's numbers.
	constexpr unsigned int kSetflMask = ZSN_O_APPEND | ZSN_O_DIRECT | 04000U | 020000U | 01000000U;
	struct file *f = h->file;
	// Only bits inside the mask change; the others keep their value from creation, whatever the
	// caller passes.
	f->f_flags = (f->f_flags & ~kSetflMask) | (flags & kSetflMask);
}

} // namespace sim::files

extern "C" {

struct file *fget(unsigned int fd)
{
	sim::Process *proc = sim::current_task()->process;
	std::lock_guard<std::mutex> g(proc->fd_lock);
	auto it = proc->fds.find((int)fd);
	if (it == proc->fds.end())
		return nullptr;
	// Taken while fd_lock is held: otherwise a close on another thread could drop the last
	// reference between the lookup and this line. The caller owes an fput.
	it->second->refs.fetch_add(1);
	return it->second;
}

void fput(struct file *file)
{
	// fetch_sub returns the old count, so exactly one caller sees left reach 0 and runs the
	// release.
	long left = file->refs.fetch_sub(1) - 1;
	if (left < 0)
		sim::bug("fput: file %p has no references left", (void *)file);
	if (left == 0 && file->sim_release)
		file->sim_release(file);
}

unsigned int file_f_flags(const struct file *file) { return file->f_flags; }

int zsn_iocb_flags(struct file *file)
{
	int res = 0;
	if (file->f_flags & ZSN_O_APPEND)
		res |= IOCB_APPEND;
	if (file->f_flags & ZSN_O_DIRECT)
		res |= IOCB_DIRECT;
	if (file->f_flags & ZSN_O_DSYNC)
		res |= IOCB_DSYNC;
	if (file->f_flags & ZSN___O_SYNC)
		res |= IOCB_SYNC;
	return res;
}

bool file_has_read(const struct file *file)
{
	if (HostFile *h = host_of(file))
		return h->cfg.read;
	return file->f_op_chr && chr_of(file)->read;
}

bool file_has_write(const struct file *file)
{
	if (HostFile *h = host_of(file))
		return h->cfg.write;
	return file->f_op_chr && chr_of(file)->write;
}

bool file_has_read_iter(const struct file *file)
{
	HostFile *h = host_of(file);
	return h && h->cfg.read_iter;
}

bool file_has_write_iter(const struct file *file)
{
	HostFile *h = host_of(file);
	return h && h->cfg.write_iter;
}

bool file_has_fallocate(const struct file *file)
{
	HostFile *h = host_of(file);
	return h && h->cfg.fallocate != sim::files::Fallocate::none;
}

ssize_t file_op_read(struct file *file, char *ubuf, size_t len, loff_t *ppos)
{
	sim::might_sleep("file read");
	HostFile *h = host_of(file);
	if (!h) {
		if (!file_has_read(file))
			sim::bug("file_op_read: file %p has no read entry point", (void *)file);
		return chr_of(file)->read(file, ubuf, len, ppos);
	}
	if (!h->cfg.read)
		sim::bug("file_op_read: %s has no read entry point", h->path.c_str());
	// The position moves only when bytes did; errors and end of file leave *ppos alone.
	loff_t pos = *ppos;
	ssize_t r = do_read(h, pos, ubuf, len, iocb_flags(file));
	if (r > 0)
		*ppos = pos + r;
	// The trailing values are the fallocate mode, the I/O priority and the kiocb flags; 0, -1 and
	// 0 here because a plain read has none of them.
	record(h, Call{Op::read, pos, len, (long)r, 0, -1, 0});
	return r;
}

ssize_t file_op_write(struct file *file, const char *ubuf, size_t len, loff_t *ppos)
{
	sim::might_sleep("file write");
	HostFile *h = host_of(file);
	if (!h) {
		if (!file_has_write(file))
			sim::bug("file_op_write: file %p has no write entry point", (void *)file);
		return chr_of(file)->write(file, ubuf, len, ppos);
	}
	if (!h->cfg.write)
		sim::bug("file_op_write: %s has no write entry point", h->path.c_str());
	check_not_frozen(h, "write");
	loff_t used;
	ssize_t r = do_write(h, *ppos, ubuf, len, iocb_flags(file), &used);
	// Counts from used, not from the old *ppos: an append to a 4096-byte file that writes 100
	// bytes leaves the position at 4196 wherever it was before.
	if (r > 0)
		*ppos = used + r;
	record(h, Call{Op::write, used, len, (long)r, 0, -1, 0});
	return r;
}

ssize_t file_op_read_iter(struct file *file, struct kiocb *kiocb, struct iov_iter *iter)
{
	sim::might_sleep("file read_iter");
	HostFile *h = host_of(file);
	if (!h || !h->cfg.read_iter)
		sim::bug("file_op_read_iter: file %p has no read_iter entry point", (void *)file);
	KiocbImpl *k = kiocb_of(kiocb);
	IovIterImpl *it = iter_of(iter);
	if (k->ki_filp != file)
		sim::bug("file_op_read_iter: the kiocb belongs to another file");
	if (it->data_source != ITER_DEST)
		sim::bug("file_op_read_iter: the iterator is a data source (ITER_SOURCE), a read needs ITER_DEST");
	loff_t pos = k->ki_pos;
	size_t asked = it->count;
	if (it->bvec && (k->ki_flags & IOCB_DIRECT)) {
		ssize_t refused = direct_read_refusal(h, pos, it);
		if (!refused && k->ki_complete && it->count && pos < host_size(h))
			return queue_async_read(h, kiocb, it, pos);
		if (refused) {
			record(h, Call{Op::read_iter, pos, asked, (long)refused, 0, k->ki_ioprio, k->ki_flags});
			return refused;
		}
	}
	ssize_t r = it->bvec ? do_read_bvec(h, pos, it, k->ki_flags)
			     : do_read(h, pos, it->ubuf + it->iov_offset, it->count, k->ki_flags);
	if (r > 0) {
		k->ki_pos = pos + r;
		iter_advance(it, (size_t)r);
	}
	record(h, Call{Op::read_iter, pos, asked, (long)r, 0, k->ki_ioprio, k->ki_flags});
	return r;
}

ssize_t file_op_write_iter(struct file *file, struct kiocb *kiocb, struct iov_iter *iter)
{
	sim::might_sleep("file write_iter");
	HostFile *h = host_of(file);
	if (!h || !h->cfg.write_iter)
		sim::bug("file_op_write_iter: file %p has no write_iter entry point", (void *)file);
	KiocbImpl *k = kiocb_of(kiocb);
	IovIterImpl *it = iter_of(iter);
	if (k->ki_filp != file)
		sim::bug("file_op_write_iter: the kiocb belongs to another file");
	if (it->data_source != ITER_SOURCE)
		sim::bug("file_op_write_iter: the iterator is a destination (ITER_DEST), a write needs ITER_SOURCE");
	check_not_frozen(h, "write_iter");
	size_t asked = it->count;
	loff_t used;
	ssize_t r = it->bvec ? do_write_bvec(h, k->ki_pos, it, k->ki_flags, &used)
			     : do_write(h, k->ki_pos, it->ubuf + it->iov_offset, it->count, k->ki_flags, &used);
	if (r > 0) {
		// As in file_op_write, an append makes used differ from the position the kiocb came with.
		k->ki_pos = used + r;
		iter_advance(it, (size_t)r);
	}
	record(h, Call{Op::write_iter, used, asked, (long)r, 0, k->ki_ioprio, k->ki_flags});
	return r;
}

long file_op_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	sim::might_sleep("file fallocate");
	HostFile *h = host_of(file);
	if (!h || h->cfg.fallocate == sim::files::Fallocate::none)
		sim::bug("file_op_fallocate: file %p has no fallocate entry point", (void *)file);
	check_not_frozen(h, "fallocate");
	long r;
	const int64_t space = h->space.load();
	// Only mode 0 and FALLOC_FL_ZERO_RANGE alone get past this; any further bit, such as
	// FALLOC_FL_KEEP_SIZE, is refused.
	if (h->cfg.fallocate == sim::files::Fallocate::eopnotsupp || (mode & ~FALLOC_FL_ZERO_RANGE)) {
		r = -EOPNOTSUPP;
	} else if (offset < 0 || len <= 0) {
		r = -EINVAL;
	} else if (space >= 0 && offset + len > space) {
		r = -ENOSPC;
	} else {
		off_t size = host_size(h);
		// Zeroes only the part below the current size; growth by ftruncate reads as zeros anyway.
		// For a 6000-byte file, offset 4096 and length 4096 clear 1904 bytes, then the file grows
		// to 8192.
		if (mode & FALLOC_FL_ZERO_RANGE)
			zero_host(h, offset, std::min<off_t>(offset + len, size) - offset);
		if (offset + len > size && ::ftruncate(h->fd, offset + len) != 0)
			r = -EIO;
		else
			r = 0;
	}
	record(h, Call{Op::fallocate, offset, (size_t)len, r, mode, -1, 0});
	return r;
}

loff_t file_size_read(const struct file *file)
{
	HostFile *h = host_of(file);
	if (!h)
		sim::bug("file_size_read: file %p is not a model file", (void *)file);
	return host_size(h);
}

unsigned int file_dio_align(const struct file *file)
{
	HostFile *h = host_of(file);
	return h ? h->cfg.dio_align : 0;
}

bool file_is_regular(const struct file *file)
{
	HostFile *h = host_of(file);
	return h && h->cfg.regular;
}

// A character device's file is taken as opened the ways its table serves.
bool file_mode_read(const struct file *file)
{
	HostFile *h = host_of(file);
	return h ? h->cfg.mode_read : file_has_read(file);
}

bool file_mode_write(const struct file *file)
{
	HostFile *h = host_of(file);
	return h ? h->cfg.mode_write : file_has_write(file);
}

// do_iter_read/do_iter_write: the mode, then rw_verify_area. No model file
// has FMODE_UNSIGNED_OFFSET, and no security module says no.
int zsn_file_verify_rw(struct file *file, int write, loff_t pos, size_t count)
{
	// Checked first, so a wrong open mode gives -EBADF even when the range is bad as well.
	if (!(write ? file_mode_write(file) : file_mode_read(file)))
		return -EBADF;
	if ((ssize_t)count < 0)
		return -EINVAL;
	if (pos < 0)
		return -EINVAL;
	// Adds as unsigned, where wrapping is defined, then looks at the sign: a position at the
	// largest loff_t plus a count of 1 turns negative and is refused.
	if ((loff_t)((uint64_t)pos + count) < 0)
		return -EINVAL;
	return 0;
}

// file_start_write: sb_start_write of the inode's filesystem, regular files
// only.
void zsn_file_start_write(struct file *file)
{
	sim::might_sleep("file_start_write");
	HostFile *h = host_of(file);
	// zsn_file_end_write tests the same condition, and cfg does not change after creation, so each
	// start that raised the writer count is matched by an end that lowers it.
	if (h && h->cfg.regular && h->cfg.sb)
		sim::fs::start_write(h->cfg.sb);
}

void zsn_file_end_write(struct file *file)
{
	HostFile *h = host_of(file);
	if (h && h->cfg.regular && h->cfg.sb)
		sim::fs::end_write(h->cfg.sb);
}

// Call it before the setters below: it wipes the whole structure, which also leaves ki_complete
// null and so makes the kiocb synchronous.
void kiocb_init_zero(struct kiocb *kiocb, struct file *file)
{
	std::memset(kiocb, 0, sizeof(*kiocb));
	kiocb_of(kiocb)->ki_filp = file;
}

void kiocb_set_flags(struct kiocb *kiocb, int flags) { kiocb_of(kiocb)->ki_flags = flags; }
void kiocb_set_ioprio(struct kiocb *kiocb, int ioprio) { kiocb_of(kiocb)->ki_ioprio = ioprio; }
void kiocb_set_pos(struct kiocb *kiocb, loff_t pos) { kiocb_of(kiocb)->ki_pos = pos; }
loff_t kiocb_pos(const struct kiocb *kiocb) { return kiocb_of(kiocb)->ki_pos; }
void kiocb_set_complete(struct kiocb *kiocb, zsn_kiocb_done_fn done)
{
	kiocb_of(kiocb)->ki_complete = reinterpret_cast<void *>(done);
}

static IovIterImpl *iter_start(struct iov_iter *iter, int direction, size_t count)
{
	auto *it = reinterpret_cast<IovIterImpl *>(iter);
	// Clearing leaves bvec null and iov_offset 0, so the result is a user memory iterator until
	// iov_iter_init_bvec sets the segments.
	std::memset(iter, 0, sizeof(*iter));
	it->magic = kIterMagic;
	it->data_source = direction;
	it->count = count;
	return it;
}

void iov_iter_init_user(struct iov_iter *iter, int direction, char *ubuf, size_t len)
{
	iter_start(iter, direction, len)->ubuf = ubuf;
}

void iov_iter_init_bvec(struct iov_iter *iter, int direction, const struct bio_vec *bvec, unsigned long nr_segs,
			size_t count)
{
	IovIterImpl *it = iter_start(iter, direction, count);
	// Keeps the pointer, not a copy; the array must stay valid and unchanged for as long as the
	// iterator is used.
	it->bvec = bvec;
	it->nr_segs = nr_segs;
	size_t total = 0;
	for (unsigned long i = 0; i < nr_segs; i++)
		total += bvec[i].bv_len;
	// Checked once here so the page paths can rely on the segments covering count. Segments
	// holding more than count are accepted.
	if (total < count)
		sim::bug("iov_iter_bvec: %zu bytes asked of segments holding %zu", count, total);
}

int ioprio_default(void) { return (2 << 13) | 4; }

} // extern "C"
