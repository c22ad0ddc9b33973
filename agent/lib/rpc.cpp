/*
 * Carries JSON messages, one per line, over a Unix stream socket, for the daemon and for its
 * clients. Server::run polls the wake pipe, the listener and the connections whose request is
 * still incomplete; read_request gives a complete line to a thread, where serve calls the daemon
 * and sends progress lines and then one reply. call_daemon is the other end: it sends a request,
 * passes interrupts on and reads lines until the reply. The list of threads is guarded by lock_.
 * stop only ends the polling; finish joins the threads.
 */
#include "rpc.h"

#include "errors.h"
#include "fsutil.h"

#include <cerrno>
#include <csignal>
#include <deque>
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

// 1 MiB: what a connection may send without a newline before read_request gives it up.
constexpr size_t kMaxRequest = 1u << 20;

sockaddr_un address_of(const std::string &path)
{
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	// The terminating null must fit too, so on Linux, where sun_path has 108 bytes, the longest
	// path is 107.
	if (path.size() >= sizeof(a.sun_path))
		fail("socket path too long: " + path, Exit::usage);
	std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
	return a;
}

bool send_line(int fd, const std::string &line)
{
	std::string s = line + "\n";
	size_t off = 0;
	while (off < s.size()) {
		// send may take only part of the line, hence the loop. MSG_NOSIGNAL makes a peer that has
		// gone an error here instead of a SIGPIPE that would end the process.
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

Json error_reply(const AgentError &e)
{
	Json r = Json::object();
	r["ok"] = false;
	r["error"] = e.what();
	// With exit and errno in the reply, call_daemon can throw the same kind of AgentError on the
	// client's side.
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
	sockaddr_un a = address_of(path_);
	make_dirs(dir_of(path_), 0700);
	if (exists(path_)) {
		// A connection that succeeds means a live daemon. Otherwise the old socket file is
		// removed, because bind refuses a path that exists.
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
	int err = errno;
	::umask(old);
	if (rc != 0 || ::chmod(path_.c_str(), 0600) != 0 || ::listen(listen_fd_, 128) != 0) {
		// err was taken right after bind, so a failure of chmod or listen needs errno read again,
		// before close can change it.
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
	stop();
	// The serving threads use this object, so they are joined before anything of it goes away.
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
	// Only the first call writes. Nobody reads the byte, so the pipe stays readable and run cannot
	// miss it, even when stop comes before its poll.
	if (stopping_.exchange(true))
		return;
	char c = 1;
	if (::write(wake_[1], &c, 1) < 0) {
	}
}

void Server::finish()
{
	std::list<Conn> conns;
	{
		// The list is taken out under the lock and joined outside it, so a long request does not
		// keep lock_ held. The join waits for requests to end; it does not cancel them.
		std::lock_guard<std::mutex> g(lock_);
		conns.swap(conns_);
	}
	for (auto &c : conns)
		c.thread.join();
}

void Server::run()
{
	// Only the thread in run touches this list, so it needs no lock.
	std::list<Waiting> waiting;
	double backoff_until = 0;
	while (!stopping_) {
		double now = now_seconds();
		std::vector<pollfd> p;
		p.push_back({wake_[0], POLLIN, 0});
		// After a failed accept (out of descriptors, say) the listener
		// rests a moment instead of failing again at once.
		bool listening = now >= backoff_until;
		// poll ignores a negative descriptor, so a resting listener keeps its slot: 0 is the pipe,
		// 1 the listener, and the waiting connections follow from 2 in list order.
		p.push_back({listening ? listen_fd_ : -1, POLLIN, 0});
		double next = listening ? now + 1 : backoff_until;
		for (const Waiting &w : waiting) {
			p.push_back({w.fd, POLLIN, 0});
			next = std::min(next, w.deadline);
		}
		// The cast rounds down, so 0.4 ms left would become 0 and the loop would spin; the added 1
		// makes it wait past the deadline.
		int timeout = (int)std::max(0.0, (next - now) * 1000) + 1;
		if (::poll(p.data(), p.size(), timeout) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		if (p[0].revents || stopping_)
			break;
		// i follows the list as it was when p was built, so it advances for erased entries too.
		// New connections are accepted only after this loop, as they have no slot in p.
		size_t i = 2;
		now = now_seconds();
		for (auto it = waiting.begin(); it != waiting.end(); i++) {
			bool gone = false;
			if (p[i].revents)
				gone = read_request(*it);
			else if (now >= it->deadline)
				gone = true;   // too slow to say what it wants
			if (gone) {
				drop(*it);
				it = waiting.erase(it);
			} else {
				++it;
			}
		}
		if (listening && (p[1].revents & POLLIN))
			accept_new(waiting, &backoff_until);
	}
	for (Waiting &w : waiting)
		drop(w);
}

void Server::drop(Waiting &w)
{
	if (w.fd >= 0)
		::close(w.fd);
	w.fd = -1;
	for (int f : w.fds)
		::close(f);
	w.fds.clear();
}

void Server::accept_new(std::list<Waiting> &waiting, double *backoff_until)
{
	// The bound gives waiting connections their turn even when clients keep connecting.
	for (int n = 0; n < 64; n++) {
		int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
		if (fd < 0) {
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			if (errno != EAGAIN && errno != EWOULDBLOCK) {
				// Out of descriptors or memory: the oldest waiting
				// connection makes room, and the listener rests.
				if (!waiting.empty()) {
					drop(waiting.front());
					waiting.pop_front();
				}
				*backoff_until = now_seconds() + 0.1;
			}
			return;
		}
		ucred cred{};
		socklen_t len = sizeof(cred);
		// The kernel supplies these credentials, not the client. Root and the daemon's own user
		// are let in.
		if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
		    (cred.uid != 0 && cred.uid != ::geteuid())) {
			send_line(fd, json_text(error_reply(AgentError("permission denied: only root may use the zsnctl daemon",
							     Exit::unavailable, EACCES))));
			::close(fd);
			continue;
		}
		// New connections go to the back, so the front is the one that has waited longest.
		if (waiting.size() >= kMaxWaiting) {
			drop(waiting.front());
			waiting.pop_front();
		}
		// The deadline is set once; bytes that trickle in do not extend it.
		waiting.push_back(Waiting{fd, {}, now_seconds() + kRequestTimeoutMs / 1000.0, {}});
	}
}

// True tells run to drop the entry, whether the connection failed or its request was taken. After
// a hand-over w holds no descriptors, so the drop closes nothing. False keeps it waiting for more
// bytes.
bool Server::read_request(Waiting &w)
{
	char buf[4096];
	// An exec's request carries the client's stdin, stdout and stderr.
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)];
	iovec iov{buf, sizeof(buf)};
	msghdr mh{};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = control;
	mh.msg_controllen = sizeof(control);
	ssize_t n = ::recvmsg(w.fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
	for (cmsghdr *c = n >= 0 ? CMSG_FIRSTHDR(&mh) : nullptr; c; c = CMSG_NXTHDR(&mh, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		// The length includes the header: 12 bytes after it make 3 descriptors of 4 bytes.
		size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (size_t i = 0; i < count; i++) {
			int fd;
			std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
			// A received descriptor is already open in this process, so one beyond the third must
			// be closed here or it would leak.
			if (w.fds.size() < 3)
				w.fds.push_back(fd);
			else
				::close(fd);
		}
	}
	if (n < 0)
		return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
	if (n == 0)
		return true;
	w.buf.append(buf, (size_t)n);
	size_t nl = w.buf.find('\n');
	if (nl == std::string::npos)
		return w.buf.size() > kMaxRequest;
	std::string line = w.buf.substr(0, nl);
	int fd = w.fd;
	// The serving thread needs blocking sends, because send_line takes EAGAIN for a failure.
	int flags = ::fcntl(fd, F_GETFL);
	if (flags >= 0)
		::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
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
		// The flag is the last thing a thread sets, so this join hardly waits.
		if (it->done->load()) {
			it->thread.join();
			it = conns_.erase(it);
		} else {
			++it;
		}
	}
	auto done = std::make_shared<std::atomic<bool>>(false);
	serving_++;
	w.fd = -1;   // the connection's thread owns it now
	std::vector<int> fds;
	fds.swap(w.fds);
	// The thread gets its own copies of line and fds, since run erases w as soon as this returns.
	conns_.push_back(Conn{std::thread([this, fd, line, done, fds] {
				      serve(fd, line, fds);
				      for (int f : fds)
					      ::close(f);
				      ::close(fd);
				      serving_--;
				      done->store(true);
			      }),
			      done});
	return true;
}

void Server::serve(int fd, const std::string &line, const std::vector<int> &fds)
{
	// After its request a client sends only "cancel" or, for an exec,
	// "signal N" lines; a hang-up is a cancel too.
	bool cancelled = false;
	std::string pending;
	std::deque<int> signals;
	// Takes in what the client has sent without ever waiting. It runs only when the daemon asks
	// through cancel or next_signal, so a request that asks neither does not notice a cancel.
	auto look = [&] {
		if (cancelled)
			return;
		pollfd p{fd, POLLIN | POLLRDHUP, 0};
		if (::poll(&p, 1, 0) <= 0)
			return;
		// Data goes before a hang-up, so lines sent just before the client closed are still read.
		if (p.revents & POLLIN) {
			char c[256];
			ssize_t n = ::recv(fd, c, sizeof(c), MSG_DONTWAIT);
			if (n == 0)
				cancelled = true;
			if (n > 0)
				pending.append(c, (size_t)n);
			size_t nl;
			while ((nl = pending.find('\n')) != std::string::npos) {
				std::string l = pending.substr(0, nl);
				pending.erase(0, nl + 1);
				if (l == "cancel")
					cancelled = true;
				else if (l.rfind("signal ", 0) == 0) {
					// For "signal 15" the number starts at offset 7. Text that is no number gives
					// 0, which the list below rejects.
					int sig = std::atoi(l.c_str() + 7);
					if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT)
						signals.push_back(sig);
				}
			}
			// More than 4096 bytes without a newline fit none of the expected lines and end the
			// request like a cancel.
			if (pending.size() > 4096)
				cancelled = true;
		} else if (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) {
			cancelled = true;
		}
	};
	auto cancel = [&] {
		look();
		return cancelled;
	};
	ExecIo io;
	for (size_t i = 0; i < 3 && i < fds.size(); i++)
		io.fds[i] = fds[i];
	io.next_signal = [&] {
		look();
		// 0 stands for no signal; waiting ones are handed out one per call, in order of arrival.
		if (signals.empty())
			return 0;
		int sig = signals.front();
		signals.pop_front();
		return sig;
	};
	auto progress = [&](const Json &p) {
		Json m = Json::object();
		m["progress"] = p;
		// A failed send is ignored here; look notices a client that has gone.
		send_line(fd, json_text(m));
	};
	Json reply;
	try {
		Json req;
		// The inner try gives text that does not parse a usage error of its own, apart from
		// failures of the request itself.
		try {
			req = parse_json(line);
		} catch (const AgentError &e) {
			fail(std::string("bad request: ") + e.what(), Exit::usage, EINVAL);
		}
		Json result = d_.handle(req, progress, cancel, &io);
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

namespace {

// What a client that gives up leaves behind, from the job the daemon
// reported.
std::string left_behind(const Json &job, bool exec)
{
	if (!job.is_object() || !job.contains("session"))
		return "the request may still be running in the daemon (it reported no session yet); zsnctl list and "
		       "zsnctl status show what runs";
	std::string session = job.value("session_name", std::string()) + " (zsn" +
			      std::to_string(job.value("session", (int64_t)0)) + ")";
	if (exec)
		return "the command (pid " + std::to_string(job.value("pid", (int64_t)0)) +
		       ") may still be running in session " + session + "; zsnctl stop --force " +
		       job.value("session_name", std::string()) + " kills it";
	std::string s = job.value("what", std::string("the job")) + " may still be running in the daemon, on session " +
			session;
	if (!job.value("session_ours", false))
		s += ", which the daemon stops when the backup ends";
	return s + "; zsnctl list shows it";
}

bool send_with_fds(int sock, const std::string &line, const int fds[3])
{
	std::string s = line + "\n";
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)] = {};
	iovec iov{const_cast<char *>(s.data()), s.size()};
	msghdr mh{};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = control;
	mh.msg_controllen = sizeof(control);
	cmsghdr *c = CMSG_FIRSTHDR(&mh);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	// CMSG_LEN leaves out the padding at the end that CMSG_SPACE counts for the buffer.
	c->cmsg_len = CMSG_LEN(sizeof(int) * 3);
	std::memcpy(CMSG_DATA(c), fds, sizeof(int) * 3);
	ssize_t n;
	do
		n = ::sendmsg(sock, &mh, MSG_NOSIGNAL);
	while (n < 0 && errno == EINTR);
	// After a short count the rest goes without its newline, which send_line adds: with 60 of 100
	// bytes sent, 39 remain and the newline.
	if (n < 0)
		return false;
	// The descriptors went with the first byte; the rest is a plain send.
	return (size_t)n == s.size() || send_line(sock, s.substr((size_t)n, s.size() - (size_t)n - 1));
}

} // namespace

Json call_daemon(const std::string &path, const Json &request, const std::function<void(const Json &)> &on_progress,
		 const CallControl &ctl)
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
			     ": start one with `zsnctl daemon` (as root), or `zsnctl-model daemon` for the embedded "
			     "kernel model",
		     Exit::unavailable, err);
	}
	// A closed stdin, stdout or stderr is /dev/null to the command.
	int stdio[3] = {0, 1, 2};
	Fd null;
	for (int &f : stdio)
		if (ctl.exec && ::fcntl(f, F_GETFD) < 0) {
			if (!null)
				null.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
			f = null.get();
		}
	if (!(ctl.exec ? send_with_fds(fd.get(), json_text(request), stdio) : send_line(fd.get(), json_text(request))))
		fail_sys("cannot send the request to the daemon", errno, Exit::unavailable);
	std::string buf;
	int seen = 0;
	double asked_at = 0;
	Json job;
	char chunk[65536];
	while (true) {
		size_t nl;
		// One recv may bring several lines or part of one, so the complete ones are used up before
		// the next poll.
		while ((nl = buf.find('\n')) != std::string::npos) {
			std::string line = buf.substr(0, nl);
			buf.erase(0, nl + 1);
			Json m = parse_json(line);
			if (m.contains("progress")) {
				const Json &p = m.at("progress");
				// A job report is kept for left_behind and not passed to on_progress.
				if (p.is_object() && p.contains("job"))
					job = p.at("job");
				else if (on_progress)
					on_progress(p);
				continue;
			}
			if (m.value("ok", false))
				return m.contains("result") ? m.at("result") : Json::object();
			throw AgentError(m.value("error", std::string("the daemon reported a failure")),
					 (Exit)m.value("exit", (int64_t)((int)Exit::failed)), (int)m.value("errno", (int64_t)(0)));
		}
		if (ctl.interrupts) {
			// The counter is compared with what was seen before. poll returns after at most 100
			// ms, so a raised counter is noticed soon even when the daemon is silent.
			int n = ctl.interrupts->load();
			if (n > seen) {
				// An exec's command gets every signal; any other request
				// one cancel.
				if (ctl.exec)
					send_line(fd.get(), "signal " + std::to_string(ctl.last_signal ? ctl.last_signal->load() : SIGTERM));
				else if (!seen)
					send_line(fd.get(), "cancel");
				if (!seen)
					asked_at = now_seconds();
				seen = n;
				// A second interrupt gives up waiting, for an exec too, after its signal has been
				// sent on.
				if (n >= 2)
					fail("interrupted again before the daemon answered; " + left_behind(job, ctl.exec),
					     Exit::interrupted, EINTR);
			}
			// The wait runs from the first interrupt, and progress lines do not extend it. The
			// message rounds up to whole seconds: 1500 ms reads as 2 s.
			if (seen && now_seconds() - asked_at > ctl.cancel_wait_ms / 1000.0)
				fail("interrupted: the daemon did not answer within " +
					     std::to_string((ctl.cancel_wait_ms + 999) / 1000) + " s of the " +
					     (ctl.exec ? "signal" : "cancel") + "; " + left_behind(job, ctl.exec),
				     Exit::interrupted, EINTR);
		}
		pollfd p{fd.get(), POLLIN, 0};
		int r = ::poll(&p, 1, 100);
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
