// Failures on the write path: copies that cannot be started or whose read
// fails, and disks for which no exit can be named.
#include "cow_fixture.h"

using namespace cowrig;

namespace {

class WriteFailureTest : public CowTest {
protected:
	// wrap: count the entry point's visits. Not where a test needs the
	// installed table's entry point to be cow_request itself.
	void start(sim::block::Entry entry = sim::block::Entry::multi_queue, bool worker = true, bool wrap = true)
	{
		disk_ = rig_->make_disk(65536, entry);
		src_ = sim::block::whole(disk_);
		Options o;
		o.worker = worker;
		s_ = rig_->start(bdev_dev(src_), o);
		if (wrap)
			Rig::count_visits(s_->cs);
		sim::block::reset_counters(disk_);
	}

	// Writes one block at `sector` and returns the visits it took.
	size_t write_counting(sector_t sector, const std::vector<uint8_t> &data, blk_status_t want = BLK_STS_OK)
	{
		Rig::clear_visits();   // a freed request's address comes back
		sim::block::Io w(src_, REQ_OP_WRITE, sector, data.size(), data.data());
		struct bio *bio = w.bio();
		w.submit();
		EXPECT_EQ(w.wait(), want);
		size_t n = Rig::visits_of(bio).size();
		Rig::clear_visits();
		return n;
	}

	sim::block::Disk *disk_ = nullptr;
	struct block_device *src_ = nullptr;
	Session *s_ = nullptr;
};

// A copy that cannot be had fails the session with its reason and
// the write goes through on its next visit; a claim that cannot be recorded
// fails it with its own. Nothing is left allocated either way.
TEST_F(WriteFailureTest, CopyThatCannotStartFailsSessionAndWritePasses)
{
	struct Case {
		const char *name;
		bool warm_copying;       // the copying bitmap has a spare page
		bool warm_cowed;         // so has the cowed bitmap
		bool fail_context;       // the copy's context, not a page
		const char *message;
		const char *reason;
		int copying_left;        // the block's copying bit afterwards
		size_t visits;           // a failed copy costs one visit more
	} cases[] = {
		{"page", true, true, false, "COPY_BIO: Failed to allocate page!", "COW_REQ COWED SET BIT", 1, 2},
		{"cowed page", true, false, false, "COPY_BIO: Failed to allocate cowed page", "COW_REQ COWED SET BIT", 1,
		 2},
		{"context", true, true, true, "COPY_BIO: Failed to allocate cbi.", "COW_REQ COWED SET BIT", 1, 2},
		{"copying bit", false, false, false, "Failed to set cow bit!", "COW_REQ COPYING SET BIT", 0, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		start();
		sim::log::clear();
		for (auto [warm, bm] : {std::pair{c.warm_copying, s_->cs->copying}, std::pair{c.warm_cowed, s_->cs->cowed}})
			if (warm) {
				ASSERT_EQ(spbm_set_bit(bm, 1000), 1);
				ASSERT_EQ(spbm_unset_bit(bm, 1000), 1);
			}
		std::vector<uint8_t> data = fill(4096, 1);
		if (c.fail_context) {
			// A read shows what a visit allocates before any copy: the
			// test's request and the session node. No worker is busy.
			std::vector<uint8_t> got;
			uint64_t before = sim::mem::allocations_made();
			ASSERT_EQ(read(src_, 800, &got, 4096), BLK_STS_OK);
			uint64_t per_visit = sim::mem::allocations_made() - before;
			// Then the copy's request, then its context.
			sim::mem::fail_nth(per_visit + 2);
		} else {
			sim::mem::fail_every(sim::mem::Kind::page);
		}
		EXPECT_EQ(write_counting(16, data), c.visits);
		sim::mem::clear_faults();
		EXPECT_TRUE(sim::log::contains(sim::log::ERR, err(c.message))) << sim::log::dump();
		EXPECT_EQ(error_of(s_), c.reason);
		EXPECT_EQ(spbm_check_bit(s_->cs->copying, 2), c.copying_left);
		EXPECT_EQ(spbm_check_bit(s_->cs->cowed, 2), 0);
		EXPECT_EQ(sim::block::read_bytes(disk_, 16 * 512, 4096), data);
		rig_->fini();
		rig_->init();
	}
}

// A write for which nothing can be allocated (every allocation fails) does
// not go on around the session: the session is failed rather than left to
// serve the overwritten block as its snapshot.
TEST_F(WriteFailureTest, WriteWithoutAllocationsFailsTheSession)
{
	start();
	std::vector<uint8_t> data = fill(4096, 3);
	sim::mem::fail_every(sim::mem::Kind::kmalloc);
	write_counting(24, data);
	sim::mem::clear_faults();
	EXPECT_NE(error_of(s_), "") << sim::log::dump();
	EXPECT_EQ(sim::block::read_bytes(disk_, 24 * 512, 4096), data);
	std::vector<uint8_t> got;
	EXPECT_EQ(read(s_->snap, 24, &got, 4096), BLK_STS_IOERR);
}

// A copy read that fails leaves nothing in the backing file: the session is
// failed, the held write passes, and the snapshot no longer answers.
TEST_F(WriteFailureTest, FailedCopyReadFailsSessionAndStoresNothing)
{
	start();
	sim::block::fail_reads(disk_, 16, 8);
	std::vector<uint8_t> data = fill(4096, 2);
	EXPECT_GE(write_counting(16, data), 2u);
	sim::block::clear_faults(disk_);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, err("COPY_BIO: Failed to read block 2, status 10")))
		<< sim::log::dump();
	EXPECT_EQ(error_of(s_), "COPY BLOCK READ ERROR");
	EXPECT_EQ(sim::block::read_bytes(disk_, 16 * 512, 4096), data);
	EXPECT_EQ(spbm_check_bit(s_->cs->copying, 2), 0);
	EXPECT_EQ(spbm_check_bit(s_->cs->cowed, 2), 0);
	Rig::settle(s_->cs, disk_);
	EXPECT_EQ(sim::files::count(s_->backing, sim::files::Op::write_iter) +
			  sim::files::count(s_->backing, sim::files::Op::write),
		  0u)
		<< "unread page contents reached the backing file";
	std::vector<uint8_t> got;
	EXPECT_EQ(read(s_->snap, 16, &got, 4096), BLK_STS_IOERR);
}

