// Worker identity: only the registered thread itself counts as a worker.
#include <gtest/gtest.h>

#include <sim/mem.h>
#include <sim/task.h>

#include "cow.h"
#include "cow_pids.h"

namespace {

// Runs the registration calls of cow_pids as chosen simulated tasks, then checks both the answers
// they give and the entries left in the global cow_pids_list. The list outlives a single test, so
// the fixture requires it to be empty before and after each one, and every test removes what it
// registered.
size_t trackers_for(int pid)
{
	size_t n = 0;
	struct list_head *it;
	// No lock is taken, since the tests make their calls one after another and none is running
	// during the walk.
	list_for_each(it, &cow_pids_list) {
		if (list_entry(it, struct cow_pid_tracker, list)->pid == pid)
			n++;
	}
	return n;
}

size_t trackers()
{
	size_t n = 0;
	struct list_head *it;
	list_for_each(it, &cow_pids_list)
		n++;
	return n;
}

class WorkerIdentity : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::reset_current_task();
		spin_lock_init(&cow_thread_lock);
		ASSERT_TRUE(list_empty(&cow_pids_list));
		mark_ = sim::mem::mark();
		agent_ = sim::new_process("wexagent");
		worker_ = agent_;
		other_ = sim::new_thread(agent_->process, "wexagent", agent_);
	}
	void TearDown() override
	{
		// Lifts faults that are still armed, so they cannot spill into the next test.
		sim::mem::clear_faults();
		EXPECT_TRUE(list_empty(&cow_pids_list));
		auto leaked = sim::mem::live_since(mark_);
		EXPECT_TRUE(leaked.empty()) << sim::mem::describe(leaked);
	}
	// The calls take no pid and judge the current task, so fn has to run as t. The initial -1
	// differs from the 0 and 1 the tests expect.
	int as(sim::Task *t, int (*fn)())
	{
		int r = -1;
		sim::run_as(t, [&] { r = fn(); });
		return r;
	}
	// With both arguments null, only the calling task can make the answer differ.
	static int own_write() { return is_cow_file_for_any_session(nullptr, nullptr); }

	uint64_t mark_ = 0;
	sim::Task *agent_ = nullptr, *worker_ = nullptr, *other_ = nullptr;
};

TEST_F(WorkerIdentity, RegisteringTwiceLeavesOneTrackerAndOneRemovalClearsIt)
{
	EXPECT_EQ(as(worker_, add_cow_thread), 0);
	EXPECT_EQ(as(worker_, add_cow_thread), 0);
	EXPECT_EQ(trackers_for(worker_->pid), 1u);
	EXPECT_EQ(trackers(), 1u);
	EXPECT_EQ(as(worker_, is_cow_thread), 1);
	EXPECT_EQ(as(worker_, own_write), 1);

	sim::run_as(worker_, [] { remove_cow_thread(); });
	EXPECT_EQ(trackers(), 0u);
	EXPECT_EQ(as(worker_, is_cow_thread), 0);
	EXPECT_EQ(as(worker_, own_write), 0) << "after removal its writes are like any other";
}

TEST_F(WorkerIdentity, AnotherThreadOfTheSameProcessIsNotAWorker)
{
	// Same process but different pids, so the zeros below show that matching goes by thread.
	ASSERT_EQ(other_->process, worker_->process);
	ASSERT_NE(other_->pid, worker_->pid);
	ASSERT_EQ(as(worker_, add_cow_thread), 0);
	EXPECT_EQ(as(other_, is_cow_thread), 0);
	EXPECT_EQ(as(other_, own_write), 0);
	// Removing from the other thread leaves the worker registered.
	sim::run_as(other_, [] { remove_cow_thread(); });
	EXPECT_EQ(as(worker_, own_write), 1);
	sim::run_as(worker_, [] { remove_cow_thread(); });
}

TEST_F(WorkerIdentity, WorkersOfTwoSessionsComeAndGoIndependently)
{
	sim::Task *second = sim::new_process("wexagent2");
	ASSERT_EQ(as(worker_, add_cow_thread), 0);
	ASSERT_EQ(as(second, add_cow_thread), 0);
	EXPECT_EQ(trackers(), 2u);
	// Kept in order of registration.
	EXPECT_EQ(list_first_entry(&cow_pids_list, struct cow_pid_tracker, list)->pid, worker_->pid);
	sim::run_as(worker_, [] { remove_cow_thread(); });
	EXPECT_EQ(as(worker_, own_write), 0);
	EXPECT_EQ(as(second, own_write), 1);
	sim::run_as(second, [] { remove_cow_thread(); });
}

TEST_F(WorkerIdentity, AllocationFailureLeavesTheRegistryUnchanged)
{
	sim::mem::fail_every(sim::mem::Kind::kmalloc);
	// Failure is reported as 1, not as a negative errno; success is 0.
	EXPECT_EQ(as(worker_, add_cow_thread), 1);
	sim::mem::clear_faults();
	EXPECT_EQ(trackers(), 0u);
	EXPECT_EQ(as(worker_, is_cow_thread), 0);
	// Removing a thread that never registered does nothing.
	sim::run_as(worker_, [] { remove_cow_thread(); });
	EXPECT_EQ(trackers(), 0u);
}

TEST_F(WorkerIdentity, EveryBlockIsServedByWorkerZero)
{
	// Block numbers run past 32 bits to the largest u64, with no session given.
	for (u64 blk : {0ULL, 1ULL, 31ULL, 1ULL << 40, ~0ULL})
		EXPECT_EQ(calc_thread_id(nullptr, blk), 0) << blk;
}

} // namespace
