/*
 * Turns a guest sampler descriptor into a Vulkan sampler in two steps. The `Sampler` constructor
 * gathers the device limits and the startup anisotropy setting; `MakeSamplerCreateInfo` then
 * translates filters, clamping, LOD range, bias and border colour within those limits, and the
 * device creates the handle from the result. A custom border colour is stored beside the create
 * info that points to it, so `Chain` has to run again after a copy or a rewrite of `info`.
 */
#include "video_core/texture_cache/sampler.h"

#include <algorithm>

#include "common/assert.h"
#include "shim/ps4_settings.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace VideoCore {

namespace {

bool IsAnisotropic(AmdGpu::Filter filter) {
    return filter == AmdGpu::Filter::AnisoPoint || filter == AmdGpu::Filter::AnisoLinear;
}

// The 14-bit two's complement bias in 1/256 units.
float LodBias(u32 raw) {
    // Shifting bit 13 up to bit 31 and back extends the sign and drops higher bits: 0x3F80 becomes
    // -128, a bias of -0.5.
    const s32 value = static_cast<s32>(raw << 18) >> 18;
    return static_cast<float>(value) / 256.0f;
}

} // namespace

SamplerDeviceCaps SamplerDeviceCaps::From(const Vulkan::Instance& instance) {
    return {
        .anisotropy = instance.IsAnisotropicFilteringSupported(),
        .max_anisotropy = instance.MaxSamplerAnisotropy(),
        .max_lod_bias = instance.MaxSamplerLodBias(),
        .custom_border_color = instance.IsCustomBorderColorSupported(),
    };
}

SamplerCreateInfo::SamplerCreateInfo(const SamplerCreateInfo& other)
    : info{other.info}, custom_border{other.custom_border} {
    // The copied `info` still carries the source's `pNext`, which would dangle once the source is
    // gone; this replaces it with the address of the member just copied.
    Chain();
}

SamplerCreateInfo& SamplerCreateInfo::operator=(const SamplerCreateInfo& other) {
    info = other.info;
    custom_border = other.custom_border;
    Chain();
    return *this;
}

void SamplerCreateInfo::Chain() {
    info.pNext = custom_border ? &*custom_border : nullptr;
}

SamplerCreateInfo MakeSamplerCreateInfo(const SamplerDeviceCaps& caps, int startup_anisotropy,
                                        const AmdGpu::Sampler& sampler,
                                        const std::optional<std::array<float, 4>>& custom_border,
                                        bool is_depth, float extra_lod_bias) {
    using namespace Vulkan::LiverpoolToVK;
    const AmdGpu::Filter mag = sampler.xy_mag_filter.Value();
    const AmdGpu::Filter min = sampler.xy_min_filter.Value();
    const AmdGpu::MipFilter mip = sampler.mip_filter.Value();
    const bool anisotropic_filter = IsAnisotropic(mag) || IsAnisotropic(min);

    // Point minification and samplers without mipmapping keep the guest's look, and depth samplers
    // are left alone; a guest's own anisotropic filter still counts when nothing is forced.
    const bool forced = !is_depth && startup_anisotropy >= 2 && min != AmdGpu::Filter::Point &&
                        mip != AmdGpu::MipFilter::None;
    const float guest_aniso = anisotropic_filter ? sampler.MaxAniso() : 1.0f;
    const bool anisotropy_enable = (anisotropic_filter || forced) && caps.anisotropy;
    float max_anisotropy = 1.0f;
    if (anisotropy_enable) {
        // The larger of setting and guest value wins, then the device limit caps it: a forced 16
        // over a guest 4 on a device that allows 8 gives 8.
        const float wanted =
            std::max(forced ? static_cast<float>(startup_anisotropy) : 1.0f, guest_aniso);
        max_anisotropy = wanted < 1.0f ? 1.0f : std::min(wanted, caps.max_anisotropy);
    }

    SamplerCreateInfo result{};
    vk::BorderColor border = BorderColor(sampler.border_color_type.Value());
    if (border == vk::BorderColor::eFloatCustomEXT) {
        if (caps.custom_border_color && custom_border) {
            vk::SamplerCustomBorderColorCreateInfoEXT border_ci{
                .format = vk::Format::eR32G32B32A32Sfloat,
            };
            border_ci.customBorderColor.float32 = *custom_border;
            result.custom_border = border_ci;
        } else {
            // Without a colour a custom border is no valid sampler, whatever the device offers.
            LOG_WARNING(Render_Vulkan, "Custom border color is not supported, falling back to black");
            border = vk::BorderColor::eFloatOpaqueBlack;
        }
    }

    // Both limits are in 1/256 steps, so 0x180 is level 1.5. A guest range of 2.0 to 1.0 ends up
    // as 2.0 to 2.0 below.
    const float min_lod = static_cast<float>(sampler.min_lod.Value()) / 256.0f;
    const float max_lod = static_cast<float>(sampler.max_lod.Value()) / 256.0f;
    // The extra bias is added before clamping, so the sum stays within what the device accepts.
    result.info = vk::SamplerCreateInfo{
        .magFilter = Filter(mag),
        .minFilter = Filter(min),
        .mipmapMode = MipFilter(mip),
        .addressModeU = ClampMode(sampler.clamp_x.Value()),
        .addressModeV = ClampMode(sampler.clamp_y.Value()),
        .addressModeW = ClampMode(sampler.clamp_z.Value()),
        .mipLodBias = std::clamp(LodBias(sampler.lod_bias.Value()) + extra_lod_bias,
                                 -caps.max_lod_bias, caps.max_lod_bias),
        .anisotropyEnable = anisotropy_enable,
        .maxAnisotropy = max_anisotropy,
        .compareEnable = is_depth,
        .compareOp = DepthCompare(sampler.depth_compare_func.Value()),
        .minLod = min_lod,
        // A guest range with min above max is no valid sampler: the range collapses to min.
        .maxLod = std::max(max_lod, min_lod),
        .borderColor = border,
        .unnormalizedCoordinates = false,
    };
    // Has to follow the assignment above, which replaced the whole `info` and left `pNext` null;
    // earlier chaining would be lost.
    result.Chain();
    return result;
}

Sampler::Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sampler,
                 const std::optional<std::array<float, 4>>& custom_border_color, bool is_depth,
                 float extra_lod_bias) {
    const SamplerCreateInfo create =
        MakeSamplerCreateInfo(SamplerDeviceCaps::From(instance),
                              Ps4Settings::Get().startup_anisotropy, sampler,
                              custom_border_color, is_depth, extra_lod_bias);
    // `create` has to stay alive through this call, because `pNext` may point into it.
    auto [result, made] = instance.GetDevice().createSamplerUnique(create.info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create sampler: {}",
               vk::to_string(result));
    handle = std::move(made);
}

Sampler::~Sampler() = default;

} // namespace VideoCore
