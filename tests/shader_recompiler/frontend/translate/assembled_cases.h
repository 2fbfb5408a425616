// GCN test programs assembled at build time by LLVM's AMDGPU assembler (an encoder written apart
// from our decoder). Each assembly file holds cases that begin at a label; a case runs to the next
// label. Branches to labels are resolved by the assembler.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shader_recompiler/frontend/instruction.h"

namespace GcnTest {

class AssembledCases {
public:
    // Loads "<name>.bin" (the code) and "<name>.sym" (the labels) from the assembled-cases folder.
    explicit AssembledCases(const std::string& name);

    // The words of a case; fails the test and returns nothing for an unknown label.
    [[nodiscard]] std::span<const std::uint32_t> Words(std::string_view label) const;
    // Byte offset of a case from the start of its file.
    [[nodiscard]] std::uint32_t Offset(std::string_view label) const;
    // The whole file's code.
    [[nodiscard]] std::span<const std::uint32_t> Code() const {
        return code;
    }

private:
    std::vector<std::uint32_t> code;
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>, std::less<>> cases; // dword range
};

// Decodes every instruction of the words (the decoder ends the process on code it refuses).
std::vector<Shader::Gcn::GcnInst> Decode(std::span<const std::uint32_t> words);

} // namespace GcnTest
