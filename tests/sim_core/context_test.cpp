// The model's atomic-context checks: a sleeping call under a spinlock, with
// interrupts saved or in interrupt context must abort as the kernel's
// atomic-sleep debugging would, and the non-sleeping forms must not.
#include "sim_fixture.h"

#include <sim/context.h>
#include <sim/mem.h>
#include <sim/task.h>
#include <zsnplat/platform.h>

#include <functional>
#include <thread>
#include <vector>

namespace {

// Puts the simulated kernel into atomic context by a spinlock, saved interrupts or an interrupt
// scope, and checks which calls abort there and which go through. It also checks that the state is
// restored on the way out, that the spinlock really excludes threads, and that misused locks are
// reported. Expected aborts run as death tests in a child process, so locks taken there are not
// left held in the parent and later checks can use the same ones.
class ContextTest : public SimTest {};

constexpr const char *kSleepBug = "BUG: sleeping function called from invalid context";

TEST_F(ContextTest, SleepingCallsInAtomicContextAbort)
{
	// Static so that the lambdas in the tables below can use them without capturing.
	static spinlock_t lock;
	static struct semaphore sem;
	static struct mutex mtx;
	static char user_buf[16];
	spin_lock_init(&lock);
	sema_init(&sem, 1);
	mutex_init(&mtx);
	// Makes the buffer a valid user address, so that the context is the only thing wrong with the
	// copy calls. It is unmapped again at the end.
	sim::current_task()->process->mm.map_existing(user_buf, sizeof(user_buf));

	// Enters an atomic context, runs the given call inside it and leaves again. Three contexts and
	// nine calls give 27 combinations.
	struct Context {
		const char *name;
		std::function<void(const std::function<void()> &)> enter;
	};
	const Context contexts[] = {
		{"spin_lock", [](auto &fn) { spin_lock(&lock); fn(); spin_unlock(&lock); }},
		{"spin_lock_irqsave", [](auto &fn) { unsigned long f; spin_lock_irqsave(&lock, f); fn(); spin_unlock_irqrestore(&lock, f); }},
		{"interrupt", [](auto &fn) { sim::IrqScope irq; fn(); }},
	};
	struct Call {
		const char *name;
		// Part of a regular expression, hence the escaped parentheses. It must follow the common
		// prefix directly, so the report has to name the right call.
		const char *what;
		std::function<void()> fn;
	};
	const Call calls[] = {
		{"kmalloc GFP_KERNEL", "kmalloc\\(GFP_KERNEL\\)", [] { kfree(kmalloc(32, GFP_KERNEL)); }},
		{"kmalloc GFP_NOIO", "kmalloc\\(GFP_NOIO\\)", [] { kfree(kmalloc(32, GFP_NOIO)); }},
		{"alloc_pages GFP_NOFS", "alloc_pages", [] { __free_pages(alloc_pages(GFP_NOFS, 0), 0); }},
		{"down", "down", [] { down(&sem); up(&sem); }},
		{"mutex_lock", "mutex_lock", [] { mutex_lock(&mtx); mutex_unlock(&mtx); }},
		{"copy_from_user", "copy_from_user", [] { char b[4]; copy_from_user(b, user_buf, 4); }},
		{"copy_to_user", "copy_to_user", [] { copy_to_user(user_buf, "abc", 4); }},
		{"msleep", "msleep", [] { msleep(1); }},
		{"cond_resched", "cond_resched", [] { cond_resched(); }},
	};
	for (const Context &c : contexts)
		for (const Call &call : calls) {
			SCOPED_TRACE(std::string(call.name) + " in " + c.name);
			EXPECT_DEATH(c.enter(call.fn), std::string(kSleepBug) + ": " + call.what);
		}
	sim::current_task()->process->mm.unmap_existing(user_buf);
}

TEST_F(ContextTest, NonSleepingCallsAreFineInAtomicContext)
{
	spinlock_t lock;
	struct semaphore sem;
	spin_lock_init(&lock);
	sema_init(&sem, 1);
	unsigned long flags;
	spin_lock_irqsave(&lock, flags);
	EXPECT_TRUE(sim::in_atomic());
	void *p = kmalloc(64, GFP_ATOMIC);
	struct page *pg = alloc_pages(GFP_ATOMIC, 0);
	// Zero means the semaphore was taken, so it must be given back.
	EXPECT_EQ(down_trylock(&sem), 0);
	up(&sem);
	spin_unlock_irqrestore(&lock, flags);
	EXPECT_FALSE(sim::in_atomic());
	EXPECT_FALSE(sim::irqs_disabled());
	// Checked only after the unlock: a failed ASSERT returns at once and would otherwise leave the
	// lock held and interrupts off.
	ASSERT_NE(p, nullptr);
	ASSERT_NE(pg, nullptr);
	kfree(p);
	__free_pages(pg, 0);
	// Once the lock is gone, sleeping allocations are allowed again.
	kfree(kmalloc(64, GFP_KERNEL));
}

TEST_F(ContextTest, NestedIrqsaveRestoresTheOuterState)
{
	spinlock_t a, b;
	spin_lock_init(&a);
	spin_lock_init(&b);
	unsigned long fa, fb;
	spin_lock_irqsave(&a, fa);
	spin_lock_irqsave(&b, fb);
	// fb was saved with interrupts already off, so restoring it must not turn them on.
	spin_unlock_irqrestore(&b, fb);
	// Interrupts stay off until the outer lock restores its own flags.
	EXPECT_TRUE(sim::irqs_disabled());
	EXPECT_DEATH(kfree(kmalloc(8, GFP_KERNEL)), kSleepBug);
	spin_unlock_irqrestore(&a, fa);
	EXPECT_FALSE(sim::irqs_disabled());
	EXPECT_EQ(sim::preempt_count(), 0);
}

TEST_F(ContextTest, SpinlockExcludesOtherThreads)
{
	spinlock_t lock;
	spin_lock_init(&lock);
	long counter = 0; // deliberately not atomic: only the lock protects it
	constexpr int kThreads = 8, kRounds = 20000;
	std::vector<std::thread> threads;
	for (int i = 0; i < kThreads; i++)
		threads.emplace_back([&] {
			for (int k = 0; k < kRounds; k++) {
				unsigned long f;
				spin_lock_irqsave(&lock, f);
				// Splits the increment into a read and a later write, with a yield between them
				// every 64 rounds. Without exclusion another thread would slip in and its updates
				// would be lost.
				long v = counter;
				if (k % 64 == 0)
					std::this_thread::yield();
				counter = v + 1;
				spin_unlock_irqrestore(&lock, f);
			}
		});
	for (auto &t : threads)
		t.join();
	// 8 threads of 20000 rounds make 160000; a lost update leaves the sum short.
	EXPECT_EQ(counter, (long)kThreads * kRounds);
}

TEST_F(ContextTest, LockMisuseAborts)
{
	static spinlock_t lock;
	spin_lock_init(&lock);
	EXPECT_DEATH({ spin_lock(&lock); spin_lock(&lock); }, "spinlock recursion");
	EXPECT_DEATH(spin_unlock(&lock), "already unlocked");
	// Taken in interrupt context and elsewhere with interrupts on: lockdep's
	// inconsistent-state report, since the interrupt could deadlock on it.
	EXPECT_DEATH(
		{
			{
				sim::IrqScope irq;
				spin_lock(&lock);
				spin_unlock(&lock);
			}
			spin_lock(&lock);
		},
		"inconsistent lock state");
	// Static storage is zeroed, so the semaphore has a known content although sema_init never ran.
	static struct semaphore never_initialised;
	EXPECT_DEATH(down(&never_initialised), "uninitialised semaphore");
	static struct mutex m;
	mutex_init(&m);
	EXPECT_DEATH({ mutex_lock(&m); mutex_lock(&m); }, "recursive locking");
	// The parent never locked m: the recursive locking above happened in the child.
	EXPECT_DEATH(mutex_unlock(&m), "mutex_unlock of a mutex nobody holds");
}

} // namespace
