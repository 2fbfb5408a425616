// Peephole folding over the whole program in one sweep: results known at compile time, pairs of
// instructions that undo each other, re-association of additions, multiplications and logical
// operations with immediates, and immediates moved to the right of commutative operations.
// Folded instructions lose their uses and become Void; dead code elimination drops them.
#include <algorithm>
#include <bit>
#include <optional>
#include <type_traits>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using namespace IR;

// Signed types reuse the unsigned accessor with a cast, so an immediate 0xFFFFFFFF read as s32
// gives -1. A type without a branch here has no return statement, so a fold over a new operand
// type needs its own branch first.
template <typename T>
T ArgAs(const Value& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value.U1();
    } else if constexpr (std::is_same_v<T, u32>) {
        return value.U32();
    } else if constexpr (std::is_same_v<T, s32>) {
        return static_cast<s32>(value.U32());
    } else if constexpr (std::is_same_v<T, u64>) {
        return value.U64();
    } else if constexpr (std::is_same_v<T, s64>) {
        return static_cast<s64>(value.U64());
    } else if constexpr (std::is_same_v<T, f32>) {
        return value.F32();
    }
}

// Replaces the instruction by `func` of its arguments when all of them are immediates.
template <typename Func, typename... Args, std::size_t... I>
void FoldWhenAllImmediatesImpl(Inst& inst, Func&& func, std::index_sequence<I...>) {
    // One operand that is still an instruction is enough to leave everything as it was; func runs
    // only when its whole argument list is known.
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    // The type of the replacement follows from what func returns: a bool makes a U1 immediate, a
    // u32 a U32 one. The lambdas passed in must therefore return the type that users of the
    // instruction expect.
    inst.ReplaceUsesWith(Value{func(ArgAs<Args>(inst.Arg(I))...)});
}

// Args says how the operands are read, in order, and has to be spelled out by the caller, while
// Func is deduced. The index sequence pairs the types with the operand positions, so <s32, u32>
// reads Arg(0) as signed and Arg(1) as unsigned.
template <typename... Args, typename Func>
void FoldWhenAllImmediates(Inst& inst, Func&& func) {
    FoldWhenAllImmediatesImpl<Func, Args...>(inst, std::forward<Func>(func),
                                             std::index_sequence_for<Args...>{});
}

// The kind is checked before the value is read, so callers may pass an operand they have not
// classified yet.
bool IsImmediateU32(const Value& value, u32 expected) {
    return value.Kind() == Type::U32 && value.U32() == expected;
}

// (x f c1) f c2 becomes x f (c1 f c2); an immediate moves to the right. Returns false when the
// instruction was replaced by a constant.
template <typename Func>
bool FoldCommutative(Inst& inst, Func&& func) {
    const Value lhs = inst.Arg(0);
    const Value rhs = inst.Arg(1);
    const bool lhs_imm = lhs.IsImmediate();
    const bool rhs_imm = rhs.IsImmediate();
    // With both operands known there is nothing left to regroup, and the caller must not go on to
    // inspect the arguments.
    if (lhs_imm && rhs_imm) {
        inst.ReplaceUsesWith(Value{func(lhs.U32(), rhs.U32())});
        return false;
    }
    if (!lhs_imm && rhs_imm) {
        const Inst* const producer = lhs.Inst();
        // The producer is only read, because other instructions may still use it; this instruction
        // takes over its input and the merged constant. For IAdd32, (x + 5) + 7 becomes x + 12.
        // Looking at the producer's Arg(1) alone is enough once the producer has been through this
        // fold, which puts its immediate on the right.
        if (producer->GetOpcode() == inst.GetOpcode() && producer->Arg(1).IsImmediate()) {
            const Value inner = producer->Arg(0);
            const u32 c1 = producer->Arg(1).U32();
            inst.SetArg(0, inner);
            inst.SetArg(1, Value{func(rhs.U32(), c1)});
        }
    }
    // The mirror case: 7 + (x + 5) also becomes x + 12. Swapping the operands needs func to be
    // commutative and merging the constants needs it to be associative; u32 addition and
    // multiplication are both, even when they wrap.
    if (lhs_imm && !rhs_imm) {
        const Inst* const producer = rhs.Inst();
        if (producer->GetOpcode() == inst.GetOpcode() && producer->Arg(1).IsImmediate()) {
            const Value inner = producer->Arg(0);
            const u32 c2 = producer->Arg(1).U32();
            inst.SetArg(0, inner);
            inst.SetArg(1, Value{func(lhs.U32(), c2)});
        } else {
            // With no constant to merge, 7 + x becomes x + 7. The callers' tests for 0 and 1, and
            // later folds that see this instruction as a producer, look for the immediate in
            // Arg(1).
            inst.SetArg(0, rhs);
            inst.SetArg(1, lhs);
        }
    }
    // True means that the instruction still stands, perhaps with new arguments, so the caller can
    // go on to test for an identity constant.
    return true;
}

