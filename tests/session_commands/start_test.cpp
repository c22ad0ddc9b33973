// The start command: the limit of sixteen, its refusals and what they leave
// behind, the reply, the names a session keeps, how the device is found to
// carry a mounted filesystem, block sizes, and change tracking on reuse.
#include "commands_fixture.h"

#include <chunk.h>
#include <sb.h>

namespace {

using StartTest = CommandsTest;

// Whatever was refused before, sixteen sessions start; the seventeenth is
// refused and the reply counts sixteen; a stop makes room again.
TEST_F(StartTest, SixteenAtMostWhateverFailedBefore)
{
	std::string first_kept;
	auto refusals = [&](int running) {
		std::vector<std::pair<const char *, snap_shot_request *>> cases = {
			{"no user-space file", req(1, "", 0)},
			{"unknown device", req(9)},
			{"snapshot device", req(1)},
			{"unmounted device", req(4)},
		};
		cases[2].second->major = ZSN_SNAPSHOT_MAJOR;
		if (running)
			cases.push_back({"backing file in use", req(2, first_kept)});
		for (auto &[what, ssr] : cases) {
			EXPECT_EQ(start(ssr), -1) << what;
			EXPECT_EQ(ssr->active_sessions, running) << what;
		}
	};
	for (int i = 0; i < ZSN_MAX_SESSIONS; i++) {
		refusals(i);
		snap_shot_request *ssr = req(1 + i % 3);
		ASSERT_EQ(start(ssr), 0) << sim::log::dump();
		EXPECT_EQ(ssr->id, i + 1);
		EXPECT_EQ(ssr->active_sessions, i + 1);
		if (i == 0)
			first_kept = std::string(ssr->backing_file) + ".cow_zsn1";
	}

	auto *list = static_cast<session_list *>(user_alloc(ZSN_SESSION_LIST_V1_ENTRIES * sizeof(session_list)));
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_GET_ZS_LIST, list), 0);
	for (int i = 0; i < ZSN_SESSION_LIST_V1_ENTRIES; i++)
		EXPECT_EQ(list[i].id, i + 1);

	sim::log::clear();
	snap_shot_request *extra = req(2);
	EXPECT_EQ(start(extra), -1);
	EXPECT_EQ(extra->active_sessions, 16);
	EXPECT_TRUE(sim::log::contains(
		sim::log::ERR, "zsn: ERROR: Reached max simultaneous snapshots. Can not create new snapshots!\n"));
	EXPECT_EQ(count(), 16);

	ASSERT_EQ(stop(5), 0);
	snap_shot_request *again = req(3);
	ASSERT_EQ(start(again), 0) << sim::log::dump();
	EXPECT_EQ(again->id, 5) << "the freed number is handed out again";
	EXPECT_EQ(again->active_sessions, 16);
	for (int id = 1; id <= 16; id++)
		EXPECT_EQ(stop(id), 0);
	expect_nothing_left();
}

// Also not under a number that only becomes 121 once major and minor are
// packed into a device number (a major above 4095, a minor above 0xfffff),
// and not when a filesystem is mounted on the snapshot device.
TEST_F(StartTest, SnapshotDevicesAreNeverSnapshotted)
{
	ASSERT_EQ(started(1), 1);   // zsn1 exists
	block_device *zsn1 = sim::block::lookup(MKDEV(ZSN_SNAPSHOT_MAJOR, 1));
	ASSERT_NE(zsn1, nullptr);
	super_block *sb = sim::fs::mount(zsn1, 4096);
	ASSERT_NE(sb, nullptr);
	struct {
		int major, minor;
	} cases[] = {
		{ZSN_SNAPSHOT_MAJOR, 1},
		{ZSN_SNAPSHOT_MAJOR, 0},
		{ZSN_SNAPSHOT_MAJOR, 255},
		{ZSN_SNAPSHOT_MAJOR, 0xfffff},
		{ZSN_SNAPSHOT_MAJOR + 4096, 1},
		{0, (ZSN_SNAPSHOT_MAJOR << 20) | 1},
		{8, (int)((ZSN_SNAPSHOT_MAJOR ^ 8) << 20) | 1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.major << "," << c.minor);
		sim::log::clear();
		snap_shot_request *ssr = req(1);
		ssr->major = c.major;
		ssr->minor = c.minor;
		EXPECT_EQ(start(ssr), -1);
		EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: Can not take snapshot of Zestin Device!\n"))
			<< sim::log::dump();
		EXPECT_EQ(sim::log::count_containing("could not get block device info"), 0u) << "the device was opened";
		EXPECT_EQ(ssr->active_sessions, 1);
	}
	EXPECT_EQ(sb->freezes, 0u);
	sim::fs::umount(sb);
}

