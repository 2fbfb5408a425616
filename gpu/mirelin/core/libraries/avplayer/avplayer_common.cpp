/*
 * Sorts a movie's path or URL into a source type by its extension. GetSourceType cuts the path
 * down to the extension and matches it through iequals, which folds both texts with LowerAscii, so
 * bytes outside A to Z compare as they are. Nothing here keeps state.
 */
#include "core/libraries/avplayer/avplayer_common.h"

#include <algorithm>

namespace Libraries::AvPlayer {

namespace {

constexpr char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

AvPlayerSourceType GetSourceType(std::string_view path) {
    if (path.empty()) {
        return AvPlayerSourceType::Unknown;
    }
    // A URL's query and fragment are no part of its name.
    if (path.size() >= 3 && path.find("://") != std::string_view::npos) {
        path = path.substr(0, path.find_first_of("#?"));
        if (path.empty()) {
            return AvPlayerSourceType::Unknown;
        }
    }
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos) {
        return AvPlayerSourceType::Unknown;
    }
    // The extension runs from the last dot to the next slash, if one follows: "movie.mp4/play"
    // gives ".mp4", while "dir.mp4/a.bin" gives ".bin" and so Unknown.
    const auto end = path.find('/', dot);
    const std::string_view extension = path.substr(dot, end == std::string_view::npos ? std::string_view::npos : end - dot);
    for (const std::string_view mp4 : {".mp4", ".m4v", ".m3d", ".m4a", ".mov"}) {
        if (iequals(extension, mp4)) {
            return AvPlayerSourceType::FileMp4;
        }
    }
    return iequals(extension, ".m3u8") ? AvPlayerSourceType::Hls : AvPlayerSourceType::Unknown;
}

} // namespace Libraries::AvPlayer
