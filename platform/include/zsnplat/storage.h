/* Kernel objects that the core embeds in its own records are declared as
 * opaque storage whose size and alignment the home supplies. The sim takes
 * the figures from its own types; the kernel home generates them from the
 * kernel headers at build time. */
#ifndef ZSNPLAT_STORAGE_H
#define ZSNPLAT_STORAGE_H
#include "types.h"
#include <zsnplat_home.h>

#define ZSN_STORAGE_STRUCT(tag, size, align) \
	struct tag { unsigned char __storage[size]; } __attribute__((aligned(align)))

#endif
