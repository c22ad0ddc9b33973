// A device's freeze is validated as a lock held from freeze_bdev to the
// thaw that ends it, whichever task thaws.
#include "block_fixture.h"

#include <sim/lockdep.h>

#include <thread>

using namespace sim::block;

namespace {

struct semaphore outer_sem;

class FreezeLockdepTest : public BlockTest {
protected:
	void SetUp() override
	{
		BlockTest::SetUp();
		sim::lockdep::reset();
		sim::lockdep::set_enabled(true);
		sema_init(&outer_sem, 1);
		sim::lockdep::rank_class("outer_sem", 0);
		sim::lockdep::rank_class("freeze", 1);
	}
	void TearDown() override
	{
		sim::lockdep::set_enabled(false);
		sim::lockdep::reset();
		BlockTest::TearDown();
	}
};

TEST_F(FreezeLockdepTest, AFreezeIsHeldUntilItsThawWhoeverThaws)
{
	Disk *d = make_disk(config("sda", 8, 0));
	struct super_block *sb = sim::fs::mount(whole(d), 4096);
	ASSERT_NE(sb, nullptr);

	ASSERT_EQ(freeze_bdev(whole(d)), 0);
	std::thread([&] { EXPECT_EQ(thaw_bdev(whole(d)), 0); }).join();
	down(&outer_sem); // nothing is held any more: no inversion
	up(&outer_sem);

	down(&outer_sem);
	ASSERT_EQ(freeze_bdev(whole(d)), 0);
	EXPECT_TRUE(sim::lockdep::has_order("outer_sem", "freeze"));
	ASSERT_EQ(thaw_bdev(whole(d)), 0);
	up(&outer_sem);

	EXPECT_DEATH(
		{
			freeze_bdev(whole(d));
			down(&outer_sem);
		},
		"lock order violated(.|\n)*taking outer_sem \\(semaphore\\) while holding freeze");
	sim::fs::umount(sb);
}

} // namespace
