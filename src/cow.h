// Module frame: process-wide state, the control device and the allocation
// and completion routines the request paths share.
#ifndef ZSN_COW_H
#define ZSN_COW_H

#include "zsn.h"

struct kmem_cache;
typedef struct kmem_cache kmem_cache_qx;

// Serialises the commands that change or look up the set of sessions.
extern struct semaphore workLock;
// Guards membership of session_list_head and the request paths' walks.
extern struct semaphore session_list_lock;
// Taken by the worker around its decision to leave.
extern struct semaphore session_work_lock;

extern struct list_head session_list_head;
extern struct list_head ct_list_head;
extern struct list_head record_list;
extern spinlock_t record_list_lock;
extern atomic_t record_list_lenght;
extern atomic_t record_list_unblock;
extern wait_queue_head_t record_list_wait_queue;
extern struct list_head cow_pids_list;
extern spinlock_t cow_thread_lock;
extern kmem_cache_qx *record_cache;
extern atomic_t shutdown_requested;
// 1 once an unload has finished, until the next agent re-arms the driver.
extern atomic_t shutdown_done;
void zsn_rearm(void);
extern atomic_t users;
extern submit_bio_fn default_request_fn;
extern get_task_ioprio_fn get_task_ioprio_ptr;
extern const struct zsn_file_handlers cow_file_opts;
// Copy reads and the carriers they become (alloc_bio).
extern struct bio_set copy_bio_set;
// Pieces of snapshot requests and the clones that redirect their reads.
extern struct bio_set split_bio_set;

// A snapshot request is split one block at a time, and a piece that reads
// from the source takes one clone: the reserve covers many tasks at once.
#define SPLIT_POOL_SIZE 256

// The module's entry points; the kernel home's C code calls them.
ZSN_EXTERN_C int zsn_init(void);
ZSN_EXTERN_C void zsn_exit(void);

kmem_cache_qx *kmem_cache_create_qx(const char *name, unsigned int size);
void *alloc_common(kmem_cache_qx *cache, size_t size);
void free_common(kmem_cache_qx *cache, void *ptr);
struct bio *alloc_bio(struct block_device *bdev, unsigned int max_pages);
struct page *alloc_one_page(void);
void bio_endIO(struct bio *bio, blk_status_t status);

// Control device entry points.
int cow_open(struct inode *inode, struct file *file);
int cow_release(struct inode *inode, struct file *file);
ssize_t cow_read(struct file *file, char *ubuf, size_t len, loff_t *ppos);
ssize_t cow_write(struct file *file, const char *ubuf, size_t len, loff_t *ppos);
unsigned int cow_poll(struct file *file, void *poll_table);
int cow_mmap(struct file *file, void *vma);
long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg);
// Load: the dispatcher's rate-limited refusals.
void cow_ioctl_init(void);
int cow_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);

// Commands the dispatcher answers itself.
int ioctl_get_version(unsigned long arg);
int ioctl_get_session_list_count(unsigned long arg);

#endif
