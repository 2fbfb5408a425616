#include "recovery.h"

#include <filesystem>

#include "internal/updatehost/helper.h"
#include "internal/updates/transaction.h"

namespace launcher {

PendingUpdate pendingRecovery(const std::string& root)
{
    auto [pending, err] = updates::PendingRecovery(root);
    if (err) {
        return {true, true, "An update cannot be verified: " + err.message()};
    }
    if (!pending) {
        return {};
    }
    // A recovery that failed before is not tried again on its own: the player chooses the restore.
    auto [last, readErr] = updatehost::ReadResult(root);
    if (readErr || !last || !last->RecoveryFailed) {
        return {true, false, {}};
    }
    return {true, true,
            "The previous update could not be completed. Restore the previous version to continue. Logs: " +
                (std::filesystem::path(root) / updatehost::kResultPath).make_preferred().string()};
}

Error startRecovery(const std::string& root)
{
    auto [helper, copyErr] = updatehost::CopySelf(root);
    if (copyErr) {
        return copyErr;
    }
    const int64_t self = currentProcessId();
    auto [started, timeErr] = updatehost::ProcessStartTime(self);
    if (timeErr) {
        return timeErr;
    }
    updatehost::HelperOptions options;
    options.installation = root;
    options.action = "recover";
    options.parentPid = self;
    options.parentStart = started;
    auto [child, startErr] = ChildProcess::start(updatehost::Command(helper, options), {});
    if (startErr) {
        return startErr;
    }
    child->release();
    return {};
}

}  // namespace launcher
