/*
 * Builds IR instructions at an insertion point, with one emitter method per operation. A typical
 * method checks that its operands agree in type, picks the opcode for their width or signedness,
 * and passes the operands on to be checked against the opcode table and inserted into the block.
 * Immediates are plain values and add nothing to the block. An unsupported type, width or format
 * is a programming error and stops the process instead of returning a failure.
 */
#include <algorithm>
#include <array>

#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR {

namespace Detail {
// Reports the position handed in, so that the message names the code that asked for the opcode and
// not this helper.
void ThrowInvalidType(Type type, std::source_location where) {
    UNREACHABLE_MSG("Invalid type = {}, functionName = {}, line = {}", type, where.function_name(),
                    where.line());
}

// Only the positions both sides have are compared; a wrong operand count is caught by the
// assertion in Block::PrependNewInst.
void CheckArgs(const OpcodeAt& op, std::span<const Value> args) {
    const std::size_t count = std::min(args.size(), NumArgsOf(op.op));
    for (std::size_t i = 0; i < count; ++i) {
        const Value& arg = args[i];
        // An empty Value stands for an operand left out, and passes only at positions the opcode
        // allows to be absent.
        if (arg.IsEmpty() && MayBeAbsent(op.op, i)) {
            continue;
        }
        if (!AreTypesCompatible(ArgTypeOf(op.op, i), arg.Type())) {
            ThrowInvalidType(arg.Type(), op.where);
        }
    }
}

// Callers choose the opcode from the first operand's type alone, so this has to run first to make
// that choice valid for the others.
void RequireMatchingTypes(const Value& a, const Value& b) {
    if (a.Type() != b.Type()) {
        UNREACHABLE_MSG("Mismatching types {} and {}", a.Type(), b.Type());
    }
}

// Comparing both others with the first is enough, since equality carries over between them.
void RequireMatchingTypes(const Value& a, const Value& b, const Value& c) {
    if (a.Type() != b.Type() || a.Type() != c.Type()) {
        UNREACHABLE_MSG("Mismatching types {}, {}, and {}", a.Type(), b.Type(), c.Type());
    }
}

void RequireMatchingTypes(const Value& a, const Value& b, const Value& c, const Value& d) {
    if (a.Type() != b.Type() || a.Type() != c.Type() || a.Type() != d.Type()) {
        UNREACHABLE_MSG("Mismatching types {}, {}, {}, and {}", a.Type(), b.Type(), c.Type(),
                        d.Type());
    }
}
} // namespace Detail

namespace {
// The Max enumerators act as exclusive bounds: the register checks below use less-than, so Max
// itself is refused.
constexpr u32 NUM_SCALAR_REGS = static_cast<u32>(ScalarReg::Max);
constexpr u32 NUM_VECTOR_REGS = static_cast<u32>(VectorReg::Max);
// Equals the number of value slots that DebugPrint fills after its format string.
constexpr std::size_t MAX_DEBUG_PRINT_ARGS = 4;

// One row of the small type-to-opcode lists handed to Pick.
struct Choice {
    Type type;
    Opcode op;
};

// The opcode listed for `type`; any other type is rejected at the caller's position.
Opcode Pick(Type type, std::initializer_list<Choice> choices,
            std::source_location where = std::source_location::current()) {
    // The first matching row wins, so a type should be listed once.
    for (const Choice& choice : choices) {
        if (choice.type == type) {
            return choice.op;
        }
    }
    Detail::ThrowInvalidType(type, where);
}

// The 32-bit or 64-bit member of an integer family by the operand's width.
Opcode PickInt(Type type, Opcode op32, Opcode op64,
               std::source_location where = std::source_location::current()) {
    // The position is passed on explicitly; without it, Pick's default argument would report this
    // line and not the caller's.
    return Pick(type, {{Type::U32, op32}, {Type::U64, op64}}, where);
}

// The 32-bit or 64-bit member of a floating-point family by the operand's width.
Opcode PickFloat(Type type, Opcode op32, Opcode op64,
                 std::source_location where = std::source_location::current()) {
    // F16 is in neither row, so half-precision operands are rejected and need FPConvert to 32 bits
    // first.
    return Pick(type, {{Type::F32, op32}, {Type::F64, op64}}, where);
}
} // Anonymous namespace

// Types are checked before anything is created, so a rejected operation leaves no instruction
// behind. The new instruction goes in front of insertion_point, which itself does not move, so
// successive calls appear in the block in call order.
Inst* IREmitter::Create(const Detail::OpcodeAt& op, std::span<const Value> args, u32 flags) {
    Detail::CheckArgs(op, args);
    return &*block->PrependNewInst(insertion_point, op.op, args, flags);
}

// The flags are read as 64 bits because the mark is bit 32, outside a u32. The opcode is tested
// first, since other opcodes use that bit differently: in BufferInstInfo it is the lowest bit of
// pc.
bool IsReadConstAddr64(const Inst& inst) {
    return inst.GetOpcode() == Opcode::ReadConst && (inst.Flags<u64>() & ReadConstAddr64Flag) != 0;
}

U1 IREmitter::Imm1(bool value) const {
    return U1{Value{value}};
}

U8 IREmitter::Imm8(u8 value) const {
    return U8{Value{value}};
}

U16 IREmitter::Imm16(u16 value) const {
    return U16{Value{value}};
}

U32 IREmitter::Imm32(u32 value) const {
    return U32{Value{value}};
}

// The IR has no signed integer type here; the bits are kept and signedness is chosen by the
// opcode. Imm32(-1) is stored as 0xFFFFFFFF.
U32 IREmitter::Imm32(s32 value) const {
    return U32{Value{static_cast<u32>(value)}};
}

// The immediate keeps type F32. Where the bits are wanted as an integer, a BitCast is needed.
F32 IREmitter::Imm32(f32 value) const {
    return F32{Value{value}};
}

U64 IREmitter::Imm64(u64 value) const {
    return U64{Value{value}};
}

// Same rule as the 32-bit form: -1 becomes 0xFFFFFFFFFFFFFFFF of type U64.
U64 IREmitter::Imm64(s64 value) const {
    return U64{Value{static_cast<u64>(value)}};
}

F64 IREmitter::Imm64(f64 value) const {
    return F64{Value{value}};
}

// A U1 has no bit pattern to reinterpret, so this selects between the integers: true gives 1 and
// false gives 0.
template <>
U32 IREmitter::BitCast<U32, U1>(const U1& value) {
    return MakeInst<U32>(Opcode::SelectU32, value, Imm32(1U), Imm32(0U));
}

// Only the type changes and the bits stay: 1.0 becomes 0x3F800000. For a numeric conversion use
// ConvertFToI.
template <>
U32 IREmitter::BitCast<U32, F32>(const F32& value) {
    return MakeInst<U32>(Opcode::BitCastU32F32, value);
}

// The reverse reinterpretation: 0x3F800000 becomes 1.0, whereas ConvertIToF would give the number
// 1065353216.
template <>
F32 IREmitter::BitCast<F32, U32>(const U32& value) {
    return MakeInst<F32>(Opcode::BitCastF32U32, value);
}

// Keeps the 16 bits of the half, so 1.0 gives 0x3C00.
template <>
U16 IREmitter::BitCast<U16, F16>(const F16& value) {
    return MakeInst<U16>(Opcode::BitCastU16F16, value);
}

template <>
F16 IREmitter::BitCast<F16, U16>(const U16& value) {
    return MakeInst<F16>(Opcode::BitCastF16U16, value);
}

// Both values are operands and thus already computed; this is no branch. The supported types are
// those listed, so an F64 or a vector is fatal.
Value IREmitter::Select(const U1& condition, const Value& true_value, const Value& false_value) {
    Detail::RequireMatchingTypes(true_value, false_value);
    switch (true_value.Type()) {
    case Type::U1:
        return MakeInst(Opcode::SelectU1, condition, true_value, false_value);
    case Type::U32:
        return MakeInst(Opcode::SelectU32, condition, true_value, false_value);
    case Type::U64:
        return MakeInst(Opcode::SelectU64, condition, true_value, false_value);
    case Type::F32:
        return MakeInst(Opcode::SelectF32, condition, true_value, false_value);
    default:
        UNREACHABLE_MSG("Invalid type {}", true_value.Type());
    }
}

// ConditionRef opens the first opcode range tested by Inst::MayHaveSideEffects, so it counts as
// having an effect even when nothing uses its result.
U1 IREmitter::ConditionRef(const U1& value) {
    return MakeInst<U1>(Opcode::ConditionRef, value);
}

void IREmitter::Prologue() {
    MakeInst(Opcode::Prologue);
}

void IREmitter::Epilogue() {
    MakeInst(Opcode::Epilogue);
}

void IREmitter::Discard() {
    MakeInst(Opcode::Discard);
}

// Has an opcode of its own with the condition as operand, so no branch is needed around the plain
// Discard.
void IREmitter::Discard(const U1& cond) {
    MakeInst(Opcode::DiscardCond, cond);
}

// Barrier opens the second range in Inst::MayHaveSideEffects, which runs up to EmitPrimitive.
void IREmitter::Barrier() {
    MakeInst(Opcode::Barrier);
}

void IREmitter::SubgroupBarrier() {
    MakeInst(Opcode::SubgroupBarrier);
}

void IREmitter::WorkgroupMemoryBarrier() {
    MakeInst(Opcode::WorkgroupMemoryBarrier);
}

void IREmitter::DeviceMemoryBarrier() {
    MakeInst(Opcode::DeviceMemoryBarrier);
}

void IREmitter::EmitVertex() {
    MakeInst(Opcode::EmitVertex);
}

// Closes the range that Barrier opens; an opcode added after it in the enumeration is outside that
// range.
void IREmitter::EmitPrimitive() {
    MakeInst(Opcode::EmitPrimitive);
}

// The register is an operand that names the slot, not a value read through GetScalarRegister.
U32 IREmitter::GetUserData(IR::ScalarReg reg) {
    ASSERT(static_cast<u32>(reg) < NUM_SCALAR_REGS);
    return MakeInst<U32>(Opcode::GetUserData, reg);
}

// Emits a read at the current point. It gives the register's value as of that place in the block,
// so order against SetScalarReg matters.
template <>
U32 IREmitter::GetScalarReg<U32>(IR::ScalarReg reg) {
    ASSERT(static_cast<u32>(reg) < NUM_SCALAR_REGS);
    return MakeInst<U32>(Opcode::GetScalarRegister, reg);
}

// Register reads yield U32, so the float form adds a BitCast after the read. Two instructions are
// emitted and the bits are unchanged.
template <>
F32 IREmitter::GetScalarReg<F32>(IR::ScalarReg reg) {
    ASSERT(static_cast<u32>(reg) < NUM_SCALAR_REGS);
    return BitCast<F32>(MakeInst<U32>(Opcode::GetScalarRegister, reg));
}

template <>
U32 IREmitter::GetVectorReg<U32>(IR::VectorReg reg) {
    ASSERT(static_cast<u32>(reg) < NUM_VECTOR_REGS);
    return MakeInst<U32>(Opcode::GetVectorRegister, reg);
}

// As for scalar registers: a U32 read followed by a reinterpretation.
template <>
F32 IREmitter::GetVectorReg<F32>(IR::VectorReg reg) {
    ASSERT(static_cast<u32>(reg) < NUM_VECTOR_REGS);
    return BitCast<F32>(MakeInst<U32>(Opcode::GetVectorRegister, reg));
}

// Floats are stored by their bits, so the register opcode sees U32 only. Writing 1.0 stores
// 0x3F800000, and the F32 getter turns it back into 1.0.
void IREmitter::SetScalarReg(IR::ScalarReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < NUM_SCALAR_REGS);
    const U32 bits = value.Type() == Type::F32 ? BitCast<U32>(F32{value}) : U32{value};
    MakeInst(Opcode::SetScalarRegister, reg, bits);
}

void IREmitter::SetVectorReg(IR::VectorReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < NUM_VECTOR_REGS);
    // The value is reinterpreted, not converted, which makes a write followed by a read through
    // the same type exact.
    const U32 bits = value.Type() == Type::F32 ? BitCast<U32>(F32{value}) : U32{value};
    MakeInst(Opcode::SetVectorRegister, reg, bits);
}

