// Texture binding on the road of a dispatch: compute programs that load, sample and store guest
// images (T#s and S#s in user data) over linear and tiled guest memory, through the real
// rasterizer and texture cache, checked against point sampling on the CPU; the descriptor
// cache's memo, rejected descriptors and samplers, and the layouts of the bindings.
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dispatch_fixture.h"
#include "gcn_runner.h"
#include "guest_descriptor.h"
#include "reference_tiler.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_prepared.h"
#include "video_core/texture_cache/image_info.h"

#include "load_image_words.h"
#include "sample_image_words.h"
#include "store_image_words.h"

namespace Vulkan::Testing {
namespace {

using VideoCore::Testing::Descriptor;

constexpr VAddr ImageAt = GuestBase + 0x800000;
constexpr VAddr OutAt = GuestBase + 0x900000;

std::vector<u32> Words(std::span<const unsigned int> words) {
    return {words.begin(), words.end()};
}

// 8 x 8 texels of 32 bits: texel (x, y) = y * 8 + x scaled, in a linear layout of pitch 64.
Descriptor Image8x8(AmdGpu::NumberFormat number, AmdGpu::TileMode tile_mode, VAddr address) {
    Descriptor d;
    d.format = AmdGpu::DataFormat::Format32;
    d.number = number;
    d.width = 8;
    d.height = 8;
    d.pitch = tile_mode == AmdGpu::TileMode::DisplayLinearAligned ? 64 : 8;
    d.tile_mode = tile_mode;
    d.address = address;
    return d;
}

std::vector<u32> Texels(u32 (*value)(u32 x, u32 y)) {
    std::vector<u32> texels(64);
    for (u32 y = 0; y < 8; ++y) {
        for (u32 x = 0; x < 8; ++x) {
            texels[y * 8 + x] = value(x, y);
        }
    }
    return texels;
}

class RasterizerTextures : public RasterizerDispatch {
protected:
    // Places the 8 x 8 texels at the descriptor's address in its layout: linear rows of its
    // pitch, or tiled by the reference tiler.
    static void PlaceImage(const Descriptor& d, const std::vector<u32>& texels) {
        if (d.tile_mode == AmdGpu::TileMode::DisplayLinearAligned) {
            for (u32 y = 0; y < d.height; ++y) {
                WriteBytes(d.address + u64{y} * d.pitch * 4, texels.data() + y * d.width,
                           d.width * 4);
            }
            return;
        }
        TilingReference::Surface surface = TilingReference::MakeSurface(d.tile_mode, 32);
        TilingReference::AddLevel(surface, d.width, d.height, 1);
        std::vector<u8> tiled(TilingReference::SurfaceBytes(surface));
        TilingReference::Tile(
            surface, {reinterpret_cast<const u8*>(texels.data()), texels.size() * 4}, tiled);
        WriteBytes(d.address, tiled.data(), tiled.size());
    }

    static void PutSharp(GcnRun::ComputeProgram& program, u32 reg, const void* sharp, u32 dwords) {
        std::memcpy(program.user_data.data() + reg, sharp, dwords * 4);
    }

    // The V# of 256 bytes of output at OutAt, at register `reg`.
    static void PutOutput(GcnRun::ComputeProgram& program, u32 reg) {
        const auto& raw = GcnCorpus::Find("exact_math").make(64, 256).program.user_data;
        program.user_data[reg] = static_cast<u32>(OutAt);
        program.user_data[reg + 1] = (raw[5] & ~0xFFu) | static_cast<u32>((OutAt >> 32) & 0xFF);
        program.user_data[reg + 2] = 256;
        program.user_data[reg + 3] = raw[7];
    }

    // Runs `code` (hash `hash`) `times` in one submission and reads the 64 output words.
    std::vector<u32> Dispatch(const std::vector<u32>& code, u64 hash,
                              const GcnRun::ComputeProgram& program, u32 times = 1) {
        const std::vector<u32> unset(64, 0xFFFFFFFF);
        WriteBytes(OutAt, unset.data(), 256);
        PlaceProgram({code, hash});
        Submit(DispatchCommands(program, std::vector<std::array<u32, 3>>(times, {1, 1, 1})));
        return ReadWords(OutAt, 64);
    }

