/*
 * Examines a restore target, refuses one that is in use, and copies an image onto it.
 * examine_restore_target records the path's identity, device numbers and partitions in a
 * RestoreTarget, and the later steps rely on that record, so it comes first. Two checks then look
 * for mounts, holders, sessions and change tracking on the device and its partitions.
 * open_restore_target compares what it opened with the recorded identity and fills in the size,
 * and write_image_onto copies through that descriptor. A refusal or failure leaves as an exception
 * whose exit code tells bad input from a failed operation.
 */
#include "restore.h"

#include "checksum.h"

#include "errors.h"
#include "progress.h"

#include <zsndriver.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace zsn::agent {

namespace {

std::string sysfs_of(uint32_t major, uint32_t minor)
{
	return "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
}

// The entries of a directory but . and ..; none when it cannot be read.
std::vector<std::string> entries(const std::string &dir)
{
	std::vector<std::string> out;
	DIR *d = ::opendir(dir.c_str());
	if (!d)
		return out;
	while (dirent *e = ::readdir(d)) {
		std::string n = e->d_name;
		if (n != "." && n != "..")
			out.push_back(n);
	}
	::closedir(d);
	return out;
}

std::string first_line(const std::string &path)
{
	try {
		std::string s = read_text_file(path);
		// Without a newline find gives npos, and substr then returns the whole text.
		return s.substr(0, s.find('\n'));
	} catch (const AgentError &) {
		return "";
	}
}

// The shared ending of the errors raised once copying has begun, so that each tells how far it
// got.
std::string partly_written(const RestoreTarget &t, uint64_t done, uint64_t size)
{
	return t.path + " is partly written (" + std::to_string(done) + " of " + std::to_string(size) +
	       " bytes) and holds no consistent image: restore it again";
}

} // namespace

RestoreTarget examine_restore_target(const std::string &path, const std::string &image)
{
	RestoreTarget t;
	t.path = path;
	// A device is often named through a link (/dev/mapper/..., /dev/disk/by-id/...).
	struct stat st;
	if (::stat(path.c_str(), &st) != 0)
		fail_sys("cannot restore onto " + path, errno, Exit::bad_input);
	if (S_ISDIR(st.st_mode))
		fail("cannot restore onto " + path + ": it is a directory; restore writes onto a block device or a file",
		     Exit::bad_input, EISDIR);
	if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode))
		fail("cannot restore onto " + path + ": it is neither a block device nor a regular file", Exit::bad_input,
		     EINVAL);
	// Device and inode are compared, not names, so a symbolic or hard link to the image is caught
	// too. A metadata file that does not exist is passed over.
	for (const std::string &own : {image, meta_path_of(image)}) {
		struct stat o;
		if (::stat(own.c_str(), &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino)
			fail("cannot restore onto " + path + ": it is " + own + " itself", Exit::bad_input, EINVAL);
	}
	t.st_dev = st.st_dev;
	t.st_ino = st.st_ino;
	if (S_ISBLK(st.st_mode)) {
		t.block = true;
		t.rdev = st.st_rdev;
		t.major = ::major(st.st_rdev);
		t.minor = ::minor(st.st_rdev);
		if (t.major == ZSN_SNAPSHOT_MAJOR)
			fail("cannot restore onto " + path + ": it is a zsndriver snapshot device", Exit::bad_input, EINVAL);
		const std::string sys = sysfs_of(t.major, t.minor);
		for (const std::string &e : entries(sys)) {
			// In sysfs only a partition's directory has a "partition" file; siblings such as
			// "queue" or "holders" do not. A target that is itself a partition therefore ends with
			// an empty list.
			if (!exists(sys + "/" + e + "/partition"))
				continue;
			unsigned ma = 0, mi = 0;
			// The dev file holds text such as "8:1", which is stored as the pair {8, 1} beside the
			// entry's name.
			if (std::sscanf(first_line(sys + "/" + e + "/dev").c_str(), "%u:%u", &ma, &mi) == 2)
				t.partitions.push_back({{ma, mi}, e});
		}
	}
	return t;
}