void FoldAdd(Inst& inst) {
    // Constants are added as u32, so a sum past the top wraps modulo 2^32 just as the two separate
    // additions would, and merging them does not change the result.
    if (!FoldCommutative(inst, [](u32 a, u32 b) { return a + b; })) {
        return;
    }
    // Tested after the regrouping, which can itself produce the zero: (x + 1) + 0xFFFFFFFF merges
    // to x + 0, and the uses then go straight to x.
    if (IsImmediateU32(inst.Arg(1), 0)) {
        inst.ReplaceUsesWith(inst.Arg(0));
    }
}

void FoldMul(Inst& inst) {
    if (!FoldCommutative(inst, [](u32 a, u32 b) { return a * b; })) {
        return;
    }
    // The arguments are read again because FoldCommutative may have changed them. (x * 3) *
    // 0xAAAAAAAB, for example, merges to x * 1, since the product of the constants wraps to 1.
    if (IsImmediateU32(inst.Arg(1), 1)) {
        inst.ReplaceUsesWith(inst.Arg(0));
    } else if (IsImmediateU32(inst.Arg(1), 0)) {
        // The other factor no longer matters and loses this use. A zero can also come out of
        // merging: (x * 0x10000) * 0x10000 wraps to x * 0.
        inst.ReplaceUsesWith(Value{u32{0}});
    }
}

// Regroups U1 operands in the same way as FoldCommutative, with AND or OR picked at compile time
// by is_and. The difference is at the end: any immediate operand settles a logical operation
// completely, because it is either the neutral value or the one that decides the result.
template <bool is_and>
void FoldLogical(Inst& inst) {
    const auto g = [](bool a, bool b) { return is_and ? (a && b) : (a || b); };
    const Value lhs = inst.Arg(0);
    const Value rhs = inst.Arg(1);
    if (lhs.IsImmediate() && rhs.IsImmediate()) {
        inst.ReplaceUsesWith(Value{g(lhs.U1(), rhs.U1())});
        return;
    }
    // true && (x && false) becomes x && false here, and the test at the end of the function then
    // turns it into false.
    if (lhs.IsImmediate()) {
        const Inst* const producer = rhs.Inst();
        if (producer->GetOpcode() == inst.GetOpcode() && producer->Arg(1).IsImmediate()) {
            const Value inner = producer->Arg(0);
            const bool c = producer->Arg(1).U1();
            inst.SetArg(0, inner);
            inst.SetArg(1, Value{g(lhs.U1(), c)});
        } else {
            inst.SetArg(0, rhs);
            inst.SetArg(1, lhs);
        }
    } else if (rhs.IsImmediate()) {
        const Inst* const producer = lhs.Inst();
        if (producer->GetOpcode() == inst.GetOpcode() && producer->Arg(1).IsImmediate()) {
            const Value inner = producer->Arg(0);
            const bool c = producer->Arg(1).U1();
            inst.SetArg(0, inner);
            inst.SetArg(1, Value{g(rhs.U1(), c)});
        }
    }
    // Read again after the rewrites above, which leave an immediate in Arg(1) if either operand
    // was one. If it is not an immediate here, neither operand was.
    const Value imm = inst.Arg(1);
    if (!imm.IsImmediate()) {
        return;
    }
    // x && true is x, and x && false is false whatever x is. For OR the roles swap: x || true is
    // true, and x || false is x.
    if (is_and) {
        inst.ReplaceUsesWith(imm.U1() ? inst.Arg(0) : Value{false});
    } else {
        inst.ReplaceUsesWith(imm.U1() ? Value{true} : inst.Arg(0));
    }
}

