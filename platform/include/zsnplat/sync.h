/* Locks, wait queues, completions, sleeping and the clock. */
#ifndef ZSNPLAT_SYNC_H
#define ZSNPLAT_SYNC_H
#include "storage.h"

typedef ZSN_STORAGE_STRUCT(zsn_spinlock, ZSN_SPINLOCK_SIZE, ZSN_SPINLOCK_ALIGN) spinlock_t;
ZSN_STORAGE_STRUCT(semaphore, ZSN_SEMAPHORE_SIZE, ZSN_SEMAPHORE_ALIGN);
ZSN_STORAGE_STRUCT(mutex, ZSN_MUTEX_SIZE, ZSN_MUTEX_ALIGN);
ZSN_STORAGE_STRUCT(rw_semaphore, ZSN_RWSEM_SIZE, ZSN_RWSEM_ALIGN);
ZSN_STORAGE_STRUCT(wait_queue_head, ZSN_WAITQ_SIZE, ZSN_WAITQ_ALIGN);
typedef struct wait_queue_head wait_queue_head_t;
ZSN_STORAGE_STRUCT(completion, ZSN_COMPLETION_SIZE, ZSN_COMPLETION_ALIGN);

struct timespec64 {
	s64 tv_sec;
	long tv_nsec;
};

#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)

/* A wait condition, evaluated by the waiter each time it is woken. */
typedef bool (*zsn_wait_cond_fn)(void *arg);

ZSN_BEGIN_DECLS
void zsn_spin_lock_init(spinlock_t *lock);
void zsn_spin_lock(spinlock_t *lock);
void zsn_spin_unlock(spinlock_t *lock);
unsigned long zsn_spin_lock_irqsave(spinlock_t *lock);
void zsn_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);

void zsn_sema_init(struct semaphore *sem, int val);
void down(struct semaphore *sem);
int down_interruptible(struct semaphore *sem);
int down_trylock(struct semaphore *sem);
void up(struct semaphore *sem);

void zsn_mutex_init(struct mutex *lock);
void mutex_lock(struct mutex *lock);
int mutex_lock_interruptible(struct mutex *lock);
void mutex_unlock(struct mutex *lock);

void zsn_init_rwsem(struct rw_semaphore *sem);
void down_read(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);

void zsn_init_waitqueue_head(wait_queue_head_t *wq);
/* Returns how many exclusive waiters were woken (the kernel since 6.1.y). */
int __wake_up(wait_queue_head_t *wq, unsigned int mode, int nr_exclusive, void *key);
/* As the kernel's macros: 0 when woken by the condition, -ERESTARTSYS when
 * a signal ended the wait. */
int zsn_wait_event_interruptible(wait_queue_head_t *wq, zsn_wait_cond_fn cond, void *arg);
/* 0 on time-out with the condition false, else the jiffies left (at least
 * 1); -ERESTARTSYS on a signal. */
long zsn_wait_event_interruptible_timeout(wait_queue_head_t *wq, zsn_wait_cond_fn cond, void *arg,
					  long timeout);
/* The kernel's wait_event_idle: sleeps until the condition holds, deaf to
 * signals, counted neither as load nor as a hung task however long. */
void zsn_wait_event_idle(wait_queue_head_t *wq, zsn_wait_cond_fn cond, void *arg);
/* The kernel's wait_event_idle_timeout: as above, for at most `timeout`
 * jiffies; 0 on time-out with the condition false, else the jiffies left
 * (at least 1). */
long zsn_wait_event_idle_timeout(wait_queue_head_t *wq, zsn_wait_cond_fn cond, void *arg, long timeout);
/* Sleeps TASK_KILLABLE | TASK_NOLOAD | TASK_FREEZABLE for at most `timeout`
 * jiffies: only a kill ends the wait early (-ERESTARTSYS); any other pending
 * signal, a job-control stop among them, leaves the sleep alone. Counted
 * neither as load nor as a hung task, as an interruptible sleeper is not;
 * the freezer freezes a freezable task where it sleeps. 0 on time-out with
 * the condition false, else the jiffies left (at least 1). */
long zsn_wait_event_killable_freezable_timeout(wait_queue_head_t *wq, zsn_wait_cond_fn cond, void *arg,
					       long timeout);
unsigned long zsn_msecs_to_jiffies(unsigned int msecs);

void zsn_init_completion(struct completion *x);
void zsn_reinit_completion(struct completion *x);
void complete(struct completion *x);
void complete_all(struct completion *x);
void wait_for_completion(struct completion *x);
/* 0 on time-out, else the jiffies left (at least 1). */
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);

