// Stage outputs that the console hands on through memory become attributes: the export ring
// (export-stage vertex outputs, read by the geometry stage), the geometry-to-vertex ring
// (through the copy shader's layout) and local-stage LDS writes (read by the hull stage).
#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/operand_helper.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/position.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {
namespace {

using namespace IR;

// Both coherency bits must be set for a buffer access to count as ring traffic. One with a single
// bit set stays an ordinary buffer access.
bool IsRingAccess(const Inst& inst) {
    const BufferInstInfo flags = inst.Flags<BufferInstInfo>();
    return flags.system_coherent && flags.globally_coherent;
}

// The address component must already be a constant, because the caller turns it into an attribute,
// a component or a vertex index while the IR is being rewritten. It reads the instruction's
// operands, so it has to run before ClearArgs.
u32 ImmediateComponent(const Inst& inst, u32 component, const Info& info) {
    const U32 value = GetBufferAddressComponent(inst, component);
    ASSERT_MSG(value.IsImmediate(),
               "Shader {:#018x}: geometry ring read address component {} is not an immediate",
               info.pgm_hash, component);
    return value.U32();
}

// Rewrites each dword store to the ring in place as a SetAttribute. The constant instruction
// offset alone decides the target, and the store's address operands are dropped.
void EliminateExportRing(Program& program, const RuntimeInfo& runtime_info) {
    // The record holds the vertex size in dwords, while store offsets are in bytes.
    const u32 vertex_bytes = runtime_info.hw.es.vertex_data_size * 4;
    for (Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            Inst& inst = *it;
            if (inst.GetOpcode() != Opcode::StoreBufferU32 || !IsRingAccess(inst)) {
                continue;
            }
            const u32 offset = inst.Flags<BufferInstInfo>().inst_offset.Value();
            ASSERT(offset < vertex_bytes);
            // The emitter inserts ahead of the store, so the bit cast is defined before the
            // rewritten instruction uses it. Operand 2 has to be read before ClearArgs below.
            IREmitter ir{*block, it};
            const F32 value = ir.BitCast<F32>(U32{inst.Arg(2)});
            // The first 16 bytes of a vertex are the position and each further 16 bytes are one
            // parameter. Offset 36 gives 36 / 16 - 1 = 1, so Param1, and component (36 / 4) % 4 =
            // 1.
            const Attribute attribute = offset < 16 ? Attribute::Position0
                                                    : Attribute::Param0 + (offset / 16 - 1);
            const u32 comp = (offset / 4) % 4;
            inst.ClearArgs();
            inst.ReplaceOpcode(Opcode::SetAttribute);
            // The flag bits still describe a buffer access and would be misread under the new
            // opcode.
            inst.SetFlags<u64>(0);
            inst.SetArg(0, Value{attribute});
            inst.SetArg(1, value);
            inst.SetArg(2, Value{comp});
        }
    }
}

// Local-stage outputs have no position slot, unlike the export ring, so LDS byte 0 is already
// Param0. Both write widths end up as one attribute write per dword.
void EliminateLocalLds(Program& program) {
    for (Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            Inst& inst = *it;
            const Opcode op = inst.GetOpcode();
            if (op != Opcode::WriteSharedU32 && op != Opcode::WriteSharedU64) {
                continue;
            }
            const Value address = inst.Arg(0);
            // The attribute is chosen during translation, so an address computed at run time
            // cannot be handled.
            ASSERT(address.IsImmediate());
            const u32 offset = address.U32();
            IREmitter ir{*block, it};
            // Address 20 maps to Param0 + 20 / 16 = Param1, component (20 / 4) % 4 = 1.
            const auto write = [&](u32 at, const U32& value) {
                ir.SetAttribute(Attribute::Param0 + (at / 16), ir.BitCast<F32>(value),
                                (at / 4) % 4);
            };
            if (op == Opcode::WriteSharedU32) {
                write(offset, U32{inst.Arg(1)});
            } else {
                // The halves are placed separately because they may fall into different
                // attributes: a write at 12 fills Param0 component 3 and, at 16, Param1 component
                // 0.
                const Value halves = ir.UnpackUint2x32(U64{inst.Arg(1)});
                write(offset, U32{ir.CompositeExtract(halves, 0)});
                write(offset + 4, U32{ir.CompositeExtract(halves, 1)});
            }
            // The operands have been consumed by the new writes, so the original can go. `it` must
            // stay usable for the loop's increment.
            inst.Invalidate();
        }
    }
}

