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

namespace {

// Whether a game (another launcher's, or a run of its own) holds the player state folder that the
// installation's unfinished update recorded: a recovery started now could only wait for it.
bool recordedStateInUse(const std::string& root)
{
    auto [transaction, err] = updates::OpenTransaction(root);
    if (err) {
        return false;
    }
    auto [stateDir, stateErr] = transaction->SessionDirectory();
    transaction->Close();
    if (stateErr) {
        return false;  // nothing to wait for: a journal without its player state needs no lock
    }
    auto [lock, lockErr] = updates::LockSession(stateDir);
    if (lock) {
        lock->close();
    }
    return is(lockErr, updates::ErrSessionBusy);
}

}  // namespace

PendingUpdate pendingRecovery(const std::string& root)
{
    auto [pending, err] = updates::PendingRecovery(root);
    if (is(err, updates::ErrUpdaterActive)) {
        // The helper holds the installation while it installs or restores; asked again later,
        // the journal tells how that ended.
        return {true, false, true, false, ErrUpdateInstalling.message()};
    }
    if (err) {
        return {true, true, false, false, "An update cannot be verified: " + err.message()};
    }
    if (!pending) {
        return {};
    }
    // A recovery that failed before is not tried again on its own: the player chooses the restore.
    auto [last, readErr] = updatehost::ReadResult(root);
    if (readErr || !last || !last->RecoveryFailed) {
        if (recordedStateInUse(root)) {
            return {true, false, false, true, ErrRecoveryAwaitsGame.message()};
        }
        return {true, false, false, false, {}};
    }
    // Why, on a line of its own: the page shows the first line, and the rest behind "Details".
    std::string message = "The previous update could not be completed. Restore the previous version to continue. Logs: " +
                          (std::filesystem::path(root) / updatehost::kResultPath).make_preferred().string();
    if (!last->Message.empty()) {
        message += "\n" + last->Message;
    }
    return {true, true, false, false, std::move(message)};
}

namespace {

// What the player is told of a step whose helper ended after it had restored the previous
// version and before it recorded so: the result is still the one it wrote before the step, with
// the phase the journal had then. Empty when the result tells how the step ended.
std::string unrecordedRestore(const std::string& root, const updatehost::Result& last)
{
    if (last.Phase.empty() || last.Phase == updates::kPhaseRolledBack) {
        return {};
    }
    auto [journal, err] = updates::JournalPhase(root);
    if (err || !journal.present || journal.phase != updates::kPhaseRolledBack) {
        return {};
    }
    const std::string_view what = last.Action == "apply"     ? "The update could not be installed, and the previous version was restored"
                                  : last.Action == "recover" ? "An update did not finish, and the previous version was restored"
                                                             : "The previous version was restored";
    return std::string(what) + ". The update helper ended before it recorded the outcome.";
}

}  // namespace

std::string takeUpdateNotice(const std::string& root)
{
    auto [last, err] = updatehost::ReadResult(root);
    if (err || !last) {
        return {};
    }
    if (std::string notice = unrecordedRestore(root, *last); !notice.empty()) {
        // Told once: the record now says how the step ended.
        updatehost::Result told = *last;
        told.Phase = updates::kPhaseRolledBack;
        told.Recovered = true;
        told.Message.clear();
        updatehost::writeResult(root, told);
        return notice;
    }
    if (last->Message.empty()) {
        return {};
    }
    // The message holds what the step recorded for the player, then, when the launcher could
    // not be started again, why.
    std::string message = last->Message;
    std::string relaunch;
    if (const size_t at = message.find(updatehost::kRelaunchFailed); at != std::string::npos) {
        relaunch = message.substr(at + updatehost::kRelaunchFailed.size());
        message.erase(at);
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
            message.pop_back();
        }
    }
    const bool restored = last->Recovered && last->Phase == updates::kPhaseRolledBack;
    std::string notice;
    if (restored && last->Action == "apply" && !message.empty()) {
        notice = "The update could not be installed, and the previous version was restored: " + message;
    } else if (restored && last->Action == "recover" && !message.empty()) {
        notice = "An update did not finish, and the previous version was restored: " + message;
    }
    if (!relaunch.empty()) {
        notice = notice.empty() ? std::string(restored ? "The previous version was restored" : "The update was installed") +
                                      ", but the launcher could not be started again: " + relaunch
                                : notice + ". The launcher could not be started again: " + relaunch;
    }
    if (notice.empty()) {
        return {};
    }
    // Shown once: the record keeps the outcome of the step without its message.
    updatehost::Result shown = *last;
    shown.Message.clear();
    updatehost::writeResult(root, shown);
    return notice;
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
    Error err = updatehost::Prepare(root, stateDir, directPlay, candidate);
    if (is(err, updates::ErrUpdaterActive)) {
        // Another launcher prepares an update, or its helper installs one, right now.
        return ErrUpdateUnderWay;
    }
    return err;
}

Error checkUpdatable(const std::string& root, const std::string& stateDir)
{
    return updates::CheckUpdatable(root, stateDir);
}

Error sessionInUse(const std::string& stateDir)
{
    auto [lock, err] = updates::LockSession(stateDir);
    if (lock) {
        lock->close();
    }
    if (is(err, updates::ErrSessionBusy)) {
        // This launcher's own session was refused before: the game is another launcher's.
        return ErrSessionElsewhere;
    }
    return err;
}

Result<std::shared_ptr<updates::DownloadClaim>> claimDownload(const std::filesystem::path& folder,
                                                              std::string_view tag)
{
    if (Error err = makeFolders(folder.string())) {
        return {nullptr, err};
    }
    updates::PruneDownloads(folder);
    auto [claim, err] = updates::DownloadClaim::take(folder, tag);
    return {std::shared_ptr<updates::DownloadClaim>(std::move(claim)), err};
}

void pruneDownloads(const std::filesystem::path& folder)
{
    updates::PruneDownloads(folder);
}

bool preparationLeftPending(const std::string& root, const Error& err)
{
    if (is(err, updates::ErrPendingUpdate) || is(err, updates::ErrUpdaterActive) || is(err, ErrUpdateUnderWay)) {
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
