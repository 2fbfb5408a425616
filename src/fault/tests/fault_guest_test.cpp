// Faults of real guest programs end with the fatal report and exit code 3.
#include <gtest/gtest.h>

#include <regex>

#include "runtime/tests/run_runtime.h"

namespace fault_guest_test {
namespace {

TEST(GuestFaults, AreReportedWithTheirLocation) {
    struct Case {
        const char* boot;
        const char* report;  // the first line of standard error
    } cases[] = {
        {VARDENNE_FAULT_GUEST_TRAP_BOOT, "Fault: write access to 0x[0-9a-f]+ at guest offset 0x[0-9a-f]+ \\(thread [0-9]+\\)"},
        {VARDENNE_FAULT_GUEST_BREAK_BOOT, "Fault: exception 0x80000003 at guest offset 0x[0-9a-f]+ \\(thread [0-9]+\\)"},
        {VARDENNE_FAULT_GUEST_STACK_BOOT, "Fault: write access to 0x[0-9a-f]+ at guest offset 0x[0-9a-f]+ \\(thread [0-9]+\\)"},
    };
    for (const auto& c : cases) {
        const auto r = runtime::test::run_runtime({c.boot, "--cpu-only"});
        EXPECT_EQ(r.exit_code, 3) << c.boot << "\n" << r.out << r.err;
        EXPECT_TRUE(std::regex_search(r.err, std::regex(std::string("^") + c.report + "\n  rax=")))
            << c.boot << "\n" << r.err;
    }
}

}  // namespace
} // namespace fault_guest_test