void FoldLogicalNot(Inst& inst) {
    const U1 value{inst.Arg(0)};
    if (value.IsImmediate()) {
        inst.ReplaceUsesWith(Value{!value.U1()});
        return;
    }
    const Inst* const producer = value.Inst();
    // !(!x) becomes x for the users of the outer negation. The inner one is not touched, as it may
    // have other users.
    if (producer->GetOpcode() == Opcode::LogicalNot) {
        inst.ReplaceUsesWith(producer->Arg(0));
    }
}

void FoldSelect(Inst& inst) {
    const Value cond = inst.Arg(0);
    // A known condition picks one operand, which may itself be an instruction; the other one loses
    // this use.
    if (cond.IsImmediate()) {
        inst.ReplaceUsesWith(cond.U1() ? inst.Arg(1) : inst.Arg(2));
        return;
    }
    // select(c, true, false) is c itself. Only SelectU1 qualifies, because the other selects yield
    // a different type from the condition. Both operands are tested for being immediates before U1
    // reads them. The opposite pair, select(c, false, true), is left alone.
    if (inst.GetOpcode() == Opcode::SelectU1 && inst.Arg(1).IsImmediate() &&
        inst.Arg(2).IsImmediate() && inst.Arg(1).U1() && !inst.Arg(2).U1()) {
        inst.ReplaceUsesWith(cond);
    }
}

void FoldBitCast(Inst& inst, Opcode reverse) {
    const Value value = inst.Arg(0);
    if (value.IsImmediate()) {
        // std::bit_cast keeps the bits and changes only the type, so 1.0f becomes 0x3F800000; a
        // numeric conversion would give 1.
        if (inst.GetOpcode() == Opcode::BitCastU32F32) {
            inst.ReplaceUsesWith(Value{std::bit_cast<u32>(value.F32())});
        } else {
            inst.ReplaceUsesWith(Value{std::bit_cast<f32>(value.U32())});
        }
        return;
    }
    const Inst* const producer = value.Inst();
    // Two opposite casts in a row return to the starting bits, so the users can take the first
    // cast's input directly.
    if (producer->GetOpcode() == reverse) {
        inst.ReplaceUsesWith(producer->Arg(0));
    }
}

// Cancels an instruction applied to the result of its inverse. Only pairs that give back their
// input for every input are passed here.
void FoldInverseFunc(Inst& inst, Opcode reverse) {
    const Value value = inst.Arg(0);
    // An immediate has no producer to compare with reverse, and constant input is not evaluated
    // here, so the instruction stays as it is.
    if (value.IsImmediate()) {
        return;
    }
    const Inst* const producer = value.Inst();
    // For Pack(Unpack(w)) the users of the pack get w. The match is on the direct producer only;
    // an instruction between the two prevents it.
    if (producer->GetOpcode() == reverse) {
        inst.ReplaceUsesWith(producer->Arg(0));
    }
}