// The record exists but names no exit (a multi-queue disk, nothing bound
// for that path): the disk's devices leave the driver as they come, its
// sessions are failed instead of silently missing writes, its tracking is
// marked incomplete, and the request itself reaches the disk.
TEST_F(WriteFailureTest, NoDefaultPathLetsDeviceLeaveAndFailsItsSessions)
{
	disk_ = rig_->make_disk(65536);
	src_ = sim::block::whole(disk_);
	struct block_device *p1 = sim::block::add_partition(disk_, 1, 2048, 8192);
	Options o;
	o.tracking = true;
	s_ = rig_->start(bdev_dev(p1), o);
	WRITE_ONCE(default_request_fn, nullptr);
	sim::log::clear();

	std::vector<uint8_t> got;
	ASSERT_EQ(read(p1, 0, &got, 4096), BLK_STS_OK);
	EXPECT_EQ(got, pattern(2048, 4096));
	EXPECT_EQ(sim::log::count(err("failed to get default request fn for device, incrementals would fail")), 1u);
	EXPECT_EQ(error_of(s_), "COW_REQ NO EXIT");
	EXPECT_EQ(atomic_read(&s_->cts->missed_write), 1);
	EXPECT_FALSE(bdev_has_submit_bio(p1));
	EXPECT_FALSE(bdev_has_submit_bio(src_));
	if (zsn_dispatch_by_device_flag()) {
		// The table keeps the driver's entry point: a device still flagged
		// never meets a table without one.
		EXPECT_EQ(disk_fops(sim::block::gendisk_of(disk_)), s_->cs->ssb->fops);
	} else {
		// Every device follows the disk's table: the disk left the driver
		// as a whole, through the table it had before.
		EXPECT_EQ(disk_fops(sim::block::gendisk_of(disk_)), s_->cs->ssb->fops_orig);
	}

	// Visits counted from here on: none may come.
	Rig::count_visits(s_->cs);
	Rig::clear_visits();
	ASSERT_EQ(write(p1, 8, fill(4096, 3)), BLK_STS_OK);
	EXPECT_EQ(Rig::visit_count(REQ_OP_WRITE), 0u) << "a later request came back to the driver";
	EXPECT_EQ(sim::log::count(err("failed to get default request fn for device, incrementals would fail")), 1u);
	EXPECT_EQ(sim::block::read_bytes(disk_, (2048 + 8) * 512, 4096), fill(4096, 3));
}

