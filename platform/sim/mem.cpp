// Allocators of the model (kmalloc, object caches, pages) and the
// accounting every model allocator reports to: live allocations by kind and
// call site, and fault injection.
#include <sim/context.h>
#include <sim/log.h>
#include <sim/mem.h>
#include <sim/symbols.h>
#include <zsnplat/mem.h>
#include <zsnplat/printk.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace sim::mem {
namespace {

struct Record {
	Kind kind;
	size_t size;
	const void *site;
	std::string name;
	uint64_t seq;
};

struct Fault {
	Kind kind;
	std::optional<std::string> name;
};

struct Accounting {
	std::mutex lock;
	std::unordered_map<const void *, Record> live;
	std::map<std::pair<Kind, const void *>, uint64_t> per_site;
	uint64_t attempts = 0;
	uint64_t admitted = 0;
	uint64_t admitted_by_kind[6] = {};
	uint64_t seq = 0;
	uint64_t fail_at = 0;   // attempt number that fails; 0 = none
	std::vector<Fault> faults;
	uint64_t injected = 0;
};

Accounting &acct()
{
	static Accounting *a = new Accounting; // used until the very end of the process
	return *a;
}

std::string site_name(const void *site, const std::string &name)
{
	std::string s = symbols::caller_name(site);
	if (!name.empty())
		s += " [" + name + "]";
	return s;
}

} // namespace

const char *kind_name(Kind kind)
{
	switch (kind) {
	case Kind::kmalloc: return "kmalloc";
	case Kind::cache: return "cache";
	case Kind::page: return "page";
	case Kind::bio: return "bio";
	case Kind::disk: return "disk";
	case Kind::other: return "other";
	}
	return "?";
}

bool admit(Kind kind, const void *site, const char *name)
{
	Accounting &a = acct();
	std::lock_guard g(a.lock);
	uint64_t attempt = ++a.attempts;
	bool fail = a.fail_at && attempt == a.fail_at;
	if (fail)
		a.fail_at = 0;
	for (const Fault &f : a.faults)
		if (f.kind == kind && (!f.name || (name && *f.name == name)))
			fail = true;
	if (fail) {
		a.injected++;
		return false;
	}
	a.admitted++;
	a.admitted_by_kind[(int)kind]++;
	a.per_site[{kind, site}]++;
	return true;
}

void track(Kind kind, const void *ptr, size_t size, const void *site, const char *name)
{
	Accounting &a = acct();
	std::lock_guard g(a.lock);
	auto [it, fresh] = a.live.try_emplace(ptr, Record{kind, size, site, name ? name : "", ++a.seq});
	if (!fresh)
		bug("mem::track(%p): already live as a %s allocation", ptr, kind_name(it->second.kind));
}

void untrack(const void *ptr)
{
	Accounting &a = acct();
	std::lock_guard g(a.lock);
	if (!a.live.erase(ptr))
		bug("free of %p, which is not a live allocation (double free?)", ptr);
}

// Kind of a live allocation, for the frees that must match it.
static std::optional<Record> find(const void *ptr)
{
	Accounting &a = acct();
	std::lock_guard g(a.lock);
	auto it = a.live.find(ptr);
	if (it == a.live.end())
		return std::nullopt;
	return it->second;
}

// Live objects of the cache(s) with this name.
static size_t live_objects(const std::string &cache_name)
{
	Accounting &a = acct();
	std::lock_guard g(a.lock);
	return std::count_if(a.live.begin(), a.live.end(),
			     [&](auto &e) { return e.second.kind == Kind::cache && e.second.name == cache_name; });
}

size_t outstanding()
{
	Accounting &a = acct();
	std::lock_guard g(a.lock);
	return a.live.size();
}

size_t outstanding(Kind kind)
{
	Accounting &a = acct();
	std::lock_guard g(a.lock);
	return std::count_if(a.live.begin(), a.live.end(), [&](auto &e) { return e.second.kind == kind; });
}

