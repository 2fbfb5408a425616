#include <array>

#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR {

namespace Detail {
void ThrowInvalidType(Type type, std::source_location where) {
    UNREACHABLE_MSG("Invalid type = {}, functionName = {}, line = {}", type, where.function_name(),
                    where.line());
}

void RequireMatchingTypes(const Value& a, const Value& b) {
    if (a.Type() != b.Type()) {
        UNREACHABLE_MSG("Mismatching types {} and {}", a.Type(), b.Type());
    }
}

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
constexpr u32 NUM_SCALAR_REGS = static_cast<u32>(ScalarReg::Max);
constexpr u32 NUM_VECTOR_REGS = static_cast<u32>(VectorReg::Max);
constexpr std::size_t MAX_DEBUG_PRINT_ARGS = 4;
} // Anonymous namespace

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

U32 IREmitter::Imm32(s32 value) const {
    return U32{Value{static_cast<u32>(value)}};
}

F32 IREmitter::Imm32(f32 value) const {
    return F32{Value{value}};
}

U64 IREmitter::Imm64(u64 value) const {
    return U64{Value{value}};
}

U64 IREmitter::Imm64(s64 value) const {
    return U64{Value{static_cast<u64>(value)}};
}

F64 IREmitter::Imm64(f64 value) const {
    return F64{Value{value}};
}

template <>
U32 IREmitter::BitCast<U32, U1>(const U1& value) {
    return MakeInst<U32>(Opcode::SelectU32, value, Imm32(1U), Imm32(0U));
}

template <>
U32 IREmitter::BitCast<U32, F32>(const F32& value) {
    return MakeInst<U32>(Opcode::BitCastU32F32, value);
}

template <>
F32 IREmitter::BitCast<F32, U32>(const U32& value) {
    return MakeInst<F32>(Opcode::BitCastF32U32, value);
}

template <>
U16 IREmitter::BitCast<U16, F16>(const F16& value) {
    return MakeInst<U16>(Opcode::BitCastU16F16, value);
}

template <>
F16 IREmitter::BitCast<F16, U16>(const U16& value) {
    return MakeInst<F16>(Opcode::BitCastF16U16, value);
}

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

void IREmitter::Discard(const U1& cond) {
    MakeInst(Opcode::DiscardCond, cond);
}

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

void IREmitter::EmitPrimitive() {
    MakeInst(Opcode::EmitPrimitive);
}

U32 IREmitter::GetUserData(IR::ScalarReg reg) {
    ASSERT(static_cast<u32>(reg) < NUM_SCALAR_REGS);
    return MakeInst<U32>(Opcode::GetUserData, reg);
}

template <>
U32 IREmitter::GetScalarReg<U32>(IR::ScalarReg reg) {
    ASSERT(static_cast<u32>(reg) < NUM_SCALAR_REGS);
    return MakeInst<U32>(Opcode::GetScalarRegister, reg);
}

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

template <>
F32 IREmitter::GetVectorReg<F32>(IR::VectorReg reg) {
    ASSERT(static_cast<u32>(reg) < NUM_VECTOR_REGS);
    return BitCast<F32>(MakeInst<U32>(Opcode::GetVectorRegister, reg));
}

void IREmitter::SetScalarReg(IR::ScalarReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < NUM_SCALAR_REGS);
    const U32 bits = value.Type() == Type::F32 ? BitCast<U32>(F32{value}) : U32{value};
    MakeInst(Opcode::SetScalarRegister, reg, bits);
}

void IREmitter::SetVectorReg(IR::VectorReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < NUM_VECTOR_REGS);
    const U32 bits = value.Type() == Type::F32 ? BitCast<U32>(F32{value}) : U32{value};
    MakeInst(Opcode::SetVectorRegister, reg, bits);
}

Value IREmitter::GetVirtualReg(IR::VirtualReg reg) {
    return MakeInst(Opcode::GetVirtualRegister, reg);
}

void IREmitter::SetVirtualReg(IR::VirtualReg reg, const Value& value) {
    MakeInst(Opcode::SetVirtualRegister, reg, value);
}

