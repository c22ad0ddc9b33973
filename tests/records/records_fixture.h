// Change tracking on the loaded driver: a model disk sda (8,0) with
// partition sda1 (8,1) at sector 2048, change-tracking sessions built by
// hand, writes recorded the way the entry point records them, and fetches
// made by the agent through the control device.
#ifndef ZSN_TEST_RECORDS_FIXTURE_H
#define ZSN_TEST_RECORDS_FIXTURE_H

#include "driver_fixture.h"

#include <cow.h>
#include <cow_records.h>
#include <session.h>
#include <session_cts.h>

#include <sim/block.h>
#include <sim/chrdev.h>
#include <sim/log.h>
#include <sim/mem.h>
#include <sim/task.h>
#include <zsndriver.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

class RecordsTest : public DriverTest {
protected:
	static constexpr sector_t kPartStart = 2048;
	static constexpr sector_t kPartSectors = 1 << 20;
	static constexpr int kArrayCap = 4096;

	void SetUp() override
	{
		DriverTest::SetUp();
		sda_ = sim::block::create_disk({.name = "sda", .major = 8, .first_minor = 0, .sectors = 1 << 22});
		sda1_ = sim::block::add_partition(sda_, 1, kPartStart, kPartSectors);
		req_ = user_new<change_recrod_request_v2>();
		req1_ = user_new<change_recrod_request>();
		arr_ = static_cast<change_record_usr_v2 *>(user_alloc(kArrayCap * sizeof(change_record_usr_v2)));
		agent2_ = sim::new_thread(agent_->process, "zsnagent", agent_->parent);
	}

	void TearDown() override
	{
		// A fetch a failed case left waiting is released, then joined.
		for (int i = 0; i < 4000 && !all_done(); i++) {
			handle_ioctlUnblockChangeRecords();
			std::this_thread::sleep_for(std::chrono::microseconds(500));
		}
		for (Async &a : async_)
			a.join();
		async_.clear();
		// As the unload does: listed sessions unhooked and freed, then the
		// records that may point at them dropped unread, before the
		// hand-made sessions go and the last close would read them.
		as_agent([] {
			stop_all_cts();
			shutdown_flush_changed_recores();
		});
		for (ct_session *cts : unlisted_)
			kfree(cts);
		unlisted_.clear();
		for (cow_session *cs : sessions_) {
			down(&session_list_lock);
			list_del(&cs->list);
			up(&session_list_lock);
			kfree(cs);
		}
		sessions_.clear();
		sim::block::destroy_disk(sda_);
		DriverTest::TearDown();
	}

	// A tracking session of `bdev` (as session creation fills one), started
	// as a snapshot start does unless told otherwise.
	ct_session *new_cts(block_device *bdev, bool start = true)
	{
		ct_session *cts = nullptr;
		as_agent([&] { cts = alloc_cts_session(); });
		EXPECT_NE(cts, nullptr);
		gendisk *disk = bdev_disk(bdev);
		cts->dev = bdev_dev(bdev);
		cts->major = (int)disk_major(disk);
		cts->first_minor = (int)disk_first_minor(disk);
		cts->diskseq = disk_diskseq(disk);
		cts->start_sect = bdev_start_sect(bdev);
		cts->nr_sects = bdev_nr_sectors(bdev);
		INIT_LIST_HEAD(&cts->list);
		if (start)
			start_session(cts);
		else
			unlisted_.push_back(cts);
		return cts;
	}

	// What a snapshot start does to the tracking session it carries.
	void start_session(ct_session *cts)
	{
		as_agent([&] {
			down(&session_list_lock);
			cts_clear_error(cts);
			start_cts(cts);
			up(&session_list_lock);
		});
	}

	// A running snapshot session that carries `cts` (enough for the walks
	// over the session list).
	cow_session *new_running_session(ct_session *cts)
	{
		cow_session *cs = nullptr;
		as_agent([&] { cs = alloc_cow_session(); });
		cs->cts = cts;
		down(&session_list_lock);
		list_add_tail(&cs->list, &session_list_head);
		up(&session_list_lock);
		sessions_.push_back(cs);
		return cs;
	}

