#include "shader_recompiler/frontend/instruction.h"

#include "common/assert.h"

namespace Shader::Gcn {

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
    const std::int32_t offset = static_cast<std::int32_t>(control.sopp.simm) * 4;
    return pc + 4 + static_cast<std::uint32_t>(offset);
}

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

bool GcnInst::IsFork() const {
    return opcode == Opcode::S_CBRANCH_G_FORK || opcode == Opcode::S_CBRANCH_I_FORK ||
           opcode == Opcode::S_CBRANCH_JOIN;
}

bool GcnInst::IsTerminateInstruction() const {
    return IsUnconditionalBranch() || IsConditionalBranch() || IsFork() ||
           opcode == Opcode::S_ENDPGM;
}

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
