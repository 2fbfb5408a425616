// The runtime program with its GPU half under a virtual X server: a game that spins in guest code
// gets its window, titled from its param.sfo, drawn on at any size, and closing the window ends
// the run with the closing line and exit code 0, the runtime's report kept in the GPU log file; a
// quit signal ends it the same way at any time. A video driver that cannot show the game's window,
// or a display that goes away during the start's check, ends the start in one line, before
// anything is written; a display that is only busy is waited for at each wait on it, and one that
// is gone, or silent for a minute, ends the start or the run; an output nobody reads any more
// never ends the run by a signal.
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

    // Resized again and again, as a player drags its corner: each size has its swapchain made
    // again, none of it a wait on the display that lasts.
    for (const auto& [width, height] : {std::pair{640, 360}, std::pair{320, 200}, std::pair{800, 450}}) {
        ASSERT_TRUE(ResizeWindowOf(child.pid, width, height));
        std::this_thread::sleep_for(300ms);
    }

    // The close button: the window thread ends the process while the game's main thread still
    // spins in guest code.
    ASSERT_TRUE(CloseWindow("Vardenne Window Test"));
    EXPECT_EQ(WaitExit(child), 0) << ReadFile(child.err);
    const std::string out = ReadFile(child.out);
    EXPECT_EQ(out.find("does not answer"), std::string::npos) << out;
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
        // Nobody's display: the suite's own fake displays take numbers from 2000 up while this runs
        // beside them (one of them once took 4321 and held its connection unanswered), and
        // xvfb-run -a takes them from 99 up.
        {{"DISPLAY=:1987", "WAYLAND_DISPLAY=wayland-0"}, "ERROR: cannot open display :1987\n"},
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

// The X requests at which a stand-in display stalls, by their major opcodes: each is where one of
// the run's waits on the display begins. The window's creation is the first to make a window; the
// swapchain's making is the first to ask for a window's tree, its remaking (the window resized) the
// first to ask for a window's attributes in play; every acquire asks for the window's geometry, and
// every present puts the frame's image.
namespace Request {
constexpr int CreateWindow = 1;
constexpr int GetWindowAttributes = 3;
constexpr int GetGeometry = 14;
constexpr int QueryTree = 15;
constexpr int PutImage = 72;
} // namespace Request

