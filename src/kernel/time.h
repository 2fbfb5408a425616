// The kernel's time services: the emulated time-stamp counter (nanoseconds of the host
// monotonic clock since the process started, announced at 1 GHz so guest arithmetic on it is
// exact everywhere), process time, guest clocks, sleeping, time of day and time zone.
#pragma once

#include <cstdint>

#include "common/abi.h"

struct GuestTimespec {
    int64_t sec;
    int64_t nsec;
};
struct GuestTimeval {
    int64_t sec;
    int64_t usec;
};
struct GuestTimezone {
    int32_t minuteswest;
    int32_t dsttime;
};
static_assert(sizeof(GuestTimespec) == 16 && sizeof(GuestTimeval) == 16 && sizeof(GuestTimezone) == 8);

inline constexpr uint64_t kTscFrequency = 1000000000;

// Also the GPU half's time functions: its own kernel time handlers return exactly these values.
extern "C" {
uint64_t runtime_tsc_frequency(void);
uint64_t runtime_read_tsc(void);
uint64_t runtime_process_time_counter(void);
uint64_t runtime_process_time_us(void);
// The kernel table (time, thread-specific data, once, signals and other kernel calls).
void* runtime_kernel_resolve(const char* import_name);
// The time family: the guest's gettimeofday.
void* runtime_time_resolve(const char* import_name);
}

// Minutes west of UTC at the given time: -offset / 60, truncated toward zero.
int32_t runtime_minutes_west(int64_t time);

namespace guest {
PS4_SYSV_ABI int32_t sceKernelClockGettime(uint32_t clock_id, GuestTimespec* ts);
PS4_SYSV_ABI int32_t clock_gettime(uint32_t clock_id, GuestTimespec* ts);
PS4_SYSV_ABI int32_t clock_getres(uint32_t clock_id, GuestTimespec* ts);
PS4_SYSV_ABI uint64_t sceKernelGetProcessTime();
PS4_SYSV_ABI uint64_t sceKernelReadTsc();
PS4_SYSV_ABI uint64_t sceKernelGetTscFrequency();
PS4_SYSV_ABI int32_t sceKernelUsleep(uint32_t microseconds);
PS4_SYSV_ABI int32_t sleep(uint32_t seconds);
PS4_SYSV_ABI int32_t nanosleep(const GuestTimespec* request, GuestTimespec* remainder);
PS4_SYSV_ABI int32_t sceKernelNanosleep(const GuestTimespec* request, GuestTimespec* remainder);
PS4_SYSV_ABI int32_t sceKernelGettimeofday(GuestTimeval* tv);
PS4_SYSV_ABI int32_t gettimeofday(GuestTimeval* tv, GuestTimezone* tz);
PS4_SYSV_ABI int32_t sceKernelGettimezone(GuestTimezone* tz);
PS4_SYSV_ABI int64_t time(int64_t* out);
PS4_SYSV_ABI int32_t sched_yield();
}  // namespace guest
