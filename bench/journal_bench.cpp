// How fast a device's change journal grows under writes: the model's
// writers at full speed (no pause between writes) on sda1 with change
// tracking on, for a stretch of ZSN_JOURNAL_BENCH_SECONDS (default 120),
// a snapshot with tracking taken and stopped every interval_s seconds as a
// schedule of incrementals would. The journal file's size is read at the
// end; journal_MiB_per_hour is its growth over the stretch, scaled to an
// hour. writes_per_s and records_per_s say how hard the model drove it.
#include <benchmark/benchmark.h>

#include <daemon.h>
#include <errors.h>
#include <fsutil.h>
#include <model_channel.h>
#include <model_machine.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <unistd.h>

using namespace zsn::agent;

namespace {

std::string work_dir()
{
	const char *d = std::getenv("ZSN_BENCH_DIR");
	if (d && *d)
		return d;
	if (::access("/dev/shm", W_OK) == 0)
		return "/dev/shm";
	d = std::getenv("TMPDIR");
	return d && *d ? d : "/tmp";
}

double stretch_seconds()
{
	const char *s = std::getenv("ZSN_JOURNAL_BENCH_SECONDS");
	double v = s && *s ? std::atof(s) : 120.0;
	return v > 0 ? v : 120.0;
}

uint64_t journal_bytes(const std::string &dir)
{
	uint64_t total = 0;
	std::error_code ec;
	for (auto &e : std::filesystem::directory_iterator(dir, ec))
		if (e.path().extension() == ".journal")
			total += std::filesystem::file_size(e.path(), ec);
	return total;
}

void BM_JournalGrowth(benchmark::State &state)
{
	const int interval_s = (int)state.range(0);
	for (auto _ : state) {
		std::string tmpl = work_dir() + "/zsn-journal-bench-XXXXXX";
		std::vector<char> b(tmpl.begin(), tmpl.end());
		b.push_back(0);
		if (!::mkdtemp(b.data()))
			std::abort();
		const std::string dir = b.data();
		auto kernel = std::make_unique<model::Kernel>();
		auto machine = std::make_unique<model::Machine>(*kernel);
		machine->fill(256ull << 20, 3);
		DaemonOptions o;
		o.state_dir = dir + "/state";
		o.log = false;
		auto daemon = std::make_unique<Daemon>(model::open_model_channel(*kernel, "zsnctl"), o);

		auto snapshot = [&] {
			Json s = daemon->start("sda1", true, "");
			daemon->stop(SessionRef{(int)s.value("id", (int64_t)0), "", 0});
		};
		snapshot();   // tracking on from here
		const std::string jdir = dir + "/state/journals";
		const uint64_t bytes0 = journal_bytes(jdir);
		model::WriterConfig wc;
		wc.pause_us = 0;
		wc.raw_writer = false;
		const uint64_t w0 = machine->writes();
		const uint64_t r0 = daemon->status().value("records_fetched", (uint64_t)0);
		const double t0 = now_seconds(), secs = stretch_seconds();
		machine->start_writers(wc);
		double next = t0 + interval_s;
		while (now_seconds() - t0 < secs) {
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			if (interval_s > 0 && now_seconds() >= next) {
				snapshot();
				next += interval_s;
			}
		}
		machine->stop_writers();
		snapshot();   // what the stretch recorded is in the file
		const double took = now_seconds() - t0;
		const uint64_t grown = journal_bytes(jdir) - bytes0;
		const uint64_t writes = machine->writes() - w0;
		const uint64_t records = daemon->status().value("records_fetched", (uint64_t)0) - r0;
		state.SetIterationTime(took);
		state.counters["journal_MiB"] = (double)journal_bytes(jdir) / 1048576.0;
		state.counters["journal_MiB_per_hour"] = (double)grown / 1048576.0 * 3600.0 / took;
		state.counters["writes_per_s"] = (double)writes / took;
		state.counters["records_per_s"] = (double)records / took;

		daemon.reset();
		kernel->unload();
		machine.reset();
		kernel.reset();
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	}
}
BENCHMARK(BM_JournalGrowth)->Arg(10)->Arg(0)->ArgName("interval_s")->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
