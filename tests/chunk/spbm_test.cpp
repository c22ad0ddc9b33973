// The sparse paged bitmap: bit addressing, page lifetime and the spare page,
// failure paths, memory use and concurrent use.
#include "chunk_fixture.h"

#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using sim::mem::Kind;

constexpr u64 PAGE_BITS = 32768;

const u8 *page_bytes(struct page *p) { return static_cast<const u8 *>(page_address(p)); }

u64 popcount_page(struct page *p)
{
	u64 n = 0;
	const u8 *b = page_bytes(p);
	for (size_t i = 0; i < PAGE_SIZE; i++)
		n += __builtin_popcount(b[i]);
	return n;
}

size_t filled_slots(const sp_bitmap *bm)
{
	size_t n = 0;
	for (u32 i = 0; i < bm->pages; i++)
		n += bm->pt[i] != nullptr;
	return n;
}

// A page sits in a slot exactly when its count is at least 1, and the count
// equals the ones in its bytes.
void expect_invariant(const sp_bitmap *bm)
{
	for (u32 i = 0; i < bm->pages; i++) {
		struct page *p = bm->pt[i];
		if (!p)
			continue;
		EXPECT_GE(page_private(p), 1u) << "slot " << i;
		EXPECT_EQ(page_private(p), popcount_page(p)) << "slot " << i;
	}
}

class SpbmTest : public LeakCheckedTest {
protected:
	sp_bitmap *make(u64 bits)
	{
		sp_bitmap *bm = nullptr;
		EXPECT_EQ(init_spbm(&bm, bits), 0);
		made_.push_back(bm);
		return bm;
	}

	void TearDown() override
	{
		for (sp_bitmap *bm : made_)
			free_spbm(bm);
		made_.clear();
		LeakCheckedTest::TearDown();
	}

	static std::string range_msg(u64 bit, u64 bits)
	{
		return err("SET BIT OUT OF RANGE " + std::to_string(bit) + " >=  " + std::to_string(bits));
	}

	std::vector<sp_bitmap *> made_;
};

struct RangeCase {
	u64 bits;
	u32 slots;
	bool has_last;   // whether bits - 1 is a valid bit
};

