#include "runtime/options.h"

#include <cstdlib>
#include <cstring>

namespace runtime {
namespace {

bool valid_mount(const char* value) {
    const char* eq = std::strchr(value, '=');
    return eq != nullptr && eq != value && eq[1] != '\0';
}

}  // namespace

OptionOutcome parse_run_options(int argc, char** argv, RunOptions& out) {
    out.boot = argv[1];
    for (int i = 2; i < argc; ++i) {
        const char* arg = argv[i];
        auto is = [arg](const char* name) { return std::strcmp(arg, name) == 0; };
        if (is("--cpu-only")) {
            out.cpu_only = true;
            continue;
        }
        if (is("--strict-imports")) {
            out.strict_imports = true;
            continue;
        }
        if (is("--check-imports")) {
            out.check_imports = true;
            continue;
        }
        const char** target = nullptr;
        const char* form = nullptr;
        if (is("--app0")) target = &out.app0, form = "folder";
        else if (is("--user")) target = &out.user, form = "folder";
        else if (is("--patches")) target = &out.patches, form = "file";
        else if (is("--isa-rewrite")) target = &out.isa_rewrite, form = "file";
        const bool is_mount = is("--mount"), is_timeout = is("--timeout");
        if (is_mount) form = "guest=host";
        if (is_timeout) form = "seconds";
        if (form == nullptr) return {OptionError::unknown_option, arg};
        if (i + 1 >= argc) return {OptionError::missing_value, arg, form};
        const char* value = argv[++i];
        if (target) {
            *target = value;
        } else if (is_mount) {
            if (!valid_mount(value) || out.mount_count >= kMaxMounts) return {OptionError::bad_mount, value};
            out.mounts[out.mount_count++] = value;
        } else {
            (void)std::strtoull(value, nullptr, 10);  // accepted and without effect
        }
    }
    return {};
}

}  // namespace runtime
