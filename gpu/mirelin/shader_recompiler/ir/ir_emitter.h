// The IR emitter: the one builder through which IR instructions are made. It checks operand
// types, picks the opcode for the operand width, creates the instruction in front of its
// insertion point and returns the result as a typed value.
#pragma once

#include <bit>
#include <initializer_list>
#include <source_location>
#include <span>
#include <type_traits>

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

// GCN branch conditions.
enum class Condition : u32 {
    False = 0,
    True = 1,
    Scc0 = 2,
    Scc1 = 3,
    Vccz = 4,
    Vccnz = 5,
    Execz = 6,
    Execnz = 7,
};

// The flag word a method hands its new instruction.
template <typename T>
struct Flags {
    Flags() = default;
    Flags(T proxy_) : proxy{proxy_} {}

    T proxy;
};

namespace Detail {
// Rejection of an operand type for which a method has no opcode.
[[noreturn]] void ThrowInvalidType(Type type,
                                   std::source_location where = std::source_location::current());
// Operands that must agree: fatal "Mismatching types ..." naming them in parameter sequence.
void RequireMatchingTypes(const Value& a, const Value& b);
void RequireMatchingTypes(const Value& a, const Value& b, const Value& c);
void RequireMatchingTypes(const Value& a, const Value& b, const Value& c, const Value& d);
} // namespace Detail

class IREmitter {
public:
    IREmitter() = default;
    // Appends to the end of `block`.
    explicit IREmitter(Block& block_) : block{&block_}, insertion_point{block_.end()} {}
    // Places new instructions in front of `insertion_point_`.
    explicit IREmitter(Block& block_, Block::iterator insertion_point_)
        : block{&block_}, insertion_point{insertion_point_} {}

    Block* block = nullptr;
    Block::iterator insertion_point{};

    // Immediates: build a value, emit nothing.
    [[nodiscard]] U1 Imm1(bool value) const;
    [[nodiscard]] U8 Imm8(u8 value) const;
    [[nodiscard]] U16 Imm16(u16 value) const;
    [[nodiscard]] U32 Imm32(u32 value) const;
    [[nodiscard]] U32 Imm32(s32 value) const;
    [[nodiscard]] F32 Imm32(f32 value) const;
    [[nodiscard]] U64 Imm64(u64 value) const;
    [[nodiscard]] U64 Imm64(s64 value) const;
    [[nodiscard]] F64 Imm64(f64 value) const;

    // Exactly these pairs exist: U32 from U1, U32 from F32, F32 from U32, U16 from F16 and
    // F16 from U16.
    template <typename Dest, typename Source>
    [[nodiscard]] Dest BitCast(const Source& value);

    [[nodiscard]] Value Select(const U1& condition, const Value& true_value,
                               const Value& false_value);

    // Control.
    U1 ConditionRef(const U1& value);
    void Prologue();
    void Epilogue();
    void Discard();
    void Discard(const U1& cond);
    void Barrier();
    void SubgroupBarrier();
    void WorkgroupMemoryBarrier();
    void DeviceMemoryBarrier();
    void EmitVertex();
    void EmitPrimitive();

    // Registers and hardware state.
    [[nodiscard]] U32 GetUserData(IR::ScalarReg reg);
    template <typename T = U32>
    [[nodiscard]] T GetScalarReg(IR::ScalarReg reg);
    template <typename T = U32>
    [[nodiscard]] T GetVectorReg(IR::VectorReg reg);
    void SetScalarReg(IR::ScalarReg reg, const U32F32& value);
    void SetVectorReg(IR::VectorReg reg, const U32F32& value);
    [[nodiscard]] Value GetVirtualReg(IR::VirtualReg reg);
    void SetVirtualReg(IR::VirtualReg reg, const Value& value);
    [[nodiscard]] U1 GetGotoVariable(u32 id);
    void SetGotoVariable(u32 id, const U1& value);
    [[nodiscard]] U1 GetScc();
    [[nodiscard]] U1 GetExec();
    [[nodiscard]] U32 GetVccLo();
    [[nodiscard]] U32 GetVccHi();
    [[nodiscard]] U32 GetM0();
    void SetScc(const U1& value);
    void SetExec(const U1& value);
    void SetVccLo(const U32& value);
    void SetVccHi(const U32& value);
    void SetM0(const U32& value);
    // This lane's value of a GCN branch condition.
    [[nodiscard]] U1 Condition(IR::Condition cond);

