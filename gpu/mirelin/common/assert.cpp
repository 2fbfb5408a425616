#include "common/assert.h"

#include <cstdio>
#include <cstring>

#include <cstdlib>

#include "common/fatal_evidence.h"

void assert_fail_impl() {
    Common::Detail::CaptureFatalEvidence();
    std::fflush(stdout);
    static constexpr char kStop[] = "STOP: GPU library assertion failed (see GPU log above)\n";
    std::fwrite(kStop, 1, sizeof(kStop) - 1, stderr);
    std::fflush(stderr);
    // No exit handlers and no static destructors: other threads may still be running.
    std::_Exit(23);
}

void unreachable_impl() {
    assert_fail_impl();
}

void assert_fail_debug_msg(const char* msg) {
    LOG_CRITICAL(Debug, "Assertion Failed!\n{}", msg != nullptr ? msg : "");
    assert_fail_impl();
}
