/*
 * Runs SPIRV-Tools' validator on a module in memory. The target selects the environment and the
 * layout rules, and a message consumer gathers the diagnostics into the returned string while
 * Validate runs.
 */
#include "shader_recompiler/backend/spirv/spirv_validate.h"

#include <spirv-tools/libspirv.hpp>

namespace Shader::Backend::SPIRV {

std::string ValidateModule(std::span<const std::uint32_t> words, ValidationTarget target) {
    const bool renderer = target == ValidationTarget::Renderer;
    spvtools::SpirvTools tools{renderer ? SPV_ENV_VULKAN_1_3 : SPV_ENV_VULKAN_1_2};
    std::string messages;
    tools.SetMessageConsumer([&messages](spv_message_level_t, const char*, const spv_position_t& position,
                                         const char* message) {
        messages += "word ";
        messages += std::to_string(position.index);
        messages += ": ";
        messages += message;
        messages += '\n';
    });
    spvtools::ValidatorOptions options;
    // The renderer enables uniformBufferStandardLayout, so uniform blocks may use std430 offsets.
    options.SetUniformBufferStandardLayout(renderer);
    // A rejection without any message still needs some text, because callers take an empty string
    // as success.
    if (!tools.Validate(words.data(), words.size(), options) && messages.empty()) {
        messages = "module rejected without a message\n";
    }
    return messages;
}

} // namespace Shader::Backend::SPIRV
