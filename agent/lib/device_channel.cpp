// The channel to a real kernel: the control device node, /proc/kallsyms,
// anonymous mappings for records, ordinary files and /dev nodes.
#include "channel.h"

#include "errors.h"
#include "fsutil.h"

#include <zsndriver.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace zsn::agent {

namespace {

// Direct reads where the device takes them: the page cache would only copy
// every byte once more and keep what a backup never reads again. A read the
// device refuses as direct turns the descriptor back to cached reads.
class DeviceSnapshot : public SnapshotReader {
public:
	// size is taken from the caller and handed back by size_bytes() as given; nothing here
	// compares it with what the device reports.
	DeviceSnapshot(Fd fd, uint64_t size, bool direct) : fd_(std::move(fd)), size_(size), direct_(direct) {}
	uint64_t size_bytes() const override { return size_; }
	int read(uint64_t off, void *buf, size_t len) override
	{
		size_t got = 0;
		// Sampled before the read, so a reader whose direct read failed while another thread was
		// clearing the flag still retries its own read.
		const bool was_direct = direct_.load();
		int err = pread_all(fd_.get(), buf, len, off, &got);
		if (err == EINVAL && was_direct) {
			// exchange lets one reader alone change the descriptor flags. The flags belong to the
			// open file, so dropping O_DIRECT there switches the other readers of this descriptor
			// to cached reads too.
			if (direct_.exchange(false)) {
				int fl = ::fcntl(fd_.get(), F_GETFL);
				if (fl < 0 || ::fcntl(fd_.get(), F_SETFL, fl & ~O_DIRECT) != 0)
					return errno;
			}
			err = pread_all(fd_.get(), buf, len, off, &got);
		}
		// A device that ends early gives a short count without an error. Turning that into EIO
		// means a return of 0 always stands for len bytes filled.
		if (!err && got != len)
			err = EIO;
		return err;
	}
	// A 4 MiB direct read is already several requests at the disk; a few
	// at once keep it busy while each reader hands its chunk on.
	unsigned concurrent_reads() const override { return 3; }

private:
	Fd fd_;
	uint64_t size_;
	std::atomic<bool> direct_;
};

class DeviceChannel : public Channel {
public:
	DeviceChannel(std::string node, Fd fd) : node_(std::move(node)), fd_(std::move(fd)) {}

	std::string describe() const override { return node_; }
	bool is_model() const override { return false; }

	// Returns the driver's result, or -errno, so callers test for a negative value and never read
	// errno themselves.
	long ioctl(unsigned int cmd, void *arg) override
	{
		long r;
		// An interrupted command is simply issued again. ZSN_IOCTL_RUN_IO_THREAD is the exception:
		// it lasts as long as the worker does, and repeating it would ask for the worker to be run
		// a second time, so its -EINTR goes to the caller.
		do
			r = ::ioctl(fd_.get(), cmd, arg);
		while (r < 0 && errno == EINTR && cmd != ZSN_IOCTL_RUN_IO_THREAD);
		return r < 0 ? -errno : r;
	}

	void *user_alloc(size_t len) override
	{
		// Anonymous mappings start zero-filled, so record fields a caller leaves alone reach the
		// driver as 0.
		void *p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			fail_sys("cannot map " + std::to_string(len) + " bytes", errno);
		return p;
	}

	// len must be the length given to user_alloc, as munmap works by range; a null p is ignored.
	void user_free(void *p, size_t len) override
	{
		if (p)
			::munmap(p, len);
	}

	uint64_t kernel_symbol(const std::string &name) override { return kallsyms_lookup(kallsyms(), name); }

	// A missing function gives 0 instead of an error, but hidden kernel addresses still throw.
	uint64_t kernel_symbol_if_present(const std::string &name) override
	{
		return kallsyms_lookup(kallsyms(), name, false);
	}

	// Read afresh for every lookup. A read failure is rethrown as Exit::unavailable.
	static std::string kallsyms()
	{
		try {
			return read_text_file("/proc/kallsyms");
		} catch (const AgentError &e) {
			fail(std::string("cannot read kernel symbols: ") + e.what(), Exit::unavailable);
		}
	}

