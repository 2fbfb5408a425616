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

PS4_SYSV_ABI int32_t getpagesize();
PS4_SYSV_ABI int32_t getpid();
PS4_SYSV_ABI int32_t getargc();
PS4_SYSV_ABI const char* const* getargv();
[[noreturn]] PS4_SYSV_ABI void _exit(int32_t status);
[[noreturn]] PS4_SYSV_ABI void sceKernelDebugRaiseException(uint32_t code, uint64_t argument);
[[noreturn]] PS4_SYSV_ABI void sigreturn();
PS4_SYSV_ABI int32_t sceKernelPrintBacktraceWithModuleInfo();
PS4_SYSV_ABI int32_t sceKernelStopUnloadModule(int32_t handle);
PS4_SYSV_ABI int32_t sceKernelGetModuleInfoFromAddr(uint64_t address, int32_t flags, void* info);
PS4_SYSV_ABI int32_t sceKernelMlock(const void* address, uint64_t size);
PS4_SYSV_ABI int32_t __elf_phdr_match_addr(void* info, uint64_t address);
PS4_SYSV_ABI int32_t _is_signal_return(uint64_t pc);
PS4_SYSV_ABI void __pthread_cxa_finalize(void* module);
// Returns the previously recorded handler, or all bits set for a bad signal number.
PS4_SYSV_ABI uintptr_t signal(int32_t signal_number, uintptr_t handler);
PS4_SYSV_ABI int32_t sigprocmask(int32_t how, const GuestSigset* set, GuestSigset* old_set);
PS4_SYSV_ABI int32_t sigfillset(GuestSigset* set);
PS4_SYSV_ABI int32_t sigemptyset(GuestSigset* set);
PS4_SYSV_ABI int32_t getrusage(int32_t who, GuestRusage* usage);
PS4_SYSV_ABI int32_t sysctl(const int32_t* name, uint32_t name_length, void* old_value, uint64_t* old_length,
                            const void* new_value, uint64_t new_length);

}  // namespace guest
