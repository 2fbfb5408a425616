// The runtime program with its GPU half under a virtual X server: a game that spins in guest code
// gets its window, titled from its param.sfo, and closing the window ends the run with the
// closing line and exit code 0, the runtime's report kept in the GPU log file; a quit signal ends
// it the same way at any time. A video driver that cannot show the game's window, or a display
// that goes away during the start's check, ends the start in one line, before anything is
// written; a display that is only busy is waited for, at the start and in play, and one that is
// gone, or silent for a minute, ends the start or the run; an output nobody reads any more never
// ends the run by a signal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime_child.h"
// These two bring Xlib, whose macros would break the headers after them.
#include "fake_display.h"
#include "own_display.h"
#include "x11_windows.h"

namespace window_run_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace shim_test;

// The run has its window and its presenter, and presents.
constexpr const char* Ready = "GPU: window and Vulkan presenter ready\n";

TEST(WindowRun, GuestGetsItsWindowAndClosingItEndsTheRun) {
    const fs::path user = fs::temp_directory_path() / ("vardenne-window-user-" + std::to_string(getpid()));
    const Child child = Start({SPIN_BOOT, "--app0", SPIN_APP0, "--user", user.string()}, {});
    ASSERT_GT(child.pid, 0);
    const bool entered = WaitForOutput(child, "Entering original x86-64 code");
    if (!entered) {
        kill(child.pid, SIGKILL);
    }
    ASSERT_TRUE(entered) << ReadFile(child.out) << ReadFile(child.err);
    const std::string started = ReadFile(child.out);
    EXPECT_NE(started.find("GPU: window and Vulkan presenter ready\n"), std::string::npos) << started;
    EXPECT_NE(started.find("Window: Windowed\n"), std::string::npos) << started;

    // The title is param.sfo's TITLE.
    std::vector<std::string> titles;
    for (const TopWindow& window : TopWindows()) {
        titles.push_back(window.title);
    }
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Vardenne Window Test"), titles.end())
        << "windows: " << ::testing::PrintToString(titles);

    // The close button: the window thread ends the process while the game's main thread still
    // spins in guest code.
    ASSERT_TRUE(CloseWindow("Vardenne Window Test"));
    EXPECT_EQ(WaitExit(child), 0) << ReadFile(child.err);
    const std::string out = ReadFile(child.out);
    const auto closing =
        out.find("Window: closed by user (close button, Alt+F4 or a system quit request)\n");
    ASSERT_NE(closing, std::string::npos) << out;
    // The runtime's report follows the closing line: in the GPU log file, which the terminal's
    // one line names.
    const fs::path log = user / "log" / "gpu.log";
    const std::string summary = "Runtime: the run's report (threads, locks, memory, audio, pad, save "
                                "data, files) is in ";
    const auto named = out.find(summary, closing);
    ASSERT_NE(named, std::string::npos) << out;
    const auto path_at = named + summary.size();
    EXPECT_TRUE(fs::equivalent(out.substr(path_at, out.find('\n', path_at) - path_at), log)) << out;
    EXPECT_EQ(out.find("Runtime: guest threads created="), std::string::npos) << out;
    EXPECT_EQ(out.find("Runtime: CPU time by thread"), std::string::npos) << out;
    const std::string details = ReadFile(log);
    const auto report = details.find("The runtime's report:\nRuntime: _init_env=");
    EXPECT_NE(report, std::string::npos) << details;
    EXPECT_NE(details.find("Runtime: guest threads created=", report), std::string::npos) << details;
    EXPECT_NE(details.find("Runtime: CPU time by thread", report), std::string::npos) << details;
    EXPECT_NE(details.find("GPU: the game's SDK 0x05050031, "), std::string::npos) << details;
    fs::remove_all(user);
}

