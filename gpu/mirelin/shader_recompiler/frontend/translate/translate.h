// Translation of decoded GCN instructions into IR, one control-flow block at a time. The guest's
// register file (scalar and vector registers, SCC, VCC, EXEC, M0) is expressed as IR register
// reads and writes; SSA form is built later by the passes.
//
// The translator dispatches each instruction on its category to the translation of that
// category. Operands are read and written through the operand layer below, which applies the
// input and output modifiers. An instruction, or an operand, that has no translation is logged
// and marks the program as failed (`Info::translation_failed`); translation goes on so that the
// recompiler entry can list every such problem of a program before it stops. Internal invariants
// end the process through the assertion path.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {
struct Info;
struct Profile;
} // namespace Shader

namespace Shader::Gcn {

// Complementing of the scalar logical operations: of the second operand before the operation,
// or of the result.
enum class NegateMode : u32 {
    None = 0,
    Src1 = 1,
    Result = 2,
};

// Comparisons of the scalar compare instructions.
enum class ConditionOp : u32 {
    F = 0,
    EQ = 1,
    LG = 2,
    GT = 3,
    GE = 4,
    LT = 5,
    LE = 6,
    TRU = 7,
    U = 8,
};

// Operations of the data-share atomics.
enum class AtomicOp : u32 {
    Swap = 0,
    CmpSwap = 1,
    Add = 2,
    Sub = 3,
    Smin = 4,
    Umin = 5,
    Smax = 6,
    Umax = 7,
    And = 8,
    Or = 9,
    Xor = 10,
    Inc = 11,
    Dec = 12,
    FCmpSwap = 13,
    Fmin = 14,
    Fmax = 15,
};

// "No register": what UdRegFromShOffset gives for the offset 0.
inline constexpr u8 NoUdReg = 255;

// The user-data scalar register (0 to 15) that an indirect draw's register offset names for a
// vertex-capable hardware stage; NoUdReg for the offset 0. Any other offset ends the run.
[[nodiscard]] u8 UdRegFromShOffset(u16 offset, HwStage stage);

// The number of the highest set bit of a U32 or U64, counted from the top bit, or 0xFFFFFFFF when
// no bit is set (S_FLBIT_I32_B32, S_FLBIT_I32_B64, V_FFBH_U32).
[[nodiscard]] IR::U32 FirstHighBit(IR::IREmitter& ir, const IR::Value& value, bool is_64);

// The common part of sampling and gathering: the image (at scalar register `image_reg`, eight
// registers or four with r128) and sampler (`sampler_reg`) handles, the flags, and the raw
// address registers from `addr_reg` on, those the instruction does not use given as 0.0. Returns
// the four-component sample, or the single compare result of a depth-compare sample.
[[nodiscard]] IR::Value EmitImageSample(IR::IREmitter& ir, const GcnInst& inst, u32 image_reg,
                                        u32 sampler_reg, const InstOperand& addr_reg, bool gather,
                                        u32 pc);

// The number format of a 16-bit (compressed) export format; other formats end the run.
[[nodiscard]] AmdGpu::NumberFormat NumberFormatCompressed(AmdGpu::ShaderExportFormat format);

// The components of `mask` that a 32-bit export format writes; other formats end the run.
[[nodiscard]] u32 MaskFromExportFormat(u32 mask, AmdGpu::ShaderExportFormat format);

// One component of a position export: Position0 as it is, the extra position vectors to the
// system outputs the vertex stage's runtime info assigns to their components.
void ExportPosition(IR::IREmitter& ir, const HwVertexRuntimeInfo& vs_info, bool tess_emulated,
                    IR::Attribute attribute, u32 comp, const IR::F32& value);

class Translator {
public:
    // Number of input vector registers whose barycentric attribute is recorded.
    static constexpr u32 NumInterpVgprs = 16;

    Translator(Info& info, const RuntimeInfo& runtime_info, const Profile& profile);

    // Translates the instructions of one graph block, which start at byte offset `pc`, into the
    // given empty IR block, and sets the block's branch condition from `cond` (evaluated after
    // the block's instructions) unless it is False or True. An empty span leaves the block
    // untouched.
    void Translate(IR::Block* block, u32 pc, IR::Condition cond, std::span<const GcnInst> inst_list);

