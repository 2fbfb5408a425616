/*
 * Turns the guest registers behind a draw into the values a DynamicState holds for Vulkan.
 * UpdateDynamicStateValues is the way in: it runs one helper for viewports and scissors, one for
 * depth and stencil and one for primitive assembly, then sets line width, blending and attachment
 * values itself. The helpers read the registers, fit the results to what DynamicStateLimits says
 * the device accepts, and write them through the setters of the state. Details of a disabled test
 * are not written, so the state keeps what it held for them. Between calls only the warn-once
 * records and the redraw bias, read once from the environment, are kept here.
 */
#include "video_core/renderer_vulkan/vk_render_state.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "common/log.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_depth_stencil_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

namespace {

using AmdGpu::CompareFunc;
using AmdGpu::StencilFunc;

// Edges in pixels, with right and bottom exclusive: ScissorAxis takes the extent as their
// difference. Intersecting scissors that do not overlap leaves right below left, which later
// becomes an extent of 0.
struct Rect {
    s32 left;
    s32 top;
    s32 right;
    s32 bottom;
};

// Keeps the low 16 bits and reads them as signed, so a sum that leaves the 16-bit range wraps
// around: 30000 + 10000 = 40000 becomes 40000 - 65536 = -25536.
s32 Wrap16(s32 value) {
    return static_cast<s16>(static_cast<u16>(value));
}

// Screen, window and generic scissors combined, the window offset applied to the latter two.
Rect CombinedScissor(const AmdGpu::Regs& regs) {
    const auto& ws = regs.window_scissor;
    const bool offset_on = ws.window_offset_disable.Value() == 0;
    const s32 ox = offset_on ? s32{regs.window_offset.window_x_offset.Value()} : 0;
    const s32 oy = offset_on ? s32{regs.window_offset.window_y_offset.Value()} : 0;
    const auto& ss = regs.screen_scissor;
    const auto& gs = regs.generic_scissor;
    Rect r;
    // The largest left and top edges and the smallest right and bottom edges form the
    // intersection. Each offset sum is wrapped before it is compared. With a window offset of -8,
    // a window left edge of 100, a generic one of 0 and a screen one of 0, the candidates are 0,
    // 92 and -8, and 92 wins.
    r.left = std::max({s32{ss.top_left_x.Value()}, Wrap16(s32(ws.top_left_x.Value()) + ox),
                       Wrap16(s32(gs.top_left_x.Value()) + ox)});
    r.top = std::max({s32{ss.top_left_y.Value()}, Wrap16(s32(ws.top_left_y.Value()) + oy),
                      Wrap16(s32(gs.top_left_y.Value()) + oy)});
    r.right = std::min({s32{ss.bottom_right_x.Value()}, Wrap16(s32(ws.bottom_right_x.Value()) + ox),
                        Wrap16(s32(gs.bottom_right_x.Value()) + ox)});
    r.bottom =
        std::min({s32{ss.bottom_right_y.Value()}, Wrap16(s32(ws.bottom_right_y.Value()) + oy),
                  Wrap16(s32(gs.bottom_right_y.Value()) + oy)});
    return r;
}

// One axis of a scissor: offset and extent. The device refuses negative offsets: the offset is
// raised to 0 and the extent shortened to what lies right of (below) it, and offset + extent
// is kept within 32 bits.
std::pair<s32, u32> ScissorAxis(s32 top_left, s32 bottom_right, f32 scale, bool unscaled) {
    s64 offset;
    s64 extent;
    if (unscaled) {
        // The extent already counts from max(top-left, 0).
        offset = std::max(top_left, 0);
        // Crossed edges, such as 10 and 5, give an extent of 0; without the lower limit the
        // negative difference would turn into a huge unsigned extent in the return value.
        extent = std::max<s64>(0, s64{std::max(bottom_right, 0)} - std::max(top_left, 0));
    } else {
        // Both edges are scaled and rounded, and the extent is their difference, so that
        // rectangles sharing an edge still meet after scaling. From 10 to 21 at a scale of 1.5 the
        // edges are 15 and 32 (31.5 rounded up), an extent of 17; a neighbour starting at 21
        // starts at 32 too.
        const s64 a = std::lroundf(static_cast<f32>(top_left) * scale);
        const s64 b = std::lroundf(
            static_cast<f32>(top_left + std::max(bottom_right, 0) - std::max(top_left, 0)) *
            scale);
        offset = a;
        extent = std::max<s64>(0, b - a);
        if (offset < 0) {
            extent = std::max<s64>(0, extent + offset);
            offset = 0;
        }
    }
    // The offset is limited first, since the room left for the extent is measured from it. As the
    // offset lies between 0 and the maximum here, that room cannot be negative.
    constexpr s64 max = std::numeric_limits<s32>::max();
    offset = std::min(offset, max);
    extent = std::min(extent, max - offset);
    return {static_cast<s32>(offset), static_cast<u32>(extent)};
}

// NaN is tested first because std::clamp would hand it back unchanged: its comparisons with NaN
// are all false. Otherwise 1.5 becomes 1.0, or stays 1.5 when the range is unrestricted.
float ClampDepth(float value, float fallback, bool unrestricted) {
    if (std::isnan(value)) {
        return fallback;
    }
    return unrestricted ? value : std::clamp(value, 0.0f, 1.0f);
}

// Builds the viewport and scissor lists in step: a register slot either adds one entry to both or
// is skipped in both, so that entry n of one list belongs to entry n of the other, as Vulkan pairs
// them.
void UpdateViewportScissorState(const AmdGpu::Regs& regs, const DynamicStateLimits& limits,
                                const DynamicStateInputs& in, DynamicState& state) {
    if (regs.polygon_control.enable_window_offset.Value() != 0 && regs.window_offset.raw != 0) {
        LOG_ERROR(Render_Vulkan,
                  "PA_SU_SC_MODE_CNTL.VTX_WINDOW_OFFSET_ENABLE support is not yet implemented.");
    }
    const Rect combined = CombinedScissor(regs);
    const auto& vc = regs.viewport_control;
    const bool zero_to_w = regs.clipper_control.clip_space.Value() == AmdGpu::ClipSpace::ZeroToW;
    // The exact integer path in ScissorAxis is taken only when both axes have a scale of 1.0; a
    // scale on one axis sends both through the rounding path.
    const bool unscaled = in.target_scale[0] == 1.0f && in.target_scale[1] == 1.0f;
    const float bound_min = limits.viewport_bounds[0];
    const float bound_max = limits.viewport_bounds[1];
    const float max_w = static_cast<float>(limits.max_viewport_width);
    const float max_h = static_cast<float>(limits.max_viewport_height);

    Viewports viewports;
    Scissors scissors;
    bool dropped = false;
    for (u32 i = 0; i < 16; ++i) {
        const auto& vp = regs.viewports[i];
        // The raw register decides here, before the enable bit is looked at: a slot with a scale
        // of 0 is skipped even where the disabled scale would have been replaced by 1.0.
        if (vp.xscale == 0.0f) {
            continue;
        }
        // A disabled term is replaced by its neutral value, 1 for a scale and 0 for an offset, so
        // the formulas below need no cases for it.
        const float xscale = vc.xscale_enable.Value() != 0 ? vp.xscale : 1.0f;
        const float xoffset = vc.xoffset_enable.Value() != 0 ? vp.xoffset : 0.0f;
        const float yscale = vc.yscale_enable.Value() != 0 ? vp.yscale : 1.0f;
        const float yoffset = vc.yoffset_enable.Value() != 0 ? vp.yoffset : 0.0f;
        const float zscale = vc.zscale_enable.Value() != 0 ? vp.zscale : 1.0f;
        const float zoffset = vc.zoffset_enable.Value() != 0 ? vp.zoffset : 0.0f;

        vk::Viewport viewport{};
        // With a clip space from 0 to w the near end maps to the offset alone; with one from -w to
        // w it maps to offset minus scale. An offset of 0 with a scale of 1 in the first case, and
        // 0.5 with 0.5 in the second, both give the range 0 to 1.
        viewport.minDepth = ClampDepth(zero_to_w ? zoffset : zoffset - zscale, 0.0f,
                                       limits.depth_range_unrestricted);
        viewport.maxDepth =
            ClampDepth(zoffset + zscale, 1.0f, limits.depth_range_unrestricted);
        // With clipping disabled the guest's x and y transform, the target scale and the jitter
        // are all left out, and the viewport is a fixed area from the origin, as large as the
        // device allows up to 16384. The depth range above still comes from the registers.
        if (regs.IsClipDisabled()) {
            viewport.x = 0.0f;
            viewport.y = 0.0f;
            viewport.width = std::min(max_w, 16384.0f);
            viewport.height = std::min(max_h, 16384.0f);
        } else {
            // The guest gives a centre and a signed half size, Vulkan wants a corner and a full
            // size. A vertical scale of -540 with an offset of 540 gives y = 1080 and a height of
            // -1080, a flipped viewport, which is why a negative height is kept. The jitter is
            // added after scaling and so counts in pixels of the scaled target.
            viewport.x = (xoffset - xscale) * in.target_scale[0] + in.draw_jitter[0];
            viewport.y = (yoffset - yscale) * in.target_scale[1] + in.draw_jitter[1];
            viewport.width = 2.0f * xscale * in.target_scale[0];
            viewport.height = 2.0f * yscale * in.target_scale[1];
        }
        // The device refuses an empty or negative width and any NaN: such a viewport is
        // dropped with its scissor.
        if (!(viewport.width > 0.0f) || std::isnan(viewport.height) ||
            std::isnan(viewport.x) || std::isnan(viewport.y)) {
            dropped = true;
            continue;
        }
        // The size is limited before the position, because the highest position allowed depends on
        // the final size.
        viewport.width = std::min(viewport.width, max_w);
        viewport.height = std::clamp(viewport.height, -max_h, max_h);
        viewport.x = std::clamp(viewport.x, bound_min, bound_max - viewport.width);
        if (viewport.height >= 0.0f) {
            viewport.y = std::clamp(viewport.y, bound_min, bound_max - viewport.height);
        } else {
            // A flipped viewport reaches from y + height up to y, so here the lower bound is what
            // the height moves: with a bound of -32768 and a height of -1080, y may not go below
            // -31688.
            viewport.y = std::clamp(viewport.y, bound_min - viewport.height, bound_max);
        }
        viewports.push_back(viewport);

        Rect rect = combined;
        // The scissor is looked up by the register slot, not by the position in the packed list,
        // so it stays with its own viewport when earlier slots were skipped.
        if (regs.mode_control.vport_scissor_enable.Value() != 0) {
            const auto& vs = regs.viewport_scissors[i];
            rect.left = std::max(rect.left, s32(vs.top_left_x.Value()));
            rect.top = std::max(rect.top, s32(vs.top_left_y.Value()));
            rect.right = std::min(s32(vs.bottom_right_x.Value()), std::max(combined.right, 0));
            rect.bottom =
                std::min(s32(vs.bottom_right_y.Value()), std::max(combined.bottom, 0));
        }
        const auto [x, width] = ScissorAxis(rect.left, rect.right, in.target_scale[0], unscaled);
        const auto [y, height] =
            ScissorAxis(rect.top, rect.bottom, in.target_scale[1], unscaled);
        scissors.push_back(vk::Rect2D{{x, y}, {width, height}});
    }
    // Shared by all calls, so the warning appears once per process; the atomic exchange lets just
    // one thread through. It is reached only after a drop, so ordinary draws leave the flag alone.
    static std::atomic<bool> warned_dropped{false};
    if (dropped && !warned_dropped.exchange(true)) {
        LOG_WARNING(Render_Vulkan,
                    "Viewport with a NaN or non-positive width dropped with its scissor");
    }
    if (viewports.empty()) {
        viewports.push_back(vk::Viewport{-1.0f, -1.0f, 1.0f, 1.0f, 0.0f, 1.0f});
        scissors.clear();
        scissors.push_back(vk::Rect2D{{0, 0}, {1, 1}});
    }
    state.SetViewports({viewports.data(), viewports.size()});
    state.SetScissors({scissors.data(), scissors.size()});
}

// Tells whether one of a face's three stencil outcomes writes the guest's op_val.
// UpdateDepthStencilState picks the face's reference value by the answer.
bool GuestUsesReplaceOp(StencilFunc fail, StencilFunc pass, StencilFunc zfail) {
    return fail == StencilFunc::ReplaceOp || pass == StencilFunc::ReplaceOp ||
           zfail == StencilFunc::ReplaceOp;
}

void UpdateDepthStencilState(const AmdGpu::Regs& regs, const DynamicStateLimits& limits,
                             DynamicState& state) {
    const EffectiveDepthStencilState ds = GetEffectiveDepthStencilState(regs);
    const auto& dc = regs.depth_control;
    const auto& drc = regs.depth_render_control;
    state.SetDepthTestEnabled(ds.depth_test_enable);
    // A draw with the depth clear bit set does not write depth through the ordinary path, even if
    // the effective state would allow it.
    state.SetDepthWriteEnabled(ds.depth_write_enable && drc.depth_clear_enable.Value() == 0);
    if (ds.depth_test_enable) {
        state.SetDepthCompareOp(LiverpoolToVK::CompareOp(dc.depth_func.Value()));
    }

    state.SetDepthBoundsTestEnabled(ds.depth_bounds_enable);
    if (ds.depth_bounds_enable) {
        // Kept in [0, 1] whatever the depth range allows; a minimum above the maximum stays
        // (the test then rejects everything, as the guest asked).
        const float min = ClampDepth(regs.depth_bounds_min, 0.0f, false);
        const float max = ClampDepth(regs.depth_bounds_max, 1.0f, false);
        state.SetDepthBounds(min, max);
    }

    const auto& pc = regs.polygon_control;
    const bool polygon_offset = pc.enable_polygon_offset_front.Value() != 0 ||
                                pc.enable_polygon_offset_back.Value() != 0 ||
                                pc.enable_polygon_offset_para.Value() != 0;
    const float redraw_bias = RedrawDepthBias();
    const CompareFunc func = dc.depth_func.Value();
    // Meant for draws that test against stored depth without writing it and have no polygon offset
    // of their own. The effective write flag is used, not the value masked by the clear bit above,
    // so a clearing draw with writes on does not count as a redraw. A bias of 0 turns this off.
    const bool redraw = !polygon_offset && ds.depth_test_enable && !ds.depth_write_enable &&
                        redraw_bias != 0.0f &&
                        (func == CompareFunc::LessEqual || func == CompareFunc::GreaterEqual);
    state.SetDepthBiasEnabled(polygon_offset || redraw);
    if (polygon_offset) {
        const auto& po = regs.poly_offset;
        // Vulkan has a single bias for both faces, so the front values win when front and back are
        // both enabled.
        const bool front = pc.enable_polygon_offset_front.Value() != 0;
        state.SetDepthBias(front ? po.front_offset : po.back_offset, po.depth_bias,
                           (front ? po.front_scale : po.back_scale) / 16.0f);
    } else if (redraw) {
        // The sign moves the fragment to the side that passes: with the default of 16, LessEqual
        // gets -16 and GreaterEqual gets +16, so surfaces drawn again at nearly the stored depth
        // still pass.
        state.SetDepthBias(func == CompareFunc::LessEqual ? -redraw_bias : redraw_bias, 0.0f,
                           0.0f);
    }

    state.SetStencilTestEnabled(ds.stencil_test_enable);
    // Nothing below is written when the test is off, so a setting that must not depend on the
    // stencil test has to be made before this return.
    if (!ds.stencil_test_enable) {
        return;
    }
    const auto& sc = regs.stencil_control;
    // Without separate back-face state, the front's operations, compare function, reference and
    // masks all serve for the back as well.
    const bool backface = dc.backface_enable.Value() != 0;
    const StencilOps front{
        .fail_op = LiverpoolToVK::StencilOp(sc.stencil_fail_front.Value()),
        .pass_op = LiverpoolToVK::StencilOp(sc.stencil_zpass_front.Value()),
        .depth_fail_op = LiverpoolToVK::StencilOp(sc.stencil_zfail_front.Value()),
        .compare_op = LiverpoolToVK::CompareOp(dc.stencil_ref_func.Value()),
    };
    const StencilOps back =
        backface ? StencilOps{
                       .fail_op = LiverpoolToVK::StencilOp(sc.stencil_fail_back.Value()),
                       .pass_op = LiverpoolToVK::StencilOp(sc.stencil_zpass_back.Value()),
                       .depth_fail_op = LiverpoolToVK::StencilOp(sc.stencil_zfail_back.Value()),
                       .compare_op = LiverpoolToVK::CompareOp(dc.stencil_bf_func.Value()),
                   }
                 : front;
    state.SetStencilOps(front, back);

    const AmdGpu::StencilRefMask f = regs.stencil_ref_front;
    const AmdGpu::StencilRefMask b = backface ? regs.stencil_ref_back : f;
    const bool front_replace =
        GuestUsesReplaceOp(sc.stencil_fail_front.Value(), sc.stencil_zpass_front.Value(),
                           sc.stencil_zfail_front.Value());
    const bool back_replace =
        backface ? GuestUsesReplaceOp(sc.stencil_fail_back.Value(), sc.stencil_zpass_back.Value(),
                                      sc.stencil_zfail_back.Value())
                 : front_replace;
    const CompareFunc back_func = backface ? dc.stencil_bf_func.Value() : dc.stencil_ref_func.Value();
    // Vulkan has one reference per face for both comparing and replacing, while the guest has
    // test_val and op_val. It matters only if the two differ and the comparison reads the
    // reference, which Never and Always do not. With Equal, ReplaceOp, test_val 2 and op_val 1,
    // the reference becomes 1 and the test compares against 1.
    const auto conflicting = [](bool replace, CompareFunc cmp, AmdGpu::StencilRefMask m) {
        return replace && cmp != CompareFunc::Never && cmp != CompareFunc::Always &&
               m.stencil_op_val.Value() != m.stencil_test_val.Value();
    };
    if (conflicting(front_replace, dc.stencil_ref_func.Value(), f) ||
        conflicting(back_replace, back_func, b)) {
        LOG_WARNING(Render_Vulkan, "Stencil test requires test_val while ReplaceOp requires "
                                   "op_val; the stencil test will use op_val");
    }
    state.SetStencilReferences(
        front_replace ? f.stencil_op_val.Value() : f.stencil_test_val.Value(),
        back_replace ? b.stencil_op_val.Value() : b.stencil_test_val.Value());
    // During a stencil clear both write masks are 0, so the draw's stencil operations change
    // nothing; the compare masks below keep their values.
    const bool clearing = regs.depth_render_control.stencil_clear_enable.Value() != 0;
    state.SetStencilWriteMasks(clearing ? 0 : f.stencil_write_mask.Value(),
                               clearing ? 0 : b.stencil_write_mask.Value());
    state.SetStencilCompareMasks(f.stencil_mask.Value(), b.stencil_mask.Value());
}

// Answers false for strips, fans and patch lists. Strips and fans can restart without an extra
// device feature, and UpdatePrimitiveState checks patches separately.
bool IsListTopology(vk::PrimitiveTopology topology) {
    switch (topology) {
    case vk::PrimitiveTopology::ePointList:
    case vk::PrimitiveTopology::eLineList:
    case vk::PrimitiveTopology::eTriangleList:
    case vk::PrimitiveTopology::eLineListWithAdjacency:
    case vk::PrimitiveTopology::eTriangleListWithAdjacency:
        return true;
    default:
        return false;
    }
}

// A restart index the device cannot honour is reported once per value.
void WarnRestartIndex(u32 index) {
    // The set is shared by all callers, hence the lock. The insertion reports whether the value is
    // new, which makes the test and the record a single step.
    static std::mutex mutex;
    static std::unordered_set<u32> seen;
    std::scoped_lock lock{mutex};
    if (seen.insert(index).second) {
        LOG_WARNING(Render_Vulkan,
                    "Primitive restart index {:#x} is not supported; only all ones restarts",
                    index);
    }
}

void UpdatePrimitiveState(const AmdGpu::Regs& regs, const DynamicStateLimits& limits,
                          bool is_indexed, DynamicState& state) {
    using AmdGpu::PrimitiveType;
    const PrimitiveType type = regs.primitive_type;
    bool restart = (regs.enable_primitive_restart & 1) != 0;
    if (restart) {
        const vk::PrimitiveTopology topology = LiverpoolToVK::PrimitiveType(type);
        // Restart on list topologies is an optional Vulkan feature, and the one for patch lists is
        // separate, hence two limits. The second check goes by the guest's primitive type, because
        // IsListTopology does not report patch lists.
        if (IsListTopology(topology) && !limits.list_restart) {
            restart = false;
        }
        if ((type == PrimitiveType::PatchPrimitive || type == PrimitiveType::RectList ||
             type == PrimitiveType::QuadList) &&
            !limits.patch_list_restart) {
            restart = false;
        }
    }
    // Index values matter only to indexed draws. The warning changes nothing else: restart stays
    // enabled.
    if (restart && is_indexed && regs.primitive_restart_index != 0xFFFF &&
        regs.primitive_restart_index != 0xFFFFFFFF) {
        WarnRestartIndex(regs.primitive_restart_index);
    }
    state.SetPrimitiveRestartEnabled(restart);
    // Primitive types that the guest does not cull must ignore the culling bits in the register,
    // which may still be set for other draws.
    state.SetCullMode(LiverpoolToVK::IsPrimitiveCulled(type)
                          ? LiverpoolToVK::CullMode(regs.polygon_control.CullingMode())
                          : vk::CullModeFlagBits::eNone);
    state.SetFrontFace(LiverpoolToVK::FrontFace(regs.polygon_control.front_face.Value()));
    state.SetRasterizerDiscardEnabled(regs.clipper_control.dx_rasterization_kill.Value() != 0);
}

} // namespace

