// Before structurisation moves blocks around, every phi becomes register traffic again.
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using namespace IR;

// A read of the phi's own location, in front of the phi. It relies on the register writes the
// rewrite left in the blocks.
Value ReadLocation(IREmitter& ir, const RegTag& tag) {
    switch (tag.type) {
    case RegType::ScalarReg:
        return ir.GetScalarReg(tag.sreg);
    case RegType::VectorReg:
        return ir.GetVectorReg(tag.vreg);
    case RegType::Scc:
        return ir.GetScc();
    case RegType::Exec:
        return ir.GetExec();
    case RegType::VccLo:
        return ir.GetVccLo();
    case RegType::VccHi:
        return ir.GetVccHi();
    case RegType::M0:
        return ir.GetM0();
    case RegType::VirtualReg:
        return ir.GetVirtualReg(tag.reg);
    default:
        UNREACHABLE_MSG("Unknown reg type {}", static_cast<u32>(tag.type));
    }
}

} // Anonymous namespace

void LowerPhisToRegsPass(IR::Program& program) {
    const BlockList& order = program.post_order_blocks;
    for (auto block_it = order.rbegin(); block_it != order.rend(); ++block_it) {
        Block* const block = *block_it;
        for (auto it = block->begin(); it != block->end(); ++it) {
            Inst& phi = *it;
            if (phi.GetOpcode() == Opcode::Void) {
                continue;
            }
            if (phi.GetOpcode() != Opcode::Phi) {
                break;
            }
            IREmitter ir{*block, it};
            const RegTag tag = phi.GetRegTag();
            if (tag.type != RegType::None) {
                phi.ReplaceUsesWith(ReadLocation(ir, tag));
                continue;
            }
            const VirtualReg reg{program.next_reg_index++, phi.Type()};
            for (std::size_t i = 0; i < phi.NumArgs(); ++i) {
                IREmitter{*phi.PhiBlock(i)}.SetVirtualReg(reg, phi.Arg(i));
            }
            phi.ReplaceUsesWith(ir.GetVirtualReg(reg));
        }
    }
}

} // namespace Shader::Optimization
