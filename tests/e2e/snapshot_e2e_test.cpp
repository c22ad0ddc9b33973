// A whole snapshot through the control device, as an agent drives it: bind,
// start on a mounted partition with change tracking, lend a worker, read the
// snapshot device while the source is overwritten, fetch the change records,
// stop and unload.
#include "driver_fixture.h"

#include <sim/block.h>
#include <sim/files.h>
#include <sim/lockdep.h>
#include <sim/log.h>
#include <sim/symbols.h>
#include <sim/task.h>
#include <zsndriver.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kMajor = 8, kFirstMinor = 32;
constexpr sector_t kPartStart = 2048, kPartSectors = 65536;   // 32 MiB
constexpr uint32_t kSeed = 7;

class SnapshotEndToEnd : public DriverTest {
protected:
	void SetUp() override
	{
		DriverTest::SetUp();
		disk_ = sim::block::create_disk(
			{.name = "sdc", .major = kMajor, .first_minor = kFirstMinor, .sectors = kPartStart + kPartSectors + 2048});
		part_ = sim::block::add_partition(disk_, 1, kPartStart, kPartSectors);
		sim::block::fill_pattern(disk_, 0, (kPartStart + kPartSectors) * 512, kSeed);
		sb_ = sim::fs::mount(part_, 4096);
		ASSERT_NE(sb_, nullptr);
	}
	void TearDown() override
	{
		// Unload while the disk is still there, so change tracking can give
		// the disk its own table back.
		agent_ioctl(ZSN_IOCTL_UNLOAD, 0UL);
		if (worker_.joinable())
			end_worker();
		if (sb_)
			sim::fs::umount(sb_);
		sim::block::destroy_disk(disk_);
		DriverTest::TearDown();
	}

	void bind(unsigned cmd, const char *symbol)
	{
		auto *addr = user_new<uint64_t>();
		*addr = sim::symbols::address_of(symbol);
		ASSERT_NE(*addr, 0u) << symbol;
		ASSERT_EQ(agent_ioctl(cmd, addr), 0) << sim::log::dump();
	}

	snap_shot_request *start(int mode)
	{
		auto *ssr = user_new<snap_shot_request>();
		ssr->major = kMajor;
		ssr->minor = kFirstMinor + 1;
		ssr->mode = mode;
		strcpy(ssr->device_name, "sdc1");
		strcpy(ssr->device_path, "/dev/sdc1");
		strcpy(ssr->backing_file, "/var/tmp/snap");
		return ssr;
	}

	// Lends a thread of the agent process as the session's worker.
	void lend_worker(int id)
	{
		backing_ = sim::files::create({.read = true, .write = true});
		int fd = sim::files::install(agent_->process, backing_);
		auto *ti = user_new<qx_thread_info>();
		staging_ = user_alloc(1 << 20);
		ti->id = 1;
		ti->session_id = id;
		ti->file_fd = fd;
		ti->buffer_size = 1 << 20;
		ti->user_addr = reinterpret_cast<uint64_t>(staging_);
		worker_task_ = sim::new_thread(agent_->process, "wexworker", agent_);
		worker_ = sim::spawn(worker_task_, [this, ti] {
			worker_rc_ = sim::chrdev::ioctl(ctl_, ZSN_IOCTL_RUN_IO_THREAD, reinterpret_cast<unsigned long>(ti));
		});
		fd_ = fd;
	}

	void end_worker()
	{
		if (worker_.joinable())
			worker_.join();
		if (backing_) {
			sim::files::close(agent_->process, fd_);
			sim::files::remove(backing_);
		}
		backing_ = nullptr;
	}

	// Reads `len` bytes of the snapshot device at a sector, as the agent.
	std::vector<uint8_t> read_snapshot(int id, sector_t sector, size_t len)
	{
		std::vector<uint8_t> out(len);
		as_agent([&] {
			struct file *f = bdev_file_open_by_dev(MKDEV(ZSN_SNAPSHOT_MAJOR, id), BLK_OPEN_READ, nullptr, nullptr);
			ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
			EXPECT_EQ(sim::block::submit_and_wait(file_bdev(f), REQ_OP_READ, sector, out.data(), len), BLK_STS_OK);
			bdev_fput(f);
		});
		return out;
	}

	std::vector<uint8_t> pattern(sector_t part_sector, size_t sectors)
	{
		std::vector<uint8_t> out;
		for (size_t i = 0; i < sectors; i++) {
			auto s = sim::block::pattern_sector(kPartStart + part_sector + i, kSeed);
			out.insert(out.end(), s.begin(), s.end());
		}
		return out;
	}

	sim::block::Disk *disk_ = nullptr;
	block_device *part_ = nullptr;
	super_block *sb_ = nullptr;
	sim::files::HostFile *backing_ = nullptr;
	void *staging_ = nullptr;
	sim::Task *worker_task_ = nullptr;
	std::thread worker_;
	long worker_rc_ = -100;
	int fd_ = -1;
};

