// The App with a shell that records what reaches the window, against the real stand-in worker
// (tools/worker/vardenne_worker.py) in installations made by the tests.
#include "app.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>

#include "internal/base/tests/test_support.h"
#include "worker.h"

namespace launcher {
namespace app_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Stands in for the window and writes down each call the App makes on it. The App's background
// threads and the test thread both use it, so every member is read and written under one mutex,
// and the getters return copies that stay valid while more events arrive.
class RecordingShell : public Shell {
public:
    struct Emitted {
        std::string name;
        std::string data;
    };

    void emit(std::string_view name, std::string_view data) override
    {
        std::lock_guard lock(mu_);
        emitted_.push_back({std::string(name), std::string(data)});
        // Wakes waitForWorkerEvent, which then searches the record again.
        cv_.notify_all();
    }

    void quit() override
    {
        std::lock_guard lock(mu_);
        ++quits_;
        cv_.notify_all();
    }

    Result<std::string> openDirectoryDialog(std::string_view title) override
    {
        std::lock_guard lock(mu_);
        dialogs_.push_back(std::string(title));
        // Every chooser gives the answer stored by setAnswer; an empty one plays the part of a
        // cancelled dialog.
        return {answer_, {}};
    }

    Result<std::string> openFileDialog(std::string_view title, const std::vector<FileFilter>& filters) override
    {
        std::lock_guard lock(mu_);
        // Title and filters are folded into one string, such as "Title [Name *.exe]", so that a
        // test can compare the whole dialog at once.
        std::string seen(title);
        for (const FileFilter& f : filters) {
            seen += " [" + f.displayName + " " + f.pattern + "]";
        }
        dialogs_.push_back(seen);
        return {answer_, {}};
    }

    Error openURL(std::string_view url) override
    {
        std::lock_guard lock(mu_);
        urls_.push_back(std::string(url));
        return {};
    }

    void setAnswer(std::string path)
    {
        std::lock_guard lock(mu_);
        answer_ = std::move(path);
    }

    int quits() const
    {
        std::lock_guard lock(mu_);
        return quits_;
    }

    std::vector<Emitted> emitted() const
    {
        std::lock_guard lock(mu_);
        return emitted_;
    }

    std::vector<std::string> dialogs() const
    {
        std::lock_guard lock(mu_);
        return dialogs_;
    }

    std::vector<std::string> urls() const
    {
        std::lock_guard lock(mu_);
        return urls_;
    }

    // The data of the first "worker" event that carries this worker event, waiting for it.
    std::optional<json> waitForWorkerEvent(const std::string& event, std::chrono::seconds timeout = 20s)
    {
        std::unique_lock lock(mu_);
        std::optional<json> found;
        // The predicate also runs before the first wait, so an event that came earlier is found at
        // once. It searches from the beginning each time and therefore cannot wait for a second
        // event of the same name.
        cv_.wait_for(lock, timeout, [&] {
            for (const Emitted& e : emitted_) {
                // Skipped before parsing, because other events may carry data that is no JSON,
                // such as the empty data of "close-requested".
                if (e.name != "worker") {
                    continue;
                }
                const json forwarded = json::parse(e.data);
                if (forwarded.at("event") == event) {
                    found = forwarded.at("data");
                    return true;
                }
            }
            return false;
        });
        // Empty after the timeout, which callers turn into a test failure.
        return found;
    }

private:
    // Mutable so that the const getters can lock it.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Emitted> emitted_;
    std::vector<std::string> dialogs_;
    std::vector<std::string> urls_;
    std::string answer_;
    int quits_ = 0;
};

// A temporary installation with the stand-in as the worker of a source installation.
class AppTest : public ::testing::Test {
protected:
    // Lays out a fresh installation for each test, with the worker script in the place of a source
    // installation. No App is made yet, so a test can still change files or the environment before
    // calling make.
    void SetUp() override
    {
        state = root / "user" / "vardenne";
        fs::create_directories(state);
        fs::create_directories(root / "launcher");
        test::installWorker(VARDENNE_WORKER_SCRIPT, root / "launcher" / "vardenne_worker.py");
        shell = std::make_shared<RecordingShell>();
        // An empty fixture still matters: writeFixture adds the setting that keeps the update
        // check off.
        writeFixture({});
    }

