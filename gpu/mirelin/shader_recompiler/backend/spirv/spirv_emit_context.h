// The state of one SPIR-V emission: the module being built, the ids of every type, constant,
// variable and helper function the instruction emitters need, and the records that map IR
// resource handles to SPIR-V variables. One context per program, used by one thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <boost/container/small_vector.hpp>
#include <spirv_builder/module.h>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

using Sirit::Id;

// Element n-1 is the type with n components (element 0 the scalar).
class VectorIds {
public:
    [[nodiscard]] Id& operator[](u32 components) {
        return ids[components - 1];
    }
    [[nodiscard]] const Id& operator[](u32 components) const {
        return ids[components - 1];
    }
    [[nodiscard]] Id& Get(u32 components) {
        return ids[components - 1];
    }
    [[nodiscard]] const Id& Get(u32 components) const {
        return ids[components - 1];
    }

private:
    std::array<Id, 4> ids{};
};

// Views of one storage buffer, by element type.
enum class PointerType : u32 { U8, U16, U32, F32, U64, F64, NumAlias };
// Offsets of a buffer's start, by access width.
enum class PointerSize : u32 { B8, B16, B32, B64, NumClass };

struct BufferSpv {
    Id id;
    Id pointer_type;
};

struct BufferDefinition {
    u32 binding{};
    BufferType buffer_type{};
    std::array<Id, static_cast<u32>(PointerSize::NumClass)> offsets{};
    std::array<BufferSpv, static_cast<u32>(PointerType::NumAlias)> aliases{};

    [[nodiscard]] const BufferSpv& operator[](PointerType alias) const {
        return aliases[static_cast<u32>(alias)];
    }
    [[nodiscard]] BufferSpv& operator[](PointerType alias) {
        return aliases[static_cast<u32>(alias)];
    }
};

struct TextureDefinition {
    const VectorIds* data_types{};
    Id id;
    Id sampled_type;
    Id image_type;
    AmdGpu::ImageType view_type{};
    bool is_integer{};
    bool is_storage{};
    MipStorageFallbackMode mip_fallback_mode{};
    u32 levels{}; // images in the binding's array (the per-level fallback), else 1
};

struct SpirvAttribute {
    union {
        Id id;
        std::array<Id, 3> id_array;
    };
    Id pointer_type;
    Id component_type;
    u32 num_components{};
    bool is_integer{};
    bool is_loaded{};
    bool is_array{};

    SpirvAttribute() : id_array{} {}
};

class EmitContext final : public Sirit::Module {
public:
    // Builds the module's declarations. The four arguments must outlive the context; the
    // binding counters are advanced by the resource declarations.
    // `program`, when given, is looked at before the images are declared: storage images it
    // reads get a declared format on hosts that cannot read without one.
    explicit EmitContext(const Profile& profile, const RuntimeInfo& runtime_info, Info& info,
                         Bindings& binding, const IR::Program* program = nullptr);
    ~EmitContext();

    EmitContext(const EmitContext&) = delete;
    EmitContext& operator=(const EmitContext&) = delete;

    // The id of an IR value: an instruction's definition, or a constant for an immediate.
    [[nodiscard]] Id Def(const IR::Value& value);

    // A global variable of a pointer to `type` in `storage_class`, decorated BuiltIn when given,
    // added to the interface list.
    Id DefineVariable(Id type, std::optional<spv::BuiltIn> builtin, spv::StorageClass storage_class,
                      std::optional<Id> initializer = std::nullopt);

    // Typed constants.
    [[nodiscard]] Id ConstU32(u32 value) {
        return Constant(U32[1], value);
    }
    [[nodiscard]] Id ConstF32(f32 value) {
        return Constant(F32[1], value);
    }
    [[nodiscard]] Id ConstS32(s32 value) {
        return Constant(S32[1], value);
    }
    [[nodiscard]] Id ConstU64(u64 value) {
        return Constant(U64, value);
    }

    Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    HwStage hw_stage;
    SwStage sw_stage;

    Id last_label;

    Id void_id;
    Id U8;
    Id S8;
    Id U16;
    Id S16;
    Id U64;
    VectorIds F16;
    VectorIds F32;
    VectorIds F64;
    VectorIds S32;
    VectorIds U32;
    VectorIds U1;

    Id full_result_i32x2;
    Id full_result_u32x2;
    Id frexp_result_f32;
    Id frexp_result_f64;

    Id pi_x2;

    Id true_value;
    Id false_value;
    Id u8_one_value;
    Id u8_zero_value;
    Id u16_zero_value;
    Id u32_one_value;
    Id u32_zero_value;
    Id f32_zero_value;
    Id u64_one_value;
    Id u64_zero_value;

    Id shared_u16;
    Id shared_u32;
    Id shared_u64;

    Id input_u32;
    Id input_f32;
    Id input_s32;
    Id output_u32;
    Id output_f32;
    Id output_s32;

    Id gl_in;

    boost::container::small_vector<Id, 16> interfaces;

