// Small composable matchers over IR values: an instruction pattern holds one sub-pattern per
// argument, and a match succeeds only when every sub-pattern matches its argument.
//
//   IR::Value base;
//   auto pattern = MakeInstPattern<IR::Opcode::BitFieldUExtract>(MatchValue(base), MatchU32(0),
//                                                                MatchU32(8));
//   if (pattern.Match(value)) { ... base holds the extracted value ... }
#pragma once

#include <cstddef>
#include <tuple>
#include <utility>

#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Optimiation::PatternMatching {

// Matches anything and keeps it in `return_val`.
struct MatchValue {
    explicit MatchValue(IR::Value& return_val_) : return_val{return_val_} {}

    bool Match(const IR::Value& value) {
        return_val = value;
        return true;
    }

    IR::Value& return_val;
};

// Matches anything.
struct MatchIgnore {
    bool Match(const IR::Value&) const {
        return true;
    }
};

// Matches any immediate (not an empty value) and keeps it in `return_val`.
struct MatchImm {
    explicit MatchImm(IR::Value& return_val_) : return_val{return_val_} {}

    bool Match(const IR::Value& value) {
        if (!value.IsImmediate() || value.IsEmpty()) {
            return false;
        }
        return_val = value;
        return true;
    }

    IR::Value& return_val;
};

// Matches the immediate U32 `imm`.
struct MatchU32 {
    explicit MatchU32(u32 imm_) : imm{imm_} {}

    bool Match(const IR::Value& value) const {
        return value.IsImmediate() && value.Type() == IR::Type::U32 && value.U32() == imm;
    }

    u32 imm;
};

// Matches the attribute `attribute`.
struct MatchAttribute {
    explicit MatchAttribute(IR::Attribute attribute_) : attribute{attribute_} {}

    bool Match(const IR::Value& value) const {
        return value.Type() == IR::Type::Attribute && value.Attribute() == attribute;
    }

    IR::Attribute attribute;
};

// Matches the result of an instruction with opcode `op` whose arguments match `args`, in
// argument order.
template <IR::Opcode op, typename... Args>
struct MatchInstObject {
    static_assert(sizeof...(Args) == IR::NumArgsOf(op),
                  "one sub-pattern per argument of the opcode");

    explicit MatchInstObject(Args&&... args_) : args{std::forward<Args>(args_)...} {}

    bool Match(const IR::Value& value) {
        const IR::Inst* const inst = value.TryInst();
        if (inst == nullptr || inst->GetOpcode() != op) {
            return false;
        }
        return MatchArgs(*inst, std::index_sequence_for<Args...>{});
    }

private:
    template <std::size_t... I>
    bool MatchArgs(const IR::Inst& inst, std::index_sequence<I...>) {
        return (std::get<I>(args).Match(inst.Arg(I)) && ...);
    }

    std::tuple<Args...> args;
};

template <IR::Opcode op, typename... Args>
[[nodiscard]] MatchInstObject<op, Args...> MakeInstPattern(Args&&... args) {
    return MatchInstObject<op, Args...>{std::forward<Args>(args)...};
}

} // namespace Shader::Optimiation::PatternMatching
