// Locks, wait queues, completions and sleeping, built like the kernel's on
// one sleep/wake core (sim::set_current_state / schedule_timeout /
// wake_up_task): a waiter queues itself, sets its state, and sleeps; a waker
// grants and wakes it. Each object's own bookkeeping is guarded by a host
// mutex that is never held across a sleep.
#include <sim/clock.h>
#include <sim/context.h>
#include <sim/lockdep.h>
#include <sim/task.h>
#include <zsnplat/sync.h>

#include <climits>
#include <new>

namespace sim {
namespace {

constexpr uint32_t SPIN_MAGIC = 0xdead4ead; // the kernel's spinlock debug magic
constexpr uint32_t SEM_MAGIC = 0x53454d41;
constexpr uint32_t MUTEX_MAGIC = 0x4d555458;
constexpr uint32_t RWSEM_MAGIC = 0x5257534d;
constexpr uint32_t WAITQ_MAGIC = 0x57414954;
constexpr uint32_t COMPL_MAGIC = 0x434f4d50;

thread_local char thread_token;
uintptr_t me() { return reinterpret_cast<uintptr_t>(&thread_token); }

// A sleeping task queued on an object; lives on the sleeper's stack.
struct Waiter {
	Waiter *next = nullptr, *prev = nullptr;
	bool queued = false;
	Task *task;
	bool granted = false;
	bool writer = false;
	explicit Waiter(Task *t) : task(t) {}
};

struct WaitList {
	Waiter *head = nullptr, *tail = nullptr;

