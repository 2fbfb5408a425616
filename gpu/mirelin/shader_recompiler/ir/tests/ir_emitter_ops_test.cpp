// The emitter's memory, resource, lane, arithmetic, conversion and composite methods, one table
// per family: each row names the call, the opcodes it must emit, the arguments and flag word of
// the last one. The driver runs the rows into one block and checks it after each row, so a
// method that builds an instruction its opcode row rejects fails that row.
#include <array>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/tests/ir_test_util.h"
#include "shader_recompiler/ir/verify.h"

namespace Shader::IR {
namespace {

using Ops = std::vector<Opcode>;
using AmdGpu::NumberFormat;

// A row's call, held in place. The calls are lambdas that capture references or small values,
// copied as they are; std::function would instantiate its managers for each of the hundreds of
// rows below, which costs most of this file's compile time.
template <typename R>
class HeldCall {
public:
    // Left implicit so that a lambda written inside a row converts by itself. The lambda's type is
    // known just here: the constructor stores its bytes together with the address of the Invoke
    // made for that type, and nothing else in the object tells which lambda it holds.
    template <typename F>
    HeldCall(F f) : invoke{&Invoke<F>} {
        // The closure has to fit eight pointers, which is 64 bytes where a pointer takes 8. A
        // buffer row captures this, the handle, the address and the record by reference, about
        // four pointers. A larger or more strictly aligned closure stops the build here.
        static_assert(sizeof(F) <= sizeof(storage) && alignof(F) <= alignof(void*));
        // Rows are copied together with their calls, and the implicit copy of this class copies
        // the buffer byte by byte, which is valid for trivially copyable types alone. No
        // destructor is run on the held lambda, hence the second condition. Capturing a
        // std::string by value would fail both.
        static_assert(std::is_trivially_copyable_v<F> && std::is_trivially_destructible_v<F>);
        // Placement new starts the lambda's lifetime inside the buffer; no heap memory is taken,
        // so there is nothing to free.
        new (storage) F(f);
    }

    // Const, so that a row reached through a const span can be run. The lambda is called as const
    // as well and therefore cannot be mutable.
    R operator()() const {
        return invoke(storage);
    }

private:
    // One instance exists per lambda type. It turns the untyped buffer back into that type, so its
    // address must stay paired with the buffer it was stored with.
    template <typename F>
    static R Invoke(const void* held) {
        // The buffer is declared as bytes, and a cast alone gives no valid pointer to the object
        // created in it; std::launder supplies one. With R as void, the return passes on a call
        // that has no value.
        return (*std::launder(static_cast<const F*>(held)))();
    }

    // Copied along with the buffer, so a copied call works by itself for what it captured by value
    // and shares what it captured by reference.
    R (*invoke)(const void*);
    // Captured references point into the test body or the fixture, so a row has to be run before
    // those go out of scope.
    alignas(void*) unsigned char storage[8 * sizeof(void*)];
};

// A row: the call as text, the call itself, the emitted opcodes, the last one's arguments
// (`Emitted(i)` stands for the i-th instruction the row emitted) and its flag word.
struct Row {
    // Shown with a failure of this row. It views a string literal, so its text outlives the row.
    std::string_view call;
    // Gives the method's result as a Value, or an empty Value for a method without a result, which
    // tells Run to skip the result check.
    HeldCall<Value> emit;
    // In the order of emission and with helper instructions included, so a row with several
    // entries also fixes their sequence.
    Ops ops;
    // In slot order with empty slots included: an omitted image operand is listed as an empty
    // Value, because the number of arguments is compared too.
    std::vector<Value> args;
    // A row that leaves this out demands a flag word of zero; it does not mean that the flags are
    // ignored.
    u64 flags = 0;
};

// Expands to two initialisers, the text and the lambda, which fill the first two fields of Row.
// Commas inside the call's parentheses do no harm, but one outside them, as in a list of two
// template arguments, would split the macro argument. Wrapping the result in Value lets one Row
// type serve methods with different typed results.
#define CALL(expr)                                                                                 \
#expr, [&]() -> Value {                                                                        \
        return Value{expr};                                                                        \
    }
// For the stores and writes: the call runs as a statement, and the empty Value says that there is
// no result to compare with the last instruction.
#define CALL_VOID(expr)                                                                            \
#expr, [&]() -> Value {                                                                        \
        expr;                                                                                      \
        return Value{};                                                                            \
    }

// Holds one block that the emitter appends to, ready-made operands, and markers that stand for
// instructions not emitted yet. Operands and rows share the block, so Run measures a row by how
// far the block has grown since the row began.
class IrEmitterOps : public Test::IrTest {
protected:
    // ir is built on *block, so block has to be declared before it. marker_block is made directly
    // on the instruction pool and not through NewBlock, which keeps the markers apart from the
    // block whose growth Run measures.
    IrEmitterOps() : block{NewBlock()}, ir{*block}, marker_block{pools.inst_pool} {
        // Operands of every type, made without the methods under test.
        const auto make = [this](Opcode op, std::initializer_list<Value> args) {
            // The operand refers to an instruction and is no immediate, so a shift by it or of it
            // gives the emitter no zero immediate to fold.
            return Value{&*block->AppendNewInst(op, args)};
        };
        // Two of each, as separate instructions, so that a row using [0] and [1] notices swapped
        // operands. The next loop packs its F64 values from the first U32x2, so this loop has to
        // come first.
        for (int i = 0; i < 2; ++i) {
            vu1[i] = U1{make(Opcode::UndefU1, {})};
            vu64[i] = U64{make(Opcode::UndefU64, {})};
            vu32x2[i] = make(Opcode::UndefU32x2, {});
            vu32x3[i] = make(Opcode::UndefU32x3, {});
            vu32x4[i] = make(Opcode::UndefU32x4, {});
        }
        // Three of each scalar give three-operand methods such as FPFma a different value in each
        // slot.
        for (int i = 0; i < 3; ++i) {
            vu32[i] = U32{make(Opcode::UndefU32, {})};
            vf32[i] = F32{make(Opcode::UndefF32, {})};
            // The three F64 operands share one source but are three instructions, so a row can
            // still tell them apart.
            vf64[i] = F64{make(Opcode::PackDouble2x32, {vu32x2[0]})};
        }
        vu8 = U8{make(Opcode::UndefU8, {})};
        vu16 = U16{make(Opcode::UndefU16, {})};
        // Cast from vu16, which therefore has to exist already.
        vf16 = F16{make(Opcode::BitCastF16U16, {vu16})};
        // Comes after the scalar loop because the components are taken from vf32. The two vectors
        // of a type differ in their first component and, more to the point, are separate
        // instructions.
        for (int i = 0; i < 2; ++i) {
            vf32x2[i] = make(Opcode::CompositeConstructF32x2, {vf32[i], vf32[0]});
            vf32x3[i] = make(Opcode::CompositeConstructF32x3, {vf32[i], vf32[0], vf32[1]});
            vf32x4[i] = make(Opcode::CompositeConstructF32x4, {vf32[i], vf32[0], vf32[1], vf32[2]});
        }
        // Made from two U32x4 halves; it is the first operand in the image rows that work on a
        // handle.
        image = make(Opcode::ImageHandle, {vu32x4[0], vu32x4[1]});
        // The result is 0 & 0 = 0, but the operand is an instruction. It lets a shift row show
        // that folding depends on the operand being an immediate and not on what it would evaluate
        // to.
        zero = U32{make(Opcode::BitwiseAnd32, {Value{u32{0}}, Value{u32{0}}})};
        // Five markers match the longest row, FPOrdered with five instructions. They are
        // recognised by address, so their opcode plays no part.
        for (Inst*& marker : markers) {
            marker = &*marker_block.AppendNewInst(Opcode::Void, {});
        }

        // The fields set here come to 0x01E13FFD in the low half: 1, 4095 << 2 = 0x3FFC, 1 << 16,
        // 7 << 21 = 0xE00000 and 1 << 24. The pc and the flat-buffer offset make 0x1234BEEF in the
        // high half, which gives the buffer rows something that has to disappear.
        buffer_info.index_enable.Assign(true);
        buffer_info.inst_offset.Assign(4095);
        buffer_info.typed.Assign(true);
        buffer_info.inst_num_fmt.Assign(NumberFormat::Float);
        buffer_info.sharp_source.Assign(true);
        buffer_info.pc.Assign(0xBEEF);
        buffer_info.flatbuf_off_dw.Assign(0x1234);

        // Several fields are set so that a lost or shifted part shows in the flag word. The pc
        // takes bits 16 to 31, so the record lies within the low half and, unlike the buffer
        // record, is expected back complete.
        texture_info.is_depth.Assign(true);
        texture_info.has_offset.Assign(true);
        texture_info.gather_comp.Assign(3);
        texture_info.is_r128.Assign(true);
        texture_info.pc.Assign(0xCAFE);
    }

    // Stands for the i-th instruction a row emits.
    Value Emitted(std::size_t i) const {
        // at checks the range, so an index of 5 or more throws while the table is being built.
        return Value{markers.at(i)};
    }

    // Runs the rows in turn on the shared block and inspects what each one appended. A failed
    // ASSERT leaves this function, so the rows after a wrong opcode list or argument count are
    // skipped, while a failed EXPECT lets the row go on. The calling test continues after Run in
    // both cases.
    void Run(std::span<const Row> rows) {
        for (const Row& row : rows) {
            // The checks below are the same source lines for each row, so without this trace a
            // failure would not say which call it belongs to.
            SCOPED_TRACE(row.call);
            // The fixture's operands and the instructions of earlier rows already sit in the
            // block, so the size has to be taken before the call.
            const std::size_t before = block->instructions.size();
            const Value result = row.emit();
            std::vector<Inst*> emitted;
            // Skips the old instructions by count, which relies on the emitter adding at the end
            // of the block. If it inserted further up, an old instruction would slide into this
            // range and the opcode list would not match.
            for (auto it = std::next(block->begin(), static_cast<std::ptrdiff_t>(before));
                 it != block->end(); ++it) {
                emitted.push_back(&*it);
            }
            // Compares number, kind and order in one step. From here on emitted has as many
            // entries as the row names, so a marker that refers to one of them can be resolved.
            ASSERT_EQ(Opcodes(emitted), row.ops);
            // Catches a row written with an empty opcode list, which would pass the comparison
            // above and leave back() without an element.
            ASSERT_FALSE(emitted.empty());
            // Arguments and flags are compared for this instruction; those before it are covered
            // by the opcode list above and by FindProblems below.
            Inst* const last = emitted.back();
            // Where there is a result, it has to be the last instruction: for the row that takes
            // the absolute value and then negates, that is the FPNeg32 and not the FPAbs32.
            if (!result.IsEmpty()) {
                EXPECT_EQ(result.TryInst(), last);
            }
            // An assertion, because the loop below indexes Arg by the row's count and must not run
            // past the arguments of a shorter instruction.
            ASSERT_EQ(last->NumArgs(), row.args.size());
            for (std::size_t i = 0; i < row.args.size(); ++i) {
                // A copy, since the row is const and a marker has to be exchanged for the real
                // instruction.
                Value expected = row.args[i];
                for (std::size_t m = 0; m < markers.size(); ++m) {
                    // FPOrdered, for example, lists Emitted(1) and Emitted(3), which are
                    // markers[1] and markers[3]. They become emitted[1] and emitted[3], the two
                    // LogicalNot results, before the comparison. An ordinary operand matches no
                    // marker and stays as it is.
                    if (expected.TryInst() == markers[m]) {
                        // at throws if the row refers to an instruction beyond those it emitted.
                        expected = Value{emitted.at(m)};
                    }
                }
                EXPECT_EQ(last->Arg(i), expected) << "argument " << i;
            }
            // Reads the 64-bit word as a whole, so a stray bit in the high half is a mismatch too.
            EXPECT_EQ(last->Flags<u64>(), row.flags);
            // Looks at the fixture's blocks as a whole and expects an empty list. Running it after
            // each row ties a problem to the row that brought it in; since the instruction stays
            // in the block, later rows would report it again.
            EXPECT_EQ(FindProblems(blocks), std::vector<std::string>{});
        }
    }

