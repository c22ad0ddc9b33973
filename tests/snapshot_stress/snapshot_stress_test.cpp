// The snapshot's promise under load: from the moment of the snapshot, each
// snapshot device reads the snapshot-time contents of every block whatever
// the source device's writers do, and reads back what was written to the
// snapshot device itself.
//
// One model disk with two partitions, filled with a known pattern; three
// sessions (the whole disk with 4 KiB blocks, each partition with 4 KiB and
// 1 KiB blocks), each with its snapshot device and worker. For a few
// seconds: writers overwrite random, overlapping ranges of the source
// through the partitions and the whole disk (aligned and unaligned, one
// sector to many blocks, some across the boundary of the two partitions,
// which lie back to back and are both tracked); readers compare random ranges of every snapshot
// device with the pattern; one writer per snapshot device writes its own
// region of that device and reads each write back. At the end every block
// of every snapshot device is compared, and every sector written to either
// partition is covered by that partition's own change records.
#include "../write_path/cow_fixture.h"

#include <random>

using namespace cowrig;

namespace {

constexpr sector_t kDiskSectors = 131072;         // 64 MiB
constexpr sector_t kP1Start = 2048, kP1Sectors = 49152;
constexpr sector_t kP2Start = 51200, kP2Sectors = 65536;
constexpr sector_t kRegionSectors = 4096;         // snapshot-written, at each device's end
constexpr int kSourceWriters = 6;
constexpr int kReaders = 4;
constexpr auto kRunFor = std::chrono::seconds(3);
// Slow builds (the sanitizers) keep going until the races had their chance.
constexpr auto kRunAtMost = std::chrono::seconds(60);
constexpr uint64_t kMinOps = 1000;

struct Target {
	const char *name;
	Session *s = nullptr;
	sector_t disk_start = 0;   // the device's first sector on the disk
	sector_t sectors = 0;
	u32 blk_size = 0;
	// The snapshot-written region [region, sectors) and what it must hold.
	sector_t region = 0;
	std::vector<uint8_t> shadow = {};

	std::vector<uint8_t> expected(sector_t sector, size_t len) const
	{
		std::vector<uint8_t> out = pattern(disk_start + sector, len);
		for (size_t i = 0; i < len; i++) {
			sector_t s = sector + i / 512;
			if (s >= region)
				out[i] = shadow[(s - region) * 512 + i % 512];
		}
		return out;
	}
};

struct Tally {
	std::atomic<uint64_t> source_writes{0}, snapshot_reads{0}, snapshot_writes{0};
	std::atomic<uint64_t> failed_ios{0}, mismatches{0};
	std::mutex lock;
	std::vector<std::string> first_faults;

