/*
 * Keeps an append-only log per block device: a 64-byte header that names the device, then
 * checksummed entries padded to 8 bytes. Writers build a payload and pass it to append(), which
 * alone adds entries and updates the cached end, sequence and last break and snapshot positions
 * under lock_. On opening, the entries are walked with parse_at() to rebuild that cached state,
 * and a bad tail is cut off and recorded as a break. Readers use read() or span() with byte
 * positions that appends returned. JournalSet opens journals on demand and owns them.
 */
#include "journal.h"

#include "checksum.h"
#include "errors.h"
#include "fsutil.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zsn::agent {

namespace {

constexpr char kFileMagic[8] = {'Z', 'S', 'N', 'J', 'R', 'N', 'L', '1'};
constexpr size_t kHeaderSize = 64;
constexpr uint32_t kEntryMagic = 0x314A455AU;   // "ZEJ1"
constexpr size_t kEntryHeader = 24;
constexpr uint32_t kMaxPayload = 16u << 20;

// The values are copied in the machine's own byte order; memcpy is used because a field or payload
// offset need not be aligned for its type.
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

// Covers type, reserved field and length (bytes 4 to 11), the sequence number (16 to 23) and the
// payload. The magic is checked separately, the checksum field at 12 cannot cover itself, and the
// padding is left out.
uint32_t entry_crc(const uint8_t *hdr, const uint8_t *payload, size_t len)
{
	uint32_t c = crc32c(hdr + 4, 8);
	c = crc32c(hdr + 16, 8, c);
	return crc32c(payload, len, c);
}

// Rounds up to a multiple of 8: 13 becomes 16, while 0 and 16 stay as they are. Both append() and
// parse_at() must step by this, or the walk would miss the next entry.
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

// Copies up to `size` bytes in 1 MiB steps to a file that must not exist yet, ending early if the
// source turns out shorter. It is synced before returning because open() truncates the original
// next.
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
		if (got < want)
			break;
		off += got;
	}
	if (::fsync(out.get()) != 0)
		fail_sys("cannot sync " + to, errno);
}

} // namespace

// Returns null only when the file does not exist and `create` is false; other failures throw. A
// symlink in place of the journal is refused through O_NOFOLLOW.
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
	uint8_t hdr[kHeaderSize] = {};
	if (st.st_size != 0) {
		size_t got = 0;
		int err = pread_all(j->fd_, hdr, sizeof(hdr), 0, &got);
		std::string bad;
		if (err)
			fail_sys("cannot read journal " + j->path_, err);
		// A file shorter than the header fails here too, since fewer than 64 bytes were read. The
		// checksum in the last 4 bytes covers the 60 before them.
		if (got != sizeof(hdr) || std::memcmp(hdr, kFileMagic, 8) != 0 || get32(hdr + 60) != crc32c(hdr, 60))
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
			// Sends the replaced journal through the same path as a newly created file.
			st.st_size = 0;
		}
	}
	if (st.st_size == 0) {
		std::memcpy(hdr, kFileMagic, 8);
		std::string u = random_hex(16);
		for (int i = 0; i < 16; i++)
			hdr[8 + i] = (uint8_t)std::stoul(u.substr((size_t)i * 2, 2), nullptr, 16);
		// Header layout: magic at 0, 16 random bytes of uuid at 8, major at 24, minor at 28,
		// creation time at 32, checksum at 60. The checksum must be computed after the other
		// fields are set.
		put32(hdr + 24, major);
		put32(hdr + 28, minor);
		put64(hdr + 32, (uint64_t)std::time(nullptr));
		put32(hdr + 60, crc32c(hdr, 60));
		int err = pwrite_all(j->fd_, hdr, sizeof(hdr), 0);
		if (!err && ::fsync(j->fd_) != 0)
			err = errno;
		if (err)
			fail_sys("cannot write journal " + j->path_, err);
		sync_dir_of(j->path_);
		j->end_ = kHeaderSize;
		// Needs end_ set, as append() writes there. The break tells readers that changes recorded
		// in the old journal are not in this one.
		if (!j->damage_.empty())
			j->append_break("journal replaced: " + j->damage_);
	} else {
		j->end_ = kHeaderSize;
		// Walk the entries; whatever follows the last good one is a torn
		// append or damage, and goes (after a copy of the file is kept).
		uint64_t pos = kHeaderSize, next = 0;
		JournalEntry e;
		// Rebuilds what append() keeps up to date while running, so both places must treat a new
		// cached field alike.
		while (pos < (uint64_t)st.st_size && j->parse_at(pos, &e, &next)) {
			j->seq_ = e.seq;
			j->last_type_ = e.type;
			j->last_pos_ = pos;
			j->empty_ = false;
			if (e.type == EntryType::brk) {
				j->last_break_pos_ = pos;
				j->last_break_text_ = e.text;
			} else if (e.type == EntryType::snapshot_end) {
				j->last_snapshot_pos_ = pos;
			}
			pos = next;
		}
		j->end_ = pos;
		// With a file of 200 bytes whose last good entry ends at 144, 56 bytes are lost: the whole
		// file is copied first, then cut to 144, and the break goes there.
		if (pos < (uint64_t)st.st_size) {
			uint64_t lost = (uint64_t)st.st_size - pos;
			std::string aside = aside_name(j->path_);
			copy_file(j->fd_, aside, (uint64_t)st.st_size);
			if (::ftruncate(j->fd_, (off_t)pos) != 0)
				fail_sys("cannot repair journal " + j->path_, errno);
			j->damage_ = "damaged at position " + std::to_string(pos) + ": the " + std::to_string(lost) +
				     " bytes from there were removed (the whole file is kept as " + aside + ")";
			j->append_break("journal " + j->damage_);
		}
	}
	j->uuid_ = hex_of(hdr + 8, 16);
	return j;
}

