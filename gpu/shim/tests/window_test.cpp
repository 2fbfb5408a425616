// The window under a virtual X server: creation and its display mode line, the size of a
// minimised window, and the modal text entry driven by events pushed into the pump. What asking a
// display's socket finds, for the forms of its name; what a wait on the display counts of a step.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>

#include "runtime/end_host.h"
#include "shim/display_socket.h"
#include "shim/ps4_settings.h"
#include "shim/window.h"

namespace window_test {
namespace {

SDL_Event TextEvent(const char* text) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::strncpy(e.text.text, text, sizeof(e.text.text) - 1);
    return e;
}

SDL_Event KeyEvent(SDL_Keycode key, Uint32 type = SDL_KEYDOWN) {
    SDL_Event e{};
    e.type = type;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = key;
    return e;
}

SDL_Event PadEvent(Uint8 button) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERBUTTONDOWN;
    e.cbutton.state = SDL_PRESSED;
    e.cbutton.button = button;
    return e;
}

// A socket of the test's own: a local one under the abstract name of display `number`, or one on
// TCP port 6000 + number; -1 when it cannot be had (another test's display holds it). Listening
// with a queue of `queue`, or only bound when `queue` is negative: nobody can take the name
// meanwhile, and a connection to it is refused as to a server that has gone.
int Listen(bool local, int number, int queue = 16) {
    const int fd = socket(local ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int bound = -1;
    if (local) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        std::memcpy(address.sun_path + 1, path.data(), path.size());
        bound = bind(fd, reinterpret_cast<sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size()));
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(6000 + number));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    if (bound != 0 || (queue >= 0 && listen(fd, queue) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// A server that is there but takes nothing (stopped, or holding a grab) is told from one that has
// gone, by its socket alone, for every form of a display's name; a name that points nowhere the
// probe can ask is neither.
TEST(Window, TheDisplaySocketTellsAServerThatIsThereFromOneThatIsGone) {
    using Frontend::DisplaySocket;
    // Three display numbers of the test's own in a row, all of whose names it holds, so that no
    // fake display of another test running beside it takes one: a server on the local socket and
    // on TCP, a server stopped for a while (its queue of connections not taken yet is full), and
    // a server that has gone (the names bound, nobody listening, no file in /tmp/.X11-unix).
    int number = 0;
    int local = -1, tcp = -1, full = -1, gone_local = -1, gone_tcp = -1;
    for (int tried = 0; tried < 300 && gone_tcp < 0; ++tried) {
        for (const int fd : {local, tcp, full, gone_local}) {
            if (fd >= 0) close(fd);
        }
        local = tcp = full = gone_local = -1;
        number = 3000 + static_cast<int>((getpid() + 3 * tried) % 3000);
        if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number + 2))) continue;
        if ((local = Listen(true, number)) < 0 || (tcp = Listen(false, number)) < 0 ||
            (full = Listen(true, number + 1, 0)) < 0 || (gone_local = Listen(true, number + 2, -1)) < 0) {
            continue;
        }
        gone_tcp = Listen(false, number + 2, -1);
    }
    ASSERT_GE(gone_tcp, 0) << "no three display numbers in a row were free";
    std::vector<int> waiting;
    for (int i = 0; i < 4; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number + 1);
        std::memcpy(address.sun_path + 1, path.data(), path.size());
        connect(fd, reinterpret_cast<sockaddr*>(&address),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size()));
        waiting.push_back(fd);
    }
    const std::string n = std::to_string(number);
    const std::string gone = std::to_string(number + 2);
    const struct {
        std::string name;
        DisplaySocket found;
    } cases[] = {
        {":" + n, DisplaySocket::Listening},
        {":" + n + ".1", DisplaySocket::Listening},
        {"unix:" + n, DisplaySocket::Listening},
        {"unix/:" + n, DisplaySocket::Listening},
        {":" + std::to_string(number + 1), DisplaySocket::Listening},
        {"localhost:" + n + ".0", DisplaySocket::Listening},
        {"tcp/127.0.0.1:" + n, DisplaySocket::Listening},
        {":" + gone, DisplaySocket::Refused},
        {"unix:" + gone + ".0", DisplaySocket::Refused},
        {"127.0.0.1:" + gone, DisplaySocket::Refused},
        {"", DisplaySocket::Unknown},
        {":", DisplaySocket::Unknown},
        {":x", DisplaySocket::Unknown},
        {":1234567", DisplaySocket::Unknown},
        {"host::0", DisplaySocket::Unknown},
        {"bogus/:0", DisplaySocket::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Frontend::ProbeDisplaySocket(c.name), c.found);
    }
    for (const int fd : waiting) {
        close(fd);
    }
    for (const int fd : {gone_tcp, gone_local, full, tcp, local}) {
        close(fd);
    }
}

