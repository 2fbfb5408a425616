// The update helper as real processes: the launcher built from this tree runs in helper mode and
// at start on installations of the package tool's release 1 with release 2 staged beside it. The
// releases' programs are scripts that record how they were started (VARDENNE_TEST_LAUNCHES), so
// that relaunches are seen without a window; no display is open, so a launcher that would show
// its window says so and ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "app.h"
#include "internal/base/context.h"
#include "internal/updatehost/helper.h"
#include "internal/updates/guard.h"
#include "internal/updates/tests/transaction_fixture.h"
#include "recovery.h"
#include "worker.h"

namespace launcher::updatehost {

// Results print as their file in test failures.
void PrintTo(const Result& r, std::ostream* os)
{
    *os << encodeResult(r);
}

namespace {

using namespace std::chrono_literals;
using updates::testing::Installation;
using updates::testing::Ran;
using updates::testing::readFile;
using updates::testing::run;
using updates::testing::scratchBase;
using updates::testing::TempDir;
using updates::testing::tree;
using updates::testing::writeFile;
using json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kLauncher = VARDENNE_LAUNCHER_PROGRAM;
const std::string kStrace = VARDENNE_STRACE;
const std::string kNoWindow = "ERROR: cannot open the launcher window: no display (DISPLAY is not set); set DISPLAY to "
                              "your X display, or start the launcher under xvfb-run -a to run it unseen\n";

// The file where every program of the test installations records its start, for the whole test
// program: lines "release N in FOLDER: NAME ARG...".
const fs::path& launchesFile()
{
    static TempDir dir;
    static const fs::path file = [] {
        const fs::path f = dir.path() / "launches.txt";
        ::setenv("VARDENNE_TEST_LAUNCHES", f.c_str(), 1);
        return f;
    }();
    return file;
}

// Polls until `ready` holds, for at most 30 seconds.
template <class Fn>
bool eventually(Fn ready)
{
    for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return ready();
}

std::string phaseOf(const Installation& i)
{
    auto [state, err] = updates::JournalPhase(i.root);
    EXPECT_FALSE(err) << err.message();
    return state.present ? state.phase : "none";
}

class HelperTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        launchesFile();
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        fresh = new Installation();
        prepared = new Installation(*fresh, scratchBase());
        ASSERT_FALSE(Prepare(prepared->root, prepared->state, false, candidate(*prepared)));
        preparedDirect = new Installation(*fresh, scratchBase());
        ASSERT_FALSE(Prepare(preparedDirect->root, preparedDirect->state, true, candidate(*preparedDirect)));
        preparedUnbound = new Installation(*fresh, scratchBase());
        ASSERT_FALSE(updates::PrepareTransaction(Context(), preparedUnbound->root, preparedUnbound->stage,
                                                 preparedUnbound->update)
                         .err);
        // The later phases such a journal can reach: a recovery of it cut short leaves it
        // "rolling_back"; "applying" is what a hand-edited or foreign journal could say.
        for (const char* phase : {"applying", "rolling_back"}) {
            Installation* i = new Installation(*preparedUnbound, scratchBase());
            launcher::Result<std::unique_ptr<updates::Transaction>> t = updates::OpenTransaction(i->root);
            ASSERT_FALSE(t.err) << t.err.message();
            ASSERT_FALSE(t.value->saveJournal(phase));
            ASSERT_FALSE(t.value->Close());
            (std::string_view(phase) == "applying" ? applyingUnbound : rollingBackUnbound) = i;
        }
        // Release 2 as Windows zip tools pack it: its archive records no Unix modes.
        preparedMsdos = new Installation(scratchBase(), "release_2_msdos");
        ASSERT_FALSE(Prepare(preparedMsdos->root, preparedMsdos->state, false, candidate(*preparedMsdos)));
        applied = new Installation(*prepared, scratchBase());
        HelperOptions apply{applied->root, "apply"};
        apply.noRelaunch = true;
        ASSERT_FALSE(updatehost::Run(Context(), apply).err);
        fs::remove(applied->root / kResultPath);
    }
    static void TearDownTestSuite()
    {
        for (Installation* i : {fresh, prepared, preparedDirect, preparedUnbound, applyingUnbound, rollingBackUnbound,
                                preparedMsdos, applied}) {
            delete i;
        }
    }

    static Candidate candidate(const Installation& i) { return {i.stage.string(), i.update}; }

    // The launches recorded in the installation's folder, without that part.
    static std::vector<std::string> launches(const Installation& i)
    {
        const std::string prefixEnd = " in " + i.root.string() + ": ";
        std::vector<std::string> out;
        std::istringstream in(readFile(launchesFile()));
        for (std::string line; std::getline(in, line);) {
            if (const size_t at = line.find(prefixEnd); at != std::string::npos) {
                out.push_back(line.substr(0, at) + ": " + line.substr(at + prefixEnd.size()));
            }
        }
        return out;
    }

    static std::optional<Result> lastResult(const Installation& i)
    {
        auto [result, err] = ReadResult(i.root);
        EXPECT_FALSE(err) << err.message();
        return result;
    }

    // A kill table of the helper run with `helper` (its arguments after the program) on copies of
    // `from`: a run under strace counts the calls of `steps` (it must end with `status`), then a
    // run on a fresh copy for every kill point is killed on entering that call, and `check` looks
    // at the copy it left and returns its outcome. `faults`: more strace options of every run,
    // tracing the calls of `faulted`. Several kill points run at once; how often each outcome
    // came is printed after `what` and returned.
    static std::map<std::string, int> killTable(
        const char* what, const Installation& from, const std::vector<std::string>& steps, int status,
        const std::function<std::vector<std::string>(const Installation&)>& helper,
        const std::function<std::string(const Installation&)>& check, const std::string& faulted = {},
        const std::vector<std::string>& faults = {})
    {
        const auto traced = [&](const Installation& i, const std::string& output, const std::string& calls,
                                const std::vector<std::string>& inject) {
            std::vector<std::string> args = {"-f", "-qq", "-o", output, "-e",
                                             "trace=" + (faulted.empty() ? calls : faulted + "," + calls)};
            args.insert(args.end(), faults.begin(), faults.end());
            args.insert(args.end(), inject.begin(), inject.end());
            args.push_back(kLauncher);
            for (const std::string& a : helper(i)) {
                args.push_back(a);
            }
            return run(kStrace, args);
        };
        std::map<std::string, int> counts;
        {
            Installation i(from, scratchBase());
            const fs::path trace = i.scratch() / "trace.txt";
            std::string calls;
            for (const std::string& step : steps) {
                calls += (calls.empty() ? "" : ",") + step;
            }
            const Ran ran = traced(i, trace.string(), calls, {});
            EXPECT_EQ(ran.status, status) << ran.err;
            const std::regex call(R"(^(?:\d+\s+)?(\w+)\(.*)");
            std::istringstream in(readFile(trace));
            for (std::string line; std::getline(in, line);) {
                if (std::smatch m; std::regex_match(line, m, call)) {
                    ++counts[m[1]];
                }
            }
        }
        std::vector<std::pair<std::string, int>> points;
        for (const std::string& step : steps) {
            for (int n = 1; n <= counts[step]; ++n) {
                points.emplace_back(step, n);
            }
        }
        EXPECT_FALSE(points.empty());
        std::map<std::string, int> outcomes;
        std::mutex mu;
        std::atomic<size_t> next{0};
        std::vector<std::thread> runners;
        for (int r = 0; r < 4; ++r) {
            runners.emplace_back([&] {
                for (size_t k; (k = next++) < points.size();) {
                    const auto& [step, n] = points[k];
                    SCOPED_TRACE(step + " #" + std::to_string(n));
                    const Installation i(from, scratchBase());
                    const Ran killed =
                        traced(i, "/dev/null", step, {"-e", "inject=" + step + ":signal=KILL:when=" + std::to_string(n)});
                    EXPECT_EQ(killed.signal, SIGKILL) << killed.status << " " << killed.err;
                    const std::string outcome = check(i);
                    std::lock_guard lock(mu);
                    ++outcomes[outcome];
                }
            });
        }
        for (std::thread& t : runners) {
            t.join();
        }
        std::string summary;
        for (const auto& [outcome, count] : outcomes) {
            summary += " " + outcome + "=" + std::to_string(count);
        }
        std::printf("%s:%s\n", what, summary.c_str());
        return outcomes;
    }

