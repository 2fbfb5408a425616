/*
 * Turns a run's command line into RunOptions and writes the usage, help and error texts, all from
 * the tables in options.h. parse_run_options stops at the first problem and returns it as an
 * OptionOutcome, which option_error_text turns into one line. The parsed options keep pointers
 * into argv and copy nothing, so argv must outlive them. Apart from those results the code holds
 * no state: the tables are constant.
 */
#include "runtime/options.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace runtime {
namespace {

// The code is text, not a number, so that the "other" row fits the same list.
struct ExitCodeInfo {
    const char* code;
    const char* meaning;
};

// Printed by help_text only; nothing here sets an exit code. Codes chosen elsewhere must be kept
// in step by hand, such as 1 in fail() and 21 for an uncaught exception.
constexpr ExitCodeInfo kExitCodes[] = {
    {"0", "the game ended with 0, its window was closed, or a mode answered"},
    {"1", "an \"ERROR:\" line says what to change (the command line, a folder, the boot file, the display), "
          "or --check-imports found imports that nothing binds"},
    {"3", "the game crashed: a \"Fault:\" report says where"},
    {"4", "\"ERROR:\" another run holds the user folder (--user) or its saves, or may (its lock file is one this "
          "user cannot open): one run at a time keeps its files there"},
    {"20", "\"STOP:\" the CPU lacks an instruction set, or the game called something this runtime lacks"},
    {"21", "\"STOP:\" the runtime found itself in a state it cannot go on from"},
    {"22", "\"STOP:\" the game's stack protector found its stack overwritten"},
    {"23", "\"STOP:\" a GPU check failed, or a debug exception or unwinding failure in the game"},
    {"other", "the game's own exit code"},
};

constexpr const char* kBootFile = "<boot file>";
constexpr const char* kBootFileText = "the game's executable as tools/ps4boot.py build prepares it";
// Counts the two spaces that indent each row.
constexpr size_t kNameColumn = 24;

// The prefix ends in ": " because help_text puts the option's own text directly after it.
const char* needed_text(Needed needed) {
    switch (needed) {
    case Needed::unless_cpu_only:
        return "required, except with --cpu-only: ";
    case Needed::optional:
        break;
    }
    return "";
}

// Gives "--app0 <folder>" for an option with a value and the bare name, "--cpu-only", for a
// switch.
std::string option_form(const OptionInfo& option) {
    std::string form = option.name;
    if (option.value) form = form + " <" + option.value + ">";
    return form;
}

// One row of a two-column list: the name, then its text from a fixed column on.
void add_row(std::string& out, const std::string& name, const std::string& text) {
    out += "  " + name;
    // "--app0 <folder>" has 15 characters, so 24 - 2 - 15 = 7 spaces follow. A name of 22 or more
    // gets two spaces and pushes its text past the column; the test also keeps the unsigned
    // subtraction from wrapping.
    out += name.size() + 2 < kNameColumn ? std::string(kNameColumn - 2 - name.size(), ' ') : std::string("  ");
    out += text + "\n";
}

// Both sides of the first '=' must be non-empty: "/data=/tmp" passes, "=/tmp" and "/data=" do not.
// Whether the host folder exists is not checked here.
bool valid_mount(const char* value) {
    const char* eq = std::strchr(value, '=');
    return eq != nullptr && eq != value && eq[1] != '\0';
}

// Matches whole names only, so "--app0=dir" is unknown. The result points into kRunOptions itself,
// which parse_run_options needs to work out the option's index.
const OptionInfo* find_option(const char* arg) {
    for (const OptionInfo& option : kRunOptions)
        if (std::strcmp(arg, option.name) == 0) return &option;
    return nullptr;
}

}  // namespace

const ModeInfo* find_mode(const char* word) {
    // The alias is tested for null first, since strcmp may not be given a null pointer.
    for (const ModeInfo& mode : kModes)
        if (std::strcmp(word, mode.name) == 0 || (mode.alias && std::strcmp(word, mode.alias) == 0)) return &mode;
    return nullptr;
}