// SDL takes its video driver from SDL_VIDEODRIVER (names in any case, a list tried in turn). One
// that cannot show the game's Vulkan window, or that SDL does not have, ends the start at once
// in one line naming it: exit code 1, nothing printed before, nothing written. So does a missing
// or unanswering X display, whatever WAYLAND_DISPLAY says. The X11 driver, however named, runs.
TEST(WindowRun, AVideoDriverThatCannotShowTheGameEndsTheStartInOneLine) {
    const fs::path base = fs::temp_directory_path() / ("vardenne-window-driver-" + std::to_string(getpid()));
    fs::remove_all(base);
    // Wayland's client library wants a private runtime folder, as the runtime does wherever it
    // opens a window.
    const fs::path xdg = base / "xdg";
    fs::create_directories(xdg);
    fs::permissions(xdg, fs::perms::owner_all);
    const fs::path user = base / "user";
    const std::string long_name(5000, 'a');
    const std::string cannot = "' cannot show a Vulkan window\n";
    const std::string not_set = "ERROR: no display: DISPLAY is not set; set it to your X display, or start the "
                                "game under xvfb-run -a to run it unseen\n";
    const std::string absent = "' is not available here\n";
    const struct {
        std::vector<std::string> env;
        std::string err; // the whole of standard error, or its start when `prefix`
        bool prefix = false;
    } refused[] = {
        {{"SDL_VIDEODRIVER=offscreen"}, "ERROR: SDL video driver 'offscreen" + cannot},
        {{"SDL_VIDEODRIVER=dummy"}, "ERROR: SDL video driver 'dummy" + cannot},
        {{"SDL_VIDEODRIVER=OffScreen"}, "ERROR: SDL video driver 'offscreen" + cannot},
        {{"SDL_VIDEODRIVER=offscreen,x11"}, "ERROR: SDL video driver 'offscreen" + cannot},
        {{"SDL_VIDEODRIVER=wayland"}, "ERROR: SDL video driver 'wayland" + absent},
        {{"SDL_VIDEODRIVER=bogus"}, "ERROR: SDL video driver 'bogus" + absent},
        {{"SDL_VIDEODRIVER=x11 "}, "ERROR: SDL video driver 'x11 " + absent},
        {{"SDL_VIDEODRIVER=\x1b[2Jx11"}, "ERROR: SDL video driver '\\x1b[2Jx11" + absent},
        {{"SDL_VIDEODRIVER=" + long_name},
         "ERROR: SDL video driver '" + long_name.substr(0, 64) + "..." + absent},
        // Available only where a DRM device may be opened; never a window for the game.
        {{"SDL_VIDEODRIVER=KMSDRM"}, "ERROR: SDL video driver 'KMSDRM' ", true},
        {{"DISPLAY=", "WAYLAND_DISPLAY=wayland-0"}, not_set},
        {{"DISPLAY=:4321", "WAYLAND_DISPLAY=wayland-0"}, "ERROR: cannot open display :4321\n"},
        {{"DISPLAY=", "SDL_VIDEODRIVER=offscreen"}, not_set},
        // The window's driver is right, but SDL cannot load the Vulkan library it is told to.
        {{"SDL_VULKAN_LIBRARY=/nonexistent/libvulkan.so.1"}, "ERROR: SDL cannot load the Vulkan library: ", true},
        {{"SDL_VULKAN_LIBRARY=/nonexistent/a\nb\x1b[2J"}, "ERROR: SDL cannot load the Vulkan library: ", true},
    };
    for (const auto& c : refused) {
        std::vector<std::string> env = c.env;
        env.push_back("XDG_RUNTIME_DIR=" + xdg.string());
        SCOPED_TRACE(::testing::PrintToString(c.env));
        const Child child = Start({SPIN_BOOT, "--app0", SPIN_APP0, "--user", user.string()}, env);
        ASSERT_GT(child.pid, 0);
        EXPECT_EQ(WaitExit(child), 1);
        const std::string err = ReadFile(child.err);
        if (c.prefix) {
            EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        } else {
            EXPECT_EQ(err, c.err);
        }
        EXPECT_EQ(ReadFile(child.out), "");
        EXPECT_FALSE(fs::exists(user)) << "the refused start wrote its user folder";
    }

    for (const char* driver : {"X11", "wayland,x11", ""}) {
        SCOPED_TRACE(std::string{"SDL_VIDEODRIVER="} + driver);
        const Child child = Start({SPIN_BOOT, "--app0", SPIN_APP0, "--user", user.string()},
                                  {std::string{"SDL_VIDEODRIVER="} + driver, "XDG_RUNTIME_DIR=" + xdg.string()});
        ASSERT_GT(child.pid, 0);
        const bool entered = WaitForOutput(child, "Entering original x86-64 code");
        if (!entered) {
            kill(child.pid, SIGKILL);
        }
        EXPECT_TRUE(entered) << ReadFile(child.out) << ReadFile(child.err);
        kill(child.pid, SIGTERM);
        EXPECT_EQ(WaitExit(child), 0) << ReadFile(child.err);
    }
    fs::remove_all(base);
}