    // Dispatches one instruction on its category.
    void TranslateInstruction(const GcnInst& inst);

    // Reports an instruction that its category does not translate: an error line, and the
    // program is marked as failed. Nothing is emitted for it.
    void LogMissingOpcode(const GcnInst& inst);

    // The category translations.
    void EmitScalarAlu(const GcnInst& inst);
    void EmitSOPC(const GcnInst& inst);
    void EmitSOPK(const GcnInst& inst);
    void EmitScalarMemory(const GcnInst& inst);
    void EmitVectorAlu(const GcnInst& inst);
    void EmitVectorMemory(const GcnInst& inst);
    void EmitFlowControl(const GcnInst& inst);
    void EmitDataShare(const GcnInst& inst);
    void EmitVectorInterpolation(const GcnInst& inst);
    void EmitExport(const GcnInst& inst);
    // The call of the fetch shader (S_SWAPPC_B64 in a vertex, export or local program).
    void EmitFetch(const GcnInst& inst);

    // The stage's start-up state, put before everything the program's first block holds. Runs
    // after every block has been translated, so that it sees the fetch shader's data.
    void EmitPrologue(IR::Block* first_block);

    // Operand reads. T picks the form: GetSrc U32 or F32; GetSrc16 U32 (zero- or, with
    // is_signed, sign-extended) or F32 (an F16 half widened); GetSrc64 U64 or F64; GetSrcPk a
    // pair of U32 (zero- or sign-extended halves) or F32. Constants are never narrowed: a
    // 16-bit or packed read of a constant uses its 32-bit value.
    template <typename T = IR::U32>
    [[nodiscard]] T GetSrc(const InstOperand& operand);
    template <typename T = IR::U32>
    [[nodiscard]] T GetSrc16(const InstOperand& operand, bool is_signed = false);
    template <typename T = IR::U64>
    [[nodiscard]] T GetSrc64(const InstOperand& operand);
    template <typename T = IR::U32>
    [[nodiscard]] std::pair<T, T> GetSrcPk(const InstOperand& operand, bool is_signed = false);
    // A source of the mixed-precision multiply-add.
    [[nodiscard]] IR::F32 GetSrcMix(const InstOperand& operand);

    // Operand writes. Float values get the destination's output multiplier and clamp; U32
    // values are written as they are (SetDst16 and SetDstPk clamp them to 16 bits with clamp).
    void SetDst(const InstOperand& operand, const IR::U32F32& value);
    void SetDst64(const InstOperand& operand, const IR::U64F64& value);
    // Writes the low or (op_sel) high half of the destination register; the other half stays.
    void SetDst16(const InstOperand& operand, const IR::U32F32& value, bool is_signed = false);
    void SetDstPk(const InstOperand& operand, const std::pair<IR::U32, IR::U32>& value,
                  bool is_signed = false);
    void SetDstPk(const InstOperand& operand, const std::pair<IR::F32, IR::F32>& value);

    // The vector register that stands in for the local-data-share dword at `offset`; each
    // distinct offset gets its own register above those the program allocates.
    [[nodiscard]] IR::VectorReg GetScratchVgpr(u32 offset);

    // Byte offset of the instruction after the one being (or last) translated.
    [[nodiscard]] u32 Pc() const noexcept {
        return pc;
    }
    // For a fragment program: the barycentric attribute in each input vector register
    // (RenderTarget0 for none).
    [[nodiscard]] const std::array<IR::Attribute, NumInterpVgprs>& VgprToInterp() const noexcept {
        return vgpr_to_interp;
    }

protected:
    void EmitFragmentPrologue();
    void EmitVertexPrologue();

