/* Intrusive doubly linked list with the kernel's list_head shape. Plain data,
 * identical in both homes. As in the kernel, the forward links are stored
 * whole (WRITE_ONCE), so a walker that does not hold the list's lock (see
 * rcu.h) never sees half a pointer. */
#ifndef ZSNPLAT_LIST_H
#define ZSNPLAT_LIST_H
#include "types.h"

struct list_head {
	struct list_head *next, *prev;
};

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

#define ZSN_LIST_STORE(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
	ZSN_LIST_STORE(list->next, list);
	list->prev = list;
}

static inline void __list_add(struct list_head *n, struct list_head *prev, struct list_head *next)
{
	next->prev = n;
	n->next = next;
	n->prev = prev;
	ZSN_LIST_STORE(prev->next, n);
}

static inline void list_add(struct list_head *n, struct list_head *head) { __list_add(n, head, head->next); }
static inline void list_add_tail(struct list_head *n, struct list_head *head) { __list_add(n, head->prev, head); }

static inline void __list_del(struct list_head *prev, struct list_head *next)
{
	next->prev = prev;
	ZSN_LIST_STORE(prev->next, next);
}

static inline void list_del(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
	ZSN_LIST_STORE(entry->next, (struct list_head *)ZSN_NULL);
	entry->prev = ZSN_NULL;
}

static inline void list_del_init(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
	INIT_LIST_HEAD(entry);
}

static inline void list_move_tail(struct list_head *entry, struct list_head *head)
{
	__list_del(entry->prev, entry->next);
	list_add_tail(entry, head);
}

static inline bool list_empty(const struct list_head *head)
{
	return __atomic_load_n(&head->next, __ATOMIC_ACQUIRE) == head;
}

/* True when an entry that was initialised, or deleted with list_del_init,
 * is linked nowhere. */
static inline bool list_unlinked(const struct list_head *entry)
{
	return entry->next == ZSN_NULL || entry->next == entry;
}

#define zsn_offsetof(type, member) __builtin_offsetof(type, member)
#define container_of(ptr, type, member) \
	((type *)((char *)(ptr) - zsn_offsetof(type, member)))
#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)

/* Walk with a cursor that survives deletion of the current entry. */
#define list_for_each_safe(pos, n, head) \
	for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
#define list_for_each(pos, head) \
	for (pos = (head)->next; pos != (head); pos = pos->next)

#endif
