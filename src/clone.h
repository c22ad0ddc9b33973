// Snapshot block devices zsn1..zsn255: one replica per running session, the
// table of them by minor number, who may open them, the count of their
// users, and their removal once no ordinary user holds them.
#ifndef ZSN_CLONE_H
#define ZSN_CLONE_H

#include "zsn.h"

struct cow_session;

#define CLONE_NAME "clone"
#define MAX_REPLICAS 256          // slot 0 is never used: 255 devices at most
#define DEVICE_USER_COMM_LEN 256

struct blkdev_replica {
	pid_t owner;                   // the creating task; it and its descendants may open
	struct gendisk *disk;          // null once shut down
	struct cow_session *cs;
	zsn_dev_t dev;                 // the source device: key of the device-user records
	struct mutex open_mutex;       // counting in open against shutdown's test
	atomic_t sd;
	atomic_t users;
	atomic_t users_wex;
	// Opens counted above whose device-user record could not be made, by
	// kind (0 ordinary, 1 wex): a close of that kind gives one back before
	// it looks for a record, so it never takes another opener's.
	atomic_t unrecorded[2];
	atomic_t spam_lock;
	struct block_device *bdev;
	sector_t nr_sects;
	// Set under open_mutex once the disk is about to be deleted: later opens
	// are refused, so no counted user appears after shutdown's test. The
	// deletion itself runs without open_mutex, because the block layer calls
	// our open with the disk's own open mutex held and del_gendisk takes it.
	int dying;
	// The disk this replica made, compared only (never dereferenced): a
	// close on an older device that had this slot must not count here.
	const struct gendisk *made_disk;
};

struct device_users {
	zsn_dev_t dev;
	pid_t pid;
	char comm[DEVICE_USER_COMM_LEN];
	u64 count;
	struct device_users *next;
	// What was opened, so that a close by whichever task ends the open (a
	// child after fork, the last holder) gives back this record: the
	// snapshot disk (compared only, never dereferenced; an open file keeps
	// it alive) and whether the opener was the agent's own ("wex").
	const struct gendisk *disk;
	int wex;
};

extern struct blkdev_replica *replicas[MAX_REPLICAS];
extern atomic_t clone_count;
extern struct rw_semaphore rw_mutex;
extern struct device_users *device_users_head;
extern atomic_t device_users_count;
extern spinlock_t device_users_lock;
extern const struct block_device_operations *clone_bd_op;

// Load and unload. The operations table is made by the first registration
// and kept until unload: a file left open on a removed device still closes
// through it.
void clone_init(void);
void clone_exit(void);

int blkdev_clone(zsn_dev_t dev, struct cow_session *cs);
int blkdev_unclone(int clone_id);
int blkdev_shutdown(int clone_id);
struct blkdev_replica *get_blkdev_replica(int clone_id);
int next_replica(void);

int clone_setup(zsn_dev_t dev, struct cow_session *cs, int *clone_id); // called with rw_mutex held for writing, releases it
int clone_register(void);
void clone_unregister(void);
void destroy_replica(int clone_id);
void replica_init_queue(struct blkdev_replica *replica);

int clone_open_blkdev(struct gendisk *disk, blk_mode_t mode);
void clone_close_blkdev_void(struct gendisk *disk);
int clone_close_blkdev(struct gendisk *disk);
int qx_open_blkdev(struct blkdev_replica *replica);
// `wex`: the kind of the open the close ends (device_user_kind).
void qx_close_blkdev(struct blkdev_replica *replica, int wex);
int clone_ioctl(struct block_device *bdev, blk_mode_t mode, unsigned int cmd, unsigned long arg);
struct blkdev_replica *find_clone(zsn_dev_t dev);

// An open of `disk` by the current task, of kind `wex`, keyed by the source
// device `dev` for the listing.
// False when no record could be made.
bool inc_device_users(zsn_dev_t dev, const struct gendisk *disk, int wex);
// A close of `disk`: gives back one open of it, the closing task's own if it
// has one, else one of its nearest ancestor's, else the oldest. The kind
// of that open (1 wex, 0 ordinary), or -1 when no open of the disk has a
// record (its record could not be made).
int dec_device_users(const struct gendisk *disk);
void kprint_device_users(zsn_dev_t dev);

#endif
