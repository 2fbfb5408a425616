// The demo title through the runtime, as scripts/demo.sh runs it (with its window): every run
// ends with 0, the first creating its save and unlocking its trophy, the second finding both;
// each shows its 120 frames.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../demo/demo_picture.h"
#include "../guest/window_grab.h"
#include "demo_runs.h"

namespace demo_test {
namespace {

namespace fs = std::filesystem;
using runtime::test::contains;
using runtime::test::read_file;
using runtime::test::RunResult;

using demo_test::run_demo;

std::string demo_txt(const std::string& status, const std::string& buttons) {
    return "user Player\nparameter 1 7\nsave SAVE0001 status " + status + "\ntrophies unlocked 1\npad reads 5 buttons " +
           buttons + "\naudio tone buffers 94\ndisplay frames 120\n";
}

TEST(Demo, TwoRunsOnAFreshUserFolder) {
    const fs::path user = fs::path(runtime::test::scratch_dir()) / "demo-user";
    fs::remove_all(user);
    const fs::path trophies = user / "trophies" / "TLID40517" / "NPWR48213_00" / "user-1" / "unlocks.txt";
    const fs::path save = user / "savedata" / "1" / "TLID40517";

    RunResult r = run_demo(user);
    ASSERT_EQ(r.exit_code, 0) << "first wrong step " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Runtime: AppContent parameter 1 = 7\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Runtime: save data 'SAVE0001' mounted at /savedata0 (created)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Runtime: trophy 1 unlocked\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Runtime: pad opened for user 1 (SDL gamepad or keyboard)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "GPU: window and Vulkan presenter ready")) << r.out;
    // The runtime's report is kept in the GPU log file.
    const std::string report = run_log(user);
    EXPECT_TRUE(contains(report, "Runtime: pad reads=5, gamepad=none\n")) << report;
    EXPECT_TRUE(contains(report, "Runtime: audio ports opened=1, buffers output=188\n")) << report;
    EXPECT_TRUE(contains(report, "Runtime: save data mounts=1,")) << report;
    EXPECT_EQ(read_file((user / "data" / "demo.txt").string()), demo_txt("1 (created)", "0x0"));
    EXPECT_EQ(read_file((save / "SAVE0001" / "progress.txt").string()), "demo progress: chapter 1");
    const std::string param = read_file((save / "SAVE0001.sce_sys" / "param.bin").string());
    ASSERT_GE(param.size(), 128u);
    EXPECT_STREQ(param.c_str(), "Vardenne demo");
    const std::string store = read_file(trophies.string());
    ASSERT_EQ(store.rfind("VARDENNE-TROPHIES 1 TLID40517 NPWR48213_00 1\n1 ", 0), 0u) << store;
    EXPECT_TRUE(contains(store, "\nEND 1 ")) << store;
    struct stat before{};
    ASSERT_EQ(stat(trophies.c_str(), &before), 0);

    r = run_demo(user);
    ASSERT_EQ(r.exit_code, 0) << "first wrong step " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Runtime: save data 'SAVE0001' mounted at /savedata0 (existing)\n")) << r.out;
    EXPECT_FALSE(contains(r.out + r.err, "Runtime: trophy 1 unlocked")) << r.out;
    EXPECT_EQ(read_file((user / "data" / "demo.txt").string()), demo_txt("0 (existing)", "0x0"));
    // The trophy store is the same file with the same contents: nothing was rewritten.
    struct stat after{};
    ASSERT_EQ(stat(trophies.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(read_file(trophies.string()), store);
    fs::remove_all(user);
}

TEST(Demo, ToneReachesTheAudioDeviceAndCrossReachesThePad) {
    const fs::path user = fs::path(runtime::test::scratch_dir()) / "demo-user-tone";
    fs::remove_all(user);
    const std::string raw = runtime::test::scratch_dir() + "/demo-tone.raw";
    const std::string pad = runtime::test::scratch_dir() + "/demo-pad.txt";
    std::ofstream(pad) << "cross\n";
    RunResult r = run_demo(user, {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + raw, "VARDENNE_PAD_FILE=" + pad});
    ASSERT_EQ(r.exit_code, 0) << "first wrong step " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Runtime: audio backend disk\n")) << r.out;
    EXPECT_EQ(read_file((user / "data" / "demo.txt").string()), demo_txt("1 (created)", "0x4000"));

    // The tone: a 480 Hz sine (period 100 frames) that is never 0, the same on both channels, 94 x
    // 256 frames long, followed by silence. The device may put silence before it and between
    // buffers it was not fed in time, so the silent frames are the device's own.
    const std::string bytes = read_file(raw);
    ASSERT_EQ(bytes.size() % 4, 0u);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), bytes.size());
    std::vector<int16_t> tone;
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
        ASSERT_EQ(samples[i], samples[i + 1]) << i;
        if (samples[i] != 0) tone.push_back(samples[i]);
    }
    ASSERT_EQ(tone.size(), 94u * 256u);
    int peak = 0;
    for (size_t f = 0; f < tone.size(); ++f) {
        // First half of each period above zero, second half below.
        ASSERT_EQ(tone[f] > 0, f % 100 < 50) << f;
        if (f + 100 < tone.size()) {
            ASSERT_EQ(tone[f], tone[f + 100]) << f;
        }
        peak = std::max<int>(peak, tone[f]);
    }
    EXPECT_GE(peak, 7900);
    EXPECT_LE(peak, 8000);
    std::remove(raw.c_str());
    fs::remove_all(user);
}

