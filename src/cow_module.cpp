// Module load, process-wide state, the control device and the small
// allocation and completion routines shared by the request paths.
#include "cow.h"
#include "chunk.h"
#include "clone.h"
#include "cow_commands.h"
#include "cow_records.h"
#include "cow_write.h"
#include "sb.h"
#include "session_cts.h"

struct semaphore workLock;
struct semaphore session_list_lock;
struct semaphore session_work_lock;

LIST_HEAD(session_list_head);
LIST_HEAD(ct_list_head);
LIST_HEAD(record_list);
spinlock_t record_list_lock;
atomic_t record_list_lenght;
atomic_t record_list_unblock;
wait_queue_head_t record_list_wait_queue;
LIST_HEAD(cow_pids_list);
spinlock_t cow_thread_lock;
kmem_cache_qx *record_cache;
atomic_t shutdown_requested;
atomic_t users;
submit_bio_fn default_request_fn;
get_task_ioprio_fn get_task_ioprio_ptr;
struct bio_set copy_bio_set;
struct bio_set split_bio_set;
static bool copy_pool_ready, split_pool_ready;

const struct zsn_file_handlers cow_file_opts = {
	.open = cow_open,
	.release = cow_release,
	.read = cow_read,
	.write = cow_write,
	.poll = cow_poll,
	.mmap = cow_mmap,
	.unlocked_ioctl = cow_ioctl_unlocked,
};

kmem_cache_qx *kmem_cache_create_qx(const char *name, unsigned int size)
{
	return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, nullptr);
}

// Request paths must not sleep here: high-priority, no direct reclaim.
static constexpr gfp_t COMMON_GFP = __GFP_HIGH | __GFP_KSWAPD_RECLAIM;

static void *alloc_common_once(kmem_cache_qx *cache, size_t size)
{
	if (cache)
		return kmem_cache_alloc(cache, COMMON_GFP);
	return kmalloc(size, COMMON_GFP);
}

void *alloc_common(kmem_cache_qx *cache, size_t size)
{
	void *p = alloc_common_once(cache, size);
	if (!p)
		p = alloc_common_once(cache, size);
	return p;
}

void free_common(kmem_cache_qx *cache, void *ptr)
{
	if (cache)
		kmem_cache_free(cache, ptr);
	else
		kfree(ptr);
}

// Our own pool, not fs_bio_set: a visit allocates up to COW_CLAIM_BLOCKS
// copies before any is issued, and each lives on as a carrier until the
// worker has written it.
struct bio *alloc_bio(struct block_device *bdev, unsigned int max_pages)
{
	unsigned short nr = (unsigned short)max_pages;
	struct bio *bio = bio_alloc_bioset(bdev, nr, 0, GFP_NOIO, &copy_bio_set);
	if (!bio)
		bio = bio_alloc_bioset(bdev, nr, 0, GFP_NOIO, &copy_bio_set);
	return bio;
}

// Called inside submit_bio: reclaim must not issue I/O from here.
struct page *alloc_one_page(void)
{
	struct page *page = alloc_pages(GFP_NOIO, 0);
	if (!page)
		page = alloc_pages(GFP_NOIO | __GFP_HIGH, 0);
	return page;
}

// Both pools outlive every request taken from them, whatever session the
// request served: a piece still queued on some task when its snapshot
// device goes is failed later by the block layer, and freed into its pool
// then. The rescuers issue what a task blocked on a pool had queued.
static int init_bio_pools(void)
{
	if (bioset_init(&copy_bio_set, COPY_POOL_SIZE, 0, BIOSET_NEED_BVECS | BIOSET_NEED_RESCUER))
		return -1;
	copy_pool_ready = true;
	if (bioset_init(&split_bio_set, SPLIT_POOL_SIZE, 0, BIOSET_NEED_RESCUER))
		return -1;
	split_pool_ready = true;
	return 0;
}

static void release_bio_pools(void)
{
	if (split_pool_ready)
		bioset_exit(&split_bio_set);
	if (copy_pool_ready)
		bioset_exit(&copy_bio_set);
	split_pool_ready = copy_pool_ready = false;
}

void bio_endIO(struct bio *bio, blk_status_t status)
{
	bio_set_status(bio, status);
	bio_endio(bio);
}

