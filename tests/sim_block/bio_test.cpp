// Requests: split, clone and chain with the remaining count, the bio-set
// pool and its rescuer, plugs, segments, and the cgroup association's
// references.
#include "block_fixture.h"

#include <sim/mem.h>
#include <zsnplat/mem.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

using namespace sim::block;

namespace {

struct SplitCase {
	const char *name;
	sector_t fail_first;    // sectors that fail on the disk; count 0 for none
	sector_t fail_count;
};

class SplitChainTest : public BlockTest, public ::testing::WithParamInterface<SplitCase> {};

// The split loop of a stacking driver: pieces chained to the request and
// submitted, then the rest. The request completes once, after every piece,
// with the error of any piece.
TEST_P(SplitChainTest, ChainedRequestCompletesOnceAfterAllPieces)
{
	const SplitCase &c = GetParam();
	Disk *d = make_disk(config("sda", 8, 0));
	fill_pattern(d, 0, 8192, 7);
	if (c.fail_count)
		fail_reads(d, c.fail_first, c.fail_count);
	struct bio_set bs;
	std::memset(&bs, 0, sizeof(bs));
	ASSERT_EQ(bioset_init(&bs, 4, 0, 0), 0);

	{
		Io io(whole(d), REQ_OP_READ, 0, 8192);
		struct bio *parent = io.bio();
		hold_completions(d);
		int pieces = 0;
		while (bio_size(parent) > 3 * 512) {
			struct bio *piece = bio_split(parent, 3, GFP_NOIO, &bs);
			ASSERT_NE(piece, nullptr);
			EXPECT_EQ(bio_sector(piece), (sector_t)pieces * 3);
			EXPECT_EQ(bio_size(piece), 1536u);
			bio_chain(piece, parent);
			submit_bio_noacct(piece);
			pieces++;
		}
		EXPECT_EQ(bio_sector(parent), 15u);
		io.submit();
		EXPECT_EQ(inflight(d), 6u);
		EXPECT_FALSE(io.done()) << "the request completed before its pieces";
		release_completions(d);
		EXPECT_EQ(io.wait(), c.fail_count ? BLK_STS_IOERR : BLK_STS_OK);
		EXPECT_EQ(io.completions(), 1);
		for (sector_t s = 0; s < 16; s++) {
			bool failed_piece = c.fail_count && s / 3 == c.fail_first / 3;
			if (failed_piece)
				continue;
			EXPECT_EQ(0, std::memcmp(io.data().data() + s * 512, pattern_sector(s, 7).data(), 512))
				<< "sector " << s;
		}
	}
	bioset_exit(&bs);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitChainTest,
			 ::testing::Values(SplitCase{"all_pieces_succeed", 0, 0}, SplitCase{"first_piece_fails", 0, 1},
					   SplitCase{"rest_fails", 15, 1}),
			 [](const ::testing::TestParamInfo<SplitCase> &i) { return std::string(i.param.name); });

int end_ios;
void count_end_io(struct bio *) { end_ios++; }

struct bio *new_bio(unsigned short vecs = 1, struct bio_set *bs = &fs_bio_set, gfp_t gfp = GFP_NOIO)
{
	struct bio *b = bio_alloc_bioset(nullptr, vecs, REQ_OP_READ, gfp, bs);
	return b;
}

TEST_F(BlockTest, ExtraRemainingCountDefersCompletion)
{
	struct bio *b = new_bio();
	bio_set_end_io(b, count_end_io);
	end_ios = 0;
	bio_inc_remaining(b);
	EXPECT_TRUE(bio_flagged(b, BIO_CHAIN));
	bio_endio(b);
	EXPECT_EQ(end_ios, 0);
	bio_endio(b);
	EXPECT_EQ(end_ios, 1);
	EXPECT_FALSE(bio_flagged(b, BIO_CHAIN));
	bio_put(b);
}

TEST_F(BlockTest, SplitOfNoSectorsIsAKernelBug)
{
	Disk *d = make_disk(config("sda", 8, 0));
	EXPECT_DEATH(
		{
			Io io(whole(d), REQ_OP_READ, 0, 4096);
			bio_split(io.bio(), 0, GFP_NOIO, &fs_bio_set);
		},
		"kernel BUG in bio_split: sectors 0 <= 0");
	EXPECT_DEATH(
		{
			Io io(whole(d), REQ_OP_READ, 0, 4096);
			bio_split(io.bio(), 8, GFP_NOIO, &fs_bio_set);
		},
		"kernel BUG in bio_split");
}

TEST_F(BlockTest, PoolReserveServesFailedAllocationsAndSleepersWaitForIt)
{
	struct bio_set bs;
	std::memset(&bs, 0, sizeof(bs));
	ASSERT_EQ(bioset_init(&bs, 2, 0, BIOSET_NEED_BVECS), 0);
	sim::mem::fail_every(sim::mem::Kind::bio);
	struct bio *a = new_bio(1, &bs, GFP_ATOMIC);
	struct bio *b = new_bio(1, &bs, GFP_ATOMIC);
	EXPECT_NE(a, nullptr);
	EXPECT_NE(b, nullptr);
	EXPECT_EQ(new_bio(1, &bs, GFP_ATOMIC), nullptr) << "a non-sleeping allocation must fail once the reserve is empty";

	std::atomic<struct bio *> c{nullptr};
	std::thread sleeper([&] { c = new_bio(1, &bs, GFP_NOIO); });
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(c.load(), nullptr) << "a sleeping allocation returned with the reserve empty";
	bio_put(a);
	sleeper.join();
	EXPECT_NE(c.load(), nullptr);
	sim::mem::clear_faults();
	bio_put(b);
	bio_put(c.load());
	bioset_exit(&bs);
}

// A stacking driver's entry point that allocates more requests from one set
// than its reserve holds, submitting each (which inside the entry point only
// queues it): with a rescuer the queued ones are issued when the allocator
// would wait, come back, and the allocation completes; without one it would
// wait for requests only this task could issue.
TEST_F(BlockTest, RescuerIssuesTheBlockedTasksQueuedRequests)
{
	Disk *lower = make_disk(config("sda", 8, 0));
	DiskConfig uc = config("sdb", 8, 16);
	uc.entry = Entry::own_submit_bio;
	Disk *upper = make_disk(uc);
	static struct bio_set bs;
	std::memset(&bs, 0, sizeof(bs));
	ASSERT_EQ(bioset_init(&bs, 2, 0, BIOSET_NEED_BVECS | BIOSET_NEED_RESCUER), 0);
	static struct block_device *target;
	static std::atomic<int> done;
	target = whole(lower);
	done = 0;
	struct block_device_operations fops = *original_fops(upper);
	fops.submit_bio = [](struct bio *bio) {
		for (int i = 0; i < 3; i++) {
			struct bio *copy = bio_alloc_bioset(target, 0, REQ_OP_WRITE | REQ_PREFLUSH, GFP_NOIO, &bs);
			bio_set_end_io(copy, [](struct bio *b) {
				done++;
				bio_put(b);
			});
			submit_bio_noacct(copy);
		}
		bio_endio(bio);
	};
	gendisk_of(upper)->fops.store(&fops);
	sim::mem::fail_every(sim::mem::Kind::bio);
	std::atomic<bool> returned{false};
	std::thread t([&] {
		Io io(whole(upper), REQ_OP_WRITE, 0, 0, nullptr, REQ_PREFLUSH);
		io.submit();
		io.wait();
		returned = true;
	});
	for (int i = 0; i < 2000 && !returned; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	sim::mem::clear_faults();
	t.join();
	EXPECT_TRUE(returned.load()) << "the entry point waited on requests it had queued itself";
	wait_idle(lower);
	EXPECT_EQ(done.load(), 3);
	gendisk_of(upper)->fops.store(original_fops(upper));
	bioset_exit(&bs);
}

// A clone shares its source's segments and position; on another device it
// counts as not remapped, so that device's partition offset applies.
TEST_F(BlockTest, CloneSharesSegmentsAndIsRemappedOnlyOnItsSourcesDevice)
{
	Disk *d = make_disk(config("sda", 8, 0));
	struct block_device *part = add_partition(d, 1, 64, 1024);
	struct bio_set bs;
	std::memset(&bs, 0, sizeof(bs));
	ASSERT_EQ(bioset_init(&bs, 2, 0, 0), 0);
	Io io(part, REQ_OP_READ, 8, 4096);
	bio_set_flag(io.bio(), BIO_REMAPPED);
	for (struct block_device *to : {part, whole(d)}) {
		struct bio *clone = bio_alloc_clone(to, io.bio(), GFP_NOIO, &bs);
		ASSERT_NE(clone, nullptr);
		EXPECT_EQ(clone->bi_io_vec, io.bio()->bi_io_vec);
		EXPECT_EQ(bio_sector(clone), 8u);
		EXPECT_EQ(bio_size(clone), 4096u);
		EXPECT_EQ(bio_flagged(clone, BIO_REMAPPED), to == part);
		bio_put(clone);
	}
	bioset_exit(&bs);
}

// Requests to a multi-queue disk wait in the task's plug until it is
// finished, until it holds BLK_MAX_REQUEST_COUNT, until io_schedule, or
// until the task goes to sleep (what it waits for may be among them); a
// plain schedule of a running task does not let them go.
TEST_F(BlockTest, PlugHoldsRequestsUntilFinishIoScheduleSleepOrFull)
{
	Disk *d = make_disk(config("sda", 8, 0));
	wait_queue_head_t wq;
	init_waitqueue_head(&wq);
	const struct { const char *name; std::function<void(Plug &)> release; } cases[] = {
		{"finish", [](Plug &p) { p.finish(); }},
		{"io_schedule", [](Plug &) { io_schedule(); }},
		{"msleep", [](Plug &) { msleep(1); }},
		{"wait_event", [&](Plug &) { EXPECT_EQ(wait_event_idle_timeout(&wq, [] { return false; }, 1), 0); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset_counters(d);
		Io io(whole(d), REQ_OP_READ, 0, 4096);
		Plug plug;
		io.submit();
		schedule();
		EXPECT_EQ(plug.held(), 1u);
		EXPECT_EQ(counters(d).reads, 0u);
		c.release(plug);
		EXPECT_EQ(plug.held(), 0u);
		EXPECT_EQ(io.wait(), BLK_STS_OK);
		EXPECT_EQ(counters(d).reads, 1u);
	}
	reset_counters(d);
	{
		std::vector<std::unique_ptr<Io>> ios;
		Plug plug;
		for (unsigned int i = 0; i < BLK_MAX_REQUEST_COUNT; i++) {
			ios.push_back(std::make_unique<Io>(whole(d), REQ_OP_READ, i * 8, 4096));
			ios.back()->submit();
		}
		EXPECT_EQ(plug.held(), 0u);
		EXPECT_EQ(counters(d).reads, BLK_MAX_REQUEST_COUNT);
		for (auto &io : ios)
			EXPECT_EQ(io->wait(), BLK_STS_OK);
	}
}

TEST_F(BlockTest, BioSetLifecycle)
{
	struct bio_set zeroed;
	std::memset(&zeroed, 0, sizeof(zeroed));
	bioset_exit(&zeroed);   // never initialised: nothing to do

	struct bio_set clones;
	std::memset(&clones, 0, sizeof(clones));
	ASSERT_EQ(bioset_init(&clones, 8, 0, 0), 0);
	EXPECT_EQ(new_bio(1, &clones), nullptr) << "a set without bvecs serves only requests without vecs";
	struct bio *b = new_bio(0, &clones);
	ASSERT_NE(b, nullptr);
	EXPECT_DEATH(bioset_exit(&clones), "requests of bio_set .* are still allocated");
	bio_put(b);
	bioset_exit(&clones);

	sim::mem::fail_nth(1);
	EXPECT_EQ(bioset_init(&clones, 8, 0, 0), -ENOMEM);
	bioset_exit(&clones);
}

TEST_F(BlockTest, AddPageFillsInlineVecsThenRefuses)
{
	struct page *page = alloc_pages(GFP_KERNEL, 0);
	ASSERT_NE(page, nullptr);
	struct bio *b = new_bio(1);
	// Adjacent pieces of one page merge into one segment.
	EXPECT_EQ(bio_add_page(b, page, 512, 0), 512);
	EXPECT_EQ(bio_add_page(b, page, 512, 512), 512);
	EXPECT_EQ(bio_vcnt(b), 1);
	for (unsigned int off : {2048u, 3072u, 1024u})
		EXPECT_EQ(bio_add_page(b, page, 512, off), 512);
	EXPECT_EQ(bio_vcnt(b), 4);
	EXPECT_EQ(bio_add_page(b, page, 256, 3840), 0) << "no vec slot is left";
	EXPECT_EQ(bio_size(b), 5u * 512);
	bio_put(b);
	__free_pages(page, 0);
}

TEST_F(BlockTest, SegmentsAreSinglePagesAndFollowSplits)
{
	struct page *big = alloc_pages(GFP_KERNEL, 1);
	ASSERT_NE(big, nullptr);
	struct bio *b = new_bio(1);
	ASSERT_EQ(bio_add_page(b, big, 8192, 0), 8192);
	struct bvec_iter it;
	struct bio_vec bv;
	std::vector<std::pair<unsigned int, unsigned int>> segs;
	bio_get_iter(b, &it);
	while (bio_iter_segment(b, &it, &bv))
		segs.emplace_back(bv.bv_offset, bv.bv_len);
	EXPECT_EQ(segs, (std::vector<std::pair<unsigned int, unsigned int>>{{0, 4096}, {4096, 4096}}));

	struct bio *piece = bio_split(b, 3, GFP_NOIO, &fs_bio_set);
	ASSERT_NE(piece, nullptr);
	EXPECT_TRUE(bio_flagged(piece, BIO_CLONED));
	segs.clear();
	bio_get_iter(b, &it);
	while (bio_iter_segment(b, &it, &bv))
		segs.emplace_back(bv.bv_offset, bv.bv_len);
	EXPECT_EQ(segs, (std::vector<std::pair<unsigned int, unsigned int>>{{1536, 2560}, {4096, 4096}}));
	bio_get_iter(piece, &it);
	ASSERT_TRUE(bio_iter_segment(piece, &it, &bv));
	EXPECT_EQ(bv.bv_page, big);
	EXPECT_EQ(bv.bv_len, 1536u);
	EXPECT_FALSE(bio_iter_segment(piece, &it, &bv));
	bio_put(piece);
	bio_put(b);
	__free_pages(big, 1);
}

TEST_F(BlockTest, GroupReferencesFollowTheDevice)
{
	Disk *a = make_disk(config("sda", 8, 0));
	Disk *b = make_disk(config("sdb", 8, 16));
	struct bio *bio = bio_alloc_bioset(whole(a), 1, REQ_OP_READ, GFP_NOIO, &fs_bio_set);
	EXPECT_EQ(root_blkg_refs(whole(a)), 1);
	bio_set_flag(bio, BIO_REMAPPED);
	bio_set_dev_root_blkg(bio, whole(b));
	EXPECT_EQ(bio_bdev(bio), whole(b));
	EXPECT_FALSE(bio_flagged(bio, BIO_REMAPPED)) << "a new device must be remapped again, as bio_set_dev does";
	EXPECT_EQ(root_blkg_refs(whole(a)), 0);
	EXPECT_EQ(root_blkg_refs(whole(b)), 1);
	bio_associate_root_blkg(bio, whole(b));
	EXPECT_EQ(root_blkg_refs(whole(b)), 1);
	bio_put(bio);
	EXPECT_EQ(root_blkg_refs(whole(b)), 0);
}

} // namespace
