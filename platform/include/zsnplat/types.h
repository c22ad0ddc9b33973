/* Basic kernel vocabulary: integer types, device numbers, error pointers,
 * GFP flags. Everything here is plain data and works in both homes. */
#ifndef ZSNPLAT_TYPES_H
#define ZSNPLAT_TYPES_H

#ifdef __cplusplus
#define ZSN_EXTERN_C extern "C"
#define ZSN_BEGIN_DECLS extern "C" {
#define ZSN_END_DECLS }
#else
#define ZSN_EXTERN_C extern
#define ZSN_BEGIN_DECLS
#define ZSN_END_DECLS
#include <stdbool.h>
#endif

typedef signed char s8;
typedef unsigned char u8;
typedef short s16;
typedef unsigned short u16;
typedef int s32;
typedef unsigned int u32;
typedef long long s64;
typedef unsigned long long u64;

/* These match the C library's own definitions on x86-64, so a test that
 * includes both sees one type. */
typedef unsigned long size_t;
typedef long ssize_t;
typedef long loff_t;
typedef int pid_t;
typedef u64 sector_t;
/* A 32-bit device number (the C library's dev_t is wider). */
typedef u32 zsn_dev_t;
typedef unsigned int gfp_t;
typedef u8 blk_status_t;
typedef unsigned int blk_mode_t;
typedef unsigned int blk_opf_t;

#define ZSN_NULL 0

/* Values that belong to the kernel (allocation flags, request operations and
 * flags, status codes, task and file flags) and the storage figures of
 * embedded kernel objects come from the home: the model defines its own, the
 * kernel home generates them from the kernel headers at build time. */
#include <zsnplat_home.h>

#define SECTOR_SHIFT 9
#define SECTOR_SIZE 512
#define PAGE_SHIFT 12
#define PAGE_SIZE 4096UL

#define LLONG_MAX_ZSN 0x7fffffffffffffffLL
#define U32_MAX_ZSN 0xffffffffU

/* Device numbers: 12-bit major, 20-bit minor. */
#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) (((zsn_dev_t)(ma) << MINORBITS) | (zsn_dev_t)(mi))

/* Error numbers the driver returns or tests. */
#ifndef EPERM
#define EPERM 1
#endif
#ifndef ENOENT
#define ENOENT 2
#endif
#ifndef EINTR
#define EINTR 4
#endif
#ifndef EIO
#define EIO 5
#endif
#ifndef ENXIO
#define ENXIO 6
#endif
#ifndef EBADF
#define EBADF 9
#endif
#ifndef ENOMEM
#define ENOMEM 12
#endif
#ifndef EACCES
#define EACCES 13
#endif
#ifndef EFAULT
#define EFAULT 14
#endif
#ifndef EBUSY
#define EBUSY 16
#endif
#ifndef EEXIST
#define EEXIST 17
#endif
#ifndef ENODEV
#define ENODEV 19
#endif
#ifndef EINVAL
#define EINVAL 22
#endif
#ifndef ENOTTY
#define ENOTTY 25
#endif
#ifndef ENOSPC
#define ENOSPC 28
#endif
#ifndef EOPNOTSUPP
#define EOPNOTSUPP 95
#endif
#ifndef ETIMEDOUT
#define ETIMEDOUT 110
#endif
#ifndef ERESTARTSYS
#define ERESTARTSYS 512
#endif
#ifndef EIOCBQUEUED
#define EIOCBQUEUED 529
#endif

#define MAX_ERRNO 4095
static inline bool IS_ERR_VALUE_ZSN(unsigned long x) { return x >= (unsigned long)-MAX_ERRNO; }
static inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE_ZSN((unsigned long)ptr); }
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static inline void *ERR_PTR(long error) { return (void *)error; }

/* Opening block devices. */
#define BLK_OPEN_READ 1U
#define BLK_OPEN_WRITE 2U

#endif
