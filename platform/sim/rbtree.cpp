// Red-black tree over the kernel's node layout: the parent pointer and the
// colour share __rb_parent_color (bit 0: 0 red, 1 black). Insertion and
// deletion follow the textbook (CLRS) fix-ups, with null leaves instead of
// a sentinel, so deletion carries the parent of the moved-up child along.
#include <zsnplat/rbtree.h>

namespace {

constexpr unsigned long BLACK = 1;

struct rb_node *parent(const struct rb_node *n) { return (struct rb_node *)(n->__rb_parent_color & ~3UL); }
bool is_red(const struct rb_node *n) { return n && !(n->__rb_parent_color & BLACK); }
bool is_black(const struct rb_node *n) { return !is_red(n); }
void set_parent(struct rb_node *n, struct rb_node *p)
{
	n->__rb_parent_color = (unsigned long)p | (n->__rb_parent_color & BLACK);
}
void set_black(struct rb_node *n) { n->__rb_parent_color |= BLACK; }
void set_red(struct rb_node *n) { n->__rb_parent_color &= ~BLACK; }
void copy_color(struct rb_node *to, const struct rb_node *from)
{
	to->__rb_parent_color = (to->__rb_parent_color & ~BLACK) | (from->__rb_parent_color & BLACK);
}

// Puts `to` where `from` hangs under `p` (or at the root).
void replace_child(struct rb_root *root, struct rb_node *p, struct rb_node *from, struct rb_node *to)
{
	if (!p)
		root->rb_node = to;
	else if (p->rb_left == from)
		p->rb_left = to;
	else
		p->rb_right = to;
}

void rotate_left(struct rb_root *root, struct rb_node *x)
{
	struct rb_node *y = x->rb_right;
	x->rb_right = y->rb_left;
	if (y->rb_left)
		set_parent(y->rb_left, x);
	struct rb_node *p = parent(x);
	set_parent(y, p);
	replace_child(root, p, x, y);
	y->rb_left = x;
	set_parent(x, y);
}

void rotate_right(struct rb_root *root, struct rb_node *x)
{
	struct rb_node *y = x->rb_left;
	x->rb_left = y->rb_right;
	if (y->rb_right)
		set_parent(y->rb_right, x);
	struct rb_node *p = parent(x);
	set_parent(y, p);
	replace_child(root, p, x, y);
	y->rb_right = x;
	set_parent(x, y);
}

// Restores the black height after a black node left the path through x
// (x may be null; xp is its parent).
void erase_fixup(struct rb_root *root, struct rb_node *x, struct rb_node *xp)
{
	while (x != root->rb_node && is_black(x)) {
		if (x == xp->rb_left) {
			struct rb_node *w = xp->rb_right;
			if (is_red(w)) {
				set_black(w);
				set_red(xp);
				rotate_left(root, xp);
				w = xp->rb_right;
			}
			if (is_black(w->rb_left) && is_black(w->rb_right)) {
				set_red(w);
				x = xp;
				xp = parent(x);
				continue;
			}
			if (is_black(w->rb_right)) {
				set_black(w->rb_left);
				set_red(w);
				rotate_right(root, w);
				w = xp->rb_right;
			}
			copy_color(w, xp);
			set_black(xp);
			set_black(w->rb_right);
			rotate_left(root, xp);
		} else {
			struct rb_node *w = xp->rb_left;
			if (is_red(w)) {
				set_black(w);
				set_red(xp);
				rotate_right(root, xp);
				w = xp->rb_left;
			}
			if (is_black(w->rb_left) && is_black(w->rb_right)) {
				set_red(w);
				x = xp;
				xp = parent(x);
				continue;
			}
			if (is_black(w->rb_left)) {
				set_black(w->rb_right);
				set_red(w);
				rotate_left(root, w);
				w = xp->rb_left;
			}
			copy_color(w, xp);
			set_black(xp);
			set_black(w->rb_left);
			rotate_right(root, xp);
		}
		x = root->rb_node;
		break;
	}
	if (x)
		set_black(x);
}

} // namespace

extern "C" {

void rb_insert_color(struct rb_node *z, struct rb_root *root)
{
	struct rb_node *p;
	while ((p = parent(z)) && is_red(p)) {
		struct rb_node *g = parent(p); // exists: a red node is never the root
		if (p == g->rb_left) {
			struct rb_node *u = g->rb_right;
			if (is_red(u)) {
				set_black(p);
				set_black(u);
				set_red(g);
				z = g;
				continue;
			}
			if (z == p->rb_right) {
				rotate_left(root, p);
				z = p;
				p = parent(z);
			}
			set_black(p);
			set_red(g);
			rotate_right(root, g);
		} else {
			struct rb_node *u = g->rb_left;
			if (is_red(u)) {
				set_black(p);
				set_black(u);
				set_red(g);
				z = g;
				continue;
			}
			if (z == p->rb_left) {
				rotate_right(root, p);
				z = p;
				p = parent(z);
			}
			set_black(p);
			set_red(g);
			rotate_left(root, g);
		}
	}
	set_black(root->rb_node);
}

void rb_erase(struct rb_node *z, struct rb_root *root)
{
	// y: the node that leaves its place (z itself, or z's successor, which
	// then takes over z's place and colour); x: y's only child, moved up.
	struct rb_node *y = z;
	if (z->rb_left && z->rb_right) {
		y = z->rb_right;
		while (y->rb_left)
			y = y->rb_left;
	}
	struct rb_node *x = y->rb_left ? y->rb_left : y->rb_right;
	struct rb_node *xp = parent(y);
	const bool removed_black = is_black(y);
	if (x)
		set_parent(x, xp);
	replace_child(root, xp, y, x);
	if (y != z) {
		struct rb_node *zp = parent(z);
		y->rb_left = z->rb_left;
		y->rb_right = z->rb_right;
		if (y->rb_left)
			set_parent(y->rb_left, y);
		if (y->rb_right)
			set_parent(y->rb_right, y);
		y->__rb_parent_color = z->__rb_parent_color;
		replace_child(root, zp, z, y);
		if (xp == z)
			xp = y;
	}
	if (removed_black)
		erase_fixup(root, x, xp);
}

struct rb_node *rb_first(const struct rb_root *root)
{
	struct rb_node *n = root->rb_node;
	if (!n)
		return nullptr;
	while (n->rb_left)
		n = n->rb_left;
	return n;
}

struct rb_node *rb_next(const struct rb_node *node)
{
	// A node whose parent is itself is cleared (RB_CLEAR_NODE): in no tree.
	if (parent(node) == node)
		return nullptr;
	if (node->rb_right) {
		struct rb_node *n = node->rb_right;
		while (n->rb_left)
			n = n->rb_left;
		return n;
	}
	struct rb_node *p;
	while ((p = parent(node)) && node == p->rb_right)
		node = p;
	return p;
}

} // extern "C"
