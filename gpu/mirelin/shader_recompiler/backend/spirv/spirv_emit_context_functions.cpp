// Functions defined once per module and called by the emitters: small-float packing, guest
// address translation through the page table with fault bits, guest memory reads, and the flat
// buffer load.
#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

// Loads one dword from the flat buffer. The offset counts dwords, not bytes, because it directly
// indexes the array of the U32 view. The instructions land in whichever block is currently open,
// so DefineReadConst calls this after opening its fallback block. The assert stops a shader that
// gets here without a flat buffer among its bindings.
Id EmitContext::EmitFlatbufferLoad(Id offset) {
    ASSERT(flatbuf_index < buffers.size() && buffers[flatbuf_index].buffer_type == BufferType::Flatbuf);
    const BufferSpv& view = buffers[flatbuf_index][PointerType::U32];
    const Id pointer = OpAccessChain(view.pointer_type, view.id, u32_zero_value, offset);
    return OpLoad(U32[1], pointer);
}

// Builds a function that packs an f32 into an unsigned float with five exponent bits (bias 15)
// above m mantissa bits, right-aligned in a u32. The denormal and normal encodings are both
// computed without branches and a chain of selects keeps one, so a path's result is dropped when
// the value is outside its range. With m = 6, 1.5 has exponent 0, scales to 96, keeps mantissa 32
// and packs to 15 << 6 | 32 = 0x3E0.
Id EmitContext::DefineFloat32ToUfloatM5(u32 m, std::string_view name) {
    const Id function = OpFunction(U32[1], spv::FunctionControlMask::MaskNone,
                                   TypeFunction(U32[1], {F32[1]}));
    const Id value = OpFunctionParameter(F32[1]);
    AddLabel();
    const Id raw = OpBitcast(U32[1], value);
    const Id exponent = OpISub(S32[1], OpBitcast(S32[1], OpBitFieldUExtract(U32[1], raw, ConstU32(23), ConstU32(8))),
                               ConstS32(127));
    const Id sign = OpShiftRightLogical(U32[1], raw, ConstU32(31));
    // The format has no sign bit, so an input with its sign set counts as zero: -3.0 and -infinity
    // both pack to 0.
    const Id is_zero =
        OpLogicalOr(U1[1], OpIEqual(U1[1], raw, u32_zero_value), OpIEqual(U1[1], sign, u32_one_value));
    const Id is_nan = OpIsNan(U1[1], value);
    const Id is_inf = OpIsInf(U1[1], value);
    // The smallest normal is 2^-14, stored with biased exponent 1, so exponents of -15 and below
    // take the denormal path. An f32 denormal reads as exponent -127 here and rounds to 0 on that
    // path.
    const Id is_denorm = OpSLessThanEqual(U1[1], exponent, ConstS32(-15));
    // Values from 2^16 on do not fit the 5-bit exponent: infinity.
    const Id is_large = OpSGreaterThanEqual(U1[1], exponent, ConstS32(16));

    // Denormal: v * 2^(m + 14), rounded to nearest even.
    const Id denorm_scaled = OpFMul(F32[1], value, ConstF32(static_cast<f32>(1U << (m + 14))));
    const Id denorm_int = OpConvertFToU(U32[1], OpRoundEven(F32[1], denorm_scaled));
    // Rounding can lift the largest denormals to 2^m. Read as bits, that is exponent 1 with
    // mantissa 0, which is exactly the smallest normal.
    const Id denorm_overflow =
        OpINotEqual(U1[1], OpShiftRightLogical(U32[1], denorm_int, ConstU32(m)), u32_zero_value);
    const Id denorm = OpSelect(U32[1], denorm_overflow, ConstU32(1U << m), denorm_int);

    // Normal: round ldexp(v, m - e) to nearest even; a carry into the next power moves the exponent.
    const Id shift = OpISub(S32[1], ConstS32(static_cast<s32>(m)), exponent);
    const Id mantissa_full = OpConvertFToU(U32[1], OpRoundEven(F32[1], OpLdexp(F32[1], value, shift)));
    // mantissa_full still holds the leading one, so for a normal value it runs from 2^m up to 2^(m
    // + 1), and reaching the top means a carry. With m = 6, 1.9999 scales to 127.99, rounds to 128
    // and becomes mantissa 0 with the exponent raised to 1, that is 2.0. The same carry turns
    // 65535 into biased exponent 31 with mantissa 0, the encoding of infinity.
    const Id overflow = OpUGreaterThanEqual(U1[1], mantissa_full, ConstU32(2U << m));
    const Id mantissa = OpBitwiseAnd(
        U32[1], OpSelect(U32[1], overflow, OpShiftRightLogical(U32[1], mantissa_full, u32_one_value), mantissa_full),
        ConstU32((1U << m) - 1));
    const Id biased = OpIAdd(S32[1], OpSelect(S32[1], overflow, OpIAdd(S32[1], exponent, ConstS32(1)), exponent),
                             ConstS32(15));
    const Id normal = OpBitFieldInsert(U32[1], mantissa, OpBitcast(U32[1], biased), ConstU32(m), ConstU32(5));

    const Id infinity = ConstU32(31U << m);
    // The order of these selects sets their priority, since a later one overrides an earlier one.
    // A NaN has exponent 128 and so also passes is_large, which is why its select must follow the
    // infinity ones. Zero comes last so that a set sign bit wins over everything else.
    Id result = OpSelect(U32[1], is_denorm, denorm, normal);
    result = OpSelect(U32[1], is_large, infinity, result);
    result = OpSelect(U32[1], is_inf, infinity, result);
    result = OpSelect(U32[1], is_nan, ConstU32((31U << m) | 1), result);
    result = OpSelect(U32[1], is_zero, u32_zero_value, result);
    OpReturnValue(result);
    OpFunctionEnd();
    return Name(function, name);
}

