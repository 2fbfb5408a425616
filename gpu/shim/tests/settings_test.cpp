/*
 * Checks how settings are parsed, clamped, overridden by the environment, saved back and matched
 * to what the GPU supports, along with the parsers for environment switches. Table tests pass
 * single values or whole texts to the Detail functions on a new Values record. The SettingsFile
 * tests go through a real file that VARDENNE_CONFIG names: text is written, Load reads it and its
 * printed lines are captured, and Save is judged by the bytes it leaves behind. Environment
 * variables belong to the whole process and override the file, so the fixture clears them before
 * and after its tests. The restart test works on the shared record from Ps4Settings::Get and must
 * put back what it changes.
 */
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "shim/ps4_settings.h"

namespace settings_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Ps4Settings::Values;

// Every variable the settings read, cleared around each test.
constexpr const char* kVariables[] = {
    "VARDENNE_CONFIG",         "VARDENNE_UPSCALER",          "VARDENNE_FSR_SHARPNESS",
    "VARDENNE_JITTER",         "VARDENNE_REACTIVE",          "VARDENNE_REACTIVE_SCALE",
    "VARDENNE_REACTIVE_THRESHOLD", "VARDENNE_REACTIVE_MAX",  "VARDENNE_UPSCALE_PRESET",
    "VARDENNE_OBJECT_MOTION",  "VARDENNE_ASYNC_SHADERS",     "VARDENNE_DEFERRED_READBACK",
    "VARDENNE_STALE_READBACK", "VARDENNE_FSR1",              "VARDENNE_RCAS",
    "VARDENNE_FRAMES_AHEAD",   "VARDENNE_ANISOTROPY",        "VARDENNE_VIBRATION",
    "VARDENNE_SUN_SYNC",       "VARDENNE_HTILE_DRAW_EXPAND",
};

// Binary mode keeps line ends as they are, so comparisons are exact. A missing file reads as an
// empty string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces earlier content, and the stream closes on return, so the text is on file before the
// next Load opens it.
void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Gives each test its own empty folder and an untouched Values record, with the configuration
// variable pointing at a file that does not exist until a test writes it.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A variable set in the developer's shell would override the file under test and change
        // the results.
        for (const char* name : kVariables) {
            unsetenv(name);
        }
        // The process id keeps test processes that run side by side apart; remove_all then clears
        // what an earlier process with the same id may have left.
        dir = fs::temp_directory_path() / ("vardenne_settings_test_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = dir / "vardenne.ini";
        setenv("VARDENNE_CONFIG", path.c_str(), 1);
    }
    void TearDown() override {
        // Tests set overrides and do not clear them themselves, so they are removed here before
        // another test can see them.
        for (const char* name : kVariables) {
            unsetenv(name);
        }
        fs::remove_all(dir);
    }

    // Loads `text` into a fresh record and returns what Load printed.
    std::string Load(const std::string& text) {
        // The file must be complete before the capture starts and Load runs, since Load finds it
        // through VARDENNE_CONFIG and not through an argument.
        WriteFile(path, text);
        testing::internal::CaptureStdout();
        Ps4Settings::Detail::Load(values);
        return testing::internal::GetCapturedStdout();
    }

    fs::path dir;
    fs::path path;
    // Starts with the built-in defaults for each test, because GoogleTest builds a new fixture
    // object each time. A second Load in the same test would start from the first one's values.
    Values values;
};

// One key rule: the value written and the field read back.
struct SetCase {
    const char* key;
    const char* value;
    // Returns double so that integer, boolean and floating-point fields fit one table.
    std::function<double(const Values&)> field;
    double expected;
};