// Whether the process has a handler of its own for the signal (its start has set them).
bool Catches(pid_t pid, int signal) {
    std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0) {
            return ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) != 0;
        }
    }
    return false;
}

// A quit signal (the terminal closing, Ctrl+C, Ctrl+\, a system quit request) ends the run as a
// closed window does, at any moment: one that came before the runtime could take it (blocked
// when it started, sent at once), one sent as soon as the runtime takes them (before its
// libraries start), while the game runs, and while another end is under way: one line naming it,
// the report, exit code 0; never the end of the process by the signal itself.
TEST(WindowRun, AQuitSignalEndsTheRunAsAClosedWindowAtAnyMoment) {
    const fs::path base = fs::temp_directory_path() / ("vardenne-window-quit-" + std::to_string(getpid()));
    const struct {
        int signal;
        const char* line;
    } signals[] = {
        {SIGHUP, "Runtime: SIGHUP (the terminal closed): the run ends as for a closed window\n"},
        {SIGINT, "Runtime: SIGINT (Ctrl+C): the run ends as for a closed window\n"},
        {SIGQUIT, "Runtime: SIGQUIT (Ctrl+\\): the run ends as for a closed window\n"},
        {SIGTERM, "Runtime: SIGTERM (a quit request): the run ends as for a closed window\n"},
    };
    enum class Moment { Pending, Start, Play, End };
    const char* const moments[] = {"pending at the first instant", "at the start", "in play", "at the end"};
    for (const Moment moment : {Moment::Pending, Moment::Start, Moment::Play, Moment::End}) {
        for (const auto& c : signals) {
            SCOPED_TRACE(std::string{c.line} + moments[static_cast<int>(moment)]);
            fs::remove_all(base);
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, c.signal);
            const Child child = Start({SPIN_BOOT, "--app0", SPIN_APP0, "--user", (base / "user").string()}, {}, {},
                                      moment == Moment::Pending ? &blocked : nullptr);
            ASSERT_GT(child.pid, 0);
            int status = 0;
            bool gone = false;
            if (moment == Moment::Pending) {
                // Lost for good when the runtime never lets it through: the run goes on to its window.
                ASSERT_EQ(kill(child.pid, c.signal), 0);
                const auto give_up = std::chrono::steady_clock::now() + 120s;
                while (!gone && ReadFile(child.out).find(Ready) == std::string::npos &&
                       std::chrono::steady_clock::now() < give_up) {
                    gone = waitpid(child.pid, &status, WNOHANG) == child.pid;
                    std::this_thread::sleep_for(5ms);
                }
                if (!gone) {
                    kill(child.pid, SIGKILL);
                    waitpid(child.pid, &status, 0);
                }
                ASSERT_TRUE(gone) << "the run went on: " << ReadFile(child.out);
            } else if (moment == Moment::Start) {
                const auto give_up = std::chrono::steady_clock::now() + 60s;
                while (!Catches(child.pid, c.signal) && std::chrono::steady_clock::now() < give_up) {
                    std::this_thread::sleep_for(1ms);
                }
            } else {
                const bool entered = WaitForOutput(child, "Entering original x86-64 code");
                EXPECT_TRUE(entered) << ReadFile(child.err);
            }
            if (moment == Moment::End) {
                // Another quit request first: this one comes while that end runs.
                ASSERT_EQ(kill(child.pid, c.signal == SIGTERM ? SIGHUP : SIGTERM), 0);
            }
            if (!gone) {
                ASSERT_EQ(kill(child.pid, c.signal), 0);
                ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
            }
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "") << ReadFile(child.err);
            const std::string out = ReadFile(child.out);
            // One end, whichever request came first.
            const std::string ends = ": the run ends as for a closed window\n";
            const auto ended = out.find(ends);
            ASSERT_NE(ended, std::string::npos) << out;
            EXPECT_EQ(out.find(ends, ended + 1), std::string::npos) << out;
            if (moment != Moment::End) {
                EXPECT_NE(out.find(c.line), std::string::npos) << out;
            }
            // The report comes after that line, in the GPU log file once it exists, which the
            // terminal names. A run that ends before the game's code started has nothing to
            // report: one line says so, never a report of zeros.
            const std::string nothing = "Runtime: nothing ran: the run ended before the game's code started\n";
            const bool said_nothing = out.find(nothing, ended) != std::string::npos;
            const bool reported = out.find("Runtime: the run's report", ended) != std::string::npos;
            if (moment == Moment::Pending) {
                EXPECT_TRUE(said_nothing) << out;
            } else if (moment == Moment::Start) {
                EXPECT_TRUE(said_nothing || reported) << out;
            } else {
                EXPECT_TRUE(reported) << out;
            }
            EXPECT_EQ(out.find("Runtime: _init_env="), std::string::npos) << out;
        }
    }
    fs::remove_all(base);
}

