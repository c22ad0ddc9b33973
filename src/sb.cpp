// Interception records: the swap of a disk's operations table for a
// driver-owned copy and the way back, and the registry that tells the entry
// point where a request leaves the driver.
#include "sb.h"
#include "cow.h"

struct list_head *sb_hash;
spinlock_t sb_mapping_lock;
atomic_t sb_entries;

static bool ssb_numbered(const saved_sb_t *ssb, u32 key)
{
	return (unsigned int)ssb->major == MAJOR(key) && (unsigned int)ssb->minor == MINOR(key);
}

static u32 disk_key(const struct gendisk *disk)
{
	return sb_key(disk_major(disk), disk_first_minor(disk));
}

// Caller holds sb_mapping_lock. By number alone: the first record filed
// under it, whichever disk it belongs to.
static saved_sb_t *search_ssb_locked(u32 key)
{
	struct list_head *pos;

	if (!sb_hash)
		return nullptr;
	list_for_each(pos, &sb_hash[sb_bucket(key)]) {
		saved_sb_t *ssb = list_entry(pos, saved_sb_t, list);
		if (ssb_numbered(ssb, key))
			return ssb;
	}
	return nullptr;
}

// Caller holds sb_mapping_lock. A disk added again after a removal gets the
// numbers of the old one: a record of the old disk is not its record.
static saved_sb_t *search_disk_locked(const struct gendisk *disk)
{
	struct list_head *pos;

	if (!sb_hash)
		return nullptr;
	list_for_each(pos, &sb_hash[sb_bucket(disk_key(disk))]) {
		saved_sb_t *ssb = list_entry(pos, saved_sb_t, list);
		if (ssb->disk == disk)
			return ssb;
	}
	return nullptr;
}

// Inside an RCU read section: the entry point's lookup, which takes no lock.
// A record found here stays readable until the section ends (unset_sb waits
// a grace period after the unlink, and only then may the record go).
static saved_sb_t *search_ssb_rcu(const struct gendisk *disk)
{
	struct list_head *hash = zsn_rcu_deref(sb_hash);
	struct list_head *pos;

	if (!hash)
		return nullptr;
	list_for_each_rcu(pos, &hash[sb_bucket(disk_key(disk))]) {
		saved_sb_t *ssb = list_entry(pos, saved_sb_t, list);
		if (ssb->disk == disk)
			return ssb;
	}
	return nullptr;
}

saved_sb_t *search_ssb(u32 key)
{
	spin_guard_irqsave guard(&sb_mapping_lock);
	return search_ssb_locked(key);
}

saved_sb_t *find_ssb(struct gendisk *disk)
{
	if (!disk) {
		printk(KERN_ERR "%s: ERROR: no disk found!\n", DRIVER_NAME);
		return nullptr;
	}
	spin_guard_irqsave guard(&sb_mapping_lock);
	return search_disk_locked(disk);
}

saved_sb_t *alloc_ssb(struct gendisk *disk)
{
	saved_sb_t *ssb = (saved_sb_t *)kzalloc(sizeof(*ssb), GFP_KERNEL);
	if (!ssb) {
		printk(KERN_ERR "%s: ERROR: failed to allocate saved_sb, size: %lu.\n", DRIVER_NAME,
		       (unsigned long)sizeof(*ssb));
		return nullptr;
	}
	ssb->fops = (struct block_device_operations *)kzalloc(bdops_size(), GFP_KERNEL);
	if (!ssb->fops) {
		printk(KERN_ERR "%s: ERROR: failed to allocate fops for saved_sb, size: %lu.\n", DRIVER_NAME,
		       (unsigned long)bdops_size());
		kfree(ssb);
		return nullptr;
	}
	atomic_set(&ssb->users, 0);
	atomic_set(&ssb->mapped, 0);
	atomic_set(&ssb->installed, 0);
	ssb->major = (int)disk_major(disk);
	ssb->minor = (int)disk_first_minor(disk);
	zsn_disk_get(disk);
	ssb->disk = disk;
	INIT_LIST_HEAD(&ssb->list);
	atomic_inc(&ssb->count);
	return ssb;
}

