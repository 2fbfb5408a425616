/*
 * Turns the keys and support data of compute and graphics pipelines into cache blobs and reads
 * them back. A blob holds the format version, the pipeline kind, the key and then the support
 * data, and must be read in that order: ReadPipelineKeyHeader first, then the Deserialize
 * overloads of the kind it found. Graphics records are stored as raw memory images, so their
 * layout is part of the format and is pinned by assertions. What is read back from them is range
 * checked, and the caller's graphics objects are assigned only after every check has passed.
 * Saving does nothing while the storage is not open.
 */
#include "video_core/renderer_vulkan/vk_pipeline_records.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_cache_records.h"

namespace Vulkan {

namespace {

using Support = GraphicsPipelineSerializationSupport;

// Stored layouts that are raw images of records in memory.
static_assert(sizeof(vk::VertexInputAttributeDescription) == 16);
static_assert(sizeof(vk::VertexInputBindingDescription) == 12);
static_assert(sizeof(vk::VertexInputBindingDivisorDescriptionEXT) == 8);

// A vertex list as stored: all 32 slots (those past the count zero), then the count.
template <typename T>
struct StoredInputs {
    static constexpr std::size_t capacity = 32;
    // Zero-initialised so that the slots past the count have fixed bytes in the blob.
    std::array<T, capacity> entries{};
    u64 count{};
};
// 32 entries of 16, 12 or 8 bytes plus the 8-byte count: 512 + 8 = 520, 384 + 8 = 392 and 256 + 8
// = 264. The offset checks below show that no padding lies between the entries and the count.
static_assert(sizeof(StoredInputs<vk::VertexInputAttributeDescription>) == 520);
static_assert(sizeof(StoredInputs<vk::VertexInputBindingDescription>) == 392);
static_assert(sizeof(StoredInputs<vk::VertexInputBindingDivisorDescriptionEXT>) == 264);
static_assert(offsetof(StoredInputs<vk::VertexInputAttributeDescription>, count) == 512);
static_assert(offsetof(StoredInputs<vk::VertexInputBindingDescription>, count) == 384);
static_assert(offsetof(StoredInputs<vk::VertexInputBindingDivisorDescriptionEXT>, count) == 256);
static_assert(std::is_trivially_copyable_v<StoredInputs<vk::VertexInputAttributeDescription>>);
// WriteInputs copies a whole vertex list into the entries without a bounds check, which holds only
// while both capacities are equal.
static_assert(StoredInputs<int>::capacity == VertexInputs<int>::static_capacity);

// The multisample state as the Vulkan API lays it out on 64-bit hosts.
using Multisample = VkPipelineMultisampleStateCreateInfo;
static_assert(sizeof(vk::PipelineMultisampleStateCreateInfo) == 48);
static_assert(sizeof(Multisample) == 48);
// The record goes into the blob as it lies in memory, so a moved field would make existing blobs
// read wrongly.
static_assert(offsetof(Multisample, sType) == 0);
static_assert(offsetof(Multisample, pNext) == 8);
static_assert(offsetof(Multisample, flags) == 16);
static_assert(offsetof(Multisample, rasterizationSamples) == 20);
static_assert(offsetof(Multisample, sampleShadingEnable) == 24);
static_assert(offsetof(Multisample, minSampleShading) == 28);
static_assert(offsetof(Multisample, pSampleMask) == 32);
static_assert(offsetof(Multisample, alphaToCoverageEnable) == 40);
static_assert(offsetof(Multisample, alphaToOneEnable) == 44);
static_assert(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO == 24);

constexpr u32 MaxSamples = 64;
// The most control points a guest patch has.
constexpr u32 MaxPatchControlPoints = 32;

// Accepts the powers of two from 1 to 64. Zero fails, and so does 6, which has two bits set.
bool IsSampleCount(u32 value) {
    return value != 0 && value <= MaxSamples && std::has_single_bit(value);
}

// Of the values up to 7, only 2 and 3 are refused.
bool IsSwizzle(u8 value) {
    return value == 0 || value == 1 || (value >= 4 && value <= 7);
}

// Primitive types that have a host topology.
bool IsPipelinePrimitive(u32 value) {
    // The value comes from stored bits and may match no enumerator; the default branch refuses
    // those too.
    switch (static_cast<AmdGpu::PrimitiveType>(value)) {
    case AmdGpu::PrimitiveType::PointList:
    case AmdGpu::PrimitiveType::LineList:
    case AmdGpu::PrimitiveType::LineStrip:
    case AmdGpu::PrimitiveType::TriangleList:
    case AmdGpu::PrimitiveType::TriangleFan:
    case AmdGpu::PrimitiveType::TriangleStrip:
    case AmdGpu::PrimitiveType::PatchPrimitive:
    case AmdGpu::PrimitiveType::AdjLineList:
    case AmdGpu::PrimitiveType::AdjLineStrip:
    case AmdGpu::PrimitiveType::AdjTriangleList:
    case AmdGpu::PrimitiveType::AdjTriangleStrip:
    case AmdGpu::PrimitiveType::RectList:
    case AmdGpu::PrimitiveType::QuadList:
    case AmdGpu::PrimitiveType::QuadStrip:
    case AmdGpu::PrimitiveType::Polygon:
        return true;
    default:
        return false;
    }
}

// Empty when the key could have been made by a key refresh, else what is wrong with it.
std::string CheckGraphicsKey(const GraphicsPipelineKey& key) {
    // The stage array is shared with compute, so a graphics key has a slot that must stay zero.
    if (key.stage_hashes[static_cast<std::size_t>(Shader::SwStage::Compute)] != 0) {
        return "compute stage hash in a graphics key";
    }
    // Undefined is accepted here as a slot without a format, whereas CheckSupport refuses it for
    // an attribute that is listed.
    for (std::size_t i = 0; i < key.vertex_buffer_formats.size(); ++i) {
        const vk::Format format = key.vertex_buffer_formats[i];
        if (format != vk::Format::eUndefined && !Detail::IsKnownSurfaceFormat(format)) {
            return fmt::format("vertex buffer format {} of attribute {}",
                               static_cast<u32>(format), i);
        }
    }
    if (key.num_color_attachments > GraphicsPipelineKey::NumColorBuffers) {
        return fmt::format("{} colour attachments", key.num_color_attachments);
    }
    for (u32 i = 0; i < GraphicsPipelineKey::NumColorBuffers; ++i) {
        // The slot is examined as eight raw bytes: a packed 32-bit word, then four swizzle bytes.
        std::array<u8, 8> raw;
        std::memcpy(raw.data(), &key.color_buffers[i], raw.size());
        u32 word;
        std::memcpy(&word, raw.data(), sizeof(word));
        // An all-zero slot is accepted as it stands, before a format is decoded from it.
        if (std::ranges::all_of(raw, [](u8 b) { return b == 0; })) {
            continue;
        }
        // Bits 0 to 5 hold the data format, 6 to 9 the number format and 13 to 16 the export
        // format; bits from 17 up must be zero. For example, 0x200A gives data format 10, number
        // format 0 and export format 1. The format pair must also convert to a host format.
        const auto data_format = static_cast<AmdGpu::DataFormat>(word & 0x3F);
        const auto num_format = static_cast<AmdGpu::NumberFormat>((word >> 6) & 0xF);
        const u32 export_format = (word >> 13) & 0xF;
        if ((word >> 17) != 0 || export_format > static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32) ||
            LiverpoolToVK::TrySurfaceFormat(data_format, num_format) == vk::Format::eUndefined ||
            !std::all_of(raw.begin() + 4, raw.end(), IsSwizzle)) {
            return fmt::format("colour buffer {}", i);
        }
    }
    for (u32 i = 0; i < GraphicsPipelineKey::NumColorBuffers; ++i) {
        if (static_cast<u32>(key.write_masks[i]) > 0xF) {
            return fmt::format("write mask of slot {}", i);
        }
        // Zero samples are allowed for a colour slot, unlike the two counts of the whole pipeline
        // checked further down.
        if (key.color_samples[i] != 0 && !IsSampleCount(key.color_samples[i])) {
            return fmt::format("{} samples of colour buffer {}", key.color_samples[i], i);
        }
    }
    for (u32 i = 0; i < GraphicsPipelineKey::NumColorBuffers; ++i) {
        // The colour factors and function are converted whenever the slot is drawn to (0 is
        // Zero, Zero, Add), the alpha ones when the register separates them.
        const AmdGpu::BlendControl control = key.blend_controls[i];
        // The alpha fields count only when this bit is set, so leftover values in them do not
        // refuse a key that ignores them.
        const bool separate = control.separate_alpha_blend.Value() != 0;
        if (!LiverpoolToVK::TryBlendFactor(control.color_src_factor) ||
            !LiverpoolToVK::TryBlendFactor(control.color_dst_factor) ||
            !LiverpoolToVK::TryBlendOp(control.color_func) ||
            (separate && (!LiverpoolToVK::TryBlendFactor(control.alpha_src_factor) ||
                          !LiverpoolToVK::TryBlendFactor(control.alpha_dst_factor) ||
                          !LiverpoolToVK::TryBlendOp(control.alpha_func)))) {
            return fmt::format("blend control {:#x} of slot {}", control.raw, i);
        }
    }
    if (!LiverpoolToVK::TryLogicOp(key.logic_op)) {
        return fmt::format("logic op {:#x}", static_cast<u32>(key.logic_op));
    }
    if (key.patch_control_points > MaxPatchControlPoints) {
        return fmt::format("{} patch control points", key.patch_control_points);
    }
    if (!IsSampleCount(key.num_samples) || !IsSampleCount(key.depth_samples)) {
        return fmt::format("sample counts {} and {}", key.num_samples, key.depth_samples);
    }
    if (key.reserved0 != std::array<u8, 2>{} || key.reserved1 != 0 || key.motion_vectors != 0 ||
        key.mrt_mask > 0xFF) {
        return "bits that a key never sets";
    }
    // The low two bits may be 0, 1 or 3, bits 2 and 3 are free, and the rest must be zero. So 0x0B
    // passes, 0x06 fails because its low bits are 2, and 0x12 fails because bit 4 is set.
    const u32 z_format = key.depth.raw & 3;
    if ((key.depth.raw >> 4) != 0 || z_format == 2) {
        return fmt::format("depth word {:#x}", key.depth.raw);
    }
    // Bits 0 to 4 are the primitive type, bits 5 and 6 a field of at most 2, bits 7 to 9 are free,
    // and higher bits must be zero. For example, 0x64 has 3 in bits 5 and 6 and is refused
    // whatever its primitive type.
    const u32 raster = key.raster.raw;
    if ((raster >> 10) != 0 || !IsPipelinePrimitive(raster & 0x1F) || ((raster >> 5) & 3) > 2) {
        return fmt::format("raster word {:#x}", raster);
    }
    return {};
}

// Stores a list at a fixed size whatever its length: three attributes fill 48 bytes, the next 464
// stay zero, and the count of 3 ends the 520-byte record.
template <typename T>
void WriteInputs(Serialization::Writer& writer, const VertexInputs<T>& inputs) {
    StoredInputs<T> stored;
    std::ranges::copy(inputs, stored.entries.begin());
    stored.count = inputs.size();
    writer.Write(stored);
}

template <typename T>
bool ReadInputs(Serialization::Reader& reader, VertexInputs<T>& inputs, std::string_view name) {
    StoredInputs<T> read;
    if (!reader.Read(read)) {
        return false;
    }
    // The count must be checked before it serves as an iterator offset: 32 takes the full array,
    // while 33 would read past its end. Slots past the count are ignored.
    if (read.count > StoredInputs<T>::capacity) {
        return reader.Fail(fmt::format("{} {}", read.count, name));
    }
    inputs.assign(read.entries.begin(), read.entries.begin() + read.count);
    return true;
}

// Returns an empty string when the data is acceptable, else the reason. The format callback may be
// empty, in which case formats are checked only against the known table.
std::string CheckSupport(const Support& data,
                         const std::function<bool(vk::Format)>& vertex_format_supported) {
    constexpr u32 MaxBinding = StoredInputs<vk::VertexInputBindingDescription>::capacity;
    for (const auto& attribute : data.vertex_attributes) {
        // The known-format test comes before the callback, so the callback is asked only about
        // formats in the table.
        if (attribute.location >= MaxBinding || attribute.binding >= MaxBinding ||
            !Detail::IsKnownSurfaceFormat(attribute.format) ||
            (vertex_format_supported && !vertex_format_supported(attribute.format))) {
            return fmt::format("vertex attribute at location {}", attribute.location);
        }
    }
    for (const auto& binding : data.vertex_bindings) {
        if (binding.binding >= MaxBinding ||
            static_cast<u32>(binding.inputRate) > static_cast<u32>(vk::VertexInputRate::eInstance)) {
            return fmt::format("vertex binding {}", binding.binding);
        }
    }
    for (const auto& divisor : data.divisors) {
        if (divisor.binding >= MaxBinding) {
            return fmt::format("divisor of binding {}", divisor.binding);
        }
    }
    // Copied into the C structure so that enums and booleans can be compared as plain numbers.
    Multisample ms;
    std::memcpy(&ms, &data.multisampling, sizeof(ms));
    // A stored pointer would mean nothing in this process, and Vulkan would follow it when
    // creating the pipeline.
    if (ms.sType != VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO ||
        ms.pNext != nullptr || ms.pSampleMask != nullptr) {
        return "multisample state with another structure type or a pointer";
    }
    // The shading range is tested as a negated conjunction so that NaN, which fails both
    // comparisons, is refused as well.
    if (ms.flags != 0 || !IsSampleCount(ms.rasterizationSamples) || ms.sampleShadingEnable > 1 ||
        ms.alphaToCoverageEnable > 1 || ms.alphaToOneEnable > 1 ||
        !(ms.minSampleShading >= 0.0f && ms.minSampleShading <= 1.0f)) {
        return "multisample state";
    }
    return {};
}

// Tries all 64 × 16 = 1024 pairs that the 6-bit and 4-bit format fields of a key can express, and
// collects the host formats they convert to.
std::vector<u32> KnownSurfaceFormats() {
    std::vector<u32> formats;
    for (u32 data = 0; data < 64; ++data) {
        for (u32 number = 0; number < 16; ++number) {
            const vk::Format format =
                LiverpoolToVK::TrySurfaceFormat(static_cast<AmdGpu::DataFormat>(data),
                                                static_cast<AmdGpu::NumberFormat>(number));
            if (format != vk::Format::eUndefined) {
                formats.push_back(static_cast<u32>(format));
            }
        }
    }
    // Sorting serves twice: std::unique drops only adjacent duplicates, and IsKnownSurfaceFormat
    // does a binary search.
    std::ranges::sort(formats);
    formats.erase(std::unique(formats.begin(), formats.end()), formats.end());
    return formats;
}

void SaveKeyBlob(std::string_view name, std::vector<u8>&& blob) {
    auto& store = Storage::DataBase::Instance();
    if (!store.IsOpened()) {
        return;
    }
    store.Save(Storage::BlobType::PipelineKey, name, std::move(blob));
}

} // namespace

