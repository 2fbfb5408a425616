#include "video_core/amdgpu/bridge_calls.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/thread.h"
#include "memory/memory.h"
#include "shim/kernel_service.h"

namespace AmdGpu::Bridge {

u64 ClampRangeSize(VAddr address, u64 size) {
    return runtime_memory_clamp(address, size);
}

bool TryWriteBacking(VAddr address, const void* data, u64 size) {
    NoteWrite(address, data, size, WriteSource::Backing);
    return runtime_memory_write_backing(address, data, size) != 0;
}

s32 IsNeoMode() {
    return Libraries::Kernel::sceKernelIsNeoMode();
}

u64 ReadTsc() {
    return Libraries::Kernel::sceKernelReadTsc();
}

u64 TscFrequency() {
    return Libraries::Kernel::sceKernelGetTscFrequency();
}

void AfterCopies(Common::UniqueFunction<void> callback) {
    // No copy pool holds copies yet, so nothing is pending.
    callback();
}

void ClearInheritedGsBase() {
    Common::ClearInheritedThreadPointer();
}

void ThreadCpuTimes(u64& user_us, u64& sys_us) {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    user_us = static_cast<u64>(usage.ru_utime.tv_sec) * 1'000'000 +
              static_cast<u64>(usage.ru_utime.tv_usec);
    sys_us = static_cast<u64>(usage.ru_stime.tv_sec) * 1'000'000 +
             static_cast<u64>(usage.ru_stime.tv_usec);
}

namespace {

std::atomic<bool> recording{false};
std::mutex log_mutex;
std::vector<LoggedWrite> logged;

void Log(VAddr address, const void* data, u64 size, WriteSource source, bool intent) {
    if (!recording.load(std::memory_order_relaxed)) {
        return;
    }
    u64 first = 0;
    std::memcpy(&first, data, std::min<u64>(size, 8));
    std::scoped_lock lock{log_mutex};
    logged.push_back({address, size, first, source, intent});
}

} // namespace

void NoteWrite(VAddr address, const void* data, u64 size, WriteSource source) {
    Log(address, data, size, source, false);
}

void NoteWriteIntent(VAddr address, const void* data, u64 size, WriteSource source) {
    Log(address, data, size, source, true);
}

void RecordWrites(bool on) {
    recording = on;
}

std::vector<LoggedWrite> TakeLoggedWrites() {
    std::scoped_lock lock{log_mutex};
    return std::exchange(logged, {});
}

} // namespace AmdGpu::Bridge
