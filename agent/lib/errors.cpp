/*
 * Builds the text and the exceptions for failed system calls, so that each keeps its errno beside
 * a readable message.
 */
#include "errors.h"

#include <cerrno>
#include <cstring>

namespace zsn::agent {

// Only the codes listed here get a name: EIO gives "EIO (5)", an unlisted 71 gives "errno 71".
std::string errno_text(int err)
{
	const char *name = nullptr;
	switch (err) {
	case EPERM: name = "EPERM"; break;
	case ENOENT: name = "ENOENT"; break;
	case EINTR: name = "EINTR"; break;
	case EIO: name = "EIO"; break;
	case ENXIO: name = "ENXIO"; break;
	case ENOMEM: name = "ENOMEM"; break;
	case EACCES: name = "EACCES"; break;
	case EFAULT: name = "EFAULT"; break;
	case EBUSY: name = "EBUSY"; break;
	case EEXIST: name = "EEXIST"; break;
	case ENODEV: name = "ENODEV"; break;
	case EINVAL: name = "EINVAL"; break;
	case ENOTTY: name = "ENOTTY"; break;
	case ENOSPC: name = "ENOSPC"; break;
	case ETIMEDOUT: name = "ETIMEDOUT"; break;
	default: break;
	}
	if (name)
		return std::string(name) + " (" + std::to_string(err) + ")";
	return "errno " + std::to_string(err);
}

void fail_sys(const std::string &msg, int err, Exit exit)
{
	// The number goes into the exception as well, so a catcher can test error_number() without
	// parsing text.
	throw AgentError(msg + ": " + std::strerror(err), exit, err);
}

} // namespace zsn::agent
