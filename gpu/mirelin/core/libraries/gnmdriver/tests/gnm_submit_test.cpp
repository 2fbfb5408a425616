// The driver library's submission path: argument checks, the default-state stream per frame,
// flips inside command buffers and the pacing behind sceGnmSubmitDone; with the processor it
// creates, a recording rasterizer and a stand-in of video output.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnm_streams.h"
#include "core/libraries/gnmdriver/gnm_table.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/platform.h"
#include "shim/hle_symbols.h"
#include "shim/kernel_service.h"
#include "tests/command_processor/recording_rasterizer.h"
#include "tests/command_processor/video_out_fixture.h"
#include "video_core/amdgpu/tests/cp_test_util.h"

namespace gnm_submit_test {
namespace {

using namespace Testing;
using namespace Libraries::GnmDriver;
using Op = AmdGpu::PM4ItOpcode;
using Platform::InterruptId;

constexpr s32 InvalidArgument = static_cast<s32>(0x80D11000);

class GnmSubmitTest : public ::testing::Test {
protected:
    void SetUp() override { Init(0); }
    void TearDown() override {
        ASSERT_TRUE(WaitFor([] { return GetLiverpool()->IsGpuIdle(); }));
        rasterizer.reset();
    }

    // Registers the library afresh with a compiled SDK version.
    void Init(u32 sdk_version) {
        if (rasterizer) {
            ASSERT_TRUE(WaitFor([] { return GetLiverpool()->IsGpuIdle(); }));
        }
        Libraries::Kernel::SetCompiledSdkVersion(sdk_version);
        Core::Loader::SymbolsResolver resolver;
        RegisterLib(&resolver);
        rasterizer = std::make_unique<RecordingRasterizer>(*GetLiverpool());
        GetLiverpool()->BindRasterizer(rasterizer.get());
        GetLiverpool()->SetVoPort(&VideoOutFixture::Get().Port());
        VideoOutFixture::Get().Reset();
        // Start each test at a frame boundary, the default stream not yet sent, once the
        // processor has acted on the frame end.
        ASSERT_TRUE(WaitFor([] { return GetLiverpool()->IsGpuIdle(); }));
        auto idle = std::make_shared<std::atomic<bool>>(false);
        Common::Singleton<Platform::IrqController>::Instance()->RegisterOnce(
            InterruptId::GpuIdle, [idle](InterruptId) { *idle = true; });
        ASSERT_EQ(sceGnmSubmitDone(), 0);
        ASSERT_TRUE(WaitFor([&] { return idle->load(); }));
        rasterizer->ClearCalls();
    }

    s32 Submit(std::span<const u32> dcb) {
        const u32* addrs[] = {dcb.data()};
        u32 sizes[] = {static_cast<u32>(dcb.size() * 4)};
        return sceGnmSubmitCommandBuffers(1, addrs, sizes, nullptr, nullptr);
    }

    void Idle() { ASSERT_TRUE(WaitFor([] { return GetLiverpool()->IsGpuIdle(); })); }

    std::vector<RecordedCall> Draws() { return rasterizer->Calls("Draw"); }

