// Hosts that cannot clip by distance get the clip distances as one extra interpolated input;
// the fragment program discards fragments where any of them is negative.
#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

void InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info) {
    using namespace IR;
    HwFragmentRuntimeInfo& fs = runtime_info.hw.fs;
    if (!fs.clip_distance_emulation || program.info.sw_stage != SwStage::Fragment) {
        return;
    }
    ASSERT(!program.blocks.empty());
    Block& first = *program.blocks.front();
    auto it = first.begin();
    while (it != first.end() && it->GetOpcode() != Opcode::Prologue) {
        ++it;
    }
    ASSERT(it != first.end());
    ++it;
    ASSERT(it != first.end());
    ++it;
    IREmitter ir{first, it};
    const Attribute attribute = Attribute::Param0 + static_cast<int>(fs.num_inputs);
    for (u32 comp = 0; comp < 4; ++comp) {
        const F32 distance = ir.GetAttribute(attribute, comp, 0);
        ir.Discard(ir.FPLessThan(distance, ir.Imm32(0.0f), true));
    }
    ++fs.num_inputs;
}

} // namespace Shader::Optimization
