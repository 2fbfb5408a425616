// The GPU half's user data tree: one root with fixed folders for logs, screenshots, shaders,
// caches and captures. The root is VARDENNE_GPU_USER_DIR as the process started, else the run's
// user folder once a game runs, else "user" in the working folder; the folders are made when a
// game runs (or at the first lookup), never merely because the program started. Also path text
// helpers and small folder queries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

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

// The root the tree is made under (see above).
std::filesystem::path UserRoot();
// Takes the run's user folder as the root unless the environment named one; null changes
// nothing. Has no effect on a tree that is already made.
void ConfigureUserRoot(const char* folder);
// Makes the tree under UserRoot() unless it is made already.
void MakeUserTree();

// The folder of a kind (the tree is made first when it is not yet); a kind outside the tree
// throws std::out_of_range.
const std::filesystem::path& GetUserPath(PathType type);
std::string GetUserPathString(PathType type);
// Points a kind at another existing folder; anything but a folder is refused with an error line.
void SetUserPath(PathType type, const std::filesystem::path& new_path);

// Makes the folder `path` for a writer of the GPU half: every folder on its way from the user
// folder is made, the player's link in one's place is followed when it leads to a folder and
// refused with a line when it leads nowhere, and what else stands in one's place (a file, a named
// pipe) is moved aside with a line. A folder
// outside the user folder (one the player named elsewhere) is made beneath the nearest folder
// that exists, through the links the player put on the way to it, and nothing there is moved.
// The error when it cannot be made, with a line naming the entry in its way.
std::error_code MakeUserFolder(const std::filesystem::path& path);
// Whether an error of MakeUserFolder is a refusal that its line already named, with what to do:
// the writer adds no line of its own about it, so that the player reads one line for one link.
bool SaidInItsLine(const std::error_code& error);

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
