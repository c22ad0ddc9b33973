// A model machine for the demo, the benchmarks and the tests: one disk
// "sda" with two partitions, a mounted filesystem on the first, and writer
// tasks that keep overwriting files on it through the filesystem, so that
// freezing really holds them back.
#ifndef ZSN_AGENT_MODEL_MACHINE_H
#define ZSN_AGENT_MODEL_MACHINE_H

#include "model_channel.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

struct block_device;
struct super_block;

namespace sim::block {
struct Disk;
}

namespace zsn::agent::model {

struct MachineConfig {
	uint64_t disk_bytes = 1ull << 30;       // sda
	uint64_t fs_part_bytes = 768ull << 20;  // sda1, mounted; sda2 takes the rest
	uint32_t fs_block = 4096;
	bool mount = true;
};

struct WriterConfig {
	int writers = 4;
	uint64_t region_bytes = 0;      // writes land in [0, region) of sda1 (0: all of it)
	uint64_t hot_bytes = 32u << 20; // most writes go to [0, hot)
	int hot_percent = 70;
	uint32_t max_blocks = 16;       // each write covers 1..max_blocks filesystem blocks
	int pause_us = 200;             // between two writes of one writer
	bool raw_writer = true;         // also write straight to sda2 (not tracked)
};

class Machine {
public:
	Machine(Kernel &k, MachineConfig cfg = {});
	~Machine();
	Machine(const Machine &) = delete;
	Machine &operator=(const Machine &) = delete;

	struct block_device *fs_device() const { return part1_; }
	struct block_device *raw_device() const { return part2_; }
	uint64_t fs_bytes() const;
	uint64_t raw_bytes() const;
	const MachineConfig &config() const { return cfg_; }

	// Fills [0, bytes) of sda1 with data that differs per block, straight
	// on the disk (before anything is intercepted).
	void fill(uint64_t bytes, uint32_t seed);

	// Overwrites `bytes` of sda1 through the filesystem, in distinct
	// randomly placed 64 KiB pieces, from a task of its own; returns when
	// all are written.
	void change(uint64_t bytes, uint32_t seed);

	// The disk is pulled while in use and plugged in again with the same
	// contents: the kernel removes it (its filesystem goes, whoever holds it
	// keeps a dead disk) and adds a new disk with the same numbers, whose
	// sda1 is mounted again. Writers must be stopped.
	void replug();

	void start_writers(const WriterConfig &wc);
	// Returns once no writer is inside a write; none starts one until resume.
	void pause_writers();
	void resume_writers();
	void stop_writers();
	uint64_t writes() const { return writes_.load(); }
	uint64_t bytes_written() const { return bytes_written_.load(); }

	// Hash of every `block`-byte block of `bdev`, read from the model disk
	// directly: the contents as they are this instant.
	std::vector<uint64_t> capture(struct block_device *bdev, uint32_t block = 4096) const;
	// Reads `len` bytes of the disk behind `bdev` at `off` (relative to bdev).
	void read_direct(struct block_device *bdev, uint64_t off, void *buf, size_t len) const;

private:
	void plug();
	void unplug();
	void writer_loop(int n, WriterConfig wc);
	void raw_loop(WriterConfig wc);
	bool wait_turn();
	void done_turn();

	Kernel &kernel_;
	MachineConfig cfg_;
	sim::block::Disk *disk_ = nullptr;
	struct block_device *part1_ = nullptr, *part2_ = nullptr;
	struct super_block *sb_ = nullptr;

	std::mutex lock_;
	std::condition_variable cv_;
	bool paused_ = false, stop_ = false;
	int in_write_ = 0;
	std::vector<std::thread> threads_;
	std::atomic<uint64_t> writes_{0}, bytes_written_{0};
	std::atomic<int> write_errors_{0};
};

} // namespace zsn::agent::model

#endif
