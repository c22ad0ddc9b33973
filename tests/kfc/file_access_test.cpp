// Driving the backing file: which entry point is used, the kiocb it gets,
// and every way a transfer or a copy through the staging buffer can fail.
#include "kfc_fixture.h"

#include <sim/symbols.h>

#include "cow.h"

namespace kfc_test {
namespace {

using sim::files::file_of;

// One row of EntryPointChoice: the four flags say which entry points the model file offers, the
// two ops say which of them must receive the transfer. In a row with can_write false the ops are
// not looked at, as both transfers must fail before an entry is called.
struct EntryCase {
	const char *name;
	bool read, write, read_iter, write_iter;
	Op read_op, write_op; // the entry used
	bool can_read, can_write;
};

TEST_F(KfcTest, EntryPointChoice)
{
	// The choice is made for each direction on its own, and a plain entry wins over an iterator:
	// "mixed" has read and write_iter, so its read goes to the one and its write to the other.
	const EntryCase cases[] = {
		{"all four", true, true, true, true, Op::read, Op::write, true, true},
		{"iterators only", false, false, true, true, Op::read_iter, Op::write_iter, true, true},
		{"read and write only", true, true, false, false, Op::read, Op::write, true, true},
		{"mixed", true, false, false, true, Op::read, Op::write_iter, true, true},
		{"none", false, false, false, false, Op::read, Op::write, false, false},
	};
	char *buf = map_user(4096);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		sim::log::clear();
		sim::files::FileConfig cfg;
		cfg.read = c.read;
		cfg.write = c.write;
		cfg.read_iter = c.read_iter;
		cfg.write_iter = c.write_iter;
		auto *h = make_file(0, cfg);
		// The digits give the read known contents: six bytes from offset 2 are "234567". The write
		// at 100 lies well past them, so it cannot disturb that read.
		sim::files::write_host(h, 0, "0123456789abcdef", 16);
		struct file *f = file_of(h);

		std::memcpy(buf, "WXYZ", 4);
		loff_t pos = 100;
		ssize_t w = write(f, buf, 4, &pos);
		loff_t rpos = 2;
		ssize_t r = read(f, buf + 8, 6, &rpos);
		// With no entry at all, both directions return -5, the write position stays at 100, each
		// direction logs its own line and the file sees no call.
		if (!c.can_write) {
			EXPECT_EQ(w, -5);
			EXPECT_EQ(r, -5);
			EXPECT_EQ(pos, 100);
			EXPECT_TRUE(sim::log::contains(sim::log::ERR,
						       "zsn: ERROR: I don't know how to write with this file!\n"));
			EXPECT_TRUE(sim::log::contains(sim::log::ERR,
						       "zsn: ERROR: I don't know how to read with this file!\n"));
			EXPECT_TRUE(sim::files::calls(h).empty());
			continue;
		}
		EXPECT_EQ(w, 4);
		EXPECT_EQ(pos, 104) << "the position advances by what was written";
		EXPECT_EQ(r, 6);
		EXPECT_EQ(rpos, 8);
		EXPECT_EQ(std::memcmp(buf + 8, "23456789", 6), 0);
		auto back = sim::files::read_back(h, 100, 4);
		EXPECT_EQ(std::string(back.begin(), back.end()), "WXYZ");
		auto calls = sim::files::calls(h);
		// The calls are listed in the order they were made, so the write comes before the read. A
		// third call would mean one transfer had tried more than one entry.
		ASSERT_EQ(calls.size(), 2u);
		EXPECT_EQ(calls[0].op, c.write_op);
		EXPECT_EQ(calls[0].pos, 100);
		EXPECT_EQ(calls[1].op, c.read_op);
		EXPECT_EQ(calls[1].pos, 2);
		EXPECT_TRUE(sim::log::entries().empty()) << sim::log::dump();
	}
}

// get_task_ioprio_ptr is a global, so a test that rebinds it would change the tests after it. The
// value is saved once the base is set up and put back before the base is torn down; TearDown also
// runs after a failed ASSERT.
class IoprioBinding : public KfcTest {
protected:
	void SetUp() override
	{
		KfcTest::SetUp();
		saved_ = get_task_ioprio_ptr;
	}
	void TearDown() override
	{
		get_task_ioprio_ptr = saved_;
		KfcTest::TearDown();
	}
	get_task_ioprio_fn saved_ = nullptr;
};

TEST_F(IoprioBinding, IteratorTransfersTakeTheBoundPriorityOrTheDefault)
{
	// The value is 8192 + 2 = 8194. If it equalled the default, the bound and unbound rows would
	// expect the same number and prove nothing, hence the assertion.
	const int own = (1 << 13) | 2; // real-time class, level 2: not the default
	ASSERT_NE(own, ioprio_default());
	sim::current_task()->ioprio = own;
	auto *h = make_file(8192);
	char *buf = map_user(4096);
	struct {
		const char *name;
		get_task_ioprio_fn fn;
		int expect;
	} cases[] = {
		{"bound", sim_get_task_ioprio, own},
		{"unbound", nullptr, ioprio_default()},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Both rows share one file, so the record is emptied for calls[0] to be this row's read
		// and calls[1] its write.
		sim::files::reset_calls(h);
		// With a null pointer the transfer must fall back to ioprio_default(), even though the
		// task still carries its own priority.
		get_task_ioprio_ptr = c.fn;
		loff_t pos = 4096;
		EXPECT_EQ(read_iter(file_of(h), buf, 512, &pos), 512);
		EXPECT_EQ(pos, 4608);
		pos = 0;
		EXPECT_EQ(write_iter(file_of(h), buf, 512, &pos), 512);
		EXPECT_EQ(pos, 512);
		auto calls = sim::files::calls(h);
		ASSERT_EQ(calls.size(), 2u);
		EXPECT_EQ(calls[0].ioprio, c.expect);
		EXPECT_EQ(calls[1].ioprio, c.expect);
		EXPECT_EQ(calls[0].ki_flags, 0);
	}
}

TEST_F(KfcTest, KiocbFlagsFollowTheOpenFlags)
{
	sim::files::FileConfig cfg;
	cfg.f_flags = ZSN_O_DSYNC;
	auto *h = make_file(4096, cfg);
	char *buf = map_user(4096);
	loff_t pos = 0;
	ASSERT_EQ(write_iter(file_of(h), buf, 512, &pos), 512);
	auto calls = sim::files::calls(h);
	ASSERT_EQ(calls.size(), 1u);
	// Comparing with iocb_flags() ties the kiocb to the open flags; the check after it keeps the
	// comparison from passing as zero against zero.
	EXPECT_EQ(calls[0].ki_flags, iocb_flags(file_of(h)));
	EXPECT_NE(calls[0].ki_flags & IOCB_DSYNC, 0);
}

// One call of buf_to_file_f_op: s is the length asked for, need the least a read may deliver and
// still count as done. A failure shows as result 0, not as a negative code.
struct TransferCase {
	const char *name;
	int rw;
	bool entry_points; // the file has its read/write entries
	int64_t space;     // file growth limit
	loff_t pos;
	ssize_t s, need;
	ssize_t result;
	const char *log; // printf format of the one expected line (%p: m_buf), or null
};

TEST_F(KfcTest, BufToFileResultsAndMessages)
{
	// The file is 8192 bytes long, so a read of 4096 at 6144 finds 2048. With need 1024 that is
	// enough and 2048 is returned; with need 4096 the missing half is zero-filled and the full
	// 4096 is returned. In the short write 256 bytes fit under the limit, and the message gives
	// the position after them, 8192 + 256 = 8448.
	const TransferCase cases[] = {
		{"full write", 1, true, -1, 4096, 4096, 4096, 4096, nullptr},
		{"full read", 0, true, -1, 0, 4096, 4096, 4096, nullptr},
		{"short read accepted", 0, true, -1, 6144, 4096, 1024, 2048, nullptr},
		{"short read at the end: the rest reads as zeros", 0, true, -1, 6144, 4096, 4096, 4096, nullptr},
		{"out of space", 1, true, 8192, 8192, 512, 512, 0,
		 "zsn: ERROR: Out of space on file: offset 8192, length 512\n"},
		{"short write", 1, true, 8192 + 256, 8192, 512, 512, 0,
		 "zsn: ERROR: An error occurred while writing to file: offset 8448, length 512, got 256 @ %p\n"},
		{"no read entry", 0, false, -1, 0, 512, 512, 0,
		 "zsn: ERROR: An error occurred while reading from file: offset 0, length 512, got -5, needed 512\n"},
		{"no write entry", 1, false, -1, 0, 512, 512, 0,
		 "zsn: ERROR: An error occurred while writing to file: offset 0, length 512, got -5 @ %p\n"},
	};
	char *buf = map_user(4096);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		sim::log::clear();
		sim::files::FileConfig cfg;
		cfg.read_iter = cfg.write_iter = c.entry_points;
		cfg.space = c.space;
		// A fresh file for each row keeps bytes written by an earlier row, and its growth limit,
		// out of this one.
		auto *h = make_file(8192, cfg);
		EXPECT_EQ(buf_to_file_f_op(c.rw, file_of(h), buf + 0, c.pos, c.s, c.need), c.result);
		auto log = sim::log::entries();
		if (!c.log) {
			EXPECT_TRUE(log.empty()) << sim::log::dump();
			continue;
		}
		char line[256];
		// The row's text is the format itself. Rows without %p leave the buffer argument unused,
		// which printf permits.
		std::snprintf(line, sizeof(line), c.log, (void *)buf);
		ASSERT_FALSE(log.empty());
		EXPECT_EQ(log.back().level, sim::log::ERR);
		EXPECT_EQ(log.back().text, line);
		// Without entry points, the reason comes first.
		EXPECT_EQ(log.size(), c.entry_points ? 1u : 2u) << sim::log::dump();
	}
}

