// Block maps: the sparse paged bitmap that holds one bit per block of a
// source device, and the ordered extent map from chunk to backing-file slot.
#ifndef ZSN_CHUNK_H
#define ZSN_CHUNK_H

#include "zsn.h"

// Bits held by one bitmap page: 4096 bytes of 8 bits.
#define SPBM_PAGE_BITS 32768U
#define SPBM_PAGE_SHIFT 15

// One bit per block, paid for only where bits are set. A page sits in a slot
// exactly while it holds at least one set bit or one hold; the count of both
// lives in the page descriptor's private word.
struct sp_bitmap {
	spinlock_t lock;        // guards every field below and the page contents
	struct page **pt;       // slot i covers bits [i * div, (i + 1) * div)
	struct page *cache;     // one spare page, contents irrelevant
	u32 pages;              // slots in pt: bits / 32768 + 1
	u32 div;                // bits per page, always 32768
	u64 bits;               // valid bit numbers are 0 .. bits - 1
};

// 0 on success; 1 when memory was short (nothing allocated, *out untouched).
int init_spbm(struct sp_bitmap **out, u64 bits);
// No lock: the caller guarantees the bitmap is no longer in use.
void free_spbm(struct sp_bitmap *bm);
// 1 set (or already set), 0 no page could be had, -1 out of range.
int spbm_set_bit(struct sp_bitmap *bm, u64 bit);
// 1 clear afterwards, -1 out of range.
int spbm_unset_bit(struct sp_bitmap *bm, u64 bit);
// 1 set, 0 clear, -1 out of range.
int spbm_check_bit(struct sp_bitmap *bm, u64 bit);
// Runs of bits, each under one hold of the lock. The first bit of
// [first, last] that is set, or last + 1 when none is; a bit beyond the end
// reads as set.
u64 spbm_find_set(struct sp_bitmap *bm, u64 first, u64 last);
// The first bit of [first, last] that is clear, or last + 1 when all are; a
// bit beyond the end reads as clear.
u64 spbm_find_unset(struct sp_bitmap *bm, u64 first, u64 last);
// Sets `count` bits from `first`: how many were set, from the first on
// (fewer when no page could be had, logged, or the end was reached).
u64 spbm_set_range(struct sp_bitmap *bm, u64 first, u64 count);
// Clears `count` bits from `first`.
void spbm_unset_range(struct sp_bitmap *bm, u64 first, u64 count);
// Keeps the page of `bit`'s range in its slot until spbm_unhold, so that a
// set of that bit meanwhile (from completion context, say) needs no memory.
// 1 held (nothing to hold out of range), 0 when no page could be had (gfp
// from the caller's context).
int spbm_hold(struct sp_bitmap *bm, u64 bit, gfp_t gfp);
void spbm_unhold(struct sp_bitmap *bm, u64 bit);

// The common body of set and clear: takes the lock and manages the spare page.
int _spbm_set_bit(struct sp_bitmap *bm, int set, u64 bit);
// The change itself, with the lock held. *page is the page in hand: a set
// consumes it for an empty slot, a clear that empties a full-cache page hands
// its page back through it for the caller to free after unlocking.
int __spbm_set_bit(struct sp_bitmap *bm, int set, u64 bit, struct page **page);

// Ordered map from a 64-bit key to a 64-bit value; entries are only added
// and looked up, and are removed all at once when the map is freed.
struct extent_node {
	struct rb_node node;
	u64 key;
	u64 value;
};

struct extent_map {
	spinlock_t lock;        // guards the tree
	struct rb_root root;
};

// The cache every extent_node of every map comes from.
extern struct kmem_cache *extent_node_slab;

// 1 when the node cache exists, 0 on failure (logged).
int extent_init_slabs(void);
// Destroys the node cache if it exists; safe to call again.
void extent_destory_slabs(void);

// 1 on success; 0 when the record was not allocated (*out untouched).
int init_extent_map(struct extent_map **out);
// No lock: the owner guarantees nobody else uses the map.
void free_extent_map(struct extent_map *em);
// The new node, or null when no node could be had or the key is present.
struct extent_node *extent_add(struct extent_map *em, u64 key, u64 value);
// The node with exactly this key, or null.
struct extent_node *extent_search(struct extent_map *em, u64 key);

// Links a prepared node under the map's lock: 1 linked, 0 key present.
int extent_insert(struct extent_map *em, struct extent_node *en);
// Descent and link without the lock: 1 linked, 0 key present.
int _extent_insert(struct rb_root *root, struct extent_node *en);
// Descent for a lookup without the lock.
struct extent_node *_extent_search(struct rb_root *root, u64 key);

#endif
