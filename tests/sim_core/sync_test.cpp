// Sleeping primitives: signals ending interruptible waits with the kernel's
// codes, the wait-event and completion return conventions, and time-outs
// measured in scaled model time.
#include "sim_fixture.h"

#include <sim/clock.h>
#include <sim/task.h>
#include <zsnplat/platform.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

class SyncTest : public SimTest {};

// Waits until `t` is asleep in the scheduler (its state is not running);
// a task that never blocks fails the test instead of hanging it.
void wait_until_sleeping(sim::Task *t)
{
	auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (std::chrono::steady_clock::now() < give_up) {
		{
			std::lock_guard g(t->sched_lock);
			if (t->state != 0)
				return;
		}
		std::this_thread::yield();
	}
	ADD_FAILURE() << "task " << t->pid << " (" << t->comm << ") never went to sleep";
}

struct Blocker {
	const char *name;
	long expected;                      // result when a signal ends the wait
	std::function<void()> setup;        // runs on the test thread
	std::function<long()> wait;         // runs on the waiting task
	std::function<void()> cleanup;      // runs on the test thread afterwards
};

wait_queue_head_t wq;
struct semaphore sem;
struct mutex mtx;

TEST_F(SyncTest, SignalEndsInterruptibleWaitsWithTheKernelsCodes)
{
	const Blocker blockers[] = {
		{"wait_event_interruptible", -ERESTARTSYS, [] { init_waitqueue_head(&wq); },
		 [] { return (long)wait_event_interruptible(&wq, [] { return false; }); }, [] {}},
		{"wait_event_interruptible_timeout", -ERESTARTSYS, [] { init_waitqueue_head(&wq); },
		 [] { return wait_event_interruptible_timeout(&wq, [] { return false; }, 100000); }, [] {}},
		{"down_interruptible", -EINTR, [] { sema_init(&sem, 0); }, [] { return (long)down_interruptible(&sem); },
		 [] {}},
		{"mutex_lock_interruptible", -EINTR, [] { mutex_init(&mtx); mutex_lock(&mtx); },
		 [] { return (long)mutex_lock_interruptible(&mtx); }, [] { mutex_unlock(&mtx); }},
	};
	for (const Blocker &b : blockers) {
		SCOPED_TRACE(b.name);
		b.setup();
		sim::Task *t = sim::new_process("waiter");
		long result = 1;
		std::thread th = sim::spawn(t, [&] { result = b.wait(); });
		wait_until_sleeping(t);
		sim::send_signal(t, 15);
		th.join();
		EXPECT_EQ(result, b.expected);
		b.cleanup();
	}
}