    static Installation* fresh;           // release 1, no journal
    static Installation* prepared;        // release 2 prepared, to start the launcher
    static Installation* preparedDirect;  // the same, to start the launcher in direct play
    static Installation* preparedUnbound;  // prepared, its player state never recorded
    static Installation* applyingUnbound;     // the same journal in "applying"
    static Installation* rollingBackUnbound;  // the same journal in "rolling_back"
    static Installation* preparedMsdos;    // release 2 prepared from an archive without Unix modes
    static Installation* applied;         // release 2 applied
};

Installation* HelperTest::fresh = nullptr;
Installation* HelperTest::prepared = nullptr;
Installation* HelperTest::preparedDirect = nullptr;
Installation* HelperTest::preparedUnbound = nullptr;
Installation* HelperTest::applyingUnbound = nullptr;
Installation* HelperTest::rollingBackUnbound = nullptr;
Installation* HelperTest::preparedMsdos = nullptr;
Installation* HelperTest::applied = nullptr;

TEST_F(HelperTest, AppliesAfterItsParentEnded)
{
    const Installation i(*prepared, scratchBase());
    // The parent: a process that ends when its input is closed.
    auto [parent, parentErr] = ChildProcess::start(launcher::Command{"cat", {}}, {.pipeInput = true});
    ASSERT_FALSE(parentErr) << parentErr.message();
    auto [started, timeErr] = ProcessStartTime(parent->pid());
    ASSERT_FALSE(timeErr) << timeErr.message();

    // What downloads left in the player state: the stage of this update and a download cut short.
    fs::create_directories(i.state / "updates" / "v0.2.8-1a2b3c" / "bin");
    for (const char* name : {"v0.2.8-1a2b3c/bin/vardenne-worker.exe", "v0.2.8-1a2b3d.zip"}) {
        writeFile(i.state / "updates" / name, "left");
    }
    HelperOptions options{i.root.string(), "apply", parent->pid(), started};
    launcher::Command cmd = Command(kLauncher, options);
    EXPECT_EQ(cmd.dir, i.root.string());
    std::string out, err;
    auto [helper, helperErr] =
        ChildProcess::start(cmd, {.pipeOutput = true, .errorSink = [&](std::string_view s) { err += s; }});
    ASSERT_FALSE(helperErr) << helperErr.message();
    // While the parent runs, nothing is installed.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(phaseOf(i), "prepared");
    EXPECT_FALSE(fs::exists(i.root / kResultPath));
    parent->closeInput();
    EXPECT_FALSE(parent->wait());

    char buf[4096];
    for (;;) {
        auto [n, readErr] = helper->readOutput(buf, sizeof buf);
        if (readErr || n == 0) {
            break;
        }
        out.append(buf, n);
    }
    EXPECT_FALSE(helper->wait()) << err;
    EXPECT_EQ(out, "update apply finished: phase=applied recovered=false relaunched=true\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(i.installed(), i.release(2));
    EXPECT_EQ(phaseOf(i), "applied");
    const std::string text = readFile(i.root / kResultPath);
    const std::regex want(R"(\{"action":"apply","phase":"applied","state_directory":")" + i.state.string() +
                          R"(","recovered":false,"relaunched":true,"recovery_failed":false,"when":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})");
    EXPECT_TRUE(std::regex_match(text, want)) << text;
    EXPECT_EQ(tree(i.root).at(std::string(kResultPath)), "f0600");
    ASSERT_TRUE(eventually([&] { return !launches(i).empty(); }));
    EXPECT_EQ(launches(i), std::vector<std::string>{"release 2: Vardenne.exe --state-dir " + i.state.string()});
    EXPECT_TRUE(fs::is_empty(i.state / "updates")) << "the installed download stays";
}

