/*
 * Turns a command line into one action and an exit status. The table of commands feeds the help
 * texts and the CLI11 parser alike; parse_args checks the words against it, and run_cli then picks
 * what runs. The daemon, verify, restore and the demo run in this process, while the other
 * commands become a JSON request to the daemon's socket, whose answer is printed as text or JSON.
 * Failures travel as AgentError up to run_cli, which prints them and returns the exit status they
 * carry. Two signal counters are shared between the handler and the long-running commands, which
 * poll them to stop.
 */
#include "cli.h"

#include "daemon.h"
#include "demo.h"
#include "errors.h"
#include "fsutil.h"
#include "image.h"
#include "names.h"
#include "progress.h"
#include "restore.h"
#include "rpc.h"
#include "state.h"

#include <zsndriver.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <pthread.h>
#include <unistd.h>

namespace zsn::agent {

namespace {

const char *kAgentVersion = "zsnctl 1.0";

// SIGINT and SIGTERM so far, and the last one.
std::atomic<int> g_interrupted{0};
std::atomic<int> g_last_signal{0};

// Runs in signal context, so it does nothing but store to atomics. The signal number is stored
// before the count goes up: whoever sees a count above 0 also finds a signal number in
// g_last_signal.
void on_interrupt(int sig)
{
	g_last_signal = sig;
	g_interrupted++;
}

// How long a client waits for the daemon's answer to its cancel.
int cancel_wait_ms()
{
	// The variable is in seconds and may have a fraction: "2.5" gives 2500. Unset, empty,
	// negative, above 86400 or followed by other text ("5s") falls back to 10000 without a
	// message.
	const char *e = std::getenv("ZSNCTL_CANCEL_WAIT");
	if (!e || !*e)
		return 10000;
	char *end = nullptr;
	double v = std::strtod(e, &end);
	// The upper bound also keeps the conversion in range: 86400 * 1000 is 86400000, well within an
	// int. A NaN fails both comparisons and ends at the default.
	return end && !*end && v >= 0 && v <= 86400 ? (int)(v * 1000) : 10000;
}

// Shared by both backup commands, but not in the same way: "backup full" takes the whole vector,
// "backup incremental" picks elements 0 to 3 by index after its own --base. An option appended
// here reaches the full backup by itself and the incremental one only when its index is added
// there too.
const std::vector<OptionDef> kBackupOpts = {
	{"session", true, "back up this running SESSION (from `zsnctl start`) instead of taking a new snapshot"},
	{"backing", true, "base path of the backing file of a new session (default: in the state directory)"},
	{"force", false, "replace IMAGE (and its metadata) if it exists; only a regular file is ever replaced"},
	{"name", true, "name of the session the backup starts (default: DEVICE-SERIAL)"},
};

} // namespace

// The one description of the commands: general_help, command_help and parse_args all walk it. A
// blank in a name ("backup full") makes the second word a subcommand of the first. The two numbers
// after the options are the least and the most positional arguments, and a trailing true marks
// what belongs to the embedded model.
const std::vector<CommandDef> &command_table()
{
	// Static, because ParsedArgs::cmd points at an element of this vector long after parse_args
	// has returned. The elements must therefore never move: nothing may add to the table at run
	// time.
	static const std::vector<CommandDef> table = {
		{"daemon", "", "run the agent daemon in the foreground (holds the control device, drains change records)",
		 {{"model", false, "on the embedded kernel model, as zsnctl-model's daemon always runs (no root, no kernel module)", true},
		  {"node", true, "control device node (default /dev/zsndriver)"},
		  {"no-bind", false, "leave the driver's kernel functions unbound (until the bind command)"},
		  {"state-dir", true, "journals and backing files (default /var/lib/zsnctl; zsnctl-model's /tmp/zsnctl-model-UID)"},
		  {"writers", true, "writer tasks that keep writing to sda1", true},
		  {"backing-space", true, "room each backing file gets (e.g. 4M): a full backing filesystem", true}},
		 0, 0},
		{"version", "", "versions of zsnctl, the ABI and the running driver", {}, 0, 0},
		{"bind", "", "bind the driver's two kernel functions again and show their addresses", {}, 0, 0},
		{"start", "DEVICE", "take a snapshot of DEVICE and keep the session running",
		 {{"no-tracking", false, "do not track changes (no incrementals from this snapshot)"},
		  {"backing", true, "base path of the backing file"},
		  {"name", true,
		   "name of the session: 1 to 32 letters, digits, '.', '_', '-', starting with a letter (default: "
		   "DEVICE-SERIAL, never given twice)"}},
		 1, 1},
		{"stop", "SESSION",
		 "stop SESSION and remove its backing file (waits for a backup on it; refused, status 7, while an exec "
		 "runs on it)",
		 {{"force", false, "kill the commands exec runs on SESSION first"}}, 1, 1},
		{"list", "", "list the driver's sessions", {}, 0, 0},
		{"status", "[SESSION]", "state of the daemon, the driver and the change journals (and of SESSION)", {}, 0, 1},
		{"records", "DEVICE", "summary of DEVICE's change journal",
		 {{"entries", false, "list every entry"}}, 1, 1},
		{"backup full", "DEVICE IMAGE", "full backup of DEVICE into the sparse image file IMAGE", kBackupOpts, 2, 2},
		{"backup incremental", "DEVICE IMAGE",
		 "incremental backup onto a copy of an earlier image: reads what the change journal says changed, or, "
		 "when the journal broke since the base (restart, unload, reboot, removed disk, missed writes), reads "
		 "everything and writes only the chunks that differ from the base's digests (a verified incremental)",
		 {{"base", true, "the earlier image of the same device (required)"}, kBackupOpts[0], kBackupOpts[1],
		  kBackupOpts[2], kBackupOpts[3]},
		 2, 2},
		{"exec", "SESSION COMMAND [ARGS...]",
		 "run COMMAND as a child of SESSION's owner, the one task (with its descendants) that may open "
		 "its snapshot device (named in $ZSN_SNAPSHOT_DEVICE), e.g. `dd if=/dev/zsn3 bs=4M | restic backup "
		 "--stdin`: it reads and writes zsnctl's own stdin, stdout and stderr, gets the SIGINT, SIGTERM and "
		 "SIGHUP zsnctl gets, and zsnctl exits with its status",
		 {}, 2, SIZE_MAX},
		{"verify", "IMAGE",
		 "check IMAGE against its metadata (every chunk and the checksum of their list) and name the chunks "
		 "that differ; exit 0 only when all match (needs no daemon)",
		 {}, 1, 1},
		{"restore", "IMAGE DEVICE",
		 "write IMAGE back onto DEVICE, a block device that is not mounted, held or intercepted by zsndriver "
		 "(or a regular file), at least as large as IMAGE: IMAGE is checked against its metadata first, and "
		 "DEVICE is read back and checked after",
		 {{"force", false, "required: DEVICE is overwritten (what lies beyond the image's size stays)"},
		  {"salvage", false,
		   "from a damaged image: write every chunk that matches the metadata, name those that do not "
		   "(DEVICE keeps what it held there) and exit 4"}},
		 2, 2},
		{"unload", "",
		 "stop every session and shut the driver's work down (before removing the module); refused (status 7) "
		 "while backups or execs run, naming them",
		 {{"force", false, "cancel the running backups and execs first (named in the output)"}}, 0, 0},
		{"demo", "", "the whole thing on the embedded kernel model: snapshots, full and incremental backups, proof",
		 {{"writers", true, "writer tasks (default 4)"},
		  {"seconds", true, "how long the writers run between the two snapshots (default 2)"},
		  {"keep", true, "keep the images and journals in this directory"}},
		 0, 0, true},
	};
	return table;
}

namespace {

// "  --name VALUE" padded to `col`, then the text, as help2man reads it.
std::string help_line(const std::string &head, const std::string &text, size_t col)
{
	// At least two blanks must stay between head and text. With col 30, "  stop SESSION" (14
	// characters) is padded to 30, while "  exec SESSION COMMAND [ARGS...]" (32) gets a line of
	// its own and its text starts on the next one, at column 30.
	std::string h = head;
	if (h.size() + 2 > col)
		return h + "\n" + std::string(col, ' ') + text + "\n";
	// Can only lengthen the head: the test above let through no more than col - 2 characters.
	h.resize(col, ' ');
	return h + text + "\n";
}

} // namespace

// The whole manual in one text: `zsnctl --help` is what help2man makes the
// zsnctl(8) page of, so every command and option is in it.
std::string general_help(bool with_model)
{
	std::string s = std::string("Usage: ") + (with_model ? "zsnctl-model" : "zsnctl") +
			" [OPTION]... COMMAND [ARG]...\n"
			"The zsndriver backup agent: snapshots, full and incremental backups of live block devices.\n"
			"\n"
			"`zsnctl daemon` holds the driver's control device, drains its change records into\n"
			"per-device journals and makes the backups; the other commands ask it over its socket.\n";
	// Not indented: the completion and the manual take every indented
	// word for a command.
	if (with_model)
		s += "This is zsnctl-model: its daemon runs on the embedded kernel model, and\n"
		     "`zsnctl-model demo` runs everything on it.\n";
	else
		s += "The embedded kernel model (a daemon on it, and the demo) is in zsnctl-model,\n"
		     "a program of its own built beside zsnctl and not installed with it.\n";
	s += "\nCommands:\n";
	for (const CommandDef &c : command_table()) {
		// A program without the model leaves out its commands here and its options below, in step
		// with run_cli and cmd_daemon, which refuse them there.
		if (c.model && !with_model)
			continue;
		s += help_line("  " + c.name + (c.args.empty() ? "" : " " + c.args), c.summary, 30);
		for (const OptionDef &o : c.opts)
			if (with_model || !o.model)
				s += help_line("      --" + o.name + (o.takes_value ? " VALUE" : ""), o.help, 30);
	}
	s += "\nOptions:\n";
	s += help_line("  -j, --json", "print the result as JSON on stdout: {\"ok\": true, ...} or {\"ok\": false, \"error\": ..., \"exit\": ...}", 22);
	s += help_line("  -q, --quiet", "print nothing but errors (no progress bar, no summary)", 22);
	s += help_line("      --socket PATH", "the daemon's socket (default: $ZSNCTL_SOCKET, /run/zsnctl/zsnctl.sock for root)", 22);
	s += help_line("  -h, --help", "this help; zsnctl COMMAND --help for one command", 22);
	s += help_line("      --version", "the versions of zsnctl and of the driver ABI it speaks", 22);
	s += "\nSessions:\n"
	     "  A SESSION is its name (sda1-7), its id (7 or zsn7: whichever session holds that id now),\n"
	     "    or either pinned with the session's serial (zsn7@12), which no other session is given.\n"
	     "  The driver gives a freed id to the next session at once; a name the daemon made, or a\n"
	     "    pinned id, never reaches another session: it is refused with status 8.\n";
	s += "\nExit status:\n"
	     "  0  done\n"
	     "  1  failed (the driver or an I/O call failed)\n"
	     "  2  bad usage (unknown command or option, bad value)\n"
	     "  3  no daemon or no driver; another daemon holds the state directory\n"
	     "  4  bad input: device, session that never was, base image, destination (exists, not a\n"
	     "     regular file, not writable, in the state directory); image metadata damaged or edited;\n"
	     "     an image that does not match its metadata; a restore target in use or too small, or that\n"
	     "     does not read back as written; a restore --salvage that left chunks out\n"
	     "  5  an incremental is impossible (a base taken without change tracking): take a full backup\n"
	     "  6  interrupted: after SIGINT or SIGTERM the daemon is asked to cancel; a second signal,\n"
	     "     or no answer within 10 s ($ZSNCTL_CANCEL_WAIT), gives up and says what may still run\n"
	     "  7  busy: a limit is reached (16 sessions, the daemon's requests, another start on the\n"
	     "     device lasting over 180 s), another backup is writing the destination, a stop while\n"
	     "     an exec runs on the session, an unload while backups or execs run (both name them;\n"
	     "     --force ends them first): try again later\n"
	     "  8  the session named (by name or ID@SERIAL) is gone: it was stopped\n"
	     "  9  unload done, but disks keep the driver's table (named): the module stays until reboot\n"
	     "  exec exits with the command's own status (128 + N when signal N ended it).\n"
	     "\nEnvironment:\n"
	     "  ZSNCTL_SOCKET       the daemon's socket when --socket is not given\n"
	     "  ZSNCTL_CANCEL_WAIT  seconds an interrupted client waits for the daemon's answer (default 10)\n"
	     "  exec's COMMAND gets ZSN_SNAPSHOT_DEVICE (the snapshot device to read: /dev/zsnN, on the\n"
	     "  model a FIFO that streams it) and ZSN_SESSION (the session's name).\n";
	return s;
}

// The help of a single command, from the same table entry. Unlike help_line it never breaks after
// a long head: options are padded to 24 columns, and a head of 24 or more just gets two blanks
// before its text.
std::string command_help(const CommandDef &c, bool with_model)
{
	std::string s = std::string("Usage: ") + (with_model ? "zsnctl-model " : "zsnctl ") + c.name +
			(c.opts.empty() ? "" : " [OPTION]...") + (c.args.empty() ? "" : " " + c.args) + "\n\n" +
			c.summary + "\n";
	if (!c.opts.empty()) {
		s += "\nOptions:\n";
		for (const OptionDef &o : c.opts) {
			if (o.model && !with_model)
				continue;
			std::string head = "  --" + o.name + (o.takes_value ? " VALUE" : "");
			if (head.size() < 24)
				head.resize(24, ' ');
			else
				head += "  ";
			s += head + o.help + "\n";
		}
	}
	return s;
}

// Reads a whole number with an optional binary suffix: "4M" is 4 << 20 = 4194304 bytes, and "4" or
// "4B" is 4. Fractions, lower-case suffixes and blanks before the suffix are usage errors.
uint64_t parse_size(const std::string &s)
{
	if (s.empty())
		fail("empty size", Exit::usage);
	// strtoull skips leading blanks and accepts a sign, and it would turn "-1" into the largest
	// value. Insisting on a digit first keeps both out.
	if (s[0] < '0' || s[0] > '9')
		fail("not a size: " + s, Exit::usage);
	char *end = nullptr;
	// An overflow shows only in errno, which strtoull leaves alone on success, so an old value has
	// to be cleared first.
	errno = 0;
	unsigned long long v = std::strtoull(s.c_str(), &end, 10);
	if (errno || end == s.c_str())
		fail("not a size: " + s, Exit::usage);
	std::string suf(end);
	int shift = 0;
	if (suf == "" || suf == "B")
		shift = 0;
	else if (suf == "K" || suf == "KiB")
		shift = 10;
	else if (suf == "M" || suf == "MiB")
		shift = 20;
	else if (suf == "G" || suf == "GiB")
		shift = 30;
	else if (suf == "T" || suf == "TiB")
		shift = 40;
	else
		fail("not a size: " + s, Exit::usage);
	// Tests before shifting, as the shift would drop the high bits silently. For T the limit is ~0
	// >> 40 = 16777215: "16777215T" passes, "16777216T" would be exactly 2^64 and is refused.
	// Without a shift whatever strtoull accepted fits.
	if (shift && v > (~0ULL >> shift))
		fail("size too large: " + s, Exit::usage);
	return (uint64_t)v << shift;
}

namespace {

// "backup" without full or incremental: its help, or the reason.
ParsedArgs group_without_kind(ParsedArgs &p, const std::string &group)
{
	// Static, since p.cmd keeps pointing at it after the return. It is not in command_table() and
	// has neither options nor arguments, so it serves for printing help and is never run.
	static const CommandDef backup = {"backup", "full|incremental ...",
					   "full or incremental backup (see zsnctl backup full --help)", {}, 0, 0};
	// Without --help a bare "backup" is a usage error. With it the caller gets a command whose
	// help points on to "backup full --help".
	if (!p.help)
		fail(group + " needs a kind: full or incremental", Exit::usage);
	p.cmd = &backup;
	return p;
}

} // namespace

// Works in two passes: the global options are picked out by hand wherever they stand, then CLI11
// parses the rest against a tree built from command_table(). Returns with cmd null when no command
// was given, which run_cli answers with the general help. Bad usage leaves as an AgentError with
// Exit::usage, so a caller that gets a result with a command and without help may rely on the
// argument counts.
ParsedArgs parse_args(const std::vector<std::string> &argv)
{
	ParsedArgs p;
	std::vector<std::string> rest;
	// Global options may come anywhere, the command line of exec included.
	for (size_t i = 0; i < argv.size(); i++) {
		const std::string &a = argv[i];
		if (a == "--json" || a == "-j")
			p.json = true;
		else if (a == "--quiet" || a == "-q")
			p.quiet = true;
		else if (a == "--help" || a == "-h")
			p.help = true;
		else if (a == "--version")
			p.version = true;
		else if (a == "--socket") {
			// Takes the next word whatever it looks like, one starting with a dash included; only
			// the end of the line is an error.
			if (i + 1 >= argv.size())
				fail("--socket needs a path", Exit::usage);
			p.socket = argv[++i];
		} else if (a.rfind("--socket=", 0) == 0)
			p.socket = a.substr(9);
		else
			rest.push_back(a);
	}
	if (rest.empty())
		return p;

	// What follows exec's session id is the command line to run, its
	// options included: not for this parser.
	std::vector<std::string> command_line;
	// Words 0 and 1 are "exec" and the session; from word 2 on they are set aside and put back
	// into pos after parsing. With two words or fewer nothing is cut, and the count check at the
	// end refuses the call, as exec needs at least two arguments.
	if (rest[0] == "exec" && rest.size() > 2) {
		command_line.assign(rest.begin() + 2, rest.end());
		rest.resize(2);
	}
	// The commands and their options, for CLI11 to parse.
	CLI::App app("zsnctl", "zsnctl");
	// Called without a name it removes CLI11's own help option, here and on each subcommand:
	// --help was taken out above and is answered from the table.
	app.set_help_flag();
	// None is allowed, so that a missing command comes back as a normal return and gets this
	// function's own message rather than CLI11's.
	app.require_subcommand(0, 1);
	std::map<std::string, CLI::App *> apps;
	std::map<const CommandDef *, CLI::App *> of;
	// CLI11 keeps references to these strings and writes the parsed values into them. A std::map
	// never moves its elements when it grows, which a vector would. The command is part of the key
	// because several commands have an option of the same name, such as --force or --backing.
	std::map<std::string, std::string> values;   // "command/option" -> value
	// One vector bound to the positional arguments of all the commands. That works because no more
	// than one command is accepted in a call.
	std::vector<std::string> pos;
	for (const CommandDef &c : command_table()) {
		CLI::App *parent = &app;
		std::string name = c.name;
		// "backup full" becomes the subcommand "full" of "backup". The group is made for the first
		// such name and found again in apps for "backup incremental".
		if (size_t sp = name.find(' '); sp != std::string::npos) {
			std::string group = name.substr(0, sp);
			if (!apps.count(group)) {
				apps[group] = app.add_subcommand(group);
				apps[group]->set_help_flag();
				apps[group]->require_subcommand(0, 1);
			}
			parent = apps[group];
			name = name.substr(sp + 1);
		}
		CLI::App *sc = parent->add_subcommand(name, c.summary);
		sc->set_help_flag();
		for (const OptionDef &o : c.opts) {
			if (o.takes_value)
				sc->add_option("--" + o.name, values[c.name + "/" + o.name]);
			else
				sc->add_flag("--" + o.name);
		}
		// A vector takes any number of words, so CLI11 never complains about the count. The limits
		// from the table are applied after the parse, with a message that names the expected
		// arguments.
		sc->add_option("args", pos);
		of[&c] = sc;
	}
	std::string last_unknown;
	try {
		// A flag given a value is refused with that reason.
		for (const std::string &a : rest) {
			// For "--force=1" eq is 7 and o becomes "force". The word list must also hold the
			// command's name, so a flag of one command does not refuse an option of another. The
			// failure is an AgentError and passes the handler for CLI11's errors below.
			size_t eq = a.find('=');
			if (a.rfind("--", 0) != 0 || eq == std::string::npos)
				continue;
			std::string o = a.substr(2, eq - 2);
			for (const CommandDef &c : command_table())
				for (const OptionDef &d : c.opts)
					if (d.name == o && !d.takes_value && std::find(rest.begin(), rest.end(), c.name) != rest.end())
						fail(c.name + ": --" + o + " takes no value", Exit::usage);
		}
		// This form of CLI::App::parse takes the words from the back of the vector, so they are
		// handed over last word first.
		std::vector<std::string> rev(rest.rbegin(), rest.rend());
		app.parse(rev);
	} catch (const CLI::ParseError &e) {
		// Which apps count as parsed tells how far CLI11 got before the error: to a group, to a
		// command, or to neither. The messages below are worded by that.
		std::string group;
		for (auto &[g, a] : apps)
			if (a->parsed())
				group = g;
		const CommandDef *cmd = nullptr;
		for (auto &[c, a] : of)
			if (a->parsed())
				cmd = c;
		if (!cmd && !group.empty() && (p.help || dynamic_cast<const CLI::RequiredError *>(&e)))
			return group_without_kind(p, group);
		std::string prefix = cmd ? cmd->name + ": " : "";
		// These are words CLI11 had no place for. They are cut from its message, after the last ":
		// ", since the text names them in one string.
		if (auto *x = dynamic_cast<const CLI::ExtrasError *>(&e)) {
			(void)x;
			std::string what = e.what();
			size_t colon = what.rfind(": ");
			std::string arg = colon == std::string::npos ? what : what.substr(colon + 2);
			// CLI11 was given the words reversed: say them as the user did.
			std::vector<std::string> words;
			// Splits at blanks and puts each word in front of the earlier ones, which turns the
			// order round: "b a" in the message is said as "a b".
			for (size_t at = 0, sp; at < arg.size(); at = sp + 1) {
				sp = arg.find(' ', at);
				if (sp == std::string::npos)
					sp = arg.size();
				words.insert(words.begin(), arg.substr(at, sp - at));
			}
			std::string said;
			for (const std::string &w : words)
				said += (said.empty() ? "" : " ") + w;
			// With no command reached, the leftover is a misspelt command. Once a command is
			// reached its positional argument swallows plain words, so what is left over there can
			// only be an option.
			if (!cmd)
				fail("unknown command \"" + (group.empty() ? said : group + " " + said) + "\" (see zsnctl --help)",
				     Exit::usage);
			fail(prefix + (words.size() == 1 ? "unknown option " : "unknown options ") + said, Exit::usage);
		}
		// The part of CLI11's message before its first colon is kept as the option's name; the
		// rest of its wording is dropped.
		if (dynamic_cast<const CLI::ArgumentMismatch *>(&e))
			fail(prefix + std::string(e.what()).substr(0, std::string(e.what()).find(':')) + " needs a value",
			     Exit::usage);
		fail(prefix + e.what(), Exit::usage);
	}
	for (auto &[c, a] : of) {
		if (!a->parsed())
			continue;
		p.cmd = c;
		// Only options that were given enter p.opts, so presence alone answers p.has(). A flag is
		// stored with an empty text, and "--state-dir ''" can be told from no --state-dir at all.
		for (const OptionDef &o : c->opts)
			if (a->count("--" + o.name))
				p.opts[o.name] = values[c->name + "/" + o.name];
		p.pos = pos;
		if (c->name == "exec")
			p.pos.insert(p.pos.end(), command_line.begin(), command_line.end());
	}
	// Nothing was parsed as a command, yet CLI11 raised no error. Either a group was named without
	// its kind, or the first word is reported as unknown.
	if (!p.cmd) {
		for (auto &[g, a] : apps) {
			if (a->parsed())
				return group_without_kind(p, g);
		}
		fail("unknown command \"" + rest[0] + "\" (see zsnctl --help)", Exit::usage);
	}
	// CLI11 did not count the positional arguments, so it is done here, after exec's command line
	// was put back. "start" alone has 0 of 1 and fails; with --help the count does not matter.
	// request_of and the local commands index pos without a further check because of this test.
	if (!p.help && (p.pos.size() < p.cmd->min_pos || p.pos.size() > p.cmd->max_pos))
		fail(p.cmd->name + " takes " +
			     (p.cmd->args.empty() ? std::string("no arguments") : p.cmd->args) +
			     " (see zsnctl " + p.cmd->name + " --help)",
		     Exit::usage);
	if (p.version && !p.help)
		fail("--version is an option of zsnctl alone, not of " + p.cmd->name + " (see zsnctl version)", Exit::usage);
	if (p.cmd->name == "daemon" && p.json)
		fail("--json is not an option of daemon (it logs lines on stderr)", Exit::usage);
	if (p.cmd->name == "backup incremental" && !p.help && !p.has("base"))
		fail("backup incremental needs --base IMAGE", Exit::usage);
	return p;
}

// Used by the daemon and by the clients when --socket is absent, so that both arrive at the same
// path. The order matters: the environment variable wins, root goes to /run even with
// XDG_RUNTIME_DIR set, and the last resort carries the user id. A variable that is set but empty
// counts as unset.
std::string cli_socket_path()
{
	if (const char *env = std::getenv("ZSNCTL_SOCKET"); env && *env)
		return env;
	if (::geteuid() == 0)
		return "/run/zsnctl/zsnctl.sock";
	if (const char *rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt)
		return std::string(rt) + "/zsnctl.sock";
	return "/tmp/zsnctl-" + std::to_string(::geteuid()) + "/zsnctl.sock";
}

namespace {

// Accepts plain decimal digits only. The first-digit test is needed since strtol would take " 5"
// and "+5", and the limit of 1000000 makes the cast to int lossless.
int parse_int(const std::string &s, const char *what)
{
	char *end = nullptr;
	errno = 0;
	long v = std::strtol(s.c_str(), &end, 10);
	if (s.empty() || s[0] < '0' || s[0] > '9' || *end || errno || v < 0 || v > 1000000)
		fail(std::string("not a valid ") + what + " (a whole number from 0 to 1000000): " + s, Exit::usage);
	return (int)v;
}

// Fractions are fine ("1.5"), but ".5" fails for want of a leading digit and "2s" for the text
// left after the number. The range is tested as !(in range), a form that a NaN fails too.
double parse_seconds(const std::string &s, const char *what)
{
	char *end = nullptr;
	errno = 0;
	double v = std::strtod(s.c_str(), &end);
	if (s.empty() || !(s[0] >= '0' && s[0] <= '9') || *end || errno || !(v >= 0 && v <= 86400))
		fail(std::string("not a valid ") + what + " (seconds from 0 to 86400): " + s, Exit::usage);
	return v;
}

// Checked here, so a bad one is a usage error before any daemon is asked;
// the daemon is sent the text as given.
std::string session_arg(const std::string &s)
{
	parse_session_ref(s);
	return s;
}

void print_json(const Json &j) { std::cout << json_text(j, 2) << std::endl; }

// Every command's JSON has one shape: {"ok": true, ...its fields} (a list
// under a name), as failures are {"ok": false, "error": ..., "exit": ...}.
Json success(const std::string &cmd, const Json &r)
{
	// An object keeps its fields, and an array goes under "sessions" for list or "items"
	// otherwise. A null answer leaves just {"ok": true}.
	Json out = Json::object();
	if (r.is_object()) {
		out = r;
	} else if (r.is_array()) {
		out[cmd == "list" ? "sessions" : "items"] = r;
	}
	// Set after the fields are copied, so an "ok" in the daemon's answer cannot override it.
	out["ok"] = true;
	return out;
}

std::string ms(double v)
{
	char b[32];
	std::snprintf(b, sizeof(b), "%.2f ms", v);
	return b;
}

std::string rate(double v)
{
	char b[32];
	std::snprintf(b, sizeof(b), "%.1f MiB/s", v);
	return b;
}

// Words the daemon's answer for a terminal; cmd is the name from the command table, blank
// included. It gets the raw answer, not the one wrapped by success(), so list sees an array here.
// Fields read with value() fall back to a default when absent, while those read with at() have to
// be in the answer.
void print_human(const std::string &cmd, const Json &r)
{
	auto out = [](const std::string &s) { std::cout << s << "\n"; };
	if (cmd == "version") {
		out(std::string(kAgentVersion) + " (ABI 5.14.427 build 439)");
		// Without a daemon there is no "driver" field; cmd_client has put the error's text under
		// "reason" instead, and that is shown in its place.
		out("driver: " + (r.contains("driver") ? r.value("driver", std::string()) + " on " + r.value("control", std::string())
						  : std::string("unknown (") + r.value("reason", std::string()) + ")"));
	} else if (cmd == "bind") {
		out("blk_mq_submit_bio  " + r.value("blk_mq_submit_bio", std::string()));
		out("__get_task_ioprio  " + r.value("__get_task_ioprio", std::string()));
	} else if (cmd == "start") {
		out("started " + r.value("snapshot_device", std::string()) + " (" + r.value("name", std::string()) + ", serial " +
		    std::to_string(r.value("serial", (int64_t)0)) + ") on " + r.value("device", std::string()) +
		    (r.value("tracking", false) ? " with change tracking" : "") + ", frozen " +
		    ms(r.at("frozen_ms").get<double>()) + "; backing file " + r.value("backing_file", std::string()));
	} else if (cmd == "stop") {
		std::string s = "stopped zsn" + std::to_string(r.value("id", (int64_t)0));
		if (r.contains("name"))
			s += " (" + r.value("name", std::string()) + ")";
		if (r.contains("backing_bytes"))
			s += "; backing file " + r.value("backing_file", std::string()) + " (" +
			     human_bytes((uint64_t)r.value("backing_bytes", (int64_t)0)) + ") removed";
		out(s);
	} else if (cmd == "list") {
		if (r.size() == 0) {
			out("no sessions");
			return;
		}
		// As lvs shows logical volumes: one line each, columns that hold
		// their values, the backing file last (it is the long one).
		size_t name_w = 4;
		// Starts from 4, the width of the heading NAME, and grows to the longest name, so the
		// columns after it line up in each row.
		for (const Json &s : r)
			name_w = std::max(name_w, s.value("name", std::string("-")).size());
		std::printf("%-8s %-10s %-*s %10s %10s %7s %-8s %-8s %s\n", "SNAPSHOT", "ORIGIN", (int)name_w, "NAME", "SIZE",
			    "BACKING", "AGE", "TRACKING", "STATE", "BACKING FILE");
		for (const Json &s : r) {
			std::string size = s.contains("device_bytes") ? human_bytes((uint64_t)s.value("device_bytes", (int64_t)0)) : "-";
			std::string used = s.contains("backing_bytes") ? human_bytes((uint64_t)s.value("backing_bytes", (int64_t)0)) : "-";
			std::string state = s.value("state", std::string("active"));
			// A running backup takes the place of the session's own state in the column.
			if (s.value("backup_running", false))
				state = "backup";
			std::printf("%-8s %-10s %-*s %10s %10s %7s %-8s %-8s %s\n", s.value("snapshot_device", std::string()).c_str(),
				    base_of(s.value("device", std::string())).c_str(), (int)name_w,
				    s.value("name", std::string("-")).c_str(), size.c_str(), used.c_str(),
				    human_duration((double)s.value("age_s", (int64_t)0)).c_str(),
				    s.value("tracking", false) ? "yes" : "no", state.c_str(),
				    s.value("backing_file", std::string()).c_str());
		}
		// Error texts can be long, so they follow as lines of their own below the table.
		for (const Json &s : r)
			if (s.contains("error"))
				out(s.value("snapshot_device", std::string()) + " failed: " + s.value("error", std::string()));
	} else if (cmd == "status") {
		out("driver:          " + r.value("driver", std::string()) + " on " + r.value("control", std::string()));
		out("daemon:          pid " + std::to_string(r.value("pid", (int64_t)0)) + ", started " +
		    r.value("start_time", std::string()) + ", state in " + r.value("state_dir", std::string()));
		out("sessions:        " + std::to_string(r.value("sessions", (int64_t)0)));
		out("records fetched: " + std::to_string(r.value("records_fetched", (int64_t)0)));
		// Healthy only when the driver and every journal say so: a broken
		// journal costs its device its next incremental all the same.
		std::string broken;
		for (const Json &j : r.at("journals"))
			if (j.value("state", std::string("healthy")) != "healthy")
				broken += (broken.empty() ? "" : ", ") + j.value("device", std::string());
		std::string tracking;
		// The driver's flag is looked at first, since missed writes concern all devices; only when
		// it is good are the devices with broken journals named. A missing flag counts as broken.
		if (!r.value("tracking_ok", false))
			tracking = "BROKEN: the driver reports missed writes (incrementals read everything)";
		else if (!broken.empty())
			tracking = "BROKEN for " + broken + " (the next incremental of each reads everything)";
		else
			tracking = "healthy";
		out("change tracking: " + tracking + (r.value("unloaded", false) ? ", driver unloaded" : ""));
		for (const Json &j : r.at("journals")) {
			std::string state = j.value("state", std::string("healthy"));
			if (state != "healthy")
				state += " since position " + std::to_string(j.value("broken_since", (int64_t)0)) + " (" +
					 j.value("reason", std::string()) + "): the next incremental reads everything";
			out("journal:         " + j.value("device", std::string()) + " " + state);
			out("                 " + j.value("path", std::string()) + " (" + human_bytes((uint64_t)j.value("bytes", (int64_t)0)) +
			    ", last entry " + j.value("last", std::string()) + ")");
		}
		if (r.contains("session")) {
			const Json &s = r.at("session");
			std::string name = s.contains("name") ? " (" + s.value("name", std::string()) + ", serial " +
								std::to_string(s.value("serial", (int64_t)0)) + ")"
							      : "";
			out("session:         " + s.value("snapshot_device", std::string()) + name + " of " +
			    base_of(s.value("device", std::string())) + ", snapshot at " + s.value("snapshot_time", std::string()) +
			    ", " + (s.contains("error") ? "failed: " + s.value("error", std::string()) : "active") +
			    (s.value("backup_running", false) ? ", a backup running" : ""));
			out("                 backing file " + s.value("backing_file", std::string()) + " (" +
			    human_bytes((uint64_t)s.value("backing_bytes", (int64_t)0)) + ")");
		}
	} else if (cmd == "records") {
		out(r.value("device", std::string()) + ": journal " + r.value("journal", std::string()) + " (" +
		    human_bytes((uint64_t)r.value("bytes", (int64_t)0)) + ")");
		// The journal counts in sectors of 512 bytes: 2048 sectors are reported as 1 MiB worth of
		// writes.
		out("  " + plural((uint64_t)r.value("records", (int64_t)0), "change record") + " in " +
		    plural((uint64_t)r.value("range_entries", (int64_t)0), "entry", "entries") + ", " +
		    human_bytes((uint64_t)r.value("sectors", (int64_t)0) * 512) + " written");
		out("  " + plural(r.at("snapshots").size(), "snapshot") + ", " + plural(r.at("breaks").size(), "break"));
		for (const Json &b : r.at("breaks"))
			out("  break at " + std::to_string(b.value("pos", (int64_t)0)) + ": " + b.value("reason", std::string()));
		if (r.contains("entries"))
			for (const Json &e : r.at("entries"))
				out("  " + std::to_string(e.value("pos", (int64_t)0)) + " " + e.value("type", std::string()) +
				    (e.contains("text") ? ": " + e.value("text", std::string()) : "") +
				    (e.contains("ranges") ? ": " + plural((uint64_t)e.value("range_count", (int64_t)0), "range") : ""));
	} else if (cmd == "backup full" || cmd == "backup incremental") {
		const bool verified = r.value("mode", std::string()) == "verified";
		if (verified)
			out("verified incremental: " + r.value("reason", std::string()) +
			    "; so the whole snapshot was read and compared with the base's chunk digests");
		std::string s = std::string(verified ? "verified " : "") + r.value("kind", std::string()) + " backup of " +
				r.value("device", std::string()) + " to " + r.value("image", std::string()) + ": ";
		// Verified comes before the test of the command, because it is a kind of incremental whose
		// cost is different: the whole snapshot is read and only the differing chunks are written,
		// so both amounts are given.
		if (verified)
			s += "read " + human_bytes((uint64_t)r.value("read_bytes", (int64_t)0)) + " at " +
			     rate(r.at("mib_per_s").get<double>()) + ", wrote " +
			     human_bytes((uint64_t)r.value("written_bytes", (int64_t)0)) + " (" +
			     plural((uint64_t)r.value("chunks_written", (int64_t)0), "chunk") + " that differ); image " +
			     human_bytes((uint64_t)r.value("bytes", (int64_t)0)) + " apparent, " +
			     human_bytes((uint64_t)r.value("allocated_bytes", (int64_t)0)) + " allocated";
		else if (cmd == "backup full")
			s += human_bytes((uint64_t)r.value("bytes", (int64_t)0)) + " apparent, " +
			     human_bytes((uint64_t)r.value("allocated_bytes", (int64_t)0)) + " allocated, in " + human_duration(r.at("seconds").get<double>()) + ", " +
			     rate(r.at("mib_per_s").get<double>());
		else
			s += human_bytes((uint64_t)r.value("changed_bytes", (int64_t)0)) + " changed in " +
			     plural((uint64_t)r.value("changed_ranges", (int64_t)0), "range") + ", copied at " +
			     rate(r.at("mib_per_s").get<double>()) + "; image " + human_bytes((uint64_t)r.value("bytes", (int64_t)0)) +
			     " apparent, " + human_bytes((uint64_t)r.value("allocated_bytes", (int64_t)0)) + " allocated";
		out(s);
		out("checksum " + r.value("checksum", std::string()));
		// Only a warning: the backup itself was made, and cmd_client still returns 0.
		if (r.contains("stop_error"))
			out("warning: " + r.value("stop_error", std::string()));
	} else if (cmd == "unload") {
		if (r.contains("jobs_cancelled"))
			for (const Json &j : r.at("jobs_cancelled"))
				out("cancelled: " + (j.is_string() ? j.get<std::string>() : std::string()));
		out("driver work shut down; " + plural((uint64_t)r.value("sessions_stopped", (int64_t)0), "session") + " stopped");
		if (r.contains("kept_tables"))
			for (const Json &d : r.at("kept_tables")) {
				// The name may be empty; the device field then identifies the disk alone.
				std::string name = d.value("name", std::string());
				out("disk " + (name.empty() ? "" : name + " ") + "(" + d.value("device", std::string()) +
				    ") keeps the driver's table: its requests pass through the driver, and the module stays "
				    "loaded until reboot");
			}
	} else {
		print_json(r);
	}
}

// Builds {"cmd": ..., "args": {...}} for the daemon. Paths are made absolute because the daemon
// has a working directory of its own, while device names go as typed. Session references and names
// are checked on the way, so a malformed one fails before the socket is opened.
Json request_of(const ParsedArgs &p)
{
	Json req = Json::object();
	Json args = Json::object();
	const std::string &c = p.cmd->name;
	if (c == "backup full" || c == "backup incremental") {
		// The request uses a hyphen where the command table has a blank; the other commands are
		// sent under their table name.
		req["cmd"] = c == "backup full" ? "backup-full" : "backup-incremental";
		args["device"] = p.pos[0];
		args["image"] = absolute_path(p.pos[1]);
		if (p.has("base"))
			args["base"] = absolute_path(p.get("base"));
		if (p.has("session"))
			args["session"] = session_arg(p.get("session"));
		if (p.has("name") && p.has("session"))
			fail(c + ": --name names the session a backup starts; with --session it starts none", Exit::usage);
		if (p.has("name")) {
			check_session_name(p.get("name"));
			args["name"] = p.get("name");
		}
		if (p.has("backing"))
			args["backing"] = absolute_path(p.get("backing"));
		args["force"] = p.has("force");
	} else {
		req["cmd"] = c;
		if (c == "start") {
			args["device"] = p.pos[0];
			// The option is negative and the request field positive: without --no-tracking the
			// field is true.
			args["tracking"] = !p.has("no-tracking");
			if (p.has("backing"))
				args["backing"] = absolute_path(p.get("backing"));
			if (p.has("name")) {
				check_session_name(p.get("name"));
				args["name"] = p.get("name");
			}
		} else if (c == "stop" || (c == "status" && !p.pos.empty())) {
			args["session"] = session_arg(p.pos[0]);
			if (c == "stop")
				args["force"] = p.has("force");
		} else if (c == "unload") {
			args["force"] = p.has("force");
		} else if (c == "exec") {
			args["session"] = session_arg(p.pos[0]);
			Json argv = Json::array();
			// `exec ID -- COMMAND ...` is the same as `exec ID COMMAND ...`.
			size_t first = p.pos.size() > 2 && p.pos[1] == "--" ? 2 : 1;
			// For "exec zsn3 -- dd if=x" pos holds zsn3, --, dd, if=x, so first is 2 and argv
			// becomes dd, if=x. A lone "--" after the session is not skipped, which keeps argv
			// from being empty.
			for (size_t i = first; i < p.pos.size(); i++)
				argv.push_back(p.pos[i]);
			args["argv"] = argv;
		} else if (c == "records") {
			args["device"] = p.pos[0];
			args["entries"] = p.has("entries");
		}
	}
	// Commands without arguments still send an empty object under "args".
	req["args"] = args;
	return req;
}

// The model's journals and backing files belong to the user, not the system.
std::string model_state_dir()
{
	if (const char *rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt)
		return std::string(rt) + "/zsnctl-model";
	return "/tmp/zsnctl-model-" + std::to_string(::geteuid());
}

// Runs the daemon until a signal comes, then takes everything down in the reverse order of its
// making. The stages depend on each other: block signals, check options, lock the state directory,
// open the channel, build the daemon, serve. An error in an early stage leaves the later ones
// untouched.
int cmd_daemon(const ParsedArgs &p, const ModelSupport &model)
{
	// Signals are taken by sigwait on this thread only; every other thread,
	// the driver's workers included, has them blocked. (A worker makes the
	// whole process ignore signals; blocked ones still reach sigwait.)
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGHUP);
	// Has to come before the first thread is started: a thread inherits the mask of the one that
	// creates it, and a single thread with these signals unblocked could receive them in place of
	// sigwait.
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	// A write to a client that has gone away then fails with EPIPE instead of ending the whole
	// daemon.
	std::signal(SIGPIPE, SIG_IGN);