// The result is an untyped Value because its type depends on the register: Inst::Type takes it
// from the register operand.
Value IREmitter::GetVirtualReg(IR::VirtualReg reg) {
    return MakeInst(Opcode::GetVirtualRegister, reg);
}

// The value's type is not compared with the register's type in this method, so the caller keeps
// the two in agreement.
void IREmitter::SetVirtualReg(IR::VirtualReg reg, const Value& value) {
    MakeInst(Opcode::SetVirtualRegister, reg, value);
}

// The id travels as an immediate operand; getter and setter must use the same id to reach the same
// variable.
U1 IREmitter::GetGotoVariable(u32 id) {
    return MakeInst<U1>(Opcode::GetGotoVariable, Imm32(id));
}

void IREmitter::SetGotoVariable(u32 id, const U1& value) {
    MakeInst(Opcode::SetGotoVariable, Imm32(id), value);
}

U1 IREmitter::GetScc() {
    return MakeInst<U1>(Opcode::GetScc);
}

// EXEC is handled as one bit for the current lane. Where the mask of the whole wave is needed, it
// goes through Ballot, as in Condition().
U1 IREmitter::GetExec() {
    return MakeInst<U1>(Opcode::GetExec);
}

// VCC is read as two 32-bit halves, unlike SCC and EXEC, which are single bits. Condition() joins
// the halves when it has to test the full mask.
U32 IREmitter::GetVccLo() {
    return MakeInst<U32>(Opcode::GetVccLo);
}

U32 IREmitter::GetVccHi() {
    return MakeInst<U32>(Opcode::GetVccHi);
}

U32 IREmitter::GetM0() {
    return MakeInst<U32>(Opcode::GetM0);
}

// Takes a truth value, so an integer result has to be compared with zero by the caller first.
void IREmitter::SetScc(const U1& value) {
    MakeInst(Opcode::SetScc, value);
}

void IREmitter::SetExec(const U1& value) {
    MakeInst(Opcode::SetExec, value);
}

void IREmitter::SetVccLo(const U32& value) {
    MakeInst(Opcode::SetVccLo, value);
}

void IREmitter::SetVccHi(const U32& value) {
    MakeInst(Opcode::SetVccHi, value);
}

void IREmitter::SetM0(const U32& value) {
    MakeInst(Opcode::SetM0, value);
}

// Turns a branch condition into a U1. The two zero tests are lambdas, so their instructions are
// emitted only for the conditions that need them; False and True emit nothing.
U1 IREmitter::Condition(IR::Condition cond) {
    // VCC is zero: the two halves joined low first into a 64-bit mask, the same for every lane.
    const auto vcc_zero = [this] {
        // Named locals fix the order of the two reads, which C++ would leave open for function
        // arguments.
        const U32 lo = GetVccLo();
        const U32 hi = GetVccHi();
        // With the low half 0 and the high half 1 the mask is 0x100000000, so the test below is
        // false although one half is zero.
        const Value vcc = MakeInst(Opcode::CompositeConstructU32x2, lo, hi);
        const U64 mask = MakeInst<U64>(Opcode::PackUint2x32, vcc);
        return MakeInst<U1>(Opcode::IEqual64, mask, Imm64(u64{0}));
    };
    // No lane of the wave is active: the wave's EXEC mask from the lanes' bits.
    const auto exec_zero = [this] {
        // A lane's own EXEC bit says nothing about the others, so Ballot gathers the bits into one
        // mask that is the same for the whole wave.
        const U64 mask = MakeInst<U64>(Opcode::Ballot, GetExec());
        return MakeInst<U1>(Opcode::IEqual64, mask, Imm64(u64{0}));
    };
    switch (cond) {
    case IR::Condition::False:
        return Imm1(false);
    case IR::Condition::True:
        return Imm1(true);
    case IR::Condition::Scc0:
        // SCC is already a truth value, so its two conditions need at most a negation.
        return MakeInst<U1>(Opcode::LogicalNot, GetScc());
    case IR::Condition::Scc1:
        return GetScc();
    case IR::Condition::Vccz:
        return vcc_zero();
    case IR::Condition::Vccnz:
        // The nonzero form negates the zero test, so the two can never disagree.
        return MakeInst<U1>(Opcode::LogicalNot, vcc_zero());
    case IR::Condition::Execz:
        return exec_zero();
    case IR::Condition::Execnz:
        return MakeInst<U1>(Opcode::LogicalNot, exec_zero());
    // This is the current lane's bit without a Ballot, so it may differ between lanes, unlike
    // Execnz.
    case IR::Condition::LaneActive:
        return GetExec();
    }
    UNREACHABLE();
}

// Component and index become immediate operands, so both must be known while the IR is built.
F32 IREmitter::GetAttribute(IR::Attribute attribute, u32 comp, u32 index) {
    return MakeInst<F32>(Opcode::GetAttribute, attribute, Imm32(comp), Imm32(index));
}

// A separate opcode gives the U1 result, and this form takes no index.
U1 IREmitter::GetAttributeU1(IR::Attribute attribute, u32 comp) {
    return MakeInst<U1>(Opcode::GetAttributeU1, attribute, Imm32(comp));
}

U32 IREmitter::GetAttributeU32(IR::Attribute attribute, u32 comp) {
    return MakeInst<U32>(Opcode::GetAttributeU32, attribute, Imm32(comp));
}

// The value sits between the attribute and the component, an order that code reading the operands
// by index has to follow.
void IREmitter::SetAttribute(IR::Attribute attribute, const F32& value, u32 comp) {
    MakeInst(Opcode::SetAttribute, attribute, value, Imm32(comp));
}

// All three indices are IR values, so they may be computed by the shader, in contrast to the
// immediates of GetAttribute.
F32 IREmitter::GetTessGenericAttribute(const U32& vertex_index, const U32& attr_index,
                                       const U32& comp_index) {
    return MakeInst<F32>(Opcode::GetTessGenericAttribute, vertex_index, attr_index, comp_index);
}

// The value is operand 0 here, ahead of the indices. There is no vertex index.
void IREmitter::SetTcsGenericAttribute(const F32& value, const U32& attr_index,
                                       const U32& comp_index) {
    MakeInst(Opcode::SetTcsGenericAttribute, value, attr_index, comp_index);
}

// Has the same operands as GetTessGenericAttribute, but a different opcode.
F32 IREmitter::ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attr_index,
                                            const U32& comp_index) {
    return MakeInst<F32>(Opcode::ReadTcsGenericOuputAttribute, vertex_index, attr_index,
                         comp_index);
}

F32 IREmitter::GetPatch(IR::Patch patch) {
    return MakeInst<F32>(Opcode::GetPatch, patch);
}

// Named separately in Inst::MayHaveSideEffects, since it lies outside the ranges tested there; the
// same holds for SetAttribute and SetTcsGenericAttribute.
void IREmitter::SetPatch(IR::Patch patch, const F32& value) {
    MakeInst(Opcode::SetPatch, patch, value);
}

U32 IREmitter::GetPcLo(const U32& pc) {
    return MakeInst<U32>(Opcode::GetPcLo, pc);
}

U64 IREmitter::Memtime() {
    return MakeInst<U64>(Opcode::Memtime);
}

// The opcode has a fixed operand count, so the slots that are not needed are filled with Void
// instructions and the real count goes into the flags. With two arguments, slots 2 and 3 are
// fillers and num_args is 2. More than four arguments are fatal.
void IREmitter::DebugPrint(const char* fmt, std::span<const Value> format_args) {
    ASSERT_MSG(format_args.size() <= MAX_DEBUG_PRINT_ARGS,
               "DebugPrint only supports up to {} format args", MAX_DEBUG_PRINT_ARGS);
    std::array<Value, MAX_DEBUG_PRINT_ARGS> slots;
    for (std::size_t i = 0; i < MAX_DEBUG_PRINT_ARGS; ++i) {
        slots[i] = i < format_args.size() ? format_args[i] : MakeInst(Opcode::Void);
    }
    const DebugPrintFlags flags{.num_args = static_cast<u32>(format_args.size())};
    MakeInst(Opcode::DebugPrint, Flags<DebugPrintFlags>{flags}, Value{fmt}, slots[0], slots[1],
             slots[2], slots[3]);
}

