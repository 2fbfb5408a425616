// State of the driver library shared by its units.
#pragma once

#include <mutex>

namespace Libraries::GnmDriver::Internal {

// Serialises every submission call.
std::mutex& SubmitLock();
// The pacing wait: holds the caller while the previous frame's work has not retired. The caller
// holds SubmitLock().
void WaitSubmitsAllowed();

} // namespace Libraries::GnmDriver::Internal