TEST_F(SnapshotEndToEnd, SnapshotKeepsItsContentsWhileTheSourceChanges)
{
	bind(ZSN_IOCTL_SET_DEFAULT_REQUEST_FN, "blk_mq_submit_bio");
	bind(ZSN_IOCTL_SET_GET_TASK_IOPRIO_FN, "__get_task_ioprio");

	snap_shot_request *ssr = start(ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING);
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_START_ZS2, ssr), 0) << sim::log::dump();
	int id = ssr->id;
	EXPECT_EQ(id, 1);
	EXPECT_EQ(ssr->active_sessions, 1);
	EXPECT_EQ(ssr->mode, ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING | ZSN_MODE_STARTED);

	lend_worker(id);
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_THREAD_WAIT_TIMEOUT, ssr), 0) << sim::log::dump();

	// Overwrite a spread of blocks through the filesystem.
	std::mt19937 rng(1);
	std::vector<sector_t> written;
	std::vector<uint8_t> junk(4096, 0xee);
	for (int i = 0; i < 64; i++) {
		sector_t s = (rng() % (kPartSectors / 8)) * 8;
		ASSERT_EQ(sim::fs::write(sb_, s, junk.data(), junk.size()), 0);
		written.push_back(s);
	}
	// Every written block still reads its snapshot-time contents.
	for (sector_t s : written)
		ASSERT_EQ(read_snapshot(id, s, 4096), pattern(s, 8)) << "sector " << s;
	// And an untouched stretch reads from the source.
	EXPECT_EQ(read_snapshot(id, 1024, 65536), pattern(1024, 128));

	// The change records cover every write.
	auto *crr = user_new<change_recrod_request_v2>();
	auto *cru = static_cast<change_record_usr_v2 *>(user_alloc(1024 * sizeof(change_record_usr_v2)));
	crr->size = 1024;
	crr->cru = cru;
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_UNBLOCK_CHANGE_RECORDS, 0UL), 0);
	long n = agent_ioctl(ZSN_IOCTL_GET_CHANGED_RECORDS_V2, crr);
	ASSERT_GE(n, (long)written.size()) << sim::log::dump();
	EXPECT_EQ(crr->tracking, 1);
	for (sector_t s : written) {
		bool covered = false;
		for (long i = 0; i < n && !covered; i++)
			covered = cru[i].major == kMajor && cru[i].minor == kFirstMinor + 1 && cru[i].start_sector <= s &&
				  s + 8 <= cru[i].start_sector + cru[i].num_sectors;
		EXPECT_TRUE(covered) << "sector " << s;
	}

	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_STOP_ZS, ssr), 0) << sim::log::dump();
	EXPECT_STREQ(ssr->backing_file, "/var/tmp/snap.cow_zsn1");
	EXPECT_EQ(ssr->active_sessions, 0);
	end_worker();
	EXPECT_EQ(worker_rc_, 0);
	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_UNLOAD, 0UL), 0) << sim::log::dump();

	// The model validated every lock taken on the way, in the driver's
	// declared order: the start froze the source under workLock and linked
	// the session while the source was frozen.
	ASSERT_TRUE(sim::lockdep::enabled());
	EXPECT_TRUE(sim::lockdep::has_order("workLock", "freeze"));
	EXPECT_TRUE(sim::lockdep::has_order("freeze", "session_list_lock"));
}

// Blocks preserved for a session whose worker never came are still queued
// when the session goes: they are failed and their pages freed (the fixture
// checks nothing is left).
TEST_F(SnapshotEndToEnd, QueuedCopiesOfASessionWithoutWorkerAreReleased)
{
	bind(ZSN_IOCTL_SET_DEFAULT_REQUEST_FN, "blk_mq_submit_bio");
	snap_shot_request *ssr = start(ZSN_MODE_USER_SPACE_FILE);
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_START_ZS2, ssr), 0) << sim::log::dump();
	std::vector<uint8_t> junk(4096, 0x5a);
	for (sector_t s = 0; s < 64; s += 8)
		ASSERT_EQ(sim::fs::write(sb_, s, junk.data(), junk.size()), 0);
	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_NO_THREAD_SHUTDOWN, ssr), -1);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: zestin session zsn1 had no threads running, shutting down!\n"));
	auto *count = user_new<int32_t>();
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_GET_ZS_LIST_COUNT, count), 0);
	EXPECT_EQ(*count, 0);
}

// A write through the whole disk that starts before the partition and runs
// into it: the partition's first blocks are preserved and the change is
// recorded from the partition's first sector.
TEST_F(SnapshotEndToEnd, WholeDiskWriteIntoThePartitionIsPreservedAndRecorded)
{
	bind(ZSN_IOCTL_SET_DEFAULT_REQUEST_FN, "blk_mq_submit_bio");
	bind(ZSN_IOCTL_SET_GET_TASK_IOPRIO_FN, "__get_task_ioprio");
	snap_shot_request *ssr = start(ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING);
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_START_ZS2, ssr), 0) << sim::log::dump();
	lend_worker(ssr->id);
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_THREAD_WAIT_TIMEOUT, ssr), 0);

	std::vector<uint8_t> junk(16 * 512, 0xc3);
	ASSERT_EQ(sim::block::submit_and_wait(sim::block::whole(disk_), REQ_OP_WRITE, kPartStart - 8, junk.data(),
					      junk.size()),
		  BLK_STS_OK);
	EXPECT_EQ(read_snapshot(ssr->id, 0, 4096), pattern(0, 8));

	auto *crr = user_new<change_recrod_request_v2>();
	auto *cru = static_cast<change_record_usr_v2 *>(user_alloc(16 * sizeof(change_record_usr_v2)));
	crr->size = 16;
	crr->cru = cru;
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_UNBLOCK_CHANGE_RECORDS, 0UL), 0);
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_GET_CHANGED_RECORDS_V2, crr), 1);
	EXPECT_EQ(cru[0].start_sector, 0u);
	EXPECT_EQ(cru[0].num_sectors, 8u);

	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_STOP_ZS, ssr), 0);
	end_worker();
}

} // namespace
