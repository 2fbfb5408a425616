// Atomics on workgroup memory, storage buffers and storage images, with the float minimum and
// maximum built from integer atomics on hosts that lack them.
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/emit_spirv_shared.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

using AtomicOp = Id (Sirit::Module::*)(Id, Id, Id, Id, Id);

// Device scope, relaxed.
Id Scope(EmitContext& ctx) {
    // One scope serves workgroup memory, buffers and images alike, so two atomics emitted here for
    // the same location cannot disagree about it.
    return ctx.ConstU32(static_cast<u32>(spv::Scope::Device));
}
Id Semantics(EmitContext& ctx) {
    // Zero sets no ordering bits: the atomic itself stays indivisible, but it orders no other
    // memory access around it. A shader that needs such ordering has to issue a barrier as well.
    return ctx.u32_zero_value;
}

// `op` is a Sirit member taking result type, pointer, scope, semantics and value in that order, so
// one helper serves the plain read-modify-write operations. The returned Id is the value held
// before the operation. Compare-exchange takes a second semantics and a comparator, so it does not
// fit and is emitted directly.
Id SharedAtomicU32(EmitContext& ctx, Id offset, Id value, AtomicOp op) {
    return (ctx.*op)(ctx.U32[1], SharedPointer(ctx, offset, 32), Scope(ctx), Semantics(ctx), value);
}
// The result type and the pointer width have to change together, since SPIR-V requires an atomic's
// result type to match the type its pointer points at.
Id SharedAtomicU64(EmitContext& ctx, Id offset, Id value, AtomicOp op) {
    return (ctx.*op)(ctx.U64, SharedPointer(ctx, offset, 64), Scope(ctx), Semantics(ctx), value);
}

// An OR of zero writes nothing: invocations whose value is zero only read the old value, so
// that those with nothing to add (the lanes outside a ballot, for one) take no atomic.
Id SharedAtomicOr(EmitContext& ctx, Id type, Id pointer, Id value, Id zero) {
    const Id apply = ctx.OpLabel();
    const Id read = ctx.OpLabel();
    const Id merge = ctx.OpLabel();
    // The test runs in the shader, per invocation, because `value` is an Id and not a number known
    // here. A value of 0 goes to the `read` block, a value of 4 to `apply`.
    const Id nonzero = ctx.OpINotEqual(ctx.U1[1], value, zero);
    ctx.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(nonzero, apply, read);
    ctx.AddLabel(apply);
    const Id written = ctx.OpAtomicOr(type, pointer, Scope(ctx), Semantics(ctx), value);
    ctx.OpBranch(merge);
    ctx.AddLabel(read);
    // The load gives the same result an OR with zero would have returned, so a caller cannot tell
    // which path was taken.
    const Id current = ctx.OpAtomicLoad(type, pointer, Scope(ctx), Semantics(ctx));
    ctx.OpBranch(merge);
    ctx.AddLabel(merge);
    ctx.last_label = merge;
    // Each result is paired with the block that produced it. Both arms must therefore stay single
    // blocks: code that opened a further block inside one would make the parent named here wrong.
    return ctx.OpPhi(type, {written, apply, current, read});
}

// The element `address` (plus the buffer's offset of the width) of one view of a buffer.
Id BufferElement(EmitContext& ctx, u32 handle, Id address, PointerType view, PointerSize size) {
    ASSERT(handle < ctx.buffers.size());
    const BufferDefinition& buffer = ctx.buffers[handle];
    const BufferSpv& spv = buffer[view];
    // The views of a buffer have separate variables, and an atomic needs the one whose element
    // type equals its result type, so the view must have been declared before this point.
    ASSERT_MSG(spv.id, "Buffer {} has no view for this atomic", handle);
    // An unset offset tests false and no add is emitted. A set one is counted in elements of this
    // width, not bytes: address 3 with offset 2 selects element 5.
    if (const Id offset = buffer.offsets[static_cast<u32>(size)]) {
        address = ctx.OpIAdd(ctx.U32[1], address, offset);
    }
    // The first index, zero, selects the block's first member; `address` then indexes the array
    // inside it.
    return ctx.OpAccessChain(spv.pointer_type, spv.id, ctx.u32_zero_value, address);
}

