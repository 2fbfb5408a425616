#include "video_core/renderer_vulkan/vk_shader_files.h"

#include <array>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/io_file.h"
#include "common/log.h"
#include "common/path_util.h"
#include "shader_recompiler/backend/spirv/spirv_validate.h"
#include "shim/ps4_settings.h"

namespace Vulkan {
namespace {

constexpr u32 SpirvMagic = 0x07230203;
constexpr u32 SpirvHeaderWords = 5;
// A hand-made module is a few kilobytes; anything near this is not one, and is not read whole.
constexpr u64 MaxPatchBytes = 64ull << 20;

std::string FileName(Shader::HwStage stage, u64 hash, std::size_t perm_idx,
                     std::string_view ext) {
    return fmt::format("{}.{}", GetShaderName(stage, hash, perm_idx), ext);
}

// Makes the folder; a file-system error is one warning per folder for the process and false.
bool EnsureFolder(const std::filesystem::path& dir, std::once_flag& warned) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(dir, ec);
    if (!ec && !exists) {
        std::filesystem::create_directories(dir, ec);
    }
    if (!ec && !std::filesystem::is_directory(dir, ec) && !ec) {
        ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
        std::call_once(warned, [&] {
            LOG_WARNING(Render_Vulkan, "Shader folder {} is not usable ({}); skipping its files",
                        Common::FS::PathToUTF8String(dir), ec.message());
        });
        return false;
    }
    return true;
}

// The entry points of a well-formed module, as "<execution model> <name>" in their sequence.
std::vector<std::string> EntryPoints(std::span<const u32> words) {
    constexpr u32 OpEntryPoint = 15;
    std::vector<std::string> entries;
    if (!IsWellFormedSpirv(words)) {
        return entries;
    }
    for (std::size_t pos = SpirvHeaderWords; pos < words.size(); pos += words[pos] >> 16) {
        const u32 count = words[pos] >> 16;
        if ((words[pos] & 0xFFFF) != OpEntryPoint || count < 4) {
            continue;
        }
        // Execution model, function id, then the name as a zero-terminated literal.
        const char* const text = reinterpret_cast<const char*>(&words[pos + 3]);
        const std::string_view name{text, strnlen(text, (count - 3) * sizeof(u32))};
        constexpr std::array<std::string_view, 6> Models{
            "Vertex", "TessellationControl", "TessellationEvaluation", "Geometry", "Fragment",
            "GLCompute"};
        const u32 model = words[pos + 1];
        entries.push_back(model < Models.size() ? fmt::format("{} {}", Models[model], name)
                                                : fmt::format("model {} {}", model, name));
    }
    return entries;
}

std::once_flag dumps_warned;
std::once_flag patch_warned;

} // namespace

std::string GetShaderName(Shader::HwStage stage, u64 hash, std::optional<u64> permutation) {
    if (permutation) {
        return fmt::format("{}_{:#018x}_{}", Shader::NameOf(stage), hash, *permutation);
    }
    return fmt::format("{}_{:#018x}", Shader::NameOf(stage), hash);
}

bool IsWellFormedSpirv(std::span<const u32> words) {
    if (words.size() < SpirvHeaderWords || words[0] != SpirvMagic || words[1] < 0x00010000 ||
        words[1] > 0x00010600 || (words[1] & 0xFF0000FF) != 0) {
        return false;
    }
    std::size_t pos = SpirvHeaderWords;
    while (pos < words.size()) {
        const u32 count = words[pos] >> 16;
        if (count == 0 || count > words.size() - pos) {
            return false;
        }
        pos += count;
    }
    return pos == words.size();
}

bool IsValidSpirv(std::span<const u32> words, std::string* why) {
    std::string errors = IsWellFormedSpirv(words) ? Shader::Backend::SPIRV::ValidateModule(words)
                                                  : std::string{"not a well-formed module"};
    if (errors.empty()) {
        return true;
    }
    if (why != nullptr) {
        *why = errors.substr(0, errors.find('\n'));
    }
    return false;
}

