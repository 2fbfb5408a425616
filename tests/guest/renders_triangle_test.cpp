// The triangle guest program on the runtime, with Vulkan validation on: the colour
// target it writes to its file must match the triangle's edge functions evaluated at pixel
// centres, exactly inside and outside, with a one-pixel band along each edge left free; the tiled
// build's file is detiled by the CPU reference tiler first. Every draw-pipe, texture-helper and
// draw-preparation setting must give the same file, byte for byte. The flipping build, run with
// a capture trigger file, must leave one frame capture that describes its draw (in an entry of
// its own).

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference_tiler.h"
#include "runtime/tests/run_runtime.h"
#include "triangle_reference.h"
#include "triangle_road.h"

namespace renders_triangle_test {
namespace {

using runtime::test::read_file;
using runtime::test::scratch_dir;

constexpr std::uint32_t Width = ROAD_WIDTH;
constexpr std::uint32_t Height = ROAD_HEIGHT;

struct Setting {
    const char* name;
    const char* variable; // empty: the defaults
};

constexpr std::array<Setting, 5> Settings{{
    {"defaults", ""},
    {"draw pipe off", "VARDENNE_DRAW_PIPE=0"},
    {"draw pipe on", "VARDENNE_DRAW_PIPE=1"},
    {"texture helper", "VARDENNE_TEXTURE_HELPER=1"},
    {"four preparation workers", "VARDENNE_PREP_WORKERS=4"},
}};

// The triangle in window coordinates of the program's viewport.
TriangleReference::Triangle ProgramTriangle() {
    return TriangleReference::Triangle::FromDevice({{{road_triangle[0], road_triangle[1]},
                                                    {road_triangle[2], road_triangle[3]},
                                                    {road_triangle[4], road_triangle[5]}}},
                                                   Width, Height);
}

std::vector<std::uint32_t> Words(const std::string& bytes) {
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// The count of pixels that differ from the reference, with the first one described.
std::uint32_t Mismatches(const std::vector<std::uint32_t>& pixels, std::string& first) {
    using TriangleReference::Pixel;
    const TriangleReference::Triangle triangle = ProgramTriangle();
    std::uint32_t wrong = 0, inside = 0;
    for (std::uint32_t py = 0; py < Height; ++py) {
        for (std::uint32_t px = 0; px < Width; ++px) {
            const Pixel kind = TriangleReference::Classify(triangle, px, py);
            if (kind == Pixel::Edge) {
                continue;
            }
            inside += kind == Pixel::Inside;
            const std::uint32_t want = kind == Pixel::Inside ? ROAD_COLOR_WORD : ROAD_BACKGROUND;
            const std::uint32_t got = pixels[py * Width + px];
            if (got != want && wrong++ == 0) {
                char text[96];
                std::snprintf(text, sizeof(text), "pixel %u, %u is %08x, not %08x", px, py, got,
                              want);
                first = text;
            }
        }
    }
    // The triangle covers a good part of the target, so the comparison has teeth.
    EXPECT_GT(inside, Width * Height / 8);
    return wrong;
}

// The environment of every run of the program.
std::vector<std::string> RunEnvironment() {
    return {
        "VARDENNE_VK_VALIDATION=1",
        "VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json",
        // The one draw waits for its pipeline instead of being dropped while it compiles.
        "VARDENNE_ASYNC_SHADERS=0",
        // Linear targets go back to guest memory after the submission, and the CPU read of
        // their pages waits for them; the tiled target's DMA copy is a buffer, which the
        // precise readbacks bring back when the CPU reads it.
        "VARDENNE_READBACK_LINEAR=1",
        "VARDENNE_DEFERRED_READBACK=1",
        "VARDENNE_READBACKS=2",
    };
}

// The validation layer's reports come through the log at warning level and above.
void ExpectNoValidationReports(const std::string& out, const std::string& err) {
    for (const char* bad : {"VUID-", "Validation Error", "<Critical>"}) {
        EXPECT_EQ(out.find(bad), std::string::npos) << bad << "\n" << out;
        EXPECT_EQ(err.find(bad), std::string::npos) << bad << "\n" << err;
    }
}

struct Run {
    std::string user;
    std::string out_path, err_path;
    pid_t pid = -1;
    int status = -1;
};

// Runs the program once per setting, all at once, each with a user folder of its own; returns
// the files the runs wrote, in the sequence of the settings.
std::vector<std::string> RunAllSettings(const std::string& layout, const char* boot,
                                        const char* app0) {
    std::vector<Run> runs(Settings.size());
    for (std::size_t i = 0; i < Settings.size(); ++i) {
        Run& run = runs[i];
        const std::string base = scratch_dir() + "/" + layout + std::to_string(i);
        std::filesystem::remove_all(base);
        run.user = base + "/user";
        std::filesystem::create_directories(run.user + "/data");
        run.out_path = base + "/out.txt";
        run.err_path = base + "/err.txt";
        std::vector<std::string> env = RunEnvironment();
        if (*Settings[i].variable != '\0') {
            env.emplace_back(Settings[i].variable);
        }
        run.pid = runtime::test::spawn_program(VARDENNE_RUNTIME_PATH,
                                               {boot, "--app0", app0, "--user", run.user}, env,
                                               run.out_path, run.err_path);
    }
    std::vector<std::string> files;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        Run& run = runs[i];
        SCOPED_TRACE(Settings[i].name);
        EXPECT_NE(run.pid, -1);
        if (run.pid != -1) {
            waitpid(run.pid, &run.status, 0);
        }
        const std::string out = read_file(run.out_path);
        const std::string err = read_file(run.err_path);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << "status " << run.status << " (exit code: the first failed step)\n"
            << out << err;
        EXPECT_NE(out.find("GPU: window and Vulkan presenter ready"), std::string::npos) << out;
        ExpectNoValidationReports(out, err);
        files.push_back(read_file(run.user + "/data/triangle.rgba"));
    }
    return files;
}

void ExpectSameFiles(const std::vector<std::string>& files) {
    for (std::size_t i = 1; i < files.size(); ++i) {
        EXPECT_TRUE(files[i] == files[0])
            << Settings[i].name << " wrote a file other than " << Settings[0].name << "'s";
    }
}

TEST(GuestRendersTriangle, LinearTargetMatchesTheEdgeFunctionsInEverySetting) {
    const std::vector<std::string> files = RunAllSettings("linear", LINEAR_BOOT, LINEAR_APP0);
    ASSERT_EQ(files[0].size(), Width * Height * 4);
    std::string first;
    EXPECT_EQ(Mismatches(Words(files[0]), first), 0u) << first;
    ExpectSameFiles(files);
}

TEST(GuestRendersTriangle, TiledTargetMatchesTheEdgeFunctionsInEverySetting) {
    const std::vector<std::string> files = RunAllSettings("tiled", TILED_BOOT, TILED_APP0);
    TilingReference::Surface surface =
        TilingReference::MakeSurface(AmdGpu::TileMode::Display2DThin, 32);
    TilingReference::AddLevel(surface, Width, Height, 1);
    ASSERT_EQ(TilingReference::SurfaceBytes(surface), Width * Height * 4u);
    ASSERT_EQ(files[0].size(), Width * Height * 4);
    std::vector<std::uint8_t> linear(files[0].size());
    TilingReference::Detile(
        surface,
        {reinterpret_cast<const std::uint8_t*>(files[0].data()), files[0].size()}, linear);
    std::vector<std::uint32_t> pixels(Width * Height);
    std::memcpy(pixels.data(), linear.data(), linear.size());
    std::string first;
    EXPECT_EQ(Mismatches(pixels, first), 0u) << first;
    // The file is in the tiled layout: read as it is, it does not show the triangle.
    EXPECT_GT(Mismatches(Words(files[0]), first), 0u);
    ExpectSameFiles(files);
}

// The program hash in a guest shader binary's header, which ends the file: its 8 bytes sit 16
// bytes from the end.
std::uint64_t ProgramHash(const char* path) {
    const std::string bytes = read_file(path);
    std::uint64_t hash = 0;
    if (bytes.size() >= 32) {
        std::memcpy(&hash, bytes.data() + bytes.size() - 16, sizeof(hash));
    }
    return hash;
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Three frames, each a draw and a flip of the target: the trigger file arms a capture at the
// first flip, which records the second frame and is written when the third frame's work comes.
TEST(GuestFrameCapture, ATriggerFileCapturesTheSecondOfThreeFlippedFrames) {
    namespace fs = std::filesystem;
    const std::string base = scratch_dir() + "/capture";
    fs::remove_all(base);
    const std::string user = base + "/user";
    const std::string trigger = base + "/capture.trigger";
    const std::string captures = base + "/captures";
    fs::create_directories(user + "/data");
    std::ofstream{trigger} << "";
    std::vector<std::string> env = RunEnvironment();
    env.push_back("VARDENNE_CAPTURE_TRIGGER=" + trigger);
    env.push_back("VARDENNE_CAPTURE_DIR=" + captures);
    const runtime::test::RunResult run = runtime::test::run_program(
        VARDENNE_RUNTIME_PATH, {FLIP_BOOT, "--app0", FLIP_APP0, "--user", user}, env);
    ASSERT_EQ(run.exit_code, 0) << "(exit code: the first failed step)\n" << run.out << run.err;
    ExpectNoValidationReports(run.out, run.err);
    EXPECT_FALSE(fs::exists(fs::symlink_status(trigger)));

    std::vector<fs::path> files;
    if (fs::is_directory(captures)) {
        for (const auto& item : fs::directory_iterator{captures}) {
            files.push_back(item.path());
        }
    }
    ASSERT_EQ(files.size(), 1u) << run.out;
    EXPECT_EQ(Count(run.out, "Frame capture: 1 passes written to " + files[0].string() + "\n"),
              1u)
        << run.out;
    EXPECT_EQ(Count(run.out, " passes written to "), 1u) << run.out;

    const std::string target_text = read_file(user + "/data/target.txt");
    ASSERT_EQ(target_text.size(), 17u);
    const unsigned long long target = std::stoull(target_text, nullptr, 16);
    // The target is the display buffer, registered as A8B8G8R8 sRGB: the draw goes into the
    // image the presenter registered for it, whose format the capture names.
    char head[256];
    std::snprintf(head, sizeof(head),
                  "presented buffer %#llx\n"
                  "\n#0 PASS draws 1 (indices 3), vs/ps %016llx %016llx\n"
                  "  color0 %#llx R8G8B8A8Srgb %ux%u\n"
                  "  depth  -\n",
                  target, static_cast<unsigned long long>(ProgramHash(ROAD_VS_PROGRAM)),
                  static_cast<unsigned long long>(ProgramHash(ROAD_PS_PROGRAM)), target, Width,
                  Height);
    const std::string text = read_file(files[0].string());
    EXPECT_EQ(text.substr(0, std::strlen(head)), head) << text;
    EXPECT_EQ(Count(text, "\n#"), 1u) << text;
}

} // namespace
} // namespace renders_triangle_test
