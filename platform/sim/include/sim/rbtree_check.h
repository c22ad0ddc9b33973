// Invariant checker for trees built with the contract's rbtree: root black,
// no red node with a red child, the same number of black nodes on every
// path from the root to a leaf, parent links that match child links, and
// (with a comparator) in-order keys ascending.
#ifndef SIM_RBTREE_CHECK_H
#define SIM_RBTREE_CHECK_H

#include <cstddef>
#include <string>
#include <zsnplat/rbtree.h>

namespace sim {

struct RbCheck {
	bool ok = true;
	std::string error;
	size_t nodes = 0;
	int black_height = 0;   // black nodes per root-to-leaf path (leaves not counted)
	int depth = 0;          // longest root-to-leaf path in nodes
};

namespace rbcheck_detail {
inline struct rb_node *parent(const struct rb_node *n) { return (struct rb_node *)(n->__rb_parent_color & ~3UL); }
inline bool is_black(const struct rb_node *n) { return !n || (n->__rb_parent_color & 1); }

// Returns the black height of the subtree, or -1 after recording an error.
inline int walk(const struct rb_node *n, const struct rb_node *expected_parent, int depth, RbCheck &r)
{
	if (!n) {
		if (depth > r.depth)
			r.depth = depth;
		return 0;
	}
	r.nodes++;
	if (parent(n) != expected_parent) {
		r.ok = false;
		r.error = "parent link does not match the child link";
		return -1;
	}
	if (!is_black(n) && (!is_black(n->rb_left) || !is_black(n->rb_right))) {
		r.ok = false;
		r.error = "red node with a red child";
		return -1;
	}
	int l = walk(n->rb_left, n, depth + 1, r);
	if (l < 0)
		return -1;
	int rh = walk(n->rb_right, n, depth + 1, r);
	if (rh < 0)
		return -1;
	if (l != rh) {
		r.ok = false;
		r.error = "black heights differ: " + std::to_string(l) + " left, " + std::to_string(rh) + " right";
		return -1;
	}
	return l + (is_black(n) ? 1 : 0);
}
} // namespace rbcheck_detail

inline RbCheck rb_check(const struct rb_root *root)
{
	RbCheck r;
	const struct rb_node *top = root->rb_node;
	if (top && !rbcheck_detail::is_black(top)) {
		r.ok = false;
		r.error = "root is red";
		return r;
	}
	int bh = rbcheck_detail::walk(top, nullptr, 0, r);
	if (bh >= 0)
		r.black_height = bh;
	return r;
}

// As rb_check, and in-order neighbours must satisfy less(prev, next).
template <class Less> inline RbCheck rb_check(const struct rb_root *root, Less less)
{
	RbCheck r = rb_check(root);
	if (!r.ok)
		return r;
	const struct rb_node *prev = nullptr;
	for (const struct rb_node *n = rb_first(root); n; n = rb_next(n)) {
		if (prev && !less(prev, n)) {
			r.ok = false;
			r.error = "keys out of order";
			return r;
		}
		prev = n;
	}
	return r;
}

} // namespace sim

#endif