// The width selects both the opcode and the result type, hence the plain Value. There is no 8-bit
// case. The is_gds switch is carried in the flags, not as an operand.
Value IREmitter::LoadShared(int bit_size, bool is_signed, const U32& offset, bool is_gds) {
    // Sign extension of a narrow load is the caller's: is_signed picks no other opcode.
    (void)is_signed;
    switch (bit_size) {
    case 16:
        return MakeInst<U16>(Opcode::LoadSharedU16, Flags{is_gds}, offset);
    case 32:
        return MakeInst<U32>(Opcode::LoadSharedU32, Flags{is_gds}, offset);
    case 64:
        return MakeInst<U64>(Opcode::LoadSharedU64, Flags{is_gds}, offset);
    default:
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

// The operand order is offset, then value, the reverse of the parameters. The value must have the
// type its opcode expects, because bit_size alone picks the opcode and nothing is converted here.
void IREmitter::WriteShared(int bit_size, const Value& value, const U32& offset, bool is_gds) {
    switch (bit_size) {
    case 16:
        MakeInst(Opcode::WriteSharedU16, Flags{is_gds}, offset, value);
        break;
    case 32:
        MakeInst(Opcode::WriteSharedU32, Flags{is_gds}, offset, value);
        break;
    case 64:
        MakeInst(Opcode::WriteSharedU64, Flags{is_gds}, offset, value);
        break;
    default:
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

// The width follows from the data operand; the address is 32 bits in both forms. Addition gives
// the same bits for signed and unsigned data, so one opcode per width is enough.
U32U64 IREmitter::SharedAtomicIAdd(const U32& address, const Value& data, bool is_gds) {
    const Opcode op = PickInt(data.Type(), Opcode::SharedAtomicIAdd32, Opcode::SharedAtomicIAdd64);
    return MakeInst<U32U64>(op, Flags{is_gds}, address, data);
}

U32U64 IREmitter::SharedAtomicISub(const U32& address, const Value& data, bool is_gds) {
    const Opcode op = PickInt(data.Type(), Opcode::SharedAtomicISub32, Opcode::SharedAtomicISub64);
    return MakeInst<U32U64>(op, Flags{is_gds}, address, data);
}

// Signedness changes the answer: between 0xFFFFFFFF and 1 the signed minimum is 0xFFFFFFFF, read
// as -1, and the unsigned minimum is 1.
U32U64 IREmitter::SharedAtomicIMin(const U32& address, const Value& data, bool is_signed,
                                   bool is_gds) {
    const Opcode op =
        is_signed ? PickInt(data.Type(), Opcode::SharedAtomicSMin32, Opcode::SharedAtomicSMin64)
                  : PickInt(data.Type(), Opcode::SharedAtomicUMin32, Opcode::SharedAtomicUMin64);
    return MakeInst<U32U64>(op, Flags{is_gds}, address, data);
}

// The mirror case: between 0xFFFFFFFF and 1 the signed maximum is 1 and the unsigned one is
// 0xFFFFFFFF.
U32U64 IREmitter::SharedAtomicIMax(const U32& address, const Value& data, bool is_signed,
                                   bool is_gds) {
    const Opcode op =
        is_signed ? PickInt(data.Type(), Opcode::SharedAtomicSMax32, Opcode::SharedAtomicSMax64)
                  : PickInt(data.Type(), Opcode::SharedAtomicUMax32, Opcode::SharedAtomicUMax64);
    return MakeInst<U32U64>(op, Flags{is_gds}, address, data);
}

// The bitwise atomics have no signed variants, since a bit operation ignores the sign.
U32U64 IREmitter::SharedAtomicAnd(const U32& address, const Value& data, bool is_gds) {
    const Opcode op = PickInt(data.Type(), Opcode::SharedAtomicAnd32, Opcode::SharedAtomicAnd64);
    return MakeInst<U32U64>(op, Flags{is_gds}, address, data);
}

U32U64 IREmitter::SharedAtomicOr(const U32& address, const Value& data, bool is_gds) {
    const Opcode op = PickInt(data.Type(), Opcode::SharedAtomicOr32, Opcode::SharedAtomicOr64);
    return MakeInst<U32U64>(op, Flags{is_gds}, address, data);
}

U32U64 IREmitter::SharedAtomicXor(const U32& address, const Value& data, bool is_gds) {
    const Opcode op = PickInt(data.Type(), Opcode::SharedAtomicXor32, Opcode::SharedAtomicXor64);
    return MakeInst<U32U64>(op, Flags{is_gds}, address, data);
}

// The opcode is picked from the new value's type only; a comparison value of another type is left
// to the check against the opcode table. The new value comes before the comparison value in the
// operands.
U32U64 IREmitter::SharedAtomicCmpSwap(const U32& address, const Value& value,
                                      const Value& cmp_value, bool is_gds) {
    const Opcode op =
        PickInt(value.Type(), Opcode::SharedAtomicCmpSwap32, Opcode::SharedAtomicCmpSwap64);
    return MakeInst<U32U64>(op, Flags{is_gds}, address, value, cmp_value);
}

// The width is chosen by the template argument, so no type is inspected when the IR is built and
// the result has the caller's type.
template <>
U32 IREmitter::SharedAtomicInc<U32>(const U32& address, const U32& wrap, bool is_gds) {
    return MakeInst<U32>(Opcode::SharedAtomicInc32, Flags{is_gds}, address, wrap);
}

template <>
U64 IREmitter::SharedAtomicInc<U64>(const U32& address, const U64& wrap, bool is_gds) {
    return MakeInst<U64>(Opcode::SharedAtomicInc64, Flags{is_gds}, address, wrap);
}

// Same scheme as the increment, with the limit as second operand.
template <>
U32 IREmitter::SharedAtomicDec<U32>(const U32& address, const U32& wrap, bool is_gds) {
    return MakeInst<U32>(Opcode::SharedAtomicDec32, Flags{is_gds}, address, wrap);
}

template <>
U64 IREmitter::SharedAtomicDec<U64>(const U32& address, const U64& wrap, bool is_gds) {
    return MakeInst<U64>(Opcode::SharedAtomicDec64, Flags{is_gds}, address, wrap);
}

// Emitted without flags, which is what tells it apart from the 64-bit-address form that shares the
// opcode.
U32 IREmitter::ReadConst(const Value& base, const U32& offset) {
    return MakeInst<U32>(Opcode::ReadConst, base, offset);
}

U32 IREmitter::ReadConstAddr64(const Value& base, const U32& offset) {
    const U32 result = MakeInst<U32>(Opcode::ReadConst, base, offset);
    // Create takes its flags as u32 and the mark is bit 32, so it is set on the finished
    // instruction. IsReadConstAddr64 tests for it.
    result.Inst()->SetFlags(ReadConstAddr64Flag);
    return result;
}

// The info is stored in the flags and not as an operand; the block dump prints its sharp_source
// and flatbuf_off_dw from there.
U32 IREmitter::ReadConstBuffer(const Value& handle, const U32& index, BufferInstInfo info) {
    return MakeInst<U32>(Opcode::ReadConstBuffer, Flags{info}, handle, index);
}

// The result is a U8. To use it in 32-bit arithmetic the caller widens it with UConvert or
// SConvert, which also decides about sign extension.
U8 IREmitter::LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info) {
    return MakeInst<U8>(Opcode::LoadBufferU8, Flags{info}, handle, address);
}

U16 IREmitter::LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info) {
    return MakeInst<U16>(Opcode::LoadBufferU16, Flags{info}, handle, address);
}

// The count picks one of four opcodes, with a scalar result for 1 and a vector for 2 to 4. Any
// other count, 0 included, is fatal.
Value IREmitter::LoadBufferU32(int num_dwords, const Value& handle, const Value& address,
                               BufferInstInfo info) {
    switch (num_dwords) {
    case 1:
        return MakeInst(Opcode::LoadBufferU32, Flags{info}, handle, address);
    case 2:
        return MakeInst(Opcode::LoadBufferU32x2, Flags{info}, handle, address);
    case 3:
        return MakeInst(Opcode::LoadBufferU32x3, Flags{info}, handle, address);
    case 4:
        return MakeInst(Opcode::LoadBufferU32x4, Flags{info}, handle, address);
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}

// One 64-bit value, not to be confused with LoadBufferU32 for two dwords, which gives a vector of
// two U32.
U64 IREmitter::LoadBufferU64(const Value& handle, const Value& address, BufferInstInfo info) {
    return MakeInst<U64>(Opcode::LoadBufferU64, Flags{info}, handle, address);
}

// Reads the same sizes as the U32 form but yields floats, which saves the caller a BitCast per
// component.
Value IREmitter::LoadBufferF32(int num_dwords, const Value& handle, const Value& address,
                               BufferInstInfo info) {
    switch (num_dwords) {
    case 1:
        return MakeInst(Opcode::LoadBufferF32, Flags{info}, handle, address);
    case 2:
        return MakeInst(Opcode::LoadBufferF32x2, Flags{info}, handle, address);
    case 3:
        return MakeInst(Opcode::LoadBufferF32x3, Flags{info}, handle, address);
    case 4:
        return MakeInst(Opcode::LoadBufferF32x4, Flags{info}, handle, address);
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}

// One opcode covers all formats and no component count is passed in.
Value IREmitter::LoadBufferFormat(const Value& handle, const Value& address, BufferInstInfo info) {
    return MakeInst(Opcode::LoadBufferFormatF32, Flags{info}, handle, address);
}

// Takes a U8, so a 32-bit source has to be narrowed with UConvert(8, value) beforehand.
// StoreBufferU8 also opens the buffer range in Inst::MayHaveSideEffects.
void IREmitter::StoreBufferU8(const Value& handle, const Value& address, const U8& data,
                              BufferInstInfo info) {
    MakeInst(Opcode::StoreBufferU8, Flags{info}, handle, address, data);
}

void IREmitter::StoreBufferU16(const Value& handle, const Value& address, const U16& data,
                               BufferInstInfo info) {
    MakeInst(Opcode::StoreBufferU16, Flags{info}, handle, address, data);
}

// The count is not derived from the data: for num_dwords 3 the caller must pass a vector of three,
// or the type check against the opcode table fails.
void IREmitter::StoreBufferU32(int num_dwords, const Value& handle, const Value& address,
                               const Value& data, BufferInstInfo info) {
    switch (num_dwords) {
    case 1:
        MakeInst(Opcode::StoreBufferU32, Flags{info}, handle, address, data);
        break;
    case 2:
        MakeInst(Opcode::StoreBufferU32x2, Flags{info}, handle, address, data);
        break;
    case 3:
        MakeInst(Opcode::StoreBufferU32x3, Flags{info}, handle, address, data);
        break;
    case 4:
        MakeInst(Opcode::StoreBufferU32x4, Flags{info}, handle, address, data);
        break;
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}

void IREmitter::StoreBufferU64(const Value& handle, const Value& address, const U64& data,
                               BufferInstInfo info) {
    MakeInst(Opcode::StoreBufferU64, Flags{info}, handle, address, data);
}

// As with the U32 stores, the count chooses the opcode and the data must fit it. A count outside 1
// to 4 is fatal.
void IREmitter::StoreBufferF32(int num_dwords, const Value& handle, const Value& address,
                               const Value& data, BufferInstInfo info) {
    switch (num_dwords) {
    case 1:
        MakeInst(Opcode::StoreBufferF32, Flags{info}, handle, address, data);
        break;
    case 2:
        MakeInst(Opcode::StoreBufferF32x2, Flags{info}, handle, address, data);
        break;
    case 3:
        MakeInst(Opcode::StoreBufferF32x3, Flags{info}, handle, address, data);
        break;
    case 4:
        MakeInst(Opcode::StoreBufferF32x4, Flags{info}, handle, address, data);
        break;
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}

// Like the format load, a single opcode with no count; data is passed on unchanged.
void IREmitter::StoreBufferFormat(const Value& handle, const Value& address, const Value& data,
                                  BufferInstInfo info) {
    MakeInst(Opcode::StoreBufferFormatF32, Flags{info}, handle, address, data);
}

// The value's type decides between the 32-bit and the 64-bit opcode, and other types are fatal.
Value IREmitter::BufferAtomicIAdd(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    const Opcode op = PickInt(value.Type(), Opcode::BufferAtomicIAdd32, Opcode::BufferAtomicIAdd64);
    return MakeInst(op, Flags{info}, handle, address, value);
}

// The families below have a 32-bit opcode only: a 64-bit value is rejected by the row check.
Value IREmitter::BufferAtomicISub(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return MakeInst(Opcode::BufferAtomicISub32, Flags{info}, handle, address, value);
}

// Both choices are made here: signedness by the flag, width by the value's type, which gives four
// possible opcodes.
Value IREmitter::BufferAtomicIMin(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, BufferInstInfo info) {
    const Opcode op =
        is_signed ? PickInt(value.Type(), Opcode::BufferAtomicSMin32, Opcode::BufferAtomicSMin64)
                  : PickInt(value.Type(), Opcode::BufferAtomicUMin32, Opcode::BufferAtomicUMin64);
    return MakeInst(op, Flags{info}, handle, address, value);
}

// Follows the same four-way choice as the minimum.
Value IREmitter::BufferAtomicIMax(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, BufferInstInfo info) {
    const Opcode op =
        is_signed ? PickInt(value.Type(), Opcode::BufferAtomicSMax32, Opcode::BufferAtomicSMax64)
                  : PickInt(value.Type(), Opcode::BufferAtomicUMax32, Opcode::BufferAtomicUMax64);
    return MakeInst(op, Flags{info}, handle, address, value);
}

// The value is compared as a float. An integer minimum on the same bits would order negative
// floats wrongly: -2.0 is 0xC0000000 and -1.0 is 0xBF800000.
Value IREmitter::BufferAtomicFMin(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return MakeInst(Opcode::BufferAtomicFMin32, Flags{info}, handle, address, value);
}

Value IREmitter::BufferAtomicFMax(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return MakeInst(Opcode::BufferAtomicFMax32, Flags{info}, handle, address, value);
}

// The parameter is typed U32, so a wider limit cannot get this far unnoticed.
Value IREmitter::BufferAtomicInc(const Value& handle, const Value& address, const U32& wrap,
                                  BufferInstInfo info) {
    return MakeInst(Opcode::BufferAtomicInc32, Flags{info}, handle, address, wrap);
}

Value IREmitter::BufferAtomicDec(const Value& handle, const Value& address, const U32& wrap,
                                  BufferInstInfo info) {
    return MakeInst(Opcode::BufferAtomicDec32, Flags{info}, handle, address, wrap);
}

Value IREmitter::BufferAtomicAnd(const Value& handle, const Value& address, const Value& value,
                                 BufferInstInfo info) {
    return MakeInst(Opcode::BufferAtomicAnd32, Flags{info}, handle, address, value);
}

Value IREmitter::BufferAtomicOr(const Value& handle, const Value& address, const Value& value,
                                BufferInstInfo info) {
    return MakeInst(Opcode::BufferAtomicOr32, Flags{info}, handle, address, value);
}

Value IREmitter::BufferAtomicXor(const Value& handle, const Value& address, const Value& value,
                                 BufferInstInfo info) {
    return MakeInst(Opcode::BufferAtomicXor32, Flags{info}, handle, address, value);
}

// Stores the value without comparing; the conditional form is BufferAtomicCmpSwap.
Value IREmitter::BufferAtomicSwap(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return MakeInst(Opcode::BufferAtomicSwap32, Flags{info}, handle, address, value);
}

// The new value precedes the comparison value. Swapping the two would still pass a type check,
// since both are 32 bits wide.
Value IREmitter::BufferAtomicCmpSwap(const Value& handle, const Value& address, const Value& vdata,
                                     const Value& cmp_value, BufferInstInfo info) {
    return MakeInst(Opcode::BufferAtomicCmpSwap32, Flags{info}, handle, address, vdata, cmp_value);
}

// A separate opcode for float comparison. It closes the buffer range in Inst::MayHaveSideEffects,
// so buffer writes added later belong before it.
Value IREmitter::BufferAtomicFCmpSwap(const Value& handle, const Value& address, const Value& vdata,
                                      const Value& cmp_value, BufferInstInfo info) {
    return MakeInst(Opcode::BufferAtomicFCmpSwap32, Flags{info}, handle, address, vdata, cmp_value);
}

// The lane's EXEC bit is read first and passed as an operand, which ties the result to the EXEC
// state at this point of the block.
U32 IREmitter::DataAppend(const U32& gds_dw_offset) {
    const U1 exec = GetExec();
    return MakeInst<U32>(Opcode::DataAppend, gds_dw_offset, exec);
}

// Takes EXEC as an operand for the same reason as the append.
U32 IREmitter::DataConsume(const U32& gds_dw_offset) {
    const U1 exec = GetExec();
    return MakeInst<U32>(Opcode::DataConsume, gds_dw_offset, exec);
}

U32 IREmitter::LaneId() {
    return MakeInst<U32>(Opcode::LaneId);
}

U32 IREmitter::WarpId() {
    return MakeInst<U32>(Opcode::WarpId);
}

// The index is an IR value, so this method does not require it to be constant.
U32 IREmitter::QuadBroadcast(const U32& value, const U32& index) {
    return MakeInst<U32>(Opcode::QuadBroadcast, value, index);
}

U32 IREmitter::Shuffle(const U32& value, const U32& index) {
    return MakeInst<U32>(Opcode::Shuffle, value, index);
}

// The second operand is a mask, not the lane index that Shuffle takes: with mask 1, lanes 4 and 5
// exchange their values.
U32 IREmitter::ShuffleXor(const U32& value, const U32& mask) {
    return MakeInst<U32>(Opcode::ShuffleXor, value, mask);
}

// Needs no lane operand, unlike ReadLane, where the caller names the lane.
U32 IREmitter::ReadFirstLane(const U32& value) {
    return MakeInst<U32>(Opcode::ReadFirstLane, value);
}

U32 IREmitter::ReadLane(const U32& value, const U32& lane) {
    return MakeInst<U32>(Opcode::ReadLane, value, lane);
}

U32 IREmitter::WriteLane(const U32& value, const U32& write_value, const U32& lane) {
    return MakeInst<U32>(Opcode::WriteLane, value, write_value, lane);
}

// Collects one bit per lane into a 64-bit mask. If lanes 0 and 2 hold true, the mask is 0x5.
U64 IREmitter::Ballot(const U1& bit) {
    return MakeInst<U64>(Opcode::Ballot, bit);
}

// For the mask 0x5 the result is 0, and for 0x4 it is 2.
U32 IREmitter::BallotFindLsb(const U64& mask) {
    return MakeInst<U32>(Opcode::BallotFindLsb, mask);
}

// The counterpart of Ballot: each lane gets its own bit of the mask back, so for 0x5 lanes 0 and 2
// get true.
U1 IREmitter::InverseBallot(const U64& mask) {
    return MakeInst<U1>(Opcode::InverseBallot, mask);
}

// Yields a truth value directly, without the caller building a mask and comparing it with zero.
U1 IREmitter::GroupAny(const U1& bit) {
    return MakeInst<U1>(Opcode::GroupAny, bit);
}

Value IREmitter::ImageHandle(const Value& tsharp_low, const Value& tsharp_high) {
    return MakeInst(Opcode::ImageHandle, tsharp_low, tsharp_high);
}

// Image and sampler are two operands here, while the later sample methods take a single handle.
// The four addresses are forwarded uninterpreted, and the dump prints this opcode's flags.
Value IREmitter::ImageSampleRaw(const Value& image_handle, const Value& sampler_handle,
                                const Value& address1, const Value& address2, const Value& address3,
                                const Value& address4, TextureInstInfo info) {
    return MakeInst(Opcode::ImageSampleRaw, Flags{info}, image_handle, sampler_handle, address1,
                    address2, address3, address4);
}

// Bias and offset may be empty only where the opcode table allows it. The info word has has_bias
// and has_offset bits of its own, and the caller sets these to match the operands.
Value IREmitter::ImageSampleImplicitLod(const Value& handle, const Value& coords, const F32& bias,
                                        const Value& offset, TextureInstInfo info) {
    return MakeInst(Opcode::ImageSampleImplicitLod, Flags{info}, handle, coords, bias, offset);
}

// The level stands in the place that the bias has in the implicit form, so code that reads operand
// 2 must look at the opcode first.
Value IREmitter::ImageSampleExplicitLod(const Value& handle, const Value& coords, const F32& lod,
                                        const Value& offset, TextureInstInfo info) {
    return MakeInst(Opcode::ImageSampleExplicitLod, Flags{info}, handle, coords, lod, offset);
}

// The depth reference is inserted before the bias, which moves bias and offset one position on
// compared with the plain sample.
Value IREmitter::ImageSampleDrefImplicitLod(const Value& handle, const Value& coords,
                                            const F32& dref, const F32& bias, const Value& offset,
                                            TextureInstInfo info) {
    return MakeInst(Opcode::ImageSampleDrefImplicitLod, Flags{info}, handle, coords, dref, bias,
                    offset);
}

// Same layout as the implicit form, with the level in place of the bias.
Value IREmitter::ImageSampleDrefExplicitLod(const Value& handle, const Value& coords,
                                            const F32& dref, const F32& lod, const Value& offset,
                                            TextureInstInfo info) {
    return MakeInst(Opcode::ImageSampleDrefExplicitLod, Flags{info}, handle, coords, dref, lod,
                    offset);
}

// Takes neither a bias nor a level operand.
Value IREmitter::ImageGather(const Value& handle, const Value& coords, const Value& offset,
                             TextureInstInfo info) {
    return MakeInst(Opcode::ImageGather, Flags{info}, handle, coords, offset);
}

// The depth reference comes last here, after the offset, while the depth samples put it straight
// after the coordinates.
Value IREmitter::ImageGatherDref(const Value& handle, const Value& coords, const Value& offset,
                                 const F32& dref, TextureInstInfo info) {
    return MakeInst(Opcode::ImageGatherDref, Flags{info}, handle, coords, offset, dref);
}

// The level is a U32 value and skip_mips an operand rather than a flag bit.
Value IREmitter::ImageQueryDimension(const Value& handle, const U32& lod, const U1& skip_mips,
                                     TextureInstInfo info) {
    return MakeInst(Opcode::ImageQueryDimensions, Flags{info}, handle, lod, skip_mips);
}

Value IREmitter::ImageQueryLod(const Value& handle, const Value& coords, TextureInstInfo info) {
    return MakeInst(Opcode::ImageQueryLod, Flags{info}, handle, coords);
}

// The two derivatives must keep their order, x before y: they may have the same type, so a swap
// would not be caught by a type check.
Value IREmitter::ImageGradient(const Value& handle, const Value& coords,
                               const Value& derivatives_dx, const Value& derivatives_dy,
                               const Value& offset, const F32& lod_clamp, TextureInstInfo info) {
    return MakeInst(Opcode::ImageGradient, Flags{info}, handle, coords, derivatives_dx,
                    derivatives_dy, offset, lod_clamp);
}

// Coordinates are followed by the level and the multisample operand; ImageWrite keeps these
// positions and adds the colour at the end.
Value IREmitter::ImageRead(const Value& handle, const Value& coords, const U32& lod,
                           const U32& multisampling, TextureInstInfo info) {
    return MakeInst(Opcode::ImageRead, Flags{info}, handle, coords, lod, multisampling);
}

// ImageWrite opens the last range in Inst::MayHaveSideEffects, so a write is kept apart from reads
// even though it has no result.
void IREmitter::ImageWrite(const Value& handle, const Value& coords, const U32& lod,
                           const U32& multisampling, const Value& color, TextureInstInfo info) {
    MakeInst(Opcode::ImageWrite, Flags{info}, handle, coords, lod, multisampling, color);
}

// Image atomics have 32-bit opcodes only. The width is therefore not picked from the value, and an
// unsuitable type fails the check against the opcode table.
Value IREmitter::ImageAtomicIAdd(const Value& handle, const Value& coords, const Value& value,
                                 TextureInstInfo info) {
    return MakeInst(Opcode::ImageAtomicIAdd32, Flags{info}, handle, coords, value);
}

Value IREmitter::ImageAtomicSMin(const Value& handle, const Value& coords, const Value& value,
                                 TextureInstInfo info) {
    return MakeInst(Opcode::ImageAtomicSMin32, Flags{info}, handle, coords, value);
}

Value IREmitter::ImageAtomicUMin(const Value& handle, const Value& coords, const Value& value,
                                 TextureInstInfo info) {
    return MakeInst(Opcode::ImageAtomicUMin32, Flags{info}, handle, coords, value);
}

// Signedness picks one of the two methods above. For 0x80000000 and 1, the signed minimum is
// 0x80000000 and the unsigned minimum is 1.
Value IREmitter::ImageAtomicIMin(const Value& handle, const Value& coords, const Value& value,
                                 bool is_signed, TextureInstInfo info) {
    return is_signed ? ImageAtomicSMin(handle, coords, value, info)
                     : ImageAtomicUMin(handle, coords, value, info);
}

Value IREmitter::ImageAtomicSMax(const Value& handle, const Value& coords, const Value& value,
                                 TextureInstInfo info) {
    return MakeInst(Opcode::ImageAtomicSMax32, Flags{info}, handle, coords, value);
}

Value IREmitter::ImageAtomicUMax(const Value& handle, const Value& coords, const Value& value,
                                 TextureInstInfo info) {
    return MakeInst(Opcode::ImageAtomicUMax32, Flags{info}, handle, coords, value);
}

// Chooses between the signed and the unsigned maximum; nothing is emitted beyond the chosen
// instruction.
Value IREmitter::ImageAtomicIMax(const Value& handle, const Value& coords, const Value& value,
                                 bool is_signed, TextureInstInfo info) {
    return is_signed ? ImageAtomicSMax(handle, coords, value, info)
                     : ImageAtomicUMax(handle, coords, value, info);
}

// Float ordering has its own opcode, so IMax with a float's bits is no substitute for negative
// values.
Value IREmitter::ImageAtomicFMax(const Value& handle, const Value& coords, const Value& value,
                                 TextureInstInfo info) {
    return MakeInst(Opcode::ImageAtomicFMax32, Flags{info}, handle, coords, value);
}

Value IREmitter::ImageAtomicFMin(const Value& handle, const Value& coords, const Value& value,
                                 TextureInstInfo info) {
    return MakeInst(Opcode::ImageAtomicFMin32, Flags{info}, handle, coords, value);
}

Value IREmitter::ImageAtomicInc(const Value& handle, const Value& coords, const Value& value,
                                TextureInstInfo info) {
    return MakeInst(Opcode::ImageAtomicInc32, Flags{info}, handle, coords, value);
}

Value IREmitter::ImageAtomicDec(const Value& handle, const Value& coords, const Value& value,
                                TextureInstInfo info) {
    return MakeInst(Opcode::ImageAtomicDec32, Flags{info}, handle, coords, value);
}

Value IREmitter::ImageAtomicAnd(const Value& handle, const Value& coords, const Value& value,
                                TextureInstInfo info) {
    return MakeInst(Opcode::ImageAtomicAnd32, Flags{info}, handle, coords, value);
}

Value IREmitter::ImageAtomicOr(const Value& handle, const Value& coords, const Value& value,
                               TextureInstInfo info) {
    return MakeInst(Opcode::ImageAtomicOr32, Flags{info}, handle, coords, value);
}

Value IREmitter::ImageAtomicXor(const Value& handle, const Value& coords, const Value& value,
                                TextureInstInfo info) {
    return MakeInst(Opcode::ImageAtomicXor32, Flags{info}, handle, coords, value);
}

// The unconditional swap, named Exchange here and Swap in the buffer family.
Value IREmitter::ImageAtomicExchange(const Value& handle, const Value& coords, const Value& value,
                                     TextureInstInfo info) {
    return MakeInst(Opcode::ImageAtomicExchange32, Flags{info}, handle, coords, value);
}

// The new value goes before the comparison value, as in the buffer form. This opcode ends the
// image range in Inst::MayHaveSideEffects.
Value IREmitter::ImageAtomicCmpSwap(const Value& handle, const Value& coords, const Value& value,
                                    const Value& cmp_value, TextureInstInfo info) {
    return MakeInst(Opcode::ImageAtomicCmpSwap32, Flags{info}, handle, coords, value, cmp_value);
}

// The face index is returned as F32, so using it as an integer needs a conversion and not a
// BitCast.
F32 IREmitter::CubeFaceIndex(const Value& cube_coords) {
    return MakeInst<F32>(Opcode::CubeFaceIndex, cube_coords);
}

// Both operands must be F32 or both F64; there is no implicit widening, so a mixed pair needs
// FPConvert first.
F32F64 IREmitter::FPAdd(const Value& a, const Value& b) {
    Detail::RequireMatchingTypes(a, b);
    return MakeInst<F32F64>(PickFloat(a.Type(), Opcode::FPAdd32, Opcode::FPAdd64), a, b);
}

// Only F32 has a subtract opcode. For F64, FPAdd with FPNeg of the second operand gives the
// difference.
F32F64 IREmitter::FPSub(const Value& a, const Value& b) {
    Detail::RequireMatchingTypes(a, b);
    return MakeInst<F32F64>(Pick(a.Type(), {{Type::F32, Opcode::FPSub32}}), a, b);
}

F32F64 IREmitter::FPMul(const Value& a, const Value& b) {
    Detail::RequireMatchingTypes(a, b);
    return MakeInst<F32F64>(PickFloat(a.Type(), Opcode::FPMul32, Opcode::FPMul64), a, b);
}

F32F64 IREmitter::FPDiv(const Value& a, const Value& b) {
    Detail::RequireMatchingTypes(a, b);
    return MakeInst<F32F64>(PickFloat(a.Type(), Opcode::FPDiv32, Opcode::FPDiv64), a, b);
}

// All three operands share one type. The multiply and add form one instruction, so the product is
// not rounded separately as it would be with FPMul and FPAdd.
F32F64 IREmitter::FPFma(const Value& a, const Value& b, const Value& c) {
    Detail::RequireMatchingTypes(a, b, c);
    return MakeInst<F32F64>(PickFloat(a.Type(), Opcode::FPFma32, Opcode::FPFma64), a, b, c);
}

F32F64 IREmitter::FPMax(const Value& lhs, const Value& rhs) {
    Detail::RequireMatchingTypes(lhs, rhs);
    return MakeInst<F32F64>(PickFloat(lhs.Type(), Opcode::FPMax32, Opcode::FPMax64), lhs, rhs);
}

F32F64 IREmitter::FPMin(const Value& lhs, const Value& rhs) {
    Detail::RequireMatchingTypes(lhs, rhs);
    return MakeInst<F32F64>(PickFloat(lhs.Type(), Opcode::FPMin32, Opcode::FPMin64), lhs, rhs);
}

// The order is value, lower bound, upper bound; all three need the same type.
F32F64 IREmitter::FPClamp(const Value& value, const Value& min_value, const Value& max_value) {
    Detail::RequireMatchingTypes(value, min_value, max_value);
    return MakeInst<F32F64>(PickFloat(value.Type(), Opcode::FPClamp32, Opcode::FPClamp64), value,
                            min_value, max_value);
}

// The unary float methods pick by the operand's type, so no match check is needed; F32 and F64 are
// accepted and anything else is fatal.
F32F64 IREmitter::FPAbs(const Value& value) {
    return MakeInst<F32F64>(PickFloat(value.Type(), Opcode::FPAbs32, Opcode::FPAbs64), value);
}

F32F64 IREmitter::FPNeg(const Value& value) {
    return MakeInst<F32F64>(PickFloat(value.Type(), Opcode::FPNeg32, Opcode::FPNeg64), value);
}

// A single instruction in place of a division with an immediate 1.0, which would also need the
// immediate in the right width.
F32F64 IREmitter::FPRecip(const Value& value) {
    return MakeInst<F32F64>(PickFloat(value.Type(), Opcode::FPRecip32, Opcode::FPRecip64), value);
}

F32F64 IREmitter::FPRecipSqrt(const Value& value) {
    return MakeInst<F32F64>(PickFloat(value.Type(), Opcode::FPRecipSqrt32, Opcode::FPRecipSqrt64),
                            value);
}

// Clamps to the range 0 to 1 without bound operands: 1.5 becomes 1.0 and -0.5 becomes 0.0.
F32F64 IREmitter::FPSaturate(const Value& value) {
    return MakeInst<F32F64>(PickFloat(value.Type(), Opcode::FPSaturate32, Opcode::FPSaturate64),
                            value);
}

// Ties go to the even neighbour: 2.5 becomes 2.0 and 3.5 becomes 4.0.
F32F64 IREmitter::FPRoundEven(const Value& value) {
    return MakeInst<F32F64>(PickFloat(value.Type(), Opcode::FPRoundEven32, Opcode::FPRoundEven64),
                            value);
}

// Rounds towards minus infinity, so -1.5 becomes -2.0.
F32F64 IREmitter::FPFloor(const Value& value) {
    return MakeInst<F32F64>(PickFloat(value.Type(), Opcode::FPFloor32, Opcode::FPFloor64), value);
}

F32F64 IREmitter::FPCeil(const Value& value) {
    return MakeInst<F32F64>(PickFloat(value.Type(), Opcode::FPCeil32, Opcode::FPCeil64), value);
}

// Rounds towards zero, so -1.5 becomes -1.0, where FPFloor would give -2.0.
F32F64 IREmitter::FPTrunc(const Value& value) {
    return MakeInst<F32F64>(PickFloat(value.Type(), Opcode::FPTrunc32, Opcode::FPTrunc64), value);
}

F32F64 IREmitter::FPFract(const Value& value) {
    return MakeInst<F32F64>(PickFloat(value.Type(), Opcode::FPFract32, Opcode::FPFract64), value);
}

// Gives the significand part of the split whose exponent FPFrexpExp returns: 8.0 is 0.5 times 2 to
// the power 4, so this yields 0.5.
F32F64 IREmitter::FPFrexpSig(const Value& value) {
    return MakeInst<F32F64>(PickFloat(value.Type(), Opcode::FPFrexpSig32, Opcode::FPFrexpSig64),
                            value);
}

// The exponent is a U32 for both operand widths. For 8.0 it is 4, matching the significand 0.5 of
// FPFrexpSig.
U32 IREmitter::FPFrexpExp(const Value& value) {
    return MakeInst<U32>(PickFloat(value.Type(), Opcode::FPFrexpExp32, Opcode::FPFrexpExp64),
                         value);
}

// The absolute value is taken first, so both switches together give minus the magnitude: 3.0 and
// -3.0 both become -3.0. The other order would lose the negation. With both switches off nothing
// is emitted and the input is returned.
F32F64 IREmitter::FPAbsNeg(const Value& value, bool abs, bool neg) {
    Value result = value;
    if (abs) {
        result = FPAbs(result);
    }
    if (neg) {
        result = FPNeg(result);
    }
    return F32F64{result};
}

// From here to FPPow the parameters are typed F32 and there is no 64-bit opcode to choose.
F32 IREmitter::FPCos(const F32& value) {
    return MakeInst<F32>(Opcode::FPCos, value);
}

F32 IREmitter::FPSin(const F32& value) {
    return MakeInst<F32>(Opcode::FPSin, value);
}

F32 IREmitter::FPExp2(const F32& value) {
    return MakeInst<F32>(Opcode::FPExp2, value);
}

F32 IREmitter::FPLog2(const F32& value) {
    return MakeInst<F32>(Opcode::FPLog2, value);
}

F32 IREmitter::FPSqrt(const F32& value) {
    return MakeInst<F32>(Opcode::FPSqrt, value);
}

// The exponent is an integer operand: 1.5 with exponent 3 gives 12.0.
F32 IREmitter::FPLdexp(const F32& value, const U32& exp) {
    return MakeInst<F32>(Opcode::FPLdexp, value, exp);
}

F32 IREmitter::FPPow(const F32& x, const F32& y) {
    return MakeInst<F32>(Opcode::FPPow, x, y);
}

// The 32-bit opcode is fixed, so no type is picked and the operands are only checked against the
// opcode table.
F32F64 IREmitter::FPMinTri(const Value& a, const Value& b, const Value& c) {
    return MakeInst<F32F64>(Opcode::FPMinTri32, a, b, c);
}

F32F64 IREmitter::FPMaxTri(const Value& a, const Value& b, const Value& c) {
    return MakeInst<F32F64>(Opcode::FPMaxTri32, a, b, c);
}

// Returns the middle one of three: for 5.0, 1.0 and 3.0 it is 3.0. With ordered bounds this equals
// a clamp.
F32F64 IREmitter::FPMedTri(const Value& a, const Value& b, const Value& c) {
    return MakeInst<F32F64>(Opcode::FPMedTri32, a, b, c);
}

// Two's complement addition is the same for signed and unsigned operands, so only the width is
// picked. Both operands need the same width.
U32U64 IREmitter::IAdd(const Value& a, const Value& b) {
    Detail::RequireMatchingTypes(a, b);
    return MakeInst<U32U64>(PickInt(a.Type(), Opcode::IAdd32, Opcode::IAdd64), a, b);
}

// Restricted to U32, and the result is a plain Value rather than a U32, so it cannot simply
// replace IAdd.
Value IREmitter::IAddCarry(const Value& a, const Value& b) {
    Detail::RequireMatchingTypes(a, b);
    return MakeInst(Pick(a.Type(), {{Type::U32, Opcode::IAddCarry32}}), a, b);
}

U32U64 IREmitter::ISub(const Value& a, const Value& b) {
    Detail::RequireMatchingTypes(a, b);
    return MakeInst<U32U64>(PickInt(a.Type(), Opcode::ISub32, Opcode::ISub64), a, b);
}

// Keeps the low half of the product, which does not depend on signedness; IMulHi gives the upper
// half, which does.
U32U64 IREmitter::IMul(const Value& a, const Value& b) {
    Detail::RequireMatchingTypes(a, b);
    return MakeInst<U32U64>(PickInt(a.Type(), Opcode::IMul32, Opcode::IMul64), a, b);
}

// For 0xFFFFFFFF times 2 the unsigned upper half is 1, while the signed one is 0xFFFFFFFF because
// the product is -2.
U32 IREmitter::IMulHi(const U32& a, const U32& b, bool is_signed) {
    return MakeInst<U32>(is_signed ? Opcode::SMulHi : Opcode::UMulHi, a, b);
}

// 0xFFFFFFFE divided by 2 is 0x7FFFFFFF unsigned, and signed it is -1, stored as 0xFFFFFFFF.
U32 IREmitter::IDiv(const U32& a, const U32& b, bool is_signed) {
    return MakeInst<U32>(is_signed ? Opcode::SDiv32 : Opcode::UDiv32, a, b);
}

U32 IREmitter::IMod(const U32& a, const U32& b, bool is_signed) {
    return MakeInst<U32>(is_signed ? Opcode::SMod32 : Opcode::UMod32, a, b);
}

// Negation needs no signedness switch: 5 becomes 0xFFFFFFFB under either reading.
U32U64 IREmitter::INeg(const Value& value) {
    return MakeInst<U32U64>(PickInt(value.Type(), Opcode::INeg32, Opcode::INeg64), value);
}

// Treats the bits as signed, so 0xFFFFFFFB becomes 5. Only 32 bits are supported.
U32 IREmitter::IAbs(const U32& value) {
    return MakeInst<U32>(Opcode::IAbs32, value);
}

namespace {
// A shift amount that is the immediate 0 (an instruction result never is).
bool IsZeroShift(const U32& shift) {
    // Kind is tested before U32() is read, because only an immediate holds a number to compare.
    return shift.Kind() == Type::U32 && shift.U32() == 0;
}
} // Anonymous namespace

// A constant shift by 0 returns the base itself and adds no instruction, so the result may be the
// very value passed in. The amount is U32 for 64-bit bases too.
U32U64 IREmitter::ShiftLeftLogical(const Value& base, const U32& shift) {
    if (IsZeroShift(shift)) {
        return base;
    }
    return MakeInst<U32U64>(
        PickInt(base.Type(), Opcode::ShiftLeftLogical32, Opcode::ShiftLeftLogical64), base, shift);
}

// Fills with zeros: 0x80000000 shifted by 4 is 0x08000000.
U32U64 IREmitter::ShiftRightLogical(const Value& base, const U32& shift) {
    if (IsZeroShift(shift)) {
        return base;
    }
    return MakeInst<U32U64>(
        PickInt(base.Type(), Opcode::ShiftRightLogical32, Opcode::ShiftRightLogical64), base,
        shift);
}

// Copies the sign bit into the gap: 0x80000000 shifted by 4 is 0xF8000000, where the logical shift
// gives 0x08000000.
U32U64 IREmitter::ShiftRightArithmetic(const Value& base, const U32& shift) {
    if (IsZeroShift(shift)) {
        return base;
    }
    return MakeInst<U32U64>(
        PickInt(base.Type(), Opcode::ShiftRightArithmetic32, Opcode::ShiftRightArithmetic64), base,
        shift);
}

// Works on U32 or U64 pairs. Truth values are of type U1 and go through LogicalAnd instead.
U32U64 IREmitter::BitwiseAnd(const Value& a, const Value& b) {
    Detail::RequireMatchingTypes(a, b);
    return MakeInst<U32U64>(PickInt(a.Type(), Opcode::BitwiseAnd32, Opcode::BitwiseAnd64), a, b);
}

U32U64 IREmitter::BitwiseOr(const Value& a, const Value& b) {
    Detail::RequireMatchingTypes(a, b);
    return MakeInst<U32U64>(PickInt(a.Type(), Opcode::BitwiseOr32, Opcode::BitwiseOr64), a, b);
}

U32U64 IREmitter::BitwiseXor(const Value& a, const Value& b) {
    Detail::RequireMatchingTypes(a, b);
    return MakeInst<U32U64>(PickInt(a.Type(), Opcode::BitwiseXor32, Opcode::BitwiseXor64), a, b);
}

U32U64 IREmitter::BitwiseNot(const Value& value) {
    return MakeInst<U32U64>(PickInt(value.Type(), Opcode::BitwiseNot32, Opcode::BitwiseNot64),
                            value);
}

// Replaces count bits of the base from offset upwards with the low bits of insert. Base 0xFFFFFFFF
// with insert 0, offset 8 and count 4 gives 0xFFFFF0FF. Offset and count stay U32 for 64-bit
// fields.
U32U64 IREmitter::BitFieldInsert(const Value& base, const Value& insert, const U32& offset,
                                 const U32& count) {
    Detail::RequireMatchingTypes(base, insert);
    const Opcode op = PickInt(base.Type(), Opcode::BitFieldInsert32, Opcode::BitFieldInsert64);
    return MakeInst<U32U64>(op, base, insert, offset, count);
}

// The flag decides how the field is widened: base 0xF0, offset 4 and count 4 give 0xF unsigned and
// 0xFFFFFFFF signed.
U32 IREmitter::BitFieldExtract(const U32& base, const U32& offset, const U32& count,
                               bool is_signed) {
    const Opcode op = is_signed ? Opcode::BitFieldSExtract : Opcode::BitFieldUExtract;
    return MakeInst<U32>(op, base, offset, count);
}

// Bit 0 changes places with bit 31, so 0x1 becomes 0x80000000.
U32 IREmitter::BitReverse(const U32& value) {
    return MakeInst<U32>(Opcode::BitReverse32, value);
}

// The count is a U32 even for a 64-bit operand; 0xF0 gives 4.
U32 IREmitter::BitCount(const Value& value) {
    return MakeInst<U32>(PickInt(value.Type(), Opcode::BitCount32, Opcode::BitCount64), value);
}

// The hi switch becomes a U1 immediate operand, not a flag, so passes find it among the arguments.
U32 IREmitter::MaskedBitCount(const U32& value, const U32& addend, bool hi) {
    return MakeInst<U32>(Opcode::MaskedBitCount32, value, addend, Imm1(hi));
}

// The signed search exists for 32 bits only, whereas the unsigned one also accepts U64.
U32 IREmitter::FindSMsb(const U32& value) {
    return MakeInst<U32>(Opcode::FindSMsb32, value);
}

// The position counts from the least significant bit, so 0x10 gives 4. A 64-bit operand still
// yields a U32 position.
U32 IREmitter::FindUMsb(const Value& value) {
    return MakeInst<U32>(PickInt(value.Type(), Opcode::FindUMsb32, Opcode::FindUMsb64), value);
}

// Signedness is irrelevant when searching from the low end: 0x18 gives 3.
U32 IREmitter::FindILsb(const Value& value) {
    return MakeInst<U32>(PickInt(value.Type(), Opcode::FindILsb32, Opcode::FindILsb64), value);
}

U32 IREmitter::SMin(const U32& a, const U32& b) {
    return MakeInst<U32>(Opcode::SMin32, a, b);
}

U32 IREmitter::UMin(const U32& a, const U32& b) {
    return MakeInst<U32>(Opcode::UMin32, a, b);
}

U32 IREmitter::SMax(const U32& a, const U32& b) {
    return MakeInst<U32>(Opcode::SMax32, a, b);
}

U32 IREmitter::UMax(const U32& a, const U32& b) {
    return MakeInst<U32>(Opcode::UMax32, a, b);
}

// Picks the opcode itself instead of calling SMin or UMin, but the emitted instruction is the
// same. With 0xFFFFFFF0 and 5, the signed result is 0xFFFFFFF0 and the unsigned one 5.
U32 IREmitter::IMin(const U32& a, const U32& b, bool is_signed) {
    return MakeInst<U32>(is_signed ? Opcode::SMin32 : Opcode::UMin32, a, b);
}

U32 IREmitter::IMax(const U32& a, const U32& b, bool is_signed) {
    return MakeInst<U32>(is_signed ? Opcode::SMax32 : Opcode::UMax32, a, b);
}

U32 IREmitter::SMinTri(const U32& a, const U32& b, const U32& c) {
    return MakeInst<U32>(Opcode::SMinTri32, a, b, c);
}

U32 IREmitter::UMinTri(const U32& a, const U32& b, const U32& c) {
    return MakeInst<U32>(Opcode::UMinTri32, a, b, c);
}

U32 IREmitter::SMaxTri(const U32& a, const U32& b, const U32& c) {
    return MakeInst<U32>(Opcode::SMaxTri32, a, b, c);
}

U32 IREmitter::UMaxTri(const U32& a, const U32& b, const U32& c) {
    return MakeInst<U32>(Opcode::UMaxTri32, a, b, c);
}

// The middle of three by signed order: for 0xFFFFFFFF, 0 and 7 it is 0, while the unsigned form
// gives 7.
U32 IREmitter::SMedTri(const U32& a, const U32& b, const U32& c) {
    return MakeInst<U32>(Opcode::SMedTri32, a, b, c);
}

U32 IREmitter::UMedTri(const U32& a, const U32& b, const U32& c) {
    return MakeInst<U32>(Opcode::UMedTri32, a, b, c);
}

// One instruction for three operands, instead of two nested IMin calls.
U32 IREmitter::IMinTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return MakeInst<U32>(is_signed ? Opcode::SMinTri32 : Opcode::UMinTri32, a, b, c);
}

U32 IREmitter::IMaxTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return MakeInst<U32>(is_signed ? Opcode::SMaxTri32 : Opcode::UMaxTri32, a, b, c);
}

// The signedness has to match the data's meaning, since it changes which operand is in the middle.
U32 IREmitter::IMedTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return MakeInst<U32>(is_signed ? Opcode::SMedTri32 : Opcode::UMedTri32, a, b, c);
}

// With bounds 0 and 10, the value 0xFFFFFFFB is read as -5 and gives 0.
U32 IREmitter::SClamp(const U32& value, const U32& min, const U32& max) {
    return MakeInst<U32>(Opcode::SClamp32, value, min, max);
}

// With bounds 0 and 10, the value 0xFFFFFFFB is a large number and gives 10.
U32 IREmitter::UClamp(const U32& value, const U32& min, const U32& max) {
    return MakeInst<U32>(Opcode::UClamp32, value, min, max);
}

// The logical operations work on U1. Both operands are already computed, so there is no
// short-circuit evaluation.
U1 IREmitter::LogicalOr(const U1& a, const U1& b) {
    return MakeInst<U1>(Opcode::LogicalOr, a, b);
}

U1 IREmitter::LogicalAnd(const U1& a, const U1& b) {
    return MakeInst<U1>(Opcode::LogicalAnd, a, b);
}

// True when the two differ; with LogicalNot on top it serves as an equality test for truth values,
// which IEqual does not accept.
U1 IREmitter::LogicalXor(const U1& a, const U1& b) {
    return MakeInst<U1>(Opcode::LogicalXor, a, b);
}

U1 IREmitter::LogicalNot(const U1& value) {
    return MakeInst<U1>(Opcode::LogicalNot, value);
}

// The flag settles the NaN case: if either operand is NaN, the ordered comparison is false and the
// unordered one is true. Without NaN both agree.
U1 IREmitter::FPEqual(const Value& lhs, const Value& rhs, bool ordered) {
    Detail::RequireMatchingTypes(lhs, rhs);
    const Opcode op = ordered
                          ? PickFloat(lhs.Type(), Opcode::FPOrdEqual32, Opcode::FPOrdEqual64)
                          : PickFloat(lhs.Type(), Opcode::FPUnordEqual32, Opcode::FPUnordEqual64);
    return MakeInst<U1>(op, lhs, rhs);
}

// For NaN operands the ordered form is false, so the C++ meaning of != corresponds to ordered set
// to false.
U1 IREmitter::FPNotEqual(const Value& lhs, const Value& rhs, bool ordered) {
    Detail::RequireMatchingTypes(lhs, rhs);
    const Opcode op =
        ordered ? PickFloat(lhs.Type(), Opcode::FPOrdNotEqual32, Opcode::FPOrdNotEqual64)
                : PickFloat(lhs.Type(), Opcode::FPUnordNotEqual32, Opcode::FPUnordNotEqual64);
    return MakeInst<U1>(op, lhs, rhs);
}

// Negating a comparison also flips its NaN behaviour: the opposite of ordered less-than is
// unordered greater-than-or-equal, not the ordered one.
U1 IREmitter::FPLessThan(const Value& lhs, const Value& rhs, bool ordered) {
    Detail::RequireMatchingTypes(lhs, rhs);
    const Opcode op =
        ordered ? PickFloat(lhs.Type(), Opcode::FPOrdLessThan32, Opcode::FPOrdLessThan64)
                : PickFloat(lhs.Type(), Opcode::FPUnordLessThan32, Opcode::FPUnordLessThan64);
    return MakeInst<U1>(op, lhs, rhs);
}

// Swapping the operands of FPLessThan gives the same truth value with the same flag.
U1 IREmitter::FPGreaterThan(const Value& lhs, const Value& rhs, bool ordered) {
    Detail::RequireMatchingTypes(lhs, rhs);
    const Opcode op =
        ordered ? PickFloat(lhs.Type(), Opcode::FPOrdGreaterThan32, Opcode::FPOrdGreaterThan64)
                : PickFloat(lhs.Type(), Opcode::FPUnordGreaterThan32, Opcode::FPUnordGreaterThan64);
    return MakeInst<U1>(op, lhs, rhs);
}

// For equal operands both forms are true; they differ only once a NaN is involved.
U1 IREmitter::FPLessThanEqual(const Value& lhs, const Value& rhs, bool ordered) {
    Detail::RequireMatchingTypes(lhs, rhs);
    const Opcode op =
        ordered
            ? PickFloat(lhs.Type(), Opcode::FPOrdLessThanEqual32, Opcode::FPOrdLessThanEqual64)
            : PickFloat(lhs.Type(), Opcode::FPUnordLessThanEqual32, Opcode::FPUnordLessThanEqual64);
    return MakeInst<U1>(op, lhs, rhs);
}

// With 1.0 and NaN the ordered form gives false and the unordered form true.
U1 IREmitter::FPGreaterThanEqual(const Value& lhs, const Value& rhs, bool ordered) {
    Detail::RequireMatchingTypes(lhs, rhs);
    const Opcode op = ordered ? PickFloat(lhs.Type(), Opcode::FPOrdGreaterThanEqual32,
                                          Opcode::FPOrdGreaterThanEqual64)
                              : PickFloat(lhs.Type(), Opcode::FPUnordGreaterThanEqual32,
                                          Opcode::FPUnordGreaterThanEqual64);
    return MakeInst<U1>(op, lhs, rhs);
}

// The operand's width picks the opcode and the answer is a U1 in either case. FPOrdered and
// FPUnordered are built on this method.
U1 IREmitter::FPIsNan(const Value& value) {
    return MakeInst<U1>(PickFloat(value.Type(), Opcode::FPIsNan32, Opcode::FPIsNan64), value);
}

U1 IREmitter::FPIsInf(const Value& value) {
    return MakeInst<U1>(PickFloat(value.Type(), Opcode::FPIsInf32, Opcode::FPIsInf64), value);
}

// Here op is an ordinary U32 operand of the instruction and has nothing to do with an Opcode.
U1 IREmitter::FPCmpClass32(const F32& value, const U32& op) {
    return MakeInst<U1>(Opcode::FPCmpClass32, value, op);
}

// There is no opcode for this test, so it is composed of five instructions: two NaN tests, two
// negations and an AND. The type pick above them rejects other types before anything is emitted.
U1 IREmitter::FPOrdered(const Value& lhs, const Value& rhs) {
    Detail::RequireMatchingTypes(lhs, rhs);
    (void)PickFloat(lhs.Type(), Opcode::FPIsNan32, Opcode::FPIsNan64);
    // Separate locals keep the order of emission fixed; nested as arguments, the two sides could
    // come out in either order.
    const U1 lhs_not_nan = LogicalNot(FPIsNan(lhs));
    const U1 rhs_not_nan = LogicalNot(FPIsNan(rhs));
    return LogicalAnd(lhs_not_nan, rhs_not_nan);
}

// The opposite of FPOrdered, composed of two NaN tests and an OR: true as soon as one operand is
// NaN.
U1 IREmitter::FPUnordered(const Value& lhs, const Value& rhs) {
    Detail::RequireMatchingTypes(lhs, rhs);
    (void)PickFloat(lhs.Type(), Opcode::FPIsNan32, Opcode::FPIsNan64);
    const U1 lhs_nan = FPIsNan(lhs);
    const U1 rhs_nan = FPIsNan(rhs);
    return LogicalOr(lhs_nan, rhs_nan);
}

// For 0xFFFFFFFF and 1 the signed comparison is true, since -1 is less than 1, and the unsigned
// one is false.
U1 IREmitter::ILessThan(const Value& lhs, const Value& rhs, bool is_signed) {
    Detail::RequireMatchingTypes(lhs, rhs);
    const Opcode op = is_signed ? PickInt(lhs.Type(), Opcode::SLessThan32, Opcode::SLessThan64)
                                : PickInt(lhs.Type(), Opcode::ULessThan32, Opcode::ULessThan64);
    return MakeInst<U1>(op, lhs, rhs);
}

U1 IREmitter::ILessThanEqual(const Value& lhs, const Value& rhs, bool is_signed) {
    Detail::RequireMatchingTypes(lhs, rhs);
    const Opcode op = is_signed
                          ? PickInt(lhs.Type(), Opcode::SLessThanEqual32, Opcode::SLessThanEqual64)
                          : PickInt(lhs.Type(), Opcode::ULessThanEqual32, Opcode::ULessThanEqual64);
    return MakeInst<U1>(op, lhs, rhs);
}

// Has its own opcodes, so the operands keep their order and need not be swapped into a less-than.
U1 IREmitter::IGreaterThan(const Value& lhs, const Value& rhs, bool is_signed) {
    Detail::RequireMatchingTypes(lhs, rhs);
    const Opcode op = is_signed
                          ? PickInt(lhs.Type(), Opcode::SGreaterThan32, Opcode::SGreaterThan64)
                          : PickInt(lhs.Type(), Opcode::UGreaterThan32, Opcode::UGreaterThan64);
    return MakeInst<U1>(op, lhs, rhs);
}

U1 IREmitter::IGreaterThanEqual(const Value& lhs, const Value& rhs, bool is_signed) {
    Detail::RequireMatchingTypes(lhs, rhs);
    const Opcode op =
        is_signed ? PickInt(lhs.Type(), Opcode::SGreaterThanEqual32, Opcode::SGreaterThanEqual64)
                  : PickInt(lhs.Type(), Opcode::UGreaterThanEqual32, Opcode::UGreaterThanEqual64);
    return MakeInst<U1>(op, lhs, rhs);
}

// Equality needs no signedness, only the width. U1 operands are fatal here.
U1 IREmitter::IEqual(const Value& lhs, const Value& rhs) {
    Detail::RequireMatchingTypes(lhs, rhs);
    return MakeInst<U1>(PickInt(lhs.Type(), Opcode::IEqual32, Opcode::IEqual64), lhs, rhs);
}

U1 IREmitter::INotEqual(const Value& lhs, const Value& rhs) {
    Detail::RequireMatchingTypes(lhs, rhs);
    return MakeInst<U1>(PickInt(lhs.Type(), Opcode::INotEqual32, Opcode::INotEqual64), lhs, rhs);
}

// The destination is 32 bits or fatal, though the return type would allow 64. The source may be
// F32 or F64.
U32U64 IREmitter::ConvertFToS(std::size_t bitsize, const Value& value) {
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    const Opcode op = PickFloat(value.Type(), Opcode::ConvertS32F32, Opcode::ConvertS32F64);
    return MakeInst<U32U64>(op, value);
}

// Narrower than the signed form: an F64 source has no opcode here and is fatal.
U32U64 IREmitter::ConvertFToU(std::size_t bitsize, const Value& value) {
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    return MakeInst<U32U64>(Pick(value.Type(), {{Type::F32, Opcode::ConvertU32F32}}), value);
}

// Because the two branches accept different sources, an F64 works with is_signed and stops without
// it.
U32U64 IREmitter::ConvertFToI(std::size_t bitsize, bool is_signed, const Value& value) {
    return is_signed ? ConvertFToS(bitsize, value) : ConvertFToU(bitsize, value);
}

// The source width comes from the caller, not from the value's type, so the two have to agree.
// Only 32-bit sources are listed; a signed 16-bit one first goes through SConvert to 32 bits.
F32F64 IREmitter::ConvertSToF(std::size_t dest_bitsize, std::size_t src_bitsize,
                              const Value& value) {
    if (dest_bitsize == 32 && src_bitsize == 32) {
        return MakeInst<F32F64>(Opcode::ConvertF32S32, value);
    }
    if (dest_bitsize == 64 && src_bitsize == 32) {
        return MakeInst<F32F64>(Opcode::ConvertF64S32, value);
    }
    UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
}

// Accepts a 16-bit source for a 32-bit float, which the signed form does not. 16 to 64 bits is
// fatal and needs a step over 32.
F32F64 IREmitter::ConvertUToF(std::size_t dest_bitsize, std::size_t src_bitsize,
                              const Value& value) {
    if (dest_bitsize == 32 && src_bitsize == 32) {
        return MakeInst<F32F64>(Opcode::ConvertF32U32, value);
    }
    if (dest_bitsize == 32 && src_bitsize == 16) {
        return MakeInst<F32F64>(Opcode::ConvertF32U16, value);
    }
    if (dest_bitsize == 64 && src_bitsize == 32) {
        return MakeInst<F32F64>(Opcode::ConvertF64U32, value);
    }
    UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
}

// Signedness matters for the same bits: 0xFFFFFFFF gives -1.0 signed and about 4294967296.0 as an
// unsigned 32-bit float.
F32F64 IREmitter::ConvertIToF(std::size_t dest_bitsize, std::size_t src_bitsize, bool is_signed,
                              const Value& value) {
    return is_signed ? ConvertSToF(dest_bitsize, src_bitsize, value)
                     : ConvertUToF(dest_bitsize, src_bitsize, value);
}

// Covers five pairs: U32 to 8, 16 and 64 bits, and U8 and U16 to 32. Each other pair breaks out of
// the switch into the fatal stop, including a conversion to the width the value already has and
// one from U64.
U8U16U32U64 IREmitter::UConvert(std::size_t result_bitsize, const Value& value) {
    const Type type = value.Type();
    switch (result_bitsize) {
    case 8:
        if (type == Type::U32) {
            return MakeInst<U8U16U32U64>(Opcode::ConvertU8U32, value);
        }
        // A matching width with the wrong source type ends here, so the message at the end can
        // name both.
        break;
    case 16:
        if (type == Type::U32) {
            return MakeInst<U8U16U32U64>(Opcode::ConvertU16U32, value);
        }
        break;
    case 32:
        if (type == Type::U8) {
            return MakeInst<U8U16U32U64>(Opcode::ConvertU32U8, value);
        }
        if (type == Type::U16) {
            return MakeInst<U8U16U32U64>(Opcode::ConvertU32U16, value);
        }
        break;
    case 64:
        if (type == Type::U32) {
            return MakeInst<U8U16U32U64>(Opcode::ConvertU64U32, value);
        }
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Conversion from {} to {} bits", type, result_bitsize);
}

// Only widening to 32 bits, where the sign matters: U8 0xFF becomes 0xFFFFFFFF, while UConvert
// gives 0xFF.
U8U16U32U64 IREmitter::SConvert(std::size_t result_bitsize, const Value& value) {
    const Type type = value.Type();
    if (result_bitsize == 32 && type == Type::U8) {
        return MakeInst<U8U16U32U64>(Opcode::ConvertS32S8, value);
    }
    if (result_bitsize == 32 && type == Type::U16) {
        return MakeInst<U8U16U32U64>(Opcode::ConvertS32S16, value);
    }
    UNREACHABLE_MSG("Signed Conversion from {} to {} bits", type, result_bitsize);
}

// Moves one step along F16, F32 and F64. From F16 to F64 two calls are needed, and converting to
// the same width is fatal, so callers test the type first.
F16F32F64 IREmitter::FPConvert(std::size_t result_bitsize, const Value& value) {
    const Type type = value.Type();
    switch (result_bitsize) {
    case 16:
        if (type == Type::F32) {
            return MakeInst<F16F32F64>(Opcode::ConvertF16F32, value);
        }
        break;
    case 32:
        if (type == Type::F16) {
            return MakeInst<F16F32F64>(Opcode::ConvertF32F16, value);
        }
        if (type == Type::F64) {
            return MakeInst<F16F32F64>(Opcode::ConvertF32F64, value);
        }
        break;
    case 64:
        if (type == Type::F32) {
            return MakeInst<F16F32F64>(Opcode::ConvertF64F32, value);
        }
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Conversion from {} to {} bits", type, result_bitsize);
}

// The elements may be scalars or two-component vectors; two vectors of two give a nested 2x2 type,
// not a vector of four.
Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2) {
    Detail::RequireMatchingTypes(e1, e2);
    const Opcode op = Pick(e1.Type(), {{Type::U32, Opcode::CompositeConstructU32x2},
                                       {Type::F32, Opcode::CompositeConstructF32x2},
                                       {Type::U32x2, Opcode::CompositeConstructU32x2x2},
                                       {Type::F32x2, Opcode::CompositeConstructF32x2x2}});
    return MakeInst(op, e1, e2);
}

// With three elements only scalars are accepted, U32 or F32.
Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3) {
    Detail::RequireMatchingTypes(e1, e2, e3);
    const Opcode op = Pick(e1.Type(), {{Type::U32, Opcode::CompositeConstructU32x3},
                                       {Type::F32, Opcode::CompositeConstructF32x3}});
    return MakeInst(op, e1, e2, e3);
}

// Builds a flat vector from four scalars of one type; the nested form is reserved to the
// two-element overload.
Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3,
                                    const Value& e4) {
    Detail::RequireMatchingTypes(e1, e2, e3, e4);
    const Opcode op = Pick(e1.Type(), {{Type::U32, Opcode::CompositeConstructU32x4},
                                       {Type::F32, Opcode::CompositeConstructF32x4}});
    return MakeInst(op, e1, e2, e3, e4);
}

// Dispatches on the number of elements, for callers that know it only at run time. A single
// element is fatal and not passed through.
Value IREmitter::CompositeConstruct(std::span<const Value> elements) {
    switch (elements.size()) {
    case 2:
        return CompositeConstruct(elements[0], elements[1]);
    case 3:
        return CompositeConstruct(elements[0], elements[1], elements[2]);
    case 4:
        return CompositeConstruct(elements[0], elements[1], elements[2], elements[3]);
    default:
        UNREACHABLE_MSG("Composite construct with {} elements, only 2-4 are supported",
                        elements.size());
    }
}

namespace {
// Pairs an opcode with its vector's length, so that the bounds check after the switch can be
// shared by all types.
struct VectorOpcode {
    Opcode op;
    std::size_t num_elements;
};
} // Anonymous namespace

// The opcode comes from the vector type and the element becomes an immediate, so it must be known
// here. For F32x3 the elements 0 to 2 are valid and 3 is fatal. Nested 2x2 types have no case.
Value IREmitter::CompositeExtract(const Value& vector, std::size_t element) {
    VectorOpcode pick{};
    switch (vector.Type()) {
    case Type::U32x2:
        pick = {Opcode::CompositeExtractU32x2, 2};
        break;
    case Type::U32x3:
        pick = {Opcode::CompositeExtractU32x3, 3};
        break;
    case Type::U32x4:
        pick = {Opcode::CompositeExtractU32x4, 4};
        break;
    case Type::F32x2:
        pick = {Opcode::CompositeExtractF32x2, 2};
        break;
    case Type::F32x3:
        pick = {Opcode::CompositeExtractF32x3, 3};
        break;
    case Type::F32x4:
        pick = {Opcode::CompositeExtractF32x4, 4};
        break;
    default:
        Detail::ThrowInvalidType(vector.Type());
    }
    // Checked after the switch, since the limit depends on the type found there.
    if (element >= pick.num_elements) {
        UNREACHABLE_MSG("Out of bounds element {}", element);
    }
    return MakeInst(pick.op, vector, Imm32(static_cast<u32>(element)));
}

// Yields a new vector and leaves the operand as it is, so the caller must go on with the result.
// The object's type is not compared with the element type in this method.
Value IREmitter::CompositeInsert(const Value& vector, const Value& object, std::size_t element) {
    VectorOpcode pick{};
    switch (vector.Type()) {
    case Type::U32x2:
        pick = {Opcode::CompositeInsertU32x2, 2};
        break;
    case Type::U32x3:
        pick = {Opcode::CompositeInsertU32x3, 3};
        break;
    case Type::U32x4:
        pick = {Opcode::CompositeInsertU32x4, 4};
        break;
    case Type::F32x2:
        pick = {Opcode::CompositeInsertF32x2, 2};
        break;
    case Type::F32x3:
        pick = {Opcode::CompositeInsertF32x3, 3};
        break;
    case Type::F32x4:
        pick = {Opcode::CompositeInsertF32x4, 4};
        break;
    default:
        Detail::ThrowInvalidType(vector.Type());
    }
    if (element >= pick.num_elements) {
        UNREACHABLE_MSG("Out of bounds element {}", element);
    }
    return MakeInst(pick.op, vector, object, Imm32(static_cast<u32>(element)));
}

// The components index the two vectors as if joined: 0 and 1 are in the first, 2 and 3 in the
// second. Components 1 and 2 therefore take the first vector's last element and the second's
// first.
Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, std::size_t comp0,
                                  std::size_t comp1) {
    Detail::RequireMatchingTypes(vector1, vector2);
    if (comp0 >= 4 || comp1 >= 4) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}", comp0, comp1);
    }
    const Opcode op = Pick(vector1.Type(), {{Type::U32x2, Opcode::CompositeShuffleU32x2},
                                            {Type::F32x2, Opcode::CompositeShuffleF32x2}});
    return MakeInst(op, vector1, vector2, Imm32(static_cast<u32>(comp0)),
                    Imm32(static_cast<u32>(comp1)));
}