    // Scalar ALU families.
    void S_ADD_U32(const GcnInst& inst);
    void S_SUB_U32(const GcnInst& inst);
    void S_ADD_I32(const GcnInst& inst);
    void S_SUB_I32(const GcnInst& inst);
    void S_ADDC_U32(const GcnInst& inst);
    void S_SUBB_U32(const GcnInst& inst);
    void S_MIN_U32(bool is_signed, const GcnInst& inst);
    void S_MAX_U32(bool is_signed, const GcnInst& inst);
    void S_CSELECT_B32(const GcnInst& inst);
    void S_CSELECT_B64(const GcnInst& inst);
    void S_AND_B32(NegateMode negate, const GcnInst& inst);
    void S_AND_B64(NegateMode negate, const GcnInst& inst);
    void S_OR_B32(const GcnInst& inst);
    void S_OR_B64(NegateMode negate, bool is_xor, const GcnInst& inst);
    void S_XOR_B32(const GcnInst& inst);
    void S_NOT_B32(const GcnInst& inst);
    void S_NOT_B64(const GcnInst& inst);
    void S_LSHL_B32(const GcnInst& inst);
    void S_LSHL_B64(const GcnInst& inst);
    void S_LSHR_B32(const GcnInst& inst);
    void S_ASHR_I32(const GcnInst& inst);
    void S_ASHR_I64(const GcnInst& inst);
    void S_BFM_B32(const GcnInst& inst);
    void S_MUL_I32(const GcnInst& inst);
    void S_BFE(const GcnInst& inst, bool is_signed);
    void S_ABSDIFF_I32(const GcnInst& inst);
    void S_ABS_I32(const GcnInst& inst);
    void S_MOV(const GcnInst& inst);
    void S_MOV_B64(const GcnInst& inst);
    void S_BREV_B32(const GcnInst& inst);
    void S_BCNT1_I32_B32(const GcnInst& inst);
    void S_BCNT1_I32_B64(const GcnInst& inst);
    void S_FF1_I32_B32(const GcnInst& inst);
    void S_FF1_I32_B64(const GcnInst& inst);
    void S_FLBIT_I32_B32(const GcnInst& inst);
    void S_FLBIT_I32_B64(const GcnInst& inst);
    void S_BITSET_B32(const GcnInst& inst, u32 bit_value);
    void S_BITSET_B64(const GcnInst& inst, u32 bit_value);
    void S_SAVEEXEC_B64(NegateMode negate, bool is_or, const GcnInst& inst);
    void S_CMP(ConditionOp op, bool is_signed, const GcnInst& inst);
    void S_BITCMP(bool compare_mode, u32 bits, const GcnInst& inst);
    void S_MOVK(const GcnInst& inst, bool is_conditional);
    void S_CMPK(ConditionOp op, bool is_signed, const GcnInst& inst);
    void S_ADDK_I32(const GcnInst& inst);
    void S_MULK_I32(const GcnInst& inst);
    [[nodiscard]] IR::U32 SopkImmediate(const GcnInst& inst);
    [[nodiscard]] IR::U32 ShiftCount64(const InstOperand& operand);
    void SetSccNonZero(const IR::U32& result);
    void SetSccNonZero64(const IR::U64& result);
    void SetSccSignedAddOverflow(const IR::U32& a, const IR::U32& b, const IR::U32& result);

    // Data share and lanes.
    void DS_OP(const GcnInst& inst, AtomicOp op, bool returns);
    void DS_OP64(const GcnInst& inst, AtomicOp op, bool returns);
    void DS_CMPST(int bit_size, bool returns, const GcnInst& inst);
    void DS_WRITE(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst);
    void DS_READ(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst);
    void DS_SWIZZLE_B32(const GcnInst& inst);
    void DS_APPEND(const GcnInst& inst);
    void DS_CONSUME(const GcnInst& inst);
    void V_READFIRSTLANE_B32(const GcnInst& inst);
    void V_READLANE_B32(const GcnInst& inst);
    void V_WRITELANE_B32(const GcnInst& inst);
    [[nodiscard]] IR::U32 DsAddress(const GcnInst& inst, u32 offset);
    [[nodiscard]] IR::Value SharedAtomic(AtomicOp op, const IR::U32& address, const IR::Value& data, bool gds);
    [[nodiscard]] u32 FragmentScratchOffset(const GcnInst& inst, int bit_size, bool is_pair);
    void SetDsResult(IR::VectorReg reg, int bit_size, const IR::Value& value);
    [[nodiscard]] IR::U32 GdsCounterOffset(const GcnInst& inst);