// A run started under nohup (SIGHUP ignored) outlives its terminal: a SIGHUP, with the window up
// or before the runtime's libraries start, changes nothing; the next quit request ends the run as
// usual.
TEST(WindowRun, ARunStartedUnderNohupKeepsSIGHUPIgnored) {
    const fs::path base = fs::temp_directory_path() / ("vardenne-window-nohup-" + std::to_string(getpid()));
    for (const bool in_play : {false, true}) {
        SCOPED_TRACE(in_play ? "with its window" : "at the start");
        fs::remove_all(base);
        const Child child = Start({VARDENNE_RUNTIME_PATH, SPIN_BOOT, "--app0", SPIN_APP0, "--user", (base / "user").string()},
                                  {}, {}, nullptr, NOHUP);
        ASSERT_GT(child.pid, 0);
        if (in_play) {
            const bool entered = WaitForOutput(child, Ready);
            ASSERT_TRUE(entered) << ReadFile(child.err);
        } else {
            // nohup has run the runtime once the runtime takes its quit requests.
            const auto give_up = std::chrono::steady_clock::now() + 60s;
            while (!Catches(child.pid, SIGTERM) && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(1ms);
            }
        }
        // In this order, the SIGHUP is taken first wherever it is taken at all.
        ASSERT_EQ(kill(child.pid, SIGHUP), 0);
        ASSERT_EQ(kill(child.pid, SIGTERM), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "") << ReadFile(child.err);
        const std::string out = ReadFile(child.out);
        EXPECT_NE(out.find("Runtime: SIGTERM (a quit request): the run ends as for a closed window\n"), std::string::npos)
            << out;
        EXPECT_EQ(out.find("SIGHUP"), std::string::npos) << out;
    }
    fs::remove_all(base);
}

