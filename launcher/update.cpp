// The launcher's side of self-updating: one update status per run, checking the release
// channel, downloading and staging a release into the player state folder, and installing it
// by preparing the update, starting the update helper and closing.
#include <condition_variable>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "app.h"
#include "internal/updates/downloads.h"
#include "recovery.h"
#include "worker.h"

namespace launcher {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr Clock::duration kSettingsTimeout = std::chrono::seconds(10);
constexpr Clock::duration kCheckTimeout = std::chrono::seconds(45);
constexpr std::chrono::milliseconds kUndoWait = std::chrono::seconds(30);

const Error ErrDownloadStalled =
    newError("the download stalled: no data for a minute; check the connection and try again");
// The cause of a download's end when the player cancelled it.
const Error ErrDownloadCancelled = newError("the download was cancelled");

// What an install is told when it cannot stop what runs, said of a restore of the previous
// version.
Error restoreWording(const Error& err)
{
    if (is(err, ErrSessionRunsForUpdate)) {
        return newError("stop the running session before restoring the previous version");
    }
    if (is(err, ErrWorkerKeptForUpdate)) {
        return newError("the Vardenne worker did not stop in time, so the previous version was not restored; try again");
    }
    if (is(err, ErrSessionElsewhere)) {
        return newError(
            "Vardenne is running from another launcher window: stop it there before restoring the previous version");
    }
    return err;
}

constexpr std::string_view kReasonRecovery = "Restore the interrupted update before installing another one.";
constexpr std::string_view kReasonSession = "Stop the running session before installing an update.";
constexpr std::string_view kReasonDownload = "Download an update before installing it.";

// Calls `fire` once when `timeout` passes without `reset`; `stop` ends it without firing.
class StallTimer {
public:
    StallTimer(Clock::duration timeout, std::function<void()> fire)
        : timeout_(timeout), deadline_(Clock::now() + timeout), fire_(std::move(fire)), thread_([this] { run(); })
    {
    }
    ~StallTimer() { stop(); }
    StallTimer(const StallTimer&) = delete;
    StallTimer& operator=(const StallTimer&) = delete;

    void reset()
    {
        std::lock_guard lock(mu_);
        deadline_ = Clock::now() + timeout_;
    }