void msleep(unsigned int msecs);
void schedule(void);
void io_schedule(void);
void zsn_cond_resched(void);
unsigned long zsn_jiffies(void);
void ktime_get_coarse_real_ts64(struct timespec64 *ts);
ZSN_END_DECLS

/* The kernel's names for the calls above; in the kernel these are static
 * inlines or macros, so the home provides them under names of its own. */
/* The kernel's lock initialisers are macros, so each place that initialises
 * a lock gives it a class of its own for lock validation; these are forced
 * inline so that the call site stays the caller's. */
#define ZSN_INIT_SITE static inline __attribute__((always_inline))
ZSN_INIT_SITE void spin_lock_init(spinlock_t *lock) { zsn_spin_lock_init(lock); }
ZSN_INIT_SITE void sema_init(struct semaphore *sem, int val) { zsn_sema_init(sem, val); }
ZSN_INIT_SITE void mutex_init(struct mutex *lock) { zsn_mutex_init(lock); }
ZSN_INIT_SITE void init_rwsem(struct rw_semaphore *sem) { zsn_init_rwsem(sem); }
static inline void spin_lock(spinlock_t *lock) { zsn_spin_lock(lock); }
static inline void spin_unlock(spinlock_t *lock) { zsn_spin_unlock(lock); }
static inline void init_waitqueue_head(wait_queue_head_t *wq) { zsn_init_waitqueue_head(wq); }
static inline void init_completion(struct completion *x) { zsn_init_completion(x); }
static inline void reinit_completion(struct completion *x) { zsn_reinit_completion(x); }
static inline void cond_resched(void) { zsn_cond_resched(); }

#define spin_lock_irqsave(lock, flags) do { (flags) = zsn_spin_lock_irqsave(lock); } while (0)
#define spin_unlock_irqrestore(lock, flags) zsn_spin_unlock_irqrestore(lock, flags)
#define wake_up(wq) __wake_up(wq, TASK_NORMAL, 1, ZSN_NULL)
#define wake_up_all(wq) __wake_up(wq, TASK_NORMAL, 0, ZSN_NULL)
#define wake_up_interruptible(wq) __wake_up(wq, TASK_INTERRUPTIBLE, 1, ZSN_NULL)
#define wake_up_interruptible_all(wq) __wake_up(wq, TASK_INTERRUPTIBLE, 0, ZSN_NULL)

#ifdef __cplusplus
/* Waits on a C++ callable; the trampoline keeps the platform call C-shaped. */
template <class F> static inline bool zsn_cond_trampoline(void *arg) { return (*static_cast<F *>(arg))(); }
template <class F> static inline int wait_event_interruptible(wait_queue_head_t *wq, F cond)
{
	return zsn_wait_event_interruptible(wq, zsn_cond_trampoline<F>, &cond);
}
template <class F> static inline void wait_event_idle(wait_queue_head_t *wq, F cond)
{
	zsn_wait_event_idle(wq, zsn_cond_trampoline<F>, &cond);
}
template <class F> static inline long wait_event_idle_timeout(wait_queue_head_t *wq, F cond, long timeout)
{
	return zsn_wait_event_idle_timeout(wq, zsn_cond_trampoline<F>, &cond, timeout);
}
template <class F>
static inline long wait_event_killable_freezable_timeout(wait_queue_head_t *wq, F cond, long timeout)
{
	return zsn_wait_event_killable_freezable_timeout(wq, zsn_cond_trampoline<F>, &cond, timeout);
}
template <class F>
static inline long wait_event_interruptible_timeout(wait_queue_head_t *wq, F cond, long timeout)
{
	return zsn_wait_event_interruptible_timeout(wq, zsn_cond_trampoline<F>, &cond, timeout);
}

/* Scoped holders: release in reverse order on every return path. */
class spin_guard_irqsave {
public:
	explicit spin_guard_irqsave(spinlock_t *l) : lock_(l) { flags_ = zsn_spin_lock_irqsave(l); }
	~spin_guard_irqsave() { zsn_spin_unlock_irqrestore(lock_, flags_); }
	spin_guard_irqsave(const spin_guard_irqsave &) = delete;
	spin_guard_irqsave &operator=(const spin_guard_irqsave &) = delete;
private:
	spinlock_t *lock_;
	unsigned long flags_;
};

class mutex_guard {
public:
	explicit mutex_guard(struct mutex *l) : lock_(l) { mutex_lock(l); }
	~mutex_guard() { mutex_unlock(lock_); }
	mutex_guard(const mutex_guard &) = delete;
	mutex_guard &operator=(const mutex_guard &) = delete;
private:
	struct mutex *lock_;
};
#endif

#endif
