// The change journal: what a daemon restart reads back, and what a torn or
// damaged file turns into (never silently fewer ranges).
#include <errors.h>
#include <fsutil.h>
#include <checksum.h>
#include <journal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

using namespace zsn::agent;

namespace {

// Runs a Journal against real files in a fresh directory per test: entries are appended, the
// journal is let go at the end of an inner block, the file is left alone or altered, and a second
// open shows what is read back. The path helper names the file of device 8:1, and the
// byte-flipping helper works on that file alone. Positions returned by the appends are kept and
// later used as span bounds or file offsets, so the order of the appends matters.
class JournalTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
		// pointer to a literal.
		char tmpl[] = "/tmp/zsn-journal-test-XXXXXX";
		ASSERT_NE(::mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
	}
	void TearDown() override
	{
		// With an error code passed in, a failed cleanup is ignored instead of throwing out of the
		// teardown.
		std::error_code ec;
		std::filesystem::remove_all(dir_, ec);
	}
	std::string path() const { return dir_ + "/" + Journal::file_name(8, 1); }
	uint64_t file_size() const { return std::filesystem::file_size(path()); }
	void corrupt(uint64_t off)
	{
		Fd fd(::open(path().c_str(), O_RDWR));
		uint8_t b = 0;
		ASSERT_EQ(::pread(fd.get(), &b, 1, (off_t)off), 1);
		// Flipping one bit changes the byte whatever it held, for example 0x01 becomes 0x41;
		// writing a fixed value might leave it as it was.
		b ^= 0x40;
		ASSERT_EQ(::pwrite(fd.get(), &b, 1, (off_t)off), 1);
	}
	std::string dir_;
};

TEST_F(JournalTest, ReopenReadsBackEveryEntryAndAppendsAfterThem)
{
	std::string uuid;
	uint64_t begin = 0, end_mark = 0, end = 0;
	{
		auto j = Journal::open(dir_, 8, 1);
		uuid = j->uuid();
		begin = j->append_snapshot_begin(0);
		j->append_ranges({{0, 8}, {100, 16}});
		end_mark = j->append_snapshot_end(3, begin, 1234);
		j->append_ranges({{7, 1}});
		j->append_note(EntryType::closed, "done");
		end = j->end();
	}
	auto j = Journal::open(dir_, 8, 1);
	EXPECT_EQ(j->uuid(), uuid);
	EXPECT_EQ(j->end(), end);
	EXPECT_EQ(j->last_type(), EntryType::closed);
	auto all = j->read(j->first(), j->end());
	ASSERT_EQ(all.size(), 5u);
	EXPECT_EQ(all[0].type, EntryType::snapshot_begin);
	EXPECT_EQ(all[1].ranges, (std::vector<SectorRange>{{0, 8}, {100, 16}}));
	EXPECT_EQ(all[2].pos, end_mark);
	EXPECT_EQ(all[2].session_id, 3);
	EXPECT_EQ(all[2].begin_pos, begin);
	EXPECT_EQ(all[2].time, 1234u);
	EXPECT_EQ(all[3].ranges, (std::vector<SectorRange>{{7, 1}}));
	EXPECT_EQ(all[4].text, "done");
	for (size_t i = 1; i < all.size(); i++)
		EXPECT_EQ(all[i].seq, all[i - 1].seq + 1);

	// A span is exactly the entries between two marks.
	auto span = j->span(begin, end_mark);
	EXPECT_EQ(span.ranges, (std::vector<SectorRange>{{0, 8}, {100, 16}}));
	EXPECT_TRUE(span.breaks.empty());
	EXPECT_EQ(j->span(end_mark, j->end()).ranges, (std::vector<SectorRange>{{7, 1}}));

	// Ranges wait in memory for the next entry, at the position given.
	uint64_t next = j->append_ranges({{9, 9}});
	EXPECT_EQ(next, end);
	EXPECT_EQ(j->read(next, j->end()).at(0).seq, all.back().seq + 1);
	EXPECT_EQ(j->span(next, j->end()).ranges, (std::vector<SectorRange>{{9, 9}}));
}