// No record and the disk's own table back in place (a restore overtook the
// request): the request follows that table, here the disk's own entry point.
TEST_F(WriteFailureTest, NoRecordWithOwnTableBackFollowsIt)
{
	disk_ = rig_->make_disk(65536, sim::block::Entry::own_submit_bio);
	src_ = sim::block::whole(disk_);
	std::vector<uint8_t> data = fill(4096, 4);
	struct Done {
		std::atomic<bool> done{false};
		blk_status_t status = 0xff;
	} done;
	sim::run_as(sim::new_process("late"), [&] {
		struct bio *bio = bio_alloc_bioset(src_, 1, REQ_OP_WRITE, GFP_KERNEL, &fs_bio_set);
		struct page *page = alloc_pages(GFP_KERNEL, 0);
		memcpy(page_address(page), data.data(), 4096);
		bio_add_page(bio, page, 4096, 0);
		bio_set_sector(bio, 16);
		bio_set_private(bio, &done);
		bio_set_end_io(bio, [](struct bio *b) {
			auto *d = static_cast<Done *>(bio_private(b));
			d->status = bio_status(b);
			__free_pages(bio_io_vec(b)[0].bv_page, 0);
			bio_put(b);
			d->done.store(true);
		});
		// As a request that entered before the restore would find it.
		cow_request(bio);
	});
	sim::block::wait_idle(disk_);
	ASSERT_TRUE(done.done.load());
	EXPECT_EQ(done.status, BLK_STS_OK);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, err("Could not find saved submit_bio for device (8,0)")));
	EXPECT_TRUE(sim::log::contains(sim::log::ERR,
				       err("failed to get default request fn for device, incrementals would fail")));
	EXPECT_EQ(sim::block::read_bytes(disk_, 16 * 512, 4096), data);
	EXPECT_EQ(disk_fops(sim::block::gendisk_of(disk_)), sim::block::original_fops(disk_));
	EXPECT_TRUE(bdev_has_submit_bio(src_));
}

// No record while the driver's copy is installed: the copy cannot say
// whether the disk is multi-queue or has an entry point of its own, and the
// default path would hand a stacking driver's request to a queue it does
// not have. The request fails; nothing reaches the disk; the table stays.
TEST_F(WriteFailureTest, NoRecordUnderDriversCopyFailsRequest)
{
	for (auto entry : {sim::block::Entry::own_submit_bio, sim::block::Entry::multi_queue}) {
		SCOPED_TRACE(entry == sim::block::Entry::own_submit_bio ? "own entry point" : "multi-queue");
		start(entry, false, false);
		saved_sb_t *ssb = s_->cs->ssb;
		{
			spin_guard_irqsave g(&sb_mapping_lock);
			list_del_init(&ssb->list);
		}
		sim::log::clear();
		std::vector<uint8_t> data = fill(4096, 5);
		sim::block::Io w(src_, REQ_OP_WRITE, 800, data.size(), data.data());
		w.submit();
		EXPECT_EQ(w.wait(), BLK_STS_IOERR);
		EXPECT_TRUE(sim::log::contains(sim::log::ERR, err("no exit known for device (8,0), request failed")))
			<< sim::log::dump();
		EXPECT_EQ(sim::block::counters(disk_).writes, 0u);
		EXPECT_EQ(sim::block::read_bytes(disk_, 800 * 512, 4096), pattern(800, 4096));
		EXPECT_EQ(disk_fops(sim::block::gendisk_of(disk_)), ssb->fops);
		add_sb_safe(ssb);
		rig_->fini();
		rig_->init();
	}
}

