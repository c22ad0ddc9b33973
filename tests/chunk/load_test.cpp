// The module load as far as the block maps take part in it: the node cache
// comes first, and every failed load leaves no cache behind.
#include "chunk_fixture.h"

#include <sim/chrdev.h>

#include "cow.h"

namespace {

using sim::mem::Kind;

class ChunkLoadTest : public LeakCheckedTest {
protected:
	void TearDown() override
	{
		sim::mem::clear_faults();
		if (occupied_)
			sim::chrdev::release(COW_MAJOR);
		EXPECT_EQ(extent_node_slab, nullptr);
		LeakCheckedTest::TearDown();
	}
	bool occupied_ = false;
};

TEST_F(ChunkLoadTest, NodeCacheFailureStopsTheLoadFirst)
{
	// Only the extent-node cache, and every cache creation.
	for (const char *name : {"qx_extent_node", static_cast<const char *>(nullptr)}) {
		SCOPED_TRACE(name ? name : "every cache");
		sim::log::clear();
		// The global state is set by the step after this one: a failed
		// first step must leave it as it was.
		atomic_set(&shutdown_requested, 7);
		sim::mem::fail_every(Kind::other, name);
		EXPECT_EQ(zsn_init(), -1);
		sim::mem::clear_faults();

		EXPECT_EQ(atomic_read(&shutdown_requested), 7);
		EXPECT_EQ(extent_node_slab, nullptr);
		EXPECT_FALSE(sim::chrdev::registered(COW_MAJOR));
		auto log = sim::log::entries();
		ASSERT_EQ(log.size(), 2u) << sim::log::dump();
		EXPECT_EQ(log[0].level, sim::log::ERR);
		EXPECT_EQ(log[0].text, err("Failed to create extent_node slab!"));
		EXPECT_EQ(log[1].level, sim::log::ERR);
		EXPECT_EQ(log[1].text, err("Failed to initialize spbm slabs!"));
		EXPECT_TRUE(sim::mem::live_since(mark_).empty())
			<< sim::mem::describe(sim::mem::live_since(mark_));
	}
	atomic_set(&shutdown_requested, 0);
}

TEST_F(ChunkLoadTest, LaterFailureReleasesNodeCache)
{
	struct Case {
		const char *what;
		bool chrdev_busy;    // else the record cache cannot be created
		const char *message;
	};
	const Case cases[] = {
		{"record cache", false, "Could not create wex record cache."},
		{"char device busy", true, "could not register char device"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		sim::log::clear();
		if (c.chrdev_busy) {
			ASSERT_GE(sim::chrdev::occupy(COW_MAJOR), 0);
			occupied_ = true;
		} else {
			sim::mem::fail_every(Kind::other, "wex_record_cache");
		}
		EXPECT_EQ(zsn_init(), -1);
		sim::mem::clear_faults();
		if (occupied_) {
			sim::chrdev::release(COW_MAJOR);
			occupied_ = false;
		}

		EXPECT_EQ(extent_node_slab, nullptr);
		EXPECT_TRUE(sim::log::contains(sim::log::ERR, err(c.message))) << sim::log::dump();
		EXPECT_TRUE(sim::log::contains(sim::log::ERR, err("failed to initialize zsn driver")))
			<< sim::log::dump();
		EXPECT_EQ(sim::log::count(err("Failed to initialize spbm slabs!")), 0u);
		EXPECT_TRUE(sim::mem::live_since(mark_).empty())
			<< sim::mem::describe(sim::mem::live_since(mark_));
	}
}

TEST_F(ChunkLoadTest, LoadedDriverHasNodeCacheAndDestroyIsIdempotent)
{
	ASSERT_EQ(zsn_init(), 0) << sim::log::dump();
	ASSERT_NE(extent_node_slab, nullptr);

	// The cache serves maps of the loaded driver.
	extent_map *em = nullptr;
	ASSERT_EQ(init_extent_map(&em), 1);
	ASSERT_NE(extent_add(em, 1, 2), nullptr);
	free_extent_map(em);

	zsn_exit();
	// Unload may run the release twice.
	extent_destory_slabs();
	extent_destory_slabs();
}

} // namespace
