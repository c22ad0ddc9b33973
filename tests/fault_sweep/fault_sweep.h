// The whole agent scenario on a mounted, tracked partition, run again and
// again with one fault in it: bind, start with change tracking, lend a
// worker, source writers, snapshot readers and a snapshot writer, the
// change records, the session-error query, stop and unload. Each run says
// what it saw, so a sweep can judge it against what must always hold:
// the snapshot device gives correct data or an error, every source write
// succeeds and is on the disk afterwards, a failed command is explained in
// the kernel log or by a session error, and nothing is left allocated.
#ifndef ZSN_TEST_FAULT_SWEEP_H
#define ZSN_TEST_FAULT_SWEEP_H

#include "../e2e/e2e_agent.h"

#include <cow.h>

#include <sim/block.h>
#include <sim/files.h>
#include <sim/log.h>
#include <sim/mem.h>
#include <sim/task.h>
#include <zsndriver.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace sweep {

struct Outcome {
	bool loaded = false;
	long bind_rc = 0, start_rc = 0, wait_rc = 0, stop_rc = 0, unload_rc = 0, worker_rc = 0;
	long fetch_rc = 0, stop_retry_rc = 0;
	int tracking = 1;
	bool records_cover_writes = true;
	std::string session_error;   // the session's error text: empty while healthy
	int read_after_error = 0;    // a snapshot read once the session is in error
	uint64_t source_writes = 0, source_write_errors = 0;
	uint64_t snapshot_reads = 0, snapshot_read_errors = 0;
	uint64_t snapshot_writes = 0, snapshot_write_errors = 0;
	std::vector<std::string> wrong;   // wrong data seen: the snapshot's or the source's
	std::string leaks;                // allocations left after unload
	std::string log;                  // the kernel log of the run
	bool logged_error = false;        // the driver logged an ERROR line
	bool stuck = false;               // unload failed with the worker still in: nothing was taken down
};

// Hooks into a run: `armed` right before the agent's first command (arm
// the fault there), `writing` while writers and readers run (a disk or file
// fault mid-run), given the source disk and the worker's backing file.
struct Hooks {
	std::function<void()> armed;
	std::function<void(sim::block::Disk *, sim::files::HostFile *)> writing;
	sim::files::FileConfig backing{.read = true, .write = true};
	size_t staging = 1 << 20;
	bool unmap_staging_mid_run = false;
};

Outcome run(const Hooks &hooks);
std::string describe(const Outcome &o);

// ---- the run -------------------------------------------------------------

namespace detail {

constexpr unsigned kMajor = 8, kFirstMinor = 96;
constexpr sector_t kPartStart = 2048, kPartSectors = 32768;   // 16 MiB
constexpr uint32_t kSeed = 11;
constexpr unsigned kBlk = 4096;
constexpr sector_t kPerBlock = kBlk / 512;
constexpr u64 kBlocks = kPartSectors / kPerBlock;
// Source writers work in the first quarter; the snapshot writer in the
// last 64 blocks of the snapshot device, which readers leave alone.
constexpr u64 kWriteBlocks = kBlocks / 4;
constexpr u64 kSnapRegion = kBlocks - 64;
constexpr int kWriters = 2, kWritesEach = 40, kReads = 60, kSnapWrites = 16;

inline std::vector<uint8_t> snapshot_time(sector_t sector, size_t len)
{
	std::vector<uint8_t> out;
	out.reserve(len);
	for (size_t i = 0; i < len / 512; i++) {
		auto s = sim::block::pattern_sector(kPartStart + sector + i, kSeed);
		out.insert(out.end(), s.begin(), s.end());
	}
	return out;
}

// What version v of a block holds when a test writes it.
inline std::vector<uint8_t> version_data(u64 blk, uint32_t v, uint8_t tag)
{
	std::vector<uint8_t> out(kBlk);
	for (size_t i = 0; i < kBlk; i += 8) {
		uint32_t a = (uint32_t)blk, b = (uint32_t)tag << 24 | v;
		memcpy(&out[i], &a, 4);
		memcpy(&out[i + 4], &b, 4);
	}
	return out;
}

inline int snapshot_io(sim::Task *as, int id, unsigned op, sector_t sector, void *buf, size_t len)
{
	return e2e::Agent::snapshot_io(as, id, op, sector, buf, len);
}

} // namespace detail