// With two vectors of three, indices run from 0 to 5. Components 0, 4, 2 take elements 0 and 2 of
// the first vector and element 1 of the second.
Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, std::size_t comp0,
                                  std::size_t comp1, std::size_t comp2) {
    Detail::RequireMatchingTypes(vector1, vector2);
    if (comp0 >= 6 || comp1 >= 6 || comp2 >= 6) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}", comp0, comp1, comp2);
    }
    const Opcode op = Pick(vector1.Type(), {{Type::U32x3, Opcode::CompositeShuffleU32x3},
                                            {Type::F32x3, Opcode::CompositeShuffleF32x3}});
    return MakeInst(op, vector1, vector2, Imm32(static_cast<u32>(comp0)),
                    Imm32(static_cast<u32>(comp1)), Imm32(static_cast<u32>(comp2)));
}

// The limit is 8, twice the vector length, as the other overloads use 4 and 6. Index 5 means
// element 1 of the second vector.
Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, std::size_t comp0,
                                  std::size_t comp1, std::size_t comp2, std::size_t comp3) {
    Detail::RequireMatchingTypes(vector1, vector2);
    if (comp0 >= 8 || comp1 >= 8 || comp2 >= 8 || comp3 >= 8) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}, {}", comp0, comp1, comp2,
                        comp3);
    }
    const Opcode op = Pick(vector1.Type(), {{Type::U32x4, Opcode::CompositeShuffleU32x4},
                                            {Type::F32x4, Opcode::CompositeShuffleF32x4}});
    return MakeInst(op, vector1, vector2, Imm32(static_cast<u32>(comp0)),
                    Imm32(static_cast<u32>(comp1)), Imm32(static_cast<u32>(comp2)),
                    Imm32(static_cast<u32>(comp3)));
}

