// A session driven by the agent library against the driver on the model:
// the order of the commands, who issues them, the worker's lifetime, and
// that every failure on the way up stops the session and removes its
// backing file.
#include "agent_fixture.h"

#include <sim/clock.h>

#include <algorithm>

namespace agent_test {
namespace {

class SessionTest : public AgentTest {
protected:
	void SetUp() override
	{
		AgentTest::SetUp();
		ch_ = model::open_model_channel(*kernel_, "zsnctl");
		rec_ = std::make_unique<RecordingChannel>(*ch_);
		drv_ = std::make_unique<Driver>(*rec_);
		drv_->check_version();
		drv_->bind();
	}
	void TearDown() override
	{
		drv_.reset();
		rec_.reset();
		ch_.reset();
		AgentTest::TearDown();
	}
	SessionOptions options(const std::string &dev = "sda1")
	{
		SessionOptions so;
		so.start.device = rec_->resolve_device(dev);
		so.start.backing_base = dir_ + "/cow";
		return so;
	}
	std::vector<std::string> leftovers()
	{
		auto v = files_in(dir_);
		v.erase(std::remove(v.begin(), v.end(), "state"), v.end());
		return v;
	}
	// Where command `nr` began (or, with `returned`, returned) in the log.
	static size_t index_of(const std::vector<Issued> &v, unsigned nr, bool returned = false)
	{
		for (size_t i = 0; i < v.size(); i++)
			if (v[i].nr == nr && v[i].returned == returned)
				return i;
		return SIZE_MAX;
	}