	// A write of `bytes` at `disk_sector` on `bdev`, recorded as the entry
	// point (virt 0) or the snapshot request path (virt 1) records it.
	static void write(ct_session *cts, block_device *bdev, sector_t disk_sector, unsigned int bytes, int virt = 0)
	{
		bio *b = bio_alloc_bioset(bdev, 0, REQ_OP_WRITE, GFP_NOIO, &fs_bio_set);
		ASSERT_NE(b, nullptr);
		bio_set_sector(b, disk_sector);
		bio_set_size(b, bytes);
		record_change(cts, b, virt);
		bio_put(b);
	}
	void writes(ct_session *cts, int n, sector_t first = kPartStart)
	{
		for (int i = 0; i < n; i++)
			write(cts, sda1_, first + (sector_t)i * 8, 4096);
	}

	struct Fetch {
		long rc = 0;
		int tracking = -1;
		int inqueue = -1;
		std::vector<change_record_usr_v2> recs;
	};

	// A version-2 fetch for `size` records into the fixture's agent buffers,
	// issued by `task` (the agent's main task by default).
	Fetch fetch(int size, sim::Task *task = nullptr)
	{
		EXPECT_LE(size, kArrayCap);
		memset(arr_, 0xee, kArrayCap * sizeof(*arr_));
		*req_ = {};
		req_->size = size;
		req_->cru = arr_;
		req_->tracking = -1;
		req_->inqueue = -1;
		Fetch f;
		sim::run_as(task ? task : agent_, [&] {
			f.rc = sim::chrdev::ioctl(ctl_, ZSN_IOCTL_GET_CHANGED_RECORDS_V2, reinterpret_cast<unsigned long>(req_));
		});
		f.tracking = req_->tracking;
		f.inqueue = req_->inqueue;
		for (long i = 0; i < f.rc; i++)
			f.recs.push_back(arr_[i]);
		const change_record_usr_v2 zero = {};
		for (int i = (int)std::max(f.rc, 0L); f.rc >= 0 && i < size; i++)
			EXPECT_EQ(memcmp(&arr_[i], &zero, sizeof(zero)), 0) << "element " << i << " past the records";
		return f;
	}

	// Work on the agent's second thread; `done` rises when it has returned.
	// The fixture owns the state, so a case that stops early leaves nothing
	// dangling for the thread.
	struct Async {
		Fetch f;
		std::atomic<bool> done{false};
		std::thread thread;
		void join()
		{
			if (thread.joinable())
				thread.join();
		}
	};
	Async &run_async(std::function<void(Fetch &)> fn)
	{
		Async &a = async_.emplace_back();
		a.thread = sim::spawn(agent2_, [&a, fn] {
			fn(a.f);
			a.done.store(true);
		});
		return a;
	}
	Async &fetch_async(int size)
	{
		return run_async([this, size](Fetch &f) { f = fetch(size, agent2_); });
	}

	// True once `task` sleeps interruptibly (a fetch waiting for records).
	static bool sleeps(sim::Task *task)
	{
		for (int i = 0; i < 4000; i++) {
			{
				std::lock_guard g(task->sched_lock);
				if (task->state == TASK_INTERRUPTIBLE)
					return true;
			}
			std::this_thread::sleep_for(std::chrono::microseconds(500));
		}
		return false;
	}
	// Gives a thread that should stay blocked the time to do otherwise.
	static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
	static bool eventually(const std::atomic<bool> &flag)
	{
		for (int i = 0; i < 4000 && !flag.load(); i++)
			std::this_thread::sleep_for(std::chrono::microseconds(500));
		return flag.load();
	}

	bool all_done() const
	{
		for (const Async &a : async_)
			if (!a.done.load())
				return false;
		return true;
	}

	void unblock() { EXPECT_EQ(agent_ioctl(ZSN_IOCTL_UNBLOCK_CHANGE_RECORDS, 0UL), 0); }

	sim::block::Disk *sda_ = nullptr;
	block_device *sda1_ = nullptr;
	change_recrod_request_v2 *req_ = nullptr;
	change_recrod_request *req1_ = nullptr;
	change_record_usr_v2 *arr_ = nullptr;
	sim::Task *agent2_ = nullptr;
	std::deque<Async> async_;
	std::vector<ct_session *> unlisted_;
	std::vector<cow_session *> sessions_;
};

#endif
