// Snapshot block devices: making and removing them, their open policy and
// the record of who holds them open.
#include "clone.h"
#include "cow_virt.h"
#include "session.h"

struct blkdev_replica *replicas[MAX_REPLICAS];
atomic_t clone_count;
struct rw_semaphore rw_mutex;
struct device_users *device_users_head;
atomic_t device_users_count;
spinlock_t device_users_lock;
const struct block_device_operations *clone_bd_op;

// Serialises shutdown and removal, the only paths that delete a disk or free
// a replica. They delete the disk outside rw_mutex (open and close take it
// under the disk's open mutex, which del_gendisk needs), so this keeps the
// replica alive across the deletion.
static struct mutex replica_remove_mutex;

static const struct zsn_disk_handlers clone_handlers = {
	virt_request,
	clone_open_blkdev,
	clone_close_blkdev_void,
	clone_ioctl,
};

static constexpr unsigned int CLONE_MAX_BYTES = 4096;
static constexpr unsigned long CLONE_BOUNDARY = 4095;

void clone_init(void)
{
	memset(replicas, 0, sizeof(replicas));
	atomic_set(&clone_count, 0);
	init_rwsem(&rw_mutex);
	mutex_init(&replica_remove_mutex);
	device_users_head = nullptr;
	atomic_set(&device_users_count, 0);
	spin_lock_init(&device_users_lock);
	clone_bd_op = nullptr;
}

void clone_exit(void)
{
	struct device_users *du;
	{
		spin_guard_irqsave guard(&device_users_lock);
		du = device_users_head;
		device_users_head = nullptr;
		atomic_set(&device_users_count, 0);
	}
	// Records of opens whose close found their device already gone.
	while (du) {
		struct device_users *next = du->next;
		kfree(du);
		du = next;
	}
	if (clone_bd_op) {
		bdops_destroy(clone_bd_op);
		clone_bd_op = nullptr;
	}
}

static bool valid_slot(int clone_id)
{
	return clone_id >= 0 && clone_id < MAX_REPLICAS;
}

// The replica in a slot, looked up under the table lock. Callers hold
// replica_remove_mutex, which keeps it alive after the lock is dropped.
static struct blkdev_replica *lookup_replica(int clone_id)
{
	if (!valid_slot(clone_id))
		return nullptr;
	down_read(&rw_mutex);
	struct blkdev_replica *replica = replicas[clone_id];
	up_read(&rw_mutex);
	return replica;
}

struct blkdev_replica *get_blkdev_replica(int clone_id)
{
	if (!valid_slot(clone_id))
		return nullptr;
	return READ_ONCE(replicas[clone_id]);
}

// Caller holds rw_mutex.
static int free_slot_locked(void)
{
	for (int slot = 1; slot < MAX_REPLICAS; slot++)
		if (!replicas[slot])
			return slot;
	return MAX_REPLICAS;
}

int next_replica(void)
{
	down_read(&rw_mutex);
	int slot = free_slot_locked();
	up_read(&rw_mutex);
	return slot;
}

// Caller holds rw_mutex for writing. The operations table is kept once made.
int clone_register(void)
{
	memset(replicas, 0, sizeof(replicas));
	if (!clone_bd_op)
		clone_bd_op = bdops_create(&clone_handlers);
	if (!clone_bd_op)
		return 1;
	if (__register_blkdev(CLONE_MAJOR, CLONE_NAME, nullptr) < 0)
		return 1;
	return 0;
}

void clone_unregister(void)
{
	unregister_blkdev(CLONE_MAJOR, CLONE_NAME);
}

void replica_init_queue(struct blkdev_replica *replica)
{
	struct request_queue *q = disk_queue(replica->disk);

	// Requests are redirected to the source unchanged: they must come in
	// units the source can address.
	blk_queue_logical_block_size(q, bdev_logical_block_size(replica->bdev));
	blk_queue_max_segment_size(q, CLONE_MAX_BYTES);
	blk_queue_max_hw_sectors(q, CLONE_MAX_BYTES >> SECTOR_SHIFT);
	blk_queue_max_dev_sectors(q, CLONE_MAX_BYTES >> SECTOR_SHIFT);
	blk_queue_max_segments(q, 1);
	blk_queue_max_integrity_segments(q, 0);
	blk_queue_virt_boundary(q, CLONE_BOUNDARY);
	blk_queue_dma_alignment(q, (int)CLONE_BOUNDARY);
	blk_queue_bounce_limit(q, BLK_BOUNCE_NONE);
	blk_queue_segment_boundary(q, CLONE_BOUNDARY);
	queue_set_queuedata(q, replica);
}