    // Reduces the instructions to their opcodes, so that a single comparison covers the whole
    // sequence of a row.
    static Ops Opcodes(const std::vector<Inst*>& insts) {
        Ops ops;
        for (const Inst* inst : insts) {
            ops.push_back(inst->GetOpcode());
        }
        return ops;
    }

    // Makes a U32 immediate without going through the emitter. The expected lists need it because
    // element indices and constant shift amounts are stored as U32 arguments.
    static Value Imm(u32 value) {
        return Value{value};
    }

    // The part of the record that has to reach the instruction: with the fields set in the
    // constructor, 0x1234BEEF01E13FFD becomes 0x01E13FFD.
    u64 BufferFlags() const {
        return buffer_info.raw & 0xFFFFFFFFU;
    }

    // Needs no mask, since the image methods are expected to pass on the record complete.
    u64 TextureFlags() const {
        return texture_info.raw;
    }

    Block* block;
    IREmitter ir;
    Block marker_block;
    std::array<Inst*, 5> markers{};

    std::array<U1, 2> vu1;
    U8 vu8;
    U16 vu16;
    std::array<U32, 3> vu32;
    std::array<U64, 2> vu64;
    F16 vf16;
    std::array<F32, 3> vf32;
    std::array<F64, 3> vf64;
    std::array<Value, 2> vu32x2, vu32x3, vu32x4, vf32x2, vf32x3, vf32x4;
    Value image;
    // For rows that need a zero which is not an immediate; the folding test uses an immediate zero
    // instead.
    U32 zero;
    BufferInstInfo buffer_info;
    TextureInstInfo texture_info;
};

// The last bool means different things. For loads, writes, IAdd, Or, CmpSwap, Inc and Dec, true
// arrives as a flag word of 1. For IMin and IMax it picks the signed or unsigned opcode and the
// flag word stays zero: SharedAtomicIMin(addr, vu32[1], true) gives SharedAtomicSMin32 without a
// flag.
TEST_F(IrEmitterOps, SharedMemory) {
    using enum Opcode;
    // The row lambdas hold this by reference, so it has to live until Run returns.
    const U32 addr = vu32[0];
    // The two 16-bit loads differ in their second argument and still expect the same opcode.
    // WriteShared takes the value before the address, but the instruction stores the address
    // first, so the expected arguments are in the other order: value vu16 and address addr give
    // {addr, vu16}. The atomics take their width from the type of the value; Inc and Dec also name
    // it as a template argument.
    const Row rows[] = {
        {CALL(ir.LoadShared(16, true, addr, false)), {LoadSharedU16}, {addr}},
        {CALL(ir.LoadShared(16, false, addr, false)), {LoadSharedU16}, {addr}},
        {CALL(ir.LoadShared(32, false, addr, true)), {LoadSharedU32}, {addr}, 1},
        {CALL(ir.LoadShared(64, true, addr, false)), {LoadSharedU64}, {addr}},
        {CALL_VOID(ir.WriteShared(16, vu16, addr, false)), {WriteSharedU16}, {addr, vu16}},
        {CALL_VOID(ir.WriteShared(32, vu32[1], addr, true)), {WriteSharedU32}, {addr, vu32[1]}, 1},
        {CALL_VOID(ir.WriteShared(64, vu64[0], addr, true)), {WriteSharedU64}, {addr, vu64[0]}, 1},
        {CALL(ir.SharedAtomicIAdd(addr, vu32[1], false)), {SharedAtomicIAdd32}, {addr, vu32[1]}},
        {CALL(ir.SharedAtomicIAdd(addr, vu64[0], true)), {SharedAtomicIAdd64}, {addr, vu64[0]}, 1},
        {CALL(ir.SharedAtomicISub(addr, vu32[1], false)), {SharedAtomicISub32}, {addr, vu32[1]}},
        {CALL(ir.SharedAtomicISub(addr, vu64[0], false)), {SharedAtomicISub64}, {addr, vu64[0]}},
        {CALL(ir.SharedAtomicIMin(addr, vu32[1], true)), {SharedAtomicSMin32}, {addr, vu32[1]}},
        {CALL(ir.SharedAtomicIMin(addr, vu64[0], false)), {SharedAtomicUMin64}, {addr, vu64[0]}},
        {CALL(ir.SharedAtomicIMin(addr, vu64[0], true)), {SharedAtomicSMin64}, {addr, vu64[0]}},
        {CALL(ir.SharedAtomicIMax(addr, vu32[1], false)), {SharedAtomicUMax32}, {addr, vu32[1]}},
        {CALL(ir.SharedAtomicIMax(addr, vu64[0], true)), {SharedAtomicSMax64}, {addr, vu64[0]}},
        {CALL(ir.SharedAtomicIMax(addr, vu32[1], true)), {SharedAtomicSMax32}, {addr, vu32[1]}},
        {CALL(ir.SharedAtomicAnd(addr, vu32[1], false)), {SharedAtomicAnd32}, {addr, vu32[1]}},
        {CALL(ir.SharedAtomicAnd(addr, vu64[0], false)), {SharedAtomicAnd64}, {addr, vu64[0]}},
        {CALL(ir.SharedAtomicOr(addr, vu32[1], true)), {SharedAtomicOr32}, {addr, vu32[1]}, 1},
        {CALL(ir.SharedAtomicOr(addr, vu64[0], false)), {SharedAtomicOr64}, {addr, vu64[0]}},
        {CALL(ir.SharedAtomicXor(addr, vu32[1], false)), {SharedAtomicXor32}, {addr, vu32[1]}},
        {CALL(ir.SharedAtomicXor(addr, vu64[0], false)), {SharedAtomicXor64}, {addr, vu64[0]}},
        {CALL(ir.SharedAtomicCmpSwap(addr, vu32[1], vu32[2], false)),
         {SharedAtomicCmpSwap32},
         {addr, vu32[1], vu32[2]}},
        {CALL(ir.SharedAtomicCmpSwap(addr, vu64[0], vu64[1], true)),
         {SharedAtomicCmpSwap64},
         {addr, vu64[0], vu64[1]},
         1},
        {CALL(ir.SharedAtomicInc<U32>(addr, vu32[1], true)), {SharedAtomicInc32}, {addr, vu32[1]}, 1},
        {CALL(ir.SharedAtomicInc<U64>(addr, vu64[0], false)), {SharedAtomicInc64}, {addr, vu64[0]}},
        {CALL(ir.SharedAtomicDec<U32>(addr, vu32[1], false)), {SharedAtomicDec32}, {addr, vu32[1]}},
        {CALL(ir.SharedAtomicDec<U64>(addr, vu64[0], true)), {SharedAtomicDec64}, {addr, vu64[0]}, 1},
    };
    Run(rows);
}

