// Walkers over real guest memory, with real faults taken through the runtime's fault chain and
// the GPU half's dispatch: mapped tables, unmapped tables on many threads, host pointers, the
// cache, declined faults and stored walkers.
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <ucontext.h>

#include "shim/fault_context.h"
#include "shim/signal_dispatch.h"
#include "fault/fault.h"
#include "shader_recompiler/srt/walker_assembler.h"
#include "shader_recompiler/srt/walker_code.h"
#include "tests/test_util.h"

namespace Shader {
namespace walker_code_test {
namespace {

using namespace Srt;

constexpr VAddr Mapped = 0x2000000000ULL;      // two mapped pages
constexpr VAddr Unmapped = Mapped + 2 * kPage; // reserved, never mapped
constexpr VAddr RootTable = Mapped + 0x100;
constexpr VAddr ChildTable = Mapped + kPage + 0x40;
constexpr u32 FlatSize = 21;

int DispatchToGpu(void* context, void* address) {
    return Core::SignalDispatch::Instance()->DispatchAccessViolation(context, address) ? 1 : 0;
}

// Root table at user data S2: its dwords 0, 1 (the child table's address) and 5 go to flat
// dwords 16 to 18; then the child table's dword 0 and its dword (flat 18 & 7) to 19 and 20.
std::vector<u8> TreeWalker() {
    WalkerAssembler a;
    a.SaveTable();
    a.LoadRootTable(2);
    a.LoadTableDword(0);
    a.StoreFlat(16);
    a.LoadTableDword(1);
    a.StoreFlat(17);
    a.LoadTableDword(5);
    a.StoreFlat(18);
    a.SaveTable();
    a.LoadChildTable(0);
    a.LoadTableDword(0);
    a.StoreFlat(19);
    a.LoadFlat(18);
    a.AluImm(AluOp::And, 7);
    a.LoadTableDwordDynamic();
    a.StoreFlat(20);
    a.RestoreTable();
    a.RestoreTable();
    a.Return();
    return {a.Code().begin(), a.Code().end()};
}

std::vector<u32> RunWalker(PFN_SrtWalker walker, VAddr root) {
    std::array<u32, 16> ud{};
    ud[2] = static_cast<u32>(root);
    ud[3] = static_cast<u32>(root >> 32) | 0xABCD0000; // bits above 48 are not the address
    std::vector<u32> flat(ud.begin(), ud.end());
    flat.resize(FlatSize, 0xEEEEEEEE);
    walker(ud.data(), flat.data());
    return {flat.begin() + 16, flat.end()};
}

class SrtWalkerCode : public MemoryTest {
protected:
    static void SetUpTestSuite() {
        runtime_fault_install();
        runtime_fault_set_gpu(DispatchToGpu, nullptr);
    }
    static void TearDownTestSuite() { runtime_fault_set_gpu(nullptr, nullptr); }

    void SetUp() override {
        MemoryTest::SetUp();
        map_direct_at(Mapped, 2 * kPage, kRW | kProtGpuRead);
        reserve_at(Unmapped, kPage);
        auto* root = reinterpret_cast<u32*>(RootTable);
        root[0] = static_cast<u32>(ChildTable);
        root[1] = static_cast<u32>(ChildTable >> 32);
        root[5] = 0x12345; // the child's dword index 5
        auto* child = reinterpret_cast<u32*>(ChildTable);
        child[0] = 0xC0;
        child[5] = 0xC5;
        walker = InstallWalkerCode(bytes);
    }

