#include "daemon.h"

#include "errors.h"
#include "extents.h"
#include "fsutil.h"
#include "image.h"
#include "progress.h"
#include "verified.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace zsn::agent {

struct Daemon::Managed {
	std::unique_ptr<Session> session;
	BlockDeviceInfo dev;
	bool tracking = false;
	Journal *journal = nullptr;
	uint64_t begin_pos = 0;   // journal mark before the snapshot was taken
	uint64_t end_pos = 0;     // journal mark once its earlier records were in
	bool for_backup = false;  // started by a backup, stopped by it
	std::string name;
	uint64_t serial = 0;
	std::timed_mutex busy;    // one backup or stop at a time
	bool stopped = false;
	bool stopping = false;    // a stop is under way: no new exec, under lock_
};

namespace {

// 4 MiB, the longest single read of an incremental backup; cancellation and progress are looked at
// between such reads. It may not exceed kImageChunk, the size of the buffer it is read into.
constexpr size_t kReadPiece = 4u << 20;

// The kernel's name of a block device, from sysfs; empty when it has none
// there (the model's disks).
std::string block_name_of(unsigned major, unsigned minor)
{
	char buf[PATH_MAX];
	std::string link = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
	ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
	if (n <= 0)
		return "";
	buf[n] = 0;
	return base_of(buf);
}


// Emits progress events at most five times a second (and the last one).
class Progress {
public:
	// Keeps a reference to the callback, not a copy, so the callback must outlive this object. The
	// clock for elapsed() starts here, which makes the place of the declaration part of what is
	// measured.
	Progress(const ProgressFn &fn, std::string phase, uint64_t total)
		: fn_(fn), phase_(std::move(phase)), total_(total), t0_(now_seconds()) {}
	void at(uint64_t done, bool last = false)
	{
		if (!fn_)
			return;
		double t = now_seconds();
		// With calls at 10.00, 10.15 and 10.25 seconds the first is sent, the second held back
		// (0.15 is under 0.2) and the third sent. A call marked last skips this test, so the
		// closing state of a phase is not swallowed.
		if (!last && t - sent_ < 0.2)
			return;
		sent_ = t;
		Json p = Json::object();
		p["phase"] = phase_;
		p["done"] = done;
		p["total"] = total_;
		p["elapsed"] = t - t0_;
		fn_(p);
	}
	double elapsed() const { return now_seconds() - t0_; }

private:
	const ProgressFn &fn_;
	std::string phase_;
	uint64_t total_;
	double t0_, sent_ = -1;
};

// The unit is MiB: 104857600 bytes in 4 seconds give 25. A duration of zero gives 0 instead of a
// division by zero.
double mb_per_s(uint64_t bytes, double seconds) { return seconds > 0 ? (double)bytes / 1048576.0 / seconds : 0; }

// What a file takes on its filesystem (an image is sparse: less than its size).
uint64_t allocated_bytes(const std::string &path)
{
	struct stat st;
	// st_blocks counts units of 512 bytes whatever the filesystem's block size is. A file that
	// cannot be examined counts as 0, since this number is only reported.
	return ::stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_blocks * 512 : 0;
}

// A time in seconds since the epoch as RFC 3339 ("2026-12-23T18:00:00Z").
std::string rfc3339(uint64_t t)
{
	time_t tt = (time_t)t;
	struct tm tm {};
	gmtime_r(&tt, &tm);
	char buf[32];
	std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
	return buf;
}

// Ranges past the limit are left out without a mark in the array; a caller that wants to show the
// cut has to give the full count beside it, as records() does with range_count.
Json ranges_json(const std::vector<SectorRange> &ranges, size_t limit)
{
	Json a = Json::array();
	for (size_t i = 0; i < ranges.size() && i < limit; i++) {
		Json r = Json::object();
		r["sector"] = ranges[i].start;
		r["count"] = ranges[i].count;
		a.push_back(r);
	}
	return a;
}

} // namespace

// The state lock is the caller's if the options bring one, otherwise one is taken on the state
// directory. The order in the body matters: the driver is checked before it is asked for its
// sessions, and the two threads start last, when the journals they walk are open and the leftovers
// of earlier daemons are sorted out.
Daemon::Daemon(std::unique_ptr<Channel> ch, DaemonOptions opts)
	: ch_(std::move(ch)), drv_(*ch_), opts_(std::move(opts)),
	  state_lock_(opts_.lock ? opts_.lock : std::make_shared<StateLock>(opts_.state_dir)),
	  journals_(opts_.state_dir + "/journals"), ledger_(opts_.state_dir + "/made"),
	  book_(opts_.state_dir + "/sessions"), started_at_(now_seconds()), started_wall_((uint64_t)std::time(nullptr))
{
	if (opts_.backing_dir.empty())
		opts_.backing_dir = opts_.state_dir + "/backing";
	make_dirs(opts_.backing_dir);
	driver_version_ = drv_.check_version().text();
	if (opts_.bind)
		drv_.bind();
	// Runs before this daemon can start a session, so what the ledger lists at this point comes
	// from earlier daemons and not from work in progress.
	remove_orphans();
	open_journals();
	adopt_records();
	drainer_ = ch_->spawn("zsndrain", [this] { drain_loop(); });
	ticker_ = ch_->spawn("zsntick", [this] { tick_loop(); });
	note("driver " + driver_version_ + " on " + ch_->describe() + ", state in " + opts_.state_dir);
}

void Daemon::open_journals()
{
	// Whatever the driver recorded while no daemon held the control
	// device is not in these journals: its last close dropped the queue.
	std::vector<std::string> failed;
	for (Journal *j : journals_.open_existing(&failed)) {
		if (!j->damage().empty())
			note("journal " + j->path() + " of device " + std::to_string(j->major()) + ":" +
			     std::to_string(j->minor()) + ": " + j->damage());
		j->append_note(EntryType::opened, "daemon " + std::to_string(::getpid()));
		// A span that crosses this break reports it, so an incremental whose base was taken before
		// the restart is refused and asks for a full backup instead of missing the unrecorded
		// writes.
		j->append_break("daemon started: records from while no daemon held the control device are missing");
		j->flush();
	}
	// A journal that cannot be opened costs its own device its
	// incrementals, not the other devices their daemon.
	for (const std::string &f : failed)
		note(f + "; that device's incrementals need a full backup first");
}

// The names of sessions an earlier daemon started and the driver still
// runs (the same id and snapshot instant); the records of the others go.
void Daemon::adopt_records()
{
	if (!book_.damage().empty())
		note(book_.damage());
	std::vector<std::string> bad;
	std::vector<SessionRecord> records = book_.load(&bad);
	for (const std::string &b : bad)
		note("unreadable session record " + b);
	std::vector<SessionEntry> live = drv_.list();
	for (const SessionRecord &r : records) {
		// Ids are used again, so the id alone does not prove it is the same session. A record of
		// id 3 with time 1000 does not match a live id 3 with time 2000: that record is removed
		// and the live session is reported as one this daemon did not start.
		bool running = std::any_of(live.begin(), live.end(), [&](const SessionEntry &e) {
			return e.id == r.id && e.time == r.snapshot_time;
		});
		if (running)
			earlier_[r.id] = r;
		else
			book_.remove(r.serial);
	}
	for (const SessionEntry &e : live) {
		auto it = earlier_.find(e.id);
		if (it != earlier_.end())
			note("found session zsn" + std::to_string(e.id) + " (" + it->second.name + ", serial " +
			     std::to_string(it->second.serial) + ") that an earlier daemon started");
		else
			note("found session zsn" + std::to_string(e.id) + " that this daemon did not start");
	}
}

