// The rasterizer's draw road: render targets found through a two-level memo, the render-pass
// begin with its own memo (fast-clear consumption, HTILE expansion, attachment layouts), dynamic
// state, and the recording of one direct draw.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shim/ps4_settings.h"
#include "shim/ps4_stats.h"
#include "toggle/toggle.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_depth_stencil_state.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_render_state.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace Vulkan {

namespace {

// Must cover everything PrepareRenderState packs into a colour key: the tag, the colour buffer
// registers and the extent. Put checks no bounds, so a register block that grows needs a larger
// key here.
constexpr u32 ColorKeySize = 68;
constexpr u32 DepthKeySize = 56;
// Colour targets use slots 0 to 7, so depth takes the next one, both in last_targets and in the
// ids and views of a BeginSignature.
constexpr u32 DepthSlot = 8;

// Appends the raw bytes of a value and returns the position after them, so calls chain into a
// packed key. Copying with memcpy lets a 64-bit value land on an unaligned offset.
template <typename T>
u8* Put(u8* at, const T& value) {
    std::memcpy(at, &value, sizeof(T));
    return at + sizeof(T);
}

// Mixes the key eight bytes at a time. A 68-byte key takes nine rounds, the last one with four
// bytes of key and four zero bytes.
u64 HashKey(std::span<const u8> key) {
    u64 h = 0xcbf29ce484222325ULL;
    const std::size_t words = (key.size() + 7) / 8;
    for (std::size_t i = 0; i < words; ++i) {
        u64 w = 0;
        std::memcpy(&w, key.data() + i * 8, std::min<std::size_t>(8, key.size() - i * 8));
        h = (h ^ w) * 0x100000001b3ULL;
        // A multiplication carries only towards the high bits, and the caller keeps just the low
        // six. This shift brings high bits down, so that differences in the upper half of a word
        // can also change the chosen entry.
        h ^= h >> 29;
    }
    return h;
}

// Works for any non-zero alignment, not just powers of two: 240 aligned to 64 is 303 / 64 = 4,
// times 64 = 256.
constexpr u64 AlignUp64(u64 value, u64 align) {
    return (value + align - 1) / align * align;
}

} // namespace

// Decides whether a remembered render state may be reused. A new field that influences
// BeginRenderingFull has to be compared here too, or the memo returns a state built for other
// inputs.
bool Rasterizer::BeginSignature::operator==(const BeginSignature& other) const {
    return std::memcmp(ids.data(), other.ids.data(), sizeof(ids)) == 0 && views == other.views &&
           mrt_mask == other.mrt_mask && num_samples == other.num_samples &&
           color_samples == other.color_samples && motion == other.motion &&
           scene_started == other.scene_started && raster_scaling == other.raster_scaling &&
           upscaler_state == other.upscaler_state && generation == other.generation &&
           depth_control == other.depth_control && depth_valid == other.depth_valid &&
           stencil_valid == other.stencil_valid;
}

// ---- Render targets ----

template <typename MakeDesc>
VideoCore::ImageId Rasterizer::FindTargetMemoized(u32 slot, std::span<const u8> key,
                                                  TargetDesc& target, MakeDesc&& make_desc) {
    // The first level remembers the latest lookup of each slot. The second is a table of 64
    // entries shared by all slots, so a target that moves from one colour slot to another is still
    // found.
    LastTarget& last = last_targets[slot];
    // Read before the lookup, so that the check after FindImage can tell whether the lookup itself
    // changed the registry.
    const u64 generation = texture_cache.RegistryGeneration();
    const bool memo_on = !Ps4Toggle::Disabled(Ps4Toggle::TextureBindingMemo);
    const u32 size = static_cast<u32>(key.size());
    // An entry counts only for the same registry generation, key size and key bytes. The size is
    // compared first, because bytes of a longer earlier key may remain behind a shorter one.
    const auto same = [&](const auto& entry) {
        return entry.generation == generation && entry.key_size == size &&
               std::memcmp(entry.key.data(), key.data(), size) == 0;
    };
    // A hit here does not write target.desc: it relies on the desc still being the one this slot
    // got when the entry was stored.
    if (memo_on && same(last)) {
        // A hit skips FindImage, so the access tick is stamped here to keep the image from looking
        // idle.
        texture_cache.GetImage(last.image_id).tick_accessed_last = scheduler.CurrentTick();
        return last.image_id;
    }
    // Each key has exactly one possible entry. Two keys with the same low six hash bits replace
    // each other, which costs a new lookup but cannot give a wrong image, since the full key is
    // compared.
    TargetMemo& memo = target_memo[HashKey(key) & 63];
    if (memo_on && same(memo)) {
        // The slot's desc may belong to another image at this point, so it is restored together
        // with the id. The entry is then copied to the first level for the next draw.
        target.desc = memo.desc;
        texture_cache.GetImage(memo.image_id).tick_accessed_last = scheduler.CurrentTick();
        std::memcpy(last.key.data(), key.data(), size);
        last.key_size = size;
        last.generation = generation;
        last.image_id = memo.image_id;
        return memo.image_id;
    }
    ++target_lookups;
    target.desc = make_desc();
    const VideoCore::ImageId id = texture_cache.FindImage(target.desc, false);
    // Only a found image is remembered, and only if the registry stayed the same during FindImage.
    // Otherwise the next lookup with this key goes to the cache again.
    if (id && texture_cache.RegistryGeneration() == generation) {
        memo.key.fill(0);
        std::memcpy(memo.key.data(), key.data(), size);
        memo.key_size = size;
        memo.generation = generation;
        memo.image_id = id;
        memo.desc = target.desc;
        last.key = memo.key;
        last.key_size = size;
        last.generation = generation;
        last.image_id = id;
    } else {
        // target.desc was already replaced above, so the slot's older entry would pair its id with
        // the wrong desc. The all-ones generation stops it from matching.
        last.generation = ~u64{0};
    }
    return id;
}

