// The built launcher program in installations made by the tests: the program under its two names,
// the stand-in worker (tools/worker/vardenne_worker.py) as the bundled worker or as the script of a
// source installation.
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "internal/base/process.h"
#include "internal/base/tests/test_support.h"

namespace launcher {
namespace entry_test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Runs a program to its end with these arguments, in this working folder.
test::Ran run(const fs::path& program, const std::vector<std::string>& args, const fs::path& dir = {})
{
    return test::runToEnd(Command{program.string(), args, dir.string(), true});
}

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a display the window cannot open, and the program says so.
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        state = root / "user" / "vardenne";
        fs::create_directories(state);
        // A portable installation: the program under both names and the bundled worker.
        addProgram("Vardenne.exe");
        addProgram("Play Vardenne.exe");
        fs::create_directories(root / "bin");
        test::installWorker(VARDENNE_WORKER_SCRIPT, root / "bin" / "vardenne-worker.exe");
        fs::permissions(root / "bin" / "vardenne-worker.exe", fs::perms::owner_all);
    }

    void TearDown() override
    {
        if (lockFd >= 0) {
            ::close(lockFd);
        }
    }

    fs::path addProgram(const std::string& name) const
    {
        fs::copy_file(VARDENNE_LAUNCHER_PROGRAM, root / name, fs::copy_options::overwrite_existing);
        return root / name;
    }

    // What the stand-in worker of this state folder does for "session.start".
    static void sessionFixture(const fs::path& stateDir, const json& session)
    {
        fs::create_directories(stateDir);
        std::ofstream(stateDir / "worker-fixture.json") << json{{"session", session}}.dump();
    }

    json savedSettings() const
    {
        std::ifstream in(state / "settings.json");
        return in ? json::parse(in) : json::object();
    }

    // Holds the player state's session lock, as a running game would.
    void holdSessionLock()
    {
        lockFd = ::open((state / "session.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lockFd, 0);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_len = 1;
        ASSERT_EQ(::fcntl(lockFd, F_OFD_SETLK, &lock), 0) << std::strerror(errno);
    }

    test::TempFolder folder{"vardenne-entry-test"};
    const fs::path root = folder.path();
    fs::path state;
    int lockFd = -1;
};

TEST_F(EntryTest, CommandLine)
{
    const std::string smoke = "Quill launcher worker smoke passed\n";
    const std::string noWindow = "ERROR: cannot open the launcher window: no display (DISPLAY is not set); set DISPLAY "
                                 "to your X display, or start the launcher under xvfb-run -a to run it unseen\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // all of the standard output, or for help a part of it
        std::string err;  // a part of the standard error
    } cases[] = {
        {{"-h"}, 0, "Usage of Vardenne.exe:\n", ""},
        {{"--help"}, 0, "  --project-root string\n        Source or portable installation directory (default \"" +
                            root.string() + "\")\n", ""},
        {{"--worker-smoke"}, 0, smoke, ""},
        {{"-worker-smoke", "-project-root", root.string()}, 0, smoke, ""},
        {{"--worker-smoke=true", "--project-root=" + root.string(), "--state-dir", state.string()}, 0, smoke, ""},
        {{"--worker-smoke", "--python"}, 2, "",
         "option needs an argument: --python\nRun 'Vardenne.exe --help' for the options.\n"},
        {{"--worker-smoke=yes"}, 2, "", "invalid value \"yes\" for option --worker-smoke\n"},
        {{"--update-parent-pid=12x"}, 2, "", "invalid value \"12x\" for option --update-parent-pid\n"},
        {{"--bogus"}, 2, "", "option provided but not defined: --bogus\n"},
        {{"---worker-smoke"}, 2, "", "bad option syntax: ---worker-smoke\n"},
        {{"--worker-smoke", "stray"}, 2, "", "unexpected argument \"stray\"\n"},
        {{"--worker-smoke", "--", "stray"}, 2, "", "unexpected argument \"stray\"\n"},
        {{"--worker-smoke=false"}, 1, "", noWindow},
        // The start time of the launcher that the helper waits for is checked in helper mode only.
        {{"--worker-smoke", "--update-parent-clock=yesterday"}, 0, smoke, ""},
        {{"--update-helper", "--update-parent-clock", "yesterday"}, 1, "",
         "parsing time \"yesterday\" as RFC 3339 failed\n"},
        {{"--update-helper", "--update-parent-clock=2024-02-30T10:00:00Z"}, 1, "", "as RFC 3339 failed\n"},
        {{"--update-helper", "--update-action=upgrade", "--update-parent-pid", "-7", "--update-parent-clock",
          "2024-02-29T10:00:00.123456789+01:00", "--no-relaunch", "--confirm-restore=false"},
         1, "", "unsupported update action \"upgrade\"\n"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) {
            line += " " + a;
        }
        SCOPED_TRACE(line);
        const test::Ran r = run(root / "Vardenne.exe", c.args);
        EXPECT_EQ(r.status(), c.status) << r.err;
        if (c.status == 0 && c.out != smoke) {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("--worker-smoke\n"), std::string::npos) << "the whole list";
            EXPECT_EQ(r.out.find("Internal:"), std::string::npos) << "the update helper's options are not listed";
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.status == 2) {
            // One line for the mistake and one that says where the options are: not the list.
            EXPECT_NE(r.err.find("Run 'Vardenne.exe --help' for the options.\n"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("--project-root"), std::string::npos) << r.err;
        }
    }
}

