// Module load and removal: the order of the load steps, their messages, and
// that a failed load gives back everything it created.
#include "sim_fixture.h"

#include <cow.h>

#include <sim/chrdev.h>
#include <sim/log.h>
#include <sim/mem.h>
#include <zsndriver.h>

#include <string>
#include <vector>

namespace {

// Builds on SimTest and not on the fixture that loads the driver, because these tests call
// zsn_init() and zsn_exit() themselves.
class LoadTest : public SimTest {};

TEST_F(LoadTest, LoadAnnouncesVersionAndRemovalReleasesEverything)
{
	ASSERT_EQ(zsn_init(), 0);
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, "zsn: INFO: zsn driver loaded: 5.14.427 439, NR_CPUS: 8192\n"))
		<< sim::log::dump();
	EXPECT_TRUE(sim::chrdev::registered(ZSN_CONTROL_MAJOR));
	EXPECT_GT(sim::mem::live_since(0).size(), 0u);

	zsn_exit();
	EXPECT_FALSE(sim::chrdev::registered(ZSN_CONTROL_MAJOR));
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, "zsn: INFO: driver unloaded.\n"));
}

struct LoadFailure {
	const char *name;
	// A plain function pointer, so the lambdas in the table cannot capture anything. It runs right
	// before the load and sets up the one failure.
	void (*arrange)();
	std::vector<std::string> errors;   // in order
};

const LoadFailure kLoadFailures[] = {
	{"record cache",
	 [] { sim::mem::fail_every(sim::mem::Kind::other, "wex_record_cache"); },
	 {"zsn: ERROR: Could not create wex record cache.\n", "zsn: ERROR: failed to initialize zsn driver\n"}},
	{"request pools",
	 [] { sim::mem::fail_every(sim::mem::Kind::other, "bio_set"); },
	 {"zsn: ERROR: Could not create the request pools.\n", "zsn: ERROR: failed to initialize zsn driver\n"}},
	{"major 120 taken",
	 [] { sim::chrdev::occupy(ZSN_CONTROL_MAJOR); },
	 {"zsn: ERROR: could not register char device\n", "zsn: ERROR: failed to initialize zsn driver\n"}},
};

class LoadFailureTest : public SimTest, public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(LoadFailureTest, FailsWithItsMessagesAndLeavesNothing)
{
	const LoadFailure &c = GetParam();
	c.arrange();
	EXPECT_EQ(zsn_init(), -1);
	// Lifts the injected fault before the results are gathered, so it cannot affect later
	// allocations.
	sim::mem::clear_faults();

	// The whole list is compared, so a missing, additional or reordered error line fails the test.
	std::vector<std::string> errors;
	for (const auto &e : sim::log::entries())
		if (e.level == sim::log::ERR)
			errors.push_back(e.text);
	EXPECT_EQ(errors, c.errors) << sim::log::dump();
	// When the test itself occupied the major, it has to give it back before leaks are counted.
	if (sim::chrdev::registered(ZSN_CONTROL_MAJOR))
		sim::chrdev::release(ZSN_CONTROL_MAJOR);
	EXPECT_TRUE(leaks().empty()) << leaks();
}

INSTANTIATE_TEST_SUITE_P(Steps, LoadFailureTest, ::testing::ValuesIn(kLoadFailures),
			 [](const auto &info) {
				 // GoogleTest accepts only letters, digits and underscores in these names: "major
				 // 120 taken" becomes "major_120_taken".
				 std::string n = info.param.name;
				 for (char &ch : n)
					 if (!isalnum((unsigned char)ch))
						 ch = '_';
				 return n;
			 });

// Every allocation the load makes, failed in turn: the load either succeeds
// or fails cleanly with the closing message, never leaking.
TEST_F(LoadTest, EveryAllocationFailureIsCleanlyRefused)
{
	// A trial load measures how many allocations there are to fail, so the loop follows the driver
	// when that number changes.
	uint64_t before = sim::mem::allocations_made();
	ASSERT_EQ(zsn_init(), 0);
	uint64_t needed = sim::mem::allocations_made() - before;
	zsn_exit();
	ASSERT_GT(needed, 0u);

	for (uint64_t n = 1; n <= needed; n++) {
		sim::log::clear();
		sim::mem::fail_nth(n);
		int rc = zsn_init();
		// Cleared before zsn_exit(), so that the removal is not hit by a fault meant for the load.
		sim::mem::clear_faults();
		// A load may get by without one allocation. It must then be removed, or the leak check and
		// the next round would find a loaded driver.
		if (rc == 0) {
			zsn_exit();
		} else {
			EXPECT_EQ(rc, -1);
			EXPECT_GE(sim::log::count_containing("ERROR:"), 1u) << "allocation " << n;
		}
		EXPECT_TRUE(leaks().empty()) << "allocation " << n << " failed:\n" << leaks();
		EXPECT_FALSE(sim::chrdev::registered(ZSN_CONTROL_MAJOR));
	}
}

} // namespace