// The kept name is the base path with ".cow_zsn" and the id: only a request
// naming such a full name conflicts.
TEST_F(StartTest, BackingFileConflictsOnlyWithAFullKeptName)
{
	struct {
		unsigned minor;
		const char *backing;
		int want_id;   // -2: refused as in use
	} steps[] = {
		{1, "/var/tmp/a", 1},
		{2, "/var/tmp/a", 2},               // the same base path is fine
		{3, "/var/tmp/a.cow_zsn1", -2},
		{3, "/var/tmp/a.cow_zsn2", -2},
		{3, "/var/tmp/a.cow_zsn", 3},       // a prefix of a kept name is not one
		{1, "/var/tmp/a.cow_zsn.cow_zsn3", -2},
	};
	for (auto &s : steps) {
		sim::log::clear();
		snap_shot_request *ssr = req(s.minor, s.backing);
		long rc = start(ssr);
		EXPECT_EQ(ssr->id, s.want_id) << s.backing;
		if (s.want_id == -2) {
			EXPECT_EQ(rc, -1);
			EXPECT_TRUE(sim::log::contains(sim::log::ERR, std::string("zsn: ERROR: Backing file `") + s.backing +
									      "' is already in use by another active session.\n"))
				<< sim::log::dump();
		} else {
			EXPECT_EQ(rc, 0) << sim::log::dump();
		}
	}
	// Once its session stops, the name is free.
	ASSERT_EQ(stop(1), 0);
	snap_shot_request *ssr = req(1, "/var/tmp/a.cow_zsn1");
	EXPECT_EQ(start(ssr), 0) << sim::log::dump();
}

// Without USER_SPACE_FILE the start goes through the freeze and the hook
// before it fails; the caller's stop then undoes all of it.
TEST_F(StartTest, StartWithoutUserSpaceFileLeavesNoSession)
{
	snap_shot_request *ssr = req(1, "", 0);
	ssr->id = 77;
	EXPECT_EQ(start(ssr), -1);
	EXPECT_EQ(ssr->id, 77);
	EXPECT_EQ(ssr->active_sessions, 0);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: Error: USER_SPACE_FILE was not set!\n"));
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: could not start new session for device:(8,1).\n"));
	EXPECT_EQ(sb_[1]->freezes, 1u);
	EXPECT_EQ(sb_[1]->thaws, 1u);
	expect_nothing_left();
	EXPECT_EQ(tracking_sessions(), 0u);
	EXPECT_EQ(started(1), 1) << "a failed start used up a number";
}

// With change tracking asked for, the tracking session started inside the
// freeze stays: the device keeps being tracked and the disk keeps the
// driver's table.
TEST_F(StartTest, FailedStartWithTrackingKeepsTheTrackingSession)
{
	snap_shot_request *ssr = req(1, "", ZSN_MODE_CHANGE_TRACKING);
	EXPECT_EQ(start(ssr), -1);
	EXPECT_EQ(count(), 0);
	EXPECT_EQ(tracking_sessions(), 1u);
	EXPECT_NE(disk_fops(sim::block::gendisk_of(sda_)), sim::block::original_fops(sda_));
}

// The reply says "started" (mode + 2); the list shows the mode as sent and
// the same times.
TEST_F(StartTest, ReplyAddsTheStartedBitTheListShowsTheModeAsSent)
{
	int64_t before_sec;
	long before_nsec;
	sim::clock::realtime(&before_sec, &before_nsec);
	snap_shot_request *ssr = req(1, "", ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING);
	ASSERT_EQ(start(ssr), 0) << sim::log::dump();
	int64_t after_sec;
	long after_nsec;
	sim::clock::realtime(&after_sec, &after_nsec);

	EXPECT_EQ(ssr->mode, ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING | ZSN_MODE_STARTED);
	EXPECT_GE((int64_t)ssr->time, before_sec);
	EXPECT_LE((int64_t)ssr->time, after_sec);
	EXPECT_LT(ssr->nsec_froze, 1000000000u);
	EXPECT_LT(ssr->nsec_get_freez, 1000000000u);
	EXPECT_GE(ssr->sec_froze * 1000000000u + ssr->nsec_froze, ssr->sec_get_freez * 1000000000u + ssr->nsec_get_freez)
		<< "the thaw came before the freeze ended";
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, "zsn: INFO: starting new session on device:(8,1).\n"));
	EXPECT_TRUE(sim::log::contains(sim::log::INFO,
				       "zsn: INFO: session started for device:(8,1) with session id: zsn1\n"));

	auto *lr = user_new<session_list_request>();
	auto *sl = static_cast<session_list *>(user_alloc(sizeof(session_list)));
	sl->changed_blocks = 0x1234;
	lr->size = 1;
	lr->sl = sl;
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_GET_ZS_LIST2, lr), 0);
	EXPECT_EQ(sl->id, 1);
	EXPECT_EQ(sl->mode, ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING);
	EXPECT_EQ(sl->block_size, 4096u);
	EXPECT_EQ(sl->time, ssr->time);
	EXPECT_EQ(sl->sec_froze, ssr->sec_froze);
	EXPECT_EQ(sl->nsec_froze, ssr->nsec_froze);
	EXPECT_EQ(sl->sec_get_freez, ssr->sec_get_freez);
	EXPECT_EQ(sl->nsec_get_freez, ssr->nsec_get_freez);
	EXPECT_EQ(sl->error, 0);
	EXPECT_EQ(sl->changed_blocks, 0u) << "version 2 hands back a zeroed array";
}