// Each row sets one key on a new record. When a value or key is rejected, the field therefore
// shows its default and not the result of the row before.
TEST(SettingsSet, KeyRules) {
    const auto fps = [](const Values& v) { return v.fps_limit.load(); };
    const auto aniso = [](const Values& v) { return v.anisotropy.load(); };
    const auto frames = [](const Values& v) { return v.frames_queued.load(); };
    const auto rcas_strength = [](const Values& v) { return v.rcas_strength.load(); };
    const auto vsync = [](const Values& v) { return v.vsync.load() ? 1 : 0; };
    const auto sharp = [](const Values& v) { return v.sharpness.load(); };
    const auto sun = [](const Values& v) { return v.sun_sync.load(); };
    const auto live = [](const Values& v) { return v.live_resolution.load(); };
    const auto output = [](const Values& v) { return v.output_res.load(); };
    const auto upscaler = [](const Values& v) { return v.upscaler.load(); };
    const auto items = [](const Values& v) { return v.overlay_items.load(); };
    // Out-of-range values are treated per key. Some go to the nearest limit: sharpness 7 becomes
    // 2, preset 9 becomes 4. Others fall back to a fixed value: rcas_strength 101 gives 75,
    // frames_queued 3 gives 1. Numbers are read up to the first other character, so "60fps" is 60.
    // The overlay keys each switch one bit of a mask that starts at 0x33: overlay_vram=1 adds 0x40
    // for 0x73, and overlay_fps=0 clears 0x01 for 0x32.
    const SetCase cases[] = {
        {"fps_limit", "10", fps, 30},
        {"fps_limit", "0", fps, 0},
        {"fps_limit", "-4", fps, 0},
        {"fps_limit", "1000", fps, 240},
        {"fps_limit", "99999999999999999999", fps, 240},
        {"fps_limit", "60fps", fps, 60},
        {"anisotropy", "3", aniso, 0},
        {"anisotropy", "16", aniso, 16},
        {"frames_queued", "3", frames, 1},
        {"frames_queued", "0", frames, 0},
        {"frames_queued", "", frames, 1},
        {"rcas_strength", "101", rcas_strength, 75},
        {"rcas_strength", "0", rcas_strength, 0},
        {"rcas_strength", "", rcas_strength, 75},
        {"vsync", "true", vsync, 0}, // booleans are integers
        {"vsync", "2", vsync, 1},
        {"sharpness", "1.25", sharp, 1.25},
        {"sharpness", "7", sharp, 2.0},
        {"sharpness", "-1", sharp, 0.0},
        {"sharpness", "nan", sharp, 0.0},
        {"sharpness", "abc", sharp, 0.0},
        {"reactive_scale", "20", [](const Values& v) { return v.reactive_scale.load(); }, 16.0},
        {"reactive_max", "0.5", [](const Values& v) { return v.reactive_max.load(); }, 0.5},
        {"preset", "9", [](const Values& v) { return v.preset.load(); }, 4},
        {"debug_view", "-3", [](const Values& v) { return v.debug_view.load(); }, 0},
        {"menu_tab", "4", [](const Values& v) { return v.menu_tab.load(); }, 0},
        {"menu_tab", "3", [](const Values& v) { return v.menu_tab.load(); }, 3},
        {"overlay_scale", "20", [](const Values& v) { return v.overlay_scale.load(); }, 50},
        {"overlay_corner", "5", [](const Values& v) { return v.overlay_corner.load(); }, 1},
        {"overlay_corner", "0", [](const Values& v) { return v.overlay_corner.load(); }, 0},
        {"overlay_opacity", "150", [](const Values& v) { return v.overlay_opacity.load(); }, 100},
        {"overlay_layout", "2", [](const Values& v) { return v.overlay_layout.load(); }, 0},
        {"overlay_vram", "1", items, 0x33 | 0x40},
        {"overlay_fps", "0", items, 0x32},
        {"overlay_frametime", "0", items, 0x31},
        {"display_mode", "fullscreen", [](const Values& v) { return v.display_mode.load(); }, 2},
        {"display_mode", "Fullscreen", [](const Values& v) { return v.display_mode.load(); }, 0},
        {"presentation_filter", "fsr1", [](const Values& v) { return v.fsr1.load() ? 1 : 0; }, 1},
        {"presentation_filter", "linear", [](const Values& v) { return v.fsr1.load() ? 1 : 0; }, 0},
        {"fsr1", "1", [](const Values& v) { return v.fsr1.load() ? 1 : 0; }, 0},
        {"vibration", "", [](const Values& v) { return v.vibration.load(); }, 100},
        {"vibration", "-5", [](const Values& v) { return v.vibration.load(); }, 0},
        {"mouse_sensitivity", "5", [](const Values& v) { return v.mouse_sensitivity.load(); }, 10},
        {"mouse_sensitivity", "", [](const Values& v) { return v.mouse_sensitivity.load(); }, 100},
        {"sun_sync", "drain", sun, 2},
        {"sun_sync", "off", sun, 0},
        {"sun_sync", "7", sun, 2},
        {"sun_sync", "Drain", sun, 0},
        {"live_resolution", "auto", live, -1},
        {"live_resolution", "5", live, 1},
        {"live_resolution", "no", live, 0},
        {"output_res", "1920x1080", output, 1},
        {"output_res", "3840x2160", output, 3},
        {"output_res", "1920X1080", output, -1},
        {"upscaler", "fsr411", upscaler, 3},
        {"upscaler", "FSR3", upscaler, 1}, // names compare without case and blanks
        {"upscaler", " fsr4\t", upscaler, 2},
        {"upscaler", "fsr1", upscaler, 0}, // unknown names turn the upscaler off
        {" vsync", "0", vsync, 1},         // a key with a leading space is unknown
    };
    for (const auto& c : cases) {
        Values values;
        Ps4Settings::Detail::Set(values, c.key, c.value);
        // Compares in float precision, which also holds for the integer fields because their
        // values here are small.
        EXPECT_FLOAT_EQ(c.field(values), c.expected) << c.key << "=" << c.value;
    }
}

