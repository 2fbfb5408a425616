// Time spent since a point of the steady clock, for the caches' time counters.
#pragma once

#include <chrono>

#include "common/types.h"

namespace Common {

// Nanoseconds of the steady clock since `start`.
inline u64 ElapsedNs(std::chrono::steady_clock::time_point start) {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

} // namespace Common
