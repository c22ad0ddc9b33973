/* The few string and memory routines the core uses. The kernel has them all;
 * a hosted build takes the C library's. */
#ifndef ZSNPLAT_STRING_H
#define ZSNPLAT_STRING_H
#include "types.h"

#if __STDC_HOSTED__ && !defined(__KERNEL__)
#include <string.h>
#else
ZSN_BEGIN_DECLS
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
int strncmp(const char *a, const char *b, size_t n);
int strcmp(const char *a, const char *b);
char *strstr(const char *haystack, const char *needle);
ZSN_END_DECLS
#endif

#endif