    GuestArena arena;
    std::unique_ptr<RecordingRasterizer> rasterizer;
};

// The 64-dword flip packet as the game writes it.
std::vector<u32> FlipPacket(u32 payload, VAddr label = 0, u32 value = 0, u32 event = 0,
                            u32 bits = 0) {
    std::vector<u32> packet(64, 0xDDDDDDDD);
    packet[0] = 0xC03E1000;
    packet[1] = payload;
    packet[2] = Lo(label);
    packet[3] = Hi(label);
    packet[4] = value;
    packet[5] = event;
    packet[6] = bits;
    return packet;
}

TEST_F(GnmSubmitTest, ArgumentChecksRejectWithTheirMessages) {
    const auto dcb = arena.Put(DrawAuto(1));
    const u32* good[] = {dcb.data()};
    const u32* unmapped[] = {reinterpret_cast<const u32*>(UnmappedAddress)};
    struct Row {
        const char* message;
        std::function<s32()> call;
    };
    auto sizes = [](u32 size) { return std::vector<u32>{size}; };
    std::vector<u32> zero = sizes(0), too_big = sizes(0x3FFFFD), ok = sizes(12);
    std::vector<u32> flip_sizes = sizes(64 * 4);
    const auto flip_dcb = arena.Put(FlipPacket(0x68750777));
    u32* flip_addrs[] = {const_cast<u32*>(flip_dcb.data())};
    const std::vector<Row> rows{
        {"dcbGpuAddrs and dcbSizesInBytes must not be NULL",
         [&] { return sceGnmSubmitCommandBuffers(1, nullptr, ok.data(), nullptr, nullptr); }},
        {"Submitting a null DCB 0",
         [&] { return sceGnmSubmitCommandBuffers(1, good, zero.data(), nullptr, nullptr); }},
        {"dcbSizesInBytes[0] (4194301) is limited to (2*20)-1 DWORDS",
         [&] { return sceGnmSubmitCommandBuffers(1, good, too_big.data(), nullptr, nullptr); }},
        {"ccbSizesInBytes[0] (4194301) is limited to (2*20)-1 DWORDS",
         [&] { return sceGnmSubmitCommandBuffers(1, good, ok.data(), good, too_big.data()); }},
        {"ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL",
         [&] { return sceGnmSubmitCommandBuffers(1, good, ok.data(), nullptr, ok.data()); }},
        {"is not mapped guest memory",
         [&] { return sceGnmSubmitCommandBuffers(1, unmapped, ok.data(), nullptr, nullptr); }},
        {"dcbGpuAddrs must not be NULL",
         [&] {
             return sceGnmSubmitAndFlipCommandBuffers(1, nullptr, flip_sizes.data(), nullptr,
                                                      nullptr, 1, 0, 0, 0);
         }},
        {"dcbSizesInBytes must not be NULL",
         [&] {
             return sceGnmSubmitAndFlipCommandBuffers(1, flip_addrs, nullptr, nullptr, nullptr, 1,
                                                      0, 0, 0);
         }},
        {"ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL",
         [&] {
             return sceGnmSubmitAndFlipCommandBuffers(1, flip_addrs, flip_sizes.data(), nullptr,
                                                      ok.data(), 1, 0, 0, 0);
         }},
        {"flip packet",
         [&] {
             return sceGnmSubmitAndFlipCommandBuffers(0, flip_addrs, flip_sizes.data(), nullptr,
                                                      nullptr, 1, 0, 0, 0);
         }},
        {"display buffer 16",
         [&] {
             return sceGnmSubmitAndFlipCommandBuffers(1, flip_addrs, flip_sizes.data(), nullptr,
                                                      nullptr, 1, 16, 0, 0);
         }},
        {"no buffer labels for video-out handle 9",
         [&] {
             return sceGnmSubmitAndFlipCommandBuffers(1, flip_addrs, flip_sizes.data(), nullptr,
                                                      nullptr, 9, 0, 0, 0);
         }},
    };
    for (const auto& row : rows) {
        testing::internal::CaptureStderr();
        const s32 result = row.call();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, InvalidArgument) << row.message;
        EXPECT_NE(log.find(row.message), std::string::npos) << log;
    }
    Idle();
    for (const auto& call : rasterizer->Calls()) {
        ADD_FAILURE() << "a rejected call submitted work: " << call.name;
    }
    EXPECT_EQ(flip_dcb[0], 0xC03E1000u) << "and writes nothing";
}

TEST_F(GnmSubmitTest, LargestBuffersAreAcceptedAndACountOfZeroSendsTheStream) {
    const VAddr big = arena.Alloc(0x3FFFFC);
    std::memset(reinterpret_cast<void*>(big), 0, 0x3FFFFC);
    for (u32 i = 0; i < 0x3FFFFC / 4; ++i) {
        reinterpret_cast<u32*>(big)[i] = 0x80000000u; // type-2 fillers
    }
    const VAddr big_ccb = arena.Alloc(0x3FFFFC);
    for (u32 i = 0; i < 0x3FFFFC / 4; i += 2) {
        reinterpret_cast<u32*>(big_ccb)[i] = AmdGpu::PM4NopTwoDwords;
        reinterpret_cast<u32*>(big_ccb)[i + 1] = 0;
    }
    const u32* addrs[] = {reinterpret_cast<const u32*>(big)};
    const u32* ccbs[] = {reinterpret_cast<const u32*>(big_ccb)};
    u32 sizes[] = {0x3FFFFC};
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, addrs, sizes, ccbs, sizes), 0);
    Idle();
    EXPECT_EQ(sceGnmSubmitDone(), 0);
    Idle();
    // Count 0: only the default-state stream, which sets this register.
    GetLiverpool()->regs.reg_array[0xA2DE] = 0;
    EXPECT_EQ(sceGnmSubmitCommandBuffers(0, addrs, sizes, nullptr, nullptr), 0);
    Idle();
    EXPECT_EQ(GetLiverpool()->regs.reg_array[0xA2DE], 0x1E9u);
}

