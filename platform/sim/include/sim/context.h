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

// Spinlock nesting of the calling thread (spin_lock* raise, unlock lowers).
void preempt_disable();
void preempt_enable();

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
