// Session records: which requests a session sees, the use count, the error
// reason, and the small helpers of the record.
#include "sim_fixture.h"

#include <cow.h>
#include <session.h>

#include <sim/block.h>
#include <sim/log.h>
#include <sim/mem.h>
#include <sim/task.h>

#include <string>
#include <vector>

namespace {

// A disk sda (8,0) with two partitions and a second disk sdb (8,16).
class SessionRecordTest : public SimTest {
protected:
	// Both disks have major 8, so only the first minor tells them apart. Partition 1 covers
	// sectors 2048 to 3047 and partition 2 starts right behind it at 2048 + 1000 = 3048; the
	// sector numbers in the cases below depend on this layout.
	void SetUp() override
	{
		SimTest::SetUp();
		sda_ = sim::block::create_disk({.name = "sda", .major = 8, .first_minor = 0, .sectors = 8192});
		part1_ = sim::block::add_partition(sda_, 1, 2048, 1000);
		part2_ = sim::block::add_partition(sda_, 2, 3048, 1000);
		sdb_ = sim::block::create_disk({.name = "sdb", .major = 8, .first_minor = 16, .sectors = 8192});
		sema_init(&session_list_lock, 1);
	}
	void TearDown() override
	{
		// The session list is global and outlives the test, so each record is unlinked before it
		// is freed. The records go before the disks because they point at the disks' block
		// devices.
		for (cow_session *cs : sessions_) {
			list_del(&cs->list);
			kfree(cs->errorMsg);
			kfree(cs);
		}
		sim::block::destroy_disk(sda_);
		sim::block::destroy_disk(sdb_);
		SimTest::TearDown();
	}

	// Builds a record by hand, without a start command, and links it at the tail. TearDown frees
	// what is added here, so a test must not release such a record itself. The message buffer is
	// zeroed because the tests read it as a string and check the bytes behind the text.
	cow_session *add_session(block_device *bdev)
	{
		cow_session *cs = alloc_cow_session();
		cs->bdev = bdev;
		cs->dev = bdev_dev(bdev);
		cs->major = (int)disk_major(bdev_disk(bdev));
		cs->first_minor = (int)disk_first_minor(bdev_disk(bdev));
		cs->errorMsg = static_cast<char *>(kzalloc(ZSN_ERROR_MSG_LEN, GFP_KERNEL));
		spin_lock_init(&cs->users_lock);
		list_add_tail(&cs->list, &session_list_head);
		sessions_.push_back(cs);
		return cs;
	}

	// The sessions a request to `bdev` at disk sector `sector` concerns,
	// by the test every lookup of the request path makes.
	std::vector<cow_session *> gather(block_device *bdev, sector_t sector, unsigned int bytes = 0)
	{
		// The bio is never submitted; it only carries device, sector and size to session_matches.
		// Sectors count from the start of the disk, even when the device is a partition.
		bio *b = bio_alloc_bioset(bdev, 1, REQ_OP_WRITE, GFP_KERNEL, &fs_bio_set);
		bio_set_sector(b, sector);
		bio_set_size(b, bytes);
		std::vector<cow_session *> out;
		list_head *pos;
		list_for_each(pos, &session_list_head) {
			cow_session *cs = list_entry(pos, cow_session, list);
			if (session_matches(cs, b))
				out.push_back(cs);
		}
		bio_put(b);
		return out;
	}

