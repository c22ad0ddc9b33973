// Atomic-context tracking per host thread: spinlock nesting, interrupt
// state and interrupt context, the checks a sleeping call makes, and the
// time slice cond_resched looks at.
#include <sim/context.h>
#include <sim/symbols.h>
#include <sim/task.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <execinfo.h>

namespace sim {
namespace {

struct ThreadContext {
	int preempt = 0;        // spinlock / preempt_disable nesting
	int irq = 0;            // IrqScope nesting
	bool irqs_off = false;  // local interrupts disabled
	// A task runs on one thread at a time, so its running slice lives with
	// the thread; a different task here means a switch, hence a new slice.
	const Task *slice_task = nullptr;
	uint64_t slice_start = 0;   // processor ns of the thread
	// Host monotonic ns before which the slice cannot have run out: a
	// thread uses at most as much processor time as the wall clock moves,
	// so until then the processor clock (a system call) need not be read.
	uint64_t slice_check = 0;
};
thread_local ThreadContext ctx;

constexpr unsigned long X86_EFLAGS_IF = 0x200;

// A task's slice is processor time it used, as the scheduler counts it:
// time the host spent running other threads does not use it up.
uint64_t task_cpu_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

// The host's monotonic clock, read without a system call (vDSO).
uint64_t wall_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

void start_slice(const Task *t)
{
	ctx.slice_task = t;
	ctx.slice_start = task_cpu_ns();
	ctx.slice_check = wall_ns() + TIME_SLICE_NS;
}

[[noreturn]] void vbug(const char *fmt, va_list ap)
{
	char msg[512];
	vsnprintf(msg, sizeof(msg), fmt, ap);
	Task *t = current_task();
	fprintf(stderr, "BUG: %s\n", msg);
	fprintf(stderr, "in_atomic(): %d, irqs_disabled(): %d, in_interrupt(): %d, pid: %d, name: %s\n",
		ctx.preempt > 0, ctx.irqs_off || ctx.irq > 0, ctx.irq > 0, t->pid, t->comm.c_str());
	void *frames[32];
	int n = backtrace(frames, 32);
	fprintf(stderr, "Call trace:\n");
	for (int i = 1; i < n; i++)
		fprintf(stderr, " %s\n", symbols::caller_name(frames[i]).c_str());
	fflush(stderr);
	abort();
}

} // namespace

void bug(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vbug(fmt, ap);
}

void might_sleep(const char *what)
{
	if (ctx.preempt > 0 || ctx.irq > 0 || ctx.irqs_off)
		bug("sleeping function called from invalid context: %s", what);
}

bool in_atomic() { return ctx.preempt > 0 || ctx.irq > 0; }
bool in_interrupt() { return ctx.irq > 0; }
bool irqs_disabled() { return ctx.irqs_off || ctx.irq > 0; }

void preempt_disable() { ctx.preempt++; }

void preempt_enable()
{
	if (ctx.preempt <= 0)
		bug("preempt count underflow (unlock without lock?)");
	ctx.preempt--;
}

int preempt_count() { return ctx.preempt; }

unsigned long local_irq_save()
{
	unsigned long flags = ctx.irqs_off ? 0 : X86_EFLAGS_IF;
	ctx.irqs_off = true;
	return flags;
}

void local_irq_restore(unsigned long flags) { ctx.irqs_off = !(flags & X86_EFLAGS_IF); }

// The kernel's test is one flag the tick set; the model's costs a read of
// the wall clock until a slice of wall time has passed, and only then one
// of the thread's processor clock. Time the host gave other threads moves
// the wall clock only, so the next look is put off by what is left.
bool need_resched()
{
	const Task *t = current_task();
	if (ctx.slice_task != t) {
		start_slice(t);
		return false;
	}
	const uint64_t wall = wall_ns();
	if (wall < ctx.slice_check)
		return false;
	const uint64_t used = task_cpu_ns() - ctx.slice_start;
	if (used >= TIME_SLICE_NS)
		return true;
	ctx.slice_check = wall + (TIME_SLICE_NS - used);
	return false;
}

void new_time_slice() { start_slice(current_task()); }

IrqScope::IrqScope() { ctx.irq++; }
IrqScope::~IrqScope() { ctx.irq--; }

} // namespace sim
