// Workgroup memory loads and stores. Byte offsets become element indexes of the view of the
// access width; an index past the guest's memory lands on the spare element after it.
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/backend/spirv/emit_spirv_shared.h"

#include <bit>
#include <tuple>

namespace Shader::Backend::SPIRV {

Id SharedPointer(EmitContext& ctx, Id offset, u32 width) {
    const auto [variable, pointer, elements, shift] = [&]() -> std::tuple<Id, Id, u32, u32> {
        switch (width) {
        case 16:
            return {ctx.shared_memory_u16, ctx.shared_u16, ctx.shared_u16_elements, 1};
        case 32:
            return {ctx.shared_memory_u32, ctx.shared_u32, ctx.shared_u32_elements, 2};
        default:
            return {ctx.shared_memory_u64, ctx.shared_u64, ctx.shared_u64_elements, 3};
        }
    }();
    ASSERT_MSG(variable, "Workgroup memory of {} bits is not declared", width);
    const Id index = ctx.OpUMin(ctx.U32[1], ctx.OpShiftRightLogical(ctx.U32[1], offset, ctx.ConstU32(shift)),
                                ctx.ConstU32(elements));
    // Several element types make the views blocks over one aliased array.
    if (std::popcount(static_cast<u32>(ctx.info.shared_types)) > 1) {
        return ctx.OpAccessChain(pointer, variable, ctx.u32_zero_value, index);
    }
    return ctx.OpAccessChain(pointer, variable, index);
}

Id EmitLoadSharedU16(EmitContext& ctx, Id offset) {
    return ctx.OpLoad(ctx.U16, SharedPointer(ctx, offset, 16));
}
Id EmitLoadSharedU32(EmitContext& ctx, Id offset) {
    return ctx.OpLoad(ctx.U32[1], SharedPointer(ctx, offset, 32));
}
Id EmitLoadSharedU64(EmitContext& ctx, Id offset) {
    return ctx.OpLoad(ctx.U64, SharedPointer(ctx, offset, 64));
}
void EmitWriteSharedU16(EmitContext& ctx, Id offset, Id value) {
    ctx.OpStore(SharedPointer(ctx, offset, 16), value);
}
void EmitWriteSharedU32(EmitContext& ctx, Id offset, Id value) {
    ctx.OpStore(SharedPointer(ctx, offset, 32), value);
}
void EmitWriteSharedU64(EmitContext& ctx, Id offset, Id value) {
    ctx.OpStore(SharedPointer(ctx, offset, 64), value);
}

} // namespace Shader::Backend::SPIRV
