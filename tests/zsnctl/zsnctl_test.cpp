// zsnctl as a user runs it: the built program, its exit statuses, its one-line
// errors, --json output that parses, a model daemon in its own process
// serving backups, and the demo.
#include <json.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using zsn::agent::Json;

namespace {

std::string zsnctl_path()
{
	char buf[4096];
	ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = 0;
	std::string self(buf);
	return self.substr(0, self.rfind('/')) + "/zsnctl";
}

struct Outcome {
	int exit = -1;
	std::string out, err;
	Json json() const { return Json::parse(out); }
};

pid_t spawn(const std::vector<std::string> &args, int *out_fd, int *err_fd)
{
	int o[2], e[2];
	if (::pipe(o) || ::pipe(e))
		return -1;
	pid_t pid = ::fork();
	if (pid == 0) {
		::dup2(o[1], 1);
		::dup2(e[1], 2);
		::close(o[0]);
		::close(e[0]);
		::close(o[1]);
		::close(e[1]);
		std::vector<char *> argv;
		std::string bin = zsnctl_path();
		argv.push_back(const_cast<char *>(bin.c_str()));
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		::unsetenv("ZSNCTL_SOCKET");
		::execv(bin.c_str(), argv.data());
		::_exit(127);
	}
	::close(o[1]);
	::close(e[1]);
	*out_fd = o[0];
	*err_fd = e[0];
	return pid;
}

// Reads both pipes to their end and reaps the child.
Outcome finish(pid_t pid, int out_fd, int err_fd)
{
	Outcome r;
	pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
	int open = 2;
	char buf[65536];
	while (open) {
		if (::poll(p, 2, -1) < 0)
			break;
		for (int i = 0; i < 2; i++) {
			if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP)))
				continue;
			ssize_t n = ::read(p[i].fd, buf, sizeof(buf));
			if (n <= 0) {
				::close(p[i].fd);
				p[i].fd = -1;
				open--;
			} else {
				(i ? r.err : r.out).append(buf, (size_t)n);
			}
		}
	}
	int st = 0;
	::waitpid(pid, &st, 0);
	r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	return r;
}

Outcome zsnctl(const std::vector<std::string> &args)
{
	int o, e;
	pid_t pid = spawn(args, &o, &e);
	return finish(pid, o, e);
}

size_t lines(const std::string &s)
{
	size_t n = 0;
	for (char c : s)
		n += c == '\n';
	return n;
}

TEST(ZsnctlCli, UsageAndUnavailableExits)
{
	struct Case {
		std::vector<std::string> args;
		int exit;
		const char *says;   // in stderr ("" for a clean run)
	};
	const std::string nosock = "/tmp/zsnctl-test-no-such-daemon.sock";
	const Case cases[] = {
		{{"--help"}, 0, ""},
		{{"backup", "full", "--help"}, 0, ""},
		{{}, 2, ""},
		{{"frobnicate"}, 2, "unknown command"},
		{{"backup", "incremental", "sda1", "x.img"}, 2, "needs --base"},
		{{"stop", "zsnx"}, 2, "not a valid session id"},
		{{"list", "--socket", nosock}, 3, "zsnctl daemon --model"},
		{{"backup", "full", "sda1", "/tmp/x.img", "--socket", nosock}, 3, "no zsnctl daemon"},
		{{"daemon", "--node", "/tmp/zsnctl-test-no-node/zsndriver"}, 3, "--model"},
	};
	for (const Case &c : cases) {
		Outcome r = zsnctl(c.args);
		std::string what = c.args.empty() ? "(none)" : c.args[0];
		EXPECT_EQ(r.exit, c.exit) << what << ": " << r.err;
		if (*c.says) {
			EXPECT_NE(r.err.find(c.says), std::string::npos) << what << ": " << r.err;
			EXPECT_EQ(lines(r.err), 1u) << "one-line error: " << r.err;
			EXPECT_EQ(r.err.rfind("zsnctl: ", 0), 0u) << r.err;
		}
	}
	// --json failures still print JSON on stdout.
	Outcome r = zsnctl({"--json", "status", "--socket", nosock});
	EXPECT_EQ(r.exit, 3);
	Json j = r.json();
	EXPECT_FALSE(j.get_bool("ok", true));
	EXPECT_EQ(j.get_int("exit"), 3);
	// version works without a daemon and says why the driver is unknown.
	r = zsnctl({"--json", "version", "--socket", nosock});
	EXPECT_EQ(r.exit, 0);
	EXPECT_EQ(r.json().get_string("abi"), "5.14.427 build 439");
	EXPECT_TRUE(r.json().has("reason"));
}

