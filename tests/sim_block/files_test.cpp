// Files: descriptors and references, configurable entry points, the space
// limit, and transfers through the current process's user memory.
#include "sim_fixture.h"

#include <sim/context.h>
#include <sim/file_struct.h>
#include <sim/files.h>
#include <sim/task.h>
#include <zsnplat/block.h>
#include <zsnplat/mem.h>

#include <cstring>
#include <unistd.h>

using namespace sim::files;

namespace {

// Drives host-backed files through the entry points a driver would call, with data in a process's
// user memory or in page segments. Cases create a HostFile, act on its struct file, and check the
// returned count or error, the position, the bytes and the file's log of calls. The fixture
// supplies the user mappings and wraps the kiocb and iterator set-up that each iterator call
// needs. Mappings are released in TearDown, while each case removes its own files.
class FilesTest : public SimTest {
protected:
	void SetUp() override
	{
		// The base set-up runs first, so proc_ is the process that is current once it has
		// finished.
		SimTest::SetUp();
		proc_ = sim::current_task()->process;
	}
	void TearDown() override
	{
		// Unmapped before the base tear-down, in the process they were mapped in.
		for (void *m : maps_)
			proc_->mm.unmap(m);
		SimTest::TearDown();
	}
	// The caller does not unmap the memory; it is remembered here and released in TearDown.
	char *user(size_t len)
	{
		void *m = proc_->mm.map(len);
		maps_.push_back(m);
		return static_cast<char *>(m);
	}
	// Writes from user memory at pos and returns the byte count or a negative error. If end is
	// given, it receives the kiocb's position after the call, also when the write failed.
	ssize_t write_iter_at(struct file *f, char *ubuf, size_t len, loff_t pos, loff_t *end = nullptr)
	{
		struct kiocb k;
		struct iov_iter it;
		kiocb_init_zero(&k, f);
		// Carries the file's open flags into the request; append and direct I/O take effect
		// through them.
		kiocb_set_flags(&k, iocb_flags(f));
		kiocb_set_ioprio(&k, ioprio_default());
		kiocb_set_pos(&k, pos);
		iov_iter_init_user(&it, ITER_SOURCE, ubuf, len);
		ssize_t r = file_op_write_iter(f, &k, &it);
		if (end)
			*end = kiocb_pos(&k);
		return r;
	}
	// Leaves the flags and priority as the zero initialisation set them, unlike the write helper,
	// and does not report the final position.
	ssize_t read_iter_at(struct file *f, char *ubuf, size_t len, loff_t pos)
	{
		struct kiocb k;
		struct iov_iter it;
		kiocb_init_zero(&k, f);
		kiocb_set_pos(&k, pos);
		iov_iter_init_user(&it, ITER_DEST, ubuf, len);
		return file_op_read_iter(f, &k, &it);
	}

	sim::Process *proc_ = nullptr;
	std::vector<void *> maps_;
};

TEST_F(FilesTest, DescriptorsHoldReferencesAndTheLastPutReleases)
{
	HostFile *h = create();
	// Copied while the handle exists, since the path is still needed after remove.
	std::string p = path(h);
	int fd = install(proc_, h);
	EXPECT_EQ(fget(999), nullptr);
	struct file *f = fget((unsigned int)fd);
	ASSERT_EQ(f, file_of(h));
	EXPECT_EQ(refs(f), 3);   // handle, descriptor, fget
	fput(f);
	// With fget's reference already put, closing the descriptor leaves one of the three, the
	// handle's. The removal below drops that one, and the host file goes with it.
	close(proc_, fd);
	EXPECT_EQ(fget((unsigned int)fd), nullptr);
	EXPECT_EQ(refs(f), 1);
	remove(h);
	EXPECT_NE(::access(p.c_str(), F_OK), 0) << "the host file outlived its last reference";
}

struct EntryCase {
	const char *name;
	FileConfig cfg;
	// The expected answers, written out separately from cfg so that the file is not checked
	// against its own configuration.
	bool read, write, read_iter, write_iter, fallocate;
};

class EntryPointTest : public FilesTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryPointTest, FileReportsTheEntryPointsItWasMadeWith)
{
	const EntryCase &c = GetParam();
	HostFile *h = create(c.cfg);
	struct file *f = file_of(h);
	EXPECT_EQ(file_has_read(f), c.read);
	EXPECT_EQ(file_has_write(f), c.write);
	EXPECT_EQ(file_has_read_iter(f), c.read_iter);
	EXPECT_EQ(file_has_write_iter(f), c.write_iter);
	EXPECT_EQ(file_has_fallocate(f), c.fallocate);
	remove(h);
}

// Sets the five entry-point fields and leaves the others, such as space, at their defaults.
FileConfig cfg(bool r, bool w, bool ri, bool wi, Fallocate fa)
{
	FileConfig c;
	c.read = r;
	c.write = w;
	c.read_iter = ri;
	c.write_iter = wi;
	c.fallocate = fa;
	return c;
}