	sim::block::Disk *sda_ = nullptr, *sdb_ = nullptr;
	block_device *part1_ = nullptr, *part2_ = nullptr;
	std::vector<cow_session *> sessions_;
};

TEST_F(SessionRecordTest, PartitionSessionSeesItsRangeWithBothEndsIncluded)
{
	cow_session *cs = add_session(part1_);
	struct Case {
		const char *what;
		block_device *bdev;
		sector_t sector;
		bool matches;
	};
	// The accepted range is 2048 to 2048 + 1000 = 3048 inclusive, so 3048 matches and 3049 does
	// not. A request through another partition or the whole disk is judged by its sector alone,
	// while one to another disk fails whatever its sector.
	const Case cases[] = {
		{"first sector", part1_, 2048, true},
		{"last sector", part1_, 3047, true},
		{"first sector after the partition", part1_, 3048, true},
		{"one further", part1_, 3049, false},
		{"before the partition", part1_, 2047, false},
		{"other partition, inside the range", part2_, 3048, true},
		{"other partition, outside", part2_, 3049, false},
		{"whole disk, inside", sim::block::whole(sda_), 2500, true},
		{"other disk, same numbers range", sim::block::whole(sdb_), 2500, false},
	};
	for (const Case &c : cases) {
		auto got = gather(c.bdev, c.sector);
		EXPECT_EQ(got.size(), c.matches ? 1u : 0u) << c.what;
	}
	// Matching a request does not take a use of the session.
	EXPECT_EQ(get_users(cs), 0u);
}

// A write through the whole disk that begins before a partition and runs
// into it overwrites the partition's first blocks: its session must see it.
TEST_F(SessionRecordTest, WriteRunningIntoThePartitionFromBeforeItMatches)
{
	add_session(part1_);
	block_device *disk = sim::block::whole(sda_);
	// In sectors, 2040 + 16 = 2056 reaches past the start at 2048, 2040 + 8 = 2048 stops exactly
	// there, and 1000 + 4096 = 5096 runs beyond the partition's end.
	EXPECT_EQ(gather(disk, 2040, 16 * 512).size(), 1u) << "ends inside the partition";
	EXPECT_EQ(gather(disk, 2040, 8 * 512).size(), 0u) << "ends right before it";
	EXPECT_EQ(gather(disk, 1000, 4096 * 512).size(), 1u) << "covers it whole";
}

TEST_F(SessionRecordTest, WholeDiskSessionSeesEveryPartition)
{
	add_session(sim::block::whole(sda_));
	EXPECT_EQ(gather(part1_, 2100).size(), 1u);
	EXPECT_EQ(gather(part2_, 3100).size(), 1u);
	// Sector 8192 equals the disk's size, so this checks that the end is included for a whole-disk
	// session as well.
	EXPECT_EQ(gather(sim::block::whole(sda_), 8192).size(), 1u);
	EXPECT_EQ(gather(sim::block::whole(sdb_), 100).size(), 0u);
}

TEST_F(SessionRecordTest, SessionsInErrorOrStoppingAreSkipped)
{
	// All three sessions sit on the same partition, so only their state can decide which one is
	// found.
	cow_session *healthy = add_session(part1_);
	cow_session *failed = add_session(part1_);
	cow_session *stopping = add_session(part1_);
	invalidate_session(failed, "TEST");
	// A nonzero sd is what marks a session as stopping here.
	atomic_inc(&stopping->sd);
	auto got = gather(part1_, 2100);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], healthy);
}

TEST_F(SessionRecordTest, InvalidationKeepsTheFirstReason)
{
	cow_session *cs = add_session(part1_);
	EXPECT_TRUE(is_valid_session(cs));
	invalidate_session(cs, "FILE IO ERROR");
	// Both reasons are 13 characters long, so it is the text comparison below that shows a
	// replaced reason, not the check of the trailing zeros.
	invalidate_session(cs, "VIRT READ BIT");
	EXPECT_TRUE(is_error(cs));
	EXPECT_FALSE(is_valid_session(cs));
	EXPECT_EQ(std::string(cs->errorMsg), "FILE IO ERROR");
	for (int i = (int)strlen("FILE IO ERROR"); i < ZSN_ERROR_MSG_LEN; i++)
		ASSERT_EQ(cs->errorMsg[i], 0) << i;
	invalidate_session(nullptr, "IGNORED");
}

TEST_F(SessionRecordTest, LongReasonFillsTheBufferWithoutOverrun)
{
	cow_session *cs = add_session(part1_);
	std::string reason(300, 'R');
	invalidate_session(cs, reason.c_str());
	// A full buffer has no room for a terminating zero, so the string is built with an explicit
	// length.
	EXPECT_EQ(std::string(cs->errorMsg, ZSN_ERROR_MSG_LEN), std::string(ZSN_ERROR_MSG_LEN, 'R'));
}