    // load_image over the descriptor; the output V# at s[8:11].
    std::vector<u32> Load(const AmdGpu::Image& sharp, u32 times = 1, u64 hash = 0x10AD) {
        GcnRun::ComputeProgram program;
        program.num_user_data = 12;
        PutSharp(program, 0, &sharp, 8);
        PutOutput(program, 8);
        return Dispatch(Words(load_image_words), hash, program, times);
    }

    std::vector<u32> Sample(const AmdGpu::Image& image, const AmdGpu::Sampler& sampler,
                            u32 times = 1) {
        GcnRun::ComputeProgram program;
        program.num_user_data = 16;
        PutSharp(program, 0, &image, 8);
        PutSharp(program, 8, &sampler, 4);
        PutOutput(program, 12);
        return Dispatch(Words(sample_image_words), 0x5A3F, program, times);
    }

    // The writes of the last binding of the given type.
    std::vector<vk::WriteDescriptorSet> WritesOf(vk::DescriptorType type) const {
        std::vector<vk::WriteDescriptorSet> found;
        const DescriptorWrites& writes = rasterizer->SetWrites();
        for (u32 i = 0; i < rasterizer->SetWriteCount(); ++i) {
            if (writes[i].descriptorType == type) {
                found.push_back(writes[i]);
            }
        }
        return found;
    }
};

TEST_F(RasterizerTextures, LoadsLinearAndTiledImagesAsTheCpuReadsThem) {
    const std::vector<u32> texels = Texels([](u32 x, u32 y) { return 0x01000000u * y + x * 3 + 7; });
    struct Row {
        const char* name;
        AmdGpu::TileMode tile_mode;
        VAddr address;
    };
    for (const Row& row : {Row{"linear", AmdGpu::TileMode::DisplayLinearAligned, ImageAt},
                           Row{"1D tiled", AmdGpu::TileMode::Thin1DThin, ImageAt + 0x10000}}) {
        SCOPED_TRACE(row.name);
        const Descriptor d = Image8x8(AmdGpu::NumberFormat::Uint, row.tile_mode, row.address);
        PlaceImage(d, texels);
        EXPECT_EQ(Load(VideoCore::Testing::MakeImage(d)), texels);

        // One sampled image, read-only: a sampled-image write in the read-only layout.
        const auto sampled = WritesOf(vk::DescriptorType::eSampledImage);
        ASSERT_EQ(sampled.size(), 1u);
        EXPECT_EQ(sampled[0].descriptorCount, 1u);
        EXPECT_NE(sampled[0].pImageInfo->imageView, vk::ImageView{});
        EXPECT_EQ(sampled[0].pImageInfo->imageLayout, vk::ImageLayout::eShaderReadOnlyOptimal);
        EXPECT_EQ(sampled[0].dstBinding, 1u) << "after the output buffer";
    }
}

// Compute pipelines never fork to the texture bind helper, running or not.
TEST_F(RasterizerTextures, DispatchesBindTheirTexturesSerially) {
    const Descriptor d =
        Image8x8(AmdGpu::NumberFormat::Uint, AmdGpu::TileMode::DisplayLinearAligned, ImageAt);
    const std::vector<u32> texels = Texels([](u32 x, u32 y) { return 5 * x + y; });
    PlaceImage(d, texels);
    EXPECT_EQ(rasterizer->GetBindHelper().Available(), Rasterizer::BindHelperWanted());
    EXPECT_EQ(Load(VideoCore::Testing::MakeImage(d), 2), texels);
    const Rasterizer::HelperCounts counts = rasterizer->HelperStats();
    EXPECT_EQ(counts.serial, 2u);
    EXPECT_EQ(counts.full, 0u);
    EXPECT_EQ(counts.partial, 0u);
    EXPECT_FALSE(rasterizer->GetBindHelper().Active());
}

// With VARDENNE_WARN_META_TEXTURE (the helper run sets it), a texture at the start of a
// registered metadata surface is reported, and still bound.
TEST_F(RasterizerTextures, ATextureOverMetadataIsReportedWhenAskedFor) {
    const bool asked = std::getenv("VARDENNE_WARN_META_TEXTURE") != nullptr;
    const Descriptor d =
        Image8x8(AmdGpu::NumberFormat::Uint, AmdGpu::TileMode::DisplayLinearAligned, ImageAt);
    const std::vector<u32> texels = Texels([](u32 x, u32 y) { return x + 100 * y; });
    PlaceImage(d, texels);
    rasterizer->GetTextureCache().GetSurfaceMetadata().Register(
        ImageAt, 1, VideoCore::SurfaceMetadata::Type::CMask, 0, 1, false);
    EXPECT_EQ(Load(VideoCore::Testing::MakeImage(d)), texels);
    // A descriptor a page further on is not at the surface's start.
    Descriptor later = d;
    later.address = ImageAt + 0x1000;
    PlaceImage(later, texels);
    EXPECT_EQ(Load(VideoCore::Testing::MakeImage(later)), texels);
    EXPECT_EQ(CountLines(TakeLog(), "Unexpected metadata read by a shader (texture)"),
              asked ? 1u : 0u);
}

TEST_F(RasterizerTextures, StoredTexelsAreWhatTheNextDispatchLoads) {
    const Descriptor d =
        Image8x8(AmdGpu::NumberFormat::Uint, AmdGpu::TileMode::DisplayLinearAligned, ImageAt);
    PlaceImage(d, std::vector<u32>(64, 0));
    const AmdGpu::Image sharp = VideoCore::Testing::MakeImage(d);
    GcnRun::ComputeProgram store;
    store.num_user_data = 8;
    PutSharp(store, 0, &sharp, 8);
    PlaceProgram({Words(store_image_words), 0x5703E});
    Submit(DispatchCommands(store, {{1, 1, 1}}));

    const auto storage = WritesOf(vk::DescriptorType::eStorageImage);
    ASSERT_EQ(storage.size(), 1u);
    EXPECT_EQ(storage[0].pImageInfo->imageLayout, vk::ImageLayout::eGeneral);
    EXPECT_TRUE(WritesOf(vk::DescriptorType::eSampledImage).empty());

    std::vector<u32> expected(64);
    for (u32 l = 0; l < 64; ++l) {
        expected[l] = 3 * l + 1;
    }
    EXPECT_EQ(Load(sharp), expected);
}

TEST_F(RasterizerTextures, SamplesFloatTexelsAtTheirCentres) {
    const std::vector<u32> texels = Texels([](u32 x, u32 y) {
        const float value = 0.25f * static_cast<float>(y * 8 + x) - 3.0f;
        u32 bits;
        std::memcpy(&bits, &value, 4);
        return bits;
    });
    const Descriptor d =
        Image8x8(AmdGpu::NumberFormat::Float, AmdGpu::TileMode::Thin1DThin, ImageAt + 0x20000);
    PlaceImage(d, texels);
    const AmdGpu::Sampler point = VideoCore::Testing::PointSampler(AmdGpu::ClampMode::ClampLastTexel);
    EXPECT_EQ(Sample(VideoCore::Testing::MakeImage(d), point), texels);
    const auto samplers = WritesOf(vk::DescriptorType::eSampler);
    ASSERT_EQ(samplers.size(), 1u);
    EXPECT_NE(samplers[0].pImageInfo->sampler, vk::Sampler{});
    EXPECT_EQ(samplers[0].dstBinding, 2u) << "after the output buffer and the image";
}

// An unchanged descriptor is described once and finds its image through the entry's memo.
TEST_F(RasterizerTextures, ARepeatedDescriptorIsServedByItsCacheEntry) {
    const Descriptor d =
        Image8x8(AmdGpu::NumberFormat::Uint, AmdGpu::TileMode::DisplayLinearAligned, ImageAt);
    const std::vector<u32> texels = Texels([](u32 x, u32 y) { return x ^ (y << 8); });
    PlaceImage(d, texels);
    // In one submission: described once, found twice (the image is registered by the first
    // lookup), then served by the entry's memo.
    EXPECT_EQ(Load(VideoCore::Testing::MakeImage(d), 6), texels);
    EXPECT_EQ(rasterizer->ImageDescRebuilds(), 1u);
    EXPECT_EQ(rasterizer->ImageMemoHits(), 4u);

    // The entry outlives the submission: no rebuild; its memo serves at least the last four
    // bindings (all six when the collector kept the image).
    EXPECT_EQ(Load(VideoCore::Testing::MakeImage(d), 6), texels);
    EXPECT_EQ(rasterizer->ImageDescRebuilds(), 1u);
    EXPECT_GE(rasterizer->ImageMemoHits(), 8u);
    EXPECT_LE(rasterizer->ImageMemoHits(), 10u);

    // Another descriptor is another entry.
    Descriptor other = d;
    other.address = ImageAt + 0x40000;
    PlaceImage(other, texels);
    EXPECT_EQ(Load(VideoCore::Testing::MakeImage(other)), texels);
    EXPECT_EQ(rasterizer->ImageDescRebuilds(), 2u);
}

// One program over a Uint texture, then over a Sint one: the signedness of the sampled type is
// part of the module, so the second dispatch takes another permutation (a shared one would read
// a signed view through an unsigned type, which the validation watch reports).
TEST_F(RasterizerTextures, UintThenSintTexturesTakeTheirOwnPermutations) {
    const std::vector<u32> texels =
        Texels([](u32 x, u32 y) { return 0u - (y * 8 + x) * 0x01010101u - 1u; });
    const Descriptor unsigned_d =
        Image8x8(AmdGpu::NumberFormat::Uint, AmdGpu::TileMode::DisplayLinearAligned, ImageAt);
    Descriptor signed_d = unsigned_d;
    signed_d.number = AmdGpu::NumberFormat::Sint;
    signed_d.address = ImageAt + 0x40000;
    PlaceImage(unsigned_d, texels);
    PlaceImage(signed_d, texels);
    EXPECT_EQ(Load(VideoCore::Testing::MakeImage(unsigned_d)), texels);
    EXPECT_EQ(Load(VideoCore::Testing::MakeImage(signed_d)), texels);
    // And back: the first permutation still serves the unsigned texture.
    EXPECT_EQ(Load(VideoCore::Testing::MakeImage(unsigned_d)), texels);
}

// Descriptors that cannot be bound read zero: with a warning when the guest got their formats or
// layer count wrong, silently for a null or unmapped descriptor.
TEST_F(RasterizerTextures, UnbindableDescriptorsReadZero) {
    const Descriptor good =
        Image8x8(AmdGpu::NumberFormat::Uint, AmdGpu::TileMode::DisplayLinearAligned, ImageAt);
    PlaceImage(good, std::vector<u32>(64, 0x77));

    AmdGpu::Image null_address = VideoCore::Testing::MakeImage(good);
    null_address.base_address.Assign(0);
    Descriptor far = good;
    far.address = GuestBase + GuestSize + 0x100000;
    AmdGpu::Image unnamed_number = VideoCore::Testing::MakeImage(good);
    unnamed_number.num_format.Assign(static_cast<AmdGpu::NumberFormat>(8));
    AmdGpu::Image unnamed_data = VideoCore::Testing::MakeImage(good);
    unnamed_data.data_format.Assign(static_cast<AmdGpu::DataFormat>(15));
    Descriptor cube = good;
    cube.type = AmdGpu::ImageType::Cube;
    cube.depth = 2048; // 2048 faces of six: 12288 layers
    Descriptor padded = cube;
    padded.pow2pad = true; // 16384

    struct Row {
        const char* name;
        AmdGpu::Image sharp;
        const char* line; // nullptr: no line
    };
    const Row rows[] = {
        {"address 0", null_address, nullptr},
        // Fetched from user data, an unmapped descriptor arrives as the null image.
        {"unmapped", VideoCore::Testing::MakeImage(far), nullptr},
        {"unnamed number format", unnamed_number, "Rejecting invalid T# address="},
        {"unnamed data format", unnamed_data, "Rejecting invalid T# address="},
        {"too many layers", VideoCore::Testing::MakeImage(cube),
         "Refusing an image binding with 12288 array layers"},
        {"too many padded layers", VideoCore::Testing::MakeImage(padded),
         "Refusing an image binding with 16384 array layers"},
    };
    u64 hash = 0x2E70;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Load(row.sharp, 1, ++hash), std::vector<u32>(64, 0));
        const auto sampled = WritesOf(vk::DescriptorType::eSampledImage);
        ASSERT_EQ(sampled.size(), 1u);
        EXPECT_EQ(sampled[0].pImageInfo->imageView, vk::ImageView{});
        EXPECT_TRUE(rasterizer->BoundImages().empty());
        const std::string text = TakeLog();
        if (row.line == nullptr) {
            EXPECT_EQ(CountLines(text, "T#"), 0u) << text;
        } else {
            EXPECT_EQ(CountLines(text, row.line), 1u) << text;
        }
    }

