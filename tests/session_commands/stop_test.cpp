// The stop command, the wait for a session's worker and the shutdown of a
// session that got none.
#include "commands_fixture.h"

#include <chunk.h>
#include <cow_worker.h>

#include <atomic>

namespace {

using StopTest = CommandsTest;

TEST_F(StopTest, StopHandsBackTheKeptNameAnUnknownIdStopsNothing)
{
	snap_shot_request *ssr = req(1, "/var/tmp/kept");
	ASSERT_EQ(start(ssr), 0);
	ASSERT_EQ(started(2), 2);

	snap_shot_request *out = nullptr;
	sim::log::clear();
	EXPECT_EQ(stop(1, &out), 0);
	EXPECT_STREQ(out->backing_file, "/var/tmp/kept.cow_zsn1");
	EXPECT_EQ(out->active_sessions, 1);
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, "zsn: INFO: stopping zsn session zsn1.\n"));
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, "zsn: INFO: zsn session zsn1 stopped.\n"));

	auto *unknown = user_new<snap_shot_request>();
	unknown->id = 9;
	strcpy(unknown->backing_file, "as sent");
	sim::log::clear();
	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_STOP_ZS, unknown), 0);
	EXPECT_STREQ(unknown->backing_file, "as sent");
	EXPECT_EQ(unknown->active_sessions, 1);
	EXPECT_TRUE(sim::log::contains(sim::log::WARNING, "zsn: INFO: failed to get (121, 9) block device: -6\n"))
		<< sim::log::dump();
	EXPECT_EQ(sim::log::count_containing("stopping zsn session"), 0u);
	EXPECT_EQ(count(), 1);
}

// An ordinary user keeps the snapshot device open: five attempts a second
// apart, one error, -1, and the session runs on until the device is closed.
TEST_F(StopTest, StopOfADeviceInUseGivesUpAfterFiveAttempts)
{
	ASSERT_EQ(started(1), 1);
	struct file *f = open_snapshot(1);
	ASSERT_NE(f, nullptr);
	sim::log::clear();
	uint64_t t0 = sim::clock::now_ns();
	EXPECT_EQ(stop(1), -1);
	uint64_t waited_ms = (sim::clock::now_ns() - t0) / 1000000;
	EXPECT_GE(waited_ms, 5000u);
	EXPECT_EQ(sim::log::count_containing("Shutdown request"), 5u) << sim::log::dump();
	EXPECT_EQ(sim::log::count(
			  "zsn: ERROR: Can not stop mounted zsn session zsn1, please unmount and try again.\n"),
		  1u);
	EXPECT_EQ(count(), 1);
	with_session(1, [](cow_session *cs) {
		ASSERT_NE(cs, nullptr);
		EXPECT_FALSE(is_shutdown(cs));
	});

	close_snapshot(f);
	EXPECT_EQ(stop(1), 0) << sim::log::dump();
	expect_nothing_left();
}

TEST_F(StopTest, WorkerWaitSucceedsOnceThenTimesOut)
{
	ASSERT_EQ(started(1), 1);
	EXPECT_EQ(id_command(ZSN_IOCTL_THREAD_WAIT_TIMEOUT, 7), -1) << "no such session";
	EXPECT_EQ(sim::log::count_containing("did not start"), 0u);

	Worker &w = lend_worker(1);
	EXPECT_EQ(id_command(ZSN_IOCTL_THREAD_WAIT_TIMEOUT, 1), 0) << sim::log::dump();

	uint64_t t0 = sim::clock::now_ns();
	EXPECT_EQ(id_command(ZSN_IOCTL_THREAD_WAIT_TIMEOUT, 1), -1);
	EXPECT_GE((sim::clock::now_ns() - t0) / 1000000, 30000u);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR,
				       "zsn: ERROR: Backing thread for session 1 did not start after 30000 msecs!\n"));
	with_session(1, [](cow_session *cs) { EXPECT_EQ(get_users(cs), 1u) << "the waits left a pin behind"; });

	EXPECT_EQ(stop(1), 0);
	reclaim(w);
	EXPECT_EQ(w.rc, 0);
}

