// Compute dispatches recognised before anything is bound: an image copy through two formatted
// buffer views, a clear of surface metadata and an image clear through a buffer view are carried
// out by the host, and one guest shader's image is reported inactive by a mode word it keeps in
// guest memory.
#include <atomic>
#include <cstring>

#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shim/ps4_settings.h"
#include "shim/memory_manager.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace Vulkan {

namespace {

// Bytes of a guest buffer by its descriptor: stride (0 counts as 1) times its records.
const Shader::Info* ComputeStage(const Pipeline* pipeline) {
    if (pipeline == nullptr || !pipeline->IsCompute()) {
        return nullptr;
    }
    return static_cast<const ComputePipeline*>(pipeline)->GetStage(Shader::SwStage::Compute);
}

} // namespace

bool Rasterizer::IsComputeImageCopy(const Pipeline* pipeline) {
    const Shader::Info* info = ComputeStage(pipeline);
    if (info == nullptr) {
        return false;
    }
    const AmdGpu::ComputeProgram& cs = CsRegs();
    if (cs.num_thread_x.full != 64 || info->buffers.size() != 2 || !info->images.empty()) {
        return false;
    }
    const auto& b0 = info->buffers[0];
    const auto& b1 = info->buffers[1];
    if (!b0.is_formatted || !b1.is_formatted || b0.is_written == b1.is_written) {
        return false;
    }
    const AmdGpu::Buffer s0 = b0.GetSharp(*info);
    const AmdGpu::Buffer s1 = b1.GetSharp(*info);
    const u64 size = s0.NominalSize();
    if (size != s1.NominalSize() || (size >> 8) != cs.dim_x) {
        return false;
    }
    // Images that start at the two views. The source need not be one the GPU wrote: whoever
    // wrote its memory last, it is brought up to date below, as a texture would be.
    const VideoCore::ImageId id0 = texture_cache.FindImageFromRange(s0.base_address, size, false);
    if (!id0) {
        return false;
    }
    const VideoCore::ImageId id1 = texture_cache.FindImageFromRange(s1.base_address, size, false);
    if (!id1) {
        return false;
    }
    VideoCore::Image& image0 = texture_cache.GetImage(id0);
    VideoCore::Image& image1 = texture_cache.GetImage(id1);
    texture_cache.TouchImage(image0);
    texture_cache.TouchImage(image1);
    if (id0 == id1 || image0.info.guest_size != image1.info.guest_size ||
        image0.info.pitch != image1.info.pitch || image0.info.num_bits != image1.info.num_bits ||
        image0.info.guest_size != size) {
        return false;
    }
    const VideoCore::ImageId source_id = b0.is_written ? id1 : id0;
    const VideoCore::ImageId destination_id = b0.is_written ? id0 : id1;
    // The copy reads the source image in place of its memory: pending CPU or host writes reach
    // it first. An image that cannot be brought up to date (a multisampled guest surface keeps
    // its dirty flags) leaves the work to the program.
    texture_cache.UpdateImage(source_id);
    VideoCore::Image& source = texture_cache.GetImage(source_id);
    if (source.LoadFlags() & VideoCore::ImageFlagBits::Dirty) {
        return false;
    }
    // The program would have written every byte of the destination: the image now holds the
    // newest content of that memory, whatever the CPU wrote there before.
    texture_cache.PublishAliasWrite(destination_id);
    VideoCore::Image& destination = texture_cache.GetImage(destination_id);
    runtime.CopyColorAndDepth(&source, &destination);
    destination.ClearFlagsAtomic(VideoCore::ImageFlagBits::Dirty);
    destination.SetFlagsAtomic(VideoCore::ImageFlagBits::GpuModified);
    return true;
}

