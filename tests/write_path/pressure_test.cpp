// The write path when memory runs short: requests come from our own pools
// and keep coming, what waits for the worker stays bounded, and a copy's
// completion needs no memory of its own.
#include "cow_fixture.h"

#include <algorithm>

using namespace cowrig;

namespace {

class WritePressureTest : public CowTest {
protected:
	void start(sector_t sectors = 65536, bool worker = true)
	{
		disk_ = rig_->make_disk(sectors);
		src_ = sim::block::whole(disk_);
		Options o;
		o.worker = worker;
		o.snapshot = false;
		s_ = rig_->start(bdev_dev(src_), o);
		sim::block::reset_counters(disk_);
	}

	void TearDown() override
	{
		sim::mem::clear_faults();
		if (disk_)
			sim::block::set_request_hook(disk_, {});
		CowTest::TearDown();
	}

	sim::block::Disk *disk_ = nullptr;
	struct block_device *src_ = nullptr;
	Session *s_ = nullptr;
};

// With every request allocation failing, the pools' reserves are all there
// is. A visit allocates its copies before any is issued; from the shared
// pool (two requests, one of them the write's own) a copy would wait for
// ever for requests only this task could issue.
TEST_F(WritePressureTest, CopiesProceedWhileRequestAllocationFails)
{
	start();
	const std::vector<uint8_t> data = fill(3 * 4096, 4);
	blk_status_t status = BLK_STS_IOERR;
	uint64_t reads_when_stuck = 0;
	sim::mem::fail_every(sim::mem::Kind::bio);
	bool finished = finishes_within(
		kHang, [&] { status = write(src_, 8, data); },
		[&] {
			reads_when_stuck = sim::block::counters(disk_).reads;
			sim::mem::clear_faults();
		});
	sim::mem::clear_faults();
	ASSERT_TRUE(finished) << "the write hung with " << reads_when_stuck << " copy reads issued";
	EXPECT_EQ(status, BLK_STS_OK);
	EXPECT_EQ(sim::block::counters(disk_).reads, 1u) << "one read for the three blocks";
	Rig::settle(s_->cs, disk_);
	EXPECT_EQ(error_of(s_), "");
	for (u64 blk = 1; blk <= 3; blk++)
		EXPECT_EQ(spbm_check_bit(s_->cs->cowed, blk), 1) << blk;
	EXPECT_EQ(sim::block::read_bytes(disk_, 8 * 512, data.size()), data);
}

// A write-zeroes covers far more blocks than may wait for the worker at once:
// it is let through in rounds, each claim waiting while the worker's queue
// is full, so the pages and requests of the copies alive at any moment
// stay under the bound while every block is still preserved.
TEST_F(WritePressureTest, LargeWriteZeroesKeepsCopiesBounded)
{
	constexpr size_t kBytes = 64u << 20;
	constexpr u64 kBlocks = kBytes / 4096;
	start(kBytes / 512 + 2048);
	const size_t pages_before = sim::mem::outstanding(sim::mem::Kind::page);
	const size_t bios_before = sim::mem::outstanding(sim::mem::Kind::bio);
	std::atomic<size_t> peak_pages{0}, peak_bios{0};
	auto raise = [](std::atomic<size_t> &peak, size_t now) {
		size_t seen = peak.load();
		while (now > seen && !peak.compare_exchange_weak(seen, now)) {
		}
	};
	// Every copy read that reaches the disk samples what is alive.
	sim::block::set_request_hook(disk_, [&](const sim::block::RequestInfo &ri) {
		if (ri.op != REQ_OP_READ)
			return;
		raise(peak_pages, sim::mem::outstanding(sim::mem::Kind::page));
		raise(peak_bios, sim::mem::outstanding(sim::mem::Kind::bio));
	});
	blk_status_t status = BLK_STS_IOERR;
	ASSERT_TRUE(finishes_within(
		kHang, [&] { status = sim::block::submit_and_wait(src_, REQ_OP_WRITE_ZEROES, 0, nullptr, kBytes); }, [] {}));
	EXPECT_EQ(status, BLK_STS_OK);
	Rig::settle(s_->cs, disk_);
	sim::block::set_request_hook(disk_, {});

	// The copies' pages and requests, and a few bitmap pages.
	const size_t bound = COW_QUEUE_LIMIT + COW_CLAIM_BLOCKS + 8;
	EXPECT_LE(peak_pages.load() - pages_before, bound);
	EXPECT_LE(peak_bios.load() - std::min(bios_before, peak_bios.load()), bound);
	// Each block read once, a visit's claims at a time.
	const auto reads = sim::block::counters(disk_);
	EXPECT_EQ(reads.read_bytes, kBytes);
	EXPECT_GE(reads.reads, kBlocks / COW_CLAIM_BLOCKS);
	EXPECT_LT(reads.reads, kBlocks / 4);
	EXPECT_EQ(error_of(s_), "");
	for (u64 blk : {u64(0), kBlocks / 2, kBlocks - 1})
		EXPECT_EQ(spbm_check_bit(s_->cs->cowed, blk), 1) << blk;
}

// With no worker, the queue fills up: the next first write sleeps for room
// that never comes, and neither reaches the disk nor claims anything. When
// the session fails, the write is woken and let through unpreserved, and
// nothing of the copies is left behind.
TEST_F(WritePressureTest, WriteHeldForRoomPassesOnceTheSessionFails)
{
	start(65536, false);
	const std::vector<uint8_t> mib = fill(1 << 20, 1);
	for (sector_t s = 0; s < COW_QUEUE_LIMIT * 8; s += mib.size() / 512)
		ASSERT_EQ(write(src_, s, mib), BLK_STS_OK);
	ASSERT_EQ(atomic_read(&s_->cs->copies_pending), COW_QUEUE_LIMIT);
	const sector_t held_sector = (COW_QUEUE_LIMIT + 100) * 8;
	const u64 held_blk = COW_QUEUE_LIMIT + 100;

	sim::block::reset_counters(disk_);
	const std::vector<uint8_t> data = fill(4096, 2);
	blk_status_t status = BLK_STS_IOERR;
	Async writer([&] { status = write(src_, held_sector, data); });
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(sim::block::counters(disk_).writes, 0u) << "the write passed without room";
	EXPECT_EQ(sim::block::counters(disk_).reads, 0u) << "a copy was started without room";
	EXPECT_EQ(spbm_check_bit(s_->cs->copying, held_blk), 0);

	sim::run_as(rig_->agent(), [&] { invalidate_session(s_->cs, "TEST FAILURE"); });
	writer.join();
	EXPECT_EQ(status, BLK_STS_OK);
	EXPECT_EQ(sim::block::read_bytes(disk_, held_sector * 512, data.size()), data);
	EXPECT_EQ(spbm_check_bit(s_->cs->cowed, held_blk), 0);
	EXPECT_EQ(error_of(s_), "TEST FAILURE");
	EXPECT_EQ(Rig::queued(s_->cs), 0) << "the unserved queue was not failed";
	EXPECT_EQ(atomic_read(&s_->cs->copies_pending), 0);
}

// The cowed bit of a copy is set in its completion, which cannot wait for
// memory: its page is secured when the copy starts, so a completion while
// no page can be had still preserves the block.
TEST_F(WritePressureTest, CopyCompletionNeedsNoPage)
{
	start(65536, false);
	sim::block::hold_completions(disk_);
	const std::vector<uint8_t> data = fill(4096, 6);
	Async writer([&] { EXPECT_EQ(write(src_, 4096, data), BLK_STS_OK); });
	ASSERT_TRUE(eventually([&] { return sim::block::inflight(disk_) == 1; }));
	sim::mem::fail_every(sim::mem::Kind::page);
	sim::block::release_completions(disk_);
	writer.join();
	sim::mem::clear_faults();
	EXPECT_EQ(error_of(s_), "");
	EXPECT_EQ(spbm_check_bit(s_->cs->cowed, 512), 1);
	EXPECT_EQ(spbm_check_bit(s_->cs->copying, 512), 0);
	EXPECT_FALSE(sim::log::contains(sim::log::ERR, "SET BIT ALLOC PAGE FAILURE"));
}

} // namespace

