// A start that fails anywhere releases everything: every allocation of a
// start made to fail in turn, and a start whose reply cannot reach the agent.
// And the snapshot instant: no write slips between the freeze and the
// session becoming visible.
#include "commands_fixture.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>

namespace {

using FailuresTest = CommandsTest;

class StartFaultTest : public CommandsTest, public ::testing::WithParamInterface<int> {
protected:
	// Tracking sessions live until unload; between rounds they go the way
	// the unload sends them.
	void end_tracking()
	{
		as_agent([] {
			down(&workLock);
			stop_all_cts();
			up(&workLock);
		});
	}
	void expect_clean(uint64_t mark, const std::string &round)
	{
		EXPECT_EQ(sim::mem::live_since(mark).size(), 0u) << round << " left:\n"
								 << sim::mem::describe(sim::mem::live_since(mark));
		EXPECT_FALSE(sim::block::major_registered(ZSN_SNAPSHOT_MAJOR)) << round;
		expect_nothing_left();
	}
};

// Each allocation a successful start makes fails once, in turn: the start
// then either copes (and is stopped) or fails with -1 and a logged reason;
// either way nothing stays allocated, no device file stays open and the
// disk has its own table again.
TEST_P(StartFaultTest, EveryAllocationOfAStartMayFail)
{
	const int mode = GetParam();
	// The first start makes what lives until unload (the snapshot devices'
	// operations table); it is not part of a start's cost.
	ASSERT_EQ(started(1), 1);
	ASSERT_EQ(stop(1), 0);

	uint64_t mark = sim::mem::mark();
	uint64_t before = sim::mem::allocations_made();
	int id = started(1, mode);
	ASSERT_EQ(id, 1);
	uint64_t n = sim::mem::allocations_made() - before;
	ASSERT_EQ(stop(id), 0);
	end_tracking();
	expect_clean(mark, "the reference start");
	ASSERT_GT(n, 10u);

	int failed = 0, coped = 0;
	for (uint64_t i = 1; i <= n; i++) {
		std::string round = "allocation " + std::to_string(i) + " of " + std::to_string(n);
		snap_shot_request *ssr = req(1, "", mode);
		sim::log::clear();
		sim::mem::fail_nth(i);
		long rc = start(ssr);
		bool injected = sim::mem::failures_injected() > 0;
		sim::mem::clear_faults();
		if (rc == 0) {
			coped++;
			EXPECT_EQ(stop(ssr->id), 0) << round;
		} else {
			failed++;
			EXPECT_EQ(rc, -1) << round;
			EXPECT_TRUE(injected) << round;
			EXPECT_GT(sim::log::count_containing("ERROR"), 0u) << round << ": failed without a reason";
			EXPECT_EQ(ssr->active_sessions, 0) << round;
		}
		end_tracking();
		expect_clean(mark, round);
		if (HasFailure()) {
			ADD_FAILURE() << round << "\n" << sim::log::dump();
			break;
		}
	}
	EXPECT_GT(failed, 0);
	RecordProperty("allocations", (int)n);
	RecordProperty("coped", coped);
}

INSTANTIATE_TEST_SUITE_P(Modes, StartFaultTest,
			 ::testing::Values(ZSN_MODE_USER_SPACE_FILE, ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING),
			 [](const ::testing::TestParamInfo<int> &p) {
				 return p.param & ZSN_MODE_CHANGE_TRACKING ? "WithTracking" : "WithoutTracking";
			 });

// The session started, but the reply cannot be copied back: the record's
// memory goes away under the start (the agent's flush hook unmaps it). The
// session is undone right there, once. A stop that another thread of the
// agent issues meanwhile waits for the start command to end and never
// meets the session; nor does a later unload.
TEST_F(FailuresTest, StartWhoseReplyCannotBeCopiedBackIsUndoneOnce)
{
	constexpr size_t kLen = 4 * 4096;
	void *buf = aligned_alloc(4096, kLen);
	memset(buf, 0, kLen);
	auto *ssr = static_cast<snap_shot_request *>(buf);
	ssr->major = 8;
	ssr->minor = 1;
	ssr->mode = ZSN_MODE_USER_SPACE_FILE;
	strcpy(ssr->backing_file, "/var/tmp/lost");
	agent_->process->mm.map_existing(buf, kLen);

	auto *other = user_new<snap_shot_request>();
	other->id = 1;   // the id the start is handing out
	long other_rc = -100;
	std::thread stopper;
	std::atomic<bool> armed{true};
	sim::block::set_request_hook(sda_, [&](const sim::block::RequestInfo &ri) {
		if (!(ri.opf & REQ_PREFLUSH) || !armed.exchange(false))
			return;
		agent_->process->mm.unmap_existing(buf);
		sim::Task *t = sim::new_thread(agent_->process, "zsnagent", agent_);
		stopper = sim::spawn(t, [&] { other_rc = sim::chrdev::ioctl(ctl_, ZSN_IOCTL_STOP_ZS, (unsigned long)other); });
	});
	long rc = agent_ioctl(ZSN_IOCTL_START_ZS2, buf);
	sim::block::set_request_hook(sda_, {});
	ASSERT_FALSE(armed);
	stopper.join();
	EXPECT_EQ(rc, -1);
	EXPECT_TRUE(sim::log::contains(sim::log::INFO,
				       "zsn: INFO: session started for device:(8,1) with session id: zsn1\n"));
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: Could not copy snapshot request to user space.\n"));
	EXPECT_EQ(other_rc, 0);
	EXPECT_EQ(other->active_sessions, 0);
	EXPECT_EQ(sim::log::count_containing("stopping zsn session"), 0u) << "the stop met the undone session";
	expect_nothing_left();
	EXPECT_FALSE(sim::block::major_registered(ZSN_SNAPSHOT_MAJOR)) << "its snapshot device is still there";

	sim::log::clear();
	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_UNLOAD, 0UL), 0);
	EXPECT_EQ(sim::log::count_containing("stopping zsn session"), 0u) << sim::log::dump();
	free(buf);
}

