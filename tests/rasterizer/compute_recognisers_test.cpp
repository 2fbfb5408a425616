// The inactive-image test of one guest compute shader: its mode word, read from a table in guest
// memory only while no side has changed it since the last upload, decides whether the image is
// bound. On the rasterizer of the dispatch tests, over a stage record built by hand.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_fixture.h"
#include "gcn_runner.h"
#include "guest_descriptor.h"
#include "shader_recompiler/info.h"

#include "clear_image_words.h"
#include "copy_view_words.h"
#include "load_image_words.h"
#include "store_image_words.h"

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

// An image clear through a buffer view over a whole 32-bit image is carried out as a clear with
// the guest's 16-byte value; the program itself would write value + 1, which is what a dispatch
// that was not recognised leaves.
TEST_F(ComputeRecognisers, ImageClearThroughABufferViewIsTakenWhenItCoversTheImage) {
    constexpr VAddr ImageAt = GuestBase + 0x800000;
    constexpr VAddr ValueAt = GuestBase + 0x780000;
    constexpr VAddr OutAt = GuestBase + 0x900000;
    constexpr u32 Value = 0xC1EA0;
    VideoCore::Testing::Descriptor d;
    d.format = AmdGpu::DataFormat::Format32;
    d.number = AmdGpu::NumberFormat::Uint;
    d.width = 64;
    d.height = 8;
    d.pitch = 64; // 2048 bytes
    d.address = ImageAt;
    const AmdGpu::Image image = VideoCore::Testing::MakeImage(d);
    const std::vector<u32> words(std::begin(clear_image_words), std::end(clear_image_words));

    struct Row {
        const char* name;
        u32 value_bytes;
        u32 dim_x;
        u32 expected;
    };
    const Row rows[] = {
        {"taken", 16, 4, Value},
        {"value buffer of 32 bytes", 32, 4, Value + 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::array<u32, 4> value{Value, 0, 0, 0};
        WriteBytes(ValueAt, value.data(), sizeof(value));
        // A stored image makes the texture cache hold it.
        GcnRun::ComputeProgram store;
        store.num_user_data = 8;
        std::memcpy(store.user_data.data(), &image, 32);
        PlaceProgram({std::vector<u32>(std::begin(store_image_words), std::end(store_image_words)),
                      0x5703E});
        Submit(DispatchCommands(store, {{1, 1, 1}}));

        GcnRun::ComputeProgram clear;
        clear.num_user_data = 8;
        GcnRun::PutSharp(clear.user_data, 0, GcnRun::RawBuffer(ValueAt, row.value_bytes));
        GcnRun::PutSharp(clear.user_data, 4,
                         GcnRun::TypedBuffer(ImageAt, 4, 512, AmdGpu::DataFormat::Format32,
                                             AmdGpu::NumberFormat::Uint));
        PlaceProgram({words, 0xC1EA2});
        Submit(DispatchCommands(clear, {{row.dim_x, 1, 1}}));

        // The 8 x 8 texels at the image's origin, loaded by a dispatch.
        GcnRun::ComputeProgram load;
        load.num_user_data = 12;
        std::memcpy(load.user_data.data(), &image, 32);
        GcnRun::PutSharp(load.user_data, 8, GcnRun::RawBuffer(OutAt, 256));
        PlaceProgram({std::vector<u32>(std::begin(load_image_words), std::end(load_image_words)),
                      0x10AD});
        Submit(DispatchCommands(load, {{1, 1, 1}}));
        EXPECT_EQ(ReadWords(OutAt, 64), std::vector<u32>(64, row.expected));
    }
}

// A copy between two formatted buffer views that each cover a whole image of equal layout is
// carried out as an image copy when one group serves 256 bytes; the program itself would write
// the source plus 1.
TEST_F(ComputeRecognisers, ImageCopyThroughBufferViewsIsTakenForOneGroupPer256Bytes) {
    constexpr VAddr SourceAt = GuestBase + 0x800000;
    constexpr VAddr DestinationAt = GuestBase + 0x880000;
    constexpr VAddr OutAt = GuestBase + 0x900000;
    const auto image_at = [](VAddr address) {
        VideoCore::Testing::Descriptor d;
        d.format = AmdGpu::DataFormat::Format32;
        d.number = AmdGpu::NumberFormat::Uint;
        d.width = 64;
        d.height = 8;
        d.pitch = 64; // 2048 bytes
        d.address = address;
        return VideoCore::Testing::MakeImage(d);
    };
    const AmdGpu::Image source = image_at(SourceAt);
    const AmdGpu::Image destination = image_at(DestinationAt);
    const auto load = [&](const AmdGpu::Image& image) {
        GcnRun::ComputeProgram program;
        program.num_user_data = 12;
        std::memcpy(program.user_data.data(), &image, 32);
        GcnRun::PutSharp(program.user_data, 8, GcnRun::RawBuffer(OutAt, 256));
        PlaceProgram({std::vector<u32>(std::begin(load_image_words), std::end(load_image_words)),
                      0x10AD});
        Submit(DispatchCommands(program, {{1, 1, 1}}));
        return ReadWords(OutAt, 64);
    };
    std::vector<u32> stored(64);
    for (u32 l = 0; l < 64; ++l) {
        stored[l] = 3 * l + 1;
    }
    struct Row {
        const char* name;
        u32 dim_x;
        bool taken;
    };
    const Row rows[] = {{"8 groups: taken", 8, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<u32> zero(512, 0);
        WriteBytes(DestinationAt, zero.data(), 2048);
        GcnRun::ComputeProgram store;
        store.num_user_data = 8;
        std::memcpy(store.user_data.data(), &source, 32);
        PlaceProgram({std::vector<u32>(std::begin(store_image_words), std::end(store_image_words)),
                      0x5703E});
        Submit(DispatchCommands(store, {{1, 1, 1}}));
        ASSERT_EQ(load(destination), std::vector<u32>(64, 0)); // the destination image, cached

        GcnRun::ComputeProgram copy;
        copy.num_user_data = 8;
        using AmdGpu::DataFormat, AmdGpu::NumberFormat;
        GcnRun::PutSharp(copy.user_data, 0,
                         GcnRun::TypedBuffer(SourceAt, 4, 512, DataFormat::Format32,
                                             NumberFormat::Uint));
        GcnRun::PutSharp(copy.user_data, 4,
                         GcnRun::TypedBuffer(DestinationAt, 4, 512, DataFormat::Format32,
                                             NumberFormat::Uint));
        PlaceProgram({std::vector<u32>(std::begin(copy_view_words), std::end(copy_view_words)),
                      0xC0B7});
        Submit(DispatchCommands(copy, {{row.dim_x, 1, 1}}));
        const std::vector<u32> result = load(destination);
        if (row.taken) {
            EXPECT_EQ(result, stored);
        } else {
            // The program's own writes: a value plus 1 everywhere, not the image's texels.
            EXPECT_NE(result, stored);
            EXPECT_TRUE(std::ranges::all_of(result, [](u32 w) { return w != 0; }));
        }
    }
}

// A dispatch whose only writes fill a whole known metadata surface marks it cleared and is not
// recorded; one that also reads a metadata surface is recorded.
TEST_F(ComputeRecognisers, MetadataClearIsTakenUnlessTheShaderReadsMetadata) {
    constexpr VAddr MetaAt = GuestBase + 0x800000;
    constexpr VAddr OtherMetaAt = GuestBase + 0x880000;
    constexpr VAddr ValueAt = GuestBase + 0x780000;
    VideoCore::SurfaceMetadata& metas = rasterizer->GetTextureCache().GetSurfaceMetadata();
    const std::vector<u32> words(std::begin(clear_image_words), std::end(clear_image_words));
    struct Row {
        const char* name;
        VAddr value_at;
        bool taken;
    };
    const Row rows[] = {{"taken", ValueAt, true}, {"reads metadata", OtherMetaAt, false}};
    u64 owner = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new owner each time: a fresh entry, not cleared.
        metas.Register(MetaAt, ++owner, VideoCore::SurfaceMetadata::Type::CMask, 0, 1, false);
        metas.Register(OtherMetaAt, 2, VideoCore::SurfaceMetadata::Type::CMask, 0, 1, false);
        const std::vector<u32> before(512, 0xAAAAAAAA);
        WriteBytes(MetaAt, before.data(), 2048);
        const std::array<u32, 4> value{0x41, 0, 0, 0};
        WriteBytes(row.value_at, value.data(), sizeof(value));

        GcnRun::ComputeProgram clear;
        clear.num_user_data = 8;
        GcnRun::PutSharp(clear.user_data, 0, GcnRun::RawBuffer(row.value_at, 16));
        GcnRun::PutSharp(clear.user_data, 4,
                         GcnRun::TypedBuffer(MetaAt, 4, 512, AmdGpu::DataFormat::Format32,
                                             AmdGpu::NumberFormat::Uint));
        PlaceProgram({words, 0xC1EA2});
        Submit(DispatchCommands(clear, {{4, 1, 1}}));

        EXPECT_EQ(ReadWords(MetaAt, 512), row.taken ? before : std::vector<u32>(512, 0x42));
        const auto entry = metas.Find(MetaAt);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->clear_mask == ~0u && entry->size == 2048, row.taken);
    }
}

} // namespace
} // namespace Vulkan::Testing
