// The processor check over given feature words, and on this processor.
#include <gtest/gtest.h>

#include <string>

#include "isa/isa.h"

namespace cpu_check_test {
namespace {

TEST(CpuCheck, FatalAndRewritableSetsFromTheFeatureWords) {
    constexpr uint32_t kSse42 = 1u << 20, kPopcnt = 1u << 23, kAvx = 1u << 28, kMovbe = 1u << 22, kF16c = 1u << 29;
    constexpr uint32_t kOsxsave = 1u << 27, kBmi1 = 1u << 3, kLzcnt = 1u << 5;
    constexpr uint64_t kYmm = 0x7;  // x87, XMM and YMM state enabled by the operating system
    const uint32_t all1 = kSse42 | kPopcnt | kAvx | kOsxsave | kMovbe | kF16c;
    const std::string turned_off = "AVX (turned off by the operating system or hypervisor)";
    const struct {
        CpuFeatureWords words;
        int result;
        uint32_t missing;
        std::string text;
    } cases[] = {
        {{all1, kBmi1, kLzcnt, kYmm}, 1, 0, ""},
        {{all1 & ~kMovbe & ~kF16c, 0, 0, kYmm}, 1, kIsaSetMovbe | kIsaSetF16c | kIsaSetBmi1 | kIsaSetLzcnt,
         "MOVBE, F16C, BMI1, LZCNT"},
        {{all1, 0, kLzcnt, kYmm}, 1, kIsaSetBmi1, "BMI1"},
        {{all1 & ~kPopcnt, kBmi1, kLzcnt, kYmm}, 0, 0, "POPCNT"},
        {{0, 0, 0, 0}, 0, 0, "SSE4.2, POPCNT, AVX"},
        // The AVX bit alone is not enough: the OS must use XSAVE and have the YMM state on.
        {{all1 & ~kOsxsave, kBmi1, kLzcnt, 0}, 0, 0, turned_off},
        {{all1, kBmi1, kLzcnt, 0x3}, 0, 0, turned_off},
        {{all1, kBmi1, kLzcnt, 0x5}, 0, 0, turned_off},
        {{all1 & ~kPopcnt, kBmi1, kLzcnt, 0x3}, 0, 0, "POPCNT, " + turned_off},
    };
    for (const auto& c : cases) {
        char text[128];
        uint32_t missing = 99;
        testing::internal::CaptureStdout();
        EXPECT_EQ(cpu_check(c.words, text, sizeof(text), &missing), c.result) << c.text;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(missing, c.missing);
        EXPECT_EQ(text, c.text);
        if (c.result == 0) {
            EXPECT_EQ(out, "STOP: this CPU lacks instruction sets the game's code uses: " + c.text +
                               " (Intel Sandy Bridge 2011 or newer, or AMD FX or newer, is needed)\n");
        }
    }
    // This processor has every set, and its system runs AVX.
    char text[128];
    uint32_t missing = 99;
    const CpuFeatureWords here = cpu_feature_words();
    EXPECT_EQ(here.xcr0 & 0x6, 0x6u);
    EXPECT_EQ(cpu_check(here, text, sizeof(text), &missing), 1);
    EXPECT_EQ(missing, 0u) << text;
}

}  // namespace
} // namespace cpu_check_test
