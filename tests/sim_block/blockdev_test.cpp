// Block devices: opening by number, the disk's open and release, block
// majors, disks the driver makes (limits, add, delete, free) and ioctls.
#include "block_fixture.h"

#include <sim/mem.h>
#include <sim/task.h>
#include <zsnplat/mem.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using namespace sim::block;

namespace {

// Runs opens, submissions, majors and disk teardown against callbacks whose calls can be counted.
// Handlers are plain functions without a context argument, so they report through the variables
// here, and a case resets those it uses before it starts. Cases that need a driver's disk build a
// DriverDisk from a four-entry handler table, act on it by device number or through its bdev, and
// compare the model's answer with what the handlers recorded. The gate variables hold a submission
// inside its entry point while a second thread deletes the disk.
std::vector<int> open_pids;
int release_calls;
int open_result;

// Returns open_result, so a case chooses whether the open succeeds. The pid is read from the
// current task at call time, which shows in whose context the open ran.
int record_open(struct gendisk *, blk_mode_t)
{
	open_pids.push_back(sim::current_task()->pid);
	return open_result;
}
void record_release(struct gendisk *) { release_calls++; }
// Returns the sum of both arguments, so one result shows that each arrived: 5 and 7 give 12.
int echo_ioctl(struct block_device *, blk_mode_t, unsigned int cmd, unsigned long arg) { return (int)(cmd + arg); }

TEST_F(BlockTest, OpenCallsTheDisksOpenAsTheOpenerAndReleaseOnPut)
{
	DriverDisk disk({nullptr, record_open, record_release, echo_ioctl}, 240, 3);
	ASSERT_TRUE(disk.added());
	// Cleared after the disk is added, so the checks below count from here and not from an earlier
	// case.
	open_pids.clear();
	release_calls = 0;
	open_result = 0;

	// The disk covers one minor, 3, so minor 9 finds nothing and the open callback is not reached.
	EXPECT_EQ(PTR_ERR(bdev_file_open_by_dev(MKDEV(240, 9), BLK_OPEN_READ, nullptr, nullptr)), -ENXIO);
	EXPECT_TRUE(open_pids.empty());

	sim::Task *opener = sim::new_process("wexagent");
	struct file *f = nullptr;
	// The opener is current just for the lambda; the recorded pid must therefore be its own, not
	// that of the test's task.
	sim::run_as(opener, [&] { f = bdev_file_open_by_dev(MKDEV(240, 3), BLK_OPEN_READ, nullptr, nullptr); });
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(file_bdev(f), disk.bdev());
	EXPECT_EQ(open_pids, std::vector<int>{opener->pid});
	EXPECT_EQ(ioctl(file_bdev(f), 5, 7), 12);
	bdev_fput(f);
	EXPECT_EQ(release_calls, 1);

	// The callback's error must reach the caller unchanged as an error pointer.
	open_result = -EACCES;
	EXPECT_EQ(PTR_ERR(bdev_file_open_by_dev(MKDEV(240, 3), BLK_OPEN_READ, nullptr, nullptr)), -EACCES);
	EXPECT_EQ(release_calls, 1) << "a refused open is not released";
	EXPECT_EQ(open_bdev_files(), 0);
}

TEST_F(BlockTest, ExclusiveHolderAndFailedAllocation)
{
	Disk *d = make_disk(config("sda", 8, 0));
	// A holder is identified by its address; the integers' values are never read.
	int holder_a, holder_b;
	struct file *a = bdev_file_open_by_dev(MKDEV(8, 0), BLK_OPEN_READ, &holder_a, nullptr);
	ASSERT_FALSE(IS_ERR(a));
	EXPECT_EQ(bdev_holder(whole(d)), &holder_a);
	EXPECT_EQ(PTR_ERR(bdev_file_open_by_dev(MKDEV(8, 0), BLK_OPEN_READ, &holder_b, nullptr)), -EBUSY);
	// An open without a holder makes no claim, so it succeeds beside the exclusive one.
	struct file *plain = bdev_file_open_by_dev(MKDEV(8, 0), BLK_OPEN_READ, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(plain));
	// The claim ends with the holder's own file, even though the plain open is still there.
	bdev_fput(a);
	EXPECT_EQ(bdev_holder(whole(d)), nullptr);
	bdev_fput(plain);

	// Makes the next allocation fail, which the open must report without leaving a file counted as
	// open.
	sim::mem::fail_nth(1);
	EXPECT_EQ(PTR_ERR(bdev_file_open_by_dev(MKDEV(8, 0), BLK_OPEN_READ, nullptr, nullptr)), -ENOMEM);
	EXPECT_EQ(open_bdev_files(), 0);
}

TEST_F(BlockTest, BlockMajors)
{
	// Asking for a given major returns 0 on success, not the number.
	EXPECT_EQ(__register_blkdev(121, "clone", nullptr), 0);
	EXPECT_EQ(__register_blkdev(121, "clone", nullptr), -EBUSY);
	std::string name;
	EXPECT_TRUE(major_registered(121, &name));
	EXPECT_EQ(name, "clone");
	// Major 0 asks for a free number to be picked, and the number itself is returned, hence the
	// check for a positive value.
	int dynamic = __register_blkdev(0, "dyn", nullptr);
	EXPECT_GT(dynamic, 0);
	EXPECT_EQ(__register_blkdev(600, "big", nullptr), -EINVAL);

	unregister_blkdev(121, "other");
	EXPECT_TRUE(major_registered(121)) << "a mismatched name must not release the major";
	unregister_blkdev(121, "clone");
	unregister_blkdev((unsigned int)dynamic, "dyn");
	EXPECT_FALSE(major_registered(121));
	// Registering again proves that the matching unregister really freed the number.
	EXPECT_EQ(__register_blkdev(121, "clone", nullptr), 0);
	unregister_blkdev(121, "clone");
}

TEST_F(BlockTest, DriverDiskAddFailsCleanlyAndRegistersWhenAdded)
{
	// Taken as a baseline, so the checks below compare differences and not absolute counts.
	size_t disks = sim::mem::outstanding(sim::mem::Kind::disk);
	fail_next_add_disk(-ENOMEM);
	{
		// A failed add leaves the gendisk allocated and still owned by the driver: it is counted
		// here but cannot be looked up. The destructor skips del_gendisk and just puts it, which
		// brings the count back.
		DriverDisk disk({nullptr, nullptr, nullptr, nullptr}, 240, 5);
		EXPECT_FALSE(disk.added());
		EXPECT_EQ(lookup(MKDEV(240, 5)), nullptr);
		EXPECT_EQ(sim::mem::outstanding(sim::mem::Kind::disk), disks + 1);
	}
	EXPECT_EQ(sim::mem::outstanding(sim::mem::Kind::disk), disks);
	{
		// A capacity of 777 differs from the default of 1 << 20, so the size check shows that the
		// value was carried through.
		DriverDisk disk({nullptr, nullptr, nullptr, nullptr}, 240, 5, 777);
		ASSERT_TRUE(disk.added());
		EXPECT_EQ(lookup(MKDEV(240, 5)), disk.bdev());
		EXPECT_EQ(bdev_nr_sectors(disk.bdev()), 777u);
		EXPECT_EQ(bdev_disk(disk.bdev()), disk.disk());
		EXPECT_FALSE(bdev_has_submit_bio(disk.bdev()));
		// The twin is destroyed before the first disk and was not added, so its destructor leaves
		// the first one's registration alone.
		DriverDisk twin({nullptr, nullptr, nullptr, nullptr}, 240, 5);
		EXPECT_FALSE(twin.added()) << "a device number is added once";
	}
	EXPECT_EQ(lookup(MKDEV(240, 5)), nullptr);
	// Comes last because each later disk allocation would fail too.
	sim::mem::fail_every(sim::mem::Kind::disk);
	EXPECT_EQ(blk_alloc_disk(NUMA_NO_NODE), nullptr);
}

TEST_F(BlockTest, QueueLimitsAreRecordedWithTheKernelsAdjustments)
{
	DriverDisk disk({nullptr, nullptr, nullptr, nullptr});
	struct request_queue *q = disk_queue(disk.disk());
	// A reference to the live limits, so each setter's effect shows without fetching them again.
	const queue_limits &l = q->limits;

	blk_queue_max_hw_sectors(q, 8);
	blk_queue_max_dev_sectors(q, 8);
	EXPECT_EQ(l.max_hw_sectors, 8u);
	EXPECT_EQ(l.max_sectors, 8u);
	EXPECT_EQ(l.max_dev_sectors, 8u);
	// Two sectors are 1024 bytes, less than a 4096-byte page, so the limit becomes 8 sectors.
	blk_queue_max_hw_sectors(q, 2);
	EXPECT_EQ(l.max_hw_sectors, 8u) << "raised to one page";

	blk_queue_max_segment_size(q, 512);
	EXPECT_EQ(l.max_segment_size, 4096u) << "raised to one page";
	// Starts the boundary step from a finite limit, so that its lifting to 0xffffffff is visible.
	blk_queue_max_segment_size(q, 4096);
	blk_queue_virt_boundary(q, 4095);
	EXPECT_EQ(l.virt_boundary_mask, 4095u);
	EXPECT_EQ(l.max_segment_size, 0xffffffffu) << "a virtual boundary lifts the segment size limit";

	// Zero data segments become one, while zero integrity segments, below, are stored as given.
	blk_queue_max_segments(q, 0);
	EXPECT_EQ(l.max_segments, 1);
	blk_queue_max_integrity_segments(q, 0);
	EXPECT_EQ(l.max_integrity_segments, 0);
	blk_queue_dma_alignment(q, 4095);
	EXPECT_EQ(l.dma_alignment, 4095);
	blk_queue_bounce_limit(q, BLK_BOUNCE_NONE);
	EXPECT_EQ(l.bounce, BLK_BOUNCE_NONE);
	blk_queue_segment_boundary(q, 100);
	EXPECT_EQ(l.seg_boundary_mask, 4095u) << "raised to one page";

	int data;
	queue_set_queuedata(q, &data);
	EXPECT_EQ(queue_queuedata(q), &data);
}

// gate_lock guards gate_open. entered is atomic because the test polls it without the lock.
std::mutex gate_lock;
std::condition_variable gate_cv;
bool gate_open;
std::atomic<int> entered;

// Counts itself before blocking, so the test can tell that a submission is inside. Once the gate
// is open it stays open, and later calls pass straight through.
void gated_entry(struct bio *bio)
{
	entered++;
	std::unique_lock<std::mutex> g(gate_lock);
	gate_cv.wait(g, [] { return gate_open; });
	bio_endio(bio);
}

TEST_F(BlockTest, DelGendiskWaitsForRunningEntriesAndFailsNewRequests)
{
	entered = 0;
	gate_open = false;
	DriverDisk disk({gated_entry, nullptr, nullptr, nullptr}, 240, 7);
	ASSERT_TRUE(disk.added());
	std::thread submitter([&] { EXPECT_EQ(submit_and_wait(disk.bdev(), REQ_OP_READ, 0, nullptr, 512), BLK_STS_OK); });
	// Deleting before the submission is inside would let the delete win, and the submitter would
	// see an error instead of BLK_STS_OK.
	while (entered.load() == 0)
		std::this_thread::yield();

	std::atomic<bool> deleted{false};
	std::thread remover([&] {
		del_gendisk(disk.disk());
		deleted = true;
	});
	// Gives the remover time to return too early. A slow scheduler can hide such a return but
	// cannot make a correct run fail.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(deleted.load()) << "del_gendisk returned while a submission ran in the entry point";
	{
		// Changed under the lock, so a waiter cannot miss it between testing the condition and
		// going to sleep.
		std::lock_guard<std::mutex> g(gate_lock);
		gate_open = true;
	}
	gate_cv.notify_all();
	submitter.join();
	remover.join();

	// The gate is still open, so a request wrongly let through would complete with success instead
	// of hanging the test.
	EXPECT_EQ(submit_and_wait(disk.bdev(), REQ_OP_READ, 0, nullptr, 512), BLK_STS_IOERR);
	EXPECT_EQ(entered.load(), 1) << "a request reached a deleted disk";
	EXPECT_EQ(PTR_ERR(bdev_file_open_by_dev(MKDEV(240, 7), BLK_OPEN_READ, nullptr, nullptr)), -ENXIO);
}

TEST_F(BlockTest, PutDiskOfAnAddedDiskIsABug)
{
	DriverDisk disk({nullptr, nullptr, nullptr, nullptr}, 240, 8);
	// The death check runs in a child process, so the parent's disk stays added and is removed
	// normally by its destructor.
	EXPECT_DEATH(put_disk(disk.disk()), "still added");
}

TEST_F(BlockTest, OperationsTablesFromHandlers)
{
	zsn_disk_handlers h{gated_entry, record_open, record_release, echo_ioctl};
	const struct block_device_operations *ops = bdops_create(&h);
	ASSERT_NE(ops, nullptr);
	EXPECT_EQ(bdops_submit_bio(ops), gated_entry);
	// A copy made byte for byte, as the driver makes its own table.
	auto *copy = static_cast<struct block_device_operations *>(kzalloc(bdops_size(), GFP_KERNEL));
	std::memcpy(copy, ops, bdops_size());
	// Clears one entry of the copy; the check on open shows that the rest of the table came
	// across.
	bdops_set_submit_bio(copy, nullptr);
	EXPECT_EQ(bdops_submit_bio(copy), nullptr);
	EXPECT_EQ(copy->open, record_open);
	kfree(copy);
	bdops_destroy(ops);
	sim::mem::fail_every(sim::mem::Kind::kmalloc);
	EXPECT_EQ(bdops_create(&h), nullptr);
}

} // namespace
