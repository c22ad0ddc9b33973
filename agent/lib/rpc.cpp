/*
 * Carries newline-terminated JSON over a Unix socket, both the serving and the calling side.
 * Server::run polls a wake pipe, the listener and the connections still sending; read_request
 * hands a complete line to a new thread, where serve passes it to the daemon and writes progress
 * and the reply back. The waiting list belongs to the polling thread, conns_ is guarded by lock_,
 * and stopping_ and serving_ are atomics. stop() ends the polling and finish() joins the threads.
 * call_daemon sends a request and reads lines until one is not progress.
 */
#include "rpc.h"

#include "errors.h"
#include "fsutil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zsn::agent {

namespace {

// Bounds what a connection may pile up without a newline: 1u << 20 is 1,048,576 bytes.
constexpr size_t kMaxRequest = 1u << 20;

sockaddr_un address_of(const std::string &path)
{
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	// The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 characters pass and
	// 108 are refused.
	if (path.size() >= sizeof(a.sun_path))
		fail("socket path too long: " + path, Exit::usage);
	std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
	return a;
}

// The newline is what ends a message for the reader, so `line` must not contain one.
bool send_line(int fd, const std::string &line)
{
	std::string s = line + "\n";
	size_t off = 0;
	while (off < s.size()) {
		// send may take part of the data, hence the offset. MSG_NOSIGNAL turns a vanished peer
		// into a false return instead of a SIGPIPE that could end the process.
		ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		off += (size_t)n;
	}
	return true;
}

// call_daemon rebuilds an AgentError from these keys, so both sides must change together.
Json error_reply(const AgentError &e)
{
	Json r = Json::object();
	r["ok"] = false;
	r["error"] = e.what();
	r["exit"] = (int)e.exit();
	r["errno"] = e.error_number();
	return r;
}

} // namespace

std::string default_socket_path()
{
	const char *env = std::getenv("ZSNCTL_SOCKET");
	// A variable that is set but empty counts as unset.
	return env && *env ? env : "/run/zsnctl/zsnctl.sock";
}

Server::Server(Daemon &d, std::string path) : d_(d), path_(absolute_path(path))
{
	// Comes first so that an overlong path fails before a directory is made.
	sockaddr_un a = address_of(path_);
	make_dirs(dir_of(path_), 0700);
	if (exists(path_)) {
		// A socket file can outlive its daemon, and bind fails on an existing path. A connect that
		// succeeds means a live daemon; otherwise the leftover is removed.
		Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
		if (probe && ::connect(probe.get(), (sockaddr *)&a, sizeof(a)) == 0)
			fail("another zsnctl daemon is running on " + path_, Exit::unavailable);
		::unlink(path_.c_str());
	}
	// Non-blocking: the acceptor takes what is there and goes back to poll.
	listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (listen_fd_ < 0)
		fail_sys("cannot create the daemon socket", errno);
	// The socket must never be reachable by others, not even for a moment.
	mode_t old = ::umask(077);
	int rc = ::bind(listen_fd_, (sockaddr *)&a, sizeof(a));
	// Holds bind's error across the calls that follow. It is replaced below just when bind
	// succeeded and chmod or listen failed.
	int err = errno;
	::umask(old);
	if (rc != 0 || ::chmod(path_.c_str(), 0600) != 0 || ::listen(listen_fd_, 128) != 0) {
		if (!rc)
			err = errno;
		::close(listen_fd_);
		fail_sys("cannot listen on " + path_, err, Exit::unavailable);
	}
	if (::pipe2(wake_, O_CLOEXEC) != 0)
		fail_sys("pipe", errno);
}

Server::~Server()
{
	// run() must have returned before this, because it uses the descriptors closed below and can
	// add threads that finish() would miss.
	stop();
	finish();
	if (listen_fd_ >= 0)
		::close(listen_fd_);
	for (int fd : wake_)
		if (fd >= 0)
			::close(fd);
	::unlink(path_.c_str());
}

void Server::stop()
{
	// The first call alone writes to the pipe. That byte is not read back, so the pipe stays
	// readable and run() sees it even if stop() came before its poll.
	if (stopping_.exchange(true))
		return;
	char c = 1;
	// A failed write is tolerated: run() also tests stopping_, and its poll lasts about a second
	// at most.
	if (::write(wake_[1], &c, 1) < 0) {
	}
}

void Server::finish()
{
	std::list<Conn> conns;
	{
		// The list is emptied under the lock but joined outside it, so the lock is not held during
		// long requests. A second call finds nothing left to join.
		std::lock_guard<std::mutex> g(lock_);
		conns.swap(conns_);
	}
	for (auto &c : conns)
		c.thread.join();
}

