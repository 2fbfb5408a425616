// IR values (small tagged operands) and instructions with their use lists.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <functional>
#include <list>
#include <type_traits>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/list.hpp>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

class Block;
class Inst;

// An operand: an instruction's result (kind Opaque), a register, attribute or patch, an
// immediate or a string literal. Plain data, 16 bytes, copied by value.
class Value {
public:
    Value() noexcept = default;
    explicit Value(IR::Inst* value) noexcept;
    explicit Value(IR::ScalarReg value) noexcept;
    explicit Value(IR::VectorReg value) noexcept;
    explicit Value(IR::VirtualReg value) noexcept;
    explicit Value(IR::Attribute value) noexcept;
    explicit Value(IR::Patch value) noexcept;
    explicit Value(bool value) noexcept;
    explicit Value(u8 value) noexcept;
    explicit Value(u16 value) noexcept;
    explicit Value(u32 value) noexcept;
    explicit Value(f32 value) noexcept;
    explicit Value(u64 value) noexcept;
    explicit Value(f64 value) noexcept;
    // The text is referred to, not copied.
    explicit Value(const char* value) noexcept;

    [[nodiscard]] bool IsEmpty() const noexcept {
        return type == IR::Type::Void;
    }
    // Every kind but Opaque counts as a constant of the program, Void included.
    [[nodiscard]] bool IsImmediate() const noexcept {
        return type != IR::Type::Opaque;
    }
    [[nodiscard]] bool IsPhi() const noexcept;

    // The referenced instruction's result type for Opaque, otherwise the kind itself.
    [[nodiscard]] IR::Type Type() const noexcept;
    // The kind stored in the value, without looking through an instruction reference.
    [[nodiscard]] IR::Type Kind() const noexcept {
        return type;
    }

    [[nodiscard]] IR::Inst* Inst() const {
        ASSERT(type == IR::Type::Opaque);
        return inst;
    }
    [[nodiscard]] IR::Inst* TryInst() const noexcept {
        return type == IR::Type::Opaque ? inst : nullptr;
    }
    [[nodiscard]] IR::ScalarReg ScalarReg() const noexcept {
        return sreg;
    }
    [[nodiscard]] IR::VectorReg VectorReg() const noexcept {
        return vreg;
    }
    [[nodiscard]] IR::VirtualReg VirtualReg() const noexcept {
        return reg;
    }
    [[nodiscard]] IR::Attribute Attribute() const noexcept {
        return attribute;
    }
    [[nodiscard]] IR::Patch Patch() const noexcept {
        return patch;
    }
    [[nodiscard]] bool U1() const noexcept {
        return imm_u1;
    }
    [[nodiscard]] u8 U8() const noexcept {
        return imm_u8;
    }
    [[nodiscard]] u16 U16() const noexcept {
        return imm_u16;
    }
    [[nodiscard]] u32 U32() const noexcept {
        return imm_u32;
    }
    [[nodiscard]] f32 F32() const noexcept {
        return imm_f32;
    }
    [[nodiscard]] u64 U64() const noexcept {
        return imm_u64;
    }
    [[nodiscard]] f64 F64() const noexcept {
        return imm_f64;
    }
    [[nodiscard]] const char* StringLiteral() const noexcept {
        return string_literal;
    }

    // Bitwise equality by kind; fatal for kinds that have none (VirtualReg, Patch, vectors).
    [[nodiscard]] bool operator==(const Value& other) const;
    [[nodiscard]] bool operator!=(const Value& other) const {
        return !(*this == other);
    }
    // Consistent with operator==; fatal for the same kinds.
    [[nodiscard]] u64 Hash() const;

private:
    IR::Type type{};
    union {
        IR::Inst* inst{};
        IR::ScalarReg sreg;
        IR::VectorReg vreg;
        IR::VirtualReg reg;
        IR::Attribute attribute;
        IR::Patch patch;
        bool imm_u1;
        u8 imm_u8;
        u16 imm_u16;
        u32 imm_u32;
        f32 imm_f32;
        u64 imm_u64;
        f64 imm_f64;
        const char* string_literal;
    };
};
static_assert(sizeof(Value) == 16);
static_assert(std::is_trivially_copyable_v<Value>);

// A value checked against a set of types when it was made. Only the default-constructed typed
// value is empty.
template <Type type_>
class TypedValue : public Value {
public:
    TypedValue() = default;

    // A narrower typed value needs no new test; any other goes through the checked constructor.
    template <IR::Type other_type>
        requires((other_type & type_) == other_type)
    TypedValue(const TypedValue<other_type>& value) : Value(value) {}

    TypedValue(const Value& value) : Value(value) {
        if ((value.Type() & type_) == IR::Type::Void) {
            ASSERT_MSG(false, "Incompatible types {} and {}", type_, value.Type());
        }
    }

    explicit TypedValue(IR::Inst* inst) : TypedValue(Value(inst)) {}
};

using U1 = TypedValue<Type::U1>;
using U8 = TypedValue<Type::U8>;
using U16 = TypedValue<Type::U16>;
using U32 = TypedValue<Type::U32>;
using U64 = TypedValue<Type::U64>;
using F16 = TypedValue<Type::F16>;
using F32 = TypedValue<Type::F32>;
using F64 = TypedValue<Type::F64>;
using U32U64 = TypedValue<Type::U32 | Type::U64>;
using U32F32 = TypedValue<Type::U32 | Type::F32>;
using F32F64 = TypedValue<Type::F32 | Type::F64>;
using U64F64 = TypedValue<Type::U64 | Type::F64>;
using U8U16U32U64 = TypedValue<Type::U8 | Type::U16 | Type::U32 | Type::U64>;
using F16F32F64 = TypedValue<Type::F16 | Type::F32 | Type::F64>;

