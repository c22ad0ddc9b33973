// Write interception: the entry point of every intercepted disk, which holds
// a write back until every block it overwrites has its old contents
// preserved, and the block copy that preserves one block.
#ifndef ZSN_COW_WRITE_H
#define ZSN_COW_WRITE_H

#include "zsn.h"

struct cow_session;

// Context of one block copy, carried by the copy read.
struct cow_block_info {
	struct cow_session *cs;
	struct page *page;   // the page of the first block
	u64 blk;     // first block number within the session's device
	int tid;     // worker that writes the block; a session has one, index 0
	u32 count;   // consecutive blocks the one read copies, a page each
};

// At most this many runs of consecutive claimed blocks, and this many
// blocks, are copied per visit of a write; a write that needs more claims
// the rest on its next visit. Each run is copied by one read. None of a
// visit's copies is issued before the visit returns, so the copy pool keeps
// a reserve of one visit's reads.
#define COW_CLAIM_RUNS 16
#define COW_CLAIM_BLOCKS 64
#define COPY_POOL_SIZE COW_CLAIM_BLOCKS
// Blocks of a session claimed and not yet written by the worker (or given
// up): a write that would claim beyond this waits as a held write does, so
// carriers cannot pile up in memory while the backing file is slower than
// the source.
#define COW_QUEUE_LIMIT 1024
// Pages of written copies a session keeps for its next copies: a megabyte
// of 4 KiB blocks, a large write's worth.
#define COPY_PAGES_KEPT (COW_QUEUE_LIMIT / 4)

// The submit_bio of every intercepted disk's table.
void cow_request(struct bio *bio);
// Starts the copy of block `blk` of `cs` from `bdev`: 1 started, 0 failed
// (logged; nothing left allocated). The session's use is held until the
// copy completes. The caller has counted the copy in cs->copies_pending;
// the carrier's completion uncounts it, a failure leaves that to the
// caller.
int cow_block(struct cow_session *cs, u64 blk, struct block_device *bdev);
// Completion of a copy read: turns it into the carrier and queues it to
// the worker. Runs in completion context.
void copy_block_endIO(struct bio *bio);
// Completion of a carrier, once the worker has written the block.
void write_block_endIO(struct bio *bio);
// Frees the pages kept for the session's copies; nothing may copy any more.
void drain_copy_pages(struct cow_session *cs);
// Writes waiting on the submitting task's current submission list.
int current_outstanding_writes(void);
// Wakes the writes held asleep for room in cs's worker's queue, so that
// they look again: the session failed or is stopping.
void cow_wake_held_writes(struct cow_session *cs);

#endif
