#include "session.h"

#include "errors.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace zsn::agent {

OwnerThread::OwnerThread(Channel &ch, const std::string &name)
{
	std::promise<std::thread::id> started;
	auto id = started.get_future();
	thread_ = ch.spawn(name, [this, &started] {
		started.set_value(std::this_thread::get_id());
		loop();
	});
	id_ = id.get();
}

OwnerThread::~OwnerThread()
{
	{
		std::lock_guard<std::mutex> g(lock_);
		stop_ = true;
	}
	cv_.notify_all();
	if (thread_.joinable())
		thread_.join();
}

bool OwnerThread::on_this_thread() const { return std::this_thread::get_id() == id_; }

void OwnerThread::loop()
{
	std::unique_lock<std::mutex> g(lock_);
	while (true) {
		cv_.wait(g, [&] { return stop_ || !queue_.empty(); });
		if (queue_.empty())
			return;
		auto fn = std::move(queue_.front());
		queue_.pop_front();
		g.unlock();
		fn();
		g.lock();
	}
}

void OwnerThread::run(const std::function<void()> &fn)
{
	if (on_this_thread()) {
		fn();
		return;
	}
	std::promise<void> done;
	auto fut = done.get_future();
	{
		std::lock_guard<std::mutex> g(lock_);
		queue_.push_back([&] {
			try {
				fn();
				done.set_value();
			} catch (...) {
				done.set_exception(std::current_exception());
			}
		});
	}
	cv_.notify_all();
	fut.get();
}

Session::Session(Driver &drv, SessionOptions opts)
	: drv_(drv), ch_(drv.channel()), opts_(std::move(opts)), owner_(drv.channel(), "zsnctl")
{
}

Session::~Session()
{
	try {
		if (running_)
			stop();
	} catch (const std::exception &e) {
		std::fprintf(stderr, "zsnctl: %s\n", e.what());
	}
	// A session the driver would not stop keeps its worker and buffer.
	if (worker_.joinable())
		worker_.detach();
}

void Session::start()
{
	owner_.run([this] { start_on_owner(); });
}

void Session::stop()
{
	owner_.run([this] { stop_on_owner(); });
}

void Session::start_on_owner()
{
	if (running_)
		fail("session zsn" + std::to_string(reply_.id) + " is already running");
	uint32_t blk = opts_.start.device.fs_block_size ? opts_.start.device.fs_block_size : 4096;
	if (opts_.staging_bytes < 2 * (size_t)blk)
		fail("the staging buffer must hold at least two blocks of " + std::to_string(blk) + " bytes", Exit::usage);
	reply_ = drv_.start(opts_.start);
	started_in_driver_ = true;
	const std::string sid = "zsn" + std::to_string(reply_.id);
	try {
		std::string kept = drv_.backing_file(reply_.id);
		std::string expect = opts_.start.backing_base + ".cow_zsn" + std::to_string(reply_.id);
		if (kept != expect)
			fail("the driver keeps the backing file of " + sid + " as " + kept + ", expected " + expect);
		if (opts_.ledger)
			backing_token_ = opts_.ledger->add("backing", kept);
		int fd = ch_.create_backing_file(kept);
		if (fd < 0) {
			// Never a file this agent did not make: one that exists is
			// someone's data (orphans of a dead daemon went at its start).
			if (opts_.ledger)
				opts_.ledger->remove(backing_token_);
			backing_token_.clear();
			if (fd == -EEXIST)
				fail("the backing file " + kept + " exists already; zsnctl does not replace files it did "
							    "not make: move it away or give another --backing",
				     Exit::bad_input, EEXIST);
			fail_sys("cannot create the backing file " + kept, -fd,
				 -fd == ENOENT || -fd == EACCES ? Exit::bad_input : Exit::failed);
		}
		backing_path_ = kept;
		backing_fd_ = fd;
		staging_ = ch_.user_alloc(opts_.staging_bytes);
		worker_rec_ = static_cast<qx_thread_info *>(ch_.user_alloc(sizeof(qx_thread_info)));
		worker_rec_->id = opts_.worker_id;
		worker_rec_->session_id = reply_.id;
		worker_rec_->file_fd = backing_fd_;
		worker_rec_->buffer_size = (int32_t)opts_.staging_bytes;
		worker_rec_->user_addr = (uint64_t)(uintptr_t)staging_;
		worker_done_ = false;
		worker_ = ch_.spawn("zsnworker", [this] {
			long rc = drv_.run_worker(worker_rec_);
			worker_rc_ = rc;
			worker_done_ = true;
		});
		try {
			drv_.wait_worker(reply_.id);
		} catch (const AgentError &) {
			// A worker that came late is as good as one on time; without
			// one the driver shuts the session down itself.
			if (drv_.no_worker_shutdown(reply_.id)) {
				started_in_driver_ = false;
				throw;
			}
		}
		if (worker_done_) {
			std::string why = error_text();
			fail("the worker of " + sid + " ended at once (result " + std::to_string(worker_rc_.load()) + ")" +
			     (why.empty() ? "" : ": " + why) + space_hint());
		}
	} catch (...) {
		cleanup_after_failure();
		throw;
	}
	running_ = true;
}

