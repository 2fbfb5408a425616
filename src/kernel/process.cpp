/*
 * Answers the guest's process, signal, resource-usage and system-control calls, mostly from fixed
 * values and a little recorded state. POSIX-style calls fail through Fail, which sets the guest
 * errno and returns -1, while the sceKernel module stubs return their error code directly.
 * Recorded signal handlers are shared by the whole process, but the signal mask belongs to each
 * thread. The calls that end the process announce the end with runtime_end_begin, print their
 * line, and then leave through StopWithReport.
 */
#include "kernel/process.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "compat/compat.h"
#include "result/result.h"
#include "runtime/exit.h"
#include "runtime/report.h"

namespace {

// Serves both getpagesize and the {6, 7} sysctl query, so the guest sees one page size whichever
// way it asks.
constexpr int32_t kGuestPageSize = 16384;
constexpr int32_t kGuestPid = 1000;
constexpr uint32_t kGuestProcessors = 7;

// The null entry ends the list as C programs expect. getargc returns 1 to match, so the two must
// change together.
const char* const guest_argv[2] = {"eboot.bin", nullptr};

// Recorded handlers by signal number; nothing ever calls them.
std::atomic<uintptr_t> handlers[kGuestSignals];
// The calling thread's signal mask; it has no effect on anything.
thread_local GuestSigset signal_mask{};

// Takes a guest errno number, not a host one, and returns -1 so that callers can fail in a single
// return statement.
int32_t Fail(int32_t guest_errno) {
    *runtime_errno() = guest_errno;
    return -1;
}

// Callers print their own line first, so it comes before the report. The noreturn promise rests on
// compat_exit not returning.
[[noreturn]] void StopWithReport(int code) {
    runtime_report();
    compat_exit(code);
}

// Splits a count into whole seconds and the rest: 2500000 becomes {2, 500000}.
GuestTimeval Timeval(uint64_t microseconds) {
    return {static_cast<int64_t>(microseconds / 1000000u), static_cast<int64_t>(microseconds % 1000000u)};
}

// {6, 3} processors and {6, 7} page size: a uint32 value and its length.
int32_t SysctlNumber(uint32_t value, void* old_value, uint64_t* old_length) {
    // The length pointer is required even when only the size is asked for.
    if (old_length == nullptr) return Fail(guest_errno_value::kEINVAL);
    if (old_value != nullptr) {
        // Checked before anything is written, so a length of 2 fails with both the value and the
        // length untouched. A length of 8 passes and comes back as 4.
        if (*old_length < sizeof(uint32_t)) return Fail(guest_errno_value::kENOMEM);
        memcpy(old_value, &value, sizeof(value));
    }
    *old_length = sizeof(uint32_t);
    return 0;
}

}  // namespace

