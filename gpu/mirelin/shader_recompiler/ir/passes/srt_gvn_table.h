// Value numbers of resource-table address expressions: equal expressions get equal numbers, so
// that two loads of the same table dword count as one and a table is known by its address.
#pragma once

#include <unordered_map>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/value.h"

namespace Shader::Optimization {

// An instruction's shape: opcode, low 32 bits of its flags, then its arguments' numbers.
using InstVector = boost::container::small_vector<u32, 8>;

struct HashInstVector {
    std::size_t operator()(const InstVector& vector) const noexcept {
        u32 h = 0;
        for (const u32 x : vector) {
            h = x ^ (h + 0x9E3779B9U + (x << 6) + (x >> 2));
        }
        return h;
    }
};

class SrtGvnTable {
public:
    SrtGvnTable();

    [[nodiscard]] u32 GetValueNumber(const IR::Value& value);
    [[nodiscard]] u32 ComputeInstValueNumber(IR::Inst* inst);
    [[nodiscard]] static bool IsArgHashInst(const IR::Inst& inst);
    [[nodiscard]] InstVector MakeInstVector(const IR::Inst& inst);

private:
    std::unordered_map<IR::Value, u32> value_numbers;
    u32 next_num = 0;
    std::unordered_map<InstVector, u32, HashInstVector> iv_to_vn;
};

// The largest value a dword index can take; 2^32 - 1 when no bound is known.
[[nodiscard]] u64 ReadConstIndexUpperBound(const IR::Value& value, u32 depth = 0);

} // namespace Shader::Optimization
