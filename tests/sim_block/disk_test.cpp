// Model disks: storage, asynchronous completions in interrupt context,
// faults, held completions, flushes and the page cache's write-back.
#include "block_fixture.h"

#include <sim/context.h>
#include <zsnplat/sync.h>

#include <cstring>
#include <thread>

using namespace sim::block;

namespace {

// Checks model disks by comparing two views of the same data: requests sent through the block
// layer or the page cache, and direct reads with read_bytes. Cases switch on faults, held
// completions or a request hook for one disk, submit, and then look at the status, the bytes and
// the counters. StoreCase describes the disk for the parameterised storage case, which runs the
// same steps for each backing and entry combination. Disks come from make_disk, so the fixture
// destroys them.
struct StoreCase {
	const char *name;
	Backing backing;
	Entry entry;
	sector_t sectors;
};

class StorageTest : public BlockTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(StorageTest, WrittenDataReadsBackThroughTheBlockLayerAndDirectly)
{
	const StoreCase &c = GetParam();
	DiskConfig cfg = config("sda", 8, 0, c.sectors);
	cfg.backing = c.backing;
	cfg.entry = c.entry;
	Disk *d = make_disk(cfg);
	// The 16 sectors left are 8192 bytes, exactly the data's size, so the write ends on the disk's
	// last sector.
	const sector_t far = c.sectors - 16;   // near the end: many GiB in for the host file
	std::vector<uint8_t> data(8192);
	// Neighbouring bytes differ (3, 10, 17 and so on), so data shifted by a few bytes would not
	// compare equal.
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (uint8_t)(i * 7 + 3);

	EXPECT_EQ(submit_and_wait(whole(d), REQ_OP_WRITE, far, data.data(), data.size()), BLK_STS_OK);
	EXPECT_EQ(read_bytes(d, far * 512, data.size()), data);
	std::vector<uint8_t> back(data.size());
	EXPECT_EQ(submit_and_wait(whole(d), REQ_OP_READ, far, back.data(), back.size()), BLK_STS_OK);
	EXPECT_EQ(back, data);
	EXPECT_EQ(read_bytes(d, 0, 512), std::vector<uint8_t>(512, 0)) << "unwritten sectors read as zeros";

