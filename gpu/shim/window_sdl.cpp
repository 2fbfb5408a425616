#include "shim/window.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <SDL.h>
#include <SDL_syswm.h>
#include <SDL_vulkan.h>
#if !defined(_WIN32)
#include <X11/Xlib.h>
#endif

#include "common/assert.h"
#include "common/log.h"
#include "common/printable.h"
#include "common/sdl_subsystems.h"
#include "common/thread.h"
#include "fault/fault.h"
#include "runtime/end_host.h"
#include "runtime/exit.h"
#include "shim/display_socket.h"
#include "shim/signal_dispatch.h"
#include "shim/ps4_overlay.h"
#include "shim/ps4_settings.h"
#include "shim/ps4gpu.h"

namespace Ps4Mouse {

Input input;

namespace {

constexpr double kMaxGap = 0.25;          // seconds; a longer pause recentres the stick
constexpr double kTimeConstant = 0.025;   // seconds
constexpr double kMotionLimit = 100000.0; // pixels gathered between two updates

u8 Axis(double velocity, double scale) {
    const double value = std::clamp(velocity * scale + 128.0, 0.0, 255.0);
    return static_cast<u8>(std::lround(value));
}

} // namespace

void Input::Update(double now, int sensitivity, bool invert_y) {
    std::lock_guard lock{mutex};
    const double diff = now - last;
    if (!(diff > 0.0)) {
        return;
    }
    last = now;
    if (captured && diff <= kMaxGap) {
        const double a = std::exp(-diff / kTimeConstant);
        vx = a * vx + (1.0 - a) * dx / diff;
        vy = a * vy + (1.0 - a) * dy / diff;
        dx = 0.0;
        dy = 0.0;
        const double scale = std::clamp(sensitivity, 10, 500) * 0.08 / 100.0;
        sample.x = Axis(vx, scale);
        sample.y = Axis(invert_y ? -vy : vy, scale);
        return;
    }
    vx = vy = dx = dy = 0.0;
    sample.x = 128;
    sample.y = 128;
    if (!captured) {
        sample.buttons = 0;
    }
}

void Input::Reset(bool captured_now, double now) {
    std::lock_guard lock{mutex};
    captured = captured_now;
    last = now;
    dx = dy = vx = vy = 0.0;
    sample = Sample{};
}

void Input::AddMotion(double x, double y) {
    std::lock_guard lock{mutex};
    dx = std::clamp(dx + x, -kMotionLimit, kMotionLimit);
    dy = std::clamp(dy + y, -kMotionLimit, kMotionLimit);
}

namespace {

bool Resting(const Input& input) {
    return input.dx == 0.0 && input.dy == 0.0 && input.sample.x == 128 && input.sample.y == 128;
}

} // namespace

bool Input::AtRest() {
    std::lock_guard lock{mutex};
    return Resting(*this);
}

void Input::Settle(double now) {
    std::lock_guard lock{mutex};
    if (!Resting(*this)) {
        return;
    }
    vx = vy = 0.0;
    last = std::max(last, now);
}

void Input::SetButton(u32 bit, bool down) {
    std::lock_guard lock{mutex};
    if (down) {
        sample.buttons |= bit;
    } else {
        sample.buttons &= ~bit;
    }
}

Sample Input::GetSample() {
    std::lock_guard lock{mutex};
    return sample;
}

bool WantsCapture(bool enabled, bool released, bool blocked, bool event_focus, bool native_focus) {
    return enabled && !released && !blocked && event_focus && native_focus;
}

} // namespace Ps4Mouse

namespace Frontend {

namespace {

double NowSeconds() {
    return static_cast<double>(SDL_GetTicks64()) / 1000.0;
}

bool HasInputFocus(SDL_Window* window) {
    return (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) != 0;
}

// Drops the last UTF-8 character: the bytes back to and including the last lead byte.
void EraseLastCharacter(std::string& text) {
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text.back());
        text.pop_back();
        if ((byte & 0xC0) != 0x80) {
            return;
        }
    }
}

