// The pipeline key blob: one compute or graphics pipeline key with the data needed to rebuild the
// pipeline without the guest's memory (vertex input, multisample state, generated tessellation
// shaders), and its checked reading.
//
// A key blob comes from the user's folder: every key field is checked against what a key refresh
// can make (known formats, counts, sample counts, enumerations, zero bits), the vertex lists
// against their capacity and formats, the multisample state against its structure type with no
// pointers, and stored SPIR-V against the module word walk. A blob that fails is rejected whole.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_keys.h"
#include "video_core/renderer_vulkan/vk_serialization.h"

namespace Vulkan {

// The kind word of a pipeline key blob.
inline constexpr u32 PipelineKindGraphics = 0;
inline constexpr u32 PipelineKindCompute = 1;

// What a graphics pipeline stores so that it can be rebuilt from its key alone. Its discard
// fragment shader is not stored: a pipeline that has one is not registered.
using GraphicsPipelineSerializationSupport = GraphicsPipeline::SerializationSupport;
// What a compute pipeline stores: nothing.
using ComputePipelineSerializationSupport = ComputePipeline::SerializationSupport;

// "c_{:#018x}" of the key's value; "g_{:#018x}" of the graphics key's hash.
[[nodiscard]] std::string ComputePipelineKeyName(const ComputePipelineKey& key);
[[nodiscard]] std::string GraphicsPipelineKeyName(u64 key_hash);

// Write the pipeline key blob; nothing when the store is not opened. A graphics pipeline whose
// rebuild data holds a discard fragment shader is not stored (the blob cannot carry it, and a
// rebuilt pipeline would lose the discard): it is compiled again when first needed.
void RegisterPipelineData(const ComputePipelineKey& key,
                          const ComputePipelineSerializationSupport& data);
void RegisterPipelineData(const GraphicsPipelineKey& key, u64 key_hash,
                          const GraphicsPipelineSerializationSupport& data);

// Reads the version and kind words of a pipeline key blob. False without a message for another
// format version; false with the critical line for a cut blob or an unknown kind.
bool ReadPipelineKeyHeader(Serialization::Archive& archive, u32& kind);

// A pipeline key blob as the warm-ups read it. `stage_hashes` names the metadata blob of each
// software stage (a compute key's stage is in slot 0), or 0 for none.
struct StoredPipelineKey {
    bool compute = false;
    ComputePipelineKey compute_key{};
    GraphicsPipelineKey graphics_key{};
    GraphicsPipelineSerializationSupport sdata{};
    std::array<u64, Shader::NumLogicalStages> stage_hashes{};
};

// Reads the rest of a pipeline key blob whose header gave `kind`: the key and the rebuild data,
// with `vertex_format_supported` as for the rebuild data. Besides their own checks, a graphics
// key must have a vertex stage, and a rectangle or quad list without tessellation stages of its
// own must carry the helper stages it is drawn through. False (with the critical line) otherwise;
// `out` is then left as it was.
bool ReadStoredPipelineKey(Serialization::Archive& archive, u32 kind, StoredPipelineKey& out,
                           const std::function<bool(vk::Format)>& vertex_format_supported);

namespace Detail {
[[nodiscard]] std::vector<u8> BuildPipelineKeyBlob(const ComputePipelineKey& key,
                                                   const ComputePipelineSerializationSupport& data);
[[nodiscard]] std::vector<u8> BuildPipelineKeyBlob(const GraphicsPipelineKey& key,
                                                   const GraphicsPipelineSerializationSupport& data);
// Whether a Vulkan format is one that the guest format table can produce.
[[nodiscard]] bool IsKnownSurfaceFormat(vk::Format format);
} // namespace Detail

} // namespace Vulkan

namespace Serialization {

void Serialize(Archive& archive, const Vulkan::ComputePipelineKey& key);
bool Deserialize(Archive& archive, Vulkan::ComputePipelineKey& key);

// The key's 352 bytes. Reading checks every field against what a key refresh makes.
void Serialize(Archive& archive, const Vulkan::GraphicsPipelineKey& key);
bool Deserialize(Archive& archive, Vulkan::GraphicsPipelineKey& key);

void Serialize(Archive& archive, const Vulkan::ComputePipelineSerializationSupport& data);
bool Deserialize(Archive& archive, Vulkan::ComputePipelineSerializationSupport& data);

// `fragment` is neither written nor read (a read leaves it empty). `vertex_format_supported`,
// when given, must accept every stored vertex attribute format (the device's vertex-buffer
// formats); the formats must be known surface formats in any case.
void Serialize(Archive& archive, const Vulkan::GraphicsPipelineSerializationSupport& data);
bool Deserialize(Archive& archive, Vulkan::GraphicsPipelineSerializationSupport& data,
                 const std::function<bool(vk::Format)>& vertex_format_supported = {});

} // namespace Serialization
