// The kernel's format rules as the driver's messages depend on them, the
// log levels printk parses, and symbol rendering with %ps / %pS.
#include "sim_fixture.h"

#include <sim/log.h>
#include <sim/symbols.h>
#include <zsnplat/platform.h>

#include <climits>
#include <cstdint>
#include <string>

namespace {

// Pins the text the simulated kernel produces by comparing rendered strings and captured log
// entries with literal expected values. Most cases go through render, which turns one scnprintf
// call into a std::string, while the truncation test calls scnprintf directly to control the
// buffer size. The symbol test registers a function, renders addresses around it, then removes it
// before the final check. The log test expects exactly four entries, so nothing else may be logged
// during it.
class PrintkTest : public SimTest {};


// Renders through scnprintf; the format is forwarded as a string so that
// the model's own formatter does all the work.
template <class... A> std::string render(const char *f, A... args)
{
	char buf[512];
	int n = scnprintf(buf, sizeof(buf), f, args...);
	// The count must equal the length up to the first NUL, so a wrong return value fails here, as
	// would a %c given 0.
	EXPECT_EQ((size_t)n, strlen(buf));
	return std::string(buf, (size_t)n);
}

TEST_F(PrintkTest, IntegerAndStringConversions)
{
	const char *null_str = nullptr;
	// Narrow conversions wrap to their type: 300 - 256 = 44 for %hhu and 70000 - 65536 = 4464 for
	// %hd. In %#08x the prefix takes two of the eight columns, which leaves six digits for 0x1f:
	// 00001f.
	struct {
		std::string got, want;
	} cases[] = {
		{render("%d %i %u", -42, 7, 4000000000U), "-42 7 4000000000"},
		{render("%ld %lu %lld %llu", -1L, ULONG_MAX, LLONG_MIN, ULLONG_MAX),
		 "-1 18446744073709551615 -9223372036854775808 18446744073709551615"},
		{render("%li %lli %zu %zd", 5L, -6LL, (size_t)7, (ssize_t)-8), "5 -6 7 -8"},
		{render("%hhu %hd", 300, 70000), "44 4464"},
		{render("%x %X %lx", 0xbeefU, 0xbeefU, 0xffffffffffUL), "beef BEEF ffffffffff"},
		{render("[%5d][%-5d][%05d]", 42, 42, -42), "[   42][42   ][-0042]"},
		{render("[%+d][% d][%+d]", 3, 3, -3), "[+3][ 3][-3]"},
		// The kernel's '#': a prefix even for zero, counted in the width.
		{render("%#x %#X %#o %#x %#o", 255U, 255U, 8U, 0U, 0U), "0xff 0XFF 010 0x0 0"},
		{render("[%#08x][%#4o][%#5o]", 0x1fU, 0U, 8U), "[0x00001f][   0][  010]"},
		// Precision is a minimum digit count; the kernel still zero-pads
		// the width with '0' given, and prints one digit for 0.
		{render("[%.3d][%08.3d][%.0d]", 7, 7, 0), "[007][00000007][0]"},
		{render("[%s][%.3s][%-6s][%6s]", "abc", "abcdef", "ab", "ab"), "[abc][abc][ab    ][    ab]"},
		{render("[%s]", null_str), "[(null)]"},
		{render("[%*d][%-*d][%.*s]", 4, 1, 3, 2, 2, "xyz"), "[   1][2  ][xy]"},
		{render("%c%c%3c|%%", 'o', 'k', '!'), "ok  !|%"},
		{render("%d", INT_MIN), "-2147483648"},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.got, c.want);
}

TEST_F(PrintkTest, InvalidConversionEndsTheOutput)
{
	// Output stops at %q: the text already stored stays, while the rest of the format and the
	// argument 1 are dropped.
	const char *bad = "before %q after %d";
	EXPECT_EQ(render(bad, 1), "before ");
}

TEST_F(PrintkTest, ScnprintfReturnsWhatItStored)
{
	char buf[8];
	// Eight bytes hold seven characters and the terminator, so the result is 7, where snprintf
	// would return the untruncated length 10.
	EXPECT_EQ(scnprintf(buf, sizeof(buf), "%s", "0123456789"), 7);
	EXPECT_STREQ(buf, "0123456");
	EXPECT_EQ(scnprintf(buf, 0, "%s", "x"), 0);
	// Size 1 has room for the terminator alone, so the earlier digits in buf must be gone
	// afterwards although the count is 0.
	EXPECT_EQ(scnprintf(buf, 1, "%s", "x"), 0);
	EXPECT_STREQ(buf, "");
}

// Never called; just its address is used, with the size given at registration.
extern "C" void model_probe_function(void) {}

TEST_F(PrintkTest, SymbolRendering)
{
	sim::symbols::add_function("probe_fn", &model_probe_function, 0x40);
	auto base = reinterpret_cast<uintptr_t>(&model_probe_function);
	void *start = reinterpret_cast<void *>(base);
	void *inside = reinterpret_cast<void *>(base + 0x10);
	void *unknown = reinterpret_cast<void *>(0xffffffffc0001234UL);
	EXPECT_EQ(render("%ps", start), "probe_fn");
	EXPECT_EQ(render("%ps", inside), "probe_fn");
	EXPECT_EQ(render("%pS", start), "probe_fn+0x0/0x40");
	EXPECT_EQ(render("%pS", inside), "probe_fn+0x10/0x40");
	// The range is half-open: with size 0x40, the last offset inside is 0x3f.
	EXPECT_EQ(render("%ps", reinterpret_cast<void *>(base + 0x40)), "0x" + render("%lx", base + 0x40))
		<< "one past the end is not inside the symbol";
	EXPECT_EQ(render("%ps|%pS", unknown, unknown), "0xffffffffc0001234|0xffffffffc0001234");
	// Letters after %p belong to the extension and are skipped, as in the kernel.
	EXPECT_EQ(render("%psabc!", start), "probe_fn!");
	EXPECT_EQ(render("%p", unknown), "0xffffffffc0001234");
	// Unlike %p above, %px prints no prefix and pads to 16 digits.
	EXPECT_EQ(render("%px", reinterpret_cast<void *>(0x1234UL)), "0000000000001234");
	// This name is not registered by the test, so the symbol table must already hold it.
	EXPECT_EQ(render("[%ps]", reinterpret_cast<void *>(sim::symbols::address_of("__get_task_ioprio"))),
		  "[__get_task_ioprio]");
	sim::symbols::remove("probe_fn");
	EXPECT_EQ(render("%ps", start), "0x" + render("%lx", base));
}

TEST_F(PrintkTest, LevelsAndExactTextAreCaptured)
{
	printk(KERN_ERR "%s: ERROR: could not register char device\n", "zsn");
	printk(KERN_WARNING "%s: INFO: warn %d\n", "zsn", 1);
	printk(KERN_INFO "%s: INFO: zsn driver loaded: %d.%d.%d %d, NR_CPUS: %d\n", "zsn", 5, 14, 427, 439,
	       zsn_nr_cpus());
	printk("no level");
	auto e = sim::log::entries();
	ASSERT_EQ(e.size(), 4u);
	EXPECT_EQ(e[0].level, sim::log::ERR);
	EXPECT_EQ(e[0].text, "zsn: ERROR: could not register char device\n");
	EXPECT_EQ(e[1].level, sim::log::WARNING);
	EXPECT_EQ(e[2].level, sim::log::INFO);
	EXPECT_EQ(e[2].text, "zsn: INFO: zsn driver loaded: 5.14.427 439, NR_CPUS: 8192\n");
	EXPECT_EQ(e[3].level, sim::log::DEFAULT);
	EXPECT_EQ(e[3].text, "no level");
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: could not register char device\n"));
	EXPECT_FALSE(sim::log::contains(sim::log::INFO, "zsn: ERROR: could not register char device\n"));
	// contains matches a whole entry, while count_containing below accepts a part of one and so
	// finds both the warning and the info line.
	EXPECT_FALSE(sim::log::contains("zsn: ERROR: could not register char device"))
		<< "exact lines include the newline";
	EXPECT_EQ(sim::log::count_containing("zsn: INFO:"), 2u);
	sim::log::clear();
	EXPECT_TRUE(sim::log::entries().empty());
}

} // namespace
