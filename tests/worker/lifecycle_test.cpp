// The worker's life: who may become the worker, what a refused start-up
// leaves, how a stop or a failure drains the queue, what happens to a
// request nobody will serve, and what becomes of the lent thread.
#include "worker_fixture.h"

#include <sim/chrdev.h>
#include <sim/clock.h>
#include <sim/context.h>

namespace worker_test {
namespace {

// Counts the nodes on cow_pids_list; the list head is not counted, so an empty list gives 0. The
// walk takes no lock, so the tests call it after a wait has shown that the worker has started or
// returned.
size_t registered_workers()
{
	size_t n = 0;
	struct list_head *it;
	list_for_each(it, &cow_pids_list)
		n++;
	return n;
}

// Adds nothing to the base fixture; it gives the plain tests and the two parameterised fixtures,
// Refusal and Faults, a common parent.
class Lifecycle : public WorkerTest {};

TEST_F(Lifecycle, AWorkerForAnUnknownSessionLeavesAtOnce)
{
	make_session(4096);
	File f = make_file();
	// A session does exist, but under another id than 99, so the refusal comes from the lookup by
	// id and not from there being no session at all.
	Worker *w = start_worker(f.fd, 8192, /*session_id=*/99);
	ASSERT_TRUE(wait_returned(w));
	EXPECT_EQ(w->rc, 0);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR,
				       "zsn: ERROR: started new thread without a session, thread exiting.\n"));
	EXPECT_EQ(atomic_read(&cs_->thread_info->io_threads_started), 0);
	EXPECT_EQ(registered_workers(), 0u);
	EXPECT_EQ(w->task->comm, "wexworker") << "a refused thread is not prepared";
	// A reference kept by the refused worker would show up here as a third one.
	EXPECT_EQ(sim::files::refs(sim::files::file_of(f.h)), 2) << "handle and descriptor only";
}

TEST_F(Lifecycle, ARecordThatCannotBeReadAnswersOne)
{
	make_session(4096);
	// The record's address is not backed by memory of the test, so the worker fails before it
	// knows any session id. That is why this path answers 1, while a refusal after the record was
	// read answers 0.
	Worker *w = start_worker_record(reinterpret_cast<const void *>(0x1000));
	ASSERT_TRUE(wait_returned(w));
	EXPECT_EQ(w->rc, 1);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: Could not get session ID from user space.\n"));
	EXPECT_EQ(atomic_read(&cs_->thread_info->io_threads_started), 0);
}

TEST_F(Lifecycle, ASecondWorkerLeavesAtOnceSignallingAgainAndTheFirstKeepsServing)
{
	make_session(4096);
	File f = make_file();
	Worker *first = start_worker(f.fd, 8192);
	ASSERT_TRUE(wait_started());
	EXPECT_EQ(registered_workers(), 1u);

	// The same session and descriptor as the first worker, with 43 as the worker's own id, so what
	// refuses it is that the session is already served.
	Worker *second = start_worker(f.fd, 8192, kSessionId, 43);
	ASSERT_TRUE(wait_returned(second));
	EXPECT_EQ(second->rc, 0);
	// The first wait used up the first worker's signal, so this one can succeed only on a second
	// signal.
	EXPECT_TRUE(wait_started()) << "the refused worker signals too";
	EXPECT_EQ(atomic_read(&cs_->thread_info->io_threads_started), 2);
	// The two counters differ on purpose: io_threads_started counts start-up signals, the refused
	// worker's included, while started counts workers that took the slot.
	EXPECT_EQ(atomic_read(&iot()->started), 1);
	EXPECT_EQ(second->task->comm, "wexworker");
	EXPECT_EQ(registered_workers(), 1u) << "the refused worker deregistered itself only";
	EXPECT_EQ(get_users(cs_), 1u) << "only the serving worker holds a use";
	EXPECT_EQ(sim::log::count_containing("zsn_io: Thread("), 1u);

	expect_done(write_block(9), BLK_STS_OK);
	stop_and_join(first);
	EXPECT_EQ(registered_workers(), 0u);
	// Starts at a non-zero value, so the 0 checked below must come from the wait itself, which
	// returns 0 when it times out.
	unsigned long left = 1;
	as_agent([&] { left = wait_for_completion_timeout(&cs_->thread_info->io_thread_done, 20); });
	EXPECT_EQ(left, 0u) << "the end of a worker is not signalled";
}

// ---- start-ups that fail the session ----------------------------------------

enum class Fd { good, bad, append, direct, dsync, read_only };

