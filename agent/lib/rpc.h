// The daemon's Unix socket and its clients. One request per connection: the
// client sends one JSON line, the daemon answers with progress lines and a
// final {"ok": ...} line. Only root (and the daemon's own user, which is
// root wherever a real driver is used) may connect.
#ifndef ZSN_AGENT_RPC_H
#define ZSN_AGENT_RPC_H

#include "daemon.h"
#include "json.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zsn::agent {

std::string default_socket_path();   // $ZSNCTL_SOCKET or /run/zsnctl/zsnctl.sock

class Server {
public:
	// Binds and listens (mode 0600); throws when another daemon already
	// answers on `path`.
	Server(Daemon &d, std::string path);
	~Server();
	Server(const Server &) = delete;
	Server &operator=(const Server &) = delete;

	// Accepts until stop(); call from one thread.
	void run();
	// Stops accepting; requests in progress go on until finish().
	void stop();
	// Waits for every connection's thread.
	void finish();
	const std::string &path() const { return path_; }

	// Connections that have not sent their request yet; requests served at
	// once. Beyond the first the oldest waiting connection is dropped, beyond
	// the second a request is refused with a reply that says so.
	static constexpr size_t kMaxWaiting = 128;
	static constexpr size_t kMaxServing = 32;
	// How long a connection may take to send its request line.
	static constexpr int kRequestTimeoutMs = 5000;

private:
	struct Waiting {
		int fd;
		std::string buf;
		double deadline;
		std::vector<int> fds;   // passed with the request (an exec's stdio)
	};
	void accept_new(std::list<Waiting> &waiting, double *backoff_until);
	// True when the connection is done with (served, refused or dropped).
	bool read_request(Waiting &w);
	static void drop(Waiting &w);   // closes its socket and descriptors
	void serve(int fd, const std::string &line, const std::vector<int> &fds);
	Daemon &d_;
	std::string path_;
	int listen_fd_ = -1;
	int wake_[2] = {-1, -1};
	std::atomic<bool> stopping_{false};
	std::mutex lock_;
	struct Conn {
		std::thread thread;
		std::shared_ptr<std::atomic<bool>> done;
	};
	std::list<Conn> conns_;
	std::atomic<size_t> serving_{0};
};

// How a client follows its request.
struct CallControl {
	// Signals the client got so far, and the last: the first asks the
	// daemon to cancel (an exec's command gets each one), a second gives
	// up at once, and so does a cancel that no answer follows within
	// cancel_wait_ms: both are status 6, saying what may still run.
	const std::atomic<int> *interrupts = nullptr;
	const std::atomic<int> *last_signal = nullptr;
	int cancel_wait_ms = 10000;
	// An exec: the request carries this process's stdin, stdout and
	// stderr (SCM_RIGHTS), which the command uses as its own.
	bool exec = false;
};

// Sends one request and waits for its answer; progress events go to
// `on_progress`. Throws AgentError (unavailable) when no daemon answers.
Json call_daemon(const std::string &path, const Json &request, const std::function<void(const Json &)> &on_progress,
		 const CallControl &ctl = {});

} // namespace zsn::agent

#endif
