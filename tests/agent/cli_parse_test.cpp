// zsnctl's argument parsing, the progress line and the JSON it speaks.
#include <channel.h>
#include <cli.h>
#include <errors.h>
#include <fsutil.h>
#include <journal.h>
#include <json.h>
#include <names.h>
#include <progress.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <unistd.h>

using namespace zsn::agent;

namespace {

// Cuts a test line on spaces and drops empty pieces, so an empty string gives no words at all.
// There is no quoting: an argument that is empty or holds a space cannot be written this way and
// needs a hand-built vector.
std::vector<std::string> split(const std::string &s)
{
	std::vector<std::string> v;
	size_t i = 0;
	while (i < s.size()) {
		size_t j = s.find(' ', i);
		if (j == std::string::npos)
			j = s.size();
		if (j > i)
			v.push_back(s.substr(i, j - i));
		// After the last word j is the size, so i ends one past it and the loop stops.
		i = j + 1;
	}
	return v;
}

TEST(CliParse, AcceptedCommandLines)
{
	// Options stand before the command, after its arguments and between the two here, and the two
	// words "backup incremental" come back as one command name, not as a command and a positional.
	ParsedArgs p = parse_args(split("--json backup incremental sda1 new.img --base old.img --socket /x.sock"));
	ASSERT_NE(p.cmd, nullptr);
	EXPECT_EQ(p.cmd->name, "backup incremental");
	EXPECT_TRUE(p.json);
	EXPECT_EQ(p.socket, "/x.sock");
	EXPECT_EQ(p.pos, (std::vector<std::string>{"sda1", "new.img"}));
	EXPECT_EQ(p.get("base"), "old.img");

	// The value joined with = must read the same as the separate word used for --base above; /dev/
	// is still on the device in the text, and this case does not check the positionals.
	p = parse_args(split("start /dev/sda1 --no-tracking --backing=/var/tmp/b"));
	EXPECT_EQ(p.cmd->name, "start");
	EXPECT_TRUE(p.has("no-tracking"));
	EXPECT_EQ(p.get("backing"), "/var/tmp/b");

	p = parse_args(split("stop --help"));
	EXPECT_TRUE(p.help);
	EXPECT_NE(command_help(*p.cmd, false).find("Usage: zsnctl stop"), std::string::npos);
	EXPECT_NE(command_help(*p.cmd, true).find("Usage: zsnctl-model stop"), std::string::npos);

	p = parse_args(split("records -- --entries"));
	EXPECT_EQ(p.pos, (std::vector<std::string>{"--entries"})) << "-- ends the options";
	EXPECT_FALSE(p.has("entries"));

	// No words is not an error: cmd stays null, so a caller has to test it before it reads the
	// name or asks for help.
	p = parse_args({});
	EXPECT_EQ(p.cmd, nullptr);
}

TEST(CliParse, RefusedCommandLines)
{
	struct Case {
		const char *line;
		const char *says;
	};
	const Case cases[] = {
		{"frobnicate", "unknown command"},
		{"backup", "full or incremental"},
		{"backup sideways sda1 x", "unknown command"},
		{"backup full sda1", "takes DEVICE IMAGE"},
		{"backup full sda1 a b", "takes DEVICE IMAGE"},
		{"backup incremental sda1 new.img", "needs --base"},
		{"start sda1 --colour", "unknown option --colour"},
		{"start sda1 --backing", "needs a value"},
		{"start sda1 --no-tracking=yes", "takes no value"},
		{"list extra", "takes no arguments"},
		{"daemon --model --json", "not an option of daemon"},
		{"--socket", "needs a path"},
		{"list --version", "option of zsnctl alone"},
	};
	for (const Case &c : cases) {
		try {
			// Reaching the next line means the parser returned. ADD_FAILURE only records that and
			// throws nothing, so the remaining rows still run.
			parse_args(split(c.line));
			ADD_FAILURE() << c.line << ": accepted";
		} catch (const AgentError &e) {
			EXPECT_EQ(e.exit(), Exit::usage) << c.line;
			EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.line << ": " << e.what();
			EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << "one line";
		}
	}
}

// What a command takes for a session, and the names a user may give.
TEST(CliParse, SessionsAndNames)
{
	// A reference is either an id with an empty name or a name with id 0. Serial 0 means none was
	// given, which is why "3@0" has to be refused in the table below.
	struct Ref {
		const char *text;
		int id;
		const char *name;
		uint64_t serial;
	};
	// Only @ introduces a serial: "sda1-7" stays whole as a name although it ends in a number. 255
	// is the highest id taken here; the refused rows go on with 256.
	for (const Ref &r : {Ref{"3", 3, "", 0}, Ref{"zsn255", 255, "", 0}, Ref{"zsn3@17", 3, "", 17},
			     Ref{"sda1-7", 0, "sda1-7", 0}, Ref{"nightly@4", 0, "nightly", 4}}) {
		SessionRef s = parse_session_ref(r.text);
		EXPECT_EQ(s.id, r.id) << r.text;
		EXPECT_EQ(s.name, r.name) << r.text;
		EXPECT_EQ(s.serial, r.serial) << r.text;
	}
	struct Bad {
		std::string text;
		bool as_name;   // as start --name, else as a SESSION
		const char *says;
	};
	// The same text can be good in one role and bad in the other: "sda1-7" was accepted above as a
	// reference, but a user may not choose it, since it could collide with a name made from a
	// device and a serial.
	const Bad bad[] = {
		{"0", false, "not a valid session id"},
		{"zsn256", false, "not a valid session id"},
		{"zsnx", false, "not a valid session id"},
		{"3@0", false, "serial after @"},
		{"3@", false, "serial after @"},
		{"3@x", false, "serial after @"},
		{"a b", false, "only letters, digits"},
		{"zsn4", true, "read as session ids"},
		{"sda1-7", true, "the ones the daemon makes"},
		{"-x", true, "starts with a letter"},
		{"7up", true, "starts with a letter"},
		{"a@b", true, "only letters, digits"},
		{std::string(33, 'a'), true, "at most 32"},
		{"", true, "cannot be empty"},
	};
	for (const Bad &b : bad) {
		try {
			if (b.as_name)
				check_session_name(b.text);
			else
				parse_session_ref(b.text);
			ADD_FAILURE() << b.text << ": accepted";
		} catch (const AgentError &e) {
			EXPECT_EQ(e.exit(), Exit::usage) << b.text;
			EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << b.text << ": " << e.what();
		}
	}
	// Passes by not throwing; it pins the dot, underscore, hyphen and inner digits as allowed.
	check_session_name("nightly.v2_b-x");
	EXPECT_EQ(generated_session_name("sda1", 7), "sda1-7");
	// The slash of a device name becomes an underscore, while the hyphen already in it is kept.
	EXPECT_EQ(generated_session_name("mapper/vg-root", 12), "mapper_vg-root-12");
	// The device part is cut and the serial kept whole, as the serial is what tells two names
	// apart: 25 letters, a hyphen and 6 digits make exactly the 32 characters allowed.
	EXPECT_EQ(generated_session_name(std::string(40, 'd'), 123456), std::string(25, 'd') + "-123456");
}

// The serial counter goes on across books on one directory; a damaged one is
// kept aside and the count goes on above every serial it can have given.
TEST(SessionBook, SerialsAreNeverGivenTwice)
{
	char tmpl[] = "/tmp/zsn-book-XXXXXX";
	ASSERT_NE(::mkdtemp(tmpl), nullptr);
	const std::string dir = tmpl;
	uint64_t a, b;
	{
		// The block ends this book before the next one opens the directory, so the second can know
		// the count and the record only from what was stored on disk.
		SessionBook book(dir);
		a = book.next_serial();
		SessionRecord r{a, "sda1-1", 1, "sda1", 100, "/b/sda1.cow_zsn1"};
		book.put(r);
	}
	{
		SessionBook book(dir);
		EXPECT_EQ(book.damage(), "");
		b = book.next_serial();
		// Only growth is promised, not a step of one, so a gap between serials is allowed.
		EXPECT_GT(b, a);
		std::vector<SessionRecord> recs = book.load();
		ASSERT_EQ(recs.size(), 1u);
		EXPECT_EQ(recs[0].name, "sda1-1");
		EXPECT_EQ(recs[0].snapshot_time, 100u);
		book.remove(a);
		EXPECT_TRUE(book.load().empty());
	}
	write_text_file_atomic(dir + "/serial", "12x\n");
	// Read before the book opens, so a clock tick in between cannot make the test fail. The
	// serials handed out above are small counts, far below the seconds since 1970, so a counter
	// resumed above the clock cannot repeat them.
	uint64_t before = (uint64_t)std::time(nullptr);
	SessionBook book(dir);
	EXPECT_NE(book.damage().find("damaged"), std::string::npos) << book.damage();
	EXPECT_GT(book.next_serial(), before);
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}

// zsnctl-model's help has every command and option; the installed zsnctl's
// (what zsnctl(8) and the completion are made of) has none of the model's.
TEST(CliParse, EveryCommandHasHelp)
{
	// Guards against an empty proof: if nothing in the table were marked as the model's, the
	// checks for hidden entries would pass without testing anything.
	bool some_model = false;
	for (bool with_model : {true, false}) {
		std::string general = general_help(with_model);
		for (const CommandDef &c : command_table()) {
			std::vector<std::string> argv = split(c.name);
			argv.push_back("--help");
			ParsedArgs p = parse_args(argv);
			// Compares addresses, so the parser must point into the shared command table and not
			// at a copy of an entry.
			ASSERT_EQ(p.cmd, &c);
			EXPECT_TRUE(p.help);
			bool shown = with_model || !c.model;
			// The line start and the character after the name are part of the search, so neither a
			// mention in running text nor a longer name beginning the same way counts as a
			// listing.
			bool listed = general.find("\n  " + c.name + " ") != std::string::npos ||
				      general.find("\n  " + c.name + "\n") != std::string::npos;
			EXPECT_EQ(listed, shown) << c.name << (with_model ? " in zsnctl-model" : " in zsnctl");
			some_model |= c.model;
			for (const OptionDef &o : c.opts) {
				some_model |= o.model;
				bool opt_shown = shown && (with_model || !o.model);
				std::string head = "--" + o.name + " ";
				if (shown) {
					EXPECT_EQ(command_help(c, with_model).find(head) != std::string::npos, opt_shown)
						<< c.name << " --" << o.name << (with_model ? " in zsnctl-model" : " in zsnctl");
				}
				// This searches the whole general help, not the part about one command. An option
				// hidden for one command therefore must not share its name with an option still
				// shown for another, or this check fails.
				EXPECT_EQ(general.find(head) != std::string::npos, opt_shown)
					<< c.name << " --" << o.name << (with_model ? " in zsnctl-model" : " in zsnctl");
			}
		}
		EXPECT_EQ(general.find("Usage: zsnctl-model ") == 0, with_model);
		EXPECT_NE(general.find("zsnctl-model"), std::string::npos) << "zsnctl names where the model is";
	}
	EXPECT_TRUE(some_model) << "the model's commands and options are marked";
}

TEST(Kallsyms, ExactTextSymbolOfTheKernelItself)
{
	// The rows around each wanted symbol are near misses: a suffixed name before and after it, a
	// data symbol of the same name placed first, and a module's function of the same name placed
	// last.
	const std::string listing = "ffffffff81000000 T _stext\n"
				    "ffffffff81456780 t blk_mq_submit_bio.cold\n"
				    "ffffffff81456800 T blk_mq_submit_bio\n"
				    "ffffffff81456900 T blk_mq_submit_bio_list\n"
				    "ffffffff81700000 D __get_task_ioprio\n"
				    "ffffffff81700100 T __get_task_ioprio\n"
				    "ffffffffc0001000 t blk_mq_submit_bio\t[somemod]\n";
	EXPECT_EQ(kallsyms_lookup(listing, "blk_mq_submit_bio"), 0xffffffff81456800ULL);
	EXPECT_EQ(kallsyms_lookup(listing, "__get_task_ioprio"), 0xffffffff81700100ULL) << "a data symbol was taken";
	try {
		kallsyms_lookup(listing, "no_such_function");
		ADD_FAILURE();
	} catch (const AgentError &e) {
		EXPECT_EQ(e.exit(), Exit::unavailable);
	}
	// A function this kernel has only as an inline, when it may be absent.
	EXPECT_EQ(kallsyms_lookup(listing, "no_such_function", false), 0u);
	// Making the symbol optional changes only what a miss returns; a hit must still give the
	// address and skip the data row.
	EXPECT_EQ(kallsyms_lookup(listing, "__get_task_ioprio", false), 0xffffffff81700100ULL);
	// What an unprivileged reader sees with kptr_restrict: all zeros, whether
	// the name is listed or not.
	for (bool required : {true, false}) {
		// The second name is not in this listing, yet even the optional lookup must throw: a
		// returned 0 would tell the caller that the kernel lacks the function, when in truth the
		// addresses cannot be read.
		for (const char *name : {"blk_mq_submit_bio", "__get_task_ioprio"}) {
			try {
				kallsyms_lookup("0000000000000000 T _stext\n0000000000000000 T blk_mq_submit_bio\n", name,
						required);
				ADD_FAILURE() << "a hidden address was used for " << name;
			} catch (const AgentError &e) {
				EXPECT_NE(std::string(e.what()).find("hidden"), std::string::npos) << e.what();
			}
		}
	}
}

// Suffixes count in powers of 1024, with or without the "iB". The last case is about 1.1e26 bytes,
// past the 1.8e19 that 64 bits hold, and must be refused rather than wrapped to a small size.
TEST(CliParse, Sizes)
{
	EXPECT_EQ(parse_size("512"), 512u);
	EXPECT_EQ(parse_size("4K"), 4096u);
	EXPECT_EQ(parse_size("3M"), 3u << 20);
	EXPECT_EQ(parse_size("2GiB"), 2ull << 30);
	EXPECT_THROW(parse_size("12Q"), AgentError);
	EXPECT_THROW(parse_size(""), AgentError);
	EXPECT_THROW(parse_size("99999999999999T"), AgentError);
}

TEST(Progress, Figures)
{
	EXPECT_EQ(human_bytes(17), "17 B");
	EXPECT_EQ(human_bytes(4096), "4.0 KiB");
	EXPECT_EQ(human_bytes(3ull << 30), "3.0 GiB");
	EXPECT_EQ(human_duration(5), "5s");
	EXPECT_EQ(human_duration(65), "1m05s");
	// From an hour up the seconds are dropped: 7385 is 2 h, 3 min and 5 s.
	EXPECT_EQ(human_duration(7385), "2h03m");
	// A negative duration stands for unknown, and the progress line shows the same dashes when it
	// has no rate to reckon with.
	EXPECT_EQ(human_duration(-1), "--");
	// Work under a second is not "0s".
	EXPECT_EQ(human_duration(0.4), "0.4s");
	EXPECT_EQ(human_duration(0.04), "0.04s");
	// A phase without bytes (the commit) shows no byte counts.
	std::string commit = format_progress(ProgressSample{0, 0, 0.2, "commit"}, 80);
	EXPECT_EQ(commit.size(), 80u);
	EXPECT_EQ(commit.find(" B"), std::string::npos) << commit;
	// rfind with position 0 can match only at the start, so this asks whether the line begins with
	// the phase.
	EXPECT_EQ(commit.rfind("commit", 0), 0u) << commit;

	// 1 GiB of 4 GiB after 8 s: 128 MiB/s, 24 s left.
	std::string line = format_progress(ProgressSample{1ull << 30, 4ull << 30, 8.0, ""}, 100);
	EXPECT_NE(line.find(" 25%"), std::string::npos) << line;
	EXPECT_NE(line.find("1.0 GiB /"), std::string::npos) << line;
	// The padding before the total is deliberate: the figures sit in fixed columns, so they do not
	// shift as they grow.
	EXPECT_NE(line.find("/    4.0 GiB"), std::string::npos) << line;
	EXPECT_NE(line.find("128.0 MiB/s"), std::string::npos) << line;
	EXPECT_NE(line.find("ETA 24s"), std::string::npos) << line;
	EXPECT_EQ(line.size(), 100u) << line;
	EXPECT_EQ(line.find('\n'), std::string::npos);
	// Nothing done yet: no rate, no time left, no division by zero.
	line = format_progress(ProgressSample{0, 100, 0, ""}, 80);
	EXPECT_NE(line.find("ETA --"), std::string::npos) << line;
	// Done beyond the total is shown as complete.
	EXPECT_NE(format_progress(ProgressSample{200, 100, 1, ""}, 80).find("100%"), std::string::npos);
	// The line keeps its width as the numbers grow, names its phase, and
	// fits a narrow terminal.
	for (int width : {40, 80, 132})
		for (uint64_t done : {0ull, 1ull << 10, 5ull << 20, 999ull << 20, 3ull << 30}) {
			std::string l = format_progress(ProgressSample{done, 4ull << 30, 3.0, "base copy and verify"}, width);
			EXPECT_EQ(l.size(), (size_t)width) << l;
			// At 40 columns only the width is checked; the full phase name is required from 80 up.
			if (width >= 80) {
				EXPECT_EQ(l.rfind("base copy and verify", 0), 0u) << l;
			}
		}
}

// What the agent asks of its JSON: malformed text, invalid UTF-8 and
// numbers out of range are refused as the agent's own errors; 64-bit
// integers stay exact; invalid text going out is replaced, not sent raw.
TEST(JsonText, RefusesWhatTheProtocolMustNotTake)
{
	// The first number is 2^64 - 1: it does not fit a signed integer, and a double would round it
	// to 2^64, so the exact match shows that neither was used on the way.
	Json j = parse_json(R"({"big": 18446744073709551615, "n": {"k": 9223372036854775807}, "s": "\u00e9"})");
	EXPECT_EQ(j.at("big").get<uint64_t>(), UINT64_MAX);
	EXPECT_EQ(j.at("n").at("k").get<int64_t>(), INT64_MAX);
	EXPECT_EQ(parse_json(json_text(j)), j);
	// Besides broken syntax this covers text after a complete value, as in "[1] 2", and 1e400,
	// which is well formed but beyond the largest double, about 1.8e308.
	for (const char *bad : {"{", "[1,]", "{\"a\" 1}", "\"unterminated", "01x", "[1] 2", "1e400", "-1e400",
				"\"\xff\xfe\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\""})
		EXPECT_THROW(parse_json(bad), AgentError) << bad;
	Json out = Json::object();
	out["output"] = std::string("ok \xff done");
	std::string text = json_text(out);
	EXPECT_EQ(text.find('\xff'), std::string::npos) << text;
	// What the agent writes must pass its own strict parser, so the replacement has to be valid
	// UTF-8 too.
	EXPECT_NO_THROW(parse_json(text));
}

} // namespace
