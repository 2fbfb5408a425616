// Test helpers: every Vulkan validation warning or error a test provokes fails it.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

// Validation warnings are logged at info level and the checks read info lines, so the log shows
// at least that much (more when asked for). The threshold is read once, on first use.
inline const bool log_threshold_set = [] {
    const char* level = std::getenv("VARDENNE_GPU_LOG");
    const bool more_verbose =
        level && (std::string_view{level} == "trace" || std::string_view{level} == "debug");
    return more_verbose || setenv("VARDENNE_GPU_LOG", "info", 1) == 0;
}();

// Captures standard error for the life of the object. The renderer's debug messenger writes
// validation warnings and errors there (from the instance's first device on), so a captured
// line of the messenger is a validation failure. What was captured is echoed back.
class StderrValidationWatch {
public:
    StderrValidationWatch() {
        testing::internal::CaptureStderr();
    }
    // Ends the capture; returns the text and records a failure for every messenger line.
    std::string Finish() {
        if (finished) {
            return text;
        }
        finished = true;
        text = testing::internal::GetCapturedStderr();
        std::fputs(text.c_str(), stderr);
        std::size_t line_begin = 0;
        while (line_begin < text.size()) {
            std::size_t line_end = text.find('\n', line_begin);
            if (line_end == std::string::npos) {
                line_end = text.size();
            }
            const std::string line = text.substr(line_begin, line_end - line_begin);
            // Validation info messages map to the debug level, which is not shown here;
            // warnings and errors are.
            EXPECT_EQ(line.find("DebugUtilsCallback:"), std::string::npos)
                << "validation message: " << line;
            line_begin = line_end + 1;
        }
        return text;
    }
    ~StderrValidationWatch() {
        Finish();
    }

private:
    bool finished = false;
    std::string text;
};
