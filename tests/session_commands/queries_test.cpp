// The commands that look at sessions: both lists, the device lookup and the
// three text queries, with what they leave untouched.
#include "commands_fixture.h"

#include <climits>

namespace {

using QueriesTest = CommandsTest;

// User buffers are filled with this byte before a command; where it is still found afterwards, the
// driver wrote nothing.
constexpr uint8_t kSent = 0xab;

// True for a length of 0, which the callers rely on when no bytes are left to check.
bool all_bytes(const void *p, size_t len, uint8_t v)
{
	auto *b = static_cast<const uint8_t *>(p);
	for (size_t i = 0; i < len; i++)
		if (b[i] != v)
			return false;
	return true;
}

TEST_F(QueriesTest, VersionOneListFillsOneEntryPerSessionAndLeavesTheRest)
{
	// Ids are handed out from 1 in the order of the starts, so entry i belongs to session i + 1.
	// Only the second session tracks changes, hence its mode of 5 against 4 below.
	for (unsigned m = 1; m <= 3; m++)
		ASSERT_EQ(started(m, m == 2 ? ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING : ZSN_MODE_USER_SPACE_FILE),
			  (int)m);
	auto *list = static_cast<session_list *>(user_alloc(ZSN_SESSION_LIST_V1_ENTRIES * sizeof(session_list)));
	memset(list, kSent, ZSN_SESSION_LIST_V1_ENTRIES * sizeof(session_list));
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_GET_ZS_LIST, list), 0);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(list[i].id, i + 1);
		EXPECT_EQ(list[i].block_size, 4096u);
		EXPECT_EQ(list[i].mode, i == 1 ? 5 : 4);
		EXPECT_EQ(list[i].error, 0);
		EXPECT_TRUE(all_bytes(&list[i].changed_blocks, sizeof(list[i].changed_blocks), kSent));
	}
	// The 13 entries behind the three sessions must keep the fill; the number has to follow if the
	// array's length or the count of sessions changes.
	EXPECT_TRUE(all_bytes(&list[3], 13 * sizeof(session_list), kSent)) << "entries without a session were written";

	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_GET_ZS_LIST, 8UL), -1) << "an unmapped array";
}

TEST_F(QueriesTest, VersionTwoListFillsAtMostSizeEntries)
{
	// Partitions are used in the order 1, 2, 3, 1, 2, so two of them carry two sessions at once.
	for (unsigned i = 0; i < 5; i++)
		ASSERT_EQ(started(1 + i % 3), (int)i + 1);
	auto *lr = user_new<session_list_request>();
	constexpr int kCap = 8;
	auto *sl = static_cast<session_list *>(user_alloc(kCap * sizeof(session_list)));
	// With five sessions, size 2 cuts the list short, while size 8 gives five entries and three
	// zeroed ones. Negative and huge sizes are refused before anything reaches the array.
	struct {
		int size;
		long rc;
		int filled;      // entries with a session
		int written;     // entries written (the rest: zeros)
	} cases[] = {
		{0, 0, 0, 0}, {2, 0, 2, 2}, {5, 0, 5, 5}, {8, 0, 5, 8}, {-1, -1, 0, 0}, {INT_MAX, -1, 0, 0}, {INT_MIN, -1, 0, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.size);
		sim::log::clear();
		memset(sl, kSent, kCap * sizeof(session_list));
		lr->size = c.size;
		lr->sl = sl;
		EXPECT_EQ(agent_ioctl(ZSN_IOCTL_GET_ZS_LIST2, lr), c.rc);
		EXPECT_EQ(sim::log::contains(sim::log::ERR, "zsn: ERROR: Could not allocate session list.\n"), c.rc == -1);
		for (int i = 0; i < c.filled; i++)
			EXPECT_EQ(sl[i].id, i + 1);
		for (int i = c.filled; i < c.written; i++)
			EXPECT_TRUE(all_bytes(&sl[i], sizeof(session_list), 0));
		EXPECT_TRUE(all_bytes(&sl[c.written], (kCap - c.written) * sizeof(session_list), kSent));
	}

	sim::log::clear();
	lr->size = 2;
	// Here the request is readable but its array is not; the next call passes a request that is
	// itself unmapped. Only the second is logged, which the single log entry confirms.
	lr->sl = reinterpret_cast<session_list *>(8);
	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_GET_ZS_LIST2, lr), -1);
	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_GET_ZS_LIST2, 8UL), -1);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR,
				       "zsn: ERROR: Could not copy session list requset from user space.\n"));
	EXPECT_EQ(sim::log::entries().size(), 1u) << "an unmapped array is failed quietly";
}

