// The launcher's window under Xvfb, with the tests' page built in and the App on the stand-in
// worker: the page's calls reach the worker, worker events reach the page, the music loads, the
// view refuses to leave its origin, closing during a session keeps the window, and WebKit's
// snapshot of the window is saved as launcher_window.png; a call under way when the window closes
// is answered before the window's run ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app.h"
#include "internal/base/tests/test_support.h"
#include "ui_window.h"

namespace launcher {

PageFiles testPage();

namespace window_test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The page's answer to a script, as JSON; null when the script failed.
json run(WindowControl& window, const std::string& body)
{
    auto [text, err] = window.evaluate(body);
    EXPECT_FALSE(err) << body << ": " << err.message();
    return err ? json() : json::parse(text, nullptr, false);
}

// Runs the script until it answers true, for at most `limit`.
bool until(WindowControl& window, const std::string& body, std::chrono::seconds limit = 30s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto [text, err] = window.evaluate(body);
        if (!err && text == "true") {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A loopback server that only counts the connections it is offered.
class Listener {
public:
    Listener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "cannot listen on the loopback address";
        }
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    // Whether a connection came within `wait`.
    bool contacted(std::chrono::milliseconds wait) const
    {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

bool pngOfSize(const std::string& png, uint32_t width, uint32_t height)
{
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) {
        return false;
    }
    const auto be32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24 |
               static_cast<uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(png[at + 3]));
    };
    return be32(16) == width && be32(20) == height;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The web view needs a private runtime folder.
        runtime = folder.path() / "runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

        fs::create_directories(state);
        fs::create_directories(root / "launcher");
        test::installWorker(VARDENNE_WORKER_SCRIPT, root / "launcher" / "vardenne_worker.py");
        fs::create_directories(root / "music");
        music = std::string(4096, 'm');
        std::ofstream(root / "music" / "theme.ogg", std::ios::binary) << music;
        // A session that prints a line and then runs until it is stopped; no check for updates at
        // start (it would reach the release hosts).
        std::ofstream(state / "worker-fixture.json")
            << json{{"session",
                     {{"command",
                       {VARDENNE_PYTHON, "-c", "import time; print('session output', flush=True); time.sleep(60)"}}}},
                    {"settings", {{"automatic_updates", false}}}}
                   .dump();
    }

    test::TempFolder folder{"vardenne-window-test"};
    const fs::path root = folder.path() / "install";
    const fs::path state = root / "user" / "vardenne";
    fs::path runtime;
    std::string music;
    bool drove = false;

    // The steps, on a thread of their own while the window runs.
    void drive(WindowControl& w);
};

TEST_F(WindowTest, PageInTheWindow)
{
    // The App outlives the window's threads, as the program's does.
    App& app = *new App(root.string(), state.string(), VARDENNE_PYTHON, false, "");
    std::thread driver;
    WindowOptions options;
    options.page = testPage();
    options.shown = [&](std::shared_ptr<WindowControl> control) {
        driver = std::thread([&, control] {
            drive(*control);
            if (!control->uri().err) {
                control->close();  // a failed step leaves the window open
            }
        });
    };
    const Error err = runWindow(app, options);
    if (driver.joinable()) {
        driver.join();
    }
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(drove);
    EXPECT_FALSE(fs::exists(state / "webview")) << "the window makes nothing in the state folder";
}

// A call under way when the window closes is answered before the window's run ends, so that
// the App may go right after it. The worker answers a second late; the call stores a setting,
// which the worker does as the request comes in.
TEST_F(WindowTest, CallUnderWayWhenTheWindowCloses)
{
    ::setenv("VARDENNE_WORKER_MISBEHAVE", "late=1000", 1);
    auto app = std::make_unique<App>(root.string(), state.string(), VARDENNE_PYTHON, false, "");
    std::thread driver;
    std::chrono::steady_clock::time_point sent;
    WindowOptions options;
    options.page = testPage();
    options.shown = [&](std::shared_ptr<WindowControl> control) {
        driver = std::thread([&, control] {
            const auto stored = [&] {
                const json settings = json::parse(readFile(state / "settings.json"), nullptr, false);
                return settings.is_object() && settings.value("ui_language", "") == "de";
            };
            if (until(*control, "return document.readyState === 'complete' && Array.isArray(window.received);")) {
                sent = std::chrono::steady_clock::now();
                run(*control, "window.vardenne.App.Call('settings.set', {values: {ui_language: 'de'}}); return true;");
                const auto end = sent + 30s;
                while (!stored() && std::chrono::steady_clock::now() < end) {
                    std::this_thread::sleep_for(20ms);
                }
                drove = stored();
            }
            control->close();
        });
    };
    const Error err = runWindow(*app, options);
    const auto ended = std::chrono::steady_clock::now();
    ::unsetenv("VARDENNE_WORKER_MISBEHAVE");
    if (driver.joinable()) {
        driver.join();
    }
    app.reset();
    EXPECT_FALSE(err) << err.message();
    ASSERT_TRUE(drove) << "the call reached the worker";
    EXPECT_GE(ended - sent, 1000ms) << "the window's run ended before the call was answered";
}