// Leaves the ids and descs of the draw's targets in cb_descs and db_desc, where MakeBeginSignature
// and BeginRenderingFull pick them up. It must therefore run before BeginRendering for each draw.
void Rasterizer::PrepareRenderState(const GraphicsPipeline* pipeline) {
    const AmdGpu::Regs& regs = Regs();
    if (regs.color_control.degamma_enable.Value() != 0) {
        LOG_WARNING(Render_Vulkan, "Color buffers require gamma correction");
    }
    const auto note_target = [&](VideoCore::ImageId id) {
        // The list is never grown past its capacity. A target that does not fit is still touched
        // and flagged as a target below.
        if (bound_images.size() < bound_images.capacity()) {
            bound_images.push_back(id);
        } else {
            LOG_ERROR(Render_Vulkan, "More than {} images bound by one draw; target not tracked",
                      MaxImages);
        }
        VideoCore::Image& image = texture_cache.GetImage(id);
        texture_cache.TouchImage(image);
        image.binding.is_target = 1;
    };

    const u32 mrt_mask = pipeline->GetGraphicsKey().mrt_mask;
    // Counts up to the highest set bit, so gaps are visited too: a mask of 0b101 gives three
    // slots, and slot 1 ends up with an empty id. Slots past the count keep what an earlier draw
    // left in them.
    const u32 slots = static_cast<u32>(std::bit_width(mrt_mask));
    const bool cb_on = regs.color_control.mode.Value() != AmdGpu::ColorControl::OperationMode::Disable;
    for (u32 i = 0; i < slots; ++i) {
        const AmdGpu::ColorBuffer& cb = regs.color_buffers[i];
        TargetDesc& target = cb_descs[i];
        // A slot is used only if colour output is on, its write mask is non-zero, it has an
        // address and a format, and the pipeline writes it.
        const bool takes_part = cb_on && regs.color_target_mask.GetMask(i) != 0 &&
                                cb.base_address != 0 && cb.info.format.Value() != AmdGpu::DataFormat{} &&
                                ((mrt_mask >> i) & 1) != 0;
        if (!takes_part) {
            // Only the id is cleared. The old desc stays, so later code must test the id before it
            // reads the desc.
            target.id = {};
            continue;
        }
        // Starts zeroed, so any bytes the fields do not fill compare equal between draws.
        std::array<u8, ColorKeySize> key{};
        // The leading tag, 1 for colour and 2 for depth, keeps the two kinds of key apart in the
        // shared table.
        u8* at = Put(key.data(), u32{1});
        at = Put(at, cb);
        Put(at, CbExtent(i).raw);
        target.id = FindTargetMemoized(i, key, target, [&] {
            VideoCore::TextureCache::ImageDesc desc{cb, CbExtent(i)};
            desc.type = VideoCore::TextureCache::BindingType::RenderTarget;
            return desc;
        });
        if (target.id) {
            note_target(target.id);
        }
    }

    const EffectiveDepthStencilState ds = GetEffectiveDepthStencilState(regs);
    if (ds.needs_attachment) {
        // The register holds the address in units of 256 bytes. It is widened before the shift so
        // that the top bits survive: 0x01234567 becomes 0x123456700.
        const VAddr htile = VAddr{regs.depth_htile_data_base.address} << 8;
        std::array<u8, DepthKeySize> key{};
        u8* at = Put(key.data(), u32{2});
        at = Put(at, regs.depth_buffer);
        at = Put(at, regs.depth_view.raw);
        // The desc is built from depth_control as well, so a draw that changes only this register
        // must not get the desc of the previous one.
        at = Put(at, regs.depth_control.raw);
        at = Put(at, u64{htile});
        Put(at, DbExtent().raw);
        db_desc.id = FindTargetMemoized(DepthSlot, key, db_desc, [&] {
            VideoCore::TextureCache::ImageDesc desc{regs.depth_buffer, regs.depth_view,
                                                    regs.depth_control, htile, DbExtent(), false};
            desc.type = VideoCore::TextureCache::BindingType::DepthTarget;
            return desc;
        });
        if (db_desc.id) {
            note_target(db_desc.id);
        }
    } else {
        db_desc.id = {};
    }
    // A draw without colour slots reports no colour target: slot 0 would still name an earlier
    // draw's image.
    OnSceneTargets(*this, slots > 0 ? cb_descs[0].id : VideoCore::ImageId{}, db_desc.id,
                   regs.depth_control);
}

