// Shared internals of the model's block layer (bio, block_submit, blockdev,
// disk, fs). Not for tests: they use sim/block.h.
#ifndef SIM_BLOCK_INTERNAL_H
#define SIM_BLOCK_INTERNAL_H

#include <sim/block.h>

#include <shared_mutex>

namespace sim::block::detail {

constexpr uint32_t kBioMagic = 0xb10b10aaU;
constexpr uint32_t kBioFreed = 0xdeadb10bU;

// bio.cpp
void bio_uninit(struct bio *bio);                // drops the cgroup association
void blkg_get(Blkg *blkg);
void blkg_put(Blkg *blkg);
Blkg *root_blkg_of(struct block_device *bdev);
void check_bio(const struct bio *bio, const char *what);
unsigned int bio_sectors(const struct bio *bio);
bool bio_has_data(const struct bio *bio);
void bio_advance(struct bio *bio, unsigned int bytes);
// A request of the model's own (tests, page-cache write-back) from fs_bio_set.
struct bio *alloc_model_bio(struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf);

// block_submit.cpp
// Brackets a call into a disk's entry point; false when the disk is dead.
bool queue_enter(struct request_queue *q);
void queue_exit(struct request_queue *q);
// Refuses new entries and waits for those under way to end (del_gendisk).
void queue_drain(struct request_queue *q);
std::shared_mutex &table_reads_lock();
void bio_io_error(struct bio *bio, blk_status_t status);
// True while this thread dispatches what a schedule-time flush let go.
bool in_schedule_flush();

// blockdev.cpp
void registry_add(struct block_device *bdev);    // aborts on a taken number
void registry_remove(struct block_device *bdev);
// The lowest free number on the extended major, as partitions of a disk
// without minors of its own (NVMe) get them.
constexpr unsigned int kBlockExtMajor = 259;
zsn_dev_t ext_dev_alloc();
struct block_device *new_bdev(struct gendisk *disk, zsn_dev_t dev, unsigned int partno, sector_t start,
			      sector_t sectors);
void free_bdev(struct block_device *bdev);
struct request_queue *new_queue(struct gendisk *disk);
void free_queue(struct request_queue *q);
void disk_get(struct gendisk *disk);
uint64_t next_diskseq();                         // the kernel's inc_diskseq
void disk_put(struct gendisk *disk);             // frees at 0
// Model pages for the page cache and test I/O (not counted: the kernel owns them).
struct page *model_page_alloc();
void model_page_free(struct page *page);
void *model_page_data(struct page *page);
// submit_bio_wait: submits from the calling task and waits (bi_private and
// bi_end_io are taken over); the caller puts the request.
blk_status_t submit_wait(struct bio *bio);

// disk.cpp
// A request reaching a model disk, through blk_mq_submit_bio or the disk's own entry point.
void engine_accept(DiskModel *model, struct bio *bio, bool multi_queue);
void model_disk_freed(DiskModel *model);

// fs.cpp
void fs_forget_bdev(struct block_device *bdev);   // umounts what is mounted on it
struct super_block *active_super(struct block_device *bdev);

} // namespace sim::block::detail

#endif