bool EnvStartsWithOne(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

// Names from the environment are shown escaped and cut: a hostile value never reaches the
// terminal as control bytes or as a line of thousands of characters.
constexpr std::size_t ShownNameLimit = 64;

using Clock = std::chrono::steady_clock;

// The SDL video drivers whose windows the Vulkan core can make a surface for, and the window
// system each stands for. Any other driver (offscreen, dummy, wayland, KMSDRM, ...) opens no
// window the game can be shown in.
struct VulkanWindowDriver {
    std::string_view name;
    SDL_SYSWM_TYPE subsystem;
    WindowSystemType type;
};
#if defined(_WIN32)
constexpr VulkanWindowDriver VulkanWindowDrivers[] = {
    {"windows", SDL_SYSWM_WINDOWS, WindowSystemType::Windows}};
#else
constexpr VulkanWindowDriver VulkanWindowDrivers[] = {
    {"x11", SDL_SYSWM_X11, WindowSystemType::X11}};
#endif

const VulkanWindowDriver* FindVulkanWindowDriver(std::string_view name) {
    for (const VulkanWindowDriver& driver : VulkanWindowDrivers) {
        if (driver.name == name) {
            return &driver;
        }
    }
    return nullptr;
}

std::string Lowercase(std::string_view text) {
    std::string lower{text};
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

// Whether SDL passed over a driver that shows Vulkan windows before it took `taken` (empty: took
// none): it tries the drivers SDL_VIDEODRIVER lists (names in any case), else its own, in turn,
// and goes on past one that cannot start.
bool PassedOverWindowDriver(std::string_view taken) {
    std::vector<std::string> order;
    const char* requested = std::getenv("SDL_VIDEODRIVER");
    if (requested != nullptr && requested[0] != '\0') {
        std::string_view list{requested};
        for (std::size_t comma; (comma = list.find(',')) != std::string_view::npos;
             list.remove_prefix(comma + 1)) {
            order.push_back(Lowercase(list.substr(0, comma)));
        }
        order.push_back(Lowercase(list));
    } else {
        for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
            order.push_back(Lowercase(SDL_GetVideoDriver(i)));
        }
    }
    for (const std::string& name : order) {
        if (name == Lowercase(taken)) {
            return false;
        }
        if (FindVulkanWindowDriver(name) != nullptr) {
            return true;
        }
    }
    return false;
}

constexpr s64 Nanoseconds(std::chrono::nanoseconds time) {
    return time.count();
}

// Work on a thread of its own, whose result is waited for in steps: a display that does not
// answer holds that thread (Xlib and SDL wait for its answers for good), not the one that waits,
// which counts the time the process runs meanwhile and may give up. Without a thread to spare,
// the work runs at once, on the thread that starts it.
template <typename T>
class Aside {
public:
    template <typename Work>
    explicit Aside(Work work) : shared{std::make_shared<Shared>()} {
        const auto run = [shared = shared, work] {
            Common::ClearInheritedThreadPointer();
            T value = work();
            {
                std::lock_guard lock{shared->mutex};
                shared->result = std::move(value);
            }
            shared->done.notify_all();
        };
        try {
            std::thread{run}.detach();
        } catch (const std::system_error&) {
            run();
        }
    }

    // Waits up to `step_ns` (under a second) for the result; the time the process ran meanwhile.
    s64 Wait(s64 step_ns) {
        const auto before = Clock::now();
        {
            std::unique_lock lock{shared->mutex};
            shared->done.wait_for(lock, std::chrono::nanoseconds{step_ns},
                                  [this] { return shared->result.has_value(); });
        }
        return runtime::end_host::ran_during(step_ns, Nanoseconds(Clock::now() - before));
    }

    std::optional<T> Result() const {
        std::lock_guard lock{shared->mutex};
        return shared->result;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> result;
    };
    std::shared_ptr<Shared> shared;
};

// The step in which waits on the display are counted.
constexpr s64 WaitStep = 100'000'000;

// How long SDL is started again, on a display that answers, after it passed over the X11 driver.
constexpr std::chrono::seconds VideoRetryTime{10};

std::string NotAnswering(const char* name) {
    return "display " + printable_cut(name, ShownNameLimit) + " does not answer";
}

// The same for the display that DISPLAY names.
std::string NotAnswering() {
    const char* name = std::getenv("DISPLAY");
    return name != nullptr ? NotAnswering(name) : "the display does not answer";
}

#if !defined(_WIN32)
// Set once the display is known gone; read in fault handlers.
std::atomic<bool> g_display_gone{false};
// Set while the start's check runs: nothing runs or is written yet, so that a display lost then
// ends the start in one line.
std::atomic<bool> g_checking{false};

struct CheckScope {
    CheckScope() {
        g_checking.store(true);
    }
    ~CheckScope() {
        g_checking.store(false);
    }
};

// The X connection broke (the server ended or the display was closed under the run): Xlib's
// own handler would exit the process at once, under the running game. The run ends in order.
// Set before the start's check and before SDL opens its connection, so that a server that ends
// meanwhile ends the start, or the run, the same way.
int OnDisplayConnectionLost(Display*) {
    MarkDisplayGone();
    if (g_checking.load()) {
        fail("the display closed");
    }
    Ps4Gpu::DisplayClosed();
}

void WatchDisplayConnections() {
    static std::once_flag set;
    std::call_once(set, [] { XSetIOErrorHandler(OnDisplayConnectionLost); });
}

// An X server resets when its last client leaves and drops the connections made meanwhile: a
// refused connection is asked for again, this long, before the display counts as not there.
constexpr auto RefusedRetryTime = std::chrono::seconds{1};
constexpr auto RefusedRetryPause = std::chrono::milliseconds{100};

// Whether the X display that DISPLAY names takes a connection; else why not, in one line. Waits
// as long as the display takes to answer: the caller bounds the wait.
bool XDisplayTakesConnection(std::string& reason) {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || name[0] == '\0') {
        reason = "no display: DISPLAY is not set; set it to your X display, or start the game under "
                 "xvfb-run -a to run it unseen";
        return false;
    }
    const Clock::time_point refused_until = Clock::now() + RefusedRetryTime;
    for (;;) {
        Display* connection = XOpenDisplay(name);
        if (connection != nullptr) {
            XCloseDisplay(connection);
            return true;
        }
        if (Clock::now() + RefusedRetryPause >= refused_until) {
            reason = "cannot open display " + printable_cut(name, ShownNameLimit);
            return false;
        }
        std::this_thread::sleep_for(RefusedRetryPause);
    }
}