// The window makes nothing in the player state folder, which the worker checks first: not where
// the folder's drive was while it is out (nothing stands at its path), nor where no folder can be
// (a file on its way, which the worker names).
TEST_F(WindowTest, TheWindowMakesNothingInTheStateFolder)
{
    std::ofstream(folder.path() / "a-file") << "a file";
    for (const fs::path& named : {folder.path() / "stick" / "vardenne", folder.path() / "a-file" / "state"}) {
        SCOPED_TRACE(named.string());
        App& app = *new App(root.string(), named.string(), VARDENNE_PYTHON, false, "");
        std::thread closer;
        WindowOptions options;
        options.page = testPage();
        options.shown = [&](std::shared_ptr<WindowControl> control) {
            closer = std::thread([control] {
                until(*control, "return document.readyState === 'complete';");
                control->close();
            });
        };
        const Error err = runWindow(app, options);
        const bool opened = closer.joinable();
        if (opened) {
            closer.join();
        }
        EXPECT_FALSE(err) << err.message();
        EXPECT_TRUE(opened);
        EXPECT_FALSE(fs::exists(folder.path() / "stick"));
        EXPECT_EQ(readFile(folder.path() / "a-file"), "a file");
    }
}

// A temporary folder that cannot take the web view's folder (TMPDIR names a file) gives no
// window: the reason is named (the web view itself tells only of an "Unspecified error during
// compile" of its content rules), shown in a message window (started from a desktop icon there is
// no terminal), and returned. In a process of its own, as the temporary folder is read once.
TEST_F(WindowTest, WindowThatCannotOpenSaysWhy)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path notAFolder = folder.path() / "not-a-folder";
    std::ofstream(notAFolder) << "a file";
    EXPECT_EXIT(
        {
            ::setenv("TMPDIR", notAFolder.c_str(), 1);
            App app(root.string(), state.string(), VARDENNE_PYTHON, false, "");
            std::string shown;
            WindowOptions options;
            options.page = testPage();
            options.shown = [](std::shared_ptr<WindowControl> control) { control->close(); };
            options.failureShown = [&](std::string_view text, const std::function<void()>& dismiss) {
                shown = text;
                dismiss();
            };
            const Error err = runWindow(app, options);
            std::fprintf(stderr, "%s\n", err ? err.message().c_str() : "the window opened");
            std::_Exit(err && shown == "Vardenne cannot start\n" + err.message() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "^cannot make the web view's folder: the temporary folder .*/not-a-folder \\(named by TMPDIR\\) cannot take "
        "a file: ");
}

// The web view's folder (its compiled content rules) is gone once the window shows its page:
// a launcher ended by a signal, which gives it no time to tidy, leaves nothing behind. In a
// process of its own, with a temporary folder of its own.
TEST_F(WindowTest, NothingLeftBehindWhenEndedBySignal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process that runs the window runs this test again from its start: it works in this
    // run's folder, named in its environment, and lets go of the one it made itself.
    constexpr const char* kShared = "VARDENNE_WINDOW_TEST_FOLDER";
    const char* shared = std::getenv(kShared);
    const fs::path base = shared ? fs::path(shared) : folder.path();
    ::setenv(kShared, base.c_str(), 1);
    const fs::path tmp = base / "tmp";
    fs::create_directories(tmp);
    EXPECT_EXIT(
        {
            if (shared) {
                std::error_code ignored;
                fs::remove_all(folder.path(), ignored);  // a signal ends this process: nothing tidies it
            }
            ::setenv("TMPDIR", tmp.c_str(), 1);
            const fs::path installation = base / "install";
            App& app = *new App(installation.string(), (installation / "user" / "vardenne").string(), VARDENNE_PYTHON,
                                false, "");
            WindowOptions options;
            options.page = testPage();
            options.shown = [&](std::shared_ptr<WindowControl> control) {
                std::thread([control] {
                    if (!until(*control, "return document.readyState === 'complete' && Array.isArray(window.received);")) {
                        std::_Exit(3);
                    }
                    std::raise(SIGTERM);
                }).detach();
            };
            runWindow(app, options);
            std::_Exit(4);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    ::unsetenv(kShared);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmp)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "left in the temporary folder";
}

// The resident memory of this process and of every process below it (the web view's), in bytes.
size_t residentBytes()
{
    std::vector<int> pids{::getpid()};
    for (size_t i = 0; i < pids.size(); ++i) {
        std::ifstream children("/proc/" + std::to_string(pids[i]) + "/task/" + std::to_string(pids[i]) + "/children");
        for (int child; children >> child;) {
            pids.push_back(child);
        }
    }
    size_t total = 0;
    for (const int pid : pids) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmRSS:")) {
                total += std::stoull(line.substr(6)) * 1024;
            }
        }
    }
    return total;
}