namespace {

class CopyPagesTest : public WritePressureTest {};

// The pages of written copies serve the next copies, so a long run of first
// writes allocates no more than one batch of copies in flight needs; each
// page comes back only once its carrier is written, so every preserved block
// still reads back as it was. The kept pages go with the session (the
// fixture's leak check).
TEST_F(CopyPagesTest, WrittenCopiesPagesServeTheNextCopiesAndEveryBlockReadsBackAsItWas)
{
	constexpr u64 kBlocks = 4 * COPY_PAGES_KEPT;
	// Eight writes of 16 blocks each, the copies of one in flight while the
	// next is taken; then every page of the batch is back with the session
	// before the next batch starts, however slow the worker was.
	constexpr u64 kBatch = 8 * 16;
	static_assert(kBatch <= COPY_PAGES_KEPT, "a batch's pages must all be kept");
	disk_ = rig_->make_disk(kBlocks * 8 + 2048);
	src_ = sim::block::whole(disk_);
	s_ = rig_->start(bdev_dev(src_), Options{});
	const uint64_t pages_before = sim::mem::allocations_made(sim::mem::Kind::page);
	auto made = [&] { return sim::mem::allocations_made(sim::mem::Kind::page) - pages_before; };
	for (u64 batch = 0; batch < kBlocks; batch += kBatch) {
		for (u64 blk = batch; blk < batch + kBatch; blk += 16)
			ASSERT_EQ(write(src_, blk * 8, fill(16 * 4096, (uint8_t)(blk / 16 + 1))), BLK_STS_OK) << blk;
		Rig::settle(s_->cs, disk_);
		// A copy's pages are given back before it stops counting as pending.
		ASSERT_TRUE(eventually([&] { return atomic_read(&s_->cs->copies_pending) == 0; }));
	}
	// A few more pages go to the session's block bitmaps.
	EXPECT_LE(made(), kBatch + 16) << "pages made for " << kBlocks << " copies";
	EXPECT_EQ(error_of(s_), "");
	for (u64 blk = 0; blk < kBlocks; blk++) {
		std::vector<uint8_t> got;
		ASSERT_EQ(read(s_->snap, blk * 8, &got, 4096), BLK_STS_OK) << blk;
		ASSERT_EQ(got, pattern(blk * 8, 4096)) << "block " << blk;
	}
}

} // namespace