// One refused start-up. The name becomes the suffix of the test's name, so it must be unique and
// hold only letters, digits and underscores. The lines must all appear in the error log, but
// further lines do not fail the test.
struct RefusalCase {
	const char *name;
	Fd fd;
	int buffer_size;
	std::vector<std::string> lines;
};

class Refusal : public Lifecycle, public ::testing::WithParamInterface<RefusalCase> {};

// Both requests are queued before the worker exists, so the drain has a write and a read to fail.
// No stop is sent: the worker must find the session failed, empty the queue and return by itself.
TEST_P(Refusal, TheSessionFailsWithFileErrorAndTheWorkerSignalsLogsAndDrains)
{
	const RefusalCase &c = GetParam();
	make_session(4096);
	sim::files::FileConfig cfg;
	if (c.fd == Fd::append)
		cfg.f_flags = ZSN_O_APPEND;
	if (c.fd == Fd::direct)
		cfg.f_flags = ZSN_O_DIRECT;
	if (c.fd == Fd::dsync)
		cfg.f_flags = ZSN_O_DSYNC;
	cfg.mode_write = c.fd != Fd::read_only;
	File f = make_file(cfg);
	Req *wr = write_block(3);
	Req *rd = read_block(3);

	// 777 is a descriptor number that was not handed out here. The file f is made in that case
	// too, so the checks on its calls and references below hold for all cases alike.
	Worker *w = start_worker(c.fd == Fd::bad ? 777 : f.fd, c.buffer_size);
	EXPECT_TRUE(wait_started());
	ASSERT_TRUE(wait_returned(w)) << "nothing to drain: the worker ends without a stop";
	EXPECT_EQ(w->rc, 0);
	// Checked without waiting, because the worker has already returned: a request completed any
	// later would be a request the worker left behind.
	EXPECT_TRUE(wr->done && rd->done) << "the queue was emptied before the worker left";
	EXPECT_EQ(wr->status, BLK_STS_IOERR);
	EXPECT_EQ(rd->status, BLK_STS_IOERR);

	for (const std::string &line : c.lines)
		EXPECT_TRUE(sim::log::contains(sim::log::ERR, line)) << line;
	EXPECT_EQ(sim::log::count_containing("could not get file handle"), c.fd == Fd::bad ? 1u : 0u);
	EXPECT_EQ(sim::log::count_containing("zsn: INFO: zsn_io: Thread(0) with user space address "), 1u);
	EXPECT_EQ(error_msg(), "FILE ERROR");
	EXPECT_EQ(file_calls(f), 0u);
	EXPECT_EQ(sim::files::refs(sim::files::file_of(f.h)), 2) << "a refused file is given back";
	EXPECT_EQ(get_users(cs_), 0u);
	EXPECT_EQ(registered_workers(), 0u);
	// Unlike the refusals for an unknown session or a second worker, which leave the name
	// wexworker, these come after the thread was renamed.
	EXPECT_EQ(w->task->comm, "zsn_io/7/0") << "the thread is prepared all the same";
	EXPECT_TRUE(iot()->left);
}

// The size cases sit just under and far under the limit of two blocks: 2 * 4096 - 512 = 7680 is
// one sector short of 8192. The value -1 must be compared as a signed number, since as an unsigned
// one it would pass as a huge buffer. Their log line prints the size, so it changes with the case.
INSTANTIATE_TEST_SUITE_P(
	StartUp, Refusal,
	::testing::Values(
		RefusalCase{"bad_descriptor", Fd::bad, 8192,
			    {"zsn: ERROR: COW Thread (42) could not get file handle.\n",
			     "zsn: ERROR: Disabling ZSN session (7) due to file error.\n"}},
		RefusalCase{"append_descriptor", Fd::append, 8192,
			    {"zsn: ERROR: backing file must not be opened for append or direct I/O.\n",
			     "zsn: ERROR: Disabling ZSN session (7) due to file error.\n"}},
		RefusalCase{"direct_descriptor", Fd::direct, 8192,
			    {"zsn: ERROR: backing file must not be opened for append or direct I/O.\n",
			     "zsn: ERROR: Disabling ZSN session (7) due to file error.\n"}},
		RefusalCase{"dsync_descriptor", Fd::dsync, 8192,
			    {"zsn: ERROR: backing file must not be written synchronously (O_SYNC, O_DSYNC or a sync "
			     "mount).\n",
			     "zsn: ERROR: Disabling ZSN session (7) due to file error.\n"}},
		RefusalCase{"read_only_descriptor", Fd::read_only, 8192,
			    {"zsn: ERROR: backing file must be opened for reading and writing.\n",
			     "zsn: ERROR: Disabling ZSN session (7) due to file error.\n"}},
		RefusalCase{"buffer_one_sector_short_of_two_blocks", Fd::good, 2 * 4096 - 512,
			    {"zsn: ERROR: staging buffer of 7680 bytes is smaller than two blocks (4096 bytes each).\n"}},
		RefusalCase{"negative_buffer_size", Fd::good, -1,
			    {"zsn: ERROR: staging buffer of -1 bytes is smaller than two blocks (4096 bytes each).\n"}}),
	[](const auto &info) { return std::string(info.param.name); });

