#include "toggle/toggle.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "compat/compat.h"

std::atomic<uint64_t> runtime_disabled_optimizations{0};

uint64_t toggle_read_file(const char* path) {
    FILE* file = fopen(path, "re");
    if (file == nullptr) return 0;
    unsigned long long value = 0;
    if (fscanf(file, "%llu", &value) != 1) value = 0;
    fclose(file);
    return value;
}

void toggle_poll(const char* path, bool* have_last, uint64_t* last) {
    const uint64_t value = toggle_read_file(path);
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
    for (;;) {
        toggle_poll(path.c_str(), &have_last, &last);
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
