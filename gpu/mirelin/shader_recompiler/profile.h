// The host profile: what the Vulkan device offers and which workarounds it needs. Made once by
// the pipeline cache from the device and read by every compile thread. The pipeline cache
// stores it byte for byte and discards its stored shaders when the stored profile differs.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>

#include "common/types.h"

namespace Shader {

struct Profile {
    u32 max_viewport_width{};
    u32 max_viewport_height{};
    u32 max_shared_memory_size{}; // bytes of workgroup memory the device offers
    u32 supported_spirv{};        // SPIR-V version word the back end targets
    u32 subgroup_size{};          // lanes per subgroup
    u32 sparse_page_shift{};      // log2 of the buffer cache's sparse block size
    bool support_int8{};
    bool support_int16{};
    bool support_int64{};
    bool support_float16{};
    bool support_float64{};
    bool supports_denorm_behavior_independence{};
    bool supports_rounding_mode_independence{};
    bool support_fp16_denorm_preserve{};
    bool support_fp16_denorm_flush{};
    bool support_fp16_round_to_zero{};
    bool support_fp32_denorm_preserve{};
    bool support_fp32_denorm_flush{};
    bool support_fp32_round_to_zero{};
    bool support_fp64_denorm_preserve{};
    bool support_fp64_denorm_flush{};
    bool support_fp64_round_to_zero{};
    bool support_fp16_signed_zero_inf_nan_preserve{};
    bool support_fp32_signed_zero_inf_nan_preserve{};
    bool support_fp64_signed_zero_inf_nan_preserve{};
    bool supports_image_load_store_lod{};
    bool supports_native_cube_calc{};
    bool supports_trinary_minmax{};
    bool supports_buffer_fp32_atomic_min_max{};
    bool supports_image_fp32_atomic_min_max{};
    bool supports_buffer_int64_atomics{};
    bool supports_shared_int64_atomics{};
    bool supports_workgroup_explicit_memory_layout{};
    bool supports_amd_shader_explicit_vertex_parameter{};
    bool supports_fragment_shader_barycentric{};
    bool supports_shader_subgroup_clock{};
    bool has_broken_spirv_clamp{};
    bool lower_left_origin_mode{};
    bool needs_manual_interpolation{};
    bool needs_integer_interpolation_fix{};
    bool needs_lds_barriers{};
    bool needs_buffer_offsets{};
    bool needs_unorm_fixup{};
    bool needs_clip_distance_emulation{};
    bool supports_shader_stencil_export{};
    // Storage images may be read without a declared format.
    bool supports_image_read_without_format{};

    // Every field, including flags no translation reads.
    friend bool operator==(const Profile&, const Profile&) = default;

    // A profile read back from the pipeline cache's folder: every flag byte must be 0 or 1.
    // Anything else is refused (an Error line names the byte) and the stored shaders are not used.
    [[nodiscard]] static std::optional<Profile> FromStored(std::span<const u8> bytes);
};

static_assert(std::is_trivially_copyable_v<Profile>);
static_assert(sizeof(Profile) == 64);
static_assert(offsetof(Profile, max_viewport_width) == 0);
static_assert(offsetof(Profile, max_viewport_height) == 4);
static_assert(offsetof(Profile, max_shared_memory_size) == 8);
static_assert(offsetof(Profile, supported_spirv) == 12);
static_assert(offsetof(Profile, subgroup_size) == 16);
static_assert(offsetof(Profile, sparse_page_shift) == 20);
static_assert(offsetof(Profile, support_int8) == 24);
static_assert(offsetof(Profile, support_float64) == 28);
static_assert(offsetof(Profile, support_fp16_denorm_preserve) == 31);
static_assert(offsetof(Profile, support_fp64_signed_zero_inf_nan_preserve) == 42);
static_assert(offsetof(Profile, supports_image_load_store_lod) == 43);
static_assert(offsetof(Profile, supports_shader_subgroup_clock) == 53);
static_assert(offsetof(Profile, has_broken_spirv_clamp) == 54);
static_assert(offsetof(Profile, needs_clip_distance_emulation) == 61);
static_assert(offsetof(Profile, supports_shader_stencil_export) == 62);
static_assert(offsetof(Profile, supports_image_read_without_format) == 63);

} // namespace Shader
