/*
 * Splits a relative path at its slashes into views of the caller's text, which must outlive them,
 * and joins such views into an owned string.
 */
#include "path_text.h"

#include <cerrno>

namespace UserFiles::detail {

int CleanPath(std::string_view rel, std::vector<std::string_view>& parts) {
    parts.clear();
    if (rel.empty()) {
        return ENOENT;
    }
    if (rel.front() == '/') {
        return EXDEV;
    }
    while (!rel.empty()) {
        const std::size_t slash = rel.find('/');
        const std::string_view part = rel.substr(0, slash);
        rel = slash == rel.npos ? std::string_view() : rel.substr(slash + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (parts.empty()) {
                return EXDEV;
            }
            // Goes by the text alone: "a/link/../b" becomes a, b even where the link leads
            // elsewhere.
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    return 0;
}

// `count` must not exceed the size of `parts`; zero gives an empty string, not ".".
std::string JoinParts(const std::vector<std::string_view>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out += '/';
        }
        out += parts[i];
    }
    return out;
}

} // namespace UserFiles::detail