// ---- Render-pass begin ----

Rasterizer::BeginSignature Rasterizer::MakeBeginSignature(const GraphicsPipeline* pipeline) const {
    // Gathers the inputs that BeginRendering compares between draws. It reads the targets as they
    // stand now, so its result can differ before and after a full begin.
    const GraphicsPipelineKey& key = pipeline->GetGraphicsKey();
    const AmdGpu::Regs& regs = Regs();
    BeginSignature sig{};
    const u32 slots = static_cast<u32>(std::bit_width(key.mrt_mask));
    for (u32 i = 0; i < slots; ++i) {
        sig.ids[i] = cb_descs[i].id;
        // An empty slot keeps a default view. Copying its leftover desc would make two otherwise
        // equal signatures differ.
        if (sig.ids[i]) {
            sig.views[i] = cb_descs[i].desc.view_info;
        }
        sig.color_samples[i] = key.color_samples[i];
    }
    sig.ids[DepthSlot] = db_desc.id;
    if (db_desc.id) {
        sig.views[DepthSlot] = db_desc.desc.view_info;
    }
    sig.mrt_mask = key.mrt_mask;
    sig.num_samples = key.num_samples;
    sig.motion = key.motion_vectors != 0;
    sig.scene_started = scene_started;
    // Any change in the image registry makes the signature differ and forces a full begin.
    sig.generation = texture_cache.RegistryGeneration();
    // Depth writes and the stencil test influence the attachment layout and the clears, so the
    // whole register takes part.
    sig.depth_control = regs.depth_control.raw;
    sig.depth_valid = regs.depth_buffer.DepthValid();
    sig.stencil_valid = regs.depth_buffer.StencilValid();
    return sig;
}