namespace guest {

PS4_SYSV_ABI int32_t getpagesize() noexcept { return kGuestPageSize; }
PS4_SYSV_ABI int32_t getpid() noexcept { return kGuestPid; }
PS4_SYSV_ABI int32_t getargc() noexcept { return 1; }
PS4_SYSV_ABI const char* const* getargv() noexcept { return guest_argv; }

PS4_SYSV_ABI void _exit(int32_t status) noexcept {
    runtime_end_begin(status);
    printf("Runtime: guest requested _exit(%d)\n", status);
    StopWithReport(status);
}

PS4_SYSV_ABI void sceKernelDebugRaiseException(uint32_t code, uint64_t argument) noexcept {
    runtime_end_begin(23);
    fprintf(stderr, "STOP: guest raised debug exception code=0x%x argument=0x%llx\n", code,
            static_cast<unsigned long long>(argument));
    StopWithReport(23);
}

PS4_SYSV_ABI void sigreturn() noexcept {
    runtime_end_begin(23);
    fputs("STOP: guest C++ exception unwinding (sigreturn/__Ux86_64_setcontext) is not supported\n", stderr);
    StopWithReport(23);
}

PS4_SYSV_ABI int32_t sceKernelPrintBacktraceWithModuleInfo() noexcept {
    fputs("Runtime: guest requested a backtrace (not available)\n", stderr);
    return 0;
}

PS4_SYSV_ABI int32_t sceKernelStopUnloadModule(int32_t handle) noexcept {
    printf("Runtime: sceKernelStopUnloadModule(%d): no such module\n", handle);
    return ORBIS_KERNEL_ERROR_ESRCH;
}

PS4_SYSV_ABI int32_t sceKernelGetModuleInfoFromAddr(uint64_t, int32_t flags, void* info) noexcept {
    // Flags are judged before the pointer, so flags of 3 with a null info give EINVAL, not EFAULT.
    // A query that passes both checks still finds no module and leaves info unwritten.
    if (flags >= 3) return ORBIS_KERNEL_ERROR_EINVAL;
    if (info == nullptr) return ORBIS_KERNEL_ERROR_EFAULT;
    return ORBIS_KERNEL_ERROR_ESRCH;
}

PS4_SYSV_ABI int32_t sceKernelMlock(const void*, uint64_t) noexcept { return 0; }
PS4_SYSV_ABI int32_t __elf_phdr_match_addr(void*, uint64_t) noexcept { return 0; }
PS4_SYSV_ABI int32_t _is_signal_return(uint64_t) noexcept { return 0; }
PS4_SYSV_ABI void __pthread_cxa_finalize(void*) noexcept {}

PS4_SYSV_ABI uintptr_t signal(int32_t signal_number, uintptr_t handler) noexcept {
    // Accepts 1 to 127; the upper bound also keeps the index inside handlers.
    if (signal_number < 1 || signal_number >= kGuestSignals) {
        *runtime_errno() = guest_errno_value::kEINVAL;
        return ~uintptr_t{0};
    }
    // The swap is a single atomic step, so two threads recording the same signal cannot both
    // receive the same old entry. A signal not recorded before yields 0, because static storage
    // starts zeroed.
    const uintptr_t previous = handlers[signal_number].exchange(handler, std::memory_order_relaxed);
    printf("Runtime: guest signal(%d) handler recorded (host signals are not forwarded)\n", signal_number);
    return previous;
}

PS4_SYSV_ABI int32_t sigprocmask(int32_t how, const GuestSigset* set, GuestSigset* old_set) noexcept {
    // Copied out before how is examined, so the caller gets the old mask even when the call then
    // fails.
    if (old_set != nullptr) *old_set = signal_mask;
    // Without a new set the call only reads, and how is ignored.
    if (set == nullptr) return 0;
    switch (how) {
    case 1:
        for (int i = 0; i < 4; ++i) signal_mask.bits[i] |= set->bits[i];
        return 0;
    case 2:
        for (int i = 0; i < 4; ++i) signal_mask.bits[i] &= ~set->bits[i];
        return 0;
    case 3:
        signal_mask = *set;
        return 0;
    default:
        return Fail(guest_errno_value::kEINVAL);
    }
}

PS4_SYSV_ABI int32_t sigfillset(GuestSigset* set) noexcept {
    if (set == nullptr) return Fail(guest_errno_value::kEINVAL);
    std::fill(std::begin(set->bits), std::end(set->bits), 0xFFFFFFFFu);
    return 0;
}

PS4_SYSV_ABI int32_t sigemptyset(GuestSigset* set) noexcept {
    if (set == nullptr) return Fail(guest_errno_value::kEINVAL);
    std::fill(std::begin(set->bits), std::end(set->bits), 0u);
    return 0;
}

PS4_SYSV_ABI int32_t getrusage(int32_t who, GuestRusage* usage) noexcept {
    if ((who != 0 && who != 1) || usage == nullptr) return Fail(guest_errno_value::kEINVAL);
    // Clearing first keeps the unused words at 0 and leaves both times at 0 if compat_cpu_times
    // fails, which is still reported as success.
    memset(usage, 0, sizeof(*usage));
    uint64_t user_us = 0;
    uint64_t system_us = 0;
    if (compat_cpu_times(who, &user_us, &system_us) == 0) {
        usage->utime = Timeval(user_us);
        usage->stime = Timeval(system_us);
    }
    return 0;
}

PS4_SYSV_ABI int32_t sysctl(const int32_t* name, uint32_t name_length, void* old_value, uint64_t* old_length,
                            const void* new_value, uint64_t) noexcept {
    // Two components must exist before name[0] and name[1] are read. A new value is refused
    // because nothing here can be set.
    if (name == nullptr || name_length < 2 || new_value != nullptr) return Fail(guest_errno_value::kEINVAL);
    if (name[0] == 6 && name[1] == 3) return SysctlNumber(kGuestProcessors, old_value, old_length);
    if (name[0] == 6 && name[1] == 7) return SysctlNumber(kGuestPageSize, old_value, old_length);
    if (name[0] == 1 && name[1] == 37) {
        if (old_value == nullptr || old_length == nullptr) return Fail(guest_errno_value::kEINVAL);
        // The caller's length is the number of random bytes wanted, and it is left unchanged.
        if (compat_random(old_value, *old_length) != 0) return Fail(guest_errno_value::kEIO);
        return 0;
    }
    // Each component needs at most 12 characters, so eight take 96 of the 104 bytes. The remaining
    // size therefore never wraps below zero, provided the loop keeps its cap of eight.
    char components[8 * sizeof(" -2147483648")] = "";
    for (uint32_t i = 0, used = 0; i < std::min<uint32_t>(name_length, 8); ++i)
        used += snprintf(components + used, sizeof(components) - used, " %d", name[i]);
    compat_stop(21, "STOP: unsupported sysctl mib%s\n", components);
}

}  // namespace guest
