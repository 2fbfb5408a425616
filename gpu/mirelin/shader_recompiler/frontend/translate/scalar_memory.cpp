// Scalar memory: loads of constants from a plain address or through a buffer descriptor, and
// the clock read. Resolving the constant reads into resources is the passes' work.
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

void Translator::EmitScalarMemory(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_LOAD_DWORD: return S_LOAD_DWORD(1, inst);
    case Opcode::S_LOAD_DWORDX2: return S_LOAD_DWORD(2, inst);
    case Opcode::S_LOAD_DWORDX4: return S_LOAD_DWORD(4, inst);
    case Opcode::S_LOAD_DWORDX8: return S_LOAD_DWORD(8, inst);
    case Opcode::S_LOAD_DWORDX16: return S_LOAD_DWORD(16, inst);
    case Opcode::S_BUFFER_LOAD_DWORD: return S_BUFFER_LOAD_DWORD(1, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX2: return S_BUFFER_LOAD_DWORD(2, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX4: return S_BUFFER_LOAD_DWORD(4, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX8: return S_BUFFER_LOAD_DWORD(8, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX16: return S_BUFFER_LOAD_DWORD(16, inst);
    case Opcode::S_MEMTIME: return S_MEMTIME(inst);
    default:
        LogMissingOpcode(inst);
        return;
    }
}

// The dword offset of a load: the immediate, the literal, or a register holding a byte offset.
// The register is read through the operand layer, so M0 and the VCC halves read as themselves.
IR::U32 Translator::ScalarLoadOffset(const GcnInst& inst) {
    const InstControlSMRD& smrd = inst.control.smrd;
    if (smrd.imm) {
        return ir.Imm32(static_cast<u32>(smrd.offset));
    }
    if (smrd.offset == 255) {
        return ir.Imm32(inst.src[1].code);
    }
    return IR::U32{ir.ShiftRightLogical(GetSrc(inst.src[1]), ir.Imm32(2u))};
}

// Dword `i` after the load's offset.
IR::U32 Translator::OffsetPlus(const IR::U32& offset, u32 i) {
    if (offset.IsImmediate()) {
        return ir.Imm32(offset.U32() + i);
    }
    return i == 0 ? offset : IR::U32{ir.IAdd(offset, ir.Imm32(i))};
}

// Writes dword `i` of a load's result.
void Translator::SetLoadResult(const GcnInst& inst, u32 i, const IR::U32& value) {
    const InstOperand& dst = inst.dst[0];
    if (dst.field == OperandField::ScalarGPR) {
        ir.SetScalarReg(static_cast<IR::ScalarReg>(dst.code) + i, value);
    } else if (i == 0) {
        SetDst(dst, value);
    } else if (dst.field == OperandField::VccLo && i == 1) {
        ir.SetVccHi(value);
    } else {
        LogUnsupportedOperand(dst, "loaded into with several dwords");
    }
}

void Translator::S_LOAD_DWORD(int num_dwords, const GcnInst& inst) {
    const auto base_reg = static_cast<IR::ScalarReg>(inst.src[0].code * 2);
    const IR::U32 low = ir.GetScalarReg(base_reg);
    const IR::U32 high = ir.GetScalarReg(base_reg + 1);
    const IR::Value base = ir.CompositeConstruct(low, high);
    const IR::U32 offset = ScalarLoadOffset(inst);
    for (u32 i = 0; i < static_cast<u32>(num_dwords); ++i) {
        SetLoadResult(inst, i, ir.ReadConst(base, OffsetPlus(offset, i)));
    }
}

void Translator::S_BUFFER_LOAD_DWORD(int num_dwords, const GcnInst& inst) {
    const auto base_reg = static_cast<IR::ScalarReg>(inst.src[0].code * 2);
    IR::Value dwords[4];
    for (u32 i = 0; i < 4; ++i) {
        dwords[i] = ir.GetScalarReg(base_reg + i);
    }
    const IR::Value descriptor = ir.CompositeConstruct(dwords[0], dwords[1], dwords[2], dwords[3]);
    const IR::U32 offset = ScalarLoadOffset(inst);
    for (u32 i = 0; i < static_cast<u32>(num_dwords); ++i) {
        SetLoadResult(inst, i, ir.ReadConstBuffer(descriptor, OffsetPlus(offset, i), IR::BufferInstInfo{}));
    }
}

void Translator::S_MEMTIME(const GcnInst& inst) {
    SetDst64(inst.dst[0], ir.Memtime());
}

} // namespace Shader::Gcn
