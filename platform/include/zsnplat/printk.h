/* Kernel log and formatted print, with the kernel's format rules (%ps and
 * %pS render a code address as its symbol; %pS adds +offset/size). */
#ifndef ZSNPLAT_PRINTK_H
#define ZSNPLAT_PRINTK_H
#include "types.h"

#define KERN_SOH "\001"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_INFO KERN_SOH "6"

ZSN_BEGIN_DECLS
int _printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Formats into buf (always terminated when size > 0); returns the number of
 * characters stored, not counting the terminator. */
int scnprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
ZSN_END_DECLS

#define printk _printk

#endif
