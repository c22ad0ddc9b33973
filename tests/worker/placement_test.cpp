// Where the worker puts snapshot data in the backing file: slots in order of
// first write, reading as zeros until written (zeroed where the file held
// bytes already), blocks and sectors at their places, and reads that see
// the newest bytes wherever they are held.
#include "worker_fixture.h"

#include <map>
#include <set>

namespace worker_test {
namespace {

// The file the worker should produce: each chunk gets the next slot the
// first time one of its bytes is written, the slot starts as zeros.
class Image {
public:
	explicit Image(u64 chunk_bytes) : cb_(chunk_bytes) {}

	void write(u64 dev_off, const std::vector<uint8_t> &data)
	{
		for (size_t i = 0; i < data.size(); i++) {
			const u64 d = dev_off + i;
			auto it = slot_.try_emplace(d / cb_, slot_.size()).first;
			bytes_[it->second * cb_ + d % cb_] = data[i];
		}
	}
	u64 slot(u64 chunk) const { return slot_.at(chunk); }
	size_t slots() const { return slot_.size(); }
	std::vector<uint8_t> expected(u64 slot) const
	{
		std::vector<uint8_t> v(cb_, 0);
		for (auto it = bytes_.lower_bound(slot * cb_); it != bytes_.end() && it->first < (slot + 1) * cb_; ++it)
			v[it->first - slot * cb_] = it->second;
		return v;
	}

private:
	u64 cb_;
	std::map<u64, u64> slot_;
	std::map<u64, uint8_t> bytes_;
};

// Offset of the first differing byte, or -1.
long first_diff(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
	if (a.size() != b.size())
		return (long)std::min(a.size(), b.size());
	for (size_t i = 0; i < a.size(); i++)
		if (a[i] != b[i])
			return (long)i;
	return -1;
}

size_t total_len(const std::vector<Seg> &segs)
{
	size_t n = 0;
	for (auto &s : segs)
		n += s.len;
	return n;
}

// A file whose only write entry point takes user memory: every write goes
// through the staging buffer's write window, the path these tests measure
// the window's gathering on. A file with write_iter takes whole blocks
// straight from the requests' pages (the tests under "pages" below).
sim::files::FileConfig staging_only(sim::files::FileConfig cfg = {})
{
	cfg.write = true;
	cfg.write_iter = false;
	return cfg;
}

class Placement : public WorkerTest {
protected:
	void start(u32 blk_size, int buffer_size, sim::files::FileConfig cfg = {}, size_t prefill_slots = 0)
	{
		make_session(blk_size);
		file_ = make_file(cfg);
		chunk_bytes_ = (u64)cs_->chunk_len * blk_size;
		if (prefill_slots) {
			// Old bytes where slots will be: zero-filling must replace them.
			std::vector<uint8_t> junk(prefill_slots * chunk_bytes_, 0xAB);
			sim::files::write_host(file_.h, 0, junk.data(), junk.size());
			sim::files::reset_calls(file_.h);
		}
		worker_ = start_worker(file_.fd, buffer_size);
		ASSERT_TRUE(wait_started());
	}

	// The file as the worker reads it: what it has not grown over yet reads
	// as zeros.
	std::vector<uint8_t> file_bytes(u64 off, size_t len)
	{
		std::vector<uint8_t> v = sim::files::read_back(file_.h, off, len);
		v.resize(len, 0);
		return v;
	}

