// Malformed files in the game and user folders, through the runtime and the demo title: each is
// refused at start with a line that names it and says why, or ignored with a warning, and the
// run goes on without stalling.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
    EXPECT_TRUE(contains(r.out, "Runtime: AppContent SFO TLID\\x1b[2J\\x7f: ")) << r.out;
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

}  // namespace
} // namespace hostile_files_test