TEST_F(HelperTest, ActionsOnEachJournal)
{
    const std::string noRecovery = "no interrupted update needs recovery";
    const std::string refused = "the previous recovery attempt failed; choose restore manually";
    const std::string notStarted = "the update was prepared, but its installation did not start";
    const std::string restoreCut = "the restore of the previous version was interrupted";
    struct Case {
        const char* name;
        const Installation* from;
        std::vector<std::string> args;  // after the action and the installation
        bool failedBefore;              // a last result says the recovery failed
        int status;
        std::string out;   // all of it
        std::string err;   // all of it
        std::optional<Result> result;  // its "when" is not compared
        std::string launch;  // what was started again ("STATE": the player state folder)
        int release;         // what is installed afterwards
    } cases[] = {
        {"apply with nothing prepared", applied, {"apply"}, false, 1, "",
         "no prepared update is waiting to be installed\n", std::nullopt, "", 2},
        {"recover an applied update", applied, {"recover"}, false, 0,
         "update recover finished: phase= recovered=false relaunched=false\n", "",
         Result{"recover", "", "", false, false, false, noRecovery}, "", 2},
        {"roll back an applied update", applied, {"rollback"}, false, 0,
         "update rollback finished: phase=rolled_back recovered=true relaunched=true\n", "",
         Result{"rollback", "rolled_back", "STATE", true, true, false}, "release 1: Vardenne.exe --state-dir STATE", 1},
        // Refused, and the launcher's window opens, which says why (it starts no recovery).
        {"recover after a failed recovery", prepared, {"recover"}, true, 1, "", refused + "\n",
         Result{"recover", "", "", false, true, true, refused}, "release 1: Vardenne.exe", 1},
        {"restore confirmed after a failed recovery", prepared, {"recover", "--confirm-restore"}, true, 0,
         "update recover finished: phase=rolled_back recovered=true relaunched=true\n", "",
         Result{"recover", "rolled_back", "STATE", true, true, false}, "release 1: Vardenne.exe --state-dir STATE", 1},
        {"apply in direct play", preparedDirect, {"apply"}, false, 0,
         "update apply finished: phase=applied recovered=false relaunched=true\n", "",
         Result{"apply", "applied", "STATE", false, true, false}, "release 2: Play Vardenne.exe --state-dir STATE", 2},
        {"apply a package whose archive records no Unix modes", preparedMsdos, {"apply"}, false, 0,
         "update apply finished: phase=applied recovered=false relaunched=true\n", "",
         Result{"apply", "applied", "STATE", false, true, false}, "release 2: Vardenne.exe --state-dir STATE", 2},
        {"apply without relaunch", prepared, {"apply", "--no-relaunch"}, false, 0,
         "update apply finished: phase=applied recovered=false relaunched=false\n", "",
         Result{"apply", "applied", "STATE", false, false, false}, "", 2},
        {"recover a preparation whose player state was never recorded", preparedUnbound, {"recover"}, false, 0,
         "update recover finished: phase=rolled_back recovered=true relaunched=true\n", "",
         Result{"recover", "rolled_back", "", true, true, false, notStarted}, "release 1: Vardenne.exe", 1},
        {"recover the same journal after its recovery was cut short", rollingBackUnbound, {"recover"}, false, 0,
         "update recover finished: phase=rolled_back recovered=true relaunched=true\n", "",
         Result{"recover", "rolled_back", "", true, true, false, restoreCut}, "release 1: Vardenne.exe", 1},
        {"roll back the same journal in \"applying\"", applyingUnbound, {"rollback"}, false, 0,
         "update rollback finished: phase=rolled_back recovered=true relaunched=true\n", "",
         Result{"rollback", "rolled_back", "", true, true, false}, "release 1: Vardenne.exe", 1},
        {"recover without a journal", fresh, {"recover"}, false, 0,
         "update recover finished: phase= recovered=false relaunched=false\n", "",
         Result{"recover", "", "", false, false, false, noRecovery}, "", 1},
        {"unknown action", prepared, {"upgrade"}, false, 1, "", "unsupported update action \"upgrade\"\n",
         std::nullopt, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation i(*c.from, scratchBase());
        if (c.failedBefore) {
            fs::create_directories(i.root / ".vardenne-update");
            writeFile(i.root / kResultPath, encodeResult({"recover", "", "", false, false, true, "it broke"}));
        }
        std::vector<std::string> args = {"--update-helper", "--update-action", c.args[0], "--update-installation",
                                         i.root.string()};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        const Ran ran = run(kLauncher, args);
        EXPECT_EQ(ran.status, c.status);
        EXPECT_EQ(ran.out, c.out);
        EXPECT_EQ(ran.err, c.err);
        std::optional<Result> result = lastResult(i);
        if (!c.result) {
            EXPECT_FALSE(result) << encodeResult(*result);
        } else {
            ASSERT_TRUE(result);
            Result want = *c.result;
            if (want.StateDirectory == "STATE") {
                want.StateDirectory = i.state.string();
            }
            want.When = result->When;
            EXPECT_EQ(encodeResult(*result), encodeResult(want));
        }
        if (c.launch.empty()) {
            EXPECT_EQ(launches(i), std::vector<std::string>{});
        } else {
            ASSERT_TRUE(eventually([&] { return !launches(i).empty(); }));
            std::string launch = c.launch;
            if (const size_t at = launch.find("STATE"); at != std::string::npos) {
                launch.replace(at, 5, i.state.string());
            }
            EXPECT_EQ(launches(i), std::vector<std::string>{launch});
        }
        EXPECT_EQ(i.installed(), i.release(c.release));
        for (const char* program : {"Vardenne.exe", "Play Vardenne.exe", "bin/vardenne-worker.exe"}) {
            EXPECT_EQ(tree(i.root).at(program), "f0700") << program;
        }
    }
}

// The helper could not start the launcher again: the result says why, and the next launcher
// the player starts shows it, once.
TEST_F(HelperTest, AFailedRelaunchIsRecordedAndShownAtTheNextStart)
{
    const Installation i(*prepared, scratchBase());
    // The installed launcher cannot be run; its replacement keeps that.
    fs::permissions(i.root / "Vardenne.exe", fs::perms::owner_read | fs::perms::owner_write);
    const Ran ran = run(kLauncher, {"--update-helper", "--update-action", "apply", "--update-installation",
                                    i.root.string()});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "update apply finished: phase=applied recovered=false relaunched=false\n");
    EXPECT_EQ(i.installed(), i.release(2));
    const std::optional<Result> result = lastResult(i);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->Relaunched);
    ASSERT_TRUE(result->Message.starts_with(kRelaunchFailed)) << result->Message;
    const std::string reason = result->Message.substr(kRelaunchFailed.size());
    EXPECT_NE(reason.find("permission denied"), std::string::npos) << reason;

    const std::string shown = "The update was installed, but the launcher could not be started again: " + reason;
    EXPECT_EQ(run(kLauncher, {"--project-root", i.root.string()}).err, shown + "\n" + kNoWindow);
    EXPECT_EQ(run(kLauncher, {"--project-root", i.root.string()}).err, kNoWindow);
    const std::optional<Result> after = lastResult(i);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Phase, "applied");
    EXPECT_FALSE(after->Relaunched);
}

// A launcher started while a helper holds the installation says that an update is being
// installed, starts nothing, and asked again once the helper is done, no longer says so.
TEST_F(HelperTest, ALauncherStartedDuringAnInstallSaysSoUntilItEnds)
{
    const std::string installing = "An update is being installed. The launcher restarts when it is done.";
    const Installation i(*prepared, scratchBase());
    // This process holds the update lock as the helper does while it applies.
    launcher::Result<std::unique_ptr<updates::Transaction>> helper = updates::OpenTransaction(i.root);
    ASSERT_FALSE(helper.err) << helper.err.message();

    const PendingUpdate pending = pendingRecovery(i.root.string());
    EXPECT_TRUE(pending.pending && pending.installing && !pending.blocked);
    EXPECT_EQ(pending.message, installing);
    const Ran ran = run(kLauncher, {"--project-root", i.root.string()});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, installing + "\n" + kNoWindow);
    EXPECT_FALSE(fs::exists(i.root / kHelperPath)) << "no recovery was started";

    App app(i.root.string(), i.state.string(), VARDENNE_PYTHON, false, {});
    EXPECT_EQ(app.StartupError(), installing);
    EXPECT_EQ(app.Call("state.get", {}).err, ErrUpdateInstalling);
    const UpdateStatus status = app.UpdateState();
    EXPECT_FALSE(status.RecoveryPending || status.RecoveryBlocked);

    // A restore asked for meanwhile (the page offered one) waits for the lock, and then finds
    // the update installed: it undoes nothing.
    HelperOptions restore{i.root.string(), "recover"};
    restore.noRelaunch = true;
    restore.confirmRestore = true;
    restore.wait = 30s;
    auto restoring = std::async(std::launch::async, [&] { return updatehost::Run(Context(), restore); });
    std::this_thread::sleep_for(300ms);  // it has read the journal: "prepared"

    ASSERT_FALSE(helper.value->Apply(Context()));
    ASSERT_FALSE(helper.value->Close());
    const auto [restored, restoreErr] = restoring.get();
    EXPECT_FALSE(restoreErr) << restoreErr.message();
    EXPECT_EQ(restored.Message, "no interrupted update needs recovery");
    EXPECT_EQ(phaseOf(i), "applied");
    EXPECT_EQ(i.installed(), i.release(2));
    EXPECT_FALSE(pendingRecovery(i.root.string()).pending);
    EXPECT_EQ(app.StartupError(), "");
}

