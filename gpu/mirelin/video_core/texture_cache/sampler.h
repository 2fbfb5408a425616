// Vulkan samplers made from guest sampler descriptors. The create info is made by a pure
// function of the descriptor and what the device offers, so it can be checked on its own.
#pragma once

#include <array>
#include <optional>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
} // namespace Vulkan

namespace VideoCore {

// What the device offers samplers.
struct SamplerDeviceCaps {
    bool anisotropy = false; // the samplerAnisotropy feature
    float max_anisotropy = 1.0f;
    float max_lod_bias = 0.0f;
    bool custom_border_color = false;

    static SamplerDeviceCaps From(const Vulkan::Instance& instance);
};

// A sampler create info with the custom border colour it may chain. Copying keeps the chain
// pointing at the copy's own border colour.
struct SamplerCreateInfo {
    SamplerCreateInfo() = default;
    SamplerCreateInfo(const SamplerCreateInfo& other);
    SamplerCreateInfo& operator=(const SamplerCreateInfo& other);

    vk::SamplerCreateInfo info{};
    std::optional<vk::SamplerCustomBorderColorCreateInfoEXT> custom_border{};

    // Points the create info at the custom border colour, when there is one.
    void Chain();
};

// The create info for a guest sampler. `startup_anisotropy` is the anisotropy setting as it was
// at start (2 or more forces anisotropic filtering on mipmapped, filtered colour samplers).
SamplerCreateInfo MakeSamplerCreateInfo(const SamplerDeviceCaps& caps, int startup_anisotropy,
                                        const AmdGpu::Sampler& sampler,
                                        const std::optional<std::array<float, 4>>& custom_border,
                                        bool is_depth, float extra_lod_bias);

class Sampler {
public:
    Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sampler,
            const std::optional<std::array<float, 4>>& custom_border_color, bool is_depth,
            float extra_lod_bias = 0.0f);
    ~Sampler();

    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;
    Sampler(Sampler&&) noexcept = default;
    Sampler& operator=(Sampler&&) noexcept = default;

    vk::Sampler Handle() const noexcept {
        return *handle;
    }

    std::size_t lru_id = 0;
    vk::UniqueSampler handle;
};

} // namespace VideoCore
