// A minimal backup agent for the end-to-end runs. It knows the driver only
// through <zsndriver.h> and the control device: its records live in the
// agent process's user memory, commands go through the model's ioctl(2) on
// major 120, kernel addresses come from the model's symbol table (what
// /proc/kallsyms is on a real machine), and the snapshot device is read
// through the model's block-device open and read, as pread(2) on /dev/zsnN.
#ifndef ZSN_TEST_E2E_AGENT_H
#define ZSN_TEST_E2E_AGENT_H

#include <sim/block.h>
#include <sim/chrdev.h>
#include <sim/files.h>
#include <sim/symbols.h>
#include <sim/task.h>
#include <zsndriver.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// A thread lent to a session: it sits in command 39 until the session ends.
struct Worker {
	sim::files::HostFile *backing = nullptr;
	int fd = -1;
	std::thread thread;
	long rc = -100;
};

class Agent {
public:
	explicit Agent(sim::Task *task) : task_(task) {}
	~Agent()
	{
		close();
		for (void *m : maps_)
			task_->process->mm.unmap(m);
	}
	Agent(const Agent &) = delete;
	Agent &operator=(const Agent &) = delete;

	sim::Task *task() const { return task_; }
	sim::chrdev::Handle *handle() const { return ctl_; }

	// ---- control device ------------------------------------------------

	int open()
	{
		if (ctl_)
			return 0;
		int err = 0;
		sim::run_as(task_, [&] { ctl_ = sim::chrdev::open(ZSN_CONTROL_MAJOR, 0, &err); });
		return ctl_ ? 0 : err;
	}
	void close()
	{
		if (ctl_)
			sim::run_as(task_, [&] { sim::chrdev::close(ctl_); });
		ctl_ = nullptr;
	}

	long ioctl(unsigned int cmd, const void *arg) const
	{
		long ret = 0;
		sim::run_as(task_, [&] { ret = sim::chrdev::ioctl(ctl_, cmd, reinterpret_cast<unsigned long>(arg)); });
		return ret;
	}

	// A zero-filled record in the agent's memory.
	template <class T> T *record() { return static_cast<T *>(map(sizeof(T))); }
	void *map(size_t len)
	{
		void *p = task_->process->mm.map(len);
		maps_.push_back(p);
		return p;
	}

	bool version_ok()
	{
		auto *vi = record<version_info>();
		return ioctl(ZSN_IOCTL_GET_VERSION, vi) == 0 && vi->major == ZSN_VERSION_MAJOR &&
		       vi->minor == ZSN_VERSION_MINOR && vi->maint == ZSN_VERSION_MAINT && vi->build == ZSN_VERSION_BUILD;
	}

	long bind(unsigned int cmd, const char *symbol)
	{
		auto *addr = record<uint64_t>();
		*addr = sim::symbols::address_of(symbol);
		if (!*addr)
			return -1000;
		return ioctl(cmd, addr);
	}
	bool bind_both()
	{
		return bind(ZSN_IOCTL_SET_DEFAULT_REQUEST_FN, "blk_mq_submit_bio") == 0 &&
		       bind(ZSN_IOCTL_SET_GET_TASK_IOPRIO_FN, "__get_task_ioprio") == 0;
	}

	// ---- sessions --------------------------------------------------------

	snap_shot_request *request(int major, int minor, int mode, const std::string &name, const std::string &backing)
	{
		auto *ssr = record<snap_shot_request>();
		ssr->major = major;
		ssr->minor = minor;
		ssr->mode = mode;
		snprintf(ssr->device_name, sizeof(ssr->device_name), "%s", name.c_str());
		snprintf(ssr->device_path, sizeof(ssr->device_path), "/dev/%s", name.c_str());
		snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", backing.c_str());
		return ssr;
	}
	long start(snap_shot_request *ssr) const { return ioctl(ZSN_IOCTL_START_ZS2, ssr); }
	long stop(snap_shot_request *ssr) const { return ioctl(ZSN_IOCTL_STOP_ZS, ssr); }
	long wait_worker(snap_shot_request *ssr) const { return ioctl(ZSN_IOCTL_THREAD_WAIT_TIMEOUT, ssr); }
	long unload() const { return ioctl(ZSN_IOCTL_UNLOAD, nullptr); }