U1 IREmitter::GetGotoVariable(u32 id) {
    return MakeInst<U1>(Opcode::GetGotoVariable, Imm32(id));
}

void IREmitter::SetGotoVariable(u32 id, const U1& value) {
    MakeInst(Opcode::SetGotoVariable, Imm32(id), value);
}

U1 IREmitter::GetScc() {
    return MakeInst<U1>(Opcode::GetScc);
}

U1 IREmitter::GetExec() {
    return MakeInst<U1>(Opcode::GetExec);
}

U32 IREmitter::GetVccLo() {
    return MakeInst<U32>(Opcode::GetVccLo);
}

U32 IREmitter::GetVccHi() {
    return MakeInst<U32>(Opcode::GetVccHi);
}

U32 IREmitter::GetM0() {
    return MakeInst<U32>(Opcode::GetM0);
}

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

U1 IREmitter::Condition(IR::Condition cond) {
    // This lane's bit of VCC: the two halves joined low first into a 64-bit mask.
    const auto vcc_lane_bit = [this] {
        const U32 lo = GetVccLo();
        const U32 hi = GetVccHi();
        const Value vcc = MakeInst(Opcode::CompositeConstructU32x2, lo, hi);
        const U64 mask = MakeInst<U64>(Opcode::PackUint2x32, vcc);
        return MakeInst<U1>(Opcode::InverseBallot, mask);
    };
    switch (cond) {
    case IR::Condition::False:
        return Imm1(false);
    case IR::Condition::True:
        return Imm1(true);
    case IR::Condition::Scc0:
        return MakeInst<U1>(Opcode::LogicalNot, GetScc());
    case IR::Condition::Scc1:
        return GetScc();
    case IR::Condition::Vccz:
        return MakeInst<U1>(Opcode::LogicalNot, vcc_lane_bit());
    case IR::Condition::Vccnz:
        return vcc_lane_bit();
    case IR::Condition::Execz:
        return MakeInst<U1>(Opcode::LogicalNot, GetExec());
    case IR::Condition::Execnz:
        return GetExec();
    }
    UNREACHABLE();
}

F32 IREmitter::GetAttribute(IR::Attribute attribute, u32 comp, u32 index) {
    return MakeInst<F32>(Opcode::GetAttribute, attribute, Imm32(comp), Imm32(index));
}

U1 IREmitter::GetAttributeU1(IR::Attribute attribute, u32 comp) {
    return MakeInst<U1>(Opcode::GetAttributeU1, attribute, Imm32(comp));
}

U32 IREmitter::GetAttributeU32(IR::Attribute attribute, u32 comp) {
    return MakeInst<U32>(Opcode::GetAttributeU32, attribute, Imm32(comp));
}

void IREmitter::SetAttribute(IR::Attribute attribute, const F32& value, u32 comp) {
    MakeInst(Opcode::SetAttribute, attribute, value, Imm32(comp));
}

F32 IREmitter::GetTessGenericAttribute(const U32& vertex_index, const U32& attr_index,
                                       const U32& comp_index) {
    return MakeInst<F32>(Opcode::GetTessGenericAttribute, vertex_index, attr_index, comp_index);
}

void IREmitter::SetTcsGenericAttribute(const F32& value, const U32& attr_index,
                                       const U32& comp_index) {
    MakeInst(Opcode::SetTcsGenericAttribute, value, attr_index, comp_index);
}

F32 IREmitter::ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attr_index,
                                            const U32& comp_index) {
    return MakeInst<F32>(Opcode::ReadTcsGenericOuputAttribute, vertex_index, attr_index,
                         comp_index);
}

F32 IREmitter::GetPatch(IR::Patch patch) {
    return MakeInst<F32>(Opcode::GetPatch, patch);
}

void IREmitter::SetPatch(IR::Patch patch, const F32& value) {
    MakeInst(Opcode::SetPatch, patch, value);
}

U32 IREmitter::GetPcLo(const U32& pc) {
    return MakeInst<U32>(Opcode::GetPcLo, pc);
}

U64 IREmitter::Memtime() {
    return MakeInst<U64>(Opcode::Memtime);
}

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

} // namespace Shader::IR
