// The agent on the embedded kernel model: a model "machine" with the driver
// loaded into it, and the channel through which an agent process of that
// machine issues commands, exactly as it would on a real control device.
#ifndef ZSN_AGENT_MODEL_CHANNEL_H
#define ZSN_AGENT_MODEL_CHANNEL_H

#include "channel.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct block_device;

namespace zsn::agent::model {

// The model kernel with zsndriver loaded (the module's init ran); unloads it
// at the end. One at a time per process: the driver's state is global.
class Kernel {
public:
	Kernel();
	// Unloads the driver (its module exit), if unload() did not.
	~Kernel();
	// Runs the module's exit now: before the disks it intercepts go away,
	// as rmmod comes before a machine's disks vanish. Idempotent.
	void unload();
	Kernel(const Kernel &) = delete;
	Kernel &operator=(const Kernel &) = delete;

	// Block devices agents may name ("sda1"); whoever builds the model's
	// disks registers them.
	void add_device(const std::string &name, struct block_device *bdev);
	void remove_device(const std::string &name);
	struct block_device *device(const std::string &name) const;
	std::vector<std::string> device_names() const;

	// Room each new backing file gets (0: unlimited): a full backing
	// filesystem, for tests and demos of that failure.
	void set_backing_space(uint64_t bytes) { backing_space_ = bytes; }
	uint64_t backing_space() const { return backing_space_; }

private:
	mutable std::mutex lock_;
	std::map<std::string, struct block_device *> devices_;
	uint64_t backing_space_ = 0;
	bool loaded_ = false;
};

// A new agent process on the model, holding the control device open.
// `comm` is the process's command name.
std::unique_ptr<Channel> open_model_channel(Kernel &kernel, const std::string &comm = "zsnctl");

// Sequential reader of a model block device through the block layer, as
// the calling model task (the benchmark's and demo's plain read).
std::unique_ptr<SnapshotReader> open_block_reader(Channel &model_channel, struct block_device *bdev);

} // namespace zsn::agent::model

#endif
