// Change records on the model: what recording one write costs, alone and
// with four writers at once, and what a fetch costs per record when the
// agent takes a large queue in one call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "cow.h"
#include "cow_records.h"
#include "session_cts.h"

#include <sim/block.h>
#include <sim/chrdev.h>
#include <sim/task.h>
#include <zsndriver.h>

namespace {

constexpr int kRecordsPerRun = 200000;   // per thread, per repetition
constexpr int kFetchRecords = 100000;

struct World {
	sim::Task *agent = nullptr;
	sim::chrdev::Handle *ctl = nullptr;
	sim::block::Disk *disk = nullptr;
	block_device *part = nullptr;
	ct_session *cts = nullptr;
	change_recrod_request_v2 *req = nullptr;
	change_record_usr_v2 *array = nullptr;
};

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
		w.disk = sim::block::create_disk({.name = "sda", .major = 8, .first_minor = 0, .sectors = 1 << 22});
		w.part = sim::block::add_partition(w.disk, 1, 2048, 1 << 20);
		sim::run_as(w.agent, [&] { w.cts = alloc_cts_session(); });
		w.cts->dev = bdev_dev(w.part);
		w.cts->major = 8;
		w.cts->first_minor = 0;
		w.cts->start_sect = 2048;
		w.cts->nr_sects = 1 << 20;
		INIT_LIST_HEAD(&w.cts->list);
		down(&session_list_lock);
		start_cts(w.cts);
		up(&session_list_lock);
		w.req = static_cast<change_recrod_request_v2 *>(w.agent->process->mm.map(sizeof(*w.req)));
		w.array = static_cast<change_record_usr_v2 *>(
			w.agent->process->mm.map(kFetchRecords * sizeof(change_record_usr_v2)));
	});
	return w;
}

bio *new_write(World &w)
{
	bio *b = bio_alloc_bioset(w.part, 0, REQ_OP_WRITE, GFP_NOIO, &fs_bio_set);
	bio_set_sector(b, 2056);
	bio_set_size(b, 4096);
	return b;
}

void drop_queue() { shutdown_flush_changed_recores(); }

// One record per iteration; Threads(4) runs four writers at once.
void BM_RecordChange(benchmark::State &state)
{
	World &w = world();
	if (state.thread_index() == 0)
		drop_queue();
	bio *b = new_write(w);
	for (auto _ : state)
		record_change(w.cts, b, 0);
	bio_put(b);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordChange)->Iterations(kRecordsPerRun)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_RecordChange)
	->Iterations(kRecordsPerRun)
	->Threads(4)
	->Repetitions(7)
	->ReportAggregatesOnly(true)
	->UseRealTime();

// One fetch of kFetchRecords queued records through the control device:
// the array, the take under the lock, the copies to the agent.
void BM_FetchQueued(benchmark::State &state)
{
	World &w = world();
	drop_queue();
	bio *b = new_write(w);
	for (auto _ : state) {
		state.PauseTiming();
		for (int i = 0; i < kFetchRecords; i++)
			record_change(w.cts, b, 0);
		*w.req = {};
		w.req->size = kFetchRecords;
		w.req->cru = w.array;
		state.ResumeTiming();
		long got = 0;
		sim::run_as(w.agent, [&] {
			got = sim::chrdev::ioctl(w.ctl, ZSN_IOCTL_GET_CHANGED_RECORDS_V2, reinterpret_cast<unsigned long>(w.req));
		});
		if (got != kFetchRecords) {
			state.SkipWithError("short fetch");
			break;
		}
	}
	bio_put(b);
	state.counters["per_record"] = benchmark::Counter((double)state.iterations() * kFetchRecords,
							  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FetchQueued)->Iterations(20)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
