// Mounted filesystems of the model: a super block that holds its device,
// the writers gate that a freeze closes, and freeze_bdev/thaw_bdev with the
// kernel's nesting count.
#include "block_internal.h"

#include <sim/context.h>
#include <sim/lockdep.h>
#include <zsnplat/printk.h>
#include <zsnplat/sync.h>

#include <mutex>
#include <set>

namespace detail = sim::block::detail;

namespace {

// The first and last levels are the resting states. Between them, SB_FREEZE_WRITE already blocks
// new writers while the freeze waits and writes back.
constexpr int SB_UNFROZEN = 0;
constexpr int SB_FREEZE_WRITE = 1;
constexpr int SB_FREEZE_COMPLETE = 4;

const char fs_holder_ops = 0;   // marks a device held by a mounted filesystem

std::mutex sb_lock;

// Callers hold sb_lock. Being a function-local static, the set exists from its first use, whatever
// the order of static initialisation.
std::set<struct super_block *> &supers()
{
	static std::set<struct super_block *> s;
	return s;
}

bool is_super(const void *p)
{
	auto *sb = static_cast<struct super_block *>(const_cast<void *>(p));
	// The address is looked up before anything is read through it, so a holder of another kind is
	// never dereferenced. Needs sb_lock, which keeps the entry from being erased meanwhile.
	return supers().count(sb) && sb->s_magic == sim::fs::kSuperMagic;
}

// freeze_super: close the gate to new writers, wait for the writes in
// progress, write the filesystem's data back, then count as frozen.
int freeze_super(struct super_block *sb)
{
	{
		std::unique_lock<std::mutex> g(sb->gate);
		if (sb->frozen != SB_UNFROZEN)
			return -EBUSY;
		sb->frozen = SB_FREEZE_WRITE;
		// Closing the gate first means writers can only go down from here, so the wait is not
		// prolonged by new writes.
		sb->gate_cv.wait(g, [&] { return sb->writers == 0; });
	}
	// Runs without the gate lock; new writers stay out because frozen is already set.
	int err = sync_blockdev(sb->s_bdev);
	std::lock_guard<std::mutex> g(sb->gate);
	// A failed write-back undoes the freeze and wakes the writers that queued up meanwhile.
	if (err) {
		sb->frozen = SB_UNFROZEN;
		sb->gate_cv.notify_all();
		return err;
	}
	sb->frozen = SB_FREEZE_COMPLETE;
	sb->freezes++;
	return 0;
}

int thaw_super(struct super_block *sb)
{
	std::lock_guard<std::mutex> g(sb->gate);
	// A freeze still in progress cannot be thawed, only a completed one.
	if (sb->frozen != SB_FREEZE_COMPLETE)
		return -EINVAL;
	sb->frozen = SB_UNFROZEN;
	sb->thaws++;
	sb->gate_cv.notify_all();
	return 0;
}

void detach(struct super_block *sb)
{
	struct block_device *bdev = sb->s_bdev;
	// Fetched up front because sb is deleted before the disk reference is dropped, and that drop
	// comes last as bdev is still used until then.
	struct gendisk *disk = bdev->bd_disk;
	{
		std::lock_guard<std::mutex> g(sb_lock);
		// Leaves the registry first, so lookups stop finding the super block before it is taken
		// apart.
		supers().erase(sb);
	}
	{
		std::lock_guard<std::mutex> g(disk->open_mutex);
		if (bdev->bd_holder == sb) {
			bdev->bd_holder = nullptr;
			bdev->bd_holder_ops = nullptr;
			bdev->bd_holders = 0;
		}
		bdev->bd_openers--;
	}
	if (bdev->bd_fsfreeze_sb == sb)
		bdev->bd_fsfreeze_sb = nullptr;
	sb->s_magic = 0;
	delete sb;
	detail::disk_put(disk);
}

} // namespace

namespace sim::block::detail {

// sb_lock covers the search only; the caller has to keep the filesystem mounted while it uses the
// result.
struct super_block *active_super(struct block_device *bdev)
{
	std::lock_guard<std::mutex> g(sb_lock);
	for (struct super_block *sb : supers())
		if (sb->s_bdev == bdev)
			return sb;
	return nullptr;
}

// A disk going away takes its filesystems with it, frozen or not.
void fs_forget_bdev(struct block_device *bdev)
{
	struct super_block *sb = active_super(bdev);
	if (!sb)
		return;
	{
		std::lock_guard<std::mutex> g(sb->gate);
		sb->frozen = SB_UNFROZEN;
		sb->gate_cv.notify_all();
	}
	sync_blockdev(bdev);
	detach(sb);
}

} // namespace sim::block::detail

