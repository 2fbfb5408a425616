// The folder a run keeps as its own: its names as they were when it was kept, and the open folder
// they stand for from then on, with everything beneath them.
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

bool OpenKept(const fs::path& path, Folder* out, std::string* rest) {
    if (!any_kept.load(std::memory_order_acquire) || path.empty()) {
        return false;
    }
    std::error_code ignored;
    const fs::path name = fs::absolute(path, ignored);
    // Its parts past a kept name are kept as written: a ".." after a link is the system's to
    // resolve, from the folder the link leads to.
    const auto skip = [&name](fs::path::iterator part) {
        while (part != name.end() && (part->empty() || *part == ".")) {
            ++part;
        }
        return part;
    };
    std::lock_guard<std::mutex> held(kept_lock);
    for (const fs::path& kept : kept_names) {
        auto part = name.begin();
        bool beneath = true;
        for (const fs::path& want : kept) {
            part = skip(part);
            beneath = part != name.end() && *part == want;
            if (!beneath) {
                break;
            }
            ++part;
        }
        Folder again;
        if (!beneath || kept_folder.OpenFolder(".", &again)) {
            continue;
        }
        fs::path below;
        for (part = skip(part); part != name.end(); part = skip(++part)) {
            below /= *part;
        }
        *rest = below.empty() ? "." : below.string();
        *out = Folder(below.empty() ? path : kept, again.Release());
        return true;
    }
    return false;
}

} // namespace detail

std::error_code OpenWalkStart(const fs::path& path, Folder* out, std::string* rest, bool kept) {
    if (kept && detail::OpenKept(path, out, rest)) {
        return {};
    }
    const fs::path beneath = path.relative_path();
    *rest = beneath.empty() ? "." : beneath.generic_string();
    if (path.has_root_path()) {
        return Folder::Open(path.root_path(), out);
    }
    Folder working;
    if (const std::error_code error = Folder::Open(".", &working)) {
        return error;
    }
    *out = Folder(fs::path(), working.Release());
    return {};
}

} // namespace UserFiles
