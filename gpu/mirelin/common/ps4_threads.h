// Processor count and the shared wait step of the GPU half's busy loops.
#pragma once

#include "common/types.h"

namespace Ps4Threads {

// Processors this process may run on; at least 1.
u32 Available();

// One wait step of a busy loop. Start `spins` at 0 and reset it to 0 whenever the loop makes
// progress: the first 64 steps pause the processor, steps 64 to 319 yield it, and every later
// step sleeps 100 microseconds.
void Backoff(u32& spins);

namespace Detail {

enum class BackoffStep { Pause, Yield, Sleep };

constexpr u32 kPauseSteps = 64;
constexpr u32 kYieldUntil = 320;

constexpr BackoffStep BackoffStepFor(u32 spins) noexcept {
    if (spins < kPauseSteps) {
        return BackoffStep::Pause;
    }
    return spins < kYieldUntil ? BackoffStep::Yield : BackoffStep::Sleep;
}

} // namespace Detail

} // namespace Ps4Threads
