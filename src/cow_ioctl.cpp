// The control device's command dispatcher and the commands it answers
// itself. Each command value is compared whole: direction, size, type and
// number must all match.
#include "cow.h"
#include "cow_bind.h"
#include "cow_commands.h"
#include "cow_records.h"
#include "cow_worker.h"
#include "sb.h"
#include "session_cts.h"
#include <zsndriver.h>

// Control calls enter through cow_ioctl_unlocked, pass the capability check in cow_ioctl and are
// matched against the cow_cmds table. The chosen handler gets the raw argument and does its own
// copying to or from user space, and its result goes back to the caller unchanged. cow_ioctl_init
// must run before the first call, because a refused call uses the rate-limit state; module load
// does this before it registers the device.
typedef int (*cow_cmd_handler)(unsigned long arg);

struct cow_cmd {
	unsigned int cmd;
	cow_cmd_handler handler;
};

// Starts nothing and ignores its argument. The row for this command gives an outdated agent this
// message instead of "command not found".
static int handle_ioctlStartZS(unsigned long arg)
{
	printk(KERN_ERR "%s: ERROR: The zestin or wex-agent making this snapshot request is out of date. "
			"Please update to the latest version.\n",
	       DRIVER_NAME);
	return -255;
}

// Takes no input: a fetch waiting for more records wakes and returns with what is queued, even if
// that is less than it asked for.
static int handle_ioctlUnblock(unsigned long arg)
{
	return handle_ioctlUnblockChangeRecords();
}

int ioctl_get_version(unsigned long arg)
{
	// Zeroed first, so a field not set below reaches the agent as 0.
	struct version_info vi = {};
	vi.major = ZSN_VERSION_MAJOR_NR;
	vi.minor = ZSN_VERSION_MINOR_NR;
	vi.maint = ZSN_VERSION_MAINT_NR;
	vi.build = ZSN_VERSION_BUILD_NR;
	if (copy_to_user((void *)arg, &vi, sizeof(vi))) {
		printk(KERN_ERR "%s: ERROR: Could not copy version info to user space.\n", DRIVER_NAME);
		return -1;
	}
	return 0;
}

static int handle_ioctlGetVersion(unsigned long arg)
{
	return ioctl_get_version(arg);
}

int ioctl_get_session_list_count(unsigned long arg)
{
	int count = 0;
	struct list_head *pos;

	// The lock covers only the walk. The copy to user space may fault and sleep, so it waits until
	// the lock is released; the count may be outdated by then.
	down(&session_list_lock);
	list_for_each(pos, &session_list_head)
		count++;
	up(&session_list_lock);

	if (copy_to_user((void *)arg, &count, sizeof(count)))
		return -1;
	return 0;
}

static int handle_ioctlGetZSListCount(unsigned long arg)
{
	return ioctl_get_session_list_count(arg);
}

static int handle_ioctlGetKeptTables(unsigned long arg)
{
	struct kept_tables *kt = (struct kept_tables *)kzalloc(sizeof(*kt), GFP_KERNEL);
	if (!kt) {
		printk(KERN_ERR "%s: ERROR: failed to allocate kept tables, size: %lu.\n", DRIVER_NAME,
		       (unsigned long)sizeof(*kt));
		return -1;
	}
	kt->count = (u32)sb_kept_tables(kt->dev, ZSN_KEPT_TABLES_MAX);
	int ret = 0;
	if (copy_to_user((void *)arg, kt, sizeof(*kt))) {
		printk(KERN_ERR "%s: ERROR: Could not copy kept tables to user space.\n", DRIVER_NAME);
		ret = -1;
	}
	kfree(kt);
	return ret;
}

static const struct cow_cmd cow_cmds[] = {
	{ ZSN_IOCTL_START_ZS, handle_ioctlStartZS },
	{ ZSN_IOCTL_STOP_ZS, handle_ioctlStopZS },
	{ ZSN_IOCTL_GET_ZS_LIST, handle_ioctlGetZSList },
	{ ZSN_IOCTL_GET_ZS_DEV, handle_ioctlGetZSDev },
	{ ZSN_IOCTL_GET_DEV_PATH, handle_ioctlGetDevPath },
	{ ZSN_IOCTL_GET_BACKING_FILE, handle_ioctlGetBackingFile },
	{ ZSN_IOCTL_GET_SESSION_ERROR, handle_ioctlGetSessionError },
	{ ZSN_IOCTL_GET_CHANGED_RECORDS, handle_ioctlGetChangedRecords },
	{ ZSN_IOCTL_UNBLOCK_CHANGE_RECORDS, handle_ioctlUnblock },
	{ ZSN_IOCTL_LIST_LOCKS, handle_ioctlListLokcs },
	{ ZSN_IOCTL_GET_VERSION, handle_ioctlGetVersion },
	{ ZSN_IOCTL_GET_ZS_LIST2, handle_ioctlGetZSList2 },
	{ ZSN_IOCTL_GET_ZS_LIST_COUNT, handle_ioctlGetZSListCount },
	{ ZSN_IOCTL_UNLOAD, handle_ioctlUnload },
	{ ZSN_IOCTL_ERROR_CTS, handle_ioctlErrorCTS },
	{ ZSN_IOCTL_SET_COW_FILE, handle_SetCowFile },
	{ ZSN_IOCTL_START_ZS2, handle_ioctlStartZS2 },
	{ ZSN_IOCTL_RUN_IO_THREAD, handel_RunIOThread },
	{ ZSN_IOCTL_THREAD_WAIT_TIMEOUT, handle_ioctlThreadWaitTimeout },
	{ ZSN_IOCTL_NO_THREAD_SHUTDOWN, handle_ioctlNoThreadShutdown },
	{ ZSN_IOCTL_GET_CHANGED_RECORDS_V2, handle_ioctlGetChangedRecordsV2 },
	{ ZSN_IOCTL_SET_DEFAULT_REQUEST_FN, handle_ioctlSetDefaultRequestFnAbs },
	{ ZSN_IOCTL_SET_GET_TASK_IOPRIO_FN, handle_ioctlSetGetTaskIoprioFn },
	{ ZSN_IOCTL_GET_KEPT_TABLES, handle_ioctlGetKeptTables },
};

static cow_cmd_handler find_handler(unsigned int cmd)
{
	for (const struct cow_cmd &c : cow_cmds)
		if (c.cmd == cmd)
			return c.handler;
	return nullptr;
}

// A caller without the capability may retry without end; its refusals are
// logged the way printk_ratelimited logs.
static struct ratelimit_state cap_refusals;

void cow_ioctl_init(void)
{
	ratelimit_state_init(&cap_refusals, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
}

int cow_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
	// Commands freeze filesystems, take kernel addresses and take over
	// disks: only an administrator may issue them.
	if (!capable(CAP_SYS_ADMIN)) {
		// Only the message is rate-limited; the call is refused either way.
		if (__ratelimit(&cap_refusals))
			printk(KERN_ERR "%s: ERROR: ioctl requires CAP_SYS_ADMIN.\n", DRIVER_NAME);
		return -1;
	}
	cow_cmd_handler handler = find_handler(cmd);
	if (!handler) {
		printk(KERN_ERR "%s: ERROR: ioctl command not found.\n", DRIVER_NAME);
		return -1;
	}
	// A positive result is not an error: a fetch of changed records returns how many it took, for
	// example 3.
	return handler(arg);
}

long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg)
{
	// The null inode is harmless, since cow_ioctl reads neither inode nor file.
	return cow_ioctl(nullptr, file, cmd, arg);
}