// Writers hammer the filesystem while a session starts. A watcher thread
// holds session_list_lock, so the start, once the filesystem is frozen
// (writers drained, data on the disk), waits there to link its session; the
// watcher copies the partition at that instant and lets it go. That copy is
// the snapshot: every write either completed before the freeze or came
// after the thaw and met the write path, so the snapshot device must read
// the copy, block for block. A start that failed is stopped and tried
// again. (The writers pause for each stop: a stop under writers is the
// subject of its own test.)
TEST_F(FailuresTest, NoWriteSlipsBetweenTheFreezeAndTheSession)
{
	sim::clock::set_scale(1);
	super_block *sb = sb_[1];
	std::atomic<bool> stop_writers{false};
	std::atomic<uint64_t> writes{0}, errors{0};
	std::vector<std::thread> writers;
	auto run_writers = [&] {
		stop_writers = false;
		for (int w = 0; w < 4; w++)
			writers.emplace_back([&, w] {
				std::mt19937 rng(w + writes);
				std::vector<uint8_t> data(8192);
				for (uint32_t seq = 0; !stop_writers; seq++) {
					memset(data.data(), (int)(0x40 + w * 16 + seq % 16), data.size());
					sector_t s = (rng() % (kPartSectors / 8 - 1)) * 8;
					if (sim::fs::write(sb, s, data.data(), data.size()))
						errors++;
					writes++;
				}
			});
		uint64_t w0 = writes;
		while (writes < w0 + 50)
			std::this_thread::yield();
	};
	auto end_writers = [&] {
		stop_writers = true;
		for (auto &t : writers)
			t.join();
		writers.clear();
	};

	int captured = 0;
	for (int attempt = 0; attempt < 40 && captured < 3 && !HasFailure(); attempt++) {
		run_writers();
		std::vector<uint8_t> at_freeze;
		std::atomic<bool> done{false}, holding{false};
		// The watcher holds session_list_lock, so the start, once frozen,
		// waits to link its session: the frozen instant lasts until the copy
		// is taken, however busy the machine is.
		sim::Task *watch = sim::new_process("watcher");
		std::thread watcher = sim::spawn(watch, [&] {
			down(&session_list_lock);
			holding = true;
			while (!done) {
				{
					std::lock_guard<std::mutex> g(sb->gate);
					if (sb->frozen == 4) {
						at_freeze =
							sim::block::read_bytes(sda_, part_start(1) * 512, kPartSectors * 512);
						break;
					}
				}
				std::this_thread::sleep_for(std::chrono::microseconds(200));
			}
			up(&session_list_lock);
		});
		while (!holding)
			std::this_thread::yield();
		snap_shot_request *ssr = req(1);
		long rc = start(ssr);
		done = true;
		watcher.join();
		if (rc != 0 || at_freeze.empty()) {
			end_writers();
			EXPECT_EQ(rc, 0) << sim::log::dump();
			EXPECT_EQ(stop(ssr->id), 0);
			continue;
		}
		captured++;

		Worker &w = lend_worker(ssr->id);
		EXPECT_EQ(id_command(ZSN_IOCTL_THREAD_WAIT_TIMEOUT, ssr->id), 0);
		uint64_t w1 = writes;
		while (writes < w1 + 200)
			std::this_thread::yield();
		end_writers();
		std::vector<uint8_t> got(kPartSectors * 512);
		as_agent([&] {
			struct file *f =
				bdev_file_open_by_dev(MKDEV(ZSN_SNAPSHOT_MAJOR, ssr->id), BLK_OPEN_READ, nullptr, nullptr);
			ASSERT_FALSE(IS_ERR(f));
			for (sector_t s = 0; s < kPartSectors; s += 128)
				EXPECT_EQ(sim::block::submit_and_wait(file_bdev(f), REQ_OP_READ, s, got.data() + s * 512,
								      65536),
					  BLK_STS_OK);
			bdev_fput(f);
		});
		for (sector_t s = 0; s < kPartSectors; s += 8)
			if (memcmp(got.data() + s * 512, at_freeze.data() + s * 512, 4096) != 0) {
				ADD_FAILURE() << "round " << captured << ": block at sector " << s
					      << " changed after the snapshot instant";
				break;
			}
		EXPECT_NE(at_freeze, sim::block::read_bytes(sda_, part_start(1) * 512, kPartSectors * 512))
			<< "no write reached the source after the freeze";
		EXPECT_EQ(stop(ssr->id), 0);
		reclaim(w);
	}
	end_writers();
	EXPECT_EQ(errors, 0u);
	EXPECT_GT(captured, 0) << "the freeze was never seen";
	RecordProperty("captured", captured);
}

} // namespace
