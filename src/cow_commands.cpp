// Session control commands: start, stop, the two lists, the device lookup,
// the text queries, the worker wait and the shutdown of a session that got
// no worker, plus the stop-everything procedure of unload.
#include "cow.h"
#include "cow_commands.h"
#include "clone.h"
#include "session.h"
#include <zsndriver.h>

// Carries out the agent's session commands: a handler copies a request from user space into a
// kernel buffer, passes it to a routine that works on session_list_head, copies the answer back
// and frees the buffer. Starts and stops run under workLock, which holds across their several
// steps, while the listings and text queries take session_list_lock just for their walk. A stop
// first shuts the snapshot disk through bdev_stop_wait_flush and touches the session only once
// that succeeds. The worker wait pins its session with a user count so that it can sleep without
// workLock.
#define SSR_SIZE ((size_t)sizeof(struct snap_shot_request))
#define WORKER_WAIT_TICKS 30000
#define STOP_ATTEMPTS 5

// Returns a buffer the caller must kfree, or null when either the allocation or the copy failed;
// in both cases nothing is left to free.
static struct snap_shot_request *read_ssr(unsigned long arg)
{
	struct snap_shot_request *ssr = (struct snap_shot_request *)kmalloc(SSR_SIZE, GFP_KERNEL);
	if (!ssr) {
		printk(KERN_ERR "%s: ERROR: Could not allocate kernel snapshot request.\n", DRIVER_NAME);
		return nullptr;
	}
	memset(ssr, 0, SSR_SIZE);
	if (copy_from_user(ssr, (const void *)arg, SSR_SIZE)) {
		printk(KERN_ERR "%s: ERROR: Could not copy snapshot request from user space.\n", DRIVER_NAME);
		kfree(ssr);
		return nullptr;
	}
	return ssr;
}

// Turns copy_to_user's count of bytes not copied into a plain success flag: true means the whole
// record arrived.
static bool ssr_to_user(unsigned long arg, const struct snap_shot_request *ssr)
{
	return copy_to_user((void *)arg, ssr, SSR_SIZE) == 0;
}

// The caller holds workLock, under which starts and stops change the list, so the walk goes
// without session_list_lock.
static bool backing_file_in_use(const struct snap_shot_request *ssr)
{
	struct list_head *pos;

	list_for_each(pos, &session_list_head) {
		struct cow_session *cs = list_entry(pos, struct cow_session, list);
		// The length bound matters because the agent's field need not hold a terminator.
		if (strncmp(ssr->backing_file, cs->other_info->backing_file, ZSN_PATH_LEN) == 0)
			return true;
	}
	return false;
}

static void fill_start_reply(struct snap_shot_request *ssr, const struct cow_session *cs)
{
	ssr->id = cs->clone_id;
	ssr->time = cs->snap_info->snap_time;
	ssr->sec_froze = cs->snap_info->sec_froze;
	ssr->nsec_froze = cs->snap_info->nsec_froze;
	ssr->sec_get_freez = cs->snap_info->sec_get_freez;
	ssr->nsec_get_freez = cs->snap_info->nsec_get_freez;
	ssr->mode += ZSN_MODE_STARTED;
}