// Called with rw_mutex held for writing; returns with it released. The
// slot is claimed and the replica published under the lock, but the disk
// is added without it: device_add_disk takes the new disk's open_mutex,
// and the opens of snapshot devices take rw_mutex under their own. Until
// the disk is live its replica refuses opens (dying).
int clone_setup(zsn_dev_t dev, struct cow_session *cs, int *clone_id)
{
	int err = 0;
	int slot = free_slot_locked();
	struct blkdev_replica *replica = nullptr;
	struct gendisk *disk = nullptr;
	if (slot >= MAX_REPLICAS) {
		printk(KERN_ERR "%s: ERROR: max %d writers supported\n", DRIVER_NAME, MAX_REPLICAS);
		err = -EBUSY;
		goto unclaimed;
	}

	replica = (struct blkdev_replica *)kzalloc(sizeof(*replica), GFP_KERNEL);
	if (!replica) {
		err = -ENOMEM;
		goto unclaimed;
	}

	disk = blk_alloc_disk(NUMA_NO_NODE);
	if (!disk) {
		printk(KERN_ERR "%s: ERROR: %s: failed to alloc_disk\n", DRIVER_NAME, "clone_setup");
		kfree(replica);
		err = -ENOMEM;
		goto unclaimed;
	}

	{
		char name[32];
		scnprintf(name, sizeof(name), "%s%d", DRIVER_NAME, slot);
		sector_t sectors = bdev_nr_sectors(cs->bdev);
		disk_set_numbers(disk, CLONE_MAJOR, (unsigned int)slot, 1);
		disk_set_fops(disk, clone_bd_op);
		disk_set_flags(disk, GENHD_FL_NO_PART);
		disk_set_name(disk, name);
		set_capacity(disk, sectors);
		disk_set_private_data(disk, replica);
		replica->disk = disk;
		replica->made_disk = disk;
		replica->bdev = cs->bdev;
		replica_init_queue(replica);

		// Complete before the disk goes live, so nothing sees it half made.
		replica->owner = task_pid_nr(get_current());
		replica->dev = dev;
		replica->cs = cs;
		replica->nr_sects = sectors;
		mutex_init(&replica->open_mutex);
		atomic_set(&replica->users, 0);
		atomic_set(&replica->users_wex, 0);
		atomic_set(&replica->sd, 0);
		atomic_set(&replica->spam_lock, 0);
		replica->dying = 1;
	}

	atomic_inc(&clone_count);
	WRITE_ONCE(replicas[slot], replica);
	up_write(&rw_mutex);

	err = device_add_disk(nullptr, disk, nullptr);
	if (err) {
		down_write(&rw_mutex);
		WRITE_ONCE(replicas[slot], nullptr);
		if (atomic_dec_return(&clone_count) == 0)
			clone_unregister();
		up_write(&rw_mutex);
		put_disk(disk);
		kfree(replica);
		return err;
	}
	mutex_lock(&replica->open_mutex);
	replica->dying = 0;
	mutex_unlock(&replica->open_mutex);
	*clone_id = slot;
	return 0;

unclaimed:
	// The major stays registered exactly while a replica exists, so a
	// failed first device does not block the next one's registration.
	if (atomic_read(&clone_count) == 0)
		clone_unregister();
	up_write(&rw_mutex);
	return err;
}

int blkdev_clone(zsn_dev_t dev, struct cow_session *cs)
{
	int slot = 0;

	down_write(&rw_mutex);
	if (atomic_read(&clone_count) == 0 && clone_register()) {
		up_write(&rw_mutex);
		printk(KERN_ERR "%s: ERROR: could not register clone device driver.\n", DRIVER_NAME);
		return -1;
	}
	int err = clone_setup(dev, cs, &slot);
	if (err) {
		printk(KERN_ERR "%s: ERROR: could not create new replica for device (%d,%d).\n", DRIVER_NAME,
		       MAJOR(dev), MINOR(dev));
		return err;
	}
	return slot;
}

