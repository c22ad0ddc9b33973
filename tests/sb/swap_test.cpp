// Installing the driver-owned table on a disk and putting the earlier one
// back: shared records across partitions, mapping counts, the restore at
// the last mapping, tables replaced by others, restarts, refusals and the
// exit requests leave through.
#include "sb_fixture.h"

#include <sim/task.h>
#include <sim/block.h>
#include <sim/clock.h>

#include <thread>

namespace sbtest {
namespace {

using sim::block::Entry;

const char *entry_name(Entry e) { return e == Entry::multi_queue ? "multi_queue" : "own_submit_bio"; }

class SwapTest : public SbTest, public ::testing::WithParamInterface<Entry> {};

// Position of the first log line equal to `text`, or -1.
long line_of(const std::string &text)
{
	auto log = sim::log::entries();
	for (size_t i = 0; i < log.size(); i++)
		if (log[i].text == text)
			return long(i);
	return -1;
}

TEST_P(SwapTest, PartitionsShareOneRecordAndOnlyTheLastMappingRestores)
{
	const bool own = GetParam() == Entry::own_submit_bio;
	// Devices no session names enter the driver too when the disk has an
	// entry point of its own, or when the kernel routes by the disk's table.
	const bool all_enter = own || !zsn_dispatch_by_device_flag();
	auto *d = make_disk(GetParam());
	struct block_device *p1 = sim::block::add_partition(d, 1, 2048, 8192);
	struct block_device *p2 = sim::block::add_partition(d, 2, 10240, 8192);
	struct block_device *p3 = sim::block::add_partition(d, 3, 18432, 8192); // named by no session
	struct block_device *whole = sim::block::whole(d);
	struct gendisk *g = sim::block::gendisk_of(d);
	const struct block_device_operations *orig = sim::block::original_fops(d);

	// First session, on partition 1.
	saved_sb_t *a = get_ssb(g);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(atomic_read(&a->count), 1);
	EXPECT_EQ(find_ssb(g), nullptr) << "a new record is linked only by set_sb";
	sim::log::clear();
	ASSERT_EQ(set_sb(a, p1, entry_point), 0);
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, info("using parent block device for mapping")));
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, info("no earlier mapping found. starting mapping")));
	EXPECT_EQ(disk_fops(g), a->fops);
	EXPECT_EQ(a->fops_orig, orig);
	EXPECT_EQ(a->fops->submit_bio, &entry_point);
	EXPECT_EQ(a->fops->open, orig->open) << "the copy keeps the rest of the table";
	EXPECT_EQ(a->fops->ioctl, orig->ioctl);
	EXPECT_EQ(a->fops->owner, orig->owner);
	EXPECT_TRUE(bdev_has_submit_bio(whole));
	EXPECT_TRUE(bdev_has_submit_bio(p1));
	EXPECT_EQ(bdev_has_submit_bio(p2), all_enter);
	EXPECT_EQ(atomic_read(&a->mapped), 1);
	EXPECT_EQ(find_ssb(g), a);

	// Second session, on partition 2: the entry point is already there.
	saved_sb_t *b = get_ssb(g);
	ASSERT_EQ(b, a);
	EXPECT_EQ(atomic_read(&a->count), 2);
	sim::log::clear();
	ASSERT_EQ(set_sb(b, p2, entry_point), 0);
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, info("mapping unchanged"))) << sim::log::dump();
	EXPECT_EQ(sim::log::count_containing("starting mapping"), 0u);
	EXPECT_EQ(sim::log::count_containing("restarting mapping"), 0u);
	EXPECT_EQ(atomic_read(&a->mapped), 2);
	EXPECT_TRUE(bdev_has_submit_bio(p2));
	EXPECT_EQ(bdev_has_submit_bio(p3), all_enter) << "only named partitions get the flag";
	EXPECT_EQ(a->fops_orig, orig);
	EXPECT_EQ(disk_fops(g), a->fops);

	// Requests to the named partitions pass the entry point once and reach
	// the disk; on a multi-queue disk routed by device flags partition 3
	// still bypasses it.
	sim::block::reset_counters(d);
	EXPECT_EQ(write_one(p1), BLK_STS_OK);
	EXPECT_EQ(write_one(p2), BLK_STS_OK);
	EXPECT_EQ(write_one(p3), BLK_STS_OK);
	EXPECT_EQ(entry_visits.load(), all_enter ? 3 : 2);
	EXPECT_EQ(sim::block::counters(d).writes, 3u);

	// Dirty data on every device, for the flush of the restore to write.
	// Each device stays open meanwhile, so only an explicit write-back (not
	// the one of a last close) cleans it.
	std::vector<uint8_t> buf(4096, 0x77);
	std::vector<struct file *> held;
	for (auto *bd : {whole, p1, p2, p3}) {
		sim::block::cache_write(bd, 0, buf.data(), buf.size());
		struct file *f = bdev_file_open_by_dev(bdev_dev(bd), BLK_OPEN_READ, nullptr, nullptr);
		ASSERT_FALSE(IS_ERR(f));
		held.push_back(f);
	}

	// One mapping left: nothing is restored or flushed.
	sim::log::clear();
	EXPECT_EQ(unset_sb(a), 0);
	EXPECT_EQ(atomic_read(&a->mapped), 1);
	EXPECT_EQ(disk_fops(g), a->fops);
	EXPECT_EQ(sim::log::count_containing("Flushing devices"), 0u);
	EXPECT_TRUE(linked(a));
	EXPECT_GT(sim::block::dirty_pages(p1), 0u);

	// Every flag set against what the restore must leave, so the refresh of
	// each minor shows.
	for (auto *bd : {whole, p1, p2, p3})
		bdev_set_has_submit_bio(bd, !own);
	put_ssb(a);
	EXPECT_EQ(atomic_read(&a->count), 1);

	sim::log::clear();
	EXPECT_EQ(unset_sb(b), 0);
	EXPECT_EQ(disk_fops(g), orig);
	for (auto *bd : {whole, p1, p2, p3}) {
		EXPECT_EQ(bdev_has_submit_bio(bd), own) << "device " << bdev_dev(bd);
		EXPECT_EQ(sim::block::dirty_pages(bd), 0u) << "device " << bdev_dev(bd) << " not flushed";
	}
	long flushing = line_of(info("Flushing devices (8,0)->(15)"));
	long done = line_of(info("Done flushing devices."));
	EXPECT_GE(flushing, 0) << sim::log::dump();
	EXPECT_GT(done, flushing) << sim::log::dump();
	EXPECT_FALSE(linked(b));
	EXPECT_EQ(find_ssb(g), nullptr);
	EXPECT_EQ(atomic_read(&b->mapped), 0);

	// After the restore requests no longer visit the entry point.
	entry_visits = 0;
	EXPECT_EQ(write_one(p1), BLK_STS_OK);
	EXPECT_EQ(entry_visits.load(), 0);

	for (struct file *f : held)
		bdev_fput(f);
	put_ssb(b); // the last reference frees it: the leak check sees it go
}

