// The red-black tree against std::set, with the invariant checker after
// every change.
#include "sim_fixture.h"

#include <sim/rbtree_check.h>
#include <zsnplat/platform.h>

#include <cmath>
#include <random>
#include <set>
#include <vector>

namespace {

// Exercises an intrusive red-black tree whose nodes sit inside Item, with insert, find and by_key
// all ordering by the same key. The random test mirrors its changes in a std::set and compares the
// two, the ascending test bounds the depth, and the last test damages a small tree to show that
// the checker can fail. The tests own the items, so an item must stay at its address while it is
// linked.
struct Item {
	struct rb_node node;
	int key;
};

Item *item_of(const struct rb_node *n) { return container_of(n, Item, node); }

bool insert(struct rb_root *root, Item *it)
{
	// link addresses the pointer to be filled, so an empty root and a child slot need no separate
	// cases. A duplicate key returns before the tree is touched.
	struct rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		int k = item_of(parent)->key;
		if (it->key == k)
			return false;
		link = it->key < k ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&it->node, parent, link);
	// Linking only hangs the node as a leaf; this call restores the colour rules and must follow
	// it.
	rb_insert_color(&it->node, root);
	return true;
}

Item *find(struct rb_root *root, int key)
{
	struct rb_node *n = root->rb_node;
	while (n) {
		int k = item_of(n)->key;
		if (key == k)
			return item_of(n);
		n = key < k ? n->rb_left : n->rb_right;
	}
	return nullptr;
}

bool by_key(const struct rb_node *a, const struct rb_node *b) { return item_of(a)->key < item_of(b)->key; }

std::vector<int> in_order(const struct rb_root *root)
{
	std::vector<int> keys;
	for (struct rb_node *n = rb_first(root); n; n = rb_next(n))
		keys.push_back(item_of(n)->key);
	return keys;
}

TEST(RbTreeTest, MatchesStdSetUnderRandomInsertsAndErases)
{
	constexpr int kKeys = 600;
	// Sized once and never grown, because a reallocation would move nodes the tree points to.
	std::vector<Item> items(kKeys);
	for (int i = 0; i < kKeys; i++)
		items[i].key = i;
	struct rb_root root = RB_ROOT;
	std::set<int> ref;
	// The fixed seed makes a failing step repeatable.
	std::mt19937 rng(12345);
	for (int step = 0; step < 20000; step++) {
		int k = (int)(rng() % kKeys);
		if (ref.count(k)) {
			// find would return null for an absent key; membership in ref is what makes the
			// dereference valid.
			rb_erase(&find(&root, k)->node, &root);
			ref.erase(k);
		} else {
			ASSERT_TRUE(insert(&root, &items[k]));
			ref.insert(k);
		}
		// A full check walks the whole tree, so it runs on every 97th step and whenever fewer than
		// four keys remain.
		if (step % 97 == 0 || ref.size() < 4) {
			sim::RbCheck c = sim::rb_check(&root, by_key);
			ASSERT_TRUE(c.ok) << c.error << " at step " << step;
			ASSERT_EQ(c.nodes, ref.size());
			ASSERT_EQ(in_order(&root), std::vector<int>(ref.begin(), ref.end()));
		}
	}
	// Drain in random order down to the empty tree.
	std::vector<int> rest(ref.begin(), ref.end());
	std::shuffle(rest.begin(), rest.end(), rng);
	for (int k : rest) {
		rb_erase(&find(&root, k)->node, &root);
		sim::RbCheck c = sim::rb_check(&root, by_key);
		ASSERT_TRUE(c.ok) << c.error;
	}
	EXPECT_EQ(root.rb_node, nullptr);
	EXPECT_EQ(rb_first(&root), nullptr);
}

TEST(RbTreeTest, AscendingInsertsStayBalanced)
{
	constexpr int kKeys = 4095;
	std::vector<Item> items(kKeys);
	struct rb_root root = RB_ROOT;
	for (int i = 0; i < kKeys; i++) {
		items[i].key = i;
		insert(&root, &items[i]);
	}
	// With 4095 nodes the depth limit works out as 2 * log2(4096) = 24.
	sim::RbCheck c = sim::rb_check(&root, by_key);
	ASSERT_TRUE(c.ok) << c.error;
	EXPECT_EQ(c.nodes, (size_t)kKeys);
	// A red-black tree of n nodes is at most 2*log2(n+1) deep.
	EXPECT_LE(c.depth, 2 * (int)std::log2(kKeys + 1));
	// Erasing every other key (inner nodes with two children among them).
	for (int i = 0; i < kKeys; i += 2)
		rb_erase(&items[i].node, &root);
	c = sim::rb_check(&root, by_key);
	ASSERT_TRUE(c.ok) << c.error;
	// Even indexes 0 to 4094 are 2048 items, which leaves 2047 odd keys starting at 1.
	EXPECT_EQ(c.nodes, (size_t)kKeys / 2);
	EXPECT_EQ(item_of(rb_first(&root))->key, 1);
}

TEST(RbTreeTest, CheckerCatchesBrokenTrees)
{
	Item a{}, b{}, c{};
	a.key = 1, b.key = 2, c.key = 3;
	struct rb_root root = RB_ROOT;
	insert(&root, &a);
	insert(&root, &b);
	insert(&root, &c);
	ASSERT_TRUE(sim::rb_check(&root, by_key).ok);
	// b is the black root with red children; make one child black.
	ASSERT_EQ(root.rb_node, &b.node);
	// The lowest bit holds the colour, 1 for black, so the path through a now has one black node
	// more than the path through c.
	a.node.__rb_parent_color |= 1;
	EXPECT_FALSE(sim::rb_check(&root).ok);
	a.node.__rb_parent_color &= ~1UL;
	// Swapping keys leaves shape and colours valid, so only the by_key comparison can notice.
	std::swap(a.key, c.key);
	EXPECT_FALSE(sim::rb_check(&root, by_key).ok);
	std::swap(a.key, c.key);
	// Gives a the wrong parent while its colour bit stays 0, red as before.
	a.node.__rb_parent_color = (unsigned long)&c.node;
	EXPECT_FALSE(sim::rb_check(&root).ok);
}

} // namespace