static void init_global_state(void)
{
	atomic_set(&shutdown_requested, 0);
	atomic_set(&shutdown_done, 0);
	atomic_set(&users, 0);
	atomic_set(&record_list_lenght, 0);
	atomic_set(&record_list_unblock, 0);
	sema_init(&workLock, 1);
	sema_init(&session_list_lock, 1);
	sema_init(&session_work_lock, 1);
	spin_lock_init(&cow_thread_lock);
	spin_lock_init(&record_list_lock);
	init_waitqueue_head(&record_list_wait_queue);
	cts_init();
	cow_ioctl_init();
	clone_init();
}

static void release_record_cache(void)
{
	if (record_cache) {
		kmem_cache_destroy(record_cache);
		record_cache = nullptr;
	}
}

// Releases, in reverse order, what steps 1 to 4 of the load created.
static int zsn_init_fail(void)
{
	release_bio_pools();
	release_record_cache();
	free_sb_hash();
	extent_destory_slabs();
	printk(KERN_ERR "%s: ERROR: failed to initialize zsn driver\n", DRIVER_NAME);
	return -1;
}

int zsn_init(void)
{
	if (!extent_init_slabs()) {
		printk(KERN_ERR "%s: ERROR: Failed to initialize spbm slabs!\n", DRIVER_NAME);
		return -1;
	}

	init_global_state();

	if (init_sb_hash()) {
		printk(KERN_ERR "%s: ERROR: Could not initialize submit_bio hash!\n", DRIVER_NAME);
		return zsn_init_fail();
	}

	record_cache = nullptr;
	record_cache = kmem_cache_create_qx("wex_record_cache", sizeof(struct change_record));
	if (!record_cache) {
		printk(KERN_ERR "%s: ERROR: Could not create wex record cache.\n", DRIVER_NAME);
		return zsn_init_fail();
	}

	if (init_bio_pools()) {
		printk(KERN_ERR "%s: ERROR: Could not create the request pools.\n", DRIVER_NAME);
		return zsn_init_fail();
	}

	if (zsn_register_chrdev(COW_MAJOR, 0, COW_MINORS, COW_CHRDEV_NAME, &cow_file_opts) < 0) {
		printk(KERN_ERR "%s: ERROR: could not register char device\n", DRIVER_NAME);
		return zsn_init_fail();
	}

	printk(KERN_INFO "%s: INFO: zsn driver loaded: %d.%d.%d %d, NR_CPUS: %d\n", DRIVER_NAME,
	       ZSN_VERSION_MAJOR_NR, ZSN_VERSION_MINOR_NR, ZSN_VERSION_MAINT_NR, ZSN_VERSION_BUILD_NR,
	       zsn_nr_cpus());
	if (!zsn_table_restore_possible())
		printk(KERN_WARNING "%s: INFO: this kernel preempts anywhere and routes requests by the disk's table: "
		       "a multi-queue disk keeps the driver's table after its last session, passing requests "
		       "through, and the module stays loaded until reboot\n",
		       DRIVER_NAME);
	return 0;
}

void zsn_exit(void)
{
	zsn_unload();
	__unregister_chrdev(COW_MAJOR, 0, COW_MINORS, COW_CHRDEV_NAME);
	release_record_cache();
	clone_exit();
	// Requests still inside the driver may hold copies from the pools.
	wait_for_entries();
	release_bio_pools();
	printk(KERN_INFO "%s: INFO: driver unloaded.\n", DRIVER_NAME);
}

int cow_open(struct inode *inode, struct file *file)
{
	if (atomic_inc_return(&users) == 1 && atomic_read(&shutdown_done))
		zsn_rearm();
	return 0;
}

// Work of the last close of the control device: with no agent left to
// fetch them, queued changes are dropped and every tracked device of a
// running session is marked as having missed writes.
static void cow_last_close(void)
{
	clear_all_cts();
	safe_flush_changed_records();
}

int cow_release(struct inode *inode, struct file *file)
{
	if (atomic_dec_and_test(&users))
		cow_last_close();
	return 0;
}

ssize_t cow_read(struct file *file, char *ubuf, size_t len, loff_t *ppos)
{
	return 0;
}

ssize_t cow_write(struct file *file, const char *ubuf, size_t len, loff_t *ppos)
{
	return 0;
}

unsigned int cow_poll(struct file *file, void *poll_table)
{
	return 0;
}

int cow_mmap(struct file *file, void *vma)
{
	return 0;
}