std::vector<Live> live_since(uint64_t mark)
{
	std::vector<std::pair<const void *, Record>> copy;
	{
		Accounting &a = acct();
		std::lock_guard g(a.lock);
		for (auto &e : a.live)
			if (e.second.seq > mark)
				copy.push_back(e);
	}
	std::sort(copy.begin(), copy.end(), [](auto &x, auto &y) { return x.second.seq < y.second.seq; });
	std::vector<Live> out;
	for (auto &[ptr, r] : copy)
		out.push_back(Live{r.kind, r.size, site_name(r.site, r.name), ptr, r.seq});
	return out;
}

std::vector<Live> live() { return live_since(0); }

uint64_t mark()
{
	Accounting &a = acct();
	std::lock_guard g(a.lock);
	return a.seq;
}

std::string describe(const std::vector<Live> &allocations)
{
	std::string s;
	for (const Live &l : allocations)
		s += std::string(kind_name(l.kind)) + " of " + std::to_string(l.size) + " bytes from " + l.site + "\n";
	return s;
}

uint64_t allocations_made()
{
	Accounting &a = acct();
	std::lock_guard g(a.lock);
	return a.admitted;
}

uint64_t allocations_made(Kind kind)
{
	Accounting &a = acct();
	std::lock_guard g(a.lock);
	return a.admitted_by_kind[(int)kind];
}

std::vector<SiteCount> sites()
{
	std::vector<std::pair<std::pair<Kind, const void *>, uint64_t>> copy;
	{
		Accounting &a = acct();
		std::lock_guard g(a.lock);
		copy.assign(a.per_site.begin(), a.per_site.end());
	}
	std::vector<SiteCount> out;
	for (auto &[key, n] : copy)
		out.push_back(SiteCount{key.first, site_name(key.second, ""), n});
	return out;
}

void fail_nth(uint64_t n)
{
	Accounting &a = acct();
	std::lock_guard g(a.lock);
	a.fail_at = n ? a.attempts + n : 0;
}

void fail_every(Kind kind, const char *cache_name)
{
	Accounting &a = acct();
	std::lock_guard g(a.lock);
	a.faults.push_back(Fault{kind, cache_name ? std::optional<std::string>(cache_name) : std::nullopt});
}

void clear_faults()
{
	Accounting &a = acct();
	std::lock_guard g(a.lock);
	a.fail_at = 0;
	a.faults.clear();
}

uint64_t failures_injected()
{
	Accounting &a = acct();
	std::lock_guard g(a.lock);
	return a.injected;
}

} // namespace sim::mem

// ---- the allocators of the contract ----

using sim::mem::Kind;

struct kmem_cache {
	std::string name;
	unsigned int size;
	unsigned int align;
	slab_flags_t flags;
	void (*ctor)(void *);
};