TEST_F(EntryTest, SmokeTestFindsTheWorker)
{
    // A source installation: the script, run by the interpreter the command line names.
    fs::remove_all(root / "bin");
    test::Ran r = run(root / "Vardenne.exe", {"--worker-smoke"});
    EXPECT_EQ(r.status(), 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Vardenne worker is missing. Repair the portable installation.\n");

    fs::create_directories(root / "launcher");
    test::installWorker(VARDENNE_WORKER_SCRIPT, root / "launcher" / "vardenne_worker.py");
    r = run(root / "Vardenne.exe", {"--worker-smoke", "--python", VARDENNE_PYTHON});
    EXPECT_EQ(r.status(), 0) << r.err;
    EXPECT_EQ(r.out, "Quill launcher worker smoke passed\n");

    r = run(root / "Vardenne.exe", {"--worker-smoke", "--python", (root / "no-python").string()});
    EXPECT_EQ(r.status(), 1);
    EXPECT_EQ(r.err.rfind("cannot start Vardenne worker: ", 0), 0u) << r.err;

    // A worker that fails its first request.
    fs::create_directories(root / "bin");
    std::ofstream(root / "bin" / "vardenne-worker.exe") << "#!/bin/sh\nread request\necho 'no game here' >&2\nexit 3\n";
    fs::permissions(root / "bin" / "vardenne-worker.exe", fs::perms::owner_all);
    r = run(root / "Vardenne.exe", {"--worker-smoke"});
    EXPECT_EQ(r.status(), 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "exit status 3: no game here\n\n");
}

TEST_F(EntryTest, DirectPlayEndsWithTheSessionStatus)
{
    struct Case {
        const char* name;
        json session;
        int status;
    } cases[] = {
        {"game status", {{"command", {"sh", "-c", "exit 7"}}}, 7},
        {"stopped", {{"command", {"sh", "-c", "kill -TERM $$"}}}, 130},
        {"highest status", {{"command", {"true"}}, {"exit_code", 255}}, 255},
        {"status beyond a byte", {{"command", {"true"}}, {"exit_code", 256}}, 1},
        {"negative status", {{"command", {"true"}}, {"exit_code", -1}}, 1},
        {"worker dies before done", {{"command", {"sh", "-c", "kill -KILL $PPID"}}}, 1},
        // Lines longer than the launcher takes from the worker: the worker cuts them.
        {"a line of 3 MiB", {{"command", {"sh", "-c", "head -c 3145728 /dev/zero | tr '\\0' x; echo; exit 7"}}}, 7},
        {"a line of control characters",
         {{"command", {"sh", "-c", "head -c 400000 /dev/zero | tr '\\0' '\\1'; echo; exit 7"}}}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sessionFixture(state, c.session);
        const test::Ran r = run(root / "Play Vardenne.exe", {});
        EXPECT_EQ(r.status(), c.status) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(EntryTest, DirectPlayEndsWithItsOwnSessionsStatusNotAFoundGames)
{
    // The worker reports a game it found on the state folder, which ended with 9, before it
    // answers anything: that end is not the status of the session direct play starts.
    ::setenv("VARDENNE_WORKER_MISBEHAVE", "game-ended=9", 1);
    struct Unset {
        ~Unset() { ::unsetenv("VARDENNE_WORKER_MISBEHAVE"); }
    } unset;
    sessionFixture(state, {{"command", {"sh", "-c", "exit 7"}}});
    const test::Ran r = run(root / "Play Vardenne.exe", {});
    EXPECT_EQ(r.status(), 7) << r.err;
}

TEST_F(EntryTest, ProgramNameChoosesDirectPlay)
{
    sessionFixture(state, {{"command", {"sh", "-c", "exit 7"}}});
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool direct;
    } cases[] = {
        {"Play Vardenne.exe", {}, true},
        {"PLAY VARDENNE.EXE", {}, true},
        {"Play Vardenne.exe", {"--direct-play=false"}, false},
        {"Vardenne.exe", {"--direct-play"}, true},
        {"Play.exe", {}, false},
        {"Playground.exe", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path program = addProgram(c.name);
        const test::Ran r = run(program, c.args);
        EXPECT_EQ(r.status(), c.direct ? 7 : 1) << r.err;
        EXPECT_EQ(r.err.find("cannot open the launcher window") != std::string::npos, !c.direct) << r.err;
    }
}

// The game's output goes to the session log: the end of a direct play names it and repeats the
// game's own line that says why it failed.
TEST_F(EntryTest, DirectPlayNamesTheSessionLogAndTheReasonOfAFailure)
{
    const struct {
        const char* script;
        int status;
        std::string out, err;
    } cases[] = {
        {"echo 'Runtime: guest requested exit(0)'", 0, "The game ended with exit code 0; its output is in ", ""},
        {"echo 'ERROR: no display: DISPLAY is not set'; echo later; exit 1", 1, "",
         "ERROR: no display: DISPLAY is not set\nThe game ended with exit code 1; its output is in "},
        {"exit 3", 3, "", "The game ended with exit code 3; its output is in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        sessionFixture(state, {{"command", {"sh", "-c", c.script}}});
        const test::Ran r = run(root / "Play Vardenne.exe", {});
        EXPECT_EQ(r.status(), c.status) << r.err;
        const std::string& told = c.status == 0 ? r.out : r.err;
        EXPECT_EQ(told.rfind(c.status == 0 ? c.out : c.err, 0), 0u) << told;
        const std::string named = told.substr(told.find(" is in ") + 7, told.find('\n', told.find(" is in ")) -
                                                                            told.find(" is in ") - 7);
        EXPECT_EQ(fs::path(named).parent_path(), state / "logs") << told;
        EXPECT_TRUE(fs::is_regular_file(named)) << named;
    }
}

// The portable installation's user/vardenne moved to another drive and linked back: the
// launcher takes the folder the link leads to, once, at its start; the game runs there and is
// told that folder, and the session's log is written there.
TEST_F(EntryTest, APlayerStateFolderLinkedFromElsewhereIsTheFolderItLeadsTo)
{
    const fs::path elsewhere = root / "drive" / "vardenne";
    fs::create_directories(elsewhere.parent_path());
    fs::rename(state, elsewhere);
    fs::create_directory_symlink(elsewhere, state);
    sessionFixture(elsewhere, {{"command", {"sh", "-c", "pwd -P; echo \"$VARDENNE_STATE_DIR\""}}});
    const test::Ran r = run(root / "Play Vardenne.exe", {});
    EXPECT_EQ(r.status(), 0) << r.err;
    const std::string prefix = "The game ended with exit code 0; its output is in ";
    ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
    const fs::path log = r.out.substr(prefix.size(), r.out.size() - prefix.size() - 1);
    EXPECT_EQ(log.parent_path(), elsewhere / "logs");
    std::ifstream in(log);
    const std::string told((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(told, elsewhere.string() + "\n" + elsewhere.string() + "\n");
    EXPECT_TRUE(fs::is_symlink(state)) << "the link stays";
}

TEST_F(EntryTest, DirectPlayStoresTheGameFolder)
{
    sessionFixture(state, {{"command", {"sh", "-c", "exit 7"}}});
    for (const char* game : {"first", "second"}) {
        fs::create_directories(root / "games" / game / "sce_sys");
        std::ofstream(root / "games" / game / "sce_sys" / "param.sfo") << "PSF";
    }
    fs::create_directories(root / "games" / "empty");

    // A relative folder is taken from the working folder, as the state folder is.
    sessionFixture(root / "elsewhere", {{"command", {"sh", "-c", "exit 9"}}});
    test::Ran r = run(root / "Play Vardenne.exe", {"--game-dir", "games/first", "--state-dir=elsewhere"}, root);
    EXPECT_EQ(r.status(), 9) << r.err;
    std::ifstream in(root / "elsewhere" / "settings.json");
    ASSERT_TRUE(in);
    EXPECT_EQ(json::parse(in).at("game_dir"), (root / "games" / "first").string());

    // The state folder of a relative installation root is made absolute as well.
    r = run(root / "Vardenne.exe", {"--direct-play", "--project-root", root.filename().string(), "--game-dir",
                                    (root / "games" / "first/").string()},
            root.parent_path());
    EXPECT_EQ(r.status(), 7) << r.err;
    EXPECT_EQ(savedSettings().at("game_dir"), (root / "games" / "first").string());

    // A session that cannot start: the earlier folder is stored again and the window opens with
    // the reason, which the terminal is told as well.
    holdSessionLock();
    r = run(root / "Play Vardenne.exe", {"--game-dir", (root / "games" / "second").string()});
    EXPECT_EQ(r.status(), 1);
    EXPECT_NE(r.err.find("Direct play needs setup: Vardenne is already running or being prepared\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(savedSettings().at("game_dir"), (root / "games" / "first").string());

    // A folder the worker refuses is not stored, nor one that holds no game.
    for (const auto& [game, reason] : {std::pair{"missing", "game folder does not exist"},
                                       std::pair{"empty", "sce_sys/param.sfo is missing from the game folder"}}) {
        r = run(root / "Play Vardenne.exe", {"--game-dir", (root / "games" / game).string()});
        EXPECT_EQ(r.status(), 1);
        EXPECT_NE(r.err.find("Direct play needs setup: cannot use --game-dir " + (root / "games" / game).string() +
                             ": " + reason + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(savedSettings().at("game_dir"), (root / "games" / "first").string());
    }

    fs::remove_all(root / "bin");
    r = run(root / "Play Vardenne.exe", {});
    EXPECT_EQ(r.status(), 1);
    EXPECT_NE(r.err.find("Direct play needs setup: Vardenne worker is missing. Repair the portable installation.\n"),
              std::string::npos)
        << r.err;
}

}  // namespace
} // namespace entry_test
}  // namespace launcher
