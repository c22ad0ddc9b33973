// Registry of worker thread ids. The lock is held only for the list walk:
// trackers are allocated before it is taken and freed after it is dropped.
#include "cow.h"
#include "cow_pids.h"

static int current_thread_id(void)
{
	return task_pid_nr(get_current());
}

int add_cow_thread(void)
{
	struct cow_pid_tracker *tracker =
		static_cast<struct cow_pid_tracker *>(kmalloc(sizeof(*tracker), GFP_KERNEL));
	if (!tracker)
		return 1;
	tracker->pid = current_thread_id();

	bool known = false;
	{
		spin_guard_irqsave guard(&cow_thread_lock);
		struct list_head *it;
		list_for_each(it, &cow_pids_list) {
			if (list_entry(it, struct cow_pid_tracker, list)->pid == tracker->pid) {
				known = true;
				break;
			}
		}
		if (!known)
			list_add_tail(&tracker->list, &cow_pids_list);
	}
	if (known)
		kfree(tracker);
	return 0;
}

void remove_cow_thread(void)
{
	const int pid = current_thread_id();
	struct list_head gone;
	INIT_LIST_HEAD(&gone);
	{
		spin_guard_irqsave guard(&cow_thread_lock);
		struct list_head *it, *next;
		list_for_each_safe(it, next, &cow_pids_list) {
			if (list_entry(it, struct cow_pid_tracker, list)->pid == pid)
				list_move_tail(it, &gone);
		}
	}
	struct list_head *it, *next;
	list_for_each_safe(it, next, &gone) {
		list_del(it);
		kfree(list_entry(it, struct cow_pid_tracker, list));
	}
}

int is_cow_thread(void)
{
	const int pid = current_thread_id();
	spin_guard_irqsave guard(&cow_thread_lock);
	struct list_head *it;
	list_for_each(it, &cow_pids_list) {
		if (list_entry(it, struct cow_pid_tracker, list)->pid == pid)
			return 1;
	}
	return 0;
}

int is_cow_file_for_any_session(struct list_head *sessions, struct bio *bio)
{
	return is_cow_thread() ? 1 : 0;
}

int calc_thread_id(struct cow_session *cs, u64 blk)
{
	return 0;
}
