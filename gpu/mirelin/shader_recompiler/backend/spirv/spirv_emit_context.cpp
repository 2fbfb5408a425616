/*
 * Builds the declarations a shader's instructions rely on, before its code is emitted. The
 * constructor chooses the memory model and runs the declaration steps in dependency order,
 * starting with the types and constants whose ids the later steps use. Global variables made
 * through DefineVariable are also collected in the interface list. During emission, Def turns IR
 * operands into ids, reusing an instruction's result or making a constant from those same types.
 */
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

#include <fmt/format.h>

#include "common/assert.h"

namespace Shader::Backend::SPIRV {

EmitContext::EmitContext(const Profile& profile_, const RuntimeInfo& runtime_info_, Info& info_,
                         Bindings& binding_, const IR::Program* program)
    : Sirit::Module(profile_.supported_spirv), info{info_}, runtime_info{runtime_info_},
      profile{profile_}, hw_stage{info_.hw_stage}, sw_stage{info_.sw_stage}, binding{binding_} {
    // Raw 64-bit buffer addresses need the physical addressing model; it goes with the physical
    // pointer type that DefineArithmeticTypes declares under the same flag.
    SetMemoryModel(info.uses_dma ? spv::AddressingModel::PhysicalStorageBuffer64
                                 : spv::AddressingModel::Logical,
                   spv::MemoryModel::GLSL450);
    // Leaves the program hash in the module as a debug string, so a dumped module can be matched
    // to its shader.
    String(fmt::format("{:#x}", info.pgm_hash));
    AddCapability(spv::Capability::Shader);
    // Must stay first: the steps below build on the scalar, vector and constant ids it fills in,
    // which are null until then.
    DefineArithmeticTypes();
    DefinePushDataBlock();
    DefineInputs();
    DefineOutputs();
    DefineSharedMemory();
    DefineBuffers();
    DefineImagesAndSamplers(program);
    DefineFunctions();
}

EmitContext::~EmitContext() = default;

// For an instruction the id is whatever its emitter stored, so the instruction must have been
// emitted before its result is used. Immediates of types without a case, 16-bit ones among them,
// end in the unreachable branch.
Id EmitContext::Def(const IR::Value& value) {
    if (!value.IsImmediate()) {
        return Id{value.Inst()->definition};
    }
    switch (value.Type()) {
    case IR::Type::Void:
        return Id{};
    case IR::Type::U1:
        return value.U1() ? true_value : false_value;
    case IR::Type::U32:
        return ConstU32(value.U32());
    case IR::Type::U64:
        return ConstU64(value.U64());
    case IR::Type::F32:
        return ConstF32(value.F32());
    // F64[1] exists only when info.uses_fp64 is set, so a 64-bit float immediate depends on that
    // flag being right.
    case IR::Type::F64:
        return Constant(F64[1], value.F64());
    case IR::Type::StringLiteral:
        return String(value.StringLiteral());
    default:
        UNREACHABLE_MSG("Immediate type {}", value.Type());
    }
}

Id EmitContext::DefineVariable(Id type, std::optional<spv::BuiltIn> builtin,
                               spv::StorageClass storage_class, std::optional<Id> initializer) {
    const Id pointer_type = TypePointer(storage_class, type);
    const Id variable = AddGlobalVariable(pointer_type, storage_class, initializer);
    if (builtin) {
        Decorate(variable, spv::Decoration::BuiltIn, *builtin);
    }
    // Goes in whatever the storage class, push constants included: from SPIR-V 1.4 on, an entry
    // point lists the global variables it uses, not just inputs and outputs.
    interfaces.push_back(variable);
    return variable;
}

// Scalars come first, since the vectors, constants, pointers and structs are built from them. The
// float types of 16 and 64 bits are declared only when the shader uses them; otherwise their ids
// stay null and must not be used.
void EmitContext::DefineArithmeticTypes() {
    void_id = Name(TypeVoid(), "void_id");
    U1[1] = Name(TypeBool(), "bool_id");
    U8 = Name(TypeUInt(8), "u8_id");
    S8 = Name(TypeSInt(8), "i8_id");
    U16 = Name(TypeUInt(16), "u16_id");
    S16 = Name(TypeSInt(16), "i16_id");
    if (info.uses_fp16) {
        F16[1] = Name(TypeFloat(16), "f16_id");
    }
    if (info.uses_fp64) {
        F64[1] = Name(TypeFloat(64), "f64_id");
    }
    F32[1] = Name(TypeFloat(32), "f32_id");
    S32[1] = Name(TypeSInt(32), "i32_id");
    U32[1] = Name(TypeUInt(32), "u32_id");
    U64 = Name(TypeUInt(64), "u64_id");

    // Starts at 2 because index 1 is the scalar, declared above; SPIR-V has no one-component
    // vectors.
    for (u32 n = 2; n <= 4; ++n) {
        if (info.uses_fp16) {
            F16[n] = Name(TypeVector(F16[1], n), fmt::format("f16vec{}_id", n));
        }
        if (info.uses_fp64) {
            F64[n] = Name(TypeVector(F64[1], n), fmt::format("f64vec{}_id", n));
        }
        F32[n] = Name(TypeVector(F32[1], n), fmt::format("f32vec{}_id", n));
        S32[n] = Name(TypeVector(S32[1], n), fmt::format("i32vec{}_id", n));
        U32[n] = Name(TypeVector(U32[1], n), fmt::format("u32vec{}_id", n));
        U1[n] = Name(TypeVector(U1[1], n), fmt::format("bvec{}_id", n));
    }

    pi_x2 = Constant(F32[1], 6.2831855f);
    true_value = ConstantTrue(U1[1]);
    false_value = ConstantFalse(U1[1]);
    u8_one_value = Constant(U8, 1U);
    u8_zero_value = Constant(U8, 0U);
    u16_zero_value = Constant(U16, 0U);
    u32_one_value = ConstU32(1);
    u32_zero_value = ConstU32(0);
    f32_zero_value = ConstF32(0.0f);
    u64_one_value = ConstU64(1);
    u64_zero_value = ConstU64(0);

    input_f32 = Name(TypePointer(spv::StorageClass::Input, F32[1]), "input_f32");
    input_u32 = Name(TypePointer(spv::StorageClass::Input, U32[1]), "input_u32");
    input_s32 = Name(TypePointer(spv::StorageClass::Input, S32[1]), "input_s32");
    output_f32 = Name(TypePointer(spv::StorageClass::Output, F32[1]), "output_f32");
    output_u32 = Name(TypePointer(spv::StorageClass::Output, U32[1]), "output_u32");
    output_s32 = Name(TypePointer(spv::StorageClass::Output, S32[1]), "output_s32");

    // SPIR-V instructions with two results return a struct: low and high word for a wide multiply,
    // sum and carry for an add. The frexp structs hold the significand first, then the integer
    // exponent.
    full_result_i32x2 = Name(TypeStruct({S32[1], S32[1]}), "full_result_i32x2");
    full_result_u32x2 = Name(TypeStruct({U32[1], U32[1]}), "full_result_u32x2");
    frexp_result_f32 = Name(TypeStruct({F32[1], S32[1]}), "frexp_result_f32");
    if (info.uses_fp64) {
        frexp_result_f64 = Name(TypeStruct({F64[1], S32[1]}), "frexp_result_f64");
    }
    if (info.uses_dma) {
        physical_pointer_type_u32 = Name(
            TypePointer(spv::StorageClass::PhysicalStorageBuffer, U32[1]), "physical_pointer_u32");
    }
}

// Declares the block the shader reads its per-draw values from. Member order gives the index used
// in access chains, and the byte offsets must match what the host writes. The last member ends at
// 124 + 4 = 128 bytes, the push constant size Vulkan guarantees, so another member would exceed
// that minimum.
void EmitContext::DefinePushDataBlock() {
    struct Member {
        std::string_view name;
        Id type;
        u32 offset;
    };
    // The four floats fill bytes 0 to 15, which puts the first four-word vector at 16, the
    // alignment it needs.
    const std::array<Member, 13> members{{
        {"xoffset", F32[1], 0},
        {"yoffset", F32[1], 4},
        {"xscale", F32[1], 8},
        {"yscale", F32[1], 12},
        {"ud_regs0", U32[4], 16},
        {"ud_regs1", U32[4], 32},
        {"ud_regs2", U32[4], 48},
        {"ud_regs3", U32[4], 64},
        {"buf_offsets0", U32[4], 80},
        {"buf_offsets1", U32[4], 96},
        {"buf_offsets2", U32[2], 112},
        {"motion_param", U32[1], 120},
        {"scene_size", U32[1], 124},
    }};
    // Ties the table's order to the PushData indexes: ud_regs0 is entry 4, buf_offsets0 entry 8,
    // motion_param 11 and scene_size 12. Inserting or moving an entry means changing both; the
    // byte offsets are not covered by this check.
    static_assert(PushData::UdRegsIndex == 4 && PushData::BufOffsetIndex == 8 &&
                  PushData::MotionParamIndex == 11 && PushData::SceneSizeIndex == 12);
    std::array<Id, members.size()> types;
    for (std::size_t i = 0; i < members.size(); ++i) {
        types[i] = members[i].type;
    }
    const Id struct_type = TypeStruct(types);
    Name(struct_type, "AuxData");
    Decorate(struct_type, spv::Decoration::Block);
    for (u32 i = 0; i < members.size(); ++i) {
        MemberName(struct_type, i, members[i].name);
        MemberDecorate(struct_type, i, spv::Decoration::Offset, members[i].offset);
    }
    push_data_block = DefineVariable(struct_type, std::nullopt, spv::StorageClass::PushConstant);
    Name(push_data_block, "push_data");
}

} // namespace Shader::Backend::SPIRV
