// A start on a device whose earlier session has no worker yet: the start's
// freeze waits for the filesystem's writers, the writers wait for room in
// the earlier session's queue, and only that session's agent can end the
// wait, by lending its worker or by giving the session up. Neither may wait
// for the start.
#include "commands_fixture.h"

#include <cow_write.h>

#include <atomic>
#include <chrono>
#include <functional>

namespace {

using namespace std::chrono_literals;

template <class F> bool eventually(F ready, std::chrono::milliseconds bound)
{
	auto end = std::chrono::steady_clock::now() + bound;
	while (!ready()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(1ms);
	}
	return true;
}

// A command issued from its own task of the agent process.
struct Issued {
	std::thread thread;
	std::atomic<bool> done{false};
	long rc = -100;
};

class StartRaceTest : public CommandsTest {
protected:
	void issue(Issued &c, const char *comm, unsigned cmd, const void *rec)
	{
		sim::Task *t = sim::new_thread(agent_->process, comm, agent_);
		sim::chrdev::Handle *ctl = ctl_;
		c.thread = sim::spawn(t, [&c, ctl, cmd, rec] {
			c.rc = sim::chrdev::ioctl(ctl, cmd, reinterpret_cast<unsigned long>(rec));
			c.done = true;
		});
	}
};

// How the first agent ends its part: its worker comes late, or it gives the
// session up (the no-worker shutdown after its wait ran out).
enum class FirstAgent { lends_late, gives_up };

TEST_F(StartRaceTest, ASecondStartWhileTheFirstWorkerIsToComeEndsWithEverything)
{
	// Real time: the first agent's 30000-tick wait must outlast the race.
	sim::clock::set_scale(1);
	for (FirstAgent how : {FirstAgent::lends_late, FirstAgent::gives_up}) {
		SCOPED_TRACE(how == FirstAgent::lends_late ? "the worker comes late" : "the agent gives up");
		sim::log::clear();
		const int first = started(1);
		ASSERT_GT(first, 0);
		cow_session *cs = nullptr;
		with_session(first, [&](cow_session *s) { cs = s; });
		ASSERT_NE(cs, nullptr);

		auto *first_rec = user_new<snap_shot_request>();
		first_rec->id = first;
		Issued wait;
		if (how == FirstAgent::lends_late)
			issue(wait, "zsnagent", ZSN_IOCTL_THREAD_WAIT_TIMEOUT, first_rec);

		// More first writes than the queue takes with nobody draining it:
		// the writer stays in its write section, held for room.
		constexpr size_t kBlocks = COW_QUEUE_LIMIT + 256;
		std::vector<uint8_t> data(kBlocks * 4096, 0x5a);
		std::atomic<bool> written{false};
		int write_rc = -100;
		std::thread writer = sim::spawn(sim::new_process("srcwriter"), [&] {
			write_rc = sim::fs::write(sb_[1], 0, data.data(), data.size());
			written = true;
		});
		ASSERT_TRUE(eventually([&] { return atomic_read(&cs->copies_pending) >= COW_QUEUE_LIMIT; }, 10s));
		EXPECT_FALSE(written);

		// The second start takes workLock and closes the filesystem's gate;
		// its freeze now waits for the held writer.
		snap_shot_request *second_rec = req(1);
		Issued second;
		issue(second, "zsnagent2", ZSN_IOCTL_START_ZS2, second_rec);
		ASSERT_TRUE(eventually([&] { return sim::fs::is_frozen(sb_[1]); }, 10s))
			<< "the second start never reached the freeze";
		EXPECT_FALSE(written);
		EXPECT_FALSE(second.done);

		Issued shutdown;
		Worker *w = nullptr;
		if (how == FirstAgent::lends_late)
			w = &lend_worker(first);
		else
			issue(shutdown, "zsnagent", ZSN_IOCTL_NO_THREAD_SHUTDOWN, first_rec);

		Issued &first_agent = how == FirstAgent::lends_late ? wait : shutdown;
		bool ended = eventually([&] { return second.done && written && first_agent.done; }, 15s);
		if (!ended) {
			// Fail rather than hang: failing the session lets the writer go.
			ADD_FAILURE() << "second start " << second.done << ", writer " << written << ", first agent "
				      << first_agent.done << "\n"
				      << sim::log::dump();
			as_agent([&] { invalidate_session(cs, "UNBLOCKED BY THE TEST"); });
		}
		second.thread.join();
		writer.join();
		first_agent.thread.join();
		if (!ended)
			return;

		EXPECT_EQ(second.rc, 0) << sim::log::dump();
		EXPECT_EQ(write_rc, 0);
		EXPECT_FALSE(sim::fs::is_frozen(sb_[1]));
		const int second_id = second_rec->id;
		EXPECT_GT(second_id, 0);
		EXPECT_NE(second_id, first);
		if (how == FirstAgent::lends_late) {
			EXPECT_EQ(wait.rc, 0);
			EXPECT_EQ(atomic_read(&cs->error), 0) << cs->errorMsg;
			EXPECT_GE(sim::files::count(w->backing, sim::files::Op::write) +
					  sim::files::count(w->backing, sim::files::Op::write_iter),
				  1u)
				<< "the worker preserved the held writer's blocks";
			EXPECT_EQ(stop(first), 0);
			w->thread.join();
			EXPECT_EQ(w->rc, 0);
		} else {
			EXPECT_EQ(shutdown.rc, -1);
			EXPECT_TRUE(sim::log::contains(
				sim::log::ERR,
				"zsn: ERROR: zestin session zsn" + std::to_string(first) +
					" had no threads running, shutting down!\n"));
		}
		EXPECT_EQ(stop(second_id), 0);
		expect_nothing_left();
	}
}

} // namespace
