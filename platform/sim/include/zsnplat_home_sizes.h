/* Storage figures of the user-space model's kernel objects. Each model type
 * static_asserts that it fits (platform/sim/ sources). */
#ifndef ZSNPLAT_HOME_SIZES_H
#define ZSNPLAT_HOME_SIZES_H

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

#endif
