// The runtime's command line: the one-argument modes, and the run form with the boot file first,
// then options in any sequence. The tables below are the one description of both: the parser
// reads them, and the usage line and --help are written from them.
#pragma once

#include <cstddef>
#include <string>

namespace runtime {

inline constexpr int kMaxMounts = 8;

struct RunOptions {
    const char* boot = nullptr;
    bool cpu_only = false;
    bool strict_imports = false;
    bool check_imports = false;
    const char* app0 = nullptr;
    const char* user = nullptr;
    bool default_user = false;  // no --user: "user" in the working folder
    const char* patches = nullptr;
    const char* isa_rewrite = nullptr;
    const char* mounts[kMaxMounts] = {};
    int mount_count = 0;
};

enum class OptionId { cpu_only, strict_imports, check_imports, app0, user, patches, isa_rewrite, mount, timeout };

// When a run must be given an option.
enum class Needed {
    optional,
    unless_cpu_only,  // every run that opens the game's window
};

struct OptionInfo {
    OptionId id;
    const char* name;   // "--app0"
    const char* value;  // what follows it ("folder"), or null for a switch
    Needed needed;
    const char* text;     // what it does, for --help; null for one that --help leaves out
    const char* missing;  // a required option: what its absence means, and what to add
};

inline constexpr OptionInfo kRunOptions[] = {
    {OptionId::app0, "--app0", "folder", Needed::unless_cpu_only,
     "the game's folder, which holds sce_sys/param.sfo (the game's /app0)",
     "no game folder: add --app0 <folder>, the folder that holds the game's sce_sys/param.sfo"},
    {OptionId::user, "--user", "folder", Needed::optional,
     "the player's folder for saves, trophies, settings, the shader cache and the run's log (made when missing; "
     "without it, \"user\" in the working folder, which the run names on the terminal)",
     nullptr},
    {OptionId::cpu_only, "--cpu-only", nullptr, Needed::optional,
     "no GPU and no window: for test programs that draw nothing", nullptr},
    {OptionId::strict_imports, "--strict-imports", nullptr, Needed::optional,
     "bind no system function: the first import the game calls stops the run", nullptr},
    {OptionId::check_imports, "--check-imports", nullptr, Needed::optional,
     "list the imports nothing binds, then exit (1 when there are any)", nullptr},
    {OptionId::patches, "--patches", "file", Needed::optional, "apply this patch file to the game's code first",
     nullptr},
    {OptionId::isa_rewrite, "--isa-rewrite", "file", Needed::optional,
     "the rewrite table for instructions this CPU lacks", nullptr},
    {OptionId::mount, "--mount", "guest=host", Needed::optional,
     "show the host folder to the game as the guest path (with --app0; up to 8)", nullptr},
    // Accepted for the callers that pass it, and without effect: not a player's option.
    {OptionId::timeout, "--timeout", "seconds", Needed::optional, nullptr, nullptr},
};

enum class ModeId { help, version, runtime_info, input_options, gamepad, vulkan_only, cpu_features };

// The modes: each is recognised only as the program's single argument.
struct ModeInfo {
    ModeId id;
    const char* name;
    const char* alias;  // another spelling, or null
    const char* text;
};

inline constexpr ModeInfo kModes[] = {
    {ModeId::help, "--help", "-h", "this text"},
    {ModeId::version, "--version", nullptr, "the runtime's version"},
    {ModeId::runtime_info, "--runtime-info", nullptr, "what the runtime runs, as one JSON line (for tools)"},
    {ModeId::input_options, "--input-options", nullptr, "the pad's buttons and what they can be bound to, as JSON"},
    {ModeId::gamepad, "--gamepad", nullptr, "the gamepad the runtime would use"},
    {ModeId::vulkan_only, "--vulkan-only", nullptr, "check that Vulkan can make a device and run work on it"},
    {ModeId::cpu_features, "--cpu-features", nullptr, "check this CPU: the instruction sets it lacks"},
};

// The mode `word` names, or null.
const ModeInfo* find_mode(const char* word);

enum class OptionError { none, no_boot_file, unknown_option, missing_value, bad_mount, missing_option };

struct OptionOutcome {
    OptionError error = OptionError::none;
    const char* argument = nullptr;  // the offending argument or --mount value
    const OptionInfo* option = nullptr;  // missing_value and missing_option: the option
};

// argv[1] is the boot file; options are read only when there are at least two arguments.
// Requires argc >= 2. Also reports a required option that is missing.
OptionOutcome parse_run_options(int argc, char** argv, RunOptions& out);

// The program's own name as the player started it: the last part of argv[0].
std::string program_name(const char* argv0);
// The short usage (shown for a run without arguments) and the whole help text (--help).
std::string usage_text(const std::string& program);
std::string help_text(const std::string& program);
// The one line for a refused command line, without "ERROR: " and the line feed; it ends by
// pointing at --help.
std::string option_error_text(const OptionOutcome& outcome, const std::string& program);

}  // namespace runtime