// A break counts until a snapshot end is logged after it: a break at 64 and a snapshot end at 200
// is healthy, a further break at 300 is not. Position 0 means none, since entries start at 64.
// "damaged" instead of "broken" means that open() had to replace or cut the file.
Journal::Health Journal::health() const
{
	std::lock_guard<std::mutex> g(lock_);
	Health h;
	h.state = "healthy";
	if (last_break_pos_ && last_break_pos_ > last_snapshot_pos_) {
		h.state = damage_.empty() ? "broken" : "damaged";
		h.since = last_break_pos_;
		h.reason = last_break_text_;
	}
	return h;
}

Journal::~Journal()
{
	if (fd_ >= 0) {
		::fdatasync(fd_);
		::close(fd_);
	}
}

// Returns the position where the entry starts. Nothing is synced here; a caller that needs the
// entry on disk calls flush() and sees its error, which the destructor ignores.
uint64_t Journal::append(EntryType type, const std::vector<uint8_t> &payload)
{
	std::lock_guard<std::mutex> g(lock_);
	if (payload.size() > kMaxPayload)
		fail("journal entry too large");
	// The buffer starts zeroed, so the padding is zeros, while the stored length is the unpadded
	// one. Two ranges make a 32-byte payload and a 56-byte entry: written at 64, it moves end_ to
	// 120.
	std::vector<uint8_t> buf(kEntryHeader + padded(payload.size()), 0);
	put32(buf.data(), kEntryMagic);
	put16(buf.data() + 4, (uint16_t)type);
	put16(buf.data() + 6, 0);
	put32(buf.data() + 8, (uint32_t)payload.size());
	put64(buf.data() + 16, seq_ + 1);
	if (!payload.empty())
		std::memcpy(buf.data() + kEntryHeader, payload.data(), payload.size());
	put32(buf.data() + 12, entry_crc(buf.data(), payload.data(), payload.size()));
	uint64_t pos = end_;
	int err = pwrite_all(fd_, buf.data(), buf.size(), pos);
	if (err) {
		// Leave no half entry behind for the next append to follow.
		(void)!::ftruncate(fd_, (off_t)pos);
		fail_sys("cannot append to journal " + path_, err);
	}
	// The cached state moves only after the whole write succeeded, so after a failure the next
	// append reuses the same position and sequence number.
	end_ = pos + buf.size();
	last_pos_ = pos;
	seq_++;
	last_type_ = type;
	empty_ = false;
	// Counts range entries appended through this object; those found when opening are not
	// included.
	if (type == EntryType::ranges)
		appended_++;
	if (type == EntryType::brk) {
		last_break_pos_ = pos;
		last_break_text_.assign(payload.begin(), payload.end());
	} else if (type == EntryType::snapshot_end) {
		last_snapshot_pos_ = pos;
	}
	return pos;
}

// Each range takes 16 bytes, so one entry holds at most 1,048,576 of them; append() throws for
// more.
uint64_t Journal::append_ranges(const std::vector<SectorRange> &ranges)
{
	std::vector<uint8_t> p;
	p.reserve(ranges.size() * 16);
	for (const SectorRange &r : ranges) {
		append64(p, r.start);
		append64(p, r.count);
	}
	return append(EntryType::ranges, p);
}

// A break directly after another adds nothing: the earlier position is returned and the new reason
// is dropped. The lock is released before append(), which takes the same non-recursive mutex.
uint64_t Journal::append_break(const std::string &reason)
{
	{
		std::lock_guard<std::mutex> g(lock_);
		if (!empty_ && last_type_ == EntryType::brk)
			return last_pos_;
	}
	return append(EntryType::brk, std::vector<uint8_t>(reason.begin(), reason.end()));
}

uint64_t Journal::append_snapshot_begin(int session_id)
{
	std::vector<uint8_t> p;
	// The cast through uint32_t prevents sign extension: -1 is stored as 0xFFFFFFFF, and
	// parse_at() narrows it back to int.
	append64(p, (uint64_t)(uint32_t)session_id);
	append64(p, (uint64_t)std::time(nullptr));
	return append(EntryType::snapshot_begin, p);
}