// A run started with nearly every file descriptor it may have already open (passed on by the
// program that started it) ends the start in one line that says so, before anything is written,
// rather than failing at its display as if that were the fault. Where the limit may be raised,
// the run raises it and starts.
TEST(WindowRun, ARunStartedWithoutDescriptorsToSpareSaysSo) {
    const fs::path base = fs::temp_directory_path() / ("vardenne-window-descriptors-" + std::to_string(getpid()));
    constexpr int Passed = 240;
    std::vector<int> passed;
    for (int i = 0; i < Passed; ++i) {
        passed.push_back(open("/dev/null", O_RDONLY));
        ASSERT_GE(passed.back(), 0);
    }
    const struct {
        const char* limit;  // soft:hard
        bool runs;
    } cases[] = {{"256:256", false}, {"256:4096", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        fs::remove_all(base);
        const Child child = Start({std::string{"--nofile="} + c.limit, VARDENNE_RUNTIME_PATH, SPIN_BOOT, "--app0",
                                   SPIN_APP0, "--user", (base / "user").string()},
                                  {}, {}, nullptr, PRLIMIT);
        ASSERT_GT(child.pid, 0);
        if (c.runs) {
            const bool entered = WaitForOutput(child, Ready);
            if (!entered) {
                kill(child.pid, SIGKILL);
            }
            EXPECT_TRUE(entered) << ReadFile(child.out) << ReadFile(child.err);
            kill(child.pid, SIGTERM);
            EXPECT_EQ(WaitExit(child), 0) << ReadFile(child.err);
            continue;
        }
        EXPECT_EQ(WaitExit(child), 1);
        const std::string err = ReadFile(child.err);
        // "... starts with N open (P passed on by the program that started it, O its own), ...": the
        // descriptors passed on (ours and the standard streams) told from the few the runtime
        // opened itself by then.
        long open = -1, passed = -1, own = -1;
        char rest[256] = "";
        EXPECT_EQ(std::sscanf(err.c_str(),
                              "ERROR: too few file descriptors free: the run starts with %ld open (%ld passed on by "
                              "the program that started it, %ld its own), of the 256 it may have; %255[^\n]",
                              &open, &passed, &own, rest),
                  4)
            << err;
        EXPECT_EQ(std::string{rest}, "it needs 64 free: raise the limit (ulimit -n), or start it with fewer open");
        EXPECT_EQ(open, passed + own) << err;
        EXPECT_GE(passed, Passed + 3) << err;
        EXPECT_GE(own, 1) << err;
        EXPECT_LE(own, 8) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(ReadFile(child.out), "");
        EXPECT_FALSE(fs::exists(base / "user")) << "the refused start wrote its user folder";
    }
    for (const int fd : passed) {
        close(fd);
    }
    fs::remove_all(base);
}

// The start's check of the display, against a display that misbehaves at a chosen moment. One that
// goes away while it is checked (its connection cut as soon as it is made, or under SDL's start,
// or every connection refused after the first) ends the start in one line: exit code 1, nothing
// printed before, nothing written. A display that answers, slowly or after refusing one of SDL's
// connections, is never refused: the run starts. (One that does not answer is waited for: the
// table of busy and silent displays below.)
TEST(WindowRun, ADisplayThatDoesNotAnswerOrGoesAwayEndsTheStartInOneLine) {
    using Connection = FakeDisplay::Connection;
    const fs::path base = fs::temp_directory_path() / ("vardenne-window-display-" + std::to_string(getpid()));
    fs::remove_all(base);
    // SDL goes on to its Wayland driver when X11 fails, whose client library wants a private
    // runtime folder, as the runtime does wherever it opens a window.
    const fs::path xdg = base / "xdg";
    fs::create_directories(xdg);
    fs::permissions(xdg, fs::perms::owner_all);
    // What the run does: refused at the check (one line, nothing written), or started.
    enum class Outcome { Refused, Runs };
    const struct {
        const char* what;
        std::vector<Connection> first;
        Connection then;
        Outcome outcome;
        std::string err;  // "%s" stands for the display's name
    } cases[] = {
        {"cut after its set-up", {Connection::CloseAfterSetup}, Connection::Relay, Outcome::Refused,
         "ERROR: the display closed\n"},
        {"cut under SDL's start", {Connection::Relay, Connection::CloseAfterSetup}, Connection::Refuse,
         Outcome::Refused, "ERROR: the display closed\n"},
        {"gone under SDL's start", {Connection::Relay}, Connection::Refuse, Outcome::Refused,
         "ERROR: cannot open display %s\n"},
        {"SDL's first connection refused", {Connection::Relay, Connection::Refuse}, Connection::Relay,
         Outcome::Runs, ""},
        {"slow", {}, Connection::SlowSetup, Outcome::Runs, ""},
    };
    struct Run {
        std::unique_ptr<FakeDisplay> display;
        fs::path user;
        Child child;
    };
    std::vector<Run> runs;
    for (const auto& c : cases) {
        Run run{std::make_unique<FakeDisplay>(c.first, c.then, 1500ms), base / ("user" + std::to_string(runs.size())), {}};
        ASSERT_TRUE(run.display->Ready()) << run.display->Problem();
        std::vector<std::string> env = run.display->Environment();
        env.push_back("XDG_RUNTIME_DIR=" + xdg.string());
        run.child = Start({SPIN_BOOT, "--app0", SPIN_APP0, "--user", run.user.string()}, env);
        ASSERT_GT(run.child.pid, 0);
        runs.push_back(std::move(run));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& c = cases[i];
        const Run& run = runs[i];
        SCOPED_TRACE(c.what);
        if (c.outcome == Outcome::Runs) {
            const bool entered = WaitForOutput(run.child, "Entering original x86-64 code");
            if (!entered) {
                kill(run.child.pid, SIGKILL);
            }
            EXPECT_TRUE(entered) << ReadFile(run.child.out) << ReadFile(run.child.err);
            kill(run.child.pid, SIGTERM);
            EXPECT_EQ(WaitExit(run.child), 0) << ReadFile(run.child.err);
            continue;
        }
        EXPECT_EQ(WaitExit(run.child), 1);
        std::string err = c.err;
        if (const auto at = err.find("%s"); at != std::string::npos) {
            err.replace(at, 2, run.display->Name());
        }
        EXPECT_EQ(ReadFile(run.child.err), err);
        EXPECT_EQ(ReadFile(run.child.out), "");
        EXPECT_FALSE(fs::exists(run.user)) << "the refused start wrote its user folder";
    }
    fs::remove_all(base);
}

// Holds a grab of the X server of `display` for `time`, as a window manager does while it draws
// the outline of a window being moved: the server takes no other client's requests meanwhile.
bool GrabServer(const std::string& display, std::chrono::milliseconds time) {
    Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr) {
        return false;
    }
    XGrabServer(connection);
    XSync(connection, False);
    std::this_thread::sleep_for(time);
    XUngrabServer(connection);
    XCloseDisplay(connection);
    return true;
}

