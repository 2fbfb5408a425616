// Surface maintenance the guest expresses as draws with special register states: fast-clear
// elimination, MSAA resolve and the depth-stencil override copy. Each one is a texture-cache
// lookup and one copy-layer command inside a host debug label. Also the passes' diagnostics:
// profiler marks, the frame capture's view of passes and draws, and raw dumps of pass targets.
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shim/ps4_stats.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace Vulkan {

namespace {

// A buffer counts as set only when it has both a base address and a format other than the
// zero-valued DataFormat. The passes test this before they build an image descriptor, and the
// diagnostics before they take an address for a pass.
bool IsColorBufferValid(const AmdGpu::ColorBuffer& cb) {
    return cb.base_address != 0 && cb.info.format.Value() != AmdGpu::DataFormat{};
}

// VARDENNE_DIAG_IMAGES set and beginning with "1", read once.
bool DiagImagesEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("VARDENNE_DIAG_IMAGES");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

// The Vulkan-Hpp enumerator name without its leading "e".
template <typename Enum>
std::string EnumName(Enum value) {
    std::string text = vk::to_string(value);
    // Emptiness is tested first because front() on an empty string is undefined.
    if (!text.empty() && text.front() == 'e') {
        text.erase(0, 1);
    }
    return text;
}

} // namespace

// Turns a clear that so far exists only in the CMASK metadata into a real clear of the image
// behind colour buffer 0. The clear colour comes from that buffer's registers, and the cleared
// range is the one its view describes, not necessarily the whole image.
void Rasterizer::EliminateFastClear() {
    const AmdGpu::ColorBuffer& cb = Regs().color_buffers[0];
    if (!IsColorBufferValid(cb) || cb.info.fast_clear.Value() == 0) {
        return;
    }
    VideoCore::TextureCache::ImageDesc desc{cb, CbExtent(0)};
    desc.type = VideoCore::TextureCache::BindingType::RenderTarget;
    const VideoCore::ImageId id = texture_cache.FindImage(desc, false);
    if (!id) {
        return;
    }
    // Brings the image up to date as a render target; the view itself is not needed here.
    static_cast<void>(texture_cache.FindRenderTarget(id, desc));
    const u32 slice_start = cb.view.slice_start.Value();
    const u32 slice_max = cb.view.slice_max.Value();
    const VAddr cmask = cb.CmaskAddress();
    // The state of the first slice decides for the whole view, and a view starting at slice 32 or
    // above leaves before the metadata is asked. The image has already been brought up to date by
    // then, so that happens even when no clear is pending.
    if (slice_start >= 32 || !texture_cache.IsMetaCleared(cmask, slice_start)) {
        return;
    }
    // slice_max is inclusive: a view from slice 2 to 5 touches the metadata of four slices.
    for (u32 slice = slice_start; slice <= slice_max; ++slice) {
        texture_cache.TouchMeta(cmask, slice);
    }
    VideoCore::Image& image = texture_cache.GetImage(id);
    texture_cache.TouchImage(image);
    const vk::ClearValue clear = LiverpoolToVK::ColorBufferClearValue(cb);
    ScopeMarkerBegin(fmt::format("EliminateFastClear:MRT={:#x}:M={:#x}", cb.Address(), cmask),
                     false);
    runtime.ClearImage(&image, desc.view_info.range, clear);
    ScopeMarkerEnd(false);
}

// Colour buffer 0 is the source and colour buffer 1 the destination, each looked up with its own
// extent and resolved over its own view range. All early returns come before the debug label
// opens, so its begin and end stay paired.
void Rasterizer::Resolve() {
    const AmdGpu::ColorBuffer& src_cb = Regs().color_buffers[0];
    const AmdGpu::ColorBuffer& dst_cb = Regs().color_buffers[1];
    // Either buffer unset or of an invalid format has no image to find: the format tables have
    // no entry for it, so the pass is left out rather than stopping the process.
    if (!IsColorBufferValid(src_cb) || !IsColorBufferValid(dst_cb)) {
        static std::atomic<bool> warned{false};
        // exchange returns the previous value, so just the first caller sees false and logs. Later
        // skipped passes stay silent for the life of the process, even if two threads arrive
        // together.
        if (!warned.exchange(true)) {
            LOG_WARNING(Render_Vulkan,
                        "Resolve pass with an unset or invalid colour buffer 0 or 1 skipped "
                        "(MRT0={:#x}, MRT1={:#x})",
                        src_cb.Address(), dst_cb.Address());
        }
        return;
    }
    VideoCore::TextureCache::ImageDesc src_desc{src_cb, CbExtent(0)};
    src_desc.type = VideoCore::TextureCache::BindingType::RenderTarget;
    VideoCore::TextureCache::ImageDesc dst_desc{dst_cb, CbExtent(1)};
    dst_desc.type = VideoCore::TextureCache::BindingType::RenderTarget;
    const VideoCore::ImageId src_id = texture_cache.FindImage(src_desc, true);
    const VideoCore::ImageId dst_id = texture_cache.FindImage(dst_desc, true);
    if (!src_id || !dst_id) {
        return;
    }
    VideoCore::Image& src = texture_cache.GetImage(src_id);
    texture_cache.TouchImage(src);
    VideoCore::Image& dst = texture_cache.GetImage(dst_id);
    texture_cache.TouchImage(dst);
    ScopeMarkerBegin(
        fmt::format("Resolve:MRT0={:#x}:MRT1={:#x}", src_cb.Address(), dst_cb.Address()), false);
    runtime.ResolveImage(&src, &dst, src_desc.view_info.range, dst_desc.view_info.range);
    ScopeMarkerEnd(false);
}

void Rasterizer::DepthStencilCopy(bool /*is_depth*/, bool /*is_stencil*/) {
    // Whatever was requested, the whole depth view range is copied: both aspects travel.
    const AmdGpu::Regs& regs = Regs();
    // The register holds the address in units of 256 bytes. It is widened before the shift because
    // the result can pass 32 bits: 0x2000000 becomes 0x200000000, which a 32-bit shift would turn
    // into 0.
    const VAddr htile = VAddr{regs.depth_htile_data_base.address} << 8;
    VideoCore::TextureCache::ImageDesc read_desc{regs.depth_buffer, regs.depth_view,
                                                 regs.depth_control, htile, DbExtent(), false};
    read_desc.type = VideoCore::TextureCache::BindingType::DepthTarget;
    // Built from the same registers as read_desc; the last flag alone sets the write side apart
    // from the read side. Both lookups must succeed before anything is recorded.
    VideoCore::TextureCache::ImageDesc write_desc{regs.depth_buffer, regs.depth_view,
                                                  regs.depth_control, htile, DbExtent(), true};
    write_desc.type = VideoCore::TextureCache::BindingType::DepthTarget;
    const VideoCore::ImageId read_id = texture_cache.FindImage(read_desc, false);
    const VideoCore::ImageId write_id = texture_cache.FindImage(write_desc, false);
    if (!read_id || !write_id) {
        return;
    }
    VideoCore::Image& read_image = texture_cache.GetImage(read_id);
    texture_cache.TouchImage(read_image);
    VideoCore::Image& write_image = texture_cache.GetImage(write_id);
    texture_cache.TouchImage(write_image);
    const u32 slice_start = regs.depth_view.slice_start.Value();
    const u32 slice_max = regs.depth_view.slice_max.Value();
    VideoCore::SubresourceRange range{};
    range.base.level = 0;
    range.base.layer = slice_start;
    range.extent.levels = 1;
    // Both slice bounds are inclusive, so 2 to 5 gives four layers. With slice_max below
    // slice_start, the unsigned subtraction would wrap to a huge count; one layer is copied
    // instead.
    range.extent.layers = slice_max >= slice_start ? slice_max - slice_start + 1 : 1;
    const auto& db = regs.depth_buffer;
    ScopeMarkerBegin(fmt::format("DepthStencilCopy:DR={:#x}:SR={:#x}:DW={:#x}:SW={:#x}",
                                 u64{db.z_read_base} << 8, u64{db.stencil_read_base} << 8,
                                 u64{db.z_write_base} << 8, u64{db.stencil_write_base} << 8),
                     false);
    runtime.CopyDepthStencil(&read_image, &write_image, range);
    ScopeMarkerEnd(false);
}

// Writes one timestamp per render pass, keyed by a hash of what the pass looks like. It has to run
// before the scheduler starts rendering with this state; afterwards each draw would look like a
// continuation and no pass would be marked.
void Rasterizer::MarkPass(const GraphicsPipeline* pipeline, const RenderState& state) {
    GpuProfiler* profiler = GpuProfiler::Get();
    if (profiler == nullptr || !profiler->Records(&scheduler)) {
        return;
    }
    if (scheduler.IsRenderingWith(state)) {
        return; // the draw continues the current pass
    }
    const Shader::Info* vs = pipeline->GetStage(Shader::SwStage::Vertex);
    const Shader::Info* ps = pipeline->GetStage(Shader::SwStage::Fragment);
    // A missing stage, such as the fragment stage of a depth-only pass, is recorded as hash 0.
    const u64 vs_hash = vs != nullptr ? vs->pgm_hash : 0;
    const u64 ps_hash = ps != nullptr ? ps->pgm_hash : 0;
    const auto format_of = [&](VideoCore::ImageId id) {
        VideoCore::Image& image = texture_cache.GetImage(id);
        texture_cache.TouchImage(image);
        return image.info.pixel_format;
    };
    // The cap keeps the colour words inside the key: slots 0 to 7 land in words 4 to 11.
    const u32 colors = std::min<u32>(state.num_color_attachments, 8);
    // The whole array is hashed, so unused words must be zero for equal passes to get equal keys.
    // Target addresses are left out on purpose of the key's content: passes with the same size,
    // shaders and formats share one description.
    std::array<u64, 14> words{};
    // Width fills the low half and height the high half: 1920x1080 gives 0x0000043800000780.
    words[0] = u64{state.width} | u64{state.height} << 32;
    words[1] = vs_hash;
    words[2] = ps_hash;
    if (db_desc.id) {
        words[3] = static_cast<u64>(static_cast<s64>(static_cast<s32>(format_of(db_desc.id))));
    }
    for (u32 i = 0; i < colors; ++i) {
        if (cb_descs[i].id) {
            // The added 1 separates a bound target of undefined format, stored as 1, from an
            // unbound slot, which stays 0. eR8G8B8A8Unorm, value 37, is stored as 38.
            words[4 + i] = static_cast<u64>(static_cast<s64>(format_of(cb_descs[i].id))) + 1;
        }
    }
    const u64 key = XXH3_64bits(words.data(), sizeof(words));
    auto& described = profiler->Described();
    // The text is built once per key; later passes with the same key pay for the hash and the
    // lookup alone.
    if (!described.contains(key)) {
        std::string targets;
        for (u32 i = 0; i < colors; ++i) {
            targets += cb_descs[i].id ? EnumName(format_of(cb_descs[i].id)) : std::string{"-"};
            targets += ' ';
        }
        const std::string depth = db_desc.id ? EnumName(format_of(db_desc.id)) : std::string{"-"};
        described.emplace(key, fmt::format("pass {}x{} [{}] depth {} vs {:016x} ps {:016x}",
                                           state.width, state.height, targets, depth, vs_hash,
                                           ps_hash));
    }
    profiler->WriteTimestamp(key);
}

// Detects the end of a pass by comparing the colour addresses now in the registers with the
// remembered ones, then dumps the targets CapturePass stored for the pass that ended. It must
// therefore run before CapturePass replaces that list for the new pass.
void Rasterizer::DiagPassBoundary(bool force) {
    if (!DiagImagesEnabled()) {
        return;
    }
    const AmdGpu::Regs& regs = Regs();
    std::array<u64, 8> addresses{};
    for (u32 i = 0; i < addresses.size(); ++i) {
        const AmdGpu::ColorBuffer& cb = regs.color_buffers[i];
        addresses[i] = IsColorBufferValid(cb) ? cb.Address() : 0;
    }
    // Colour addresses alone are compared, so a change of depth buffer with the same colour
    // targets does not count as a boundary.
    if (!force && addresses == pass_diagnostics.addresses) {
        return; // still the same pass
    }
    if (FrameCapture::IsRecording() && !pass_diagnostics.targets.empty()) {
        // The count advances just when a pass is dumped, so names run p000, p001 and so on without
        // gaps for passes that were not recorded.
        const std::string name = fmt::format("p{:03}", pass_diagnostics.count++);
        for (const VideoCore::ImageId id : pass_diagnostics.targets) {
            texture_cache.DiagDumpImage(id, name.c_str());
        }
    }
    pass_diagnostics.targets.clear();
    // After a dispatch the next draw always starts a new pass.
    pass_diagnostics.addresses = force ? std::array<u64, 8>{} : addresses;
}

void Rasterizer::DiagDumpDispatchImages(u64 cs_hash) {
    if (!DiagImagesEnabled() || !FrameCapture::IsRecording()) {
        return;
    }
    // Dumping finishes the scheduler's work; the list is copied first.
    const boost::container::static_vector<VideoCore::ImageId, MaxImages> images{
        bound_images.begin(), bound_images.end()};
    // The tag keeps the low 32 bits of the hash: 0x1122334455667788 becomes cs55667788.
    const std::string tag = fmt::format("cs{:08x}", static_cast<u32>(cs_hash));
    for (const VideoCore::ImageId id : images) {
        texture_cache.DiagDumpImage(id, tag.c_str());
    }
}

// Records the draw with its shader hashes, 0 for an absent stage, and adds a blend note when
// colour buffer 0 is valid and blends.
void Rasterizer::CaptureDraw(const GraphicsPipeline* pipeline, u32 num_indices,
                             u32 num_instances) {
    const Shader::Info* vs = pipeline->GetStage(Shader::SwStage::Vertex);
    const Shader::Info* ps = pipeline->GetStage(Shader::SwStage::Fragment);
    const u64 ps_hash = ps != nullptr ? ps->pgm_hash : 0;
    FrameCapture::Draw(vs != nullptr ? vs->pgm_hash : 0, ps_hash, num_indices, num_instances);
    const AmdGpu::Regs& regs = Regs();
    const AmdGpu::BlendControl& blend = regs.blend_control[0];
    if (blend.enable.Value() == 0 || !IsColorBufferValid(regs.color_buffers[0])) {
        return;
    }
    // Factors and function are printed as the guest's register numbers, not Vulkan values. The two
    // fields after z are depth test and depth write, with no separator between them.
    std::string note = fmt::format(
        "\n  blend ps {:08x} idx {}: src {} dst {} func {} z {}{}", static_cast<u32>(ps_hash),
        num_indices, static_cast<u32>(blend.color_src_factor.Value()),
        static_cast<u32>(blend.color_dst_factor.Value()),
        static_cast<u32>(blend.color_func.Value()), regs.depth_control.depth_enable.Value(),
        regs.depth_control.depth_write_enable.Value());
    // Cutting from the end loses the depth flags first and keeps the shader hash and index count.
    if (note.size() > 128) {
        note.resize(128);
    }
    FrameCapture::Note(note.c_str());
}

void Rasterizer::CaptureGuestBuffer(u64 stage_hash, u32 slot, VAddr base, u64 nominal_size) {
    const u64 mapped = memory->ClampRangeSize(base, nominal_size);
    // Read from the backing, so that tracked or GPU-written pages do not fault here.
    std::array<u8, 1024> head{};
    // At most 1024 bytes are copied, while the capture is also told the full clamped size. A
    // mapped range of 65536 bytes gives a 1024-byte head with size 65536; one of 300 bytes leaves
    // the rest of the head zero.
    memory->CopySparseMemory(base, head.data(), std::min<u64>(mapped, head.size()));
    FrameCapture::Buffer(stage_hash, slot, base, head.data(), mapped);
}

// Fills the depth and stencil part of the census. For a pass with a depth target it must run
// before CapturePass, which reads depth_samples to work out the sample path and then formats the
// whole census.
void Rasterizer::CensusDepth(PassCensus::State& census, const VideoCore::Image& image,
                             vk::ImageLayout layout, bool depth_clear, bool register_clear,
                             bool stencil_clear) const {
    const AmdGpu::Regs& regs = Regs();
    const bool stencil_test = regs.depth_control.stencil_enable.Value() != 0;
    census.depth_samples = static_cast<u8>(regs.depth_buffer.NumSamples());
    census.stencil_test = stencil_test;
    census.stencil_write = stencil_test && image.info.props.has_stencil &&
                           !db_desc.desc.view_info.is_storage;
    census.stencil_clear = stencil_clear;
    // A clear the register asks for is named after it; any other came from the HTILE metadata.
    census.depth_clear = !depth_clear      ? PassCensus::DepthClear::None
                         : register_clear ? PassCensus::DepthClear::Register
                                          : PassCensus::DepthClear::Htile;
    census.depth_layout = EnumName(layout);
    census.depth_size = {image.info.size.width, image.info.size.height};
}

// Completes the census with colour, sample and area data, opens the pass in the frame capture, and
// leaves the colour targets for DiagPassBoundary to dump once the pass is over.
void Rasterizer::CapturePass(const GraphicsPipeline* pipeline, const RenderState& state,
                             PassCensus::State& census) {
    const AmdGpu::Regs& regs = Regs();
    const u32 num_colors = std::min<u32>(state.num_color_attachments, 8);
    std::array<const VideoCore::ImageInfo*, 8> colors{};
    for (u32 i = 0; i < num_colors; ++i) {
        if (!cb_descs[i].id) {
            continue;
        }
        VideoCore::Image& image = texture_cache.GetImage(cb_descs[i].id);
        texture_cache.TouchImage(image);
        colors[i] = &image.info;
        // Samples are packed while colors keeps its slots: with targets 0 and 2 bound,
        // color_samples has two entries and colors[1] stays null. Since this appends, the census
        // must arrive with an empty list.
        census.color_samples.push_back(static_cast<u8>(regs.color_buffers[i].NumSamples()));
    }
    const VideoCore::ImageInfo* depth = nullptr;
    if (db_desc.id) {
        VideoCore::Image& image = texture_cache.GetImage(db_desc.id);
        texture_cache.TouchImage(image);
        depth = &image.info;
    }
    census.raster_samples = static_cast<u8>(pipeline->GetGraphicsKey().num_samples);
    // Needs the finished colour loop above and the depth sample count from CensusDepth.
    census.path = PassCensus::ResolveSamplePath(census.color_samples, census.depth_samples,
                                                static_cast<bool>(db_desc.id),
                                                instance.IsAmdMixedAttachmentSamplesSupported(),
                                                instance.IsMixedDepthSamplesSupported());
    census.sample_shading = regs.ps_input_addr.persp_sample_ena.Value() != 0 ||
                            regs.ps_input_addr.linear_sample_ena.Value() != 0;
    census.feedback_loop = attachment_feedback_loop;
    census.area = {state.width, state.height};
    FrameCapture::BeginPass(colors.data(), num_colors, depth, PassCensus::Format(census));
    pass_diagnostics.targets.clear();
    for (u32 i = 0; i < num_colors; ++i) {
        if (cb_descs[i].id) {
            pass_diagnostics.targets.push_back(cb_descs[i].id);
        }
    }
}

void Rasterizer::NoteFrameStart() {
    if (GpuProfiler* profiler = GpuProfiler::Get(); profiler != nullptr) {
        profiler->BeginFrame();
    }
    // fetch_add returns the old value, so adding 1 gives this frame's own number. The count
    // advances even when buffer statistics are off; relaxed order is enough for a plain counter.
    const u64 frame = Ps4Stats::gpu_frames.fetch_add(1, std::memory_order_relaxed) + 1;
    static const bool buffer_stats = [] {
        const char* value = std::getenv("VARDENNE_BUFFER_STATS");
        return value != nullptr && value[0] == '1';
    }();
    if (!buffer_stats) {
        return;
    }
    // Pairs the frame with the scheduler's current tick; the callback lets the lag tracker ask
    // whether a tick is free.
    frame_lag.Note(frame, scheduler.CurrentTick(),
                   [this](u64 tick) { return scheduler.IsFree(tick); });
    // Reports at frames 600, 1200 and so on, about every ten seconds at 60 frames per second.
    if (frame % 600 == 0) {
        std::printf("%s\n", frame_lag.TakeReport().c_str());
    }
}

} // namespace Vulkan
