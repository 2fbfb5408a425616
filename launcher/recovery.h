// Updates that wait for the update helper: whether one is pending at start, starting the helper to
// recover it, and the helper mode of the program itself.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/errors.h"
#include "internal/updates/timestamp.h"

namespace launcher {

struct PendingUpdate {
    bool pending = false;  // an interrupted or prepared update waits for the helper
    bool blocked = false;  // the helper must not recover it on its own
    std::string message;   // why it is blocked
};

// Whether an update of the installation waits for recovery, and whether recovering it
// automatically is blocked.
PendingUpdate pendingRecovery(const std::string& root);

// Starts the update helper to recover the installation; does not wait for it.
Error startRecovery(const std::string& root);

// The helper options of the command line.
struct HelperValues {
    std::string action;         // "apply", "recover" or "rollback"
    std::string installation;   // the installation to update
    int64_t parentPid = 0;      // the launcher that must end first; 0 for none
    updates::Time parentClock;  // its start time; the zero time when unknown
    bool noRelaunch = false;
    bool confirmRestore = false;
};

// The program's helper mode: runs one update action and returns the process exit code.
int runUpdateHelper(const HelperValues& values);

}  // namespace launcher
