// Block maps: the sparse paged bitmap and the extent map.
#include "chunk.h"

// Bit pages are set from request completions, which must not sleep.
static constexpr gfp_t SPBM_PAGE_GFP = GFP_ATOMIC | __GFP_NOWARN;

static inline u64 spbm_page_count(const struct page *page)
{
	return page_private(page);
}

static inline void spbm_set_page_count(struct page *page, u64 count)
{
	set_page_private(page, (unsigned long)count);
}

static void spbm_out_of_range(const struct sp_bitmap *bm, u64 bit)
{
	printk(KERN_ERR "%s: ERROR: SET BIT OUT OF RANGE %llu >=  %llu\n", DRIVER_NAME, bit, bm->bits);
}

int init_spbm(struct sp_bitmap **out, u64 bits)
{
	// Slot numbers are 32-bit: a size whose slots would not fit could never
	// be addressed, so refuse it rather than build a short slot array.
	u64 slots = (bits >> SPBM_PAGE_SHIFT) + 1;
	if (slots > U32_MAX_ZSN)
		return 1;

	struct sp_bitmap *bm = static_cast<struct sp_bitmap *>(kmalloc(sizeof(*bm), GFP_KERNEL));
	if (!bm)
		return 1;
	memset(bm, 0, sizeof(*bm));

	// A 16 TiB device of 4 KiB blocks needs 1 MiB of slots: more than a
	// fragmented machine has contiguous, so vmalloc may serve it. A failure
	// is the caller's to report.
	bm->pt = static_cast<struct page **>(kvcalloc((size_t)slots, sizeof(struct page *), GFP_KERNEL | __GFP_NOWARN));
	if (!bm->pt) {
		kfree(bm);
		return 1;
	}

	spin_lock_init(&bm->lock);
	bm->bits = bits;
	bm->pages = (u32)slots;
	bm->div = SPBM_PAGE_BITS;
	bm->cache = nullptr;
	*out = bm;
	return 0;
}

void free_spbm(struct sp_bitmap *bm)
{
	if (!bm)
		return;
	for (u32 i = 0; i < bm->pages; i++) {
		if (bm->pt[i])
			__free_pages(bm->pt[i], 0);
	}
	if (bm->cache)
		__free_pages(bm->cache, 0);
	kvfree(bm->pt);
	kfree(bm);
}

// Puts the page in hand into an empty slot, with no bits and no holds.
static void spbm_install(struct page **slot, struct page **page)
{
	*slot = *page;
	*page = nullptr;
	memset(page_address(*slot), 0, PAGE_SIZE);
	spbm_set_page_count(*slot, 0);
}

// One bit or hold less on the slot's page. The range empty again: keep the
// page as the spare, or hand it out to be freed once the lock is dropped.
static void spbm_put_count(struct sp_bitmap *bm, struct page **slot, struct page **page)
{
	u64 count = spbm_page_count(*slot) - 1;
	spbm_set_page_count(*slot, count);
	if (count)
		return;
	if (!bm->cache)
		bm->cache = *slot;
	else
		*page = *slot;
	*slot = nullptr;
}

static bool spbm_slot_empty(const struct sp_bitmap *bm, u64 bit)
{
	return bit < bm->bits && !bm->pt[bit >> SPBM_PAGE_SHIFT];
}

// Leaves the lock with the page in hand parked as the spare, or freed.
static void spbm_unlock_keep(struct sp_bitmap *bm, struct page *page, unsigned long flags)
{
	if (!bm->cache) {
		bm->cache = page;
		spin_unlock_irqrestore(&bm->lock, flags);
	} else {
		spin_unlock_irqrestore(&bm->lock, flags);
		if (page)
			__free_pages(page, 0);
	}
}

// With the lock held: the spare, or a fresh page. Never allocates under the
// lock; another thread may fill the slot meanwhile, and the page in hand
// then simply becomes the spare. Null, with the lock released, when no page
// can be had.
static struct page *spbm_page_in_hand(struct sp_bitmap *bm, unsigned long *flags, gfp_t gfp)
{
	struct page *page = bm->cache;
	if (page) {
		bm->cache = nullptr;
		return page;
	}
	spin_unlock_irqrestore(&bm->lock, *flags);
	page = alloc_pages(gfp, 0);
	if (page)
		spin_lock_irqsave(&bm->lock, *flags);
	return page;
}

