// Cross-lane operations at subgroup scope. Ballots travel as the low 64 bits of the host's
// 128-bit masks.
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

// SPIR-V takes a scope operand as the id of a constant, not as a literal.
Id SubgroupScope(EmitContext& ctx) {
    return ctx.ConstU32(static_cast<u32>(spv::Scope::Subgroup));
}

// Declares the builtin on first use and keeps its id in the context, so later calls only add a
// load. The load is repeated per call because a result id from one block need not dominate
// another.
Id SubgroupInvocationId(EmitContext& ctx) {
    if (!ctx.subgroup_local_invocation_id) {
        ctx.AddCapability(spv::Capability::GroupNonUniform);
        ctx.subgroup_local_invocation_id = ctx.Name(
            ctx.DefineVariable(ctx.U32[1], spv::BuiltIn::SubgroupLocalInvocationId, spv::StorageClass::Input),
            "subgroup_local_invocation_id");
        // Integer inputs of a fragment shader must be Flat, as they cannot be interpolated.
        if (ctx.sw_stage == SwStage::Fragment) {
            ctx.Decorate(ctx.subgroup_local_invocation_id, spv::Decoration::Flat);
        }
    }
    return ctx.OpLoad(ctx.U32[1], ctx.subgroup_local_invocation_id);
}

// The 64-bit mask as the four words of a host ballot, lanes 64 to 127 clear.
Id WideMask(EmitContext& ctx, Id mask) {
    // The bitcast puts the low 32 bits in component 0. Mask 0x100000002, lanes 1 and 32, becomes
    // the words 2, 1, 0, 0.
    const Id halves = ctx.OpBitcast(ctx.U32[2], mask);
    return ctx.OpCompositeConstruct(ctx.U32[4], ctx.OpCompositeExtract(ctx.U32[1], halves, 0),
                                    ctx.OpCompositeExtract(ctx.U32[1], halves, 1), ctx.u32_zero_value,
                                    ctx.u32_zero_value);
}

} // namespace

Id EmitLaneId(EmitContext& ctx) {
    return SubgroupInvocationId(ctx);
}

Id EmitReadFirstLane(EmitContext& ctx, Id value) {
    ctx.AddCapability(spv::Capability::GroupNonUniformBallot);
    return ctx.OpGroupNonUniformBroadcastFirst(ctx.U32[1], SubgroupScope(ctx), value);
}

// Broadcast expects the same lane in the whole subgroup; an index that varies between invocations
// needs EmitShuffle.
Id EmitReadLane(EmitContext& ctx, Id value, Id lane) {
    ctx.AddCapability(spv::Capability::GroupNonUniformBallot);
    return ctx.OpGroupNonUniformBroadcast(ctx.U32[1], SubgroupScope(ctx), value, lane);
}

// The index counts within the quad, 0 to 3, not within the subgroup.
Id EmitQuadBroadcast(EmitContext& ctx, Id value, Id index) {
    ctx.AddCapability(spv::Capability::GroupNonUniformQuad);
    return ctx.OpGroupNonUniformQuadBroadcast(ctx.U32[1], SubgroupScope(ctx), value, index);
}

Id EmitShuffle(EmitContext& ctx, Id value, Id index) {
    ctx.AddCapability(spv::Capability::GroupNonUniformShuffle);
    return ctx.OpGroupNonUniformShuffle(ctx.U32[1], SubgroupScope(ctx), value, index);
}

// Each invocation reads from the lane whose id is its own XOR the mask: with mask 1, lanes 0 and 1
// swap values, as do 2 and 3.
Id EmitShuffleXor(EmitContext& ctx, Id value, Id mask) {
    ctx.AddCapability(spv::Capability::GroupNonUniformShuffle);
    return ctx.OpGroupNonUniformShuffleXor(ctx.U32[1], SubgroupScope(ctx), value, mask);
}

Id EmitBallot(EmitContext& ctx, Id predicate) {
    ctx.AddCapability(spv::Capability::GroupNonUniformBallot);
    const Id ballot = ctx.OpGroupNonUniformBallot(ctx.U32[4], SubgroupScope(ctx), predicate);
    // Keeps words 0 and 1, the reverse of WideMask. Lanes 0 and 33 give the words 1 and 2, hence
    // 0x200000001; lanes from 64 up are dropped.
    return ctx.OpBitcast(ctx.U64, ctx.OpVectorShuffle(ctx.U32[2], ballot, ballot, 0U, 1U));
}

// The result is undefined for a mask with no lane set, so callers must not rely on it then.
Id EmitBallotFindLsb(EmitContext& ctx, Id mask) {
    ctx.AddCapability(spv::Capability::GroupNonUniformBallot);
    return ctx.OpGroupNonUniformBallotFindLSB(ctx.U32[1], SubgroupScope(ctx), WideMask(ctx, mask));
}

// Turns a mask back into a per-lane bool: true where the bit of the invocation's own lane is set.
Id EmitInverseBallot(EmitContext& ctx, Id mask) {
    ctx.AddCapability(spv::Capability::GroupNonUniformBallot);
    return ctx.OpGroupNonUniformInverseBallot(ctx.U1[1], SubgroupScope(ctx), WideMask(ctx, mask));
}

Id EmitGroupAny(EmitContext& ctx, Id predicate) {
    ctx.AddCapability(spv::Capability::GroupNonUniformVote);
    return ctx.OpGroupNonUniformAny(ctx.U1[1], SubgroupScope(ctx), predicate);
}

// The written value in the guest lane `lane` (0 to 63 within its wave), the old value elsewhere.
Id EmitWriteLane(EmitContext& ctx, Id value, Id write_value, u32 lane) {
    Id guest_lane;
    // A subgroup below 64 lanes cannot hold a full guest wave, so its own ids never reach the
    // upper lanes. Compute shaders take the lane from the position in the workgroup instead: index
    // 104 & 63 is lane 40 of the second wave.
    if (ctx.sw_stage == SwStage::Compute && ctx.profile.subgroup_size < 64) {
        if (!ctx.local_invocation_index) {
            ctx.local_invocation_index = ctx.Name(
                ctx.DefineVariable(ctx.U32[1], spv::BuiltIn::LocalInvocationIndex, spv::StorageClass::Input),
                "local_invocation_index");
        }
        guest_lane = ctx.OpBitwiseAnd(ctx.U32[1], ctx.OpLoad(ctx.U32[1], ctx.local_invocation_index),
                                      ctx.ConstU32(63));
    } else {
        guest_lane = SubgroupInvocationId(ctx);
    }
    // Nothing crosses lanes here: each invocation compares its own number and picks one of two
    // values it already has.
    const Id here = ctx.OpIEqual(ctx.U1[1], guest_lane, ctx.ConstU32(lane));
    return ctx.OpSelect(ctx.U32[1], here, write_value, value);
}

} // namespace Shader::Backend::SPIRV
