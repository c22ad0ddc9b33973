/*
 * zsndriver.h - records and command numbers shared by the zsndriver
 * control device and the backup agent.
 *
 * Everything in here crosses the ioctl boundary between the agent and
 * the driver, so offsets, sizes and padding are ABI: an agent built
 * against this header must keep working unchanged.  Layout is
 * little-endian x86-64.  Every field has a fixed width and every hole
 * is spelled out as an explicit _padN member, so the layout never
 * depends on the compiler's packing rules.  The driver neither reads
 * nor sets padding bytes.
 *
 * Text fields are NUL-terminated; a text field with no NUL inside its
 * array ends at the end of the array.
 *
 * The header is plain C and C++: it needs nothing beyond <stdint.h>
 * and <stddef.h>, or the kernel's own types when built inside the kernel
 * (which has no C library headers).
 */
#ifndef ZSNDRIVER_H
#define ZSNDRIVER_H

#if defined(__KERNEL__) && defined(__has_include)
#if __has_include(<linux/types.h>)
#define ZSN_ABI_KERNEL_TYPES 1
#endif
#endif
#if defined(ZSN_ABI_KERNEL_TYPES)
#include <linux/stddef.h>
#include <linux/types.h>
#elif defined(__KERNEL__)
/* Kernel code without the kernel's headers (the driver core): the
 * compiler's own fixed-width types. */
typedef __INT8_TYPE__ int8_t;
typedef __UINT8_TYPE__ uint8_t;
typedef __INT16_TYPE__ int16_t;
typedef __UINT16_TYPE__ uint16_t;
typedef __INT32_TYPE__ int32_t;
typedef __UINT32_TYPE__ uint32_t;
typedef __INT64_TYPE__ int64_t;
typedef __UINT64_TYPE__ uint64_t;
#ifndef offsetof
#define offsetof(type, member) __builtin_offsetof(type, member)
#endif
#else
#include <stddef.h>
#include <stdint.h>
#endif

/* ------------------------------------------------------------------ */
/* Compile-time checks                                                */
/* ------------------------------------------------------------------ */

#define ZSN_CONCAT_(a, b) a##b
#define ZSN_CONCAT(a, b) ZSN_CONCAT_(a, b)

#if defined(__cplusplus)
#define ZSN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define ZSN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#elif defined(__GNUC__)
#define ZSN_STATIC_ASSERT(cond, msg) __extension__ _Static_assert(cond, msg)
#else
#define ZSN_STATIC_ASSERT(cond, msg) \
	typedef char ZSN_CONCAT(zsn_static_assert_, __LINE__)[(cond) ? 1 : -1]
#endif