// A record left after a restart following the entry point's fallback:
// the copy's submit_bio was cleared and the flags follow it; a new set_sb
// finds the record's own copy installed.
TEST_P(SwapTest, RestartAfterFallbackKeepsTheEarlierTable)
{
	const bool own = GetParam() == Entry::own_submit_bio;
	auto *d = make_disk(GetParam());
	struct block_device *whole = sim::block::whole(d);
	struct gendisk *g = sim::block::gendisk_of(d);
	const struct block_device_operations *orig = sim::block::original_fops(d);

	saved_sb_t *ssb = get_ssb(g);
	ASSERT_NE(ssb, nullptr);
	ASSERT_EQ(set_sb(ssb, whole, entry_point), 0);
	bdops_set_submit_bio(ssb->fops, nullptr);
	bdev_set_has_submit_bio(whole, false);

	sim::log::clear();
	ASSERT_EQ(set_sb(ssb, whole, entry_point), 0);
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, info("restarting mapping"))) << sim::log::dump();
	EXPECT_EQ(sim::log::count_containing("new mapping differs from old"), 0u);
	EXPECT_EQ(ssb->fops_orig, orig) << "the earlier table must not become the copy itself";
	EXPECT_EQ(disk_fops(g), ssb->fops);
	EXPECT_EQ(ssb->fops->submit_bio, &entry_point);
	EXPECT_TRUE(bdev_has_submit_bio(whole));
	EXPECT_EQ(atomic_read(&ssb->mapped), 2);

	submit_bio_fn expected_exit = own ? orig->submit_bio : &sim::block::blk_mq_submit_bio;
	EXPECT_EQ(get_orig_sb(g), expected_exit);
	sim::block::reset_counters(d);
	EXPECT_EQ(write_one(whole), BLK_STS_OK);
	EXPECT_EQ(entry_visits.load(), 1) << "a request leaving through the copy would come back";
	EXPECT_EQ(sim::block::counters(d).writes, 1u);

	// A different entry point on the same record: warned about, and the
	// earlier table still stays.
	sim::log::clear();
	ASSERT_EQ(set_sb(ssb, whole, other_entry_point), 0);
	EXPECT_TRUE(sim::log::contains(sim::log::WARNING, info("new mapping differs from old"))) << sim::log::dump();
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, info("restarting mapping")));
	EXPECT_EQ(ssb->fops_orig, orig);
	EXPECT_EQ(ssb->fops->submit_bio, &other_entry_point);

	for (int i = 0; i < 3; i++)
		EXPECT_EQ(unset_sb(ssb), 0);
	EXPECT_EQ(disk_fops(g), orig) << "the restore puts back the disk's own table";
	EXPECT_EQ(bdev_has_submit_bio(whole), own);
	put_ssb(ssb);
}

