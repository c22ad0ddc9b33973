// Shared by the interception tests: a registry created for each case, model
// disks that are torn down with it, and a stand-in for the driver's entry
// point that passes every request on to the exit get_orig_sb names.
#ifndef ZSN_TESTS_SB_FIXTURE_H
#define ZSN_TESTS_SB_FIXTURE_H

#include <gtest/gtest.h>
#include <sim/block.h>
#include <sim/log.h>
#include <sim/mem.h>

#include <atomic>
#include <string>
#include <vector>

#include "cow.h"
#include "sb.h"
#include "sim_fixture.h"

namespace sbtest {

// Visits of the stand-in entry point. A request that comes back more often
// than this is looping and is failed instead of recursing without end.
inline std::atomic<int> entry_visits{0};
constexpr int kMaxVisits = 8;

inline void entry_point(struct bio *bio)
{
	if (++entry_visits > kMaxVisits) {
		bio_set_status(bio, BLK_STS_IOERR);
		bio_endio(bio);
		return;
	}
	submit_bio_fn exit = get_orig_sb(bdev_disk(bio_bdev(bio)));
	if (!exit) {
		bio_set_status(bio, BLK_STS_IOERR);
		bio_endio(bio);
		return;
	}
	exit(bio);
}

// A second entry point, for a mapping that differs from the first.
inline void other_entry_point(struct bio *bio) { entry_point(bio); }

inline std::string info(const std::string &body) { return "zsn: INFO: " + body + "\n"; }
inline std::string err(const std::string &body) { return "zsn: ERROR: " + body + "\n"; }

// Bucket of a device number, computed here from the definition rather
// than with the code under test.
inline unsigned int expected_bucket(unsigned int major, unsigned int minor)
{
	uint64_t key = (uint64_t(major) << 20) | minor;
	return unsigned((key * 0x61C8864680B583EBULL) >> 52);
}

// Records linked in the bucket of a device number.
inline std::vector<saved_sb_t *> bucket_records(unsigned int major, unsigned int minor)
{
	std::vector<saved_sb_t *> out;
	struct list_head *head = &sb_hash[expected_bucket(major, minor)];
	for (struct list_head *p = head->next; p != head; p = p->next)
		out.push_back(list_entry(p, saved_sb_t, list));
	return out;
}

inline bool linked(saved_sb_t *ssb)
{
	for (saved_sb_t *r : bucket_records(ssb->major, ssb->minor))
		if (r == ssb)
			return true;
	return false;
}

class SbTest : public SimTest {
protected:
	void SetUp() override
	{
		SimTest::SetUp();
		entry_visits = 0;
		saved_default_ = default_request_fn;
		WRITE_ONCE(default_request_fn, &sim::block::blk_mq_submit_bio);
		ASSERT_EQ(init_sb_hash(), 0);
	}

	void TearDown() override
	{
		for (auto *d : disks_)
			sim::block::destroy_disk(d);
		disks_.clear();
		free_sb_hash();
		EXPECT_EQ(sb_hash, nullptr);
		WRITE_ONCE(default_request_fn, saved_default_);
		SimTest::TearDown();
	}

	sim::block::Disk *make_disk(sim::block::Entry entry, unsigned int major = 8, unsigned int first_minor = 0,
				    const char *name = "sda")
	{
		sim::block::DiskConfig c;
		c.name = name;
		c.major = major;
		c.first_minor = first_minor;
		c.minors = 16;
		c.sectors = 65536;
		c.entry = entry;
		auto *d = sim::block::create_disk(c);
		disks_.push_back(d);
		return d;
	}

	void forget_disk(sim::block::Disk *d)
	{
		for (auto it = disks_.begin(); it != disks_.end(); ++it)
			if (*it == d) {
				disks_.erase(it);
				return;
			}
	}

	// A write of one sector to bdev; the status it completed with.
	static blk_status_t write_one(struct block_device *bdev, sector_t sector = 0)
	{
		std::vector<uint8_t> data(512, 0x5a);
		return sim::block::submit_and_wait(bdev, REQ_OP_WRITE, sector, data.data(), data.size());
	}

	std::vector<sim::block::Disk *> disks_;
	submit_bio_fn saved_default_ = nullptr;
};

} // namespace sbtest

#endif