    // The layer refusal speaks for the first eight bindings of the process only.
    EXPECT_EQ(Load(VideoCore::Testing::MakeImage(cube), 9, ++hash), std::vector<u32>(64, 0));
    EXPECT_EQ(CountLines(TakeLog(), "Refusing an image binding"), 6u);
}

// Prepared stages (hand-made here) bind from their texture sets: a repeated bind hits, a
// registry change misses with cause 1, sixteen images are kept and seventeen never, a written
// image never, and two Infos with the same descriptors have two tags.
TEST_F(RasterizerTextures, PreparedStagesBindFromTheirTextureSets) {
    const Descriptor d =
        Image8x8(AmdGpu::NumberFormat::Uint, AmdGpu::TileMode::DisplayLinearAligned, ImageAt);
    const std::vector<u32> texels = Texels([](u32 x, u32 y) { return 9 * x + y; });
    PlaceImage(d, texels);
    const AmdGpu::Image sharp = VideoCore::Testing::MakeImage(d);
    ASSERT_EQ(Load(sharp), texels); // registers the image

    const std::array<u32, 16> no_user_data{};
    const auto make_info = [&](u32 images, bool written) {
        auto info = std::make_unique<Shader::Info>(
            Shader::HwStage::Compute, Shader::SwStage::Compute,
            Shader::ShaderParams{no_user_data, std::span<const u32>{}, 0x5E7});
        for (u32 i = 0; i < images; ++i) {
            info->images.push_back(Shader::ImageResource{});
        }
        info->images[0].is_written = written;
        return info;
    };
    std::vector<AmdGpu::Image> sharps(17, sharp);
    std::vector<u64> hashes(17, Rasterizer::ImageSharpHash(sharp, Shader::ImageResource{}));
    const auto bind = [&](const Shader::Info& info) {
        const u32 images = static_cast<u32>(info.images.size());
        PreparedStage prepared{};
        prepared.info = &info;
        prepared.image_sharps = sharps.data();
        prepared.image_hashes = hashes.data();
        prepared.num_images = images;
        rasterizer->StartBindingForTest(images);
        Shader::Backend::Bindings binding{};
        u32 write_index = 0;
        bool barrier = false;
        ASSERT_TRUE(rasterizer->BindTextures(info, &prepared, binding, write_index, barrier,
                                             false));
        EXPECT_EQ(write_index, images);
        EXPECT_EQ(binding.unified, images);
        for (u32 i = 0; i < images; ++i) {
            EXPECT_NE(rasterizer->ImageInfos()[i].imageView, vk::ImageView{}) << i;
        }
        rasterizer->ResetBindings(true);
    };
    const auto stats = [&] { return rasterizer->TextureSetStats(); };

    const auto one = make_info(1, false);
    bind(*one);
    EXPECT_EQ(stats().misses, 1u);
    EXPECT_EQ(stats().why[0], 1u) << "an empty set holds another tag";
    bind(*one);
    EXPECT_EQ(stats().hits, 1u);

    // Another image registered: the next bind misses with cause 1, the one after hits.
    Descriptor other = d;
    other.address = ImageAt + 0x40000;
    PlaceImage(other, texels);
    ASSERT_EQ(Load(VideoCore::Testing::MakeImage(other)), texels);
    bind(*one);
    EXPECT_EQ(stats().why[1], 1u);
    bind(*one);
    EXPECT_EQ(stats().hits, 2u);

    // Two Infos with the same descriptors: the second has its own tag.
    const auto twin = make_info(1, false);
    bind(*twin);
    EXPECT_EQ(stats().why[0], 2u);
    bind(*twin);
    EXPECT_EQ(stats().hits, 3u);

    const auto sixteen = make_info(16, false);
    bind(*sixteen);
    bind(*sixteen);
    EXPECT_EQ(stats().hits, 4u);

    const Rasterizer::TextureSetCounts before = stats();
    for (const auto& info : {make_info(17, false), make_info(1, true)}) {
        bind(*info);
        bind(*info);
    }
    EXPECT_EQ(stats().hits, before.hits);
    EXPECT_EQ(stats().misses, before.misses) << "not eligible: no set looked up";
}