	int count()
	{
		auto *n = record<int32_t>();
		*n = -1;
		return ioctl(ZSN_IOCTL_GET_ZS_LIST_COUNT, n) == 0 ? *n : -1;
	}

	// Opens a backing file, maps a staging buffer and lends a thread of
	// the agent process; the thread returns when the session stops.
	void lend_worker(Worker *w, int session_id, int worker_no, size_t staging = 1 << 20)
	{
		w->backing = sim::files::create({.read = true, .write = true});
		w->fd = sim::files::install(task_->process, w->backing);
		auto *ti = record<qx_thread_info>();
		ti->id = worker_no;
		ti->session_id = session_id;
		ti->file_fd = w->fd;
		ti->buffer_size = (int32_t)staging;
		ti->user_addr = reinterpret_cast<uint64_t>(map(staging));
		sim::Task *t = sim::new_thread(task_->process, "wexworker", task_);
		sim::chrdev::Handle *ctl = ctl_;
		w->thread = sim::spawn(t, [w, ti, ctl] {
			w->rc = sim::chrdev::ioctl(ctl, ZSN_IOCTL_RUN_IO_THREAD, reinterpret_cast<unsigned long>(ti));
		});
	}
	// After the stop: the worker has returned; its file goes.
	void reclaim_worker(Worker *w)
	{
		if (w->thread.joinable())
			w->thread.join();
		if (w->fd >= 0)
			sim::files::close(task_->process, w->fd);
		if (w->backing)
			sim::files::remove(w->backing);
		w->fd = -1;
		w->backing = nullptr;
	}

	// Every queued change record (v2), fetched in rounds; `tracking` is the
	// AND of what the rounds said.
	std::vector<change_record_usr_v2> fetch_all(int *tracking)
	{
		constexpr int kRound = 4096;
		auto *crr = record<change_recrod_request_v2>();
		auto *cru = static_cast<change_record_usr_v2 *>(map(kRound * sizeof(change_record_usr_v2)));
		std::vector<change_record_usr_v2> out;
		*tracking = 1;
		for (;;) {
			crr->size = kRound;
			crr->cru = cru;
			if (ioctl(ZSN_IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr) != 0)
				break;
			long n = ioctl(ZSN_IOCTL_GET_CHANGED_RECORDS_V2, crr);
			if (n < 0) {
				*tracking = -1;
				break;
			}
			*tracking &= crr->tracking;
			out.insert(out.end(), cru, cru + n);
			if (n < kRound && crr->inqueue == 0)
				break;
		}
		return out;
	}

	// ---- the snapshot device ---------------------------------------------

	// Reads `len` bytes at `sector` of /dev/zsn<id> as task `as` (the agent
	// or one of its threads: only they may open the device).
	static int read_snapshot(sim::Task *as, int id, sector_t sector, void *out, size_t len)
	{
		return snapshot_io(as, id, REQ_OP_READ, sector, out, len);
	}
	// The same for a read or a write: 0, -5 when the request failed, or
	// the open's error.
	static int snapshot_io(sim::Task *as, int id, unsigned int op, sector_t sector, void *buf, size_t len)
	{
		int rc = 0;
		sim::run_as(as, [&] {
			blk_mode_t mode = op == REQ_OP_READ ? BLK_OPEN_READ : BLK_OPEN_READ | BLK_OPEN_WRITE;
			struct file *f = bdev_file_open_by_dev(MKDEV(ZSN_SNAPSHOT_MAJOR, id), mode, nullptr, nullptr);
			if (IS_ERR(f)) {
				rc = (int)PTR_ERR(f);
				return;
			}
			rc = sim::block::submit_and_wait(file_bdev(f), op, sector, buf, len) == BLK_STS_OK ? 0 : -5;
			bdev_fput(f);
		});
		return rc;
	}

private:
	sim::Task *task_;
	sim::chrdev::Handle *ctl_ = nullptr;
	std::vector<void *> maps_;
};

} // namespace e2e

#endif
