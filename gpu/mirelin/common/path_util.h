// The GPU half's user data tree: one folder per kind under one root.
#pragma once

#include <filesystem>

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

// The folder of `type`. The root is VARDENNE_GPU_USER_DIR when set, else "user" under the working
// folder, fixed when first asked for. Folders are not created here: writers create what they
// need. A type outside the enumeration throws std::out_of_range.
[[nodiscard]] const std::filesystem::path& GetUserPath(PathType type);

} // namespace Common::FS