// The environment is read at the first call and the result kept, so later changes to the variable
// have no effect. Unset or empty text gives 16; text that does not start with a number gives 0
// from strtof, which switches the redraw bias off.
float RedrawDepthBias() {
    static const float bias = [] {
        const char* text = std::getenv("VARDENNE_REDRAW_DEPTH_BIAS");
        return text != nullptr && text[0] != '\0' ? std::strtof(text, nullptr) : 16.0f;
    }();
    return bias;
}

// Copies what the state calculation needs, so the helpers work from plain values and never ask the
// Instance.
DynamicStateLimits DynamicStateLimits::Of(const Instance& instance) {
    const vk::PhysicalDeviceLimits& l = instance.GetLimits();
    DynamicStateLimits limits;
    limits.depth_range_unrestricted = instance.IsDepthRangeUnrestrictedSupported();
    limits.list_restart = instance.IsListTopologyRestartSupported();
    limits.patch_list_restart = instance.IsPatchListRestartSupported();
    limits.max_viewport_width = l.maxViewportDimensions[0];
    limits.max_viewport_height = l.maxViewportDimensions[1];
    limits.viewport_bounds = {l.viewportBoundsRange[0], l.viewportBoundsRange[1]};
    limits.line_width_range = {l.lineWidthRange[0], l.lineWidthRange[1]};
    limits.wide_lines = instance.IsWideLinesSupported();
    return limits;
}

