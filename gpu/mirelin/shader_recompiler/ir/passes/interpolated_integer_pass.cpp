// Hosts whose interpolation lands a hair below exact integers: interpolated parameters that are
// floored, truncated or converted to integers are scaled by 1 + 2^-16 first.
#include <atomic>
#include <cstdio>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

// Visits every instruction of the program and multiplies the operand of a matching floor,
// truncation or conversion when that operand comes straight from a GetAttribute of Param0 to
// Param31; a value that passes through another operation first is left as it is.
void InterpolatedIntegerPass(IR::Program& program) {
    using namespace IR;
    u32 truncations = 0;
    for (Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            Inst& inst = *it;
            const Opcode op = inst.GetOpcode();
            if (op != Opcode::FPFloor32 && op != Opcode::FPTrunc32 &&
                op != Opcode::ConvertS32F32 && op != Opcode::ConvertU32F32) {
                continue;
            }
            const Inst* const source = inst.Arg(0).TryInst();
            if (source == nullptr || source->GetOpcode() != Opcode::GetAttribute) {
                continue;
            }
            const Attribute attribute = source->Arg(0).Attribute();
            if (attribute < Attribute::Param0 || attribute > Attribute::Param31) {
                continue;
            }
            IREmitter ir{*block, it};
            // The product is emitted in front of the instruction, so it is defined before its use.
            // A parameter arriving as 2.9999998 becomes about 3.0000456 and floors to 3 rather
            // than 2.
            inst.SetArg(0, ir.FPMul(inst.Arg(0), ir.Imm32(1.0000152587890625f)));
            ++truncations;
        }
    }
    if (truncations == 0) {
        return;
    }
    // Shared by all calls, so at most 32 changed programs are logged per process.
    static std::atomic<u32> fixed_programs{0};
    if (fixed_programs.fetch_add(1, std::memory_order_relaxed) < 32) {
        std::printf("Shader: interpolated integer fix, %u truncations in %016llx\n", truncations,
                    static_cast<unsigned long long>(program.info.pgm_hash));
    }
}

} // namespace Shader::Optimization
