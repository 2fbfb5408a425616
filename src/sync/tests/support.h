// Helpers shared by the synchronisation tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace sync_test {

// A handler's address, for tables that pair import names with the functions they resolve to.
template <typename Fn>
const void* Address(Fn* fn) {
    return reinterpret_cast<const void*>(fn);
}

// The report printed by `report`, as one string.
inline std::string Report(void (*report)()) {
    testing::internal::CaptureStdout();
    report();
    return testing::internal::GetCapturedStdout();
}

// The number after "key=" in the report; fails the test when the key is missing.
inline size_t Counter(void (*report)(), const std::string& key) {
    const std::string text = Report(report);
    const size_t at = text.find(key + "=");
    EXPECT_NE(at, std::string::npos) << key << " in " << text;
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size() + 1));
}

// Polls until the condition holds; false after a generous limit (a loaded machine may be slow,
// a hang must still end the test).
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Elapsed milliseconds of a steady clock since `start`.
inline int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace sync_test
