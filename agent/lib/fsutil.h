// File helpers of the agent: whole reads and writes that retry short
// transfers, directory creation, durable renames.
#ifndef ZSN_AGENT_FSUTIL_H
#define ZSN_AGENT_FSUTIL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace zsn::agent {

// Both return 0 or an errno.
int pwrite_all(int fd, const void *buf, size_t len, uint64_t off);
int pread_all(int fd, void *buf, size_t len, uint64_t off, size_t *got = nullptr);

void make_dirs(const std::string &path, mode_t mode = 0700);   // throws
std::string dir_of(const std::string &path);
std::string base_of(const std::string &path);
std::string absolute_path(const std::string &path);
bool exists(const std::string &path);
// Whether directory `dir` is `top` or lies below it, by device and inode:
// a symlink or bind mount of `top` is `top`. False when either cannot be
// examined (`dir` missing: the caller's own checks say so).
bool dir_within(const std::string &dir, const std::string &top);
// Syncs the directory holding `path`, so a rename there is durable.
void sync_dir_of(const std::string &path);
std::string read_text_file(const std::string &path);   // throws
void write_text_file_atomic(const std::string &path, const std::string &text);   // throws
std::string random_hex(size_t bytes);
// Seconds of a monotonic clock.
double now_seconds();
// Where block device major:minor is mounted (/proc/self/mountinfo): the
// first mount point, or "" when it is not mounted.
std::string mount_point_of(uint32_t major, uint32_t minor);

// An owned descriptor.
class Fd {
public:
	Fd() = default;
	explicit Fd(int fd) : fd_(fd) {}
	~Fd() { reset(); }
	Fd(Fd &&o) noexcept : fd_(o.release()) {}
	Fd &operator=(Fd &&o) noexcept
	{
		if (this != &o) {
			reset();
			fd_ = o.release();
		}
		return *this;
	}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	int get() const { return fd_; }
	explicit operator bool() const { return fd_ >= 0; }
	int release()
	{
		int f = fd_;
		fd_ = -1;
		return f;
	}
	void reset(int fd = -1);

private:
	int fd_ = -1;
};

} // namespace zsn::agent

#endif
