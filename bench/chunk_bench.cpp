// Block maps on the model: the bitmap operations the request paths make per
// block, and the worker's chunk lookup in a large extent map.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "chunk.h"

namespace {

constexpr u64 PAGE_BITS = 32768;
constexpr u64 BITMAP_BITS = (u64(1) << 28) + 1;   // a 1 TiB device of 4 KiB blocks
constexpr u64 EXTENT_CHUNKS = 1000000;

sp_bitmap *shared_bm;      // the one the threaded case hammers
extent_map *big_map;       // EXTENT_CHUNKS chunks added in ascending order

sp_bitmap *new_bitmap()
{
	sp_bitmap *bm = nullptr;
	if (init_spbm(&bm, BITMAP_BITS) != 0) {
		std::fprintf(stderr, "init_spbm failed\n");
		std::abort();
	}
	return bm;
}

void BM_CheckSetBit(benchmark::State &state)
{
	sp_bitmap *bm = new_bitmap();
	spbm_set_bit(bm, 123456);
	for (auto _ : state)
		benchmark::DoNotOptimize(spbm_check_bit(bm, 123456));
	free_spbm(bm);
}
BENCHMARK(BM_CheckSetBit);

void BM_CheckEmptyRange(benchmark::State &state)
{
	sp_bitmap *bm = new_bitmap();
	for (auto _ : state)
		benchmark::DoNotOptimize(spbm_check_bit(bm, 77 * PAGE_BITS + 5));
	free_spbm(bm);
}
BENCHMARK(BM_CheckEmptyRange);

// The range already has its page, so every set takes the spare into hand
// and puts it back: no allocation, no zeroing.
void BM_SetWithSpare(benchmark::State &state)
{
	sp_bitmap *bm = new_bitmap();
	spbm_set_bit(bm, 9 * PAGE_BITS);
	spbm_set_bit(bm, 9 * PAGE_BITS + 1);   // leaves a spare page behind
	u64 i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(spbm_set_bit(bm, 9 * PAGE_BITS + (i & (PAGE_BITS - 1))));
		i += 97;
	}
	free_spbm(bm);
}
BENCHMARK(BM_SetWithSpare);

// The short-lived mark: the range's page moves from the spare into the slot
// (zeroed) and back on every cycle.
void BM_SetClearCycle(benchmark::State &state)
{
	sp_bitmap *bm = new_bitmap();
	for (auto _ : state) {
		spbm_set_bit(bm, 4242 * PAGE_BITS + 17);
		spbm_unset_bit(bm, 4242 * PAGE_BITS + 17);
	}
	free_spbm(bm);
}
BENCHMARK(BM_SetClearCycle);

// Four threads on one bitmap, each cycling a mark in its own range: they
// contend for the lock and for the single spare page.
void BM_SetClearCycleShared(benchmark::State &state)
{
	u64 bit = u64(1000 + state.thread_index() * 8) * PAGE_BITS + 3;
	for (auto _ : state) {
		spbm_set_bit(shared_bm, bit);
		spbm_check_bit(shared_bm, bit);
		spbm_unset_bit(shared_bm, bit);
	}
}
BENCHMARK(BM_SetClearCycleShared)->Threads(4)->UseRealTime();

void BM_ExtentSearch(benchmark::State &state)
{
	u64 k = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(extent_search(big_map, k));
		k = (k + 390625 + 1) % EXTENT_CHUNKS;   // hops over the whole tree
	}
}
BENCHMARK(BM_ExtentSearch);

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;

	if (!extent_init_slabs() || !init_extent_map(&big_map))
		return 1;
	for (u64 c = 0; c < EXTENT_CHUNKS; c++)
		if (!extent_add(big_map, c, c))
			return 1;
	shared_bm = new_bitmap();

	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();

	free_spbm(shared_bm);
	free_extent_map(big_map);
	extent_destory_slabs();
	return 0;
}
