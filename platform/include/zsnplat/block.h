/* Block layer: requests, block devices, disks, operations tables, freeze,
 * driver-owned disks and their queues. Every kernel structure is opaque;
 * fields are reached through accessors named after them. */
#ifndef ZSNPLAT_BLOCK_H
#define ZSNPLAT_BLOCK_H
#include "storage.h"
#include "sync.h"

struct bio;
struct block_device;
struct gendisk;
struct request_queue;
struct block_device_operations;
struct address_space;
struct super_block;
struct file;
struct page;

ZSN_STORAGE_STRUCT(bio_set, ZSN_BIO_SET_SIZE, ZSN_BIO_SET_ALIGN);

/* One segment of a request: the kernel's bio_vec layout. */
struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};

/* A position within a request's data: the kernel's bvec_iter layout, packed
 * as the kernel packs it (20 bytes). */
struct bvec_iter {
	sector_t bi_sector;
	unsigned int bi_size;
	unsigned int bi_idx;
	unsigned int bi_bvec_done;
} __attribute__((packed));

typedef void (*submit_bio_fn)(struct bio *bio);
typedef void (*bio_end_io_t)(struct bio *bio);

/* Handlers of a disk the driver itself provides; the home builds the real
 * operations table from them. */
struct zsn_disk_handlers {
	submit_bio_fn submit_bio;
	int (*open)(struct gendisk *disk, blk_mode_t mode);
	void (*release)(struct gendisk *disk);
	int (*ioctl)(struct block_device *bdev, blk_mode_t mode, unsigned int cmd, unsigned long arg);
};

#define BLK_BOUNCE_NONE 0

ZSN_BEGIN_DECLS
/* Request fields. */
sector_t bio_sector(const struct bio *bio);
void bio_set_sector(struct bio *bio, sector_t sector);
unsigned int bio_size(const struct bio *bio);
void bio_set_size(struct bio *bio, unsigned int size);
blk_opf_t bio_opf(const struct bio *bio);
void bio_set_opf(struct bio *bio, blk_opf_t opf);
struct block_device *bio_bdev(const struct bio *bio);
struct bio *bio_next(const struct bio *bio);
void bio_set_next(struct bio *bio, struct bio *next);
bio_end_io_t bio_end_io(const struct bio *bio);
void bio_set_end_io(struct bio *bio, bio_end_io_t fn);
void *bio_private(const struct bio *bio);
void bio_set_private(struct bio *bio, void *priv);
blk_status_t bio_status(const struct bio *bio);
void bio_set_status(struct bio *bio, blk_status_t status);
unsigned short bio_vcnt(const struct bio *bio);
struct bio_vec *bio_io_vec(struct bio *bio);
/* Rewinds the data position to the first segment (bi_idx, bi_bvec_done). */
void bio_reset_iter_index(struct bio *bio);
bool zsn_bio_flagged(const struct bio *bio, unsigned int bit);
void zsn_bio_set_flag(struct bio *bio, unsigned int bit);
void zsn_bio_clear_flag(struct bio *bio, unsigned int bit);
/* __bi_remaining + 1 */
void zsn_bio_inc_remaining(struct bio *bio);
/* bi_bdev := bdev, keeping the cgroup association's references balanced the
 * way the kernel's bio_set_dev does, then association with the root group of
 * bdev's queue. */
void bio_set_dev_root_blkg(struct bio *bio, struct block_device *bdev);
/* Associates the request with the root group of bdev's queue. */
void bio_associate_root_blkg(struct bio *bio, struct block_device *bdev);

/* Single-page segment walk, as bio_for_each_segment yields them. */
void bio_get_iter(const struct bio *bio, struct bvec_iter *iter);
bool bio_iter_segment(struct bio *bio, struct bvec_iter *iter, struct bio_vec *out);

/* Requests. */
extern struct bio_set fs_bio_set;
struct bio *bio_alloc_bioset(struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf,
			     gfp_t gfp, struct bio_set *bs);
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off);
void bio_put(struct bio *bio);
struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs);
/* A request without segments of its own that shares bio_src's segments and
 * position, on bdev. */