void free_ssb(saved_sb_t *ssb)
{
	if (ssb->disk)
		zsn_disk_put(ssb->disk);
	kfree(ssb->fops);
	kfree(ssb);
}

saved_sb_t *get_ssb(struct gendisk *disk)
{
	if (!disk)
		return find_ssb(disk);

	saved_sb_t *ssb;
	{
		// Take the reference in the same hold as the lookup, so the record
		// cannot leave in between.
		spin_guard_irqsave guard(&sb_mapping_lock);
		ssb = search_disk_locked(disk);
		if (ssb)
			atomic_inc(&ssb->count);
	}
	if (ssb)
		return ssb;
	return alloc_ssb(disk);
}

void grab_ssb(saved_sb_t *ssb)
{
	if (ssb)
		atomic_inc(&ssb->count);
}

// Nobody can reach a record that is unlinked and whose copy is not on a
// disk; anything else must stay.
static bool ssb_reachable(saved_sb_t *ssb)
{
	spin_guard_irqsave guard(&sb_mapping_lock);
	return !list_unlinked(&ssb->list) || atomic_read(&ssb->installed);
}

void put_ssb(saved_sb_t *ssb)
{
	if (!ssb)
		return;
	if (!atomic_dec_and_test(&ssb->count))
		return;
	if (atomic_read(&ssb->users) > 0) {
		printk(KERN_ERR "%s: ERROR: freeing of saved submit_bio while users present is not allowed!\n",
		       DRIVER_NAME);
		return;
	}
	if (atomic_read(&ssb->mapped) > 0) {
		printk(KERN_ERR "%s: ERROR: Freeing of saved submit_bio while mapped present is not allowed!\n",
		       DRIVER_NAME);
		return;
	}
	// A record whose restore gave up stays linked: the next session on the
	// disk takes it over, or unload frees it.
	if (ssb_reachable(ssb))
		return;
	free_ssb(ssb);
}

void inc_mapped(saved_sb_t *ssb)
{
	if (ssb)
		atomic_inc(&ssb->mapped);
}

void add_sb_safe(saved_sb_t *ssb)
{
	spin_guard_irqsave guard(&sb_mapping_lock);
	struct list_head *pos;

	if (!sb_hash)
		return;
	struct list_head *bucket = &sb_hash[sb_bucket(sb_key(ssb->major, ssb->minor))];
	list_for_each(pos, bucket)
		if (pos == &ssb->list)
			return;
	list_add_rcu(&ssb->list, bucket);
}

void set_sb_privileged(struct block_device *bdev, const struct block_device_operations *table)
{
	disk_install_fops(bdev_disk(bdev), table);
	bdev_set_has_submit_bio(bdev, table && bdops_submit_bio(table));
}

// Installs the record's copy with `entry` as its submit_bio. The copy is
// taken from the installed table unless the installed table already is the
// copy (a restart after the entry point's fallback cleared it): then the
// earlier fops_orig stays, so requests never leave through the copy itself.
static void install_copy(saved_sb_t *ssb, struct block_device *whole, submit_bio_fn entry)
{
	struct gendisk *disk = bdev_disk(whole);

	mutex_lock(bdev_fsfreeze_mutex(whole));
	const struct block_device_operations *installed = disk_fops(disk);
	if (installed != ssb->fops) {
		if (installed)
			memcpy(ssb->fops, installed, bdops_size());
		else
			memset(ssb->fops, 0, bdops_size());
		WRITE_ONCE(ssb->fops_orig, installed);
	}
	bdops_set_submit_bio(ssb->fops, entry);
	// Linked before the copy goes in, so a request reaching the entry point
	// always finds its record.
	add_sb_safe(ssb);
	// While the copy may be installed the disk calls into this module: the
	// module stays until the copy is known to be off and waited out.
	if (atomic_xchg(&ssb->installed, 1) == 0)
		zsn_module_get();
	set_sb_privileged(whole, ssb->fops);
	mutex_unlock(bdev_fsfreeze_mutex(whole));
}

