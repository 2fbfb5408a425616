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
