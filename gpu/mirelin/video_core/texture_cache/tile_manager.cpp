/*
 * Converts surfaces between the guest's tiled layout and a linear staging copy with compute
 * dispatches. DetileImage and TileImage take the same path: CanConvert decides whether conversion
 * applies, CheckRange tests the binding limits, and a staging region of guest_size bytes is
 * requested. RecordLevels then splits the levels by array mode and records one conversion for each
 * part that has texels. Direction is only a flag in the pipeline key, so both ways share bindings
 * and parameters. Rendering is ended and barriers are flushed before recording, and the buffer
 * accesses are declared after it.
 */
#include "video_core/texture_cache/tile_manager.h"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <set>
#include <string>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_host_compute.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/host_shaders/tiling_programs.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_info.h"

namespace VideoCore {

namespace {

// Texels handled by one workgroup of the tiling programs. RecordLevels divides by it, so it has to
// agree with what the programs cover per group.
constexpr u32 GroupSize = 64;

// Must accept only widths for which HostShaders::TilingProgram returns code: a width let through
// here without a program ends in the UNREACHABLE of GetTilingPipeline.
bool HasProgram(u32 num_bits) {
    switch (num_bits) {
    case 8:
    case 16:
    case 32:
    case 64:
    case 96:
    case 128:
        return true;
    default:
        return false;
    }
}

// Sample counts the macro-tile equations are defined for.
bool IsTilingSampleCount(u32 num_samples) {
    // Passes 1, 2, 4, 8 and 16; counts such as 0, 3 or 32 are refused.
    return num_samples >= 1 && num_samples <= 16 && std::has_single_bit(num_samples);
}

// Logs the first refusal of each (tile mode, width).
void WarnUntiled(const ImageInfo& info) {
    static std::mutex mutex;
    static std::set<std::pair<u32, u32>> warned;
    {
        // The lock covers only the set, which callers on several threads may share through this
        // static function; the message is formatted after it is released.
        std::scoped_lock lock{mutex};
        // emplace reports false for a pair already present. The sample count is not part of the
        // pair, so a later refusal that differs only in samples stays silent.
        if (!warned.emplace(static_cast<u32>(info.tile_mode), info.num_bits).second) {
            return;
        }
    }
    LOG_WARNING(Render_Vulkan,
                "No tiling program for tile mode {} with {}-bit texels and {} samples; the surface "
                "at {:#x} is left untiled",
                AmdGpu::NameOf(info.tile_mode), info.num_bits, info.guest_samples,
                info.guest_address);
}

// The staging region is bound as a storage buffer and copied to images of the texel's size.
u64 LinearAlignment(const Vulkan::Instance& instance, u32 num_bits) {
    // A least common multiple is needed because 96-bit texels take 12 bytes, which is no power of
    // two: with a storage alignment of 16 the result is lcm(16, 12) = 48, while the larger of the
    // two would not be a multiple of 12. The max with 1 keeps a reported alignment of 0 from
    // turning the whole result into 0.
    return std::lcm(std::lcm(std::max<u64>(instance.StorageMinAlignment(), 1), u64{num_bits / 8}),
                    u64{4});
}

} // namespace

std::size_t TileManager::KeyHash::operator()(const TilingKey& key) const noexcept {
    // Packs the fields at separate bit positions: tile mode from bit 0, array mode from 5, width
    // from 9, samples from 40 and direction at 63. A field added to TilingKey should be mixed in
    // here too, or keys differing only in it will collide.
    u64 word = static_cast<u64>(key.tile_mode) | static_cast<u64>(key.array_mode) << 5 |
               static_cast<u64>(key.num_bits) << 9 | static_cast<u64>(key.num_samples) << 40 |
               static_cast<u64>(key.is_tiler) << 63;
    // The low bits of a product depend only on the low bits of its factors, so the high fields are
    // folded down before the multiplication, and the high half of the product is folded down after
    // it.
    word ^= word >> 29;
    word *= 0x9e3779b97f4a7c15ull;
    return static_cast<std::size_t>(word ^ (word >> 32));
}

TilingInfo MakeTilingInfo(const ImageInfo& info, u32 first_level, u32 num_mips) {
    // Clamping first_level first keeps the unsigned subtraction below from wrapping. A first_level
    // at or past MaxLevels leaves num_mips at 0.
    first_level = std::min<u32>(first_level, ImageInfo::MaxLevels);
    num_mips = std::min<u32>(num_mips, ImageInfo::MaxLevels - first_level);
    // Offsets become relative to the first level of the range, matching the bindings that
    // RecordLevels moves forward by the same amount. With level offsets 0, 0x10000 and 0x14000 and
    // first_level 1, the record holds 0 and 0x4000. The test for zero levels avoids indexing
    // mips_layout at MaxLevels.
    const u32 base = num_mips != 0 ? info.mips_layout[first_level].offset : 0;
    TilingInfo params{};
    params.bank_swizzle = info.bank_swizzle;
    // A volume counts its depth as slices, other surfaces their array layers.
    params.num_slices = info.props.is_volume ? info.size.depth : info.resources.layers;
    params.num_mips = num_mips;
    for (u32 i = 0; i < num_mips; ++i) {
        const ImageInfo::MipInfo& mip = info.mips_layout[first_level + i];
        params.mips[i] = {mip.size, mip.pitch, mip.height, mip.offset - base};
        if (info.props.is_block) {
            // Rounds up to whole blocks: a pitch of 10 gives (10 + 3) / 4 = 3 blocks, and a pitch
            // of 0 is raised to 1.
            params.mips[i].pitch = std::max((mip.pitch + 3) / 4, 1u);
            params.mips[i].height = std::max((mip.height + 3) / 4, 1u);
        }
    }
    return params;
}

u64 TilingTexels(const ImageInfo& info, u32 first_level, u32 num_mips) {
    const u32 texel_bytes = info.num_bits / 8;
    // Widths under 8 bits would divide by zero below; the zero returned makes the callers skip the
    // conversion.
    if (texel_bytes == 0) {
        return 0;
    }
    first_level = std::min<u32>(first_level, ImageInfo::MaxLevels);
    num_mips = std::min<u32>(num_mips, ImageInfo::MaxLevels - first_level);
    u64 texels = 0;
    for (u32 i = 0; i < num_mips; ++i) {
        // Counts from the level's byte size, not its width and height, so whatever padding or
        // slices that size includes are counted as well.
        texels += info.mips_layout[first_level + i].size / texel_bytes;
    }
    return texels;
}

AmdGpu::ArrayMode MicroArrayModeOf(AmdGpu::ArrayMode array_mode) {
    return AmdGpu::GetMicroTileThickness(array_mode) > 1 ? AmdGpu::ArrayMode::Array1DTiledThick
                                                         : AmdGpu::ArrayMode::Array1DTiledThin1;
}

bool TileManager::CanConvert(const ImageInfo& info) {
    // Linear surfaces are refused before the program check, so they never cause a warning. Callers
    // handle both kinds of refusal alike.
    if (!info.IsTiled()) {
        return false;
    }
    if (HasProgram(info.num_bits) && IsTilingSampleCount(info.guest_samples)) {
        return true;
    }
    WarnUntiled(info);
    return false;
}

TileManager::TileManager(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_, StreamBuffer& stream_buffer_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, stream_buffer{stream_buffer_} {
    // The order fixes the binding numbers: 0 tiled bytes, 1 linear bytes, 2 parameters.
    // RecordTilingDispatch writes its descriptors to the same numbers and types.
    constexpr std::array bindings{vk::DescriptorType::eStorageBuffer,
                                  vk::DescriptorType::eStorageBuffer,
                                  vk::DescriptorType::eUniformBuffer};
    Vulkan::HostComputeLayout layout =
        Vulkan::MakeHostComputeLayout(instance.GetDevice(), bindings, 0);
    desc_layout = std::move(layout.set_layout);
    pl_layout = std::move(layout.layout);
    max_groups_x = instance.GetPhysicalDevice().getProperties().limits.maxComputeWorkGroupCount[0];
    // The dispatch loop advances by this value, so with zero it would never end.
    ASSERT(max_groups_x != 0);
}

TileManager::~TileManager() = default;

vk::Pipeline TileManager::GetTilingPipeline(const ImageInfo& info, AmdGpu::ArrayMode array_mode,
                                            bool is_tiler) {
    // array_mode comes from the caller, not from info, because the small levels of a macro-tiled
    // surface need a pipeline with a different mode than the surface itself.
    const TilingKey key{
        .tile_mode = info.tile_mode,
        .array_mode = array_mode,
        .num_bits = info.num_bits,
        .num_samples = info.guest_samples,
        .is_tiler = is_tiler,
    };
    if (const auto it = tiling_pipelines.find(key); it != tiling_pipelines.end()) {
        return *it->second;
    }
    const bool is_macro = AmdGpu::IsMacroTiled(array_mode);
    const std::span<const u32> words = HostShaders::TilingProgram(info.num_bits, is_macro);
    if (words.empty()) {
        UNREACHABLE_MSG("Unsupported tiling pixel width {}", info.num_bits);
    }
    const HostShaders::TilingSpecialization spec = HostShaders::MakeTilingSpecialization(
        info.tile_mode, array_mode, info.num_bits, info.guest_samples, is_tiler);
    // Constant id n reads the 32-bit word at byte 4 * n, so id 3 starts at byte 12. Only the first
    // spec.count entries are passed on, and that count has to stay within the 12 built here.
    std::array<vk::SpecializationMapEntry, 12> entries{};
    for (u32 id = 0; id < entries.size(); ++id) {
        entries[id] = vk::SpecializationMapEntry{.constantID = id, .offset = 4 * id, .size = 4};
    }
    const vk::SpecializationInfo spec_info{
        .mapEntryCount = spec.count,
        .pMapEntries = entries.data(),
        .dataSize = spec.count * sizeof(u32),
        .pData = spec.values.data(),
    };

    const vk::Device device = instance.GetDevice();
    // The name leaves out array mode and sample count, so distinct pipelines can appear in the log
    // under the same name.
    const std::string name = fmt::format("{}_{} {}", AmdGpu::NameOf(info.tile_mode), info.num_bits,
                                         is_tiler ? "tiler" : "detiler");
    LOG_INFO(Render_Vulkan, "Creating tiling pipeline {}", name);
    // Created for dispatches with a base group: a surface may need more groups than one
    // dispatch allows.
    vk::UniquePipeline pipeline =
        Vulkan::MakeHostComputePipeline(device, words, *pl_layout, name, &spec_info,
                                        vk::PipelineCreateFlagBits::eDispatchBase);
    // The raw handle is read before ownership moves into the map, which keeps the pipeline alive
    // as long as the manager.
    const vk::Pipeline handle = *pipeline;
    tiling_pipelines.emplace(key, std::move(pipeline));
    return handle;
}

void TileManager::RecordLevels(const ImageInfo& info, u32 num_mips, bool is_tiler,
                               const Buffer& guest, u64 guest_offset, const Buffer& linear,
                               u64 linear_offset) {
    const bool is_macro = AmdGpu::IsMacroTiled(info.array_mode);
    // With first_micro_level 3 and 5 levels, the parts are levels 0 to 2 in the surface's own mode
    // and levels 3 to 4 in the 1D mode. The min keeps num_mips - split from wrapping when no
    // requested level is micro-tiled. Without macro tiling the second part has no levels.
    const u32 split = is_macro ? std::min(info.first_micro_level, num_mips) : num_mips;
    struct Part {
        u32 first_level;
        u32 num_levels;
        AmdGpu::ArrayMode array_mode;
    };
    const std::array parts{
        Part{0, split, info.array_mode},
        Part{split, num_mips - split, MicroArrayModeOf(info.array_mode)},
    };
    for (const Part& part : parts) {
        const u64 texels = TilingTexels(info, part.first_level, part.num_levels);
        // Skips an empty part, such as the first one when first_micro_level is 0, before
        // mips_layout is indexed with its first level.
        if (texels == 0) {
            continue;
        }
        const u32 base = info.mips_layout[part.first_level].offset;
        // CheckRange covers only the start of the surface; a part that starts at a later level
        // binds at its own offset, which must be aligned too. The size bound keeps guest_size -
        // base below from wrapping or reaching zero.
        ASSERT_MSG(base < info.guest_size &&
                       (guest_offset + base) % std::max<u64>(instance.StorageMinAlignment(), 1) == 0,
                   "Level {} of a tiled surface at buffer offset {:#x} is not aligned for storage "
                   "access",
                   part.first_level, guest_offset + base);
        const TilingInfo params = MakeTilingInfo(info, part.first_level, part.num_levels);
        const u64 params_offset =
            stream_buffer.Copy(&params, sizeof(params), instance.UniformMinAlignment());
        const vk::Pipeline pipeline = GetTilingPipeline(info, part.array_mode, is_tiler);
        const u64 size = info.guest_size - base;
        // Both bindings move by the same base because a level has the same offset in the tiled and
        // the linear data. They run to the end of the surface, not just to the end of the part.
        RecordTilingDispatch(pipeline, {guest.Handle(), guest_offset + base, size},
                             {linear.Handle(), linear_offset + base, size},
                             {stream_buffer.Handle(), params_offset, sizeof(TilingInfo)},
                             (texels + GroupSize - 1) / GroupSize);
    }
}

void TileManager::RecordTilingDispatch(vk::Pipeline pipeline, const vk::DescriptorBufferInfo& tiled,
                                       const vk::DescriptorBufferInfo& linear,
                                       const vk::DescriptorBufferInfo& params, u64 num_groups) {
    const bool full_barriers = Vulkan::Scheduler::FullBarriers();
    // Everything is captured by value, so the recorded command does not depend on the caller's
    // locals. The descriptor writes point into these captures.
    scheduler.Record([pipeline, layout = *pl_layout, tiled, linear, params, num_groups,
                      max_groups = max_groups_x, full_barriers](vk::CommandBuffer cmdbuf) {
        if (full_barriers) {
            Vulkan::Scheduler::RecordFullBarrier(cmdbuf);
        }
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        const std::array writes{
            vk::WriteDescriptorSet{.dstBinding = 0,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .pBufferInfo = &tiled},
            vk::WriteDescriptorSet{.dstBinding = 1,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .pBufferInfo = &linear},
            vk::WriteDescriptorSet{.dstBinding = 2,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eUniformBuffer,
                                   .pBufferInfo = &params},
        };
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        for (u64 base = 0; base < num_groups; base += max_groups) {
            const u32 count = static_cast<u32>(std::min<u64>(max_groups, num_groups - base));
            if (base == 0) {
                cmdbuf.dispatch(count, 1, 1);
            } else {
                cmdbuf.dispatchBase(static_cast<u32>(base), 0, 0, count, 1, 1);
            }
        }
        if (full_barriers) {
            Vulkan::Scheduler::RecordFullBarrier(cmdbuf);
        }
    });
}

std::pair<const Buffer*, u64> TileManager::DetileImage(const Buffer* in_buffer, u64 in_offset,
                                                       const ImageInfo& info) {
    if (!CanConvert(info)) {
        return {in_buffer, in_offset};
    }
    const u32 num_mips = std::min<u32>(info.resources.levels, ImageInfo::MaxLevels);
    // Nothing to convert: the input is handed back before a staging region is requested.
    if (TilingTexels(info, 0, num_mips) == 0 || info.guest_size == 0) {
        return {in_buffer, in_offset};
    }
    CheckRange(info, in_offset);
    const Vulkan::StagingBufferRef staging = runtime.GetStagingPool().Request(
        info.guest_size, MemoryType::DeviceLocal, LinearAlignment(instance, info.num_bits));

    // Vulkan does not allow compute dispatches inside a render pass, so rendering ends first, and
    // pending barriers are flushed ahead of the dispatches.
    scheduler.EndRendering();
    runtime.FlushBarriers();
    RecordLevels(info, num_mips, false, *in_buffer, in_offset, *staging.buffer, staging.offset);
    // The caller's upload reads the staging region; a later write of the guest bytes must wait
    // for this read of them.
    runtime.AccessBuffer(staging.buffer, staging.offset, info.guest_size,
                         vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite);
    runtime.AccessBuffer(in_buffer, in_offset, info.guest_size,
                         vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead);
    return {staging.buffer, staging.offset};
}

void TileManager::TileImage(Image& in_image, std::span<vk::BufferImageCopy> buffer_copies,
                            const Buffer* out_buffer, u64 out_offset) {
    const ImageInfo& info = in_image.info;
    if (!CanConvert(info)) {
        // An unconverted surface is downloaded straight into the guest buffer, so the regions move
        // to the surface's place there.
        for (vk::BufferImageCopy& copy : buffer_copies) {
            copy.bufferOffset += out_offset;
        }
        runtime.DownloadImage(&in_image, *out_buffer, buffer_copies);
        return;
    }
    // Levels are inferred from the number of regions alone, so the regions have to describe levels
    // 0, 1, 2 and so on without gaps. Fewer regions than levels writes back only the leading
    // levels.
    const u32 num_mips = static_cast<u32>(std::min<std::size_t>(
        {buffer_copies.size(), std::size_t{info.resources.levels}, std::size_t{ImageInfo::MaxLevels}}));
    if (TilingTexels(info, 0, num_mips) == 0 || info.guest_size == 0) {
        return;
    }
    CheckRange(info, out_offset);
    const Vulkan::StagingBufferRef staging = runtime.GetStagingPool().Request(
        info.guest_size, MemoryType::DeviceLocal, LinearAlignment(instance, info.num_bits));
    // The caller's regions are changed in place; passing the same span again would add an offset
    // twice.
    for (vk::BufferImageCopy& copy : buffer_copies) {
        copy.bufferOffset += staging.offset;
    }
    // The image has to reach staging before the dispatches below, which read it from there.
    runtime.DownloadImage(&in_image, *staging.buffer, buffer_copies);

    scheduler.EndRendering();
    runtime.FlushBarriers();
    RecordLevels(info, num_mips, true, *out_buffer, out_offset, *staging.buffer, staging.offset);
    runtime.AccessBuffer(out_buffer, out_offset, info.guest_size,
                         vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite);
    runtime.AccessBuffer(staging.buffer, staging.offset, info.guest_size,
                         vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead);
}

void TileManager::CheckRange(const ImageInfo& info, u64 guest_offset) const {
    // Each part is bound with a range of at most guest_size bytes, so checking the full size
    // covers both.
    ASSERT_MSG(info.guest_size <= instance.StorageMaxRange(),
               "Tiled surface of {:#x} bytes exceeds the device's storage buffer range {:#x}",
               info.guest_size, instance.StorageMaxRange());
    ASSERT_MSG(guest_offset % std::max<u64>(instance.StorageMinAlignment(), 1) == 0,
               "Tiled surface at buffer offset {:#x} is not aligned for storage access",
               guest_offset);
}

} // namespace VideoCore