// The count given as first argument chooses among four opcodes: LoadBufferU32 with 1 emits
// LoadBufferU32, with 3 it emits LoadBufferU32x3. Counts 1 to 4 have rows here for loads and
// stores, U32 and F32; counts outside that range are among the rejections.
TEST_F(IrEmitterOps, ConstantsAndBuffers) {
    using enum Opcode;
    // The calls get the complete record while the rows expect the low half, which shows that it is
    // the emitter that does the cutting.
    const BufferInstInfo info = buffer_info;
    const Value handle = vu32x4[0];
    // Three components, as the loads, stores and atomics take them; ReadConstBuffer gets a single
    // U32 in that place.
    const Value addr = vu32x3[0];
    const u64 flags = BufferFlags();
    // Only bits 0 to 31 of the record arrive: the pc and the flat-buffer offset are dropped.
    ASSERT_EQ(flags, info.raw & ~(u64{0xFFFF'FFFF} << 32));
    // Guards the test itself: with an empty high half, dropping it and keeping it would look the
    // same.
    ASSERT_NE(info.raw >> 32, 0U);

    // ReadConst and ReadConstAddr64 emit the same opcode with the same arguments, so the flag word
    // alone tells them apart. Stores put the data last, after handle and address. For the integer
    // minimum and maximum, the bool before the record picks the signed or unsigned opcode and does
    // not appear in the flags. The compare-swaps keep their two values in the order given.
    const Row rows[] = {
        {CALL(ir.ReadConst(vu32x2[0], vu32[1])), {ReadConst}, {vu32x2[0], vu32[1]}},
        {CALL(ir.ReadConstAddr64(vu32x2[0], vu32[1])),
         {ReadConst},
         {vu32x2[0], vu32[1]},
         ReadConstAddr64Flag},
        {CALL(ir.ReadConstBuffer(handle, vu32[1], info)),
         {ReadConstBuffer},
         {handle, vu32[1]},
         flags},
        {CALL(ir.LoadBufferU8(handle, addr, info)), {LoadBufferU8}, {handle, addr}, flags},
        {CALL(ir.LoadBufferU16(handle, addr, info)), {LoadBufferU16}, {handle, addr}, flags},
        {CALL(ir.LoadBufferU64(handle, addr, info)), {LoadBufferU64}, {handle, addr}, flags},
        {CALL(ir.LoadBufferU32(1, handle, addr, info)), {LoadBufferU32}, {handle, addr}, flags},
        {CALL(ir.LoadBufferU32(2, handle, addr, info)), {LoadBufferU32x2}, {handle, addr}, flags},
        {CALL(ir.LoadBufferU32(3, handle, addr, info)), {LoadBufferU32x3}, {handle, addr}, flags},
        {CALL(ir.LoadBufferU32(4, handle, addr, info)), {LoadBufferU32x4}, {handle, addr}, flags},
        {CALL(ir.LoadBufferF32(1, handle, addr, info)), {LoadBufferF32}, {handle, addr}, flags},
        {CALL(ir.LoadBufferF32(2, handle, addr, info)), {LoadBufferF32x2}, {handle, addr}, flags},
        {CALL(ir.LoadBufferF32(3, handle, addr, info)), {LoadBufferF32x3}, {handle, addr}, flags},
        {CALL(ir.LoadBufferF32(4, handle, addr, info)), {LoadBufferF32x4}, {handle, addr}, flags},
        {CALL(ir.LoadBufferFormat(handle, addr, info)),
         {LoadBufferFormatF32},
         {handle, addr},
         flags},
        {CALL_VOID(ir.StoreBufferU8(handle, addr, vu8, info)),
         {StoreBufferU8},
         {handle, addr, vu8},
         flags},
        {CALL_VOID(ir.StoreBufferU16(handle, addr, vu16, info)),
         {StoreBufferU16},
         {handle, addr, vu16},
         flags},
        {CALL_VOID(ir.StoreBufferU64(handle, addr, vu64[0], info)),
         {StoreBufferU64},
         {handle, addr, vu64[0]},
         flags},
        {CALL_VOID(ir.StoreBufferU32(1, handle, addr, vu32[1], info)),
         {StoreBufferU32},
         {handle, addr, vu32[1]},
         flags},
        {CALL_VOID(ir.StoreBufferU32(2, handle, addr, vu32x2[0], info)),
         {StoreBufferU32x2},
         {handle, addr, vu32x2[0]},
         flags},
        {CALL_VOID(ir.StoreBufferU32(3, handle, addr, vu32x3[1], info)),
         {StoreBufferU32x3},
         {handle, addr, vu32x3[1]},
         flags},
        {CALL_VOID(ir.StoreBufferU32(4, handle, addr, vu32x4[1], info)),
         {StoreBufferU32x4},
         {handle, addr, vu32x4[1]},
         flags},
        {CALL_VOID(ir.StoreBufferF32(1, handle, addr, vf32[0], info)),
         {StoreBufferF32},
         {handle, addr, vf32[0]},
         flags},
        {CALL_VOID(ir.StoreBufferF32(2, handle, addr, vf32x2[0], info)),
         {StoreBufferF32x2},
         {handle, addr, vf32x2[0]},
         flags},
        {CALL_VOID(ir.StoreBufferF32(3, handle, addr, vf32x3[0], info)),
         {StoreBufferF32x3},
         {handle, addr, vf32x3[0]},
         flags},
        {CALL_VOID(ir.StoreBufferF32(4, handle, addr, vf32x4[0], info)),
         {StoreBufferF32x4},
         {handle, addr, vf32x4[0]},
         flags},
        {CALL_VOID(ir.StoreBufferFormat(handle, addr, vf32x4[1], info)),
         {StoreBufferFormatF32},
         {handle, addr, vf32x4[1]},
         flags},
        {CALL(ir.BufferAtomicIAdd(handle, addr, vu32[1], info)),
         {BufferAtomicIAdd32},
         {handle, addr, vu32[1]},
         flags},
        {CALL(ir.BufferAtomicIAdd(handle, addr, vu64[0], info)),
         {BufferAtomicIAdd64},
         {handle, addr, vu64[0]},
         flags},
        {CALL(ir.BufferAtomicISub(handle, addr, vu32[1], info)),
         {BufferAtomicISub32},
         {handle, addr, vu32[1]},
         flags},
        {CALL(ir.BufferAtomicIMin(handle, addr, vu32[1], true, info)),
         {BufferAtomicSMin32},
         {handle, addr, vu32[1]},
         flags},
        {CALL(ir.BufferAtomicIMin(handle, addr, vu64[0], true, info)),
         {BufferAtomicSMin64},
         {handle, addr, vu64[0]},
         flags},
        {CALL(ir.BufferAtomicIMin(handle, addr, vu32[1], false, info)),
         {BufferAtomicUMin32},
         {handle, addr, vu32[1]},
         flags},
        {CALL(ir.BufferAtomicIMin(handle, addr, vu64[0], false, info)),
         {BufferAtomicUMin64},
         {handle, addr, vu64[0]},
         flags},
        {CALL(ir.BufferAtomicIMax(handle, addr, vu32[1], true, info)),
         {BufferAtomicSMax32},
         {handle, addr, vu32[1]},
         flags},
        {CALL(ir.BufferAtomicIMax(handle, addr, vu64[0], true, info)),
         {BufferAtomicSMax64},
         {handle, addr, vu64[0]},
         flags},
        {CALL(ir.BufferAtomicIMax(handle, addr, vu32[1], false, info)),
         {BufferAtomicUMax32},
         {handle, addr, vu32[1]},
         flags},
        {CALL(ir.BufferAtomicIMax(handle, addr, vu64[0], false, info)),
         {BufferAtomicUMax64},
         {handle, addr, vu64[0]},
         flags},
        {CALL(ir.BufferAtomicFMin(handle, addr, vf32[0], info)),
         {BufferAtomicFMin32},
         {handle, addr, vf32[0]},
         flags},
        {CALL(ir.BufferAtomicFMax(handle, addr, vf32[0], info)),
         {BufferAtomicFMax32},
         {handle, addr, vf32[0]},
         flags},
        {CALL(ir.BufferAtomicInc(handle, addr, vu32[1], info)), {BufferAtomicInc32}, {handle, addr, vu32[1]}, flags},
        {CALL(ir.BufferAtomicDec(handle, addr, vu32[1], info)), {BufferAtomicDec32}, {handle, addr, vu32[1]}, flags},
        {CALL(ir.BufferAtomicAnd(handle, addr, vu32[1], info)),
         {BufferAtomicAnd32},
         {handle, addr, vu32[1]},
         flags},
        {CALL(ir.BufferAtomicOr(handle, addr, vu32[1], info)),
         {BufferAtomicOr32},
         {handle, addr, vu32[1]},
         flags},
        {CALL(ir.BufferAtomicXor(handle, addr, vu32[1], info)),
         {BufferAtomicXor32},
         {handle, addr, vu32[1]},
         flags},
        {CALL(ir.BufferAtomicSwap(handle, addr, vu32[1], info)),
         {BufferAtomicSwap32},
         {handle, addr, vu32[1]},
         flags},
        {CALL(ir.BufferAtomicCmpSwap(handle, addr, vu32[1], vu32[2], info)),
         {BufferAtomicCmpSwap32},
         {handle, addr, vu32[1], vu32[2]},
         flags},
        {CALL(ir.BufferAtomicFCmpSwap(handle, addr, vf32[1], vf32[2], info)),
         {BufferAtomicFCmpSwap32},
         {handle, addr, vf32[1], vf32[2]},
         flags},
    };
    Run(rows);

    // The 64-bit-address mark is visible to the flattening pass; the plain form carries none.
    const U32 addr64 = ir.ReadConstAddr64(vu32x2[0], vu32[0]);
    // Takes the same operands as the call above, so the different answers below can come from the
    // flag word alone.
    const U32 plain = ir.ReadConst(vu32x2[0], vu32[0]);
    EXPECT_TRUE(IsReadConstAddr64(*addr64.Inst()));
    EXPECT_FALSE(IsReadConstAddr64(*plain.Inst()));
}

// DataAppend and DataConsume are given one operand but emit two instructions: a GetExec comes
// first, and its result is passed on as the second argument, written as Emitted(0). The other
// methods emit one instruction with their operands in the order given.
TEST_F(IrEmitterOps, CountersAndLanes) {
    using enum Opcode;
    // No row names a flag word, so these methods have to leave it at zero. Shuffle and ShuffleXor
    // get their operands in opposite order, so the two rows do not expect the same argument list.
    const Row rows[] = {
        {CALL(ir.DataAppend(vu32[0])), {GetExec, DataAppend}, {vu32[0], Emitted(0)}},
        {CALL(ir.DataConsume(vu32[1])), {GetExec, DataConsume}, {vu32[1], Emitted(0)}},
        {CALL(ir.LaneId()), {LaneId}, {}},
        {CALL(ir.WarpId()), {WarpId}, {}},
        {CALL(ir.QuadBroadcast(vu32[0], vu32[1])), {QuadBroadcast}, {vu32[0], vu32[1]}},
        {CALL(ir.Shuffle(vu32[0], vu32[1])), {Shuffle}, {vu32[0], vu32[1]}},
        {CALL(ir.ShuffleXor(vu32[1], vu32[0])), {ShuffleXor}, {vu32[1], vu32[0]}},
        {CALL(ir.ReadFirstLane(vu32[2])), {ReadFirstLane}, {vu32[2]}},
        {CALL(ir.ReadLane(vu32[0], vu32[1])), {ReadLane}, {vu32[0], vu32[1]}},
        {CALL(ir.WriteLane(vu32[0], vu32[1], vu32[2])), {WriteLane}, {vu32[0], vu32[1], vu32[2]}},
        {CALL(ir.Ballot(vu1[0])), {Ballot}, {vu1[0]}},
        {CALL(ir.BallotFindLsb(vu64[0])), {BallotFindLsb}, {vu64[0]}},
        {CALL(ir.InverseBallot(vu64[1])), {InverseBallot}, {vu64[1]}},
        {CALL(ir.GroupAny(vu1[1])), {GroupAny}, {vu1[1]}},
    };
    Run(rows);
}

// Optional operands keep their place when they are left out. ImageSampleImplicitLod called with
// F32{} and an empty Value still has four arguments, the last two of them empty, so code that
// reads a slot by its index finds the same operand there in either form.
TEST_F(IrEmitterOps, Images) {
    using enum Opcode;
    // Passed to the calls by reference, so it has to stay alive until the table has run.
    const TextureInstInfo info = texture_info;
    const u64 flags = TextureFlags();
    // Shows two things at once: the pc sits in bits 16 to 31, and nothing lies above it, since
    // 0xCAFE is what remains after the shift.
    ASSERT_EQ(flags >> 16, 0xCAFEU);
    // Also the expected argument where a call passes U32{} or F32{}: an empty typed operand has to
    // arrive as the same empty Value.
    const Value none{};
    // ImageAtomicIMin and ImageAtomicIMax pick by their bool the opcodes that the SMin, UMin, SMax
    // and UMax methods emit directly, so both ways have rows. The method ImageQueryDimension emits
    // ImageQueryDimensions, with an s at the end. ImageHandle and CubeFaceIndex take no record and
    // expect a flag word of zero.
    const Row rows[] = {
        {CALL(ir.ImageHandle(vu32x4[0], vu32x4[1])), {ImageHandle}, {vu32x4[0], vu32x4[1]}},
        // The 128-bit descriptor form has no high half.
        {CALL(ir.ImageHandle(vu32x4[1], none)), {ImageHandle}, {vu32x4[1], none}},
        {CALL(ir.ImageSampleRaw(image, vu32x4[1], vf32x4[0], vf32x4[1], vf32x4[0], vf32[2], info)),
         {ImageSampleRaw},
         {image, vu32x4[1], vf32x4[0], vf32x4[1], vf32x4[0], vf32[2]},
         flags},
        {CALL(ir.ImageSampleImplicitLod(image, vf32x2[0], vf32[0], vu32x2[0], info)),
         {ImageSampleImplicitLod},
         {image, vf32x2[0], vf32[0], vu32x2[0]},
         flags},
        {CALL(ir.ImageSampleImplicitLod(image, vf32x3[0], F32{}, none, info)),
         {ImageSampleImplicitLod},
         {image, vf32x3[0], none, none},
         flags},
        {CALL(ir.ImageSampleExplicitLod(image, vf32x2[1], vf32[1], none, info)),
         {ImageSampleExplicitLod},
         {image, vf32x2[1], vf32[1], none},
         flags},
        {CALL(ir.ImageSampleDrefImplicitLod(image, vf32x2[0], vf32[0], vf32[1], vu32x2[1], info)),
         {ImageSampleDrefImplicitLod},
         {image, vf32x2[0], vf32[0], vf32[1], vu32x2[1]},
         flags},
        {CALL(ir.ImageSampleDrefExplicitLod(image, vf32x3[1], vf32[2], vf32[0], none, info)),
         {ImageSampleDrefExplicitLod},
         {image, vf32x3[1], vf32[2], vf32[0], none},
         flags},
        {CALL(ir.ImageGather(image, vf32x2[0], vu32x2[0], info)),
         {ImageGather},
         {image, vf32x2[0], vu32x2[0]},
         flags},
        {CALL(ir.ImageGatherDref(image, vf32x2[0], none, vf32[1], info)),
         {ImageGatherDref},
         {image, vf32x2[0], none, vf32[1]},
         flags},
        {CALL(ir.ImageQueryDimension(image, vu32[0], vu1[0], info)),
         {ImageQueryDimensions},
         {image, vu32[0], vu1[0]},
         flags},
        {CALL(ir.ImageQueryLod(image, vf32x2[1], info)),
         {ImageQueryLod},
         {image, vf32x2[1]},
         flags},
        {CALL(ir.ImageGradient(image, vf32x2[0], vf32x2[1], vf32x2[0], vu32x2[0], vf32[0], info)),
         {ImageGradient},
         {image, vf32x2[0], vf32x2[1], vf32x2[0], vu32x2[0], vf32[0]},
         flags},
        {CALL(ir.ImageRead(image, vu32x2[0], vu32[1], vu32[2], info)),
         {ImageRead},
         {image, vu32x2[0], vu32[1], vu32[2]},
         flags},
        {CALL(ir.ImageRead(image, vu32x3[0], U32{}, U32{}, info)),
         {ImageRead},
         {image, vu32x3[0], none, none},
         flags},
        {CALL_VOID(ir.ImageWrite(image, vu32x2[1], vu32[0], vu32[1], vf32x4[0], info)),
         {ImageWrite},
         {image, vu32x2[1], vu32[0], vu32[1], vf32x4[0]},
         flags},
        {CALL(ir.ImageAtomicIAdd(image, vu32x2[0], vu32[0], info)),
         {ImageAtomicIAdd32},
         {image, vu32x2[0], vu32[0]},
         flags},
        {CALL(ir.ImageAtomicSMin(image, vu32x2[0], vu32[0], info)),
         {ImageAtomicSMin32},
         {image, vu32x2[0], vu32[0]},
         flags},
        {CALL(ir.ImageAtomicUMin(image, vu32x2[0], vu32[0], info)),
         {ImageAtomicUMin32},
         {image, vu32x2[0], vu32[0]},
         flags},
        {CALL(ir.ImageAtomicIMin(image, vu32x2[0], vu32[1], true, info)),
         {ImageAtomicSMin32},
         {image, vu32x2[0], vu32[1]},
         flags},
        {CALL(ir.ImageAtomicIMin(image, vu32x2[0], vu32[1], false, info)),
         {ImageAtomicUMin32},
         {image, vu32x2[0], vu32[1]},
         flags},
        {CALL(ir.ImageAtomicSMax(image, vu32x2[0], vu32[0], info)),
         {ImageAtomicSMax32},
         {image, vu32x2[0], vu32[0]},
         flags},
        {CALL(ir.ImageAtomicUMax(image, vu32x2[0], vu32[0], info)),
         {ImageAtomicUMax32},
         {image, vu32x2[0], vu32[0]},
         flags},
        {CALL(ir.ImageAtomicIMax(image, vu32x2[1], vu32[2], false, info)),
         {ImageAtomicUMax32},
         {image, vu32x2[1], vu32[2]},
         flags},
        {CALL(ir.ImageAtomicIMax(image, vu32x2[1], vu32[2], true, info)),
         {ImageAtomicSMax32},
         {image, vu32x2[1], vu32[2]},
         flags},
        {CALL(ir.ImageAtomicFMax(image, vu32x2[0], vf32[0], info)),
         {ImageAtomicFMax32},
         {image, vu32x2[0], vf32[0]},
         flags},
        {CALL(ir.ImageAtomicFMin(image, vu32x2[0], vf32[1], info)),
         {ImageAtomicFMin32},
         {image, vu32x2[0], vf32[1]},
         flags},
        {CALL(ir.ImageAtomicInc(image, vu32x2[0], vu32[0], info)),
         {ImageAtomicInc32},
         {image, vu32x2[0], vu32[0]},
         flags},
        {CALL(ir.ImageAtomicDec(image, vu32x2[0], vu32[0], info)),
         {ImageAtomicDec32},
         {image, vu32x2[0], vu32[0]},
         flags},
        {CALL(ir.ImageAtomicAnd(image, vu32x2[0], vu32[0], info)),
         {ImageAtomicAnd32},
         {image, vu32x2[0], vu32[0]},
         flags},
        {CALL(ir.ImageAtomicOr(image, vu32x2[0], vu32[0], info)),
         {ImageAtomicOr32},
         {image, vu32x2[0], vu32[0]},
         flags},
        {CALL(ir.ImageAtomicXor(image, vu32x2[0], vu32[0], info)),
         {ImageAtomicXor32},
         {image, vu32x2[0], vu32[0]},
         flags},
        {CALL(ir.ImageAtomicExchange(image, vu32x2[0], vu32[0], info)),
         {ImageAtomicExchange32},
         {image, vu32x2[0], vu32[0]},
         flags},
        {CALL(ir.ImageAtomicCmpSwap(image, vu32x2[0], vu32[0], vu32[1], info)),
         {ImageAtomicCmpSwap32},
         {image, vu32x2[0], vu32[0], vu32[1]},
         flags},
        {CALL(ir.CubeFaceIndex(vf32x3[0])), {CubeFaceIndex}, {vf32x3[0]}},
    };
    Run(rows);
}

// The operand type chooses between the 32-bit and the 64-bit opcode. Methods whose opcode carries
// no width, such as FPCos and FPSqrt, have F32 rows alone. So do FPSub and the Tri methods, whose
// F64 calls are found among the rejections.
TEST_F(IrEmitterOps, FloatingPoint) {
    using enum Opcode;
    // FPAbsNeg has four combinations of its two bools, and three are here. One bool gives a single
    // FPAbs or FPNeg; both give FPAbs32 followed by FPNeg32 on Emitted(0), that is -|x|. The
    // fourth combination emits nothing, which a row cannot express because Run requires at least
    // one instruction, so FoldsEmitNothing covers it.
    const Row rows[] = {
        {CALL(ir.FPAdd(vf32[0], vf32[1])), {FPAdd32}, {vf32[0], vf32[1]}},
        {CALL(ir.FPAdd(vf64[0], vf64[1])), {FPAdd64}, {vf64[0], vf64[1]}},
        {CALL(ir.FPSub(vf32[1], vf32[0])), {FPSub32}, {vf32[1], vf32[0]}},
        {CALL(ir.FPMul(vf32[0], vf32[1])), {FPMul32}, {vf32[0], vf32[1]}},
        {CALL(ir.FPMul(vf64[0], vf64[1])), {FPMul64}, {vf64[0], vf64[1]}},
        {CALL(ir.FPDiv(vf32[1], vf32[0])), {FPDiv32}, {vf32[1], vf32[0]}},
        {CALL(ir.FPDiv(vf64[1], vf64[0])), {FPDiv64}, {vf64[1], vf64[0]}},
        {CALL(ir.FPFma(vf32[0], vf32[1], vf32[2])), {FPFma32}, {vf32[0], vf32[1], vf32[2]}},
        {CALL(ir.FPFma(vf64[0], vf64[1], vf64[2])), {FPFma64}, {vf64[0], vf64[1], vf64[2]}},
        {CALL(ir.FPMax(vf32[0], vf32[1])), {FPMax32}, {vf32[0], vf32[1]}},
        {CALL(ir.FPMax(vf64[0], vf64[1])), {FPMax64}, {vf64[0], vf64[1]}},
        {CALL(ir.FPMin(vf32[0], vf32[1])), {FPMin32}, {vf32[0], vf32[1]}},
        {CALL(ir.FPMin(vf64[0], vf64[1])), {FPMin64}, {vf64[0], vf64[1]}},
        {CALL(ir.FPClamp(vf32[0], vf32[1], vf32[2])), {FPClamp32}, {vf32[0], vf32[1], vf32[2]}},
        {CALL(ir.FPClamp(vf64[0], vf64[1], vf64[2])), {FPClamp64}, {vf64[0], vf64[1], vf64[2]}},
        {CALL(ir.FPAbs(vf32[0])), {FPAbs32}, {vf32[0]}},
        {CALL(ir.FPAbs(vf64[0])), {FPAbs64}, {vf64[0]}},
        {CALL(ir.FPNeg(vf32[0])), {FPNeg32}, {vf32[0]}},
        {CALL(ir.FPNeg(vf64[0])), {FPNeg64}, {vf64[0]}},
        {CALL(ir.FPRecip(vf32[0])), {FPRecip32}, {vf32[0]}},
        {CALL(ir.FPRecip(vf64[0])), {FPRecip64}, {vf64[0]}},
        {CALL(ir.FPRecipSqrt(vf32[0])), {FPRecipSqrt32}, {vf32[0]}},
        {CALL(ir.FPRecipSqrt(vf64[0])), {FPRecipSqrt64}, {vf64[0]}},
        {CALL(ir.FPSaturate(vf32[0])), {FPSaturate32}, {vf32[0]}},
        {CALL(ir.FPSaturate(vf64[0])), {FPSaturate64}, {vf64[0]}},
        {CALL(ir.FPRoundEven(vf32[0])), {FPRoundEven32}, {vf32[0]}},
        {CALL(ir.FPRoundEven(vf64[0])), {FPRoundEven64}, {vf64[0]}},
        {CALL(ir.FPFloor(vf32[0])), {FPFloor32}, {vf32[0]}},
        {CALL(ir.FPFloor(vf64[0])), {FPFloor64}, {vf64[0]}},
        {CALL(ir.FPCeil(vf32[0])), {FPCeil32}, {vf32[0]}},
        {CALL(ir.FPCeil(vf64[0])), {FPCeil64}, {vf64[0]}},
        {CALL(ir.FPTrunc(vf32[0])), {FPTrunc32}, {vf32[0]}},
        {CALL(ir.FPTrunc(vf64[0])), {FPTrunc64}, {vf64[0]}},
        {CALL(ir.FPFract(vf32[0])), {FPFract32}, {vf32[0]}},
        {CALL(ir.FPFract(vf64[0])), {FPFract64}, {vf64[0]}},
        {CALL(ir.FPFrexpSig(vf32[0])), {FPFrexpSig32}, {vf32[0]}},
        {CALL(ir.FPFrexpSig(vf64[0])), {FPFrexpSig64}, {vf64[0]}},
        {CALL(ir.FPFrexpExp(vf32[0])), {FPFrexpExp32}, {vf32[0]}},
        {CALL(ir.FPFrexpExp(vf64[0])), {FPFrexpExp64}, {vf64[0]}},
        {CALL(ir.FPCos(vf32[1])), {FPCos}, {vf32[1]}},
        {CALL(ir.FPSin(vf32[1])), {FPSin}, {vf32[1]}},
        {CALL(ir.FPExp2(vf32[1])), {FPExp2}, {vf32[1]}},
        {CALL(ir.FPLog2(vf32[1])), {FPLog2}, {vf32[1]}},
        {CALL(ir.FPSqrt(vf32[1])), {FPSqrt}, {vf32[1]}},
        {CALL(ir.FPLdexp(vf32[0], vu32[0])), {FPLdexp}, {vf32[0], vu32[0]}},
        {CALL(ir.FPPow(vf32[1], vf32[0])), {FPPow}, {vf32[1], vf32[0]}},
        {CALL(ir.FPMinTri(vf32[0], vf32[1], vf32[2])), {FPMinTri32}, {vf32[0], vf32[1], vf32[2]}},
        {CALL(ir.FPMaxTri(vf32[0], vf32[1], vf32[2])), {FPMaxTri32}, {vf32[0], vf32[1], vf32[2]}},
        {CALL(ir.FPMedTri(vf32[2], vf32[1], vf32[0])), {FPMedTri32}, {vf32[2], vf32[1], vf32[0]}},
        {CALL(ir.FPAbsNeg(vf32[0], true, false)), {FPAbs32}, {vf32[0]}},
        {CALL(ir.FPAbsNeg(vf64[0], false, true)), {FPNeg64}, {vf64[0]}},
        // Absolute value first, then its negation.
        {CALL(ir.FPAbsNeg(vf32[1], true, true)), {FPAbs32, FPNeg32}, {Emitted(0)}},
    };
    Run(rows);
}

TEST_F(IrEmitterOps, IntegerArithmeticAndBits) {
    using enum Opcode;
    const Row rows[] = {
        {CALL(ir.IAdd(vu32[0], vu32[1])), {IAdd32}, {vu32[0], vu32[1]}},
        {CALL(ir.IAdd(vu64[0], vu64[1])), {IAdd64}, {vu64[0], vu64[1]}},
        {CALL(ir.IAddCarry(vu32[0], vu32[1])), {IAddCarry32}, {vu32[0], vu32[1]}},
        {CALL(ir.ISub(vu32[1], vu32[0])), {ISub32}, {vu32[1], vu32[0]}},
        {CALL(ir.ISub(vu64[1], vu64[0])), {ISub64}, {vu64[1], vu64[0]}},
        {CALL(ir.IMul(vu32[0], vu32[1])), {IMul32}, {vu32[0], vu32[1]}},
        {CALL(ir.IMul(vu64[0], vu64[1])), {IMul64}, {vu64[0], vu64[1]}},
        {CALL(ir.IMulHi(vu32[0], vu32[1], true)), {SMulHi}, {vu32[0], vu32[1]}},
        {CALL(ir.IMulHi(vu32[0], vu32[1], false)), {UMulHi}, {vu32[0], vu32[1]}},
        {CALL(ir.IDiv(vu32[1], vu32[0], true)), {SDiv32}, {vu32[1], vu32[0]}},
        {CALL(ir.IDiv(vu32[1], vu32[0], false)), {UDiv32}, {vu32[1], vu32[0]}},
        {CALL(ir.IMod(vu32[1], vu32[0], true)), {SMod32}, {vu32[1], vu32[0]}},
        {CALL(ir.IMod(vu32[1], vu32[0], false)), {UMod32}, {vu32[1], vu32[0]}},
        {CALL(ir.INeg(vu32[0])), {INeg32}, {vu32[0]}},
        {CALL(ir.INeg(vu64[0])), {INeg64}, {vu64[0]}},
        {CALL(ir.IAbs(vu32[0])), {IAbs32}, {vu32[0]}},
        {CALL(ir.ShiftLeftLogical(vu32[0], Imm(1))), {ShiftLeftLogical32}, {vu32[0], Imm(1)}},
        {CALL(ir.ShiftLeftLogical(vu64[0], Imm(1))), {ShiftLeftLogical64}, {vu64[0], Imm(1)}},
        // An instruction result that happens to be zero is not folded.
        {CALL(ir.ShiftLeftLogical(vu32[0], zero)), {ShiftLeftLogical32}, {vu32[0], zero}},
        {CALL(ir.ShiftRightLogical(vu32[0], vu32[1])), {ShiftRightLogical32}, {vu32[0], vu32[1]}},
        {CALL(ir.ShiftRightLogical(vu64[0], vu32[1])), {ShiftRightLogical64}, {vu64[0], vu32[1]}},
        {CALL(ir.ShiftRightArithmetic(vu32[0], vu32[1])),
         {ShiftRightArithmetic32},
         {vu32[0], vu32[1]}},
        {CALL(ir.ShiftRightArithmetic(vu64[0], Imm(63))),
         {ShiftRightArithmetic64},
         {vu64[0], Imm(63)}},
        {CALL(ir.BitwiseAnd(vu32[0], vu32[1])), {BitwiseAnd32}, {vu32[0], vu32[1]}},
        {CALL(ir.BitwiseAnd(vu64[0], vu64[1])), {BitwiseAnd64}, {vu64[0], vu64[1]}},
        {CALL(ir.BitwiseOr(vu32[0], vu32[1])), {BitwiseOr32}, {vu32[0], vu32[1]}},
        {CALL(ir.BitwiseOr(vu64[0], vu64[1])), {BitwiseOr64}, {vu64[0], vu64[1]}},
        {CALL(ir.BitwiseXor(vu32[0], vu32[1])), {BitwiseXor32}, {vu32[0], vu32[1]}},
        {CALL(ir.BitwiseXor(vu64[0], vu64[1])), {BitwiseXor64}, {vu64[0], vu64[1]}},
        {CALL(ir.BitwiseNot(vu32[0])), {BitwiseNot32}, {vu32[0]}},
        {CALL(ir.BitwiseNot(vu64[0])), {BitwiseNot64}, {vu64[0]}},
        {CALL(ir.BitFieldInsert(vu32[0], vu32[1], vu32[2], Imm(4))),
         {BitFieldInsert32},
         {vu32[0], vu32[1], vu32[2], Imm(4)}},
        {CALL(ir.BitFieldInsert(vu64[0], vu64[1], vu32[2], Imm(4))),
         {BitFieldInsert64},
         {vu64[0], vu64[1], vu32[2], Imm(4)}},
        {CALL(ir.BitFieldExtract(vu32[0], vu32[1], vu32[2], true)),
         {BitFieldSExtract},
         {vu32[0], vu32[1], vu32[2]}},
        {CALL(ir.BitFieldExtract(vu32[0], vu32[1], vu32[2], false)),
         {BitFieldUExtract},
         {vu32[0], vu32[1], vu32[2]}},
        {CALL(ir.BitReverse(vu32[0])), {BitReverse32}, {vu32[0]}},
        {CALL(ir.BitCount(vu32[0])), {BitCount32}, {vu32[0]}},
        {CALL(ir.BitCount(vu64[0])), {BitCount64}, {vu64[0]}},
        {CALL(ir.MaskedBitCount(vu32[0], vu32[1], true)),
         {MaskedBitCount32},
         {vu32[0], vu32[1], Value{true}}},
        {CALL(ir.FindSMsb(vu32[0])), {FindSMsb32}, {vu32[0]}},
        {CALL(ir.FindUMsb(vu32[0])), {FindUMsb32}, {vu32[0]}},
        {CALL(ir.FindUMsb(vu64[0])), {FindUMsb64}, {vu64[0]}},
        {CALL(ir.FindILsb(vu32[0])), {FindILsb32}, {vu32[0]}},
        {CALL(ir.FindILsb(vu64[0])), {FindILsb64}, {vu64[0]}},
        {CALL(ir.SMin(vu32[0], vu32[1])), {SMin32}, {vu32[0], vu32[1]}},
        {CALL(ir.UMin(vu32[0], vu32[1])), {UMin32}, {vu32[0], vu32[1]}},
        {CALL(ir.SMax(vu32[0], vu32[1])), {SMax32}, {vu32[0], vu32[1]}},
        {CALL(ir.UMax(vu32[0], vu32[1])), {UMax32}, {vu32[0], vu32[1]}},
        {CALL(ir.IMin(vu32[0], vu32[1], true)), {SMin32}, {vu32[0], vu32[1]}},
        {CALL(ir.IMin(vu32[0], vu32[1], false)), {UMin32}, {vu32[0], vu32[1]}},
        {CALL(ir.IMax(vu32[0], vu32[1], true)), {SMax32}, {vu32[0], vu32[1]}},
        {CALL(ir.IMax(vu32[0], vu32[1], false)), {UMax32}, {vu32[0], vu32[1]}},
        {CALL(ir.SMinTri(vu32[0], vu32[1], vu32[2])), {SMinTri32}, {vu32[0], vu32[1], vu32[2]}},
        {CALL(ir.UMinTri(vu32[0], vu32[1], vu32[2])), {UMinTri32}, {vu32[0], vu32[1], vu32[2]}},
        {CALL(ir.SMaxTri(vu32[0], vu32[1], vu32[2])), {SMaxTri32}, {vu32[0], vu32[1], vu32[2]}},
        {CALL(ir.UMaxTri(vu32[0], vu32[1], vu32[2])), {UMaxTri32}, {vu32[0], vu32[1], vu32[2]}},
        {CALL(ir.SMedTri(vu32[0], vu32[1], vu32[2])), {SMedTri32}, {vu32[0], vu32[1], vu32[2]}},
        {CALL(ir.UMedTri(vu32[0], vu32[1], vu32[2])), {UMedTri32}, {vu32[0], vu32[1], vu32[2]}},
        {CALL(ir.IMinTri(vu32[2], vu32[1], vu32[0], true)),
         {SMinTri32},
         {vu32[2], vu32[1], vu32[0]}},
        {CALL(ir.IMinTri(vu32[2], vu32[1], vu32[0], false)),
         {UMinTri32},
         {vu32[2], vu32[1], vu32[0]}},
        {CALL(ir.IMaxTri(vu32[2], vu32[1], vu32[0], true)),
         {SMaxTri32},
         {vu32[2], vu32[1], vu32[0]}},
        {CALL(ir.IMaxTri(vu32[2], vu32[1], vu32[0], false)),
         {UMaxTri32},
         {vu32[2], vu32[1], vu32[0]}},
        {CALL(ir.IMedTri(vu32[2], vu32[1], vu32[0], true)),
         {SMedTri32},
         {vu32[2], vu32[1], vu32[0]}},
        {CALL(ir.IMedTri(vu32[2], vu32[1], vu32[0], false)),
         {UMedTri32},
         {vu32[2], vu32[1], vu32[0]}},
        {CALL(ir.SClamp(vu32[0], vu32[1], vu32[2])), {SClamp32}, {vu32[0], vu32[1], vu32[2]}},
        {CALL(ir.UClamp(vu32[0], vu32[1], vu32[2])), {UClamp32}, {vu32[0], vu32[1], vu32[2]}},
    };
    Run(rows);
}

// In a float comparison the bool chooses the ordered (true) or unordered (false) opcode; with a
// NaN operand the ordered form gives false and the unordered one true. In an integer comparison it
// chooses signed or unsigned. Each method with such a bool has one row per width, and the bool is
// flipped between the two, so the pair shows both widths and both choices.
TEST_F(IrEmitterOps, LogicAndComparisons) {
    using enum Opcode;
    // FPOrdered and FPUnordered are put together from NaN tests. FPOrdered emits test, not, test,
    // not, and, numbered 0 to 4, so its last instruction takes Emitted(1) and Emitted(3).
    // FPUnordered needs no negation: it emits test, test, or, and the last one takes Emitted(0)
    // and Emitted(1).
    const Row rows[] = {
        {CALL(ir.LogicalOr(vu1[0], vu1[1])), {LogicalOr}, {vu1[0], vu1[1]}},
        {CALL(ir.LogicalAnd(vu1[0], vu1[1])), {LogicalAnd}, {vu1[0], vu1[1]}},
        {CALL(ir.LogicalXor(vu1[1], vu1[0])), {LogicalXor}, {vu1[1], vu1[0]}},
        {CALL(ir.LogicalNot(vu1[0])), {LogicalNot}, {vu1[0]}},
        {CALL(ir.FPEqual(vf32[0], vf32[1], true)), {FPOrdEqual32}, {vf32[0], vf32[1]}},
        {CALL(ir.FPEqual(vf64[0], vf64[1], false)), {FPUnordEqual64}, {vf64[0], vf64[1]}},
        {CALL(ir.FPNotEqual(vf32[0], vf32[1], false)), {FPUnordNotEqual32}, {vf32[0], vf32[1]}},
        {CALL(ir.FPNotEqual(vf64[0], vf64[1], true)), {FPOrdNotEqual64}, {vf64[0], vf64[1]}},
        {CALL(ir.FPLessThan(vf32[0], vf32[1], false)), {FPUnordLessThan32}, {vf32[0], vf32[1]}},
        {CALL(ir.FPLessThan(vf64[0], vf64[1], true)), {FPOrdLessThan64}, {vf64[0], vf64[1]}},
        {CALL(ir.FPGreaterThan(vf32[0], vf32[1], true)), {FPOrdGreaterThan32}, {vf32[0], vf32[1]}},
        {CALL(ir.FPGreaterThan(vf64[0], vf64[1], false)),
         {FPUnordGreaterThan64},
         {vf64[0], vf64[1]}},
        {CALL(ir.FPLessThanEqual(vf32[0], vf32[1], true)),
         {FPOrdLessThanEqual32},
         {vf32[0], vf32[1]}},
        {CALL(ir.FPLessThanEqual(vf64[0], vf64[1], false)),
         {FPUnordLessThanEqual64},
         {vf64[0], vf64[1]}},
        {CALL(ir.FPGreaterThanEqual(vf32[0], vf32[1], false)),
         {FPUnordGreaterThanEqual32},
         {vf32[0], vf32[1]}},
        {CALL(ir.FPGreaterThanEqual(vf64[0], vf64[1], true)),
         {FPOrdGreaterThanEqual64},
         {vf64[0], vf64[1]}},
        {CALL(ir.FPIsNan(vf32[0])), {FPIsNan32}, {vf32[0]}},
        {CALL(ir.FPIsNan(vf64[0])), {FPIsNan64}, {vf64[0]}},
        {CALL(ir.FPIsInf(vf32[0])), {FPIsInf32}, {vf32[0]}},
        {CALL(ir.FPIsInf(vf64[0])), {FPIsInf64}, {vf64[0]}},
        {CALL(ir.FPCmpClass32(vf32[0], vu32[0])), {FPCmpClass32}, {vf32[0], vu32[0]}},
        // Neither operand NaN.
        {CALL(ir.FPOrdered(vf32[0], vf32[1])),
         {FPIsNan32, LogicalNot, FPIsNan32, LogicalNot, LogicalAnd},
         {Emitted(1), Emitted(3)}},
        // Either operand NaN.
        {CALL(ir.FPUnordered(vf64[0], vf64[1])),
         {FPIsNan64, FPIsNan64, LogicalOr},
         {Emitted(0), Emitted(1)}},
        {CALL(ir.ILessThan(vu32[0], vu32[1], true)), {SLessThan32}, {vu32[0], vu32[1]}},
        {CALL(ir.ILessThan(vu64[0], vu64[1], false)), {ULessThan64}, {vu64[0], vu64[1]}},
        {CALL(ir.ILessThanEqual(vu32[0], vu32[1], false)), {ULessThanEqual32}, {vu32[0], vu32[1]}},
        {CALL(ir.ILessThanEqual(vu64[0], vu64[1], true)), {SLessThanEqual64}, {vu64[0], vu64[1]}},
        {CALL(ir.IGreaterThan(vu32[0], vu32[1], true)), {SGreaterThan32}, {vu32[0], vu32[1]}},
        {CALL(ir.IGreaterThan(vu64[0], vu64[1], false)), {UGreaterThan64}, {vu64[0], vu64[1]}},
        {CALL(ir.IGreaterThanEqual(vu32[0], vu32[1], false)),
         {UGreaterThanEqual32},
         {vu32[0], vu32[1]}},
        {CALL(ir.IGreaterThanEqual(vu64[0], vu64[1], true)),
         {SGreaterThanEqual64},
         {vu64[0], vu64[1]}},
        {CALL(ir.IEqual(vu32[0], vu32[1])), {IEqual32}, {vu32[0], vu32[1]}},
        {CALL(ir.IEqual(vu64[0], vu64[1])), {IEqual64}, {vu64[0], vu64[1]}},
        {CALL(ir.INotEqual(vu32[0], vu32[1])), {INotEqual32}, {vu32[0], vu32[1]}},
        {CALL(ir.INotEqual(vu64[0], vu64[1])), {INotEqual64}, {vu64[0], vu64[1]}},
    };
    Run(rows);
}

// The destination size comes first in the call, as it does in the opcode name: ConvertSToF(64, 32,
// value) gives ConvertF64S32. The integer-to-float methods are also told the source size, while
// the others go by the type of the value. ConvertFToI and ConvertIToF add a bool for the sign and
// reach the same opcodes as the S and U methods.
TEST_F(IrEmitterOps, Conversions) {
    using enum Opcode;
    // The operands of SConvert are plain U8 and U16 values: the sign lies in the opcode,
    // ConvertS32S8 against ConvertU32U8, and not in the operand's type. Size pairs that the
    // emitter refuses, such as F32 to a 64-bit integer, are in the rejection table.
    const Row rows[] = {
        {CALL(ir.ConvertFToS(32, vf32[0])), {ConvertS32F32}, {vf32[0]}},
        {CALL(ir.ConvertFToS(32, vf64[0])), {ConvertS32F64}, {vf64[0]}},
        {CALL(ir.ConvertFToU(32, vf32[0])), {ConvertU32F32}, {vf32[0]}},
        {CALL(ir.ConvertFToI(32, true, vf64[1])), {ConvertS32F64}, {vf64[1]}},
        {CALL(ir.ConvertFToI(32, false, vf32[1])), {ConvertU32F32}, {vf32[1]}},
        {CALL(ir.ConvertSToF(32, 32, vu32[0])), {ConvertF32S32}, {vu32[0]}},
        {CALL(ir.ConvertSToF(64, 32, vu32[0])), {ConvertF64S32}, {vu32[0]}},
        {CALL(ir.ConvertUToF(32, 32, vu32[0])), {ConvertF32U32}, {vu32[0]}},
        {CALL(ir.ConvertUToF(32, 16, vu16)), {ConvertF32U16}, {vu16}},
        {CALL(ir.ConvertUToF(64, 32, vu32[0])), {ConvertF64U32}, {vu32[0]}},
        {CALL(ir.ConvertIToF(64, 32, true, vu32[1])), {ConvertF64S32}, {vu32[1]}},
        {CALL(ir.ConvertIToF(32, 16, false, vu16)), {ConvertF32U16}, {vu16}},
        {CALL(ir.UConvert(8, vu32[0])), {ConvertU8U32}, {vu32[0]}},
        {CALL(ir.UConvert(16, vu32[0])), {ConvertU16U32}, {vu32[0]}},
        {CALL(ir.UConvert(32, vu8)), {ConvertU32U8}, {vu8}},
        {CALL(ir.UConvert(32, vu16)), {ConvertU32U16}, {vu16}},
        {CALL(ir.UConvert(64, vu32[0])), {ConvertU64U32}, {vu32[0]}},
        {CALL(ir.SConvert(32, vu8)), {ConvertS32S8}, {vu8}},
        {CALL(ir.SConvert(32, vu16)), {ConvertS32S16}, {vu16}},
        {CALL(ir.FPConvert(16, vf32[0])), {ConvertF16F32}, {vf32[0]}},
        {CALL(ir.FPConvert(32, vf16)), {ConvertF32F16}, {vf16}},
        {CALL(ir.FPConvert(32, vf64[0])), {ConvertF32F64}, {vf64[0]}},
        {CALL(ir.FPConvert(64, vf32[0])), {ConvertF64F32}, {vf32[0]}},
    };
    Run(rows);
}

// The type of the elements chooses the opcode together with their number. Two U32x2 vectors
// therefore give CompositeConstructU32x2x2, a pair of vectors, and not a U32x4.
TEST_F(IrEmitterOps, Composites) {
    using enum Opcode;
    // Input for the overload that takes its elements as one list. The fixture has three U32
    // operands, so the first one fills the fourth place as well.
    const Value four_u32[]{vu32[0], vu32[1], vu32[2], vu32[0]};
    const Value three_f32[]{vf32[0], vf32[1], vf32[2]};
    // Two vectors count as two elements here, so the list form has to give the same opcode as the
    // call with two arguments.
    const Value two_f32x2[]{vf32x2[0], vf32x2[1]};
    // Element indices become U32 immediates at the end of the argument list. In a shuffle they
    // count through both vectors: for U32x2, the pair 1, 3 takes the second component of each
    // vector, and for U32x4 the indices 5, 6 and 7 are components 1 to 3 of the second vector. The
    // pack and unpack rows at the end take no number format; methods that do have a test of their
    // own.
    const Row rows[] = {
        {CALL(ir.CompositeConstruct(vu32[0], vu32[1])),
         {CompositeConstructU32x2},
         {vu32[0], vu32[1]}},
        {CALL(ir.CompositeConstruct(vf32[0], vf32[1])),
         {CompositeConstructF32x2},
         {vf32[0], vf32[1]}},
        {CALL(ir.CompositeConstruct(vu32x2[0], vu32x2[1])),
         {CompositeConstructU32x2x2},
         {vu32x2[0], vu32x2[1]}},
        {CALL(ir.CompositeConstruct(vf32x2[0], vf32x2[1])),
         {CompositeConstructF32x2x2},
         {vf32x2[0], vf32x2[1]}},
        {CALL(ir.CompositeConstruct(vu32[0], vu32[1], vu32[2])),
         {CompositeConstructU32x3},
         {vu32[0], vu32[1], vu32[2]}},
        {CALL(ir.CompositeConstruct(vf32[0], vf32[1], vf32[2])),
         {CompositeConstructF32x3},
         {vf32[0], vf32[1], vf32[2]}},
        {CALL(ir.CompositeConstruct(vu32[0], vu32[1], vu32[2], vu32[0])),
         {CompositeConstructU32x4},
         {vu32[0], vu32[1], vu32[2], vu32[0]}},
        {CALL(ir.CompositeConstruct(vf32[2], vf32[1], vf32[0], vf32[0])),
         {CompositeConstructF32x4},
         {vf32[2], vf32[1], vf32[0], vf32[0]}},
        {CALL(ir.CompositeConstruct(four_u32)),
         {CompositeConstructU32x4},
         {vu32[0], vu32[1], vu32[2], vu32[0]}},
        {CALL(ir.CompositeConstruct(three_f32)),
         {CompositeConstructF32x3},
         {vf32[0], vf32[1], vf32[2]}},
        {CALL(ir.CompositeConstruct(two_f32x2)),
         {CompositeConstructF32x2x2},
         {vf32x2[0], vf32x2[1]}},
        {CALL(ir.CompositeExtract(vu32x2[0], 1)), {CompositeExtractU32x2}, {vu32x2[0], Imm(1)}},
        {CALL(ir.CompositeExtract(vu32x3[0], 2)), {CompositeExtractU32x3}, {vu32x3[0], Imm(2)}},
        {CALL(ir.CompositeExtract(vu32x4[0], 3)), {CompositeExtractU32x4}, {vu32x4[0], Imm(3)}},
        {CALL(ir.CompositeExtract(vf32x2[0], 0)), {CompositeExtractF32x2}, {vf32x2[0], Imm(0)}},
        {CALL(ir.CompositeExtract(vf32x3[0], 2)), {CompositeExtractF32x3}, {vf32x3[0], Imm(2)}},
        {CALL(ir.CompositeExtract(vf32x4[0], 3)), {CompositeExtractF32x4}, {vf32x4[0], Imm(3)}},
        {CALL(ir.CompositeInsert(vu32x2[0], vu32[1], 1)),
         {CompositeInsertU32x2},
         {vu32x2[0], vu32[1], Imm(1)}},
        {CALL(ir.CompositeInsert(vu32x3[0], vu32[1], 2)),
         {CompositeInsertU32x3},
         {vu32x3[0], vu32[1], Imm(2)}},
        {CALL(ir.CompositeInsert(vu32x4[0], vu32[1], 0)),
         {CompositeInsertU32x4},
         {vu32x4[0], vu32[1], Imm(0)}},
        {CALL(ir.CompositeInsert(vf32x2[0], vf32[1], 1)),
         {CompositeInsertF32x2},
         {vf32x2[0], vf32[1], Imm(1)}},
        {CALL(ir.CompositeInsert(vf32x3[0], vf32[1], 2)),
         {CompositeInsertF32x3},
         {vf32x3[0], vf32[1], Imm(2)}},
        {CALL(ir.CompositeInsert(vf32x4[0], vf32[1], 3)),
         {CompositeInsertF32x4},
         {vf32x4[0], vf32[1], Imm(3)}},
        {CALL(ir.CompositeShuffle(vu32x2[0], vu32x2[1], 1, 3)),
         {CompositeShuffleU32x2},
         {vu32x2[0], vu32x2[1], Imm(1), Imm(3)}},
        {CALL(ir.CompositeShuffle(vf32x2[0], vf32x2[1], 2, 0)),
         {CompositeShuffleF32x2},
         {vf32x2[0], vf32x2[1], Imm(2), Imm(0)}},
        {CALL(ir.CompositeShuffle(vu32x3[0], vu32x3[1], 0, 4, 5)),
         {CompositeShuffleU32x3},
         {vu32x3[0], vu32x3[1], Imm(0), Imm(4), Imm(5)}},
        {CALL(ir.CompositeShuffle(vf32x3[0], vf32x3[1], 3, 1, 2)),
         {CompositeShuffleF32x3},
         {vf32x3[0], vf32x3[1], Imm(3), Imm(1), Imm(2)}},
        {CALL(ir.CompositeShuffle(vu32x4[0], vu32x4[1], 0, 5, 6, 7)),
         {CompositeShuffleU32x4},
         {vu32x4[0], vu32x4[1], Imm(0), Imm(5), Imm(6), Imm(7)}},
        {CALL(ir.CompositeShuffle(vf32x4[0], vf32x4[1], 7, 0, 4, 3)),
         {CompositeShuffleF32x4},
         {vf32x4[0], vf32x4[1], Imm(7), Imm(0), Imm(4), Imm(3)}},
        {CALL(ir.PackUint2x32(vu32x2[0])), {PackUint2x32}, {vu32x2[0]}},
        {CALL(ir.UnpackUint2x32(vu64[0])), {UnpackUint2x32}, {vu64[0]}},
        {CALL(ir.PackDouble2x32(vu32x2[1])), {PackDouble2x32}, {vu32x2[1]}},
        {CALL(ir.UnpackDouble2x32(vf64[0])), {UnpackDouble2x32}, {vf64[0]}},
    };
    Run(rows);
}

// Each call of add makes two rows, one that packs and one that unpacks. Five formats for 2x16,
// four each for 4x8 and 2_10_10_10 and one for 10_11_11 make 14 pairs, or 28 rows.
TEST_F(IrEmitterOps, NumberFormatPacking) {
    using enum Opcode;
    using Fmt = NumberFormat;
    // Grows as the helpers push rows, and moves the existing rows when it does; the held calls
    // allow that because they are trivially copyable.
    std::vector<Row> rows;
    // Each accepted format of each layout, packed from and unpacked to its vector width.
    const auto add = [&](std::string_view call, Fmt fmt, Opcode pack, Opcode unpack,
                         const Value& vector, auto pack_fn, auto unpack_fn) {
        // Format, vector and method pointer are captured by value: they are parameters of this
        // helper and are gone by the time Run makes the call. The expected arguments hold just the
        // vector, because the format is used up in the choice of the opcode.
        rows.push_back({call,
                        [=, this] {
                            // The brackets around ir.*pack_fn are required, since a call binds
                            // more tightly than the .* operator.
                            return Value{(ir.*pack_fn)(fmt, vector)};
                        },
                        {pack},
                        {vector}});
        // Unpacking starts from a single U32 whatever the layout. Both rows of a pair carry the
        // same text, which names no format, so after a failure it is the opcode that tells which
        // row it was.
        rows.push_back({call,
                        [=, this] {
                            return (ir.*unpack_fn)(fmt, vu32[0]);
                        },
                        {unpack},
                        {vu32[0]}});
    };
    // The vector is F32x2 for each of the formats, Uint and Sint included; the integer formats
    // change the opcode and not the operand type.
    const auto add2x16 = [&](Fmt fmt, Opcode pack, Opcode unpack) {
        add("Pack2x16/Unpack2x16", fmt, pack, unpack, vf32x2[0], &IREmitter::Pack2x16,
            &IREmitter::Unpack2x16);
    };
    // Four 8-bit components fill the 32-bit word, so this layout takes a vector of four where 2x16
    // takes two.
    const auto add4x8 = [&](Fmt fmt, Opcode pack, Opcode unpack) {
        add("Pack4x8/Unpack4x8", fmt, pack, unpack, vf32x4[0], &IREmitter::Pack4x8,
            &IREmitter::Unpack4x8);
    };
    // Uses the other F32x4 operand, so these rows expect a different argument from the 4x8 rows.
    const auto add2_10_10_10 = [&](Fmt fmt, Opcode pack, Opcode unpack) {
        add("Pack2_10_10_10/Unpack2_10_10_10", fmt, pack, unpack, vf32x4[1],
            &IREmitter::Pack2_10_10_10, &IREmitter::Unpack2_10_10_10);
    };
    add2x16(Fmt::Unorm, PackUnorm2x16, UnpackUnorm2x16);
    add2x16(Fmt::Snorm, PackSnorm2x16, UnpackSnorm2x16);
    add2x16(Fmt::Uint, PackUint2x16, UnpackUint2x16);
    add2x16(Fmt::Sint, PackSint2x16, UnpackSint2x16);
    // The Float format of this layout maps to the opcodes called Half, since each component has 16
    // bits.
    add2x16(Fmt::Float, PackHalf2x16, UnpackHalf2x16);
    add4x8(Fmt::Unorm, PackUnorm4x8, UnpackUnorm4x8);
    add4x8(Fmt::Snorm, PackSnorm4x8, UnpackSnorm4x8);
    add4x8(Fmt::Uint, PackUint4x8, UnpackUint4x8);
    add4x8(Fmt::Sint, PackSint4x8, UnpackSint4x8);
    // Float is left out for this layout and for 4x8 because the emitter refuses it, as the
    // rejection table shows.
    add2_10_10_10(Fmt::Unorm, PackUnorm2_10_10_10, UnpackUnorm2_10_10_10);
    add2_10_10_10(Fmt::Snorm, PackSnorm2_10_10_10, UnpackSnorm2_10_10_10);
    add2_10_10_10(Fmt::Uint, PackUint2_10_10_10, UnpackUint2_10_10_10);
    add2_10_10_10(Fmt::Sint, PackSint2_10_10_10, UnpackSint2_10_10_10);
    // This layout has one accepted format, so add is called without a helper of its own. It takes
    // three components, and Float maps to the Ufloat opcodes.
    add("Pack10_11_11/Unpack10_11_11", Fmt::Float, PackUfloat10_11_11, UnpackUfloat10_11_11,
        vf32x3[0], &IREmitter::Pack10_11_11, &IREmitter::Unpack10_11_11);
    Run(rows);
}

// Run demands at least one instruction per row, so these calls are compared directly and the
// block's size is checked once at the end.
TEST_F(IrEmitterOps, FoldsEmitNothing) {
    // Taken before the immediate is made, so the final check also shows that Imm32 adds no
    // instruction.
    const std::size_t before = block->instructions.size();
    const U32 zero_imm = ir.Imm32(0U);
    // A shift by an immediate zero hands back the operand itself. The three checks use the three
    // kinds of shift and both widths.
    EXPECT_EQ(ir.ShiftLeftLogical(vu32[0], zero_imm), vu32[0]);
    EXPECT_EQ(ir.ShiftRightLogical(vu64[0], zero_imm), vu64[0]);
    EXPECT_EQ(ir.ShiftRightArithmetic(vu32[1], zero_imm), vu32[1]);
    // With two immediates the left one comes back: 5 << 0 is 5.
    EXPECT_EQ(ir.ShiftLeftLogical(ir.Imm32(5U), zero_imm), Value{u32{5}});
    // With neither the absolute value nor the negation asked for, the operand is returned as it
    // is.
    EXPECT_EQ(ir.FPAbsNeg(vf64[0], false, false), vf64[0]);
    EXPECT_EQ(block->instructions.size(), before);
}

// The rejections: each ends the process with its message before anything is emitted.
TEST_F(IrEmitterOps, Rejections) {
    // "Invalid type = T, functionName = <the rejecting method>, line = N".
    const auto invalid = [](std::string_view type, std::string_view method) {
        // The gap before the method name takes in whatever the compiler puts there, such as the
        // return type and namespaces, and the source line may be any number. The opening bracket
        // ends the name, so a pattern for IAdd does not accept a message from IAddCarry.
        return IR::Test::Literal(fmt::format("Invalid type = {}, functionName = ", type)) + ".*" +
               IR::Test::Literal(fmt::format("IREmitter::{}(", method)) + ".*line = [0-9]+";
    };
    const auto exact = [](std::string_view text) {
        // For messages known in full. The pattern may match anywhere in the output, so other text
        // around the message does no harm.
        return IR::Test::Literal(text);
    };
    // No field is set: these cases are decided by sizes, types, indices and formats, not by the
    // record.
    const BufferInstInfo binfo{};
    const TextureInstInfo tinfo{};
    // The type of an empty Value is reported as Void, which is the type that the messages of
    // ImageHandle and ImageWrite name.
    const Value none{};
    struct Case {
        std::string_view call;
        // Has no result, because the call is expected to end the process before it returns.
        HeldCall<void> run;
        // An owned string and not a view, since invalid puts its pattern together at run time and
        // returns a temporary.
        std::string pattern;
    };
// Fills the first two fields of Case, as CALL does for Row. The cast discards the result and also
// accepts methods that return nothing. The lambda captures by reference, so the two records and
// the empty value above have to outlive the loop that runs the cases.
#define RUN(expr)                                                                                  \
#expr, [&] {                                                                                   \
        (void)expr;                                                                                \
    }
    // The cases are of three kinds: a size, index or format that is not supported, an operand type
    // that the method does not take, and operand types that do not agree. Indices are mostly tried
    // at the first bad value: element 3 of an F32x3, element 2 of a U32x2, and shuffle indices 4,
    // 6 and 8 for two, three and four components, which is twice the component count because two
    // vectors are indexed.
    const Case cases[] = {
        {RUN(ir.LoadShared(8, false, vu32[0])), exact("Invalid bit size 8")},
        {RUN(ir.WriteShared(128, vu64[0], vu32[0])), exact("Invalid bit size 128")},
        // The value must have the width the size picked.
        {RUN(ir.WriteShared(32, vu64[0], vu32[0])), invalid("U64", "WriteShared")},
        {RUN(ir.SharedAtomicIMin(vu32[0], vf32[0], false)), invalid("F32", "SharedAtomicIMin")},
        {RUN(ir.SharedAtomicIAdd(vu32[0], vu16, false)), invalid("U16", "SharedAtomicIAdd")},
        {RUN(ir.SharedAtomicCmpSwap(vu32[0], vu32[1], vu64[0])),
         invalid("U64", "SharedAtomicCmpSwap")},
        {RUN(ir.LoadBufferU32(0, vu32x4[0], vu32x3[0], binfo)),
         exact("Invalid number of dwords 0")},
        {RUN(ir.LoadBufferF32(5, vu32x4[0], vu32x3[0], binfo)),
         exact("Invalid number of dwords 5")},
        {RUN(ir.StoreBufferU32(5, vu32x4[0], vu32x3[0], vu32[0], binfo)),
         exact("Invalid number of dwords 5")},
        {RUN(ir.StoreBufferU32(2, vu32x4[0], vu32x3[0], vu32[0], binfo)),
         invalid("U32", "StoreBufferU32")},
        {RUN(ir.StoreBufferF32(3, vu32x4[0], vu32x3[0], vf32x4[0], binfo)),
         invalid("F32x4", "StoreBufferF32")},
        {RUN(ir.BufferAtomicIAdd(vu32x4[0], vu32x3[0], vf32[0], binfo)),
         invalid("F32", "BufferAtomicIAdd")},
        {RUN(ir.BufferAtomicIMax(vu32x4[0], vu32x3[0], vu16, true, binfo)),
         invalid("U16", "BufferAtomicIMax")},
        // 32-bit-only atomics refuse a 64-bit value instead of emitting an ill-typed
        // instruction; the float ones refuse an integer.
        {RUN(ir.BufferAtomicISub(vu32x4[0], vu32x3[0], vu64[0], binfo)),
         invalid("U64", "BufferAtomicISub")},
        {RUN(ir.BufferAtomicAnd(vu32x4[0], vu32x3[0], vu64[0], binfo)),
         invalid("U64", "BufferAtomicAnd")},
        {RUN(ir.BufferAtomicOr(vu32x4[0], vu32x3[0], vu64[0], binfo)),
         invalid("U64", "BufferAtomicOr")},
        {RUN(ir.BufferAtomicXor(vu32x4[0], vu32x3[0], vu64[0], binfo)),
         invalid("U64", "BufferAtomicXor")},
        {RUN(ir.BufferAtomicSwap(vu32x4[0], vu32x3[0], vu64[0], binfo)),
         invalid("U64", "BufferAtomicSwap")},
        {RUN(ir.BufferAtomicFMin(vu32x4[0], vu32x3[0], vu32[0], binfo)),
         invalid("U32", "BufferAtomicFMin")},
        {RUN(ir.BufferAtomicFMax(vu32x4[0], vu32x3[0], vu32[0], binfo)),
         invalid("U32", "BufferAtomicFMax")},
        {RUN(ir.ReadConst(vu32x4[0], vu32[0])), invalid("U32x4", "ReadConst")},
        {RUN(ir.ImageHandle(none, vu32x4[0])), invalid("Void", "ImageHandle")},
        {RUN(ir.ImageWrite(image, vu32x2[0], vu32[0], vu32[0], none, tinfo)),
         invalid("Void", "ImageWrite")},
        {RUN(ir.ImageAtomicFMax(image, vu32x2[0], vu32[0], tinfo)),
         invalid("U32", "ImageAtomicFMax")},
        {RUN(ir.FPSub(vf64[0], vf64[1])), invalid("F64", "FPSub")},
        {RUN(ir.FPAdd(vf32[0], vf64[0])), exact("Mismatching types F32 and F64")},
        {RUN(ir.FPFma(vf32[0], vf32[1], vf64[0])), exact("Mismatching types F32, F32, and F64")},
        {RUN(ir.FPClamp(vf64[0], vf32[1], vf64[0])), exact("Mismatching types F64, F32, and F64")},
        {RUN(ir.FPMinTri(vf64[0], vf64[1], vf64[2])), invalid("F64", "FPMinTri")},
        {RUN(ir.FPMaxTri(vf64[0], vf64[1], vf64[2])), invalid("F64", "FPMaxTri")},
        {RUN(ir.FPMedTri(vf64[0], vf64[1], vf64[2])), invalid("F64", "FPMedTri")},
        {RUN(ir.FPAbs(vf16)), invalid("F16", "FPAbs")},
        {RUN(ir.FPOrdered(vf32[0], vf64[0])), exact("Mismatching types F32 and F64")},
        {RUN(ir.FPUnordered(vf16, vf16)), invalid("F16", "FPUnordered")},
        {RUN(ir.IAdd(vu16, vu16)), invalid("U16", "IAdd")},
        {RUN(ir.IAdd(vu32[0], vu64[0])), exact("Mismatching types U32 and U64")},
        {RUN(ir.IAddCarry(vu64[0], vu64[1])), invalid("U64", "IAddCarry")},
        {RUN(ir.ShiftLeftLogical(vu16, vu32[0])), invalid("U16", "ShiftLeftLogical")},
        {RUN(ir.BitFieldInsert(vu32[0], vu64[0], vu32[0], vu32[0])),
         exact("Mismatching types U32 and U64")},
        {RUN(ir.ILessThan(vu64[0], vu32[0], true)), exact("Mismatching types U64 and U32")},
        {RUN(ir.FPEqual(vf16, vf16)), invalid("F16", "FPEqual")},
        {RUN(ir.ConvertFToS(64, vf32[0])), exact("Invalid destination bitsize 64")},
        {RUN(ir.ConvertFToU(16, vf32[0])), exact("Invalid destination bitsize 16")},
        {RUN(ir.ConvertFToU(32, vf64[0])), invalid("F64", "ConvertFToU")},
        {RUN(ir.ConvertSToF(32, 16, vu16)), exact("Invalid bit size combination dst=32 src=16")},
        {RUN(ir.ConvertUToF(16, 32, vu32[0])), exact("Invalid bit size combination dst=16 src=32")},
        // The sizes pick the opcode, the value must still fit it.
        {RUN(ir.ConvertUToF(32, 32, vu64[0])), invalid("U64", "ConvertUToF")},
        {RUN(ir.UConvert(32, vu32[0])), exact("Conversion from U32 to 32 bits")},
        {RUN(ir.UConvert(8, vu16)), exact("Conversion from U16 to 8 bits")},
        {RUN(ir.SConvert(64, vu32[0])), exact("Signed Conversion from U32 to 64 bits")},
        {RUN(ir.FPConvert(32, vf32[0])), exact("Conversion from F32 to 32 bits")},
        {RUN(ir.CompositeConstruct(vf16, vf16)), invalid("F16", "CompositeConstruct")},
        {RUN(ir.CompositeConstruct(vu32[0], vu32[1], vf32[0])),
         exact("Mismatching types U32, U32, and F32")},
        {RUN(ir.CompositeConstruct(vu32[0], vu32[1], vu32[2], vf32[0])),
         exact("Mismatching types U32, U32, U32, and F32")},
        {RUN(ir.CompositeConstruct(std::span<const Value>(vu32x2.data(), 1))),
         exact("Composite construct with 1 elements, only 2-4 are supported")},
        {RUN(ir.CompositeExtract(vf32x3[0], 3)), exact("Out of bounds element 3")},
        {RUN(ir.CompositeExtract(vu32[0], 0)), invalid("U32", "CompositeExtract")},
        // The vector's type is looked at before the index.
        {RUN(ir.CompositeInsert(vu32[0], vu32[1], 9)), invalid("U32", "CompositeInsert")},
        {RUN(ir.CompositeInsert(vu32x2[0], vu32[1], 2)), exact("Out of bounds element 2")},
        {RUN(ir.CompositeInsert(vf32x4[0], vu32[1], 0)), invalid("U32", "CompositeInsert")},
        {RUN(ir.CompositeShuffle(vu32x2[0], vf32x2[0], 0, 1)),
         exact("Mismatching types U32x2 and F32x2")},
        {RUN(ir.CompositeShuffle(vu32x2[0], vu32x2[1], 1, 4)),
         exact("One or more out of bounds elements 1, 4")},
        {RUN(ir.CompositeShuffle(vu32x3[0], vu32x3[1], 0, 6, 1)),
         exact("One or more out of bounds elements 0, 6, 1")},
        {RUN(ir.CompositeShuffle(vf32x4[0], vf32x4[1], 0, 1, 2, 8)),
         exact("One or more out of bounds elements 0, 1, 2, 8")},
        // The vectors have as many components as are selected.
        {RUN(ir.CompositeShuffle(vu32x4[0], vu32x4[1], 1, 3)),
         invalid("U32x4", "CompositeShuffle")},
        {RUN(ir.CompositeShuffle(vf32x2[0], vf32x2[1], 0, 1, 2, 3)),
         invalid("F32x2", "CompositeShuffle")},
        {RUN(ir.PackUint2x32(vu32x3[0])), invalid("U32x3", "PackUint2x32")},
        {RUN(ir.Pack4x8(NumberFormat::Float, vf32x4[0])),
         exact("Unsupported 4x8 number format: Float")},
        {RUN(ir.Unpack2x16(NumberFormat::Srgb, vu32[0])),
         exact("Unsupported 2x16 number format: Srgb")},
        {RUN(ir.Unpack10_11_11(NumberFormat::Unorm, vu32[0])),
         exact("Unsupported 10_11_11 number format: Unorm")},
        {RUN(ir.Pack2_10_10_10(NumberFormat::Float, vf32x4[0])),
         exact("Unsupported 2_10_10_10 number format: Float")},
        {RUN(ir.Pack2x16(NumberFormat::Unorm, vf32x4[0])), invalid("F32x4", "Pack2x16")},
    };
#undef RUN
    for (const Case& c : cases) {
        // Names the failing call, as in Run; the loop body is shared by the whole table.
        SCOPED_TRACE(c.call);
        // The call runs in a child process, so its end leaves this process and the fixture's block
        // as they were for the next case. A case passes when the child exits with code 23 and its
        // error output matches the pattern; a call that simply returns makes it fail.
        EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(23), c.pattern);
    }
}

} // namespace
} // namespace Shader::IR
