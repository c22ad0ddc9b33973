// A source disk that goes away: a second model disk sdb (8,16) with sdb1
// mounted, removed while the driver holds it (as del_gendisk does) and, in
// some cases, added again with the same numbers.
#include "commands_fixture.h"

#include <sb.h>

#include <cstring>

namespace {

class RemovalTest : public CommandsTest {
protected:
	static constexpr sector_t kSdbSectors = 65536;
	static constexpr sector_t kSdb1Start = 2048;
	static constexpr sector_t kSdb1Sectors = 32768;

	void SetUp() override
	{
		CommandsTest::SetUp();
		add_sdb();
	}

	void TearDown() override
	{
		if (ctl_)
			agent_ioctl(ZSN_IOCTL_UNLOAD, 0UL);
		if (sdb_)
			remove_sdb();
		for (struct gendisk *g : held_)
			zsn_disk_put(g);
		held_.clear();
		CommandsTest::TearDown();
	}

	void add_sdb()
	{
		sdb_ = sim::block::create_disk({.name = "sdb", .major = 8, .first_minor = 16, .sectors = kSdbSectors});
		sdb1_ = sim::block::add_partition(sdb_, 1, kSdb1Start, kSdb1Sectors);
		sdb1_sb_ = sim::fs::mount(sdb1_, 4096);
		ASSERT_NE(sdb1_sb_, nullptr);
	}

	// The disk goes while the driver may hold it; the test keeps a reference
	// of its own to look at the removed disk afterwards.
	struct gendisk *remove_sdb()
	{
		struct gendisk *g = sim::block::gendisk_of(sdb_);
		zsn_disk_get(g);
		held_.push_back(g);
		sim::block::destroy_disk(sdb_);
		sdb_ = nullptr;
		sdb1_ = nullptr;
		sdb1_sb_ = nullptr;
		return g;
	}

	int start_sdb1(int mode)
	{
		snap_shot_request *ssr = req(17, "", mode);
		strcpy(ssr->device_name, "sdb1");
		strcpy(ssr->device_path, "/dev/sdb1");
		long rc = start(ssr);
		EXPECT_EQ(rc, 0) << sim::log::dump();
		return rc == 0 ? ssr->id : 0;
	}

	int32_t listed_error(int id)
	{
		auto *sl = static_cast<session_list *>(user_alloc(ZSN_SESSION_LIST_V1_ENTRIES * sizeof(session_list)));
		memset(sl, 0, ZSN_SESSION_LIST_V1_ENTRIES * sizeof(session_list));
		EXPECT_EQ(agent_ioctl(ZSN_IOCTL_GET_ZS_LIST, sl), 0);
		for (int i = 0; i < ZSN_SESSION_LIST_V1_ENTRIES; i++)
			if (sl[i].id == id)
				return sl[i].error;
		ADD_FAILURE() << "zsn" << id << " is not listed";
		return -1;
	}

	std::string session_error(int id)
	{
		auto *gs = user_new<get_string>();
		gs->id = id;
		EXPECT_EQ(agent_ioctl(ZSN_IOCTL_GET_SESSION_ERROR, gs), 0);
		return std::string(gs->string, strnlen(gs->string, sizeof(gs->string)));
	}

	struct Fetched {
		int tracking = -1;
		std::vector<change_record_usr_v2> recs;
	};
	// Everything queued, without waiting for more.
	Fetched fetch()
	{
		constexpr int kCap = 256;
		auto *rq = user_new<change_recrod_request_v2>();
		auto *arr = static_cast<change_record_usr_v2 *>(user_alloc(kCap * sizeof(change_record_usr_v2)));
		EXPECT_EQ(agent_ioctl(ZSN_IOCTL_UNBLOCK_CHANGE_RECORDS, 0UL), 0);
		rq->size = kCap;
		rq->cru = arr;
		rq->tracking = -1;
		long n = agent_ioctl(ZSN_IOCTL_GET_CHANGED_RECORDS_V2, rq);
		EXPECT_GE(n, 0);
		Fetched f;
		f.tracking = rq->tracking;
		for (long i = 0; i < n; i++)
			f.recs.push_back(arr[i]);
		return f;
	}
	static bool covers(const Fetched &f, unsigned minor, sector_t sector, sector_t count)
	{
		for (const change_record_usr_v2 &r : f.recs)
			if (r.minor == minor && r.start_sector <= sector && r.start_sector + r.num_sectors >= sector + count)
				return true;
		return false;
	}

	ct_session *cts_of(int id)
	{
		ct_session *cts = nullptr;
		with_session(id, [&](cow_session *cs) { cts = cs ? cs->cts : nullptr; });
		return cts;
	}

