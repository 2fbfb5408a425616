/*
 * Stores compiled shader modules in a program's permutation list, by appending or at a fixed
 * index, and gives back what a finished compilation record still holds.
 */
#include "video_core/renderer_vulkan/vk_shader_program.h"

namespace Vulkan {

namespace {

Program::Module MakeModule(vk::ShaderModule module, Shader::StageSpecialization&& spec,
                           std::unique_ptr<Shader::Info> module_info) {
    Program::Module made;
    made.module = module;
    // Copied before module_info is moved from below.
    made.info_template = std::make_unique<Shader::Info>(*module_info);
    made.info_template->user_data = {};
    made.spec = std::move(spec);
    made.info = std::move(module_info);
    return made;
}

} // namespace

void Program::AddPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec,
                        std::unique_ptr<Shader::Info> module_info) {
    modules.push_back(MakeModule(module, std::move(spec), std::move(module_info)));
}

// Inserting at index 3 of an empty list leaves placeholders at 0 to 2; an entry already at the
// index is replaced.
void Program::InsertPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec,
                           size_t index, std::unique_ptr<Shader::Info> module_info) {
    if (modules.size() < index + 1) {
        modules.resize(index + 1);
    }
    modules[index] = MakeModule(module, std::move(spec), std::move(module_info));
}

AsyncShaderCompilation::~AsyncShaderCompilation() {
    ir.reset(); // its objects live in the pools
    if (pools) {
        if (pool_cache != nullptr) {
            pool_cache->Recycle(std::move(pools));
        }
        // Frees the pools when there is no cache to take them.
        pools.reset();
    }
    if (module) {
        device.destroyShaderModule(module);
    }
}

} // namespace Vulkan
