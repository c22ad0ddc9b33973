// The gtest side of the rig: the driver loaded as an agent would load it,
// a rig built on it for each case, and everything torn down and checked
// for leaks at the end.
#ifndef ZSN_TESTS_COW_FIXTURE_H
#define ZSN_TESTS_COW_FIXTURE_H

#include "cow_rig.h"
#include "driver_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace cowrig {

class CowTest : public DriverTest {
protected:
	void SetUp() override
	{
		DriverTest::SetUp();
		rig_ = std::make_unique<Rig>(agent_, ctl_);
		rig_->init();
	}

	void TearDown() override
	{
		if (HasFailure())
			std::fprintf(stderr, "kernel log:\n%s\n", sim::log::dump().c_str());
		rig_->fini();
		rig_.reset();
		DriverTest::TearDown();
	}

	std::string error_of(const Session *s) const { return std::string(s->cs->errorMsg); }

	std::unique_ptr<Rig> rig_;
};

// Runs fn on a thread of its own as a fresh process, so a request held in
// its submission loop does not hold the test.
class Async {
public:
	explicit Async(std::function<void()> fn, const char *comm = "writer")
		: thread_(sim::spawn(sim::new_process(comm), std::move(fn)))
	{
	}
	~Async() { join(); }
	void join()
	{
		if (thread_.joinable())
			thread_.join();
	}

private:
	std::thread thread_;
};

// A session's claim lock, held by a task of its own until released, so
// that a request which needs it waits there and the test stays free.
class HeldClaim {
public:
	explicit HeldClaim(struct cow_session *cs)
		: thread_(sim::spawn(sim::new_process("claimer"), [this, cs] {
			  mutex_lock(&cs->claim_lock);
			  held_ = true;
			  while (!release_.load())
				  std::this_thread::sleep_for(std::chrono::milliseconds(1));
			  mutex_unlock(&cs->claim_lock);
		  }))
	{
		while (!held_.load())
			std::this_thread::yield();
	}
	~HeldClaim() { release(); }
	void release()
	{
		release_ = true;
		if (thread_.joinable())
			thread_.join();
	}

private:
	std::atomic<bool> held_{false}, release_{false};
	std::thread thread_;
};

// Runs fn on a task of a fresh process and waits for it, at most `limit`.
// A task that does not return in time is stuck: `unstick` then lifts what
// holds it (injected faults, a plug) so the thread can end, and the result
// is false. A hang fails the test instead of stopping the run.
inline bool finishes_within(std::chrono::seconds limit, const std::function<void()> &fn,
			    const std::function<void()> &unstick, const char *comm = "writer")
{
	std::mutex m;
	std::condition_variable cv;
	bool done = false;
	std::thread t = sim::spawn(sim::new_process(comm), [&] {
		fn();
		std::lock_guard<std::mutex> g(m);
		done = true;
		cv.notify_all();
	});
	bool in_time;
	{
		std::unique_lock<std::mutex> g(m);
		in_time = cv.wait_for(g, limit, [&] { return done; });
	}
	if (!in_time)
		unstick();
	t.join();
	return in_time;
}

// Generous: only a task that can never finish should reach it.
constexpr std::chrono::seconds kHang{20};

// Polls until cond holds (bounded).
inline bool eventually(const std::function<bool()> &cond)
{
	for (int i = 0; i < 5000; i++) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return cond();
}

} // namespace cowrig

#endif
