// SPDX-License-Identifier: GPL-2.0
/* Emits the kernel home's values for the platform contract, the way the
 * kernel's own asm-offsets does: compiled to assembly against this kernel's
 * headers, then turned into zsnplat_home.h. The core embeds kernel objects as
 * storage of these sizes and passes these flag values straight to kernel
 * calls, so they must be this kernel's, whatever its configuration. */
#include <linux/kbuild.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/blk_types.h>
#include <linux/completion.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <linux/gfp.h>
#include <linux/mutex.h>
#include <linux/ratelimit.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/uio.h>
#include <linux/wait.h>

#define SIZE_ALIGN(name, type) \
	DEFINE(ZSN_##name##_SIZE, sizeof(type)); \
	DEFINE(ZSN_##name##_ALIGN, __alignof__(type))

/* Each macro stringifies its own argument: passed on to another macro, the
 * name would be expanded first. */
#define EMIT(name, val) asm volatile("\n.ascii \"->" #name " %0 " #name "\"" : : "i" (val))
#define VALUE(name) asm volatile("\n.ascii \"->" #name " %0 v\"" : : "i" ((unsigned long)(name)))
#define GFP(name) \
	asm volatile("\n.ascii \"->" #name " %0 v\"" : : "i" ((unsigned long)(__force unsigned int)(name)))

void zsn_home_values(void);

void zsn_home_values(void)
{
	COMMENT("Storage of embedded kernel objects.");
	SIZE_ALIGN(SPINLOCK, spinlock_t);
	SIZE_ALIGN(SEMAPHORE, struct semaphore);
	SIZE_ALIGN(MUTEX, struct mutex);
	SIZE_ALIGN(RWSEM, struct rw_semaphore);
	SIZE_ALIGN(WAITQ, struct wait_queue_head);
	SIZE_ALIGN(COMPLETION, struct completion);
	SIZE_ALIGN(BIO_SET, struct bio_set);
	SIZE_ALIGN(KIOCB, struct kiocb);
	SIZE_ALIGN(IOV_ITER, struct iov_iter);
	SIZE_ALIGN(RATELIMIT_STATE, struct ratelimit_state);
	BLANK();

	COMMENT("printk_ratelimited's interval (jiffies) and burst.");
	VALUE(DEFAULT_RATELIMIT_INTERVAL);
	VALUE(DEFAULT_RATELIMIT_BURST);
	BLANK();

	COMMENT("Allocation flags.");
	GFP(__GFP_HIGH);
	GFP(__GFP_IO);
	GFP(__GFP_FS);
	GFP(__GFP_ZERO);
	GFP(__GFP_DIRECT_RECLAIM);
	GFP(__GFP_KSWAPD_RECLAIM);
	GFP(__GFP_NOWARN);
	GFP(__GFP_RECLAIM);
	GFP(GFP_ATOMIC);
	GFP(GFP_KERNEL);
	GFP(GFP_NOIO);
	GFP(GFP_NOFS);
	GFP(SLAB_HWCACHE_ALIGN);
	GFP(SLAB_RECLAIM_ACCOUNT);
	VALUE(KMALLOC_MAX_SIZE);
	DEFINE(NUMA_NO_NODE, NUMA_NO_NODE);
	BLANK();

	COMMENT("Block status codes, request operations and flags.");
	EMIT(BLK_STS_OK, (unsigned long)(__force u8)BLK_STS_OK);
	EMIT(BLK_STS_IOERR, (unsigned long)(__force u8)BLK_STS_IOERR);
	VALUE(REQ_OP_READ);
	VALUE(REQ_OP_WRITE);
	VALUE(REQ_OP_FLUSH);
	VALUE(REQ_OP_DISCARD);
	VALUE(REQ_OP_WRITE_ZEROES);
	GFP(REQ_OP_MASK);
	GFP(REQ_PREFLUSH);
	VALUE(BIO_CHAIN);
	VALUE(BIO_REMAPPED);
	VALUE(GENHD_FL_NO_PART);
	VALUE(BIOSET_NEED_BVECS);
	VALUE(BIOSET_NEED_RESCUER);
	BLANK();

	COMMENT("File open flags, kiocb flags, fallocate modes.");
	DEFINE(ZSN_O_APPEND, O_APPEND);
	DEFINE(ZSN_O_DIRECT, O_DIRECT);
	VALUE(IOCB_APPEND);
	VALUE(IOCB_DIRECT);
	VALUE(IOCB_DSYNC);
	VALUE(IOCB_SYNC);
	VALUE(FALLOC_FL_ZERO_RANGE);
	BLANK();

	COMMENT("Task flags and sleep states.");
	VALUE(PF_NOFREEZE);
	VALUE(PF_LOCAL_THROTTLE);
	VALUE(TASK_INTERRUPTIBLE);
	VALUE(TASK_UNINTERRUPTIBLE);
	VALUE(TASK_WAKEKILL);
	VALUE(TASK_NOLOAD);
	VALUE(TASK_FREEZABLE);
}
