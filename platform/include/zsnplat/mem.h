/* General allocator, object caches and pages. */
#ifndef ZSNPLAT_MEM_H
#define ZSNPLAT_MEM_H
#include "types.h"

struct kmem_cache;
struct page;
typedef unsigned int slab_flags_t;



ZSN_BEGIN_DECLS
void *zsn_kmalloc(size_t size, gfp_t flags);
void *kmalloc_large(size_t size, gfp_t flags);
void kfree(const void *p);
/* n zeroed elements: kmalloc first, without warning or retrying when more
 * than a page, then vmalloc when the flags may sleep. Freed with kvfree. */
void *zsn_kvcalloc(size_t n, size_t size, gfp_t flags);
void kvfree(const void *p);

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
				     slab_flags_t flags, void (*ctor)(void *));
void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags);
void kmem_cache_free(struct kmem_cache *cache, void *obj);
void kmem_cache_destroy(struct kmem_cache *cache);

struct page *alloc_pages(gfp_t flags, unsigned int order);
void __free_pages(struct page *page, unsigned int order);
void *zsn_page_address(const struct page *page);
unsigned long zsn_page_private(const struct page *page);
void zsn_set_page_private(struct page *page, unsigned long value);
ZSN_END_DECLS

/* The kernel's names for the calls above; in the kernel these are static
 * inlines or macros, so the home provides them under names of its own. */
static inline void *kmalloc(size_t size, gfp_t flags) { return zsn_kmalloc(size, flags); }
static inline void *kvcalloc(size_t n, size_t size, gfp_t flags) { return zsn_kvcalloc(n, size, flags); }
static inline void *page_address(const struct page *page) { return zsn_page_address(page); }
static inline unsigned long page_private(const struct page *page) { return zsn_page_private(page); }
static inline void set_page_private(struct page *page, unsigned long value) { zsn_set_page_private(page, value); }

static inline void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }

#endif