TEST_F(SpbmTest, RangeLimitsAndSlotCount)
{
	const RangeCase cases[] = {
		{0, 1, false},
		{1, 1, true},
		{32767, 1, true},
		{32768, 2, true},   // one more slot than strictly needed
		{32769, 2, true},
		{65536, 3, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("bits " + std::to_string(c.bits));
		sp_bitmap *bm = make(c.bits);
		ASSERT_NE(bm, nullptr);
		EXPECT_EQ(bm->pages, c.slots);
		EXPECT_EQ(bm->div, PAGE_BITS);
		EXPECT_EQ(bm->bits, c.bits);
		EXPECT_EQ(bm->cache, nullptr);
		EXPECT_EQ(filled_slots(bm), 0u);

		if (c.has_last) {
			u64 last = c.bits - 1;
			EXPECT_EQ(spbm_set_bit(bm, last), 1);
			EXPECT_NE(bm->pt[last / PAGE_BITS], nullptr);
			EXPECT_EQ(spbm_check_bit(bm, last), 1);
			EXPECT_EQ(spbm_unset_bit(bm, last), 1);
			EXPECT_EQ(spbm_check_bit(bm, last), 0);
		}

		// 2^47 would land in slot 0 if the page index were taken before the
		// range test and cut to 32 bits.
		for (u64 bad : {c.bits, c.bits + 1, u64(1) << 47, ~u64(0)}) {
			sim::log::clear();
			EXPECT_EQ(spbm_set_bit(bm, bad), -1) << bad;
			EXPECT_EQ(spbm_unset_bit(bm, bad), -1) << bad;
			EXPECT_EQ(spbm_check_bit(bm, bad), -1) << bad;
			auto log = sim::log::entries();
			ASSERT_EQ(log.size(), 3u) << sim::log::dump();
			for (const auto &e : log) {
				EXPECT_EQ(e.level, sim::log::ERR);
				EXPECT_EQ(e.text, range_msg(bad, c.bits));
			}
			EXPECT_EQ(filled_slots(bm), 0u);
		}
	}
}

// Finding the first set or clear bit of a range: within a byte, across
// whole bytes, across a range without a page, and at the bitmap's end.
TEST_F(SpbmTest, FindsTheFirstSetAndTheFirstClearBit)
{
	const u64 bits = 3 * PAGE_BITS;
	sp_bitmap *bm = make(bits);
	ASSERT_NE(bm, nullptr);
	// Bits 5..40 set; bits 3 * 32768 - 20 .. the end set; the middle page
	// never holds a bit.
	ASSERT_EQ(spbm_set_range(bm, 5, 36), 36u);
	ASSERT_EQ(spbm_set_range(bm, bits - 20, 20), 20u);
	struct Case {
		u64 first, last, set, unset;
	} cases[] = {
		{0, 100, 5, 0},
		{5, 100, 5, 41},
		{6, 39, 6, 40},          // the clear bit lies beyond last
		{8, 31, 8, 32},          // whole bytes of set bits only
		{41, bits - 1, bits - 20, 41},
		{PAGE_BITS - 3, 2 * PAGE_BITS + 7, 2 * PAGE_BITS + 8, PAGE_BITS - 3},
		{bits - 20, bits + 50, bits - 20, bits},   // past the end: clear, and "set" at the end
		{bits - 19, bits - 1, bits - 19, bits},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("[" + std::to_string(c.first) + ", " + std::to_string(c.last) + "]");
		EXPECT_EQ(spbm_find_set(bm, c.first, c.last), c.set);
		EXPECT_EQ(spbm_find_unset(bm, c.first, c.last), c.unset);
	}
	spbm_unset_range(bm, 5, 36);
	spbm_unset_range(bm, bits - 20, 20);
	EXPECT_EQ(filled_slots(bm), 0u);
}

// Ranges are set and cleared a byte at a time where they can be: the page's
// count still follows its set bits, over bits already set or clear, and
// across a page boundary; the range emptied for good gives its page up.
TEST_F(SpbmTest, RangesKeepTheCountOverSetAndClearBits)
{
	sp_bitmap *bm = make(2 * PAGE_BITS);
	ASSERT_EQ(spbm_set_range(bm, 5, 36), 36u);
	EXPECT_EQ(page_private(bm->pt[0]), 36u);
	ASSERT_EQ(spbm_set_range(bm, 0, 64), 64u);   // over the 36 set already
	EXPECT_EQ(page_private(bm->pt[0]), 64u);
	spbm_unset_range(bm, 5, 36);
	EXPECT_EQ(page_private(bm->pt[0]), 28u);
	EXPECT_EQ(spbm_find_set(bm, 5, 63), 41u);
	ASSERT_EQ(spbm_set_range(bm, PAGE_BITS - 12, 40), 40u);
	EXPECT_EQ(page_private(bm->pt[0]), 40u);
	EXPECT_EQ(page_private(bm->pt[1]), 28u);
	expect_invariant(bm);
	spbm_unset_range(bm, 0, 2 * PAGE_BITS);
	EXPECT_EQ(filled_slots(bm), 0u);
	expect_invariant(bm);
}

TEST_F(SpbmTest, EachBitLandsInItsOwnSlotOnly)
{
	sp_bitmap *bm = make(3 * PAGE_BITS + 1);
	for (u64 b : {u64(0), PAGE_BITS - 1, PAGE_BITS, 2 * PAGE_BITS - 1, 2 * PAGE_BITS, 3 * PAGE_BITS - 1,
		      3 * PAGE_BITS}) {
		SCOPED_TRACE("bit " + std::to_string(b));
		ASSERT_EQ(spbm_set_bit(bm, b), 1);
		EXPECT_EQ(filled_slots(bm), 1u);
		EXPECT_NE(bm->pt[b / PAGE_BITS], nullptr);
		if (b > 0) {
			EXPECT_EQ(spbm_check_bit(bm, b - 1), 0);
		}
		if (b + 1 < bm->bits) {
			EXPECT_EQ(spbm_check_bit(bm, b + 1), 0);
		}
		ASSERT_EQ(spbm_unset_bit(bm, b), 1);
		EXPECT_EQ(filled_slots(bm), 0u);
		EXPECT_EQ(spbm_check_bit(bm, b), 0);
	}
}

TEST_F(SpbmTest, BitJOfByteKIsLeastSignificantFirst)
{
	sp_bitmap *bm = make(2 * PAGE_BITS);
	for (u64 b : {u64(0), u64(1), u64(7), u64(8), u64(15), u64(8 * 100 + 3), PAGE_BITS - 1, PAGE_BITS + 9}) {
		SCOPED_TRACE("bit " + std::to_string(b));
		ASSERT_EQ(spbm_set_bit(bm, b), 1);
		const u8 *bytes = page_bytes(bm->pt[b / PAGE_BITS]);
		size_t k = (b % PAGE_BITS) / 8;
		for (size_t i = 0; i < PAGE_SIZE; i++)
			ASSERT_EQ(bytes[i], i == k ? u8(1u << (b % 8)) : 0) << "byte " << i;
		ASSERT_EQ(spbm_unset_bit(bm, b), 1);
	}

	// Byte 5 of slot 0 spelled out bit by bit.
	for (int j = 0; j < 8; j++) {
		if (0xA5 & (1 << j)) {
			ASSERT_EQ(spbm_set_bit(bm, 8 * 5 + j), 1);
		}
	}
	EXPECT_EQ(page_bytes(bm->pt[0])[5], 0xA5);
	EXPECT_EQ(page_private(bm->pt[0]), 4u);
}

TEST_F(SpbmTest, CountFollowsTheSetBits)
{
	sp_bitmap *bm = make(PAGE_BITS);
	EXPECT_EQ(spbm_set_bit(bm, 10), 1);
	EXPECT_EQ(spbm_set_bit(bm, 10), 1);
	EXPECT_EQ(page_private(bm->pt[0]), 1u);
	EXPECT_EQ(spbm_set_bit(bm, 11), 1);
	EXPECT_EQ(page_private(bm->pt[0]), 2u);
	EXPECT_EQ(spbm_unset_bit(bm, 10), 1);
	EXPECT_EQ(spbm_unset_bit(bm, 10), 1);
	EXPECT_EQ(page_private(bm->pt[0]), 1u);
	EXPECT_EQ(spbm_check_bit(bm, 10), 0);
	EXPECT_EQ(spbm_check_bit(bm, 11), 1);
	expect_invariant(bm);
}

TEST_F(SpbmTest, ClearWithoutPageAllocatesNothing)
{
	sp_bitmap *bm = make(4 * PAGE_BITS);
	for (bool with_spare : {false, true}) {
		SCOPED_TRACE(with_spare ? "spare page held" : "no spare page");
		if (with_spare) {
			ASSERT_EQ(spbm_set_bit(bm, 5), 1);
			ASSERT_EQ(spbm_unset_bit(bm, 5), 1);
			ASSERT_NE(bm->cache, nullptr);
		}
		struct page *spare = bm->cache;
		uint64_t before = sim::mem::allocations_made();
		EXPECT_EQ(spbm_unset_bit(bm, 2 * PAGE_BITS + 7), 1);
		EXPECT_EQ(sim::mem::allocations_made(), before);
		EXPECT_EQ(bm->cache, spare);
		EXPECT_EQ(filled_slots(bm), 0u);
		EXPECT_EQ(spbm_check_bit(bm, 2 * PAGE_BITS + 7), 0);
	}
}

TEST_F(SpbmTest, SparePageMovesBetweenRanges)
{
	sp_bitmap *bm = make(4 * PAGE_BITS);
	ASSERT_EQ(spbm_set_bit(bm, 5), 1);
	struct page *a = bm->pt[0];
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(bm->cache, nullptr);
	EXPECT_EQ(live_of(Kind::page), 1u);

	// Emptying the range keeps its page as the spare.
	ASSERT_EQ(spbm_unset_bit(bm, 5), 1);
	EXPECT_EQ(bm->pt[0], nullptr);
	EXPECT_EQ(bm->cache, a);
	EXPECT_EQ(live_of(Kind::page), 1u);
	EXPECT_EQ(spbm_check_bit(bm, 5), 0);

	// The spare's contents are stale; the next set must zero it, and must
	// not need the allocator at all.
	memset(page_address(a), 0xff, PAGE_SIZE);
	sim::mem::fail_every(Kind::page);
	ASSERT_EQ(spbm_set_bit(bm, 3 * PAGE_BITS + 40), 1);
	sim::mem::clear_faults();
	EXPECT_EQ(bm->pt[3], a);
	EXPECT_EQ(bm->cache, nullptr);
	EXPECT_EQ(page_private(a), 1u);
	EXPECT_EQ(popcount_page(a), 1u);
	EXPECT_EQ(spbm_check_bit(bm, 3 * PAGE_BITS + 40), 1);
	EXPECT_EQ(spbm_check_bit(bm, 5), 0);

	// A set in a range that already has its page needs no page: nothing is
	// allocated and no spare appears.
	uint64_t before = sim::mem::allocations_made(Kind::page);
	ASSERT_EQ(spbm_set_bit(bm, 3 * PAGE_BITS + 41), 1);
	ASSERT_EQ(spbm_set_bit(bm, 3 * PAGE_BITS + 42), 1);
	EXPECT_EQ(sim::mem::allocations_made(Kind::page), before);
	EXPECT_EQ(bm->cache, nullptr);
	EXPECT_EQ(live_of(Kind::page), 1u);
	expect_invariant(bm);
}

TEST_F(SpbmTest, EmptiedPageIsFreedWhenSpareIsTaken)
{
	sp_bitmap *bm = make(2 * PAGE_BITS);
	ASSERT_EQ(spbm_set_bit(bm, 1), 1);               // page A into slot 0
	ASSERT_EQ(spbm_set_bit(bm, PAGE_BITS + 2), 1);   // page B into slot 1
	ASSERT_EQ(spbm_unset_bit(bm, PAGE_BITS + 2), 1); // B is the spare
	struct page *b = bm->cache;
	ASSERT_NE(b, nullptr);
	ASSERT_EQ(live_of(Kind::page), 2u);
	ASSERT_EQ(spbm_set_bit(bm, 2), 1);
	EXPECT_EQ(bm->cache, b);

	ASSERT_EQ(spbm_unset_bit(bm, 1), 1);
	EXPECT_NE(bm->pt[0], nullptr);
	ASSERT_EQ(spbm_unset_bit(bm, 2), 1);
	EXPECT_EQ(bm->pt[0], nullptr);
	EXPECT_EQ(bm->cache, b);
	EXPECT_EQ(live_of(Kind::page), 1u);
	EXPECT_FALSE(sim::in_atomic());
}

TEST_F(SpbmTest, PageAllocationFailureChangesNothing)
{
	sp_bitmap *bm = make(2 * PAGE_BITS);
	ASSERT_EQ(spbm_set_bit(bm, PAGE_BITS + 3), 1);
	ASSERT_EQ(bm->cache, nullptr);
	struct page *kept = bm->pt[1];

	sim::mem::fail_every(Kind::page);
	EXPECT_EQ(spbm_set_bit(bm, 5), 0);
	sim::mem::clear_faults();

	EXPECT_FALSE(sim::in_atomic()) << "failure path returned with the lock held";
	EXPECT_EQ(sim::log::entries().size(), 1u) << sim::log::dump();
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, err("SET BIT ALLOC PAGE FAILURE")));
	EXPECT_EQ(bm->pt[0], nullptr);
	EXPECT_EQ(bm->pt[1], kept);
	EXPECT_EQ(bm->cache, nullptr);
	EXPECT_EQ(page_private(kept), 1u);
	EXPECT_EQ(spbm_check_bit(bm, 5), 0);
	EXPECT_EQ(spbm_check_bit(bm, PAGE_BITS + 3), 1);
	EXPECT_EQ(live_of(Kind::page), 1u);

	// Nothing is stuck: the same set works once memory is back.
	EXPECT_EQ(spbm_set_bit(bm, 5), 1);
	EXPECT_EQ(spbm_check_bit(bm, 5), 1);
}

