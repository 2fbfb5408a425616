/*
 * Names shader files, writes dumps and finds replacement SPIR-V modules for generated ones. The
 * patch folder is listed once into a ShaderPatchFolder, and lookups consult that list before they
 * touch the disk. A shared pointer under patches_mutex holds the current listing until
 * ReloadShaderPatches swaps in a new one. FindShaderPatch passes a candidate through structure,
 * validation and entry-point tests, and a refused patch leaves the caller with its generated
 * module. The functions in Detail take the folders as arguments, while the public ones supply the
 * user's.
 */
#include "video_core/renderer_vulkan/vk_shader_files.h"

#include <algorithm>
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
#include "video_core/cache_files.h"
#include "user_files.h"

namespace Vulkan {
namespace {

constexpr u32 SpirvMagic = 0x07230203;
// Magic, version, generator, id bound and schema come before the first instruction.
constexpr u32 SpirvHeaderWords = 5;
// A hand-made module is a few kilobytes; anything near this is not one, and is not read whole.
constexpr u64 MaxPatchBytes = 64ull << 20;

std::string FileName(Shader::HwStage stage, u64 hash, std::size_t perm_idx,
                     std::string_view ext) {
    return fmt::format("{}.{}", GetShaderName(stage, hash, perm_idx), ext);
}

void WarnUnusable(const std::filesystem::path& dir, const std::error_code& ec) {
    if (Common::FS::SaidInItsLine(ec)) {
        return;
    }
    LOG_WARNING(Render_Vulkan, "Shader folder {} is not usable ({}); skipping its files",
                Common::FS::PathToUTF8String(dir), ec.message());
}

// Makes the folder in the user folder; false with the file system's error when it is not usable.
bool EnsureFolder(const std::filesystem::path& dir, std::error_code& ec) {
    ec = Common::FS::MakeUserFolder(dir);
    return !ec;
}

// As above, with one warning per folder for the process.
bool EnsureFolder(const std::filesystem::path& dir, std::once_flag& warned) {
    std::error_code ec;
    if (!EnsureFolder(dir, ec)) {
        // The flag stands for one folder, so a second folder needs a flag of its own. call_once
        // keeps it to one warning even when several threads fail together.
        std::call_once(warned, [&] { WarnUnusable(dir, ec); });
        return false;
    }
    return true;
}

// The entry points of a well-formed module, as "<execution model> <name>" in their sequence.
std::vector<std::string> EntryPoints(std::span<const u32> words) {
    constexpr u32 OpEntryPoint = 15;
    std::vector<std::string> entries;
    // The walk below relies on this test: it rules out a word count of 0, which would never
    // advance, and an instruction that runs past the end.
    if (!IsWellFormedSpirv(words)) {
        return entries;
    }
    for (std::size_t pos = SpirvHeaderWords; pos < words.size(); pos += words[pos] >> 16) {
        // The high half of an instruction's first word is its length in words, the low half its
        // opcode. 0x0005000F is therefore an OpEntryPoint of 5 words; fewer than 4 would leave no
        // room for a name.
        const u32 count = words[pos] >> 16;
        if ((words[pos] & 0xFFFF) != OpEntryPoint || count < 4) {
            continue;
        }
        // Execution model, function id, then the name as a zero-terminated literal.
        const char* const text = reinterpret_cast<const char*>(&words[pos + 3]);
        // The bound keeps an unterminated name inside its own instruction: with 5 words, at most
        // (5 - 3) * 4 = 8 bytes are searched.
        const std::string_view name{text, strnlen(text, (count - 3) * sizeof(u32))};
        constexpr std::array<std::string_view, 6> Models{
            "Vertex", "TessellationControl", "TessellationEvaluation", "Geometry", "Fragment",
            "GLCompute"};
        const u32 model = words[pos + 1];
        // Model 4 with the name "main" becomes "Fragment main"; a number outside the table, such
        // as 6, becomes "model 6 main".
        entries.push_back(model < Models.size() ? fmt::format("{} {}", Models[model], name)
                                                : fmt::format("model {} {}", model, name));
    }
    return entries;
}

// Shared by all dump calls, so an unusable "dumps" folder is reported once rather than for each
// shader.
std::once_flag dumps_warned;

// The user's patch folder as last listed; listed at the first lookup when nothing listed it yet.
std::mutex patches_mutex;
// Read and replaced only under patches_mutex. The folder it points to is const, so a lookup can
// use its own pointer after the lock is released, even while a reload installs another listing.
std::shared_ptr<const ShaderPatchFolder> user_patches;

std::shared_ptr<const ShaderPatchFolder> UserPatches() {
    // Held during the listing too, so that two threads making the first lookup do not both list
    // the folder.
    std::scoped_lock lock{patches_mutex};
    if (!user_patches) {
        user_patches = std::make_shared<const ShaderPatchFolder>(
            Common::FS::GetUserPath(Common::FS::PathType::ShaderDir));
    }
    return user_patches;
}

} // namespace

std::string GetShaderName(Shader::HwStage stage, u64 hash, std::optional<u64> permutation) {
    if (permutation) {
        // The width of 18 includes the "0x", leaving 16 zero-padded lowercase digits: 0xAB prints
        // as 0x00000000000000ab. Names therefore have the same hash length, whatever the value.
        return fmt::format("{}_{:#018x}_{}", Shader::NameOf(stage), hash, *permutation);
    }
    return fmt::format("{}_{:#018x}", Shader::NameOf(stage), hash);
}

bool IsWellFormedSpirv(std::span<const u32> words) {
    // Accepts versions 1.0 to 1.6. The version sits in the two middle bytes, as in 0x00010300 for
    // 1.3, and the mask requires the outer two to be zero. A module in the other byte order
    // already fails on the magic.
    if (words.size() < SpirvHeaderWords || words[0] != SpirvMagic || words[1] < 0x00010000 ||
        words[1] > 0x00010600 || (words[1] & 0xFF0000FF) != 0) {
        return false;
    }
    // Checks only that the instruction lengths add up, not what the instructions mean. In 8 words,
    // a first instruction of 3 words ends exactly at the end and passes, while one of 4 exceeds
    // the 3 left and fails. A bare header passes as well.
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
    // The validator runs only on words whose structure holds. An empty error text is what counts
    // as valid.
    std::string errors = IsWellFormedSpirv(words) ? Shader::Backend::SPIRV::ValidateModule(words)
                                                  : std::string{"not a well-formed module"};
    if (errors.empty()) {
        return true;
    }
    // Only the first line is kept, to fit a log line; without a line break, find returns npos and
    // substr takes the whole text. A valid module leaves the string unchanged.
    if (why != nullptr) {
        *why = errors.substr(0, errors.find('\n'));
    }
    return false;
}

ShaderPatchFolder::ShaderPatchFolder(const std::filesystem::path& shader_dir)
    : dir{shader_dir / "patch"} {
    std::error_code ec;
    // An early return from here on leaves names empty and folder null, so the object stays usable
    // and its lookups find nothing.
    if (!EnsureFolder(dir, ec)) {
        WarnUnusable(dir, ec);
        return;
    }
    // Listed through the folder made above: never through a link in its place.
    UserFiles::Folder listed;
    std::vector<UserFiles::Entry> entries;
    ec = UserFiles::Folder::Open(dir, &listed);
    if (!ec) {
        ec = listed.List(".", &entries);
    }
    if (ec) {
        WarnUnusable(dir, ec);
        return;
    }
    // Entries are not filtered by kind here; one that turns out not to be a file is reported when
    // Read tries it.
    for (const UserFiles::Entry& entry : entries) {
        names.push_back(entry.name);
    }
    // A reader is made only when there is something to read, which is why Read also tests folder
    // for null.
    if (!names.empty()) {
        folder = std::make_unique<Storage::FolderReader>(dir);
    }
}

ShaderPatchFolder::~ShaderPatchFolder() = default;

bool ShaderPatchFolder::Lists(std::string_view name) const {
    // binary_search needs names in ascending order, so whatever fills names has to keep to that
    // order.
    return std::binary_search(names.begin(), names.end(), name);
}

std::optional<std::vector<u32>> ShaderPatchFolder::Read(std::string_view name) const {
    // A name missing from the listing costs no file access. A patch added later is found only
    // after ReloadShaderPatches.
    if (!Lists(name) || folder == nullptr) {
        return std::nullopt;
    }
    const std::string shown = Common::FS::PathToUTF8String(dir / std::string(name));
    std::vector<u8> bytes;
    std::string error;
    switch (folder->Read(name, MaxPatchBytes, bytes, &error)) {
    case Storage::ReadStatus::Read:
        break;
    case Storage::ReadStatus::Missing:
        // Removed since the listing: as if it had never been there.
        return std::nullopt;
    case Storage::ReadStatus::TooLarge:
        // The size is asked for separately, after the read was refused, and may no longer be
        // available; the fallback is one byte above the limit. The shift by 20 turns the limit
        // into 64 MiB.
        LOG_WARNING(Render_Vulkan,
                    "Shader patch {} has {} bytes, more than the {} MiB a patch may have; ignored",
                    shown, folder->FileSize(name).value_or(MaxPatchBytes + 1), MaxPatchBytes >> 20);
        return std::nullopt;
    case Storage::ReadStatus::NotAFile:
        LOG_WARNING(Render_Vulkan, "Shader patch {} is not a file; ignored", shown);
        return std::nullopt;
    case Storage::ReadStatus::Failed:
        LOG_WARNING(Render_Vulkan, "Shader patch {} cannot be read ({}); ignored", shown, error);
        return std::nullopt;
    }
    // Trailing bytes beyond the last whole word are dropped.
    std::vector<u32> words(bytes.size() / 4);
    // Copying avoids reading the byte buffer through a u32 pointer. Of 10 bytes, 2 words are made
    // and 8 bytes copied.
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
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

std::optional<std::vector<u32>> GetShaderPatch(const ShaderPatchFolder& patches, u64 hash,
                                               Shader::HwStage stage, std::size_t perm_idx,
                                               std::string_view ext) {
    // Without patches, this saves formatting a file name for each shader.
    if (patches.Empty()) {
        return std::nullopt;
    }
    return patches.Read(FileName(stage, hash, perm_idx, ext));
}

std::optional<ShaderPatch> FindShaderPatch(const ShaderPatchFolder& patches,
                                           std::span<const u32> generated, u64 hash,
                                           Shader::HwStage stage, std::size_t perm_idx) {
    // The tests run from the cheapest to the most thorough, and each later one relies on those
    // before it: validation and entry points are of use only for words with sound structure.
    auto words = GetShaderPatch(patches, hash, stage, perm_idx, "spv");
    if (!words) {
        return std::nullopt;
    }
    std::string name =
        Common::FS::PathToUTF8String(patches.Path() / FileName(stage, hash, perm_idx, "spv"));
    if (!IsWellFormedSpirv(*words)) {
        LOG_WARNING(Render_Vulkan, "Shader patch {} is not a well-formed SPIR-V module; ignored",
                    name);
        return std::nullopt;
    }
    // The driver trusts what it is given: a module it would crash on is refused here.
    if (std::string why; !IsValidSpirv(*words, &why)) {
        LOG_WARNING(Render_Vulkan, "Shader patch {} fails SPIR-V validation; ignored: {}", name,
                    why);
        return std::nullopt;
    }
    // A valid module of another stage (the vertex module saved as the pixel patch) is refused
    // by the driver only when the pipeline is made.
    if (const auto wanted = EntryPoints(generated), found = EntryPoints(*words); found != wanted) {
        // The lists must agree in number, order, model and name: "Vertex main" is refused where
        // the generated module has "Fragment main". If the generated words are not well formed,
        // their list is empty and a patch with any entry point is refused.
        LOG_WARNING(Render_Vulkan,
                    "Shader patch {} is not a module for this stage: its entry points are {}, the "
                    "translated program's {}; ignored",
                    name, found.empty() ? "none" : fmt::format("{}", fmt::join(found, ", ")),
                    fmt::join(wanted, ", "));
        return std::nullopt;
    }
    LOG_INFO(Render_Vulkan, "Shader patch {} replaces the generated module", name);
    // The name is moved out last because the log lines above still use it.
    return ShaderPatch{std::move(*words), std::move(name)};
}

bool ApplyShaderPatch(const ShaderPatchFolder& patches, std::vector<u32>& spirv, u64 hash,
                      Shader::HwStage stage, std::size_t perm_idx) {
    // The generated words are passed as a view of spirv, so spirv may be replaced only after the
    // search has returned.
    auto patch = FindShaderPatch(patches, spirv, hash, stage, perm_idx);
    if (!patch) {
        return false;
    }
    spirv = std::move(patch->words);
    return true;
}

} // namespace Detail

void DumpShader(std::span<const u32> code, u64 hash, Shader::HwStage stage, std::size_t perm_idx,
                std::string_view ext) {
    // Read on the first call and kept for the process; the folder path is still looked up each
    // time.
    static const bool enabled = EmulatorSettingsImpl::Flag("VARDENNE_DUMP_SHADERS", false);
    Detail::DumpShader(Common::FS::GetUserPath(Common::FS::PathType::ShaderDir), enabled, code,
                       hash, stage, perm_idx, ext);
}

void ReloadShaderPatches() {
    // Listed before the lock is taken, so lookups go on with the old listing during the file
    // access. The lock covers just the swap, and a lookup already running keeps its old folder
    // alive through its own pointer.
    auto listed = std::make_shared<const ShaderPatchFolder>(
        Common::FS::GetUserPath(Common::FS::PathType::ShaderDir));
    std::scoped_lock lock{patches_mutex};
    user_patches = std::move(listed);
}

std::optional<std::vector<u32>> GetShaderPatch(u64 hash, Shader::HwStage stage,
                                               std::size_t perm_idx, std::string_view ext) {
    // The temporary shared pointer lives until the end of the full expression, so the folder
    // outlasts the call even if a reload replaces it meanwhile.
    return Detail::GetShaderPatch(*UserPatches(), hash, stage, perm_idx, ext);
}

std::optional<ShaderPatch> FindShaderPatch(std::span<const u32> generated, u64 hash,
                                           Shader::HwStage stage, std::size_t perm_idx) {
    return Detail::FindShaderPatch(*UserPatches(), generated, hash, stage, perm_idx);
}

} // namespace Vulkan
