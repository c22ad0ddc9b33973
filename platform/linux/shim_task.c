// SPDX-License-Identifier: GPL-2.0
/* The current task and the attributes the core reads or changes.
 *
 * __set_task_comm and ignore_signals are not exported, so their effect is
 * written out here under the locks they take themselves: the task lock for
 * the name, the process's signal lock for the dispositions. set_user_nice
 * and capable are the kernel's exports, called by the core directly. */
#include <linux/cgroup.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/sched/jobctl.h>
#include <linux/sched/signal.h>
#include <linux/sched/task.h>
#include <linux/signal.h>
#include <linux/string.h>
#include <linux/threads.h>

#include "shim.h"

struct task_struct *zsn_get_current(void)
{
	return current;
}

pid_t zsn_task_pid_nr(const struct task_struct *task)
{
	return task->pid;
}

pid_t zsn_task_tgid_nr(const struct task_struct *task)
{
	return task->tgid;
}

/* The idle task is its own parent; the ancestry walk ends there. */
struct task_struct *task_parent(const struct task_struct *task)
{
	struct task_struct *parent;

	rcu_read_lock();
	parent = rcu_dereference(task->real_parent);
	rcu_read_unlock();
	return parent == task ? NULL : parent;
}

const char *task_comm(const struct task_struct *task)
{
	return task->comm;
}

/* What __set_task_comm does, less its tracepoint and perf notification
 * (perf_event_comm is not exported either). */
void task_add_flags_and_name(struct task_struct *task, unsigned int add, const char *name)
{
	task_lock(task);
	task->flags |= add;
	strscpy_pad(task->comm, name, sizeof(task->comm));
	task_unlock(task);
}

/* The core calls these for itself: the sighand of the current task can only
 * change through its own exec, so it is stable here. SIGKILL and SIGSTOP
 * keep their action, as sigaction() keeps them for any user process: with
 * SIGKILL ignored, the agent could never be killed. */
void task_ignore_all_signals(struct task_struct *task)
{
	struct sighand_struct *sighand = task->sighand;
	int i;

	spin_lock_irq(&sighand->siglock);
	for (i = 0; i < _NSIG; i++)
		if (!sig_kernel_only(i + 1))
			sighand->action[i].sa.sa_handler = SIG_IGN;
	spin_unlock_irq(&sighand->siglock);
}

/* Drops the pending mark of signals that are now ignored. A kill (the SIGKILL
 * exit_group or exec queue on every other thread) and pending job-control or
 * freezer work keep it, as recalc_sigpending would: losing them would leave
 * the thread running once its process is gone. */
void task_clear_sigpending(struct task_struct *task)
{
	spin_lock_irq(&task->sighand->siglock);
	if (!__fatal_signal_pending(task) &&
	    !(task->jobctl & (JOBCTL_PENDING_MASK | JOBCTL_TRAP_FREEZE)) &&
	    !cgroup_task_frozen(task))
		clear_tsk_thread_flag(task, TIF_SIGPENDING);
	spin_unlock_irq(&task->sighand->siglock);
}

bool zsn_fatal_signal_pending(struct task_struct *task)
{
	return fatal_signal_pending(task);
}

int zsn_nr_cpus(void)
{
	return NR_CPUS;
}

void zsn_rcu_read_lock(void)
{
	rcu_read_lock();
}

void zsn_rcu_read_unlock(void)
{
	rcu_read_unlock();
}

/* The check list_for_each_entry_rcu makes: only a kernel built with
 * CONFIG_PROVE_RCU looks. */
void zsn_rcu_reader_check(void)
{
	RCU_LOCKDEP_WARN(!rcu_read_lock_held(), "zsn: RCU list walked outside an RCU read-side critical section");
}
