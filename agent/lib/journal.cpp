/*
 * Keeps one append-only file per device of which sectors were written, with marks for breaks and
 * snapshots, so that a backup can ask what changed between two positions. Opening walks the file
 * once to build an index in memory and repairs or replaces a damaged one. After that, changed
 * ranges gather in a merged map and become an entry when a mark is appended or the journal is
 * destroyed. Positions are logical and separate from file offsets, which is what lets a break drop
 * older ranges by rewriting the file while recorded positions stay valid. One mutex per journal
 * guards all this, and a set hands out a single open journal per device.
 */
#include "journal.h"

#include "checksum.h"
#include "errors.h"
#include "fsutil.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zsn::agent {

namespace {

// Version 1 (older zsnctl): an entry's position is its offset in the file.
// Version 2: every entry carries its position, so entries can be dropped
// without moving the others; a version 1 file is rewritten as version 2
// when opened, its positions kept.
constexpr char kFileMagic1[8] = {'Z', 'S', 'N', 'J', 'R', 'N', 'L', '1'};
constexpr char kFileMagic2[8] = {'Z', 'S', 'N', 'J', 'R', 'N', 'L', '2'};
// Layout: magic at 0, 16-byte uuid at 8, major at 24, minor at 28, the time of writing at 32, and
// at 60 a crc of the 60 bytes before it.
constexpr size_t kHeaderSize = 64;
constexpr uint32_t kEntryMagic1 = 0x314A455AU;   // "ZEJ1"
constexpr uint32_t kEntryMagic2 = 0x324A455AU;   // "ZEJ2"
constexpr size_t kEntryHeader1 = 24;
// Layout: magic at 0, type at 4, zeros at 6, payload length at 8, crc at 12, sequence number at
// 16, position at 24.
constexpr size_t kEntryHeader = 32;              // v2: + the position
// Checked when writing and again when reading, so a damaged length field cannot ask for a larger
// allocation than this.
constexpr uint32_t kMaxPayload = 16u << 20;
// The most extents one interval keeps: past it, the nearest extents are
// joined (reading a few unchanged sectors is never wrong for a backup),
// so an interval's entry stays within 1 MiB.
constexpr size_t kMaxExtents = 1u << 16;

// These copy in the host's byte order; memcpy keeps them valid at any alignment.
void put16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(uint8_t *p, uint64_t v) { std::memcpy(p, &v, 8); }
uint16_t get16(const uint8_t *p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
uint32_t get32(const uint8_t *p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
uint64_t get64(const uint8_t *p) { uint64_t v; std::memcpy(&v, p, 8); return v; }

void append64(std::vector<uint8_t> &b, uint64_t v)
{
	size_t at = b.size();
	b.resize(at + 8);
	put64(b.data() + at, v);
}

// Everything but the magic and the crc itself.
uint32_t entry_crc(const uint8_t *hdr, size_t hdr_len, const uint8_t *payload, size_t len)
{
	// Bytes 4 to 11 are type and length; the crc at 12 is stepped over, then come the sequence
	// number and, in version 2, the position. The padding after the payload is not covered.
	uint32_t c = crc32c(hdr + 4, 8);
	c = crc32c(hdr + 16, hdr_len - 16, c);
	return crc32c(payload, len, c);
}

// Rounds up to a multiple of 8, so entries start aligned: 5 gives 8, 8 stays 8, 0 stays 0.
size_t padded(size_t len) { return (len + 7) & ~(size_t)7; }

std::string hex_of(const uint8_t *p, size_t n)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += d[p[i] >> 4];
		s += d[p[i] & 15];
	}
	return s;
}

} // namespace

const char *entry_type_name(EntryType t)
{
	switch (t) {
	case EntryType::ranges: return "ranges";
	case EntryType::brk: return "break";
	case EntryType::snapshot_begin: return "snapshot-begin";
	case EntryType::snapshot_end: return "snapshot-end";
	case EntryType::opened: return "opened";
	case EntryType::closed: return "closed";
	}
	return "unknown";
}

