// The shell of the launcher's test build: its window, or with VARDENNE_LAUNCHER_TEST_HTTP set,
// the test shell on the loopback address (ui_window.h).
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ui.h"
#include "ui_window.h"

namespace launcher {

Error runUI(App& app)
{
    const char* value = std::getenv(kTestShellVariable);
    if (!value) {
        return runWindow(app, {launcherPage(), {}});
    }
    const std::string_view text(value);
    uint16_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return errorf("%s must be a port number, not %q", kTestShellVariable, text);
    }
    HttpShellOptions options;
    options.page = launcherPage();
    options.port = port;
    options.listening = [](uint16_t listening) {
        std::printf("Vardenne test shell: http://127.0.0.1:%u/\n", static_cast<unsigned>(listening));
        std::fflush(stdout);
    };
    return runHttpShell(app, options);
}

}  // namespace launcher
