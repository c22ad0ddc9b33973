// Session start and stop. The snapshot instant is the freeze: the session
// is linked while the filesystem is frozen, so every write after the thaw
// meets the write path.
#include "clone.h"
#include "cow.h"
#include "cow_worker.h"
#include "cow_write.h"
#include "sb.h"
#include "session.h"
#include "session_cts.h"

#define FLUSH_NOT_SUPPORTED (-EOPNOTSUPP)

static void current_kernel_time(struct timespec64 *ts)
{
	ktime_get_coarse_real_ts64(ts);
}

static int write_back_device(struct cow_session *cs)
{
	int ret = filemap_write_and_wait_range(bdev_mapping(cs->bdev), 0, LLONG_MAX_ZSN);
	if (ret) {
		printk(KERN_ERR "%s: ERROR: filemap_write_and_wait failed for block device (%d,%d).\n", DRIVER_NAME,
		       MAJOR(cs->dev), MINOR(cs->dev));
		return ret;
	}
	ret = blkdev_issue_flush(cs->bdev);
	if (ret && ret != FLUSH_NOT_SUPPORTED) {
		printk(KERN_ERR "%s: ERROR: blkdev_issue_flush failed for block device (%d,%d).\n", DRIVER_NAME,
		       MAJOR(cs->dev), MINOR(cs->dev));
		return ret;
	}
	return 0;
}

// Under session_list_lock: the session becomes visible to the write path,
// and its change tracking (re)starts from this instant. The write path
// looks without the lock, so the tracking is listed first: a write that
// finds the session finds its tracking too, and one that finds only the
// tracking is recorded and let through, which a later backup merely reads
// once more.
static void link_session(struct cow_session *cs)
{
	down(&session_list_lock);
	struct ct_session *cts = cs->cts;
	if (cts) {
		if (atomic_read(&cts->mapped) == 0) {
			atomic_inc(&cts->mapped);
			inc_mapped(cts->ssb);
		}
		cts_clear_error(cts);
		start_cts(cts);
		if (cs->cts_unlinked == cts)
			cs->cts_unlinked = nullptr;
	}
	link_cow_session(cs);
	up(&session_list_lock);
}

int start_cow_session(struct cow_session *cs)
{
	if (!cs->bdev) {
		printk(KERN_ERR "%s: ERROR: could not get block device for device (%d,%d).\n", DRIVER_NAME,
		       MAJOR(cs->dev), MINOR(cs->dev));
		return 1;
	}
	if (!cs->ssb) {
		printk(KERN_ERR "%s: ERROR: could not get saved submit_bio container for device (%d,%d).\n",
		       DRIVER_NAME, MAJOR(cs->dev), MINOR(cs->dev));
		return 1;
	}
	int ret = write_back_device(cs);
	if (ret)
		return ret;
	msleep(200);
	cond_resched();

	struct timespec64 t0, t1, t2, diff;
	current_kernel_time(&t0);
	ret = freeze_bdev(cs->bdev);
	if (ret) {
		printk(KERN_ERR "%s: ERROR: could not freeze block device (%d,%d).\n", DRIVER_NAME, MAJOR(cs->dev),
		       MINOR(cs->dev));
		return ret;
	}
	current_kernel_time(&t1);
	cs->snap_info->snap_time = (u64)t1.tv_sec;

	if (set_sb(cs->ssb, cs->bdev, cow_request)) {
		printk(KERN_ERR "%s: ERROR: could not set submit_bio for new session on device (%d,%d)\n", DRIVER_NAME,
		       MAJOR(cs->dev), MINOR(cs->dev));
		thaw_bdev(cs->bdev);
		return 1;
	}
	cs->set_sb = 1;
	link_session(cs);

	ret = thaw_bdev(cs->bdev);
	if (ret) {
		printk(KERN_ERR "%s: ERROR: could not thaw block device (%d,%d).\n", DRIVER_NAME, MAJOR(cs->dev),
		       MINOR(cs->dev));
		unlink_cow_session(cs);
		return ret;
	}
	current_kernel_time(&t2);

	if (!(cs->mode & USER_SPACE_FILE)) {
		printk(KERN_ERR "%s: ERROR: Error: USER_SPACE_FILE was not set!\n", DRIVER_NAME);
		unlink_cow_session(cs);
		return 1;
	}
	// The id is what the lookups without workLock match on: it is stored
	// under their lock, so they see a session's id only once it is whole.
	int clone_id = blkdev_clone(cs->dev, cs);
	down(&session_list_lock);
	cs->clone_id = clone_id;
	up(&session_list_lock);
	if (cs->clone_id < 0) {
		unlink_cow_session(cs);
		printk(KERN_ERR "%s: ERROR: could not set up clone device for device (%d,%d)\n", DRIVER_NAME,
		       MAJOR(cs->dev), MINOR(cs->dev));
		return 1;
	}

	calcTimeDiff(&t0, &t1, &diff);
	cs->snap_info->sec_get_freez = (u64)diff.tv_sec;
	cs->snap_info->nsec_get_freez = (u64)diff.tv_nsec;
	calcTimeDiff(&t0, &t2, &diff);
	cs->snap_info->sec_froze = (u64)diff.tv_sec;
	cs->snap_info->nsec_froze = (u64)diff.tv_nsec;

	session_count++;
	cs->counted = 1;
	return 0;
}

static void tell_worker_to_finish(struct cow_session *cs)
{
	struct io_thread_info *ti = cs->thread_info;
	atomic_inc(&ti->io_threads_stop);
	struct io_thread *iot = ti->io_threads[0];
	if (iot && atomic_read(&iot->started) > 0)
		wake_up(&iot->io_wait);
}

int stop_cow_session(struct cow_session *cs)
{
	int ret = 0;

	atomic_inc(&cs->sd);
	// Held writes stop waiting for a session that is going away.
	cow_wake_held_writes(cs);
	blkdev_unclone(cs->clone_id);
	if (cs->set_sb == 1 && unset_sb(cs->ssb)) {
		printk(KERN_ERR "%s: ERROR: could not set submit_bio to original submit_bio for device (%d,%d)\n",
		       DRIVER_NAME, MAJOR(cs->dev), MINOR(cs->dev));
		ret = 1;
	}
	// The mapping is released once, however often the session is stopped.
	cs->set_sb = 0;
	tell_worker_to_finish(cs);
	// sd is up, so the last dec_users wakes us.
	wait_event_idle(&cs->users_wait, [cs] { return get_users(cs) == 0; });
	worker_close_queue(cs);
	if (cs->counted) {
		session_count--;
		cs->counted = 0;
	}
	return ret;
}