namespace {

// The kernel's ZERO_SIZE_PTR: what kmalloc(0) returns; kfree accepts it.
void *const ZERO_SIZE_PTR = reinterpret_cast<void *>(16);
// Largest page order the allocator serves (MAX_ORDER - 1).
constexpr unsigned int MAX_PAGE_ORDER = 10;
// Fresh memory without __GFP_ZERO gets this, so reads of uninitialised
// fields show up instead of finding convenient zeros.
constexpr int UNINIT_POISON = 0x6b;

std::string gfp_name(gfp_t flags)
{
	gfp_t base = flags & ~(__GFP_ZERO | __GFP_NOWARN);
	std::string s;
	switch (base) {
	case GFP_KERNEL: s = "GFP_KERNEL"; break;
	case GFP_NOFS: s = "GFP_NOFS"; break;
	case GFP_NOIO: s = "GFP_NOIO"; break;
	case GFP_ATOMIC: s = "GFP_ATOMIC"; break;
	case GFP_NOFS | __GFP_HIGH: s = "GFP_NOFS|__GFP_HIGH"; break;
	default: {
		char buf[16];
		scnprintf(buf, sizeof(buf), "%#x", base);
		s = buf;
	}
	}
	if (flags & __GFP_ZERO)
		s += "|__GFP_ZERO";
	if (flags & __GFP_NOWARN)
		s += "|__GFP_NOWARN";
	return s;
}

void check_sleep(const char *what, gfp_t flags)
{
	if (flags & __GFP_DIRECT_RECLAIM)
		sim::might_sleep((std::string(what) + "(" + gfp_name(flags) + ")").c_str());
}

void *host_alloc(size_t size, size_t align, gfp_t flags)
{
	size_t rounded = (size + align - 1) / align * align;
	void *p = aligned_alloc(align, rounded ? rounded : align);
	if (p)
		memset(p, (flags & __GFP_ZERO) ? 0 : UNINIT_POISON, size);
	return p;
}

void *do_kmalloc(size_t size, gfp_t flags, const void *site, size_t align, const char *what)
{
	check_sleep(what, flags);
	if (size > KMALLOC_MAX_SIZE) {
		if (!(flags & __GFP_NOWARN))
			printk(KERN_WARNING "WARNING: %s: %zu bytes exceeds KMALLOC_MAX_SIZE (%lu), called from %s\n",
			       what, size, KMALLOC_MAX_SIZE, sim::symbols::caller_name(site).c_str());
		return nullptr;
	}
	if (size == 0)
		return ZERO_SIZE_PTR;
	if (!sim::mem::admit(Kind::kmalloc, site))
		return nullptr;
	void *p = host_alloc(size, align, flags);
	if (p)
		sim::mem::track(Kind::kmalloc, p, size, site);
	return p;
}

// The kernel's cache alignment rule: the requested alignment, raised to the
// cache line with SLAB_HWCACHE_ALIGN (halved while the object fits twice).
size_t cache_align(const kmem_cache *c)
{
	size_t ralign = 8;
	if (c->flags & SLAB_HWCACHE_ALIGN) {
		ralign = 64;
		while (c->size <= ralign / 2 && ralign > 8)
			ralign /= 2;
	}
	return std::max<size_t>(ralign, c->align ? c->align : 8);
}

} // namespace

extern "C" {

void *kmalloc(size_t size, gfp_t flags)
{
	// kmalloc's own objects are at least 8-aligned, and naturally aligned
	// for power-of-two sizes up to a page.
	size_t align = 16;
	if (size && (size & (size - 1)) == 0 && size <= PAGE_SIZE)
		align = std::max<size_t>(size, 16);
	return do_kmalloc(size, flags, __builtin_return_address(0), align, "kmalloc");
}

void *kmalloc_large(size_t size, gfp_t flags)
{
	return do_kmalloc(size, flags, __builtin_return_address(0), PAGE_SIZE, "kmalloc_large");
}

void kfree(const void *p)
{
	if (!p || p == ZERO_SIZE_PTR)
		return;
	auto r = sim::mem::find(p);
	if (!r)
		sim::bug("kfree(%p): not a live allocation (double free?)", p);
	// The kernel's kfree also takes an object of a cache back to its cache.
	if (r->kind != Kind::kmalloc && r->kind != Kind::cache)
		sim::bug("kfree(%p) of a %s allocation", p, sim::mem::kind_name(r->kind));
	memset(const_cast<void *>(p), UNINIT_POISON, r->size);
	sim::mem::untrack(p);
	free(const_cast<void *>(p));
}

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align, slab_flags_t flags,
				     void (*ctor)(void *))
{
	sim::might_sleep("kmem_cache_create");
	const void *site = __builtin_return_address(0);
	if (!sim::mem::admit(Kind::other, site, name))
		return nullptr;
	auto *c = new kmem_cache;
	c->name = name;
	c->size = size;
	c->align = align;
	c->flags = flags;
	c->ctor = ctor;
	sim::mem::track(Kind::other, c, sizeof(*c), site, name);
	return c;
}