	bool empty() const { return !head; }
	Waiter *front() const { return head; }
	void push(Waiter *w)
	{
		w->prev = tail;
		w->next = nullptr;
		if (tail)
			tail->next = w;
		else
			head = w;
		tail = w;
		w->queued = true;
	}
	void remove(Waiter *w)
	{
		if (!w->queued)
			return;
		if (w->prev)
			w->prev->next = w->next;
		else
			head = w->next;
		if (w->next)
			w->next->prev = w->prev;
		else
			tail = w->prev;
		w->next = w->prev = nullptr;
		w->queued = false;
	}
	Waiter *pop()
	{
		Waiter *w = head;
		if (w)
			remove(w);
		return w;
	}
};

// Grants a queued waiter: it leaves the list and is woken whatever its state.
void grant(WaitList &list, Waiter *w)
{
	list.remove(w);
	w->granted = true;
	wake_up_task(w->task, TASK_NORMAL);
}

// Every sleep of this file goes through here: whoever slept comes back with
// a fresh time slice, as a task the scheduler picks again does.
long sleep_timeout(long timeout)
{
	long left = schedule_timeout(timeout);
	new_time_slice();
	return left;
}

// Sleeps until `w` is granted, or until a signal when interruptible (then
// dequeues it and returns false). `lk` holds the object's mutex.
bool block(std::unique_lock<std::mutex> &lk, WaitList &list, Waiter &w, unsigned int state)
{
	for (;;) {
		if (w.granted)
			return true;
		w.task->wait_passes.fetch_add(1);
		if (signal_ends_sleep(w.task, state)) {
			list.remove(&w);
			return false;
		}
		set_current_state(state);
		lk.unlock();
		sleep_timeout(MAX_SCHEDULE_TIMEOUT);
		lk.lock();
	}
}

struct SpinModel {
	std::atomic<int> locked;
	uint32_t magic;
	std::atomic<uintptr_t> owner;
	std::atomic<unsigned int> usage;
	lockdep::Class *cls;
};
constexpr unsigned int USED_IN_IRQ = 1, USED_IRQS_ON = 2;

struct SemModel {
	uint32_t magic;
	std::mutex m;
	int count;
	WaitList waiters;
	// Validated only as a lock (initial count 1); its holder's list, since
	// any task may give a semaphore back.
	lockdep::Class *cls;
	lockdep::HeldList *holder;
};

struct MutexModel {
	uint32_t magic;
	std::mutex m;
	Task *owner;
	WaitList waiters;
	lockdep::Class *cls;
};

struct RwsemModel {
	uint32_t magic;
	std::mutex m;
	int readers;
	Task *writer;
	WaitList waiters;
	lockdep::Class *cls;
};

struct WaitqModel {
	uint32_t magic;
	std::mutex m;
	WaitList entries;
};

struct ComplModel {
	uint32_t magic;
	std::mutex m;
	unsigned int done;
	WaitList waiters;
};

template <class Model, class Storage> constexpr bool fits()
{
	return sizeof(Model) <= sizeof(Storage) && alignof(Model) <= alignof(Storage);
}
static_assert(fits<SpinModel, spinlock_t>());
static_assert(fits<SemModel, struct semaphore>());
static_assert(fits<MutexModel, struct mutex>());
static_assert(fits<RwsemModel, struct rw_semaphore>());
static_assert(fits<WaitqModel, wait_queue_head_t>());
static_assert(fits<ComplModel, struct completion>());

template <class Model> Model *checked(void *storage, uint32_t magic, const char *op, const char *what)
{
	Model *m = static_cast<Model *>(storage);
	if (m->magic != magic)
		bug("%s on an uninitialised %s (%p)", op, what, storage);
	return m;
}

SpinModel *spin(spinlock_t *l, const char *op) { return checked<SpinModel>(l, SPIN_MAGIC, op, "spinlock"); }
SemModel *sem(struct semaphore *s, const char *op) { return checked<SemModel>(s, SEM_MAGIC, op, "semaphore"); }
MutexModel *mtx(struct mutex *m, const char *op) { return checked<MutexModel>(m, MUTEX_MAGIC, op, "mutex"); }
RwsemModel *rws(struct rw_semaphore *s, const char *op) { return checked<RwsemModel>(s, RWSEM_MAGIC, op, "rw_semaphore"); }
WaitqModel *wq_of(wait_queue_head_t *w, const char *op) { return checked<WaitqModel>(w, WAITQ_MAGIC, op, "wait queue"); }
ComplModel *compl_of(struct completion *c, const char *op) { return checked<ComplModel>(c, COMPL_MAGIC, op, "completion"); }

// The class of a lock initialised at `site`, when locks are validated.
lockdep::Class *class_for(const void *lock, const void *site, lockdep::Kind kind)
{
	return lockdep::enabled() ? lockdep::class_of(lock, site, kind) : nullptr;
}

void spin_acquire(SpinModel *s, const char *op, const void *site)
{
	// Lockdep's irq-safety rule: a lock taken in interrupt context must never
	// be taken with interrupts on elsewhere, or the interrupt can deadlock
	// against its own CPU.
	unsigned int use = in_interrupt() ? USED_IN_IRQ : (irqs_disabled() ? 0 : USED_IRQS_ON);
	unsigned int all = s->usage.fetch_or(use) | use;
	if ((all & USED_IN_IRQ) && (all & USED_IRQS_ON))
		bug("inconsistent lock state: spinlock %p taken in interrupt context and with interrupts enabled (%s)",
		    (void *)s, op);
	if (s->owner.load() == me())
		bug("spinlock recursion: %s of a lock this thread holds (%p)", op, (void *)s);
	lockdep::acquire(s->cls, s, site, false);
	preempt_disable();
	int spins = 0;
	while (s->locked.exchange(1, std::memory_order_acquire)) {
		while (s->locked.load(std::memory_order_relaxed))
			if (++spins > 64)
				std::this_thread::yield();
	}
	s->owner.store(me());
}

void spin_release(SpinModel *s, const char *op)
{
	uintptr_t owner = s->owner.load();
	if (owner != me())
		bug("%s: spinlock %p %s", op, (void *)s, owner ? "held by another thread" : "already unlocked");
	lockdep::released(s);
	s->owner.store(0);
	s->locked.store(0, std::memory_order_release);
	preempt_enable();
}

// The kernel's wait_event loop, with the condition tested before a pending
// signal counts; returns 0 (or the jiffies left) or -ERESTARTSYS. An
// uninterruptible wait (wait_event_idle) does not look at signals, a
// killable one only at a kill. The model has neither a freezer nor a load
// average: TASK_FREEZABLE and TASK_NOLOAD are only kept in the state.
long wait_event(wait_queue_head_t *wq_head, zsn_wait_cond_fn cond, void *arg, long timeout, bool timed,
		unsigned int state, const char *what)
{
	might_sleep(what);
	long ret = timed ? timeout : 0;
	// ___wait_cond_timeout: true when done; a condition that turns true as
	// the time runs out still counts, with 1 jiffy left.
	auto done = [&] {
		bool c = cond(arg);
		if (!timed)
			return c;
		if (c && !ret)
			ret = 1;
		return c || !ret;
	};
	if (done())
		return ret;
	WaitqModel *wq = wq_of(wq_head, "wait_event_interruptible");
	Task *t = current_task();
	Waiter w(t);
	for (;;) {
		bool signalled = false;
		{
			std::lock_guard g(wq->m);
			t->wait_passes.fetch_add(1);
			if (signal_ends_sleep(t, state)) {
				wq->entries.remove(&w);
				signalled = true;
			} else {
				if (!w.queued)
					wq->entries.push(&w);
				set_current_state(state);
			}
		}
		if (done())
			break;
		if (signalled) {
			ret = -ERESTARTSYS;
			break;
		}
		ret = sleep_timeout(timed ? ret : MAX_SCHEDULE_TIMEOUT);
		if (!timed)
			ret = 0;
	}
	set_current_state(0);
	std::lock_guard g(wq->m);
	wq->entries.remove(&w);
	return ret;
}

unsigned long wait_for_common(struct completion *x, unsigned long timeout)
{
	might_sleep("wait_for_completion");
	ComplModel *c = compl_of(x, "wait_for_completion");
	long left = timeout > (unsigned long)MAX_SCHEDULE_TIMEOUT ? MAX_SCHEDULE_TIMEOUT : (long)timeout;
	std::unique_lock lk(c->m);
	if (!c->done) {
		Waiter w(current_task());
		do {
			if (!w.queued)
				c->waiters.push(&w);
			set_current_state(TASK_UNINTERRUPTIBLE);
			lk.unlock();
			left = sleep_timeout(left);
			lk.lock();
		} while (!c->done && left);
		c->waiters.remove(&w);
		if (!c->done)
			return (unsigned long)left;
	}
	if (c->done != UINT_MAX)
		c->done--;
	return left ? (unsigned long)left : 1;
}

void yield_after(const char *what)
{
	might_sleep(what);
	Task *t = current_task();
	bool sleeping;
	{
		std::lock_guard g(t->sched_lock);
		sleeping = t->state != 0;
	}
	if (sleeping) {
		sleep_timeout(MAX_SCHEDULE_TIMEOUT);
	} else {
		std::this_thread::yield();
		new_time_slice();
	}
}

} // namespace
} // namespace sim