bool Rasterizer::IsComputeMetaClear(const Pipeline* pipeline) {
    const Shader::Info* info = ComputeStage(pipeline);
    if (info == nullptr) {
        return false;
    }
    VideoCore::SurfaceMetadata& metas = texture_cache.GetSurfaceMetadata();
    const auto guest_kind = [](const Shader::BufferResource& b) {
        return b.buffer_type == Shader::BufferType::Guest ||
               b.buffer_type == Shader::BufferType::ReadConst;
    };
    for (const auto& buffer : info->buffers) {
        if (!guest_kind(buffer) || buffer.is_written) {
            continue;
        }
        // Find holds the metadata lock for the lookup only.
        if (metas.Find(buffer.GetSharp(*info).base_address).has_value()) {
            return false; // the shader reads metadata: not a plain clear
        }
    }
    if (info->has_bitwise_xor || info->buffers.empty()) {
        return false;
    }
    bool any_written = false;
    for (const auto& buffer : info->buffers) {
        if (!buffer.is_written) {
            continue;
        }
        any_written = true;
        if (!guest_kind(buffer)) {
            return false;
        }
        const AmdGpu::Buffer sharp = buffer.GetSharp(*info);
        const u64 size = sharp.NominalSize();
        if (memory->ClampRangeSize(sharp.base_address, size) != size ||
            !metas.Clear(sharp.base_address, size)) {
            return false;
        }
    }
    if (!any_written) {
        return false;
    }
    for (const auto& buffer : info->buffers) {
        if (!buffer.is_written) {
            continue;
        }
        const VAddr base = buffer.GetSharp(*info).base_address;
        const std::optional<VideoCore::SurfaceMetadata::Entry> entry = metas.Find(base);
        if (entry && entry->size >= 1 && entry->size <= 0xFFFFFFFFull && entry->size % 4 == 0 &&
            entry->type == VideoCore::SurfaceMetadata::Type::HTile && entry->layers == 1 &&
            !entry->shader_written) {
            buffer_cache.ObtainBuffer(base, static_cast<u32>(entry->size), false, false);
        }
    }
    LOG_TRACE(Render_Vulkan, "Metadata update skipped");
    return true;
}

bool Rasterizer::IsComputeImageClear(const Pipeline* pipeline) {
    const Shader::Info* info = ComputeStage(pipeline);
    if (info == nullptr) {
        return false;
    }
    const AmdGpu::ComputeProgram& cs = CsRegs();
    if (cs.num_thread_x.full != 64 || info->buffers.size() != 2 || !info->images.empty()) {
        return false;
    }
    const auto& b0 = info->buffers[0];
    const auto& b1 = info->buffers[1];
    if (b0.is_formatted || b0.is_written || !b1.is_formatted || !b1.is_written) {
        return false;
    }
    const AmdGpu::Buffer s0 = b0.GetSharp(*info);
    const AmdGpu::Buffer s1 = b1.GetSharp(*info);
    AmdGpu::DataFormat format = s1.data_format.Value();
    if (format == AmdGpu::DataFormat::Format11_11_10) {
        format = AmdGpu::DataFormat::Format10_11_11;
    } else if (format == AmdGpu::DataFormat::Format10_10_10_2) {
        format = AmdGpu::DataFormat::Format2_10_10_10;
    }
    const u32 bpp = AmdGpu::NumBitsPerBlock(format);
    const u64 size = u64{bpp / 8} * cs.dim_x * 128;
    if (s0.NominalSize() != 16 || size != s1.NominalSize() || size == 0) {
        return false;
    }
    const VideoCore::ImageId id = texture_cache.FindImageFromRange(s1.base_address, size, false);
    if (!id) {
        return false;
    }
    VideoCore::Image& image = texture_cache.GetImage(id);
    texture_cache.TouchImage(image);
    if (image.info.guest_size != size || image.info.num_bits != bpp || image.info.props.is_depth) {
        return false;
    }
    // The value as the guest left it: mapped, and neither newer on the GPU nor written since the
    // last upload on either side of the read.
    const VAddr value_at = s0.base_address;
    if (memory->ClampRangeSize(value_at, 16) != 16 ||
        buffer_cache.IsRegionGpuModified(value_at, 16) ||
        (OnStageA() && PendingWriteOverlaps(value_at, 16))) {
        return false;
    }
    std::array<u32, 4> value{};
    memory->CopySparseMemory(value_at, reinterpret_cast<u8*>(value.data()), 16);
    if (buffer_cache.IsRegionGpuModified(value_at, 16)) {
        return false;
    }
    vk::ClearValue clear{};
    std::memcpy(clear.color.uint32.data(), value.data(), sizeof(value));
    runtime.ClearImage(&image, {.base = {}, .extent = image.info.resources}, clear);
    return true;
}

