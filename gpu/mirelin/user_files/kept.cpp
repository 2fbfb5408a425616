// The folder a run keeps as its own: its names as they were when it was kept, and the open folder
// they stand for from then on.
#include "kept.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace UserFiles {

namespace fs = std::filesystem;

namespace {

std::mutex kept_lock;
std::atomic<bool> any_kept{false};
Folder kept_folder;
std::vector<fs::path> kept_names;

// A path as the names are compared: absolute, cleaned by its text, without a final separator.
fs::path Compared(const fs::path& path) {
    std::error_code ignored;
    fs::path text = fs::absolute(path, ignored).lexically_normal();
    if (text.filename().empty() && text.has_relative_path()) {
        text = text.parent_path();
    }
    return text;
}

} // namespace

void KeepFolder(const fs::path& path, Folder&& folder) {
    std::vector<fs::path> names;
    if (folder.IsOpen()) {
        names.push_back(Compared(path));
        std::error_code error;
        const fs::path real = fs::canonical(path, error);
        if (!error && real != names.front()) {
            names.push_back(real);
        }
    }
    std::lock_guard<std::mutex> held(kept_lock);
    kept_folder = std::move(folder);
    kept_names = std::move(names);
    any_kept.store(kept_folder.IsOpen(), std::memory_order_release);
}

namespace detail {

bool OpenKept(const fs::path& path, Folder* out) {
    if (!any_kept.load(std::memory_order_acquire) || path.empty()) {
        return false;
    }
    const fs::path name = Compared(path);
    std::lock_guard<std::mutex> held(kept_lock);
    for (const fs::path& kept : kept_names) {
        Folder again;
        if (kept == name && !kept_folder.OpenFolder(".", &again)) {
            *out = Folder(path, again.Release());
            return true;
        }
    }
    return false;
}

} // namespace detail

} // namespace UserFiles