TEST_F(KfcTest, NoFileIsAnErrorWithoutLineEnd)
{
	char *buf = map_user(4096);
	// A null file yields 0, like the other failures of this function, so a caller that compares
	// the result with the length needs no extra case.
	EXPECT_EQ(buf_to_file_f_op(0, nullptr, buf, 0, 512, 512), 0);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: An IO error occurred: file no longer exists."));
}

TEST_F(KfcTest, OutOfSpaceWhileWritingTheWindowBack)
{
	sim::files::FileConfig cfg;
	// The file already fills its limit, so nothing can be added at 8192.
	cfg.space = 4096;
	auto *h = make_file(4096, cfg);
	auto ub = window(map_user(2 * 4096), 2 * 4096);
	auto bv = segment(4096, 0, 8192, 1);
	// One block fills only half of the window, so it is merely gathered there and the write
	// reports 4096 as if all were well. The lack of space comes to light only when flush_ub writes
	// the block back.
	ASSERT_EQ(bvec_to_file_f_op(1, file_of(h), &ub, &bv, 8192), 4096);
	EXPECT_EQ(flush_ub(file_of(h), &ub, 1), -1);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: Out of space on file: offset 8192, length 4096\n"));
	// Dropped and clean after a failed write-back.
	EXPECT_EQ(ub.pos, 0);
	EXPECT_EQ(ub.dirty, 0);
	EXPECT_EQ(ub.file_pos, 0);
}