void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags)
{
	check_sleep("kmem_cache_alloc", flags);
	const void *site = __builtin_return_address(0);
	if (!sim::mem::admit(Kind::cache, site, cache->name.c_str()))
		return nullptr;
	void *p = host_alloc(cache->size, cache_align(cache), flags);
	if (!p)
		return nullptr;
	if (cache->ctor)
		cache->ctor(p);
	sim::mem::track(Kind::cache, p, cache->size, site, cache->name.c_str());
	return p;
}

void kmem_cache_free(struct kmem_cache *cache, void *obj)
{
	if (!obj)
		sim::bug("kmem_cache_free(%s, NULL)", cache->name.c_str());
	auto r = sim::mem::find(obj);
	if (!r)
		sim::bug("kmem_cache_free(%s, %p): not a live object (double free?)", cache->name.c_str(), obj);
	if (r->kind != Kind::cache || r->name != cache->name)
		sim::bug("kmem_cache_free(%s, %p): wrong slab cache, object is a %s allocation%s%s", cache->name.c_str(),
			 obj, sim::mem::kind_name(r->kind), r->name.empty() ? "" : " of ", r->name.c_str());
	memset(obj, UNINIT_POISON, cache->size);
	sim::mem::untrack(obj);
	free(obj);
}

void kmem_cache_destroy(struct kmem_cache *cache)
{
	if (!cache)
		return;
	sim::might_sleep("kmem_cache_destroy");
	if (sim::mem::live_objects(cache->name)) {
		// As the kernel: report, and keep the cache, since its objects live on.
		printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects when called from %s\n",
		       cache->name.c_str(), sim::symbols::caller_name(__builtin_return_address(0)).c_str());
		return;
	}
	sim::mem::untrack(cache);
	delete cache;
}

struct page *alloc_pages(gfp_t flags, unsigned int order)
{
	check_sleep("alloc_pages", flags);
	const void *site = __builtin_return_address(0);
	if (order > MAX_PAGE_ORDER) {
		if (!(flags & __GFP_NOWARN))
			printk(KERN_WARNING "WARNING: alloc_pages: order %u exceeds the largest order (%u), called from %s\n",
			       order, MAX_PAGE_ORDER, sim::symbols::caller_name(site).c_str());
		return nullptr;
	}
	if (!sim::mem::admit(Kind::page, site))
		return nullptr;
	size_t bytes = PAGE_SIZE << order;
	void *data = host_alloc(bytes, PAGE_SIZE, flags);
	if (!data)
		return nullptr;
	auto *pg = new sim::mem::Page;
	pg->data = data;
	pg->order = order;
	sim::mem::track(Kind::page, pg, bytes, site);
	return reinterpret_cast<struct page *>(pg);
}

void __free_pages(struct page *page, unsigned int order)
{
	auto *pg = reinterpret_cast<sim::mem::Page *>(page);
	if (!pg)
		sim::bug("__free_pages(NULL, %u)", order);
	auto r = sim::mem::find(pg);
	if (!r || r->kind != Kind::page)
		sim::bug("__free_pages(%p): not a live page (double free?)", (void *)page);
	if (pg->order != order)
		sim::bug("__free_pages(%p, %u) of an order-%u allocation", (void *)page, order, pg->order);
	sim::mem::untrack(pg);
	free(pg->data);
	delete pg;
}

void *page_address(const struct page *page) { return reinterpret_cast<const sim::mem::Page *>(page)->data; }

unsigned long page_private(const struct page *page) { return reinterpret_cast<const sim::mem::Page *>(page)->priv; }

void set_page_private(struct page *page, unsigned long value)
{
	reinterpret_cast<sim::mem::Page *>(page)->priv = value;
}

} // extern "C"
