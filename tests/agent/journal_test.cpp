// The change journal: what a daemon restart reads back, and what a torn or
// damaged file turns into (never silently fewer ranges).
#include <errors.h>
#include <fsutil.h>
#include <journal.h>

#include <gtest/gtest.h>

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
		// The end mark stores the position of its begin mark, which is checked after the reopen.
		end_mark = j->append_snapshot_end(3, begin, 1234);
		j->append_ranges({{7, 1}});
		j->append_break("lost");
		end = j->end();
	}
	auto j = Journal::open(dir_, 8, 1);
	EXPECT_EQ(j->uuid(), uuid);
	EXPECT_EQ(j->end(), end);
	EXPECT_EQ(j->last_type(), EntryType::brk);
	auto all = j->read(j->first(), j->end());
	ASSERT_EQ(all.size(), 5u);
	EXPECT_EQ(all[0].type, EntryType::snapshot_begin);
	EXPECT_EQ(all[1].ranges, (std::vector<SectorRange>{{0, 8}, {100, 16}}));
	EXPECT_EQ(all[2].pos, end_mark);
	EXPECT_EQ(all[2].session_id, 3);
	EXPECT_EQ(all[2].begin_pos, begin);
	EXPECT_EQ(all[2].time, 1234u);
	EXPECT_EQ(all[4].text, "lost");
	for (size_t i = 1; i < all.size(); i++)
		EXPECT_EQ(all[i].seq, all[i - 1].seq + 1);

	// A span is exactly the entries between two marks.
	auto span = j->span(begin, end_mark);
	EXPECT_EQ(span.ranges, (std::vector<SectorRange>{{0, 8}, {100, 16}}));
	EXPECT_TRUE(span.breaks.empty());
	// The break was appended after the end mark, so only this second span may report it.
	EXPECT_EQ(j->span(end_mark, j->end()).breaks.size(), 1u);

	// An append returns the position of its new entry, which is the end of the journal before the
	// call.
	uint64_t next = j->append_ranges({{9, 9}});
	EXPECT_EQ(next, end);
	EXPECT_EQ(j->read(next, j->end()).at(0).seq, all.back().seq + 1);
}

TEST_F(JournalTest, TornTailIsCutAndReplacedByABreak)
{
	uint64_t good_end = 0;
	{
		auto j = Journal::open(dir_, 8, 1);
		j->append_ranges({{1, 1}});
		j->append_ranges({{2, 2}});
		good_end = j->end();
	}
	{
		// Half an entry, as a crash in the middle of an append leaves it.
		Fd fd(::open(path().c_str(), O_WRONLY | O_APPEND));
		const char junk[13] = {0x5A, 0x45, 0x4A, 0x31, 1, 0, 0, 0, 64, 0, 0, 0, 7};
		ASSERT_EQ(::write(fd.get(), junk, sizeof(junk)), (ssize_t)sizeof(junk));
	}
	auto j = Journal::open(dir_, 8, 1);
	auto all = j->read(j->first(), j->end());
	// Two whole entries survive, and the open itself adds the third, a break.
	ASSERT_EQ(all.size(), 3u);
	EXPECT_EQ(all[1].ranges, (std::vector<SectorRange>{{2, 2}}));
	EXPECT_EQ(all[2].type, EntryType::brk);
	// Were the 13 stray bytes still in the file, the break would sit at good_end + 13.
	EXPECT_EQ(all[2].pos, good_end);
	// Said, not repaired silently: the status shows it.
	EXPECT_NE(j->damage().find("damaged at position " + std::to_string(good_end)), std::string::npos) << j->damage();
	EXPECT_EQ(j->health().state, "damaged");
	EXPECT_NE(j->health().reason.find("13 bytes"), std::string::npos) << j->health().reason;
}

TEST_F(JournalTest, DamagedEntryIsRefusedNotSkipped)
{
	uint64_t first = 0, second = 0;
	{
		auto j = Journal::open(dir_, 8, 1);
		first = j->append_ranges({{1, 1}});
		second = j->append_ranges({{2, 2}});
		j->append_ranges({{3, 3}});
		// Read through a journal that is open: the flipped byte must show
		// at the next read, not only at the next open.
		corrupt(second + 24 + 3);
		// The span has to fail as a whole: returning {1, 1} and {3, 3} would hide that {2, 2} was
		// lost.
		try {
			j->span(first, j->end());
			FAIL() << "a damaged entry was read";
		} catch (const AgentError &e) {
			EXPECT_EQ(e.exit(), Exit::needs_full);
			EXPECT_NE(std::string(e.what()).find("damaged"), std::string::npos) << e.what();
		}
		// The upper bound is exclusive, so a span that stops at the damaged entry never needs it
		// and still works.
		EXPECT_NO_THROW(j->span(first, second));
	}
	// Opening cuts from the damage on and says so with a break.
	auto j = Journal::open(dir_, 8, 1);
	auto all = j->read(j->first(), j->end());
	// The third entry was intact but is cut as well, so the one break stands for both {2, 2} and
	// {3, 3}.
	ASSERT_EQ(all.size(), 2u);
	EXPECT_EQ(all[0].pos, first);
	EXPECT_EQ(all[1].type, EntryType::brk);
}

TEST_F(JournalTest, PositionInsideAnEntryIsRefused)
{
	auto j = Journal::open(dir_, 8, 1);
	uint64_t p = j->append_ranges({{1, 1}, {5, 5}});
	j->append_ranges({{9, 1}});
	// The first two lie inside the first entry, the third is no entry's start, and the last is
	// past the end. The upper bound of end + 128 stays above them all, so a refusal cannot come
	// from a reversed span.
	for (uint64_t bad : {p + 8, p + 24, (uint64_t)0, j->end() + 64}) {
		try {
			j->span(bad, j->end() + 128);
			ADD_FAILURE() << "position " << bad << " was taken for an entry";
		} catch (const AgentError &e) {
			EXPECT_EQ(e.exit(), Exit::needs_full) << bad;
		}
	}
	// An upper bound past the end is accepted; two ranges from the first entry and one from the
	// second make three.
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
