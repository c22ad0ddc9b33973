// The extent map: unique unsigned keys in a balanced tree whose nodes all
// come from, and go back to, the module's node cache.
#include "chunk_fixture.h"

#include <sim/rbtree_check.h>

#include <atomic>
#include <barrier>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using sim::mem::Kind;

// Steps back from the embedded rb_node to the extent_node holding it, by the offset of its node
// member. The argument must be non-null and embedded in an extent_node; nothing here checks that.
const extent_node *as_node(const rb_node *n)
{
	return reinterpret_cast<const extent_node *>(reinterpret_cast<const char *>(n) -
						     offsetof(extent_node, node));
}

bool key_less(const rb_node *a, const rb_node *b) { return as_node(a)->key < as_node(b)->key; }

class ExtentTest : public LeakCheckedTest {
protected:
	void SetUp() override
	{
		// The base goes first because it takes the mark that nodes_live() counts from. The cache
		// has to exist before a node is taken.
		LeakCheckedTest::SetUp();
		ASSERT_EQ(extent_init_slabs(), 1);
		ASSERT_NE(extent_node_slab, nullptr);
		ASSERT_EQ(init_extent_map(&em_), 1);
	}

	void TearDown() override
	{
		// The nodes must be back before the cache they came from is destroyed, so the count is
		// checked between the two steps. A test that frees em_ itself has to leave a new map here.
		free_extent_map(em_);
		EXPECT_EQ(nodes_live(), 0u) << "nodes not returned to the cache";
		extent_destory_slabs();
		EXPECT_EQ(extent_node_slab, nullptr);
		LeakCheckedTest::TearDown();
	}

	// Objects taken from the node cache and not yet given back.
	size_t nodes_live() const { return live_of(Kind::cache); }

	extent_map *em_ = nullptr;
};

TEST_F(ExtentTest, EmptyMapFindsNothing)
{
	EXPECT_EQ(extent_search(em_, 0), nullptr);
	EXPECT_EQ(extent_search(em_, ~u64(0)), nullptr);
	EXPECT_EQ(em_->root.rb_node, nullptr);
}

TEST_F(ExtentTest, KeyIsAddedOnceAndKeepsItsFirstValue)
{
	extent_node *first = extent_add(em_, 5, 50);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->key, 5u);
	EXPECT_EQ(first->value, 50u);

	// A duplicate gives null just as a failed allocation does; the empty log tells the two apart.
	EXPECT_EQ(extent_add(em_, 5, 99), nullptr);
	EXPECT_EQ(nodes_live(), 1u) << "the refused node was not given back";
	EXPECT_TRUE(sim::log::entries().empty()) << sim::log::dump();

	extent_node *found = extent_search(em_, 5);
	EXPECT_EQ(found, first);
	EXPECT_EQ(found->value, 50u);
	EXPECT_EQ(extent_search(em_, 4), nullptr);
	EXPECT_EQ(extent_search(em_, 6), nullptr);
}

TEST_F(ExtentTest, KeysCompareUnsigned)
{
	const u64 top = u64(1) << 63;
	const u64 keys[] = {1, top, 0, ~u64(0), top - 1, top + 1};
	for (u64 k : keys)
		ASSERT_NE(extent_add(em_, k, ~k), nullptr) << k;
	for (u64 k : keys) {
		extent_node *n = extent_search(em_, k);
		ASSERT_NE(n, nullptr) << k;
		EXPECT_EQ(n->key, k);
		EXPECT_EQ(n->value, ~k);
	}
	for (u64 absent : {u64(2), top + 2, ~u64(0) - 1})
		EXPECT_EQ(extent_search(em_, absent), nullptr) << absent;

	// In order, 2^63 and above come after every smaller key.
	std::vector<u64> order;
	// The lookups above would also pass if insert and search both compared signed. Only this walk
	// shows the order: signed, it would begin at 2^63 instead of 0.
	for (rb_node *n = rb_first(&em_->root); n; n = rb_next(n))
		order.push_back(as_node(n)->key);
	EXPECT_EQ(order, (std::vector<u64>{0, 1, top - 1, top, top + 1, ~u64(0)}));
}

TEST_F(ExtentTest, AscendingInsertsStayBalanced)
{
	constexpr u64 N = 100000;
	for (u64 k = 0; k < N; k++)
		ASSERT_NE(extent_add(em_, k, k * 3), nullptr) << k;

	sim::RbCheck check = sim::rb_check(&em_->root, key_less);
	ASSERT_TRUE(check.ok) << check.error;
	EXPECT_EQ(check.nodes, N);
	// A red-black tree of N nodes is at most 2 * log2(N + 1) deep: for 100000 that is 33.2, cut to
	// 33. Without rebalancing, ascending keys would form a chain 100000 deep.
	EXPECT_LE(check.depth, int(2 * std::log2(double(N + 1))));
	EXPECT_EQ(nodes_live(), N);

	for (u64 k = 0; k < N; k += 997) {
		extent_node *n = extent_search(em_, k);
		ASSERT_NE(n, nullptr) << k;
		EXPECT_EQ(n->value, k * 3);
	}
	EXPECT_EQ(extent_search(em_, N), nullptr);
}