std::string Journal::file_name(uint32_t major, uint32_t minor)
{
	return "dev-" + std::to_string(major) + "-" + std::to_string(minor) + ".journal";
}

namespace {

// Keeps a damaged journal for whoever looks into it: a name beside it that
// says what it is and when.
std::string aside_name(const std::string &path)
{
	return path + ".damaged-" + std::to_string((long long)std::time(nullptr)) + "-" + random_hex(2);
}

// Copies the first `size` bytes to a new file and syncs it before returning, so the caller may cut
// the original afterwards. O_EXCL makes it fail rather than overwrite an existing file.
void copy_file(int from, const std::string &to, uint64_t size)
{
	Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
	if (!out)
		fail_sys("cannot create " + to, errno);
	std::vector<uint8_t> buf(1 << 20);
	for (uint64_t off = 0; off < size;) {
		size_t got = 0;
		size_t want = (size_t)std::min<uint64_t>(buf.size(), size - off);
		int err = pread_all(from, buf.data(), want, off, &got);
		if (!err && got)
			err = pwrite_all(out.get(), buf.data(), got, off);
		if (err)
			fail_sys("cannot copy the journal to " + to, err);
		// The source ended before `size`; the copy ends there too.
		if (got < want)
			break;
		off += got;
	}
	if (::fsync(out.get()) != 0)
		fail_sys("cannot sync " + to, errno);
}

} // namespace

