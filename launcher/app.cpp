#include "app.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "recovery.h"
#include "user_files.h"
#include "worker.h"

namespace launcher {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string_view normalParams(std::string_view params)
{
    return params.empty() || params == "null" ? std::string_view("{}") : params;
}

bool present(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

// The worker of a portable installation, else the script of a source installation run by the
// given interpreter.
Result<Command> workerCommand(const std::string& root, const std::string& state, const std::string& python)
{
    Command cmd;
    const fs::path bundled = fs::path(root) / "bin" / "vardenne-worker.exe";
    const fs::path script = fs::path(root) / "launcher" / "vardenne_worker.py";
    if (present(bundled)) {
        cmd.program = bundled.string();
    } else if (present(script)) {
        cmd.program = python;
        cmd.args.push_back(script.string());
    } else {
        return {{}, ErrWorkerMissing};
    }
    cmd.args.insert(cmd.args.end(), {"--state-dir", state, "--installation-root", root});
    cmd.dir = root;
    cmd.hideWindow = true;
    return {std::move(cmd), {}};
}

// The exit code that a "done" event carries first; 1 when it carries none.
int64_t doneExitCode(const std::string& data)
{
    const json v = json::parse(data, nullptr, false);
    if (!v.is_array() || v.empty()) {
        return 1;
    }
    const json& first = v.front();
    if (first.is_number_unsigned()) {
        const auto u = first.get<uint64_t>();
        return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 1;
    }
    return first.is_number_integer() ? first.get<int64_t>() : 1;
}

// The release repository's pages, on the host and under the names the updater is built for.
std::optional<std::string> supportLink(std::string_view name)
{
    const std::string repository =
        std::string("https://") + VARDENNE_UPDATE_WEB_HOST + "/" + VARDENNE_UPDATE_OWNER + "/" + VARDENNE_UPDATE_REPOSITORY;
    if (name == "releases") {
        return repository + "/releases";
    }
    if (name == "issues") {
        return repository + "/issues";
    }
    return std::nullopt;
}

Error startFolderOpener(const std::string& folder)
{
    auto [child, err] = ChildProcess::start(folderOpenCommand(folder), {});
    if (err) {
        return errorf("could not open %s: %w", folder, err);
    }
    // The opener hands the folder to the file manager and ends; reaping it frees the process.
    std::thread([c = std::move(child)] { c->wait(); }).detach();
    return {};
}

}  // namespace

std::function<Error(const std::string& folder)> openFolder = startFolderOpener;

namespace {

// Why the link at `path`, where a folder belongs, cannot be followed, said as the worker and the
// runtime say it; empty when no link is there.
std::string folderLinkProblem(const fs::path& path)
{
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) {
        return {};
    }
    const fs::file_status leads = fs::status(path, ec);
    const bool loop = ec == std::errc::too_many_symbolic_link_levels;
    const bool nowhere = !loop && !fs::exists(leads);
    const char* what = loop ? "a link that leads round in a loop"
                       : nowhere ? "a link that leads nowhere"
                                 : "a link to something that is not a folder";
    // A drive to connect for a link that leads nowhere; a link to point elsewhere for the rest.
    const char* remedy = nowhere ? "connect what it leads to" : "point the link at a folder";
    return path.string() + " is " + what + " (" + target.string() + "); " + remedy +
           ", or put the folder back in the link's place";
}

}  // namespace

Error makeFolders(const std::string& folder)
{
    // The player's files' one way to make folders by their path; the ones made are the owner's only.
    std::string failed;
    if (const std::error_code ec = UserFiles::MakeNamedFolders(folder, 0700, &failed)) {
        // The player's link in a folder's place (the folder moved to a drive that is not
        // connected): named with where it leads, and nothing is made in its place.
        if (ec == std::errc::too_many_symbolic_link_levels) {
            if (std::string problem = folderLinkProblem(failed); !problem.empty()) {
                return newError(std::move(problem));
            }
        }
        return systemError(ec.value(), "mkdir " + failed);
    }
    return {};
}

void ExitCodeSlot::offer(int64_t code)
{
    {
        std::lock_guard lock(mu_);
        if (code_) {
            return;
        }
        code_ = code;
    }
    filled_.close();
}

int64_t ExitCodeSlot::code() const
{
    std::lock_guard lock(mu_);
    return code_.value_or(1);
}

App::App(std::string root, std::string state, std::string python, bool direct, std::string startupError,
         Clock::duration stallTimeout)
    : root_(std::move(root)),
      state_(std::move(state)),
      python_(std::move(python)),
      startupError(std::move(startupError)),
      direct_(direct),
      updates_(*this, stallTimeout)
{
}

App::~App()
{
    if (startup_.joinable()) {
        startup_.join();
    }
    updates_.awaitBackgroundCheck();
    std::shared_ptr<workerClient> w;
    {
        std::lock_guard lock(connectMu);
        shutdownStarted = true;
        w = std::move(worker_);
    }
    // The client's end waits for its reader, which may still be delivering an event to this App.
    w.reset();
}