	sim::block::Disk *sdb_ = nullptr;
	block_device *sdb1_ = nullptr;
	super_block *sdb1_sb_ = nullptr;
	std::vector<struct gendisk *> held_;
};

// The session cannot read or preserve anything once its disk is gone: it
// is listed failed with the reason, a snapshot read fails, and it stops.
// Its disk gets its own table back (at the stop, or at the unload for a
// tracked one) and the module is let go: the fixture checks the module's
// references and that nothing leaked.
TEST_F(RemovalTest, SessionOnARemovedDiskIsFailedWithTheReasonAndStops)
{
	struct Case {
		const char *what;
		int mode;
		bool read_first;   // a snapshot read meets the removal before any query
	};
	const Case cases[] = {
		{"snapshot only", ZSN_MODE_USER_SPACE_FILE, false},
		{"a snapshot read first", ZSN_MODE_USER_SPACE_FILE, true},
		// Last: its tracking holds the disk until the unload, after which
		// no session starts.
		{"with change tracking", ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		if (!sdb_)
			add_sdb();
		const long refs = sim::module_refs();
		int id = start_sdb1(c.mode);
		ASSERT_NE(id, 0);
		Worker &w = lend_worker(id);
		ASSERT_EQ(id_command(ZSN_IOCTL_THREAD_WAIT_TIMEOUT, id), 0) << sim::log::dump();
		struct file *snap = open_snapshot(id);
		ASSERT_NE(snap, nullptr);
		const struct block_device_operations *orig = sim::block::original_fops(sdb_);
		struct gendisk *g = remove_sdb();

		std::vector<uint8_t> buf(4096);
		EXPECT_EQ(sim::block::submit_and_wait(file_bdev(snap), REQ_OP_READ, 0, buf.data(), buf.size()),
			  BLK_STS_IOERR);
		if (c.read_first)
			with_session(id, [](cow_session *cs) { EXPECT_TRUE(is_error(cs)) << "the failed read told nothing"; });
		EXPECT_NE(listed_error(id), 0) << "a session on a removed disk is listed healthy";
		EXPECT_EQ(session_error(id), "SOURCE DEVICE REMOVED");
		close_snapshot(snap);

		EXPECT_EQ(stop(id), 0) << sim::log::dump();
		reclaim(w);
		EXPECT_EQ(w.rc, 0);
		EXPECT_EQ(count(), 0);
		if (c.mode & ZSN_MODE_CHANGE_TRACKING) {
			EXPECT_EQ(agent_ioctl(ZSN_IOCTL_UNLOAD, 0UL), 0) << sim::log::dump();
		}
		EXPECT_EQ(disk_fops(g), orig) << "the driver's copy stayed on the removed disk";
		EXPECT_EQ(sim::module_refs(), refs) << sim::log::dump();
		EXPECT_FALSE(sim::log::contains(sim::log::ERR, "could not set submit_bio to original submit_bio"))
			<< sim::log::dump();
	}
}

// A tracked disk removed and added again with the same numbers: writes to
// the new disk never passed through the driver, so the next fetch says
// tracking 0; the next session on the new disk gets a tracking session of
// its own, and its writes are recorded and trusted again.
TEST_F(RemovalTest, TrackedDiskAddedAgainIsReportedAndNotTakenForTheOld)
{
	const int mode = ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING;
	int id = start_sdb1(mode);
	ASSERT_NE(id, 0);
	ct_session *old_cts = cts_of(id);
	ASSERT_NE(old_cts, nullptr);
	Worker &w = lend_worker(id);
	ASSERT_EQ(id_command(ZSN_IOCTL_THREAD_WAIT_TIMEOUT, id), 0);
	ASSERT_EQ(stop(id), 0);
	reclaim(w);
	EXPECT_EQ(fetch().tracking, 1);

	remove_sdb();
	add_sdb();
	std::vector<uint8_t> data(4096, 0x6b);
	ASSERT_EQ(sim::fs::write(sdb1_sb_, 40, data.data(), data.size()), 0);

	Fetched f = fetch();
	EXPECT_FALSE(f.tracking == 1 && !covers(f, 17, 40, 8))
		<< "a write after the re-add is neither recorded nor reported lost";
	EXPECT_EQ(f.tracking, 0);

	id = start_sdb1(mode);
	ASSERT_NE(id, 0);
	EXPECT_NE(cts_of(id), old_cts) << "the new disk took over the removed disk's tracking";
	Worker &w2 = lend_worker(id);
	ASSERT_EQ(id_command(ZSN_IOCTL_THREAD_WAIT_TIMEOUT, id), 0);
	ASSERT_EQ(sim::fs::write(sdb1_sb_, 80, data.data(), data.size()), 0);
	f = fetch();
	EXPECT_EQ(f.tracking, 1) << "the removed disk's loss, told once, still counts";
	EXPECT_TRUE(covers(f, 17, 80, 8)) << "a write to the new disk's session was not recorded";
	ASSERT_EQ(stop(id), 0);
	reclaim(w2);
}

} // namespace
