// Worker identity: the thread ids of the I/O workers, so that the write
// interception can let a worker's own writes through untouched.
#ifndef ZSN_COW_PIDS_H
#define ZSN_COW_PIDS_H

#include "zsn.h"

struct cow_session;

// One registered worker thread, linked on cow_pids_list.
struct cow_pid_tracker {
	int pid; // thread id (not the thread-group id)
	struct list_head list;
};

// Registers the calling thread; 0 registered (or already was), 1 when the
// tracker could not be allocated (the registry is then unchanged).
int add_cow_thread(void);
// Forgets the calling thread; harmless when it was never registered.
void remove_cow_thread(void);
// 1 when the calling thread is a registered worker, else 0.
int is_cow_thread(void);
// 1 when the request is a worker's own I/O. Only the submitting thread
// decides; neither argument is looked at.
int is_cow_file_for_any_session(struct list_head *sessions, struct bio *bio);
// Index of the worker serving a block: a session has a single worker.
int calc_thread_id(struct cow_session *cs, u64 blk);

#endif
