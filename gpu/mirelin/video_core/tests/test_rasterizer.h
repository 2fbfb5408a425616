// A small rasterizer for tests of the GPU page tracking on the real guest memory model: the guest
// range is reserved, memory is mapped through the guest runtime, faults come through its handler
// chain, and what the page manager asks of the rasterizer is recorded.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/types.h"
#include "video_core/page_manager.h"

namespace VideoCore::Test {

inline constexpr u64 kGuestBase = 0x2000000000ull;
inline constexpr u64 kPage = 4096;

// The host protection ("rwx" with '-') of the page holding the address, from /proc/self/maps;
// empty when nothing is mapped there.
std::string HostProtection(u64 address);

// Maps read-write direct memory at the fixed guest address (a multiple of 16 KiB).
void MapGuest(u64 address, u64 size);

// Reserves the guest range, installs the runtime's fault handlers with the GPU half's dispatch
// (once per process) and empties the guest memory model around every test.
class GuestMemoryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Runs f on a new thread prepared for faults (alternate signal stack) and joins it.
template <typename F>
void OnFaultingThread(F&& f);

class TestRasterizer final : public RasterizerAccess {
public:
    enum class OnFault {
        Unwatch, // remove the watcher of the faulting page, then retry
        Retry,   // leave the watchers alone and retry (others will lift the watch)
        Decline, // pass the fault on
    };
    struct Access {
        VAddr address;
        u64 size; // 0 for writes
        bool assume_locks;
    };
    static constexpr int kRecorded = 64;

    explicit TestRasterizer(OnFault mode_ = OnFault::Unwatch) : mode{mode_} {}

    // The page manager whose watchers the handlers lift.
    void Attach(PageManager* manager) {
        page_manager = manager;
    }
    // Replaces what a write fault does (called from the fault handler); true claims it.
    void SetWriteHandler(bool (*handler)(void* context, VAddr address), void* context) {
        write_context = context;
        write_handler = handler;
    }
    // Replaces what a read fault does (called from the fault handler); true claims it.
    void SetReadHandler(bool (*handler)(void* context, VAddr address, u64 size), void* context) {
        read_context = context;
        read_handler = handler;
    }

    bool IsGpuSideThread() const override {
        return gpu_side_thread;
    }
    bool IsMapped(VAddr address, u64 size) override;
    bool OnWriteFault(VAddr address, bool assume_locks) override;
    bool ReadMemory(VAddr address, u64 size, bool assume_locks) override;

    int WriteCount() const {
        return writes.load();
    }
    int ReadCount() const {
        return reads.load();
    }
    Access Write(int i) const {
        return write_log[i % kRecorded];
    }
    Access Read(int i) const {
        return read_log[i % kRecorded];
    }

    static thread_local bool gpu_side_thread;

private:
    OnFault mode;
    PageManager* page_manager = nullptr;
    void* write_context = nullptr;
    bool (*write_handler)(void*, VAddr) = nullptr;
    void* read_context = nullptr;
    bool (*read_handler)(void*, VAddr, u64) = nullptr;
    std::atomic<int> writes{0};
    std::atomic<int> reads{0};
    Access write_log[kRecorded]{};
    Access read_log[kRecorded]{};
};

void PrepareFaultingThread();

template <typename F>
void OnFaultingThread(F&& f) {
    std::thread thread([&] {
        PrepareFaultingThread();
        f();
    });
    thread.join();
}

} // namespace VideoCore::Test
