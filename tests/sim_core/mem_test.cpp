// Allocation accounting and fault injection: what driver tests rely on to
// prove that every failure path releases what it took.
#include "sim_fixture.h"

#include <sim/log.h>
#include <sim/mem.h>
#include <sim/task.h>
#include <zsnplat/platform.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

using sim::mem::Kind;

class MemTest : public SimTest {};

TEST_F(MemTest, FailNthFailsExactlyThatAttemptOnce)
{
	sim::mem::fail_nth(3);
	void *p[5];
	for (void *&q : p)
		q = kmalloc(16, GFP_KERNEL);
	EXPECT_NE(p[0], nullptr);
	EXPECT_NE(p[1], nullptr);
	EXPECT_EQ(p[2], nullptr);
	EXPECT_NE(p[3], nullptr);
	EXPECT_NE(p[4], nullptr);
	for (void *q : p)
		kfree(q);
}

TEST_F(MemTest, FailNthCountsAttemptsOfEveryKind)
{
	struct kmem_cache *c = kmem_cache_create("nth_cache", 24, 0, SLAB_HWCACHE_ALIGN, nullptr);
	ASSERT_NE(c, nullptr);
	uint64_t injected = sim::mem::failures_injected();
	sim::mem::fail_nth(2);
	void *a = kmalloc(8, GFP_KERNEL);
	struct page *pg = alloc_pages(GFP_KERNEL, 0);   // the 2nd attempt
	void *o = kmem_cache_alloc(c, GFP_KERNEL);
	EXPECT_NE(a, nullptr);
	EXPECT_EQ(pg, nullptr);
	EXPECT_NE(o, nullptr);
	EXPECT_EQ(sim::mem::failures_injected(), injected + 1);
	kfree(a);
	kmem_cache_free(c, o);
	kmem_cache_destroy(c);
}

// One call site each (no tail call: the site is the allocator's return address).
__attribute__((noinline)) void *alloc_at_site_a()
{
	void *p = kmalloc(8, GFP_KERNEL);
	asm volatile("" ::: "memory");
	return p;
}
__attribute__((noinline)) void *alloc_at_site_b()
{
	void *p = kmalloc(16, GFP_KERNEL);
	asm volatile("" ::: "memory");
	return p;
}

// A site is named by the address sites() reports for it; only its own n-th
// allocation fails, and only once.
TEST_F(MemTest, FailSiteFailsThatSitesNthAllocationOnce)
{
	auto count_of = [](const void *addr) {
		for (const auto &s : sim::mem::sites())
			if (s.kind == Kind::kmalloc && s.addr == addr)
				return s.count;
		return (uint64_t)0;
	};
	std::vector<sim::mem::SiteCount> before = sim::mem::sites();
	kfree(alloc_at_site_a());
	const void *site = nullptr;
	for (const auto &s : sim::mem::sites()) {
		auto it = std::find_if(before.begin(), before.end(), [&](auto &b) { return b.addr == s.addr; });
		if (s.kind == Kind::kmalloc && s.count == (it == before.end() ? 0 : it->count) + 1)
			site = s.addr;
	}
	ASSERT_NE(site, nullptr);
	const uint64_t made = count_of(site);
	sim::mem::fail_site(site, Kind::kmalloc, 2);
	void *got[6];
	for (int i = 0; i < 3; i++) {
		got[2 * i] = alloc_at_site_b();
		got[2 * i + 1] = alloc_at_site_a();
	}
	EXPECT_NE(got[1], nullptr);
	EXPECT_EQ(got[3], nullptr);
	EXPECT_NE(got[5], nullptr);
	for (int i = 0; i < 3; i++)
		EXPECT_NE(got[2 * i], nullptr);
	EXPECT_EQ(count_of(site), made + 2) << "a failed attempt is not an allocation made";
	for (void *p : got)
		kfree(p);

	// A retry of the failed attempt, from its own site, fails as well.
	sim::mem::fail_site(site, Kind::kmalloc, 1, 2);
	void *other = alloc_at_site_b();
	void *first = alloc_at_site_a();
	void *retry = alloc_at_site_b();
	void *third = alloc_at_site_a();
	EXPECT_NE(other, nullptr);
	EXPECT_EQ(first, nullptr);
	EXPECT_EQ(retry, nullptr);
	EXPECT_NE(third, nullptr);
	kfree(other);
	kfree(third);
}