TEST_F(KfcTest, CopyFaultsOnTheStagingBuffer)
{
	auto *h = make_file(4 * 4096);
	struct file *f = file_of(h);

	// Writes: a window larger than its mapping faults past the mapped part.
	std::vector<char> host(2 * 4096);
	// Two pages of host memory exist but only the first is mapped for the task, while the window
	// built on it claims both.
	char *short_buf = host.data();
	mm().map_existing(short_buf, 4096);
	// Undoes the mapping even when an ASSERT leaves the test early. It is declared after the
	// vector, so it is destroyed first and the memory is still there when it is unmapped.
	struct Unmap {
		sim::UserMemory &mm;
		void *p;
		~Unmap() { mm.unmap_existing(p); }
	} unmap{mm(), short_buf};
	auto wr = window(short_buf, 2 * 4096);
	auto first = segment(4096, 0, 0, 1);
	ASSERT_EQ(bvec_to_file_f_op(1, f, &wr, &first, 0), 4096);
	// This block follows the first one directly, so it is appended at short_buf + 4096, the first
	// unmapped byte. The copy fails, the result is 0 and the window still holds just the first
	// block.
	auto second = segment(4096, 0, 4096, 1);
	EXPECT_EQ(bvec_to_file_f_op(1, f, &wr, &second, 4096), 0);
	auto log = sim::log::entries();
	ASSERT_EQ(log.size(), 2u) << sim::log::dump();
	EXPECT_EQ(log[0].text, "zsn: ERROR: Error copying 4096 bytes to user space at address " +
				       fmt_ptr(short_buf + 4096) + "! PAGE_SIZE(4096)\n");
	EXPECT_EQ(log[1].text, "zsn: ERROR: An error occurred while writing to backing buffer!\n");
	EXPECT_EQ(wr.pos, 4096) << "a failed copy does not grow the window";

	// Reads: the buffer is unmapped under a window that holds data.
	sim::log::clear();
	char *rbuf = map_user(4096);
	auto rd = window(rbuf, 4096);
	// Only 512 bytes are required, but the whole window is filled and now holds file bytes 8192 to
	// 12288.
	ASSERT_EQ(populate_ub(f, &rd, 8192, 512), 4096);
	// unmap_user also takes the buffer off the fixture's list; otherwise TearDown would unmap it a
	// second time.
	unmap_user(rbuf);
	auto bv = segment(512);
	// Offset 8704 lies inside the window, so this is a hit copied from rbuf + 512. The read count
	// of 1 at the end shows that the failed copy does not lead to a refill from the file.
	EXPECT_EQ(bvec_to_file_f_op(0, f, &rd, &bv, 8192 + 512), 0);
	log = sim::log::entries();
	ASSERT_EQ(log.size(), 2u) << sim::log::dump();
	EXPECT_EQ(log[0].text,
		  "zsn: ERROR: Error copying 512 bytes from user space at address " + fmt_ptr(rbuf + 512) + "!\n");
	EXPECT_EQ(log[1].text, "zsn: ERROR: An error occurred while reading from backing buffer!\n");
	EXPECT_EQ(reads(h), 1u);
}

