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

enum class Kind { kmalloc, cache, page, bio, disk, other };

// Called by every model allocator before it allocates. Returns false when
// fault injection says this allocation fails. `site` is the caller's return
// address (or any stable token); `name` is the cache name for Kind::cache.
bool admit(Kind kind, const void *site, const char *name = nullptr);
// Records a live allocation / its release.
void track(Kind kind, const void *ptr, size_t size, const void *site, const char *name = nullptr);
void untrack(const void *ptr);

struct Live {
	Kind kind;
	size_t size;
	std::string site;   // symbolised call site or cache name
};
size_t outstanding();                 // live allocations of every kind
size_t outstanding(Kind kind);
std::vector<Live> live();             // for leak reports
uint64_t allocations_made();          // admitted allocations so far

// Fault injection. fail_nth(n): the n-th admitted allocation from now (1 =
// the next one) fails, once. fail_every(kind[, name]): all allocations of
// that kind (and cache name, if given) fail until clear_faults().
void fail_nth(uint64_t n);
void fail_every(Kind kind, const char *cache_name = nullptr);
void clear_faults();
uint64_t failures_injected();

} // namespace sim::mem

#endif
