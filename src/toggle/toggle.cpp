#include "toggle/toggle.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "compat/compat.h"
#include "user_files.h"

std::atomic<uint64_t> runtime_disabled_optimizations{0};

namespace {

// How much of a toggle file is read: the number and what may stand before it.
constexpr size_t kMaxToggleRead = 4096;

}  // namespace

uint64_t toggle_read_file(const char* path, std::string* problem) {
    if (problem) problem->clear();
    // Opened without waiting, and only a regular file is read: a named pipe there would hold the
    // watcher for good.
    UserFiles::File file;
    if (const std::error_code error = UserFiles::OpenNamedRegular(path, &file)) {
        // A missing file is the ordinary way to switch nothing off: no problem.
        if (problem) *problem = UserFiles::NamedProblem(path, error);
        if (problem && *problem == UserFiles::kNoSuchFile) problem->clear();
        return 0;
    }
    char text[kMaxToggleRead + 1];
    size_t size = 0;
    for (size_t got = 1; got != 0 && size < kMaxToggleRead; size += got) {
        if (file.Read(text + size, kMaxToggleRead - size, &got)) return 0;
    }
    text[size] = '\0';
    unsigned long long value = 0;
    if (std::sscanf(text, "%llu", &value) != 1) value = 0;
    return value;
}

void toggle_poll(const char* path, bool* have_last, uint64_t* last, std::string* last_problem) {
    std::string problem;
    const uint64_t value = toggle_read_file(path, &problem);
    // What stands in the file's place is named once, until it changes.
    if (last_problem && problem != *last_problem) {
        *last_problem = problem;
        if (!problem.empty()) printf("Runtime: toggle file %s: %s; the mask counts as 0\n", path, problem.c_str());
    }
    if (*have_last && value == *last) return;
    *have_last = true;
    *last = value;
    runtime_disabled_optimizations.store(value, std::memory_order_relaxed);
    printf("Runtime: disabled optimizations mask=%llu\n", static_cast<unsigned long long>(value));
    fflush(stdout);
}

namespace {

[[noreturn]] void toggle_watcher(std::string path) {
    bool have_last = false;
    uint64_t last = 0;
    std::string last_problem;
    for (;;) {
        toggle_poll(path.c_str(), &have_last, &last, &last_problem);
        compat_sleep_ns(250000000);
    }
}

}  // namespace

void runtime_toggle_start_watcher() {
    static std::atomic<bool> started{false};
    const char* path = getenv("VARDENNE_TOGGLE_FILE");
    if (path == nullptr || started.exchange(true)) return;
    std::thread watcher(toggle_watcher, std::string(path));
    // Named before this call returns, so the watcher can be found among the process's threads.
    compat_name_thread(watcher.native_handle(), kToggleWatcherName);
    watcher.detach();
}
