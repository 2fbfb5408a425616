// State of the driver library shared by its units.
#pragma once

#include <mutex>

#include "common/types.h"

namespace Libraries::GnmDriver::Internal {

// Serialises every submission call.
std::mutex& SubmitLock();
// The pacing wait: holds the caller while the previous frame's work has not retired. The caller
// holds SubmitLock().
void WaitSubmitsAllowed();

// Replaces the console-model query the builders make at each call (null: the kernel's), so
// that both models' packets can be tested.
void SetModelQuery(s32 (*query)());

} // namespace Libraries::GnmDriver::Internal
