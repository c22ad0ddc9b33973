// The daemon's state directory: the advisory lock that keeps a second
// daemon out of it for the first one's life, and the ledger of the files the
// daemon makes elsewhere (backing files, partial images), so that after a
// daemon was killed the next one can find what it left and remove it.
#ifndef ZSN_AGENT_STATE_H
#define ZSN_AGENT_STATE_H

#include "fsutil.h"

#include <mutex>
#include <string>
#include <vector>

namespace zsn::agent {

// An exclusive flock on <dir>/lock, held while this object lives. Throws
// AgentError when another process holds it, naming that process.
class StateLock {
public:
	explicit StateLock(const std::string &dir);
	const std::string &dir() const { return dir_; }

private:
	std::string dir_;
	Fd fd_;
};

// One record file per file made, in <state>/made/: its kind and its path.
// A record is written (and synced) before the file is created and removed
// after the file is gone or handed over, so a file never exists unrecorded.
class Ledger {
public:
	explicit Ledger(std::string dir);
	struct Entry {
		std::string token;   // the record's name
		std::string kind;    // "backing" or "partial"
		std::string path;
	};
	// Records `path`; returns the token that remove() takes.
	std::string add(const std::string &kind, const std::string &path);
	// Forgets a record (the file itself is left alone). "" is ignored.
	void remove(const std::string &token);
	std::vector<Entry> entries() const;

private:
	std::string dir_;
	mutable std::mutex lock_;
};

} // namespace zsn::agent

#endif