    void stop()
    {
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void run()
    {
        std::unique_lock lock(mu_);
        while (!stopped_) {
            if (Clock::now() >= deadline_) {
                lock.unlock();
                fire_();
                return;
            }
            cv_.wait_until(lock, deadline_);
        }
    }

    const Clock::duration timeout_;
    std::mutex mu_;
    std::condition_variable cv_;
    Clock::time_point deadline_;
    bool stopped_ = false;
    std::function<void()> fire_;
    std::thread thread_;  // last: starts once the rest is in place
};

// The settings object of a "state.get" result; null when there is none, or when the worker could
// not read them all as stored (its "settings_error"): its defaults stand in for the player's
// choices then, and the channel and the check at start are never taken from them.
json settingsOf(std::string_view text)
{
    json state = json::parse(text, nullptr, false);
    if (!state.is_object() || !state.contains("settings") || !state["settings"].is_object()) {
        return nullptr;
    }
    if (const auto error = state.find("settings_error");
        error != state.end() && !(error->is_null() || (error->is_string() && error->get_ref<const std::string&>().empty()))) {
        return nullptr;
    }
    return std::move(state["settings"]);
}

// The channel that the settings choose: "stable" only when they say so.
std::string channelOf(const json& settings)
{
    const bool stable = settings.is_object() && settings.contains("update_channel") &&
                        settings["update_channel"] == updates::kStableChannel;
    return std::string(stable ? updates::kStableChannel : updates::kPreviewChannel);
}

bool automaticOf(const json& settings)
{
    return settings.is_object() && settings.contains("automatic_updates") && settings["automatic_updates"] == true;
}

void removeFile(const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

std::string_view launcherVersion()
{
    return VARDENNE_LAUNCHER_VERSION;
}

bool tagAbove(std::string_view tag, std::string_view version)
{
    const std::optional<updates::Version> a = updates::parseVersion(tag);
    const std::optional<updates::Version> b = updates::parseVersion(version);
    return a && b && a->key() > b->key();
}

std::string sanitizeTag(std::string_view tag)
{
    std::string out(tag);
    for (char& c : out) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-';
        if (!kept) {
            c = '-';
        }
    }
    return out;
}

std::string updateStatusJSON(const UpdateStatus& s)
{
    const json v = {{"state", s.State},
                    {"version", s.Version},
                    {"downloaded", s.Downloaded},
                    {"total", s.Total},
                    {"channel", s.Channel},
                    {"automatic", s.Automatic},
                    {"error", s.Error},
                    {"recovery_pending", s.RecoveryPending},
                    {"recovery_blocked", s.RecoveryBlocked},
                    {"rollback_available", s.RollbackAvailable},
                    {"install_available", s.InstallAvailable},
                    {"install_reason", s.InstallReason},
                    {"configured", s.Configured}};
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

UpdateControl::UpdateControl(App& app, Clock::duration stallTimeout) : app_(app), stallTimeout_(stallTimeout) {}

UpdateControl::~UpdateControl()
{
    awaitBackgroundCheck();
}

void UpdateControl::awaitBackgroundCheck()
{
    if (startupCheck_.joinable()) {
        startupCheck_.join();
    }
}

void UpdateControl::setLocked(std::string state)
{
    update.State = std::move(state);
    update.Error.clear();
}

Result<std::string> UpdateControl::channel()
{
    auto [deadline, cancel] = withTimeout(Context(), kSettingsTimeout);
    auto [text, err] = app_.Request(deadline, "state.get", {});
    cancel();
    if (err) {
        return {{}, err};
    }
    const json settings = settingsOf(text);
    if (!settings.is_object()) {
        return {{}, newError("the worker could not read the update settings")};
    }
    return {channelOf(settings), {}};
}

void UpdateControl::noteWorkerState(std::string_view state)
{
    if (!updatesConfigured()) {
        return;  // a build that does not update has no use for the update settings
    }
    const json settings = settingsOf(state);
    if (!settings.is_object()) {
        return;
    }
    bool startCheck;
    {
        std::lock_guard lock(mu);
        updateCh = channelOf(settings);
        autoUpdates = automaticOf(settings);
        update.Automatic = autoUpdates;
        // The check at start, when the player allows it, follows the first state the page
        // received: the page is shown first, and the check asks the worker only then.
        startCheck = autoUpdates && app_.startupBegun_ && !startupChecked_;
        startupChecked_ = startupChecked_ || startCheck;
    }
    if (startCheck) {
        startupCheck_ = std::thread([this] {
            const UpdateStatus status = check();
            if (std::shared_ptr<Shell> shell = app_.context()) {
                shell->emit("update", updateStatusJSON(status));
            }
        });
    }
}

void UpdateControl::pruneDownloads()
{
    // What other runs left in the downloads folder goes: downloads cut short, and stages never
    // installed (a stage is not kept across a restart) or installed already.
    launcher::pruneDownloads(fs::path(app_.state_) / updates::kDownloadFolder);
}

UpdateStatus UpdateControl::status()
{
    const bool running = app_.sessionRunning();
    UpdateStatus s;
    std::string stage;
    {
        std::lock_guard lock(mu);
        s = update;
        s.Automatic = autoUpdates;
        s.Channel = updateCh;
        stage = updateStage;
    }
    if (s.State.empty()) {
        s.State = "idle";
    }
    // An update that a helper is installing or restoring waits for no one.
    const PendingUpdate pending = pendingRecovery(app_.root_);
    s.RecoveryPending = pending.pending && !pending.installing;
    s.RecoveryBlocked = pending.blocked;
    if (auto [applied, err] = appliedJournal(app_.root_); !err) {
        s.RollbackAvailable = applied;
    }
    if (s.Channel.empty()) {
        s.Channel = updates::kPreviewChannel;
    }
    s.Configured = updatesConfigured();
    std::error_code ec;
    const bool staged = !stage.empty() && fs::is_directory(stage, ec);
    const bool recovery = s.RecoveryPending || s.RecoveryBlocked;
    s.InstallAvailable = staged && !recovery && !pending.installing && !running;
    if (!s.InstallAvailable) {
        s.InstallReason = pending.installing ? pending.message
                          : recovery         ? kReasonRecovery
                          : running          ? kReasonSession
                                             : kReasonDownload;
    }
    return s;
}

UpdateStatus UpdateControl::fail(const Error& err)
{
    {
        std::lock_guard lock(mu);
        update.State = "failed";
        update.Error = err.message();
    }
    return status();
}

UpdateStatus UpdateControl::cancelled()
{
    {
        std::lock_guard lock(mu);
        setLocked("available");
    }
    return status();
}

UpdateStatus UpdateControl::check()
{
    if (!updatesConfigured()) {
        return status();  // a build without the release key has nothing to check: not a failure
    }
    bool downloading;
    {
        std::lock_guard lock(mu);
        // A check must not overwrite the download the player started.
        downloading = update.State == "downloading";
        if (!downloading) {
            setLocked("checking");
        }
    }
    if (downloading) {
        return status();
    }
    // A failed check found no release: the status names none.
    const auto failCheck = [this](const Error& err) {
        {
            std::lock_guard lock(mu);
            if (update.State == "checking") {
                update.State = "failed";
                update.Error = err.message();
                update.Version.clear();
            }
        }
        return status();
    };
    // What the update helper would refuse is said now, before anything is downloaded.
    if (Error err = checkUpdatable(app_.root_, app_.state_)) {
        return failCheck(err);
    }
    // A channel that cannot be read now is the one read last; never another one.
    auto [read, readErr] = channel();
    std::string chosen;
    {
        std::lock_guard lock(mu);
        if (!readErr) {
            updateCh = read;
        }
        chosen = updateCh;
    }
    if (chosen.empty()) {
        return failCheck(errorf("cannot read the update channel: %w", readErr));
    }
    auto [deadline, cancelCheck] = withTimeout(Context(), kCheckTimeout);
    auto [found, err] = checkRelease(deadline, chosen);
    cancelCheck();
    if (err) {
        return failCheck(err);
    }
    // Only the releases above this launcher's own version are offered: the publication dates
    // that decide the rest come from the unsigned release list, the tag is signed.
    const bool current = !tagAbove(found.Tag, launcherVersion()) || installedIsCurrent(app_.root_, found);
    {
        std::lock_guard lock(mu);
        // A download started while the release list was read keeps its state.
        if (update.State == "checking") {
            release = found;
            update.Version = found.Tag;
            setLocked(current ? "current" : "available");
        }
    }
    return status();
}

UpdateStatus UpdateControl::download()
{
    const bool running = app_.sessionRunning();
    updates::Release target;
    CancelContext download;
    {
        std::lock_guard lock(mu);
        if (update.State == "downloading") {
            // The running download's status, as stored (the page polls it).
        } else if (running) {
            update.State = "failed";
            update.Error = "stop the running session before downloading an update";
        } else if (release.Tag.empty()) {
            update.State = "failed";
            update.Error = "check for an update before downloading it";
        } else if (update.State == "current" || !tagAbove(release.Tag, launcherVersion())) {
            // The release itself is checked, not only the state: a refusal or a failed check
            // in between leaves another state, never a newer release.
            update.State = "failed";
            update.Error = "this version is already installed";
        } else {
            target = release;
            setLocked("downloading");
            update.Version = target.Tag;
            update.Total = target.Identity.Size;
            update.Downloaded = 0;
            download = withCancel(Context());
            cancelUpdate = [cancel = download.cancel] { cancel(ErrDownloadCancelled); };
        }
    }
    if (target.Tag.empty()) {
        return status();  // refused, or already downloading
    }
    const Context& ctx = download.ctx;
    StallTimer stall(stallTimeout_, [cancel = download.cancel] { cancel(ErrDownloadStalled); });
    // Every way out ends the download's context and the timer.
    struct End {
        CancelFunc cancel;
        StallTimer& stall;
        ~End()
        {
            stall.stop();
            cancel();
        }
    } end{download.cancel, stall};
    // An error of the download or its staging: after the player's cancel the release is there to
    // download again, as the check found it; after a stall or anything else the download failed.
    const auto ended = [this, &ctx](const Error& err) {
        if (is(ctx.cause(), ErrDownloadCancelled)) {
            return cancelled();
        }
        return fail(is(ctx.cause(), ErrDownloadStalled) ? ErrDownloadStalled : err);
    };

    if (Error err = checkUpdatable(app_.root_, app_.state_)) {
        return fail(err);
    }
    // The download and its stage have a name of their own, held by this launcher: what other
    // runs left is removed first, and what this one makes goes with the claim on a failure.
    auto [claim, claimErr] =
        claimDownload(fs::path(app_.state_) / updates::kDownloadFolder, sanitizeTag(target.Tag));
    if (claimErr) {
        return fail(claimErr);
    }
    const fs::path archive = claim->archive();
    const auto progress = [this, &stall](int64_t done, int64_t total) {
        stall.reset();
        std::lock_guard lock(mu);
        update.Downloaded = done;
        update.Total = total;
    };
    if (Error err = downloadRelease(ctx, archive, progress, target)) {
        return ended(err);
    }
    stall.stop();
    const fs::path stage = claim->stage();
    auto [manifestDigest, stageErr] = stageRelease(ctx, archive, stage, target.Identity);
    removeFile(archive);
    if (stageErr) {
        return ended(stageErr);
    }
    std::shared_ptr<updates::DownloadClaim> earlier;  // this run's stage before: of no more use
    {
        std::lock_guard lock(mu);
        earlier = std::exchange(stageClaim_, claim);
        updateStage = stage.string();
        candidate.Stage = stage.string();
        candidate.Tag = target.Tag;
        candidate.Identity = target.Identity;
        candidate.Identity.ManifestSHA256 = manifestDigest;
        update.State = "staged";
    }
    earlier.reset();
    return status();
}

UpdateStatus UpdateControl::cancel()
{
    std::function<void()> cancelDownload;
    {
        std::lock_guard lock(mu);
        cancelDownload = cancelUpdate;
    }
    if (cancelDownload) {
        cancelDownload();
    }
    return status();
}

Error UpdateControl::install()
{
    updatehost::Candidate chosen;
    {
        std::lock_guard lock(mu);
        chosen = candidate;
    }
    if (chosen.Stage.empty()) {
        return newError("download an update before installing it");
    }
    if (!tagAbove(chosen.Tag, launcherVersion())) {
        return newError("this version is already installed");
    }
    const std::string& root = app_.root_;
    const std::string& state = app_.state_;
    // The session is refused before anything is prepared: once prepared, the launcher no
    // longer reaches its worker and could not stop the game. From here until the install fails
    // or the launcher closes, no session starts.
    if (Error err = app_.beginUpdate(ErrSessionRunsForUpdate)) {
        return err;
    }
    const auto fail = [this](Error err) {
        app_.endUpdate();
        return err;
    };
    if (auto [result, err] = app_.Call("updates.preflight", {}); err) {
        return fail(err);
    }
    // What the helper would refuse, or wait for in vain (a game that another launcher runs on
    // this player state), stops the install before anything is prepared.
    if (Error err = checkUpdatable(root, state)) {
        return fail(err);
    }
    if (Error err = sessionInUse(state)) {
        return fail(err);
    }
    if (Error err = prepareUpdate(root, state, app_.direct_, chosen)) {
        // A preparation that failed once its journal was saved is undone as below.
        if (preparationLeftPending(root, err)) {
            recoverInProcess(root, kUndoWait);
        }
        return fail(err);
    }
    // The worker is stopped before the helper starts: a helper, once started, installs as soon
    // as this launcher ends, so nothing may fail after it. Until then a failure undoes the
    // preparation here, and what the player is told is what happens: nothing is installed.
    if (Error err = app_.stopWorkerForUpdate()) {
        recoverInProcess(root, kUndoWait);
        return fail(err);
    }
    if (Error err = startHelper(root, "apply", false)) {
        recoverInProcess(root, kUndoWait);
        app_.resumeAfterFailedUpdate();
        return fail(err);
    }
    app_.quitForUpdate();
    return {};
}

Error UpdateControl::restore()
{
    // As for installing: a helper started while a game runs could only give up, and no session
    // starts from the moment the restore begins.
    if (Error err = app_.beginUpdate(restoreWording(ErrSessionRunsForUpdate))) {
        return err;
    }
    const auto fail = [this](Error err) {
        app_.endUpdate();
        return err;
    };
    auto [applied, err] = appliedJournal(app_.root_);
    if (err) {
        return fail(err);
    }
    if (Error busyErr = sessionInUse(app_.state_)) {
        return fail(restoreWording(busyErr));
    }
    if (Error stopErr = app_.stopWorkerForUpdate()) {
        return fail(restoreWording(stopErr));
    }
    if (Error startErr = startHelper(app_.root_, applied ? "rollback" : "recover", true)) {
        app_.resumeAfterFailedUpdate();
        return fail(startErr);
    }
    app_.quitForUpdate();
    return {};
}

}  // namespace launcher