// The checks and the start itself; the caller holds workLock.
static struct cow_session *start_session_locked(struct snap_shot_request *ssr)
{
	// The session about to be made is not counted yet, so a count already equal to
	// ZSN_MAX_SESSIONS is refused.
	if (session_count > ZSN_MAX_SESSIONS - 1) {
		printk(KERN_ERR "%s: ERROR: Reached max simultaneous snapshots. Can not create new snapshots!\n",
		       DRIVER_NAME);
		return nullptr;
	}
	// The device opened is the packed number: a major above 4095 or a minor
	// above 0xfffff can name a snapshot device too.
	if (ssr->major == CLONE_MAJOR || MAJOR(MKDEV(ssr->major, ssr->minor)) == CLONE_MAJOR) {
		printk(KERN_ERR "%s: ERROR: Can not take snapshot of Zestin Device!\n", DRIVER_NAME);
		return nullptr;
	}
	if (atomic_read(&shutdown_requested) == 1) {
		printk(KERN_ERR "%s: ERROR: Driver is currently not accepting new Zestin sessions request.\n",
		       DRIVER_NAME);
		return nullptr;
	}
	if (backing_file_in_use(ssr)) {
		// The reason for the refusal travels in the id field: handle_ioctlStartZS2 copies the
		// request back even when no session was made.
		ssr->id = ZSN_ID_BACKING_FILE_IN_USE;
		// The precision keeps printk inside the field when the agent's path has no terminator.
		printk(KERN_ERR "%s: ERROR: Backing file `%.*s' is already in use by another active session.\n",
		       DRIVER_NAME, ZSN_PATH_LEN, ssr->backing_file);
		return nullptr;
	}
	struct cow_session *cs = new_cow_session(ssr);
	if (!cs) {
		printk(KERN_ERR "%s: ERROR: could not create new session for device:(%d,%d).\n", DRIVER_NAME,
		       ssr->major, ssr->minor);
		return nullptr;
	}
	printk(KERN_INFO "%s: INFO: starting new session on device:(%d,%d).\n", DRIVER_NAME, MAJOR(cs->dev),
	       MINOR(cs->dev));
	if (start_cow_session(cs) != 0) {
		printk(KERN_ERR "%s: ERROR: could not start new session for device:(%d,%d).\n", DRIVER_NAME,
		       MAJOR(cs->dev), MINOR(cs->dev));
		stop_cow_session(cs);
		put_cow_session(cs);
		return nullptr;
	}
	printk(KERN_INFO "%s: INFO: session started for device:(%d,%d) with session id: zsn%d\n", DRIVER_NAME,
	       MAJOR(cs->dev), MINOR(cs->dev), cs->clone_id);
	// Filled in only after the start succeeded, so a refused request never carries a session's
	// times.
	fill_start_reply(ssr, cs);
	return cs;
}

// Null means either that a signal ended the wait for workLock or that the start was refused; the
// request's id tells more only for a backing file in use.
struct cow_session *ioctl_start_zsn_session(struct snap_shot_request *ssr)
{
	if (down_interruptible(&workLock))
		return nullptr;
	struct cow_session *cs = start_session_locked(ssr);
	up(&workLock);
	return cs;
}

// Takes a started session back out: stopped, unlinked and released once.
// The caller holds workLock, so no stop or unload can have met it.
static void undo_started_session(struct cow_session *cs)
{
	stop_cow_session(cs);
	unlink_cow_session(cs);
	put_cow_session(cs);
}

int handle_ioctlStartZS2(unsigned long arg)
{
	struct snap_shot_request *ssr = read_ssr(arg);
	if (!ssr)
		return -1;

	// workLock stays held until the reply is with the agent: a session
	// whose reply cannot be delivered is undone before anyone can see it.
	struct cow_session *cs = nullptr;
	// A signal during the wait leaves cs null: the start is skipped, yet the reply still goes out
	// and the command fails with -1. The flag keeps the unlock below from releasing a semaphore
	// that was never taken.
	bool locked = down_interruptible(&workLock) == 0;
	if (locked)
		cs = start_session_locked(ssr);
	ssr->active_sessions = session_count;
	int ret = cs ? 0 : -1;
	if (!ssr_to_user(arg, ssr)) {
		printk(KERN_ERR "%s: ERROR: Could not copy snapshot request to user space.\n", DRIVER_NAME);
		if (cs)
			undo_started_session(cs);
		ret = -1;
	}
	if (locked)
		up(&workLock);
	kfree(ssr);
	return ret;
}

