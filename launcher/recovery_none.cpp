// The App of the race-detector tests, built without the updater: no update journal is ever
// found, no helper is started, and every step of the update control fails.
#include "recovery.h"

namespace launcher {

namespace {

// One shared error stands for every refused step below, so callers get the same message whichever
// operation they tried.
const Error ErrNoUpdater = newError("this launcher cannot update");

}  // namespace

// A value-initialised PendingUpdate tells the caller that nothing was left to finish.
PendingUpdate pendingRecovery(const std::string&)
{
    return {};
}

std::string takeUpdateNotice(const std::string&)
{
    return {};
}

Error checkUpdatable(const std::string&, const std::string&)
{
    return ErrNoUpdater;
}

// An empty Error means success here, unlike the refusals around it: with no updater, no update can
// stand in the way of a session.
Error sessionInUse(const std::string&)
{
    return {};
}

// The claim pointer is null whenever the error is set, so the error has to be tested before the
// claim is used.
Result<std::shared_ptr<updates::DownloadClaim>> claimDownload(const std::filesystem::path&, std::string_view)
{
    return {nullptr, ErrNoUpdater};
}

void pruneDownloads(const std::filesystem::path&) {}

Error startHelper(const std::string&, std::string_view, bool)
{
    return ErrNoUpdater;
}

Error startRecovery(const std::string&)
{
    return ErrNoUpdater;
}

void recoverInProcess(const std::string&, std::chrono::milliseconds) {}

bool updatesConfigured()
{
    return false;
}

// The Release beside the error is only an empty placeholder.
Result<updates::Release> checkRelease(const Context&, std::string_view)
{
    return {{}, ErrNoUpdater};
}

Error downloadRelease(const Context&, const std::filesystem::path&, const updates::ProgressFunc&,
                      const updates::Release&)
{
    return ErrNoUpdater;
}

Result<std::string> stageRelease(const Context&, const std::filesystem::path&, const std::filesystem::path&,
                                 const updates::Identity&)
{
    return {{}, ErrNoUpdater};
}

Error prepareUpdate(const std::string&, const std::string&, bool, const updatehost::Candidate&)
{
    return ErrNoUpdater;
}

bool preparationLeftPending(const std::string&, const Error&)
{
    return false;
}

// Answers false without an error, so a caller can tell "no update was applied" from "the journal
// could not be read".
Result<bool> appliedJournal(const std::string&)
{
    return {false, {}};
}

bool installedIsCurrent(const std::string&, const updates::Release&)
{
    return false;
}

}  // namespace launcher
