// How many of the previous frames the GPU has not finished when a new frame starts, counted in a
// histogram: one tick per frame kept for the last 16 frames.
#pragma once

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "common/types.h"

namespace Vulkan {

class FrameLagHistogram {
public:
    static constexpr u32 Frames = 16;

    // Notes the start of frame `frame` (counted from 1) at scheduler tick `tick`; `reached(t)`
    // says whether the GPU has finished the work of tick t. Returns the lag counted.
    template <typename Reached>
    u32 Note(u64 frame, u64 tick, Reached&& reached) {
        u32 lag = 0;
        if (frame >= 2) {
            const u64 span = std::min<u64>(frame - 1, Frames - 1);
            for (u64 i = 0; i < span; ++i) {
                if (!reached(ticks[(frame - 1 - i) % Frames])) {
                    lag = static_cast<u32>(i + 1);
                }
            }
        }
        ++buckets[lag];
        ticks[frame % Frames] = tick;
        return lag;
    }

    // "GPU lag at frame start (frames not finished: count): lag:count ..." over the non-empty
    // buckets; the histogram starts again.
    std::string TakeReport() {
        std::string line = "GPU lag at frame start (frames not finished: count):";
        for (u32 lag = 0; lag < buckets.size(); ++lag) {
            if (buckets[lag] != 0) {
                line += fmt::format(" {}:{}", lag, buckets[lag]);
            }
        }
        buckets.fill(0);
        return line;
    }

    const std::array<u64, Frames + 1>& Buckets() const {
        return buckets;
    }

private:
    std::array<u64, Frames> ticks{};
    std::array<u64, Frames + 1> buckets{};
};

} // namespace Vulkan
