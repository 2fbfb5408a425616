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

// "No register": what UdRegFromShOffset gives for the offset 0.
inline constexpr u8 NoUdReg = 255;

// The user-data scalar register (0 to 15) that an indirect draw's register offset names for a
// vertex-capable hardware stage; NoUdReg for the offset 0. Any other offset ends the run.
[[nodiscard]] u8 UdRegFromShOffset(u16 offset, HwStage stage);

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

} // namespace Shader::Gcn