void App::setStartupError(std::string text)
{
    std::lock_guard lock(connectMu);
    startupError = std::move(text);
}

std::shared_ptr<Shell> App::context()
{
    std::lock_guard lock(mu);
    return ctx;
}

std::shared_ptr<workerClient> App::worker()
{
    std::lock_guard lock(connectMu);
    return worker_;
}

std::shared_ptr<ExitCodeSlot> App::expectDirectExit()
{
    std::lock_guard lock(mu);
    directDone = std::make_shared<ExitCodeSlot>();
    directStart.reset();
    lastDone.reset();
    return directDone;
}

void App::directSessionStarted()
{
    std::shared_ptr<ExitCodeSlot> exitSlot;
    int64_t code = 0;
    {
        std::lock_guard lock(mu);
        directStart = startsHeard;
        // Its end may have been heard before the answer to its start.
        if (lastDone && lastDone->first == startsHeard) {
            exitSlot = directDone;
            code = lastDone->second;
        }
    }
    if (exitSlot) {
        exitSlot->offer(code);
    }
}

Error App::connect()
{
    std::lock_guard lock(connectMu);
    if (shutdownStarted) {
        return ErrLauncherClosing;
    }
    // An update prepared meanwhile cuts off a worker that runs, except while its game runs:
    // the game can then still be stopped (no session starts, `Call`).
    if (Error err = updateWaiting()) {
        bool running;
        {
            std::lock_guard running_lock(mu);
            running = busy;
        }
        if (!worker_ || !running) {
            return err;
        }
    }
    if (worker_) {
        return {};  // a worker that has died stays: its requests fail with its failure
    }
    auto [cmd, err] = workerCommand(root_, state_, python_);
    if (err) {
        return err;
    }
    auto [client, startErr] =
        startWorker(cmd, [this](const std::string& name, const std::string& data) { event(name, data); });
    if (startErr) {
        return errorf("cannot start Vardenne worker: %w", startErr);
    }
    worker_ = std::move(client);
    return {};
}

void App::startup(std::shared_ptr<Shell> shell)
{
    {
        std::lock_guard lock(mu);
        ctx = std::move(shell);
    }
    if (startup_.joinable()) {
        return;
    }
    // Off the shell's thread: a worker slow to start or to answer must not keep the window from
    // showing the page. A worker that cannot start is reported by StartupError, which the page
    // asks for.
    startupBegun_ = true;
    startup_ = std::thread([this] {
        connect();
        updates_.pruneDownloads();
        startupDone_.close();
    });
}

void App::awaitStartup() const
{
    if (startupBegun_) {
        startupDone_.wait();
    }
}

Error App::updateWaiting()
{
    if (const PendingUpdate update = pendingRecovery(root_); update.pending) {
        return update.installing ? ErrUpdateInstalling : update.awaitsGame ? ErrRecoveryAwaitsGame : ErrUpdateWaiting;
    }
    return {};
}

bool App::sessionRunning()
{
    std::lock_guard lock(mu);
    return busy;
}

Error App::beginUpdate(const Error& refusal)
{
    std::lock_guard lock(mu);
    if (busy) {
        return refusal;
    }
    installing = true;
    return {};
}

void App::endUpdate()
{
    std::lock_guard lock(mu);
    installing = false;
}

Error App::stopWorkerForUpdate()
{
    {
        std::lock_guard lock(mu);
        if (busy) {
            return ErrSessionRunsForUpdate;
        }
        closing = true;
    }
    std::shared_ptr<workerClient> w = worker();
    if (w && !w->Stop(kWorkerStopTimeout)) {
        // A worker that outlives the end of its input is ended; the update is given up, and the
        // next request of the page starts another worker, so Play stays in reach.
        resumeAfterFailedUpdate();
        return ErrWorkerKeptForUpdate;
    }
    return {};
}

void App::resumeAfterFailedUpdate()
{
    // The worker has ended for a helper that did not start: the next request starts another.
    std::shared_ptr<workerClient> ended;
    {
        std::lock_guard lock(connectMu);
        ended = std::move(worker_);
    }
    // A worker closed on purpose reports no end of its session: what it ran is no longer this
    // launcher's to follow.
    std::lock_guard lock(mu);
    closing = false;
    busy = false;
}

void App::quitForUpdate()
{
    {
        std::lock_guard lock(connectMu);
        shutdownStarted = true;
    }
    if (std::shared_ptr<Shell> shell = context()) {
        shell->quit();
    }
}

std::string App::StartupError()
{
    const Error err = connect();
    std::lock_guard lock(connectMu);
    if (err && startupError.empty()) {
        return err.message();
    }
    return startupError;
}