using namespace sim;

extern "C" {

void zsn_spin_lock_init(spinlock_t *lock)
{
	SpinModel *s = new (lock) SpinModel;
	s->locked.store(0);
	s->owner.store(0);
	s->usage.store(0);
	s->cls = class_for(s, __builtin_return_address(0), lockdep::Kind::spinlock);
	s->magic = SPIN_MAGIC;
}

void zsn_spin_lock(spinlock_t *lock)
{
	spin_acquire(spin(lock, "spin_lock"), "spin_lock", __builtin_return_address(0));
}
void zsn_spin_unlock(spinlock_t *lock) { spin_release(spin(lock, "spin_unlock"), "spin_unlock"); }

unsigned long zsn_spin_lock_irqsave(spinlock_t *lock)
{
	SpinModel *s = spin(lock, "spin_lock_irqsave");
	unsigned long flags = local_irq_save();
	spin_acquire(s, "spin_lock_irqsave", __builtin_return_address(0));
	return flags;
}

void zsn_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
	spin_release(spin(lock, "spin_unlock_irqrestore"), "spin_unlock_irqrestore");
	local_irq_restore(flags);
}

void zsn_sema_init(struct semaphore *s, int val)
{
	SemModel *m = new (s) SemModel;
	m->count = val;
	m->waiters = WaitList{};
	m->cls = val == 1 ? class_for(m, __builtin_return_address(0), lockdep::Kind::semaphore) : nullptr;
	m->holder = nullptr;
	m->magic = SEM_MAGIC;
}

