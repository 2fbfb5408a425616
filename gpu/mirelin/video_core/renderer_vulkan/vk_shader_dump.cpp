/*
 * Writes shader words to the user's "dumps" folder and reads replacement words from "patch". Both
 * directions go through EnsureFolder and build the same file names, so a dump's name also fits as
 * a patch name. ApplyShaderPatch looks a patch up, tests its structure and only then overwrites
 * the caller's words.
 */
#include "video_core/renderer_vulkan/vk_shader_dump.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "common/io_file.h"
#include "common/log.h"
#include "common/path_util.h"
#include "shim/ps4_settings.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace {

namespace fs = std::filesystem;

// Makes the folder when missing; false (with one warning per folder) on a file-system error.
bool EnsureFolder(const fs::path& folder) {
    std::error_code ec;
    const bool exists = fs::exists(folder, ec);
    if (!ec && !exists) {
        fs::create_directories(folder, ec);
    } else if (!ec && !fs::is_directory(folder, ec) && !ec) {
        ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (!ec) {
        return true;
    }
    // Shared by all threads that hit an unusable folder; insert reports true only the first time a
    // folder is added, which gives the single warning.
    static std::mutex mutex;
    static std::set<fs::path> warned;
    std::scoped_lock lock{mutex};
    if (warned.insert(folder).second) {
        LOG_WARNING(Render_Vulkan, "Shader folder {} is not usable ({}): its files are skipped",
                    folder.string(), ec.message());
    }
    return false;
}

std::string FileName(u64 hash, Shader::HwStage stage, size_t perm_idx, std::string_view ext) {
    // Hash 0x1234, permutation 2 and "spv" give the stage's name followed by
    // "_0x0000000000001234_2.spv". Permutation 0 is written out as well.
    return GetShaderName(stage, hash, perm_idx) + "." + std::string{ext};
}

} // namespace

void DumpShader(std::span<const u32> code, u64 hash, Shader::HwStage stage, size_t perm_idx,
                std::string_view ext) {
    static const bool enabled = EmulatorSettingsImpl::Flag("VARDENNE_DUMP_SHADERS", false);
    if (!enabled) {
        return;
    }
    const fs::path dir = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    if (!EnsureFolder(dir)) {
        return;
    }
    Common::FS::IOFile file{dir / FileName(hash, stage, perm_idx, ext),
                            Common::FS::FileAccessMode::Create, Common::FS::FileType::BinaryFile,
                            Common::FS::FileShareFlag::ShareReadOnly};
    file.WriteSpan(code);
}

std::optional<std::vector<u32>> GetShaderPatch(u64 hash, Shader::HwStage stage, size_t perm_idx,
                                               std::string_view ext) {
    const fs::path dir = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "patch";
    if (!EnsureFolder(dir)) {
        return std::nullopt;
    }
    const fs::path path = dir / FileName(hash, stage, perm_idx, ext);
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    if (ec) {
        EnsureFolder(path); // reports the folder-level trouble once
        return std::nullopt;
    }
    if (!exists) {
        return std::nullopt;
    }
    Common::FS::IOFile file{path, Common::FS::FileAccessMode::Read, Common::FS::FileType::BinaryFile,
                            Common::FS::FileShareFlag::ShareReadOnly};
    const u64 size = file.GetSize();
    // An empty vector, unlike nullopt, says that the file is there but holds no whole word.
    // ApplyShaderPatch then warns, because a module needs at least its header.
    if (size < 4) {
        return std::vector<u32>{};
    }
    // Integer division drops a partial last word: a 10-byte file gives 2 words.
    std::vector<u32> words(size / 4);
    if (file.IsOpen()) {
        file.ReadRaw<u32>(words.data(), words.size());
    }
    return words;
}

bool ApplyShaderPatch(std::vector<u32>& spirv, u64 hash, Shader::HwStage stage, size_t perm_idx) {
    std::optional<std::vector<u32>> patch = GetShaderPatch(hash, stage, perm_idx, "spv");
    if (!patch) {
        return false;
    }
    // Built again only for the log lines, with the same arguments as the lookup.
    const std::string name = FileName(hash, stage, perm_idx, "spv");
    if (!IsWellFormedSpirv(*patch)) {
        LOG_WARNING(Render_Vulkan,
                    "Shader patch {} is not a well-formed SPIR-V module; using the generated code",
                    name);
        return false;
    }
    LOG_INFO(Render_Vulkan, "Using shader patch {}", name);
    // spirv is untouched until this point, so each false return leaves the generated code in
    // place.
    spirv = std::move(*patch);
    return true;
}

} // namespace Vulkan