int __spbm_set_bit(struct sp_bitmap *bm, int set, u64 bit, struct page **page)
{
	if (bit >= bm->bits) {
		spbm_out_of_range(bm, bit);
		return -1;
	}

	u32 index = (u32)(bit >> SPBM_PAGE_SHIFT);
	u32 offset = (u32)(bit & (SPBM_PAGE_BITS - 1));
	u8 mask = (u8)(1U << (offset & 7));
	struct page **slot = &bm->pt[index];

	if (!*slot) {
		if (!set)
			return 1;
		if (!*page)
			return 0;   // no page in hand: nothing to install
		spbm_install(slot, page);
	}

	u8 *byte = static_cast<u8 *>(page_address(*slot)) + (offset >> 3);
	bool was_set = (*byte & mask) != 0;

	if (set) {
		*byte = (u8)(*byte | mask);
		if (!was_set)
			spbm_set_page_count(*slot, spbm_page_count(*slot) + 1);
		return 1;
	}

	*byte = (u8)(*byte & (u8)~mask);
	if (was_set)
		spbm_put_count(bm, slot, page);
	return 1;
}

int _spbm_set_bit(struct sp_bitmap *bm, int set, u64 bit)
{
	struct page *page = nullptr;
	unsigned long flags;

	spin_lock_irqsave(&bm->lock, flags);
	// A page is needed only for a range without one; a set from completion
	// context into a held range allocates nothing.
	if (set && spbm_slot_empty(bm, bit)) {
		page = spbm_page_in_hand(bm, &flags, SPBM_PAGE_GFP);
		if (!page) {
			printk(KERN_ERR "%s: ERROR: SET BIT ALLOC PAGE FAILURE\n", DRIVER_NAME);
			return 0;
		}
	}

	int ret = __spbm_set_bit(bm, set, bit, &page);
	spbm_unlock_keep(bm, page, flags);
	return ret;
}

int spbm_hold(struct sp_bitmap *bm, u64 bit, gfp_t gfp)
{
	struct page *page = nullptr;
	unsigned long flags;

	if (bit >= bm->bits)
		return 1;   // a set there changes nothing and needs no page
	spin_lock_irqsave(&bm->lock, flags);
	struct page **slot = &bm->pt[bit >> SPBM_PAGE_SHIFT];
	if (!*slot) {
		page = spbm_page_in_hand(bm, &flags, gfp);
		if (!page)
			return 0;
		if (!*slot)
			spbm_install(slot, &page);
	}
	spbm_set_page_count(*slot, spbm_page_count(*slot) + 1);
	spbm_unlock_keep(bm, page, flags);
	return 1;
}

void spbm_unhold(struct sp_bitmap *bm, u64 bit)
{
	struct page *page = nullptr;
	unsigned long flags;

	if (bit >= bm->bits)
		return;
	spin_lock_irqsave(&bm->lock, flags);
	spbm_put_count(bm, &bm->pt[bit >> SPBM_PAGE_SHIFT], &page);
	spin_unlock_irqrestore(&bm->lock, flags);
	if (page)
		__free_pages(page, 0);
}

int spbm_set_bit(struct sp_bitmap *bm, u64 bit)
{
	return _spbm_set_bit(bm, 1, bit);
}

int spbm_unset_bit(struct sp_bitmap *bm, u64 bit)
{
	return _spbm_set_bit(bm, 0, bit);
}

int spbm_check_bit(struct sp_bitmap *bm, u64 bit)
{
	if (bit >= bm->bits) {
		spbm_out_of_range(bm, bit);
		return -1;
	}

	u32 index = (u32)(bit >> SPBM_PAGE_SHIFT);
	u32 offset = (u32)(bit & (SPBM_PAGE_BITS - 1));
	int ret = 0;

	spin_guard_irqsave guard(&bm->lock);
	struct page *page = bm->pt[index];
	if (page) {
		const u8 *byte = static_cast<const u8 *>(page_address(page)) + (offset >> 3);
		ret = (*byte >> (offset & 7)) & 1;
	}
	return ret;
}

