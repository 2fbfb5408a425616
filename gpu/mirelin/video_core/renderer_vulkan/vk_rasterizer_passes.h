// What the rasterizer's pass diagnostics remember between passes: the colour targets of the
// pass being recorded, dumped at the next pass boundary while a frame capture records.
// vk_rasterizer_passes.cpp works on it.
#pragma once

#include <array>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

struct PassDiagnostics {
    // The colour-target addresses of the current pass (all zero after a forced boundary).
    std::array<u64, 8> addresses{};
    // Its targets, dumped when the addresses change.
    boost::container::static_vector<VideoCore::ImageId, 8> targets;
    // Passes dumped so far: the number in the dump names.
    u32 count = 0;
};

} // namespace Vulkan
