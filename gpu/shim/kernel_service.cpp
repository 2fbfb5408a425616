#include "shim/kernel_service.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/thread.h"
#include "kernel/time.h"
#include "result/result.h"
#include "shim/kernel_io.h"

namespace Libraries::Kernel {

boost::asio::io_context io_context;

namespace {

constexpr s32 kInvalidArgument = static_cast<s32>(0x80020016u);

std::mutex m_asio_req;
std::condition_variable_any cv_asio_req;
std::atomic<u32> asio_requests{0};
std::jthread service_thread;
std::atomic<u32> g_sdk_version{0};
std::atomic<void (*)()> g_before_restart{nullptr};

void KernelServiceThread(std::stop_token stop) {
    Common::ClearInheritedThreadPointer();
    Common::SetCurrentThreadName("ps4:kernel_service");
    // A far timer must not hold up the join: a stop also ends the loop's current run.
    std::stop_callback stop_run{stop, [] { io_context.stop(); }};
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock{m_asio_req};
            cv_asio_req.wait(lock, stop, [] { return asio_requests.load() != 0; });
            if (stop.stop_requested()) {
                return;
            }
            // Taken before the run: a request made while it runs is kept for the next pass, so
            // a timer armed after the run decided it had no more work still fires.
            asio_requests.exchange(0);
        }
        if (auto hook = g_before_restart.load()) {
            hook();
        }
        io_context.restart();
        // A stop that came after the check above was undone by the restart: without this look
        // the run would wait for the farthest timer. One that comes later stops the run itself.
        if (stop.stop_requested()) {
            return;
        }
        io_context.run();
    }
}

} // namespace

void StartKernelService() {
    // Assigning over a running thread requests its stop and joins it.
    service_thread = std::jthread{KernelServiceThread};
}

void StopKernelService() {
    service_thread = std::jthread{};
}

namespace Detail {
void SetBeforeRestartHook(void (*hook)()) {
    g_before_restart.store(hook);
}
} // namespace Detail

void KernelSignalRequest() {
    std::lock_guard lock{m_asio_req};
    asio_requests.fetch_add(1);
    cv_asio_req.notify_one();
}

void SetCompiledSdkVersion(u32 version) {
    g_sdk_version.store(version);
}

PS4_SYSV_ABI u64 sceKernelGetTscFrequency() {
    return runtime_tsc_frequency();
}

PS4_SYSV_ABI u64 sceKernelReadTsc() {
    return runtime_read_tsc();
}

PS4_SYSV_ABI u64 sceKernelGetProcessTime() {
    return runtime_process_time_us();
}

PS4_SYSV_ABI u64 sceKernelGetProcessTimeCounter() {
    return runtime_process_time_counter();
}

PS4_SYSV_ABI u64 sceKernelGetProcessTimeCounterFrequency() {
    return 1'000'000'000;
}

PS4_SYSV_ABI s32 sceKernelIsNeoMode() {
    return 0;
}

PS4_SYSV_ABI s32 sceKernelGetCompiledSdkVersion(s32* ver) {
    if (ver == nullptr) {
        return kInvalidArgument;
    }
    *ver = static_cast<s32>(g_sdk_version.load());
    return 0;
}

PS4_SYSV_ABI s32 sceKernelUsleep(u32 microseconds) {
    if (microseconds != 0) {
        Common::AccurateSleep(static_cast<s64>(microseconds) * 1000);
    }
    return 0;
}

PS4_SYSV_ABI int* __Error() {
    return runtime_errno();
}

} // namespace Libraries::Kernel

namespace VideoCore {

namespace {
std::atomic<u32> screenshot_requests{0};
} // namespace

void LoadRenderDoc() {}
void StartCapture() {}
void EndCapture() {}
void TriggerCapture() {}
void SetOutputDir(const char*, const char*) {}
bool IsRenderDocLoaded() {
    return false;
}

void RequestScreenshot(ScreenshotRequest request) {
    if (request != ScreenshotRequest::None) {
        screenshot_requests.fetch_add(1);
    }
}

u32 ConsumeGameOnlyScreenshotRequests() {
    return screenshot_requests.exchange(0);
}

u32 ConsumeWithOverlaysScreenshotRequests() {
    return 0;
}

ScreenshotRequests ConsumeScreenshotRequests() {
    return ScreenshotRequests{screenshot_requests.exchange(0), 0};
}

} // namespace VideoCore
