// Atomic-context tracking per host thread: spinlock nesting, interrupt
// state and interrupt context, and the checks a sleeping call makes.
#include <sim/context.h>
#include <sim/symbols.h>
#include <sim/task.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <execinfo.h>

namespace sim {
namespace {

struct ThreadContext {
	int preempt = 0;        // spinlock / preempt_disable nesting
	int irq = 0;            // IrqScope nesting
	bool irqs_off = false;  // local interrupts disabled
};
thread_local ThreadContext ctx;

constexpr unsigned long X86_EFLAGS_IF = 0x200;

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

IrqScope::IrqScope() { ctx.irq++; }
IrqScope::~IrqScope() { ctx.irq--; }

} // namespace sim
