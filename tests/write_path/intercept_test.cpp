// The write interception on a running snapshot: what passes at once, what
// is held, what is copied and how often, and what is recorded.
#include "cow_fixture.h"
#include "cow_pids.h"

#include <set>
#include <tuple>

using namespace cowrig;

namespace {

std::set<u64> set_bits(struct sp_bitmap *bm, u64 first, u64 last)
{
	std::set<u64> out;
	for (u64 b = first; b <= last; b++)
		if (spbm_check_bit(bm, b) == 1)
			out.insert(b);
	return out;
}

class InterceptTest : public CowTest {
protected:
	// A 32 MiB disk, one whole-disk session with change tracking, visits
	// of the entry point counted.
	void start_whole(u32 blk_size = 4096, bool tracking = true)
	{
		disk_ = rig_->make_disk(65536);
		src_ = sim::block::whole(disk_);
		Options o;
		o.blk_size = blk_size;
		o.tracking = tracking;
		s_ = rig_->start(bdev_dev(src_), o);
		Rig::count_visits(s_->cs);
		sim::block::reset_counters(disk_);
	}

	sim::block::Counters counters() const { return sim::block::counters(disk_); }

	// A snapshot read of `len` bytes at device sector `sector` holds the
	// pattern of the disk sector it came from.
	void expect_snapshot(Session *s, sector_t sector, size_t len, sector_t disk_sector)
	{
		std::vector<uint8_t> got;
		ASSERT_EQ(read(s->snap, sector, &got, len), BLK_STS_OK);
		EXPECT_EQ(got, pattern(disk_sector, len)) << "snapshot sector " << sector;
	}

	sim::block::Disk *disk_ = nullptr;
	struct block_device *src_ = nullptr;
	Session *s_ = nullptr;
};

// Reads and a worker's own writes go straight to the disk: one visit, no
// copy, no record, no bit.
TEST_F(InterceptTest, ReadsAndWorkerWritesPassOnceUnrecorded)
{
	start_whole();
	struct Case {
		const char *name;
		unsigned int op;
		bool as_worker;
	} cases[] = {
		{"read", REQ_OP_READ, false},
		{"write of a registered worker thread", REQ_OP_WRITE, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		sim::block::reset_counters(disk_);
		sim::Task *t = sim::new_process("io");
		std::vector<uint8_t> data = fill(4096, 3);
		sim::run_as(t, [&] {
			if (c.as_worker) {
				ASSERT_EQ(add_cow_thread(), 0);
			}
			sim::block::Io io(src_, c.op, 64, 4096, data.data());
			struct bio *bio = io.bio();
			io.submit();
			EXPECT_EQ(io.wait(), BLK_STS_OK);
			EXPECT_EQ(Rig::visits_of(bio).size(), 1u);
			if (c.as_worker)
				remove_cow_thread();
		});
		Rig::clear_visits();
		auto n = counters();
		EXPECT_EQ(n.reads + n.writes, 1u) << "a copy read was started";
		EXPECT_TRUE(Rig::records().empty());
		EXPECT_TRUE(set_bits(s_->cs->cowed, 0, 64).empty());
		EXPECT_TRUE(set_bits(s_->cs->copying, 0, 64).empty());
	}
}

// The first write to a block starts exactly one copy, is held until the
// copy read has completed, then passes and is recorded once; a second
// write to the block passes on its first visit.
TEST_F(InterceptTest, FirstWriteCopiesOnceIsHeldThenPassesRecordedOnce)
{
	start_whole();
	sim::block::hold_completions(disk_);
	std::vector<uint8_t> data = fill(4096, 9);
	sim::block::Io w(src_, REQ_OP_WRITE, 16, 4096, data.data());
	struct bio *wbio = w.bio();
	Async writer([&] { w.submit(); });

	ASSERT_TRUE(eventually([&] { return counters().reads == 1; })) << "no copy read reached the disk";
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_EQ(counters().writes, 0u) << "the write overtook its copy";
	EXPECT_EQ(counters().reads, 1u);
	EXPECT_EQ(spbm_check_bit(s_->cs->copying, 2), 1);
	EXPECT_EQ(spbm_check_bit(s_->cs->cowed, 2), 0);
	EXPECT_TRUE(Rig::records().empty()) << "recorded before it was let through";

	sim::block::release_completions(disk_);
	writer.join();
	ASSERT_EQ(w.wait(), BLK_STS_OK);
	auto visits = Rig::visits_of(wbio);
	// The write comes back behind its copy read and sleeps in that visit
	// until the copy completes, then passes.
	EXPECT_EQ(visits.size(), 2u) << "claim, then held and let through";
	Rig::clear_visits();
	EXPECT_EQ(counters().reads, 1u);
	EXPECT_EQ(counters().writes, 1u);
	EXPECT_EQ(spbm_check_bit(s_->cs->cowed, 2), 1);
	EXPECT_EQ(spbm_check_bit(s_->cs->copying, 2), 0);
	auto recs = Rig::records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].start_sector, 16u);
	EXPECT_EQ(recs[0].num_sectors, 8u);
	EXPECT_EQ(atomic_read(&s_->cts->inflight), 0);