// Whether the socket of the display that DISPLAY names is found as `state`.
bool DisplaySocketIs(DisplaySocket state) {
    const char* name = std::getenv("DISPLAY");
    return name != nullptr && ProbeDisplaySocket(name) == state;
}

// Whether the display's server is found gone by asking its socket, twice a second apart: once
// is not enough, as a server that resets (its last client left) refuses connections a moment.
class GoneWatch {
public:
    // Asks once `waited_ns` has passed the next time to ask; true once it was refused twice in a row.
    bool Gone(s64 waited_ns) {
        if (waited_ns < next_ns) {
            return false;
        }
        next_ns = waited_ns + 1'000'000'000;
        refusals = DisplaySocketIs(DisplaySocket::Refused) ? refusals + 1 : 0;
        return refusals >= 2;
    }

private:
    s64 next_ns = Nanoseconds(DisplayWaitLimit);
    int refusals = 0;
};
#endif

// A wait on the display, counted in the time the process runs from its start (or from the time
// it had lasted when it was handed over): named on the terminal, and in the log once it is open,
// when it lasts DisplayWaitNamedAfter, and named again when the display answers after that; once
// it has lasted DisplayWaitLimit, the display's server is looked for now and then; over when the
// server is gone or the wait has lasted DisplayNoAnswerLimit. Waits at the same time are named
// once, by the one that comes to its time first.
class NoAnswer {
public:
    enum class Verdict { Waits, Gone, Silent };

    explicit NoAnswer(s64 waited_ns = 0) : waited{waited_ns} {}
    NoAnswer(const NoAnswer&) = delete;
    NoAnswer& operator=(const NoAnswer&) = delete;

    // Adds `ran_ns` of waiting.
    Verdict Count(s64 ran_ns) {
        waited += ran_ns;
#if !defined(_WIN32)
        if (gone.Gone(waited)) {
            return Verdict::Gone;
        }
#endif
        if (!named && waited >= Nanoseconds(DisplayWaitNamedAfter) && !g_wait_named.exchange(true)) {
            named = true;
            Say(fmt::format("display {} does not answer; the run waits for it, up to {} s",
                            DisplayName(), DisplayNoAnswerLimit.count()));
        }
        return waited >= Nanoseconds(DisplayNoAnswerLimit) ? Verdict::Silent : Verdict::Waits;
    }

    // The display answered.
    void Answered() {
        if (named) {
            named = false;
            Say(fmt::format("display {} answers again after {:.1f} s", DisplayName(),
                            static_cast<double>(waited) / 1e9));
            g_wait_named.store(false);
        }
    }

    ~NoAnswer() {
        if (named) {
            g_wait_named.store(false);
        }
    }

private:
    static std::string DisplayName() {
        const char* name = std::getenv("DISPLAY");
        return printable_cut(name != nullptr ? name : "", ShownNameLimit);
    }

    // On the terminal with the window's other lines, and in the log when it is open.
    static void Say(const std::string& what) {
        std::printf("Window: %s\n", what.c_str());
        std::fflush(stdout);
        LOG_INFO(Frontend, "{}", what);
    }

    static inline std::atomic<bool> g_wait_named{false};
    s64 waited;
    bool named = false;
#if !defined(_WIN32)
    GoneWatch gone;
#endif
};

