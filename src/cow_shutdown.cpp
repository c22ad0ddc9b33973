// Driver shutdown: the unload of every session and shared registry (the
// unload command and module removal), and module removal itself.
#include "chunk.h"
#include "cow.h"
#include "cow_commands.h"
#include "cow_records.h"
#include "sb.h"
#include "session_cts.h"

int zsn_unload(void)
{
	down(&workLock);
	atomic_set(&shutdown_requested, 1);
	if (stop_all_zsn_sessions()) {
		printk(KERN_ERR "%s: ERROR: could not stop all zsn sessions!\n", DRIVER_NAME);
		up(&workLock);
		return 1;
	}
	// Fetches stay out while records whose sessions are freed are dropped.
	records_exclude_fetches();
	stop_all_cts();
	shutdown_flush_changed_recores();
	records_allow_fetches();
	retry_restores();
	free_sb_hash();
	extent_destory_slabs();
	printk(KERN_INFO "%s: INFO: zsn driver has been shutdown.\n", DRIVER_NAME);
	up(&workLock);
	return 0;
}

int handle_ioctlUnload(unsigned long arg)
{
	return zsn_unload() == 0 ? 0 : -1;
}
