// The two staging windows: reads served from the read window, writes
// gathered in the write window, and what reaches the file when.
#include "kfc_fixture.h"

namespace kfc_test {
namespace {

using sim::files::file_of;

TEST_F(KfcTest, EightSectorsOfOneBlockCostOneFileRead)
{
	auto *h = make_file(3 * 4096);
	auto ub = window(map_user(4096), 4096);
	for (int i = 0; i < 8; i++) {
		const loff_t p = 4096 + i * 512;
		auto bv = segment(512, 1024);
		ASSERT_EQ(bvec_to_file_f_op(0, file_of(h), &ub, &bv, p), 512) << "sector " << i;
		EXPECT_EQ(mismatch(bv, p, 0), -1) << "sector " << i;
	}
	auto calls = sim::files::calls(h);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].pos, 4096);
	EXPECT_EQ(calls[0].len, 4096u);
	EXPECT_EQ(ub.pos, 4096);
	EXPECT_EQ(ub.file_pos, 8192);
	EXPECT_EQ(ub.dirty, 0);
}

struct ReadCase {
	const char *name;
	loff_t p;
	unsigned n;
	unsigned page_off;
	size_t file_reads; // added by this read
	loff_t start;      // first byte the window then holds
};

TEST_F(KfcTest, ReadHitsAndMisses)
{
	// The window holds [4096, 8192) of a 16 KiB file before every case.
	const ReadCase cases[] = {
		{"whole window", 4096, 4096, 0, 0, 4096},
		{"last sector", 7680, 512, 3584, 0, 4096},
		{"unaligned inside", 5000, 100, 17, 0, 4096},
		{"starts before", 3584, 512, 0, 1, 3584},
		{"crosses the end", 7680, 1024, 512, 1, 7680},
		{"just past the end", 8192, 512, 0, 1, 8192},
	};
	auto *h = make_file(4 * 4096);
	char *buf = map_user(4096);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto ub = window(buf, 4096);
		ASSERT_EQ(populate_ub(file_of(h), &ub, 4096, 4096), 4096);
		sim::files::reset_calls(h);

		auto bv = segment(c.n, c.page_off);
		EXPECT_EQ(bvec_buffered_read(file_of(h), &ub, &bv, c.p), (ssize_t)c.n);
		EXPECT_EQ(mismatch(bv, c.p, 0), -1);
		EXPECT_EQ(reads(h), c.file_reads);
		EXPECT_EQ(ub.file_pos - ub.pos, c.start);
		EXPECT_EQ(ub.file_pos, c.start + 4096);
	}
}

struct EofCase {
	const char *name;
	loff_t p;
	unsigned n;
	bool unreadable;  // the file's bytes there cannot be read
	const char *log;  // the read failure, when unreadable
};

// A window read from 4096 of a 5 KiB file gets the 1024 bytes there. What
// the file has not grown over reads as zeros (the worker's slots past its
// end); a read that falls short for another reason fails.
TEST_F(KfcTest, ReadsAtEndOfFileNeedOnlyTheSegmentAndBeyondItReadZeros)
{
	const EofCase cases[] = {
		{"first sector of the tail", 4096, 512, false, nullptr},
		{"the whole tail", 4096, 1024, false, nullptr},
		{"last sector", 4608, 512, false, nullptr},
		{"past the tail", 4096, 2048, false, nullptr},
		{"at end of file", 5120, 512, false, nullptr},
		{"far past the end", 3 * 4096, 4096, false, nullptr},
		{"unreadable tail", 4096, 512, true,
		 "zsn: ERROR: An error occurred while reading from file: offset 4096, length 4096, got -5, "
		 "needed 512\n"},
	};
	auto *h = make_file(5120);
	char *buf = map_user(4096);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		sim::log::clear();
		if (c.unreadable)
			sim::files::fail_reads(h, 4096, 1024);
		auto ub = window(buf, 4096);
		auto bv = segment(c.n, 0, 0, 7);
		const ssize_t got = bvec_to_file_f_op(0, file_of(h), &ub, &bv, c.p);
		sim::files::clear_faults(h);
		if (!c.unreadable) {
			EXPECT_EQ(got, (ssize_t)c.n);
			const loff_t in_file = c.p < 5120 ? std::min<loff_t>(5120 - c.p, c.n) : 0;
			for (unsigned i = 0; i < c.n; i++) {
				const uint8_t want = (loff_t)i < in_file ? pattern(c.p + i) : 0;
				if (bytes(bv)[i] != want) {
					ADD_FAILURE() << "byte " << i;
					break;
				}
			}
			EXPECT_EQ(ub.file_pos, std::max<loff_t>(5120, c.p + c.n));
			EXPECT_EQ(ub.file_pos - ub.pos, c.p);
			EXPECT_TRUE(sim::log::entries().empty()) << sim::log::dump();
			continue;
		}
		EXPECT_EQ(got, 0);
		auto log = sim::log::entries();
		ASSERT_EQ(log.size(), 2u) << sim::log::dump();
		EXPECT_EQ(log[0].level, sim::log::ERR);
		EXPECT_EQ(log[0].text, c.log);
		EXPECT_EQ(log[1].text, "zsn: ERROR: An error occurred while reading from backing buffer!\n");
		// A failed refill leaves the window as it was: holding nothing.
		EXPECT_EQ(ub.pos, 0);
		EXPECT_EQ(ub.file_pos, 0);
	}
}

