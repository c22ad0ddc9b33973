// What one snapshot session costs in driver memory on a 4 GiB device: a
// partition of 4 GiB with a 4096-byte-block filesystem mounted, a session
// with change tracking started through the control device, its worker lent.
// Figures come from the model's allocation accounting and count only what
// was allocated after a mark taken just before the start and is still live
// (the model's disks, their data and the page cache are not counted; nor is
// the worker's staging buffer, which is the agent's memory):
//
//   started    session up, worker waiting, no writes
//   peak       the highest sample of the running sums above their values
//              at the mark, every ~1 ms while the overwrite runs and drains
//   drained    10% of the blocks overwritten, the worker's queue empty
//   fetched    the same after the agent took the change records
//   stopped    after the stop, the worker gone
//   unloaded   after the unload
//
// Two runs, each in a process of its own so each starts from a freshly
// loaded driver: 10% of the device sequentially in 1 MiB writes, and 10% of
// the blocks scattered, one random 4 KiB write each. The writes go to the
// partition as requests, as the filesystem's write-back would send them.
// Sizes are what the driver asked for (pages as PAGE_SIZE << order); a
// kernel's slab rounding and per-object overhead come on top.
#include "../tests/e2e/e2e_agent.h"

#include "cow.h"
#include "session.h"

#include <sim/block.h>
#include <sim/mem.h>
#include <sim/task.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using sim::mem::Kind;
using clk = std::chrono::steady_clock;

constexpr unsigned kMajor = 8, kFirstMinor = 0;
constexpr sector_t kPartStart = 2048;
constexpr sector_t kPartSectors = 4ULL << 21;   // 4 GiB
constexpr size_t kBlock = 4096;
constexpr uint64_t kBlocks = kPartSectors * 512 / kBlock;
constexpr uint64_t kTouched = (kBlocks + 5) / 10;   // 10% of the blocks, rounded
constexpr size_t kSeqIo = 1 << 20;
// The scattered run is ~100k synchronous writes: shared out to keep it short.
constexpr int kScatteredWriters = 2;

constexpr std::array<Kind, 6> kKinds = {Kind::kmalloc, Kind::cache, Kind::page, Kind::bio, Kind::disk, Kind::other};

struct Figures {
	size_t total = 0;
	std::array<size_t, kKinds.size()> by_kind{};
};

Figures sum(const std::vector<sim::mem::Live> &live)
{
	Figures f;
	for (const auto &l : live) {
		f.total += l.size;
		f.by_kind[(size_t)l.kind] += l.size;
	}
	return f;
}

std::array<size_t, kKinds.size()> bytes_by_kind()
{
	std::array<size_t, kKinds.size()> b{};
	for (Kind k : kKinds)
		b[(size_t)k] = sim::mem::outstanding_bytes(k);
	return b;
}

double kib(size_t bytes) { return (double)bytes / 1024.0; }

void print_header()
{
	std::printf("  %-10s %12s", "state", "total");
	for (Kind k : kKinds)
		std::printf(" %10s", sim::mem::kind_name(k));
	std::printf("\n");
}

void print_row(const char *state, const Figures &f)
{
	std::printf("  %-10s %12.1f", state, kib(f.total));
	for (Kind k : kKinds)
		std::printf(" %10.1f", kib(f.by_kind[(size_t)k]));
	std::printf("\n");
}

// Live allocations grouped by call site, largest first; sites under
// `floor` bytes are summed in one line.
void print_sites(const char *state, const std::vector<sim::mem::Live> &live, size_t floor = 1024)
{
	struct Site {
		size_t count = 0, bytes = 0;
	};
	std::map<std::string, Site> by_site;
	for (const auto &l : live) {
		char kind[16];
		std::snprintf(kind, sizeof(kind), "%-8s ", sim::mem::kind_name(l.kind));
		Site &s = by_site[kind + l.site];
		s.count++;
		s.bytes += l.size;
	}
	std::vector<std::pair<std::string, Site>> rows(by_site.begin(), by_site.end());
	std::sort(rows.begin(), rows.end(), [](auto &a, auto &b) { return a.second.bytes > b.second.bytes; });
	std::printf("  by call site, %s:\n  %12s %8s  %-8s site\n", state, "KiB", "allocs", "kind");
	size_t small = 0, small_bytes = 0, small_count = 0;
	for (auto &[name, s] : rows) {
		if (s.bytes < floor) {
			small++;
			small_bytes += s.bytes;
			small_count += s.count;
			continue;
		}
		std::printf("  %12.1f %8zu  %s\n", kib(s.bytes), s.count, name.c_str());
	}
	if (small)
		std::printf("  %12.1f %8zu  (%zu more sites under %.0f KiB each)\n", kib(small_bytes), small_count, small,
			    kib(floor));
}

