// Mounted filesystems: the holder's super block and its block size, and a
// freeze that really holds the filesystem's writers back until the thaw.
#include "block_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace sim::block;

namespace {

// Mounts the simulated filesystem on disks and partitions, checks that a mount makes its super
// block the device's holder, and then checks what freeze_bdev and thaw_bdev do to that
// filesystem's writers. Where a call has to block, it runs in a second thread that sets an atomic
// flag afterwards, and the main thread samples the flag after a 50 ms sleep. Expected data is read
// straight from the disk at a byte offset, so sector numbers are multiplied by 512.
class HolderTest : public BlockTest, public ::testing::WithParamInterface<unsigned long> {};

TEST_P(HolderTest, MountedSuperBlockIsRecognisedAsTheHolder)
{
	Disk *d = make_disk(config("sda", 8, 0));
	struct block_device *p1 = add_partition(d, 1, 2048, 65536);
	struct block_device *p2 = add_partition(d, 2, 67584, 65536);
	EXPECT_EQ(holder_super_block(p1, bdev_holder(p1)), nullptr) << "nothing is mounted yet";

	struct super_block *sb = sim::fs::mount(p1, GetParam());
	ASSERT_NE(sb, nullptr);
	EXPECT_EQ(bdev_holder(p1), sb);
	EXPECT_EQ(holder_super_block(p1, bdev_holder(p1)), sb);
	EXPECT_EQ(sb_blocksize(holder_super_block(p1, bdev_holder(p1))), GetParam());
	EXPECT_EQ(holder_super_block(p2, sb), nullptr) << "the super block of another device";
	int other_holder;
	EXPECT_EQ(holder_super_block(p1, &other_holder), nullptr) << "a holder that is no super block";
	EXPECT_EQ(sim::fs::mount(p1, 4096), nullptr) << "the device already has a holder";
	sim::fs::umount(sb);
	EXPECT_EQ(bdev_holder(p1), nullptr);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, HolderTest, ::testing::Values(1024UL, 4096UL, 65536UL));

TEST_F(BlockTest, MountRefusesBadBlockSizes)
{
	Disk *d = make_disk(config("sda", 8, 0));
	// 3000 is not a power of two; 131072 is one, but is twice the largest size HolderTest mounts.
	// Neither refusal may leave a holder behind.
	EXPECT_EQ(sim::fs::mount(whole(d), 3000), nullptr);
	EXPECT_EQ(sim::fs::mount(whole(d), 131072), nullptr);
	EXPECT_EQ(bdev_holder(whole(d)), nullptr);
}

TEST_F(BlockTest, FreezeHoldsWritersBackUntilTheLastThaw)
{
	Disk *d = make_disk(config("sda", 8, 0));
	struct super_block *sb = sim::fs::mount(whole(d), 4096);
	ASSERT_EQ(freeze_bdev(whole(d)), 0);
	// Freezes count, so two of them need two thaws before a writer may go on.
	ASSERT_EQ(freeze_bdev(whole(d)), 0);   // nested
	EXPECT_TRUE(sim::fs::is_frozen(sb));

	std::vector<uint8_t> data(4096, 0x5a);
	std::atomic<bool> written{false};
	std::thread writer([&] {
		// Blocks until the second thaw. Both thaws must therefore come before the join, or the
		// test hangs.
		EXPECT_EQ(sim::fs::write(sb, 64, data.data(), data.size()), 0);
		written = true;
	});
	// The sleep can only miss a fault on a slow machine; it cannot make a correct freeze fail.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(written.load()) << "a write went through a frozen filesystem";
	EXPECT_EQ(thaw_bdev(whole(d)), 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(written.load()) << "the inner thaw ended the freeze";
	EXPECT_EQ(counters(d).writes, 0u);
	EXPECT_EQ(thaw_bdev(whole(d)), 0);
	writer.join();
	EXPECT_TRUE(written.load());
	EXPECT_EQ(read_bytes(d, 64 * 512, 4096), data);
	EXPECT_EQ(thaw_bdev(whole(d)), -EINVAL) << "thaw without a freeze";
	sim::fs::umount(sb);
}

TEST_F(BlockTest, FreezeWaitsForWritesInProgressAndWritesBackCachedData)
{
	Disk *d = make_disk(config("sda", 8, 0));
	struct super_block *sb = sim::fs::mount(whole(d), 4096);
	std::vector<uint8_t> data(512, 0x33);
	// The data stays in the cache, as the zero write counter shows, so finding it on disk later
	// proves that the freeze wrote it back.
	ASSERT_EQ(sim::fs::write_buffered(sb, 8, data.data(), data.size()), 0);
	EXPECT_EQ(counters(d).writes, 0u);

	sim::fs::start_write(sb);
	std::atomic<bool> frozen{false};
	std::thread freezer([&] {
		EXPECT_EQ(freeze_bdev(whole(d)), 0);
		frozen = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(frozen.load()) << "the freeze did not wait for the write in progress";
	sim::fs::end_write(sb);
	freezer.join();
	EXPECT_EQ(read_bytes(d, 8 * 512, 512), data) << "the freeze left cached data unwritten";
	EXPECT_EQ(thaw_bdev(whole(d)), 0);
	sim::fs::umount(sb);
}

TEST_F(BlockTest, FreezeWithoutFilesystemOnlySyncs)
{
	Disk *d = make_disk(config("sda", 8, 0));
	std::vector<uint8_t> data(512, 0x44);
	// Nothing is mounted, so there are no writers to stop, yet the cached sector must still reach
	// the disk.
	cache_write(whole(d), 0, data.data(), data.size());
	EXPECT_EQ(freeze_bdev(whole(d)), 0);
	EXPECT_EQ(read_bytes(d, 0, 512), data);
	EXPECT_EQ(thaw_bdev(whole(d)), 0);
}

} // namespace