// The other side of the limit: 8192 bytes are accepted where 7680 are refused above, so the
// comparison must be "smaller than" and not "smaller or equal".
TEST_F(Lifecycle, AStagingBufferOfExactlyTwoBlocksServes)
{
	make_session(4096);
	File f = make_file();
	Worker *w = start_worker(f.fd, 2 * 4096);
	ASSERT_TRUE(wait_started());
	expect_done(write_block(3), BLK_STS_OK);
	EXPECT_EQ(write_sizes(f), std::vector<size_t>{4096});
	stop_and_join(w);
}

// ---- stop, drain, late requests ----------------------------------------------

TEST_F(Lifecycle, RequestsTakenAfterAStopFailWithoutFileIO)
{
	make_session(4096);
	File f = make_file();
	std::vector<Req *> reqs;
	// Blocks 0, 40, 80, 120 and 160 lie in the different chunks 0, 1, 2, 3 and 5 at 32 blocks a
	// chunk, so serving them would need several slots.
	for (u64 b = 0; b < 5; b++)
		reqs.push_back(write_block(b * 40));
	reqs.push_back(read_block(0));
	stop_worker();   // before the worker ever looks

	Worker *w = start_worker(f.fd, 8192);
	// The start-up signal is sent even though the stop came first; whoever waits for the worker to
	// start is not left hanging.
	EXPECT_TRUE(wait_started());
	ASSERT_TRUE(wait_returned(w));
	EXPECT_EQ(w->rc, 0);
	for (Req *r : reqs) {
		EXPECT_TRUE(r->done) << "the worker left with a request still queued";
		EXPECT_EQ(r->status, BLK_STS_IOERR);
	}
	EXPECT_EQ(file_calls(f), 0u);
	EXPECT_EQ(atomic_read(&cs_->error), 0) << "a stop is not a failure";
	EXPECT_EQ(get_users(cs_), 0u);
}

TEST_F(Lifecycle, ARequestWithoutDataCompletesAtOnceAndTakesNoSlot)
{
	make_session(4096);
	File f = make_file();
	Worker *w = start_worker(f.fd, 8192);
	ASSERT_TRUE(wait_started());

	// Sector 560 is block 70, in chunk 2. Had this empty write been given slot 0, the write to
	// chunk 5 below would get slot 1 and land at byte 131072 instead of 0.
	expect_done(queue(REQ_OP_WRITE, 8 * 70, {}), BLK_STS_OK);
	expect_done(queue(REQ_OP_FLUSH | REQ_PREFLUSH, 0, {}), BLK_STS_OK);
	EXPECT_EQ(file_calls(f), 0u);

	expect_done(write_block(5 * 32), BLK_STS_OK);
	auto calls = sim::files::calls(f.h);
	ASSERT_FALSE(calls.empty());
	EXPECT_EQ(calls[0].op, Op::write_iter);
	EXPECT_EQ(calls[0].pos, 0) << "the first chunk written still gets slot 0";
	stop_and_join(w);
}

TEST_F(Lifecycle, ARequestQueuedBeforeTheWorkerWaitsAndOneQueuedAfterItEndedIsFailedAtOnce)
{
	make_session(4096);
	File f = make_file();
	Req *early = write_block(1);
	// Time for a wrong completion to show up; nothing signals that a request was left alone.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(early->done) << "nobody has failed it: a worker may still come";

	Worker *w = start_worker(f.fd, 8192);
	ASSERT_TRUE(wait_started());
	expect_done(early, BLK_STS_OK);
	stop_and_join(w);
	// From here on the queue has no reader, and worker_queue_bio must fail a request itself
	// instead of adding it to the list.
	ASSERT_TRUE(iot()->left);

	Req *late = write_block(2);
	EXPECT_TRUE(late->done) << "completed in the producer's own call";
	EXPECT_EQ(late->status, BLK_STS_IOERR);
	// The pid shows which thread completed the request: the agent that queued it, not the worker,
	// which has ended.
	EXPECT_EQ(late->completed_by, agent_->pid);
	EXPECT_EQ(atomic_read(&iot()->bio_list_count), 0);
	EXPECT_TRUE(bio_list_empty(&iot()->bio_list));
	// Its page and request are gone: the base fixture's leak check.
}