// A model daemon in a process of its own, as `zsnctl daemon --model` runs.
class ModelDaemon : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		char tmpl[] = "/tmp/zsnctl-e2e-XXXXXX";
		ASSERT_NE(::mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		sock_ = dir_ + "/d.sock";
		pid_ = spawn({"daemon", "--model", "--quiet", "--writers", "2", "--socket", sock_, "--state-dir",
			      dir_ + "/state"},
			     &out_, &err_);
		for (int i = 0; i < 600; i++) {
			if (zsnctl({"status", "--socket", sock_}).exit == 0)
				return;
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		FAIL() << "the model daemon did not come up";
	}
	static void TearDownTestSuite()
	{
		if (pid_ > 0) {
			::kill(pid_, SIGTERM);
			finish(pid_, out_, err_);
		}
		std::error_code ec;
		std::filesystem::remove_all(dir_, ec);
	}
	static Outcome ctl(std::vector<std::string> args)
	{
		args.push_back("--socket");
		args.push_back(sock_);
		return zsnctl(args);
	}
	static std::vector<std::string> names(const std::string &d)
	{
		std::vector<std::string> v;
		std::error_code ec;
		for (auto &e : std::filesystem::directory_iterator(d, ec))
			v.push_back(e.path().filename());
		return v;
	}
	static std::string dir_, sock_;
	static pid_t pid_;
	static int out_, err_;
};

std::string ModelDaemon::dir_, ModelDaemon::sock_;
pid_t ModelDaemon::pid_ = -1;
int ModelDaemon::out_ = -1, ModelDaemon::err_ = -1;

TEST_F(ModelDaemon, FullThenIncrementalAsJson)
{
	Outcome st = ctl({"--json", "status"});
	ASSERT_EQ(st.exit, 0) << st.err;
	EXPECT_EQ(st.json().get_string("driver"), "5.14.427 build 439");

	std::string full = dir_ + "/full.img", incr = dir_ + "/incr.img";
	Outcome b = ctl({"--json", "backup", "full", "sda1", full});
	ASSERT_EQ(b.exit, 0) << b.err;
	Json bj = b.json();
	EXPECT_EQ(bj.get_string("kind"), "full");
	EXPECT_EQ(bj.get_int("bytes"), 768ll << 20);
	EXPECT_EQ(bj.get_string("checksum").rfind("sha256-4m:", 0), 0u);
	EXPECT_TRUE(std::filesystem::exists(full + ".zsnmeta"));

	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	Outcome i = ctl({"--json", "backup", "incremental", "sda1", incr, "--base", full});
	ASSERT_EQ(i.exit, 0) << i.err;
	Json ij = i.json();
	EXPECT_EQ(ij.get_string("kind"), "incremental");
	EXPECT_GT(ij.get_int("changed_bytes"), 0) << "the daemon's writers changed nothing";
	EXPECT_LT(ij.get_int("changed_bytes"), 768ll << 20);

	Outcome r = ctl({"--json", "records", "sda1"});
	ASSERT_EQ(r.exit, 0) << r.err;
	EXPECT_GE(r.json().at("snapshots").size(), 2u);
	EXPECT_GT(r.json().get_int("records"), 0);

	Outcome l = ctl({"--json", "list"});
	ASSERT_EQ(l.exit, 0);
	EXPECT_EQ(l.json().size(), 0u) << "a backup left its session running";
	EXPECT_TRUE(names(dir_ + "/state/backing").empty());

	// Human output is one summary line and the checksum.
	Outcome h = ctl({"backup", "incremental", "sda1", dir_ + "/incr2.img", "--base", incr});
	ASSERT_EQ(h.exit, 0) << h.err;
	EXPECT_NE(h.out.find("incremental backup of sda1"), std::string::npos) << h.out;
	EXPECT_NE(h.out.find("checksum sha256-4m:"), std::string::npos) << h.out;
}

TEST_F(ModelDaemon, SessionsByHand)
{
	Outcome bind = ctl({"--json", "bind"});
	ASSERT_EQ(bind.exit, 0) << bind.err;
	EXPECT_EQ(bind.json().get_string("blk_mq_submit_bio").rfind("0x", 0), 0u);
	EXPECT_EQ(bind.json().get_string("__get_task_ioprio").rfind("0x", 0), 0u);

	Outcome s = ctl({"--json", "start", "sda1"});
	ASSERT_EQ(s.exit, 0) << s.err;
	int id = (int)s.json().get_int("id");
	std::string backing = s.json().get_string("backing_file");
	EXPECT_TRUE(std::filesystem::exists(backing));
	Outcome l = ctl({"--json", "list"});
	ASSERT_EQ(l.json().size(), 1u);
	EXPECT_EQ(l.json().as_array()[0].get_int("id"), id);
	Outcome b = ctl({"--json", "backup", "full", "sda1", dir_ + "/bysession.img", "--session", std::to_string(id)});
	ASSERT_EQ(b.exit, 0) << b.err;
	EXPECT_EQ(ctl({"--json", "list"}).json().size(), 1u) << "a backup stopped a session it did not start";

	// exec runs a command line as the daemon's child (of the session's
	// owner): its output and its status come back, and what follows the id
	// is the command's own, options included.
	Outcome e = ctl({"exec", std::to_string(id), "sh", "-c", "printf out; printf err >&2; echo $PPID >&2; exit 3"});
	EXPECT_EQ(e.exit, 3) << e.err;
	EXPECT_EQ(e.out, "outerr" + std::to_string(pid_) + "\n");
	EXPECT_EQ(ctl({"exec", std::to_string(id), "--", "sh", "-c", "kill -TERM $$"}).exit, 128 + SIGTERM)
		<< "the child starts with default dispositions";
	Outcome missing = ctl({"exec", std::to_string(id), "/nonexistent/zsn-cmd"});
	EXPECT_EQ(missing.exit, 4);
	EXPECT_NE(missing.err.find("cannot run /nonexistent/zsn-cmd"), std::string::npos) << missing.err;
	Outcome x = ctl({"stop", "zsn" + std::to_string(id)});
	EXPECT_EQ(x.exit, 0) << x.err;
	EXPECT_FALSE(std::filesystem::exists(backing));
	EXPECT_EQ(ctl({"stop", std::to_string(id)}).exit, 4) << "stopping it twice";
}

