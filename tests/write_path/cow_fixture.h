// The gtest side of the rig: the driver loaded as an agent would load it,
// a rig built on it for each case, and everything torn down and checked
// for leaks at the end.
#ifndef ZSN_TESTS_COW_FIXTURE_H
#define ZSN_TESTS_COW_FIXTURE_H

#include "cow_rig.h"
#include "driver_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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
