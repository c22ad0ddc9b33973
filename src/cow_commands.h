// Session control commands of the control device.
#ifndef ZSN_COW_COMMANDS_H
#define ZSN_COW_COMMANDS_H

#include "zsn.h"

struct snap_shot_request;
struct session_list;
struct get_string;
struct cow_session;

int handle_ioctlStartZS2(unsigned long arg);
int handle_ioctlStopZS(unsigned long arg);
int handle_ioctlGetZSList(unsigned long arg);
int handle_ioctlGetZSList2(unsigned long arg);
int handle_ioctlGetZSDev(unsigned long arg);
int handle_ioctlGetDevPath(unsigned long arg);
int handle_ioctlGetBackingFile(unsigned long arg);
int handle_ioctlGetSessionError(unsigned long arg);
int handle_SetCowFile(unsigned long arg);
int handle_ioctlThreadWaitTimeout(unsigned long arg);
int handle_ioctlNoThreadShutdown(unsigned long arg);
int handle_ioctlListLokcs(unsigned long arg);

struct cow_session *ioctl_start_zsn_session(struct snap_shot_request *ssr);
int ioctl_stop_zsn_session(struct snap_shot_request *ssr);
int ioctl_get_session_list(struct session_list *sl, int size);
int ioctl_get_zsn_device(struct snap_shot_request *ssr);
int ioctl_get_real_device_path(struct get_string *gs);
int ioctl_get_backing_file(struct get_string *gs);
int ioctl_get_session_error(struct get_string *gs);
int stop_all_zsn_sessions(void);
int bdev_stop_wait_flush(int major, int minor);

int zsn_unload(void);
int handle_ioctlUnload(unsigned long arg);

// Size in bytes of an agent-sized array of `count` records; 0 when the count
// is not positive or the array could not be one allocation.
size_t agent_array_bytes(int count, size_t record);

#endif
