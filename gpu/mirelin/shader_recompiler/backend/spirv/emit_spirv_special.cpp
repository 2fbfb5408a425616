// Stage prologue and epilogue, fragment discard, geometry emission, debug printing and the
// shader clock.
#include <algorithm>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/inst_info.h"

namespace Shader::Backend::SPIRV {

namespace {

// Maps a clip depth range of [-w, w] to the host's [0, w].
void ConvertDepthMode(EmitContext& ctx) {
    // With z and w read, the new depth is (z + w) / 2. For w = 2, z = -2 becomes 0, z = -1 becomes
    // 0.5 and z = 2 stays 2. Only component 2 is replaced, so x, y and w pass through.
    const Id position = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    const Id z = ctx.OpCompositeExtract(ctx.F32[1], position, 2);
    const Id w = ctx.OpCompositeExtract(ctx.F32[1], position, 3);
    const Id depth = ctx.OpFMul(ctx.F32[1], ctx.OpFAdd(ctx.F32[1], z, w), ctx.ConstF32(0.5f));
    ctx.OpStore(ctx.output_position, ctx.OpCompositeInsert(ctx.F32[4], depth, position, 2));
}

// Window coordinates given with the viewport transform off, back to clip space.
void ConvertPositionToClipSpace(EmitContext& ctx) {
    // The push block holds a single set of offsets and scales, so a shader that picks its viewport
    // cannot be converted.
    ASSERT_MSG(!ctx.info.stores.GetAny(IR::Attribute::ViewportIndex),
               "Multi-viewport with shader clip space conversion not yet implemented.");
    const Id position = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    const Id pointer = ctx.TypePointer(spv::StorageClass::PushConstant, ctx.F32[1]);
    const auto push = [&](u32 member) {
        return ctx.OpLoad(ctx.F32[1], ctx.OpAccessChain(pointer, ctx.push_data_block, ctx.ConstU32(member)));
    };
    const Id xoffset = push(PushData::XOffsetIndex);
    const Id yoffset = push(PushData::YOffsetIndex);
    const Id xscale = push(PushData::XScaleIndex);
    const Id yscale = push(PushData::YScaleIndex);
    // Half the host's largest viewport, capped at 8192. A limit of 16384 or more gives 8192, a
    // limit of 4096 gives 2048.
    const f32 half_width = static_cast<f32>(std::min(ctx.profile.max_viewport_width / 2, 8192U));
    const f32 half_height = static_cast<f32>(std::min(ctx.profile.max_viewport_height / 2, 8192U));
    // Applies the guest's scale and offset, then maps 0 to 2 * half onto -1 to 1. With scale 1,
    // offset 0 and half 8192, a value of 0 gives -1, 8192 gives 0 and 16384 gives 1.
    const auto convert = [&](u32 component, Id scale, Id offset, f32 half) {
        const Id value = ctx.OpCompositeExtract(ctx.F32[1], position, component);
        const Id window = ctx.OpFAdd(ctx.F32[1], ctx.OpFMul(ctx.F32[1], value, scale), offset);
        return ctx.OpFSub(ctx.F32[1], ctx.OpFDiv(ctx.F32[1], window, ctx.ConstF32(half)), ctx.ConstF32(1.0f));
    };
    const Id x = convert(0, xscale, xoffset, half_width);
    const Id y = convert(1, yscale, yoffset, half_height);
    const Id z = ctx.OpCompositeExtract(ctx.F32[1], position, 2);
    const Id w = ctx.OpCompositeExtract(ctx.F32[1], position, 3);
    ctx.OpStore(ctx.output_position, ctx.OpCompositeConstruct(ctx.F32[4], x, y, z, w));
}

} // namespace

// Emits loads and arithmetic, so it must run with the entry function's block open, before code
// that reads the ids it fills in. The first two steps depend on the stage and on what the shader
// loads; the buffer offsets are set up regardless.
void EmitPrologue(EmitContext& ctx) {
    if (ctx.hw_stage == HwStage::Fragment) {
        ctx.DefineAmdPerVertexAttribs();
    }
    if (ctx.info.loads.GetAny(IR::Attribute::WorkgroupIndex)) {
        ctx.DefineWorkgroupIndex();
    }
    ctx.DefineBufferProperties();
}

void EmitEpilogue(EmitContext& ctx) {
    if (ctx.hw_stage != HwStage::Vertex) {
        return;
    }
    const HwVertexRuntimeInfo& vs = ctx.runtime_info.hw.vs;
    if (vs.emulate_depth_negative_one_to_one) {
        ConvertDepthMode(ctx);
    }
    // Comes after the depth step and loads the position afresh, so it carries the converted z
    // through unchanged.
    if (vs.clip_disable) {
        ConvertPositionToClipSpace(ctx);
    }
}

// Demoting is not a block terminator: the invocation goes on as a helper, which keeps derivatives
// in its quad defined, and more instructions may follow in the same block.
void EmitDiscard(EmitContext& ctx) {
    ctx.OpDemoteToHelperInvocationEXT();
}

// Demote is an ordinary instruction, so the condition needs its own small selection: the demote
// block falls through to merge, and both paths continue there.
void EmitDiscardCond(EmitContext& ctx, Id condition) {
    const Id demote = ctx.OpLabel();
    const Id merge = ctx.OpLabel();
    ctx.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(condition, demote, merge);
    ctx.AddLabel(demote);
    ctx.OpDemoteToHelperInvocationEXT();
    ctx.OpBranch(merge);
    ctx.AddLabel(merge);
    // Emission now continues in merge, so later phis must name this label as the parent, not the
    // block that held the branch.
    ctx.last_label = merge;
}

void EmitEmitVertex(EmitContext& ctx) {
    ctx.OpEmitVertex();
}

void EmitEmitPrimitive(EmitContext& ctx) {
    ctx.OpEndPrimitive();
}

// Only the first num_args arguments reach the format, at most the four the array holds; with a
// count of 2, arg2 and arg3 are ignored.
void EmitDebugPrint(EmitContext& ctx, IR::Inst* inst, Id format, Id arg0, Id arg1, Id arg2, Id arg3) {
    const u32 count = std::min<u32>(inst->Flags<IR::DebugPrintFlags>().num_args, 4);
    const std::array<Id, 4> args{arg0, arg1, arg2, arg3};
    ctx.OpDebugPrintf(ctx.void_id, format, Sirit::List<Id>(args.data(), count));
}

// Without the host clock the result is the constant 1, so two readings differ by 0.
Id EmitMemtime(EmitContext& ctx) {
    if (ctx.profile.supports_shader_subgroup_clock) {
        return ctx.OpReadClockKHR(ctx.U64, ctx.ConstU32(static_cast<u32>(spv::Scope::Subgroup)));
    }
    return ctx.u64_one_value;
}

} // namespace Shader::Backend::SPIRV
