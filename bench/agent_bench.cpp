// The agent's backups on the model, whole runs timed by the wall clock: a
// full backup of the 768 MiB sda1 of the 1 GiB model disk, with no writers
// and with 4 writers, against a plain sequential read of the same device in
// the same run; and incrementals after 1%, 10% and 50% of the device
// changed, whose cost should follow the changed bytes. The full backup's
// row times what the command reports: the reads and the commit (the image
// synced and renamed); whole_vs_plain_read times the whole command, the
// snapshot and the stop too; plain_write_time_ratio is the time one thread
// takes to write the image's data plainly beside the images over the
// backup's time (1 would be a backup as fast as its destination);
// from_end_MiB is what the backup read from the device's end while its
// other readers waited for the image's writes.
#include <benchmark/benchmark.h>

#include <daemon.h>
#include <errors.h>
#include <fsutil.h>
#include <image.h>
#include <model_channel.h>
#include <model_machine.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <thread>
#include <unistd.h>

using namespace zsn::agent;

namespace {

// The model's disks live in memory, so the images go to memory too when
// the host has a tmpfs: the rows then weigh the driver and the agent, not
// the host's own disk and its other users. ZSN_BENCH_DIR names another place.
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

struct Rig {
	std::string dir;
	std::unique_ptr<model::Kernel> kernel;
	std::unique_ptr<model::Machine> machine;
	std::unique_ptr<Daemon> daemon;
	std::unique_ptr<Channel> reader_channel;   // for the plain reads

