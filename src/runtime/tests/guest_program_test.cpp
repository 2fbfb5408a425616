// Guest programs compiled from C and written into boot files by the project's toolchain, run
// through the real runtime in every boot-file format.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include "run_runtime.h"

namespace runtime::test {
namespace guest_program_test {
namespace {

// The default extension names the boot file. ".so" names the object of the same program, whose
// symbols nm can read: guest("trap_3", ".so") and guest("trap_3") belong together.
std::string guest(const std::string& name, const char* extension = ".boot") {
    return std::string(GUEST_DIR) + "/runtime_guest_" + name + extension;
}

// Start and size of a symbol of a guest object, as binutils' nm reports them.
bool symbol_range(const std::string& object, const std::string& symbol, uint64_t& start, uint64_t& size) {
    // The option --defined-only leaves out symbols the object merely imports, and the single
    // quotes keep a path with spaces in one piece for the shell.
    const std::string command = "nm -S --defined-only '" + object + "'";
    // With pclose as its deleter the pipe is closed on each way out, including the return from
    // inside the loop.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return false;
    char line[512];
    while (fgets(line, sizeof(line), pipe.get())) {
        unsigned long long a = 0, s = 0;
        char type = 0, name[256] = {};
        // All four fields must parse before the name is compared. The width 255 leaves the last
        // byte of name for the terminator.
        if (std::sscanf(line, "%llx %llx %c %255s", &a, &s, &type, name) == 4 && symbol == name) {
            start = a, size = s;
            return true;
        }
    }
    return false;
}

// stoull stops at the first character that is no hex digit, so "0xf; first argument" gives 15. A
// missing prefix gives the largest value, which makes the caller's upper bound check fail instead
// of passing by chance.
uint64_t hex_after(const std::string& text, const std::string& prefix) {
    const size_t at = text.find(prefix);
    if (at == std::string::npos) return ~0ull;
    return std::stoull(text.substr(at + prefix.size()), nullptr, 16);
}

TEST(GuestPrograms, EachFormatRunsToItsFirstUnboundImport) {
    for (int format = 1; format <= 5; ++format) {
        const std::string name = "trap_" + std::to_string(format);
        RunResult r = run_runtime({guest(name), "--cpu-only"});
        // An assertion rather than an expectation, because the rest of the loop body reads numbers
        // out of the stop report.
        ASSERT_EQ(r.exit_code, 20) << name << "\n" << r.out << r.err;
        // The import's id and index are matched by shape alone, while 0x5151 is exactly what
        // trap.c passes and shows that the first argument register reached the report.
        EXPECT_TRUE(std::regex_search(r.out, std::regex("STOP: first unsupported PS4 import: "
                                                        "[A-Za-z0-9+-]{11}#libSceVardenneTest \\(index [0-9]+\\)\n"
                                                        "API: name not resolved; see analysis.json import_name_hints\n"
                                                        "Caller return offset: 0x[0-9a-f]+; first argument: 0x5151\n")))
            << name << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, "Original guest entry instructions executed; game initialization is incomplete.\n"))
            << r.out;

