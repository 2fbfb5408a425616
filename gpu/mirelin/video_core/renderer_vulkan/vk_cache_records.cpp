/*
 * Turns shader permutations, pipeline run-time state and the device profile into byte blobs and
 * reads them back with checks. Each Serialize overload has a Deserialize that reads the same
 * fields in the same order, and nested calls share one Archive, which carries the position from
 * one record to the next. The readers check raw bytes first, fill a local record and hand it over
 * only at the end, so a refused blob leaves the caller's object as it was. BuildShaderMeta joins a
 * specialization and two stage records behind a header of versions and hashes, and LoadShaderMeta
 * compares these parts with each other before it copies anything out.
 */
#include "video_core/renderer_vulkan/vk_cache_records.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <xxhash.h>

#include "shader_recompiler/srt/walker_code.h"
#include "video_core/renderer_vulkan/vk_amd_paths.h"
#include "video_core/renderer_vulkan/vk_shader_files.h"

namespace Serialization {

namespace {

using Shader::HwStage;
using Shader::SwStage;

// Stored layouts that are raw images of records in memory.
static_assert(sizeof(Shader::RuntimeInfo) == 280);
static_assert(offsetof(Shader::RuntimeInfo, sw_stage) == 0);
static_assert(offsetof(Shader::RuntimeInfo, hw_stage) == 4);
// The members follow each other without gaps: props at 8 plus 28 bytes ends at 36, sw plus 28 ends
// at 64, and hw plus 216 ends at the full 280. CheckRuntimeInfo finds its fields in raw bytes by
// these offsets, so a moved member also changes the meaning of blobs already stored.
static_assert(offsetof(Shader::RuntimeInfo, props) == 8);
static_assert(sizeof(Shader::Properties) == 28);
static_assert(offsetof(Shader::RuntimeInfo, sw) == 36);
static_assert(sizeof(Shader::RuntimeInfo::sw) == 28);
static_assert(offsetof(Shader::RuntimeInfo, hw) == 64);
static_assert(sizeof(Shader::RuntimeInfo::HwInfo) == 216);
static_assert(sizeof(Shader::Backend::Bindings) == 12);
static_assert(Shader::StoredInfoLayout::size == 13168);
static_assert(sizeof(Shader::PersistentSrtInfo) == 24);
static_assert(sizeof(Shader::Gcn::VertexAttribute) == 9);
static_assert(sizeof(Shader::Profile) == 64);

// Stored items of the specialization lists, written field by field with zero padding.
constexpr std::size_t VsAttribBytes = 12;
constexpr std::size_t BufferBytes = 12;
constexpr std::size_t ImageBytes = 32;
// Width and height take the first 8 bytes and a whole image item the next 32, which puts the
// mapping at 40.
constexpr std::size_t FMaskBytes = 48;
constexpr std::size_t SamplerBytes = 1;
static_assert(sizeof(Shader::VsAttribSpecialization) == VsAttribBytes);
static_assert(offsetof(Shader::VsAttribSpecialization, num_class) == 4);
static_assert(offsetof(Shader::VsAttribSpecialization, dst_select) == 5);
static_assert(sizeof(Shader::BufferSpecialization) == BufferBytes);
static_assert(offsetof(Shader::BufferSpecialization, dst_select) == 4);
static_assert(offsetof(Shader::BufferSpecialization, num_conversion) == 8);
static_assert(sizeof(Shader::SamplerSpecialization) == SamplerBytes);
static_assert(sizeof(Shader::ImageSpecialization) == ImageBytes);
static_assert(offsetof(Shader::ImageSpecialization, is_integer) == 8);
static_assert(offsetof(Shader::ImageSpecialization, dst_select) == 14);
static_assert(offsetof(Shader::ImageSpecialization, num_class) == 18);
static_assert(offsetof(Shader::ImageSpecialization, num_conversion) == 20);
static_assert(offsetof(Shader::ImageSpecialization, num_bindings) == 24);
static_assert(offsetof(Shader::ImageSpecialization, storage_format) == 28);
static_assert(sizeof(Shader::FMaskSpecialization) == FMaskBytes);
static_assert(offsetof(Shader::FMaskSpecialization, translation) == 8);
static_assert(offsetof(Shader::FMaskSpecialization, mapping) == 40);

// Capacities of the stage lists (the Info's resource lists; fetch attributes).
constexpr u64 MaxBuffers = Shader::BufferResourceList::capacity;
constexpr u64 MaxImages = Shader::ImageResourceList::capacity;
constexpr u64 MaxSamplers = Shader::SamplerResourceList::capacity;
constexpr u64 MaxFMasks = Shader::FMaskResourceList::capacity;
constexpr u64 MaxFetchAttributes = 32;
// One bit for each possible buffer, image and fmask. Samplers have no bit, which is why they are
// missing from the sum below and from the count in the specialization's reader.
constexpr std::size_t BitsetBits = Shader::StageSpecialization::MaxStageResources;
static_assert(BitsetBits == MaxBuffers + MaxImages + MaxFMasks);

// Copies through memcpy because a field may start at any byte of a blob, where a cast pointer
// could be misaligned.
template <typename T>
T Load(const u8* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

template <typename T>
void Store(u8* bytes, const T& value) {
    std::memcpy(bytes, &value, sizeof(T));
}

// Flags are tested as bytes before they become a bool: reading a bool whose byte is neither 0 nor
// 1 is undefined behaviour.
bool IsFlag(u8 value) {
    return value <= 1;
}

// ---- Run-time record ----

// Empty when the raw record is sound, else what is wrong with it.
std::string CheckRuntimeInfo(const u8* raw) {
    using Shader::RuntimeInfo;
    const u32 sw_stage = Load<u32>(raw + offsetof(RuntimeInfo, sw_stage));
    const u32 hw_stage = Load<u32>(raw + offsetof(RuntimeInfo, hw_stage));
    // Both stages are bounded first, because they choose which member of each union the code below
    // looks at.
    if (sw_stage >= Shader::NumLogicalStages || hw_stage >= Shader::NumHwStages) {
        return fmt::format("run-time stages {} and {}", sw_stage, hw_stage);
    }
    const u8* sw = raw + offsetof(RuntimeInfo, sw);
    switch (static_cast<SwStage>(sw_stage)) {
    case SwStage::Vertex:
        if (!IsFlag(sw[offsetof(Shader::SwVertexRuntimeInfo, tess_emulated_primitive)])) {
            return "vertex tessellation flag";
        }
        break;
    case SwStage::TessellationControl:
        if (!IsFlag(sw[offsetof(Shader::SwTessControlRuntimeInfo, offchip_lds_enable)])) {
            return "off-chip flag";
        }
        break;
    default:
        break;
    }

    const u8* hw = raw + offsetof(RuntimeInfo, hw);
    // Tests each byte of the output maps, whatever the output count says, so entries past the
    // count must hold valid values too.
    const auto check_outputs = [](const u8* outputs) {
        for (std::size_t i = 0; i < sizeof(Shader::OutputMaps); ++i) {
            if (outputs[i] > Shader::MaxOutputValue) {
                return false;
            }
        }
        return true;
    };
    switch (static_cast<HwStage>(hw_stage)) {
    case HwStage::Vertex: {
        using Vs = Shader::HwVertexRuntimeInfo;
        if (Load<u32>(hw + offsetof(Vs, num_outputs)) > Shader::MaxPosExports) {
            return "vertex output count";
        }
        if (!check_outputs(hw + offsetof(Vs, outputs))) {
            return "vertex output value";
        }
        if (!IsFlag(hw[offsetof(Vs, emulate_depth_negative_one_to_one)]) ||
            !IsFlag(hw[offsetof(Vs, clip_disable)]) || !IsFlag(hw[offsetof(Vs, motion_vectors)])) {
            return "vertex flag";
        }
        break;
    }
    case HwStage::Geometry: {
        using Gs = Shader::HwGeometryRuntimeInfo;
        if (Load<u32>(hw + offsetof(Gs, num_outputs)) > Shader::MaxPosExports) {
            return "geometry output count";
        }
        if (!check_outputs(hw + offsetof(Gs, outputs))) {
            return "geometry output value";
        }
        break;
    }
    case HwStage::Fragment: {
        using Fs = Shader::HwFragmentRuntimeInfo;
        using Input = Fs::PsInput;
        const u32 num_inputs = Load<u32>(hw + offsetof(Fs, num_inputs));
        if (num_inputs > Fs::MaxInputs) {
            return fmt::format("fragment input count {}", num_inputs);
        }
        // The count was bounded just above, so the walk stays inside the record's input array.
        // Inputs past the count are not looked at.
        for (u32 i = 0; i < num_inputs; ++i) {
            const u8* input = hw + offsetof(Fs, inputs) + i * sizeof(Input);
            if (!IsFlag(input[offsetof(Input, is_default)]) ||
                !IsFlag(input[offsetof(Input, is_flat)])) {
                return fmt::format("fragment input {} flag", i);
            }
        }
        if (!IsFlag(hw[offsetof(Fs, front_face_all_bits)]) ||
            !IsFlag(hw[offsetof(Fs, dual_source_blending)]) ||
            !IsFlag(hw[offsetof(Fs, clip_distance_emulation)]) ||
            !IsFlag(hw[offsetof(Fs, motion_vectors)])) {
            return "fragment flag";
        }
        break;
    }
    case HwStage::Compute: {
        using Cs = Shader::HwComputeRuntimeInfo;
        for (std::size_t i = 0; i < 3; ++i) {
            if (!IsFlag(hw[offsetof(Cs, tgid_enable) + i])) {
                return "workgroup id flag";
            }
        }
        break;
    }
    default:
        break;
    }
    return {};
}

// ---- Specialization list items ----

std::array<u8, VsAttribBytes> Encode(const Shader::VsAttribSpecialization& item) {
    // Starts from zeros so that bytes no field covers are stored as 0 and equal items give equal
    // bytes.
    std::array<u8, VsAttribBytes> bytes{};
    Store(&bytes[0], item.divisor);
    Store(&bytes[4], item.num_class);
    Store(&bytes[5], item.dst_select);
    return bytes;
}

bool Decode(const u8* bytes, Shader::VsAttribSpecialization& item) {
    item.divisor = Load<u32>(bytes);
    item.num_class = Load<AmdGpu::NumberClass>(bytes + 4);
    item.dst_select = Load<AmdGpu::CompMapping>(bytes + 5);
    return true;
}

std::array<u8, BufferBytes> Encode(const Shader::BufferSpecialization& item) {
    std::array<u8, BufferBytes> bytes{};
    // Packs the bit-fields by hand, so the stored order does not depend on how a compiler lays
    // them out: stride in bits 0 to 13, the two flags in 14 and 15, data format from 16, number
    // format from 22, index stride from 26, element size from 28. A formatted buffer with stride
    // 16, data format 10 and number format 7, the rest 0, gives 0x01CA4010.
    const u32 word = u32{item.stride} | (u32{item.is_formatted} << 14) |
                     (u32{item.swizzle_enable} << 15) | (u32{item.data_format} << 16) |
                     (u32{item.num_format} << 22) | (u32{item.index_stride} << 26) |
                     (u32{item.element_size} << 28);
    Store(&bytes[0], word);
    Store(&bytes[4], item.dst_select);
    Store(&bytes[8], item.num_conversion);
    return bytes;
}

bool Decode(const u8* bytes, Shader::BufferSpecialization& item) {
    const u32 word = Load<u32>(bytes);
    // The fields end at bit 29, so Encode leaves the top two bits 0, and a word with either set
    // did not come from it.
    if ((word >> 30) != 0) {
        return false;
    }
    item.stride = word & 0x3FFF;
    item.is_formatted = (word >> 14) & 1;
    item.swizzle_enable = (word >> 15) & 1;
    item.data_format = (word >> 16) & 0x3F;
    item.num_format = (word >> 22) & 0xF;
    item.index_stride = (word >> 26) & 3;
    item.element_size = (word >> 28) & 3;
    item.dst_select = Load<AmdGpu::CompMapping>(bytes + 4);
    item.num_conversion = Load<AmdGpu::NumberConversion>(bytes + 8);
    return true;
}

// Writes into the caller's bytes so that an fmask item can embed an image item at its own offset.
// Gaps such as byte 19 are not touched, so the caller has to pass zeroed bytes.
void EncodeImage(const Shader::ImageSpecialization& item, u8* bytes) {
    Store(&bytes[0], item.type);
    bytes[8] = item.is_integer;
    bytes[9] = item.is_storage;
    bytes[10] = item.is_cube;
    bytes[11] = item.is_srgb;
    bytes[12] = item.is_fmask;
    bytes[13] = item.is_inactive;
    Store(&bytes[14], item.dst_select);
    bytes[18] = static_cast<u8>(item.num_class);
    Store(&bytes[20], item.num_conversion);
    Store(&bytes[24], item.num_bindings);
    Store(&bytes[28], item.storage_format);
}

bool DecodeImage(const u8* bytes, Shader::ImageSpecialization& item) {
    // Bytes 8 to 13 are the six flags, in the order they are assigned below.
    for (std::size_t i = 8; i < 14; ++i) {
        if (!IsFlag(bytes[i])) {
            return false;
        }
    }
    // The number class is kept as one byte, and Uint is the highest value accepted. This runs
    // before the item is touched, so a refused image leaves it unchanged.
    if (bytes[18] > static_cast<u8>(AmdGpu::NumberClass::Uint)) {
        return false;
    }
    item.type = Load<AmdGpu::ImageType>(bytes);
    item.is_integer = bytes[8] != 0;
    item.is_storage = bytes[9] != 0;
    item.is_cube = bytes[10] != 0;
    item.is_srgb = bytes[11] != 0;
    item.is_fmask = bytes[12] != 0;
    item.is_inactive = bytes[13] != 0;
    item.dst_select = Load<AmdGpu::CompMapping>(bytes + 14);
    item.num_class = static_cast<AmdGpu::NumberClass>(bytes[18]);
    item.num_conversion = Load<AmdGpu::NumberConversion>(bytes + 20);
    item.num_bindings = Load<u32>(bytes + 24);
    item.storage_format = Load<u32>(bytes + 28);
    return true;
}

std::array<u8, ImageBytes> Encode(const Shader::ImageSpecialization& item) {
    std::array<u8, ImageBytes> bytes{};
    EncodeImage(item, bytes.data());
    return bytes;
}

bool Decode(const u8* bytes, Shader::ImageSpecialization& item) {
    return DecodeImage(bytes, item);
}

std::array<u8, FMaskBytes> Encode(const Shader::FMaskSpecialization& item) {
    std::array<u8, FMaskBytes> bytes{};
    Store(&bytes[0], item.width);
    Store(&bytes[4], item.height);
    EncodeImage(item.translation, &bytes[8]);
    Store(&bytes[40], item.mapping);
    return bytes;
}

// The image part is decoded last and its answer is the result. On a refusal the size and mapping
// are already set, which does no harm in ReadList, as it then fails the whole read.
bool Decode(const u8* bytes, Shader::FMaskSpecialization& item) {
    item.width = Load<u32>(bytes);
    item.height = Load<u32>(bytes + 4);
    item.mapping = Load<AmdGpu::CompMapping>(bytes + 40);
    return DecodeImage(bytes + 8, item.translation);
}

std::array<u8, SamplerBytes> Encode(const Shader::SamplerSpecialization& item) {
    // Bit 0 is force_unnormalized and bit 1 force_degamma, so both set give 3. The matching Decode
    // refuses 4 and above.
    return {static_cast<u8>(item.force_unnormalized | (item.force_degamma << 1))};
}

bool Decode(const u8* bytes, Shader::SamplerSpecialization& item) {
    if ((bytes[0] >> 2) != 0) {
        return false;
    }
    item.force_unnormalized = bytes[0] & 1;
    item.force_degamma = (bytes[0] >> 1) & 1;
    return true;
}

// Stores the item count as 64 bits and then the encoded items back to back. ReadList takes the
// same shape apart, with the item size given as a template argument.
template <typename List>
void WriteList(Writer& writer, const List& items) {
    writer.Write<u64>(items.size());
    for (const auto& item : items) {
        const auto bytes = Encode(item);
        writer.WriteBytes(bytes.data(), bytes.size());
    }
}

// Replaces the contents of `items` with the stored ones. The list is resized only after ReadCount
// has accepted the count for this item size and capacity; on a later failure it stays partly
// filled, so callers read into a temporary.
template <std::size_t ItemBytes, typename List>
bool ReadList(Reader& reader, List& items, u64 capacity, std::string_view name) {
    u64 count = 0;
    if (!reader.ReadCount(count, ItemBytes, capacity)) {
        return false;
    }
    items.clear();
    items.resize(count);
    for (auto& item : items) {
        // The pointer is taken before the position moves but read only once Advance has confirmed
        // that the item's bytes are there.
        const u8* bytes = reader.CurrPtr();
        if (!reader.Advance(ItemBytes)) {
            return false;
        }
        if (!Decode(bytes, item)) {
            return reader.Fail(fmt::format("{} item with unnamed bits or a flag not 0 or 1", name));
        }
    }
    return true;
}

// ---- Fetch-shader record ----

// The attribute's descriptor must be reachable the way the vertex binding reads it at a draw.
bool IsSoundAttribute(const Shader::Gcn::VertexAttribute& attribute) {
    // Semantics run from 0 to 31, and an attribute has 1 to 4 elements.
    if (attribute.semantic >= MaxFetchAttributes || attribute.num_elements == 0 ||
        attribute.num_elements > 4) {
        return false;
    }
    // Here the descriptor itself lies in user data. It is 4 dwords long, so the last offset
    // accepted is NumShaderUserData - 4.
    if (attribute.sgpr_base == Shader::Gcn::FetchSharpInUserData) {
        return attribute.dword_offset + 4u <= Shader::NumShaderUserData;
    }
    // Otherwise a pair of registers is used, and the second of them, sgpr_base + 1, must still be
    // user data.
    return attribute.sgpr_base + 1u < Shader::NumShaderUserData;
}

// ---- Walker header ----

// The walker header's entry word when walker code follows.
constexpr u64 StoredWalkerMarker = 1;

// The fields that precede the walker code. With the padding word that ReadSrtHeader reads and
// drops, they take 8 + 8 + 4 + 4 = 24 bytes in the blob.
struct SrtHeader {
    u64 walker_func;
    u64 walker_func_size;
    u32 flattened_bufsize_dw;
};

// Reads and checks the header only and leaves the position on the first code byte. Registering is
// a separate step, so a caller can check more of its record in between.
bool ReadSrtHeader(Reader& reader, SrtHeader& header) {
    u32 padding = 0;
    if (!reader.Read(header.walker_func) || !reader.Read(header.walker_func_size) ||
        !reader.Read(header.flattened_bufsize_dw) || !reader.Read(padding)) {
        return false;
    }
    if (header.walker_func_size == 0 && header.walker_func != 0) {
        return reader.Fail("walker entry without walker code");
    }
    // The flat buffer must have room for at least the user data registers, and its size may reach
    // UnknownSharpLocation but not pass it.
    if (header.flattened_bufsize_dw < Shader::NumShaderUserData ||
        header.flattened_bufsize_dw > Shader::UnknownSharpLocation) {
        return reader.Fail(fmt::format("flat buffer of {} dwords", header.flattened_bufsize_dw));
    }
    // RegisterSrtCode passes a bare pointer and this size on, so the whole length has to lie
    // inside the blob before that call.
    if (header.walker_func_size > reader.Remaining()) {
        return reader.Fail("walker code runs past the end");
    }
    return true;
}

// Registers the code that follows the header (if any) and moves past it.
bool RegisterSrtCode(Reader& reader, const SrtHeader& header, Shader::PersistentSrtInfo& srt) {
    srt = {};
    srt.flattened_bufsize_dw = header.flattened_bufsize_dw;
    // The size alone decides whether code follows. Without code the result keeps a cleared walker
    // entry and just the flat buffer size, which counts as success.
    if (header.walker_func_size == 0) {
        return true;
    }
    // Registers straight from the blob's bytes; the entry kept in the result is the one returned
    // here, not the word stored in the header.
    const Shader::PFN_SrtWalker walker = Shader::RegisterWalkerCode(
        reader.CurrPtr(), header.walker_func_size, header.flattened_bufsize_dw);
    if (walker == nullptr) {
        return reader.Fail("walker code refused");
    }
    srt.walker_func = walker;
    srt.walker_func_size = header.walker_func_size;
    return reader.Advance(header.walker_func_size);
}

} // namespace

// ---- Fetch-shader data ----

void Serialize(Archive& archive, const Shader::Gcn::FetchShaderData& data) {
    // The record's room is reserved first; the rule for plain records then leaves one zero byte
    // ahead of the position, which stays after the blob's last record.
    archive.Grow(6 + 9 * data.attributes.size());
    Writer writer{archive};
    writer.Write(data.size);
    writer.Write(data.vertex_offset_sgpr);
    writer.Write(data.instance_offset_sgpr);
    writer.WriteSequence<Shader::Gcn::VertexAttribute>(data.attributes);
}

// Fills a local record and moves it out after the last check, so `data` is unchanged on failure,
// although the archive's position may have moved.
bool Deserialize(Archive& archive, Shader::Gcn::FetchShaderData& data) {
    Reader reader{archive};
    Shader::Gcn::FetchShaderData read;
    if (!reader.Read(read.size) || !reader.Read(read.vertex_offset_sgpr) ||
        !reader.Read(read.instance_offset_sgpr) ||
        !reader.ReadSequence(read.attributes, MaxFetchAttributes)) {
        return false;
    }
    for (const Shader::Gcn::VertexAttribute& attribute : read.attributes) {
        if (!IsSoundAttribute(attribute)) {
            return reader.Fail(fmt::format("fetch attribute {}", attribute.semantic));
        }
    }
    data = std::move(read);
    return true;
}

// ---- Run-time record ----

void Serialize(Archive& archive, const Shader::RuntimeInfo& info) {
    // From a zeroed record: only the active stages' union members are copied, and a geometry
    // stage's copy-shader view (an address of this process) is left out.
    Shader::RuntimeInfo stored{info.sw_stage, info.hw_stage};
    // Padding is cleared because the record is written as raw bytes: leftover padding would make
    // equal records differ in the blob.
    stored.props = info.props;
    ClearPadding(stored.props);
    // The order matters, since the assignment may bring the source's padding along and has to come
    // before the clearing.
    const auto copy = [](auto& to, const auto& from) {
        to = from;
        ClearPadding(to);
    };
    switch (info.sw_stage) {
    case SwStage::Vertex:
        copy(stored.sw.vs, info.sw.vs);
        break;
    case SwStage::TessellationControl:
        copy(stored.sw.tcs, info.sw.tcs);
        break;
    case SwStage::TessellationEval:
        copy(stored.sw.tes, info.sw.tes);
        break;
    default:
        break;
    }
    switch (info.hw_stage) {
    case HwStage::Local:
        copy(stored.hw.ls, info.hw.ls);
        break;
    case HwStage::Export:
        copy(stored.hw.es, info.hw.es);
        break;
    case HwStage::Geometry:
        // Done by hand rather than with `copy`, because the view must be emptied between the
        // assignment and the clearing of the padding.
        stored.hw.gs = info.hw.gs;
        stored.hw.gs.vs_copy = {};
        ClearPadding(stored.hw.gs);
        break;
    case HwStage::Vertex:
        copy(stored.hw.vs, info.hw.vs);
        break;
    case HwStage::Fragment:
        copy(stored.hw.fs, info.hw.fs);
        break;
    case HwStage::Compute:
        copy(stored.hw.cs, info.hw.cs);
        break;
    default:
        break;
    }
    Writer{archive}.WriteBytes(&stored, sizeof(stored));
}

bool Deserialize(Archive& archive, Shader::RuntimeInfo& info) {
    Reader reader{archive};
    // Tested explicitly because the code below uses the remaining size and the raw pointer
    // directly instead of going through Read.
    if (reader.Failed()) {
        return false;
    }
    // CheckRuntimeInfo gets a bare pointer and no length, so the full 280 bytes must be present
    // before it is called.
    if (reader.Remaining() < sizeof(Shader::RuntimeInfo)) {
        return reader.Fail("run-time record cut");
    }
    const u8* raw = reader.CurrPtr();
    // The bytes are checked where they lie, before they are copied into a typed record whose flags
    // and stages the program then reads as bool and enum values.
    if (std::string why = CheckRuntimeInfo(raw); !why.empty()) {
        return reader.Fail(why);
    }
    Shader::RuntimeInfo read;
    std::memcpy(static_cast<void*>(&read), raw, sizeof(read));
    if (read.hw_stage == HwStage::Geometry) {
        // A view into the writing process's memory.
        read.hw.gs.vs_copy = {};
    }
    if (!reader.Advance(sizeof(read))) {
        return false;
    }
    info = read;
    return true;
}

// ---- Walker ----

void Serialize(Archive& archive, const Shader::PersistentSrtInfo& srt) {
    Writer writer{archive};
    // Code is written only when both the entry and the size are set. Otherwise both header words
    // become 0, the pair the reader takes as no walker.
    const bool has_code = srt.walker_func != nullptr && srt.walker_func_size != 0;
    // Any value but zero says that code follows (the reader registers the code and takes the
    // entry it answers): an address of this process is no business of the file.
    writer.Write<u64>(has_code ? StoredWalkerMarker : 0);
    writer.Write<u64>(has_code ? srt.walker_func_size : 0);
    writer.Write<u32>(srt.flattened_bufsize_dw);
    writer.Write<u32>(0);
    // The reader moves on by the size in the header, so the bytes written here must number exactly
    // walker_func_size or the records that follow would be read from the wrong place.
    if (has_code) {
        const std::span<const u8> code =
            Shader::InstalledWalkerBytes(srt.walker_func, srt.walker_func_size);
        writer.WriteBytes(code.data(), code.size());
    }
}

// The stand-alone form of the walker record, with nothing to check between header and code.
// ReadStageRecord calls the two steps itself, because it has a check to place between them.
bool Deserialize(Archive& archive, Shader::PersistentSrtInfo& srt) {
    Reader reader{archive};
    SrtHeader header{};
    Shader::PersistentSrtInfo read;
    if (!ReadSrtHeader(reader, header) || !RegisterSrtCode(reader, header, read)) {
        return false;
    }
    srt = read;
    return true;
}

// ---- Stage record ----

void Serialize(Archive& archive, const Shader::Info& info) {
    Writer writer{archive};
    // The image of 13168 bytes goes on the heap and is not zeroed first, which is sound only as
    // long as Store fills all of it.
    const auto image = std::make_unique_for_overwrite<std::array<u8, Shader::StoredInfoLayout::size>>();
    info.Store(*image); // writes every byte
    writer.WriteBytes(image->data(), image->size());
    writer.WriteSequence<u32>(info.flattened_ud_buf);
    Serialize(archive, info.srt_info);
}

// Reads a stage record without building an Info: the fixed image of 13168 bytes, the flat user
// data, then the walker header and code. `record.persistent` points into the archive's own bytes,
// so the archive must stay alive and unchanged until CopyStageRecord has run. The record is filled
// only when each step has succeeded.
bool ReadStageRecord(Archive& archive, StoredStageRecord& record) {
    Reader reader{archive};
    if (reader.Failed()) {
        return false;
    }
    // The persistent part is checked in place once the flat size is known.
    if (reader.Remaining() < Shader::StoredInfoLayout::size) {
        return reader.Fail("stage record cut");
    }
    // Remembers where the image lies and moves past it, since checking it needs the flat buffer
    // size from the walker header, which comes later in the blob.
    const std::span<const u8> persistent_bytes{reader.CurrPtr(), Shader::StoredInfoLayout::size};
    std::vector<u32> flat;
    SrtHeader header{};
    if (!reader.Advance(persistent_bytes.size()) || !reader.ReadSequence(flat) ||
        !ReadSrtHeader(reader, header)) {
        return false;
    }
    if (!Shader::InfoPersistent::CheckStored(persistent_bytes, header.flattened_bufsize_dw)) {
        return reader.Fail("stage record refused");
    }
    Shader::PersistentSrtInfo srt;
    // Comes after the check of the image, so that a stage record refused there does not get its
    // walker code registered.
    if (!RegisterSrtCode(reader, header, srt)) {
        return false;
    }
    record.persistent = persistent_bytes;
    record.flat = std::move(flat);
    record.srt = srt;
    return true;
}

// Has no failure path, so it can run after the last check of a larger blob. It moves the flat data
// out of the record, which can therefore be copied only once.
void CopyStageRecord(StoredStageRecord& record, Shader::Info& info) {
    Shader::InfoPersistent::CopyStored(record.persistent, info);
    info.flattened_ud_buf = std::move(record.flat);
    info.srt_info = record.srt;
}

bool Deserialize(Archive& archive, Shader::Info& info) {
    StoredStageRecord record;
    if (!ReadStageRecord(archive, record)) {
        return false;
    }
    CopyStageRecord(record, info);
    return true;
}

// ---- Specialization ----

void Serialize(Archive& archive, const Shader::StageSpecialization& spec) {
    // The order of the writes is the format: start, run-time record, bitset text, presence word
    // with optional fetch data, then the five lists. Deserialize has to follow it step by step.
    Writer writer{archive};
    writer.Write(spec.start);
    Serialize(archive, spec.runtime_info);
    // The text starts with the highest bit, so bit 0 is the last character.
    writer.WriteString(spec.bitset.to_string());
    if (spec.fetch_shader_data) {
        writer.Write<u64>(Vulkan::FetchShaderDataPresent);
        Serialize(archive, *spec.fetch_shader_data);
    } else {
        writer.Write<u64>(0);
    }
    WriteList(writer, spec.vs_attribs);
    WriteList(writer, spec.buffers);
    WriteList(writer, spec.images);
    WriteList(writer, spec.fmasks);
    WriteList(writer, spec.samplers);
}

// Reads into a local specialization and moves it out at the end. The nested calls advance the same
// archive, so `reader` continues behind whatever they consumed.
bool Deserialize(Archive& archive, Shader::StageSpecialization& spec) {
    Reader reader{archive};
    Shader::StageSpecialization read;
    if (!reader.Read(read.start) || !Deserialize(archive, read.runtime_info)) {
        return false;
    }

    // The bitset text, read in place: the first 168 characters (or all) are the bits, the last
    // of them bit 0.
    u64 length = 0;
    if (!reader.ReadCount(length, 1)) {
        return false;
    }
    const u8* text = reader.CurrPtr();
    if (!reader.Advance(length)) {
        return false;
    }
    // Looks at the whole text, including characters past the ones used as bits.
    for (u64 i = 0; i < length; ++i) {
        if (text[i] != '0' && text[i] != '1') {
            return reader.Fail("resource bitset text");
        }
    }
    const u64 bits = std::min<u64>(length, BitsetBits);
    for (u64 i = 0; i < bits; ++i) {
        // Counts the bit number down as the text goes forward: for "011", bits is 3, so the
        // characters set bit 2 to 0, bit 1 to 1 and bit 0 to 1. With a shorter text the bits above
        // it keep their initial value.
        read.bitset.set(bits - 1 - i, text[i] == '1');
    }

    u64 presence = 0;
    if (!reader.Read(presence)) {
        return false;
    }
    // Any value but 0 means that fetch data follows; the word is not compared with
    // FetchShaderDataPresent.
    if (presence != 0) {
        read.fetch_shader_data.emplace();
        if (!Deserialize(archive, *read.fetch_shader_data)) {
            return false;
        }
    }

    // The chain stops at the first list that fails, and its order must be the order of the
    // WriteList calls, as the blob holds no tags to tell the lists apart.
    if (!ReadList<VsAttribBytes>(reader, read.vs_attribs, MaxFetchAttributes, "vertex attribute") ||
        !ReadList<BufferBytes>(reader, read.buffers, MaxBuffers, "buffer") ||
        !ReadList<ImageBytes>(reader, read.images, MaxImages, "image") ||
        !ReadList<FMaskBytes>(reader, read.fmasks, MaxFMasks, "fmask") ||
        !ReadList<SamplerBytes>(reader, read.samplers, MaxSamplers, "sampler")) {
        return false;
    }
    // With 2 buffers, 3 images and 1 fmask, resources is 6, and a set bit numbered 6 or higher is
    // refused. When the lists fill the bitset there is nothing past them to test.
    const std::size_t resources = read.buffers.size() + read.images.size() + read.fmasks.size();
    if (resources < BitsetBits && (read.bitset >> resources).any()) {
        return reader.Fail("resource bitset names resources past the lists");
    }
    // A pointer means nothing in a blob. The caller has to attach the Info the specialization
    // belongs to, as LoadShaderMeta does.
    read.info = nullptr;
    spec = std::move(read);
    return true;
}

// ---- Device profile ----

void Serialize(Archive& archive, const Shader::Profile& profile) {
    Writer{archive}.Write(profile);
}

bool Deserialize(Archive& archive, Shader::Profile& profile) {
    Reader reader{archive};
    if (reader.Failed()) {
        return false;
    }
    // FromStored is handed a span of the full profile size, so that many bytes must be left. Its
    // empty result means the bytes were refused, and `profile` then keeps its old value.
    if (reader.Remaining() < sizeof(Shader::Profile)) {
        return reader.Fail("device profile cut");
    }
    const std::optional<Shader::Profile> read =
        Shader::Profile::FromStored({reader.CurrPtr(), sizeof(Shader::Profile)});
    if (!read || !reader.Advance(sizeof(Shader::Profile))) {
        return reader.Fail("device profile refused");
    }
    profile = *read;
    return true;
}

} // namespace Serialization

namespace Vulkan {

// The version follows the shader extension switch. It is written into each metadata blob and
// compared on loading, so a blob with the version of the other setting is turned away whenever the
// two numbers differ.
u32 CurrentShaderBinaryVersion() {
    return AmdPathsOff::Current().shaderext ? ShaderBinaryVersionNoAmdExtensions
                                            : ShaderBinaryVersion;
}

// Gives "0x" and 16 digits padded with zeros, so names have a fixed length of 18: 0x1234 becomes
// 0x0000000000001234.
std::string ShaderMetaName(u64 permutation_hash) {
    return fmt::format("{:#018x}", permutation_hash);
}

// The index is appended in decimal: program hash 0x1234 with index 2 gives 0x0000000000001234_2.
// Saving and loading a binary both build the name here and so agree on it.
std::string ShaderBinaryName(u64 program_hash, u64 permutation_index) {
    return fmt::format("{:#018x}_{}", program_hash, permutation_index);
}

namespace Detail {

std::vector<u8> BuildShaderMeta(const Shader::Info& base, const Shader::Info& effective,
                                const Shader::StageSpecialization& spec, u64 permutation_hash,
                                u64 permutation_index, u64 module_hash, u32 binary_version) {
    Serialization::Archive archive;
    Serialization::Writer writer{archive};
    // Both versions come first, so the reader can turn away a blob of another layout before it
    // interprets anything else.
    writer.Write(ShaderMetaFormatVersion);
    writer.Write(binary_version);
    writer.Write(permutation_hash);
    writer.Write(permutation_index);
    writer.Write(module_hash);
    Serialization::Serialize(archive, spec);
    Serialization::Serialize(archive, base);
    Serialization::Serialize(archive, effective);
    // The container is a member of a local object, which a plain return would copy, hence the
    // explicit move.
    return std::move(archive.container);
}

// Restores one permutation, or returns false with all output arguments unchanged. The header is
// checked first, then the records are read, then they are compared with the header and with each
// other, and only then is anything copied out.
bool LoadShaderMeta(Serialization::Archive& archive, Shader::Info& base, Shader::Info& effective,
                    std::optional<Shader::Gcn::FetchShaderData>& fetch_shader,
                    Shader::StageSpecialization& spec, u64& permutation_index, u64& module_hash,
                    u32 binary_version) {
    Serialization::Reader reader{archive};
    u32 format = 0;
    u32 stored_binary_version = 0;
    // Another format or binary version returns false without calling Fail, unlike the mismatches
    // further down: such a blob is out of date rather than damaged.
    if (!reader.Read(format) || format != ShaderMetaFormatVersion) {
        return false;
    }
    if (!reader.Read(stored_binary_version) || stored_binary_version != binary_version) {
        return false;
    }
    u64 permutation_hash = 0;
    u64 index = 0;
    u64 binary_hash = 0;
    if (!reader.Read(permutation_hash) || !reader.Read(index) || !reader.Read(binary_hash)) {
        return false;
    }
    if (index >= MaxStoredPermutationIndex) {
        return reader.Fail(fmt::format("permutation index {}", index));
    }

    Shader::StageSpecialization read_spec;
    // Both stage records are checked in the blob's bytes and copied only when everything has
    // been read.
    Serialization::StoredStageRecord read_base;
    // Kept apart from the base record; the blob holds the specialization, the base stage and the
    // effective stage in that order.
    Serialization::StoredStageRecord read_effective;
    if (!Serialization::Deserialize(archive, read_spec) ||
        !Serialization::ReadStageRecord(archive, read_base) ||
        !Serialization::ReadStageRecord(archive, read_effective)) {
        return false;
    }
    using P = Shader::StoredInfoLayout;
    // Read straight from the stored image, since no Info exists yet. Computing the permutation
    // hash again from it and the index ties the header to the stage record it came with.
    const u64 pgm_hash = read_base.Field<u64>(P::pgm_hash);
    if (PermutationHash(pgm_hash, index) != permutation_hash) {
        return reader.Fail("permutation hash does not match the program hash and index");
    }
    // The specialization has one item per resource of the base stage, so the four counts must
    // match those in its image. The effective record is not part of this comparison.
    if (read_spec.buffers.size() != read_base.Field<u64>(P::buffers_count) ||
        read_spec.images.size() != read_base.Field<u64>(P::images_count) ||
        read_spec.fmasks.size() != read_base.Field<u64>(P::fmasks_count) ||
        read_spec.samplers.size() != read_base.Field<u64>(P::samplers_count)) {
        return reader.Fail("specialization lists differ from the stage record's");
    }

    // Stages compiled with motion vectors are never restored. The byte is read as a byte: the
    // vertex member of the union is checked only when the run-time record is a vertex stage's.
    u8 motion_vectors = 0;
    std::memcpy(&motion_vectors, &read_spec.runtime_info.hw.vs.motion_vectors, 1);
    if (read_base.Field<Shader::HwStage>(P::hw_stage) == Shader::HwStage::Vertex &&
        motion_vectors != 0) {
        return false;
    }

    // No step from here on can fail, which is what keeps the outputs unchanged on each of the
    // refusals above.
    Serialization::CopyStageRecord(read_base, base);
    Serialization::CopyStageRecord(read_effective, effective);
    // Points at the caller's `base`, so that object must outlive `spec` and stay where it is, or
    // the pointer has to be set again.
    read_spec.info = &base;
    // Copied, because the specialization keeps its own fetch data. If the blob holds none,
    // `fetch_shader` keeps the value the caller gave it.
    if (read_spec.fetch_shader_data) {
        fetch_shader = read_spec.fetch_shader_data;
    }
    spec = std::move(read_spec);
    permutation_index = index;
    module_hash = binary_hash;
    return true;
}

} // namespace Detail

// Hashes the words as raw bytes. LoadShaderBinary compares the result with the module hash from
// the metadata, so a different hash function here would make it refuse the binaries already
// stored.
u64 ShaderBinaryHash(std::span<const u32> spirv) {
    return XXH3_64bits(spirv.data(), spirv.size_bytes());
}

// Expects the binary version that applies to the current settings; the Detail form takes the
// version as an argument instead.
bool LoadShaderMeta(Serialization::Archive& archive, Shader::Info& base, Shader::Info& effective,
                    std::optional<Shader::Gcn::FetchShaderData>& fetch_shader,
                    Shader::StageSpecialization& spec, u64& permutation_index, u64& module_hash) {
    return Detail::LoadShaderMeta(archive, base, effective, fetch_shader, spec, permutation_index,
                                  module_hash, CurrentShaderBinaryVersion());
}

bool CheckStoredSpirv(Serialization::Archive& archive, std::span<const u32> words) {
    // An empty span counts as correct, as there is no module to validate. A caller that needs
    // words has to test for that itself, as LoadShaderBinary does.
    if (words.empty()) {
        return true;
    }
    if (std::string why; !IsValidSpirv(words, &why)) {
        // Fails the archive with the validator's reason, so the refusal is recorded on the archive
        // as well as returned.
        return archive.Fail(fmt::format("stored SPIR-V is not a valid module: {}", why));
    }
    return true;
}

} // namespace Vulkan
