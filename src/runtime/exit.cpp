#include "runtime/exit.h"

#include <atomic>
#include <cstdio>

#include <unistd.h>

#include "compat/compat.h"

namespace {
std::atomic<bool> end_claimed{false};
thread_local bool ends_run = false;
}  // namespace

extern "C" void runtime_end_claim(void) {
    if (ends_run) return;
    if (!end_claimed.exchange(true)) {
        ends_run = true;
        return;
    }
    // Another thread ends the run; it leaves through _exit, which ends this thread too.
    for (;;) pause();
}

extern "C" [[noreturn]] void runtime_exit(int code) {
    runtime_end_claim();
    compat_exit(code);
}

extern "C" [[noreturn]] void fail(const char* message) {
    runtime_end_claim();
    std::fprintf(stderr, "ERROR: %s\n", message);
    compat_exit(1);
}
