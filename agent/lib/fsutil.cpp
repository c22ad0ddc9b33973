/*
 * Wraps the POSIX file calls the agent needs, so that interrupted calls and short transfers are
 * dealt with here. The two positioned transfers hand back an errno; the text, directory and random
 * helpers throw through fail or fail_sys, and the small probes answer with a bool or an empty
 * string. Descriptors opened here live in an Fd, so an early return or a throw still closes them.
 * The atomic text write builds on the others: a full write, fsync, rename, then a sync of the
 * directory.
 */
#include "fsutil.h"

#include "errors.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zsn::agent {

void Fd::reset(int fd)
{
	if (fd_ >= 0)
		::close(fd_);
	fd_ = fd;
}

int pwrite_all(int fd, const void *buf, size_t len, uint64_t off)
{
	auto *p = static_cast<const char *>(buf);
	while (len) {
		ssize_t n = ::pwrite(fd, p, len, (off_t)off);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errno;
		}
		// A write of nothing with bytes still to go counts as a full device; otherwise the loop
		// would spin forever.
		if (n == 0)
			return ENOSPC;
		p += n;
		len -= (size_t)n;
		off += (uint64_t)n;
	}
	return 0;
}

int pread_all(int fd, void *buf, size_t len, uint64_t off, size_t *got)
{
	auto *p = static_cast<char *>(buf);
	size_t done = 0;
	while (done < len) {
		ssize_t n = ::pread(fd, p + done, len - done, (off_t)(off + done));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (got)
				*got = done;
			return errno;
		}
		// End of file is not an error here: the result is 0 and *got is short, so a caller that
		// needs all of len must compare the two.
		if (n == 0)
			break;
		done += (size_t)n;
	}
	if (got)
		*got = done;
	return 0;
}

void make_dirs(const std::string &path, mode_t mode)
{
	if (path.empty())
		return;
	std::string cur;
	size_t i = 0;
	// Creates each prefix in turn. For "/a/b" the prefixes are "" (skipped), "/a" and "/a/b"; then
	// i is 5, past the size of 4, and the loop ends.
	while (i <= path.size()) {
		size_t j = path.find('/', i);
		if (j == std::string::npos)
			j = path.size();
		cur = path.substr(0, j);
		if (!cur.empty() && ::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
			fail_sys("cannot create directory " + cur, errno);
		i = j + 1;
	}
	// mkdir gives EEXIST for a plain file too, so only this check proves that the path is a
	// directory.
	struct stat st;
	if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
		fail("not a directory: " + path);
}

std::string dir_of(const std::string &path)
{
	size_t s = path.rfind('/');
	if (s == std::string::npos)
		return ".";
	if (s == 0)
		return "/";
	return path.substr(0, s);
}

std::string base_of(const std::string &path)
{
	size_t s = path.rfind('/');
	return s == std::string::npos ? path : path.substr(s + 1);
}

std::string absolute_path(const std::string &path)
{
	if (path.empty() || path[0] == '/')
		return path;
	char buf[PATH_MAX];
	if (!::getcwd(buf, sizeof(buf)))
		fail_sys("cannot read the working directory", errno);
	return std::string(buf) + "/" + path;
}

bool dir_within(const std::string &dir, const std::string &top)
{
	struct stat t, st;
	if (::stat(top.c_str(), &t) != 0 || ::stat(dir.c_str(), &st) != 0)
		return false;
	// Up by "..", which leads out of a bind mount to where it is mounted,
	// so a bind mount of `top` shows as `top` itself on the way.
	Fd at(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
	if (!at)
		return false;
	for (int depth = 0; depth < 4096; depth++) {
		if (::fstat(at.get(), &st) != 0)
			return false;
		if (st.st_dev == t.st_dev && st.st_ino == t.st_ino)
			return true;
		Fd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
		struct stat us;
		if (!up || ::fstat(up.get(), &us) != 0)
			return false;
		// At the root ".." leads back to the same directory, so `top` was not on the way up.
		if (us.st_dev == st.st_dev && us.st_ino == st.st_ino)
			return false;   // the root
		at = std::move(up);
	}
	return false;
}

bool exists(const std::string &path)
{
	struct stat st;
	return ::lstat(path.c_str(), &st) == 0;
}

void sync_dir_of(const std::string &path)
{
	// Best effort: a failed open or fsync is not reported to the caller.
	Fd d(::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (d)
		::fsync(d.get());
}

std::string read_text_file(const std::string &path)
{
	Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (!fd)
		fail_sys("cannot open " + path, errno, errno == ENOENT ? Exit::bad_input : Exit::failed);
	std::string out;
	char buf[65536];
	while (true) {
		ssize_t n = ::read(fd.get(), buf, sizeof(buf));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			fail_sys("cannot read " + path, errno);
		}
		if (n == 0)
			break;
		out.append(buf, (size_t)n);
	}
	return out;
}

void write_text_file_atomic(const std::string &path, const std::string &text)
{
	// The temporary file sits beside the target, so the rename stays within one filesystem and
	// swaps the whole content at once.
	std::string tmp = path + ".tmp-" + std::to_string(::getpid());
	Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
	if (!fd)
		fail_sys("cannot create " + tmp, errno);
	int err = pwrite_all(fd.get(), text.data(), text.size(), 0);
	// The data must be on disk before the rename, or a crash could leave the new name with missing
	// content.
	if (!err && ::fsync(fd.get()) != 0)
		err = errno;
	fd.reset();
	if (!err && ::rename(tmp.c_str(), path.c_str()) != 0)
		err = errno;
	if (err) {
		::unlink(tmp.c_str());
		fail_sys("cannot write " + path, err, err == ENOSPC ? Exit::failed : Exit::failed);
	}
	sync_dir_of(path);
}

std::string random_hex(size_t bytes)
{
	std::vector<unsigned char> b(bytes);
	size_t got = 0;
	// getrandom may return fewer bytes than asked, so it is called until b is full. Each byte then
	// gives two digits: 4 bytes make 8 characters.
	while (got < bytes) {
		ssize_t n = ::getrandom(b.data() + got, bytes - got, 0);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			fail_sys("getrandom failed", errno);
		}
		got += (size_t)n;
	}
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (unsigned char c : b) {
		out += digits[c >> 4];
		out += digits[c & 15];
	}
	return out;
}

double now_seconds()
{
	using namespace std::chrono;
	return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string mount_point_of(uint32_t major, uint32_t minor)
{
	std::string text;
	try {
		text = read_text_file("/proc/self/mountinfo");
	} catch (const AgentError &) {
		return "";
	}
	std::istringstream in(text);
	std::string line;
	std::string want = std::to_string(major) + ":" + std::to_string(minor);
	while (std::getline(in, line)) {
		std::istringstream f(line);
		std::string id, parent, numbers, root, point;
		// The third field of a line is the device as major:minor, the fifth the mount point.
		f >> id >> parent >> numbers >> root >> point;
		if (numbers == want)
			return point.empty() ? "/" : point;
	}
	return "";
}

} // namespace zsn::agent
