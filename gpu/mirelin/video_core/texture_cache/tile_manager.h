// Conversion between the guest GPU's tiled surface layouts and the linear layout of host images,
// on the GPU: detiling before an image is uploaded from guest memory, tiling when an image is
// written back into it. One compute dispatch converts every level and layer of a surface; one
// pipeline is made per tiling key on first use and kept.
#pragma once

#include <algorithm>
#include <span>
#include <unordered_map>
#include <utility>

#include "common/types.h"
#include "video_core/amdgpu/tiling.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class Buffer;
class Image;
class StreamBuffer;
struct ImageInfo;
struct TilingInfo;

class TileManager {
public:
    // The array mode is part of the key: it sets the micro tile thickness and the macro
    // equations the pipeline is specialised with.
    struct TilingKey {
        AmdGpu::TileMode tile_mode{};
        AmdGpu::ArrayMode array_mode{};
        u32 num_bits = 0;
        u32 num_samples = 0;
        bool is_tiler = false;

        bool operator==(const TilingKey&) const = default;
    };

    TileManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                Vulkan::Runtime& runtime, StreamBuffer& stream_buffer);
    ~TileManager();

    TileManager(const TileManager&) = delete;
    TileManager& operator=(const TileManager&) = delete;

    // Rewrites the tiled guest bytes of the whole surface (at in_offset of in_buffer) into
    // device-local staging memory, levels back to back at their own offsets, and returns where
    // the linear data is; a surface without tiling (or one the programs cannot convert) is
    // returned as it was given.
    [[nodiscard]] std::pair<const Buffer*, u64> DetileImage(const Buffer* in_buffer, u64 in_offset,
                                                            const ImageInfo& info);

    // Writes the image back into the guest bytes at out_offset of out_buffer: one region per
    // level to write, offsets relative to the surface's linear data (they are moved in place).
    void TileImage(Image& in_image, std::span<vk::BufferImageCopy> buffer_copies,
                   const Buffer* out_buffer, u64 out_offset);

    // Whether the tiling programs convert this surface: tiled, a texel width with a program and
    // a sample count the layout equations take. The first refusal of a tile mode and width is
    // logged.
    [[nodiscard]] static bool CanConvert(const ImageInfo& info);

    [[nodiscard]] std::size_t NumPipelines() const {
        return tiling_pipelines.size();
    }
    // Splits dispatches at fewer groups than the device allows (tests reach the split with
    // small surfaces this way).
    void LimitGroupsPerDispatch(u32 groups) {
        max_groups_x = std::max(1u, std::min(groups, max_groups_x));
    }

private:
    struct KeyHash {
        std::size_t operator()(const TilingKey& key) const noexcept;
    };

    vk::Pipeline GetTilingPipeline(const ImageInfo& info, AmdGpu::ArrayMode array_mode,
                                   bool is_tiler);
    // Records the dispatches over the first num_mips levels between the guest bytes and the
    // linear staging region: one for the levels of the surface's own array mode, one for the
    // small levels of a macro-tiled surface that are tiled in 1D.
    void RecordLevels(const ImageInfo& info, u32 num_mips, bool is_tiler, const Buffer& guest,
                      u64 guest_offset, const Buffer& linear, u64 linear_offset);
    // Stops when the device cannot bind the surface's guest bytes.
    void CheckRange(const ImageInfo& info, u64 guest_offset) const;
    void RecordTilingDispatch(vk::Pipeline pipeline, const vk::DescriptorBufferInfo& tiled,
                              const vk::DescriptorBufferInfo& linear,
                              const vk::DescriptorBufferInfo& params, u64 num_groups);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    StreamBuffer& stream_buffer;
    vk::UniqueDescriptorSetLayout desc_layout;
    vk::UniquePipelineLayout pl_layout;
    std::unordered_map<TilingKey, vk::UniquePipeline, KeyHash> tiling_pipelines;
    u32 max_groups_x = 0;
};

// The parameter record of a dispatch over num_mips levels of a surface from first_level on,
// offsets counted from the first of them; pitch and height of block-compressed levels count
// 4x4 blocks (at least 1).
[[nodiscard]] TilingInfo MakeTilingInfo(const ImageInfo& info, u32 first_level, u32 num_mips);

// Number of texels of those levels, as the tiling programs count them.
[[nodiscard]] u64 TilingTexels(const ImageInfo& info, u32 first_level, u32 num_mips);

// The array mode the levels from `first_micro_level` on are tiled with: 1D, thin or thick as
// the surface's own.
[[nodiscard]] AmdGpu::ArrayMode MicroArrayModeOf(AmdGpu::ArrayMode array_mode);

} // namespace VideoCore
