// A game with the GPU half on that ends in a fatal fault, with the guest-write log on: the dump
// (registers, the memory around rax, the count) comes between the fault line and the back-trace,
// and the run ends with exit code 3. Also when rax points at nothing.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "runtime_child.h"

namespace write_log_run_test {
namespace {

using namespace shim_test;

// Splits at newlines. A newline at the very end adds no empty entry, and empty text gives an empty
// vector.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream stream{text};
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(WriteLogRun, FatalFaultPrintsTheDumpBeforeTheBackTrace) {
    struct Case {
        const char* boot;
        const char* app0;
        bool rax_mapped;
    };
    for (const Case& c : {Case{FAULT_BOOT, FAULT_APP0, true}, Case{FAULT_UNMAPPED_BOOT, FAULT_UNMAPPED_APP0, false}}) {
        // The process id keeps test processes running side by side apart. Both cases share this
        // one path, so each has to remove it before the next starts.
        const fs::path user = fs::temp_directory_path() / ("vardenne-write-log-" + std::to_string(getpid()));
        const Child child = Start({c.boot, "--app0", c.app0, "--user", user.string()},
                                  {"VARDENNE_WRITE_LOG=1"});
        ASSERT_GT(child.pid, 0);
        // The wait comes before the log is parsed, so that the child has finished writing it.
        EXPECT_EQ(WaitExit(child), 3) << ReadFile(child.err);
        const auto lines = Lines(ReadFile(child.err));
        // An index equal to lines.size() means "not found"; the checks after the loop rely on
        // that.
        std::size_t fault = lines.size();
        std::size_t first_log = lines.size();
        std::size_t count_line = lines.size();
        std::size_t back_trace = lines.size();
        int registers = 0;
        int words = 0;
        int unreadable = 0;
        int block_values = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            if (line.rfind("Fault: write access to ", 0) == 0 && fault == lines.size()) {
                fault = i;
            }
            if (line.rfind("Write log: ", 0) == 0 && first_log == lines.size()) {
                first_log = i;
            }
            for (const char* name : {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r14", "r15"}) {
                // Each match adds 1. The "=" right after the name makes the whole name count, not
                // just its beginning.
                registers += line.rfind(std::string{"Write log: "} + name + "=", 0) == 0;
            }
            if (line.rfind("Write log: [", 0) == 0) {
                ++words;
                unreadable += line.find("] = unreadable") != std::string::npos;
                // Matches a beginning only: a longer value that starts with these digits counts as
                // well.
                block_values += line.find("] = 0x111100000000") != std::string::npos;
            }
            if (line == "Write log: 0 writes logged") {
                count_line = i;
            }
            if (line.rfind("  #0 ", 0) == 0 && back_trace == lines.size()) {
                back_trace = i;
            }
        }
        ASSERT_LT(fault, lines.size()) << ReadFile(child.err);
        EXPECT_LT(fault, first_log);
        EXPECT_EQ(registers, 8);
        // The 18 words run from rax - 48 to rax + 88 in steps of 8: six below rax, the one at rax
        // and eleven above.
        EXPECT_EQ(words, 18);
        if (c.rax_mapped) {
            EXPECT_EQ(unreadable, 0);
            EXPECT_EQ(block_values, 18); // block[2] .. block[19] around rax = &block[8]
            EXPECT_NE(ReadFile(child.err).find("Write log: [") , std::string::npos);
        } else {
            // With rax = 0x10 the window starts at 0x10 - 0x30, which wraps below zero. Those
            // words too must print as unreadable rather than fault again.
            EXPECT_EQ(unreadable, 18);
            EXPECT_NE(ReadFile(child.err).find("Write log: rax=0x10\n"), std::string::npos);
        }
        ASSERT_LT(count_line, lines.size()) << ReadFile(child.err);
        // The back-trace may have no "#0" line; the order is checked only when there is one.
        if (back_trace < lines.size()) {
            EXPECT_LT(count_line, back_trace);
        }
        fs::remove_all(user);
    }
}

} // namespace
} // namespace write_log_run_test