// A dynamically indexed mip chain takes one binding per level, each a view of its own level.
TEST_F(RasterizerTextures, DynamicallyIndexedLevelsTakeOneBindingEach) {
    Descriptor d = Image8x8(AmdGpu::NumberFormat::Uint, AmdGpu::TileMode::DisplayLinearAligned,
                            ImageAt + 0x100000);
    d.width = d.height = d.pitch = 64;
    d.last_level = 5;
    d.base_level = 2;
    std::array<AmdGpu::Image, 1> sharps{VideoCore::Testing::MakeImage(d)};
    const std::array<u32, 16> no_user_data{};
    Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute,
                      Shader::ShaderParams{no_user_data, std::span<const u32>{}, 0xD1}};
    Shader::ImageResource res{};
    res.mip_fallback_mode = Shader::MipStorageFallbackMode::DynamicIndex;
    info.images.push_back(res);
    std::array<u64, 1> hashes{Rasterizer::ImageSharpHash(sharps[0], res)};
    PreparedStage prepared{};
    prepared.info = &info;
    prepared.image_sharps = sharps.data();
    prepared.image_hashes = hashes.data();
    prepared.num_images = 1;

    rasterizer->StartBindingForTest(1);
    Shader::Backend::Bindings binding{};
    u32 write_index = 0;
    bool barrier = false;
    ASSERT_TRUE(rasterizer->BindTextures(info, &prepared, binding, write_index, barrier, false));
    EXPECT_EQ(write_index, 1u);
    EXPECT_EQ(binding.unified, 4u);
    EXPECT_EQ(rasterizer->SetWrites()[0].descriptorCount, 4u);
    ASSERT_EQ(rasterizer->ImageInfos().size(), 4u);
    std::set<VkImageView> views;
    for (const vk::DescriptorImageInfo& image : rasterizer->ImageInfos()) {
        EXPECT_NE(image.imageView, vk::ImageView{});
        views.insert(static_cast<VkImageView>(image.imageView));
    }
    EXPECT_EQ(views.size(), 4u) << "levels 2, 3, 4 and 5 each have their view";
    EXPECT_EQ(rasterizer->TextureSetStats().misses, 0u) << "mip fallbacks never use a set";
    rasterizer->ResetBindings(true);
}

