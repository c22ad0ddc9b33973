// The incremental's range merge: what it copies must cover every recorded
// sector inside the device and nothing outside it.
#include <extents.h>

#include <gtest/gtest.h>

#include <random>
#include <set>

using zsn::agent::merge_ranges;
using zsn::agent::SectorRange;
using zsn::agent::total_sectors;

namespace {

// Checks merge_ranges in two ways: against a table of named inputs with their exact answers, and
// against random inputs whose sectors are also gathered one by one in a std::set. Ranges are a
// start and a count, in sectors. The table pins order, clipping, overflow and alignment, while the
// random rounds leave the alignment argument out.
struct MergeCase {
	const char *what;
	std::vector<SectorRange> in;
	uint64_t device;
	// Ranges grow outward to multiples of this: with 8, {30, 3} covers 30 to 32 and becomes {24,
	// 16}. With 1 nothing grows.
	uint64_t align;
	std::vector<SectorRange> want;
};

class MergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, MergesAsExpected)
{
	const MergeCase &c = GetParam();
	EXPECT_EQ(merge_ranges(c.in, c.device, c.align), c.want) << c.what;
}

// Adding to a start near this value wraps: (kMax - 1) + 4 is 2, which would look like a range
// inside the device.
const uint64_t kMax = ~0ULL;

// Widening comes before the cut at the device's end: {997, 4} grows to 992 up to 1008, then stops
// at 1001, which leaves 9 sectors.
INSTANTIATE_TEST_SUITE_P(
	Cases, MergeTest,
	::testing::Values(
		MergeCase{"overlapping", {{10, 10}, {15, 10}, {12, 2}}, 1000, 1, {{10, 15}}},
		MergeCase{"adjacent ranges join", {{0, 8}, {8, 8}, {16, 1}}, 1000, 1, {{0, 17}}},
		MergeCase{"gap of one sector stays", {{0, 8}, {9, 8}}, 1000, 1, {{0, 8}, {9, 8}}},
		MergeCase{"unsorted", {{500, 5}, {3, 4}, {100, 1}, {2, 1}}, 1000, 1, {{2, 5}, {100, 1}, {500, 5}}},
		MergeCase{"duplicates", {{7, 3}, {7, 3}, {7, 3}}, 1000, 1, {{7, 3}}},
		MergeCase{"contained", {{0, 100}, {10, 5}, {99, 1}}, 1000, 1, {{0, 100}}},
		MergeCase{"empty ranges vanish", {{5, 0}, {6, 0}}, 1000, 1, {}},
		MergeCase{"range crossing the end is cut", {{990, 20}}, 1000, 1, {{990, 10}}},
		MergeCase{"range starting at the end is dropped", {{1000, 8}, {2000, 1}}, 1000, 1, {}},
		MergeCase{"last sector kept", {{999, 1}}, 1000, 1, {{999, 1}}},
		MergeCase{"count that would overflow", {{4, kMax}, {kMax - 1, 4}}, 1000, 1, {{4, 996}}},
		MergeCase{"widened to pages", {{9, 1}, {30, 3}}, 1000, 8, {{8, 8}, {24, 16}}},
		MergeCase{"widening joins neighbours", {{1, 1}, {14, 1}}, 1000, 8, {{0, 16}}},
		MergeCase{"widening stops at an odd end", {{997, 4}}, 1001, 8, {{992, 9}}},
		MergeCase{"widened range at the end of a page-sized device", {{1020, 2}}, 1024, 8, {{1016, 8}}}),
	[](const ::testing::TestParamInfo<MergeCase> &i) {
		std::string n = i.param.what;
		// Test names may hold only letters, digits and underscores, so two descriptions must not
		// differ in punctuation alone.
		for (char &ch : n)
			if (!isalnum((unsigned char)ch))
				ch = '_';
		return n;
	});

// Against a sector set: the result covers exactly the recorded sectors
// inside the device, sorted and disjoint with gaps between ranges.
TEST(MergeRandom, CoversExactlyTheRecordedSectors)
{
	// The fixed seed gives the same inputs on every run, so a failing round can be repeated.
	std::mt19937_64 rng(5);
	for (int round = 0; round < 200; round++) {
		const uint64_t device = 1 + rng() % 3000;
		std::vector<SectorRange> in;
		std::set<uint64_t> want;
		int n = (int)(rng() % 40);
		for (int i = 0; i < n; i++) {
			// Starts reach 3099 and counts may be 0, so empty ranges and ranges across or past the
			// end turn up too.
			SectorRange r{rng() % 3100, rng() % 90};
			in.push_back(r);
			for (uint64_t s = r.start; s < r.start + r.count; s++)
				if (s < device)
					want.insert(s);
		}
		auto out = merge_ranges(in, device);
		std::set<uint64_t> got;
		for (size_t i = 0; i < out.size(); i++) {
			ASSERT_GT(out[i].count, 0u);
			if (i) {
				// Strictly greater, because {0, 8} followed by {8, 8} touch and should have been
				// joined.
				ASSERT_GT(out[i].start, out[i - 1].start + out[i - 1].count) << "not merged or not sorted";
			}
			for (uint64_t s = out[i].start; s < out[i].start + out[i].count; s++)
				got.insert(s);
		}
		ASSERT_EQ(got, want) << "round " << round;
		ASSERT_EQ(total_sectors(out), want.size());
	}
}

} // namespace