	// zsnctl-model's daemon is always on the model; zsnctl's never is.
	bool model_mode = (bool)model.home;
	// Without the model these options are refused by name rather than ignored. On the model
	// --model itself is accepted and changes nothing, as that daemon has no other mode.
	if (!model_mode)
		for (const char *o : {"model", "writers", "backing-space"})
			if (p.has(o))
				fail(std::string("daemon: --") + o + " is of the embedded kernel model, which is in " +
					     "zsnctl-model (`zsnctl-model daemon`), not in this zsnctl",
				     Exit::usage);
	if (model_mode && p.has("node"))
		fail("daemon: --node names a real control device, for zsnctl; zsnctl-model's daemon runs on "
		     "the embedded kernel model",
		     Exit::usage);
	// Every option is checked before anything is opened or started.
	int writers = p.has("writers") ? parse_int(p.get("writers"), "writer count") : 0;
	uint64_t backing_space = p.has("backing-space") ? parse_size(p.get("backing-space")) : 0;
	// A plain 0 in backing_space means that the option was not given, so an explicit 0 cannot be
	// passed on and is refused.
	if (p.has("backing-space") && backing_space == 0)
		fail("--backing-space must be more than 0", Exit::usage);
	std::string state = p.get("state-dir");
	if (p.has("state-dir") && state.empty())
		fail("--state-dir needs a directory", Exit::usage);
	if (state.empty())
		state = model_mode ? model_state_dir() : "/var/lib/zsnctl";
	state = absolute_path(state);
	std::string socket = p.socket.empty() ? cli_socket_path() : p.socket;