    void TearDown() override
    {
        app.reset();  // its worker ends before the folder goes
    }

    App& make(std::string startupError = {})
    {
        // The new App is built before an older one is destroyed, so a test that needs several in
        // turn resets app first.
        app = std::make_unique<App>(root.string(), state.string(), VARDENNE_PYTHON, false, std::move(startupError));
        return *app;
    }

    // The stand-in's fixture; the check for updates at start stays off (it would reach the
    // release hosts).
    void writeFixture(json fixture) const
    {
        // Indexing turns the null of an empty fixture into an object, and other settings passed by
        // the test are kept. The flag is written last, so a test cannot turn the check on by way
        // of this helper.
        fixture["settings"]["automatic_updates"] = false;
        std::ofstream(state / "worker-fixture.json") << fixture.dump();
    }

    // The session command of the stand-in.
    void sessionCommand(const std::vector<std::string>& command) const
    {
        // Replaces the whole fixture file, including settings written earlier, so it is called
        // before the App is made.
        writeFixture({{"session", {{"command", command}}}});
    }

    // The order of these members matters: root needs folder to exist, and app, declared last, is
    // destroyed first.
    test::TempFolder folder{"vardenne-app-test"};
    const fs::path root = folder.path();
    fs::path state;
    // Shared with the App, so the record can still be read after app is reset.
    std::shared_ptr<RecordingShell> shell;
    std::unique_ptr<App> app;
};

// A session that runs until it is stopped.
const std::vector<std::string> kLongSession = {"sleep", "60"};

// Runs the three ways of finding a worker on one installation. The blocks build on each other: the
// first removes the script, the second puts it back beside a bundled worker, and the third removes
// the bundled one so that the script is used.
TEST_F(AppTest, WorkerStartAndStartupMessage)
{
    {
        SCOPED_TRACE("no worker in the installation");
        fs::remove(root / "launcher" / "vardenne_worker.py");
        App& a = make();
        EXPECT_EQ(a.StartupError(), "Vardenne worker is missing. Repair the portable installation.");
        EXPECT_EQ(a.Call("state.get", {}).err, ErrWorkerMissing);
        a.setStartupError("The previous update could not be completed.");
        EXPECT_EQ(a.StartupError(), "The previous update could not be completed.")
            << "a stored message comes before the connection's failure";
        app.reset();
    }
    {
        SCOPED_TRACE("a bundled worker comes before the script");
        // copy_file refuses to overwrite, so this relies on the removal in the block before.
        fs::copy_file(VARDENNE_WORKER_SCRIPT, root / "launcher" / "vardenne_worker.py");
        fs::create_directories(root / "bin");
        const fs::path bundled = root / "bin" / "vardenne-worker.exe";
        std::ofstream(bundled) << "#!/bin/sh\n"
                               << "printf '%s\\n' \"$PWD\" \"$@\" > \"$2/bundled-worker-started\"\n"
                               << "exec '" << VARDENNE_PYTHON << "' '" << VARDENNE_WORKER_SCRIPT << "' \"$@\"\n";
        // Without the execute permission the script could not be started as a program.
        fs::permissions(bundled, fs::perms::owner_all);
        App& a = make();
        EXPECT_EQ(a.StartupError(), "");
        // This block passes "null" as the parameters, the one before passes nothing and the next
        // an empty string: the method needs none, and all three spellings are covered.
        auto [result, err] = a.Call("state.get", "null");
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(json::parse(result).at("state_dir"), state.string());
        std::ifstream started(state / "bundled-worker-started");
        std::string line;
        std::vector<std::string> lines;
        while (std::getline(started, line)) {
            lines.push_back(line);
        }
        // The full list is compared, so an additional, missing or reordered argument fails as
        // well.
        EXPECT_EQ(lines, (std::vector<std::string>{root.string(), "--state-dir", state.string(),
                                                   "--installation-root", root.string()}))
            << "working folder, then the arguments";
        app.reset();
    }
    {
        SCOPED_TRACE("the script run by the interpreter");
        fs::remove_all(root / "bin");
        fs::remove(state / "bundled-worker-started");
        App& a = make();
        auto [result, err] = a.Call("state.get", "");
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(json::parse(result).at("state_dir"), state.string());
    }
}

// `startup` leaves the worker's start to the background, so that the window shows its page at
// once. The worker holds every reply until the test lets it answer, which the test does once
// `startup` has returned.
TEST_F(AppTest, StartupDoesNotWaitForTheWorker)
{
    // The worker answers only once this file exists. If startup waited for a reply, it could not
    // return, because the file is made only after it.
    const fs::path gate = root / "answer-now";
    ::setenv("VARDENNE_WORKER_MISBEHAVE", ("wait-for=" + gate.string()).c_str(), 1);
    // Clears the variable on every way out, including a failed ASSERT, so that later tests in this
    // process start an ordinary worker.
    struct Unset {
        ~Unset() { ::unsetenv("VARDENNE_WORKER_MISBEHAVE"); }
    } unset;
    writeFixture({{"settings", {{"update_channel", "stable"}}}});
    App& a = make();
    a.startup(shell);
    // The temporary stream creates the empty file and closes it at once. The braces matter: with
    // parentheses this would declare a new variable called gate.
    std::ofstream{gate};
    a.awaitStartup();
    // After awaitStartup the background start is over, so the pointer can be checked without a
    // race.
    ASSERT_NE(a.worker(), nullptr);
    EXPECT_FALSE(a.Call("state.get", {}).err);
}

// A build without the release signing key does not check for updates, and that is no failure:
// the status says so, a check changes nothing, and neither the update settings are read nor the
// check at start is made, even when the player allows it.
TEST_F(AppTest, UpdatesOfABuildWithoutReleaseKey)
{
    // Written directly, because writeFixture would force the automatic check off, and this test
    // needs the player to have allowed it.
    std::ofstream(state / "worker-fixture.json") << json{{"settings", {{"automatic_updates", true}}}}.dump();
    App& a = make();
    // The build passes in whether it has a key, and the App has to agree before either path is
    // taken.
    ASSERT_EQ(a.UpdateState().Configured, VARDENNE_TEST_UPDATES_CONFIGURED != 0);
    if (VARDENNE_TEST_UPDATES_CONFIGURED) {
        return;  // a build with the key checks: the update tests cover it
    }
    a.startup(shell);
    // A successful answer shows that the worker is up, so a value of false below cannot come from
    // a worker that was not there to be asked.
    ASSERT_FALSE(a.Call("state.get", {}).err);
    EXPECT_FALSE(a.UpdateState().Automatic) << "the update settings were read by a build that does not update";
    const UpdateStatus checked = a.UpdateCheck();
    EXPECT_EQ(checked.State, "idle");
    EXPECT_EQ(checked.Error, "");
    EXPECT_FALSE(checked.Configured);
    EXPECT_EQ(json::parse(updateStatusJSON(checked)).at("configured"), false);
    // Has to come before the record is read: until the background tasks are over, an "update"
    // event could still arrive after the loop.
    app.reset();  // the start-up tasks end with the App
    for (const auto& e : shell->emitted()) {
        EXPECT_NE(e.name, "update") << e.data;
    }
}

// Two threads race to start a session. Exactly one may succeed, and the other must get the
// launcher's own error, which shows that its request was stopped before it reached the worker.
TEST_F(AppTest, TwoSessionStartsAtOnceSendOne)
{
    // A session that ended quickly could let the second start succeed as well.
    sessionCommand(kLongSession);
    App& a = make();
    a.startup(shell);
    ASSERT_EQ(a.StartupError(), "");

    // Each thread writes only its own element and both are joined before the first read, so no
    // lock is needed.
    Result<std::string> results[2];
    std::thread first([&] { results[0] = a.Call("session.start", R"({"mode":"play"})"); });
    std::thread second([&] { results[1] = a.Call("session.start", R"({"mode":"play"})"); });
    first.join();
    second.join();
    // The index of the start that should have succeeded: 1 if the first failed, otherwise 0. If
    // both failed, the next check reports it; if both succeeded, the comparison with
    // ErrSessionRunning does.
    const int started = results[0].err ? 1 : 0;
    ASSERT_FALSE(results[started].err) << results[started].err.message();
    EXPECT_TRUE(json::parse(results[started].value).contains("logfile"));
    EXPECT_EQ(results[1 - started].err, ErrSessionRunning)
        << "the worker itself would have answered otherwise: " << results[1 - started].err.message();

    // A third start waits for the end of the running session, which the worker reports.
    EXPECT_EQ(a.Call("session.start", R"({"mode":"verify"})").err, ErrSessionRunning);
    ASSERT_FALSE(a.Call("session.stop", {}).err);
    // The stop request returns before the session has ended. Only "done" frees the launcher for
    // another start, so the test waits for it.
    ASSERT_TRUE(shell->waitForWorkerEvent("done"));
    auto [again, err] = a.Call("session.start", R"({"mode":"verify"})");
    EXPECT_FALSE(err) << err.message();
    a.Call("session.stop", {});
}

TEST_F(AppTest, FailedSessionStartLeavesNoSessionBehind)
{
    // Each failed start, then a Play once its cause is gone: nothing of the failed start (the
    // launcher's session flag, the worker's player-state lock) stands in the way.
    const fs::path logs = state / "logs";
    // The cause is set up before the failing start, and the fix undoes it before the start that
    // must succeed.
    const struct Case {
        const char* name;
        const char* params;
        std::function<void()> cause, fix;
        std::string failure;
    } cases[] = {
        {"an unknown mode", R"({"mode":"fly"})", [] {}, [] {}, "unknown session mode"},
        {"the logs folder cannot be reached", R"({"mode":"play"})", [&] {
             fs::remove_all(logs);
             // The target is never created, so the link exists but leads nowhere.
             fs::create_symlink(state / "unplugged" / "logs", logs);
         },
         [&] { fs::remove(logs); },
         "cannot write the session log in " + logs.string() + ": " + logs.string() + " is a link that leads nowhere (" +
             (state / "unplugged" / "logs").string() + "); connect what it leads to, or put the folder back in the "
                                                      "link's place"},
    };
    App& a = make();
    a.startup(shell);
    // Collects the data of all "done" events so far. Counting them is needed here because
    // waitForWorkerEvent would find the first round's event again in the second round.
    const auto sessionsDone = [&] {
        std::vector<json> done;
        for (const auto& e : shell->emitted()) {
            if (const json forwarded = json::parse(e.data); e.name == "worker" && forwarded.at("event") == "done") {
                done.push_back(forwarded.at("data"));
            }
        }
        return done;
    };
    size_t played = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.cause();
        EXPECT_EQ(a.Call("session.start", c.params).err.message(), c.failure);
        EXPECT_FALSE(a.beforeClose()) << "the failed start cleared the flag it set";
        c.fix();
        auto [started, err] = a.Call("session.start", R"({"mode":"play"})");
        ASSERT_FALSE(err) << err.message();
        ++played;
        const auto deadline = Clock::now() + 20s;
        // Waits for one more end than the round before, with a time limit so that a lost event
        // fails the test instead of hanging it.
        while (sessionsDone().size() < played && Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(sessionsDone().size(), played);
        // In this data the first element is the exit code, the second the mode; the third is false
        // here and true in the test that stops its session.
        EXPECT_EQ(sessionsDone().back(), json::parse(R"([0,"play",false])"));
        // Once "done" has been heard, the window may close freely again.
        EXPECT_FALSE(a.beforeClose());
    }
}

// With no session, beforeClose does not hold the window, and ConfirmClose quits at once without
// asking the page anything.
TEST_F(AppTest, ClosingWithoutSession)
{
    App& a = make();
    a.startup(shell);
    EXPECT_FALSE(a.beforeClose());
    EXPECT_FALSE(a.ConfirmClose());
    EXPECT_EQ(shell->quits(), 1);
    EXPECT_TRUE(shell->emitted().empty());
}

TEST_F(AppTest, ClosingDuringSessionQuitsWhenItIsDone)
{
    sessionCommand(kLongSession);
    App& a = make();
    a.startup(shell);
    ASSERT_FALSE(a.Call("session.start", R"({"mode":"play"})").err);
    // Waiting for "started" settles the record, so the event that beforeClose adds is the last one
    // when it is looked at below.
    ASSERT_TRUE(shell->waitForWorkerEvent("started"));

    EXPECT_TRUE(a.beforeClose()) << "the window stays while a session runs";
    const auto emitted = shell->emitted();
    ASSERT_FALSE(emitted.empty());
    EXPECT_EQ(emitted.back().name, "close-requested");
    EXPECT_EQ(emitted.back().data, "");
    // Asking to close is not closing: the quit has to wait for the player's confirmation and then
    // for the session's end.
    EXPECT_EQ(shell->quits(), 0);

    ASSERT_FALSE(a.ConfirmClose());  // sends "session.stop"
    const auto done = shell->waitForWorkerEvent("done");
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, json::parse(R"([130,"play",true])")) << "the event's data reaches the page unchanged";
    // "done" is forwarded before the quit request.
    for (int i = 0; i < 200 && shell->quits() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // Exactly one quit, although both the confirmation and the end of the session took part in it.
    EXPECT_EQ(shell->quits(), 1);
}

// A confirmed close waits for the session's end. If the worker dies first, that end can no longer
// be heard, and the pending close must be dropped instead of shutting the window.
TEST_F(AppTest, ClosingDuringSessionStaysOpenWhenTheWorkerIsLost)
{
    // A session that does not end on "session.stop", so that the worker's loss comes first. It
    // leaves its process id for the test to end it.
    const fs::path pidFile = root / "session.pid";
    // The order inside the script matters: the signal is ignored first and the process id written
    // after that, so a readable id proves that the stop will have no effect. Dumping the path as
    // JSON gives it the quotes and escapes of a Python string.
    sessionCommand({VARDENNE_PYTHON, "-c",
                    "import os, signal, time\n"
                    "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                    "open(" + json(pidFile.string()).dump() + ", 'w').write(str(os.getpid()))\n"
                    "time.sleep(60)\n"});
    App& a = make();
    a.startup(shell);
    ASSERT_FALSE(a.Call("session.start", R"({"mode":"play"})").err);
    ASSERT_TRUE(shell->waitForWorkerEvent("started"));
    int pid = 0;  // written once the session ignores the stop
    for (int i = 0; i < 2000 && pid == 0; ++i) {
        // While the file is missing, the read fails and pid stays 0, so the loop tries again, for
        // about 20 seconds in all.
        std::ifstream(pidFile) >> pid;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(a.beforeClose());
    ASSERT_FALSE(a.ConfirmClose());

    // SIGKILL cannot be caught, so the worker has no chance to report the session's end.
    ASSERT_EQ(::kill(a.worker()->pid(), SIGKILL), 0);
    const auto lost = shell->waitForWorkerEvent("disconnected");
    ASSERT_TRUE(lost);
    EXPECT_TRUE(lost->is_string());
    // The client has to be finished with the loss before the checks below, or a late quit could go
    // unnoticed.
    a.worker()->done().wait();
    EXPECT_EQ(shell->quits(), 0) << "the window stays open and the page reports the loss";
    EXPECT_FALSE(a.beforeClose()) << "no session is known to run any more";
    // Later calls repeat the message the page was given for the loss.
    EXPECT_EQ(a.Call("state.get", {}).err.message(), lost->get<std::string>())
        << "the lost worker is not started again";

    ::kill(pid, SIGKILL);
}

// When the stop request cannot be sent, ConfirmClose has to report it and forget the close.
// Otherwise some later "done" would shut the window without warning.
TEST_F(AppTest, FailedStopKeepsTheWindow)
{
    App& a = make();
    a.startup(shell);
    a.event("started", "{}");  // the session's start as the page saw it; the worker knows none
    // Makes sure that a worker was running, so the error below comes from the shutdown and not
    // from a failed start.
    ASSERT_FALSE(a.Call("state.get", {}).err);
    a.shutdown();  // from here on no request reaches a worker
    EXPECT_EQ(a.ConfirmClose(), ErrLauncherClosing);
    // Had the close still been pending, this event would cause the quit.
    a.event("done", "[0]");
    EXPECT_EQ(shell->quits(), 0) << "the failed stop cleared the close";
}

TEST_F(AppTest, ShutdownEndsTheWorkerQuietly)
{
    App& a = make();
    a.startup(shell);
    ASSERT_FALSE(a.Call("state.get", {}).err);
    // A reference of the test's own, so that the client can still be observed once the App has
    // shut down.
    const std::shared_ptr<workerClient> w = a.worker();
    a.shutdown();
    ASSERT_TRUE(w->done().waitFor(20s)) << "the worker ends when its input does";
    EXPECT_EQ(a.Call("state.get", {}).err, ErrLauncherClosing);
    EXPECT_EQ(a.StartupError(), "Launcher is closing.");
    for (const auto& e : shell->emitted()) {
        // The name is tested first, so only worker events are parsed.
        EXPECT_FALSE(e.name == "worker" && json::parse(e.data).at("event") == "disconnected")
            << "an expected end is no loss";
    }
}

// A worker that goes on running after its input ends would outlive the closed window: it is
// ended once its grace period is over.
TEST_F(AppTest, ShutdownEndsAWorkerThatIgnoresTheEndOfItsInput)
{
    ::setenv("VARDENNE_WORKER_MISBEHAVE", "ignore-eof", 1);
    // Unsets the variable even when an ASSERT leaves the test early.
    struct Unset {
        ~Unset() { ::unsetenv("VARDENNE_WORKER_MISBEHAVE"); }
    } unset;
    App& a = make();
    a.startup(shell);
    ASSERT_FALSE(a.Call("state.get", {}).err);
    const std::shared_ptr<workerClient> w = a.worker();
    // Taken while the worker is alive, since the id is needed after it has ended.
    const int pid = w->pid();
    const auto began = Clock::now();
    a.shutdown();
    // Only a lower bound is checked: a slow machine may take longer, but killing the worker
    // earlier would cut its grace period short.
    EXPECT_GE(Clock::now() - began, kWorkerExitGrace) << "the worker had its grace period";
    ASSERT_TRUE(w->done().waitFor(20s));
    // Signal 0 delivers nothing and only asks whether the process exists. An ended child that was
    // not yet waited for would still be found, so ESRCH shows that it was reaped as well.
    EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH) << "the worker was ended";
    for (const auto& e : shell->emitted()) {
        EXPECT_FALSE(e.name == "worker" && json::parse(e.data).at("event") == "disconnected");
    }
}

// Feeds the App made-up events, without a window, to see which exit code direct play draws from
// the data of "done". The calls follow the real order: the slot is requested, the session starts,
// its start is confirmed and its end arrives.
TEST_F(AppTest, DirectPlayExitCodeFromDone)
{
    App& a = make();
    struct Case {
        const char* data;
        int64_t code;
    } cases[] = {
        {R"([7,"play",false])", 7},
        {R"([130,"play",true])", 130},
        {"[256]", 256},
        {"[-3]", -3},
        {"[]", 1},
        {"{}", 1},
        {"null", 1},
        {"", 1},
        {R"("7")", 1},
        {R"(["7"])", 1},
        {"[7.5]", 1},
        {"[18446744073709551615]", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        // Each case gets a new slot, so a code left by the case before cannot satisfy this one.
        const auto slot = a.expectDirectExit();
        a.event("started", R"({"mode":"play"})");
        a.directSessionStarted();
        a.event("done", c.data);
        ASSERT_TRUE(slot->filled().isClosed());
        EXPECT_EQ(slot->code(), c.code);
    }
    const auto slot = a.expectDirectExit();
    a.event("started", R"({"mode":"play"})");
    a.directSessionStarted();
    a.event("done", "[5]");
    a.event("done", "[6]");
    EXPECT_EQ(slot->code(), 5) << "a code offered while one waits is dropped";
}

// Several sessions can be heard while direct play waits, and only the end of its own may fill the
// slot. The two halves differ in one point: whether another "started" follows the end that came
// early.
TEST_F(AppTest, DirectPlayTakesOnlyTheEndOfItsOwnSession)
{
    App& a = make();
    // A game the worker found on the state folder starts and ends before direct play's session
    // starts: its end is not the session's.
    auto slot = a.expectDirectExit();
    a.event("started", R"({"mode":"play"})");
    a.event("done", R"([9,"play",false])");
    a.event("started", R"({"mode":"play"})");
    a.directSessionStarted();
    // The end with code 9 was followed by a new start, so it belonged to the earlier game and is
    // forgotten.
    EXPECT_FALSE(slot->filled().isClosed());
    a.event("done", R"([7,"play",false])");
    ASSERT_TRUE(slot->filled().isClosed());
    EXPECT_EQ(slot->code(), 7);

    // Its own end may be heard before the answer to its start.
    slot = a.expectDirectExit();
    a.event("started", R"({"mode":"play"})");
    a.event("done", R"([4,"play",false])");
    a.directSessionStarted();
    ASSERT_TRUE(slot->filled().isClosed());
    EXPECT_EQ(slot->code(), 4);
}

// Before startup there is no shell, so both kinds of call must report that instead of using one.
TEST_F(AppTest, ChoosersAndLinks)
{
    App& a = make();
    EXPECT_EQ(a.Browse("directory").err, ErrNoWindow);
    EXPECT_EQ(a.OpenLink("releases"), ErrNoWindow);
    a.startup(shell);

    shell->setAnswer("/games/vardenne");
    auto [dir, dirErr] = a.Browse("directory");
    EXPECT_FALSE(dirErr);
    EXPECT_EQ(dir, "/games/vardenne");
    shell->setAnswer("");
    auto [file, fileErr] = a.Browse("file");
    EXPECT_FALSE(fileErr);
    EXPECT_EQ(file, "") << "a cancelled chooser gives an empty path";
    // "folder" is no known kind. The list of dialogs below holds only two entries, so no dialog
    // was opened for it.
    EXPECT_EQ(a.Browse("folder").err.message(), "unsupported chooser");
    EXPECT_EQ(shell->dialogs(),
              (std::vector<std::string>{"Select folder", "Select Vardenne runtime [Executable *.exe]"}));

    // Put together from the same build settings as the program's links, so the test holds for
    // whatever repository the build names.
    const std::string repository =
        std::string("https://") + VARDENNE_UPDATE_WEB_HOST + "/" + VARDENNE_UPDATE_OWNER + "/" + VARDENNE_UPDATE_REPOSITORY;
    EXPECT_FALSE(a.OpenLink("releases"));
    EXPECT_FALSE(a.OpenLink("issues"));
    EXPECT_EQ(a.OpenLink("wiki").message(), "unknown support link");
    // Only two addresses are recorded: the unknown name was refused before the shell was asked.
    EXPECT_EQ(shell->urls(), (std::vector<std::string>{repository + "/releases", repository + "/issues"}));
}

TEST_F(AppTest, OpenLocation)
{
    std::vector<std::string> opened;
    // openFolder is a replaceable function. It is swapped for one that records its argument, so no
    // file manager starts, and put back at the end for the tests that follow.
    const auto real = openFolder;
    openFolder = [&](const std::string& folder) {
        opened.push_back(folder);
        return Error();
    };
    App& a = make();

    // Checked before the folder is made further down: missing logs are an error, while missing
    // saves are created.
    EXPECT_EQ(a.OpenLocation("logs").message(),
              "location is not available yet: stat " + (state / "logs").string() + ": no such file or directory");
    EXPECT_EQ(a.OpenLocation("desktop").message(), "unknown installation location");
    EXPECT_TRUE(opened.empty());

    EXPECT_FALSE(a.OpenLocation("saves"));
    struct stat st {};
    ASSERT_EQ(::stat((state / "savedata").c_str(), &st), 0) << "saves is made when missing";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps only the permission bits; 0700 leaves the folder to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(a.OpenLocation("installation"));
    EXPECT_FALSE(a.OpenLocation("state"));
    fs::create_directories(state / "logs");
    EXPECT_FALSE(a.OpenLocation("logs"));
    // The order is that of the successful calls; the two refused ones left no trace.
    EXPECT_EQ(opened, (std::vector<std::string>{(state / "savedata").string(), root.string(), state.string(),
                                                (state / "logs").string()}));

    // A state folder that is missing is made with the saves folder, open to the player only.
    const fs::path elsewhere = root / "elsewhere" / "state";
    App b(root.string(), elsewhere.string(), VARDENNE_PYTHON, false, {});
    EXPECT_FALSE(b.OpenLocation("saves"));
    // The parent is checked, not just the state folder, because each folder made on the way has to
    // be closed to others too.
    ASSERT_EQ(::stat((root / "elsewhere").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // An ordinary file where the state folder should be makes creating the folder fail.
    std::ofstream(root / "in-the-way");
    App c(root.string(), (root / "in-the-way").string(), VARDENNE_PYTHON, false, {});
    const Error blocked = c.OpenLocation("saves");
    // rfind with position 0 finds only a match at the very start, so this compares the beginning
    // and leaves the system's own wording open.
    EXPECT_EQ(blocked.message().rfind("mkdir " + (root / "in-the-way").string(), 0), 0u) << blocked.message();

    // A state folder named through a link that cannot be followed (its drive is not connected):
    // the link is named with where it leads, and nothing is made in its place.
    const fs::path drive = root / "drive";
    fs::create_symlink(drive / "state", root / "unplugged");
    // A link to itself can be followed for ever, which the system reports as a loop.
    fs::create_symlink(root / "looped", root / "looped");
    std::ofstream(root / "a-file");
    fs::create_symlink(root / "a-file", root / "to-a-file");
    // One case for each way a link can fail. In the last two the link is a parent of the state
    // folder, and the message has to name that link instead of the folder below it.
    const struct {
        fs::path state;
        std::string problem;
    } links[] = {
        {root / "unplugged", (root / "unplugged").string() + " is a link that leads nowhere (" +
                                 (drive / "state").string() + "); connect what it leads to"},
        {root / "looped" / "state", (root / "looped").string() + " is a link that leads round in a loop (" +
                                        (root / "looped").string() + "); point the link at a folder"},
        {root / "to-a-file" / "state", (root / "to-a-file").string() +
                                           " is a link to something that is not a folder (" +
                                           (root / "a-file").string() + "); point the link at a folder"},
    };
    for (const auto& link : links) {
        App d(root.string(), link.state.string(), VARDENNE_PYTHON, false, {});
        EXPECT_EQ(d.OpenLocation("saves").message(), link.problem + ", or put the folder back in the link's place");
    }
    // symlink_status does not follow links, so this shows that nothing at all was created at the
    // place the first link leads to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(drive)));
    // Four folders from the first App and one from the second: the file in the way and the three
    // broken links opened nothing.
    EXPECT_EQ(opened.size(), 5u);
    openFolder = real;
}

// Uses the real openFolder with a script in place of the desktop's opener, and checks three
// things: the folder arrives as one argument, the started process is waited for, and a missing
// opener is reported.
TEST_F(AppTest, OpenFolderStartsTheFileManagerAndReapsIt)
{
    // An xdg-open of the test's own, first in the search path, that tells what it was given.
    const fs::path bin = root / "bin-path";
    fs::create_directories(bin);
    const fs::path seen = root / "xdg-open-args";
    // The script writes each argument followed by a bar, then its process id. It works on a
    // temporary name and renames it at the end, so the test never sees the file half written.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << seen.string() << ".tmp'\n"
                                    << "echo $$ >> '" << seen.string() << ".tmp'\n"
                                    << "mv '" << seen.string() << ".tmp' '" << seen.string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // Copied into a string before setenv runs, since the pointer from getenv may not survive the
    // change.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    // The blank in the name would split it in two if the command went through a shell unquoted.
    const Error err = openFolder("/some folder");
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(err) << err.message();

    std::string args;
    int pid = 0;
    for (int i = 0; i < 2000 && !fs::exists(seen); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    std::ifstream in(seen);
    // Reads up to the first bar. A second argument would stand where the number is expected, so
    // the read of the id would fail and leave 0, which the check below catches.
    std::getline(in, args, '|');
    in >> pid;
    EXPECT_EQ(args, "/some folder");
    ASSERT_GT(pid, 0);
    bool reaped = false;
    for (int i = 0; i < 2000 && !reaped; ++i) {
        // Polled because the process may still be ending after it has written its file; the id
        // disappears only when the launcher has collected it.
        reaped = ::kill(pid, 0) == -1 && errno == ESRCH;  // a zombie would still answer
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(reaped);

    ::setenv("PATH", bin.string().c_str(), 1);
    // The search path now holds only this folder, so with the script gone no opener of the system
    // can be found instead.
    fs::remove(bin / "xdg-open");
    const Error missing = openFolder("/x");
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(missing.message().rfind("could not open /x: ", 0), 0u) << missing.message();
}

}  // namespace
} // namespace app_test
}  // namespace launcher