void Server::run()
{
	std::list<Waiting> waiting;
	double backoff_until = 0;
	while (!stopping_) {
		double now = now_seconds();
		std::vector<pollfd> p;
		// Slot 0 is the wake pipe, slot 1 the listener, and the waiting connections follow from
		// slot 2 in list order.
		p.push_back({wake_[0], POLLIN, 0});
		// After a failed accept (out of descriptors, say) the listener
		// rests a moment instead of failing again at once.
		bool listening = now >= backoff_until;
		// poll ignores a negative descriptor, so the slot stays and the indexes do not shift while
		// the listener rests.
		p.push_back({listening ? listen_fd_ : -1, POLLIN, 0});
		double next = listening ? now + 1 : backoff_until;
		for (const Waiting &w : waiting) {
			p.push_back({w.fd, POLLIN, 0});
			next = std::min(next, w.deadline);
		}
		// Rounding up avoids waking just before a deadline: 2.5 ms left gives 3. The max keeps a
		// deadline already past from becoming a negative timeout, which would wait forever.
		int timeout = (int)std::max(0.0, (next - now) * 1000) + 1;
		if (::poll(p.data(), p.size(), timeout) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		if (p[0].revents || stopping_)
			break;
		// `i` advances for erased entries too, because `p` still has their slots. New connections
		// are accepted after this loop, as they have no slot in `p` yet.
		size_t i = 2;
		now = now_seconds();
		for (auto it = waiting.begin(); it != waiting.end(); i++) {
			bool gone = false;
			if (p[i].revents)
				gone = read_request(*it);
			else if (now >= it->deadline)
				gone = true;   // too slow to say what it wants
			if (gone) {
				// read_request sets fd to -1 when a thread has taken the connection over; closing
				// it here would cut that request off.
				if (it->fd >= 0)
					::close(it->fd);
				it = waiting.erase(it);
			} else {
				++it;
			}
		}
		if (listening && (p[1].revents & POLLIN))
			accept_new(waiting, &backoff_until);
	}
	for (Waiting &w : waiting)
		::close(w.fd);
}

void Server::accept_new(std::list<Waiting> &waiting, double *backoff_until)
{
	// The cap on one batch lets the waiting connections be read even while new ones keep arriving.
	for (int n = 0; n < 64; n++) {
		int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
		if (fd < 0) {
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			if (errno != EAGAIN && errno != EWOULDBLOCK) {
				// Out of descriptors or memory: the oldest waiting
				// connection makes room, and the listener rests.
				if (!waiting.empty()) {
					::close(waiting.front().fd);
					waiting.pop_front();
				}
				*backoff_until = now_seconds() + 0.1;
			}
			return;
		}
		ucred cred{};
		socklen_t len = sizeof(cred);
		// The kernel supplies these credentials, not the client. A connection whose credentials
		// cannot be read is refused as well.
		if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
		    (cred.uid != 0 && cred.uid != ::geteuid())) {
			send_line(fd, json_text(error_reply(AgentError("permission denied: only root may use the zsnctl daemon",
							     Exit::unavailable, EACCES))));
			::close(fd);
			continue;
		}
		if (waiting.size() >= kMaxWaiting) {
			::close(waiting.front().fd);
			waiting.pop_front();
		}
		// Set once, at accept: 5000 ms gives now + 5.0 seconds, and later data does not extend it.
		waiting.push_back(Waiting{fd, {}, now_seconds() + kRequestTimeoutMs / 1000.0});
	}
}

bool Server::read_request(Waiting &w)
{
	char buf[4096];
	ssize_t n = ::recv(w.fd, buf, sizeof(buf), MSG_DONTWAIT);
	// A would-block or an interruption keeps the connection waiting; other errors end it.
	if (n < 0)
		return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
	if (n == 0)
		return true;
	w.buf.append(buf, (size_t)n);
	size_t nl = w.buf.find('\n');
	// No newline yet: keep collecting, or drop the connection without a reply once it is over the
	// limit.
	if (nl == std::string::npos)
		return w.buf.size() > kMaxRequest;
	std::string line = w.buf.substr(0, nl);
	int fd = w.fd;
	// The thread's sends should wait for a slow client, not fail with EAGAIN, so the socket
	// becomes blocking. serve() asks for MSG_DONTWAIT where it must not wait.
	int flags = ::fcntl(fd, F_GETFL);
	if (flags >= 0)
		::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
	// serving_ is raised on the polling thread alone, so the limit cannot be overrun between this
	// test and the increment. w.fd is left set here, and run() closes it.
	if (serving_.load() >= kMaxServing) {
		send_line(fd, json_text(error_reply(AgentError("the zsnctl daemon is busy: " + std::to_string(kMaxServing) +
							     " requests in progress; try again",
						     Exit::busy, EBUSY))));
		return true;
	}
	std::lock_guard<std::mutex> g(lock_);
	// Threads of finished connections go now, not at the end of the
	// daemon's life.
	for (auto it = conns_.begin(); it != conns_.end();) {
		// The flag is the thread's last step, so this join hardly waits.
		if (it->done->load()) {
			it->thread.join();
			it = conns_.erase(it);
		} else {
			++it;
		}
	}
	auto done = std::make_shared<std::atomic<bool>>(false);
	// Raised before the thread exists; a quick thread could otherwise lower the unsigned count
	// below zero.
	serving_++;
	w.fd = -1;   // the connection's thread owns it now
	// `fd` and `line` are captured by copy because the Waiting entry is erased as soon as this
	// returns.
	conns_.push_back(Conn{std::thread([this, fd, line, done] {
				      serve(fd, line);
				      ::close(fd);
				      serving_--;
				      done->store(true);
			      }),
			      done});
	return true;
}

