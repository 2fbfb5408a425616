// The sampler thread of the performance statistics: it reads the Vulkan device, so it lives with
// the overlay's Vulkan side.
#include <atomic>
#include <chrono>
#include <memory>

#include "common/thread.h"
#include "shim/ps4_perf_stats.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Ps4PerfStats {

namespace {

constexpr auto kPeriod = std::chrono::milliseconds{500};
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

std::atomic<u32> requested_items{0};

Detail::SamplerThread& Sampler() {
    static Detail::SamplerThread sampler;
    return sampler;
}

} // namespace

namespace Detail {

Sample TakeSample(ProcessSampler& process, const Vulkan::Instance* instance, u32 items) {
    Sample sample{};
    if (instance != nullptr && (items & (Gpu | Vram)) != 0) {
        const std::string_view name = instance->GetModelName();
        sample.gpu_name = std::string{name.substr(0, std::min<std::size_t>(name.size(), 256))};
    }
    sample.cpu_percent = process.CpuPercent();
    sample.ram_used_gb = ProcessSampler::RamUsedGb();
    sample.ram_total_gb = ProcessSampler::RamTotalGb();
    if (instance != nullptr && (items & Vram) != 0 && instance->CanReportMemoryUsage()) {
        sample.vram_used_gb = static_cast<double>(instance->GetDeviceMemoryUsage()) / kGiB;
        sample.vram_total_gb = static_cast<double>(instance->GetDeviceMemoryBudgetNow()) / kGiB;
    }
    // No engine-utilisation counter exists for this device here: the GPU load stays n/a.
    sample.gpu_percent = -1.0f;
    return sample;
}

} // namespace Detail

void Start(const Vulkan::Instance& instance, u32 items) {
    requested_items.store(items);
    if (Sampler().Source() == &instance) {
        return;
    }
    auto process = std::make_shared<Detail::ProcessSampler>();
    Sampler().Start(
        &instance,
        [&instance, process] {
            Detail::StoreSample(Detail::TakeSample(*process, &instance, requested_items.load()));
        },
        kPeriod);
}

void Stop(const Vulkan::Instance& instance) {
    Sampler().Stop(&instance);
}

} // namespace Ps4PerfStats
