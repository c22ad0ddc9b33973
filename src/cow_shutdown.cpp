// Driver shutdown: the unload of every session and shared registry (the
// unload command and module removal), and module removal itself.
#include "chunk.h"
#include "cow.h"
#include "cow_commands.h"
#include "cow_records.h"
#include "sb.h"
#include "session_cts.h"
#include <zsndriver.h>

atomic_t shutdown_done;

static void report_kept_tables(void)
{
	u32 devs[ZSN_KEPT_TABLES_MAX];
	int n = sb_kept_tables(devs, ZSN_KEPT_TABLES_MAX);

	for (int i = 0; i < n && i < ZSN_KEPT_TABLES_MAX; i++)
		printk(KERN_WARNING "%s: INFO: device (%d,%d) keeps the driver's table until reboot; its requests "
		       "pass through\n",
		       DRIVER_NAME, (int)MAJOR(devs[i]), (int)MINOR(devs[i]));
	printk(KERN_WARNING "%s: INFO: %d disk(s) keep the driver's table: the module stays loaded until reboot\n",
	       DRIVER_NAME, n);
}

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
	if (!free_sb_hash())
		report_kept_tables();
	extent_destory_slabs();
	atomic_set(&shutdown_done, 1);
	printk(KERN_INFO "%s: INFO: zsn driver has been shutdown.\n", DRIVER_NAME);
	up(&workLock);
	return 0;
}

// The next agent to open the control device after a finished shutdown
// finds the driver as a fresh load would leave it. Where a disk keeps the
// driver's table the module cannot be removed and loaded again, so this is
// the only way sessions can start again before a reboot.
void zsn_rearm(void)
{
	down(&workLock);
	if (atomic_read(&shutdown_done)) {
		if (!extent_node_slab && !extent_init_slabs()) {
			up(&workLock);
			return;
		}
		if (!sb_hash && init_sb_hash()) {
			up(&workLock);
			return;
		}
		atomic_set(&shutdown_done, 0);
		atomic_set(&shutdown_requested, 0);
		printk(KERN_INFO "%s: INFO: zsn driver accepts sessions again.\n", DRIVER_NAME);
	}
	up(&workLock);
}

int handle_ioctlUnload(unsigned long arg)
{
	return zsn_unload() == 0 ? 0 : -1;
}
