// Change records: what a write to a tracked device leaves for the agent.
#ifndef ZSN_COW_RECORDS_H
#define ZSN_COW_RECORDS_H

#include "zsn.h"

struct ct_session;

struct change_record {
	u64 major;
	u64 minor;
	sector_t start_sector;
	sector_t num_sectors;
	struct ct_session *cts;
	struct list_head list;
};

int handle_ioctlUnblockChangeRecords(void);

#endif
