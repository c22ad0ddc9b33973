// First writes alone, for profiling the held-write path: each 4 KiB write
// to a block never written since the snapshot waits for one read of the
// old block, the way the write path bench's second case measures it, and
// runs long enough for a sampling profiler. Prints the medians of several
// rounds side by side with the same writes to a disk without a session.
#include "../tests/write_path/cow_rig.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace cowrig;
using clk = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 9;
constexpr int kWrites = 4096;
constexpr sector_t kDiskSectors = 1 << 20;   // 512 MiB, memory-backed and sparse
constexpr size_t kIo = 4096;

double run(struct block_device *bdev, sector_t first, int n)
{
	std::vector<uint8_t> data = fill(kIo, 0x5a);
	auto t0 = clk::now();
	for (int i = 0; i < n; i++)
		if (sim::block::submit_and_wait(bdev, REQ_OP_WRITE, first + (sector_t)i * 8, data.data(), kIo) !=
		    BLK_STS_OK) {
			std::fprintf(stderr, "write failed\n");
			std::abort();
		}
	return n / std::chrono::duration<double>(clk::now() - t0).count();
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

} // namespace

int main()
{
	sim::Task *agent = sim::new_process("zsnagent");
	int rc = -1;
	sim::run_as(agent, [&] { rc = zsn_init(); });
	if (rc)
		return 1;
	sim::chrdev::Handle *ctl = nullptr;
	sim::run_as(agent, [&] { ctl = sim::chrdev::open(ZSN_CONTROL_MAJOR, 0, nullptr); });
	Rig rig(agent, ctl);
	rig.init();
	auto *plain_disk = rig.make_disk(kDiskSectors, sim::block::Entry::multi_queue, 8, "sda");
	auto *snap_disk = rig.make_disk(kDiskSectors, sim::block::Entry::multi_queue, 65, "sdq");
	Session *s = rig.start(bdev_dev(sim::block::whole(snap_disk)));
	sim::Task *me = sim::new_process("bench");
	sim::run_as(me, [&] {
		std::vector<double> first, plain;
		sector_t region = 0;
		for (int r = 0; r < kRounds; r++) {
			plain.push_back(run(sim::block::whole(plain_disk), region, kWrites));
			first.push_back(run(sim::block::whole(snap_disk), region, kWrites));
			region += (sector_t)kWrites * 8;
		}
		Rig::settle(s->cs, snap_disk);
		std::printf("first writes %.0f/s, plain %.0f/s: ratio %.2f\n", median(first), median(plain),
			    median(first) / median(plain));
	});
	rig.fini();
	sim::run_as(agent, [&] {
		sim::chrdev::close(ctl);
		zsn_exit();
	});
	return 0;
}