// Starts SDL's video subsystem (with `flags`) on a driver that can show the game's Vulkan
// window; false with the reason in one line when it cannot, SDL then left as it was. When SDL
// passed over the X11 driver (it could not open the display) for another one, the display is
// asked: one that does not take a connection gives its own reason; one that takes it (a busy
// server that refused one connection) gets SDL started again, for up to `retry_ns` of the time
// the process runs. The caller bounds the wait for a display that does not answer.
bool StartVideo(u32 flags, s64 retry_ns, std::string& reason) {
    s64 retried = 0;
    for (;;) {
        std::string error;
        std::string driver;
        {
            std::lock_guard lock{sdl_subsystems::lock()};
            if (SDL_InitSubSystem(flags) != 0) {
                error = SDL_GetError();
            } else {
                const char* current = SDL_GetCurrentVideoDriver();
                driver = current != nullptr ? current : "";
                if (FindVulkanWindowDriver(driver) != nullptr) {
                    return true;
                }
                SDL_QuitSubSystem(flags);
            }
        }
        const bool took_driver = error.empty() && !driver.empty();
        if (!PassedOverWindowDriver(took_driver ? driver : std::string_view{})) {
            const char* requested = std::getenv("SDL_VIDEODRIVER");
            if (took_driver) {
                reason = "SDL video driver '" + printable_cut(driver, ShownNameLimit) +
                         "' cannot show a Vulkan window";
            } else if (requested != nullptr && requested[0] != '\0') {
                reason = "SDL video driver '" + printable_cut(requested, ShownNameLimit) +
                         "' is not available here";
            } else {
                reason = "SDL video cannot start: " + printable_cut(error, 2 * ShownNameLimit);
            }
            return false;
        }
#if !defined(_WIN32)
        if (!XDisplayTakesConnection(reason)) {
            return false;
        }
#endif
        if (retried >= retry_ns) {
            const std::string taken = took_driver ? "took '" + printable_cut(driver, ShownNameLimit) +
                                                        "', which cannot show a Vulkan window"
                                                  : "found no other driver";
            reason = "SDL's " + std::string{VulkanWindowDrivers[0].name} +
                     " video driver did not start although the display answers (SDL " + taken +
                     ")";
            return false;
        }
        retried += runtime::end_host::sleep_running(WaitStep);
    }
}

// How a display that was asked for a connection came out.
enum class Answer { Answers, Gone, Silent };

// Asks the display for a new connection until it takes it, and watches the wait (NoAnswer,
// counted on from `waited_ns`) meanwhile.
Answer AwaitAnswer(s64 waited_ns) {
#if defined(_WIN32)
    return Answer::Answers;
#else
    Aside<bool> ask{[] {
        std::string reason;
        return XDisplayTakesConnection(reason);
    }};
    NoAnswer wait{waited_ns};
    for (;;) {
        const s64 ran = ask.Wait(WaitStep);
        if (const std::optional<bool> taken = ask.Result()) {
            if (!*taken) {
                return Answer::Gone;
            }
            wait.Answered();
            return Answer::Answers;
        }
        switch (wait.Count(ran)) {
        case NoAnswer::Verdict::Waits:
            break;
        case NoAnswer::Verdict::Gone:
            return Answer::Gone;
        case NoAnswer::Verdict::Silent:
            return Answer::Silent;
        }
    }
#endif
}

// `reason`: why the display took no connection ("display :77 does not answer").
[[noreturn]] void EndAsNotAnswering(const std::string& reason) {
    MarkDisplayGone();
    static std::string line;
    line = "ERROR: " + reason;
    Ps4Gpu::EndRun(stderr, line.c_str(), 1);
    UNREACHABLE();
}

[[noreturn]] void EndAsNotAnswering() {
    EndAsNotAnswering(NotAnswering());
}

} // namespace

#if !defined(_WIN32)
bool DisplayGone() {
    return g_display_gone.load(std::memory_order_relaxed);
}

void MarkDisplayGone() {
    g_display_gone.store(true, std::memory_order_relaxed);
}

bool DisplayAnswers() {
    if (DisplayGone()) {
        return false;
    }
    switch (AwaitAnswer(0)) {
    case Answer::Answers:
        return true;
    case Answer::Gone:
        break;
    case Answer::Silent:
        EndAsNotAnswering();
    }
    MarkDisplayGone();
    return false;
}

namespace {

// The presenter's waits on the display: how many are under way, and a count that grows with every
// wait that begins, by which the watch tells one long wait from many short ones.
std::atomic<int> g_display_waits{0};
std::atomic<u64> g_display_wait_serial{0};

void WatchDisplayWaits() {
    Common::ClearInheritedThreadPointer();
    Common::SetCurrentThreadName("ps4:display");
    u64 watched = 0;
    s64 waited = 0;
    for (;;) {
        const s64 ran = runtime::end_host::sleep_running(WaitStep);
        const u64 serial = g_display_wait_serial.load();
        if (g_display_waits.load() == 0 || serial != watched) {
            watched = serial;
            waited = 0;
            continue;
        }
        waited += ran;
        if (waited < Nanoseconds(DisplayWaitLimit)) {
            continue;
        }
        // The presenter has waited its time: while the display does not take a new connection,
        // the watch waits with it; once it does, the presenter's wait is watched again.
        switch (AwaitAnswer(waited)) {
        case Answer::Answers:
            waited = 0;
            break;
        case Answer::Gone:
            Ps4Gpu::DisplayClosed();
        case Answer::Silent:
            EndAsNotAnswering();
        }
    }
}

} // namespace

