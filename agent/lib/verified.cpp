/*
 * Decides whether change records can stand in for the writes since a base image, and copies by
 * digest comparison when they cannot. The check answers in text, where an empty string means the
 * records can be used; the copy sends every chunk through a pipeline that leaves matching ones
 * unwritten.
 */
#include "verified.h"

#include "errors.h"

#include <cerrno>

namespace zsn::agent {

std::string records_untrusted(const ImageMeta &base, const std::string &device, const Journal *j, uint64_t to,
			      Journal::Span *span)
{
	if (!j)
		return "there is no change journal of " + device + " since the base image's snapshot";
	if (j->uuid() != base.journal_uuid)
		return "the change journal of " + device + " was started anew since the base image's snapshot";
	try {
		Journal::Span s = j->span(base.journal_begin, to);
		if (!s.breaks.empty())
			return "change tracking of " + device + " broke since the base image's snapshot (" +
			       s.breaks.front().text + ")";
		// Filled only once the break check has passed, so a caller's span stays untouched whenever
		// a reason is returned.
		if (span)
			*span = std::move(s);
	} catch (const AgentError &e) {
		// Damage between the base and now: the records are not all there.
		if (e.exit() != Exit::needs_full)
			throw;
		return e.what();
	}
	return "";
}

VerifiedCopy copy_differing(ImageWriter &w, uint64_t size, const std::vector<std::string> &base_sums,
			    const ChunkReads &how)
{
	if (w.fresh())
		fail("a verified incremental needs the base copied first", Exit::failed, EINVAL);
	// Rounds up: a device one byte longer than a chunk needs two digests.
	if (base_sums.size() != (size + kImageChunk - 1) / kImageChunk)
		fail("the base image's metadata has " + std::to_string(base_sums.size()) + " chunks, the device " +
			     std::to_string((size + kImageChunk - 1) / kImageChunk),
		     Exit::bad_input);
	ChunkPipeline pipe(w, size);
	pipe.keep_matching(base_sums);
	read_chunks(pipe, size, how);
	VerifiedCopy out;
	out.sums = pipe.finish();
	out.read_bytes = size;
	out.written_bytes = pipe.written_bytes();
	out.written_chunks = pipe.written_chunks();
	out.data_bytes = pipe.data_bytes();
	return out;
}

} // namespace zsn::agent