TEST_F(HelperTest, WaitsOnlyForTheLauncherItWasGiven)
{
    // A process that has ended and been collected: its id is free.
    auto [gone, goneErr] = ChildProcess::start(launcher::Command{"true", {}}, {});
    ASSERT_FALSE(goneErr);
    const int gonePid = gone->pid();
    ASSERT_FALSE(gone->wait());
    // A process that runs until the end of the test.
    auto [live, liveErr] = ChildProcess::start(launcher::Command{"cat", {}}, {.pipeInput = true});
    ASSERT_FALSE(liveErr);
    auto [liveStart, timeErr] = ProcessStartTime(live->pid());
    ASSERT_FALSE(timeErr) << timeErr.message();
    const auto shifted = [&](int64_t nanos) { return updates::unixNanos(liveStart.seconds * 1000000000 + liveStart.nanos + nanos); };

    struct Case {
        const char* name;
        int64_t pid;
        updates::Time start;
        std::string action;
        bool waits;  // until the short wait given here is over
    } cases[] = {
        {"ended", gonePid, {}, "apply", false},
        {"id reused by a process started 5 s later", live->pid(), shifted(-5'000'000'000), "apply", false},
        {"id reused by a process started 2 s earlier", live->pid(), shifted(2'000'000'000), "rollback", false},
        {"the launcher itself", live->pid(), liveStart, "apply", true},
        {"start time within a second", live->pid(), shifted(900'000'000), "recover", true},
        {"start time unknown", live->pid(), {}, "rollback", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Installation& from = c.action == "apply" ? *prepared : *applied;
        Installation i(from, scratchBase());
        HelperOptions options{i.root.string(), c.action, c.pid, c.start};
        options.noRelaunch = true;
        options.wait = 400ms;
        const auto begin = std::chrono::steady_clock::now();
        auto [result, err] = updatehost::Run(Context(), options);
        if (c.waits) {
            EXPECT_GE(std::chrono::steady_clock::now() - begin, 400ms);
            EXPECT_EQ(err, ErrParentTimeout);
            // An apply that did not start is recovered at the next start; a restore that did not
            // start has failed.
            EXPECT_EQ(result.RecoveryFailed, c.action != "apply");
            EXPECT_EQ(phaseOf(i), &from == prepared ? "prepared" : "applied");
            std::optional<Result> written = lastResult(i);
            ASSERT_TRUE(written);
            EXPECT_EQ(*written, result);
            EXPECT_EQ(written->Message, "the launcher did not exit before the update timeout");
        } else {
            EXPECT_FALSE(err) << err.message();
            EXPECT_EQ(phaseOf(i), c.action == "apply" ? "applied" : "rolled_back");
        }
    }
    live->closeInput();
    EXPECT_FALSE(live->wait());
}

TEST_F(HelperTest, WaitsForTheGameSession)
{
    Installation i(*prepared, scratchBase());
    fs::create_directories(i.state);
    std::ofstream(i.state / "worker-fixture.json") << json{{"session", {{"command", {"sleep", "60"}}}}}.dump();
    Signal started;
    Signal ended;
    auto [worker, workerErr] = startWorker(
        launcher::Command{VARDENNE_PYTHON, {VARDENNE_WORKER_SCRIPT, "--state-dir", i.state.string(), "--installation-root",
                                  i.root.string()}},
        [&](const std::string& event, const std::string&) {
            if (event == "started") {
                started.close();
            } else if (event == "done") {
                ended.close();
            }
        });
    ASSERT_FALSE(workerErr) << workerErr.message();
    auto [reply, startErr] = worker->Request(Context(), "session.start", R"({"mode":"play"})");
    ASSERT_FALSE(startErr) << startErr.message();
    ASSERT_TRUE(started.waitFor(30s));

    // The session holds the player state: the helper tries until its wait is over.
    HelperOptions options{i.root.string(), "apply"};
    options.noRelaunch = true;
    options.wait = 1s;
    const auto begin = std::chrono::steady_clock::now();
    auto [busy, busyErr] = updatehost::Run(Context(), options);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_TRUE(is(busyErr, updates::ErrSessionBusy)) << busyErr.message();
    EXPECT_EQ(busyErr.message().rfind("Vardenne is already running or being prepared: ", 0), 0u) << busyErr.message();
    EXPECT_FALSE(busy.RecoveryFailed);
    EXPECT_EQ(busy.StateDirectory, i.state.string());
    EXPECT_EQ(lastResult(i), busy);
    EXPECT_EQ(phaseOf(i), "prepared");
    EXPECT_EQ(i.installed(), i.release(1));

    // With a longer wait, the update is installed once the session has ended.
    options.wait = 30s;
    std::chrono::steady_clock::time_point stopSent;
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stopSent = std::chrono::steady_clock::now();
        EXPECT_FALSE(worker->Request(Context(), "session.stop", "{}").err);
    });
    auto [result, err] = updatehost::Run(Context(), options);
    const auto installed = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_FALSE(err) << err.message();
    EXPECT_GT(installed, stopSent) << "installed while the session ran";
    EXPECT_TRUE(ended.waitFor(30s));
    EXPECT_EQ(result.Phase, "applied");
    EXPECT_EQ(i.installed(), i.release(2));
    worker->Close();
    EXPECT_TRUE(worker->done().waitFor(30s));
}

// An interrupted update whose player state another launcher's game holds (the first byte of its
// session.lock): the launcher's start hands nothing to a helper, which could only wait for the
// game in vain and end without a window. Its window opens and says why and what to do, and Play
// is refused with the same words. Once the game has ended, the next start recovers the update.
// A helper that was started all the same (the game began meanwhile) and gave up waiting opens
// the window too.
TEST_F(HelperTest, ARecoveryThatMeetsAnotherLaunchersGameOpensTheWindowWithWhy)
{
    const std::string awaits = ErrRecoveryAwaitsGame.message();
    {
        const Installation i(*prepared, scratchBase());
        launcher::Result<std::unique_ptr<updates::HostFile>> game = updates::LockSession(i.state);
        ASSERT_FALSE(game.err) << game.err.message();
        const PendingUpdate pending = pendingRecovery(i.root.string());
        EXPECT_TRUE(pending.pending && pending.awaitsGame && !pending.blocked && !pending.installing);
        for (int start = 0; start < 2; ++start) {
            const Ran ran = run(kLauncher, {"--project-root", i.root.string()});
            EXPECT_EQ(ran.status, 1);
            EXPECT_EQ(ran.err, awaits + "\n" + kNoWindow);
        }
        EXPECT_FALSE(fs::exists(i.root / kHelperPath)) << "a recovery was started";
        App app(i.root.string(), i.state.string(), VARDENNE_PYTHON, false, {});
        EXPECT_EQ(app.StartupError(), awaits);
        EXPECT_EQ(app.Call("session.start", R"({"mode":"play"})").err, ErrRecoveryAwaitsGame);
        EXPECT_EQ(phaseOf(i), "prepared");

        game.value->close();
        const Ran ended = run(kLauncher, {"--project-root", i.root.string()});
        EXPECT_EQ(ended.status, 0) << ended.err;
        ASSERT_TRUE(eventually([&] { return !launches(i).empty(); }));
        EXPECT_EQ(launches(i), std::vector<std::string>{"release 1: Vardenne.exe --state-dir " + i.state.string()});
        EXPECT_EQ(phaseOf(i), "rolled_back");
    }
    for (const char* action : {"recover", "apply"}) {
        SCOPED_TRACE(action);
        const Installation i(*prepared, scratchBase());
        launcher::Result<std::unique_ptr<updates::HostFile>> game = updates::LockSession(i.state);
        ASSERT_FALSE(game.err) << game.err.message();
        HelperOptions options{i.root.string(), action};
        options.wait = 300ms;
        auto [result, err] = updatehost::Run(Context(), options);
        EXPECT_TRUE(is(err, updates::ErrSessionBusy)) << err.message();
        EXPECT_FALSE(result.RecoveryFailed);
        ASSERT_TRUE(eventually([&] { return !launches(i).empty(); })) << "no window opened";
        EXPECT_EQ(launches(i), std::vector<std::string>{"release 1: Vardenne.exe --state-dir " + i.state.string()});
        EXPECT_EQ(phaseOf(i), "prepared");
        EXPECT_EQ(pendingRecovery(i.root.string()).message, awaits);
    }
}

// Kills the helper at every step through which an apply changes files (as the transaction's
// crash test does), then starts the launcher on the installation: an unfinished update is
// recovered by a helper that the launcher starts before ending, and release 1 is started again.
TEST_F(HelperTest, LauncherRecoversAnApplyThatWasKilled)
{
    const auto apply = [](const Installation& i) {
        return std::vector<std::string>{"--update-helper", "--update-action", "apply", "--update-installation",
                                        i.root.string(), "--no-relaunch"};
    };
    // What the next launcher says follows from the result the recovery wrote, which is compared at
    // every kill point: it is asked at the first kill point of each phase, not again at every one.
    std::mutex toldMutex;
    std::set<std::string> toldAfter;
    // The journal phase a kill point left.
    const auto check = [&](const Installation& i) -> std::string {
        const std::string phase = phaseOf(i);
        const Ran launcher = run(kLauncher, {"--project-root", i.root.string()});
        if (phase == "applied") {
            // Nothing to recover: the launcher goes on to its window.
            EXPECT_EQ(launcher.status, 1);
            EXPECT_EQ(launcher.err, kNoWindow);
            EXPECT_EQ(i.installed(), i.release(2));
            return phase;
        }
        EXPECT_EQ(launcher.status, 0) << launcher.err;
        EXPECT_EQ(launcher.out + launcher.err, "");
        std::optional<Result> result;
        EXPECT_TRUE(eventually([&] {
            result = lastResult(i);
            return result && result->Relaunched && !launches(i).empty();
        })) << "after the phase " << phase;
        EXPECT_EQ(launches(i), std::vector<std::string>{"release 1: Vardenne.exe --state-dir " + i.state.string()});
        const std::string why = phase == "prepared" ? "the update was prepared, but its installation did not start"
                                : phase == "applying"
                                    ? "the installation was interrupted before all files were replaced"
                                    : "the restore of the previous version was interrupted";
        if (result) {
            EXPECT_EQ(*result, (Result{"recover", "rolled_back", i.state.string(), true, true, false, why, result->When}));
        }
        EXPECT_EQ(i.installed(), i.release(1));
        EXPECT_EQ(phaseOf(i), "rolled_back");
        if (std::lock_guard lock(toldMutex); !toldAfter.insert(phase).second) {
            return phase;
        }
        // The launcher started after the recovery says once what happened.
        EXPECT_EQ(run(kLauncher, {"--project-root", i.root.string()}).err,
                  "An update did not finish, and the previous version was restored: " + why + "\n" + kNoWindow);
        EXPECT_EQ(run(kLauncher, {"--project-root", i.root.string()}).err, kNoWindow);
        return phase;
    };
    std::map<std::string, int> phases = killTable("helper kill points by journal phase", *prepared,
                                                  {"mkdirat", "write", "fsync", "renameat", "unlinkat"}, 0, apply, check);
    // Both outcomes were reached.
    EXPECT_GT(phases["prepared"] + phases["applying"], 0);
    EXPECT_GT(phases["applied"], 0);
}

// A journal that never named its player state (what earlier launchers left when a preparation
// was cut short) never installed anything: the launcher's start recovers it from every phase it
// can be in, the launcher starts again and says once what happened, and then starts as usual.
TEST_F(HelperTest, AJournalWithoutPlayerStateIsRecoveredAtStartFromEveryPhase)
{
    const std::string told = "An update did not finish, and the previous version was restored: ";
    const struct {
        const Installation* from;
        std::string why;
    } cases[] = {
        {preparedUnbound, "the update was prepared, but its installation did not start"},
        {applyingUnbound, "the installation was interrupted before all files were replaced"},
        {rollingBackUnbound, "the restore of the previous version was interrupted"},
    };
    for (const auto& c : cases) {
        const Installation i(*c.from, scratchBase());
        SCOPED_TRACE(phaseOf(i));
        const PendingUpdate pending = pendingRecovery(i.root.string());
        EXPECT_TRUE(pending.pending && !pending.blocked) << pending.message;
        const Ran start = run(kLauncher, {"--project-root", i.root.string()});
        EXPECT_EQ(start.status, 0) << start.err;
        EXPECT_EQ(start.out + start.err, "");
        ASSERT_TRUE(eventually([&] { return !launches(i).empty(); }));
        EXPECT_EQ(launches(i), std::vector<std::string>{"release 1: Vardenne.exe"});
        EXPECT_EQ(phaseOf(i), "rolled_back");
        EXPECT_EQ(i.installed(), i.release(1));
        EXPECT_EQ(run(kLauncher, {"--project-root", i.root.string()}).err, told + c.why + "\n" + kNoWindow);
        EXPECT_EQ(run(kLauncher, {"--project-root", i.root.string()}).err, kNoWindow);
    }
}

// An installation given through a linked folder (the installation itself or its parent, as a
// shortcut or a script passes it) is the folder the link leads to: the launcher starts as usual,
// and recovers an interrupted update there.
TEST_F(HelperTest, AnInstallationGivenThroughALinkIsResolvedAtStart)
{
    for (const bool parent : {false, true}) {
        SCOPED_TRACE(parent ? "a linked parent" : "a linked installation");
        for (const Installation* from : {fresh, prepared}) {
            const Installation i(*from, scratchBase());
            const fs::path link = i.scratch() / "link";
            fs::create_directory_symlink(parent ? i.root.parent_path() : i.root, link);
            const fs::path given = parent ? link / i.root.filename() : link;
            const Ran start = run(kLauncher, {"--project-root", given.string()});
            if (from == fresh) {
                EXPECT_EQ(start.err, kNoWindow);
                continue;
            }
            EXPECT_EQ(start.status, 0) << start.err;
            ASSERT_TRUE(eventually([&] { return !launches(i).empty(); }));
            EXPECT_EQ(launches(i), std::vector<std::string>{"release 1: Vardenne.exe --state-dir " + i.state.string()});
            EXPECT_EQ(phaseOf(i), "rolled_back");
        }
    }
}

// An install that cannot replace a file (as when an anti-virus program holds it) rolls back;
// the previous version is whole, so the launcher starts again, and it tells the player once
// what happened and why.
TEST_F(HelperTest, AnInstallThatRolledBackStartsTheLauncherAgainAndIsToldOnce)
{
    const Installation i(*prepared, scratchBase());
    // The first rename records the start, the second saves "applying", the third replaces the
    // first file.
    const Ran ran = run(kStrace, {"-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat", "-e",
                                  "inject=renameat:error=EPERM:when=3", kLauncher, "--update-helper",
                                  "--update-action", "apply", "--update-installation", i.root.string()});
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(ran.err.find("operation not permitted"), std::string::npos) << ran.err;
    EXPECT_EQ(i.installed(), i.release(1));
    EXPECT_EQ(phaseOf(i), "rolled_back");
    const std::optional<Result> result = lastResult(i);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (Result{"apply", "rolled_back", i.state.string(), true, true, false,
                               ran.err.substr(0, ran.err.size() - 1), result->When}));
    ASSERT_TRUE(eventually([&] { return !launches(i).empty(); }));
    EXPECT_EQ(launches(i), std::vector<std::string>{"release 1: Vardenne.exe --state-dir " + i.state.string()});

    EXPECT_EQ(run(kLauncher, {"--project-root", i.root.string()}).err,
              "The update could not be installed, and the previous version was restored: " + result->Message + "\n" +
                  kNoWindow);
    EXPECT_EQ(run(kLauncher, {"--project-root", i.root.string()}).err, kNoWindow);
}

// An install that rolls back (a file cannot be replaced), with the helper killed at every step
// through which it changes files: the launcher the player starts next either recovers what was
// left unfinished or, when the previous version was restored already, tells once that the update
// could not be installed, also when the helper was killed before it recorded so.
TEST_F(HelperTest, AnInstallThatRolledBackIsToldWhereverTheHelperWasKilled)
{
    // Without relaunch: the launcher the player starts next is the one that recovers or tells.
    const auto apply = [](const Installation& i) {
        return std::vector<std::string>{"--update-helper", "--update-action", "apply", "--update-installation",
                                        i.root.string(), "--no-relaunch"};
    };
    const std::string notInstalled = "The update could not be installed, and the previous version was restored";
    const std::string undone = "An update did not finish, and the previous version was restored: ";
    // After a recovery, that the launcher tells only once follows from the result the recovery
    // wrote: it is asked at the first kill point of each phase the recovery started from. An
    // install that rolled back is asked at every kill point, since the launcher tells what the
    // killed helper left there.
    std::mutex onceMutex;
    std::set<std::string> recoveredFrom;
    // What a kill point left: "pending", "told" (rolled back and recorded) or "unrecorded"
    // (rolled back, the helper killed before it recorded so).
    const auto check = [&](const Installation& i) -> std::string {
        const std::string phase = phaseOf(i);
        std::string outcome;
        bool askAgain = true;
        if (phase == "rolled_back") {
            const std::optional<Result> result = lastResult(i);
            outcome = result && result->Phase == "rolled_back" ? "told" : "unrecorded";
            const std::string told = run(kLauncher, {"--project-root", i.root.string()}).err;
            EXPECT_EQ(told.substr(0, notInstalled.size()), notInstalled) << told;
            EXPECT_TRUE(told.ends_with(kNoWindow)) << told;
        } else {
            outcome = "pending";
            EXPECT_TRUE(phase == "prepared" || phase == "applying" || phase == "rolling_back") << phase;
            const Ran start = run(kLauncher, {"--project-root", i.root.string()});
            EXPECT_EQ(start.status, 0) << start.err;
            EXPECT_TRUE(eventually([&] { return !launches(i).empty(); })) << "after the phase " << phase;
            EXPECT_EQ(phaseOf(i), "rolled_back");
            const std::string told = run(kLauncher, {"--project-root", i.root.string()}).err;
            EXPECT_EQ(told.substr(0, undone.size()), undone) << told;
            std::lock_guard lock(onceMutex);
            askAgain = recoveredFrom.insert(phase).second;
        }
        if (askAgain) {
            EXPECT_EQ(run(kLauncher, {"--project-root", i.root.string()}).err, kNoWindow) << "told once";
        }
        EXPECT_EQ(i.installed(), i.release(1));
        return outcome;
    };
    // Renames: the start is recorded, "applying" saved, then the first file cannot be replaced.
    // The kill points are the other calls that change files.
    std::map<std::string, int> outcomes =
        killTable("rolled-back install kill points", *prepared, {"mkdirat", "write", "fsync", "unlinkat"}, 1, apply,
                  check, "renameat", {"-e", "inject=renameat:error=EPERM:when=3"});
    EXPECT_GT(outcomes["pending"], 0);
    EXPECT_GT(outcomes["unrecorded"], 0) << "no kill point fell between the rollback and its record";
    EXPECT_GT(outcomes["told"], 0);
}

// An interrupted update whose player state folder can no longer be locked: made a link after the
// update was prepared, or on a drive that is gone. No game runs there, so the recovery at the
// launcher's start fails at once, records which folder and what to do, and the launcher's window
// opens and shows it (instead of every start ending without a window). Once the folder is back,
// the restore the player chooses goes through.
TEST_F(HelperTest, ARecoveryThatCannotLockThePlayerStateOpensTheWindowWithWhy)
{
    const struct {
        const char* name;
        std::function<fs::path(const Installation&)> breakIt;  // returns what is in the way
        std::function<void(const Installation&)> fix;
        std::string why;
    } cases[] = {
        {"made a link",
         [](const Installation& i) {
             fs::rename(i.state, i.scratch() / "moved");
             fs::create_directory_symlink(i.scratch() / "moved", i.state);
             return i.state;
         },
         [](const Installation& i) {
             fs::remove(i.state);
             fs::rename(i.scratch() / "moved", i.state);
         },
         " is a link, which the updater does not follow"},
        {"on a drive that is gone",
         [](const Installation& i) {
             fs::rename(i.state.parent_path(), i.scratch() / "drive");
             writeFile(i.state.parent_path(), "");
             return i.state.parent_path();
         },
         [](const Installation& i) {
             fs::remove(i.state.parent_path());
             fs::rename(i.scratch() / "drive", i.state.parent_path());
         },
         " is not a folder"},
    };
    const std::string blocked =
        "The previous update could not be completed. Restore the previous version to continue. Logs: ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Installation i(*prepared, scratchBase());
        fs::create_directories(i.state);
        const fs::path inTheWay = c.breakIt(i);

        const Ran start = run(kLauncher, {"--project-root", i.root.string()});
        EXPECT_EQ(start.status, 0) << start.err;
        ASSERT_TRUE(eventually([&] { return !launches(i).empty(); })) << "no window opened";
        EXPECT_EQ(launches(i), std::vector<std::string>{"release 1: Vardenne.exe --state-dir " + i.state.string()});
        const std::optional<Result> result = lastResult(i);
        ASSERT_TRUE(result);
        const std::string why = "the player state folder " + i.state.string() + " cannot be locked: " +
                                inTheWay.string() + c.why +
                                "; once it is a plain folder there again (move back the folder that a link there "
                                "leads to, or connect the drive that holds it), restore the previous version";
        EXPECT_EQ(*result, (Result{"recover", "", i.state.string(), false, true, true, why, result->When}));
        EXPECT_EQ(phaseOf(i), "prepared");
        EXPECT_EQ(i.installed(), i.release(1));

        // The launcher started again shows the blocked update and why, and starts no recovery.
        const Ran shown = run(kLauncher, {"--project-root", i.root.string()});
        EXPECT_EQ(shown.err, blocked + (i.root / kResultPath).string() + "\n" + why + "\n" + kNoWindow);
        EXPECT_EQ(launches(i).size(), 1u);

        // The folder is back: the restore goes through.
        c.fix(i);
        const Ran restored = run(kLauncher, {"--update-helper", "--update-action", "recover", "--update-installation",
                                             i.root.string(), "--confirm-restore", "--no-relaunch"});
        EXPECT_EQ(restored.status, 0) << restored.err;
        EXPECT_EQ(phaseOf(i), "rolled_back");
        EXPECT_EQ(run(kLauncher, {"--project-root", i.root.string()}).err, kNoWindow);
    }
}

// The result file has writers in two processes: the helper, and a launcher that clears the
// notice it has shown (two launchers may do so at once). Each writes through a temporary file of
// its own, so that none cuts another's: a reader always finds one whole result. And the helper
// writes the file for the last time before it starts the launcher, which may rewrite it from then
// on: a later write would bring the notice back.
TEST_F(HelperTest, TheResultFileIsAlwaysWholeAndNotWrittenAfterTheRelaunch)
{
    {
        const Installation i(*fresh, scratchBase());
        const std::vector<Result> results = {{"apply", "rolled_back", "", true, true, false, "one"},
                                             {"recover", "rolled_back", "", true, false, false, "two"}};
        writeResult(i.root, results[0]);
        std::atomic<bool> writing{true};
        std::vector<std::thread> writers;
        for (const Result& r : results) {
            writers.emplace_back([&, r] {
                for (int n = 0; n < 3000; ++n) {
                    writeResult(i.root, r);
                }
            });
        }
        std::thread ending([&] {
            for (std::thread& t : writers) {
                t.join();
            }
            writing = false;
        });
        int reads = 0;
        while (writing) {
            auto [read, err] = ReadResult(i.root.string());
            ASSERT_FALSE(err) << "read " << reads << ": " << err.message();
            ASSERT_TRUE(read);
            EXPECT_TRUE(*read == results[0] || *read == results[1]) << encodeResult(*read);
            ++reads;
        }
        ending.join();
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(i.root / ".vardenne-update")) {
            left.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(left, std::vector<std::string>{"last-result.json"});
    }

    const Installation i(*applied, scratchBase());
    const fs::path trace = i.scratch() / "trace.txt";
    const Ran ran = run(kStrace, {"-f", "-qq", "-o", trace.string(), "-e", "trace=renameat,execve", kLauncher,
                                  "--update-helper", "--update-action", "rollback", "--update-installation",
                                  i.root.string()});
    ASSERT_EQ(ran.status, 0) << ran.err;
    std::vector<std::string> order;  // "result" for each write of the result, "launcher" for the start
    std::istringstream in(readFile(trace));
    for (std::string line; std::getline(in, line);) {
        if (line.find("renameat(") != std::string::npos && line.find(", \"last-result.json\")") != std::string::npos) {
            order.push_back("result");
        } else if (line.find("execve(\"" + (i.root / "Vardenne.exe").string() + "\"") != std::string::npos) {
            order.push_back("launcher");
        }
    }
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), "launcher") << "the result was written after the launcher started";
    EXPECT_EQ(std::ranges::count(order, std::string("launcher")), 1);
    const std::optional<Result> result = lastResult(i);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->Relaunched);
}