	File file_{};
	Worker *worker_ = nullptr;
	u64 chunk_bytes_ = 0;
};

// ---- slots -----------------------------------------------------------------

class SlotOrder : public Placement, public ::testing::WithParamInterface<u32> {};

TEST_P(SlotOrder, ChunksGetSlotsInOrderOfFirstWriteEachZeroedBeforeItsBlock)
{
	const u32 bs = GetParam();
	// A one-block write window sends every block to the file at once.
	start(bs, 2 * (int)bs, {}, 3);
	const u64 cl = cs_->chunk_len;

	expect_done(write_block(7 * cl + 5), BLK_STS_OK);
	expect_done(write_block(2 * cl + 3), BLK_STS_OK);
	expect_done(write_block(7 * cl + 6, 2), BLK_STS_OK);   // chunk 7 has its slot already

	Image img(chunk_bytes_);
	img.write((7 * cl + 5) * bs, pattern_bytes((7 * cl + 5) * bs, bs, 1));
	img.write((2 * cl + 3) * bs, pattern_bytes((2 * cl + 3) * bs, bs, 1));
	img.write((7 * cl + 6) * bs, pattern_bytes((7 * cl + 6) * bs, bs, 2));
	ASSERT_EQ(img.slot(7), 0u);
	ASSERT_EQ(img.slot(2), 1u);
	for (u64 k = 0; k < 2; k++)
		EXPECT_EQ(first_diff(file_bytes(k * chunk_bytes_, chunk_bytes_), img.expected(k)), -1) << "slot " << k;
	EXPECT_EQ(file_bytes(2 * chunk_bytes_, chunk_bytes_), std::vector<uint8_t>(chunk_bytes_, 0xAB))
		<< "a slot nobody was given was touched";

	std::vector<sim::files::Call> zeroing;
	for (auto &c : sim::files::calls(file_.h))
		if (c.op == Op::fallocate)
			zeroing.push_back(c);
	ASSERT_EQ(zeroing.size(), 2u) << "one zero-fill per new slot, none for a chunk that has one";
	for (u64 k = 0; k < 2; k++) {
		EXPECT_EQ((u64)zeroing[k].pos, k * chunk_bytes_);
		EXPECT_EQ(zeroing[k].len, chunk_bytes_);
		EXPECT_EQ(zeroing[k].mode, FALLOC_FL_ZERO_RANGE);
	}
	stop_and_join(worker_);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, SlotOrder, ::testing::Values(512u, 1024u, 4096u),
			 [](const auto &info) { return "bs" + std::to_string(info.param); });

// ---- zero fill without fallocate --------------------------------------------

struct ZeroCase {
	const char *name;
	sim::files::Fallocate fallocate;
	u32 blk_size;
};

class ZeroFill : public Placement, public ::testing::WithParamInterface<ZeroCase> {};

TEST_P(ZeroFill, ZerosGoThroughTheWriteWindowWhenTheFileCannotZeroARange)
{
	const ZeroCase &c = GetParam();
	sim::files::FileConfig cfg;
	cfg.fallocate = c.fallocate;
	start(c.blk_size, 2 * (int)c.blk_size, cfg, 2);
	const u64 cl = cs_->chunk_len;

	expect_done(write_block(3 * cl + 1), BLK_STS_OK);

	Image img(chunk_bytes_);
	img.write((3 * cl + 1) * c.blk_size, pattern_bytes((3 * cl + 1) * c.blk_size, c.blk_size, 1));
	EXPECT_EQ(first_diff(file_bytes(0, chunk_bytes_), img.expected(0)), -1);
	EXPECT_EQ(file_bytes(chunk_bytes_, chunk_bytes_), std::vector<uint8_t>(chunk_bytes_, 0xAB));

	// The window is one block: each zeroed block, then the block itself,
	// fills it and goes out whole.
	EXPECT_EQ(write_sizes(file_), std::vector<size_t>(cl + 1, c.blk_size));
	const size_t tries = c.fallocate == sim::files::Fallocate::none ? 0u : 1u;
	EXPECT_EQ(sim::files::count(file_.h, Op::fallocate), tries);
	EXPECT_EQ(sim::log::count_containing("fallocate failed"), 0u) << "not supported is not a failure";
	EXPECT_TRUE(is_valid_session(cs_));
	stop_and_join(worker_);
}

INSTANTIATE_TEST_SUITE_P(
	Files, ZeroFill,
	::testing::Values(ZeroCase{"no_fallocate", sim::files::Fallocate::none, 4096},
			  ZeroCase{"fallocate_not_supported", sim::files::Fallocate::eopnotsupp, 4096},
			  ZeroCase{"blocks_larger_than_a_page", sim::files::Fallocate::none, 8192},
			  ZeroCase{"small_blocks", sim::files::Fallocate::eopnotsupp, 512}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(Placement, AFailingFallocateIsReportedAndAFailedZeroFillFailsTheSession)
{
	// Room for half a slot: fallocate refuses, the fallback runs out of
	// space half way. Slot 0 lies inside the file, so it is zeroed.
	sim::files::FileConfig cfg;
	cfg.space = 65536;
	start(4096, 2 * 4096, cfg, 1);

	Req *r = write_block(3 * 32 + 1);
	expect_done(r, BLK_STS_IOERR);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: zeroBlock: fallocate failed: -28\n"));
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: processBlocks: Failed to zero out extent 3 -> 0\n"));
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: Failed to do file io!\n"));
	EXPECT_EQ(error_msg(), "FILE IO ERROR");
	ASSERT_TRUE(wait_returned(worker_)) << "a failed session ends its worker once the queue is empty";
	EXPECT_EQ(worker_->rc, 0);
	EXPECT_EQ(get_users(cs_), 0u);
}

// ---- slots past the end of the file --------------------------------------------

struct EndCase {
	const char *name;
	size_t old_bytes;                 // the file's bytes before the worker came
	sim::files::Fallocate fallocate;
	std::vector<u64> zeroed;          // slots a zero_range fallocate is asked for
};

class SlotsAtTheEnd : public Placement, public ::testing::WithParamInterface<EndCase> {};

// A slot inside the file may hold old bytes and is zeroed; one at or past
// its end is left alone, and what the file has not grown over yet reads as
// zeros, through the pages and through the read window alike.
TEST_P(SlotsAtTheEnd, OnlySlotsInsideTheFileAreZeroedAndEveryUnwrittenByteReadsAsZero)
{
	const EndCase &c = GetParam();
	sim::files::FileConfig cfg;
	cfg.fallocate = c.fallocate;
	start(4096, 16 * 4096 + 4096, cfg);
	// The worker looks at the file's size only when it hands out a slot.
	const std::vector<uint8_t> old(c.old_bytes, 0xAB);
	if (!old.empty())
		sim::files::write_host(file_.h, 0, old.data(), old.size());

	const u64 cl = cs_->chunk_len;
	const u64 written[] = {10 * cl + 3, 11 * cl + 5, 12 * cl + 1};   // slots 0, 1, 2
	Image img(chunk_bytes_);
	for (u64 b : written) {
		expect_done(write_block(b), BLK_STS_OK);
		img.write(b * 4096, pattern_bytes(b * 4096, 4096, 1));
	}
	const std::vector<uint8_t> zeros(4096, 0);
	for (u64 chunk = 10; chunk < 13; chunk++) {
		SCOPED_TRACE(chunk);
		for (u64 b : {chunk * cl, chunk * cl + cl - 1}) {
			Req *r = read_block(b);
			expect_done(r, BLK_STS_OK);
			EXPECT_EQ(first_diff(r->data, zeros), -1) << "block " << b;
		}
		// One sector: through the read window.
		Req *r = queue(REQ_OP_READ, (chunk * cl + cl - 2) * 8 + 3, {{512}});
		expect_done(r, BLK_STS_OK);
		EXPECT_EQ(first_diff(r->data, std::vector<uint8_t>(512, 0)), -1);
	}
	for (u64 b : written) {
		Req *r = read_block(b);
		expect_done(r, BLK_STS_OK);
		EXPECT_EQ(first_diff(r->data, pattern_bytes(b * 4096, 4096, 1)), -1) << "block " << b;
	}
	for (u64 k = 0; k < 3; k++)
		EXPECT_EQ(first_diff(file_bytes(k * chunk_bytes_, chunk_bytes_), img.expected(k)), -1) << "slot " << k;

	std::vector<u64> zeroed;
	for (auto &call : sim::files::calls(file_.h))
		if (call.op == Op::fallocate && call.mode == FALLOC_FL_ZERO_RANGE)
			zeroed.push_back((u64)call.pos / chunk_bytes_);
	EXPECT_EQ(zeroed, c.zeroed);
	EXPECT_TRUE(is_valid_session(cs_)) << sim::log::dump();
	stop_and_join(worker_);
}

INSTANTIATE_TEST_SUITE_P(
	Files, SlotsAtTheEnd,
	::testing::Values(EndCase{"fresh_file", 0, sim::files::Fallocate::zero_range, {}},
			  EndCase{"old_bytes_over_a_slot_and_a_half", 3 * 65536, sim::files::Fallocate::zero_range, {0, 1}},
			  EndCase{"old_bytes_zeroed_through_the_window", 3 * 65536, sim::files::Fallocate::none, {}},
			  EndCase{"old_bytes_up_to_a_slot_boundary", 131072, sim::files::Fallocate::zero_range, {0}}),
	[](const auto &info) { return std::string(info.param.name); });

// ---- segments ----------------------------------------------------------------

struct SegCase {
	const char *name;
	sector_t sector;
	std::vector<Seg> segs;
};

class Segments : public Placement, public ::testing::WithParamInterface<SegCase> {};

// Blocks of 4096 bytes, chunks of 32 blocks (256 sectors).
TEST_P(Segments, EachByteLandsAtItsBlockAndSectorAndReadsBackTheSame)
{
	const SegCase &c = GetParam();
	start(4096, 16 * 4096 + 4096);
	const size_t len = total_len(c.segs);

	expect_done(queue(REQ_OP_WRITE, c.sector, c.segs), BLK_STS_OK);
	Image img(chunk_bytes_);
	img.write(c.sector * 512, pattern_bytes(c.sector * 512, len, 1));

	// Still in the write window.
	Req *again = queue(REQ_OP_READ, c.sector, c.segs);
	expect_done(again, BLK_STS_OK);
	EXPECT_EQ(first_diff(again->data, pattern_bytes(c.sector * 512, len, 1)), -1);

	// A first write far away pushes the window out to the file.
	expect_done(write_block(1000 * 32), BLK_STS_OK);
	for (u64 k = 0; k < img.slots(); k++)
		EXPECT_EQ(first_diff(file_bytes(k * chunk_bytes_, chunk_bytes_), img.expected(k)), -1) << "slot " << k;

	// And from the file.
	Req *from_file = queue(REQ_OP_READ, c.sector, c.segs);
	expect_done(from_file, BLK_STS_OK);
	EXPECT_EQ(first_diff(from_file->data, pattern_bytes(c.sector * 512, len, 1)), -1);
	EXPECT_TRUE(is_valid_session(cs_)) << sim::log::dump();
	stop_and_join(worker_);
}

INSTANTIATE_TEST_SUITE_P(
	Geometry, Segments,
	::testing::Values(SegCase{"aligned_whole_block", 80, {{4096}}},
			  SegCase{"one_sector_inside_a_block", 83, {{512}}},
			  SegCase{"block_sized_segment_starting_inside_a_block", 81, {{4096}}},
			  SegCase{"block_sized_segment_across_a_chunk_boundary", 255, {{4096}}},
			  SegCase{"half_block_at_a_page_offset", 80, {{2048, 1024}}},
			  SegCase{"two_half_block_segments", 160, {{2048, 0}, {2048, 512}}},
			  SegCase{"sectors_then_an_aligned_block", 85, {{1536, 0}, {4096, 0}}}),
	[](const auto &info) { return std::string(info.param.name); });

// ---- reads -------------------------------------------------------------------

TEST_F(Placement, AReadOfAChunkNeverWrittenFailsTheSessionAndLaterRequestsAreNotServed)
{
	make_session(4096);
	file_ = make_file(staging_only());
	// Queued before the worker comes: served strictly in this order.
	Req *w0 = write_block(0);
	Req *r = read_block(5 * 32);
	Req *w1 = write_block(1);
	worker_ = start_worker(file_.fd, 16 * 4096);
	ASSERT_TRUE(wait_started());

	expect_done(w0, BLK_STS_OK);
	expect_done(r, BLK_STS_IOERR);
	expect_done(w1, BLK_STS_IOERR);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: READ BEFORE WRITE: blk: 160, RW: 0, POS: 1\n"));
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: Failed to do file io!\n"));
	EXPECT_EQ(error_msg(), "FILE IO ERROR");
	EXPECT_EQ(file_calls(file_), 0u) << "the first write waits in the write window, its slot past the end of the "
					   "file needs no zero-fill";
	ASSERT_TRUE(wait_returned(worker_));
	EXPECT_EQ(worker_->rc, 0);
	EXPECT_EQ(get_users(cs_), 0u);
}

TEST_F(Placement, ASectorReadOfAChunkNeverWrittenFailsTheSame)
{
	start(4096, 16 * 4096);
	expect_done(queue(REQ_OP_READ, 3, {{512}}), BLK_STS_IOERR);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: READ BEFORE WRITE: blk: 0, RW: 0, POS: 0\n"));
	EXPECT_EQ(error_msg(), "FILE IO ERROR");
	ASSERT_TRUE(wait_returned(worker_));
}

TEST_F(Placement, ReadsSeeTheNewestWriteFromTheWindowAndThenFromTheFile)
{
	start(4096, 16 * 4096 + 4096, staging_only());

	expect_done(write_block(4, 1), BLK_STS_OK);
	Req *r1 = read_block(4);
	expect_done(r1, BLK_STS_OK);
	EXPECT_EQ(first_diff(r1->data, pattern_bytes(4 * 4096, 4096, 1)), -1);
	EXPECT_EQ(file_reads(file_), 0u) << "served from the write window";
	EXPECT_EQ(file_writes(file_), 0u);

	// Overwrite and read queued together: queue order decides.
	Req *w2 = write_block(4, 2);
	Req *r2 = read_block(4);
	expect_done(w2, BLK_STS_OK);
	expect_done(r2, BLK_STS_OK);
	EXPECT_EQ(first_diff(r2->data, pattern_bytes(4 * 4096, 4096, 2)), -1);
	EXPECT_EQ(file_reads(file_), 0u);

	expect_done(write_block(1000 * 32), BLK_STS_OK);   // the window goes out
	EXPECT_EQ(file_writes(file_), 1u);
	Req *r3 = read_block(4);
	expect_done(r3, BLK_STS_OK);
	EXPECT_EQ(first_diff(r3->data, pattern_bytes(4 * 4096, 4096, 2)), -1);
	EXPECT_EQ(file_reads(file_), 1u) << "one read of a block-sized read window";

	// The read window holds block 4 now; an overwrite that has already
	// left the write window must not be read back stale from it.
	expect_done(write_block(4, 3), BLK_STS_OK);
	expect_done(write_block(1001 * 32), BLK_STS_OK);
	Req *r4 = queue(REQ_OP_READ, 4 * 8 + 2, {{512}});
	expect_done(r4, BLK_STS_OK);
	EXPECT_EQ(first_diff(r4->data, pattern_bytes(4 * 4096 + 1024, 512, 3)), -1);

	// Reads that only partly overlap the write window, from either side,
	// go to the file after the window's bytes they need have reached it:
	// the two blocks lie next to each other there.
	expect_done(queue(REQ_OP_WRITE, 6 * 8 + 1, {{4096}}, 4), BLK_STS_OK);
	sim::files::reset_calls(file_.h);
	Req *r5 = read_block(6);
	Req *r6 = read_block(7);
	expect_done(r5, BLK_STS_OK);
	expect_done(r6, BLK_STS_OK);
	// Sector 0 of block 6 and all but sector 0 of block 7 were never written.
	auto expect6 = pattern_bytes(6 * 4096 + 512, 3584, 4);
	expect6.insert(expect6.begin(), 512, 0);
	auto expect7 = pattern_bytes(7 * 4096, 512, 4);
	expect7.resize(4096, 0);
	EXPECT_EQ(first_diff(r5->data, expect6), -1);
	EXPECT_EQ(first_diff(r6->data, expect7), -1);
	std::vector<size_t> read_sizes;
	for (auto &c : sim::files::calls(file_.h))
		if (c.op == Op::read || c.op == Op::read_iter)
			read_sizes.push_back(c.len);
	// One read serves both when the worker finds them queued together, a
	// read each when it took the first before the second came: the file
	// is read once for each byte either way.
	size_t read_bytes = 0;
	for (size_t n : read_sizes)
		read_bytes += n;
	EXPECT_EQ(read_bytes, 8192u);
	EXPECT_LE(read_sizes.size(), 2u);
	stop_and_join(worker_);
}

// ---- throughput shape --------------------------------------------------------

TEST_F(Placement, ConsecutiveBlocksReachTheFileInWritesOfTheWindowsSize)
{
	constexpr int kBuffer = 1 << 20;
	constexpr size_t kWindow = kBuffer - 4096;
	constexpr u64 kBlocks = 3 * (kWindow / 4096) + 5;
	start(4096, kBuffer, staging_only());

	std::vector<Req *> reqs;
	for (u64 b = 0; b < kBlocks; b++)
		reqs.push_back(write_block(b));
	for (Req *r : reqs)
		expect_done(r, BLK_STS_OK);

	EXPECT_EQ(write_sizes(file_), std::vector<size_t>(3, kWindow));
	EXPECT_EQ(sim::files::count(file_.h, Op::fallocate), 0u) << "slots past the end of the file need no zero-fill";
	EXPECT_EQ(first_diff(file_bytes(0, 3 * kWindow), pattern_bytes(0, 3 * kWindow, 1)), -1)
		<< "consecutive chunks get consecutive slots";
	stop_and_join(worker_);
}

// ---- pages -------------------------------------------------------------------
// With a write_iter, whole-block writes go to the file straight from their
// pages: the blocks of a batch for consecutive file bytes as one write,
// whichever requests carry them.

struct RunCase {
	const char *name;
	std::vector<u64> blocks;        // written in this order, queued before the worker comes
	std::vector<size_t> writes;     // the file writes they make
	std::vector<size_t> requests = {};   // blocks per request, in order (none: one each)
};

class PageRuns : public Placement, public ::testing::WithParamInterface<RunCase> {};

TEST_P(PageRuns, OneBlockWritesForConsecutiveFileBytesGoOutAsOneWrite)
{
	const RunCase &c = GetParam();
	make_session(4096);
	file_ = make_file();
	chunk_bytes_ = (u64)cs_->chunk_len * 4096;
	std::vector<Req *> reqs;
	Image img(chunk_bytes_);
	for (size_t i = 0, r = 0; i < c.blocks.size(); r++) {
		const size_t n = r < c.requests.size() ? c.requests[r] : 1;
		reqs.push_back(queue(REQ_OP_WRITE, c.blocks[i] * 8, std::vector<Seg>(n, Seg{4096})));
		for (size_t k = 0; k < n; k++, i++)
			img.write(c.blocks[i] * 4096, pattern_bytes(c.blocks[i] * 4096, 4096, 1));
	}
	worker_ = start_worker(file_.fd, 16 * 4096 + 4096);
	ASSERT_TRUE(wait_started());
	for (Req *r : reqs)
		expect_done(r, BLK_STS_OK);

	EXPECT_EQ(write_sizes(file_), c.writes);
	for (auto &call : sim::files::calls(file_.h)) {
		if (call.op == Op::write_iter) {
			EXPECT_EQ(call.result, (long)call.len);
		}
	}
	for (u64 k = 0; k < img.slots(); k++)
		EXPECT_EQ(first_diff(file_bytes(k * chunk_bytes_, chunk_bytes_), img.expected(k)), -1) << "slot " << k;
	EXPECT_TRUE(is_valid_session(cs_)) << sim::log::dump();
	stop_and_join(worker_);
}

std::vector<u64> block_range(u64 first, u64 n)
{
	std::vector<u64> v;
	for (u64 b = first; b < first + n; b++)
		v.push_back(b);
	return v;
}

std::vector<u64> joined(std::vector<u64> a, const std::vector<u64> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

INSTANTIATE_TEST_SUITE_P(
	Batches, PageRuns,
	::testing::Values(
		// A batch is 256 requests, and a run never outlasts its batch.
		RunCase{"consecutive_blocks", block_range(0, 600), {256 * 4096, 256 * 4096, 88 * 4096}},
		RunCase{"a_gap_splits_the_run", joined(block_range(0, 10), block_range(20, 10)), {40960, 40960}},
		RunCase{"consecutive_slots_continue_it", block_range(30, 4), {16384}},
		// Chunk 1 gets slot 0, chunk 0 slot 1: blocks 32, 0, 1 sit at file
		// blocks 0, 32, 33.
		RunCase{"slots_out_of_order", {32, 0, 1}, {4096, 8192}},
		RunCase{"a_block_written_twice", {5, 5}, {4096, 4096}},
		// Requests of several blocks, as copies of runs are: a run of
		// segments ends at the same limit, whatever request they are of.
		RunCase{"requests_of_64_blocks", block_range(0, 600), {256 * 4096, 256 * 4096, 88 * 4096},
			{64, 64, 64, 64, 64, 64, 64, 64, 64, 24}},
		// Chunk 1 has slot 0 when a request of blocks 30 to 33 comes: its
		// halves land at file blocks 62, 63 and 0, 1, in two writes.
		RunCase{"a_request_over_slots_out_of_order", {32, 30, 31, 32, 33}, {4096, 8192, 8192}, {1, 4}}),
	[](const auto &info) { return std::string(info.param.name); });

// ---- direct writes -------------------------------------------------------------

struct DirectCase {
	const char *name;
	unsigned dio_align;          // what the file's direct I/O must be aligned to (0: none)
	bool refused;                // its direct writes fail with -EINVAL all the same
	std::vector<u64> blocks;     // one request each, queued before the worker comes
	std::vector<std::pair<bool, long>> writes;   // the file's write_iter calls: direct, result
};

class DirectRuns : public Placement, public ::testing::WithParamInterface<DirectCase> {};

// A run aligned as the file's direct I/O needs goes past the page cache;
// any other, or one the file refuses, goes through it. Either way the bytes
// land and read back.
TEST_P(DirectRuns, AlignedRunsGoDirectTheRestThroughThePageCache)
{
	const DirectCase &c = GetParam();
	make_session(4096);
	sim::files::FileConfig cfg;
	cfg.dio_align = c.dio_align;
	cfg.dio_refused = c.refused;
	file_ = make_file(cfg);
	chunk_bytes_ = (u64)cs_->chunk_len * 4096;
	std::vector<Req *> reqs;
	Image img(chunk_bytes_);
	for (u64 b : c.blocks) {
		reqs.push_back(write_block(b));
		img.write(b * 4096, pattern_bytes(b * 4096, 4096, 1));
	}
	worker_ = start_worker(file_.fd, 16 * 4096 + 4096);
	ASSERT_TRUE(wait_started());
	for (Req *r : reqs)
		expect_done(r, BLK_STS_OK);

	std::vector<std::pair<bool, long>> writes;
	for (auto &call : sim::files::calls(file_.h))
		if (call.op == Op::write_iter)
			writes.emplace_back((call.ki_flags & IOCB_DIRECT) != 0, call.result);
	EXPECT_EQ(writes, c.writes);
	for (u64 b : c.blocks) {
		Req *r = read_block(b);
		expect_done(r, BLK_STS_OK);
		EXPECT_EQ(first_diff(r->data, pattern_bytes(b * 4096, 4096, 1)), -1) << "block " << b;
	}
	for (u64 k = 0; k < img.slots(); k++)
		EXPECT_EQ(first_diff(file_bytes(k * chunk_bytes_, chunk_bytes_), img.expected(k)), -1) << "slot " << k;
	EXPECT_EQ(sim::log::count_containing("zsn: ERROR"), 0u) << sim::log::dump();
	EXPECT_TRUE(is_valid_session(cs_));
	stop_and_join(worker_);
}

INSTANTIATE_TEST_SUITE_P(
	Files, DirectRuns,
	::testing::Values(DirectCase{"aligned_run", 512, false, {0, 1, 2, 3}, {{true, 16384}}},
			  DirectCase{"file_without_direct_io", 0, false, {0, 1, 2, 3}, {{false, 16384}}},
			  DirectCase{"run_off_the_devices_alignment", 8192, false, {1}, {{false, 4096}}},
			  DirectCase{"run_length_off_the_alignment", 8192, false, {0, 1, 2}, {{false, 12288}}},
			  DirectCase{"pages_smaller_than_the_alignment", 8192, false, {2, 3}, {{false, 8192}}},
			  DirectCase{"refused_direct_write", 512, true, {0, 1}, {{true, -EINVAL}, {false, 8192}}}),
	[](const auto &info) { return std::string(info.param.name); });

// ---- direct reads --------------------------------------------------------------
// Reads of whole blocks go direct from the file into their pages, those for
// consecutive file bytes gathered into one read whichever requests they
// are, and are not waited for one by one.

struct ReadCase {
	const char *name;
	std::vector<u64> written;   // blocks written first, in this order
	std::vector<u64> read;      // then read, one request each
	std::vector<size_t> reads;  // the file reads they make
};

class ReadRuns : public Placement, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadRuns, ReadsForConsecutiveFileBytesGoDirectAsOneRead)
{
	const ReadCase &c = GetParam();
	make_session(4096);
	file_ = make_file();
	std::set<u64> written(c.written.begin(), c.written.end());
	for (u64 b : c.written)
		write_block(b);
	std::vector<Req *> reqs;
	for (u64 b : c.read)
		reqs.push_back(read_block(b));
	// Queued before the worker comes, so one batch holds them all.
	worker_ = start_worker(file_.fd, 16 * 4096 + 4096);
	ASSERT_TRUE(wait_started());
	for (size_t i = 0; i < reqs.size(); i++) {
		expect_done(reqs[i], BLK_STS_OK);
		const u64 b = c.read[i];
		const auto want = written.count(b) ? pattern_bytes(b * 4096, 4096, 1) : std::vector<uint8_t>(4096, 0);
		EXPECT_EQ(first_diff(reqs[i]->data, want), -1) << "block " << b;
	}
	std::vector<size_t> reads;
	for (auto &call : sim::files::calls(file_.h)) {
		if (call.op != Op::read_iter && call.op != Op::read)
			continue;
		EXPECT_TRUE(call.ki_flags & IOCB_DIRECT);
		reads.push_back(call.len);
	}
	EXPECT_EQ(reads, c.reads);
	EXPECT_EQ(sim::log::count_containing("zsn: ERROR"), 0u) << sim::log::dump();
	EXPECT_TRUE(is_valid_session(cs_));
	stop_and_join(worker_);
}

INSTANTIATE_TEST_SUITE_P(
	Batches, ReadRuns,
	::testing::Values(
		ReadCase{"consecutive_blocks", block_range(0, 8), block_range(0, 8), {8 * 4096}},
		// Chunks 0 and 1 have slots 0 and 1: the read runs on over the
		// chunk boundary.
		ReadCase{"across_a_chunk_boundary", block_range(30, 4), block_range(30, 4), {4 * 4096}},
		// Chunk 1 has slot 0, chunk 0 slot 1: blocks 0, 1 and 32 sit at
		// file blocks 32, 33 and 0.
		ReadCase{"slots_out_of_order", {32, 0, 1}, {0, 1, 32}, {2 * 4096, 4096}},
		// Blocks 1 and 2 were never written: a hole in the file, read as
		// zeros with the rest.
		ReadCase{"over_a_hole", {0, 3}, block_range(0, 4), {4 * 4096}},
		// The file ends after block 0: the rest of the slot reads as zeros.
		ReadCase{"past_the_end_of_the_file", {0}, block_range(0, 4), {4 * 4096}},
		// 600 requests are three batches (256 each); the read gathered
		// goes out at the end of its batch.
		ReadCase{"over_batches", block_range(0, 300), block_range(0, 300), {212 * 4096, 88 * 4096}}),
	[](const auto &info) { return std::string(info.param.name); });

// A write to the snapshot device waits for the reads queued before it: they
// see the old bytes, the reads after it the new ones.
TEST_F(Placement, AWriteWaitsForTheReadsInFlightBeforeIt)
{
	make_session(4096);
	file_ = make_file();
	for (u64 b = 0; b < 8; b++)
		write_block(b);
	std::vector<Req *> before;
	for (u64 b = 0; b < 8; b++)
		before.push_back(read_block(b));
	Req *w = write_block(3, 2);
	Req *after = read_block(3);
	sim::files::hold_async_reads(file_.h, true);
	worker_ = start_worker(file_.fd, 16 * 4096 + 4096);
	ASSERT_TRUE(wait_started());

	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_FALSE(before[3]->done.load()) << "the read is held at the disk";
	EXPECT_FALSE(w->done.load()) << "the write went out while a read of its bytes was in flight";
	sim::files::hold_async_reads(file_.h, false);

	for (u64 b = 0; b < 8; b++) {
		expect_done(before[b], BLK_STS_OK);
		EXPECT_EQ(first_diff(before[b]->data, pattern_bytes(b * 4096, 4096, 1)), -1) << "block " << b;
	}
	expect_done(w, BLK_STS_OK);
	expect_done(after, BLK_STS_OK);
	EXPECT_EQ(first_diff(after->data, pattern_bytes(3 * 4096, 4096, 2)), -1);
	EXPECT_TRUE(is_valid_session(cs_));
	stop_and_join(worker_);
}

// A file read that fails fails the requests it serves, and the session;
// the requests another read served are done.
TEST_F(Placement, AFailedReadFailsJustTheRequestsItServes)
{
	make_session(4096);
	file_ = make_file();
	// Chunk 0 at slot 0, chunk 1 at slot 1: blocks 0..7 at file blocks
	// 0..7, blocks 40..47 at file blocks 40..47, two reads.
	for (u64 b : joined(block_range(0, 8), block_range(40, 8)))
		write_block(b);
	std::vector<Req *> good, bad;
	for (u64 b = 0; b < 8; b++)
		good.push_back(read_block(b));
	for (u64 b = 40; b < 48; b++)
		bad.push_back(read_block(b));
	sim::files::fail_reads(file_.h, 42 * 4096, 4096);
	// Both reads are sent before either ends.
	sim::files::hold_async_reads(file_.h, true);
	worker_ = start_worker(file_.fd, 16 * 4096 + 4096);
	ASSERT_TRUE(wait_started());
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	sim::files::hold_async_reads(file_.h, false);

	for (size_t i = 0; i < good.size(); i++) {
		expect_done(good[i], BLK_STS_OK);
		EXPECT_EQ(first_diff(good[i]->data, pattern_bytes(i * 4096, 4096, 1)), -1) << "block " << i;
	}
	for (Req *r : bad)
		expect_done(r, BLK_STS_IOERR);
	EXPECT_EQ(error_msg(), "FILE IO ERROR");
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: Failed to do file io!\n"));
	ASSERT_TRUE(wait_returned(worker_));
	EXPECT_EQ(get_users(cs_), 0u);
}

struct ShortCase {
	const char *name;
	int64_t bad_from;     // the file cannot take bytes from here on
	size_t landed;        // requests of the run whose bytes all landed
	const char *line;
};

class ShortRuns : public Placement, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortRuns, WhatLandedIsDoneTheRestFailsAndSoDoesTheSession)
{
	const ShortCase &c = GetParam();
	make_session(4096);
	sim::files::FileConfig cfg;
	cfg.bad_from = c.bad_from;
	file_ = make_file(cfg);
	std::vector<Req *> run;
	for (u64 b = 0; b < 8; b++)
		run.push_back(write_block(b));
	Req *after = write_block(20);   // a run of its own, after the failure
	Req *read = read_block(0);
	worker_ = start_worker(file_.fd, 16 * 4096 + 4096);
	ASSERT_TRUE(wait_started());

	for (size_t i = 0; i < run.size(); i++) {
		SCOPED_TRACE(i);
		expect_done(run[i], i < c.landed ? BLK_STS_OK : BLK_STS_IOERR);
	}
	expect_done(after, BLK_STS_IOERR);
	expect_done(read, BLK_STS_IOERR);
	EXPECT_EQ(write_sizes(file_), std::vector<size_t>{8 * 4096}) << "one write, never retried";
	EXPECT_EQ(sim::log::count_containing(c.line), 1u) << sim::log::dump();
	EXPECT_EQ(sim::log::count_containing("Failed to do file io!"), 1u);
	EXPECT_EQ(error_msg(), "FILE IO ERROR");
	ASSERT_TRUE(wait_returned(worker_));
	EXPECT_EQ(worker_->rc, 0);
	EXPECT_EQ(get_users(cs_), 0u);
}

INSTANTIATE_TEST_SUITE_P(
	Files, ShortRuns,
	::testing::Values(
		ShortCase{"short_write", 5 * 4096 + 100, 5,
			  "zsn: ERROR: An error occurred while writing to file: offset 20580, length 32768, got 20580 @"},
		ShortCase{"nothing_written", 0, 0,
			  "zsn: ERROR: An error occurred while writing to file: offset 0, length 32768, got -5 @"}),
	[](const auto &info) { return std::string(info.param.name); });

struct MixCase {
	const char *name;
	// Writes of block 4 in this order: (sector within the block, or -1 for
	// the whole block through its page, version).
	std::vector<std::pair<int, int>> writes;
	bool read_between;    // a read of the block after each write
};

class MixedWrites : public Placement, public ::testing::WithParamInterface<MixCase> {};

// Sector writes gather in the write window, whole blocks go to the file
// from their pages, reads go through the read window: whatever the mix,
// a read sees the newest bytes and the file ends with them.
TEST_P(MixedWrites, ReadsAndTheFileSeeTheNewestBytesInQueueOrder)
{
	const MixCase &c = GetParam();
	start(4096, 16 * 4096 + 4096);
	std::vector<uint8_t> want(4096, 0);
	std::vector<std::pair<Req *, std::vector<uint8_t>>> reads;
	for (auto [sector, version] : c.writes) {
		if (sector < 0) {
			expect_done(write_block(4, version), BLK_STS_OK);
			want = pattern_bytes(4 * 4096, 4096, version);
		} else {
			expect_done(queue(REQ_OP_WRITE, 4 * 8 + (sector_t)sector, {{512}}, version), BLK_STS_OK);
			auto piece = pattern_bytes(4 * 4096 + sector * 512, 512, version);
			std::copy(piece.begin(), piece.end(), want.begin() + sector * 512);
		}
		if (c.read_between)
			reads.emplace_back(read_block(4), want);
	}
	reads.emplace_back(read_block(4), want);
	for (size_t i = 0; i < reads.size(); i++) {
		SCOPED_TRACE(i);
		expect_done(reads[i].first, BLK_STS_OK);
		EXPECT_EQ(first_diff(reads[i].first->data, reads[i].second), -1);
	}
	// A read that did not come from the write window came through the read
	// window: a read of one block into the staging buffer.
	for (auto &call : sim::files::calls(file_.h)) {
		if (call.op == Op::read || call.op == Op::read_iter) {
			EXPECT_EQ(call.len, 4096u);
		}
	}

	// A whole block far away sends what the write window holds to the file.
	expect_done(write_block(1000 * 32), BLK_STS_OK);
	EXPECT_EQ(first_diff(file_bytes(4 * 4096, 4096), want), -1);
	EXPECT_TRUE(is_valid_session(cs_)) << sim::log::dump();
	stop_and_join(worker_);
}

INSTANTIATE_TEST_SUITE_P(
	Orders, MixedWrites,
	::testing::Values(MixCase{"sector_then_block", {{2, 1}, {-1, 2}}, false},
			  MixCase{"block_then_sector", {{-1, 1}, {2, 2}}, false},
			  MixCase{"block_read_block", {{-1, 1}, {-1, 2}}, true},
			  MixCase{"sector_block_sector_reads", {{3, 1}, {-1, 2}, {3, 3}, {-1, 4}}, true}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace worker_test
