// The agent daemon. The driver keeps change records in kernel memory until
// they are fetched and throws them away at the last close of the control
// device, so incrementals need one process that holds the device open and
// drains the records all the time: this one. It also owns the sessions it
// starts (their owner and worker threads) and makes the backups, since
// only the task that started a session may read its snapshot device.
#ifndef ZSN_AGENT_DAEMON_H
#define ZSN_AGENT_DAEMON_H

#include "channel.h"
#include "driver.h"
#include "journal.h"
#include "json.h"
#include "names.h"
#include "session.h"
#include "state.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace zsn::agent {

struct ImageMeta;
class ImageWriter;

struct DaemonOptions {
	std::string state_dir;         // journals/ and backing/ live here
	std::string backing_dir;       // default: <state_dir>/backing
	int fetch_batch = 4096;        // records per fetch
	int tick_ms = 500;             // drain and flush at least this often
	bool log = true;               // a line on stderr per event
	bool bind = true;              // bind the kernel functions at start
	// How long a session start waits for another start on the same device
	// before it is refused as busy. A start lasts until its worker is lent;
	// the driver gives a worker 30000 ticks (120 s at HZ=250) to come.
	int start_turn_ms = 180000;
	// The state directory's lock when the caller took it already (before
	// it opened the control device); else the daemon takes it.
	std::shared_ptr<StateLock> lock;
};

// Progress of a long request, as events for the client to show.
using ProgressFn = std::function<void(const Json &)>;
// True once the request should give up (client gone, daemon stopping).
using CancelFn = std::function<bool()>;

// What an exec's client gave beside its request: its own stdin, stdout and
// stderr (the command reads and writes them directly, so its output is
// neither held nor cut nor re-encoded), and the signals it forwards.
struct ExecIo {
	int fds[3] = {-1, -1, -1};          // owned by the caller
	std::function<int()> next_signal;   // a signal the client forwarded, 0 when none
};

struct BackupArgs {
	std::string device;
	std::string image;
	std::string base;        // incremental: the earlier image
	std::string backing;     // backing-file base path for a new session
	SessionRef session;      // use this running session instead of a new one (none: id 0, no name)
	std::string name;        // name of a new session ("": the daemon makes one)
	bool force = false;      // replace an existing image (a regular file only)
};

class Daemon {
public:
	Daemon(std::unique_ptr<Channel> ch, DaemonOptions opts);
	~Daemon();
	Daemon(const Daemon &) = delete;
	Daemon &operator=(const Daemon &) = delete;

	// Stops every session this daemon started, drains the last records,
	// closes the journals and the control device. Idempotent.
	void shutdown();
	// Makes requests in progress give up (before shutdown, on SIGTERM).
	void cancel_all() { cancel_all_ = true; }

	// The request protocol: {"cmd": ..., "args": {...}} -> result. Throws
	// AgentError.
	Json handle(const Json &req, const ProgressFn &progress = {}, const CancelFn &cancel = {},
		    const ExecIo *io = nullptr);

	Json version();
	Json bind();
	// With a session given, its entry of the list is added as "session".
	Json status(const SessionRef &ref = {});
	Json list();
	Json records(const std::string &device, bool entries);
	// name "": the daemon makes one from the device and the serial.
	Json start(const std::string &device, bool tracking, const std::string &backing, const std::string &name = "");
	// stop and unload say (as a progress message) when they wait for a
	// backup that is running on a session. A stop is refused (busy) while
	// an exec runs on the session; `force` kills the command first.
	Json stop(const SessionRef &ref, const ProgressFn &progress = {}, const CancelFn &cancel = {},
		  bool force = false);
	// Runs argv as a child of the session's owner thread (only that task and
	// its descendants may open the snapshot device), on the client's own
	// descriptors, and reaps it on the calling thread: the owner goes on
	// serving the session meanwhile. Returns the command's exit status.
	Json exec(const SessionRef &ref, const std::vector<std::string> &argv, const ExecIo &io,
		  const ProgressFn &progress = {}, const CancelFn &cancel = {});
	Json backup_full(const BackupArgs &args, const ProgressFn &progress = {}, const CancelFn &cancel = {});
	Json backup_incremental(const BackupArgs &args, const ProgressFn &progress = {}, const CancelFn &cancel = {});
	// Refused (busy) while backups or execs run, naming them; `force`
	// cancels them first and reports which.
	Json unload(const ProgressFn &progress = {}, bool force = false);
	// Whether the driver intercepts block device major:minor: the id of
	// a session on it ("session", 0 when none) and whether it tracks the
	// device's changes ("tracking").
	Json intercepted(uint32_t major, uint32_t minor);

