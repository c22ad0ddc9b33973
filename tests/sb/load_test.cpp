// The module load as far as the interception registry takes part in it:
// created at step 3, released by every failure after it and by removal.
#include <gtest/gtest.h>
#include <sim/chrdev.h>
#include <sim/log.h>
#include <sim/mem.h>

#include "chunk.h"
#include "cow.h"
#include "sb.h"
#include "sim_fixture.h"

namespace {

std::string err(const std::string &body) { return "zsn: ERROR: " + body + "\n"; }

class SbLoadTest : public SimTest {};

TEST_F(SbLoadTest, RegistryFailureFailsTheLoadAndReleasesEverything)
{
	// Walk the load's allocations until the registry's is the one refused.
	bool seen = false;
	// Each round loads afresh with its nth allocation refused. A load that succeeds anyway is
	// undone before the next round, and a failure without the registry's message belongs to
	// another step and is skipped. The 64 only bounds the search; the check after the loop catches
	// a search that ran out.
	for (uint64_t n = 1; n <= 64 && !seen; n++) {
		sim::log::clear();
		// Taken anew before each load, so the leak check below counts only what this failed load
		// allocated.
		uint64_t mark = sim::mem::mark();
		sim::mem::fail_nth(n);
		int rc = zsn_init();
		sim::mem::clear_faults();
		if (rc == 0) {
			zsn_exit();
			continue;
		}
		if (!sim::log::contains(err("Could not initialize submit_bio hash!")))
			continue;
		seen = true;
		EXPECT_EQ(rc, -1);
		auto log = sim::log::entries();
		// The failure is logged once at each level on its way up: the allocation, the registry's
		// creation, then the load.
		ASSERT_EQ(log.size(), 3u) << sim::log::dump();
		EXPECT_EQ(log[0].text, err("Failed to allocate submit_bio hash, size: " +
					   std::to_string(sizeof(struct list_head)) + "."));
		EXPECT_EQ(log[1].text, err("Could not initialize submit_bio hash!"));
		EXPECT_EQ(log[2].text, err("failed to initialize zsn driver"));
		for (const auto &e : log)
			EXPECT_EQ(e.level, sim::log::ERR);
		EXPECT_EQ(sb_hash, nullptr);
		// The caches and the control device are checked too, because a failed load must take back
		// the other steps' work and not just the registry's.
		EXPECT_EQ(record_cache, nullptr);
		EXPECT_EQ(extent_node_slab, nullptr);
		EXPECT_FALSE(sim::chrdev::registered(COW_MAJOR));
		EXPECT_TRUE(sim::mem::live_since(mark).empty()) << sim::mem::describe(sim::mem::live_since(mark));
	}
	EXPECT_TRUE(seen) << "no allocation of the load made the registry fail";
}

TEST_F(SbLoadTest, TakenControlMajorReleasesTheRegistry)
{
	// With the major already taken, registering the control device is what fails, and the load has
	// to clean up after itself.
	ASSERT_GE(sim::chrdev::occupy(COW_MAJOR), 0);
	EXPECT_EQ(zsn_init(), -1);
	sim::chrdev::release(COW_MAJOR);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, err("could not register char device"))) << sim::log::dump();
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, err("failed to initialize zsn driver")));
	EXPECT_EQ(sb_hash, nullptr);
}

TEST_F(SbLoadTest, LoadedDriverHasTheRegistryUntilRemoval)
{
	ASSERT_EQ(zsn_init(), 0) << sim::log::dump();
	ASSERT_NE(sb_hash, nullptr);
	for (unsigned int i = 0; i < SB_HASH_SIZE; i++)
		ASSERT_TRUE(list_empty(&sb_hash[i]));
	zsn_exit();
	EXPECT_EQ(sb_hash, nullptr);
	free_sb_hash(); // a second release finds nothing
}

} // namespace
