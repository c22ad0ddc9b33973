// Allocation accounting and fault injection of the model. Every allocation
// made through the kernel contract (kmalloc, object caches, pages, requests,
// disks, ...) is counted by kind and call site; a test can make the Nth
// allocation fail, or every allocation of one kind, and can check that
// nothing is outstanding at the end.
#ifndef SIM_MEM_H
#define SIM_MEM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::mem {

enum class Kind { kmalloc, cache, page, bio, disk, other, vmalloc };

// Called by every model allocator before it allocates. Returns false when
// fault injection says this allocation fails. `site` is the caller's return
// address (or any stable token); `name` is the cache name for Kind::cache.
bool admit(Kind kind, const void *site, const char *name = nullptr);
// Records a live allocation / its release.
void track(Kind kind, const void *ptr, size_t size, const void *site, const char *name = nullptr);
// Aborts with a "BUG: ... double free?" report for a pointer that is not
// live: a double free or a free of something never allocated.
void untrack(const void *ptr);

struct Live {
	Kind kind;
	size_t size;
	std::string site;   // symbolised call site or cache name
	const void *ptr = nullptr;
	uint64_t seq = 0;   // allocation order, comparable with mark()
};
size_t outstanding();                 // live allocations of every kind
size_t outstanding(Kind kind);
// Bytes held by live allocations: the sizes asked for (a page allocation
// counts PAGE_SIZE << order), no allocator overhead. Kept as running sums,
// so cheap enough to sample while I/O runs.
size_t outstanding_bytes();
size_t outstanding_bytes(Kind kind);
std::vector<Live> live();             // for leak reports
uint64_t allocations_made();          // admitted allocations so far
uint64_t allocations_made(Kind kind);

// A point in allocation order; live_since(m) lists what was allocated after
// mark() returned m and is still live (a test's own leaks).
uint64_t mark();
std::vector<Live> live_since(uint64_t mark);
// One line per allocation, for failure messages.
std::string describe(const std::vector<Live> &allocations);
const char *kind_name(Kind kind);

// Admitted allocations per call site, so a test can walk every site.
struct SiteCount {
	Kind kind;
	std::string site;
	uint64_t count;
	const void *addr = nullptr;   // the call site, for fail_site()
};
std::vector<SiteCount> sites();

// Fault injection. fail_nth(n): the n-th admitted allocation from now (1 =
// the next one) fails, once. fail_every(kind[, name]): all allocations of
// that kind (and cache name, if given) fail until clear_faults().
void fail_nth(uint64_t n);
void fail_every(Kind kind, const char *cache_name = nullptr);
// fail_site(addr, kind, n[, times]): the n-th allocation attempt of that
// kind from that call site (SiteCount::addr), counted from now, fails, and
// so do the times - 1 attempts of that kind that the same task makes next,
// from any site (a retry from a call site of its own failing too).
void fail_site(const void *addr, Kind kind, uint64_t n, uint64_t times = 1);
// A fragmented machine: page allocations of a larger order than max_order
// fail, and so do kmallocs of more than two pages (the kernel serves those
// from the page allocator), with the kernel's "page allocation failure"
// warning unless the caller passed __GFP_NOWARN. vmalloc still succeeds.
void fragment(unsigned int max_order);
void clear_faults();
uint64_t failures_injected();

// Strict mode for code whose rule is "no allocation or free while holding
// a spinlock", stricter than the kernel (GFP_ATOMIC is legal there): while
// on, every allocation and free made through the contract by a thread that
// holds a spinlock aborts with "BUG: allocation while holding a spinlock:
// ...". Interrupt context alone does not count. Off by default.
void set_forbid_alloc_under_spinlock(bool on);
bool forbid_alloc_under_spinlock();

// Model page: its data and its private word. The block model reads
// data/order directly; the driver goes through page_address/page_private.
struct Page {
	void *data = nullptr;
	unsigned int order = 0;
	unsigned long priv = 0;
};

} // namespace sim::mem

#endif
