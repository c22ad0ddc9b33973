// A session record built by hand with just what the worker uses, linked in
// the registry the way a start links it; a model backing file in the agent
// process's descriptor table; a staging buffer in the agent's user memory;
// and a worker thread of the agent process that enters through command 39.
// Requests are built as the producers build them and completed into a
// record the test can wait on; their pages are freed by the completion, as
// a carrier's are.
#ifndef TESTS_WORKER_FIXTURE_H
#define TESTS_WORKER_FIXTURE_H

#include "driver_fixture.h"

#include <sim/files.h>
#include <sim/log.h>
#include <sim/mem.h>
#include <sim/task.h>
#include <zsndriver.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cow.h"
#include "cow_pids.h"
#include "cow_worker.h"
#include "session.h"

namespace worker_test {

using sim::files::Op;

// Distinct bytes per device offset and version, so a misplaced or stale
// piece shows.
inline uint8_t pattern(uint64_t dev_off, int version)
{
	return (uint8_t)(((dev_off * 31) ^ (dev_off >> 9) * 7) + version * 53 + 1);
}

inline std::vector<uint8_t> pattern_bytes(uint64_t dev_off, size_t len, int version)
{
	std::vector<uint8_t> v(len);
	for (size_t i = 0; i < len; i++)
		v[i] = pattern(dev_off + i, version);
	return v;
}

// One segment of a request: its length and offset in its own page.
struct Seg {
	unsigned len;
	unsigned off = 0;
};

// A request the test made, as its completion saw it.
struct Req {
	struct Placed {
		struct page *page;
		unsigned off, len;
	};
	std::vector<Placed> segs;
	bool is_read = false;
	std::atomic<bool> done{false};
	blk_status_t status = 0xff;
	int completed_by = 0;          // pid of the completing task
	std::vector<uint8_t> data;     // a read's bytes, copied out at completion
};

class WorkerTest : public DriverTest {
protected:
	static constexpr int kSessionId = 7;
	static constexpr int kAgentWorkerId = 42;

	void TearDown() override
	{
		stop_worker();
		for (auto &w : workers_)
			if (w->thread.joinable())
				w->thread.join();
		workers_.clear();
		drop_session();
		for (auto &f : files_) {
			if (f.fd >= 0)
				sim::files::close(agent_->process, f.fd);
			sim::files::remove(f.h);
		}
		files_.clear();
		// Requests the worker never completed would leak their pages; the
		// leak check of the base fixture reports them.
		reqs_.clear();
		if (HasFailure())
			std::fprintf(stderr, "kernel log:\n%s\n", sim::log::dump().c_str());
		DriverTest::TearDown();
	}

	// ---- session ------------------------------------------------------

	struct cow_session *make_session(u32 blk_size, int clone_id = kSessionId)
	{
		struct cow_session *cs = nullptr;
		as_agent([&] {
			cs = alloc_cow_session();
			ASSERT_NE(cs, nullptr);
			spin_lock_init(&cs->users_lock);
			cs->errorMsg = static_cast<char *>(kzalloc(ZSN_ERROR_MSG_LEN, GFP_KERNEL));
			cs->thread_info = static_cast<struct io_thread_info *>(kzalloc(sizeof(*cs->thread_info), GFP_KERNEL));
			ASSERT_NE(cs->thread_info, nullptr);
			ASSERT_EQ(new_io_threads(cs->thread_info->io_threads), 1);
			spin_lock_init(&cs->thread_info->io_threads_lock);
			init_completion(&cs->thread_info->io_thread_done);
			cs->blk_size = blk_size;
			cs->chunk_len = 131072 / blk_size;
			cs->clone_id = clone_id;
			cs->mode = USER_SPACE_FILE;
			down(&workLock);
			down(&session_list_lock);
			list_add_tail(&cs->list, &session_list_head);
			up(&session_list_lock);
			up(&workLock);
		});
		cs_ = cs;
		return cs;
	}

	void drop_session()
	{
		if (!cs_)
			return;
		as_agent([&] {
			down(&workLock);
			down(&session_list_lock);
			list_del(&cs_->list);
			up(&session_list_lock);
			up(&workLock);
			put_cow_session(cs_);
		});
		cs_ = nullptr;
	}

