#include "common/path_util.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/log.h"
#include "user_files.h"

namespace Common::FS {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPathLength = 259;

constexpr std::array<std::pair<PathType, const char*>, 18> kFolders{{
    {PathType::LogDir, "log"},
    {PathType::ScreenshotsDir, "screenshots"},
    {PathType::ShaderDir, "shader"},
    {PathType::GameDataDir, "data"},
    {PathType::TempDataDir, "temp"},
    {PathType::SysModuleDir, "sys_modules"},
    {PathType::DownloadDir, "download"},
    {PathType::CapturesDir, "captures"},
    {PathType::CheatsDir, "cheats"},
    {PathType::PatchesDir, "patches"},
    {PathType::MetaDataDir, "game_data"},
    {PathType::CustomTrophy, "custom_trophy"},
    {PathType::CustomConfigs, "custom_configs"},
    {PathType::CacheDir, "cache"},
    {PathType::FontsDir, "fonts"},
    {PathType::TrophyDir, "trophy"},
    {PathType::HomeDir, "home"},
    {PathType::CustomModulesDir, "custom_modules"},
}};

constexpr const char* kTrophyNotice =
    "++++++++++++++++++++++++++++++++\n"
    "+ Custom Trophy Images / Sound +\n"
    "++++++++++++++++++++++++++++++++\n"
    "\n"
    "You can add custom images to the trophies.\n"
    "*We recommend a square resolution image, for example 200x200, 500x500, the same size as the "
    "height and width.\n"
    "In this folder ('user\\custom_trophy'), you need to add the following files:\n"
    "- bronze.png\n"
    "- silver.png\n"
    "- gold.png\n"
    "- platinum.png\n"
    "\n"
    "You can add a custom sound for trophy notifications.\n"
    "*By default, no audio is played unless it is in this folder and you are using the PS4 "
    "Trophy Notification.\n"
    "In this folder ('user\\custom_trophy'), you need to add the following files:\n"
    "- trophy.mp3\n";

struct PathHash {
    std::size_t operator()(PathType type) const noexcept {
        return static_cast<std::size_t>(type);
    }
};

std::unordered_map<PathType, fs::path, PathHash>& UserPaths() {
    static std::unordered_map<PathType, fs::path, PathHash> paths;
    return paths;
}

// VARDENNE_GPU_USER_DIR as the process started: read before main, before any thread could
// change the environment. An empty value counts as unset: an empty root would scatter the
// folders over the working folder.
const std::string& RootFromEnvironment() {
    static const std::string root = [] {
        const char* value = std::getenv("VARDENNE_GPU_USER_DIR");
        return std::string{value != nullptr ? value : ""};
    }();
    return root;
}
[[maybe_unused]] const std::string& g_root_at_start = RootFromEnvironment();

std::mutex g_tree_mutex;
std::atomic<bool> g_tree_made{false};
fs::path g_configured_root; // under g_tree_mutex

fs::path RootLocked() {
    if (!RootFromEnvironment().empty()) {
        return fs::path{RootFromEnvironment()};
    }
    if (!g_configured_root.empty()) {
        return g_configured_root;
    }
    std::error_code ec;
    return fs::current_path(ec) / "user";
}

} // namespace

fs::path UserRoot() {
    std::lock_guard lock{g_tree_mutex};
    return RootLocked();
}

void ConfigureUserRoot(const char* folder) {
    std::lock_guard lock{g_tree_mutex};
    if (folder != nullptr && folder[0] != '\0') {
        std::error_code ec;
        const fs::path absolute = fs::absolute(fs::path{folder}, ec);
        g_configured_root = ec ? fs::path{folder} : absolute;
    }
}