// The backing file of one session may live on the filesystem that another
// session's start freezes: its worker's writes take freeze protection and
// wait for the thaw instead of dirtying a frozen filesystem.
TEST_F(WriteFailureTest, WorkerWritesWaitForTheBackingFilesystemsThaw)
{
	auto *disk = rig_->make_disk(65536);
	struct block_device *p1 = sim::block::add_partition(disk, 1, 2048, 16384);
	struct block_device *p2 = sim::block::add_partition(disk, 2, 2048 + 16384, 16384);
	struct super_block *sb2 = sim::fs::mount(p2, 4096);
	ASSERT_NE(sb2, nullptr);
	Options o;
	o.buffer_size = 2 * 4096;   // every block goes to the file at once
	o.backing.sb = sb2;
	Session *s = rig_->start(bdev_dev(p1), o);

	int frozen = -1;
	sim::run_as(rig_->agent(), [&] { frozen = freeze_bdev(p2); });
	ASSERT_EQ(frozen, 0);
	ASSERT_EQ(write(p1, 8, fill(4096, 3)), BLK_STS_OK);
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_TRUE(sim::files::calls(s->backing).empty()) << "the worker wrote to a frozen filesystem";

	sim::run_as(rig_->agent(), [&] { EXPECT_EQ(thaw_bdev(p2), 0); });
	EXPECT_TRUE(eventually([&] { return !sim::files::calls(s->backing).empty(); })) << "still held after the thaw";
	std::vector<uint8_t> got;
	ASSERT_EQ(read(s->snap, 8, &got, 4096), BLK_STS_OK);
	EXPECT_EQ(got, pattern(2048 + 8, 4096));
	EXPECT_TRUE(is_valid_session(s->cs)) << error_of(s);
}

// Append mode switched on with fcntl after the start would move every write
// to the end of the file, away from the slot the chunk map names: the write
// is refused and the session fails, rather than serving wrong bytes.
TEST_F(WriteFailureTest, AppendModeSwitchedOnLaterFailsTheSession)
{
	auto *disk = rig_->make_disk(65536);
	struct block_device *src = sim::block::whole(disk);
	Options o;
	o.buffer_size = 2 * 4096;
	Session *s = rig_->start(bdev_dev(src), o);
	ASSERT_EQ(write(src, 0, fill(4096, 1)), BLK_STS_OK);
	Rig::settle(s->cs, disk);
	std::vector<uint8_t> got;
	ASSERT_EQ(read(s->snap, 0, &got, 4096), BLK_STS_OK);
	EXPECT_EQ(got, pattern(0, 4096));

	sim::files::set_fl(s->backing, ZSN_O_APPEND);
	const uint64_t size = sim::files::size(s->backing);
	ASSERT_EQ(write(src, 8, fill(4096, 2)), BLK_STS_OK);
	// The worker may still be at the block when the queue looks empty.
	EXPECT_TRUE(eventually([&] { return !is_valid_session(s->cs); }));
	Rig::settle(s->cs, disk);
	EXPECT_EQ(sim::files::size(s->backing), size) << "a block went to the end of the file";
	EXPECT_EQ(error_of(s), "FILE IO ERROR");
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, err("backing file was switched to append mode.")))
		<< sim::log::dump();
	EXPECT_EQ(read(s->snap, 8, &got, 4096), BLK_STS_IOERR);
}

} // namespace