// A validated semaphore now belongs to the calling task.
static void sem_taken(SemModel *m)
{
	if (m->cls)
		m->holder = lockdep::current_list();
}

static int down_common(struct semaphore *s, unsigned int state, const char *op, const void *site)
{
	might_sleep(op);
	SemModel *m = sem(s, op);
	lockdep::acquire(m->cls, m, site, false);
	std::unique_lock lk(m->m);
	if (m->count > 0) {
		m->count--;
		sem_taken(m);
		return 0;
	}
	Waiter w(current_task());
	m->waiters.push(&w);
	// The kernel's semaphore answers a signal with -EINTR.
	if (!block(lk, m->waiters, w, state)) {
		lockdep::released(m);
		return -EINTR;
	}
	sem_taken(m);
	return 0;
}

void down(struct semaphore *s) { down_common(s, TASK_UNINTERRUPTIBLE, "down", __builtin_return_address(0)); }
int down_interruptible(struct semaphore *s)
{
	return down_common(s, TASK_INTERRUPTIBLE, "down_interruptible", __builtin_return_address(0));
}

int down_trylock(struct semaphore *s)
{
	SemModel *m = sem(s, "down_trylock");
	std::lock_guard g(m->m);
	if (m->count > 0) {
		m->count--;
		lockdep::acquire(m->cls, m, __builtin_return_address(0), true);
		sem_taken(m);
		return 0;
	}
	return 1;
}

void up(struct semaphore *s)
{
	SemModel *m = sem(s, "up");
	std::lock_guard g(m->m);
	if (m->holder) {
		lockdep::released_by(m->holder, m);
		m->holder = nullptr;
	}
	if (m->waiters.empty())
		m->count++;
	else
		grant(m->waiters, m->waiters.front());
}

void zsn_mutex_init(struct mutex *lock)
{
	MutexModel *m = new (lock) MutexModel;
	m->owner = nullptr;
	m->waiters = WaitList{};
	m->cls = class_for(m, __builtin_return_address(0), lockdep::Kind::mutex);
	m->magic = MUTEX_MAGIC;
}

static int mutex_common(struct mutex *lock, unsigned int state, const char *op, const void *site)
{
	might_sleep(op);
	MutexModel *m = mtx(lock, op);
	Task *self = current_task();
	std::unique_lock lk(m->m);
	if (m->owner == self)
		bug("possible recursive locking detected: %s of a mutex this task holds (%p)", op, (void *)lock);
	lk.unlock();
	lockdep::acquire(m->cls, m, site, false);
	lk.lock();
	if (!m->owner) {
		m->owner = self;
		return 0;
	}
	Waiter w(self);
	m->waiters.push(&w);
	// Ownership is handed to the first waiter by mutex_unlock.
	if (block(lk, m->waiters, w, state))
		return 0;
	lockdep::released(m);
	return -EINTR;
}

void mutex_lock(struct mutex *lock)
{
	mutex_common(lock, TASK_UNINTERRUPTIBLE, "mutex_lock", __builtin_return_address(0));
}
int mutex_lock_interruptible(struct mutex *lock)
{
	return mutex_common(lock, TASK_INTERRUPTIBLE, "mutex_lock_interruptible", __builtin_return_address(0));
}

void mutex_unlock(struct mutex *lock)
{
	MutexModel *m = mtx(lock, "mutex_unlock");
	std::lock_guard g(m->m);
	if (m->owner != current_task())
		bug("mutex_unlock of a mutex %s (%p)", m->owner ? "another task holds" : "nobody holds", (void *)lock);
	lockdep::released(m);
	Waiter *next = m->waiters.front();
	m->owner = next ? next->task : nullptr;
	if (next)
		grant(m->waiters, next);
}

