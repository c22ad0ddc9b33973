// Who may open a snapshot device, what each open and close counts, and the
// answers to opens and closes that do not fit the table.
#include "clone_fixture.h"

#include <sim/mem.h>
#include <sim/task.h>

#include <thread>
#include <vector>

namespace clonetest {
namespace {

class OpenTest : public CloneTest {
protected:
	void SetUp() override
	{
		CloneTest::SetUp();
		make_first();
	}

	void expect_counts(int users, int users_wex, int device_users)
	{
		EXPECT_EQ(atomic_read(&r_->users), users);
		EXPECT_EQ(atomic_read(&r_->users_wex), users_wex);
		EXPECT_EQ(atomic_read(&device_users_count), device_users);
	}

	static std::string denied(sim::Task *t)
	{
		return info("denying open on pid: " + std::to_string(t->pid) + ", comm: " + t->comm);
	}

};

enum class Kin { creator, child, grandchild, stranger, stranger_of_child };

// A task named `comm` of the given kinship to `of`.
sim::Task *kin_of(Kin kin, const char *comm, sim::Task *of)
{
	switch (kin) {
	case Kin::creator:
		return of;
	case Kin::child:
		return sim::new_process(comm, of);
	case Kin::grandchild:
		return sim::new_process(comm, sim::new_process("middle", of));
	case Kin::stranger:
		return sim::new_process(comm);
	case Kin::stranger_of_child:
		return sim::new_process(comm, sim::new_process("unrelated"));
	}
	return nullptr;
}

struct PolicyCase {
	const char *what;
	Kin kin;
	const char *comm;
	bool allowed;
	bool wex;
};

TEST_F(OpenTest, OnlyTheCreatorAndItsDescendantsMayOpen)
{
	const PolicyCase cases[] = {
		{"the creator", Kin::creator, nullptr, true, false},
		{"its child", Kin::child, "child", true, false},
		{"its grandchild", Kin::grandchild, "grandchild", true, false},
		{"a wex child", Kin::child, "wexagent", true, true},
		{"multipathd as a child", Kin::child, "multipathd", true, false},
		{"a stranger", Kin::stranger, "stranger", false, false},
		{"a stranger named almost multipathd", Kin::stranger, "multipath", false, false},
		{"a child of a stranger", Kin::stranger_of_child, "orphan", false, false},
	};
	for (const PolicyCase &c : cases) {
		SCOPED_TRACE(c.what);
		sim::log::clear();
		sim::Task *task = kin_of(c.kin, c.comm, agent_);

		struct file *f = open_snapshot(task, 1);
		if (!c.allowed) {
			EXPECT_EQ(open_error(f), -EACCES);
			EXPECT_TRUE(sim::log::contains(sim::log::INFO, denied(task))) << sim::log::dump();
			expect_counts(0, 0, 0);
			EXPECT_EQ(atomic_read(&r_->spam_lock), 0);
			continue;
		}
		ASSERT_EQ(open_error(f), 0);
		EXPECT_EQ(sim::log::entries().size(), 0u) << sim::log::dump();
		expect_counts(c.wex ? 0 : 1, c.wex ? 1 : 0, 1);
		EXPECT_EQ(device_user_records(), (std::vector<std::pair<int, u64>>{{task->pid, 1}}));
		ASSERT_NE(device_users_head, nullptr);
		EXPECT_STREQ(device_users_head->comm, task->comm.c_str());
		EXPECT_EQ(device_users_head->dev, kSourceDev);

		close_snapshot(task, f);
		expect_counts(0, 0, 0);
		EXPECT_EQ(device_users_head, nullptr);
	}
}

TEST_F(OpenTest, MultipathdRefusalsAreLoggedOnceInFiftyOne)
{
	sim::Task *mpd = sim::new_process("multipathd");
	std::vector<int> logged_at;
	size_t lines = 0;
	for (int attempt = 1; attempt <= 103; attempt++) {
		EXPECT_EQ(open_error(open_snapshot(mpd, 1)), -EACCES);
		size_t now = sim::log::count(denied(mpd));
		if (now != lines)
			logged_at.push_back(attempt);
		lines = now;
	}
	EXPECT_EQ(logged_at, (std::vector<int>{1, 52, 103}));
	EXPECT_EQ(atomic_read(&r_->spam_lock), 1);
	expect_counts(0, 0, 0);
}

TEST_F(OpenTest, OneRecordPerTaskCountsItsOpens)
{
	sim::Task *child = sim::new_process("child", agent_);
	struct file *a1 = open_snapshot(agent_, 1);
	struct file *a2 = open_snapshot(agent_, 1);
	ASSERT_EQ(open_error(a1), 0);
	ASSERT_EQ(open_error(a2), 0);
	EXPECT_EQ(device_user_records(), (std::vector<std::pair<int, u64>>{{agent_->pid, 2}}));
	expect_counts(2, 0, 2);

	struct file *c1 = open_snapshot(child, 1);
	ASSERT_EQ(open_error(c1), 0);
	EXPECT_EQ(device_user_records(), (std::vector<std::pair<int, u64>>{{child->pid, 1}, {agent_->pid, 2}}));

	close_snapshot(agent_, a1);
	EXPECT_EQ(device_user_records(), (std::vector<std::pair<int, u64>>{{child->pid, 1}, {agent_->pid, 1}}));
	expect_counts(2, 0, 2);
	close_snapshot(agent_, a2);
	EXPECT_EQ(device_user_records(), (std::vector<std::pair<int, u64>>{{child->pid, 1}}));
	close_snapshot(child, c1);
	EXPECT_TRUE(device_user_records().empty());
	expect_counts(0, 0, 0);
}

TEST_F(OpenTest, AnOpenWithoutARecordStillCountsAndClosesEvenly)
{
	sim::mem::fail_every(sim::mem::Kind::kmalloc);
	struct file *f = open_snapshot(agent_, 1);
	sim::mem::clear_faults();
	ASSERT_EQ(open_error(f), 0);
	EXPECT_TRUE(sim::log::contains(
		sim::log::ERR, err("Could not create device_user for user: 3," + std::to_string(agent_->pid) + ",agentd")));
	expect_counts(1, 0, 0);

	// The close finds no record and must not drive the total below zero.
	close_snapshot(agent_, f);
	expect_counts(0, 0, 0);
}

// The open without record must not be given back by taking another
// opener's record: the agent's close would end the wex child's open, leave
// the agent's counted, and no stop could ever pass the shutdown test.
TEST_F(OpenTest, ACloseOfAnOpenWithoutRecordLeavesOtherOpenersRecordsAlone)
{
	sim::mem::fail_every(sim::mem::Kind::kmalloc);
	struct file *mine = open_snapshot(agent_, 1);
	sim::mem::clear_faults();
	ASSERT_EQ(open_error(mine), 0);
	sim::Task *reader = sim::new_process("wexreader", agent_);
	struct file *theirs = open_snapshot(reader, 1);
	ASSERT_EQ(open_error(theirs), 0);
	expect_counts(1, 1, 1);

	close_snapshot(agent_, mine);
	expect_counts(0, 1, 1);
	EXPECT_EQ(device_user_records(), (std::vector<std::pair<int, u64>>{{reader->pid, 1}}));
	close_snapshot(reader, theirs);
	expect_counts(0, 0, 0);
}

TEST_F(OpenTest, AnInterruptedOpenCountsNothing)
{
	sim::Task *holder = sim::new_process("holder");
	sim::Task *child = sim::new_process("child", agent_);
	sim::run_as(holder, [&] { mutex_lock(&r_->open_mutex); });

	long result = 1;
	std::thread opener = sim::spawn(child, [&] {
		struct file *f = bdev_file_open_by_dev(MKDEV(CLONE_MAJOR, 1), BLK_OPEN_READ, nullptr, nullptr);
		result = open_error(f);
		if (!IS_ERR(f))
			bdev_fput(f);
	});
	for (;;) {
		{
			std::lock_guard<std::mutex> g(child->sched_lock);
			if (child->state == TASK_INTERRUPTIBLE)
				break;
		}
		std::this_thread::yield();
	}
	sim::send_signal(child, 10);
	opener.join();
	sim::run_as(holder, [&] { mutex_unlock(&r_->open_mutex); });

	EXPECT_EQ(result, -EINTR);
	expect_counts(0, 0, 0);
}

// The block layer answers its generic commands itself; whatever reaches the
// device (SG_IO, say) is not handled there and must not look answered.
TEST_F(OpenTest, IoctlsTheDeviceDoesNotHandleAreRefused)
{
	struct file *f = open_snapshot(agent_, 1);
	ASSERT_EQ(open_error(f), 0);
	struct block_device *bdev = sim::block::lookup(MKDEV(CLONE_MAJOR, 1));
	ASSERT_NE(bdev, nullptr);
	auto *answer = static_cast<uint64_t *>(agent_->process->mm.map(sizeof(uint64_t)));
	sim::log::clear();
	struct Case {
		unsigned int cmd;
		int expected;
		uint64_t answer;   // what the generic command stores, else left alone
	};
	const uint64_t untouched = 0x5a5a5a5a5a5a5a5aULL;
	const Case cases[] = {
		{0x80081272u /* BLKGETSIZE64 */, 0, (uint64_t)kSourceSectors * 512},
		{0x2285u /* SG_IO */, -ENOTTY, untouched},
		{0u, -ENOTTY, untouched},
		{0xffffffffu, -ENOTTY, untouched},
	};
	for (const Case &c : cases) {
		for (blk_mode_t mode : {BLK_OPEN_READ, BLK_OPEN_READ | BLK_OPEN_WRITE}) {
			*answer = untouched;
			int rc = 0;
			sim::run_as(agent_, [&] { rc = sim::block::ioctl(bdev, c.cmd, (unsigned long)answer, mode); });
			EXPECT_EQ(rc, c.expected) << std::hex << c.cmd;
			EXPECT_EQ(*answer, c.answer) << std::hex << c.cmd;
		}
	}
	EXPECT_EQ(sim::log::entries().size(), 0u);
	expect_counts(1, 0, 1);
	EXPECT_EQ(r_->disk->part0->bd_nr_sectors, kSourceSectors);
	agent_->process->mm.unmap(answer);
}

// A close ends the open it belongs to, whichever task makes it: the opener's
// record goes and its own count drops, never the closing task's.
TEST_F(OpenTest, ACloseByAnotherTaskEndsTheOpenItBelongsTo)
{
	struct Case {
		const char *what;
		const char *opener_comm;   // a child of the agent
		Kin closer;                // of the opener
		const char *closer_comm;
		bool other_user;   // the agent holds the device open too
	};
	// A stranger's close tells nothing of which open it ends, so that case
	// has one open only.
	const Case cases[] = {
		{"an ordinary open closed by the opener's child", "reader", Kin::child, "reader", true},
		{"a wex open closed by an ordinary child", "wexmount", Kin::child, "cat", true},
		{"an ordinary open closed by a wex grandchild", "reader", Kin::grandchild, "wexhelper", true},
		{"a wex open closed by a stranger holding the last reference", "wexmount", Kin::stranger, "holder",
		 false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		sim::Task *opener = sim::new_process(c.opener_comm, agent_);
		sim::Task *closer = kin_of(c.closer, c.closer_comm, opener);
		// Another user of the device, whose record must stay.
		struct file *mine = c.other_user ? open_snapshot(agent_, 1) : nullptr;
		struct file *f = open_snapshot(opener, 1);
		ASSERT_EQ(open_error(f), 0);
		ASSERT_EQ(open_error(mine), 0);
		const int others = c.other_user ? 1 : 0;
		const bool wex = std::string(c.opener_comm).rfind("wex", 0) == 0;
		expect_counts(others + (wex ? 0 : 1), wex ? 1 : 0, others + 1);

		close_snapshot(closer, f);
		expect_counts(others, 0, others);
		if (!c.other_user)
			continue;
		EXPECT_EQ(device_user_records(), (std::vector<std::pair<int, u64>>{{agent_->pid, 1}}));
		close_snapshot(agent_, mine);
		expect_counts(0, 0, 0);
	}
}

struct StrayCase {
	const char *what;
	unsigned int major, minor;
	int expected;
	int level;
	const char *message;
};

// Disks that are not the slot's own reach the entry points directly.
TEST_F(OpenTest, OpensAndClosesOfDisksThatAreNotTheSlotsOwn)
{
	const StrayCase cases[] = {
		{"an empty slot", CLONE_MAJOR, 9, -ENODEV, sim::log::INFO, "Open without clone!"},
		{"slot 0", CLONE_MAJOR, 0, -ENODEV, sim::log::INFO, "Open without clone!"},
		{"another major", 8, 1, -ENODEV, sim::log::INFO, "Open without clone!"},
		{"another disk on slot 1", CLONE_MAJOR, 1, -EBUSY, sim::log::INFO, "Open where disk do not match!"},
	};
	for (const StrayCase &c : cases) {
		SCOPED_TRACE(c.what);
		sim::log::clear();
		struct gendisk stray;
		stray.major = c.major;
		stray.first_minor = c.minor;
		stray.minors = 1;
		int result = 0;
		sim::run_as(agent_, [&] { result = clone_open_blkdev(&stray, BLK_OPEN_READ); });
		EXPECT_EQ(result, c.expected);
		EXPECT_TRUE(sim::log::contains(c.level, "zsn: INFO: " + std::string(c.message) + "\n")) << sim::log::dump();

		// Its close counts nothing either, even on a slot in use.
		sim::log::clear();
		sim::run_as(agent_, [&] { clone_close_blkdev_void(&stray); });
		EXPECT_TRUE(sim::log::contains(sim::log::INFO, info("Close without clone!")));
		expect_counts(0, 0, 0);
	}

	sim::log::clear();
	clone_close_blkdev_void(nullptr);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, err("close without disk!")));

	// The slot's disk whose private data no longer names the replica.
	disk_set_private_data(r_->disk, nullptr);
	EXPECT_EQ(open_error(open_snapshot(agent_, 1)), -EPERM);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, err("Open where clone does not match!")));
	disk_set_private_data(r_->disk, r_);
	expect_counts(0, 0, 0);
}

} // namespace
} // namespace clonetest