TEST_F(SpbmTest, CreationFailureLeavesNothingAllocated)
{
	// The record, then the slot array.
	for (uint64_t nth : {1, 2}) {
		SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
		sp_bitmap *const sentinel = reinterpret_cast<sp_bitmap *>(0x5a5a);
		sp_bitmap *bm = sentinel;
		uint64_t m = sim::mem::mark();
		uint64_t injected = sim::mem::failures_injected();
		sim::mem::fail_nth(nth);
		EXPECT_EQ(init_spbm(&bm, 1000000), 1);
		EXPECT_EQ(sim::mem::failures_injected(), injected + 1);
		sim::mem::clear_faults();
		EXPECT_EQ(bm, sentinel);
		EXPECT_TRUE(sim::mem::live_since(m).empty()) << sim::mem::describe(sim::mem::live_since(m));
	}
	EXPECT_TRUE(sim::log::entries().empty()) << sim::log::dump();

	// Sizes whose slot numbers would not fit in 32 bits are refused whole,
	// not built with a truncated slot array.
	for (u64 bits : {u64(0xffffffffULL) << 15, ~u64(0)}) {
		sp_bitmap *bm = nullptr;
		uint64_t before = sim::mem::allocations_made();
		EXPECT_EQ(init_spbm(&bm, bits), 1) << bits;
		EXPECT_EQ(bm, nullptr);
		EXPECT_EQ(sim::mem::allocations_made(), before);
	}
}