	// The state directory is this daemon's alone, before the driver is
	// touched: a second daemon would damage the journals.
	auto lock = std::make_shared<StateLock>(state);
	std::unique_ptr<ModelHome> home;
	std::unique_ptr<Channel> ch;
	if (model_mode) {
		// The model's files live in the state directory, where the next
		// daemon finds what a killed one left.
		std::string scratch = state + "/model-scratch";
		std::error_code ec;
		// The count includes the directory itself, so 1 means it was there but empty and 6 means
		// five entries inside it; hence the test for more than 1 and the subtraction in the
		// message.
		uintmax_t left = std::filesystem::remove_all(scratch, ec);
		if (left > 1 && !p.quiet)
			std::fprintf(stderr, "zsnctl daemon: removed %ju model scratch files left by a daemon that did not stop cleanly\n",
				     left - 1);
		make_dirs(scratch);
		::setenv("TMPDIR", scratch.c_str(), 1);
		home = model.home();
		ch = home->open(backing_space);
	} else {
		ch = open_device_channel(p.has("node") ? p.get("node") : "/dev/zsndriver");
	}
	DaemonOptions opts;
	opts.state_dir = state;
	opts.lock = lock;
	opts.log = !p.quiet;
	opts.bind = !p.has("no-bind");
	auto daemon = std::make_unique<Daemon>(std::move(ch), opts);
	int status = 0;
	{
		// The server holds a reference to the daemon. The inner block ends its life before
		// shutdown() and reset() below take the daemon away.
		Server server(*daemon, socket);
		if (home && p.has("writers"))
			home->start_writers(writers);
		// Accepts clients on a thread of its own, which leaves this one free to wait for the
		// signal.
		std::thread acceptor([&] { server.run(); });
		if (!p.quiet)
			std::fprintf(stderr, "zsnctl daemon: listening on %s%s\n", server.path().c_str(),
				     model_mode ? " (embedded kernel model: devices sda, sda1 (mounted), sda2)" : "");
		int sig = 0;
		// Sleeps until one of the three blocked signals is pending. SIGHUP ends the daemon like
		// the other two; it does not reload anything.
		sigwait(&set, &sig);
		if (!p.quiet)
			std::fprintf(stderr, "zsnctl daemon: %s, stopping\n", strsignal(sig));
		// stop() has to precede the join, which returns only once server.run() has. The jobs are
		// cancelled in between, so that the shutdown need not wait for long backups to run to
		// their end.
		server.stop();
		daemon->cancel_all();
		acceptor.join();
		server.finish();
	}
	if (home)
		home->stop_writers();
	// Only after the server is gone and the model's writers have stopped. The daemon owns the
	// channel, which on the model came from home, so it is destroyed before the model is unloaded
	// and home is released.
	daemon->shutdown();
	daemon.reset();
	if (home)
		home->unload();
	home.reset();
	return status;
}

// The metadata of an image that is the command's subject (the loader
// speaks of base images).
ImageMeta load_subject_meta(const std::string &image)
{
	// Loads the metadata and rewords a failure for verify and restore, where the image is no base:
	// "base image /a is ..." loses its first five characters and reads "image /a is ...". The exit
	// status and the errno are passed on unchanged.
	try {
		return load_image_meta(image);
	} catch (const AgentError &e) {
		std::string m = e.what();
		if (m.rfind("base image ", 0) == 0)
			m = m.substr(5);
		fail(m, e.exit(), e.error_number());
	}
}

// Reads the image and its metadata directly, with no daemon involved. A mismatch is reported here
// instead of being thrown, because the JSON answer has to carry the list of chunks, which an
// AgentError does not.
int cmd_verify(const ParsedArgs &p)
{
	std::string image = absolute_path(p.pos[0]);
	ImageMeta meta = load_subject_meta(image);
	ProgressBar bar(!p.json && !p.quiet && ProgressBar::stderr_is_terminal());
	double t0 = now_seconds();
	std::vector<uint64_t> bad = differing_chunks(image, meta, [&](uint64_t done) {
		bar.update(ProgressSample{done, meta.size, now_seconds() - t0, "verify"});
	});
	bar.finish();
	Json r = Json::object();
	r["image"] = image;
	r["chunks"] = meta.chunk_sums.size();
	r["checksum"] = meta.checksum;
	Json list = Json::array();
	for (uint64_t c : bad) {
		Json b = Json::object();
		b["chunk"] = c;
		// The byte position of the chunk in the image, so that a user can look there: the chunk's
		// number, counted from 0, times the chunk size.
		b["offset"] = c * kImageChunk;
		list.push_back(b);
	}
	r["differing_chunks"] = list;
	r["match"] = bad.empty();
	if (!bad.empty()) {
		std::string msg = image + " does not match its metadata: " + differing_text(bad, meta.chunk_sums.size());
		if (p.json) {
			r["ok"] = false;
			r["error"] = msg;
			r["exit"] = (int)Exit::bad_input;
			std::cout << json_text(r, 2) << std::endl;
		}
		// Goes to stderr with --json and --quiet as well, so stdout holds nothing but the JSON.
		std::cerr << "zsnctl: " << msg << std::endl;
		return (int)Exit::bad_input;
	}
	if (p.json) {
		r["ok"] = true;
		print_json(r);
	} else if (!p.quiet) {
		std::cout << image << ": all " << meta.chunk_sums.size() << (meta.chunk_sums.size() == 1 ? " chunk" : " chunks")
			  << " match, checksum " << meta.checksum << "\n";
	}
	return 0;
}

void catch_interrupts()
{
	struct sigaction sa {};
	// The flags stay zero, without SA_RESTART: a blocking call that the signal interrupts returns
	// EINTR instead of resuming, which gives the caller a chance to look at the counter.
	sa.sa_handler = on_interrupt;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	std::signal(SIGPIPE, SIG_IGN);
}

// As dd or partclone would, but only onto a device nothing else uses, and
// with both ends checked against the image's metadata.
int cmd_restore(const ParsedArgs &p)
{
	// Goes through checks, a full read of the image, the write and a full read of the device, in
	// that order. Nothing is written before the image has been compared with its metadata, so a
	// failure up to that point can say that the device is unchanged.
	const std::string image = absolute_path(p.pos[0]);
	const std::string device = absolute_path(p.pos[1]);
	if (!p.has("force"))
		fail("restore overwrites " + device + ": give --force to write " + image + " onto it", Exit::usage);
	ImageMeta meta = load_subject_meta(image);
	RestoreTarget t = examine_restore_target(device, image);
	check_target_unused(t);
	std::string socket = p.socket.empty() ? cli_socket_path() : p.socket;
	// The callback asks the daemon about one device number and returns the session on it and
	// whether it is tracked. An error of the call, such as no daemon running, reaches
	// check_not_intercepted first, which is where it is decided what that means.
	check_not_intercepted(t, [&](uint32_t major, uint32_t minor) {
		Json req = Json::object();
		req["cmd"] = "intercepted";
		req["args"] = Json::object();
		req["args"]["major"] = major;
		req["args"]["minor"] = minor;
		Json r = call_daemon(socket, req, {});
		return std::make_pair((int)r.value("session", (int64_t)0), r.value("tracking", false));
	});
	Fd fd = open_restore_target(t);
	// A larger target is fine: what lies past the image's size is left alone and mentioned at the
	// end. A smaller one is refused here, before the first write.
	if (t.bytes < meta.size)
		fail("cannot restore onto " + device + ": it is " + human_bytes(t.bytes) + " (" + std::to_string(t.bytes) +
			     " bytes), the image " + human_bytes(meta.size) + " (" + std::to_string(meta.size) + " bytes)",
		     Exit::bad_input, ENOSPC);

	// Until here a signal simply ends the process, which is harmless as nothing has been written.
	// From now on it is only counted, and the long passes poll the counter through cancelled.
	catch_interrupts();
	auto cancelled = [] { return g_interrupted.load() != 0; };
	ProgressBar bar(!p.json && !p.quiet && ProgressBar::stderr_is_terminal());
	// Makes the progress callback for one pass. The clock starts when phase() is called, so
	// checking, writing and verifying each show their own elapsed time and rate.
	auto phase = [&](const char *name) {
		double t0 = now_seconds();
		return [&bar, name, t0, total = meta.size](uint64_t done) {
			bar.update(ProgressSample{done, total, now_seconds() - t0, name});
		};
	};
	Fd in(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
	if (!in)
		fail_sys("cannot open " + image, errno, Exit::bad_input);
	std::vector<uint64_t> bad = differing_chunks(in.get(), image, meta, phase("checking image"), cancelled);
	// Asked before the list is used: an interrupted pass may not have reached every chunk, so an
	// empty list would prove nothing.
	if (cancelled())
		fail("restore interrupted while checking the image: " + device + " is unchanged", Exit::interrupted, EINTR);
	const bool salvage = p.has("salvage");
	if (!bad.empty() && !salvage)
		fail(image + " does not match its metadata: " + differing_text(bad, meta.chunk_sums.size()) + "; " + device +
			     " is unchanged (--salvage writes the chunks that match)",
		     Exit::bad_input, EBADMSG);
	// Kept apart because bad is filled again by the read-back. It is empty unless --salvage was
	// given.
	const std::vector<uint64_t> skipped = bad;

	double t0 = now_seconds();
	write_image_onto(fd.get(), t, image, meta.size, phase("writing"), cancelled, skipped);
	double seconds = now_seconds() - t0;
	// Compares the device with the metadata and not with the image file, so an image that changed
	// between the check and the write is noticed as well.
	bad = differing_chunks(fd.get(), device, meta, phase("verifying"), cancelled);
	if (cancelled())
		fail("restore interrupted while reading " + device + " back: it is written but not verified",
		     Exit::interrupted, EINTR);
	bar.finish();
	// The chunks left out hold whatever the device had: only the written
	// ones must read back as the metadata says.
	std::vector<uint64_t> wrong;
	// Both lists must be in ascending order for set_difference. With bad {2, 5, 9} and skipped {2,
	// 9}, wrong is {5}: chunks left out on purpose are expected to differ, and chunk 5 was written
	// but reads back wrong.
	std::set_difference(bad.begin(), bad.end(), skipped.begin(), skipped.end(), std::back_inserter(wrong));
	if (!wrong.empty())
		fail(device + " does not read back as written: " + differing_text(wrong, meta.chunk_sums.size()) +
			     " from the image's metadata",
		     Exit::bad_input, EIO);
	const uint64_t chunks = meta.chunk_sums.size();
	// A salvage that left chunks out counts as a failure even though the rest was verified: "ok"
	// is false and the status is bad_input, so a script cannot take it for a full restore.
	if (!skipped.empty()) {
		std::string msg = "salvaged " + image + " onto " + device + ": " + plural(chunks - skipped.size(), "chunk") +
				  " written and verified; not written, as they do not match the metadata: " +
				  differing_text(skipped, chunks) + " (" + device + " keeps what it held there)";
		if (p.json) {
			Json r = Json::object();
			r["ok"] = false;
			r["error"] = msg;
			r["exit"] = (int)Exit::bad_input;
			r["image"] = image;
			r["device"] = device;
			r["chunks"] = chunks;
			r["chunks_written"] = chunks - skipped.size();
			Json list = Json::array();
			for (uint64_t c : skipped) {
				Json b = Json::object();
				b["chunk"] = c;
				b["offset"] = c * kImageChunk;
				list.push_back(b);
			}
			r["differing_chunks"] = list;
			std::cout << json_text(r, 2) << std::endl;
		}
		std::cerr << "zsnctl: " << msg << std::endl;
		return (int)Exit::bad_input;
	}

	Json r = Json::object();
	r["image"] = image;
	r["device"] = device;
	r["bytes"] = meta.size;
	r["device_bytes"] = t.bytes;
	r["chunks"] = meta.chunk_sums.size();
	r["checksum"] = meta.checksum;
	r["seconds"] = seconds;
	// The time covers the write alone, not the check before or the read-back after. 1 GiB in 4
	// seconds gives 256 MiB/s; a time of 0 gives 0 instead of a division by zero.
	r["mib_per_s"] = seconds > 0 ? (double)meta.size / 1048576.0 / seconds : 0.0;
	r["verified"] = true;
	if (p.json) {
		print_json(success("restore", r));
	} else if (!p.quiet) {
		std::cout << "restored " << image << " onto " << device << ": " << human_bytes(meta.size) << " in "
			  << human_duration(seconds) << ", " << rate(r.at("mib_per_s").get<double>()) << "\n"
			  << "read back and verified: all " << meta.chunk_sums.size()
			  << (meta.chunk_sums.size() == 1 ? " chunk" : " chunks") << " match, checksum " << meta.checksum << "\n";
		if (t.bytes > meta.size)
			std::cout << "the " << human_bytes(t.bytes - meta.size) << " of " << device
				  << " beyond the image are as they were\n";
	}
	return 0;
}

// Sends the command to the daemon, shows its progress events and prints the answer. Errors of the
// call pass through to run_cli, except that version puts up with having no daemon.
int cmd_client(const ParsedArgs &p)
{
	const std::string &c = p.cmd->name;
	std::string socket = p.socket.empty() ? cli_socket_path() : p.socket;
	if (c == "version") {
		Json r;
		try {
			r = call_daemon(socket, request_of(p), {});
		} catch (const AgentError &e) {
			// Only "no daemon or driver" is tolerated, since the versions of this program can be
			// told without one. Any other failure is a real error and goes on to run_cli.
			if (e.exit() != Exit::unavailable)
				throw;
			r = Json::object();
			r["reason"] = e.what();
		}
		r["agent"] = kAgentVersion;
		r["abi"] = "5.14.427 build 439";
		if (p.json)
			print_json(success(c, r));
		else if (!p.quiet)
			print_human(c, r);
		return 0;
	}
	catch_interrupts();
	ProgressBar bar(!p.json && !p.quiet && ProgressBar::stderr_is_terminal());
	// The callback receives the events sent ahead of the final answer. The control block lends the
	// call the signal counter and the last signal, so it can react while it waits, along with the
	// time to wait for a cancel and whether this is an exec.
	Json r = call_daemon(
		socket, request_of(p),
		[&](const Json &ev) {
			if (ev.contains("message")) {
				if (!p.quiet && !p.json) {
					// Ends the progress line first, so that the message does not run into it. With
					// --quiet or --json the message is dropped.
					bar.finish();
					std::cerr << "zsnctl: " << ev.value("message", std::string()) << std::endl;
				}
				return;
			}
			bar.update(ProgressSample{(uint64_t)ev.value("done", (int64_t)0), (uint64_t)ev.value("total", (int64_t)0),
						  ev.value("elapsed", 0.0), ev.value("phase", std::string())});
		},
		CallControl{&g_interrupted, &g_last_signal, cancel_wait_ms(), c == "exec"});
	bar.finish();
	// Standard output belongs to the command that was run, so nothing is added to it. With --json
	// the answer is printed below, and the command's status is returned all the same.
	if (c == "exec" && !p.json)
		return (int)r.value("status", (int64_t)0);
	if (p.json)
		print_json(success(c, r));
	else if (!p.quiet)
		print_human(c, r);
	// The unload itself worked, but the caller must learn that the module cannot be removed yet.
	// The status is returned with --quiet and --json too.
	if (c == "unload" && r.contains("kept_tables") && !r.at("kept_tables").empty())
		return (int)Exit::kept;
	return c == "exec" ? (int)r.value("status", (int64_t)0) : 0;
}

} // namespace

// The program's entry and the place where errors end: exceptions derived from std::exception
// become a line on stderr and an exit status. The two callbacks in model tell whether this program
// has the embedded model; an empty one means it does not.
int run_cli(int argc, char **argv, const ModelSupport &model)
{
	std::vector<std::string> args(argv + 1, argv + argc);
	bool json = false;
	// Looked for ahead of the parse, because an error thrown by parse_args leaves no ParsedArgs to
	// ask, and a usage error should be reported as JSON as well.
	for (const std::string &a : args)
		if (a == "--json" || a == "-j")
			json = true;
	try {
		ParsedArgs p = parse_args(args);
		if (p.version && !p.cmd && !p.help) {
			std::cout << kAgentVersion << "\n"
				  << "zsndriver ABI 5.14.427 build 439\n";
			return 0;
		}
		if (!p.cmd) {
			std::cout << general_help((bool)model.demo);
			// The same text serves both cases: asked for with --help it is a success, printed for
			// want of a command it is bad usage.
			return p.help ? 0 : (int)Exit::usage;
		}
		// The model's commands are refused before their help: this
		// program has neither.
		if (p.cmd->model && !model.demo)
			fail(p.cmd->name + " is in zsnctl-model (`zsnctl-model " + p.cmd->name +
				     "`), the program with the embedded kernel model, not in this zsnctl",
			     Exit::usage);
		// Comes before the dispatch, so that --help on any command has no effect beyond printing.
		if (p.help) {
			std::cout << command_help(*p.cmd, (bool)model.demo);
			return 0;
		}
		if (p.cmd->name == "daemon")
			return cmd_daemon(p, model);
		if (p.cmd->name == "verify")
			return cmd_verify(p);
		if (p.cmd->name == "restore")
			return cmd_restore(p);
		if (p.cmd->name == "demo") {
			DemoOptions d;
			if (p.has("writers"))
				d.writers = parse_int(p.get("writers"), "writer count");
			if (p.has("seconds"))
				d.run_seconds = parse_seconds(p.get("seconds"), "time");
			d.keep_dir = p.get("keep");
			d.json = p.json;
			d.quiet = p.quiet;
			return model.demo(d, std::cout);
		}
		// Whatever is not handled above is a request to the daemon, so a new command in the table
		// arrives here unless it gets a branch of its own.
		return cmd_client(p);
	} catch (const AgentError &e) {
		std::cerr << "zsnctl: " << e.what() << std::endl;
		if (json) {
			Json j = Json::object();
			j["ok"] = false;
			j["error"] = e.what();
			j["exit"] = (int)e.exit();
			std::cout << json_text(j) << std::endl;
		}
		// The exit status is the one chosen where the failure was raised, and the JSON repeats it
		// under "exit".
		return (int)e.exit();
	} catch (const std::exception &e) {
		std::cerr << "zsnctl: internal error: " << e.what() << std::endl;
		return (int)Exit::failed;
	}
}

} // namespace zsn::agent
