/*
 * Loads an assembled GCN program with its label list and cuts the code into named cases. The
 * constructor reads the binary into dwords, then turns label addresses into dword ranges, each
 * ending where the next label starts. Words and Offset look up those ranges, and Decode turns a
 * span of words into instructions.
 */
#include "assembled_cases.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/decode.h"

namespace GcnTest {

AssembledCases::AssembledCases(const std::string& name) {
    const std::string base = std::string{GCN_ASSEMBLED_DIR} + "/" + name;
    std::ifstream bin{base + ".bin", std::ios::binary};
    EXPECT_TRUE(bin.is_open()) << base << ".bin";
    const std::vector<char> bytes{std::istreambuf_iterator<char>(bin), std::istreambuf_iterator<char>()};
    EXPECT_EQ(bytes.size() % 4, 0u) << base;
    code.resize(bytes.size() / 4);
    // The length comes from the dword count, so a trailing partial dword is left out and the copy
    // stays within code.
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(code.size() * 4),
              reinterpret_cast<char*>(code.data()));

    // llvm-nm -n: "<hex address> <kind> <name>", in address order.
    std::ifstream sym{base + ".sym"};
    EXPECT_TRUE(sym.is_open()) << base << ".sym";
    std::vector<std::pair<std::uint32_t, std::string>> labels;
    std::string line;
    while (std::getline(sym, line)) {
        std::istringstream fields{line};
        std::string address;
        std::string kind;
        std::string label;
        if (fields >> address >> kind >> label) {
            labels.emplace_back(static_cast<std::uint32_t>(std::stoul(address, nullptr, 16)), label);
        }
    }
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // Relies on ascending addresses. With labels at 0x0 and 0x8 in 16 bytes of code, the
        // ranges become {0, 2} and {2, 4}.
        const std::uint32_t end = i + 1 < labels.size() ? labels[i + 1].first
                                                        : static_cast<std::uint32_t>(code.size() * 4);
        cases[labels[i].second] = {labels[i].first / 4, end / 4};
    }
}

std::span<const std::uint32_t> AssembledCases::Words(std::string_view label) const {
    const auto it = cases.find(label);
    if (it == cases.end()) {
        ADD_FAILURE() << "no case " << label;
        return {};
    }
    // The span points into code, so it must not outlive this object.
    return std::span<const std::uint32_t>{code}.subspan(it->second.first, it->second.second - it->second.first);
}

std::uint32_t AssembledCases::Offset(std::string_view label) const {
    const auto it = cases.find(label);
    if (it == cases.end()) {
        ADD_FAILURE() << "no case " << label;
        return 0;
    }
    return it->second.first * 4;
}

std::vector<Shader::Gcn::GcnInst> Decode(std::span<const std::uint32_t> words) {
    Shader::Gcn::GcnDecodeContext decoder;
    Shader::Gcn::GcnCodeSlice slice{words};
    std::vector<Shader::Gcn::GcnInst> out;
    while (!slice.atEnd()) {
        // Each call advances the slice past one instruction, literal included, which is what ends
        // the loop.
        out.push_back(decoder.decodeInstruction(slice));
    }
    return out;
}

} // namespace GcnTest