TEST_F(MemTest, FailEveryMatchesKindAndCacheName)
{
	struct kmem_cache *a = kmem_cache_create("cache_a", 32, 0, 0, nullptr);
	struct kmem_cache *b = kmem_cache_create("cache_b", 32, 0, 0, nullptr);
	sim::mem::fail_every(Kind::cache, "cache_a");
	EXPECT_EQ(kmem_cache_alloc(a, GFP_KERNEL), nullptr);
	EXPECT_EQ(kmem_cache_alloc(a, GFP_ATOMIC), nullptr);
	void *ob = kmem_cache_alloc(b, GFP_KERNEL);
	void *k = kmalloc(32, GFP_KERNEL);
	EXPECT_NE(ob, nullptr);
	EXPECT_NE(k, nullptr);
	// Creating a cache counts as Kind::other under the new cache's name.
	sim::mem::fail_every(Kind::other, "cache_c");
	EXPECT_EQ(kmem_cache_create("cache_c", 8, 0, 0, nullptr), nullptr);
	sim::mem::fail_every(Kind::kmalloc);
	EXPECT_EQ(kmalloc(8, GFP_ATOMIC), nullptr);
	sim::mem::clear_faults();
	void *oa = kmem_cache_alloc(a, GFP_KERNEL);
	EXPECT_NE(oa, nullptr);
	kmem_cache_free(a, oa);
	kmem_cache_free(b, ob);
	kfree(k);
	kmem_cache_destroy(a);
	kmem_cache_destroy(b);
}

__attribute__((noinline)) void *leaky_helper()
{
	void *p = kmalloc(100, GFP_KERNEL);
	asm volatile("" ::: "memory"); // keeps the call from becoming a tail jump
	return p;
}

TEST_F(MemTest, LiveAllocationsAreReportedWithTheirSite)
{
	size_t before = sim::mem::outstanding(Kind::kmalloc);
	void *p = leaky_helper();
	struct page *pg = alloc_pages(GFP_KERNEL, 1);
	EXPECT_EQ(sim::mem::outstanding(Kind::kmalloc), before + 1);
	auto leaks = sim::mem::live_since(0);
	auto it = std::find_if(leaks.begin(), leaks.end(), [&](auto &l) { return l.ptr == p; });
	ASSERT_NE(it, leaks.end());
	EXPECT_EQ(it->kind, Kind::kmalloc);
	EXPECT_EQ(it->size, 100u);
	EXPECT_NE(it->site.find("leaky_helper"), std::string::npos) << it->site;
	auto pit = std::find_if(leaks.begin(), leaks.end(), [&](auto &l) { return l.ptr == (void *)pg; });
	ASSERT_NE(pit, leaks.end());
	EXPECT_EQ(pit->size, 2 * PAGE_SIZE);
	kfree(p);
	__free_pages(pg, 1);
	EXPECT_EQ(sim::mem::outstanding(Kind::kmalloc), before);
}