	Channel &channel() { return *ch_; }
	Driver &driver() { return drv_; }
	JournalSet &journals() { return journals_; }
	uint64_t records_fetched() const { return records_fetched_.load(); }
	// Every record the driver queued before this call is in the journals
	// when it returns (and the journals are flushed).
	void drain_barrier();

private:
	struct Managed;
	// A backup or exec in progress: unload names them, and cancels them
	// under --force; a stop names the execs of its session.
	struct Job {
		uint64_t no = 0;
		std::string what;        // "backup full of sda1 to /b/x.img"
		int session = 0;         // its session's id once it has one
		std::string session_name;
		pid_t pid = 0;           // an exec's command (its process group)
		std::atomic<bool> cancel{false};
	};
	class JobScope;
	Json serve(const std::string &cmd, const Json &req, const ProgressFn &progress, const CancelFn &cancel,
		   const ExecIo *io);
	void job_started(JobScope &job, const std::shared_ptr<Managed> &m, const ProgressFn &progress);
	std::string job_list(const std::vector<std::shared_ptr<Job>> &jobs);
	// Cancels the jobs (kills an exec's command) and waits until they end.
	void cancel_jobs(const std::vector<std::shared_ptr<Job>> &jobs, const char *why);
	// A device's change records that could not be journaled: its journal
	// owes a break, written once the journal takes entries again; until
	// then incrementals of it are refused and status shows it broken.
	std::string owed_break(uint32_t major, uint32_t minor);
	void write_owed_break(Journal *j);
	// Refuses a destination whose temporary names the filesystem cannot
	// hold, and one without room for `need` bytes (a warning under force).
	void check_room(const std::string &image, uint64_t need, bool force, const ProgressFn &progress);
	std::shared_ptr<Managed> start_session(const std::string &device, bool tracking, const std::string &backing,
					       bool for_backup, const std::string &name = "");
	Json stop_session(const std::shared_ptr<Managed> &m, const ProgressFn &progress = {}, const CancelFn &cancel = {},
			  bool force = false);
	// The rest of an incremental whose records cannot be trusted (`why`):
	// reads everything, writes what differs from the base's digests.
	Json verified_incremental(const std::string &why, const std::string &image, const std::string &base,
				  const ImageMeta &bm, const BlockDeviceInfo &dev, const std::shared_ptr<Managed> &m,
				  ImageWriter &w, double copy_secs, double t0, const ProgressFn &progress,
				  const std::function<bool()> &cancelled, std::unique_lock<std::timed_mutex> &busy,
				  const std::function<void(Json &)> &finish);
	std::shared_ptr<Managed> find(int id);
	// The session a command names. A name, or a serial that does not match,
	// of a session that is gone is refused (Exit::stale); ours_only refuses
	// sessions this daemon did not start.
	struct Target {
		std::shared_ptr<Managed> m;   // ours; else one the driver runs
		int id = 0;
		std::string name;             // "" and 0: no daemon of this state directory named it
		uint64_t serial = 0;
	};
	Target resolve(const SessionRef &ref, bool ours_only, const char *what);
	void adopt_records();
	Json session_json(const SessionEntry &e);
	std::shared_ptr<Managed> session_for_backup(const BackupArgs &args, const std::shared_ptr<Managed> &given,
						    bool *ours);
	// Checks a backup's destination and claims it for the backup's life:
	// a second backup to the same image is refused while one runs.
	class Claim;
	std::unique_ptr<Claim> claim_destination(const std::string &image, bool force);
	void remove_ledgered_backing(const std::string &path, Json &out);
	void remove_orphans();
	void open_journals();
	void drain_loop();
	void tick_loop();
	void note(const std::string &line);
	void check_running();

	std::unique_ptr<Channel> ch_;
	Driver drv_;
	DaemonOptions opts_;
	std::shared_ptr<StateLock> state_lock_;
	JournalSet journals_;
	Ledger ledger_;
	SessionBook book_;
	std::set<std::string> writing_;   // images being written, under lock_
	std::set<std::string> naming_;    // names of sessions being started, under lock_
	// Devices (major, minor) with a session start under way, under lock_;
	// start_turn_cv_ tells the next start on one that its turn has come.
	std::set<std::pair<uint32_t, uint32_t>> starting_;
	std::condition_variable start_turn_cv_;
	// Sessions an earlier daemon of this state directory started that the
	// driver still runs, by id, under lock_.
	std::map<int, SessionRecord> earlier_;
	double started_at_;
	uint64_t started_wall_;
	std::string driver_version_;

	std::mutex lock_;
	std::map<int, std::shared_ptr<Managed>> sessions_;
	std::map<uint64_t, std::shared_ptr<Job>> jobs_;   // under lock_
	std::condition_variable jobs_cv_;
	uint64_t next_job_ = 0;
	// Devices whose journal owes a break, with its reason, under lock_.
	std::map<std::pair<uint32_t, uint32_t>, std::string> owed_breaks_;
	std::atomic<bool> shut_{false};
	std::atomic<bool> cancel_all_{false};
	std::atomic<bool> unloaded_{false};

	// The drainer and its barrier: a barrier asked for at generation g is
	// met once a fetch that began after the request, and the fetches that
	// follow it, have taken every record that was queued at that fetch.
	std::thread drainer_, ticker_;
	std::atomic<bool> drain_stop_{false};
	std::atomic<uint64_t> barrier_asked_{0};
	std::mutex barrier_lock_;
	std::condition_variable barrier_cv_;
	uint64_t barrier_met_ = 0;
	std::string drainer_error_;
	std::atomic<uint64_t> records_fetched_{0};
	std::atomic<bool> last_tracking_{true};
	std::atomic<uint64_t> breaks_seen_{0};
	std::mutex tick_lock_;
	std::condition_variable tick_cv_;
};

} // namespace zsn::agent

#endif
