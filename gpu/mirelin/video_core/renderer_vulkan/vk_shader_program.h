// One guest shader program with its permutations (one compiled module per distinct stage
// specialization), and the record of one shader compilation on a worker pool.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/vk_async_compiler.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

struct AsyncShaderCompilation;

struct Program {
    static constexpr size_t MaxPermutations = 8;

    struct Module {
        // Never destroyed by the Program; null in a placeholder.
        vk::ShaderModule module{};
        Shader::StageSpecialization spec{};
        std::unique_ptr<Shader::Info> info;
        // A copy of `info` whose user-data view is empty.
        std::unique_ptr<Shader::Info> info_template;
    };
    using ModuleList = boost::container::small_vector<Module, MaxPermutations>;

    explicit Program(const Shader::Info& info_) : info{info_} {}

    // Appends a permutation.
    void AddPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec,
                   std::unique_ptr<Shader::Info> module_info);
    // Puts a permutation at its stored index, growing the list with placeholders first.
    void InsertPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec, size_t index,
                      std::unique_ptr<Shader::Info> module_info);

    Shader::Info info;
    ModuleList modules;
    size_t last_used = 0;
    std::unique_ptr<Shader::Info> info_template;
    std::shared_ptr<AsyncShaderCompilation> pending;
    bool compilation_failed = false;
    std::vector<Shader::StageSpecialization> failed_permutations;
};

// One shader permutation compiled on a pool. Its IR lives in `pools`, which go back to
// `pool_cache` when the record ends; a module still held then is destroyed.
struct AsyncShaderCompilation {
    AsyncShaderCompilation(const Shader::Info& info_, Shader::RuntimeInfo runtime_)
        : info{info_}, runtime{runtime_} {}
    ~AsyncShaderCompilation();

    AsyncShaderCompilation(const AsyncShaderCompilation&) = delete;
    AsyncShaderCompilation& operator=(const AsyncShaderCompilation&) = delete;

    AsyncJob<std::shared_ptr<AsyncShaderCompilation>> job;
    Shader::Info info;
    Shader::RuntimeInfo runtime;
    std::vector<u32> code;
    std::vector<u32> user_data;
    std::vector<u32> geometry_code;
    std::vector<u32> binary;
    std::unique_ptr<Shader::Pools> pools;
    CompilerPool<Shader::Pools>* pool_cache = nullptr;
    std::optional<Shader::IR::Program> ir;
    Shader::StageSpecialization spec;
    Shader::Gcn::FetchShaderSnapshot fetch;
    Shader::Backend::Bindings binding{};
    vk::Device device{};
    vk::ShaderModule module{};
    size_t permutation = 0;
    bool initial = false;
};

} // namespace Vulkan
