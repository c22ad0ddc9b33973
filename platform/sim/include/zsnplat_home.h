/* The model's values for what belongs to the kernel: storage figures of its
 * kernel objects (each model type static_asserts that it fits, in the
 * platform/sim/ sources) and the flag and code values of its block layer,
 * allocator, tasks and files. They are the model's own: nothing in the core
 * may depend on them being the same as any kernel's. */
#ifndef ZSNPLAT_HOME_H
#define ZSNPLAT_HOME_H

#define ZSN_SPINLOCK_SIZE 64
#define ZSN_SPINLOCK_ALIGN 8
#define ZSN_SEMAPHORE_SIZE 192
#define ZSN_SEMAPHORE_ALIGN 8
#define ZSN_MUTEX_SIZE 192
#define ZSN_MUTEX_ALIGN 8
#define ZSN_RWSEM_SIZE 256
#define ZSN_RWSEM_ALIGN 8
#define ZSN_WAITQ_SIZE 192
#define ZSN_WAITQ_ALIGN 8
#define ZSN_COMPLETION_SIZE 256
#define ZSN_COMPLETION_ALIGN 8
#define ZSN_BIO_SET_SIZE 64
#define ZSN_BIO_SET_ALIGN 8
#define ZSN_KIOCB_SIZE 64
#define ZSN_KIOCB_ALIGN 8
#define ZSN_IOV_ITER_SIZE 64
#define ZSN_IOV_ITER_ALIGN 8
#define ZSN_RATELIMIT_STATE_SIZE 128
#define ZSN_RATELIMIT_STATE_ALIGN 8

/* printk_ratelimited's figures: 5 * HZ (HZ is 1000 in the model), 10. */
#define DEFAULT_RATELIMIT_INTERVAL 5000
#define DEFAULT_RATELIMIT_BURST 10

/* Allocation flags. */
#define __GFP_HIGH 0x20U
#define __GFP_IO 0x40U
#define __GFP_FS 0x80U
#define __GFP_ZERO 0x100U
#define __GFP_DIRECT_RECLAIM 0x400U
#define __GFP_KSWAPD_RECLAIM 0x800U
#define __GFP_NOWARN 0x2000U
#define __GFP_RECLAIM (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)
#define GFP_ATOMIC (__GFP_HIGH | __GFP_KSWAPD_RECLAIM)
#define GFP_KERNEL (__GFP_RECLAIM | __GFP_IO | __GFP_FS)
#define GFP_NOIO (__GFP_RECLAIM)
#define GFP_NOFS (__GFP_RECLAIM | __GFP_IO)
#define SLAB_HWCACHE_ALIGN 0x00002000U
#define SLAB_RECLAIM_ACCOUNT 0x00020000U
/* The largest single kmalloc the model serves. */
#define KMALLOC_MAX_SIZE (1UL << 22)
#define NUMA_NO_NODE (-1)

/* bioset_init flags. */
#define BIOSET_NEED_BVECS 1
#define BIOSET_NEED_RESCUER 2

/* Block status codes. */
#define BLK_STS_OK 0
#define BLK_STS_IOERR 10

/* Request operations: the low byte of bi_opf, odd means write. */
#define REQ_OP_READ 0U
#define REQ_OP_WRITE 1U
#define REQ_OP_FLUSH 2U
#define REQ_OP_DISCARD 3U
#define REQ_OP_WRITE_ZEROES 9U
#define REQ_OP_MASK 0xffU
#define REQ_PREFLUSH (1U << 18)

/* Request flags (bit numbers in bi_flags). */
#define BIO_CHAIN 7
#define BIO_REMAPPED 11

/* Disk flags. */
#define GENHD_FL_NO_PART (1U << 9)

/* File open flags, kiocb flags, fallocate modes. */
#define ZSN_O_APPEND 02000U
#define ZSN_O_DIRECT 040000U
#define IOCB_APPEND (1 << 1)
#define IOCB_DIRECT (1 << 2)
#define IOCB_DSYNC (1 << 4)
#define IOCB_SYNC (1 << 5)
#define FALLOC_FL_ZERO_RANGE 0x10

/* Task flags and sleep states. */
#define PF_NOFREEZE 0x00008000U
#define PF_LOCAL_THROTTLE 0x00100000U
#define TASK_INTERRUPTIBLE 0x0001U
#define TASK_UNINTERRUPTIBLE 0x0002U
#define TASK_WAKEKILL 0x0100U
#define TASK_NOLOAD 0x0400U
#define TASK_FREEZABLE 0x2000U

#endif
