// The pipeline cache's stored records, read as the warm-ups read a cache folder: the input is a
// selector byte, then one blob. By the selector: a shader metadata blob (LoadShaderMeta), the
// SPIR-V words of a pipeline key's tessellation code (CheckStoredSpirv), a pipeline key blob with
// its rebuild data as both warm-ups read it (ReadPipelineKeyHeader, then ReadStoredPipelineKey,
// once with a device that has every vertex format, once with one that has none), and the device
// profile. A refused blob leaves the caller's records as they were; a blob that is read is the
// same once written again and read back.
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz_target.h"
#include "memory/memory.h"
#include "quiet_log.h"
#include "video_core/renderer_vulkan/vk_cache_records.h"
#include "video_core/renderer_vulkan/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/vk_shader_files.h"

// Reading records never reaches guest memory: the stage records' guest reads, linked in with
// them, find nothing mapped (the runtime's memory and its reserved range stay out of the
// sanitized program).
extern "C" uint64_t runtime_memory_clamp(uint64_t, uint64_t) {
    return 0;
}

namespace {

using Serialization::Archive;

Shader::Info EmptyInfo() {
    static constexpr std::array<u32, Shader::NumShaderUserData> no_user_data{};
    return Shader::Info{Shader::HwStage{}, Shader::SwStage{}, Shader::ShaderParams{no_user_data, {}, 0}};
}

std::vector<u8> Bytes(std::string_view bytes) {
    return {bytes.begin(), bytes.end()};
}

// The metadata blob's records and what LoadShaderMeta made of them.
struct Meta {
    Shader::Info base = EmptyInfo();
    Shader::Info effective = EmptyInfo();
    std::optional<Shader::Gcn::FetchShaderData> fetch;
    Shader::StageSpecialization spec;
    u64 index = 0;
    u64 module_hash = 0;

    bool Load(std::vector<u8> blob) {
        Archive archive{std::move(blob)};
        return Vulkan::Detail::LoadShaderMeta(archive, base, effective, fetch, spec, index, module_hash,
                                              Vulkan::ShaderBinaryVersion);
    }
    std::vector<u8> Build() const {
        return Vulkan::Detail::BuildShaderMeta(base, effective, spec, Vulkan::PermutationHash(base.pgm_hash, index),
                                               index, module_hash, Vulkan::ShaderBinaryVersion);
    }
};

void ShaderMeta(std::string_view blob) {
    Meta meta;
    constexpr u64 untouched = 0x5eed;
    meta.index = untouched;
    meta.module_hash = untouched;
    if (!meta.Load(Bytes(blob))) {
        FUZZ_CHECK(meta.index == untouched && meta.module_hash == untouched && !meta.fetch);
        FUZZ_CHECK(meta.spec.info == nullptr && meta.base.pgm_hash == 0 && meta.effective.pgm_hash == 0);
        return;
    }
    FUZZ_CHECK(meta.spec.info == &meta.base && meta.index < Vulkan::MaxStoredPermutationIndex);
    const std::vector<u8> written = meta.Build();
    Meta again;
    FUZZ_CHECK(again.Load(written));
    FUZZ_CHECK(again.Build() == written);
}

void StoredSpirv(std::string_view blob) {
    std::vector<u32> words(blob.size() / 4);
    if (!words.empty()) std::memcpy(words.data(), blob.data(), words.size() * 4);
    Archive archive{std::vector<u8>(4)};
    const bool accepted = Vulkan::CheckStoredSpirv(archive, words);
    FUZZ_CHECK(accepted == !archive.failed);
    FUZZ_CHECK(!accepted || words.empty() || Vulkan::IsWellFormedSpirv(words));
}

// Reads a pipeline key blob; nullopt when it is refused or of another version.
std::optional<Vulkan::StoredPipelineKey> ReadKey(std::vector<u8> blob, bool any_vertex_format) {
    Archive archive{std::move(blob)};
    const auto vertex_format = [any_vertex_format](vk::Format) { return any_vertex_format; };
    u32 kind = 0;
    Vulkan::StoredPipelineKey stored;
    stored.compute_key.value = 1;
    if (!Vulkan::ReadPipelineKeyHeader(archive, kind) ||
        !Vulkan::ReadStoredPipelineKey(archive, kind, stored, vertex_format)) {
        FUZZ_CHECK(stored.compute_key.value == 1 && stored.stage_hashes == decltype(stored.stage_hashes){});
        return std::nullopt;
    }
    FUZZ_CHECK(kind == (stored.compute ? Vulkan::PipelineKindCompute : Vulkan::PipelineKindGraphics));
    return stored;
}

std::vector<u8> BuildKey(const Vulkan::StoredPipelineKey& stored) {
    return stored.compute ? Vulkan::Detail::BuildPipelineKeyBlob(stored.compute_key, {})
                          : Vulkan::Detail::BuildPipelineKeyBlob(stored.graphics_key, stored.sdata);
}

void PipelineKey(std::string_view blob, bool any_vertex_format) {
    const auto stored = ReadKey(Bytes(blob), any_vertex_format);
    if (!stored) return;
    if (stored->compute) {
        FUZZ_CHECK(stored->stage_hashes[0] == stored->compute_key.value);
    } else {
        FUZZ_CHECK(stored->stage_hashes == stored->graphics_key.stage_hashes);
        FUZZ_CHECK(any_vertex_format || stored->sdata.vertex_attributes.empty());
        FUZZ_CHECK(stored->sdata.fragment.empty());
    }
    const std::vector<u8> written = BuildKey(*stored);
    const auto again = ReadKey(written, any_vertex_format);
    FUZZ_CHECK(again.has_value() && BuildKey(*again) == written);
}

void Profile(std::string_view blob) {
    Archive archive{Bytes(blob)};
    Shader::Profile profile{};
    profile.subgroup_size = 0x5eed;
    if (!Serialization::Deserialize(archive, profile)) {
        FUZZ_CHECK(profile.subgroup_size == 0x5eed);
        return;
    }
    Archive written;
    Serialization::Serialize(written, profile);
    // The 63 bytes of fields come back as stored; the padding byte is not compared.
    FUZZ_CHECK(written.container.size() >= 63 && blob.size() >= 63 &&
               std::memcmp(written.container.data(), blob.data(), 63) == 0);
}

}  // namespace

FUZZ_HARNESS(cache_records) {
    fuzz::Input in(data, size);
    const uint8_t selector = in.byte();
    const std::string_view blob = in.rest();
    switch (selector % 5) {
    case 0:
        ShaderMeta(blob);
        break;
    case 1:
        StoredSpirv(blob);
        break;
    case 2:
        PipelineKey(blob, true);
        break;
    case 3:
        PipelineKey(blob, false);
        break;
    default:
        Profile(blob);
        break;
    }
    return 0;
}
