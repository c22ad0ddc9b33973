// Shutdown requests: ordinary users hold the device, the agent's own opens do
// not; removal; closes that arrive after their device has gone; and opens
// racing with shutdown and removal.
#include "clone_fixture.h"

#include <sim/mem.h>
#include <sim/task.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace clonetest {
namespace {

class ShutdownTest : public CloneTest {
protected:
	void SetUp() override
	{
		CloneTest::SetUp();
		make_first();
	}

	static std::vector<std::string> device_user_lines()
	{
		std::vector<std::string> out;
		for (const auto &e : sim::log::entries())
			if (e.text.find("DEVICE USER") != std::string::npos)
				out.push_back(e.text);
		return out;
	}

	static std::string user_line(sim::Task *t, int count)
	{
		return info("DEVICE USER: 3," + std::to_string(t->pid) + "," + t->comm + " : " + std::to_string(count));
	}

};

TEST_F(ShutdownTest, WexOpensNeverHoldAShutdownBack)
{
	sim::Task *wex = sim::new_process("wexmount", agent_);
	struct file *f = open_snapshot(wex, 1);
	ASSERT_EQ(open_error(f), 0);
	EXPECT_EQ(atomic_read(&r_->users_wex), 1);
	struct gendisk *disk = r_->disk;

	EXPECT_EQ(blkdev_shutdown(1), 0);
	EXPECT_EQ(sim::log::count_containing("Shutdown request"), 0u);
	EXPECT_EQ(atomic_read(&r_->sd), 1);
	// Shut down: the disk is gone, the replica waits for its removal.
	EXPECT_EQ(replicas[1], r_);
	EXPECT_EQ(r_->disk, nullptr);
	EXPECT_EQ(disk->private_data, nullptr);
	EXPECT_EQ(sim::block::lookup(MKDEV(CLONE_MAJOR, 1)), nullptr);
	EXPECT_EQ(open_error(open_snapshot(agent_, 1)), -ENXIO);
	EXPECT_EQ(blkdev_shutdown(1), 0);
	EXPECT_EQ(atomic_read(&r_->sd), 2);

	// The agent's file outlives the disk; its close still counts here.
	close_snapshot(wex, f);
	EXPECT_EQ(atomic_read(&r_->users_wex), 0);
	EXPECT_EQ(atomic_read(&device_users_count), 0);

	EXPECT_EQ(blkdev_unclone(1), 0);
	EXPECT_EQ(replicas[1], nullptr);
	EXPECT_EQ(atomic_read(&clone_count), 0);
	EXPECT_FALSE(sim::block::major_registered(CLONE_MAJOR));
}

TEST_F(ShutdownTest, AnOrdinaryUserHoldsTheDeviceAndIsListed)
{
	sim::Task *child = sim::new_process("child", agent_);
	sim::Task *wex = sim::new_process("wexagent", agent_);
	std::vector<struct file *> agent_files = {open_snapshot(agent_, 1)};
	std::vector<struct file *> child_files = {open_snapshot(child, 1), open_snapshot(child, 1)};
	struct file *wex_file = open_snapshot(wex, 1);
	for (struct file *f : agent_files)
		ASSERT_EQ(open_error(f), 0);
	for (struct file *f : child_files)
		ASSERT_EQ(open_error(f), 0);
	ASSERT_EQ(open_error(wex_file), 0);
	sim::log::clear();

	EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, info("Shutdown request 1 on zsn1 with 3 users and 1 wex users.")))
		<< sim::log::dump();
	EXPECT_EQ(device_user_lines(),
		  (std::vector<std::string>{user_line(agent_, 1), user_line(child, 2), user_line(wex, 1)}));
	// Nothing changes but the request count.
	EXPECT_EQ(atomic_read(&r_->sd), 1);
	EXPECT_NE(r_->disk, nullptr);
	EXPECT_NE(sim::block::lookup(MKDEV(CLONE_MAJOR, 1)), nullptr);
	EXPECT_EQ(atomic_read(&r_->users), 3);
	EXPECT_EQ(atomic_read(&device_users_count), 4);

	// Without memory for the listing the answer is the same.
	sim::log::clear();
	sim::mem::fail_every(sim::mem::Kind::kmalloc);
	EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
	sim::mem::clear_faults();
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, info("Shutdown request 2 on zsn1 with 3 users and 1 wex users.")));
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, err("Could not allocate buffer to print device users!")));
	EXPECT_TRUE(device_user_lines().empty());

	// Once the last ordinary user has gone, the wex one does not matter.
	for (struct file *f : child_files)
		close_snapshot(child, f);
	EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
	close_snapshot(agent_, agent_files[0]);
	EXPECT_EQ(blkdev_shutdown(1), 0);
	EXPECT_EQ(r_->disk, nullptr);
	close_snapshot(wex, wex_file);
	EXPECT_EQ(atomic_read(&device_users_count), 0);
}

