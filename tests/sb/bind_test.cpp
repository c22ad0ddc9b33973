// Commands 44 and 45: binding the kernel's multi-queue entry point and its
// task-priority routine by address. Only the first byte of the function of
// exactly the expected name is taken.
#include <gtest/gtest.h>
#include <sim/log.h>
#include <sim/symbols.h>
#include <sim/task.h>

#include <zsndriver.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "cow.h"
#include "sim_fixture.h"

namespace {

// These two wrap a message body in the prefix and newline of a driver log line, so the tests
// compare whole lines and not fragments.
std::string err(const std::string &body) { return "zsn: ERROR: " + body + "\n"; }
std::string info(const std::string &body) { return "zsn: INFO: " + body + "\n"; }

// Addresses that stand for other functions in the symbol table; never called.
alignas(64) const unsigned char fake_code[4][64] = {};
// No test gives this array a name. Each registered row of fake_code covers exactly its own 64
// bytes, so no fake function reaches into it either.
alignas(64) const unsigned char unnamed_code[64] = {};

uintptr_t addr_of(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Renders an address the way a refusal is expected to show it: name, offset and size when a symbol
// covers it, bare hex otherwise. The address 4 bytes into a 64-byte function f becomes f+0x4/0x40.
std::string rendering(uintptr_t addr)
{
	char buf[128];
	if (auto s = sim::symbols::lookup(addr))
		snprintf(buf, sizeof(buf), "%s+0x%lx/0x%lx", s->name.c_str(), (unsigned long)s->offset,
			 (unsigned long)s->size);
	else
		snprintf(buf, sizeof(buf), "0x%lx", (unsigned long)addr);
	return buf;
}

// One row per command, which lets every test run the same steps on both and differ only in names,
// messages and the pointer looked at.
struct Command {
	const char *what;
	unsigned int cmd;
	const char *name;          // the function's kernel name
	const char *zero_msg;
	const char *copy_msg;
	const char *wrong_fmt;     // with the rendering and the name
	const char *ok_msg;
	// Reads the driver's pointer anew at each call and gives it as a number, so a check sees the
	// binding of that moment; 0 means nothing is bound.
	uintptr_t (*bound)();
};

const Command commands[] = {
	{"default request fn", ZSN_IOCTL_SET_DEFAULT_REQUEST_FN, "blk_mq_submit_bio",
	 "invalid default request function address", "could not copy default_request_fn_addr from user space.",
	 "invalid default request fn (%s) instead of (%s)", "setting default request function",
	 [] { return reinterpret_cast<uintptr_t>(READ_ONCE(default_request_fn)); }},
	{"get_task_ioprio fn", ZSN_IOCTL_SET_GET_TASK_IOPRIO_FN, "__get_task_ioprio",
	 "invalid __get_task_ioprio function address", "could not copy get_task_ioprio_addr from user space.",
	 "invalid get_task_ioprio fn (%s) instead of (%s)", "setting get_task_ioprio function",
	 [] { return reinterpret_cast<uintptr_t>(READ_ONCE(get_task_ioprio_ptr)); }},
};

class BindTest : public SimTest {
protected:
	void SetUp() override
	{
		SimTest::SetUp();
		// Both pointers are globals that outlive a test. They are saved here and cleared before
		// the load, so the first bind of a test meets an unbound driver.
		saved_rf_ = default_request_fn;
		saved_prio_ = get_task_ioprio_ptr;
		WRITE_ONCE(default_request_fn, nullptr);
		WRITE_ONCE(get_task_ioprio_ptr, nullptr);
		ASSERT_EQ(zsn_init(), 0) << sim::log::dump();
		mm_ = &sim::current_task()->process->mm;
		// The handler takes a user address, so the argument has to live in a page mapped into the
		// current simulated process.
		arg_ = static_cast<uint64_t *>(mm_->map(4096));
	}

	void TearDown() override
	{
		mm_->unmap(arg_);
		// The driver is removed before the saved pointers go back, so the restored values are the
		// last ones written.
		zsn_exit();
		WRITE_ONCE(default_request_fn, saved_rf_);
		WRITE_ONCE(get_task_ioprio_ptr, saved_prio_);
		SimTest::TearDown();
	}

	// Puts the address in the mapped page and calls the handler directly, with no open file. The
	// log is cleared first, so only_line afterwards sees the lines of this call alone.
	long bind(const Command &c, uintptr_t addr)
	{
		sim::log::clear();
		*arg_ = addr;
		return cow_ioctl_unlocked(nullptr, c.cmd, reinterpret_cast<unsigned long>(arg_));
	}

	// The command's one log line.
	static std::string only_line(int *level = nullptr)
	{
		// With any count but one, the result is the count and a dump of the log. That equals no
		// expected line, so the caller's comparison fails and prints what was logged; `level` is
		// left as it was.
		auto log = sim::log::entries();
		if (log.size() != 1)
			return "<" + std::to_string(log.size()) + " lines>\n" + sim::log::dump();
		if (level)
			*level = log[0].level;
		return log[0].text;
	}

	static std::string wrong(const Command &c, uintptr_t addr)
	{
		char buf[512];
		// The address is rendered at the time of this call, so any fake name that covers it must
		// still be registered, or the text would show bare hex.
		snprintf(buf, sizeof(buf), c.wrong_fmt, rendering(addr).c_str(), c.name);
		return err(buf);
	}

	sim::UserMemory *mm_ = nullptr;
	uint64_t *arg_ = nullptr;
	submit_bio_fn saved_rf_ = nullptr;
	get_task_ioprio_fn saved_prio_ = nullptr;
};

// Registers fake functions under names for the length of a test.
class Names {
public:
	// Undoes add: names that were new are removed, and names that existed get their former address
	// and size back, so later passes find the model's own symbols.
	~Names()
	{
		for (auto &n : added_)
			sim::symbols::remove(n);
		for (auto &s : replaced_)
			sim::symbols::add(s.name, s.addr, s.size);
	}
	void add(const std::string &name, const void *at)
	{
		// An existing symbol is copied whole before it is overridden, since its size is needed for
		// the restore as well as its address. The lookup at its start address yields that copy.
		if (uintptr_t old = sim::symbols::address_of(name))
			replaced_.push_back(*sim::symbols::lookup(old));
		else
			added_.push_back(name);
		sim::symbols::add(name, addr_of(at), 64);
	}

private:
	std::vector<std::string> added_;
	std::vector<sim::symbols::Symbol> replaced_;
};

TEST_F(BindTest, OnlyTheStartOfTheNamedFunctionIsTaken)
{
	for (const auto &c : commands) {
		SCOPED_TRACE(c.what);
		const uintptr_t start = sim::symbols::address_of(c.name);
		ASSERT_NE(start, 0u) << c.name << " is not in the model's symbol table";
		Names names;
		// One name begins with the expected one and the other ends with it, so neither a prefix
		// nor a suffix comparison in the driver would pass this test.
		names.add(std::string(c.name) + "_wrapper", fake_code[0]);
		names.add(std::string("my_") + c.name, fake_code[1]);
		int level = 0;

		// Address 0, while nothing is bound.
		EXPECT_EQ(bind(c, 0), -EINVAL);
		EXPECT_EQ(only_line(&level), err(c.zero_msg));
		EXPECT_EQ(level, sim::log::ERR);
		EXPECT_EQ(c.bound(), 0u);

		EXPECT_EQ(bind(c, start), 0);
		EXPECT_EQ(only_line(&level), info(c.ok_msg));
		EXPECT_EQ(level, sim::log::INFO);
		EXPECT_EQ(c.bound(), start);

		// Everything else is refused and keeps the binding.
		struct Refused {
			const char *what;
			uintptr_t addr;
		};
		const Refused refused[] = {
			{"inside the function", start + 4},
			{"function whose name extends it", addr_of(fake_code[0])},
			{"function whose name ends with it", addr_of(fake_code[1])},
			{"address no symbol covers", addr_of(unnamed_code)},
		};
		// The good binding was made just before, so each round shows two things: the refusal
		// itself, and that it came before any write to the pointer.
		for (const auto &r : refused) {
			SCOPED_TRACE(r.what);
			EXPECT_EQ(bind(c, r.addr), -EINVAL);
			EXPECT_EQ(only_line(&level), wrong(c, r.addr));
			EXPECT_EQ(level, sim::log::ERR);
			EXPECT_EQ(c.bound(), start);
		}
		// Zero is refused with a binding in place as well, so it cannot be used to unbind.
		EXPECT_EQ(bind(c, 0), -EINVAL);
		EXPECT_EQ(c.bound(), start);
	}
}

TEST_F(BindTest, UnreadableArgumentIsRefused)
{
	for (const auto &c : commands) {
		SCOPED_TRACE(c.what);
		const uintptr_t start = sim::symbols::address_of(c.name);
		// A valid binding comes first, so that the checks below can tell a pointer left alone from
		// one that was never set.
		ASSERT_EQ(bind(c, start), 0);

		// A page that is no longer mapped.
		void *gone = mm_->map(4096);
		// Mapping a page and unmapping it again gives an address known to be unreadable in this
		// process.
		mm_->unmap(gone);
		sim::log::clear();
		EXPECT_EQ(cow_ioctl_unlocked(nullptr, c.cmd, reinterpret_cast<unsigned long>(gone)), -ENOMEM);
		EXPECT_EQ(only_line(), err(c.copy_msg));
		EXPECT_EQ(c.bound(), start);

		// Only the first half of the value is mapped.
		alignas(8) uint64_t host[2] = {start, 0};
		// The value is one the driver would accept, but only 4 of its 8 bytes are readable. The
		// refusal must therefore come from the copy and not from the name check.
		mm_->map_existing(host, 4);
		sim::log::clear();
		EXPECT_EQ(cow_ioctl_unlocked(nullptr, c.cmd, reinterpret_cast<unsigned long>(host)), -ENOMEM);
		// The array lives on the stack of this pass, so its mapping has to go before it does.
		mm_->unmap_existing(host);
		EXPECT_EQ(only_line(), err(c.copy_msg));
		EXPECT_EQ(c.bound(), start);
	}
}

TEST_F(BindTest, BindingAgainReplaces)
{
	for (const auto &c : commands) {
		SCOPED_TRACE(c.what);
		const uintptr_t first = sim::symbols::address_of(c.name);
		ASSERT_EQ(bind(c, first), 0);
		{
			// The kernel's function moved (a new kernel, say): its new start
			// is taken and replaces the old binding.
			Names names;
			// The name exists already, so this moves it: until the block ends, the symbol table
			// gives fake_code[2] as the function's start.
			names.add(c.name, fake_code[2]);
			EXPECT_EQ(bind(c, addr_of(fake_code[2])), 0);
			EXPECT_EQ(c.bound(), addr_of(fake_code[2]));
		}
		// The end of the block ran the destructor of `names`, so the old address is the function's
		// start again and can be bound once more.
		ASSERT_EQ(sim::symbols::address_of(c.name), first);
		EXPECT_EQ(bind(c, first), 0);
		EXPECT_EQ(c.bound(), first);
	}
}

} // namespace