// The reverse of DefineFloat32ToUfloatM5. Exponent 0 selects the denormal value, 31 selects
// infinity or NaN, and the rest give 2^(exponent - 15) * (1 + mantissa / 2^m). With m = 6, 0x3E0
// splits into exponent 15 and mantissa 32, giving 1 * (1 + 32 / 64) = 1.5.
Id EmitContext::DefineUfloatM5ToFloat32(u32 m, std::string_view name) {
    const Id function = OpFunction(F32[1], spv::FunctionControlMask::MaskNone,
                                   TypeFunction(F32[1], {U32[1]}));
    const Id value = OpFunctionParameter(U32[1]);
    AddLabel();
    const Id exponent = OpBitFieldUExtract(U32[1], value, ConstU32(m), ConstU32(5));
    const Id mantissa = OpBitFieldUExtract(U32[1], value, u32_zero_value, ConstU32(m));
    const Id fraction = OpConvertUToF(F32[1], mantissa);
    const Id denorm = OpSelect(F32[1], OpINotEqual(U1[1], mantissa, u32_zero_value),
                               OpFMul(F32[1], fraction, ConstF32(1.0f / static_cast<f32>(1U << (m + 14)))),
                               f32_zero_value);
    // Places the mantissa under an all-ones f32 exponent: a zero mantissa reads as infinity and a
    // nonzero one as NaN.
    const Id special = OpBitcast(F32[1], OpBitwiseOr(U32[1], mantissa, ConstU32(0x7F800000)));
    const Id k = OpISub(S32[1], OpBitcast(S32[1], exponent), ConstS32(15));
    const Id negative = OpSLessThan(U1[1], k, ConstS32(0));
    // A shift count cannot be negative, so the power is built from |k| and inverted for negative
    // k. Exponent 12 gives k = -3, power 8 and scale 1/8.
    const Id magnitude = OpBitcast(U32[1], OpSelect(S32[1], negative, OpSNegate(S32[1], k), k));
    const Id power = OpConvertUToF(F32[1], OpShiftLeftLogical(U32[1], u32_one_value, magnitude));
    const Id scale = OpSelect(F32[1], negative, OpFDiv(F32[1], ConstF32(1.0f), power), power);
    const Id normal = OpFMul(
        F32[1], scale,
        OpFAdd(F32[1], ConstF32(1.0f), OpFDiv(F32[1], fraction, ConstF32(static_cast<f32>(1U << m)))));
    Id result = OpSelect(F32[1], OpIEqual(U1[1], exponent, ConstU32(31)), special, normal);
    result = OpSelect(F32[1], OpIEqual(U1[1], exponent, u32_zero_value), denorm, result);
    OpReturnValue(result);
    OpFunctionEnd();
    return Name(function, name);
}

