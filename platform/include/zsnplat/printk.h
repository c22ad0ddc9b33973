/* Kernel log and formatted print, with the kernel's format rules (%ps and
 * %pS render a code address as its symbol; %pS adds +offset/size). */
#ifndef ZSNPLAT_PRINTK_H
#define ZSNPLAT_PRINTK_H
#include "storage.h"

#define KERN_SOH "\001"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_INFO KERN_SOH "6"

/* The state of one rate-limited message site: at most `burst` messages in
 * each `interval` jiffies (DEFAULT_RATELIMIT_INTERVAL and _BURST are the
 * kernel's printk_ratelimited figures, from the home). */
ZSN_STORAGE_STRUCT(ratelimit_state, ZSN_RATELIMIT_STATE_SIZE, ZSN_RATELIMIT_STATE_ALIGN);

ZSN_BEGIN_DECLS
int _printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Formats into buf (always terminated when size > 0); returns the number of
 * characters stored, not counting the terminator. */
int scnprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void zsn_ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst);
/* Nonzero when the site may print now; once an interval has passed, it
 * first logs how many messages it held back ("%s: %d callbacks suppressed"
 * with func). */
int ___ratelimit(struct ratelimit_state *rs, const char *func);
ZSN_END_DECLS

/* The kernel's names for the calls above; in the kernel these are static
 * inlines or macros, so the home provides them under names of its own. */
static inline void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst)
{
	zsn_ratelimit_state_init(rs, interval, burst);
}
#define __ratelimit(state) ___ratelimit(state, __func__)

#define printk _printk

#endif
