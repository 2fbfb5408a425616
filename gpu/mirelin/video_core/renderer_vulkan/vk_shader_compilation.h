// One shader permutation compiled on a capture-pool worker: everything the worker needs, taken on
// the submitting thread, and what it produces. Shared between the pool task and the pipeline
// cache's pending list; the last owner destroys it.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/vk_async_compiler.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

struct AsyncShaderCompilation {
    AsyncShaderCompilation(const Shader::Info& info_, CompilerPool<Shader::Pools>* pool_cache_,
                           vk::Device device_)
        : info{info_}, pool_cache{pool_cache_}, device{device_} {}
    // The IR program first (its objects live in the pools), then the pools back to their cache,
    // then the module when no publisher took it.
    ~AsyncShaderCompilation();
    AsyncShaderCompilation(const AsyncShaderCompilation&) = delete;
    AsyncShaderCompilation& operator=(const AsyncShaderCompilation&) = delete;

    AsyncJob<std::shared_ptr<AsyncShaderCompilation>> job;
    Shader::Info info;
    Shader::RuntimeInfo runtime{};
    std::vector<u32> code;          // the guest program's words
    std::vector<u32> user_data;     // the stage's user data at submission
    std::vector<u32> geometry_code; // the geometry stage's copy shader
    std::vector<u32> binary;        // the SPIR-V result
    std::unique_ptr<Shader::Pools> pools;
    CompilerPool<Shader::Pools>* pool_cache = nullptr;
    std::optional<Shader::IR::Program> ir;
    Shader::StageSpecialization spec;
    Shader::Gcn::FetchShaderSnapshot fetch;
    Shader::Backend::Bindings binding{};
    vk::Device device{};
    vk::ShaderModule module{};
    std::size_t permutation = 0;
    bool initial = false; // the program's first compilation
};

} // namespace Vulkan