	void fault(const std::string &what)
	{
		mismatches++;
		std::lock_guard<std::mutex> g(lock);
		if (first_faults.size() < 8)
			first_faults.push_back(what);
	}
};

std::string where(const Target &t, sector_t sector, size_t len, const std::vector<uint8_t> &got,
		  const std::vector<uint8_t> &want)
{
	size_t i = 0;
	while (i < len && got[i] == want[i])
		i++;
	return std::string(t.name) + ": sector " + std::to_string(sector) + " len " + std::to_string(len) +
	       ": first wrong byte at sector " + std::to_string(sector + i / 512);
}

// A random range within [lo, hi): aligned to the block (whole blocks) or not.
void pick(std::mt19937_64 &rng, sector_t lo, sector_t hi, u32 blk_size, sector_t max_sectors, sector_t *sector,
	  size_t *len)
{
	const sector_t per_block = blk_size / 512;
	sector_t n;
	if (rng() % 2) {
		sector_t blocks = 1 + rng() % (max_sectors / per_block);
		n = blocks * per_block;
		sector_t first = lo / per_block + rng() % ((hi - lo) / per_block);
		*sector = first * per_block;
	} else {
		n = 1 + rng() % max_sectors;
		*sector = lo + rng() % (hi - lo);
	}
	if (*sector + n > hi)
		n = hi - *sector;
	*len = (size_t)n * 512;
}

class SnapshotStressTest : public CowTest {};

TEST_F(SnapshotStressTest, SnapshotHoldsWhateverTheWritersDo)
{
	auto *disk = rig_->make_disk(kDiskSectors);
	struct block_device *whole = sim::block::whole(disk);
	struct block_device *p1 = sim::block::add_partition(disk, 1, kP1Start, kP1Sectors);
	struct block_device *p2 = sim::block::add_partition(disk, 2, kP2Start, kP2Sectors);

	Target targets[3] = {{"whole disk"}, {"partition 1"}, {"partition 2"}};
	struct {
		struct block_device *bdev;
		sector_t start, sectors;
		u32 blk_size;
		bool tracking;
	} setup[3] = {{whole, 0, kDiskSectors, 4096, false},
		      {p1, kP1Start, kP1Sectors, 4096, true},
		      {p2, kP2Start, kP2Sectors, 1024, true}};
	for (int i = 0; i < 3; i++) {
		Options o;
		o.blk_size = setup[i].blk_size;
		o.tracking = setup[i].tracking;
		targets[i].s = rig_->start(bdev_dev(setup[i].bdev), o);
		targets[i].disk_start = setup[i].start;
		targets[i].sectors = setup[i].sectors;
		targets[i].blk_size = setup[i].blk_size;
		targets[i].region = setup[i].sectors - kRegionSectors;
		targets[i].shadow = pattern(setup[i].start + targets[i].region, kRegionSectors * 512);
	}

	Tally tally;
	std::atomic<bool> stop{false};
	std::vector<std::thread> threads;

	// Source writers: partitions and the whole disk, which also writes
	// across the ends of the partitions.
	struct Area {
		struct block_device *bdev;
		sector_t lo, hi;   // in the device's own sectors
	};
	const Area areas[] = {
		{p1, 0, kP1Sectors},
		{p2, 0, kP2Sectors},
		{whole, 0, kP1Start},
		{whole, kP1Start, kP1Start + kP1Sectors},
		{whole, kP2Start, kP2Start + kP2Sectors},
		{whole, kP2Start + kP2Sectors, kDiskSectors},
		{whole, kP1Start - 32, kP1Start + 32},
		{whole, kP2Start - 64, kP2Start + 64},
	};
	// The sectors of each tracked partition that a write changed.
	std::vector<std::atomic<bool>> written1(kP1Sectors), written2(kP2Sectors);
	auto note_written = [&](struct block_device *bdev, sector_t sector, size_t len) {
		const sector_t first = bdev == whole ? sector : sector + (bdev == p1 ? kP1Start : kP2Start);
		for (sector_t s = first; s < first + len / 512; s++) {
			if (s >= kP1Start && s < kP1Start + kP1Sectors)
				written1[s - kP1Start].store(true);
			else if (s >= kP2Start && s < kP2Start + kP2Sectors)
				written2[s - kP2Start].store(true);
		}
	};
	for (int w = 0; w < kSourceWriters; w++) {
		threads.push_back(sim::spawn(sim::new_process("srcwriter"), [&, w] {
			std::mt19937_64 rng(1000 + w);
			while (!stop.load()) {
				const Area &a = areas[rng() % 6 < 4 ? rng() % 2 : 2 + rng() % 6];
				sector_t sector;
				size_t len;
				pick(rng, a.lo, a.hi, 4096, 64, &sector, &len);
				if (write(a.bdev, sector, fill(len, (uint8_t)(rng() | 1))) != BLK_STS_OK)
					tally.failed_ios++;
				else
					note_written(a.bdev, sector, len);
				tally.source_writes++;
			}
		}));
	}

	// Snapshot readers over the part of each device no snapshot writer
	// touches.
	for (int r = 0; r < kReaders; r++) {
		threads.push_back(sim::spawn(sim::new_process("snapreader"), [&, r] {
			std::mt19937_64 rng(2000 + r);
			std::vector<uint8_t> got;
			while (!stop.load()) {
				const Target &t = targets[rng() % 3];
				sector_t sector;
				size_t len;
				pick(rng, 0, t.region, t.blk_size, 32, &sector, &len);
				if (read(t.s->snap, sector, &got, len) != BLK_STS_OK) {
					tally.failed_ios++;
					continue;
				}
				auto want = pattern(t.disk_start + sector, len);
				if (got != want)
					tally.fault(where(t, sector, len, got, want));
				tally.snapshot_reads++;
			}
		}));
	}

	// One writer per snapshot device, alone in its region: whole blocks,
	// pieces of a block, and unaligned runs over several blocks, each read
	// back at once.
	for (int i = 0; i < 3; i++) {
		threads.push_back(sim::spawn(sim::new_process("snapwriter"), [&, i] {
			Target &t = targets[i];
			std::mt19937_64 rng(3000 + i);
			std::vector<uint8_t> got;
			while (!stop.load()) {
				sector_t sector;
				size_t len;
				pick(rng, t.region, t.sectors, t.blk_size, 32, &sector, &len);
				auto data = fill(len, (uint8_t)(rng() & 0xfe));
				if (write(t.s->snap, sector, data) != BLK_STS_OK) {
					tally.failed_ios++;
					continue;
				}
				std::copy(data.begin(), data.end(), t.shadow.begin() + (sector - t.region) * 512);
				tally.snapshot_writes++;
				if (read(t.s->snap, sector, &got, len) != BLK_STS_OK) {
					tally.failed_ios++;
					continue;
				}
				if (got != data)
					tally.fault(where(t, sector, len, got, data));
			}
		}));
	}

	auto begin = std::chrono::steady_clock::now();
	std::this_thread::sleep_for(kRunFor);
	while ((tally.source_writes.load() <= kMinOps || tally.snapshot_reads.load() <= kMinOps) &&
	       std::chrono::steady_clock::now() - begin < kRunAtMost)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	stop.store(true);
	for (auto &th : threads)
		th.join();

	for (const auto &f : tally.first_faults)
		ADD_FAILURE() << f;
	EXPECT_EQ(tally.mismatches.load(), 0u);
	EXPECT_EQ(tally.failed_ios.load(), 0u);
	EXPECT_GT(tally.source_writes.load(), kMinOps);
	EXPECT_GT(tally.snapshot_reads.load(), kMinOps);
	EXPECT_GT(tally.snapshot_writes.load(), 100u);
	std::fprintf(stderr, "source writes %llu, snapshot reads %llu, snapshot writes %llu\n",
		     (unsigned long long)tally.source_writes.load(), (unsigned long long)tally.snapshot_reads.load(),
		     (unsigned long long)tally.snapshot_writes.load());

	// Every block of every snapshot device, with the source still changing
	// under them only through what already happened.
	for (Target &t : targets) {
		SCOPED_TRACE(t.name);
		EXPECT_TRUE(is_valid_session(t.s->cs)) << error_of(t.s);
		std::vector<uint8_t> got;
		size_t bad = 0;
		for (sector_t s = 0; s < t.sectors; s += 128) {
			size_t len = (size_t)std::min<sector_t>(128, t.sectors - s) * 512;
			ASSERT_EQ(read(t.s->snap, s, &got, len), BLK_STS_OK) << "sector " << s;
			auto want = t.expected(s, len);
			if (got != want && bad++ < 4)
				ADD_FAILURE() << where(t, s, len, got, want);
		}
		EXPECT_EQ(bad, 0u);
	}

	// Each tracked partition's records name its own sectors only, and
	// between them cover every sector written to it, however the write
	// reached the disk.
	struct Tracked {
		const char *name;
		unsigned int minor;
		sector_t sectors;
		const std::vector<std::atomic<bool>> *written;
	} tracked[] = {{"partition 1", 1, kP1Sectors, &written1}, {"partition 2", 2, kP2Sectors, &written2}};
	const auto recs = Rig::records();
	for (const Tracked &t : tracked) {
		SCOPED_TRACE(t.name);
		std::vector<bool> covered(t.sectors);
		for (const change_record &r : recs) {
			if (r.major != 8 || r.minor != t.minor)
				continue;
			ASSERT_LE(r.start_sector + r.num_sectors, t.sectors) << "a record past the device's end";
			for (sector_t s = r.start_sector; s < r.start_sector + r.num_sectors; s++)
				covered[s] = true;
		}
		size_t missed = 0;
		for (sector_t s = 0; s < t.sectors; s++)
			if ((*t.written)[s].load() && !covered[s] && missed++ < 4)
				ADD_FAILURE() << "sector " << s << " written but not recorded";
		EXPECT_EQ(missed, 0u);
	}
}

} // namespace