// Whether requests of the disk will have a way out: its own table's entry
// point, or the default one for a multi-queue disk.
static bool exit_known(const saved_sb_t *ssb, const struct gendisk *disk)
{
	const struct block_device_operations *own = disk_fops(disk);
	if (own == ssb->fops)
		own = READ_ONCE(ssb->fops_orig);
	return (own && bdops_submit_bio(own)) || READ_ONCE(default_request_fn);
}

int set_sb(saved_sb_t *ssb, struct block_device *bdev, submit_bio_fn entry)
{
	struct block_device *part = nullptr;

	if (!ssb) {
		printk(KERN_ERR "%s: ERROR: can not start mapping: no container allocated for saving submit_bio!\n",
		       DRIVER_NAME);
		return 1;
	}
	if (!entry) {
		printk(KERN_ERR "%s: ERROR: can not start mapping: no submit_bio provided for handling cow data\n",
		       DRIVER_NAME);
		return 1;
	}
	if (!bdev) {
		printk(KERN_ERR "%s: ERROR: can not start mapping: no block device\n", DRIVER_NAME);
		return 1;
	}
	if (bdev_is_partition(bdev)) {
		printk(KERN_INFO "%s: INFO: using parent block device for mapping\n", DRIVER_NAME);
		part = bdev;
		struct gendisk *pdisk = bdev_disk(bdev);
		bdev = pdisk ? disk_part0(pdisk) : nullptr;
	}
	struct gendisk *disk = bdev ? bdev_disk(bdev) : nullptr;
	if (!disk) {
		printk(KERN_ERR "%s: ERROR: can not start mapping: no disk\n", DRIVER_NAME);
		return 1;
	}
	if (!exit_known(ssb, disk)) {
		// Without a default entry point a multi-queue disk's requests could
		// never leave the driver: on a kernel that routes by the disk's table
		// they would come straight back.
		printk(KERN_ERR "%s: ERROR: can not start mapping: device (%d,%d) is multi-queue and no default "
		       "request function is bound\n",
		       DRIVER_NAME, (int)disk_major(disk), (int)disk_first_minor(disk));
		return 1;
	}
	if ((int)disk_major(disk) != ssb->major || (int)disk_first_minor(disk) != ssb->minor)
		printk(KERN_WARNING
		       "%s: INFO: starting mapping submit_bio with mismatched device numbers (%llu,%llu) -> (%d,%d).\n",
		       DRIVER_NAME, (unsigned long long)disk_major(disk), (unsigned long long)disk_first_minor(disk),
		       ssb->major, ssb->minor);

	const struct block_device_operations *installed = disk_fops(disk);
	if (installed && bdops_submit_bio(installed) == entry) {
		printk(KERN_INFO "%s: INFO: mapping unchanged\n", DRIVER_NAME);
		// The entry point may have been taken off the disk's devices since
		// (a request that found no exit does that): the whole disk follows
		// its table again.
		bdev_set_has_submit_bio(bdev, true);
	} else {
		if (atomic_read(&ssb->mapped) == 0) {
			printk(KERN_INFO "%s: INFO: no earlier mapping found. starting mapping\n", DRIVER_NAME);
		} else {
			submit_bio_fn old = bdops_submit_bio(ssb->fops);
			if (old && old != entry)
				printk(KERN_WARNING "%s: INFO: new mapping differs from old\n", DRIVER_NAME);
			printk(KERN_INFO "%s: INFO: restarting mapping\n", DRIVER_NAME);
		}
		install_copy(ssb, bdev, entry);
	}

	if (part) {
		const struct block_device_operations *now = disk_fops(disk);
		bdev_set_has_submit_bio(part, now && bdops_submit_bio(now));
	}
	atomic_inc(&ssb->mapped);
	add_sb_safe(ssb);
	return 0;
}

