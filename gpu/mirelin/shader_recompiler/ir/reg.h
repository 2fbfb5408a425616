// Guest register kinds carried by IR values, virtual registers, and the tags that name a storage
// location while SSA form is built.
#pragma once

#include <concepts>
#include <utility>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/ir/type.h"

// Ten enumerators prefix<tens>0 .. prefix<tens>9.
#define SHADER_IR_TEN(prefix, tens)                                                                \
    prefix##tens##0, prefix##tens##1, prefix##tens##2, prefix##tens##3, prefix##tens##4,           \
        prefix##tens##5, prefix##tens##6, prefix##tens##7, prefix##tens##8, prefix##tens##9
#define SHADER_IR_HUNDRED(prefix, hundreds)                                                        \
    SHADER_IR_TEN(prefix, hundreds##0), SHADER_IR_TEN(prefix, hundreds##1),                        \
        SHADER_IR_TEN(prefix, hundreds##2), SHADER_IR_TEN(prefix, hundreds##3),                    \
        SHADER_IR_TEN(prefix, hundreds##4), SHADER_IR_TEN(prefix, hundreds##5),                    \
        SHADER_IR_TEN(prefix, hundreds##6), SHADER_IR_TEN(prefix, hundreds##7),                    \
        SHADER_IR_TEN(prefix, hundreds##8), SHADER_IR_TEN(prefix, hundreds##9)
#define SHADER_IR_FIRST_HUNDRED(prefix)                                                            \
    prefix##0, prefix##1, prefix##2, prefix##3, prefix##4, prefix##5, prefix##6, prefix##7,        \
        prefix##8, prefix##9, SHADER_IR_TEN(prefix, 1), SHADER_IR_TEN(prefix, 2),                  \
        SHADER_IR_TEN(prefix, 3), SHADER_IR_TEN(prefix, 4), SHADER_IR_TEN(prefix, 5),              \
        SHADER_IR_TEN(prefix, 6), SHADER_IR_TEN(prefix, 7), SHADER_IR_TEN(prefix, 8),              \
        SHADER_IR_TEN(prefix, 9)

namespace Shader::IR {

// Scalar registers S0..S103; Max (one past the last) also means "no register".
enum class ScalarReg : u32 {
    SHADER_IR_FIRST_HUNDRED(S),
    S100,
    S101,
    S102,
    S103,
    Max,
};
static_assert(static_cast<u32>(ScalarReg::S103) == 103 && static_cast<u32>(ScalarReg::Max) == 104);

// Vector registers V0..V255.
enum class VectorReg : u32 {
    SHADER_IR_FIRST_HUNDRED(V),
    SHADER_IR_HUNDRED(V, 1),
    SHADER_IR_TEN(V, 20),
    SHADER_IR_TEN(V, 21),
    SHADER_IR_TEN(V, 22),
    SHADER_IR_TEN(V, 23),
    SHADER_IR_TEN(V, 24),
    V250,
    V251,
    V252,
    V253,
    V254,
    V255,
    Max,
};
static_assert(static_cast<u32>(VectorReg::V199) == 199 && static_cast<u32>(VectorReg::Max) == 256);

// A program-wide register of one IR type, made by passes (numbers come from the program).
// Trivially default-constructible so that it can sit in value unions; VirtualReg{} is zero.
struct VirtualReg {
    u32 index;
    Type type;

    VirtualReg() = default;
    constexpr VirtualReg(u32 index_, Type type_) : index{index_}, type{type_} {
        ASSERT(type_ != Type::Opaque);
    }

    friend constexpr bool operator==(const VirtualReg&, const VirtualReg&) = default;
};
static_assert(sizeof(VirtualReg) == 8);

namespace Detail {
// `reg` moved by `count` places; the result must lie in [0, limit).
template <typename Reg, std::integral N>
constexpr Reg OffsetRegister(Reg reg, N count, s64 limit) {
    const s64 base = static_cast<s64>(reg);
    ASSERT_MSG(!std::cmp_less(count, -base), "Underflow on register arithmetic");
    ASSERT_MSG(std::cmp_less(count, limit - base), "Overflow on register arithmetic");
    return static_cast<Reg>(base + static_cast<s64>(count));
}
} // namespace Detail

template <std::integral N>
[[nodiscard]] constexpr ScalarReg operator+(ScalarReg reg, N count) {
    return Detail::OffsetRegister(reg, count, static_cast<s64>(ScalarReg::Max));
}

template <std::integral N>
[[nodiscard]] constexpr VectorReg operator+(VectorReg reg, N count) {
    return Detail::OffsetRegister(reg, count, static_cast<s64>(VectorReg::Max));
}

// Kinds of guest storage locations. Below IntrusiveEnd, type value + index is a dense slot
// number: SGPRs 0..103, VGPRs 104..359, then SCC, EXEC, VCC_LO, VCC_HI, M0.
enum class RegType : u32 {
    ScalarReg = 0,
    VectorReg = 104,
    Scc = 360,
    Exec = 361,
    VccLo = 362,
    VccHi = 363,
    M0 = 364,
    IntrusiveEnd = 365,
    GotoVariable = 366,
    VirtualReg = 367,
    None = 368,
};

// One storage location of the guest program.
struct RegTag {
    RegType type = RegType::None;
    union {
        u32 index = 0;
        ScalarReg sreg;
        VectorReg vreg;
        VirtualReg reg;
    };

    [[nodiscard]] static constexpr RegTag Scalar(ScalarReg sreg) {
        RegTag tag;
        tag.type = RegType::ScalarReg;
        tag.sreg = sreg;
        return tag;
    }
    [[nodiscard]] static constexpr RegTag Vector(VectorReg vreg) {
        RegTag tag;
        tag.type = RegType::VectorReg;
        tag.vreg = vreg;
        return tag;
    }
    // SCC, EXEC, VCC_LO, VCC_HI or M0.
    [[nodiscard]] static constexpr RegTag Special(RegType type) {
        ASSERT(type >= RegType::Scc && type < RegType::IntrusiveEnd);
        RegTag tag;
        tag.type = type;
        return tag;
    }
    [[nodiscard]] static constexpr RegTag Goto(u32 index) {
        RegTag tag;
        tag.type = RegType::GotoVariable;
        tag.index = index;
        return tag;
    }
    [[nodiscard]] static constexpr RegTag Virtual(VirtualReg reg) {
        RegTag tag;
        tag.type = RegType::VirtualReg;
        tag.reg = reg;
        return tag;
    }

    // True for the locations kept in a block's per-register slots.
    [[nodiscard]] constexpr bool HasSlot() const noexcept {
        return type < RegType::IntrusiveEnd;
    }
    [[nodiscard]] constexpr u32 Slot() const {
        ASSERT(HasSlot());
        return static_cast<u32>(type) + index;
    }

    friend constexpr bool operator==(const RegTag& a, const RegTag& b) noexcept {
        if (a.type != b.type) {
            return false;
        }
        return a.type == RegType::VirtualReg ? a.reg == b.reg : a.index == b.index;
    }
};
static_assert(sizeof(RegTag) == 12);

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::ScalarReg> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::ScalarReg reg, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "SGPR{}", static_cast<u32>(reg));
    }
};

template <>
struct fmt::formatter<Shader::IR::VectorReg> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::VectorReg reg, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "VGPR{}", static_cast<u32>(reg));
    }
};

template <>
struct fmt::formatter<Shader::IR::VirtualReg> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const Shader::IR::VirtualReg& reg, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "REG{}_{}", reg.index, reg.type);
    }
};
