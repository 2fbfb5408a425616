// Malformed files in the game and user folders, through the runtime and the demo title: each is
// refused at start with a line that names it and says why, or ignored with a warning, and the
// run goes on without stalling.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "content/tests/sfo_fixture.h"
#include "demo_runs.h"

namespace hostile_files_test {
namespace {

namespace fs = std::filesystem;
using demo_test::fresh_folder;
using demo_test::run_demo;
using runtime::test::contains;
using runtime::test::RunResult;

// A copy of the demo's game folder whose param.sfo holds the given text values.
fs::path game_folder_with(const fs::path& folder, const std::vector<std::string>& texts) {
    const fs::path app0 = folder / "app0";
    fs::copy(DEMO_APP0, app0, fs::copy_options::recursive);
    std::vector<std::string> args = {"--int", "ATTRIBUTE=0", "--int", "USER_DEFINED_PARAM_1=7"};
    for (const std::string& text : texts) args.insert(args.end(), {"--text", text});
    EXPECT_TRUE(content::test::write_sfo((app0 / "sce_sys" / "param.sfo").string(), args));
    return app0;
}

TEST(HostileFiles, OverlongTitleIdentifiersAreRefusedAtStartWithTheValueAndTheLimit) {
    const struct {
        const char* name;
        std::vector<std::string> texts;
        std::string err;
    } cases[] = {
        {"title", {"TITLE=Vardenne", "TITLE_ID=TLID40517-EXTENDED\x01"},
         "TITLE_ID \"TLID40517-EXTENDED\\x01\" is longer than 15 characters, the most a title identifier may "
         "have\n"},
        {"save folder", {"TITLE=Vardenne", "TITLE_ID=TLID40517", "INSTALL_DIR_SAVEDATA=TLID40517TLID40517"},
         "INSTALL_DIR_SAVEDATA \"TLID40517TLID40517\" is longer than 15 characters, the most a title identifier "
         "may have\n"},
    };
    for (const auto& c : cases) {
        const fs::path folder = fresh_folder(std::string("sfo-") + c.name);
        const fs::path app0 = game_folder_with(folder, c.texts);
        const RunResult r = run_demo(folder / "user", {}, app0);
        EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.out << r.err;
        EXPECT_EQ(r.err, "ERROR: " + (app0 / "sce_sys" / "param.sfo").string() + ": " + c.err) << c.name;
        EXPECT_FALSE(contains(r.out, "Entering original x86-64 code")) << c.name;
        EXPECT_FALSE(fs::exists(folder / "user" / "trophies")) << c.name;
    }
}

TEST(HostileFiles, UnprintableBytesOfATitleIdentifierAreShownEscaped) {
    const fs::path folder = fresh_folder("sfo-escaped");
    const fs::path app0 = game_folder_with(folder, {"TITLE=Vardenne", "TITLE_ID=TLID\x1b[2J\x7f"});
    const RunResult r = run_demo(folder / "user", {}, app0);
    const std::string log = demo_test::run_log(folder / "user");
    EXPECT_TRUE(contains(log, "Runtime: AppContent SFO TLID\\x1b[2J\\x7f: ")) << log;
    EXPECT_TRUE(contains(r.err, "Runtime: no trophies: the title identifier TLID\\x1b[2J\\x7f is none of Vardenne's"))
        << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "\x1b")) << "a raw control byte reached the terminal";
}

TEST(HostileFiles, OversizedPadFilesAreIgnoredWithAWarning) {
    const fs::path folder = fresh_folder("pad");
    // A 1 GiB pad recording (sparse: nothing of it is written) that the pad file asks to replay,
    // and a 1 GiB pad file.
    const fs::path recording = folder / "recording.txt";
    std::ofstream(recording) << "0 16384 128 128 128 128 0 0\n";
    fs::resize_file(recording, 1ull << 30);
    std::ofstream(folder / "pad.txt") << "replay\n";
    RunResult r = run_demo(folder / "user",
                           {"VARDENNE_PAD_FILE=" + (folder / "pad.txt").string(), "VARDENNE_PAD_REPLAY=" + recording.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Runtime: pad recording " + recording.string() +
                                    " has 1073741824 bytes, more than the 16 MiB a pad recording may have; ignored\n"))
        << r.err;
    EXPECT_TRUE(contains(r.out, "Runtime: pad replay of 0 samples from " + recording.string() + "\n")) << r.out;

    const fs::path pad_file = folder / "big-pad.txt";
    std::ofstream(pad_file) << "cross\n";
    fs::resize_file(pad_file, 1ull << 30);
    r = run_demo(folder / "user", {"VARDENNE_PAD_FILE=" + pad_file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Runtime: pad file " + pad_file.string() +
                                    " has 1073741824 bytes, more than the 64 KiB a pad file may have; ignored\n"))
        << r.err;
    EXPECT_EQ(runtime::test::read_file((folder / "user" / "data" / "demo.txt").string()).find("buttons 0x4000"),
              std::string::npos)
        << "the refused file's cross reached the pad";
}

