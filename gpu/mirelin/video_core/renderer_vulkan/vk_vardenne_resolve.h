// The replacement of Vardenne's temporal anti-aliasing resolve by an upscaler plug-in, at the
// game's own resolution. The rasterizer reports the scene targets of every draw; right behind the
// game's resolve dispatch the scene's colour, motion and depth are converted by a compute pass of
// our own into what the plug-in interface asks for, the selected plug-in reconstructs the frame
// into an image of ours, and that image is copied over the one the game's resolve has just
// written. The plug-in keeps its own history; the game's history image is not used. When the
// plug-in fails, the game's own result stays. Status lines go to standard output ("Upscaler: ").
#pragma once

#include <memory>
#include <span>

#include "common/types.h"
#include "video_core/texture_cache/image.h"

namespace AmdGpu {
struct DepthControl;
} // namespace AmdGpu

namespace Vulkan {

class Rasterizer;

// The game's temporal resolve shaders (program hashes); the probe follows the second only.
inline constexpr u64 TemporalResolveShader = 0xe57f0150;
inline constexpr u64 ProbedTemporalResolveShader = 0x92311aca;

// The replacement's state: one per rasterizer, made by the first call that needs it and
// released with the rasterizer (after the GPU has finished the work submitted so far).
class VardenneResolve;
struct VardenneResolveRelease {
    void operator()(VardenneResolve* resolve) const;
};
using VardenneResolveState = std::unique_ptr<VardenneResolve, VardenneResolveRelease>;

// Called for every draw with its colour target 0 (the null id when it has none), its depth target
// (the null id when it has none) and the depth-control register: remembers the multisampled
// R16G16B16A16_SFLOAT colour target the scene is drawn into with its depth target, and whether the
// scene's depth test is reversed.
void OnSceneTargets(Rasterizer& rasterizer, VideoCore::ImageId color, VideoCore::ImageId depth,
                    const AmdGpu::DepthControl& depth_control);

// Called right after the dispatch of the game's resolve shader was recorded, with the images
// bound to it (first binding first) and its flattened user data.
void ReplaceTemporalResolve(Rasterizer& rasterizer, std::span<const VideoCore::ImageId> images,
                            std::span<const u32> flatbuf);

// The view through which the replacement and the probe read a game image: its first level and
// layer in its own format, identity swizzle, with the guest's sample count.
vk::ImageView GameImageView(VideoCore::Image& image);

} // namespace Vulkan
