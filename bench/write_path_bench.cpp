// The write path and the snapshot device on the model, measured side by
// side in one run: each figure is the median of several rounds, and the
// rounds of the cases compared alternate so drift hits both alike.
//
//   1. writes to a snapshotted disk whose blocks are all preserved already,
//      against the same writes to that disk without the driver;
//   2. first writes (each preserves a block), against the same writes
//      without a session, with the latency of one held write;
//   3. sequential reads of the snapshot device, untouched blocks (from the
//      source) against preserved ones (from the backing file);
//   4. writers on 1, 2, 4 and 8 threads, with and without a session;
//   5. reads of the source device through the intercepted disk, against the
//      same reads of that disk without the driver (its session stopped, its
//      own operations table back), so both halves share one disk thread;
//   6. reads of untouched blocks through the snapshot device, against the
//      same reads of the source device.
//
// Each compared figure is also printed as "ROW <key> <ratio>", the lines
// scripts/bench.sh collects.
#include "../tests/write_path/cow_rig.h"

#include <sim/clock.h>

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>

using namespace cowrig;
using clk = std::chrono::steady_clock;

namespace {

int kRounds = 7;
constexpr sector_t kDiskSectors = 1 << 20;   // 512 MiB, memory-backed and sparse
constexpr size_t kIo = 4096;

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p)
{
	std::sort(v.begin(), v.end());
	return v[(size_t)(p * (double)(v.size() - 1))];
}

void row(const char *key, double ratio) { std::printf("ROW %s %.3f\n", key, ratio); }

double seconds_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// `n` sequential 4 KiB writes from `first`; writes per second. Per-write
// latencies in microseconds go to `lat` when given.
double write_run(struct block_device *bdev, sector_t first, int n, std::vector<double> *lat = nullptr)
{
	std::vector<uint8_t> data = fill(kIo, 0x5a);
	auto t0 = clk::now();
	for (int i = 0; i < n; i++) {
		auto t = clk::now();
		if (sim::block::submit_and_wait(bdev, REQ_OP_WRITE, first + (sector_t)i * 8, data.data(), kIo) !=
		    BLK_STS_OK) {
			std::fprintf(stderr, "write failed\n");
			std::abort();
		}
		if (lat)
			lat->push_back(std::chrono::duration<double, std::micro>(clk::now() - t).count());
	}
	return n / seconds_since(t0);
}

// Reads `bytes` sequentially in requests of `io` bytes; MB/s.
double read_run(struct block_device *bdev, sector_t first, size_t bytes, size_t io = 65536)
{
	std::vector<uint8_t> buf(io);
	auto t0 = clk::now();
	for (size_t done = 0; done < bytes; done += buf.size())
		if (sim::block::submit_and_wait(bdev, REQ_OP_READ, first + done / 512, buf.data(), buf.size()) !=
		    BLK_STS_OK) {
			std::fprintf(stderr, "read failed\n");
			std::abort();
		}
	return bytes / 1e6 / seconds_since(t0);
}

// Reads `bytes` sequentially in requests of `io` bytes with `depth` of them
// in flight; MB/s.
double read_run_deep(struct block_device *bdev, sector_t first, size_t bytes, size_t io, size_t depth)
{
	std::deque<std::unique_ptr<sim::block::Io>> inflight;
	auto t0 = clk::now();
	auto reap = [&] {
		if (inflight.front()->wait() != BLK_STS_OK) {
			std::fprintf(stderr, "read failed\n");
			std::abort();
		}
		inflight.pop_front();
	};
	for (size_t done = 0; done < bytes; done += io) {
		if (inflight.size() == depth)
			reap();
		inflight.push_back(std::make_unique<sim::block::Io>(bdev, REQ_OP_READ, first + done / 512, io));
		inflight.back()->submit();
	}
	while (!inflight.empty())
		reap();
	return bytes / 1e6 / seconds_since(t0);
}

