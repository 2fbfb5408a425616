// Reads of real guest memory: the tessellation constants through user data and guest tables,
// and the image base check, over mapped and unmapped guest pages.
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "fault/fault.h"
#include "shader_recompiler/info.h"
#include "tests/test_util.h"

namespace Shader {
namespace guest_memory_test {
namespace {

constexpr VAddr Mapped = 0x2000000000ULL;      // two mapped pages
// Directly behind the mapped pages, so a read can begin in mapped memory and run into this page.
constexpr VAddr Unmapped = Mapped + 2 * kPage; // reserved, not mapped

class ShaderRecordsGuestMemory : public MemoryTest {
protected:
    static void SetUpTestSuite() { runtime_fault_install(); }

    void SetUp() override {
        MemoryTest::SetUp();
        map_direct_at(Mapped, 2 * kPage, kRW | kProtGpuRead);
        reserve_at(Unmapped, kPage);
    }

    // The info is built from ud and code, so they must be declared before it. It keeps referring
    // to ud, which lets the tests change registers after construction.
    struct Stage {
        std::array<u32, 16> ud{};
        std::array<u32, 4> code{};
        Info info{HwStage::Hull, SwStage::TessellationControl, ShaderParams{ud, code, 0xC0DE}};
    };

    // Low dword first. For Mapped + 0x200 it writes 0x00000200 and 0x00080020: the address has
    // 0x20 above bit 32.
    static void PutDescriptor(u32* at, VAddr address) {
        at[0] = static_cast<u32>(address);
        at[1] = static_cast<u32>(address >> 32) | 0x00080000; // stride bits above the address
    }
};

const TessellationDataConstantBuffer Constants{48, 32, 4, 256, 64, 1024, 128, 1.5f, 7};

TEST_F(ShaderRecordsGuestMemory, TessellationConstantsThroughUserDataAndTables) {
    const VAddr constants_at = Mapped + kPage - 16; // crosses into the second page
    std::memcpy(reinterpret_cast<void*>(constants_at), &Constants, sizeof(Constants));

    // The descriptor straight in user data.
    Stage direct;
    // With no pointer register set, the offset counts within user data: dwords 6 and 7 hold the
    // descriptor.
    direct.info.tess_consts_dword_offset = 6;
    PutDescriptor(&direct.ud[6], constants_at);
    TessellationDataConstantBuffer read{};
    ASSERT_TRUE(direct.info.ReadTessConstantBuffer(read));
    EXPECT_EQ(std::memcmp(&read, &Constants, sizeof(read)), 0);

    // The descriptor in a guest table that user data points to (bits above 48 ignored).
    const VAddr table = Mapped + 0x100;
    // Dword 5 of the table, hence 20 bytes in, matching the offset set below.
    PutDescriptor(reinterpret_cast<u32*>(table + 5 * 4), constants_at);
    Stage indirect;
    indirect.info.tess_consts_ptr_base = IR::ScalarReg::S2;
    indirect.info.tess_consts_dword_offset = 5;
    // The table's address takes a pair of registers, S2 for the low half and S3 for the high half.
    indirect.ud[2] = static_cast<u32>(table);
    indirect.ud[3] = static_cast<u32>(table >> 32) | 0xABCD0000;
    // Cleared so that values left by the first read can't satisfy the checks.
    read = {};
    ASSERT_TRUE(indirect.info.ReadTessConstantBuffer(read));
    EXPECT_EQ(read.first_edge_tess_factor_index, 7U);
    EXPECT_EQ(read.off_chip_tessellation_factor_threshold, 1.5f);

    // A replayed draw reads the user data it recorded.
    std::array<u32, 16> recorded{};
    // Placed at dword 6 again, because the record's offset is still 6; the recorded registers now
    // lead to other memory.
    PutDescriptor(&recorded[6], Mapped + 0x200);
    std::memset(reinterpret_cast<void*>(Mapped + 0x200), 0x11, sizeof(Constants));
    ASSERT_TRUE(Info::InstallUdSnapshot({&direct.info, recorded.data(), 16, nullptr, 0, 0}));
    ASSERT_TRUE(direct.info.ReadTessConstantBuffer(read));
    Info::ClearUdSnapshots();
    // The memory was filled with 0x11 bytes, so a dword reads 0x11111111; the live registers would
    // have given 48.
    EXPECT_EQ(read.ls_stride, 0x11111111U);
}

TEST_F(ShaderRecordsGuestMemory, TessellationReadsOutsideMappedGuestMemoryFail) {
    // Readable by the process but not guest memory, so a check that just tries the access would
    // not notice.
    std::vector<u32> host_constants(9, 5);
    const VAddr host = reinterpret_cast<VAddr>(host_constants.data());
    struct Case {
        const char* what;
        VAddr constants;        // where the descriptor points
        bool through_table;     // descriptor read from a guest table at `table`
        VAddr table;
    };
    // Host addresses are cut to the bits the field can carry, 40 in a descriptor and 48 in a table
    // pointer. The third member goes unused when the descriptor is to come from a table, as that
    // read must already fail.
    const Case cases[] = {
        {"constants on an unmapped page", Unmapped + 0x40, false, 0},
        {"constants running into an unmapped page", Unmapped - 20, false, 0},
        {"constants in host memory", host & ((1ULL << 40) - 1), false, 0},
        {"constants below the guest window", 0x7FFFFFF00ULL, false, 0},
        {"table on an unmapped page", Mapped, true, Unmapped},
        {"table in host memory", Mapped, true, host & ((1ULL << 48) - 1)},
    };
    for (const Case& c : cases) {
        Stage stage;
        stage.info.tess_consts_dword_offset = 0;
        if (c.through_table) {
            stage.info.tess_consts_ptr_base = IR::ScalarReg::S4;
            stage.ud[4] = static_cast<u32>(c.table);
            stage.ud[5] = static_cast<u32>(c.table >> 32);
        } else {
            PutDescriptor(&stage.ud[0], c.constants);
        }
        TessellationDataConstantBuffer read{};
        // Captured for each case, since a refusal must also leave an error in the log.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(stage.info.ReadTessConstantBuffer(read)) << c.what;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("<Error>"), std::string::npos) << c.what << ": " << log;
        // A failed read must not leave its own recovery point armed.
        EXPECT_EQ(runtime_fault_recover, nullptr) << c.what;
    }

    // Descriptors that would lie past the user data.
    Stage past;
    // A descriptor address takes two dwords, so 15 would need a dword 16. The same holds below for
    // a pointer pair starting at S15.
    past.info.tess_consts_dword_offset = 15;
    TessellationDataConstantBuffer read{};
    EXPECT_FALSE(past.info.ReadTessConstantBuffer(read));
    past.info.tess_consts_dword_offset = 0;
    past.info.tess_consts_ptr_base = IR::ScalarReg::S15;
    EXPECT_FALSE(past.info.ReadTessConstantBuffer(read));
}

TEST_F(ShaderRecordsGuestMemory, AnArmedCallerRecoveryPointIsKept) {
    // Its address is merely compared; the buffer is not filled in, so nothing may jump to it.
    ps4_jmp_buf outer;
    runtime_fault_recover = outer;
    Stage stage;
    stage.info.tess_consts_dword_offset = 0;
    PutDescriptor(&stage.ud[0], Unmapped);
    TessellationDataConstantBuffer read{};
    EXPECT_FALSE(stage.info.ReadTessConstantBuffer(read));
    EXPECT_EQ(runtime_fault_recover, outer);
    // Disarmed before outer goes out of scope; a later fault would otherwise jump into a dead
    // frame.
    runtime_fault_recover = nullptr;
}

TEST_F(ShaderRecordsGuestMemory, ImageBaseMustBeMappedGuestMemory) {
    EXPECT_TRUE(Info::IsImageBaseMapped(Mapped));
    // The last mapped byte still counts, and the next address does not.
    EXPECT_TRUE(Info::IsImageBaseMapped(Mapped + 2 * kPage - 1));
    EXPECT_FALSE(Info::IsImageBaseMapped(Unmapped));
    // Equal to Mapped in its low 40 bits, so a check that drops the higher bits would accept it.
    EXPECT_FALSE(Info::IsImageBaseMapped(Mapped + (1ULL << 40)));

    // The image rebuild checks its base the same way.
    std::array<u32, 16> ud{};
    std::array<u32, 4> code{};
    Info info{HwStage::Fragment, SwStage::Fragment, ShaderParams{ud, code, 1}};
    info.RefreshFlatBuf();
    ImageResource image{};
    // The descriptor holds the base in units of 256 bytes: Mapped >> 8 is 0x20000000, and the
    // check shifts it back.
    image.sharp_fetch.immediates = {static_cast<u32>(Mapped >> 8), 0x00a00000, 0, 0x90000FAC,
                                    0, 0, 0, 0};
    EXPECT_EQ(image.GetSharp(info).base_address.Value() << 8, Mapped);
    image.sharp_fetch.immediates[0] = static_cast<u32>(Unmapped >> 8);
    // An unmapped base yields a descriptor with base 0 instead of the address asked for.
    EXPECT_EQ(image.GetSharp(info).base_address.Value(), 0U) << "the null image";
}

} // namespace
} // namespace guest_memory_test
} // namespace Shader
