// Prints the upload rate of the buffer cache for 16 scattered 4 KiB pages, a 4 MiB range and a
// 64 MiB range of guest memory: each round the CPU writes the pages (tracked writes, not timed),
// then ObtainBuffer brings them into the arena and the scheduler waits for the GPU (timed). The
// same bytes copied with memcpy give the reference; the ratio is upload rate / memcpy rate. Runs
// on the first Vulkan device (the software one here, where the GPU copy runs on the host too).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fault/fault.h"
#include "memory/handlers.h"
#include "memory/memory.h"
#include "memory/memory_internal.h"
#include "shim/signal_dispatch.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr u64 kBase = 0x2000000000ull;
constexpr u64 kPage = 4096;
constexpr u64 kMapped = 128ull << 20;
constexpr int kRounds = 8;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class TrackingRasterizer final : public VideoCore::RasterizerAccess {
public:
    VideoCore::BufferCache* cache = nullptr;
    bool IsGpuSideThread() const override {
        return false;
    }
    bool IsMapped(VAddr address, u64 size) override {
        return runtime_memory_clamp(address, size) == size;
    }
    bool OnWriteFault(VAddr address, bool) override {
        cache->Tracker().MarkRegionAsCpuModified(address & ~(kPage - 1), kPage);
        return true;
    }
    bool ReadMemory(VAddr, u64, bool) override {
        return false;
    }
};

struct Scenario {
    const char* name;
    u64 span;       // bytes of the range obtained
    u64 page_step;  // distance between dirty pages (kPage: every page)
};

} // namespace

int main() {
    runtime_memory_reserve();
    runtime_fault_install();
    runtime_fault_set_gpu(ps4gpu_handle_fault, nullptr);
    runtime_fault_thread_init();
    int64_t phys = -1;
    void* at = reinterpret_cast<void*>(kBase);
    if (guest_memory::direct_allocate(0, static_cast<int64_t>(memory_direct_size()), kMapped, 0, 0,
                                      &phys) != kOk ||
        guest_memory::direct_map(&at, kMapped, kProtCpuRead | kProtCpuWrite, kMapFixed, phys, 0) !=
            kOk) {
        std::fprintf(stderr, "could not map guest memory\n");
        return 1;
    }

    Vulkan::Instance instance{Frontend::WindowSystemInfo{}, -1, false};
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    TrackingRasterizer rasterizer;
    VideoCore::PageManager manager{&rasterizer};
    VideoCore::BufferCache cache{instance, scheduler, runtime, nullptr, nullptr, manager};
    rasterizer.cache = &cache;

    // 16 pages 256 KiB apart inside a 4 MiB range; 4 MiB; 64 MiB.
    const Scenario scenarios[] = {
        {"16 scattered pages", 4ull << 20, 256ull << 10},
        {"4 MiB range", 4ull << 20, kPage},
        {"64 MiB range", 64ull << 20, kPage},
    };
    std::vector<u8> source(64ull << 20);
    std::vector<u8> target(64ull << 20);
    for (u64 i = 0; i < source.size(); ++i) {
        source[i] = static_cast<u8>(i * 31);
    }
    u8* guest = reinterpret_cast<u8*>(kBase);
    for (const Scenario& s : scenarios) {
        const u64 dirty_pages = s.span / s.page_step;
        const u64 bytes = dirty_pages * kPage;
        // The first round makes the range resident and tracked; it is not counted.
        double upload = 1e30;
        double copy = 1e30;
        for (int round = 0; round <= kRounds; ++round) {
            for (u64 p = 0; p < dirty_pages; ++p) {
                std::memcpy(guest + p * s.page_step, source.data() + p * kPage + round, kPage);
            }
            auto start = Clock::now();
            const auto [buffer, offset] =
                cache.ObtainBuffer(kBase, static_cast<u32>(s.span), false, false);
            scheduler.Finish();
            const double took = Seconds(start);
            if (buffer == nullptr) {
                std::fprintf(stderr, "no buffer for %s\n", s.name);
                return 1;
            }
            start = Clock::now();
            for (u64 p = 0; p < dirty_pages; ++p) {
                std::memcpy(target.data() + p * kPage, guest + p * s.page_step, kPage);
            }
            const double copied = Seconds(start);
            if (round > 0) {
                upload = std::min(upload, took);
                copy = std::min(copy, copied);
            }
        }
        const double upload_rate = static_cast<double>(bytes) / upload / 1e6;
        const double copy_rate = static_cast<double>(bytes) / copy / 1e6;
        std::printf("%-20s %9.1f MB/s upload, %9.1f MB/s memcpy, ratio %.3f\n", s.name,
                    upload_rate, copy_rate, upload_rate / copy_rate);
    }
    return 0;
}
