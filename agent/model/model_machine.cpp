/*
 * Builds a memory-backed disk with two partitions, registers them with the model kernel by name,
 * and puts write load on them from model tasks. Replugging saves the bytes, tears the disk down
 * and builds a new one; destruction joins the writers before the disk goes. The writer loops
 * bracket their writes with wait_turn and done_turn, which share one lock, condition variable and
 * in-flight count with the pause, resume and stop calls. Fills, direct reads and hashes address
 * the disk itself, past the filesystem.
 */
#include "model_machine.h"

#include "checksum.h"
#include "errors.h"

#include <sim/block.h>
#include <sim/task.h>

#include <chrono>
#include <cstring>

namespace zsn::agent::model {

namespace {

struct Rng {
	uint64_t s;
	// Xorshift would stay at zero forever; the added 1 keeps seed 0 off that state.
	explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 1) {}
	uint64_t next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return s;
	}
	uint64_t below(uint64_t n) { return n ? next() % n : 0; }
};

// Contents no earlier write had: writer, sequence and offset in every word.
void stamp(uint8_t *buf, size_t len, uint64_t writer, uint64_t seq)
{
	uint64_t x = (writer << 56) ^ (seq * 0xD6E8FEB86659FD93ULL) ^ 0x5bd1e995;
	for (size_t i = 0; i + 8 <= len; i += 8) {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		std::memcpy(buf + i, &x, 8);
	}
}

} // namespace

Machine::Machine(Kernel &k, MachineConfig cfg) : kernel_(k), cfg_(cfg)
{
	// Sector 2048 is where sda1 starts, and the >= leaves sda2 at least one sector. The defaults
	// give 1572864 + 2048 against 2097152, so sda2 gets 522240 sectors (255 MiB).
	if (cfg_.fs_part_bytes / 512 + 2048 >= cfg_.disk_bytes / 512)
		fail("the filesystem partition does not fit on the disk");
	plug();
}

void Machine::plug()
{
	const uint64_t total = cfg_.disk_bytes / 512, first = 2048, p1 = cfg_.fs_part_bytes / 512;
	sim::block::DiskConfig dc;
	dc.name = "sda";
	dc.major = 8;
	dc.first_minor = 0;
	dc.minors = 16;
	dc.sectors = total;
	dc.backing = sim::block::Backing::memory;
	disk_ = sim::block::create_disk(dc);
	part1_ = sim::block::add_partition(disk_, 1, first, p1);
	part2_ = sim::block::add_partition(disk_, 2, first + p1, total - first - p1);
	if (cfg_.mount) {
		sb_ = sim::fs::mount(part1_, cfg_.fs_block);
		if (!sb_)
			fail("cannot mount the model filesystem on sda1");
	}
	kernel_.add_device("sda", sim::block::whole(disk_));
	kernel_.add_device("sda1", part1_);
	kernel_.add_device("sda2", part2_);
}

void Machine::unplug()
{
	// Names go first, so no lookup hands out a device of a disk being destroyed.
	kernel_.remove_device("sda");
	kernel_.remove_device("sda1");
	kernel_.remove_device("sda2");
	if (sb_)
		sim::fs::umount(sb_);
	sb_ = nullptr;
	sim::block::destroy_disk(disk_);
	disk_ = nullptr;
}

Machine::~Machine()
{
	stop_writers();
	unplug();
}

void Machine::replug()
{
	// The copy must precede unplug(), which destroys the disk. Afterwards part1_ and part2_ are
	// new devices, so callers have to fetch fs_device() and raw_device() again.
	std::vector<uint8_t> data(cfg_.disk_bytes);
	sim::block::read_bytes(disk_, 0, data.data(), data.size());
	unplug();
	plug();
	constexpr size_t piece = 1 << 20;
	// All-zero pieces are not written back, which relies on a new disk reading as zeros.
	static const std::vector<uint8_t> zeros(piece, 0);
	for (size_t off = 0; off < data.size(); off += piece)
		if (std::memcmp(data.data() + off, zeros.data(), piece) != 0)
			sim::block::write_bytes(disk_, off, data.data() + off, piece);
}

uint64_t Machine::fs_bytes() const { return part1_->bd_nr_sectors * 512; }
uint64_t Machine::raw_bytes() const { return part2_->bd_nr_sectors * 512; }

void Machine::fill(uint64_t bytes, uint32_t seed)
{
	bytes = std::min(bytes, fs_bytes());
	sim::block::fill_pattern(disk_, part1_->bd_start_sect * 512, bytes, seed);
}

void Machine::change(uint64_t bytes, uint32_t seed)
{
	if (!sb_)
		fail("no mounted filesystem to write to");
	constexpr uint64_t piece = 64 * 1024;
	const uint64_t pieces = fs_bytes() / piece;
	// Rounds up to whole pieces and caps at the partition: 100000 bytes become 2 pieces, 128 KiB.
	uint64_t want = std::min(pieces, (bytes + piece - 1) / piece);
	// A random choice of `want` distinct pieces, in random order.
	std::vector<uint64_t> order(pieces);
	for (uint64_t i = 0; i < pieces; i++)
		order[i] = i;
	Rng rng(seed);
	// Partial shuffle: step i swaps in a slot from [i, pieces), so the first `want` entries stay
	// distinct, and a seed repeats its choice.
	for (uint64_t i = 0; i < want; i++)
		std::swap(order[i], order[i + rng.below(pieces - i)]);
	std::vector<uint8_t> buf(piece);
	sim::Task *t = sim::new_process("changer");
	sim::run_as(t, [&] {
		for (uint64_t i = 0; i < want; i++) {
			stamp(buf.data(), buf.size(), 200 + (seed & 0xff), i);
			if (sim::fs::write(sb_, order[i] * piece / 512, buf.data(), piece) != 0)
				write_errors_++;
		}
	});
}

