#include "common/assert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fatal_evidence.h"
#include "compat/compat.h"

// The runtime's claim on the end of the run, where the GPU half runs inside the runtime: an
// assertion met while another end is under way (the guest's exit, a closed window) waits for
// that end instead of mixing its stop line and exit code into it; and its own end, taken with
// its code, is over within the end's time limit whatever it waits for.
extern "C" void runtime_end_begin(int code) __attribute__((weak));

namespace {
std::atomic<AssertStop> assert_stop{nullptr};
} // namespace

void SetAssertStop(AssertStop stop) noexcept {
    assert_stop.store(stop);
}

void assert_fail_begin() noexcept {
    if (runtime_end_begin != nullptr && assert_stop.load() == nullptr) {
        runtime_end_begin(23);
    }
}

void assert_fail_impl() {
    assert_fail_begin();
    Common::Detail::CaptureFatalEvidence();
    // The log file's last lines, before the process ends without its exit handlers.
    Common::Log::Flush();
    std::fflush(stdout);
    static constexpr char kStop[] = "STOP: GPU library assertion failed (see GPU log above)\n";
    std::fwrite(kStop, 1, sizeof(kStop) - 1, stderr);
    std::fflush(stderr);
    if (const AssertStop stop = assert_stop.load()) {
        stop();
    }
    // No exit handlers and no static destructors: other threads may still be running.
    compat_leave(23);
}

void unreachable_impl() {
    assert_fail_impl();
}

void assert_fail_debug_msg(const char* msg) {
    assert_fail_begin();
    LOG_CRITICAL(Debug, "Assertion Failed!\n{}", msg != nullptr ? msg : "");
    assert_fail_impl();
}
