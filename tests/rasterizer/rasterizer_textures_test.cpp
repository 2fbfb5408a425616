// Texture binding on the road of a dispatch: compute programs that load, sample and store guest
// images (T#s and S#s in user data) over linear and tiled guest memory, through the real
// rasterizer and texture cache, checked against point sampling on the CPU; the descriptor
// cache's memo, rejected descriptors and samplers, and the layouts of the bindings.
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dispatch_fixture.h"
#include "gcn_runner.h"
#include "guest_descriptor.h"
#include "inactive_image_stage.h"
#include "reference_tiler.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_prepared.h"
#include "video_core/texture_cache/image_info.h"

#include "copy_list_words.h"
#include "copy_view_words.h"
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

    // A stage of `images` sampled image resources, bound from hand-made prepared stages.
    static std::unique_ptr<Shader::Info> MakeStage(u32 images, u64 hash,
                                                   Shader::HwStage hw = Shader::HwStage::Compute,
                                                   Shader::SwStage sw = Shader::SwStage::Compute) {
        static const std::array<u32, Shader::NumShaderUserData> no_user_data{};
        auto info = std::make_unique<Shader::Info>(
            hw, sw, Shader::ShaderParams{no_user_data, std::span<const u32>{}, hash});
        info->pgm_hash = hash;
        for (u32 i = 0; i < images; ++i) {
            info->images.push_back(Shader::ImageResource{});
        }
        return info;
    }

    // The descriptors of a hand-made prepared stage and their hashes.
    struct Prepared {
        std::vector<AmdGpu::Image> sharps;
        std::vector<u64> hashes;
        PreparedStage stage{};

        Prepared(const Shader::Info& info, std::vector<AmdGpu::Image> images)
            : sharps{std::move(images)} {
            for (u32 i = 0; i < sharps.size(); ++i) {
                hashes.push_back(Rasterizer::ImageSharpHash(sharps[i], info.images[i]));
            }
            stage.info = &info;
            stage.image_sharps = sharps.data();
            stage.image_hashes = hashes.data();
            stage.num_images = static_cast<u32>(sharps.size());
        }
    };

    // Binds the stage's images on this thread from the start of a binding; the image infos.
    std::vector<vk::DescriptorImageInfo> BindStage(const Shader::Info& info,
                                                   const PreparedStage* prepared) {
        const u32 images = static_cast<u32>(info.images.size());
        rasterizer->StartBindingForTest(images);
        Shader::Backend::Bindings binding{};
        u32 write_index = 0;
        bool barrier = false;
        EXPECT_TRUE(
            rasterizer->BindTextures(info, prepared, binding, write_index, barrier, false));
        EXPECT_EQ(write_index, images);
        EXPECT_EQ(binding.unified, images);
        const std::span<const vk::DescriptorImageInfo> infos = rasterizer->ImageInfos();
        std::vector<vk::DescriptorImageInfo> result{infos.begin(), infos.end()};
        rasterizer->ResetBindings(true);
        return result;
    }

    // The shader whose image a mode word in a table of guest memory switches off.
    static constexpr VAddr TableAt = GuestBase + 0x700000;
    static constexpr u32 TableBytes = 4096;
    static constexpr u32 Record = 1; // mode word at 1 * 1020 + 200
    static Shader::Info ModeStage(u64 hash, const AmdGpu::Image& sharp) {
        return InactiveImageStage(hash, TableAt, TableBytes, Record, sharp);
    }
    // Writes the mode word and brings the table up to date on the GPU side, as a dispatch that
    // reads it would.
    void SetMode(u32 mode) {
        WriteBytes(TableAt + Record * 1020 + 200, &mode, 4);
        const auto [buffer, offset] =
            rasterizer->GetBufferCache().ObtainBuffer(TableAt, TableBytes, false, false, true);
        ASSERT_NE(buffer, nullptr);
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

// The helper is wanted only when VARDENNE_TEXTURE_HELPER begins with "1" (read at each call).
TEST(TextureBindHelperSwitch, OnlyALeadingOneAsksForTheHelper) {
    const char* saved = std::getenv("VARDENNE_TEXTURE_HELPER");
    const std::string kept = saved != nullptr ? saved : "";
    const struct {
        const char* value; // nullptr: unset
        bool wanted;
    } rows[] = {{nullptr, false}, {"", false}, {"0", false}, {"01", false},
                {"true", false},  {"1", true}, {"10", true}};
    for (const auto& row : rows) {
        if (row.value == nullptr) {
            unsetenv("VARDENNE_TEXTURE_HELPER");
        } else {
            setenv("VARDENNE_TEXTURE_HELPER", row.value, 1);
        }
        EXPECT_EQ(Rasterizer::BindHelperWanted(), row.wanted)
            << (row.value != nullptr ? row.value : "(unset)");
    }
    if (saved != nullptr) {
        setenv("VARDENNE_TEXTURE_HELPER", kept.c_str(), 1);
    } else {
        unsetenv("VARDENNE_TEXTURE_HELPER");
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

// GPU writes that cover an image from before its first byte (a level, a tile of a pool): a
// shader's buffer store, then a DMA copy over the stored bytes; the next load of the image reads
// what each wrote.
TEST_F(RasterizerTextures, GpuWritesThatCoverAnImageFromBeforeItsStartReachItsNextLoad) {
    const Descriptor d =
        Image8x8(AmdGpu::NumberFormat::Uint, AmdGpu::TileMode::DisplayLinearAligned, ImageAt);
    const AmdGpu::Image sharp = VideoCore::Testing::MakeImage(d);
    const std::vector<u32> initial = Texels([](u32 x, u32 y) { return 0x100 + y * 8 + x; });
    PlaceImage(d, initial);
    ASSERT_EQ(Load(sharp), initial);
    // The texels of an image of pitch 64 from the words `from` writes at ImageAt - 1 KiB on.
    const auto texels_of = [](const std::vector<u32>& from) {
        std::vector<u32> texels(64);
        for (u32 i = 0; i < 64; ++i) {
            texels[i] = from.at(256 + i / 8 * 64 + i % 8);
        }
        return texels;
    };

    // exact_math writes 4 KiB from 1 KiB before the image on.
    GcnCorpus::Case c = GcnCorpus::Find("exact_math").make(64, 256);
    MoveBuffer(c, 0, 0, GuestBase + 0xA00000);
    MoveBuffer(c, 1, 4, ImageAt - 1024);
    PlaceProgram(c.shader);
    PlaceData(c);
    Submit(DispatchCommands(c.program, {c.program.groups}));
    EXPECT_EQ(Load(sharp), texels_of(c.expected)) << "after the shader's store";

    // A DMA copy of 4 KiB over the same bytes, which the GPU holds.
    constexpr VAddr SourceAt = GuestBase + 0xB00000;
    std::vector<u32> source(1024);
    for (u32 i = 0; i < source.size(); ++i) {
        source[i] = 0xD0000000u | i;
    }
    WriteBytes(SourceAt, source.data(), source.size() * 4);
    const VAddr to = ImageAt - 1024;
    Submit(Packet(AmdGpu::PM4ItOpcode::DmaData,
                  {1u << 31, static_cast<u32>(SourceAt), static_cast<u32>(SourceAt >> 32),
                   static_cast<u32>(to), static_cast<u32>(to >> 32), 4096}));
    EXPECT_EQ(Load(sharp), texels_of(source)) << "after the DMA copy";
}

// A buffer view over memory that an image store wrote last reads what the store wrote, although
// guest memory still holds the older bytes: the image is written over the view's range in the
// guest's layout first. Raw and formatted views, linear and tiled images, and a view that read
// the memory once while the image was only a texture (the store then changes no registration).
TEST_F(RasterizerTextures, ABufferViewOverMemoryAnImageStoreWroteReadsTheStoredTexels) {
    constexpr VAddr ViewedAt = OutAt + 0x10000; // the words a view read
    constexpr VAddr ControlAt = OutAt + 0x20000;
    using AmdGpu::DataFormat, AmdGpu::NumberFormat, AmdGpu::TileMode;
    struct Row {
        const char* name;
        TileMode tile_mode;
        bool formatted; // read by buffer_load_format (plus 1) instead of buffer_load_dword
        bool read_before;
    };
    const Row rows[] = {
        {"linear, raw view", TileMode::DisplayLinearAligned, false, false},
        {"linear, formatted view", TileMode::DisplayLinearAligned, true, false},
        {"1D tiled, raw view", TileMode::Thin1DThin, false, false},
        {"linear, raw view read before the store", TileMode::DisplayLinearAligned, false, true},
    };
    std::vector<u32> stored(64);
    for (u32 l = 0; l < 64; ++l) {
        stored[l] = 3 * l + 1;
    }
    VAddr at = ImageAt;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Descriptor d = Image8x8(NumberFormat::Uint, row.tile_mode, at);
        at += 0x10000;
        // The guest words of the image's range holding `texels` (all other bytes zero).
        const auto guest_words = [&](const std::vector<u32>& texels) {
            if (row.tile_mode == TileMode::DisplayLinearAligned) {
                std::vector<u32> words(d.pitch * d.height, 0);
                for (u32 y = 0; y < d.height; ++y) {
                    std::copy_n(texels.begin() + y * d.width, d.width,
                                words.begin() + y * d.pitch);
                }
                return words;
            }
            TilingReference::Surface surface = TilingReference::MakeSurface(d.tile_mode, 32);
            TilingReference::AddLevel(surface, d.width, d.height, 1);
            std::vector<u32> words(TilingReference::SurfaceBytes(surface) / 4);
            TilingReference::Tile(
                surface, {reinterpret_cast<const u8*>(texels.data()), texels.size() * 4},
                {reinterpret_cast<u8*>(words.data()), words.size() * 4});
            return words;
        };
        const std::vector<u32> before =
            Texels([](u32 x, u32 y) { return 0xAAAA0000u | (y << 4) | x; });
        const std::vector<u32> before_words = guest_words(before);
        const u32 words = static_cast<u32>(before_words.size());
        WriteBytes(d.address, before_words.data(), words * 4);
        const AmdGpu::Image sharp = VideoCore::Testing::MakeImage(d);

        // The image's whole range through a view, as the program reads it.
        const auto view = [&]() {
            const std::vector<u32> unset(words, 0xFFFFFFFF);
            WriteBytes(ViewedAt, unset.data(), words * 4);
            GcnRun::ComputeProgram program;
            if (row.formatted) {
                program.num_user_data = 8;
                GcnRun::PutSharp(program.user_data, 0, GcnRun::UintBuffer(d.address, 4, words));
                GcnRun::PutSharp(program.user_data, 4, GcnRun::UintBuffer(ViewedAt, 4, words));
                PlaceProgram({Words(copy_view_words), 0xB0F1});
                Submit(DispatchCommands(program, {{words / 64, 1, 1}}));
            } else {
                const std::array<u32, 3> record{0, 0, words - 1};
                WriteBytes(ControlAt, record.data(), sizeof(record));
                program.num_user_data = 12;
                GcnRun::PutSharp(program.user_data, 0, GcnRun::UintBuffer(ControlAt, 12, 1));
                GcnRun::PutSharp(program.user_data, 4, GcnRun::UintBuffer(d.address, 4, words));
                GcnRun::PutSharp(program.user_data, 8, GcnRun::UintBuffer(ViewedAt, 4, words));
                PlaceProgram({Words(copy_list_words), 0xB0F2});
                Submit(DispatchCommands(program, {{1, 1, 1}}));
            }
            std::vector<u32> read = ReadWords(ViewedAt, words);
            if (row.formatted) {
                for (u32& word : read) {
                    --word;
                }
            }
            return read;
        };
        if (row.read_before) {
            ASSERT_EQ(Load(sharp), before); // the image, clean
            ASSERT_EQ(view(), before_words);
        }
        GcnRun::ComputeProgram store;
        store.num_user_data = 8;
        PutSharp(store, 0, &sharp, 8);
        PlaceProgram({Words(store_image_words), 0x5703E});
        Submit(DispatchCommands(store, {{1, 1, 1}}));
        EXPECT_EQ(view(), guest_words(stored));
    }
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
// image never, and two Infos with the same descriptors have two tags. A bind that registers an
// image leaves its set unfilled (cause 1 next time): its descriptor entries could not remember
// what it found.
TEST_F(RasterizerTextures, PreparedStagesBindFromTheirTextureSets) {
    const Descriptor d =
        Image8x8(AmdGpu::NumberFormat::Uint, AmdGpu::TileMode::DisplayLinearAligned, ImageAt);
    const std::vector<u32> texels = Texels([](u32 x, u32 y) { return 9 * x + y; });
    PlaceImage(d, texels);
    const AmdGpu::Image sharp = VideoCore::Testing::MakeImage(d);
    ASSERT_EQ(Load(sharp), texels); // registers the image

    const auto make_info = [&](u32 images, bool written) {
        auto info = MakeStage(images, 0x5E7);
        info->images[0].is_written = written;
        return info;
    };
    const auto bind = [&](const Shader::Info& info) {
        Prepared prepared{info, std::vector<AmdGpu::Image>(info.images.size(), sharp)};
        const std::vector<vk::DescriptorImageInfo> infos = BindStage(info, &prepared.stage);
        ASSERT_EQ(infos.size(), info.images.size());
        for (u32 i = 0; i < infos.size(); ++i) {
            EXPECT_NE(infos[i].imageView, vk::ImageView{}) << i;
        }
    };
    const auto stats = [&] { return rasterizer->TextureSetStats(); };

    // The stage's own description of the texture is another image than the load's.
    const auto one = make_info(1, false);
    const u64 generation = rasterizer->GetTextureCache().RegistryGeneration();
    bind(*one);
    ASSERT_NE(rasterizer->GetTextureCache().RegistryGeneration(), generation);
    EXPECT_EQ(stats().misses, 1u);
    EXPECT_EQ(stats().why[0], 1u) << "an empty set holds another tag";
    bind(*one);
    EXPECT_EQ(stats().why[1], 1u) << "tagged, not filled by the bind that registered";
    EXPECT_EQ(stats().hits, 0u);
    bind(*one);
    EXPECT_EQ(stats().hits, 1u);

    // Another image registered: the next bind misses with cause 1, the one after hits.
    Descriptor other = d;
    other.address = ImageAt + 0x40000;
    PlaceImage(other, texels);
    ASSERT_EQ(Load(VideoCore::Testing::MakeImage(other)), texels);
    bind(*one);
    EXPECT_EQ(stats().why[1], 2u);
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
    const auto info = MakeStage(1, 0xD1);
    info->images[0].mip_fallback_mode = Shader::MipStorageFallbackMode::DynamicIndex;
    Prepared prepared{*info, {VideoCore::Testing::MakeImage(d)}};

    rasterizer->StartBindingForTest(1);
    Shader::Backend::Bindings binding{};
    u32 write_index = 0;
    bool barrier = false;
    ASSERT_TRUE(
        rasterizer->BindTextures(*info, &prepared.stage, binding, write_index, barrier, false));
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
    const Descriptor d =
        Image8x8(AmdGpu::NumberFormat::Uint, AmdGpu::TileMode::DisplayLinearAligned, ImageAt);
    PlaceImage(d, std::vector<u32>(64, 0x55));
    const AmdGpu::Image sharp = VideoCore::Testing::MakeImage(d);
    // Binds the stage's image; the view it got.
    const auto bind = [&](const Shader::Info& info) {
        Prepared prepared{info, {sharp}};
        const std::vector<vk::DescriptorImageInfo> infos = BindStage(info, &prepared.stage);
        EXPECT_EQ(infos.size(), 1u);
        return infos.empty() ? vk::ImageView{} : infos[0].imageView;
    };

    const Shader::Info vardenne = ModeStage(Rasterizer::InactiveImageShader, sharp);
    const Shader::Info other = ModeStage(Rasterizer::InactiveImageShader + 1, sharp);
    struct Row {
        u32 mode;
        bool vardenne_bound;
    };
    for (const Row row : {Row{0, false}, Row{3, true}, Row{7, false}, Row{3, true}}) {
        SCOPED_TRACE(fmt::format("mode {}", row.mode));
        SetMode(row.mode);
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
    const auto info = MakeStage(2, 0xB16);
    for (Shader::ImageResource& res : info->images) {
        res.declared_binding_count = 40; // two of them: 80 bindings
    }
    const Shader::ImageResource res = info->images[0];
    const AmdGpu::Image sharp = VideoCore::Testing::MakeImage(d);
    Prepared prepared{*info, {sharp, sharp}};
    for (int i = 0; i < 2; ++i) {
        rasterizer->StartBindingForTest(2);
        Shader::Backend::Bindings binding{};
        u32 write_index = 0;
        bool barrier = false;
        EXPECT_FALSE(
            rasterizer->BindTextures(*info, &prepared.stage, binding, write_index, barrier, false));
        EXPECT_LE(rasterizer->ImageInfos().size(), Rasterizer::MaxImages);
        rasterizer->ResetBindings(true);
    }
    // The image the first resource found is not left marked as bound.
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    VideoCore::TextureCache::ImageDesc desc{prepared.sharps[0], res};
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

// A cube of two face sets binds twelve layers; padded to a power of two, sixteen.
TEST_F(RasterizerTextures, ACubeOfTwoFaceSetsBindsTwelveLayersOrSixteenPadded) {
    struct Row {
        bool pow2pad;
        u32 layers;
    };
    for (const Row row : {Row{false, 12}, Row{true, 16}}) {
        SCOPED_TRACE(row.layers);
        Descriptor d = Image8x8(AmdGpu::NumberFormat::Uint, AmdGpu::TileMode::DisplayLinearAligned,
                                ImageAt + (row.pow2pad ? 0x40000 : 0));
        d.type = AmdGpu::ImageType::Cube;
        d.depth = 2;
        d.pow2pad = row.pow2pad;
        const auto info = MakeStage(1, 0xC0BE);
        Prepared prepared{*info, {VideoCore::Testing::MakeImage(d)}};
        rasterizer->StartBindingForTest(1);
        Shader::Backend::Bindings binding{};
        u32 write_index = 0;
        bool barrier = false;
        ASSERT_TRUE(rasterizer->BindTextures(*info, &prepared.stage, binding, write_index,
                                             barrier, false));
        ASSERT_EQ(rasterizer->BoundImages().size(), 1u);
        EXPECT_NE(rasterizer->ImageInfos()[0].imageView, vk::ImageView{});
        const VideoCore::Image& image =
            rasterizer->GetTextureCache().GetImage(rasterizer->BoundImages()[0]);
        EXPECT_EQ(image.info.resources.layers, row.layers);
        rasterizer->ResetBindings(true);
    }
}

// A rejected descriptor binds nothing either way; an unmapped one makes its stage uncacheable in
// a texture set, while one whose number format has no name leaves the stage cacheable (it is
// rejected the same way every time).
TEST_F(RasterizerTextures, AnUnmappedDescriptorMakesItsStageUncacheableAnUnnamedFormatDoesNot) {
    const Descriptor good_d =
        Image8x8(AmdGpu::NumberFormat::Uint, AmdGpu::TileMode::DisplayLinearAligned, ImageAt);
    const std::vector<u32> texels = Texels([](u32 x, u32 y) { return 7 * x + y; });
    PlaceImage(good_d, texels);
    const AmdGpu::Image good = VideoCore::Testing::MakeImage(good_d);
    ASSERT_EQ(Load(good), texels); // registers the image
    Descriptor far = good_d;
    far.address = GuestBase + GuestSize + 0x100000;
    AmdGpu::Image unnamed_number = good;
    unnamed_number.num_format.Assign(static_cast<AmdGpu::NumberFormat>(8));

    struct Row {
        const char* name;
        AmdGpu::Image bad;
        u64 hash;
        bool cached;
    };
    const Row rows[] = {
        {"unmapped", VideoCore::Testing::MakeImage(far), 0x0A1, false},
        {"unnamed number format", unnamed_number, 0x0A2, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TakeLog();
        const auto info = MakeStage(2, row.hash);
        Prepared prepared{*info, {good, row.bad}};
        const Rasterizer::TextureSetCounts before = rasterizer->TextureSetStats();
        for (int i = 0; i < 3; ++i) {
            const std::vector<vk::DescriptorImageInfo> infos = BindStage(*info, &prepared.stage);
            ASSERT_EQ(infos.size(), 2u);
            EXPECT_NE(infos[0].imageView, vk::ImageView{});
            EXPECT_EQ(infos[1].imageView, vk::ImageView{});
        }
        const Rasterizer::TextureSetCounts after = rasterizer->TextureSetStats();
        EXPECT_EQ(after.hits - before.hits, row.cached ? 2u : 0u);
        EXPECT_EQ(after.misses - before.misses, row.cached ? 1u : 3u);
        // A hit binds from the set without looking at the descriptors again.
        EXPECT_EQ(CountLines(TakeLog(), "Rejecting invalid T# address="), row.cached ? 1u : 3u);
    }
}

// The helper's half of a draw's binding, fed with hand-made prepared stages: a fork binds the
// same images as the recording thread would; a stage whose images need no work goes to the
// helper, and from the first stage that does, the recording thread binds after the join. The
// same with texture sets off and on: a stage served by its set never looks at its descriptor
// entries, so a set may only be filled once the entries remember their images (the bind that
// registered them could not); otherwise the stage would keep hitting its set and never reach
// the helper.
TEST_F(RasterizerTextures, TheHelperBindsCleanStagesAndLeavesTheRestToTheRecordingThread) {
    if (!rasterizer->GetBindHelper().Available()) {
        GTEST_SKIP() << "runs with VARDENNE_TEXTURE_HELPER=1";
    }
    struct Row {
        const char* name;
        u64 disabled;
        VAddr images_at; // fresh images and descriptor entries for each row
    };
    const Row rows[] = {
        {"texture sets off", Ps4Toggle::TextureSetMemo, ImageAt},
        {"texture sets on", 0, ImageAt + 0x200000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        runtime_disabled_optimizations.store(row.disabled);
        std::vector<Descriptor> descriptors;
        for (u32 i = 0; i < 3; ++i) {
            descriptors.push_back(Image8x8(AmdGpu::NumberFormat::Uint,
                                           AmdGpu::TileMode::DisplayLinearAligned,
                                           row.images_at + i * 0x40000));
            PlaceImage(descriptors.back(), Texels([](u32 x, u32 y) { return x + 8 * y; }));
        }
        const auto fragment =
            MakeStage(2, 0xF5, Shader::HwStage::Fragment, Shader::SwStage::Fragment);
        const auto vertex = MakeStage(1, 0x75, Shader::HwStage::Vertex, Shader::SwStage::Vertex);
        Prepared fragment_prepared{*fragment,
                                   {VideoCore::Testing::MakeImage(descriptors[0]),
                                    VideoCore::Testing::MakeImage(descriptors[1])}};
        Prepared vertex_prepared{*vertex, {VideoCore::Testing::MakeImage(descriptors[2])}};
        const std::array<Rasterizer::HelperStage, 2> stages{{
            {fragment.get(), &fragment_prepared.stage},
            {vertex.get(), &vertex_prepared.stage},
        }};

        // One draw's fork: the image infos it made, and which of the outcomes it counted.
        const auto fork = [&](const char* outcome) {
            SCOPED_TRACE(outcome);
            const Rasterizer::HelperCounts before = rasterizer->HelperStats();
            rasterizer->StartBindingForTest(0);
            bool uses_dma = false;
            EXPECT_TRUE(rasterizer->BindStagesWithHelper(stages, uses_dma));
            EXPECT_FALSE(rasterizer->GetBindHelper().Active());
            EXPECT_EQ(rasterizer->SetWriteCount(), 3u);
            for (u32 i = 0; i < 3; ++i) {
                EXPECT_EQ(rasterizer->SetWrites()[i].dstBinding, i);
                EXPECT_EQ(rasterizer->SetWrites()[i].descriptorType,
                          vk::DescriptorType::eSampledImage);
            }
            const std::span<const vk::DescriptorImageInfo> infos = rasterizer->ImageInfos();
            std::vector<vk::DescriptorImageInfo> result{infos.begin(), infos.end()};
            rasterizer->ResetBindings(false);
            const Rasterizer::HelperCounts after = rasterizer->HelperStats();
            const std::string counted = after.full != before.full         ? "full"
                                        : after.partial != before.partial ? "partial"
                                        : after.serial != before.serial   ? "serial"
                                                                          : "none";
            EXPECT_EQ(counted, outcome);
            EXPECT_EQ(after.full + after.partial + after.serial,
                      before.full + before.partial + before.serial + 1);
            return result;
        };
        const auto same_images = [](const std::vector<vk::DescriptorImageInfo>& a,
                                    const std::vector<vk::DescriptorImageInfo>& b) {
            ASSERT_EQ(a.size(), 3u);
            ASSERT_EQ(b.size(), 3u);
            for (u32 i = 0; i < 3; ++i) {
                EXPECT_NE(a[i].imageView, vk::ImageView{}) << i;
                EXPECT_EQ(a[i].imageView, b[i].imageView) << i;
                EXPECT_EQ(a[i].imageLayout, b[i].imageLayout) << i;
            }
        };

        // Fresh descriptor entries have found no image yet: the helper does nothing, and the
        // recording thread finds (and so registers) the images; the next fork finds them again
        // and remembers them; from the third on the helper binds every stage.
        const std::vector<vk::DescriptorImageInfo> first = fork("serial");
        same_images(fork("serial"), first);
        const std::vector<vk::DescriptorImageInfo> full = fork("full");
        same_images(full, first);
        same_images(fork("full"), first);
        std::vector<vk::DescriptorImageInfo> serial =
            BindStage(*fragment, &fragment_prepared.stage);
        const std::vector<vk::DescriptorImageInfo> vertex_serial =
            BindStage(*vertex, &vertex_prepared.stage);
        serial.insert(serial.end(), vertex_serial.begin(), vertex_serial.end());
        same_images(full, serial);

        // A CPU write to an image of the first stage: that stage needs an upload, so the helper
        // stops at once.
        const std::vector<u32> changed(16, 0x99);
        WriteBytes(descriptors[1].address, changed.data(), changed.size() * 4);
        same_images(fork("serial"), full);
        // The same for the second stage: the helper binds the first one.
        WriteBytes(descriptors[2].address, changed.data(), changed.size() * 4);
        same_images(fork("partial"), full);
        same_images(fork("full"), full);
    }
}

// While the helper works, a copy-layer image operation from another thread waits for it
// through the rasterizer's image-access hook, and ends the hand-over.
TEST_F(RasterizerTextures, ACopyLayerCallFromAnotherThreadWaitsForTheHelper) {
    BindHelper& helper = rasterizer->GetBindHelper();
    if (!helper.Available()) {
        GTEST_SKIP() << "runs with VARDENNE_TEXTURE_HELPER=1";
    }
    struct Gate {
        std::atomic<bool> started{false};
        std::atomic<bool> release{false};
        std::atomic<int> clock{0};
        int finished_at = -1;

        static void Run(void* context) {
            Gate& gate = *static_cast<Gate*>(context);
            gate.started = true;
            while (!gate.release.load()) {
                std::this_thread::yield();
            }
            gate.finished_at = gate.clock.fetch_add(1);
        }
    } gate;
    helper.Fork(&Gate::Run, &gate);
    while (!gate.started.load()) {
        std::this_thread::yield();
    }
    std::atomic<bool> entering{false};
    int flushed_at = -1;
    std::thread other{[&] {
        entering = true;
        runtime->FlushBarriers();
        flushed_at = gate.clock.fetch_add(1);
    }};
    while (!entering.load()) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::yield(); // a flush that did not wait would finish meanwhile
    }
    gate.release = true;
    other.join();
    EXPECT_EQ(gate.finished_at, 0);
    EXPECT_EQ(flushed_at, 1) << "the flush returned before the helper's task ended";
    EXPECT_FALSE(helper.Active());
    helper.Join(); // nothing outstanding: returns at once
}

// With VARDENNE_DIAG_RESOURCE_SHARPS=1 (an entry of its own: the switch is read once): notes on
// fetched descriptors within their budgets, on oversized bindings and on the mode word of the
// shader whose image it switches off.
class RasterizerTexturesDiag : public RasterizerTextures {};

TEST_F(RasterizerTexturesDiag, FetchedDescriptorsAreNotedWithinTheirBudgets) {
    const Descriptor d =
        Image8x8(AmdGpu::NumberFormat::Uint, AmdGpu::TileMode::DisplayLinearAligned, ImageAt);
    const std::vector<u32> texels = Texels([](u32 x, u32 y) { return x * y; });
    PlaceImage(d, texels);
    const AmdGpu::Image sharp = VideoCore::Testing::MakeImage(d);
    TakeLog();
    EXPECT_EQ(Load(sharp, 1, 0xD1A6), texels);
    const std::string text = TakeLog();
    std::array<u32, 8> raw{};
    std::memcpy(raw.data(), &sharp, 32);
    EXPECT_GE(CountLines(text, "Image sharp fetch: resource="), 1u) << text;
    EXPECT_GE(CountLines(text, fmt::format("packed_context=false shader=0x000000000000d1a6 "
                                           "stage=cs r128=false load_mask=0xff "
                                           "locations=[0, 1, 2, 3, 4, 5, 6, 7] raw={:08x} "
                                           "{:08x} {:08x} {:08x} {:08x} {:08x} {:08x} {:08x}",
                                           raw[0], raw[1], raw[2], raw[3], raw[4], raw[5], raw[6],
                                           raw[7])),
              1u)
        << text;
    EXPECT_EQ(CountLines(text, "Oversized image root sources"), 0u);

    // A cube of 2048 face sets: 12288 layers, refused at binding; its fetches are noted with
    // their root sources, sixteen times in the process.
    Descriptor cube = d;
    cube.type = AmdGpu::ImageType::Cube;
    cube.depth = 2048;
    EXPECT_EQ(Load(VideoCore::Testing::MakeImage(cube), 20, 0xD1A7), std::vector<u32>(64, 0));
    const std::string oversized = TakeLog();
    EXPECT_EQ(CountLines(oversized, "Oversized image root sources: fetch="), 16u) << oversized;
    EXPECT_GE(CountLines(oversized, "shader=0x000000000000d1a7 stage=cs r128=false type=11 "
                                    "depth=2047 pitch=63 layers=12288"),
              1u)
        << oversized;
}

TEST_F(RasterizerTexturesDiag, AnOversizedBindingIsNotedOnTheHelpersCheck) {
    Descriptor cube =
        Image8x8(AmdGpu::NumberFormat::Uint, AmdGpu::TileMode::DisplayLinearAligned, ImageAt);
    cube.type = AmdGpu::ImageType::Cube;
    cube.depth = 342; // 2052 layers: past 2048 once raised to a power of two
    const auto info = MakeStage(1, 0x0B16);
    Prepared prepared{*info, {VideoCore::Testing::MakeImage(cube)}};
    TakeLog();
    EXPECT_FALSE(rasterizer->TexturesBindableOnHelper(*info, &prepared.stage))
        << "an image no binding has found yet";
    const std::string text = TakeLog();
    // A hand-made resource knows none of its descriptor's locations.
    const std::string line = fmt::format(
        "Oversized image binding: shader=0x0000000000000b16 stage=cs index=0 r128=false "
        "prepared=true address={:#x} locations=[65535, 65535, 65535, 65535, 65535, 65535, 65535, "
        "65535]",
        ImageAt);
    EXPECT_EQ(CountLines(text, line), 1u) << text;

    // 2046 layers are not: 2048 once raised.
    cube.depth = 341;
    Prepared fitting{*info, {VideoCore::Testing::MakeImage(cube)}};
    rasterizer->TexturesBindableOnHelper(*info, &fitting.stage);
    EXPECT_EQ(CountLines(TakeLog(), "Oversized image binding"), 0u);
}

TEST_F(RasterizerTexturesDiag, TheModeWordIsCapturedAtBindingAndInactiveAnswersNoted) {
    const Descriptor d =
        Image8x8(AmdGpu::NumberFormat::Uint, AmdGpu::TileMode::DisplayLinearAligned, ImageAt);
    PlaceImage(d, std::vector<u32>(64, 0x55));
    const AmdGpu::Image sharp = VideoCore::Testing::MakeImage(d);
    const Shader::Info stage = ModeStage(Rasterizer::InactiveImageShader, sharp);
    Prepared prepared{stage, {sharp}};
    const std::string capture = fmt::format(
        "Vardenne image mode capture: shader=0x00000000a7b66f58 record={} source={:#x} size={} "
        "byte_offset={} bounded=true gpu_modified=false mode=",
        Record, TableAt, TableBytes, Record * 1020 + 200);

    // Active: bound, and its inputs captured.
    SetMode(3);
    TakeLog();
    EXPECT_NE(BindStage(stage, &prepared.stage)[0].imageView, vk::ImageView{});
    std::string text = TakeLog();
    EXPECT_EQ(CountLines(text, capture + "0x3"), 1u) << text;
    EXPECT_EQ(CountLines(text, "Inactive Vardenne compute image"), 0u) << text;

    // Inactive: a null binding and the note, at most 32 times in the process.
    SetMode(5);
    EXPECT_EQ(BindStage(stage, &prepared.stage)[0].imageView, vk::ImageView{});
    for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(rasterizer->IsInactiveVardenneImage(stage, 0));
    }
    text = TakeLog();
    EXPECT_EQ(CountLines(text, "Inactive Vardenne compute image: shader=0x00000000a7b66f58 "
                               "index=0 mode!=3"),
              32u);
    EXPECT_EQ(CountLines(text, "Vardenne image mode capture"), 0u);

    // A word the CPU has written since the upload cannot be read: captured as all ones.
    const u32 zero = 0;
    WriteBytes(TableAt + Record * 1020 + 200, &zero, 4);
    EXPECT_NE(BindStage(stage, &prepared.stage)[0].imageView, vk::ImageView{});
    text = TakeLog();
    EXPECT_EQ(CountLines(text, capture + "0xffffffff"), 1u) << text;
}

} // namespace
} // namespace Vulkan::Testing
