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

#include "common/assert.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_keys.h"
#include "video_core/renderer_vulkan/vk_serialization.h"

namespace Vulkan {

// The kind word of a pipeline key blob.
inline constexpr u32 PipelineKindGraphics = 0;
inline constexpr u32 PipelineKindCompute = 1;

// A fixed-capacity vector of at most 32 vertex inputs, stored inline: its memory image (all 32
// slots, then the count) is the stored layout.
template <typename T>
struct VertexInputs {
    static constexpr std::size_t capacity = 32;

    std::array<T, capacity> entries{};
    u64 count{};

    [[nodiscard]] std::size_t size() const noexcept { return static_cast<std::size_t>(count); }
    [[nodiscard]] bool empty() const noexcept { return count == 0; }
    [[nodiscard]] T* data() noexcept { return entries.data(); }
    [[nodiscard]] const T* data() const noexcept { return entries.data(); }
    [[nodiscard]] T* begin() noexcept { return entries.data(); }
    [[nodiscard]] T* end() noexcept { return entries.data() + count; }
    [[nodiscard]] const T* begin() const noexcept { return entries.data(); }
    [[nodiscard]] const T* end() const noexcept { return entries.data() + count; }
    [[nodiscard]] T& operator[](std::size_t i) noexcept { return entries[i]; }
    [[nodiscard]] const T& operator[](std::size_t i) const noexcept { return entries[i]; }
    T& push_back(const T& value) {
        ASSERT_MSG(count < capacity, "more than {} vertex inputs", capacity);
        entries[count] = value;
        return entries[count++];
    }
    void clear() noexcept { count = 0; }
};

// What a graphics pipeline stores so that it can be rebuilt from its key alone (the graphics
// pipeline's SerializationSupport).
struct GraphicsPipelineSerializationSupport {
    VertexInputs<vk::VertexInputAttributeDescription> vertex_attributes;
    VertexInputs<vk::VertexInputBindingDescription> vertex_bindings;
    VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
    vk::PipelineMultisampleStateCreateInfo multisampling{};
    std::vector<u32> tcs;
    std::vector<u32> tes;
    // The clip-distance discard shader. Not stored: a pipeline that has one is not registered.
    std::vector<u32> fragment;
};

// The compute pipeline's SerializationSupport: carries nothing and adds nothing to the blob.
struct ComputePipelineSerializationSupport {
    u32 unused{};
};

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
