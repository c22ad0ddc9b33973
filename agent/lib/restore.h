// Restores: a backup image written back onto a block device, or onto a
// regular file that stands in for one. Nothing is written until the target
// is known to be free (not mounted, not held by another driver, not
// intercepted by zsndriver, opened exclusively) and large enough, and the
// image matches its metadata; what was written is then read back from the
// device and checked against the metadata's chunk checksums.
#ifndef ZSN_AGENT_RESTORE_H
#define ZSN_AGENT_RESTORE_H

#include "fsutil.h"
#include "image.h"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace zsn::agent {

struct RestoreTarget {
	std::string path;
	bool block = false;
	uint32_t major = 0, minor = 0;       // a block device's numbers
	// A whole disk's partitions (their numbers and names): a mounted
	// partition makes the disk busy too.
	std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::string>> partitions;
	dev_t st_dev = 0;                    // identity of what was examined,
	ino_t st_ino = 0;                    // checked again once it is open
	dev_t rdev = 0;
	uint64_t bytes = 0;                  // size, once open
	std::string numbers() const { return std::to_string(major) + ":" + std::to_string(minor); }
};

// What `path` is. Refuses (bad input) a missing path, a directory, anything
// but a block device or a regular file, a snapshot device of the driver,
// and the image or its metadata file itself.
RestoreTarget examine_restore_target(const std::string &path, const std::string &image);

// A block device that is mounted (or one of its partitions is), or held by
// a stacking driver (device-mapper, md, ...), is refused (bad input).
void check_target_unused(const RestoreTarget &t);

// Asks whether zsndriver intercepts major:minor: (session id or 0, change
// tracking on it). Throws AgentError (unavailable) when it cannot ask.
using InterceptQuery = std::function<std::pair<int, bool>(uint32_t major, uint32_t minor)>;
// Refuses (bad input) a block device that the driver intercepts, or whose
// disk's partitions it does: a session on it, or change tracking, which
// the driver keeps until it is unloaded. Without an answer (no daemon):
// when the driver is not loaded nothing intercepts; when it is, the
// restore is refused (unavailable).
void check_not_intercepted(const RestoreTarget &t, const InterceptQuery &ask);

// Opens the target for reading and writing, a block device exclusively
// (the kernel refuses that while it is mounted or claimed), checks that it
// is still what was examined and fills in its size.
Fd open_restore_target(RestoreTarget &t);

// Writes the image's `size` bytes onto the target in requests of 4 MiB,
// but for the chunks in `skip` (sorted), which are left as they were.
// Onto a regular file, zero blocks become holes (punched, so what the
// file held there reads as zeros too); a block device gets the zeros
// written. Then makes them durable and drops the target's cached copy, so that a
// read back reads the device: fsync, and BLKFLSBUF for a block device
// (the page cache advice where that is refused) or the advice for a file.
// `progress` gets the bytes written; `cancelled` is polled between
// requests. Throws AgentError: interrupted, or an I/O failure, both saying
// that the target is partly written.
void write_image_onto(int fd, const RestoreTarget &t, const std::string &image, uint64_t size,
		      const std::function<void(uint64_t)> &progress, const std::function<bool()> &cancelled,
		      const std::vector<uint64_t> &skip = {});

} // namespace zsn::agent

#endif