// One guest compute shader switches its image off through a mode word in a table of guest
// memory: while the word is not 3 the image is bound as nothing (no view, reads zero); at 3 it is
// bound as any other image.
TEST_F(RasterizerTextures, AnImageSwitchedOffByItsModeWordIsBoundAsNothing) {
    constexpr VAddr TableAt = GuestBase + 0x700000;
    constexpr u32 TableBytes = 4096;
    constexpr u32 Record = 1; // mode word at 1 * 1020 + 200
    const Descriptor d =
        Image8x8(AmdGpu::NumberFormat::Uint, AmdGpu::TileMode::DisplayLinearAligned, ImageAt);
    PlaceImage(d, std::vector<u32>(64, 0x55));
    std::array<AmdGpu::Image, 1> sharps{VideoCore::Testing::MakeImage(d)};

    // The shader's stage record: image 0 from user-data dwords 44..51, the table's V# in
    // dwords 16..19 as buffer 1, the record number in dword 52.
    const std::array<u32, Shader::NumShaderUserData> ud{};
    const auto make_info = [&](u64 hash) {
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
        const std::array<u32, 4> v = GcnRun::RawBuffer(TableAt, TableBytes);
        std::copy(v.begin(), v.end(), info.flattened_ud_buf.begin() + 16);
        std::memcpy(info.flattened_ud_buf.data() + 44, sharps.data(), 32);
        info.flattened_ud_buf[52] = Record;
        return info;
    };
    const auto set_mode = [&](u32 mode) {
        WriteBytes(TableAt + Record * 1020 + 200, &mode, 4);
        // Brought up to date on the GPU side, as a dispatch that reads the table would.
        const auto [buffer, offset] =
            rasterizer->GetBufferCache().ObtainBuffer(TableAt, TableBytes, false, false, true);
        ASSERT_NE(buffer, nullptr);
    };
    // Binds the stage's image; the view it got.
    const auto bind = [&](const Shader::Info& info) {
        std::array<u64, 1> hashes{Rasterizer::ImageSharpHash(sharps[0], info.images[0])};
        PreparedStage prepared{};
        prepared.info = &info;
        prepared.image_sharps = sharps.data();
        prepared.image_hashes = hashes.data();
        prepared.num_images = 1;
        rasterizer->StartBindingForTest(1);
        Shader::Backend::Bindings binding{};
        u32 write_index = 0;
        bool barrier = false;
        EXPECT_TRUE(rasterizer->BindTextures(info, &prepared, binding, write_index, barrier,
                                             false));
        EXPECT_EQ(write_index, 1u);
        EXPECT_EQ(binding.unified, 1u);
        EXPECT_EQ(rasterizer->ImageInfos().size(), 1u);
        const vk::ImageView view = rasterizer->ImageInfos().empty()
                                       ? vk::ImageView{}
                                       : rasterizer->ImageInfos()[0].imageView;
        const bool bound = !rasterizer->BoundImages().empty();
        EXPECT_EQ(bound, view != vk::ImageView{});
        rasterizer->ResetBindings(true);
        return view;
    };

    const Shader::Info vardenne = make_info(0xa7b66f58);
    const Shader::Info other = make_info(0xa7b66f59);
    struct Row {
        u32 mode;
        bool vardenne_bound;
    };
    for (const Row row : {Row{0, false}, Row{3, true}, Row{7, false}, Row{3, true}}) {
        SCOPED_TRACE(fmt::format("mode {}", row.mode));
        set_mode(row.mode);
        const Rasterizer::TextureSetCounts before = rasterizer->TextureSetStats();
        EXPECT_EQ(bind(vardenne) != vk::ImageView{}, row.vardenne_bound);
        EXPECT_EQ(rasterizer->TextureSetStats().hits, before.hits) << "never bound from a set";
        EXPECT_EQ(rasterizer->TextureSetStats().misses, before.misses) << "no set looked up";
        EXPECT_NE(bind(other), vk::ImageView{}) << "another shader's image is always bound";
    }
}