struct bio *bio_alloc_clone(struct block_device *bdev, struct bio *bio_src, gfp_t gfp, struct bio_set *bs);
void bio_chain(struct bio *bio, struct bio *parent);
void submit_bio_noacct(struct bio *bio);
void bio_endio(struct bio *bio);
/* flags: BIOSET_NEED_BVECS (requests with segments of their own),
 * BIOSET_NEED_RESCUER (a thread that issues what a task blocked in the
 * set's allocator had queued). */
int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags);
void bioset_exit(struct bio_set *bs);
/* First request on the current task's pending submission list (bio_list[0]),
 * or null outside the submission loop. */
struct bio *current_bio_list_head(void);

/* Block devices. */
sector_t bdev_start_sect(const struct block_device *bdev);
sector_t zsn_bdev_nr_sectors(const struct block_device *bdev);
struct gendisk *bdev_disk(const struct block_device *bdev);
zsn_dev_t bdev_dev(const struct block_device *bdev);
bool zsn_bdev_is_partition(const struct block_device *bdev);
/* Whether the device's disk is zoned (host-managed or host-aware): writes
 * within a zone go in order, and the block layer plugs them per zone. */
bool zsn_bdev_is_zoned(struct block_device *bdev);
/* Whether the block layer routes a request by its device's own "has its own
 * entry point" flag (bd_has_submit_bio) rather than by its disk's table. Where
 * it does not (Linux 6.1), every device of a disk follows the disk's table, a
 * device has an entry point exactly when its disk's table does, and setting
 * the flag changes nothing. */
bool zsn_dispatch_by_device_flag(void);
bool bdev_has_submit_bio(const struct block_device *bdev);
void bdev_set_has_submit_bio(struct block_device *bdev, bool value);
void *bdev_holder(const struct block_device *bdev);
struct mutex *bdev_fsfreeze_mutex(struct block_device *bdev);
struct address_space *bdev_mapping(struct block_device *bdev);
struct request_queue *zsn_bdev_get_queue(struct block_device *bdev);
/* The super block of the filesystem mounted on bdev when holder is one. */
struct super_block *holder_super_block(struct block_device *bdev, void *holder);
unsigned long zsn_sb_blocksize(const struct super_block *sb);

struct file *zsn_bdev_file_open_by_dev(zsn_dev_t dev, blk_mode_t mode, void *holder, const void *hops);
struct block_device *zsn_file_bdev(struct file *bdev_file);
void zsn_bdev_fput(struct file *bdev_file);
int freeze_bdev(struct block_device *bdev);
int thaw_bdev(struct block_device *bdev);
int sync_blockdev(struct block_device *bdev);
int filemap_write_and_wait_range(struct address_space *mapping, loff_t start, loff_t end);
int blkdev_issue_flush(struct block_device *bdev);

/* Disks and their operations tables. */
unsigned int disk_major(const struct gendisk *disk);
unsigned int disk_first_minor(const struct gendisk *disk);
unsigned int disk_minors(const struct gendisk *disk);
const struct block_device_operations *disk_fops(const struct gendisk *disk);
/* One ordered store of the table pointer: a concurrent submitter sees either
 * table whole. The device flag is set separately. */
void disk_install_fops(struct gendisk *disk, const struct block_device_operations *fops);
/* Stores the table when no submitter can be between the block layer's two
 * reads of the disk's table (before and after entering the queue), so a
 * table without submit_bio may go back while requests flow. Where requests
 * are routed by the device flag, the first read is the flag's: the caller
 * lowers the flags of the disk's devices before (disk_set_entry_flags).
 * 0 when stored; with nothing changed: -EBUSY when that cannot be
 * guaranteed now (the queue is frozen, held for power management, or had
 * sleepers come and go meanwhile), -ETIMEDOUT when a task held up the
 * wait past its bound, -EOPNOTSUPP when this kernel can never guarantee it
 * (it routes by the table and preempts anywhere). Sleeps, for a bounded
 * time, holding no lock of the queue. */
