/*
 * Reduces a list of changed sector ranges to a sorted one without overlaps, and counts the sectors
 * in such a list.
 */
#include "extents.h"

#include <algorithm>

namespace zsn::agent {

std::vector<SectorRange> merge_ranges(std::vector<SectorRange> ranges, uint64_t device_sectors, uint64_t align)
{
	if (align == 0)
		align = 1;
	// Clip and widen first, so the sort sees the ranges as they will be
	// copied.
	size_t kept = 0;
	for (SectorRange r : ranges) {
		if (r.count == 0 || r.start >= device_sectors)
			continue;
		// Compared with the room left, since start + count could wrap: on 100 sectors, start 90
		// with count 20 ends at 100.
		uint64_t end = r.count > device_sectors - r.start ? device_sectors : r.start + r.count;
		// With align 8, start 10 and count 3 become sectors 8 to 16.
		uint64_t start = r.start - r.start % align;
		if (end % align) {
			uint64_t up = end + (align - end % align);
			end = up > device_sectors || up < end ? device_sectors : up;
		}
		ranges[kept++] = SectorRange{start, end - start};
	}
	ranges.resize(kept);
	std::sort(ranges.begin(), ranges.end(),
		  [](const SectorRange &a, const SectorRange &b) { return a.start < b.start; });
	std::vector<SectorRange> out;
	for (const SectorRange &r : ranges) {
		if (!out.empty()) {
			SectorRange &last = out.back();
			uint64_t last_end = last.start + last.count;
			if (r.start <= last_end) {
				// The maximum keeps a long range from being shortened by one that lies inside it.
				last.count = std::max(last_end, r.start + r.count) - last.start;
				continue;
			}
		}
		out.push_back(r);
	}
	return out;
}

uint64_t total_sectors(const std::vector<SectorRange> &ranges)
{
	uint64_t n = 0;
	for (const SectorRange &r : ranges)
		n += r.count;
	return n;
}

} // namespace zsn::agent
