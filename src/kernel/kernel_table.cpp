// The kernel table: the kernel's handlers that bind by symbol name through the shared name table.
#include <cstring>

#include "kernel/process.h"
#include "kernel/time.h"
#include "runtime/binding.h"
#include "thread/keys.h"

namespace {

template <typename Fn>
constexpr const void* Fn_(Fn* function) {
    return reinterpret_cast<const void*>(function);
}

const RuntimeExport exports[] = {
    // Time, clocks and sleep.
    {"sceKernelClockGettime", Fn_(guest::sceKernelClockGettime)},
    {"clock_gettime", Fn_(guest::clock_gettime)},
    {"clock_getres", Fn_(guest::clock_getres)},
    {"sceKernelGetProcessTime", Fn_(guest::sceKernelGetProcessTime)},
    {"sceKernelGetProcessTimeCounter", Fn_(guest::sceKernelReadTsc)},
    {"sceKernelGetProcessTimeCounterFrequency", Fn_(guest::sceKernelGetTscFrequency)},
    {"sceKernelReadTsc", Fn_(guest::sceKernelReadTsc)},
    {"sceKernelGetTscFrequency", Fn_(guest::sceKernelGetTscFrequency)},
    {"sceKernelUsleep", Fn_(guest::sceKernelUsleep)},
    {"usleep", Fn_(guest::sceKernelUsleep)},
    {"sleep", Fn_(guest::sleep)},
    {"nanosleep", Fn_(guest::nanosleep)},
    {"sceKernelNanosleep", Fn_(guest::sceKernelNanosleep)},
    {"sceKernelGettimezone", Fn_(guest::sceKernelGettimezone)},
    {"gettimeofday", Fn_(guest::gettimeofday)},
    {"sceKernelGettimeofday", Fn_(guest::sceKernelGettimeofday)},
    {"time", Fn_(guest::time)},
    {"sched_yield", Fn_(guest::sched_yield)},
    // Thread-specific data and once.
    {"scePthreadOnce", Fn_(guest::scePthreadOnce)},
    {"pthread_once", Fn_(guest::pthread_once)},
    {"scePthreadKeyCreate", Fn_(guest::scePthreadKeyCreate)},
    {"scePthreadKeyDelete", Fn_(guest::scePthreadKeyDelete)},
    {"scePthreadSetspecific", Fn_(guest::scePthreadSetspecific)},
    {"scePthreadGetspecific", Fn_(guest::scePthreadGetspecific)},
    {"pthread_getspecific", Fn_(guest::scePthreadGetspecific)},
    {"pthread_key_create", Fn_(guest::pthread_key_create)},
    {"pthread_key_delete", Fn_(guest::pthread_key_delete)},
    {"pthread_setspecific", Fn_(guest::pthread_setspecific)},
    // Process facts, signals, resource usage, system control, module stubs, ending the process.
    {"getpagesize", Fn_(guest::getpagesize)},
    {"getpid", Fn_(guest::getpid)},
    {"getargc", Fn_(guest::getargc)},
    {"getargv", Fn_(guest::getargv)},
    {"_exit", Fn_(guest::_exit)},
    {"sceKernelDebugRaiseException", Fn_(guest::sceKernelDebugRaiseException)},
    {"sceKernelDebugRaiseExceptionOnReleaseMode", Fn_(guest::sceKernelDebugRaiseException)},
    {"sigreturn", Fn_(guest::sigreturn)},
    {"__Ux86_64_setcontext", Fn_(guest::sigreturn)},
    {"sceKernelPrintBacktraceWithModuleInfo", Fn_(guest::sceKernelPrintBacktraceWithModuleInfo)},
    {"sceKernelStopUnloadModule", Fn_(guest::sceKernelStopUnloadModule)},
    {"sceKernelGetModuleInfoFromAddr", Fn_(guest::sceKernelGetModuleInfoFromAddr)},
    {"sceKernelMlock", Fn_(guest::sceKernelMlock)},
    {"__elf_phdr_match_addr", Fn_(guest::__elf_phdr_match_addr)},
    {"_is_signal_return", Fn_(guest::_is_signal_return)},
    {"__pthread_cxa_finalize", Fn_(guest::__pthread_cxa_finalize)},
    {"signal", Fn_(guest::signal)},
    {"sigprocmask", Fn_(guest::sigprocmask)},
    {"_sigprocmask", Fn_(guest::sigprocmask)},
    {"sigfillset", Fn_(guest::sigfillset)},
    {"sigemptyset", Fn_(guest::sigemptyset)},
    {"getrusage", Fn_(guest::getrusage)},
    {"sysctl", Fn_(guest::sysctl)},
};

}  // namespace

extern "C" void* runtime_kernel_resolve(const char* import_name) {
    return runtime_lookup(exports, sizeof(exports) / sizeof(exports[0]), import_name);
}

extern "C" void* runtime_time_resolve(const char* import_name) {
    // Asked before the kernel table, so the guest's gettimeofday always binds here.
    if (import_name != nullptr && strcmp(import_name, "n88vx3C5nW8#libkernel") == 0) {
        return reinterpret_cast<void*>(&guest::gettimeofday);
    }
    return nullptr;
}
