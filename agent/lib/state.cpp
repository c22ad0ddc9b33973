/*
 * Guards a state directory with a file lock and keeps one small record file for each tracked path.
 * The lock object takes its lock in the constructor and keeps the descriptor as a member, so the
 * lock lasts as long as the object. The ledger holds no records in memory: adding, removing and
 * listing work on the directory itself, under one mutex, so records outlive the process.
 */
#include "state.h"

#include "errors.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zsn::agent {

StateLock::StateLock(const std::string &dir) : dir_(dir)
{
	make_dirs(dir_);
	std::string path = dir_ + "/lock";
	// Opened without O_TRUNC, because at this point the file may still hold the pid of a running
	// holder, which the error message below reads.
	fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
	if (!fd_)
		fail_sys("cannot open " + path, errno);
	if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
		int err = errno;
		if (err != EWOULDBLOCK)
			fail_sys("cannot lock " + path, err);
		std::string holder;
		try {
			holder = read_text_file(path);
		} catch (const AgentError &) {
		}
		while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' '))
			holder.pop_back();
		fail("another zsnctl daemon" + (holder.empty() ? std::string() : " (pid " + holder + ")") +
			     " uses the state directory " + dir_ + "; stop it first or give another --state-dir",
		     Exit::unavailable, err);
	}
	// Written only once the lock is held. The pid merely feeds another process's error message, so
	// a failed write is ignored; the flock does the excluding.
	std::string pid = std::to_string(::getpid()) + "\n";
	if (::ftruncate(fd_.get(), 0) == 0)
		(void)pwrite_all(fd_.get(), pid.data(), pid.size(), 0);
}

Ledger::Ledger(std::string dir) : dir_(std::move(dir)) { make_dirs(dir_); }

std::string Ledger::add(const std::string &kind, const std::string &path)
{
	std::lock_guard<std::mutex> g(lock_);
	std::string token = kind + "-" + random_hex(8);
	// For kind "backing" and path "/a/b" the record reads "backing\n/a/b\n".
	write_text_file_atomic(dir_ + "/" + token, kind + "\n" + path + "\n");
	return token;
}

void Ledger::remove(const std::string &token)
{
	if (token.empty())
		return;
	std::lock_guard<std::mutex> g(lock_);
	::unlink((dir_ + "/" + token).c_str());
}

std::vector<Ledger::Entry> Ledger::entries() const
{
	std::lock_guard<std::mutex> g(lock_);
	std::vector<Entry> out;
	DIR *d = ::opendir(dir_.c_str());
	if (!d)
		return out;
	std::vector<std::string> names;
	while (struct dirent *de = ::readdir(d))
		if (de->d_name[0] != '.')
			names.push_back(de->d_name);
	::closedir(d);
	for (const std::string &n : names) {
		Entry e;
		e.token = n;
		std::string text;
		try {
			text = read_text_file(dir_ + "/" + n);
		} catch (const AgentError &) {
			// An unreadable record is left out, while a torn one is still returned below with
			// empty kind and path, so the caller has its token for remove().
			continue;
		}
		size_t nl = text.find('\n');
		// A record torn by a crash (or never renamed into place) has no
		// kind: no file was made after it.
		if (nl != std::string::npos && n.find(".tmp-") == std::string::npos) {
			e.kind = text.substr(0, nl);
			// Only the first newline splits and only the last is dropped, so newlines inside a
			// path survive.
			e.path = text.substr(nl + 1);
			if (!e.path.empty() && e.path.back() == '\n')
				e.path.pop_back();
		}
		out.push_back(e);
	}
	return out;
}

} // namespace zsn::agent