void FoldUnpack32x2(Inst& inst, Block& block, Opcode reverse) {
    const Value value = inst.Arg(0);
    if (value.IsImmediate()) {
        // The 64-bit constant may be held as a double or as an integer, depending on the opcode;
        // from here on only its bits matter.
        const u64 bits = value.Kind() == Type::F64 ? std::bit_cast<u64>(value.F64()) : value.U64();
        IREmitter ir{block, block.instructions.iterator_to(inst)};
        // The result is a vector, so the replacement is a construct inserted in front of this
        // instruction, not an immediate. The low word comes first: 0x1122334455667788 gives
        // (0x55667788, 0x11223344).
        inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(static_cast<u32>(bits)),
                                                   ir.Imm32(static_cast<u32>(bits >> 32))));
        return;
    }
    const Inst* const producer = value.Inst();
    if (producer->GetOpcode() == reverse) {
        inst.ReplaceUsesWith(producer->Arg(0));
    }
}

// The number of components of a composite opcode's vector type.
u32 WidthOf(Type type) {
    switch (type) {
    case Type::U32x2:
    case Type::F32x2:
        return 2;
    case Type::U32x3:
    case Type::F32x3:
        return 3;
    case Type::U32x4:
    case Type::F32x4:
        return 4;
    default:
        // A width of 0 makes the bounds check in FoldCompositeExtract reject any index, so an
        // unexpected type is left unfolded.
        return 0;
    }
}

// Walks back through a chain of inserts until it finds the value that component `index` holds, and
// returns nullopt when the chain does not settle it. `vector` must be an instruction, which both
// the outer caller and the recursive call check first.
std::optional<Value> FoldCompositeExtractImpl(const Value& vector, Opcode construct, Opcode insert,
                                              u32 index) {
    const Inst* const producer = vector.Inst();
    if (producer->GetOpcode() == construct) {
        // The index was checked against the vector's width before the walk began, so it names one
        // of the construct's operands.
        return producer->Arg(index);
    }
    if (producer->GetOpcode() != insert) {
        return std::nullopt;
    }
    const Value insert_index = producer->Arg(2);
    // An insert at a position not known yet may have overwritten the wanted component, so the
    // search cannot look past it.
    if (!insert_index.IsImmediate()) {
        return std::nullopt;
    }
    // The walk goes from the newest insert to the oldest, so the first match holds the current
    // value and older inserts at the same position are hidden by it.
    if (insert_index.U32() == index) {
        return producer->Arg(1);
    }
    const Value inner = producer->Arg(0);
    if (inner.IsImmediate()) {
        return std::nullopt;
    }
    // This insert wrote another component, so the wanted one comes unchanged from the inner
    // vector. With z inserted at 2 into construct(a, b, c), index 1 passes over the insert and
    // yields b.
    return FoldCompositeExtractImpl(inner, construct, insert, index);
}

void FoldCompositeExtract(Inst& inst, Opcode construct, Opcode insert) {
    const Value vector = inst.Arg(0);
    const Value index = inst.Arg(1);
    if (vector.IsImmediate() || !index.IsImmediate()) {
        return;
    }
    // An index at or past the vector's size is left as it is.
    if (index.U32() >= WidthOf(ArgTypeOf(inst.GetOpcode(), 0))) {
        return;
    }
    if (const std::optional<Value> result =
            FoldCompositeExtractImpl(vector, construct, insert, index.U32())) {
        inst.ReplaceUsesWith(*result);
    }
}

// Recognises a vector rebuilt from its own components: construct(extract(v, 0), extract(v, 1)) is
// v. A reordering such as (v.y, v.x), a constant component or a mix of two vectors makes it give
// up. The extract opcode has the construct's width, so v has no further components that would be
// lost.
void FoldCompositeConstruct(Inst& inst, Opcode extract) {
    std::optional<Value> source;
    for (std::size_t k = 0; k < inst.NumArgs(); ++k) {
        const Value arg = inst.Arg(k);
        if (arg.IsImmediate()) {
            return;
        }
        const Inst* const producer = arg.Inst();
        // k is the position in the construct and also the index that the extract has to use.
        if (producer->GetOpcode() != extract || !IsImmediateU32(producer->Arg(1), static_cast<u32>(k))) {
            return;
        }
        // The first component sets the source; later ones have to name the same vector.
        if (source && !(*source == producer->Arg(0))) {
            return;
        }
        source = producer->Arg(0);
    }
    if (source) {
        inst.ReplaceUsesWith(*source);
    }
}

