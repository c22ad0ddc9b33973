// The agent's way to the driver. Everything above this interface speaks
// only the ABI of <zsndriver.h>; a channel carries the commands either to a
// real control device node (open + ioctl) or to the kernel model running in
// this process, and supplies what differs between the two homes: memory the
// driver may copy to and from, kernel symbol addresses, the threads that
// issue commands, backing files, source devices and snapshot devices.
#ifndef ZSN_AGENT_CHANNEL_H
#define ZSN_AGENT_CHANNEL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zsn::agent {

struct BlockDeviceInfo {
	std::string name;            // "sda1"
	std::string path;            // "/dev/sda1"
	uint32_t major = 0, minor = 0;
	uint64_t sectors = 0;        // size in 512-byte sectors
	bool mounted = false;        // a filesystem is mounted on it
	uint32_t fs_block_size = 0;  // its block size when known
	uint64_t bytes() const { return sectors * 512; }
	std::string numbers() const { return std::to_string(major) + ":" + std::to_string(minor); }
};

// Reads of one snapshot device zsn<N>.
class SnapshotReader {
public:
	virtual ~SnapshotReader() = default;
	virtual uint64_t size_bytes() const = 0;
	// Reads `len` bytes at `off` (both multiples of 512) into `buf`, best
	// aligned to 4096 bytes. Returns 0 or the errno of the failed read. May
	// be called from several threads at once.
	virtual int read(uint64_t off, void *buf, size_t len) = 0;
	// How many such reads of a chunk the agent keeps going at once to read
	// the device at its speed.
	virtual unsigned concurrent_reads() const { return 1; }
};

class Channel {
public:
	virtual ~Channel() = default;

	// "/dev/zsndriver" or "embedded model".
	virtual std::string describe() const = 0;
	virtual bool is_model() const = 0;

	// Issues a command on the control device from the calling thread:
	// the command's result (>= 0) or -errno.
	virtual long ioctl(unsigned int cmd, void *arg) = 0;

	// Memory that records and buffers handed to the driver must live in
	// (page-aligned, zero-filled).
	virtual void *user_alloc(size_t len) = 0;
	virtual void user_free(void *p, size_t len) = 0;

	// Address of the kernel function `name`; throws AgentError when it
	// cannot be found or is hidden.
	virtual uint64_t kernel_symbol(const std::string &name) = 0;
	// The same for a function some kernels have only as an inline: 0 when
	// this one has no such symbol.
	virtual uint64_t kernel_symbol_if_present(const std::string &name) { return kernel_symbol(name); }

	// A thread that may issue commands (workers, session owners).
	virtual std::thread spawn(const std::string &name, std::function<void()> fn) = 0;

	// Creates the backing file exclusively and returns a descriptor the
	// driver can use as file_fd; close_backing_file gives it back.
	// Returns -errno on failure.
	virtual int create_backing_file(const std::string &path) = 0;
	virtual void close_backing_file(int fd) = 0;
	// Free bytes where `path` lives (for a clear "full" message).
	virtual uint64_t backing_space_left(const std::string &path) = 0;

	// Source devices by name ("sda1" or "/dev/sda1"); throws AgentError
	// (bad input) for an unknown one.
	virtual BlockDeviceInfo resolve_device(const std::string &name) = 0;
	virtual std::vector<BlockDeviceInfo> devices() = 0;
	// What the filesystem mounted on `dev` uses, in bytes (0: unknown): a
	// sparse image of it takes no more.
	virtual uint64_t used_bytes(const BlockDeviceInfo &dev) { (void)dev; return 0; }

	// When the kernel the driver runs in booted, in seconds since the
	// epoch (0: unknown). The driver keeps change tracking until it is
	// unloaded, at the latest until then.
	virtual uint64_t boot_time() { return 0; }

	// Opens snapshot device zsn<id>. The driver lets only the task that
	// started the session (and its descendants) open it, so call this on
	// that thread. Throws AgentError with the open's errno.
	virtual std::unique_ptr<SnapshotReader> open_snapshot(int id, uint64_t size_bytes) = 0;
};

// The real control device. `node` defaults to /dev/zsndriver, the node the
// system makes for the installed module; opening it loads the module.
// Throws AgentError (unavailable) when there is no driver to talk to.
std::unique_ptr<Channel> open_device_channel(const std::string &node = "/dev/zsndriver");

// Opens the device (or file) at `path` for reads of `size_bytes`, direct
// where it takes direct reads and cached where it refuses them, at the open
// or at a read. 0 or the open's errno.
int open_device_reader(const std::string &path, uint64_t size_bytes, std::unique_ptr<SnapshotReader> *out);

// Address of `name` in a kallsyms listing ("addr type name [module]").
// Throws when absent, or when every address reads 0 (addresses hidden).
// `required` false: 0 instead of an error when the name is not listed.
uint64_t kallsyms_lookup(const std::string &listing, const std::string &name, bool required = true);

} // namespace zsn::agent

#endif
