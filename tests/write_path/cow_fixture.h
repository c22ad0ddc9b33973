// The gtest side of the rig: the driver loaded as an agent would load it,
// a rig built on it for each case, and everything torn down and checked
// for leaks at the end.
#ifndef ZSN_TESTS_COW_FIXTURE_H
#define ZSN_TESTS_COW_FIXTURE_H

#include "cow_rig.h"
#include "driver_fixture.h"

#include <gtest/gtest.h>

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

} // namespace cowrig

#endif