// Expects a freshly made `out`: mounts are appended after mount_count, and fields not given keep
// their defaults. After an error `out` may be partly filled. A repeated single-value option keeps
// its last value.
OptionOutcome parse_run_options(int argc, char** argv, RunOptions& out) {
    out.boot = argv[1];
    // An option where the boot file belongs: the boot file was left out.
    if (find_option(argv[1]) != nullptr) return {OptionError::no_boot_file, argv[1]};
    // Indexed by position in kRunOptions, not by OptionId, whose order differs: --app0 is entry 0
    // here, though cpu_only is the first id.
    bool given[std::size(kRunOptions)] = {};
    for (int i = 2; i < argc; ++i) {
        const char* arg = argv[i];
        const OptionInfo* option = find_option(arg);
        if (option == nullptr) return {OptionError::unknown_option, arg};
        given[option - kRunOptions] = true;
        if (option->value == nullptr) {
            if (option->id == OptionId::cpu_only) out.cpu_only = true;
            if (option->id == OptionId::strict_imports) out.strict_imports = true;
            if (option->id == OptionId::check_imports) out.check_imports = true;
            continue;
        }
        if (i + 1 >= argc) return {OptionError::missing_value, arg, option};
        // Taken as it stands, even when it looks like an option: "--user --cpu-only" names a
        // folder "--cpu-only" and does not set the switch.
        const char* value = argv[++i];
        switch (option->id) {
        case OptionId::app0: out.app0 = value; break;
        case OptionId::user: out.user = value; break;
        case OptionId::patches: out.patches = value; break;
        case OptionId::isa_rewrite: out.isa_rewrite = value; break;
        case OptionId::mount:
            // One error covers both a malformed pair and a ninth mount; the count is tested before
            // the write, which keeps it inside the array.
            if (!valid_mount(value) || out.mount_count >= kMaxMounts) return {OptionError::bad_mount, value};
            out.mounts[out.mount_count++] = value;
            break;
        default:
            (void)std::strtoull(value, nullptr, 10);  // --timeout: accepted and without effect
            break;
        }
    }
    // A run with a window is a game's run: it needs the game's folder.
    for (const OptionInfo& option : kRunOptions) {
        // Checked only after the loop, because --cpu-only may come after any other option and
        // lifts the requirement.
        const bool needed = option.needed == Needed::unless_cpu_only && !out.cpu_only;
        if (needed && !given[&option - kRunOptions]) return {OptionError::missing_option, option.name, &option};
    }
    // Without --user the player's files go to "user" in the working folder; the run says where.
    if (out.user == nullptr) {
        out.user = "user";
        out.default_user = true;
    }
    return {};
}

// "/opt/bin/run" gives "run". An empty or null argv[0], or one that ends in a separator, gives the
// fixed name.
std::string program_name(const char* argv0) {
    if (argv0 == nullptr || argv0[0] == '\0') return "vardenne-runtime";
    const char* name = argv0;
    for (const char* p = argv0; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return *name ? name : "vardenne-runtime";
}

std::string usage_text(const std::string& program) {
    std::string text = "Usage: " + program + " " + kBootFile;
    for (const OptionInfo& option : kRunOptions) {
        if (option.needed == Needed::optional) continue;
        text += ' ';
        text += option_form(option);
    }
    // Seven spaces, the width of "Usage: ", line the second form up under the first.
    text += " [options]\n       ";
    text += program;
    for (const ModeInfo& mode : kModes) {
        // Comparing addresses finds the first mode, which gets no bar before it.
        text += &mode == kModes ? " " : " | ";
        text += mode.name;
    }
    text += '\n';
    return text;
}

std::string help_text(const std::string& program) {
    std::string out = program + ": runs a PS4 game, prepared as a boot file, with its own window.\n\n";
    out += usage_text(program) + "\nTo run a game:\n";
    add_row(out, kBootFile, std::string("required: ") + kBootFileText);
    for (const OptionInfo& option : kRunOptions)
        if (option.text) add_row(out, option_form(option), needed_text(option.needed) + std::string(option.text));
    out += "\nAlone, in place of a game:\n";
    for (const ModeInfo& mode : kModes) add_row(out, mode.alias ? std::string(mode.name) + ", " + mode.alias : mode.name, mode.text);
    out += "\nExit codes:\n";
    for (const ExitCodeInfo& code : kExitCodes) add_row(out, code.code, code.meaning);
    out += "\nThe terminal gets a short account of the run; its details and the runtime's report go to the\n"
           "log file <user folder>/log/gpu.log (with --cpu-only, to the terminal).\n";
    return out;
}

std::string option_error_text(const OptionOutcome& outcome, const std::string& program) {
    const std::string see = " (" + program + " --help lists the options)";
    // A std::string cannot be built from a null pointer, and an outcome may carry no argument.
    const std::string argument = outcome.argument ? outcome.argument : "";
    switch (outcome.error) {
    case OptionError::no_boot_file:
        return "no boot file: the game's boot file comes first, before " + argument + see;
    case OptionError::unknown_option:
        return "unknown option " + argument + see;
    case OptionError::missing_value:
        return "option " + argument + " needs a value: " + option_form(*outcome.option) + see;
    case OptionError::bad_mount:
        return "bad --mount " + argument + ": it takes guest=host, at most " + std::to_string(kMaxMounts) + " times" +
               see;
    case OptionError::missing_option:
        // `missing` must be set for every option marked unless_cpu_only, as this joins it without
        // a null check.
        return outcome.option->missing + see;
    case OptionError::none:
        break;
    }
    return {};
}

}  // namespace runtime