#define ZSN_ASSERT_SIZE(type, size) \
	ZSN_STATIC_ASSERT(sizeof(type) == (size), "sizeof(" #type ") != " #size)
#define ZSN_ASSERT_OFFSET(type, field, off) \
	ZSN_STATIC_ASSERT(offsetof(type, field) == (off), \
			  "offsetof(" #type ", " #field ") != " #off)

/* Agent addresses in the records are 64-bit; we only support x86-64. */
ZSN_STATIC_ASSERT(sizeof(void *) == 8, "zsndriver ABI requires 64-bit pointers");

#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "zsndriver ABI is little-endian"
#endif
#endif

/* ------------------------------------------------------------------ */
/* Constants                                                          */
/* ------------------------------------------------------------------ */

/* Char major of the control device ("zsndriver", minors 0..255). */
#define ZSN_CONTROL_MAJOR 120
/* Block major of the snapshot devices zsn1..zsn255 (registered as "clone"). */
#define ZSN_SNAPSHOT_MAJOR 121

/* Sessions that may run at the same time. */
#define ZSN_MAX_SESSIONS 16
/* Entries in the fixed array of the version-1 session list (command 23). */
#define ZSN_SESSION_LIST_V1_ENTRIES 16

/* Sizes of the text fields. */
#define ZSN_DEVICE_NAME_LEN 256
#define ZSN_PATH_LEN 4096

/* snap_shot_request.mode / session_list.mode bits. */
#define ZSN_MODE_CHANGE_TRACKING 1 /* in: track changes of the source device */
#define ZSN_MODE_STARTED 2         /* out: added to the start reply once started */
#define ZSN_MODE_USER_SPACE_FILE 4 /* in: mandatory, backing file lives in user space */

/* snap_shot_request.id from a start whose backing file is already in use. */
#define ZSN_ID_BACKING_FILE_IN_USE (-2)

/* What the version command (32) reports: 5.14.427 build 439. */
#define ZSN_VERSION_MAJOR 5
#define ZSN_VERSION_MINOR 14
#define ZSN_VERSION_MAINT 427
#define ZSN_VERSION_BUILD 439

/* ------------------------------------------------------------------ */
/* Records                                                            */
/* ------------------------------------------------------------------ */

/*
 * Start (38), stop (22), get-device (25), worker wait (40) and
 * no-worker shutdown (41) all take this record.  The obsolete start
 * (21) carries its size but the record is never read.
 */
struct snap_shot_request {
	int32_t id;              /* session id N of /dev/zsnN; in: stop, wait, shutdown;
				  * out: start (-2: backing file in use), get-device */
	int32_t major;           /* in: source block device major */
	int32_t minor;           /* in: source block device minor */
	int32_t mode;            /* in: ZSN_MODE_* bits; out: start adds ZSN_MODE_STARTED */
	int32_t active_sessions; /* out (start, stop): started sessions after the call */
	char device_name[ZSN_DEVICE_NAME_LEN]; /* in (start): source device name */
	char device_path[ZSN_PATH_LEN];        /* in (start): source device path */
	char backing_file[ZSN_PATH_LEN];       /* in (start): base path, we append
						* ".cow_zsn<id>"; out (stop): the
						* name the session used */
	char backing_dev[ZSN_PATH_LEN];        /* in (start): backing device */
	uint32_t _pad0;
	uint64_t time;           /* out (start): freeze instant, wall-clock seconds */
	uint64_t bfree;          /* in (start): unused by the driver */
	uint64_t sec_get_freez;  /* out (start): how long the freeze took, seconds ... */
	uint64_t nsec_get_freez; /* ... and nanoseconds (< 1e9) */
	uint64_t sec_froze;      /* out (start): just before freeze to thaw done, seconds ... */
	uint64_t nsec_froze;     /* ... and nanoseconds */
};
typedef struct snap_shot_request snap_shot_request;

ZSN_ASSERT_SIZE(snap_shot_request, 12616);
ZSN_ASSERT_OFFSET(snap_shot_request, id, 0);
ZSN_ASSERT_OFFSET(snap_shot_request, major, 4);
ZSN_ASSERT_OFFSET(snap_shot_request, minor, 8);
ZSN_ASSERT_OFFSET(snap_shot_request, mode, 12);
ZSN_ASSERT_OFFSET(snap_shot_request, active_sessions, 16);
ZSN_ASSERT_OFFSET(snap_shot_request, device_name, 20);
ZSN_ASSERT_OFFSET(snap_shot_request, device_path, 276);
ZSN_ASSERT_OFFSET(snap_shot_request, backing_file, 4372);
ZSN_ASSERT_OFFSET(snap_shot_request, backing_dev, 8468);
ZSN_ASSERT_OFFSET(snap_shot_request, _pad0, 12564);
ZSN_ASSERT_OFFSET(snap_shot_request, time, 12568);
ZSN_ASSERT_OFFSET(snap_shot_request, bfree, 12576);
ZSN_ASSERT_OFFSET(snap_shot_request, sec_get_freez, 12584);
ZSN_ASSERT_OFFSET(snap_shot_request, nsec_get_freez, 12592);
ZSN_ASSERT_OFFSET(snap_shot_request, sec_froze, 12600);
ZSN_ASSERT_OFFSET(snap_shot_request, nsec_froze, 12608);
ZSN_STATIC_ASSERT(sizeof(((snap_shot_request *)0)->device_name) == 256, "device_name size");
ZSN_STATIC_ASSERT(sizeof(((snap_shot_request *)0)->device_path) == 4096, "device_path size");
ZSN_STATIC_ASSERT(sizeof(((snap_shot_request *)0)->backing_file) == 4096, "backing_file size");
ZSN_STATIC_ASSERT(sizeof(((snap_shot_request *)0)->backing_dev) == 4096, "backing_dev size");

/* One entry of a session list (version 1: fixed array; version 2: agent's array). */
struct session_list {
	int32_t id;              /* session id */
	uint32_t _pad0;
	uint64_t time;           /* freeze instant, seconds (as snap_shot_request.time) */
	uint64_t changed_blocks; /* never set by the driver */
	uint64_t block_size;     /* session block size, bytes */
	uint64_t sec_get_freez;  /* freeze timings, as in snap_shot_request */
	uint64_t nsec_get_freez;
	uint64_t sec_froze;
	uint64_t nsec_froze;
	int32_t mode;            /* mode word as the agent passed it at start */
	int32_t error;           /* 0 while healthy, non-zero once invalidated */
};
typedef struct session_list session_list;

ZSN_ASSERT_SIZE(session_list, 72);
ZSN_ASSERT_OFFSET(session_list, id, 0);
ZSN_ASSERT_OFFSET(session_list, _pad0, 4);
ZSN_ASSERT_OFFSET(session_list, time, 8);
ZSN_ASSERT_OFFSET(session_list, changed_blocks, 16);
ZSN_ASSERT_OFFSET(session_list, block_size, 24);
ZSN_ASSERT_OFFSET(session_list, sec_get_freez, 32);
ZSN_ASSERT_OFFSET(session_list, nsec_get_freez, 40);
ZSN_ASSERT_OFFSET(session_list, sec_froze, 48);
ZSN_ASSERT_OFFSET(session_list, nsec_froze, 56);
ZSN_ASSERT_OFFSET(session_list, mode, 64);
ZSN_ASSERT_OFFSET(session_list, error, 68);
/* Command 23 moves a whole array of ZSN_SESSION_LIST_V1_ENTRIES entries. */
ZSN_STATIC_ASSERT(sizeof(session_list) * ZSN_SESSION_LIST_V1_ENTRIES == 1152,
		  "version-1 session list is 1152 bytes");

/* Request of the version-2 session list (33). */
struct session_list_request {
	int32_t size;            /* in: entries in the agent's array */
	uint32_t _pad0;
	session_list *sl;        /* in: agent address of that array */
};
typedef struct session_list_request session_list_request;

ZSN_ASSERT_SIZE(session_list_request, 16);
ZSN_ASSERT_OFFSET(session_list_request, size, 0);
ZSN_ASSERT_OFFSET(session_list_request, _pad0, 4);
ZSN_ASSERT_OFFSET(session_list_request, sl, 8);

/* Answer of the kept-tables query (46): the disks whose operations table
 * is still the driver's copy with no session or change tracking left on
 * them, because it could not be taken off safely (a restore refused, or
 * impossible on this kernel). Their requests pass through the driver to
 * the disk; the module cannot be removed until reboot. */
#define ZSN_KEPT_TABLES_MAX 64
struct kept_tables {
	uint32_t count;                     /* out: such disks, all of them */
	uint32_t _pad0;
	uint32_t dev[ZSN_KEPT_TABLES_MAX];  /* out: device numbers (major << 20 | minor) of the first ones */
};
typedef struct kept_tables kept_tables;

ZSN_ASSERT_SIZE(kept_tables, 264);
ZSN_ASSERT_OFFSET(kept_tables, count, 0);
ZSN_ASSERT_OFFSET(kept_tables, _pad0, 4);
ZSN_ASSERT_OFFSET(kept_tables, dev, 8);

/* Request of the string queries: device path (26), backing file (27), error (28). */
struct get_string {
	int32_t id;                  /* in: session id */
	char string[ZSN_PATH_LEN];   /* out: the requested text */
};
typedef struct get_string get_string;

ZSN_ASSERT_SIZE(get_string, 4100);
ZSN_ASSERT_OFFSET(get_string, id, 0);
ZSN_ASSERT_OFFSET(get_string, string, 4);

/* One changed range, version 1 (29): device numbers cut to 16 bits. */
struct change_record_usr {
	uint16_t major;          /* major of the device written to, low 16 bits */
	uint16_t minor;          /* minor, low 16 bits */
	uint32_t _pad0;
	uint64_t start_sector;   /* first changed sector, 512-byte units */
	uint64_t num_sectors;    /* number of changed sectors */
};
typedef struct change_record_usr change_record_usr;

ZSN_ASSERT_SIZE(change_record_usr, 24);
ZSN_ASSERT_OFFSET(change_record_usr, major, 0);
ZSN_ASSERT_OFFSET(change_record_usr, minor, 2);
ZSN_ASSERT_OFFSET(change_record_usr, _pad0, 4);
ZSN_ASSERT_OFFSET(change_record_usr, start_sector, 8);
ZSN_ASSERT_OFFSET(change_record_usr, num_sectors, 16);

/* One changed range, version 2 (42): same meaning, full-width device numbers. */
struct change_record_usr_v2 {
	uint64_t major;
	uint64_t minor;
	uint64_t start_sector;
	uint64_t num_sectors;
};
typedef struct change_record_usr_v2 change_record_usr_v2;

ZSN_ASSERT_SIZE(change_record_usr_v2, 32);
ZSN_ASSERT_OFFSET(change_record_usr_v2, major, 0);
ZSN_ASSERT_OFFSET(change_record_usr_v2, minor, 8);
ZSN_ASSERT_OFFSET(change_record_usr_v2, start_sector, 16);
ZSN_ASSERT_OFFSET(change_record_usr_v2, num_sectors, 24);

/*
 * Change-record fetch (29).  The misspelt name is part of the ABI the
 * agents were built against; keep it.
 */
struct change_recrod_request {
	int32_t size;            /* in: records the agent's array holds */
	int32_t tracking;        /* out: change-tracking health flag */
	int32_t inqueue;         /* out: records still pending after the call */
	uint32_t _pad0;
	change_record_usr *cru;  /* in: agent address of the record array */
};
typedef struct change_recrod_request change_recrod_request;

ZSN_ASSERT_SIZE(change_recrod_request, 24);
ZSN_ASSERT_OFFSET(change_recrod_request, size, 0);
ZSN_ASSERT_OFFSET(change_recrod_request, tracking, 4);
ZSN_ASSERT_OFFSET(change_recrod_request, inqueue, 8);
ZSN_ASSERT_OFFSET(change_recrod_request, _pad0, 12);
ZSN_ASSERT_OFFSET(change_recrod_request, cru, 16);

/* Change-record fetch, version 2 (42): as above with v2 elements. */
struct change_recrod_request_v2 {
	int32_t size;
	int32_t tracking;
	int32_t inqueue;
	uint32_t _pad0;
	change_record_usr_v2 *cru;
};
typedef struct change_recrod_request_v2 change_recrod_request_v2;

ZSN_ASSERT_SIZE(change_recrod_request_v2, 24);
ZSN_ASSERT_OFFSET(change_recrod_request_v2, size, 0);
ZSN_ASSERT_OFFSET(change_recrod_request_v2, tracking, 4);
ZSN_ASSERT_OFFSET(change_recrod_request_v2, inqueue, 8);
ZSN_ASSERT_OFFSET(change_recrod_request_v2, _pad0, 12);
ZSN_ASSERT_OFFSET(change_recrod_request_v2, cru, 16);

/*
 * Reply of the version command (32).  Note the command number only
 * declares 8 bytes; we still write all 32.
 */
struct version_info {
	uint64_t major;          /* ZSN_VERSION_MAJOR */
	uint64_t minor;          /* ZSN_VERSION_MINOR */
	uint64_t maint;          /* ZSN_VERSION_MAINT */
	uint64_t build;          /* ZSN_VERSION_BUILD */
};
typedef struct version_info version_info;

ZSN_ASSERT_SIZE(version_info, 32);
ZSN_ASSERT_OFFSET(version_info, major, 0);
ZSN_ASSERT_OFFSET(version_info, minor, 8);
ZSN_ASSERT_OFFSET(version_info, maint, 16);
ZSN_ASSERT_OFFSET(version_info, build, 24);

/* Set-backing-file request (37): read and ignored, kept for old agents. */
struct set_cow_file {
	int32_t id;
	int32_t fd;
	char backing_file[ZSN_PATH_LEN];
};
typedef struct set_cow_file set_cow_file;

ZSN_ASSERT_SIZE(set_cow_file, 4104);
ZSN_ASSERT_OFFSET(set_cow_file, id, 0);
ZSN_ASSERT_OFFSET(set_cow_file, fd, 4);
ZSN_ASSERT_OFFSET(set_cow_file, backing_file, 8);

/*
 * Worker command (39): the calling thread becomes the session's I/O
 * worker and does all backing-file I/O through the staging buffer.
 */
struct qx_thread_info {
	int32_t id;              /* in: agent's number for this worker, used in our messages */
	int32_t session_id;      /* in: session the worker serves */
	int32_t file_fd;         /* in: backing file descriptor, open in the caller */
	int32_t buffer_size;     /* in: staging buffer size, bytes */
	uint64_t user_addr;      /* in: staging buffer address in the caller */
};
typedef struct qx_thread_info qx_thread_info;

ZSN_ASSERT_SIZE(qx_thread_info, 24);
ZSN_ASSERT_OFFSET(qx_thread_info, id, 0);
ZSN_ASSERT_OFFSET(qx_thread_info, session_id, 4);
ZSN_ASSERT_OFFSET(qx_thread_info, file_fd, 8);
ZSN_ASSERT_OFFSET(qx_thread_info, buffer_size, 12);
ZSN_ASSERT_OFFSET(qx_thread_info, user_addr, 16);

/* ------------------------------------------------------------------ */
/* Command numbers                                                    */
/* ------------------------------------------------------------------ */

/*
 * Same shape as the kernel's _IOC: direction in bits 31..30, a 14-bit
 * size in bits 29..16, type byte in bits 15..8, number in bits 7..0.
 * The dispatcher compares the whole 32-bit value, so direction, size
 * and type all have to match.  The size field does not always equal
 * what is moved (23, 32), see the comments below.
 */
#define ZSN_IOC_NONE  0U
#define ZSN_IOC_WRITE 1U
#define ZSN_IOC_READ  2U

#define ZSN_IOC_TYPE 0x2aU /* '*' */

#define ZSN_IOC(dir, size, nr)                                   \
	((uint32_t)(((uint32_t)(dir) & 0x3U) << 30 |             \
		    ((uint32_t)(size) & 0x3fffU) << 16 |         \
		    (ZSN_IOC_TYPE & 0xffU) << 8 |                \
		    ((uint32_t)(nr) & 0xffU)))

/* Every command is write-direction, like _IOW. */
#define ZSN_IOW(nr, size) ZSN_IOC(ZSN_IOC_WRITE, (size), (nr))

/* Refused: tells an out-of-date agent to update; returns -255. */
#define ZSN_IOCTL_START_ZS                ZSN_IOW(21, sizeof(snap_shot_request))
/* Stop session id; backing_file comes back with the name it used. */
#define ZSN_IOCTL_STOP_ZS                 ZSN_IOW(22, sizeof(snap_shot_request))
/* Version-1 list: moves ZSN_SESSION_LIST_V1_ENTRIES session_list (1152 bytes). */
#define ZSN_IOCTL_GET_ZS_LIST             ZSN_IOW(23, sizeof(session_list))
/* Find the session of (major, minor), returns its id. */
#define ZSN_IOCTL_GET_ZS_DEV              ZSN_IOW(25, sizeof(snap_shot_request))
/* get_string queries. */
#define ZSN_IOCTL_GET_DEV_PATH            ZSN_IOW(26, sizeof(get_string))
#define ZSN_IOCTL_GET_BACKING_FILE        ZSN_IOW(27, sizeof(get_string))
#define ZSN_IOCTL_GET_SESSION_ERROR       ZSN_IOW(28, sizeof(get_string))
/* Fetch change records (v1); result is the number delivered. */
#define ZSN_IOCTL_GET_CHANGED_RECORDS     ZSN_IOW(29, sizeof(change_recrod_request))
/* Release a change-record fetch that is waiting; no record. */
#define ZSN_IOCTL_UNBLOCK_CHANGE_RECORDS  ZSN_IOW(30, sizeof(int32_t))
/* Log each session's worker queue; no record. */
#define ZSN_IOCTL_LIST_LOCKS              ZSN_IOW(31, sizeof(int32_t))
/* Writes a full version_info (32 bytes) although the size field says 8. */
#define ZSN_IOCTL_GET_VERSION             ZSN_IOW(32, sizeof(uint64_t))
/* Version-2 list through session_list_request. */
#define ZSN_IOCTL_GET_ZS_LIST2            ZSN_IOW(33, sizeof(session_list_request))
/* Writes the number of registered sessions as a 4-byte int. */
#define ZSN_IOCTL_GET_ZS_LIST_COUNT       ZSN_IOW(34, sizeof(int32_t))
/* Run the unload sequence before the module is removed; no record. */
#define ZSN_IOCTL_UNLOAD                  ZSN_IOW(35, sizeof(int32_t))
/* Mark every started change-tracking session as having missed writes. */
#define ZSN_IOCTL_ERROR_CTS               ZSN_IOW(36, sizeof(int32_t))
/* Read and ignored; always answers 1. */
#define ZSN_IOCTL_SET_COW_FILE            ZSN_IOW(37, sizeof(set_cow_file))
/* Start a snapshot session. */
#define ZSN_IOCTL_START_ZS2               ZSN_IOW(38, sizeof(snap_shot_request))
/* Become the I/O worker of a session; returns when the session ends. */
#define ZSN_IOCTL_RUN_IO_THREAD           ZSN_IOW(39, sizeof(qx_thread_info))
/* Wait for the worker of session id to start. */
#define ZSN_IOCTL_THREAD_WAIT_TIMEOUT     ZSN_IOW(40, sizeof(snap_shot_request))
/* Stop session id if it has no worker. */
#define ZSN_IOCTL_NO_THREAD_SHUTDOWN      ZSN_IOW(41, sizeof(snap_shot_request))
/* Fetch change records (v2). */
#define ZSN_IOCTL_GET_CHANGED_RECORDS_V2  ZSN_IOW(42, sizeof(change_recrod_request_v2))
/* Bind the kernel's default request entry point; arg points at an 8-byte address. */
#define ZSN_IOCTL_SET_DEFAULT_REQUEST_FN  ZSN_IOW(44, sizeof(uint64_t))
/* Bind the kernel's task I/O-priority function; arg points at an 8-byte address. */
#define ZSN_IOCTL_SET_GET_TASK_IOPRIO_FN  ZSN_IOW(45, sizeof(uint64_t))
/* Fills a kept_tables record. */
#define ZSN_IOCTL_GET_KEPT_TABLES         ZSN_IOW(46, sizeof(struct kept_tables))

ZSN_STATIC_ASSERT(ZSN_IOCTL_START_ZS               == 0x71482A15U, "START_ZS");
ZSN_STATIC_ASSERT(ZSN_IOCTL_STOP_ZS                == 0x71482A16U, "STOP_ZS");
ZSN_STATIC_ASSERT(ZSN_IOCTL_GET_ZS_LIST            == 0x40482A17U, "GET_ZS_LIST");
ZSN_STATIC_ASSERT(ZSN_IOCTL_GET_ZS_DEV             == 0x71482A19U, "GET_ZS_DEV");
ZSN_STATIC_ASSERT(ZSN_IOCTL_GET_DEV_PATH           == 0x50042A1AU, "GET_DEV_PATH");
ZSN_STATIC_ASSERT(ZSN_IOCTL_GET_BACKING_FILE       == 0x50042A1BU, "GET_BACKING_FILE");
ZSN_STATIC_ASSERT(ZSN_IOCTL_GET_SESSION_ERROR      == 0x50042A1CU, "GET_SESSION_ERROR");
ZSN_STATIC_ASSERT(ZSN_IOCTL_GET_CHANGED_RECORDS    == 0x40182A1DU, "GET_CHANGED_RECORDS");
ZSN_STATIC_ASSERT(ZSN_IOCTL_UNBLOCK_CHANGE_RECORDS == 0x40042A1EU, "UNBLOCK_CHANGE_RECORDS");
ZSN_STATIC_ASSERT(ZSN_IOCTL_LIST_LOCKS             == 0x40042A1FU, "LIST_LOCKS");
ZSN_STATIC_ASSERT(ZSN_IOCTL_GET_VERSION            == 0x40082A20U, "GET_VERSION");
ZSN_STATIC_ASSERT(ZSN_IOCTL_GET_ZS_LIST2           == 0x40102A21U, "GET_ZS_LIST2");
ZSN_STATIC_ASSERT(ZSN_IOCTL_GET_ZS_LIST_COUNT      == 0x40042A22U, "GET_ZS_LIST_COUNT");
ZSN_STATIC_ASSERT(ZSN_IOCTL_UNLOAD                 == 0x40042A23U, "UNLOAD");
ZSN_STATIC_ASSERT(ZSN_IOCTL_ERROR_CTS              == 0x40042A24U, "ERROR_CTS");
ZSN_STATIC_ASSERT(ZSN_IOCTL_SET_COW_FILE           == 0x50082A25U, "SET_COW_FILE");
ZSN_STATIC_ASSERT(ZSN_IOCTL_START_ZS2              == 0x71482A26U, "START_ZS2");
ZSN_STATIC_ASSERT(ZSN_IOCTL_RUN_IO_THREAD          == 0x40182A27U, "RUN_IO_THREAD");
ZSN_STATIC_ASSERT(ZSN_IOCTL_THREAD_WAIT_TIMEOUT    == 0x71482A28U, "THREAD_WAIT_TIMEOUT");
ZSN_STATIC_ASSERT(ZSN_IOCTL_NO_THREAD_SHUTDOWN     == 0x71482A29U, "NO_THREAD_SHUTDOWN");
ZSN_STATIC_ASSERT(ZSN_IOCTL_GET_CHANGED_RECORDS_V2 == 0x40182A2AU, "GET_CHANGED_RECORDS_V2");
ZSN_STATIC_ASSERT(ZSN_IOCTL_SET_DEFAULT_REQUEST_FN == 0x40082A2CU, "SET_DEFAULT_REQUEST_FN");
ZSN_STATIC_ASSERT(ZSN_IOCTL_SET_GET_TASK_IOPRIO_FN == 0x40082A2DU, "SET_GET_TASK_IOPRIO_FN");
ZSN_STATIC_ASSERT(ZSN_IOCTL_GET_KEPT_TABLES        == 0x41082A2EU, "GET_KEPT_TABLES");

#endif /* ZSNDRIVER_H */