	// Again: no copy, one visit, one more record.
	sim::block::Io w2(src_, REQ_OP_WRITE, 17, 512, data.data());
	struct bio *w2bio = w2.bio();
	w2.submit();
	ASSERT_EQ(w2.wait(), BLK_STS_OK);
	EXPECT_EQ(Rig::visits_of(w2bio).size(), 1u);
	EXPECT_EQ(counters().reads, 1u);
	EXPECT_EQ(Rig::records().size(), 2u);

	Rig::settle(s_->cs, disk_);
	expect_snapshot(s_, 16, 4096, 16);
}

// A first write under its task's plug, as direct I/O submits: the copy read
// waits in the plug as it passes through the loop ahead of the write, and
// the held write issues it itself. Left to the flush of the write's first
// yield, it would go to kblockd in the kernel. The write and its copy reach
// the disk in that order all the same, and the plug ends empty.
TEST_F(InterceptTest, HeldWriteIssuesItsCopyReadFromItsOwnPlug)
{
	start_whole();
	struct Seen {
		unsigned int op;
		bool from_schedule_flush;
	};
	std::vector<Seen> seen;
	std::mutex lock;
	sim::block::set_request_hook(disk_, [&](const sim::block::RequestInfo &ri) {
		std::lock_guard<std::mutex> g(lock);
		seen.push_back({ri.op, ri.from_schedule_flush});
	});
	std::vector<uint8_t> data = fill(4096, 7);
	sim::block::Io w(src_, REQ_OP_WRITE, 24, 4096, data.data());
	size_t left_in_plug = 1;
	{
		sim::block::Plug plug;
		w.submit();
		left_in_plug = plug.held();
	}
	ASSERT_EQ(w.wait(), BLK_STS_OK);
	sim::block::set_request_hook(disk_, {});
	EXPECT_EQ(left_in_plug, 1u) << "only the write itself waits in the plug";
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0].op, (unsigned int)REQ_OP_READ);
	EXPECT_FALSE(seen[0].from_schedule_flush) << "the copy read was left to the flush of a yield";
	EXPECT_EQ(seen[1].op, (unsigned int)REQ_OP_WRITE);
	Rig::settle(s_->cs, disk_);
	expect_snapshot(s_, 24, 4096, 24);
}