// More image bindings than a draw's lists hold drop the work with one error per shader.
TEST_F(RasterizerTextures, MoreBindingsThanTheListsHoldDropTheWork) {
    const Descriptor d =
        Image8x8(AmdGpu::NumberFormat::Uint, AmdGpu::TileMode::DisplayLinearAligned, ImageAt);
    std::array<AmdGpu::Image, 2> sharps{VideoCore::Testing::MakeImage(d),
                                        VideoCore::Testing::MakeImage(d)};
    const std::array<u32, 16> no_user_data{};
    Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute,
                      Shader::ShaderParams{no_user_data, std::span<const u32>{}, 0xB16}};
    Shader::ImageResource res{};
    res.declared_binding_count = 40; // two of them: 80 bindings
    info.images.push_back(res);
    info.images.push_back(res);
    std::array<u64, 2> hashes{1, 2};
    PreparedStage prepared{};
    prepared.info = &info;
    prepared.image_sharps = sharps.data();
    prepared.image_hashes = hashes.data();
    prepared.num_images = 2;
    for (int i = 0; i < 2; ++i) {
        rasterizer->StartBindingForTest(2);
        Shader::Backend::Bindings binding{};
        u32 write_index = 0;
        bool barrier = false;
        EXPECT_FALSE(
            rasterizer->BindTextures(info, &prepared, binding, write_index, barrier, false));
        EXPECT_LE(rasterizer->ImageInfos().size(), Rasterizer::MaxImages);
        rasterizer->ResetBindings(true);
    }
    // The image the first resource found is not left marked as bound.
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    VideoCore::TextureCache::ImageDesc desc{sharps[0], res};
    const VideoCore::ImageId id = cache.FindImage(desc);
    ASSERT_TRUE(id);
    EXPECT_EQ(cache.GetImage(id).binding.is_bound, 0u);
    EXPECT_EQ(CountLines(TakeLog(), "Shader 0xb16 needs more image bindings than a binding "
                                    "holds; dropped"),
              1u);
}

TEST_F(RasterizerTextures, InvalidSamplersBindTheDefaultSamplerAndWarnFourTimes) {
    const std::vector<u32> texels = Texels([](u32 x, u32 y) {
        const float value = static_cast<float>(x + 10 * y);
        u32 bits;
        std::memcpy(&bits, &value, 4);
        return bits;
    });
    const Descriptor d =
        Image8x8(AmdGpu::NumberFormat::Float, AmdGpu::TileMode::DisplayLinearAligned, ImageAt);
    PlaceImage(d, texels);
    AmdGpu::Sampler bad = VideoCore::Testing::PointSampler(AmdGpu::ClampMode::Wrap);
    bad.filter_mode.Assign(3);
    // The default sampler samples texel centres exactly.
    EXPECT_EQ(Sample(VideoCore::Testing::MakeImage(d), bad, 5), texels);
    const std::string text = TakeLog();
    EXPECT_EQ(CountLines(text, "Rejecting an invalid sampler: max_aniso=0, filter_mode=3"), 4u)
        << text;
}

} // namespace
} // namespace Vulkan::Testing