bool Machine::wait_turn()
{
	// Stop is tested before pause so that paused writers can still exit. The count rises under the
	// lock that guarded the test, so pause_writers() cannot miss a writer about to start. A true
	// result obliges the caller to call done_turn().
	std::unique_lock<std::mutex> g(lock_);
	cv_.wait(g, [&] { return stop_ || !paused_; });
	if (stop_)
		return false;
	in_write_++;
	return true;
}

void Machine::done_turn()
{
	std::lock_guard<std::mutex> g(lock_);
	in_write_--;
	// Paused writers and pause_writers() wait on the same variable; waking just one could pick the
	// wrong waiter.
	cv_.notify_all();
}

void Machine::start_writers(const WriterConfig &wc)
{
	if (!sb_)
		fail("no mounted filesystem to write to");
	{
		// An earlier stop_writers() leaves stop_ set, which would end the new loops at once.
		std::lock_guard<std::mutex> g(lock_);
		stop_ = false;
		paused_ = false;
	}
	sim::Task *leader = sim::new_process("fswriter");
	for (int i = 0; i < wc.writers; i++) {
		sim::Task *t = sim::new_thread(leader->process, "fswriter", leader);
		threads_.push_back(sim::spawn(t, [this, i, wc] { writer_loop(i, wc); }));
	}
	if (wc.raw_writer) {
		sim::Task *t = sim::new_thread(leader->process, "rawwriter", leader);
		threads_.push_back(sim::spawn(t, [this, wc] { raw_loop(wc); }));
	}
}

void Machine::writer_loop(int n, WriterConfig wc)
{
	const uint64_t blk = cfg_.fs_block;
	const uint64_t region = (wc.region_bytes && wc.region_bytes < fs_bytes() ? wc.region_bytes : fs_bytes()) / blk;
	const uint64_t hot = std::min<uint64_t>(wc.hot_bytes / blk, region);
	const uint32_t maxb = std::max<uint32_t>(1, wc.max_blocks);
	std::vector<uint8_t> buf(maxb * blk);
	Rng rng((uint64_t)n + 17);
	uint64_t seq = 0;
	while (wait_turn()) {
		uint64_t count = 1 + rng.below(maxb);
		bool in_hot = hot && (int)rng.below(100) < wc.hot_percent;
		uint64_t span = in_hot ? hot : region;
		// Clamping first keeps the subtraction from wrapping and the write inside the span: with
		// 8192 hot blocks and a count of 16, start is 0 to 8176.
		count = std::min(count, span);
		uint64_t start = rng.below(span - count + 1);
		stamp(buf.data(), count * blk, (uint64_t)n, ++seq);
		if (sim::fs::write(sb_, start * blk / 512, buf.data(), count * blk) != 0)
			write_errors_++;
		writes_++;
		bytes_written_ += count * blk;
		done_turn();
		// Sleeps outside the turn, so pausing does not wait for it.
		if (wc.pause_us)
			std::this_thread::sleep_for(std::chrono::microseconds(wc.pause_us));
	}
}

void Machine::raw_loop(WriterConfig wc)
{
	std::vector<uint8_t> buf(4096);
	Rng rng(991);
	uint64_t seq = 0;
	while (wait_turn()) {
		// The partition's first sectors on purpose: they sit right after
		// sda1, where a careless range check would count them in.
		uint64_t sector = rng.below(256) * 8;
		stamp(buf.data(), buf.size(), 99, ++seq);
		// Sectors run from 0 to 2040 in steps of one 4096-byte buffer, covering sda2's first 1
		// MiB. writes() and bytes_written() leave these out.
		sim::block::submit_and_wait(part2_, REQ_OP_WRITE, sector, buf.data(), buf.size());
		done_turn();
		std::this_thread::sleep_for(std::chrono::microseconds(std::max(wc.pause_us, 1000) * 5));
	}
}

void Machine::pause_writers()
{
	std::unique_lock<std::mutex> g(lock_);
	paused_ = true;
	// Waiting releases the lock, which writers need in done_turn() to bring the count to zero.
	cv_.wait(g, [&] { return in_write_ == 0; });
}

void Machine::resume_writers()
{
	{
		std::lock_guard<std::mutex> g(lock_);
		paused_ = false;
	}
	cv_.notify_all();
}

void Machine::stop_writers()
{
	{
		std::lock_guard<std::mutex> g(lock_);
		stop_ = true;
	}
	cv_.notify_all();
	for (auto &t : threads_)
		t.join();
	// Emptying the list makes a second call harmless, as when the destructor follows an explicit
	// stop.
	threads_.clear();
}

void Machine::read_direct(struct block_device *bdev, uint64_t off, void *buf, size_t len) const
{
	sim::block::read_bytes(disk_, bdev->bd_start_sect * 512 + off, buf, len);
}

std::vector<uint64_t> Machine::capture(struct block_device *bdev, uint32_t block) const
{
	const uint64_t size = bdev->bd_nr_sectors * 512;
	std::vector<uint64_t> out;
	out.reserve((size_t)((size + block - 1) / block));
	// `block` has to divide these 4 MiB, or a block would be split at a buffer's end. Only the
	// device's last block may be shorter. Pause the writers first if the hashes must belong to one
	// moment.
	std::vector<uint8_t> buf(4u << 20);
	for (uint64_t off = 0; off < size; off += buf.size()) {
		size_t len = (size_t)std::min<uint64_t>(buf.size(), size - off);
		read_direct(bdev, off, buf.data(), len);
		for (size_t i = 0; i < len; i += block)
			out.push_back(block_hash64(buf.data() + i, std::min<size_t>(block, len - i)));
	}
	return out;
}

} // namespace zsn::agent::model
