#include "helper.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "internal/updates/downloads.h"
#include "internal/updates/guard.h"
#include "internal/updates/jsonread.h"
#include "internal/updates/stream.h"
#include "internal/updates/transaction.h"

namespace launcher::updatehost {

namespace fs = std::filesystem;
using updates::HostFile;
using updates::Root;
using updates::Transaction;

namespace {

// How often a lock held elsewhere is tried again.
constexpr auto kRetryInterval = std::chrono::milliseconds(200);
// The longest single wait for the launcher's end, so that the context is looked at meanwhile.
constexpr int kWaitSliceMs = 200;
constexpr std::string_view kNothingToRecover = "no interrupted update needs recovery";
constexpr std::string_view kAlreadyRestored = "the previous version is already restored";

// Pauses for `interval`; the context's error when it ends first.
Error pause(const Context& ctx, Clock::duration interval)
{
    return ctx.done().waitFor(interval) ? ctx.err() : Error();
}

// Whether two start times are more than a second apart.
bool farApart(updates::Time a, updates::Time b)
{
    const int64_t seconds = a.seconds - b.seconds;
    if (seconds > 2 || seconds < -2) {
        return true;
    }
    const int64_t nanos = seconds * 1000000000 + (a.nanos - b.nanos);
    return nanos > 1000000000 || nanos < -1000000000;
}

// Waits until the launcher process `pid` has ended. A process of that id that was started more
// than a second away from `started` (when known) is another one, reusing the id.
Error waitForExit(const Context& ctx, int64_t pid, updates::Time started, Clock::time_point deadline)
{
    auto [watch, err] = ProcessWatch::open(pid);
    if (err) {
        return errorf("cannot watch the launcher process: %w", err);
    }
    if (!watch) {
        return {};  // gone already
    }
    if (!started.isZero()) {
        auto [actual, startErr] = watch->startTime();
        if (startErr) {
            // A process that has ended meanwhile may have nothing left to read.
            if (auto ended = watch->waitFor(0); !ended.err && ended.value) {
                return {};
            }
            return errorf("cannot read the launcher start time: %w", startErr);
        }
        if (farApart(updates::unixNanos(actual), started)) {
            return {};
        }
    }
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return ErrParentTimeout;
        }
        const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        auto [ended, waitErr] = watch->waitFor(static_cast<int>(std::min<int64_t>(left, kWaitSliceMs)));
        if (waitErr) {
            return errorf("waiting for the launcher failed: %w", waitErr);
        }
        if (ended) {
            return {};
        }
        if (Error ctxErr = ctx.err()) {
            return ctxErr;
        }
    }
}

// Tries `attempt` again every 200 ms while it fails with `busy` and the deadline has not passed.
template <class T, class Attempt>
launcher::Result<T> retryWhileBusy(const Context& ctx, Clock::time_point deadline, const Error& busy, Attempt attempt)
{
    for (;;) {
        launcher::Result<T> out = attempt();
        if (!out.err || !is(out.err, busy) || Clock::now() >= deadline) {
            return out;
        }
        if (Error err = pause(ctx, kRetryInterval)) {
            return {{}, err};
        }
    }
}

// Opens the pending transaction, trying again while another updater holds the update lock.
launcher::Result<std::unique_ptr<Transaction>> openPending(const Context& ctx, const fs::path& installation,
                                                           Clock::time_point deadline)
{
    return retryWhileBusy<std::unique_ptr<Transaction>>(ctx, deadline, updates::ErrUpdaterActive,
                                                        [&] { return updates::OpenTransaction(installation); });
}

// Takes the player state's session lock, trying again while a game or a launcher holds it.
launcher::Result<std::unique_ptr<HostFile>> lockSession(const Context& ctx, const fs::path& stateDir,
                                                        Clock::time_point deadline)
{
    return retryWhileBusy<std::unique_ptr<HostFile>>(ctx, deadline, updates::ErrSessionBusy,
                                                     [&] { return updates::LockSession(stateDir); });
}

}  // namespace