// Where requests leave the driver.
TEST_P(SwapTest, ExitIsTheEarlierEntryPointOrTheDefault)
{
	const bool own = GetParam() == Entry::own_submit_bio;
	auto *d = make_disk(GetParam());
	struct gendisk *g = sim::block::gendisk_of(d);
	const struct block_device_operations *orig = sim::block::original_fops(d);

	sim::log::clear();
	EXPECT_EQ(get_orig_sb(g), nullptr);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, err("Could not find saved submit_bio for device (8,0)")))
		<< sim::log::dump();

	saved_sb_t *ssb = get_ssb(g);
	ASSERT_NE(ssb, nullptr);
	ASSERT_EQ(set_sb(ssb, sim::block::whole(d), entry_point), 0);
	if (own) {
		ASSERT_NE(orig->submit_bio, nullptr);
		EXPECT_EQ(get_orig_sb(g), orig->submit_bio);
	} else {
		EXPECT_EQ(get_orig_sb(g), &sim::block::blk_mq_submit_bio);
		// Nothing bound: no exit to name.
		WRITE_ONCE(default_request_fn, nullptr);
		EXPECT_EQ(get_orig_sb(g), nullptr);
	}
	EXPECT_EQ(unset_sb(ssb), 0);
	put_ssb(ssb);
}

INSTANTIATE_TEST_SUITE_P(Entries, SwapTest, ::testing::Values(Entry::multi_queue, Entry::own_submit_bio),
			 [](const auto &info) { return std::string(entry_name(info.param)); });

TEST_F(SbTest, NullDiskHasNoExit)
{
	EXPECT_EQ(get_orig_sb(nullptr), nullptr);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, err("submit_bio undefined for null disk!")));
}

// Someone else installed a table after the driver's copy: the restore
// leaves it, and still flushes and unlinks.
static void foreign_entry(struct bio *bio) { sim::block::blk_mq_submit_bio(bio); }

TEST_F(SbTest, TableReplacedBySomeoneElseIsLeftInPlace)
{
	auto *d = make_disk(Entry::multi_queue);
	struct block_device *whole = sim::block::whole(d);
	struct block_device *p1 = sim::block::add_partition(d, 1, 2048, 8192);
	struct gendisk *g = sim::block::gendisk_of(d);
	const struct block_device_operations *orig = sim::block::original_fops(d);

	saved_sb_t *ssb = get_ssb(g);
	ASSERT_NE(ssb, nullptr);
	sim::log::clear();
	ASSERT_EQ(set_sb(ssb, whole, entry_point), 0);
	EXPECT_EQ(sim::log::count_containing("using parent block device"), 0u);

	struct block_device_operations theirs = *orig;
	theirs.submit_bio = foreign_entry;
	disk_install_fops(g, &theirs);
	std::vector<uint8_t> buf(4096, 0x11);
	sim::block::cache_write(p1, 0, buf.data(), buf.size());
	struct file *held = bdev_file_open_by_dev(bdev_dev(p1), BLK_OPEN_READ, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(held));

	sim::log::clear();
	EXPECT_EQ(unset_sb(ssb), 0);
	EXPECT_EQ(disk_fops(g), &theirs);
	EXPECT_TRUE(sim::log::contains(
		sim::log::INFO, info("not resetting mapping because mapping has changed on device (8,0)!")))
		<< sim::log::dump();
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, info("Flushing devices (8,0)->(15)")));
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, info("Done flushing devices.")));
	EXPECT_TRUE(bdev_has_submit_bio(p1)) << "flags follow the table in place";
	EXPECT_EQ(sim::block::dirty_pages(p1), 0u);
	bdev_fput(held);
	EXPECT_FALSE(linked(ssb));
	EXPECT_EQ(find_ssb(g), nullptr);
	put_ssb(ssb);

	disk_install_fops(g, orig);
	bdev_set_has_submit_bio(whole, false);
	bdev_set_has_submit_bio(p1, false);
}

