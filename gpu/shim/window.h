// The runtime's single window: creation with a Vulkan surface description, windowed and
// fullscreen modes from the settings, the event pump of the window thread, the modal text entry
// of the guest's text dialog, and mouse capture for mouse-look.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "common/types.h"
#include "shim/window_system_info.h"

struct SDL_Window;
union SDL_Event;

namespace Ps4Mouse {

struct Sample {
    u8 x = 128;
    u8 y = 128;
    u32 buttons = 0; // bit 0 left, bit 1 right
};

// Mouse-look state shared between the window thread (which feeds it) and the pad code (which
// reads the sample as a right stick).
struct Input {
    std::mutex mutex;
    bool captured = false;
    double last = 0.0; // seconds of the last update
    double dx = 0.0;   // relative motion since the last update
    double dy = 0.0;
    double vx = 0.0;   // smoothed velocity, pixels per second
    double vy = 0.0;
    Sample sample{};

    // Advances the filter to `now` (seconds): the motion gathered since the last update becomes
    // a velocity, smoothed with a 25 ms time constant, and the velocity the stick deflection.
    void Update(double now, int sensitivity, bool invert_y);
    // Starts over with `captured`: no motion, no velocity, a neutral sample.
    void Reset(bool captured, double now);
    // Relative motion while captured; each sum stays within -100000..100000.
    void AddMotion(double x, double y);
    // Sets or clears a button bit of the sample.
    void SetButton(u32 bit, bool down);
    Sample GetSample();
    // Whether the mouse rests: no motion gathered and the stick centred. Only then may the pump
    // sleep until the next event instead of advancing the filter every few milliseconds.
    bool AtRest();
    // After such a sleep, at rest: drops the velocity left under the stick's dead band and moves
    // the last update to `now`, so that a motion that ends the sleep counts as over the time
    // since the wake-up, as it would have with regular updates.
    void Settle(double now);
};

extern Input input;

// Whether mouse-look should hold the mouse: switched on, not released by the player, not
// blocked by a text entry or the overlay, and the window has focus by both accounts.
bool WantsCapture(bool enabled, bool released, bool blocked, bool event_focus, bool native_focus);

} // namespace Ps4Mouse

namespace Frontend {

struct WindowSize {
    s32 width;
    s32 height;
};
// The size a window of the guest's size opens with on a screen whose usable area is `screen`:
// unchanged when it fits, else scaled down with the guest's aspect to 90% of the area (room
// for the window's frame and the desktop's panels). An unknown screen (0 or less) changes
// nothing.
WindowSize FitWindowToScreen(WindowSize guest, WindowSize screen);

class WindowSDL {
public:
    // Creates the window, a wait on the display watched as DisplayWait says. When the display went
    // away since the start's check, the run ends in order ("ERROR: the display closed", exit code
    // 1); any other failure ends the process (exit code 23).
    WindowSDL(s32 width, s32 height, std::string_view title);
    ~WindowSDL();

    WindowSDL(const WindowSDL&) = delete;
    WindowSDL& operator=(const WindowSDL&) = delete;

    // One pass of the event pump; returns whether the window is still open. Window thread only.
    bool PollEvents();
    // Sleeps until an event arrives or the pump has periodic work again: 2 ms on while the
    // captured mouse moves the pad's stick (its velocity decays between motions), text entry
    // runs or a gamepad is open (SDL reads gamepads when pumped); otherwise up to IdleWaitMs, as
    // the pump has nothing to do between events. Window thread only.
    void WaitForEvents();
    static constexpr u32 IdleWaitMs = 50;

    s32 GetWidth() const {
        return width.load();
    }
    s32 GetHeight() const {
        return height.load();
    }
    bool IsOpen() const {
        return is_open.load();
    }
    SDL_Window* GetSDLWindow() const {
        return window;
    }
    const WindowSystemInfo& GetWindowInfo() const {
        return window_info;
    }

    // Starts a text entry at the pump's next pass (any thread).
    void BeginTextInput(std::string_view initial, std::string_view prompt);
    // Copies the text typed so far; returns 0 while running or idle, 1 confirmed, 2 cancelled.
    int PollTextInput(std::string& out);

private:
    void ApplyDisplayMode(int mode);
    void UpdateMouseCapture();
    void UpdateTextTitle();
    void EndTextEntry(int state);
    void ReadPixelSize();
    // Whether the event stops here because a text entry runs.
    bool HandleTextEntryEvent(const SDL_Event& event);
    void HandleWindowEvent(const SDL_Event& event);