TEST_F(KfcTest, ConsecutiveBlockWritesReachTheFileAsOneWindowWrite)
{
	auto *h = make_file(0);
	char *buf = map_user(4 * 4096);
	auto ub = window(buf, 4 * 4096);
	for (int b = 0; b < 4; b++) {
		auto bv = segment(4096, 0, b * 4096, 1);
		ASSERT_EQ(bvec_to_file_f_op(1, file_of(h), &ub, &bv, b * 4096), 4096);
		EXPECT_EQ(writes(h), b < 3 ? 0u : 1u) << "after block " << b;
	}
	auto w = writes_list(h);
	ASSERT_EQ(w.size(), 1u);
	EXPECT_EQ(w[0].pos, 0);
	EXPECT_EQ(w[0].len, 4u * 4096);
	EXPECT_EQ(file_mismatch(h, 0, 4 * 4096, 1), -1);
	// Full and written back: kept as a clean copy.
	EXPECT_EQ(ub.pos, 4 * 4096);
	EXPECT_EQ(ub.file_pos, 4 * 4096);
	EXPECT_EQ(ub.dirty, 0);

	// The next block starts the window afresh at its first byte.
	auto next = segment(4096, 0, 4 * 4096, 2);
	ASSERT_EQ(bvec_to_file_f_op(1, file_of(h), &ub, &next, 4 * 4096), 4096);
	EXPECT_EQ(writes(h), 1u);
	EXPECT_EQ(ub.pos, 4096);
	EXPECT_EQ(ub.file_pos, 5 * 4096);
	EXPECT_EQ(ub.dirty, 1);
	EXPECT_EQ(ub.used, 1);
	EXPECT_EQ(std::memcmp(buf, bytes(next), 4096), 0);
}

struct PlaceCase {
	const char *name;
	loff_t p;
	unsigned n;
	bool writes_back; // the held block goes to the file first
	int pos;
	loff_t file_pos;
};

TEST_F(KfcTest, WritePlacementInTheWriteWindow)
{
	// Before every case the window (16 KiB) holds one dirty block at 8192.
	const PlaceCase cases[] = {
		{"starts before the window", 4096, 4096, true, 4096, 8192},
		{"one sector before", 7680, 512, true, 512, 8192},
		{"beyond the end", 16384, 4096, true, 4096, 20480},
		{"contiguous", 12288, 4096, false, 8192, 16384},
		{"at the start", 8192, 512, false, 4096, 12288},
		{"fully inside", 8704, 512, false, 4096, 12288},
		{"over the end", 10240, 4096, false, 6144, 14336},
	};
	char *buf = map_user(4 * 4096);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto *h = make_file(8 * 4096);
		struct file *f = file_of(h);
		auto ub = window(buf, 4 * 4096);
		auto first = segment(4096, 0, 8192, 1);
		ASSERT_EQ(bvec_buffered_write(f, &ub, &first, 8192), 4096);
		ASSERT_EQ(writes(h), 0u);

		auto bv = segment(c.n, 4096 - c.n, c.p, 2);
		EXPECT_EQ(bvec_buffered_write(f, &ub, &bv, c.p), (ssize_t)c.n);
		auto w = writes_list(h);
		if (c.writes_back) {
			ASSERT_EQ(w.size(), 1u);
			EXPECT_EQ(w[0].pos, 8192);
			EXPECT_EQ(w[0].len, 4096u);
		} else {
			EXPECT_TRUE(w.empty());
		}
		EXPECT_EQ(ub.pos, c.pos);
		EXPECT_EQ(ub.file_pos, c.file_pos);
		EXPECT_EQ(ub.dirty, 1);

		// Whatever the placement, the file ends up with both writes, the
		// second one on top.
		const int held = ub.pos;
		EXPECT_EQ(flush_ub(f, &ub, 1), held);
		auto data = sim::files::read_back(h, 0, 8 * 4096);
		ASSERT_EQ(data.size(), 8u * 4096);
		for (loff_t off = 0; off < 8 * 4096; off++) {
			int version = (off >= c.p && off < c.p + c.n) ? 2 : (off >= 8192 && off < 12288) ? 1 : 0;
			if (data[off] != pattern(off, version)) {
				ADD_FAILURE() << "file byte " << off << " is not version " << version;
				break;
			}
		}
	}
}

TEST_F(KfcTest, FlushOfACleanOrEmptyWindowDoesNothing)
{
	auto *h = make_file(4096);
	char *buf = map_user(8192);
	auto clean = window(buf, 8192);
	ASSERT_EQ(populate_ub(file_of(h), &clean, 0, 512), 4096);
	EXPECT_EQ(flush_ub(file_of(h), &clean, 1), 0);
	EXPECT_EQ(clean.pos, 4096); // not even reset
	auto empty = window(buf, 8192);
	empty.dirty = 1;
	EXPECT_EQ(flush_ub(file_of(h), &empty, 1), 0);
	EXPECT_EQ(writes(h), 0u);
}

} // namespace
} // namespace kfc_test