        // The call came from _start, whose place in the image is its place in the object.
        uint64_t start = 0, size = 0;
        ASSERT_TRUE(symbol_range(guest(name, ".so"), "_start", start, size));
        const uint64_t offset = hex_after(r.out, "Caller return offset: 0x");
        // The return address lies behind the call instruction, so it is strictly above the start.
        // It may equal the end if a call is the last instruction, hence the looser upper bound.
        EXPECT_GT(offset, start) << name;
        EXPECT_LE(offset, start + size) << name;
        // The newline inside the format string ends the match, so an offset of 0x10 is not found
        // in a line that says 0x100.
        EXPECT_TRUE(contains(r.out, "Entering original x86-64 code at guest offset 0x" + [&] {
            char hex[32];
            std::snprintf(hex, sizeof(hex), "%llx\n", static_cast<unsigned long long>(start));
            return std::string(hex);
        }())) << r.out;
    }
}

// The sum is 79 + 1 + 20 = 100, and wrong entry parameters would add another 100. Format 1 is left
// out because without capabilities it traps its imports.
TEST(GuestPrograms, HandledImportsAndDataObjectsGiveTheProgramsOwnExitCode) {
    for (int format = 2; format <= 5; ++format) {
        RunResult r = run_runtime({guest("exit_" + std::to_string(format)), "--cpu-only"});
        EXPECT_EQ(r.exit_code, 100) << "format " << format << "\n" << r.out << r.err;
    }
    // Under --strict-imports the same program stops at its first import.
    RunResult r = run_runtime({guest("exit_5"), "--cpu-only", "--strict-imports"});
    EXPECT_EQ(r.exit_code, 20) << r.out;
    EXPECT_TRUE(contains(r.out, "STOP: first unsupported PS4 import: pO96TwzOm5E#libkernel")) << r.out;
}

// Both imports of linked.c must come from the module: 9 + 24 from the function and 9 from the data
// object, which is also why two native bindings are reported.
TEST(GuestPrograms, LinkedModulesStartAndProvideImports) {
    for (const char* name : {"linked_3", "linked_5"}) {
        RunResult r = run_runtime({guest(name), "--cpu-only"});
        EXPECT_EQ(r.exit_code, 42) << name << "\n" << r.out << r.err;
        EXPECT_TRUE(std::regex_search(r.out, std::regex("Starting linked module 0 at image offset 0x[0-9a-f]+; "
                                                        "native bindings=2\nModule 0 initializer returned 0\n")))
            << r.out;
    }
    RunResult strict = run_runtime({guest("linked_5"), "--cpu-only", "--strict-imports"});
    // No module is started here, so module_answer traps before the program reads module_value.
    EXPECT_EQ(strict.exit_code, 20) << strict.out;
    EXPECT_FALSE(contains(strict.out, "Starting linked module")) << strict.out;

    // A module initialiser that reaches an unbound import stops before the game's entry.
    RunResult r = run_runtime({guest("linked_trap"), "--cpu-only"});
    EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
    // This is the argument module_trap.c passes in module_start, so the stop comes from the
    // initialiser and not from the program.
    EXPECT_TRUE(contains(r.out, "; first argument: 0x77\n")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("Caller in linked module 0 \\(libc.prx\\): \\+0x[0-9a-f]+\n")))
        << r.out;
    EXPECT_TRUE(contains(r.out, "Native libc initialization is incomplete; game entry has not run.\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "Entering original")) << r.out;
}

TEST(GuestPrograms, TheMainThreadCarriesTheProgramsTlsInNativeLibcMode) {
    RunResult r = run_runtime({guest("tls"), "--cpu-only"});
    EXPECT_EQ(r.exit_code, 12) << r.out << r.err;
    // Without linked-module start-up the main thread is not attached: its thread pointer is unset.
    r = run_runtime({guest("tls"), "--cpu-only", "--strict-imports"});
    // tls.c does not get as far as exiting with its 100: reading tls_counter relative to the unset
    // pointer faults first, and 3 is the code of a fatal fault.
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
}

TEST(GuestPrograms, CheckImportsListsEachMissingImportOnce) {
    RunResult r = run_runtime({guest("check"), "--cpu-only", "--check-imports"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::regex missing("MISSING: [A-Za-z0-9+-]{11}#libSceVardenneTest \\(name not resolved; see "
                             "analysis.json import_name_hints\\)\n");
    // A default-constructed iterator marks the end, so the distance is the number of matching
    // lines.
    const auto lines = std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), missing), std::sregex_iterator());
    // Two functions and one data object. vardenne_test_unbound is used both directly and through
    // the table and must still count once.
    EXPECT_EQ(lines, 3) << r.out;
    EXPECT_TRUE(contains(r.out, "Imports: 3 missing\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "MISSING: pO96TwzOm5E")) << r.out;
    EXPECT_FALSE(contains(r.out, "Entering original")) << r.out;

    // Strict mode counts the handled imports as missing too. Their names are known, so they are
    // printed in place of the note about unresolved names.
    r = run_runtime({guest("check"), "--cpu-only", "--check-imports", "--strict-imports"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out, "MISSING: pO96TwzOm5E#libkernel (sceKernelGetDirectMemorySize)\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "MISSING: djxxOmW6-aw#libkernel (__progname)\n")) << r.out;

    // guest_test.h declares two unbound functions, but exit_code.c uses neither, and the listing
    // stays empty.
    r = run_runtime({guest("exit_5"), "--cpu-only", "--check-imports"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Imports: 0 missing\n")) << r.out;
}

}  // namespace
} // namespace guest_program_test
}  // namespace runtime::test