// A game that writes as fast as it can: the window (this process and its web view) stays within a
// bound of its idle size, and the page learns that the game ended, not long after it did.
TEST_F(WindowTest, FloodOfOutputKeepsTheWindowSmall)
{
    std::ofstream(state / "worker-fixture.json")
        << json{{"session",
                 {{"command",
                   {VARDENNE_PYTHON, "-c",
                    "import sys, time\n"
                    "line = 'flood ' + 'x' * 120 + '\\n'\n"
                    "end = time.monotonic() + 10\n"
                    "while time.monotonic() < end:\n"
                    "    sys.stdout.write(line * 64)\n"
                    "sys.stdout.flush()\n"}}}},
                {"settings", {{"automatic_updates", false}}}}
               .dump();
    App& app = *new App(root.string(), state.string(), VARDENNE_PYTHON, false, "");
    std::thread driver;
    size_t idle = 0;
    size_t most = 0;
    bool ended = false;
    WindowOptions options;
    options.page = testPage();
    options.shown = [&](std::shared_ptr<WindowControl> control) {
        driver = std::thread([&, control] {
            // The test page keeps every event: here only the last piece of output.
            if (until(*control, "return document.readyState === 'complete' && Array.isArray(window.received);")) {
                run(*control, "window.vardenne.on('worker', () => { if (window.received.length > 8)"
                              " window.received.splice(0, window.received.length - 8); }); return true;");
                std::this_thread::sleep_for(1s);
                idle = residentBytes();
                run(*control, "await window.vardenne.App.Call('session.start', {mode: 'play'}); return true;");
                const auto limit = std::chrono::steady_clock::now() + 240s;
                while (std::chrono::steady_clock::now() < limit) {
                    most = std::max(most, residentBytes());
                    auto [text, err] = control->evaluate(
                        "return window.received.some(e => e.name === 'worker' && e.data.event === 'done');");
                    if (!err && text == "true") {
                        ended = true;
                        break;
                    }
                    std::this_thread::sleep_for(200ms);
                }
            }
            control->close();
        });
    };
    const Error err = runWindow(app, options);
    if (driver.joinable()) {
        driver.join();
    }
    EXPECT_FALSE(err) << err.message();
    ASSERT_GT(idle, 0u) << "the page loaded";
    EXPECT_TRUE(ended) << "the page heard that the game ended";
    EXPECT_LT(most - std::min(most, idle), size_t{250} << 20)
        << "idle " << (idle >> 20) << " MB, at most " << (most >> 20) << " MB";
}