RenderState Rasterizer::BeginRendering(const GraphicsPipeline* pipeline) {
    // Prints once the hits and misses add up to 262,143, then resets the counters so that each
    // report covers its own interval.
    if (Ps4Stats::enabled && ((begin_memo_hits + begin_memo_misses) & 0x3FFFF) == 0x3FFFF) {
        std::printf("Render state memo: %llu hits, %llu misses; texture sets: %llu hits, %llu "
                    "misses\n",
                    static_cast<unsigned long long>(begin_memo_hits),
                    static_cast<unsigned long long>(begin_memo_misses),
                    static_cast<unsigned long long>(textures.texture_set_hits),
                    static_cast<unsigned long long>(textures.texture_set_misses));
        std::printf("  texture set misses: other key %llu, generation %llu, image check %llu, "
                    "other %llu\n",
                    static_cast<unsigned long long>(textures.texture_set_why[0]),
                    static_cast<unsigned long long>(textures.texture_set_why[1]),
                    static_cast<unsigned long long>(textures.texture_set_why[2]),
                    static_cast<unsigned long long>(textures.texture_set_why[3]));
        std::printf("  scene proxies sampled directly: %llu bindings\n",
                    static_cast<unsigned long long>(proxy_samples));
        begin_memo_hits = begin_memo_misses = 0;
        textures.texture_set_hits = textures.texture_set_misses = 0;
        textures.texture_set_why = {};
        proxy_samples = 0;
    }
    // The census and CapturePass run only in the full path, so a capture must not be served from
    // the memo. Dropping the entry also prevents reuse of a state from before the capture.
    if (Ps4Toggle::Disabled(Ps4Toggle::RenderStateMemo) || FrameCapture::Active()) {
        begin_memo.valid = false;
        return BeginRenderingFull(pipeline);
    }

    const BeginSignature signature = MakeBeginSignature(pipeline);
    const auto& drc = Regs().depth_render_control;
    // Reuse requires that the scheduler is still rendering with the remembered state. The register
    // clears are tested here because the signature does not contain them, and a clear has to go
    // through the full path.
    bool hit = begin_memo.valid && scheduler.IsRenderingWith(begin_memo.state) &&
               drc.depth_clear_enable.Value() == 0 && drc.stencil_clear_enable.Value() == 0 &&
               signature == begin_memo.signature;
    if (hit) {
        // Targets are touched here because a hit skips the full path that would do it. The loop
        // can still cancel the hit: a target that the draw also samples needs a feedback layout,
        // and one marked for rebind must be looked up again.
        for (const VideoCore::ImageId id : signature.ids) {
            if (!id) {
                continue;
            }
            VideoCore::Image& image = texture_cache.GetImage(id);
            texture_cache.TouchImage(image);
            if (image.binding.is_bound || image.binding.needs_rebind) {
                hit = false;
                break;
            }
        }
    }
    if (hit) {
        ++begin_memo_hits;
        // Restores the members that the full path would have set. The feedback flag can simply be
        // false, since a state with a feedback loop is never stored.
        attachment_feedback_loop = false;
        push_data.scene_size = begin_memo.scene_size;
        target_scale = begin_memo.target_scale;
        return begin_memo.state;
    }

    ++begin_memo_misses;
    begin_memo.valid = false;
    const RenderState state = BeginRenderingFull(pipeline);
    // A state that clears is valid for one begin only. Reusing it would wipe what the draws since
    // then have rendered.
    bool clears = state.depth_stencil_attachment.depth_clear ||
                  state.depth_stencil_attachment.stencil_clear;
    for (u32 i = 0; i < state.num_color_attachments; ++i) {
        clears |= state.color_attachments[i].is_clear != 0;
    }
    if (!attachment_feedback_loop && !clears) {
        begin_memo.valid = true;
        // Built again rather than copied from above, because the full begin may have replaced
        // target ids or changed the registry generation.
        begin_memo.signature = MakeBeginSignature(pipeline);
        begin_memo.state = state;
        begin_memo.scene_size = push_data.scene_size;
        begin_memo.target_scale = target_scale;
    }
    return state;
}

// Fills the HTILE range with one fixed word per tile and remembers the address, so later draws
// skip the work. A depth clear fills it again even if the address is already known.
void Rasterizer::ExpandHtile(VAddr address, const VideoCore::Image& image, bool is_depth_clear) {
    if (!is_depth_clear && uncompressed_htiles.contains(address)) {
        return;
    }
    // Each 8x8 pixel tile has a four-byte entry, and both tile counts are rounded up to 64. For
    // 1920x1080 that is 240 to 256 and 135 to 192, so 256 * 192 * 4 = 196,608 bytes per layer.
    const u64 tiles_x = AlignUp64((image.info.size.width + 7) / 8, 64);
    const u64 tiles_y = AlignUp64((image.info.size.height + 7) / 8, 64);
    const u64 layers = std::max<u64>(image.info.resources.layers, 1);
    const u64 size = memory->ClampRangeSize(address, layers * tiles_x * tiles_y * 4);
    // Returning before the insert leaves the address unmarked, so a later draw tries again.
    if (size == 0) {
        return;
    }
    const auto [buffer, offset] =
        buffer_cache.ObtainBuffer(address, static_cast<u32>(size), true, false);
    if (buffer != nullptr) {
        // Vulkan requires the size of a buffer fill to be a multiple of four, so an odd remainder
        // is cut off.
        runtime.FillBuffer(*buffer, offset, size & ~u64{3}, 0x0000000F);
    }
    if (uncompressed_htiles.insert(address).second) {
        std::printf("HTILE: %#llx marked uncompressed, %llu bytes\n",
                    static_cast<unsigned long long>(address), static_cast<unsigned long long>(size));
        std::fflush(stdout);
    }
}

