// Base fixture for tests that run against the kernel model: each case starts
// with no injected faults, an empty log, clock scale 1 and a fresh current
// task, and must end with nothing it allocated still live, no spinlock
// held, and no character device region or handle left behind.
#ifndef ZSN_TEST_SIM_FIXTURE_H
#define ZSN_TEST_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

class SimTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// Allocations made since SetUp that are still live, described.
	std::string leaks() const;

private:
	uint64_t mark_ = 0;
	size_t chr_regions_ = 0;
	size_t chr_handles_ = 0;
	long module_refs_ = 0;
};

#endif