// Returns 0 once the disk is shut down and 1 when ordinary users still hold it after every
// attempt. The major serves only the open; blkdev_shutdown goes by the minor, which is the slot in
// the replica table. A slot without a replica counts as shut down, so repeating the call does no
// harm.
int bdev_stop_wait_flush(int major, int minor)
{
	for (int attempt = 0; attempt < STOP_ATTEMPTS; attempt++) {
		struct file *f = bdev_file_open_by_dev(MKDEV(major, minor), BLK_OPEN_READ, nullptr, nullptr);
		// A failed open skips only the flush, and the shutdown is still tried. This happens when
		// the caller is neither the task that created the device nor its descendant, since
		// clone_open_blkdev refuses it.
		if (IS_ERR(f)) {
			printk(KERN_WARNING "%s: INFO: failed to get (%d, %d) block device: %ld\n", DRIVER_NAME, major,
			       minor, PTR_ERR(f));
		} else {
			// Writes out the device's dirty cached pages while the disk still exists;
			// blkdev_shutdown may delete it just below.
			sync_blockdev(file_bdev(f));
			bdev_fput(f);
		}
		if (blkdev_shutdown(minor) == 0)
			return 0;
		// Gives remaining users time to close. With five attempts and a one second pause after
		// each failure, a busy device holds the caller, and workLock if it has it, for at least
		// five seconds.
		msleep(1000);
	}
	return 1;
}

static size_t bounded_len(const char *s, size_t field)
{
	return strnlen(s, field);
}

// Copies a kept text with its terminator into a field of the agent's record,
// never past either buffer.
static void copy_text(char *dst, size_t dst_size, const char *src, size_t src_size)
{
	// For example, a 12 character text going into an 8 byte field gives len 12, cut to 7, and the
	// terminator lands in dst[7].
	size_t len = bounded_len(src, src_size);
	if (len >= dst_size)
		len = dst_size - 1;
	memcpy(dst, src, len);
	dst[len] = '\0';
}

// The caller holds workLock. The disk is shut down before the session is touched, so a return of 1
// leaves the session running and the agent can unmount and try again.
static int stop_session_locked(struct snap_shot_request *ssr)
{
	int id = ssr->id;
	if (bdev_stop_wait_flush(CLONE_MAJOR, id)) {
		printk(KERN_ERR "%s: ERROR: Can not stop mounted zsn session zsn%d, please unmount and try again.\n",
		       DRIVER_NAME, id);
		return 1;
	}
	down(&session_list_lock);
	struct cow_session *cs = get_cow_session_by_id(id);
	// An id without a session is a success, as there is nothing left to stop.
	if (!cs) {
		up(&session_list_lock);
		return 0;
	}
	// The pointer stays usable after this because the other start and stop commands need workLock,
	// which is still held.
	up(&session_list_lock);
	printk(KERN_INFO "%s: INFO: stopping zsn session zsn%d.\n", DRIVER_NAME, id);
	unlink_cow_session(cs);
	// The path is taken before the session is stopped and released, while cs may still be read; it
	// goes back to the agent with the stop reply.
	copy_text(ssr->backing_file, ZSN_PATH_LEN, cs->other_info->backing_file, ZSN_PATH_LEN_K);
	stop_cow_session(cs);
	put_cow_session(cs);
	printk(KERN_INFO "%s: INFO: zsn session zsn%d stopped.\n", DRIVER_NAME, id);
	return 0;
}

// Takes workLock itself, so a caller must not hold it. The 1 returned can mean an interrupted wait
// as well as a device still in use.
int ioctl_stop_zsn_session(struct snap_shot_request *ssr)
{
	if (down_interruptible(&workLock))
		return 1;
	int ret = stop_session_locked(ssr);
	up(&workLock);
	return ret;
}

int handle_ioctlStopZS(unsigned long arg)
{
	struct snap_shot_request *ssr = read_ssr(arg);
	if (!ssr)
		return -1;
	int stopped = ioctl_stop_zsn_session(ssr);
	ssr->active_sessions = session_count;
	int ret = stopped == 0 ? 0 : -1;
	if (!ssr_to_user(arg, ssr))
		ret = -1;
	kfree(ssr);
	return ret;
}