// One argument slot that reads an instruction's result.
struct Use {
    Inst* user = nullptr;
    u32 operand = 0;

    friend bool operator==(const Use&, const Use&) = default;
};

// An IR instruction. Lives in the compilation's instruction pool; every pointer to it is plain
// and non-owning.
class Inst : public boost::intrusive::list_base_hook<> {
public:
    using PhiOperand = std::pair<Block*, Value>;
    using PhiOperands = boost::container::small_vector<PhiOperand, 2>;
    using UseList = std::list<IR::Use>;

    explicit Inst(Opcode op, u64 flags) noexcept;
    // Copies opcode, flags and arguments (registering the copy's uses); fatal for a phi.
    explicit Inst(const Inst& base);
    ~Inst();

    Inst& operator=(const Inst&) = delete;
    Inst(Inst&&) = delete;
    Inst& operator=(Inst&&) = delete;

    [[nodiscard]] Opcode GetOpcode() const noexcept {
        return op;
    }
    // Result type: a phi's comes from its flags, a virtual register read's from its register.
    [[nodiscard]] IR::Type Type() const;

    [[nodiscard]] std::size_t NumArgs() const {
        return op == Opcode::Phi ? phi_args.size() : NumArgsOf(op);
    }
    [[nodiscard]] Value Arg(std::size_t index) const;
    void SetArg(std::size_t index, Value value);

    // Phi operands: (predecessor block, value) pairs.
    void AddPhiOperand(Block* predecessor, const Value& value);
    [[nodiscard]] Block* PhiBlock(std::size_t index) const;

    // Detaches every argument; a phi loses its operands.
    void ClearArgs();
    // Clears the arguments and turns the instruction into Void; it stays in its block.
    void Invalidate();
    // Points every use at `replacement`, then invalidates this instruction.
    void ReplaceUsesWith(Value replacement, bool preserve = false);
    // ReplaceUsesWith, then unlinks the instruction from its block.
    void ReplaceUsesWithAndRemove(Value replacement);
    void ReplaceOpcode(Opcode opcode);

    [[nodiscard]] bool AreAllArgsImmediates() const;
    [[nodiscard]] bool MayHaveSideEffects() const noexcept;

    [[nodiscard]] Block* GetParent() const {
        ASSERT(parent != nullptr);
        return parent;
    }
    [[nodiscard]] Block* TryParent() const noexcept {
        return parent;
    }
    void SetParent(Block* block) noexcept {
        parent = block;
    }

    [[nodiscard]] std::size_t UseCount() const noexcept {
        return uses.size();
    }
    [[nodiscard]] bool HasUses() const noexcept {
        return !uses.empty();
    }
    [[nodiscard]] const UseList& Uses() const noexcept {
        return uses;
    }

    [[nodiscard]] RegTag GetRegTag() const noexcept {
        return reg_tag;
    }
    void SetRegTag(RegTag tag) noexcept {
        reg_tag = tag;
    }

    // The flag word read as one of the records kept there (or as a Type for a phi). Records of
    // 32 bits or less live in the low bits.
    template <typename T>
    [[nodiscard]] T Flags() const noexcept {
        static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(u64));
        if constexpr (sizeof(T) == sizeof(u64)) {
            return std::bit_cast<T>(flags);
        } else if constexpr (sizeof(T) == sizeof(u32)) {
            return std::bit_cast<T>(static_cast<u32>(flags));
        } else if constexpr (sizeof(T) == sizeof(u16)) {
            return std::bit_cast<T>(static_cast<u16>(flags));
        } else {
            return std::bit_cast<T>(static_cast<u8>(flags));
        }
    }
    template <typename T>
    void SetFlags(T value) noexcept {
        static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(u64));
        if constexpr (sizeof(T) == sizeof(u64)) {
            flags = std::bit_cast<u64>(value);
        } else if constexpr (sizeof(T) == sizeof(u32)) {
            flags = std::bit_cast<u32>(value);
        } else if constexpr (sizeof(T) == sizeof(u16)) {
            flags = std::bit_cast<u16>(value);
        } else {
            flags = std::bit_cast<u8>(value);
        }
    }

    // Adds {this, operand} to the front of `used`'s uses / removes every such record.
    void Use(Inst* used, u32 operand);
    void UndoUse(Inst* used, u32 operand);

    // Number of the phi's strongly connected component, set by phi simplification.
    u32 scc_index = 0;

private:
    struct NonTrivialDummy {
        NonTrivialDummy() noexcept {}
    };

    Opcode op{};

public:
    // SPIR-V result id given by the back end; 0 until then.
    u32 definition = 0;

private:
    u64 flags = 0;
    Block* parent = nullptr;
    RegTag reg_tag{};
    union {
        NonTrivialDummy dummy{};
        std::array<Value, Detail::MAX_ARGS> args;
        PhiOperands phi_args;
    };
    UseList uses;
};

} // namespace Shader::IR

template <>
struct std::hash<Shader::IR::Value> {
    std::size_t operator()(const Shader::IR::Value& value) const {
        return static_cast<std::size_t>(value.Hash());
    }
};
