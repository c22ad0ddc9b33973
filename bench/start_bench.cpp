// How long a start keeps the device frozen, with the device's page cache
// clean and with 64 MiB of dirty pages. The dirty pages are written back
// before the freeze, so the frozen time (sec_froze/nsec_froze as the start
// reports it) must not grow with them; the whole start does. Reported as
// medians, with the writes that reached the disk while the filesystem was
// frozen (0 when the write-back stayed outside the window).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "cow.h"

#include <sim/block.h>
#include <sim/chrdev.h>
#include <sim/symbols.h>
#include <sim/task.h>
#include <zsndriver.h>

namespace {

constexpr sector_t kPartSectors = 1 << 19;   // 256 MiB

struct World {
	sim::Task *agent = nullptr;
	sim::chrdev::Handle *ctl = nullptr;
	sim::block::Disk *disk = nullptr;
	block_device *part = nullptr;
	super_block *sb = nullptr;
	snap_shot_request *ssr = nullptr;
	std::atomic<uint64_t> frozen_writes{0};
};

long ioctl(World &w, unsigned int cmd, const void *arg)
{
	long rc = 0;
	sim::run_as(w.agent, [&] { rc = sim::chrdev::ioctl(w.ctl, cmd, reinterpret_cast<unsigned long>(arg)); });
	return rc;
}

World &world()
{
	static World w;
	static std::once_flag once;
	std::call_once(once, [] {
		w.agent = sim::new_process("zsnagent");
		int rc = -1;
		sim::run_as(w.agent, [&] {
			rc = zsn_init();
			w.ctl = sim::chrdev::open(ZSN_CONTROL_MAJOR, 0);
		});
		if (rc != 0 || !w.ctl) {
			std::fprintf(stderr, "driver load failed\n");
			std::abort();
		}
		w.disk = sim::block::create_disk(
			{.name = "sda", .major = 8, .first_minor = 0, .sectors = 2048 + kPartSectors + 2048});
		w.part = sim::block::add_partition(w.disk, 1, 2048, kPartSectors);
		w.sb = sim::fs::mount(w.part, 4096);
		auto *fn = static_cast<uint64_t *>(w.agent->process->mm.map(sizeof(uint64_t)));
		*fn = sim::symbols::address_of("blk_mq_submit_bio");
		if (!w.sb || ioctl(w, ZSN_IOCTL_SET_DEFAULT_REQUEST_FN, fn) != 0) {
			std::fprintf(stderr, "set-up failed\n");
			std::abort();
		}
		w.ssr = static_cast<snap_shot_request *>(w.agent->process->mm.map(sizeof(snap_shot_request)));
		sim::block::set_request_hook(w.disk, [](const sim::block::RequestInfo &ri) {
			if (ri.op == REQ_OP_WRITE && ri.size && sim::fs::is_frozen(world().sb))
				world().frozen_writes++;
		});
	});
	return w;
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v[v.size() / 2];
}

// Arguments: MiB written to the device's page cache before the start, and
// whether they are still dirty (1) or already written back (0) when it
// begins.
void BM_StartFrozenTime(benchmark::State &state)
{
	World &w = world();
	const size_t dirty = (size_t)state.range(0) << 20;
	const bool keep_dirty = state.range(1) != 0;
	std::vector<uint8_t> data(dirty ? dirty : 4096, 0x5a);
	std::vector<double> frozen_us, start_ms;
	w.frozen_writes = 0;
	for (auto _ : state) {
		if (dirty)
			sim::fs::write_buffered(w.sb, 0, data.data(), dirty);
		if (dirty && !keep_dirty)
			sim::run_as(w.agent, [&] { filemap_write_and_wait_range(bdev_mapping(w.part), 0, LLONG_MAX_ZSN); });
		memset(w.ssr, 0, sizeof(*w.ssr));
		w.ssr->major = 8;
		w.ssr->minor = 1;
		w.ssr->mode = ZSN_MODE_USER_SPACE_FILE;
		strcpy(w.ssr->backing_file, "/var/tmp/bench");
		auto t0 = std::chrono::steady_clock::now();
		long rc = ioctl(w, ZSN_IOCTL_START_ZS2, w.ssr);
		auto t1 = std::chrono::steady_clock::now();
		if (rc != 0) {
			state.SkipWithError("start failed");
			break;
		}
		state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
		start_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
		frozen_us.push_back((double)w.ssr->sec_froze * 1e6 + (double)w.ssr->nsec_froze / 1e3);
		if (ioctl(w, ZSN_IOCTL_STOP_ZS, w.ssr) != 0) {
			state.SkipWithError("stop failed");
			break;
		}
	}
	state.counters["frozen_us_median"] = median(frozen_us);
	state.counters["start_ms_median"] = median(start_ms);
	state.counters["writes_while_frozen"] = (double)w.frozen_writes;
}

BENCHMARK(BM_StartFrozenTime)
	->Args({0, 0})
	->Args({64, 1})
	->Args({64, 0})
	->ArgNames({"MiB", "dirty"})
	->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