// Texts that fill their whole field are kept whole, and read back bounded:
// the agent's answer field gets as much as fits with its terminator.
TEST_F(StartTest, RequestTextsWithoutTerminatorStayInsideTheirFields)
{
	snap_shot_request *ssr = req(1, "/var/tmp/whole");
	memset(ssr->device_name, 'n', sizeof(ssr->device_name));
	memset(ssr->device_path, 'p', sizeof(ssr->device_path));
	memset(ssr->backing_dev, 'd', sizeof(ssr->backing_dev));
	ASSERT_EQ(start(ssr), 0) << sim::log::dump();
	with_session(1, [](cow_session *cs) {
		ASSERT_NE(cs, nullptr);
		EXPECT_EQ(std::string(cs->other_info->device_name, ZSN_NAME_LEN), std::string(ZSN_NAME_LEN, 'n'));
		EXPECT_EQ(std::string(cs->other_info->device_path, ZSN_PATH_LEN_K), std::string(ZSN_PATH_LEN_K, 'p'));
		EXPECT_EQ(std::string(cs->other_info->backing_device, ZSN_PATH_LEN_K), std::string(ZSN_PATH_LEN_K, 'd'));
		EXPECT_STREQ(cs->other_info->backing_file, "/var/tmp/whole.cow_zsn1");
	});
	auto *gs = user_new<get_string>();
	gs->id = 1;
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_GET_DEV_PATH, gs), 0);
	EXPECT_EQ(std::string(gs->string, ZSN_PATH_LEN), std::string(ZSN_PATH_LEN - 1, 'p') + '\0');
}

// A backing name is never shortened: one that would not fit with its
// suffix refuses the start.
TEST_F(StartTest, BackingNameThatDoesNotFitWithItsSuffixRefusesTheStart)
{
	const size_t suffix = strlen(".cow_zsn1");
	struct {
		size_t base;   // ZSN_PATH_LEN: no terminator in the field at all
		bool fits;
	} cases[] = {{ZSN_PATH_LEN - 1 - suffix, true}, {ZSN_PATH_LEN - suffix, false}, {ZSN_PATH_LEN, false}};
	for (auto &c : cases) {
		sim::log::clear();
		snap_shot_request *ssr = req(1);
		memset(ssr->backing_file, 'b', c.base);
		if (c.base < ZSN_PATH_LEN)
			ssr->backing_file[c.base] = '\0';
		long rc = start(ssr);
		if (!c.fits) {
			EXPECT_EQ(rc, -1) << c.base;
			EXPECT_TRUE(sim::log::contains(sim::log::ERR,
						       "zsn: ERROR: backing file name for device (8,1) is too long.\n"));
			EXPECT_TRUE(sim::log::contains(sim::log::ERR,
						       "zsn: ERROR: could not create new session for device:(8,1).\n"));
			expect_nothing_left();
			continue;
		}
		ASSERT_EQ(rc, 0) << sim::log::dump();
		snap_shot_request *out = nullptr;
		ASSERT_EQ(stop(ssr->id, &out), 0);
		EXPECT_EQ(std::string(out->backing_file), std::string(c.base, 'b') + ".cow_zsn1");
	}
}