Id BufferAtomicU32(EmitContext& ctx, u32 handle, Id address, Id value, AtomicOp op) {
    return (ctx.*op)(ctx.U32[1], BufferElement(ctx, handle, address, PointerType::U32, PointerSize::B32),
                     Scope(ctx), Semantics(ctx), value);
}
// Reached from BufferFloatMinMax when the host has float atomics. It goes through the F32 view but
// shares the B32 offset with the integer path, as both count four-byte elements.
Id BufferAtomicF32(EmitContext& ctx, u32 handle, Id address, Id value, AtomicOp op) {
    return (ctx.*op)(ctx.F32[1], BufferElement(ctx, handle, address, PointerType::F32, PointerSize::B32),
                     Scope(ctx), Semantics(ctx), value);
}
Id BufferAtomicU64(EmitContext& ctx, u32 handle, Id address, Id value, AtomicOp op) {
    return (ctx.*op)(ctx.U64, BufferElement(ctx, handle, address, PointerType::U64, PointerSize::B64),
                     Scope(ctx), Semantics(ctx), value);
}
// Semantics appears twice because SPIR-V takes one mask for a match and one for a mismatch. The
// new value comes before the comparator; both are integers, so swapping them would still build and
// give wrong results.
Id BufferAtomicU32CmpSwap(EmitContext& ctx, u32 handle, Id address, Id value, Id compare) {
    return ctx.OpAtomicCompareExchange(ctx.U32[1],
                                       BufferElement(ctx, handle, address, PointerType::U32, PointerSize::B32),
                                       Scope(ctx), Semantics(ctx), Semantics(ctx), value, compare);
}

Id TexelPointer(EmitContext& ctx, u32 handle, Id coords, Id pointer_type) {
    // The low 16 bits are the index into ctx.images and the rest is dropped: handle 0x20005
    // selects image 5.
    const u32 index = handle & 0xFFFF;
    ASSERT(index < ctx.images.size());
    // The last operand is the sample index, fixed at zero. `pointer_type` decides whether the
    // texel is accessed as an integer or as a float, and must agree with the result type of the
    // atomic that uses it.
    return ctx.OpImageTexelPointer(pointer_type, ctx.images[index].id, coords, ctx.u32_zero_value);
}

Id ImageAtomicU32(EmitContext& ctx, u32 handle, Id coords, Id value, AtomicOp op) {
    return (ctx.*op)(ctx.U32[1], TexelPointer(ctx, handle, coords, ctx.image_u32), Scope(ctx), Semantics(ctx), value);
}

