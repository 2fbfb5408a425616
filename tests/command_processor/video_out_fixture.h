// The display library for the driver library's tests: the real driver without its pacing thread,
// its port open (handle 1) with sixteen registered buffers, and the flips the driver queued.
#pragma once

#include <vector>

#include "core/libraries/videoout/video_out_driver.h"

namespace Testing {

struct FlipRecord {
    u32 buffer;
    s64 arg;
    bool operator==(const FlipRecord&) const = default;
};

class VideoOutFixture {
public:
    static constexpr s32 Handle = 1;

    static VideoOutFixture& Get();

    Libraries::VideoOut::VideoOutPort& Port();
    // The flips queued since the last call (or Reset), taken from the driver.
    std::vector<FlipRecord> Flips();
    // The port reset (closed and opened again), the buffers registered, no flips queued.
    void Reset();
};

} // namespace Testing
