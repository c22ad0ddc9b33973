// The change journal of one device: a file of checksummed entries. The
// daemon adds the change records it drains from the driver, a break
// whenever the driver says records may be missing, and a begin and an end
// mark around every snapshot it takes. A position names an entry for good
// (entries keep theirs when others are dropped); an incremental backup reads
// the ranges between the base snapshot's begin mark and the new snapshot's
// end mark.
//
// Its size follows the changed area, not the number of writes: the records
// drained between two marks are merged in memory and written as one entry
// of extents at the next mark (a daemon that dies loses them, and the next
// one starts with a break anyway). An interval keeps at most 65536 extents
// (1 MiB): past that the nearest are joined, which only makes an
// incremental read a few sectors more. A break drops the ranges before it,
// since no incremental can use them. So the file holds its header, about
// 110 bytes per snapshot and 40 plus its text per note or break, and the
// extents of each interval since the last break, at most 1 MiB each.
#ifndef ZSN_AGENT_JOURNAL_H
#define ZSN_AGENT_JOURNAL_H

#include "extents.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zsn::agent {

enum class EntryType : uint16_t {
	ranges = 1,          // changed sector ranges from one fetch
	brk = 2,             // records may be missing from here on
	snapshot_begin = 3,  // a snapshot is about to be taken
	snapshot_end = 4,    // every record from before that snapshot is above
	opened = 5,          // a daemon took the journal over
	closed = 6,          // that daemon shut down cleanly
};

const char *entry_type_name(EntryType t);

struct JournalEntry {
	uint64_t pos = 0;
	uint64_t seq = 0;
	EntryType type = EntryType::ranges;
	std::vector<SectorRange> ranges;   // ranges
	std::string text;                  // break reason, opened/closed note
	int session_id = 0;                // snapshot marks
	uint64_t time = 0;                 // snapshot marks: the snapshot instant (s)
	uint64_t begin_pos = 0;            // snapshot_end: its begin mark
};

class Journal {
public:
	// Opens (creating when asked) the journal of device major:minor in
	// `dir`. Entries are verified; a damaged tail is cut off (a copy of the
	// whole file is kept beside it first) and a break appended in its place.
	// A journal whose header is damaged, or that belongs to another device,
	// is moved aside and a new one started. damage() says what was found.
	static std::unique_ptr<Journal> open(const std::string &dir, uint32_t major, uint32_t minor, bool create = true);
	~Journal();
	Journal(const Journal &) = delete;
	Journal &operator=(const Journal &) = delete;

	static std::string file_name(uint32_t major, uint32_t minor);
	const std::string &path() const { return path_; }
	const std::string &uuid() const { return uuid_; }
	uint32_t major() const { return major_; }
	uint32_t minor() const { return minor_; }

	// Each append returns the entry's position. Ranges are merged in
	// memory into the entry the next mark or note writes (at the position
	// returned); the other entries are written at once, and flush() makes
	// them durable. A break drops the ranges before it from the file.
	uint64_t append_ranges(const std::vector<SectorRange> &ranges);
	// A break right after another break adds nothing: returns the earlier one.
	uint64_t append_break(const std::string &reason);
	uint64_t append_snapshot_begin(int session_id);
	uint64_t append_snapshot_end(int session_id, uint64_t begin_pos, uint64_t time);
	uint64_t append_note(EntryType type, const std::string &text);   // opened / closed
	void flush();

	uint64_t end() const;                  // position after the last entry
	uint64_t first() const;                // position of the first entry
	uint64_t file_bytes() const;           // the file's length
	EntryType last_type() const;           // ranges when empty
	uint64_t records_appended() const;     // ranges appended since open
	// What open() found wrong and did about it ("" when nothing).
	const std::string &damage() const { return damage_; }

	// Health for the status: "healthy"; "broken" while the last break has
	// no snapshot after it (incrementals need a full backup first);
	// "damaged" when open() repaired the file and no snapshot came since.
	struct Health {
		std::string state;
		uint64_t since = 0;        // position of the break
		std::string reason;        // its text
	};
	Health health() const;

	// Every entry in [from, to), verified; with `to` at end() the ranges
	// held in memory come last, at end(). Throws AgentError when `from` is
	// not an entry of this journal or an entry is damaged.
	std::vector<JournalEntry> read(uint64_t from, uint64_t to) const;

	struct Span {
		std::vector<SectorRange> ranges;
		std::vector<JournalEntry> breaks;
		uint64_t entries = 0;
	};
	Span span(uint64_t from, uint64_t to) const;

private:
	struct Raw {
		uint16_t type = 0;
		uint64_t seq = 0, pos = 0;
		std::vector<uint8_t> payload;
	};
	struct Where {
		uint64_t pos, off;
		EntryType type;
	};
	Journal() = default;
	uint64_t append(EntryType type, const std::vector<uint8_t> &payload);
	void write_entry(EntryType type, const std::vector<uint8_t> &payload);
	void seal();
	void drop_ranges_before(uint64_t pos);
	void rewrite(const std::vector<Raw> &keep);
	void note_entry(EntryType type, uint64_t pos, const std::vector<uint8_t> &payload);
	bool parse_at(uint64_t off, Raw *r, uint64_t *next, int version) const;
	static bool decode(const Raw &r, JournalEntry *e);
	std::vector<SectorRange> pending_ranges() const;

	std::string path_;
	std::string uuid_;
	uint8_t header_[64] = {};
	uint32_t major_ = 0, minor_ = 0;
	int fd_ = -1;
	mutable std::mutex lock_;
	uint64_t end_ = 0;        // the next entry's position
	uint64_t file_end_ = 0;   // ... and its offset in the file
	std::vector<Where> index_;
	std::map<uint64_t, uint64_t> pending_;   // merged ranges since the last entry: start -> end
	uint64_t last_pos_ = 0;
	uint64_t seq_ = 0;
	EntryType last_type_ = EntryType::ranges;
	bool empty_ = true;
	uint64_t appended_ = 0;
	uint64_t last_break_pos_ = 0;
	std::string last_break_text_;
	uint64_t last_snapshot_pos_ = 0;
	std::string damage_;
};

// The journals of a state directory, by device.
class JournalSet {
public:
	explicit JournalSet(std::string dir);
	// Opens every journal in the directory; returns them. One that cannot
	// be opened at all is left out and its error added to `failed`.
	std::vector<Journal *> open_existing(std::vector<std::string> *failed = nullptr);
	Journal *get(uint32_t major, uint32_t minor, bool create = true);
	std::vector<Journal *> all();
	const std::string &dir() const { return dir_; }

private:
	std::string dir_;
	std::mutex lock_;
	std::map<uint64_t, std::unique_ptr<Journal>> by_dev_;
};

} // namespace zsn::agent

#endif