// Ends at the first device still in use: sessions before it are already gone, those after it are
// untouched. No lock is taken here, so the caller must keep other commands from changing the list
// meanwhile.
int stop_all_zsn_sessions(void)
{
	struct list_head *pos, *n;

	// The safe form saves the next entry first, because the body unlinks and releases the current
	// one.
	list_for_each_safe(pos, n, &session_list_head) {
		struct cow_session *cs = list_entry(pos, struct cow_session, list);
		int id = cs->clone_id;
		if (bdev_stop_wait_flush(CLONE_MAJOR, id)) {
			printk(KERN_ERR "%s: ERROR: Can not stop mounted zsn session zsn%d, please unmount and try "
					"again.\n",
			       DRIVER_NAME, id);
			return 1;
		}
		printk(KERN_INFO "%s: INFO: stopping zsn session zsn%d.\n", DRIVER_NAME, id);
		stop_cow_session(cs);
		unlink_cow_session(cs);
		put_cow_session(cs);
		printk(KERN_INFO "%s: INFO: zsn session zsn%d stopped.\n", DRIVER_NAME, id);
	}
	return 0;
}

static void fill_list_entry(struct session_list *e, struct cow_session *cs)
{
	check_source_removed(cs);
	e->id = cs->clone_id;
	e->time = cs->snap_info->snap_time;
	e->block_size = cs->blk_size;
	e->sec_get_freez = cs->snap_info->sec_get_freez;
	e->nsec_get_freez = cs->snap_info->nsec_get_freez;
	e->sec_froze = cs->snap_info->sec_froze;
	e->nsec_froze = cs->snap_info->nsec_froze;
	e->mode = cs->mode;
	e->error = atomic_read(&cs->error);
}

int ioctl_get_session_list(struct session_list *sl, int size)
{
	int filled = 0;
	struct list_head *pos;

	down(&session_list_lock);
	list_for_each(pos, &session_list_head) {
		// Tested before the store, so a size of 0 permits a null array. Surplus sessions are
		// dropped silently: with size 3 and five sessions, the first three in list order are
		// returned and the result is still 0.
		if (filled >= size)
			break;
		fill_list_entry(&sl[filled++], list_entry(pos, struct cow_session, list));
	}
	up(&session_list_lock);
	return 0;
}

#define LIST_V1_BYTES ((size_t)ZSN_SESSION_LIST_V1_ENTRIES * sizeof(struct session_list))

int handle_ioctlGetZSList(unsigned long arg)
{
	struct session_list *sl = (struct session_list *)kmalloc(LIST_V1_BYTES, GFP_KERNEL);
	if (!sl) {
		printk(KERN_ERR "%s: ERROR: Could not allocate session list.\n", DRIVER_NAME);
		return -1;
	}
	memset(sl, 0, LIST_V1_BYTES);
	int ret = -1;
	// The agent's array is read in first, so entries beyond the last session go back just as the
	// agent sent them.
	if (copy_from_user(sl, (const void *)arg, LIST_V1_BYTES))
		goto out;
	ioctl_get_session_list(sl, ZSN_SESSION_LIST_V1_ENTRIES);
	if (copy_to_user((void *)arg, sl, LIST_V1_BYTES)) {
		printk(KERN_ERR "%s: ERROR: Could not copy session list to user space.\n", DRIVER_NAME);
		goto out;
	}
	ret = 0;
out:
	kfree(sl);
	return ret;
}

// Bytes of an agent-sized array of `count` records, or 0 when the count is
// negative, zero or too large for one allocation.
size_t agent_array_bytes(int count, size_t record)
{
	size_t bytes;
	// The sign is tested before the cast, since -1 as a size_t would be a huge count. The builtin
	// stores the product in bytes, and only a product that did not overflow reaches the size limit
	// test.
	if (count <= 0 || __builtin_mul_overflow((size_t)count, record, &bytes) || bytes > KMALLOC_MAX_SIZE)
		return 0;
	return bytes;
}

