// Whether the agent can trust what it fetched: losses at the last close, on
// a disabled session, when a record cannot be had; and the unload's bar on
// fetches while it frees sessions.
#include "records_fixture.h"

namespace {

class TrackingTest : public RecordsTest {
protected:
	void reopen()
	{
		as_agent([&] { sim::chrdev::close(ctl_); });
		ctl_ = nullptr;
		as_agent([&] { ctl_ = sim::chrdev::open(ZSN_CONTROL_MAJOR, 0); });
		ASSERT_NE(ctl_, nullptr);
	}
};

// The last close drops the queue and marks what it concerns; a start clears
// the mark, yet the next fetch says tracking 0 once, the one after 1.
TEST_F(TrackingTest, LossAtLastCloseSurvivesTheNextStartUntilReported)
{
	struct Case {
		const char *what;
		bool running_session;
		int queued;
	};
	const Case cases[] = {
		{"records queued, session running", true, 5},
		{"session running, nothing queued", true, 0},
		{"records queued, no session running", false, 5},
	};
	for (const Case &c : cases) {
		ct_session *cts = new_cts(sda1_);
		if (c.running_session)
			new_running_session(cts);
		writes(cts, c.queued);
		sim::log::clear();

		reopen();
		EXPECT_TRUE(list_empty(&record_list)) << c.what;
		EXPECT_EQ(atomic_read(&record_list_lenght), 0) << c.what;
		EXPECT_EQ(atomic_read(&cts->missed_write), 1) << c.what;
		EXPECT_EQ(sim::log::count_containing("CTS has been disabled"), 0u) << c.what;

		start_session(cts);
		writes(cts, 1);
		Fetch f = fetch(1);
		EXPECT_EQ(f.rc, 1) << c.what;
		EXPECT_EQ(f.tracking, 0) << c.what << ": the start hid the loss";
		EXPECT_EQ(fetch(0).tracking, 1) << c.what;
		writes(cts, 1);
		EXPECT_EQ(fetch(1).tracking, 1) << c.what;

		for (cow_session *cs : sessions_) {
			list_del(&cs->list);
			kfree(cs);
		}
		sessions_.clear();
		as_agent([] { stop_all_cts(); });
	}
}

// A fetch that said tracking 0 while the session was still disabled told the
// agent of the loss: after the restart the records are trusted again.
TEST_F(TrackingTest, LossReportedWhileDisabledIsNotReportedAgainAfterTheStart)
{
	ct_session *cts = new_cts(sda1_);
	as_agent([] { error_all_cts(); });
	EXPECT_EQ(fetch(0).tracking, 0);
	EXPECT_EQ(fetch(0).tracking, 0) << "still disabled";
	start_session(cts);
	writes(cts, 1);
	Fetch f = fetch(1);
	EXPECT_EQ(f.rc, 1);
	EXPECT_EQ(f.tracking, 1) << "the loss was reported again";
}

// The session was not counted by the walk over started sessions: only the
// record itself can tell the agent.
TEST_F(TrackingTest, RecordOfADisabledSessionMakesItsFetchUntrusted)
{
	ct_session *handed = new_cts(sda1_, false);
	write(handed, sda1_, 3000, 4096);
	cts_set_error(handed);
	EXPECT_EQ(any_cts_has_error(), 0);

	Fetch f = fetch(1);
	ASSERT_EQ(f.rc, 1);
	EXPECT_EQ(f.tracking, 0);
	EXPECT_EQ(fetch(0).tracking, 1) << "nothing untrusted is left";
}

TEST_F(TrackingTest, DisabledSessionRecordsNothing)
{
	ct_session *cts = new_cts(sda1_);
	as_agent([] { error_all_cts(); });
	sim::log::clear();
	writes(cts, 2);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_EQ(sim::log::count("zsn: ERROR: record_change Error!\n"), 2u) << sim::log::dump();
	EXPECT_EQ(fetch(0).tracking, 0);
}

// The queue has no bound of its own: a record that cannot be had disables
// its session, the write is not recorded, and the loss is reported.
TEST_F(TrackingTest, RecordAllocationFailureDisablesTheSession)
{
	ct_session *cts = new_cts(sda1_);
	bio *b = bio_alloc_bioset(sda1_, 0, REQ_OP_WRITE, GFP_NOIO, &fs_bio_set);
	bio_set_sector(b, 2056);
	bio_set_size(b, 4096);

	// One failure is retried.
	sim::mem::fail_nth(1);
	record_change(cts, b, 0);
	EXPECT_EQ(atomic_read(&record_list_lenght), 1);
	EXPECT_EQ(sim::log::count_containing("ERROR"), 0u) << sim::log::dump();

	sim::mem::fail_every(sim::mem::Kind::cache, "wex_record_cache");
	record_change(cts, b, 0);
	uint64_t failures = sim::mem::failures_injected();
	record_change(cts, b, 0);
	EXPECT_EQ(sim::mem::failures_injected(), failures) << "a disabled session still allocates";
	sim::mem::clear_faults();
	bio_put(b);

	EXPECT_EQ(atomic_read(&record_list_lenght), 1);
	EXPECT_EQ(atomic_read(&cts->missed_write), 1);
	EXPECT_EQ(sim::log::count("zsn: ERROR: record_change Error!\n"), 2u) << sim::log::dump();
	EXPECT_EQ(sim::log::count("zsn: INFO: CTS has been disabled 8.0[2048+1048576]\n"), 1u);

	Fetch f = fetch(1);
	EXPECT_EQ(f.rc, 1);
	EXPECT_EQ(f.tracking, 0);
	start_session(cts);
	writes(cts, 1);
	EXPECT_EQ(fetch(1).rc, 1);
	EXPECT_EQ(fetch(0).tracking, 1);
}

TEST_F(TrackingTest, WithoutTheCacheRecordsComeFromTheGeneralAllocator)
{
	ct_session *cts = new_cts(sda1_);
	kmem_cache_qx *cache = record_cache;
	record_cache = nullptr;
	size_t before = sim::mem::outstanding(sim::mem::Kind::kmalloc);
	writes(cts, 3);
	EXPECT_EQ(sim::mem::outstanding(sim::mem::Kind::kmalloc), before + 3);
	EXPECT_EQ(fetch(3).rc, 3);
	EXPECT_EQ(sim::mem::outstanding(sim::mem::Kind::kmalloc), before);
	record_cache = cache;
}

// Unload frees the sessions that queued records point at; a fetch that
// comes meanwhile waits at the bar and then finds the queue gone.
TEST_F(TrackingTest, UnloadBarsFetchesWhileItFreesSessions)
{
	ct_session *cts = new_cts(sda1_);
	writes(cts, 2);
	as_agent([] { records_exclude_fetches(); });
	Async &a = fetch_async(1);
	settle();
	EXPECT_FALSE(a.done.load()) << "a fetch ran inside the unload";
	EXPECT_EQ(atomic_read(&record_list_lenght), 2);

	as_agent([] {
		stop_all_cts();
		shutdown_flush_changed_recores();
		records_allow_fetches();
	});
	ASSERT_TRUE(eventually(a.done));
	a.join();
	EXPECT_EQ(a.f.rc, 0);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

TEST_F(TrackingTest, UnloadFlushReleasesAWaitingFetch)
{
	ct_session *cts = new_cts(sda1_);
	writes(cts, 1);
	Async &a = fetch_async(5);
	ASSERT_TRUE(sleeps(agent2_));
	as_agent([] {
		records_exclude_fetches();
		stop_all_cts();
		shutdown_flush_changed_recores();
		records_allow_fetches();
	});
	ASSERT_TRUE(eventually(a.done));
	a.join();
	EXPECT_EQ(a.f.rc, 0);
	EXPECT_TRUE(list_empty(&record_list));
}

} // namespace