namespace Detail {

// The table is built on the first call and then reused; initialising a local static is thread-safe
// in C++. Undefined is left out of the table, so it gives false.
bool IsKnownSurfaceFormat(vk::Format format) {
    static const std::vector<u32> known = KnownSurfaceFormats();
    return std::ranges::binary_search(known, static_cast<u32>(format));
}

std::vector<u8> BuildPipelineKeyBlob(const ComputePipelineKey& key,
                                     const ComputePipelineSerializationSupport& data) {
    Serialization::Archive archive;
    Serialization::Writer writer{archive};
    writer.Write(PipelineKeyFormatVersion);
    writer.Write(PipelineKindCompute);
    Serialization::Serialize(archive, key);
    Serialization::Serialize(archive, data);
    // The explicit move is needed because returning a member of a local object would otherwise
    // copy it.
    return std::move(archive.container);
}

std::vector<u8> BuildPipelineKeyBlob(const GraphicsPipelineKey& key,
                                     const GraphicsPipelineSerializationSupport& data) {
    Serialization::Archive archive;
    Serialization::Writer writer{archive};
    writer.Write(PipelineKeyFormatVersion);
    // The kind word lets a reader choose the right key type before it reads the key.
    writer.Write(PipelineKindGraphics);
    Serialization::Serialize(archive, key);
    Serialization::Serialize(archive, data);
    return std::move(archive.container);
}

} // namespace Detail