void check_target_unused(const RestoreTarget &t)
{
	// Mounts and holders are looked up by device number, which a regular file does not have.
	if (!t.block)
		return;
	std::string point = mount_point_of(t.major, t.minor);
	if (!point.empty())
		fail("cannot restore onto " + t.path + ": it is mounted on " + point + "; unmount it first", Exit::bad_input,
		     EBUSY);
	for (const auto &[nums, name] : t.partitions) {
		point = mount_point_of(nums.first, nums.second);
		if (!point.empty())
			fail("cannot restore onto " + t.path + ": its partition " + name + " is mounted on " + point +
				     "; unmount it first",
			     Exit::bad_input, EBUSY);
	}
	// The target's own path serves as its label here; the comparison with t.path below turns it
	// into "it" in the message.
	std::vector<std::pair<std::string, std::string>> devs = {{t.path, sysfs_of(t.major, t.minor)}};
	for (const auto &[nums, name] : t.partitions)
		devs.push_back({"its partition " + name, sysfs_of(nums.first, nums.second)});
	for (const auto &[what, sys] : devs) {
		// The kernel lists a partition's holders under the partition, not under its disk, so each
		// partition's directory has to be read as well.
		std::vector<std::string> holders = entries(sys + "/holders");
		if (holders.empty())
			continue;
		std::string list;
		for (const std::string &h : holders)
			list += (list.empty() ? "" : ", ") + h;
		fail("cannot restore onto " + t.path + ": " + (what == t.path ? std::string("it") : what) + " is held by " +
			     list + " (device-mapper, RAID or another stacking driver); remove that first",
		     Exit::bad_input, EBUSY);
	}
}

void check_not_intercepted(const RestoreTarget &t, const InterceptQuery &ask)
{
	if (!t.block)
		return;
	// The empty name marks the target itself, as against one of its partitions, and selects the
	// wording of the messages.
	std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::string>> devs = {{{t.major, t.minor}, ""}};
	devs.insert(devs.end(), t.partitions.begin(), t.partitions.end());
	for (const auto &[nums, name] : devs) {
		std::pair<int, bool> r;
		try {
			r = ask(nums.first, nums.second);
		} catch (const AgentError &e) {
			// Only a daemon that cannot be asked is dealt with here; other errors go on to the
			// caller. A module that is not loaded settles the question for the partitions too,
			// hence a return and not a continue.
			if (e.exit() != Exit::unavailable)
				throw;
			// No daemon: without the driver nothing intercepts.
			if (!exists("/sys/module/zsndriver"))
				return;
			fail("cannot restore onto " + t.path +
				     ": the zsndriver module is loaded and no daemon answers to say whether it intercepts the "
				     "device; start zsnctl daemon, or unload the module (" +
				     e.what() + ")",
			     Exit::unavailable, e.error_number());
		}
		std::string what = name.empty() ? std::string("it") : "its partition " + name;
		if (r.first > 0)
			fail("cannot restore onto " + t.path + ": " + what + " has the snapshot session zsn" +
				     std::to_string(r.first) + "; stop it first (zsnctl stop " + std::to_string(r.first) + ")",
			     Exit::bad_input, EBUSY);
		if (r.second)
			fail("cannot restore onto " + t.path + ": zsndriver tracks the changes of " + (name.empty() ? t.path : name) +
			     " (change tracking lasts until the driver is unloaded: zsnctl unload, then remove the module)",
			     Exit::bad_input, EBUSY);
	}
}

Fd open_restore_target(RestoreTarget &t)
{
	// Without O_CREAT, O_EXCL has a defined meaning for block devices only, so a regular file is
	// opened without it. Nothing is truncated, which the chunks that write_image_onto skips depend
	// on.
	Fd fd(::open(t.path.c_str(), O_RDWR | O_CLOEXEC | (t.block ? O_EXCL : 0)));
	if (!fd) {
		// Saved at once, because building the messages may change errno.
		int err = errno;
		if (err == EBUSY)
			fail("cannot restore onto " + t.path +
				     ": it is in use (mounted, a partition of it mounted, or claimed by another program or "
				     "driver): the kernel refuses it an exclusive open",
			     Exit::bad_input, err);
		fail_sys("cannot open " + t.path + " for writing", err,
			 err == EACCES || err == EPERM || err == EROFS || err == ENXIO || err == ENOENT ? Exit::bad_input
													: Exit::failed);
	}
	struct stat st;
	if (::fstat(fd.get(), &st) != 0)
		fail_sys("cannot examine " + t.path, errno);
	// fstat describes what was opened, whatever the path names by now, so a path that was swapped
	// after the examination is caught here, before the first write.
	if (st.st_dev != t.st_dev || st.st_ino != t.st_ino || (t.block && st.st_rdev != t.rdev))
		fail("cannot restore onto " + t.path + ": it changed while it was examined", Exit::bad_input, EAGAIN);
	if (t.block) {
		// st_size says nothing about a block device's capacity, so the kernel is asked for it.
		uint64_t bytes = 0;
		if (::ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0)
			fail_sys("cannot read the size of " + t.path, errno);
		t.bytes = bytes;
	} else {
		t.bytes = (uint64_t)st.st_size;
	}
	return fd;
}

