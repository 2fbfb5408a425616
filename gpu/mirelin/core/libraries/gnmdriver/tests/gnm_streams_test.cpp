// The default-state streams word for word, written out here from the register table rather
// than from the generator in the library.

#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnm_streams.h"
#include "core/libraries/gnmdriver/gnmdriver.h"

namespace gnm_streams_test {
namespace {

using namespace Libraries::GnmDriver;

constexpr u32 Canary = 0xEEEEEEEE;

// The draw default state of the oldest SDKs, row by row.
const std::vector<u32> InitPlain{
    0xC0001200, 0,                                  // 1 ClearState
    0xC0017600, 0x216, 0xFFFFFFFF,                  // 2
    0xC0017600, 0x217, 0xFFFFFFFF,                  // 3
    0xC0017600, 0x215, 0,                           // 6
    0xC0016900, 0x2F9, 0x2D,                        // 7
    0xC0016900, 0x282, 8,                           // 8
    0xC0016900, 0x280, 0x00080008,                  // 9
    0xC0016900, 0x281, 0xFFFF0000,                  // 10
    0xC0016900, 0x204, 0,                           // 11
    0xC0016900, 0x206, 0x43F,                       // 12
    0xC0016900, 0x083, 0xFFFF,                      // 13
    0xC0016900, 0x317, 0x10,                        // 14
    0xC0016900, 0x2FA, 0x3F800000,                  // 15
    0xC0016900, 0x2FC, 0x3F800000,
    0xC0016900, 0x2FB, 0x3F800000,
    0xC0016900, 0x2FD, 0x3F800000,
    0xC0016900, 0x202, 0x00CC0010,                  // 16
    0xC0016900, 0x30E, 0xFFFFFFFF,                  // 17
    0xC0016900, 0x30F, 0xFFFFFFFF,
    0xC0002F00, 1,                                  // 18 NumInstances
    0xC0017600, 0x007, 0x1FF,                       // 19
    0xC0017600, 0x046, 0x1FF,
    0xC0017600, 0x087, 0x1FF,
    0xC0017600, 0x0C7, 0x1FF,
    0xC0017600, 0x107, 0,
    0xC0017600, 0x147, 0x1FF,
    0xC0016900, 0x1B1, 2,                           // 21
    0xC0016900, 0x101, 0,                           // 22
    0xC0016900, 0x100, 0xFFFFFFFF,
    0xC0016900, 0x103, 0,                           // 23
    0xC0016900, 0x284, 0,                           // 24
    0xC0016900, 0x290, 0,
    0xC0016900, 0x2AE, 0,
    0xC0016900, 0x292, 0,                           // 26
    0xC0016900, 0x293, 0x06000000,                  // 27
    0xC0016900, 0x2F8, 0,                           // 28
    0xC0016900, 0x2DE, 0x1E9,                       // 29
    0xC0036900, 0x295, 0x100, 0x100, 4,             // 31
    0xC0017900, 0x200, 0xE0000000,                  // 32
};

TEST(GnmStreams, DrawDefaultStatesMatchTheRegisterTable) {
    ASSERT_EQ(InitPlain.size(), 117u);
    const auto plain = InitSequence(InitVariant::Plain);
    EXPECT_EQ(std::vector<u32>(plain.begin(), plain.end()), InitPlain);

    // The others differ by rows that are added or values that change.
    auto v175 = InitPlain;
    v175[102] = 0x06020000; // row 27
    auto v200 = v175;
    const u32 new_rsrc[] = {0x1701FF, 0x1701FD, 0x1701FF, 0x1701FD, 0x17, 0x1701FD};
    for (int i = 0; i < 6; ++i) {
        v200[60 + 3 * i] = new_rsrc[i]; // row 19
    }
    v200.insert(v200.begin() + 76, {0xC0017600, 0x047, 0x1C}); // row 20
    auto v350 = v200;
    v350.insert(v350.begin() + 100, {0xC0016900, 0x102, 0}); // row 25 after row 24
    v350.insert(v350.end(), {0xC0016900, 0x2AA, 0xFF});     // row 34
    auto v200neo = v200;
    v200neo.insert(v200neo.begin() + 8, {0xC0017600, 0x219, 0xFFFFFFFF, 0xC0017600, 0x21A,
                                         0xFFFFFFFF}); // rows 4, 5
    v200neo.insert(v200neo.end() - 8, {0xC0026900, 0x0EB, 0xFF00FF00, 0x0000FF00}); // row 30
    v200neo.insert(v200neo.end(), {0xC0017900, 0x40000258, 0x006D007F});           // row 33
    auto v350neo = v350;
    v350neo.resize(v350neo.size() - 3); // no row 34
    v350neo.insert(v350neo.begin() + 8,
                   {0xC0017600, 0x219, 0xFFFFFFFF, 0xC0017600, 0x21A, 0xFFFFFFFF});
    v350neo.insert(v350neo.end() - 8, {0xC0026900, 0x0EB, 0xFF00FF00, 0x0000FF00});
    v350neo.insert(v350neo.end(), {0xC0017900, 0x40000258, 0x006D007F});

    const std::pair<InitVariant, const std::vector<u32>*> rows[] = {
        {InitVariant::V175, &v175},       {InitVariant::V200, &v200},
        {InitVariant::V200Neo, &v200neo}, {InitVariant::V350, &v350},
        {InitVariant::V350Neo, &v350neo},
    };
    const std::size_t lengths[] = {117, 120, 133, 126, 136};
    for (std::size_t i = 0; i < 5; ++i) {
        const auto stream = InitSequence(rows[i].first);
        EXPECT_EQ(stream.size(), lengths[i]);
        EXPECT_EQ(std::vector<u32>(stream.begin(), stream.end()), *rows[i].second) << i;
    }
}

TEST(GnmStreams, SubmissionStreamIsChosenBySdkVersion) {
    EXPECT_EQ(SubmissionInitSequence(0x1FFFFFF, true).size(), 117u) << "no model check";
    EXPECT_EQ(SubmissionInitSequence(0x2000000, false).size(), 120u);
    EXPECT_EQ(SubmissionInitSequence(0x2000000, true).size(), 133u);
    EXPECT_EQ(SubmissionInitSequence(0x3FFFFFF, false).size(), 120u);
    EXPECT_EQ(SubmissionInitSequence(0x4000000, false).size(), 126u);
    EXPECT_EQ(SubmissionInitSequence(0xFFFFFFFF, true).size(), 136u);
}

TEST(GnmStreams, DrawRunFillsExactly256DwordsAfterTheClearState) {
    std::vector<u32> run(1000, Canary);
    EXPECT_EQ(sceGnmDrawInitDefaultHardwareState(run.data(), 255), 0u);
    EXPECT_EQ(run[0], Canary) << "a refused size writes nothing";
    EXPECT_EQ(sceGnmDrawInitDefaultHardwareState(run.data(), 1000), 256u);
    const std::vector<u32> clear{0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0, 0xC0055800,
                                 0x2EC47FC0, 0xFFFFFFFF, 0,          0,          0, 10};
    EXPECT_EQ(std::vector<u32>(run.begin(), run.begin() + 12), clear);
    EXPECT_EQ(std::vector<u32>(run.begin() + 12, run.begin() + 127),
              std::vector<u32>(InitPlain.begin() + 2, InitPlain.end()));
    EXPECT_EQ(run[127], 0xC07F1000u);
    for (int i = 128; i < 256; ++i) {
        ASSERT_EQ(run[i], 0u) << i;
    }
    EXPECT_EQ(run[256], Canary);

    std::vector<u32> run175(256, Canary);
    ASSERT_EQ(sceGnmDrawInitDefaultHardwareState175(run175.data(), 256), 256u);
    int differences = 0;
    for (int i = 0; i < 256; ++i) {
        differences += run[i] != run175[i] ? 1 : 0;
    }
    EXPECT_EQ(differences, 1) << "only the 0xA293 value";

    const std::pair<u32 (*)(u32*, u32), u32> nops[] = {
        {sceGnmDrawInitDefaultHardwareState200, 0xC07C1000},
        {sceGnmDrawInitDefaultHardwareState350, 0xC0761000},
    };
    for (const auto& [builder, header] : nops) {
        std::vector<u32> other(256, Canary);
        ASSERT_EQ(builder(other.data(), 256), 256u);
        const u32 nop_at = 256 - ((header >> 16) & 0x3FFF) - 2;
        EXPECT_EQ(other[nop_at], header);
    }
}

TEST(GnmStreams, ComputeAndContextRuns) {
    std::vector<u32> run(300, Canary);
    EXPECT_EQ(sceGnmDispatchInitDefaultHardwareState(run.data(), 255), 0u);
    ASSERT_EQ(sceGnmDispatchInitDefaultHardwareState(run.data(), 300), 256u);
    const std::vector<u32> compute{0xC0017602, 0x216, 0xFFFFFFFF, 0xC0017602, 0x217, 0xFFFFFFFF,
                                   0xC0017602, 0x215, 0x170,      0xC0055800, 0x28000000, 0,
                                   0,          0,     0,          10,         0xC0EE1000, 0};
    EXPECT_EQ(std::vector<u32>(run.begin(), run.begin() + 18), compute);
    EXPECT_EQ(run[18], Canary) << "the rest of the NOP's body is left";

    std::vector<u32> ctx(64, Canary);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextState(ctx.data(), 64), 0u);
    EXPECT_EQ(ctx[0], Canary);
    ASSERT_EQ(sceGnmDrawInitToDefaultContextState(ctx.data(), 32), 32u);
    const std::vector<u32> ctx_plain{0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0,
                                     0xC0002F00, 1,          0xC0016900, 0x102,      0,
                                     0xC0016900, 0x202,      0x00CC0010, 0xC0111000, 0};
    EXPECT_EQ(std::vector<u32>(ctx.begin(), ctx.begin() + 15), ctx_plain);
    EXPECT_EQ(ctx[15], Canary);

    std::vector<u32> ctx400(256, Canary);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextState400(ctx400.data(), 255), 0u);
    ASSERT_EQ(sceGnmDrawInitToDefaultContextState400(ctx400.data(), 256), 256u);
    EXPECT_EQ(ctx400[96], 0xC09E1000u);
    EXPECT_EQ(ctx400[93], 0xC0016900u);
    EXPECT_EQ(ctx400[94], 0x2AAu);
    EXPECT_EQ(ctx400[98], Canary);
    EXPECT_EQ(CtxInitSequence(false, true).size(), 19u);
    EXPECT_EQ(CtxInitSequence(true, true).size(), 102u);
    EXPECT_EQ(CtxInitSequence(true, true)[100], 0xC09A1000u);
}

} // namespace
} // namespace gnm_streams_test
