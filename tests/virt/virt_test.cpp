// Requests to the snapshot device: where each block is served from, how
// requests are cut at block boundaries, what waits for what, and what a
// write to the snapshot leaves behind.
#include "../write_path/cow_fixture.h"

#include <algorithm>

using namespace cowrig;

namespace {

constexpr sector_t kStart = 2048;   // the session's partition on the disk

class VirtTest : public CowTest {
protected:
	void start(bool tracking = false, u32 blk_size = 4096)
	{
		disk_ = rig_->make_disk(65536);
		part_ = sim::block::add_partition(disk_, 1, kStart, 16384);
		Options o;
		o.tracking = tracking;
		o.blk_size = blk_size;
		s_ = rig_->start(bdev_dev(part_), o);
		sim::block::reset_counters(disk_);
		sim::block::set_request_hook(disk_, [this](const sim::block::RequestInfo &ri) {
			std::lock_guard<std::mutex> g(lock_);
			seen_.push_back(ri);
		});
	}
	void TearDown() override
	{
		sim::mem::clear_faults();
		sim::block::set_submit_hook({});
		if (disk_)
			sim::block::set_request_hook(disk_, {});
		CowTest::TearDown();
	}

	// Block 0 as a write's claim leaves it while its copy is in flight: a
	// read of it waits, and a read of blocks 0 and 1 keeps its first piece
	// waiting after the second has been served.
	void claim_block_zero() { ASSERT_EQ(spbm_set_bit(s_->cs->copying, 0), 1); }
	void release_block_zero() { spbm_unset_bit(s_->cs->copying, 0); }

	// Reads that reached the source disk, as (partition sector, bytes).
	std::vector<std::pair<sector_t, unsigned int>> source_reads()
	{
		std::lock_guard<std::mutex> g(lock_);
		std::vector<std::pair<sector_t, unsigned int>> out;
		for (auto &ri : seen_)
			if (ri.op == REQ_OP_READ)
				out.emplace_back(ri.sector - kStart, ri.size);
		std::sort(out.begin(), out.end());
		return out;
	}
	void forget_requests()
	{
		std::lock_guard<std::mutex> g(lock_);
		seen_.clear();
	}
	size_t source_count()
	{
		std::lock_guard<std::mutex> g(lock_);
		return seen_.size();
	}

	std::vector<change_record> snapshot_records()
	{
		std::vector<change_record> out;
		for (auto &r : Rig::records())
			if (r.major == CLONE_MAJOR)
				out.push_back(r);
		return out;
	}