// Refusals of set_sb change nothing.
TEST_F(SbTest, SetSbRefusalsChangeNothing)
{
	auto *d = make_disk(Entry::multi_queue);
	struct block_device *whole = sim::block::whole(d);
	struct gendisk *g = sim::block::gendisk_of(d);
	const struct block_device_operations *orig = sim::block::original_fops(d);
	saved_sb_t *ssb = get_ssb(g);
	ASSERT_NE(ssb, nullptr);

	struct block_device diskless;   // a device whose disk is gone
	struct block_device diskless_part;
	diskless_part.bd_partno = 1;

	struct Case {
		const char *what;
		saved_sb_t *ssb;
		struct block_device *bdev;
		submit_bio_fn entry;
		std::vector<std::string> lines;
		bool unbound = false;
	};
	const Case cases[] = {
		{"no record", nullptr, whole, entry_point,
		 {err("can not start mapping: no container allocated for saving submit_bio!")}},
		{"no entry point", ssb, whole, nullptr,
		 {err("can not start mapping: no submit_bio provided for handling cow data")}},
		{"no device", ssb, nullptr, entry_point, {err("can not start mapping: no block device")}},
		{"no disk", ssb, &diskless, entry_point, {err("can not start mapping: no disk")}},
		{"partition without disk", ssb, &diskless_part, entry_point,
		 {info("using parent block device for mapping"), err("can not start mapping: no disk")}},
		{"multi-queue disk, no default entry point bound", ssb, whole, entry_point,
		 {err("can not start mapping: device (8,0) is multi-queue and no default request function is bound")},
		 true},
	};
	const submit_bio_fn bound = READ_ONCE(default_request_fn);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		sim::log::clear();
		WRITE_ONCE(default_request_fn, c.unbound ? nullptr : bound);
		EXPECT_EQ(set_sb(c.ssb, c.bdev, c.entry), 1);
		WRITE_ONCE(default_request_fn, bound);
		auto log = sim::log::entries();
		ASSERT_EQ(log.size(), c.lines.size()) << sim::log::dump();
		for (size_t i = 0; i < log.size(); i++)
			EXPECT_EQ(log[i].text, c.lines[i]);
		EXPECT_EQ(log.back().level, sim::log::ERR);
		EXPECT_EQ(disk_fops(g), orig);
		EXPECT_FALSE(bdev_has_submit_bio(whole));
		EXPECT_EQ(atomic_read(&ssb->mapped), 0);
		EXPECT_EQ(ssb->fops_orig, nullptr);
		EXPECT_FALSE(linked(ssb));
	}
	put_ssb(ssb);
}

// A mapping that finds the entry point installed while the disk's devices
// were taken off it (a request found no exit) puts the whole disk back on.
TEST_F(SbTest, UnchangedMappingPutsTheWholeDiskBackOnTheEntryPoint)
{
	auto *d = make_disk(Entry::multi_queue);
	struct block_device *p1 = sim::block::add_partition(d, 1, 2048, 8192);
	struct block_device *whole = sim::block::whole(d);
	saved_sb_t *ssb = get_ssb(sim::block::gendisk_of(d));
	ASSERT_EQ(set_sb(ssb, p1, entry_point), 0);
	bdev_set_has_submit_bio(whole, false);
	bdev_set_has_submit_bio(p1, false);

	sim::log::clear();
	ASSERT_EQ(set_sb(ssb, p1, entry_point), 0);
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, info("mapping unchanged"))) << sim::log::dump();
	EXPECT_TRUE(bdev_has_submit_bio(whole));
	EXPECT_TRUE(bdev_has_submit_bio(p1));
	unset_sb(ssb);
	unset_sb(ssb);
	put_ssb(ssb);
}

// A disk whose table already enters through the entry point: nothing is
// installed, yet the record counts the mapping and is filed, and the restore
// leaves the disk's table alone.
TEST_F(SbTest, EntryPointAlreadyInstalledIsAMappingToo)
{
	auto *d = make_disk(Entry::own_submit_bio);
	struct gendisk *g = sim::block::gendisk_of(d);
	const struct block_device_operations *orig = sim::block::original_fops(d);
	saved_sb_t *ssb = get_ssb(g);
	ASSERT_NE(ssb, nullptr);

	sim::log::clear();
	ASSERT_EQ(set_sb(ssb, sim::block::whole(d), orig->submit_bio), 0);
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, info("mapping unchanged"))) << sim::log::dump();
	EXPECT_EQ(disk_fops(g), orig);
	EXPECT_EQ(atomic_read(&ssb->mapped), 1);
	EXPECT_EQ(find_ssb(g), ssb);

	sim::log::clear();
	EXPECT_EQ(unset_sb(ssb), 0);
	EXPECT_TRUE(sim::log::contains(
		sim::log::INFO, info("not resetting mapping because mapping has changed on device (8,0)!")));
	EXPECT_EQ(disk_fops(g), orig);
	EXPECT_EQ(find_ssb(g), nullptr);
	put_ssb(ssb);
}

