// Helpers of the event-flag tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "result/result.h"
#include "sync/event_flag.h"
#include "sync/tests/support.h"

namespace sync_test {

inline uint64_t NewFlag(uint32_t attr, uint64_t bits) {
    uint64_t id = 0;
    testing::internal::CaptureStdout();
    const int32_t rc = guest::sceKernelCreateEventFlag(&id, "flag", attr, bits, nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, ORBIS_OK);
    return id;
}

// A thread blocked in an event-flag wait; its results are there once joined. A test that fails
// while the thread still waits deletes the flag on the way out, so the failure does not hang.
struct FlagWaiterThread {
    uint64_t id;
    std::atomic<int32_t> result{1};
    std::atomic<uint64_t> observed{0};
    std::atomic<uint32_t> timeout_left{0};
    std::thread thread;

    template <typename Before>
    FlagWaiterThread(uint64_t id, uint64_t pattern, uint32_t mode, uint32_t timeout_us, Before before) : id(id) {
        thread = std::thread([=, this] {
            before();
            uint32_t timeout = timeout_us;
            uint64_t seen = 0;
            result = guest::sceKernelWaitEventFlag(id, pattern, mode, &seen, timeout_us != 0 ? &timeout : nullptr);
            observed = seen;
            timeout_left = timeout;
        });
    }
    FlagWaiterThread(uint64_t id, uint64_t pattern, uint32_t mode, uint32_t timeout_us = 0)
        : FlagWaiterThread(id, pattern, mode, timeout_us, [] {}) {}
    ~FlagWaiterThread() {
        if (!thread.joinable()) return;
        if (result.load() == 1) guest::sceKernelDeleteEventFlag(id);
        thread.join();
    }
    int32_t Join() {
        thread.join();
        return result.load();
    }
};

// Waits until the flag has `count` queued waiters; false after a generous limit.
inline bool FlagQueued(uint64_t id, uint32_t count) {
    return Eventually([&] { return runtime_event_flag_waiters(id) == count; });
}

}  // namespace sync_test
