// One guest shader program of the pipeline cache: its information record and its compiled
// permutations, each with the specialization it was compiled for.
#pragma once

#include <memory>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/info.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

struct AsyncShaderCompilation;

struct Program {
    // Permutations kept inside the program itself; more are allocated. Most programs have one
    // or two, and a program restored from the cache should not carry room for eight.
    static constexpr std::size_t InlinePermutations = 2;

    // When a permutation's template is made: with the permutation, or by the first lookup that
    // uses it (a stored permutation: most are not used early, and the restore copies less).
    enum class Template { Now, OnFirstUse };

    struct Module {
        // Not owned: the program never destroys its modules.
        vk::ShaderModule module{};
        Shader::StageSpecialization spec{};
        std::unique_ptr<Shader::Info> info;
        // A copy of `info` without its user-data view, which the draw-preparation workers copy.
        // Null until the first lookup that uses the permutation when it was made OnFirstUse: the
        // GPU thread makes it then (MakeTemplate, under the program map's lock), and a worker
        // that finds none leaves the lookup to the GPU thread.
        std::unique_ptr<Shader::Info> info_template;
        // An empty slot whose stored permutation was refused: the permutation translated again
        // takes it, so that it is stored again under the same names.
        bool retired = false;

        Module() = default;
        Module(vk::ShaderModule module_, Shader::StageSpecialization spec_,
               std::unique_ptr<Shader::Info> info_);
        Module(vk::ShaderModule module_, Shader::StageSpecialization spec_,
               std::unique_ptr<Shader::Info> info_, Template when);

        // Makes the template from `info` when there is none yet.
        void MakeTemplate();
    };
    using ModuleList = boost::container::small_vector<Module, InlinePermutations>;

    explicit Program(const Shader::Info& info_) : info{info_} {}
    // With its record made in place.
    Program(Shader::HwStage hw_stage, Shader::SwStage sw_stage, const Shader::ShaderParams& params)
        : info{hw_stage, sw_stage, params} {}

    // Appends a permutation.
    void AddPermut(vk::ShaderModule module, Shader::StageSpecialization spec,
                   std::unique_ptr<Shader::Info> module_info);
    // Puts a permutation at its stored index, filling the gaps before it with placeholders
    // (modules whose specialization equals nothing).
    void InsertPermut(vk::ShaderModule module, Shader::StageSpecialization spec,
                      std::size_t perm_idx, std::unique_ptr<Shader::Info> module_info,
                      Template when = Template::Now);
    // The slot of the next new permutation: the first one without a module (a stored permutation
    // that was not restored, or a retired one), else the end of the list. The permutation
    // compiled there is stored again under that slot's names, over the refused files.
    std::size_t NextPermutationSlot() const;

    Shader::Info info;
    ModuleList modules;
    std::size_t last_used = 0;
    std::unique_ptr<Shader::Info> info_template;
    std::shared_ptr<AsyncShaderCompilation> pending;
    bool compilation_failed = false;
    std::vector<Shader::StageSpecialization> failed_permutations;
};

} // namespace Vulkan
