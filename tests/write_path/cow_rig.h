// A running snapshot on the model, built by hand the way a session start
// builds it: the source device opened, three bitmaps, the interception installed with cow_request, the session linked, optionally
// its change-tracking session, its snapshot device zsn<N>, and a worker
// thread of the agent process serving a model backing file through
// command 39. Shared by the write-path, snapshot-device and stress tests and
// by the write-path benchmark; it asserts nothing itself.
#ifndef ZSN_TESTS_COW_RIG_H
#define ZSN_TESTS_COW_RIG_H

#include <sim/block.h>
#include <sim/chrdev.h>
#include <sim/files.h>
#include <sim/log.h>
#include <sim/mem.h>
#include <sim/task.h>
#include <zsndriver.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chunk.h"
#include "clone.h"
#include "cow.h"
#include "cow_records.h"
#include "cow_virt.h"
#include "cow_worker.h"
#include "cow_write.h"
#include "sb.h"
#include "session.h"
#include "session_cts.h"

namespace cowrig {

inline std::string err(const std::string &body) { return "zsn: ERROR: " + body + "\n"; }
inline std::string info(const std::string &body) { return "zsn: INFO: " + body + "\n"; }

struct Options {
	u32 blk_size = 4096;
	bool tracking = false;     // a change-tracking session of its own, listed
	bool snapshot = true;      // the snapshot device zsn<N>
	bool worker = true;        // a worker with a backing file
	int buffer_size = 1 << 20; // the worker's staging buffer
	sim::files::FileConfig backing;   // the worker's backing file
};

struct Session {
	struct cow_session *cs = nullptr;
	struct ct_session *cts = nullptr;
	int slot = 0;
	struct file *snap_file = nullptr;
	struct block_device *snap = nullptr;   // zsn<slot>, open by the agent
	sim::files::HostFile *backing = nullptr;
	int fd = -1;
	void *staging = nullptr;
	qx_thread_info *record = nullptr;
	sim::Task *worker_task = nullptr;
	std::thread worker;
	std::atomic<bool> worker_returned{false};
	bool stopped = false;
};

// Visits of the intercepted disk's entry point, when a test wraps it.
struct Visit {
	struct bio *bio;
	unsigned int op;
	sector_t sector;
	unsigned int size;
};

inline std::mutex visits_lock;
inline std::vector<Visit> visits;

inline void counting_entry(struct bio *bio)
{
	{
		std::lock_guard<std::mutex> g(visits_lock);
		visits.push_back({bio, bio_op(bio), bio_sector(bio), bio_size(bio)});
	}
	cow_request(bio);
}

class Rig {
public:
	Rig(sim::Task *agent, sim::chrdev::Handle *ctl) : agent_(agent), ctl_(ctl) {}

	void init()
	{
		saved_default_ = default_request_fn;
		WRITE_ONCE(default_request_fn, &sim::block::blk_mq_submit_bio);
		std::lock_guard<std::mutex> g(visits_lock);
		visits.clear();
	}

	void fini()
	{
		for (auto &s : sessions_)
			stop(s.get());
		sessions_.clear();
		sim::run_as(agent_, [] {
			stop_all_cts();
			shutdown_flush_changed_recores();
		});
		for (auto *d : disks_)
			sim::block::destroy_disk(d);
		disks_.clear();
		WRITE_ONCE(default_request_fn, saved_default_);
	}

	// A memory-backed model disk of `sectors` whose every sector holds the
	// pattern of `seed`.
	sim::block::Disk *make_disk(sector_t sectors, sim::block::Entry entry = sim::block::Entry::multi_queue,
				    unsigned int major = 8, const char *name = "sda", uint32_t seed = 1)
	{
		sim::block::DiskConfig c;
		c.name = name;
		c.major = major;
		c.first_minor = 0;
		c.minors = 16;
		c.sectors = sectors;
		c.entry = entry;
		auto *d = sim::block::create_disk(c);
		sim::block::fill_pattern(d, 0, sectors * 512, seed);
		disks_.push_back(d);
		return d;
	}

	Session *start(zsn_dev_t dev, const Options &o = Options())
	{
		auto s = std::make_unique<Session>();
		Session *sp = s.get();
		sim::run_as(agent_, [&] { build(sp, dev, o); });
		if (o.worker)
			start_worker(sp, o.buffer_size, o.backing);
		sessions_.push_back(std::move(s));
		return sp;
	}