// Returns null when the file does not exist and `create` is false; other failures throw. An
// existing file is repaired, converted or replaced even without `create`, and damage found here is
// recorded as a break.
std::unique_ptr<Journal> Journal::open(const std::string &dir, uint32_t major, uint32_t minor, bool create)
{
	std::unique_ptr<Journal> j(new Journal);
	j->path_ = dir + "/" + file_name(major, minor);
	j->major_ = major;
	j->minor_ = minor;
	int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
	j->fd_ = ::open(j->path_.c_str(), flags, 0600);
	if (j->fd_ < 0) {
		if (!create && errno == ENOENT)
			return nullptr;
		fail_sys("cannot open journal " + j->path_, errno);
	}
	struct stat st;
	if (::fstat(j->fd_, &st) != 0)
		fail_sys("cannot stat journal " + j->path_, errno);
	uint8_t *hdr = j->header_;
	int version = 2;
	if (st.st_size != 0) {
		size_t got = 0;
		int err = pread_all(j->fd_, hdr, kHeaderSize, 0, &got);
		std::string bad;
		if (err)
			fail_sys("cannot read journal " + j->path_, err);
		// Anything but the version 1 magic leaves version at 2, so the next check rejects an
		// unknown magic.
		if (got == kHeaderSize && std::memcmp(hdr, kFileMagic1, 8) == 0)
			version = 1;
		if (got != kHeaderSize || (version == 2 && std::memcmp(hdr, kFileMagic2, 8) != 0) ||
		    get32(hdr + 60) != crc32c(hdr, 60))
			bad = "its header is damaged";
		else if (get32(hdr + 24) != major || get32(hdr + 28) != minor)
			bad = "it belongs to device " + std::to_string(get32(hdr + 24)) + ":" + std::to_string(get32(hdr + 28));
		if (!bad.empty()) {
			// Nothing in it can be trusted: keep it aside, start anew.
			std::string aside = aside_name(j->path_);
			if (::rename(j->path_.c_str(), aside.c_str()) != 0)
				fail_sys("journal " + j->path_ + ": " + bad + ", and it cannot be moved aside", errno);
			::close(j->fd_);
			j->fd_ = ::open(j->path_.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
			if (j->fd_ < 0)
				fail_sys("cannot create journal " + j->path_, errno);
			j->damage_ = bad + "; moved aside to " + aside + " and a new journal started";
			// A size of 0 sends the new file through the same header setup as one just created.
			st.st_size = 0;
			version = 2;
		}
	}
	// Not shared yet; held for the helpers' sake.
	std::unique_lock<std::mutex> g(j->lock_);
	// Also true for a brand-new file, but it is used only when damage_ is set, and with size 0
	// that means a file was moved aside.
	const bool replaced = st.st_size == 0;
	if (st.st_size == 0) {
		std::memset(hdr, 0, kHeaderSize);
		std::memcpy(hdr, kFileMagic2, 8);
		std::string u = random_hex(16);
		// Two hex digits make one byte: "7f" becomes 0x7f.
		for (int i = 0; i < 16; i++)
			hdr[8 + i] = (uint8_t)std::stoul(u.substr((size_t)i * 2, 2), nullptr, 16);
		put32(hdr + 24, major);
		put32(hdr + 28, minor);
		put64(hdr + 32, (uint64_t)std::time(nullptr));
		put32(hdr + 60, crc32c(hdr, 60));
		int err = pwrite_all(j->fd_, hdr, kHeaderSize, 0);
		if (!err && ::fsync(j->fd_) != 0)
			err = errno;
		if (err)
			fail_sys("cannot write journal " + j->path_, err);
		sync_dir_of(j->path_);
		// Positions start at 64, never 0, so health() can take a break position of 0 to mean there
		// was none.
		j->end_ = j->file_end_ = kHeaderSize;
	} else {
		// Walk the entries; whatever follows the last good one is a torn
		// append or damage, and goes (after a copy of the file is kept).
		uint64_t off = kHeaderSize, next = 0;
		j->end_ = kHeaderSize;
		std::vector<Raw> good;
		Raw r;
		while (off < (uint64_t)st.st_size && j->parse_at(off, &r, &next, version)) {
			if (!j->index_.empty() && r.pos <= j->index_.back().pos)
				break;   // positions only grow
			j->index_.push_back(Where{r.pos, off, (EntryType)r.type});
			j->note_entry((EntryType)r.type, r.pos, r.payload);
			j->seq_ = r.seq;
			// The next position follows from the entry's length in the file it was read from. A
			// version 1 entry at 64 with 16 payload bytes takes 24 + 16 = 40, so end_ is 104;
			// rewritten it takes 48, so file_end_ becomes 112. From then on the two differ.
			j->end_ = r.pos + (next - off);
			// Only the conversion needs the entries in memory; a version 2 file is repaired in
			// place.
			if (version == 1)
				good.push_back(r);
			off = next;
		}
		j->file_end_ = off;
		bool damaged = off < (uint64_t)st.st_size;
		uint64_t lost = (uint64_t)st.st_size - off;
		std::string aside;
		if (damaged) {
			// The copy must be complete before the rewrite or the truncation below removes the
			// tail.
			aside = aside_name(j->path_);
			copy_file(j->fd_, aside, (uint64_t)st.st_size);
		}
		if (version == 1) {
			// The older layout, rewritten with every position kept.
			std::memcpy(hdr, kFileMagic2, 8);
			// rewrite() copies header_ as it stands, so magic and crc must be right before the
			// call. The uuid is left alone, since the positions are kept too. A damaged tail goes
			// as well, because only the good entries are written.
			put32(hdr + 60, crc32c(hdr, 60));
			j->rewrite(good);
		} else if (damaged && ::ftruncate(j->fd_, (off_t)off) != 0) {
			fail_sys("cannot repair journal " + j->path_, errno);
		}
		if (damaged) {
			j->damage_ = "damaged at position " + std::to_string(j->end_) + ": the " + std::to_string(lost) +
				     " bytes from there were removed (the whole file is kept as " + aside + ")";
		}
	}
	j->uuid_ = hex_of(hdr + 8, 16);
	// append_break() takes lock_ itself and would deadlock if it were still held here.
	g.unlock();
	if (!j->damage_.empty())
		j->append_break((replaced ? "journal replaced: " : "journal ") + j->damage_);
	return j;
}

// What an entry says about the journal's state. Called with lock_ held.
void Journal::note_entry(EntryType type, uint64_t pos, const std::vector<uint8_t> &payload)
{
	// Runs for entries read at open and for entries just written, so both leave the same state
	// behind.
	last_pos_ = pos;
	last_type_ = type;
	empty_ = false;
	if (type == EntryType::brk) {
		last_break_pos_ = pos;
		last_break_text_.assign(payload.begin(), payload.end());
	} else if (type == EntryType::snapshot_end) {
		last_snapshot_pos_ = pos;
	}
}

Journal::Health Journal::health() const
{
	std::lock_guard<std::mutex> g(lock_);
	Health h;
	h.state = "healthy";
	// A break counts until a snapshot completes after it: a break at 500 with the last snapshot
	// end at 400 is broken since 500; a snapshot end at 900 makes it healthy again.
	if (last_break_pos_ && last_break_pos_ > last_snapshot_pos_) {
		h.state = damage_.empty() ? "broken" : "damaged";
		h.since = last_break_pos_;
		h.reason = last_break_text_;
	}
	return h;
}

Journal::~Journal()
{
	// fd_ is negative when the file could not be opened. Otherwise the ranges still in memory are
	// written out; an exception must not leave a destructor, so a failure is swallowed.
	if (fd_ >= 0) {
		try {
			std::lock_guard<std::mutex> g(lock_);
			seal();
		} catch (const AgentError &) {
			// the next daemon starts with a break anyway
		}
		::fdatasync(fd_);
		::close(fd_);
	}
}

// Called with lock_ held.
void Journal::write_entry(EntryType type, const std::vector<uint8_t> &payload)
{
	if (payload.size() > kMaxPayload)
		fail("journal entry too large");
	// Zero-filled, which also provides the padding after the payload.
	std::vector<uint8_t> buf(kEntryHeader + padded(payload.size()), 0);
	put32(buf.data(), kEntryMagic2);
	put16(buf.data() + 4, (uint16_t)type);
	put16(buf.data() + 6, 0);
	put32(buf.data() + 8, (uint32_t)payload.size());
	put64(buf.data() + 16, seq_ + 1);
	put64(buf.data() + 24, end_);
	if (!payload.empty())
		std::memcpy(buf.data() + kEntryHeader, payload.data(), payload.size());
	// Computed last, since it covers the fields set above.
	put32(buf.data() + 12, entry_crc(buf.data(), kEntryHeader, payload.data(), payload.size()));
	int err = pwrite_all(fd_, buf.data(), buf.size(), file_end_);
	if (err) {
		// Leave no half entry behind for the next append to follow.
		(void)!::ftruncate(fd_, (off_t)file_end_);
		fail_sys("cannot append to journal " + path_, err);
	}
	// The state moves only after the write succeeded. After a failure the next append reuses the
	// same position, sequence number and file offset.
	index_.push_back(Where{end_, file_end_, type});
	note_entry(type, end_, payload);
	seq_++;
	end_ += buf.size();
	file_end_ += buf.size();
}

// pending_ maps each start to its exclusive end, while SectorRange holds a count: 100 -> 108
// becomes {100, 8}. Called with lock_ held.
std::vector<SectorRange> Journal::pending_ranges() const
{
	std::vector<SectorRange> v;
	v.reserve(pending_.size());
	for (auto [start, end] : pending_)
		v.push_back(SectorRange{start, end - start});
	return v;
}

// The ranges held in memory become one entry. Called with lock_ held.
void Journal::seal()
{
	if (pending_.empty())
		return;
	std::vector<uint8_t> p;
	p.reserve(pending_.size() * 16);
	for (auto [start, end] : pending_) {
		append64(p, start);
		append64(p, end - start);
	}
	write_entry(EntryType::ranges, p);
	// Cleared only once the entry is written; if that throws, the ranges stay for a later seal.
	pending_.clear();
}

// Writes `keep` as the whole journal: a new file, synced, renamed over the
// old one. Called with lock_ held (or before the journal is shared).
void Journal::rewrite(const std::vector<Raw> &keep)
{
	std::string tmp = path_ + ".new-" + random_hex(4);
	Fd out(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
	if (!out)
		fail_sys("cannot create " + tmp, errno);
	std::vector<uint8_t> buf(header_, header_ + kHeaderSize);
	std::vector<Where> index;
	for (const Raw &r : keep) {
		size_t at = buf.size();
		buf.resize(at + kEntryHeader + padded(r.payload.size()), 0);
		uint8_t *h = buf.data() + at;
		put32(h, kEntryMagic2);
		put16(h + 4, r.type);
		put32(h + 8, (uint32_t)r.payload.size());
		// Sequence number and position are carried over, not renumbered; only the file offset
		// changes.
		put64(h + 16, r.seq);
		put64(h + 24, r.pos);
		if (!r.payload.empty())
			std::memcpy(h + kEntryHeader, r.payload.data(), r.payload.size());
		put32(h + 12, entry_crc(h, kEntryHeader, r.payload.data(), r.payload.size()));
		index.push_back(Where{r.pos, at, (EntryType)r.type});
	}
	// The data is synced before the rename, so a crash leaves either the old journal or the whole
	// new one under the name.
	int err = pwrite_all(out.get(), buf.data(), buf.size(), 0);
	if (!err && ::fsync(out.get()) != 0)
		err = errno;
	if (!err && ::rename(tmp.c_str(), path_.c_str()) != 0)
		err = errno;
	if (err) {
		::unlink(tmp.c_str());
		fail_sys("cannot rewrite journal " + path_, err);
	}
	sync_dir_of(path_);
	::close(fd_);
	// The old descriptor refers to the replaced file, so later appends must go through the new
	// one.
	fd_ = out.release();
	// end_ is left alone: new entries continue after the highest position given out, even though
	// the file may now be shorter.
	file_end_ = buf.size();
	index_ = std::move(index);
}

// Nothing before a break serves an incremental: its ranges go. The marks
// and notes stay (the history `records` shows, and what says a device's
// tracking is on). Called with lock_ held.
void Journal::drop_ranges_before(uint64_t pos)
{
	bool any = false;
	for (const Where &w : index_)
		if (w.pos < pos && w.type == EntryType::ranges)
			any = true;
	// Without this, each break would rewrite the file even with nothing to drop.
	if (!any)
		return;
	std::vector<Raw> keep;
	for (const Where &w : index_) {
		if (w.pos < pos && w.type == EntryType::ranges)
			continue;
		Raw r;
		uint64_t next = 0;
		if (!parse_at(w.off, &r, &next, 2))
			return;   // damaged under us: leave it to the readers to say
		keep.push_back(std::move(r));
	}
	rewrite(keep);
}

uint64_t Journal::append(EntryType type, const std::vector<uint8_t> &payload)
{
	std::lock_guard<std::mutex> g(lock_);
	// Ranges from before a break are of no use after it, so they are discarded. Before any other
	// entry they are sealed, so they get a position below the mark and fall on the right side of
	// it.
	if (type == EntryType::brk)
		pending_.clear();
	else
		seal();
	// Read after seal(), which may have moved end_.
	uint64_t pos = end_;
	write_entry(type, payload);
	if (type == EntryType::brk) {
		try {
			// The break itself is at `pos`, not before it, so it survives the rewrite.
			drop_ranges_before(pos);
		} catch (const AgentError &) {
			// The journal stays longer than it need be; nothing is lost.
		}
	}
	return pos;
}

// Merges the ranges into memory; nothing is written to the file here. The result is the position
// they will have once sealed, so several calls in a row return the same one.
uint64_t Journal::append_ranges(const std::vector<SectorRange> &ranges)
{
	std::lock_guard<std::mutex> g(lock_);
	for (const SectorRange &r : ranges) {
		if (!r.count)
			continue;
		uint64_t start = r.start, end = r.start + r.count;
		// Join every extent that overlaps or touches [start, end).
		auto it = pending_.upper_bound(start);
		if (it != pending_.begin() && std::prev(it)->second >= start)
			--it;
		while (it != pending_.end() && it->first <= end) {
			start = std::min(start, it->first);
			end = std::max(end, it->second);
			it = pending_.erase(it);
		}
		pending_.emplace(start, end);
	}
	if (pending_.size() > kMaxExtents) {
		// Join across the smallest gaps until half the limit is left.
		std::vector<uint64_t> gaps;
		gaps.reserve(pending_.size());
		for (auto it = std::next(pending_.begin()); it != pending_.end(); ++it)
			gaps.push_back(it->first - std::prev(it)->second);
		// With 65537 extents, 65537 - 32768 = 32769 joins are needed. The 32769th smallest gap
		// becomes the threshold, and joining every gap up to it leaves at most 32768 extents,
		// fewer when gaps tie. Stopping at half the limit keeps this from running again on the
		// next few ranges.
		size_t join = pending_.size() - kMaxExtents / 2;
		std::nth_element(gaps.begin(), gaps.begin() + (long)(join - 1), gaps.end());
		const uint64_t widest = gaps[join - 1];
		std::map<uint64_t, uint64_t> joined;
		std::pair<uint64_t, uint64_t> cur = *pending_.begin();
		for (auto it = std::next(pending_.begin()); it != pending_.end(); ++it) {
			if (it->first - cur.second <= widest) {
				// The extents are sorted and disjoint, so the later one has the larger end.
				cur.second = it->second;
			} else {
				joined.insert(cur);
				cur = *it;
			}
		}
		joined.insert(cur);
		pending_ = std::move(joined);
	}
	// Counts calls, not ranges.
	appended_++;
	return end_;
}

uint64_t Journal::append_break(const std::string &reason)
{
	{
		std::lock_guard<std::mutex> g(lock_);
		// A break directly after a break adds nothing: the earlier position is returned and the
		// new reason is dropped. Pending ranges rule this out, as they lie between the two. The
		// lock ends with this block because append() takes it.
		if (!empty_ && last_type_ == EntryType::brk && pending_.empty())
			return last_pos_;
	}
	return append(EntryType::brk, std::vector<uint8_t>(reason.begin(), reason.end()));
}

uint64_t Journal::append_snapshot_begin(int session_id)
{
	std::vector<uint8_t> p;
	// Going through uint32_t avoids sign extension: -1 is stored as 0xFFFFFFFF, and decode() turns
	// it back into -1. The payload must be exactly the 16 bytes decode() expects.
	append64(p, (uint64_t)(uint32_t)session_id);
	append64(p, (uint64_t)std::time(nullptr));
	return append(EntryType::snapshot_begin, p);
}

uint64_t Journal::append_snapshot_end(int session_id, uint64_t begin_pos, uint64_t time)
{
	std::vector<uint8_t> p;
	append64(p, (uint64_t)(uint32_t)session_id);
	append64(p, time);
	// The third field links this mark to its begin mark; decode() requires all 24 bytes.
	append64(p, begin_pos);
	return append(EntryType::snapshot_end, p);
}

uint64_t Journal::append_note(EntryType type, const std::string &text)
{
	return append(type, std::vector<uint8_t>(text.begin(), text.end()));
}

// Syncs the entries already written. It does not seal, so ranges in pending_ stay in memory.
void Journal::flush()
{
	std::lock_guard<std::mutex> g(lock_);
	if (::fdatasync(fd_) != 0)
		fail_sys("cannot flush journal " + path_, errno);
}

uint64_t Journal::end() const
{
	std::lock_guard<std::mutex> g(lock_);
	return end_;
}

uint64_t Journal::first() const
{
	std::lock_guard<std::mutex> g(lock_);
	// The oldest position still in the file, or end_ when there are no entries.
	return index_.empty() ? end_ : index_.front().pos;
}

uint64_t Journal::file_bytes() const
{
	std::lock_guard<std::mutex> g(lock_);
	// The file's size, not a distance between positions: it shrinks when ranges are dropped, while
	// end_ does not.
	return file_end_;
}

EntryType Journal::last_type() const
{
	std::lock_guard<std::mutex> g(lock_);
	return last_type_;
}

uint64_t Journal::records_appended() const
{
	std::lock_guard<std::mutex> g(lock_);
	return appended_;
}

// Reads and checks one entry at file offset `off`. On false, `*r` may be partly filled and `*next`
// is unchanged.
bool Journal::parse_at(uint64_t off, Raw *r, uint64_t *next, int version) const
{
	const size_t hlen = version == 1 ? kEntryHeader1 : kEntryHeader;
	uint8_t hdr[kEntryHeader];
	size_t got = 0;
	if (pread_all(fd_, hdr, hlen, off, &got) || got != hlen)
		return false;
	if (get32(hdr) != (version == 1 ? kEntryMagic1 : kEntryMagic2))
		return false;
	uint32_t len = get32(hdr + 8);
	if (len > kMaxPayload)
		return false;
	r->payload.assign(len, 0);
	if (len && (pread_all(fd_, r->payload.data(), len, off + hlen, &got) || got != len))
		return false;
	if (get32(hdr + 12) != entry_crc(hdr, hlen, r->payload.data(), len))
		return false;
	r->type = get16(hdr + 4);
	r->seq = get64(hdr + 16);
	// In version 1 the offset is the position; in version 2 the entry says it.
	r->pos = version == 1 ? off : get64(hdr + 24);
	JournalEntry e;
	// A matching crc is not enough: an unknown type or a payload of the wrong length for its type
	// is refused as well.
	if (!decode(*r, &e))
		return false;
	*next = off + hlen + padded(len);
	return true;
}

bool Journal::decode(const Raw &r, JournalEntry *e)
{
	*e = JournalEntry{};
	e->pos = r.pos;
	e->seq = r.seq;
	e->type = (EntryType)r.type;
	const uint8_t *p = r.payload.data();
	const size_t len = r.payload.size();
	switch (e->type) {
	case EntryType::ranges:
		// Each range is a start and a count of 8 bytes each.
		if (len % 16)
			return false;
		for (size_t i = 0; i < len; i += 16)
			e->ranges.push_back(SectorRange{get64(p + i), get64(p + i + 8)});
		break;
	case EntryType::brk:
	case EntryType::opened:
	case EntryType::closed:
		e->text.assign(r.payload.begin(), r.payload.end());
		break;
	case EntryType::snapshot_begin:
		if (len != 16)
			return false;
		e->session_id = (int)(uint32_t)get64(p);
		e->time = get64(p + 8);
		break;
	case EntryType::snapshot_end:
		if (len != 24)
			return false;
		e->session_id = (int)(uint32_t)get64(p);
		e->time = get64(p + 8);
		e->begin_pos = get64(p + 16);
		break;
	default:
		return false;
	}
	return true;
}

// Returns the entries with from <= position < to, with `to` cut down to end_. `from` must be the
// exact position of an entry still held, or end_; the position of a dropped entry fails with
// needs_full, telling the caller an incremental is not possible.
std::vector<JournalEntry> Journal::read(uint64_t from, uint64_t to) const
{
	std::lock_guard<std::mutex> g(lock_);
	if (to > end_)
		to = end_;
	auto it = std::lower_bound(index_.begin(), index_.end(), from,
				   [](const Where &w, uint64_t p) { return w.pos < p; });
	const bool at_end = from == end_;
	if (from > to || (!at_end && (it == index_.end() || it->pos != from)))
		fail("journal " + path_ + " has no entry at position " + std::to_string(from), Exit::needs_full);
	std::vector<JournalEntry> out;
	for (; it != index_.end() && it->pos < to; ++it) {
		Raw r;
		uint64_t next = 0;
		JournalEntry e;
		// The file is checked again on every read, since the index only tells what was there when
		// it was built.
		if (!parse_at(it->off, &r, &next, 2) || r.pos != it->pos || !decode(r, &e))
			fail("journal " + path_ + " is damaged at position " + std::to_string(it->pos), Exit::needs_full);
		out.push_back(std::move(e));
	}
	// Ranges still in memory are shown as the entry they would become, but only to a reader that
	// asks up to the end. So reading from end_ to end_ can still return one entry.
	if (to == end_ && !pending_.empty()) {
		JournalEntry e;
		e.pos = end_;
		e.seq = seq_ + 1;
		e.type = EntryType::ranges;
		e.ranges = pending_ranges();
		out.push_back(std::move(e));
	}
	return out;
}

// Ranges are collected entry by entry and not merged across entries, so a sector written in two
// intervals can appear twice.
Journal::Span Journal::span(uint64_t from, uint64_t to) const
{
	Span s;
	for (JournalEntry &e : read(from, to)) {
		s.entries++;
		if (e.type == EntryType::ranges)
			s.ranges.insert(s.ranges.end(), e.ranges.begin(), e.ranges.end());
		else if (e.type == EntryType::brk)
			s.breaks.push_back(std::move(e));
	}
	return s;
}

JournalSet::JournalSet(std::string dir) : dir_(std::move(dir)) { make_dirs(dir_); }

std::vector<Journal *> JournalSet::open_existing(std::vector<std::string> *failed)
{
	DIR *d = ::opendir(dir_.c_str());
	if (!d)
		fail_sys("cannot read " + dir_, errno);
	std::vector<std::pair<uint32_t, uint32_t>> devs;
	while (struct dirent *de = ::readdir(d)) {
		unsigned ma = 0, mi = 0;
		char tail[16] = {};
		// sscanf stops after the "l" and ignores what follows, so the name is rebuilt and compared
		// whole. That leaves out "dev-8-0.journal.damaged-..." and odd spellings such as
		// "dev-08-0.journal".
		if (std::sscanf(de->d_name, "dev-%u-%u.journa%1s", &ma, &mi, tail) == 3 && tail[0] == 'l' &&
		    Journal::file_name(ma, mi) == de->d_name)
			devs.emplace_back(ma, mi);
	}
	::closedir(d);
	// Opened only after the listing is done, because opening a damaged journal can add files to
	// this directory.
	for (auto [ma, mi] : devs) {
		try {
			get(ma, mi, false);
		} catch (const AgentError &e) {
			// Without `failed` the first error ends the loop; with it, the error text is collected
			// and the other devices are still opened.
			if (!failed)
				throw;
			failed->push_back(e.what());
		}
	}
	return all();
}

// The set keeps ownership of the journal. The lock is held across the open, so two callers cannot
// open the same file twice. A null result is not remembered, so a later call with `create` can
// still make the journal.
Journal *JournalSet::get(uint32_t major, uint32_t minor, bool create)
{
	std::lock_guard<std::mutex> g(lock_);
	// Major in the upper half, minor in the lower: 8:1 becomes 0x800000001.
	uint64_t key = (uint64_t)major << 32 | minor;
	auto it = by_dev_.find(key);
	if (it != by_dev_.end())
		return it->second.get();
	auto j = Journal::open(dir_, major, minor, create);
	if (!j)
		return nullptr;
	Journal *raw = j.get();
	by_dev_.emplace(key, std::move(j));
	return raw;
}

std::vector<Journal *> JournalSet::all()
{
	std::lock_guard<std::mutex> g(lock_);
	std::vector<Journal *> out;
	for (auto &kv : by_dev_)
		out.push_back(kv.second.get());
	return out;
}

} // namespace zsn::agent
