// Transitional stand-in for the GPU half's assertions until the common library is merged.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "common/log.h"

// Standard output is flushed by hand because std::_Exit skips exit handlers, static destructors
// and stdio flushing, so buffered text would be lost with the process. The exit status is 23, and
// control does not come back to the caller.
[[noreturn]] inline void assert_fail_impl() {
    std::fflush(stdout);
    std::fputs("STOP: GPU library assertion failed (see GPU log above)\n", stderr);
    std::_Exit(23);
}
[[noreturn]] inline void unreachable_impl() { assert_fail_impl(); }

// The condition is evaluated exactly once and in each build type, since no NDEBUG check removes
// it, so side effects inside it are kept. The do/while (0) makes the macro one statement, usable
// in an unbraced if/else.
#define ASSERT(_cond_)                                                                             \
    do {                                                                                           \
        if (!(_cond_)) [[unlikely]] {                                                              \
            LOG_CRITICAL(Debug, "Assertion Failed!");                                              \
            assert_fail_impl();                                                                    \
        }                                                                                          \
    } while (0)
// The message arguments are evaluated only when the condition fails. The finished text is passed
// on as an argument for "{}", so braces inside it are not read as format fields again.
#define ASSERT_MSG(_cond_, ...)                                                                    \
    do {                                                                                           \
        if (!(_cond_)) [[unlikely]] {                                                              \
            LOG_CRITICAL(Debug, "Assertion Failed!\n{}", ::fmt::format(__VA_ARGS__));              \
            assert_fail_impl();                                                                    \
        }                                                                                          \
    } while (0)
// This logs and ends the process in each build; it is not an optimizer hint. The critical level
// passes the log threshold whatever the setting.
#define UNREACHABLE()                                                                              \
    do {                                                                                           \
        LOG_CRITICAL(Debug, "Unreachable code!");                                                  \
        unreachable_impl();                                                                        \
    } while (0)
#define UNREACHABLE_MSG(...)                                                                       \
    do {                                                                                           \
        LOG_CRITICAL(Debug, "Unreachable code!\n{}", ::fmt::format(__VA_ARGS__));                  \
        unreachable_impl();                                                                        \
    } while (0)
