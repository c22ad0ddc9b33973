// Discards on a running snapshot: advisory, so they are kept from the disk
// where a snapshot still needs the blocks (nothing copied, nothing
// recorded) and let through, and recorded, where nothing needs them. The
// odd operations that take effect (write-zeroes) are preserved first.
#include "cow_fixture.h"

#include <tuple>

using namespace cowrig;

namespace {

using Range = std::pair<sector_t, sector_t>;   // first disk sector, sectors

class DiscardTest : public CowTest {
protected:
	void SetUp() override
	{
		CowTest::SetUp();
		disk_ = rig_->make_disk(kSectors);
		src_ = sim::block::whole(disk_);
		sim::block::set_request_hook(disk_, [this](const sim::block::RequestInfo &ri) {
			std::lock_guard<std::mutex> g(lock_);
			if (ri.op == REQ_OP_DISCARD)
				discards_.push_back({ri.sector, ri.size / 512});
		});
	}
	void TearDown() override
	{
		sim::block::set_request_hook(disk_, {});
		CowTest::TearDown();
	}

	std::vector<Range> discards()
	{
		std::lock_guard<std::mutex> g(lock_);
		return discards_;
	}
	void forget()
	{
		std::lock_guard<std::mutex> g(lock_);
		discards_.clear();
		sim::block::reset_counters(disk_);
		sim::run_as(rig_->agent(), [] { shutdown_flush_changed_recores(); });
	}
	static std::vector<Range> records()
	{
		std::vector<Range> out;
		for (const change_record &r : Rig::records())
			out.push_back({r.start_sector, r.num_sectors});
		return out;
	}
	blk_status_t discard(struct block_device *bdev, sector_t sector, sector_t sectors)
	{
		return sim::block::submit_and_wait(bdev, REQ_OP_DISCARD, sector, nullptr, sectors * 512);
	}
	// The disk holds its pattern over the range, or zeros.
	void expect_disk(Range r, bool zeros)
	{
		std::vector<uint8_t> want = zeros ? std::vector<uint8_t>(r.second * 512, 0) : pattern(r.first, r.second * 512);
		EXPECT_EQ(sim::block::read_bytes(disk_, r.first * 512, r.second * 512), want)
			<< "disk sectors " << r.first << "+" << r.second << (zeros ? " not discarded" : " changed");
	}

