/*
 * Turns what a user types into a session reference, checks and makes session names, and keeps the
 * serials that tell one session from a later one with the same id. The book is a directory with a
 * counter file, one JSON record per session and a list of names that is only appended to. A new
 * serial comes from the counter and the records together, is written down and only then returned;
 * storing a record also adds its name to the list. Removing a record leaves counter and list
 * alone, so a session that is gone can still be recognised.
 */
#include "names.h"

#include "errors.h"
#include "fsutil.h"
#include "json.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sstream>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <unistd.h>

namespace zsn::agent {

namespace {

bool all_digits(const std::string &s)
{
	if (s.empty())
		return false;
	for (char c : s)
		if (c < '0' || c > '9')
			return false;
	return true;
}

bool name_char(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
	       c == '-';
}

// A positive number of at most 19 digits (no sign, no spaces); 0 if not.
uint64_t number_of(const std::string &s)
{
	// Nineteen digits always fit in a uint64_t, so strtoull cannot overflow here. Zero doubles as
	// the failure value, so a caller that accepts 0 must look at the text itself.
	if (!all_digits(s) || s.size() > 19)
		return 0;
	return std::strtoull(s.c_str(), nullptr, 10);
}

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The charset and length of a name; "" when fine, else the reason.
std::string name_problem(const std::string &name)
{
	if (name.empty())
		return "a session name cannot be empty";
	if (name.size() > kMaxSessionName)
		return "a session name has at most " + std::to_string(kMaxSessionName) + " characters";
	if (!letter(name[0]))
		return "a session name starts with a letter";
	for (char c : name)
		if (!name_char(c))
			return "a session name holds only letters, digits, '.', '_' and '-'";
	return "";
}

// Ids are "3" and "zsn3"; a name never starts with a digit or "zsn".
bool id_form(const std::string &s) { return s.empty() || !letter(s[0]) || s.compare(0, 3, "zsn") == 0; }

} // namespace

std::string SessionRef::text() const
{
	std::string s = name.empty() ? "zsn" + std::to_string(id) : name;
	if (serial)
		s += "@" + std::to_string(serial);
	return s;
}

SessionRef parse_session_ref(const std::string &s)
{
	SessionRef r;
	std::string head = s;
	// Splits at the last '@': "3@17" gives head "3" and serial 17. A name cannot hold '@', so an
	// extra one left in the head is refused below.
	if (size_t at = s.rfind('@'); at != std::string::npos) {
		head = s.substr(0, at);
		r.serial = number_of(s.substr(at + 1));
		if (!r.serial)
			fail("not a valid session: " + s + " (the serial after @ is a number from 1)", Exit::usage);
	}
	// An empty head, as in "@5", also counts as an id and fails the range check, since number_of
	// gives 0 for it.
	if (id_form(head)) {
		uint64_t id = number_of(head.compare(0, 3, "zsn") == 0 ? head.substr(3) : head);
		if (id < 1 || id > 255)
			fail("not a valid session id: " + s + " (ids are 1 to 255, or zsn1 to zsn255)", Exit::usage);
		r.id = (int)id;
		return r;
	}
	// Only charset and length are checked, not the rules of check_session_name, because a
	// reference must also accept names the daemon made, such as "sda1-7".
	std::string why = name_problem(head);
	if (!why.empty())
		fail("not a valid session name: " + s + " (" + why + ")", Exit::usage);
	r.name = head;
	return r;
}

void check_session_name(const std::string &name)
{
	std::string why = name_problem(name);
	if (why.empty() && name.compare(0, 3, "zsn") == 0)
		why = "names starting with zsn would read as session ids";
	// "db-2" is refused, while "db-2a" and "db-" pass. was_given relies on this when it reads a
	// trailing number as a serial.
	size_t dash = name.rfind('-');
	if (why.empty() && dash != std::string::npos && all_digits(name.substr(dash + 1)))
		why = "names ending in -NUMBER are the ones the daemon makes";
	if (!why.empty())
		fail("not a valid session name: " + name + " (" + why + ")", Exit::usage);
}

std::string generated_session_name(const std::string &device, uint64_t serial)
{
	std::string tail = "-" + std::to_string(serial);
	std::string head;
	for (char c : device)
		head += name_char(c) ? c : '_';
	// A device "0disk" with serial 7 becomes "s0disk-7". Without the prefix, parse_session_ref
	// would take the name for an id.
	if (id_form(head))
		head = "s" + head;
	// The head is cut and never the tail, since the serial is what makes the name unique. A tail
	// has at most 21 characters, so at least 11 remain for the head.
	if (head.size() + tail.size() > kMaxSessionName)
		head.resize(kMaxSessionName - tail.size());
	return head + tail;
}

// ---- the book --------------------------------------------------------------

namespace {

constexpr const char *kCounter = "serial";
constexpr const char *kNames = "names";

std::string record_file(const std::string &dir, uint64_t serial) { return dir + "/" + std::to_string(serial) + ".json"; }

} // namespace

SessionBook::SessionBook(std::string dir) : dir_(std::move(dir))
{
	make_dirs(dir_);
	const std::string path = dir_ + "/" + kCounter;
	if (!exists(path))
		return;
	std::string text;
	try {
		text = read_text_file(path);
	} catch (const AgentError &e) {
		damage_ = e.what();
	}
	while (!text.empty() && text.back() == '\n')
		text.pop_back();
	if (damage_.empty()) {
		// number_of gives 0 both for "0" and for garbage; comparing the text tells a valid zero
		// from damage. An empty file counts as damaged.
		last_ = number_of(text);
		if (!last_ && text != "0")
			damage_ = "the session counter " + path + " is damaged";
	}
	if (damage_.empty())
		return;
	// Serials already given may be anywhere below what was lost; the clock
	// in seconds is above any count a daemon reaches.
	std::string aside = path + ".damaged-" + std::to_string((long long)std::time(nullptr));
	::rename(path.c_str(), aside.c_str());
	last_ = (uint64_t)std::time(nullptr);
	damage_ += "; kept as " + aside + ", serials go on from " + std::to_string(last_ + 1);
}

uint64_t SessionBook::next_serial()
{
	// Held through the scan and the write, so two callers cannot be given the same serial.
	std::lock_guard<std::mutex> g(lock_);
	uint64_t next = last_ + 1;
	// A record may be ahead of the counter: with last_ at 4 and a record of serial 9, the next
	// serial is 10.
	for (const SessionRecord &r : load())
		next = std::max(next, r.serial + 1);
	write_text_file_atomic(dir_ + "/" + kCounter, std::to_string(next) + "\n");
	last_ = next;
	return next;
}

void SessionBook::put(const SessionRecord &r)
{
	Json j = Json::object();
	j["serial"] = r.serial;
	j["name"] = r.name;
	j["id"] = r.id;
	j["device"] = r.device;
	j["snapshot_time"] = r.snapshot_time;
	j["backing_file"] = r.backing_file;
	// load() reads each of these fields with at(), which throws when one is missing, so a field
	// made mandatory there makes records written without it unreadable.
	write_text_file_atomic(record_file(dir_, r.serial), json_text(j) + "\n");
	const std::string path = dir_ + "/" + kNames;
	// Best effort: without it a stopped session's name reads as one that
	// never was (status 4, not 8); the session itself is not at stake.
	Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
	std::string line = std::to_string(r.serial) + " " + r.name + "\n";
	if (fd && ::write(fd.get(), line.data(), line.size()) == (ssize_t)line.size())
		(void)::fdatasync(fd.get());
}

std::vector<std::pair<uint64_t, std::string>> SessionBook::given() const
{
	std::vector<std::pair<uint64_t, std::string>> out;
	std::string text;
	try {
		text = read_text_file(dir_ + "/" + kNames);
	} catch (const AgentError &) {
		return out;
	}
	std::istringstream in(text);
	uint64_t serial = 0;
	std::string name;
	// Splitting at whitespace works because valid names contain none. Reading stops at the first
	// pair that does not parse.
	while (in >> serial >> name)
		out.emplace_back(serial, name);
	return out;
}

bool SessionBook::was_given(const std::string &name, uint64_t serial) const
{
	auto list = given();
	for (const auto &[s, n] : list)
		if (n == name && (!serial || s == serial))
			return true;
	// A name the daemon made ("sda1-7") holds its serial: one below the
	// first the list has was given before the list was kept.
	size_t dash = name.rfind('-');
	if (dash == std::string::npos || dash + 1 >= name.size())
		return false;
	uint64_t n = number_of(name.substr(dash + 1));
	if (!n || (serial && serial != n))
		return false;
	// Takes the first line as the lowest serial listed. If the list starts at 12 and last_ is 20,
	// "sda1-7" counts as given, but an unlisted "sda1-15" does not. With no list, the counter
	// alone decides.
	uint64_t first = list.empty() ? UINT64_MAX : list.front().first;
	std::lock_guard<std::mutex> g(lock_);
	return n <= last_ && n < first;
}

bool SessionBook::serial_given(uint64_t serial) const
{
	auto list = given();
	for (const auto &kv : list)
		if (kv.first == serial)
			return true;
	// Same inference as in was_given: serials below the list's first one count as given, provided
	// the counter has reached them.
	uint64_t first = list.empty() ? UINT64_MAX : list.front().first;
	std::lock_guard<std::mutex> g(lock_);
	return serial <= last_ && serial < first;
}

void SessionBook::remove(uint64_t serial)
{
	// The directory is synced so that the removal survives a crash; otherwise the record of a
	// stopped session could reappear.
	if (::unlink(record_file(dir_, serial).c_str()) == 0)
		sync_dir_of(record_file(dir_, serial));
}

// Takes no lock, and must not: next_serial calls it while holding lock_, which is not recursive.
// Records come in directory order, not by serial.
std::vector<SessionRecord> SessionBook::load(std::vector<std::string> *bad) const
{
	std::vector<SessionRecord> out;
	DIR *d = ::opendir(dir_.c_str());
	if (!d)
		return out;
	std::vector<std::string> names;
	while (struct dirent *de = ::readdir(d)) {
		std::string n = de->d_name;
		// The suffix keeps the counter and the name list out.
		if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0 && n.find(".tmp-") == std::string::npos)
			names.push_back(n);
	}
	::closedir(d);
	for (const std::string &n : names) {
		// The try is per file, so one bad record does not hide the others, and a record is added
		// only once all its fields were read.
		try {
			Json j = parse_json(read_text_file(dir_ + "/" + n));
			SessionRecord r;
			r.serial = j.at("serial").get<uint64_t>();
			r.name = j.at("name").get<std::string>();
			r.id = j.at("id").get<int>();
			r.device = j.at("device").get<std::string>();
			r.snapshot_time = j.at("snapshot_time").get<uint64_t>();
			r.backing_file = j.at("backing_file").get<std::string>();
			out.push_back(r);
		} catch (const std::exception &e) {
			if (bad)
				bad->push_back(dir_ + "/" + n + ": " + e.what());
		}
	}
	return out;
}

} // namespace zsn::agent