TEST_F(StopTest, NoWorkerShutdownStopsOnlyASessionWithoutWorker)
{
	ASSERT_EQ(started(1), 1);
	ASSERT_EQ(started(2), 2);
	Worker &w = lend_worker(1);
	ASSERT_EQ(id_command(ZSN_IOCTL_THREAD_WAIT_TIMEOUT, 1), 0);

	sim::log::clear();
	EXPECT_EQ(id_command(ZSN_IOCTL_NO_THREAD_SHUTDOWN, 1), 0);
	EXPECT_EQ(id_command(ZSN_IOCTL_NO_THREAD_SHUTDOWN, 9), 0);
	EXPECT_EQ(count(), 2);
	with_session(1, [](cow_session *cs) { EXPECT_FALSE(is_error(cs)); });
	EXPECT_EQ(sim::log::count_containing("had no threads"), 0u);

	EXPECT_EQ(id_command(ZSN_IOCTL_NO_THREAD_SHUTDOWN, 2), -1);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR,
				       "zsn: ERROR: zestin session zsn2 had no threads running, shutting down!\n"));
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, "zsn: INFO: zsn session zsn2 stopped.\n"));
	EXPECT_EQ(count(), 1);

	EXPECT_EQ(stop(1), 0);
	reclaim(w);
	EXPECT_EQ(w.rc, 0);
}

// What was queued for a worker that never came is failed when the session
// is shut down for having none: its opener gets its answer and closes, and
// the stop can then go through.
TEST_F(StopTest, NoWorkerShutdownFailsWhatWasQueuedForTheWorker)
{
	ASSERT_EQ(started(1), 1);
	// Preserved, so a snapshot request for the block goes to the worker.
	std::vector<uint8_t> data(4096, 0x5a);
	ASSERT_EQ(sim::block::submit_and_wait(part_[1], REQ_OP_WRITE, 64, data.data(), data.size()), BLK_STS_OK);
	with_session(1, [](cow_session *cs) { ASSERT_EQ(spbm_check_bit(cs->cowed, 8), 1); });

	struct file *f = open_snapshot(1);
	ASSERT_NE(f, nullptr);
	sim::block::Io r(file_bdev(f), REQ_OP_READ, 64, 4096);
	sim::block::Io w(file_bdev(f), REQ_OP_WRITE, 72, 4096, data.data());
	as_agent([&] {
		r.submit();
		w.submit();
	});
	EXPECT_FALSE(r.done());
	EXPECT_FALSE(w.done());

	// Its opener still holds the device: this stop fails, as designed.
	EXPECT_EQ(id_command(ZSN_IOCTL_NO_THREAD_SHUTDOWN, 1), -1);
	bool answered = r.done() && w.done();
	EXPECT_TRUE(answered) << "requests queued for the missing worker are still waiting";
	if (!answered)
		with_session(1, [](cow_session *cs) { worker_close_queue(cs); });
	EXPECT_EQ(r.wait(), BLK_STS_IOERR);
	EXPECT_EQ(w.wait(), BLK_STS_IOERR);
	close_snapshot(f);
	EXPECT_EQ(stop(1), 0) << sim::log::dump();
	expect_nothing_left();
}

