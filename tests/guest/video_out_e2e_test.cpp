// Display buffers from a guest program to the window: the runtime (with its window, on a
// 1920 x 1080 virtual screen, so that the 1920 x 1080 buffers are shown one to one) runs the
// display-buffer guest program, which checks its 120 flip events and flip statuses itself. Once
// it is ready, its window is grabbed with ffmpeg until every pixel equals the last frame's
// pattern within 2 per channel (the sRGB buffer is decoded and encoded again on the way); a raw
// dump of the shown display buffer must equal the guest's buffer byte for byte. The drawing
// build's window must show its triangle as the triangle's edge functions say, with the last
// frame's colour, over its background. The grabs stay beside the test's output for a look.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/tests/run_runtime.h"
#include "shim/tests/own_display.h"
#include "triangle_reference.h"
#include "triangle_road.h"
#include "video_out_pattern.h"
#include "window_grab.h"

namespace video_out_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::test::read_file;
using shim_test::OwnDisplay;

constexpr std::uint32_t Width = E2E_WIDTH;
constexpr std::uint32_t Height = E2E_HEIGHT;
constexpr std::uint32_t Last = E2E_FRAMES - 1;
constexpr int Tolerance = 2;

// The expected colour of a pixel as red, green and blue, or false where any colour will do.
using Expectation = std::function<bool(std::uint32_t x, std::uint32_t y, int rgb[3])>;

void WordToRgb(std::uint32_t word, int rgb[3]) {
    rgb[0] = static_cast<int>((word >> 16) & 0xFF);
    rgb[1] = static_cast<int>((word >> 8) & 0xFF);
    rgb[2] = static_cast<int>(word & 0xFF);
}

// The pixels of a grab (R, G, B bytes) that are off by more than the tolerance, the first one
// described; all of them when the grab has another size.
std::uint64_t Mismatches(const std::string& rgb, const Expectation& expected, std::string& first) {
    if (rgb.size() != std::size_t{Width} * Height * 3) {
        first = "the grab has " + std::to_string(rgb.size()) + " bytes";
        return std::uint64_t{Width} * Height;
    }
    std::uint64_t wrong = 0;
    for (std::uint32_t y = 0; y < Height; ++y) {
        for (std::uint32_t x = 0; x < Width; ++x) {
            int want[3];
            if (!expected(x, y, want)) {
                continue;
            }
            const auto* got = reinterpret_cast<const std::uint8_t*>(rgb.data()) +
                              (std::size_t{y} * Width + x) * 3;
            bool same = true;
            for (int c = 0; c < 3; ++c) {
                same = same && std::abs(got[c] - want[c]) <= Tolerance;
            }
            if (!same && wrong++ == 0) {
                char text[128];
                std::snprintf(text, sizeof(text), "pixel %u, %u is %d %d %d, not %d %d %d", x, y,
                              got[0], got[1], got[2], want[0], want[1], want[2]);
                first = text;
            }
        }
    }
    return wrong;
}

struct RuntimeRun {
    pid_t pid = -1;
    fs::path base, user, out, err;
};

