// The snapshot device's request path: reads and writes of zsn<N>, block by
// block, from the source device or through the session's worker.
#ifndef ZSN_COW_VIRT_H
#define ZSN_COW_VIRT_H

#include "zsn.h"

struct cow_session;
struct io_thread;

// Context of a read redirected to the source device.
struct forward_info {
	struct cow_session *cs;
	u64 blk;                 // the first block whose reading bit the read holds
	u64 count;               // and how many blocks from it
	bio_end_io_t end_io;     // the request's own completion, restored at the end
	void *private_;          // the request's own bi_private
	// A chain's parent is read through a clone: the request, completed
	// when the clone is. Null when the request itself was redirected.
	struct bio *bio;
};

// Entry point of every snapshot device (its operations table's submit_bio).
void virt_request(struct bio *bio);
// A request by direction: a read is cut where its blocks' state changes,
// a write at block boundaries.
void _virt_request(struct cow_session *cs, struct block_device *target_disk, struct bio *bio);
void _virt_request_read(struct cow_session *cs, struct block_device *target_disk, struct bio *bio);
void _virt_request_write(struct cow_session *cs, struct block_device *target_disk, struct bio *bio);
// Queues the request to the worker; a write makes its block preserved.
void _virt_request_submit(struct cow_session *cs, u64 blk, struct bio *bio);
// Appends the request to the worker's queue and wakes the worker.
void submit(struct cow_session *cs, struct io_thread *iot, struct bio *bio);
// Redirects a read of `count` untouched blocks from `blk`, whose reading
// bits it holds, to the source device.
void _virt_request_forward(struct cow_session *cs, struct block_device *target_disk, u64 blk, u64 count,
			   struct bio *bio);
// Completion of a redirected read (the request or its clone).
void forward_endIO(struct bio *read);

#endif
