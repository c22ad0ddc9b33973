// Submission: the per-task loop and its ordering, partition remapping, the
// routing by bd_has_submit_bio, and what submit_bio_noacct refuses.
#include "block_fixture.h"

#include <sim/log.h>
#include <sim/symbols.h>
#include <zsnplat/printk.h>

#include <string>
#include <vector>

using namespace sim::block;

namespace {

// Sends requests through the submission path and records which entry points and disks they reach,
// in which order and at which sector. The entry points are plain functions without captures, so
// they share these globals with the tests, and each test resets the ones it uses before
// submitting. Request hooks on the disks note what arrives at the far end. Tables of cases then
// cover the choice of entry point and the requests that are refused or completed early.
std::vector<std::string> events;
struct block_device *upper;
struct block_device *lower;
int depth;

// Completion callback for requests nobody waits for: it drops the reference their allocation gave.
void put_bio(struct bio *bio) { bio_put(bio); }

// Carries no data, only a sector to recognise it by. Completion releases it, so the caller must
// not touch it after submitting.
struct bio *empty_read(struct block_device *bdev, sector_t sector)
{
	struct bio *b = bio_alloc_bioset(bdev, 0, REQ_OP_READ, GFP_NOIO, &fs_bio_set);
	bio_set_sector(b, sector);
	bio_set_end_io(b, put_bio);
	return b;
}

// A stacking entry point: what it submits must wait until it returns.
void ordering_entry(struct bio *bio)
{
	EXPECT_EQ(++depth, 1) << "the entry point was entered again before it returned";
	events.push_back("A" + std::to_string(bio_sector(bio)));
	// The sector selects what is submitted next: 100 sends 1 and 2 to this device and 7 to the
	// lower one, and 1 sends 3. Other sectors send nothing, which ends the chain.
	if (bio_sector(bio) == 100) {
		submit_bio_noacct(empty_read(upper, 1));
		// The request just submitted is at the head of the task's list, so it was queued and not
		// run.
		EXPECT_EQ(bio_sector(current_bio_list_head()), 1u);
		submit_bio_noacct(empty_read(lower, 7));
		submit_bio_noacct(empty_read(upper, 2));
		EXPECT_EQ(events.size(), 1u) << "a submission from inside the entry point ran at once";
	} else if (bio_sector(bio) == 1) {
		submit_bio_noacct(empty_read(upper, 3));
	}
	// Completion comes last because put_bio may free the request there.
	depth--;
	bio_endio(bio);
}

TEST_F(BlockTest, SubmissionsFromAnEntryPointRunAfterItReturnsLowerDevicesFirst)
{
	Disk *b = make_disk(config("sdb", 8, 16));
	lower = whole(b);
	set_request_hook(b, [](const RequestInfo &r) { events.push_back("B" + std::to_string(r.sector)); });
	DriverDisk a({ordering_entry, nullptr, nullptr, nullptr});
	ASSERT_TRUE(a.added());
	upper = a.bdev();
	events.clear();
	depth = 0;

	EXPECT_EQ(current_bio_list_head(), nullptr);
	Io io(upper, REQ_OP_READ, 100, 0);
	io.submit();
	EXPECT_EQ(io.wait(), BLK_STS_OK);
	EXPECT_EQ(current_bio_list_head(), nullptr);
	// The lower device's request first, then this device's in submission
	// order, with what A1 submitted ahead of A2, which was pending before.
	EXPECT_EQ(events, (std::vector<std::string>{"A100", "B7", "A1", "A3", "A2"}));
	wait_idle(b);
}

// Device and sector together, comparable so that whole vectors can be checked with EXPECT_EQ.
struct Seen {
	struct block_device *bdev;
	sector_t sector;
	bool operator==(const Seen &o) const { return bdev == o.bdev && sector == o.sector; }
};
// Also steers resubmit_once_entry, which resubmits while this holds one element, so it must be
// empty before a request is sent.
std::vector<Seen> entry_seen;
std::vector<Seen> disk_seen;
struct block_device *redirect_to;

// Resubmits each request once (as a write held back by the driver does),
// then passes it to the multi-queue path.
void resubmit_once_entry(struct bio *bio)
{
	entry_seen.push_back({bio_bdev(bio), bio_sector(bio)});
	if (entry_seen.size() == 1)
		submit_bio_noacct(bio);
	else
		blk_mq_submit_bio(bio);
}

// Goes back through submit_bio_noacct after changing the device, so that the new partition's
// offset is applied.
void redirect_entry(struct bio *bio)
{
	bio_set_dev_root_blkg(bio, redirect_to);
	submit_bio_noacct(bio);
}

TEST_F(BlockTest, PartitionOffsetIsAddedOncePerDeviceAddressed)
{
	Disk *d = make_disk(config("sda", 8, 0));
	struct block_device *p1 = add_partition(d, 1, 2048, 4096);
	struct block_device *p2 = add_partition(d, 2, 8192, 4096);
	set_request_hook(d, [](const RequestInfo &r) { disk_seen.push_back({r.bdev, r.sector}); });
	// A copy, so the disk's own table stays unchanged. It lives on this stack frame, so the
	// original must be installed again before the test returns.
	struct block_device_operations table = *original_fops(d);
	table.submit_bio = resubmit_once_entry;
	disk_install_fops(gendisk_of(d), &table);
	// Set on the partition and not on the whole disk, because the request is addressed to p1.
	bdev_set_has_submit_bio(p1, true);
	entry_seen.clear();
	disk_seen.clear();

	EXPECT_EQ(submit_and_wait(p1, REQ_OP_READ, 10, nullptr, 512), BLK_STS_OK);
	// 2048 + 10 = 2058 on both passes. Adding the offset again on resubmission would give 4106.
	EXPECT_EQ(entry_seen, (std::vector<Seen>{{p1, 2058}, {p1, 2058}}));
	EXPECT_EQ(disk_seen, (std::vector<Seen>{{p1, 2058}}));

	// A request moved to another partition counts from that partition.
	disk_install_fops(gendisk_of(d), original_fops(d));
	bdev_set_has_submit_bio(p1, false);
	redirect_to = p2;
	DriverDisk snap({redirect_entry, nullptr, nullptr, nullptr});
	disk_seen.clear();
	EXPECT_EQ(submit_and_wait(snap.bdev(), REQ_OP_READ, 10, nullptr, 512), BLK_STS_OK);
	// Sector 10 of snap becomes sector 10 of p2: 8192 + 10 = 8202.
	EXPECT_EQ(disk_seen, (std::vector<Seen>{{p2, 8202}}));
	// The reference counts below balance only when no request is still in flight.
	wait_idle(d);
	EXPECT_EQ(root_blkg_refs(p2), 0) << "the redirected request's group references are unbalanced";
	EXPECT_EQ(root_blkg_refs(snap.bdev()), 0);
}

// Tells the two routes apart: counting_entry passes the request on to blk_mq_submit_bio, so the
// read itself succeeds either way.
int entry_calls;
void counting_entry(struct bio *bio)
{
	entry_calls++;
	blk_mq_submit_bio(bio);
}

// One combination of disk type, table and flag. The flag is applied only when install_table is
// set.
struct RouteCase {
	const char *name;
	Entry entry;
	bool install_table;
	bool flag;
	bool expect_table_entry;
	bool expect_advanced;   // blk-mq completes a request advanced to its end
};

class RoutingTest : public BlockTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RoutingTest, EntryPointFollowsTheDeviceFlag)
{
	const RouteCase &c = GetParam();
	DiskConfig cfg = config("sdc", 8, 32);
	cfg.entry = c.entry;
	Disk *d = make_disk(cfg);
	std::vector<bool> in_loop;
	set_request_hook(d, [&](const RequestInfo &r) { in_loop.push_back(r.in_submit_loop); });
	struct block_device_operations table = *original_fops(d);
	table.submit_bio = counting_entry;
	if (c.install_table) {
		disk_install_fops(gendisk_of(d), &table);
		// With the flag clear, the installed submit_bio must be ignored even though the table has
		// one.
		bdev_set_has_submit_bio(whole(d), c.flag);
	}
	entry_calls = 0;

