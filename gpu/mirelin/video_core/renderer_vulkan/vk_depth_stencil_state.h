// Whether a draw really needs its depth-stencil attachment, and which depth and stencil tests
// are in effect, from the guest's depth registers. Shared by the pipeline keys and the
// rasterizer's render state so that both decide alike.
#pragma once

namespace AmdGpu {
union Regs;
}

namespace Vulkan {

struct EffectiveDepthStencilState {
    bool needs_attachment;
    bool depth_test_enable;
    bool depth_write_enable;
    bool depth_bounds_enable;
    bool stencil_test_enable;

    friend bool operator==(const EffectiveDepthStencilState&,
                           const EffectiveDepthStencilState&) = default;
};

[[nodiscard]] EffectiveDepthStencilState GetEffectiveDepthStencilState(const AmdGpu::Regs& regs);

} // namespace Vulkan