int disk_install_fops_quiesced(struct gendisk *disk, const struct block_device_operations *fops);
/* False on a kernel where disk_install_fops_quiesced always refuses. */
bool zsn_table_restore_possible(void);
/* Sets the "has submit_bio" flag of every device the disk lists, the whole
 * disk included, with no open of any and so that no partition added
 * meanwhile keeps the earlier value. Cannot fail. */
void disk_set_entry_flags(struct gendisk *disk, bool has_entry);
/* Whether any device the disk lists has the flag up. */
bool disk_any_entry_flag(struct gendisk *disk);
/* Stores the table on a disk that was removed (marked dead) while its queue
 * is frozen, once no request is inside the queue and every submitter that
 * read the earlier table is past entering it (where a dead disk's requests
 * fail). 0 when stored; -EBUSY, with nothing changed, while the disk lives
 * or its queue is not frozen. Sleeps. */
int disk_install_fops_dead(struct gendisk *disk, const struct block_device_operations *fops);
/* Removed: del_gendisk (or a surprise removal) marked the disk dead; its
 * requests fail and its number may belong to another disk already. */
bool disk_is_dead(const struct gendisk *disk);
/* Unique to the disk since boot (diskseq): a disk added again with the same
 * numbers has another. */
u64 disk_diskseq(const struct gendisk *disk);
/* A reference on the disk structure (not an open): it and its whole-disk
 * device stay allocated after a removal, until the put. */
void zsn_disk_get(struct gendisk *disk);
void zsn_disk_put(struct gendisk *disk);
/* Inside an entry point: give back the queue reference the block layer
 * took for it, and take it again (without waiting) before returning. */
void zsn_queue_exit(struct request_queue *q);
void zsn_queue_reenter(struct request_queue *q);
/* Issues what the current task's plug holds from this context and keeps
 * the plug (blk_flush_plug(plug, false)). The flush that schedule() and
 * io_schedule() make runs the queue from kblockd instead, later and in
 * another thread. */
void zsn_flush_plug(void);
void *disk_private_data(const struct gendisk *disk);
void disk_set_private_data(struct gendisk *disk, void *data);
struct block_device *disk_part0(const struct gendisk *disk);
/* Walks the devices the disk itself lists (part_tbl): the number of the
 * first one whose partition number is at least *partno (0 is the whole
 * disk), with *partno moved past it; 0 when there is none. Disks with
 * extended numbers (NVMe) have no minor range to count through. */
zsn_dev_t disk_next_part_dev(struct gendisk *disk, unsigned int *partno);
struct request_queue *disk_queue(const struct gendisk *disk);

size_t bdops_size(void);
submit_bio_fn bdops_submit_bio(const struct block_device_operations *ops);
void bdops_set_submit_bio(struct block_device_operations *ops, submit_bio_fn fn);
const struct block_device_operations *bdops_create(const struct zsn_disk_handlers *handlers);
void bdops_destroy(const struct block_device_operations *ops);

/* Disks the driver provides. */
int __register_blkdev(unsigned int major, const char *name, void (*probe)(zsn_dev_t devt));
void unregister_blkdev(unsigned int major, const char *name);
struct gendisk *zsn_blk_alloc_disk(int node);
void disk_set_numbers(struct gendisk *disk, unsigned int major, unsigned int first_minor,
		      unsigned int minors);