// No counted open may start once this returns.
static void replica_stop_opens(struct blkdev_replica *replica)
{
	mutex_lock(&replica->open_mutex);
	replica->dying = 1;
	mutex_unlock(&replica->open_mutex);
}

// Caller holds replica_remove_mutex and neither rw_mutex nor open_mutex:
// del_gendisk waits for opens and closes of the disk in progress, and those
// take both.
static void replica_delete_disk(struct blkdev_replica *replica)
{
	struct gendisk *disk = replica->disk;
	if (!disk)
		return;
	del_gendisk(disk);
	disk_set_private_data(disk, nullptr);
	put_disk(disk);
	WRITE_ONCE(replica->disk, nullptr);
}

// Caller holds replica_remove_mutex.
void destroy_replica(int clone_id)
{
	struct blkdev_replica *replica = lookup_replica(clone_id);
	if (!replica) {
		printk(KERN_ERR "%s: ERROR: [%d] not found in replicas\n", DRIVER_NAME, clone_id);
		return;
	}
	replica_stop_opens(replica);
	replica_delete_disk(replica);

	down_write(&rw_mutex);
	WRITE_ONCE(replicas[clone_id], nullptr);
	kfree(replica);
	if (atomic_dec_return(&clone_count) == 0)
		clone_unregister();
	up_write(&rw_mutex);
}

int blkdev_unclone(int clone_id)
{
	mutex_lock(&replica_remove_mutex);
	destroy_replica(clone_id);
	mutex_unlock(&replica_remove_mutex);
	return 0;
}

static int shutdown_replica(int clone_id)
{
	struct blkdev_replica *replica = lookup_replica(clone_id);
	if (!replica)
		return 0;

	mutex_lock(&replica->open_mutex);
	int sd = atomic_inc_return(&replica->sd);
	int users = atomic_read(&replica->users);
	int users_wex = atomic_read(&replica->users_wex);
	if (users > 0) {
		printk(KERN_INFO "%s: INFO: Shutdown request %d on zsn%d with %d users and %d wex users.\n",
		       DRIVER_NAME, sd, clone_id, users, users_wex);
		mutex_unlock(&replica->open_mutex);
		kprint_device_users(replica->dev);
		return -EBUSY;
	}
	// The agent's own ("wex") opens never hold a shutdown back.
	replica->dying = 1;
	mutex_unlock(&replica->open_mutex);
	replica_delete_disk(replica);
	return 0;
}

int blkdev_shutdown(int clone_id)
{
	if (!valid_slot(clone_id))
		return 0;
	mutex_lock(&replica_remove_mutex);
	int ret = shutdown_replica(clone_id);
	mutex_unlock(&replica_remove_mutex);
	return ret;
}

// Caller holds rw_mutex for reading.
struct blkdev_replica *find_clone(zsn_dev_t dev)
{
	if (!dev || MAJOR(dev) != CLONE_MAJOR)
		return nullptr;
	unsigned int minor = MINOR(dev);
	if (minor < 1 || minor >= MAX_REPLICAS)
		return nullptr;
	return replicas[minor];
}

// Only the creating task and its descendants may open the device.
// The walk stays in one RCU read section: an ancestor that exits meanwhile
// is freed only after it.
static bool opener_allowed(const struct blkdev_replica *replica)
{
	const struct task_struct *task = get_current();
	bool allowed = false;

	rcu_read_lock();
	while (task) {
		if (task_pid_nr(task) == replica->owner) {
			allowed = true;
			break;
		}
		const struct task_struct *parent = task_parent(task);
		if (!parent || task_pid_nr(parent) == 0)
			break;
		task = parent;
	}
	rcu_read_unlock();
	return allowed;
}

// multipathd retries without end; one message in 51 is enough.
static void log_denied_open(struct blkdev_replica *replica)
{
	struct task_struct *task = get_current();
	const char *comm = task_comm(task);
	if (strncmp(comm, "multipathd", 10) != 0) {
		printk(KERN_INFO "%s: INFO: denying open on pid: %d, comm: %s\n", DRIVER_NAME, task_pid_nr(task), comm);
		return;
	}
	if (atomic_read(&replica->spam_lock) % 51 == 0) {
		printk(KERN_INFO "%s: INFO: denying open on pid: %d, comm: %s\n", DRIVER_NAME, task_pid_nr(task), comm);
		atomic_set(&replica->spam_lock, 0);
	}
	atomic_inc(&replica->spam_lock);
}

