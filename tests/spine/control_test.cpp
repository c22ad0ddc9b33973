// The control device and its dispatcher: which values reach a handler, the
// commands the dispatcher answers itself, and the capability check.
#include "driver_fixture.h"

#include <cow.h>

#include <sim/chrdev.h>
#include <sim/clock.h>
#include <sim/log.h>
#include <zsndriver.h>

#include <cstring>

namespace {

class ControlTest : public DriverTest {};

const char kNotFound[] = "zsn: ERROR: ioctl command not found.\n";

TEST_F(ControlTest, VersionFillsFourWordsAndNothingElse)
{
	auto *buf = static_cast<uint8_t *>(user_alloc(64));
	// The record is four 8-byte words, 32 bytes, in a buffer twice that size, so a write beyond it
	// would replace a 0xab.
	memset(buf, 0xab, 64);
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_GET_VERSION, buf), 0);
	uint64_t words[4];
	memcpy(words, buf, sizeof(words));
	EXPECT_EQ(words[0], 5u);
	EXPECT_EQ(words[1], 14u);
	EXPECT_EQ(words[2], 427u);
	EXPECT_EQ(words[3], 439u);
	for (int i = 32; i < 64; i++)
		EXPECT_EQ(buf[i], 0xab) << "byte " << i << " past the record was written";
}

TEST_F(ControlTest, VersionToUnmappedMemoryFails)
{
	// Only 16 of the 32 bytes fit in the mapping. A partly copied record counts as a failure, not
	// as a shorter answer.
	auto *page = static_cast<uint8_t *>(user_alloc(4096));
	// The record straddles the end of the mapping.
	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_GET_VERSION, page + 4096 - 16), -1);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: Could not copy version info to user space.\n"));
}

TEST_F(ControlTest, CountWithNoSessionsWritesFourZeroBytes)
{
	auto *buf = static_cast<uint8_t *>(user_alloc(8));
	// The count is a 4-byte integer, so byte 4 must keep its 0xff; a handler writing a 64-bit
	// count would clear it.
	memset(buf, 0xff, 8);
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_GET_ZS_LIST_COUNT, buf), 0);
	int32_t count;
	memcpy(&count, buf, 4);
	EXPECT_EQ(count, 0);
	EXPECT_EQ(buf[4], 0xff);
	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_GET_ZS_LIST_COUNT, 0UL), -1);
	// The null address fails with -1 but leaves no error line, unlike a failed copy of the version
	// record.
	EXPECT_EQ(sim::log::count_containing("ERROR"), 0u) << sim::log::dump();
}

TEST_F(ControlTest, ObsoleteStartRefusesWithoutReadingItsRecord)
{
	// An address with nothing mapped behind it: a read would log a copy error.
	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_START_ZS, 0x10UL), -255);
	auto errors = sim::log::matching("ERROR");
	// This has to be an ASSERT, because errors[0] is read next.
	ASSERT_EQ(errors.size(), 1u) << sim::log::dump();
	EXPECT_EQ(errors[0].text, "zsn: ERROR: The zestin or wex-agent making this snapshot request is out of date. "
				  "Please update to the latest version.\n");
}

TEST_F(ControlTest, UnblockRaisesTheReleaseAndSucceeds)
{
	// The counter belongs to the driver, so the test compares with the value found here instead of
	// assuming it starts at 0.
	int before = atomic_read(&record_list_unblock);
	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_UNBLOCK_CHANGE_RECORDS, 0UL), 0);
	EXPECT_EQ(atomic_read(&record_list_unblock), before + 1);
}

// A value equal to a listed one except in its direction or size bits, and
// the two unused numbers, are unlisted.
TEST_F(ControlTest, OnlyExactValuesAreListed)
{
	// An ioctl value holds the direction in bits 30-31, the argument size in 16-29, the type byte
	// in 8-15 and the number in 0-7. The masks below clear one field of a listed value and leave
	// the rest, so a refusal can only come from that field.
	const uint32_t version = ZSN_IOCTL_GET_VERSION;
	const uint32_t unlisted[] = {
		(version & ~0xc0000000u) | 0x80000000u,                       // read direction
		(version & ~0xc0000000u) | 0xc0000000u,                       // read-write
		version & ~0xc0000000u,                                       // no direction
		(version & ~0x3fff0000u) | (32u << 16),                       // size 32
		(uint32_t)ZSN_IOC(ZSN_IOC_WRITE, 4, 24),
		(uint32_t)ZSN_IOC(ZSN_IOC_WRITE, 12616, 24),
		(uint32_t)ZSN_IOC(ZSN_IOC_WRITE, 4, 43),
		(uint32_t)ZSN_IOC(ZSN_IOC_WRITE, 8, 43),
		(version & ~0xff00u) | ('+' << 8),                             // type byte
		0u,
	};
	auto *buf = static_cast<uint8_t *>(user_alloc(64));
	for (uint32_t cmd : unlisted) {
		// The log is emptied for each value, or the message from the previous one would satisfy
		// the check.
		sim::log::clear();
		memset(buf, 0xab, 64);
		EXPECT_EQ(agent_ioctl(cmd, buf), -1) << std::hex << cmd;
		EXPECT_TRUE(sim::log::contains(sim::log::ERR, kNotFound)) << std::hex << cmd;
		EXPECT_EQ(buf[0], 0xab) << "an unlisted command wrote its argument";
	}
}