void disk_set_fops(struct gendisk *disk, const struct block_device_operations *fops);
void disk_set_flags(struct gendisk *disk, unsigned int flags);
void disk_set_name(struct gendisk *disk, const char *name);
void set_capacity(struct gendisk *disk, sector_t sectors);
int device_add_disk(void *parent, struct gendisk *disk, const void *groups);
void del_gendisk(struct gendisk *disk);
void put_disk(struct gendisk *disk);

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors);
void zsn_blk_queue_max_dev_sectors(struct request_queue *q, unsigned int max_dev_sectors);
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
void zsn_blk_queue_max_integrity_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_dma_alignment(struct request_queue *q, int mask);
void blk_queue_bounce_limit(struct request_queue *q, int limit);
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_logical_block_size(struct request_queue *q, unsigned int size);
/* The smallest unit the device addresses, in bytes. */
unsigned int zsn_bdev_logical_block_size(struct block_device *bdev);
void queue_set_queuedata(struct request_queue *q, void *data);
void *queue_queuedata(const struct request_queue *q);
ZSN_END_DECLS

/* The kernel's names for the calls above; in the kernel these are static
 * inlines or macros, so the home provides them under names of its own. */
static inline bool bio_flagged(const struct bio *bio, unsigned int bit) { return zsn_bio_flagged(bio, bit); }
static inline void bio_set_flag(struct bio *bio, unsigned int bit) { zsn_bio_set_flag(bio, bit); }
static inline void bio_clear_flag(struct bio *bio, unsigned int bit) { zsn_bio_clear_flag(bio, bit); }
static inline void bio_inc_remaining(struct bio *bio) { zsn_bio_inc_remaining(bio); }
static inline sector_t bdev_nr_sectors(const struct block_device *bdev) { return zsn_bdev_nr_sectors(bdev); }
static inline bool bdev_is_partition(const struct block_device *bdev) { return zsn_bdev_is_partition(bdev); }
static inline bool bdev_is_zoned(struct block_device *bdev) { return zsn_bdev_is_zoned(bdev); }
static inline struct request_queue *bdev_get_queue(struct block_device *bdev) { return zsn_bdev_get_queue(bdev); }
static inline unsigned long sb_blocksize(const struct super_block *sb) { return zsn_sb_blocksize(sb); }
static inline struct file *bdev_file_open_by_dev(zsn_dev_t dev, blk_mode_t mode, void *holder, const void *hops) { return zsn_bdev_file_open_by_dev(dev, mode, holder, hops); }
static inline struct block_device *file_bdev(struct file *bdev_file) { return zsn_file_bdev(bdev_file); }
static inline void bdev_fput(struct file *bdev_file) { zsn_bdev_fput(bdev_file); }
static inline struct gendisk *blk_alloc_disk(int node) { return zsn_blk_alloc_disk(node); }
static inline void blk_queue_max_dev_sectors(struct request_queue *q, unsigned int max_dev_sectors) { zsn_blk_queue_max_dev_sectors(q, max_dev_sectors); }
static inline unsigned int bdev_logical_block_size(struct block_device *bdev) { return zsn_bdev_logical_block_size(bdev); }
static inline void blk_queue_max_integrity_segments(struct request_queue *q, unsigned short max_segments) { zsn_blk_queue_max_integrity_segments(q, max_segments); }

static inline unsigned int bio_op(const struct bio *bio) { return bio_opf(bio) & REQ_OP_MASK; }
static inline bool op_is_write(unsigned int op) { return (op & 1) != 0; }

/* Singly linked request list through bi_next (the kernel's bio_list). */
struct bio_list {
	struct bio *head;
	struct bio *tail;
};

static inline void bio_list_init(struct bio_list *bl) { bl->head = bl->tail = ZSN_NULL; }
static inline bool bio_list_empty(const struct bio_list *bl) { return bl->head == ZSN_NULL; }
static inline void bio_list_add(struct bio_list *bl, struct bio *bio)
{
	bio_set_next(bio, ZSN_NULL);
	if (bl->tail)
		bio_set_next(bl->tail, bio);
	else
		bl->head = bio;
	bl->tail = bio;
}
static inline struct bio *bio_list_pop(struct bio_list *bl)
{
	struct bio *bio = bl->head;
	if (bio) {
		bl->head = bio_next(bio);
		if (!bl->head)
			bl->tail = ZSN_NULL;
		bio_set_next(bio, ZSN_NULL);
	}
	return bio;
}

#endif