// Whether a grab of the 1920 x 1080 window shows the demo's picture: every pixel is the blend, or
// the blend under the band, within 2 per channel (the sRGB buffer is decoded and encoded again on
// the way); the first pixel that is neither is described in `first`.
bool ShowsThePicture(const std::string& rgb, std::string& first) {
    if (rgb.size() != std::size_t{DEMO_WIDTH} * DEMO_HEIGHT * 3) {
        first = "the grab has " + std::to_string(rgb.size()) + " bytes";
        return false;
    }
    const auto near = [](const std::uint8_t* got, unsigned word) {
        for (int c = 0; c < 3; ++c) {
            if (std::abs(int{got[c]} - int((word >> (16 - 8 * c)) & 0xFF)) > 2) {
                return false;
            }
        }
        return true;
    };
    const unsigned glow = (DEMO_GLOW << 16) | (DEMO_GLOW << 8) | (DEMO_GLOW / 2);
    for (unsigned y = 0; y < DEMO_HEIGHT; ++y) {
        for (unsigned x = 0; x < DEMO_WIDTH; ++x) {
            const auto* got = reinterpret_cast<const std::uint8_t*>(rgb.data()) + (std::size_t{y} * DEMO_WIDTH + x) * 3;
            if (!near(got, demo_blend(x, y)) && !near(got, demo_blend(x, y) + glow)) {
                first = "pixel " + std::to_string(x) + ", " + std::to_string(y) + " is " + std::to_string(got[0]) +
                        " " + std::to_string(got[1]) + " " + std::to_string(got[2]);
                return false;
            }
        }
    }
    return true;
}

// The demo shows its picture in its window (the grab is kept as demo_window.png, the picture of
// the demo that the README shows).
TEST(Demo, ItsPictureFillsItsWindow) {
    using namespace std::chrono_literals;
    const fs::path folder = fresh_folder("demo-window");
    // The performance overlay stays off: the window shows the picture alone.
    std::ofstream(folder / "vardenne.ini") << "show_fps=0\n";
    const std::string out = (folder / "out.txt").string(), err = (folder / "err.txt").string();
    const pid_t pid = runtime::test::spawn_program(
        VARDENNE_RUNTIME_PATH,
        {VARDENNE_DEMO_BOOT, "--app0", DEMO_APP0, "--user", (folder / "user").string()},
        {"VARDENNE_CONFIG=" + (folder / "vardenne.ini").string()}, out, err);
    ASSERT_NE(pid, -1);

    // The picture lasts its 120 frames (two seconds or more); grabs are taken until one shows it
    // or the demo ends.
    const std::string window = window_grab::WindowNamed("^Vardenne$");
    EXPECT_FALSE(window.empty()) << "no window named Vardenne";
    const fs::path png = fs::absolute("demo_window.png");
    // What each grab saw is kept apart from why the last one failed: the last grab may come as
    // the window closes, and what the grabs before it showed is what tells a fault.
    bool shown = false;
    int grabs = 0, completed = 0;
    std::string seen = "no grab completed", failed = "none failed";
    int status = 0;
    pid_t ended = 0;
    while (!window.empty() && !shown && (ended = waitpid(pid, &status, WNOHANG)) == 0) {
        std::string rgb, why;
        ++grabs;
        if (!window_grab::Grab(window, png, rgb, why)) {
            failed = why;
            continue;
        }
        ++completed;
        shown = ShowsThePicture(rgb, why);
        if (!shown) {
            seen = "grab " + std::to_string(grabs) + ": " + why;
        }
    }
    if (ended == 0) {
        ended = waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(shown) << grabs << " grabs while the demo ran, " << completed << " completed; the last completed ("
                       << seen << "), grabs written to " << png << "; the last failure: " << failed << "\n"
                       << read_file(out) << read_file(err);
    ASSERT_EQ(ended, pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(out) << read_file(err);
    if (shown) {
        std::printf("Window grab kept as %s\n", png.c_str());
        fs::remove_all(folder);
    }
}

}  // namespace
} // namespace demo_test
