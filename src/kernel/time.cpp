/*
 * Serves the guest's clocks, time of day and sleeps from the host's own. Clock reads share
 * ReadGuestClock, which yields a host errno that each entry point turns into its own style of
 * failure: a kernel error code for sceKernelClockGettime, runtime_fail_errno for clock_gettime.
 * Process time and the counter both measure from process_start on the monotonic clock, so setting
 * the host's wall clock does not move them. The sleeping calls all end in SleepNs.
 */
#include "kernel/time.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>

#include "compat/compat.h"
#include "result/result.h"
#include "thread/thread.h"

namespace {

struct timespec Now(clockid_t clock) {
    struct timespec now {};
    ::clock_gettime(clock, &now);
    return now;
}

// Noted by a static initialiser, before main and before any thread exists.
const struct timespec process_start = Now(CLOCK_MONOTONIC);

constexpr uint32_t kMaxClockId = 19;
constexpr clockid_t kInvalidClock = -1;

// The host clock each guest clock id reads.
clockid_t HostClock(uint32_t id) {
    switch (id) {
    case 0: case 9: case 10: return CLOCK_REALTIME;
    case 2: case 15: return CLOCK_PROCESS_CPUTIME_ID;
    case 4: case 5: case 7: case 8: case 11: case 12: case 16: case 17: case 18: case 19: return CLOCK_MONOTONIC;
    case 13: return CLOCK_REALTIME_COARSE;
    case 14: return CLOCK_THREAD_CPUTIME_ID;
    // Within the accepted range this refuses ids 1, 3 and 6, which have no host clock here.
    default: return kInvalidClock;
    }
}

// Reads a guest clock: 0, or the host errno of the failure.
int ReadGuestClock(uint32_t id, GuestTimespec* ts) {
    if (ts == nullptr || id > kMaxClockId) return EINVAL;
    const clockid_t clock = HostClock(id);
    if (clock == kInvalidClock) return EINVAL;
    struct timespec now {};
    if (::clock_gettime(clock, &now) != 0) return errno;
    // Clock 13 reports whole seconds only, so a reading of 12.75 s is given as 12 s.
    if (id == 13) now.tv_nsec = 0;
    ts->sec = now.tv_sec;
    ts->nsec = static_cast<int32_t>(now.tv_nsec);
    return 0;
}

void SleepNs(uint64_t nanoseconds) {
    // A zero sleep is counted but still passed on to the host layer.
    if (nanoseconds == 0) runtime_thread_count_zero_sleep();
    compat_sleep_ns(nanoseconds);
}

bool ValidRequest(const GuestTimespec* request) {
    // The unsigned cast turns a negative nsec into a huge number, so one comparison rejects both
    // ends of the range.
    return request != nullptr && static_cast<uint64_t>(request->nsec) <= 999999999 && request->sec >= 0;
}

void FillTimeval(GuestTimeval* tv, const struct timeval& now) {
    tv->sec = static_cast<int64_t>(static_cast<int32_t>(now.tv_sec));
    tv->usec = static_cast<int64_t>(static_cast<int32_t>(now.tv_usec));
}

}  // namespace

extern "C" uint64_t runtime_tsc_frequency(void) {
    return kTscFrequency;
}

extern "C" uint64_t runtime_read_tsc(void) {
    const struct timespec now = Now(CLOCK_MONOTONIC);
    // The nanosecond difference may be negative, and unsigned wrap-around still gives the right
    // sum. From 10.9 s to 12.1 s it adds 2000000000 and -800000000, which makes 1200000000.
    return static_cast<uint64_t>(now.tv_sec - process_start.tv_sec) * 1000000000ull +
           static_cast<uint64_t>(now.tv_nsec - process_start.tv_nsec);
}

extern "C" uint64_t runtime_process_time_counter(void) {
    return runtime_read_tsc();
}

extern "C" uint64_t runtime_process_time_us(void) {
    const struct timespec now = Now(CLOCK_MONOTONIC);
    // Kept signed so that the division by 1000 happens before the conversion to unsigned; dividing
    // an already wrapped value would give nonsense. For the same 10.9 s to 12.1 s, 2000000 plus
    // -800000 makes 1200000.
    const int32_t ns = static_cast<int32_t>(now.tv_nsec - process_start.tv_nsec);
    return static_cast<uint64_t>(now.tv_sec - process_start.tv_sec) * 1000000ull + static_cast<uint64_t>(ns / 1000);
}

