// What the pipeline cache stores about each compiled shader permutation, in which byte layout, and
// how it is read back: the shader metadata blob (specialization and two stage records), the SPIR-V
// blob, and the device profile blob.
//
// Every blob comes from the user's folder and may hold anything. Reading checks each record before
// it becomes one: list counts, enumerations, flags, register numbers and positions are tested on
// the raw bytes, sequence counts against the bytes left before anything is allocated, stored
// walker code only comes back through the walker's own checked registration, and no pointer is
// ever taken from a file. A blob that fails any check is rejected whole: one critical line, the
// load returns false, and nothing read from it reaches the caller's records.
#pragma once

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/vk_serialization.h"

namespace Vulkan {

// Format versions of the blobs; a blob of another version is skipped, never converted.
inline constexpr u32 PipelineKeyFormatVersion = 8;
// 11 adds the hash of the permutation's SPIR-V blob.
inline constexpr u32 ShaderMetaFormatVersion = 11;
// Which kind of SPIR-V a stored permutation was compiled to.
inline constexpr u32 ShaderBinaryVersion = 16;
inline constexpr u32 ShaderBinaryVersionNoAmdExtensions = 48;
// The metadata blob's presence word of fetch-shader data.
inline constexpr u64 FetchShaderDataPresent = 40;
// A stored permutation index at or above this is refused: restoring it would make that many slots.
inline constexpr u64 MaxStoredPermutationIndex = 1024;

// 16, or 48 when the AMD shader-extension paths are switched off in this process.
[[nodiscard]] u32 CurrentShaderBinaryVersion();

// "{:#018x}" of the permutation hash.
[[nodiscard]] std::string ShaderMetaName(u64 permutation_hash);
// "{:#018x}_{}" of the program hash and the permutation index.
[[nodiscard]] std::string ShaderBinaryName(u64 program_hash, u64 permutation_index);

// XXH3-64 of a SPIR-V blob's bytes: the metadata of a permutation carries it, so that a module
// is used only as it was stored.
[[nodiscard]] u64 ShaderBinaryHash(std::span<const u32> spirv);

// Writing: each builds its blob and hands it to the blob store; nothing when the store is not
// opened. Safe from any thread.
//
// The metadata of one compiled permutation, with the hash of its SPIR-V (ShaderBinaryHash).
// `fetch_shader` is not written: the specialization carries the stage's fetch-shader data.
void RegisterShaderMeta(const Shader::Info& base, const Shader::Info& effective,
                        const std::optional<Shader::Gcn::FetchShaderData>& fetch_shader,
                        const Shader::StageSpecialization& spec, u64 permutation_hash,
                        u64 permutation_index, u64 module_hash);
// Stores the words; returns their ShaderBinaryHash.
u64 RegisterShaderBinary(std::vector<u32>&& spirv, u64 program_hash, u64 permutation_index);

// Reads one metadata blob. False without a message for another format or shader-binary version,
// and for a vertex stage built with motion vectors; false with the critical line for a damaged
// blob. On success the stage records get the stored persistent part, flattened buffer and walker
// (re-registered; their other fields are left as the caller made them), `spec` points at `base`,
// and `fetch_shader` takes the specialization's fetch-shader data when it has some (else it is
// left unchanged), and `module_hash` the stored hash of its SPIR-V. On failure nothing is
// changed.
bool LoadShaderMeta(Serialization::Archive& archive, Shader::Info& base, Shader::Info& effective,
                    std::optional<Shader::Gcn::FetchShaderData>& fetch_shader,
                    Shader::StageSpecialization& spec, u64& permutation_index, u64& module_hash);

// The stored SPIR-V of one permutation, or empty when it is missing, or (then with the critical
// line) when its hash is not `module_hash` or its instructions do not end at its last word: a
// module that a crash, a disk or another version damaged never reaches the driver. Words whose
// hash matches are the ones stored with the metadata, so the validator is not run again.
[[nodiscard]] std::vector<u32> LoadShaderBinary(u64 program_hash, u64 permutation_index,
                                                u64 module_hash);
// The same into `words`, whose storage is reused; false when it ends up empty.
bool LoadShaderBinary(u64 program_hash, u64 permutation_index, u64 module_hash,
                      std::vector<u32>& words);

// A SPIR-V word list read from a blob: empty, or a module the validator accepts. False (and the
// archive's error state) otherwise.
bool CheckStoredSpirv(Serialization::Archive& archive, std::span<const u32> words);

namespace Detail {
// The metadata blob as RegisterShaderMeta writes it, with a given shader-binary version.
[[nodiscard]] std::vector<u8> BuildShaderMeta(const Shader::Info& base,
                                              const Shader::Info& effective,
                                              const Shader::StageSpecialization& spec,
                                              u64 permutation_hash, u64 permutation_index,
                                              u64 module_hash, u32 binary_version);
// LoadShaderMeta against a given current shader-binary version.
bool LoadShaderMeta(Serialization::Archive& archive, Shader::Info& base, Shader::Info& effective,
                    std::optional<Shader::Gcn::FetchShaderData>& fetch_shader,
                    Shader::StageSpecialization& spec, u64& permutation_index, u64& module_hash,
                    u32 binary_version);
} // namespace Detail

} // namespace Vulkan

namespace Serialization {

// The records' own layouts. Each Deserialize returns true unless the blob is invalid, reads into
// temporaries and changes its output only on success.

void Serialize(Archive& archive, const Shader::Gcn::FetchShaderData& data);
bool Deserialize(Archive& archive, Shader::Gcn::FetchShaderData& data);

// The run-time record, raw. Reading checks the stages and the active stage members (counts,
// output values, flags) and empties a geometry stage's copy-shader view.
void Serialize(Archive& archive, const Shader::RuntimeInfo& info);
bool Deserialize(Archive& archive, Shader::RuntimeInfo& info);

// The walker header, then the walker's code. Reading registers the code through the walker's
// checked registration and takes the entry it answers; `walker_func` is never read from the file.
void Serialize(Archive& archive, const Shader::PersistentSrtInfo& srt);
bool Deserialize(Archive& archive, Shader::PersistentSrtInfo& srt);

// The persistent part, the flattened user-data buffer and the walker. Reading fills only those.
void Serialize(Archive& archive, const Shader::Info& info);
bool Deserialize(Archive& archive, Shader::Info& info);

// A stage record read and checked but not yet copied into a record: its persistent bytes stay in
// the archive's buffer (which must outlive it), so that a reader that checks several records
// before it takes any copies each record once, straight into its place.
struct StoredStageRecord {
    std::span<const u8> persistent;
    std::vector<u32> flat;
    Shader::PersistentSrtInfo srt;

    // A field of the persistent part, at its offset in Shader::InfoPersistent.
    template <typename T>
    [[nodiscard]] T Field(std::size_t offset) const {
        T value;
        std::memcpy(&value, persistent.data() + offset, sizeof(T));
        return value;
    }
};
bool ReadStageRecord(Archive& archive, StoredStageRecord& record);
// Fills the persistent part, the flat buffer (taken from `record`) and the walker of `info`.
void CopyStageRecord(StoredStageRecord& record, Shader::Info& info);

// Reading leaves `info` null: the caller points it at the stage record it belongs to.
void Serialize(Archive& archive, const Shader::StageSpecialization& spec);
bool Deserialize(Archive& archive, Shader::StageSpecialization& spec);

// The device profile, raw; reading refuses flag bytes other than 0 and 1.
void Serialize(Archive& archive, const Shader::Profile& profile);
bool Deserialize(Archive& archive, Shader::Profile& profile);

} // namespace Serialization
