// Session names and serials. The driver gives a new session the lowest
// free id, so an id names whichever session holds it now: a stale `stop 3`
// would stop the next session that got 3. The daemon therefore gives every
// session a serial that it never gives again (a counter in its state
// directory) and a name; a command names a session by name, or by id
// pinned with the serial ("3@17"), and is refused when that session is gone.
#ifndef ZSN_AGENT_NAMES_H
#define ZSN_AGENT_NAMES_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zsn::agent {

constexpr size_t kMaxSessionName = 32;

// How a command names a session: NAME, ID or zsnID, each optionally pinned
// with @SERIAL. Exactly one of id and name is set; serial 0: not pinned.
struct SessionRef {
	int id = 0;
	std::string name;
	uint64_t serial = 0;
	bool given() const { return id != 0 || !name.empty(); }
	std::string text() const;   // as the user would write it
};

// Throws AgentError (usage) with the reason.
SessionRef parse_session_ref(const std::string &s);
// A name the user chose: 1 to 32 of [A-Za-z0-9._-], starting with a letter
// but not with "zsn" (ids are "3" and "zsn3"), and not of the form the
// daemon makes ("...-NUMBER"). Throws AgentError (usage) with the reason.
void check_session_name(const std::string &name);
// The name the daemon makes: the device's name and the serial ("sda1-7").
std::string generated_session_name(const std::string &device, uint64_t serial);

// What the daemon keeps of a running session in <state>/sessions/, so that
// the next daemon still knows its name and serial.
struct SessionRecord {
	uint64_t serial = 0;
	std::string name;
	int id = 0;
	std::string device;          // "sda1"
	uint64_t snapshot_time = 0;  // the driver's, in seconds
	std::string backing_file;
};

class SessionBook {
public:
	// Reads the counter; a damaged one is moved aside and the count goes on
	// from the current time in seconds, above any serial given before.
	explicit SessionBook(std::string dir);
	// The next serial, durable on disk before it is returned.
	uint64_t next_serial();
	// Also adds the session to the names given (<dir>/names, one
	// "SERIAL NAME" line each), which outlive it.
	void put(const SessionRecord &r);
	void remove(uint64_t serial);
	// Whether a session of this name (and serial, unless 0) was ever
	// started: a stopped one is told from one that never was. Names the
	// daemon made before that list was kept count by their serial.
	bool was_given(const std::string &name, uint64_t serial) const;
	// Whether a session was ever given this serial.
	bool serial_given(uint64_t serial) const;
	// Every record; unreadable ones are left out (and named in `bad`).
	std::vector<SessionRecord> load(std::vector<std::string> *bad = nullptr) const;
	// What the constructor found wrong with the counter ("" when nothing).
	const std::string &damage() const { return damage_; }

private:
	std::vector<std::pair<uint64_t, std::string>> given() const;
	std::string dir_;
	mutable std::mutex lock_;
	uint64_t last_ = 0;
	std::string damage_;
};

} // namespace zsn::agent

#endif