// Builds the function that turns a guest address into a host address, or 0 when no host page backs
// it, so callers must test for 0 before dereferencing. The table holds one 64-bit host base per
// page. With a shift of 14, address 0x12345 is page 4 at offset 0x2345, and the result is entry 4
// plus 0x2345.
Id EmitContext::DefineGetBdaPointer() {
    const Id function = OpFunction(U64, spv::FunctionControlMask::MaskNone, TypeFunction(U64, {U64}));
    const Id address = OpFunctionParameter(U64);
    AddLabel();
    const u32 shift = profile.sparse_page_shift;
    const Id page = OpShiftRightLogical(U64, address, ConstU32(shift));
    const Id page32 = OpUConvert(U32[1], page);
    const BufferDefinition& table = buffers[bda_pagetable_index];
    ASSERT(table.buffer_type == BufferType::BdaPagetable);
    const BufferSpv& entries = table[PointerType::U64];
    // A page past the table's end is not resident and reports nothing: the fault bitmap has
    // no bit for it.
    const Id length = OpArrayLength(U32[1], entries.id, 0);
    const Id in_table = OpULessThan(U1[1], page32, length);
    const Id lookup_label = OpLabel();
    const Id after_lookup = OpLabel();
    // Outside the table -> 0; entry 0 -> fault bit and 0; otherwise the host address.
    const Id outside_label = OpLabel();
    OpSelectionMerge(after_lookup, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(in_table, lookup_label, outside_label);

    AddLabel(lookup_label);
    const Id entry = OpLoad(U64, OpAccessChain(entries.pointer_type, entries.id, u32_zero_value, page32));
    const Id missing = OpIEqual(U1[1], entry, u64_zero_value);
    const Id fault_label = OpLabel();
    const Id resident_label = OpLabel();
    const Id after_entry = OpLabel();
    OpSelectionMerge(after_entry, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(missing, fault_label, resident_label);

    AddLabel(fault_label);
    const BufferSpv& bits = buffers[fault_buffer_index][PointerType::U32];
    ASSERT(buffers[fault_buffer_index].buffer_type == BufferType::FaultBuffer);
    // Each u32 of the fault buffer covers 32 pages: page 37 sets bit 5 of word 1. The OR has to be
    // atomic because other invocations may be setting bits in the same word.
    const Id word = OpShiftRightLogical(U32[1], page32, ConstU32(5));
    const Id bit = OpShiftLeftLogical(U32[1], u32_one_value, OpBitwiseAnd(U32[1], page32, ConstU32(31)));
    OpAtomicOr(U32[1], OpAccessChain(bits.pointer_type, bits.id, u32_zero_value, word),
               ConstU32(static_cast<u32>(spv::Scope::Device)), u32_zero_value, bit);
    OpBranch(after_entry);

    AddLabel(resident_label);
    const Id host = OpIAdd(U64, entry, OpBitwiseAnd(U64, address, ConstU64((1ULL << shift) - 1)));
    OpBranch(after_entry);

    AddLabel(after_entry);
    const Id from_table = OpPhi(U64, {u64_zero_value, fault_label, host, resident_label});
    OpBranch(after_lookup);

    AddLabel(outside_label);
    OpBranch(after_lookup);

    AddLabel(after_lookup);
    // The parents of a phi must be the blocks that branch here. The nested selection ends in
    // after_entry, so from_table arrives from that block and not from lookup_label.
    const Id result = OpPhi(U64, {from_table, after_entry, u64_zero_value, outside_label});
    OpReturnValue(result);
    OpFunctionEnd();
    return Name(function, "get_bda_pointer");
}

// Builds the function that reads one dword of guest memory at base plus offset, with base given as
// low and high halves. When get_bda_pointer returns 0, the immediate form reads the flat buffer at
// its extra flat_offset parameter, while the dynamic form has no such parameter and yields 0.
Id EmitContext::DefineReadConst(bool dynamic) {
    const Id function_type = dynamic ? TypeFunction(U32[1], {U32[2], U32[1]})
                                     : TypeFunction(U32[1], {U32[2], U32[1], U32[1]});
    const Id function = OpFunction(U32[1], spv::FunctionControlMask::MaskNone, function_type);
    const Id base = OpFunctionParameter(U32[2]);
    const Id offset = OpFunctionParameter(U32[1]);
    const Id flat_offset = dynamic ? Id{} : OpFunctionParameter(U32[1]);
    AddLabel();
    const Id low = OpUConvert(U64, OpCompositeExtract(U32[1], base, 0));
    const Id high = OpUConvert(U64, OpCompositeExtract(U32[1], base, 1));
    // The offset counts dwords. It is scaled in 32 bits before being widened, so the byte offset
    // wraps at 2^32.
    const Id byte_offset = OpUConvert(U64, OpIMul(U32[1], offset, ConstU32(4)));
    const Id address =
        OpIAdd(U64, OpBitwiseOr(U64, low, OpShiftLeftLogical(U64, high, ConstU32(32))), byte_offset);
    const Id host = OpFunctionCall(U64, get_bda_pointer, address);
    const Id load_label = OpLabel();
    const Id fallback_label = OpLabel();
    const Id merge_label = OpLabel();
    const Id resident = OpINotEqual(U1[1], host, u64_zero_value);
    OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(resident, load_label, fallback_label);

    AddLabel(load_label);
    const Id pointer = OpConvertUToPtr(physical_pointer_type_u32, host);
    // SPIR-V requires loads through physical storage pointers to state their alignment; 4 is that
    // of a dword.
    const Id loaded = OpLoad(U32[1], pointer, spv::MemoryAccessMask::Aligned, {4U});
    OpBranch(merge_label);

    AddLabel(fallback_label);
    const Id fallback = dynamic ? u32_zero_value : EmitFlatbufferLoad(flat_offset);
    OpBranch(merge_label);

    AddLabel(merge_label);
    const Id result = OpPhi(U32[1], {loaded, load_label, fallback, fallback_label});
    OpReturnValue(result);
    OpFunctionEnd();
    return Name(function, dynamic ? "read_const_dynamic" : "read_const");
}

void EmitContext::DefineFunctions() {
    if (info.uses_pack_10_11_11) {
        f32_to_uf11 = DefineFloat32ToUfloatM5(6, "f32_to_uf11");
        f32_to_uf10 = DefineFloat32ToUfloatM5(5, "f32_to_uf10");
    }
    if (info.uses_unpack_10_11_11) {
        uf11_to_f32 = DefineUfloatM5ToFloat32(6, "uf11_to_f32");
        uf10_to_f32 = DefineUfloatM5ToFloat32(5, "uf10_to_f32");
    }
    if (info.uses_dma) {
        // Must run before the two ReadConst definitions, because DefineReadConst emits a call to
        // the id stored here. A shader with either kind of ReadConst therefore needs uses_dma set
        // as well.
        get_bda_pointer = DefineGetBdaPointer();
    }
    if (True(info.readconst_types & ReadConstType::Immediate)) {
        LOG_DEBUG(Render_Recompiler, "Shader {:#x} uses immediate ReadConst", info.pgm_hash);
        read_const = DefineReadConst(false);
    }
    if (True(info.readconst_types & ReadConstType::Dynamic)) {
        LOG_DEBUG(Render_Recompiler, "Shader {:#x} uses dynamic ReadConst", info.pgm_hash);
        read_const_dynamic = DefineReadConst(true);
    }
}

} // namespace Shader::Backend::SPIRV
