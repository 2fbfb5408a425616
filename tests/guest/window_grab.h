// Test helpers: a window of the test's virtual X server found by its title and grabbed with
// ffmpeg into a PNG (kept for a look) and its R, G, B bytes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/tests/run_runtime.h"

namespace window_grab {

// Output of a shell command, and whether it ended with 0.
inline bool Shell(const std::string& command, std::string* out = nullptr) {
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return false;
    }
    std::string text;
    char chunk[256];
    while (std::fgets(chunk, sizeof(chunk), pipe) != nullptr) {
        text += chunk;
    }
    if (out != nullptr) {
        *out = text;
    }
    return pclose(pipe) == 0;
}

// The first visible window whose title matches `pattern` (an extended regular expression), as an
// X window id; waits up to 30 s for it to appear; empty when none did.
inline std::string WindowNamed(const std::string& pattern) {
    std::string id;
    if (!Shell("timeout 30 xdotool search --sync --onlyvisible --name '" + pattern + "' 2>/dev/null", &id)) {
        return {};
    }
    return id.substr(0, id.find('\n'));
}

// One grab of `window` into `png`, its pixels as R, G, B bytes in `rgb`; false with the reason in
// `error` when there is no display or ffmpeg failed.
inline bool Grab(const std::string& window, const std::filesystem::path& png, std::string& rgb, std::string& error) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr) {
        error = "no DISPLAY";
        return false;
    }
    const std::filesystem::path rgb_path = std::filesystem::path{png}.replace_extension(".rgb");
    const std::string grab = "ffmpeg -v error -y -f x11grab -draw_mouse 0 -window_id " + window + " -i '" + display +
                             "' -frames:v 1 '" + png.string() + "'";
    const std::string decode =
        "ffmpeg -v error -y -i '" + png.string() + "' -f rawvideo -pix_fmt rgb24 '" + rgb_path.string() + "'";
    std::filesystem::remove(png);
    const bool grabbed = Shell(grab) && Shell(decode);
    rgb = grabbed ? runtime::test::read_file(rgb_path.string()) : std::string{};
    std::filesystem::remove(rgb_path);
    if (!grabbed) {
        error = "the grab failed: " + grab;
    }
    return grabbed;
}

}  // namespace window_grab