// Element 0 becomes the low half, so the pair 1 and 2 gives 0x0000000200000001.
U64 IREmitter::PackUint2x32(const Value& vector) {
    return MakeInst<U64>(Opcode::PackUint2x32, vector);
}

// The inverse of the packing, with the low half as element 0.
Value IREmitter::UnpackUint2x32(const U64& value) {
    return MakeInst(Opcode::UnpackUint2x32, value);
}

// Joins bits and converts no number: the pair 0 and 0x3FF00000 gives 1.0.
F64 IREmitter::PackDouble2x32(const Value& vector) {
    return MakeInst<F64>(Opcode::PackDouble2x32, vector);
}

Value IREmitter::UnpackDouble2x32(const F64& value) {
    return MakeInst(Opcode::UnpackDouble2x32, value);
}

// The number format picks how each component is encoded: 1.0 becomes 0xFFFF as Unorm, 0x7FFF as
// Snorm and 0x3C00 as Float. A format outside the five cases is fatal.
U32 IREmitter::Pack2x16(AmdGpu::NumberFormat number_format, const Value& vector) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return MakeInst<U32>(Opcode::PackUnorm2x16, vector);
    case AmdGpu::NumberFormat::Snorm:
        return MakeInst<U32>(Opcode::PackSnorm2x16, vector);
    case AmdGpu::NumberFormat::Uint:
        return MakeInst<U32>(Opcode::PackUint2x16, vector);
    case AmdGpu::NumberFormat::Sint:
        return MakeInst<U32>(Opcode::PackSint2x16, vector);
    case AmdGpu::NumberFormat::Float:
        return MakeInst<U32>(Opcode::PackHalf2x16, vector);
    default:
        UNREACHABLE_MSG("Unsupported 2x16 number format: {}", AmdGpu::NameOf(number_format));
    }
}