// A file whose fallocate answers eopnotsupp still has the entry point, so the last case expects
// true; the case with none expects false.
INSTANTIATE_TEST_SUITE_P(
	Cases, EntryPointTest,
	::testing::Values(
		EntryCase{"iter_only", cfg(false, false, true, true, Fallocate::zero_range), false, false, true, true, true},
		EntryCase{"plain_only", cfg(true, true, false, false, Fallocate::none), true, true, false, false, false},
		EntryCase{"no_read_at_all", cfg(false, true, false, true, Fallocate::eopnotsupp), false, true, false, true,
			  true}),
	[](const ::testing::TestParamInfo<EntryCase> &i) { return std::string(i.param.name); });

TEST_F(FilesTest, TransfersThroughUserMemoryAreCountedPerEntryPoint)
{
	FileConfig c = cfg(true, true, true, true, Fallocate::zero_range);
	HostFile *h = create(c);
	struct file *f = file_of(h);
	// The first half is the source of the write, the second half the target of the reads.
	char *buf = user(8192);
	std::memset(buf, 'w', 4096);

	loff_t end = 0;
	// Starting at 8192 leaves a hole before the data and puts the end of the file at 12288.
	EXPECT_EQ(write_iter_at(f, buf, 4096, 8192, &end), 4096);
	EXPECT_EQ(end, 8192 + 4096);
	EXPECT_EQ(read_back(h, 8192, 4096), std::vector<uint8_t>(4096, 'w'));
	loff_t pos = 0;
	EXPECT_EQ(file_op_read(f, buf + 4096, 4096, &pos), 4096);
	EXPECT_EQ(pos, 4096);
	EXPECT_EQ(std::vector<char>(buf + 4096, buf + 8192), std::vector<char>(4096, 0)) << "a hole reads as zeros";
	// The read starts at 12192 and the file ends at 12288, so 96 bytes are left.
	EXPECT_EQ(read_iter_at(f, buf + 4096, 4096, 8192 + 4000), 96) << "a read ending at end of file is short";

	// Zeroes the data written above and also extends the file, to 8192 + 131072 = 139264 bytes.
	EXPECT_EQ(file_op_fallocate(f, FALLOC_FL_ZERO_RANGE, 8192, 131072), 0);
	EXPECT_EQ(size(h), 8192u + 131072u);
	EXPECT_EQ(read_back(h, 8192, 4096), std::vector<uint8_t>(4096, 0));

	EXPECT_EQ(count(h, Op::write_iter), 1u);
	EXPECT_EQ(count(h, Op::read), 1u);
	EXPECT_EQ(count(h, Op::read_iter), 1u);
	EXPECT_EQ(count(h, Op::fallocate), 1u);
	// The log keeps calls in order: write_iter, read, read_iter, fallocate. Checks made with
	// read_back do not appear in it.
	std::vector<Call> all = calls(h);
	ASSERT_EQ(all.size(), 4u);
	EXPECT_EQ(all[0].pos, 8192);
	EXPECT_EQ(all[0].len, 4096u);
	// The default priority that the write helper put into the kiocb.
	EXPECT_EQ(all[0].ioprio, (2 << 13) | 4);
	EXPECT_EQ(all[3].mode, FALLOC_FL_ZERO_RANGE);
	remove(h);
}

struct SpaceCase {
	const char *name;
	loff_t pos;
	size_t len;
	// Either the number of bytes taken or a negative error.
	long want;
};

class SpaceTest : public FilesTest, public ::testing::WithParamInterface<SpaceCase> {};

TEST_P(SpaceTest, WritesPastTheSpaceLimit)
{
	const SpaceCase &c = GetParam();
	FileConfig fc = cfg(false, true, true, true, Fallocate::zero_range);
	fc.space = 10000;
	HostFile *h = create(fc);
	char *buf = user(8192);
	// A copy, because the write takes a pointer to the position and the case itself is const.
	loff_t pos = c.pos;
	EXPECT_EQ(file_op_write(file_of(h), buf, c.len, &pos), c.want);
	// Repeats the write at the same place through the other entry point. It covers the same bytes,
	// so the limit must give the same result.
	EXPECT_EQ(write_iter_at(file_of(h), buf, c.len, c.pos), c.want);
	// A short write ends exactly at the limit, 8192 + 1808 = 10000; a refused one leaves the file
	// empty.
	EXPECT_EQ(size(h), c.want > 0 ? (uint64_t)(c.pos + c.want) : 0u);
	remove(h);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpaceTest,
			 ::testing::Values(SpaceCase{"fits", 0, 8192, 8192}, SpaceCase{"short_at_limit", 8192, 4096, 1808},
					   SpaceCase{"starts_at_limit", 10000, 512, -ENOSPC}),
			 [](const ::testing::TestParamInfo<SpaceCase> &i) { return std::string(i.param.name); });

