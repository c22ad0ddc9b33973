// Change records: what a write to a tracked device leaves for the agent, the
// queue they wait in, and the commands that hand them over.
#ifndef ZSN_COW_RECORDS_H
#define ZSN_COW_RECORDS_H

#include "zsn.h"

struct ct_session;
struct change_recrod_request;
struct change_recrod_request_v2;
struct change_record_usr;
struct change_record_usr_v2;

struct change_record {
	u64 major;
	u64 minor;
	sector_t start_sector;
	sector_t num_sectors;
	struct ct_session *cts;
	struct list_head list;
};

struct change_record *alloc_change_record(void);
void put_change_record(struct change_record *rec);

// Queues one record of `bio` for `cts` (virt 0: a write let through to the
// source disk; 1: a write to a snapshot device). Never sleeps.
void record_change(struct ct_session *cts, struct bio *bio, int virt);

// Fetch into kernel copies of the request and the array; the number of
// records taken.
int ioctl_get_changed_records(struct change_recrod_request *req, struct change_record_usr *array);
int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *req, struct change_record_usr_v2 *array);

int handle_ioctlGetChangedRecords(unsigned long arg);
int handle_ioctlGetChangedRecordsV2(unsigned long arg);
int handle_ioctlUnblockChangeRecords(void);

// Last close of the control device: drops every queued record and marks
// its session as having missed writes.
void safe_flush_changed_records(void);
// Unload, after the change-tracking sessions are gone: drops every queued
// record without reading its session.
void shutdown_flush_changed_recores(void);

// Unload bars every reader of queued records' sessions (fetches, the last
// close's flush) while it frees those sessions; exclude waits for the
// readers already inside.
void records_exclude_fetches(void);
void records_allow_fetches(void);

#endif
