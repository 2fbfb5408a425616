/*
 * Checks the toggle file reader, the poll step and the watcher thread against real files in the
 * temporary directory. The reader and poll tests call the functions directly and capture stdout,
 * while the watcher test starts the real thread and waits for the mask to follow the file. The
 * mask is one atomic shared by the whole process, and the detached watcher keeps polling after its
 * test ends.
 */
#include "toggle/toggle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The process id in the name keeps test processes running at the same time off each other's files.
fs::path TempFile(const char* name) {
    return fs::temp_directory_path() / (std::string(name) + "." + std::to_string(getpid()));
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before a reader looks at it.
void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

TEST(ToggleFile, ReadsTheFirstTokenAsTheMask) {
    const fs::path path = TempFile("toggle_read");
    struct Case {
        const char* text;
        uint64_t mask;
    } cases[] = {
        {"4096", 4096}, {" 7\n", 7}, {"12 and the rest", 12}, {"18446744073709551615", ~0ull},
        {"abc", 0},     {"", 0},     {"0x10", 0},
    };
    // "0x10" gives 0 because the decimal scan stops at the x, while "abc" and the empty text match
    // no number at all.
    for (const auto& c : cases) {
        WriteFile(path, c.text);
        EXPECT_EQ(toggle_read_file(path.c_str()), c.mask) << '"' << c.text << '"';
    }
    fs::remove(path);
    EXPECT_EQ(toggle_read_file(path.c_str()), 0u);
}

TEST(ToggleFile, PollStoresAndPrintsOnlyChanges) {
    const fs::path path = TempFile("toggle_poll");
    bool have_last = false;
    uint64_t last = 0;

    WriteFile(path, "4096");
    testing::internal::CaptureStdout();
    toggle_poll(path.c_str(), &have_last, &last);
    // The second poll reads 4096 again and returns before printing, so the captured text holds a
    // single line.
    toggle_poll(path.c_str(), &have_last, &last);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: disabled optimizations mask=4096\n");
    EXPECT_TRUE(Ps4Toggle::Disabled(Ps4Toggle::PreparedResources));
    EXPECT_FALSE(Ps4Toggle::Disabled(Ps4Toggle::RegionCache));

    WriteFile(path, "not a number");
    testing::internal::CaptureStdout();
    toggle_poll(path.c_str(), &have_last, &last);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: disabled optimizations mask=0\n");
    EXPECT_FALSE(Ps4Toggle::Disabled(Ps4Toggle::PreparedResources));
    fs::remove(path);

    // The first poll of a missing file counts as a change to 0.
    bool fresh = false;
    // `last` is already 0 here, so only the false `fresh` flag makes this poll print.
    testing::internal::CaptureStdout();
    toggle_poll(path.c_str(), &fresh, &last);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: disabled optimizations mask=0\n");
}

TEST(ToggleFile, FlagValuesAreTheirBits) {
    EXPECT_EQ(Ps4Toggle::RegionCache, 1ull);
    EXPECT_EQ(Ps4Toggle::PreparedResources, 4096ull);
    EXPECT_EQ(Ps4Toggle::UpdateImageFastPath, 1ull << 30);
    EXPECT_EQ(Ps4Toggle::RecordPrefetch, 1ull << 32);
    EXPECT_EQ(Ps4Toggle::DeferredReadbacks, 1ull << 58);
    EXPECT_EQ(Ps4Toggle::LastPipelineReuse, 1ull << 59);
}

bool WaitForMask(uint64_t mask) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        if (runtime_disabled_optimizations.load() == mask) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Threads of this process that carry the watcher's name.
int WatcherThreads() {
    int count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == kToggleWatcherName) ++count;
    }
    return count;
}

TEST(ToggleWatcher, FollowsTheFileAndClearsWhenItIsDeleted) {
    const fs::path path = TempFile("toggle_watch");
    WriteFile(path, "9");
    EXPECT_EQ(WatcherThreads(), 0);
    unsetenv("VARDENNE_TOGGLE_FILE");
    // The unset variable is tested before the started flag is set, so this call does not use up
    // the one start.
    runtime_toggle_start_watcher();  // no toggle file named: no watcher
    EXPECT_EQ(WatcherThreads(), 0);
    setenv("VARDENNE_TOGGLE_FILE", path.c_str(), 1);
    runtime_toggle_start_watcher();
    runtime_toggle_start_watcher();  // a second call starts no second watcher
    // No wait is needed, as the thread is named before the start call returns.
    EXPECT_EQ(WatcherThreads(), 1);
    EXPECT_TRUE(WaitForMask(9));
    // A poll may land between truncation and write and read 0; waiting for the value rides over
    // that.
    WriteFile(path, "3");
    EXPECT_TRUE(WaitForMask(3));
    fs::remove(path);
    EXPECT_TRUE(WaitForMask(0));
}

}  // namespace