TEST_F(FilesTest, FallocatePastTheLimitOrUnsupported)
{
	FileConfig fc;
	fc.space = 65536;
	HostFile *h = create(fc);
	// Unlike a write, which can be cut short at the limit, this fails as a whole.
	EXPECT_EQ(file_op_fallocate(file_of(h), FALLOC_FL_ZERO_RANGE, 0, 131072), -ENOSPC);
	remove(h);
	fc.fallocate = Fallocate::eopnotsupp;
	h = create(fc);
	// The 4096 bytes would fit in the 65536 allowed, so the error comes from the missing support
	// and not from the space.
	EXPECT_EQ(file_op_fallocate(file_of(h), FALLOC_FL_ZERO_RANGE, 0, 4096), -EOPNOTSUPP);
	remove(h);
}

// Page iterators, as the loop driver hands its pages to a file: the
// segments' bytes in order, from their offsets; a file that takes only part
// leaves the iterator at the first byte it did not take, even inside a
// segment; reads fill pages the same way.
TEST_F(FilesTest, PageIteratorsMoveSegmentsInOrderAndStopWhereTheFileDoes)
{
	FileConfig fc;
	// The file takes bytes up to 5096. The first two segments hold 4608, so it stops 488 bytes
	// into the third.
	fc.bad_from = 4096 + 1000;
	HostFile *h = create(fc);
	struct file *f = file_of(h);
	struct page *pages[3];
	struct bio_vec vec[3];
	const unsigned lens[3] = {4096, 512, 1024}, offs[3] = {0, 100, 3072};
	std::vector<uint8_t> want;
	for (int i = 0; i < 3; i++) {
		pages[i] = alloc_pages(GFP_KERNEL, 0);
		auto *d = static_cast<uint8_t *>(page_address(pages[i]));
		// The whole page is filled, not just the segment, and the pages differ by 31, so a wrong
		// offset or page gives wrong bytes.
		for (unsigned b = 0; b < PAGE_SIZE; b++)
			d[b] = (uint8_t)(b * 7 + i * 31 + 1);
		want.insert(want.end(), d + offs[i], d + offs[i] + lens[i]);
		vec[i] = {pages[i], lens[i], offs[i]};
	}
	struct kiocb k;
	struct iov_iter it;
	kiocb_init_zero(&k, f);
	kiocb_set_pos(&k, 0);
	// The total of the three segments: 4096 + 512 + 1024 = 5632.
	iov_iter_init_bvec(&it, ITER_SOURCE, vec, 3, 5632);
	EXPECT_EQ(file_op_write_iter(f, &k, &it), 4096 + 1000) << "stops at the bad bytes, inside the third segment";
	EXPECT_EQ(kiocb_pos(&k), 4096 + 1000);
	EXPECT_EQ(read_back(h, 0, 5096), std::vector<uint8_t>(want.begin(), want.begin() + 5096));
	// The rest of the iterator starts at the first byte not taken.
	FileConfig whole;
	HostFile *h2 = create(whole);
	// The kiocb is set up afresh but the iterator is deliberately kept: it still holds 5632 - 5096
	// = 536 bytes.
	kiocb_init_zero(&k, file_of(h2));
	kiocb_set_pos(&k, 0);
	EXPECT_EQ(file_op_write_iter(file_of(h2), &k, &it), 536);
	EXPECT_EQ(read_back(h2, 0, 536), std::vector<uint8_t>(want.begin() + 5096, want.end()));
	EXPECT_EQ(file_op_write_iter(file_of(h2), &k, &it), 0) << "an empty iterator writes nothing";

	// Back into the pages, at their offsets.
	for (int i = 0; i < 3; i++)
		std::memset(page_address(pages[i]), 0, PAGE_SIZE);
	kiocb_init_zero(&k, f);
	kiocb_set_pos(&k, 0);
	// The first iterator is used up, so a new one is made over the same segments, now as the
	// destination.
	iov_iter_init_bvec(&it, ITER_DEST, vec, 3, 5632);
	EXPECT_EQ(file_op_read_iter(f, &k, &it), 5096) << "up to the end of the file";
	std::vector<uint8_t> got;
	for (int i = 0; i < 3; i++) {
		auto *d = static_cast<uint8_t *>(page_address(pages[i]));
		got.insert(got.end(), d + offs[i], d + offs[i] + lens[i]);
	}
	// All 5632 segment bytes were gathered, but the read filled 5096 of them; the rest are still
	// zero and are cut off.
	got.resize(5096);
	EXPECT_EQ(got, std::vector<uint8_t>(want.begin(), want.begin() + 5096));
	for (struct page *p : pages)
		__free_pages(p, 0);
	remove(h);
	remove(h2);
}

