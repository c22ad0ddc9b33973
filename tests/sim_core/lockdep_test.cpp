// The model's lock validator: orders that could deadlock abort with both
// stacks, declared ranks hold, spinlocks may be declared never to nest, and
// what cannot deadlock (a trylock, a lock taken in interrupt context, a
// semaphore another task gave back) records no order. The freeze, held
// from freeze to thaw, is tested with the block layer (tests/sim_block).
#include "sim_fixture.h"

#include <sim/context.h>
#include <sim/lockdep.h>
#include <zsnplat/platform.h>

#include <thread>

namespace {

// Static locks: each is its own class, named by its symbol.
struct mutex mutex_a, mutex_b, mutex_c;
struct semaphore sem_outer, sem_inner;
spinlock_t spin_x, spin_y;

constexpr const char *kCycle = "possible circular locking dependency detected";
constexpr const char *kRank = "lock order violated";
constexpr const char *kNest = "nested locks of a kind that never nests";

class LockdepTest : public SimTest {
protected:
	void SetUp() override
	{
		SimTest::SetUp();
		sim::lockdep::reset();
		sim::lockdep::set_enabled(true);
		mutex_init(&mutex_a);
		mutex_init(&mutex_b);
		mutex_init(&mutex_c);
		sema_init(&sem_outer, 1);
		sema_init(&sem_inner, 1);
		spin_lock_init(&spin_x);
		spin_lock_init(&spin_y);
	}
	void TearDown() override
	{
		sim::lockdep::set_enabled(false);
		sim::lockdep::reset();
		SimTest::TearDown();
	}
	static void nest(struct mutex *outer, struct mutex *inner)
	{
		mutex_lock(outer);
		mutex_lock(inner);
		mutex_unlock(inner);
		mutex_unlock(outer);
	}
};

TEST_F(LockdepTest, AnInvertedPairAbortsWithBothOrdersNamed)
{
	nest(&mutex_a, &mutex_b);
	EXPECT_TRUE(sim::lockdep::has_order("mutex_a", "mutex_b"));
	// The report names the new order, where the held lock was taken, and the
	// stack that first took the other order.
	EXPECT_DEATH(nest(&mutex_b, &mutex_a),
		     std::string(kCycle) + "(.|\n)*taking mutex_a \\(mutex\\) while holding mutex_b"
					   "(.|\n)*mutex_b taken while holding mutex_a, was first seen at:"
					   "(.|\n)*Call trace:");
}

TEST_F(LockdepTest, ACycleThroughAThirdClassIsFound)
{
	nest(&mutex_a, &mutex_b);
	nest(&mutex_b, &mutex_c);
	EXPECT_DEATH(nest(&mutex_c, &mutex_a), kCycle);
}

TEST_F(LockdepTest, DeclaredRanksHoldWithoutTheReverseEverHappening)
{
	sim::lockdep::rank_class("sem_outer", 0);
	sim::lockdep::rank_class("sem_inner", 1);
	down(&sem_outer);
	down(&sem_inner);
	up(&sem_inner);
	up(&sem_outer);
	EXPECT_DEATH(
		{
			down(&sem_inner);
			down(&sem_outer);
		},
		std::string(kRank) + "(.|\n)*taking sem_outer \\(semaphore\\) while holding sem_inner");
}

TEST_F(LockdepTest, SpinlocksDeclaredNeverToNestAbortWhenNested)
{
	unsigned long flags;
	// Allowed until declared: the kernel nests spinlocks.
	spin_lock_irqsave(&spin_x, flags);
	spin_lock(&spin_y);
	spin_unlock(&spin_y);
	spin_unlock_irqrestore(&spin_x, flags);
	sim::lockdep::forbid_nesting(sim::lockdep::Kind::spinlock);
	EXPECT_DEATH(
		{
			spin_lock_irqsave(&spin_y, flags);
			spin_lock(&spin_x);
		},
		std::string(kNest) + "(.|\n)*taking spin_x \\(spinlock\\) while holding spin_y");
}

TEST_F(LockdepTest, ATrylockAndInterruptContextOrderNothing)
{
	mutex_lock(&mutex_a);
	ASSERT_EQ(down_trylock(&sem_outer), 0);
	up(&sem_outer);
	mutex_unlock(&mutex_a);
	EXPECT_FALSE(sim::lockdep::has_order("mutex_a", "sem_outer"));

	unsigned long flags;
	mutex_lock(&mutex_a);
	{
		sim::IrqScope irq;
		spin_lock_irqsave(&spin_x, flags);
		spin_unlock_irqrestore(&spin_x, flags);
	}
	mutex_unlock(&mutex_a);
	EXPECT_FALSE(sim::lockdep::has_order("mutex_a", "spin_x"));
	spin_lock_irqsave(&spin_x, flags);
	spin_unlock_irqrestore(&spin_x, flags);
}

TEST_F(LockdepTest, ASemaphoreGivenBackByAnotherTaskIsNoLongerHeld)
{
	sim::lockdep::rank_class("sem_outer", 0);
	sim::lockdep::rank_class("sem_inner", 1);
	down(&sem_inner);
	std::thread([] { up(&sem_inner); }).join();
	// This thread holds nothing now: taking the lower rank is no inversion.
	down(&sem_outer);
	up(&sem_outer);
	EXPECT_FALSE(sim::lockdep::has_order("sem_inner", "sem_outer"));
}

} // namespace
