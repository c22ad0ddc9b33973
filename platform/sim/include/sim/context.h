// Execution-context checks of the model: what the kernel's atomic-sleep
// debugging would catch. A sleeping call made while a spinlock is held or in
// a completion's interrupt context aborts the process with a clear message.
#ifndef SIM_CONTEXT_H
#define SIM_CONTEXT_H

namespace sim {

// Aborts ("BUG: sleeping function called from invalid context: <what> ...")
// when the calling thread holds a spinlock or runs in interrupt context.
void might_sleep(const char *what);
bool in_atomic();
bool in_interrupt();
// True between spin_lock_irqsave and the matching restore, and in IrqScope.
bool irqs_disabled();

// RCU read-side sections the calling thread is inside (rcu.cpp).
int rcu_read_depth();
// Grace periods begun so far (each synchronize_rcu begins one).
unsigned long rcu_grace_periods_begun();

// Spinlock nesting of the calling thread (spin_lock* raise, unlock lowers).
void preempt_disable();
void preempt_enable();
int preempt_count();

// Local interrupt state of the calling thread; the token is what
// spin_lock_irqsave hands back (0x200, the x86 IF bit, when interrupts were on).
unsigned long local_irq_save();
void local_irq_restore(unsigned long flags);

// The calling task's time slice, in host time. The kernel's tick flags a
// task for rescheduling once it has run a slice without sleeping or giving
// up the processor; cond_resched yields only then.
constexpr unsigned long TIME_SLICE_NS = 1000000;
// True once the calling task has run a whole slice since its last sleep or
// yield (or since it started on this thread).
bool need_resched();
// The calling task starts a fresh slice: it has just slept or yielded.
void new_time_slice();

// Prints a kernel-style "BUG: ..." report of the calling context to stderr
// and aborts. For model checks that catch driver faults.
[[noreturn]] void bug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Marks the calling thread as running completions in interrupt context.
class IrqScope {
public:
	IrqScope();
	~IrqScope();
	IrqScope(const IrqScope &) = delete;
	IrqScope &operator=(const IrqScope &) = delete;
};

} // namespace sim

#endif