	struct io_thread *iot() const { return cs_->thread_info->io_threads[0]; }
	std::string error_msg() const { return std::string(cs_->errorMsg); }

	// ---- backing file and staging buffer --------------------------------

	struct File {
		sim::files::HostFile *h;
		int fd;
	};

	File make_file(sim::files::FileConfig cfg = {})
	{
		File f{sim::files::create(cfg), -1};
		f.fd = sim::files::install(agent_->process, f.h);
		files_.push_back(f);
		return f;
	}

	static size_t file_writes(const File &f)
	{
		return sim::files::count(f.h, Op::write) + sim::files::count(f.h, Op::write_iter);
	}
	static size_t file_reads(const File &f)
	{
		return sim::files::count(f.h, Op::read) + sim::files::count(f.h, Op::read_iter);
	}
	static size_t file_calls(const File &f) { return sim::files::calls(f.h).size(); }
	static std::vector<size_t> write_sizes(const File &f)
	{
		std::vector<size_t> v;
		for (auto &c : sim::files::calls(f.h))
			if (c.op == Op::write || c.op == Op::write_iter)
				v.push_back(c.len);
		return v;
	}

	// ---- the worker ------------------------------------------------------

	struct Worker {
		sim::Task *task = nullptr;
		std::thread thread;
		std::atomic<bool> returned{false};
		long rc = -1;
	};

	// A new thread of the agent process issues command 39 with this record.
	// `prep` runs on the worker's task before it enters the driver.
	Worker *start_worker(int fd, int buffer_size, int session_id = kSessionId, int id = kAgentWorkerId,
			     std::function<void(sim::Task *)> prep = {})
	{
		auto *rec = user_new<qx_thread_info>();
		rec->id = id;
		rec->session_id = session_id;
		rec->file_fd = fd;
		rec->buffer_size = buffer_size;
		rec->user_addr = buffer_size > 0 ? (uint64_t)(uintptr_t)user_alloc((size_t)buffer_size) : 0;
		staging_ = reinterpret_cast<uint8_t *>(rec->user_addr);
		return start_worker_record(rec, std::move(prep));
	}

	Worker *start_worker_record(const void *record, std::function<void(sim::Task *)> prep = {})
	{
		auto w = std::make_unique<Worker>();
		Worker *wp = w.get();
		wp->task = sim::new_thread(agent_->process, "wexworker", agent_);
		if (prep)
			prep(wp->task);
		unsigned long arg = (unsigned long)record;
		wp->thread = sim::spawn(wp->task, [this, wp, arg] {
			wp->rc = sim::chrdev::ioctl(ctl_, ZSN_IOCTL_RUN_IO_THREAD, arg);
			wp->returned.store(true);
		});
		workers_.push_back(std::move(w));
		return wp;
	}

	// Waits for io_thread_done once: true when it was signalled in time.
	bool wait_started()
	{
		unsigned long left = 0;
		as_agent([&] { left = wait_for_completion_timeout(&cs_->thread_info->io_thread_done, 10000); });
		return left != 0;
	}