	std::thread spawn(const std::string &, std::function<void()> fn) override { return std::thread(std::move(fn)); }

	// Finds the "btime" word in /proc/stat and returns the number after it, in seconds since the
	// epoch. It gives 0 when the file cannot be read or has no such entry, so 0 means unknown.
	uint64_t boot_time() override
	{
		try {
			std::istringstream in(read_text_file("/proc/stat"));
			std::string key;
			uint64_t v = 0;
			while (in >> key)
				if (key == "btime" && in >> v)
					return v;
		} catch (const AgentError &) {
		}
		return 0;
	}

	int create_backing_file(const std::string &path) override
	{
		// O_EXCL makes an existing file, or a symlink at that path, fail with -EEXIST rather than
		// be overwritten. The caller owns the descriptor and gives it back through
		// close_backing_file.
		int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
		return fd < 0 ? -errno : fd;
	}

	void close_backing_file(int fd) override { ::close(fd); }

	// Asks about the directory, so the backing file need not exist yet. When the file system
	// cannot be queried the answer is UINT64_MAX, which makes unknown space look unlimited instead
	// of full.
	uint64_t backing_space_left(const std::string &path) override
	{
		struct statvfs st;
		if (::statvfs(dir_of(path).c_str(), &st) != 0)
			return UINT64_MAX;
		return (uint64_t)st.f_bavail * st.f_frsize;
	}

	BlockDeviceInfo resolve_device(const std::string &name) override
	{
		BlockDeviceInfo d;
		// A bare "sda" becomes "/dev/sda"; anything containing a slash is used as it stands.
		d.path = name.find('/') == std::string::npos ? "/dev/" + name : name;
		d.name = base_of(d.path);
		struct stat st;
		// stat follows symlinks: the numbers are those of the device a link leads to, while d.path
		// keeps the link.
		if (::stat(d.path.c_str(), &st) != 0)
			fail("unknown device " + name + ": " + std::strerror(errno), Exit::bad_input, errno);
		if (!S_ISBLK(st.st_mode))
			fail(d.path + " is not a block device", Exit::bad_input);
		d.major = ::major(st.st_rdev);
		d.minor = ::minor(st.st_rdev);
		Fd fd(::open(d.path.c_str(), O_RDONLY | O_CLOEXEC));
		uint64_t bytes = 0;
		if (!fd || ::ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0)
			fail_sys("cannot read the size of " + d.path, errno, Exit::bad_input);
		// Sectors are 512 bytes whatever the device's own block size: 1 GiB is 1073741824 / 512 =
		// 2097152.
		d.sectors = bytes / 512;
		d.mounted = !mount_point_of(d.major, d.minor).empty();
		return d;
	}

	uint64_t used_bytes(const BlockDeviceInfo &dev) override
	{
		std::string mp = mount_point_of(dev.major, dev.minor);
		struct statvfs vs;
		if (mp.empty() || ::statvfs(mp.c_str(), &vs) != 0 || vs.f_blocks < vs.f_bfree)
			return 0;
		return (uint64_t)(vs.f_blocks - vs.f_bfree) * vs.f_frsize;
	}

	std::vector<BlockDeviceInfo> devices() override
	{
		std::vector<BlockDeviceInfo> out;
		std::string text;
		try {
			text = read_text_file("/proc/partitions");
		} catch (const AgentError &) {
			return out;
		}
		std::istringstream in(text);
		std::string line;
		while (std::getline(in, line)) {
			unsigned ma, mi;
			unsigned long long blocks;
			char name[64];
			// The heading and the blank line after it do not parse as three numbers and a name, so
			// they drop out here. The width 63 leaves room for the terminator in name.
			if (std::sscanf(line.c_str(), "%u %u %llu %63s", &ma, &mi, &blocks, name) != 4)
				continue;
			// An entry with no usable node in /dev, or one that disappeared after the listing was
			// read, is left out without failing the whole list.
			try {
				out.push_back(resolve_device(name));
			} catch (const AgentError &) {
			}
		}
		return out;
	}