TEST_F(Lifecycle, ARequestQueuedFromCompletionContextAfterTheEndIsFailedThere)
{
	make_session(4096);
	File f = make_file();
	Worker *w = start_worker(f.fd, 8192);
	ASSERT_TRUE(wait_started());
	stop_and_join(w);

	struct bio *bio = build(REQ_OP_WRITE, 0, block_segs());
	// The request is taken from the bio before the bio is handed over, so nothing has to be read
	// from it once it may have been completed.
	Req *r = static_cast<Req *>(bio_private(bio));
	std::thread irq([&] {
		sim::IrqScope scope;   // a copy completion runs here
		worker_queue_bio(cs_, bio);
	});
	irq.join();
	EXPECT_TRUE(r->done);
	EXPECT_EQ(r->status, BLK_STS_IOERR);
}

TEST_F(Lifecycle, ARequestOfASessionWhoseStopHasBegunFailsUnprocessed)
{
	make_session(4096);
	File f = make_file();
	Worker *w = start_worker(f.fd, 8192);
	ASSERT_TRUE(wait_started());
	atomic_inc(&cs_->sd);   // the stop's first step; the worker is not told yet
	// Raising sd alone is enough for the worker to refuse what it takes off the queue, with the
	// session's error count left at 0. The stop itself follows below so that the worker can
	// return.
	expect_done(write_block(1), BLK_STS_IOERR);
	EXPECT_EQ(file_calls(f), 0u);
	EXPECT_EQ(atomic_read(&cs_->error), 0);
	stop_and_join(w);
}

// Producers in process and completion context keep queueing while the stop
// lands: every request is completed exactly once, served or failed, and
// nothing is left on a queue nobody reads.
TEST_F(Lifecycle, NoRequestIsLostWhenProducersRaceTheWorkersEnd)
{
	make_session(4096);
	File f = make_file();
	constexpr int kProducers = 4, kEach = 150;
	std::vector<std::vector<struct bio *>> bios(kProducers);
	// Each bio gets a block of its own, from 0 to 599: producer 1 starts at block 150, sector
	// 1200. They are all built before the threads start, so the producers do nothing but queue.
	for (int p = 0; p < kProducers; p++)
		for (int i = 0; i < kEach; i++)
			bios[p].push_back(build(REQ_OP_WRITE, (u64)(p * kEach + i) * 8, block_segs()));
	Worker *w = start_worker(f.fd, 64 * 1024);
	ASSERT_TRUE(wait_started());

	std::atomic<int> queued{0};
	std::vector<std::thread> producers;
	for (int p = 0; p < kProducers; p++) {
		producers.emplace_back([&, p] {
			auto put = [&] {
				for (struct bio *bio : bios[p]) {
					worker_queue_bio(cs_, bio);
					queued++;
				}
			};
			// Producers 1 and 3 queue from completion context, 0 and 2 as threads of the agent's
			// process, so both kinds of caller meet the worker's end.
			if (p % 2) {
				sim::IrqScope irq;
				put();
			} else {
				sim::run_as(sim::new_thread(agent_->process, "producer", agent_), put);
			}
		});
	}
	// Stop once the worker is in mid-stream.
	while (queued.load() < kProducers * kEach / 3)
		std::this_thread::yield();
	// The loop above saw 200 of the 600 requests queued, which says nothing about how many were
	// served. Waiting for the first one ensures that the worker has got through at least one
	// before the stop.
	ASSERT_TRUE(wait_done(reqs_[0].get()));
	stop_worker();
	for (auto &t : producers)
		t.join();
	ASSERT_TRUE(wait_returned(w));

	size_t served = 0, failed = 0;
	for (auto &r : reqs_) {
		// The producers are joined and the worker has returned, so a request still open here was
		// left on the queue with nobody to complete it.
		ASSERT_TRUE(wait_done(r.get()));
		(r->status == BLK_STS_OK ? served : failed)++;
	}
	EXPECT_EQ(served + failed, (size_t)kProducers * kEach);
	EXPECT_GT(served, 0u);
	EXPECT_TRUE(bio_list_empty(&iot()->bio_list));
	EXPECT_EQ(atomic_read(&iot()->bio_list_count), 0);
	EXPECT_EQ(get_users(cs_), 0u);
}

