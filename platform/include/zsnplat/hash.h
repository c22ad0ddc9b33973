#ifndef ZSNPLAT_HASH_H
#define ZSNPLAT_HASH_H
#include "types.h"

#define GOLDEN_RATIO_64 0x61C8864680B583EBULL

/* The kernel's hash_64: multiply by the golden ratio, keep the top bits. */
static inline u32 hash_64(u64 val, unsigned int bits)
{
	return (u32)((val * GOLDEN_RATIO_64) >> (64 - bits));
}

#endif