    std::atomic<s32> width;
    std::atomic<s32> height;
    std::atomic<bool> is_open{true};
    std::mutex text_mutex;
    bool text_requested = false;
    bool text_active = false;
    int display_mode = -1;
    // Between a minimise and the next restore the size reads 0 x 0.
    bool minimised = false;
    bool mouse_released = false;
    bool mouse_captured = false;
    bool mouse_focused = false;
    int text_state = 0;
    std::string text;
    std::string text_prompt;
    std::string base_title;
    SDL_Window* window = nullptr;
    WindowSystemInfo window_info{};
};

// Name printed for a display mode: "Windowed", "Borderless" or "Fullscreen".
const char* DisplayModeName(int mode);

// A display may be busy rather than gone: while another client holds a server grab (a window
// manager drawing the outline of a window being moved, a screen locker, a screenshot tool) or its
// server is stopped, it takes connections but answers none. Every wait on it (the start's check,
// the window's creation, the presenter's making and remaking of its swapchain, its frames) is
// counted in the time the process runs (not while it is stopped), from the wait's start. One that
// lasts DisplayWaitNamedAfter is named on the terminal and in the log ("Window: display :77 does
// not answer; the run waits for it, up to 60 s"), and named again when the display answers
// ("Window: display :77 answers again after 8.1 s", the whole wait). Once a wait has lasted
// DisplayWaitLimit, the display's socket is asked now and then whether its server is still there.
// The wait ends the run only when the server is gone or the display has not answered for
// DisplayNoAnswerLimit, longer than any grab lasts.
inline constexpr std::chrono::seconds DisplayWaitLimit{3};
inline constexpr std::chrono::seconds DisplayWaitNamedAfter{5};
inline constexpr std::chrono::seconds DisplayNoAnswerLimit{60};

// Whether a window the game can be shown in can be opened: here, whether the X display that
// DISPLAY names answers and SDL, with the video driver SDL_VIDEODRIVER may name, opens X11 windows
// on it. Else `reason` says why in one line ("no display: DISPLAY is not set", "cannot open
// display :77", "display :77 does not answer" (also when it stops answering partway, after
// DisplayNoAnswerLimit), "the display closed" (its server went away while the check waited for
// it), "SDL video driver 'offscreen' cannot show a Vulkan window", "SDL video driver 'bogus' is
// not available here"). When SDL passes over the X11 driver, the display is asked again: its own
// answer is the reason, and one that answers is never refused for that. A display whose server
// was there when the check began and is gone when it failed closed meanwhile: "the display
// closed", whatever step met its end, and it is not said to answer again. A display whose
// connection breaks during the check ends the process with "ERROR: the display closed" (exit
// code 1). Opens no window and leaves SDL as it was.
bool DisplayAvailable(std::string& reason);

// Whether the display the window is on still answers: false once it is known gone, else asked
// (whether the X display DISPLAY names takes a connection), a busy display waited for as above.
// One that does not answer within DisplayNoAnswerLimit ends the run in order, with the line
// "ERROR: display :77 does not answer" (exit code 1). Lets a failure of the window system be told
// from the display going away. Never in a fault handler.
bool DisplayAnswers();

// A wait on the display from its construction to its destruction: the window's creation, and the
// presenter's calls into the driver that wait for the display's answers (making and remaking its
// swapchain, acquiring an image, presenting a frame). One that lasts DisplayWaitLimit has the
// display asked for a new connection, and waited for as above: the run ends in order as for a
// display that closes when its server is gone, or with the line "ERROR: display :77 does not
// answer" (exit code 1) when it has not answered within DisplayNoAnswerLimit. Once it answers,
// the wait goes on, watched again. The waits of one thread follow each other; a wait that lasts is
// told from many short ones by each wait's start.
class DisplayWait {
public:
    DisplayWait();
    ~DisplayWait();
    DisplayWait(const DisplayWait&) = delete;
    DisplayWait& operator=(const DisplayWait&) = delete;
};

// Whether the display is known to be gone: its connection broke, the window's surface was lost,
// or it stopped answering. Reads a flag and nothing else: a fault handler may ask it.
bool DisplayGone();
void MarkDisplayGone();

} // namespace Frontend
