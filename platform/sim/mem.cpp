// Allocators of the model (kmalloc, object caches, pages) and the
// accounting every model allocator reports to: live allocations by kind and
// call site, and fault injection.
//
// The accounting sits on every allocation and free of every test and
// benchmark, so it is kept cheap: live allocations and per-site counts live
// in lock-sharded hash tables of plain records (no string per allocation;
// names are interned once, sites symbolised only for reports), and fault
// injection costs one flag test until a fault is armed.
#include <sim/context.h>
#include <sim/log.h>
#include <sim/mem.h>
#include <sim/symbols.h>
#include <sim/task.h>
#include <zsnplat/mem.h>
#include <zsnplat/printk.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_set>

namespace sim::mem {
namespace {

uint64_t mix(uintptr_t x)
{
	// MurmurHash3's 64-bit finaliser: pointers differ mostly in their middle
	// bits (pages are 4 KiB-aligned), so every output bit must depend on all.
	uint64_t h = x;
	h ^= h >> 33;
	h *= 0xff51afd7ed558ccdULL;
	h ^= h >> 33;
	h *= 0xc4ceb9fe1a85ec53ULL;
	h ^= h >> 33;
	return h;
}

struct Record {
	Kind kind;
	size_t size;
	const void *site;
	const char *name;   // interned; null when none
	uint64_t seq;
};

// Live allocations keyed by address: open addressing with linear probing
// and backward-shift deletion, so an allocation costs no node of its own.
class LiveTable {
public:
	// False, with the entry already there in *existing, if key is live.
	bool insert(const void *key, uint64_t h, const Record &r, Record *existing)
	{
		if ((count_ + 1) * 2 > slots_.size())
			grow();
		for (size_t i = index(h);; i = (i + 1) & mask()) {
			Slot &s = slots_[i];
			if (!s.key) {
				s.key = key;
				s.rec = r;
				count_++;
				return true;
			}
			if (s.key == key) {
				*existing = s.rec;
				return false;
			}
		}
	}

	bool erase(const void *key, uint64_t h, Record *out)
	{
		if (slots_.empty())
			return false;
		size_t i = index(h);
		while (slots_[i].key != key) {
			if (!slots_[i].key)
				return false;
			i = (i + 1) & mask();
		}
		*out = slots_[i].rec;
		// Pull later entries of the probe run back over the hole, so
		// lookups never need tombstones.
		for (size_t j = i;;) {
			j = (j + 1) & mask();
			if (!slots_[j].key)
				break;
			size_t home = index(mix(reinterpret_cast<uintptr_t>(slots_[j].key)));
			bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
			if (stays)
				continue;
			slots_[i] = slots_[j];
			i = j;
		}
		slots_[i].key = nullptr;
		count_--;
		return true;
	}

	size_t size() const { return count_; }

	template <class F> void each(F &&f) const
	{
		for (const Slot &s : slots_)
			if (s.key)
				f(s.key, s.rec);
	}

private:
	struct Slot {
		const void *key = nullptr;
		Record rec;
	};

	size_t mask() const { return slots_.size() - 1; }
	// The shard took the low bits of the hash; the slot takes the next ones.
	size_t index(uint64_t h) const { return (size_t)(h >> 8) & mask(); }

	void grow()
	{
		std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
		old.swap(slots_);
		count_ = 0;
		Record unused;
		for (const Slot &s : old)
			if (s.key)
				insert(s.key, mix(reinterpret_cast<uintptr_t>(s.key)), s.rec, &unused);
	}

	std::vector<Slot> slots_;
	size_t count_ = 0;
};

struct SiteKey {
	const void *site;
	Kind kind;
	bool operator==(const SiteKey &o) const { return site == o.site && kind == o.kind; }
};

uint64_t site_hash(const SiteKey &k) { return mix(reinterpret_cast<uintptr_t>(k.site) ^ (uintptr_t)k.kind); }

// Admitted allocations per site and kind. Sites are few and never go away,
// so this is open addressing without deletion.
class SiteTable {
public:
	void count(const SiteKey &key, uint64_t h)
	{
		if ((count_ + 1) * 2 > slots_.size())
			grow();
		for (size_t i = index(h);; i = (i + 1) & (slots_.size() - 1)) {
			Slot &s = slots_[i];
			if (!s.n) {
				s.key = key;
				s.n = 1;
				count_++;
				return;
			}
			if (s.key == key) {
				s.n++;
				return;
			}
		}
	}

