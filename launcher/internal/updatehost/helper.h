// The update helper: a copy of the launcher that installs a prepared update, recovers an
// interrupted one or restores the previous version while no launcher runs from the installation.
//
// The launcher prepares the transaction (`Prepare`), copies its own program to
// ".vardenne-update/helper.exe" (`CopySelf`), starts that copy with `Command` and ends. The helper
// waits for the launcher's end, takes the update lock and the player state's session lock, runs
// one step of the transaction, records the outcome in ".vardenne-update/last-result.json", and
// starts the launcher again. The same `Run` also undoes, inside the launcher, a preparation whose
// helper could not be started.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/process.h"
#include "internal/updates/release.h"
#include "internal/updates/timestamp.h"

namespace launcher::updatehost {

inline constexpr std::string_view kHelperPath = ".vardenne-update/helper.exe";
inline constexpr std::string_view kResultPath = ".vardenne-update/last-result.json";
// The largest result file that is read back.
inline constexpr int64_t kResultLimit = 65536;
// How long the helper waits for the launcher's end and for the locks when not told otherwise.
inline constexpr std::chrono::milliseconds kDefaultWait = std::chrono::seconds(90);

inline const Error ErrNothingPrepared = newError("no prepared update is waiting to be installed");
inline const Error ErrParentTimeout = newError("the launcher did not exit before the update timeout");
inline const Error ErrRecoveryRefused = newError("the previous recovery attempt failed; choose restore manually");
inline const Error ErrInvalidResult = newError("invalid update result file");
inline const Error ErrResultTooLarge = newError("update result file is too large");
// How the result's message begins when the launcher could not be started again after a step
// that succeeded; the reason follows.
inline constexpr std::string_view kRelaunchFailed = "the launcher could not be started again: ";

// A staged update ready to be installed.
struct Candidate {
    std::string Stage;  // the stage folder
    // The release's identity, with the digest of the staged manifest.
    updates::Identity Identity;
    std::string Tag;  // the release's tag
};

// What the helper is asked to do.
struct HelperOptions {
    std::string installation;       // the installation root; made absolute by Run
    std::string action;             // "apply", "recover" or "rollback"
    int64_t parentPid = 0;          // the launcher that must end first; 0 or less: none
    updates::Time parentStart;      // its start time; the zero time when unknown
    bool noRelaunch = false;        // do not start the launcher at the end
    bool confirmRestore = false;    // the player asked for the restore after a failed recovery
    std::chrono::milliseconds wait{0};  // for the launcher's end and the locks; 0 or less: 90 s
};

// The helper's outcome, kept as "last-result.json".
struct Result {
    std::string Action;          // "action"
    std::string Phase;           // "phase": the journal phase after the action; left out when empty
    std::string StateDirectory;  // "state_directory": the recorded player state; left out when empty
    bool Recovered = false;      // "recovered": the previous version is in place
    bool Relaunched = false;     // "relaunched": the launcher was started again
    bool RecoveryFailed = false;  // "recovery_failed": a restore was needed and did not succeed
    std::string Message;         // "message": the failure, or why nothing was done; left out when empty
    std::string When;            // "when": the helper's start, UTC to the second

    friend bool operator==(const Result&, const Result&) = default;
};

// Prepares the candidate as the installation's pending transaction, bound to the player state
// folder and to the way the launcher is started again. The update lock is released before it
// returns.
Error Prepare(const std::string& root, const std::string& stateDir, bool directPlay, const Candidate& candidate);

// Copies the running program to the installation's helper program; returns its path. The copy
// is written under a new name beside it and renamed over it, so that neither a link placed there
// nor an earlier helper still running from it is touched.
launcher::Result<std::string> CopySelf(const std::string& root);

// The command that starts the helper program with these options, apart from the launcher.
launcher::Command Command(const std::string& helperPath, const HelperOptions& options);

// When the process was started.
launcher::Result<updates::Time> ProcessStartTime(int64_t pid);

// Runs one helper action. A result is returned, and written, also with most errors.
launcher::Result<Result> Run(const Context& ctx, HelperOptions options);

// Records the result as the installation's last one, replacing the earlier one in one step
// (through a temporary file of its own beside it). Nothing here may stop its caller: the error
// only tells whether the result was recorded.
Error writeResult(const std::filesystem::path& installation, const Result& result);

// The last result of the installation; empty when there is none.
launcher::Result<std::optional<Result>> ReadResult(const std::string& root);

// The program's helper mode: runs the action of the command line's options and returns the
// process exit code, after printing the outcome.
int runUpdateHelper(HelperOptions options);

// The result file's content: compact JSON in the members' order.
std::string encodeResult(const Result& result);

}  // namespace launcher::updatehost