// A record made for one disk, mapped through a device of another: warned
// about, and the mapping still goes to the device's disk.
TEST_F(SbTest, MismatchedDeviceNumbersAreWarnedAbout)
{
	auto *da = make_disk(Entry::multi_queue, 8, 0, "sda");
	auto *db = make_disk(Entry::multi_queue, 8, 16, "sdb");
	struct gendisk *gb = sim::block::gendisk_of(db);
	saved_sb_t *ssb = get_ssb(sim::block::gendisk_of(da));
	ASSERT_NE(ssb, nullptr);

	sim::log::clear();
	ASSERT_EQ(set_sb(ssb, sim::block::whole(db), entry_point), 0);
	EXPECT_TRUE(sim::log::contains(sim::log::WARNING,
				       info("starting mapping submit_bio with mismatched device numbers (8,16) -> (8,0).")))
		<< sim::log::dump();
	EXPECT_EQ(disk_fops(gb), ssb->fops);
	EXPECT_EQ(find_ssb(sim::block::gendisk_of(da)), ssb) << "filed under the record's own numbers";

	// Put sdb back by hand; the restore looks at the record's disk.
	disk_install_fops(gb, sim::block::original_fops(db));
	bdev_set_has_submit_bio(sim::block::whole(db), false);
	EXPECT_EQ(unset_sb(ssb), 0);
	put_ssb(ssb);
}

// A restore that gave up because the disk could not be opened (no memory
// for the open) leaves the copy installed with no mapping; unload restores
// it once more, and the record and the module reference go.
TEST_F(SbTest, UnloadRetriesARestoreThatCouldNotOpenTheDisk)
{
	auto *d = make_disk(Entry::multi_queue);
	struct gendisk *g = sim::block::gendisk_of(d);
	saved_sb_t *ssb = get_ssb(g);
	ASSERT_NE(ssb, nullptr);
	const long refs = sim::module_refs();
	ASSERT_EQ(set_sb(ssb, sim::block::whole(d), entry_point), 0);
	put_ssb(ssb);

	sim::mem::fail_every(sim::mem::Kind::other, "bdev_file");
	EXPECT_EQ(unset_sb(ssb), 0);
	sim::mem::clear_faults();
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, info("failed to get (8, 0) block device"))) << sim::log::dump();
	EXPECT_EQ(disk_fops(g), ssb->fops) << "the copy is still installed";

	retry_restores();
	EXPECT_EQ(disk_fops(g), sim::block::original_fops(d));
	EXPECT_EQ(search_ssb(sb_key(8, 0)), nullptr);
	EXPECT_EQ(sim::module_refs(), refs);
}

// A restore that cannot open the disk (short of memory) gives up and keeps
// the record linked: it is not freed by its last put, and the next session
// on the disk takes it over.
TEST_F(SbTest, RecordOfAGivenUpRestoreIsKeptAndTakenOver)
{
	auto *d = make_disk(Entry::multi_queue);
	struct gendisk *g = sim::block::gendisk_of(d);
	const struct block_device_operations *orig = sim::block::original_fops(d);
	saved_sb_t *ssb = get_ssb(g);
	ASSERT_NE(ssb, nullptr);
	ASSERT_EQ(set_sb(ssb, sim::block::whole(d), entry_point), 0);

	sim::log::clear();
	sim::mem::fail_every(sim::mem::Kind::other, "bdev_file");
	EXPECT_EQ(unset_sb(ssb), 0);
	sim::mem::clear_faults();
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, info("failed to get (8, 0) block device"))) << sim::log::dump();
	EXPECT_EQ(atomic_read(&ssb->mapped), 0);
	EXPECT_TRUE(linked(ssb));
	EXPECT_EQ(disk_fops(g), ssb->fops);

	sim::log::clear();
	put_ssb(ssb);
	EXPECT_EQ(sim::log::entries().size(), 0u) << sim::log::dump();
	ASSERT_EQ(search_ssb(sb_key(8, 0)), ssb) << "a record still linked must not be freed";

	saved_sb_t *again = get_ssb(g);
	ASSERT_EQ(again, ssb);
	EXPECT_EQ(atomic_read(&ssb->count), 1);
	ASSERT_EQ(set_sb(again, sim::block::whole(d), entry_point), 0);
	EXPECT_EQ(again->fops_orig, orig);
	EXPECT_EQ(write_one(sim::block::whole(d)), BLK_STS_OK);
	EXPECT_EQ(entry_visits.load(), 1);

	EXPECT_EQ(unset_sb(again), 0);
	EXPECT_EQ(disk_fops(g), orig);
	EXPECT_FALSE(linked(again));
	put_ssb(again);
}

