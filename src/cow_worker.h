// The I/O worker: an agent thread lent to one session that serves the
// session's queue of requests against the backing file, chunk by chunk,
// through the agent's staging buffer.
#ifndef ZSN_COW_WORKER_H
#define ZSN_COW_WORKER_H

#include "zsn.h"
#include <zsndriver.h>

struct cow_session;
struct extent_map;
struct user_buffer;

// Turns the calling thread into the session's worker; returns when the
// session stops or fails and the queue is empty.
void runIOThread(qx_thread_info ti);
// Name, nice value, freezer and throttling flags of the worker thread; every
// signal of the agent process is ignored from then on.
void adjust_thread_properites(int id, int thread_id);

// One queued request, completed on return.
void processBIO(struct cow_session *cs, u64 *pos, struct user_buffer *ubread, struct user_buffer *ubwrite,
		struct extent_map *em, struct file *file, struct bio *bio);
// One single-page segment starting at device sector `sector`; rw 1 writes
// the backing file, 0 reads it. Bytes done.
unsigned int processBVEC(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
			 struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw,
			 sector_t sector, struct bio_vec *bvec);
// Whole-block path: bytes done.
unsigned int processBlocks(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
			   struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw,
			   sector_t sector, struct bio_vec *bvec);
// Block `blk` through its chunk's slot: bytes moved, or all ones when the
// chunk has no slot and none could be made.
unsigned int processBlock(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
			  struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw, u64 blk,
			  struct bio_vec *bvec);
// Sector path, 512 bytes at a time: bytes done, or all ones on a mapping
// failure.
unsigned int processSectors(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
			    struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw,
			    sector_t sector, struct bio_vec *bvec);
// The window a transfer of [file_pos, file_pos + len) goes through.
struct user_buffer *pickUB(struct cow_session *cs, u64 rw, loff_t file_pos, unsigned int len,
			   struct user_buffer *ubread, struct user_buffer *ubwrite);
// Zeroes `count` blocks of `size` bytes from `pos`: 1 done, 0 on failure.
int zeroBlocks(struct file *file, struct user_buffer *ub, loff_t pos, int size, int count);

// Command 39: the worker command. 0 when the worker has ended, 1 when the
// record could not be read.
int handel_RunIOThread(unsigned long arg);

// Hands a request to the session's worker. Once the worker has left for
// good nothing consumes the queue, so the request is then completed here
// with BLK_STS_IOERR (a carrier's completion frees its page). Safe in
// completion context; the caller holds a use of the session.
void worker_queue_bio(struct cow_session *cs, struct bio *bio);
// The same in two steps, for a caller with more to do first that someone
// waits for: queues (true), or completes the request as above (false); the
// wake-up must follow while the caller still holds its use of the session.
bool worker_enqueue_bio(struct cow_session *cs, struct bio *bio);
void worker_wake(struct cow_session *cs);
// Fails whatever is still queued once nothing can consume it.
void worker_close_queue(struct cow_session *cs);
// A failed session that no worker ever served: what is queued would wait
// for ever (an opener blocked on a read keeps the snapshot device open, so
// every stop fails; queued writes hang the stop's write-back), so the queue
// is closed and its requests fail now. Safe in completion context.
void worker_fail_unserved(struct cow_session *cs);

#endif