// Builds the state from scratch: finds replaced targets again, moves each attachment to its
// layout, works out the clears and shrinks the render area to fit them all. It also sets the
// feedback flag, needs_barrier, scene_size and target_scale for the steps that follow.
RenderState Rasterizer::BeginRenderingFull(const GraphicsPipeline* pipeline) {
    const GraphicsPipelineKey& key = pipeline->GetGraphicsKey();
    const AmdGpu::Regs& regs = Regs();
    attachment_feedback_loop = false;
    const bool census_on = FrameCapture::Active();
    PassCensus::State census;

    const u32 num_colors = static_cast<u32>(std::bit_width(key.mrt_mask));
    // With the toggle disabled all eight slots are touched, including those still naming images of
    // earlier draws.
    const u32 touched = Ps4Toggle::Disabled(Ps4Toggle::SceneAttachmentsOnly) ? 8 : num_colors;
    for (u32 i = 0; i < touched; ++i) {
        if (cb_descs[i].id) {
            texture_cache.TouchImage(texture_cache.GetImage(cb_descs[i].id));
        }
    }
    if (db_desc.id) {
        texture_cache.TouchImage(texture_cache.GetImage(db_desc.id));
    }
    push_data.scene_size = 0;

    RenderState state{};
    // Width, height and layers start at an upper limit, and each attachment can only lower them. A
    // layer count of 0xFFFF at the end means that there was no attachment.
    state.width = static_cast<u16>(std::min<u32>(instance.GetMaxFramebufferWidth(), 0xFFFF));
    state.height = static_cast<u16>(std::min<u32>(instance.GetMaxFramebufferHeight(), 0xFFFF));
    state.num_layers = 0xFFFF;
    // Counts empty slots too, so that an attachment keeps the index the pipeline writes to.
    state.num_color_attachments = static_cast<u16>(num_colors);

    constexpr auto color_stage = vk::PipelineStageFlagBits2::eColorAttachmentOutput;
    constexpr auto color_access =
        vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite;
    for (u32 i = 0; i < num_colors; ++i) {
        TargetDesc& target = cb_descs[i];
        if (!target.id) {
            continue;
        }
        VideoCore::Image* image = &texture_cache.GetImage(target.id);
        texture_cache.TouchImage(*image);
        // The image was replaced after PrepareRenderState found it. The slot's memo entry is
        // dropped so it cannot return the old id, and the image is fetched again because the
        // pointer still refers to the old one.
        if (image->binding.needs_rebind) {
            last_targets[i].generation = ~u64{0};
            target.id = texture_cache.FindImage(target.desc, false);
            if (!target.id) {
                continue;
            }
            if (bound_images.size() < bound_images.capacity()) {
                bound_images.push_back(target.id);
            }
            image = &texture_cache.GetImage(target.id);
            texture_cache.TouchImage(*image);
        }
        texture_cache.UpdateImage(target.id);
        runtime.SetBackingSamples(image, std::max<u32>(key.color_samples[i], 1), true);
        const VideoCore::ImageView& view = texture_cache.FindRenderTarget(target.id, target.desc);
        const u32 mip = view.info.range.base.level;
        const u32 slice = view.info.range.base.layer;

        const AmdGpu::ColorBuffer& cb = regs.color_buffers[i];
        const VAddr cmask = cb.CmaskAddress();
        // Asked before TouchMeta, which uses up the clear mark. Layers from 32 upwards are never
        // treated as fast-cleared.
        const bool is_clear = slice < 32 && texture_cache.IsMetaCleared(cmask, slice);
        texture_cache.TouchMeta(cmask, slice);

        if (image->binding.is_bound) {
            // The draw samples its own target. A target also bound as a storage image can
            // only have one layout for both uses: GENERAL.
            runtime.FlushBarriers();
            const vk::ImageLayout layout =
                instance.IsAttachmentFeedbackLoopLayoutSupported() && !image->binding.force_general
                    ? vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT
                    : vk::ImageLayout::eGeneral;
            // Barriers are only gathered here, and BeginDrawCommands flushes them before the pass
            // begins. This transition passes no range, while the ordinary one below is limited to
            // the range of the view.
            needs_barrier |= runtime.Transit(image, layout, color_stage, color_access);
            attachment_feedback_loop = true;
        } else {
            needs_barrier |= runtime.Transit(image, vk::ImageLayout::eColorAttachmentOptimal,
                                             color_stage, color_access, target.desc.view_info.range);
        }

        // The render area is the smallest of all attachments at their bound mip: 1920 wide at mip
        // 2 counts as 480, and a tiny mip counts as at least 1.
        state.width = static_cast<u16>(
            std::min<u32>(state.width, std::max<u32>(image->info.size.width >> mip, 1)));
        state.height = static_cast<u16>(
            std::min<u32>(state.height, std::max<u32>(image->info.size.height >> mip, 1)));
        state.num_layers =
            static_cast<u16>(std::min<u32>(state.num_layers, view.info.range.extent.layers));

        RenderAttachment& attachment = state.color_attachments[i];
        attachment.image_view = *view.image_view;
        // Read after the transition, so that the attachment names the layout the image has been
        // moved to.
        attachment.image_layout = image->backing->state.layout;
        if (is_clear) {
            const vk::ClearValue clear = LiverpoolToVK::ColorBufferClearValue(cb);
            // Copies the raw bytes of the colour union, so float and integer formats take the same
            // path.
            std::memcpy(attachment.clear_value.data(), &clear.color, sizeof(attachment.clear_value));
        }
        attachment.is_clear = is_clear ? 1 : 0;
        image->AddUsageAtomic([](auto& usage) { usage.render_target = 1; });
    }

    if (db_desc.id && texture_cache.GetImage(db_desc.id).binding.needs_rebind) {
        // Merged into another image since it was found: found again, like a colour target.
        last_targets[DepthSlot].generation = ~u64{0};
        db_desc.id = texture_cache.FindImage(db_desc.desc, false);
        if (db_desc.id && bound_images.size() < bound_images.capacity()) {
            bound_images.push_back(db_desc.id);
        }
    }
    if (db_desc.id) {
        const VAddr htile = VAddr{regs.depth_htile_data_base.address} << 8;
        const VideoCore::ImageView& view = texture_cache.FindDepthTarget(db_desc.id, db_desc.desc);
        VideoCore::Image* image = &texture_cache.GetImage(db_desc.id);
        texture_cache.TouchImage(*image);
        const u32 slice = view.info.range.base.layer;
        const auto& dc = regs.depth_control;
        const auto& drc = regs.depth_render_control;
        const bool depth_writes = dc.depth_enable.Value() != 0 && dc.depth_write_enable.Value() != 0;
        // The register clear counts only if the depth test and depth writes are both on. The
        // metadata clear is checked separately and needs neither.
        const bool register_clear = drc.depth_clear_enable.Value() != 0 && depth_writes;
        const bool is_depth_clear =
            register_clear || (slice < 32 && texture_cache.IsMetaCleared(htile, slice));
        const bool is_stencil_clear = drc.stencil_clear_enable.Value() != 0;
        // Only a draw that writes depth uses up the clear marks, and it does so for every layer of
        // the view. This follows the is_depth_clear test, which needs the mark intact.
        if (depth_writes) {
            bool consumed = false;
            for (u32 l = 0; l < view.info.range.extent.layers; ++l) {
                consumed |= texture_cache.TouchMeta(htile, slice + l);
            }
            if (consumed) {
                if (const auto extent = texture_cache.HtileReadExtent(htile)) {
                    (void)buffer_cache.ObtainBuffer(htile, *extent, false, false);
                }
            }
        }
        if (htile != 0 && Ps4Settings::Get().htile_expand.load() && depth_writes) {
            ExpandHtile(htile, *image, is_depth_clear);
        }

        // For a depth target the is_storage flag of the view means that the attachment is written.
        const bool write = db_desc.desc.view_info.is_storage;
        vk::ImageLayout layout;
        if (!image->info.props.has_stencil) {
            layout = write ? vk::ImageLayout::eDepthAttachmentOptimal
                           : vk::ImageLayout::eDepthReadOnlyOptimal;
        } else if (dc.stencil_enable.Value() == 0) {
            layout = write ? vk::ImageLayout::eDepthStencilAttachmentOptimal
                           : vk::ImageLayout::eDepthStencilReadOnlyOptimal;
        } else {
            // Even with read-only depth, an enabled stencil test may update stencil values, so
            // that aspect stays writable.
            layout = write ? vk::ImageLayout::eDepthStencilAttachmentOptimal
                           : vk::ImageLayout::eDepthReadOnlyStencilAttachmentOptimal;
        }
        if (census_on) {
            CensusDepth(census, *image, layout, is_depth_clear, register_clear, is_stencil_clear);
        }
        needs_barrier |= runtime.Transit(
            image, layout,
            vk::PipelineStageFlagBits2::eEarlyFragmentTests |
                vk::PipelineStageFlagBits2::eLateFragmentTests,
            vk::AccessFlagBits2::eDepthStencilAttachmentRead |
                vk::AccessFlagBits2::eDepthStencilAttachmentWrite,
            db_desc.desc.view_info.range);

        // Depth uses the full image size, with no mip shift as for colour.
        state.width = static_cast<u16>(std::min<u32>(state.width, image->info.size.width));
        state.height = static_cast<u16>(std::min<u32>(state.height, image->info.size.height));
        state.num_layers =
            static_cast<u16>(std::min<u32>(state.num_layers, view.info.range.extent.layers));

        RenderAttachment& attachment = state.depth_stencil_attachment;
        attachment.image_view = *view.image_view;
        attachment.image_layout = image->backing->state.layout;
        if (regs.depth_buffer.DepthValid()) {
            // The attachment stores clear values as 32-bit words, so the depth float is kept as
            // its bits: 1.0 becomes 0x3F800000.
            attachment.clear_value[0] = is_depth_clear ? std::bit_cast<u32>(regs.depth_clear) : 0;
            attachment.has_depth = true;
            attachment.depth_clear = is_depth_clear;
        }
        if (regs.depth_buffer.StencilValid()) {
            attachment.clear_value[1] = is_stencil_clear ? regs.stencil_clear : 0;
            attachment.has_stencil = true;
            attachment.stencil_clear = is_stencil_clear;
        }
        image->AddUsageAtomic([](auto& usage) { usage.depth_target = 1; });
    }

    target_scale = {1.0f, 1.0f};
    // Without any attachment the marker is still in place. One layer is the smallest count Vulkan
    // accepts for a pass without multiview.
    if (state.num_layers == 0xFFFF) {
        state.num_layers = 1;
    }
    if (census_on) {
        CapturePass(pipeline, state, census);
    }
    return state;
}

