#include <array>
#include <cstdlib>
#include <stdexcept>

#include "common/path_util.h"

namespace Common::FS {
namespace {

constexpr std::array<const char*, 19> FOLDER_NAMES{
    "",        "log",         "screenshots",   "shader",         "temp",
    "data",    "sys_modules", "download",      "captures",       "cheats",
    "patches", "game_data",   "custom_trophy", "custom_configs", "cache",
    "fonts",   "trophy",      "home",          "custom_modules"};

std::array<std::filesystem::path, FOLDER_NAMES.size()> BuildPaths() {
    const char* const root_env = std::getenv("VARDENNE_GPU_USER_DIR");
    const std::filesystem::path root = root_env != nullptr
                                           ? std::filesystem::path{root_env}
                                           : std::filesystem::current_path() / "user";
    std::array<std::filesystem::path, FOLDER_NAMES.size()> paths;
    paths[0] = root;
    for (std::size_t i = 1; i < paths.size(); ++i) {
        paths[i] = root / FOLDER_NAMES[i];
    }
    return paths;
}

} // Anonymous namespace

const std::filesystem::path& GetUserPath(PathType type) {
    static const auto paths = BuildPaths();
    const auto index = static_cast<std::size_t>(type);
    if (index >= paths.size()) {
        throw std::out_of_range("unordered_map::at: key not found");
    }
    return paths[index];
}

} // namespace Common::FS
