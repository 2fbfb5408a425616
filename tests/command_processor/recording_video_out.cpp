/*
 * Waiters sleep on one condition variable; SetLabel writes under its lock, while Label reads
 * atomically without it.
 */
#include "tests/command_processor/recording_video_out.h"

namespace Testing {

bool RecordingVideoOut::WaitVoLabel(const std::function<bool()>& predicate,
                                    std::chrono::microseconds timeout) {
    ++waits_begun;
    std::unique_lock lock{vo_mutex};
    return vo_cv.wait_for(lock, timeout, predicate);
}

// Passing through the lock first keeps the wakeup from falling between a waiter's predicate check
// and its sleep.
void RecordingVideoOut::SignalVoLabel() {
    { std::scoped_lock lock{vo_mutex}; }
    vo_cv.notify_all();
}

void RecordingVideoOut::SetLabel(u32 index, u64 value) {
    {
        std::scoped_lock lock{vo_mutex};
        __atomic_store_n(&labels[index], value, __ATOMIC_RELEASE);
    }
    vo_cv.notify_all();
}

u64 RecordingVideoOut::Label(u32 index) {
    return __atomic_load_n(&labels[index], __ATOMIC_ACQUIRE);
}

} // namespace Testing