namespace {

// Writes [off, off + len) of buf onto a regular file, its zero blocks as
// holes. `punch` goes false for good once the filesystem cannot punch.
int write_sparse(int fd, const uint8_t *buf, size_t len, uint64_t off, bool *punch)
{
	constexpr size_t kBlock = 4096;
	size_t at = 0;
	while (at < len) {
		size_t n = std::min(kBlock, len - at);
		const bool zero = all_zero(buf + at, n);
		size_t run = n;
		// Neighbouring blocks of the same kind join into one call: 16 KiB whose last two blocks
		// are zero become one write of 8192 bytes and one punch of 8192. The min allows for a
		// short last block.
		while (at + run < len && all_zero(buf + at + run, std::min(kBlock, len - at - run)) == zero)
			run += std::min(kBlock, len - at - run);
		int err = 0;
		if (zero && *punch) {
			// The kernel takes PUNCH_HOLE only together with KEEP_SIZE, so a hole never lengthens
			// the file; a zero run past its end leaves the size as it was.
			if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)(off + at), (off_t)run) != 0) {
				err = errno;
				if (err == EOPNOTSUPP || err == ENOSYS) {
					*punch = false;
					continue;   // this run again, written
				}
			}
		} else {
			err = pwrite_all(fd, buf + at, run, off + at);
		}
		if (err)
			return err;
		at += run;
	}
	return 0;
}

} // namespace

void write_image_onto(int fd, const RestoreTarget &t, const std::string &image, uint64_t size,
		      const std::function<void(uint64_t)> &progress, const std::function<bool()> &cancelled,
		      const std::vector<uint64_t> &skip)
{
	Fd in(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
	if (!in)
		fail_sys("cannot open " + image, errno, Exit::bad_input);
	::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
	std::vector<uint8_t> buf(kImageChunk);
	bool punch = !t.block;
	uint64_t done = 0;
	auto skipped = skip.begin();
	while (done < size) {
		if (cancelled && cancelled())
			fail("restore interrupted: " + partly_written(t, done, size), Exit::interrupted, EINTR);
		size_t len = (size_t)std::min<uint64_t>(kImageChunk, size - done);
		const uint64_t chunk = done / kImageChunk;
		// Both sequences ascend, so one pass over skip is enough, and duplicates are stepped over.
		// In an unsorted list such as 5, 2 the 2 would be lost, because the iterator waits at 5
		// until chunk 5 comes.
		while (skipped != skip.end() && *skipped < chunk)
			++skipped;
		if (skipped != skip.end() && *skipped == chunk) {
			// A skipped chunk counts as done and is reported, so the progress still ends at size.
			done += len;
			if (progress)
				progress(done);
			continue;
		}
		size_t got = 0;
		int err = pread_all(in.get(), buf.data(), len, done, &got);
		// A short read without an error means that the image ends before size; it is reported as
		// EIO.
		if (!err && got != len)
			err = EIO;
		if (err)
			fail_sys("cannot read " + image + " at byte " + std::to_string(done) + "; " + partly_written(t, done, size),
				 err);
		err = t.block ? pwrite_all(fd, buf.data(), len, done) : write_sparse(fd, buf.data(), len, done, &punch);
		if (err)
			fail_sys("cannot write " + t.path + " at byte " + std::to_string(done) + "; " +
					 partly_written(t, done, size),
				 err);
		done += len;
		if (progress)
			progress(done);
	}
	// Has to come before the cache is dropped: POSIX_FADV_DONTNEED leaves dirty pages where they
	// are.
	if (::fsync(fd) != 0)
		fail_sys("cannot sync " + t.path + ", so not all of the image may be on it; restore it again", errno);
	// The read back must come from the device, not from the cache the
	// writes left. BLKFLSBUF needs CAP_SYS_ADMIN; the advice drops the
	// clean pages too.
	if (!t.block || ::ioctl(fd, BLKFLSBUF, 0) != 0)
		::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

} // namespace zsn::agent