	template <class F> void each(F &&f) const
	{
		for (const Slot &s : slots_)
			if (s.n)
				f(s.key, s.n);
	}

private:
	struct Slot {
		SiteKey key{nullptr, Kind::other};
		uint64_t n = 0;   // 0: empty
	};

	size_t index(uint64_t h) const { return (size_t)(h >> 8) & (slots_.size() - 1); }

	void grow()
	{
		std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
		old.swap(slots_);
		for (const Slot &s : old)
			if (s.n) {
				size_t i = index(site_hash(s.key));
				while (slots_[i].n)
					i = (i + 1) & (slots_.size() - 1);
				slots_[i] = s;
			}
	}

	std::vector<Slot> slots_;
	size_t count_ = 0;
};

constexpr size_t KINDS = (size_t)Kind::other + 1;

// One lock's worth of the tables: an allocation's record lives in the shard
// of its address, its site's count in the shard of the site.
struct alignas(64) Shard {
	std::mutex lock;
	LiveTable live;
	SiteTable per_site;   // admitted
	size_t bytes[KINDS] = {};   // live bytes by kind
};
constexpr size_t SHARDS = 64;   // a power of two below 256 (see LiveTable::index)

struct Fault {
	Kind kind;
	const char *name;   // interned; null matches every name
};

struct Accounting {
	Shard shards[SHARDS];
	std::atomic<uint64_t> seq{0};
	// Fault injection; `armed` is what an allocation tests first.
	std::atomic<bool> armed{false};
	std::mutex fault_lock;
	uint64_t nth = 0;   // admissions left up to the one that fails; 0 = none
	// fail_site(): admissions from one site left up to the one that fails.
	const void *site = nullptr;
	Kind site_kind = Kind::other;
	uint64_t site_nth = 0;
	uint64_t site_times = 0;   // attempts left to fail, the n-th one included
	const void *site_task = nullptr;   // the task whose n-th attempt failed
	std::vector<Fault> faults;
	uint64_t injected = 0;
	// fragment(): the largest page order still to be had; -1 when whole.
	std::atomic<int> max_order{-1};
	// Names interned once; set elements never move.
	std::mutex names_lock;
	std::unordered_set<std::string> names;

