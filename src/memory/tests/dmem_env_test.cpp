// Runs with VARDENNE_DMEM_MB=16384. The mask-watcher test names its own toggle file.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "toggle/toggle.h"

#include "tests/test_util.h"

namespace {

TEST_F(MemoryTest, SixteenGibibytesOfDirectMemoryFromTheEnvironment) {
    EXPECT_EQ(guest_memory::direct_size(), 16ull << 30);
    // The last page of the 16 GiB is there, and flexible memory lies behind it.
    int64_t top = -1;
    const int64_t last = static_cast<int64_t>((16ull << 30) - kPage);
    ASSERT_EQ(guest_memory::direct_allocate(last, INT64_MAX, kPage, 0, 0, &top), kOk);
    ASSERT_EQ(top, last);
    void* at = reinterpret_cast<void*>(0x2000000000ull);
    ASSERT_EQ(guest_memory::direct_map(&at, kPage, kRW, kMapFixed, top, 0), kOk);
    static_cast<volatile uint8_t*>(at)[kPage - 1] = 0x42;
    map_flexible_at(0x2000004000ull, kPage, kRW);
    EXPECT_EQ(memory_state.vmas.data[1].phys, 16ull << 30);
    uint8_t byte = 0;
    runtime_memory_read_backing(0x2000000000ull + kPage - 1, &byte, 1);
    EXPECT_EQ(byte, 0x42);
}

// The number of threads of this process named as the mask watcher.
int WatcherThreads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm{task.path() / "comm"};
        std::string name;
        std::getline(comm, name);
        if (name == kToggleWatcherName) ++count;
    }
    return count;
}

// The mask file is watched once the GPU half installs its callbacks, not before. The file has a
// name of its own per run (runs sharing a build tree must not see each other's file), and the
// test waits for the watcher's report line rather than for time to pass.
TEST_F(MemoryTest, InstallingTheGpuHooksStartsTheMaskWatcher) {
    char path[] = "/tmp/memory_toggle_mask.XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "1\n", 2), 2);
    close(file);
    ASSERT_EQ(setenv("VARDENNE_TOGGLE_FILE", path, 1), 0);

    EXPECT_EQ(WatcherThreads(), 0) << "no watcher before the hooks are installed";
    EXPECT_EQ(runtime_disabled_optimizations.load(), 0u);

    // The watcher prints its mask line on standard output: catch it in a pipe.
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    std::fflush(stdout);
    const int saved_stdout = dup(STDOUT_FILENO);
    ASSERT_GE(saved_stdout, 0);
    ASSERT_EQ(dup2(channel[1], STDOUT_FILENO), STDOUT_FILENO);
    close(channel[1]);

    install_recording_hooks();
    EXPECT_EQ(WatcherThreads(), 1) << "named before the installation returns";

    // The first poll reports the file's value. A read that blocks until the line arrives; the
    // bound only turns a watcher that never reports into a failure instead of a hang.
    std::string output;
    const std::string expected = "Runtime: disabled optimizations mask=1\n";
    while (output.find(expected) == std::string::npos) {
        pollfd ready{.fd = channel[0], .events = POLLIN, .revents = 0};
        if (poll(&ready, 1, 120000) != 1) break;
        char chunk[256];
        const ssize_t got = read(channel[0], chunk, sizeof(chunk));
        if (got <= 0) break;
        output.append(chunk, static_cast<size_t>(got));
    }
    std::fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    close(channel[0]);

    EXPECT_NE(output.find(expected), std::string::npos) << output;
    // The value is stored before its line is printed.
    EXPECT_EQ(runtime_disabled_optimizations.load(), 1u);
    std::remove(path);
}

}  // namespace
