// The kernel's remaining calls: process facts, the guest's signal interface (handlers and masks
// are recorded, never delivered), resource usage, the two system-control queries the game asks,
// stubs for module and unwinding services the runtime does not offer, and the guest's own ways
// to end the process. Rows of the kernel table.
#pragma once

#include <cstdint>

#include "common/abi.h"
#include "kernel/time.h"

inline constexpr int kGuestSignals = 128;

struct GuestSigset {
    uint32_t bits[4];
};

struct GuestRusage {
    GuestTimeval utime;
    GuestTimeval stime;
    int64_t unused[14];  // always 0
};
static_assert(sizeof(GuestSigset) == 16 && sizeof(GuestRusage) == 144);

namespace guest {

PS4_SYSV_ABI int32_t getpagesize() noexcept;
PS4_SYSV_ABI int32_t getpid() noexcept;
PS4_SYSV_ABI int32_t getargc() noexcept;
PS4_SYSV_ABI const char* const* getargv() noexcept;
[[noreturn]] PS4_SYSV_ABI void _exit(int32_t status) noexcept;
[[noreturn]] PS4_SYSV_ABI void sceKernelDebugRaiseException(uint32_t code, uint64_t argument) noexcept;
[[noreturn]] PS4_SYSV_ABI void sigreturn() noexcept;
PS4_SYSV_ABI int32_t sceKernelPrintBacktraceWithModuleInfo() noexcept;
PS4_SYSV_ABI int32_t sceKernelStopUnloadModule(int32_t handle) noexcept;
PS4_SYSV_ABI int32_t sceKernelGetModuleInfoFromAddr(uint64_t address, int32_t flags, void* info) noexcept;
PS4_SYSV_ABI int32_t sceKernelMlock(const void* address, uint64_t size) noexcept;
PS4_SYSV_ABI int32_t __elf_phdr_match_addr(void* info, uint64_t address) noexcept;
PS4_SYSV_ABI int32_t _is_signal_return(uint64_t pc) noexcept;
PS4_SYSV_ABI void __pthread_cxa_finalize(void* module) noexcept;
// Returns the previously recorded handler, or all bits set for a bad signal number.
PS4_SYSV_ABI uintptr_t signal(int32_t signal_number, uintptr_t handler) noexcept;
PS4_SYSV_ABI int32_t sigprocmask(int32_t how, const GuestSigset* set, GuestSigset* old_set) noexcept;
PS4_SYSV_ABI int32_t sigfillset(GuestSigset* set) noexcept;
PS4_SYSV_ABI int32_t sigemptyset(GuestSigset* set) noexcept;
PS4_SYSV_ABI int32_t getrusage(int32_t who, GuestRusage* usage) noexcept;
PS4_SYSV_ABI int32_t sysctl(const int32_t* name, uint32_t name_length, void* old_value, uint64_t* old_length,
                            const void* new_value, uint64_t new_length) noexcept;

}  // namespace guest
