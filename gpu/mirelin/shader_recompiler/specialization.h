// The draw-time facts that change the code generated for one shader stage. Two specializations
// that compare equal may share one compiled module; everything else about the descriptors
// (addresses, sizes, extents, most sampler state) is left out so that it never forces a new one.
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

    friend bool operator==(const VsAttribSpecialization&, const VsAttribSpecialization&) = default;
};

struct BufferSpecialization {
    u32 stride : 14 {};
    u32 is_formatted : 1 {};
    u32 swizzle_enable : 1 {};
    u32 data_format : 6 {};
    u32 num_format : 4 {};
    u32 index_stride : 2 {};
    u32 element_size : 2 {};
    AmdGpu::CompMapping dst_select{};
    AmdGpu::NumberConversion num_conversion{};

    // The format fields only when formatted, the swizzle fields only when swizzled.
    friend bool operator==(const BufferSpecialization& a, const BufferSpecialization& b);
};

struct ImageSpecialization {
    AmdGpu::ImageType type{AmdGpu::ImageType::Color2D};
    bool is_integer{};
    bool is_storage{};
    bool is_cube{};
    bool is_srgb{};
    bool is_fmask{};
    bool is_inactive{};
    AmdGpu::CompMapping dst_select{};
    // Uint and Sint differ in the module (the sampled type must match the view's format).
    AmdGpu::NumberClass num_class{};
    AmdGpu::NumberConversion num_conversion{};
    u32 num_bindings{};
    // The remapped data and number formats (data << 8 | number) of a storage image whose module
    // declares its format: atomic images, and written images on a host that cannot read storage
    // images without a format. 0 otherwise.
    u32 storage_format{};

    friend bool operator==(const ImageSpecialization&, const ImageSpecialization&) = default;
};

struct FMaskSpecialization {
    u32 width{};
    u32 height{};
    ImageSpecialization translation{};
    AmdGpu::CompMapping mapping{};

    friend bool operator==(const FMaskSpecialization&, const FMaskSpecialization&) = default;
};

struct SamplerSpecialization {
    u8 force_unnormalized : 1 {};
    u8 force_degamma : 1 {};

    friend bool operator==(const SamplerSpecialization& a, const SamplerSpecialization& b) {
        return a.force_unnormalized == b.force_unnormalized && a.force_degamma == b.force_degamma;
    }
};

struct StageSpecialization {
    static constexpr std::size_t MaxStageResources = 40 + 64 + 64;

    const Info* info{};
    RuntimeInfo runtime_info{};
    std::bitset<MaxStageResources> bitset{};
    std::optional<Gcn::FetchShaderData> fetch_shader_data{};
    boost::container::small_vector<VsAttribSpecialization, 32> vs_attribs;
    boost::container::small_vector<BufferSpecialization, 16> buffers;
    boost::container::small_vector<ImageSpecialization, 16> images;
    boost::container::small_vector<FMaskSpecialization, 8> fmasks;
    boost::container::small_vector<SamplerSpecialization, 16> samplers;
    Backend::Bindings start{};

    // A placeholder: no Info, equal to nothing.
    StageSpecialization() = default;
    // The specialization of one stage for the current draw: the Info's user data and flat buffer
    // (or this thread's snapshots) must be current.
    StageSpecialization(const Info& info, RuntimeInfo runtime_info, const Profile& profile,
                        Backend::Bindings start);

    // `storage_format_matters`: the module declares the storage format of a written image.
    static ImageSpecialization DescribeImage(const ImageResource& desc, const AmdGpu::Image& sharp,
                                             bool storage_format_matters = false);

    // Not symmetric: the valid-descriptor bits of `other` choose the compared elements. The
    // permutation search keeps the stored specialization on the left.
    bool operator==(const StageSpecialization& other) const;
};

// What one stage's specialization is made from, as read for a draw: the binding start, the fetch
// shader (its address and bytes) and every descriptor the specialization reads, as raw words.
// Of a vertex buffer's descriptor its base address and, of its record count, whether it is zero
// are left out: no specialization reads more of them. Two draws of one Info with equal inputs
// have equal specializations, so a draw whose inputs match the kept ones may take the kept
// draw's specialization without making it again. Vertex and pixel stages only (the others read
// more memory than descriptors).
class StageInputs {
public:
    // Whether the draw `info` is pointed at, from binding `start`, has the kept inputs.
    [[nodiscard]] bool Match(const Info& info, Backend::Bindings start) const;
    // Keeps the inputs of the draw `info` is pointed at, whose specialization `spec` was just
    // made; a stage whose inputs cannot be kept leaves none, and every later Match fails.
    void Keep(const Info& info, const StageSpecialization& spec);

private:
    using Words = boost::container::small_vector<u32, 64>;
    // The descriptors' words of the draw `info` is pointed at, its vertex buffers read with
    // `fetch`'s attributes.
    static void Read(const Info& info, const std::optional<Gcn::FetchShaderData>& fetch,
                     Words& out);

    bool valid = false;
    Backend::Bindings start{};
    VAddr fetch_code = 0;
    std::vector<u8> fetch_bytes;
    std::optional<Gcn::FetchShaderData> fetch;
    Words words;
};

} // namespace Shader