void zsn_init_rwsem(struct rw_semaphore *s)
{
	RwsemModel *m = new (s) RwsemModel;
	m->readers = 0;
	m->writer = nullptr;
	m->waiters = WaitList{};
	m->cls = class_for(m, __builtin_return_address(0), lockdep::Kind::rwsem);
	m->magic = RWSEM_MAGIC;
}

// Hands the semaphore on in queue order: a writer alone, or a run of readers.
static void rwsem_grant_locked(RwsemModel *m)
{
	while (Waiter *w = m->waiters.front()) {
		if (w->writer) {
			if (!m->writer && m->readers == 0) {
				m->writer = w->task;
				grant(m->waiters, w);
			}
			return;
		}
		if (m->writer)
			return;
		m->readers++;
		grant(m->waiters, w);
	}
}

void down_read(struct rw_semaphore *s)
{
	might_sleep("down_read");
	RwsemModel *m = rws(s, "down_read");
	lockdep::acquire(m->cls, m, __builtin_return_address(0), false);
	std::unique_lock lk(m->m);
	// Readers queue behind a waiting writer, so writers are not starved.
	if (!m->writer && m->waiters.empty()) {
		m->readers++;
		return;
	}
	Waiter w(current_task());
	m->waiters.push(&w);
	block(lk, m->waiters, w, TASK_UNINTERRUPTIBLE);
}

void up_read(struct rw_semaphore *s)
{
	RwsemModel *m = rws(s, "up_read");
	std::lock_guard g(m->m);
	if (m->readers <= 0)
		bug("up_read of an rw_semaphore with no readers (%p)", (void *)s);
	m->readers--;
	lockdep::released(m);
	rwsem_grant_locked(m);
}

void down_write(struct rw_semaphore *s)
{
	might_sleep("down_write");
	RwsemModel *m = rws(s, "down_write");
	Task *self = current_task();
	std::unique_lock lk(m->m);
	if (m->writer == self)
		bug("possible recursive locking detected: down_write of an rw_semaphore this task holds (%p)", (void *)s);
	lk.unlock();
	lockdep::acquire(m->cls, m, __builtin_return_address(0), false);
	lk.lock();
	if (!m->writer && m->readers == 0 && m->waiters.empty()) {
		m->writer = self;
		return;
	}
	Waiter w(self);
	w.writer = true;
	m->waiters.push(&w);
	block(lk, m->waiters, w, TASK_UNINTERRUPTIBLE);
}

void up_write(struct rw_semaphore *s)
{
	RwsemModel *m = rws(s, "up_write");
	std::lock_guard g(m->m);
	if (m->writer != current_task())
		bug("up_write of an rw_semaphore %s (%p)", m->writer ? "another task holds" : "nobody holds", (void *)s);
	m->writer = nullptr;
	lockdep::released(m);
	rwsem_grant_locked(m);
}

void zsn_init_waitqueue_head(wait_queue_head_t *wq)
{
	WaitqModel *m = new (wq) WaitqModel;
	m->entries = WaitList{};
	m->magic = WAITQ_MAGIC;
}

int __wake_up(wait_queue_head_t *wq, unsigned int mode, int nr_exclusive, void *key)
{
	// Every waiter of the model's wait events is non-exclusive, so each one
	// whose state matches `mode` is woken, whatever nr_exclusive says; a
	// woken waiter leaves the queue (autoremove) and queues again if it
	// sleeps again.
	WaitqModel *m = wq_of(wq, "__wake_up");
	std::lock_guard g(m->m);
	for (Waiter *w = m->entries.front(); w;) {
		Waiter *next = w->next;
		if (wake_up_task(w->task, mode))
			m->entries.remove(w);
		w = next;
	}
	return 0;
}

int zsn_wait_event_interruptible(wait_queue_head_t *wq, zsn_wait_cond_fn cond, void *arg)
{
	return (int)wait_event(wq, cond, arg, 0, false, TASK_INTERRUPTIBLE, "wait_event_interruptible");
}