// A write to a block that a snapshot read is serving from the source waits
// for that read; the read returns the snapshot-time contents.
TEST_F(InterceptTest, WriteWaitsForSnapshotReadOfItsBlock)
{
	start_whole();
	sim::block::hold_completions(disk_);
	sim::block::Io r(s_->snap, REQ_OP_READ, 16, 4096);
	r.submit();
	ASSERT_TRUE(eventually([&] { return counters().reads == 1; }));
	ASSERT_EQ(spbm_check_bit(s_->cs->reading, 2), 1);

	std::vector<uint8_t> data = fill(4096, 5);
	sim::block::Io w(src_, REQ_OP_WRITE, 16, 4096, data.data());
	Async writer([&] { w.submit(); });
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_EQ(counters().reads, 1u) << "a copy started while the block was being read";
	EXPECT_EQ(counters().writes, 0u);
	EXPECT_EQ(spbm_check_bit(s_->cs->copying, 2), 0);

	sim::block::release_completions(disk_);
	writer.join();
	ASSERT_EQ(r.wait(), BLK_STS_OK);
	EXPECT_EQ(r.data(), pattern(16, 4096));
	ASSERT_EQ(w.wait(), BLK_STS_OK);
	EXPECT_EQ(counters().reads, 2u);
	EXPECT_EQ(spbm_check_bit(s_->cs->reading, 2), 0);
	Rig::settle(s_->cs, disk_);
	expect_snapshot(s_, 16, 4096, 16);
}

// A write to a block another write has claimed is held and starts no copy.
TEST_F(InterceptTest, WriteToAnotherWritesClaimStartsNoCopy)
{
	start_whole();
	sim::block::hold_completions(disk_);
	std::vector<uint8_t> a = fill(4096, 1), b = fill(512, 2);
	sim::block::Io w1(src_, REQ_OP_WRITE, 16, 4096, a.data());
	sim::block::Io w2(src_, REQ_OP_WRITE, 19, 512, b.data());
	Async t1([&] { w1.submit(); });
	ASSERT_TRUE(eventually([&] { return counters().reads == 1; }));
	Async t2([&] { w2.submit(); });
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_EQ(counters().reads, 1u) << "the second write copied a block claimed by the first";
	EXPECT_EQ(counters().writes, 0u);
	sim::block::release_completions(disk_);
	t1.join();
	t2.join();
	EXPECT_EQ(w1.wait(), BLK_STS_OK);
	EXPECT_EQ(w2.wait(), BLK_STS_OK);
	EXPECT_EQ(counters().reads, 1u);
	EXPECT_EQ(counters().writes, 2u);
	Rig::settle(s_->cs, disk_);
	expect_snapshot(s_, 16, 4096, 16);
}

// A write over blocks 30 to 33 (chunks 0 and 1) is held behind one read of
// all four; only when that read has completed does the write reach the
// disk. The carrier holds the four blocks; the worker puts each in its own
// chunk's slot (chunk 1 took slot 0 first, so the two halves land apart),
// and the snapshot serves the old contents of every one.
TEST_F(InterceptTest, RunAcrossChunksIsCopiedByOneReadBeforeTheWrite)
{
	start_whole();
	ASSERT_EQ(write(src_, 40 * 8, fill(4096, 5)), BLK_STS_OK);
	Rig::settle(s_->cs, disk_);
	sim::block::reset_counters(disk_);
	sim::block::hold_completions(disk_);
	std::vector<uint8_t> data = fill(4 * 4096, 3);
	sim::block::Io w(src_, REQ_OP_WRITE, 30 * 8, 4 * 4096, data.data());
	Async writer([&] { w.submit(); });

	ASSERT_TRUE(eventually([&] { return counters().reads == 1; })) << "no copy read reached the disk";
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_EQ(counters().writes, 0u) << "the write overtook its copy";
	EXPECT_EQ(counters().reads, 1u);
	EXPECT_EQ(counters().read_bytes, 4 * 4096u);
	EXPECT_EQ(set_bits(s_->cs->copying, 28, 36), (std::set<u64>{30, 31, 32, 33}));
	EXPECT_TRUE(set_bits(s_->cs->cowed, 28, 36).empty());

	sim::block::release_completions(disk_);
	writer.join();
	ASSERT_EQ(w.wait(), BLK_STS_OK);
	EXPECT_EQ(counters().reads, 1u);
	EXPECT_EQ(set_bits(s_->cs->cowed, 28, 36), (std::set<u64>{30, 31, 32, 33}));
	EXPECT_TRUE(set_bits(s_->cs->copying, 28, 36).empty());
	EXPECT_EQ(sim::block::read_bytes(disk_, 30 * 8 * 512, data.size()), data);
	Rig::settle(s_->cs, disk_);
	expect_snapshot(s_, 30 * 8, 4 * 4096, 30 * 8);
	expect_snapshot(s_, 31 * 8, 4096, 31 * 8);
	expect_snapshot(s_, 32 * 8, 4096, 32 * 8);
	expect_snapshot(s_, 40 * 8, 4096, 40 * 8);
}