// A break drops the ranges before it (nothing before a break serves an
// incremental); the marks stay where they were, so a base's begin mark
// still names an entry, and the span from it holds the break.
TEST_F(JournalTest, BreakDropsTheRangesBeforeItAndKeepsThePositions)
{
	uint64_t begin = 0, end_mark = 0, brk = 0;
	{
		auto j = Journal::open(dir_, 8, 1);
		begin = j->append_snapshot_begin(0);
		j->append_ranges({{0, 8}});
		end_mark = j->append_snapshot_end(3, begin, 1234);
		for (uint64_t i = 0; i < 1000; i++) {
			std::vector<SectorRange> v;
			for (uint64_t k = 0; k < 20; k++)
				v.push_back(SectorRange{(i * 20 + k) * 16, 8});
			j->append_ranges(v);
			j->append_snapshot_begin(0);   // each its own entry
		}
		uint64_t before = file_size();
		brk = j->append_break("lost");
		EXPECT_LT(file_size(), before / 4) << "the ranges before the break stayed";
		auto s = j->span(begin, j->end());
		ASSERT_EQ(s.breaks.size(), 1u);
		EXPECT_EQ(s.breaks[0].pos, brk);
		EXPECT_TRUE(s.ranges.empty());
		j->append_ranges({{5, 5}});
		j->append_note(EntryType::closed, "done");
	}
	auto j = Journal::open(dir_, 8, 1);
	auto all = j->read(j->first(), j->end());
	ASSERT_GE(all.size(), 3u);
	EXPECT_EQ(all[0].pos, begin);
	EXPECT_EQ(all[1].pos, end_mark);
	EXPECT_EQ(all[1].time, 1234u);
	size_t ranges = 0;
	for (const JournalEntry &e : all)
		ranges += e.type == EntryType::ranges;
	EXPECT_EQ(ranges, 1u);
	EXPECT_EQ(j->span(brk, j->end()).ranges, (std::vector<SectorRange>{{5, 5}}));
	EXPECT_EQ(j->health().state, "broken");
}

// Many writes over a small area: the file grows with the area and the
// marks, not with the writes, and each interval holds exactly the union
// of what was recorded in it.
TEST_F(JournalTest, SizeFollowsTheChangedAreaNotTheWrites)
{
	auto j = Journal::open(dir_, 8, 1);
	uint32_t x = 1;
	std::vector<SectorRange> raw;
	uint64_t from = j->append_snapshot_begin(0);
	const int intervals = 20, writes = 20000;
	for (int n = 0; n < intervals; n++) {
		for (int i = 0; i < writes; i++) {
			x = x * 1103515245u + 12345u;
			SectorRange r{(x >> 8) % 4096 * 8, 8 * (1 + (x & 3))};   // within 16 MiB
			raw.push_back(r);
			j->append_ranges({r});
		}
		uint64_t b = j->append_snapshot_begin(0);
		uint64_t e = j->append_snapshot_end(n + 1, b, 1000 + n);
		EXPECT_EQ(merge_ranges(j->span(from, e).ranges, 1u << 30), merge_ranges(raw, 1u << 30)) << n;
		from = b;
		raw.clear();
	}
	// 16 MiB in 4 KiB pieces is at most 2048 extents (32 KiB) an interval.
	EXPECT_LT(file_size(), 64u + intervals * (2 * 64 + 2048 * 16 + 32)) << "records kept one by one";
}

// Past the limit an interval's extents are joined across the smallest
// gaps: fewer, and still covering every sector recorded.
TEST_F(JournalTest, AnIntervalKeepsAtMostItsLimitOfExtents)
{
	auto j = Journal::open(dir_, 8, 1);
	std::vector<SectorRange> raw;
	for (uint64_t i = 0; i < 200000; i++)
		raw.push_back(SectorRange{i * 2 + (i % 7 == 0), 1});
	uint64_t p = j->append_ranges(raw);
	j->append_snapshot_begin(0);
	auto e = j->read(p, j->end()).at(0);
	ASSERT_EQ(e.type, EntryType::ranges);
	EXPECT_LE(e.ranges.size(), 65536u);
	std::vector<SectorRange> got = merge_ranges(e.ranges, 1u << 30);
	for (const SectorRange &r : raw) {
		auto it = std::upper_bound(got.begin(), got.end(), r.start,
					   [](uint64_t s, const SectorRange &g) { return s < g.start; });
		ASSERT_NE(it, got.begin()) << r.start;
		--it;
		EXPECT_LE(r.start + r.count, it->start + it->count) << r.start << " not covered";
	}
}