// A disk removed while its copy is installed: the restore reaches the disk
// itself (its number fails to open, or opens the disk added since), puts
// the disk's own table back before the copy can be freed (the disk's
// release calls through it), and lets the module go. A disk added with the
// same numbers is not the record's.
TEST_F(SbTest, RemovedDiskGetsItsOwnTableBackAndLetsTheModuleGo)
{
	struct Case {
		const char *what;
		Entry entry;
		bool readded;   // a new disk has the numbers before the restore
	};
	const Case cases[] = {
		{"multi-queue, gone", Entry::multi_queue, false},
		{"multi-queue, numbers taken again", Entry::multi_queue, true},
		{"own entry point, gone", Entry::own_submit_bio, false},
		{"own entry point, numbers taken again", Entry::own_submit_bio, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const long refs = sim::module_refs();
		auto *d = make_disk(c.entry);
		struct gendisk *g = sim::block::gendisk_of(d);
		struct block_device *part0 = sim::block::whole(d);
		const struct block_device_operations *orig = sim::block::original_fops(d);
		zsn_disk_get(g);   // the test's own look at the removed disk
		saved_sb_t *ssb = get_ssb(g);
		ASSERT_NE(ssb, nullptr);
		ASSERT_EQ(set_sb(ssb, part0, entry_point), 0);
		ASSERT_EQ(sim::module_refs(), refs + 1);

		forget_disk(d);
		sim::block::destroy_disk(d);
		EXPECT_TRUE(disk_is_dead(g));
		entry_visits = 0;
		EXPECT_EQ(write_one(part0), BLK_STS_IOERR) << "a request to a removed disk fails";
		EXPECT_EQ(entry_visits.load(), 0);

		sim::block::Disk *d2 = c.readded ? make_disk(Entry::multi_queue) : nullptr;
		struct gendisk *g2 = d2 ? sim::block::gendisk_of(d2) : nullptr;
		if (g2) {
			EXPECT_NE(disk_diskseq(g2), disk_diskseq(g));
			EXPECT_EQ(find_ssb(g2), nullptr) << "the new disk took over the old one's record";
		}

		sim::log::clear();
		EXPECT_EQ(unset_sb(ssb), 0) << sim::log::dump();
		EXPECT_EQ(disk_fops(g), orig) << "the copy stayed on the removed disk";
		EXPECT_FALSE(linked(ssb));
		EXPECT_EQ(sim::module_refs(), refs) << "the module stays referenced for a disk nobody can reach";
		if (g2) {
			EXPECT_EQ(disk_fops(g2), sim::block::original_fops(d2));
			saved_sb_t *fresh = get_ssb(g2);
			ASSERT_NE(fresh, nullptr);
			EXPECT_NE(fresh, ssb);
			ASSERT_EQ(set_sb(fresh, sim::block::whole(d2), entry_point), 0);
			entry_visits = 0;
			EXPECT_EQ(write_one(sim::block::whole(d2)), BLK_STS_OK);
			EXPECT_EQ(entry_visits.load(), 1);
			EXPECT_EQ(unset_sb(fresh), 0);
			put_ssb(fresh);
			forget_disk(d2);
			sim::block::destroy_disk(d2);
		}
		put_ssb(ssb);
		zsn_disk_put(g);
	}
}

// A multi-queue disk whose queue stays frozen meanwhile keeps the driver's
// copy, and every device of it keeps entering the driver (on a kernel that
// routes by the device flag the lowered flags go up again); once the queue
// is free the next release puts the disk's own table back.
TEST_F(SbTest, GivenUpRestoreKeepsEveryDeviceOnTheCopy)
{
	auto *d = make_disk(Entry::multi_queue);
	struct block_device *p1 = sim::block::add_partition(d, 1, 2048, 8192);
	struct block_device *p2 = sim::block::add_partition(d, 2, 10240, 8192);
	struct gendisk *g = sim::block::gendisk_of(d);
	const struct block_device_operations *orig = sim::block::original_fops(d);
	saved_sb_t *ssb = get_ssb(g);
	ASSERT_NE(ssb, nullptr);
	ASSERT_EQ(set_sb(ssb, p1, entry_point), 0);
	bdev_flush_all(p1);

	sim::block::hold_frozen(d, true);
	sim::log::clear();
	EXPECT_EQ(unset_sb(ssb), 1);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: could not put the table of device (8,0) back "
						       "safely; the driver's stays and passes its requests on\n"))
		<< sim::log::dump();
	EXPECT_EQ(disk_fops(g), ssb->fops);
	EXPECT_TRUE(linked(ssb));
	for (struct block_device *b : {sim::block::whole(d), p1, p2}) {
		entry_visits = 0;
		EXPECT_TRUE(bdev_has_submit_bio(b));
		EXPECT_EQ(write_one(b), BLK_STS_OK);
		EXPECT_EQ(entry_visits.load(), 1) << "a device left the driver while its table stayed";
	}

	sim::block::hold_frozen(d, false);
	atomic_inc(&ssb->mapped);
	EXPECT_EQ(unset_sb(ssb), 0);
	EXPECT_EQ(disk_fops(g), orig);
	EXPECT_FALSE(linked(ssb));
	for (struct block_device *b : {sim::block::whole(d), p1, p2}) {
		entry_visits = 0;
		EXPECT_FALSE(bdev_has_submit_bio(b));
		EXPECT_EQ(write_one(b), BLK_STS_OK);
		EXPECT_EQ(entry_visits.load(), 0);
	}
	put_ssb(ssb);
}

