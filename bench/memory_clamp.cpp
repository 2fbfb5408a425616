// How much the GPU half pays to ask whether guest memory is mapped: the clamp query on its
// per-thread cached paths, on its locked path (caches switched off), and a plain binary search
// over a sorted table of the same size as a baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "memory/handlers.h"
#include "memory/memory.h"
#include "memory/memory_internal.h"
#include "toggle/toggle.h"

namespace {

constexpr uint64_t kBase = 0x2000000000;
constexpr uint64_t kMapSize = 0x100000;  // 1 MiB each
constexpr int kMappings = 64;

// 64 direct mappings with gaps between them, like a game's resources.
void MapOnce() {
    static bool done = [] {
        runtime_memory_reserve();
        for (int i = 0; i < kMappings; ++i) {
            int64_t phys = -1;
            guest_memory::direct_allocate(0, static_cast<int64_t>(memory_direct_size()), kMapSize, 0, 0, &phys);
            void* at = reinterpret_cast<void*>(kBase + static_cast<uint64_t>(i) * 2 * kMapSize);
            guest_memory::direct_map(&at, kMapSize, 0x33, 0x10, phys, 0);
        }
        return true;
    }();
    (void)done;
}

uint64_t Address(uint64_t i) {
    return kBase + (i % kMappings) * 2 * kMapSize + (i * 4096) % kMapSize;
}

void BM_ClampPointCached(benchmark::State& state) {
    MapOnce();
    runtime_disabled_optimizations.store(0);
    uint64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(runtime_memory_clamp(Address(i++ & 15), 1));
}

void BM_ClampRangeCached(benchmark::State& state) {
    MapOnce();
    runtime_disabled_optimizations.store(0);
    uint64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(runtime_memory_clamp(Address(i++ & 7), 256));
}

void BM_ClampLocked(benchmark::State& state) {
    MapOnce();
    runtime_disabled_optimizations.store(Ps4Toggle::RegionCache);
    uint64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(runtime_memory_clamp(Address(i++), 256));
    runtime_disabled_optimizations.store(0);
}

void BM_PlainLookup(benchmark::State& state) {
    std::vector<uint64_t> starts;
    for (int m = 0; m < kMappings; ++m) starts.push_back(kBase + static_cast<uint64_t>(m) * 2 * kMapSize);
    uint64_t i = 0;
    for (auto _ : state) {
        const uint64_t address = Address(i++);
        auto it = std::upper_bound(starts.begin(), starts.end(), address);
        const uint64_t start = *(it - 1);
        benchmark::DoNotOptimize(address - start < kMapSize ? std::min<uint64_t>(256, start + kMapSize - address) : 0);
    }
}

BENCHMARK(BM_ClampPointCached);
BENCHMARK(BM_ClampRangeCached);
BENCHMARK(BM_ClampLocked);
BENCHMARK(BM_PlainLookup);

}  // namespace

BENCHMARK_MAIN();