TEST_F(QueriesTest, DeviceLookupFindsTheSessionOfADevice)
{
	ASSERT_EQ(started(1), 1);
	ASSERT_EQ(started(2), 2);
	struct {
		int minor;
		long rc;
		int id;   // after the call
	} cases[] = {{2, 0, 2}, {1, 0, 1}, {3, -1, 55}, {0, -1, 55}};
	// A miss must leave the sent id of 55 alone. Minor 3 has no session, and minor 0, the whole
	// disk, does not stand for the sessions on its partitions.
	for (auto &c : cases) {
		auto *ssr = user_new<snap_shot_request>();
		ssr->id = 55;
		ssr->major = 8;
		ssr->minor = c.minor;
		EXPECT_EQ(agent_ioctl(ZSN_IOCTL_GET_ZS_DEV, ssr), c.rc) << c.minor;
		EXPECT_EQ(ssr->id, c.id) << c.minor;
	}
	// Finding no session is an ordinary answer and is not logged as an error.
	EXPECT_EQ(sim::log::count_containing("ERROR"), 0u);
}

TEST_F(QueriesTest, TextQueries)
{
	// The backing file is named explicitly because the reply is compared with it; the driver
	// appends ".cow_zsn1" for session 1.
	snap_shot_request *ssr = req(1, "/var/tmp/q");
	ASSERT_EQ(start(ssr), 0);
	ASSERT_EQ(started(2), 2);
	with_session(2, [](cow_session *cs) { invalidate_session(cs, "FILE IO ERROR"); });

	// For an unknown id the path queries fail and leave the string alone, but the error query
	// succeeds with "NO ERROR". A healthy session answers with an empty text. The zeros are the
	// buffer's length less the text: 8 characters for "NO ERROR", 13 for "FILE IO ERROR".
	struct {
		unsigned cmd;
		int id;
		long rc;
		const char *text;   // null: the string as sent
		size_t zeros;       // bytes after the text that must be 0
	} cases[] = {
		{ZSN_IOCTL_GET_DEV_PATH, 1, 0, "/dev/sda1", 0},
		{ZSN_IOCTL_GET_BACKING_FILE, 1, 0, "/var/tmp/q.cow_zsn1", 0},
		{ZSN_IOCTL_GET_DEV_PATH, 7, -1, nullptr, 0},
		{ZSN_IOCTL_GET_BACKING_FILE, 7, -1, nullptr, 0},
		{ZSN_IOCTL_GET_SESSION_ERROR, 7, 0, "NO ERROR", ZSN_PATH_LEN - 8},
		{ZSN_IOCTL_GET_SESSION_ERROR, 1, 0, "", ZSN_ERROR_MSG_LEN},
		{ZSN_IOCTL_GET_SESSION_ERROR, 2, 0, "FILE IO ERROR", ZSN_ERROR_MSG_LEN - 13},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "command " << (c.cmd & 0xff) << " id " << c.id);
		auto *gs = user_new<get_string>();
		gs->id = c.id;
		memset(gs->string, kSent, sizeof(gs->string));
		EXPECT_EQ(agent_ioctl(c.cmd, gs), c.rc);
		if (!c.text) {
			EXPECT_TRUE(all_bytes(gs->string, sizeof(gs->string), kSent));
			continue;
		}
		size_t len = strlen(c.text);
		EXPECT_EQ(std::string(gs->string, len), c.text);
		// Checked apart from the zeros, since the path cases ask for none beyond this terminator.
		EXPECT_EQ(gs->string[len], '\0');
		EXPECT_TRUE(all_bytes(gs->string + len, c.zeros, 0));
		EXPECT_EQ(gs->id, c.id);
	}
	auto *list = static_cast<session_list *>(user_alloc(ZSN_SESSION_LIST_V1_ENTRIES * sizeof(session_list)));
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_GET_ZS_LIST, list), 0);
	// The list's error field must agree with the error query: session 1 is healthy, session 2 was
	// invalidated above.
	EXPECT_EQ(list[0].error, 0);
	EXPECT_NE(list[1].error, 0);
	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_GET_SESSION_ERROR, 8UL), -1);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: Could not copy string request from user space.\n"));
}

} // namespace
