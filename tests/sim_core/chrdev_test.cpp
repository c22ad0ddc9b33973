// Character device regions and the descriptor calls that reach a driver's
// handlers.
#include "sim_fixture.h"

#include <sim/chrdev.h>
#include <sim/file_struct.h>
#include <zsnplat/platform.h>

namespace {

// Registers ranges of device numbers with a table of handlers, then opens, uses and closes devices
// in them to see which handler runs and what the caller gets back. The handlers record their calls
// in one global, which the dispatch test clears before it starts. A second, empty table shows the
// results when a driver supplies no handlers. Each test unregisters its ranges under the same
// major, minors and name.
class ChrdevTest : public SimTest {};

struct Calls {
	int open = 0, release = 0;
	int open_result = 0;
	unsigned last_cmd = 0;
	unsigned long last_arg = 0;
	struct file *opened = nullptr;
} calls;

// Records the file even when open_result makes the open fail. The address stored in private_data
// lets t_release check that it gets the same file state back.
int t_open(struct inode *ino, struct file *f)
{
	calls.open++;
	calls.opened = f;
	f->private_data = &calls;
	return calls.open_result;
}
int t_release(struct inode *, struct file *f)
{
	EXPECT_EQ(f->private_data, &calls);
	calls.release++;
	return 0;
}
// Returns half the length where t_write returns all of it, so a mix-up of the two shows. The
// buffer is not touched, so tests may pass null.
ssize_t t_read(struct file *, char *, size_t len, loff_t *) { return (ssize_t)len / 2; }
ssize_t t_write(struct file *, const char *, size_t len, loff_t *) { return (ssize_t)len; }
unsigned int t_poll(struct file *, void *) { return 0; }
int t_mmap(struct file *, void *) { return 0; }
// Returns the negated command so that the test can see both the command and a long result pass
// through whole. The cast comes first, since negating the unsigned value would wrap.
long t_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	EXPECT_EQ(f, calls.opened);
	calls.last_cmd = cmd;
	calls.last_arg = arg;
	return -(long)cmd;
}

// Initialised by position, so the order must match the members of zsn_file_handlers.
const struct zsn_file_handlers full_ops = {t_open, t_release, t_read, t_write, t_poll, t_mmap, t_ioctl};
const struct zsn_file_handlers bare_ops = {};

TEST_F(ChrdevTest, RegistrationConflictsAndRelease)
{
	EXPECT_EQ(zsn_register_chrdev(120, 0, 256, "zsndriver", &full_ops), 0);
	EXPECT_EQ(zsn_register_chrdev(120, 0, 256, "again", &full_ops), -EBUSY);
	// The first range covers minors 0 to 255, so 255 is its last and 256 the first free one.
	EXPECT_EQ(zsn_register_chrdev(120, 255, 1, "overlap", &full_ops), -EBUSY);
	EXPECT_EQ(zsn_register_chrdev(120, 256, 1, "beside", &bare_ops), 0) << "other minors of a major are free";
	EXPECT_EQ(zsn_register_chrdev(121, 0, 256, "other", &full_ops), 0);
	// Major 0 asks for a free major to be chosen; the result is that number and is needed again to
	// unregister.
	int dyn = zsn_register_chrdev(0, 0, 1, "dynamic", &bare_ops);
	EXPECT_GE(dyn, 234);
	EXPECT_LE(dyn, 254);
	__unregister_chrdev(120, 0, 256, "zsndriver");
	EXPECT_EQ(zsn_register_chrdev(120, 0, 256, "zsndriver", &full_ops), 0);
	__unregister_chrdev(120, 0, 256, "zsndriver");
	__unregister_chrdev(120, 256, 1, "beside");
	__unregister_chrdev(121, 0, 256, "other");
	__unregister_chrdev(dyn, 0, 1, "dynamic");

	// A test can hold a major so that the driver's registration fails.
	EXPECT_EQ(sim::chrdev::occupy(120), 0);
	EXPECT_EQ(zsn_register_chrdev(120, 0, 256, "zsndriver", &full_ops), -EBUSY);
	sim::chrdev::release(120);
	EXPECT_FALSE(sim::chrdev::registered(120));
}

TEST_F(ChrdevTest, OpenDispatchesToTheHandlers)
{
	calls = {};
	ASSERT_EQ(zsn_register_chrdev(120, 0, 256, "zsndriver", &full_ops), 0);
	int err = 1;
	EXPECT_EQ(sim::chrdev::open(119, 0, &err), nullptr);
	EXPECT_EQ(err, -ENXIO);
	// The major exists, but minor 256 is one past the range. Neither this nor the unknown major
	// may reach t_open.
	EXPECT_EQ(sim::chrdev::open(120, 256, &err), nullptr);
	EXPECT_EQ(err, -ENXIO);
	EXPECT_EQ(calls.open, 0);

	sim::chrdev::Handle *h = sim::chrdev::open(120, 3, &err);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(calls.open, 1);
	struct file *f = sim::chrdev::file_of(h);
	EXPECT_EQ(f, calls.opened);
	EXPECT_EQ(f->private_data, &calls);
	EXPECT_EQ(f->f_inode->i_rdev, MKDEV(120, 3));
	EXPECT_EQ(sim::chrdev::ioctl(h, 0x40082A2D, 0x1234), -0x40082A2DL);
	EXPECT_EQ(calls.last_arg, 0x1234u);
	EXPECT_EQ(sim::chrdev::read(h, nullptr, 10), 5);
	EXPECT_EQ(sim::chrdev::write(h, nullptr, 10), 10);
	EXPECT_EQ(sim::chrdev::poll(h), 0u);
	EXPECT_EQ(sim::chrdev::mmap(h), 0);
	// This open replaces calls.opened, which t_ioctl compares with its file, so the ioctl on the
	// first handle has to come earlier.
	sim::chrdev::Handle *h2 = sim::chrdev::open(120, 3, &err);
	EXPECT_EQ(sim::chrdev::file_of(h2)->f_inode, f->f_inode) << "one inode per device number";
	EXPECT_EQ(sim::chrdev::close(h), 0);
	EXPECT_EQ(calls.release, 1);
	sim::chrdev::close(h2);

	// A failed open gets no release.
	calls.open_result = -EBUSY;
	EXPECT_EQ(sim::chrdev::open(120, 0, &err), nullptr);
	EXPECT_EQ(err, -EBUSY);
	// Still the two releases from closing h and h2.
	EXPECT_EQ(calls.release, 2);
	__unregister_chrdev(120, 0, 256, "zsndriver");
}

TEST_F(ChrdevTest, MissingHandlersGiveTheVfsDefaults)
{
	ASSERT_EQ(zsn_register_chrdev(200, 0, 1, "bare", &bare_ops), 0);
	sim::chrdev::Handle *h = sim::chrdev::open(200, 0);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(sim::chrdev::ioctl(h, 1, 0), -25L); // -ENOTTY
	EXPECT_EQ(sim::chrdev::read(h, nullptr, 1), -EINVAL);
	EXPECT_EQ(sim::chrdev::mmap(h), -ENODEV);
	EXPECT_EQ(sim::chrdev::poll(h), 0x145u);
	sim::chrdev::close(h);
	sim::chrdev::Handle *ro = sim::chrdev::open(200, 0, nullptr, sim::chrdev::O_RDONLY);
	// The read-only open mode decides the result here: -EBADF, not the -EINVAL that a missing read
	// handler gave.
	EXPECT_EQ(sim::chrdev::write(ro, "x", 1), -EBADF);
	sim::chrdev::close(ro);
	__unregister_chrdev(200, 0, 1, "bare");
}

} // namespace