// The width of 18 includes the "0x", leaving 16 digits: the value 0x1234 gives
// "c_0x0000000000001234". The prefix keeps a compute key apart from a graphics key with the same
// number.
std::string ComputePipelineKeyName(const ComputePipelineKey& key) {
    return fmt::format("c_{:#018x}", key.value);
}

std::string GraphicsPipelineKeyName(u64 key_hash) {
    return fmt::format("g_{:#018x}", key_hash);
}

void RegisterPipelineData(const ComputePipelineKey& key,
                          const ComputePipelineSerializationSupport& data) {
    SaveKeyBlob(ComputePipelineKeyName(key), Detail::BuildPipelineKeyBlob(key, data));
}

void RegisterPipelineData(const GraphicsPipelineKey& key, u64 key_hash,
                          const GraphicsPipelineSerializationSupport& data) {
    // Only the tcs and tes words are serialized, so a pipeline with fragment words could not be
    // restored from its blob and is not saved.
    if (!data.fragment.empty()) {
        return;
    }
    SaveKeyBlob(GraphicsPipelineKeyName(key_hash), Detail::BuildPipelineKeyBlob(key, data));
}

// Sets `kind` only on success. Another version simply gives false, while an unknown kind is also
// reported through the reader.
bool ReadPipelineKeyHeader(Serialization::Archive& archive, u32& kind) {
    Serialization::Reader reader{archive};
    u32 version = 0;
    if (!reader.Read(version) || version != PipelineKeyFormatVersion) {
        return false;
    }
    u32 read_kind = 0;
    if (!reader.Read(read_kind)) {
        return false;
    }
    if (read_kind != PipelineKindGraphics && read_kind != PipelineKindCompute) {
        return reader.Fail(fmt::format("pipeline kind {}", read_kind));
    }
    kind = read_kind;
    return true;
}

} // namespace Vulkan