Result<std::string> App::Call(std::string_view method, std::string_view params)
{
    if (Error err = connect()) {
        return {{}, err};
    }
    params = normalParams(params);
    auto [deadline, cancel] = withTimeout(Context(), kCallTimeout);
    const bool sessionStart = method == "session.start";
    if (sessionStart) {
        if (Error err = updateWaiting()) {
            cancel();
            return {{}, err};
        }
        std::lock_guard lock(mu);
        if (installing) {
            cancel();
            return {{}, ErrUpdateInstalling};
        }
        if (busy) {
            cancel();
            return {{}, ErrSessionRunning};
        }
        busy = true;
    }
    auto result = worker()->Request(deadline, method, params);
    cancel();
    if (result.err && sessionStart) {
        std::lock_guard lock(mu);
        busy = false;
    }
    if (!result.err && method == "state.get") {
        updates_.noteWorkerState(result.value);
    }
    return result;
}

Result<std::string> App::Request(const Context& ctx, std::string_view method, std::string_view params)
{
    if (Error err = connect()) {
        return {{}, err};
    }
    return worker()->Request(ctx, method, normalParams(params));
}

void App::event(const std::string& name, const std::string& data)
{
    std::shared_ptr<Shell> shell;
    std::shared_ptr<ExitCodeSlot> exitSlot;
    bool quit;
    {
        std::lock_guard lock(mu);
        if (name == "started") {
            busy = true;
            ++startsHeard;
        } else if (name == "done") {
            busy = false;
            lastDone = std::make_pair(startsHeard, doneExitCode(data));
            if (directStart && *directStart == startsHeard) {
                exitSlot = directDone;
            }
        } else if (name == "disconnected") {
            busy = false;
            closing = false;
        }
        quit = closing && !busy;
        shell = ctx;
    }
    if (exitSlot) {
        exitSlot->offer(doneExitCode(data));
    }
    if (!shell) {
        return;  // no window: direct play or the smoke test
    }
    std::string forwarded = R"({"event":)";
    forwarded += json(name).dump(-1, ' ', false, json::error_handler_t::replace);
    forwarded += R"(,"data":)";
    forwarded += data.empty() ? std::string("null") : data;
    forwarded += '}';
    shell->emit("worker", forwarded);
    if (quit) {
        shell->quit();
    }
}

bool App::beforeClose()
{
    std::shared_ptr<Shell> shell;
    {
        std::lock_guard lock(mu);
        if (!busy) {
            return false;
        }
        shell = ctx;
    }
    if (shell) {
        shell->emit("close-requested", {});
    }
    return true;
}

Error App::ConfirmClose()
{
    bool running;
    std::shared_ptr<Shell> shell;
    {
        std::lock_guard lock(mu);
        closing = true;
        running = busy;
        shell = ctx;
    }
    if (running) {
        // The window quits when the worker reports the session's end.
        auto [result, err] = Call("session.stop", {});
        if (err) {
            std::lock_guard lock(mu);
            closing = false;
            return err;
        }
        return {};
    }
    if (shell) {
        shell->quit();
    }
    return {};
}

void App::shutdown()
{
    std::shared_ptr<workerClient> w;
    {
        std::lock_guard lock(connectMu);
        shutdownStarted = true;
        w = worker_;
    }
    if (w) {
        // The worker ends when its input does; one that does not is ended after a grace period,
        // so that nothing of the launcher stays behind its closed window.
        w->Stop(kWorkerExitGrace);
    }
}

Result<std::string> App::Browse(std::string_view kind)
{
    if (kind != "directory" && kind != "file") {
        return {{}, newError("unsupported chooser")};
    }
    std::shared_ptr<Shell> shell = context();
    if (!shell) {
        return {{}, ErrNoWindow};
    }
    if (kind == "directory") {
        return shell->openDirectoryDialog("Select folder");
    }
    return shell->openFileDialog("Select Vardenne runtime", {{"Executable", "*.exe"}});
}

Error App::OpenLink(std::string_view name)
{
    const std::optional<std::string> url = supportLink(name);
    if (!url) {
        return newError("unknown support link");
    }
    std::shared_ptr<Shell> shell = context();
    if (!shell) {
        return ErrNoWindow;
    }
    return shell->openURL(*url);
}

Error App::OpenLocation(std::string_view name)
{
    fs::path folder;
    if (name == "installation") {
        folder = root_;
    } else if (name == "state") {
        folder = state_;
    } else if (name == "logs") {
        folder = fs::path(state_) / "logs";
    } else if (name == "saves") {
        folder = fs::path(state_) / "savedata";
    } else {
        return newError("unknown installation location");
    }
    if (name == "saves") {
        if (Error err = makeFolders(folder.string())) {
            return err;
        }
    }
    std::error_code ec;
    if (!fs::exists(fs::status(folder, ec)) || ec) {
        return errorf("location is not available yet: %w", systemError(ec.value(), "stat " + folder.string()));
    }
    return openFolder(folder.string());
}

}  // namespace launcher