	Shard &shard(uint64_t h) { return shards[h & (SHARDS - 1)]; }
};

Accounting &acct()
{
	static Accounting *a = new Accounting; // used until the very end of the process
	return *a;
}

std::atomic<bool> forbid_under_spinlock{false};

const char *intern(const char *name)
{
	if (!name)
		return nullptr;
	Accounting &a = acct();
	std::lock_guard g(a.names_lock);
	return a.names.emplace(name).first->c_str();
}

bool faults_left(const Accounting &a) { return a.nth || a.site_times || !a.faults.empty(); }

// Called with the fault lock held. The arming flag follows what is left.
bool injected_fault(Accounting &a, Kind kind, const void *site, const char *name)
{
	bool fail = a.nth && --a.nth == 0;
	if (a.site_times && !a.site_nth) {
		// After the site's own: the attempts of the same kind that follow
		// on the same task, from any site (a retry is made where the
		// failure was seen, and asks the same allocator again).
		if (sim::current_task() == a.site_task && kind == a.site_kind) {
			fail = true;
			a.site_times--;
		}
	} else if (a.site_nth && site == a.site && kind == a.site_kind && --a.site_nth == 0) {
		fail = true;
		a.site_times--;
		a.site_task = sim::current_task();
	}
	for (const Fault &f : a.faults)
		if (f.kind == kind && (!f.name || (name && strcmp(f.name, name) == 0)))
			fail = true;
	if (fail)
		a.injected++;
	a.armed.store(faults_left(a));
	return fail;
}

std::string site_name(const void *site, const char *name)
{
	std::string s = symbols::caller_name(site);
	if (name && *name)
		s += std::string(" [") + name + "]";
	return s;
}

bool alloc_forbidden() { return forbid_under_spinlock.load(std::memory_order_relaxed) && preempt_count() > 0; }

[[noreturn]] __attribute__((format(printf, 2, 3))) void alloc_bug(const void *site, const char *fmt, ...)
{
	char what[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(what, sizeof(what), fmt, ap);
	va_end(ap);
	bug("allocation while holding a spinlock: %s from %s", what, symbols::caller_name(site).c_str());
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
	case Kind::vmalloc: return "vmalloc";
	}
	return "?";
}

// The forms the allocators of this file use: their callers have made the
// strict-mode check with a precise name, and cache names come interned.
static bool admit_checked(Kind kind, const void *site, const char *name)
{
	Accounting &a = acct();
	if (a.armed.load(std::memory_order_acquire)) {
		std::lock_guard g(a.fault_lock);
		if (injected_fault(a, kind, site, name))
			return false;
	}
	const SiteKey key{site, kind};
	const uint64_t h = site_hash(key);
	Shard &s = a.shard(h);
	std::lock_guard g(s.lock);
	s.per_site.count(key, h);
	return true;
}

static void track_interned(Kind kind, const void *ptr, size_t size, const void *site, const char *name)
{
	Accounting &a = acct();
	const Record r{kind, size, site, name, a.seq.fetch_add(1, std::memory_order_relaxed) + 1};
	const uint64_t h = mix(reinterpret_cast<uintptr_t>(ptr));
	Shard &s = a.shard(h);
	Record old;
	bool fresh;
	{
		std::lock_guard g(s.lock);
		fresh = s.live.insert(ptr, h, r, &old);
		if (fresh)
			s.bytes[(size_t)kind] += size;
	}
	if (!fresh)
		bug("mem::track(%p): already live as a %s allocation", ptr, kind_name(old.kind));
}

// Removes a live allocation and hands back its record; false if not live.
static bool take(const void *ptr, Record *out)
{
	const uint64_t h = mix(reinterpret_cast<uintptr_t>(ptr));
	Shard &s = acct().shard(h);
	std::lock_guard g(s.lock);
	if (!s.live.erase(ptr, h, out))
		return false;
	s.bytes[(size_t)out->kind] -= out->size;
	return true;
}

bool admit(Kind kind, const void *site, const char *name)
{
	if (alloc_forbidden())
		alloc_bug(site, "%s allocation%s%s", kind_name(kind), name ? " of " : "", name ? name : "");
	return admit_checked(kind, site, name);
}

void track(Kind kind, const void *ptr, size_t size, const void *site, const char *name)
{
	track_interned(kind, ptr, size, site, intern(name));
}

void untrack(const void *ptr)
{
	Record r;
	if (!take(ptr, &r))
		bug("free of %p, which is not a live allocation (double free?)", ptr);
	if (alloc_forbidden())
		alloc_bug(__builtin_return_address(0), "free of a %s allocation (%p)", kind_name(r.kind), ptr);
}

void set_forbid_alloc_under_spinlock(bool on) { forbid_under_spinlock.store(on); }
bool forbid_alloc_under_spinlock() { return forbid_under_spinlock.load(); }

template <class F> static void each_live(F &&f)
{
	for (Shard &s : acct().shards) {
		std::lock_guard g(s.lock);
		s.live.each(f);
	}
}

template <class F> static void each_site(F &&f)
{
	for (Shard &s : acct().shards) {
		std::lock_guard g(s.lock);
		s.per_site.each(f);
	}
}

// Live objects of the cache(s) with this (interned) name.
static size_t live_objects(const char *cache_name)
{
	size_t n = 0;
	each_live([&](const void *, const Record &r) { n += r.kind == Kind::cache && r.name == cache_name; });
	return n;
}

size_t outstanding()
{
	size_t n = 0;
	for (Shard &s : acct().shards) {
		std::lock_guard g(s.lock);
		n += s.live.size();
	}
	return n;
}

size_t outstanding(Kind kind)
{
	size_t n = 0;
	each_live([&](const void *, const Record &r) { n += r.kind == kind; });
	return n;
}

size_t outstanding_bytes()
{
	size_t n = 0;
	for (Shard &s : acct().shards) {
		std::lock_guard g(s.lock);
		for (size_t b : s.bytes)
			n += b;
	}
	return n;
}

size_t outstanding_bytes(Kind kind)
{
	size_t n = 0;
	for (Shard &s : acct().shards) {
		std::lock_guard g(s.lock);
		n += s.bytes[(size_t)kind];
	}
	return n;
}

std::vector<Live> live_since(uint64_t mark)
{
	std::vector<std::pair<const void *, Record>> copy;
	each_live([&](const void *ptr, const Record &r) {
		if (r.seq > mark)
			copy.emplace_back(ptr, r);
	});
	std::sort(copy.begin(), copy.end(), [](auto &x, auto &y) { return x.second.seq < y.second.seq; });
	// A leak report repeats the same few sites; symbolise each once.
	std::map<std::pair<const void *, const char *>, std::string> names;
	std::vector<Live> out;
	out.reserve(copy.size());
	for (auto &[ptr, r] : copy) {
		auto [it, fresh] = names.try_emplace({r.site, r.name});
		if (fresh)
			it->second = site_name(r.site, r.name);
		out.push_back(Live{r.kind, r.size, it->second, ptr, r.seq});
	}
	return out;
}

std::vector<Live> live() { return live_since(0); }

uint64_t mark() { return acct().seq.load(); }

std::string describe(const std::vector<Live> &allocations)
{
	std::string s;
	for (const Live &l : allocations)
		s += std::string(kind_name(l.kind)) + " of " + std::to_string(l.size) + " bytes from " + l.site + "\n";
	return s;
}

uint64_t allocations_made()
{
	uint64_t n = 0;
	each_site([&](const SiteKey &, uint64_t count) { n += count; });
	return n;
}

uint64_t allocations_made(Kind kind)
{
	uint64_t n = 0;
	each_site([&](const SiteKey &key, uint64_t count) { n += key.kind == kind ? count : 0; });
	return n;
}

std::vector<SiteCount> sites()
{
	std::vector<std::pair<SiteKey, uint64_t>> copy;
	each_site([&](const SiteKey &key, uint64_t count) { copy.emplace_back(key, count); });
	std::sort(copy.begin(), copy.end(), [](auto &x, auto &y) {
		return x.first.kind != y.first.kind ? x.first.kind < y.first.kind
						    : std::less<const void *>()(x.first.site, y.first.site);
	});
	std::vector<SiteCount> out;
	out.reserve(copy.size());
	for (auto &[key, n] : copy)
		out.push_back(SiteCount{key.kind, site_name(key.site, nullptr), n, key.site});
	return out;
}

void fail_nth(uint64_t n)
{
	Accounting &a = acct();
	std::lock_guard g(a.fault_lock);
	a.nth = n;
	a.armed.store(faults_left(a));
}

void fail_site(const void *addr, Kind kind, uint64_t n, uint64_t times)
{
	Accounting &a = acct();
	std::lock_guard g(a.fault_lock);
	a.site = addr;
	a.site_kind = kind;
	a.site_nth = times ? n : 0;
	a.site_times = times;
	a.armed.store(faults_left(a));
}

void fail_every(Kind kind, const char *cache_name)
{
	const char *name = intern(cache_name);
	Accounting &a = acct();
	std::lock_guard g(a.fault_lock);
	a.faults.push_back(Fault{kind, name});
	a.armed.store(true);
}

void fragment(unsigned int max_order) { acct().max_order.store((int)max_order); }

// Whether a fragmented machine has no free block of this order.
bool order_unavailable(unsigned int order)
{
	int max = acct().max_order.load(std::memory_order_relaxed);
	return max >= 0 && order > (unsigned int)max;
}

void clear_faults()
{
	Accounting &a = acct();
	std::lock_guard g(a.fault_lock);
	a.max_order.store(-1);
	a.nth = 0;
	a.site_nth = 0;
	a.faults.clear();
	a.armed.store(false);
}

uint64_t failures_injected()
{
	Accounting &a = acct();
	std::lock_guard g(a.fault_lock);
	return a.injected;
}

} // namespace sim::mem

// ---- the allocators of the contract ----

using sim::mem::Kind;

struct kmem_cache {
	const char *name;   // interned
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
	if (!(flags & __GFP_DIRECT_RECLAIM))
		return;
	// The name is only built when the check is about to fire.
	if (sim::in_atomic() || sim::irqs_disabled())
		sim::might_sleep((std::string(what) + "(" + gfp_name(flags) + ")").c_str());
	// Inside a submit_bio entry point whatever this task submitted waits on
	// its list until the entry returns. Reclaim allowed to do I/O would
	// write pages back through that list and wait for them: a deadlock the
	// kernel leaves to its callers (GFP_NOIO), reported here at once.
	if ((flags & __GFP_IO) && sim::current_task()->bio_list)
		sim::bug("%s(%s) inside a submit_bio entry point: reclaim may issue I/O that waits on this task's "
			 "unissued requests (GFP_NOIO)",
			 what, gfp_name(flags).c_str());
}

unsigned int order_of(size_t bytes)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < bytes)
		order++;
	return order;
}