// Samples the accounting while the overwrite runs: the highest total above
// the baseline, and the kinds at that sample.
class PeakSampler {
public:
	explicit PeakSampler(const std::array<size_t, kKinds.size()> &base) : base_(base)
	{
		thread_ = std::thread([this] {
			while (!stop_.load()) {
				sample();
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
			sample();
		});
	}
	Figures finish()
	{
		stop_.store(true);
		thread_.join();
		return peak_;
	}
	size_t samples() const { return samples_; }

private:
	void sample()
	{
		auto now = bytes_by_kind();
		Figures f;
		for (size_t i = 0; i < now.size(); i++) {
			f.by_kind[i] = now[i] > base_[i] ? now[i] - base_[i] : 0;
			f.total += f.by_kind[i];
		}
		if (f.total > peak_.total)
			peak_ = f;
		samples_++;
	}

	std::array<size_t, kKinds.size()> base_;
	std::atomic<bool> stop_{false};
	Figures peak_;
	size_t samples_ = 0;
	std::thread thread_;
};

[[noreturn]] void fail(const char *what)
{
	std::fprintf(stderr, "session_memory_bench: %s\n", what);
	std::fflush(stdout);
	std::_Exit(1);
}

// Waits until the worker took every queued copy and wrote it out, nothing
// of the disk is in flight and the accounting stopped moving.
void drain(e2e::Agent &agent, int id, sim::block::Disk *disk)
{
	struct cow_session *cs = nullptr;
	sim::run_as(agent.task(), [&] {
		down(&session_list_lock);
		cs = get_cow_session_by_id(id);
		up(&session_list_lock);
	});
	if (!cs)
		fail("session not found");
	size_t last = (size_t)-1;
	for (int i = 0; i < 20000; i++) {
		sim::block::wait_idle(disk);
		bool idle = atomic_read(&cs->thread_info->io_threads[0]->bio_list_count) == 0 && get_users(cs) <= 1;
		size_t now = sim::mem::outstanding_bytes();
		if (idle && now == last)
			return;
		last = now;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	fail("the worker did not drain its queue");
}

// Runs of blocks (first, count) written by `writers` tasks, each taking
// every writers-th run.
using Runs = std::vector<std::pair<uint64_t, size_t>>;

void write_runs(struct block_device *bdev, const Runs &runs, int writers)
{
	std::vector<std::thread> ts;
	for (int w = 0; w < writers; w++)
		ts.push_back(sim::spawn(sim::new_process("benchw"), [&, w] {
			std::vector<uint8_t> data(kSeqIo, 0xa5);
			for (size_t i = (size_t)w; i < runs.size(); i += (size_t)writers)
				if (sim::block::submit_and_wait(bdev, REQ_OP_WRITE, runs[i].first * (kBlock / 512), data.data(),
								runs[i].second * kBlock) != BLK_STS_OK)
					fail("write failed");
		}));
	for (auto &t : ts)
		t.join();
}

// One run in a freshly loaded driver. `scattered`: random 4 KiB writes to
// distinct blocks; otherwise 1 MiB sequential writes from block 0.
void run(bool scattered)
{
	sim::Task *task = sim::new_process("zsnagent");
	int rc = -1;
	sim::run_as(task, [&] { rc = zsn_init(); });
	if (rc)
		fail("zsn_init failed");
	{
		e2e::Agent agent(task);
		if (agent.open() || !agent.bind_both())
			fail("control device or bind failed");
		sim::block::Disk *disk = sim::block::create_disk({.name = "sda",
								   .major = kMajor,
								   .first_minor = kFirstMinor,
								   .sectors = kPartStart + kPartSectors + 2048});
		struct block_device *part = sim::block::add_partition(disk, 1, kPartStart, kPartSectors);
		struct super_block *sb = sim::fs::mount(part, kBlock);
		if (!sb)
			fail("mount failed");
		// The blocks to write, chosen before the mark.
		Runs runs;
		if (scattered) {
			std::vector<uint64_t> all(kBlocks);
			std::iota(all.begin(), all.end(), 0);
			std::mt19937_64 rng(42);
			std::shuffle(all.begin(), all.end(), rng);
			for (uint64_t i = 0; i < kTouched; i++)
				runs.emplace_back(all[i], 1);
		} else {
			const size_t each = kSeqIo / kBlock;
			for (uint64_t b = 0; b < kTouched; b += each)
				runs.emplace_back(b, (size_t)std::min<uint64_t>(each, kTouched - b));
		}
		const int writers = scattered ? kScatteredWriters : 1;
		std::printf("\n%s: %llu of %llu blocks (%.1f MiB), %d writer%s\n",
			    scattered ? "scattered, random 4 KiB writes to distinct blocks"
				      : "sequential, 1 MiB writes from block 0",
			    (unsigned long long)kTouched, (unsigned long long)kBlocks, kib(kTouched * kBlock) / 1024, writers,
			    writers > 1 ? "s" : "");

		const auto base = bytes_by_kind();
		const uint64_t mark = sim::mem::mark();
		snap_shot_request *ssr = agent.request(kMajor, kFirstMinor + 1,
						       ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING, "sda1",
						       "/var/tmp/bench");
		if (agent.start(ssr) != 0)
			fail("start failed");
		const int id = ssr->id;
		e2e::Worker worker;
		agent.lend_worker(&worker, id, 1);
		if (agent.wait_worker(ssr) != 0)
			fail("the worker did not start");
		auto started_live = sim::mem::live_since(mark);
		Figures started = sum(started_live);

		PeakSampler sampler(base);
		auto t0 = clk::now();
		write_runs(part, runs, writers);
		double write_s = std::chrono::duration<double>(clk::now() - t0).count();
		drain(agent, id, disk);
		double drain_s = std::chrono::duration<double>(clk::now() - t0).count() - write_s;
		Figures peak = sampler.finish();
		auto drained_live = sim::mem::live_since(mark);
		Figures drained = sum(drained_live);

		int tracking = 0;
		size_t records = agent.fetch_all(&tracking).size();
		Figures fetched = sum(sim::mem::live_since(mark));
		if (agent.stop(ssr) != 0)
			fail("stop failed");
		agent.reclaim_worker(&worker);
		auto stopped_live = sim::mem::live_since(mark);
		if (agent.unload() != 0)
			fail("unload failed");
		Figures unloaded = sum(sim::mem::live_since(mark));

		print_header();
		print_row("started", started);
		print_row("peak", peak);
		print_row("drained", drained);
		print_row("fetched", fetched);
		print_row("stopped", sum(stopped_live));
		print_row("unloaded", unloaded);
		std::printf("  %zu change records fetched (tracking %d); writes %.2f s, then drained in %.2f s; "
			    "%zu peak samples\n",
			    records, tracking, write_s, drain_s, sampler.samples());
		// The started state is the same in both runs: its sites once.
		if (!scattered)
			print_sites("started", started_live);
		print_sites("drained", drained_live);
		print_sites("stopped (kept until unload)", stopped_live, 0);
		sim::fs::umount(sb);
		sim::block::destroy_disk(disk);
		agent.close();
	}
	sim::run_as(task, [] { zsn_exit(); });
}

} // namespace

int main()
{
	std::printf("session memory on the model: driver memory held for one snapshot session (change tracking,\n"
		    "one worker) on sda1, a 4 GiB partition (%llu blocks of %zu bytes) with a filesystem mounted;\n"
		    "live bytes allocated after a mark taken before the start (model disks and data excluded),\n"
		    "by allocation kind, in KiB; pages count PAGE_SIZE << order; no slab rounding or overhead\n",
		    (unsigned long long)kBlocks, kBlock);
	std::fflush(stdout);
	// Each run in a child process, so each begins from a freshly loaded
	// driver (change tracking outlives a session until unload).
	for (bool scattered : {false, true}) {
		pid_t pid = fork();
		if (pid < 0)
			fail("fork failed");
		if (pid == 0) {
			run(scattered);
			std::fflush(stdout);
			std::exit(0);
		}
		int status = 0;
		waitpid(pid, &status, 0);
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
			return 1;
	}
	return 0;
}
