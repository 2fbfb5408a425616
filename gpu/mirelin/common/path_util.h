// The GPU half's user data tree: one root (VARDENNE_GPU_USER_DIR, else "user" in the working
// folder) with fixed folders for logs, screenshots, shaders, caches and captures, made before
// main. Also path text helpers and small folder queries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/types.h"

namespace Common::FS {

enum class PathType : int {
    UserDir = 0,
    LogDir = 1,
    ScreenshotsDir = 2,
    ShaderDir = 3,
    TempDataDir = 4,
    GameDataDir = 5,
    SysModuleDir = 6,
    DownloadDir = 7,
    CapturesDir = 8,
    CheatsDir = 9,
    PatchesDir = 10,
    MetaDataDir = 11,
    CustomTrophy = 12,
    CustomConfigs = 13,
    CacheDir = 14,
    FontsDir = 15,
    TrophyDir = 16,
    HomeDir = 17,
    CustomModulesDir = 18,
};

// The folder of a kind; a kind outside the tree throws std::out_of_range.
const std::filesystem::path& GetUserPath(PathType type);
std::string GetUserPathString(PathType type);
// Points a kind at another existing folder; anything but a folder is refused with an error line.
void SetUserPath(PathType type, const std::filesystem::path& new_path);

std::string PathToUTF8String(const std::filesystem::path& path);
// False (with an error line) for an empty path or one longer than 259 characters.
bool ValidatePath(const std::filesystem::path& path);
// Sum of the sizes of the regular files below the folder; 0 when it does not exist.
u64 GetDirectorySize(const std::filesystem::path& path);
// A game folder (holding sce_sys/param.sfo and eboot.bin) named game_id at or below dir.
std::optional<std::filesystem::path> FindGameByID(const std::filesystem::path& dir,
                                                  const std::string& game_id, int max_depth);

namespace Detail {
// Builds the tree under root: the folders and custom_trophy/Notice.txt.
void BuildUserTree(const std::filesystem::path& root);
} // namespace Detail

} // namespace Common::FS