TEST_F(ExtentTest, FreeReturnsEveryNode)
{
	// An empty map frees only its record.
	extent_map *empty = nullptr;
	ASSERT_EQ(init_extent_map(&empty), 1);
	uint64_t before = sim::mem::allocations_made();
	free_extent_map(empty);
	EXPECT_EQ(sim::mem::allocations_made(), before);

	// Descending keys with gaps, so rb_erase rebalances as it goes.
	for (u64 k = 5000; k > 0; k--)
		ASSERT_NE(extent_add(em_, k * 7, k), nullptr);
	EXPECT_EQ(nodes_live(), 5000u);
	free_extent_map(em_);
	// The map is gone, so TearDown needs the fresh one made below.
	em_ = nullptr;
	EXPECT_EQ(nodes_live(), 0u);
	ASSERT_EQ(init_extent_map(&em_), 1);
}

TEST_F(ExtentTest, NodeAllocationFailureLeavesMapUnchanged)
{
	extent_node *kept = extent_add(em_, 10, 1);
	ASSERT_NE(kept, nullptr);

	sim::mem::fail_every(Kind::cache, "qx_extent_node");
	EXPECT_EQ(extent_add(em_, 11, 2), nullptr);
	sim::mem::clear_faults();

	// An early return that kept the lock would show up here.
	EXPECT_FALSE(sim::in_atomic());
	auto log = sim::log::entries();
	ASSERT_EQ(log.size(), 1u) << sim::log::dump();
	EXPECT_EQ(log[0].level, sim::log::ERR);
	EXPECT_EQ(log[0].text, err("Failed to allocate extent size: " + std::to_string(sizeof(extent_node))));
	EXPECT_EQ(extent_search(em_, 11), nullptr);
	EXPECT_EQ(extent_search(em_, 10), kept);
	EXPECT_EQ(nodes_live(), 1u);
}

TEST_F(ExtentTest, MapRecordFailureLeavesOutPointerAlone)
{
	// Never dereferenced. A non-null marker also reveals a failure path that writes null to the
	// out pointer.
	extent_map *const sentinel = reinterpret_cast<extent_map *>(0x5a5a);
	extent_map *m = sentinel;
	// A mark of its own, since the fixture's map is already live after mark_.
	uint64_t mk = sim::mem::mark();
	sim::mem::fail_nth(1);
	EXPECT_EQ(init_extent_map(&m), 0);
	sim::mem::clear_faults();
	EXPECT_EQ(m, sentinel);
	EXPECT_TRUE(sim::mem::live_since(mk).empty());
	EXPECT_TRUE(sim::log::entries().empty()) << sim::log::dump();
}

TEST_F(ExtentTest, ConcurrentInsertsKeepKeysUnique)
{
	constexpr int THREADS = 4;
	constexpr u64 KEYS = 20000;
	// The nodes are taken beforehand: the model's allocator serialises its
	// callers, which would hide a race in the tree itself. Every thread then
	// links the same keys in the same order, so inserts of one key meet.
	std::vector<std::vector<extent_node *>> nodes(THREADS);
	for (auto &mine : nodes)
		for (u64 i = 0; i < KEYS; i++) {
			auto *en = static_cast<extent_node *>(kmem_cache_alloc(extent_node_slab, GFP_KERNEL));
			ASSERT_NE(en, nullptr);
			// The multiplier shares no factor with 20000, so each thread gets every key exactly
			// once, in scattered order: i = 0, 1, 2 give 0, 15761, 11522.
			en->key = (i * 2654435761u) % KEYS;
			en->value = en->key + 1;
			mine.push_back(en);
		}

	std::vector<std::atomic<int>> wins(KEYS);
	std::vector<std::atomic<int>> misses(KEYS);
	std::barrier start(THREADS);
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++)
		threads.emplace_back([&, t] {
			start.arrive_and_wait();
			// Taken by reference so that clearing en marks the slot itself; what stays non-null
			// was refused and is still the test's to free.
			for (extent_node *&en : nodes[t])
				if (extent_insert(em_, en)) {
					wins[en->key]++;
					en = nullptr;   // the map owns it now
				}
			// Searches racing with the other threads' inserts.
			for (u64 k = 0; k < KEYS; k += 3) {
				// By now this thread has offered every key, so each is in the map through its own
				// insert or another's, and a null result is a miss.
				extent_node *f = extent_search(em_, k);
				if (!f || f->key != k || f->value != k + 1)
					misses[k]++;
			}
		});
	for (auto &th : threads)
		th.join();
	// Of the 80000 nodes taken, the 60000 refused go back here, after the join.
	for (auto &mine : nodes)
		for (extent_node *en : mine)
			if (en)
				kmem_cache_free(extent_node_slab, en);

	for (u64 k = 0; k < KEYS; k++) {
		// Zero wins would mean a lost key, two or more a duplicate in the tree.
		ASSERT_EQ(wins[k].load(), 1) << "key " << k;
		ASSERT_EQ(misses[k].load(), 0) << "key " << k;
	}
	sim::RbCheck check = sim::rb_check(&em_->root, key_less);
	ASSERT_TRUE(check.ok) << check.error;
	EXPECT_EQ(check.nodes, KEYS);
	EXPECT_EQ(nodes_live(), KEYS);
}

} // namespace
