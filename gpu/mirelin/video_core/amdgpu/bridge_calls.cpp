/*
 * Forwards this namespace's calls to the memory manager, kernel service, copy and write-log code,
 * and can keep its own list of guest writes. Each write path calls Observe first, which adds an
 * entry only while recording is on, then passes the write on. Entries gather under a mutex until
 * TakeLoggedWrites empties the list.
 */
#include "video_core/amdgpu/bridge_calls.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/thread.h"
#include "shim/kernel_service.h"
#include "shim/memory_manager.h"
#include "shim/ps4_copy.h"
#include "shim/ps4_write_log.h"

namespace AmdGpu::Bridge {

u64 ClampRangeSize(VAddr address, u64 size) {
    return Core::MemoryManager::Instance()->ClampRangeSize(address, size);
}

void Observe(VAddr address, const void* data, u64 size, WriteSource source, bool intent);

bool TryWriteBacking(VAddr address, const void* data, u64 size) {
    // The memory manager notes the write in the guest-write log itself.
    Observe(address, data, size, WriteSource::Backing, false);
    // Observe has already run, so while recording the list gains an entry whatever this returns.
    return Core::MemoryManager::Instance()->TryWriteBacking(reinterpret_cast<void*>(address),
                                                            data, size);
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
    Ps4Copy::AfterCopies(std::move(callback));
}

void ClearInheritedGsBase() {
    Common::ClearInheritedThreadPointer();
}

void ThreadCpuTimes(u64& user_us, u64& sys_us) {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    // Seconds and the microsecond remainder are joined: 2 s and 500 us give 2'000'500.
    user_us = static_cast<u64>(usage.ru_utime.tv_sec) * 1'000'000 +
              static_cast<u64>(usage.ru_utime.tv_usec);
    sys_us = static_cast<u64>(usage.ru_stime.tv_sec) * 1'000'000 +
             static_cast<u64>(usage.ru_stime.tv_usec);
}

namespace {

std::atomic<bool> recording{false};
std::mutex log_mutex;
std::vector<LoggedWrite> logged;

} // namespace

void Observe(VAddr address, const void* data, u64 size, WriteSource source, bool intent) {
    if (!recording.load(std::memory_order_relaxed)) {
        return;
    }
    // Keeps at most the first eight bytes; a 4-byte write fills four and leaves the rest zero.
    u64 first = 0;
    std::memcpy(&first, data, std::min<u64>(size, 8));
    std::scoped_lock lock{log_mutex};
    logged.push_back({address, size, first, source, intent});
}

void NoteWrite(VAddr address, const void* data, u64 size, WriteSource source) {
    Observe(address, data, size, source, false);
    // The cast keeps the number, so both enums must give a source the same value.
    Ps4WriteLog::Note(address, data, size, static_cast<Ps4WriteLog::Source>(source));
}

void NoteWriteIntent(VAddr address, const void* data, u64 size, WriteSource source) {
    Observe(address, data, size, source, true);
    Ps4WriteLog::NoteIntent(address, data, size, static_cast<Ps4WriteLog::Source>(source));
}

// Switching off keeps the entries already gathered.
void RecordWrites(bool on) {
    recording = on;
}

std::vector<LoggedWrite> TakeLoggedWrites() {
    std::scoped_lock lock{log_mutex};
    // Swapping in an empty vector under the lock means each entry is handed out once.
    return std::exchange(logged, {});
}

} // namespace AmdGpu::Bridge
