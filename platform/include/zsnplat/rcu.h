/* Read-copy update: readers that take no lock and never block a writer, and
 * the lists they walk. A writer, serialised with other writers by a lock of
 * its own, unlinks an object, waits a grace period (synchronize_rcu) and only
 * then frees it; a reader that found the object inside a read-side critical
 * section may use it until rcu_read_unlock. A reader must not sleep; what it
 * needs beyond its section it pins with a reference taken inside it, with a
 * get that refuses an object already on its way out. */
#ifndef ZSNPLAT_RCU_H
#define ZSNPLAT_RCU_H
#include "types.h"
#include "list.h"

ZSN_BEGIN_DECLS
/* In the kernel these are static inlines; nested sections are allowed. */
void zsn_rcu_read_lock(void);
void zsn_rcu_read_unlock(void);
/* Returns once every read-side critical section that began before the call
 * has ended. Sleeps; never called inside a read-side section. */
void synchronize_rcu(void);
/* The check an RCU list walk makes at its start: complains (the home's way:
 * the model aborts, a kernel built with lock proving warns) when the caller
 * is not inside a read-side section. */
void zsn_rcu_reader_check(void);
ZSN_END_DECLS

static inline void rcu_read_lock(void) { zsn_rcu_read_lock(); }
static inline void rcu_read_unlock(void) { zsn_rcu_read_unlock(); }

/* Scoped read-side section. */
#ifdef __cplusplus
class rcu_read_guard {
public:
	rcu_read_guard() { zsn_rcu_read_lock(); }
	~rcu_read_guard() { zsn_rcu_read_unlock(); }
	rcu_read_guard(const rcu_read_guard &) = delete;
	rcu_read_guard &operator=(const rcu_read_guard &) = delete;
};
#endif

/* Publishes a pointer: whatever was stored into the object before is seen
 * by a reader that loads the pointer (rcu_assign_pointer). */
#define zsn_rcu_assign(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
/* Loads a published pointer (rcu_dereference). */
#define zsn_rcu_deref(p) __atomic_load_n(&(p), __ATOMIC_ACQUIRE)

/* The list operations of the kernel's rculist.h. Changes run under the
 * writers' lock; walks run inside a read-side section, concurrently with
 * changes. An entry deleted with list_del_rcu keeps its forward link for
 * the walkers still on it; it may be freed or linked again only after a
 * grace period. */
static inline void __list_add_rcu(struct list_head *n, struct list_head *prev, struct list_head *next)
{
	n->next = next;
	n->prev = prev;
	zsn_rcu_assign(prev->next, n);
	next->prev = n;
}

static inline void list_add_rcu(struct list_head *n, struct list_head *head)
{
	__list_add_rcu(n, head, head->next);
}

static inline void list_add_tail_rcu(struct list_head *n, struct list_head *head)
{
	__list_add_rcu(n, head->prev, head);
}

static inline void list_del_rcu(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
	entry->prev = ZSN_NULL;
}

/* Once an entry deleted with list_del_rcu is past its grace period: it
 * reads as linked nowhere again. */
static inline void list_rcu_retire(struct list_head *entry)
{
	INIT_LIST_HEAD(entry);
}

#define list_for_each_rcu(pos, head)                                                \
	for (zsn_rcu_reader_check(), pos = zsn_rcu_deref((head)->next); pos != (head); \
	     pos = zsn_rcu_deref(pos->next))

#endif