// `threads` writers, each over its own range; total writes per second.
double threaded_run(struct block_device *bdev, sector_t base, int threads, int per_thread)
{
	std::vector<std::thread> ts;
	std::atomic<int> ready{0};
	std::atomic<bool> go{false};
	clk::time_point t0;
	for (int t = 0; t < threads; t++)
		ts.push_back(sim::spawn(sim::new_process("benchw"), [&, t] {
			ready++;
			while (!go.load())
				std::this_thread::yield();
			write_run(bdev, base + (sector_t)t * per_thread * 8, per_thread);
		}));
	while (ready.load() < threads)
		std::this_thread::yield();
	t0 = clk::now();
	go.store(true);
	for (auto &th : ts)
		th.join();
	return threads * per_thread / seconds_since(t0);
}

// Rows to run, from the command line (all when none is named), and
// `--rounds N` for more rounds per figure.
bool rows[7] = {false, true, true, true, true, true, true};

void parse_args(int argc, char **argv)
{
	bool named = false;
	for (int i = 1; i < argc; i++) {
		if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
			kRounds = std::max(1, std::atoi(argv[++i]));
			continue;
		}
		// scripts/bench.sh gives every program Google Benchmark's output
		// options; this one prints its own lines.
		if (std::strncmp(argv[i], "--benchmark_", 12) == 0)
			continue;
		int row = std::atoi(argv[i]);
		if (row < 1 || row > 6) {
			std::fprintf(stderr, "usage: write_path_bench [--rounds N] [ROW 1-6]...\n");
			std::exit(2);
		}
		if (!named)
			std::fill(std::begin(rows), std::end(rows), false);
		named = true;
		rows[row] = true;
	}
}

} // namespace

