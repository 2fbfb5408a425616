// Prints how the copy pool compares with doing the work on one thread:
//   - 256 MiB of guest memory read through CopySparseMemory with 1 and with 4 workers, against one
//     serial runtime_memory_read_backing;
//   - 100 000 copies of 64 bytes through QueueCopy (then WaitAsync), against direct copies.
// The pool's size is fixed when it starts, so the program runs itself once per worker count.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "memory/handlers.h"
#include "memory/memory.h"
#include "memory/memory_internal.h"
#include "shim/memory_manager.h"
#include "shim/ps4_copy.h"
#include "../run_per_setting.h"

namespace {

constexpr u64 kBase = 0x2000000000ull;
constexpr u64 kSize = 256ull << 20;
constexpr int kRounds = 5;
constexpr int kSmallCopies = 100000;
constexpr u64 kSmall = 64;

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Returns the shortest of kRounds runs in seconds, because interruptions only lengthen a run. The
// work must be repeatable, as it runs on the same buffers every round; 1e30 is a start value that
// the first round replaces.
template <typename F>
double Best(F&& work) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, Seconds(std::chrono::steady_clock::now() - start));
    }
    return best;
}

// The steps depend on each other: the address space is reserved first, direct_allocate fills phys,
// and direct_map then places that memory at kBase.
void MapGuestMemory() {
    runtime_memory_reserve();
    int64_t phys = -1;
    guest_memory::direct_allocate(0, static_cast<int64_t>(memory_direct_size()), kSize, 0, 0, &phys);
    void* at = reinterpret_cast<void*>(kBase);
    guest_memory::direct_map(&at, kSize, 0x33, kMapFixed, phys, 0);
    std::vector<u8> fill(1 << 20);
    for (u64 offset = 0; offset < kSize; offset += fill.size()) {
        // Each 1 MiB block is filled with its own index, so offset 0x300000 gives bytes of 3 and
        // the last block gives 255; kSize is 256 blocks, so no value repeats.
        std::fill(fill.begin(), fill.end(), static_cast<u8>(offset >> 20));
        runtime_memory_write_backing(kBase + offset, fill.data(), fill.size());
    }
}

int RunWorkers() {
    MapGuestMemory();
    // The vector zeroes its bytes here, so its pages are already touched before either read is
    // timed.
    std::vector<u8> destination(kSize);
    auto* manager = Core::MemoryManager::Instance();
    const double serial = Best([&] { runtime_memory_read_backing(kBase, destination.data(), kSize); });
    const double pooled = Best([&] { manager->CopySparseMemory(kBase, destination.data(), kSize); });
    std::printf("workers=%u  256 MiB: serial %.1f ms, CopySparseMemory %.1f ms, speed-up %.2fx\n",
                Ps4Copy::WorkerCount(), serial * 1e3, pooled * 1e3, serial / pooled);

    // Static storage keeps both blocks (100000 * 64 = 6,400,000 bytes) alive past this function,
    // since queued items carry only raw addresses into them.
    static std::vector<u8> source(kSmallCopies * kSmall, 0x5A);
    static std::vector<u8> target(kSmallCopies * kSmall);
    const double direct = Best([&] {
        for (int i = 0; i < kSmallCopies; ++i) {
            std::memcpy(target.data() + i * kSmall, source.data() + i * kSmall, kSmall);
        }
    });
    const double queued = Best([&] {
        for (int i = 0; i < kSmallCopies; ++i) {
            // The callback captures nothing; what it needs travels in the item as integer
            // addresses and a size.
            Ps4Copy::QueueCopy(Ps4Copy::Item{
                [](Ps4Copy::Item* item) {
                    std::memcpy(reinterpret_cast<void*>(item->destination),
                                reinterpret_cast<const void*>(item->source), item->size);
                },
                nullptr, reinterpret_cast<u64>(source.data() + i * kSmall),
                reinterpret_cast<u64>(target.data() + i * kSmall), kSmall, 0});
        }
        // Waiting inside the timed work makes the figure cover the copies and not just the
        // queueing, and keeps one round's items from overlapping the next.
        Ps4Copy::WaitAsync();
    });
    // This ratio runs the other way from the speed-up above: 2.00x here means queueing took twice
    // as long as direct copies.
    std::printf("workers=%u  100000 x 64 B: direct %.2f ms, QueueCopy %.2f ms, ratio %.2fx\n",
                Ps4Copy::WorkerCount(), direct * 1e3, queued * 1e3, queued / direct);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return bench::RunPerSetting(argc, argv, "VARDENNE_COPY_THREADS", {"1", "4"}, RunWorkers);
}