// A task that never switches voluntarily (a polling submitter spinning in
// the kernel) holds up the grace period a restore waits for. The restore
// gives up within its bound, holding nothing, and the copy stays with its
// record and passes requests on; once the task switches, the next try puts
// the table back.
TEST_F(SbTest, RestoreHeldUpByATaskThatNeverSwitchesGivesUpAndKeepsTheCopy)
{
	auto *d = make_disk(Entry::multi_queue);
	struct block_device *p1 = sim::block::add_partition(d, 1, 2048, 8192);
	struct gendisk *g = sim::block::gendisk_of(d);
	saved_sb_t *ssb = get_ssb(g);
	ASSERT_NE(ssb, nullptr);
	ASSERT_EQ(set_sb(ssb, p1, entry_point), 0);

	std::atomic<bool> spinning{false}, release{false};
	std::thread holdout = sim::spawn(sim::new_process("io_uring-sq"), [&] {
		sim::nosleep_begin();
		spinning = true;
		while (!release)
			std::this_thread::yield();
		sim::nosleep_end();
	});
	while (!spinning)
		std::this_thread::yield();
	sim::log::clear();
	const uint64_t t0 = sim::clock::now_ns();
	EXPECT_EQ(unset_sb(ssb), 1);
	const uint64_t waited_ms = (sim::clock::now_ns() - t0) / 1000000;
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: could not put the table of device (8,0) back "
						       "safely; the driver's stays and passes its requests on\n"))
		<< sim::log::dump();
	EXPECT_LT(waited_ms, 60000u) << "the restore's waits are bounded";
	EXPECT_EQ(disk_fops(g), ssb->fops);
	EXPECT_TRUE(linked(ssb));
	entry_visits = 0;
	EXPECT_EQ(write_one(p1), BLK_STS_OK);
	EXPECT_EQ(entry_visits.load(), 1);

	release = true;
	holdout.join();
	EXPECT_EQ(unset_sb(ssb), 0) << sim::log::dump();
	EXPECT_EQ(disk_fops(g), sim::block::original_fops(d));
	EXPECT_FALSE(linked(ssb));
	put_ssb(ssb);
}

