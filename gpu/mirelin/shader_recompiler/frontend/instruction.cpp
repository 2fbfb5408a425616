/*
 * Answers questions about decoded instructions and names their categories and operand fields for
 * display. The GcnInst predicates look only at the global opcode, so they give the same answer for
 * the short and the long form of an instruction. IsTerminateInstruction combines the three branch
 * predicates with the end of the program, while BranchTarget reads the SOPP view of the control
 * word and so has meaning only for branches of that format.
 */
#include "shader_recompiler/frontend/instruction.h"

#include "common/assert.h"

namespace Shader::Gcn {

std::string_view NameOf(InstCategory category) {
    switch (category) {
    case InstCategory::Undefined: return "Undefined";
    case InstCategory::ScalarALU: return "ScalarALU";
    case InstCategory::ScalarMemory: return "ScalarMemory";
    case InstCategory::VectorALU: return "VectorALU";
    case InstCategory::VectorMemory: return "VectorMemory";
    case InstCategory::FlowControl: return "FlowControl";
    case InstCategory::DataShare: return "DataShare";
    case InstCategory::VectorInterpolation: return "VectorInterpolation";
    case InstCategory::Export: return "Export";
    case InstCategory::DebugProfile: return "DebugProfile";
    }
    // Reached only by a value that matches no enumerator. With no default case in the switch,
    // compilers can warn when a new enumerator lacks a name.
    return {};
}

// Expects a field already collapsed to the start of its range: 129 yields "SignedConstIntPos", but
// the raw code 133, another positive inline integer, has no enumerator and yields an empty view.
std::string_view NameOf(OperandField field) {
    switch (field) {
    case OperandField::ScalarGPR: return "ScalarGPR";
    case OperandField::VccLo: return "VccLo";
    case OperandField::VccHi: return "VccHi";
    case OperandField::M0: return "M0";
    case OperandField::ExecLo: return "ExecLo";
    case OperandField::ExecHi: return "ExecHi";
    case OperandField::ConstZero: return "ConstZero";
    case OperandField::SignedConstIntPos: return "SignedConstIntPos";
    case OperandField::SignedConstIntNeg: return "SignedConstIntNeg";
    case OperandField::ConstFloatPos_0_5: return "ConstFloatPos_0_5";
    case OperandField::ConstFloatNeg_0_5: return "ConstFloatNeg_0_5";
    case OperandField::ConstFloatPos_1_0: return "ConstFloatPos_1_0";
    case OperandField::ConstFloatNeg_1_0: return "ConstFloatNeg_1_0";
    case OperandField::ConstFloatPos_2_0: return "ConstFloatPos_2_0";
    case OperandField::ConstFloatNeg_2_0: return "ConstFloatNeg_2_0";
    case OperandField::ConstFloatPos_4_0: return "ConstFloatPos_4_0";
    case OperandField::ConstFloatNeg_4_0: return "ConstFloatNeg_4_0";
    case OperandField::Inv2Pi: return "Inv2Pi";
    case OperandField::Sdwa: return "Sdwa";
    case OperandField::Dpp: return "Dpp";
    case OperandField::VccZ: return "VccZ";
    case OperandField::ExecZ: return "ExecZ";
    case OperandField::Scc: return "Scc";
    case OperandField::LdsDirect: return "LdsDirect";
    case OperandField::LiteralConst: return "LiteralConst";
    case OperandField::VectorGPR: return "VectorGPR";
    case OperandField::Undefined: return "Undefined";
    }
    return {};
}

// The three bits are split over the control word: sources 0 and 1 share op_sel_hi_01, while source
// 2 has a field of its own. With op_sel_hi_01 = 2, source 1 is set and source 0 is not.
bool InstControlVOP3P::get_op_sel_hi(int i) const {
    switch (i) {
    case 0:
        return (op_sel_hi_01 & 1) != 0;
    case 1:
        return (op_sel_hi_01 & 2) != 0;
    case 2:
        return op_sel_hi_2 != 0;
    default:
        UNREACHABLE_MSG("get_op_sel_hi: {}", i);
    }
}

std::uint32_t GcnInst::BranchTarget(std::uint32_t pc) const {
    // The immediate is a signed count of dwords, measured from the end of the 4-byte branch. With
    // pc = 0x100 and simm = -2 the offset is -8 and the target 0xFC; adding it as unsigned wraps
    // modulo 2^32, which performs the subtraction.
    const std::int32_t offset = static_cast<std::int32_t>(control.sopp.simm) * 4;
    return pc + 4 + static_cast<std::uint32_t>(offset);
}

// S_SETPC_B64 takes its target from a register pair, so a true result does not mean that
// BranchTarget applies.
bool GcnInst::IsUnconditionalBranch() const {
    return opcode == Opcode::S_BRANCH || opcode == Opcode::S_SETPC_B64;
}

bool GcnInst::IsConditionalBranch() const {
    switch (opcode) {
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
        return true;
    case Opcode::S_CBRANCH_CDBGSYS:
    case Opcode::S_CBRANCH_CDBGUSER:
    case Opcode::S_CBRANCH_CDBGSYS_OR_USER:
    case Opcode::S_CBRANCH_CDBGSYS_AND_USER:
        // Debug branches depend on the debugger's state, which the recompiled program has not.
        LOG_CRITICAL(Debug, "Unimplemented code!");
        assert_fail_impl();
    default:
        return false;
    }
}

// IsConditionalBranch does not report these opcodes although their names begin with S_CBRANCH, so
// code that looks for every kind of branch has to ask here too.
bool GcnInst::IsFork() const {
    return opcode == Opcode::S_CBRANCH_G_FORK || opcode == Opcode::S_CBRANCH_I_FORK ||
           opcode == Opcode::S_CBRANCH_JOIN;
}

// True where straight-line execution stops. It goes through IsConditionalBranch, so a debug branch
// ends up in the assertion there.
bool GcnInst::IsTerminateInstruction() const {
    return IsUnconditionalBranch() || IsConditionalBranch() || IsFork() ||
           opcode == Opcode::S_ENDPGM;
}

// Tests ranges of global opcodes, so it depends on the enumerators between each pair of ends being
// EXEC-writing compares; an opcode numbered into a range is reported as one. The signed integer
// ranges extend to the CLASS compares, which test floats.
bool GcnInst::IsCmpx() const {
    const auto in = [this](Opcode first, Opcode last) {
        return opcode >= first && opcode <= last;
    };
    return in(Opcode::V_CMPX_F_F32, Opcode::V_CMPX_TRU_F32) ||
           in(Opcode::V_CMPX_F_F64, Opcode::V_CMPX_TRU_F64) ||
           in(Opcode::V_CMPSX_F_F32, Opcode::V_CMPSX_TRU_F32) ||
           in(Opcode::V_CMPSX_F_F64, Opcode::V_CMPSX_TRU_F64) ||
           in(Opcode::V_CMPX_F_I32, Opcode::V_CMPX_CLASS_F32) ||
           in(Opcode::V_CMPX_F_I64, Opcode::V_CMPX_CLASS_F64) ||
           in(Opcode::V_CMPX_F_U32, Opcode::V_CMPX_TRU_U32) ||
           in(Opcode::V_CMPX_F_U64, Opcode::V_CMPX_TRU_U64);
}

} // namespace Shader::Gcn