TEST_F(HelperTest, CopySelfReplacesWhateverIsThere)
{
    const Installation i(*fresh, scratchBase());
    const std::string self = readFile(executablePath().value);
    const fs::path helper = i.root / kHelperPath;
    const auto onlyHelper = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(helper.parent_path())) {
            names.push_back(e.path().filename().string());
        }
        return names == std::vector<std::string>{"helper.exe"};
    };

    auto [path, err] = CopySelf(i.root.string());
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(path, helper.string());
    EXPECT_TRUE(readFile(helper) == self);
    EXPECT_EQ(tree(i.root).at(".vardenne-update"), "d0700");
    EXPECT_EQ(tree(i.root).at(std::string(kHelperPath)), "f0700");
    EXPECT_TRUE(onlyHelper());

    // A link placed at the helper's path is replaced; what it pointed to stays.
    const fs::path outside = i.scratch() / "outside.txt";
    writeFile(outside, "not the helper");
    fs::remove(helper);
    fs::create_symlink(outside, helper);
    ASSERT_FALSE(CopySelf(i.root.string()).err);
    EXPECT_EQ(readFile(outside), "not the helper");
    EXPECT_FALSE(fs::is_symlink(helper));
    EXPECT_TRUE(readFile(helper) == self);

    // An earlier helper that still runs from the file (a program that runs cannot be written).
    fs::remove(helper);
    fs::copy_file("/bin/sleep", helper);
    auto [earlier, startErr] = ChildProcess::start(launcher::Command{helper.string(), {"60"}}, {});
    ASSERT_FALSE(startErr) << startErr.message();
    ASSERT_TRUE(eventually([&] { return fs::read_symlink("/proc/" + std::to_string(earlier->pid()) + "/exe") == helper; }));
    EXPECT_FALSE(CopySelf(i.root.string()).err);
    EXPECT_TRUE(readFile(helper) == self);
    EXPECT_TRUE(onlyHelper());
    ::kill(earlier->pid(), SIGKILL);
    earlier->wait();

    // The update folder itself may not be a link.
    fs::remove_all(i.root / ".vardenne-update");
    fs::create_directory(i.scratch() / "elsewhere");
    fs::create_directory_symlink(i.scratch() / "elsewhere", i.root / ".vardenne-update");
    EXPECT_EQ(CopySelf(i.root.string()).err.message(), "linked or special update path: .vardenne-update");
    EXPECT_TRUE(fs::is_empty(i.scratch() / "elsewhere"));
}

