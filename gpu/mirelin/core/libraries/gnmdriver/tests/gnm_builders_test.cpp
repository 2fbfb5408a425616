// The driver's packet builders: each run word for word on a canary-filled buffer, their checks,
// both console models, and a walk of the built runs by the command processor, which must record
// what each builder meant.

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnm_internal.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "shim/hle_symbols.h"
#include "tests/command_processor/recording_rasterizer.h"
#include "tests/command_processor/video_out_fixture.h"
#include "video_core/amdgpu/tests/cp_test_util.h"

namespace gnm_builders_test {
namespace {

using namespace Testing;
using namespace Libraries::GnmDriver;
using AmdGpu::Liverpool;

// Tests the packet builders first alone and then through the command processor. Tables pair a
// builder call with its expected words, and a shared check runs it with the exact size, with sizes
// one off and with a null buffer. The console model comes from a replaceable query, which the
// fixture sets back around each test because the setting outlives it. The last large test appends
// runs to guest memory, submits them on the graphics queue and on a compute ring, and compares the
// recorded rasterizer calls, so an error shared by table and builder can still show.
constexpr u32 C = 0xCCCCCCCC; // canary: "left as it was"
// Wider than a dword, so it cannot be mistaken for an expected word, not even for the 0xFFFFFFFF
// mask of the flip wait.
constexpr u64 Keep = ~u64{0};

using Builder = std::function<s32(u32* cmdbuf, u32 size)>;

// The length of the word list is also the size passed to the builder, so a row has to list every
// dword of the run, skipped ones included.
struct Row {
    const char* name;
    Builder build;
    std::vector<u64> words; // Keep: the canary stays
};

// Model query answering 1, which selects the enhanced model; a null query means the base model.
s32 Neo() {
    return 1;
}

// Runs a builder on a canary-filled buffer of size + 4 dwords.
std::vector<u32> Build(const Builder& build, u32 size, s32* result) {
    // The builder is told the plain size; the four dwords behind it catch writes past the end.
    std::vector<u32> buffer(size + 4, C);
    *result = build(buffer.data(), size);
    return buffer;
}

void ExpectRun(const Row& row) {
    SCOPED_TRACE(row.name);
    const u32 size = static_cast<u32>(row.words.size());
    s32 result = 1;
    const auto run = Build(row.build, size, &result);
    ASSERT_EQ(result, 0);
    for (u32 i = 0; i < size; ++i) {
        EXPECT_EQ(run[i], row.words[i] == Keep ? C : static_cast<u32>(row.words[i])) << "dw" << i;
    }
    EXPECT_EQ(run[size], C) << "nothing past the run";
    // The size has to match exactly: one dword more is refused just like one less, and neither may
    // touch the buffer.
    for (const u32 wrong : {size - 1, size + 1}) {
        const auto untouched = Build(row.build, wrong, &result);
        EXPECT_EQ(result, -1) << "size " << wrong;
        EXPECT_EQ(untouched, std::vector<u32>(wrong + 4, C));
    }
    EXPECT_EQ(row.build(nullptr, size), -1);
}

class GnmBuildersTest : public ::testing::Test {
protected:
    // The video-out reset gives the flip-wait builders a known port, and the null query starts
    // each test on the base model.
    void SetUp() override {
        Core::Loader::SymbolsResolver resolver;
        RegisterLib(&resolver);
        VideoOutFixture::Get().Reset();
        Internal::SetModelQuery(nullptr);
    }
    // A failed ASSERT leaves a test early, possibly with the enhanced model still selected.
    void TearDown() override { Internal::SetModelQuery(nullptr); }
    GuestArena arena;
};

TEST_F(GnmBuildersTest, DrawAndDispatchRunsWordForWord) {
    // A type 3 header holds the body length minus one from bit 16 and the opcode from bit 8:
    // 0xC0042700 has five body words and opcode 0x27. Bit 0 is the predicate, taken from flag bit
    // 0 by most of these builders but not by DrawIndex and DrawIndexAuto. The runs end in a NOP
    // that pads them to their fixed size. User-data slots are added to a base per stage, 0x4C for
    // Vs, so slot 3 gives 0x4F; slot 0 gives 0 instead of the base.
    const std::vector<Row> rows{
        {"DrawIndex", [](u32* b, u32 s) { return sceGnmDrawIndex(b, s, 6, 0x123456780, 1, 0); },
         {0xC0042700, 6, 0x23456780, 1, 6, 0, 0xC0021000, 0, 0, 0}},
        {"DrawIndexAuto", [](u32* b, u32 s) { return sceGnmDrawIndexAuto(b, s, 5, 1); },
         {0xC0012D00, 5, 2, 0xC0021000, 0, 0, 0}},
        {"DrawIndexOffset", [](u32* b, u32 s) { return sceGnmDrawIndexOffset(b, s, 3, 4, 1); },
         {0xC0033501, 4, 3, 4, 0, 0xC0021000, 0, 0, 0}},
        {"DrawIndirect Vs slot 3",
         [](u32* b, u32 s) { return sceGnmDrawIndirect(b, s, 32, 2, 3, 0, 1); },
         {0xC0032401, 32, 0x4F, 0, 2, 0xC0021000, 0, 0, 0}},
        {"DrawIndexIndirect Es",
         [](u32* b, u32 s) { return sceGnmDrawIndexIndirect(b, s, 32, 4, 1, 2, 0); },
         {0xC0032500, 32, 0xCD, 0xCE, 0, 0xC0021000, 0, 0, 0}},
        {"DrawIndirectMulti Ps",
         [](u32* b, u32 s) { return sceGnmDrawIndirectMulti(b, s, 48, 5, 1, 2, 0, 1); },
         {0xC0052C01, 48, 2, 0, 5, 16, 2, 0xC0021000, 0, 0, 0}},
        {"DrawIndexIndirectMulti Ls",
         [](u32* b, u32 s) { return sceGnmDrawIndexIndirectMulti(b, s, 48, 5, 6, 1, 1, 0); },
         {0xC0053800, 48, 0x14D, 0x14D, 5, 20, 0, 0xC0021000, 0, 0, 0}},
        {"DrawIndirectCountMulti",
         [](u32* b, u32 s) {
             // The count address is split into 0x10 and 2, and having one sets bit 30 in the word
             // before the maximum count; the next row passes none and expects 0 there. The stride
             // is 16 bytes for plain arguments and 20 for indexed ones.
             return sceGnmDrawIndirectCountMulti(b, s, 8, 9, 0x200000010, 2, 1, 0, 1);
         },
         {0xC0011000, 0, Keep, 0xC0089C01, 8, 0x4D, 0, 0x40000000, 9, 0x10, 2, 16, 2, 0xC0011000,
          0, 0}},
        {"DrawIndexIndirectCountMulti without count address",
         [](u32* b, u32 s) { return sceGnmDrawIndexIndirectCountMulti(b, s, 8, 9, 0, 6, 0, 2, 0); },
         {0xC0011000, 0, Keep, 0xC0089D00, 8, 0, 0x14E, 0, 9, 0, 0, 20, 0, 0xC0011000, 0, 0}},
        {"DispatchDirect", [](u32* b, u32 s) { return sceGnmDispatchDirect(b, s, 2, 3, 4, 0x19); },
         {0xC0031503, 2, 3, 4, 0x19, 0xC0021000, 0, 0, 0}},
        {"DispatchIndirect", [](u32* b, u32 s) { return sceGnmDispatchIndirect(b, s, 12, 0x8); },
         {0xC0011602, 12, 9, 0xC0021000, 0, 0, 0}},
        {"DispatchIndirectOnMec",
         [](u32* b, u32 s) { return sceGnmDispatchIndirectOnMec(b, s, 0x300000040, 0x11); },
         {0xC0021603, 0x40, 3, 0x11, 0xC0021000, 0, Keep, Keep}},
    };
    for (const auto& row : rows) {
        ExpectRun(row);
    }
}

TEST_F(GnmBuildersTest, FailedChecksWriteNothing) {
    // Apart from the last row, the sizes are the right ones for each builder, so the refusal can
    // only come from the argument named.
    const std::vector<std::pair<const char*, std::function<s32(u32*)>>> rows{
        {"odd index address", [](u32* b) { return sceGnmDrawIndex(b, 10, 6, 0x1001, 0, 0); }},
        {"null index address", [](u32* b) { return sceGnmDrawIndex(b, 10, 6, 0, 0, 0); }},
        {"flag bit 1", [](u32* b) { return sceGnmDrawIndex(b, 10, 6, 0x1000, 2, 0); }},
        {"auto flag bit 28", [](u32* b) { return sceGnmDrawIndexAuto(b, 7, 6, 1u << 28); }},
        {"stage 7", [](u32* b) { return sceGnmDrawIndirect(b, 9, 0, 7, 0, 0, 0); }},
        {"slot 16", [](u32* b) { return sceGnmDrawIndirect(b, 9, 0, 2, 16, 0, 0); }},
        {"instance slot 16", [](u32* b) { return sceGnmDrawIndexIndirect(b, 9, 0, 2, 0, 16, 0); }},
        {"indexed multi on Cs", [](u32* b) { return sceGnmDrawIndexIndirectMulti(b, 11, 0, 1, 0, 0, 0, 0); }},
        {"indexed multi on Ps", [](u32* b) { return sceGnmDrawIndexIndirectMulti(b, 11, 0, 1, 1, 0, 0, 0); }},
        {"indexed multi on Gs", [](u32* b) { return sceGnmDrawIndexIndirectMulti(b, 11, 0, 1, 3, 0, 0, 0); }},
        {"indexed count multi on Hs",
         [](u32* b) { return sceGnmDrawIndexIndirectCountMulti(b, 16, 0, 1, 0, 5, 0, 0, 0); }},
        {"threads with bit 31", [](u32* b) { return sceGnmDispatchDirect(b, 9, 0x80000000u, 1, 1, 0); }},
        {"null dispatch arguments", [](u32* b) { return sceGnmDispatchIndirectOnMec(b, 8, 0, 0); }},
        {"unaligned dispatch arguments", [](u32* b) { return sceGnmDispatchIndirectOnMec(b, 8, 0x1002, 0); }},
        {"group size 256", [](u32* b) { return sceGnmSetVgtControl(b, 3, 256, 0, 0); }},
        {"wave mode 2", [](u32* b) { return sceGnmSetVgtControl(b, 3, 1, 2, 0); }},
        {"no such port", [](u32* b) { return sceGnmInsertWaitFlipDone(b, 7, 9, 0); }},
        {"buffer 16", [](u32* b) { return sceGnmInsertWaitFlipDone(b, 7, VideoOutFixture::Handle, 16); }},
        {"pop of 7 dwords", [](u32* b) { return sceGnmInsertPopMarker(b, 7); }},
    };
    for (const auto& [what, build] : rows) {
        // 20 dwords hold the longest of these runs, 16, with room to spot a stray write.
        std::vector<u32> buffer(20, C);
        EXPECT_EQ(build(buffer.data()), -1) << what;
        EXPECT_EQ(buffer, std::vector<u32>(20, C)) << what;
    }
    // Accepted edges: the largest group size and, on the base model, flags bits 29-31.
    std::vector<u32> buffer(20, C);
    // 255 is the last group size accepted, as 256 is refused above. The wave mode lands in bit 16.
    EXPECT_EQ(sceGnmSetVgtControl(buffer.data(), 3, 255, 1, 1), 0);
    EXPECT_EQ(buffer[2], 255u + 0x10000) << "the base model ignores the eop switch";
    // Bits 29 to 31 are accepted but dropped here, while bit 28 is refused above.
    EXPECT_EQ(sceGnmDrawIndexAuto(buffer.data(), 7, 1, 0xE0000001u), 0);
    EXPECT_EQ(buffer[2], 2u) << "no flag bits on the base model";
}

TEST_F(GnmBuildersTest, EnhancedModelWordsComeFromTheQueryAtEachCall) {
    std::vector<u32> run(8, C);
    // Set after the library is registered: the builders ask for the model at each call and do not
    // remember it.
    Internal::SetModelQuery(&Neo);
    ASSERT_EQ(sceGnmDrawIndexAuto(run.data(), 7, 1, 0xE0000000u), 0);
    // Flag bits 29 to 31 are merged into the draw initiator, whose own value for an auto draw is
    // 2.
    EXPECT_EQ(run[2], 0xE0000002u);
    std::vector<u32> indexed(10, C);
    ASSERT_EQ(sceGnmDrawIndex(indexed.data(), 10, 1, 0x1000, 0x20000000u, 0), 0);
    EXPECT_EQ(indexed[5], 0x20000000u);
    ASSERT_EQ(sceGnmDrawIndexOffset(run.data(), 9, 0, 1, 0xA0000000u), 0);
    EXPECT_EQ(run[4], 0xA0000000u);
    // The enhanced model changes the whole packet, not just the value: opcode 0x79 and another
    // register word replace 0x69 and 0x2AA.
    ASSERT_EQ(sceGnmSetVgtControl(run.data(), 3, 7, 1, 0), 0);
    EXPECT_EQ(std::vector<u32>(run.begin(), run.begin() + 3),
              (std::vector<u32>{0xC0017900, 0x40000258, 7 + 0x6D0000}));
    // The eop switch changes the upper bits: 7 + 0x10000 + 0x740000 is 0x750007, against 0x6D0007
    // without it.
    ASSERT_EQ(sceGnmSetVgtControl(run.data(), 3, 7, 1, 1), 0);
    EXPECT_EQ(run[2], 7u + 0x10000 + 0x740000);
    ASSERT_EQ(sceGnmResetVgtControl(run.data(), 3), 0);
    EXPECT_EQ(run[2], 0x6D007Fu);
    // The same builder returns to the base packet at once, now with a default of 0xFF instead of
    // 0x7F in the low bits.
    Internal::SetModelQuery(nullptr);
    ASSERT_EQ(sceGnmResetVgtControl(run.data(), 3), 0);
    EXPECT_EQ(std::vector<u32>(run.begin(), run.begin() + 3),
              (std::vector<u32>{0xC0016900, 0x2AA, 0xFF}));
}

TEST_F(GnmBuildersTest, MarkersWaitsAndSmallBuilders) {
    const uintptr_t labels = reinterpret_cast<uintptr_t>(VideoOutFixture::Get().Port().BufferLabels());
    // Labels are eight bytes each, so the label of buffer 1 starts 8 bytes in.
    const u64 label1 = labels + 8;
    // The flip wait compares the whole label with 0. For ComputeWaitOnAddress the address picks
    // the kind of wait: 0x100000006 is memory, marked by 0x10 in the control word and rounded down
    // to a dword as 4 and 1, while 0x1234 is a register and leaves that bit clear. Only the low
    // three bits of the compare function count, so 0xB becomes 3.
    const std::vector<Row> rows{
        {"PopMarker", [](u32* b, u32 s) { return sceGnmInsertPopMarker(b, s); },
         {0xC0041000, 0x68750002, 0, 0, 0, 0}},
        {"DingDongMarker", [](u32* b, u32 s) { return sceGnmInsertDingDongMarker(b, s); },
         {0xC0021000, 0, 0, 0}},
        {"WaitFlipDone",
         [](u32* b, u32 s) { return sceGnmInsertWaitFlipDone(b, s, VideoOutFixture::Handle, 1); },
         {0xC0053C00, 0x13, Lo(label1), Hi(label1), 0, 0xFFFFFFFF, 10}},
        {"ComputeWaitOnAddress memory",
         [](u32* b, u32 s) { return sceGnmComputeWaitOnAddress(b, s, 0x100000006, 0xFF, 3, 7); },
         {0xC0021000, 0, Keep, Keep, 0xC0053C00, 0x13, 4, 1, 7, 0xFF, 10, 0xC0011000, 0, 0}},
        {"ComputeWaitOnAddress register",
         [](u32* b, u32 s) { return sceGnmComputeWaitOnAddress(b, s, 0x1234, 1, 0xB, 2); },
         {0xC0021000, 0, Keep, Keep, 0xC0053C00, 3, 0x1234, 0, 2, 1, 10, 0xC0011000, 0, 0}},
        {"ComputeWaitSemaphore flags 1",
         [](u32* b, u32 s) { return sceGnmComputeWaitSemaphore(b, s, 0x500001000, 1); },
         {0xC0021000, 0, 0, 0, 0xC0013900, 0x1000, 0xE0100005, 0xC0011000, 0, 0}},
        {"ComputeWaitSemaphore flags 2",
         [](u32* b, u32 s) { return sceGnmComputeWaitSemaphore(b, s, 0x500001000, 2); },
         {0xC0021000, 0, 0, 0, 0xC0013900, 0x1000, 0xE0000005, 0xC0011000, 0, 0}},
        {"SetVgtControl", [](u32* b, u32 s) { return sceGnmSetVgtControl(b, s, 9, 1, 0); },
         {0xC0016900, 0x2AA, 0x10009}},
    };
    // The two semaphore rows differ in one bit: flags 1 sets bit 20 of the last semaphore word and
    // flags 2 does not. The address 0x500001000 is split into 0x1000 and the 5 in the low bits of
    // that word.
    for (const auto& row : rows) {
        ExpectRun(row);
    }
    EXPECT_EQ(sceGnmInsertSetColorMarker(), 0);
    EXPECT_EQ(sceGnmInsertThreadTraceMarker(), 0);
}

TEST_F(GnmBuildersTest, TextMarkerSizesAndBytes) {
    struct MarkerRow {
        const char* text;
        bool color;
        u32 size;
    };
    // The size depends on the text and has to be exact: three characters still fit the smallest
    // run of 6 dwords, five need 9, and a colour makes that 10.
    const MarkerRow rows[] = {{"", false, 6}, {"abc", false, 6}, {"hello", false, 9},
                              {"hello", true, 10}, {"", true, 9}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto build = [&](u32* b, u32 s) {
            return row.color ? sceGnmInsertPushColorMarker(b, s, row.text, 0xAABBCCDD)
                             : sceGnmInsertPushMarker(b, s, row.text);
        };
        s32 result = 1;
        for (const u32 wrong : {row.size - 1, row.size + 1}) {
            const auto untouched = Build(build, wrong, &result);
            EXPECT_EQ(result, -1);
            EXPECT_EQ(untouched, std::vector<u32>(wrong + 4, C));
        }
        const auto run = Build(build, row.size, &result);
        ASSERT_EQ(result, 0);
        // The count field of the header, body length minus one: a run of 9 dwords has 8 body
        // dwords and so 7.
        const u32 n = row.size - 2;
        EXPECT_EQ(run[0], 0xC0001000u | (n << 16));
        EXPECT_EQ(run[1], row.color ? 0x6875000Eu : 0x68750001u);
        const auto* bytes = reinterpret_cast<const u8*>(run.data());
        const std::size_t length = std::strlen(row.text);
        // The text starts at byte 8, after the header and the marker id; comparing length + 1
        // bytes includes its terminator.
        EXPECT_EQ(std::memcmp(bytes + 8, row.text, length + 1), 0);
        for (std::size_t i = 9 + length; i < 4 * row.size; ++i) {
            // The colour starts at byte 8 + 2 * n. For "hello" n is 8, giving bytes 24 to 27; for
            // the empty text n is 7, giving 22 to 25, which is not dword aligned, hence the copy
            // through memcpy below.
            const bool color_byte = row.color && i >= 8 + 2 * n && i < 12 + 2 * n;
            if (!color_byte) {
                ASSERT_EQ(bytes[i], 0) << "byte " << i;
            }
        }
        if (row.color) {
            u32 color;
            std::memcpy(&color, bytes + 8 + 2 * n, 4);
            EXPECT_EQ(color, 0xAABBCCDDu) << "where the processor reads it";
        }
        EXPECT_EQ(run[row.size], C);
    }
    // An unterminated text at the very end of mapped memory is measured within its bound only.
    const VAddr end = ArenaBase + ArenaSize;
    // The 24 bytes are as long as the six dwords passed as size, with no terminator among them. A
    // measurement without a bound would run off the mapping.
    std::memset(reinterpret_cast<void*>(end - 24), 'x', 24);
    std::vector<u32> run(10, C);
    EXPECT_EQ(sceGnmInsertPushMarker(run.data(), 6, reinterpret_cast<const char*>(end - 24)), -1);
    EXPECT_EQ(sceGnmInsertSetMarker(run.data(), 6, nullptr), -1);
}

TEST_F(GnmBuildersTest, MipStatsBufferMustBeAlignedSizedAndInGuestMemory) {
    // Larger than the biggest accepted size, 0x1840, so the bytes behind the report can be checked
    // too.
    const VAddr buffer = arena.Alloc(0x2000, 64);
    std::memset(reinterpret_cast<void*>(buffer), 0xEE, 0x2000);
    auto* p = reinterpret_cast<void*>(buffer);
    EXPECT_EQ(sceGnmSetupMipStatsReport(nullptr, 0x1040, 1, 1, 0), static_cast<s32>(0x80000001));
    EXPECT_EQ(sceGnmSetupMipStatsReport(reinterpret_cast<void*>(buffer + 4), 0x1040, 1, 1, 0),
              static_cast<s32>(0x80000001));
    // The accepted sizes are 0x1040 and 0x1840; each is refused here without its extra 0x40 bytes.
    // A bad size has its own code, apart from that of a bad pointer.
    EXPECT_EQ(sceGnmSetupMipStatsReport(p, 0x1800, 1, 1, 0), static_cast<s32>(0x80000002));
    EXPECT_EQ(sceGnmSetupMipStatsReport(p, 0x1000, 1, 1, 0), static_cast<s32>(0x80000002));
    // Aligned and of a valid size, so only its place outside guest memory can cause the refusal.
    alignas(64) static u8 host[0x1040];
    EXPECT_EQ(sceGnmSetupMipStatsReport(host, 0x1040, 1, 1, 0), static_cast<s32>(0x80000001));
    EXPECT_EQ(Peek<u32>(buffer), 0xEEEEEEEEu) << "refused: untouched";
    EXPECT_EQ(sceGnmSetupMipStatsReport(p, 0x1840, 1, 1, 0), 0);
    EXPECT_EQ(Peek<u32>(buffer), 0x40u);
    // The report is cleared to its last dword apart from the 0x40 at its start, and the next dword
    // keeps the filling.
    EXPECT_EQ(Peek<u32>(buffer + 0x183C), 0u);
    EXPECT_EQ(Peek<u32>(buffer + 0x1840), 0xEEEEEEEEu);
    EXPECT_EQ(sceGnmSetupMipStatsReport(p, 0x1040, 1, 1, 0), 0);
}

// Appends a builder's run to a command buffer in guest memory.
class RunWriter {
public:
    explicit RunWriter(GuestArena& arena) : base{reinterpret_cast<u32*>(arena.Alloc(4096 * 4))} {}
    // The size has to be the builder's exact one. On failure the ASSERT leaves before used moves,
    // so the next run starts at the same dword. Nothing checks the 4096 dwords of the buffer.
    void Add(u32 size, const std::function<s32(u32*, u32)>& build) {
        ASSERT_EQ(build(base + used, size), 0) << "run at dword " << used;
        used += size;
    }
    void Raw(const std::vector<u32>& words) {
        std::memcpy(base + used, words.data(), words.size() * 4);
        used += static_cast<u32>(words.size());
    }
    // A view of what has been added so far; take it after the last run.
    std::span<const u32> Span() const { return {base, used}; }

private:
    u32* base;
    u32 used = 0;
};

TEST_F(GnmBuildersTest, TheProcessorRecordsWhatEachBuilderMeant) {
    Liverpool* lp = GetLiverpool();
    RecordingRasterizer rasterizer{*lp};
    lp->BindRasterizer(&rasterizer);
    // The flip wait below polls a label of this port.
    lp->SetVoPort(&VideoOutFixture::Get().Port());
    const VAddr args = arena.Alloc(64);
    const VAddr count = arena.Alloc(8);
    RunWriter dcb{arena};
    // The indirect draws and dispatches that follow give offsets from this base, so it has to come
    // first in the buffer.
    dcb.Raw(Pkt(AmdGpu::PM4ItOpcode::SetBase, {1, Lo(args), Hi(args)}));
    // This scope is closed by the pop marker at the end of the buffer; the marker calls in the
    // expected list depend on that pairing.
    dcb.Add(9, [](u32* b, u32 s) { return sceGnmInsertPushMarker(b, s, "frame"); });
    dcb.Add(10, [](u32* b, u32 s) { return sceGnmDrawIndex(b, s, 6, 0x2000000100, 0, 0); });
    dcb.Add(7, [](u32* b, u32 s) { return sceGnmDrawIndexAuto(b, s, 4, 0); });
    dcb.Add(9, [](u32* b, u32 s) { return sceGnmDrawIndexOffset(b, s, 3, 4, 0); });
    dcb.Add(9, [](u32* b, u32 s) { return sceGnmDrawIndirect(b, s, 16, 2, 1, 2, 0); });
    dcb.Add(9, [](u32* b, u32 s) { return sceGnmDrawIndexIndirect(b, s, 20, 2, 0, 0, 0); });
    dcb.Add(11, [](u32* b, u32 s) { return sceGnmDrawIndirectMulti(b, s, 0, 2, 2, 0, 0, 0); });
    dcb.Add(11, [](u32* b, u32 s) { return sceGnmDrawIndexIndirectMulti(b, s, 0, 3, 2, 0, 0, 0); });
    dcb.Add(16, [count](u32* b, u32 s) {
        return sceGnmDrawIndirectCountMulti(b, s, 0, 4, count, 2, 0, 0, 0);
    });
    // A count address of 0 means the maximum count is used as it is, recorded below as 5 draws
    // with address 0.
    dcb.Add(16, [](u32* b, u32 s) {
        return sceGnmDrawIndexIndirectCountMulti(b, s, 0, 5, 0, 2, 0, 0, 0);
    });
    dcb.Add(9, [](u32* b, u32 s) { return sceGnmDispatchDirect(b, s, 2, 3, 4, 0); });
    dcb.Add(7, [](u32* b, u32 s) { return sceGnmDispatchIndirect(b, s, 12, 0); });
    dcb.Add(10, [](u32* b, u32 s) { return sceGnmInsertPushColorMarker(b, s, "hello", 0x123); });
    dcb.Add(6, [](u32* b, u32 s) { return sceGnmInsertSetMarker(b, s, "abc"); });
    dcb.Add(4, [](u32* b, u32 s) { return sceGnmInsertDingDongMarker(b, s); });
    dcb.Add(7, [](u32* b, u32 s) { return sceGnmInsertWaitFlipDone(b, s, VideoOutFixture::Handle, 0); });
    dcb.Add(3, [](u32* b, u32 s) { return sceGnmSetVgtControl(b, s, 9, 1, 0); });
    dcb.Add(6, [](u32* b, u32 s) { return sceGnmInsertPopMarker(b, s); });
    lp->SubmitGfx(dcb.Span(), {});
    ASSERT_TRUE(WaitFor([&] { return lp->IsGpuIdle(); }));

    std::vector<std::string> seen;
    for (const auto& call : rasterizer.Calls()) {
        // Marks the end of a submission and comes from no builder.
        if (call.name == "RetireSubmission") {
            continue;
        }
        std::string line = call.name;
        for (const u64 arg : call.args) {
            line.append(" ").append(std::to_string(arg));
        }
        if (!call.text.empty()) {
            // Going through c_str() ends the text at its first zero byte, so padding after it does
            // not count.
            line += " " + std::string{call.text.c_str()};
        }
        seen.push_back(line);
    }
    const auto a = std::to_string(args);
    // The set marker, the doorbell marker, the flip wait and the register write record no call and
    // have no line here. For indirect draws the numbers after the base are offset, stride, count,
    // count address and the two user-data registers: 77 and 78 are 0x4C plus slots 1 and 2. 291 is
    // the colour 0x123.
    const std::vector<std::string> expected{
        "ScopeMarkerBegin 1 frame",
        "Draw 1 0 0",
        "Draw 0 0 0",
        "Draw 1 3 0",
        "DrawIndirect 0 " + a + " 16 16 1 0 77 78",
        "DrawIndirect 1 " + a + " 20 20 1 0 0 0",
        "DrawIndirect 0 " + a + " 0 16 2 0 0 0",
        "DrawIndirect 1 " + a + " 0 20 3 0 0 0",
        "DrawIndirect 0 " + a + " 0 16 4 " + std::to_string(count) + " 0 0",
        "DrawIndirect 1 " + a + " 0 20 5 0 0 0",
        "DispatchDirect",
        "DispatchIndirect " + a + " 12 12",
        "ScopedMarkerInsertColor 291 1 hello",
        "ScopeMarkerEnd 1",
    };
    EXPECT_EQ(seen, expected);
    // The register offset 0x2AA counts from 0xA000, and the value is group size 9 with wave mode 1
    // in bit 16.
    EXPECT_EQ(lp->regs.reg_array[0xA2AA], 0x10009u) << "the vertex-grouping register";
    EXPECT_EQ(lp->regs.num_indices, 4u);

    // The compute builders on a compute ring.
    const VAddr mec_args = arena.Alloc(16);
    const VAddr value = arena.Alloc(8);
    const VAddr sem = arena.Alloc(8);
    // Already equal to the reference 7 under the mask 0xFF, so the wait passes at once; nothing
    // else in the test would ever write it.
    Poke<u32>(value, 7);
    // One unit for the semaphore wait to take, which leaves 0.
    Poke<u64>(sem, 1);
    RunWriter ring{arena};
    ring.Add(8, [mec_args](u32* b, u32 s) { return sceGnmDispatchIndirectOnMec(b, s, mec_args, 0); });
    ring.Add(14, [value](u32* b, u32 s) { return sceGnmComputeWaitOnAddress(b, s, value, 0xFF, 3, 7); });
    ring.Add(10, [sem](u32* b, u32 s) { return sceGnmComputeWaitSemaphore(b, s, sem, 0); });
    auto* read_ptr = reinterpret_cast<u32*>(arena.Alloc(4));
    // The writer's buffer itself is the ring; its 4096 dwords are a power of two, as mapping
    // demands.
    const int vqid = sceGnmMapComputeQueue(0, 0, reinterpret_cast<VAddr>(ring.Span().data()),
                                           4096, read_ptr);
    ASSERT_GT(vqid, 0);
    // Drops the graphics calls, so the count below covers the ring only.
    rasterizer.ClearCalls();
    // The dispatch of the ring needs its initiator's enable bit from an earlier direct dispatch.
    lp->mapped_queues[vqid].cs_state.dispatch_initiator = 1;
    sceGnmDingDong(static_cast<u32>(vqid), static_cast<u32>(ring.Span().size()));
    ASSERT_TRUE(WaitFor([&] { return lp->IsGpuIdle(); }));
    const auto indirect = rasterizer.Calls("DispatchIndirect");
    ASSERT_EQ(indirect.size(), 1u);
    EXPECT_EQ(indirect[0].args, (std::vector<u64>{mec_args, 0, 12}));
    EXPECT_EQ(Peek<u64>(sem), 0u) << "the semaphore was taken";
    // The three runs add up: 8 + 14 + 10 dwords.
    EXPECT_EQ(*read_ptr, 32u);
    // The recorder is a local of this test and must not stay bound after it.
    lp->BindRasterizer(nullptr);
}

} // namespace
} // namespace gnm_builders_test

namespace gnm_builders_test {
namespace {

TEST(GnmBuildersDeathTest, MultiInstancedDrawIsNotSupported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern (.|\n)* lets the stub's notice and the final message stand on different lines.
    EXPECT_EXIT(Libraries::GnmDriver::sceGnmDrawIndexMultiInstanced(),
                ::testing::ExitedWithCode(23), "\\(STUBBED\\) called(.|\n)*Unreachable code!");
}

} // namespace
} // namespace gnm_builders_test
