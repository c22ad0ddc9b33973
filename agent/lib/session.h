// One snapshot session from the agent's side: the start, the backing file,
// the worker thread lent to the driver with its staging buffer, the wait
// for that worker, the stop and the cleanup. Every command of a session
// runs on the session's own owner thread: the driver lets only the task
// that started a session open its snapshot device, so the reads of a
// backup must come from that same thread.
#ifndef ZSN_AGENT_SESSION_H
#define ZSN_AGENT_SESSION_H

#include "driver.h"
#include "state.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zsn::agent {

// A thread that runs the closures given to run(), one at a time, and hands
// back their exceptions.
class OwnerThread {
public:
	OwnerThread(Channel &ch, const std::string &name);
	~OwnerThread();
	OwnerThread(const OwnerThread &) = delete;
	OwnerThread &operator=(const OwnerThread &) = delete;
	void run(const std::function<void()> &fn);
	bool on_this_thread() const;

private:
	void loop();
	std::mutex lock_;
	std::condition_variable cv_;
	std::deque<std::function<void()>> queue_;
	bool stop_ = false;
	std::thread::id id_;
	std::thread thread_;
};

struct SessionOptions {
	StartRequest start;
	int worker_id = 1;                 // our number for the worker (the driver logs it)
	size_t staging_bytes = 1u << 20;   // staging buffer; at least two blocks
	Ledger *ledger = nullptr;          // records the backing file while it exists
};

class Session {
public:
	Session(Driver &drv, SessionOptions opts);
	// Stops the session if it still runs; never throws.
	~Session();
	Session(const Session &) = delete;
	Session &operator=(const Session &) = delete;

	// Starts the snapshot, creates the backing file under the name the
	// driver reports, starts the worker and waits for it. On any failure
	// the session is stopped and the backing file removed before the
	// error is thrown.
	void start();
	// Stops the session, waits for the worker and removes the backing
	// file. Throws when the driver refuses (the session keeps running).
	void stop();

	bool running() const { return running_; }
	int id() const { return reply_.id; }
	const StartReply &reply() const { return reply_; }
	const SessionOptions &options() const { return opts_; }
	const std::string &backing_path() const { return backing_path_; }
	uint64_t backing_size() const;     // bytes of the backing file: now, or once stopped, as the worker left it
	bool worker_returned() const { return worker_done_.load(); }
	long worker_result() const { return worker_rc_.load(); }

	// Runs fn on the session's owner thread.
	void on_owner(const std::function<void()> &fn) { owner_.run(fn); }
	// The driver's error text for this session ("" when healthy).
	std::string error_text();
	// Wraps a failure of the session's I/O with the driver's reason.
	[[noreturn]] void fail_io(const std::string &what, int err);
	std::string space_hint() const;

private:
	void start_on_owner();
	void stop_on_owner();
	void cleanup_after_failure();
	void join_worker();
	void release_files();

	Driver &drv_;
	Channel &ch_;
	SessionOptions opts_;
	OwnerThread owner_;
	StartReply reply_;
	bool running_ = false;
	uint64_t stopped_backing_size_ = 0;
	bool started_in_driver_ = false;
	std::string backing_path_;
	std::string backing_token_;
	int backing_fd_ = -1;
	void *staging_ = nullptr;
	qx_thread_info *worker_rec_ = nullptr;
	std::thread worker_;
	std::atomic<bool> worker_done_{false};
	std::atomic<long> worker_rc_{-1};
};

} // namespace zsn::agent

#endif