TEST_F(SessionRecordTest, UsersNeverGoBelowZero)
{
	cow_session *cs = add_session(part1_);
	// Lowering a count of 0 must leave it at 0. Later two raises and one drop give 1, and the last
	// of two more drops meets the floor again.
	dec_users(cs);
	EXPECT_EQ(get_users(cs), 0u);
	inc_users(cs);
	inc_users(cs);
	dec_users(cs);
	EXPECT_EQ(get_users(cs), 1u);
	dec_users(cs);
	dec_users(cs);
	EXPECT_EQ(get_users(cs), 0u);
}

TEST_F(SessionRecordTest, LookupByIdNeverFindsIdZeroOfAStartedSession)
{
	cow_session *a = add_session(part1_);
	cow_session *b = add_session(part2_);
	a->clone_id = 1;
	b->clone_id = 2;
	// The newer session is asked for first: a lookup that just returned the head of the list would
	// give a instead.
	EXPECT_EQ(get_cow_session_by_id(2), b);
	EXPECT_EQ(get_cow_session_by_id(1), a);
	EXPECT_EQ(get_cow_session_by_id(0), nullptr);
	EXPECT_EQ(get_cow_session_by_id(3), nullptr);
}

TEST_F(SessionRecordTest, ReleaseOfNullOnlyLogs)
{
	put_cow_session(nullptr);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: put_cow_session: cs == NULL!\n"));
}

TEST_F(SessionRecordTest, ReleaseOfAPartialRecordFreesWhatItHas)
{
	// Not made with add_session, because put_cow_session frees the record and TearDown would free
	// it a second time.
	cow_session *cs = alloc_cow_session();
	cs->errorMsg = static_cast<char *>(kmalloc(ZSN_ERROR_MSG_LEN, GFP_KERNEL));
	cs->thread_info = static_cast<io_thread_info *>(kzalloc(sizeof(io_thread_info), GFP_KERNEL));
	ASSERT_EQ(new_io_threads(cs->thread_info->io_threads), 1);
	put_cow_session(cs);
	// The fixture's leak check proves the rest.
}

TEST_F(SessionRecordTest, WorkerSlotAllocationFailureLeavesTheSlotEmpty)
{
	io_thread *slots[1] = {nullptr};
	// The next allocation fails, which is the one for the only slot. new_io_threads then returns
	// 0, where success gives 1.
	sim::mem::fail_nth(1);
	EXPECT_EQ(new_io_threads(slots), 0);
	EXPECT_EQ(slots[0], nullptr);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: Failed to alloc 0th iothread\n"));
}

struct TimeCase {
	timespec64 start, end;
	s64 sec;
	long nsec;
};

TEST(CalcTimeDiff, BorrowsFromTheSeconds)
{
	// In the first case 100000000 - 900000000 is negative, so one second is borrowed: 1100000000 -
	// 900000000 = 200000000 ns, and 7 - 5 - 1 = 1 s.
	const TimeCase cases[] = {
		{{5, 900000000}, {7, 100000000}, 1, 200000000},
		{{100, 900000000}, {101, 100000000}, 0, 200000000},
		{{100, 900000000}, {101, 300000000}, 0, 400000000},
		{{3, 100}, {3, 200}, 0, 100},
		{{3, 0}, {4, 0}, 1, 0},
	};
	for (const TimeCase &c : cases) {
		// The result starts with values no case expects, so a field left unwritten shows up.
		timespec64 d = {99, 99};
		calcTimeDiff(&c.start, &c.end, &d);
		EXPECT_EQ(d.tv_sec, c.sec);
		EXPECT_EQ(d.tv_nsec, c.nsec);
	}
}

class WexProcessTest : public SimTest {};

TEST_F(WexProcessTest, OnlyNamesStartingWithWex)
{
	// The prefix is case-sensitive and must stand at the start of the name; "we" is too short to
	// hold it.
	const std::pair<const char *, int> cases[] = {
		{"wexagent", 1}, {"wex", 1}, {"wexd", 1}, {"we", 0}, {"zsnagent", 0}, {"Wexagent", 0}, {"awex", 0},
	};
	for (auto [comm, want] : cases) {
		sim::Task *t = sim::new_process(comm);
		// -1 is neither answer, so a call that never ran cannot pass for a 0.
		int got = -1;
		sim::run_as(t, [&] { got = is_wex_process(); });
		EXPECT_EQ(got, want) << comm;
	}
}

} // namespace
