// The whole protocol as an agent drives it, through the control device only
// (e2e_agent.h): open, version, bind, start with change tracking on mounted
// partitions, lend workers, wait for them, read every snapshot device while
// writer threads overwrite the sources, fetch the change records, stop,
// start again on the same device, unload. Once with one session, once with
// sixteen across four disks and the seventeenth refused; and the records of
// two tracked partitions that meet at a sector.
#include "driver_fixture.h"
#include "e2e_agent.h"

#include <sim/block.h>
#include <sim/clock.h>
#include <sim/log.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int kMode = ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING;
constexpr size_t kReadChunk = 65536;

// One mounted partition the agent snapshots.
struct Target {
	std::string name;
	sim::block::Disk *disk = nullptr;
	uint32_t seed = 0;
	unsigned major = 0, minor = 0;
	sector_t start = 0, sectors = 0;   // on the disk
	super_block *sb = nullptr;
	unsigned blk = 4096;
	std::string backing;
	snap_shot_request *ssr = nullptr;
	e2e::Worker worker;

	std::mutex lock;
	std::vector<std::pair<sector_t, size_t>> writes;   // partition sector, bytes

	std::vector<uint8_t> snapshot_time(sector_t sector, size_t len) const
	{
		std::vector<uint8_t> out;
		out.reserve(len);
		for (size_t i = 0; i < len / 512; i++) {
			auto s = sim::block::pattern_sector(start + sector + i, seed);
			out.insert(out.end(), s.begin(), s.end());
		}
		return out;
	}
};

class AgentEndToEnd : public DriverTest {
protected:
	void SetUp() override
	{
		DriverTest::SetUp();
		agent = std::make_unique<e2e::Agent>(agent_);
	}
	// A run that failed half-way still ends its sessions and workers.
	void TearDown() override
	{
		stop_writers();
		for (auto &t : targets_)
			if (t->worker.thread.joinable()) {
				agent->stop(t->ssr);
				agent->reclaim_worker(&t->worker);
			}
		// Tracking sessions hold their disks' tables: unload before the
		// disks go (a second unload releases nothing twice).
		if (agent->open() == 0)
			agent->unload();
		agent.reset();
		for (auto &t : targets_)
			if (t->sb)
				sim::fs::umount(t->sb);
		for (auto *d : disks_)
			sim::block::destroy_disk(d);
		DriverTest::TearDown();
	}

	// `parts` partitions of `part_sectors` each, filled with the disk's
	// pattern and mounted with the given block sizes.
	void make_disk(const char *name, unsigned first_minor, int parts, sector_t part_sectors,
		       std::vector<unsigned> blks, uint32_t seed)
	{
		sector_t total = 2048 + parts * part_sectors + 2048;
		auto *disk = sim::block::create_disk(
			{.name = name, .major = 8, .first_minor = first_minor, .sectors = total});
		sim::block::fill_pattern(disk, 0, total * 512, seed);
		disks_.push_back(disk);
		for (int p = 0; p < parts; p++) {
			auto t = std::make_unique<Target>();
			t->disk = disk;
			t->seed = seed;
			t->major = 8;
			t->minor = first_minor + 1 + p;
			t->start = 2048 + p * part_sectors;
			t->sectors = part_sectors;
			t->blk = blks[p % blks.size()];
			t->name = std::string(name) + std::to_string(p + 1);
			t->backing = "/var/tmp/e2e-" + t->name;
			block_device *bdev = sim::block::add_partition(disk, p + 1, t->start, part_sectors);
			t->sb = sim::fs::mount(bdev, t->blk);
			ASSERT_NE(t->sb, nullptr);
			targets_.push_back(std::move(t));
		}
	}

	void start_all()
	{
		int n = 0;
		for (auto &t : targets_) {
			t->ssr = a().request(t->major, t->minor, kMode, t->name, t->backing);
			ASSERT_EQ(a().start(t->ssr), 0) << t->name << "\n" << sim::log::dump();
			n++;
			EXPECT_EQ(t->ssr->id, n) << "ids are handed out from 1";
			EXPECT_EQ(t->ssr->active_sessions, n);
			EXPECT_EQ(t->ssr->mode, kMode | ZSN_MODE_STARTED);
			EXPECT_LT(t->ssr->nsec_froze, 1000000000u);
			a().lend_worker(&t->worker, t->ssr->id, n);
		}
		for (auto &t : targets_)
			ASSERT_EQ(a().wait_worker(t->ssr), 0) << t->name << "\n" << sim::log::dump();
	}