namespace Serialization {

void Serialize(Archive& archive, const Vulkan::ComputePipelineKey& key) {
    Writer{archive}.Write(key.value);
}

bool Deserialize(Archive& archive, Vulkan::ComputePipelineKey& key) {
    return Reader{archive}.Read(key.value);
}

// Writes the whole key as one memory image, so adding, moving or resizing a field changes the
// stored format and calls for a new PipelineKeyFormatVersion.
void Serialize(Archive& archive, const Vulkan::GraphicsPipelineKey& key) {
    Writer{archive}.Write(key);
}

bool Deserialize(Archive& archive, Vulkan::GraphicsPipelineKey& key) {
    Reader reader{archive};
    // Read into a local first, so the caller's key keeps its value when reading or checking fails.
    Vulkan::GraphicsPipelineKey read;
    if (!reader.Read(read)) {
        return false;
    }
    if (std::string why = Vulkan::CheckGraphicsKey(read); !why.empty()) {
        return reader.Fail(why);
    }
    key = read;
    return true;
}

void Serialize(Archive& archive, const Vulkan::ComputePipelineSerializationSupport& data) {}

// Nothing is stored for compute support data, so this only resets it and passes on whether an
// earlier read of the archive failed.
bool Deserialize(Archive& archive, Vulkan::ComputePipelineSerializationSupport& data) {
    data = {};
    return !archive.failed;
}

// The order here must match Deserialize below. The fixed part takes 520 + 392 + 264 + 48 = 1224
// bytes, followed by the two word sequences.
void Serialize(Archive& archive, const Vulkan::GraphicsPipelineSerializationSupport& data) {
    Writer writer{archive};
    Vulkan::WriteInputs(writer, data.vertex_attributes);
    Vulkan::WriteInputs(writer, data.vertex_bindings);
    Vulkan::WriteInputs(writer, data.divisors);
    // The pointers of the multisample state are never written.
    vk::PipelineMultisampleStateCreateInfo multisampling = data.multisampling;
    // Cleared in a copy, so the caller's state keeps its pointers. CheckSupport refuses a record
    // in which either is set.
    multisampling.pNext = nullptr;
    multisampling.pSampleMask = nullptr;
    writer.Write(multisampling);
    writer.WriteSequence<u32>(data.tcs);
    writer.WriteSequence<u32>(data.tes);
}

bool Deserialize(Archive& archive, Vulkan::GraphicsPipelineSerializationSupport& data,
                 const std::function<bool(vk::Format)>& vertex_format_supported) {
    Reader reader{archive};
    Vulkan::GraphicsPipelineSerializationSupport read;
    if (!Vulkan::ReadInputs(reader, read.vertex_attributes, "vertex attributes") ||
        !Vulkan::ReadInputs(reader, read.vertex_bindings, "vertex bindings") ||
        !Vulkan::ReadInputs(reader, read.divisors, "binding divisors")) {
        return false;
    }
    // Read as bytes: the pointer fields must be checked before the record is one.
    if (!reader.ReadBytes(&read.multisampling, sizeof(read.multisampling)) ||
        !reader.ReadSequence(read.tcs) || !reader.ReadSequence(read.tes)) {
        return false;
    }
    // Runs once all fields are read, since it checks the lists and the multisample state together.
    if (std::string why = Vulkan::CheckSupport(read, vertex_format_supported); !why.empty()) {
        return reader.Fail(why);
    }
    if (!Vulkan::CheckStoredSpirv(archive, read.tcs) ||
        !Vulkan::CheckStoredSpirv(archive, read.tes)) {
        return false;
    }
    // The only write to the caller's data; every earlier return leaves it unchanged.
    data = std::move(read);
    return true;
}

} // namespace Serialization