TEST_F(HelperTest, LastResultAndPendingRecovery)
{
    const std::string blocked =
        "The previous update could not be completed. Restore the previous version to continue. Logs: ";
    const Result failed{"recover", "", "", false, false, true, "it broke", "2024-05-01T12:00:00Z"};
    // A result file of exactly `size` bytes, its message padded.
    const auto sized = [&](size_t size) {
        Result r = failed;
        r.Message += std::string(size - encodeResult(r).size(), 'x');
        return encodeResult(r);
    };
    struct Case {
        const char* name;
        const Installation* from;
        std::function<void(const fs::path& updateFolder)> edit;
        std::string readError;  // of ReadResult; empty: read, or absent
        bool readsFailed;       // ReadResult finds a failed recovery
        bool pending;
        bool blocked;
        std::string message;  // a prefix of it
    } cases[] = {
        {"no journal", fresh, nullptr, "", false, false, false, ""},
        {"applied", applied, [&](const fs::path& u) { writeFile(u / "last-result.json", encodeResult(failed)); }, "",
         true, false, false, ""},
        {"prepared", prepared, nullptr, "", false, true, false, ""},
        {"prepared without player state", preparedUnbound, nullptr, "", false, true, false, ""},
        {"applying without player state", applyingUnbound, nullptr, "", false, true, false, ""},
        {"rolling back without player state", rollingBackUnbound, nullptr, "", false, true, false, ""},
        {"prepared, recovery failed", prepared,
         [&](const fs::path& u) { writeFile(u / "last-result.json", encodeResult(failed)); }, "", true, true, true,
         blocked},
        {"result at its limit", prepared, [&](const fs::path& u) { writeFile(u / "last-result.json", sized(65536)); },
         "", true, true, true, blocked},
        {"result too large", prepared, [&](const fs::path& u) { writeFile(u / "last-result.json", sized(65537)); },
         "invalid update result file", false, true, false, ""},
        {"result is a folder", prepared, [&](const fs::path& u) { fs::create_directory(u / "last-result.json"); },
         "invalid update result file", false, true, false, ""},
        {"result is a link", prepared,
         [&](const fs::path& u) {
             writeFile(u / "elsewhere.json", encodeResult(failed));
             fs::create_symlink(u / "elsewhere.json", u / "last-result.json");
         },
         "linked or special update path: .vardenne-update/last-result.json", false, true, false, ""},
        {"result is not JSON", prepared, [&](const fs::path& u) { writeFile(u / "last-result.json", "{"); },
         "json: ", false, true, false, ""},
        {"result of the wrong type", prepared,
         [&](const fs::path& u) { writeFile(u / "last-result.json", R"({"recovery_failed":"yes"})"); },
         "json: cannot decode string into \"recovery_failed\" of type bool", false, true, false, ""},
        {"journal unreadable", prepared, [&](const fs::path& u) { writeFile(u / "journal.json", "{"); }, "", false,
         true, true, "An update cannot be verified: "},
        // The update lock cannot be opened, as for a player who may not write the installation.
        {"applied, the update lock out of reach", applied,
         [&](const fs::path& u) {
             fs::remove(u / "lock");
             fs::create_directory(u / "lock");
         },
         "", false, false, false, ""},
        {"prepared, the update lock out of reach", prepared,
         [&](const fs::path& u) {
             fs::remove(u / "lock");
             fs::create_directory(u / "lock");
         },
         "", false, true, true, "An update cannot be verified: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation i(*c.from, scratchBase());
        if (c.edit) {
            c.edit(i.root / ".vardenne-update");
        }
        auto [result, err] = ReadResult(i.root.string());
        EXPECT_EQ(err ? err.message().substr(0, c.readError.size()) : "", c.readError);
        EXPECT_EQ(result && result->RecoveryFailed, c.readsFailed);
        const PendingUpdate pending = pendingRecovery(i.root.string());
        EXPECT_EQ(pending.pending, c.pending);
        EXPECT_EQ(pending.blocked, c.blocked);
        EXPECT_EQ(pending.message.substr(0, c.message.size()), c.message) << pending.message;
        if (c.message == blocked) {
            // The recorded failure follows on a line of its own.
            EXPECT_EQ(pending.message, blocked + (i.root / kResultPath).string() + "\n" + result->Message);
        }
    }

    // Blocked: the launcher starts no helper and goes on to its window.
    Installation i(*prepared, scratchBase());
    writeFile(i.root / kResultPath, encodeResult(failed));
    const Ran ran = run(kLauncher, {"--project-root", i.root.string()});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, blocked + (i.root / kResultPath).string() + "\n" + failed.Message + "\n" + kNoWindow);
    EXPECT_FALSE(fs::exists(i.root / kHelperPath));
    EXPECT_EQ(phaseOf(i), "prepared");
}

