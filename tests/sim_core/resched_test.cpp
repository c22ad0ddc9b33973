// cond_resched as the kernel has it: a cheap check that gives up the
// processor only once the task has run a whole time slice since it last
// slept or yielded, and that preempts rather than sleeps.
#include "sim_fixture.h"

#include <sim/context.h>
#include <sim/task.h>
#include <zsnplat/platform.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <ctime>

namespace {

class ReschedTest : public SimTest {};

using std::chrono::microseconds;

// Runs on the processor for at least `d` of this thread's processor time
// (what a time slice counts), however busy the host is.
uint64_t cpu_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

void run_for(microseconds d)
{
	const uint64_t until = cpu_ns() + (uint64_t)d.count() * 1000;
	while (cpu_ns() < until) {
	}
}

const microseconds kSlice{sim::TIME_SLICE_NS / 1000};

TEST_F(ReschedTest, YieldsOnlyOnceASliceIsUsed)
{
	sim::new_time_slice();
	// Offers to reschedule within the slice change nothing: the slice goes on
	// counting across them, so it runs out on time.
	run_for(kSlice * 6 / 10);
	cond_resched();
	run_for(kSlice * 6 / 10);
	EXPECT_TRUE(sim::need_resched()) << "cond_resched gave up the processor inside the slice";
	// With the slice used, cond_resched yields and the task starts afresh.
	cond_resched();
	EXPECT_FALSE(sim::need_resched()) << "cond_resched did not yield after a whole slice";
}

TEST_F(ReschedTest, SleepingAndYieldingStartAFreshSlice)
{
	struct Case {
		const char *name;
		void (*give_up)();
	};
	const Case cases[] = {
		{"msleep", [] { msleep(1); }},
		{"schedule", [] { schedule(); }},
		{"io_schedule", [] { io_schedule(); }},
	};
	sim::new_time_slice();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		run_for(kSlice * 2);
		ASSERT_TRUE(sim::need_resched());
		c.give_up();
		EXPECT_FALSE(sim::need_resched());
	}
}

TEST_F(ReschedTest, EachTaskHasItsOwnSlice)
{
	sim::Task *other = sim::new_process("slicer");
	sim::new_time_slice();
	run_for(kSlice * 2);
	ASSERT_TRUE(sim::need_resched());
	// Switching to another task on this thread is a context switch: it gets
	// a slice of its own, and so does the first task when it comes back.
	sim::run_as(other, [] { EXPECT_FALSE(sim::need_resched()); });
	EXPECT_FALSE(sim::need_resched());
}

TEST_F(ReschedTest, PreemptsRatherThanSleeps)
{
	// A task that set a sleeping state and then offers to reschedule stays
	// runnable, as with the kernel's preemption; only schedule() sleeps.
	sim::Task *t = sim::new_process("preempted");
	std::atomic<bool> back{false};
	std::thread th = sim::spawn(t, [&] {
		run_for(kSlice * 2);
		sim::set_current_state(TASK_UNINTERRUPTIBLE);
		cond_resched();
		sim::set_current_state(0);
		back = true;
	});
	const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (!back && std::chrono::steady_clock::now() < give_up)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_TRUE(back) << "cond_resched put a task with a sleeping state to sleep";
	if (!back)
		sim::wake_up_task(t, TASK_NORMAL);
	th.join();
}

} // namespace
