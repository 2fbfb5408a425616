// The launcher's one program object, bound into its page by the desktop shell. Its exported
// operations are called by the page's script on the shell's threads; it receives the shell's
// life-cycle hooks, owns the connection to the worker, tracks whether a game session runs and
// forwards the worker's events to the page.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/process.h"
#include "update.h"

namespace launcher {

class workerClient;

// What the launcher needs of the window that shows its page. The shell hands it to `startup`;
// every operation may be called from any thread.
class Shell {
public:
    struct FileFilter {
        std::string displayName;  // "Executable"
        std::string pattern;      // "*.exe"
    };

    virtual ~Shell() = default;

    // Sends the page an event. `data` is its one argument as JSON text; empty for none.
    virtual void emit(std::string_view name, std::string_view data) = 0;
    // Closes the window; the shell then runs the shutdown hook.
    virtual void quit() = 0;
    // The chosen folder or file; empty when the player cancelled.
    virtual Result<std::string> openDirectoryDialog(std::string_view title) = 0;
    virtual Result<std::string> openFileDialog(std::string_view title, const std::vector<FileFilter>& filters) = 0;
    // Opens an address in the system's default browser.
    virtual Error openURL(std::string_view url) = 0;
};

// The exit code of a direct-play session: one slot, filled by the worker's "done".
class ExitCodeSlot {
public:
    // Puts the code in the slot without waiting; a code offered while one is waiting is dropped.
    void offer(int64_t code);
    // Closed once a code is waiting.
    const Signal& filled() const { return filled_; }
    // The waiting code, once `filled` is closed.
    int64_t code() const;

private:
    mutable std::mutex mu_;
    std::optional<int64_t> code_;
    Signal filled_;
};

inline const Error ErrLauncherClosing = newError("Launcher is closing.");
inline const Error ErrUpdateWaiting = newError("An update is waiting to be recovered. Restart the launcher.");
inline const Error ErrSessionRunning = newError("A session is already starting or running.");
inline const Error ErrWorkerMissing = newError("Vardenne worker is missing. Repair the portable installation.");
inline const Error ErrNoWindow = newError("the launcher window is not open");

// What the page's music control is told (`MusicState`).
struct MusicState {
    bool available = false;  // a track was found
    std::string track;       // its file name without the last extension
    int64_t volume = 20;     // 0 to 100
    bool muted = false;
};

// The stored volume and mute flag of the launcher's music.
struct MusicPrefs {
    int64_t volume = 20;
    bool muted = false;
};

// The limit of every request the page (or the launcher for itself) sends through `Call`.
inline constexpr Clock::duration kCallTimeout = std::chrono::seconds(45);

inline const Error ErrUpdateInstalling =
    newError("An update is being installed. The launcher restarts when it is done.");
// A game runs on the player state from another launcher.
inline const Error ErrSessionElsewhere =
    newError("Vardenne is running from another launcher window: stop it there before installing an update");
// Another launcher of the installation prepares or installs an update.
inline const Error ErrUpdateUnderWay = newError("An update is already being installed. Try again once it is done.");
// What an install is told when it cannot stop what runs (a restore says the same of itself).
inline const Error ErrSessionRunsForUpdate = newError("stop the running session before installing an update");
inline const Error ErrWorkerKeptForUpdate =
    newError("the Vardenne worker did not stop in time, so the update was not installed; try again");
// How long the worker may take to end once its input has closed, before an update.
inline constexpr Clock::duration kWorkerStopTimeout = std::chrono::seconds(15);

class App {
public:
    // `root` and `state` are absolute: the installation root and the player state folder.
    // `python` runs the worker of a source installation; `direct` tells that the launcher runs as
    // the direct-play copy; `startupError` is the message the page shows at start.
    // `stallTimeout`: how long a download may go without data (tests shorten it).
    App(std::string root, std::string state, std::string python, bool direct, std::string startupError,
        Clock::duration stallTimeout = kDownloadStall);
    // Closes the worker's input and waits for it to end.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const std::string& root() const { return root_; }
    const std::string& state() const { return state_; }
    bool direct() const { return direct_; }
    // Replaces the start-up message; for `main`, before the window opens.
    void setStartupError(std::string text);

    // Operations bound into the page. An error reaches the page as a failed call with its text.

    // Sends a worker request with a 45-second limit and returns its raw result. Parameters that
    // are empty or null are sent as an empty object. Only one "session.start" is under way at a
    // time, and none while a session runs.
    Result<std::string> Call(std::string_view method, std::string_view params);
    // The message to show at start: the stored one, else why the worker cannot start.
    std::string StartupError();
    // A chooser of the kind "directory" or "file"; the chosen path, empty when cancelled.
    Result<std::string> Browse(std::string_view kind);
    // Opens "releases" or "issues" of the project in the browser.
    Error OpenLink(std::string_view name);
    // Opens "installation", "state", "logs" or "saves" in the file manager.
    Error OpenLocation(std::string_view name);
    // The player confirmed closing: stops a running session (the window quits when it has
    // ended), or quits at once.
    Error ConfirmClose();

    // Background music (music.cpp). Each operation runs under one lock shared by every App, so
    // that it reads and rewrites the preferences file alone.

