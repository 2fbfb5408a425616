// Guest threads created by a real guest program through the runtime.
#include <gtest/gtest.h>

#include <string>

#include "runtime/tests/run_runtime.h"

namespace threads_guest_test {
namespace {

using runtime::test::contains;

TEST(GuestThreadsProgram, EachThreadHasItsOwnTcbAndTls) {
    const auto r = runtime::test::run_runtime({VARDENNE_THREADS_GUEST_BOOT, "--cpu-only"});
    ASSERT_EQ(r.exit_code, 0) << "failures counted by the guest: " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Runtime: guest thread 'worker' created (stack=1048576, prio=700)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Runtime: guest threads created=8, exited=8, joined=8\n")) << r.out;

    // Every `movq %gs:0, %rax` the compiler left in the program's code is counted once.
    const std::string elf = runtime::test::read_file(VARDENNE_THREADS_GUEST_ELF);
    const std::string load("\x65\x48\x8B\x04\x25\x00\x00\x00\x00", 9);
    size_t loads = 0;
    for (size_t at = elf.find(load); at != std::string::npos; at = elf.find(load, at + load.size())) ++loads;
    EXPECT_GT(loads, 0u);
    EXPECT_TRUE(contains(r.out, "Guest TCB loads redirected to the TEB TLS slot: " + std::to_string(loads) + "\n"))
        << r.out;
}

}  // namespace
} // namespace threads_guest_test