    // Vector ALU: floating point.
    [[nodiscard]] IR::F32 ClampInfToMax(const IR::F32& value);
    [[nodiscard]] IR::F32 FPMulLegacy(const IR::F32& a, const IR::F32& b);
    [[nodiscard]] IR::F32 SelectCubeResult(const IR::F32& x, const IR::F32& y, const IR::F32& z,
                                           const IR::F32& x_res, const IR::F32& y_res, const IR::F32& z_res);
    void V_ADD_F32(const GcnInst& inst);
    void V_SUB_F32(const GcnInst& inst);
    void V_SUBREV_F32(const GcnInst& inst);
    void V_MUL_F32(const GcnInst& inst);
    void V_MUL_LEGACY_F32(const GcnInst& inst);
    void V_MIN_F32(const GcnInst& inst, bool is_legacy);
    void V_MAX_F32(const GcnInst& inst, bool is_legacy);
    void V_ADD_F64(const GcnInst& inst);
    void V_MUL_F64(const GcnInst& inst);
    void V_MIN_F64(const GcnInst& inst);
    void V_MAX_F64(const GcnInst& inst);
    void V_LDEXP_F32(const GcnInst& inst);
    void V_F16_ARITH(const GcnInst& inst);
    void V_MAC_F32(bool is_legacy, const GcnInst& inst);
    void V_MADMK_F32(const GcnInst& inst);
    void V_MAD_F32(bool is_legacy, const GcnInst& inst);
    void V_FMA_F32(const GcnInst& inst);
    void V_FMA_F64(const GcnInst& inst);
    void V_MIN3_F32(const GcnInst& inst);
    void V_MAX3_F32(const GcnInst& inst);
    void V_MED3_F32(const GcnInst& inst);
    void V_EXP_F32(const GcnInst& inst);
    void V_LOG_F32(const GcnInst& inst);
    void V_RCP_F32(const GcnInst& inst);
    void V_RCP_F64(const GcnInst& inst);
    void V_RSQ_F32(const GcnInst& inst);
    void V_SQRT_F32(const GcnInst& inst);
    void V_SIN_F32(const GcnInst& inst);
    void V_COS_F32(const GcnInst& inst);
    void V_FRACT_F32(const GcnInst& inst);
    void V_FRACT_F64(const GcnInst& inst);
    void V_TRUNC_F32(const GcnInst& inst);
    void V_TRUNC_F64(const GcnInst& inst);
    void V_CEIL_F32(const GcnInst& inst);
    void V_RNDNE_F32(const GcnInst& inst);
    void V_FLOOR_F32(const GcnInst& inst);
    void V_FLOOR_F64(const GcnInst& inst);
    void V_FREXP_MANT_F32(const GcnInst& inst);
    void V_FREXP_MANT_F64(const GcnInst& inst);
    void V_FREXP_EXP_I32_F32(const GcnInst& inst);
    void V_FREXP_EXP_I32_F64(const GcnInst& inst);
    void V_RCP_LEGACY_F32(const GcnInst& inst);
    void V_CUBEID_F32(const GcnInst& inst);
    void V_CUBESC_F32(const GcnInst& inst);
    void V_CUBETC_F32(const GcnInst& inst);
    void V_CUBEMA_F32(const GcnInst& inst);
    void V_MAD_MIX(const GcnInst& inst);

