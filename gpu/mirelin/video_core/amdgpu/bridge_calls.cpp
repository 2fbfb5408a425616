#include "video_core/amdgpu/bridge_calls.h"

#include <asm/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "memory/memory.h"

namespace AmdGpu::Bridge {

u64 ClampRangeSize(VAddr address, u64 size) {
    return runtime_memory_clamp(address, size);
}

s32 IsNeoMode() {
    return 0;
}

void ClearInheritedGsBase() {
    syscall(SYS_arch_prctl, ARCH_SET_GS, 0UL);
}

void ThreadCpuTimes(u64& user_us, u64& sys_us) {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    user_us = static_cast<u64>(usage.ru_utime.tv_sec) * 1'000'000 +
              static_cast<u64>(usage.ru_utime.tv_usec);
    sys_us = static_cast<u64>(usage.ru_stime.tv_sec) * 1'000'000 +
             static_cast<u64>(usage.ru_stime.tv_usec);
}

} // namespace AmdGpu::Bridge
