// Vectors of 32-bit unsigned integers and floats: construction, extraction, insertion and
// shuffles.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {
// A vector of known components is a constant, not an instruction.
Id Construct(EmitContext& ctx, IR::Inst* inst, Id type, std::initializer_list<Id> components) {
    // The test looks at the arguments of the IR instruction, while the components are the ids
    // already made from them, so both must describe the same values. A constant composite may
    // refer only to constants: (1.0, 2.0) qualifies, (x, 2.0) does not.
    if (inst->AreAllArgsImmediates()) {
        return ctx.ConstantComposite(type, components);
    }
    // One run-time component is enough to need an instruction. It is placed in the current block,
    // whereas a constant belongs to the module's declarations.
    return ctx.OpCompositeConstruct(type, components);
}

// Two 2-component halves as one 4-component vector. The halves are vectors, which are never
// immediates, so this is always an instruction.
Id ConstructPairs(EmitContext& ctx, IR::Inst*, const VectorIds& types, Id a, Id b) {
    // Shuffle indices count through both operands in turn: 0 and 1 are the components of a, 2 and
    // 3 those of b. The result is (a.x, a.y, b.x, b.y), which holds only if a has exactly two
    // components.
    return ctx.OpVectorShuffle(types[4], a, b, 0U, 1U, 2U, 3U);
}
} // namespace

// T becomes part of the function names, and types picks the context's type table, where index n is
// the n-component vector and index 1 the scalar. Insertion takes the vector first but passes the
// object first, as SPIR-V wants; it yields a new vector and leaves the old id valid. Extract and
// insert indices are literals fixed while emitting and must be below the component count. Shuffle
// indices run on from a into b: with two three-component operands, index 3 is b's first component.
#define COMPOSITE(T, types)                                                                        \
    Id EmitCompositeConstruct##T##x2(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {               \
        return Construct(ctx, inst, ctx.types[2], {a, b});                                         \
    }                                                                                              \
    Id EmitCompositeConstruct##T##x3(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c) {         \
        return Construct(ctx, inst, ctx.types[3], {a, b, c});                                      \
    }                                                                                              \
    Id EmitCompositeConstruct##T##x4(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c, Id d) {   \
        return Construct(ctx, inst, ctx.types[4], {a, b, c, d});                                   \
    }                                                                                              \
    Id EmitCompositeConstruct##T##x2x2(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {             \
        return ConstructPairs(ctx, inst, ctx.types, a, b);                                         \
    }                                                                                              \
    Id EmitCompositeExtract##T##x2(EmitContext& ctx, Id vector, u32 index) {                       \
        return ctx.OpCompositeExtract(ctx.types[1], vector, index);                                \
    }                                                                                              \
    Id EmitCompositeExtract##T##x3(EmitContext& ctx, Id vector, u32 index) {                       \
        return ctx.OpCompositeExtract(ctx.types[1], vector, index);                                \
    }                                                                                              \
    Id EmitCompositeExtract##T##x4(EmitContext& ctx, Id vector, u32 index) {                       \
        return ctx.OpCompositeExtract(ctx.types[1], vector, index);                                \
    }                                                                                              \
    Id EmitCompositeInsert##T##x2(EmitContext& ctx, Id vector, Id object, u32 index) {             \
        return ctx.OpCompositeInsert(ctx.types[2], object, vector, index);                         \
    }                                                                                              \
    Id EmitCompositeInsert##T##x3(EmitContext& ctx, Id vector, Id object, u32 index) {             \
        return ctx.OpCompositeInsert(ctx.types[3], object, vector, index);                         \
    }                                                                                              \
    Id EmitCompositeInsert##T##x4(EmitContext& ctx, Id vector, Id object, u32 index) {             \
        return ctx.OpCompositeInsert(ctx.types[4], object, vector, index);                         \
    }                                                                                              \
    Id EmitCompositeShuffle##T##x2(EmitContext& ctx, Id a, Id b, u32 x, u32 y) {                   \
        return ctx.OpVectorShuffle(ctx.types[2], a, b, x, y);                                      \
    }                                                                                              \
    Id EmitCompositeShuffle##T##x3(EmitContext& ctx, Id a, Id b, u32 x, u32 y, u32 z) {            \
        return ctx.OpVectorShuffle(ctx.types[3], a, b, x, y, z);                                   \
    }                                                                                              \
    Id EmitCompositeShuffle##T##x4(EmitContext& ctx, Id a, Id b, u32 x, u32 y, u32 z, u32 w) {     \
        return ctx.OpVectorShuffle(ctx.types[4], a, b, x, y, z, w);                                \
    }
// Each use defines the full set of emitters for one element type. The first argument must match
// the spelling in the declared emitter names, the second a member of the context; here the two
// happen to coincide. Another element type needs one more line, provided the context has a type
// table for it and the emitters are declared.
COMPOSITE(U32, U32)
COMPOSITE(F32, F32)
#undef COMPOSITE

} // namespace Shader::Backend::SPIRV