// The guest's wrapping increment and decrement, unsigned: the increment stores
// (old >= wrap) ? 0 : old + 1, the decrement (old == 0 || old > wrap) ? wrap : old - 1; both
// return the old value. The host's increment and decrement do not wrap: a compare-exchange loop
// retries until no other write came between its read and its store.
// A wrap value of all ones wraps where the host's own increment and decrement do.
Id WrappingIncDec(EmitContext& ctx, const IR::Inst* inst, std::size_t wrap_arg, Id type, Id pointer, Id wrap,
                  bool increment) {
    // The IR argument is examined because `wrap` is already an Id, which no longer tells whether
    // it is a constant. `wrap_arg` must be the position of that same operand in the instruction.
    // The type is tested before U32() or U64() is called, so the accessor matches what is stored.
    const IR::Value wrap_value = inst->Arg(wrap_arg);
    if (wrap_value.IsImmediate() &&
        ((wrap_value.Type() == IR::Type::U32 && wrap_value.U32() == ~u32{0}) ||
         (wrap_value.Type() == IR::Type::U64 && wrap_value.U64() == ~u64{0}))) {
        // Only a constant takes this shortcut. All ones arriving at run time goes through the loop
        // below and gets the same result: at the maximum the increment stores 0, and at 0 the
        // decrement stores the maximum.
        return increment ? ctx.OpAtomicIIncrement(type, pointer, Scope(ctx), Semantics(ctx))
                         : ctx.OpAtomicIDecrement(type, pointer, Scope(ctx), Semantics(ctx));
    }
    const bool wide = type == ctx.U64;
    // The constants need the width of `type`, as the integer operations below take operands of one
    // width.
    const Id zero = wide ? ctx.ConstU64(0) : ctx.u32_zero_value;
    const Id one = wide ? ctx.ConstU64(1) : ctx.u32_one_value;
    // The variable carries the expected value from one pass of the loop to the next, and the
    // result out of it, so no phi is needed. The first load is just a guess at the current value;
    // the compare-exchange checks it.
    const Id expected_var = ctx.AddLocalVariable(ctx.TypePointer(spv::StorageClass::Function, type));
    ctx.OpStore(expected_var, ctx.OpAtomicLoad(type, pointer, Scope(ctx), Semantics(ctx)));

    const Id header = ctx.OpLabel();
    const Id body = ctx.OpLabel();
    const Id retry = ctx.OpLabel();
    const Id merge = ctx.OpLabel();
    ctx.OpBranch(header);
    ctx.AddLabel(header);
    // Structured control flow wants the merge and continue blocks declared in the header, right
    // before its branch. `retry` is the continue block and holds the only jump back.
    ctx.OpLoopMerge(merge, retry, spv::LoopControlMask::MaskNone);
    ctx.OpBranch(body);

    ctx.AddLabel(body);
    const Id expected = ctx.OpLoad(type, expected_var);
    Id desired;
    if (increment) {
        // With wrap 3, an old value of 2 becomes 3, while 3 and 7 both become 0. Select computes
        // both sides, so the sum may overflow at the maximum, but it is then discarded.
        const Id at_wrap = ctx.OpUGreaterThanEqual(ctx.U1[1], expected, wrap);
        desired = ctx.OpSelect(type, at_wrap, zero, ctx.OpIAdd(type, expected, one));
    } else {
        // With wrap 3, an old value of 3 becomes 2, while 0 and 5 both become 3. The subtraction
        // underflows at 0, where its result is not selected.
        const Id reload = ctx.OpLogicalOr(ctx.U1[1], ctx.OpIEqual(ctx.U1[1], expected, zero),
                                          ctx.OpUGreaterThan(ctx.U1[1], expected, wrap));
        desired = ctx.OpSelect(type, reload, wrap, ctx.OpISub(type, expected, one));
    }
    const Id found = ctx.OpAtomicCompareExchange(type, pointer, Scope(ctx), Semantics(ctx), Semantics(ctx),
                                                 desired, expected);
    // Stored before the outcome is known, which suits both cases. After a failure it is the fresh
    // value the next pass expects; after a success it equals `expected`, the old value returned
    // after the loop.
    ctx.OpStore(expected_var, found);
    const Id stored = ctx.OpIEqual(ctx.U1[1], found, expected);
    ctx.OpBranch(retry);

    ctx.AddLabel(retry);
    ctx.OpBranchConditional(stored, merge, header);

    ctx.AddLabel(merge);
    ctx.last_label = merge;
    return ctx.OpLoad(type, expected_var);
}

