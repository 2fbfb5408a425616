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
class TemporalProbe;

// The rasterizer's hold on its probe, made on first use. Readbacks still queued keep the probe
// itself alive; letting go of it first waits until the GPU has finished the work submitted so
// far, so nothing on the GPU still uses the probe's images.
class TemporalProbeState {
public:
    TemporalProbeState() = default;
    ~TemporalProbeState();

    TemporalProbeState(const TemporalProbeState&) = delete;
    TemporalProbeState& operator=(const TemporalProbeState&) = delete;

    std::shared_ptr<TemporalProbe> probe;
};

// What the probe has added up since its last report: for tests.
struct TemporalProbeTotals {
    std::array<u64, 3> error{}; // no motion, along the velocity, against it
    u64 pixels = 0;
    u64 saturated = 0;
    u64 moving = 0;
    u64 frames = 0;
};
TemporalProbeTotals PendingTotals(const TemporalProbeState& state);

// VARDENNE_TEMPORAL_PROBE is set and begins with "1"; read once.
bool TemporalProbeEnabled();

// Called right after the dispatch of the game's resolve shader was recorded, with the images
// bound to it.
void RunTemporalProbe(Rasterizer& rasterizer, std::span<const VideoCore::ImageId> images);

} // namespace Vulkan