// Accepts the same five formats as Pack2x16, so whatever can be packed can be unpacked. The result
// is a Value because its element type varies with the format.
Value IREmitter::Unpack2x16(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return MakeInst<Value>(Opcode::UnpackUnorm2x16, value);
    case AmdGpu::NumberFormat::Snorm:
        return MakeInst<Value>(Opcode::UnpackSnorm2x16, value);
    case AmdGpu::NumberFormat::Uint:
        return MakeInst<Value>(Opcode::UnpackUint2x16, value);
    case AmdGpu::NumberFormat::Sint:
        return MakeInst<Value>(Opcode::UnpackSint2x16, value);
    case AmdGpu::NumberFormat::Float:
        return MakeInst<Value>(Opcode::UnpackHalf2x16, value);
    default:
        UNREACHABLE_MSG("Unsupported 2x16 number format: {}", AmdGpu::NameOf(number_format));
    }
}

// Four 8-bit components, without a Float case: Float is fatal here though Pack2x16 accepts it. As
// Unorm, 1.0 becomes 0xFF.
U32 IREmitter::Pack4x8(AmdGpu::NumberFormat number_format, const Value& vector) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return MakeInst<U32>(Opcode::PackUnorm4x8, vector);
    case AmdGpu::NumberFormat::Snorm:
        return MakeInst<U32>(Opcode::PackSnorm4x8, vector);
    case AmdGpu::NumberFormat::Uint:
        return MakeInst<U32>(Opcode::PackUint4x8, vector);
    case AmdGpu::NumberFormat::Sint:
        return MakeInst<U32>(Opcode::PackSint4x8, vector);
    default:
        UNREACHABLE_MSG("Unsupported 4x8 number format: {}", AmdGpu::NameOf(number_format));
    }
}

