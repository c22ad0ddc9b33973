// Errors of the agent. Every failure the user can see is one AgentError: a
// one-line message, the errno of the call that failed (0 when none), and
// the exit status zsnctl gives for it.
#ifndef ZSN_AGENT_ERRORS_H
#define ZSN_AGENT_ERRORS_H

#include <stdexcept>
#include <string>

namespace zsn::agent {

// zsnctl's exit statuses; scripts may rely on them.
enum class Exit : int {
	ok = 0,
	failed = 1,          // the driver or an I/O call failed
	usage = 2,           // bad command line
	unavailable = 3,     // no daemon, no control device, driver not loaded
	bad_input = 4,       // unknown device, no filesystem, bad or missing image
	needs_full = 5,      // an incremental is impossible: take a full backup
	interrupted = 6,     // cancelled by a signal or by the client going away
	busy = 7,            // a limit is reached: the driver's 16 sessions, the daemon's requests; try later
	stale = 8,           // the session named (by name or ID@SERIAL) is gone; its id may be another's now
	kept = 9,            // unloaded, but disks keep the driver's table: the module stays loaded until reboot
};

class AgentError : public std::runtime_error {
public:
	explicit AgentError(const std::string &msg, Exit exit = Exit::failed, int err = 0)
		: std::runtime_error(msg), exit_(exit), errno_(err) {}
	Exit exit() const { return exit_; }
	int error_number() const { return errno_; }

private:
	Exit exit_;
	int errno_;
};

// "EPERM (1)" style text for an errno, for messages.
std::string errno_text(int err);

[[noreturn]] inline void fail(const std::string &msg, Exit exit = Exit::failed, int err = 0)
{
	throw AgentError(msg, exit, err);
}

// For a failed system call: the message followed by ": <strerror>".
[[noreturn]] void fail_sys(const std::string &msg, int err, Exit exit = Exit::failed);

} // namespace zsn::agent

#endif
