// A guest program whose every rewritable instruction form is listed in an ISA-rewrite table, run
// by the runtime natively and with the rewrite forced; and the Vulkan self test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "runtime/tests/run_runtime.h"

namespace guest_isa_test {
namespace {

using runtime::test::contains;

TEST(IsaGuestProgram, RewrittenSitesAgreeWithTheProcessor) {
    // Natively both copies of each form are the processor's.
    auto r = runtime::test::run_runtime({VARDENNE_ISA_GUEST_BOOT, "--cpu-only"});
    EXPECT_EQ(r.exit_code, 77) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "ISA:")) << r.out;

    // Forced: the listed copies jump to stubs (or trap) and are emulated.
    r = runtime::test::run_runtime({VARDENNE_ISA_GUEST_BOOT, "--cpu-only", "--isa-rewrite", VARDENNE_ISA_GUEST_TABLE},
                                   {"VARDENNE_ISA_REWRITE=1"});
    EXPECT_EQ(r.exit_code, 77) << "1 + the comparisons that differ\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "ISA: forced rewrite of all 14 sites (VARDENNE_ISA_REWRITE=1), 0 skipped\n")) << r.out;
    // Each listed site ran once per operand pair and flag state (15 x 15 x 2); the report shows
    // the first ten of the equally hit sites by offset.
    const size_t report = r.out.find("ISA: most executed sites:\n");
    ASSERT_NE(report, std::string::npos) << r.out;
    size_t lines = 0;
    for (size_t at = r.out.find(" 450\n", report); at != std::string::npos; at = r.out.find(" 450\n", at + 1)) ++lines;
    EXPECT_EQ(lines, 10u) << r.out;
    EXPECT_TRUE(contains(r.out, " lzcnt 450\n  0x")) << r.out;
}

TEST(IsaGuestProgram, ATableForAnotherImageIsRefused) {
    // The table of the program, offered for a copy whose image differs in one byte.
    const std::string boot = runtime::test::read_file(VARDENNE_ISA_GUEST_BOOT);
    std::string changed = boot;
    changed[changed.size() - 1] ^= 1;
    const std::string path = runtime::test::scratch_dir() + "/changed.boot";
    std::ofstream(path, std::ios::binary) << changed;
    const auto r = runtime::test::run_runtime({path, "--cpu-only", "--isa-rewrite", VARDENNE_ISA_GUEST_TABLE},
                                              {"VARDENNE_ISA_REWRITE=1"});
    EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "and no rewrite table matches the image")) << r.out;
}

TEST(IsaGuestProgram, AFaultWhileEmulatingIsTheGuestsAtItsSite) {
    const struct {
        const char* boot;
        const char* table;
        size_t site;  // the site's record in the table
        const char* access;
    } cases[] = {
        {VARDENNE_ISA_FAULT_JUMP_BOOT, VARDENNE_ISA_FAULT_JUMP_TABLE, 0, "read access to 0x10"},
        {VARDENNE_ISA_FAULT_INT3_BOOT, VARDENNE_ISA_FAULT_INT3_TABLE, 1, "read access to 0x8"},
    };
    for (const auto& c : cases) {
        const std::string table = runtime::test::read_file(c.table);
        ASSERT_GE(table.size(), 64u + 64u * (c.site + 1));
        uint64_t offset = 0;
        std::memcpy(&offset, table.data() + 64 + 64 * c.site, sizeof(offset));
        char where[128];
        std::snprintf(where, sizeof(where), "Fault: %s at guest offset 0x%llx while emulating movbe (thread ", c.access,
                      static_cast<unsigned long long>(offset));
        const auto r = runtime::test::run_runtime({c.boot, "--cpu-only", "--isa-rewrite", c.table},
                                                  {"VARDENNE_ISA_REWRITE=1"});
        EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, where)) << where << "\n" << r.err;
        // The guest's registers at the site, not the emulation's.
        EXPECT_TRUE(contains(r.err, " rdi=0000000000000008 ")) << r.err;
        EXPECT_FALSE(contains(r.err, "vardenne-runtime+")) << r.err;
    }
}

TEST(VulkanSelfTest, PassesOnTheSoftwareDeviceWithValidationOn) {
    auto r = runtime::test::run_runtime({"--vulkan-only"}, {"VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json",
                                                            "VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Vulkan: llvmpipe")) << r.out;
    EXPECT_TRUE(contains(r.out, "; command submission + 4096-byte readback PASS\n")) << r.out;
    EXPECT_EQ(r.err, "") << "no validation message";

    r = runtime::test::run_runtime({"--vulkan-only"}, {"VK_ICD_FILENAMES=/nonexistent/icd.json"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Vulkan: vkCreateInstance(&ici, NULL, &instance) returned -9\n");
}

}  // namespace
} // namespace guest_isa_test