void MakeUserTree() {
    if (g_tree_made.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard lock{g_tree_mutex};
    if (!g_tree_made.load(std::memory_order_relaxed)) {
        Detail::BuildUserTree(RootLocked());
    }
}

namespace Detail {

void BuildUserTree(const fs::path& root) {
    auto& paths = UserPaths();
    paths.clear();
    (void)UserFiles::MakeNamedFolders(root); // a later writer reports what it cannot open
    paths[PathType::UserDir] = root;
    for (const auto& [type, name] : kFolders) {
        paths[type] = root / name;
    }
    // The folders and the notice are made in place: the player's link in a folder's place is
    // followed when it leads to a folder and refused with a line when it leads nowhere; what
    // else stands where one of them belongs (a file, a named pipe) is moved aside with a line. A
    // folder that cannot be made is left to the writers that use it, which say what they cannot
    // open.
    UserFiles::Folder folder;
    if (!UserFiles::Folder::Open(root, &folder)) {
        const auto warn = [](std::string_view line) { LOG_WARNING(Common_Filesystem, "{}", line); };
        std::string line;
        for (const auto& [type, name] : kFolders) {
            const std::error_code error = UserFiles::ClearPlace(folder, name, true, UserFiles::Stray::MoveAside, &line);
            UserFiles::EachLineOnce(line, error, warn);
        }
        const std::string notice = "custom_trophy/Notice.txt";
        std::error_code error = UserFiles::ClearPlace(folder, notice, false, UserFiles::Stray::MoveAside, &line);
        UserFiles::EachLineOnce(line, error, warn);
        if (!error) {
            error = UserFiles::ReplaceDurably(folder, notice, kTrophyNotice);
        }
        // What stood in its way was said above, once.
        if (error && error != UserFiles::kRefused) {
            LOG_WARNING(Common_Filesystem, "cannot write {}: {}", folder.Display(notice), UserFiles::Reason(error));
        }
    }
    g_tree_made.store(true, std::memory_order_release);
}

} // namespace Detail

const fs::path& GetUserPath(PathType type) {
    MakeUserTree();
    return UserPaths().at(type);
}

std::string GetUserPathString(PathType type) {
    return PathToUTF8String(GetUserPath(type));
}

void SetUserPath(PathType type, const fs::path& new_path) {
    MakeUserTree();
    std::error_code ec;
    if (!fs::is_directory(new_path, ec)) {
        LOG_ERROR(Common_Filesystem, "Filesystem object at new_path={} is not a directory",
                  PathToUTF8String(new_path));
        return;
    }
    UserPaths()[type] = new_path;
}

std::error_code MakeUserFolder(const fs::path& path) {
    std::error_code ec;
    const fs::path target = fs::absolute(path, ec).lexically_normal();
    fs::path base = fs::absolute(UserRoot(), ec).lexically_normal();
    fs::path rel = target.lexically_relative(base);
    const bool beneath = !rel.empty() && *rel.begin() != ".." && fs::is_directory(base, ec);
    if (!beneath) {
        // Not beneath the user folder: the player named it, links and all; made beneath the
        // nearest folder there is, and what stands in the way there is not the runtime's to move.
        std::string failed;
        const std::error_code error = UserFiles::MakeNamedFolders(target, 0777, &failed);
        if (error) {
            LOG_WARNING(Common_Filesystem, "cannot make the folder {}: {} ({})", PathToUTF8String(target),
                        UserFiles::Reason(error), failed);
        }
        return error;
    }
    UserFiles::Folder root;
    if (const std::error_code error = UserFiles::Folder::Open(base, &root)) {
        LOG_WARNING(Common_Filesystem, "cannot make the folder {}: {}", PathToUTF8String(target),
                    UserFiles::Reason(error));
        return error;
    }
    std::string line;
    const std::error_code error =
        UserFiles::ClearPlace(root, rel.generic_string(), true, UserFiles::Stray::MoveAside, &line);
    // Every writer of the folder meets what stands in its way: it is said once a run, and a
    // refusal's line is the whole of what is said.
    UserFiles::EachLineOnce(line, error, [](std::string_view text) { LOG_WARNING(Common_Filesystem, "{}", text); });
    if (error && error != UserFiles::kRefused) {
        LOG_WARNING(Common_Filesystem, "cannot make the folder {}: {}", PathToUTF8String(target),
                    UserFiles::Reason(error));
    }
    return error;
}

bool SaidInItsLine(const std::error_code& error) {
    return error == UserFiles::kRefused;
}

std::string PathToUTF8String(const fs::path& path) {
    const auto text = path.u8string();
    return std::string{text.begin(), text.end()};
}

bool ValidatePath(const fs::path& path) {
    if (path.empty()) {
        LOG_ERROR(Common_Filesystem, "Input path is empty, path={}", PathToUTF8String(path));
        return false;
    }
    if (path.native().size() > kMaxPathLength) {
        LOG_ERROR(Common_Filesystem, "Input path is too long, path={}", PathToUTF8String(path));
        return false;
    }
    return true;
}

u64 GetDirectorySize(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return 0;
    }
    u64 total = 0;
    for (fs::recursive_directory_iterator it{path, ec}, end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_regular_file(entry_ec)) {
            const auto size = it->file_size(entry_ec);
            if (!entry_ec) {
                total += size;
            }
        }
    }
    return total;
}

std::optional<fs::path> FindGameByID(const fs::path& dir, const std::string& game_id,
                                     int max_depth) {
    if (max_depth < 0) {
        return std::nullopt;
    }
    std::error_code ec;
    const auto is_game = [&ec](const fs::path& folder) {
        return fs::exists(folder / "sce_sys" / "param.sfo", ec) && fs::exists(folder / "eboot.bin", ec);
    };
    if (dir.filename() == game_id && is_game(dir)) {
        return dir;
    }
    for (const fs::path& candidate : {dir / game_id, dir / (game_id + ".zar")}) {
        if (is_game(candidate)) {
            return candidate;
        }
    }
    // Sorted: directory listings come in no particular order.
    std::vector<fs::path> children;
    for (fs::directory_iterator it{dir, ec}, end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_directory(entry_ec)) {
            children.push_back(it->path());
        }
    }
    std::sort(children.begin(), children.end());
    for (const auto& child : children) {
        if (auto found = FindGameByID(child, game_id, max_depth - 1)) {
            return found;
        }
    }
    return std::nullopt;
}

} // namespace Common::FS
