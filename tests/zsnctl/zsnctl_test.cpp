// zsnctl as a user runs it: the built program, its exit statuses, its one-line
// errors, --json output that parses, a model daemon in its own process
// serving backups, and the demo.
#include <checksum.h>
#include <image.h>
#include <json.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <ctime>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using zsn::agent::Json;

namespace {

// The built programs, beside this one: zsnctl (installed, no model) and
// zsnctl-model (its daemon and the demo run on the model).
std::string program_path(const std::string &name = "zsnctl")
{
	char buf[4096];
	ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = 0;
	std::string self(buf);
	return self.substr(0, self.rfind('/')) + "/" + name;
}

// One finished run. `exit` is the program's status, or 128 plus the signal that ended it; it stays
// -1 where nothing was run, as when a daemon that is not running is stopped.
struct Outcome {
	int exit = -1;
	std::string out, err;
	// Takes the whole of stdout and parses it anew at each call, so tests that look at many values
	// keep the result in a variable of their own.
	Json json() const { return Json::parse(out); }
};

pid_t spawn(const std::vector<std::string> &args, int *out_fd, int *err_fd, const std::string &program = "zsnctl")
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
		std::string bin = program_path(program);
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
	// Both pipes are watched together. Reading stdout to its end first could hang: a child that
	// has filled the stderr pipe sleeps in its write and so does not close stdout.
	pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
	int open = 2;
	char buf[65536];
	while (open) {
		if (::poll(p, 2, -1) < 0)
			break;
		for (int i = 0; i < 2; i++) {
			// A hangup counts as readable: when the writer is gone and nothing is left, poll may
			// report POLLHUP alone, and it takes the read returning 0 to close the pipe here.
			if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP)))
				continue;
			ssize_t n = ::read(p[i].fd, buf, sizeof(buf));
			if (n <= 0) {
				::close(p[i].fd);
				// poll skips negative descriptors, so a pipe that has ended drops out of the set
				// while the other one is still read.
				p[i].fd = -1;
				open--;
			} else {
				(i ? r.err : r.out).append(buf, (size_t)n);
			}
		}
	}
	// The child is waited for after its pipes are drained; the other way round, a child blocked on
	// a full pipe could not exit.
	int st = 0;
	::waitpid(pid, &st, 0);
	// Death by a signal is folded into the same number as a shell does it: SIGTERM, which is 15,
	// gives 143.
	r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	return r;
}

Outcome zsnctl(const std::vector<std::string> &args, const std::string &program = "zsnctl")
{
	int o, e;
	pid_t pid = spawn(args, &o, &e, program);
	return finish(pid, o, e);
}

Outcome zsnctl_model(const std::vector<std::string> &args) { return zsnctl(args, "zsnctl-model"); }

// A daemon on the model in a process of its own: `extra` are more options.
struct DaemonProcess {
	pid_t pid = -1;
	int out = -1, err = -1;
	std::string sock;
	bool start(const std::string &socket, const std::string &state, std::vector<std::string> extra = {})
	{
		sock = socket;
		std::vector<std::string> args = {"daemon", "--socket", socket, "--state-dir", state};
		args.insert(args.end(), extra.begin(), extra.end());
		pid = spawn(args, &out, &err, "zsnctl-model");
		for (int i = 0; i < 600; i++) {
			if (zsnctl({"status", "--socket", socket}).exit == 0)
				return true;
			int st = 0;
			if (::waitpid(pid, &st, WNOHANG) == pid) {
				pid = -1;
				return false;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		return false;
	}
	// SIGTERM (or `sig`) and what it printed.
	Outcome stop(int sig = SIGTERM)
	{
		if (pid <= 0)
			return Outcome{};
		::kill(pid, sig);
		Outcome o = finish(pid, out, err);
		pid = -1;
		return o;
	}
	~DaemonProcess() { stop(); }
};

// Makes a fresh directory under /tmp and returns its path, or an empty string if it could not be
// made. The caller removes it.
std::string temp_dir(const char *name)
{
	std::string t = std::string("/tmp/") + name + "-XXXXXX";
	// mkdtemp writes the final name over the Xs, so it needs a writable copy of the template,
	// closed with a zero byte.
	std::vector<char> b(t.begin(), t.end());
	b.push_back(0);
	if (!::mkdtemp(b.data()))
		return "";
	return b.data();
}

// A file that cannot be opened reads as "<missing>", not as empty, so comparing a file's text
// before and after also notices that an empty file has vanished.
std::string file_text(const std::string &path)
{
	std::string out;
	int fd = ::open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return "<missing>";
	char buf[65536];
	ssize_t n;
	while ((n = ::read(fd, buf, sizeof(buf))) > 0)
		out.append(buf, (size_t)n);
	::close(fd);
	return out;
}

// The ASSERTs return from this helper alone: a failure is recorded against the test, but the
// calling test runs on.
void write_file(const std::string &path, const std::string &text)
{
	int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fd, 0) << path;
	ASSERT_EQ(::write(fd, text.data(), text.size()), (ssize_t)text.size());
	::close(fd);
}

// Tampers with a file: the byte at `at` inverted.
void flip_byte(const std::string &path, off_t at)
{
	int fd = ::open(path.c_str(), O_RDWR);
	ASSERT_GE(fd, 0) << path;
	unsigned char c = 0;
	ASSERT_EQ(::pread(fd, &c, 1, at), 1);
	// Inverting changes the byte whatever it was, 0x00 to 0xFF or 0x41 to 0xBE; writing a fixed
	// value could hit a byte that holds it already and damage nothing.
	c ^= 0xFF;
	ASSERT_EQ(::pwrite(fd, &c, 1, at), 1);
	::close(fd);
}

bool rfc3339(const std::string &s)
{
	struct tm tm {};
	const char *end = ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
	// strptime returns where it stopped, so the whole text has to match: "2031-05-01T10:00:00Z"
	// passes, the same with a fraction or a trailing blank does not. Years count from 1900, so
	// above 100 means 2001 or later, which turns down a zero time printed as 1970.
	return end && !*end && tm.tm_year > 100;
}

// Counts newlines, so a last line without one is not counted: "a\nb" gives 1 and "a" gives 0. A
// check for one line therefore also demands that the line is ended.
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
		const char *program = "zsnctl";
	};
	const std::string nosock = "/tmp/zsnctl-test-no-such-daemon.sock";
	const Case cases[] = {
		{{"--help"}, 0, ""},
		{{"backup", "full", "--help"}, 0, ""},
		{{}, 2, ""},
		{{"frobnicate"}, 2, "unknown command"},
		// The user's words as given, not as the parser saw them.
		{{"backup", "sda1", "x.img"}, 2, "unknown command \"backup sda1 x.img\""},
		{{"frob", "a", "b"}, 2, "unknown command \"frob a b\""},
		{{"list", "--zap", "--zop"}, 2, "unknown options --zap --zop"},
		{{"backup", "incremental", "sda1", "x.img"}, 2, "needs --base"},
		{{"stop", "zsnx"}, 2, "not a valid session id"},
		{{"list", "--socket", nosock}, 3, "or `zsnctl-model daemon` for the embedded kernel model"},
		{{"backup", "full", "sda1", "/tmp/x.img", "--socket", nosock}, 3, "no zsnctl daemon"},
		{{"daemon", "--node", "/tmp/zsnctl-test-no-node/zsndriver"}, 3, "`zsnctl-model daemon`"},
		// The installed zsnctl has no kernel model: what needs one says
		// where it is, before any work. (A bad value beside it, so that a
		// zsnctl that did carry the model stops at once instead of serving.)
		{{"demo", "--seconds", "abc"}, 2, "demo is in zsnctl-model"},
		{{"demo", "--help"}, 2, "demo is in zsnctl-model"},
		{{"daemon", "--model", "--backing-space", "0"}, 2,
		 "--model is of the embedded kernel model, which is in zsnctl-model"},
		{{"daemon", "--writers", "-2"}, 2, "--writers is of the embedded kernel model, which is in zsnctl-model"},
		{{"daemon", "--backing-space", "0"}, 2, "which is in zsnctl-model"},
		// zsnctl-model's daemon is on the model alone.
		{{"daemon", "--node", "/dev/zsndriver"}, 2, "--node names a real control device", "zsnctl-model"},
		// Every value is checked before any work, with the reason.
		{{"demo", "--seconds", "abc"}, 2, "not a valid time", "zsnctl-model"},
		{{"demo", "--writers", "-3"}, 2, "not a valid writer count", "zsnctl-model"},
		{{"daemon", "--backing-space", "-1"}, 2, "not a size: -1", "zsnctl-model"},
		{{"daemon", "--model", "--writers", "many"}, 2, "not a valid writer count", "zsnctl-model"},
		{{"stop", "-1"}, 2, "not a valid session id"},
		{{"stop", "4294967297"}, 2, "session id"},
		{{"stop", "3@0"}, 2, "serial after @"},
		{{"start", "sda1", "--name", "nightly-3"}, 2, "the ones the daemon makes"},
		{{"backup", "full", "sda1", "/tmp/x.img", "--session", "3", "--name", "a"}, 2, "starts none"},
		{{"list", "--version"}, 2, "option of zsnctl alone"},
	};
	for (const Case &c : cases) {
		Outcome r = zsnctl(c.args, c.program);
		std::string what = std::string(c.program) + " " + (c.args.empty() ? "(none)" : c.args[0]);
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
	EXPECT_FALSE(j.value("ok", (bool)(true)));
	EXPECT_EQ(j.value("exit", (int64_t)0), 3);
	// version works without a daemon and says why the driver is unknown.
	r = zsnctl({"--json", "version", "--socket", nosock});
	EXPECT_EQ(r.exit, 0);
	EXPECT_EQ(r.json().value("abi", std::string()), "5.14.427 build 439");
	EXPECT_TRUE(r.json().contains("reason"));
}

// zsnctl(8) and the completion are made of the installed program's help: it
// names zsnctl-model and lists none of the model's commands or options.
TEST(ZsnctlCli, InstalledHelpHasNoModel)
{
	struct Case {
		const char *program;
		std::vector<std::string> args;
		bool model;   // the model's commands and options listed
	};
	const Case cases[] = {
		{"zsnctl", {"--help"}, false},
		{"zsnctl", {"daemon", "--help"}, false},
		{"zsnctl-model", {"--help"}, true},
		{"zsnctl-model", {"daemon", "--help"}, true},
	};
	for (const Case &c : cases) {
		Outcome r = zsnctl(c.args, c.program);
		std::string what = std::string(c.program) + " " + c.args[0];
		ASSERT_EQ(r.exit, 0) << what << ": " << r.err;
		for (const char *model_word : {"--model", "--writers", "--backing-space"})
			EXPECT_EQ(r.out.find(model_word) != std::string::npos, c.model) << what << ": " << model_word;
		if (c.args[0] == "--help") {
			EXPECT_EQ(r.out.find("\n  demo ") != std::string::npos, c.model) << what;
			EXPECT_NE(r.out.find("zsnctl-model"), std::string::npos) << what;
		}
	}
}

