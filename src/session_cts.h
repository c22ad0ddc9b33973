// Change-tracking sessions: one per tracked device, living from the first
// snapshot that asks for tracking until unload, so that writes between
// snapshots keep being recorded.
#ifndef ZSN_SESSION_CTS_H
#define ZSN_SESSION_CTS_H

#include "zsn.h"

struct saved_sb;
struct cow_session;

struct ct_session {
	zsn_dev_t dev;
	int major;
	int first_minor;
	sector_t start_sect;
	sector_t nr_sects;
	// The disk's own sequence number: a disk added again after a removal
	// has the same numbers and another diskseq, and nothing of it was
	// recorded here.
	u64 diskseq;
	// 1 once the disk is known removed; never lowered. Its loss counts
	// until a fetch has told the agent, as any loss does; after that the
	// session no longer speaks for anything.
	atomic_t gone;
	atomic_t missed_write;
	atomic_t started;
	atomic_t reset;
	atomic_t mapped;
	struct saved_sb *ssb;
	struct list_head list;
	// Raised (to the loss's stamp) with every raise of missed_write and
	// lowered only once a fetch has told the agent tracking 0: a start clears
	// missed_write, and without the latch the loss before it would go
	// unreported.
	atomic_t lost;
	// Holders of a lookup of this session that may still record into it;
	// unload waits for them before freeing.
	atomic_t inflight;
};

// Load: the wait of stop_all_cts.
void cts_init(void);
struct ct_session *alloc_cts_session(void);
void populate_cts_cs(struct cow_session *cs, struct ct_session *cts);
struct ct_session *get_cts_session_cs(struct cow_session *cs);
struct ct_session *get_cts_session_bio(struct bio *bio);
// The session tracks a device of this disk (not of an earlier disk that had
// its numbers).
bool cts_on_disk(const struct ct_session *cts, const struct gendisk *disk);
// Marks the sessions of removed disks gone, their loss latched for the
// next fetch.
void cts_note_removed_disks(void);
// The tracked device's own share of a write of `nsect` sectors at disk
// sector `s`, clipped at both of its ends: false when it holds none of it;
// else its first sector (counted from the device's start) and its length.
bool cts_share(const struct ct_session *cts, sector_t s, u64 nsect, sector_t *first, u64 *count);
void cts_clear_error(struct ct_session *cts);
void cts_set_error(struct ct_session *cts);
void start_cts(struct ct_session *cts);
int any_cts_has_error(void);
void error_all_cts(void);
void clear_all_cts(void);
void stop_all_cts(void);

// missed_write := 1 and the loss latched, without a message (the flushes).
void cts_mark_missed(struct ct_session *cts);
// True while the session's recorded changes cannot be trusted.
bool cts_untrusted(struct ct_session *cts);
// The stamp of the latest loss so far.
int cts_loss_generation(void);
// A fetch that began at `generation` told the agent tracking 0: lower the
// latches of the losses before it. A session still disabled stays
// untrusted through its missed_write; once a start clears that, the loss
// it reported already must not cost the agent a second full backup.
void cts_loss_reported(int generation);
// A change-tracking session that a creation made and no start linked:
// gives back its record reference and frees it.
void free_unlinked_cts(struct ct_session *cts);
// Pins a session found by a lookup for the time a change is recorded.
void cts_get_inflight(struct ct_session *cts);
void cts_put_inflight(struct ct_session *cts);

int handle_ioctlErrorCTS(unsigned long arg);

#endif
