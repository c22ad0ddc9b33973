// The orders the request paths keep while they look sessions up without a
// lock shared with the registry's changes: a session linked while a write is
// on its way is either met whole by it or not at all; an unlink waits for
// the walks already inside their read sections, a stop for the writes that
// found the session, and a write that meets a stopping session claims
// nothing of it; a block of a run the snapshot device is reading from the
// source holds source writes back.
#include "cow_fixture.h"

#include <atomic>

using namespace cowrig;

namespace {

using namespace std::chrono_literals;

class OrderingTest : public CowTest {
protected:
	// Source reads of the disk, as (disk sector, bytes).
	void watch(sim::block::Disk *disk)
	{
		sim::block::set_request_hook(disk, [this](const sim::block::RequestInfo &ri) {
			std::lock_guard<std::mutex> g(lock_);
			if (ri.op == REQ_OP_READ)
				reads_.emplace_back(ri.sector, ri.size);
			else
				writes_++;
		});
		watched_ = disk;
	}
	std::vector<std::pair<sector_t, unsigned int>> reads()
	{
		std::lock_guard<std::mutex> g(lock_);
		return reads_;
	}
	int writes()
	{
		std::lock_guard<std::mutex> g(lock_);
		return writes_;
	}
	// A session on the whole of a fresh disk, whose requests are watched.
	Session *start_watched()
	{
		disk_ = rig_->make_disk(65536);
		src_ = sim::block::whole(disk_);
		Session *s = rig_->start(bdev_dev(src_));
		watch(disk_);
		return s;
	}
	// A write of `data` to sector 64 of the disk, which has entered the
	// entry point when this returns; `written` is raised once it completed.
	std::unique_ptr<Async> write_on_its_way(const std::vector<uint8_t> &data, std::atomic<bool> &written)
	{
		auto writer = std::make_unique<Async>([&, src = src_] {
			EXPECT_EQ(write(src, 64, data), BLK_STS_OK);
			written = true;
		});
		EXPECT_TRUE(eventually([] { return atomic_read(&sb_entries) == 1; }));
		return writer;
	}
	void TearDown() override
	{
		if (watched_)
			sim::block::set_request_hook(watched_, {});
		CowTest::TearDown();
	}

