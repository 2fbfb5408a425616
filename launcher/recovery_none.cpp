// The App of the race-detector tests, built without the updater: no update journal is ever
// found, and no helper is started.
#include "recovery.h"

namespace launcher {

PendingUpdate pendingRecovery(const std::string&)
{
    return {};
}

Error startRecovery(const std::string&)
{
    return newError("this launcher cannot recover updates");
}

}  // namespace launcher