// Large devices on a fragmented machine: the slot array of a 16 TiB device
// of 4 KiB blocks is an order-9 allocation, and past 16 TiB it exceeds the
// largest kmalloc. Either is made, quietly, without contiguous memory.
TEST_F(SpbmTest, LargeDeviceBitmapsNeedNoContiguousMemory)
{
	for (u64 tib : {u64(16), u64(64)}) {
		SCOPED_TRACE(std::to_string(tib) + " TiB");
		sim::log::clear();
		sim::mem::fragment(3);
		const u64 bits = (tib << 40) / 4096 + 1;
		sp_bitmap *bm = make(bits);
		sim::mem::clear_faults();
		ASSERT_NE(bm, nullptr);
		EXPECT_EQ(bm->pages, (u32)((bits >> 15) + 1));
		EXPECT_TRUE(sim::log::entries().empty()) << sim::log::dump();
		ASSERT_EQ(spbm_set_bit(bm, bits - 1), 1);
		EXPECT_EQ(spbm_check_bit(bm, bits - 1), 1);
		EXPECT_EQ(spbm_check_bit(bm, 0), 0);
	}
}

// A hold keeps a range's page in its slot, so that a set there (from a
// completion, while no page can be had) costs nothing and cannot fail; the
// last of the range's holds and bits to go gives the page back as a clear
// does.
TEST_F(SpbmTest, HeldRangeTakesASetWithoutMemory)
{
	sp_bitmap *bm = make(2 * PAGE_BITS);
	ASSERT_EQ(spbm_hold(bm, PAGE_BITS + 7, GFP_NOIO), 1);
	struct page *p = bm->pt[1];
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(spbm_check_bit(bm, PAGE_BITS + 7), 0);
	ASSERT_EQ(spbm_hold(bm, PAGE_BITS + 9, GFP_NOIO), 1);
	EXPECT_EQ(bm->pt[1], p);

	sim::mem::fail_every(Kind::page);
	{
		sim::IrqScope irq;
		EXPECT_EQ(spbm_set_bit(bm, PAGE_BITS + 7), 1);
		spbm_unhold(bm, PAGE_BITS + 7);
	}
	sim::mem::clear_faults();
	EXPECT_EQ(spbm_check_bit(bm, PAGE_BITS + 7), 1);
	EXPECT_EQ(page_private(p), 2u);   // one bit, one hold

	spbm_unhold(bm, PAGE_BITS + 9);
	EXPECT_EQ(bm->pt[1], p);
	ASSERT_EQ(spbm_unset_bit(bm, PAGE_BITS + 7), 1);
	EXPECT_EQ(bm->pt[1], nullptr);
	EXPECT_EQ(bm->cache, p);
	expect_invariant(bm);

	// With no page to be had the hold fails and changes nothing; past the
	// end there is nothing to hold.
	ASSERT_EQ(spbm_set_bit(bm, 3), 1);   // the spare fills slot 0
	sim::mem::fail_every(Kind::page);
	EXPECT_EQ(spbm_hold(bm, PAGE_BITS + 1, GFP_NOIO), 0);
	EXPECT_EQ(bm->pt[1], nullptr);
	EXPECT_EQ(spbm_hold(bm, 2 * PAGE_BITS, GFP_NOIO), 1);
	spbm_unhold(bm, 2 * PAGE_BITS);
	sim::mem::clear_faults();
	expect_invariant(bm);
}

