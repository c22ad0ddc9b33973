// Driver shutdown: the unload command when it fails and when it runs twice,
// and the last close of the control device with change tracking active.
#include "commands_fixture.h"

#include <cow_records.h>

namespace {

using ShutdownTest = CommandsTest;

// A session whose snapshot device is held blocks the unload; those before it
// are stopped, it and those after run on, and no session may start again.
TEST_F(ShutdownTest, FailedUnloadStopsWhatItCanAndRefusesNewSessions)
{
	ASSERT_EQ(started(1), 1);
	ASSERT_EQ(started(2), 2);
	ASSERT_EQ(started(3), 3);
	struct file *f = open_snapshot(2);
	ASSERT_NE(f, nullptr);
	sim::log::clear();
	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_UNLOAD, 0UL), -1);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: could not stop all zsn sessions!\n"));
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, "zsn: INFO: zsn session zsn1 stopped.\n"));
	EXPECT_EQ(count(), 2);

	const char *refusal = "zsn: ERROR: Driver is currently not accepting new Zestin sessions request.\n";
	snap_shot_request *ssr = req(1);
	EXPECT_EQ(start(ssr), -1);
	EXPECT_EQ(ssr->active_sessions, 2);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, refusal));

	close_snapshot(f);
	EXPECT_EQ(stop(2), 0);
	EXPECT_EQ(stop(3), 0);
	sim::log::clear();
	EXPECT_EQ(start(req(1)), -1);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, refusal));
	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_UNLOAD, 0UL), 0) << sim::log::dump();
	expect_nothing_left();
}

// The unload command and then module removal: the second run finds nothing
// and frees nothing twice (the model aborts on a double free).
TEST_F(ShutdownTest, UnloadTwiceReleasesEverythingOnce)
{
	ASSERT_EQ(started(1, ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING), 1);
	ASSERT_EQ(started(2), 2);
	Worker &w = lend_worker(2);
	ASSERT_EQ(id_command(ZSN_IOCTL_THREAD_WAIT_TIMEOUT, 2), 0);
	std::vector<uint8_t> data(4096, 0x42);
	ASSERT_EQ(sim::fs::write(sb_[1], 64, data.data(), data.size()), 0);
	EXPECT_EQ(atomic_read(&record_list_lenght), 1);

	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_UNLOAD, 0UL), 0) << sim::log::dump();
	reclaim(w);
	EXPECT_EQ(w.rc, 0);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_EQ(tracking_sessions(), 0u);
	expect_nothing_left();
	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_UNLOAD, 0UL), 0);
	EXPECT_EQ(sim::log::count("zsn: INFO: zsn driver has been shutdown.\n"), 2u);
	// Commands are still answered.
	EXPECT_EQ(count(), 0);
	EXPECT_EQ(start(req(1)), -1);
}

// Closing one of two handles does nothing; the last close drops the queued
// changes and marks the tracking sessions of running snapshots as having
// missed writes, which the next fetch tells.
TEST_F(ShutdownTest, LastCloseDropsRecordsAndMarksTrackingSessions)
{
	ASSERT_EQ(started(1, ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING), 1);
	ct_session *cts = nullptr;
	with_session(1, [&](cow_session *cs) { cts = cs->cts; });
	ASSERT_NE(cts, nullptr);
	std::vector<uint8_t> data(4096, 0x42);
	ASSERT_EQ(sim::fs::write(sb_[1], 64, data.data(), data.size()), 0);
	ASSERT_EQ(atomic_read(&record_list_lenght), 1);

	sim::chrdev::Handle *second = nullptr;
	as_agent([&] { second = sim::chrdev::open(ZSN_CONTROL_MAJOR, 0); });
	ASSERT_NE(second, nullptr);
	as_agent([&] { sim::chrdev::close(second); });
	EXPECT_EQ(atomic_read(&record_list_lenght), 1);
	EXPECT_EQ(atomic_read(&cts->missed_write), 0);

	as_agent([&] { sim::chrdev::close(ctl_); });
	ctl_ = nullptr;
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_EQ(atomic_read(&cts->missed_write), 1);

	as_agent([&] { ctl_ = sim::chrdev::open(ZSN_CONTROL_MAJOR, 0); });
	ASSERT_NE(ctl_, nullptr);
	EXPECT_EQ(count(), 1) << "the session runs on without a handle";
	auto *crr = user_new<change_recrod_request_v2>();
	crr->size = 16;
	crr->cru = static_cast<change_record_usr_v2 *>(user_alloc(16 * sizeof(change_record_usr_v2)));
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_UNBLOCK_CHANGE_RECORDS, 0UL), 0);
	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_GET_CHANGED_RECORDS_V2, crr), 0);
	EXPECT_EQ(crr->tracking, 0);
}