// A wait on the display counts the time the process ran, step by step: a step that took what it
// asked for, or more on a busy machine, counts whole; one that took over ten times its length and
// a fifth of a second more was a stop of the process (SIGSTOP, Ctrl+Z), and counts only its
// length, however long the stop.
TEST(Window, AWaitCountsOnlyTheTimeTheProcessRan) {
    constexpr std::int64_t ms = 1'000'000;
    const struct {
        const char* what;
        std::int64_t step;
        std::int64_t took;
        std::int64_t counted;
    } cases[] = {
        {"on time", 100 * ms, 100 * ms, 100 * ms},
        {"late on a busy machine", 100 * ms, 600 * ms, 600 * ms},
        {"ten times its length", 100 * ms, 1000 * ms, 1000 * ms},
        {"a short step over ten times late, by less than a fifth of a second", 10 * ms, 190 * ms, 190 * ms},
        {"a stop within one step", 100 * ms, 1001 * ms, 100 * ms},
        {"a short step stopped a fifth of a second", 10 * ms, 211 * ms, 10 * ms},
        {"a stop of many steps' length", 100 * ms, 62'000 * ms, 100 * ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(runtime::end_host::ran_during(c.step, c.took), c.counted);
    }
}

TEST(Window, DisplayModeFromTheSettingsAndVardenneFullscreen) {
    struct Case {
        const char* fullscreen; // VARDENNE_FULLSCREEN, null for unset
        int setting;
        const char* line;
        int setting_after;
    };
    for (const Case& c : {Case{nullptr, 0, "Window: Windowed\n", 0},
                          Case{"1", 0, "Window: Borderless\n", 1},
                          Case{"0", 0, "Window: Windowed\n", 0},
                          Case{"1", 2, "Window: Fullscreen\n", 2}}) {
        if (c.fullscreen != nullptr) {
            setenv("VARDENNE_FULLSCREEN", c.fullscreen, 1);
        } else {
            unsetenv("VARDENNE_FULLSCREEN");
        }
        Ps4Settings::Get().display_mode.store(c.setting);
        testing::internal::CaptureStdout();
        {
            Frontend::WindowSDL window{640, 360, "Mode test"};
            EXPECT_EQ(window.GetWindowInfo().type, Frontend::WindowSystemType::X11);
            EXPECT_NE(window.GetWindowInfo().display_connection, nullptr);
            EXPECT_NE(window.GetWindowInfo().render_surface, nullptr);
            EXPECT_GT(window.GetWidth(), 0);
            EXPECT_GT(window.GetHeight(), 0);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(Ps4Settings::Get().display_mode.load(), c.setting_after);
    }
    unsetenv("VARDENNE_FULLSCREEN");
    Ps4Settings::Get().display_mode.store(0);
}

TEST(Window, TextEntryThroughThePump) {
    struct Case {
        const char* name;
        std::vector<SDL_Event> events;
        const char* text;
        int state;
    };
    const Case cases[] = {
        {"typed and confirmed with Return",
         {TextEvent("x"), TextEvent("yz"), KeyEvent(SDLK_RETURN)}, "abxyz", 1},
        {"Backspace removes a whole two-byte character",
         {TextEvent("\xC3\xA9"), KeyEvent(SDLK_BACKSPACE), TextEvent("!"), KeyEvent(SDLK_KP_ENTER)},
         "ab!", 1},
        {"Backspace on a three-byte character and an ASCII one",
         {TextEvent("\xE2\x82\xAC"), KeyEvent(SDLK_BACKSPACE), KeyEvent(SDLK_BACKSPACE),
          PadEvent(SDL_CONTROLLER_BUTTON_A)},
         "a", 1},
        {"cancelled with Escape", {TextEvent("q"), KeyEvent(SDLK_ESCAPE)}, "abq", 2},
        {"other pad buttons pass on; east cancels",
         {PadEvent(SDL_CONTROLLER_BUTTON_X), TextEvent("1"), PadEvent(SDL_CONTROLLER_BUTTON_B)},
         "ab1", 2},
        {"south confirms", {PadEvent(SDL_CONTROLLER_BUTTON_A), TextEvent("late")}, "ab", 1},
    };
    Frontend::WindowSDL window{640, 360, "Entry test"};
    for (const Case& c : cases) {
        window.BeginTextInput("ab", "Name");
        std::string text;
        EXPECT_EQ(window.PollTextInput(text), 0) << c.name;
        ASSERT_TRUE(window.PollEvents());
        EXPECT_STREQ(SDL_GetWindowTitle(window.GetSDLWindow()),
                     "Entry test \u2014 Name: ab_  (Enter = OK, Esc = cancel)");
        for (SDL_Event event : c.events) {
            event.key.windowID = SDL_GetWindowID(window.GetSDLWindow());
            ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
        }
        ASSERT_TRUE(window.PollEvents());
        EXPECT_EQ(window.PollTextInput(text), c.state) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_STREQ(SDL_GetWindowTitle(window.GetSDLWindow()), "Entry test") << c.name;
    }
}

TEST(Window, TitleFollowsTheTextWhileTheEntryRuns) {
    Frontend::WindowSDL window{640, 360, "Title"};
    window.BeginTextInput("", "Save name");
    ASSERT_TRUE(window.PollEvents());
    SDL_Event typed = TextEvent("Ab\xC3\xA9");
    ASSERT_EQ(SDL_PushEvent(&typed), 1);
    ASSERT_TRUE(window.PollEvents());
    EXPECT_STREQ(SDL_GetWindowTitle(window.GetSDLWindow()),
                 "Title \u2014 Save name: Ab\xC3\xA9_  (Enter = OK, Esc = cancel)");
    std::string text;
    EXPECT_EQ(window.PollTextInput(text), 0);
    EXPECT_EQ(text, "Ab\xC3\xA9");
}

TEST(Window, QuitAndCloseRequestsEndThePump) {
    for (const bool close_button : {false, true}) {
        Frontend::WindowSDL window{320, 200, "Quit test"};
        ASSERT_TRUE(window.PollEvents());
        SDL_Event event{};
        if (close_button) {
            event.type = SDL_WINDOWEVENT;
            event.window.event = SDL_WINDOWEVENT_CLOSE;
            event.window.windowID = SDL_GetWindowID(window.GetSDLWindow());
        } else {
            event.type = SDL_QUIT;
        }
        ASSERT_EQ(SDL_PushEvent(&event), 1);
        EXPECT_FALSE(window.PollEvents());
        EXPECT_FALSE(window.IsOpen());
    }
}

// SDL on X11 keeps a minimised window's size: the window reads 0 x 0 from the minimise until a
// restore (or a maximise), whatever size changes come in between.
TEST(Window, MinimisedReadsZeroUntilRestored) {
    Frontend::WindowSDL window{320, 200, "Minimise test"};
    ASSERT_TRUE(window.PollEvents());
    const auto push = [&](SDL_WindowEventID id) {
        SDL_Event event{};
        event.type = SDL_WINDOWEVENT;
        event.window.event = id;
        event.window.windowID = SDL_GetWindowID(window.GetSDLWindow());
        ASSERT_EQ(SDL_PushEvent(&event), 1);
        window.PollEvents();
    };
    for (const SDL_WindowEventID back : {SDL_WINDOWEVENT_RESTORED, SDL_WINDOWEVENT_MAXIMIZED}) {
        push(SDL_WINDOWEVENT_MINIMIZED);
        EXPECT_EQ(window.GetWidth(), 0);
        EXPECT_EQ(window.GetHeight(), 0);
        push(SDL_WINDOWEVENT_SIZE_CHANGED);
        push(SDL_WINDOWEVENT_RESIZED);
        EXPECT_EQ(window.GetWidth(), 0);
        EXPECT_EQ(window.GetHeight(), 0);
        push(back);
        EXPECT_EQ(window.GetWidth(), 320);
        EXPECT_EQ(window.GetHeight(), 200);
    }
}

} // namespace
} // namespace window_test