// ---- Dynamic state ----

void Rasterizer::UpdateDynamicState(const GraphicsPipeline* pipeline, bool is_indexed) const {
    // Works out the values from the registers and then lets CommitWith record commands through the
    // scheduler. It reads target_scale and attachment_feedback_loop, so it has to come after
    // BeginRendering.
    const DynamicStateLimits limits = DynamicStateLimits::Of(instance);
    DynamicStateInputs inputs;
    inputs.target_scale = target_scale;
    inputs.draw_jitter = draw_jitter;
    inputs.feedback_loop = attachment_feedback_loop;
    inputs.write_masks = pipeline->GetGraphicsKey().write_masks;
    inputs.is_indexed = is_indexed;
    DynamicState& state = scheduler.GetDynamicState();
    UpdateDynamicStateValues(Regs(), limits, inputs, state);
    state.CommitWith(instance.IsDepthBoundsSupported(), instance.IsDynamicColorWriteMaskSupported(),
                     instance.IsAttachmentFeedbackLoopLayoutSupported(),
                     [this](auto&& command) { scheduler.Record(command); });
}

// ---- Recording ----

void Rasterizer::BeginDrawCommands(const GraphicsPipeline* pipeline, const RenderState& state,
                                   bool is_indexed) {
    // Must happen before scheduler.BeginRendering, because Vulkan does not allow image layout
    // transitions inside a dynamic rendering pass.
    if (needs_barrier) {
        runtime.FlushBarriers();
    }
    // Scales push_data in place, so it has to hold fresh, unscaled values for each draw, and the
    // scaling must precede BindResources, which receives them. A scale of 1 changes nothing.
    push_data.xoffset *= target_scale[0];
    push_data.yoffset *= target_scale[1];
    push_data.xscale *= target_scale[0];
    push_data.yscale *= target_scale[1];
    pipeline->BindResources(set_writes, push_data);

    // Reset first, because UpdateDynamicState passes the jitter on to the viewport inputs.
    draw_jitter = {0.0f, 0.0f};
    UpdateDynamicState(pipeline, is_indexed);
    MarkPass(pipeline, state);
    scheduler.BeginRendering(state);
}