// The float minimum or maximum as integer atomics: negative operands order in reverse as
// unsigned patterns, non-negative ones in sequence as signed patterns.
template <typename PointerFn>
Id EmulatedFloatMinMax(EmitContext& ctx, Id value, bool is_min, PointerFn&& pointer) {
    const Id bits = ctx.OpBitcast(ctx.U32[1], value);
    // Bit 31 is the sign, so negative zero also takes the negative branch. The branch depends on
    // the operand alone; the value in memory may have either sign.
    const Id negative = ctx.OpINotEqual(
        ctx.U1[1], ctx.OpBitFieldUExtract(ctx.U32[1], bits, ctx.ConstU32(31), ctx.u32_one_value), ctx.u32_zero_value);
    const Id negative_label = ctx.OpLabel();
    const Id positive_label = ctx.OpLabel();
    const Id merge_label = ctx.OpLabel();
    ctx.OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(negative, negative_label, positive_label);

    ctx.AddLabel(negative_label);
    ctx.last_label = negative_label;
    // For a minimum of -2.0 (0xC0000000) against a stored -1.0 (0xBF800000), the unsigned maximum
    // keeps -2.0. Against a stored 1.0 (0x3F800000) it also keeps -2.0, since a set sign bit makes
    // the pattern larger.
    const AtomicOp negative_op = is_min ? &Sirit::Module::OpAtomicUMax : &Sirit::Module::OpAtomicUMin;
    const Id negative_result =
        EmitBitCastF32U32(ctx, (ctx.*negative_op)(ctx.U32[1], pointer(), Scope(ctx), Semantics(ctx), bits));
    ctx.OpBranch(merge_label);

    ctx.AddLabel(positive_label);
    ctx.last_label = positive_label;
    // For a minimum of 1.0 against a stored -1.0, the signed minimum keeps -1.0, whose pattern is
    // a negative integer; the signed maximum would keep 1.0.
    const AtomicOp positive_op = is_min ? &Sirit::Module::OpAtomicSMin : &Sirit::Module::OpAtomicSMax;
    const Id positive_result =
        EmitBitCastF32U32(ctx, (ctx.*positive_op)(ctx.U32[1], pointer(), Scope(ctx), Semantics(ctx), bits));
    ctx.OpBranch(merge_label);

    ctx.AddLabel(merge_label);
    ctx.last_label = merge_label;
    return ctx.OpPhi(ctx.F32[1], {negative_result, negative_label, positive_result, positive_label});
}

Id BufferFloatMinMax(EmitContext& ctx, u32 handle, Id address, Id value, bool is_min) {
    if (ctx.profile.supports_buffer_fp32_atomic_min_max) {
        return BufferAtomicF32(ctx, handle, address, value,
                               is_min ? &Sirit::Module::OpAtomicFMinEXT : &Sirit::Module::OpAtomicFMaxEXT);
    }
    // The fallback views the same element as an integer, so it needs the buffer's U32 view rather
    // than the F32 one.
    return EmulatedFloatMinMax(ctx, value, is_min, [&] {
        return BufferElement(ctx, handle, address, PointerType::U32, PointerSize::B32);
    });
}

Id ImageFloatMinMax(EmitContext& ctx, u32 handle, Id coords, Id value, bool is_min) {
    if (ctx.profile.supports_image_fp32_atomic_min_max) {
        const AtomicOp op = is_min ? &Sirit::Module::OpAtomicFMinEXT : &Sirit::Module::OpAtomicFMaxEXT;
        return (ctx.*op)(ctx.F32[1], TexelPointer(ctx, handle, coords, ctx.image_f32), Scope(ctx), Semantics(ctx),
                         value);
    }
    // The texel pointer has the integer type here, to match the integer atomics of the fallback.
    return EmulatedFloatMinMax(ctx, value, is_min, [&] { return TexelPointer(ctx, handle, coords, ctx.image_u32); });
}

} // namespace

#define SHARED_ATOMIC(name, op)                                                                    \
    Id EmitSharedAtomic##name##32(EmitContext& ctx, Id offset, Id value) {                         \
        return SharedAtomicU32(ctx, offset, value, &Sirit::Module::op);                            \
    }                                                                                              \
    Id EmitSharedAtomic##name##64(EmitContext& ctx, Id offset, Id value) {                         \
        return SharedAtomicU64(ctx, offset, value, &Sirit::Module::op);                            \
    }
