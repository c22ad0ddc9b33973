/* This module's own reference, and the wait that makes its removal safe
 * while tasks may still be about to run its code. */
#ifndef ZSNPLAT_MODULE_H
#define ZSNPLAT_MODULE_H
#include "types.h"

ZSN_BEGIN_DECLS
/* A reference on this module (THIS_MODULE): while any is held, the kernel
 * refuses to remove it. */
void zsn_module_get(void);
void zsn_module_put(void);
/* Tasks RCU: returns once every task has made a voluntary context switch,
 * or been in user mode or idle, since the call. A task preempted inside a
 * few instructions that do not sleep is past them afterwards; a task that
 * was already asleep is not waited for. Sleeps. */
void synchronize_rcu_tasks(void);
/* The same, waited for at most `timeout_ms`: 0 when the grace period
 * ended, -ETIMEDOUT when a task that never switches held it up (it ends
 * later, unobserved), -ENOMEM. Sleeps. */
int zsn_rcu_tasks_wait(unsigned int timeout_ms);
ZSN_END_DECLS

#endif