void bdev_flush_all(struct block_device *bdev)
{
	struct gendisk *disk = bdev_disk(bdev);
	unsigned int major = disk_major(disk);
	unsigned int first = disk_first_minor(disk);
	unsigned int minors = disk_minors(disk);

	printk(KERN_INFO "%s: INFO: Flushing devices (%llu,%llu)->(%llu)\n", DRIVER_NAME,
	       (unsigned long long)major, (unsigned long long)first,
	       (unsigned long long)first + (minors ? minors - 1 : 0));
	// The disk's own list, not its minor range: partitions of a disk with
	// extended numbers lie outside it, and opening numbers that do not
	// exist may load modules.
	unsigned int partno = 0;
	for (zsn_dev_t dev; (dev = disk_next_part_dev(disk, &partno));) {
		struct file *f = bdev_file_open_by_dev(dev, BLK_OPEN_READ, nullptr, nullptr);
		if (!f || IS_ERR(f))
			continue;
		struct block_device *b = file_bdev(f);
		struct gendisk *d = bdev_disk(b);
		const struct block_device_operations *table = d ? disk_fops(d) : nullptr;
		if (table)
			bdev_set_has_submit_bio(b, bdops_submit_bio(table) != nullptr);
		sync_blockdev(b);
		bdev_fput(f);
	}
	printk(KERN_INFO "%s: INFO: Done flushing devices.\n", DRIVER_NAME);
}

// How long a restore keeps trying to find a moment when a table without an
// entry point may go back: the queue frozen or held for power management
// by someone else meanwhile, sleepers in it woken, or a grace period held
// up by a task that never switches. Each attempt is bounded; so is the
// whole, in time.
#define QUIESCED_RESTORE_WINDOW_MS 6000
#define QUIESCED_RESTORE_RETRY_MS 20
#define QUIESCED_RESTORE_TIMEOUTS 2

static int install_quiesced(struct gendisk *disk, const struct block_device_operations *orig)
{
	const unsigned long start = zsn_jiffies();
	const unsigned long window = zsn_msecs_to_jiffies(QUIESCED_RESTORE_WINDOW_MS);
	int timeouts = 0;

	for (;;) {
		int err = disk_install_fops_quiesced(disk, orig);
		if (err == 0 || err == -EOPNOTSUPP)
			return err;
		if (err == -ETIMEDOUT && ++timeouts == QUIESCED_RESTORE_TIMEOUTS)
			return err;
		if (zsn_jiffies() - start >= window)
			return err;
		msleep(QUIESCED_RESTORE_RETRY_MS);
	}
}

// False when the copy had to stay: putting back a table without submit_bio
// while a submitter is between the block layer's two reads (of the table,
// or of its device's flag and then the table) would make it call a null
// entry point. A device whose flag says "has submit_bio" must never meet
// such a table either: where the flag routes, every device of the disk
// leaves the entry point first, and follows the copy again when the copy
// stays. A copy that stays keeps passing requests on to the disk's own
// path, so the disk never loses its way out.
static bool restore_table(struct block_device *whole, const struct block_device_operations *orig,
			  const struct block_device_operations *copy)
{
	if (orig && bdops_submit_bio(orig)) {
		set_sb_privileged(whole, orig);
		return true;
	}
	struct gendisk *disk = bdev_disk(whole);
	bool by_flag = zsn_dispatch_by_device_flag();
	if (by_flag)
		disk_set_entry_flags(disk, false);
	int err = install_quiesced(disk, orig);
	if (err == 0 && by_flag && disk_any_entry_flag(disk)) {
		// Nothing raises a flag while the walk's lock is held and the
		// restore runs under workLock; should one be up all the same, the
		// copy goes back before the table can be met.
		disk_install_fops(disk, copy);
		err = -EBUSY;
	}
	if (err == 0)
		return true;
	if (by_flag)
		disk_set_entry_flags(disk, true);
	if (err == -EOPNOTSUPP)
		printk(KERN_WARNING "%s: INFO: device (%d,%d) keeps the driver's table and passes its requests on: "
		       "this kernel cannot take it off safely\n",
		       DRIVER_NAME, (int)disk_major(disk), (int)disk_first_minor(disk));
	else
		printk(KERN_ERR "%s: ERROR: could not put the table of device (%d,%d) back safely; the driver's "
		       "stays and passes its requests on\n",
		       DRIVER_NAME, (int)disk_major(disk), (int)disk_first_minor(disk));
	return false;
}

