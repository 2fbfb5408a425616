// The inactive-image test of one guest compute shader: its mode word, read from a table in guest
// memory only while no side has changed it since the last upload, decides whether the image is
// bound. On the rasterizer of the dispatch tests, over a stage record built by hand.
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_fixture.h"
#include "gcn_runner.h"
#include "shader_recompiler/info.h"

namespace Vulkan::Testing {
namespace {

constexpr u64 InactiveImageShader = 0xa7b66f58;
constexpr VAddr TableAt = GuestBase + 0x700000;
constexpr u32 TableBytes = 8192;
constexpr u32 Record = 2; // mode word at 2 * 1020 + 200

class ComputeRecognisers : public RasterizerDispatch {
protected:
    // The shader's stage record: image 0 from user-data dwords 44..51, the table's V# from
    // dwords 16..19, the record number in dword 52.
    static Shader::Info Stage(u64 hash, u32 record, u32 table_bytes = TableBytes) {
        static const std::array<u32, Shader::NumShaderUserData> ud{};
        Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute,
                          Shader::ShaderParams{ud, {}, hash}};
        info.pgm_hash = hash;
        Shader::ImageResource image{};
        image.declared_binding_count = 1;
        image.sharp_fetch.load_mask = 0xFF;
        for (u16 i = 0; i < 8; ++i) {
            image.sharp_fetch.offsets[i] = 44 + i;
        }
        info.images.push_back(image);
        Shader::BufferResource table{};
        table.sharp_fetch.load_mask = 15;
        for (u16 i = 0; i < 4; ++i) {
            table.sharp_fetch.offsets[i] = 16 + i;
        }
        info.buffers.push_back(Shader::BufferResource{});
        info.buffers.push_back(table);
        info.flattened_ud_buf.assign(53, 0);
        const std::array<u32, 4> sharp = GcnRun::RawBuffer(TableAt, table_bytes);
        std::copy(sharp.begin(), sharp.end(), info.flattened_ud_buf.begin() + 16);
        info.flattened_ud_buf[52] = record;
        return info;
    }

    // Writes the mode word, then brings the table up to date on the GPU side (as a dispatch
    // that reads it would).
    void UploadMode(u32 mode) {
        WriteBytes(TableAt + Record * 1020 + 200, &mode, 4);
        const auto [buffer, offset] =
            rasterizer->GetBufferCache().ObtainBuffer(TableAt, TableBytes, false, false, true);
        ASSERT_NE(buffer, nullptr);
    }
};

TEST_F(ComputeRecognisers, ModeWordDecidesWhetherTheImageIsInactive) {
    const Shader::Info stage = Stage(InactiveImageShader, Record);
    UploadMode(3);
    EXPECT_FALSE(rasterizer->IsInactiveVardenneImage(stage, 0)) << "mode 3: active";
    UploadMode(0);
    EXPECT_TRUE(rasterizer->IsInactiveVardenneImage(stage, 0)) << "mode 0: inactive";
    EXPECT_FALSE(rasterizer->IsInactiveVardenneImage(stage, 1)) << "only image 0";
    EXPECT_FALSE(rasterizer->IsInactiveVardenneImage(Stage(0xa7b66f59, Record), 0))
        << "another shader";
    // The mode word's record past the table's bytes.
    EXPECT_FALSE(rasterizer->IsInactiveVardenneImage(Stage(InactiveImageShader, 8), 0));
    EXPECT_FALSE(rasterizer->IsInactiveVardenneImage(
        Stage(InactiveImageShader, Record, Record * 1020 + 203), 0));
    EXPECT_TRUE(rasterizer->IsInactiveVardenneImage(
        Stage(InactiveImageShader, Record, Record * 1020 + 204), 0));
    // Written by the CPU since the upload: no mode can be read, the image stays active.
    const u32 zero = 0;
    WriteBytes(TableAt + Record * 1020 + 200, &zero, 4);
    EXPECT_FALSE(rasterizer->IsInactiveVardenneImage(stage, 0)) << "CPU-written page";
}

} // namespace
} // namespace Vulkan::Testing