	// Writer threads overwrite random ranges of random targets through the
	// filesystems until told to stop; each write is remembered.
	void start_writers(int n)
	{
		for (int w = 0; w < n; w++) {
			writers_.emplace_back([this, w] {
				std::mt19937 rng(100 + w);
				uint32_t seq = 0;
				while (!stop_writers_) {
					Target &t = *targets_[rng() % targets_.size()];
					size_t blocks = 1 + rng() % 4;
					size_t len = blocks * 4096;
					sector_t s = (rng() % (t.sectors / 8 - blocks)) * 8;
					std::vector<uint8_t> data(len);
					for (size_t i = 0; i < len; i += 4)
						*reinterpret_cast<uint32_t *>(&data[i]) = 0xa5000000u | (w << 20) | (seq & 0xfffff);
					seq++;
					if (sim::fs::write(t.sb, s, data.data(), len) != 0) {
						write_errors_++;
						continue;
					}
					{
						std::lock_guard<std::mutex> g(t.lock);
						t.writes.emplace_back(s, len);
					}
					writes_done_++;
				}
			});
		}
	}
	void stop_writers()
	{
		stop_writers_ = true;
		for (auto &th : writers_)
			th.join();
		writers_.clear();
		stop_writers_ = false;
	}

	// Reads every block of every snapshot device as a thread of the agent
	// and compares it with the snapshot-time contents.
	void compare_all(sim::Task *reader)
	{
		std::vector<uint8_t> buf(kReadChunk);
		for (auto &t : targets_) {
			for (sector_t s = 0; s < t->sectors; s += kReadChunk / 512) {
				size_t len = std::min<size_t>(kReadChunk, (t->sectors - s) * 512);
				ASSERT_EQ(e2e::Agent::read_snapshot(reader, t->ssr->id, s, buf.data(), len), 0)
					<< t->name << " sector " << s;
				auto want = t->snapshot_time(s, len);
				if (memcmp(buf.data(), want.data(), len) != 0) {
					size_t i = 0;
					while (buf[i] == want[i])
						i++;
					ADD_FAILURE() << t->name << ": snapshot block at sector " << s + i / 512
						      << " differs from its snapshot-time contents";
					break;
				}
			}
		}
	}

	// Every sector written since the start lies in a record of its device.
	static void expect_covered(Target &t, const std::vector<change_record_usr_v2> &recs)
	{
		std::vector<bool> covered(t.sectors, false);
		for (const auto &r : recs) {
			if (r.major != t.major || r.minor != t.minor)
				continue;
			for (uint64_t s = r.start_sector; s < r.start_sector + r.num_sectors && s < t.sectors; s++)
				covered[s] = true;
		}
		std::lock_guard<std::mutex> g(t.lock);
		for (auto [s, len] : t.writes)
			for (sector_t i = s; i < s + len / 512; i++)
				if (!covered[i]) {
					ADD_FAILURE() << t.name << ": sector " << i << " written since the start has no change record";
					t.writes.clear();
					return;
				}
		t.writes.clear();
	}

	void run_snapshots(int writers, uint64_t writes_wanted)
	{
		start_all();
		if (HasFatalFailure())
			return;
		sim::Task *reader = sim::new_thread(agent_->process, "zsnreader", agent_);
		start_writers(writers);
		while (writes_done_ < writers * 8u)
			std::this_thread::yield();
		// The first pass overlaps the writers.
		compare_all(reader);
		while (writes_done_ < writes_wanted && !HasFatalFailure())
			std::this_thread::yield();
		stop_writers();
		ASSERT_EQ(write_errors_, 0u);
		compare_all(reader);

		int tracking = 0;
		auto recs = a().fetch_all(&tracking);
		EXPECT_EQ(tracking, 1);
		for (auto &t : targets_)
			expect_covered(*t, recs);
	}

	void stop_all()
	{
		int left = (int)targets_.size();
		for (auto &t : targets_) {
			ASSERT_EQ(a().stop(t->ssr), 0) << t->name << "\n" << sim::log::dump();
			EXPECT_EQ(std::string(t->ssr->backing_file), t->backing + ".cow_zsn" + std::to_string(t->ssr->id));
			EXPECT_EQ(t->ssr->active_sessions, --left);
			a().reclaim_worker(&t->worker);
			EXPECT_EQ(t->worker.rc, 0);
		}
	}

	e2e::Agent &a() { return *agent; }

	std::unique_ptr<e2e::Agent> agent;
	std::vector<sim::block::Disk *> disks_;
	std::vector<std::unique_ptr<Target>> targets_;
	std::vector<std::thread> writers_;
	std::atomic<bool> stop_writers_{false};
	std::atomic<uint64_t> writes_done_{0}, write_errors_{0};
};

