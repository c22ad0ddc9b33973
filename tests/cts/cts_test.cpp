// Change-tracking sessions: which session a request finds, which sessions
// count as untrusted, the command that disables them all, and their end at
// unload.
#include "../records/records_fixture.h"

#include <sb.h>

namespace {

class CtsTest : public RecordsTest {
protected:
	ct_session *lookup(block_device *bdev, sector_t disk_sector)
	{
		bio *b = bio_alloc_bioset(bdev, 0, REQ_OP_WRITE, GFP_NOIO, &fs_bio_set);
		bio_set_sector(b, disk_sector);
		down(&session_list_lock);
		ct_session *found = get_cts_session_bio(b);
		up(&session_list_lock);
		bio_put(b);
		return found;
	}

	static bool live(const void *p)
	{
		for (const sim::mem::Live &l : sim::mem::live())
			if (l.ptr == p)
				return true;
		return false;
	}
};

TEST_F(CtsTest, RequestFindsTheSessionWhoseRangeHoldsItsFirstSector)
{
	sim::block::Disk *sdb = sim::block::create_disk({.name = "sdb", .major = 8, .first_minor = 16, .sectors = 8192});
	ct_session *part = new_cts(sda1_);
	ct_session *other = new_cts(sim::block::whole(sdb));
	const sector_t end = kPartStart + kPartSectors;
	struct Case {
		const char *what;
		block_device *bdev;
		sector_t sector;
		ct_session *found;
	};
	const Case cases[] = {
		{"first sector", sda1_, kPartStart, part},
		{"last sector", sda1_, end - 1, part},
		{"first sector after the range", sda1_, end, part},
		{"one further", sda1_, end + 1, nullptr},
		{"before the range", sda1_, kPartStart - 1, nullptr},
		{"through the whole disk", sim::block::whole(sda_), 3000, part},
		{"other disk", sim::block::whole(sdb), 3000, other},
	};
	for (const Case &c : cases)
		EXPECT_EQ(lookup(c.bdev, c.sector), c.found) << c.what;

	// A later session of the same disk is not looked at once the first
	// match is disabled.
	ct_session *whole = new_cts(sim::block::whole(sda_));
	cts_set_error(part);
	EXPECT_EQ(lookup(sda1_, 3000), nullptr);
	EXPECT_EQ(lookup(sim::block::whole(sda_), 100), whole);
	sim::block::destroy_disk(sdb);
}

// With two tracked partitions back to back, the first sector after the
// first one is the second one's first: the change is the second one's. The
// sector after a device still counts for it when no device holds it.
TEST_F(CtsTest, BackToBackPartitionsGetTheirOwnChanges)
{
	const sector_t end = kPartStart + kPartSectors;
	block_device *sda2 = sim::block::add_partition(sda_, 2, end, 4096);
	ct_session *first = new_cts(sda1_);
	EXPECT_EQ(lookup(sda2, end), first) << "nobody else holds it yet";
	ct_session *second = new_cts(sda2);
	EXPECT_EQ(lookup(sda2, end), second);
	EXPECT_EQ(lookup(sda1_, end - 1), first);
	EXPECT_EQ(lookup(sda2, end + 4096), second) << "the sector just past the second";
}

TEST_F(CtsTest, OnlyStartedSessionsCountAsUntrusted)
{
	struct Case {
		const char *what;
		bool start;
		bool disable;
		bool restart;
		int expect;
	};
	const Case cases[] = {
		{"never started, disabled", false, true, false, 0},
		{"started, clean", true, false, false, 0},
		{"started, disabled", true, true, false, 1},
		{"restarted after a loss not yet reported", true, true, true, 1},
	};
	for (const Case &c : cases) {
		ct_session *cts = new_cts(sda1_, c.start);
		if (c.disable)
			cts_set_error(cts);
		if (c.restart)
			start_session(cts);
		int got = -1;
		as_agent([&] { got = any_cts_has_error(); });
		EXPECT_EQ(got, c.expect) << c.what;
		EXPECT_EQ(fetch(0).tracking, 1 - c.expect) << c.what;
		as_agent([] { stop_all_cts(); });
	}
}

// A loss that happens after a fetch began is not lowered by that fetch's
// report, even when a start has cleared its flag by then.
TEST_F(CtsTest, ReportLowersOnlyLossesBeforeTheFetchBegan)
{
	ct_session *early = new_cts(sda1_);
	ct_session *late = new_cts(sim::block::whole(sda_));
	cts_set_error(early);
	int generation = cts_loss_generation();
	cts_set_error(late);
	start_session(early);
	start_session(late);
	as_agent([&] { cts_loss_reported(generation); });
	EXPECT_FALSE(cts_untrusted(early));
	EXPECT_TRUE(cts_untrusted(late));
	EXPECT_EQ(fetch(0).tracking, 0);
	EXPECT_EQ(fetch(0).tracking, 1);
	as_agent([] { stop_all_cts(); });
}

TEST_F(CtsTest, ErrorCommandDisablesEachStartedSessionWithOneLine)
{
	ct_session *part = new_cts(sda1_);
	ct_session *whole = new_cts(sim::block::whole(sda_));
	ct_session *unstarted = new_cts(sda1_, false);
	sim::log::clear();
	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_ERROR_CTS, 0UL), 0);
	EXPECT_EQ(sim::log::count_containing("CTS has been disabled"), 2u) << sim::log::dump();
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, "zsn: INFO: CTS has been disabled 8.0[2048+1048576]\n"));
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, "zsn: INFO: CTS has been disabled 8.0[0+4194304]\n"));
	EXPECT_EQ(atomic_read(&part->missed_write), 1);
	EXPECT_EQ(atomic_read(&whole->missed_write), 1);
	EXPECT_EQ(atomic_read(&unstarted->missed_write), 0);
}