	// The stop's order: refuse new work, remove the snapshot device, give
	// the mapping back, end the worker, wait for every use, fail what is
	// still queued, release.
	void stop(Session *s)
	{
		if (s->stopped)
			return;
		s->stopped = true;
		struct cow_session *cs = s->cs;
		sim::run_as(agent_, [&] {
			atomic_inc(&cs->sd);
			if (s->snap_file)
				bdev_fput(s->snap_file);
			s->snap_file = nullptr;
			if (s->slot > 0) {
				blkdev_shutdown(s->slot);
				blkdev_unclone(s->slot);
			}
			if (cs->set_sb)
				unset_sb(cs->ssb);
			cs->set_sb = 0;
			atomic_inc(&cs->thread_info->io_threads_stop);
			wake_up(&cs->thread_info->io_threads[0]->io_wait);
		});
		if (s->worker.joinable())
			s->worker.join();
		for (int i = 0; i < 20000 && get_users(cs) != 0; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		sim::run_as(agent_, [&] {
			worker_close_queue(cs);
			down(&workLock);
			unlink_cow_session(cs);
			up(&workLock);
			put_cow_session(cs);
		});
		s->cs = nullptr;
		if (s->fd >= 0)
			sim::files::close(agent_->process, s->fd);
		if (s->backing)
			sim::files::remove(s->backing);
		if (s->staging)
			agent_->process->mm.unmap(s->staging);
		if (s->record)
			agent_->process->mm.unmap(s->record);
	}

	// Wraps the disk's entry point so every visit is recorded. Call after
	// the last session on the disk started (a start reinstalls cow_request).
	static void count_visits(struct cow_session *cs)
	{
		bdops_set_submit_bio(cs->ssb->fops, counting_entry);
	}
	static std::vector<Visit> visits_of(struct bio *bio)
	{
		std::lock_guard<std::mutex> g(visits_lock);
		std::vector<Visit> out;
		for (auto &v : visits)
			if (v.bio == bio)
				out.push_back(v);
		return out;
	}
	static size_t visit_count(unsigned int op)
	{
		std::lock_guard<std::mutex> g(visits_lock);
		size_t n = 0;
		for (auto &v : visits)
			n += v.op == op;
		return n;
	}
	static void clear_visits()
	{
		std::lock_guard<std::mutex> g(visits_lock);
		visits.clear();
	}

	// Queued change records, oldest first.
	static std::vector<change_record> records()
	{
		std::vector<change_record> out;
		spin_guard_irqsave g(&record_list_lock);
		struct list_head *pos;
		list_for_each(pos, &record_list) out.push_back(*list_entry(pos, struct change_record, list));
		return out;
	}

	// Requests queued for a session's worker and not yet taken.
	static int queued(struct cow_session *cs)
	{
		return atomic_read(&cs->thread_info->io_threads[0]->bio_list_count);
	}

	// Waits until the session's worker queue is empty and nothing of the
	// source disk is in flight, so bits and counters have settled.
	static void settle(struct cow_session *cs, sim::block::Disk *disk)
	{
		for (int i = 0; i < 20000; i++) {
			sim::block::wait_idle(disk);
			if (queued(cs) == 0 && get_users(cs) <= 1)
				return;
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
	}

	sim::Task *agent() const { return agent_; }

private:
	void build(Session *s, zsn_dev_t dev, const Options &o)
	{
		struct cow_session *cs = alloc_cow_session();
		s->cs = cs;
		cs->dev = dev;
		cs->mode = USER_SPACE_FILE | (o.tracking ? CHANGE_TRACKING : 0);
		cs->errorMsg = static_cast<char *>(kzalloc(ZSN_ERROR_MSG_LEN, GFP_KERNEL));
		cs->thread_info = static_cast<struct io_thread_info *>(kzalloc(sizeof(*cs->thread_info), GFP_KERNEL));
		new_io_threads(cs->thread_info->io_threads);
		atomic_set(&cs->thread_info->io_threads_started, 0);
		atomic_set(&cs->thread_info->io_threads_stop, 0);
		spin_lock_init(&cs->thread_info->io_threads_lock);
		init_completion(&cs->thread_info->io_thread_done);
		spin_lock_init(&cs->users_lock);
		cs->bdev_file = bdev_file_open_by_dev(dev, BLK_OPEN_READ, nullptr, nullptr);
		cs->bdev = file_bdev(cs->bdev_file);
		struct gendisk *disk = bdev_disk(cs->bdev);
		cs->major = (int)disk_major(disk);
		cs->first_minor = (int)disk_first_minor(disk);
		cs->blk_size = o.blk_size;
		cs->chunk_len = 131072 / o.blk_size;
		u64 bits = (bdev_nr_sectors(cs->bdev) * SECTOR_SIZE) / cs->blk_size + 1;
		init_spbm(&cs->copying, bits);
		init_spbm(&cs->cowed, bits);
		init_spbm(&cs->reading, bits);
		cs->ssb = get_ssb(disk);
		if (o.tracking) {
			struct ct_session *cts = alloc_cts_session();
			populate_cts_cs(cs, cts);
			cts->ssb = cs->ssb;
			grab_ssb(cs->ssb);
			cs->cts = cts;
			s->cts = cts;
		}
		down(&workLock);
		set_sb(cs->ssb, cs->bdev, cow_request);
		cs->set_sb = 1;
		down(&session_list_lock);
		if (s->cts) {
			atomic_set(&s->cts->mapped, 1);
			inc_mapped(s->cts->ssb);
			cts_clear_error(s->cts);
			start_cts(s->cts);
		}
		link_cow_session(cs);
		up(&session_list_lock);
		up(&workLock);
		if (o.snapshot) {
			s->slot = blkdev_clone(dev, cs);
			cs->clone_id = s->slot;
			s->snap_file = bdev_file_open_by_dev(MKDEV(CLONE_MAJOR, s->slot), BLK_OPEN_READ | BLK_OPEN_WRITE,
							     nullptr, nullptr);
			s->snap = file_bdev(s->snap_file);
		} else {
			cs->clone_id = 200 + (int)sessions_.size();
		}
	}

	void start_worker(Session *s, int buffer_size, const sim::files::FileConfig &backing)
	{
		s->backing = sim::files::create(backing);
		s->fd = sim::files::install(agent_->process, s->backing);
		s->staging = agent_->process->mm.map((size_t)buffer_size);
		s->record = static_cast<qx_thread_info *>(agent_->process->mm.map(sizeof(qx_thread_info)));
		s->record->id = 1;
		s->record->session_id = s->cs->clone_id;
		s->record->file_fd = s->fd;
		s->record->buffer_size = buffer_size;
		s->record->user_addr = (uint64_t)(uintptr_t)s->staging;
		s->worker_task = sim::new_thread(agent_->process, "wexworker", agent_);
		unsigned long arg = (unsigned long)s->record;
		sim::chrdev::Handle *ctl = ctl_;
		s->worker = sim::spawn(s->worker_task, [s, ctl, arg] {
			sim::chrdev::ioctl(ctl, ZSN_IOCTL_RUN_IO_THREAD, arg);
			s->worker_returned.store(true);
		});
		struct cow_session *cs = s->cs;
		sim::run_as(agent_, [&] { wait_for_completion_timeout(&cs->thread_info->io_thread_done, 10000); });
	}

	sim::Task *agent_;
	sim::chrdev::Handle *ctl_;
	submit_bio_fn saved_default_ = nullptr;
	std::vector<sim::block::Disk *> disks_;
	std::vector<std::unique_ptr<Session>> sessions_;
};

// Bytes of the model disk's pattern for `len` bytes from disk sector `s`.
inline std::vector<uint8_t> pattern(sector_t s, size_t len, uint32_t seed = 1)
{
	std::vector<uint8_t> out;
	out.reserve(len);
	for (size_t done = 0; done < len; done += 512, s++) {
		auto sec = sim::block::pattern_sector(s, seed);
		out.insert(out.end(), sec.begin(), sec.begin() + std::min<size_t>(512, len - done));
	}
	return out;
}

// Data no pattern sector holds: every byte carries the tag.
inline std::vector<uint8_t> fill(size_t len, uint8_t tag)
{
	std::vector<uint8_t> v(len);
	for (size_t i = 0; i < len; i++)
		v[i] = (uint8_t)(tag ^ (i * 131));
	return v;
}

inline blk_status_t write(struct block_device *bdev, sector_t sector, const std::vector<uint8_t> &data)
{
	std::vector<uint8_t> copy = data;
	return sim::block::submit_and_wait(bdev, REQ_OP_WRITE, sector, copy.data(), copy.size());
}

inline blk_status_t read(struct block_device *bdev, sector_t sector, std::vector<uint8_t> *out, size_t len)
{
	out->assign(len, 0);
	return sim::block::submit_and_wait(bdev, REQ_OP_READ, sector, out->data(), len);
}

} // namespace cowrig

#endif
