// The run form's command line: the boot file first, then options in any sequence.
#pragma once

#include <cstddef>

namespace runtime {

inline constexpr int kMaxMounts = 8;

struct RunOptions {
    const char* boot = nullptr;
    bool cpu_only = false;
    bool strict_imports = false;
    bool check_imports = false;
    const char* app0 = nullptr;
    const char* user = nullptr;
    const char* patches = nullptr;
    const char* isa_rewrite = nullptr;
    const char* mounts[kMaxMounts] = {};
    int mount_count = 0;
};

enum class OptionError { none, unknown_option, missing_value, bad_mount };

struct OptionOutcome {
    OptionError error = OptionError::none;
    const char* argument = nullptr;  // the offending argument or --mount value
    const char* value_form = nullptr;  // missing_value: what the option takes ("folder", ...)
};

// argv[1] is the boot file; options are read only when there are at least two arguments.
// Requires argc >= 2.
OptionOutcome parse_run_options(int argc, char** argv, RunOptions& out);

}  // namespace runtime
