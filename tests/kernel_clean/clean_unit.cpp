// A unit that uses only what a kernel module may: must pass.
#include <zsnplat/platform.h>
struct thing { spinlock_t lock; struct list_head list; int n; };
static LIST_HEAD(things);
template <typename T> static T twice(T v) { return v + v; }
int clean_unit_use(struct thing *t)
{
	spin_guard_irqsave g(&t->lock);
	list_add_tail(&t->list, &things);
	return twice(t->n);
}
