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

constexpr size_t kMaxRequest = 1u << 20;

sockaddr_un address_of(const std::string &path)
{
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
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
	r["exit"] = (int)e.exit();
	r["errno"] = e.error_number();
	return r;
}

} // namespace

std::string default_socket_path()
{
	const char *env = std::getenv("ZSNCTL_SOCKET");
	return env && *env ? env : "/run/zsnctl/zsnctl.sock";
}

Server::Server(Daemon &d, std::string path) : d_(d), path_(absolute_path(path))
{
	sockaddr_un a = address_of(path_);
	make_dirs(dir_of(path_), 0700);
	if (exists(path_)) {
		Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
		if (probe && ::connect(probe.get(), (sockaddr *)&a, sizeof(a)) == 0)
			fail("another zsnctl daemon is running on " + path_, Exit::unavailable);
		::unlink(path_.c_str());
	}
	listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (listen_fd_ < 0)
		fail_sys("cannot create the daemon socket", errno);
	// The socket must never be reachable by others, not even for a moment.
	mode_t old = ::umask(077);
	int rc = ::bind(listen_fd_, (sockaddr *)&a, sizeof(a));
	int err = errno;
	::umask(old);
	if (rc != 0 || ::chmod(path_.c_str(), 0600) != 0 || ::listen(listen_fd_, 16) != 0) {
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
		std::lock_guard<std::mutex> g(lock_);
		conns.swap(conns_);
	}
	for (auto &c : conns)
		c.thread.join();
}

void Server::run()
{
	while (!stopping_) {
		pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
		if (::poll(p, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		if (p[1].revents || stopping_)
			break;
		if (!(p[0].revents & POLLIN))
			continue;
		int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			continue;
		std::lock_guard<std::mutex> g(lock_);
		// Threads of finished connections go now, not at the end of the
		// daemon's life.
		for (auto it = conns_.begin(); it != conns_.end();) {
			if (it->done->load()) {
				it->thread.join();
				it = conns_.erase(it);
			} else {
				++it;
			}
		}
		auto done = std::make_shared<std::atomic<bool>>(false);
		conns_.push_back(Conn{std::thread([this, fd, done] {
					      serve(fd);
					      ::close(fd);
					      done->store(true);
				      }),
				      done});
	}
}

void Server::serve(int fd)
{
	ucred cred{};
	socklen_t len = sizeof(cred);
	if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
	    (cred.uid != 0 && cred.uid != ::geteuid())) {
		send_line(fd, error_reply(AgentError("permission denied: only root may use the zsnctl daemon",
						     Exit::unavailable, EACCES))
				  .dump());
		return;
	}
	std::string line;
	char buf[4096];
	while (line.find('\n') == std::string::npos) {
		pollfd p{fd, POLLIN, 0};
		if (::poll(&p, 1, 30000) <= 0)
			return;
		ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
		if (n <= 0)
			return;
		line.append(buf, (size_t)n);
		if (line.size() > kMaxRequest)
			return;
	}
	line.resize(line.find('\n'));
	bool cancelled = false;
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
		send_line(fd, m.dump());
	};
	Json reply;
	try {
		Json req = Json::parse(line);
		Json result = d_.handle(req, progress, cancel);
		reply = Json::object();
		reply["ok"] = true;
		reply["result"] = result;
	} catch (const AgentError &e) {
		reply = error_reply(e);
	} catch (const std::exception &e) {
		reply = error_reply(AgentError(std::string("internal error: ") + e.what()));
	}
	send_line(fd, reply.dump());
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
	if (!send_line(fd.get(), request.dump()))
		fail_sys("cannot send the request to the daemon", errno, Exit::unavailable);
	std::string buf;
	bool cancel_sent = false;
	char chunk[65536];
	while (true) {
		size_t nl;
		while ((nl = buf.find('\n')) != std::string::npos) {
			std::string line = buf.substr(0, nl);
			buf.erase(0, nl + 1);
			Json m = Json::parse(line);
			if (m.has("progress")) {
				if (on_progress)
					on_progress(m.at("progress"));
				continue;
			}
			if (m.get_bool("ok"))
				return m.has("result") ? m.at("result") : Json::object();
			throw AgentError(m.get_string("error", "the daemon reported a failure"),
					 (Exit)m.get_int("exit", (int)Exit::failed), (int)m.get_int("errno", 0));
		}
		if (interrupt && interrupt->load() && !cancel_sent) {
			send_line(fd.get(), "cancel");
			cancel_sent = true;
		}
		pollfd p{fd.get(), POLLIN, 0};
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