// Partitions made while a restore lowers the flags take the lowered flag;
// none is left up to meet the table without an entry point, whatever
// opening it would do.
TEST_F(SbTest, PartitionsAddedAroundARestoreNeverKeepARaisedFlag)
{
	if (!zsn_dispatch_by_device_flag())
		GTEST_SKIP() << "the kernel routes by the disk's table: there are no flags";
	auto *d = make_disk(Entry::multi_queue);
	struct block_device *p1 = sim::block::add_partition(d, 1, 2048, 8192);
	struct gendisk *g = sim::block::gendisk_of(d);
	saved_sb_t *ssb = get_ssb(g);
	ASSERT_NE(ssb, nullptr);
	ASSERT_EQ(set_sb(ssb, p1, entry_point), 0);

	std::atomic<bool> stop{false};
	std::vector<struct block_device *> added;
	std::thread rescanner = sim::spawn(sim::new_process("partx"), [&] {
		for (unsigned int n = 2; n < 12 && !stop; n++)
			added.push_back(sim::block::add_partition(d, n, 10240 + 4096 * (n - 2), 4096));
	});
	EXPECT_EQ(unset_sb(ssb), 0) << sim::log::dump();
	stop = true;
	rescanner.join();
	EXPECT_EQ(disk_fops(g), sim::block::original_fops(d));
	EXPECT_FALSE(bdev_has_submit_bio(p1));
	for (struct block_device *b : added) {
		EXPECT_FALSE(bdev_has_submit_bio(b)) << "partition " << b->bd_partno;
		EXPECT_EQ(write_one(b), BLK_STS_OK);
	}
	put_ssb(ssb);
}

// Lookups that race with the last release read a record that is still
// there, or find none; never a freed one.
TEST_F(SbTest, LookupsRacingTheLastReleaseSeeAWholeRecordOrNone)
{
	auto *d = make_disk(Entry::multi_queue);
	struct gendisk *g = sim::block::gendisk_of(d);
	struct block_device *whole = sim::block::whole(d);

	std::atomic<bool> stop{false};
	std::atomic<long> found{0}, wrong{0};
	std::thread reader([&] {
		for (long i = 0; i < 200000 && !stop; i++) {
			submit_bio_fn fn = get_orig_sb(g);
			if (fn == &sim::block::blk_mq_submit_bio)
				found++;
			else if (fn)
				wrong++;
		}
	});
	for (int i = 0; i < 200; i++) {
		saved_sb_t *ssb = get_ssb(g);
		ASSERT_NE(ssb, nullptr);
		ASSERT_EQ(set_sb(ssb, whole, entry_point), 0);
		ASSERT_EQ(unset_sb(ssb), 0);
		put_ssb(ssb);
	}
	stop = true;
	reader.join();
	EXPECT_EQ(wrong.load(), 0);
	EXPECT_EQ(disk_fops(g), sim::block::original_fops(d));
	sim::log::clear();
}


// A disk with extended numbers (NVMe: no minors of its own, partitions on
// major 259 wherever numbers were free) is walked through its own list: the
// restore flushes and refreshes every partition, however it is numbered.
TEST_F(SbTest, RestoreReachesEveryPartitionOfADiskWithExtendedNumbers)
{
	sim::block::DiskConfig c;
	c.name = "nvme0n1";
	c.major = 259;
	c.first_minor = 0;
	c.minors = 0;
	c.sectors = 65536;
	auto *d = sim::block::create_disk(c);
	disks_.push_back(d);
	struct block_device *p1 = sim::block::add_partition(d, 1, 2048, 8192);
	struct block_device *p2 = sim::block::add_partition(d, 2, 10240, 8192);
	struct block_device *whole = sim::block::whole(d);
	struct gendisk *g = sim::block::gendisk_of(d);
	EXPECT_EQ(MAJOR(bdev_dev(p2)), 259u);
	EXPECT_EQ(disk_minors(g), 0u) << "no minor range to count through";

	saved_sb_t *ssb = get_ssb(g);
	ASSERT_NE(ssb, nullptr);
	ASSERT_EQ(set_sb(ssb, p2, entry_point), 0);
	EXPECT_EQ(write_one(p2), BLK_STS_OK);
	EXPECT_EQ(entry_visits.load(), 1);

	std::vector<uint8_t> buf(4096, 0x77);
	std::vector<struct file *> held;
	for (auto *bd : {whole, p1, p2}) {
		sim::block::cache_write(bd, 0, buf.data(), buf.size());
		struct file *f = bdev_file_open_by_dev(bdev_dev(bd), BLK_OPEN_READ, nullptr, nullptr);
		ASSERT_FALSE(IS_ERR(f));
		held.push_back(f);
		bdev_set_has_submit_bio(bd, true);
	}
	EXPECT_EQ(unset_sb(ssb), 0);
	EXPECT_EQ(disk_fops(g), sim::block::original_fops(d));
	for (auto *bd : {whole, p1, p2}) {
		EXPECT_FALSE(bdev_has_submit_bio(bd)) << "device " << bdev_dev(bd);
		EXPECT_EQ(sim::block::dirty_pages(bd), 0u) << "device " << bdev_dev(bd) << " not flushed";
	}
	for (struct file *f : held)
		bdev_fput(f);
	put_ssb(ssb);
}
} // namespace
} // namespace sbtest