// Must be given the format used for packing, because the U32 itself does not record it: 0xFF is
// 1.0 as Unorm and 255 as Uint.
Value IREmitter::Unpack4x8(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return MakeInst<Value>(Opcode::UnpackUnorm4x8, value);
    case AmdGpu::NumberFormat::Snorm:
        return MakeInst<Value>(Opcode::UnpackSnorm4x8, value);
    case AmdGpu::NumberFormat::Uint:
        return MakeInst<Value>(Opcode::UnpackUint4x8, value);
    case AmdGpu::NumberFormat::Sint:
        return MakeInst<Value>(Opcode::UnpackSint4x8, value);
    default:
        UNREACHABLE_MSG("Unsupported 4x8 number format: {}", AmdGpu::NameOf(number_format));
    }
}

// Float is the only format supported for this layout; the remaining ones are fatal. The small
// floats are unsigned, so negative values have no encoding.
U32 IREmitter::Pack10_11_11(AmdGpu::NumberFormat number_format, const Value& vector) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Float:
        return MakeInst<U32>(Opcode::PackUfloat10_11_11, vector);
    default:
        UNREACHABLE_MSG("Unsupported 10_11_11 number format: {}", AmdGpu::NameOf(number_format));
    }
}

// The inverse for the same single format.
Value IREmitter::Unpack10_11_11(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Float:
        return MakeInst<Value>(Opcode::UnpackUfloat10_11_11, value);
    default:
        UNREACHABLE_MSG("Unsupported 10_11_11 number format: {}", AmdGpu::NameOf(number_format));
    }
}