int qx_open_blkdev(struct blkdev_replica *replica)
{
	int err = mutex_lock_interruptible(&replica->open_mutex);
	if (err)
		return err;
	if (replica->dying) {
		mutex_unlock(&replica->open_mutex);
		return -ENXIO;
	}
	const int wex = is_wex_process();
	if (!inc_device_users(replica->dev, replica->made_disk, wex))
		atomic_inc(&replica->unrecorded[wex ? 1 : 0]);
	atomic_inc(wex ? &replica->users_wex : &replica->users);
	mutex_unlock(&replica->open_mutex);
	return 0;
}

static int open_locked(struct gendisk *disk)
{
	struct blkdev_replica *replica = find_clone(MKDEV(disk_major(disk), disk_first_minor(disk)));
	if (!replica) {
		printk(KERN_INFO "%s: INFO: Open without clone!\n", DRIVER_NAME);
		return -ENODEV;
	}
	// A disk of a device being shut down: nothing to retry, and no signal
	// is pending to turn -ERESTARTSYS into a restart.
	if (READ_ONCE(replica->disk) != disk) {
		printk(KERN_INFO "%s: INFO: Open where disk do not match!\n", DRIVER_NAME);
		return -EBUSY;
	}
	if (disk_private_data(disk) != replica) {
		printk(KERN_ERR "%s: ERROR: Open where clone does not match!\n", DRIVER_NAME);
		return -EPERM;
	}
	if (!opener_allowed(replica)) {
		log_denied_open(replica);
		return -EACCES;
	}
	return qx_open_blkdev(replica);
}

int clone_open_blkdev(struct gendisk *disk, blk_mode_t mode)
{
	down_read(&rw_mutex);
	int ret = open_locked(disk);
	up_read(&rw_mutex);
	return ret;
}

// An open whose record could not be made is told by the closing task's
// name, the best guess left; a guess must not drive a count below zero.
static bool dec_if_positive(atomic_t *v)
{
	int old = atomic_read(v);
	while (old > 0) {
		int seen = atomic_cmpxchg(v, old, old - 1);
		if (seen == old)
			return true;
		old = seen;
	}
	return false;
}

// The kind of an open without record that the current task's close ends,
// or -1 when there is none of its kind.
static int take_unrecorded(struct blkdev_replica *replica)
{
	const int wex = is_wex_process() ? 1 : 0;
	return dec_if_positive(&replica->unrecorded[wex]) ? wex : -1;
}

void qx_close_blkdev(struct blkdev_replica *replica, int wex)
{
	if (wex < 0)
		dec_if_positive(is_wex_process() ? &replica->users_wex : &replica->users);
	else
		atomic_dec(wex ? &replica->users_wex : &replica->users);
}

int clone_close_blkdev(struct gendisk *disk)
{
	if (!disk) {
		printk(KERN_ERR "%s: ERROR: close without disk!\n", DRIVER_NAME);
		return -ENODEV;
	}
	down_read(&rw_mutex);
	struct blkdev_replica *replica = find_clone(MKDEV(disk_major(disk), disk_first_minor(disk)));
	// A slot reused since this disk was made belongs to another device.
	const bool ours = replica && replica->made_disk == disk;
	// The open's record goes with its close, even when its device went.
	int wex = ours ? take_unrecorded(replica) : -1;
	if (wex < 0)
		wex = dec_device_users(disk);
	if (!ours) {
		up_read(&rw_mutex);
		printk(KERN_INFO "%s: INFO: Close without clone!\n", DRIVER_NAME);
		return -ENODEV;
	}
	qx_close_blkdev(replica, wex);
	up_read(&rw_mutex);
	return 0;
}

void clone_close_blkdev_void(struct gendisk *disk)
{
	clone_close_blkdev(disk);
}

// The block layer answers the generic commands before us; anything that
// reaches here (SG_IO, say) is not ours, and saying 0 would pass untouched
// buffers off as answers.
int clone_ioctl(struct block_device *bdev, blk_mode_t mode, unsigned int cmd, unsigned long arg)
{
	return -ENOTTY;
}