// The running byte sums: a page allocation counts its whole order, and
// every free path (kfree of a cache object included) takes back what its
// allocation added, to the kind it was counted under.
TEST_F(MemTest, OutstandingBytesFollowPageOrdersAndEveryFree)
{
	struct kmem_cache *c = kmem_cache_create("bytes_cache", 40, 0, 0, nullptr);
	ASSERT_NE(c, nullptr);
	size_t total = sim::mem::outstanding_bytes();
	size_t pages = sim::mem::outstanding_bytes(Kind::page);
	size_t objects = sim::mem::outstanding_bytes(Kind::cache);
	struct page *pg = alloc_pages(GFP_KERNEL, 3);
	void *p = kmalloc(100, GFP_KERNEL);
	void *o = kmem_cache_alloc(c, GFP_KERNEL);
	ASSERT_TRUE(pg && p && o);
	EXPECT_EQ(sim::mem::outstanding_bytes(Kind::page), pages + 8 * PAGE_SIZE);
	EXPECT_EQ(sim::mem::outstanding_bytes(Kind::cache), objects + 40);
	EXPECT_EQ(sim::mem::outstanding_bytes(), total + 8 * PAGE_SIZE + 100 + 40);
	__free_pages(pg, 3);
	kfree(o);
	kfree(p);
	EXPECT_EQ(sim::mem::outstanding_bytes(Kind::page), pages);
	EXPECT_EQ(sim::mem::outstanding_bytes(Kind::cache), objects);
	EXPECT_EQ(sim::mem::outstanding_bytes(), total);
	kmem_cache_destroy(c);
}

TEST_F(MemTest, KmallocMaxSizeIsTheLimit)
{
	for (auto alloc : {kmalloc, kmalloc_large}) {
		sim::log::clear();
		void *max = alloc(KMALLOC_MAX_SIZE, GFP_KERNEL);
		ASSERT_NE(max, nullptr);
		static_cast<char *>(max)[KMALLOC_MAX_SIZE - 1] = 1;
		kfree(max);
		EXPECT_EQ(alloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL), nullptr);
		EXPECT_EQ(sim::log::count_containing("exceeds KMALLOC_MAX_SIZE"), 1u) << sim::log::dump();
		EXPECT_EQ(sim::log::entries().at(0).level, sim::log::WARNING);
		EXPECT_EQ(alloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL | __GFP_NOWARN), nullptr);
		EXPECT_EQ(sim::log::entries().size(), 1u);
	}
}

// Contiguous memory of a high order may be gone on a fragmented machine:
// kmalloc of more than two pages fails (warning unless told not to), while
// kvcalloc falls back to vmalloc quietly, zeroed, and only for flags that
// may sleep. kvfree takes either kind; kfree of vmalloc memory is a bug.
TEST_F(MemTest, KvcallocFallsBackToVmallocWhenContiguousMemoryIsGone)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const size_t bytes = (size_t(1) << 20) + 8;   // an order-9 allocation
	sim::mem::fragment(3);
	sim::log::clear();
	EXPECT_EQ(kmalloc(bytes, GFP_KERNEL), nullptr);
	EXPECT_EQ(sim::log::count_containing("page allocation failure: order:9"), 1u) << sim::log::dump();
	EXPECT_EQ(kmalloc(bytes, GFP_KERNEL | __GFP_NOWARN), nullptr);
	void *small = kmalloc(2 * PAGE_SIZE, GFP_KERNEL);
	EXPECT_NE(small, nullptr) << "slab sizes do not depend on high orders";
	kfree(small);

	sim::log::clear();
	auto *v = static_cast<unsigned char *>(kvcalloc(bytes / 8, 8, GFP_KERNEL));
	ASSERT_NE(v, nullptr);
	EXPECT_TRUE(sim::log::entries().empty()) << sim::log::dump();
	EXPECT_EQ(v[0] | v[bytes / 2] | v[bytes - 1], 0);
	EXPECT_EQ(sim::mem::outstanding(Kind::vmalloc), 1u);
	EXPECT_EQ(kvcalloc(bytes / 8, 8, GFP_ATOMIC), nullptr) << "vmalloc cannot serve a non-sleeping allocation";
	EXPECT_EQ(kvcalloc(SIZE_MAX / 2, 4, GFP_KERNEL), nullptr) << "the product overflows";
	EXPECT_DEATH(kfree(v), "kfree.* of a vmalloc allocation");
	kvfree(v);
	sim::mem::clear_faults();
	void *k = kvcalloc(16, 8, GFP_KERNEL);
	EXPECT_EQ(sim::mem::outstanding(Kind::vmalloc), 0u);
	kvfree(k);
}