// warn_alloc: the kernel's report of a failed page allocation.
void warn_page_failure(unsigned int order, gfp_t flags, const void *site)
{
	if (flags & __GFP_NOWARN)
		return;
	printk(KERN_WARNING "%s: page allocation failure: order:%u, mode:%s, called from %s\n",
	       sim::current_task()->comm.c_str(), order, gfp_name(flags).c_str(),
	       sim::symbols::caller_name(site).c_str());
}

// Objects above this size come from the page allocator (SLUB's
// KMALLOC_MAX_CACHE_SIZE, two pages).
constexpr size_t KMALLOC_MAX_CACHE = 2 * PAGE_SIZE;

// The strict mode's check at each allocator's entry.
void check_spinlock(const char *what, gfp_t flags, const void *site)
{
	if (sim::mem::alloc_forbidden())
		sim::mem::alloc_bug(site, "%s(%s)", what, gfp_name(flags).c_str());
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
	check_spinlock(what, flags, site);
	if (size > KMALLOC_MAX_SIZE) {
		if (!(flags & __GFP_NOWARN))
			printk(KERN_WARNING "WARNING: %s: %zu bytes exceeds KMALLOC_MAX_SIZE (%lu), called from %s\n",
			       what, size, KMALLOC_MAX_SIZE, sim::symbols::caller_name(site).c_str());
		return nullptr;
	}
	if (size == 0)
		return ZERO_SIZE_PTR;
	if (size > KMALLOC_MAX_CACHE && sim::mem::order_unavailable(order_of(size))) {
		warn_page_failure(order_of(size), flags, site);
		return nullptr;
	}
	if (!sim::mem::admit_checked(Kind::kmalloc, site, nullptr))
		return nullptr;
	void *p = host_alloc(size, align, flags);
	if (p)
		sim::mem::track_interned(Kind::kmalloc, p, size, site, nullptr);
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

void *zsn_kmalloc(size_t size, gfp_t flags)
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

// kvmalloc_node: physically contiguous first, quietly when more than a page
// since there is a fallback; vmalloc when that fails and the flags may sleep.
void *zsn_kvcalloc(size_t n, size_t size, gfp_t flags)
{
	const void *site = __builtin_return_address(0);
	if (size && n > SIZE_MAX / size)
		return nullptr;
	size_t bytes = n * size;
	flags |= __GFP_ZERO;
	void *p = do_kmalloc(bytes, bytes > PAGE_SIZE ? flags | __GFP_NOWARN : flags, site, 16, "kvcalloc");
	if (p || bytes <= PAGE_SIZE || !(flags & __GFP_DIRECT_RECLAIM))
		return p;
	if (bytes > (size_t)INT_MAX) {
		if (!(flags & __GFP_NOWARN))
			printk(KERN_WARNING "WARNING: kvcalloc: %zu bytes, called from %s\n", bytes,
			       sim::symbols::caller_name(site).c_str());
		return nullptr;
	}
	if (!sim::mem::admit_checked(Kind::vmalloc, site, nullptr))
		return nullptr;
	p = host_alloc(bytes, PAGE_SIZE, flags);
	if (p)
		sim::mem::track_interned(Kind::vmalloc, p, bytes, site, nullptr);
	return p;
}

} // extern "C"