// Caller holds device_users_lock.
static struct device_users *find_device_user_locked(const struct gendisk *disk, pid_t pid, int wex)
{
	for (struct device_users *du = device_users_head; du; du = du->next)
		if (du->disk == disk && du->pid == pid && (wex < 0 || du->wex == wex))
			return du;
	return nullptr;
}

bool inc_device_users(zsn_dev_t dev, const struct gendisk *disk, int wex)
{
	struct task_struct *task = get_current();
	pid_t pid = task_pid_nr(task);
	const char *comm = task_comm(task);

	struct device_users *fresh = (struct device_users *)kzalloc(sizeof(*fresh), GFP_KERNEL);
	if (!fresh) {
		printk(KERN_ERR "%s: ERROR: Could not create device_user for user: %d,%d,%s\n", DRIVER_NAME,
		       MINOR(dev), pid, comm);
		return false;
	}
	atomic_inc(&device_users_count);

	struct device_users *spare = nullptr;
	{
		spin_guard_irqsave guard(&device_users_lock);
		struct device_users *du = find_device_user_locked(disk, pid, wex);
		if (du) {
			du->count++;
			spare = fresh;
		} else {
			fresh->dev = dev;
			fresh->pid = pid;
			fresh->count = 1;
			fresh->disk = disk;
			fresh->wex = wex;
			memcpy(fresh->comm, comm, strnlen(comm, DEVICE_USER_COMM_LEN - 1));
			fresh->next = device_users_head;
			device_users_head = fresh;
		}
	}
	kfree(spare);
	return true;
}

// Caller holds device_users_lock. The record of an open of `disk` that the
// current task's close most likely ends: its own (of its own kind first),
// else its nearest ancestor's (a descriptor inherited across fork), else
// the oldest one (a descriptor handed over some other way).
static struct device_users *closing_record_locked(const struct gendisk *disk)
{
	const struct task_struct *task = get_current();
	struct device_users *du = find_device_user_locked(disk, task_pid_nr(task), is_wex_process());
	if (!du)
		du = find_device_user_locked(disk, task_pid_nr(task), -1);
	if (du)
		return du;
	rcu_read_lock();
	for (const struct task_struct *t = task_parent(task); t && task_pid_nr(t) != 0 && !du; t = task_parent(t))
		du = find_device_user_locked(disk, task_pid_nr(t), -1);
	rcu_read_unlock();
	if (du)
		return du;
	for (struct device_users *d = device_users_head; d; d = d->next)
		if (d->disk == disk)
			du = d;
	return du;
}

// The total moves only with a record, so it stays the sum of the counts
// even after an open whose record could not be made.
int dec_device_users(const struct gendisk *disk)
{
	struct device_users *gone = nullptr;
	int wex;
	{
		spin_guard_irqsave guard(&device_users_lock);
		struct device_users *du = closing_record_locked(disk);
		if (!du)
			return -1;
		wex = du->wex;
		atomic_dec(&device_users_count);
		if (--du->count == 0) {
			struct device_users **link = &device_users_head;
			while (*link != du)
				link = &(*link)->next;
			*link = du->next;
			gone = du;
		}
	}
	kfree(gone);
	return wex;
}

void kprint_device_users(zsn_dev_t dev)
{
	int n = atomic_read(&device_users_count);
	if (n <= 0)
		return;
	struct device_users *copies = (struct device_users *)kmalloc((size_t)n * sizeof(*copies), GFP_KERNEL);
	if (!copies) {
		printk(KERN_ERR "%s: ERROR: Could not allocate buffer to print device users!\n", DRIVER_NAME);
		return;
	}
	int copied = 0;
	{
		spin_guard_irqsave guard(&device_users_lock);
		for (struct device_users *du = device_users_head; du && copied < n; du = du->next)
			copies[copied++] = *du;
	}
	// The list is newest first; the log reads oldest first.
	for (int i = copied - 1; i >= 0; i--)
		printk(KERN_INFO "%s: INFO: DEVICE USER: %d,%d,%s : %llu\n", DRIVER_NAME, MINOR(copies[i].dev),
		       copies[i].pid, copies[i].comm, copies[i].count);
	kfree(copies);
}