	Io io(whole(d), REQ_OP_READ, 8, 4096);
	io.submit();
	EXPECT_EQ(io.wait(), BLK_STS_OK);
	EXPECT_EQ(entry_calls, c.expect_table_entry ? 1 : 0);
	EXPECT_EQ(counters(d).reads, 1u);
	// Whichever route is taken, the disk sees one request, and sees it from inside the submission
	// loop.
	EXPECT_EQ(in_loop, std::vector<bool>{true});
	// A 4096-byte read advanced to its end has 0 bytes left; the disk with its own submit_bio
	// leaves all 4096.
	EXPECT_EQ(io.end_size(), c.expect_advanced ? 0u : 4096u);
	disk_install_fops(gendisk_of(d), original_fops(d));
}

INSTANTIATE_TEST_SUITE_P(
	Cases, RoutingTest,
	::testing::Values(RouteCase{"multi_queue_disk", Entry::multi_queue, false, false, false, true},
			  RouteCase{"table_installed_flag_clear", Entry::multi_queue, true, false, false, true},
			  RouteCase{"table_installed_flag_set", Entry::multi_queue, true, true, true, true},
			  RouteCase{"own_submit_bio", Entry::own_submit_bio, false, false, false, false}),
	[](const ::testing::TestParamInfo<RouteCase> &i) { return std::string(i.param.name); });