TEST_F(Lifecycle, AFailureSeenWhileIdleEndsTheWorkerWithinItsWaitTimeout)
{
	make_session(4096);
	File f = make_file();
	Worker *w = start_worker(f.fd, 8192);
	ASSERT_TRUE(wait_started());
	// At normal speed the same wait would last 5 seconds. Idle and not woken, the worker can
	// notice the failure only when that wait runs out.
	sim::clock::set_scale(1000);   // 5000 jiffies in 5 ms
	as_agent([&] { invalidate_session(cs_, "SOMEONE ELSE"); });   // nobody wakes the worker
	ASSERT_TRUE(wait_returned(w));
	EXPECT_EQ(w->rc, 0);
	EXPECT_EQ(get_users(cs_), 0u);
}

// ---- the lent thread ---------------------------------------------------------

TEST_F(Lifecycle, TheThreadIsNamedUnfreezableAtHighPriorityAndTheAgentIgnoresEverySignal)
{
	make_session(4096, 123);
	File f = make_file();
	sim::Task *other = sim::new_thread(agent_->process, "wexagent2", agent_);
	bool pending_before = false;
	Worker *w = start_worker(f.fd, 8192, 123, kAgentWorkerId, [&](sim::Task *t) {
		sim::send_signal(t, 10);
		pending_before = t->sigpending.load();
	});
	ASSERT_TRUE(wait_started());
	ASSERT_TRUE(pending_before);

	EXPECT_EQ(w->task->comm, "zsn_io/123/0");
	EXPECT_EQ(w->task->flags & (PF_NOFREEZE | PF_LOCAL_THROTTLE), PF_NOFREEZE | PF_LOCAL_THROTTLE);
	EXPECT_EQ(w->task->nice, -19);
	EXPECT_FALSE(w->task->sigpending.load()) << "the pending signal was cleared";
	// No user process can ignore SIGKILL or SIGSTOP; the agent stays killable.
	for (int s = 0; s < 64; s++)
		EXPECT_EQ(agent_->process->sig.disposition[s], s + 1 == sim::kSigKill || s + 1 == sim::kSigStop ? 0 : 1)
			<< "signal " << s + 1;
	EXPECT_EQ(other->nice, 0);
	EXPECT_EQ(agent_->comm, "zsnagent");

	// With nothing queued it sleeps on its queue rather than spinning.
	bool asleep = false;
	for (int i = 0; i < 2000 && !asleep; i++) {
		{
			std::lock_guard g(w->task->sched_lock);
			asleep = w->task->state != 0;
		}
		if (!asleep)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	EXPECT_TRUE(asleep);

	// Ignored now: the worker's sleep is not disturbed.
	sim::send_signal(w->task, 15);
	EXPECT_FALSE(w->task->sigpending.load());
	expect_done(write_block(0), BLK_STS_OK);
	stop_and_join(w);
}

// A stop of the agent (job control, a debugger's attach) leaves a signal
// pending on the lent thread that it never takes back to user space: the
// idle worker must sleep through it, serve what arrives, and still end on a
// kill.
TEST_F(Lifecycle, AStoppedAgentLeavesTheIdleWorkerAsleepServingAndKillable)
{
	make_session(4096);
	File f = make_file();
	Worker *w = start_worker(f.fd, 8192);
	ASSERT_TRUE(wait_started());
	expect_done(write_block(0), BLK_STS_OK);
	auto sleeping = [w] {
		std::lock_guard g(w->task->sched_lock);
		return w->task->state != 0;
	};
	for (int i = 0; i < 2000 && !sleeping(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_TRUE(sleeping());

	sim::send_signal(agent_, sim::kSigStop);
	ASSERT_TRUE(w->task->sigpending.load()) << "the stop reaches every thread of the agent";
	const uint64_t passes = w->task->wait_passes.load();
	const unsigned long start = sim::clock::jiffies();
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_GE(sim::clock::jiffies() - start, 40u);
	EXPECT_LE(w->task->wait_passes.load() - passes, 2u) << "the worker loops on the pending stop";
	EXPECT_TRUE(sleeping());

	expect_done(write_block(1), BLK_STS_OK);
	expect_done(read_block(0), BLK_STS_OK);
	sim::send_signal(agent_, sim::kSigCont);
	EXPECT_TRUE(w->task->sigpending.load()) << "nothing takes the lent thread's mark away";
	expect_done(write_block(2), BLK_STS_OK);

	sim::kill_other_threads(agent_);
	ASSERT_TRUE(wait_returned(w)) << "a kill ends the sleeping worker";
	EXPECT_EQ(w->rc, 0);
	EXPECT_EQ(error_msg(), "WORKER KILLED");
	EXPECT_EQ(get_users(cs_), 0u);
}

// ---- memory failures -----------------------------------------------------------

struct FaultCase {
	const char *name;
	uint64_t nth;             // fail the nth allocation after the requests are built
	bool page_faults;         // or: every page allocation fails
	// Selects which ending is expected. When true, the request fails and the session with it; when
	// false, the request stays queued and the session can still take another worker.
	bool took_slot;           // the worker got as far as the slot
	std::vector<std::string> lines;
};

class Faults : public Lifecycle, public ::testing::WithParamInterface<FaultCase> {};

// The worker allocates, in order: its chunk map, its registration, the
// arrays of its write run, its reads in flight, then per new chunk a map node (and a page when
// zeros go through the window).
TEST_P(Faults, EachAllocationFailureIsLoggedAndLeavesNothingBehind)
{
	const FaultCase &c = GetParam();
	make_session(4096);
	sim::files::FileConfig cfg;
	// Without fallocate, zeroing slot 0 has to allocate a page, which is the allocation the
	// zero_page case makes fail.
	cfg.fallocate = sim::files::Fallocate::none;
	File f = make_file(cfg);
	// Old bytes where slot 0 goes: it is zeroed through the window.
	const std::vector<uint8_t> old(4096, 0xAB);
	sim::files::write_host(f.h, 0, old.data(), old.size());
	// Built before the fault is armed, so that its own allocations are not counted and the first
	// one counted is the worker's chunk map.
	Req *r = write_block(0);
	const uint64_t injected = sim::mem::failures_injected();
	if (c.page_faults)
		sim::mem::fail_every(sim::mem::Kind::page);
	else
		sim::mem::fail_nth(c.nth);

	Worker *w = start_worker(f.fd, 8192);
	if (c.took_slot) {
		ASSERT_TRUE(wait_started());
		expect_done(r, BLK_STS_IOERR);
		EXPECT_EQ(error_msg(), "FILE IO ERROR");
	}
	ASSERT_TRUE(wait_returned(w)) << "the worker must end by itself";
	sim::mem::clear_faults();
	// Shows that the fault was really hit; a worker that allocated less than expected would
	// otherwise go unnoticed.
	EXPECT_GE(sim::mem::failures_injected(), injected + 1);
	EXPECT_EQ(w->rc, 0);
	for (const std::string &line : c.lines)
		EXPECT_TRUE(sim::log::contains(sim::log::ERR, line)) << line;
	EXPECT_EQ(get_users(cs_), 0u);
	EXPECT_EQ(registered_workers(), 0u);

	if (!c.took_slot) {
		// The slot is still free: a worker that comes later serves.
		EXPECT_EQ(atomic_read(&cs_->thread_info->io_threads_started), 0);
		// The request has been on the queue since before the first attempt, so its success here
		// also shows that the failed start-up did not touch it.
		Worker *next = start_worker(f.fd, 8192);
		ASSERT_TRUE(wait_started());
		expect_done(r, BLK_STS_OK);
		stop_and_join(next);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Memory, Faults,
	::testing::Values(
		FaultCase{"chunk_map", 1, false, false, {"zsn: ERROR: could not allocate extent map!\n"}},
		FaultCase{"registration", 2, false, false, {"zsn: ERROR: could not add thread!\n"}},
		FaultCase{"write_run", 3, false, false, {"zsn: ERROR: could not allocate the worker's write run!\n"}},
		FaultCase{"reads", 4, false, false, {"zsn: ERROR: could not allocate the worker's reads!\n"}},
		FaultCase{"map_node", 5, false, true,
			  {"zsn: ERROR: processBlocks: Failed to add extent 0 -> 0 \n",
			   "zsn: ERROR: Failed to do IO on block, return value -1 expected 4096\n",
			   "zsn: ERROR: Failed to do file io!\n"}},
		FaultCase{"zero_page", 0, true, true,
			  {"zsn: ERROR: zeroBlock: Failed to allocate page!\n",
			   "zsn: ERROR: processBlocks: Failed to zero out extent 0 -> 0\n"}}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace worker_test