// Takes the four normalised and integer formats. The component widths differ: the largest Unorm
// code is 1023 in a 10-bit field and 3 in the 2-bit one.
U32 IREmitter::Pack2_10_10_10(AmdGpu::NumberFormat number_format, const Value& vector) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return MakeInst<U32>(Opcode::PackUnorm2_10_10_10, vector);
    case AmdGpu::NumberFormat::Snorm:
        return MakeInst<U32>(Opcode::PackSnorm2_10_10_10, vector);
    case AmdGpu::NumberFormat::Uint:
        return MakeInst<U32>(Opcode::PackUint2_10_10_10, vector);
    case AmdGpu::NumberFormat::Sint:
        return MakeInst<U32>(Opcode::PackSint2_10_10_10, vector);
    default:
        UNREACHABLE_MSG("Unsupported 2_10_10_10 number format: {}", AmdGpu::NameOf(number_format));
    }
}

// Mirrors the four cases of the packing method, and Float is fatal in both directions.
Value IREmitter::Unpack2_10_10_10(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return MakeInst<Value>(Opcode::UnpackUnorm2_10_10_10, value);
    case AmdGpu::NumberFormat::Snorm:
        return MakeInst<Value>(Opcode::UnpackSnorm2_10_10_10, value);
    case AmdGpu::NumberFormat::Uint:
        return MakeInst<Value>(Opcode::UnpackUint2_10_10_10, value);
    case AmdGpu::NumberFormat::Sint:
        return MakeInst<Value>(Opcode::UnpackSint2_10_10_10, value);
    default:
        UNREACHABLE_MSG("Unsupported 2_10_10_10 number format: {}", AmdGpu::NameOf(number_format));
    }
}

} // namespace Shader::IR
