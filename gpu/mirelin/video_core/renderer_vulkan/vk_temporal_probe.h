// A diagnostic of the game's temporal resolve, switched on by VARDENNE_TEMPORAL_PROBE. Right
// behind the resolve dispatch it resolves the scene colour into an image of its own every frame
// and measures on the GPU, for every pixel that moves, how well the previous frame's colour
// matches when fetched at the same place, along the game's velocity and against it. Every 120
// measured frames it prints the mean luma errors and the fetch that matches best, which shows how
// the velocity image has to be read ("Temporal probe: " lines on standard output). It changes
// nothing the game or the player sees.
#pragma once

#include <array>
#include <memory>
#include <span>

#include "common/types.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

class Rasterizer;

// The probe's state: the rasterizer holds it from the first run on, and every readback still
// queued holds it too, so the images, the pass and the sums stay until the GPU has finished the
// last frame that uses them.
class TemporalProbe;

// What the probe has added up since its last report: for tests.
struct TemporalProbeTotals {
    std::array<u64, 3> error{}; // no motion, along the velocity, against it
    u64 pixels = 0;
    u64 saturated = 0;
    u64 moving = 0;
    u64 frames = 0;
};
TemporalProbeTotals PendingTotals(const TemporalProbe* probe);

// VARDENNE_TEMPORAL_PROBE is set and begins with "1"; read once.
bool TemporalProbeEnabled();

// Called right after the dispatch of the game's resolve shader was recorded, with the images
// bound to it.
void RunTemporalProbe(Rasterizer& rasterizer, std::span<const VideoCore::ImageId> images);

} // namespace Vulkan
