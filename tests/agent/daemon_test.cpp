// The daemon against the driver on the model: backups that equal their
// snapshots while writers run, the journal across a restart, breaks, and
// bad input that leaves no session, no backing file and no image behind.
#include "agent_fixture.h"

#include <algorithm>
#include <fstream>

#include <chrono>

namespace agent_test {
namespace {

// A full backup of DEVICE to IMAGE with every other argument left as given.
BackupArgs full_args(const std::string &device, const std::string &image)
{
	// Paths are taken as given, unlike in the fixture's full(), so a case can name another device
	// or a directory that does not exist.
	BackupArgs a;
	a.device = device;
	a.image = image;
	return a;
}

// Whether two files hold the same bytes (holes read as zeros).
bool same_file(const std::string &a, const std::string &b)
{
	std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
	if (!fa || !fb)
		return false;
	std::vector<char> ba(1 << 20), bb(1 << 20);
	while (true) {
		fa.read(ba.data(), (std::streamsize)ba.size());
		fb.read(bb.data(), (std::streamsize)bb.size());
		if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
			return false;
		if (fa.gcount() == 0)
			return true;
	}
}

class DaemonTest : public AgentTest {
protected:
	// A snapshot with the writers held for its instant, and what it must show.
	std::pair<int, std::vector<uint64_t>> snapshot()
	{
		// The writers stay paused until the capture is done. A write between start and capture
		// would be in the captured blocks but not in the snapshot, and the later comparison would
		// fail for no fault of the backup.
		machine_->pause_writers();
		Json s = daemon_->start("sda1", true, "");
		auto want = machine_->capture(machine_->fs_device());
		machine_->resume_writers();
		// A reply without an id gives 0, which full() and incremental() take as no session named.
		return {(int)s.value("id", (int64_t)0), want};
	}

	BackupArgs full(const std::string &image, int session = 0)
	{
		BackupArgs a;
		a.device = "sda1";
		a.image = dir_ + "/" + image;
		// With 0 the daemon starts a session of its own for the backup and stops it afterwards;
		// another number makes it use that running session, which the caller must stop.
		a.session.id = session;
		return a;
	}

	BackupArgs incremental(const std::string &image, const std::string &base, int session = 0)
	{
		BackupArgs a = full(image, session);
		a.base = dir_ + "/" + base;
		return a;
	}