	std::unique_ptr<SnapshotReader> open_snapshot(int id, uint64_t size_bytes) override
	{
		// Session 7 is read through /dev/zsn7.
		std::string path = "/dev/zsn" + std::to_string(id);
		std::unique_ptr<SnapshotReader> rd;
		int err = open_device_reader(path, size_bytes, &rd);
		if (err == ENOENT)
			fail("no node " + path + " for the started session: the kernel makes it through devtmpfs, "
						 "which must be mounted on /dev",
			     Exit::failed, ENOENT);
		if (err)
			fail_sys("cannot open snapshot device " + path, err);
		return rd;
	}

private:
	std::string node_;
	Fd fd_;
};

} // namespace

// Returns 0 or an errno value and sets *out only on success. Some devices refuse O_DIRECT already
// at open with EINVAL; those are opened again for cached reads, and the reader is told so.
int open_device_reader(const std::string &path, uint64_t size_bytes, std::unique_ptr<SnapshotReader> *out)
{
	bool direct = true;
	Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
	if (!fd && errno == EINVAL) {
		direct = false;
		fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	}
	if (!fd)
		return errno;
	*out = std::make_unique<DeviceSnapshot>(std::move(fd), size_bytes, direct);
	return 0;
}

// Scans the whole listing even after a match, because any_nonzero must reflect all its lines. With
// required false an absent name returns 0.
uint64_t kallsyms_lookup(const std::string &listing, const std::string &name, bool required)
{
	std::istringstream in(listing);
	std::string line;
	bool any_nonzero = false;
	uint64_t found = 0;
	bool seen = false;
	while (std::getline(in, line)) {
		char addr[32], type[8], sym[512];
		if (std::sscanf(line.c_str(), "%31s %7s %511s", addr, type, sym) != 3)
			continue;
		uint64_t a = std::strtoull(addr, nullptr, 16);
		if (a)
			any_nonzero = true;
		// Text symbols only, and the exact name: "blk_mq_submit_bio.cold"
		// or a module's copy is not the function.
		bool text = type[0] == 't' || type[0] == 'T';
		// The first match wins. A '[' marks a module's symbol: "ffffffffc0001000 t foo [bar]" is
		// passed over, while "ffffffff81001000 T foo" yields 0xffffffff81001000.
		if (text && name == sym && !seen && line.find('[') == std::string::npos) {
			found = a;
			seen = true;
		}
	}
	// Hidden addresses first: with them nothing can be bound, listed or not.
	if (!any_nonzero || (seen && !found))
		fail("kernel addresses are hidden (kallsyms shows 0): run as root, or lower kernel.kptr_restrict",
		     Exit::unavailable, EPERM);
	if (!seen && required)
		fail("kernel function " + name + " is not in the kernel's symbol table", Exit::unavailable);
	return found;
}

std::unique_ptr<Channel> open_device_channel(const std::string &node)
{
	Fd fd(::open(node.c_str(), O_RDWR | O_CLOEXEC));
	// The driver makes no node: the system creates it from the module's
	// devname alias, and an open of it loads the module.
	if (!fd && errno == ENOENT)
		fail("no control device " + node +
			     ": the system creates it (char 120:0, root's) at boot once the zsndriver module is "
			     "installed, and opening it loads the module; or run `zsnctl-model daemon` on the embedded kernel model",
		     Exit::unavailable, ENOENT);
	if (!fd) {
		int err = errno;
		if (err == ENXIO || err == ENODEV)
			fail("the control device " + node +
				     " has no driver behind it: the zsndriver module did not load (modprobe zsndriver says why), "
				     "or run `zsnctl-model daemon` on the embedded kernel model",
			     Exit::unavailable, err);
		if (err == EACCES || err == EPERM)
			fail("permission denied opening " + node + ": the zsnctl daemon must run as root",
			     Exit::unavailable, err);
		fail_sys("cannot open the control device " + node, err, Exit::unavailable);
	}
	struct stat st;
	if (::fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode) || ::major(st.st_rdev) != ZSN_CONTROL_MAJOR)
		fail(node + " is not the zsndriver control device (char 120)", Exit::unavailable);
	return std::make_unique<DeviceChannel>(node, std::move(fd));
}

} // namespace zsn::agent