bool Rasterizer::HasVardenneModeShape(const Shader::Info& stage) {
    if (stage.pgm_hash != InactiveImageShader || stage.hw_stage != Shader::HwStage::Compute) {
        return false;
    }
    if (stage.images.size() != 1 || stage.buffers.size() <= 1 || stage.FlatUserData().size() < 53) {
        return false;
    }
    const Shader::ImageResource& image = stage.images[0];
    if (image.is_written || image.is_atomic || image.is_depth || image.is_r128 ||
        image.declared_binding_count != 1 || image.post_op != Shader::SharpFetchPostOp::None ||
        image.mip_fallback_mode != Shader::MipStorageFallbackMode::None ||
        image.sharp_fetch.load_mask != 0xFF) {
        return false;
    }
    for (u32 i = 0; i < 8; ++i) {
        if (image.sharp_fetch.offsets[i] != 44 + i) {
            return false;
        }
    }
    const Shader::BufferResource& table = stage.buffers[1];
    if (table.sharp_fetch.load_mask != 15 || table.buffer_type != Shader::BufferType::Guest ||
        table.is_written || table.post_op != Shader::SharpFetchPostOp::None) {
        return false;
    }
    for (u32 i = 0; i < 4; ++i) {
        if (table.sharp_fetch.offsets[i] != 16 + i) {
            return false;
        }
    }
    return true;
}

Rasterizer::VardenneModeProbe Rasterizer::ProbeVardenneMode(const Shader::Info& stage) {
    VardenneModeProbe probe{};
    probe.record = stage.FlatUserData()[52];
    probe.byte_offset = probe.record * 1020u + 200u;
    const AmdGpu::Buffer sharp = stage.buffers[1].GetSharp(stage);
    probe.source = sharp.base_address;
    probe.size = sharp.NominalSize();
    probe.bounded = probe.size >= u64{probe.byte_offset} + 4;
    const VAddr address = probe.source + probe.byte_offset;
    probe.gpu_modified = buffer_cache.IsRegionGpuModified(address, 4);
    if (!probe.bounded) {
        return probe;
    }
    // Read only while neither side has changed the word since the last upload, before and after.
    const auto unchanged = [&] {
        return !buffer_cache.IsRegionCpuModified(address, 4) &&
               !buffer_cache.IsRegionGpuModified(address, 4);
    };
    if (memory->ClampRangeSize(address, 4) == 4 && unchanged()) {
        u32 word = 0;
        memory->CopySparseMemory(address, reinterpret_cast<u8*>(&word), 4);
        if (unchanged()) {
            probe.mode = word;
        }
    }
    return probe;
}

void Rasterizer::LogVardenneModeCapture(const Shader::Info& stage) {
    if (!HasVardenneModeShape(stage)) {
        return;
    }
    const VardenneModeProbe probe = ProbeVardenneMode(stage);
    // A word that could not be read safely shows as all ones.
    LOG_WARNING(Render_Vulkan,
                "Vardenne image mode capture: shader={:#018x} record={} source={:#x} size={} "
                "byte_offset={} bounded={} gpu_modified={} mode={:#x}",
                stage.pgm_hash, probe.record, probe.source, probe.size, probe.byte_offset,
                probe.bounded, probe.gpu_modified, probe.mode.value_or(~0u));
}

bool Rasterizer::IsInactiveVardenneImage(const Shader::Info& stage, u32 image_index) {
    if (image_index != 0 || !HasVardenneModeShape(stage)) {
        return false;
    }
    // A mode table snapshotted into the constant ring when the dispatch was queued: active.
    if (pipe.num_ring_stages != 0 && FindRingBinding(stage, 1) != nullptr) {
        return false;
    }
    const VardenneModeProbe probe = ProbeVardenneMode(stage);
    if (!probe.mode || *probe.mode == 3) {
        return false;
    }
    static std::atomic<u32> reported{0};
    if (EmulatorSettingsImpl::IsDiagResourceSharpsSet() &&
        reported.fetch_add(1, std::memory_order_relaxed) < 32) {
        LOG_WARNING(Render_Vulkan,
                    "Inactive Vardenne compute image: shader={:#018x} index={} mode!=3",
                    stage.pgm_hash, image_index);
    }
    return true;
}

} // namespace Vulkan