// One file exercises the line rules and the resets Load applies afterwards: several keys are
// accepted by the parser but must not be active at start-up.
TEST_F(SettingsFile, FileSyntaxAndStartupResets) {
    // Exactly 255 characters, the longest piece Load reads at once. The "vsync=0" that follows on
    // the same line therefore begins a new piece and is applied.
    const std::string long_comment = "#" + std::string(254, '-');
    const std::string printed = Load("# comment\n"
                                     "fps_limit=60   \t\r\n"
                                     "no equals sign here\n"
                                     " frames_queued=2\n"
                                     "\n"
                                     "anisotropy=8\n" +
                                     long_comment + "vsync=0\n" // the tail piece counts as a line
                                     "upscaler=fsr4\n"
                                     "object_motion=1\njitter=1\ndeferred_readback=1\n"
                                     "live_resolution=1\npreset=2\n"
                                     "output_res=1920x1080\n"
                                     "rcas=1\n");
    EXPECT_EQ(values.fps_limit, 60);
    // The key was written with a leading space, which makes it unknown, so the default of 1 stays
    // and the 2 is ignored.
    EXPECT_EQ(values.frames_queued, 1);
    EXPECT_EQ(values.anisotropy, 8);
    EXPECT_FALSE(values.vsync);
    // Load records the file's choice only as a request and leaves the active upscaler at 0. Code
    // that reads values.upscaler directly after Load sees "off" whatever the file says.
    EXPECT_EQ(values.requested_upscaler, 2);
    EXPECT_EQ(values.upscaler, 0);
    // The file sets this key to 1, as it does for jitter, deferred_readback and live_resolution;
    // Load puts all four back to off.
    EXPECT_FALSE(values.object_motion);
    EXPECT_FALSE(values.jitter);
    EXPECT_FALSE(values.deferred_readback);
    EXPECT_EQ(values.live_resolution, 0);
    // The startup_ fields keep what was in force after loading, so that a later change in the menu
    // can be compared with it.
    EXPECT_EQ(values.startup_preset, 2);
    EXPECT_EQ(values.startup_upscaler, 0);
    EXPECT_EQ(values.startup_anisotropy, 8);
    EXPECT_EQ(values.startup_output_res, 1);
    // Load prints the path of the file it read and then one summary line; "sharpening on" comes
    // from rcas=1 and the 75 is the default strength.
    EXPECT_EQ(printed, "Settings: " + path.string() +
                           "\nSettings: output 1920x1080, sharpening on (75), anisotropy 8, async "
                           "shaders 1, frames queued 1, overlay items 0x33, sun sync 1, htile "
                           "expand 1\n");
}

// A missing file is not an error: the defaults stay and only the summary is printed, without the
// line that names a file.
TEST_F(SettingsFile, MissingFileKeepsInitialValues) {
    setenv("VARDENNE_CONFIG", (dir / "absent.ini").c_str(), 1);
    testing::internal::CaptureStdout();
    Ps4Settings::Detail::Load(values);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(values.fps_limit, 30);
    EXPECT_EQ(values.output_res, -1);
    EXPECT_EQ(printed, "Settings: output window, sharpening off (75), anisotropy 0, async shaders 1, "
                       "frames queued 1, overlay items 0x33, sun sync 1, htile expand 1\n");
}

