// SPDX-License-Identifier: GPL-2.0
/* The allocator calls of the platform contract that the kernel has only as
 * inlines. kfree, kvfree, kmalloc_large, the kmem_cache calls, alloc_pages and
 * __free_pages are the kernel's exports, called by the core directly. */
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