// The first bit of [first, last] whose value is `value`; stops at the end
// of the bitmap.
static u64 spbm_find(struct sp_bitmap *bm, u64 first, u64 last, int value)
{
	spin_guard_irqsave guard(&bm->lock);
	const u64 end = last < bm->bits ? last + 1 : bm->bits;
	u64 bit = first;
	while (bit < end) {
		u32 index = (u32)(bit >> SPBM_PAGE_SHIFT);
		u64 slot_end = ((u64)index + 1) << SPBM_PAGE_SHIFT;
		if (slot_end > end)
			slot_end = end;
		struct page *page = bm->pt[index];
		if (!page) {
			// An absent page holds no set bit.
			if (!value)
				return bit;
			bit = slot_end;
			continue;
		}
		const u8 *bytes = static_cast<const u8 *>(page_address(page));
		// A byte with none of its bits of the value is passed whole.
		const u8 none = value ? 0x00 : 0xFF;
		while (bit < slot_end) {
			u32 offset = (u32)(bit & (SPBM_PAGE_BITS - 1));
			if ((offset & 7) == 0 && bytes[offset >> 3] == none) {
				bit += 8;
				continue;
			}
			if (((bytes[offset >> 3] >> (offset & 7)) & 1) == value)
				return bit;
			bit++;
		}
		if (bit > slot_end)
			bit = slot_end;
	}
	return bit;
}

u64 spbm_find_set(struct sp_bitmap *bm, u64 first, u64 last)
{
	return spbm_find(bm, first, last, 1);
}

u64 spbm_find_unset(struct sp_bitmap *bm, u64 first, u64 last)
{
	return spbm_find(bm, first, last, 0);
}

// With the lock held: the byte of bits [bit, bit + 8) when bit starts a
// byte, all eight lie before `end` and inside the bitmap, and their slot
// has a page; else null.
static u8 *spbm_whole_byte(struct sp_bitmap *bm, u64 bit, u64 end)
{
	if ((bit & 7) || bit + 8 > end || bit + 8 > bm->bits)
		return nullptr;
	struct page *page = bm->pt[bit >> SPBM_PAGE_SHIFT];
	if (!page)
		return nullptr;
	return static_cast<u8 *>(page_address(page)) + ((bit & (SPBM_PAGE_BITS - 1)) >> 3);
}

u64 spbm_set_range(struct sp_bitmap *bm, u64 first, u64 count)
{
	struct page *page = nullptr;
	unsigned long flags;
	u64 done = 0;

	spin_lock_irqsave(&bm->lock, flags);
	for (; done < count; done++) {
		u64 bit = first + done;
		if (!page && spbm_slot_empty(bm, bit)) {
			page = spbm_page_in_hand(bm, &flags, SPBM_PAGE_GFP);
			if (!page) {
				printk(KERN_ERR "%s: ERROR: SET BIT ALLOC PAGE FAILURE\n", DRIVER_NAME);
				return done;
			}
		}
		if (__spbm_set_bit(bm, 1, bit, &page) != 1)
			break;
		// The slot has its page now; what follows it byte by byte.
		u8 *byte = spbm_whole_byte(bm, bit + 1, first + count);
		while (byte && (*byte == 0x00 || *byte == 0xFF)) {
			if (*byte == 0x00) {
				*byte = 0xFF;
				struct page *slot = bm->pt[(bit + 1) >> SPBM_PAGE_SHIFT];
				spbm_set_page_count(slot, spbm_page_count(slot) + 8);
			}
			done += 8;
			bit += 8;
			byte = spbm_whole_byte(bm, bit + 1, first + count);
		}
	}
	spbm_unlock_keep(bm, page, flags);
	return done;
}