int32_t runtime_minutes_west(int64_t time) {
    // Minutes west count the opposite way to a UTC offset: 3600 seconds gives -60.
    return -compat_utc_offset(time) / 60;
}

namespace guest {

PS4_SYSV_ABI int32_t sceKernelClockGettime(uint32_t clock_id, GuestTimespec* ts) {
    const int error = ReadGuestClock(clock_id, ts);
    // The host errno becomes a guest number first, and then a kernel error code.
    return error == 0 ? ORBIS_OK : kernel_error(runtime_guest_errno(error));
}

PS4_SYSV_ABI int32_t clock_gettime(uint32_t clock_id, GuestTimespec* ts) {
    const int error = ReadGuestClock(clock_id, ts);
    return error == 0 ? 0 : runtime_fail_errno(error);
}

PS4_SYSV_ABI int32_t clock_getres(uint32_t clock_id, GuestTimespec* ts) {
    const clockid_t clock = clock_id > kMaxClockId ? kInvalidClock : HostClock(clock_id);
    if (clock == kInvalidClock) return runtime_fail_errno(EINVAL);
    struct timespec res {};
    if (::clock_getres(clock, &res) != 0) return runtime_fail_errno(errno);
    // A null ts is allowed here, unlike in the clock reads; the call then only tells whether the
    // clock exists.
    if (ts != nullptr) {
        ts->sec = res.tv_sec;
        ts->nsec = res.tv_nsec;
    }
    return 0;
}

PS4_SYSV_ABI uint64_t sceKernelGetProcessTime() {
    return runtime_process_time_us();
}

PS4_SYSV_ABI uint64_t sceKernelReadTsc() {
    return runtime_read_tsc();
}

PS4_SYSV_ABI uint64_t sceKernelGetTscFrequency() {
    return kTscFrequency;
}

PS4_SYSV_ABI int32_t sceKernelUsleep(uint32_t microseconds) {
    // Widened before multiplying, because 5000000 microseconds is already 5000000000 ns, more than
    // 32 bits can hold.
    SleepNs(uint64_t{microseconds} * 1000);
    return 0;
}

PS4_SYSV_ABI int32_t sleep(uint32_t seconds) {
    SleepNs(uint64_t{seconds} * 1000000000ull);
    return 0;
}

PS4_SYSV_ABI int32_t nanosleep(const GuestTimespec* request, GuestTimespec* remainder) {
    if (!ValidRequest(request)) return runtime_fail_errno(EINVAL);
    SleepNs(static_cast<uint64_t>(request->sec) * 1000000000ull + static_cast<uint64_t>(request->nsec));
    // The sleep is treated as complete, so no time is ever reported as left over.
    if (remainder != nullptr) *remainder = GuestTimespec{0, 0};
    return 0;
}

PS4_SYSV_ABI int32_t sceKernelNanosleep(const GuestTimespec* request, GuestTimespec* remainder) {
    if (!ValidRequest(request)) {
        // Sets the errno as nanosleep would, but the caller gets the kernel error code instead of
        // the helper's result.
        runtime_fail_errno(EINVAL);
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    return nanosleep(request, remainder);
}

PS4_SYSV_ABI int32_t sceKernelGettimeofday(GuestTimeval* tv) {
    if (tv == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    FillTimeval(tv, now);
    return ORBIS_OK;
}

PS4_SYSV_ABI int32_t gettimeofday(GuestTimeval* tv, GuestTimezone* tz) {
    struct timeval now {};
    if (::gettimeofday(&now, nullptr) != 0) {
        compat_stop(21, "STOP: host gettimeofday failed: %s\n", strerror(errno));
    }
    if (tz != nullptr) {
        // Uses the time just read, so the offset belongs to the same moment as the time returned,
        // even around a daylight-saving change.
        tz->minuteswest = runtime_minutes_west(now.tv_sec);
        tz->dsttime = 0;
    }
    if (tv != nullptr) FillTimeval(tv, now);
    return 0;
}

PS4_SYSV_ABI int32_t sceKernelGettimezone(GuestTimezone* tz) {
    if (tz == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    tz->minuteswest = runtime_minutes_west(::time(nullptr));
    tz->dsttime = 0;
    return ORBIS_OK;
}

PS4_SYSV_ABI int64_t time(int64_t* out) {
    // The leading colons matter: inside this namespace a plain time would name the guest handler
    // itself.
    const int64_t now = ::time(nullptr);
    if (out != nullptr) *out = now;
    return now;
}

PS4_SYSV_ABI int32_t sched_yield() {
    runtime_thread_yield();
    return 0;
}

}  // namespace guest
