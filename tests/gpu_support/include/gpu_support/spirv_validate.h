// In-process SPIR-V validation (SPIRV-Tools), for the Vulkan 1.3 environment.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <gtest/gtest.h>

namespace GpuTest {

// The validator's messages for the module, empty when it is valid.
std::string ValidateSpirv(std::span<const std::uint32_t> words);

// The module disassembled as text, for failure messages and for tests that look at the code.
std::string DisassembleSpirv(std::span<const std::uint32_t> words);

// For EXPECT_TRUE / ASSERT_TRUE: succeeds for a valid module, otherwise carries the validator's
// messages and the disassembly.
::testing::AssertionResult IsValidSpirv(std::span<const std::uint32_t> words);

} // namespace GpuTest
