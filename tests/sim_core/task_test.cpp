// Tasks, processes, signals and user memory of the model.
#include "sim_fixture.h"

#include <sim/symbols.h>
#include <sim/task.h>
#include <zsnplat/platform.h>

#include <cstring>
#include <thread>

namespace {

class TaskTest : public SimTest {};

TEST_F(TaskTest, EachHostThreadGetsItsOwnPrivilegedProcess)
{
	// The calling thread has no task of its own making here: asking for the current task is enough
	// to get a "host" process, whose leading thread has equal pid and tgid.
	struct task_struct *me = get_current();
	EXPECT_STREQ(task_comm(me), "host");
	EXPECT_TRUE(capable(CAP_SYS_ADMIN));
	EXPECT_EQ(task_pid_nr(me), task_tgid_nr(me));
	rcu_read_lock();
	EXPECT_EQ(task_parent(me), nullptr);
	rcu_read_unlock();
	// Starting from 0 lets the first check below tell that the thread really stored an id. join()
	// returns before the value is read, so a plain variable is enough.
	pid_t other = 0;
	std::thread([&] { other = task_tgid_nr(get_current()); }).join();
	EXPECT_NE(other, 0);
	EXPECT_NE(other, task_tgid_nr(me));
	EXPECT_EQ(get_current(), me) << "the current task of a thread is stable";
}

TEST_F(TaskTest, ProcessesThreadsParentsAndCapabilities)
{
	// The last argument is the capability mask. With 0 the process lacks CAP_SYS_ADMIN, and so
	// does the worker added to it, while the host task that creates them has it.
	sim::Task *agent = sim::new_process("wexagent", sim::current_task(), 0);
	sim::Task *worker = sim::new_thread(agent->process, "worker", agent);
	EXPECT_EQ(worker->process->tgid, agent->pid);
	EXPECT_NE(worker->pid, agent->pid);
	sim::run_as(worker, [&] {
		struct task_struct *cur = get_current();
		EXPECT_EQ(task_tgid_nr(cur), agent->pid);
		rcu_read_lock();
		EXPECT_EQ(task_parent(cur), sim::kernel_task(agent));
		rcu_read_unlock();
		EXPECT_FALSE(capable(CAP_SYS_ADMIN)) << "threads share their process's credentials";
	});
	EXPECT_STREQ(task_comm(get_current()), "host") << "run_as restores the caller's task";
}

// Parents are read inside an RCU read section: an exited task is freed after
// a grace period, so outside one it may be gone; and nothing sleeps inside.
TEST_F(TaskTest, ParentsAreReadOnlyInsideAnRcuReadSection)
{
	struct task_struct *me = get_current();
	EXPECT_DEATH(task_parent(me), "task_parent called outside an RCU read section");
	// EXPECT_DEATH runs the block in a child process, so the read lock taken there and not
	// released does not carry over into this test process.
	EXPECT_DEATH(
		{
			rcu_read_lock();
			msleep(1);
		},
		"sleeping function called from invalid context");
}

TEST_F(TaskTest, AttributesTheWorkerChanges)
{
	sim::Task *t = sim::new_process("wexagent");
	struct task_struct *kt = sim::kernel_task(t);
	// The name has 16 characters and TASK_COMM_LEN counts the terminating null, so 15 are kept and
	// the final 8 is cut off.
	task_add_flags_and_name(kt, PF_NOFREEZE | PF_LOCAL_THROTTLE, "zsn_io/12345/678");
	EXPECT_STREQ(task_comm(kt), "zsn_io/12345/67") << "comm keeps TASK_COMM_LEN - 1 characters";
	EXPECT_EQ(t->flags, PF_NOFREEZE | PF_LOCAL_THROTTLE);
	set_user_nice(kt, -19);
	EXPECT_EQ(t->nice, -19);
	set_user_nice(kt, -21); // out of range: the kernel leaves the task as it is
	// Nice values run from -20 to 19, so -21 and 20 each miss the range by one. The -19 set
	// earlier must survive both calls, neither clamped nor replaced.
	set_user_nice(kt, 20);
	EXPECT_EQ(t->nice, -19);
}

TEST_F(TaskTest, SignalDeliveryFollowsTheProcessDispositions)
{
	sim::Task *t = sim::new_process("target");
	struct { int sig; bool pending; } cases[] = {
		{15, true},   // SIGTERM (SIGKILL, sticky, comes last)
		{17, false},  // SIGCHLD: ignored by default
		{28, false},  // SIGWINCH: ignored by default
	};
	for (auto c : cases) {
		sim::send_signal(t, c.sig);
		EXPECT_EQ(t->sigpending.load(), c.pending) << "signal " << c.sig;
		// Without this, the flag left by signal 15 would still be set when the ignored signals are
		// checked.
		task_clear_sigpending(sim::kernel_task(t));
	}
	task_ignore_all_signals(sim::kernel_task(t));
	// Signal numbers start at 1 and the array at 0, so entry i belongs to signal i + 1. An entry
	// of 1 means ignored; SIGKILL and SIGSTOP cannot be ignored and stay at 0.
	for (int i = 0; i < 64; i++)
		EXPECT_EQ(t->process->sig.disposition[i], i + 1 == sim::kSigKill || i + 1 == sim::kSigStop ? 0 : 1)
			<< "signal " << i + 1;
	// Signal 15 became pending in the table above; now it is dropped, which shows that the changed
	// disposition decides and not the signal number.
	sim::send_signal(t, 15);
	EXPECT_FALSE(t->sigpending.load());
	EXPECT_FALSE(zsn_fatal_signal_pending(sim::kernel_task(t)));
	// A kill still arrives, for every thread of the process, and stays.
	sim::Task *other = sim::new_thread(t->process, "other", t);
	sim::send_signal(t, sim::kSigKill);
	for (sim::Task *x : {t, other}) {
		EXPECT_TRUE(x->sigpending.load());
		EXPECT_TRUE(zsn_fatal_signal_pending(sim::kernel_task(x)));
		task_clear_sigpending(sim::kernel_task(x));
		EXPECT_TRUE(x->sigpending.load()) << "a pending kill is never cleared";
	}
}

TEST_F(TaskTest, ModelIoprioFunctionIsRegisteredUnderTheKernelName)
{
	uintptr_t addr = sim::symbols::address_of("__get_task_ioprio");
	ASSERT_EQ(addr, reinterpret_cast<uintptr_t>(&sim_get_task_ioprio));
	auto fn = reinterpret_cast<get_task_ioprio_fn>(addr);
	sim::Task *t = sim::new_process("io");
	// The priority class sits from bit 13 upwards and the level below it. (2 << 13) | 4 is 16388,
	// best-effort level 4, which a new process reports; (1 << 13) | 0 below is 8192, real-time
	// level 0.
	EXPECT_EQ(fn(sim::kernel_task(t)), (2 << 13) | 4);
	t->ioprio = (1 << 13) | 0;
	EXPECT_EQ(fn(sim::kernel_task(t)), 1 << 13);
}

TEST_F(TaskTest, TaskRunsOnOneThreadAtATime)
{
	// The block starts a thread, so the child re-executes the test binary instead of continuing
	// from a bare fork. run_as still holds the task on the calling thread when spawn tries to run
	// it on a second one.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			sim::Task *t = sim::new_process("busy");
			sim::run_as(t, [&] { sim::spawn(t, [] {}).join(); });
		},
		"already running on another thread");
}

