#include "recovery.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app.h"
#include "internal/updates/file.h"
#include "internal/updates/guard.h"
#include "internal/updates/jsonread.h"
#include "internal/updates/package.h"
#include "internal/updates/settings.h"
#include "internal/updates/stream.h"
#include "internal/updates/transaction.h"

namespace launcher {

PendingUpdate pendingRecovery(const std::string& root)
{
    auto [pending, err] = updates::PendingRecovery(root);
    if (is(err, updates::ErrUpdaterActive)) {
        // The helper holds the installation while it installs or restores; asked again later,
        // the journal tells how that ended.
        return {true, false, true, ErrUpdateInstalling.message()};
    }
    if (err) {
        return {true, true, false, "An update cannot be verified: " + err.message()};
    }
    if (!pending) {
        return {};
    }
    // A recovery that failed before is not tried again on its own: the player chooses the restore.
    auto [last, readErr] = updatehost::ReadResult(root);
    if (readErr || !last || !last->RecoveryFailed) {
        return {true, false, false, {}};
    }
    return {true, true, false,
            "The previous update could not be completed. Restore the previous version to continue. Logs: " +
                (std::filesystem::path(root) / updatehost::kResultPath).make_preferred().string()};
}

std::string takeRelaunchFailure(const std::string& root)
{
    auto [last, err] = updatehost::ReadResult(root);
    if (err || !last || last->Relaunched || !last->Message.starts_with(updatehost::kRelaunchFailed)) {
        return {};
    }
    const std::string reason = last->Message.substr(updatehost::kRelaunchFailed.size());
    // Shown once: the record keeps the outcome of the step without it.
    updatehost::Result shown = *last;
    shown.Message.clear();
    updatehost::writeResult(root, shown);
    return (last->Phase == updates::kPhaseRolledBack ? "The previous version was restored"
                                                     : "The update was installed") +
           std::string(", but the launcher could not be started again: ") + reason;
}

Error startHelper(const std::string& root, std::string_view action, bool confirmRestore)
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
    options.action = std::string(action);
    options.parentPid = self;
    options.parentStart = started;
    options.confirmRestore = confirmRestore;
    auto [child, startErr] = ChildProcess::start(updatehost::Command(helper, options), {});
    if (startErr) {
        return startErr;
    }
    child->release();
    return {};
}

Error startRecovery(const std::string& root)
{
    return startHelper(root, "recover", false);
}

void recoverInProcess(const std::string& root, std::chrono::milliseconds wait)
{
    updatehost::HelperOptions options;
    options.installation = root;
    options.action = "recover";
    options.noRelaunch = true;
    options.wait = wait;
    updatehost::Run(Context(), std::move(options));
}

bool updatesConfigured()
{
    return !updates::buildSettings().publicKey.empty();
}

Result<updates::Release> checkRelease(const Context& ctx, std::string_view channel)
{
    return updates::CheckReleaseOn(ctx, channel);
}

Error downloadRelease(const Context& ctx, const std::filesystem::path& destination,
                      const updates::ProgressFunc& progress, const updates::Release& release)
{
    return updates::DownloadRelease(ctx, destination, progress, release);
}

Result<std::string> stageRelease(const Context& ctx, const std::filesystem::path& archive,
                                 const std::filesystem::path& stage, const updates::Identity& identity)
{
    auto [manifest, err] = updates::StageArchive(ctx, archive, stage, identity);
    return {err ? std::string() : manifest.SHA256, err};
}

Error prepareUpdate(const std::string& root, const std::string& stateDir, bool directPlay,
                    const updatehost::Candidate& candidate)
{
    return updatehost::Prepare(root, stateDir, directPlay, candidate);
}

bool preparationLeftPending(const std::string& root, const Error& err)
{
    if (is(err, updates::ErrPendingUpdate) || is(err, updates::ErrUpdaterActive)) {
        return false;
    }
    auto [journal, phaseErr] = updates::JournalPhase(root);
    return !phaseErr && journal.present && journal.phase != updates::kPhaseApplied &&
           journal.phase != updates::kPhaseRolledBack;
}

Result<bool> appliedJournal(const std::string& root)
{
    auto [journal, err] = updates::JournalPhase(root);
    return {!err && journal.present && journal.phase == "applied", err};
}

bool installedIsCurrent(const std::string& root, const updates::Release& release)
{
    auto [file, err] = updates::HostFile::openRead(std::filesystem::path(root) / "package-manifest.json");
    if (err) {
        return false;
    }
    auto [bytes, readErr] = updates::readAtMost(*file, updates::kPackageMetadataLimit);
    if (readErr) {
        return false;
    }
    const nlohmann::json manifest = nlohmann::json::parse(updates::dropByteOrderMark(bytes), nullptr, false);
    if (!manifest.is_object()) {
        return false;
    }
    // Only the two members are read; either may be missing, but not of another type.
    std::string revision;
    updates::Time built;
    if (const auto it = manifest.find("source_revision"); it != manifest.end() && !it->is_null()) {
        if (!it->is_string()) {
            return false;
        }
        revision = it->get<std::string>();
    }
    if (const auto it = manifest.find("built_utc"); it != manifest.end() && !it->is_null()) {
        if (!it->is_string()) {
            return false;
        }
        auto [time, timeErr] = updates::parseRFC3339(it->get<std::string>());
        if (timeErr) {
            return false;
        }
        built = time;
    }
    if (!revision.empty() && revision == release.Identity.SourceRevision) {
        return true;
    }
    if (!built.isZero() && !release.Published.isZero()) {
        return release.Published < built;
    }
    return false;
}

}  // namespace launcher