void FoldInverseBallot(Inst& inst) {
    const Value value = inst.Arg(0);
    if (value.IsImmediate()) {
        // Only a mask that gives the same answer in every lane can become a constant. With some
        // bits set and others clear, the result depends on the lane that asks, so the instruction
        // stays.
        if (value.U64() == ~u64{0}) {
            inst.ReplaceUsesWith(Value{true});
        } else if (value.U64() == 0) {
            inst.ReplaceUsesWith(Value{false});
        }
        return;
    }
    const Inst* const producer = value.Inst();
    // A ballot gathers one condition bit per lane, and the inverse ballot reads the current lane's
    // bit back, which is the condition it started from.
    if (producer->GetOpcode() == Opcode::Ballot) {
        inst.ReplaceUsesWith(producer->Arg(0));
    }
}

void FoldDiscardCond(Inst& inst) {
    const U1 cond{inst.Arg(0)};
    if (!cond.IsImmediate()) {
        return;
    }
    // A condition known to be true leaves an unconditional discard. One known to be false makes
    // the instruction do nothing, and it is invalidated directly because there is no result to
    // replace.
    if (cond.U1()) {
        inst.ReplaceOpcode(Opcode::Discard);
    } else {
        inst.Invalidate();
    }
}

// Shared by the signed and unsigned extracts, which differ only in the callable. It returns
// nullopt when the field does not fit in 32 bits, and that is fatal here.
template <typename Extract>
void FoldBitFieldExtract(Inst& inst, Extract&& extract) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    const u32 base = inst.Arg(0).U32();
    const u32 offset = inst.Arg(1).U32();
    const u32 count = inst.Arg(2).U32();
    const std::optional<u32> result = extract(base, offset, count);
    ASSERT_MSG(result.has_value(), "Undefined result in {}({}, {}, {})", inst.GetOpcode(), base,
               offset, count);
    inst.ReplaceUsesWith(Value{*result});
}

template <typename T>
void FoldBitFieldInsert(Inst& inst) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    constexpr u32 bits = sizeof(T) * 8;
    const T base = ArgAs<T>(inst.Arg(0));
    const T insert = ArgAs<T>(inst.Arg(1));
    const u32 offset = inst.Arg(2).U32();
    const u32 count = inst.Arg(3).U32();
    // The shifts below are defined in C++ only for amounts smaller than the width of T. This
    // bounds offset and count one by one, not their sum.
    ASSERT_MSG(offset < bits && count < bits, "Undefined result in {}({}, {}, {}, {})",
               inst.GetOpcode(), base, insert, offset, count);
    // Only the low `count` bits of the insert land, as the operation itself (and the host's
    // bit-field insert) does; bits shifted past the top are lost.
    const T field = ((T{1} << count) - 1) << offset;
    // With u32, base 0xFFFFFFFF, insert 0x12, offset 8 and count 4, field is 0xF00. The shifted
    // insert 0x1200 is cut to 0x200, the base keeps 0xFFFFF0FF, and the result is 0xFFFFF2FF.
    inst.ReplaceUsesWith(Value{static_cast<T>(((insert << offset) & field) | (base & ~field))});
}

