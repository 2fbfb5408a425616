// One Vulkan graphics pipeline for one graphics key: what the key fixes at creation becomes
// pipeline state, the rest is dynamic state the rasterizer sets per draw. Rectangle and quad
// lists are drawn as patches through helper tessellation stages, and a helper fragment stage
// discards by emulated clip distances when the guest binds no pixel program.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_keys.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"

namespace Vulkan {

// Vertex-input records of one pipeline: at most one per fetch-shader attribute.
template <typename T>
using VertexInputs = boost::container::static_vector<T, 32>;

// The Vulkan stage bit of each logical stage, indexed by `Shader::SwStage`.
inline constexpr std::array<vk::ShaderStageFlagBits, Shader::NumLogicalStages>
    LogicalStageToStageBit{
        vk::ShaderStageFlagBits::eFragment,
        vk::ShaderStageFlagBits::eTessellationControl,
        vk::ShaderStageFlagBits::eTessellationEvaluation,
        vk::ShaderStageFlagBits::eVertex,
        vk::ShaderStageFlagBits::eGeometry,
        vk::ShaderStageFlagBits::eCompute,
    };

// What of the device decides the dynamic states of its graphics pipelines.
struct DynamicStateFeatures {
    bool depth_bounds = false;
    bool color_write_mask = false; // extended dynamic state 3 with its colour-write-mask feature
    bool vertex_input = false;     // dynamic vertex input

    static DynamicStateFeatures Of(const Instance& instance);
};

// The dynamic states of a graphics pipeline: the fixed list, then the ones the device allows.
// `static_vertex_bindings`: the pipeline lists vertex bindings of its own.
boost::container::static_vector<vk::DynamicState, 24> GraphicsDynamicStates(
    const DynamicStateFeatures& features, bool static_vertex_bindings);

class GraphicsPipeline : public Pipeline {
public:
    // What a construction from the guest's memory computes and the pipeline cache stores, so
    // that the same pipeline can be built again without it.
    struct SerializationSupport {
        VertexInputs<vk::VertexInputAttributeDescription> vertex_attributes;
        VertexInputs<vk::VertexInputBindingDescription> vertex_bindings;
        VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
        vk::PipelineMultisampleStateCreateInfo multisampling{};
        std::vector<u32> tcs;
        std::vector<u32> tes;
        std::vector<u32> fragment;
    };

    // `infos`, `runtime_infos` and `modules` are indexed by `Shader::SwStage`; a null Info is an
    // unused stage. Fresh (`preloading` false): `sdata` is empty and gets filled. Preloading:
    // `sdata` holds what a fresh construction of the same key produced, no buffer or
    // vertex-buffer descriptor is read, and a refused creation throws PipelineRefused with the
    // message a fresh one stops the process with (a fresh one throws it too when a refused
    // pipeline is to be thrown, `fresh_refusal`).
    GraphicsPipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                     const Shader::Profile& profile, const GraphicsPipelineKey& key,
                     vk::PipelineCache pipeline_cache,
                     std::span<const Shader::Info* const, Shader::NumLogicalStages> infos,
                     std::span<const Shader::RuntimeInfo, Shader::NumLogicalStages> runtime_infos,
                     std::optional<Shader::Gcn::FetchShaderData> fetch_shader,
                     std::span<const vk::ShaderModule, Shader::NumLogicalStages> modules,
                     SerializationSupport& sdata, bool preloading,
                     FreshRefusal fresh_refusal = FreshRefusal::Stop);
    ~GraphicsPipeline() override;

    const GraphicsPipelineKey& GetGraphicsKey() const {
        return key;
    }
    const std::optional<Shader::Gcn::FetchShaderData>& GetFetchShader() const {
        return fetch_shader;
    }

    // The vertex inputs of the fetch shader for the current draw: per attribute, its buffer
    // descriptor (read now), an attribute and a binding at the attribute's semantic, and its
    // divisor. Two forms: the plain Vulkan descriptions (divisors of per-instance bindings go to
    // `divisors`) and the second versions of the dynamic vertex-input command (each binding
    // carries its divisor). More than 32 attributes stop the process.
    template <typename Attribute, typename Binding>
    void GetVertexInputs(VertexInputs<Attribute>& attributes, VertexInputs<Binding>& bindings,
                         VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT>& divisors,
                         VertexInputs<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0,
                         u32 step_rate_1) const;

private:
    void BuildDescSetLayout(bool preloading);

    GraphicsPipelineKey key;
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
};

} // namespace Vulkan