	static bool wait_returned(Worker *w)
	{
		for (int i = 0; i < 10000 && !w->returned.load(); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		if (!w->returned.load())
			return false;
		w->thread.join();
		return true;
	}

	// The stop's part of the protocol: raise the flag, wake a started worker.
	void stop_worker()
	{
		if (!cs_)
			return;
		as_agent([&] {
			atomic_inc(&cs_->thread_info->io_threads_stop);
			if (atomic_read(&iot()->started) > 0)
				wake_up(&iot()->io_wait);
		});
	}

	// Stops the worker and waits for it and for its use of the session.
	void stop_and_join(Worker *w)
	{
		stop_worker();
		ASSERT_TRUE(wait_returned(w)) << "the worker did not end after the stop";
		EXPECT_EQ(w->rc, 0);
		EXPECT_EQ(get_users(cs_), 0u);
	}

	// ---- requests --------------------------------------------------------

	static void req_end_io(struct bio *bio)
	{
		auto *r = static_cast<Req *>(bio_private(bio));
		r->status = bio_status(bio);
		r->completed_by = sim::current_task()->pid;
		for (auto &s : r->segs) {
			if (r->is_read) {
				auto *d = static_cast<uint8_t *>(page_address(s.page)) + s.off;
				r->data.insert(r->data.end(), d, d + s.len);
			}
			__free_pages(s.page, 0);
		}
		bio_put(bio);
		std::lock_guard g(done_lock());
		r->done.store(true);
		done_cv().notify_all();
	}

	static std::mutex &done_lock()
	{
		static std::mutex m;
		return m;
	}
	static std::condition_variable &done_cv()
	{
		static std::condition_variable cv;
		return cv;
	}

	// A request of `segs` at device sector `sector`; a write carries
	// pattern(version) of the device bytes it covers.
	struct bio *build(unsigned op, sector_t sector, std::vector<Seg> segs, int version = 1, Req **out = nullptr)
	{
		auto r = std::make_unique<Req>();
		r->is_read = !op_is_write(op);
		struct bio *bio = nullptr;
		as_agent([&] {
			bio = bio_alloc_bioset(nullptr, (unsigned short)segs.size(), op, GFP_KERNEL, &fs_bio_set);
			bio_set_sector(bio, sector);
			uint64_t dev_off = sector * 512;
			for (const Seg &s : segs) {
				struct page *p = alloc_pages(GFP_KERNEL, 0);
				auto *d = static_cast<uint8_t *>(page_address(p));
				std::memset(d, 0xEE, PAGE_SIZE);
				if (!r->is_read)
					for (unsigned i = 0; i < s.len; i++)
						d[s.off + i] = pattern(dev_off + i, version);
				EXPECT_EQ(bio_add_page(bio, p, s.len, s.off), (int)s.len);
				r->segs.push_back({p, s.off, s.len});
				dev_off += s.len;
			}
			bio_set_private(bio, r.get());
			bio_set_end_io(bio, req_end_io);
		});
		if (out)
			*out = r.get();
		reqs_.push_back(std::move(r));
		return bio;
	}

	Req *queue(struct bio *bio)
	{
		Req *r = static_cast<Req *>(bio_private(bio));
		as_agent([&] { worker_queue_bio(cs_, bio); });
		return r;
	}

	Req *queue(unsigned op, sector_t sector, std::vector<Seg> segs, int version = 1)
	{
		return queue(build(op, sector, std::move(segs), version));
	}

	// A whole block in page-sized segments, as the block layer builds it.
	std::vector<Seg> block_segs() const
	{
		std::vector<Seg> segs;
		for (u32 done = 0; done < cs_->blk_size; done += PAGE_SIZE)
			segs.push_back({std::min<unsigned>(cs_->blk_size - done, PAGE_SIZE)});
		return segs;
	}
	// Block numbers are in the session's block size.
	Req *write_block(u64 blk, int version = 1)
	{
		return queue(REQ_OP_WRITE, blk * cs_->blk_size / 512, block_segs(), version);
	}
	Req *read_block(u64 blk) { return queue(REQ_OP_READ, blk * cs_->blk_size / 512, block_segs()); }

	static bool wait_done(Req *r)
	{
		std::unique_lock g(done_lock());
		return done_cv().wait_for(g, std::chrono::seconds(20), [r] { return r->done.load(); });
	}

	// Waits and checks the status.
	static void expect_done(Req *r, blk_status_t status)
	{
		ASSERT_TRUE(wait_done(r)) << "request not completed";
		EXPECT_EQ(r->status, status);
	}

	// ---- placement --------------------------------------------------------

	// Where device byte `dev_off` lives in the file, given the slot of its
	// chunk.
	u64 file_off(u64 slot, u64 dev_off) const
	{
		const u64 chunk_bytes = (u64)cs_->chunk_len * cs_->blk_size;
		return slot * chunk_bytes + dev_off % chunk_bytes;
	}
	u64 chunk_of(u64 dev_off) const { return dev_off / ((u64)cs_->chunk_len * cs_->blk_size); }

	struct cow_session *cs_ = nullptr;
	uint8_t *staging_ = nullptr;   // the last worker's staging buffer
	std::vector<std::unique_ptr<Worker>> workers_;
	std::vector<File> files_;
	std::vector<std::unique_ptr<Req>> reqs_;
};

} // namespace worker_test

#endif