// Handles both directions of the geometry stage: ring stores become output attributes through the
// copy shader's map, and ring loads become reads of a given input vertex's attribute. The opcode
// alone tells the two apart.
void EliminateGeometryRings(Program& program, const RuntimeInfo& runtime_info) {
    Info& info = program.info;
    const HwGeometryRuntimeInfo& gs = runtime_info.hw.gs;
    // The parsed layout is kept in the program's info, and `copy` refers to that stored object, so
    // it must not be replaced while the loop runs.
    info.gs_copy_data = ParseCopyShader(gs.vs_copy);
    const CopyShaderData& copy = info.gs_copy_data;
    u32 vertex_size = gs.out_vertex_data_size;
    // The larger of the two sizes wins. A component count of 0 carries no information and leaves
    // the declared size in place.
    if (copy.num_comps != 0 && copy.num_comps > vertex_size) {
        LOG_WARNING(Render_Vulkan,
                    "VERT_ITEMSIZE {} is different than actual number of dwords per vertex {}",
                    gs.out_vertex_data_size, copy.num_comps);
        vertex_size = copy.num_comps;
    }
    for (Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            Inst& inst = *it;
            const Opcode op = inst.GetOpcode();
            if (!IsRingAccess(inst) ||
                (op != Opcode::StoreBufferU32 && op != Opcode::LoadBufferU32)) {
                continue;
            }
            IREmitter ir{*block, it};
            if (op == Opcode::StoreBufferU32) {
                const F32 value = ir.BitCast<F32>(U32{inst.Arg(2)});
                const u32 offset = inst.Flags<BufferInstInfo>().inst_offset.Value();
                // The copy shader's vertex count is a divisor; a map of one entry (or entries
                // closer than a vertex) gives 0, and the geometry record's count stands in.
                u32 vertices = copy.output_vertices != 0 ? copy.output_vertices
                                                         : gs.output_vertices;
                ASSERT_MSG(vertices != 0,
                           "Shader {:#018x}: the geometry stage writes its ring without a "
                           "vertex count (copy shader and geometry record both give 0)",
                           info.pgm_hash);
                // A component takes one dword per vertex, so with 3 vertices its values cover 12
                // bytes.
                const u32 span = 4 * vertices;
                u32 base = offset < span ? offset : offset - offset % span;
                // The product is formed in 64 bits so that it cannot wrap. A size of 0 would make
                // the modulo divide by zero, hence the test. With 3 vertices of 8 dwords the ring
                // is 96 bytes, and base 108 becomes 12.
                const u64 ring = u64{4} * gs.output_vertices * vertex_size;
                if (ring != 0 && base >= ring) {
                    base = static_cast<u32>(base % ring);
                }
                // Map keys are 16 times the ring byte offset, so base 12 is looked up as 192. A
                // store without an entry has no attribute to go to and stops translation.
                const auto entry = copy.attr_map.find(base * 16);
                ASSERT(entry != copy.attr_map.end());
                inst.Invalidate();
                const auto [attribute, comp] = entry->second;
                if (attribute >= Attribute::Position0 && attribute <= Attribute::Position3) {
                    ExportPosition(ir, gs, false, attribute, comp, value);
                } else {
                    ir.SetAttribute(attribute, value, comp);
                }
                continue;
            }
            const BufferInstInfo flags = inst.Flags<BufferInstInfo>();
            // The vertex offset sits in component 0 when indexing is enabled and in component 1
            // otherwise. It is in bytes, so 8 selects vertex 2 in the read below.
            const u32 vertex_offset = ImmediateComponent(inst, flags.index_enable ? 0 : 1, info);
            const u32 scalar_offset = ImmediateComponent(inst, 2, info);
            // This is the export layout scaled by 64: 1024 bytes per attribute and 256 per
            // component. Scalar offset 2304 gives Param1, component (2304 / 256) % 4 = 1, the same
            // slot as export offset 36.
            const Attribute attribute = scalar_offset < 1024
                                            ? Attribute::Position0
                                            : Attribute::Param0 + (scalar_offset / 1024 - 1);
            const u32 comp = (scalar_offset / 256) % 4;
            const F32 read = ir.GetAttribute(attribute, comp, vertex_offset / 4);
            inst.ClearArgs();
            // Turning the load itself into the cast keeps its U32 result, so its existing users
            // need no change.
            inst.ReplaceOpcode(Opcode::BitCastU32F32);
            inst.SetFlags<u64>(0);
            inst.SetArg(0, read);
        }
    }
}

} // Anonymous namespace

// Dispatches on the hardware stage; stages without a case keep their IR unchanged. Local and
// geometry handling assert constant addresses, so any folding of those addresses has to happen
// before this pass.
void RingAccessElimination(IR::Program& program, const RuntimeInfo& runtime_info) {
    switch (program.info.hw_stage) {
    case HwStage::Export:
        return EliminateExportRing(program, runtime_info);
    case HwStage::Local:
        return EliminateLocalLds(program);
    case HwStage::Geometry:
        return EliminateGeometryRings(program, runtime_info);
    default:
        return;
    }
}

} // namespace Shader::Optimization