// A model daemon in a process of its own, as `zsnctl-model daemon` runs.
class ModelDaemon : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		char tmpl[] = "/tmp/zsnctl-e2e-XXXXXX";
		ASSERT_NE(::mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		sock_ = dir_ + "/d.sock";
		pid_ = spawn({"daemon", "--quiet", "--writers", "2", "--socket", sock_, "--state-dir", dir_ + "/state"},
			     &out_, &err_, "zsnctl-model");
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
	static Outcome ctl(std::vector<std::string> args, const std::string &program = "zsnctl")
	{
		args.push_back("--socket");
		args.push_back(sock_);
		return zsnctl(args, program);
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
// Static like the setup that fills it, since the daemon outlives the single test objects; -1 says
// that none was started.
pid_t ModelDaemon::pid_ = -1;
int ModelDaemon::out_ = -1, ModelDaemon::err_ = -1;

TEST_F(ModelDaemon, FullThenIncrementalAsJson)
{
	Outcome st = ctl({"--json", "status"});
	ASSERT_EQ(st.exit, 0) << st.err;
	EXPECT_EQ(st.json().value("driver", std::string()), "5.14.427 build 439");

	std::string full = dir_ + "/full.img", incr = dir_ + "/incr.img";
	Outcome b = ctl({"--json", "backup", "full", "sda1", full});
	ASSERT_EQ(b.exit, 0) << b.err;
	Json bj = b.json();
	EXPECT_EQ(bj.value("kind", std::string()), "full");
	// 768 MiB, or 805306368 bytes, is the size of the model's sda1. In chunks of 4 MiB that makes
	// the 192 chunks the verify and restore tests count.
	EXPECT_EQ(bj.value("bytes", (int64_t)0), 768ll << 20);
	EXPECT_EQ(bj.value("checksum", std::string()).rfind("sha256-4m:", 0), 0u);
	EXPECT_TRUE(std::filesystem::exists(full + ".zsnmeta"));

	// Time for the daemon's writers to change something between the two snapshots.
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	Outcome i = ctl({"--json", "backup", "incremental", "sda1", incr, "--base", full});
	ASSERT_EQ(i.exit, 0) << i.err;
	Json ij = i.json();
	EXPECT_EQ(ij.value("kind", std::string()), "incremental");
	EXPECT_GT(ij.value("changed_bytes", (int64_t)0), 0) << "the daemon's writers changed nothing";
	// Less than the device: an incremental that took every block as changed would pass the check
	// above but not this one.
	EXPECT_LT(ij.value("changed_bytes", (int64_t)0), 768ll << 20);

	Outcome r = ctl({"--json", "records", "sda1"});
	ASSERT_EQ(r.exit, 0) << r.err;
	// At least two, not exactly two: the tests of the suite share the daemon, and others take
	// snapshots of sda1 as well.
	EXPECT_GE(r.json().at("snapshots").size(), 2u);
	EXPECT_GT(r.json().value("records", (int64_t)0), 0);

	Outcome l = ctl({"--json", "list"});
	ASSERT_EQ(l.exit, 0);
	EXPECT_EQ(l.json().at("sessions").size(), 0u) << "a backup left its session running";
	EXPECT_TRUE(names(dir_ + "/state/backing").empty());

	// One shape for every command: {"ok": true, ...}, times as RFC 3339,
	// rates in MiB/s, ranges as objects.
	EXPECT_TRUE(bj.value("ok", false));
	EXPECT_GT(bj.value("mib_per_s", 0.0), 0);
	// A full backup's time counts the commit that makes the image one.
	EXPECT_GT(bj.value("commit_seconds", 0.0), 0) << bj.dump();
	// The total is the sum of the two phases; the small tolerance allows for rounding in the
	// addition and in printing the numbers as text.
	EXPECT_NEAR(bj.value("seconds", 0.0), bj.value("read_seconds", 0.0) + bj.value("commit_seconds", 0.0), 1e-9);
	EXPECT_GT(bj.value("allocated_bytes", (int64_t)0), 0);
	EXPECT_LT(bj.value("allocated_bytes", (int64_t)0), 768ll << 20) << "the image is not sparse";
	EXPECT_TRUE(rfc3339(bj.value("snapshot_time", std::string()))) << bj.dump();
	EXPECT_TRUE(rfc3339(st.json().value("start_time", std::string()))) << st.out;
	EXPECT_GT(ij.value("changed_ranges", (int64_t)0), 0) << i.out;
	EXPECT_FALSE(ij.contains("ranges")) << "a count named as the range lists are";
	// The last row uses -j, which holds the short option to the same reply shape as --json.
	for (std::vector<std::string> cmd : {std::vector<std::string>{"--json", "status"}, {"--json", "list"},
					     {"--json", "records", "sda1", "--entries"}, {"-j", "version"}}) {
		Outcome o = ctl(cmd);
		ASSERT_EQ(o.exit, 0) << o.err;
		EXPECT_TRUE(o.json().value("ok", false)) << cmd[1] << ": " << o.out;
	}
	Json recs = ctl({"--json", "records", "sda1", "--entries"}).json();
	// Only an id of 0 fails here. An entry with no id takes the default of -1 and passes, so
	// entries that belong to no session may leave the key out.
	for (const Json &e : recs.at("entries"))
		EXPECT_NE(e.value("id", -1), 0) << "an id that is no session's: " << e.dump();
	for (const Json &e : recs.at("entries"))
		if (e.contains("ranges") && !e.at("ranges").empty()) {
			EXPECT_TRUE(e.at("ranges")[0].contains("sector"));
			EXPECT_TRUE(e.at("ranges")[0].contains("count"));
			// The count may be larger than the list, which allows for a list that shows only part
			// of the ranges, but it may not be smaller.
			EXPECT_GE(e.value("range_count", (uint64_t)0), e.at("ranges").size()) << e.dump();
		}

	// Human output is one summary line and the checksum.
	Outcome h = ctl({"backup", "incremental", "sda1", dir_ + "/incr2.img", "--base", incr});
	// The base of this run is itself the image of an incremental, so it also shows that such an
	// image can carry the next one.
	ASSERT_EQ(h.exit, 0) << h.err;
	EXPECT_NE(h.out.find("incremental backup of sda1"), std::string::npos) << h.out;
	EXPECT_NE(h.out.find("checksum sha256-4m:"), std::string::npos) << h.out;
}

TEST_F(ModelDaemon, SessionsByHand)
{
	Outcome bind = ctl({"--json", "bind"});
	ASSERT_EQ(bind.exit, 0) << bind.err;
	EXPECT_EQ(bind.json().value("blk_mq_submit_bio", std::string()).rfind("0x", 0), 0u);
	EXPECT_EQ(bind.json().value("__get_task_ioprio", std::string()).rfind("0x", 0), 0u);

	Outcome s = ctl({"--json", "start", "sda1"});
	ASSERT_EQ(s.exit, 0) << s.err;
	int id = (int)s.json().value("id", (int64_t)0);
	std::string name = s.json().value("name", std::string());
	std::string backing = s.json().value("backing_file", std::string());
	EXPECT_TRUE(std::filesystem::exists(backing));
	Outcome l = ctl({"--json", "list"});
	ASSERT_EQ(l.json().at("sessions").size(), 1u);
	EXPECT_EQ(l.json().at("sessions")[0].value("state", std::string()), "active");
	EXPECT_EQ(l.json().at("sessions")[0].value("device_bytes", (int64_t)0), 768ll << 20);
	// As lvs: a header, then one line per session with its origin and size.
	Outcome lh = ctl({"list"});
	EXPECT_EQ(lh.out.rfind("SNAPSHOT", 0), 0u) << lh.out;
	EXPECT_NE(lh.out.find(" sda1       " + name + "  768.0 MiB"), std::string::npos) << lh.out;
	EXPECT_EQ(lines(lh.out), 2u) << lh.out;
	EXPECT_EQ(l.json().at("sessions")[0].value("id", (int64_t)0), id);
	// zsnctl-model is a client too, of the same daemon.
	Outcome ml = ctl({"--json", "list"}, "zsnctl-model");
	ASSERT_EQ(ml.exit, 0) << ml.err;
	ASSERT_EQ(ml.json().at("sessions").size(), 1u) << ml.out;
	EXPECT_EQ(ml.json().at("sessions")[0].value("id", (int64_t)0), id);
	Outcome b = ctl({"--json", "backup", "full", "sda1", dir_ + "/bysession.img", "--session", std::to_string(id)});
	ASSERT_EQ(b.exit, 0) << b.err;
	EXPECT_EQ(ctl({"--json", "list"}).json().at("sessions").size(), 1u) << "a backup stopped a session it did not start";

	// exec runs a command line as the daemon's child (of the session's
	// owner): its output and its status come back, and what follows the id
	// is the command's own, options included.
	Outcome e = ctl({"exec", std::to_string(id), "sh", "-c", "printf out; printf err >&2; echo $PPID >&2; exit 3"});
	EXPECT_EQ(e.exit, 3) << e.err;
	EXPECT_EQ(e.out, "out");
	EXPECT_EQ(e.err, "err" + std::to_string(pid_) + "\n");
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

// On a terminal the progress line names every phase of an incremental, is
// exactly as wide as the terminal (less its last column) however the
// numbers grow, and follows a resize at once.
TEST_F(ModelDaemon, ProgressLineNamesEveryPhaseAndFollowsTheTerminal)
{
	const std::string base = dir_ + "/pty-base.img", incr = dir_ + "/pty-incr.img";
	ASSERT_EQ(ctl({"backup", "full", "sda1", base}).exit, 0);
	int master = ::posix_openpt(O_RDWR | O_NOCTTY);
	ASSERT_GE(master, 0);
	ASSERT_EQ(::grantpt(master), 0);
	ASSERT_EQ(::unlockpt(master), 0);
	auto set_width = [&](unsigned short cols) {
		winsize ws{};
		ws.ws_row = 24;
		ws.ws_col = cols;
		ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
	};
	set_width(100);
	// Held open here too, so the master reads until the child is reaped.
	int s = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
	ASSERT_GE(s, 0);
	pid_t pid = ::fork();
	if (pid == 0) {
		int null = ::open("/dev/null", O_WRONLY);
		::dup2(s, 2);
		::dup2(null, 1);
		std::string bin = program_path();
		::execl(bin.c_str(), bin.c_str(), "backup", "incremental", "sda1", incr.c_str(), "--base", base.c_str(),
			"--socket", sock_.c_str(), (char *)nullptr);
		::_exit(127);
	}
	std::string seen;
	size_t resized_at = std::string::npos;
	char buf[4096];
	for (;;) {
		pollfd p{master, POLLIN, 0};
		if (::poll(&p, 1, 100) > 0) {
			ssize_t n = ::read(master, buf, sizeof(buf));
			if (n <= 0)
				break;
			seen.append(buf, (size_t)n);
		}
		if (resized_at == std::string::npos && seen.find('\r') != std::string::npos) {
			resized_at = seen.size();
			set_width(60);
			::kill(pid, SIGWINCH);
		}
		int st = 0;
		if (::waitpid(pid, &st, WNOHANG) == pid) {
			EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0) << seen;
			pid = -1;
			ssize_t n;
			while (::poll(&p, 1, 50) > 0 && (n = ::read(master, buf, sizeof(buf))) > 0)
				seen.append(buf, (size_t)n);
			break;
		}
	}
	::close(s);
	::close(master);
	ASSERT_EQ(pid, -1) << "the backup did not end";
	for (const char *phase : {"base copy and verify", "reading changes", "hashing", "commit"})
		EXPECT_NE(seen.find(std::string("\r") + phase), std::string::npos) << phase << " not shown: " << seen;
	// Every drawn line, by where it began: before the resize 99 columns; the
	// first line after it clears what was there and is 59, as is every later one.
	ASSERT_NE(resized_at, std::string::npos);
	size_t cleared = seen.find("\r\033[K", resized_at);
	ASSERT_NE(cleared, std::string::npos) << "no redraw after the resize";
	size_t before = 0, after = 0;
	for (size_t at = seen.find('\r'); at != std::string::npos;) {
		size_t next = seen.find('\r', at + 1);
		std::string line = seen.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
		if (line.rfind("\033[K", 0) == 0)
			line.erase(0, 3);
		if (!line.empty() && line.find('\n') == std::string::npos) {
			if (at < resized_at) {
				EXPECT_EQ(line.size(), 99u) << "[" << line << "]";
				before++;
			} else if (at >= cleared) {
				EXPECT_EQ(line.size(), 59u) << "[" << line << "]";
				after++;
			}
		}
		at = next;
	}
	EXPECT_GT(before, 0u);
	EXPECT_GT(after, 2u) << seen;
}

// A stop that has to wait for a backup on its session says so, and the
// backup completes first.
TEST_F(ModelDaemon, StopSaysItWaitsForTheBackup)
{
	Outcome s = ctl({"--json", "start", "sda1"});
	ASSERT_EQ(s.exit, 0) << s.err;
	std::string id = std::to_string(s.json().value("id", 0));
	const std::string img = dir_ + "/waited.img";
	int o, e;
	pid_t b = spawn({"backup", "full", "sda1", img, "--session", id, "--socket", sock_}, &o, &e);
	bool writing = false;
	// The stop must find the backup under way, and the partial image's file is the visible sign of
	// that. The pauses add up to 2.5 seconds at most.
	for (int i = 0; i < 500 && !writing; i++) {
		for (const std::string &n : names(dir_))
			writing |= n.find("waited.img.zsn-partial-") != std::string::npos;
		if (!writing)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	ASSERT_TRUE(writing);
	// This blocks until the session is stopped. What the backup prints meanwhile waits in its
	// pipes for the finish() below.
	Outcome stop = ctl({"stop", id});
	Outcome backup = finish(b, o, e);
	EXPECT_EQ(backup.exit, 0) << backup.err;
	EXPECT_EQ(stop.exit, 0) << stop.err;
	EXPECT_NE(stop.err.find("waiting for the backup running on zsn" + id), std::string::npos) << stop.err;
	EXPECT_TRUE(std::filesystem::exists(img + ".zsnmeta"));
}

// The driver's limit of sessions is a limit, not a failure.
TEST_F(ModelDaemon, SessionBeyondTheLimitIsBusy)
{
	std::vector<std::string> ids;
	// Sixteen sessions, all on the same device, fill the limit. The seventeenth start must give 7,
	// a status of its own, so that a caller can tell "try later" from a failure.
	for (int i = 0; i < 16; i++) {
		Outcome s = ctl({"--json", "start", "sda1", "--no-tracking"});
		ASSERT_EQ(s.exit, 0) << s.err;
		ids.push_back(std::to_string(s.json().value("id", (int64_t)0)));
	}
	Outcome r = ctl({"start", "sda1", "--no-tracking"});
	EXPECT_EQ(r.exit, 7) << r.err;
	EXPECT_NE(r.err.find("16 sessions are running"), std::string::npos) << r.err;
	// The daemon is shared: sessions left running would fail the tests that expect an empty list.
	for (const std::string &id : ids)
		EXPECT_EQ(ctl({"stop", id}).exit, 0);
}

TEST_F(ModelDaemon, BadInputExits)
{
	struct Case {
		std::vector<std::string> args;
		int exit;
		const char *says;
	};
	const std::string img = dir_ + "/bad.img";
	// These requests are well formed but name something that is not there or cannot be used, hence
	// 4 and not the 2 of a wrong command line. The "/dev/" form is taken like the bare name: it
	// gets as far as the check for a filesystem.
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
	// A refusal comes without side effects: no image, no session, no backing file.
	EXPECT_FALSE(std::filesystem::exists(img));
	EXPECT_EQ(ctl({"--json", "list"}).json().at("sessions").size(), 0u);
	EXPECT_TRUE(names(dir_ + "/state/backing").empty());
}

TEST_F(ModelDaemon, InterruptedBackupLeavesNoImage)
{
	std::string img = dir_ + "/cut.img";
	int o, e;
	pid_t pid = spawn({"backup", "full", "sda1", img, "--socket", sock_}, &o, &e);
	// The backup has to be running when the signal arrives; one that had finished by then would
	// exit with 0 and fail the check for 6.
	std::this_thread::sleep_for(std::chrono::milliseconds(400));
	::kill(pid, SIGINT);
	// The signal goes to the client, yet the cleaning up concerns the daemon as well. The checks
	// below follow without a pause, so the files and the session have to be gone by the time the
	// client exits.
	Outcome r = finish(pid, o, e);
	EXPECT_EQ(r.exit, 6) << r.err;
	EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
	EXPECT_FALSE(std::filesystem::exists(img));
	for (const std::string &n : names(dir_))
		EXPECT_EQ(n.find("cut.img"), std::string::npos) << n << " left behind";
	EXPECT_EQ(ctl({"--json", "list"}).json().at("sessions").size(), 0u);
	EXPECT_TRUE(names(dir_ + "/state/backing").empty());
}

TEST(ZsnctlDaemon, SigtermStopsSessionsAndRemovesTheSocket)
{
	char tmpl[] = "/tmp/zsnctl-term-XXXXXX";
	ASSERT_NE(::mkdtemp(tmpl), nullptr);
	std::string dir = tmpl, sock = dir + "/d.sock";
	int o, e;
	pid_t pid = spawn({"daemon", "--model", "--socket", sock, "--state-dir", dir + "/state"}, &o, &e, "zsnctl-model");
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
	std::string backing = s.json().value("backing_file", std::string());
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
	Outcome r = zsnctl_model({"--json", "demo"});
	ASSERT_EQ(r.exit, 0) << r.out << r.err;
	Json j = r.json();
	EXPECT_EQ(j.value("result", std::string()), "PASS") << r.out;
	EXPECT_GT(j.value("changed_blocks", (int64_t)0), 0);
	EXPECT_GT(j.value("records_fetched", (int64_t)0), 0);
	EXPECT_GT(j.at("full_mib_per_s").get<double>(), 0);
	// Without writers nothing changes, and that is a valid run too.
	r = zsnctl_model({"--json", "demo", "--writers", "0", "--seconds", "0.2"});
	ASSERT_EQ(r.exit, 0) << r.out << r.err;
	EXPECT_EQ(r.json().value("result", std::string()), "PASS") << r.out;
	EXPECT_EQ(r.json().value("changed_blocks", -1), 0);
}

// Where a backup must not write: refused before anything is read, with the
// exit status of bad input, and what was there is as it was.
TEST_F(ModelDaemon, BadDestinationsAreRefusedAndLeftAlone)
{
	const std::string d = dir_ + "/dest";
	ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
	write_file(d + "/old.img", "an earlier file");
	write_file(d + "/target", "what the link points at");
	ASSERT_EQ(::symlink((d + "/target").c_str(), (d + "/link.img").c_str()), 0);
	ASSERT_EQ(::mkdir((d + "/adir.img").c_str(), 0755), 0);
	ASSERT_EQ(::mkfifo((d + "/fifo.img").c_str(), 0600), 0);
	bool have_node = ::mknod((d + "/null.img").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
	// A directory even root cannot write into: immutable where the
	// filesystem has the flag, else one without write permission.
	const std::string ro = d + "/ro";
	ASSERT_EQ(::mkdir(ro.c_str(), 0555), 0);
	bool have_ro = ::geteuid() != 0;
	if (!have_ro) {
		int fd = ::open(ro.c_str(), O_RDONLY | O_DIRECTORY);
		int flags = 0;
		if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
			flags |= FS_IMMUTABLE_FL;
			have_ro = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
		}
		if (fd >= 0)
			::close(fd);
	}
	// The state directory under other names: a symlink, and a bind mount
	// (root only) whose path no realpath leads to the state directory.
	ASSERT_EQ(::symlink((dir_ + "/state").c_str(), (d + "/statelink").c_str()), 0);
	ASSERT_EQ(::mkdir((d + "/bind").c_str(), 0755), 0);
	struct Unmount {
		std::string at;
		bool on;
		~Unmount()
		{
			if (on)
				::umount2(at.c_str(), MNT_DETACH);
		}
	} bind{d + "/bind", ::mount((dir_ + "/state").c_str(), (d + "/bind").c_str(), nullptr, MS_BIND, nullptr) == 0};
	// The journal of sda1 (a snapshot with tracking makes it).
	Outcome st = ctl({"--json", "start", "sda1"});
	ASSERT_EQ(st.exit, 0) << st.err;
	ASSERT_EQ(ctl({"stop", std::to_string(st.json().value("id", (int64_t)0))}).exit, 0);
	std::string journal;
	Json status = ctl({"--json", "status"}).json();
	for (const Json &j : status.at("journals"))
		if (j.value("device", std::string()) == "sda1")
			journal = j.value("path", std::string());
	ASSERT_FALSE(journal.empty());

	struct Case {
		const char *what;
		std::string image;
		std::vector<std::string> extra;
		bool run;
		const char *says;
	};
	const Case cases[] = {
		{"device node", d + "/null.img", {}, have_node, "not a regular file"},
		{"device node, forced", d + "/null.img", {"--force"}, have_node, "not a regular file"},
		{"fifo", d + "/fifo.img", {"--force"}, true, "not a regular file"},
		{"directory", d + "/adir.img", {"--force"}, true, "not a regular file"},
		{"symlink", d + "/link.img", {"--force"}, true, "symbolic link"},
		{"existing image", d + "/old.img", {}, true, "exists; give --force"},
		{"the journal", journal, {"--force"}, true, "state directory"},
		{"in the state directory", dir_ + "/state/new.img", {}, true, "state directory"},
		{"through a symlink", d + "/statelink/journals/new.img", {}, true, "state directory"},
		{"in a bind mount of it", d + "/bind/new.img", {}, bind.on, "state directory"},
		{"below a bind mount of it", d + "/bind/journals/new.img", {}, bind.on, "state directory"},
		{"missing directory", d + "/none/x.img", {}, true, "no directory"},
		{"read-only directory", ro + "/x.img", {}, have_ro, "x.img"},
	};
	std::string journal_before = file_text(journal).substr(0, 64);
	for (const Case &c : cases) {
		if (!c.run)
			continue;
		std::vector<std::string> names_before = names(d);
		std::string text_before = file_text(d + "/old.img") + file_text(d + "/target");
		std::vector<std::string> args = {"backup", "full", "sda1", c.image};
		args.insert(args.end(), c.extra.begin(), c.extra.end());
		Outcome r = ctl(args);
		EXPECT_EQ(r.exit, 4) << c.what << ": " << r.err;
		EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
		EXPECT_EQ(lines(r.err), 1u) << r.err;
		EXPECT_EQ(names(d), names_before) << c.what << ": the directory changed";
		EXPECT_EQ(file_text(d + "/old.img") + file_text(d + "/target"), text_before) << c.what;
		EXPECT_TRUE(names(ro).empty()) << c.what;
		EXPECT_EQ(ctl({"--json", "list"}).json().at("sessions").size(), 0u) << c.what << ": a snapshot was taken";
	}
	struct stat sb;
	if (have_node) {
		ASSERT_EQ(::stat((d + "/null.img").c_str(), &sb), 0);
		EXPECT_TRUE(S_ISCHR(sb.st_mode));
	}
	EXPECT_EQ(file_text(journal).substr(0, 64), journal_before);
	EXPECT_EQ(ctl({"status"}).exit, 0);
	// Nor does a backing file go there.
	for (const std::string &b : {dir_ + "/state/journals/cow", d + "/statelink/sessions/cow", d + "/bind/cow"}) {
		if (b.find("/bind/") != std::string::npos && !bind.on)
			continue;
		Outcome r = ctl({"start", "sda1", "--backing", b});
		EXPECT_EQ(r.exit, 4) << b << ": " << r.err;
		EXPECT_NE(r.err.find("state directory"), std::string::npos) << b << ": " << r.err;
		EXPECT_EQ(ctl({"--json", "list"}).json().at("sessions").size(), 0u) << b << ": a snapshot was taken";
	}
	for (const Json &j : ctl({"--json", "status"}).json().at("journals"))
		EXPECT_EQ(j.value("path", std::string()).find(d), std::string::npos);

	// --force replaces a regular file, and only then is the image complete.
	Outcome f = ctl({"--json", "backup", "full", "sda1", d + "/old.img", "--force"});
	EXPECT_EQ(f.exit, 0) << f.err;
	ASSERT_EQ(::stat((d + "/old.img").c_str(), &sb), 0);
	EXPECT_EQ(sb.st_size, 768ll << 20);
	EXPECT_TRUE(std::filesystem::exists(d + "/old.img.zsnmeta"));
	if (have_ro && ::geteuid() == 0) {
		int fd = ::open(ro.c_str(), O_RDONLY | O_DIRECTORY);
		int flags = 0;
		if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
			flags &= ~FS_IMMUTABLE_FL;
			::ioctl(fd, FS_IOC_SETFLAGS, &flags);
		}
		::close(fd);
	}
}

// A base is checked against its metadata as it is copied: one flipped byte,
// or another image's metadata, and the incremental is refused naming the
// chunk, with no new image.
TEST_F(ModelDaemon, TamperedOrMismatchedBaseIsRefused)
{
	const std::string a = dir_ + "/a.img", b = dir_ + "/b.img";
	ASSERT_EQ(ctl({"backup", "full", "sda1", a}).exit, 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	ASSERT_EQ(ctl({"backup", "full", "sda1", b}).exit, 0);
	auto copy = [](const std::string &from, const std::string &to) {
		std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
	};
	// Tampered: a copy of a with one byte of chunk 5 flipped.
	const std::string t = dir_ + "/tampered.img";
	copy(a, t);
	copy(a + ".zsnmeta", t + ".zsnmeta");
	flip_byte(t, 5 * (4 << 20) + 4097);
	// Mismatched: b's data under a's metadata.
	const std::string m = dir_ + "/mismatched.img";
	copy(b, m);
	copy(a + ".zsnmeta", m + ".zsnmeta");
	struct Case {
		std::string base;
		const char *says;
	};
	for (const Case &c : {Case{t, "chunk 5 "}, Case{m, "chunk "}}) {
		const std::string out = dir_ + "/from-bad.img";
		Outcome r = ctl({"backup", "incremental", "sda1", out, "--base", c.base});
		EXPECT_EQ(r.exit, 4) << c.base << ": " << r.err;
		EXPECT_NE(r.err.find("does not match its metadata"), std::string::npos) << r.err;
		EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
		EXPECT_FALSE(std::filesystem::exists(out));
		for (const std::string &n : names(dir_))
			EXPECT_EQ(n.find("from-bad"), std::string::npos) << n << " left behind";
		EXPECT_EQ(ctl({"--json", "list"}).json().at("sessions").size(), 0u) << "refused after a snapshot was taken";
	}
	// The good base still serves.
	Outcome ok = ctl({"backup", "incremental", "sda1", dir_ + "/from-a.img", "--base", a});
	EXPECT_EQ(ok.exit, 0) << ok.err;

	// verify says the same without a daemon: every chunk that differs.
	Outcome va = zsnctl({"verify", a, "--socket", "/nonexistent/sock"});
	EXPECT_EQ(va.exit, 0) << va.err;
	EXPECT_NE(va.out.find("all 192 chunks match"), std::string::npos) << va.out;
	EXPECT_EQ(zsnctl({"verify", dir_ + "/from-a.img"}).exit, 0);
	Outcome vt = zsnctl({"--json", "verify", t});
	EXPECT_EQ(vt.exit, 4) << vt.err;
	EXPECT_NE(vt.err.find("1 of 192 chunks differs (5)"), std::string::npos) << vt.err;
	Json vj = vt.json();
	EXPECT_FALSE(vj.value("ok", true));
	ASSERT_EQ(vj.at("differing_chunks").size(), 1u);
	EXPECT_EQ(vj.at("differing_chunks")[0].value("chunk", -1), 5);
	EXPECT_EQ(zsnctl({"verify", dir_ + "/none.img"}).exit, 4);
}

// Every field of the metadata is under its checksum: a journal position
// taken from another image's metadata would give a wrong incremental, so
// it is refused, by verify and as a base; a field of the wrong type is bad
// input named by its field. Metadata of the older format, whose checksum
// covers the chunk list alone, still serves.
TEST_F(ModelDaemon, MetadataFieldsAreUnderItsChecksum)
{
	const std::string a = dir_ + "/meta-a.img", b = dir_ + "/meta-b.img";
	ASSERT_EQ(ctl({"backup", "full", "sda1", a}).exit, 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	ASSERT_EQ(ctl({"backup", "full", "sda1", b}).exit, 0);
	const Json ma = Json::parse(file_text(a + ".zsnmeta")), mb = Json::parse(file_text(b + ".zsnmeta"));
	ASSERT_NE(ma.at("journal_begin"), mb.at("journal_begin"));
	struct Case {
		const char *what;
		std::function<void(Json &)> edit;
		const char *says;
	};
	const Case cases[] = {
		{"journal_begin of another image", [&](Json &j) { j["journal_begin"] = mb.at("journal_begin"); },
		 "meta_checksum"},
		{"snapshot_time of another image", [&](Json &j) { j["snapshot_time"] = mb.at("snapshot_time"); },
		 "meta_checksum"},
		{"device renamed", [](Json &j) { j["device"] = "sda2"; }, "meta_checksum"},
		{"a field added", [](Json &j) { j["note"] = "x"; }, "unknown field \"note\""},
		{"number as text", [](Json &j) { j["major"] = "8"; }, "field \"major\" must be"},
		{"text as number", [](Json &j) { j["journal_uuid"] = 7; }, "field \"journal_uuid\" must be"},
		{"negative size", [](Json &j) { j["size"] = -1; }, "field \"size\" must be"},
		{"chunk list of numbers", [](Json &j) { j["chunk_sums"][0] = 1; }, "field \"chunk_sums\" must be"},
	};
	const std::string t = dir_ + "/meta-t.img";
	std::filesystem::copy_file(a, t, std::filesystem::copy_options::overwrite_existing);
	for (const Case &c : cases) {
		Json j = ma;
		c.edit(j);
		write_file(t + ".zsnmeta", j.dump(1));
		Outcome v = zsnctl({"verify", t});
		EXPECT_EQ(v.exit, 4) << c.what << ": " << v.err;
		EXPECT_NE(v.err.find(c.says), std::string::npos) << c.what << ": " << v.err;
		EXPECT_EQ(v.err.find("internal"), std::string::npos) << v.err;
		Outcome r = ctl({"backup", "incremental", "sda1", dir_ + "/meta-i.img", "--base", t});
		EXPECT_EQ(r.exit, 4) << c.what << ": " << r.err;
		EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
		EXPECT_FALSE(std::filesystem::exists(dir_ + "/meta-i.img"));
	}
	// The older format: no meta_checksum, the chunk list under checksum.
	Json old = ma;
	old["format"] = "zsnctl-image-1";
	old.erase("meta_checksum");
	write_file(t + ".zsnmeta", old.dump(1));
	Outcome v = zsnctl({"verify", t});
	EXPECT_EQ(v.exit, 0) << v.err;
	Outcome r = ctl({"backup", "incremental", "sda1", dir_ + "/meta-i.img", "--base", t});
	EXPECT_EQ(r.exit, 0) << r.err;
	EXPECT_EQ(zsnctl({"verify", dir_ + "/meta-i.img"}).exit, 0);
	old["chunk_sums"][1] = old["chunk_sums"][0];
	write_file(t + ".zsnmeta", old.dump(1));
	EXPECT_EQ(zsnctl({"verify", t}).exit, 4);
}

// A base from a snapshot without tracking cannot start an incremental.
TEST_F(ModelDaemon, BaseWithoutTrackingNeedsAFullBackup)
{
	Outcome s = ctl({"--json", "start", "sda1", "--no-tracking"});
	ASSERT_EQ(s.exit, 0) << s.err;
	std::string id = std::to_string(s.json().value("id", (int64_t)0));
	const std::string base = dir_ + "/untracked.img";
	// The full backup of an untracked session succeeds. What it lacks shows only when the image is
	// to serve as a base.
	ASSERT_EQ(ctl({"backup", "full", "sda1", base, "--session", id}).exit, 0);
	ASSERT_EQ(ctl({"stop", id}).exit, 0);
	Outcome r = ctl({"backup", "incremental", "sda1", dir_ + "/u2.img", "--base", base});
	// 5 is kept for "take a full backup first", apart from the 4 of bad input, so a script can
	// react to it.
	EXPECT_EQ(r.exit, 5) << r.err;
	EXPECT_NE(r.err.find("without change tracking"), std::string::npos) << r.err;
}

// An image of `size` bytes as a backup lays it out, with its metadata:
// random bytes, but chunk 1 all zeros (a hole) when there is one.
void make_image(const std::string &path, uint64_t size)
{
	using namespace zsn::agent;
	std::vector<uint8_t> data(size);
	// A fixed seed gives the same image at each run. The unsigned arithmetic wraps at 2^32 by
	// definition, and the top byte is used because the low bits of such a generator repeat after a
	// few steps.
	uint32_t x = 12345;
	for (uint8_t &b : data) {
		x = x * 1103515245u + 12345u;
		b = (uint8_t)(x >> 24);
	}
	// The end is clipped to the image's size, so an image that stops inside chunk 1 is not written
	// past. With 8400896 bytes the zeros run from 4194304 up to 8388608.
	if (size > kImageChunk)
		std::fill(data.begin() + kImageChunk, data.begin() + std::min<uint64_t>(size, 2 * kImageChunk), 0);
	ImageMeta m;
	m.kind = "full";
	m.device = "sdz1";
	m.size = size;
	// The last chunk may be short and is hashed at its true length: 8400896 bytes give pieces of
	// 4194304, 4194304 and 12288.
	for (uint64_t off = 0; off < size; off += kImageChunk)
		m.chunk_sums.push_back(Sha256::hex(Sha256::of(data.data() + off, std::min<uint64_t>(kImageChunk, size - off))));
	m.checksum = tree_checksum(m.chunk_sums);
	int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fd, 0);
	for (uint64_t off = 0; off < size; off += kImageChunk) {
		size_t len = (size_t)std::min<uint64_t>(kImageChunk, size - off);
		// Chunks of zeros are not written, which leaves the hole that a sparse image has there.
		if (!all_zero(data.data() + off, len)) {
			ASSERT_EQ(::pwrite(fd, data.data() + off, len, (off_t)off), (ssize_t)len);
		}
	}
	// Sets the full length even when the last chunk was skipped as zeros; the file would otherwise
	// end at the last byte written.
	ASSERT_EQ(::ftruncate(fd, (off_t)size), 0);
	::close(fd);
	write_file(meta_path_of(path), json_text(m.to_json(), 1));
}

// A file of `size` bytes of `fill`, standing in for a device.
void make_target(const std::string &path, uint64_t size, char fill)
{
	// Real bytes instead of a hole, so that what a restore wrote, or left alone, can be told from
	// the fill.
	write_file(path, std::string(size, fill));
}

// Nothing is written while anything is wrong: the target (a file standing
// in for a device) keeps every byte. A block device in use, and one the
// driver intercepts, are refused the same way (the VM suite and the
// daemon's tests show those).
TEST(ZsnctlRestore, RefusalsLeaveTheTargetAsItWas)
{
	const std::string d = temp_dir("zsnctl-restore");
	ASSERT_FALSE(d.empty());
	const uint64_t size = 2 * (4u << 20) + 12288;
	const std::string img = d + "/a.img";
	make_image(img, size);
	// One byte of chunk 2 flipped; an image without its metadata.
	const std::string tampered = d + "/tampered.img", bare = d + "/bare.img";
	std::filesystem::copy_file(img, tampered);
	std::filesystem::copy_file(img + ".zsnmeta", tampered + ".zsnmeta");
	flip_byte(tampered, 2 * (4 << 20) + 100);
	std::filesystem::copy_file(img, bare);
	const std::string target = d + "/target", small = d + "/small";
	make_target(target, size + 4096, 'x');
	make_target(small, size - 512, 'y');
	ASSERT_EQ(::mkdir((d + "/adir").c_str(), 0755), 0);
	ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);

	struct Case {
		const char *what;
		std::vector<std::string> args;
		int exit;
		std::vector<std::string> says;
	};
	const std::string nosock = d + "/no-daemon.sock";
	const Case cases[] = {
		{"no --force", {"restore", img, target}, 2, {"give --force"}},
		{"too small", {"restore", img, small, "--force"}, 4,
		 {"(" + std::to_string(size - 512) + " bytes)", "(" + std::to_string(size) + " bytes)"}},
		{"tampered image", {"restore", tampered, target, "--force"}, 4,
		 {"does not match its metadata: 1 of 3 chunks differs (2)", "is unchanged"}},
		{"no metadata", {"restore", bare, target, "--force"}, 4, {"bare.img.zsnmeta is missing"}},
		{"directory", {"restore", img, d + "/adir", "--force"}, 4, {"is a directory"}},
		{"fifo", {"restore", img, d + "/fifo", "--force"}, 4, {"neither a block device nor a regular file"}},
		{"missing target", {"restore", img, d + "/none", "--force"}, 4, {"No such file"}},
		{"the image itself", {"restore", img, img, "--force"}, 4, {"itself"}},
		{"its metadata", {"restore", img, img + ".zsnmeta", "--force"}, 4, {"itself"}},
		{"no image", {"restore", d + "/none.img", target, "--force"}, 4, {"not found"}},
	};
	const std::string before = file_text(target) + file_text(small) + file_text(img);
	for (const Case &c : cases) {
		std::vector<std::string> args = c.args;
		args.insert(args.end(), {"--socket", nosock});
		Outcome r = zsnctl(args);
		EXPECT_EQ(r.exit, c.exit) << c.what << ": " << r.err;
		for (const std::string &say : c.says)
			EXPECT_NE(r.err.find(say), std::string::npos) << c.what << ": " << r.err;
		EXPECT_EQ(lines(r.err), 1u) << r.err;
		EXPECT_TRUE(file_text(target) + file_text(small) + file_text(img) == before) << c.what << ": written";
		EXPECT_FALSE(std::filesystem::exists(d + "/none")) << c.what;
		args.insert(args.begin(), "--json");
		r = zsnctl(args);
		EXPECT_FALSE(r.json().value("ok", true)) << c.what;
		EXPECT_EQ(r.json().value("exit", 0), c.exit) << c.what;
	}
	std::error_code ec;
	std::filesystem::remove_all(d, ec);
}

// A restore writes every byte of the image, its holes as zeros, reads
// them back and checks them; what lies beyond the image stays.
TEST(ZsnctlRestore, TargetHoldsTheImageAndTheRestAsItWas)
{
	const std::string d = temp_dir("zsnctl-restore");
	ASSERT_FALSE(d.empty());
	const uint64_t size = 2 * (4u << 20) + 12288;
	const std::string img = d + "/a.img", target = d + "/target";
	make_image(img, size);
	// The fill is not zero on purpose. A restore that skipped the image's hole would leave 0xaa in
	// chunk 1, and the comparison below would find it.
	make_target(target, size + 8192, '\xaa');
	Outcome r = zsnctl({"--json", "restore", img, target, "--force", "--socket", d + "/no-daemon.sock"});
	ASSERT_EQ(r.exit, 0) << r.err;
	Json j = r.json();
	EXPECT_TRUE(j.value("ok", false));
	EXPECT_TRUE(j.value("verified", false));
	EXPECT_EQ(j.value("bytes", (int64_t)0), (int64_t)size);
	EXPECT_EQ(j.value("device_bytes", (int64_t)0), (int64_t)size + 8192);
	EXPECT_EQ(j.value("chunks", 0), 3);
	std::string got = file_text(target), want = file_text(img);
	ASSERT_EQ(got.size(), size + 8192);
	EXPECT_TRUE(got.compare(0, size, want) == 0) << "the target is not the image";
	EXPECT_EQ(got.substr(size), std::string(8192, '\xaa'));
	// Again, quietly: nothing on stdout, and a target exactly the size.
	ASSERT_EQ(::truncate(target.c_str(), (off_t)size), 0);
	// The target has just been cut to the image's size, the smallest that can hold it, so an exact
	// fit has to be accepted.
	r = zsnctl({"-q", "restore", img, target, "--force"});
	EXPECT_EQ(r.exit, 0) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(file_text(target) == want);
	std::error_code ec;
	std::filesystem::remove_all(d, ec);
}

// Onto a regular file the image's holes stay holes, punched where the file
// held data. --salvage writes what verifies, leaves the rest as it was,
// names it and exits 4; without it nothing is written.
TEST(ZsnctlRestore, HolesStayHolesAndSalvageWritesWhatVerifies)
{
	const std::string d = temp_dir("zsnctl-restore");
	ASSERT_FALSE(d.empty());
	const uint64_t chunk = 4u << 20, size = 3 * chunk + 12288;   // chunk 1 is all zeros
	const std::string img = d + "/a.img", target = d + "/target";
	make_image(img, size);
	make_target(target, size, 'x');
	auto allocated = [](const std::string &p) {
		struct stat st {};
		::stat(p.c_str(), &st);
		return (uint64_t)st.st_blocks * 512;
	};
	ASSERT_GE(allocated(target), size);
	Outcome r = zsnctl({"restore", img, target, "--force", "--socket", d + "/no-daemon.sock"});
	ASSERT_EQ(r.exit, 0) << r.err;
	EXPECT_TRUE(file_text(target) == file_text(img));
	EXPECT_LE(allocated(target), size - chunk + 65536) << "the zero chunk was written out";

	// Chunk 2 damaged.
	const std::string bad = d + "/bad.img";
	std::filesystem::copy_file(img, bad);
	std::filesystem::copy_file(img + ".zsnmeta", bad + ".zsnmeta");
	flip_byte(bad, 2 * chunk + 100);
	make_target(target, size, 'x');
	r = zsnctl({"--json", "restore", bad, target, "--force", "--salvage", "--socket", d + "/no-daemon.sock"});
	EXPECT_EQ(r.exit, 4) << r.err;
	EXPECT_NE(r.err.find("3 chunks written and verified"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("1 of 4 chunks differs (2)"), std::string::npos) << r.err;
	Json j = r.json();
	EXPECT_FALSE(j.value("ok", true));
	EXPECT_EQ(j.value("exit", 0), 4);
	EXPECT_EQ(j.value("chunks_written", 0), 3);
	ASSERT_EQ(j.at("differing_chunks").size(), 1u);
	EXPECT_EQ(j.at("differing_chunks")[0].value("chunk", -1), 2);
	std::string got = file_text(target), want = file_text(img);
	ASSERT_EQ(got.size(), size);
	EXPECT_TRUE(got.compare(0, 2 * chunk, want, 0, 2 * chunk) == 0) << "chunks 0 and 1 not restored";
	EXPECT_TRUE(got.substr(2 * chunk, chunk) == std::string(chunk, 'x')) << "the damaged chunk was written";
	EXPECT_TRUE(got.compare(3 * chunk, std::string::npos, want, 3 * chunk) == 0) << "chunk 3 not restored";
	std::error_code ec;
	std::filesystem::remove_all(d, ec);
}

// Whether the first `n` bytes of two files are equal, read piece by piece.
bool same_bytes(const std::string &a, const std::string &b, uint64_t n)
{
	int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
	bool same = fa >= 0 && fb >= 0;
	// Pieces of 1 MiB, so that comparing images of 768 MiB does not take their size in memory.
	std::vector<char> ba(1 << 20), bb(1 << 20);
	for (uint64_t off = 0; same && off < n; off += ba.size()) {
		size_t len = (size_t)std::min<uint64_t>(ba.size(), n - off);
		// A read that comes back short counts as a difference, so a file with fewer than n bytes
		// is not equal.
		same = ::pread(fa, ba.data(), len, (off_t)off) == (ssize_t)len &&
		       ::pread(fb, bb.data(), len, (off_t)off) == (ssize_t)len && std::memcmp(ba.data(), bb.data(), len) == 0;
	}
	::close(fa);
	::close(fb);
	return same;
}

// A sparse file of `size` bytes.
void make_sparse(const std::string &path, uint64_t size)
{
	// Creating the file empty and then extending it leaves one large hole with no data blocks,
	// which the interrupted restore uses to see the first write.
	write_file(path, "");
	ASSERT_EQ(::truncate(path.c_str(), (off_t)size), 0);
}

// A full backup restored: the target equals the image and verifies; a
// restore cut by SIGINT says how far it got and fails.
TEST_F(ModelDaemon, RestoreOfAFullBackup)
{
	const std::string img = dir_ + "/for-restore.img", target = dir_ + "/restored";
	ASSERT_EQ(ctl({"backup", "full", "sda1", img}).exit, 0);
	const uint64_t size = std::filesystem::file_size(img);
	make_sparse(target, size);
	Outcome r = zsnctl({"restore", img, target, "--force"});
	ASSERT_EQ(r.exit, 0) << r.err;
	EXPECT_NE(r.out.find("read back and verified: all 192 chunks match"), std::string::npos) << r.out;
	EXPECT_EQ(std::filesystem::file_size(target), size);
	EXPECT_TRUE(same_bytes(target, img, size)) << "the restored file is not the image";

	// Interrupted once writing has begun (the sparse target gets blocks).
	const std::string cut = dir_ + "/cut-restore";
	make_sparse(cut, size);
	int o, e;
	pid_t pid = spawn({"restore", img, cut, "--force"}, &o, &e);
	struct stat st {};
	// The block count stays 0 while the file is one hole, so the first other value means data has
	// arrived. Asking for the child without waiting keeps the loop from outlasting a restore that
	// ends early.
	while (::stat(cut.c_str(), &st) == 0 && st.st_blocks == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	::kill(pid, SIGINT);
	r = finish(pid, o, e);
	EXPECT_EQ(r.exit, 6) << r.err;
	EXPECT_NE(r.err.find("restore interrupted"), std::string::npos) << r.err;
	// Either message is right: the signal may land while the image is being written or while it is
	// being read back.
	EXPECT_TRUE(r.err.find("is partly written") != std::string::npos ||
		    r.err.find("written but not verified") != std::string::npos)
		<< r.err;
	EXPECT_EQ(lines(r.err), 1u) << r.err;
	// These files are large and the directory lives until the suite ends, so they are removed
	// here.
	std::filesystem::remove(target);
	std::filesystem::remove(cut);
	std::filesystem::remove(img);
	std::filesystem::remove(img + ".zsnmeta");
}

// Two backups to one path at once: one makes the image with its metadata,
// the other is refused; no temporary file is left.
TEST_F(ModelDaemon, TwoBackupsToOnePath)
{
	const std::string img = dir_ + "/same.img";
	int o1, e1, o2, e2;
	pid_t p1 = spawn({"backup", "full", "sda1", img, "--socket", sock_}, &o1, &e1);
	pid_t p2 = spawn({"backup", "full", "sda1", img, "--socket", sock_}, &o2, &e2);
	Outcome r1 = finish(p1, o1, e1), r2 = finish(p2, o2, e2);
	EXPECT_EQ((r1.exit == 0) + (r2.exit == 0), 1) << r1.err << " / " << r2.err;
	const Outcome &lost = r1.exit == 0 ? r2 : r1;
	// Busy while the other writes it (try later), bad input once it exists.
	if (lost.err.find("another backup is writing it") != std::string::npos)
		EXPECT_EQ(lost.exit, 7) << lost.err;
	else
		EXPECT_TRUE(lost.exit == 4 && lost.err.find("exists; give --force") != std::string::npos) << lost.err;
	EXPECT_TRUE(std::filesystem::exists(img));
	EXPECT_TRUE(std::filesystem::exists(img + ".zsnmeta"));
	for (const std::string &n : names(dir_))
		EXPECT_EQ(n.find("zsn-partial"), std::string::npos) << n << " left behind";
	EXPECT_EQ(ctl({"--json", "list"}).json().at("sessions").size(), 0u);
}

// Values on the socket are checked as the command line checks them: an id
// that does not fit is refused, not cut to another session's id; a number
// out of range and text that is not UTF-8 are refused.
TEST_F(ModelDaemon, RequestValuesAreChecked)
{
	Outcome s = ctl({"--json", "start", "sda1"});
	ASSERT_EQ(s.exit, 0) << s.err;
	int64_t id = s.json().value("id", (int64_t)0);
	// Speaks to the daemon directly, past the checks zsnctl makes on its own command line. A
	// request is one line; the reply is read until the daemon closes the connection.
	auto raw = [&](const std::string &line) {
		int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
		sockaddr_un a{};
		a.sun_family = AF_UNIX;
		std::strcpy(a.sun_path, sock_.c_str());
		EXPECT_EQ(::connect(fd, (sockaddr *)&a, sizeof(a)), 0);
		std::string l = line + "\n";
		EXPECT_EQ(::write(fd, l.data(), l.size()), (ssize_t)l.size());
		std::string reply;
		char buf[4096];
		ssize_t n;
		while ((n = ::read(fd, buf, sizeof(buf))) > 0)
			reply.append(buf, (size_t)n);
		::close(fd);
		return reply;
	};
	// The bad ids are built from the one that is running, so that a careless conversion would
	// reach it: id + 2^32 cut to 32 bits, id.5 cut to a whole number, and the id as text. A
	// request wrongly accepted would stop the session, which the list below shows.
	const std::string cases[] = {
		"{\"cmd\":\"stop\",\"args\":{\"id\":" + std::to_string(id + (1ll << 32)) + "}}",
		"{\"cmd\":\"stop\",\"args\":{\"id\":1e400}}",
		"{\"cmd\":\"stop\",\"args\":{\"id\":" + std::to_string(id) + ".5}}",
		"{\"cmd\":\"stop\",\"args\":{\"id\":\"" + std::to_string(id) + "\"}}",
		"{\"cmd\":\"records\",\"args\":{\"device\":\"sd\xff\xfe\"}}",
		"{\"cmd\":\"start\",\"args\":{\"device\":\"sda1\",\"tracking\":\"no\"}}",
		"{\"cmd\":\"list\",\"args\":[]}",
		"[\"stop\"]",
	};
	for (const std::string &c : cases) {
		std::string reply = raw(c);
		ASSERT_FALSE(reply.empty()) << c;
		Json j = Json::parse(reply.substr(0, reply.find('\n')));
		EXPECT_FALSE(j.value("ok", (bool)(true))) << c;
		EXPECT_EQ(j.value("exit", (int64_t)0), 2) << c << ": " << reply;
		// The unreadable bytes must not come back in the error text, which would make the reply
		// itself invalid.
		EXPECT_EQ(reply.find('\xff'), std::string::npos) << "invalid text echoed";
	}
	Outcome l = ctl({"--json", "list"});
	ASSERT_EQ(l.json().at("sessions").size(), 1u) << "a refused request stopped a session";
	EXPECT_EQ(l.json().at("sessions")[0].value("id", (int64_t)0), id);
	EXPECT_EQ(ctl({"stop", std::to_string(id)}).exit, 0);
}

// Connections that never send a request cannot lock others out.
TEST_F(ModelDaemon, ConnectionFloodLeavesStatusAnswering)
{
	rlimit rl{};
	::getrlimit(RLIMIT_NOFILE, &rl);
	rlimit more = rl;
	// Raises the limit on open files up to what the system allows, with 4096 as the most; the old
	// value is put back at the end.
	more.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
	::setrlimit(RLIMIT_NOFILE, &more);
	// 64 descriptors stay free for the test's own pipes and files. A limit of 4096 gives the full
	// 2000 connections, one of 1024 gives 960.
	size_t want = std::min<size_t>(2000, more.rlim_cur - 64);
	std::vector<int> fds;
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	std::strcpy(a.sun_path, sock_.c_str());
	for (size_t i = 0; i < want; i++) {
		// Non-blocking, because a connect to a full backlog would otherwise sleep. It gives EAGAIN
		// instead, which the loop takes as part of the flood.
		int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
		if (fd < 0)
			break;
		fds.push_back(fd);
		if (::connect(fd, (sockaddr *)&a, sizeof(a)) != 0 && errno != EAGAIN)
			break;
		if (i % 3 == 0)
			(void)!::write(fd, "{\"cmd\":", 7);   // a request that never ends
	}
	EXPECT_GT(fds.size(), 500u);
	for (int i = 0; i < 3; i++) {
		// Asked while all the connections are still open, and several times, so that one lucky
		// answer does not pass.
		Outcome st = ctl({"--json", "status"});
		EXPECT_EQ(st.exit, 0) << st.err;
	}
	for (int fd : fds)
		::close(fd);
	::setrlimit(RLIMIT_NOFILE, &rl);
	EXPECT_EQ(ctl({"status"}).exit, 0);
}

// The driver gives a stopped session's id to the next one at once. A name,
// or the id pinned with the serial, of the stopped session reaches no other
// session, for every command that takes one, and after a daemon restart
// too: the serials go on from the state directory.
TEST(ZsnctlDaemon, StaleNamesAndSerialsReachNoOtherSession)
{
	std::string dir = temp_dir("zsnctl-names");
	const std::string sock = dir + "/d.sock", state = dir + "/state";
	auto ctl = [&](std::vector<std::string> args) {
		args.push_back("--socket");
		args.push_back(sock);
		return zsnctl(args);
	};
	auto start = [&](std::vector<std::string> extra) {
		std::vector<std::string> args = {"--json", "start", "sda1", "--no-tracking"};
		args.insert(args.end(), extra.begin(), extra.end());
		Outcome s = ctl(args);
		EXPECT_EQ(s.exit, 0) << s.err;
		return s.json();
	};
	DaemonProcess d;
	ASSERT_TRUE(d.start(sock, state));
	Json old = start({});
	const std::string id = std::to_string(old.value("id", 0)), old_name = old.value("name", std::string());
	const uint64_t old_serial = old.value("serial", (uint64_t)0);
	EXPECT_EQ(old_name, "sda1-" + std::to_string(old_serial));
	Outcome st = ctl({"--json", "stop", old_name});
	ASSERT_EQ(st.exit, 0) << st.err;
	EXPECT_EQ(st.json().value("serial", (uint64_t)0), old_serial);
	Json now = start({});
	ASSERT_EQ(std::to_string(now.value("id", 0)), id) << "the driver gave another id: nothing to prove";
	const uint64_t serial = now.value("serial", (uint64_t)0);
	EXPECT_GT(serial, old_serial);

	const std::string pinned = id + "@" + std::to_string(old_serial);
	struct Case {
		std::vector<std::string> args;
		const char *says;
	};
	const Case cases[] = {
		{{"stop", old_name}, "no session named"},
		{{"stop", pinned}, "is now session sda1-"},
		{{"stop", "zsn" + pinned}, "is now session sda1-"},
		{{"exec", old_name, "true"}, "no session named"},
		{{"status", pinned}, "the session you named was stopped"},
		{{"exec", pinned, "true"}, "the session you named was stopped"},
		{{"backup", "full", "sda1", dir + "/stale.img", "--session", old_name}, "no session named"},
		{{"backup", "incremental", "sda1", dir + "/stale.img", "--base", dir + "/none.img", "--session", pinned},
		 "the session you named was stopped"},
	};
	for (const Case &c : cases) {
		Outcome r = ctl(c.args);
		EXPECT_EQ(r.exit, 8) << c.args[0] << " " << c.args[1] << ": " << r.err;
		EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
		EXPECT_EQ(lines(r.err), 1u) << r.err;
		Outcome l = ctl({"--json", "list"});
		ASSERT_EQ(l.json().at("sessions").size(), 1u) << c.args[0] << " " << c.args[1] << " reached zsn" << id;
		EXPECT_EQ(l.json().at("sessions")[0].value("serial", (uint64_t)0), serial);
	}
	EXPECT_FALSE(std::filesystem::exists(dir + "/stale.img"));
	// What never was is bad input (4), as an unknown id is; what was and
	// stopped is gone (8, above).
	const uint64_t unused = serial + 1000;
	const Case never[] = {
		{{"stop", "99"}, "no session zsn99"},
		{{"stop", "weekly"}, "no session had that name"},
		{{"stop", "sda1-" + std::to_string(unused)}, "no session had that name"},
		{{"stop", id + "@" + std::to_string(unused)}, "no session was given serial"},
		{{"stop", "99@" + std::to_string(unused)}, "no session was given serial"},
		{{"exec", old_name + "x", "true"}, "no session had that name"},
	};
	for (const Case &c : never) {
		Outcome r = ctl(c.args);
		EXPECT_EQ(r.exit, 4) << c.args[0] << " " << c.args[1] << ": " << r.err;
		EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
		EXPECT_EQ(ctl({"--json", "list"}).json().at("sessions").size(), 1u);
	}
	// The right pin serves; a name the user gives is one running session's.
	EXPECT_EQ(ctl({"exec", id + "@" + std::to_string(serial), "true"}).exit, 0);
	Json named = start({"--name", "nightly"});
	EXPECT_EQ(named.value("name", std::string()), "nightly");
	Outcome twice = ctl({"start", "sda1", "--no-tracking", "--name", "nightly"});
	EXPECT_EQ(twice.exit, 4) << twice.err;
	EXPECT_NE(twice.err.find("a session named nightly is running"), std::string::npos) << twice.err;
	Outcome lh = ctl({"list"});
	EXPECT_NE(lh.out.find(" nightly "), std::string::npos) << lh.out;
	Outcome sn = ctl({"--json", "status", "nightly"});
	ASSERT_EQ(sn.exit, 0) << sn.err;
	EXPECT_EQ(sn.json().at("session").value("serial", (uint64_t)0), named.value("serial", (uint64_t)0)) << sn.out;
	// A pin no session of that name ever had is bad input, not gone.
	EXPECT_EQ(ctl({"stop", "nightly@" + std::to_string(serial)}).exit, 4);
	EXPECT_EQ(ctl({"stop", "nightly@" + std::to_string(named.value("serial", (uint64_t)0))}).exit, 0);

	// A new daemon on the state directory: the model's sessions went with
	// the old one, and no serial is given again.
	d.stop(SIGKILL);
	ASSERT_TRUE(d.start(sock, state));
	EXPECT_EQ(ctl({"stop", now.value("name", std::string())}).exit, 8);
	Json after = start({});
	EXPECT_GT(after.value("serial", (uint64_t)0), named.value("serial", (uint64_t)0));
	EXPECT_EQ(ctl({"stop", std::to_string(after.value("id", 0)) + "@" + std::to_string(serial)}).exit, 8);
	EXPECT_EQ(ctl({"stop", after.value("name", std::string())}).exit, 0);
	d.stop();
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}

// After a restart every journal holds a break until its device's next
// snapshot: the summary says so with the journal, never "healthy" beside
// "broken".
TEST(ZsnctlDaemon, StatusSummaryAgreesWithTheJournals)
{
	std::string dir = temp_dir("zsnctl-status");
	const std::string sock = dir + "/d.sock", state = dir + "/state";
	DaemonProcess d;
	ASSERT_TRUE(d.start(sock, state));
	Outcome s = zsnctl({"--json", "start", "sda1", "--socket", sock});
	ASSERT_EQ(s.exit, 0) << s.err;
	ASSERT_EQ(zsnctl({"stop", std::to_string(s.json().value("id", 0)), "--socket", sock}).exit, 0);
	Outcome st = zsnctl({"status", "--socket", sock});
	EXPECT_NE(st.out.find("change tracking: healthy"), std::string::npos) << st.out;
	d.stop();
	ASSERT_TRUE(d.start(sock, state));
	st = zsnctl({"status", "--socket", sock});
	ASSERT_EQ(st.exit, 0) << st.err;
	EXPECT_NE(st.out.find("sda1 broken"), std::string::npos) << st.out;
	EXPECT_EQ(st.out.find("healthy"), std::string::npos) << st.out;
	EXPECT_NE(st.out.find("change tracking: BROKEN for sda1"), std::string::npos) << st.out;
	d.stop();
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}

TEST(ZsnctlDaemon, SecondDaemonOnOneStateDirIsRefused)
{
	std::string dir = temp_dir("zsnctl-lock");
	DaemonProcess first;
	ASSERT_TRUE(first.start(dir + "/one.sock", dir + "/state"));
	Outcome second = zsnctl_model({"daemon", "--socket", dir + "/two.sock", "--state-dir", dir + "/state"});
	EXPECT_EQ(second.exit, 3) << second.err;
	EXPECT_NE(second.err.find("another zsnctl daemon (pid " + std::to_string(first.pid) + ")"), std::string::npos)
		<< second.err;
	EXPECT_EQ(lines(second.err), 1u) << second.err;
	EXPECT_FALSE(std::filesystem::exists(dir + "/two.sock"));
	EXPECT_EQ(zsnctl({"status", "--socket", dir + "/one.sock"}).exit, 0);
	first.stop();
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}

// Backups of one device overlapping, as two cron jobs may: the second
// session's start must not freeze the device while the first session's
// worker is still to come (the writers of the model's filesystem would wait
// for that worker, and the start for them). Both end, each with its image.
// A watchdog kills everything that outlives its bound, so a hang fails.
TEST(ZsnctlDaemon, OverlappingBackupsOfOneDeviceBothEnd)
{
	std::string dir = temp_dir("zsnctl-overlap");
	const std::string sock = dir + "/d.sock";
	DaemonProcess d;
	ASSERT_TRUE(d.start(sock, dir + "/state", {"--quiet", "--writers", "2"}));
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		const std::string a = dir + "/a" + std::to_string(round) + ".img";
		const std::string b = dir + "/b" + std::to_string(round) + ".img";
		int o1, e1, o2, e2;
		pid_t p1 = spawn({"backup", "full", "sda1", a, "--socket", sock}, &o1, &e1);
		pid_t p2 = spawn({"backup", "full", "sda1", b, "--socket", sock}, &o2, &e2);
		std::mutex m;
		std::condition_variable cv;
		bool ended = false, killed = false;
		std::thread watchdog([&] {
			std::unique_lock<std::mutex> g(m);
			if (cv.wait_for(g, std::chrono::seconds(60), [&] { return ended; }))
				return;
			killed = true;
			::kill(p1, SIGKILL);
			::kill(p2, SIGKILL);
			::kill(d.pid, SIGKILL);
		});
		Outcome r1 = finish(p1, o1, e1), r2 = finish(p2, o2, e2);
		{
			std::lock_guard<std::mutex> g(m);
			ended = true;
		}
		cv.notify_all();
		watchdog.join();
		ASSERT_FALSE(killed) << "the overlapping backups did not end within 60 s";
		EXPECT_EQ(r1.exit, 0) << r1.err;
		EXPECT_EQ(r2.exit, 0) << r2.err;
		for (const std::string &img : {a, b}) {
			Outcome v = zsnctl({"verify", img});
			EXPECT_EQ(v.exit, 0) << img << ": " << v.err;
		}
	}
	Outcome l = zsnctl({"--json", "list", "--socket", sock});
	ASSERT_EQ(l.exit, 0) << l.err;
	EXPECT_EQ(l.json().at("sessions").size(), 0u);
	EXPECT_EQ(d.stop().exit, 0);
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}

// After kill -9 the next daemon on the state directory removes the partial
// image, the backing file and the model's scratch files the dead one left,
// and says so; an existing backing file is refused, never truncated.
TEST(ZsnctlDaemon, KilledDaemonsFilesAreRemovedAtTheNextStart)
{
	std::string dir = temp_dir("zsnctl-kill");
	const std::string sock = dir + "/d.sock", state = dir + "/state", img = dir + "/cut.img";
	DaemonProcess first;
	ASSERT_TRUE(first.start(sock, state));
	Outcome s = zsnctl({"--json", "start", "sda1", "--socket", sock});
	ASSERT_EQ(s.exit, 0) << s.err;
	std::string backing = s.json().value("backing_file", std::string());
	int o, e;
	pid_t client = spawn({"backup", "full", "sda1", img, "--socket", sock}, &o, &e);
	// The path of the partial image, or an empty string while there is none. The rest of its name
	// is not known beforehand, so it is found by its fixed part.
	auto partial = [&] {
		std::error_code ec;
		for (auto &f : std::filesystem::directory_iterator(dir, ec))
			if (f.path().filename().string().find("cut.img.zsn-partial-") != std::string::npos)
				return f.path().string();
		return std::string();
	};
	for (int i = 0; i < 400 && partial().empty(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	std::string left = partial();
	ASSERT_FALSE(left.empty()) << "no partial image seen";
	first.stop(SIGKILL);
	Outcome c = finish(client, o, e);
	// The client loses its daemon in mid-backup and must not report success.
	EXPECT_NE(c.exit, 0);
	// Both leftovers have to be there now; otherwise their absence after the next start would
	// prove nothing.
	EXPECT_TRUE(std::filesystem::exists(left));
	EXPECT_TRUE(std::filesystem::exists(backing));

	DaemonProcess second;
	ASSERT_TRUE(second.start(sock, state));
	EXPECT_FALSE(std::filesystem::exists(left)) << left;
	EXPECT_FALSE(std::filesystem::exists(backing)) << backing;
	// A file at a backing file's name is someone's: refused, left as it was.
	const std::string mine = dir + "/mine";
	// The backing file's name ends in the session's id, which is not known before the start.
	// Planting all 16 possible names makes sure that the start meets one of them.
	for (int i = 1; i <= 16; i++)
		write_file(mine + ".cow_zsn" + std::to_string(i), "keep");
	Outcome b = zsnctl({"start", "sda1", "--backing", mine, "--socket", sock});
	EXPECT_EQ(b.exit, 4) << b.err;
	EXPECT_NE(b.err.find("exists already"), std::string::npos) << b.err;
	for (int i = 1; i <= 16; i++)
		EXPECT_EQ(file_text(mine + ".cow_zsn" + std::to_string(i)), "keep");
	EXPECT_EQ(zsnctl({"--json", "list", "--socket", sock}).json().at("sessions").size(), 0u);
	// The removals were logged when the daemon started, but its stderr is read only now, at the
	// stop.
	Outcome d = second.stop();
	EXPECT_NE(d.err.find("removed partial image " + left), std::string::npos) << d.err;
	EXPECT_NE(d.err.find("removed backing file " + backing), std::string::npos) << d.err;
	EXPECT_NE(d.err.find("model scratch files"), std::string::npos) << d.err;
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}

// A daemon killed with -9 leaves its journal without the records since:
// the next daemon's incremental onto an image from before reads the whole
// snapshot, says why, writes only the chunks that differ from the base's
// digests, and gives the bytes of a full backup of the same snapshot.
TEST(ZsnctlDaemon, IncrementalAfterAKillReadsEverything)
{
	std::string dir = temp_dir("zsnctl-verified");
	const std::string sock = dir + "/d.sock", state = dir + "/state", base = dir + "/base.img";
	{
		DaemonProcess first;
		ASSERT_TRUE(first.start(sock, state));
		ASSERT_EQ(zsnctl({"backup", "full", "sda1", base, "--socket", sock}).exit, 0);
		first.stop(SIGKILL);
	}
	DaemonProcess second;
	// Its writers change the device in the meantime.
	ASSERT_TRUE(second.start(sock, state, {"--writers", "1"}));
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	Outcome s = zsnctl({"--json", "start", "sda1", "--socket", sock});
	ASSERT_EQ(s.exit, 0) << s.err;
	const std::string id = std::to_string(s.json().value("id", (int64_t)0));
	ASSERT_EQ(zsnctl({"backup", "full", "sda1", dir + "/full.img", "--session", id, "--socket", sock}).exit, 0);
	Outcome i = zsnctl({"backup", "incremental", "sda1", dir + "/incr.img", "--base", base, "--session", id, "--socket",
			    sock});
	ASSERT_EQ(i.exit, 0) << i.err;
	EXPECT_NE(i.out.find("verified incremental: change tracking of sda1 broke"), std::string::npos) << i.out;
	EXPECT_NE(i.out.find("the whole snapshot was read"), std::string::npos) << i.out;
	Outcome j = zsnctl({"--json", "backup", "incremental", "sda1", dir + "/incr2.img", "--base", base, "--session", id,
			    "--socket", sock});
	ASSERT_EQ(j.exit, 0) << j.err;
	Json r = j.json();
	EXPECT_EQ(r.value("mode", std::string()), "verified");
	EXPECT_NE(r.value("reason", std::string()).find("daemon started"), std::string::npos) << j.out;
	const uint64_t size = r.value("bytes", (uint64_t)0);
	EXPECT_EQ(r.value("read_bytes", (uint64_t)0), size);
	auto sums = [](const std::string &img) {
		return Json::parse(file_text(img + ".zsnmeta")).at("chunk_sums").get<std::vector<std::string>>();
	};
	std::vector<std::string> was = sums(base), now = sums(dir + "/full.img");
	uint64_t differ = 0;
	for (size_t k = 0; k < now.size(); k++)
		differ += was[k] != now[k];
	EXPECT_GT(differ, 0u) << "the writers changed nothing";
	EXPECT_EQ(r.value("chunks_written", (uint64_t)0), differ);
	EXPECT_LT(r.value("written_bytes", (uint64_t)0), size);
	EXPECT_TRUE(same_bytes(dir + "/full.img", dir + "/incr.img", size)) << "not the full backup's bytes";
	EXPECT_TRUE(same_bytes(dir + "/full.img", dir + "/incr2.img", size)) << "not the full backup's bytes";
	EXPECT_EQ(zsnctl({"verify", dir + "/incr.img"}).exit, 0);
	EXPECT_EQ(zsnctl({"stop", id, "--socket", sock}).exit, 0);
	EXPECT_EQ(second.stop().exit, 0);
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}

// Journal damage found at start is logged with the device and position,
// shown in the status, and costs only that device's incrementals: a
// flipped byte cuts the tail (a copy kept), a journal cut to 10 bytes is
// moved aside and started anew.
TEST(ZsnctlDaemon, JournalDamageIsReportedAndServedAround)
{
	std::string dir = temp_dir("zsnctl-journal");
	const std::string sock = dir + "/d.sock", state = dir + "/state", base = dir + "/base.img";
	{
		DaemonProcess d;
		ASSERT_TRUE(d.start(sock, state, {"--writers", "1"}));
		ASSERT_EQ(zsnctl({"backup", "full", "sda1", base, "--socket", sock}).exit, 0);
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		ASSERT_EQ(zsnctl({"backup", "full", "sda1", dir + "/second.img", "--socket", sock}).exit, 0);
		EXPECT_EQ(d.stop().exit, 0);
	}
	std::string journal;
	for (auto &f : std::filesystem::directory_iterator(state + "/journals"))
		journal = f.path().string();
	ASSERT_FALSE(journal.empty());
	struct Case {
		const char *what;
		std::function<void()> spoil;
		const char *logged;
	};
	const Case cases[] = {
		{"flipped byte",
		 [&] {
			 int fd = ::open(journal.c_str(), O_RDWR);
			 struct stat st;
			 ::fstat(fd, &st);
			 unsigned char c = 0;
			 off_t at = st.st_size / 2;
			 ASSERT_EQ(::pread(fd, &c, 1, at), 1);
			 c ^= 0x55;
			 ASSERT_EQ(::pwrite(fd, &c, 1, at), 1);
			 ::close(fd);
		 },
		 "damaged at position"},
		{"cut to 10 bytes", [&] { ASSERT_EQ(::truncate(journal.c_str(), 10), 0); }, "moved aside"},
	};
	for (const Case &c : cases) {
		c.spoil();
		DaemonProcess d;
		ASSERT_TRUE(d.start(sock, state)) << c.what << ": the daemon did not start";
		Outcome st = zsnctl({"--json", "status", "--socket", sock});
		ASSERT_EQ(st.exit, 0) << st.err;
		Json js = st.json().at("journals");
		ASSERT_EQ(js.size(), 1u) << c.what;
		const Json &j = js[0];
		EXPECT_EQ(j.value("state", std::string()), "damaged") << c.what << ": " << st.out;
		EXPECT_NE(j.value("damage", std::string()).find(c.logged), std::string::npos) << c.what << ": " << st.out;
		Outcome human = zsnctl({"status", "--socket", sock});
		EXPECT_NE(human.out.find("damaged"), std::string::npos) << human.out;
		// The base's records are gone: the incremental reads everything,
		// and the full backup is served.
		Outcome i = zsnctl({"--json", "backup", "incremental", "sda1", dir + "/i.img", "--base", base, "--force",
				    "--socket", sock});
		EXPECT_EQ(i.exit, 0) << c.what << ": " << i.err;
		EXPECT_EQ(i.json().value("mode", std::string()), "verified") << c.what << ": " << i.out;
		Outcome f = zsnctl({"backup", "full", "sda1", dir + "/after.img", "--force", "--socket", sock});
		EXPECT_EQ(f.exit, 0) << c.what << ": " << f.err;
		st = zsnctl({"--json", "status", "--socket", sock});
		EXPECT_EQ(st.json().at("journals")[0].value("state", std::string()), "healthy") << st.out;
		Outcome end = d.stop();
		EXPECT_NE(end.err.find(std::string("journal ") + journal), std::string::npos) << end.err;
		EXPECT_NE(end.err.find(c.logged), std::string::npos) << c.what << ": " << end.err;
		bool aside = false;
		for (auto &f2 : std::filesystem::directory_iterator(state + "/journals"))
			aside |= f2.path().filename().string().find(".damaged-") != std::string::npos;
		EXPECT_TRUE(aside) << c.what << ": no copy of the damaged journal kept";
	}
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}

} // namespace

namespace {

// Runs a shell command line; its stdout, and its status.
Outcome shell(const std::string &line)
{
	int o, e;
	int po[2], pe[2];
	if (::pipe(po) || ::pipe(pe))
		return Outcome{};
	pid_t pid = ::fork();
	if (pid == 0) {
		::dup2(po[1], 1);
		::dup2(pe[1], 2);
		::close(po[0]);
		::close(pe[0]);
		::execl("/bin/sh", "sh", "-c", line.c_str(), (char *)nullptr);
		::_exit(127);
	}
	::close(po[1]);
	::close(pe[1]);
	o = po[0];
	e = pe[0];
	return finish(pid, o, e);
}

std::vector<std::string> names_in(const std::string &d)
{
	std::vector<std::string> v;
	std::error_code ec;
	for (auto &e : std::filesystem::directory_iterator(d, ec))
		v.push_back(e.path().filename());
	return v;
}

// Waits until `path` holds `text` (a command's "ready").
bool wait_for_text(const std::string &path, const std::string &text, int ms = 10000)
{
	for (int i = 0; i < ms / 10; i++) {
		if (file_text(path).find(text) != std::string::npos)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

} // namespace

// exec as a pipeline's head: the whole snapshot through sha256sum equals
// a backup of the same snapshot, stderr stays apart and binary, the status
// comes through, and the session serves a backup meanwhile.
TEST_F(ModelDaemon, ExecStreamsTheSnapshotThroughAPipeline)
{
	Outcome s = ctl({"--json", "start", "sda1", "--name", "piped"});
	ASSERT_EQ(s.exit, 0) << s.err;
	const std::string img = dir_ + "/piped.img", err = dir_ + "/piped.err", st = dir_ + "/piped.status";
	Outcome b = ctl({"backup", "full", "sda1", img, "--session", "piped", "-q"});
	ASSERT_EQ(b.exit, 0) << b.err;
	// Bytes no UTF-8 text holds, on both streams.
	std::string head = file_text(img).substr(0, 4u << 20);
	EXPECT_NE(head.find('\xff'), std::string::npos) << "the device should hold non-UTF-8 bytes";
	std::string cmd = "{ '" + program_path() + "' exec piped --socket '" + sock_ +
			  "' -- sh -c 'dd if=\"$ZSN_SNAPSHOT_DEVICE\" bs=4M 2>/dev/null; printf \"\\377\\376e\" >&2; exit 5' 2>'" +
			  err + "'; echo $? >'" + st + "'; } | sha256sum";
	Outcome pipe = shell(cmd);
	Outcome want = shell("sha256sum < '" + img + "'");
	ASSERT_EQ(want.exit, 0);
	EXPECT_EQ(pipe.out, want.out) << "the stream differs from the snapshot (" << std::filesystem::file_size(img)
				      << " bytes); stderr: " << file_text(err);
	EXPECT_EQ(file_text(err), "\xff\xfe" "e");
	EXPECT_EQ(file_text(st), "5\n");

	// The owner is not held by a running command: a backup of the session
	// ends while it runs.
	const std::string ready = dir_ + "/piped.ready";
	int o, e;
	pid_t x = spawn({"exec", "piped", "--socket", sock_, "--", "sh", "-c", "echo ready > '" + ready + "'; sleep 30"}, &o, &e);
	ASSERT_TRUE(wait_for_text(ready, "ready"));
	Outcome b2 = ctl({"backup", "full", "sda1", dir_ + "/piped2.img", "--session", "piped", "-q"});
	EXPECT_EQ(b2.exit, 0) << b2.err;
	::kill(x, SIGTERM);
	Outcome xe = finish(x, o, e);
	EXPECT_EQ(xe.exit, 128 + SIGTERM) << xe.err;
	EXPECT_EQ(ctl({"stop", "piped"}).exit, 0);
}

// A signal to exec's client reaches the command (its whole process group);
// a stop of the session is refused while the command runs, naming it, and
// --force kills it first; unload is refused while it runs too.
TEST_F(ModelDaemon, ExecGetsSignalsAndHoldsOffStops)
{
	ASSERT_EQ(ctl({"start", "sda1", "--name", "held"}).exit, 0);
	const std::string ready = dir_ + "/held.ready";
	struct Case {
		int sig;
		std::vector<std::string> stop;   // what to run while it runs (empty: nothing)
		int want;
	};
	const std::string trap = "trap 'echo got-int; exit 42' INT; trap 'echo got-term; exit 43' TERM; echo ready > '" +
				 ready + "'; while :; do sleep 0.05; done";
	for (const Case &c : std::vector<Case>{{SIGINT, {}, 42}, {SIGTERM, {}, 43}, {0, {"stop", "held", "--force"}, 43}}) {
		::unlink(ready.c_str());
		int o, e;
		pid_t x = spawn({"exec", "held", "--socket", sock_, "--", "sh", "-c", trap}, &o, &e);
		ASSERT_TRUE(wait_for_text(ready, "ready"));
		Outcome refused = ctl({"stop", "held"});
		EXPECT_EQ(refused.exit, 7) << refused.err;
		EXPECT_NE(refused.err.find("exec of sh (pid "), std::string::npos) << refused.err;
		Outcome unload = ctl({"unload"});
		EXPECT_EQ(unload.exit, 7) << unload.err;
		EXPECT_NE(unload.err.find("exec of sh"), std::string::npos) << unload.err;
		Outcome forced;
		if (c.sig)
			::kill(x, c.sig);
		else
			forced = ctl(c.stop);
		Outcome xe = finish(x, o, e);
		EXPECT_EQ(xe.exit, c.want) << xe.err;
		EXPECT_EQ(xe.out, c.want == 42 ? "got-int\n" : "got-term\n");
		if (!c.sig) {
			EXPECT_EQ(forced.exit, 0) << forced.err;
		}
	}
	EXPECT_EQ(ctl({"--json", "list"}).json().at("sessions").size(), 0u) << "stop --force stopped it";
}

// A daemon that takes a request, reports a job on a session and then never
// answers: an interrupted client must not wait for it for ever.
TEST(ZsnctlClient, InterruptedClientGivesUpAndSaysWhatRuns)
{
	const std::string dir = temp_dir("zsnctl-mute");
	const std::string sock = dir + "/mute.sock";
	int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	std::strcpy(a.sun_path, sock.c_str());
	ASSERT_EQ(::bind(l, (sockaddr *)&a, sizeof(a)), 0);
	ASSERT_EQ(::listen(l, 8), 0);
	struct Case {
		const char *wait;   // $ZSNCTL_CANCEL_WAIT
		int signals;
		const char *says;
	};
	for (const Case &c : std::vector<Case>{{"1", 1, "did not answer within 1 s of the cancel"},
					       {"600", 2, "interrupted again"}}) {
		::setenv("ZSNCTL_CANCEL_WAIT", c.wait, 1);
		int o, e;
		pid_t pid = spawn({"backup", "full", "sda1", dir + "/x.img", "--socket", sock}, &o, &e);
		::unsetenv("ZSNCTL_CANCEL_WAIT");
		int conn = ::accept(l, nullptr, nullptr);
		ASSERT_GE(conn, 0);
		std::string got;
		char buf[4096];
		while (got.find('\n') == std::string::npos) {
			ssize_t n = ::read(conn, buf, sizeof(buf));
			ASSERT_GT(n, 0);
			got.append(buf, (size_t)n);
		}
		std::string job = "{\"progress\":{\"job\":{\"no\":4,\"what\":\"backup full of sda1 to " + dir +
				  "/x.img\",\"session\":3,\"session_name\":\"sda1-7\",\"session_serial\":7,\"session_ours\":false}}}\n";
		ASSERT_EQ(::write(conn, job.data(), job.size()), (ssize_t)job.size());
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		double t0 = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
		for (int i = 0; i < c.signals; i++) {
			::kill(pid, SIGINT);
			std::this_thread::sleep_for(std::chrono::milliseconds(300));
		}
		Outcome r = finish(pid, o, e);
		double took = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() - t0;
		EXPECT_EQ(r.exit, 6) << r.err;
		EXPECT_LT(took, 5.0) << r.err;
		EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
		EXPECT_NE(r.err.find("may still be running in the daemon, on session sda1-7 (zsn3)"), std::string::npos) << r.err;
		// The cancel was sent, once.
		::shutdown(conn, SHUT_WR);
		std::string rest = got.substr(got.find('\n') + 1);
		ssize_t n;
		while ((n = ::read(conn, buf, sizeof(buf))) > 0)
			rest.append(buf, (size_t)n);
		EXPECT_EQ(rest, "cancel\n");
		::close(conn);
	}
	::close(l);
	std::filesystem::remove_all(dir);
}

// Jobs under their own daemon: every failure is in its log (what, device,
// reason, status); a destination that cannot be written is refused before
// the snapshot; unload is refused over a running job and cancels it under
// --force.
TEST(ZsnctlDaemon, JobsFailBeforeTheSnapshotAndFailuresAreLogged)
{
	const std::string dir = temp_dir("zsnctl-jobs");
	DaemonProcess d;
	ASSERT_TRUE(d.start(dir + "/d.sock", dir + "/state"));
	auto ctl = [&](std::vector<std::string> args) {
		args.push_back("--socket");
		args.push_back(d.sock);
		return zsnctl(args);
	};
	// Its metadata's temporary name is over 255 characters; the image's own
	// is not.
	const std::string long_img = dir + "/" + std::string(230, 'n') + ".img";
	Outcome too_long = ctl({"backup", "full", "sda1", long_img});
	EXPECT_EQ(too_long.exit, 4) << too_long.err;
	EXPECT_NE(too_long.err.find("too long"), std::string::npos) << too_long.err;

	// A destination too small for the device, on a tmpfs of 16 MiB.
	const std::string small = dir + "/small";
	std::filesystem::create_directory(small);
	bool mounted = ::system(("mount -t tmpfs -o size=16m zsn-test '" + small + "' 2>/dev/null").c_str()) == 0;
	if (mounted) {
		Outcome room = ctl({"backup", "full", "sda1", small + "/x.img"});
		EXPECT_EQ(room.exit, 4) << room.err;
		EXPECT_NE(room.err.find("not enough room for " + small + "/x.img"), std::string::npos) << room.err;
		Outcome forced = ctl({"backup", "full", "sda1", small + "/x.img", "--force"});
		EXPECT_NE(forced.err.find("warning: not enough room"), std::string::npos) << forced.err;
		EXPECT_NE(forced.exit, 0) << forced.err;
		EXPECT_TRUE(names_in(small).empty());
		(void)::system(("umount '" + small + "'").c_str());
	}

	Outcome missing = ctl({"backup", "full", "sda1", dir + "/no/such/dir/x.img"});
	EXPECT_EQ(missing.exit, 4);
	ASSERT_EQ(ctl({"start", "sda1", "--name", "busy"}).exit, 0);
	EXPECT_EQ(ctl({"exec", "busy", "--", "sh", "-c", "exit 9"}).exit, 9);
	const std::string ready = dir + "/ready";
	int o, e;
	pid_t x = spawn({"exec", "busy", "--socket", d.sock, "--", "sh", "-c", "echo ready > '" + ready + "'; sleep 30"}, &o, &e);
	ASSERT_TRUE(wait_for_text(ready, "ready"));
	Outcome refused = ctl({"unload"});
	EXPECT_EQ(refused.exit, 7) << refused.err;
	EXPECT_NE(refused.err.find("1 job is running (job "), std::string::npos) << refused.err;
	Outcome forced = ctl({"unload", "--force"});
	EXPECT_EQ(forced.exit, 0) << forced.err;
	EXPECT_NE(forced.out.find("cancelled: exec of sh on busy"), std::string::npos) << forced.out;
	Outcome xe = finish(x, o, e);
	EXPECT_EQ(xe.exit, 128 + SIGTERM) << xe.err;

	Outcome log = d.stop();
	// The one backup that took a snapshot is the forced one, after its warning.
	size_t first_start = log.err.find("started zsn1 (sda1-");
	if (mounted) {
		EXPECT_GT(first_start, log.err.find("going on (--force)")) << log.err;
		EXPECT_EQ(log.err.find("started zsn1 (sda1-", first_start + 1), std::string::npos) << log.err;
	} else {
		EXPECT_EQ(first_start, std::string::npos) << "a snapshot was taken for a refused backup\n" << log.err;
	}
	for (const std::string &line :
	     {"failed: backup-full device sda1 image " + long_img + " (exit 4): cannot write",
	      "failed: backup-full device sda1 image " + dir + "/no/such/dir/x.img (exit 4)",
	      std::string("failed: it exited 9"), std::string("failed: unload (exit 7)")})
		EXPECT_NE(log.err.find(line), std::string::npos) << line << "\n" << log.err;
	if (mounted)
		EXPECT_NE(log.err.find("failed: backup-full device sda1 image " + small + "/x.img (exit 1)"), std::string::npos)
			<< log.err;
	else
		GTEST_SKIP() << "no tmpfs could be mounted: the room check was not run";
	std::filesystem::remove_all(dir);
}
