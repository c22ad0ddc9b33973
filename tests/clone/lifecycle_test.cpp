// Making and removing snapshot devices: slots, names, the block major, the
// device's properties, and failures that must leave nothing behind.
#include "clone_fixture.h"

#include <sim/block.h>

#include <set>
#include <string>

#include "cow_virt.h"

namespace clonetest {
namespace {

using LifecycleTest = CloneTest;

TEST_F(LifecycleTest, FirstDeviceTakesSlotOneAndTheMajorLivesWithTheDevices)
{
	ASSERT_FALSE(sim::block::major_registered(CLONE_MAJOR));
	EXPECT_EQ(next_replica(), 1);

	ASSERT_EQ(make(), 1);
	std::string name;
	ASSERT_TRUE(sim::block::major_registered(CLONE_MAJOR, &name));
	EXPECT_EQ(name, "clone");
	EXPECT_EQ(atomic_read(&clone_count), 1);
	struct block_device *zsn1 = sim::block::lookup(MKDEV(CLONE_MAJOR, 1));
	ASSERT_NE(zsn1, nullptr);
	EXPECT_STREQ(zsn1->bd_disk->disk_name, "zsn1");

	ASSERT_EQ(make(), 2);
	ASSERT_NE(sim::block::lookup(MKDEV(CLONE_MAJOR, 2)), nullptr);
	EXPECT_STREQ(sim::block::lookup(MKDEV(CLONE_MAJOR, 2))->bd_disk->disk_name, "zsn2");
	EXPECT_EQ(next_replica(), 3);

	// The lowest free slot is taken again; the major stays while any exists.
	EXPECT_EQ(blkdev_unclone(1), 0);
	EXPECT_EQ(replicas[1], nullptr);
	EXPECT_EQ(sim::block::lookup(MKDEV(CLONE_MAJOR, 1)), nullptr);
	EXPECT_TRUE(sim::block::major_registered(CLONE_MAJOR));
	EXPECT_EQ(next_replica(), 1);

	EXPECT_EQ(blkdev_unclone(2), 0);
	EXPECT_EQ(atomic_read(&clone_count), 0);
	EXPECT_FALSE(sim::block::major_registered(CLONE_MAJOR));

	// And it comes back with the next first device.
	ASSERT_EQ(make(), 1);
	EXPECT_TRUE(sim::block::major_registered(CLONE_MAJOR));
}

TEST_F(LifecycleTest, DeviceShowsTheSessionWithTheSnapshotTableAndLimits)
{
	ASSERT_EQ(make(), 1);
	struct blkdev_replica *r = replicas[1];
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(get_blkdev_replica(1), r);

	EXPECT_EQ(r->owner, agent_->pid);
	EXPECT_EQ(r->dev, kSourceDev);
	EXPECT_EQ(r->cs, cs_.get());
	EXPECT_EQ(r->bdev, cs_->bdev);
	EXPECT_EQ(r->nr_sects, kSourceSectors);
	EXPECT_EQ(atomic_read(&r->users), 0);
	EXPECT_EQ(atomic_read(&r->users_wex), 0);
	EXPECT_EQ(atomic_read(&r->sd), 0);
	EXPECT_EQ(atomic_read(&r->spam_lock), 0);

	struct gendisk *disk = r->disk;
	ASSERT_NE(disk, nullptr);
	EXPECT_EQ(sim::block::lookup(MKDEV(CLONE_MAJOR, 1)), disk->part0);
	EXPECT_EQ(disk->major, (unsigned)CLONE_MAJOR);
	EXPECT_EQ(disk->first_minor, 1u);
	EXPECT_EQ(disk->minors, 1u);
	EXPECT_EQ(disk->flags, GENHD_FL_NO_PART);
	EXPECT_EQ(disk->part0->bd_nr_sectors, kSourceSectors);
	EXPECT_EQ(disk->private_data, r);
	EXPECT_EQ(disk->queue->queuedata, r);

	const struct block_device_operations *ops = disk->fops.load();
	ASSERT_NE(ops, nullptr);
	EXPECT_EQ(ops, clone_bd_op);
	EXPECT_EQ(ops->submit_bio, &virt_request);
	EXPECT_EQ(ops->open, &clone_open_blkdev);
	EXPECT_EQ(ops->release, &clone_close_blkdev_void);
	EXPECT_EQ(ops->ioctl, &clone_ioctl);
	EXPECT_NE(ops->owner, nullptr);
	EXPECT_TRUE(disk->part0->bd_has_submit_bio.load());

	const struct queue_limits &l = disk->queue->limits;
	EXPECT_EQ(l.max_sectors, 8u);
	EXPECT_EQ(l.max_hw_sectors, 8u);
	EXPECT_EQ(l.max_dev_sectors, 8u);
	EXPECT_EQ(l.max_segments, 1u);
	EXPECT_EQ(l.max_integrity_segments, 0u);
	EXPECT_EQ(l.virt_boundary_mask, 4095ul);
	EXPECT_EQ(l.dma_alignment, 4095);
	EXPECT_EQ(l.bounce, BLK_BOUNCE_NONE);
	EXPECT_EQ(l.seg_boundary_mask, 4095ul);
	// Set to 4096 first; the virtual boundary then lifts it, as the kernel
	// does. One page per request still follows from the limits above.
	EXPECT_EQ(l.max_segment_size, 0xffffffffu);
	// The table's own calls stay within the kernel's minimums (no
	// "set to minimum" adjustments).
	EXPECT_EQ(sim::log::count_containing("set to minimum"), 0u);
}

// The snapshot device addresses what its source addresses: requests in
// smaller units would be redirected to a source that fails them.
TEST_F(LifecycleTest, DeviceTakesTheSourcesLogicalBlockSize)
{
	for (unsigned int lbs : {512u, 4096u}) {
		SCOPED_TRACE(lbs);
		sim::block::Disk *sdb = sim::block::create_disk(
			{.name = "sdb", .major = 8, .first_minor = 16, .sectors = 65536, .block_size = lbs});
		struct file *src = bdev_file_open_by_dev(MKDEV(8, 16), BLK_OPEN_READ, nullptr, nullptr);
		ASSERT_FALSE(IS_ERR(src));
		cow_session cs = {};
		cs.dev = MKDEV(8, 16);
		cs.bdev = file_bdev(src);
		int slot = 0;
		sim::run_as(agent_, [&] { slot = blkdev_clone(cs.dev, &cs); });
		ASSERT_GT(slot, 0);
		const struct queue_limits &l = replicas[slot]->disk->queue->limits;
		EXPECT_EQ(l.logical_block_size, lbs);
		EXPECT_EQ(l.max_sectors, 8u);
		EXPECT_EQ(l.max_hw_sectors, 8u);
		EXPECT_EQ(blkdev_unclone(slot), 0);
		bdev_fput(src);
		sim::block::destroy_disk(sdb);
	}
}

TEST_F(LifecycleTest, TwoHundredFiftyFiveDevicesAtMostThenBusy)
{
	std::set<int> slots;
	for (int i = 0; i < MAX_REPLICAS - 1; i++) {
		int slot = make();
		ASSERT_GT(slot, 0) << "device " << i;
		slots.insert(slot);
	}
	EXPECT_EQ(slots.size(), 255u);
	EXPECT_EQ(*slots.begin(), 1);
	EXPECT_EQ(*slots.rbegin(), 255);
	EXPECT_EQ(next_replica(), 256);
	EXPECT_STREQ(replicas[255]->disk->disk_name, "zsn255");

	sim::log::clear();
	uint64_t before = sim::mem::outstanding();
	EXPECT_EQ(make(), -EBUSY);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, err("max 256 writers supported")));
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, err("could not create new replica for device (8,3).")));
	EXPECT_EQ(sim::mem::outstanding(), before);
	EXPECT_EQ(atomic_read(&clone_count), 255);
	EXPECT_TRUE(sim::block::major_registered(CLONE_MAJOR));

	for (int slot = 1; slot < MAX_REPLICAS; slot++)
		blkdev_unclone(slot);
	EXPECT_EQ(atomic_read(&clone_count), 0);
	EXPECT_FALSE(sim::block::major_registered(CLONE_MAJOR));
}