	Rig()
	{
		std::string tmpl = work_dir() + "/zsn-agent-bench-XXXXXX";
		std::vector<char> b(tmpl.begin(), tmpl.end());
		b.push_back(0);
		if (!::mkdtemp(b.data()))
			std::abort();
		dir = b.data();
		kernel = std::make_unique<model::Kernel>();
		machine = std::make_unique<model::Machine>(*kernel);
		machine->fill(512ull << 20, 11);
		DaemonOptions o;
		o.state_dir = dir + "/state";
		o.log = false;
		daemon = std::make_unique<Daemon>(model::open_model_channel(*kernel, "zsnctl"), o);
		reader_channel = model::open_model_channel(*kernel, "dd");
	}
	~Rig()
	{
		daemon.reset();
		reader_channel.reset();
		kernel->unload();
		machine.reset();
		kernel.reset();
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	}
};

Rig &rig()
{
	static Rig *r = new Rig;
	return *r;
}

// The image of an earlier round and its metadata, removed before a round
// starts: dropping a whole image's pages is the removal's cost, not the
// next backup's (its commit would otherwise pay it in the rename over it).
void remove_image(const std::string &image)
{
	std::error_code ec;
	std::filesystem::remove(image, ec);
	std::filesystem::remove(meta_path_of(image), ec);
}

// Reads all of sda1 through the model's block layer, as `dd` would.
double sequential_read_mb_s()
{
	Rig &r = rig();
	auto rd = model::open_block_reader(*r.reader_channel, r.machine->fs_device());
	std::vector<uint8_t> buf(4u << 20);
	double t0 = now_seconds();
	for (uint64_t off = 0; off < rd->size_bytes(); off += buf.size())
		if (rd->read(off, buf.data(), std::min<uint64_t>(buf.size(), rd->size_bytes() - off)))
			std::abort();
	double s = now_seconds() - t0;
	return (double)rd->size_bytes() / 1048576.0 / s;
}

// Writes `bytes` of data into a new file beside the images from one thread
// in 4 MiB pieces, synced, as an image writer would with nothing to read or
// hash: what the images' filesystem takes. The pieces come from as many
// buffers as a backup keeps, in turn, so they are as far from the cache as
// a backup's. The file is gone afterwards.
double plain_write_mb_s(uint64_t bytes)
{
	Rig &r = rig();
	std::string path = r.dir + "/plain.dat";
	std::vector<ChunkBuffer> bufs;
	for (int b = 0; b < 16; b++) {
		bufs.push_back(ChunkBuffer::make());
		for (size_t i = 0; i < kImageChunk; i++)
			bufs.back().data()[i] = (uint8_t)(1 + b + i % 251);
	}
	Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
	if (!fd)
		std::abort();
	double t0 = now_seconds();
	for (uint64_t off = 0; off < bytes; off += kImageChunk)
		if (pwrite_all(fd.get(), bufs[off / kImageChunk % bufs.size()].data(),
			       (size_t)std::min<uint64_t>(kImageChunk, bytes - off), off) ||
		    (off + kImageChunk >= bytes && ::fsync(fd.get()) != 0))
			std::abort();
	double s = now_seconds() - t0;
	fd.reset();
	::unlink(path.c_str());
	return (double)bytes / 1048576.0 / s;
}

void BM_SequentialRead(benchmark::State &state)
{
	double rate = 0;
	for (auto _ : state) {
		double t0 = now_seconds();
		rate = sequential_read_mb_s();
		state.SetIterationTime(now_seconds() - t0);
	}
	state.counters["MiB/s"] = rate;
}
BENCHMARK(BM_SequentialRead)->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_FullBackup(benchmark::State &state)
{
	Rig &r = rig();
	const int writers = (int)state.range(0);
	double rate = 0, ratio = 0, whole_ratio = 0, write_ratio = 0, from_end = 0;
	for (auto _ : state) {
		double plain = sequential_read_mb_s();
		if (writers) {
			model::WriterConfig wc;
			wc.writers = writers;
			wc.region_bytes = 512ull << 20;
			wc.pause_us = 2000;
			r.machine->start_writers(wc);
		}
		BackupArgs a;
		a.device = "sda1";
		a.image = r.dir + "/full.img";
		remove_image(a.image);
		Json b;
		const double t0 = now_seconds();
		try {
			b = r.daemon->backup_full(a);
		} catch (const AgentError &e) {
			state.SkipWithError(e.what());
			break;
		}
		r.machine->stop_writers();
		state.SetIterationTime(b.at("seconds").get<double>());
		rate = b.at("mib_per_s").get<double>();
		from_end = (double)b.at("read_from_end_bytes").get<int64_t>() / 1048576.0;
		ratio = rate / plain;
		const double whole = now_seconds() - t0;
		whole_ratio = (double)b.at("bytes").get<int64_t>() / 1048576.0 / whole / plain;
		// The image's data written plainly, in the backup's time: how near
		// the backup comes to what its destination takes.
		const auto data = (uint64_t)b.at("data_bytes").get<int64_t>();
		const double secs = b.at("seconds").get<double>();
		if (data && secs > 0)
			write_ratio = (double)data / 1048576.0 / plain_write_mb_s(data) / secs;
	}
	state.counters["MiB/s"] = rate;
	state.counters["vs_plain_read"] = ratio;
	state.counters["whole_vs_plain_read"] = whole_ratio;
	state.counters["plain_write_time_ratio"] = write_ratio;
	state.counters["from_end_MiB"] = from_end;
}
// Five rounds: the image goes to the host's filesystem, whose other users
// move single rounds.
BENCHMARK(BM_FullBackup)->Arg(0)->Arg(4)->ArgName("writers")->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_Incremental(benchmark::State &state)
{
	Rig &r = rig();
	const int pct = (int)state.range(0);
	const uint64_t changed = r.machine->fs_bytes() * (uint64_t)pct / 100;
	double read_s = 0, copy_s = 0, hash_s = 0, commit_s = 0, mb = 0;
	int round = 0;
	for (auto _ : state) {
		BackupArgs base;
		base.device = "sda1";
		base.image = r.dir + "/base.img";
		BackupArgs inc = base;
		inc.image = r.dir + "/incr.img";
		inc.base = base.image;
		remove_image(base.image);
		remove_image(inc.image);
		Json b;
		try {
			r.daemon->backup_full(base);
			r.machine->change(changed, (uint32_t)(pct * 100 + round++));
			b = r.daemon->backup_incremental(inc);
		} catch (const AgentError &e) {
			state.SkipWithError(e.what());
			break;
		}
		// The whole incremental: the base copy, the changed reads, the checksum.
		state.SetIterationTime(b.at("seconds").get<double>());
		read_s = b.at("read_seconds").get<double>();
		copy_s = b.at("copy_base_seconds").get<double>();
		hash_s = b.at("hash_seconds").get<double>();
		commit_s = b.at("commit_seconds").get<double>();
		mb = (double)b.value("changed_bytes", (int64_t)0) / 1048576.0;
	}
	state.counters["changed_MiB"] = mb;
	state.counters["read_changes_s"] = read_s;
	state.counters["copy_base_s"] = copy_s;
	state.counters["rehash_s"] = hash_s;
	state.counters["sync_s"] = commit_s;
	state.counters["changes_MiB/s"] = read_s > 0 ? mb / read_s : 0;
}
BENCHMARK(BM_Incremental)->Arg(1)->Arg(10)->Arg(50)->ArgName("pct")->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	delete &rig();
	return 0;
}