TEST_F(SpbmTest, MemoryIsOnePagePerRangeInUse)
{
	const u64 bits = (u64(1) << 28) + 1;
	sp_bitmap *bm = make(bits);
	ASSERT_EQ(bm->pages, 8193u);

	auto now = sim::mem::live_since(mark_);
	ASSERT_EQ(now.size(), 2u) << sim::mem::describe(now);
	size_t total = 0;
	for (const auto &a : now) {
		EXPECT_EQ(a.kind, Kind::kmalloc);
		total += a.size;
	}
	EXPECT_EQ(total, sizeof(sp_bitmap) + 8193 * sizeof(struct page *));

	// Two bits per range; the last range holds the single bit 2^28.
	const u32 ranges[] = {0, 1, 77, 800, 4096, 6000, 8191, 8192};
	auto first = [](u32 r) { return r == 8192 ? u64(1) << 28 : u64(r) * PAGE_BITS + r % 100; };
	auto second = [&](u32 r) { return r == 8192 ? first(r) : first(r) + 1; };
	for (u32 r : ranges)
		ASSERT_EQ(spbm_set_bit(bm, first(r)), 1) << r;
	EXPECT_EQ(live_of(Kind::page), std::size(ranges));

	// Second bits in the same ranges cost nothing.
	for (u32 r : ranges)
		ASSERT_EQ(spbm_set_bit(bm, second(r)), 1) << r;
	EXPECT_EQ(live_of(Kind::page), std::size(ranges));
	expect_invariant(bm);

	for (u32 r : ranges) {
		ASSERT_EQ(spbm_unset_bit(bm, first(r)), 1);
		ASSERT_EQ(spbm_unset_bit(bm, second(r)), 1);
	}
	EXPECT_EQ(filled_slots(bm), 0u);
	EXPECT_NE(bm->cache, nullptr);
	EXPECT_EQ(live_of(Kind::page), 1u);
}