// A player state folder that the journal cannot record is refused before the preparation
// leaves anything pending: the launcher starts as usual afterwards.
TEST_F(HelperTest, APlayerStateTheJournalCannotHoldLeavesTheLauncherUsable)
{
    const Installation i(*fresh, scratchBase());
    const fs::path state = i.scratch() / "saves\nVardenne";
    EXPECT_EQ(Prepare(i.root, state, false, candidate(i)).message(), "invalid recovery player-state path");
    EXPECT_EQ(phaseOf(i), "none");
    EXPECT_EQ(i.transactionFolders(), std::set<std::string>{});
    const PendingUpdate pending = pendingRecovery(i.root.string());
    EXPECT_FALSE(pending.pending || pending.blocked) << pending.message;
    const Ran ran = run(kLauncher, {"--project-root", i.root.string(), "--state-dir", state.string()});
    EXPECT_EQ(ran.err, kNoWindow);
    EXPECT_FALSE(fs::exists(i.root / kHelperPath));
}

TEST_F(HelperTest, PreparedUpdateClosesTheWorker)
{
    const Installation i(*prepared, scratchBase());
    App app(i.root.string(), i.state.string(), VARDENNE_PYTHON, false, {});
    EXPECT_EQ(app.Call("state.get", {}).err.message(), "An update is waiting to be recovered. Restart the launcher.");
}