// A write through a partition reaches a whole-disk session and the
// partition's session: one copy read per session for its blocks, each in
// its own block size, and both snapshots keep the old contents.
TEST_F(InterceptTest, TwoSessionsOnOneDiskCopyPerSessionAndBlock)
{
	disk_ = rig_->make_disk(65536);
	src_ = sim::block::whole(disk_);
	struct block_device *p1 = sim::block::add_partition(disk_, 1, 2048, 16384);
	Options whole_o, part_o;
	part_o.blk_size = 1024;
	Session *whole = rig_->start(bdev_dev(src_), whole_o);
	Session *part = rig_->start(bdev_dev(p1), part_o);
	sim::block::reset_counters(disk_);

	// Partition sectors 4..11 are disk sectors 2052..2059: whole-disk
	// blocks 256 and 257, partition blocks 2 to 5.
	ASSERT_EQ(write(p1, 4, fill(4096, 4)), BLK_STS_OK);
	EXPECT_EQ(counters().reads, 2u) << "one read per session for its run of blocks";
	EXPECT_EQ(counters().read_bytes, 2 * 4096u + 4 * 1024u);
	EXPECT_EQ(set_bits(whole->cs->cowed, 250, 260), (std::set<u64>{256, 257}));
	EXPECT_EQ(set_bits(part->cs->cowed, 0, 10), (std::set<u64>{2, 3, 4, 5}));
	Rig::settle(whole->cs, disk_);
	Rig::settle(part->cs, disk_);
	expect_snapshot(whole, 2048, 8192, 2048);
	expect_snapshot(part, 0, 8192, 2048);
}

// Whatever the alignment, every block holding a sector of the write is
// preserved, the one holding its last sector included.
TEST_F(InterceptTest, UnalignedWritesPreserveEveryTouchedBlock)
{
	start_whole();
	struct Case {
		sector_t sector;   // within the case's own 16-block region
		size_t len;
		std::set<u64> blocks;
	} cases[] = {
		{1, 4096, {0, 1}},
		{7, 512, {0}},
		{7, 1024, {0, 1}},
		{6, 8192, {0, 1, 2}},
		{8, 4096, {1}},
		{15, 4608, {1, 2}},
	};
	u64 base_blk = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE("sector " + std::to_string(c.sector) + " len " + std::to_string(c.len));
		base_blk += 16;
		sector_t base = base_blk * 8;
		sim::block::reset_counters(disk_);
		ASSERT_EQ(write(src_, base + c.sector, fill(c.len, 6)), BLK_STS_OK);
		std::set<u64> want;
		for (u64 b : c.blocks)
			want.insert(base_blk + b);
		EXPECT_EQ(set_bits(s_->cs->cowed, base_blk, base_blk + 15), want);
		EXPECT_EQ(counters().reads, 1u) << "one read for the touched blocks";
		EXPECT_EQ(counters().read_bytes, c.blocks.size() * 4096);
		Rig::settle(s_->cs, disk_);
		expect_snapshot(s_, base, 4 * 4096, base);
	}
}