namespace {

// kfree and kvfree. The kernel's kfree also takes an object of a cache back
// to its cache; only kvfree takes vmalloc memory.
void free_general(const void *p, const char *what, bool vmalloc_too, const void *site)
{
	if (!p || p == ZERO_SIZE_PTR)
		return;
	if (sim::mem::alloc_forbidden())
		sim::mem::alloc_bug(site, "%s(%p)", what, p);
	sim::mem::Record r;
	if (!sim::mem::take(p, &r))
		sim::bug("%s(%p): not a live allocation (double free?)", what, p);
	if (r.kind != Kind::kmalloc && r.kind != Kind::cache && !(vmalloc_too && r.kind == Kind::vmalloc))
		sim::bug("%s(%p) of a %s allocation", what, p, sim::mem::kind_name(r.kind));
	memset(const_cast<void *>(p), UNINIT_POISON, r.size);
	free(const_cast<void *>(p));
}

} // namespace

extern "C" {

void kvfree(const void *p) { free_general(p, "kvfree", true, __builtin_return_address(0)); }

void kfree(const void *p) { free_general(p, "kfree", false, __builtin_return_address(0)); }

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align, slab_flags_t flags,
				     void (*ctor)(void *))
{
	sim::might_sleep("kmem_cache_create");
	const void *site = __builtin_return_address(0);
	if (!sim::mem::admit_checked(Kind::other, site, name))
		return nullptr;
	auto *c = new kmem_cache;
	c->name = sim::mem::intern(name);
	c->size = size;
	c->align = align;
	c->flags = flags;
	c->ctor = ctor;
	sim::mem::track_interned(Kind::other, c, sizeof(*c), site, c->name);
	return c;
}