    const std::vector<u8> bytes = TreeWalker();
    PFN_SrtWalker walker = nullptr;
};

TEST_F(SrtWalkerCode, CopiesMappedTablesAndTheirChildren) {
    EXPECT_EQ(RunWalker(walker, RootTable),
              (std::vector<u32>{static_cast<u32>(ChildTable), static_cast<u32>(ChildTable >> 32),
                                0x12345, 0xC0, 0xC5}));
}

TEST_F(SrtWalkerCode, UnmappedTablesReadZeroOnEveryThread) {
    const u64 faults = SrtWalkerFaultCount();
    std::vector<std::thread> threads;
    std::array<std::vector<u32>, 8> results;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            runtime_fault_thread_init();
            for (int round = 0; round < 16; ++round) {
                results[i] = RunWalker(walker, Unmapped + 0x80);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::vector<u32>& result : results) {
        EXPECT_EQ(result, std::vector<u32>(5, 0));
    }
    // Three dwords and the child pointer of the unmapped table fault; the child table is then
    // at address 0, outside the window, and reads zero without faulting.
    EXPECT_EQ(SrtWalkerFaultCount() - faults, 8U * 16U * 4U);
    const std::span<const u8> installed = InstalledWalkerBytes(walker, bytes.size());
    EXPECT_TRUE(std::equal(installed.begin(), installed.end(), bytes.begin(), bytes.end()))
        << "the code never changes";
    EXPECT_EQ(InstallWalkerCode(bytes), walker);

    // Mapped again, the same code copies the real values.
    EXPECT_EQ(RunWalker(walker, RootTable)[4], 0xC5U);
}

TEST_F(SrtWalkerCode, HostPointersReadZeroWithoutFaulting) {
    std::vector<u32> host(64, 0x5A5A5A5A);
    const u64 faults = SrtWalkerFaultCount();
    EXPECT_EQ(RunWalker(walker, reinterpret_cast<VAddr>(host.data())), std::vector<u32>(5, 0));
    EXPECT_EQ(RunWalker(walker, 0x7FFFFFF00ULL), std::vector<u32>(5, 0)) << "below the window";
    EXPECT_EQ(RunWalker(walker, 0xFBFFFFFFFEULL), std::vector<u32>(5, 0)) << "across its end";
    EXPECT_EQ(SrtWalkerFaultCount(), faults);
}

TEST_F(SrtWalkerCode, EqualBytesShareOneCopy) {
    const PFN_SrtWalker again = InstallWalkerCode(bytes);
    EXPECT_EQ(again, walker);
    EXPECT_EQ(RegisterWalkerCode(bytes.data(), bytes.size(), FlatSize), walker);

    std::vector<u8> other = bytes;
    WalkerAssembler a;
    a.Return();
    const PFN_SrtWalker ret_only = InstallWalkerCode(a.Code());
    EXPECT_NE(ret_only, walker);
    EXPECT_EQ(InstallWalkerCode(a.Code()), ret_only);

    SrtWalkerCache cache;
    EXPECT_EQ(cache.Find(bytes.data(), bytes.size()), nullptr);
    EXPECT_TRUE(cache.Store(walker, bytes.data(), bytes.size()));
    EXPECT_FALSE(cache.Store(ret_only, bytes.data(), bytes.size())) << "already present";
    EXPECT_FALSE(cache.Store(walker, bytes.data(), 0));
    EXPECT_EQ(cache.Find(bytes.data(), bytes.size()), walker);
    other.back() = 0x90;
    EXPECT_EQ(cache.Find(other.data(), other.size()), nullptr);
}

TEST_F(SrtWalkerCode, FaultsOutsideWalkerLoadsOrUnderARecoveryPointAreDeclined) {
    // A walker of its own, appended last, so that its end is the buffer's end.
    WalkerAssembler a;
    a.SaveTable();
    a.LoadRootTable(6);
    a.LoadTableDword(9);
    a.StoreFlat(16);
    a.RestoreTable();
    a.Return();
    const PFN_SrtWalker own = InstallWalkerCode(a.Code());
    const u64 end = reinterpret_cast<u64>(own) + a.Size();

    ucontext_t host_context{};
    FaultRecord record{};
    record.kind = FaultRecord::Kind::AccessViolation;
    record.host_context = &host_context;
    for (const u64 rip : {end, end - 1, reinterpret_cast<u64>(own)}) {
        record.Rip() = rip;
        EXPECT_FALSE(SrtWalkerSignalHandler(&record, reinterpret_cast<void*>(Unmapped)))
            << "rip at code offset " << rip - reinterpret_cast<u64>(own);
        EXPECT_EQ(record.Rip(), rip);
    }

    // A real fault of a walker load on a thread with an armed recovery point goes to that point.
    const u64 faults = SrtWalkerFaultCount();
    static std::array<u32, 16> ud;
    static std::vector<u32> flat;
    ud = {};
    ud[6] = static_cast<u32>(Unmapped);
    ud[7] = static_cast<u32>(Unmapped >> 32);
    flat.assign(ud.begin(), ud.end());
    flat.push_back(0x77777777);
    static ps4_jmp_buf recovery;
    static volatile bool recovered;
    recovered = false;
    if (ps4_setjmp(recovery) == 0) {
        runtime_fault_recover = recovery;
        own(ud.data(), flat.data());
        runtime_fault_recover = nullptr;
    } else {
        recovered = true;
    }
    EXPECT_TRUE(recovered);
    EXPECT_EQ(runtime_fault_recover, nullptr);
    EXPECT_EQ(flat[16], 0x77777777U);
    EXPECT_EQ(SrtWalkerFaultCount(), faults);
}

TEST_F(SrtWalkerCode, StoredWalkersMustBeExactlyTheAssemblersForms) {
    EXPECT_EQ(RegisterWalkerCode(bytes.data(), bytes.size(), FlatSize), walker);

    const auto before_ret = [&](std::vector<u8> inserted) {
        std::vector<u8> code = bytes;
        code.insert(code.end() - 1, inserted.begin(), inserted.end());
        return code;
    };
    struct Case {
        const char* what;
        std::vector<u8> code;
        u32 flat_size;
    };
    const Case cases[] = {
        {"a call", before_ret({0xE8, 0, 0, 0, 0}), FlatSize},
        {"a syscall", before_ret({0x0F, 0x05}), FlatSize},
        {"a store past the flat size", bytes, FlatSize - 1},
        {"a cut instruction", std::vector<u8>(bytes.begin(), bytes.end() - 4), FlatSize},
        {"no code", {}, FlatSize},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(RegisterWalkerCode(c.code.data(), c.code.size(), c.flat_size), nullptr) << c.what;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Stored SRT walker refused"), std::string::npos) << c.what << ": " << log;
    }
}

// Many valid stored walkers fill the buffer only up to the part kept for translation: the first
// one past it is refused (reported once) and a walker that translation makes still fits. Last in
// the file: the buffer stays that full for the rest of the process.
TEST_F(SrtWalkerCode, StoredWalkersLeaveRoomForTranslatedOnes) {
    constexpr u32 Loads = 2048;
    // A large walker whose first table dword differs per variant.
    const auto stored_walker = [](u32 variant) {
        WalkerAssembler a;
        a.SaveTable();
        a.LoadRootTable(2);
        a.LoadTableDword(variant);
        a.StoreFlat(16);
        for (u32 i = 1; i < Loads; ++i) {
            a.LoadTableDword(i);
            a.StoreFlat(16 + i);
        }
        a.RestoreTable();
        a.Return();
        return std::vector<u8>{a.Code().begin(), a.Code().end()};
    };
    const std::size_t size = stored_walker(1u << 20).size();
    const std::size_t most = (std::size_t{32} << 20) / size + 2;
    testing::internal::CaptureStderr();
    std::size_t taken = 0;
    u32 refusals = 0;
    for (u32 variant = 1u << 20; taken < most && refusals < 2; ++variant) {
        const std::vector<u8> code = stored_walker(variant);
        if (RegisterWalkerCode(code.data(), code.size(), 16 + Loads) != nullptr) {
            ++taken;
        } else {
            ++refusals;
        }
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(refusals, 2U) << "taken " << taken;
    EXPECT_GE(taken * size, (std::size_t{27} << 20));
    const std::size_t first = log.find("fill the walker code buffer");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("fill the walker code buffer", first + 1), std::string::npos) << log;

    // Equal bytes are still shared, and a translated walker still gets a copy and runs.
    EXPECT_EQ(RegisterWalkerCode(bytes.data(), bytes.size(), FlatSize), walker);
    WalkerAssembler a;
    a.SaveTable();
    a.LoadRootTable(2);
    a.LoadTableDword(5);
    a.StoreFlat(16);
    a.RestoreTable();
    a.Return();
    const PFN_SrtWalker translated = InstallWalkerCode(a.Code());
    ASSERT_NE(translated, nullptr);
    EXPECT_EQ(RunWalker(translated, RootTable)[0], 0x12345U);
}

} // namespace
} // namespace walker_code_test
} // namespace Shader