void spbm_unset_range(struct sp_bitmap *bm, u64 first, u64 count)
{
	struct page *page = nullptr;
	unsigned long flags;

	spin_lock_irqsave(&bm->lock, flags);
	for (u64 bit = first; bit < first + count; bit++) {
		// Whole bytes while the page keeps other bits: it stays in its slot.
		u8 *byte = spbm_whole_byte(bm, bit, first + count);
		if (byte && *byte == 0x00) {
			bit += 7;
			continue;
		}
		if (byte && *byte == 0xFF) {
			struct page *slot = bm->pt[bit >> SPBM_PAGE_SHIFT];
			if (spbm_page_count(slot) > 8) {
				*byte = 0x00;
				spbm_set_page_count(slot, spbm_page_count(slot) - 8);
				bit += 7;
				continue;
			}
		}
		if (__spbm_set_bit(bm, 0, bit, &page) != 1)
			break;
		if (page) {
			// A range emptied for good: its page is freed outside the lock.
			spin_unlock_irqrestore(&bm->lock, flags);
			__free_pages(page, 0);
			page = nullptr;
			spin_lock_irqsave(&bm->lock, flags);
		}
	}
	spin_unlock_irqrestore(&bm->lock, flags);
}

struct kmem_cache *extent_node_slab;

static inline struct extent_node *to_extent_node(struct rb_node *n)
{
	return reinterpret_cast<struct extent_node *>(reinterpret_cast<char *>(n) -
						      __builtin_offsetof(struct extent_node, node));
}

int extent_init_slabs(void)
{
	extent_node_slab = kmem_cache_create("qx_extent_node", sizeof(struct extent_node), 0,
					     SLAB_RECLAIM_ACCOUNT, nullptr);
	if (!extent_node_slab) {
		printk(KERN_ERR "%s: ERROR: Failed to create extent_node slab!\n", DRIVER_NAME);
		return 0;
	}
	return 1;
}

void extent_destory_slabs(void)
{
	// Unload may come through here twice; forget the cache once destroyed.
	if (extent_node_slab) {
		kmem_cache_destroy(extent_node_slab);
		extent_node_slab = nullptr;
	}
}

int init_extent_map(struct extent_map **out)
{
	struct extent_map *em = static_cast<struct extent_map *>(kmalloc(sizeof(*em), GFP_KERNEL));
	if (!em)
		return 0;
	memset(em, 0, sizeof(*em));
	spin_lock_init(&em->lock);
	em->root.rb_node = nullptr;
	*out = em;
	return 1;
}

void free_extent_map(struct extent_map *em)
{
	if (!em)
		return;
	struct rb_node *n;
	while ((n = rb_first(&em->root)) != nullptr) {
		rb_erase(n, &em->root);
		kmem_cache_free(extent_node_slab, to_extent_node(n));
	}
	kfree(em);
}

int _extent_insert(struct rb_root *root, struct extent_node *en)
{
	struct rb_node **link = &root->rb_node;
	struct rb_node *parent = nullptr;

	while (*link) {
		struct extent_node *cur = to_extent_node(*link);
		parent = *link;
		if (en->key < cur->key)
			link = &(*link)->rb_left;
		else if (en->key > cur->key)
			link = &(*link)->rb_right;
		else
			return 0;
	}
	rb_link_node(&en->node, parent, link);
	rb_insert_color(&en->node, root);
	return 1;
}

int extent_insert(struct extent_map *em, struct extent_node *en)
{
	spin_guard_irqsave guard(&em->lock);
	return _extent_insert(&em->root, en);
}

struct extent_node *_extent_search(struct rb_root *root, u64 key)
{
	struct rb_node *n = root->rb_node;
	while (n) {
		struct extent_node *cur = to_extent_node(n);
		if (key < cur->key)
			n = n->rb_left;
		else if (key > cur->key)
			n = n->rb_right;
		else
			return cur;
	}
	return nullptr;
}

struct extent_node *extent_add(struct extent_map *em, u64 key, u64 value)
{
	struct extent_node *en =
		static_cast<struct extent_node *>(kmem_cache_alloc(extent_node_slab, GFP_KERNEL));
	if (!en) {
		printk(KERN_ERR "%s: ERROR: Failed to allocate extent size: %ld\n", DRIVER_NAME,
		       (long)sizeof(struct extent_node));
		return nullptr;
	}
	en->key = key;
	en->value = value;

	if (!extent_insert(em, en)) {
		// Returned outside the lock, like the allocation.
		kmem_cache_free(extent_node_slab, en);
		return nullptr;
	}
	return en;
}

struct extent_node *extent_search(struct extent_map *em, u64 key)
{
	spin_guard_irqsave guard(&em->lock);
	return _extent_search(&em->root, key);
}
