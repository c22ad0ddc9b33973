// Character device regions (zsn_register_chrdev) and the descriptor calls a
// process would make on a device node of one of them.
#include <sim/chrdev.h>
#include <sim/file_struct.h>
#include <zsnplat/chrdev.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifndef ENOTTY
#define ENOTTY 25
#endif

namespace sim::chrdev {

// The file is embedded, so the pointer from file_of is valid only until the last close deletes the
// handle.
struct Handle {
	struct file file;
	const struct zsn_file_handlers *fops;
};

namespace {

constexpr unsigned int CHRDEV_MAJOR_MAX = 512;
constexpr unsigned int POLLIN = 0x1, POLLOUT = 0x4, POLLRDNORM = 0x40, POLLWRNORM = 0x100;
constexpr unsigned int DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

struct Region {
	unsigned int major, baseminor, count;
	std::string name;
	const struct zsn_file_handlers *fops;
};

// The lock covers all fields. Inodes are not removed when a region goes, so reopening the same
// number finds the same inode and i_ino.
struct Table {
	std::mutex lock;
	std::vector<Region> regions;
	std::map<zsn_dev_t, std::unique_ptr<struct inode>> inodes;   // one per device number, as nodes share one
	unsigned long next_ino = 1;
	size_t handles = 0;
};

// Allocated once and not deleted, so it is still usable from destructors that run at exit.
Table &table()
{
	static Table *t = new Table;
	return *t;
}

bool overlaps(const Region &r, unsigned int major, unsigned int baseminor, unsigned int count)
{
	// Half-open ranges: minors 0 to 3 and 4 to 7 do not overlap. open passes a count of 1 to ask
	// whether a region contains one minor.
	return r.major == major && baseminor < r.baseminor + r.count && r.baseminor < baseminor + count;
}

const struct zsn_file_handlers empty_fops = {};

} // namespace

Handle *open(unsigned int major, unsigned int minor, int *error, unsigned int flags)
{
	int dummy;
	int &err = error ? *error : dummy;
	Table &t = table();
	const struct zsn_file_handlers *fops = nullptr;
	struct inode *ino = nullptr;
	{
		std::lock_guard g(t.lock);
		for (const Region &r : t.regions)
			if (overlaps(r, major, minor, 1))
				fops = r.fops;
		if (!fops) {
			err = -ENXIO;
			return nullptr;
		}
		auto &slot = t.inodes[MKDEV(major, minor)];
		if (!slot) {
			slot = std::make_unique<struct inode>();
			slot->i_ino = t.next_ino++;
			slot->i_rdev = MKDEV(major, minor);
		}
		ino = slot.get();
	}
	auto *h = new Handle;
	h->fops = fops;
	h->file.f_op_chr = fops;
	h->file.f_flags = flags;
	h->file.f_inode = ino;
	// Called with the table lock released, so a driver's open may itself register or look up
	// regions. The handle is counted only after this succeeds.
	if (fops->open) {
		int rc = fops->open(ino, &h->file);
		if (rc) {
			// A failed open is torn down without release, as in the kernel.
			delete h;
			err = rc;
			return nullptr;
		}
	}
	{
		std::lock_guard g(t.lock);
		t.handles++;
	}
	err = 0;
	return h;
}

int close(Handle *h)
{
	// Only the last reference runs the driver's release; earlier closes just return 0. The
	// driver's return value is passed on, but the handle is freed even if it is an error.
	if (h->file.refs.fetch_sub(1) != 1)
		return 0;
	int rc = h->fops->release ? h->fops->release(h->file.f_inode, &h->file) : 0;
	{
		Table &t = table();
		std::lock_guard g(t.lock);
		t.handles--;
	}
	delete h;
	return rc;
}

ssize_t read(Handle *h, void *ubuf, size_t len)
{
	// The low two bits hold the access mode, so O_RDWR passes both this test and the one in write.
	// A wrong mode is reported before a missing handler.
	if ((h->file.f_flags & 3) == O_WRONLY)
		return -EBADF;
	if (!h->fops->read)
		return -EINVAL;
	return h->fops->read(&h->file, static_cast<char *>(ubuf), len, &h->file.f_pos);
}

ssize_t write(Handle *h, const void *ubuf, size_t len)
{
	if ((h->file.f_flags & 3) == O_RDONLY)
		return -EBADF;
	if (!h->fops->write)
		return -EINVAL;
	return h->fops->write(&h->file, static_cast<const char *>(ubuf), len, &h->file.f_pos);
}

unsigned int poll(Handle *h)
{
	// Without a poll handler the file counts as ready for both reading and writing.
	if (!h->fops->poll)
		return DEFAULT_POLLMASK;
	return h->fops->poll(&h->file, nullptr);
}

int mmap(Handle *h, void *vma)
{
	if (!h->fops->mmap)
		return -ENODEV;
	return h->fops->mmap(&h->file, vma);
}

long ioctl(Handle *h, unsigned int cmd, unsigned long arg)
{
	if (!h->fops->unlocked_ioctl)
		return -ENOTTY;
	return h->fops->unlocked_ioctl(&h->file, cmd, arg);
}

struct file *file_of(Handle *h) { return &h->file; }

int occupy(unsigned int major, const char *name)
{
	// Claims every minor of the major. The address of empty_fops marks the region, and release
	// relies on it to leave drivers' own regions alone.
	return zsn_register_chrdev(major, 0, 1U << MINORBITS, name, &empty_fops);
}

void release(unsigned int major)
{
	Table &t = table();
	std::lock_guard g(t.lock);
	std::erase_if(t.regions, [&](const Region &r) { return r.major == major && r.fops == &empty_fops; });
}

bool registered(unsigned int major)
{
	Table &t = table();
	std::lock_guard g(t.lock);
	for (const Region &r : t.regions)
		if (r.major == major)
			return true;
	return false;
}

size_t regions()
{
	Table &t = table();
	std::lock_guard g(t.lock);
	return t.regions.size();
}

size_t open_handles()
{
	Table &t = table();
	std::lock_guard g(t.lock);
	return t.handles;
}

} // namespace sim::chrdev

using namespace sim::chrdev;

extern "C" {

int zsn_register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
		      const struct zsn_file_handlers *fops)
{
	Table &t = table();
	std::lock_guard g(t.lock);
	if (major >= CHRDEV_MAJOR_MAX || count == 0 || baseminor + count - 1 > MINORMASK)
		return -EINVAL;
	// A dynamic request needs a major with no region at all, whatever its minors, and returns the
	// number. The search covers 254 down to 234, then gives -EBUSY.
	if (major == 0) {
		// Dynamic majors, handed out from the top of the low range down.
		for (unsigned int m = 254; m >= 234 && !major; m--) {
			bool used = false;
			for (const Region &r : t.regions)
				used |= r.major == m;
			if (!used)
				major = m;
		}
		if (!major)
			return -EBUSY;
		t.regions.push_back(Region{major, baseminor, count, name, fops});
		return (int)major;
	}
	// A fixed major may be shared as long as the minor ranges stay apart. Success is 0 here, not
	// the major.
	for (const Region &r : t.regions)
		if (overlaps(r, major, baseminor, count))
			return -EBUSY;
	t.regions.push_back(Region{major, baseminor, count, name, fops});
	return 0;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name)
{
	Table &t = table();
	std::lock_guard g(t.lock);
	for (auto it = t.regions.begin(); it != t.regions.end(); ++it)
		if (it->major == major && it->baseminor == baseminor && it->count == count) {
			t.regions.erase(it);
			return;
		}
}

} // extern "C"