int handle_ioctlGetZSList2(unsigned long arg)
{
	struct session_list_request req;
	if (copy_from_user(&req, (const void *)arg, sizeof(req))) {
		printk(KERN_ERR "%s: ERROR: Could not copy session list requset from user space.\n", DRIVER_NAME);
		return -1;
	}
	// A zero size succeeds without touching req.sl; agent_array_bytes would turn it into an error.
	if (req.size == 0) {
		ioctl_get_session_list(nullptr, 0);
		return 0;
	}
	size_t bytes = agent_array_bytes(req.size, sizeof(struct session_list));
	// The agent chooses the size, so a failed allocation is an ordinary outcome and should not
	// raise the kernel's allocation warning. A rejected count gives 0 bytes and takes the same
	// error path.
	struct session_list *sl = bytes ? (struct session_list *)kmalloc(bytes, GFP_KERNEL | __GFP_NOWARN) : nullptr;
	if (!sl) {
		printk(KERN_ERR "%s: ERROR: Could not allocate session list.\n", DRIVER_NAME);
		return -1;
	}
	// The whole array is copied out, so entries no session fills must be zero and not old heap
	// contents.
	memset(sl, 0, bytes);
	ioctl_get_session_list(sl, req.size);
	int ret = copy_to_user(req.sl, sl, bytes) ? -1 : 0;
	kfree(sl);
	return ret;
}

int ioctl_get_zsn_device(struct snap_shot_request *ssr)
{
	struct list_head *pos;
	int ret = 1;

	down(&session_list_lock);
	list_for_each(pos, &session_list_head) {
		struct cow_session *cs = list_entry(pos, struct cow_session, list);
		// Matches the source device a session was taken of, not its snapshot device; the first
		// match in list order wins.
		if ((int)MAJOR(cs->dev) == ssr->major && (int)MINOR(cs->dev) == ssr->minor) {
			ssr->id = cs->clone_id;
			ret = 0;
			break;
		}
	}
	up(&session_list_lock);
	return ret;
}

int handle_ioctlGetZSDev(unsigned long arg)
{
	struct snap_shot_request *ssr = read_ssr(arg);
	if (!ssr)
		return -1;
	int ret = -1;
	if (ioctl_get_zsn_device(ssr) == 0) {
		ret = 0;
		if (!ssr_to_user(arg, ssr)) {
			printk(KERN_ERR "%s: ERROR: Could not copy snapshot request to user space.\n", DRIVER_NAME);
			ret = -1;
		}
	}
	kfree(ssr);
	return ret;
}

enum session_text { TEXT_DEVICE_PATH, TEXT_BACKING_FILE };

static int get_session_text(struct get_string *gs, enum session_text which)
{
	down(&session_list_lock);
	struct cow_session *cs = get_cow_session_by_id(gs->id);
	if (cs) {
		const char *src = which == TEXT_DEVICE_PATH ? cs->other_info->device_path : cs->other_info->backing_file;
		copy_text(gs->string, ZSN_PATH_LEN, src, ZSN_PATH_LEN_K);
	}
	up(&session_list_lock);
	// After the unlock cs is only compared with null, never followed, since a stop may release the
	// session from here on.
	return cs ? 0 : 1;
}

int ioctl_get_real_device_path(struct get_string *gs)
{
	return get_session_text(gs, TEXT_DEVICE_PATH);
}

int ioctl_get_backing_file(struct get_string *gs)
{
	return get_session_text(gs, TEXT_BACKING_FILE);
}

int ioctl_get_session_error(struct get_string *gs)
{
	down(&session_list_lock);
	struct cow_session *cs = get_cow_session_by_id(gs->id);
	if (cs) {
		check_source_removed(cs);
		memset(gs->string, 0, ZSN_ERROR_MSG_LEN);
		memcpy(gs->string, cs->errorMsg, strnlen(cs->errorMsg, ZSN_ERROR_MSG_LEN));
	}
	up(&session_list_lock);
	if (!cs) {
		memset(gs->string, 0, ZSN_PATH_LEN);
		memcpy(gs->string, "NO ERROR", sizeof("NO ERROR") - 1);
	}
	return 0;
}

// A query returns 0 when it has an answer; run_string_query turns anything else into -1.
typedef int (*string_query)(struct get_string *gs);

