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

// A thread blocked in an event-flag wait; its results are there once joined.
struct FlagWaiterThread {
    std::atomic<int32_t> result{1};
    std::atomic<uint64_t> observed{0};
    std::atomic<uint32_t> timeout_left{0};
    std::thread thread;

    template <typename Before>
    FlagWaiterThread(uint64_t id, uint64_t pattern, uint32_t mode, uint32_t timeout_us, Before before) {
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
        if (thread.joinable()) thread.join();
    }
    int32_t Join() {
        thread.join();
        return result.load();
    }
};

inline void ExpectFlagQueued(uint64_t id, uint32_t count) {
    ASSERT_TRUE(Eventually([&] { return runtime_event_flag_waiters(id) == count; })) << runtime_event_flag_waiters(id);
}

}  // namespace sync_test
