// Execution and memory barriers.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {
// Memory semantics masks: 0x108 is acquire-release on workgroup memory, and 0xD48 keeps those bits
// and adds further kinds of memory.
constexpr u32 AcquireReleaseWorkgroup = 0x108;
constexpr u32 AcquireReleaseAll = 0xD48;
} // namespace

void EmitBarrier(EmitContext& ctx) {
    // In tessellation control the barrier makes invocations wait for each other but orders no
    // memory: the semantics are zero and the memory scope is the single invocation.
    const bool hull = ctx.sw_stage == SwStage::TessellationControl;
    const auto memory = hull ? spv::Scope::Invocation : spv::Scope::Workgroup;
    ctx.OpControlBarrier(ctx.ConstU32(static_cast<u32>(spv::Scope::Workgroup)),
                         ctx.ConstU32(static_cast<u32>(memory)),
                         ctx.ConstU32(hull ? 0U : AcquireReleaseWorkgroup));
}

// Orders memory accesses without making any invocation wait, unlike EmitBarrier; the same holds
// for the two barriers below.
void EmitSubgroupBarrier(EmitContext& ctx) {
    ctx.OpMemoryBarrier(ctx.ConstU32(static_cast<u32>(spv::Scope::Subgroup)),
                        ctx.ConstU32(AcquireReleaseWorkgroup));
}

void EmitWorkgroupMemoryBarrier(EmitContext& ctx) {
    ctx.OpMemoryBarrier(ctx.ConstU32(static_cast<u32>(spv::Scope::Workgroup)), ctx.ConstU32(AcquireReleaseAll));
}

void EmitDeviceMemoryBarrier(EmitContext& ctx) {
    ctx.OpMemoryBarrier(ctx.ConstU32(static_cast<u32>(spv::Scope::Device)), ctx.ConstU32(AcquireReleaseAll));
}

} // namespace Shader::Backend::SPIRV