TEST_F(GnmSubmitTest, DefaultStreamIsSentOncePerFrameAheadOfTheGamesBuffers) {
    const auto first = arena.Put(Cat({SetContext(0x2DE, {5}), DrawAuto(1)}));
    const auto second = arena.Put(DrawAuto(2));
    ASSERT_EQ(Submit(first), 0);
    ASSERT_EQ(Submit(second), 0);
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    ASSERT_EQ(Submit(second), 0);
    Idle();
    const auto draws = Draws();
    ASSERT_EQ(draws.size(), 3u);
    EXPECT_EQ(draws[0].regs->reg_array[0xA2DE], 5u) << "the game's write follows the stream";
    EXPECT_EQ(draws[1].regs->reg_array[0xA2DE], 5u) << "no second stream in the frame";
    EXPECT_EQ(draws[2].regs->reg_array[0xA2DE], 0x1E9u) << "the next frame starts with it";
    EXPECT_EQ(draws[2].regs->reg_array[0xA1B1], 2u);
}

TEST_F(GnmSubmitTest, StreamFollowsTheCompiledSdkVersion) {
    struct Row {
        u32 sdk;
        u32 a293;
        u32 c2c47;
        u32 a2aa;
    };
    const Row rows[] = {
        {0x1FFFFFF, 0x06000000, 0, 0x1000},
        {0x2000000, 0x06020000, 0x1C, 0x1000},
        {0x4000000, 0x06020000, 0x1C, 0xFF},
    };
    for (const Row& row : rows) {
        Init(row.sdk);
        ASSERT_EQ(Submit(arena.Put(DrawAuto(1))), 0);
        Idle();
        const auto draws = Draws();
        ASSERT_EQ(draws.size(), 1u);
        EXPECT_EQ(draws[0].regs->reg_array[0xA293], row.a293) << std::hex << row.sdk;
        EXPECT_EQ(draws[0].regs->reg_array[0x2C47], row.c2c47) << std::hex << row.sdk;
        EXPECT_EQ(draws[0].regs->reg_array[0xA2AA], row.a2aa) << std::hex << row.sdk;
    }
    Init(0x4000000);
    std::vector<u32> run(256, 0xEEEEEEEE);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(run.data(), 256), 256u);
    Init(0);
}

TEST_F(GnmSubmitTest, FlipPacketsAreRewrittenAsThePayloadAsks) {
    const VAddr game_label = arena.Alloc(8);
    const uintptr_t labels =
        reinterpret_cast<uintptr_t>(VideoOutFixture::Get().Port().BufferLabels());
    const u64 buffer_label = labels + 8 * 1;
    struct Row {
        u32 payload;
        std::vector<std::pair<u32, u32>> words; // dword index, expected value
        int eops;
        bool game_label_written;
    };
    const std::vector<Row> rows{
        {0x68750777, {{5, 0xC0391000}, {6, 0x68750776}, {7, 0xDDDDDDDD}, {63, 0xDDDDDDDD}}, 0,
         false},
        {0x68750778,
         {{5, 0xC0341000},
          {6, 0x68750776},
          {58, 0xDDDDDDDD},
          {59, 0xC0033700},
          {60, 0x500},
          {61, Lo(game_label)},
          {62, Hi(game_label)},
          {63, 0x1234}},
         0,
         true},
        {0x68750780,
         {{5, 0xC0331000},
          {6, 0x68750776},
          {57, 0xDDDDDDDD},
          {58, 0xC0044700},
          {59, 0x500 | 0x28 | (0x15 << 12)},
          {60, 0},
          {61, 0x01000000},
          {62, 0},
          {63, 0}},
         1,
         false},
        {0x68750781,
         {{5, 0xC0331000},
          {6, 0x68750776},
          {58, 0xC0044700},
          {59, 0x500 | 0x28 | (0x15 << 12)},
          {60, Lo(game_label)},
          {61, (Hi(game_label) & 0xFFFF) | 0x22000000},
          {62, 0x1234},
          {63, 0}},
         1,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.payload);
        VideoOutFixture::Get().Reset();
        Poke<u32>(game_label, 0);
        std::atomic<int> eops{0};
        int key = 0;
        auto* irq = Common::Singleton<Platform::IrqController>::Instance();
        irq->Register(InterruptId::GfxEop, [&](InterruptId) { ++eops; }, &key);
        const auto dcb = arena.Put(
            Cat({DrawAuto(3), FlipPacket(row.payload, game_label, 0x1234, 0x28, 0x15)}));
        u32* addrs[] = {const_cast<u32*>(dcb.data())};
        u32 sizes[] = {static_cast<u32>(dcb.size() * 4)};
        ASSERT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, addrs, sizes, nullptr, nullptr,
                                                    VideoOutFixture::Handle, 1, 0, 7),
                  0);
        Idle();
        irq->Unregister(InterruptId::GfxEop, &key);
        const u32* packet = dcb.data() + 3;
        EXPECT_EQ(packet[0], 0xC0033700u);
        EXPECT_EQ(packet[1], 0x500u);
        EXPECT_EQ(packet[2], Lo(buffer_label));
        EXPECT_EQ(packet[3], Hi(buffer_label));
        EXPECT_EQ(packet[4], 1u);
        for (const auto& [index, value] : row.words) {
            EXPECT_EQ(packet[index], value) << "dword " << index;
        }
        EXPECT_EQ(VideoOutFixture::Get().Port().buffer_labels[1], 1u) << "the buffer's label is set";
        EXPECT_EQ(VideoOutFixture::Get().Flips(), (std::vector<FlipRecord>{{1, 7}}));
        EXPECT_EQ(eops, row.eops);
        EXPECT_EQ(Peek<u32>(game_label), row.game_label_written ? 0x1234u : 0u);
    }
}