// A display that keeps the run waiting, at any of its waits: the start's check, the window's
// creation, the swapchain's making, its remaking after the window is resized, an acquire and a
// present. One that is only busy (another client holds a grab of its server, or its server is
// stopped a while) is waited for: the wait is named on the terminal once it has lasted 5 s, and
// again with the whole time it lasted when the display answers, and the run goes on. So does a run
// that is itself stopped during the start's check for longer than the limit: the wait counts the
// time the process runs. One whose server ends, stopped or not, at the check or in play, ends the
// start or the run as a display that closes, never said to answer again. One that takes
// connections but never answers them, or stalls for longer than a minute, ends the start in one
// line, or the run in order with the report, once it has not answered for a minute of the run's
// time: exit code 1, the line naming the display.
TEST(WindowBusy, EveryWaitOnTheDisplayIsNamedWithItsTimeAndEndsAtAMinute) {
    using Connection = FakeDisplay::Connection;
    const fs::path base = fs::temp_directory_path() / ("vardenne-window-busy-" + std::to_string(getpid()));
    fs::remove_all(base);
    const fs::path xdg = base / "xdg";
    fs::create_directories(xdg);
    fs::permissions(xdg, fs::perms::owner_all);
    // The display: a server of the test's own (Xvfb), or a stand-in whose connections behave as
    // planned, relayed to the test's display, which may stall from the run's start at a request.
    struct Stall {
        int request;
        std::chrono::milliseconds time;
    };
    struct Plan {
        bool own = false;
        std::vector<Connection> first;
        Connection then = Connection::Relay;
        std::optional<Stall> stall;
    };
    const Plan own{true, {}, Connection::Relay, {}};
    const auto stalls_at = [](int request, std::chrono::milliseconds time) {
        return Plan{false, {}, Connection::Relay, Stall{request, time}};
    };
    // When the test acts: once the display took the run's first connection, once the run has its
    // window and presents, or once the run names its wait.
    enum class Moment { Start, Play, Named };
    // What the run does: goes on (until the test ends it), refused at the start's check (one line,
    // nothing written), or ended (the line, then the report).
    enum class Outcome { Runs, Refused, Ended };
    struct Scene {
        OwnDisplay* own;
        FakeDisplay* fake;
        const Child& child;
        const std::string& waits;  // the line that names the wait
    };
    const auto stall_in_play = [](int request, std::chrono::milliseconds time) {
        return [request, time](Scene& scene) {
            scene.fake->StallAt(request, time);
            return true;
        };
    };
    const auto stall_at_a_resize = [](std::chrono::milliseconds time) {
        return [time](Scene& scene) {
            scene.fake->StallAt(Request::GetWindowAttributes, time);
            return ResizeWindowOf(scene.child.pid, 400, 240);
        };
    };
    const std::string not_answering = "ERROR: display %s does not answer\n";
    const std::string closed = "ERROR: the display closed\n";
    const struct {
        const char* what;
        Plan display;
        Moment moment;
        std::function<bool(Scene&)> act;
        Outcome outcome;
        std::string err;  // "%s" stands for the display's name
        std::optional<bool> named;  // whether the wait is named on the terminal (none: either)
        double least = 7.0;  // the least time it is said to have waited, when named and answered again
        std::chrono::seconds stopped{0};  // how long the test holds the run stopped (SIGSTOP)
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
         Outcome::Ended, closed, true},
        {"the server ended in play", own, Moment::Play,
         [](Scene& scene) {
             scene.own->End();
             return true;
         },
         Outcome::Ended, closed, false},
        {"a stall of 8 s at the start's check", stalls_at(FakeDisplay::SetUp, 8s), Moment::Start, nullptr,
         Outcome::Runs, "", true},
        {"a stall of 62 s at the start's check", stalls_at(FakeDisplay::SetUp, 62s), Moment::Start, nullptr,
         Outcome::Refused, not_answering, true},
        {"a stall of 8 s while the window is made", stalls_at(Request::CreateWindow, 8s), Moment::Start,
         nullptr, Outcome::Runs, "", true},
        {"a stall of 62 s while the window is made", stalls_at(Request::CreateWindow, 62s), Moment::Start,
         nullptr, Outcome::Ended, not_answering, true},
        {"a stall of 8 s while the swapchain is made", stalls_at(Request::QueryTree, 8s), Moment::Start,
         nullptr, Outcome::Runs, "", true},
        {"a stall of 62 s while the swapchain is made", stalls_at(Request::QueryTree, 62s), Moment::Start,
         nullptr, Outcome::Ended, not_answering, true},
        {"a stall of 8 s while the swapchain is made again after a resize", {}, Moment::Play,
         stall_at_a_resize(8s), Outcome::Runs, "", true},
        {"a stall of 62 s while the swapchain is made again after a resize", {}, Moment::Play,
         stall_at_a_resize(62s), Outcome::Ended, not_answering, true},
        {"a stall of 8 s at an acquire", {}, Moment::Play, stall_in_play(Request::GetGeometry, 8s),
         Outcome::Runs, "", true},
        {"a stall of 62 s at an acquire", {}, Moment::Play, stall_in_play(Request::GetGeometry, 62s),
         Outcome::Ended, not_answering, true},
        {"a stall of 8 s at a present", {}, Moment::Play, stall_in_play(Request::PutImage, 8s),
         Outcome::Runs, "", true},
        {"a stall of 62 s at a present", {}, Moment::Play, stall_in_play(Request::PutImage, 62s),
         Outcome::Ended, not_answering, true},
        // Its server hangs: nothing passes on any connection, new ones included.
        {"silent in play", {}, Moment::Play,
         [](Scene& scene) {
             scene.fake->Stall();
             return true;
         },
         Outcome::Ended, not_answering, true},
        {"the server ended while the start's check waits", stalls_at(FakeDisplay::SetUp, FakeDisplay::ForGood),
         Moment::Named,
         [](Scene& scene) {
             scene.fake->End();
             return true;
         },
         Outcome::Refused, closed, true},
        // Stopped for longer than the limit: the wait goes on, named once it has lasted 5 s of the
        // time the run ran, and answered then.
        {"the runtime stopped 62 s in the start's check", stalls_at(FakeDisplay::SetUp, FakeDisplay::ForGood),
         Moment::Start,
         [](Scene& scene) {
             kill(scene.child.pid, SIGSTOP);
             std::this_thread::sleep_for(62s);
             kill(scene.child.pid, SIGCONT);
             const bool named = WaitForOutput(scene.child, scene.waits);
             scene.fake->Release();
             return named;
         },
         Outcome::Runs, "", true, 5.0, 62s},
        {"silent", {false, {}, Connection::Silent}, Moment::Start, nullptr, Outcome::Refused, not_answering,
         true},
        // SDL's start makes two connections: the second one never answered.
        {"silent to SDL", {false, {Connection::Relay, Connection::Relay}, Connection::Silent}, Moment::Start,
         nullptr, Outcome::Refused, not_answering, true},
        {"silent once the check is over",
         {false, {Connection::Relay, Connection::Relay, Connection::Relay}, Connection::Silent}, Moment::Start,
         nullptr, Outcome::Ended, not_answering, true},
    };
    struct Run {
        std::unique_ptr<OwnDisplay> own;
        std::unique_ptr<FakeDisplay> fake;
        std::string name;
        std::string waits;
        fs::path user;
        Child child;
        bool moment = false;  // the moment came
        bool acted = false;   // and the test did what it does then
        int code = -1;
        std::chrono::steady_clock::time_point started_at{};
        std::chrono::steady_clock::time_point acting_at{};  // when the test began to act
        std::chrono::steady_clock::time_point named_at{};  // when its "does not answer" line was seen
        std::chrono::steady_clock::time_point answered_at{};  // when its "answers again" line was seen
        std::chrono::steady_clock::time_point ended_at{};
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
            if (c.display.stall) {
                run.fake->StallAt(c.display.stall->request, c.display.stall->time);
            }
            run.name = run.fake->Name();
            for (const std::string& variable : run.fake->Environment()) {
                env.push_back(variable);
            }
        }
        run.waits = "Window: display " + run.name + " does not answer; the run waits for it, up to 60 s\n";
        run.user = base / ("user" + std::to_string(runs.size()));
        run.started_at = std::chrono::steady_clock::now();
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
                    if (ended) {
                        run.ended_at = std::chrono::steady_clock::now();
                    }
                    std::this_thread::sleep_for(20ms);
                }
                return false;
            };
            switch (c.moment) {
            case Moment::Start: {
                const auto give_up = std::chrono::steady_clock::now() + 60s;
                while (!(run.moment = run.fake->Connections() > 0) && std::chrono::steady_clock::now() < give_up) {
                    std::this_thread::sleep_for(1ms);
                }
                break;
            }
            case Moment::Play:
                run.moment = wait_for(Ready, 120s);
                break;
            case Moment::Named:
                run.moment = wait_for(run.waits, 120s);
                break;
            }
            Scene scene{run.own.get(), run.fake.get(), run.child, run.waits};
            run.acting_at = std::chrono::steady_clock::now();
            run.acted = run.moment && (c.act == nullptr || c.act(scene));
            if (c.outcome == Outcome::Runs) {
                // The run goes on to present: it ends only at the quit request, in order.
                if (c.named == true && wait_for(run.waits, 120s)) {
                    run.named_at = std::chrono::steady_clock::now();
                }
                if (c.named == true && wait_for("Window: display " + run.name + " answers again after ", 120s)) {
                    run.answered_at = std::chrono::steady_clock::now();
                }
                if ((c.named != true || run.answered_at != std::chrono::steady_clock::time_point{}) &&
                    wait_for(Ready, 120s)) {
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
        EXPECT_TRUE(run.acted) << out << err;
        std::string expected_err = c.err;
        if (const auto at = expected_err.find("%s"); at != std::string::npos) {
            expected_err.replace(at, 2, run.name);
        }
        if (c.named.has_value()) {
            EXPECT_EQ(out.find(run.waits) != std::string::npos, *c.named) << out;
        }
        const std::string again = "Window: display " + run.name + " answers again after ";
        // A display that stalled and did not answer again ends the run a minute of its waiting
        // after the stall began, not sooner.
        const std::optional<std::chrono::steady_clock::time_point> stalled =
            run.fake != nullptr ? run.fake->StallBegan() : std::nullopt;
        if (c.display.stall && c.display.stall->time < FakeDisplay::ForGood) {
            EXPECT_TRUE(stalled.has_value()) << "the display never stalled";
        }
        if (stalled && expected_err.find(" does not answer") != std::string::npos) {
            EXPECT_GE(run.ended_at - *stalled, 55s) << out;
        }
        switch (c.outcome) {
        case Outcome::Runs:
            EXPECT_EQ(run.code, 0) << err;
            EXPECT_EQ(err, "");
            EXPECT_NE(out.find(Ready), std::string::npos) << out;
            EXPECT_NE(out.find("Runtime: SIGTERM (a quit request): the run ends as for a closed window\n"),
                      std::string::npos)
                << out;
            if (c.named == true) {
                const auto at = out.find(again, out.find(run.waits));
                EXPECT_NE(at, std::string::npos) << out;
                if (at != std::string::npos) {
                    // The whole time it waited, from the wait's start: at least about the 8 s the
                    // display was held, and never the time the run was stopped. What bounds it
                    // from above is what the test saw, not a margin for the machine's load: the
                    // run cannot have waited longer than it ran, from its start to the line, but
                    // for the one step of the watch (a tenth of a second) in which it was stopped,
                    // which the watch counts whole, and the rounding of the figure.
                    // From below: a busy machine may bring the run to the held display late, so
                    // the least is what followed the naming, which came once the wait had
                    // lasted 5 s: it went on at least until the display was let go, 8 s after
                    // it was held (an estimate that only falls the later the test saw the line).
                    const double seconds = std::stod(out.substr(at + again.size()));
                    const auto stopped = c.stopped > 0s ? c.stopped - 100ms : 0ms;
                    const std::chrono::duration<double> ran = run.answered_at - run.started_at - stopped;
                    const auto held_from = stalled ? *stalled : run.acting_at;
                    const std::chrono::duration<double> after_naming = held_from + 8s - run.named_at;
                    const double least = std::clamp(5.0 + after_naming.count() - 0.2, 5.0, c.least);
                    EXPECT_GE(seconds, least) << out;
                    EXPECT_LE(seconds, ran.count() + 0.05) << out;
                }
            }
            break;
        case Outcome::Refused:
            EXPECT_EQ(run.code, 1);
            EXPECT_EQ(err, expected_err);
            EXPECT_EQ(out, run.waits);
            EXPECT_FALSE(fs::exists(run.user)) << "the refused start wrote its user folder";
            break;
        case Outcome::Ended:
            EXPECT_EQ(run.code, 1);
            EXPECT_EQ(err, expected_err);
            EXPECT_EQ(out.find(again), std::string::npos) << out;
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