namespace sim::fs {

struct super_block *mount(struct block_device *bdev, unsigned long blocksize)
{
	// A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 1536 & 1535
	// is 1024 and is refused.
	if (blocksize < 512 || blocksize > 65536 || (blocksize & (blocksize - 1)))
		return nullptr;
	struct gendisk *disk = bdev->bd_disk;
	auto *sb = new struct super_block;
	sb->s_magic = kSuperMagic;
	sb->s_bdev = bdev;
	sb->s_blocksize = blocksize;
	{
		std::lock_guard<std::mutex> g(disk->open_mutex);
		// Tested and claimed under one hold of open_mutex, so two mounts cannot both take the
		// device.
		if (bdev->bd_holder || disk->dead) {
			delete sb;
			return nullptr;
		}
		bdev->bd_holder = sb;
		bdev->bd_holder_ops = &fs_holder_ops;
		bdev->bd_holders = 1;
		bdev->bd_openers++;
	}
	detail::disk_get(disk);
	std::lock_guard<std::mutex> g(sb_lock);
	supers().insert(sb);
	return sb;
}

void umount(struct super_block *sb)
{
	{
		std::lock_guard<std::mutex> g(sb_lock);
		if (!supers().count(sb))
			sim::bug("sim::fs::umount: %p is not a mounted super block", (void *)sb);
	}
	{
		std::lock_guard<std::mutex> g(sb->gate);
		if (sb->frozen != SB_UNFROZEN)
			sim::bug("sim::fs::umount: the filesystem is frozen (thaw it first)");
	}
	sync_blockdev(sb->s_bdev);
	detach(sb);
}

void start_write(struct super_block *sb)
{
	sim::might_sleep("sb_start_write");
	std::unique_lock<std::mutex> g(sb->gate);
	// The check and the increment share the lock, so a freeze either counts this writer or has
	// closed the gate before it.
	sb->gate_cv.wait(g, [&] { return sb->frozen == SB_UNFROZEN; });
	sb->writers++;
}

void end_write(struct super_block *sb)
{
	std::lock_guard<std::mutex> g(sb->gate);
	// Zero is the only count freeze_super waits for, so other decrements wake nobody.
	if (--sb->writers == 0)
		sb->gate_cv.notify_all();
}

int write_buffered(struct super_block *sb, sector_t sector, const void *data, size_t len)
{
	start_write(sb);
	sim::block::cache_write(sb->s_bdev, (loff_t)(sector * SECTOR_SIZE), data, len);
	end_write(sb);
	return 0;
}

int write(struct super_block *sb, sector_t sector, const void *data, size_t len)
{
	start_write(sb);
	loff_t off = (loff_t)(sector * SECTOR_SIZE);
	sim::block::cache_write(sb->s_bdev, off, data, len);
	// The range end is inclusive: sector 8 with 4096 bytes covers 4096 to 8191. An empty write
	// would put the end before the start, so it is skipped. The write-back happens before
	// end_write, so a freeze waits for it too.
	int err = len ? filemap_write_and_wait_range(&sb->s_bdev->bd_mapping, off, off + (loff_t)len - 1) : 0;
	end_write(sb);
	return err;
}

bool is_frozen(struct super_block *sb)
{
	std::lock_guard<std::mutex> g(sb->gate);
	return sb->frozen != SB_UNFROZEN;
}

struct super_block *super_of(struct block_device *bdev) { return detail::active_super(bdev); }

} // namespace sim::fs

extern "C" {

struct super_block *holder_super_block(struct block_device *bdev, void *holder)
{
	if (!holder)
		return nullptr;
	std::lock_guard<std::mutex> g(sb_lock);
	if (!is_super(holder))
		return nullptr;
	auto *sb = static_cast<struct super_block *>(holder);
	// A live super block mounted on a different device is no answer either.
	return sb->s_bdev == bdev ? sb : nullptr;
}

unsigned long zsn_sb_blocksize(const struct super_block *sb) { return sb->s_blocksize; }

// A freeze is validated as a lock held from freeze_bdev to thaw_bdev: a
// frozen device stops every writer of its filesystem, so whatever the
// freezer waits for while it holds the freeze must not wait for a writer.
int freeze_bdev(struct block_device *bdev)
{
	int error = 0;
	// Recorded before the mutex is taken, and undone below if the freeze fails.
	sim::lockdep::acquire(sim::lockdep::enabled() ? sim::lockdep::freeze_class() : nullptr, bdev,
			      __builtin_return_address(0), false);
	mutex_lock(&bdev->bd_fsfreeze_mutex);
	// Only the first freeze does the work; nested ones just count. After two freezes, the first
	// thaw lowers the count to 1 and the second reopens the gate.
	if (++bdev->bd_fsfreeze_count > 1)
		goto done;
	{
		struct super_block *sb = detail::active_super(bdev);
		if (sb) {
			error = freeze_super(sb);
			if (error) {
				// Without this the next freeze would look nested and report success with nothing
				// frozen.
				bdev->bd_fsfreeze_count--;
				goto done;
			}
			bdev->bd_fsfreeze_sb = sb;
		}
	}
	// Also reached with no filesystem mounted: the device's dirty pages are written back and the
	// freeze still counts.
	sync_blockdev(bdev);
done:
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	if (error)
		sim::lockdep::freeze_released(bdev);
	return error;
}

int thaw_bdev(struct block_device *bdev)
{
	int error = -EINVAL;
	mutex_lock(&bdev->bd_fsfreeze_mutex);
	if (!bdev->bd_fsfreeze_count)
		goto out;
	error = 0;
	if (--bdev->bd_fsfreeze_count > 0)
		goto out;
	if (bdev->bd_fsfreeze_sb) {
		error = thaw_super(bdev->bd_fsfreeze_sb);
		// A failed thaw puts the count back, so the device stays frozen in the books and the thaw
		// can be tried again.
		if (error)
			bdev->bd_fsfreeze_count++;
		else
			bdev->bd_fsfreeze_sb = nullptr;
	}
out:
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	// Nested thaws pass here as well, balancing the acquire that each freeze_bdev made.
	if (!error)
		sim::lockdep::freeze_released(bdev);
	return error;
}

} // extern "C"