// A file can outlive its device: removal does not wait for users, and a
// wex file survives a shutdown. Its close must not count against a new
// device that took the slot meanwhile.
TEST_F(ShutdownTest, ClosesAfterTheDeviceWentCountNowhere)
{
	sim::Task *wex = sim::new_process("wexagent", agent_);
	struct file *wex_file = open_snapshot(wex, 1);
	struct file *agent_file = open_snapshot(agent_, 1);
	ASSERT_EQ(open_error(wex_file), 0);
	ASSERT_EQ(open_error(agent_file), 0);

	EXPECT_EQ(blkdev_unclone(1), 0);
	EXPECT_EQ(replicas[1], nullptr);
	EXPECT_FALSE(sim::block::major_registered(CLONE_MAJOR));
	sim::log::clear();
	close_snapshot(agent_, agent_file);
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, info("Close without clone!")));

	ASSERT_EQ(make(), 1);
	struct blkdev_replica *fresh = replicas[1];
	struct file *mine = open_snapshot(agent_, 1);
	ASSERT_EQ(open_error(mine), 0);
	sim::log::clear();
	close_snapshot(wex, wex_file);
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, info("Close without clone!")));
	EXPECT_EQ(atomic_read(&fresh->users_wex), 0);
	EXPECT_EQ(atomic_read(&fresh->users), 1);
	EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
	close_snapshot(agent_, mine);
	EXPECT_EQ(atomic_read(&fresh->users), 0);
	// Each close gave back its own open's record, also after its device went.
	EXPECT_EQ(atomic_read(&device_users_count), 0);
	EXPECT_TRUE(device_user_records().empty());
}

// Opens and closes by a descendant run on without pause while the device is
// shut down and removed, or removed at once. Each open and close holds the
// disk's open mutex, which deleting the disk needs: deleting it under the
// locks that open and close take would hang here. Once a shutdown has seen
// no user, no counted open may follow.
TEST_F(ShutdownTest, OpensRacingWithShutdownAndRemoval)
{
	ASSERT_EQ(blkdev_unclone(1), 0);
	// A hang is reported as one, not as the run's time-out.
	std::atomic<bool> finished{false};
	std::thread watchdog([&] {
		for (int waited = 0; waited < 1200 && !finished.load(); waited++)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		if (!finished.load()) {
			std::fprintf(stderr, "deadlock: opens and closes against disk deletion made no progress\n");
			std::abort();
		}
	});
	sim::Task *opener = sim::new_process("opener", agent_);
	for (int round = 0; round < 200; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		if (make() != 1) {
			ADD_FAILURE() << "no device in round " << round;
			break;
		}
		struct blkdev_replica *r = replicas[1];
		std::atomic<bool> stop{false};
		std::atomic<int> opened{0};
		std::thread t = sim::spawn(opener, [&] {
			while (!stop.load()) {
				struct file *f =
					bdev_file_open_by_dev(MKDEV(CLONE_MAJOR, 1), BLK_OPEN_READ, nullptr, nullptr);
				if (IS_ERR(f)) {
					std::this_thread::yield();
					continue;
				}
				opened++;
				bdev_fput(f);
			}
		});
		while (opened.load() == 0)
			std::this_thread::yield();

		if (round % 2 == 0) {
			while (blkdev_shutdown(1) == -EBUSY)
				std::this_thread::yield();
			EXPECT_EQ(atomic_read(&r->users), 0);
			EXPECT_EQ(r->disk, nullptr);
			std::this_thread::yield();
			EXPECT_EQ(atomic_read(&r->users), 0) << "a counted open came after the shutdown";
		}
		EXPECT_EQ(blkdev_unclone(1), 0);
		stop = true;
		t.join();
		EXPECT_EQ(replicas[1], nullptr);
	}
	finished = true;
	watchdog.join();
	EXPECT_EQ(atomic_read(&clone_count), 0);
	EXPECT_FALSE(sim::block::major_registered(CLONE_MAJOR));
}

} // namespace
} // namespace clonetest