// The triangle program (tests/guest) draws with a vertex and a pixel program of the GPU into a
// target it writes to /data/triangle.rgba.
RunResult run_triangle(const fs::path& user, std::vector<std::string> env = {}) {
    // The one draw waits for its pipeline, and the target comes back to guest memory for the file.
    env.insert(env.end(), {"VARDENNE_ASYNC_SHADERS=0", "VARDENNE_READBACK_LINEAR=1", "VARDENNE_DEFERRED_READBACK=1",
                           "VARDENNE_READBACKS=2"});
    return runtime::test::run_runtime(
        {VARDENNE_GUEST_RENDERS_TRIANGLE_LINEAR_BOOT, "--app0", TRIANGLE_APP0, "--user", user.string()}, env);
}

TEST(HostileFiles, ShaderPatchesThatCannotTakeTheStagesPlaceAreSkippedWithTheirNameAndWhy) {
    const fs::path folder = fresh_folder("shader-patches");
    // A first run dumps the program's own modules: the name of its pixel stage and its vertex module.
    const RunResult dumped = run_triangle(folder / "dump", {"VARDENNE_DUMP_SHADERS=1"});
    ASSERT_EQ(dumped.exit_code, 0) << dumped.out << dumped.err;
    const std::string picture = runtime::test::read_file((folder / "dump" / "data" / "triangle.rgba").string());
    ASSERT_FALSE(picture.empty());
    fs::path vertex, pixel;
    for (const auto& entry : fs::directory_iterator{folder / "dump" / "shader" / "dumps"}) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with("_0.spv")) (name.starts_with("vs_") ? vertex : pixel) = entry.path();
    }
    ASSERT_FALSE(vertex.empty());
    ASSERT_TRUE(pixel.filename().string().starts_with("fs_")) << pixel;

    const struct {
        const char* name;
        bool sparse;  // a 2 GiB file with nothing in it, else the vertex module
        std::string reason;
    } cases[] = {
        {"vertex module as pixel patch", false,
         " is not a module for this stage: its entry points are Vertex main, the translated program's Fragment "
         "main; ignored"},
        {"2 GiB patch", true, " has 2147483648 bytes, more than the 64 MiB a patch may have; ignored"},
    };
    for (const auto& c : cases) {
        const fs::path user = folder / c.name;
        const fs::path patch = user / "shader" / "patch" / pixel.filename();
        fs::create_directories(patch.parent_path());
        if (c.sparse) {
            std::ofstream{patch};
            fs::resize_file(patch, 2ull << 30);
        } else {
            fs::copy_file(vertex, patch);
        }
        // The first run translates the stage, the next one restores it from the pipeline cache:
        // both look at the patch, refuse it, and draw with the translation.
        for (const char* run : {"first run", "second run"}) {
            const RunResult r = run_triangle(user);
            EXPECT_EQ(r.exit_code, 0) << c.name << ", " << run << "\n" << r.out << r.err;
            EXPECT_TRUE(contains(r.err, "Shader patch " + patch.string() + c.reason))
                << c.name << ", " << run << "\n" << r.err;
            EXPECT_EQ(runtime::test::read_file((user / "data" / "triangle.rgba").string()), picture)
                << c.name << ", " << run;
        }
    }

    // A patch that fits (the translation with a source note added) takes the stage's place in
    // both runs, while the pipeline cache keeps the translation: taking the patch away takes it
    // out of the next run.
    const std::string translation = runtime::test::read_file(pixel.string());
    std::vector<uint32_t> words(translation.size() / 4);
    std::memcpy(words.data(), translation.data(), words.size() * 4);
    size_t at = 5;
    for (const uint32_t preamble : {17u, 10u, 11u, 14u, 15u, 16u}) {  // capabilities .. execution modes
        while (at < words.size() && (words[at] & 0xFFFF) == preamble) at += words[at] >> 16;
    }
    const uint32_t note[] = {(3u << 16) | 4u, 0x63746170, 0x00646568};  // OpSourceExtension "patched"
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), std::begin(note), std::end(note));
    const fs::path user = folder / "fitting patch";
    const fs::path patch = user / "shader" / "patch" / pixel.filename();
    fs::create_directories(patch.parent_path());
    std::ofstream(patch, std::ios::binary).write(reinterpret_cast<const char*>(words.data()),
                                                 static_cast<std::streamsize>(words.size() * 4));
    const fs::path stored = user / "cache" / "TLID40519" / pixel.filename().string().substr(3);
    for (const bool patched : {true, true, false}) {
        if (!patched) fs::remove(patch);
        const RunResult r = run_triangle(user);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(contains(runtime::test::read_file((user / "log" / "gpu.log").string()),
                           "Shader patch " + patch.string() + " replaces the generated module"),
                  patched);
        EXPECT_EQ(runtime::test::read_file(stored.string()), translation) << stored;
    }
}

}  // namespace
} // namespace hostile_files_test