// Numeric settings and the upscaler name treat an empty variable differently. An empty
// VARDENNE_ANISOTROPY leaves the file's 4 in place, while an empty VARDENNE_UPSCALER still beats
// the file's fsr3 and turns the upscaler off.
TEST_F(SettingsFile, EnvironmentOverridesTheFile) {
    setenv("VARDENNE_FRAMES_AHEAD", "2", 1);
    setenv("VARDENNE_ANISOTROPY", "", 1); // empty: no override
    setenv("VARDENNE_FSR_SHARPNESS", "0.75", 1);
    setenv("VARDENNE_UPSCALER", "taa", 1);
    Load("frames_queued=0\nanisotropy=4\nupscaler=fsr3\noutput_res=1920X1080\n");
    EXPECT_EQ(values.frames_queued, 2);
    EXPECT_EQ(values.anisotropy, 4);
    EXPECT_FLOAT_EQ(values.sharpness, 0.75f);
    // "taa" from the environment is number 4 and wins over the file's fsr3, which would be 1.
    EXPECT_EQ(values.requested_upscaler, 4);

    // Names compare without case and blanks. A name the runtime does not know turns the
    // upscaler off and is kept for the start-up report; an empty or blank one is no name. The
    // file's unknown name counts unless the environment names one.
    const struct {
        // Null means the variable is not set at all, which is a different case from an empty
        // string: only then does the file's name count.
        const char* env;
        const char* file;
        int requested;
        // The name is kept as it was written, so "fsr 1" retains its blank although blanks are
        // ignored in the comparison. In the last row the valid fsr4 from the environment leaves no
        // trace of the file's "bogus".
        const char* unknown;
    } upscalers[] = {{"dlss", "fsr3", 5, ""},     {"bogus", "fsr3", 0, "bogus"},
                     {"FSR3", "fsr4", 1, ""},     {"fsr1", "fsr3", 0, "fsr1"},
                     {"", "fsr3", 0, ""},         {" \t", "fsr3", 0, ""},
                     {nullptr, "Fsr 3", 1, ""},   {nullptr, "fsr 1", 0, "fsr 1"},
                     {"fsr4", "bogus", 2, ""}};
    for (const auto& c : upscalers) {
        Values fresh;
        if (c.env != nullptr) {
            setenv("VARDENNE_UPSCALER", c.env, 1);
        } else {
            // Needed because the row before may have set the variable, and it would still override
            // the file.
            unsetenv("VARDENNE_UPSCALER");
        }
        WriteFile(path, std::string{"upscaler="} + c.file + "\n");
        testing::internal::CaptureStdout();
        Ps4Settings::Detail::Load(fresh);
        const std::string printed = testing::internal::GetCapturedStdout();
        const std::string names = std::string{c.env != nullptr ? c.env : "(unset)"} + ", " + c.file;
        EXPECT_EQ(fresh.requested_upscaler, c.requested) << names;
        EXPECT_EQ(fresh.unknown_upscaler, c.unknown) << names;
        // Even a recognised name stays a mere request after Load.
        EXPECT_EQ(fresh.upscaler, 0);
        EXPECT_THAT(printed, HasSubstr("output window,"));
    }
}

// The saved text is built from the file that is already there. Keys that Save owns are rewritten
// where they first appear, and other lines pass through untouched.
TEST_F(SettingsFile, SaveKeepsThePlayersLinesAndReplacesOwnedKeysInPlace) {
    const std::string original = "# my settings\n"
                                 "sharpness=1.5\n"
                                 "vsync=0\n"
                                 "my_note=keep me\n"
                                 "\n"
                                 "fps_limit=45\n"
                                 "overlay_vram=1\n"
                                 "fps_limit=90\n"
                                 "upscaler=fsr3\n"
                                 "no equals sign\n";
    Load(original);
    // These four changes cover the different outcomes: vsync and fps_limit already have lines,
    // mouse_sensitivity has none yet, and an upscaler request of 0 must remove its line.
    values.vsync = true;
    values.fps_limit = 60;
    values.requested_upscaler = 0;
    values.mouse_sensitivity = 250;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Ps4Settings::Detail::Save(values));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // The new fps_limit stands where 45 stood and the later duplicate with 90 is gone; otherwise
    // the old 90 would win on the next load, since the last line counts. sharpness and
    // overlay_vram are not owned, so they keep their lines. Owned keys that were absent follow at
    // the end in a fixed order.
    EXPECT_EQ(ReadFile(path), "# my settings\n"
                              "sharpness=1.5\n"
                              "vsync=1\n"
                              "my_note=keep me\n"
                              "\n"
                              "fps_limit=60\n"
                              "overlay_vram=1\n"
                              "no equals sign\n"
                              "display_mode=windowed\n"
                              "frames_queued=1\n"
                              "presentation_filter=linear\n"
                              "vibration=100\n"
                              "anisotropy=0\n"
                              "show_fps=1\n"
                              "overlay_scale=100\n"
                              "overlay_corner=1\n"
                              "overlay_opacity=50\n"
                              "overlay_layout=1\n"
                              "mouse_look=1\n"
                              "mouse_sensitivity=250\n"
                              "mouse_invert_y=0\n"
                              "sun_sync=1\n"
                              "htile_expand=1\n");
    // The settings file must be the only entry in the folder after the save.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
        << "no temporary file is left behind";

    // Reading the saved file back gives what was saved, and the player's keys still apply.
    Values reloaded;
    // Captured only to keep the test log quiet; the text is not checked.
    testing::internal::CaptureStdout();
    Ps4Settings::Detail::Load(reloaded);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(reloaded.vsync);
    EXPECT_EQ(reloaded.fps_limit, 60);
    EXPECT_EQ(reloaded.mouse_sensitivity, 250);
    EXPECT_EQ(reloaded.requested_upscaler, 0);
    EXPECT_FLOAT_EQ(reloaded.sharpness, 1.5f);
    // The default mask 0x33 with 0x40 added by the overlay_vram line that the save preserved.
    EXPECT_EQ(reloaded.overlay_items, 0x73u);
}