TEST_F(AgentEndToEnd, OneSessionThenASecondOnTheSameDevice)
{
	make_disk("sdc", 32, 1, 65536, {4096}, 7);   // one 32 MiB partition
	Target &t = *targets_[0];
	e2e::Agent &a = *agent;
	ASSERT_EQ(a.open(), 0);
	ASSERT_TRUE(a.version_ok());
	ASSERT_TRUE(a.bind_both()) << sim::log::dump();

	run_snapshots(4, 1000);
	if (HasFatalFailure())
		return;
	stop_all();
	if (HasFatalFailure())
		return;

	// Between snapshots the device stays tracked.
	std::vector<uint8_t> data(4096, 0x3c);
	ASSERT_EQ(sim::fs::write(t.sb, 800, data.data(), data.size()), 0);
	t.writes.emplace_back(800, 4096);
	int tracking = 0;
	auto recs = a.fetch_all(&tracking);
	EXPECT_EQ(tracking, 1);
	expect_covered(t, recs);

	// The agent declares its records lost; the next snapshot on the device
	// takes the same tracking session up again and its error goes.
	ASSERT_EQ(a.ioctl(ZSN_IOCTL_ERROR_CTS, nullptr), 0);
	ASSERT_EQ(sim::fs::write(t.sb, 1600, data.data(), data.size()), 0);
	recs = a.fetch_all(&tracking);
	EXPECT_EQ(tracking, 0);
	EXPECT_TRUE(recs.empty()) << "a tracking session in error recorded a change";

	ASSERT_EQ(sim::fs::write(t.sb, 0, data.data(), 4096), 0);   // the snapshot-time contents move on
	std::vector<uint8_t> now = sim::block::read_bytes(t.disk, t.start * 512, t.sectors * 512);
	t.ssr = a.request(t.major, t.minor, kMode, t.name, t.backing);
	ASSERT_EQ(a.start(t.ssr), 0) << sim::log::dump();
	EXPECT_EQ(t.ssr->id, 1);
	a.lend_worker(&t.worker, 1, 1);
	ASSERT_EQ(a.wait_worker(t.ssr), 0);
	ASSERT_EQ(sim::fs::write(t.sb, 2400, data.data(), data.size()), 0);
	t.writes.emplace_back(2400, 4096);
	recs = a.fetch_all(&tracking);
	expect_covered(t, recs);
	// The loss before the restart is told once; from then on tracking holds.
	if (tracking == 0)
		recs = a.fetch_all(&tracking);
	EXPECT_EQ(tracking, 1);
	std::vector<uint8_t> block(4096);
	ASSERT_EQ(e2e::Agent::read_snapshot(agent_, 1, 2400, block.data(), block.size()), 0);
	EXPECT_EQ(0, memcmp(block.data(), now.data() + 2400 * 512, 4096)) << "second snapshot lost its contents";

	stop_all();
	EXPECT_EQ(a.unload(), 0) << sim::log::dump();
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, "zsn: INFO: zsn driver has been shutdown.\n"));
	EXPECT_EQ(a.count(), 0);
	snap_shot_request *late = a.request(t.major, t.minor, kMode, t.name, t.backing);
	EXPECT_EQ(a.start(late), -1);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR,
				       "zsn: ERROR: Driver is currently not accepting new Zestin sessions request.\n"));
	a.close();
}

TEST_F(AgentEndToEnd, SixteenSessionsAcrossFourDisksAndTheSeventeenthRefused)
{
	sim::clock::set_scale(50);   // sixteen starts sleep 200 ms each
	const char *names[] = {"sdb", "sdc", "sdd", "sde"};
	for (int d = 0; d < 4; d++)
		make_disk(names[d], 16 * (d + 1), 4, 8192, {4096, 1024}, 11 + d);   // 4 MiB partitions
	block_device *spare = sim::block::add_partition(disks_[0], 5, 2048 + 4 * 8192, 2048);
	super_block *spare_sb = sim::fs::mount(spare, 4096);
	ASSERT_NE(spare_sb, nullptr);

	e2e::Agent &a = *agent;
	ASSERT_EQ(a.open(), 0);
	ASSERT_TRUE(a.version_ok());
	ASSERT_TRUE(a.bind_both());
	run_snapshots(6, 1500);

	EXPECT_EQ(a.count(), 16);
	snap_shot_request *extra = a.request(8, 16 + 5, kMode, "sdb5", "/var/tmp/e2e-sdb5");
	EXPECT_EQ(a.start(extra), -1);
	EXPECT_EQ(extra->active_sessions, 16);
	EXPECT_EQ(extra->id, 0);
	EXPECT_TRUE(sim::log::contains(
		sim::log::ERR, "zsn: ERROR: Reached max simultaneous snapshots. Can not create new snapshots!\n"));

	stop_all();
	EXPECT_EQ(a.count(), 0);
	EXPECT_EQ(a.unload(), 0) << sim::log::dump();
	a.close();
	sim::fs::umount(spare_sb);
}

// Two tracked partitions back to back: a write at the first sector of the
// second is a change of the second, though the first one's range is
// matched with its end included.
TEST_F(AgentEndToEnd, AChangeAtAPartitionsFirstSectorIsRecordedForThatPartition)
{
	make_disk("sdc", 32, 2, 8192, {4096}, 5);   // sdc1 and sdc2 back to back
	e2e::Agent &a = *agent;
	ASSERT_EQ(a.open(), 0);
	ASSERT_TRUE(a.bind_both());
	start_all();
	ASSERT_FALSE(HasFatalFailure());
	Target &p1 = *targets_[0], &p2 = *targets_[1];

	std::vector<uint8_t> data(4096, 0x77);
	ASSERT_EQ(sim::fs::write(p2.sb, 0, data.data(), data.size()), 0);
	p2.writes.emplace_back(0, 4096);
	ASSERT_EQ(sim::fs::write(p1.sb, 8, data.data(), data.size()), 0);
	p1.writes.emplace_back(8, 4096);
	int tracking = 0;
	auto recs = a.fetch_all(&tracking);
	expect_covered(p1, recs);
	expect_covered(p2, recs);
	stop_all();
}

} // namespace