    // Vector ALU: integer, bit, carry, select and compare.
    [[nodiscard]] IR::U32 GetCarryIn(const GcnInst& inst);
    void SetCarryOut(const GcnInst& inst, const IR::U1& carry);
    void SubtractWithBorrow(const GcnInst& inst, bool reversed);
    [[nodiscard]] IR::U32 Low24(const IR::U32& value, bool is_signed);
    void AlignBits(const GcnInst& inst, bool bytes);
    void WriteCompareMask(const GcnInst& inst, const IR::U1& condition, bool set_exec);
    [[nodiscard]] IR::U1 CompareFloat(ConditionOp op, bool ordered, const IR::Value& a, const IR::Value& b);
    [[nodiscard]] IR::U1 CompareInteger(ConditionOp op, bool is_signed, const IR::Value& a, const IR::Value& b);
    void V_ADD_I32(const GcnInst& inst);
    void V_SUB_I32(const GcnInst& inst);
    void V_SUBREV_I32(const GcnInst& inst);
    void V_ADDC_U32(const GcnInst& inst);
    void V_SUBB_U32(const GcnInst& inst);
    void V_SUBBREV_U32(const GcnInst& inst);
    void V_MUL_LO_U32(const GcnInst& inst);
    void V_MUL_HI_U32(bool is_signed, const GcnInst& inst);
    void V_MUL_I32_I24(const GcnInst& inst, bool is_signed);
    void V_MAD_I32_I24(const GcnInst& inst, bool is_signed);
    void V_MAD_U64_U32(const GcnInst& inst);
    void V_ADD3_U32(const GcnInst& inst);
    void V_SHIFT_B32(const GcnInst& inst);
    void V_SHIFT_B64(const GcnInst& inst);
    void V_SHIFT_B16(const GcnInst& inst);
    void V_LSHL_ADD_U32(const GcnInst& inst);
    void V_ADD_LSHL_U32(const GcnInst& inst);
    void V_LSHL_OR_B32(const GcnInst& inst);
    void V_AND_B32(const GcnInst& inst);
    void V_OR_B32(bool is_xor, const GcnInst& inst);
    void V_NOT_B32(const GcnInst& inst);
    void V_AND_OR_B32(const GcnInst& inst);
    void V_OR3_B32(const GcnInst& inst);
    void V_BFM_B32(const GcnInst& inst);
    void V_BFE_U32(bool is_signed, const GcnInst& inst);
    void V_BFI_B32(const GcnInst& inst);
    void V_ALIGNBIT_B32(const GcnInst& inst);
    void V_ALIGNBYTE_B32(const GcnInst& inst);
    void V_BCNT_U32_B32(const GcnInst& inst);
    void V_MBCNT_U32_B32(bool is_high, const GcnInst& inst);
    void V_BFREV_B32(const GcnInst& inst);
    void V_FFBL_B32(const GcnInst& inst);
    void V_FFBH_U32(const GcnInst& inst);
    void V_FFBH_I32(const GcnInst& inst);
    void V_MIN_I32(const GcnInst& inst);
    void V_MIN_U32(const GcnInst& inst);
    void V_MAX_U32(bool is_signed, const GcnInst& inst);
    void V_MIN3_U32(bool is_signed, const GcnInst& inst);
    void V_MAX3_U32(bool is_signed, const GcnInst& inst);
    void V_MED3_U32(bool is_signed, const GcnInst& inst);
    void V_SAD_U32(const GcnInst& inst);
    void V_CNDMASK_B32(const GcnInst& inst);
    void V_CMP_F32(ConditionOp op, bool ordered, bool set_exec, const GcnInst& inst);
    void V_CMP_F64(ConditionOp op, bool ordered, bool set_exec, const GcnInst& inst);
    void V_CMP_U32(ConditionOp op, bool is_signed, bool set_exec, const GcnInst& inst);
    void V_CMP_U64(ConditionOp op, bool is_signed, bool set_exec, const GcnInst& inst);
    void V_CMP_CLASS_F32(const GcnInst& inst);

    // Vector ALU: moves, conversions and packed operations.
    [[nodiscard]] IR::U32 VMovRelSHelper(u32 base, const IR::U32& m0);
    void VMovRelDHelper(u32 base, const IR::U32& value, const IR::U32& m0);
    void V_MOV(const GcnInst& inst);
    void V_MOVRELS_B32(const GcnInst& inst);
    void V_MOVRELD_B32(const GcnInst& inst);
    void V_MOVRELSD_B32(const GcnInst& inst);
    void V_CVT(const GcnInst& inst);
    void V_CVT_F32_UBYTE(u32 index, const GcnInst& inst);
    void V_CVT_F16_F32(const GcnInst& inst);
    void V_CVT_F32_F16(const GcnInst& inst);
    void V_CVT_OFF_F32_I4(const GcnInst& inst);
    void V_CVT_PK(const GcnInst& inst);
    void V_CVT_PK_U8_F32(const GcnInst& inst);
    void V_PK(const GcnInst& inst);

