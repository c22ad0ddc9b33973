// Copies between kernel memory and the current task's user memory. A copy
// may fault in pages and sleep, so it is never allowed in atomic context.
#include <sim/context.h>
#include <sim/task.h>
#include <zsnplat/uaccess.h>

#include <cstring>

extern "C" {

unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
	sim::might_sleep("copy_from_user");
	sim::Process *p = sim::current_task()->process;
	size_t done = p->mm.copy_in(to, reinterpret_cast<uintptr_t>(from), n);
	// The kernel zero-fills what it could not copy, so no stale kernel
	// bytes survive in the destination.
	if (done < n)
		memset(static_cast<char *>(to) + done, 0, n - done);
	return n - done;
}

unsigned long _copy_to_user(void *to, const void *from, unsigned long n)
{
	sim::might_sleep("copy_to_user");
	sim::Process *p = sim::current_task()->process;
	return n - p->mm.copy_out(reinterpret_cast<uintptr_t>(to), from, n);
}

} // extern "C"
