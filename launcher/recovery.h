// Updates that wait for the update helper: whether one is pending at start, and starting the
// helper to recover it.
#pragma once

#include <string>

#include "internal/base/errors.h"

namespace launcher {

struct PendingUpdate {
    bool pending = false;  // an interrupted or prepared update waits for the helper
    bool blocked = false;  // the helper must not recover it on its own
    std::string message;   // why it is blocked
};

// Whether an update of the installation waits for recovery, and whether recovering it
// automatically is blocked.
PendingUpdate pendingRecovery(const std::string& root);

// Starts the update helper to recover the installation once this process has ended; does not
// wait for it.
Error startRecovery(const std::string& root);

}  // namespace launcher
