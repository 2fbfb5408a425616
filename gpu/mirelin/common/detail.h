// Start-up details of the GPU half: lines about the run that the player does not need to read
// (the settings in force, what each upscaler plug-in found). The runtime program decides where
// every such line of both halves goes (runtime_detail_line: the run's log file when it has one);
// a program without it, a test of one part, prints them.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

extern "C" void runtime_detail_line(const char* text) __attribute__((weak));

namespace Common {

template <typename... Args>
void Detail(fmt::format_string<Args...> format, Args&&... args) {
    const std::string text = fmt::format(format, std::forward<Args>(args)...) + "\n";
    if (runtime_detail_line != nullptr) {
        runtime_detail_line(text.c_str());
    } else {
        std::fputs(text.c_str(), stdout);
    }
}

} // namespace Common
