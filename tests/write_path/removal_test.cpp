// What module removal must wait for: the module stays while the driver's
// copy of a table may be on a disk, and its code runs until the last
// request inside an entry point has left.
#include "cow_fixture.h"

#include <sim/task.h>

using namespace cowrig;

namespace {

class RemovalTest : public CowTest {};

TEST_F(RemovalTest, ModuleIsHeldExactlyWhileTheCopyIsInstalled)
{
	const long before = sim::module_refs();
	auto *disk = rig_->make_disk(65536);
	struct block_device *p1 = sim::block::add_partition(disk, 1, 2048, 16384);
	struct block_device *p2 = sim::block::add_partition(disk, 2, 18432, 16384);
	Session *a = rig_->start(bdev_dev(p1));
	EXPECT_EQ(sim::module_refs(), before + 1);
	Session *b = rig_->start(bdev_dev(p2));
	EXPECT_EQ(sim::module_refs(), before + 1) << "one reference per installed copy, not per session";
	rig_->stop(a);
	EXPECT_EQ(sim::module_refs(), before + 1) << "the copy is still installed for the other session";
	rig_->stop(b);
	EXPECT_EQ(sim::module_refs(), before);
	EXPECT_EQ(disk_fops(sim::block::gendisk_of(disk)), sim::block::original_fops(disk));
}

// A write that waits inside the entry point (here for the claim of its
// block) keeps the module's code in use: the removal's wait ends only after
// it has left.
TEST_F(RemovalTest, RemovalWaitsForARequestStillInsideTheEntryPoint)
{
	auto *disk = rig_->make_disk(65536);
	struct block_device *src = sim::block::whole(disk);
	Session *s = rig_->start(bdev_dev(src));
	std::vector<uint8_t> data(4096, 0x3c);

	HeldClaim claim(s->cs);
	std::atomic<bool> written{false};
	Async writer([&] {
		EXPECT_EQ(write(src, 64, data), BLK_STS_OK);
		written = true;
	});
	ASSERT_TRUE(eventually([] { return atomic_read(&sb_entries) == 1; }));

	std::atomic<bool> waited{false};
	Async removal([&] {
		wait_for_entries();
		waited = true;
	}, "rmmod");
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(waited.load()) << "the wait ended with a request inside the entry point";
	claim.release();
	writer.join();
	removal.join();
	EXPECT_TRUE(written.load());
	EXPECT_TRUE(waited.load());
	EXPECT_EQ(atomic_read(&sb_entries), 0);
}

} // namespace