Error writeResult(const fs::path& installation, const Result& result)
{
    launcher::Result<std::unique_ptr<Root>> dir = updates::unlinkedDirectory(installation);
    if (dir.err) {
        return dir.err;
    }
    Root& root = *dir.value;
    if (Error err = updates::noLinks(root, updates::kUpdateFolder)) {
        return err;
    }
    if (Error err = root.mkdirAll(updates::kUpdateFolder, 0700)) {
        return err;
    }
    // A temporary file of its own: a launcher that clears its notice writes the file too.
    launcher::Result<std::string> name = updates::randomName();
    if (name.err) {
        return name.err;
    }
    const std::string temp = "last-result-" + name.value + ".tmp";
    return root.replaceDurably(kResultPath, temp, 0600,
                               [&](HostFile& file) { return file.write(encodeResult(result)); });
}

namespace {

launcher::Command relaunchCommand(const fs::path& installation, const fs::path& stateDir, bool directPlay)
{
    launcher::Command cmd;
    cmd.program = (installation / (directPlay ? "Play Vardenne.exe" : "Vardenne.exe")).string();
    if (!stateDir.empty()) {
        cmd.args = {"--state-dir", stateDir.string()};
    }
    cmd.dir = installation.string();
    cmd.hideWindow = true;
    cmd.detach = true;
    return cmd;
}

// Starts the launcher again without waiting for it.
Error relaunch(const fs::path& installation, const fs::path& stateDir, bool directPlay)
{
    auto [child, err] = ChildProcess::start(relaunchCommand(installation, stateDir, directPlay), {});
    if (err) {
        return err;
    }
    child->release();
    return {};
}

// The pending transaction, with the session lock of the player state it names.
struct Locked {
    std::unique_ptr<Transaction> transaction;
    fs::path stateDir;
    std::unique_ptr<HostFile> session;
};

// Opens the pending transaction and takes the session lock of its player state, which becomes
// the result's. `atSession` tells whether it was the session lock that could not be had. With
// `unbound`, an unfinished journal may lack its player state: an update is never applied without
// it, so nothing was installed, undoing it changes no file a game uses, and no session lock is
// taken. That holds in every unfinished phase: a recovery of such a journal that was cut short
// leaves it "rolling_back", still without its player state.
launcher::Result<Locked> lockPending(const Context& ctx, const fs::path& installation, Clock::time_point deadline,
                                     Result& result, bool& atSession, bool unbound = false)
{
    atSession = false;
    Locked locked;
    launcher::Result<std::unique_ptr<Transaction>> t = openPending(ctx, installation, deadline);
    if (t.err) {
        return {{}, t.err};
    }
    locked.transaction = std::move(t.value);
    launcher::Result<fs::path> stateDir = locked.transaction->SessionDirectory();
    if (unbound && is(stateDir.err, updates::ErrSessionUnknown) &&
        locked.transaction->Phase() != updates::kPhaseApplied) {
        return {std::move(locked), {}};
    }
    if (stateDir.err) {
        return {{}, stateDir.err};
    }
    locked.stateDir = stateDir.value;
    result.StateDirectory = stateDir.value.string();
    launcher::Result<std::unique_ptr<HostFile>> session = lockSession(ctx, locked.stateDir, deadline);
    if (is(session.err, updates::ErrSessionBusy)) {
        atSession = true;
        return {{}, session.err};
    }
    if (session.err) {
        // Not a game that still runs: the folder is no longer there as the update recorded it.
        return {{}, errorf("%w; once it is a plain folder there again (move back the folder that a link there "
                           "leads to, or connect the drive that holds it), restore the previous version",
                           session.err)};
    }
    locked.session = std::move(session.value);
    return {std::move(locked), {}};
}

// Starts the launcher again. The result is recorded as relaunched first, and written again only
// when the start failed: the launcher started reads the result and rewrites it once it has told
// the player, so no write of the helper may follow the start. A launcher that could not be
// started says so to the next one the player starts.
void relaunchRecorded(const fs::path& installation, const fs::path& stateDir, bool directPlay, Result& result)
{
    result.Relaunched = true;
    writeResult(installation, result);
    if (Error err = relaunch(installation, stateDir, directPlay)) {
        result.Relaunched = false;
        result.Message += (result.Message.empty() ? "" : "\n") + std::string(kRelaunchFailed) + err.message();
        writeResult(installation, result);
    }
}

// What the helper records before a step changes any file: the result with the journal's phase
// before the step. A helper ended after the journal's last save and before it recorded the end
// leaves it, which tells the next launcher (takeUpdateNotice) that the step ended without its
// record.
void recordStart(const fs::path& installation, const Locked& locked, Result result)
{
    result.Phase = locked.transaction->Phase();
    writeResult(installation, result);
}

// The end of a step that left one whole release installed: the result is recorded, both locks
// are released, and the launcher is started again in the mode the journal recorded. `failure`:
// the step's own error (an install that was rolled back), which is returned all the same.
launcher::Result<Result> finish(const fs::path& installation, Locked locked, const HelperOptions& options,
                                Result result, Error failure = {})
{
    result.Phase = locked.transaction->Phase();
    locked.transaction->Retain(2);  // old transaction folders that stay are no harm
    const bool directPlay = locked.transaction->LaunchMode();
    writeResult(installation, result);
    if (locked.session) {
        locked.session->close();
    }
    locked.transaction->Close();
    if (options.action == "apply" && !failure && !locked.stateDir.empty()) {
        // The installed download and whatever other runs left beside it are of no more use.
        updates::PruneDownloads(locked.stateDir / updates::kDownloadFolder);
    }
    if (!options.noRelaunch) {
        relaunchRecorded(installation, locked.stateDir, directPlay, result);
    }
    return {std::move(result), failure};
}

// After a step that failed and left the update for the player to restore, or that gave up
// waiting for a game on the player state: the launcher's window opens with why, rather than no
// window at all. Only when that failure is what the result file says: a launcher that did not
// find it there would start another recovery.
void showFailure(const fs::path& installation, const HelperOptions& options, Result& result, const Error& err)
{
    if (options.noRelaunch || (!result.RecoveryFailed && !is(err, updates::ErrSessionBusy))) {
        return;
    }
    launcher::Result<std::optional<Result>> recorded = ReadResult(installation.string());
    if (recorded.err || !recorded.value || *recorded.value != result) {
        return;
    }
    relaunchRecorded(installation, result.StateDirectory, false, result);
}

// Why a recovery at the launcher's start had something to undo, by the phase it found and the
// helper's result before it; for the player, who is told once.
std::string interruption(std::string_view phase, const std::optional<Result>& previous)
{
    if (phase == updates::kPhasePrepared) {
        if (previous && previous->Action == "apply" && !previous->Message.empty()) {
            return "the update was not installed: " + previous->Message;
        }
        return "the update was prepared, but its installation did not start";
    }
    if (phase == updates::kPhaseApplying) {
        return "the installation was interrupted before all files were replaced";
    }
    return "the restore of the previous version was interrupted";
}

launcher::Result<Result> runApply(const Context& ctx, const fs::path& installation, const HelperOptions& options,
                                  Clock::time_point deadline, Result result)
{
    launcher::Result<updates::JournalState> phase = updates::JournalPhase(installation);
    if (phase.err) {
        return {std::move(result), phase.err};
    }
    if (!phase.value.present || phase.value.phase != updates::kPhasePrepared) {
        result.Message = ErrNothingPrepared.message();
        return {std::move(result), ErrNothingPrepared};
    }
    const auto fail = [&](Error err) -> launcher::Result<Result> {
        result.Message = err.message();
        writeResult(installation, result);
        return {std::move(result), err};
    };
    bool atSession;
    launcher::Result<Locked> locked = lockPending(ctx, installation, deadline, result, atSession);
    if (locked.err) {
        return fail(locked.err);
    }
    recordStart(installation, locked.value, result);
    if (Error err = locked.value.transaction->Apply(ctx)) {
        // A failed apply rolls back; anything else than a finished rollback is a failed recovery,
        // which the next launcher start asks the player about. After a rollback the previous
        // version is whole: the launcher starts again and tells the player why.
        result.Phase = locked.value.transaction->Phase();
        if (result.Phase != updates::kPhaseRolledBack) {
            result.RecoveryFailed = true;
            return fail(err);
        }
        result.Recovered = true;
        result.Message = err.message();
        return finish(installation, std::move(locked.value), options, std::move(result), err);
    }
    return finish(installation, std::move(locked.value), options, std::move(result));
}

launcher::Result<Result> runRecovery(const Context& ctx, const fs::path& installation, const HelperOptions& options,
                                     Clock::time_point deadline, Result result)
{
    const auto done = [&](Error err) -> launcher::Result<Result> {
        if (err) {
            result.Message = err.message();
        }
        writeResult(installation, result);
        return {std::move(result), err};
    };
    const auto failRecovery = [&](Error err) {
        result.RecoveryFailed = true;
        return done(err);
    };
    launcher::Result<updates::JournalState> phase = updates::JournalPhase(installation);
    if (phase.err) {
        return failRecovery(phase.err);
    }
    if (!phase.value.present ||
        (options.action == "recover" && phase.value.phase == updates::kPhaseApplied)) {
        result.Message = kNothingToRecover;
        return done({});
    }
    if (phase.value.phase == updates::kPhaseRolledBack) {
        result.Message = kAlreadyRestored;
        result.Recovered = true;
        return done({});
    }
    std::optional<Result> previous;
    if (options.action == "recover" && !options.confirmRestore) {
        launcher::Result<std::optional<Result>> read = ReadResult(installation.string());
        if (!read.err && read.value && read.value->RecoveryFailed) {
            return failRecovery(ErrRecoveryRefused);
        }
        if (!read.err) {
            previous = std::move(read.value);
        }
    }
    bool atSession;
    launcher::Result<Locked> locked = lockPending(ctx, installation, deadline, result, atSession, true);
    if (locked.err) {
        // A game that still runs is no failed recovery.
        return atSession ? done(locked.err) : failRecovery(locked.err);
    }
    // The phase read above may be older than the lock: another updater may have finished its
    // step meanwhile, and a finished install is not undone by a recovery.
    const std::string& now = locked.value.transaction->Phase();
    if (options.action == "recover" && now == updates::kPhaseApplied) {
        result.Message = kNothingToRecover;
        return done({});
    }
    if (now == updates::kPhaseRolledBack) {
        result.Message = kAlreadyRestored;
        result.Recovered = true;
        return done({});
    }
    const std::string found = now;
    recordStart(installation, locked.value, result);
    if (Error err = locked.value.transaction->Rollback(ctx)) {
        result.Phase = locked.value.transaction->Phase();
        return failRecovery(err);
    }
    result.Recovered = true;
    if (options.action == "recover" && !options.confirmRestore && !options.noRelaunch) {
        // Undone at a launcher start: the player did not ask for it, and the launcher started
        // again tells why.
        result.Message = interruption(found, previous);
    }
    return finish(installation, std::move(locked.value), options, std::move(result));
}

Error decodeResult(std::string_view bytes, Result& out)
{
    launcher::Result<updates::json> doc = updates::parseJSON(bytes);
    if (doc.err) {
        return doc.err;
    }
    const updates::json& v = doc.value;
    if (v.is_null()) {
        return {};
    }
    if (!v.is_object()) {
        return updates::typeError(v, "result", "updatehost.Result");
    }
    for (const auto& [key, field] : {std::pair{"action", &out.Action}, std::pair{"phase", &out.Phase},
                                     std::pair{"state_directory", &out.StateDirectory},
                                     std::pair{"message", &out.Message}, std::pair{"when", &out.When}}) {
        if (Error err = updates::readString(v, key, *field)) {
            return err;
        }
    }
    for (const auto& [key, field] : {std::pair{"recovered", &out.Recovered}, std::pair{"relaunched", &out.Relaunched},
                                     std::pair{"recovery_failed", &out.RecoveryFailed}}) {
        if (Error err = updates::readBool(v, key, *field)) {
            return err;
        }
    }
    return {};
}

}  // namespace

