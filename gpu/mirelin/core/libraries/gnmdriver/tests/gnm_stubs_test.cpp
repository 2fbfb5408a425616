// The library's logging stubs and small entries, the completeness of its table, and the
// command-buffer statistics of the processor.

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "core/libraries/gnmdriver/gnm_stubs.h"
#include "core/libraries/gnmdriver/gnm_table.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "shim/hle_symbols.h"
#include "shim/kernel_service.h"
#include "video_core/amdgpu/dcb_stats.h"
#include "video_core/amdgpu/tests/cp_test_util.h"

namespace {

using namespace Libraries::GnmDriver;
using namespace Testing;

TEST(GnmStubs, TableMatchesTheFamilyAndEachAnswersWithItsResult) {
    const auto stubs = StubRows();
    ASSERT_EQ(stubs.size(), 179u);
    // Members per (level, message, result) as the family lists them.
    std::map<std::string, int> expected{
        {"trace called 0x8eee00ff", 78}, {"error (STUBBED) called 0x0", 56},
        {"trace called 0x0", 13},        {"trace called false", 5},
        {"trace called 0x80d13fff", 9},  {"trace called 0x80000000", 7},
        {"trace called 0x80d1500f", 4},  {"trace called none", 3},
        {"trace called 0x80d15001", 1},  {"trace (STUBBED) called none", 1},
        {"trace called 0xffffffff", 1},  {"trace called 0x800000", 1},
    };
    std::map<std::string, int> counted;
    std::set<u64> handlers;
    for (const auto& stub : stubs) {
        const std::string level = stub.level == spdlog::level::trace ? "trace" : "error";
        const std::string result = stub.kind == StubResult::None   ? "none"
                                   : stub.kind == StubResult::Bool ? "false"
                                                                   : fmt::format("{:#x}", stub.value);
        ++counted[level + " " + std::string{stub.message} + " " + result];
        handlers.insert(stub.handler);

        const auto handler = reinterpret_cast<u32 (*)()>(stub.handler);
        testing::internal::CaptureStderr();
        const u32 got = handler();
        const std::string log = testing::internal::GetCapturedStderr();
        if (stub.kind == StubResult::Value) {
            EXPECT_EQ(got, stub.value) << stub.name;
        } else if (stub.kind == StubResult::Bool) {
            EXPECT_EQ(got & 0xFF, 0u) << stub.name;
        }
        const std::string line = fmt::format("{}: {}", stub.name, stub.message);
        if (Common::Log::ShouldLog(stub.level)) {
            EXPECT_NE(log.find(line), std::string::npos) << log;
        } else {
            EXPECT_TRUE(log.empty()) << stub.name << ": " << log;
        }
    }
    EXPECT_EQ(counted, expected);
    EXPECT_EQ(handlers.size(), 179u) << "each member has a handler of its own";
}

TEST(GnmStubs, EveryRowOfTheTableBinds) {
    const auto rows = TableRows();
    ASSERT_EQ(rows.size(), 254u);
    std::set<std::string_view> nids;
    std::set<u64> handlers;
    for (const auto& row : rows) {
        EXPECT_NE(row.handler, 0u) << row.symbol << " has no handler";
        nids.insert(row.nid);
        handlers.insert(row.handler);
    }
    EXPECT_EQ(nids.size(), 251u);
    EXPECT_EQ(handlers.size(), 251u);

    Core::Loader::SymbolsResolver resolver;
    RegisterTable(&resolver);
    for (const auto& [nid, library] : {std::pair{"Fwvh++m9IQI", "libSceGnmDriver"},
                                       std::pair{"R3TYO7Tdv5o", "libSceGnmDriver"},
                                       std::pair{"ut57TBmRQN0", "libSceGnmDriver"}}) {
        const Core::Loader::Symbol* first = nullptr;
        int records = 0;
        for (const auto& symbol : Core::Loader::RegisteredSymbols()) {
            if (symbol.nid == nid) {
                first = first != nullptr ? first : &symbol;
                ++records;
            }
        }
        ASSERT_NE(first, nullptr) << nid;
        EXPECT_GE(records, 2) << nid;
        EXPECT_EQ(first->library, library) << nid;
        EXPECT_EQ(ps4gpu_resolve(nid), first->address) << nid;
    }
    EXPECT_EQ(ps4gpu_resolve("yvZ73uQUqrk"), reinterpret_cast<std::uintptr_t>(&sceGnmSubmitDone));
}

TEST(GnmSmallEntries, WorkloadsAndTheTessellationRing) {
    u32 stream = 0;
    EXPECT_EQ(sceGnmCreateWorkloadStream(0, &stream), 3);
    EXPECT_EQ(sceGnmCreateWorkloadStream(1, nullptr), 3);
    EXPECT_EQ(sceGnmCreateWorkloadStream(1, &stream), 0);
    EXPECT_EQ(stream, 1u);
    u64 workload = 7;
    EXPECT_EQ(sceGnmBeginWorkload(15, &workload), 0);
    EXPECT_EQ(workload, 1u);
    EXPECT_EQ(sceGnmBeginWorkload(16, &workload), 1);
    EXPECT_EQ(workload, 0u);
    EXPECT_EQ(sceGnmBeginWorkload(0, nullptr), 3);
    EXPECT_EQ(sceGnmEndWorkload(0), 2);
    EXPECT_EQ(sceGnmEndWorkload(1), 0);
    EXPECT_EQ(sceGnmEndWorkload(0x0FFFFFFFFFFFFFFFull), 0);
    EXPECT_EQ(sceGnmEndWorkload(0x1000000000000000ull), 2);
    EXPECT_EQ(sceGnmGetTheTessellationFactorRingBufferBaseAddress(), 0x7F0000000u);
    EXPECT_EQ(sceGnmGetTheTessellationFactorRingBufferBaseAddress(), 0x7F0000000u);
    EXPECT_EQ(sceGnmLogicalCuMaskToPhysicalCuMask(0, 0x3F), 0x3F);
}

TEST(GnmSmallEntries, GsRingSizesReachTheRegisterFileOnTheProcessorThread) {
    GuestArena arena;
    Core::Loader::SymbolsResolver resolver;
    RegisterLib(&resolver);
    auto* lp = GetLiverpool();
    EXPECT_EQ(sceGnmSetGsRingSizes(0x3FFFFF, 0x400000), 0x08000000);
    EXPECT_EQ(sceGnmSetGsRingSizes(0x480000, 0x400000), 0x08000000);
    EXPECT_EQ(sceGnmSetGsRingSizes(0x400000, 0x900000), 0x08000000);
    EXPECT_EQ(sceGnmSetGsRingSizes(0x400000, 0x800000), 0);
    // The next walk sees the stores.
    lp->SubmitGfx(arena.Put({0x80000000u}), {});
    ASSERT_TRUE(WaitFor([&] { return lp->IsGpuIdle(); }));
    EXPECT_EQ(lp->regs.vgt_esgs_ring_size, 0x4000u);
    EXPECT_EQ(lp->regs.vgt_gsvs_ring_size, 0x8000u);
    // Marked for the draw pipe, which copies only changed blocks to the recording thread.
    for (const u32 reg : {lp->regs.IndexOf(lp->regs.vgt_esgs_ring_size),
                          lp->regs.IndexOf(lp->regs.vgt_gsvs_ring_size)}) {
        EXPECT_TRUE(lp->pipe_dirty.blocks.test(reg / AmdGpu::RegDirty::BlockWords)) << reg;
    }
}

TEST(GnmSmallEntries, InternalContextSizeFollowsTheSdkVersion) {
    for (const auto& [sdk, size] : {std::pair{0x3FFFFFFu, 32}, std::pair{0x4000000u, 256}}) {
        Libraries::Kernel::SetCompiledSdkVersion(sdk);
        Core::Loader::SymbolsResolver resolver;
        RegisterLib(&resolver);
        EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalSize(), size);
    }
}

