// Verified incrementals. Once the change journal cannot vouch for every
// write since a base image (a break: the daemon, the driver or the disk went
// away, or the driver said it missed writes; a journal damaged or started
// anew), the records cannot say what changed. The base's metadata can: it
// holds the digest of every chunk. So the incremental reads the whole
// snapshot and writes only the chunks whose digest differs from the base's
// into the copy of the base, which gives the bytes a full backup would.
#ifndef ZSN_AGENT_VERIFIED_H
#define ZSN_AGENT_VERIFIED_H

#include "image.h"
#include "journal.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zsn::agent {

// Why the records of `j` (nullptr: none) cannot stand for the writes to
// `device` between the base's snapshot and journal position `to`; "" when
// they can, and then `span` (when given) holds them.
std::string records_untrusted(const ImageMeta &base, const std::string &device, const Journal *j, uint64_t to,
			      Journal::Span *span = nullptr);

struct VerifiedCopy {
	std::vector<std::string> sums;   // of every chunk of the snapshot
	uint64_t read_bytes = 0;
	uint64_t written_bytes = 0;      // the chunks that differ from the base
	uint64_t written_chunks = 0;
	uint64_t data_bytes = 0;         // chunks that hold anything but zeros
};

// Reads every chunk of a device of `size` bytes (as `how` says) into `w`,
// which holds a checked copy of the base whose digests are `base_sums`,
// and writes only the chunks that differ. Throws the first failure.
VerifiedCopy copy_differing(ImageWriter &w, uint64_t size, const std::vector<std::string> &base_sums,
			    const ChunkReads &how);

} // namespace zsn::agent

#endif
