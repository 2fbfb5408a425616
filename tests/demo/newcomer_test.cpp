// What a new user meets when running the runtime the first time: the lines it prints when
// something is missing or wrong, and what it leaves behind on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "demo_runs.h"

namespace newcomer_test {
namespace {

namespace fs = std::filesystem;
using demo_test::fresh_folder;
using demo_test::run_demo;
using runtime::test::contains;
using runtime::test::RunResult;

TEST(Newcomer, NoSoundCardIsOneLineAndTheToneIsPacedSilently) {
    // ALSA with a configuration that has no playback device, as on a machine without a sound card.
    const fs::path folder = fresh_folder("no-sound-card");
    std::ofstream(folder / "asound.conf") << "# no cards\n";
    const RunResult r =
        run_demo(folder / "user", {"SDL_AUDIODRIVER=alsa", "ALSA_CONFIG_PATH=" + (folder / "asound.conf").string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(contains(r.err, "ALSA lib")) << r.err;
    EXPECT_FALSE(contains(r.err, "audio stream failed")) << r.err;
    // What the player needs on the terminal; the device's own words in the log file.
    EXPECT_TRUE(contains(r.out, "Runtime: no sound device: playing silent\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "audio device")) << r.out;
    const std::string report = demo_test::run_log(folder / "user");
    EXPECT_TRUE(contains(report, "Runtime: audio backend timer (silent): no audio device found (")) << report;
    EXPECT_TRUE(contains(report, "Runtime: audio ports opened=1, buffers output=188\n")) << report;
}

// A start that cannot go on is one "ERROR:" line on standard error that says what to change,
// with nothing before it (not the pad check's line) and nothing left behind. What the command
// line names comes first: a wrong game folder is told also when there is no display.
TEST(Newcomer, AWrongStartIsOneErrorLineThatSaysWhatToDo) {
    const fs::path folder = fresh_folder("wrong-starts");
    const fs::path cwd = folder / "cwd", empty = folder / "empty";
    fs::create_directories(cwd);
    fs::create_directories(empty);
    const std::string boot = VARDENNE_DEMO_BOOT, app0 = DEMO_APP0, user = (folder / "user").string();
    const std::string see = " (vardenne-runtime --help lists the options)\n";
    const std::string not_a_game = "ERROR: game folder " + empty.string() +
                                   " (--app0): no sce_sys/param.sfo with a TITLE_ID in it; --app0 names the folder "
                                   "that holds the game's sce_sys/param.sfo\n";
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string err;
    } cases[] = {
        {{boot}, {}, "ERROR: no game folder: add --app0 <folder>, the folder that holds the game's sce_sys/param.sfo" + see},
        {{boot, "--app0", app0, "--user", user, "--bogus"}, {}, "ERROR: unknown option --bogus" + see},
        {{boot, "--app0", empty.string(), "--user", user}, {}, not_a_game},
        {{boot, "--app0", empty.string(), "--user", user}, {"DISPLAY="}, not_a_game},
        // The patch file is applied late in the start, but a wrong one is named before the display.
        {{boot, "--app0", app0, "--user", user, "--patches", (folder / "none.patch").string()}, {"DISPLAY="},
         "ERROR: invalid patch file " + (folder / "none.patch").string() + ": no such file\n"},
        {{boot, "--app0", app0, "--user", user, "--patches", empty.string()}, {"DISPLAY="},
         "ERROR: invalid patch file " + empty.string() + ": it is a folder, not a file\n"},
        {{boot, "--app0", app0, "--user", user}, {"DISPLAY="},
         "ERROR: no display: DISPLAY is not set; set it to your X display, or start the game under xvfb-run -a to "
         "run it unseen\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> env = c.env;
        env.push_back("VARDENNE_PAD_DIAG=1");
        const RunResult r = runtime::test::run_runtime(c.args, env, cwd.string());
        EXPECT_EQ(r.exit_code, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_TRUE(fs::is_empty(cwd)) << c.err;
        EXPECT_FALSE(fs::exists(user)) << c.err;
    }
    // Asked for help, it answers on standard output, and without arguments it shows how to start.
    RunResult r = runtime::test::run_runtime({"--help"}, {}, cwd.string());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(contains(r.out, "\nUsage: vardenne-runtime <boot file> --app0 <folder> [options]\n"))
        << r.out;
    // Only what a player uses: --timeout is accepted, and does nothing.
    EXPECT_FALSE(contains(r.out, "--timeout")) << r.out;
    EXPECT_EQ(r.err, "");
    r = runtime::test::run_runtime({}, {}, cwd.string());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "Run 'vardenne-runtime --help' for what each option does.\n")) << r.err;
}

TEST(Newcomer, BootFileErrorsNameTheFileTheReasonAndTheToolThatMakesThem) {
    const fs::path folder = fresh_folder("boot-files");
    fs::create_directories(folder / "folder.boot");
    std::ofstream(folder / "empty.boot").close();
    std::ofstream(folder / "text.boot") << "not a boot file at all\n";
    std::string boot = runtime::test::read_file(VARDENNE_DEMO_BOOT);
    boot[48] = 2;  // capabilities of a newer preparation
    std::ofstream(folder / "newer.boot", std::ios::binary) << boot;
    const struct {
        const char* file;
        const char* reason;
    } cases[] = {
        {"missing.boot", "no such file"},
        {"folder.boot", "it is a folder, not a file"},
        {"empty.boot", "the file is empty"},
        {"text.boot", "not a boot file (bad boot file signature)"},
        {"newer.boot", "unknown runtime capabilities 2 (this runtime knows 0 and 1)"},
    };
    for (const auto& c : cases) {
        const std::string path = (folder / c.file).string();
        const RunResult r = runtime::test::run_runtime({path, "--cpu-only"}, {}, folder.string());
        EXPECT_EQ(r.exit_code, 1) << c.file;
        EXPECT_EQ(r.err, "ERROR: boot file " + path + ": " + c.reason +
                             "; boot files are made from a game's executable with tools/ps4boot.py build\n")
            << c.file;
    }
}

TEST(Newcomer, UnusableGameAndUserFoldersAreRefusedAtStartWithTheirReason) {
    const fs::path folder = fresh_folder("folders");
    std::ofstream(folder / "a-file") << "x";
    ASSERT_EQ(mkfifo((folder / "a-pipe").c_str(), 0600), 0);
    const std::string app0 = DEMO_APP0, user = (folder / "user").string(), file = (folder / "a-file").string();
    const std::string pipe = (folder / "a-pipe").string();
    const std::string dangling = (folder / "gone").string(), loop = (folder / "loop").string();
    fs::create_directory_symlink(folder / "unplugged", dangling);
    fs::create_directory_symlink("loop", loop);
    const struct {
        std::vector<std::string> options;
        std::string err;
    } cases[] = {
        {{"--app0", (folder / "no-game").string(), "--user", user},
         "ERROR: game folder " + (folder / "no-game").string() + " (--app0): no such folder\n"},
        {{"--app0", file, "--user", user}, "ERROR: game folder " + file + " (--app0): it is a file, not a folder\n"},
        {{"--app0", app0, "--user", file},
         "ERROR: cannot use the user folder " + file + " (--user): it is a file, not a folder\n"},
        {{"--app0", pipe, "--user", user},
         "ERROR: game folder " + pipe + " (--app0): it is a named pipe, socket or device, not a folder\n"},
        {{"--app0", app0, "--user", pipe},
         "ERROR: cannot use the user folder " + pipe + " (--user): it is a named pipe, socket or device, not a folder\n"},
        {{"--app0", app0, "--user", file + "/user"},
         "ERROR: cannot use the user folder " + file + "/user (--user): cannot create it (Not a directory)\n"},
        // A link given for it that leads nowhere, or round in a loop: which of the two, and where.
        {{"--app0", app0, "--user", dangling},
         "ERROR: cannot use the user folder " + dangling + " (--user): cannot create it: " + dangling +
             " is a link to " + (folder / "unplugged").string() +
             ", which leads nowhere; connect what it leads to, or name a folder that is there\n"},
        {{"--app0", app0, "--user", loop + "/user"},
         "ERROR: cannot use the user folder " + loop + "/user (--user): cannot create it: " + loop + " is a link to "
             "loop, which leads round in a loop; point it at a folder, or name a folder that is there\n"},
        // A folder that takes no new files, whoever runs the test.
        {{"--app0", app0, "--user", "/sys"},
         "ERROR: cannot use the user folder /sys (--user): cannot create files in it (Permission denied)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {VARDENNE_DEMO_BOOT, "--cpu-only"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = runtime::test::run_runtime(args, {}, folder.string());
        EXPECT_EQ(r.exit_code, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(contains(r.out, "Entering original x86-64 code")) << r.out;
    }
}

// The count of lines of `text` that hold `part`.
size_t lines_with(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The first start also keeps its terminal short: a pipeline cache that is not there yet is no
// error, and what the software device lacks, normal for it, is listed and counted in the GPU log
// file only.
TEST(Newcomer, OnlyARunningGameWritesOnlyUnderItsUserFolderAndItsFirstStartSumsUpWhatTheGpuLacks) {
    const fs::path folder = fresh_folder("working-folder");
    const auto names = [&folder] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator{folder}) found.push_back(entry.path().filename().string());
        return found;
    };
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"--version"}, {"--runtime-info"},
                                                 {"missing.boot", "--app0", DEMO_APP0, "--user", "state"},
                                                 {VARDENNE_DEMO_BOOT, "--app0", "no-game", "--user", "state"}}) {
        (void)runtime::test::run_runtime(args, {}, folder.string());
        EXPECT_EQ(names(), std::vector<std::string>{}) << args[0];
    }
    // Without --user the player's files go to "user" in the working folder, and the run says so.
    const RunResult r = runtime::test::run_runtime({VARDENNE_DEMO_BOOT, "--app0", DEMO_APP0}, {}, folder.string());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(names(), std::vector<std::string>{"user"});
    EXPECT_TRUE(fs::is_regular_file(folder / "user" / "data" / "demo.txt"));
    EXPECT_TRUE(contains(r.out, "Runtime: no --user given: this run keeps its saves, settings and log in " +
                                    (folder / "user").string() + "\n"))
        << r.out;

    EXPECT_FALSE(contains(r.err, "<Error>")) << r.err;
    EXPECT_FALSE(contains(r.err, "profile.bin")) << r.err;
    EXPECT_FALSE(contains(r.err, " unavailable.")) << r.err;
    EXPECT_FALSE(contains(r.err, " is not fully supported ")) << r.err;
    const fs::path log = folder / "user" / "log" / "gpu.log";
    const std::string details = runtime::test::read_file(log.string());
    const size_t extensions = lines_with(details, " unavailable.\n");
    const size_t formats = lines_with(details, " is not fully supported (vk_format=");
    EXPECT_GT(extensions, 0u) << details;
    EXPECT_GT(formats, 0u) << details;
    EXPECT_TRUE(contains(details, "No pipeline cache yet in ")) << details;
    const size_t model = r.out.find("GPU: using ");
    ASSERT_NE(model, std::string::npos) << r.out;
    const std::string device = r.out.substr(model + 11, r.out.find('\n', model) - model - 11);
    EXPECT_FALSE(contains(r.out, "unavailable")) << r.out;
    EXPECT_TRUE(contains(details, "GPU: " + std::to_string(extensions) + " optional extensions and " +
                                      std::to_string(formats) + " formats unavailable on " + device + "\n"))
        << details;
}

// What a new player reads in the terminal when the demo runs: a short account of the run, each
// line on the stream it belongs to, the pad check naming only what this host has, and one line
// naming the log file that keeps the runtime's detailed report. Without a display the start ends
// in its one line, with nothing printed before it.
TEST(Newcomer, TheTerminalTellsTheRunShortlyAndTheLogFileKeepsTheReport) {
    const fs::path folder = fresh_folder("short-story");
    const fs::path user = folder / "user";
    const RunResult r = run_demo(user, {"VARDENNE_PAD_DIAG=1"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Vardenne: pad check: no gamepad seen by HID or SDL; ")) << r.out;
    EXPECT_FALSE(contains(r.out + r.err, "XInput")) << r.out;
    EXPECT_TRUE(contains(r.out, "Runtime: trophy 1 unlocked\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "GPU: window and Vulkan presenter ready\n")) << r.out;
    // One line for the upscalers, whichever plug-ins this tree has built; not one per provider.
    EXPECT_EQ(lines_with(r.out, "Upscaler"), 1u) << r.out;
    EXPECT_TRUE(contains(r.out, "Upscaler: off (")) << r.out;
    EXPECT_FALSE(contains(r.out, "dlss")) << r.out;
    EXPECT_EQ(r.err, "");
    // No report lines on the terminal: not the thread table, not the loader's counts.
    EXPECT_FALSE(contains(r.out, "Runtime: CPU time by thread")) << r.out;
    EXPECT_FALSE(contains(r.out, "Runtime:   ")) << r.out;
    EXPECT_FALSE(contains(r.out, "Guest TCB loads")) << r.out;
    // About half of what the run printed with its report (78 lines).
    EXPECT_LE(lines_with(r.out, "\n"), 45u) << r.out;
    // Only the lines the README lists, each once: one for each thing a player needs to know,
    // and those every game's run prints as it starts and ends.
    const struct {
        const char* start;
        bool always;  // else only on a host without it (a sound device)
    } listed[] = {
        {"Vardenne: pad check: ", true},
        {"Window: Windowed\n", true},
        {"GPU: using ", true},
        {"Upscaler: ", true},
        {"Overlay: ", true},
        {"GPU: window and Vulkan presenter ready\n", true},
        {"Entering original x86-64 code at guest offset 0x", true},
        {"Runtime: AppContent parameter 1 = 7\n", true},
        {"Runtime: UserService initialized (user 1 logged in)\n", true},
        {"Runtime: save data 'SAVE0001' mounted at /savedata0 (created)\n", true},
        {"Runtime: trophy 1 unlocked\n", true},
        {"Runtime: pad opened for user 1 ", true},
        {"Runtime: no sound device: playing silent\n", false},
        {"demo: every step answered as expected; what it saw is in data/demo.txt in the user folder\n", true},
        {"Runtime: guest requested exit(0)\n", true},
        {"Runtime: the run's report (threads, locks, memory, audio, pad, save data, files) is in ", true},
    };
    std::vector<int> seen(std::size(listed));
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        line += '\n';
        const auto found = std::find_if(std::begin(listed), std::end(listed),
                                        [&line](const auto& l) { return line.rfind(l.start, 0) == 0; });
        EXPECT_NE(found, std::end(listed)) << "a line the README does not list: " << line;
        if (found != std::end(listed)) ++seen[found - std::begin(listed)];
    }
    for (size_t i = 0; i < std::size(listed); ++i)
        EXPECT_EQ(seen[i], listed[i].always ? 1 : std::min(seen[i], 1)) << listed[i].start;
    const std::string summary =
        "Runtime: the run's report (threads, locks, memory, audio, pad, save data, files) is in ";
    const size_t line = r.out.find(summary);
    ASSERT_NE(line, std::string::npos) << r.out;
    const size_t named = line + summary.size();
    const fs::path log = user / "log" / "gpu.log";
    EXPECT_TRUE(fs::equivalent(r.out.substr(named, r.out.find('\n', named) - named), log)) << r.out;
    const std::string report = demo_test::run_log(user);
    for (const char* detail : {"Runtime: _init_env=", "Runtime: CPU time by thread: session ", "Runtime:   ",
                               "Runtime: pad reads=", "Runtime: save data mounts=", "Runtime: memory operations=",
                               "Guest TCB loads redirected to the TEB TLS slot: "})
        EXPECT_TRUE(contains(report, detail)) << detail << "\n" << report;
    // Start-up details are kept in the log file, not shown: identifiers, addresses, counts and
    // what each upscaler plug-in found.
    for (const char* detail : {"Runtime: AppContent SFO TLID40517: SKU=", "Settings: output ", ", sun sync ",
                               "GPU: the game's SDK 0x", "Runtime: mapped direct memory 0x",
                               "Upscaler provider fsr3: ", "Upscaler provider fsr4: ", "Upscaler provider dlss: "}) {
        EXPECT_FALSE(contains(r.out, detail)) << detail << "\n" << r.out;
        EXPECT_TRUE(contains(report, detail)) << detail << "\n" << report;
    }
}

TEST(Newcomer, VersionAndOptionsWithoutTheirValue) {
    RunResult r = runtime::test::run_runtime({"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "vardenne-runtime " VARDENNE_VERSION "\n");
    r = runtime::test::run_runtime({VARDENNE_DEMO_BOOT, "--app0", DEMO_APP0, "--user"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ERROR: option --user needs a value: --user <folder> (vardenne-runtime --help lists the options)\n");
}

}  // namespace
} // namespace newcomer_test