// Every allocation of the first make is failed in turn. Each failure must
// give a negative result and leave no device, no replica and no major, so
// the next attempt registers the major afresh and eventually succeeds.
TEST_F(LifecycleTest, EveryFailedFirstMakeLeavesNothingRegistered)
{
	std::set<std::string> messages;
	int slot = -1;
	for (uint64_t n = 1; n < 32; n++) {
		sim::log::clear();
		uint64_t before = sim::mem::outstanding();
		bool had_table = clone_bd_op != nullptr;
		sim::mem::fail_nth(n);
		slot = make();
		sim::mem::clear_faults();
		if (slot > 0)
			break;
		SCOPED_TRACE("allocation " + std::to_string(n));
		EXPECT_TRUE(slot == -1 || slot == -ENOMEM) << slot;
		EXPECT_FALSE(sim::block::major_registered(CLONE_MAJOR));
		EXPECT_EQ(atomic_read(&clone_count), 0);
		EXPECT_EQ(replicas[1], nullptr);
		EXPECT_EQ(sim::block::lookup(MKDEV(CLONE_MAJOR, 1)), nullptr);
		// Only the operations table may stay: it is kept until unload.
		size_t kept = (!had_table && clone_bd_op) ? 1 : 0;
		EXPECT_EQ(sim::mem::outstanding(), before + kept);
		for (const auto &e : sim::log::entries())
			messages.insert(e.text);
	}
	ASSERT_EQ(slot, 1);
	EXPECT_TRUE(sim::block::major_registered(CLONE_MAJOR));
	EXPECT_TRUE(messages.count(err("could not register clone device driver.")));
	EXPECT_TRUE(messages.count(err("clone_setup: failed to alloc_disk")));
	EXPECT_TRUE(messages.count(err("could not create new replica for device (8,3).")));
}

