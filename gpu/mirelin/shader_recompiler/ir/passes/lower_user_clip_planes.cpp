// The guest's fixed-function user clip planes, computed in the vertex program: each enabled
// plane's distance is the dot product of the final position with the plane, read from the
// clip-plane buffer.
#include <array>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info) {
    using namespace IR;
    Info& info = program.info;
    if (info.hw_stage != HwStage::Vertex) {
        return;
    }
    BufferResource planes{};
    planes.used_types = Type::F32;
    planes.buffer_type = BufferType::ClipPlanes;
    ASSERT_MSG(info.buffers.size() < BufferResourceList::capacity,
               "Shader {:#018x} needs more than {} buffer records for the clip planes",
               info.pgm_hash, BufferResourceList::capacity);
    const u32 handle = static_cast<u32>(info.buffers.size());
    info.buffers.push_back(planes);

    const HwVertexRuntimeInfo& vs = runtime_info.hw.vs;
    const u32 mask = vs.user_clip_plane_mask;
    if (mask == 0) {
        return;
    }
    for (u32 group = 0; group < vs.num_outputs && group < vs.outputs.size(); ++group) {
        for (const Output output : vs.outputs[group]) {
            if (output >= Output::ClipDist0 && output <= Output::ClipDist7) {
                LOG_WARNING(Render_Vulkan,
                            "Skipping user clip plane lowering: shader {:#x} exports its own "
                            "clip distances",
                            info.pgm_hash);
                return;
            }
        }
    }
    // The last write of each position component.
    std::array<Value, 4> position{};
    std::array<Inst*, 4> last_write{};
    Inst* last = nullptr;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::SetAttribute ||
                inst.Arg(0).Attribute() != Attribute::Position0) {
                continue;
            }
            const u32 comp = inst.Arg(2).U32();
            if (comp < 4) {
                position[comp] = inst.Arg(1);
                last_write[comp] = &inst;
                last = &inst;
            }
        }
    }
    for (const Inst* write : last_write) {
        if (write == nullptr) {
            return;
        }
    }
    // The distances go after the last write; the four values reach that point on every path
    // only when the last writes share its block (the single export the front end makes).
    Block* const block = last->GetParent();
    for (const Inst* write : last_write) {
        if (write->GetParent() != block) {
            LOG_WARNING(Render_Vulkan,
                        "Skipping user clip plane lowering: shader {:#x} writes its position in "
                        "more than one block",
                        info.pgm_hash);
            return;
        }
    }
    IREmitter ir{*block, std::next(block->instructions.iterator_to(*last))};
    for (u32 plane = 0; plane < 6; ++plane) {
        if (((mask >> plane) & 1) == 0) {
            continue;
        }
        const Value abcd =
            ir.LoadBufferF32(4, ir.Imm32(handle), ir.Imm32(4 * plane), BufferInstInfo{});
        const auto coefficient = [&](u32 i) { return F32{ir.CompositeExtract(abcd, i)}; };
        F32 distance{ir.FPMul(position[0], coefficient(0))};
        for (u32 i = 1; i < 4; ++i) {
            distance = F32{ir.FPFma(position[i], coefficient(i), distance)};
        }
        ir.SetAttribute(Attribute::ClipDistance, distance, plane);
    }
}

} // namespace Shader::Optimization