// Picks the fold by opcode and leaves opcodes without a case unchanged. The block is needed only
// by the two 32x2 unpacks, whose fold can insert an instruction.
void ConstantPropagation(Block& block, Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::DiscardCond:
        return FoldDiscardCond(inst);
    case Opcode::CompositeConstructU32x2:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x2);
    case Opcode::CompositeConstructU32x3:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x3);
    case Opcode::CompositeConstructU32x4:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x4);
    case Opcode::CompositeExtractU32x2:
        // The search recognises producers by opcode alone, so the construct and insert opcodes
        // given here have to match the extract in width and component type.
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x2,
                                    Opcode::CompositeInsertU32x2);
    case Opcode::CompositeExtractU32x3:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x3,
                                    Opcode::CompositeInsertU32x3);
    case Opcode::CompositeExtractU32x4:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x4,
                                    Opcode::CompositeInsertU32x4);
    case Opcode::CompositeExtractF32x2:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x2,
                                    Opcode::CompositeInsertF32x2);
    case Opcode::CompositeExtractF32x3:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x3,
                                    Opcode::CompositeInsertF32x3);
    case Opcode::CompositeExtractF32x4:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x4,
                                    Opcode::CompositeInsertF32x4);
    case Opcode::SelectU1:
    case Opcode::SelectU32:
    case Opcode::SelectF32:
        return FoldSelect(inst);
    case Opcode::BitCastU32F32:
        return FoldBitCast(inst, Opcode::BitCastF32U32);
    case Opcode::BitCastF32U32:
        return FoldBitCast(inst, Opcode::BitCastU32F32);
    case Opcode::PackUint2x32:
        return FoldInverseFunc(inst, Opcode::UnpackUint2x32);
    case Opcode::PackDouble2x32:
        return FoldInverseFunc(inst, Opcode::UnpackDouble2x32);
    case Opcode::UnpackUint2x32:
        return FoldUnpack32x2(inst, block, Opcode::PackUint2x32);
    case Opcode::UnpackDouble2x32:
        return FoldUnpack32x2(inst, block, Opcode::PackDouble2x32);
    // Packing the unpacked word gives the word back only for these formats; the signed
    // normalised ones map two codes to -1.0, halves and small floats lose NaN payloads, and
    // unpacking a packed value clamps and quantises it.
    case Opcode::PackUnorm4x8:
        return FoldInverseFunc(inst, Opcode::UnpackUnorm4x8);
    case Opcode::PackUint4x8:
        return FoldInverseFunc(inst, Opcode::UnpackUint4x8);
    case Opcode::PackSint4x8:
        return FoldInverseFunc(inst, Opcode::UnpackSint4x8);
    case Opcode::PackUnorm2x16:
        return FoldInverseFunc(inst, Opcode::UnpackUnorm2x16);
    case Opcode::PackUint2x16:
        return FoldInverseFunc(inst, Opcode::UnpackUint2x16);
    case Opcode::PackSint2x16:
        return FoldInverseFunc(inst, Opcode::UnpackSint2x16);
    case Opcode::PackUnorm2_10_10_10:
        return FoldInverseFunc(inst, Opcode::UnpackUnorm2_10_10_10);
    case Opcode::PackUint2_10_10_10:
        return FoldInverseFunc(inst, Opcode::UnpackUint2_10_10_10);
    case Opcode::PackSint2_10_10_10:
        return FoldInverseFunc(inst, Opcode::UnpackSint2_10_10_10);
    // F16 -> F32 -> F16 is exact; the other way loses precision.
    case Opcode::ConvertF16F32:
        return FoldInverseFunc(inst, Opcode::ConvertF32F16);
    case Opcode::IAdd32:
        return FoldAdd(inst);
    case Opcode::IMul32:
        return FoldMul(inst);
    case Opcode::LogicalAnd:
        return FoldLogical<true>(inst);
    case Opcode::LogicalOr:
        return FoldLogical<false>(inst);
    case Opcode::LogicalNot:
        return FoldLogicalNot(inst);
    case Opcode::InverseBallot:
        return FoldInverseBallot(inst);
    case Opcode::ISub32:
        // Subtraction is not commutative, so it cannot use FoldCommutative and is folded only when
        // both operands are known.
        return FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a - b; });
    case Opcode::ConvertF32U32:
        return FoldWhenAllImmediates<u32>(inst, [](u32 a) { return static_cast<f32>(a); });
    case Opcode::UDiv32:
        return FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) {
            // Integer division by zero is undefined in C++, so a constant zero divisor has to stop
            // here, ahead of the division.
            ASSERT_MSG(b != 0, "Folding UDiv32 with divisor 0");
            return a / b;
        });
    case Opcode::UMod32:
        return FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) {
            ASSERT_MSG(b != 0, "Folding UMod32 with modulo 0");
            return a % b;
        });
    case Opcode::ShiftLeftLogical32:
        // Shifting a u32 by 32 or more is undefined in C++. The modulus keeps the low five bits of
        // the amount, so 33 shifts by 1.
        return FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a << (b % 32); });
    case Opcode::ShiftRightLogical32:
        return FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a >> (b % 32); });
    case Opcode::ShiftRightArithmetic32:
        // Reading the first operand as s32 makes the shift copy the sign bit: 0x80000000 shifted
        // by 4 gives 0xF8000000. The cast back to u32 makes the result a U32 immediate.
        return FoldWhenAllImmediates<s32, u32>(
            inst, [](s32 a, u32 b) { return static_cast<u32>(a >> (b % 32)); });
    case Opcode::FPNeg32:
        // Flips the sign bit and nothing else, so 0.0 becomes -0.0 and a NaN keeps its payload.
        return FoldWhenAllImmediates<f32>(
            inst, [](f32 a) { return std::bit_cast<f32>(std::bit_cast<u32>(a) ^ 0x80000000U); });
    case Opcode::UMin32:
        return FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return std::min(a, b); });
    case Opcode::UMax32:
        return FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return std::max(a, b); });
    case Opcode::SLessThan32:
        // The signed and unsigned comparisons differ only in how ArgAs reads the operands.
        // 0xFFFFFFFF < 0 is true here, where it means -1, and false for ULessThan32.
        return FoldWhenAllImmediates<s32, s32>(inst, [](s32 a, s32 b) { return a < b; });
    case Opcode::SLessThanEqual32:
        return FoldWhenAllImmediates<s32, s32>(inst, [](s32 a, s32 b) { return a <= b; });
    case Opcode::SGreaterThan32:
        return FoldWhenAllImmediates<s32, s32>(inst, [](s32 a, s32 b) { return a > b; });
    case Opcode::SGreaterThanEqual32:
        return FoldWhenAllImmediates<s32, s32>(inst, [](s32 a, s32 b) { return a >= b; });
    case Opcode::ULessThan32:
        return FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a < b; });
    case Opcode::ULessThanEqual32:
        return FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a <= b; });
    case Opcode::UGreaterThan32:
        return FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a > b; });
    case Opcode::UGreaterThanEqual32:
        return FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a >= b; });
    case Opcode::SLessThan64:
        return FoldWhenAllImmediates<s64, s64>(inst, [](s64 a, s64 b) { return a < b; });
    case Opcode::SLessThanEqual64:
        return FoldWhenAllImmediates<s64, s64>(inst, [](s64 a, s64 b) { return a <= b; });
    case Opcode::SGreaterThan64:
        return FoldWhenAllImmediates<s64, s64>(inst, [](s64 a, s64 b) { return a > b; });
    case Opcode::SGreaterThanEqual64:
        return FoldWhenAllImmediates<s64, s64>(inst, [](s64 a, s64 b) { return a >= b; });
    case Opcode::ULessThan64:
        return FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a < b; });
    case Opcode::ULessThanEqual64:
        return FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a <= b; });
    case Opcode::UGreaterThan64:
        return FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a > b; });
    case Opcode::UGreaterThanEqual64:
        return FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a >= b; });
    case Opcode::IEqual32:
        return FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a == b; });
    case Opcode::INotEqual32:
        return FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a != b; });
    case Opcode::IEqual64:
        return FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a == b; });
    case Opcode::INotEqual64:
        return FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a != b; });
    case Opcode::BitwiseAnd32:
        return FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a & b; });
    case Opcode::BitwiseOr32:
        return FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a | b; });
    case Opcode::BitwiseXor32:
        return FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a ^ b; });
    case Opcode::BitwiseAnd64:
        return FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a & b; });
    case Opcode::BitwiseOr64:
        return FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a | b; });
    case Opcode::BitwiseNot32:
        return FoldWhenAllImmediates<u32>(inst, [](u32 a) { return ~a; });
    case Opcode::BitReverse32:
        return FoldWhenAllImmediates<u32>(inst, [](u32 a) {
            u32 result = 0;
            for (u32 i = 0; i < 32; ++i) {
                // Bit i lands at 31 - i, so an input of 1 gives 0x80000000.
                result |= ((a >> i) & 1) << (31 - i);
            }
            return result;
        });
    case Opcode::BitCount32:
        return FoldWhenAllImmediates<u32>(
            inst, [](u32 a) { return static_cast<u32>(std::popcount(a)); });
    case Opcode::BitCount64:
        // The count is at most 64 and is returned as a u32, so the result is a U32 immediate
        // although the operand has 64 bits.
        return FoldWhenAllImmediates<u64>(
            inst, [](u64 a) { return static_cast<u32>(std::popcount(a)); });
    case Opcode::BitFieldUExtract:
        return FoldBitFieldExtract(inst, [](u32 base, u32 offset, u32 count) -> std::optional<u32> {
            // The sum is taken in 64 bits so that it cannot wrap: offset 0xFFFFFFFF with count 2
            // would add up to 1 in 32 bits and pass.
            if (u64{offset} + count > 32) {
                return std::nullopt;
            }
            if (count == 0) {
                // Has to come before the shift, because offset 32 passes the range check when
                // count is 0, and shifting a u32 by 32 is undefined.
                return 0U;
            }
            if (count == 32) {
                // The mask below would need 1U << 32, which is undefined. The range check has
                // already forced offset to 0, so the whole word is the field.
                return base;
            }
            // Base 0xABCD with offset 4 and count 8 gives 0xABC after the shift and 0xBC after the
            // mask.
            return (base >> offset) & ((1U << count) - 1);
        });
    case Opcode::BitFieldSExtract:
        return FoldBitFieldExtract(inst, [](u32 base, u32 offset, u32 count) -> std::optional<u32> {
            if (u64{offset} + count > 32) {
                return std::nullopt;
            }
            if (count == 0) {
                // An empty field: the hardware and the host both give 0.
                return 0U;
            }
            // Moves the field to the top of the word, so that its highest bit becomes the sign,
            // and shifts it back arithmetically. For base 0xF0, offset 4 and count 4, left is 24;
            // 0xF0000000 shifted back by 28 gives 0xFFFFFFFF. With count at least 1, both amounts
            // stay below 32.
            const u32 left = 32 - offset - count;
            return static_cast<u32>(static_cast<s32>(base << left) >> (32 - count));
        });
    case Opcode::BitFieldInsert32:
        return FoldBitFieldInsert<u32>(inst);
    case Opcode::BitFieldInsert64:
        return FoldBitFieldInsert<u64>(inst);
    default:
        return;
    }
}

} // Anonymous namespace

void ConstantPropagationPass(IR::BlockList& program) {
    // Takes the blocks from the end of the list to its start. For a list in post order this meets
    // definitions ahead of their uses, apart from loop back edges, so a fold sees operands that
    // this same sweep has already simplified.
    for (auto block_it = program.rbegin(); block_it != program.rend(); ++block_it) {
        IR::Block& block = **block_it;
        for (auto it = block.begin(); it != block.end();) {
            IR::Inst& inst = *it;
            // Advanced before the fold changes the instruction. A construct inserted by an unpack
            // fold goes in front of inst, so this sweep does not visit it.
            ++it;
            ConstantPropagation(block, inst);
        }
    }
}

} // namespace Shader::Optimization