// A session in error or stopping is not waited for and gets no copy.
TEST_F(InterceptTest, FailedOrStoppingSessionNeitherHoldsNorCopies)
{
	struct Case {
		const char *name;
		std::function<void(struct cow_session *)> make;
	} cases[] = {
		{"in error", [](struct cow_session *cs) { invalidate_session(cs, "TEST"); }},
		{"stopping", [](struct cow_session *cs) { atomic_inc(&cs->sd); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		auto *d = rig_->make_disk(8192, sim::block::Entry::multi_queue, 8 + (unsigned)(&c - cases), "sdx");
		struct block_device *src = sim::block::whole(d);
		Options o;
		o.snapshot = false;
		o.worker = false;
		Session *s = rig_->start(bdev_dev(src), o);
		Rig::count_visits(s->cs);
		c.make(s->cs);
		sim::block::reset_counters(d);
		std::vector<uint8_t> data = fill(4096, 8);
		sim::block::Io w(src, REQ_OP_WRITE, 0, 4096, data.data());
		struct bio *bio = w.bio();
		w.submit();
		ASSERT_EQ(w.wait(), BLK_STS_OK);
		EXPECT_EQ(Rig::visits_of(bio).size(), 1u);
		Rig::clear_visits();
		EXPECT_EQ(sim::block::counters(d).reads, 0u);
		EXPECT_EQ(spbm_check_bit(s->cs->copying, 0), 0);
		EXPECT_EQ(sim::block::read_bytes(d, 0, 4096), data);
		rig_->stop(s);
	}
}

// Claims are bounded per visit: a write whose unpreserved blocks form many
// separate runs claims some, comes back for the rest, and in the end every
// block was copied exactly once.
TEST_F(InterceptTest, WriteWithManyClaimRunsCopiesEachBlockOnce)
{
	start_whole(512, false);
	// Every even block of the first 128 preserved by a write of its own.
	for (sector_t b = 0; b < 128; b += 2)
		ASSERT_EQ(write(src_, b, fill(512, 1)), BLK_STS_OK);
	ASSERT_EQ(counters().reads, 64u);
	sim::block::reset_counters(disk_);
	Rig::clear_visits();

	std::vector<uint8_t> data = fill(65536, 2);
	sim::block::Io w(src_, REQ_OP_WRITE, 0, 65536, data.data());
	struct bio *bio = w.bio();
	w.submit();
	ASSERT_EQ(w.wait(), BLK_STS_OK);
	EXPECT_GE(Rig::visits_of(bio).size(), 64u / COW_CLAIM_RUNS + 1) << "more runs than one visit may claim";
	EXPECT_EQ(counters().reads, 64u) << "each odd block copied exactly once";
	EXPECT_EQ(set_bits(s_->cs->cowed, 0, 127).size(), 128u);
	EXPECT_TRUE(set_bits(s_->cs->copying, 0, 127).empty());
	Rig::settle(s_->cs, disk_);
	std::vector<uint8_t> got;
	ASSERT_EQ(read(s_->snap, 0, &got, 65536), BLK_STS_OK);
	// The even blocks were preserved by their own first writes.
	EXPECT_EQ(got, pattern(0, 65536));
}

// Blocks at the edge of a partition session's device: the block after its
// end counts as preserved; a write running past the end copies only what
// lies on the device; a cut-short last block is copied as far as it goes.
TEST_F(InterceptTest, BlocksAtTheDeviceEnd)
{
	disk_ = rig_->make_disk(65536);
	src_ = sim::block::whole(disk_);
	struct block_device *p1 = sim::block::add_partition(disk_, 1, 2048, 1000);
	struct block_device *p2 = sim::block::add_partition(disk_, 2, 4096, 1003);
	Session *s1 = rig_->start(bdev_dev(p1));
	Session *s2 = rig_->start(bdev_dev(p2));
	std::vector<unsigned int> read_sizes;
	std::mutex lock;
	sim::block::set_request_hook(disk_, [&](const sim::block::RequestInfo &ri) {
		if (ri.op == REQ_OP_READ) {
			std::lock_guard<std::mutex> g(lock);
			read_sizes.push_back(ri.size);
		}
	});

	// Disk sector 3048 is the first after p1: block 125, beyond p1's end.
	ASSERT_EQ(write(src_, 3048, fill(4096, 1)), BLK_STS_OK);
	EXPECT_TRUE(read_sizes.empty());
	EXPECT_EQ(spbm_check_bit(s1->cs->cowed, 125), 0);

	// Sectors 996..1003 of p1's range: only block 124 is p1's.
	ASSERT_EQ(write(src_, 2048 + 996, fill(4096, 2)), BLK_STS_OK);
	EXPECT_EQ(read_sizes, (std::vector<unsigned int>{4096}));
	EXPECT_EQ(set_bits(s1->cs->cowed, 120, 125), (std::set<u64>{124}));

	// p2's block 125 holds its sectors 1000..1002 only.
	read_sizes.clear();
	ASSERT_EQ(write(p2, 1001, fill(512, 3)), BLK_STS_OK);
	EXPECT_EQ(read_sizes, (std::vector<unsigned int>{1536}));
	sim::block::set_request_hook(disk_, {});

	EXPECT_TRUE(is_valid_session(s1->cs)) << error_of(s1);
	EXPECT_TRUE(is_valid_session(s2->cs)) << error_of(s2);
	Rig::settle(s1->cs, disk_);
	Rig::settle(s2->cs, disk_);
	expect_snapshot(s1, 992, 8 * 512, 2048 + 992);
	expect_snapshot(s2, 1000, 3 * 512, 4096 + 1000);
}

// Every tracked device of the disk gets a record of its own share of a
// write through the whole disk, clipped at both of its ends; a request with
// no sectors (an empty flush) changes nothing anywhere.
TEST_F(InterceptTest, WholeDiskWriteIsRecordedForEachTrackedDeviceItTouches)
{
	disk_ = rig_->make_disk(65536);
	src_ = sim::block::whole(disk_);
	constexpr sector_t kP1 = 2048, kP2 = 2048 + 16384, kLen = 16384;
	struct block_device *p1 = sim::block::add_partition(disk_, 1, kP1, kLen);
	struct block_device *p2 = sim::block::add_partition(disk_, 2, kP2, kLen);
	Options o;
	o.tracking = true;
	for (struct block_device *bdev : {src_, p1, p2})
		rig_->start(bdev_dev(bdev), o);

	struct Case {
		const char *what;
		sector_t sector;
		size_t len;
		blk_opf_t flags;
		std::set<std::tuple<u64, sector_t, sector_t>> want;
	};
	const Case cases[] = {
		{"across the two partitions", kP2 - 8, 16 * 512, 0, {{0, kP2 - 8, 16}, {1, kLen - 8, 8}, {2, 0, 8}}},
		{"from before the first", kP1 - 8, 16 * 512, 0, {{0, kP1 - 8, 16}, {1, 0, 8}}},
		{"past the second's end", kP2 + kLen - 8, 16 * 512, 0, {{0, kP2 + kLen - 8, 16}, {2, kLen - 8, 8}}},
		{"an empty flush", 0, 0, REQ_PREFLUSH, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<uint8_t> data = fill(c.len, 5);
		ASSERT_EQ(sim::block::submit_and_wait(src_, REQ_OP_WRITE, c.sector, data.data(), c.len, c.flags),
			  BLK_STS_OK);
		std::set<std::tuple<u64, sector_t, sector_t>> got;
		for (const change_record &r : Rig::records()) {
			EXPECT_EQ(r.major, 8u);
			got.insert({r.minor, r.start_sector, r.num_sectors});
		}
		EXPECT_EQ(got, c.want);
		sim::run_as(rig_->agent(), [] { shutdown_flush_changed_recores(); });
	}
}

} // namespace