	std::mutex lock_;
	std::vector<std::pair<sector_t, unsigned int>> reads_;
	int writes_ = 0;
	sim::block::Disk *watched_ = nullptr;
	sim::block::Disk *disk_ = nullptr;
	struct block_device *src_ = nullptr;
};

// A write walks the sessions of its disk in list order. Held at the first
// one (its block's claim), it is still on its way when a second session is
// linked behind it: it meets that session whole, preserving the block in
// both, or would not meet it at all; never a claim without its copy.
TEST_F(OrderingTest, SessionLinkedWhileAWriteIsOnItsWayIsMetWhole)
{
	Session *a = start_watched();
	sim::block::Disk *disk = disk_;
	const std::vector<uint8_t> data = fill(4096, 0x5c);

	HeldClaim claim(a->cs);
	std::atomic<bool> written{false};
	auto writer = write_on_its_way(data, written);
	Session *b = rig_->start(bdev_dev(src_));
	std::this_thread::sleep_for(20ms);
	EXPECT_FALSE(written.load());
	claim.release();
	writer->join();
	ASSERT_TRUE(written.load());
	Rig::settle(a->cs, disk);
	Rig::settle(b->cs, disk);

	EXPECT_EQ(spbm_check_bit(a->cs->copying, 8), 0);
	EXPECT_EQ(spbm_check_bit(b->cs->copying, 8), 0) << "a claim was left without its copy";
	std::vector<uint8_t> got;
	ASSERT_EQ(read(a->snap, 64, &got, 4096), BLK_STS_OK);
	EXPECT_EQ(got, pattern(64, 4096)) << "the session the write was held at lost the block";
	ASSERT_EQ(read(b->snap, 64, &got, 4096), BLK_STS_OK);
	if (spbm_check_bit(b->cs->cowed, 8))
		EXPECT_EQ(got, pattern(64, 4096)) << "preserved, but not the contents before the write";
	else
		EXPECT_EQ(got, data) << "not preserved, yet the write is not in the snapshot";
	EXPECT_TRUE(is_valid_session(a->cs)) << error_of(a);
	EXPECT_TRUE(is_valid_session(b->cs)) << error_of(b);
}

// Unlinking a session waits for a walker that found it inside its read
// section; once the walker is out, the record may go.
TEST_F(OrderingTest, UnlinkWaitsForAWalkerInsideItsReadSection)
{
	Session *s = start_watched();
	std::atomic<bool> unlinked{false};

	rcu_read_lock();
	bool found = false;
	struct list_head *pos;
	list_for_each_rcu(pos, &session_list_head) found |= list_entry(pos, struct cow_session, list) == s->cs;
	Async unlinker([&] {
		down(&workLock);
		unlink_cow_session(s->cs);
		up(&workLock);
		unlinked = true;
	}, "zsnagent");
	std::this_thread::sleep_for(30ms);
	bool early = unlinked.load();
	rcu_read_unlock();
	unlinker.join();
	EXPECT_TRUE(found);
	EXPECT_FALSE(early) << "the unlink returned while a walker was still on the session";
	EXPECT_TRUE(unlinked.load());

	rcu_read_lock();
	found = false;
	list_for_each_rcu(pos, &session_list_head) found |= list_entry(pos, struct cow_session, list) == s->cs;
	rcu_read_unlock();
	EXPECT_FALSE(found);
	// Back in, for the rig's own stop.
	sim::run_as(rig_->agent(), [&] {
		down(&workLock);
		down(&session_list_lock);
		link_cow_session(s->cs);
		up(&session_list_lock);
		up(&workLock);
	});
}

// A stop begins while a write that found the session (and pinned it) is
// held at the session's claim: the stop does not get past the write, and
// the write, let go after the stop has raised its flag, claims and copies
// nothing of the stopping session and is passed on.
TEST_F(OrderingTest, StopWhileAWriteThatFoundTheSessionWaitsForItsClaim)
{
	Session *s = start_watched();
	const std::vector<uint8_t> data = fill(4096, 0x6d);

	HeldClaim claim(s->cs);
	std::atomic<bool> written{false}, stopped{false};
	auto writer = write_on_its_way(data, written);
	std::thread stopper([&] {
		rig_->stop(s);
		stopped = true;
	});
	ASSERT_TRUE(eventually([&] { return atomic_read(&s->cs->sd) != 0; }));
	std::this_thread::sleep_for(30ms);
	bool early = stopped.load();
	claim.release();
	writer->join();
	stopper.join();
	EXPECT_FALSE(early) << "the stop finished with a write that found the session still on its way";
	EXPECT_TRUE(written.load());
	EXPECT_TRUE(reads().empty()) << "a copy was made for a stopping session";
	EXPECT_EQ(sim::block::read_bytes(disk_, 64 * 512, 4096), data);
}

// A read of the snapshot device fetches a run of untouched blocks from the
// source as one request: every block of the run holds source writes back
// until that read is done, and the read returns the snapshot's contents.
TEST_F(OrderingTest, RunReadFromTheSourceHoldsWritesToEachOfItsBlocks)
{
	Session *s = start_watched();
	struct block_device *src = src_;
	sim::block::Disk *disk = disk_;
	const std::vector<uint8_t> data = fill(4096, 0x7e);

	sim::block::hold_completions(disk);
	sim::block::Io r(s->snap, REQ_OP_READ, 0, 16384);
	r.submit();
	ASSERT_TRUE(eventually([&] { return reads().size() == 1; }));
	EXPECT_EQ(reads(), (std::vector<std::pair<sector_t, unsigned int>>{{0, 16384}}));
	for (u64 blk = 0; blk < 4; blk++)
		EXPECT_EQ(spbm_check_bit(s->cs->reading, blk), 1) << "block " << blk;

	sim::block::Io w(src, REQ_OP_WRITE, 16, 4096, data.data());
	Async writer([&] { w.submit(); });
	std::this_thread::sleep_for(30ms);
	EXPECT_EQ(writes(), 0) << "a source write passed while its block was read for the snapshot";
	EXPECT_EQ(spbm_check_bit(s->cs->copying, 2), 0) << "the write claimed a block being read";
	sim::block::release_completions(disk);
	writer.join();
	ASSERT_EQ(r.wait(), BLK_STS_OK);
	ASSERT_EQ(w.wait(), BLK_STS_OK);
	EXPECT_EQ(r.data(), pattern(0, 16384));
	for (u64 blk = 0; blk < 4; blk++)
		EXPECT_EQ(spbm_check_bit(s->cs->reading, blk), 0) << "block " << blk;
	Rig::settle(s->cs, disk);
	std::vector<uint8_t> got;
	ASSERT_EQ(read(s->snap, 16, &got, 4096), BLK_STS_OK);
	EXPECT_EQ(got, pattern(16, 4096));
	EXPECT_TRUE(is_valid_session(s->cs)) << error_of(s);
}

} // namespace
