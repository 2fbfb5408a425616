// The pipeline cache's records with the blob store: new shader, SPIR-V and pipeline key blobs
// handed to the store, and a permutation's stored SPIR-V loaded and checked. Apart from the
// records' layouts and checked reading, which need no store.
#include <string>

#include <fmt/format.h>

#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/vk_cache_records.h"
#include "video_core/renderer_vulkan/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/vk_shader_files.h"

namespace Vulkan {

namespace {

void SaveKeyBlob(std::string_view name, std::vector<u8>&& blob) {
    auto& store = Storage::DataBase::Instance();
    if (!store.IsOpened()) {
        return;
    }
    store.Save(Storage::BlobType::PipelineKey, name, std::move(blob));
}

} // namespace

void RegisterShaderMeta(const Shader::Info& base, const Shader::Info& effective,
                        const std::optional<Shader::Gcn::FetchShaderData>& /*fetch_shader*/,
                        const Shader::StageSpecialization& spec, u64 permutation_hash,
                        u64 permutation_index, u64 module_hash) {
    auto& store = Storage::DataBase::Instance();
    if (!store.IsOpened()) {
        return;
    }
    store.Save(Storage::BlobType::ShaderMeta, ShaderMetaName(permutation_hash),
               Detail::BuildShaderMeta(base, effective, spec, permutation_hash, permutation_index,
                                       module_hash, CurrentShaderBinaryVersion()));
}

u64 RegisterShaderBinary(std::vector<u32>&& spirv, u64 program_hash, u64 permutation_index) {
    const u64 hash = ShaderBinaryHash(spirv);
    auto& store = Storage::DataBase::Instance();
    if (store.IsOpened()) {
        store.Save(Storage::BlobType::ShaderBinary,
                   ShaderBinaryName(program_hash, permutation_index), std::move(spirv));
    }
    return hash;
}

std::vector<u32> LoadShaderBinary(u64 program_hash, u64 permutation_index, u64 module_hash) {
    std::vector<u32> words;
    LoadShaderBinary(program_hash, permutation_index, module_hash, words);
    return words;
}

bool LoadShaderBinary(u64 program_hash, u64 permutation_index, u64 module_hash,
                      std::vector<u32>& words) {
    words.clear();
    const std::string name = ShaderBinaryName(program_hash, permutation_index);
    Storage::DataBase::Instance().Load(Storage::BlobType::ShaderBinary, name, words);
    if (words.empty()) {
        return false;
    }
    if (ShaderBinaryHash(words) != module_hash) {
        Serialization::LogRejectedBlob(
            fmt::format("shader binary {} is not the module its metadata describes", name));
        words.clear();
        return false;
    }
    // The words are the ones stored with the metadata: a module the emitter made. Their
    // structure is walked once more, which costs little; the full validator is not run a second
    // time.
    if (!IsWellFormedSpirv(words)) {
        Serialization::LogRejectedBlob(
            fmt::format("shader binary {} is not a well-formed module", name));
        words.clear();
        return false;
    }
    return true;
}

void RegisterPipelineData(const ComputePipelineKey& key,
                          const ComputePipelineSerializationSupport& data) {
    SaveKeyBlob(ComputePipelineKeyName(key), Detail::BuildPipelineKeyBlob(key, data));
}

void RegisterPipelineData(const GraphicsPipelineKey& key, u64 key_hash,
                          const GraphicsPipelineSerializationSupport& data) {
    if (!data.fragment.empty()) {
        return;
    }
    SaveKeyBlob(GraphicsPipelineKeyName(key_hash), Detail::BuildPipelineKeyBlob(key, data));
}

} // namespace Vulkan