void WindowTest::drive(WindowControl& w)
{
    ASSERT_TRUE(until(w, "return document.readyState === 'complete' && Array.isArray(window.received);"))
        << "the page loads with the bridge";
    EXPECT_EQ(run(w, "return document.getElementById('status').textContent;"), "Bridge ready");
    EXPECT_EQ(run(w, "return Object.keys(window.vardenne.App).sort();"),
              (json{"Browse", "Call", "ConfirmClose", "MusicState", "OpenLink", "OpenLocation",
                    "SetMusicMuted", "SetMusicVolume", "StartupError", "UpdateCancel", "UpdateCheck",
                    "UpdateDownload", "UpdateInstall", "UpdateRestore", "UpdateState"}));
    EXPECT_EQ(run(w, "const handlers = window.webkit && window.webkit.messageHandlers;"
                     "return typeof (handlers && handlers.vardenne);"),
              "undefined")
        << "the page's own scripts do not reach the handler";

    // Calls reach the worker, and its answers and errors come back.
    EXPECT_EQ(run(w, "const r = await window.vardenne.App.Call('settings.set', {values: {ui_language: 'de'}});"
                     "return JSON.parse(r).settings.ui_language;"),
              "de");
    EXPECT_EQ(json::parse(readFile(state / "settings.json"))["ui_language"], "de") << "stored by the worker";
    EXPECT_EQ(run(w, "try { await window.vardenne.App.OpenLocation('nowhere'); return 'resolved'; }"
                     "catch (e) { return e; }"),
              "unknown installation location");
    EXPECT_EQ(run(w, "return await window.vardenne.App.StartupError();"), "");

    // Music: its state, its stored volume, and the track at its address.
    EXPECT_EQ(run(w, "return await window.vardenne.App.MusicState();"),
              (json{{"available", true}, {"track", "theme"}, {"volume", 20}, {"muted", false}}));
    run(w, "await window.vardenne.App.SetMusicVolume(35); return true;");
    EXPECT_EQ(json::parse(readFile(state / "launcher-music.json"))["volume"], 35);
    EXPECT_EQ(run(w, "const r = await fetch('/music/theme', {cache: 'no-store'});"
                     "const b = await r.arrayBuffer();"
                     "return [r.status, r.headers.get('Content-Type'), b.byteLength];"),
              (json{200, "audio/ogg", music.size()}));
    EXPECT_EQ(run(w, "const r = await fetch('/music/theme.ogg'); return r.status;"), 404);

    // Navigations away from the page's origin are refused: the loopback server never
    // hears of them, and the page stays.
    Listener listener;
    const std::string away = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
    run(w, "const f = document.createElement('iframe'); f.src = '" + away + "frame';"
           "document.body.appendChild(f);"
           "window.open('" + away + "popup');"
           "const a = document.createElement('a'); a.href = '" + away + "link'; a.target = '_blank';"
           "document.body.appendChild(a); a.click();"
           "new Image().src = '" + away + "picture';"
           "fetch('" + away + "fetch').catch(() => {});"
           "setTimeout(() => { location.href = '" + away + "page'; }, 0); return true;");
    EXPECT_FALSE(listener.contacted(2000ms)) << "a request left the page's origin";
    EXPECT_EQ(w.uri().value, "vardenne://app/");
    EXPECT_TRUE(run(w, "return Array.isArray(window.received);")) << "the page was not replaced";

    // A session: its worker events reach the page.
    EXPECT_EQ(run(w, "const r = await window.vardenne.App.Call('session.start', {mode: 'play'});"
                     "return typeof JSON.parse(r).logfile;"),
              "string");
    EXPECT_TRUE(until(w, "return window.received.some(e => e.name === 'worker' && e.data.event === 'line'"
                         " && e.data.data === 'session output\\n');"))
        << run(w, "return window.received;").dump();
    EXPECT_EQ(run(w, "return window.received.find(e => e.name === 'worker').data;"),
              (json{{"event", "started"}, {"data", {{"mode", "play"}}}}));

    // Closing while it runs keeps the window and asks the page.
    EXPECT_FALSE(w.requestClose());
    EXPECT_TRUE(until(w, "return window.received.some(e => e.name === 'close-requested');"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(w.uri().value, "vardenne://app/") << "the window is still open";

    // The window's picture, at its own size although the screen is smaller.
    auto [png, snapErr] = w.snapshotPng();
    ASSERT_FALSE(snapErr) << snapErr.message();
    EXPECT_TRUE(pngOfSize(png, 1280, 820));
    std::ofstream("launcher_window.png", std::ios::binary) << png;

    // The player confirms: the session is stopped and the window closes when it ends.
    run(w, "window.vardenne.App.ConfirmClose(); return true;");
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!w.uri().err && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(w.uri().err, ErrNoWindow) << "the window closed";
    drove = true;
}

}  // namespace
} // namespace window_test
}  // namespace launcher