// Inside a submit_bio entry point, memory that may be reclaimed by writing
// back would wait on this task's own unissued requests: an allocation whose
// flags allow I/O there aborts, GFP_NOIO and non-sleeping ones do not.
TEST_F(MemTest, ReclaimWithIoInsideASubmissionLoopAborts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct bio_list lists[2] = {};
	sim::Task *task = sim::current_task();
	task->bio_list = lists;
	for (gfp_t ok : {GFP_NOIO, GFP_ATOMIC, GFP_NOIO | __GFP_HIGH})
		__free_pages(alloc_pages(ok, 0), 0);
	EXPECT_DEATH(alloc_pages(GFP_NOFS, 0), "inside a submit_bio entry point: reclaim may issue I/O");
	EXPECT_DEATH(kmalloc(64, GFP_KERNEL), "inside a submit_bio entry point");
	task->bio_list = nullptr;
	__free_pages(alloc_pages(GFP_NOFS, 0), 0);
}

TEST_F(MemTest, ZeroFlagZeroesAndPlainMemoryIsNot)
{
	constexpr size_t n = 3000;
	unsigned char *plain = static_cast<unsigned char *>(kmalloc(n, GFP_KERNEL));
	unsigned char *zeroed = static_cast<unsigned char *>(kzalloc(n, GFP_KERNEL));
	ASSERT_TRUE(plain && zeroed);
	EXPECT_TRUE(std::all_of(zeroed, zeroed + n, [](unsigned char c) { return c == 0; }));
	// Uninitialised memory is poisoned, so code that forgets __GFP_ZERO
	// cannot pass by luck.
	EXPECT_FALSE(std::all_of(plain, plain + n, [](unsigned char c) { return c == 0; }));
	kfree(plain);
	kfree(zeroed);
	struct page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 2);
	ASSERT_NE(pg, nullptr);
	auto *d = static_cast<unsigned char *>(page_address(pg));
	EXPECT_TRUE(std::all_of(d, d + 4 * PAGE_SIZE, [](unsigned char c) { return c == 0; }));
	set_page_private(pg, 0xabcdUL);
	EXPECT_EQ(page_private(pg), 0xabcdUL);
	__free_pages(pg, 2);
	EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 11), nullptr);
}

TEST_F(MemTest, ZeroSizeAndNullFreesAreHarmless)
{
	void *z = kmalloc(0, GFP_KERNEL);
	EXPECT_NE(z, nullptr);
	kfree(z);
	kfree(nullptr);
	kmem_cache_destroy(nullptr);
}

TEST_F(MemTest, DestroyingACacheWithLiveObjectsIsReported)
{
	struct kmem_cache *c = kmem_cache_create("wex_record_cache", 40, 0, SLAB_HWCACHE_ALIGN, nullptr);
	void *o = kmem_cache_alloc(c, GFP_KERNEL);
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(o) % 64, 0u) << "SLAB_HWCACHE_ALIGN objects of 40 bytes are line-aligned";
	kmem_cache_destroy(c);
	auto errs = sim::log::matching("kmem_cache_destroy wex_record_cache: Slab cache still has objects");
	ASSERT_EQ(errs.size(), 1u) << sim::log::dump();
	EXPECT_EQ(errs[0].level, sim::log::ERR);
	// The cache stays usable, as in the kernel, until its objects are gone.
	kmem_cache_free(c, o);
	kmem_cache_destroy(c);
	EXPECT_EQ(sim::log::entries().size(), 1u);
}

TEST_F(MemTest, BadFreesAbort)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH({ void *p = kmalloc(8, GFP_KERNEL); kfree(p); kfree(p); }, "double free");
	EXPECT_DEATH(
		{
			struct kmem_cache *a = kmem_cache_create("one", 16, 0, 0, nullptr);
			struct kmem_cache *b = kmem_cache_create("two", 16, 0, 0, nullptr);
			kmem_cache_free(b, kmem_cache_alloc(a, GFP_KERNEL));
		},
		"wrong slab cache");
	EXPECT_DEATH(__free_pages(alloc_pages(GFP_KERNEL, 1), 0), "order-1 allocation");
}

} // namespace