static int run_string_query(unsigned long arg, string_query query)
{
	struct get_string *gs = (struct get_string *)kmalloc(sizeof(*gs), GFP_KERNEL);
	if (!gs) {
		printk(KERN_ERR "%s: ERROR: Could not allocate string.\n", DRIVER_NAME);
		return -1;
	}
	memset(gs, 0, sizeof(*gs));
	int ret = -1;
	if (copy_from_user(gs, (const void *)arg, sizeof(*gs))) {
		printk(KERN_ERR "%s: ERROR: Could not copy string request from user space.\n", DRIVER_NAME);
		goto out;
	}
	{
		// The inner block keeps this initialised variable out of the scope that the earlier goto
		// jumps into, which C++ would otherwise reject. The record is copied back even when the
		// query found nothing.
		int found = query(gs) == 0;
		if (copy_to_user((void *)arg, gs, sizeof(*gs))) {
			printk(KERN_ERR "%s: ERROR: Could not copy string erquest to user space.\n", DRIVER_NAME);
			goto out;
		}
		ret = found ? 0 : -1;
	}
out:
	kfree(gs);
	return ret;
}

int handle_ioctlGetDevPath(unsigned long arg)
{
	return run_string_query(arg, ioctl_get_real_device_path);
}

int handle_ioctlGetBackingFile(unsigned long arg)
{
	return run_string_query(arg, ioctl_get_backing_file);
}

int handle_ioctlGetSessionError(unsigned long arg)
{
	return run_string_query(arg, ioctl_get_session_error);
}

int handle_ioctlListLokcs(unsigned long arg)
{
	struct list_head *pos;

	down(&session_list_lock);
	list_for_each(pos, &session_list_head) {
		struct cow_session *cs = list_entry(pos, struct cow_session, list);
		struct io_thread_info *ti = cs->thread_info;
		// The first thread's entry is followed below only when a thread was started.
		if (atomic_read(&ti->io_threads_started) <= 0)
			continue;
		printk(KERN_INFO "%s: INFO: SESSION %d: tid: %d, bio_list_count: %d\n", DRIVER_NAME, cs->clone_id, 0,
		       atomic_read(&ti->io_threads[0]->bio_list_count));
	}
	up(&session_list_lock);
	return 0;
}

int handle_SetCowFile(unsigned long arg)
{
	struct set_cow_file *scf = (struct set_cow_file *)kmalloc(sizeof(*scf), GFP_KERNEL);
	if (!scf) {
		printk(KERN_ERR "%s: ERROR: Could not allocate set file request.\n", DRIVER_NAME);
		return 1;
	}
	memset(scf, 0, sizeof(*scf));
	if (copy_from_user(scf, (const void *)arg, sizeof(*scf)))
		printk(KERN_ERR "%s: ERROR: Could not copy set file requset from user space.\n", DRIVER_NAME);
	kfree(scf);
	return 1;
}

int handle_ioctlThreadWaitTimeout(unsigned long arg)
{
	struct snap_shot_request *ssr = read_ssr(arg);
	if (!ssr)
		return -1;
	int id = ssr->id;
	// Pinned without workLock, as the worker finds it (pin_cow_session_by_id).
	struct cow_session *cs = pin_cow_session_by_id(id);
	if (!cs) {
		kfree(ssr);
		return -1;
	}

	int ret = 0;
	if (!wait_for_completion_timeout(&cs->thread_info->io_thread_done, WORKER_WAIT_TICKS)) {
		printk(KERN_ERR "%s: ERROR: Backing thread for session %d did not start after %d msecs!\n", DRIVER_NAME,
		       id, WORKER_WAIT_TICKS);
		ret = -1;
	}
	kfree(ssr);
	dec_users(cs);
	return ret;
}

int handle_ioctlNoThreadShutdown(unsigned long arg)
{
	struct snap_shot_request *ssr = read_ssr(arg);
	if (!ssr)
		return -1;
	// The session is failed before workLock is taken for the stop: a start
	// on its device may hold workLock while its freeze waits for writers
	// held for this session, and the failure is what lets them go.
	struct cow_session *cs = pin_cow_session_by_id(ssr->id);
	if (!cs || atomic_read(&cs->thread_info->io_threads_started) > 0) {
		if (cs)
			dec_users(cs);
		kfree(ssr);
		return 0;
	}
	invalidate_session(cs, "NO THREADS");
	printk(KERN_ERR "%s: ERROR: zestin session zsn%d had no threads running, shutting down!\n", DRIVER_NAME,
	       cs->clone_id);
	dec_users(cs);
	ioctl_stop_zsn_session(ssr);
	kfree(ssr);
	return -1;
}
