// Linux side of guest threads: the thread pointer lives in the GS base (glibc keeps to FS), names
// and priorities go through the thread's own task.
#include <asm/prctl.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "thread/thread.h"

namespace thread_host {

void SetThreadPointer(uint64_t tcb) {
    syscall(SYS_arch_prctl, ARCH_SET_GS, tcb);
}

uint64_t ThreadPointer() {
    uint64_t base = 0;
    syscall(SYS_arch_prctl, ARCH_GET_GS, &base);
    return base;
}

void SetName(const char* name) {
    char host_name[16];
    strncpy(host_name, name, sizeof(host_name) - 1);
    host_name[sizeof(host_name) - 1] = '\0';
    pthread_setname_np(pthread_self(), host_name);
}

bool ThreadCpuNs(int32_t tid, uint64_t* ns) {
    // The kernel's per-thread CPU clock of another thread of the process is named by its id:
    // the bit pattern of the id inverted, shifted left by three, with "per thread" and "scheduler
    // time" below it (the form the C library's pthread_getcpuclockid builds).
    const clockid_t clock = tid == 0 ? CLOCK_THREAD_CPUTIME_ID : static_cast<clockid_t>((~tid) * 8 | 6);
    struct timespec t {};
    if (clock_gettime(clock, &t) != 0) return false;
    *ns = static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
    return true;
}

bool RaisePriority() {
    return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -1) == 0;
}

}  // namespace thread_host