// The device's holder must be a live super block of a filesystem mounted on
// that very device; the device is closed again when it is not.
TEST_F(StartTest, OnlyADeviceHeldByItsMountedFilesystemIsTaken)
{
	static const char token = 0;
	struct file *held = nullptr;
	struct {
		const char *what;
		unsigned minor;
		std::string message;
	} cases[] = {
		{"no filesystem", 4, "zsn: ERROR: please check that the device (8,4) is mounted!\n"},
		{"another holder", 4, "zsn: ERROR: please check that the device (8,4) is mounted!\n"},
		{"no such device", 9,
		 "zsn: ERROR: could not get block device info for (8,9), please check that the device is mounted: -6\n"},
	};
	for (auto &c : cases) {
		sim::log::clear();
		if (std::string(c.what) == "another holder")
			as_agent([&] { held = bdev_file_open_by_dev(MKDEV(8, 4), BLK_OPEN_READ, (void *)&token, nullptr); });
		long files = sim::block::open_bdev_files();
		snap_shot_request *ssr = req(c.minor);
		EXPECT_EQ(start(ssr), -1) << c.what;
		EXPECT_TRUE(sim::log::contains(sim::log::ERR, c.message)) << c.what << "\n" << sim::log::dump();
		EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: could not create new session for device:(8," +
								      std::to_string(c.minor) + ").\n"));
		EXPECT_EQ(sim::block::open_bdev_files(), files) << c.what << ": the device stayed open";
		EXPECT_EQ(count(), 0);
	}
	ASSERT_FALSE(IS_ERR(held));
	as_agent([&] { bdev_fput(held); });
}

// Block size and chunk length follow the filesystem; the bitmaps cover
// every block with one to spare; a block larger than a page is refused,
// since the write path preserves a block in one page.
TEST_F(StartTest, BlockSizeChunkLengthAndBitmapSize)
{
	struct {
		sector_t sectors;
		unsigned blk;
		u32 chunk_len;   // 0: refused
		u64 bits;
	} cases[] = {
		{2097152, 4096, 32, 262145}, {2097151, 4096, 32, 262144}, {16384, 1024, 128, 8193},
		{16384, 512, 256, 16385},    {16384, 2048, 64, 4097},     {16384, 8192, 0, 0},
		{16384, 65536, 0, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.sectors << " sectors, block " << c.blk);
		sim::log::clear();
		auto *sdb = sim::block::create_disk({.name = "sdb", .major = 8, .first_minor = 16, .sectors = c.sectors + 4096});
		block_device *p = sim::block::add_partition(sdb, 1, 2048, c.sectors);
		super_block *sb = sim::fs::mount(p, c.blk);
		ASSERT_NE(sb, nullptr);
		snap_shot_request *ssr = req(17);
		long rc = start(ssr);
		if (!c.chunk_len) {
			EXPECT_EQ(rc, -1);
			EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: block size " + std::to_string(c.blk) +
									      " of device (8,17) is larger than a page; not supported.\n"));
		} else {
			ASSERT_EQ(rc, 0) << sim::log::dump();
			with_session(ssr->id, [&](cow_session *cs) {
				ASSERT_NE(cs, nullptr);
				EXPECT_EQ(cs->blk_size, c.blk);
				EXPECT_EQ(cs->chunk_len, c.chunk_len);
				EXPECT_EQ(cs->copying->bits, c.bits);
				EXPECT_EQ(cs->cowed->bits, c.bits);
				EXPECT_EQ(cs->reading->bits, c.bits);
			});
			EXPECT_EQ(stop(ssr->id), 0);
		}
		EXPECT_EQ(count(), 0);
		sim::fs::umount(sb);
		sim::block::destroy_disk(sdb);
	}
}

