/*
 * Turns the text of an environment variable into two switches. Current parses it once per process
 * through Parse, prints one line if a switch is set, and hands out the same stored value from then
 * on.
 */
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "video_core/renderer_vulkan/vk_amd_paths.h"

namespace Vulkan::AmdPathsOff {

Flags Parse(const char* text) {
    Flags flags;
    if (!text) {
        return flags;
    }
    const std::string_view input{text};
    std::size_t begin = 0;
    // Adjacent separators give empty tokens, which match nothing, as do unknown words. For "mixed"
    // the end is 5, begin becomes 6 and the loop stops.
    while (begin <= input.size()) {
        std::size_t end = input.find_first_of(" ,", begin);
        if (end == std::string_view::npos) {
            end = input.size();
        }
        std::string token{input.substr(begin, end - begin)};
        for (char& c : token) {
            // std::tolower is undefined for negative values other than EOF, hence the cast to
            // unsigned char.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (token == "1" || token == "all") {
            flags.mixed = true;
            flags.shaderext = true;
        } else if (token == "mixed") {
            flags.mixed = true;
        } else if (token == "shaderext") {
            flags.shaderext = true;
        }
        begin = end + 1;
    }
    return flags;
}

Flags Current() {
    static const Flags flags = [] {
        const Flags parsed = Parse(std::getenv("VARDENNE_AMD_PATHS_OFF"));
        if (parsed.Any()) {
            std::printf("GPU: amd paths off:%s%s\n", parsed.mixed ? " mixed" : "",
                        parsed.shaderext ? " shaderext" : "");
            std::fflush(stdout);
        }
        return parsed;
    }();
    return flags;
}

} // namespace Vulkan::AmdPathsOff
