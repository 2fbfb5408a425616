// Scalar flow control: the program counter read, the work-group barrier and the geometry-stage
// messages. Branches and the end of the program need no IR: the control-flow graph cut the
// program at them and each block carries its branch condition.
#include "shader_recompiler/frontend/translate/translate.h"

#include "common/log.h"

namespace Shader::Gcn {

namespace {

// S_SENDMSG message word: bits 0..3 the type, bits 4..5 the geometry operation.
constexpr u32 MessageGeometry = 2;
constexpr u32 MessageGeometryDone = 3;
constexpr u32 GeometryNop = 0;
constexpr u32 GeometryCut = 1;
constexpr u32 GeometryEmit = 2;

} // namespace

void Translator::EmitFlowControl(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_GETPC_B64:
        return S_GETPC_B64(inst);
    case Opcode::S_BARRIER:
        return S_BARRIER();
    case Opcode::S_SENDMSG:
        return S_SENDMSG(inst);
    case Opcode::S_SETPRIO:
        LOG_WARNING(Render_Vulkan, "S_SETPRIO instruction!");
        return;
    case Opcode::S_TRAP:
        LOG_WARNING(Render_Vulkan, "S_TRAP instruction!");
        return;
    case Opcode::S_SETPC_B64:
    case Opcode::S_NOP:
    case Opcode::S_ENDPGM:
    case Opcode::S_BRANCH:
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
    case Opcode::S_WAITCNT:
        return;
    default:
        // S_SLEEP, S_SENDMSGHALT, S_ICACHE_INV, the hardware-register reads and writes, ...:
        // reported like any untranslated instruction, so that every one of them is listed.
        LogMissingOpcode(inst);
        return;
    }
}

void Translator::S_GETPC_B64(const GcnInst& inst) {
    // The program-relative offset of the next instruction, and 0 as the upper half.
    const auto reg = static_cast<IR::ScalarReg>(inst.dst[0].code);
    ir.SetScalarReg(reg, ir.GetPcLo(ir.Imm32(pc)));
    ir.SetScalarReg(reg + 1, ir.Imm32(0u));
}

void Translator::S_BARRIER() {
    ir.Barrier();
}

void Translator::S_SENDMSG(const GcnInst& inst) {
    const u32 word = static_cast<u32>(inst.control.sopp.simm) & 0xFFFF;
    const u32 type = word & 0xF;
    const u32 operation = (word >> 4) & 0x3;
    if (type == MessageGeometryDone) {
        return;
    }
    if (type == MessageGeometry) {
        switch (operation) {
        case GeometryNop:
            return;
        case GeometryCut:
            ir.EmitPrimitive();
            return;
        case GeometryEmit:
            ir.EmitVertex();
            return;
        default:
            break;
        }
    }
    // Emit-and-cut and the other messages have no translation.
    LogMissingOpcode(inst);
}

} // namespace Shader::Gcn
