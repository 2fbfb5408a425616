// The kernel table: the kernel's handlers that bind by symbol name through the shared name table.
#include <cstring>

#include "kernel/process.h"
#include "common/import_table.h"
#include "kernel/time.h"
#include "runtime/binding.h"
#include "thread/keys.h"

namespace {

// Each row pairs a plain symbol name with the handler that serves it, and a handler without a row
// cannot be bound through runtime_kernel_resolve. Names that behave alike share one handler, as
// usleep and sceKernelUsleep do. Pairs that report failure differently keep separate ones:
// sceKernelClockGettime returns a kernel error code, while clock_gettime goes through
// runtime_fail_errno.
const RuntimeExport exports[] = {
    // Time, clocks and sleep.
    {"sceKernelClockGettime", HandlerAddress(guest::sceKernelClockGettime)},
    {"clock_gettime", HandlerAddress(guest::clock_gettime)},
    {"clock_getres", HandlerAddress(guest::clock_getres)},
    {"sceKernelGetProcessTime", HandlerAddress(guest::sceKernelGetProcessTime)},
    {"sceKernelGetProcessTimeCounter", HandlerAddress(guest::sceKernelReadTsc)},
    {"sceKernelGetProcessTimeCounterFrequency", HandlerAddress(guest::sceKernelGetTscFrequency)},
    {"sceKernelReadTsc", HandlerAddress(guest::sceKernelReadTsc)},
    {"sceKernelGetTscFrequency", HandlerAddress(guest::sceKernelGetTscFrequency)},
    {"sceKernelUsleep", HandlerAddress(guest::sceKernelUsleep)},
    {"usleep", HandlerAddress(guest::sceKernelUsleep)},
    {"sleep", HandlerAddress(guest::sleep)},
    {"nanosleep", HandlerAddress(guest::nanosleep)},
    {"sceKernelNanosleep", HandlerAddress(guest::sceKernelNanosleep)},
    {"sceKernelGettimezone", HandlerAddress(guest::sceKernelGettimezone)},
    {"gettimeofday", HandlerAddress(guest::gettimeofday)},
    {"sceKernelGettimeofday", HandlerAddress(guest::sceKernelGettimeofday)},
    {"time", HandlerAddress(guest::time)},
    {"sched_yield", HandlerAddress(guest::sched_yield)},
    // Thread-specific data and once.
    {"scePthreadOnce", HandlerAddress(guest::scePthreadOnce)},
    {"pthread_once", HandlerAddress(guest::pthread_once)},
    {"scePthreadKeyCreate", HandlerAddress(guest::scePthreadKeyCreate)},
    {"scePthreadKeyDelete", HandlerAddress(guest::scePthreadKeyDelete)},
    {"scePthreadSetspecific", HandlerAddress(guest::scePthreadSetspecific)},
    {"scePthreadGetspecific", HandlerAddress(guest::scePthreadGetspecific)},
    {"pthread_getspecific", HandlerAddress(guest::scePthreadGetspecific)},
    {"pthread_key_create", HandlerAddress(guest::pthread_key_create)},
    {"pthread_key_delete", HandlerAddress(guest::pthread_key_delete)},
    {"pthread_setspecific", HandlerAddress(guest::pthread_setspecific)},
    // Process facts, signals, resource usage, system control, module stubs, ending the process.
    {"getpagesize", HandlerAddress(guest::getpagesize)},
    {"getpid", HandlerAddress(guest::getpid)},
    {"getargc", HandlerAddress(guest::getargc)},
    {"getargv", HandlerAddress(guest::getargv)},
    {"_exit", HandlerAddress(guest::_exit)},
    {"sceKernelDebugRaiseException", HandlerAddress(guest::sceKernelDebugRaiseException)},
    {"sceKernelDebugRaiseExceptionOnReleaseMode", HandlerAddress(guest::sceKernelDebugRaiseException)},
    {"sigreturn", HandlerAddress(guest::sigreturn)},
    {"__Ux86_64_setcontext", HandlerAddress(guest::sigreturn)},
    {"sceKernelPrintBacktraceWithModuleInfo", HandlerAddress(guest::sceKernelPrintBacktraceWithModuleInfo)},
    {"sceKernelStopUnloadModule", HandlerAddress(guest::sceKernelStopUnloadModule)},
    {"sceKernelGetModuleInfoFromAddr", HandlerAddress(guest::sceKernelGetModuleInfoFromAddr)},
    {"sceKernelMlock", HandlerAddress(guest::sceKernelMlock)},
    {"__elf_phdr_match_addr", HandlerAddress(guest::__elf_phdr_match_addr)},
    {"_is_signal_return", HandlerAddress(guest::_is_signal_return)},
    {"__pthread_cxa_finalize", HandlerAddress(guest::__pthread_cxa_finalize)},
    {"signal", HandlerAddress(guest::signal)},
    {"sigprocmask", HandlerAddress(guest::sigprocmask)},
    {"_sigprocmask", HandlerAddress(guest::sigprocmask)},
    {"sigfillset", HandlerAddress(guest::sigfillset)},
    {"sigemptyset", HandlerAddress(guest::sigemptyset)},
    {"getrusage", HandlerAddress(guest::getrusage)},
    {"sysctl", HandlerAddress(guest::sysctl)},
};

}  // namespace

// Expects an import name as the shared name table spells it, not the plain symbol written in the
// rows. The tests translate each symbol through that table before they call here.
extern "C" void* runtime_kernel_resolve(const char* import_name) {
    // The row count is derived from the array itself, so adding a row needs no second edit. This
    // holds only while exports stays a true array; for a pointer the division would give a wrong
    // count.
    return runtime_lookup(exports, sizeof(exports) / sizeof(exports[0]), import_name);
}

// Answers exactly one import name, compared as a whole string including its library suffix. The
// handler it returns is the same one the gettimeofday row of the kernel table holds, so both
// routes must be kept in step if that handler is ever replaced.
extern "C" void* runtime_time_resolve(const char* import_name) {
    // Asked before the kernel table, so the guest's gettimeofday always binds here.
    if (import_name != nullptr && strcmp(import_name, "n88vx3C5nW8#libkernel") == 0) {
        // C++ only conditionally supports turning a function pointer into void*, but POSIX
        // platforms allow it, since dlsym depends on it.
        return reinterpret_cast<void*>(&guest::gettimeofday);
    }
    // Reached for a null name as well as for an unmatched one; the null test has to come first
    // because strcmp may not be given a null pointer.
    return nullptr;
}