void sb_leave_through(submit_bio_fn exit, struct bio *bio)
{
	if (exit != READ_ONCE(default_request_fn)) {
		exit(bio);
		return;
	}
	// The default path enters the queue itself; holding the block layer's
	// reference meanwhile deadlocks against a freeze that begins between
	// the two entries.
	struct request_queue *q = bdev_get_queue(bio_bdev(bio));
	zsn_queue_exit(q);
	exit(bio);
	zsn_queue_reenter(q);
}

// The copy is off the disk. A submitter that read it and has not yet
// called what it names makes no voluntary switch before that call, nor
// before it is counted in sb_entries, so after a Tasks RCU grace period
// nobody reaches the copy any more; only then may the record go, and the
// module with it. The wait is bounded: false when it was held up, and the
// record stays as it is, to be released by a later try.
#define COPY_OFF_WAIT_MS 2000

static bool copy_off_disk(saved_sb_t *ssb)
{
	if (!atomic_read(&ssb->installed))
		return true;
	if (zsn_rcu_tasks_wait(COPY_OFF_WAIT_MS)) {
		printk(KERN_ERR "%s: ERROR: device (%d,%d): a task held up the wait for the driver's table to be "
		       "left; the record stays\n",
		       DRIVER_NAME, ssb->major, ssb->minor);
		return false;
	}
	if (atomic_xchg(&ssb->installed, 0))
		zsn_module_put();
	return true;
}

// Entries are counted from their first instruction to their last store;
// what runs after that store (the return) makes no voluntary switch, and
// a grace period waits it out.
void wait_for_entries(void)
{
	while (atomic_read(&sb_entries) > 0)
		msleep(1);
	synchronize_rcu_tasks();
}

// Releases one mapping; false while others remain. A record with none left
// does not count below 0, so a second release only retries the restore.
static bool release_mapping(saved_sb_t *ssb)
{
	int old = atomic_read(&ssb->mapped);
	while (old > 0) {
		int seen = atomic_cmpxchg(&ssb->mapped, old, old - 1);
		if (seen == old)
			break;
		old = seen;
	}
	return old <= 1;
}

// Requests that entered before the restore still find the record until
// here, and go on reading it until their read sections end.
static void unlink_ssb(saved_sb_t *ssb)
{
	{
		spin_guard_irqsave guard(&sb_mapping_lock);
		list_del_rcu(&ssb->list);
	}
	synchronize_rcu();
	{
		spin_guard_irqsave guard(&sb_mapping_lock);
		list_rcu_retire(&ssb->list);
	}
}

// The record's disk was removed. Its structure is still ours (the record
// holds it), and the copy must leave it before the copy is freed: the
// disk's release calls through whatever table it has. A removal froze the
// queue, so the table goes back without the live disk's wait; a disk whose
// queue thawed again takes the live way back.
static int unset_removed_disk(saved_sb_t *ssb)
{
	struct gendisk *disk = ssb->disk;
	const struct block_device_operations *orig = ssb->fops_orig;

	if (disk_fops(disk) == ssb->fops) {
		if (disk_install_fops_dead(disk, orig) == 0)
			bdev_set_has_submit_bio(disk_part0(disk), orig && bdops_submit_bio(orig));
		else if (!restore_table(disk_part0(disk), orig, ssb->fops))
			return 1;
	}
	printk(KERN_INFO "%s: INFO: device (%d,%d) was removed; its own table is back\n", DRIVER_NAME, ssb->major,
	       ssb->minor);
	if (!copy_off_disk(ssb))
		return 1;
	unlink_ssb(ssb);
	return 0;
}