    Id output_position;
    Id output_point_size;
    Id output_layer;
    Id output_viewport_index;
    Id primitive_id;
    Id vertex_index;
    Id instance_id;
    Id push_data_block;
    Id base_vertex;
    Id base_instance;
    Id frag_coord;
    Id front_facing;
    Id frag_depth;
    Id stencil_ref;
    Id sample_mask;
    Id sample_mask_in;
    Id helper_invocation;
    Id sample_index;
    Id clip_distances;
    Id cull_distances;
    Id patch_vertices;
    Id output_tess_level_outer;
    Id output_tess_level_inner;
    Id tess_coord;
    std::array<Id, 30> patches{};

    Id workgroup_id;
    Id num_workgroups_id;
    Id workgroup_index_id;
    Id local_invocation_id;
    Id local_invocation_index;
    Id invocation_id;
    Id subgroup_local_invocation_id;
    Id subgroup_lt_mask;
    Id image_u32;
    Id image_f32;

    Id shared_memory_u16;
    Id shared_memory_u32;
    Id shared_memory_u64;
    Id shared_memory_u16_type;
    Id shared_memory_u32_type;
    Id shared_memory_u64_type;
    // Elements of each workgroup view that guest addresses may reach; one spare element after
    // them takes every address past the end.
    u32 shared_u16_elements{};
    u32 shared_u32_elements{};
    u32 shared_u64_elements{};

    Id bary_coord;
    Id bary_coord_smooth;
    Id bary_coord_smooth_centroid;
    Id bary_coord_smooth_sample;
    Id bary_coord_pull_model;
    Id bary_coord_nopersp;
    Id bary_coord_nopersp_sample;

    Bindings& binding;
    boost::container::small_vector<Id, 16> buf_type_ids;
    boost::container::small_vector<BufferDefinition, 16> buffers;
    boost::container::small_vector<TextureDefinition, 8> images;
    boost::container::small_vector<Id, 4> samplers;

    // Label of a block -> label of the SPIR-V block in which its code ends.
    std::unordered_map<u32, Id> first_to_last_label_map;

    std::size_t flatbuf_index{};
    std::size_t bda_pagetable_index{};
    std::size_t fault_buffer_index{};

    Id physical_pointer_type_u32;
    Id sampler_type;
    Id sampler_pointer_type;
    Id input_attr_array;
    Id output_attr_array;

    std::array<SpirvAttribute, 32> input_params{};
    std::array<SpirvAttribute, 32> output_params{};
    std::array<SpirvAttribute, 8> frag_outputs{};

    // Sizes of the tessellation arrays as declared: attributes per vertex of the input and
    // output arrays, and output control points (0 where there is no such array).
    u32 tess_input_attrs{};
    u32 tess_input_vertices{};
    u32 tess_output_attrs{};
    u32 tess_output_vertices{};
    // Written once per shader: emulated clip distances beyond the fourth are dropped.
    bool warned_clip_distance_overflow{};

    Id uf11_to_f32;
    Id f32_to_uf11;
    Id uf10_to_f32;
    Id f32_to_uf10;
    Id get_bda_pointer;
    Id read_const;
    Id read_const_dynamic;

    // Run by the stage prologue: they emit instructions into the entry function.
    // Loads the three per-vertex values of every per-vertex fragment input (AMD hosts).
    void DefineAmdPerVertexAttribs();
    // workgroup_index_id = x + y * nx + z * nx * ny.
    void DefineWorkgroupIndex();
    // Each guest buffer's start offset below the host's alignment, from the push block.
    void DefineBufferProperties();

    // Element `offset` of the flat buffer's u32 view, loaded in the current block.
    [[nodiscard]] Id EmitFlatbufferLoad(Id offset);

    // A generic attribute record: u32 for Uint, s32 for Sint, f32 otherwise.
    [[nodiscard]] SpirvAttribute GetAttributeInfo(AmdGpu::NumberFormat format, Id id,
                                                  u32 num_components, bool output);

private:
    void DefineArithmeticTypes();
    void DefinePushDataBlock();
    void DefineInputs();
    void DefineOutputs();
    void DefineVertexBlock();
    void DefineSharedMemory();
    void DefineBuffers();
    void DefineImagesAndSamplers(const IR::Program* program);
    void DefineFunctions();
    Id DefineFloat32ToUfloatM5(u32 mantissa_bits, std::string_view name);
    Id DefineUfloatM5ToFloat32(u32 mantissa_bits, std::string_view name);
    Id DefineGetBdaPointer();
    Id DefineReadConst(bool dynamic);

    // An Input or Output variable at a location, named.
    Id DefineLocation(Id type, spv::StorageClass storage_class, u32 location, std::string_view name);
    // One storage-buffer view of the given element type.
    BufferSpv DefineBuffer(bool is_written, bool is_coherent, PointerType view, BufferType type,
                           u32 buffer_number);

    // Runtime arrays and their block structures, decorated once, by view.
    std::array<std::pair<Id, Id>, static_cast<u32>(PointerType::NumAlias)> buffer_struct_types{};
};

} // namespace Shader::Backend::SPIRV
