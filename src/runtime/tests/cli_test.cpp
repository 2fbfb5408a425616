// The program's command line through the real executable: modes, usage, option errors.
#include <gtest/gtest.h>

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

TEST(CommandLine, HelpOnlyAsTheSingleArgument) {
    const std::string help =
        "Vardenne native PS4 runtime\n"
        "Usage: vardenne-runtime.exe image --app0 game --user state [--check-imports] [--cpu-only]\n"
        "       vardenne-runtime.exe --runtime-info | --input-options\n";
    for (const char* word : {"--help", "-h"}) {
        RunResult r = run_runtime({word});
        EXPECT_EQ(r.exit_code, 0) << word;
        EXPECT_EQ(r.out, help) << word;
    }
    // Any other single argument is a boot file, and so is a mode word followed by options.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-hx"}, {"--help", "--cpu-only"},
                                                 {"--runtime-info", "--cpu-only"}}) {
        RunResult r = run_runtime(args);
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_EQ(r.err, cannot_open(args[0])) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
    }
}

TEST(CommandLine, NoArgumentGivesTheUsageWithTheProgramPath) {
    RunResult r = run_runtime({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string("Usage: ") + VARDENNE_RUNTIME_PATH +
                         " boot.bin [--cpu-only] [--strict-imports] [--check-imports] [--app0 dir] [--user dir] "
                         "[--patches file] [--isa-rewrite file] [--mount guest=host]... [--timeout seconds] | "
                         "--vulkan-only | --cpu-features | --gamepad\n");
    EXPECT_EQ(r.out, "");
}

TEST(CommandLine, OptionErrorsAndAcceptedOptions) {
    const std::string missing = scratch_dir() + "/missing.bin";
    std::vector<std::string> eight_mounts;
    for (int i = 0; i < 8; ++i) eight_mounts.insert(eight_mounts.end(), {"--mount", "/m" + std::to_string(i) + "=h"});
    std::vector<std::string> nine_mounts = eight_mounts;
    nine_mounts.insert(nine_mounts.end(), {"--mount", "/ninth=h"});

    const struct {
        std::vector<std::string> options;
        std::string err;
    } cases[] = {
        {{"--app0"}, "Option --app0 needs a value: --app0 <folder>\n"},
        {{"--cpu-only", "--user"}, "Option --user needs a value: --user <folder>\n"},
        {{"--patches"}, "Option --patches needs a value: --patches <file>\n"},
        {{"--isa-rewrite"}, "Option --isa-rewrite needs a value: --isa-rewrite <file>\n"},
        {{"--timeout"}, "Option --timeout needs a value: --timeout <seconds>\n"},
        {{"--mount"}, "Option --mount needs a value: --mount <guest=host>\n"},
        {{"--bogus"}, "Unknown option: --bogus\n"},
        {{"--cpu-only", "extra"}, "Unknown option: extra\n"},
        {{"-h"}, "Unknown option: -h\n"},
        {{"--mount", "=host"}, "Bad --mount (guest=host, at most 8): =host\n"},
        {{"--mount", "/guest="}, "Bad --mount (guest=host, at most 8): /guest=\n"},
        {{"--mount", "nohost"}, "Bad --mount (guest=host, at most 8): nohost\n"},
        {nine_mounts, "Bad --mount (guest=host, at most 8): /ninth=h\n"},
        // Accepted: the run goes on to the boot file.
        {{"--timeout", "soon"}, cannot_open(missing)},
        {{"--timeout", "30", "--cpu-only", "--strict-imports", "--check-imports"}, cannot_open(missing)},
        {{"--user", "a", "--user", "b", "--patches", "p", "--isa-rewrite", "i"}, cannot_open(missing)},
        {{"--mount", "/a=b=c"}, cannot_open(missing)},
        {eight_mounts, cannot_open(missing)},  // without --app0 mounts have no effect
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {missing};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = run_runtime(args);
        EXPECT_EQ(r.exit_code, 1) << c.options[0];
        EXPECT_EQ(r.err, c.err) << c.options[0];
    }
}

TEST(CommandLine, AnOverlongGuestMountPathStopsTheRun) {
    const std::string value = "/" + std::string(63, 'g') + "=host";
    const std::string boot = scratch_dir() + "/unread.bin";
    std::ofstream(boot) << "not read before the mounts";
    // Without the GPU half: a run that would open a window first needs a display.
    RunResult r = run_runtime(
        {boot, "--cpu-only", "--app0", scratch_dir(), "--user", scratch_dir() + "/user", "--mount", value});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Cannot mount " + value + ": guest path longer than 63 characters\n");
}

}  // namespace
} // namespace cli_test
}  // namespace runtime::test
