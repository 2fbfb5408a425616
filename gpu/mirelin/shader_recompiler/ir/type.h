// IR types: one bit per kind, so that a set of kinds is the bitwise or of its members.
#pragma once

#include <string>

#include <fmt/format.h>

#include "common/types.h"

namespace Shader::IR {

// Every member in bit order; names and bits are generated from this one list.
#define SHADER_IR_TYPE_LIST(X)                                                                     \
    X(Opaque)                                                                                      \
    X(ScalarReg)                                                                                   \
    X(VectorReg)                                                                                   \
    X(VirtualReg)                                                                                  \
    X(Attribute)                                                                                   \
    X(Patch)                                                                                       \
    X(U1)                                                                                          \
    X(U8)                                                                                          \
    X(U16)                                                                                         \
    X(U32)                                                                                         \
    X(U64)                                                                                         \
    X(F16)                                                                                         \
    X(F32)                                                                                         \
    X(F64)                                                                                         \
    X(U32x2)                                                                                       \
    X(U32x3)                                                                                       \
    X(U32x4)                                                                                       \
    X(F16x2)                                                                                       \
    X(F16x3)                                                                                       \
    X(F16x4)                                                                                       \
    X(F32x2)                                                                                       \
    X(F32x3)                                                                                       \
    X(F32x4)                                                                                       \
    X(F64x2)                                                                                       \
    X(F64x3)                                                                                       \
    X(F64x4)                                                                                       \
    X(StringLiteral)

namespace Detail {
// Numbers the members from 0 in list order, so that Count, coming last, equals how many there are.
// The values are bit positions, not masks; Type below turns them into masks.
enum class TypeBit : u32 {
#define SHADER_IR_TYPE_BIT(name) name,
    SHADER_IR_TYPE_LIST(SHADER_IR_TYPE_BIT)
#undef SHADER_IR_TYPE_BIT
        Count,
};
} // namespace Detail

// A set of kinds held in one u32. Void is the empty set, and each listed member owns one bit: U32
// is tenth in the list, so it has position 9 and the value 0x200. Position in the list decides the
// value, so inserting or moving a member changes the values of those after it.
enum class Type : u32 {
    Void = 0,
#define SHADER_IR_TYPE_MEMBER(name) name = 1U << static_cast<u32>(Detail::TypeBit::name),
    SHADER_IR_TYPE_LIST(SHADER_IR_TYPE_MEMBER)
#undef SHADER_IR_TYPE_MEMBER
};

inline constexpr u32 NUM_TYPE_BITS = static_cast<u32>(Detail::TypeBit::Count);
// Catches a change to the list at compile time. StringLiteral has to stay last, at bit 26. The
// count must also stay below 32, because masks such as (1U << NUM_TYPE_BITS) - 1 shift a 32-bit
// one by it.
static_assert(NUM_TYPE_BITS == 27 && static_cast<u32>(Type::StringLiteral) == 1U << 26);

// Union of two sets. A scoped enum has no bitwise operators of its own, so they are defined here:
// U32 | F32 is 0x200 | 0x1000 = 0x1200.
[[nodiscard]] constexpr Type operator|(Type a, Type b) noexcept {
    return static_cast<Type>(static_cast<u32>(a) | static_cast<u32>(b));
}
// Intersection of two sets. The result is a Type and does not convert to bool, so a membership
// test compares it with Type::Void.
[[nodiscard]] constexpr Type operator&(Type a, Type b) noexcept {
    return static_cast<Type>(static_cast<u32>(a) & static_cast<u32>(b));
}
// Adds the members of b to a in place and returns a, so that calls can be chained.
constexpr Type& operator|=(Type& a, Type b) noexcept {
    return a = a | b;
}

// "Void" for the empty set, otherwise the member names, lowest bit first, joined by "|".
[[nodiscard]] std::string NameOf(Type type);

// Equal types, or either side Opaque (which stands for "any").
[[nodiscard]] constexpr bool AreTypesCompatible(Type lhs, Type rhs) noexcept {
    // Neither overlap nor inclusion counts, so U32 and U32|F32 do not match. Void matches itself
    // and, like the rest, Opaque.
    return lhs == rhs || lhs == Type::Opaque || rhs == Type::Opaque;
}

} // namespace Shader::IR

// Lets fmt print a Type as its NameOf text. Format specs are parsed by the inherited string_view
// formatter, so width and alignment work as they do for strings.
template <>
struct fmt::formatter<Shader::IR::Type> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Type type, FormatContext& ctx) const {
        // The temporary string from NameOf lives until the end of this full expression, long
        // enough for the view made from it.
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(type), ctx);
    }
};
