// What session creation and start do with change tracking: a tracking
// session made for a session that never starts goes with it; one found
// pointing at a stale interception record moves to the session's record, in
// error, and maps it at the start; the mapping outlives the session's stop.
#include "../records/records_fixture.h"

#include <sb.h>

#include <sim/symbols.h>

namespace {

class CreationTest : public RecordsTest {
protected:
	void SetUp() override
	{
		RecordsTest::SetUp();
		sb_ = sim::fs::mount(sda1_, 4096);
		ASSERT_NE(sb_, nullptr);
		ssr_ = user_new<snap_shot_request>();
		ssr_->major = 8;
		ssr_->minor = 1;
		ssr_->mode = ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING;
		strcpy(ssr_->device_name, "sda1");
		strcpy(ssr_->device_path, "/dev/sda1");
		strcpy(ssr_->backing_file, "/var/tmp/sda1");
	}
	void TearDown() override
	{
		sim::fs::umount(sb_);
		RecordsTest::TearDown();
	}

	static bool live(const void *p)
	{
		for (const sim::mem::Live &l : sim::mem::live())
			if (l.ptr == p)
				return true;
		return false;
	}

	super_block *sb_ = nullptr;
	snap_shot_request *ssr_ = nullptr;
};

TEST_F(CreationTest, TrackingSessionOfASessionThatNeverStartedGoesWithIt)
{
	uint64_t mark = sim::mem::mark();
	cow_session *cs = nullptr;
	as_agent([&] {
		down(&workLock);
		cs = new_cow_session(ssr_);
		up(&workLock);
	});
	ASSERT_NE(cs, nullptr) << sim::log::dump();
	ct_session *cts = cs->cts;
	ASSERT_NE(cts, nullptr);
	EXPECT_EQ(cs->cts_unlinked, cts);
	EXPECT_EQ(cts->ssb, cs->ssb);
	EXPECT_EQ(atomic_read(&cts->ssb->count), 2) << "the session and its tracking session each hold the record";
	EXPECT_TRUE(list_empty(&ct_list_head));

	as_agent([&] { put_cow_session(cs); });
	EXPECT_FALSE(live(cts));
	EXPECT_EQ(sim::mem::live_since(mark).size(), 0u) << sim::mem::describe(sim::mem::live_since(mark));
}

// The tracking session's record left the registry, so the new session gets
// a record of its own: the tracking session gives the stale one up, moves
// over in error, and maps the new one when the session starts.
TEST_F(CreationTest, StaleRecordIsGivenUpAndTheNewOneMappedAtStart)
{
	auto *fn = user_new<uint64_t>();
	*fn = sim::symbols::address_of("blk_mq_submit_bio");
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_SET_DEFAULT_REQUEST_FN, fn), 0);

	ct_session *cts = new_cts(sda1_);
	saved_sb_t *stale = nullptr;
	as_agent([&] { stale = get_ssb(bdev_disk(sda1_)); });
	inc_mapped(stale);
	cts->ssb = stale;
	atomic_set(&cts->mapped, 1);
	sim::log::clear();

	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_START_ZS2, ssr_), 0) << sim::log::dump();
	EXPECT_FALSE(live(stale)) << "the stale record outlived its last holder";
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, "zsn: INFO: Found old chage tracking with stale ssb!\n"));
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, "zsn: INFO: Attempting to unmapp stale ssb!\n"));
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, "zsn: INFO: CTS has been disabled 8.0[2048+1048576]\n"));

	saved_sb_t *now = nullptr;
	down(&session_list_lock);
	cow_session *cs = get_cow_session_by_id(ssr_->id);
	if (cs)
		now = cs->ssb;
	up(&session_list_lock);
	ASSERT_NE(cs, nullptr);
	EXPECT_EQ(cs->cts, cts) << "the listed tracking session was not reused";
	EXPECT_EQ(cts->ssb, now);
	EXPECT_EQ(atomic_read(&cts->mapped), 1);
	EXPECT_EQ(atomic_read(&now->mapped), 2) << "the session's mapping and the tracking session's";
	EXPECT_EQ(atomic_read(&cts->missed_write), 0);

	// The session stops; the tracking session keeps the record, its mapping
	// and with it the disk's entry point, so writes are still recorded.
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_STOP_ZS, ssr_), 0) << sim::log::dump();
	EXPECT_TRUE(live(now));
	EXPECT_EQ(atomic_read(&now->mapped), 1);
	EXPECT_NE(disk_fops(sim::block::gendisk_of(sda_)), sim::block::original_fops(sda_));
	std::vector<uint8_t> data(4096, 0x5a);
	ASSERT_EQ(sim::fs::write(sb_, 64, data.data(), data.size()), 0);

	Fetch f = fetch(1);
	ASSERT_EQ(f.rc, 1) << sim::log::dump();
	EXPECT_EQ(f.recs[0].start_sector, 64u);
	EXPECT_EQ(f.recs[0].num_sectors, 8u);
	EXPECT_EQ(f.tracking, 0) << "the loss at creation was hidden by the start";
	EXPECT_EQ(fetch(0).tracking, 1);
}

} // namespace