// Or is absent because it goes through SharedAtomicOr; Inc and Dec need the wrap handling.
SHARED_ATOMIC(IAdd, OpAtomicIAdd)
SHARED_ATOMIC(ISub, OpAtomicISub)
SHARED_ATOMIC(SMin, OpAtomicSMin)
SHARED_ATOMIC(UMin, OpAtomicUMin)
SHARED_ATOMIC(SMax, OpAtomicSMax)
SHARED_ATOMIC(UMax, OpAtomicUMax)
SHARED_ATOMIC(And, OpAtomicAnd)
SHARED_ATOMIC(Xor, OpAtomicXor)
#undef SHARED_ATOMIC

Id EmitSharedAtomicOr32(EmitContext& ctx, Id offset, Id value) {
    return SharedAtomicOr(ctx, ctx.U32[1], SharedPointer(ctx, offset, 32), value, ctx.u32_zero_value);
}
Id EmitSharedAtomicOr64(EmitContext& ctx, Id offset, Id value) {
    return SharedAtomicOr(ctx, ctx.U64, SharedPointer(ctx, offset, 64), value, ctx.u64_zero_value);
}
Id EmitSharedAtomicInc32(EmitContext& ctx, IR::Inst* inst, Id offset, Id wrap) {
    // The wrap value is argument 1, after the offset. For buffers and images it is argument 2, as
    // the handle comes first.
    return WrappingIncDec(ctx, inst, 1, ctx.U32[1], SharedPointer(ctx, offset, 32), wrap, true);
}
Id EmitSharedAtomicInc64(EmitContext& ctx, IR::Inst* inst, Id offset, Id wrap) {
    return WrappingIncDec(ctx, inst, 1, ctx.U64, SharedPointer(ctx, offset, 64), wrap, true);
}
Id EmitSharedAtomicDec32(EmitContext& ctx, IR::Inst* inst, Id offset, Id wrap) {
    return WrappingIncDec(ctx, inst, 1, ctx.U32[1], SharedPointer(ctx, offset, 32), wrap, false);
}
Id EmitSharedAtomicDec64(EmitContext& ctx, IR::Inst* inst, Id offset, Id wrap) {
    return WrappingIncDec(ctx, inst, 1, ctx.U64, SharedPointer(ctx, offset, 64), wrap, false);
}
Id EmitSharedAtomicCmpSwap32(EmitContext& ctx, Id offset, Id value, Id compare) {
    return ctx.OpAtomicCompareExchange(ctx.U32[1], SharedPointer(ctx, offset, 32), Scope(ctx), Semantics(ctx),
                                       Semantics(ctx), value, compare);
}
Id EmitSharedAtomicCmpSwap64(EmitContext& ctx, Id offset, Id value, Id compare) {
    return ctx.OpAtomicCompareExchange(ctx.U64, SharedPointer(ctx, offset, 64), Scope(ctx), Semantics(ctx),
                                       Semantics(ctx), value, compare);
}

#define BUFFER_ATOMIC32(name, op)                                                                  \
    Id EmitBufferAtomic##name##32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) { \
        return BufferAtomicU32(ctx, handle, address, value, &Sirit::Module::op);                   \
    }
// Or is a plain atomic here, without the test for zero that workgroup memory gets.
BUFFER_ATOMIC32(IAdd, OpAtomicIAdd)
BUFFER_ATOMIC32(ISub, OpAtomicISub)
BUFFER_ATOMIC32(SMin, OpAtomicSMin)
BUFFER_ATOMIC32(UMin, OpAtomicUMin)
BUFFER_ATOMIC32(SMax, OpAtomicSMax)
BUFFER_ATOMIC32(UMax, OpAtomicUMax)
BUFFER_ATOMIC32(And, OpAtomicAnd)
BUFFER_ATOMIC32(Or, OpAtomicOr)
BUFFER_ATOMIC32(Xor, OpAtomicXor)
BUFFER_ATOMIC32(Swap, OpAtomicExchange)
#undef BUFFER_ATOMIC32

