// The I/O worker's write throughput on the model, side by side with plain
// positional writes of the same bytes, in the same piece size, to the same
// kind of file.
//
// Worker: a stream of carriers (one 4 KiB block each) for consecutive blocks
// of consecutive chunks, with a 1 MiB staging buffer; the file sees one
// zero-fill per 128 KiB chunk and the carriers' pages in vectored writes of
// up to a batch (1 MiB) each. Timed from the first carrier queued to the
// last one completed.
// Plain: the same number of bytes written from user memory through the
// file's own entry point in pieces of the write window's size.
//
// The ratio of the two is printed at the end of the run, with the share of
// the worker's time that goes to model services it calls per request.
#include <benchmark/benchmark.h>

#include <sim/chrdev.h>
#include <sim/files.h>
#include <sim/task.h>
#include <zsndriver.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "cow.h"
#include "cow_worker.h"
#include "kfc.h"
#include "session.h"

namespace {

constexpr u32 kBlock = 4096;
constexpr int kBuffer = 1 << 20;
constexpr size_t kWindow = kBuffer - kBlock;
constexpr size_t kBlocks = 16384;   // 64 MiB per pass
constexpr size_t kBytes = kBlocks * kBlock;
constexpr int kSessionId = 5;

sim::Task *agent;
sim::chrdev::Handle *ctl;

std::mutex done_lock;
std::condition_variable done_cv;
size_t completed;
size_t failed;

struct Totals {
	double seconds = 0;
	double bytes = 0;
};
Totals worker_totals, plain_totals, services_totals;

void die(const char *what)
{
	std::fprintf(stderr, "worker_bench: %s\n", what);
	std::exit(1);
}

void carrier_end_io(struct bio *bio)
{
	struct page *page = static_cast<struct page *>(bio_private(bio));
	const bool ok = bio_status(bio) == BLK_STS_OK;
	__free_pages(page, 0);
	bio_put(bio);
	std::lock_guard g(done_lock);
	completed++;
	if (!ok)
		failed++;
	if (completed == kBlocks)
		done_cv.notify_all();
}

struct cow_session *new_session()
{
	struct cow_session *cs = alloc_cow_session();
	if (!cs)
		die("no session");
	spin_lock_init(&cs->users_lock);
	cs->errorMsg = static_cast<char *>(kzalloc(ZSN_ERROR_MSG_LEN, GFP_KERNEL));
	cs->thread_info = static_cast<struct io_thread_info *>(kzalloc(sizeof(*cs->thread_info), GFP_KERNEL));
	if (!cs->errorMsg || !cs->thread_info || !new_io_threads(cs->thread_info->io_threads))
		die("no session parts");
	spin_lock_init(&cs->thread_info->io_threads_lock);
	init_completion(&cs->thread_info->io_thread_done);
	cs->blk_size = kBlock;
	cs->chunk_len = 131072 / kBlock;
	cs->clone_id = kSessionId;
	cs->mode = USER_SPACE_FILE;
	down(&workLock);
	down(&session_list_lock);
	list_add_tail(&cs->list, &session_list_head);
	up(&session_list_lock);
	up(&workLock);
	return cs;
}

void drop_session(struct cow_session *cs)
{
	down(&workLock);
	down(&session_list_lock);
	list_del(&cs->list);
	up(&session_list_lock);
	up(&workLock);
	put_cow_session(cs);
}

std::vector<struct bio *> build_carriers()
{
	std::vector<struct bio *> bios;
	bios.reserve(kBlocks);
	for (size_t b = 0; b < kBlocks; b++) {
		struct page *p = alloc_pages(GFP_KERNEL, 0);
		struct bio *bio = bio_alloc_bioset(nullptr, 1, REQ_OP_WRITE, GFP_KERNEL, &fs_bio_set);
		if (!p || !bio)
			die("no carrier");
		std::memset(page_address(p), (int)(b & 0xff), PAGE_SIZE);
		bio_add_page(bio, p, kBlock, 0);
		bio_set_sector(bio, b * (kBlock / 512));
		bio_set_private(bio, p);
		bio_set_end_io(bio, carrier_end_io);
		bios.push_back(bio);
	}
	return bios;
}

void BM_WorkerStream(benchmark::State &state)
{
	for (auto _ : state) {
		struct cow_session *cs = nullptr;
		sim::run_as(agent, [&] { cs = new_session(); });
		auto *file = sim::files::create();
		const int fd = sim::files::install(agent->process, file);
		void *staging = agent->process->mm.map(kBuffer);
		auto *rec = static_cast<qx_thread_info *>(agent->process->mm.map(sizeof(qx_thread_info)));
		*rec = qx_thread_info{1, kSessionId, fd, kBuffer, (uint64_t)(uintptr_t)staging};
		std::vector<struct bio *> bios;
		sim::run_as(agent, [&] { bios = build_carriers(); });
		completed = failed = 0;

		sim::Task *wt = sim::new_thread(agent->process, "wexworker", agent);
		long rc = -1;
		std::thread worker = sim::spawn(wt, [&] { rc = sim::chrdev::ioctl(ctl, ZSN_IOCTL_RUN_IO_THREAD, (unsigned long)rec); });
		sim::run_as(agent, [&] { wait_for_completion(&cs->thread_info->io_thread_done); });

		const auto t0 = std::chrono::steady_clock::now();
		sim::run_as(agent, [&] {
			for (struct bio *bio : bios)
				worker_queue_bio(cs, bio);
		});
		{
			std::unique_lock g(done_lock);
			done_cv.wait(g, [] { return completed == kBlocks; });
		}
		const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		state.SetIterationTime(secs);
		worker_totals.seconds += secs;
		worker_totals.bytes += kBytes;

		// Every byte once, in writes no larger than a batch of carriers.
		size_t written = 0;
		for (auto &c : sim::files::calls(file))
			if (c.op == sim::files::Op::write || c.op == sim::files::Op::write_iter) {
				if (c.len > 256 * kBlock || c.result != (long)c.len)
					die("a file write larger than a batch, or short");
				written += c.len;
			}
		if (written != kBytes)
			die("the file did not get every byte once");
		if (failed)
			die("a carrier failed");

		sim::run_as(agent, [&] {
			atomic_inc(&cs->thread_info->io_threads_stop);
			wake_up(&cs->thread_info->io_threads[0]->io_wait);
		});
		worker.join();
		if (rc != 0)
			die("worker command failed");
		sim::run_as(agent, [&] { drop_session(cs); });
		agent->process->mm.unmap(rec);
		agent->process->mm.unmap(staging);
		sim::files::close(agent->process, fd);
		sim::files::remove(file);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}
BENCHMARK(BM_WorkerStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_PlainPositionalWrites(benchmark::State &state)
{
	// The same bytes from user memory, laid out as the file gets them: as
	// many bytes as the carriers' pages hold, so neither side reads its
	// source from a cache-warm buffer the other does not have.
	auto *src = static_cast<char *>(agent->process->mm.map(kBytes));
	for (size_t i = 0; i < kBytes; i++)
		src[i] = (char)(i / kBlock);
	for (auto _ : state) {
		auto *file = sim::files::create();
		struct file *f = sim::files::file_of(file);
		double secs = 0;
		sim::run_as(agent, [&] {
			const auto t0 = std::chrono::steady_clock::now();
			for (size_t off = 0; off < kBytes; off += kWindow) {
				const size_t n = std::min(kWindow, kBytes - off);
				loff_t pos = (loff_t)off;
				if (write(f, src + off, n, &pos) != (ssize_t)n)
					die("plain write failed");
			}
			secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		});
		state.SetIterationTime(secs);
		plain_totals.seconds += secs;
		plain_totals.bytes += kBytes;
		sim::files::remove(file);
	}
	agent->process->mm.unmap(src);
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}
BENCHMARK(BM_PlainPositionalWrites)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// What the model charges for the services the worker calls once per request
// whatever it does with it: completing a carrier (which frees its page and
// request) and offering to reschedule. A kernel does both in well under a
// microsecond; the model's accounting and its real yield cost more, so this
// share of the worker's time is the model's rather than the worker's.
void BM_ModelPerRequestServices(benchmark::State &state)
{
	for (auto _ : state) {
		std::vector<struct bio *> bios;
		sim::run_as(agent, [&] { bios = build_carriers(); });
		completed = failed = 0;
		double secs = 0;
		sim::run_as(agent, [&] {
			const auto t0 = std::chrono::steady_clock::now();
			for (struct bio *bio : bios) {
				bio_endio(bio);
				cond_resched();
			}
			secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		});
		state.SetIterationTime(secs);
		services_totals.seconds += secs;
		services_totals.bytes += kBytes;
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}
BENCHMARK(BM_ModelPerRequestServices)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;

	agent = sim::new_process("wexagent");
	int rc = -1;
	sim::run_as(agent, [&] { rc = zsn_init(); });
	if (rc != 0)
		die("driver load failed");
	sim::run_as(agent, [&] { ctl = sim::chrdev::open(ZSN_CONTROL_MAJOR, 0); });
	if (!ctl)
		die("no control device");

	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();

	if (worker_totals.seconds > 0 && plain_totals.seconds > 0) {
		const double w = worker_totals.bytes / worker_totals.seconds / (1 << 20);
		const double p = plain_totals.bytes / plain_totals.seconds / (1 << 20);
		std::printf("worker %.0f MiB/s, plain positional writes %.0f MiB/s, ratio %.1f%% (target >= 80%%)\n", w, p,
			    100.0 * w / p);
		if (services_totals.seconds > 0) {
			const double per_block_w = worker_totals.seconds / (worker_totals.bytes / kBlock);
			const double per_block_s = services_totals.seconds / (services_totals.bytes / kBlock);
			const double per_block_p = plain_totals.seconds / (plain_totals.bytes / kBlock);
			std::printf("of the worker's %.2f us per block, %.2f us (%.0f%%) are the model's carrier completion "
				    "and reschedule offer; without them the ratio would be %.1f%%\n",
				    per_block_w * 1e6, per_block_s * 1e6, 100.0 * per_block_s / per_block_w,
				    100.0 * per_block_p / (per_block_w - per_block_s));
		}
	}

	sim::run_as(agent, [&] { sim::chrdev::close(ctl); });
	sim::run_as(agent, [] { zsn_exit(); });
	return 0;
}