DisplayWait::DisplayWait() {
    static std::once_flag started;
    std::call_once(started, [] {
        try {
            std::thread{WatchDisplayWaits}.detach();
        } catch (const std::system_error&) {
            // Without a thread to spare, the waits go unwatched as before.
        }
    });
    g_display_wait_serial.fetch_add(1);
    g_display_waits.fetch_add(1);
}

DisplayWait::~DisplayWait() {
    g_display_waits.fetch_sub(1);
}
#else
bool DisplayGone() {
    return false;
}

void MarkDisplayGone() {}

bool DisplayAnswers() {
    return true;
}

DisplayWait::DisplayWait() = default;
DisplayWait::~DisplayWait() = default;
#endif

namespace {

void EndAsDisplayClosed(int) {
    Ps4Gpu::DisplayClosed();
}

// A fault in a library once the display has gone away is that end met on another thread: a
// driver that uses its broken connection may read through what it never got back. The run ends
// as for the display closing, not as a fatal fault. Only a fault that nothing else claims comes
// here (the last priority), and none that a recovery point will take. Whether the display is gone
// is a flag its end set: this runs in the fault handler, where nothing may wait for a lock the
// faulting thread may hold (Xlib's, the allocator's) or for a server that does not answer. The
// end itself runs on a thread of its own; this thread waits for it.
bool OnFaultAfterDisplayLoss(void* context, void*) {
    const auto* record = static_cast<const FaultRecord*>(context);
    if (!DisplayGone() || runtime_fault_recover != nullptr || record == nullptr ||
        runtime_end_is_mine() || !runtime_fault_in_library(record->InstructionAddress()) ||
        !runtime_end_request(EndAsDisplayClosed, 0)) {
        return false;
    }
    runtime_end_wait();
}

// The window could not be made. When the display went away meanwhile (its server ended after
// the start's check), the run ends in order as for any display that closes; anything else is
// a fault of the window system that the process cannot go on from.
[[noreturn]] void WindowFailed() {
    if (!DisplayAnswers()) {
        Ps4Gpu::DisplayClosed();
    }
    UNREACHABLE();
}

} // namespace