// A display that keeps the run waiting, at the start or in play. One that is only busy (another
// client holds a grab of its server, or its server is stopped a while) is waited for: the wait is
// named on the terminal once it lasts, and again when the display answers, and the run goes on.
// So does a run that is itself stopped during the start's check: the check counts the time the
// process runs. One whose server ends, stopped or not, ends the run as a display that closes. One
// that takes connections but never answers them, at the start, under SDL's start, once the check
// is over or in play, ends the start in one line, or the run in order with the report, once it
// has not answered for a minute of the run's time: exit code 1, the line naming the display.
TEST(WindowRun, ABusyDisplayIsWaitedForAndOneThatIsGoneOrSilentEndsTheRun) {
    using Connection = FakeDisplay::Connection;
    const fs::path base = fs::temp_directory_path() / ("vardenne-window-busy-" + std::to_string(getpid()));
    fs::remove_all(base);
    const fs::path xdg = base / "xdg";
    fs::create_directories(xdg);
    fs::permissions(xdg, fs::perms::owner_all);
    // The display: a server of the test's own (Xvfb), or a stand-in whose connections behave as
    // planned, relayed to the test's display.
    struct Plan {
        bool own = false;
        std::vector<Connection> first;
        Connection then = Connection::Relay;
    };
    const Plan own{true, {}, Connection::Relay};
    // When the test acts: once the display took the run's first connection, or once the run has
    // its window and presents.
    enum class Moment { Start, Play };
    // What the run does: goes on (until the test ends it), refused at the start's check (one line,
    // nothing written), or ended (the line, then the report).
    enum class Outcome { Runs, Refused, Ended };
    struct Scene {
        OwnDisplay* own;
        FakeDisplay* fake;
        pid_t runtime;
    };
    using namespace std::chrono_literals;
    const struct {
        const char* what;
        Plan display;
        Moment moment;
        std::function<bool(Scene&)> act;
        Outcome outcome;
        std::string err;  // "%s" stands for the display's name
        std::optional<bool> named;  // whether the wait is named on the terminal (none: either)
    } cases[] = {
        {"a grab of 8 s in play", own, Moment::Play,
         [](Scene& scene) { return GrabServer(scene.own->Name(), 8s); }, Outcome::Runs, "", true},
        {"the server stopped 8 s in play", own, Moment::Play,
         [](Scene& scene) {
             scene.own->Stop();
             std::this_thread::sleep_for(8s);
             scene.own->Resume();
             return true;
         },
         Outcome::Runs, "", true},
        {"the server stopped in play, then ended", own, Moment::Play,
         [](Scene& scene) {
             scene.own->Stop();
             std::this_thread::sleep_for(8s);
             scene.own->End();
             return true;
         },
         Outcome::Ended, "ERROR: the display closed\n", true},
        {"the server ended in play", own, Moment::Play,
         [](Scene& scene) {
             scene.own->End();
             return true;
         },
         Outcome::Ended, "ERROR: the display closed\n", false},
        // The display's answer to the check's first connection is held back, so that the stop
        // comes while the check waits for it.
        {"the runtime stopped 11 s in the start's check", {false, {Connection::SlowSetup}, Connection::Relay},
         Moment::Start,
         [](Scene& scene) {
             kill(scene.runtime, SIGSTOP);
             std::this_thread::sleep_for(11s);
             kill(scene.runtime, SIGCONT);
             return true;
         },
         // Named or not as the machine's load has the check take its time; never ended.
         Outcome::Runs, "", std::nullopt},
        {"silent", {false, {}, Connection::Silent}, Moment::Start, nullptr, Outcome::Refused,
         "ERROR: display %s does not answer\n", true},
        // SDL's start makes two connections: the second one never answered.
        {"silent to SDL", {false, {Connection::Relay, Connection::Relay}, Connection::Silent}, Moment::Start,
         nullptr, Outcome::Refused, "ERROR: display %s does not answer\n", true},
        {"silent once the check is over",
         {false, {Connection::Relay, Connection::Relay, Connection::Relay}, Connection::Silent}, Moment::Start,
         nullptr, Outcome::Ended, "ERROR: display %s does not answer\n", true},
        // Its server hangs: nothing passes on any connection, new ones included.
        {"silent in play", {false, {}, Connection::Relay}, Moment::Play,
         [](Scene& scene) {
             scene.fake->Stall();
             return true;
         },
         Outcome::Ended, "ERROR: display %s does not answer\n", true},
    };
    struct Run {
        std::unique_ptr<OwnDisplay> own;
        std::unique_ptr<FakeDisplay> fake;
        std::string name;
        fs::path user;
        Child child;
        bool moment = false;  // the moment came
        bool acted = false;   // and the test did what it does then
        int code = -1;
    };
    std::vector<Run> runs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Run run;
        std::vector<std::string> env{"XDG_RUNTIME_DIR=" + xdg.string()};
        if (c.display.own) {
            run.own = std::make_unique<OwnDisplay>("640x360");
            ASSERT_FALSE(run.own->Name().empty()) << "Xvfb did not start";
            run.name = run.own->Name();
            env.push_back("DISPLAY=" + run.name);
        } else {
            run.fake = std::make_unique<FakeDisplay>(c.display.first, c.display.then, 1500ms);
            ASSERT_TRUE(run.fake->Ready()) << run.fake->Problem();
            run.name = run.fake->Name();
            for (const std::string& variable : run.fake->Environment()) {
                env.push_back(variable);
            }
        }
        run.user = base / ("user" + std::to_string(runs.size()));
        run.child = Start({SPIN_BOOT, "--app0", SPIN_APP0, "--user", run.user.string()}, env);
        ASSERT_GT(run.child.pid, 0);
        runs.push_back(std::move(run));
    }
    // All at once, a thread each: the waits for a display that never answers take their minute
    // together.
    std::vector<std::thread> scenes;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        scenes.emplace_back([&c = cases[i], &run = runs[i]] {
            int status = 0;
            bool ended = false;
            // Until the run's output holds `text` (none: until it ends) or the run ended, its
            // status kept; the limit only keeps a run that waits for good from holding up the suite.
            const auto wait_for = [&run, &status, &ended](const std::string& text, std::chrono::seconds limit) {
                const auto give_up = std::chrono::steady_clock::now() + limit;
                while (!ended && std::chrono::steady_clock::now() < give_up) {
                    if (!text.empty() && ReadFile(run.child.out).find(text) != std::string::npos) {
                        return true;
                    }
                    ended = waitpid(run.child.pid, &status, WNOHANG) == run.child.pid;
                    std::this_thread::sleep_for(20ms);
                }
                return false;
            };
            if (c.moment == Moment::Play) {
                run.moment = wait_for(Ready, 120s);
            } else {
                const auto give_up = std::chrono::steady_clock::now() + 60s;
                while (!(run.moment = run.fake->Connections() > 0) && std::chrono::steady_clock::now() < give_up) {
                    std::this_thread::sleep_for(1ms);
                }
            }
            Scene scene{run.own.get(), run.fake.get(), run.child.pid};
            run.acted = run.moment && (c.act == nullptr || c.act(scene));
            if (c.outcome == Outcome::Runs) {
                // The run goes on: it ends only at the quit request, in order.
                if (wait_for(c.named == true ? "Window: display " + run.name + " answers again after " : Ready, 120s)) {
                    kill(run.child.pid, SIGTERM);
                }
            }
            wait_for("", 150s);
            if (!ended) {
                kill(run.child.pid, SIGKILL);
                waitpid(run.child.pid, &status, 0);
            }
            run.code = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        });
    }
    for (std::thread& scene : scenes) {
        scene.join();
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& c = cases[i];
        const Run& run = runs[i];
        SCOPED_TRACE(c.what);
        const std::string out = ReadFile(run.child.out);
        const std::string err = ReadFile(run.child.err);
        EXPECT_TRUE(run.moment) << out << err;
        EXPECT_TRUE(run.acted);
        std::string expected_err = c.err;
        if (const auto at = expected_err.find("%s"); at != std::string::npos) {
            expected_err.replace(at, 2, run.name);
        }
        const std::string waits = "Window: display " + run.name + " does not answer; the run waits for it, up to 60 s\n";
        if (c.named.has_value()) {
            EXPECT_EQ(out.find(waits) != std::string::npos, *c.named) << out;
        }
        switch (c.outcome) {
        case Outcome::Runs:
            EXPECT_EQ(run.code, 0) << err;
            EXPECT_EQ(err, "");
            EXPECT_NE(out.find("Runtime: SIGTERM (a quit request): the run ends as for a closed window\n"),
                      std::string::npos)
                << out;
            if (c.named == true) {
                const std::string again = "Window: display " + run.name + " answers again after ";
                const auto at = out.find(again, out.find(waits));
                EXPECT_NE(at, std::string::npos) << out;
                if (at != std::string::npos) {
                    // The time it waited, from the presenter's first wait: at most the 8 s the
                    // display was held (and a step of the watch), at least the 5 s before it was
                    // named.
                    const double seconds = std::stod(out.substr(at + again.size()));
                    EXPECT_GE(seconds, 5.0) << out;
                    EXPECT_LE(seconds, 10.0) << out;
                }
            }
            break;
        case Outcome::Refused:
            EXPECT_EQ(run.code, 1);
            EXPECT_EQ(err, expected_err);
            EXPECT_EQ(out, waits);
            EXPECT_FALSE(fs::exists(run.user)) << "the refused start wrote its user folder";
            break;
        case Outcome::Ended:
            EXPECT_EQ(run.code, 1);
            EXPECT_EQ(err, expected_err);
            EXPECT_NE(out.find("Runtime: the run's report"), std::string::npos) << out;
            break;
        }
    }
    fs::remove_all(base);
}