	sim::block::Disk *disk_ = nullptr;
	struct block_device *part_ = nullptr;
	Session *s_ = nullptr;
	std::mutex lock_;
	std::vector<sim::block::RequestInfo> seen_;
};

// An untouched block is read from the source device, with the source's
// status, and its reading bit is clear again afterwards.
TEST_F(VirtTest, UntouchedBlockIsReadFromSourceWithItsStatus)
{
	start();
	for (bool fail : {false, true}) {
		SCOPED_TRACE(fail ? "source read fails" : "source read succeeds");
		forget_requests();
		if (fail)
			sim::block::fail_reads(disk_, kStart + 8, 8);
		sim::block::Io r(s_->snap, REQ_OP_READ, 8, 4096);
		r.submit();
		EXPECT_EQ(r.wait(), fail ? BLK_STS_IOERR : BLK_STS_OK);
		EXPECT_EQ(r.completions(), 1);
		EXPECT_EQ(source_reads(), (std::vector<std::pair<sector_t, unsigned int>>{{8, 4096}}));
		if (!fail) {
			EXPECT_EQ(r.data(), pattern(kStart + 8, 4096));
		}
		EXPECT_EQ(spbm_check_bit(s_->cs->reading, 1), 0);
		EXPECT_TRUE(is_valid_session(s_->cs));
		sim::block::clear_faults(disk_);
	}
}

// A preserved block is served by the worker, not the source.
TEST_F(VirtTest, PreservedBlockIsServedByWorker)
{
	start();
	ASSERT_EQ(write(part_, 8, fill(4096, 1)), BLK_STS_OK);
	Rig::settle(s_->cs, disk_);
	forget_requests();
	std::vector<uint8_t> got;
	ASSERT_EQ(read(s_->snap, 8, &got, 4096), BLK_STS_OK);
	EXPECT_EQ(got, pattern(kStart + 8, 4096));
	EXPECT_EQ(source_count(), 0u);
}

// A read of a block being copied waits (by resubmission) until the copy is
// queued, then is served from the backing file.
TEST_F(VirtTest, ReadOfBlockBeingCopiedWaitsForTheCopy)
{
	start();
	sim::block::hold_completions(disk_);
	std::vector<uint8_t> data = fill(4096, 2);
	sim::block::Io w(part_, REQ_OP_WRITE, 8, 4096, data.data());
	Async writer([&] { w.submit(); });
	ASSERT_TRUE(eventually([&] { return source_reads().size() == 1; }));
	sim::block::Io r(s_->snap, REQ_OP_READ, 8, 4096);
	Async reader([&] { r.submit(); });
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_EQ(source_reads().size(), 1u) << "the read went to the source while the block was copied";
	EXPECT_FALSE(r.done());
	sim::block::release_completions(disk_);
	writer.join();
	reader.join();
	ASSERT_EQ(r.wait(), BLK_STS_OK);
	EXPECT_EQ(r.data(), pattern(kStart + 8, 4096));
	EXPECT_EQ(w.wait(), BLK_STS_OK);
	EXPECT_EQ(source_reads().size(), 1u);
}

// A second read of a block being read from the source waits for the first.
TEST_F(VirtTest, SecondReadOfSameBlockWaitsForTheFirst)
{
	start();
	sim::block::hold_completions(disk_);
	sim::block::Io r1(s_->snap, REQ_OP_READ, 8, 4096);
	r1.submit();
	ASSERT_TRUE(eventually([&] { return source_reads().size() == 1; }));
	sim::block::Io r2(s_->snap, REQ_OP_READ, 9, 1024);
	Async second([&] { r2.submit(); });
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_EQ(source_reads().size(), 1u);
	sim::block::release_completions(disk_);
	second.join();
	ASSERT_EQ(r1.wait(), BLK_STS_OK);
	ASSERT_EQ(r2.wait(), BLK_STS_OK);
	EXPECT_EQ(r1.data(), pattern(kStart + 8, 4096));
	EXPECT_EQ(r2.data(), pattern(kStart + 9, 1024));
	EXPECT_EQ(source_reads().size(), 2u);
	EXPECT_EQ(spbm_check_bit(s_->cs->reading, 1), 0);
}

// A snapshot write to a block that a snapshot read is fetching from the
// source waits for that read: once the write is queued the block counts as
// preserved, and a source write to it could reach the disk ahead of the
// read.
TEST_F(VirtTest, SnapshotWriteWaitsForAReadOfItsBlockFromTheSource)
{
	start();
	auto source_writes = [this] {
		std::lock_guard<std::mutex> g(lock_);
		return std::count_if(seen_.begin(), seen_.end(), [](const auto &ri) { return ri.op == REQ_OP_WRITE; });
	};
	sim::block::hold_completions(disk_);
	sim::block::Io r(s_->snap, REQ_OP_READ, 8, 4096);
	r.submit();
	ASSERT_TRUE(eventually([&] { return source_reads().size() == 1; }));
	ASSERT_EQ(spbm_check_bit(s_->cs->reading, 1), 1);

	std::vector<uint8_t> mine = fill(4096, 6), theirs = fill(4096, 7);
	sim::block::Io w(s_->snap, REQ_OP_WRITE, 8, 4096, mine.data());
	Async writer([&] { w.submit(); });
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_EQ(spbm_check_bit(s_->cs->cowed, 1), 0) << "the snapshot write was queued during the read";
	EXPECT_FALSE(w.done());
	sim::block::Io sw(part_, REQ_OP_WRITE, 8, 4096, theirs.data());
	Async source([&] { sw.submit(); });
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_EQ(source_writes(), 0) << "a source write passed while the block was read";

	sim::block::release_completions(disk_);
	writer.join();
	source.join();
	ASSERT_EQ(r.wait(), BLK_STS_OK);
	EXPECT_EQ(r.data(), pattern(kStart + 8, 4096));
	EXPECT_EQ(w.wait(), BLK_STS_OK);
	EXPECT_EQ(sw.wait(), BLK_STS_OK);
	Rig::settle(s_->cs, disk_);
	std::vector<uint8_t> got;
	ASSERT_EQ(read(s_->snap, 8, &got, 4096), BLK_STS_OK);
	EXPECT_EQ(got, mine);
	EXPECT_TRUE(is_valid_session(s_->cs)) << error_of(s_);
}

// A read is cut only where the state of its blocks changes: a run of
// untouched blocks goes to the source as one request, a run of preserved
// blocks to the worker. The pieces are chained to the request, which completes
// once, after all of them, with the right bytes.
TEST_F(VirtTest, ReadsAreCutWhereTheStateOfTheirBlocksChanges)
{
	start();
	using Reads = std::vector<std::pair<sector_t, unsigned int>>;
	// Block 8 (sectors 64 to 71) preserved, every other block untouched.
	ASSERT_EQ(write(part_, 64, fill(4096, 3)), BLK_STS_OK);
	Rig::settle(s_->cs, disk_);
	struct Case {
		sector_t sector;
		size_t len;
		Reads from_source;
	} cases[] = {
		{0, 8192, {{0, 8192}}},
		{1, 4096, {{1, 4096}}},
		{20, 6144, {{20, 6144}}},
		{33, 1024, {{33, 1024}}},
		{0, 65536, {{0, 32768}, {72, 28672}}},
		{64, 8192, {{72, 4096}}},
		{60, 8192, {{60, 2048}, {72, 2048}}},
		{64, 4096, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("sector " + std::to_string(c.sector) + " len " + std::to_string(c.len));
		forget_requests();
		sim::block::Io r(s_->snap, REQ_OP_READ, c.sector, c.len);
		r.submit();
		ASSERT_EQ(r.wait(), BLK_STS_OK);
		EXPECT_EQ(r.completions(), 1);
		EXPECT_EQ(source_reads(), c.from_source);
		EXPECT_EQ(r.data(), pattern(kStart + c.sector, c.len));
		for (u64 blk = 0; blk < 24; blk++)
			EXPECT_EQ(spbm_check_bit(s_->cs->reading, blk), 0) << "block " << blk;
	}
}

// A run of preserved blocks goes to the worker as one request, whose bytes
// come from the file in one read per stretch of consecutive file bytes,
// whatever block boundaries the request starts and ends on. Blocks 30 and
// 31 end chunk 0, blocks 32 and 33 start chunk 1, which got its slot first
// (slot 0), so the run lies in two stretches of the file.
TEST_F(VirtTest, APreservedRunIsOneWorkerRequestReadByStretch)
{
	start();
	const loff_t slot1 = 131072;
	ASSERT_EQ(write(part_, 32 * 8, fill(8192, 4)), BLK_STS_OK);
	ASSERT_EQ(write(part_, 30 * 8, fill(8192, 5)), BLK_STS_OK);
	Rig::settle(s_->cs, disk_);
	using Reads = std::vector<std::pair<sector_t, unsigned int>>;
	using Stretches = std::vector<std::pair<loff_t, size_t>>;
	struct Case {
		sector_t sector;
		size_t len;
		Stretches from_file;
		Reads from_source;
	} cases[] = {
		{30 * 8, 16384, {{slot1 + 30 * 4096, 8192}, {0, 8192}}, {}},
		{30 * 8 + 4, 16384, {{slot1 + 30 * 4096 + 2048, 6144}, {0, 8192}}, {{34 * 8, 2048}}},
		{29 * 8, 12288, {{slot1 + 30 * 4096, 8192}}, {{29 * 8, 4096}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("sector " + std::to_string(c.sector) + " len " + std::to_string(c.len));
		forget_requests();
		sim::files::reset_calls(s_->backing);
		sim::block::Io r(s_->snap, REQ_OP_READ, c.sector, c.len);
		r.submit();
		ASSERT_EQ(r.wait(), BLK_STS_OK);
		EXPECT_EQ(r.completions(), 1);
		EXPECT_EQ(r.data(), pattern(kStart + c.sector, c.len));
		EXPECT_EQ(source_reads(), c.from_source);
		Stretches got;
		for (const auto &call : sim::files::calls(s_->backing))
			if (call.op == sim::files::Op::read_iter || call.op == sim::files::Op::read)
				got.emplace_back(call.pos, call.len);
		EXPECT_EQ(got, c.from_file);
	}
	EXPECT_TRUE(is_valid_session(s_->cs)) << error_of(s_);
}

// A write of a whole unpreserved block is queued at once; a partial one
// copies the block first. Both read back, and a later write to the source
// block changes nothing of the snapshot.
TEST_F(VirtTest, SnapshotWritesWholeQueuedPartialCopiedFirst)
{
	start(true);
	struct Case {
		const char *name;
		sector_t sector;
		size_t len;
		size_t copies;
	} cases[] = {
		{"whole block", 8, 4096, 0},
		{"one sector", 17, 512, 1},
		{"unaligned, within a block", 26, 2048, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		sector_t blk_first = c.sector / 8 * 8;
		forget_requests();
		auto data = fill(c.len, 7);
		ASSERT_EQ(write(s_->snap, c.sector, data), BLK_STS_OK);
		EXPECT_EQ(source_reads().size(), c.copies);
		EXPECT_EQ(spbm_check_bit(s_->cs->cowed, blk_first / 8), 1);
		EXPECT_EQ(spbm_check_bit(s_->cs->copying, blk_first / 8), 0);
		auto want = pattern(kStart + blk_first, 4096);
		std::copy(data.begin(), data.end(), want.begin() + (c.sector - blk_first) * 512);
		std::vector<uint8_t> got;
		ASSERT_EQ(read(s_->snap, blk_first, &got, 4096), BLK_STS_OK);
		EXPECT_EQ(got, want);
		// The source block was never written and is now preserved.
		forget_requests();
		ASSERT_EQ(write(part_, blk_first, fill(4096, 8)), BLK_STS_OK);
		EXPECT_TRUE(source_reads().empty());
		ASSERT_EQ(read(s_->snap, blk_first, &got, 4096), BLK_STS_OK);
		EXPECT_EQ(got, want);
	}
}

// Every pass of a snapshot write records it on the snapshot device: once
// for a write queued at once, once per pass for one that waits.
TEST_F(VirtTest, SnapshotWritesAreRecordedPerPass)
{
	start(true);
	ASSERT_EQ(write(s_->snap, 8, fill(4096, 1)), BLK_STS_OK);
	auto recs = snapshot_records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].minor, (u64)s_->slot);
	EXPECT_EQ(recs[0].start_sector, 8u);
	EXPECT_EQ(recs[0].num_sectors, 8u);

	sim::block::hold_completions(disk_);
	auto data = fill(512, 2);
	sim::block::Io w(s_->snap, REQ_OP_WRITE, 17, 512, data.data());
	Async writer([&] { w.submit(); });
	ASSERT_TRUE(eventually([&] { return source_reads().size() == 1; }));
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	size_t while_held = snapshot_records().size();
	sim::block::release_completions(disk_);
	writer.join();
	ASSERT_EQ(w.wait(), BLK_STS_OK);
	recs = snapshot_records();
	EXPECT_GE(while_held, 3u) << "claim, then at least one waiting pass";
	EXPECT_GT(recs.size(), while_held) << "the pass that queues it";
	for (size_t i = 1; i < recs.size(); i++) {
		EXPECT_EQ(recs[i].start_sector, 17u);
		EXPECT_EQ(recs[i].num_sectors, 1u);
	}
}

// A stopping or failed session answers every request with an error and
// touches neither the source nor the records.
TEST_F(VirtTest, StoppingOrFailedSessionFailsRequests)
{
	struct Case {
		const char *name;
		std::function<void(struct cow_session *)> make;
	} cases[] = {
		{"failed", [](struct cow_session *cs) { invalidate_session(cs, "TEST"); }},
		{"stopping", [](struct cow_session *cs) { atomic_inc(&cs->sd); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		start(true);
		c.make(s_->cs);
		std::vector<uint8_t> got;
		EXPECT_EQ(read(s_->snap, 8, &got, 4096), BLK_STS_IOERR);
		EXPECT_EQ(write(s_->snap, 8, fill(4096, 1)), BLK_STS_IOERR);
		EXPECT_EQ(source_count(), 0u);
		EXPECT_TRUE(snapshot_records().empty());
		sim::block::set_request_hook(disk_, {});
		rig_->fini();
		rig_->init();
		disk_ = nullptr;
		forget_requests();
	}
}

// A redirect whose context cannot be had fails only that read: the block's
// reading bit is clear again and the session goes on.
TEST_F(VirtTest, RedirectWithoutContextFailsOnlyThatRead)
{
	start();
	sim::mem::fail_every(sim::mem::Kind::kmalloc);
	std::vector<uint8_t> got;
	EXPECT_EQ(read(s_->snap, 8, &got, 4096), BLK_STS_IOERR);
	sim::mem::clear_faults();
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, err("VIRT_REQUEST_READ: Failed to allocate fi.")));
	EXPECT_EQ(spbm_check_bit(s_->cs->reading, 1), 0);
	EXPECT_TRUE(is_valid_session(s_->cs));
	EXPECT_EQ(source_count(), 0u);
	ASSERT_EQ(read(s_->snap, 8, &got, 4096), BLK_STS_OK);
	EXPECT_EQ(got, pattern(kStart + 8, 4096));
}

// With every request allocation failing, the split pool's reserve is all
// there is. A request cut into all its pieces at once would wait for pieces
// only its own task could issue; cut one at a time, it completes.
TEST_F(VirtTest, LargeReadCompletesWhileRequestAllocationFails)
{
	start(false, 1024);
	constexpr size_t kLen = 1 << 20;
	// Every other block preserved, so that the read is cut at every block.
	for (sector_t sector = 0; sector < kLen / 512; sector += 4)
		ASSERT_EQ(write(part_, sector, fill(1024, 4)), BLK_STS_OK);
	Rig::settle(s_->cs, disk_);
	forget_requests();
	sim::block::Io r(s_->snap, REQ_OP_READ, 0, kLen);
	blk_status_t status = BLK_STS_IOERR;
	sim::mem::fail_every(sim::mem::Kind::bio);
	bool finished = finishes_within(
		kHang, [&] { r.submit(); status = r.wait(); }, [] { sim::mem::clear_faults(); }, "reader");
	sim::mem::clear_faults();
	ASSERT_TRUE(finished) << source_reads().size() << " pieces reached the source";
	EXPECT_EQ(status, BLK_STS_OK);
	EXPECT_EQ(r.completions(), 1);
	EXPECT_EQ(source_reads().size(), kLen / 1024 / 2);
	EXPECT_EQ(r.data(), pattern(kStart, kLen));
}

// Direct reads in one batch, as io_uring submits them under one plug: the
// first read of a block waits in the plug for the task to let it go, the
// second finds the block being read. Waiting for it must yield for I/O,
// which flushes the plug; resubmitting at once would spin for ever.
TEST_F(VirtTest, ReadWaitingBehindItsOwnPlugYields)
{
	start();
	std::atomic<sim::Task *> reader{nullptr};
	blk_status_t first = BLK_STS_IOERR, second = BLK_STS_IOERR;
	std::vector<uint8_t> first_data, second_data;
	bool finished = finishes_within(
		kHang,
		[&] {
			reader = sim::current_task();
			sim::block::Io a(s_->snap, REQ_OP_READ, 8, 4096);
			sim::block::Io b(s_->snap, REQ_OP_READ, 8, 4096);
			{
				sim::block::Plug plug;
				a.submit();
				b.submit();
			}
			first = a.wait();
			second = b.wait();
			first_data = a.data();
			second_data = b.data();
		},
		[&] { sim::flush_plug(reader.load()); }, "reader");
	ASSERT_TRUE(finished) << "the second read spun behind the first, held in its own task's plug";
	EXPECT_EQ(first, BLK_STS_OK);
	EXPECT_EQ(second, BLK_STS_OK);
	EXPECT_EQ(first_data, pattern(kStart + 8, 4096));
	EXPECT_EQ(second_data, pattern(kStart + 8, 4096));
	EXPECT_EQ(spbm_check_bit(s_->cs->reading, 1), 0);
}

// A redirected read lets its block go when the source read completes, not
// when the whole request does: the request's other piece still waits for
// block 0, yet a write to block 1 on the source is not held.
TEST_F(VirtTest, ReadingBitEndsWithTheSourceRead)
{
	start();
	claim_block_zero();
	sim::block::Io r(s_->snap, REQ_OP_READ, 0, 8192);
	Async reader([&] { r.submit(); }, "reader");
	ASSERT_TRUE(eventually([&] { return source_reads().size() == 1; }));
	sim::block::wait_idle(disk_);
	EXPECT_EQ(source_reads(), (std::vector<std::pair<sector_t, unsigned int>>{{8, 4096}}));
	EXPECT_FALSE(r.done());
	EXPECT_EQ(spbm_check_bit(s_->cs->reading, 1), 0);

	const std::vector<uint8_t> data = fill(4096, 9);
	EXPECT_TRUE(finishes_within(
		kHang, [&] { EXPECT_EQ(write(part_, 8, data), BLK_STS_OK); }, [&] { release_block_zero(); }))
		<< "the source write waited for the whole snapshot read";
	release_block_zero();
	reader.join();
	ASSERT_EQ(r.wait(), BLK_STS_OK);
	EXPECT_EQ(r.completions(), 1);
	EXPECT_EQ(r.data(), pattern(kStart, 8192));
	EXPECT_EQ(sim::block::read_bytes(disk_, (kStart + 8) * 512, 4096), data);
}

// A read over untouched and preserved blocks, its untouched run still on
// its way from the source: a source write to a block of that run waits
// until the read is back, and the read returns the snapshot's bytes of both
// runs. The source block then holds the new bytes and the snapshot the old.
TEST_F(VirtTest, SourceWriteWaitsForTheRunReadOfItsBlock)
{
	start();
	ASSERT_EQ(write(part_, 4 * 8, fill(16384, 3)), BLK_STS_OK);   // blocks 4 to 7 preserved
	Rig::settle(s_->cs, disk_);
	forget_requests();
	sim::block::hold_completions(disk_);
	sim::block::Io r(s_->snap, REQ_OP_READ, 0, 8 * 4096);
	r.submit();
	ASSERT_TRUE(eventually([&] { return source_reads().size() == 1; }));
	EXPECT_EQ(source_reads(), (std::vector<std::pair<sector_t, unsigned int>>{{0, 16384}}));

	const std::vector<uint8_t> data = fill(4096, 8);
	sim::block::Io w(part_, REQ_OP_WRITE, 2 * 8, 4096, data.data());
	Async writer([&] { w.submit(); }, "writer");
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_FALSE(w.done());
	EXPECT_EQ(source_reads().size(), 1u) << "the block's copy was read while the snapshot read held it";
	sim::block::release_completions(disk_);
	writer.join();
	ASSERT_EQ(r.wait(), BLK_STS_OK);
	EXPECT_EQ(r.completions(), 1);
	EXPECT_EQ(r.data(), pattern(kStart, 8 * 4096));
	ASSERT_EQ(w.wait(), BLK_STS_OK);
	Rig::settle(s_->cs, disk_);
	EXPECT_EQ(sim::block::read_bytes(disk_, (kStart + 2 * 8) * 512, 4096), data);
	std::vector<uint8_t> got;
	ASSERT_EQ(read(s_->snap, 0, &got, 8 * 4096), BLK_STS_OK);
	EXPECT_EQ(got, pattern(kStart, 8 * 4096));
	EXPECT_TRUE(is_valid_session(s_->cs)) << error_of(s_);
}

// A piece can sit on its task's list while the session ends and its
// snapshot device goes: the block layer fails it later, and it goes back to
// a pool that is still there.
TEST_F(VirtTest, PieceQueuedAcrossTheSessionsEndReturnsToALivePool)
{
	start();
	claim_block_zero();
	std::mutex m;
	std::condition_variable cv;
	bool held = false, stopped = false;
	// The task is preempted just before it takes a waiting piece of the
	// snapshot device off its list, until the session has been stopped.
	sim::block::set_submit_hook([&, snap = s_->snap](struct bio *bio) {
		if (bio->bi_bdev != snap || bio->bi_pool != &split_bio_set)
			return;
		std::unique_lock<std::mutex> g(m);
		if (held)
			return;
		held = true;
		cv.notify_all();
		cv.wait(g, [&] { return stopped; });
	});
	blk_status_t status = BLK_STS_OK;
	const zsn_dev_t snap_dev = MKDEV(CLONE_MAJOR, s_->slot);
	sim::Task *agent_thread = sim::new_thread(rig_->agent()->process, "wexreader", rig_->agent());
	std::thread reader = sim::spawn(agent_thread, [&] {
		// Its own open keeps the deleted disk's memory while the piece
		// still points at it.
		struct file *f = bdev_file_open_by_dev(snap_dev, BLK_OPEN_READ, nullptr, nullptr);
		ASSERT_FALSE(IS_ERR(f));
		{
			sim::block::Io r(file_bdev(f), REQ_OP_READ, 0, 8192);
			r.submit();
			status = r.wait();
		}
		bdev_fput(f);
	});
	{
		std::unique_lock<std::mutex> g(m);
		ASSERT_TRUE(cv.wait_for(g, kHang, [&] { return held; }));
	}
	rig_->stop(s_);
	{
		std::lock_guard<std::mutex> g(m);
		stopped = true;
		cv.notify_all();
	}
	reader.join();
	sim::block::set_submit_hook({});
	EXPECT_EQ(status, BLK_STS_IOERR);
}

} // namespace