// The stop waits for the uses still out asleep, not spinning on the
// processor with workLock held, and is woken by the last one given back.
TEST_F(StopTest, StopSleepsUntilTheLastUseIsGivenBack)
{
	ASSERT_EQ(started(1), 1);
	cow_session *cs = nullptr;
	with_session(1, [&](cow_session *s) {
		cs = s;
		inc_users(s);
	});
	ASSERT_NE(cs, nullptr);
	std::atomic<long> rc{-100};
	auto *ssr = user_new<snap_shot_request>();
	ssr->id = 1;
	sim::Task *stopper = sim::new_thread(agent_->process, "stopper", agent_);
	sim::chrdev::Handle *ctl = ctl_;
	std::thread t = sim::spawn(stopper, [&] { rc = sim::chrdev::ioctl(ctl, ZSN_IOCTL_STOP_ZS, (unsigned long)ssr); });

	// The disk's own table is back once only the wait for uses is left.
	bool asleep = false;
	for (int i = 0; i < 20000 && !asleep; i++) {
		if (disk_fops(sim::block::gendisk_of(sda_)) == sim::block::original_fops(sda_)) {
			std::lock_guard<std::mutex> g(stopper->sched_lock);
			asleep = stopper->state == TASK_UNINTERRUPTIBLE;
		}
		if (!asleep)
			std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	EXPECT_TRUE(asleep) << "the stop does not sleep while it waits for the session's uses";
	EXPECT_EQ(rc.load(), -100);
	as_agent([&] { dec_users(cs); });
	t.join();
	EXPECT_EQ(rc.load(), 0);
	expect_nothing_left();
}

// Command 31 tells each session's worker queue, once per session that has
// a worker.
TEST_F(StopTest, ListLocksLogsOneLinePerSessionWithAWorker)
{
	ASSERT_EQ(started(1), 1);
	ASSERT_EQ(started(2), 2);
	Worker &w = lend_worker(2);
	ASSERT_EQ(id_command(ZSN_IOCTL_THREAD_WAIT_TIMEOUT, 2), 0);
	sim::log::clear();
	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_LIST_LOCKS, 0UL), 0);
	EXPECT_EQ(sim::log::count_containing("SESSION "), 1u) << sim::log::dump();
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, "zsn: INFO: SESSION 2: tid: 0, bio_list_count: 0\n"));
	EXPECT_EQ(stop(2), 0);
	reclaim(w);
}

// Sessions start and stop while the source is being written, as they do on
// a live system: every write keeps going through whatever entry point the
// disk has at that moment.
TEST_F(StopTest, StartAndStopWhileTheSourceIsWritten)
{
	std::atomic<bool> stop_writers{false};
	std::atomic<uint64_t> errors{0};
	std::vector<std::thread> writers;
	for (int w = 0; w < 4; w++)
		writers.emplace_back([&, w] {
			std::vector<uint8_t> data(4096, (uint8_t)w);
			for (sector_t s = 0; !stop_writers; s = (s + 8 * (w + 1)) % (kPartSectors - 8))
				if (sim::fs::write(sb_[1 + w % 2], s, data.data(), data.size()))
					errors++;
		});
	for (int round = 0; round < 30 && !HasFailure(); round++) {
		int id = started(1 + round % 2);
		EXPECT_EQ(stop(id), 0);
	}
	stop_writers = true;
	for (auto &t : writers)
		t.join();
	EXPECT_EQ(errors, 0u);
	expect_nothing_left();
}

// A signal while start or stop waits for the command lock: the command
// gives up at once, quietly, and changes nothing.
TEST_F(StopTest, SignalWhileWaitingForTheCommandLockChangesNothing)
{
	ASSERT_EQ(started(1), 1);
	for (unsigned cmd : {ZSN_IOCTL_START_ZS2, ZSN_IOCTL_STOP_ZS}) {
		SCOPED_TRACE(cmd & 0xff);
		snap_shot_request *ssr = req(2);
		ssr->id = 1;
		sim::log::clear();
		down(&workLock);
		long rc = -100;
		std::thread t([&] { rc = agent_ioctl(cmd, ssr); });
		for (;;) {
			std::lock_guard<std::mutex> g(agent_->sched_lock);
			if (agent_->state == TASK_INTERRUPTIBLE)
				break;
		}
		sim::send_signal(agent_, 15);
		t.join();
		up(&workLock);
		agent_->sigpending = false;
		EXPECT_EQ(rc, -1);
		EXPECT_EQ(ssr->active_sessions, 1) << "the record was not handed back";
		EXPECT_EQ(sim::log::count_containing("ERROR"), 0u) << sim::log::dump();
		EXPECT_EQ(count(), 1);
	}
}

TEST_F(StopTest, SetCowFileAnswersOneAndDoesNothing)
{
	auto *scf = user_new<set_cow_file>();
	scf->id = 1;
	strcpy(scf->backing_file, "/var/tmp/x");
	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_SET_COW_FILE, scf), 1);
	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_SET_COW_FILE, 8UL), 1);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: Could not copy set file requset from user space.\n"));
	EXPECT_EQ(count(), 0);
}

} // namespace
