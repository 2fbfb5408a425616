// The kernel service's timer loop, the kernel functions it offers the GPU half's libraries, the
// screenshot counter and the title information.
#include <asm/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/path_util.h"

#include "common/thread.h"
#include "kernel/time.h"
#include "result/result.h"
#include "shim/elf_info.h"
#include "shim/kernel_io.h"
#include "shim/kernel_service.h"
#include "shim/ps4_copy.h"
#include "shim/ps4gpu.h"

namespace {

using namespace std::chrono_literals;
namespace Kernel = Libraries::Kernel;

// Waits for a condition that the service thread makes true; the limit only keeps a broken build
// from hanging the suite.
class Latch {
public:
    void Add(int n = 1) {
        std::lock_guard lock{mutex};
        count += n;
        cv.notify_all();
    }
    bool WaitFor(int wanted) {
        std::unique_lock lock{mutex};
        return cv.wait_for(lock, 120s, [&] { return count >= wanted; });
    }
    int Count() {
        std::lock_guard lock{mutex};
        return count;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
};

void ArmTimer(std::chrono::steady_clock::duration after, Latch& fired) {
    auto timer = std::make_shared<boost::asio::steady_timer>(Kernel::io_context, after);
    timer->async_wait([timer, &fired](const boost::system::error_code& error) {
        if (!error) {
            fired.Add();
        }
    });
    Kernel::KernelSignalRequest();
}

TEST(KernelService, TimersArmedFromManyThreadsAllFire) {
    Kernel::StartKernelService();
    constexpr int kThreads = 8;
    constexpr int kPerThread = 1250;
    Latch fired;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &fired] {
            for (int i = 0; i < kPerThread; ++i) {
                // Expiries from now to a few milliseconds out, so that timers are armed while
                // the loop runs, between runs and while it waits.
                ArmTimer(std::chrono::microseconds{(i * 7 + t * 13) % 3000}, fired);
                if (i % 97 == 0) {
                    std::this_thread::sleep_for(1ms);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(fired.WaitFor(kThreads * kPerThread)) << fired.Count() << " fired";
    Kernel::StopKernelService();
}

TEST(KernelService, AFarTimerDoesNotHoldUpTheStopAndStillFiresAfterARestart) {
    Kernel::StartKernelService();
    Latch near;
    Latch far;
    auto far_timer = std::make_shared<boost::asio::steady_timer>(Kernel::io_context, 1h);
    far_timer->async_wait([&far](const boost::system::error_code&) { far.Add(); });
    Kernel::KernelSignalRequest();
    ArmTimer(0ms, near);
    ASSERT_TRUE(near.WaitFor(1));
    // The loop is now inside its run, held by the far timer: the stop must end it.
    Kernel::StopKernelService();
    EXPECT_EQ(far.Count(), 0);

    // A restarted service runs the loop again; the far timer is still armed, so a cancel reaches
    // its handler there.
    Kernel::StartKernelService();
    boost::asio::post(Kernel::io_context, [far_timer] { far_timer->cancel(); });
    Kernel::KernelSignalRequest();
    EXPECT_TRUE(far.WaitFor(1));
    Kernel::StopKernelService();
}

TEST(KernelService, AStopThatComesBeforeTheLoopRestartsIsNotUndoneByIt) {
    Kernel::StartKernelService();
    Latch far;
    // Armed while the service waits: its pass then runs with this timer pending.
    auto far_timer = std::make_shared<boost::asio::steady_timer>(Kernel::io_context, 30s);
    far_timer->async_wait([&far](const boost::system::error_code&) { far.Add(); });
    // The pass holds before its restart until the stop has been requested (the stop also stops
    // the loop, which the restart would undo).
    static std::atomic<bool> at_restart{false};
    at_restart = false;
    Kernel::Detail::SetBeforeRestartHook([] {
        at_restart = true;
        while (!Kernel::io_context.stopped()) {
            std::this_thread::sleep_for(1ms);
        }
    });
    Kernel::KernelSignalRequest();
    while (!at_restart.load()) {
        std::this_thread::sleep_for(1ms);
    }
    Kernel::StopKernelService();
    Kernel::Detail::SetBeforeRestartHook(nullptr);
    EXPECT_EQ(far.Count(), 0) << "the stop waited for the far timer";

    // The timer is still armed for a later service; cancel it there.
    Kernel::StartKernelService();
    boost::asio::post(Kernel::io_context, [far_timer] { far_timer->cancel(); });
    Kernel::KernelSignalRequest();
    EXPECT_TRUE(far.WaitFor(1));
    Kernel::StopKernelService();
}

TEST(KernelService, ThreadStartedByAGuestThreadHasNoThreadPointer) {
    // A guest thread's GS base points at its TCB; the service thread must not inherit it.
    alignas(64) static std::uint64_t fake_tcb[32];
    std::atomic<std::uint64_t> seen{~0ull};
    Latch done;
    std::thread guest([&] {
        ASSERT_EQ(syscall(SYS_arch_prctl, ARCH_SET_GS, reinterpret_cast<unsigned long>(fake_tcb)), 0);
        ASSERT_EQ(Common::CurrentThreadPointer(), reinterpret_cast<std::uint64_t>(fake_tcb));
        Kernel::StartKernelService();
    });
    guest.join();
    boost::asio::post(Kernel::io_context, [&] {
        seen = Common::CurrentThreadPointer();
        done.Add();
    });
    Kernel::KernelSignalRequest();
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_EQ(seen.load(), 0u);
    Kernel::StopKernelService();
}

TEST(KernelService, CopyWorkersStartedByAGuestThreadHaveNoThreadPointer) {
    alignas(64) static std::uint64_t fake_tcb[32];
    std::atomic<std::uint64_t> seen{~0ull};
    std::atomic<bool> on_worker{false};
    std::thread guest([&] {
        ASSERT_EQ(syscall(SYS_arch_prctl, ARCH_SET_GS, reinterpret_cast<unsigned long>(fake_tcb)), 0);
        // The pool starts on its first use, from this thread.
        if (Ps4Copy::WorkerCount() == 0) {
            return;
        }
        const auto self = std::this_thread::get_id();
        Ps4Copy::Async([&, self] {
            seen = Common::CurrentThreadPointer();
            on_worker = std::this_thread::get_id() != self;
        });
        Ps4Copy::WaitAsync();
    });
    guest.join();
    if (Ps4Copy::WorkerCount() == 0) {
        GTEST_SKIP() << "the copy pool is switched off";
    }
    // WaitAsync may have run the task itself; only a worker's answer counts.
    if (on_worker.load()) {
        EXPECT_EQ(seen.load(), 0u);
    }
    std::atomic<int> workers_clear{0};
    std::atomic<int> on_workers{0};
    Ps4Copy::ParallelFor(64, [&](u64) {
        if (Common::CurrentThreadPointer() == 0) {
            workers_clear.fetch_add(1);
        }
        on_workers.fetch_add(1);
    });
    EXPECT_EQ(workers_clear.load(), on_workers.load());
}

TEST(KernelFunctions, AnswerFromTheGuestRuntime) {
    EXPECT_EQ(Kernel::sceKernelGetTscFrequency(), runtime_tsc_frequency());
    EXPECT_EQ(Kernel::sceKernelGetTscFrequency(), 1'000'000'000u);
    EXPECT_EQ(Kernel::sceKernelGetProcessTimeCounterFrequency(), 1'000'000'000u);
    EXPECT_EQ(Kernel::sceKernelIsNeoMode(), 0);
    EXPECT_EQ(Kernel::__Error(), runtime_errno());

    // One clock: the GPU half's readings interleave with the runtime's in order.
    const auto tsc0 = runtime_read_tsc();
    const auto tsc1 = Kernel::sceKernelReadTsc();
    const auto tsc2 = runtime_read_tsc();
    EXPECT_LE(tsc0, tsc1);
    EXPECT_LE(tsc1, tsc2);
    const auto us0 = runtime_process_time_us();
    const auto us1 = Kernel::sceKernelGetProcessTime();
    EXPECT_LE(us0, us1);
    EXPECT_LE(us1, runtime_process_time_us());
    const auto c0 = runtime_process_time_counter();
    const auto c1 = Kernel::sceKernelGetProcessTimeCounter();
    EXPECT_LE(c0, c1);
    EXPECT_LE(c1, runtime_process_time_counter());

    s32 version = 0x1234;
    EXPECT_EQ(static_cast<u32>(Kernel::sceKernelGetCompiledSdkVersion(nullptr)), 0x80020016u);
    Kernel::SetCompiledSdkVersion(0x05050031);
    EXPECT_EQ(Kernel::sceKernelGetCompiledSdkVersion(&version), 0);
    EXPECT_EQ(version, 0x05050031);

    EXPECT_EQ(Kernel::sceKernelUsleep(0), 0);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Kernel::sceKernelUsleep(2000), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 2ms);
}

TEST(ScreenshotRequests, CountedUntilConsumed) {
    (void)VideoCore::ConsumeScreenshotRequests();
    VideoCore::RequestScreenshot(VideoCore::ScreenshotRequest::GameOnly);
    VideoCore::RequestScreenshot(VideoCore::ScreenshotRequest::None);
    VideoCore::RequestScreenshot(VideoCore::ScreenshotRequest::WithOverlays);
    auto taken = VideoCore::ConsumeScreenshotRequests();
    EXPECT_EQ(taken.game_only_count, 2u);
    EXPECT_EQ(taken.with_overlays_count, 0u);
    taken = VideoCore::ConsumeScreenshotRequests();
    EXPECT_EQ(taken.game_only_count, 0u);
    EXPECT_EQ(taken.with_overlays_count, 0u);

    VideoCore::RequestScreenshot(VideoCore::ScreenshotRequest::GameOnly);
    EXPECT_EQ(VideoCore::ConsumeWithOverlaysScreenshotRequests(), 0u);
    EXPECT_EQ(VideoCore::ConsumeGameOnlyScreenshotRequests(), 1u);
    EXPECT_EQ(VideoCore::ConsumeGameOnlyScreenshotRequests(), 0u);
}

TEST(Bridge, TitleInformationFromTheConfiguration) {
    struct Case {
        const char* title;
        const char* serial;
        const char* want_title;
        const char* want_serial;
    };
    for (const Case& c : {Case{nullptr, nullptr, "", "UNKNOWN"},
                          Case{"Vardenne", "TLID40517", "Vardenne", "TLID40517"}}) {
        const Ps4GpuConfig config{c.title, c.serial, nullptr, 0x04508101, 0x0002, 1920, 1080};
        Core::Emulator::FillElfInfo(config);
        const auto& info = Common::ElfInfo::Instance();
        EXPECT_TRUE(info.initialized);
        EXPECT_EQ(info.title, c.want_title);
        EXPECT_EQ(info.GameSerial(), c.want_serial);
        EXPECT_EQ(info.sdk_ver, 0x04508101u);
        EXPECT_TRUE(info.psf_attributes.enter_button_cross);
        EXPECT_FALSE(info.psf_attributes.support_initial_user_logout);
    }
}

} // namespace

namespace {

// Run twice: once with VARDENNE_GPU_USER_DIR set in the environment the process starts with.
// The variable as the process started, read before main like the bridge reads it.
const std::string g_env_at_start = [] {
    const char* value = std::getenv("VARDENNE_GPU_USER_DIR");
    return std::string{value != nullptr ? value : ""};
}();

TEST(Bridge, UserFolderFromTheEnvironmentAtStartWinsOverTheConfiguredOne) {
    const bool from_environment = !g_env_at_start.empty();
    static bool first_run = true;
    if (!from_environment && first_run) {
        EXPECT_EQ(Common::FS::UserRoot(), std::filesystem::current_path() / "user");
    }
    first_run = false;
    // A later change of the variable is not seen; a configured folder counts only without one.
    // Nothing is made on disk by choosing a root.
    setenv("VARDENNE_GPU_USER_DIR", "/elsewhere", 1);
    Common::FS::ConfigureUserRoot(nullptr);
    Common::FS::ConfigureUserRoot("/state/user");
    const std::filesystem::path expected = from_environment ? g_env_at_start : "/state/user";
    EXPECT_EQ(Common::FS::UserRoot(), expected);
    Common::FS::ConfigureUserRoot(nullptr);
    EXPECT_EQ(Common::FS::UserRoot(), expected);
    if (!from_environment) {
        EXPECT_FALSE(std::filesystem::exists(expected));
    }
}

} // namespace