// The clock of the statistics window, set by the test.
AmdGpu::DcbStats::Clock::time_point test_now{};
AmdGpu::DcbStats::Clock::time_point TestNow() {
    return test_now;
}

TEST(DcbStats, ScanCountsAndPrintsAfterFiveSeconds) {
    ASSERT_TRUE(AmdGpu::DcbStats::Enabled()) << "this test runs with VARDENNE_DCB_STATS=1";
    using namespace std::chrono_literals;
    AmdGpu::DcbStats::SetClock(&TestNow);
    auto& stats = AmdGpu::DcbStats::Stats();
    stats.classes = {};
    test_now = AmdGpu::DcbStats::Clock::time_point{} + 100s;
    stats.window = test_now;
    using Op = AmdGpu::PM4ItOpcode;
    // No draw: a dispatch and an indirect buffer.
    AmdGpu::DcbStats::ScanDcb(Cat({Pkt(Op::DispatchDirect, {1, 1, 1, 1}),
                                   Pkt(Op::IndirectBuffer, {0, 0, 4})}),
                              0);
    // ClearState and context writes before the first draw; writes after it are not counted.
    const auto drawing = Cat({Pkt(Op::ClearState, {0}), SetContext(0x10, {1, 2}),
                              Pkt(Op::SetShReg, {0x8, 1}), DrawAuto(3), SetContext(0x10, {1}),
                              DrawAuto(3)});
    testing::internal::CaptureStdout();
    AmdGpu::DcbStats::ScanDcb(drawing, 0);
    // A type-0 header ends the scan.
    AmdGpu::DcbStats::ScanDcb(std::vector<u32>{0x00010000u, 0, 0, 0xC0012D00u, 4, 2}, 1);
    test_now += 4s;
    AmdGpu::DcbStats::ScanDcb(std::vector<u32>{0x80000000u}, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no line before 5 seconds";
    const auto& submitted = stats.classes[0];
    EXPECT_EQ(submitted.buffers, 3u);
    EXPECT_EQ(submitted.with_draws, 1u);
    EXPECT_EQ(submitted.draws, 2u);
    EXPECT_EQ(submitted.dispatches, 1u);
    EXPECT_EQ(submitted.ibs, 1u);
    EXPECT_EQ(submitted.clear_first, 1u);
    EXPECT_EQ(submitted.ctx_before, 2u);
    EXPECT_EQ(submitted.sh_before, 1u);
    EXPECT_EQ(submitted.hist[0], 2u);
    EXPECT_EQ(submitted.hist[1], 1u);
    EXPECT_EQ(stats.classes[1].buffers, 1u);
    EXPECT_EQ(stats.classes[1].draws, 0u) << "the scan stopped at the type-0 header";

    // 10 seconds since the window began: rates over the whole gap.
    test_now += 6s;
    testing::internal::CaptureStdout();
    AmdGpu::DcbStats::ScanDcb(std::vector<u32>{0x80000000u}, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("DCB stats submitted: 0 buffers/s (0 with draws), 0 draws/s, 0 "
                       "dispatches/s, max 2 draws in one buffer, 0 IBs/s, 0 kdw/s; draw buffers: "
                       "100% start with ClearState, 2 ctx + 1 sh reg writes before first draw; "
                       "draws/buffer hist 0:3 1-9:1 10-99:0 100-499:0 500-1999:0 2000+:0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("DCB stats indirect: 0 buffers/s"), std::string::npos) << out;
    EXPECT_EQ(stats.classes[0].buffers, 0u) << "counts restart";
    EXPECT_EQ(stats.window, test_now);
    AmdGpu::DcbStats::SetClock(nullptr);
}

} // namespace