TEST_F(ControlTest, CommandsNeedCapSysAdmin)
{
	sim::Task *user = new_agent_process("plainuser", 0);
	sim::chrdev::Handle *h = nullptr;
	// Opening and issuing the command both run as the unprivileged task, because the capability
	// check looks at the current task.
	sim::run_as(user, [&] { h = sim::chrdev::open(ZSN_CONTROL_MAJOR, 0); });
	ASSERT_NE(h, nullptr) << "opening stays unchecked";

	uint64_t *buf = nullptr;
	long rc = 0;
	sim::run_as(user, [&] {
		buf = static_cast<uint64_t *>(user->process->mm.map(4096));
		rc = sim::chrdev::ioctl(h, ZSN_IOCTL_GET_VERSION, reinterpret_cast<unsigned long>(buf));
	});
	EXPECT_EQ(rc, -1);
	// The first version word would be 5, so a 0 here shows that the capability check comes before
	// the handler.
	EXPECT_EQ(buf[0], 0u) << "the refused command still ran";
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: ioctl requires CAP_SYS_ADMIN.\n"));
	EXPECT_FALSE(sim::log::contains(sim::log::ERR, kNotFound));
	// The handle and the mapping were made outside the fixture's own bookkeeping, so TearDown does
	// not release them.
	sim::run_as(user, [&] {
		user->process->mm.unmap(buf);
		sim::chrdev::close(h);
	});
}

// A caller without the capability that keeps trying fills the log no faster
// than printk_ratelimited lets it: ten lines per five seconds, then one
// line telling how many were held back.
TEST_F(ControlTest, RefusalsWithoutCapSysAdminAreRateLimited)
{
	const std::string refusal = "zsn: ERROR: ioctl requires CAP_SYS_ADMIN.\n";
	sim::Task *user = new_agent_process("plainuser", 0);
	sim::chrdev::Handle *h = nullptr;
	uint64_t *buf = nullptr;
	sim::run_as(user, [&] {
		h = sim::chrdev::open(ZSN_CONTROL_MAJOR, 0);
		buf = static_cast<uint64_t *>(user->process->mm.map(4096));
	});
	ASSERT_NE(h, nullptr);
	auto refuse = [&](int times) {
		sim::run_as(user, [&] {
			for (int i = 0; i < times; i++)
				EXPECT_EQ(sim::chrdev::ioctl(h, ZSN_IOCTL_GET_VERSION, reinterpret_cast<unsigned long>(buf)), -1);
		});
	};
	sim::clock::advance_ms(DEFAULT_RATELIMIT_INTERVAL + 1);   // a fresh interval
	// This refusal opens the interval and uses the first of its ten lines, which is then cleared
	// from the log. Of the next 24, nine are printed and 15 are held back.
	refuse(1);
	sim::log::clear();
	refuse(24);
	EXPECT_EQ(sim::log::count(refusal), 9u) << "ten per interval, the first one included";

	sim::clock::advance_ms(DEFAULT_RATELIMIT_INTERVAL + 1);
	sim::log::clear();
	// The held-back count is only reported by the first refusal after the interval has run out, so
	// one more is needed. It prints its own line along with the summary.
	refuse(1);
	EXPECT_EQ(sim::log::count(refusal), 1u);
	EXPECT_EQ(sim::log::count_containing("callbacks suppressed"), 1u) << sim::log::dump();
	EXPECT_EQ(sim::log::count_containing(": 15 callbacks suppressed"), 1u) << sim::log::dump();
	sim::run_as(user, [&] {
		user->process->mm.unmap(buf);
		sim::chrdev::close(h);
	});
}

TEST_F(ControlTest, ReadWritePollAndMmapDoNothing)
{
	auto *buf = static_cast<char *>(user_alloc(16));
	// Each call runs as the agent and returns 0 even though 16 bytes were offered, so no data
	// moves and no error is raised.
	as_agent([&] {
		EXPECT_EQ(sim::chrdev::read(ctl_, buf, 16), 0);
		EXPECT_EQ(sim::chrdev::write(ctl_, buf, 16), 0);
		EXPECT_EQ(sim::chrdev::poll(ctl_), 0u);
		EXPECT_EQ(sim::chrdev::mmap(ctl_), 0);
	});
}

TEST_F(ControlTest, OpenHandlesAreCounted)
{
	// SetUp has already opened one handle, so the count starts at 1.
	EXPECT_EQ(atomic_read(&users), 1);
	sim::chrdev::Handle *second = nullptr;
	// Minor 7 is used where the fixture uses 0; both opens raise the same counter.
	as_agent([&] { second = sim::chrdev::open(ZSN_CONTROL_MAJOR, 7); });
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(atomic_read(&users), 2);
	as_agent([&] { sim::chrdev::close(second); });
	EXPECT_EQ(atomic_read(&users), 1);
}

} // namespace
