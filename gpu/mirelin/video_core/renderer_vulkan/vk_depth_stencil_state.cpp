/*
 * Reduces the guest's depth and stencil registers to five flags, from the registers alone and
 * without stored state. A depth or stencil plane counts only when it has a read address and a
 * usable format. From that follows whether depth, stencil, depth bounds or a forced maintenance
 * pass could affect the result, and one such reason is enough to need the attachment. The test
 * flags come from the same intermediate values, so none of them is set while the attachment is
 * reported as unneeded.
 */
#include "video_core/renderer_vulkan/vk_depth_stencil_state.h"

#include "video_core/amdgpu/regs.h"

namespace Vulkan {

EffectiveDepthStencilState GetEffectiveDepthStencilState(const AmdGpu::Regs& regs) {
    using AmdGpu::CompareFunc;
    using AmdGpu::StencilFunc;
    const auto& db = regs.depth_buffer;
    const auto& ctl = regs.depth_control;

    const bool depth_valid =
        db.z_read_base != 0 && db.z_info.format.Value() != AmdGpu::DepthBuffer::ZFormat::Invalid;
    const bool stencil_valid =
        db.stencil_read_base != 0 &&
        db.stencil_info.format.Value() == AmdGpu::DepthBuffer::StencilFormat::Stencil8;

    const bool depth_enabled = ctl.depth_enable.Value() != 0 && depth_valid;
    const bool depth_writes = depth_enabled && ctl.depth_write_enable.Value() != 0;
    const CompareFunc depth_func = ctl.depth_func.Value();
    // Without writes, the test matters only if its outcome changes colour: fragments can fail and
    // lose colour, or can pass while colour on pass is disabled. Always with no writes and both
    // colour controls 0 gives false.
    const bool depth_matters =
        depth_enabled &&
        (depth_writes ||
         (depth_func != CompareFunc::Always && ctl.enable_color_writes_on_depth_fail.Value() == 0) ||
         (depth_func != CompareFunc::Never && ctl.disable_color_writes_on_depth_pass.Value() != 0));
    const bool depth_bounds = depth_valid && ctl.depth_bounds_enable.Value() != 0;

    const bool stencil_enabled = ctl.stencil_enable.Value() != 0 && stencil_valid;
    const bool backface = ctl.backface_enable.Value() != 0;
    // The back-face function counts only with backface_enable set; otherwise its register may hold
    // stale values.
    const bool can_reject = ctl.stencil_ref_func.Value() != CompareFunc::Always ||
                            (backface && ctl.stencil_bf_func.Value() != CompareFunc::Always);
    const auto& ops = regs.stencil_control;
    const bool front_ops = ops.stencil_fail_front.Value() != StencilFunc::Keep ||
                           ops.stencil_zpass_front.Value() != StencilFunc::Keep ||
                           ops.stencil_zfail_front.Value() != StencilFunc::Keep;
    const bool back_ops = ops.stencil_fail_back.Value() != StencilFunc::Keep ||
                          ops.stencil_zpass_back.Value() != StencilFunc::Keep ||
                          ops.stencil_zfail_back.Value() != StencilFunc::Keep;
    // A face modifies stencil only with a non-zero write mask and an operation other than Keep.
    const bool can_write =
        (regs.stencil_ref_front.stencil_write_mask.Value() != 0 && front_ops) ||
        (backface && regs.stencil_ref_back.stencil_write_mask.Value() != 0 && back_ops);
    const bool stencil_matters = stencil_enabled && (can_write || can_reject);

    const auto& over = regs.depth_render_override;
    // These overrides need the attachment even when the depth test is off.
    const bool depth_maintenance =
        depth_valid && over.force_z_valid.Value() != 0 &&
        (over.force_z_dirty.Value() != 0 ||
         regs.depth_render_control.resummarize_enable.Value() != 0 ||
         over.force_z_limit_summ.Value() != 0);
    const bool stencil_maintenance = stencil_valid && over.force_stencil_valid.Value() != 0 &&
                                     over.force_stencil_dirty.Value() != 0;

    EffectiveDepthStencilState state{};
    state.needs_attachment = depth_matters || stencil_matters || depth_maintenance ||
                             stencil_maintenance || depth_bounds;
    // Stencil alone can make the attachment necessary; an enabled Always test without writes is
    // then still reported as enabled.
    state.depth_test_enable = depth_enabled && state.needs_attachment;
    state.depth_write_enable = depth_writes;
    state.depth_bounds_enable = depth_bounds;
    state.stencil_test_enable = stencil_matters;
    return state;
}

} // namespace Vulkan