void Rasterizer::DrawRecord(const GraphicsPipeline* pipeline, const PreparedDraw* used_prepared,
                            bool is_indexed, u32 index_offset) {
    if (DrawPipe::OnStageB()) {
        FrameCapture::Poll();
        scheduler.PopPendingOperations();
    }
    DiagPassBoundary(false);
    // Set only while targets and resources are being bound, then cleared, so no later code sees
    // the prepared data of this draw.
    bind_prepared = used_prepared;
    PrepareRenderState(pipeline);
    // Offers the draw's inputs to BindResources, which may resolve the vertex and index buffers
    // along the way. The resolved flag, read back after the call, tells whether that still has to
    // be done below.
    draw_inputs = {pipeline, used_prepared, index_offset, is_indexed, true, false};
    const bool ok = BindResources(pipeline);
    bind_prepared = nullptr;
    const bool resolved = draw_inputs.resolved;
    draw_inputs.pending = false;
    // A failed bind skips the draw: the bindings are dropped and no draw command is recorded.
    if (!ok) {
        DropBindings();
        return;
    }
    // Comes after BindResources because it depends on the binding flags of the targets, such as
    // is_bound for a target the draw also samples.
    const RenderState state = BeginRendering(pipeline);
    if (!resolved) {
        ResolveVertexBuffers(pipeline, used_prepared);
        // No draw has been recorded yet, so missing indices can still cancel it.
        if (is_indexed && !ResolveIndexBuffer(index_offset, false)) {
            DropBindings();
            return;
        }
    }
    const AmdGpu::Regs& regs = Regs();
    const auto& fetch = pipeline->GetFetchShader();
    const Shader::Info* vs = pipeline->GetStage(Shader::SwStage::Vertex);
    const auto user_sgpr = [&](s8 sgpr) -> u32 {
        // The user data of the draw's moment: the packet's copy on the recording thread.
        const std::span<const u32> ud = vs != nullptr ? vs->UserData() : std::span<const u32>{};
        // A negative index means that the shader has no such register. That case and an index past
        // the user data both give an offset of 0.
        if (sgpr < 0 || static_cast<u32>(sgpr) >= ud.size()) {
            return 0;
        }
        return ud[static_cast<u32>(sgpr)];
    };
    // A non-zero register offset wins. The shader's user data is consulted only if the register is
    // 0.
    u32 vertex_offset = regs.index_offset;
    if (vertex_offset == 0 && fetch) {
        vertex_offset = user_sgpr(fetch->vertex_offset_sgpr);
    }
    const u32 instance_offset = fetch ? user_sgpr(fetch->instance_offset_sgpr) : 0;
    // An indexed draw reads only the indices it bound.
    const u32 count =
        is_indexed ? std::min(regs.num_indices, index_bind.count) : regs.num_indices;
    // An instance count of 0 is drawn as one instance.
    const u32 instances = std::max<u32>(regs.num_instances.num_instances, 1);

    // A draw without indices whose vertex program sees neither its vertex index nor its base
    // vertex reads vertices vertex_offset .. vertex_offset + count - 1 and nothing else: it
    // may start further into buffers bound for an earlier draw.
    const bool shiftable = !is_indexed && count != 0 && vs != nullptr &&
                           !vs->loads.GetAny(Shader::IR::Attribute::VertexId) &&
                           !vs->loads.GetAny(Shader::IR::Attribute::BaseVertex) &&
                           vertex_offset <= ~u32{0} - count && !FrameCapture::Active();
    // Passes the end of the vertex range, or 0 to forbid a shift. With offset 100 and count 30 it
    // passes 130, and a returned shift of 400 makes the draw start at vertex 500. The range check
    // above keeps the sum from overflowing.
    const u32 vertex_shift = EmitVertexBuffers(shiftable ? vertex_offset + count : 0);
    if (is_indexed) {
        EmitIndexBuffer();
    }
    BeginDrawCommands(pipeline, state, is_indexed);
    const u32 first_vertex = vertex_offset + vertex_shift;
    const vk::Pipeline handle = pipeline->Handle();
    // Decided now, in draw order, because the recorded lambda may run later, when the tracked
    // state has moved on.
    const bool bind = scheduler.GetDynamicState().BindGraphicsPipeline(handle);
    // Captures plain local values by copy, so later changes to the registers or the rasterizer
    // cannot alter this draw.
    scheduler.Record([=](vk::CommandBuffer cmdbuf) {
        if (bind) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
        }
        if (is_indexed) {
            // Vulkan takes a signed vertex offset here, so 0xFFFFFFFF acts as -1. The indexed draw
            // uses the unshifted offset, since EmitVertexBuffers was given 0.
            cmdbuf.drawIndexed(count, instances, 0, static_cast<s32>(vertex_offset),
                               instance_offset);
        } else {
            cmdbuf.draw(count, instances, first_vertex, instance_offset);
        }
    });
    if (FrameCapture::Active()) {
        CaptureDraw(pipeline, count, instances);
    }
    TraceDrawBindings();
    ResetBindings(false);
}

} // namespace Vulkan
