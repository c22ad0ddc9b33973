// The session commands on the loaded driver: a model disk sda (8,0) with
// partitions sda1..sda3 mounted (4 KiB blocks) and sda4 left unmounted,
// the request entry point bound, time running fast (a start sleeps 200 ms,
// a refused stop 5 s, a worker wait 30 s). Records live in the agent's
// memory; the driver's own state is looked at through its headers.
#ifndef ZSN_TEST_COMMANDS_FIXTURE_H
#define ZSN_TEST_COMMANDS_FIXTURE_H

#include "driver_fixture.h"

#include <cow.h>
#include <session.h>
#include <session_cts.h>

#include <sim/block.h>
#include <sim/clock.h>
#include <sim/files.h>
#include <sim/log.h>
#include <sim/mem.h>
#include <sim/symbols.h>
#include <sim/task.h>
#include <zsndriver.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

class CommandsTest : public DriverTest {
protected:
	static constexpr unsigned kParts = 4;
	static constexpr sector_t kPartSectors = 16384;   // 8 MiB
	static sector_t part_start(unsigned p) { return 2048 + (p - 1) * kPartSectors; }

	void SetUp() override
	{
		DriverTest::SetUp();
		sim::clock::set_scale(500);
		sda_ = sim::block::create_disk({.name = "sda", .major = 8, .first_minor = 0,
						.sectors = 2048 + kParts * kPartSectors + 2048});
		sim::block::fill_pattern(sda_, 0, (2048 + kParts * kPartSectors) * 512, 3);
		for (unsigned p = 1; p <= kParts; p++)
			part_[p] = sim::block::add_partition(sda_, p, part_start(p), kPartSectors);
		for (unsigned p = 1; p <= 3; p++)
			ASSERT_NE(sb_[p] = sim::fs::mount(part_[p], 4096), nullptr);
		auto *fn = user_new<uint64_t>();
		*fn = sim::symbols::address_of("blk_mq_submit_bio");
		ASSERT_EQ(agent_ioctl(ZSN_IOCTL_SET_DEFAULT_REQUEST_FN, fn), 0);
		open_files_ = sim::block::open_bdev_files();
		sim::log::clear();
	}

	void TearDown() override
	{
		// Tracking sessions hold the disk's table: the unload comes before
		// the disk goes, and ends what a failed case left running.
		if (ctl_)
			agent_ioctl(ZSN_IOCTL_UNLOAD, 0UL);
		for (Worker &w : workers_)
			reclaim(w);
		for (super_block *sb : sb_)
			if (sb)
				sim::fs::umount(sb);
		sim::block::destroy_disk(sda_);
		DriverTest::TearDown();
	}