TEST_F(GnmSubmitTest, RejectedFlipLeavesNothingForALaterFlipInterrupt) {
    const auto dcb = arena.Put(FlipPacket(0x68750777));
    u32* addrs[] = {const_cast<u32*>(dcb.data())};
    u32 sizes[] = {64 * 4 - 4}; // one dword short of the packet
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, addrs, sizes, nullptr, nullptr,
                                                VideoOutFixture::Handle, 0, 0, 1),
              InvalidArgument);
    sizes[0] = 64 * 4;
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, addrs, sizes, nullptr, nullptr, 5, 0, 0, 1),
              InvalidArgument);
    Common::Singleton<Platform::IrqController>::Instance()->Signal(InterruptId::GfxFlip);
    EXPECT_TRUE(VideoOutFixture::Get().Flips().empty());
    EXPECT_EQ(dcb[0], 0xC03E1000u);
}

TEST_F(GnmSubmitTest, SubmitDoneWithWorkQueuedHoldsTheNextSubmissionUntilGpuIdle) {
    const VAddr flag = arena.Alloc(8);
    ASSERT_EQ(Submit(arena.Put(Cat({WaitMem(3, flag, 1), DrawAuto(1)}))), 0);
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 0);

    std::atomic<bool> released{false};
    std::atomic<bool> returned_early{false};
    std::atomic<bool> returned{false};
    std::thread next{[&] {
        Submit(arena.Put(DrawAuto(2)));
        returned_early = !released.load();
        returned = true;
    }};
    // The processor is still waiting on the flag, so the submission cannot pass before it.
    released = true;
    Poke<u32>(flag, 1);
    ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
    next.join();
    EXPECT_FALSE(returned_early) << "the submission passed while the frame's work was queued";
    Idle();
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 1);
    EXPECT_EQ(Draws().size(), 2u);
}

TEST(GnmTable, RowsCarryTheirNidsAndTheImplementedHandlers) {
    const auto rows = TableRows();
    ASSERT_EQ(rows.size(), 254u);
    std::size_t bound = 0;
    for (const auto& row : rows) {
        bound += row.handler != 0 ? 1 : 0;
        if (row.symbol == "sceGnmSubmitDone") {
            EXPECT_EQ(row.nid, "yvZ73uQUqrk");
            EXPECT_EQ(row.handler, reinterpret_cast<u64>(&sceGnmSubmitDone));
        }
    }
    EXPECT_GE(bound, 16u);
    EXPECT_EQ(rows.back().symbol, "Func_BADE7B4C199140DD");
    EXPECT_EQ(rows.back().library, "libSceGnmWaitFreeSubmit");
}

} // namespace
} // namespace gnm_submit_test
