/*
 * Records allocation, character device and module reference baselines before each test and
 * compares against them afterwards, so a leak from an earlier test is not charged to this one.
 */
#include "sim_fixture.h"

#include <sim/chrdev.h>
#include <sim/clock.h>
#include <sim/context.h>
#include <sim/log.h>
#include <sim/mem.h>
#include <sim/task.h>

void SimTest::SetUp()
{
	// Model threads may be running; fork-only death tests would be unsafe.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	sim::mem::clear_faults();
	sim::mem::set_forbid_alloc_under_spinlock(false);
	sim::log::clear();
	sim::clock::reset();
	sim::reset_current_task();
	mark_ = sim::mem::mark();
	// If 2 regions are already registered here, the test must end with 2, not 0.
	chr_regions_ = sim::chrdev::regions();
	chr_handles_ = sim::chrdev::open_handles();
	module_refs_ = sim::module_refs();
}

std::string SimTest::leaks() const { return sim::mem::describe(sim::mem::live_since(mark_)); }

void SimTest::TearDown()
{
	sim::mem::clear_faults();
	// These checks use EXPECT, which does not return on failure, so one leak does not hide the
	// others and the clock is still reset.
	EXPECT_EQ(sim::preempt_count(), 0) << "a spinlock is still held at the end of the test";
	EXPECT_EQ(sim::mem::live_since(mark_).size(), 0u) << "leaked:\n" << leaks();
	EXPECT_EQ(sim::chrdev::open_handles(), chr_handles_) << "character device handles left open";
	EXPECT_EQ(sim::chrdev::regions(), chr_regions_) << "character device regions left registered";
	EXPECT_EQ(sim::module_refs(), module_refs_) << "module references left held";
	sim::clock::reset();
}