// Starts the runtime on the program; with `cpus`, the runtime may run on those processors only;
// with `display`, its window opens there.
RuntimeRun Start(const std::string& name, const char* boot, const char* app0,
                 std::vector<std::string> env, const cpu_set_t* cpus = nullptr,
                 const OwnDisplay* display = nullptr) {
    RuntimeRun run;
    run.base = fs::path{runtime::test::scratch_dir()} / name;
    fs::remove_all(run.base);
    run.user = run.base / "user";
    fs::create_directories(run.user / "data");
    run.out = run.base / "out.txt";
    run.err = run.base / "err.txt";
    // The performance overlay stays off: the window shows the display buffer alone.
    const fs::path config = run.base / "vardenne.ini";
    std::ofstream(config) << "show_fps=0\n";
    env.push_back("VARDENNE_CONFIG=" + config.string());
    env.push_back("VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
    // A draw waits for its pipeline instead of being dropped while it compiles.
    env.push_back("VARDENNE_ASYNC_SHADERS=0");
    // The child takes the processors of the thread that starts it, and the display of the
    // environment it inherits.
    cpu_set_t own_cpus{};
    if (cpus != nullptr) {
        EXPECT_EQ(sched_getaffinity(0, sizeof(own_cpus), &own_cpus), 0);
        EXPECT_EQ(sched_setaffinity(0, sizeof(*cpus), cpus), 0);
    }
    const char* own_display = std::getenv("DISPLAY");
    const std::string restore = own_display != nullptr ? own_display : "";
    if (display != nullptr) {
        setenv("DISPLAY", display->Name().c_str(), 1);
    }
    run.pid = runtime::test::spawn_program(VARDENNE_RUNTIME_PATH,
                                           {boot, "--app0", app0, "--user", run.user.string()},
                                           env, run.out, run.err);
    if (display != nullptr) {
        setenv("DISPLAY", restore.c_str(), 1);
    }
    if (cpus != nullptr) {
        EXPECT_EQ(sched_setaffinity(0, sizeof(own_cpus), &own_cpus), 0);
    }
    return run;
}

std::string Output(const RuntimeRun& run) {
    return read_file(run.out) + read_file(run.err);
}

// Waits for a file to exist (at least `size` bytes of it) while the run lasts, up to `limit`.
bool WaitForFile(const RuntimeRun& run, const fs::path& path, std::uintmax_t size,
                 std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
        std::error_code ec;
        if (fs::exists(path, ec) && fs::file_size(path, ec) >= size) {
            return true;
        }
        if (waitpid(run.pid, nullptr, WNOHANG | WNOWAIT) != 0) {
            int status = 0;
            if (waitpid(run.pid, &status, WNOHANG) == run.pid) {
                return false;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Ends the run: its exit code, -1 when it had to be killed or did not exit.
int Finish(RuntimeRun& run) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(run.pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(50ms);
    }
    if (done == 0) {
        kill(run.pid, SIGKILL);
        waitpid(run.pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The runtime's window (named by the program's param.sfo), as an X window id.
std::string WindowId() {
    return window_grab::WindowNamed("^Vardenne display buffers");
}

// Grabs the window into `png` (kept) until every pixel meets the expectation or 20 s pass; the
// count of pixels off in the last grab.
std::uint64_t GrabUntilShown(const std::string& window, const fs::path& png,
                             const Expectation& expected, std::string& first) {
    std::uint64_t wrong = 0;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    do {
        first.clear();
        std::string rgb;
        if (!window_grab::Grab(window, png, rgb, first)) {
            wrong = std::uint64_t{Width} * Height;
        } else {
            wrong = Mismatches(rgb, expected, first);
        }
        if (wrong == 0) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < give_up);
    return wrong;
}

// sRGB encoding of a linear value, as an 8-bit code.
int SrgbByte(float linear) {
    const double v = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

TEST(VideoOutE2E, CpuPatternReachesTheWindowAndTheRawDump) {
    const fs::path dumps = fs::absolute("video_out_e2e_dumps");
    fs::remove_all(dumps);
    fs::create_directories(dumps);
    const fs::path trigger = dumps / "dump.trigger";
    RuntimeRun run = Start("cpu", CPU_BOOT, CPU_APP0,
                    {"VARDENNE_DUMP_DIR=" + dumps.string(),
                     "VARDENNE_FRAME_DUMP_TRIGGER=" + trigger.string()});
    ASSERT_NE(run.pid, -1);
    const bool ready = WaitForFile(run, run.user / "data/ready", 1, 180s);
    EXPECT_TRUE(ready) << Output(run);
    if (ready) {
        const std::string window = WindowId();
        EXPECT_FALSE(window.empty());
        std::string first;
        const fs::path png = fs::absolute("video_out_e2e_cpu_window.png");
        EXPECT_EQ(GrabUntilShown(window, png,
                                 [](std::uint32_t x, std::uint32_t y, int rgb[3]) {
                                     WordToRgb(e2e_pixel(Last, x, y), rgb);
                                     return true;
                                 },
                                 first),
                  0u)
            << first << "; grab kept as " << png;
        std::printf("Window grab kept as %s\n", png.c_str());

        // The program flips its last buffer again every 100 ms: the next one is dumped.
        std::ofstream(trigger) << "";
        const fs::path raw = dumps / "display_000_1920x1080.raw";
        const std::uintmax_t bytes = std::uintmax_t{Width} * Height * 4;
        EXPECT_TRUE(WaitForFile(run, raw, bytes, 60s)) << Output(run);
        std::vector<std::uint32_t> want(std::size_t{Width} * Height);
        for (std::uint32_t y = 0; y < Height; ++y) {
            for (std::uint32_t x = 0; x < Width; ++x) {
                want[std::size_t{y} * Width + x] = e2e_pixel(Last, x, y);
            }
        }
        const std::string got = read_file(raw);
        ASSERT_EQ(got.size(), bytes);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), bytes), 0)
            << "the raw dump of the shown buffer differs from the guest's buffer";
    }
    if (!HasFailure()) {
        fs::remove_all(dumps);
    }
    std::ofstream(run.user / "data/done") << "";
    const int code = Finish(run);
    const std::string out = Output(run);
    EXPECT_EQ(code, 0) << "(exit code: the first failed step)\n" << out;
    EXPECT_NE(out.find("GPU: window and Vulkan presenter ready"), std::string::npos) << out;
    if (!HasFailure()) {
        fs::remove_all(run.base);
    }
}

// The draw reaches the window on the GPU alone: the run's environment has no
// VARDENNE_READBACK_LINEAR (nor any other VARDENNE_ variable of ours).
TEST(VideoOutE2E, DrawnTriangleReachesTheWindow) {
    RuntimeRun run = Start("draw", DRAW_BOOT, DRAW_APP0, {});
    ASSERT_NE(run.pid, -1);
    const bool ready = WaitForFile(run, run.user / "data/ready", 1, 300s);
    EXPECT_TRUE(ready) << Output(run);
    if (ready) {
        const std::string window = WindowId();
        EXPECT_FALSE(window.empty());
        const TriangleReference::Triangle triangle = TriangleReference::Triangle::FromDevice(
            {{{road_triangle[0], road_triangle[1]},
              {road_triangle[2], road_triangle[3]},
              {road_triangle[4], road_triangle[5]}}},
            Width, Height);
        const int inside[3] = {SrgbByte(E2E_TRIANGLE_RED), SrgbByte(e2e_triangle_green(Last)),
                               SrgbByte(E2E_TRIANGLE_BLUE)};
        std::uint64_t inside_pixels = 0;
        const Expectation expected = [&](std::uint32_t x, std::uint32_t y, int rgb[3]) {
            switch (TriangleReference::Classify(triangle, x, y)) {
            case TriangleReference::Pixel::Edge:
                return false;
            case TriangleReference::Pixel::Inside:
                ++inside_pixels;
                std::memcpy(rgb, inside, sizeof(inside));
                return true;
            case TriangleReference::Pixel::Outside:
                break;
            }
            WordToRgb(E2E_BACKGROUND, rgb);
            return true;
        };
        std::string first;
        const fs::path png = fs::absolute("video_out_e2e_draw_window.png");
        EXPECT_EQ(GrabUntilShown(window, png, expected, first), 0u)
            << first << "; grab kept as " << png;
        // The triangle covers a good part of the window, so the comparison has teeth.
        EXPECT_GT(inside_pixels, std::uint64_t{Width} * Height / 8);
        std::printf("Window grab kept as %s\n", png.c_str());
    }
    std::ofstream(run.user / "data/done") << "";
    const int code = Finish(run);
    const std::string out = Output(run);
    EXPECT_EQ(code, 0) << "(exit code: the first failed step)\n" << out;
    if (!HasFailure()) {
        fs::remove_all(run.base);
    }
}

// Waits for `text` in the run's standard output while the run lasts, up to `limit`.
bool WaitForOutput(const RuntimeRun& run, const std::string& text, std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
        if (read_file(run.out).find(text) != std::string::npos) {
            return true;
        }
        // Ended already (left for Finish to collect).
        siginfo_t ended{};
        if (waitid(P_PID, static_cast<id_t>(run.pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            ended.si_pid == run.pid) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The display going away under a running game (its X server ends) ends the run in order: one
// line, the runtime's report, exit code 1; never a failed assertion, nor Xlib ending the process
// under the game. Whether frames flow (the CPU build flips its last picture every 100 ms once
// ready) or nothing is drawn (a program that only spins).
TEST(VideoOutE2E, TheDisplayClosingEndsTheRunInOrder) {
    const struct {
        const char* what;
        const char* boot;
        const char* app0;
        bool flips;
    } cases[] = {
        {"frames flowing", CPU_BOOT, CPU_APP0, true},
        {"nothing drawn", SPIN_BOOT, SPIN_APP0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OwnDisplay display{"640x360"};
        ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
        RuntimeRun run = Start(c.flips ? "closing_flips" : "closing_idle", c.boot, c.app0, {},
                               nullptr, &display);
        ASSERT_NE(run.pid, -1);
        const bool running = c.flips ? WaitForFile(run, run.user / "data/ready", 1, 180s)
                                     : WaitForOutput(run, "GPU: window and Vulkan presenter ready",
                                                     180s);
        EXPECT_TRUE(running) << Output(run);
        display.End();
        const int code = Finish(run);
        const std::string out = Output(run);
        EXPECT_EQ(code, 1) << out;
        const std::string line = "ERROR: the display closed\n";
        const std::size_t at = out.find(line);
        EXPECT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.find("the display closed", at + line.size()), std::string::npos) << out;
        // The runtime's report, kept in the GPU log file, which the terminal names.
        EXPECT_NE(out.find("Runtime: the run's report "), std::string::npos) << out;
        const std::string report = read_file(run.user / "log" / "gpu.log");
        EXPECT_NE(report.find("Runtime: _init_env="), std::string::npos) << "no report\n" << report;
        EXPECT_EQ(out.find("Assertion Failed"), std::string::npos) << out;
        EXPECT_EQ(out.find("STOP:"), std::string::npos) << out;
        if (!HasFailure()) {
            fs::remove_all(run.base);
        }
    }
}

// End-of-pipe flips back to back, with the runtime on two processors: the burst build draws its
// two buffers, then flips them 360 times in all, each flip submitted as soon as the event of the
// one before has come, so that the game's next flip of a buffer meets the release of that buffer
// by the flip just shown. The program checks the event and status of every flip; a lost flip
// times out its wait and names its step in the exit code.
TEST(VideoOutE2E, BackToBackFlipsOfDrawnBuffersAllArrive) {
    cpu_set_t allowed{};
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    cpu_set_t two{};
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    // A small screen of its own: presenting the frames costs little beside the flips.
    OwnDisplay display{"640x360"};
    ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
    // The run also names an upscaler the runtime does not know (in capitals): it says so.
    RuntimeRun run = Start("burst", BURST_BOOT, BURST_APP0,
                           {"VARDENNE_VBLANK_HZ=240", "VARDENNE_UPSCALER=FSR1"}, &two, &display);
    ASSERT_NE(run.pid, -1);
    const int code = Finish(run);
    const std::string out = Output(run);
    EXPECT_EQ(code, 0) << "(exit code: the first failed step)\n" << out;
    EXPECT_EQ(out.find("Out of order flip IRQ"), std::string::npos) << out;
    EXPECT_NE(out.find("Upscaler: unknown upscaler 'FSR1' (known: off, fsr3, fsr4; not built "
                       "here: fsr411, taa, dlss); presenting without one\n"),
              std::string::npos)
        << out;
    if (!HasFailure()) {
        fs::remove_all(run.base);
    }
}

} // namespace
} // namespace video_out_e2e_test