// No file exists yet, so the result shows the full set of owned keys in their order, under a
// heading comment. sharpness is absent because only a player's own line carries it, and the
// upscaler line appears because a request other than 0 is set.
TEST_F(SettingsFile, SaveWritesAFreshFileInOrder) {
    values.requested_upscaler = 2;
    values.display_mode = 7; // clamped to the last key
    values.fsr1 = true;
    values.mouse_invert_y = true;
    ASSERT_TRUE(Ps4Settings::Detail::Save(values));
    EXPECT_EQ(ReadFile(path), "# Vardenne runtime settings\n"
                              "display_mode=fullscreen\n"
                              "vsync=1\n"
                              "fps_limit=30\n"
                              "frames_queued=1\n"
                              "presentation_filter=fsr1\n"
                              "vibration=100\n"
                              "anisotropy=0\n"
                              "show_fps=1\n"
                              "overlay_scale=100\n"
                              "overlay_corner=1\n"
                              "overlay_opacity=50\n"
                              "overlay_layout=1\n"
                              "mouse_look=1\n"
                              "mouse_sensitivity=100\n"
                              "mouse_invert_y=1\n"
                              "sun_sync=1\n"
                              "htile_expand=1\n"
                              "upscaler=fsr4\n");
}

// Load reads a line of more than 255 characters as several pieces, so a key can start inside
// a long line; the saved text must read back as the file did.
TEST(SettingsMerge, KeysInsideLongLinesReadBackAsBefore) {
    // Text that fills a first piece of 255 characters after `start`.
    const auto to_piece_end = [](const std::string& start) { return start + std::string(255 - start.size(), 'x'); };
    // The helper pads a start to 255 characters: "fps_limit=60" has 12, so 243 letters follow, and
    // the number still reads as 60. Whatever comes next on that line is a piece of its own to
    // Load. The start must not be longer than 255, because the unsigned subtraction would wrap.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"a player's key behind an owned one", to_piece_end("fps_limit=60") + "sharpness=1.5\n"},
        {"an owned key behind a note, between two lines of it",
         "vsync=0\n" + to_piece_end("#") + "vsync=1\nvsync=0\nfps_limit=45\n"},
        {"an owned key behind a note, alone", to_piece_end("#") + "fps_limit=90\n"},
    };
    for (const auto& c : cases) {
        Values loaded;
        // Works on text alone, so neither a file nor the environment takes part, and loaded is not
        // changed before the merge.
        Ps4Settings::Detail::ApplySettingsText(loaded, c.text);
        const std::string saved = Ps4Settings::Detail::MergeSavedText(loaded, c.text, true);
        Values reread;
        Ps4Settings::Detail::ApplySettingsText(reread, saved);
        // Compared with the first reading and not with constants, since the rule is that a save
        // followed by a load changes nothing. In the second case the last vsync line has to win
        // both times.
        EXPECT_EQ(reread.vsync, loaded.vsync) << c.what << "\n" << saved;
        EXPECT_EQ(reread.fps_limit, loaded.fps_limit) << c.what << "\n" << saved;
        EXPECT_FLOAT_EQ(reread.sharpness, loaded.sharpness) << c.what << "\n" << saved;
        // The player's note keeps its text.
        if (c.text[0] == '#') {
            // The note must end right after its 255 characters, with a line break before the key
            // that used to share its line. Otherwise the rewritten key could become part of the
            // comment.
            EXPECT_THAT(saved, ::testing::StartsWith(to_piece_end("#") + "\n"));
        }
    }
}

// Saving by renaming a new file over the path would swap the link for a plain file; the save has
// to reach the file the link points to.
TEST_F(SettingsFile, SaveReplacesTheTargetOfALink) {
    const fs::path real = dir / "real.ini";
    WriteFile(real, "note=1\nvsync=0\n");
    fs::create_symlink(real, path);
    ASSERT_TRUE(Ps4Settings::Detail::Save(values));
    EXPECT_TRUE(fs::is_symlink(path));
    // The vsync line becomes 1, the default in the untouched record, and the foreign note line
    // before it stays.
    EXPECT_THAT(ReadFile(real), ::testing::StartsWith("note=1\nvsync=1\n"));
}

