// Sector ranges of change records and their merge: what an incremental
// backup copies from the new snapshot.
#ifndef ZSN_AGENT_EXTENTS_H
#define ZSN_AGENT_EXTENTS_H

#include <cstdint>
#include <vector>

namespace zsn::agent {

struct SectorRange {
	uint64_t start = 0;   // first sector (512 bytes)
	uint64_t count = 0;   // sectors
	bool operator==(const SectorRange &o) const { return start == o.start && count == o.count; }
};

// Sorts the ranges and joins those that overlap or touch; widens each to
// multiples of `align` sectors (1: none) and clips to [0, device_sectors).
// Empty ranges and ranges wholly past the end disappear; a count that
// would overflow is taken as "to the end".
std::vector<SectorRange> merge_ranges(std::vector<SectorRange> ranges, uint64_t device_sectors, uint64_t align = 1);

uint64_t total_sectors(const std::vector<SectorRange> &ranges);

} // namespace zsn::agent

#endif
