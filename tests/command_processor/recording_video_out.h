// A video-out port for tests: its 16 flip labels, the label wait with its lock and condition
// variable, and a count of the waits begun.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "video_core/amdgpu/gpu_services.h"

namespace Testing {

class RecordingVideoOut final : public AmdGpu::VideoOutPortInterface {
public:
    u64* BufferLabels() override { return labels.data(); }
    bool WaitVoLabel(const std::function<bool()>& predicate,
                     std::chrono::microseconds timeout) override;
    void SignalVoLabel() override;

    // Stores a label under the port's lock and wakes the waiters.
    void SetLabel(u32 index, u64 value);
    [[nodiscard]] u64 Label(u32 index);
    // Label waits begun so far.
    [[nodiscard]] u32 WaitsBegun() const { return waits_begun.load(); }

private:
    alignas(64) std::array<u64, NumLabels> labels{};
    std::mutex vo_mutex;
    std::condition_variable vo_cv;
    std::atomic<u32> waits_begun{0};
};

} // namespace Testing