TEST_F(ModelDaemon, BadInputExits)
{
	struct Case {
		std::vector<std::string> args;
		int exit;
		const char *says;
	};
	const std::string img = dir_ + "/bad.img";
	const Case cases[] = {
		{{"backup", "full", "sdq", img}, 4, "unknown device sdq"},
		{{"backup", "full", "/dev/sda2", img}, 4, "no mounted filesystem"},
		{{"start", "sda"}, 4, "no mounted filesystem"},
		{{"backup", "incremental", "sda1", img, "--base", dir_ + "/none.img"}, 4, "not found"},
		{{"records", "sda2"}, 4, "no change journal"},
		{{"exec", "7", "true"}, 4, "no session zsn7"},
	};
	for (const Case &c : cases) {
		Outcome r = ctl(c.args);
		EXPECT_EQ(r.exit, c.exit) << c.args[0] << ": " << r.err;
		EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
		EXPECT_EQ(lines(r.err), 1u) << r.err;
	}
	EXPECT_FALSE(std::filesystem::exists(img));
	EXPECT_EQ(ctl({"--json", "list"}).json().size(), 0u);
	EXPECT_TRUE(names(dir_ + "/state/backing").empty());
}

TEST_F(ModelDaemon, InterruptedBackupLeavesNoImage)
{
	std::string img = dir_ + "/cut.img";
	int o, e;
	pid_t pid = spawn({"backup", "full", "sda1", img, "--socket", sock_}, &o, &e);
	std::this_thread::sleep_for(std::chrono::milliseconds(400));
	::kill(pid, SIGINT);
	Outcome r = finish(pid, o, e);
	EXPECT_EQ(r.exit, 6) << r.err;
	EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
	EXPECT_FALSE(std::filesystem::exists(img));
	for (const std::string &n : names(dir_))
		EXPECT_EQ(n.find("cut.img"), std::string::npos) << n << " left behind";
	EXPECT_EQ(ctl({"--json", "list"}).json().size(), 0u);
	EXPECT_TRUE(names(dir_ + "/state/backing").empty());
}

TEST(ZsnctlDaemon, SigtermStopsSessionsAndRemovesTheSocket)
{
	char tmpl[] = "/tmp/zsnctl-term-XXXXXX";
	ASSERT_NE(::mkdtemp(tmpl), nullptr);
	std::string dir = tmpl, sock = dir + "/d.sock";
	int o, e;
	pid_t pid = spawn({"daemon", "--model", "--socket", sock, "--state-dir", dir + "/state"}, &o, &e);
	bool up = false;
	for (int i = 0; i < 600 && !up; i++) {
		up = zsnctl({"status", "--socket", sock}).exit == 0;
		if (!up)
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	ASSERT_TRUE(up);
	struct stat st;
	ASSERT_EQ(::stat(sock.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u) << "the socket is open to others";
	Outcome s = zsnctl({"--json", "start", "sda1", "--socket", sock});
	ASSERT_EQ(s.exit, 0) << s.err;
	std::string backing = s.json().get_string("backing_file");
	::kill(pid, SIGTERM);
	Outcome d = finish(pid, o, e);
	EXPECT_EQ(d.exit, 0) << d.err;
	EXPECT_NE(d.err.find("stopped zsn"), std::string::npos) << d.err;
	EXPECT_FALSE(std::filesystem::exists(backing));
	EXPECT_FALSE(std::filesystem::exists(sock));
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}

TEST(ZsnctlDemo, Passes)
{
	Outcome r = zsnctl({"--json", "demo"});
	ASSERT_EQ(r.exit, 0) << r.out << r.err;
	Json j = r.json();
	EXPECT_EQ(j.get_string("result"), "PASS") << r.out;
	EXPECT_GT(j.get_int("changed_blocks"), 0);
	EXPECT_GT(j.get_int("records_fetched"), 0);
	EXPECT_GT(j.at("full_mb_per_s").as_double(), 0);
}

} // namespace