namespace {

// The start's check itself: the display, SDL's video driver, and the Vulkan library for its
// windows. The caller bounds the wait for a display that does not answer.
bool CheckDisplay(std::string& reason) {
#if !defined(_WIN32)
    if (!XDisplayTakesConnection(reason)) {
        return false;
    }
#endif
    if (!StartVideo(SDL_INIT_VIDEO, Nanoseconds(VideoRetryTime), reason)) {
        return false;
    }
    // Why SDL cannot load the Vulkan library for its windows (SDL_VULKAN_LIBRARY naming another,
    // or none installed); empty when it can.
    std::string vulkan_error;
    {
        std::lock_guard lock{sdl_subsystems::lock()};
        if (SDL_Vulkan_LoadLibrary(nullptr) != 0) {
            vulkan_error = SDL_GetError();
            if (vulkan_error.empty()) {
                vulkan_error = "no reason given";
            }
        } else {
            SDL_Vulkan_UnloadLibrary();
        }
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    if (!vulkan_error.empty()) {
        reason = "SDL cannot load the Vulkan library: " +
                 printable_cut(vulkan_error, 2 * ShownNameLimit);
        return false;
    }
    return true;
}

} // namespace

bool DisplayAvailable(std::string& reason) {
#if !defined(_WIN32)
    WatchDisplayConnections();
    const CheckScope checking;
#endif
    struct Checked {
        bool available = false;
        std::string reason;
        // The display's server listened when the check began.
        bool listened = false;
    };
    // The check runs aside, and this thread watches the wait for it as any wait on the display:
    // a display that answers the first connection and then stops (SDL's own ones wait for good)
    // is waited for as one that never answers.
    Aside<Checked> check{[] {
        Checked checked;
#if !defined(_WIN32)
        checked.listened = DisplaySocketIs(DisplaySocket::Listening);
#endif
        checked.available = CheckDisplay(checked.reason);
        return checked;
    }};
    NoAnswer wait;
    for (;;) {
        const s64 ran = check.Wait(WaitStep);
        if (const auto checked = check.Result()) {
#if !defined(_WIN32)
            // A server that was there when the check began and is gone now ended while it was
            // checked, whichever step met its end (a connection cut during its set-up, refused
            // afterwards): the display did not answer again, it closed.
            if (!checked->available && checked->listened && DisplaySocketIs(DisplaySocket::Refused)) {
                reason = "the display closed";
                return false;
            }
#endif
            wait.Answered();
            reason = checked->reason;
            return checked->available;
        }
        switch (wait.Count(ran)) {
        case NoAnswer::Verdict::Waits:
            break;
        case NoAnswer::Verdict::Gone:
            reason = "the display closed";
            return false;
        case NoAnswer::Verdict::Silent:
            reason = NotAnswering();
            return false;
        }
    }
}

const char* DisplayModeName(int mode) {
    switch (mode) {
    case 1:
        return "Borderless";
    case 2:
        return "Fullscreen";
    default:
        return "Windowed";
    }
}

WindowSize FitWindowToScreen(WindowSize guest, WindowSize screen) {
    if (guest.width <= 0 || guest.height <= 0 || screen.width <= 0 || screen.height <= 0 ||
        (guest.width <= screen.width && guest.height <= screen.height)) {
        return guest;
    }
    const double scale = 0.9 * std::min(static_cast<double>(screen.width) / guest.width,
                                        static_cast<double>(screen.height) / guest.height);
    return {std::max(1, static_cast<s32>(guest.width * scale)),
            std::max(1, static_cast<s32>(guest.height * scale))};
}

WindowSDL::WindowSDL(s32 width_, s32 height_, std::string_view title)
    : width{width_}, height{height_} {
    window_info.render_surface_scale = 1.0f;
    window_info.type = WindowSystemType::Headless;

#if !defined(_WIN32)
    WatchDisplayConnections();
#endif
    Core::SignalDispatch::Instance()->RegisterAccessViolationHandler(
        OnFaultAfterDisplayLoss, Core::SignalDispatch::kPriorities - 1);
    // The whole creation is one wait on the display: SDL and Xlib wait for its answers for good.
    const DisplayWait creating;
    std::string why;
    if (!StartVideo(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER, Nanoseconds(VideoRetryTime),
                    why)) {
        LOG_CRITICAL(Frontend, "Failed to initialize SDL video: {}", why);
        WindowFailed();
    }
    base_title = std::string{title};
    // The window opens centred on the first display; a guest size larger than that screen would
    // put the window's corners (and its title bar) off it.
    SDL_Rect usable{};
    const WindowSize size =
        SDL_GetDisplayUsableBounds(0, &usable) == 0
            ? FitWindowToScreen({width_, height_}, {usable.w, usable.h})
            : WindowSize{width_, height_};
    window = SDL_CreateWindow(base_title.c_str(), SDL_WINDOWPOS_CENTERED_DISPLAY(0),
                              SDL_WINDOWPOS_CENTERED_DISPLAY(0), size.width, size.height,
                              SDL_WINDOW_RESIZABLE | SDL_WINDOW_VULKAN);
    if (window == nullptr) {
        LOG_CRITICAL(Frontend, "Failed to create window: {}", SDL_GetError());
        WindowFailed();
    }
    mouse_focused = HasInputFocus(window);

    if (const char* icon_path = std::getenv("VARDENNE_WINDOW_ICON")) {
        if (SDL_Surface* icon = SDL_LoadBMP(icon_path)) {
            SDL_SetWindowIcon(window, icon);
            SDL_FreeSurface(icon);
        }
    }

    const char* driver = SDL_GetCurrentVideoDriver();
    const std::string_view driver_name = driver != nullptr ? driver : "";
    SDL_SysWMinfo wm{};
    SDL_VERSION(&wm.version);
    const VulkanWindowDriver* known = FindVulkanWindowDriver(driver_name);
    if (known == nullptr || SDL_GetWindowWMInfo(window, &wm) != SDL_TRUE ||
        wm.subsystem != known->subsystem) {
        LOG_CRITICAL(Frontend, "Unsupported SDL video driver {}",
                     driver != nullptr ? driver : "(none)");
        WindowFailed();
    }
    window_info.type = known->type;
#if defined(_WIN32)
    window_info.render_surface = wm.info.win.window;
#else
    window_info.display_connection = wm.info.x11.display;
    window_info.render_surface = reinterpret_cast<void*>(wm.info.x11.window);
#endif

    auto& settings = Ps4Settings::Get();
    if (EnvStartsWithOne("VARDENNE_FULLSCREEN") && settings.display_mode.load() == 0) {
        settings.display_mode.store(1);
    }
    ApplyDisplayMode(settings.display_mode.load());
    SDL_ShowCursor(SDL_ENABLE);
    ReadPixelSize();
    LOG_INFO(Frontend, "Window {}x{} on {}", width.load(), height.load(), driver_name);
}

WindowSDL::~WindowSDL() {
    // An entry still running ends with its window: the overlay's box and input hold go too.
    bool entry_running = false;
    {
        std::lock_guard lock{text_mutex};
        entry_running = text_active;
        text_active = false;
    }
    if (entry_running) {
        SDL_StopTextInput();
        Ps4Overlay::SetTextEntry(false, "", "");
    }
    Ps4Mouse::input.Reset(false, NowSeconds());
    SDL_SetRelativeMouseMode(SDL_FALSE);
    SDL_ShowCursor(SDL_ENABLE);
    SDL_DestroyWindow(window);
}

void WindowSDL::ReadPixelSize() {
    int w = 0;
    int h = 0;
    SDL_Vulkan_GetDrawableSize(window, &w, &h);
    width.store(w);
    height.store(h);
}

void WindowSDL::ApplyDisplayMode(int mode) {
    display_mode = mode;
    if (mode == 0) {
        SDL_SetWindowFullscreen(window, 0);
    } else {
        Uint32 flags = SDL_WINDOW_FULLSCREEN_DESKTOP;
        if (mode == 2) {
            SDL_DisplayMode desktop{};
            const int display = SDL_GetWindowDisplayIndex(window);
            if (display < 0 || SDL_GetDesktopDisplayMode(display, &desktop) != 0 ||
                SDL_SetWindowDisplayMode(window, &desktop) != 0) {
                LOG_WARNING(Frontend, "Fullscreen mode: {}", SDL_GetError());
            }
            flags = SDL_WINDOW_FULLSCREEN;
        }
        SDL_SetWindowFullscreen(window, flags);
    }
    // Let the window system catch up before the size is read again.
    SDL_PumpEvents();
    std::printf("Window: %s\n", DisplayModeName(mode));
    std::fflush(stdout);
}

void WindowSDL::BeginTextInput(std::string_view initial, std::string_view prompt) {
    std::lock_guard lock{text_mutex};
    text = std::string{initial};
    text_prompt = std::string{prompt};
    text_state = 0;
    text_requested = true;
    // The window thread may be waiting for events: this one starts the entry now.
    SDL_Event wake{};
    wake.type = SDL_USEREVENT;
    SDL_PushEvent(&wake);
}

int WindowSDL::PollTextInput(std::string& out) {
    std::lock_guard lock{text_mutex};
    out = text;
    return text_state;
}

void WindowSDL::UpdateTextTitle() {
    bool active = false;
    std::string prompt;
    std::string typed;
    {
        std::lock_guard lock{text_mutex};
        active = text_active;
        prompt = text_prompt;
        typed = text;
    }
    const std::string title =
        active ? base_title + " \u2014 " + prompt + ": " + typed + "_  (Enter = OK, Esc = cancel)"
               : base_title;
    SDL_SetWindowTitle(window, title.c_str());
    Ps4Overlay::SetTextEntry(active, prompt, typed);
}

void WindowSDL::EndTextEntry(int state) {
    {
        std::lock_guard lock{text_mutex};
        text_state = state;
        text_active = false;
    }
    SDL_StopTextInput();
}

void WindowSDL::UpdateMouseCapture() {
    bool entry_active = false;
    {
        std::lock_guard lock{text_mutex};
        entry_active = text_active;
    }
    const auto& settings = Ps4Settings::Get();
    bool wish = Ps4Mouse::WantsCapture(settings.mouse_look.load(), mouse_released,
                                       entry_active || Ps4Overlay::CapturesInput(), mouse_focused,
                                       HasInputFocus(window));
    const bool relative = SDL_GetRelativeMouseMode() == SDL_TRUE;
    if (wish == mouse_captured && wish == relative) {
        return;
    }
    if (SDL_SetRelativeMouseMode(wish ? SDL_TRUE : SDL_FALSE) != 0) {
        LOG_WARNING(Frontend, "Mouse capture failed: {}. Press F6 to retry.", SDL_GetError());
        mouse_released = true;
        wish = false;
    }
    mouse_captured = wish;
    if (mouse_captured != Ps4Mouse::input.captured) {
        Ps4Mouse::input.Reset(mouse_captured, NowSeconds());
    }
    if (!mouse_captured) {
        SDL_ShowCursor(SDL_ENABLE);
    }
}

bool WindowSDL::HandleTextEntryEvent(const SDL_Event& event) {
    {
        std::lock_guard lock{text_mutex};
        if (!text_active) {
            return false;
        }
    }
    switch (event.type) {
    case SDL_TEXTINPUT: {
        std::lock_guard lock{text_mutex};
        text += event.text.text;
        break;
    }
    case SDL_KEYDOWN:
        switch (event.key.keysym.sym) {
        case SDLK_BACKSPACE: {
            std::lock_guard lock{text_mutex};
            EraseLastCharacter(text);
            break;
        }
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
            EndTextEntry(1);
            break;
        case SDLK_ESCAPE:
            EndTextEntry(2);
            break;
        default:
            break;
        }
        break;
    case SDL_CONTROLLERBUTTONDOWN:
        if (event.cbutton.button == SDL_CONTROLLER_BUTTON_A) {
            EndTextEntry(1);
        } else if (event.cbutton.button == SDL_CONTROLLER_BUTTON_B) {
            EndTextEntry(2);
        } else {
            return false;
        }
        break;
    default:
        return false;
    }
    UpdateTextTitle();
    return true;
}

void WindowSDL::HandleWindowEvent(const SDL_Event& event) {
    const Uint32 own_id = SDL_GetWindowID(window);
    switch (event.type) {
    case SDL_QUIT:
        is_open.store(false);
        break;
    case SDL_WINDOWEVENT:
        if (event.window.windowID != own_id) {
            break;
        }
        switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
            is_open.store(false);
            break;
        // SDL on X11 keeps the size of a minimised window: it reads 0 x 0 here until it is
        // restored, so that nothing is drawn for it.
        case SDL_WINDOWEVENT_MINIMIZED:
            minimised = true;
            width.store(0);
            height.store(0);
            break;
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_MAXIMIZED:
            minimised = false;
            ReadPixelSize();
            break;
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            if (!minimised) {
                ReadPixelSize();
            }
            break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
        case SDL_WINDOWEVENT_FOCUS_LOST:
            mouse_focused = event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED;
            UpdateMouseCapture();
            break;
        default:
            break;
        }
        break;
    case SDL_MOUSEMOTION:
        if (event.motion.windowID == own_id && mouse_captured) {
            Ps4Mouse::input.AddMotion(event.motion.xrel, event.motion.yrel);
        }
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        if (event.button.windowID == own_id && mouse_captured) {
            const bool down = event.type == SDL_MOUSEBUTTONDOWN;
            if (event.button.button == SDL_BUTTON_LEFT) {
                Ps4Mouse::input.SetButton(1u << 0, down);
            } else if (event.button.button == SDL_BUTTON_RIGHT) {
                Ps4Mouse::input.SetButton(1u << 1, down);
            }
        }
        break;
    default:
        break;
    }
}