class UserMemoryTest : public SimTest {};

TEST_F(UserMemoryTest, CopyAcrossTheEndOfAMappingCopiesThePrefix)
{
	sim::UserMemory &mm = sim::current_task()->process->mm;
	char *base = static_cast<char *>(mm.map(PAGE_SIZE));
	ASSERT_NE(base, nullptr);
	for (size_t i = 0; i < PAGE_SIZE; i++)
		base[i] = (char)(i & 0x7f);

	char dst[200];
	// A filler other than zero makes the tail check meaningful: bytes 96 to 199 can only read as 0
	// if the failed copy cleared them.
	memset(dst, 0x55, sizeof(dst));
	// The mapping ends at 4096, so 96 bytes from offset 4000 can be copied. The return value is
	// the number left over: 200 - 96 = 104.
	EXPECT_EQ(copy_from_user(dst, base + 4000, 200), 104u);
	for (int i = 0; i < 96; i++)
		ASSERT_EQ(dst[i], (char)((4000 + i) & 0x7f)) << i;
	for (int i = 96; i < 200; i++)
		ASSERT_EQ(dst[i], 0) << "the uncopied tail is zero-filled, byte " << i;

	char src[200];
	memset(src, 'z', sizeof(src));
	EXPECT_EQ(copy_to_user(base + 4000, src, 200), 104u);
	// Offset 4095 is the last mapped byte and 3999 the one just before the target, so the two
	// checks bracket the 96 bytes written.
	EXPECT_EQ(base[4095], 'z');
	EXPECT_EQ(base[3999], (char)(3999 & 0x7f));

	EXPECT_EQ(copy_from_user(dst, base, sizeof(dst)), 0u);
	EXPECT_EQ(copy_to_user(nullptr, src, 8), 8u);
	mm.unmap(base);
	EXPECT_EQ(copy_from_user(dst, base, 16), 16u) << "an unmapped range copies nothing";
}

TEST_F(UserMemoryTest, AdjacentRangesJoinAndProcessesAreSeparate)
{
	static char buf[256];
	sim::UserMemory &mm = sim::current_task()->process->mm;
	// Two touching ranges, 100 and 156 bytes, cover the whole buffer. A copy of 256 bytes has to
	// carry on across the seam at offset 100 to return 0.
	mm.map_existing(buf, 100);
	mm.map_existing(buf + 100, 156);
	char out[256];
	EXPECT_EQ(copy_from_user(out, buf, sizeof(buf)), 0u);
	unsigned long missing = 1;
	sim::run_as(sim::new_process("other"), [&] { missing = copy_from_user(out, buf, sizeof(buf)); });
	EXPECT_EQ(missing, sizeof(buf)) << "another process does not see this mapping";
	// Each range is still removed by its own start address. With the second one gone, a copy stops
	// after 100 bytes and reports 256 - 100 = 156.
	mm.unmap_existing(buf + 100);
	EXPECT_EQ(copy_to_user(buf, out, sizeof(buf)), 156u);
	mm.unmap_existing(buf);
}

} // namespace