#define BUFFER_ATOMIC64(name, op)                                                                  \
    Id EmitBufferAtomic##name##64(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) { \
        return BufferAtomicU64(ctx, handle, address, value, &Sirit::Module::op);                   \
    }
BUFFER_ATOMIC64(IAdd, OpAtomicIAdd)
BUFFER_ATOMIC64(SMin, OpAtomicSMin)
BUFFER_ATOMIC64(UMin, OpAtomicUMin)
BUFFER_ATOMIC64(SMax, OpAtomicSMax)
BUFFER_ATOMIC64(UMax, OpAtomicUMax)
#undef BUFFER_ATOMIC64

Id EmitBufferAtomicInc32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id wrap) {
    return WrappingIncDec(ctx, inst, 2, ctx.U32[1], BufferElement(ctx, handle, address, PointerType::U32, PointerSize::B32),
                          wrap, true);
}
Id EmitBufferAtomicDec32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id wrap) {
    return WrappingIncDec(ctx, inst, 2, ctx.U32[1], BufferElement(ctx, handle, address, PointerType::U32, PointerSize::B32),
                          wrap, false);
}
Id EmitBufferAtomicCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value, Id compare) {
    return BufferAtomicU32CmpSwap(ctx, handle, address, value, compare);
}
Id EmitBufferAtomicFCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value, Id compare) {
    // The comparison is on bit patterns, not float equality: 0.0 and -0.0 do not match, while a
    // NaN matches an identical NaN.
    const Id result = BufferAtomicU32CmpSwap(ctx, handle, address, ctx.OpBitcast(ctx.U32[1], value),
                                             ctx.OpBitcast(ctx.U32[1], compare));
    return ctx.OpBitcast(ctx.F32[1], result);
}
Id EmitBufferAtomicFMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return BufferFloatMinMax(ctx, handle, address, value, true);
}
Id EmitBufferAtomicFMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return BufferFloatMinMax(ctx, handle, address, value, false);
}

#define IMAGE_ATOMIC(name, op)                                                                     \
    Id EmitImageAtomic##name##32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {   \
        return ImageAtomicU32(ctx, handle, coords, value, &Sirit::Module::op);                     \
    }
IMAGE_ATOMIC(IAdd, OpAtomicIAdd)
IMAGE_ATOMIC(SMin, OpAtomicSMin)
IMAGE_ATOMIC(UMin, OpAtomicUMin)
IMAGE_ATOMIC(SMax, OpAtomicSMax)
IMAGE_ATOMIC(UMax, OpAtomicUMax)
IMAGE_ATOMIC(And, OpAtomicAnd)
IMAGE_ATOMIC(Or, OpAtomicOr)
IMAGE_ATOMIC(Xor, OpAtomicXor)
IMAGE_ATOMIC(Exchange, OpAtomicExchange)
#undef IMAGE_ATOMIC

Id EmitImageAtomicInc32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id wrap) {
    return WrappingIncDec(ctx, inst, 2, ctx.U32[1], TexelPointer(ctx, handle, coords, ctx.image_u32), wrap, true);
}
Id EmitImageAtomicDec32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id wrap) {
    return WrappingIncDec(ctx, inst, 2, ctx.U32[1], TexelPointer(ctx, handle, coords, ctx.image_u32), wrap, false);
}
Id EmitImageAtomicCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value, Id compare) {
    // The comparator comes last, as in the buffer version; the texel is swapped if it equals
    // `compare`, and its old value is returned either way.
    return ctx.OpAtomicCompareExchange(ctx.U32[1], TexelPointer(ctx, handle, coords, ctx.image_u32), Scope(ctx),
                                       Semantics(ctx), Semantics(ctx), value, compare);
}
Id EmitImageAtomicFMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageFloatMinMax(ctx, handle, coords, value, false);
}
Id EmitImageAtomicFMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageFloatMinMax(ctx, handle, coords, value, true);
}

} // namespace Shader::Backend::SPIRV