// A zoned disk is refused before anything is looked at or intercepted,
// mounted or not, tracked or not: the disk keeps its own table, no
// interception record or tracking session is made, its device is closed,
// and its writes reach it as before.
TEST_F(StartTest, ZonedDiskIsRefusedBeforeAnythingIsIntercepted)
{
	const std::string zoned = "zsn: ERROR: device (8,16) is on a zoned disk; snapshots and change tracking are not "
				  "supported there.\n";
	struct {
		const char *what;
		bool mounted;
		int mode;
	} cases[] = {
		{"mounted, tracked", true, ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING},
		{"mounted, untracked", true, ZSN_MODE_USER_SPACE_FILE},
		{"not mounted", false, ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		sim::log::clear();
		auto *sdb = sim::block::create_disk({.name = "sdb", .major = 8, .first_minor = 16, .sectors = 65536,
						     .zoned = true});
		gendisk *disk = sim::block::gendisk_of(sdb);
		super_block *sb = c.mounted ? sim::fs::mount(sim::block::whole(sdb), 4096) : nullptr;
		ASSERT_EQ(sb != nullptr, c.mounted);
		long files = sim::block::open_bdev_files();

		snap_shot_request *ssr = req(16, "", c.mode);
		EXPECT_EQ(start(ssr), -1);
		EXPECT_TRUE(sim::log::contains(sim::log::ERR, zoned)) << sim::log::dump();
		EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: could not create new session for device:(8,16).\n"));
		EXPECT_FALSE(sim::log::contains(sim::log::ERR, "zsn: ERROR: please check that the device (8,16) is mounted!\n"));
		EXPECT_EQ(count(), 0);
		EXPECT_EQ(tracking_sessions(), 0u);
		EXPECT_EQ(disk_fops(disk), sim::block::original_fops(sdb));
		EXPECT_FALSE(bdev_has_submit_bio(sim::block::whole(sdb)));
		EXPECT_EQ(find_ssb(disk), nullptr);
		EXPECT_EQ(sim::block::open_bdev_files(), files);
		if (sb) {
			EXPECT_FALSE(sim::fs::is_frozen(sb));
		}

		std::vector<uint8_t> data(4096, 0x5a), back(4096);
		sim::block::reset_counters(sdb);
		ASSERT_EQ(sim::block::submit_and_wait(sim::block::whole(sdb), REQ_OP_WRITE, 8, data.data(), data.size()),
			  BLK_STS_OK);
		EXPECT_EQ(sim::block::counters(sdb).writes, 1u);
		sim::block::read_bytes(sdb, 8 * 512, back.data(), back.size());
		EXPECT_EQ(back, data);

		if (sb)
			sim::fs::umount(sb);
		sim::block::destroy_disk(sdb);
	}
}

// A failure of the start before the freeze (the device's dirty pages
// cannot be written back): logged with its step, nothing left, and the
// tracking session made for it freed with it.
TEST_F(StartTest, WriteBackFailureBeforeTheFreeze)
{
	std::vector<uint8_t> data(4096, 0x11);
	sim::block::cache_write(part_[1], 8192, data.data(), data.size());
	sim::block::fail_next(sda_, REQ_OP_WRITE);
	snap_shot_request *ssr = req(1, "", ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING);
	EXPECT_EQ(start(ssr), -1);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR,
				       "zsn: ERROR: filemap_write_and_wait failed for block device (8,1).\n"))
		<< sim::log::dump();
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: could not start new session for device:(8,1).\n"));
	EXPECT_EQ(sb_[1]->freezes, 0u);
	EXPECT_EQ(tracking_sessions(), 0u);
	expect_nothing_left();
	EXPECT_EQ(started(1), 1);
}

TEST_F(StartTest, DeviceWithoutVolatileWriteCacheStarts)
{
	auto *sdb = sim::block::create_disk(
		{.name = "sdb", .major = 8, .first_minor = 16, .sectors = 1 << 16, .write_cache = false});
	super_block *sb = sim::fs::mount(sim::block::whole(sdb), 4096);
	ASSERT_NE(sb, nullptr);
	snap_shot_request *ssr = req(16);
	EXPECT_EQ(start(ssr), 0) << sim::log::dump();
	EXPECT_EQ(stop(ssr->id), 0);
	sim::fs::umount(sb);
	sim::block::destroy_disk(sdb);
}

// A later snapshot of a tracked device takes up the listed tracking session
// and clears its error; a snapshot without tracking leaves it alone.
TEST_F(StartTest, TrackingSessionIsReusedAndItsErrorCleared)
{
	const int ct = ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING;
	ct_session *first = nullptr;
	int id = started(1, ct);
	with_session(id, [&](cow_session *cs) { first = cs->cts; });
	ASSERT_NE(first, nullptr);
	ASSERT_EQ(stop(id), 0);
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_ERROR_CTS, 0UL), 0);
	EXPECT_EQ(atomic_read(&first->missed_write), 1);

	int plain = started(1);
	with_session(plain, [&](cow_session *cs) { EXPECT_EQ(cs->cts, nullptr); });
	EXPECT_EQ(atomic_read(&first->missed_write), 1) << "a session without tracking touched the tracking session";

	id = started(1, ct);
	with_session(id, [&](cow_session *cs) {
		EXPECT_EQ(cs->cts, first);
		EXPECT_EQ(cs->cts_unlinked, nullptr);
	});
	EXPECT_EQ(atomic_read(&first->missed_write), 0);
	EXPECT_EQ(tracking_sessions(), 1u);
}

} // namespace