// Status and arrival at the disk are separate expectations, since an empty flush without a write
// cache succeeds without reaching the disk. A null log means the log is not checked.
struct RejectCase {
	const char *name;
	bool write_cache;
	bool discard;
	unsigned int op;
	blk_opf_t flags;
	sector_t sector;
	size_t len;
	blk_status_t want;
	bool reaches_disk;
	const char *log;
};

class RejectTest : public BlockTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(RejectTest, SubmitChecksTheRequestAgainstTheDevice)
{
	const RejectCase &c = GetParam();
	DiskConfig cfg = config("sdd", 8, 48, 2048);
	cfg.write_cache = c.write_cache;
	cfg.discard = c.discard;
	Disk *d = make_disk(cfg);
	int reached = 0;
	set_request_hook(d, [&](const RequestInfo &) { reached++; });

	EXPECT_EQ(submit_and_wait(whole(d), c.op, c.sector, nullptr, c.len, c.flags), c.want);
	EXPECT_EQ(reached, c.reaches_disk ? 1 : 0);
	if (c.log) {
		EXPECT_EQ(sim::log::count_containing(c.log), 1u) << sim::log::dump();
	}
}

// In beyond_end the read starts inside the 2048-sector disk, but its 1024 bytes are two sectors,
// so it would end at 2049.
INSTANTIATE_TEST_SUITE_P(
	Cases, RejectTest,
	::testing::Values(
		RejectCase{"discard_unsupported", true, false, REQ_OP_DISCARD, 0, 0, 4096, BLK_STS_NOTSUPP, false, nullptr},
		RejectCase{"discard_supported", true, true, REQ_OP_DISCARD, 0, 0, 4096, BLK_STS_OK, true, nullptr},
		RejectCase{"empty_flush_without_cache", false, true, REQ_OP_WRITE, REQ_PREFLUSH, 0, 0, BLK_STS_OK, false,
			   nullptr},
		RejectCase{"empty_flush_with_cache", true, true, REQ_OP_WRITE, REQ_PREFLUSH, 0, 0, BLK_STS_OK, true, nullptr},
		RejectCase{"flush_operation", true, true, REQ_OP_FLUSH, 0, 0, 0, BLK_STS_NOTSUPP, false, nullptr},
		RejectCase{"beyond_end", true, true, REQ_OP_READ, 0, 2047, 1024, BLK_STS_IOERR, false,
			   "attempt to access beyond end of device"}),
	[](const ::testing::TestParamInfo<RejectCase> &i) { return std::string(i.param.name); });

TEST_F(BlockTest, FlagSetWithoutAnEntryPointIsAKernelCrash)
{
	Disk *d = make_disk(config("sde", 8, 64));
	// The body runs in a child process, so the flag stays clear on the parent's disk.
	EXPECT_DEATH(
		{
			bdev_set_has_submit_bio(whole(d), true);
			submit_and_wait(whole(d), REQ_OP_READ, 0, nullptr, 512);
		},
		"had a submit_bio before the queue was entered and none after");
}

TEST_F(BlockTest, MultiQueueEntryIsNamedInTheSymbolTable)
{
	char name[64];
	// Points into the function, not at its start, so the name is found only if the lookup covers a
	// range of addresses. The size check at the end confirms that 8 bytes in is still inside.
	const char *inside = reinterpret_cast<const char *>(&blk_mq_submit_bio) + 8;
	scnprintf(name, sizeof(name), "%ps", inside);
	EXPECT_STREQ(name, "blk_mq_submit_bio");
	auto sym = sim::symbols::lookup(reinterpret_cast<uintptr_t>(&blk_mq_submit_bio));
	ASSERT_TRUE(sym.has_value());
	EXPECT_GT(sym->size, 8u);
}

} // namespace