	std::unique_ptr<Channel> ch_;
	std::unique_ptr<RecordingChannel> rec_;
	std::unique_ptr<Driver> drv_;
};

TEST_F(SessionTest, CommandsComeInProtocolOrderFromTheRightThreads)
{
	EXPECT_EQ(rec_->numbers(), (std::vector<unsigned>{32, 44, 45})) << "version, then both bindings";
	rec_->clear();

	Session s(*drv_, options());
	s.start();
	const int id = s.id();
	auto v = rec_->issued();
	size_t start = index_of(v, 38), query = index_of(v, 27), worker = index_of(v, 39), wait = index_of(v, 40);
	ASSERT_NE(start, SIZE_MAX);
	ASSERT_NE(query, SIZE_MAX);
	ASSERT_NE(wait, SIZE_MAX);
	ASSERT_NE(worker, SIZE_MAX) << "the worker command was not issued";
	EXPECT_LT(index_of(v, 38, true), query);
	EXPECT_LT(query, worker) << "the worker needs the backing file the driver names";
	EXPECT_LT(query, wait);
	EXPECT_EQ(index_of(v, 41), SIZE_MAX) << "no-worker shutdown without need";
	// The start and the wait come from the session's owner thread, the
	// worker from a thread of its own, neither from the caller.
	EXPECT_EQ(v[start].thread, v[wait].thread);
	EXPECT_NE(v[start].thread, std::this_thread::get_id());
	EXPECT_NE(v[worker].thread, v[start].thread);
	EXPECT_EQ(index_of(v, 39, true), SIZE_MAX) << "the worker left the driver while its session runs";

	// The backing file has the name the driver keeps, and the staging
	// buffer is page-aligned user memory.
	EXPECT_EQ(s.backing_path(), dir_ + "/cow.cow_zsn" + std::to_string(id));
	EXPECT_TRUE(exists(s.backing_path()));
	ASSERT_EQ(rec_->staging_seen.size(), 1u);
	EXPECT_EQ((uintptr_t)rec_->staging_seen[0] % 4096, 0u);
	EXPECT_FALSE(s.worker_returned());

	// Only the owner thread may open the snapshot device; it reads what the
	// device held.
	try {
		rec_->open_snapshot(id, kFsPart);
		ADD_FAILURE() << "a thread that did not start the session opened zsn" << id;
	} catch (const AgentError &e) {
		EXPECT_EQ(e.error_number(), EACCES) << e.what();
	}
	std::vector<uint8_t> snap(65536), disk(65536);
	s.on_owner([&] {
		auto rd = rec_->open_snapshot(id, kFsPart);
		ASSERT_EQ(rd->read(kFsPart - 65536, snap.data(), snap.size()), 0);
	});
	machine_->read_direct(machine_->fs_device(), kFsPart - 65536, disk.data(), disk.size());
	EXPECT_EQ(snap, disk);

	rec_->clear();
	s.stop();
	EXPECT_TRUE(s.worker_returned());
	EXPECT_EQ(s.worker_result(), 0);
	v = rec_->issued();
	ASSERT_NE(index_of(v, 22), SIZE_MAX);
	ASSERT_NE(index_of(v, 39, true), SIZE_MAX);
	EXPECT_LT(index_of(v, 22), index_of(v, 39, true)) << "the worker returned before the stop";
	EXPECT_EQ(v[index_of(v, 39, true)].result, 0);
	EXPECT_FALSE(exists(dir_ + "/cow.cow_zsn" + std::to_string(id)));
	EXPECT_EQ(driver_sessions(), 0u);
}

TEST_F(SessionTest, RefusedStartLeavesNothing)
{
	Session s(*drv_, options("sda2"));   // no filesystem mounted there
	try {
		s.start();
		FAIL() << "started a snapshot of a device without a filesystem";
	} catch (const AgentError &e) {
		EXPECT_NE(std::string(e.what()).find("refused to start a snapshot of sda2"), std::string::npos) << e.what();
		EXPECT_EQ(e.error_number(), EPERM);
	}
	EXPECT_EQ(index_of(rec_->issued(), 39), SIZE_MAX);
	EXPECT_TRUE(leftovers().empty());
	EXPECT_EQ(driver_sessions(), 0u);
}

struct Failure {
	const char *what;
	unsigned nr;          // command to fail (0: the backing file's creation)
	long answer;
	const char *says;
};

class SessionFailureTest : public SessionTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(SessionFailureTest, StopsTheSessionAndRemovesTheBackingFile)
{
	const Failure &f = GetParam();
	// The driver's 30000-tick worker wait, in a fraction of the time.
	sim::clock::set_scale(200);
	bool once = false;
	rec_->inject = [&](unsigned nr) -> long {
		if (nr == f.nr && !once) {
			once = true;
			return f.answer;
		}
		return 0;
	};
	if (f.nr == 0)
		rec_->inject_create = [&](const std::string &) { return (int)f.answer; };
	{
		Session s(*drv_, options());
		try {
			s.start();
			ADD_FAILURE() << f.what << ": started";
		} catch (const AgentError &e) {
			EXPECT_NE(std::string(e.what()).find(f.says), std::string::npos) << f.what << ": " << e.what();
		}
		EXPECT_FALSE(s.running());
	}
	EXPECT_TRUE(leftovers().empty()) << f.what << ": " << leftovers().front();
	EXPECT_EQ(driver_sessions(), 0u) << f.what;
	// Nothing is wedged: the next session comes up and goes.
	rec_->inject = nullptr;
	rec_->inject_create = nullptr;
	sim::clock::set_scale(1);
	Session again(*drv_, options());
	again.start();
	again.stop();
	EXPECT_EQ(driver_sessions(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, SessionFailureTest,
	::testing::Values(Failure{"backing name query fails", 27, -EFAULT, "knows no session"},
			  Failure{"backing file cannot be created", 0, -ENOSPC, "cannot create the backing file"},
			  Failure{"worker never enters the driver", 39, -EINTR, "did not start"}),
	[](const ::testing::TestParamInfo<Failure> &i) {
		std::string n = i.param.what;
		for (char &ch : n)
			if (!isalnum((unsigned char)ch))
				ch = '_';
		return n;
	});

TEST_F(SessionTest, RefusedStopKeepsTheSessionAndItsWorker)
{
	Session s(*drv_, options());
	s.start();
	std::string backing = s.backing_path();
	bool once = false;
	rec_->inject = [&](unsigned nr) -> long {
		if (nr == 22 && !once) {
			once = true;
			return -EPERM;   // as when the snapshot device is mounted
		}
		return 0;
	};
	try {
		s.stop();
		FAIL() << "a refused stop went through";
	} catch (const AgentError &e) {
		EXPECT_NE(std::string(e.what()).find("still in use"), std::string::npos) << e.what();
		EXPECT_EQ(e.error_number(), EPERM);
	}
	EXPECT_TRUE(s.running());
	EXPECT_FALSE(s.worker_returned());
	EXPECT_TRUE(exists(backing)) << "the backing file went while the driver still writes to it";
	EXPECT_EQ(driver_sessions(), 1u);
	s.stop();
	EXPECT_FALSE(exists(backing));
	EXPECT_EQ(driver_sessions(), 0u);
}

} // namespace
} // namespace agent_test