TEST_F(LifecycleTest, FailedAddDiskGivesItsCodeAndReleasesTheMajor)
{
	uint64_t before = sim::mem::outstanding();
	sim::block::fail_next_add_disk(-EEXIST);
	EXPECT_EQ(make(), -EEXIST);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, err("could not create new replica for device (8,3).")));
	EXPECT_FALSE(sim::block::major_registered(CLONE_MAJOR));
	EXPECT_EQ(atomic_read(&clone_count), 0);
	// The operations table made by this first registration stays.
	EXPECT_EQ(sim::mem::outstanding(), before + 1);

	// With a device present, a failed second one keeps the major.
	ASSERT_EQ(make(), 1);
	sim::block::fail_next_add_disk(-ENOMEM);
	EXPECT_EQ(make(), -ENOMEM);
	EXPECT_TRUE(sim::block::major_registered(CLONE_MAJOR));
	EXPECT_EQ(atomic_read(&clone_count), 1);
	EXPECT_EQ(replicas[2], nullptr);
	EXPECT_EQ(make(), 2);
}

TEST_F(LifecycleTest, MajorHeldElsewhereFailsTheMakeWithMinusOne)
{
	ASSERT_EQ(__register_blkdev(CLONE_MAJOR, "other", nullptr), 0);
	EXPECT_EQ(make(), -1);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, err("could not register clone device driver.")));
	EXPECT_EQ(atomic_read(&clone_count), 0);
	EXPECT_EQ(replicas[1], nullptr);
	std::string name;
	ASSERT_TRUE(sim::block::major_registered(CLONE_MAJOR, &name));
	EXPECT_EQ(name, "other");

	unregister_blkdev(CLONE_MAJOR, "other");
	EXPECT_EQ(make(), 1);
}

TEST_F(LifecycleTest, RemovingAnAbsentSlotOnlyLogs)
{
	ASSERT_EQ(make(), 1);
	for (int id : {-1, 0, 7, 255, 256}) {
		sim::log::clear();
		EXPECT_EQ(blkdev_unclone(id), 0);
		EXPECT_TRUE(sim::log::contains(sim::log::ERR, err("[" + std::to_string(id) + "] not found in replicas")))
			<< id;
		EXPECT_EQ(blkdev_shutdown(id), 0) << id;
		EXPECT_EQ(get_blkdev_replica(id), nullptr) << id;
	}
	EXPECT_EQ(atomic_read(&clone_count), 1);
	EXPECT_NE(replicas[1], nullptr);
	EXPECT_NE(replicas[1]->disk, nullptr);
	EXPECT_TRUE(sim::block::major_registered(CLONE_MAJOR));
}

} // namespace
} // namespace clonetest