    // Whether the installation has a music track, its name and the stored preferences.
    launcher::MusicState MusicState();
    // Stores the volume (limited to 0..100), keeping the mute flag.
    Error SetMusicVolume(int64_t volume);
    // Stores the mute flag, keeping the volume.
    Error SetMusicMuted(bool muted);

    // `<state>/launcher-music.json`.
    std::string musicPrefsPath() const;
    // The stored preferences; the defaults (20, not muted) where the file cannot be read, or for
    // members that are missing or of another type. The volume is limited to 0..100.
    MusicPrefs loadMusicPrefs() const;
    // Replaces the preferences file whole (a reader never sees half of it), keeping the members
    // that this launcher does not know, after "volume" and "muted".
    Error saveMusicPrefs(int64_t volume, bool muted) const;

    // Update control (UpdateControl, update.cpp).

    // The status now; it waits for no worker.
    launcher::UpdateStatus UpdateState() { return updates_.status(); }
    launcher::UpdateStatus UpdateCheck() { return updates_.check(); }
    launcher::UpdateStatus UpdateDownload() { return updates_.download(); }
    launcher::UpdateStatus UpdateCancel() { return updates_.cancel(); }
    Error UpdateInstall() { return updates_.install(); }
    Error UpdateRestore() { return updates_.restore(); }

    // A worker request with the caller's context; the session flags are not touched.
    Result<std::string> Request(const Context& ctx, std::string_view method, std::string_view params);

    // Hooks of the shell.

    // The window exists: keeps the shell, and starts the worker in the background, so that the
    // window shows its page at once (the page waits for the worker itself).
    void startup(std::shared_ptr<Shell> ctx);
    // The player tries to close the window: true keeps it open (a session runs; the page is asked
    // to confirm).
    bool beforeClose();
    // The window has closed: no worker may start any more, and the running one is told to end;
    // one still running after a grace period (`kWorkerExitGrace`) is ended.
    void shutdown();

    // Starts the worker once; later calls return at once. Fails while the launcher closes, or
    // when no worker runs yet and an update waits.
    Error connect();
    // Waits until the worker's start and the update control's start that `startup` began are
    // over; returns at once when `startup` has not run.
    void awaitStartup() const;

    // Direct play: the slot that the worker's "done" fills from now on.
    std::shared_ptr<ExitCodeSlot> expectDirectExit();
    // Called once the worker has started the direct-play session: its "started" is the last one
    // heard, and only the "done" that follows it fills the slot. The worker also reports games it
    // finds on the state folder as sessions of their own, whose end may come before this one's
    // start.
    void directSessionStarted();
    // The worker, once `connect` has started it.
    std::shared_ptr<workerClient> worker();

    // The worker client's event callback, on its reader thread.
    void event(const std::string& name, const std::string& data);

private:
    friend class UpdateControl;

    std::shared_ptr<Shell> context();
    // Why no worker or session may start: an update of the installation waits or is installed.
    Error updateWaiting();
    // Whether a game session is starting or running.
    bool sessionRunning();
    // An install or a restore of the previous version begins: refused while a session runs, and
    // from now until `endUpdate` no session starts.
    Error beginUpdate(const Error& refusal);
    void endUpdate();
    // Stops the worker for the update helper (refused while a session runs).
    Error stopWorkerForUpdate();
    // After a helper that did not start: the launcher goes on, with a new worker when asked.
    void resumeAfterFailedUpdate();
    // No worker starts any more, and the window is asked to close: the helper takes over.
    void quitForUpdate();

    // Locks. `connectMu` may be held when `mu` is taken (`connect` reads `busy` while it holds
    // it), never the other way round; the update control's lock is taken with neither held.
    // None of them is held across a worker request, a dialog, an event sent to the page or a quit
    // request.

    std::shared_ptr<ExitCodeSlot> directDone;  // direct play only
    int64_t startsHeard = 0;                   // the worker's "started" events so far
    std::optional<int64_t> directStart;        // which of them is the direct-play session's
    std::optional<std::pair<int64_t, int64_t>> lastDone;  // the start it ended, and its exit code
    std::shared_ptr<Shell> ctx;                // empty until `startup`
    std::shared_ptr<workerClient> worker_;     // empty until the first successful `connect`
    const std::string root_;
    const std::string state_;
    const std::string python_;
    std::mutex mu;  // over busy, closing, installing, ctx and directDone
    bool busy = false;
    bool closing = false;
    bool installing = false;  // an install or a restore is under way: no session may start
    std::string startupError;
    std::mutex connectMu;  // over worker_, shutdownStarted and startupError; held through `connect`
    bool shutdownStarted = false;
    const bool direct_;

    std::atomic<bool> startupBegun_{false};
    Signal startupDone_;   // closed when the worker's start and the update control's start are over
    std::thread startup_;  // runs them; joined by the destructor
    UpdateControl updates_;
};

// Creates a folder and its missing parents. Like every folder the launcher makes, those it
// creates are open to their owner only; folders that exist keep their access.
Error makeFolders(const std::string& folder);

// The command that opens a folder in the desktop's file manager.
Command folderOpenCommand(const std::string& folder);

// Opens a folder with `folderOpenCommand` and returns once the file manager has started; the
// process is reaped in the background. Replaceable (tests record instead); set it before the App
// is shared between threads.
extern std::function<Error(const std::string& folder)> openFolder;

}  // namespace launcher