    // Vector memory: buffers. The typed flags: the instruction carries its own format (TBUFFER),
    // or the descriptor's format applies (the FORMAT forms); neither for raw accesses.
    void BUFFER_LOAD(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed, const GcnInst& inst,
                     u32 scalar_width = 32, bool is_signed = false);
    void BUFFER_STORE(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed, const GcnInst& inst,
                      u32 scalar_width = 32);
    template <typename T>
    void BUFFER_ATOMIC(AtomicOp op, const GcnInst& inst);
    [[nodiscard]] IR::BufferInstInfo BufferFlags(const GcnInst& inst, bool typed, bool inst_typed);
    [[nodiscard]] IR::Value BufferAddress(const GcnInst& inst);
    [[nodiscard]] IR::Value BufferResource(const GcnInst& inst);

    // Vector memory: images.
    void IMAGE_SAMPLE(const GcnInst& inst);
    void IMAGE_GATHER(const GcnInst& inst);
    void IMAGE_GET_LOD(const GcnInst& inst);
    void IMAGE_GET_RESINFO(const GcnInst& inst);
    void IMAGE_LOAD(bool has_mip, const GcnInst& inst);
    void IMAGE_STORE(bool has_mip, const GcnInst& inst);
    void IMAGE_ATOMIC(AtomicOp op, const GcnInst& inst);

    // Exports.
    void ExportRenderTarget(const GcnInst& inst);
    void ExportDepth(const GcnInst& inst);
    [[nodiscard]] std::array<IR::F32, 4> ExportComponents(const GcnInst& inst,
                                                          AmdGpu::ShaderExportFormat format,
                                                          u32 mask, bool depth);

    // Interpolation.
    void V_INTERP_P1_F32(const GcnInst& inst);
    void V_INTERP_P2_F32(const GcnInst& inst);
    void V_INTERP_MOV_F32(const GcnInst& inst);

    // Scalar flow control.
    void S_GETPC_B64(const GcnInst& inst);
    void S_BARRIER();
    void S_SENDMSG(const GcnInst& inst);

    // Scalar memory.
    void S_LOAD_DWORD(int num_dwords, const GcnInst& inst);
    void S_BUFFER_LOAD_DWORD(int num_dwords, const GcnInst& inst);
    void S_MEMTIME(const GcnInst& inst);
    [[nodiscard]] IR::U32 ScalarLoadOffset(const GcnInst& inst);
    [[nodiscard]] IR::U32 OffsetPlus(const IR::U32& offset, u32 i);
    void SetLoadResult(const GcnInst& inst, u32 i, const IR::U32& value);

    // Reports an operand the operand layer cannot read or write in the way asked (`access`,
    // such as "read as F32"), like a missing opcode: an error line naming the instruction,
    // and the program is marked as failed. The caller goes on with a placeholder.
    void LogUnsupportedOperand(const InstOperand& operand, std::string_view access);

    IR::IREmitter ir;
    Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    u32 next_vgpr_num;
    std::unordered_map<u32, IR::VectorReg> vgpr_map;
    std::array<IR::Attribute, NumInterpVgprs> vgpr_to_interp{};
    std::optional<FetchShaderData> fetch_data;
    u32 pc = 0;
    // The instruction being translated, named by operand reports; null outside Translate.
    const GcnInst* current_inst = nullptr;
};

// The forms of the operand reads, defined with the reads; declared here so that no file that
// reads an operand instantiates the general template instead.
template <>
IR::U32 Translator::GetSrc<IR::U32>(const InstOperand& operand);
template <>
IR::F32 Translator::GetSrc<IR::F32>(const InstOperand& operand);
template <>
IR::U32 Translator::GetSrc16<IR::U32>(const InstOperand& operand, bool is_signed);
template <>
IR::F32 Translator::GetSrc16<IR::F32>(const InstOperand& operand, bool is_signed);
template <>
IR::U64 Translator::GetSrc64<IR::U64>(const InstOperand& operand);
template <>
IR::F64 Translator::GetSrc64<IR::F64>(const InstOperand& operand);
template <>
std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32>(const InstOperand& operand, bool is_signed);
template <>
std::pair<IR::F32, IR::F32> Translator::GetSrcPk<IR::F32>(const InstOperand& operand, bool is_signed);

} // namespace Shader::Gcn