TEST_F(CtsTest, LastCloseMarksOnlyTheSessionsOfRunningSnapshots)
{
	ct_session *running = new_cts(sda1_);
	ct_session *idle = new_cts(sim::block::whole(sda_));
	new_running_session(running);
	new_running_session(nullptr);
	sim::log::clear();
	as_agent([] { clear_all_cts(); });
	EXPECT_EQ(atomic_read(&running->missed_write), 1);
	EXPECT_EQ(atomic_read(&idle->missed_write), 0);
	EXPECT_EQ(sim::log::entries().size(), 0u) << sim::log::dump();
}

// A recorder found the session under session_list_lock and still uses it:
// unload unlinks it at once, sleeps, and frees it only once that use is
// over.
TEST_F(CtsTest, StopWaitsForARecorderStillUsingTheSession)
{
	ct_session *cts = new_cts(sda1_);
	bio *b = bio_alloc_bioset(sda1_, 0, REQ_OP_WRITE, GFP_NOIO, &fs_bio_set);
	bio_set_sector(b, 2056);
	bio_set_size(b, 4096);
	// As the entry point: found and pinned in one hold of the lock.
	down(&session_list_lock);
	ct_session *found = get_cts_session_bio(b);
	if (found)
		cts_get_inflight(found);
	up(&session_list_lock);
	ASSERT_EQ(found, cts);

	std::atomic<bool> stopped{false};
	sim::Task *unloader = sim::new_process("rmmod");
	std::thread t = sim::spawn(unloader, [&] {
		stop_all_cts();
		stopped.store(true);
	});
	for (int i = 0; i < 2000 && lookup(sda1_, 2056); i++)
		std::this_thread::sleep_for(std::chrono::microseconds(500));
	EXPECT_EQ(lookup(sda1_, 2056), nullptr) << "still found after the unlink";
	settle();
	EXPECT_FALSE(stopped.load()) << "unload did not wait for the recorder";
	EXPECT_TRUE(live(cts)) << "freed under a recorder";
	{
		std::lock_guard g(unloader->sched_lock);
		EXPECT_EQ(unloader->state, (unsigned int)TASK_UNINTERRUPTIBLE) << "unload spins instead of sleeping";
	}

	record_change(found, b, 0);
	cts_put_inflight(found);
	t.join();
	EXPECT_TRUE(stopped.load());
	EXPECT_FALSE(live(cts));
	EXPECT_EQ(atomic_read(&record_list_lenght), 1) << "the record made under the pin is kept";
	bio_put(b);
}

void pass_through(struct bio *bio) { sim::block::blk_mq_submit_bio(bio); }

TEST_F(CtsTest, StopGivesBackTheMappingAndTheRecord)
{
	ct_session *cts = new_cts(sda1_);
	saved_sb_t *ssb = nullptr;
	// A multi-queue disk is intercepted only with its default exit bound.
	const submit_bio_fn bound = READ_ONCE(default_request_fn);
	WRITE_ONCE(default_request_fn, &sim::block::blk_mq_submit_bio);
	as_agent([&] {
		ssb = get_ssb(bdev_disk(sda1_));
		ASSERT_NE(ssb, nullptr);
		ASSERT_EQ(set_sb(ssb, sda1_, pass_through), 0);
	});
	cts->ssb = ssb;
	atomic_set(&cts->mapped, 1);
	gendisk *disk = sim::block::gendisk_of(sda_);
	ASSERT_NE(disk_fops(disk), sim::block::original_fops(sda_));

	as_agent([] { stop_all_cts(); });
	EXPECT_EQ(disk_fops(disk), sim::block::original_fops(sda_));
	EXPECT_FALSE(live(ssb)) << "the interception record outlived its last holder";
	EXPECT_TRUE(list_empty(&ct_list_head));
	WRITE_ONCE(default_request_fn, bound);
}

} // namespace
