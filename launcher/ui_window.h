// The desktop shells that show the launcher's page: the window (a web view), and the test
// shell, which serves the same page and bridge over HTTP on the loopback address without a
// window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "serve.h"

namespace launcher {

class App;

// The page built into the launcher (its `frontend/dist` folder).
PageFiles launcherPage();

// The window seen from a test: every call may come from any thread but the window's own, and
// waits for its answer. Once the window has closed, calls fail with ErrNoWindow.
class WindowControl {
public:
    virtual ~WindowControl() = default;
    // Runs the body of an async function in the page's main frame and returns its result
    // (awaited when it is a promise) as JSON text.
    virtual Result<std::string> evaluate(std::string_view functionBody) = 0;
    // The web view's picture as PNG.
    virtual Result<std::string> snapshotPng() = 0;
    // Asks the window to close, as the window manager's close button does.
    virtual Error requestClose() = 0;
    // The address the web view shows.
    virtual Result<std::string> uri() = 0;
    // Closes the window without asking the App.
    virtual Error close() = 0;
};

struct WindowOptions {
    PageFiles page;
    // Called on the window's thread once the window is shown (tests drive it from there).
    std::function<void(std::shared_ptr<WindowControl>)> shown;
    // Called on the window's thread once the message that the window cannot open is shown, with
    // the message's text as shown and a function that closes it (as its button does).
    std::function<void(std::string_view text, const std::function<void()>& dismiss)> failureShown;
};

// The address at which the window shows the page; its origin is the only one the window loads.
inline constexpr const char* kPageAddress = "vardenne://app/";

// Opens the window with the page (the App bound into it) and runs it on the calling thread
// until it has closed. Fails when no display can be opened; when the window cannot be made (a
// state folder that cannot hold the web view's data), the reason is also shown in a message
// window until the player closes it.
Error runWindow(App& app, const WindowOptions& options);

struct HttpShellOptions {
    PageFiles page;
    uint16_t port = 0;  // 0: any free port
    // Called once the server listens, with its port.
    std::function<void(uint16_t port)> listening;
};

// Serves the page, the music and the bridge on 127.0.0.1 until the App asks to quit (or the
// page's "/.bridge/close" closes it as the window would) and the requests taken by then have
// been answered. Runs on the calling thread.
Error runHttpShell(App& app, const HttpShellOptions& options);

// The environment variable that makes a test build of the launcher serve its page over HTTP
// instead of opening its window: the port (0 for any free one). The URL is printed on standard
// output as "Vardenne test shell: http://127.0.0.1:PORT/".
inline constexpr const char* kTestShellVariable = "VARDENNE_LAUNCHER_TEST_HTTP";

}  // namespace launcher