TEST_F(SettingsFile, SaveFailuresPrintOneLineAndLeaveFilesAlone) {
    // The parent folder does not exist, and Save is expected to report that rather than create it.
    const fs::path nowhere = dir / "missing" / "vardenne.ini";
    setenv("VARDENNE_CONFIG", nowhere.c_str(), 1);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Ps4Settings::Detail::Save(values));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: cannot write " + nowhere.string() + "\n");

    // A path that exists but cannot be read as a file is never replaced.
    const fs::path folder = dir / "folder.ini";
    // The inner folder makes the directory non-empty, and its survival shows that the failed save
    // did not clear the path away.
    fs::create_directories(folder / "inside");
    setenv("VARDENNE_CONFIG", folder.c_str(), 1);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Ps4Settings::Detail::Save(values));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: cannot write " + folder.string() + "\n");
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
}

TEST_F(SettingsFile, AFolderOrAnOversizedFileIsRefusedAndTheDefaultsStay) {
    const Values defaults;
    // Load ends with this same summary, so taking it from an untouched record avoids repeating its
    // wording and shows that no setting changed.
    const std::string summary = Ps4Settings::Detail::Summary(defaults);
    // A folder given as the settings path.
    fs::create_directories(dir / "folder.ini");
    setenv("VARDENNE_CONFIG", (dir / "folder.ini").c_str(), 1);
    testing::internal::CaptureStdout();
    Ps4Settings::Detail::Load(values);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Settings: " + (dir / "folder.ini").string() +
                                                          " is not a file; the settings stay at their defaults\n" +
                                                          summary + "\n");
    // A 1 GiB file (sparse: nothing of it is written, and nothing may be read).
    WriteFile(path, "frames_queued=3\n");
    // Grows the file to 1073741824 bytes without writing them; the limit is 1024 KiB, or 1048576
    // bytes.
    fs::resize_file(path, 1ull << 30);
    setenv("VARDENNE_CONFIG", path.c_str(), 1);
    testing::internal::CaptureStdout();
    Ps4Settings::Detail::Load(values);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: " + path.string() +
                  " has 1073741824 bytes, more than the 1024 KiB a settings file may have; the settings stay at "
                  "their defaults\n" +
                  summary + "\n");
    EXPECT_EQ(values.frames_queued.load(), defaults.frames_queued.load());
    // Neither is replaced by a save.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Ps4Settings::Detail::Save(values));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Settings: cannot write " + path.string() + "\n");
    // The full size shows that the refused save neither cut nor rewrote the file.
    EXPECT_EQ(fs::file_size(path), 1ull << 30);
}

// An index outside a table is moved to the nearest end and never reads past it: upscaler 9 gives
// the last name, "dlss", and preset -2 gives the first. Unknown display modes count as windowed,
// which is 0.
TEST(SettingsTables, NamesAreClampedAndDisplayModesParsed) {
    EXPECT_STREQ(Ps4Settings::UpscalerName(-1), "off");
    EXPECT_STREQ(Ps4Settings::UpscalerName(3), "fsr411");
    EXPECT_STREQ(Ps4Settings::UpscalerName(9), "dlss");
    EXPECT_FLOAT_EQ(Ps4Settings::PresetScale(2), 1.7f);
    EXPECT_FLOAT_EQ(Ps4Settings::PresetScale(8), 3.0f);
    EXPECT_STREQ(Ps4Settings::PresetName(-2), "Native AA");
    EXPECT_STREQ(Ps4Settings::PresetName(4), "Ultra Performance");
    EXPECT_EQ(Ps4Graphics::ParseDisplayMode("borderless"), 1);
    EXPECT_EQ(Ps4Graphics::ParseDisplayMode("fullscreen"), 2);
    EXPECT_EQ(Ps4Graphics::ParseDisplayMode("windowed"), 0);
    EXPECT_EQ(Ps4Graphics::ParseDisplayMode("tv"), 0);
}

TEST(SettingsRestart, GraphicsSettingsThatDifferFromStartNeedARestart) {
    // This is the record shared by the whole process, not a local one, so the test compares it
    // with its own start-up copies and restores them before it ends.
    Values& v = Ps4Settings::Get();
    EXPECT_FALSE(Ps4Settings::GraphicsNeedRestart());
    v.anisotropy = 16;
    EXPECT_TRUE(Ps4Settings::GraphicsNeedRestart());
    v.anisotropy = v.startup_anisotropy;
    // Negating the start-up value makes the two differ whichever way the default is set.
    v.stale_readback = !v.startup_stale_readback;
    EXPECT_TRUE(Ps4Settings::GraphicsNeedRestart());
    v.stale_readback = v.startup_stale_readback;
    EXPECT_FALSE(Ps4Settings::GraphicsNeedRestart());
}

