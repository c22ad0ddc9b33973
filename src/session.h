// Snapshot sessions: the record, its registry of started sessions, the use
// count that keeps it alive, and the small predicates the request paths ask.
#ifndef ZSN_SESSION_H
#define ZSN_SESSION_H

#include "zsn.h"

struct sp_bitmap;
struct saved_sb;
struct ct_session;

// Mode bits of a session.
#define CHANGE_TRACKING 1
#define MODE_STARTED_REPLY 2
#define USER_SPACE_FILE 4

#define ZSN_ERROR_MSG_LEN 256
#define ZSN_NAME_LEN 256
#define ZSN_PATH_LEN_K 4096

struct io_thread {
	wait_queue_head_t io_wait;
	wait_queue_head_t queue_wait;
	atomic_t started;
	atomic_t bio_list_count;
	struct bio_list bio_list;
	// Raised under io_threads_lock when the worker leaves for good: the
	// queue has no consumer from then on (worker_queue_bio).
	int left;
};

struct io_thread_info {
	struct io_thread *io_threads[1];
	atomic_t io_threads_started;
	atomic_t io_threads_stop;
	spinlock_t io_threads_lock;
	struct completion io_thread_done;
};

struct snap_info {
	u64 sec_get_freez;
	u64 nsec_get_freez;
	u64 sec_froze;
	u64 nsec_froze;
	u64 snap_time;
};

struct other_info {
	char device_name[ZSN_NAME_LEN];
	char device_path[ZSN_PATH_LEN_K];
	char backing_file[ZSN_PATH_LEN_K];
	char backing_device[ZSN_PATH_LEN_K];
};

struct cow_session {
	zsn_dev_t dev;
	int major;
	int first_minor;
	int clone_id;
	int mode;
	struct io_thread_info *thread_info;
	struct snap_info *snap_info;
	struct other_info *other_info;
	int set_sb;
	struct block_device *bdev;
	struct file *bdev_file;
	struct ct_session *cts;
	struct saved_sb *ssb;
	atomic_t sd;
	atomic_t error;
	spinlock_t users_lock;
	u64 cs_users;
	// Where a stop sleeps until the last use is given back.
	wait_queue_head_t users_wait;
	char *errorMsg;
	u32 chunk_len;
	u32 blk_size;
	struct sp_bitmap *copying;
	struct sp_bitmap *cowed;
	struct sp_bitmap *reading;
	// Makes a block's claim one step: the tests of its three bits and the
	// setting of copying (a write) or reading (a snapshot read). A sleeping
	// lock of this session alone, taken by the request paths in process
	// context, outside any RCU read section and with no spinlock held; the
	// bitmaps' locks are taken inside it one at a time. The bits' releases
	// (completions) do not take it.
	struct mutex claim_lock;
	// In session_list_head: changed under session_list_lock, walked by the
	// request paths inside an RCU read section.
	struct list_head list;
	// Blocks claimed and not yet written by the worker (COW_QUEUE_LIMIT).
	atomic_t copies_pending;
	// Pages of written copies kept for the next copies (COPY_PAGES_KEPT at
	// most), each holding the next in its first bytes: the kernel zeroes
	// every page it allocates when init_on_alloc is on, and a copy read
	// overwrites the page anyway. Taken and given back under the lock, from
	// any context.
	spinlock_t copy_pages_lock;
	struct page *copy_pages;
	u32 copy_pages_nr;
	// Set once the start has counted the session in session_count, so the
	// stop uncounts exactly the sessions that were counted.
	int counted;
	// A change-tracking session this session created and that no start has
	// linked yet: the release frees it with its record reference.
	struct ct_session *cts_unlinked;
};

// Whether a request to the disk at first sector `s` covering `nsect` sectors
// concerns the device range [start, start + n]: its first sector lies in the
// range (both ends included), or it begins before the range and runs into it.
static inline bool request_touches_range(sector_t s, u64 nsect, sector_t start, sector_t n)
{
	if (s >= start)
		return s <= start + n;
	return nsect > start - s;
}

extern int session_count;

struct snap_shot_request;

// Creation, start and stop of a session; callers hold workLock.
struct cow_session *new_cow_session(struct snap_shot_request *ssr);
int start_cow_session(struct cow_session *cs);
int stop_cow_session(struct cow_session *cs);

struct cow_session *alloc_cow_session(void);
void put_cow_session(struct cow_session *cs);
int new_io_threads(struct io_thread **io_threads);
void free_io_threads(struct io_thread **io_threads);
struct cow_session *get_cow_session_by_id(int id);
// The started session with that id, pinned with a use (dec_users gives it
// back), or null; found under session_list_lock, never under workLock.
struct cow_session *pin_cow_session_by_id(int id);
void inc_users(struct cow_session *cs);
// A use for a request path that found the session inside an RCU read
// section: refused once the stop has begun, so the stop's wait for the
// count to reach 0 is final.
bool tryget_users(struct cow_session *cs);
// Whether the request's disk and first sector concern the session, which is
// neither in error nor stopping (the lookups' test).
bool session_matches(struct cow_session *cs, struct bio *bio);
// Links a started session into the registry, after its change tracking.
// The caller holds workLock and session_list_lock.
void link_cow_session(struct cow_session *cs);
// Takes a session out of the registry and waits until no request path can
// still be looking at it. The caller holds workLock, not session_list_lock.
void unlink_cow_session(struct cow_session *cs);
void dec_users(struct cow_session *cs);
u64 get_users(struct cow_session *cs);
int is_error(struct cow_session *cs);
int is_shutdown(struct cow_session *cs);
int is_valid_session(struct cow_session *cs);
void invalidate_session(struct cow_session *cs, const char *errorMsg);
// A session whose source disk was removed can neither read nor preserve
// anything: it is put in error. Any context.
void check_source_removed(struct cow_session *cs);
void lock_bdev(struct block_device *bdev);
void unlock_bdev(struct block_device *bdev);
int is_wex_process(void);
void calcTimeDiff(const struct timespec64 *start, const struct timespec64 *end, struct timespec64 *timeDiff);

#endif
