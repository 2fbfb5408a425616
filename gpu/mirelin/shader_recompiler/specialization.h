// The key of one compiled permutation of a guest shader stage: the stage's runtime state, the
// layout of its vertex fetch shader and the properties of its bound descriptors that change the
// generated code. Two equal specializations may share one compiled module.
#pragma once

#include <bitset>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/resource.h"

namespace Shader {

struct VsAttribSpecialization {
    u32 divisor{};
    AmdGpu::NumberClass num_class{};
    AmdGpu::CompMapping dst_select{};

    bool operator==(const VsAttribSpecialization&) const = default;
};

struct BufferSpecialization {
    u32 stride : 14 = 0;
    u32 is_formatted : 1 = 0;
    u32 swizzle_enable : 1 = 0;
    u32 data_format : 6 = 0;
    u32 num_format : 4 = 0;
    u32 index_stride : 2 = 0;
    u32 element_size : 2 = 0;
    AmdGpu::CompMapping dst_select{};
    AmdGpu::NumberConversion num_conversion{};

    // Formats only for formatted access, strides only with swizzling.
    bool operator==(const BufferSpecialization& other) const;
};

struct ImageSpecialization {
    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    bool is_integer = false;
    bool is_storage = false;
    bool is_cube = false;
    bool is_srgb = false;
    bool is_fmask = false;
    bool is_inactive = false;
    AmdGpu::CompMapping dst_select{};
    AmdGpu::NumberConversion num_conversion{};
    u32 num_bindings = 0;

    bool operator==(const ImageSpecialization&) const = default;
};

struct FMaskSpecialization {
    u32 width = 0;
    u32 height = 0;
    ImageSpecialization translation{};
    AmdGpu::CompMapping mapping{};

    bool operator==(const FMaskSpecialization&) const = default;
};

struct SamplerSpecialization {
    u8 force_unnormalized : 1 = 0;
    u8 force_degamma : 1 = 0;

    bool operator==(const SamplerSpecialization& other) const {
        return force_unnormalized == other.force_unnormalized &&
               force_degamma == other.force_degamma;
    }
};

// One valid-descriptor bit per buffer, image and fmask resource (40 + 64 + 64).
inline constexpr u32 MaxStageResources = 168;

struct StageSpecialization {
    static constexpr u32 MaxStageResources = Shader::MaxStageResources;

    const Info* info = nullptr;
    RuntimeInfo runtime_info{};
    std::bitset<MaxStageResources> bitset{};
    std::optional<Gcn::FetchShaderData> fetch_shader_data{};
    boost::container::small_vector<VsAttribSpecialization, 32> vs_attribs;
    boost::container::small_vector<BufferSpecialization, 16> buffers;
    boost::container::small_vector<ImageSpecialization, 16> images;
    boost::container::small_vector<FMaskSpecialization, 8> fmasks;
    boost::container::small_vector<SamplerSpecialization, 16> samplers;
    Backend::Bindings start{};

    // The placeholder: equal to nothing.
    StageSpecialization() = default;
    // The specialization of one stage for the current draw: reads the descriptors through the
    // Info (its user data and flat buffer must be current). The profile is not consulted.
    StageSpecialization(const Info& info, RuntimeInfo runtime_info, const Profile& profile,
                        Backend::Bindings start);

    static ImageSpecialization DescribeImage(const ImageResource& desc, AmdGpu::Image sharp);

    // Not symmetric: the valid-descriptor bits of `other` decide which buffer and image
    // elements are compared. Stored specialization on the left, current one on the right.
    bool operator==(const StageSpecialization& other) const;
};

} // namespace Shader
