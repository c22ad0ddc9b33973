/* Copies between kernel memory and the calling task's user memory. */
#ifndef ZSNPLAT_UACCESS_H
#define ZSNPLAT_UACCESS_H
#include "types.h"

ZSN_BEGIN_DECLS
/* Both return the number of bytes NOT copied (0 on success). A failed
 * _copy_from_user zero-fills the part it did not copy. */
unsigned long _copy_from_user(void *to, const void *from, unsigned long n);
unsigned long _copy_to_user(void *to, const void *from, unsigned long n);
ZSN_END_DECLS

static inline unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	return _copy_from_user(to, from, n);
}
static inline unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	return _copy_to_user(to, from, n);
}

#endif