TEST(HelperProcess, StartTimeAndCommandLine)
{
    const updates::Time before = updates::now();
    auto [child, err] = ChildProcess::start(launcher::Command{"cat", {}}, {.pipeInput = true});
    ASSERT_FALSE(err);
    auto [started, timeErr] = ProcessStartTime(child->pid());
    const updates::Time after = updates::now();
    ASSERT_FALSE(timeErr) << timeErr.message();
    // The boot time is kept in whole seconds.
    EXPECT_GE(started.seconds, before.seconds - 1);
    EXPECT_LE(started.seconds, after.seconds + 1);
    child->closeInput();
    EXPECT_FALSE(child->wait());
    EXPECT_TRUE(ProcessStartTime(child->pid()).err);
    auto [own, ownErr] = ProcessStartTime(currentProcessId());
    EXPECT_FALSE(ownErr);
    EXPECT_LE(own, started);

    struct Case {
        HelperOptions options;
        std::vector<std::string> tail;  // after the installation
    } cases[] = {
        {{"/opt/Vardenne", "recover", 4242, updates::unixNanos(1714564800'500000000)},
         {"--update-parent-pid", "4242", "--update-parent-clock", "2024-05-01T12:00:00.5Z"}},
        {{"/opt/Vardenne", "apply", 7, updates::unixNanos(1714564800'000000123), false, false},
         {"--update-parent-pid", "7", "--update-parent-clock", "2024-05-01T12:00:00.000000123Z"}},
        {{"/opt/Vardenne", "rollback", 7, {}, true, true}, {"--update-parent-pid", "7", "--no-relaunch", "--confirm-restore"}},
        {{"/opt/Vardenne", "recover", 0, updates::unixNanos(1714564800'000000000), true}, {"--no-relaunch"}},
    };
    for (const Case& c : cases) {
        const launcher::Command cmd = Command("/opt/Vardenne/.vardenne-update/helper.exe", c.options);
        std::vector<std::string> want = {"--update-helper", "--update-action", c.options.action,
                                         "--update-installation", "/opt/Vardenne"};
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(cmd.args, want);
        EXPECT_TRUE(cmd.detach && cmd.hideWindow);
    }
}

}  // namespace
}  // namespace launcher::updatehost
