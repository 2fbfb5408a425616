// The launcher's update control: one update status per launcher run, the check of the release
// channel, the download and staging of a release into the player state folder, and the install
// (or the restore of the previous version) by the update helper, for which the launcher closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/updatehost/helper.h"
#include "internal/updates/release.h"

namespace launcher::updates {
class DownloadClaim;
}

namespace launcher {

class App;

// The update control as the page sees it (`UpdateState` and the "update" event).
struct UpdateStatus {
    // "idle", "checking", "current", "available", "downloading", "staged" or "failed".
    std::string State;
    std::string Version;      // tag of the last release found
    int64_t Downloaded = 0;   // bytes of the running or last download
    int64_t Total = 0;
    std::string Channel;      // "stable" or "preview"
    bool Automatic = false;   // the player allows the check at start
    std::string Error;        // the last failure
    // Worked out whenever the status is read:
    bool RecoveryPending = false;
    bool RecoveryBlocked = false;
    bool RollbackAvailable = false;
    bool InstallAvailable = false;
    std::string InstallReason;  // why installing is not possible now
    bool Configured = true;     // the build checks for updates (it has the release signing key)
};

// The status as the page reads it: a JSON object with the keys "state", "version",
// "downloaded", "total", "channel", "automatic", "error", "recovery_pending",
// "recovery_blocked", "rollback_available", "install_available", "install_reason" and
// "configured".
std::string updateStatusJSON(const UpdateStatus& status);

// Makes a release tag safe as a file name: every character but A-Z, a-z, 0-9, "." and "-"
// becomes "-".
std::string sanitizeTag(std::string_view tag);

// Whether a release tag ("v1.2.3" or "v1.2.3-quill-preview.4") names a version above `version`
// (written the same way, without or with the "v"): the three numbers compare first, and a
// preview comes before its release. A tag or version that is not of this form is above nothing.
bool tagAbove(std::string_view tag, std::string_view version);

// The launcher's own version, a setting of its build.
std::string_view launcherVersion();

// How long a download may go without data before it is given up.
inline constexpr Clock::duration kDownloadStall = std::chrono::seconds(60);

// The update control of one App. Its operations are the App's bound update operations; each
// returns the status as `status` reads it after the action, and the check and the download
// return when they are over.
//
// Its lock `mu` guards the stored status and what the control keeps (the release found, the
// stage, the download's cancel function, the player's update settings). It is taken alone: never
// while one of the App's locks is held, and no other lock is taken while it is held. It is never
// held while waiting for the network, the worker or the file system.
class UpdateControl {
public:
    // `stallTimeout`: how long a download may go without data (tests shorten it).
    UpdateControl(App& app, Clock::duration stallTimeout);
    UpdateControl(const UpdateControl&) = delete;
    UpdateControl& operator=(const UpdateControl&) = delete;
    ~UpdateControl();

    // The stored status with what is worked out from the installation and the session.
    UpdateStatus status();
    // Checks the channel for a newer release. While a download runs, changes nothing.
    UpdateStatus check();
    // Downloads and stages the release found by the last successful check.
    UpdateStatus download();
    // Cancels a running download, which then ends as "available": nothing failed, and the
    // release can be downloaded again.
    UpdateStatus cancel();
    // Prepares the staged update, starts the helper that installs it and closes the launcher.
    Error install();
    // Starts the helper that rolls back the applied update, or recovers an interrupted one, and
    // closes the launcher.
    Error restore();

    // The player's update channel ("stable" or "preview") as the worker's settings say now;
    // the error when they cannot be read.
    Result<std::string> channel();
    // Keeps the update settings of a state the worker sent the page (a build that updates only).
    // After the first one, when the player allows it and the window has started, checks in the
    // background and sends the page the outcome as the event "update".
    void noteWorkerState(std::string_view state);
    // Removes what other runs left in the downloads folder (the control's part of the start).
    void pruneDownloads();
    // Waits for the check that `noteWorkerState` started in the background.
    void awaitBackgroundCheck();

private:
    UpdateStatus fail(const Error& err);
    UpdateStatus cancelled();
    void setLocked(std::string state);

    App& app_;
    const Clock::duration stallTimeout_;
    std::mutex mu;
    UpdateStatus update;            // only its stored fields
    updates::Release release;       // of the last successful check
    std::string updateCh;           // empty: "preview"
    std::string updateStage;        // the staged release's folder
    updatehost::Candidate candidate;
    std::function<void()> cancelUpdate;
    bool autoUpdates = false;
    bool startupChecked_ = false;                          // the check at start has begun
    std::shared_ptr<updates::DownloadClaim> stageClaim_;  // holds the staged release's folder
    std::thread startupCheck_;                            // the background check at start
};

}  // namespace launcher