uint64_t Journal::append_snapshot_end(int session_id, uint64_t begin_pos, uint64_t time)
{
	std::vector<uint8_t> p;
	append64(p, (uint64_t)(uint32_t)session_id);
	append64(p, time);
	append64(p, begin_pos);
	return append(EntryType::snapshot_end, p);
}

// Meant for the types that parse_at() reads back as text; for a type with a fixed layout, text
// would generally make the entry unreadable.
uint64_t Journal::append_note(EntryType type, const std::string &text)
{
	return append(type, std::vector<uint8_t>(text.begin(), text.end()));
}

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

uint64_t Journal::first() const { return kHeaderSize; }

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

// Returns false for a short read, a bad checksum or a malformed payload alike, and sets `next`
// only on success. `e` may be partly filled on failure.
bool Journal::parse_at(uint64_t pos, JournalEntry *e, uint64_t *next) const
{
	uint8_t hdr[kEntryHeader];
	size_t got = 0;
	if (pread_all(fd_, hdr, sizeof(hdr), pos, &got) || got != sizeof(hdr))
		return false;
	if (get32(hdr) != kEntryMagic)
		return false;
	uint32_t len = get32(hdr + 8);
	// Checked before allocating, because the length is not yet covered by a verified checksum and
	// could ask for almost 4 GiB.
	if (len > kMaxPayload)
		return false;
	std::vector<uint8_t> payload(len);
	if (len && (pread_all(fd_, payload.data(), len, pos + kEntryHeader, &got) || got != len))
		return false;
	if (get32(hdr + 12) != entry_crc(hdr, payload.data(), len))
		return false;
	auto type = (EntryType)get16(hdr + 4);
	*e = JournalEntry{};
	e->pos = pos;
	e->seq = get64(hdr + 16);
	e->type = type;
	const uint8_t *p = payload.data();
	switch (type) {
	case EntryType::ranges:
		if (len % 16)
			return false;
		for (uint32_t i = 0; i < len; i += 16)
			e->ranges.push_back(SectorRange{get64(p + i), get64(p + i + 8)});
		break;
	case EntryType::brk:
	case EntryType::opened:
	case EntryType::closed:
		e->text.assign(payload.begin(), payload.end());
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
	// A new EntryType needs a case above: otherwise open() takes its first entry for damage and
	// cuts the journal there.
	default:
		return false;
	}
	*next = pos + kEntryHeader + padded(len);
	return true;
}

// Returns the entries that start in [from, to), with `to` clamped to the current end; from == to
// gives an empty list. `from` must be the exact start of an entry.
std::vector<JournalEntry> Journal::read(uint64_t from, uint64_t to) const
{
	uint64_t end = this->end();
	if (to > end)
		to = end;
	// Compared after clamping, so position 500 in a journal that ends at 400 is refused rather
	// than read as "no changes".
	if (from < kHeaderSize || from > to)
		fail("journal " + path_ + " has no entry at position " + std::to_string(from), Exit::needs_full);
	std::vector<JournalEntry> out;
	uint64_t pos = from, next = 0;
	while (pos < to) {
		JournalEntry e;
		if (!parse_at(pos, &e, &next))
			fail("journal " + path_ + " is damaged at position " + std::to_string(pos) +
				     (pos == from ? " (not an entry of this journal)" : ""),
			     Exit::needs_full);
		out.push_back(std::move(e));
		pos = next;
	}
	return out;
}

// Ranges are joined in journal order, neither sorted nor merged, so overlapping ones stay. Breaks
// are returned for the caller to judge; other types only add to the count.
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
	// Names are collected and the directory closed before any journal is opened, since opening may
	// throw or add files to this directory.
	std::vector<std::pair<uint32_t, uint32_t>> devs;
	while (struct dirent *de = ::readdir(d)) {
		unsigned ma = 0, mi = 0;
		char tail[16] = {};
		// Rebuilding the name and comparing it rejects what the pattern alone lets through, such
		// as a "dev-8-0.journal.damaged-..." copy or "dev-08-0.journal".
		if (std::sscanf(de->d_name, "dev-%u-%u.journa%1s", &ma, &mi, tail) == 3 && tail[0] == 'l' &&
		    Journal::file_name(ma, mi) == de->d_name)
			devs.emplace_back(ma, mi);
	}
	::closedir(d);
	for (auto [ma, mi] : devs) {
		try {
			get(ma, mi, false);
		} catch (const AgentError &e) {
			// With a `failed` list, one bad journal does not keep the others from opening; without
			// it the first error ends the scan.
			if (!failed)
				throw;
			failed->push_back(e.what());
		}
	}
	return all();
}

// The lock is held across the open so that two threads cannot open one device's journal twice. The
// set keeps ownership of the returned pointer. A missing journal is not remembered, so a later
// call with `create` can still make it.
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