	snap_shot_request *req(unsigned minor, const std::string &backing = "", int mode = ZSN_MODE_USER_SPACE_FILE)
	{
		auto *ssr = user_new<snap_shot_request>();
		ssr->major = 8;
		ssr->minor = (int)minor;
		ssr->mode = mode;
		snprintf(ssr->device_name, sizeof(ssr->device_name), "sda%u", minor);
		snprintf(ssr->device_path, sizeof(ssr->device_path), "/dev/sda%u", minor);
		snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s",
			 backing.empty() ? ("/var/tmp/sda" + std::to_string(minor) + "-" + std::to_string(++serial_)).c_str()
					 : backing.c_str());
		return ssr;
	}
	long start(snap_shot_request *ssr) { return agent_ioctl(ZSN_IOCTL_START_ZS2, ssr); }
	// Starts a session and returns its id (0 on failure, with the log).
	int started(unsigned minor, int mode = ZSN_MODE_USER_SPACE_FILE)
	{
		snap_shot_request *ssr = req(minor, "", mode);
		long rc = start(ssr);
		EXPECT_EQ(rc, 0) << sim::log::dump();
		return rc == 0 ? ssr->id : 0;
	}
	long stop(int id, snap_shot_request **out = nullptr)
	{
		auto *ssr = user_new<snap_shot_request>();
		ssr->id = id;
		if (out)
			*out = ssr;
		return agent_ioctl(ZSN_IOCTL_STOP_ZS, ssr);
	}
	long id_command(unsigned cmd, int id)
	{
		auto *ssr = user_new<snap_shot_request>();
		ssr->id = id;
		return agent_ioctl(cmd, ssr);
	}
	int count()
	{
		auto *n = user_new<int32_t>();
		EXPECT_EQ(agent_ioctl(ZSN_IOCTL_GET_ZS_LIST_COUNT, n), 0);
		return *n;
	}

	// The registered session with that id, looked at under the registry lock.
	template <class F> void with_session(int id, F f)
	{
		down(&session_list_lock);
		cow_session *cs = get_cow_session_by_id(id);
		f(cs);
		up(&session_list_lock);
	}
	size_t tracking_sessions()
	{
		size_t n = 0;
		down(&session_list_lock);
		struct list_head *pos;
		list_for_each(pos, &ct_list_head)
			n++;
		up(&session_list_lock);
		return n;
	}

	// What a start that failed or a stop must leave behind: no session, the
	// disk's own table, no device file held open.
	void expect_nothing_left()
	{
		EXPECT_EQ(count(), 0);
		EXPECT_EQ(session_count, 0);
		EXPECT_EQ(disk_fops(sim::block::gendisk_of(sda_)), sim::block::original_fops(sda_));
		EXPECT_EQ(sim::block::open_bdev_files(), open_files_);
		for (super_block *sb : sb_) {
			if (sb) {
				EXPECT_FALSE(sim::fs::is_frozen(sb));
			}
		}
	}

	// A thread of the agent lent to a session as its worker.
	struct Worker {
		sim::files::HostFile *backing = nullptr;
		int fd = -1;
		std::thread thread;
		long rc = -100;
	};
	Worker &lend_worker(int id)
	{
		workers_.emplace_back();
		Worker &w = workers_.back();
		w.backing = sim::files::create({.read = true, .write = true});
		w.fd = sim::files::install(agent_->process, w.backing);
		auto *ti = user_new<qx_thread_info>();
		ti->id = id;
		ti->session_id = id;
		ti->file_fd = w.fd;
		ti->buffer_size = 1 << 20;
		ti->user_addr = reinterpret_cast<uint64_t>(user_alloc(1 << 20));
		sim::Task *t = sim::new_thread(agent_->process, "wexworker", agent_);
		sim::chrdev::Handle *ctl = ctl_;
		w.thread = sim::spawn(t, [&w, ti, ctl] {
			w.rc = sim::chrdev::ioctl(ctl, ZSN_IOCTL_RUN_IO_THREAD, reinterpret_cast<unsigned long>(ti));
		});
		return w;
	}
	// Joins a worker whose session has been stopped.
	void reclaim(Worker &w)
	{
		if (w.thread.joinable())
			w.thread.join();
		if (w.fd >= 0)
			sim::files::close(agent_->process, w.fd);
		if (w.backing)
			sim::files::remove(w.backing);
		w.fd = -1;
		w.backing = nullptr;
	}

	// Opens /dev/zsn<id> as the agent, an ordinary user of it.
	struct file *open_snapshot(int id)
	{
		struct file *f = nullptr;
		as_agent([&] { f = bdev_file_open_by_dev(MKDEV(ZSN_SNAPSHOT_MAJOR, id), BLK_OPEN_READ, nullptr, nullptr); });
		EXPECT_FALSE(IS_ERR(f)) << PTR_ERR(f);
		return IS_ERR(f) ? nullptr : f;
	}
	void close_snapshot(struct file *f)
	{
		as_agent([&] { bdev_fput(f); });
	}

	sim::block::Disk *sda_ = nullptr;
	block_device *part_[kParts + 1] = {};
	super_block *sb_[kParts + 1] = {};
	long open_files_ = 0;
	int serial_ = 0;
	std::deque<Worker> workers_;
};

#endif