TEST_F(SpbmTest, UsableFromInterruptContext)
{
	sp_bitmap *bm = make(2 * PAGE_BITS);
	{
		// A completion sets bits; the page allocation it may need must not
		// sleep (the model aborts on a sleeping call here).
		sim::IrqScope irq;
		EXPECT_EQ(spbm_set_bit(bm, 7), 1);
		EXPECT_EQ(spbm_set_bit(bm, PAGE_BITS + 7), 1);
		EXPECT_EQ(spbm_check_bit(bm, 7), 1);
		EXPECT_EQ(spbm_unset_bit(bm, 7), 1);
		EXPECT_EQ(spbm_unset_bit(bm, PAGE_BITS + 7), 1);
	}
	EXPECT_EQ(filled_slots(bm), 0u);
}

TEST_F(SpbmTest, ConcurrentSetClearCheckStaysConsistent)
{
	constexpr int THREADS = 4;
	constexpr int ROUNDS = 200;
	constexpr u64 OWN = 1024;      // bits per thread, spread over ranges 0-3
	constexpr u64 SHARED = 64;     // set by every thread, never cleared
	constexpr u64 TOGGLED = 64;    // set and cleared by every thread, range 4
	sp_bitmap *bm = make(5 * PAGE_BITS);

	// Residue t modulo 4 keeps the threads' own bits apart while they share
	// pages; the offsets stay below 4096 within each range.
	auto own = [](int t, u64 i) { return i * 4 + u64(t) + (i % 4) * PAGE_BITS; };
	auto shared = [](u64 j) { return (j % 4) * PAGE_BITS + 20000 + j; };
	auto toggled = [](u64 j) { return 4 * PAGE_BITS + 30000 + j; };

	std::barrier sync(THREADS);
	std::vector<int> faults(THREADS, 0);
	auto body = [&](int t) {
		for (int round = 0; round < ROUNDS; round++) {
			for (u64 i = 0; i < OWN; i += 7) {
				faults[t] += spbm_set_bit(bm, own(t, i)) != 1;
				faults[t] += spbm_check_bit(bm, own(t, i)) != 1;
			}
			for (u64 j = 0; j < SHARED; j++)
				faults[t] += spbm_set_bit(bm, shared(j)) != 1;
			for (u64 j = 0; j < TOGGLED; j++) {
				faults[t] += spbm_set_bit(bm, toggled(j)) != 1;
				faults[t] += spbm_unset_bit(bm, toggled((j + 1) % TOGGLED)) != 1;
			}
			for (u64 i = 0; i < OWN; i += 7) {
				faults[t] += spbm_unset_bit(bm, own(t, i)) != 1;
				faults[t] += spbm_check_bit(bm, own(t, i)) != 0;
			}
		}
		sync.arrive_and_wait();
		for (u64 j = 0; j < TOGGLED; j++)
			faults[t] += spbm_unset_bit(bm, toggled(j)) != 1;
		for (u64 i = 0; i < OWN; i++)
			if (i % 3 == 0)
				faults[t] += spbm_set_bit(bm, own(t, i)) != 1;
	};

	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++)
		threads.emplace_back([&, t] {
			if (t == 0) {
				// One of them runs as a completion would.
				sim::IrqScope irq;
				body(t);
			} else {
				body(t);
			}
		});
	for (auto &th : threads)
		th.join();

	for (int t = 0; t < THREADS; t++)
		EXPECT_EQ(faults[t], 0) << "thread " << t;
	u64 expected_ones = SHARED;
	for (int t = 0; t < THREADS; t++)
		for (u64 i = 0; i < OWN; i++) {
			int want = i % 3 == 0;
			expected_ones += want;
			ASSERT_EQ(spbm_check_bit(bm, own(t, i)), want) << "thread " << t << " bit " << i;
		}
	for (u64 j = 0; j < SHARED; j++)
		EXPECT_EQ(spbm_check_bit(bm, shared(j)), 1) << j;
	for (u64 j = 0; j < TOGGLED; j++)
		EXPECT_EQ(spbm_check_bit(bm, toggled(j)), 0) << j;

	expect_invariant(bm);
	EXPECT_EQ(bm->pt[4], nullptr);
	u64 counted = 0;
	for (u32 i = 0; i < bm->pages; i++)
		if (bm->pt[i])
			counted += page_private(bm->pt[i]);
	EXPECT_EQ(counted, expected_ones);
	EXPECT_EQ(live_of(Kind::page), filled_slots(bm) + (bm->cache ? 1 : 0));
	EXPECT_TRUE(sim::log::entries().empty()) << sim::log::dump();
}

