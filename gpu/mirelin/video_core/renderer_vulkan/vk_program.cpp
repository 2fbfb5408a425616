/*
 * Keeps a program's shader permutations in a vector indexed by permutation number, where slots can
 * be filled out of order and a null module handle marks a free one.
 */
#include "video_core/renderer_vulkan/vk_program.h"

namespace Vulkan {

Program::Module::Module(vk::ShaderModule module_, Shader::StageSpecialization spec_,
                        std::unique_ptr<Shader::Info> info_)
    : Module{module_, std::move(spec_), std::move(info_), Template::Now} {}

Program::Module::Module(vk::ShaderModule module_, Shader::StageSpecialization spec_,
                        std::unique_ptr<Shader::Info> info_, Template when)
    : module{module_}, spec{std::move(spec_)}, info{std::move(info_)} {
    if (when == Template::Now) {
        MakeTemplate();
    }
}

void Program::Module::MakeTemplate() {
    // Repeated calls are harmless: the first template is kept, and without info there is nothing
    // to copy.
    if (info_template || !info) {
        return;
    }
    info_template = std::make_unique<Shader::Info>(*info);
    info_template->user_data = {};
}

void Program::AddPermut(vk::ShaderModule module, Shader::StageSpecialization spec,
                        std::unique_ptr<Shader::Info> module_info) {
    modules.emplace_back(module, std::move(spec), std::move(module_info));
}

void Program::InsertPermut(vk::ShaderModule module, Shader::StageSpecialization spec,
                           std::size_t perm_idx, std::unique_ptr<Shader::Info> module_info,
                           Template when) {
    if (modules.size() < perm_idx + 1) {
        // With 2 entries and perm_idx 4 the size becomes 5, leaving slots 2 and 3
        // default-constructed until they are filled.
        modules.resize(perm_idx + 1);
    }
    modules[perm_idx] = Module{module, std::move(spec), std::move(module_info), when};
}

// The lowest gap is taken first; with no gap the result is the size, which makes InsertPermut grow
// by one.
std::size_t Program::NextPermutationSlot() const {
    for (std::size_t i = 0; i < modules.size(); ++i) {
        if (!modules[i].module) {
            return i;
        }
    }
    return modules.size();
}

} // namespace Vulkan