void Session::cleanup_after_failure()
{
	bool stopped = !started_in_driver_;
	if (started_in_driver_) {
		try {
			drv_.stop(reply_.id);
			stopped = true;
		} catch (const AgentError &e) {
			std::fprintf(stderr, "zsnctl: %s\n", e.what());
		}
		started_in_driver_ = false;
	}
	if (!stopped) {
		// The driver still has the worker and its buffer; leave both.
		if (worker_.joinable())
			worker_.detach();
		return;
	}
	try {
		join_worker();
	} catch (const AgentError &e) {
		std::fprintf(stderr, "zsnctl: %s\n", e.what());
		return;
	}
	release_files();
}

void Session::stop_on_owner()
{
	if (!running_)
		return;
	drv_.stop(reply_.id);
	running_ = false;
	started_in_driver_ = false;
	join_worker();
	// The file is complete only once the worker drained its queue.
	stopped_backing_size_ = backing_size();
	release_files();
}

void Session::join_worker()
{
	if (!worker_.joinable())
		return;
	// The worker leaves the driver once its session is gone; give it time
	// to drain its queue, but never hang the agent on it.
	for (int i = 0; i < 6000 && !worker_done_.load(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	if (!worker_done_.load()) {
		worker_.detach();
		fail("the worker of zsn" + std::to_string(reply_.id) + " did not return after the stop");
	}
	worker_.join();
}

void Session::release_files()
{
	if (backing_fd_ >= 0)
		ch_.close_backing_file(backing_fd_);
	backing_fd_ = -1;
	if (!backing_path_.empty())
		::unlink(backing_path_.c_str());
	if (opts_.ledger)
		opts_.ledger->remove(backing_token_);
	backing_token_.clear();
	ch_.user_free(staging_, opts_.staging_bytes);
	staging_ = nullptr;
	ch_.user_free(worker_rec_, sizeof(qx_thread_info));
	worker_rec_ = nullptr;
}

uint64_t Session::backing_size() const
{
	if (!running_ && stopped_backing_size_)
		return stopped_backing_size_;
	struct stat st;
	if (backing_path_.empty() || ::stat(backing_path_.c_str(), &st) != 0)
		return 0;
	return (uint64_t)st.st_size;
}

std::string Session::error_text() { return drv_.session_error(reply_.id); }

void Session::fail_io(const std::string &what, int err)
{
	std::string why;
	try {
		why = error_text();
	} catch (const AgentError &) {
	}
	std::string msg = what + ": " + errno_text(err);
	if (!why.empty())
		msg += " (zsn" + std::to_string(reply_.id) + ": " + why + ")";
	fail(msg + space_hint(), Exit::failed, err);
}

// A failed session whose backing file has no room left for one more chunk
// slot says so: the agent's operator needs space, not a bug report.
std::string Session::space_hint() const
{
	if (!backing_path_.empty() && ch_.backing_space_left(backing_path_) < 131072)
		return "; the backing filesystem is full (" + backing_path_ + ")";
	return "";
}

} // namespace zsn::agent
