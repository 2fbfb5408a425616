// The launcher's side of self-updating: one update status per run, checking the release
// channel, downloading and staging a release into the player state folder, and installing it
// by preparing the update, starting the update helper and closing.
#include <condition_variable>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app.h"
#include "recovery.h"
#include "worker.h"

namespace launcher {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr Clock::duration kSettingsTimeout = std::chrono::seconds(10);
constexpr Clock::duration kCheckTimeout = std::chrono::seconds(45);
constexpr Clock::duration kWorkerStopTimeout = std::chrono::seconds(15);
constexpr std::chrono::milliseconds kUndoWait = std::chrono::seconds(30);

const Error ErrDownloadStalled =
    newError("the download stalled: no data for a minute; check the connection and try again");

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

// The settings object of a "state.get" result; null when there is none.
json workerSettings(App& app)
{
    auto [deadline, cancel] = withTimeout(Context(), kSettingsTimeout);
    auto [text, err] = app.Request(deadline, "state.get", {});
    cancel();
    if (err) {
        return nullptr;
    }
    json state = json::parse(text, nullptr, false);
    if (!state.is_object() || !state.contains("settings") || !state["settings"].is_object()) {
        return nullptr;
    }
    return std::move(state["settings"]);
}

// The current time in nanoseconds since 1970, in base 36.
std::string stamp()
{
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    uint64_t n = nanos < 0 ? 0 : static_cast<uint64_t>(nanos);
    std::string out;
    do {
        out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
        n /= 36;
    } while (n != 0);
    return out;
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

void App::setUpdateLocked(std::string state)
{
    update.State = std::move(state);
    update.Error.clear();
}

std::string App::updateChannel()
{
    const json settings = workerSettings(*this);
    const bool stable = settings.is_object() && settings.contains("update_channel") &&
                        settings["update_channel"] == updates::kStableChannel;
    return std::string(stable ? updates::kStableChannel : updates::kPreviewChannel);
}

bool App::automaticUpdates()
{
    const json settings = workerSettings(*this);
    return settings.is_object() && settings.contains("automatic_updates") && settings["automatic_updates"] == true;
}

void App::startupUpdateCheck()
{
    std::string channel = updateChannel();
    const bool automatic = automaticUpdates();
    {
        std::lock_guard lock(updateMu);
        updateCh = std::move(channel);
        autoUpdates = automatic;
        update.Automatic = automatic;
    }
    if (!automatic || !updatesConfigured() || startupCheck_.joinable()) {
        return;
    }
    startupCheck_ = std::thread([this] {
        const UpdateStatus status = UpdateCheck();
        if (std::shared_ptr<Shell> shell = context()) {
            shell->emit("update", updateStatusJSON(status));
        }
    });
}

UpdateStatus App::updateStatus()
{
    bool running;
    {
        std::lock_guard lock(mu);
        running = busy;
    }
    UpdateStatus s;
    std::string stage;
    {
        std::lock_guard lock(updateMu);
        s = update;
        s.Automatic = autoUpdates;
        s.Channel = updateCh;
        stage = updateStage;
    }
    if (s.State.empty()) {
        s.State = "idle";
    }
    // An update that a helper is installing or restoring waits for no one.
    const PendingUpdate pending = pendingRecovery(root_);
    s.RecoveryPending = pending.pending && !pending.installing;
    s.RecoveryBlocked = pending.blocked;
    if (auto [applied, err] = appliedJournal(root_); !err) {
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

UpdateStatus App::UpdateState()
{
    awaitStartup();  // the channel and the automatic setting are read in the background at start
    return updateStatus();
}

UpdateStatus App::failUpdate(const Error& err)
{
    {
        std::lock_guard lock(updateMu);
        update.State = "failed";
        update.Error = err.message();
    }
    return updateStatus();
}

UpdateStatus App::UpdateCheck()
{
    if (!updatesConfigured()) {
        return updateStatus();  // a build without the release key has nothing to check: not a failure
    }
    bool downloading;
    {
        std::lock_guard lock(updateMu);
        // A check must not overwrite the download the player started.
        downloading = update.State == "downloading";
        if (!downloading) {
            setUpdateLocked("checking");
        }
    }
    if (downloading) {
        return updateStatus();
    }
    std::string channel = updateChannel();
    {
        std::lock_guard lock(updateMu);
        updateCh = channel;
    }
    auto [deadline, cancel] = withTimeout(Context(), kCheckTimeout);
    auto [found, err] = checkRelease(deadline, channel);
    cancel();
    // Only the releases above this launcher's own version are offered: the publication dates
    // that decide the rest come from the unsigned release list, the tag is signed.
    const bool current = !err && (!tagAbove(found.Tag, launcherVersion()) || installedIsCurrent(root_, found));
    {
        std::lock_guard lock(updateMu);
        if (update.State != "checking") {
            // A download started while the release list was read: it keeps its state.
        } else if (err) {
            update.State = "failed";
            update.Error = err.message();
        } else {
            release = found;
            update.Version = found.Tag;
            setUpdateLocked(current ? "current" : "available");
        }
    }
    return updateStatus();
}

UpdateStatus App::UpdateDownload()
{
    bool running;
    {
        std::lock_guard lock(mu);
        running = busy;
    }
    updates::Release target;
    CancelContext download;
    {
        std::lock_guard lock(updateMu);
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
            setUpdateLocked("downloading");
            update.Total = target.Identity.Size;
            update.Downloaded = 0;
            download = withCancel(Context());
            cancelUpdate = [cancel = download.cancel] { cancel(ErrCanceled); };
        }
    }
    if (target.Tag.empty()) {
        return updateStatus();  // refused, or already downloading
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

    const fs::path folder = fs::path(state_) / "updates";
    if (Error err = makeFolders(folder.string())) {
        return failUpdate(err);
    }
    // The download and its stage have a name of their own, which the download creates
    // exclusively: another launcher on the same player state never has this file, and this one
    // removes only its own.
    const std::string name = sanitizeTag(target.Tag) + "-" + stamp();
    const fs::path archive = folder / (name + ".zip");
    const auto progress = [this, &stall](int64_t done, int64_t total) {
        stall.reset();
        std::lock_guard lock(updateMu);
        update.Downloaded = done;
        update.Total = total;
    };
    if (Error err = downloadRelease(ctx, archive, progress, target)) {
        // A failed download leaves no file; one whose name was taken made none.
        return failUpdate(is(ctx.cause(), ErrDownloadStalled) ? ErrDownloadStalled : err);
    }
    stall.stop();
    const fs::path stage = folder / name;
    auto [manifestDigest, stageErr] = stageRelease(ctx, archive, stage, target.Identity);
    removeFile(archive);
    if (stageErr) {
        return failUpdate(stageErr);
    }
    {
        std::lock_guard lock(updateMu);
        updateStage = stage.string();
        candidate.Stage = stage.string();
        candidate.Tag = target.Tag;
        candidate.Identity = target.Identity;
        candidate.Identity.ManifestSHA256 = manifestDigest;
        update.State = "staged";
    }
    return updateStatus();
}

UpdateStatus App::UpdateCancel()
{
    std::function<void()> cancel;
    {
        std::lock_guard lock(updateMu);
        cancel = cancelUpdate;
    }
    if (cancel) {
        cancel();
    }
    return updateStatus();
}

Error App::UpdateInstall()
{
    updatehost::Candidate chosen;
    {
        std::lock_guard lock(updateMu);
        chosen = candidate;
    }
    if (chosen.Stage.empty()) {
        return newError("download an update before installing it");
    }
    if (!tagAbove(chosen.Tag, launcherVersion())) {
        return newError("this version is already installed");
    }
    // The session is refused before anything is prepared: once prepared, the launcher no
    // longer reaches its worker and could not stop the game. From here until the install fails
    // or the launcher closes, no session starts.
    {
        std::lock_guard lock(mu);
        if (busy) {
            return newError("stop the running session before installing an update");
        }
        installing = true;
    }
    const auto fail = [this](Error err) {
        std::lock_guard lock(mu);
        installing = false;
        return err;
    };
    if (auto [result, err] = Call("updates.preflight", {}); err) {
        return fail(err);
    }
    if (Error err = prepareUpdate(root_, state_, direct_, chosen)) {
        // A preparation that failed once its journal was saved is undone as below.
        if (preparationLeftPending(root_, err)) {
            recoverInProcess(root_, kUndoWait);
        }
        return fail(err);
    }
    if (Error err = startHelper(root_, "apply", false)) {
        // The helper will not come: the preparation is undone here, so that the journal does
        // not stay pending.
        recoverInProcess(root_, kUndoWait);
        return fail(err);
    }
    if (Error err = closeForUpdate()) {
        return fail(err);
    }
    return {};
}

Error App::UpdateRestore()
{
    // As for installing: a helper started while a game runs could only give up.
    {
        std::lock_guard lock(mu);
        if (busy) {
            return newError("stop the running session before installing an update");
        }
    }
    auto [applied, err] = appliedJournal(root_);
    if (err) {
        return err;
    }
    if (Error startErr = startHelper(root_, applied ? "rollback" : "recover", true)) {
        return startErr;
    }
    return closeForUpdate();
}

Error App::closeForUpdate()
{
    {
        std::lock_guard lock(mu);
        if (busy) {
            return newError("stop the running session before installing an update");
        }
        closing = true;
    }
    std::shared_ptr<workerClient> w = worker();
    if (w) {
        w->Close();
        if (!w->done().waitFor(kWorkerStopTimeout)) {
            std::lock_guard lock(mu);
            closing = false;
            return newError("the Vardenne worker did not stop in time; close the game and try again");
        }
    }
    {
        std::lock_guard lock(connectMu);
        shutdownStarted = true;
    }
    if (std::shared_ptr<Shell> shell = context()) {
        shell->quit();
    }
    return {};
}

}  // namespace launcher
