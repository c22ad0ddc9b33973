// The strict mode for code whose rule is "no allocation or free while a
// spinlock is held": with it on, every allocator and free of the contract
// aborts under a spinlock, even the GFP_ATOMIC forms the kernel allows there;
// interrupt context alone and code outside the lock are left alone.
#include "sim_fixture.h"

#include <sim/context.h>
#include <sim/mem.h>
#include <zsnplat/platform.h>

#include <functional>
#include <string>

namespace {

class AllocUnderSpinlockTest : public SimTest {
protected:
	void TearDown() override
	{
		sim::mem::set_forbid_alloc_under_spinlock(false);
		SimTest::TearDown();
	}
};

constexpr const char *kBug = "BUG: allocation while holding a spinlock: ";

spinlock_t lock;
struct kmem_cache *cache;

// One allocation or free of each allocator; `prepare` runs before the lock
// is taken, `op` under it, `finish` after it, so a case leaves nothing behind.
struct Op {
	const char *name;
	const char *what;   // expected in the report
	std::function<void *()> prepare;
	std::function<void *(void *)> op;
	std::function<void(void *)> finish;
};

const Op ops[] = {
	{"kmalloc", "kmalloc\\(GFP_ATOMIC\\)", [] { return (void *)nullptr; },
	 [](void *) { return kmalloc(64, GFP_ATOMIC); }, [](void *p) { kfree(p); }},
	{"kfree", "kfree", [] { return kmalloc(64, GFP_KERNEL); }, [](void *p) { kfree(p); return (void *)nullptr; },
	 [](void *) {}},
	{"kmem_cache_alloc", "kmem_cache_alloc\\(strict_cache, GFP_ATOMIC\\)", [] { return (void *)nullptr; },
	 [](void *) { return kmem_cache_alloc(cache, GFP_ATOMIC); }, [](void *p) { kmem_cache_free(cache, p); }},
	{"kmem_cache_free", "kmem_cache_free\\(strict_cache", [] { return kmem_cache_alloc(cache, GFP_KERNEL); },
	 [](void *p) { kmem_cache_free(cache, p); return (void *)nullptr; }, [](void *) {}},
	{"alloc_pages", "alloc_pages\\(GFP_ATOMIC\\)", [] { return (void *)nullptr; },
	 [](void *) { return (void *)alloc_pages(GFP_ATOMIC, 0); },
	 [](void *p) { __free_pages(static_cast<struct page *>(p), 0); }},
	{"__free_pages", "__free_pages", [] { return (void *)alloc_pages(GFP_KERNEL, 0); },
	 [](void *p) { __free_pages(static_cast<struct page *>(p), 0); return (void *)nullptr; }, [](void *) {}},
	{"bio_alloc_bioset", "bio allocation", [] { return (void *)nullptr; },
	 [](void *) { return (void *)bio_alloc_bioset(nullptr, 1, REQ_OP_WRITE, GFP_ATOMIC, &fs_bio_set); },
	 [](void *p) { bio_put(static_cast<struct bio *>(p)); }},
	{"bio_put", "free of a bio allocation",
	 [] { return (void *)bio_alloc_bioset(nullptr, 1, REQ_OP_WRITE, GFP_KERNEL, &fs_bio_set); },
	 [](void *p) { bio_put(static_cast<struct bio *>(p)); return (void *)nullptr; }, [](void *) {}},
};

// Runs one case in full, taking the lock with spin_lock or spin_lock_irqsave.
void run(const Op &op, bool irqsave)
{
	void *p = op.prepare();
	void *out;
	if (irqsave) {
		unsigned long flags;
		spin_lock_irqsave(&lock, flags);
		out = op.op(p);
		spin_unlock_irqrestore(&lock, flags);
	} else {
		spin_lock(&lock);
		out = op.op(p);
		spin_unlock(&lock);
	}
	op.finish(out);
}

TEST_F(AllocUnderSpinlockTest, EveryAllocatorAndFreeAbortsUnderASpinlock)
{
	spin_lock_init(&lock);
	cache = kmem_cache_create("strict_cache", 48, 0, 0, nullptr);
	ASSERT_NE(cache, nullptr);
	for (const Op &op : ops)
		for (bool irqsave : {false, true}) {
			SCOPED_TRACE(std::string(op.name) + (irqsave ? " under spin_lock_irqsave" : " under spin_lock"));
			EXPECT_DEATH(
				{
					sim::mem::set_forbid_alloc_under_spinlock(true);
					run(op, irqsave);
				},
				std::string(kBug) + op.what);
		}
	kmem_cache_destroy(cache);
}

TEST_F(AllocUnderSpinlockTest, OnlyTheSwitchAndAHeldSpinlockTogetherCount)
{
	spin_lock_init(&lock);
	cache = kmem_cache_create("strict_cache", 48, 0, 0, nullptr);
	ASSERT_NE(cache, nullptr);
	for (const Op &op : ops) {
		SCOPED_TRACE(op.name);
		// Off, the kernel's own rule holds: atomic allocations and frees are
		// fine under a spinlock.
		sim::mem::set_forbid_alloc_under_spinlock(false);
		run(op, false);
		run(op, true);
		// On, outside any lock, and in interrupt context without one.
		sim::mem::set_forbid_alloc_under_spinlock(true);
		op.finish(op.op(op.prepare()));
		void *p = op.prepare();
		void *out;
		{
			sim::IrqScope irq;
			out = op.op(p);
		}
		op.finish(out);
	}
	sim::mem::set_forbid_alloc_under_spinlock(false);
	kmem_cache_destroy(cache);
}

} // namespace