// Job control as the kernel's: a stop marks every thread of the process
// pending, not fatal; an interruptible sleep then ends at once, a killable
// one sleeps on until its condition, its time or a kill.
TEST_F(SyncTest, AStopEndsInterruptibleSleepsOfEveryThreadAndOnlyAKillEndsAKillableOne)
{
	init_waitqueue_head(&wq);
	std::atomic<bool> ready{false};
	sim::Task *a = sim::new_process("agent");
	sim::Task *b = sim::new_thread(a->process, "lent", a);
	long ra = 1, rb = 1, rb2 = 1;
	std::thread ta = sim::spawn(a, [&] { ra = wait_event_interruptible_timeout(&wq, [] { return false; }, 1000000); });
	std::thread tb = sim::spawn(b, [&] {
		rb = wait_event_killable_freezable_timeout(&wq, [&] { return ready.load(); }, 1000000);
		rb2 = wait_event_killable_freezable_timeout(&wq, [] { return false; }, 1000000);
	});
	wait_until_sleeping(a);
	wait_until_sleeping(b);
	{
		std::lock_guard g(b->sched_lock);
		EXPECT_EQ(b->state, TASK_KILLABLE | TASK_NOLOAD | TASK_FREEZABLE);
	}
	const uint64_t passes = b->wait_passes.load();

	sim::send_signal(a, sim::kSigStop);
	ta.join();
	EXPECT_EQ(ra, -ERESTARTSYS) << "the interruptible sleep ends";
	for (sim::Task *t : {a, b}) {
		EXPECT_TRUE(t->sigpending.load()) << t->comm;
		EXPECT_FALSE(zsn_fatal_signal_pending(sim::kernel_task(t))) << t->comm;
		task_clear_sigpending(sim::kernel_task(t));
		EXPECT_TRUE(t->sigpending.load()) << t->comm << ": the stop keeps the mark";
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	{
		std::lock_guard g(b->sched_lock);
		EXPECT_NE(b->state, 0u) << "the killable sleep goes on";
	}
	EXPECT_LE(b->wait_passes.load() - passes, 1u);

	ready = true;
	wake_up(&wq);
	wait_until_sleeping(b);   // in its second wait
	EXPECT_GT(rb, 0) << "the condition ended it, with jiffies left";

	// SIGCONT ends the stop; the mark is the thread's own to clear.
	sim::send_signal(a, sim::kSigCont);
	EXPECT_TRUE(b->sigpending.load());
	task_clear_sigpending(sim::kernel_task(a));
	EXPECT_FALSE(a->sigpending.load());

	sim::kill_threads(a->process, a);
	tb.join();
	EXPECT_EQ(rb2, -ERESTARTSYS) << "a kill ends the killable sleep";
}

TEST_F(SyncTest, IgnoredSignalsDoNotInterrupt)
{
	init_waitqueue_head(&wq);
	std::atomic<bool> ready{false};
	sim::Task *t = sim::new_process("worker");
	int result = 1;
	std::thread th = sim::spawn(t, [&] {
		task_ignore_all_signals(get_current());
		result = wait_event_interruptible(&wq, [&] { return ready.load(); });
	});
	wait_until_sleeping(t);
	sim::send_signal(t, 15);
	EXPECT_FALSE(t->sigpending.load());
	ready = true;
	wake_up_interruptible(&wq);
	th.join();
	EXPECT_EQ(result, 0);
}

TEST_F(SyncTest, WaitEventReturnConventions)
{
	init_waitqueue_head(&wq);
	sim::clock::set_scale(100);
	// A true condition wins, even over a pending signal.
	EXPECT_EQ(wait_event_interruptible_timeout(&wq, [] { return true; }, 500), 500);
	EXPECT_EQ(wait_event_interruptible_timeout(&wq, [] { return true; }, 0), 1);
	EXPECT_EQ(wait_event_interruptible_timeout(&wq, [] { return false; }, 0), 0);
	sim::send_signal(sim::current_task(), 15);
	EXPECT_EQ(wait_event_interruptible(&wq, [] { return true; }), 0);
	EXPECT_EQ(wait_event_interruptible(&wq, [] { return false; }), -ERESTARTSYS);
	// Inside the loop too: the condition is tested before the signal counts.
	int evaluations = 0;
	EXPECT_EQ(wait_event_interruptible(&wq, [&] { return ++evaluations > 1; }), 0);
	EXPECT_EQ(evaluations, 2);
	task_clear_sigpending(get_current());

	// Time-out: 0 once the jiffies have passed in model time.
	unsigned long start = zsn_jiffies();
	EXPECT_EQ(wait_event_interruptible_timeout(&wq, [] { return false; }, 2000), 0);
	EXPECT_GE(zsn_jiffies() - start, 2000u);

	// Woken with the condition true: the jiffies left, between 1 and the limit.
	std::atomic<bool> flag{false};
	sim::Task *t = sim::new_process("waiter");
	long left = -1;
	std::thread th = sim::spawn(t, [&] { left = wait_event_interruptible_timeout(&wq, [&] { return flag.load(); }, 1000000); });
	wait_until_sleeping(t);
	flag = true;
	wake_up(&wq);
	th.join();
	// Woken within the same jiffy, the whole time-out is left, as in the kernel.
	EXPECT_GE(left, 1);
	EXPECT_LE(left, 1000000);
}

TEST_F(SyncTest, CompletionsCountAndTimeOutInModelTime)
{
	struct completion c;
	init_completion(&c);
	sim::clock::set_scale(100);
	complete(&c);
	complete(&c);
	EXPECT_EQ(wait_for_completion_timeout(&c, 50), 50u);
	EXPECT_EQ(wait_for_completion_timeout(&c, 50), 50u);
	unsigned long start = zsn_jiffies();
	EXPECT_EQ(wait_for_completion_timeout(&c, 3000), 0u);
	EXPECT_GE(zsn_jiffies() - start, 3000u);

	// complete_all releases every waiter, and every later wait.
	reinit_completion(&c);
	std::atomic<int> released{0};
	std::vector<std::thread> threads;
	std::vector<sim::Task *> tasks;
	for (int i = 0; i < 3; i++) {
		tasks.push_back(sim::new_process("w"));
		threads.push_back(sim::spawn(tasks.back(), [&] { wait_for_completion(&c); released++; }));
	}
	for (sim::Task *t : tasks)
		wait_until_sleeping(t);
	EXPECT_EQ(released.load(), 0);
	complete_all(&c);
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(released.load(), 3);
	EXPECT_EQ(wait_for_completion_timeout(&c, 10), 10u);
}

TEST_F(SyncTest, SemaphoreHandsOverInOrder)
{
	sema_init(&sem, 1);
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(down_trylock(&sem), 1);
	std::vector<int> order;
	std::mutex order_lock;
	std::vector<std::thread> threads;
	for (int i = 0; i < 3; i++) {
		sim::Task *t = sim::new_process("d");
		threads.push_back(sim::spawn(t, [&, i] {
			down(&sem);
			{
				std::lock_guard g(order_lock);
				order.push_back(i);
			}
			up(&sem);
		}));
		wait_until_sleeping(t);
	}
	up(&sem);
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
	EXPECT_EQ(down_trylock(&sem), 0);
}

TEST_F(SyncTest, RwSemaphoreSharesReadersAndExcludesWriters)
{
	static struct rw_semaphore rw;
	init_rwsem(&rw);
	down_read(&rw);
	// A second reader gets in while the first holds it.
	sim::Task *reader = sim::new_process("r");
	bool read_ok = false;
	sim::spawn(reader, [&] { down_read(&rw); read_ok = true; up_read(&rw); }).join();
	EXPECT_TRUE(read_ok);
	// A writer waits for the reader; a reader after the writer waits too.
	std::atomic<int> step{0};
	sim::Task *writer = sim::new_process("w");
	std::thread tw = sim::spawn(writer, [&] { down_write(&rw); step = 1; up_write(&rw); });
	wait_until_sleeping(writer);
	sim::Task *late = sim::new_process("late");
	std::thread tl = sim::spawn(late, [&] { down_read(&rw); EXPECT_EQ(step.load(), 1); up_read(&rw); });
	wait_until_sleeping(late);
	EXPECT_EQ(step.load(), 0);
	up_read(&rw);
	tw.join();
	tl.join();
	EXPECT_EQ(step.load(), 1);
}

TEST_F(SyncTest, ModelClockScalesJumpsAndStaysMonotonic)
{
	sim::clock::set_scale(100);
	unsigned long j0 = zsn_jiffies();
	msleep(1000);
	EXPECT_GE(zsn_jiffies() - j0, 1001u);
	unsigned long j1 = zsn_jiffies();
	sim::clock::set_scale(1);
	EXPECT_GE(zsn_jiffies(), j1);
	sim::clock::advance_ms(5000);
	EXPECT_GE(zsn_jiffies() - j1, 5000u);
	// A task sleeping on a long time-out sees the jump of model time.
	sim::Task *t = sim::new_process("sleeper");
	std::thread th = sim::spawn(t, [] { msleep(60000); });
	wait_until_sleeping(t);
	sim::clock::advance_ms(60001);
	th.join();

	struct timespec64 ts;
	sim::clock::set_realtime(1700000000, 123456789);
	msleep(5);
	ktime_get_coarse_real_ts64(&ts);
	EXPECT_EQ(ts.tv_sec, 1700000000);
	EXPECT_EQ(ts.tv_nsec, 123456789);
	sim::clock::set_realtime(1700000000, 999000000, false);
	msleep(10);
	ktime_get_coarse_real_ts64(&ts);
	EXPECT_EQ(ts.tv_sec, 1700000001);
}

} // namespace
