// Names of compiled shader permutations, and the debugging files keyed by them: dumps of guest
// programs and generated SPIR-V under the shader folder's "dumps", hand-made replacement SPIR-V
// under its "patch".
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/runtime_info.h"

namespace Storage {
class FolderReader;
}

namespace Vulkan {

// The hash of permutation `permutation` of the program with hash `hash`.
constexpr u64 PermutationHash(u64 hash, u64 permutation) {
    return hash ^ ((hash << 12) + (hash >> 4) + 0x9E3779B9 + permutation);
}

// "{stage}_{hash:#018x}_{permutation}", or without the permutation "{stage}_{hash:#018x}".
std::string GetShaderName(Shader::HwStage stage, u64 hash,
                          std::optional<u64> permutation = std::nullopt);

// Writes the words to the dump folder when VARDENNE_DUMP_SHADERS is on (read once).
void DumpShader(std::span<const u32> code, u64 hash, Shader::HwStage stage, std::size_t perm_idx,
                std::string_view ext);

// The "patch" folder of a shader folder as it was when it was listed: made when missing, listed
// once, and its files then read by name in the folder opened at the listing. A lookup of a name
// it did not list makes no system call; a patch added since is seen once the folder is listed
// again, and one removed since is simply not found.
class ShaderPatchFolder {
public:
    explicit ShaderPatchFolder(const std::filesystem::path& shader_dir);
    ~ShaderPatchFolder();
    ShaderPatchFolder(const ShaderPatchFolder&) = delete;
    ShaderPatchFolder& operator=(const ShaderPatchFolder&) = delete;

    const std::filesystem::path& Path() const {
        return dir;
    }
    bool Empty() const {
        return names.empty();
    }
    // Whether the listing had the file name.
    bool Lists(std::string_view name) const;
    // The words of a listed file: whole words only, empty for fewer than 4 bytes. Something
    // that is not a file, or a file over 64 MiB, is refused with a warning naming it.
    std::optional<std::vector<u32>> Read(std::string_view name) const;

private:
    std::filesystem::path dir;
    std::vector<std::string> names; // sorted
    std::unique_ptr<Storage::FolderReader> folder;
};

// Lists the user's patch folder again (the pipeline cache does when it opens; a user who has
// changed the patches asks for it), for every patch lookup from then on.
void ReloadShaderPatches();

// A patch that takes the place of a stage's translated module: its words and the file they are
// from (as it is named in messages).
struct ShaderPatch {
    std::vector<u32> words;
    std::string file;
};

// The words of the patch file, when the patch folder listed it: whole words only, empty for
// fewer than 4 bytes. Something that is not a file, or a file over 64 MiB, is refused with a
// warning naming it.
std::optional<std::vector<u32>> GetShaderPatch(u64 hash, Shader::HwStage stage,
                                               std::size_t perm_idx, std::string_view ext);
// The stage's ".spv" patch, when one is listed, is a module that passes SPIR-V validation and
// has the entry points of `generated` (the module translated for the stage, whose place it
// takes); an info line names the file. Any other patch is a warning naming the file and why, and
// gives nothing.
std::optional<ShaderPatch> FindShaderPatch(std::span<const u32> generated, u64 hash,
                                           Shader::HwStage stage, std::size_t perm_idx);

// A SPIR-V module whose header has the magic and a version from 1.0 to 1.6, and whose
// instruction lengths end exactly at the last word.
bool IsWellFormedSpirv(std::span<const u32> words);

// A well-formed module that SPIR-V Tools' validator accepts for the renderer's Vulkan 1.3
// environment. Otherwise false, with the validator's first message in `why` when given. Safe
// from any thread.
bool IsValidSpirv(std::span<const u32> words, std::string* why = nullptr);

namespace Detail {
// The same over a given shader folder, switch or patch listing.
void DumpShader(const std::filesystem::path& shader_dir, bool enabled, std::span<const u32> code,
                u64 hash, Shader::HwStage stage, std::size_t perm_idx, std::string_view ext);
std::optional<std::vector<u32>> GetShaderPatch(const ShaderPatchFolder& patches, u64 hash,
                                               Shader::HwStage stage, std::size_t perm_idx,
                                               std::string_view ext);
std::optional<ShaderPatch> FindShaderPatch(const ShaderPatchFolder& patches,
                                           std::span<const u32> generated, u64 hash,
                                           Shader::HwStage stage, std::size_t perm_idx);
// Replaces `spirv` with the patch FindShaderPatch gives for it, if any.
bool ApplyShaderPatch(const ShaderPatchFolder& patches, std::vector<u32>& spirv, u64 hash,
                      Shader::HwStage stage, std::size_t perm_idx);
} // namespace Detail

} // namespace Vulkan
