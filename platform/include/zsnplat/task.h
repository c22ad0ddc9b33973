/* The current task and the attributes the driver reads or changes. */
#ifndef ZSNPLAT_TASK_H
#define ZSNPLAT_TASK_H
#include "types.h"
#include "rcu.h"

struct task_struct;
typedef int (*get_task_ioprio_fn)(struct task_struct *task);

#define TASK_COMM_LEN 16
#define CAP_SYS_ADMIN 21

ZSN_BEGIN_DECLS
struct task_struct *zsn_get_current(void);
pid_t zsn_task_pid_nr(const struct task_struct *task);
pid_t zsn_task_tgid_nr(const struct task_struct *task);
/* Parent for ancestry walks (real_parent); null when there is none. Only
 * inside an RCU read section (rcu.h): tasks reached through it stay valid
 * until the section ends, even when they exit meanwhile. */
struct task_struct *task_parent(const struct task_struct *task);
const char *task_comm(const struct task_struct *task);
/* Under the task lock: flags |= add, comm := name (truncated to 15). */
void task_add_flags_and_name(struct task_struct *task, unsigned int add, const char *name);
void set_user_nice(struct task_struct *task, long nice);
/* Every one of the 64 dispositions of the task's process set to ignore,
 * but SIGKILL's and SIGSTOP's, which no user process can ignore, under the
 * process's signal lock. */
void task_ignore_all_signals(struct task_struct *task);
void task_clear_sigpending(struct task_struct *task);
/* A kill is pending (SIGKILL, as exit_group and exec queue it on every
 * other thread of the process whatever the dispositions): it stays until
 * the task exits, so every interruptible wait returns at once. */
bool zsn_fatal_signal_pending(struct task_struct *task);
bool capable(int cap);
/* The kernel build's NR_CPUS. */
int zsn_nr_cpus(void);
ZSN_END_DECLS

/* The kernel's names for the calls above; in the kernel these are static
 * inlines or macros, so the home provides them under names of its own. */
static inline struct task_struct *get_current(void) { return zsn_get_current(); }
static inline pid_t task_pid_nr(const struct task_struct *task) { return zsn_task_pid_nr(task); }
static inline pid_t task_tgid_nr(const struct task_struct *task) { return zsn_task_tgid_nr(task); }
static inline bool fatal_signal_pending(struct task_struct *task) { return zsn_fatal_signal_pending(task); }

#endif