	static constexpr sector_t kSectors = 65536;
	sim::block::Disk *disk_ = nullptr;
	struct block_device *src_ = nullptr;
	std::mutex lock_;
	std::vector<Range> discards_;
};

// One whole-disk session with tracking and 4 KiB blocks; some blocks are
// preserved by an earlier write whose data is then on the disk. A discard
// over unpreserved blocks does not reach the disk; over preserved ones it
// does and is recorded; a mixed one, begun and ended inside blocks, is cut
// at the blocks' edges. Write-zeroes is preserved first, as a write. The
// snapshot reads the disk's old pattern throughout.
TEST_F(DiscardTest, KeptFromTheDiskWhereTheSnapshotNeedsTheBlocks)
{
	Options o;
	o.tracking = true;
	Session *s = rig_->start(bdev_dev(src_), o);
	struct Case {
		const char *what;
		unsigned int op;
		Range preserved;                // written (and so preserved) first; second 0: none
		Range request;
		std::vector<Range> reaching;    // what reaches the disk, and is recorded
		uint64_t copy_reads;
	} cases[] = {
		{"discard over unpreserved blocks", REQ_OP_DISCARD, {0, 0}, {800, 512}, {}, 0},
		{"discard over preserved blocks", REQ_OP_DISCARD, {2400, 64}, {2400, 64}, {{2400, 64}}, 0},
		{"discard over both, cut inside blocks", REQ_OP_DISCARD, {4000, 32}, {3987, 64}, {{4000, 32}}, 0},
		{"discard over blocks an unaligned write preserved", REQ_OP_DISCARD, {6003, 10}, {5984, 64}, {{6000, 16}}, 0},
		{"write-zeroes over unpreserved blocks", REQ_OP_WRITE_ZEROES, {0, 0}, {8000, 64}, {}, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.preserved.second) {
			ASSERT_EQ(write(src_, c.preserved.first, fill(c.preserved.second * 512, 7)), BLK_STS_OK);
			Rig::settle(s->cs, disk_);
		}
		forget();
		ASSERT_EQ(sim::block::submit_and_wait(src_, c.op, c.request.first, nullptr, c.request.second * 512),
			  BLK_STS_OK);
		Rig::settle(s->cs, disk_);
		const auto n = sim::block::counters(disk_);
		EXPECT_EQ(n.reads, c.copy_reads);
		EXPECT_EQ(error_of(s), "");
		if (c.op == REQ_OP_DISCARD) {
			EXPECT_EQ(discards(), c.reaching);
			EXPECT_EQ(records(), c.reaching);
			// What was kept back still holds the old pattern; what
			// reached the disk is gone from it.
			sector_t pos = c.request.first;
			for (const Range &r : c.reaching) {
				if (r.first > pos)
					expect_disk({pos, r.first - pos}, false);
				expect_disk(r, true);
				pos = r.first + r.second;
			}
			if (c.request.first + c.request.second > pos)
				expect_disk({pos, c.request.first + c.request.second - pos}, false);
			// Nothing newly preserved: only the written blocks are.
			for (sector_t sec = c.request.first; sec < c.request.first + c.request.second; sec += 8) {
				bool written = c.preserved.second && sec / 8 >= c.preserved.first / 8 &&
					       sec / 8 <= (c.preserved.first + c.preserved.second - 1) / 8;
				EXPECT_EQ(spbm_check_bit(s->cs->cowed, sec / 8), written ? 1 : 0) << "block " << sec / 8;
			}
		} else {
			EXPECT_EQ(n.write_zeroes, 1u);
			EXPECT_EQ(records(), std::vector<Range>{c.request});
			expect_disk(c.request, true);
		}
		std::vector<uint8_t> snap;
		ASSERT_EQ(read(s->snap, c.request.first, &snap, c.request.second * 512), BLK_STS_OK);
		EXPECT_EQ(snap, pattern(c.request.first, c.request.second * 512));
	}
}

// A sector goes to the disk only where no session needs it: outside every
// session's device it passes, and a block one session preserved is still
// kept back while another session on the disk has not preserved it.
TEST_F(DiscardTest, PassesOnlyWhereNoSessionNeedsTheBlock)
{
	constexpr sector_t kP1 = 2048, kLen = 16384;
	struct block_device *p1 = sim::block::add_partition(disk_, 1, kP1, kLen);
	Session *part = rig_->start(bdev_dev(p1), Options());
	ASSERT_EQ(write(p1, 0, fill(32 * 512, 3)), BLK_STS_OK);
	Rig::settle(part->cs, disk_);

	// Disk sectors before the partition belong to no session, the first 32
	// of it are preserved, the next 32 are not.
	forget();
	ASSERT_EQ(discard(src_, kP1 - 64, 128), BLK_STS_OK);
	EXPECT_EQ(discards(), (std::vector<Range>{{kP1 - 64, 96}}));
	expect_disk({kP1 + 32, 32}, false);
	EXPECT_EQ(sim::block::counters(disk_).reads, 0u);

	// A whole-disk session taken now has preserved none of it.
	Session *whole = rig_->start(bdev_dev(src_), Options());
	forget();
	ASSERT_EQ(write(src_, kP1 + 64, fill(8 * 512, 4)), BLK_STS_OK);
	Rig::settle(whole->cs, disk_);
	Rig::settle(part->cs, disk_);
	forget();
	ASSERT_EQ(discard(p1, 0, 128), BLK_STS_OK);
	EXPECT_EQ(discards(), (std::vector<Range>{{kP1 + 64, 8}})) << "preserved by both sessions";
	EXPECT_EQ(sim::block::counters(disk_).reads, 0u);
	std::vector<uint8_t> snap;
	ASSERT_EQ(read(whole->snap, kP1 + 32, &snap, 32 * 512), BLK_STS_OK);
	EXPECT_EQ(snap, pattern(kP1 + 32, 32 * 512));
	ASSERT_EQ(read(part->snap, 0, &snap, 64 * 512), BLK_STS_OK);
	EXPECT_EQ(snap, pattern(kP1, 64 * 512));
}

} // namespace
