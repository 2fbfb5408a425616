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
#include "inactive_image_stage.h"
#include "shader_recompiler/info.h"

#include "clear_image_words.h"
#include "copy_view_words.h"
#include "load_image_words.h"
#include "store_image_words.h"

namespace Vulkan::Testing {
namespace compute_recognisers_test {
namespace {

constexpr u64 InactiveImageShader = 0xa7b66f58;
constexpr VAddr TableAt = GuestBase + 0x700000;
constexpr u32 TableBytes = 8192;
constexpr u32 Record = 2; // mode word at 2 * 1020 + 200

class ComputeRecognisers : public RasterizerDispatch {
protected:
    static Shader::Info Stage(u64 hash, u32 record, u32 table_bytes = TableBytes) {
        return InactiveImageStage(hash, TableAt, table_bytes, record);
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
        GcnRun::PutSharp(clear.user_data, 4, GcnRun::UintBuffer(ImageAt, 4, 512));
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
// carried out as an image copy when one group serves 256 bytes; with any other group count the
// program itself runs and writes each 32-bit word of the source plus 1. The images are 128 x 8
// texels of 8 bits (1024 bytes, four groups' worth), seen through 32-bit views; each row has
// images of its own. The source is one the GPU wrote (with the same bytes in guest memory, which
// the program reads), one only the CPU wrote, or one the CPU wrote again after its image was
// made: the copy takes the image's current content in every case.
TEST_F(ComputeRecognisers, ImageCopyThroughBufferViewsIsTakenForOneGroupPer256Bytes) {
    constexpr VAddr OutAt = GuestBase + 0x700000;
    const auto image_at = [](VAddr address) {
        VideoCore::Testing::Descriptor d;
        d.format = AmdGpu::DataFormat::Format8;
        d.number = AmdGpu::NumberFormat::Uint;
        d.width = 128;
        d.height = 8;
        d.pitch = 128;
        d.address = address;
        return VideoCore::Testing::MakeImage(d);
    };
    // The 8 x 8 texels at the origin.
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
    // The store program writes 3 * l + 1 at texel (l % 8, l / 8); the rest of the image holds a
    // pattern of its own, which `salt` changes.
    const auto source_bytes = [](u32 salt) {
        std::vector<u8> bytes(1024);
        for (u32 i = 0; i < 1024; ++i) {
            const u32 x = i % 128;
            const u32 y = i / 128;
            bytes[i] = static_cast<u8>(x < 8 && salt == 0 ? 3 * (y * 8 + x) + 1
                                                          : (7 * i + 13 * y + salt) & 0x7F);
        }
        return bytes;
    };
    // What a load sees of `bytes`; with `program`, the lowest byte of each word plus 1.
    const auto expected = [&](const std::vector<u8>& bytes, bool program) {
        std::vector<u32> texels(64);
        for (u32 l = 0; l < 64; ++l) {
            const u32 at = (l / 8) * 128 + l % 8;
            texels[l] = bytes[at] + (program && at % 4 == 0 ? 1 : 0);
        }
        return texels;
    };
    enum class Source { Gpu, Cpu, CpuAgain };
    struct Row {
        const char* name;
        u32 dim_x;
        Source source;
        bool taken;
    };
    const Row rows[] = {
        {"4 groups: taken", 4, Source::Gpu, true},
        {"5 groups: dispatched", 5, Source::Gpu, false},
        {"9 groups: dispatched", 9, Source::Gpu, false},
        {"source written by the CPU: taken", 4, Source::Cpu, true},
        {"source written again by the CPU: taken", 4, Source::CpuAgain, true},
    };
    VAddr at = GuestBase + 0x800000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const VAddr source_at = at;
        const VAddr destination_at = at + 0x40000;
        at += 0x100000;
        const AmdGpu::Image source = image_at(source_at);
        const AmdGpu::Image destination = image_at(destination_at);
        std::vector<u8> bytes = source_bytes(row.source == Source::Gpu ? 0 : 1);
        WriteBytes(source_at, bytes.data(), 1024);
        const std::vector<u8> zero(1024, 0);
        WriteBytes(destination_at, zero.data(), 1024);
        if (row.source == Source::Gpu) {
            GcnRun::ComputeProgram store;
            store.num_user_data = 8;
            std::memcpy(store.user_data.data(), &source, 32);
            PlaceProgram(
                {std::vector<u32>(std::begin(store_image_words), std::end(store_image_words)),
                 0x5703E});
            Submit(DispatchCommands(store, {{1, 1, 1}}));
        }
        // Both images cached.
        ASSERT_EQ(load(source), expected(bytes, false));
        ASSERT_EQ(load(destination), std::vector<u32>(64, 0));
        if (row.source == Source::CpuAgain) {
            bytes = source_bytes(2);
            WriteBytes(source_at, bytes.data(), 1024);
        }

        GcnRun::ComputeProgram copy;
        copy.num_user_data = 8;
        GcnRun::PutSharp(copy.user_data, 0, GcnRun::UintBuffer(source_at, 4, 256));
        GcnRun::PutSharp(copy.user_data, 4, GcnRun::UintBuffer(destination_at, 4, 256));
        PlaceProgram({std::vector<u32>(std::begin(copy_view_words), std::end(copy_view_words)),
                      0xC0B7});
        Submit(DispatchCommands(copy, {{row.dim_x, 1, 1}}));
        EXPECT_EQ(load(destination), expected(bytes, !row.taken));
    }
}

// An image clear through a buffer view over a depth image is left to the program: it writes the
// guest's value plus 1 over the whole range.
TEST_F(ComputeRecognisers, AnImageClearOverADepthImageIsDispatched) {
    constexpr VAddr DepthAt = GuestBase + 0x800000;
    constexpr VAddr ValueAt = GuestBase + 0x780000;
    constexpr u32 Value = 0xDE97;
    VideoCore::Testing::Descriptor d;
    d.format = AmdGpu::DataFormat::Format32;
    d.number = AmdGpu::NumberFormat::Float;
    d.width = 64;
    d.height = 8;
    d.pitch = 64; // 2048 bytes
    d.address = DepthAt;
    Shader::ImageResource depth_resource{};
    depth_resource.is_depth = true;
    VideoCore::TextureCache::ImageDesc desc{VideoCore::Testing::MakeImage(d), depth_resource};
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    const VideoCore::ImageId id = cache.FindImage(desc, false);
    ASSERT_TRUE(id);
    ASSERT_TRUE(cache.GetImage(id).info.props.is_depth);
    ASSERT_EQ(cache.GetImage(id).info.guest_size, 2048u);
    ASSERT_EQ(cache.GetImage(id).info.num_bits, 32u);

    const std::vector<u32> before(512, 0xAAAAAAAA);
    WriteBytes(DepthAt, before.data(), 2048);
    const std::array<u32, 4> value{Value, 0, 0, 0};
    WriteBytes(ValueAt, value.data(), sizeof(value));
    GcnRun::ComputeProgram clear;
    clear.num_user_data = 8;
    GcnRun::PutSharp(clear.user_data, 0, GcnRun::RawBuffer(ValueAt, 16));
    GcnRun::PutSharp(clear.user_data, 4, GcnRun::UintBuffer(DepthAt, 4, 512));
    PlaceProgram({std::vector<u32>(std::begin(clear_image_words), std::end(clear_image_words)),
                  0xC1EA2});
    Submit(DispatchCommands(clear, {{4, 1, 1}}));
    EXPECT_EQ(ReadWords(DepthAt, 512), std::vector<u32>(512, Value + 1));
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
        GcnRun::PutSharp(clear.user_data, 4, GcnRun::UintBuffer(MetaAt, 4, 512));
        PlaceProgram({words, 0xC1EA2});
        Submit(DispatchCommands(clear, {{4, 1, 1}}));

        EXPECT_EQ(ReadWords(MetaAt, 512), row.taken ? before : std::vector<u32>(512, 0x42));
        const auto entry = metas.Find(MetaAt);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->clear_mask == ~0u && entry->size == 2048, row.taken);
    }
}

} // namespace
} // namespace compute_recognisers_test
} // namespace Vulkan::Testing