TEST_F(KfcTest, SegmentLargerThanTheWindowIsRefused)
{
	auto *h = make_file(0);
	char *buf = map_user(2 * 4096);
	// The window covers 2048 bytes of a mapping of 8192, so an overrun would not fault but leave
	// pattern bytes behind. The pattern byte for offset 2048 in version 1 is 154, which the zero
	// check would catch.
	auto ub = window(buf, 2048);
	auto bv = segment(4096, 0, 0, 1);
	EXPECT_EQ(bvec_to_file_f_op(1, file_of(h), &ub, &bv, 0), 0);
	EXPECT_EQ(ub.pos, 0);
	// Nothing past the window was touched.
	for (int i = 2048; i < 2 * 4096; i++)
		ASSERT_EQ(buf[i], 0) << i;
}

// What a backing file must be: a regular file, opened for reading and
// writing, at explicit positions, with writes that are not synchronous.
TEST_F(KfcTest, BackingFileOpenFlags)
{
	const char *positional = "zsn: ERROR: backing file must not be opened for append or direct I/O.\n";
	const char *sync = "zsn: ERROR: backing file must not be written synchronously (O_SYNC, O_DSYNC or a sync "
			   "mount).\n";
	const char *rw = "zsn: ERROR: backing file must be opened for reading and writing.\n";
	// A missing read or write mode gives -EBADF, an unsuitable flag or file type -EINVAL. Append
	// and direct together still give a single line, as the log count below demands.
	const struct {
		const char *what;
		unsigned int flags;
		bool mode_read, mode_write, regular;
		int result;
		const char *line;
	} cases[] = {
		{"plain", 0, true, true, true, 0, nullptr},
		{"append", ZSN_O_APPEND, true, true, true, -EINVAL, positional},
		{"direct", ZSN_O_DIRECT, true, true, true, -EINVAL, positional},
		{"append and direct", ZSN_O_APPEND | ZSN_O_DIRECT, true, true, true, -EINVAL, positional},
		{"O_DSYNC", ZSN_O_DSYNC, true, true, true, -EINVAL, sync},
		{"O_SYNC", ZSN_O_SYNC, true, true, true, -EINVAL, sync},
		{"read only", 0, true, false, true, -EBADF, rw},
		{"write only", 0, false, true, true, -EBADF, rw},
		{"not a regular file", 0, true, true, false, -EINVAL, "zsn: ERROR: backing file must be a regular file.\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		sim::log::clear();
		sim::files::FileConfig cfg;
		cfg.f_flags = c.flags;
		cfg.mode_read = c.mode_read;
		cfg.mode_write = c.mode_write;
		cfg.regular = c.regular;
		auto *h = make_file(0, cfg);
		EXPECT_EQ(kfc_check_backing_file(file_of(h)), c.result);
		EXPECT_EQ(sim::log::entries().size(), c.line ? 1u : 0u) << sim::log::dump();
		if (c.line) {
			EXPECT_TRUE(sim::log::contains(sim::log::ERR, c.line)) << sim::log::dump();
		}
	}
}

// Every transfer is refused where vfs_read and vfs_write refuse it, before
// the entry point is called; a write switched to append mode after the
// start is refused too, since its bytes would not land where asked.
TEST_F(KfcTest, TransfersAreCheckedAsTheVfsChecksThem)
{
	char *buf = map_user(4096);
	// The overflow row starts 100 bytes below the largest position, so a transfer of 512 would end
	// 412 past it. Append mode spoils only the write; the read at an explicit position still
	// works.
	const struct {
		const char *what;
		bool mode_read, mode_write;
		unsigned int setfl;
		loff_t pos;
		ssize_t read, write;
	} cases[] = {
		{"allowed", true, true, 0, 0, 512, 512},
		{"negative position", true, true, 0, -512, -EINVAL, -EINVAL},
		{"position whose end overflows", true, true, 0, LLONG_MAX_ZSN - 100, -EINVAL, -EINVAL},
		{"descriptor not opened for writing", true, false, 0, 0, 512, -EBADF},
		{"descriptor not opened for reading", false, true, 0, 0, -EBADF, 512},
		{"append switched on later", true, true, ZSN_O_APPEND, 0, 512, -EINVAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		sim::files::FileConfig cfg;
		cfg.mode_read = c.mode_read;
		cfg.mode_write = c.mode_write;
		auto *h = make_file(4096, cfg);
		// The flags are changed after the file was made, as a later fcntl would do, so a check at
		// start alone could not notice it.
		sim::files::set_fl(h, c.setfl);
		// Each direction has its own position, because a successful read moves its own on by 512
		// and would shift the write.
		loff_t rpos = c.pos, wpos = c.pos;
		EXPECT_EQ(read(file_of(h), buf, 512, &rpos), c.read);
		EXPECT_EQ(write(file_of(h), buf, 512, &wpos), c.write);
		// Negative results add nothing here: the allowed row expects two calls, a row with one
		// refusal one, and a row with two refusals none.
		const size_t expected_calls = (c.read > 0) + (c.write > 0);
		EXPECT_EQ(sim::files::calls(h).size(), expected_calls) << "an entry point was called past the checks";
		// Writes at 0 stay inside the 4096 bytes, so a larger size means bytes went to the end
		// instead, as an append would put them.
		EXPECT_EQ(sim::files::size(h), 4096u) << "the file grew";
	}
}

TEST_F(KfcTest, CloseDropsOneReference)
{
	auto *h = make_file(0);
	struct file *f = file_of(h);
	int fd = sim::files::install(sim::current_task()->process, h);
	// fget takes a reference besides the one the descriptor holds. kernel_close_file must give
	// back just that one, which leaves the descriptor's own for the close at the end.
	struct file *got = fget(fd);
	ASSERT_EQ(got, f);
	const long before = sim::files::refs(f);
	kernel_close_file(got);
	EXPECT_EQ(sim::files::refs(f), before - 1);
	// A null file must be accepted, so a caller may close a file it never got.
	kernel_close_file(nullptr);
	sim::files::close(sim::current_task()->process, fd);
}

} // namespace
} // namespace kfc_test