    // Attributes and tessellation patches.
    [[nodiscard]] F32 GetAttribute(IR::Attribute attribute, u32 comp = 0, u32 index = 0);
    [[nodiscard]] U1 GetAttributeU1(IR::Attribute attribute, u32 comp = 0);
    [[nodiscard]] U32 GetAttributeU32(IR::Attribute attribute, u32 comp = 0);
    void SetAttribute(IR::Attribute attribute, const F32& value, u32 comp = 0);
    [[nodiscard]] F32 GetTessGenericAttribute(const U32& vertex_index, const U32& attr_index,
                                              const U32& comp_index);
    void SetTcsGenericAttribute(const F32& value, const U32& attr_index, const U32& comp_index);
    [[nodiscard]] F32 ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attr_index,
                                                   const U32& comp_index);
    [[nodiscard]] F32 GetPatch(IR::Patch patch);
    void SetPatch(IR::Patch patch, const F32& value);

    // Miscellaneous.
    [[nodiscard]] U32 GetPcLo(const U32& pc);
    [[nodiscard]] U64 Memtime();
    // Prints up to four values with `fmt`, which must outlive the program (it is not copied).
    void DebugPrint(const char* fmt, std::span<const Value> format_args);
    void DebugPrint(const char* fmt, std::initializer_list<Value> format_args) {
        DebugPrint(fmt, std::span<const Value>(format_args.begin(), format_args.size()));
    }

protected:
    // Creates `op` with `args` in front of the insertion point and returns its result.
    template <typename T = Value, typename... Args>
    T MakeInst(Opcode op, Args... args) {
        const Value list[]{Value{args}..., Value{}};
        return T{Value{&*block->PrependNewInst(
            insertion_point, op, std::span<const Value>(list, sizeof...(Args)), 0)}};
    }

    template <typename T = Value, typename FlagType, typename... Args>
    T MakeInst(Opcode op, Flags<FlagType> flags, Args... args) {
        const Value list[]{Value{args}..., Value{}};
        return T{Value{&*block->PrependNewInst(
            insertion_point, op, std::span<const Value>(list, sizeof...(Args)),
            FlagWord(flags.proxy))}};
    }

private:
    template <typename FlagType>
    static u64 FlagWord(FlagType value) {
        if constexpr (std::is_same_v<FlagType, bool>) {
            return value ? 1 : 0;
        } else if constexpr (sizeof(FlagType) == sizeof(u64)) {
            return std::bit_cast<u64>(value);
        } else {
            static_assert(sizeof(FlagType) == sizeof(u32));
            return std::bit_cast<u32>(value);
        }
    }
};

// Passed and copied by value: a block pointer and a list position.
static_assert(sizeof(IREmitter) == 2 * sizeof(void*));

template <>
U32 IREmitter::BitCast<U32, U1>(const U1& value);
template <>
U32 IREmitter::BitCast<U32, F32>(const F32& value);
template <>
F32 IREmitter::BitCast<F32, U32>(const U32& value);
template <>
U16 IREmitter::BitCast<U16, F16>(const F16& value);
template <>
F16 IREmitter::BitCast<F16, U16>(const U16& value);

template <>
U32 IREmitter::GetScalarReg<U32>(IR::ScalarReg reg);
template <>
F32 IREmitter::GetScalarReg<F32>(IR::ScalarReg reg);
template <>
U32 IREmitter::GetVectorReg<U32>(IR::VectorReg reg);
template <>
F32 IREmitter::GetVectorReg<F32>(IR::VectorReg reg);

} // namespace Shader::IR