	// Zeroes the first 4096 of the 8192 bytes and needs no buffer; the second half must keep its
	// data.
	EXPECT_EQ(submit_and_wait(whole(d), REQ_OP_WRITE_ZEROES, far, nullptr, 4096), BLK_STS_OK);
	EXPECT_EQ(read_bytes(d, far * 512, 4096), std::vector<uint8_t>(4096, 0));
	EXPECT_EQ(read_bytes(d, far * 512 + 4096, 4096), std::vector<uint8_t>(data.begin() + 4096, data.end()));
	if (c.backing == Backing::memory) {
		// The 8192 bytes written fill two 4096-byte pages; reading the unwritten start must not
		// allocate another.
		EXPECT_LE(pages_allocated(d), 2u) << "memory backing must stay sparse";
	}
	// The direct reads are not counted, so one read remains, and write_bytes leaves out the 4096
	// zeroed bytes.
	Counters n = counters(d);
	EXPECT_EQ(n.writes, 1u);
	EXPECT_EQ(n.reads, 1u);
	EXPECT_EQ(n.write_zeroes, 1u);
	EXPECT_EQ(n.write_bytes, 8192u);
}

// In 512-byte sectors, 1 << 21 is 1 GiB and 1ULL << 27 is 64 GiB. The generator below uses each
// case's name in the test name.
INSTANTIATE_TEST_SUITE_P(
	Cases, StorageTest,
	::testing::Values(StoreCase{"memory_multi_queue", Backing::memory, Entry::multi_queue, 1 << 21},
			  StoreCase{"memory_own_entry", Backing::memory, Entry::own_submit_bio, 1 << 21},
			  StoreCase{"host_file_64GiB", Backing::host_file, Entry::multi_queue, 1ULL << 27}),
	[](const ::testing::TestParamInfo<StoreCase> &i) { return std::string(i.param.name); });

// The mutex is new and uncontended, so the lock would not have to wait; it is the calling context
// that makes it die.
void sleeping_end_io(struct bio *bio)
{
	struct mutex m;
	mutex_init(&m);
	mutex_lock(&m);
}

TEST_F(BlockTest, CompletionsRunInInterruptContextWhereSleepingDies)
{
	Disk *d = make_disk(config("sda", 8, 0));
	Io io(whole(d), REQ_OP_READ, 0, 512);
	io.submit();
	io.wait();
	EXPECT_TRUE(io.ended_in_interrupt());

	// The completion is asynchronous, so the child sleeps to stay alive until it arrives. Without
	// the sleep the statement could finish before the callback ran.
	EXPECT_DEATH(
		{
			struct bio *b = bio_alloc_bioset(whole(d), 0, REQ_OP_READ, GFP_NOIO, &fs_bio_set);
			bio_set_end_io(b, sleeping_end_io);
			submit_bio_noacct(b);
			std::this_thread::sleep_for(std::chrono::seconds(10));
		},
		"sleeping function called from invalid context");
}

TEST_F(BlockTest, InjectedFaultsFailRequestsWithoutTouchingData)
{
	Disk *d = make_disk(config("sda", 8, 0));
	// Gives the disk known non-zero contents, so a write of zeros that got through would show.
	fill_pattern(d, 0, 65536, 1);
	std::vector<uint8_t> zeros(4096, 0), buf(4096);

	fail_next(d, REQ_OP_WRITE);
	EXPECT_EQ(submit_and_wait(whole(d), REQ_OP_WRITE, 0, zeros.data(), 4096), BLK_STS_IOERR);
	EXPECT_EQ(read_bytes(d, 0, 512), pattern_sector(0, 1)) << "a failed write changed the disk";
	EXPECT_EQ(submit_and_wait(whole(d), REQ_OP_WRITE, 0, zeros.data(), 4096), BLK_STS_OK) << "only one write fails";

	// Sectors 64 to 71 fail. The 8-sector read at 60 covers 60 to 67 and overlaps them; the one at
	// 72 starts just past the range.
	fail_reads(d, 64, 8);
	EXPECT_EQ(submit_and_wait(whole(d), REQ_OP_READ, 60, buf.data(), 4096), BLK_STS_IOERR);
	EXPECT_EQ(submit_and_wait(whole(d), REQ_OP_READ, 72, buf.data(), 4096), BLK_STS_OK);
	EXPECT_EQ(submit_and_wait(whole(d), REQ_OP_READ, 64, buf.data(), 512), BLK_STS_IOERR) << "the range fails every time";
	clear_faults(d);
	EXPECT_EQ(submit_and_wait(whole(d), REQ_OP_READ, 64, buf.data(), 512), BLK_STS_OK);
}

TEST_F(BlockTest, HeldCompletionsKeepRequestsInFlightInOrder)
{
	Disk *d = make_disk(config("sda", 8, 0));
	std::vector<sector_t> order;
	set_request_hook(d, [&](const RequestInfo &r) { order.push_back(r.sector); });
	hold_completions(d);
	std::vector<uint8_t> a(512, 0xaa), b(512, 0xbb);
	// Both writes go to sector 5, so the bytes left at the end tell which one completed last.
	Io first(whole(d), REQ_OP_WRITE, 5, 512, a.data());
	Io second(whole(d), REQ_OP_WRITE, 5, 512, b.data());
	first.submit();
	second.submit();
	EXPECT_EQ(inflight(d), 2u);
	EXPECT_FALSE(first.done());
	EXPECT_EQ(read_bytes(d, 5 * 512, 512), std::vector<uint8_t>(512, 0)) << "held writes are not on the disk yet";
	release_completions(d);
	EXPECT_EQ(first.wait(), BLK_STS_OK);
	EXPECT_EQ(second.wait(), BLK_STS_OK);
	// The hook saw two requests; as their sectors are equal, it is the data check below that
	// proves their order.
	EXPECT_EQ(order, (std::vector<sector_t>{5, 5}));
	EXPECT_EQ(read_bytes(d, 5 * 512, 512), b) << "requests complete in arrival order";
}

TEST_F(BlockTest, FlushNeedsAVolatileWriteCache)
{
	DiskConfig with = config("sda", 8, 0);
	// Minor 16 keeps the second disk's device number apart from the first one's.
	DiskConfig without = config("sdb", 8, 16);
	without.write_cache = false;
	Disk *a = make_disk(with);
	Disk *b = make_disk(without);
	EXPECT_EQ(blkdev_issue_flush(whole(a)), 0);
	EXPECT_EQ(counters(a).flushes, 1u);
	// The refused flush must not be counted either.
	EXPECT_EQ(blkdev_issue_flush(whole(b)), -EOPNOTSUPP);
	EXPECT_EQ(counters(b).flushes, 0u);
}

TEST_F(BlockTest, WriteBackSendsDirtyCachedSectorsOfTheRange)
{
	Disk *d = make_disk(config("sda", 8, 0));
	// The partition starts at sector 2048, so its sector n is sector 2048 + n of the disk, which
	// is how the hook reports it.
	struct block_device *p1 = add_partition(d, 1, 2048, 65536);
	std::vector<sector_t> written;
	set_request_hook(d, [&](const RequestInfo &r) {
		if (r.op == REQ_OP_WRITE)
			written.push_back(r.sector);
	});
	std::vector<uint8_t> a(1024, 0x11), b(512, 0x22);
	cache_write(p1, 512, a.data(), a.size());          // sectors 1-2 of page 0
	// Byte 40960 of the partition is its sector 80.
	cache_write(p1, 10 * 4096, b.data(), b.size());    // page 10
	EXPECT_EQ(dirty_pages(p1), 2u);
	EXPECT_EQ(read_bytes(d, (2048 + 1) * 512, 512), std::vector<uint8_t>(512, 0)) << "cached data is not on disk";

	// The end offset is inclusive: 0 to 4095 is page 0 alone, so page 10 stays dirty. The dirty
	// run starts at partition sector 1, which is disk sector 2049.
	EXPECT_EQ(filemap_write_and_wait_range(bdev_mapping(p1), 0, 4095), 0);
	EXPECT_EQ(written, std::vector<sector_t>{2049}) << "one request per dirty run, counted from the disk's start";
	EXPECT_EQ(dirty_pages(p1), 1u);
	EXPECT_EQ(read_bytes(d, (2048 + 1) * 512, 1024), a);

	// Covers the whole partition, so page 10 now goes out at 2048 + 80 = 2128.
	EXPECT_EQ(sync_blockdev(p1), 0);
	EXPECT_EQ(written, (std::vector<sector_t>{2049, 2048 + 80}));
	EXPECT_EQ(dirty_pages(p1), 0u);
	EXPECT_EQ(sync_blockdev(p1), 0);
	EXPECT_EQ(written.size(), 2u) << "clean pages are not written again";

	// Set before the cached write, which sends nothing to the disk by itself; the fault then hits
	// the write-back and comes out of sync_blockdev as -EIO.
	fail_next(d, REQ_OP_WRITE);
	cache_write(p1, 0, b.data(), b.size());
	EXPECT_EQ(sync_blockdev(p1), -EIO);
}

} // namespace
