// What session creation does with change tracking: a tracking session it
// makes goes with the snapshot session if no start linked it; one it finds
// pointing at a stale interception record moves to the new record, in error.
#include "../records/records_fixture.h"

#include <clone.h>
#include <sb.h>

#include <memory>

namespace {

class CreationTest : public RecordsTest {
protected:
	void SetUp() override
	{
		RecordsTest::SetUp();
		clone_init();
		ASSERT_NE(sim::fs::mount(sda1_, 4096), nullptr);
		ssr_ = std::make_unique<snap_shot_request>();
		ssr_->major = 8;
		ssr_->minor = 1;
		ssr_->mode = ZSN_MODE_CHANGE_TRACKING | USER_SPACE_FILE;
		strcpy(ssr_->backing_file, "/backing/sda1");
	}
	void TearDown() override
	{
		as_agent([] { clone_exit(); });
		RecordsTest::TearDown();
	}

	cow_session *create()
	{
		cow_session *cs = nullptr;
		as_agent([&] {
			down(&workLock);
			cs = new_cow_session(ssr_.get());
			up(&workLock);
		});
		EXPECT_NE(cs, nullptr) << sim::log::dump();
		return cs;
	}
	void release(cow_session *cs)
	{
		as_agent([&] { put_cow_session(cs); });
	}

	static bool live(const void *p)
	{
		for (const sim::mem::Live &l : sim::mem::live())
			if (l.ptr == p)
				return true;
		return false;
	}

	std::unique_ptr<snap_shot_request> ssr_;
};

TEST_F(CreationTest, TrackingSessionOfASessionThatNeverStartedGoesWithIt)
{
	uint64_t mark = sim::mem::mark();
	cow_session *cs = create();
	ASSERT_NE(cs, nullptr);
	ct_session *cts = cs->cts;
	ASSERT_NE(cts, nullptr);
	EXPECT_EQ(cs->cts_unlinked, cts);
	EXPECT_EQ(cts->ssb, cs->ssb);
	EXPECT_EQ(atomic_read(&cts->ssb->count), 2) << "the session and its tracking session each hold the record";
	EXPECT_TRUE(list_empty(&ct_list_head));

	release(cs);
	EXPECT_FALSE(live(cts));
	EXPECT_EQ(sim::mem::live_since(mark).size(), 0u) << sim::mem::describe(sim::mem::live_since(mark));
}

// The tracking session's record was dropped from the registry, so the new
// session gets a record of its own: the tracking session gives the stale
// one up (mapping and reference), moves over and is in error until a start.
TEST_F(CreationTest, StaleRecordIsGivenUpForTheSessionsRecord)
{
	ct_session *cts = new_cts(sda1_);
	saved_sb_t *stale = nullptr;
	as_agent([&] { stale = get_ssb(bdev_disk(sda1_)); });
	inc_mapped(stale);
	cts->ssb = stale;
	atomic_set(&cts->mapped, 1);
	sim::log::clear();

	cow_session *cs = create();
	ASSERT_NE(cs, nullptr);
	EXPECT_EQ(cs->cts, cts) << "the listed tracking session was not reused";
	EXPECT_EQ(cs->cts_unlinked, nullptr);
	EXPECT_NE(cs->ssb, stale);
	EXPECT_EQ(cts->ssb, cs->ssb);
	EXPECT_EQ(atomic_read(&cs->ssb->count), 2);
	EXPECT_EQ(atomic_read(&cts->mapped), 0);
	EXPECT_EQ(atomic_read(&cts->missed_write), 1);
	EXPECT_FALSE(live(stale)) << "the stale record outlived its last holder";
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, "zsn: INFO: Found old chage tracking with stale ssb!\n"));
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, "zsn: INFO: Attempting to unmapp stale ssb!\n"));
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, "zsn: INFO: CTS has been disabled 8.0[2048+1048576]\n"));

	// The session goes; the tracking session keeps the new record.
	saved_sb_t *now = cs->ssb;
	release(cs);
	EXPECT_TRUE(live(cts)) << "a listed tracking session lives until unload";
	EXPECT_TRUE(live(now));
	EXPECT_EQ(atomic_read(&now->count), 1);
	EXPECT_EQ(fetch(0).tracking, 0);
}

} // namespace
