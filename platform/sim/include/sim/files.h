// Files of the model: descriptor tables, host-file-backed files with
// configurable entry points, and what tests need to make and check them.
#ifndef SIM_FILES_H
#define SIM_FILES_H

#include <zsnplat/file.h>

#include <cstdint>
#include <string>
#include <vector>

// Open flags beyond the contract's append and direct bits.
#define ZSN_O_DSYNC 010000U
#define ZSN___O_SYNC 04000000U
#define ZSN_O_SYNC (ZSN___O_SYNC | ZSN_O_DSYNC)

struct super_block;

namespace sim {
struct Process;
}

namespace sim::files {

enum class Fallocate {
	none,         // no fallocate entry point (file_has_fallocate is false)
	zero_range,   // FALLOC_FL_ZERO_RANGE (and mode 0) supported
	eopnotsupp,   // an entry point that answers -EOPNOTSUPP
};

struct FileConfig {
	bool read = false;        // the file's read entry point
	bool write = false;       // the file's write entry point
	bool read_iter = true;
	bool write_iter = true;
	Fallocate fallocate = Fallocate::zero_range;
	// The file cannot grow past this many bytes: a write that would end
	// beyond it stores what fits and returns the short count, one that
	// starts at or beyond it fails with -ENOSPC (fallocate: -ENOSPC). -1: no limit.
	int64_t space = -1;
	// Bytes from this offset on cannot be written (a medium error): a write
	// that reaches it stores what comes before and returns the short count,
	// one that starts there fails with -EIO. fallocate is not affected. -1: none.
	int64_t bad_from = -1;
	// What a direct transfer must be aligned to (file_dio_align): a disk's
	// logical block size. 0: the file takes no direct I/O. A direct write
	// from pages that is not aligned fails with -EINVAL, as iomap's does.
	unsigned int dio_align = 512;
	// Every direct write fails with -EINVAL before it moves anything, as on
	// a filesystem whose direct I/O wants more than its device's block size.
	bool dio_refused = false;
	unsigned int f_flags = 0; // open flags (ZSN_O_APPEND, ZSN_O_DIRECT, ZSN_O_DSYNC, ...)
	std::string name = "backing";
	// The open mode (FMODE_READ, FMODE_WRITE) and the inode's type: a
	// regular file, or something else (a FIFO, say) with the same entry points.
	bool mode_read = true;
	bool mode_write = true;
	bool regular = true;
	// The mounted model filesystem that holds the file, or null. Its freeze
	// holds back writers that take freeze protection (file_start_write); a
	// write, or fallocate, while it is frozen is one that took none, which
	// the model reports as the kernel's filesystems warn about it.
	struct super_block *sb = nullptr;
};

enum class Op { read, write, read_iter, write_iter, fallocate };

// One call of an entry point as the file saw it.
struct Call {
	Op op;
	loff_t pos;      // file position used (for an appending write: the end of file)
	size_t len;      // bytes asked for (fallocate: the length)
	long result;     // bytes moved or negative error
	int mode;        // fallocate mode, else 0
	int ioprio;      // the kiocb's priority (iter calls), else -1
	int ki_flags;    // the kiocb's flags (iter calls), else 0
};

struct HostFile;

// Creates a host file in a temporary directory with its struct file (one
// reference, owned by the handle).
HostFile *create(const FileConfig &config = FileConfig());
struct file *file_of(HostFile *h);
std::string path(HostFile *h);
// Installs the file in proc's descriptor table (taking a reference) and
// returns the descriptor; close() releases the descriptor's reference.
int install(Process *proc, HostFile *h);
int install_file(Process *proc, struct file *file);
void close(Process *proc, int fd);
// Drops the handle's reference; the host file is deleted when the last
// reference to the struct file goes.
void remove(HostFile *h);

// Host-side access for checks and set-up (bypasses the entry points).
std::vector<uint8_t> read_back(HostFile *h, loff_t offset, size_t len);
void write_host(HostFile *h, loff_t offset, const void *data, size_t len);
uint64_t size(HostFile *h);

// Faults while the file is in use. set_space: the space limit from now on
// (as FileConfig::space; the filesystem filling up under a writer).
// fail_reads: every read that overlaps [offset, offset+len) fails with
// -EIO, as a filesystem answers a read of a block its disk cannot read.
void set_space(HostFile *h, int64_t space);
void fail_reads(HostFile *h, loff_t offset, loff_t len);
void clear_faults(HostFile *h);
// Asynchronous direct reads of the file wait at its disk while held: a test
// can keep them in flight for as long as it needs.
void hold_async_reads(HostFile *h, bool hold);

std::vector<Call> calls(HostFile *h);
size_t count(HostFile *h, Op op);
void reset_calls(HostFile *h);

// References held on a struct file.
long refs(const struct file *file);

// fcntl(F_SETFL): only the flags the kernel lets it change (O_APPEND,
// O_NONBLOCK, O_DIRECT, O_NOATIME, FASYNC) take the new value.
void set_fl(HostFile *h, unsigned int flags);

} // namespace sim::files

#endif
