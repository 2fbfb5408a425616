/*
 * Numbers address expressions so that structurally equal ones share a number, and estimates how
 * large an index can get. GetValueNumber looks a value up and sends unseen instructions to
 * ComputeInstValueNumber, which builds a key from the numbers of the arguments and so recurses
 * down the expression. Numbers are cached per value, so changing an instruction after it has been
 * numbered does not change its number. The bound function is separate and uses none of the table's
 * state.
 */
#include "shader_recompiler/ir/passes/srt_gvn_table.h"

#include <algorithm>
#include <optional>

#include "common/assert.h"

namespace Shader::Optimization {

using namespace IR;

SrtGvnTable::SrtGvnTable() {
    value_numbers.max_load_factor(1.0f);
    iv_to_vn.max_load_factor(1.0f);
}

u32 SrtGvnTable::GetValueNumber(const Value& value) {
    if (const auto it = value_numbers.find(value); it != value_numbers.end()) {
        return it->second;
    }
    if (Inst* const inst = value.TryInst()) {
        return ComputeInstValueNumber(inst);
    }
    const u32 number = next_num++;
    value_numbers.emplace(value, number);
    return number;
}

u32 SrtGvnTable::ComputeInstValueNumber(Inst* inst) {
    const Value key{inst};
    ASSERT(!value_numbers.contains(key));
    u32 number;
    if (IsArgHashInst(*inst)) {
        // Sharing a number treats two instructions as interchangeable, which would be wrong for
        // one with side effects.
        ASSERT(!inst->MayHaveSideEffects());
        const InstVector vector = MakeInstVector(*inst);
        if (const auto it = iv_to_vn.find(vector); it != iv_to_vn.end()) {
            number = it->second;
        } else {
            number = next_num++;
            iv_to_vn.emplace(vector, number);
        }
    } else {
        // Other opcodes, phis among them, get a fresh number without a look at their arguments.
        // This also ends the recursion in loops, where a phi can depend on itself.
        number = next_num++;
    }
    value_numbers.emplace(key, number);
    return number;
}

bool SrtGvnTable::IsArgHashInst(const Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::IAdd32:
    case Opcode::ISub32:
    case Opcode::IMul32:
    case Opcode::ShiftLeftLogical32:
    case Opcode::ShiftRightLogical32:
    case Opcode::BitwiseAnd32:
    case Opcode::BitwiseOr32:
    case Opcode::BitwiseXor32:
    case Opcode::BitFieldUExtract:
    case Opcode::BitwiseNot32:
    case Opcode::UMin32:
    case Opcode::UMax32:
    case Opcode::ReadConst:
    case Opcode::ReadConstBuffer:
    case Opcode::GetUserData:
    case Opcode::CompositeConstructU32x2:
        return true;
    default:
        return false;
    }
}

InstVector SrtGvnTable::MakeInstVector(const Inst& inst) {
    InstVector vector;
    vector.push_back(static_cast<u32>(inst.GetOpcode()));
    vector.push_back(inst.Flags<u32>());
    for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
        // Arguments keep their order, so a + b and b + a get different numbers; equal values may
        // be missed.
        vector.push_back(GetValueNumber(inst.Arg(i)));
    }
    return vector;
}

// Works in 64 bits and caps results at 2^32 - 1, so an operation that might wrap counts as
// unbounded. For ((x & 15) << 2) + 8 the bounds are 15, 60 and 68. Subtraction is left to the
// default, as it can wrap below zero.
u64 ReadConstIndexUpperBound(const Value& value, u32 depth) {
    constexpr u64 UNBOUNDED = 0xFFFFFFFFULL;
    const Inst* const inst = value.TryInst();
    if (inst == nullptr) {
        return value.Kind() == Type::U32 ? value.U32() : UNBOUNDED;
    }
    if (depth >= 32) {
        return UNBOUNDED;
    }
    const auto bound = [&](std::size_t i) {
        return ReadConstIndexUpperBound(inst->Arg(i), depth + 1);
    };
    const auto shift_amount = [&]() -> std::optional<u32> {
        const Value amount = inst->Arg(1);
        if (amount.Kind() == Type::U32 && amount.U32() <= 31) {
            return amount.U32();
        }
        return std::nullopt;
    };
    switch (inst->GetOpcode()) {
    case Opcode::IAdd32:
        return std::min(bound(0) + bound(1), UNBOUNDED);
    case Opcode::IMul32: {
        const u64 a = bound(0);
        const u64 b = bound(1);
        return a != 0 && b > UNBOUNDED / a ? UNBOUNDED : std::min(a * b, UNBOUNDED);
    }
    case Opcode::ShiftLeftLogical32: {
        const std::optional<u32> amount = shift_amount();
        return amount ? std::min(bound(0) << *amount, UNBOUNDED) : UNBOUNDED;
    }
    case Opcode::ShiftRightLogical32: {
        const std::optional<u32> amount = shift_amount();
        return amount ? bound(0) >> *amount : UNBOUNDED;
    }
    case Opcode::BitwiseAnd32:
    case Opcode::UMin32:
        return std::min(bound(0), bound(1));
    case Opcode::UMax32:
        return std::max(bound(0), bound(1));
    default:
        return UNBOUNDED;
    }
}

} // namespace Shader::Optimization
