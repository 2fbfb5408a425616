#include "video_core/renderer_vulkan/vk_program.h"

namespace Vulkan {

Program::Module::Module(vk::ShaderModule module_, Shader::StageSpecialization spec_,
                        std::unique_ptr<Shader::Info> info_)
    : Module{module_, std::move(spec_), std::move(info_), nullptr} {}

Program::Module::Module(vk::ShaderModule module_, Shader::StageSpecialization spec_,
                        std::unique_ptr<Shader::Info> info_,
                        std::unique_ptr<Shader::Info> template_)
    : module{module_}, spec{std::move(spec_)}, info_template{std::move(template_)} {
    if (!info_template) {
        info_template = std::make_unique<Shader::Info>(*info_);
    }
    info_template->user_data = {};
    info = std::move(info_);
}

void Program::AddPermut(vk::ShaderModule module, Shader::StageSpecialization spec,
                        std::unique_ptr<Shader::Info> module_info) {
    modules.emplace_back(module, std::move(spec), std::move(module_info));
}

void Program::InsertPermut(vk::ShaderModule module, Shader::StageSpecialization spec,
                           std::size_t perm_idx, std::unique_ptr<Shader::Info> module_info,
                           std::unique_ptr<Shader::Info> module_template) {
    if (modules.size() < perm_idx + 1) {
        modules.resize(perm_idx + 1);
    }
    modules[perm_idx] =
        Module{module, std::move(spec), std::move(module_info), std::move(module_template)};
}

std::size_t Program::NextPermutationSlot() const {
    for (std::size_t i = 0; i < modules.size(); ++i) {
        if (!modules[i].module) {
            return i;
        }
    }
    return modules.size();
}

} // namespace Vulkan
