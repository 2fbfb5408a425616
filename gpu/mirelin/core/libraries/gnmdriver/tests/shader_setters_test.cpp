// Shader register setters word for word, their checks and modifiers, and the register file the
// processor builds from their runs.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "video_core/amdgpu/tests/cp_test_util.h"

namespace shader_setters_test {
namespace {

using namespace Testing;
using namespace Libraries::GnmDriver;
using AmdGpu::Liverpool;
using AmdGpu::LiverpoolTestAccess;

// Buffers are prefilled with this value, which no expected run contains, so a word still equal to
// it was not written by the setter.
constexpr u32 C = 0xCCCCCCCC;

// A register block whose words are 0x100 + index, with a valid (zero) high address word.
std::vector<u32> Block() {
    // The rows read words up to index 11. Since nearly every word is distinct, a setter that
    // stores a word in the wrong register shows up as a mismatch.
    std::vector<u32> block(16);
    for (u32 i = 0; i < block.size(); ++i) {
        block[i] = 0x100 + i;
    }
    // A nonzero word here makes the setters refuse the block, as the bad_address check below
    // shows.
    block[1] = 0;
    return block;
}

// Completes an expected run: the payload, then a NOP header, then zeros up to run words. In Rows
// the header is followed by 11 words, one more than its count field of 0xA. For CsShader the
// payload is 13 words, so 13 + 1 + 11 = 25. The words after the header are compared too, so a
// setter must zero them.
std::vector<u32> Trailer(std::vector<u32> words, u32 run) {
    words.push_back(0xC00A1000);
    words.resize(run, 0);
    return words;
}

using Setter = std::function<s32(u32*, u32, const u32*)>;

// The length of run doubles as the smallest size the setter accepts, so the size checks in the
// test need no separate number.
struct Row {
    const char* name;
    Setter set;
    std::vector<u32> run;
};

// Builds the expected words from b, so the setters must be called with the same block. The lambdas
// hide the extra argument some setters take: modifier 0 leaves the resource word as it is, and
// 0x77 is a marker that must reappear at the end of the hull runs. LsShader carries b[3] twice,
// once alone and once after b[2]. The Update rows put some registers in packets headed 0xC0011000
// or 0xC0021000, which the processor does not apply to the register file.
std::vector<Row> Rows(const std::vector<u32>& b) {
    return {
        {"CsShader", [](u32* c, u32 s, const u32* r) { return sceGnmSetCsShader(c, s, r); },
         Trailer({0xC0027600, 0x20C, b[0], 0, 0xC0027600, 0x212, b[2], b[3], 0xC0037600, 0x207,
                  b[4], b[5], b[6]},
                 25)},
        {"PsShader", [](u32* c, u32 s, const u32* r) { return sceGnmSetPsShader(c, s, r); },
         Trailer({0xC0027600, 0x08, b[0], 0, 0xC0027600, 0x0A, b[2], b[3], 0xC0026900, 0x1C4,
                  b[4], b[5], 0xC0026900, 0x1B3, b[6], b[7], 0xC0016900, 0x1B6, b[8],
                  0xC0016900, 0x1B8, b[9], 0xC0016900, 0x203, b[10], 0xC0016900, 0x8F, b[11]},
                 40)},
        {"VsShader", [](u32* c, u32 s, const u32* r) { return sceGnmSetVsShader(c, s, r, 0); },
         Trailer({0xC0027600, 0x48, b[0], 0, 0xC0027600, 0x4A, b[2], b[3], 0xC0016900, 0x207,
                  b[6], 0xC0016900, 0x1B1, b[4], 0xC0016900, 0x1C3, b[5]},
                 29)},
        {"GsShader", [](u32* c, u32 s, const u32* r) { return sceGnmSetGsShader(c, s, r); },
         Trailer({0xC0027600, 0x88, b[0], 0, 0xC0027600, 0x8A, b[2], b[3], 0xC0016900, 0x2E5,
                  b[4], 0xC0016900, 0x29B, b[5], 0xC0016900, 0x2E4, b[6]},
                 29)},
        {"EsShader", [](u32* c, u32 s, const u32* r) { return sceGnmSetEsShader(c, s, r, 0); },
         Trailer({0xC0027600, 0xC8, b[0], 0, 0xC0027600, 0xCA, b[2], b[3]}, 20)},
        {"HsShader", [](u32* c, u32 s, const u32* r) { return sceGnmSetHsShader(c, s, r, 0x77); },
         Trailer({0xC0027600, 0x108, b[0], 0, 0xC0027600, 0x10A, b[2], b[3], 0xC0026900, 0x286,
                  b[5], b[6], 0xC0016900, 0x2DB, b[4], 0xC0016900, 0x2D6, 0x77},
                 30)},
        {"LsShader", [](u32* c, u32 s, const u32* r) { return sceGnmSetLsShader(c, s, r, 0); },
         Trailer({0xC0027600, 0x148, b[0], 0, 0xC0017600, 0x14B, b[3], 0xC0027600, 0x14A, b[2],
                  b[3]},
                 23)},
        {"UpdateVsShader",
         [](u32* c, u32 s, const u32* r) { return sceGnmUpdateVsShader(c, s, r, 0); },
         Trailer({0xC0027600, 0x48, b[0], 0, 0xC0027600, 0x4A, b[2], b[3], 0xC0011000,
                  0xC01E0207, b[6], 0xC0011000, 0xC01E01B1, b[4], 0xC0011000, 0xC01E01C3, b[5]},
                 29)},
        {"UpdateHsShader",
         [](u32* c, u32 s, const u32* r) { return sceGnmUpdateHsShader(c, s, r, 0x77); },
         Trailer({0xC0027600, 0x108, b[0], 0, 0xC0027600, 0x10A, b[2], b[3], 0xC0021000,
                  0xC01E0286, b[5], b[6], 0xC0011000, 0xC01E02DB, b[4], 0xC0011000, 0xC01E02D6,
                  0x77},
                 30)},
        {"UpdateGsShader", [](u32* c, u32 s, const u32* r) { return sceGnmUpdateGsShader(c, s, r); },
         Trailer({0xC0027600, 0x88, b[0], 0, 0xC0027600, 0x8A, b[2], b[3], 0xC0011000,
                  0xC01E02E5, b[4], 0xC0011000, 0xC01E029B, b[5], 0xC0011000, 0xC01E02E4, b[6]},
                 29)},
    };
}

// Runs each row through success, a short size, a null buffer and a bad address. The refusals must
// return -1, and those given a buffer must leave it untouched.
TEST(ShaderSetters, RunsWordForWordAndOnlyTheRunLength) {
    const auto block = Block();
    for (const auto& row : Rows(block)) {
        SCOPED_TRACE(row.name);
        const u32 run = static_cast<u32>(row.run.size());
        // The 8 spare words keep the claimed size of run + 5 inside the buffer, so a setter that
        // filled the whole claimed size would be caught by the check on buffer[run] instead of
        // writing out of bounds.
        std::vector<u32> buffer(run + 8, C);
        ASSERT_EQ(row.set(buffer.data(), run + 5, block.data()), 0) << "a larger run is accepted";
        EXPECT_EQ(std::vector<u32>(buffer.begin(), buffer.begin() + run), row.run);
        EXPECT_EQ(buffer[run], C) << "only the run length is written";
        std::vector<u32> small(run + 8, C);
        // One word too few is the boundary case: for CsShader, 24 is refused while 25 is enough.
        EXPECT_EQ(row.set(small.data(), run - 1, block.data()), -1);
        EXPECT_EQ(small, std::vector<u32>(run + 8, C));
        EXPECT_EQ(row.set(nullptr, run, block.data()), -1);
        auto bad_address = block;
        bad_address[1] = 1;
        testing::internal::CaptureStderr();
        // The size is exact here, so the address word is the only reason left to refuse. Reusing
        // small works because the earlier refusal left it filled with C.
        EXPECT_EQ(row.set(small.data(), run, bad_address.data()), -1);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Invalid shader address"), std::string::npos) << log;
        EXPECT_EQ(small, std::vector<u32>(run + 8, C));
    }
}

// Covers refused arguments with their log text, then the pixel setters, for which a null block is
// valid input and gives a run of its own.
TEST(ShaderSetters, NullBlocksAndMessages) {
    // One buffer serves all cases. It is larger than the largest size passed, 40, and has to be
    // untouched after each case, or the next comparison would fail as well.
    std::vector<u32> run(48, C);
    struct Case {
        const char* message;
        std::function<s32()> call;
    };
    // The sizes match the full run lengths, so a case fails because of its null block, mask or
    // shader id and not because of a short buffer.
    const Case cases[] = {
        {"Null pointer in shader registers.", [&] { return sceGnmSetCsShader(run.data(), 25, nullptr); }},
        {"Null pointer passed as argument", [&] { return sceGnmSetGsShader(run.data(), 29, nullptr); }},
        {"Null pointer passed as argument", [&] { return sceGnmSetVsShader(run.data(), 29, nullptr, 0); }},
        {"Invalid modifier mask.",
         [&] {
             const auto b = Block();
             return sceGnmSetCsShaderWithModifier(run.data(), 25, b.data(), 0x01000040);
         }},
        {"Invalid modifier mask",
         [&] {
             const auto b = Block();
             return sceGnmSetEsShader(run.data(), 20, b.data(), 0x800);
         }},
        {"Unknown shader id 2", [&] { return sceGnmSetEmbeddedPsShader(run.data(), 40, 2, 0); }},
        {"Unknown shader id 1", [&] { return sceGnmSetEmbeddedVsShader(run.data(), 29, 1, 0); }},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        const s32 result = c.call();
        const std::string log = testing::internal::GetCapturedStderr();
        // Only a nonzero result is required because the error codes differ between setters. The
        // exact code for an unknown embedded pixel shader is checked after the loop.
        EXPECT_NE(result, 0) << c.message;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(run, std::vector<u32>(48, C)) << c.message;
    }
    // The cast is needed because 0x8EEE00FF does not fit a positive s32, while the setter returns
    // the code as a negative one.
    EXPECT_EQ(sceGnmSetEmbeddedPsShader(run.data(), 40, 2, 0), static_cast<s32>(0x8EEE00FF));

    // A null pixel block switches the pixel program off.
    struct NullRow {
        // The words come before the filler, nop is the header of the filler, and nop_at is the
        // index where that header stands.
        std::function<s32(u32*)> set;
        std::vector<u32> words;
        u32 nop_at;
        u32 nop;
    };
    // The filler header depends on the payload length. With 7 words, 0xC01F1000 covers 0x1F + 1 =
    // 32 words and 7 + 1 + 32 = 40. With 10 words, 0xC01C1000 covers 29 and 10 + 1 + 29 = 40.
    const NullRow rows[] = {
        {[](u32* c) { return sceGnmSetPsShader(c, 40, nullptr); },
         {0xC0027600, 0x08, 0, 0, 0xC0016900, 0x203, 0}, 7, 0xC01F1000},
        {[](u32* c) { return sceGnmSetPsShader350(c, 40, nullptr); },
         {0xC0027600, 0x08, 0, 0, 0xC0016900, 0x203, 0, 0xC0016900, 0x8F, 0xF}, 10, 0xC01C1000},
        {[](u32* c) { return sceGnmUpdatePsShader(c, 40, nullptr); },
         {0xC0027600, 0x08, 0, 0, 0xC0011000, 0xC01E0203, 0}, 7, 0xC01F1000},
        {[](u32* c) { return sceGnmUpdatePsShader350(c, 40, nullptr); },
         {0xC0027600, 0x08, 0, 0, 0xC0011000, 0xC01E0203, 0, 0xC0016900, 0x8F, 0xF}, 10,
         0xC01C1000},
    };
    for (const auto& row : rows) {
        std::vector<u32> buffer(44, C);
        ASSERT_EQ(row.set(buffer.data()), 0);
        auto expected = row.words;
        expected.push_back(row.nop);
        // The order of the two resizes matters: zeros fill the run up to 40, then C fills the 4
        // guard words the setter must not reach.
        expected.resize(40, 0);
        expected.resize(44, C);
        EXPECT_EQ(buffer, expected);
        EXPECT_EQ(row.nop_at, row.words.size());
    }
}

// Checks which bits of the resource word b[2] a modifier replaces, and that the rest of the word
// survives.
TEST(ShaderSetters, ModifiersReplaceResourceFields) {
    auto block = Block();
    // With all bits set, a field that was cleared or replaced by the modifier is visible in the
    // result.
    block[2] = 0xFFFFFFFF;
    struct Case {
        const char* what;
        std::function<s32(u32*)> set;
        u32 index; // dword of the modified resource word
        u32 expected;
    };
    // The vertex cases clear bits 6-9 and 24-25 and then OR in the modifier: for 0x40, 0xFFFFFFFF
    // becomes 0xFCFFFC3F and then 0xFCFFFC7F. A zero modifier changes nothing. The word sits at
    // dword 6, but at 9 in the LS run, where the extra 3-word packet for b[3] comes first.
    const Case cases[] = {
        {"vs 0x3C0", [&](u32* c) { return sceGnmSetVsShader(c, 29, block.data(), 0x3C0); }, 6,
         0xFCFFFFFF},
        {"vs 0", [&](u32* c) { return sceGnmSetVsShader(c, 29, block.data(), 0); }, 6, 0xFFFFFFFF},
        {"vs 0x40", [&](u32* c) { return sceGnmSetVsShader(c, 29, block.data(), 0x40); }, 6,
         0xFCFFFC7F},
        {"ls 0x40 keeps bits 24-25", [&](u32* c) { return sceGnmSetLsShader(c, 23, block.data(), 0x40); },
         9, 0xFFFFFC7F},
        {"ls 0x01000040", [&](u32* c) { return sceGnmSetLsShader(c, 23, block.data(), 0x01000040); },
         9, 0xFDFFFC7F},
        {"cs 0x80", [&](u32* c) { return sceGnmSetCsShaderWithModifier(c, 25, block.data(), 0x80); },
         6, 0xFFFFFCBF},
        {"es 0x01000000", [&](u32* c) { return sceGnmSetEsShader(c, 20, block.data(), 0x01000000); },
         6, 0xFDFFFC3F | 0x01000000},
    };
    for (const auto& c : cases) {
        std::vector<u32> run(32, C);
        ASSERT_EQ(c.set(run.data()), 0) << c.what;
        EXPECT_EQ(run[c.index], c.expected) << c.what << std::hex << " " << run[c.index];
    }
}

// Feeds finished runs to the command processor and reads the registers back. One processor is used
// throughout, so later checks rely on what earlier walks stored.
TEST(ShaderSetters, WalkedRunsLandInTheRegisterFile) {
    GuestArena arena;
    Liverpool lp;
    const auto block = Block();
    // Places the run in arena memory at its exact size, then walks it to the end. A failed ASSERT
    // returns only from this lambda, so the test goes on with the checks that follow.
    const auto walk = [&](const std::function<s32(u32*, u32)>& set, u32 size) {
        auto* run = reinterpret_cast<u32*>(arena.Alloc(size * 4));
        ASSERT_EQ(set(run, size), 0);
        auto task = LiverpoolTestAccess::Walk(lp, {run, size});
        ASSERT_TRUE(RunToEnd(task));
    };
    auto& r = lp.regs.reg_array;
    walk([&](u32* c, u32 s) { return sceGnmSetVsShader(c, s, block.data(), 0); }, 29);
    EXPECT_EQ(lp.regs.vs_program.address.Value(), block[0]);
    // An offset in an 0x76 packet lands at 0x2C00 plus that offset, here 0x2C00 + 0x4A. An offset
    // in an 0x69 packet lands at 0xA000 plus the offset, so 0x207 is found at 0xA207 below.
    EXPECT_EQ(r[0x2C4A], block[2]);
    EXPECT_EQ(r[0x2C4B], block[3]);
    EXPECT_EQ(r[0xA207], block[6]);
    EXPECT_EQ(r[0xA1B1], block[4]);
    EXPECT_EQ(r[0xA1C3], block[5]);

    walk([&](u32* c, u32 s) { return sceGnmSetPsShader(c, s, block.data()); }, 40);
    EXPECT_EQ(lp.regs.ps_program.address.Value(), block[0]);
    EXPECT_EQ(r[0x2C0A], block[2]);
    EXPECT_EQ(r[0xA1C4], block[4]);
    EXPECT_EQ(r[0xA1C5], block[5]);
    EXPECT_EQ(r[0xA1B3], block[6]);
    EXPECT_EQ(r[0xA1B4], block[7]);
    EXPECT_EQ(r[0xA1B6], block[8]);
    EXPECT_EQ(r[0xA1B8], block[9]);
    EXPECT_EQ(r[0xA203], block[10]);
    EXPECT_EQ(r[0xA08F], block[11]);

    walk([&](u32* c, u32 s) { return sceGnmSetGsShader(c, s, block.data()); }, 29);
    EXPECT_EQ(lp.regs.gs_program.address.Value(), block[0]);
    EXPECT_EQ(r[0xA2E5], block[4]);
    EXPECT_EQ(r[0xA29B], block[5]);
    EXPECT_EQ(r[0xA2E4], block[6]);

    walk([&](u32* c, u32 s) { return sceGnmSetHsShader(c, s, block.data(), 0x99); }, 30);
    EXPECT_EQ(lp.regs.hs_program.address.Value(), block[0]);
    EXPECT_EQ(r[0xA286], block[5]);
    EXPECT_EQ(r[0xA287], block[6]);
    EXPECT_EQ(r[0xA2DB], block[4]);
    // The modifier argument itself ends up in a register. The value differs from the 0x77 used in
    // the word comparison.
    EXPECT_EQ(r[0xA2D6], 0x99u);

    walk([&](u32* c, u32 s) { return sceGnmSetEsShader(c, s, block.data(), 0); }, 20);
    EXPECT_EQ(lp.regs.es_program.address.Value(), block[0]);
    EXPECT_EQ(r[0x2CCA], block[2]);
    walk([&](u32* c, u32 s) { return sceGnmSetLsShader(c, s, block.data(), 0); }, 23);
    EXPECT_EQ(lp.regs.ls_program.address.Value(), block[0]);
    EXPECT_EQ(r[0x2D4A], block[2]);
    EXPECT_EQ(r[0x2D4B], block[3]);

    // The compute program goes to the graphics queue's dispatch state.
    walk([&](u32* c, u32 s) { return sceGnmSetCsShader(c, s, block.data()); }, 25);
    const auto& cs = lp.mapped_queues[0].cs_state;
    EXPECT_EQ(cs.address.Value(), block[0]);
    EXPECT_EQ(cs.num_thread_x.full, block[4]);
    EXPECT_EQ(cs.num_thread_z.full, block[6]);
    // The two resource words are read back as one 64-bit value, b[2] in the low half and b[3] in
    // the high half.
    EXPECT_EQ(cs.settings.raw, u64{block[2]} | (u64{block[3]} << 32));

    // Update setters change the program registers and leave the context registers alone.
    auto other = block;
    // Words 0 and 6 get new values. Word 0 goes to a program register and must change; word 6 goes
    // to a context register, where the value from the earlier full setter must remain.
    other[0] = 0x4444;
    other[6] = 0x5555;
    walk([&](u32* c, u32 s) { return sceGnmUpdateVsShader(c, s, other.data(), 0); }, 29);
    EXPECT_EQ(lp.regs.vs_program.address.Value(), 0x4444u);
    EXPECT_EQ(r[0xA207], block[6]);
    walk([&](u32* c, u32 s) { return sceGnmUpdatePsShader(c, s, other.data()); }, 40);
    EXPECT_EQ(lp.regs.ps_program.address.Value(), 0x4444u);
    // The earlier pixel walk stored 0x106 here. Reading 0x5555 would mean that the update run had
    // written the context register.
    EXPECT_EQ(r[0xA1B3], block[6]);
}

} // namespace
} // namespace shader_setters_test