// The bitmap's own rule, stricter than the kernel's: no page is allocated or
// freed while its lock is held. Its pages are GFP_ATOMIC, legal under a
// spinlock, so only the model's strict mode can see a break of the rule.
class StrictAllocs {
public:
	StrictAllocs() { sim::mem::set_forbid_alloc_under_spinlock(true); }
	~StrictAllocs() { sim::mem::set_forbid_alloc_under_spinlock(false); }
	StrictAllocs(const StrictAllocs &) = delete;
	StrictAllocs &operator=(const StrictAllocs &) = delete;
};

TEST_F(SpbmTest, SparePageTransitionsNeverAllocateOrFreeUnderTheLock)
{
	sp_bitmap *bm = make(3 * PAGE_BITS);
	StrictAllocs strict;
	auto pages_made = [] { return sim::mem::allocations_made(Kind::page); };

	// Set without a spare into an empty range: a fresh page for the slot.
	uint64_t before = pages_made();
	ASSERT_EQ(spbm_set_bit(bm, 5), 1);
	EXPECT_EQ(pages_made(), before + 1);
	struct page *a = bm->pt[0];
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(bm->cache, nullptr);

	// Set into a range that has its page: no page needed, none taken.
	ASSERT_EQ(spbm_set_bit(bm, 6), 1);
	EXPECT_EQ(pages_made(), before + 1);
	EXPECT_EQ(bm->cache, nullptr);
	EXPECT_EQ(bm->pt[0], a);

	// Another empty range, still without a spare: a fresh page again.
	ASSERT_EQ(spbm_set_bit(bm, PAGE_BITS + 1), 1);
	EXPECT_EQ(pages_made(), before + 2);
	struct page *spare = bm->pt[1];
	ASSERT_NE(spare, nullptr);

	// Clear of a range's last bit with no spare held: its page is the spare.
	ASSERT_EQ(spbm_unset_bit(bm, PAGE_BITS + 1), 1);
	EXPECT_EQ(bm->pt[1], nullptr);
	EXPECT_EQ(bm->cache, spare);
	EXPECT_EQ(live_of(Kind::page), 2u);

	// Set with a spare into an empty range: the spare fills it, no allocation.
	ASSERT_EQ(spbm_set_bit(bm, 2 * PAGE_BITS + 1), 1);
	EXPECT_EQ(pages_made(), before + 2);
	EXPECT_EQ(bm->pt[2], spare);
	EXPECT_EQ(bm->cache, nullptr);
	ASSERT_EQ(spbm_unset_bit(bm, 2 * PAGE_BITS + 1), 1);
	EXPECT_EQ(bm->cache, spare);

	// Clear of a range's last bit with the spare held: the page is freed.
	ASSERT_EQ(spbm_unset_bit(bm, 5), 1);
	ASSERT_EQ(spbm_unset_bit(bm, 6), 1);
	EXPECT_EQ(bm->pt[0], nullptr);
	EXPECT_EQ(bm->cache, spare);
	EXPECT_EQ(live_of(Kind::page), 1u);

	for (u64 bit : {u64(5), u64(6), PAGE_BITS + 1, 2 * PAGE_BITS + 1})
		EXPECT_EQ(spbm_check_bit(bm, bit), 0) << bit;
	EXPECT_EQ(pages_made(), before + 2);

	// Racing threads reach the remaining paths: a page allocated while
	// another thread refilled the spare, and freed once the lock is dropped.
	constexpr int THREADS = 4;
	std::barrier go(THREADS);
	std::vector<int> faults(THREADS, 0);
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++)
		threads.emplace_back([&, t] {
			go.arrive_and_wait();
			for (int round = 0; round < 300; round++) {
				const u64 bit = u64(round % 3) * PAGE_BITS + 100 + u64(t);
				faults[t] += spbm_set_bit(bm, bit) != 1;
				faults[t] += spbm_check_bit(bm, bit) != 1;
				faults[t] += spbm_unset_bit(bm, bit) != 1;
			}
		});
	for (auto &th : threads)
		th.join();
	for (int t = 0; t < THREADS; t++)
		EXPECT_EQ(faults[t], 0) << "thread " << t;
	EXPECT_EQ(filled_slots(bm), 0u);
	EXPECT_EQ(live_of(Kind::page), 1u);
}

TEST_F(SpbmTest, StrictModeCatchesAnAllocationUnderTheLock)
{
	// What the rule forbids, done by hand: without the strict mode the
	// model, like the kernel, accepts a GFP_ATOMIC allocation here.
	auto allocate_under_lock = [] {
		spinlock_t lock;
		spin_lock_init(&lock);
		unsigned long flags;
		spin_lock_irqsave(&lock, flags);
		void *p = kmalloc(64, GFP_ATOMIC);
		spin_unlock_irqrestore(&lock, flags);
		kfree(p);
	};
	allocate_under_lock();
	EXPECT_DEATH(
		{
			StrictAllocs strict;
			allocate_under_lock();
		},
		"BUG: allocation while holding a spinlock: kmalloc\\(GFP_ATOMIC\\)");
}

} // namespace