// Covers which support flags each choice needs. Upscaler 2 needs fsr4 alone, while 3 needs both
// flags, so either one missing sends it to 1. An upscaler that is off stays off.
TEST(SettingsUpscalers, UnsupportedFsr4FallsBackToFsr3) {
    const struct {
        int upscaler;
        bool fsr4;
        bool fsr411;
        int after;
    } cases[] = {{2, false, false, 1}, {3, true, false, 1}, {3, false, true, 1},
                 {2, true, false, 2},  {3, true, true, 3},  {0, false, false, 0}};
    for (const auto& c : cases) {
        Values v;
        v.upscaler = c.upscaler;
        v.requested_upscaler = c.upscaler;
        testing::internal::CaptureStdout();
        Ps4Settings::Detail::ConfigureUpscalerSupport(v, c.fsr4, c.fsr411, nullptr);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(v.upscaler, c.after) << c.upscaler << c.fsr4 << c.fsr411;
        // The request falls back together with the active upscaler, so both name the same one
        // afterwards.
        EXPECT_EQ(v.requested_upscaler, c.after);
        EXPECT_EQ(v.fsr411_supported, c.fsr4 && c.fsr411);
        // Only an actual fallback prints a line. With the upscaler off and no FSR 4 support,
        // nothing is printed, but the problem text is still set so that the reason can be shown.
        if (c.after != c.upscaler) {
            EXPECT_STREQ(v.fsr4_problem, "GPU does not support the selected FSR 4 shaders; using FSR 3.1");
            EXPECT_EQ(printed, std::string{"Upscaler: "} + Ps4Settings::UpscalerName(c.upscaler) +
                                   " unsupported on this GPU; falling back to FSR 3.1 before the "
                                   "first frame\n");
        } else {
            EXPECT_EQ(printed, "");
            if (c.fsr4) {
                EXPECT_EQ(v.fsr4_problem, nullptr);
            } else {
                EXPECT_STREQ(v.fsr4_problem, "GPU does not support the FSR 4 shaders");
            }
        }
    }
    Values v;
    auto problem = std::make_unique<char[]>(32);
    std::strcpy(problem.get(), "driver too old");
    // A reason handed in by the caller takes the place of the built-in text, even with the
    // upscaler off.
    Ps4Settings::Detail::ConfigureUpscalerSupport(v, false, false, problem.get());
    problem.reset(); // the text is kept as a copy
    EXPECT_STREQ(v.fsr4_problem, "driver too old");
}

// The caller's reason appears in the printed line and is also kept in the record, while the active
// upscaler moves from 5 to 1.
TEST(SettingsUpscalers, MissingDlssFallsBackToFsr3) {
    Values v;
    v.upscaler = 5;
    testing::internal::CaptureStdout();
    Ps4Settings::Detail::ConfigureDlssSupport(v, false, "no provider library");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Upscaler: DLSS unavailable (no provider library); falling back to FSR 3.1\n");
    EXPECT_EQ(v.upscaler, 1);
    EXPECT_STREQ(v.dlss_problem, "no provider library");
    EXPECT_FALSE(v.dlss_supported);

    // An empty reason leaves the problem pointer null rather than pointing at empty text, and a
    // reason given along with support is ignored.
    Values quiet;
    Ps4Settings::Detail::ConfigureDlssSupport(quiet, false, "");
    EXPECT_EQ(quiet.dlss_problem, nullptr);
    Ps4Settings::Detail::ConfigureDlssSupport(quiet, true, "ignored");
    EXPECT_TRUE(quiet.dlss_supported);
    EXPECT_EQ(quiet.dlss_problem, nullptr);
}