// The three helpers write separate parts of the state and do not read each other's results, so
// their order is free. Colour write masks and the feedback loop flag come from the caller's
// inputs, not from the registers.
void UpdateDynamicStateValues(const AmdGpu::Regs& regs, const DynamicStateLimits& limits,
                              const DynamicStateInputs& inputs, DynamicState& state) {
    UpdateViewportScissorState(regs, limits, inputs, state);
    UpdateDepthStencilState(regs, limits, state);
    UpdatePrimitiveState(regs, limits, inputs.is_indexed, state);

    // Without wide lines the device takes 1.0 only.
    const float width = static_cast<float>(regs.line_control.width_fixed_point.Value()) * 0.125f;
    // The register counts in eighths: 8 gives a width of 1.0 and 12 gives 1.5. A width of 0 is
    // raised to the lower end of the device's range.
    state.SetLineWidth(limits.wide_lines ? std::clamp(width, limits.line_width_range[0],
                                                      limits.line_width_range[1])
                                         : 1.0f);

    const auto& bc = regs.blend_constants;
    state.SetBlendConstants({bc.red, bc.green, bc.blue, bc.alpha});
    state.SetColorWriteMasks(inputs.write_masks);
    state.SetAttachmentFeedbackLoopEnabled(inputs.feedback_loop);
}

} // namespace Vulkan
