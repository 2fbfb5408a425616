// Draws prepared ahead of the command processor: the state of one draw-preparation worker, and
// the record of one prepared draw that the command processor's thread validates and uses in
// place of a full key refresh.
#pragma once

#include <array>
#include <atomic>
#include <unordered_map>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/gpu_services.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_keys.h"

namespace Vulkan {

struct Program;

// One draw-preparation worker's state for the stage lookups. The private Infos are made the first
// time the worker meets a program or permutation and reused for later draws.
struct PrepWorker {
    struct Stage {
        const Program* program;
        const Shader::Info* info; // the permutation's own Info
        u64 hash;                 // the program hash
        Shader::HwStage hw_stage;
        VAddr pgm_base;
        const std::vector<u32>* flat; // the worker's flattened user data of the stage
    };

    std::unordered_map<const Program*, Shader::Info> lookup_infos;
    std::unordered_map<const Shader::Info*, Shader::Info> infos;
    boost::container::static_vector<Stage, Shader::NumLogicalStages> stages;
    bool failed = false;
};

struct PreparedStage {
    const Program* program;
    const Shader::Info* info;
    u64 hash;
    Shader::HwStage hw_stage;
    VAddr pgm_base;
    const u32* flat;
    u32 flat_size; // dwords
    // The stage's guest descriptors fetched ahead, one per resource, and the image hashes.
    const AmdGpu::Image* image_sharps = nullptr;
    const u64* image_hashes = nullptr;
    const AmdGpu::Sampler* sampler_sharps = nullptr;
    const AmdGpu::Buffer* buffer_sharps = nullptr;
    u32 num_images = 0;
    u32 num_samplers = 0;
    u32 num_buffers = 0;
};

// The hash of one image descriptor as its resource uses it (written, depth, array), the same for
// a prepared stage and for a descriptor fetched while binding.
u64 PreparedImageHash(const AmdGpu::Image& sharp, const Shader::ImageResource& res);

// The vertex input of a draw worked out ahead: one attribute, binding and guest descriptor per
// fetch-shader attribute, the buffers' merged guest ranges and, for each buffer with memory in
// attribute sequence, the position of its merged range. Not `valid` when an attribute's format
// has no host equivalent.
struct PreparedVertexInputs {
    struct Range {
        VAddr base;
        VAddr end;
    };

    const vk::VertexInputAttributeDescription2EXT* attributes = nullptr;
    const vk::VertexInputBindingDescription2EXT* bindings = nullptr;
    const AmdGpu::Buffer* buffers = nullptr;
    const u8* range_index = nullptr;
    const Range* ranges = nullptr;
    u32 count = 0;
    u32 num_ranges = 0;
    u64 buffers_hash = 0;
    bool valid = false;
};

struct PreparedDraw : AmdGpu::PreparedDraw {
    enum State : u32 {
        Pending = 0,
        Ready = 1,
        Unavailable = 2,
    };

    std::atomic<u32> state{Pending};
    u64 reg_checksum = 0;
    GraphicsPipelineKey key{};
    u32 num_stages = 0;
    std::array<PreparedStage, Shader::NumLogicalStages> stages{};
    PreparedVertexInputs vertex{};
};

} // namespace Vulkan
