// Invariant checks of the GPU half. A failed check logs a critical "Assertion Failed!" line
// (class Debug), optionally writes the fatal dump named by VARDENNE_FATAL_DUMP, prints
// "STOP: GPU library assertion failed (see GPU log above)" and ends the process with code 23.
#pragma once

#include "common/log.h"

// The first step of a failed check, before its lines: the end of the run is taken (where the
// runtime is linked in), so that a check that fails while another end is under way waits for it
// instead of writing its lines into that end's.
void assert_fail_begin() noexcept;
[[noreturn]] void assert_fail_impl();

// The last step of a failed check, run after its lines have been written in place of ending the
// process; it must not return (a stop that does still ends the process). A fuzzing harness sets
// one that throws, so that the checks of refused input end one input instead of the run. Null
// restores the end of the process.
using AssertStop = void (*)();
void SetAssertStop(AssertStop stop) noexcept;
[[noreturn]] void unreachable_impl();
[[noreturn]] void assert_fail_debug_msg(const char* msg);

#define ASSERT(_cond_)                                                                             \
    do {                                                                                           \
        if (!(_cond_)) [[unlikely]] {                                                              \
            assert_fail_begin();                                                                   \
            LOG_CRITICAL(Debug, "Assertion Failed!");                                              \
            assert_fail_impl();                                                                    \
        }                                                                                          \
    } while (0)

#define ASSERT_MSG(_cond_, ...)                                                                    \
    do {                                                                                           \
        if (!(_cond_)) [[unlikely]] {                                                              \
            assert_fail_begin();                                                                   \
            LOG_CRITICAL(Debug, "Assertion Failed!\n{}", ::fmt::format(__VA_ARGS__));              \
            assert_fail_impl();                                                                    \
        }                                                                                          \
    } while (0)

#define UNREACHABLE()                                                                              \
    do {                                                                                           \
        assert_fail_begin();                                                                       \
        LOG_CRITICAL(Debug, "Unreachable code!");                                                  \
        unreachable_impl();                                                                        \
    } while (0)

#define UNREACHABLE_MSG(...)                                                                       \
    do {                                                                                           \
        assert_fail_begin();                                                                       \
        LOG_CRITICAL(Debug, "Unreachable code!\n{}", ::fmt::format(__VA_ARGS__));                  \
        unreachable_impl();                                                                        \
    } while (0)