// Writes that nobody reads any more (an output pipe whose reader went away, the X connection of a
// display that ended) fail with an error instead of ending the process by SIGPIPE, also when the
// runtime was started with the signal's default action, as the launcher starts its children.
TEST(WindowRun, AnOutputNobodyReadsNeverEndsTheRunBySignal) {
    const fs::path user = fs::temp_directory_path() / ("vardenne-window-pipe-" + std::to_string(getpid()));
    fs::remove_all(user);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    close(out[0]); // nobody reads the runtime's standard output
    const std::string err_path = user.string() + ".err";
    const pid_t pid = runtime::test::spawn_program(VARDENNE_RUNTIME_PATH,
                                                   {SPIN_BOOT, "--app0", SPIN_APP0, "--user", user.string()},
                                                   {}, "", err_path, {}, out[1]);
    close(out[1]);
    ASSERT_GT(pid, 0);

    // The run gets its window (every line printed on the way failed unseen); the GPU log file
    // says so. (Asking the X server itself meanwhile could make the run's own connection fail:
    // the virtual server refuses some of the connections that are made at the same moment.)
    const fs::path log = user / "log" / "gpu.log";
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    bool shown = false;
    int status = 0;
    while (!shown && std::chrono::steady_clock::now() < give_up && waitpid(pid, &status, WNOHANG) == 0) {
        shown = ReadFile(log).find("WindowSDL: Window ") != std::string::npos;
        std::this_thread::sleep_for(50ms);
    }
    if (shown) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    } else if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(shown) << ReadFile(err_path);
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << ReadFile(err_path);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(err_path);
    fs::remove(err_path);
    fs::remove_all(user);
}

} // namespace
} // namespace window_run_test
