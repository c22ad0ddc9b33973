// Shared by the snapshot-device tests: a model source disk opened the way a
// session holds it, an agent task that makes the devices, and opens and
// closes of zsn<N> through the model's block layer as a chosen task.
#ifndef ZSN_TESTS_CLONE_FIXTURE_H
#define ZSN_TESTS_CLONE_FIXTURE_H

#include <gtest/gtest.h>
#include <sim/block.h>
#include <sim/log.h>
#include <sim/mem.h>
#include <sim/task.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clone.h"
#include "session.h"
#include "sim_fixture.h"

namespace clonetest {

// Not a round figure, so a capacity taken from anywhere else shows.
constexpr sector_t kSourceSectors = 409600 + 24;
constexpr zsn_dev_t kSourceDev = MKDEV(8, 3);

inline std::string info(const std::string &body) { return "zsn: INFO: " + body + "\n"; }
inline std::string err(const std::string &body) { return "zsn: ERROR: " + body + "\n"; }

// Device-user records as (pid, count), newest first as the list keeps them.
inline std::vector<std::pair<int, u64>> device_user_records()
{
	std::vector<std::pair<int, u64>> out;
	for (struct device_users *du = device_users_head; du; du = du->next)
		out.emplace_back(du->pid, du->count);
	return out;
}

class CloneTest : public SimTest {
protected:
	void SetUp() override
	{
		SimTest::SetUp();
		clone_init();
		sim::block::DiskConfig c;
		c.name = "sda";
		c.major = 8;
		c.first_minor = 0;
		c.minors = 16;
		c.sectors = kSourceSectors + 2048;
		disk_ = sim::block::create_disk(c);
		// The session's device is a partition, so the whole disk's size
		// would be the wrong capacity.
		sim::block::add_partition(disk_, 3, 2048, kSourceSectors);
		agent_ = sim::new_process("agentd");
		source_ = bdev_file_open_by_dev(kSourceDev, BLK_OPEN_READ, nullptr, nullptr);
		ASSERT_FALSE(IS_ERR(source_));
		cs_ = std::make_unique<cow_session>();
		cs_->dev = kSourceDev;
		cs_->bdev = file_bdev(source_);
		cs_->bdev_file = source_;
	}

	void TearDown() override
	{
		while (!open_.empty())
			close_snapshot(open_.back().first, open_.back().second);
		for (int slot = 1; slot < MAX_REPLICAS; slot++)
			if (replicas[slot])
				blkdev_unclone(slot);
		EXPECT_FALSE(sim::block::major_registered(CLONE_MAJOR)) << "major 121 outlived the last device";
		bdev_fput(source_);
		sim::block::destroy_disk(disk_);
		clone_exit();
		SimTest::TearDown();
	}

	// blkdev_clone as the agent.
	int make()
	{
		int slot = 0;
		sim::run_as(agent_, [&] { slot = blkdev_clone(cs_->dev, cs_.get()); });
		return slot;
	}

	// The first device made, in slot 1: r_ is its replica.
	void make_first()
	{
		ASSERT_EQ(make(), 1);
		r_ = replicas[1];
		ASSERT_NE(r_, nullptr);
	}

	// Opens zsn<slot> through the block layer as `task`: the file, or the
	// error as an error pointer. Files left open are closed at the end.
	struct file *open_snapshot(sim::Task *task, int slot)
	{
		struct file *f = nullptr;
		sim::run_as(task, [&] { f = bdev_file_open_by_dev(MKDEV(CLONE_MAJOR, slot), BLK_OPEN_READ, nullptr, nullptr); });
		if (!IS_ERR(f))
			open_.emplace_back(task, f);
		return f;
	}

	static long open_error(struct file *f) { return IS_ERR(f) ? PTR_ERR(f) : 0; }

	void close_snapshot(sim::Task *task, struct file *f)
	{
		sim::run_as(task, [&] { bdev_fput(f); });
		// Any task may close a file another opened (an inherited descriptor).
		auto it = std::find_if(open_.begin(), open_.end(), [f](const auto &o) { return o.second == f; });
		if (it != open_.end())
			open_.erase(it);
	}

	sim::block::Disk *disk_ = nullptr;
	sim::Task *agent_ = nullptr;
	struct file *source_ = nullptr;
	std::unique_ptr<cow_session> cs_;
	std::vector<std::pair<sim::Task *, struct file *>> open_;
	struct blkdev_replica *r_ = nullptr;
};

} // namespace clonetest

#endif
