// The program's command line through the real executable: modes, usage, option errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <utility>
#include <vector>

#include "run_runtime.h"

namespace runtime::test {
namespace cli_test {
namespace {

std::string cannot_open(const std::string& path) {
    return "ERROR: boot file " + path +
           ": no such file; boot files are made from a game's executable with tools/ps4boot.py build\n";
}

TEST(CommandLine, RuntimeInfoPrintsItsJsonLine) {
    RunResult r = run_runtime({"--runtime-info"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "{\"runtime_abi\":\"vardenne-native-1\",\"title_id\":\"TLID40517\",\"prepared_format\":\"PS4BOOT5\","
              "\"renderer_profile\":\"native-ps4\"}\n");
    EXPECT_EQ(r.err, "");
}

// The program's own name, as the player started it.
const std::string kProgram = std::filesystem::path(VARDENNE_RUNTIME_PATH).filename().string();
const std::string kSeeHelp = " (" + kProgram + " --help lists the options)\n";

// The rows of one section of --help ("  <name>   <text>" lines after the section's title).
std::vector<std::pair<std::string, std::string>> help_rows(const std::string& help, const std::string& title) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::istringstream lines(help.substr(help.find("\n" + title + "\n") + title.size() + 2));
    for (std::string line; std::getline(lines, line) && line.rfind("  ", 0) == 0;) {
        const size_t gap = line.find("  ", 2);
        rows.emplace_back(line.substr(2, gap - 2), line.substr(line.find_first_not_of(' ', gap)));
    }
    return rows;
}

TEST(CommandLine, HelpExplainsEveryOptionAndModeAndEveryOneItListsWorks) {
    const RunResult r = run_runtime({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run_runtime({"-h"}).out, r.out);
    const std::string& help = r.out;
    EXPECT_EQ(help.rfind(kProgram + ": ", 0), 0u) << help;
    EXPECT_TRUE(contains(help, "Usage: " + kProgram + " <boot file> --app0 <folder> [options]\n"))
        << help;
    EXPECT_FALSE(contains(help, ".exe")) << "the name of the program on this system";
    EXPECT_TRUE(contains(help, "<user folder>/log/gpu.log")) << "where the log goes";

    // Every option is explained, the required ones say so, and the parser knows each one: with a
    // value where --help shows one, it is not refused. (--timeout, accepted and without effect, is
    // no player's option and not listed.)
    const auto options = help_rows(help, "To run a game:");
    ASSERT_EQ(options.size(), 9u) << help;
    for (const auto& [form, text] : options) {
        EXPECT_FALSE(text.empty()) << form;
        const bool required = form == "<boot file>" || form == "--app0 <folder>";
        EXPECT_EQ(text.rfind("required", 0) == 0, required) << form;
        if (form[0] != '-') continue;
        std::vector<std::string> args = {scratch_dir() + "/missing.bin", "--cpu-only", "--user", "u"};
        const size_t blank = form.find(' ');
        args.push_back(form.substr(0, blank));
        if (blank != std::string::npos) args.push_back(form == "--mount <guest=host>" ? "/g=h" : "value");
        const RunResult run = run_runtime(args);
        EXPECT_EQ(run.exit_code, 1) << form;
        EXPECT_EQ(run.err, cannot_open(args[0])) << form;
    }
    // Every mode answers alone, with exit code 0 (the GPU check's answer is its own).
    const auto modes = help_rows(help, "Alone, in place of a game:");
    ASSERT_EQ(modes.size(), 7u) << help;
    for (const auto& [names, text] : modes) {
        const std::string mode = names.substr(0, names.find(','));
        if (mode == "--vulkan-only") continue;
        const RunResult run = run_runtime({mode});
        EXPECT_EQ(run.exit_code, 0) << mode << "\n" << run.err;
        EXPECT_NE(run.out, "") << mode;
    }
    // The exit codes, from 0 to the game's own.
    const auto codes = help_rows(help, "Exit codes:");
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front().first, "0");
    EXPECT_EQ(codes.back().first, "other");
}

TEST(CommandLine, ModesOnlyAsTheSingleArgument) {
    // Any other single argument is a boot file, and so is a mode word followed by options.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-hx", "--cpu-only"},
                                                 {"--help", "--cpu-only"}, {"--runtime-info", "--cpu-only"}}) {
        RunResult r = run_runtime(args);
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_EQ(r.err, cannot_open(args[0])) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
    }
}

TEST(CommandLine, NoArgumentGivesTheUsageOfHelpAndWhereTheRestIs) {
    const std::string help = run_runtime({"--help"}).out;
    const size_t usage = help.find("Usage: ");
    ASSERT_NE(usage, std::string::npos) << help;
    RunResult r = run_runtime({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, help.substr(usage, help.find("\n\n", usage) + 1 - usage) + "Run '" + kProgram +
                         " --help' for what each option does.\n");
    EXPECT_EQ(r.out, "");
}

TEST(CommandLine, OptionErrorsAndAcceptedOptions) {
    const std::string missing = scratch_dir() + "/missing.bin";
    std::vector<std::string> eight_mounts = {"--cpu-only"};
    for (int i = 0; i < 8; ++i) eight_mounts.insert(eight_mounts.end(), {"--mount", "/m" + std::to_string(i) + "=h"});
    std::vector<std::string> nine_mounts = eight_mounts;
    nine_mounts.insert(nine_mounts.end(), {"--mount", "/ninth=h"});

    const struct {
        std::vector<std::string> options;
        std::string err;
    } cases[] = {
        {{"--app0"}, "ERROR: option --app0 needs a value: --app0 <folder>" + kSeeHelp},
        {{"--cpu-only", "--user"}, "ERROR: option --user needs a value: --user <folder>" + kSeeHelp},
        {{"--patches"}, "ERROR: option --patches needs a value: --patches <file>" + kSeeHelp},
        {{"--isa-rewrite"}, "ERROR: option --isa-rewrite needs a value: --isa-rewrite <file>" + kSeeHelp},
        {{"--timeout"}, "ERROR: option --timeout needs a value: --timeout <seconds>" + kSeeHelp},
        {{"--mount"}, "ERROR: option --mount needs a value: --mount <guest=host>" + kSeeHelp},
        {{"--bogus"}, "ERROR: unknown option --bogus" + kSeeHelp},
        {{"--cpu-only", "extra"}, "ERROR: unknown option extra" + kSeeHelp},
        {{"-h"}, "ERROR: unknown option -h" + kSeeHelp},
        {{"--mount", "=host"}, "ERROR: bad --mount =host: it takes guest=host, at most 8 times" + kSeeHelp},
        {{"--mount", "/guest="}, "ERROR: bad --mount /guest=: it takes guest=host, at most 8 times" + kSeeHelp},
        {{"--mount", "nohost"}, "ERROR: bad --mount nohost: it takes guest=host, at most 8 times" + kSeeHelp},
        {nine_mounts, "ERROR: bad --mount /ninth=h: it takes guest=host, at most 8 times" + kSeeHelp},
        // A game's run needs its game folder, and a game folder its user folder.
        {{"--user", "u"},
         "ERROR: no game folder: add --app0 <folder>, the folder that holds the game's sce_sys/param.sfo" + kSeeHelp},
        // Accepted: the run goes on to the boot file.
        {{"--cpu-only", "--timeout", "soon"}, cannot_open(missing)},
        {{"--timeout", "30", "--cpu-only", "--strict-imports", "--check-imports"}, cannot_open(missing)},
        {{"--cpu-only", "--user", "a", "--user", "b", "--patches", "p", "--isa-rewrite", "i"}, cannot_open(missing)},
        {{"--cpu-only", "--mount", "/a=b=c"}, cannot_open(missing)},
        {eight_mounts, cannot_open(missing)},  // without --app0 mounts have no effect
        {{"--app0", "a", "--user", "u"}, cannot_open(missing)},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {missing};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = run_runtime(args);
        EXPECT_EQ(r.exit_code, 1) << c.options[0];
        EXPECT_EQ(r.err, c.err) << c.options[0];
        EXPECT_EQ(r.out, "") << c.options[0];
    }    // The boot file left out: an option stands where it belongs.
    const RunResult r = run_runtime({"--app0", "game", "--user", "state"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ERROR: no boot file: the game's boot file comes first, before --app0" + kSeeHelp);
}

TEST(CommandLine, AnOverlongGuestMountPathStopsTheRun) {
    const std::string value = "/" + std::string(63, 'g') + "=host";
    const std::string boot = scratch_dir() + "/unread.bin";
    std::ofstream(boot) << "not read before the mounts";
    // Without the GPU half: a run that would open a window first needs a display.
    RunResult r = run_runtime(
        {boot, "--cpu-only", "--app0", scratch_dir(), "--user", scratch_dir() + "/user", "--mount", value});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ERROR: cannot mount " + value + ": the guest path is longer than 63 characters\n");
}

}  // namespace
} // namespace cli_test
}  // namespace runtime::test
