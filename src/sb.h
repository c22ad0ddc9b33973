// Interception of a disk's requests: one record per intercepted disk keeps
// the driver-owned copy of the disk's operations table (whose submit_bio is
// the driver's entry point) and the table that was installed before it.
// Records are filed in a small registry keyed by the disk's device number.
#ifndef ZSN_SB_H
#define ZSN_SB_H

#include "zsn.h"

#define SB_HASH_BITS 12
#define SB_HASH_SIZE (1U << SB_HASH_BITS)

struct saved_sb {
	atomic_t users;
	atomic_t mapped;
	atomic_t count;
	int major;
	int minor;
	// The disk itself, referenced: its numbers may name another disk once it
	// is removed, and the restore must still reach this one.
	struct gendisk *disk;
	// Requests leave the driver through this table's submit_bio. It never
	// names this record's own copy.
	const struct block_device_operations *fops_orig;
	struct block_device_operations *fops;
	struct list_head list;
	// 1 while the copy may still be installed on the disk: set when the copy
	// is installed, cleared once the restore put the earlier table back,
	// found another table in place, or found the disk gone. Such a record
	// is never freed.
	atomic_t installed;
};
typedef struct saved_sb saved_sb_t;

extern struct list_head *sb_hash;
extern spinlock_t sb_mapping_lock;

// The registry key of a disk: its device number (the bucket; a record
// belongs to its disk only).
static inline u32 sb_key(unsigned int major, unsigned int minor)
{
	return ((u32)major << MINORBITS) | (u32)minor;
}
static inline u32 sb_bucket(u32 key) { return hash_64(key, SB_HASH_BITS); }

int init_sb_hash(void);
// False, with every record left in place, while some copy stays on a disk.
bool free_sb_hash(void);
// Records whose copy may still be on a disk: how many, and the device
// numbers of the first `max`.
int sb_kept_tables(u32 *devs, int max);
// Unload: each record whose restore gave up (its disk could not be opened)
// while its copy stays installed without a mapping is restored once more.
void retry_restores(void);

saved_sb_t *get_ssb(struct gendisk *disk);
void grab_ssb(saved_sb_t *ssb);
void put_ssb(saved_sb_t *ssb);
void inc_mapped(saved_sb_t *ssb);
int set_sb(saved_sb_t *ssb, struct block_device *bdev, submit_bio_fn entry);
int unset_sb(saved_sb_t *ssb);
submit_bio_fn get_orig_sb(struct gendisk *disk);
// Puts the disk's earlier table back while its record still has the copy
// installed, for a disk whose requests can no longer leave the driver; the
// record keeps its mappings. False when the copy is not installed.
bool sb_leave_disk(struct gendisk *disk);
// Passes a request from the entry point on through `exit`.
void sb_leave_through(submit_bio_fn exit, struct bio *bio);

// Tasks inside one of the driver's request functions. Module code runs
// until the last of them has left; see wait_for_entries.
extern atomic_t sb_entries;
struct entry_count_guard {
	entry_count_guard() { atomic_inc(&sb_entries); }
	~entry_count_guard() { atomic_dec(&sb_entries); }
	entry_count_guard(const entry_count_guard &) = delete;
	entry_count_guard &operator=(const entry_count_guard &) = delete;
};
// For module removal, once no table of the driver is installed anywhere:
// returns when no task runs or is about to run a request function.
void wait_for_entries(void);

saved_sb_t *find_ssb(struct gendisk *disk);
saved_sb_t *search_ssb(u32 key);
saved_sb_t *alloc_ssb(struct gendisk *disk);
void free_ssb(saved_sb_t *ssb);
void add_sb_safe(saved_sb_t *ssb);
void set_sb_privileged(struct block_device *bdev, const struct block_device_operations *table);
void bdev_flush_all(struct block_device *bdev);

#endif