// On a kernel that routes by the disk's table and preempts anywhere, a
// multi-queue disk's table cannot go back safely. Its copy stays with its
// record through stop and unload and passes every request on; unload says
// which disk keeps it, the module stays held, and the next agent to open
// the control device can start sessions again, on that disk too.
TEST_F(ShutdownTest, DiskWhoseTableCannotGoBackKeepsWorkingThroughUnload)
{
	struct Preempting {
		sim::block::Dispatch was = sim::block::dispatch();
		Preempting()
		{
			sim::block::set_dispatch(sim::block::Dispatch::DiskTable);
			sim::block::set_preempt_anywhere(true);
		}
		~Preempting()
		{
			sim::block::set_preempt_anywhere(false);
			sim::block::set_dispatch(was);
		}
	} preempting;
	struct gendisk *g = sim::block::gendisk_of(sda_);
	std::vector<uint8_t> data(4096, 0x5a), back(4096);
	// A synchronous write through the filesystem, found on the disk.
	auto written_and_read = [&](sector_t at) {
		data[0]++;
		if (sim::fs::write(sb_[1], at, data.data(), data.size()) != 0)
			return false;
		sim::block::read_bytes(sda_, (part_start(1) + at) * 512, back.data(), back.size());
		return back == data;
	};
	auto kept = [&] {
		auto *kt = user_new<kept_tables>();
		EXPECT_EQ(agent_ioctl(ZSN_IOCTL_GET_KEPT_TABLES, kt), 0);
		return *kt;
	};

	ASSERT_EQ(started(1), 1);
	EXPECT_EQ(stop(1), 0) << sim::log::dump();
	EXPECT_TRUE(sim::log::contains(sim::log::WARNING, "zsn: INFO: device (8,0) keeps the driver's table and "
							  "passes its requests on: this kernel cannot take it "
							  "off safely\n"))
		<< sim::log::dump();
	EXPECT_NE(disk_fops(g), sim::block::original_fops(sda_));
	EXPECT_TRUE(written_and_read(64));

	sim::log::clear();
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_UNLOAD, 0UL), 0) << sim::log::dump();
	EXPECT_TRUE(sim::log::contains(sim::log::WARNING, "zsn: INFO: device (8,0) keeps the driver's table until "
							  "reboot; its requests pass through\n"));
	kept_tables k = kept();
	EXPECT_EQ(k.count, 1u);
	EXPECT_EQ(k.dev[0], (8u << 20) | 0u);
	EXPECT_GT(sim::module_refs(), 0) << "the copy on the disk holds the module";
	EXPECT_TRUE(written_and_read(72)) << sim::log::dump();
	EXPECT_FALSE(sim::log::contains(sim::log::ERR, "request failed")) << sim::log::dump();

	EXPECT_EQ(start(req(1)), -1) << "the agent that unloaded sees the driver shut down";
	as_agent([&] { sim::chrdev::close(ctl_); });
	as_agent([&] { ctl_ = sim::chrdev::open(ZSN_CONTROL_MAJOR, 0); });
	ASSERT_NE(ctl_, nullptr);
	int id = started(2);
	ASSERT_NE(id, 0) << sim::log::dump();
	EXPECT_TRUE(written_and_read(80));
	EXPECT_EQ(stop(id), 0);

	// Once the kernel lets the table go back, the next unload restores it.
	sim::block::set_preempt_anywhere(false);
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_UNLOAD, 0UL), 0) << sim::log::dump();
	EXPECT_EQ(kept().count, 0u);
	EXPECT_EQ(sim::module_refs(), 0);
	expect_nothing_left();
}

} // namespace
