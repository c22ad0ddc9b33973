/* General allocator, object caches and pages. */
#ifndef ZSNPLAT_MEM_H
#define ZSNPLAT_MEM_H
#include "types.h"

struct kmem_cache;
struct page;
typedef unsigned int slab_flags_t;

#define SLAB_HWCACHE_ALIGN 0x00002000U
#define SLAB_RECLAIM_ACCOUNT 0x00020000U

/* The largest single kmalloc the kernel serves (order 10 pages). */
#define KMALLOC_MAX_SIZE (1UL << 22)

ZSN_BEGIN_DECLS
void *kmalloc(size_t size, gfp_t flags);
void *kmalloc_large(size_t size, gfp_t flags);
void kfree(const void *p);

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
				     slab_flags_t flags, void (*ctor)(void *));
void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags);
void kmem_cache_free(struct kmem_cache *cache, void *obj);
void kmem_cache_destroy(struct kmem_cache *cache);

struct page *alloc_pages(gfp_t flags, unsigned int order);
void __free_pages(struct page *page, unsigned int order);
void *page_address(const struct page *page);
unsigned long page_private(const struct page *page);
void set_page_private(struct page *page, unsigned long value);
ZSN_END_DECLS

static inline void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }

#endif