TEST(EnvironmentSwitches, FlagAndNumberForms) {
    using EmulatorSettingsImpl::Detail::FlagValue;
    using EmulatorSettingsImpl::Detail::NumberValue;
    // The fallback counts only when the variable is unset; an empty one is false even if the
    // fallback is true. The accepted values begin with 1, t or y in lower case, so "10" is true
    // while "T", "on" and " 1" are false.
    const struct {
        const char* value;
        bool fallback;
        bool expected;
    } flags[] = {
        {nullptr, true, true}, {nullptr, false, false}, {"1", false, true}, {"10", false, true},
        {"true", false, true}, {"yes", false, true},    {"y", false, true}, {"t", false, true},
        {"0", true, false},    {"false", true, false},  {"", true, false},  {"T", false, false},
        {"Y", false, false},   {"on", true, false},     {" 1", false, false},
    };
    for (const auto& c : flags) {
        EXPECT_EQ(FlagValue(c.value, c.fallback), c.expected)
            << (c.value ? c.value : "(unset)") << " fallback " << c.fallback;
    }
    // Text without a number gives 0 and not the fallback of 7, which is reserved for an unset
    // variable. Trailing letters are dropped, a leading blank or plus sign is accepted, and values
    // beyond the int range stop at its limits instead of wrapping.
    const struct {
        const char* value;
        long fallback;
        int expected;
    } numbers[] = {
        {nullptr, 7, 7}, {"42", 7, 42},  {"-5", 7, -5},   {"12abc", 7, 12},
        {"abc", 7, 0},   {"", 7, 0},     {" 9", 7, 9},    {"99999999999", 7, INT_MAX},
        {"+3", 7, 3},    {"-99999999999", 7, INT_MIN},
    };
    for (const auto& c : numbers) {
        EXPECT_EQ(NumberValue(c.value, c.fallback), c.expected) << (c.value ? c.value : "(unset)");
    }

    setenv("VARDENNE_TEST_SWITCH", "yes", 1);
    EXPECT_TRUE(EmulatorSettingsImpl::Flag("VARDENNE_TEST_SWITCH", false));
    // The same "yes" that is true as a flag is 0 as a number: the variable is set, so the fallback
    // of 5 does not apply.
    EXPECT_EQ(EmulatorSettingsImpl::Number("VARDENNE_TEST_SWITCH", 5), 0);
    unsetenv("VARDENNE_TEST_SWITCH");
    EXPECT_TRUE(EmulatorSettingsImpl::Flag("VARDENNE_TEST_SWITCH", true));
    EXPECT_EQ(EmulatorSettingsImpl::Number("VARDENNE_TEST_SWITCH", 5), 5);
}

// FrameLimit takes the refresh query as a function, so fixed answers replace a real display; 144
// lies above the limit's ceiling of 120 and 75 below it.
u32 Refresh144() {
    return 144;
}
u32 Refresh75() {
    return 75;
}

TEST(EnvironmentSwitches, VblankAndFrameLimit) {
    using EmulatorSettingsImpl::Detail::FrameLimit;
    using EmulatorSettingsImpl::Detail::VblankFrequency;
    EXPECT_EQ(VblankFrequency(nullptr), 60);
    EXPECT_EQ(VblankFrequency("144"), 144);
    // Zero, a negative number and text without a number all give 480, while an unset variable
    // gives the usual 60.
    EXPECT_EQ(VblankFrequency("0"), 480);
    EXPECT_EQ(VblankFrequency("-2"), 480);
    EXPECT_EQ(VblankFrequency("fast"), 480);

    // The arguments are the limit text, the vblank text and the refresh query. A positive limit
    // such as 45 is used as it is, and "0" means none. A negative or unset limit follows the
    // display only when the vblank text is zero or negative, and then at most 120: 144 Hz gives
    // 120, 75 Hz stays 75. In the remaining cases the result is 0.
    EXPECT_EQ(FrameLimit(nullptr, nullptr, Refresh144), 0u);
    EXPECT_EQ(FrameLimit("45", "0", Refresh144), 45u);
    EXPECT_EQ(FrameLimit("0", "0", Refresh144), 0u);
    EXPECT_EQ(FrameLimit("-1", nullptr, Refresh144), 0u);
    EXPECT_EQ(FrameLimit("-1", "0", Refresh144), 120u);
    EXPECT_EQ(FrameLimit(nullptr, "-5", Refresh75), 75u);
    EXPECT_EQ(FrameLimit(nullptr, "60", Refresh144), 0u);
}

TEST(EnvironmentSwitches, DisplayRefreshIsRoundedAndAtLeast60) {
    using EmulatorSettingsImpl::Detail::DisplayRefreshHz;
    // The printed rate and the result can differ. 50.0 is printed as 50 but returned as 60, the
    // lowest result allowed, while 0 and -1 are no usable rates and are replaced by 60 before
    // printing.
    const struct {
        double rate;
        u32 printed;
        u32 result;
    } cases[] = {{59.94, 60, 60}, {143.9, 144, 144}, {50.0, 50, 60}, {0.0, 60, 60}, {-1.0, 60, 60}};
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(DisplayRefreshHz(c.rate), c.result) << c.rate;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "GPU: vblank follows the display refresh rate, " + std::to_string(c.printed) +
                      " Hz\n");
    }
}

} // namespace
} // namespace settings_test
