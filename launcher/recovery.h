// The updater as the App reaches it: updates that wait for the update helper, and the steps of
// the update control (checking the channel, downloading, staging, preparing and starting the
// helper). The race-detector build of the App has no updater (recovery_none.cpp): there every
// step fails and no update is ever pending.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/updatehost/helper.h"
#include "internal/updates/downloads.h"
#include "internal/updates/release.h"

namespace launcher {

struct PendingUpdate {
    bool pending = false;     // an interrupted or prepared update waits for the helper
    bool blocked = false;     // the helper must not recover it on its own
    bool installing = false;  // an update helper is at work on it: nothing is to be started
    bool awaitsGame = false;  // a game holds its player state: a helper now could only wait
    std::string message;      // why it is blocked or waits, or that it is being installed
};

// What the launcher says while an interrupted update waits for another launcher's game.
inline const Error ErrRecoveryAwaitsGame =
    newError("An update did not finish, and the previous version cannot be restored while Vardenne runs from another "
             "launcher window. Stop the game there, then start the launcher again: the previous version is restored "
             "then.");

// Whether an update of the installation waits for recovery, and whether recovering it
// automatically is blocked, or waits for a game that runs on the player state it recorded.
PendingUpdate pendingRecovery(const std::string& root);

// What the launcher shows once at its start about the last update step, when the player has
// not seen it yet: an update that could not be installed and was rolled back, an interrupted
// update that was undone at a start, or a launcher that could not be started again; with the
// reason the helper recorded. Empty otherwise; once taken, it is not shown again.
std::string takeUpdateNotice(const std::string& root);

// Starts the update helper to recover the installation once this process has ended; does not
// wait for it.
Error startRecovery(const std::string& root);

// Copies this program to the installation's helper and starts it with `action` ("apply",
// "recover" or "rollback") for when this process has ended; does not wait for it.
// `confirmRestore`: the player chose the restore.
Error startHelper(const std::string& root, std::string_view action, bool confirmRestore);

// Undoes, in this process, a preparation whose helper could not be started: the helper's
// "recover" without parent and relaunch, waiting at most `wait` for the locks. Its outcome is
// not reported.
void recoverInProcess(const std::string& root, std::chrono::milliseconds wait);

// What the update helper would refuse of the installation and the player state folder,
// checked before anything is downloaded or prepared: the error says what and what to do.
Error checkUpdatable(const std::string& root, const std::string& stateDir);

// Whether a game runs on the player state folder, started by this launcher or another one: the
// error of its session lock when it is held elsewhere (or cannot be taken).
Error sessionInUse(const std::string& stateDir);

// Claims a new download name for the release tag in `folder` (created when missing), after
// removing what no live launcher holds there. The claim's files go when it is dropped.
Result<std::shared_ptr<updates::DownloadClaim>> claimDownload(const std::filesystem::path& folder,
                                                              std::string_view tag);

// Removes from the downloads folder what no live launcher holds.
void pruneDownloads(const std::filesystem::path& folder);

// Whether this build checks for updates at all: it has the key that signs the releases.
bool updatesConfigured();

// The newest release of the channel, with the updater's client.
Result<updates::Release> checkRelease(const Context& ctx, std::string_view channel);

// Downloads the release's archive to `destination`, which must not exist.
Error downloadRelease(const Context& ctx, const std::filesystem::path& destination,
                      const updates::ProgressFunc& progress, const updates::Release& release);

// Verifies the archive against the identity and unpacks it into the new folder `stage`; the
// digest of the staged manifest.
Result<std::string> stageRelease(const Context& ctx, const std::filesystem::path& archive,
                                 const std::filesystem::path& stage, const updates::Identity& identity);

// Prepares the candidate as the installation's pending update (updatehost::Prepare).
Error prepareUpdate(const std::string& root, const std::string& stateDir, bool directPlay,
                    const updatehost::Candidate& candidate);

// Whether a preparation that failed with `err` left its own journal unfinished: not one that
// was pending before it, nor one of another updater at work.
bool preparationLeftPending(const std::string& root, const Error& err);

// Whether the installation's update journal exists and is in phase "applied" (the update can be
// rolled back).
Result<bool> appliedJournal(const std::string& root);

// Whether the installed package is the release, or was built after it was published: read from
// `<root>/package-manifest.json` (its "source_revision" and "built_utc"); false when the
// manifest cannot be read or decoded.
bool installedIsCurrent(const std::string& root, const updates::Release& release);

}  // namespace launcher