namespace Detail {

void DumpShader(const std::filesystem::path& shader_dir, bool enabled, std::span<const u32> code,
                u64 hash, Shader::HwStage stage, std::size_t perm_idx, std::string_view ext) {
    if (!enabled) {
        return;
    }
    const std::filesystem::path dir = shader_dir / "dumps";
    if (!EnsureFolder(dir, dumps_warned)) {
        return;
    }
    Common::FS::IOFile file{dir / FileName(stage, hash, perm_idx, ext),
                            Common::FS::FileAccessMode::Create, Common::FS::FileType::BinaryFile,
                            Common::FS::FileShareFlag::ShareReadOnly};
    file.WriteSpan(code);
}

std::optional<std::vector<u32>> GetShaderPatch(const std::filesystem::path& shader_dir, u64 hash,
                                               Shader::HwStage stage, std::size_t perm_idx,
                                               std::string_view ext) {
    const std::filesystem::path dir = shader_dir / "patch";
    if (!EnsureFolder(dir, patch_warned)) {
        return std::nullopt;
    }
    const std::filesystem::path path = dir / FileName(stage, hash, perm_idx, ext);
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    if (ec) {
        std::call_once(patch_warned, [&] {
            LOG_WARNING(Render_Vulkan, "Shader folder {} is not usable ({}); skipping its files",
                        Common::FS::PathToUTF8String(dir), ec.message());
        });
        return std::nullopt;
    }
    if (!exists) {
        return std::nullopt;
    }
    const std::string shown = Common::FS::PathToUTF8String(path);
    if (!std::filesystem::is_regular_file(path, ec)) {
        LOG_WARNING(Render_Vulkan, "Shader patch {} is not a file; ignored", shown);
        return std::nullopt;
    }
    if (const u64 bytes = std::filesystem::file_size(path, ec); !ec && bytes > MaxPatchBytes) {
        LOG_WARNING(Render_Vulkan, "Shader patch {} has {} bytes, more than the {} MiB a patch may have; ignored",
                    shown, bytes, MaxPatchBytes >> 20);
        return std::nullopt;
    }
    Common::FS::IOFile file{path, Common::FS::FileAccessMode::Read,
                            Common::FS::FileType::BinaryFile,
                            Common::FS::FileShareFlag::ShareReadOnly};
    const u64 size = file.GetSize();
    if (size < 4) {
        return std::vector<u32>{};
    }
    std::vector<u32> words(size / 4);
    if (file.IsOpen()) {
        file.ReadRaw<u32>(words.data(), words.size());
    }
    return words;
}

std::optional<std::vector<u32>> FindShaderPatch(const std::filesystem::path& shader_dir,
                                                std::span<const u32> generated, u64 hash,
                                                Shader::HwStage stage, std::size_t perm_idx) {
    auto patch = GetShaderPatch(shader_dir, hash, stage, perm_idx, "spv");
    if (!patch) {
        return std::nullopt;
    }
    const std::string name =
        Common::FS::PathToUTF8String(shader_dir / "patch" / FileName(stage, hash, perm_idx, "spv"));
    if (!IsWellFormedSpirv(*patch)) {
        LOG_WARNING(Render_Vulkan, "Shader patch {} is not a well-formed SPIR-V module; ignored",
                    name);
        return std::nullopt;
    }
    // The driver trusts what it is given: a module it would crash on is refused here.
    if (std::string why; !IsValidSpirv(*patch, &why)) {
        LOG_WARNING(Render_Vulkan, "Shader patch {} fails SPIR-V validation; ignored: {}", name,
                    why);
        return std::nullopt;
    }
    // A valid module of another stage (the vertex module saved as the pixel patch) is refused
    // by the driver only when the pipeline is made, which stops the run.
    if (const auto wanted = EntryPoints(generated), found = EntryPoints(*patch); found != wanted) {
        LOG_WARNING(Render_Vulkan,
                    "Shader patch {} is not a module for this stage: its entry points are {}, the "
                    "translated program's {}; ignored",
                    name, found.empty() ? "none" : fmt::format("{}", fmt::join(found, ", ")),
                    fmt::join(wanted, ", "));
        return std::nullopt;
    }
    LOG_INFO(Render_Vulkan, "Shader patch {} replaces the generated module", name);
    return patch;
}

bool ApplyShaderPatch(const std::filesystem::path& shader_dir, std::vector<u32>& spirv, u64 hash,
                      Shader::HwStage stage, std::size_t perm_idx) {
    auto patch = FindShaderPatch(shader_dir, spirv, hash, stage, perm_idx);
    if (!patch) {
        return false;
    }
    spirv = std::move(*patch);
    return true;
}

} // namespace Detail

void DumpShader(std::span<const u32> code, u64 hash, Shader::HwStage stage, std::size_t perm_idx,
                std::string_view ext) {
    static const bool enabled = EmulatorSettingsImpl::Flag("VARDENNE_DUMP_SHADERS", false);
    Detail::DumpShader(Common::FS::GetUserPath(Common::FS::PathType::ShaderDir), enabled, code,
                       hash, stage, perm_idx, ext);
}

std::optional<std::vector<u32>> GetShaderPatch(u64 hash, Shader::HwStage stage,
                                               std::size_t perm_idx, std::string_view ext) {
    return Detail::GetShaderPatch(Common::FS::GetUserPath(Common::FS::PathType::ShaderDir), hash,
                                  stage, perm_idx, ext);
}

std::optional<std::vector<u32>> FindShaderPatch(std::span<const u32> generated, u64 hash,
                                                Shader::HwStage stage, std::size_t perm_idx) {
    return Detail::FindShaderPatch(Common::FS::GetUserPath(Common::FS::PathType::ShaderDir),
                                   generated, hash, stage, perm_idx);
}

bool ApplyShaderPatch(std::vector<u32>& spirv, u64 hash, Shader::HwStage stage,
                      std::size_t perm_idx) {
    return Detail::ApplyShaderPatch(Common::FS::GetUserPath(Common::FS::PathType::ShaderDir), spirv,
                                    hash, stage, perm_idx);
}

} // namespace Vulkan