void WindowSDL::WaitForEvents() {
    bool entry_active = false;
    {
        std::lock_guard lock{text_mutex};
        entry_active = text_active || text_requested;
    }
    if ((mouse_captured && !Ps4Mouse::input.AtRest()) || entry_active ||
        SDL_NumJoysticks() > 0) {
        SDL_Delay(2);
        return;
    }
    SDL_WaitEventTimeout(nullptr, static_cast<int>(IdleWaitMs));
    if (mouse_captured) {
        Ps4Mouse::input.Settle(NowSeconds());
    }
}

bool WindowSDL::PollEvents() {
    bool entry_active = false;
    bool start_entry = false;
    {
        std::lock_guard lock{text_mutex};
        if (text_requested) {
            text_requested = false;
            text_active = true;
            start_entry = true;
        }
        entry_active = text_active;
    }
    if (start_entry) {
        SDL_StartTextInput();
        UpdateTextTitle();
    }
    if (!entry_active) {
        Ps4Overlay::UpdateTextInput(window);
    }
    auto& settings = Ps4Settings::Get();
    if (settings.display_mode.load() != display_mode) {
        ApplyDisplayMode(settings.display_mode.load());
    }
    UpdateMouseCapture();

    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) {
        if (event.type == SDL_KEYDOWN && event.key.repeat == 0) {
            bool entry_running = false;
            {
                std::lock_guard lock{text_mutex};
                entry_running = text_active;
            }
            if (!entry_running && !Ps4Overlay::CapturesInput()) {
                const SDL_Keycode key = event.key.keysym.sym;
                if (key == SDLK_F6) {
                    mouse_released = !mouse_released;
                    UpdateMouseCapture();
                    continue;
                }
                if (key == SDLK_ESCAPE && mouse_captured) {
                    mouse_released = true;
                    UpdateMouseCapture();
                    continue;
                }
            }
        }
        if (HandleTextEntryEvent(event)) {
            continue;
        }
        if (Ps4Overlay::HandleEvent(event)) {
            continue;
        }
        HandleWindowEvent(event);
    }

    UpdateMouseCapture();
    Ps4Mouse::input.Update(NowSeconds(), settings.mouse_sensitivity.load(),
                           settings.mouse_invert_y.load());
    return is_open.load();
}

} // namespace Frontend