int unset_sb(saved_sb_t *ssb)
{
	if (!ssb)
		return 1;
	if (!release_mapping(ssb))
		return 0;

	struct file *f = bdev_file_open_by_dev(MKDEV(ssb->major, ssb->minor), BLK_OPEN_READ, nullptr, nullptr);
	// Once the disk is removed its number fails to open, or opens a disk
	// added since: neither is this record's.
	if (f && !IS_ERR(f) && ssb->disk && bdev_disk(file_bdev(f)) != ssb->disk) {
		bdev_fput(f);
		f = nullptr;
	}
	if (!f || IS_ERR(f)) {
		if (ssb->disk && disk_is_dead(ssb->disk))
			return unset_removed_disk(ssb);
		printk(KERN_INFO "%s: INFO: failed to get (%d, %d) block device\n", DRIVER_NAME, ssb->major,
		       ssb->minor);
		return 0;
	}
	struct block_device *bdev = file_bdev(f);
	struct gendisk *disk = bdev_disk(bdev);
	if (!disk) {
		printk(KERN_WARNING "%s: INFO: failed to unset submit_bio, device (%d,%d) is offline\n",
		       DRIVER_NAME, ssb->major, ssb->minor);
		// The disk is gone, and the copy with it.
		copy_off_disk(ssb);
		bdev_fput(f);
		return 1;
	}

	const struct block_device_operations *now = disk_fops(disk);
	if (now == ssb->fops) {
		if (!restore_table(bdev, ssb->fops_orig, ssb->fops)) {
			// The record stays linked and installed, and keeps serving the
			// copy's requests; a later session or stop tries again.
			bdev_fput(f);
			return 1;
		}
	} else if (now != ssb->fops_orig || !atomic_read(&ssb->installed))
		printk(KERN_INFO "%s: INFO: not resetting mapping because mapping has changed on device (%d,%d)!\n",
		       DRIVER_NAME, ssb->major, ssb->minor);
	if (!copy_off_disk(ssb)) {
		bdev_fput(f);
		return 1;
	}

	bdev_flush_all(bdev);
	unlink_ssb(ssb);
	bdev_fput(f);
	return 0;
}

bool sb_leave_disk(struct gendisk *disk)
{
	spin_guard_irqsave guard(&sb_mapping_lock);
	saved_sb_t *ssb = disk ? search_disk_locked(disk) : nullptr;

	if (!ssb || disk_fops(disk) != ssb->fops)
		return false;
	disk_install_fops(disk, ssb->fops_orig);
	return true;
}

submit_bio_fn get_orig_sb(struct gendisk *disk)
{
	if (!disk) {
		printk(KERN_ERR "%s: ERROR: submit_bio undefined for null disk!\n", DRIVER_NAME);
		return nullptr;
	}

	bool found = false;
	submit_bio_fn exit = nullptr;
	{
		// Read the exit in the same section as the lookup: once it ends the
		// record may be unlinked and freed.
		rcu_read_guard section;
		saved_sb_t *ssb = search_ssb_rcu(disk);
		if (ssb) {
			found = true;
			const struct block_device_operations *orig = READ_ONCE(ssb->fops_orig);
			exit = orig ? bdops_submit_bio(orig) : nullptr;
		}
	}
	if (!found) {
		printk(KERN_ERR "%s: ERROR: Could not find saved submit_bio for device (%d,%d)\n", DRIVER_NAME,
		       (int)disk_major(disk), (int)disk_first_minor(disk));
		return nullptr;
	}
	if (!exit)
		exit = READ_ONCE(default_request_fn);
	return exit;
}

// The records are taken (a reference each) under the lock and restored
// without it: the restore opens the disk and sleeps. One pass over at most
// RETRY_BATCH records, a few attempts each (an open short of memory may
// well succeed the next time); a restore that keeps giving up stays as it
// was.
#define RETRY_BATCH 16
#define RETRY_ATTEMPTS 2

void retry_restores(void)
{
	saved_sb_t *batch[RETRY_BATCH];
	int n = 0;
	{
		spin_guard_irqsave guard(&sb_mapping_lock);
		for (unsigned int i = 0; sb_hash && i < SB_HASH_SIZE && n < RETRY_BATCH; i++) {
			struct list_head *pos;
			list_for_each(pos, &sb_hash[i]) {
				saved_sb_t *ssb = list_entry(pos, saved_sb_t, list);
				if (n == RETRY_BATCH)
					break;
				if (atomic_read(&ssb->mapped) > 0 || !atomic_read(&ssb->installed))
					continue;
				atomic_inc(&ssb->count);
				batch[n++] = ssb;
			}
		}
	}
	for (int i = 0; i < n; i++) {
		saved_sb_t *ssb = batch[i];
		int failed = 0;
		for (int attempt = 0; attempt < RETRY_ATTEMPTS && atomic_read(&ssb->installed); attempt++)
			failed = unset_sb(ssb);
		// The module cannot go while the copy stays: say so.
		if (failed || atomic_read(&ssb->installed))
			printk(KERN_ERR "%s: ERROR: could not set submit_bio to original submit_bio for device (%d,%d)\n",
			       DRIVER_NAME, ssb->major, ssb->minor);
		put_ssb(ssb);
	}
}