int main(int argc, char **argv)
{
	parse_args(argc, argv);
	sim::Task *agent = sim::new_process("zsnagent");
	int rc = -1;
	sim::run_as(agent, [&] { rc = zsn_init(); });
	if (rc) {
		std::fprintf(stderr, "zsn_init failed\n");
		return 1;
	}
	int err = 0;
	sim::chrdev::Handle *ctl = nullptr;
	sim::run_as(agent, [&] { ctl = sim::chrdev::open(ZSN_CONTROL_MAJOR, 0, &err); });
	Rig rig(agent, ctl);
	rig.init();

	auto *plain_disk = rig.make_disk(kDiskSectors, sim::block::Entry::multi_queue, 8, "sda");
	auto *snap_disk = rig.make_disk(kDiskSectors, sim::block::Entry::multi_queue, 65, "sdq");
	struct block_device *plain = sim::block::whole(plain_disk);
	struct block_device *src = sim::block::whole(snap_disk);
	Session *s = rig.start(bdev_dev(src));
	sim::Task *me = sim::new_process("bench");
	std::printf("write path on the model, %d rounds each, medians\n\n", kRounds);

	sim::run_as(me, [&] {
		// Without the driver is the session's own disk after a stop gave
		// it its table back: one disk, one completion thread, so where the
		// host runs that thread moves both halves alike. A new session then
		// intercepts it again for the next round.
		auto without_driver = [&](const std::function<double()> &measure) {
			rig.stop(s);
			if (src->bd_disk->fops.load() != sim::block::original_fops(snap_disk)) {
				std::fprintf(stderr, "the stopped session left the disk intercepted\n");
				std::abort();
			}
			double figure = measure();
			s = rig.start(bdev_dev(src));
			return figure;
		};
		// 1. Preserved blocks: the first 16 MiB written once in each
		// session before it is measured (row 3 reads them back).
		const int n = 4096;
		auto preserve_first = [&] {
			write_run(src, 0, n);
			Rig::settle(s->cs, snap_disk);
		};
		if (rows[1] || rows[3])
			preserve_first();
		if (rows[1]) {
			std::vector<double> with, without;
			for (int r = 0; r < kRounds; r++) {
				with.push_back(write_run(src, 0, n));
				without.push_back(without_driver([&] { return write_run(src, 0, n); }));
				preserve_first();
			}
			double a = median(with), b = median(without);
			std::printf("1. 4 KiB writes, all blocks preserved: %.0f/s with session, %.0f/s without: ratio %.2f"
				    " (target >= 0.7)\n",
				    a, b, a / b);
			row("preserved_writes", a / b);
		}

		// 2. First writes: each round in a region never written.
		if (rows[2]) {
			const int m = 1024;
			std::vector<double> first, plainw, lat_first, lat_plain;
			sector_t region = 1 << 16;
			for (int r = 0; r < kRounds; r++) {
				plainw.push_back(write_run(plain, region, m, &lat_plain));
				first.push_back(write_run(src, region, m, &lat_first));
				region += (sector_t)m * 8;
			}
			Rig::settle(s->cs, snap_disk);
			double a = median(first);
			double b = median(plainw);
			std::printf("2. 4 KiB first writes (one copy each): %.0f/s with session, %.0f/s without: ratio %.2f\n", a,
				    b, a / b);
			row("first_writes", a / b);
			std::printf("   latency median %.1f us (p99 %.1f) held, %.1f us (p99 %.1f) plain\n", median(lat_first),
				    percentile(lat_first, 0.99), median(lat_plain), percentile(lat_plain, 0.99));
		}

		// 3. Snapshot reads: 16 MiB untouched (from 64 MiB on), 16 MiB
		// preserved (the region of case 1).
		if (rows[3]) {
			std::vector<double> untouched, preserved;
			const size_t bytes = 16 << 20;
			for (int r = 0; r < kRounds; r++) {
				untouched.push_back(read_run(s->snap, 1 << 17, bytes));
				preserved.push_back(read_run(s->snap, 0, bytes));
			}
			std::printf("3. snapshot device, sequential 64 KiB reads: %.1f MB/s untouched, %.1f MB/s preserved\n",
				    median(untouched), median(preserved));
		}

		// 4. Writer scaling over preserved blocks (a 64 MiB range preserved
		// beforehand, split among the threads).
		if (rows[4]) {
			const int total = 8192;
			write_run(src, 1 << 18, total * 2);
			Rig::settle(s->cs, snap_disk);
			std::printf("4. writer scaling, 4 KiB writes to preserved blocks (writes/s, with / without session):\n");
			for (int threads : {1, 2, 4, 8}) {
				std::vector<double> w, wo;
				for (int r = 0; r < 3; r++) {
					wo.push_back(threaded_run(plain, 1 << 18, threads, total / threads));
					w.push_back(threaded_run(src, 1 << 18, threads, total / threads));
				}
				std::printf("   %d thread%s: %.0f / %.0f (ratio %.2f)\n", threads, threads > 1 ? "s" : " ", median(w),
					    median(wo), median(w) / median(wo));
				if (threads == 8)
					row("writers8", median(w) / median(wo));
			}
		}

		// 5 and 6. Sequential reads of a region no write touched (from
		// 256 MiB on), 8 requests in flight, the three devices in turn
		// within each round.
		if (rows[5] || rows[6]) {
			const sector_t cold = 1 << 19;
			const size_t depth = 8;
			std::printf("5. source reads through the intercepted disk / the same disk without the driver (MB/s, %zu "
				    "in flight):\n", depth);
			std::printf("6. snapshot reads of untouched blocks / source reads through the intercepted disk (MB/s, %zu "
				    "in flight):\n", depth);
			for (size_t io : {(size_t)65536, (size_t)4096}) {
				const size_t span = io == 65536 ? (size_t)32 << 20 : (size_t)4 << 20;
				std::vector<double> rplain, rsrc, rsnap;
				for (int r = 0; r < kRounds; r++) {
					rsrc.push_back(read_run_deep(src, cold, span, io, depth));
					rsnap.push_back(read_run_deep(s->snap, cold, span, io, depth));
					rplain.push_back(without_driver([&] { return read_run_deep(src, cold, span, io, depth); }));
				}
				double p = median(rplain), q = median(rsrc), v = median(rsnap);
				std::printf("   5. %2zu KiB: %.1f / %.1f (ratio %.2f)\n", io / 1024, q, p, q / p);
				std::printf("   6. %2zu KiB: %.1f / %.1f (ratio %.2f; %.2f of the disk without the driver)\n",
					    io / 1024, v, q, v / q, v / p);
				// The rows: 4 KiB source reads show the cost per request,
				// 64 KiB snapshot reads the runs.
				if (io == 4096)
					row("source_reads", q / p);
				else
					row("untouched_reads", v / q);
			}
		}

	});

	rig.fini();
	sim::run_as(agent, [&] {
		sim::chrdev::close(ctl);
		zsn_exit();
	});
	return 0;
}