std::string encodeResult(const Result& r)
{
    nlohmann::ordered_json j;
    j["action"] = r.Action;
    if (!r.Phase.empty()) {
        j["phase"] = r.Phase;
    }
    if (!r.StateDirectory.empty()) {
        j["state_directory"] = r.StateDirectory;
    }
    j["recovered"] = r.Recovered;
    j["relaunched"] = r.Relaunched;
    j["recovery_failed"] = r.RecoveryFailed;
    if (!r.Message.empty()) {
        j["message"] = r.Message;
    }
    j["when"] = r.When;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Error Prepare(const std::string& root, const std::string& stateDir, bool directPlay, const Candidate& candidate)
{
    // The journal names the player state and the relaunch mode from its first save on, so that
    // no prepared journal lacks them, whenever the preparation ends.
    launcher::Result<std::unique_ptr<Transaction>> t = updates::PrepareTransaction(
        Context(), root, candidate.Stage, candidate.Identity, updates::Binding{stateDir, directPlay});
    if (t.err) {
        return t.err;
    }
    return t.value->Close();
}

launcher::Result<std::string> CopySelf(const std::string& root)
{
    launcher::Result<std::string> program = executablePath();
    if (program.err) {
        return program;
    }
    launcher::Result<std::unique_ptr<HostFile>> source = HostFile::openRead(program.value);
    if (source.err) {
        return {{}, source.err};
    }
    launcher::Result<std::unique_ptr<Root>> dir = updates::unlinkedDirectory(root);
    if (dir.err) {
        return {{}, dir.err};
    }
    Root& installation = *dir.value;
    if (Error err = updates::noLinks(installation, updates::kUpdateFolder)) {
        return {{}, err};
    }
    if (Error err = installation.mkdirAll(updates::kUpdateFolder, 0700)) {
        return {{}, err};
    }
    // A new file under a name of its own, renamed over the helper: whatever is at the helper's
    // path (a link, or the program of a helper that still runs) is replaced, never written into.
    launcher::Result<std::string> name = updates::randomName();
    if (name.err) {
        return {{}, name.err};
    }
    const std::string temp = "helper-" + name.value + ".tmp";
    std::vector<char> buf(1 << 20);
    if (Error err = installation.replaceDurably(kHelperPath, temp, 0700, [&](HostFile& out) {
            return updates::copyBuffer(out, *source.value, buf).err;
        })) {
        return {{}, err};
    }
    return {(installation.path() / fs::path(kHelperPath)).string(), {}};
}

launcher::Command Command(const std::string& helperPath, const HelperOptions& options)
{
    launcher::Command cmd;
    cmd.program = helperPath;
    cmd.args = {"--update-helper", "--update-action", options.action, "--update-installation", options.installation};
    if (options.parentPid > 0) {
        cmd.args.insert(cmd.args.end(), {"--update-parent-pid", std::to_string(options.parentPid)});
        if (!options.parentStart.isZero()) {
            cmd.args.insert(cmd.args.end(),
                            {"--update-parent-clock", updates::formatRFC3339(options.parentStart, true)});
        }
    }
    if (options.noRelaunch) {
        cmd.args.push_back("--no-relaunch");
    }
    if (options.confirmRestore) {
        cmd.args.push_back("--confirm-restore");
    }
    cmd.dir = options.installation;
    cmd.hideWindow = true;
    cmd.detach = true;
    return cmd;
}

launcher::Result<updates::Time> ProcessStartTime(int64_t pid)
{
    launcher::Result<int64_t> nanos = processStartTime(pid);
    if (nanos.err) {
        return {{}, nanos.err};
    }
    return {updates::unixNanos(nanos.value), {}};
}

launcher::Result<Result> Run(const Context& ctx, HelperOptions options)
{
    launcher::Result<fs::path> installation = updates::absolutePath(options.installation);
    if (installation.err) {
        return {{}, installation.err};
    }
    options.installation = installation.value.string();
    if (options.wait.count() <= 0) {
        options.wait = kDefaultWait;
    }
    Result result;
    result.Action = options.action;
    result.When = updates::formatRFC3339(updates::now(), false);
    const Clock::time_point deadline = Clock::now() + options.wait;

    if (options.parentPid > 0) {
        if (Error err = waitForExit(ctx, options.parentPid, options.parentStart, deadline)) {
            if (options.action == "apply") {
                // A launcher that gave up the install withdrew its preparation: nothing happened
                // that the player was not told.
                launcher::Result<updates::JournalState> phase = updates::JournalPhase(installation.value);
                if (!phase.err && (!phase.value.present || phase.value.phase != updates::kPhasePrepared)) {
                    return {std::move(result), ErrNothingPrepared};
                }
            }
            // An apply that never started leaves a prepared journal, which the next start recovers.
            result.Message = err.message();
            result.RecoveryFailed = options.action != "apply";
            writeResult(installation.value, result);
            return {std::move(result), err};
        }
    }
    launcher::Result<Result> out;
    if (options.action == "apply") {
        out = runApply(ctx, installation.value, options, deadline, std::move(result));
    } else if (options.action == "recover" || options.action == "rollback") {
        out = runRecovery(ctx, installation.value, options, deadline, std::move(result));
    } else {
        return {std::move(result), errorf("unsupported update action %q", options.action)};
    }
    if (out.err) {
        showFailure(installation.value, options, out.value, out.err);  // both locks are released by now
    }
    return out;
}

launcher::Result<std::optional<Result>> ReadResult(const std::string& root)
{
    const auto notFound = [](const Error& err) -> launcher::Result<std::optional<Result>> {
        return {std::nullopt, updates::notExist(err) ? Error() : err};
    };
    launcher::Result<std::unique_ptr<Root>> dir = updates::unlinkedDirectory(root);
    if (dir.err) {
        return notFound(dir.err);
    }
    if (Error err = updates::noLinks(*dir.value, kResultPath)) {
        return {std::nullopt, err};
    }
    launcher::Result<std::unique_ptr<HostFile>> file = dir.value->openFile(kResultPath, Root::Access::read);
    if (file.err) {
        return notFound(file.err);
    }
    launcher::Result<updates::FileInfo> info = file.value->stat();
    if (info.err) {
        return {std::nullopt, info.err};
    }
    if (info.value.type != updates::FileType::regular || info.value.size > kResultLimit) {
        return {std::nullopt, ErrInvalidResult};
    }
    launcher::Result<std::string> bytes = updates::readAtMost(*file.value, kResultLimit + 1);
    if (bytes.err) {
        return {std::nullopt, bytes.err};
    }
    if (static_cast<int64_t>(bytes.value.size()) > kResultLimit) {
        return {std::nullopt, ErrResultTooLarge};
    }
    Result result;
    if (Error err = decodeResult(bytes.value, result)) {
        return {std::nullopt, err};
    }
    return {std::move(result), {}};
}

int runUpdateHelper(HelperOptions options)
{
    options.wait = kDefaultWait;
    auto [result, err] = Run(Context(), std::move(options));
    if (err) {
        std::fprintf(stderr, "%s\n", err.message().c_str());
        return 1;
    }
    std::printf("update %s finished: phase=%s recovered=%s relaunched=%s\n", result.Action.c_str(),
                result.Phase.c_str(), result.Recovered ? "true" : "false", result.Relaunched ? "true" : "false");
    return 0;
}

}  // namespace launcher::updatehost
