/* Red-black tree interface with the kernel's node layout. */
#ifndef ZSNPLAT_RBTREE_H
#define ZSNPLAT_RBTREE_H
#include "types.h"

/* Callers keep the ordering themselves: they descend to an empty child slot, attach the node there
   with rb_link_node, then call rb_insert_color to rebalance. */
struct rb_node {
	unsigned long __rb_parent_color;
	struct rb_node *rb_right;
	struct rb_node *rb_left;
} __attribute__((aligned(sizeof(long))));

struct rb_root {
	struct rb_node *rb_node;
};

#define RB_ROOT { ZSN_NULL }

ZSN_BEGIN_DECLS
void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_next(const struct rb_node *node);
ZSN_END_DECLS

static inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **rb_link)
{
	/* Alignment keeps the parent address's low bits clear, so this also stores colour 0, red;
	   parent is null for the root. */
	node->__rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = ZSN_NULL;
	*rb_link = node;
}

#endif
