// IR opcodes and their metadata, both generated from the table in opcodes.inc.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include <fmt/format.h>

#include "common/types.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

enum class Opcode : u32 {
#define OPCODE(name, ...) name,
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};

namespace Detail {

inline constexpr std::size_t MAX_ARGS = 6;

struct OpcodeMeta {
    std::string_view name;
    Type type;
    std::array<Type, MAX_ARGS> arg_types;
};

inline constexpr std::size_t NUM_OPCODES = 0
#define OPCODE(...) +1
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
    ;

namespace Rows {
// The type names of the rows read as members of Type here.
using enum ::Shader::IR::Type;
inline constexpr std::array<OpcodeMeta, NUM_OPCODES> META_TABLE{{
#define OPCODE(name, result, ...) {#name, result, {__VA_ARGS__}},
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
}};
} // namespace Rows
using Rows::META_TABLE;

// Number of leading non-Void argument types of every opcode.
inline constexpr std::array<u8, NUM_OPCODES> NUM_ARGS = [] {
    std::array<u8, NUM_OPCODES> counts{};
    for (std::size_t op = 0; op < NUM_OPCODES; ++op) {
        u8 count = 0;
        while (count < MAX_ARGS && META_TABLE[op].arg_types[count] != Type::Void) {
            ++count;
        }
        counts[op] = count;
    }
    return counts;
}();

// Rows must not leave a gap among their argument types.
inline constexpr bool ARGS_ARE_LEADING = [] {
    for (std::size_t op = 0; op < NUM_OPCODES; ++op) {
        for (std::size_t i = NUM_ARGS[op]; i < MAX_ARGS; ++i) {
            if (META_TABLE[op].arg_types[i] != Type::Void) {
                return false;
            }
        }
    }
    return true;
}();
static_assert(ARGS_ARE_LEADING);

} // namespace Detail

[[nodiscard]] constexpr std::string_view NameOf(Opcode op) {
    return Detail::META_TABLE[static_cast<std::size_t>(op)].name;
}

[[nodiscard]] constexpr Type TypeOf(Opcode op) {
    return Detail::META_TABLE[static_cast<std::size_t>(op)].type;
}

[[nodiscard]] constexpr std::size_t NumArgsOf(Opcode op) {
    return Detail::NUM_ARGS[static_cast<std::size_t>(op)];
}

[[nodiscard]] constexpr Type ArgTypeOf(Opcode op, std::size_t arg_index) {
    return Detail::META_TABLE[static_cast<std::size_t>(op)].arg_types[arg_index];
}

// Argument slots that may hold an empty value: the operands an image instruction is given only
// when the access has them (the high half of a 128-bit descriptor, bias, offset, level of
// detail, level clamp, sample index).
[[nodiscard]] constexpr bool MayBeAbsent(Opcode op, std::size_t arg_index) {
    switch (op) {
    case Opcode::ImageHandle:
        return arg_index == 1;
    case Opcode::ImageSampleImplicitLod:
        return arg_index == 2 || arg_index == 3;
    case Opcode::ImageSampleExplicitLod:
        return arg_index == 3;
    case Opcode::ImageSampleDrefImplicitLod:
        return arg_index == 3 || arg_index == 4;
    case Opcode::ImageSampleDrefExplicitLod:
        return arg_index == 4;
    case Opcode::ImageGather:
    case Opcode::ImageGatherDref:
        return arg_index == 2;
    case Opcode::ImageGradient:
        return arg_index == 4 || arg_index == 5;
    case Opcode::ImageRead:
    case Opcode::ImageWrite:
        return arg_index == 2 || arg_index == 3;
    default:
        return false;
    }
}

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Opcode> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Opcode op, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(op), ctx);
    }
};