void Server::serve(int fd, const std::string &line)
{
	bool cancelled = false;
	// Once true it stays true, and the socket is not looked at again. A client that closes or
	// shuts down its sending side counts as cancelling.
	auto cancel = [&] {
		if (cancelled)
			return true;
		pollfd p{fd, POLLIN | POLLRDHUP, 0};
		if (::poll(&p, 1, 0) <= 0)
			return false;
		if (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) {
			cancelled = true;
		} else if (p.revents & POLLIN) {
			// The client sends nothing after its request but "cancel".
			char c[64];
			ssize_t n = ::recv(fd, c, sizeof(c), MSG_DONTWAIT);
			if (n == 0 || (n > 0 && std::memchr(c, 'c', (size_t)n)))
				cancelled = true;
		}
		return cancelled;
	};
	auto progress = [&](const Json &p) {
		Json m = Json::object();
		m["progress"] = p;
		// The result is ignored: a client that has gone is noticed through `cancel`.
		send_line(fd, json_text(m));
	};
	Json reply;
	try {
		Json req;
		try {
			req = parse_json(line);
		} catch (const AgentError &e) {
			// Rethrown as a usage error; the outer handler turns it into the reply.
			fail(std::string("bad request: ") + e.what(), Exit::usage, EINVAL);
		}
		Json result = d_.handle(req, progress, cancel);
		reply = Json::object();
		reply["ok"] = true;
		reply["result"] = result;
	} catch (const AgentError &e) {
		reply = error_reply(e);
	} catch (const std::exception &e) {
		reply = error_reply(AgentError(std::string("internal error: ") + e.what()));
	}
	send_line(fd, json_text(reply));
}

Json call_daemon(const std::string &path, const Json &request, const std::function<void(const Json &)> &on_progress,
		 const std::atomic<bool> *interrupt)
{
	sockaddr_un a = address_of(path);
	Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
	if (!fd)
		fail_sys("cannot create a socket", errno, Exit::unavailable);
	if (::connect(fd.get(), (sockaddr *)&a, sizeof(a)) != 0) {
		int err = errno;
		if (err == EACCES || err == EPERM)
			fail("permission denied on " + path + ": the zsnctl daemon serves root only", Exit::unavailable, err);
		fail("no zsnctl daemon at " + path +
			     ": start one with `zsnctl daemon` (as root), or `zsnctl daemon --model` for the embedded "
			     "kernel model",
		     Exit::unavailable, err);
	}
	if (!send_line(fd.get(), json_text(request)))
		fail_sys("cannot send the request to the daemon", errno, Exit::unavailable);
	std::string buf;
	bool cancel_sent = false;
	char chunk[65536];
	while (true) {
		size_t nl;
		// One recv may bring several lines or part of one. Complete lines are used up before
		// polling again, and a partial tail stays in `buf`.
		while ((nl = buf.find('\n')) != std::string::npos) {
			std::string line = buf.substr(0, nl);
			buf.erase(0, nl + 1);
			Json m = parse_json(line);
			if (m.contains("progress")) {
				if (on_progress)
					on_progress(m.at("progress"));
				continue;
			}
			// A reply without "ok" counts as a failure.
			if (m.value("ok", false))
				return m.contains("result") ? m.at("result") : Json::object();
			throw AgentError(m.value("error", std::string("the daemon reported a failure")),
					 (Exit)m.value("exit", (int64_t)((int)Exit::failed)), (int)m.value("errno", (int64_t)(0)));
		}
		// The request to cancel goes out once; the loop then still waits for the daemon's final
		// line.
		if (interrupt && interrupt->load() && !cancel_sent) {
			send_line(fd.get(), "cancel");
			cancel_sent = true;
		}
		pollfd p{fd.get(), POLLIN, 0};
		// The 200 ms limit brings the loop back to test `interrupt` while the daemon is silent.
		int r = ::poll(&p, 1, 200);
		if (r < 0 && errno != EINTR)
			fail_sys("lost the daemon", errno, Exit::unavailable);
		if (r <= 0)
			continue;
		ssize_t n = ::recv(fd.get(), chunk, sizeof(chunk), 0);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			fail_sys("lost the daemon", errno, Exit::unavailable);
		}
		if (n == 0)
			fail("the daemon closed the connection without an answer", Exit::unavailable);
		buf.append(chunk, (size_t)n);
	}
}

} // namespace zsn::agent