// A journal in the older layout, where a position is the file offset,
// loads with every position kept, and goes on from there.
TEST_F(JournalTest, OlderLayoutLoadsWithItsPositions)
{
	std::vector<uint8_t> f(64, 0);
	std::memcpy(f.data(), "ZSNJRNL1", 8);
	for (int i = 0; i < 16; i++)
		f[8 + i] = (uint8_t)(0xA0 + i);
	auto put = [](uint8_t *p, uint64_t v, int n) { std::memcpy(p, &v, (size_t)n); };
	put(f.data() + 24, 8, 4);
	put(f.data() + 28, 1, 4);
	uint32_t c = crc32c(f.data(), 60);
	put(f.data() + 60, c, 4);
	std::vector<uint64_t> pos;
	auto entry = [&](uint16_t type, std::vector<uint64_t> words) {
		pos.push_back(f.size());
		std::vector<uint8_t> h(24, 0), p(words.size() * 8);
		for (size_t i = 0; i < words.size(); i++)
			std::memcpy(p.data() + i * 8, &words[i], 8);
		put(h.data(), 0x314A455AU, 4);
		put(h.data() + 4, type, 2);
		put(h.data() + 8, p.size(), 4);
		put(h.data() + 16, pos.size(), 8);
		uint32_t k = crc32c(h.data() + 4, 8);
		k = crc32c(h.data() + 16, 8, k);
		k = crc32c(p.data(), p.size(), k);
		put(h.data() + 12, k, 4);
		f.insert(f.end(), h.begin(), h.end());
		f.insert(f.end(), p.begin(), p.end());
	};
	entry(3, {0, 100});                  // snapshot begin
	entry(1, {16, 8, 64, 8});            // ranges
	entry(4, {2, 100, pos[0]});          // snapshot end
	entry(1, {200, 8});
	{
		Fd fd(::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
		ASSERT_EQ(::write(fd.get(), f.data(), f.size()), (ssize_t)f.size());
	}
	for (int round = 0; round < 2; round++) {
		auto j = Journal::open(dir_, 8, 1);
		EXPECT_EQ(j->damage(), "");
		EXPECT_EQ(j->uuid(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
		auto all = j->read(pos[0], j->end());
		ASSERT_GE(all.size(), 4u);
		for (size_t i = 0; i < 4; i++)
			EXPECT_EQ(all[i].pos, pos[i]) << i;
		EXPECT_EQ(all[2].begin_pos, pos[0]);
		EXPECT_EQ(j->span(pos[0], pos[2]).ranges, (std::vector<SectorRange>{{16, 8}, {64, 8}}));
		if (round == 0) {
			EXPECT_EQ(j->end(), f.size());
			j->append_ranges({{300, 8}});
			j->append_note(EntryType::closed, "done");
		} else {
			EXPECT_EQ(all.at(4).ranges, (std::vector<SectorRange>{{300, 8}}));
			EXPECT_EQ(all.at(4).pos, f.size());
		}
	}
}

TEST_F(JournalTest, TornTailIsCutAndReplacedByABreak)
{
	uint64_t good_end = 0, begin = 0;
	{
		auto j = Journal::open(dir_, 8, 1);
		begin = j->append_snapshot_begin(0);
		j->append_ranges({{1, 1}});
		j->append_snapshot_end(1, begin, 5);
		good_end = j->end();
	}
	{
		// Half an entry, as a crash in the middle of an append leaves it.
		Fd fd(::open(path().c_str(), O_WRONLY | O_APPEND));
		const char junk[13] = {0x5A, 0x45, 0x4A, 0x32, 1, 0, 0, 0, 64, 0, 0, 0, 7};
		ASSERT_EQ(::write(fd.get(), junk, sizeof(junk)), (ssize_t)sizeof(junk));
	}
	auto j = Journal::open(dir_, 8, 1);
	auto all = j->read(j->first(), j->end());
	// The marks stay; the break takes the ranges before it.
	ASSERT_EQ(all.size(), 3u);
	EXPECT_EQ(all[0].pos, begin);
	EXPECT_EQ(all[1].type, EntryType::snapshot_end);
	EXPECT_EQ(all[2].type, EntryType::brk);
	EXPECT_EQ(all[2].pos, good_end);
	// Said, not repaired silently: the status shows it.
	EXPECT_NE(j->damage().find("damaged at position " + std::to_string(good_end)), std::string::npos) << j->damage();
	EXPECT_EQ(j->health().state, "damaged");
	EXPECT_NE(j->health().reason.find("13 bytes"), std::string::npos) << j->health().reason;
}

TEST_F(JournalTest, DamagedEntryIsRefusedNotSkipped)
{
	uint64_t first = 0, mark = 0, second = 0;
	{
		auto j = Journal::open(dir_, 8, 1);
		first = j->append_ranges({{1, 1}});
		mark = j->append_snapshot_begin(1);
		second = j->append_ranges({{2, 2}});
		j->append_snapshot_begin(2);
		j->append_ranges({{3, 3}});
		j->append_snapshot_begin(3);
		// Read through a journal that is open: the flipped byte must show
		// at the next read, not only at the next open. (No entry was
		// dropped: positions are file offsets here.)
		corrupt(second + 32 + 3);
		try {
			j->span(first, j->end());
			FAIL() << "a damaged entry was read";
		} catch (const AgentError &e) {
			EXPECT_EQ(e.exit(), Exit::needs_full);
			EXPECT_NE(std::string(e.what()).find("damaged"), std::string::npos) << e.what();
		}
		EXPECT_NO_THROW(j->span(first, second));
	}
	// Opening cuts from the damage on and says so with a break.
	auto j = Journal::open(dir_, 8, 1);
	auto all = j->read(j->first(), j->end());
	ASSERT_EQ(all.size(), 2u);
	EXPECT_EQ(all[0].pos, mark);
	EXPECT_EQ(all[1].type, EntryType::brk);
	EXPECT_EQ(all[1].pos, second);
}

TEST_F(JournalTest, PositionInsideAnEntryIsRefused)
{
	auto j = Journal::open(dir_, 8, 1);
	uint64_t p = j->append_ranges({{1, 1}, {5, 5}});
	j->append_note(EntryType::opened, "x");
	j->append_ranges({{20, 1}});
	for (uint64_t bad : {p + 8, p + 32, (uint64_t)0, j->end() + 64}) {
		try {
			j->span(bad, j->end() + 128);
			ADD_FAILURE() << "position " << bad << " was taken for an entry";
		} catch (const AgentError &e) {
			EXPECT_EQ(e.exit(), Exit::needs_full) << bad;
		}
	}
	EXPECT_EQ(j->span(p, j->end() + 128).ranges.size(), 3u);
}

TEST_F(JournalTest, BreaksInARowAreOneBreak)
{
	auto j = Journal::open(dir_, 8, 1);
	uint64_t b1 = j->append_break("a");
	// The second break adds no entry: the call returns the position of the first, and the text "b"
	// is dropped.
	EXPECT_EQ(j->append_break("b"), b1);
	// A range between them ends the run, so the next break gets an entry of its own.
	j->append_ranges({{1, 1}});
	uint64_t b2 = j->append_break("c");
	EXPECT_GT(b2, b1);
	auto s = j->span(j->first(), j->end());
	ASSERT_EQ(s.breaks.size(), 2u);
	EXPECT_EQ(s.breaks[0].text, "a");
	EXPECT_EQ(s.breaks[1].text, "c");
}

// A journal that is not this device's is kept aside, whole, and a new one
// started: its records prove nothing about this device.
TEST_F(JournalTest, JournalOfAnotherDeviceIsMovedAside)
{
	std::string uuid;
	{
		auto j = Journal::open(dir_, 8, 1);
		j->append_ranges({{1, 1}});
		uuid = j->uuid();
	}
	std::string other = dir_ + "/" + Journal::file_name(8, 2);
	// The name now says 8:2 while the content was written for 8:1, so the mismatch can only be
	// found from what the file holds.
	std::filesystem::rename(path(), other);
	auto size = std::filesystem::file_size(other);
	auto j = Journal::open(dir_, 8, 2);
	EXPECT_NE(j->damage().find("belongs to device 8:1"), std::string::npos) << j->damage();
	EXPECT_NE(j->uuid(), uuid);
	EXPECT_EQ(j->health().state, "damaged");
	size_t aside = 0;
	for (auto &e : std::filesystem::directory_iterator(dir_))
		if (e.path().filename().string().rfind(Journal::file_name(8, 2) + ".damaged-", 0) == 0) {
			aside++;
			// An equal size shows that the old file was moved without being cut.
			EXPECT_EQ(std::filesystem::file_size(e.path()), size);
		}
	EXPECT_EQ(aside, 1u);
	// With false as the last argument, a device without a journal gives null.
	EXPECT_EQ(Journal::open(dir_, 9, 9, false), nullptr);
}

TEST_F(JournalTest, SetFindsJournalsByDevice)
{
	{
		JournalSet s(dir_);
		s.get(8, 1)->append_ranges({{1, 1}});
		s.get(8, 2)->append_break("x");
	}
	// A new set knows nothing of the first one, so both journals must be found from the directory.
	JournalSet s(dir_);
	auto all = s.open_existing();
	ASSERT_EQ(all.size(), 2u);
	EXPECT_EQ(s.get(8, 2, false)->last_type(), EntryType::brk);
	EXPECT_EQ(s.get(8, 3, false), nullptr);
}

} // namespace