inline Outcome run(const Hooks &hooks)
{
	using namespace detail;
	Outcome o;
	sim::log::clear();
	const uint64_t mark = sim::mem::mark();
	auto *disk = sim::block::create_disk({.name = "sdg", .major = kMajor, .first_minor = kFirstMinor,
					      .sectors = kPartStart + kPartSectors + 2048});
	block_device *part = sim::block::add_partition(disk, 1, kPartStart, kPartSectors);
	sim::block::fill_pattern(disk, 0, (kPartStart + kPartSectors) * 512, kSeed);
	super_block *sb = sim::fs::mount(part, kBlk);
	sim::Task *agent_task = sim::new_process("zsnagent");
	int rc = -1;
	sim::run_as(agent_task, [&] { rc = zsn_init(); });
	o.loaded = rc == 0;
	// The source's blocks as the writers leave them: version per block.
	std::vector<uint32_t> version(kWriteBlocks, 0);
	std::vector<uint8_t> tag(kWriteBlocks, 0);
	if (o.loaded) {
		e2e::Agent agent(agent_task);
		agent.open();
		if (hooks.armed)
			hooks.armed();
		o.bind_rc = agent.bind_both() ? 0 : -1;
		auto *ssr = agent.request(kMajor, kFirstMinor + 1, ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING,
					  "sdg1", "/var/tmp/sweep");
		o.start_rc = agent.start(ssr);
		e2e::Worker worker;
		void *staging = nullptr;
		std::atomic<bool> staging_gone{false};
		if (o.start_rc == 0) {
			const int id = ssr->id;
			// The agent's worker, as lend_worker does it, with this run's
			// backing file and staging buffer.
			worker.backing = sim::files::create(hooks.backing);
			worker.fd = sim::files::install(agent_task->process, worker.backing);
			auto *ti = agent.record<qx_thread_info>();
			ti->id = 1;
			ti->session_id = id;
			ti->file_fd = worker.fd;
			ti->buffer_size = (int32_t)hooks.staging;
			staging = agent_task->process->mm.map(hooks.staging);
			ti->user_addr = reinterpret_cast<uint64_t>(staging);
			sim::Task *wt = sim::new_thread(agent_task->process, "wexworker", agent_task);
			long *worker_rc = &o.worker_rc;
			sim::chrdev::Handle *ctl = agent.handle();
			worker.thread = sim::spawn(wt, [ctl, worker_rc, ti] {
				*worker_rc = sim::chrdev::ioctl(ctl, ZSN_IOCTL_RUN_IO_THREAD, reinterpret_cast<unsigned long>(ti));
			});
			o.wait_rc = agent.wait_worker(ssr);
			// No worker: the session is shut down. The command's -1 says
			// "shut down" and "failed" alike; the session count tells.
			for (int tries = 0; o.wait_rc != 0 && tries < 3 && agent.count() != 0; tries++)
				agent.ioctl(ZSN_IOCTL_NO_THREAD_SHUTDOWN, ssr);

			std::vector<std::thread> threads;
			std::mutex lock;
			// Called with `lock` held, or once the threads are joined.
			auto wrong = [&](std::string what) {
				if (o.wrong.size() < 4)
					o.wrong.push_back(std::move(what));
			};
			if (hooks.writing)
				hooks.writing(disk, worker.backing);
			for (int w = 0; w < kWriters; w++) {
				threads.push_back(sim::spawn(sim::new_process("srcwriter"), [&, w] {
					std::mt19937 rng(50 + w);
					for (int i = 0; i < kWritesEach; i++) {
						// Writer w owns the blocks with blk % kWriters == w.
						u64 blk = (rng() % (kWriteBlocks / kWriters)) * kWriters + w;
						uint32_t v = version[blk] + 1;
						auto data = version_data(blk, v, (uint8_t)(w + 1));
						int r = sim::fs::write(sb, blk * kPerBlock, data.data(), data.size());
						std::lock_guard<std::mutex> g(lock);
						o.source_writes++;
						if (r != 0) {
							o.source_write_errors++;
						} else {
							version[blk] = v;
							tag[blk] = (uint8_t)(w + 1);
						}
						if (hooks.unmap_staging_mid_run && w == 0 && i == kWritesEach / 4 &&
						    !staging_gone.exchange(true))
							agent_task->process->mm.unmap(staging);
					}
				}));
			}
			sim::Task *reader = sim::new_thread(agent_task->process, "wexreader", agent_task);
			threads.push_back(std::thread([&] {
				std::mt19937 rng(7);
				std::vector<uint8_t> buf;
				for (int i = 0; i < kReads; i++) {
					sector_t s = rng() % (kSnapRegion * kPerBlock - 64);
					size_t len = 512 * (1 + rng() % 64);
					buf.assign(len, 0);
					int r = snapshot_io(reader, id, REQ_OP_READ, s, buf.data(), len);
					std::lock_guard<std::mutex> g(lock);
					o.snapshot_reads++;
					if (r != 0)
						o.snapshot_read_errors++;
					else if (buf != snapshot_time(s, len))
						wrong("snapshot read at sector " + std::to_string(s) + " len " + std::to_string(len) +
						      " is not the snapshot-time contents");
				}
			}));
			// The agent writes its own region of the snapshot device and reads
			// each write back.
			for (int i = 0; i < kSnapWrites; i++) {
				u64 blk = kSnapRegion + (u64)i * 3 % 64;
				auto data = version_data(blk, 1000 + i, 0xee);
				int r = snapshot_io(agent_task, id, REQ_OP_WRITE, blk * kPerBlock, data.data(), data.size());
				if (r != 0) {
					std::lock_guard<std::mutex> g(lock);
					o.snapshot_writes++;
					o.snapshot_write_errors++;
					continue;
				}
				std::vector<uint8_t> back(kBlk);
				r = snapshot_io(agent_task, id, REQ_OP_READ, blk * kPerBlock, back.data(), back.size());
				std::lock_guard<std::mutex> g(lock);
				o.snapshot_writes++;
				if (r != 0)
					o.snapshot_read_errors++;
				else if (back != data)
					wrong("snapshot block " + std::to_string(blk) + " does not read back what was written to it");
			}
			for (std::thread &t : threads)
				t.join();
			// Every block the writers could have touched, read back whole.
			{
				constexpr size_t kChunk = 65536;
				std::vector<uint8_t> buf(kChunk);
				for (sector_t s = 0; s < kWriteBlocks * kPerBlock; s += kChunk / 512) {
					int r = snapshot_io(agent_task, id, REQ_OP_READ, s, buf.data(), kChunk);
					o.snapshot_reads++;
					if (r != 0)
						o.snapshot_read_errors++;
					else if (buf != snapshot_time(s, kChunk))
						wrong("snapshot sectors from " + std::to_string(s) +
						      " are not the snapshot-time contents");
				}
			}

			// Change records: every successful write is in them, unless the
			// driver says records were lost.
			int tracking = 1;
			auto recs = agent.fetch_all(&tracking);
			o.tracking = tracking;
			o.fetch_rc = tracking < 0 ? -1 : 0;
			for (u64 blk = 0; blk < kWriteBlocks && tracking == 1; blk++) {
				if (!version[blk])
					continue;
				bool covered = false;
				for (const auto &r : recs)
					covered |= r.major == kMajor && r.minor == kFirstMinor + 1 && r.start_sector <= blk * kPerBlock &&
						   blk * kPerBlock + kPerBlock <= r.start_sector + r.num_sectors;
				if (!covered) {
					o.records_cover_writes = false;
					break;
				}
			}
			auto *gs = agent.record<get_string>();
			gs->id = id;
			if (agent.ioctl(ZSN_IOCTL_GET_SESSION_ERROR, gs) == 0)
				o.session_error = gs->string;
			if (!o.session_error.empty()) {
				std::vector<uint8_t> buf(kBlk);
				o.read_after_error = snapshot_io(agent_task, id, REQ_OP_READ, 0, buf.data(), buf.size());
			}
			o.stop_rc = agent.stop(ssr);
			// A stop that failed (its record could not be copied in, say) is
			// tried again, as an agent does.
			o.stop_retry_rc = o.stop_rc ? agent.stop(ssr) : 0;
		}
		o.unload_rc = agent.unload();
		if (o.unload_rc != 0 && worker.thread.joinable()) {
			// A session the unload could not stop keeps its worker in the
			// driver: the run cannot be taken down, and the sweep ends.
			worker.thread.detach();
			o.stuck = true;
			o.log = sim::log::dump();
			return o;
		}
		if (worker.thread.joinable())
			agent.reclaim_worker(&worker);
		agent.close();
		sim::mem::clear_faults();
		sim::run_as(agent_task, [] { zsn_exit(); });
		if (staging && !staging_gone.load())
			agent_task->process->mm.unmap(staging);
	}
	sim::mem::clear_faults();
	// The source holds every write that succeeded, and the snapshot-time
	// contents elsewhere.
	for (u64 blk = 0; blk < kWriteBlocks; blk++) {
		auto got = sim::block::read_bytes(disk, (kPartStart + blk * kPerBlock) * 512, kBlk);
		auto want = version[blk] ? version_data(blk, version[blk], tag[blk]) : snapshot_time(blk * kPerBlock, kBlk);
		if (got != want && o.wrong.size() < 8)
			o.wrong.push_back("source block " + std::to_string(blk) + " lost its last write");
	}
	o.log = sim::log::dump();
	o.logged_error = sim::log::count_containing("zsn: ERROR") > 0;
	if (sb)
		sim::fs::umount(sb);
	sim::block::destroy_disk(disk);
	o.leaks = sim::mem::describe(sim::mem::live_since(mark));
	return o;
}

inline std::string describe(const Outcome &o)
{
	std::string s = "bind " + std::to_string(o.bind_rc) + ", start " + std::to_string(o.start_rc) + ", wait " +
			std::to_string(o.wait_rc) + ", stop " + std::to_string(o.stop_rc) + ", unload " +
			std::to_string(o.unload_rc) + ", worker " + std::to_string(o.worker_rc) + ", tracking " +
			std::to_string(o.tracking) + ", session error \"" + o.session_error + "\", source writes " +
			std::to_string(o.source_writes) + " (" + std::to_string(o.source_write_errors) +
			" failed), snapshot reads " + std::to_string(o.snapshot_reads) + " (" +
			std::to_string(o.snapshot_read_errors) + " failed), snapshot writes " +
			std::to_string(o.snapshot_writes) + " (" + std::to_string(o.snapshot_write_errors) + " failed)";
	for (const auto &w : o.wrong)
		s += "\n  " + w;
	return s;
}

} // namespace sweep

#endif
