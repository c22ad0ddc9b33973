// Fixture for the block-layer model's own tests: model disks made in a case
// are destroyed (their I/O drained) before the leak check runs.
#ifndef ZSN_TESTS_SIM_BLOCK_FIXTURE_H
#define ZSN_TESTS_SIM_BLOCK_FIXTURE_H

#include "sim_fixture.h"

#include <sim/block.h>
#include <zsnplat/block.h>

#include <vector>

class BlockTest : public SimTest {
protected:
	void TearDown() override
	{
		for (auto *d : disks_)
			sim::block::destroy_disk(d);
		disks_.clear();
		SimTest::TearDown();
	}

	sim::block::Disk *make_disk(const sim::block::DiskConfig &config)
	{
		sim::block::Disk *d = sim::block::create_disk(config);
		disks_.push_back(d);
		return d;
	}

	static sim::block::DiskConfig config(const char *name, unsigned int major, unsigned int first_minor,
					     sector_t sectors = 1 << 20)
	{
		sim::block::DiskConfig c;
		c.name = name;
		c.major = major;
		c.first_minor = first_minor;
		c.sectors = sectors;
		return c;
	}

private:
	std::vector<sim::block::Disk *> disks_;
};

// A disk made the way the driver makes its own: blk_alloc_disk, a table
// from handlers, device_add_disk; removed and freed at scope end.
class DriverDisk {
public:
	explicit DriverDisk(const zsn_disk_handlers &handlers, unsigned int major = 240, unsigned int minor = 1,
			    sector_t capacity = 1 << 20)
	{
		ops_ = bdops_create(&handlers);
		disk_ = blk_alloc_disk(NUMA_NO_NODE);
		disk_set_numbers(disk_, major, minor, 1);
		disk_set_fops(disk_, ops_);
		disk_set_flags(disk_, GENHD_FL_NO_PART);
		disk_set_name(disk_, "drv1");
		set_capacity(disk_, capacity);
		added_ = device_add_disk(nullptr, disk_, nullptr) == 0;
	}
	~DriverDisk()
	{
		if (disk_->added)
			del_gendisk(disk_);
		put_disk(disk_);
		bdops_destroy(ops_);
	}
	DriverDisk(const DriverDisk &) = delete;
	DriverDisk &operator=(const DriverDisk &) = delete;

	struct gendisk *disk() const { return disk_; }
	struct block_device *bdev() const { return disk_part0(disk_); }
	bool added() const { return added_; }

private:
	const struct block_device_operations *ops_ = nullptr;
	struct gendisk *disk_ = nullptr;
	bool added_ = false;
};

#endif