long zsn_wait_event_interruptible_timeout(wait_queue_head_t *wq, zsn_wait_cond_fn cond, void *arg, long timeout)
{
	return wait_event(wq, cond, arg, timeout, true, TASK_INTERRUPTIBLE, "wait_event_interruptible_timeout");
}

long zsn_wait_event_killable_freezable_timeout(wait_queue_head_t *wq, zsn_wait_cond_fn cond, void *arg,
					       long timeout)
{
	return wait_event(wq, cond, arg, timeout, true, TASK_KILLABLE | TASK_NOLOAD | TASK_FREEZABLE,
			  "wait_event_killable_freezable_timeout");
}

// TASK_IDLE is TASK_UNINTERRUPTIBLE with TASK_NOLOAD; the model has no load
// average to keep it out of.
void zsn_wait_event_idle(wait_queue_head_t *wq, zsn_wait_cond_fn cond, void *arg)
{
	wait_event(wq, cond, arg, 0, false, TASK_UNINTERRUPTIBLE, "wait_event_idle");
}

long zsn_wait_event_idle_timeout(wait_queue_head_t *wq, zsn_wait_cond_fn cond, void *arg, long timeout)
{
	return wait_event(wq, cond, arg, timeout, true, TASK_UNINTERRUPTIBLE, "wait_event_idle_timeout");
}

// Rounded up, as the kernel's: a wait of any milliseconds is at least a tick.
unsigned long zsn_msecs_to_jiffies(unsigned int msecs)
{
	return ((unsigned long)msecs * sim::clock::HZ + 999) / 1000;
}

void zsn_init_completion(struct completion *x)
{
	ComplModel *c = new (x) ComplModel;
	c->done = 0;
	c->waiters = WaitList{};
	c->magic = COMPL_MAGIC;
}

void zsn_reinit_completion(struct completion *x)
{
	ComplModel *c = compl_of(x, "reinit_completion");
	std::lock_guard g(c->m);
	c->done = 0;
}

void complete(struct completion *x)
{
	ComplModel *c = compl_of(x, "complete");
	std::lock_guard g(c->m);
	if (c->done != UINT_MAX)
		c->done++;
	if (Waiter *w = c->waiters.front())
		grant(c->waiters, w);
}

void complete_all(struct completion *x)
{
	ComplModel *c = compl_of(x, "complete_all");
	std::lock_guard g(c->m);
	c->done = UINT_MAX;
	while (Waiter *w = c->waiters.front())
		grant(c->waiters, w);
}

void wait_for_completion(struct completion *x) { wait_for_common(x, (unsigned long)MAX_SCHEDULE_TIMEOUT); }

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common(x, timeout);
}

void msleep(unsigned int msecs)
{
	might_sleep("msleep");
	// As the kernel: at least msecs, plus one jiffy for the partial tick.
	long timeout = (long)msecs + 1;
	while (timeout) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		timeout = sleep_timeout(timeout);
	}
}

void schedule(void) { yield_after("schedule"); }
// io_schedule_prepare flushes the task's plug: what waits in it may be what
// this task waits for.
void io_schedule(void)
{
	might_sleep("io_schedule");
	flush_plug(current_task());
	yield_after("io_schedule");
}

// The kernel's cond_resched is a sleeping call that gives up the processor
// only when the tick has flagged the task; otherwise it is a cheap check.
// It preempts rather than sleeps, so a state set before it does not put the
// task to sleep.
void zsn_cond_resched(void)
{
	might_sleep("cond_resched");
	if (!need_resched())
		return;
	std::this_thread::yield();
	new_time_slice();
}

unsigned long zsn_jiffies(void) { return sim::clock::jiffies(); }

void ktime_get_coarse_real_ts64(struct timespec64 *ts)
{
	int64_t sec;
	long nsec;
	sim::clock::realtime(&sec, &nsec);
	ts->tv_sec = sec;
	ts->tv_nsec = nsec;
}

} // extern "C"