// Caller holds sb_mapping_lock. Counts the records whose copy may still be
// on a disk, and gives the first `max` of their device numbers.
static int kept_tables_locked(u32 *devs, int max)
{
	int n = 0;

	for (unsigned int i = 0; sb_hash && i < SB_HASH_SIZE; i++) {
		struct list_head *pos;
		list_for_each(pos, &sb_hash[i]) {
			saved_sb_t *ssb = list_entry(pos, saved_sb_t, list);
			if (!atomic_read(&ssb->installed))
				continue;
			if (n < max)
				devs[n] = sb_key((unsigned int)ssb->major, (unsigned int)ssb->minor);
			n++;
		}
	}
	return n;
}

int sb_kept_tables(u32 *devs, int max)
{
	spin_guard_irqsave guard(&sb_mapping_lock);
	return kept_tables_locked(devs, max);
}

int init_sb_hash(void)
{
	spin_lock_init(&sb_mapping_lock);
	struct list_head *hash = (struct list_head *)kzalloc(SB_HASH_SIZE * sizeof(struct list_head), GFP_KERNEL);
	if (!hash) {
		printk(KERN_ERR "%s: ERROR: Failed to allocate submit_bio hash, size: %lu.\n", DRIVER_NAME,
		       (unsigned long)sizeof(struct list_head));
		return 1;
	}
	for (unsigned int i = 0; i < SB_HASH_SIZE; i++)
		INIT_LIST_HEAD(&hash[i]);
	zsn_rcu_assign(sb_hash, hash);
	return 0;
}

static bool ssb_orphaned(const saved_sb_t *ssb)
{
	return atomic_read(&ssb->count) <= 0 && atomic_read(&ssb->users) <= 0 &&
	       atomic_read(&ssb->mapped) <= 0 && !atomic_read(&ssb->installed);
}

// Every record is unlinked so no later release touches the freed buckets.
// Records nobody holds any more (kept because a restore gave up) are freed
// here; a referenced one is freed by its last put_ssb, and one whose copy may
// still be on a disk is never freed. The buckets leave the entry point's
// sight first, and are taken apart once its lookups are past them.
// While any record's copy stays on a disk, the registry stays whole: the
// copy's requests find their way out through it, and the module, held by
// that copy, stays loaded until reboot.
bool free_sb_hash(void)
{
	struct list_head orphans;
	struct list_head *hash;
	struct list_head *pos, *n;

	INIT_LIST_HEAD(&orphans);
	{
		spin_guard_irqsave guard(&sb_mapping_lock);
		hash = sb_hash;
		if (!hash)
			return true;
		if (kept_tables_locked(nullptr, 0))
			return false;
		zsn_rcu_assign(sb_hash, (struct list_head *)nullptr);
	}
	synchronize_rcu();
	{
		spin_guard_irqsave guard(&sb_mapping_lock);
		for (unsigned int i = 0; i < SB_HASH_SIZE; i++) {
			list_for_each_safe(pos, n, &hash[i]) {
				saved_sb_t *ssb = list_entry(pos, saved_sb_t, list);
				if (ssb_orphaned(ssb))
					list_move_tail(&ssb->list, &orphans);
				else
					list_del_init(&ssb->list);
			}
		}
	}
	kfree(hash);
	list_for_each_safe(pos, n, &orphans) {
		saved_sb_t *ssb = list_entry(pos, saved_sb_t, list);
		list_del_init(&ssb->list);
		free_ssb(ssb);
	}
	return true;
}
