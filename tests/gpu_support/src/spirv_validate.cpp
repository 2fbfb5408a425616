/*
 * Checks SPIR-V with the recompiler's own validator and turns its message text, empty for a valid
 * module, into a gtest result that adds the disassembly on failure.
 */
#include "gpu_support/spirv_validate.h"

#include <spirv-tools/libspirv.hpp>

#include "shader_recompiler/backend/spirv/spirv_validate.h"

namespace GpuTest {

std::string ValidateSpirv(std::span<const std::uint32_t> words) {
    // The renderer's own check: the harness enables the same features (uniformBufferStandardLayout).
    return Shader::Backend::SPIRV::ValidateModule(words);
}

std::string DisassembleSpirv(std::span<const std::uint32_t> words) {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::string text;
    std::string errors;
    // The consumer appends to `errors` by reference, so that string has to outlive the Disassemble
    // call.
    tools.SetMessageConsumer([&errors](spv_message_level_t, const char*, const spv_position_t&,
                                       const char* message) { errors += message; });
    if (!tools.Disassemble(words.data(), words.size(), &text,
                           SPV_BINARY_TO_TEXT_OPTION_NO_HEADER | SPV_BINARY_TO_TEXT_OPTION_FRIENDLY_NAMES)) {
        // Failure comes back as text, not as an exception, so a broken module cannot hide the
        // validator's messages in IsValidSpirv.
        return "(cannot disassemble: " + errors + ")";
    }
    return text;
}

::testing::AssertionResult IsValidSpirv(std::span<const std::uint32_t> words) {
    const std::string messages = ValidateSpirv(words);
    if (messages.empty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "SPIR-V validation failed:\n"
                                         << messages << "module:\n"
                                         << DisassembleSpirv(words);
}

} // namespace GpuTest
