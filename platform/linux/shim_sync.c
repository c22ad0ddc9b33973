// SPDX-License-Identifier: GPL-2.0
/* Locks, wait queues, completions and the clock of the platform contract.
 *
 * The core embeds these objects as storage sized from this kernel's own
 * types (zsnplat_home.h), so the pointers it hands us are the real thing.
 * Only what the kernel has as inlines or macros lives here; down/up,
 * mutex_lock, __wake_up, complete, msleep and friends are the kernel's own
 * exports, called by the core directly. */
#include <linux/completion.h>
#include <linux/freezer.h>
#include <linux/jiffies.h>
#include <linux/mutex.h>
#include <linux/ratelimit.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <linux/wait.h>

#include "shim.h"

void zsn_spin_lock_init(spinlock_t *lock)
{
	spin_lock_init(lock);
}

void zsn_spin_lock(spinlock_t *lock)
{
	spin_lock(lock);
}

void zsn_spin_unlock(spinlock_t *lock)
{
	spin_unlock(lock);
}

unsigned long zsn_spin_lock_irqsave(spinlock_t *lock)
{
	unsigned long flags;

	spin_lock_irqsave(lock, flags);
	return flags;
}

void zsn_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
	spin_unlock_irqrestore(lock, flags);
}

void zsn_sema_init(struct semaphore *sem, int val)
{
	sema_init(sem, val);
}

#ifdef CONFIG_DEBUG_LOCK_ALLOC
/* The kernel's init macros give each of their call sites a lock class of
 * its own. Here every mutex of the core would pass through one site and
 * share one class, and lockdep would take two different mutexes nested (a
 * snapshot device's open_mutex inside the table lock, the table lock
 * inside the remove mutex) for an inversion: each site of the core that
 * initialises a lock gets its class here, named after the site. */
#define ZSN_LOCK_SITES 64
struct zsn_lock_site {
	unsigned long ip;
	struct lock_class_key key;
	char name[80];
};
static struct zsn_lock_site zsn_lock_sites[ZSN_LOCK_SITES];
static DEFINE_SPINLOCK(zsn_lock_sites_lock);

/* The class of the site at IP; NULL once the table is full (the shared
 * class of the kind then serves). */
static struct zsn_lock_site *zsn_lock_site(unsigned long ip, const char *kind)
{
	struct zsn_lock_site *site = NULL;
	unsigned long flags;
	int i;

	spin_lock_irqsave(&zsn_lock_sites_lock, flags);
	for (i = 0; i < ZSN_LOCK_SITES; i++) {
		if (!zsn_lock_sites[i].ip) {
			zsn_lock_sites[i].ip = ip;
			snprintf(zsn_lock_sites[i].name, sizeof(zsn_lock_sites[i].name), "%s@%ps", kind,
				 (void *)ip);
		}
		if (zsn_lock_sites[i].ip == ip) {
			site = &zsn_lock_sites[i];
			break;
		}
	}
	spin_unlock_irqrestore(&zsn_lock_sites_lock, flags);
	return site;
}
#endif

void zsn_mutex_init(struct mutex *lock)
{
#ifdef CONFIG_DEBUG_LOCK_ALLOC
	struct zsn_lock_site *site = zsn_lock_site(_RET_IP_, "mutex");

	if (site) {
		__mutex_init(lock, site->name, &site->key);
		return;
	}
#endif
	mutex_init(lock);
}

#ifdef CONFIG_DEBUG_LOCK_ALLOC
/* With lock debugging the kernel exports only the _nested forms and makes
 * mutex_lock and mutex_lock_interruptible macros over them: the core's
 * calls land here instead. */
#undef mutex_lock
#undef mutex_lock_interruptible

void mutex_lock(struct mutex *lock)
{
	mutex_lock_nested(lock, 0);
}

int mutex_lock_interruptible(struct mutex *lock)
{
	return mutex_lock_interruptible_nested(lock, 0);
}
#endif

void zsn_init_rwsem(struct rw_semaphore *sem)
{
#ifdef CONFIG_DEBUG_LOCK_ALLOC
	struct zsn_lock_site *site = zsn_lock_site(_RET_IP_, "rwsem");

	if (site) {
		__init_rwsem(sem, site->name, &site->key);
		return;
	}
#endif
	init_rwsem(sem);
}

void zsn_init_waitqueue_head(struct wait_queue_head *wq)
{
	init_waitqueue_head(wq);
}

void zsn_init_completion(struct completion *x)
{
	init_completion(x);
}

void zsn_reinit_completion(struct completion *x)
{
	reinit_completion(x);
}

void zsn_ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst)
{
	ratelimit_state_init(rs, interval, burst);
}

void zsn_cond_resched(void)
{
	cond_resched();
}

/* The kernel's macros, with the core's condition called back each time the
 * waiter wakes; a condition that holds wins over a pending signal. */
int zsn_wait_event_interruptible(struct wait_queue_head *wq, bool (*cond)(void *arg), void *arg)
{
	return wait_event_interruptible(*wq, cond(arg));
}

long zsn_wait_event_interruptible_timeout(struct wait_queue_head *wq, bool (*cond)(void *arg),
					  void *arg, long timeout)
{
	return wait_event_interruptible_timeout(*wq, cond(arg), timeout);
}

/* wait_event_killable_timeout, out of the load average (an idle worker is
 * not load; the hung-task check passes killable sleepers over anyway) and
 * freezable. Since 6.1 the freezer freezes a TASK_FREEZABLE sleeper where it
 * sleeps; before, the sleeper told the freezer not to count it for the
 * length of the sleep. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 1, 0)
#define ZSN_KILLABLE_FREEZABLE (TASK_KILLABLE | TASK_NOLOAD | TASK_FREEZABLE)
#define zsn_freezable_sleep(timeout) schedule_timeout(timeout)
#else
#define ZSN_KILLABLE_FREEZABLE (TASK_KILLABLE | TASK_NOLOAD)
#define zsn_freezable_sleep(timeout) freezable_schedule_timeout_killable(timeout)
#endif

long zsn_wait_event_killable_freezable_timeout(struct wait_queue_head *wq, bool (*cond)(void *arg),
					       void *arg, long timeout)
{
	long __ret = timeout;

	might_sleep();
	if (!___wait_cond_timeout(cond(arg)))
		__ret = ___wait_event(*wq, ___wait_cond_timeout(cond(arg)), ZSN_KILLABLE_FREEZABLE, 0,
				      timeout, __ret = zsn_freezable_sleep(__ret));
	return __ret;
}

void zsn_wait_event_idle(struct wait_queue_head *wq, bool (*cond)(void *arg), void *arg)
{
	wait_event_idle(*wq, cond(arg));
}

long zsn_wait_event_idle_timeout(struct wait_queue_head *wq, bool (*cond)(void *arg), void *arg,
				 long timeout)
{
	return wait_event_idle_timeout(*wq, cond(arg), timeout);
}

unsigned long zsn_msecs_to_jiffies(unsigned int msecs)
{
	return msecs_to_jiffies(msecs);
}

unsigned long zsn_jiffies(void)
{
	return READ_ONCE(jiffies);
}
