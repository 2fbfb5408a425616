#include "sync/wait.h"

#include <cerrno>
#include <cstdio>

#include "compat/compat.h"

namespace sync_detail {

timespec AddMicroseconds(timespec now, uint64_t microseconds) {
    now.tv_sec += static_cast<time_t>(microseconds / 1000000u);
    now.tv_nsec += static_cast<long>((microseconds % 1000000u) * 1000u);
    if (now.tv_nsec >= 1000000000L) {
        now.tv_sec += now.tv_nsec / 1000000000L;
        now.tv_nsec %= 1000000000L;
    }
    return now;
}

void HostStop(const HostFailure& failure, int host_error) {
    fprintf(stderr, failure.stop_format, host_error);
    compat_exit(21);
}

uint64_t RealtimeNs(const HostFailure& failure) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        perror(failure.clock_prefix);
        compat_exit(failure.clock_exit_code);
    }
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void EventInit(pthread_cond_t* event, const HostFailure& failure) {
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0) HostStop(failure, rc);
    rc = pthread_condattr_setclock(&attr, CLOCK_REALTIME);
    if (rc == 0) rc = pthread_cond_init(event, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) HostStop(failure, rc);
}

void EventSignal(pthread_cond_t* event, const HostFailure& failure) {
    const int rc = pthread_cond_signal(event);
    if (rc != 0) HostStop(failure, rc);
}

void EventDestroy(pthread_cond_t* event, const HostFailure& failure) {
    const int rc = pthread_cond_destroy(event);
    if (rc != 0) HostStop(failure, rc);
}

}  // namespace sync_detail
