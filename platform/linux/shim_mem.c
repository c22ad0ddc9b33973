// SPDX-License-Identifier: GPL-2.0
/* The allocator calls of the platform contract that the kernel has only as
 * inlines or macros. kfree, kvfree, kmalloc_large, the kmem_cache calls,
 * alloc_pages and __free_pages are 6.1's exports, called by the core
 * directly; later kernels get them here. */
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/slab.h>

#include "shim.h"

/* Out of line the size is never a constant, so this is always __kmalloc. */
void *zsn_kmalloc(size_t size, gfp_t flags)
{
	return kmalloc(size, flags);
}

void *zsn_kvcalloc(size_t n, size_t size, gfp_t flags)
{
	return kvcalloc(n, size, flags);
}

void *zsn_page_address(const struct page *page)
{
	return page_address(page);
}

unsigned long zsn_page_private(const struct page *page)
{
	return page_private(page);
}

void zsn_set_page_private(struct page *page, unsigned long value)
{
	set_page_private(page, value);
}

/*
 * From 6.10 the allocators are macros over their _noprof functions, for
 * allocation profiling, and from 6.12 kmem_cache_create picks its form by
 * its third argument; the core calls them as the exports they were.
 */
#ifdef alloc_pages
#undef alloc_pages
struct page *alloc_pages(gfp_t flags, unsigned int order)
{
	return alloc_hooks(alloc_pages_noprof(flags, order));
}

#undef kmem_cache_alloc
void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags)
{
	return alloc_hooks(kmem_cache_alloc_noprof(cache, flags));
}

void *kmalloc_large(size_t size, gfp_t flags)
{
	return alloc_hooks(__kmalloc_large_noprof(size, flags));
}
#endif

#ifdef kmem_cache_create
#undef kmem_cache_create
struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
				     slab_flags_t flags, void (*ctor)(void *))
{
	return __kmem_cache_create(name, size, align, flags, ctor);
}
#endif