	// Runs fn, which must fail with `exit` and say `says`; then nothing may
	// be left: no session, no backing file, no image (or partial image).
	void expect_refused(const std::function<void()> &fn, Exit exit, const std::string &says,
			    const std::string &image = "")
	{
		// Only an AgentError counts as a refusal; another exception leaves this helper and fails
		// the test.
		try {
			fn();
			ADD_FAILURE() << "not refused (wanted: " << says << ")";
		} catch (const AgentError &e) {
			EXPECT_EQ((int)e.exit(), (int)exit) << e.what();
			EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
			EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << "one line: " << e.what();
		}
		// Counts the driver's sessions as a whole, so a test must not hold one of its own when it
		// calls this. For the same reason the image named must not exist beforehand.
		EXPECT_EQ(driver_sessions(), 0u) << says;
		EXPECT_TRUE(files_in(backing_dir()).empty()) << says << ": backing file left";
		if (!image.empty()) {
			EXPECT_FALSE(exists(dir_ + "/" + image)) << says;
			EXPECT_FALSE(exists(partial_path_of(dir_ + "/" + image))) << says;
		}
	}
};

TEST_F(DaemonTest, FullAndIncrementalEqualTheirSnapshotsWhileWritersRun)
{
	start_daemon();
	writers(3);
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	auto [id1, want1] = snapshot();
	// Counted after the snapshot, so the growth checked below comes from writes made while the
	// backup was reading. Without them the image would equal the snapshot even if the snapshot
	// protected nothing.
	uint64_t w0 = machine_->writes();
	Json b1 = daemon_->backup_full(full("full.img", id1));
	EXPECT_GT(machine_->writes(), w0) << "the writers stood still during the backup";
	EXPECT_EQ(compare(dir_ + "/full.img", want1), "");
	Json st = daemon_->stop(SessionRef{id1, "", 0});
	// Figures above zero show that blocks were overwritten under the snapshot and their old
	// contents were kept in the backing file.
	EXPECT_GT(st.value("blocks_overwritten", (int64_t)0), 0);
	EXPECT_GT(st.value("backing_bytes", (int64_t)0), 0);

	// Gives the writers time to change blocks after the first session ended. The second snapshot
	// must differ from the first for the incremental to have work to do.
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	auto [id2, want2] = snapshot();
	Json b2 = daemon_->backup_incremental(incremental("incr.img", "full.img", id2));
	EXPECT_EQ(compare(dir_ + "/incr.img", want2), "");
	EXPECT_NE(want1, want2) << "nothing changed: the incremental proved nothing";
	// Less than half of the partition shows that the records chose what to copy; a copy of the
	// whole device would equal the snapshot too and pass the comparison above.
	EXPECT_LT((uint64_t)b2.value("changed_bytes", (int64_t)0), kFsPart / 2) << "copied more than the writers touched";
	EXPECT_GT(b2.value("records", (int64_t)0), 0);
	daemon_->stop(SessionRef{id2, "", 0});
	for (const char *img : {"full.img", "incr.img"})
		EXPECT_EQ(verify_image(dir_ + "/" + img, load_image_meta(dir_ + "/" + img)), "") << img;
	EXPECT_EQ(load_image_meta(dir_ + "/incr.img").base, dir_ + "/full.img");
	EXPECT_TRUE(files_in(backing_dir()).empty());
}

TEST_F(DaemonTest, BackupWithItsOwnSessionStopsIt)
{
	start_daemon();
	// No session is named, so starting and stopping it is the backup's own work, and the reply
	// carries a "stopped" entry.
	Json b = daemon_->backup_full(full("own.img"));
	EXPECT_TRUE(b.contains("stopped"));
	EXPECT_EQ(driver_sessions(), 0u);
	EXPECT_TRUE(files_in(backing_dir()).empty());
	// No writers: the image is the device.
	EXPECT_EQ(compare(dir_ + "/own.img", machine_->capture(machine_->fs_device())), "");
}

TEST_F(DaemonTest, RestartBreaksTheJournalAndTheIncrementalReadsAll)
{
	start_daemon();
	daemon_->backup_full(full("before.img"));
	Json r0 = daemon_->records("sda1", false);
	daemon_.reset();   // the control device is closed: the driver drops its records

	writers(2);
	std::this_thread::sleep_for(std::chrono::milliseconds(150));
	machine_->stop_writers();

	start_daemon();
	Json r1 = daemon_->records("sda1", false);
	EXPECT_EQ(r1.value("uuid", std::string()), r0.value("uuid", std::string())) << "a new journal after the restart";
	EXPECT_EQ(r1.at("snapshots").size(), r0.at("snapshots").size()) << "entries lost across the restart";
	ASSERT_GE(r1.at("breaks").size(), 1u);
	EXPECT_NE(r1.at("breaks").back().value("reason", std::string()).find("daemon started"), std::string::npos);

	EXPECT_EQ(daemon_->backup_incremental(incremental("after.img", "before.img")).value("mode", std::string()),
		  "verified");

	// A full backup after the break is a base for the records.
	daemon_->backup_full(full("again.img"));
	writers(2);
	std::this_thread::sleep_for(std::chrono::milliseconds(150));
	machine_->stop_writers();
	auto want = machine_->capture(machine_->fs_device());
	Json b = daemon_->backup_incremental(incremental("next.img", "again.img"));
	EXPECT_GT(b.value("changed_bytes", (int64_t)0), 0);
	EXPECT_EQ(compare(dir_ + "/next.img", want), "");
}

TEST_F(DaemonTest, TrackingTheDriverDisownsIsABreak)
{
	start_daemon();
	daemon_->backup_full(full("base.img"));
	{
		// Someone tells the driver that writes were missed.
		auto other = model::open_model_channel(*kernel_, "zsnother");
		Driver(*other).disable_tracking();
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	Json r = daemon_->records("sda1", false);
	ASSERT_GE(r.at("breaks").size(), 1u);
	EXPECT_FALSE(daemon_->status().value("tracking_ok", false));
	EXPECT_EQ(daemon_->backup_incremental(incremental("x.img", "base.img")).value("mode", std::string()), "verified");
}

// The disk is pulled and plugged in again with the same numbers: its writes
// since then passed no driver, so the journal holds a break and the
// incremental reads everything; a full backup of the new disk is a base
// for the records again, and its changes are tracked.
TEST_F(DaemonTest, ReplugBreaksTheJournalAndTheIncrementalReadsAll)
{
	start_daemon();
	daemon_->backup_full(full("base.img"));
	machine_->replug();
	machine_->change(1 << 20, 7);
	EXPECT_EQ(daemon_->backup_incremental(incremental("x.img", "base.img")).value("mode", std::string()), "verified");

	daemon_->backup_full(full("again.img"));
	machine_->change(1 << 20, 8);
	auto want = machine_->capture(machine_->fs_device());
	Json b = daemon_->backup_incremental(incremental("next.img", "again.img"));
	EXPECT_GT(b.value("changed_bytes", (int64_t)0), 0);
	EXPECT_EQ(compare(dir_ + "/next.img", want), "");
}

// The journal keeps a snapshot interval's changes in memory and writes
// them with the next mark: while its filesystem is full (its descriptor
// pointed at /dev/full) the incremental that needs the mark fails, and
// nothing is lost; once there is room the next incremental holds every
// change made meanwhile.
TEST_F(DaemonTest, ChangesTheJournalCouldNotWriteAreKeptForTheNextMark)
{
	start_daemon();
	daemon_->backup_full(full("base.img"));
	Json js = daemon_->status().at("journals");
	ASSERT_EQ(js.size(), 1u);
	const std::string path = js[0].value("path", std::string());
	int jfd = -1;
	for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
		std::error_code ec;
		if (std::filesystem::read_symlink(e.path(), ec) == path)
			jfd = std::stoi(e.path().filename());
	}
	ASSERT_GE(jfd, 0) << path;
	int saved = ::dup(jfd);
	int full_fd = ::open("/dev/full", O_WRONLY);
	ASSERT_GE(full_fd, 0);
	ASSERT_EQ(::dup2(full_fd, jfd), jfd);
	machine_->change(1 << 20, 5);
	EXPECT_THROW(daemon_->backup_incremental(incremental("x.img", "base.img")), AgentError);

	ASSERT_EQ(::dup2(saved, jfd), jfd);
	::close(saved);
	::close(full_fd);
	machine_->change(1 << 20, 6);
	auto want = machine_->capture(machine_->fs_device());
	Json b = daemon_->backup_incremental(incremental("y.img", "base.img"));
	EXPECT_GT(b.value("changed_bytes", (int64_t)0), 0);
	EXPECT_EQ(compare(dir_ + "/y.img", want), "");
}

// Whatever broke the records since a base, the incremental onto it reads
// the whole snapshot, writes exactly the chunks whose digest differs from
// the base's, and holds the bytes a full backup of the same snapshot
// holds; the image it makes is a base for the records again.
TEST_F(DaemonTest, EveryBreakGivesAVerifiedIncremental)
{
	struct Case {
		const char *what;
		std::function<void()> brk;
		const char *reason;
		const char *next_mode;   // of the incremental onto the verified image (nullptr: either)
	};
	const Case cases[] = {
		// The driver may tell of the gone disk's writes after the verified
		// snapshot: the next one may read everything again.
		{"disk replugged", [&] { machine_->replug(); }, "broke", nullptr},
		{"daemon restart",
		 [&] {
			 daemon_.reset();
			 start_daemon();
		 },
		 "daemon started", "records"},
		{"driver unloaded, daemon started again",
		 [&] {
			 daemon_->unload();
			 daemon_.reset();
			 start_daemon();
		 },
		 "broke", "records"},
		// The driver's health stays down (for every device) until it is
		// unloaded: the next incremental reads everything again.
		{"tracking lost, as a fetch reports it",
		 [&] {
			 auto other = model::open_model_channel(*kernel_, "zsnother");
			 Driver(*other).disable_tracking();
			 std::this_thread::sleep_for(std::chrono::milliseconds(300));
		 },
		 "writes may not have been recorded", "verified"},
	};
	uint32_t seed = 20;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string tag = std::to_string(seed);
		start_daemon();
		daemon_->backup_full(full(tag + "-base.img"));
		c.brk();
		machine_->change(256 << 10, seed++);

		int id = (int)daemon_->start("sda1", true, "").value("id", (int64_t)0);
		auto want = machine_->capture(machine_->fs_device());
		daemon_->backup_full(full(tag + "-full.img", id));
		Json v = daemon_->backup_incremental(incremental(tag + "-incr.img", tag + "-base.img", id));
		SessionRef ref;
		ref.id = id;
		daemon_->stop(ref);
		EXPECT_EQ(v.value("mode", std::string()), "verified") << v.dump();
		EXPECT_NE(v.value("reason", std::string()).find(c.reason), std::string::npos) << v.dump();
		const uint64_t size = machine_->fs_bytes();
		EXPECT_EQ(v.value("read_bytes", (uint64_t)0), size);
		// Exactly the chunks the two snapshots differ in, and some do.
		ImageMeta bm = load_image_meta(dir_ + "/" + tag + "-base.img");
		ImageMeta fm = load_image_meta(dir_ + "/" + tag + "-full.img");
		uint64_t differ = 0;
		for (size_t i = 0; i < fm.chunk_sums.size(); i++)
			differ += bm.chunk_sums[i] != fm.chunk_sums[i];
		EXPECT_GT(differ, 0u);
		EXPECT_LT(differ * kImageChunk, size / 2) << "256 KiB of changes in most of the device";
		EXPECT_EQ(v.value("chunks_written", (uint64_t)0), differ);
		EXPECT_EQ(v.value("written_bytes", (uint64_t)0), differ * kImageChunk);
		EXPECT_EQ(v.value("checksum", std::string()), fm.checksum);
		EXPECT_TRUE(same_file(dir_ + "/" + tag + "-incr.img", dir_ + "/" + tag + "-full.img"));
		EXPECT_EQ(compare(dir_ + "/" + tag + "-incr.img", want), "");
		EXPECT_EQ(verify_image(dir_ + "/" + tag + "-incr.img", load_image_meta(dir_ + "/" + tag + "-incr.img")), "");

		// The verified image is a base: from the records again once they
		// hold no break.
		machine_->change(64 << 10, seed++);
		want = machine_->capture(machine_->fs_device());
		Json r = daemon_->backup_incremental(incremental(tag + "-next.img", tag + "-incr.img"));
		if (c.next_mode) {
			EXPECT_EQ(r.value("mode", std::string()), c.next_mode) << r.dump();
		}
		if (c.next_mode && std::string(c.next_mode) == "records") {
			EXPECT_LT(r.value("read_bytes", (uint64_t)0), (uint64_t)(1 << 20));
		}
		EXPECT_EQ(compare(dir_ + "/" + tag + "-next.img", want), "");
		EXPECT_EQ(driver_sessions(), 0u);
		EXPECT_TRUE(files_in(backing_dir()).empty());
		daemon_.reset();
	}
}

TEST_F(DaemonTest, BadInputIsRefusedAndLeavesNothing)
{
	start_daemon();
	daemon_->backup_full(full("good.img"));
	// A copy of the good image that claims the wrong size, consistently.
	std::string shrunk = dir_ + "/shrunk.img";
	{
		ImageMeta m = load_image_meta(dir_ + "/good.img");
		std::filesystem::copy_file(dir_ + "/good.img", shrunk);
		// File, size, digest list and tree checksum are cut by the same one chunk, so the image
		// agrees with its own metadata. Otherwise it would be refused for that disagreement,
		// before its size is held against the device's.
		ASSERT_EQ(::truncate(shrunk.c_str(), (off_t)(m.size - kImageChunk)), 0);
		m.size -= kImageChunk;
		m.chunk_sums.pop_back();
		m.checksum = tree_checksum(m.chunk_sums);
		write_text_file_atomic(meta_path_of(shrunk), m.to_json().dump());
	}
	struct Case {
		const char *what;
		std::function<void()> run;
		Exit exit;
		const char *says;
	};
	const Case cases[] = {
		{"unknown device", [&] { daemon_->backup_full(full_args("sdz9", dir_ + "/o.img")); },
		 Exit::bad_input, "unknown device sdz9"},
		{"device without a filesystem", [&] { daemon_->backup_full(full_args("sda2", dir_ + "/o.img")); },
		 Exit::bad_input, "sda2 has no mounted filesystem"},
		{"whole disk without a filesystem", [&] { daemon_->start("sda", true, ""); }, Exit::bad_input,
		 "no mounted filesystem"},
		{"missing base image", [&] { daemon_->backup_incremental(incremental("o.img", "nothing.img")); },
		 Exit::bad_input, "not found"},
		{"base image of the wrong size", [&] { daemon_->backup_incremental(incremental("o.img", "shrunk.img")); },
		 Exit::bad_input, "bytes, device sda1 is"},
		{"base image of another device",
		 [&] {
			 // sda2 has no mounted filesystem either, as a case above shows. The expected message
			 // is about the base, so the base's device has to be checked before the filesystem is.
			 BackupArgs a = incremental("o.img", "good.img");
			 a.device = "sda2";
			 daemon_->backup_incremental(a);
		 },
		 Exit::bad_input, "not of sda2"},
		{"image in a missing directory",
		 [&] { daemon_->backup_full(full_args("sda1", dir_ + "/no/such/dir/o.img")); }, Exit::bad_input,
		 "no directory"},
		{"session that does not exist", [&] { daemon_->backup_full(full("o.img", 77)); }, Exit::bad_input,
		 "no session zsn77"},
	};
	for (const Case &c : cases) {
		// The cases share one daemon and one image name, so something left behind by one would
		// also fail those after it; the trace names the case at work.
		SCOPED_TRACE(c.what);
		expect_refused(c.run, c.exit, c.says, "o.img");
	}
}

TEST_F(DaemonTest, InterruptedBackupLeavesNoImage)
{
	start_daemon();
	for (const char *kind : {"full", "incremental"}) {
		SCOPED_TRACE(kind);
		// The incremental needs a complete base and blocks changed since then. The full backup
		// runs first in the loop and needs neither.
		if (std::string(kind) == "incremental") {
			daemon_->backup_full(full("base.img"));
			writers(2);
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
			machine_->stop_writers();
		}
		// Asked the first time, the backup must give up right there.
		int calls = 0;
		// Returns true from the first call on and counts the calls, so the check after the refusal
		// can tell that the backup did ask.
		CancelFn cancel = [&] { return ++calls >= 1; };
		expect_refused(
			[&] {
				if (std::string(kind) == "full")
					daemon_->backup_full(full("cut.img"), {}, cancel);
				else
					daemon_->backup_incremental(incremental("cut.img", "base.img"), {}, cancel);
			},
			Exit::interrupted, "interrupted", "cut.img");
		EXPECT_GE(calls, 1) << "the backup never asked whether to go on";
	}
}

TEST_F(DaemonTest, FullBackingFilesystemFailsWithTheDriversReason)
{
	kernel_->set_backing_space(256 * 1024);   // two chunk slots
	start_daemon();
	writers(3, 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	// The same failure is provoked twice because the helper looks for one text at a time: first
	// the driver's state, then the reason. The second run also shows that the first gave its
	// backing space back.
	expect_refused([&] { daemon_->backup_full(full("full.img")); }, Exit::failed, "FILE IO ERROR", "full.img");
	expect_refused([&] { daemon_->backup_full(full("full.img")); }, Exit::failed, "the backing filesystem is full",
		       "full.img");
	machine_->stop_writers();
	try {
		// 0 lifts the limit: the same daemon must then complete a backup, so the failed sessions
		// have not left it unusable.
		kernel_->set_backing_space(0);
		daemon_->backup_full(full("fine.img"));
	} catch (const AgentError &e) {
		FAIL() << "a backup after the failure: " << e.what();
	}
}

TEST_F(DaemonTest, UnloadStopsEverythingAndRefusesNewSessions)
{
	start_daemon();
	Json s = daemon_->start("sda1", true, "");
	// The session from the line above is still open, so the unload has to stop it and remove its
	// backing file itself.
	Json u = daemon_->unload();
	EXPECT_EQ(u.value("sessions_stopped", (int64_t)0), 1);
	EXPECT_EQ(driver_sessions(), 0u);
	EXPECT_FALSE(exists(s.value("backing_file", std::string())));
	EXPECT_TRUE(daemon_->status().value("unloaded", false));
	Json r = daemon_->records("sda1", false);
	ASSERT_GE(r.at("breaks").size(), 1u);
	EXPECT_NE(r.at("breaks").back().value("reason", std::string()).find("unloaded"), std::string::npos);
	try {
		daemon_->start("sda1", true, "");
		ADD_FAILURE() << "a session started after the unload";
	} catch (const AgentError &e) {
		// The request is well formed, so it is answered as unavailable and not as a usage error.
		EXPECT_EQ(e.exit(), Exit::unavailable) << e.what();
	}
}

// What a restore asks before it writes a device: a session on it, or
// change tracking, which outlives the session and the daemon and ends
// only with the driver's unload. The restore's refusal names each.
TEST_F(DaemonTest, InterceptedDevicesAreNamedAndRefusedARestore)
{
	start_daemon();
	BlockDeviceInfo sda1 = daemon_->channel().resolve_device("sda1");
	BlockDeviceInfo sda = daemon_->channel().resolve_device("sda");
	BlockDeviceInfo sda2 = daemon_->channel().resolve_device("sda2");
	// Sends the request through the daemon's handle() and returns the session id, 0 for none, and
	// whether changes are tracked. A reply without a session reads as -1, which none of the checks
	// below expects.
	auto ask = [&](const BlockDeviceInfo &d) {
		Json req = Json::object();
		req["cmd"] = "intercepted";
		req["args"] = {{"major", d.major}, {"minor", d.minor}};
		Json r = daemon_->handle(req);
		return std::make_pair((int)r.value("session", (int64_t)-1), r.value("tracking", true));
	};
	// The restore's check, on a target with these numbers (the model's
	// devices are not files here: the answer is what is tested).
	auto restore_refusal = [&](const BlockDeviceInfo &d, std::vector<BlockDeviceInfo> parts = {}) -> std::string {
		RestoreTarget t;
		t.path = "/dev/" + d.name;
		t.block = true;
		t.major = d.major;
		t.minor = d.minor;
		for (const BlockDeviceInfo &p : parts)
			t.partitions.push_back({{p.major, p.minor}, p.name});
		try {
			// The check knows devices by number only, so the callback wraps the two numbers for
			// ask() and the answer comes from the daemon under test.
			check_not_intercepted(t, [&](uint32_t ma, uint32_t mi) {
				BlockDeviceInfo x;
				x.major = ma;
				x.minor = mi;
				return ask(x);
			});
		} catch (const AgentError &e) {
			EXPECT_EQ(e.exit(), Exit::bad_input) << e.what();
			return e.what();
		}
		return "";
	};
	using P = std::pair<int, bool>;
	EXPECT_EQ(ask(sda1), P(0, false));
	EXPECT_EQ(restore_refusal(sda, {sda1, sda2}), "");

	// The second argument turns change tracking on or off. With it off, the session is the only
	// thing that can make the restore refuse.
	Json s = daemon_->start("sda1", false, "");
	int id = (int)s.value("id", (int64_t)0);
	EXPECT_EQ(ask(sda1), P(id, false));
	EXPECT_NE(restore_refusal(sda1).find("has the snapshot session zsn" + std::to_string(id)), std::string::npos);
	// The disk has no session of its own; it is refused for sda1, and the message names that
	// partition.
	EXPECT_NE(restore_refusal(sda, {sda1, sda2}).find("its partition sda1 has the snapshot session"), std::string::npos);
	daemon_->stop(SessionRef{id, "", 0});
	EXPECT_EQ(ask(sda1), P(0, false)) << "a session without tracking leaves nothing behind";

	s = daemon_->start("sda1", true, "");
	id = (int)s.value("id", (int64_t)0);
	EXPECT_EQ(ask(sda1), P(id, true));
	daemon_->stop(SessionRef{id, "", 0});
	// The session is gone but tracking stays, so a restore is still refused, now for the other
	// reason. sda2 was not touched and is let through.
	EXPECT_EQ(ask(sda1), P(0, true));
	EXPECT_EQ(ask(sda2), P(0, false));
	EXPECT_NE(restore_refusal(sda1).find("zsndriver tracks the changes of /dev/sda1"), std::string::npos);
	EXPECT_EQ(restore_refusal(sda2), "");

	// A new daemon on the same driver still knows; the unload ends it.
	daemon_.reset();
	start_daemon();
	// The first daemon's memory is gone, so this answer can come only from the driver or from what
	// was kept on disk.
	EXPECT_EQ(ask(sda1), P(0, true));
	daemon_->unload();
	EXPECT_EQ(ask(sda1), P(0, false));
	// The journal says so to the next daemon, right after its own break.
	daemon_.reset();
	start_daemon();
	EXPECT_EQ(ask(sda1), P(0, false));

	Json bad = Json::object();
	bad["cmd"] = "intercepted";
	// Device numbers are unsigned elsewhere in this test; converted without a check, -1 would
	// become 4294967295 and ask about a device that does not exist.
	bad["args"] = {{"major", -1}, {"minor", 1}};
	try {
		daemon_->handle(bad);
		ADD_FAILURE() << "a negative device number was taken";
	} catch (const AgentError &e) {
		EXPECT_EQ(e.exit(), Exit::usage) << e.what();
	}
}

TEST_F(DaemonTest, ShutdownStopsSessionsAndClosesTheJournal)
{
	start_daemon();
	Json s = daemon_->start("sda1", true, "");
	std::string backing = s.value("backing_file", std::string());
	EXPECT_TRUE(exists(backing));
	EXPECT_EQ(daemon_->list().size(), 1u);
	// Called with the session still open, so shutdown has to stop it and remove its backing file
	// before the journal is closed.
	daemon_->shutdown();
	EXPECT_FALSE(exists(backing));
	EXPECT_EQ(driver_sessions(), 0u);
	// Opens the journal from disk apart from the daemon, whose object still exists, so the closing
	// entry must have been written by shutdown() and not by the destructor.
	auto j = Journal::open(dir_ + "/state/journals", 8, 1, false);
	ASSERT_NE(j, nullptr);
	EXPECT_EQ(j->last_type(), EntryType::closed);
}

} // namespace
} // namespace agent_test
