// AccessBuffer and IsBufferAccessed on a frame-like mix of repeated ranges: draws that read the
// same vertex, index and constant ranges again and again, storage writes, and the hazard
// queries before each bind, with a barrier flush every few hundred calls. Measured as built and,
// in the same run, with the access memo and page-widened read tracking switched off through the
// disabled-optimisations mask. Runs on the first Vulkan device (the software one here).
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "toggle/toggle.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

struct Call {
    const VideoCore::Buffer* buffer;
    u64 offset;
    u64 size;
    bool write;
    bool query;
};

std::vector<Call> MakeFrame(const std::vector<std::unique_ptr<VideoCore::Buffer>>& buffers) {
    std::mt19937_64 rng{7};
    // A few hundred distinct ranges, used over and over as draws repeat their bindings.
    struct Range {
        const VideoCore::Buffer* buffer;
        u64 offset, size;
    };
    std::vector<Range> ranges;
    for (int i = 0; i < 300; ++i) {
        ranges.push_back({buffers[rng() % buffers.size()].get(), (rng() % 4096) * 64,
                          (rng() % 16 + 1) * 64});
    }
    std::vector<Call> calls;
    for (int i = 0; i < 400'000; ++i) {
        const Range& r = ranges[rng() % ranges.size()];
        const u32 kind = static_cast<u32>(rng() % 10);
        calls.push_back({r.buffer, r.offset, r.size, kind == 0, kind >= 6});
    }
    return calls;
}

double Measure(Vulkan::Runtime& runtime, const std::vector<Call>& calls, u64& hits) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        if (c.query) {
            hits += runtime.IsBufferAccessed(c.buffer, c.offset, c.size, c.write) ? 1 : 0;
        } else if (c.write) {
            runtime.AccessBuffer(c.buffer, c.offset, c.size,
                                 vk::PipelineStageFlagBits2::eComputeShader,
                                 vk::AccessFlagBits2::eShaderWrite);
        } else {
            runtime.AccessBuffer(c.buffer, c.offset, c.size,
                                 vk::PipelineStageFlagBits2::eVertexShader,
                                 vk::AccessFlagBits2::eShaderRead);
        }
        if (i % 500 == 499) {
            runtime.FlushBarriers();
        }
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    runtime.FlushBarriers();
    return ns / static_cast<double>(calls.size());
}

} // namespace

int main() {
    Vulkan::Instance instance{Frontend::WindowSystemInfo{}, -1, false};
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    std::vector<std::unique_ptr<VideoCore::Buffer>> buffers;
    for (int i = 0; i < 16; ++i) {
        buffers.push_back(std::make_unique<VideoCore::Buffer>(instance, 0, 1 << 20,
                                                              VideoCore::MemoryType::DeviceLocal));
    }
    const std::vector<Call> calls = MakeFrame(buffers);
    u64 hits = 0;
    Measure(runtime, calls, hits); // warm-up
    double built = 0.0, off = 0.0;
    for (int round = 0; round < 3; ++round) {
        runtime_disabled_optimizations.store(0);
        built += Measure(runtime, calls, hits);
        runtime_disabled_optimizations.store(Ps4Toggle::AccessMemo | Ps4Toggle::CoarseReadTracking);
        off += Measure(runtime, calls, hits);
    }
    runtime_disabled_optimizations.store(0);
    scheduler.Finish();
    std::printf("access layer as built: %.1f ns/call\n", built / 3);
    std::printf("memo and coarse reads off: %.1f ns/call\n", off / 3);
    std::printf("ratio (off / built): %.2f (%llu hazards seen)\n", off / built,
                static_cast<unsigned long long>(hits));
    return 0;
}
