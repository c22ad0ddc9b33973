// Registry of worker thread ids. Every write asks it, so it is read inside
// an RCU read section; the lock serialises the changes, trackers are
// allocated before it is taken and freed a grace period after their unlink.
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
			list_add_tail_rcu(&tracker->list, &cow_pids_list);
	}
	if (known)
		kfree(tracker);
	return 0;
}

void remove_cow_thread(void)
{
	const int pid = current_thread_id();
	struct cow_pid_tracker *gone = nullptr;
	{
		// add_cow_thread never lists a thread twice.
		spin_guard_irqsave guard(&cow_thread_lock);
		struct list_head *it;
		list_for_each(it, &cow_pids_list) {
			struct cow_pid_tracker *t = list_entry(it, struct cow_pid_tracker, list);
			if (t->pid == pid) {
				list_del_rcu(it);
				gone = t;
				break;
			}
		}
	}
	if (!gone)
		return;
	synchronize_rcu();
	kfree(gone);
}

int is_cow_thread(void)
{
	const int pid = current_thread_id();
	rcu_read_guard guard;
	struct list_head *it;
	list_for_each_rcu(it, &cow_pids_list) {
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