// The filesystem fills up, and one stretch of the file turns unreadable,
// while the file is open: later transfers see it, earlier data stays.
TEST_F(FilesTest, SpaceAndReadErrorsSetWhileTheFileIsInUse)
{
	HostFile *h = create(cfg(true, true, true, true, Fallocate::zero_range));
	char *buf = user(8192);
	memset(buf, 0x5a, 8192);
	EXPECT_EQ(write_iter_at(file_of(h), buf, 8192, 0), 8192);
	// Leaves room for 4096 bytes past the 8192 already written, so the next write of 8192 is cut
	// to half.
	set_space(h, 12288);
	EXPECT_EQ(write_iter_at(file_of(h), buf, 8192, 8192), 4096);
	EXPECT_EQ(write_iter_at(file_of(h), buf, 512, 12288), -ENOSPC);
	EXPECT_EQ(file_op_fallocate(file_of(h), FALLOC_FL_ZERO_RANGE, 12288, 4096), -ENOSPC);

	// Bytes 4096 to 4607 fail. The read of 0 to 4095 stops just short of them, and the one at 4607
	// starts on the last bad byte.
	fail_reads(h, 4096, 512);
	EXPECT_EQ(read_iter_at(file_of(h), buf, 4096, 0), 4096);
	EXPECT_EQ(read_iter_at(file_of(h), buf, 512, 4096 + 511), -EIO);
	// This read covers 2048 to 6143 and runs into the bad bytes. It fails as a whole, with no
	// short count for the good part, and leaves the position alone.
	loff_t pos = 2048;
	EXPECT_EQ(file_op_read(file_of(h), buf, 4096, &pos), -EIO);
	EXPECT_EQ(pos, 2048);
	clear_faults(h);
	EXPECT_EQ(read_iter_at(file_of(h), buf, 4096, 4096), 4096);
	EXPECT_EQ(buf[0], 0x5a);
	remove(h);
}

TEST_F(FilesTest, UnmappedUserMemoryShortensOrFailsTheTransfer)
{
	HostFile *h = create();
	struct file *f = file_of(h);
	char *page = user(4096);
	char *tail = page + 4096 - 100;   // 100 mapped bytes, then unmapped memory
	std::memset(tail, 'x', 100);
	// Filled with another letter, so the byte after the 100 written shows that the write went no
	// further.
	write_host(h, 0, std::string(4096, 'r').data(), 4096);

	EXPECT_EQ(write_iter_at(f, tail, 300, 0), 100);
	EXPECT_EQ(read_back(h, 0, 101), [] {
		std::vector<uint8_t> v(100, 'x');
		v.push_back('r');
		return v;
	}());
	EXPECT_EQ(read_iter_at(f, tail, 300, 0), 100);
	// The address is the first byte past the mapping, so there is not even a partial transfer to
	// report.
	EXPECT_EQ(write_iter_at(f, page + 4096, 64, 0), -EFAULT) << "nothing mapped: nothing moves";
	EXPECT_EQ(read_iter_at(f, page + 4096, 64, 0), -EFAULT);
	remove(h);
}

TEST_F(FilesTest, OpenFlagsShapeTheKiocb)
{
	FileConfig fc;
	fc.f_flags = ZSN_O_APPEND | ZSN_O_DIRECT;
	HostFile *h = create(fc);
	struct file *f = file_of(h);
	EXPECT_EQ(file_f_flags(f), ZSN_O_APPEND | ZSN_O_DIRECT);
	EXPECT_EQ(iocb_flags(f), IOCB_APPEND | IOCB_DIRECT);
	char *buf = user(8192);
	EXPECT_EQ(write_iter_at(f, buf + 1, 512, 0), -EINVAL) << "direct I/O needs aligned buffers";
	// Puts 1024 bytes in the file directly, so that appending has an end other than 0 to find.
	write_host(h, 0, std::string(1024, 'a').data(), 1024);
	loff_t end = 0;
	EXPECT_EQ(write_iter_at(f, buf, 512, 0, &end), 512);
	EXPECT_EQ(end, 1536) << "an appending write lands at the end, whatever the position";
	// The log holds the position actually used, 1024, and not the 0 that was asked for.
	EXPECT_EQ(calls(h).back().pos, 1024);
	remove(h);
}

TEST_F(FilesTest, FileCallsSleepAndDieInAtomicContext)
{
	HostFile *h = create();
	char *buf = user(4096);
	// The interrupt scope is entered in the child process, so the parent can still remove the file
	// normally.
	EXPECT_DEATH(
		{
			sim::IrqScope irq;
			write_iter_at(file_of(h), buf, 512, 0);
		},
		"sleeping function called from invalid context: file write_iter");
	remove(h);
}

} // namespace