namespace window_test {
namespace {

// Pumps until the condition holds; the limit only guards against a hang.
template <typename Condition>
bool PumpUntil(Frontend::WindowSDL& window, Condition&& condition) {
    for (int i = 0; i < 5000; ++i) {
        window.PollEvents();
        if (condition()) {
            return true;
        }
        SDL_Delay(2);
    }
    return false;
}

bool Captured() {
    return SDL_GetRelativeMouseMode() == SDL_TRUE && Ps4Mouse::input.GetSample().x == 128 &&
           [] {
               std::lock_guard lock{Ps4Mouse::input.mutex};
               return Ps4Mouse::input.captured;
           }();
}

bool Released() {
    std::lock_guard lock{Ps4Mouse::input.mutex};
    return SDL_GetRelativeMouseMode() == SDL_FALSE && !Ps4Mouse::input.captured;
}

TEST(Window, MouseCaptureFollowsFocusF6AndEscape) {
    auto& settings = Ps4Settings::Get();
    settings.mouse_look.store(true);
    {
        Frontend::WindowSDL window{640, 360, "Capture test"};
        SDL_SetWindowInputFocus(window.GetSDLWindow());
        ASSERT_TRUE(PumpUntil(window, Captured));

        // Escape while captured releases the mouse; F6 takes it again; F6 releases it.
        SDL_Event escape = KeyEvent(SDLK_ESCAPE);
        ASSERT_EQ(SDL_PushEvent(&escape), 1);
        window.PollEvents();
        EXPECT_TRUE(Released());
        SDL_Event f6 = KeyEvent(SDLK_F6);
        ASSERT_EQ(SDL_PushEvent(&f6), 1);
        window.PollEvents();
        EXPECT_TRUE(Captured());
        ASSERT_EQ(SDL_PushEvent(&f6), 1);
        window.PollEvents();
        EXPECT_TRUE(Released());

        // Released: motion and buttons do not reach the stick.
        SDL_Event motion{};
        motion.type = SDL_MOUSEMOTION;
        motion.motion.windowID = SDL_GetWindowID(window.GetSDLWindow());
        motion.motion.xrel = 500;
        motion.motion.yrel = -500;
        SDL_Event button{};
        button.type = SDL_MOUSEBUTTONDOWN;
        button.button.windowID = motion.motion.windowID;
        button.button.button = SDL_BUTTON_LEFT;
        ASSERT_EQ(SDL_PushEvent(&motion), 1);
        ASSERT_EQ(SDL_PushEvent(&button), 1);
        window.PollEvents();
        const auto sample = Ps4Mouse::input.GetSample();
        EXPECT_EQ(sample.x, 128);
        EXPECT_EQ(sample.y, 128);
        EXPECT_EQ(sample.buttons, 0u);

        // A text entry blocks the capture until it ends.
        ASSERT_EQ(SDL_PushEvent(&f6), 1);
        ASSERT_TRUE(PumpUntil(window, Captured));
        window.BeginTextInput("", "Name");
        ASSERT_TRUE(PumpUntil(window, Released));
        SDL_Event enter = KeyEvent(SDLK_RETURN);
        ASSERT_EQ(SDL_PushEvent(&enter), 1);
        ASSERT_TRUE(PumpUntil(window, Captured));
    }
    // With mouse-look off the mouse is never taken.
    settings.mouse_look.store(false);
    {
        Frontend::WindowSDL window{640, 360, "No capture"};
        SDL_SetWindowInputFocus(window.GetSDLWindow());
        for (int i = 0; i < 50; ++i) {
            window.PollEvents();
            SDL_Delay(2);
        }
        EXPECT_TRUE(Released());
    }
    settings.mouse_look.store(true);
}

} // namespace
} // namespace window_test