// Files a daemon that died left: partial images and backing files it had
// recorded in its ledger. A backing file a session of the driver still
// uses stays.
void Daemon::remove_orphans()
{
	// Collected first, so that the loop over the ledger can tell a dead daemon's leftover from the
	// backing file of a snapshot that outlived its daemon.
	std::set<std::string> in_use;
	for (const SessionEntry &e : drv_.list()) {
		try {
			in_use.insert(drv_.backing_file(e.id));
		} catch (const AgentError &) {
		}
	}
	for (const Ledger::Entry &e : ledger_.entries()) {
		if (e.kind == "backing" && in_use.count(e.path)) {
			note("kept backing file " + e.path + ": a session of the driver still uses it");
			continue;
		}
		struct stat st;
		// A partial image must also carry the marker in its file name before it is deleted; an
		// entry of another kind or name is just dropped from the ledger. lstat looks at the link
		// itself, which matches unlink: a symbolic link is removed and its target is left alone.
		bool ours = (e.kind == "backing" || (e.kind == "partial" && base_of(e.path).find(".zsn-partial-") != std::string::npos)) &&
			    ::lstat(e.path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
		if (ours) {
			if (::unlink(e.path.c_str()) == 0)
				note("removed " + std::string(e.kind == "backing" ? "backing file " : "partial image ") + e.path +
				     " left by a daemon that did not stop cleanly");
			else
				note("cannot remove " + e.path + ": " + std::strerror(errno));
		}
		ledger_.remove(e.token);
	}
}

// A session an earlier daemon of this state directory started, stopped
// now: its backing file is in the ledger, so it is ours to remove (left,
// it would stop the next session given the same id).
void Daemon::remove_ledgered_backing(const std::string &path, Json &out)
{
	// Deletes the file only if the ledger names it as a backing file, so a file that no daemon of
	// this state directory recorded is left in place.
	for (const Ledger::Entry &e : ledger_.entries()) {
		if (e.kind != "backing" || e.path != path)
			continue;
		if (::unlink(path.c_str()) == 0) {
			note("removed backing file " + path + " of a session an earlier daemon started");
			// Set only when this call deleted the file. If it was gone already (ENOENT), the
			// ledger entry is still dropped, but the client is not told of a removal.
			out["backing_removed"] = true;
		} else if (errno != ENOENT) {
			note("cannot remove " + path + ": " + std::strerror(errno));
			// Leaves the entry in the ledger, so the next daemon's remove_orphans() tries this
			// file again.
			continue;
		}
		ledger_.remove(e.token);
	}
}

Daemon::~Daemon() { shutdown(); }

void Daemon::note(const std::string &line)
{
	if (opts_.log)
		std::fprintf(stderr, "zsnctl daemon: %s\n", line.c_str());
}

void Daemon::check_running()
{
	if (shut_)
		fail("the daemon is shutting down", Exit::unavailable);
}

void Daemon::shutdown()
{
	if (shut_.exchange(true))
		return;
	cancel_all_ = true;
	std::map<int, std::shared_ptr<Managed>> all;
	{
		std::lock_guard<std::mutex> g(lock_);
		all = sessions_;
	}
	for (auto &kv : all) {
		try {
			stop_session(kv.second, {}, {}, true);
		} catch (const std::exception &e) {
			note(std::string("stopping zsn") + std::to_string(kv.first) + " failed: " + e.what());
		}
	}
	try {
		drain_barrier();
	} catch (const std::exception &e) {
		note(std::string("last drain failed: ") + e.what());
	}
	drain_stop_ = true;
	{
		std::lock_guard<std::mutex> g(tick_lock_);
	}
	tick_cv_.notify_all();
	drv_.unblock();
	if (drainer_.joinable())
		drainer_.join();
	if (ticker_.joinable())
		ticker_.join();
	for (Journal *j : journals_.all()) {
		try {
			j->append_note(EntryType::closed, "daemon " + std::to_string(::getpid()) + " stopped");
			j->flush();
		} catch (const std::exception &e) {
			note(e.what());
		}
	}
	note("stopped");
}

// ---- change records ------------------------------------------------------

void Daemon::drain_loop()
{
	const int batch = std::max(1, opts_.fetch_batch);
	UserRecord<change_recrod_request_v2> req(*ch_);
	UserRecord<change_record_usr_v2> recs(*ch_, (size_t)batch);
	uint64_t active = 0, met = 0;
	long owed = 0;
	while (!drain_stop_) {
		uint64_t asked = barrier_asked_.load();
		// A barrier waits on us: do not sit in a fetch for a full batch.
		if (asked > active || active > met)
			drv_.unblock();
		FetchResult fr;
		try {
			fr = drv_.fetch(req.get(), recs.get(), batch);
		} catch (const AgentError &e) {
			// The records this fetch took are gone; the driver has
			// disabled tracking, and so do the journals.
			for (Journal *j : journals_.all()) {
				try {
					j->append_break(std::string("change records lost: ") + e.what());
				} catch (const AgentError &) {
				}
			}
			{
				std::lock_guard<std::mutex> g(barrier_lock_);
				drainer_error_ = e.what();
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
			continue;
		}
		std::map<std::pair<uint64_t, uint64_t>, std::vector<SectorRange>> by_dev;
		for (long i = 0; i < fr.count; i++) {
			const change_record_usr_v2 &r = recs[(size_t)i];
			by_dev[{r.major, r.minor}].push_back(SectorRange{r.start_sector, r.num_sectors});
		}
		for (auto &[dev, ranges] : by_dev) {
			const uint32_t ma = (uint32_t)dev.first, mi = (uint32_t)dev.second;
			Journal *j = nullptr;
			try {
				j = journals_.get(ma, mi);
				// A break owed from an earlier failure goes first: no
				// incremental may span the records that were lost.
				write_owed_break(j);
				j->append_ranges(ranges);
			} catch (const AgentError &e) {
				std::string why = std::string("change records not journaled: ") + e.what();
				bool first = false;
				{
					std::lock_guard<std::mutex> g(lock_);
					first = !owed_breaks_.count(dev);
					if (first)
						owed_breaks_[{ma, mi}] = why;
				}
				if (first)
					note("device " + std::to_string(ma) + ":" + std::to_string(mi) + ": " + why +
					     "; its incrementals need a full backup first");
				try {
					if (j)
						write_owed_break(j);
				} catch (const AgentError &) {
				}
			}
		}
		records_fetched_ += (uint64_t)fr.count;
		if (!fr.tracking) {
			if (last_tracking_.exchange(false))
				note("the driver reports missed writes: change tracking is broken until the next snapshot");
			for (Journal *j : journals_.all()) {
				try {
					j->append_break("the driver reported that writes may not have been recorded");
				} catch (const AgentError &e) {
					note(e.what());
				}
			}
			breaks_seen_++;
		} else {
			last_tracking_ = true;
		}
		if (asked > active) {
			active = asked;
			owed = fr.inqueue;
		} else if (active > met) {
			owed -= fr.count;
		}
		if (active > met && owed <= 0) {
			for (Journal *j : journals_.all()) {
				try {
					j->flush();
				} catch (const AgentError &e) {
					note(e.what());
				}
			}
			std::lock_guard<std::mutex> g(barrier_lock_);
			met = active;
			barrier_met_ = met;
			barrier_cv_.notify_all();
		}
	}
}

void Daemon::tick_loop()
{
	std::unique_lock<std::mutex> g(tick_lock_);
	while (!drain_stop_) {
		// There is no predicate, because waking early does no harm: it only brings the next flush
		// forward. The flag is tested again right after the wait, since shutdown() uses the same
		// notification.
		tick_cv_.wait_for(g, std::chrono::milliseconds(opts_.tick_ms));
		if (drain_stop_)
			break;
		// Released while the journals are flushed, so that shutdown(), which takes this lock
		// briefly, does not have to wait for the disk.
		g.unlock();
		// Records should not wait in kernel memory for a full batch.
		drv_.unblock();
		for (Journal *j : journals_.all()) {
			try {
				j->flush();
			} catch (const AgentError &e) {
				note(e.what());
			}
		}
		g.lock();
	}
}

void Daemon::drain_barrier()
{
	if (drain_stop_)
		fail("the change-record drainer has stopped", Exit::unavailable);
	// Draws a ticket. When this function returns, the records the driver had queued at this moment
	// have been fetched and handed to the journals. Waiters share the work: if tickets 5, 6 and 7
	// are open and the drainer meets 7, the test for at least the own number frees all three.
	uint64_t want = ++barrier_asked_;
	drv_.unblock();
	std::unique_lock<std::mutex> g(barrier_lock_);
	// A drainer whose fetches keep failing would not meet the ticket, so the wait ends after 60
	// seconds with an error that carries the last fetch failure, if there was one.
	if (!barrier_cv_.wait_for(g, std::chrono::seconds(60), [&] { return barrier_met_ >= want; }))
		fail("the change records did not drain (" + (drainer_error_.empty() ? "no answer" : drainer_error_) + ")");
}

std::string Daemon::owed_break(uint32_t major, uint32_t minor)
{
	std::lock_guard<std::mutex> g(lock_);
	auto it = owed_breaks_.find({major, minor});
	return it == owed_breaks_.end() ? "" : it->second;
}

void Daemon::write_owed_break(Journal *j)
{
	std::string why = owed_break(j->major(), j->minor());
	if (why.empty())
		return;
	j->append_break(why);
	{
		std::lock_guard<std::mutex> g(lock_);
		owed_breaks_.erase({j->major(), j->minor()});
	}
	note("journal " + j->path() + " takes entries again; the records it missed are marked as a break");
}

// ---- jobs ----------------------------------------------------------------

class Daemon::JobScope {
public:
	JobScope(Daemon &d, std::string what) : d_(d), job_(std::make_shared<Job>())
	{
		job_->what = std::move(what);
		std::lock_guard<std::mutex> g(d_.lock_);
		job_->no = ++d_.next_job_;
		d_.jobs_[job_->no] = job_;
	}
	~JobScope()
	{
		{
			std::lock_guard<std::mutex> g(d_.lock_);
			d_.jobs_.erase(job_->no);
		}
		d_.jobs_cv_.notify_all();
	}
	JobScope(const JobScope &) = delete;
	JobScope &operator=(const JobScope &) = delete;
	Job &operator*() { return *job_; }
	Job *operator->() { return job_.get(); }
	// Its session, under the daemon's lock (unload and stop read it).
	void on_session(int id, const std::string &name)
	{
		std::lock_guard<std::mutex> g(d_.lock_);
		job_->session = id;
		job_->session_name = name;
	}

private:
	Daemon &d_;
	std::shared_ptr<Job> job_;
};

std::string Daemon::job_list(const std::vector<std::shared_ptr<Job>> &jobs)
{
	std::string s;
	std::lock_guard<std::mutex> g(lock_);
	for (const auto &j : jobs) {
		if (!s.empty())
			s += "; ";
		s += "job " + std::to_string(j->no) + ": " + j->what;
		if (j->pid)
			s += " (pid " + std::to_string(j->pid) + ")";
		if (j->session)
			s += " on zsn" + std::to_string(j->session) + " (" + j->session_name + ")";
	}
	return s;
}

void Daemon::cancel_jobs(const std::vector<std::shared_ptr<Job>> &jobs, const char *why)
{
	for (const auto &j : jobs) {
		j->cancel = true;
		pid_t pid;
		{
			std::lock_guard<std::mutex> g(lock_);
			pid = j->pid;
		}
		if (pid > 0)
			::kill(-pid, SIGTERM);
	}
	note(std::string("cancelling for ") + why + ": " + job_list(jobs));
	auto gone = [&] {
		for (const auto &j : jobs)
			if (jobs_.count(j->no))
				return false;
		return true;
	};
	std::unique_lock<std::mutex> g(lock_);
	// A command that ignores SIGTERM gets SIGKILL after 10 s.
	if (!jobs_cv_.wait_for(g, std::chrono::seconds(10), gone)) {
		for (const auto &j : jobs)
			if (jobs_.count(j->no) && j->pid > 0)
				::kill(-j->pid, SIGKILL);
		if (!jobs_cv_.wait_for(g, std::chrono::seconds(60), gone))
			fail(std::string("the jobs did not end within 70 s of their cancel; ") + why + " was not done",
			     Exit::busy);
	}
}

void Daemon::check_room(const std::string &image, uint64_t need, bool force, const ProgressFn &progress)
{
	// The longest name a backup makes beside IMAGE: its metadata's
	// temporary name. Found out now, not at the commit after the reading.
	const std::string dir = dir_of(image);
	std::string longest = base_of(partial_path_of(meta_path_of(image)));
	long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
	if (name_max <= 0)
		name_max = NAME_MAX;
	if ((long)longest.size() > name_max)
		fail("cannot write " + image + ": its name is too long: the backup's temporary name for its metadata (" +
			     std::to_string(longest.size()) + " characters) exceeds the " + std::to_string(name_max) +
			     " that the filesystem takes; shorten the name by " + std::to_string(longest.size() - name_max),
		     Exit::bad_input, ENAMETOOLONG);
	if (dir.size() + 1 + longest.size() >= PATH_MAX)
		fail("cannot write " + image + ": its path is too long for the backup's temporary names", Exit::bad_input,
		     ENAMETOOLONG);
	struct statvfs vs;
	if (::statvfs(dir.c_str(), &vs) != 0)
		return;   // the writes will tell
	uint64_t avail = (uint64_t)vs.f_bavail * (uint64_t)vs.f_frsize;
	if (avail >= need)
		return;
	std::string msg = "not enough room for " + image + ": it needs up to " + human_bytes(need) + " (" +
			  std::to_string(need) + " bytes), " + dir + " has " + human_bytes(avail) + " (" +
			  std::to_string(avail) + " bytes) free";
	if (!force)
		fail(msg + "; free some, or give --force to try anyway", Exit::bad_input, ENOSPC);
	note("warning: " + msg + "; going on (--force)");
	if (progress) {
		Json p = Json::object();
		p["message"] = "warning: " + msg + "; going on (--force)";
		progress(p);
	}
}

// ---- sessions ------------------------------------------------------------

namespace {

// A name held for a session being started, so that two starts cannot both
// take it; let go once the session is registered or the start failed.
class NameHold {
public:
	// take() expects the caller to hold the mutex, while the destructor locks it itself. The
	// object therefore has to be declared outside the block that holds the lock, or its end would
	// deadlock. If no name was taken, nothing is erased.
	NameHold(std::mutex &lock, std::set<std::string> &held) : lock_(lock), held_(held) {}
	void take(const std::string &name)
	{
		held_.insert(name);
		name_ = name;
	}
	~NameHold()
	{
		std::lock_guard<std::mutex> g(lock_);
		if (!name_.empty())
			held_.erase(name_);
	}

private:
	std::mutex &lock_;
	std::set<std::string> &held_;
	std::string name_;
};

// A device's turn to start a session, taken for the whole start and given
// back once the session's worker is lent (or the start failed). Starts on
// one device run one at a time: a start freezes its device, the freeze
// waits for the filesystem's writers, and those may be held for room in
// the queue of an earlier session of the same device until its worker
// comes; a driver that looks the worker's session up under the lock the
// start holds never lets it come. Devices other than this one are not
// frozen by the start, so their starts go on meanwhile.
class StartTurn {
public:
	StartTurn(std::mutex &lock, std::condition_variable &cv, std::set<std::pair<uint32_t, uint32_t>> &starting,
		  std::pair<uint32_t, uint32_t> dev, int wait_ms, const std::string &name)
		: lock_(lock), cv_(cv), starting_(starting), dev_(dev)
	{
		std::unique_lock<std::mutex> g(lock_);
		if (!cv_.wait_for(g, std::chrono::milliseconds(wait_ms), [&] { return !starting_.count(dev_); }))
			fail("another session start on " + name + " did not end within " + std::to_string(wait_ms / 1000) +
				     " s; try again later",
			     Exit::busy);
		starting_.insert(dev_);
	}
	~StartTurn()
	{
		{
			std::lock_guard<std::mutex> g(lock_);
			starting_.erase(dev_);
		}
		cv_.notify_all();
	}
	StartTurn(const StartTurn &) = delete;
	StartTurn &operator=(const StartTurn &) = delete;

private:
	std::mutex &lock_;
	std::condition_variable &cv_;
	std::set<std::pair<uint32_t, uint32_t>> &starting_;
	std::pair<uint32_t, uint32_t> dev_;
};

} // namespace

std::shared_ptr<Daemon::Managed> Daemon::start_session(const std::string &device, bool tracking,
						       const std::string &backing, bool for_backup,
						       const std::string &name)
{
	check_running();
	if (unloaded_)
		fail("the driver was unloaded; reload the module (or restart the model) for new sessions",
		     Exit::unavailable);
	if (!name.empty())
		check_session_name(name);
	auto m = std::make_shared<Managed>();
	m->dev = ch_->resolve_device(device);
	if (!m->dev.mounted)
		fail(m->dev.name + " has no mounted filesystem: the driver takes the snapshot block size from it; "
				   "mount it first",
		     Exit::bad_input);
	// A name is one running session's; the serial is durable before the
	// session exists, so no later session can be given it again.
	// (A name the daemon makes holds a serial no one had: it is free.)
	NameHold hold(lock_, naming_);
	if (!name.empty()) {
		std::lock_guard<std::mutex> g(lock_);
		int holder = 0;
		for (auto &kv : sessions_)
			if (kv.second->name == name)
				holder = kv.first;
		for (auto &kv : earlier_)
			if (kv.second.name == name)
				holder = kv.first;
		if (holder || naming_.count(name))
			fail("a session named " + name + " is running" + (holder ? " (zsn" + std::to_string(holder) + ")" : "") +
				     "; stop it or choose another name",
			     Exit::bad_input);
		hold.take(name);
	}
	m->serial = book_.next_serial();
	m->name = name.empty() ? generated_session_name(m->dev.name, m->serial) : name;
	m->tracking = tracking;
	m->for_backup = for_backup;
	SessionOptions so;
	so.start.device = m->dev;
	so.start.tracking = tracking;
	so.start.backing_base = backing.empty() ? opts_.backing_dir + "/" + m->dev.name : absolute_path(backing);
	if (!backing.empty()) {
		// By device and inode: a bind mount or a symlink of the state
		// directory is the state directory. Its backing directory is
		// where backing files belong anyway.
		std::string in = dir_of(so.start.backing_base);
		if (dir_within(in, opts_.state_dir) && !dir_within(in, opts_.backing_dir))
			fail("backing file " + so.start.backing_base + " would be in the daemon's state directory " +
				     opts_.state_dir + "; choose another place",
			     Exit::bad_input, EPERM);
	}
	so.start.backing_dev = dir_of(so.start.backing_base);
	so.start.bfree = ch_->backing_space_left(so.start.backing_base);
	so.ledger = &ledger_;
	// Taken before the journal's mark, so the mark stays next to the freeze.
	auto turn = std::make_unique<StartTurn>(lock_, start_turn_cv_, starting_,
						std::make_pair(m->dev.major, m->dev.minor), opts_.start_turn_ms,
						m->dev.name);
	if (tracking) {
		m->journal = journals_.get(m->dev.major, m->dev.minor);
		write_owed_break(m->journal);
		m->begin_pos = m->journal->append_snapshot_begin(0);
	}
	m->session = std::make_unique<Session>(drv_, so);
	m->session->start();
	turn.reset();
	int id = m->session->id();
	try {
		if (tracking) {
			drain_barrier();
			m->end_pos = m->journal->append_snapshot_end(id, m->begin_pos, m->session->reply().time);
			m->journal->flush();
		}
		// Recorded, so that the next daemon still knows the session by
		// its name should this one die before stopping it.
		SessionRecord r;
		r.serial = m->serial;
		r.name = m->name;
		r.id = id;
		r.device = m->dev.name;
		r.snapshot_time = m->session->reply().time;
		r.backing_file = m->session->backing_path();
		book_.put(r);
	} catch (...) {
		m->session->stop();
		throw;
	}
	{
		std::lock_guard<std::mutex> g(lock_);
		sessions_[id] = m;
		// An earlier daemon's session with this id is gone (the driver
		// gave its id to this one).
		if (auto it = earlier_.find(id); it != earlier_.end()) {
			book_.remove(it->second.serial);
			earlier_.erase(it);
		}
	}
	note("started zsn" + std::to_string(id) + " (" + m->name + ") on " + m->dev.name +
	     (tracking ? " with change tracking" : "") +
	     ", frozen " + std::to_string(m->session->reply().frozen_ns / 1000) + " us");
	return m;
}

std::shared_ptr<Daemon::Managed> Daemon::find(int id)
{
	// Returns a shared pointer, so the session object stays valid for the caller even if another
	// request stops it and erases the entry once the lock is released.
	std::lock_guard<std::mutex> g(lock_);
	auto it = sessions_.find(id);
	return it == sessions_.end() ? nullptr : it->second;
}

Json Daemon::stop_session(const std::shared_ptr<Managed> &m, const ProgressFn &progress, const CancelFn &cancel,
			  bool force)
{
	// A command exec runs on the session would lose its snapshot device
	// under it: refused, or killed first under force.
	std::vector<std::shared_ptr<Job>> execs;
	{
		std::lock_guard<std::mutex> g(lock_);
		for (auto &kv : jobs_)
			if (kv.second->pid && kv.second->session == m->session->id())
				execs.push_back(kv.second);
		if (execs.empty() || force)
			m->stopping = true;   // no exec starts on it from now on
	}
	if (!execs.empty()) {
		if (!force)
			fail("cannot stop zsn" + std::to_string(m->session->id()) + " (" + m->name + "): " + job_list(execs) +
				     " is running on it; wait for it, or give --force to kill it first",
			     Exit::busy, EBUSY);
		cancel_jobs(execs, ("the stop of zsn" + std::to_string(m->session->id())).c_str());
	}
	std::unique_lock<std::timed_mutex> busy(m->busy, std::try_to_lock);
	if (!busy.owns_lock()) {
		std::string msg = "waiting for the backup running on zsn" + std::to_string(m->session->id()) + " (" + m->name +
				  ") to finish";
		note(msg);
		if (progress) {
			Json p = Json::object();
			p["message"] = msg;
			progress(p);
		}
		// A stop whose client went away while it waited is not done later.
		while (!busy.try_lock_for(std::chrono::milliseconds(100))) {
			if (cancel && cancel()) {
				std::lock_guard<std::mutex> g(lock_);
				m->stopping = false;
				fail("stop of zsn" + std::to_string(m->session->id()) + " (" + m->name +
					     ") given up: its client went away while it waited for the backup; the session runs on",
				     Exit::interrupted, EINTR);
			}
		}
	}
	Json out = Json::object();
	int id = m->session->id();
	out["id"] = id;
	out["name"] = m->name;
	out["serial"] = m->serial;
	out["device"] = m->dev.name;
	if (m->stopped)
		return out;
	out["backing_file"] = m->session->backing_path();
	if (m->tracking && m->journal && m->end_pos) {
		// Every block written since the snapshot was preserved on its
		// first overwrite: the records say which.
		try {
			drain_barrier();
			uint64_t per = std::max<uint64_t>(1, (m->dev.fs_block_size ? m->dev.fs_block_size : 4096) / 512);
			auto span = m->journal->span(m->end_pos, m->journal->end());
			auto merged = merge_ranges(span.ranges, m->dev.sectors, per);
			out["blocks_overwritten"] = total_sectors(merged) / per;
		} catch (const AgentError &e) {
			note(e.what());
		}
	}
	m->session->stop();
	// Its size once the worker wrote everything it was handed.
	out["backing_bytes"] = m->session->backing_size();
	m->stopped = true;
	book_.remove(m->serial);
	{
		std::lock_guard<std::mutex> g(lock_);
		sessions_.erase(id);
	}
	note("stopped zsn" + std::to_string(id) + " (" + m->name + ")");
	return out;
}

Json Daemon::start(const std::string &device, bool tracking, const std::string &backing, const std::string &name)
{
	auto m = start_session(device, tracking, backing, false, name);
	const StartReply &r = m->session->reply();
	Json out = Json::object();
	out["id"] = r.id;
	out["name"] = m->name;
	out["serial"] = m->serial;
	out["snapshot_device"] = "zsn" + std::to_string(r.id);
	out["device"] = m->dev.name;
	out["tracking"] = tracking;
	out["snapshot_time"] = rfc3339(r.time);
	out["frozen_ms"] = (double)r.frozen_ns / 1e6;
	out["backing_file"] = m->session->backing_path();
	out["active_sessions"] = r.active_sessions;
	if (tracking) {
		out["journal_begin"] = m->begin_pos;
		out["journal_end"] = m->end_pos;
	}
	return out;
}

Daemon::Target Daemon::resolve(const SessionRef &ref, bool ours_only, const char *what)
{
	Target t;
	bool earlier = false;
	{
		std::lock_guard<std::mutex> g(lock_);
		for (auto &kv : sessions_)
			if (ref.name.empty() ? kv.first == ref.id : kv.second->name == ref.name)
				t.m = kv.second;
		if (t.m) {
			t.id = t.m->session->id();
			t.name = t.m->name;
			t.serial = t.m->serial;
		} else {
			for (auto &kv : earlier_)
				if (ref.name.empty() ? kv.first == ref.id : kv.second.name == ref.name) {
					t.id = kv.first;
					t.name = kv.second.name;
					t.serial = kv.second.serial;
					earlier = true;
				}
		}
	}
	// An earlier daemon's session counts while the driver runs it still.
	std::vector<SessionEntry> live;
	if (!t.m)
		live = drv_.list();
	if (earlier) {
		SessionRecord r;
		{
			std::lock_guard<std::mutex> g(lock_);
			auto it = earlier_.find(t.id);
			if (it != earlier_.end())
				r = it->second;
		}
		bool running = std::any_of(live.begin(), live.end(), [&](const SessionEntry &e) {
			return e.id == r.id && e.time == r.snapshot_time;
		});
		if (!running) {
			std::lock_guard<std::mutex> g(lock_);
			if (earlier_.count(t.id) && earlier_[t.id].serial == r.serial)
				earlier_.erase(t.id);
			book_.remove(r.serial);
			t = Target{};
			earlier = false;
		}
	}
	if (!t.m && !earlier && ref.name.empty()) {
		for (const SessionEntry &e : live)
			if (e.id == ref.id)
				t.id = e.id;
	}
	// Gone (8) only when the session named was there once; a name or
	// serial no session ever had is bad input (4), as an unknown id is.
	auto never = [&](const std::string &msg) {
		fail(msg + " (zsnctl list shows the sessions)", Exit::bad_input);
	};
	const bool was = ref.name.empty() ? ref.serial && book_.serial_given(ref.serial)
					  : book_.was_given(ref.name, ref.serial);
	if (!t.id) {
		if (!ref.name.empty()) {
			if (!was)
				never("no session named " + ref.text() + ": no session had that name");
			fail("no session named " + ref.text() + ": it was stopped (zsnctl list shows the sessions)",
			     Exit::stale);
		}
		if (ref.serial) {
			if (!was)
				never("no session " + ref.text() + ": no session was given serial " + std::to_string(ref.serial));
			fail("no session " + ref.text() + ": zsn" + std::to_string(ref.id) +
				     " is not running; the session you named was stopped",
			     Exit::stale);
		}
		fail("no session zsn" + std::to_string(ref.id) + (ours_only ? " started by this daemon" : ""), Exit::bad_input);
	}
	if (ref.serial && ref.serial != t.serial) {
		if (!was)
			never("no session " + ref.text() + ": no session " +
			      (ref.name.empty() ? std::string("was given serial ") + std::to_string(ref.serial)
						: "named " + ref.name + " had serial " + std::to_string(ref.serial)));
		if (!ref.name.empty())
			fail("no session " + ref.text() + ": the session named " + ref.name + " now is another one (zsn" +
				     std::to_string(t.id) + ", serial " + std::to_string(t.serial) +
				     "); the session you named was stopped",
			     Exit::stale);
		fail("no session " + ref.text() + ": zsn" + std::to_string(t.id) + " is now " +
			     (t.serial ? "session " + t.name + " (serial " + std::to_string(t.serial) + ")"
				       : "a session this daemon did not start") +
			     "; the session you named was stopped",
		     Exit::stale);
	}
	if (ours_only && !t.m)
		fail(std::string(what) + " needs a session this daemon started; zsn" + std::to_string(t.id) +
			     (t.name.empty() ? "" : " (" + t.name + ")") + " is " +
			     (earlier ? "an earlier daemon's: stop it and start a new one" : "not one of them"),
		     Exit::bad_input);
	return t;
}

Json Daemon::stop(const SessionRef &ref, const ProgressFn &progress, const CancelFn &cancel, bool force)
{
	check_running();
	Target t = resolve(ref, false, "stop");
	if (t.m)
		return stop_session(t.m, progress, cancel, force);
	// Not ours (an earlier daemon's, say): the driver can still stop it.
	std::string kept = drv_.stop(t.id);
	Json out = Json::object();
	out["id"] = t.id;
	if (t.serial) {
		out["name"] = t.name;
		out["serial"] = t.serial;
		book_.remove(t.serial);
		std::lock_guard<std::mutex> g(lock_);
		if (earlier_.count(t.id) && earlier_[t.id].serial == t.serial)
			earlier_.erase(t.id);
	}
	out["backing_file"] = kept;
	out["foreign"] = true;
	remove_ledgered_backing(kept, out);
	return out;
}

// ---- queries -------------------------------------------------------------

Json Daemon::version()
{
	// Asks the driver at this moment, whereas status() repeats the version text read when the
	// daemon started.
	Json out = Json::object();
	out["driver"] = drv_.version().text();
	out["control"] = ch_->describe();
	return out;
}

Json Daemon::bind()
{
	// Both results are shown in hexadecimal. The second may be 0, which is reported as none
	// instead of 0x0.
	auto [a, b] = drv_.bind();
	char buf[2][32];
	std::snprintf(buf[0], sizeof(buf[0]), "0x%llx", (unsigned long long)a);
	std::snprintf(buf[1], sizeof(buf[1]), "0x%llx", (unsigned long long)b);
	Json out = Json::object();
	out["blk_mq_submit_bio"] = buf[0];
	out["__get_task_ioprio"] = b ? buf[1] : "none";
	return out;
}

Json Daemon::status(const SessionRef &ref)
{
	Json out = Json::object();
	if (ref.given()) {
		Target t = resolve(ref, false, "status");
		for (const SessionEntry &e : drv_.list())
			if (e.id == t.id)
				out["session"] = session_json(e);
		if (!out.contains("session"))
			fail("no session " + ref.text() + ": it stopped just now", Exit::stale);
	}
	out["driver"] = driver_version_;
	out["control"] = ch_->describe();
	out["pid"] = (long)::getpid();
	out["start_time"] = rfc3339(started_wall_);
	out["uptime_s"] = now_seconds() - started_at_;
	out["records_fetched"] = records_fetched_.load();
	out["tracking_ok"] = last_tracking_.load();
	out["breaks_seen"] = breaks_seen_.load();
	out["unloaded"] = unloaded_.load();
	out["state_dir"] = opts_.state_dir;
	{
		std::lock_guard<std::mutex> g(lock_);
		out["sessions"] = (long)sessions_.size();
	}
	std::map<std::string, std::string> names;
	for (const BlockDeviceInfo &d : ch_->devices())
		names[d.numbers()] = d.name;
	Json js = Json::array();
	for (Journal *j : journals_.all()) {
		Json e = Json::object();
		std::string num = std::to_string(j->major()) + ":" + std::to_string(j->minor());
		e["device"] = names.count(num) ? names[num] : num;
		e["numbers"] = num;
		e["path"] = j->path();
		e["bytes"] = j->file_bytes();
		e["last"] = entry_type_name(j->last_type());
		Journal::Health h = j->health();
		// Records it could not take are a break not yet written.
		if (std::string owed = owed_break(j->major(), j->minor()); !owed.empty()) {
			h.state = "broken";
			h.since = j->end();
			h.reason = owed;
		}
		e["state"] = h.state;
		if (h.state != "healthy") {
			e["broken_since"] = h.since;
			e["reason"] = h.reason;
		}
		if (!j->damage().empty())
			e["damage"] = j->damage();
		js.push_back(e);
	}
	out["journals"] = js;
	return out;
}

// Describes one entry of the driver's list. For our own session the details come from the Managed
// object; for any other from the adopted record if there is one, else from the driver, and a field
// that cannot be found out is left out instead of failing the whole list.
Json Daemon::session_json(const SessionEntry &e)
{
	Json s = Json::object();
	s["id"] = e.id;
	s["snapshot_device"] = "zsn" + std::to_string(e.id);
	s["snapshot_time"] = rfc3339(e.time);
	s["block_size"] = e.block_size;
	s["tracking"] = (e.mode & ZSN_MODE_CHANGE_TRACKING) != 0;
	s["frozen_ms"] = (double)e.frozen_ns / 1e6;
	s["state"] = e.error ? "failed" : "active";
	if (e.error)
		s["error"] = drv_.session_error(e.id);
	uint64_t now = (uint64_t)std::time(nullptr);
	// The clock can have been set back since the snapshot; the test keeps the unsigned subtraction
	// from wrapping to a huge age.
	s["age_s"] = now > e.time ? now - e.time : 0;
	std::shared_ptr<Managed> m = find(e.id);
	SessionRecord earlier;
	if (!m) {
		std::lock_guard<std::mutex> g(lock_);
		auto it = earlier_.find(e.id);
		// The id may have been given to a different session since, so the name of the record is
		// used only if the snapshot time agrees as well.
		if (it != earlier_.end() && it->second.snapshot_time == e.time)
			earlier = it->second;
	}
	if (m) {
		s["name"] = m->name;
		s["serial"] = m->serial;
		s["device"] = m->dev.name;
		s["device_bytes"] = m->dev.bytes();
		// A probe that leaves the mutex as it was. If the lock is refused, the value is true; if
		// it is granted, it is released at once and the comma yields false. A stop in progress
		// holds the same mutex and shows as true too.
		s["backup_running"] = !m->busy.try_lock() || (m->busy.unlock(), false);
		s["backing_file"] = m->session->backing_path();
		s["backing_bytes"] = m->session->backing_size();
		s["ours"] = true;
	} else {
		if (earlier.serial) {
			s["name"] = earlier.name;
			s["serial"] = earlier.serial;
		}
		// What lvs would show of it too: the origin's size, what the
		// backing file holds.
		try {
			std::string dev = earlier.serial ? earlier.device : drv_.device_path(e.id);
			s["device"] = dev;
			s["device_bytes"] = ch_->resolve_device(dev).bytes();
		} catch (const AgentError &) {
		}
		try {
			std::string backing = drv_.backing_file(e.id);
			s["backing_file"] = backing;
			struct stat st;
			if (::stat(backing.c_str(), &st) == 0)
				s["backing_bytes"] = (uint64_t)st.st_size;
		} catch (const AgentError &) {
		}
		s["ours"] = false;
	}
	return s;
}

Json Daemon::list()
{
	Json out = Json::array();
	for (const SessionEntry &e : drv_.list())
		out.push_back(session_json(e));
	return out;
}

Json Daemon::records(const std::string &device, bool entries)
{
	BlockDeviceInfo dev = ch_->resolve_device(device);
	drain_barrier();
	Journal *j = journals_.get(dev.major, dev.minor, false);
	if (!j)
		fail("no change journal for " + dev.name + ": no snapshot with change tracking was taken of it",
		     Exit::bad_input);
	Json out = Json::object();
	out["device"] = dev.name;
	out["journal"] = j->path();
	out["uuid"] = j->uuid();
	out["bytes"] = j->file_bytes();
	uint64_t n_ranges = 0, n_records = 0, sectors = 0;
	Json breaks = Json::array(), snaps = Json::array(), list = Json::array();
	for (const JournalEntry &e : j->read(j->first(), j->end())) {
		if (e.type == EntryType::ranges) {
			n_ranges++;
			n_records += e.ranges.size();
			for (const SectorRange &r : e.ranges)
				sectors += r.count;
		} else if (e.type == EntryType::brk) {
			Json b = Json::object();
			b["pos"] = e.pos;
			b["reason"] = e.text;
			breaks.push_back(b);
		} else if (e.type == EntryType::snapshot_end) {
			Json s = Json::object();
			s["pos"] = e.pos;
			s["begin"] = e.begin_pos;
			s["id"] = e.session_id;
			s["snapshot_time"] = rfc3339(e.time);
			snaps.push_back(s);
		}
		if (entries) {
			Json x = Json::object();
			x["pos"] = e.pos;
			x["type"] = entry_type_name(e.type);
			// The first 64 ranges of an entry, and how many it holds.
			if (e.type == EntryType::ranges) {
				x["ranges"] = ranges_json(e.ranges, 64);
				x["range_count"] = (uint64_t)e.ranges.size();
			}
			if (!e.text.empty())
				x["text"] = e.text;
			// A begin mark is written before the driver gives the id.
			if ((e.type == EntryType::snapshot_begin || e.type == EntryType::snapshot_end) && e.session_id)
				x["id"] = e.session_id;
			list.push_back(x);
		}
	}
	out["range_entries"] = n_ranges;
	out["records"] = n_records;
	out["sectors"] = sectors;
	out["breaks"] = breaks;
	out["snapshots"] = snaps;
	if (entries)
		out["entries"] = list;
	return out;
}

Json Daemon::unload(const ProgressFn &progress, bool force)
{
	check_running();
	std::vector<std::shared_ptr<Job>> running;
	{
		std::lock_guard<std::mutex> g(lock_);
		for (auto &kv : jobs_)
			running.push_back(kv.second);
	}
	Json cancelled = Json::array();
	if (!running.empty()) {
		std::string list = job_list(running);
		if (!force)
			fail("cannot unload: " + std::to_string(running.size()) + (running.size() == 1 ? " job is" : " jobs are") +
				     " running (" + list + "); wait for them, or give --force to cancel them first",
			     Exit::busy, EBUSY);
		for (const auto &j : running)
			cancelled.push_back(j->what + (j->session ? " on " + j->session_name : ""));
		if (progress) {
			Json p = Json::object();
			p["message"] = "cancelling " + list;
			progress(p);
		}
		cancel_jobs(running, "the unload");
	}
	std::map<int, std::shared_ptr<Managed>> all;
	{
		std::lock_guard<std::mutex> g(lock_);
		all = sessions_;
	}
	for (auto &kv : all)
		stop_session(kv.second, progress, {}, true);
	drain_barrier();
	drv_.unload();
	unloaded_ = true;
	{
		// The unload ended every session of the driver.
		std::lock_guard<std::mutex> g(lock_);
		for (auto &kv : earlier_)
			book_.remove(kv.second.serial);
		earlier_.clear();
	}
	for (Journal *j : journals_.all()) {
		j->append_break("driver unloaded: change tracking ended");
		j->flush();
	}
	// Where each journal stood, for intercepted(): its tracking ended here.
	std::string marks;
	for (Journal *j : journals_.all())
		marks += j->uuid() + " " + std::to_string(j->end()) + "\n";
	try {
		write_text_file_atomic(opts_.state_dir + "/unloaded", marks);
	} catch (const AgentError &e) {
		note(e.what());
	}
	note("driver unloaded");
	Json out = Json::object();
	out["unloaded"] = true;
	out["sessions_stopped"] = (long)all.size();
	out["jobs_cancelled"] = cancelled;
	// Disks whose table could not be taken off safely: their requests pass
	// through the driver, which holds the module until reboot.
	Json kept = Json::array();
	for (uint32_t dev : drv_.kept_tables()) {
		unsigned major = dev >> 20, minor = dev & 0xfffff;
		Json d = Json::object();
		d["device"] = std::to_string(major) + ":" + std::to_string(minor);
		d["name"] = block_name_of(major, minor);
		kept.push_back(d);
		note("disk " + d.value("name", std::string()) + " (" + d.value("device", std::string()) +
		     ") keeps the driver's table until reboot");
	}
	out["kept_tables"] = kept;
	return out;
}

// The driver keeps a device's change tracking from its first snapshot with
// tracking until it is unloaded, and has no command that lists the tracked
// devices: the device's journal tells. A snapshot with tracking taken since
// the kernel booted and after the journal's last unload means tracking is
// on.
Json Daemon::intercepted(uint32_t major, uint32_t minor)
{
	// Answers for a device given by its numbers whether a session runs on it and whether the
	// driver still tracks its changes. Once this daemon has unloaded the driver, the journal is
	// not consulted and tracking is false.
	Json out = Json::object();
	int id = drv_.find_session(major, minor);
	out["session"] = id > 0 ? id : 0;
	bool tracking = false;
	if (Journal *j = unloaded_ ? nullptr : journals_.get(major, minor, false)) {
		const uint64_t boot = ch_->boot_time();
		uint64_t unloaded_at = 0;
		try {
			std::istringstream marks(read_text_file(opts_.state_dir + "/unloaded"));
			std::string uuid;
			uint64_t pos = 0;
			// A journal the file does not list keeps position 0, so none of its snapshots is ruled
			// out by an unload. The uuid is compared so that the mark of a replaced journal is not
			// applied to its successor.
			while (marks >> uuid >> pos)
				if (uuid == j->uuid())
					unloaded_at = pos;
		} catch (const AgentError &) {
			// never unloaded
		}
		try {
			// With an unload mark of 5000, a snapshot at 4200 does not count and one at 5100 does,
			// provided it was taken after the boot. The boot time covers the restart that ended
			// tracking without an unload.
			for (const JournalEntry &e : j->read(j->first(), j->end()))
				if (e.type == EntryType::snapshot_end && e.time >= boot && e.pos >= unloaded_at)
					tracking = true;
		} catch (const AgentError &e) {
			// An unreadable journal cannot say tracking is off.
			note("journal " + j->path() + ": " + e.what());
			tracking = true;
		}
	}
	out["tracking"] = tracking;
	return out;
}

// ---- backups -------------------------------------------------------------

std::shared_ptr<Daemon::Managed> Daemon::session_for_backup(const BackupArgs &args,
							    const std::shared_ptr<Managed> &given, bool *ours)
{
	*ours = !given;
	// Started with tracking even for a full backup, because the image can serve as the base of an
	// incremental only if its metadata names a journal.
	if (!given)
		return start_session(args.device, true, args.backing, true, args.name);
	// With a given session the device is merely a cross-check. The numbers are compared, not the
	// names, so two names of the same device agree.
	if (!args.device.empty()) {
		BlockDeviceInfo d = ch_->resolve_device(args.device);
		if (d.major != given->dev.major || d.minor != given->dev.minor)
			fail("session zsn" + std::to_string(given->session->id()) + " (" + given->name + ") is a snapshot of " +
				     given->dev.name + ", not " + d.name,
			     Exit::bad_input);
	}
	return given;
}

// Holds an entry in writing_ for as long as it lives. The destructor locks lock_, so it must not
// run while its thread holds that mutex. The backups declare it before their ImageWriter, so the
// claim is let go after the writer is gone.
class Daemon::Claim {
public:
	Claim(Daemon &d, std::string key) : d_(d), key_(std::move(key)) {}
	~Claim()
	{
		std::lock_guard<std::mutex> g(d_.lock_);
		d_.writing_.erase(key_);
	}

private:
	Daemon &d_;
	std::string key_;
};

std::unique_ptr<Daemon::Claim> Daemon::claim_destination(const std::string &image, bool force)
{
	check_destination(image, force, opts_.state_dir);
	char buf[PATH_MAX];
	std::string key = (::realpath(dir_of(image).c_str(), buf) ? std::string(buf) : dir_of(image)) + "/" + base_of(image);
	std::lock_guard<std::mutex> g(lock_);
	if (!writing_.insert(key).second)
		fail("cannot write " + image + ": another backup is writing it now; try again once it is done", Exit::busy,
		     EBUSY);
	return std::make_unique<Claim>(*this, key);
}

namespace {

// Stops a session a backup started, whatever way the backup ends.
struct AutoStop {
	AutoStop(std::function<Json()> fn, bool arm) : stop(std::move(fn)), armed(arm) {}
	std::function<Json()> stop;
	bool armed;
	Json result;
	std::string error;
	void now()
	{
		if (!armed)
			return;
		// Cleared before the call, so the destructor does not stop the session a second time after
		// an explicit now(), even if that one failed.
		armed = false;
		try {
			result = stop();
		} catch (const std::exception &e) {
			// Kept as text and not thrown on, because now() also runs from the destructor, where
			// an exception during unwinding would end the process.
			error = e.what();
		}
	}
	~AutoStop() { now(); }
};

} // namespace

void Daemon::job_started(JobScope &job, const std::shared_ptr<Managed> &m, const ProgressFn &progress)
{
	job.on_session(m->session->id(), m->name);
	// The client can say which session it leaves behind if it gives up.
	if (progress) {
		Json j = Json::object();
		j["no"] = job->no;
		j["what"] = job->what;
		j["session"] = m->session->id();
		j["session_name"] = m->name;
		j["session_serial"] = m->serial;
		j["session_ours"] = !m->for_backup;
		Json p = Json::object();
		p["job"] = j;
		progress(p);
	}
}

// How a backup reads a session's snapshot: the reader's own concurrency,
// a failed read failing the session, the readers spawned through the
// channel, and the caller's cancellation and progress every tick.
static ChunkReads snapshot_reads(Channel &ch, SnapshotReader &rd, Session &s, const std::string &device,
				 std::function<bool()> cancelled, Progress &prog)
{
	ChunkReads how;
	how.readers = rd.concurrent_reads();
	how.read = [&rd, &s](uint64_t off, uint8_t *buf, size_t len) {
		if (int err = rd.read(off, buf, len))
			s.fail_io("reading zsn" + std::to_string(s.id()) + " at byte " + std::to_string(off) + " failed", err);
	};
	how.spawn = [&ch](std::function<void()> fn) { return ch.spawn("zsnread", std::move(fn)); };
	how.tick = [cancelled, &prog, device](uint64_t done) -> std::exception_ptr {
		if (cancelled())
			return std::make_exception_ptr(
				AgentError("backup of " + device + " interrupted; no image was written", Exit::interrupted, EINTR));
		prog.at(done);
		return nullptr;
	};
	return how;
}

Json Daemon::backup_full(const BackupArgs &args, const ProgressFn &progress, const CancelFn &cancel)
{
	check_running();
	if (args.image.empty())
		fail("backup full needs an image path", Exit::usage);
	std::string image = absolute_path(args.image);
	// The destination is checked and its file made before the snapshot:
	// a backup that cannot be written reads nothing.
	std::shared_ptr<Managed> given = args.session.given() ? resolve(args.session, true, "backup --session").m : nullptr;
	BlockDeviceInfo dev = given ? given->dev : ch_->resolve_device(args.device);
	uint64_t size = dev.bytes();
	auto claim = claim_destination(image, args.force);
	// The image is sparse: what the filesystem on the device uses is
	// what it takes, when that is known.
	uint64_t used = ch_->used_bytes(dev);
	check_room(image, used ? std::min(used, size) : size, args.force, progress);
	JobScope job(*this, "backup full of " + dev.name + " to " + image);
	ImageWriter w(image, size, args.force, &ledger_);
	bool ours = false;
	auto m = session_for_backup(args, given, &ours);
	job_started(job, m, progress);
	AutoStop auto_stop([this, m] { return stop_session(m); }, ours);
	std::unique_lock<std::timed_mutex> busy(m->busy);
	if (m->stopped)
		fail("session zsn" + std::to_string(m->session->id()) + " was stopped", Exit::bad_input);
	Session &s = *m->session;
	if (m->dev.bytes() != size)
		fail("device " + m->dev.name + " changed its size", Exit::bad_input);
	auto cancelled = [&] { return cancel_all_.load() || job->cancel.load() || (cancel && cancel()); };

	ChunkPipeline pipe(w, size);
	Progress prog(progress, "reading", size);
	uint64_t from_end = 0;
	s.on_owner([&] {
		// Opened here, by the task that started the session. The readers
		// (and one more from the device's end while they wait for the
		// pool) only read and hand the chunks over (a chunk of zeros is
		// done with there); zero blocks, writes and hashing are the
		// pipeline's, so the device always has the next chunks asked for.
		// This thread keeps the client's progress and cancellation: its
		// connection is not shared.
		std::unique_ptr<SnapshotReader> rd = ch_->open_snapshot(s.id(), size);
		ChunkReads how = snapshot_reads(*ch_, *rd, s, m->dev.name, cancelled, prog);
		read_chunks(pipe, size, how, &from_end);
	});
	std::vector<std::string> sums = pipe.finish();
	std::string health = s.error_text();
	if (!health.empty())
		fail("snapshot zsn" + std::to_string(s.id()) + " failed during the backup: " + health, Exit::failed, EIO);
	const double read_secs = prog.elapsed();
	prog.at(size, true);
	Progress commit_prog(progress, "commit", 0);
	commit_prog.at(0, true);

	ImageMeta meta;
	meta.kind = "full";
	meta.device = m->dev.name;
	meta.major = m->dev.major;
	meta.minor = m->dev.minor;
	meta.size = size;
	meta.snapshot_time = s.reply().time;
	meta.journal_uuid = m->journal ? m->journal->uuid() : "";
	meta.journal_begin = m->begin_pos;
	meta.journal_end = m->end_pos;
	meta.chunk_sums = sums;
	meta.checksum = tree_checksum(sums);
	meta.created = (uint64_t)std::time(nullptr);
	w.commit(meta);
	busy.unlock();
	// The image is a backup once it is on disk and renamed: its time and
	// rate count the commit.
	const double secs = prog.elapsed();

	Json out = Json::object();
	out["image"] = image;
	out["kind"] = "full";
	out["device"] = m->dev.name;
	out["session"] = s.id();
	out["session_name"] = m->name;
	out["session_serial"] = m->serial;
	out["bytes"] = size;
	out["data_bytes"] = pipe.data_bytes();
	out["read_from_end_bytes"] = from_end;
	out["seconds"] = secs;
	out["read_seconds"] = read_secs;
	out["commit_seconds"] = secs - read_secs;
	out["mib_per_s"] = mb_per_s(size, secs);
	out["checksum"] = meta.checksum;
	out["allocated_bytes"] = allocated_bytes(image);
	out["snapshot_time"] = rfc3339(meta.snapshot_time);
	out["frozen_ms"] = (double)s.reply().frozen_ns / 1e6;
	out["journal_position"] = meta.journal_begin;
	if (ours) {
		auto_stop.now();
		out["stopped"] = auto_stop.result;
		if (!auto_stop.error.empty())
			out["stop_error"] = auto_stop.error;
	}
	note("full backup of " + m->dev.name + " to " + image + ": " + std::to_string((int)mb_per_s(size, secs)) + " MiB/s");
	return out;
}

// An incremental image's metadata but for its chunk sums and checksum.
static ImageMeta incremental_meta(const BlockDeviceInfo &dev, uint64_t size, decltype(ImageMeta::snapshot_time) time,
				  const std::string &journal_uuid, uint64_t begin, uint64_t end, const std::string &base,
				  const ImageMeta &bm)
{
	ImageMeta meta;
	meta.kind = "incremental";
	meta.device = dev.name;
	meta.major = dev.major;
	meta.minor = dev.minor;
	meta.size = size;
	meta.snapshot_time = time;
	meta.journal_uuid = journal_uuid;
	meta.journal_begin = begin;
	meta.journal_end = end;
	meta.base = base;
	meta.base_checksum = bm.checksum;
	meta.created = (uint64_t)std::time(nullptr);
	return meta;
}

Json Daemon::backup_incremental(const BackupArgs &args, const ProgressFn &progress, const CancelFn &cancel)
{
	check_running();
	if (args.image.empty() || args.base.empty())
		fail("backup incremental needs an image path and a base image", Exit::usage);
	std::string image = absolute_path(args.image), base = absolute_path(args.base);
	if (image == base)
		fail("the new image must not be the base image itself", Exit::usage);
	std::shared_ptr<Managed> given = args.session.given() ? resolve(args.session, true, "backup --session").m : nullptr;
	ImageMeta bm = load_image_meta(base);
	BlockDeviceInfo dev = ch_->resolve_device(args.device.empty() ? bm.device : args.device);
	if (bm.major != dev.major || bm.minor != dev.minor)
		fail("base image " + base + " is a backup of " + bm.device + " (" + std::to_string(bm.major) + ":" +
			     std::to_string(bm.minor) + "), not of " + dev.name + " (" + dev.numbers() + ")",
		     Exit::bad_input);
	if (bm.size != dev.bytes())
		fail("base image " + base + " is " + std::to_string(bm.size) + " bytes, device " + dev.name + " is " +
			     std::to_string(dev.bytes()),
		     Exit::bad_input);
	if (bm.journal_uuid.empty())
		fail("base image " + base + " was made from a snapshot without change tracking; an incremental needs a "
					     "tracked base: take a full backup",
		     Exit::needs_full);
	Journal *j = journals_.get(dev.major, dev.minor, false);
	// When the records cannot say what changed since the base, the whole
	// snapshot is read and compared with the base's chunk digests.
	drain_barrier();
	std::string why = records_untrusted(bm, dev.name, j, j ? j->end() : 0);
	if (why.empty()) {
		std::string owed = owed_break(dev.major, dev.minor);
		if (!owed.empty())
			why = "change tracking of " + dev.name + " broke since the base image's snapshot (" + owed + ")";
	}
	// The room the image needs beyond its base's copy: what the records
	// say changed so far (a verified one writes what differs, not known
	// before it reads).
	uint64_t changed_so_far = 0;
	if (why.empty())
		changed_so_far =
			total_sectors(merge_ranges(j->span(bm.journal_begin, j->end()).ranges, dev.sectors, 8)) * 512;

	JobScope job(*this, "backup incremental of " + dev.name + " to " + image);
	auto cancelled = [&] { return cancel_all_.load() || job->cancel.load() || (cancel && cancel()); };
	// The destination, then the base: copied and checked against its
	// metadata before any snapshot is taken.
	auto claim = claim_destination(image, args.force);
	// Room for the copy of the base (what it takes on its filesystem) and
	// the changes recorded since.
	check_room(image, allocated_bytes(base) + changed_so_far, args.force, progress);
	double t0 = now_seconds();
	ImageWriter w(image, bm.size, args.force, &ledger_);
	{
		Progress copy_prog(progress, "base copy and verify", bm.size);
		w.copy_base(base, bm, [&](uint64_t done) { copy_prog.at(done); }, cancelled);
		copy_prog.at(bm.size, true);
	}
	double copy_secs = now_seconds() - t0;

	bool ours = false;
	BackupArgs a2 = args;
	a2.device = dev.name;
	auto m = session_for_backup(a2, given, &ours);
	job_started(job, m, progress);
	AutoStop auto_stop([this, m] { return stop_session(m); }, ours);
	std::unique_lock<std::timed_mutex> busy(m->busy);
	if (m->stopped)
		fail("session zsn" + std::to_string(m->session->id()) + " was stopped", Exit::bad_input);
	Journal::Span span;
	if (why.empty()) {
		if (!m->tracking || m->journal != j)
			fail("session zsn" + std::to_string(m->session->id()) +
				     " has no change tracking; an incremental needs it",
			     Exit::bad_input);
		if (m->begin_pos <= bm.journal_begin)
			fail("the base image is not older than session zsn" + std::to_string(m->session->id()),
			     Exit::bad_input);
		// A break may have come since the first look.
		why = records_untrusted(bm, dev.name, j, m->end_pos, &span);
	}
	Session &s = *m->session;
	const uint64_t size = dev.bytes();
	if (!why.empty())
		return verified_incremental(why, image, base, bm, dev, m, w, copy_secs, t0, progress, cancelled, busy,
					    [&](Json &out) {
						    if (!ours)
							    return;
						    auto_stop.now();
						    out["stopped"] = auto_stop.result;
						    if (!auto_stop.error.empty())
							    out["stop_error"] = auto_stop.error;
					    });
	// Copy whole pages: cheaper to read, and more than the records is
	// never wrong, since the new snapshot has every sector.
	std::vector<SectorRange> ranges = merge_ranges(span.ranges, dev.sectors, 8);
	uint64_t changed = total_sectors(ranges) * 512;
	Progress prog(progress, "reading changes", changed);
	std::set<uint64_t> touched;
	s.on_owner([&] {
		std::unique_ptr<SnapshotReader> rd = ch_->open_snapshot(s.id(), size);
		static_assert(kReadPiece <= kImageChunk, "a piece fits a chunk buffer");
		ChunkBuffer buf = ChunkBuffer::make();   // aligned for direct reads
		uint64_t done = 0;
		for (const SectorRange &r : ranges) {
			uint64_t off = r.start * 512, end = (r.start + r.count) * 512;
			while (off < end) {
				if (cancelled())
					fail("backup of " + dev.name + " interrupted; no image was written", Exit::interrupted,
					     EINTR);
				size_t len = (size_t)std::min<uint64_t>(kReadPiece, end - off);
				int err = rd->read(off, buf.data(), len);
				if (err)
					s.fail_io("reading zsn" + std::to_string(s.id()) + " at byte " + std::to_string(off) +
							  " failed",
						  err);
				w.write(off, buf.data(), len);
				for (uint64_t c = off / kImageChunk; c <= (off + len - 1) / kImageChunk; c++)
					touched.insert(c);
				off += len;
				done += len;
				prog.at(done);
			}
		}
	});
	std::string health = s.error_text();
	if (!health.empty())
		fail("snapshot zsn" + std::to_string(s.id()) + " failed during the backup: " + health, Exit::failed, EIO);
	double read_secs = prog.elapsed();
	prog.at(changed, true);

	ImageMeta meta = incremental_meta(dev, size, s.reply().time, j->uuid(), m->begin_pos, m->end_pos, base, bm);
	meta.chunk_sums = bm.chunk_sums;
	std::vector<uint64_t> tc(touched.begin(), touched.end());
	double th = now_seconds();
	Progress hash_prog(progress, "hashing", tc.size() * kImageChunk);
	hash_prog.at(0, true);
	std::vector<std::string> fresh = w.hash_chunks(tc, [&](uint64_t done) { hash_prog.at(done); });
	hash_prog.at(tc.size() * kImageChunk, true);
	double hash_secs = now_seconds() - th;
	for (size_t i = 0; i < tc.size(); i++)
		meta.chunk_sums[tc[i]] = fresh[i];
	meta.checksum = tree_checksum(meta.chunk_sums);
	double tc0 = now_seconds();
	Progress commit_prog(progress, "commit", 0);
	commit_prog.at(0, true);
	j->flush();
	w.commit(meta);
	double commit_secs = now_seconds() - tc0;
	busy.unlock();

	Json out = Json::object();
	out["image"] = image;
	out["kind"] = "incremental";
	out["hash_seconds"] = hash_secs;
	out["commit_seconds"] = commit_secs;
	out["chunks_rehashed"] = (uint64_t)tc.size();
	out["base"] = base;
	out["device"] = dev.name;
	out["session"] = s.id();
	out["session_name"] = m->name;
	out["session_serial"] = m->serial;
	out["bytes"] = size;
	out["records"] = (uint64_t)span.ranges.size();
	out["changed_ranges"] = (uint64_t)ranges.size();
	out["changed_bytes"] = changed;
	out["mode"] = "records";
	out["read_bytes"] = changed;
	out["written_bytes"] = changed;
	out["copy_base_seconds"] = copy_secs;
	out["read_seconds"] = read_secs;
	out["seconds"] = now_seconds() - t0;
	out["mib_per_s"] = mb_per_s(changed, read_secs);
	out["checksum"] = meta.checksum;
	out["allocated_bytes"] = allocated_bytes(image);
	out["snapshot_time"] = rfc3339(meta.snapshot_time);
	out["frozen_ms"] = (double)s.reply().frozen_ns / 1e6;
	out["journal_position"] = meta.journal_begin;
	if (ours) {
		auto_stop.now();
		out["stopped"] = auto_stop.result;
		if (!auto_stop.error.empty())
			out["stop_error"] = auto_stop.error;
	}
	note("incremental backup of " + dev.name + " to " + image + ": " + human_bytes(changed) + " changed");
	return out;
}

// The incremental of a snapshot whose changes the records cannot vouch
// for: every chunk is read and hashed, and those that differ from the
// base's digests are written over the copy of the base.
Json Daemon::verified_incremental(const std::string &why, const std::string &image, const std::string &base,
				  const ImageMeta &bm, const BlockDeviceInfo &dev, const std::shared_ptr<Managed> &m,
				  ImageWriter &w, double copy_secs, double t0, const ProgressFn &progress,
				  const std::function<bool()> &cancelled, std::unique_lock<std::timed_mutex> &busy,
				  const std::function<void(Json &)> &finish)
{
	Session &s = *m->session;
	const uint64_t size = dev.bytes();
	note("incremental of " + dev.name + " reads the whole snapshot: " + why);
	Progress prog(progress, "reading all", size);
	VerifiedCopy vc;
	s.on_owner([&] {
		std::unique_ptr<SnapshotReader> rd = ch_->open_snapshot(s.id(), size);
		ChunkReads how = snapshot_reads(*ch_, *rd, s, dev.name, cancelled, prog);
		vc = copy_differing(w, size, bm.chunk_sums, how);
	});
	std::string health = s.error_text();
	if (!health.empty())
		fail("snapshot zsn" + std::to_string(s.id()) + " failed during the backup: " + health, Exit::failed, EIO);
	const double read_secs = prog.elapsed();
	prog.at(size, true);

	// The next incremental may take its records from this snapshot on.
	ImageMeta meta = incremental_meta(dev, size, s.reply().time, m->tracking && m->journal ? m->journal->uuid() : "",
					  m->begin_pos, m->end_pos, base, bm);
	meta.chunk_sums = vc.sums;
	meta.checksum = tree_checksum(meta.chunk_sums);
	double tc0 = now_seconds();
	Progress commit_prog(progress, "commit", 0);
	commit_prog.at(0, true);
	if (m->journal)
		m->journal->flush();
	w.commit(meta);
	double commit_secs = now_seconds() - tc0;
	busy.unlock();

	Json out = Json::object();
	out["image"] = image;
	out["kind"] = "incremental";
	out["mode"] = "verified";
	out["reason"] = why;
	out["hash_seconds"] = 0.0;   // hashed while reading
	out["commit_seconds"] = commit_secs;
	out["chunks_rehashed"] = (uint64_t)vc.sums.size();
	out["chunks_written"] = vc.written_chunks;
	out["base"] = base;
	out["device"] = dev.name;
	out["session"] = s.id();
	out["session_name"] = m->name;
	out["session_serial"] = m->serial;
	out["bytes"] = size;
	out["records"] = (uint64_t)0;
	out["changed_ranges"] = vc.written_chunks;
	out["changed_bytes"] = vc.written_bytes;
	out["read_bytes"] = vc.read_bytes;
	out["written_bytes"] = vc.written_bytes;
	out["copy_base_seconds"] = copy_secs;
	out["read_seconds"] = read_secs;
	out["seconds"] = now_seconds() - t0;
	out["mib_per_s"] = mb_per_s(size, read_secs);
	out["checksum"] = meta.checksum;
	out["allocated_bytes"] = allocated_bytes(image);
	out["snapshot_time"] = rfc3339(meta.snapshot_time);
	out["frozen_ms"] = (double)s.reply().frozen_ns / 1e6;
	out["journal_position"] = meta.journal_begin;
	finish(out);
	note("verified incremental backup of " + dev.name + " to " + image + ": read " + human_bytes(size) + ", " +
	     human_bytes(vc.written_bytes) + " in " + std::to_string(vc.written_chunks) + " chunks differed");
	return out;
}

// ---- commands on a session's owner -----------------------------------------

namespace {

// The child starts with default dispositions and nothing blocked (the
// driver's worker makes this whole process ignore every signal, and ignored
// signals would stay ignored across the exec), in a process group of its
// own, so a signal reaches a whole pipeline it runs.
struct SpawnAttr {
	posix_spawnattr_t attr;
	SpawnAttr()
	{
		posix_spawnattr_init(&attr);
		sigset_t all, none;
		sigfillset(&all);
		sigemptyset(&none);
		posix_spawnattr_setsigdefault(&attr, &all);
		posix_spawnattr_setsigmask(&attr, &none);
		posix_spawnattr_setpgroup(&attr, 0);
		posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
	}
	~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// Spawns argv on the client's stdin, stdout and stderr, with `env` added
// to the daemon's environment. Returns the child's pid.
pid_t spawn_child(const std::vector<std::string> &argv, const int fds[3], const std::vector<std::string> &env)
{
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	for (int i = 0; i < 3; i++)
		posix_spawn_file_actions_adddup2(&fa, fds[i], i);
	std::vector<char *> cargv;
	for (const std::string &a : argv)
		cargv.push_back(const_cast<char *>(a.c_str()));
	cargv.push_back(nullptr);
	std::vector<char *> cenv;
	for (char **e = environ; *e; e++) {
		bool replaced = false;
		for (const std::string &v : env)
			if (std::strncmp(*e, v.c_str(), v.find('=') + 1) == 0)
				replaced = true;
		if (!replaced)
			cenv.push_back(*e);
	}
	for (const std::string &v : env)
		cenv.push_back(const_cast<char *>(v.c_str()));
	cenv.push_back(nullptr);
	SpawnAttr sa;
	pid_t pid = 0;
	int err = posix_spawnp(&pid, cargv[0], &fa, &sa.attr, cargv.data(), cenv.data());
	posix_spawn_file_actions_destroy(&fa);
	if (err != 0)
		fail("cannot run " + argv[0] + ": " + std::strerror(err), Exit::bad_input, err);
	return pid;
}

// The model's snapshot device lives in this process, out of a child's
// reach: a FIFO stands in for it, fed from a reader opened by the owner.
class FifoFeed {
public:
	FifoFeed(Channel &ch, std::unique_ptr<SnapshotReader> rd, std::string path)
		: rd_(std::move(rd)), path_(std::move(path))
	{
		thread_ = ch.spawn("zsnfeed", [this] { run(); });
	}
	~FifoFeed()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
		::unlink(path_.c_str());
	}
	// Stops feeding; the reader goes back to be closed by its owner.
	std::unique_ptr<SnapshotReader> finish()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
		return std::move(rd_);
	}

private:
	void run()
	{
		Fd out;
		while (!stop_ && !out) {
			out.reset(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
			if (!out)
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		if (!out)
			return;
		ChunkBuffer buf = ChunkBuffer::make();
		const uint64_t size = rd_->size_bytes();
		for (uint64_t off = 0; off < size && !stop_;) {
			size_t len = (size_t)std::min<uint64_t>(kReadPiece, size - off);
			if (rd_->read(off, buf.data(), len) != 0)
				return;   // the reader sees the device end early
			for (size_t done = 0; done < len && !stop_;) {
				pollfd p{out.get(), POLLOUT, 0};
				if (::poll(&p, 1, 100) <= 0)
					continue;
				ssize_t n = ::write(out.get(), buf.data() + done, len - done);
				if (n < 0 && errno != EAGAIN && errno != EINTR)
					return;   // the reader went
				if (n > 0)
					done += (size_t)n;
			}
			off += len;
		}
	}
	std::unique_ptr<SnapshotReader> rd_;
	std::string path_;
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

} // namespace

Json Daemon::exec(const SessionRef &ref, const std::vector<std::string> &argv, const ExecIo &io,
		  const ProgressFn &progress, const CancelFn &cancel)
{
	check_running();
	if (argv.empty() || argv[0].empty())
		fail("exec needs a command", Exit::usage);
	for (int fd : io.fds)
		if (fd < 0 || ::fcntl(fd, F_GETFD) < 0)
			fail("bad request: exec needs the client's stdin, stdout and stderr passed with the request",
			     Exit::usage, EINVAL);
	auto m = resolve(ref, true, "exec").m;
	Session &s = *m->session;
	const int id = s.id();
	JobScope job(*this, "exec of " + argv[0]);
	{
		std::lock_guard<std::mutex> g(lock_);
		if (m->stopped || m->stopping)
			fail("session zsn" + std::to_string(id) + " (" + m->name + ") is being stopped", Exit::bad_input);
		job->session = id;
		job->session_name = m->name;
	}
	std::vector<std::string> env = {"ZSN_SESSION=" + m->name, "ZSN_SNAPSHOT_DEVICE=/dev/zsn" + std::to_string(id)};
	std::unique_ptr<FifoFeed> feed;
	if (ch_->is_model()) {
		std::string dir = opts_.state_dir + "/exec";
		make_dirs(dir, 0700);
		std::string fifo = dir + "/zsn" + std::to_string(id) + "-job" + std::to_string(job->no);
		::unlink(fifo.c_str());
		if (::mkfifo(fifo.c_str(), 0600) != 0)
			fail_sys("cannot make " + fifo, errno);
		std::unique_ptr<SnapshotReader> rd;
		try {
			s.on_owner([&] { rd = ch_->open_snapshot(id, m->dev.bytes()); });
		} catch (...) {
			::unlink(fifo.c_str());
			throw;
		}
		feed = std::make_unique<FifoFeed>(*ch_, std::move(rd), fifo);
		env.back() = "ZSN_SNAPSHOT_DEVICE=" + fifo;
	}
	// Forked by the owner, so the driver lets the command open the
	// snapshot device; the owner goes back to its queue at once.
	pid_t pid = 0;
	s.on_owner([&] { pid = spawn_child(argv, io.fds, env); });
	{
		std::lock_guard<std::mutex> g(lock_);
		job->pid = pid;
	}
	note("job " + std::to_string(job->no) + ": exec on zsn" + std::to_string(id) + " (" + m->name + "): " + argv[0] +
	     " started, pid " + std::to_string(pid));
	if (progress) {
		Json j = Json::object();
		j["no"] = job->no;
		j["what"] = job->what;
		j["pid"] = (long)pid;
		j["session"] = id;
		j["session_name"] = m->name;
		j["session_serial"] = m->serial;
		j["session_ours"] = true;
		Json p = Json::object();
		p["job"] = j;
		progress(p);
	}
	int status = 0;
	bool hung_up = false;
	for (;;) {
		pid_t r = ::waitpid(pid, &status, WNOHANG);
		if (r == pid || (r < 0 && errno != EINTR))
			break;
		if (io.next_signal)
			while (int sig = io.next_signal())
				::kill(-pid, sig);
		if (!hung_up && cancel && cancel()) {
			// No one is left to see its output or its status.
			hung_up = true;
			note("job " + std::to_string(job->no) + ": the client of the exec went away; SIGTERM to pid " +
			     std::to_string(pid));
			::kill(-pid, SIGTERM);
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	if (feed) {
		std::unique_ptr<SnapshotReader> rd = feed->finish();
		feed.reset();
		s.on_owner([&] { rd.reset(); });
	}
	Json out = Json::object();
	int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	out["id"] = id;
	out["name"] = m->name;
	out["serial"] = m->serial;
	out["pid"] = (long)pid;
	out["status"] = code;
	std::string how = WIFEXITED(status) ? "exited " + std::to_string(code)
					    : std::string("was killed by ") + strsignal(WTERMSIG(status)) + " (status " +
						      std::to_string(code) + ")";
	note("job " + std::to_string(job->no) + ": exec on zsn" + std::to_string(id) + " (" + m->name + "): " + argv[0] +
	     (code ? " failed: it " : " ") + how);
	return out;
}

// ---- requests ------------------------------------------------------------

namespace {

// The fields of a request, checked as the command line checks its own:
// a value of the wrong type or out of range is refused, never cut down.
class RequestArgs {
public:
	// Keeps a reference to the JSON object, so that object must outlive this one; handle() holds
	// it in a local declared earlier.
	explicit RequestArgs(const Json &args) : a_(args)
	{
		if (!a_.is_object())
			bad("\"args\" must be an object");
	}
	// A missing field and an explicit null both give an empty string. Whether a field is required
	// is thus left to the command that uses it.
	std::string str(const std::string &k) const
	{
		if (!a_.contains(k) || a_.at(k).is_null())
			return "";
		if (!a_.at(k).is_string())
			bad("\"" + k + "\" must be a string");
		const std::string &v = a_.at(k).get<std::string>();
		// A JSON string may contain a NUL, but the system calls that later take these strings as C
		// strings would stop at it and act on a shorter path or name.
		if (v.find('\0') != std::string::npos)
			bad("\"" + k + "\" holds a NUL character");
		return v;
	}
	bool flag(const std::string &k, bool def = false) const
	{
		if (!a_.contains(k) || a_.at(k).is_null())
			return def;
		if (!a_.at(k).is_boolean())
			bad("\"" + k + "\" must be true or false");
		return a_.at(k).get<bool>();
	}
	// A required integer in 0..max.
	uint64_t number(const std::string &k, uint64_t max) const
	{
		// The sign is tested before the conversion to unsigned, where -1 would turn into a huge
		// number. A missing field is refused as well, as there is no default here.
		if (!a_.contains(k) || !a_.at(k).is_number_integer() || a_.at(k).get<int64_t>() < 0 ||
		    (uint64_t)a_.at(k).get<int64_t>() > max)
			bad("\"" + k + "\" must be an integer from 0 to " + std::to_string(max));
		return (uint64_t)a_.at(k).get<int64_t>();
	}
	// A session id: an integer in 1..255, or 0 when absent and optional.
	int id(const std::string &k, bool required) const
	{
		if (!a_.contains(k) || a_.at(k).is_null()) {
			if (required)
				bad("\"" + k + "\" is missing");
			return 0;
		}
		const Json &v = a_.at(k);
		if (!v.is_number_integer() || v.get<int64_t>() < 1 || v.get<int64_t>() > 255)
			bad("\"" + k + "\" must be a session id from 1 to 255");
		return (int)v.get<int64_t>();
	}
	// A session: "session" as a name, ID, zsnID or any of them @SERIAL (or
	// an id as a number), else the id in `legacy` (stop and exec took "id").
	SessionRef ref(const std::string &k, const char *legacy, bool required) const
	{
		// The newer field wins: if session is present, the legacy id is not looked at. A plain
		// number goes through id(), so it has the same bounds of 1 to 255 and carries no serial.
		if (a_.contains(k) && !a_.at(k).is_null()) {
			const Json &v = a_.at(k);
			if (v.is_string())
				return parse_session_ref(str(k));
			SessionRef r;
			r.id = id(k, true);
			return r;
		}
		SessionRef r;
		r.id = legacy ? id(legacy, false) : 0;
		if (required && !r.given())
			bad("\"" + k + "\" is missing");
		return r;
	}
	std::vector<std::string> strings(const std::string &k) const
	{
		std::vector<std::string> out;
		if (!a_.contains(k))
			return out;
		// Unlike in str() and flag(), an explicit null is refused here; only a missing field gives
		// an empty list.
		if (!a_.at(k).is_array())
			bad("\"" + k + "\" must be an array of strings");
		for (const Json &e : a_.at(k)) {
			if (!e.is_string() || e.get<std::string>().find('\0') != std::string::npos)
				bad("\"" + k + "\" must be an array of strings");
			out.push_back(e.get<std::string>());
		}
		return out;
	}

private:
	[[noreturn]] static void bad(const std::string &why) { fail("bad request: " + why, Exit::usage, EINVAL); }
	const Json &a_;
};

} // namespace

Json Daemon::handle(const Json &req, const ProgressFn &progress, const CancelFn &cancel, const ExecIo *io)
{
	if (!req.is_object() || !req.contains("cmd") || !req.at("cmd").is_string())
		fail("bad request: \"cmd\" must be a string", Exit::usage, EINVAL);
	const std::string cmd = req.at("cmd").get<std::string>();
	static const std::set<std::string> jobs = {"start", "stop", "exec", "unload", "backup-full", "backup-incremental"};
	if (!jobs.count(cmd))
		return serve(cmd, req, progress, cancel, io);
	// Every failure of a job goes to the log with what it was, on what,
	// why and the status its client got.
	try {
		return serve(cmd, req, progress, cancel, io);
	} catch (const AgentError &e) {
		std::string what = cmd;
		const Json args = req.contains("args") && req.at("args").is_object() ? req.at("args") : Json::object();
		for (const char *k : {"device", "session", "image", "base"})
			if (args.contains(k) && (args.at(k).is_string() || args.at(k).is_number_integer()))
				what += std::string(" ") + k + " " +
					(args.at(k).is_string() ? args.at(k).get<std::string>() : std::to_string(args.at(k).get<int64_t>()));
		if (cmd == "exec" && args.contains("argv") && args.at("argv").is_array() && !args.at("argv").empty() &&
		    args.at("argv")[0].is_string())
			what += " command " + args.at("argv")[0].get<std::string>();
		note("failed: " + what + " (exit " + std::to_string((int)e.exit()) + "): " + e.what());
		throw;
	}
}

Json Daemon::serve(const std::string &cmd, const Json &req, const ProgressFn &progress, const CancelFn &cancel,
		   const ExecIo *io)
{
	const Json args = req.contains("args") ? req.at("args") : Json::object();
	RequestArgs a(args);
	if (cmd == "ping")
		return Json::object();
	if (cmd == "version")
		return version();
	if (cmd == "bind")
		return bind();
	if (cmd == "status")
		return status(a.ref("session", nullptr, false));
	if (cmd == "list")
		return list();
	if (cmd == "records")
		return records(a.str("device"), a.flag("entries"));
	if (cmd == "start")
		return start(a.str("device"), a.flag("tracking", true), a.str("backing"), a.str("name"));
	if (cmd == "stop")
		return stop(a.ref("session", "id", true), progress, cancel, a.flag("force"));
	if (cmd == "exec")
		return exec(a.ref("session", "id", true), a.strings("argv"), io ? *io : ExecIo{}, progress, cancel);
	if (cmd == "unload")
		return unload(progress, a.flag("force"));
	if (cmd == "intercepted")
		return intercepted((uint32_t)a.number("major", UINT32_MAX), (uint32_t)a.number("minor", UINT32_MAX));
	if (cmd == "backup-full" || cmd == "backup-incremental") {
		BackupArgs b;
		b.device = a.str("device");
		b.image = a.str("image");
		b.base = a.str("base");
		b.backing = a.str("backing");
		b.name = a.str("name");
		b.session = a.ref("session", nullptr, false);
		if (b.session.given() && !b.name.empty())
			fail("bad request: \"name\" names a new session; with \"session\" there is none", Exit::usage, EINVAL);
		b.force = a.flag("force");
		if (!b.image.empty() && b.image[0] != '/')
			fail("bad request: \"image\" must be an absolute path", Exit::usage, EINVAL);
		return cmd == "backup-full" ? backup_full(b, progress, cancel) : backup_incremental(b, progress, cancel);
	}
	fail("unknown request \"" + cmd + "\"", Exit::usage);
}

} // namespace zsn::agent