void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags)
{
	check_sleep("kmem_cache_alloc", flags);
	const void *site = __builtin_return_address(0);
	if (sim::mem::alloc_forbidden())
		sim::mem::alloc_bug(site, "kmem_cache_alloc(%s, %s)", cache->name, gfp_name(flags).c_str());
	if (!sim::mem::admit_checked(Kind::cache, site, cache->name))
		return nullptr;
	void *p = host_alloc(cache->size, cache_align(cache), flags);
	if (!p)
		return nullptr;
	if (cache->ctor)
		cache->ctor(p);
	sim::mem::track_interned(Kind::cache, p, cache->size, site, cache->name);
	return p;
}

void kmem_cache_free(struct kmem_cache *cache, void *obj)
{
	if (!obj)
		sim::bug("kmem_cache_free(%s, NULL)", cache->name);
	if (sim::mem::alloc_forbidden())
		sim::mem::alloc_bug(__builtin_return_address(0), "kmem_cache_free(%s, %p)", cache->name, obj);
	sim::mem::Record r;
	if (!sim::mem::take(obj, &r))
		sim::bug("kmem_cache_free(%s, %p): not a live object (double free?)", cache->name, obj);
	// Names are interned, so one name is one pointer.
	if (r.kind != Kind::cache || r.name != cache->name)
		sim::bug("kmem_cache_free(%s, %p): wrong slab cache, object is a %s allocation%s%s", cache->name, obj,
			 sim::mem::kind_name(r.kind), r.name && *r.name ? " of " : "", r.name ? r.name : "");
	memset(obj, UNINIT_POISON, cache->size);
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
		       cache->name, sim::symbols::caller_name(__builtin_return_address(0)).c_str());
		return;
	}
	sim::mem::untrack(cache);
	delete cache;
}

struct page *alloc_pages(gfp_t flags, unsigned int order)
{
	check_sleep("alloc_pages", flags);
	const void *site = __builtin_return_address(0);
	check_spinlock("alloc_pages", flags, site);
	if (order > MAX_PAGE_ORDER) {
		if (!(flags & __GFP_NOWARN))
			printk(KERN_WARNING "WARNING: alloc_pages: order %u exceeds the largest order (%u), called from %s\n",
			       order, MAX_PAGE_ORDER, sim::symbols::caller_name(site).c_str());
		return nullptr;
	}
	if (sim::mem::order_unavailable(order)) {
		warn_page_failure(order, flags, site);
		return nullptr;
	}
	if (!sim::mem::admit_checked(Kind::page, site, nullptr))
		return nullptr;
	size_t bytes = PAGE_SIZE << order;
	void *data = host_alloc(bytes, PAGE_SIZE, flags);
	if (!data)
		return nullptr;
	auto *pg = new sim::mem::Page;
	pg->data = data;
	pg->order = order;
	sim::mem::track_interned(Kind::page, pg, bytes, site, nullptr);
	return reinterpret_cast<struct page *>(pg);
}

void __free_pages(struct page *page, unsigned int order)
{
	auto *pg = reinterpret_cast<sim::mem::Page *>(page);
	if (!pg)
		sim::bug("__free_pages(NULL, %u)", order);
	if (sim::mem::alloc_forbidden())
		sim::mem::alloc_bug(__builtin_return_address(0), "__free_pages(%p, %u)", (void *)page, order);
	sim::mem::Record r;
	if (!sim::mem::take(pg, &r) || r.kind != Kind::page)
		sim::bug("__free_pages(%p): not a live page (double free?)", (void *)page);
	if (pg->order != order)
		sim::bug("__free_pages(%p, %u) of an order-%u allocation", (void *)page, order, pg->order);
	free(pg->data);
	delete pg;
}

void *zsn_page_address(const struct page *page) { return reinterpret_cast<const sim::mem::Page *>(page)->data; }

unsigned long zsn_page_private(const struct page *page) { return reinterpret_cast<const sim::mem::Page *>(page)->priv; }

void zsn_set_page_private(struct page *page, unsigned long value)
{
	reinterpret_cast<sim::mem::Page *>(page)->priv = value;
}

} // extern "C"
