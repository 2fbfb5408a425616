// Copies between sample counts and colour-to-depth reinterpretation on the software device, with
// validation and synchronisation validation on. Every sample is read back by a compute program
// that fetches it from the multisampled image.
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "read_samples_float.h"
#include "read_samples_uint.h"
#include "runtime_fixture.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/image.h"
#include "write_samples.h"

namespace VideoCore {
namespace blit_helper_test {
namespace {

using Vulkan::DynamicState;

// 32 texels in all. The test patterns below rely on this count to stay within their value ranges,
// so a larger surface needs new patterns.
constexpr u32 Width = 8;
constexpr u32 Height = 4;

// Host and guest sample counts start out equal; the tests then move the host backing away from the
// guest's count. Every surface gets the same guest address, even the colour and depth pair of one
// test, as the images are built directly through `Make`.
ImageInfo Surface(vk::Format format, u32 samples, bool depth = false) {
    ImageInfo info{};
    info.pixel_format = format;
    info.size = {Width, Height, 1};
    info.num_samples = info.guest_samples = samples;
    info.guest_address = 0x60000000;
    info.props.is_depth = depth;
    return info;
}

// Owns the objects of one compute pipeline. `layout` is needed beyond pipeline creation, because
// each descriptor push names it.
struct ComputeProgram {
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniqueShaderModule module;
    vk::UniquePipeline pipeline;
    vk::DescriptorType image_type;
};

// Adds to the runtime fixture the compute programs that fill and read single samples. A test
// typically builds an image with `Make`, fills it with `WriteSamples` or an upload, runs the copy,
// and compares what `ReadSamples` returns.
class BlitHelperSuite : public Vulkan::Testing::RuntimeSuite {
protected:
    std::unique_ptr<Image> Make(const ImageInfo& info) {
        return std::make_unique<Image>(*instance, runtime, views, info);
    }

    ComputeProgram MakeProgram(std::span<const u32> words, vk::DescriptorType image_type,
                               bool with_buffer) {
        ComputeProgram program{.image_type = image_type};
        // Binding 0 is the image. The programs that read samples also get a storage buffer at
        // binding 1 for their output, while the one that writes them needs none.
        std::vector<vk::DescriptorSetLayoutBinding> bindings{
            {.binding = 0, .descriptorType = image_type, .descriptorCount = 1,
             .stageFlags = vk::ShaderStageFlagBits::eCompute}};
        if (with_buffer) {
            bindings.push_back({.binding = 1,
                                .descriptorType = vk::DescriptorType::eStorageBuffer,
                                .descriptorCount = 1,
                                .stageFlags = vk::ShaderStageFlagBits::eCompute});
        }
        // With push descriptors the bindings are recorded straight into the command buffer, so
        // there is no pool or descriptor set to keep alive until the GPU is done.
        program.set_layout = Device()
                                 .createDescriptorSetLayoutUnique(
                                     {.flags = vk::DescriptorSetLayoutCreateFlagBits::
                                          ePushDescriptorKHR,
                                      .bindingCount = static_cast<u32>(bindings.size()),
                                      .pBindings = bindings.data()})
                                 .value;
        program.layout =
            Device()
                .createPipelineLayoutUnique({.setLayoutCount = 1,
                                             .pSetLayouts = &program.set_layout.get()})
                .value;
        program.module =
            Device()
                .createShaderModuleUnique({.codeSize = words.size_bytes(), .pCode = words.data()})
                .value;
        program.pipeline =
            Device()
                .createComputePipelineUnique(
                    {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                   .module = *program.module,
                                   .pName = "main"},
                         .layout = *program.layout})
                .value;
        return program;
    }

    vk::UniqueImageView View(const Image& image, vk::Format format, vk::ImageAspectFlags aspect,
                             vk::ImageUsageFlags usage) {
        // Narrows the view to the one usage the caller needs, so its format has to support only
        // that usage and not everything the image was created for. A multisampled image takes the
        // plain 2D view type as well, since the sample count comes from the image.
        const vk::ImageViewUsageCreateInfo usage_ci{.usage = usage};
        return Device()
            .createImageViewUnique({.pNext = &usage_ci,
                                    .image = image.GetImage(),
                                    .viewType = vk::ImageViewType::e2D,
                                    .format = format,
                                    .subresourceRange = {aspect, 0, 1, 0, 1}})
            .value;
    }

    // Every sample of the current (multisampled) backing, 16 bytes each.
    template <typename T>
    std::vector<T> ReadSamples(Image& image, vk::Format view_format, bool uint_texels,
                               vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor) {
        // The program has to match the component type of the view: unsigned integer views go to
        // `read_uint`, while normalised, float and depth views go to `read_float`.
        const ComputeProgram& program = uint_texels ? read_uint : read_float;
        // The transition has to be flushed into the command stream before the dispatch is
        // recorded, or the program would read the image in its previous layout without waiting for
        // earlier writes.
        runtime.Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal,
                        vk::PipelineStageFlagBits2::eComputeShader,
                        vk::AccessFlagBits2::eShaderRead);
        runtime.FlushBarriers();
        // Taken from the current backing and not from the image's description, since
        // `SetBackingSamples` may have switched it. The Vulkan flag for a count has that count as
        // its value, so the cast gives the number itself.
        const u32 samples = static_cast<u32>(image.backing->image.image_ci.samples);
        // Four samples need 8 * 4 * 4 * 16 = 2048 bytes.
        const vk::DeviceSize bytes = Width * Height * samples * 16;
        Vulkan::Testing::HostBuffer out{Allocator(), bytes,
                                        vk::BufferUsageFlagBits::eStorageBuffer};
        // The view and the output buffer are in use by the GPU until `Finish` returns, so both
        // stay in this scope.
        const vk::UniqueImageView view =
            View(image, view_format, aspect, vk::ImageUsageFlagBits::eSampled);
        scheduler.Record([&](vk::CommandBuffer cmdbuf) {
            const vk::DescriptorImageInfo image_info{
                .imageView = *view, .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal};
            const vk::DescriptorBufferInfo buffer_info{.buffer = out.buffer, .range = bytes};
            const std::array writes{
                vk::WriteDescriptorSet{.dstBinding = 0,
                                       .descriptorCount = 1,
                                       .descriptorType = vk::DescriptorType::eSampledImage,
                                       .pImageInfo = &image_info},
                vk::WriteDescriptorSet{.dstBinding = 1,
                                       .descriptorCount = 1,
                                       .descriptorType = vk::DescriptorType::eStorageBuffer,
                                       .pBufferInfo = &buffer_info},
            };
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *program.pipeline);
            cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *program.layout, 0,
                                        writes);
            cmdbuf.dispatch(Width, Height, 1);
            // Barrier, wait and invalidate belong in this order: the shader's writes are made
            // available to the host, the GPU is waited for, and only then are stale host cache
            // contents dropped before the copy.
            Vulkan::Testing::ComputeToHostBarrier(cmdbuf);
        });
        scheduler.Finish();
        out.Invalidate();
        // The index depends on `T`. With a four-float array, sample s of texel i is element i *
        // samples + s; with a scalar `T` that position is multiplied by 4 and names the first
        // component.
        std::vector<T> values(bytes / sizeof(T));
        std::memcpy(values.data(), out.data, bytes);
        return values;
    }

    // Sample s of texel (x, y) becomes (x, y, s, 255) of an RGBA8 image.
    void WriteSamples(Image& image) {
        // Storage image writes use the general layout; `ReadSamples` moves the image on to the
        // read-only layout afterwards.
        runtime.Transit(&image, vk::ImageLayout::eGeneral,
                        vk::PipelineStageFlagBits2::eComputeShader,
                        vk::AccessFlagBits2::eShaderWrite);
        runtime.FlushBarriers();
        const vk::UniqueImageView view = View(image, vk::Format::eR8G8B8A8Unorm,
                                              vk::ImageAspectFlagBits::eColor,
                                              vk::ImageUsageFlagBits::eStorage);
        scheduler.Record([&](vk::CommandBuffer cmdbuf) {
            const vk::DescriptorImageInfo image_info{.imageView = *view,
                                                     .imageLayout = vk::ImageLayout::eGeneral};
            const vk::WriteDescriptorSet write{.dstBinding = 0,
                                               .descriptorCount = 1,
                                               .descriptorType = vk::DescriptorType::eStorageImage,
                                               .pImageInfo = &image_info};
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *write_rgba8.pipeline);
            cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *write_rgba8.layout, 0,
                                        write);
            cmdbuf.dispatch(Width, Height, 1);
        });
        scheduler.Finish(); // the view lives until the GPU is done
    }

    // Uploads level 0 from tightly packed texels. `texels` has to hold `Width * Height` elements,
    // each as large as one texel of the image's format.
    template <typename T>
    void UploadTexels(Image& image, const std::vector<T>& texels) {
        std::vector<u8> bytes(texels.size() * sizeof(T));
        std::memcpy(bytes.data(), texels.data(), bytes.size());
        const vk::BufferImageCopy region = Vulkan::Testing::WholeLevel(0, Width, Height);
        Upload(image, bytes, std::span{&region, 1});
    }

    // Clears the dirty flags of the scheduler's dynamic state (the commands are dropped).
    void CleanDynamicState() {
        // Without this step the flags might be fully dirty already, and `ExpectDynamicStateDirty`
        // would pass whether or not the copy had set them. A failing assertion here leaves only
        // this helper; the test body goes on.
        scheduler.GetDynamicState().CommitWith(false, false, false, [](auto&&) {});
        ASSERT_NE(scheduler.GetDynamicState().DirtyFlags(), DynamicState::AllDirty);
    }
    // Call after a copy that follows `CleanDynamicState`. The copy has to leave all state dirty,
    // so that later draws set their own state again and do not inherit the copy's.
    void ExpectDynamicStateDirty() {
        EXPECT_EQ(scheduler.GetDynamicState().DirtyFlags(), DynamicState::AllDirty);
    }

    const BlitHelper& Helper() const {
        return runtime.GetBlitHelper();
    }

    // Handed to each image that `Make` builds. The images are locals of the test bodies, so they
    // are destroyed before the fixture and this container.
    ImageViewSlots views;
    // The programs are built while the fixture is constructed, before any `SetUp`, so the base
    // class must have a usable device by the end of its own constructor. GoogleTest constructs a
    // new fixture for each test, so each one builds them again.
    ComputeProgram read_float =
        MakeProgram(read_samples_float, vk::DescriptorType::eSampledImage, true);
    ComputeProgram read_uint =
        MakeProgram(read_samples_uint, vk::DescriptorType::eSampledImage, true);
    ComputeProgram write_rgba8 =
        MakeProgram(write_samples, vk::DescriptorType::eStorageImage, false);
};

TEST_F(BlitHelperSuite, FourSamplesToOneKeepSampleZeroAndFindViewSwitchesBack) {
    const auto image = Make(Surface(vk::Format::eR8G8B8A8Unorm, 4));
    ASSERT_EQ(image->backing->image.image_ci.samples, vk::SampleCountFlagBits::e4);
    WriteSamples(*image);
    const std::vector<std::array<float, 4>> written =
        ReadSamples<std::array<float, 4>>(*image, vk::Format::eR8G8B8A8Unorm, false);
    // Element (1 * 8 + 2) * 4 + 3 = 43 is sample 3 of texel (2, 1), whose third component should
    // be 3 / 255. If all samples were equal, the final check could not tell which one survived.
    ASSERT_EQ(std::lround(written[(1 * Width + 2) * 4 + 3][2] * 255.0f), 3); // samples differ

    // Downloads always read the guest's own sample count, so the single sample is seen through
    // the copy back: every sample then holds what sample 0 held.
    CleanDynamicState();
    runtime.SetBackingSamples(image.get(), 1, true);
    ExpectDynamicStateDirty();
    EXPECT_EQ(image->backing->num_samples, 1u);
    EXPECT_EQ(image->backing->image.image_ci.samples, vk::SampleCountFlagBits::e1);

    // A view that asks for the guest's samples switches back, carrying the single sample into
    // all four.
    ImageView& view = image->FindView(ImageViewInfo{}, true);
    EXPECT_EQ(image->backing->num_samples, 4u);
    EXPECT_EQ(image->backing->image_view_infos.size(), 1u);
    EXPECT_TRUE(view.image_view);
    const auto samples =
        ReadSamples<std::array<float, 4>>(*image, vk::Format::eR8G8B8A8Unorm, false);
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            for (u32 s = 0; s < 4; ++s) {
                const std::array<float, 4>& got = samples[(y * Width + x) * 4 + s];
                const std::array<long, 4> bytes{std::lround(got[0] * 255.0f),
                                                std::lround(got[1] * 255.0f),
                                                std::lround(got[2] * 255.0f),
                                                std::lround(got[3] * 255.0f)};
                // The third component carries the sample index, so 0 in all four samples shows
                // that sample 0 was kept. An average of the four would have been 1.5.
                EXPECT_EQ(bytes, (std::array<long, 4>{x, y, 0, 255})) << x << "," << y << "," << s;
            }
        }
    }
}

TEST_F(BlitHelperSuite, OneSampleToFourAndBackKeepsTheContent) {
    const auto image = Make(Surface(vk::Format::eR8G8B8A8Unorm, 1));
    std::vector<u32> texels(Width * Height);
    for (u32 i = 0; i < texels.size(); ++i) {
        // Each texel gets its own value, and each byte rises by one per texel: texel 1 is
        // 0x81412111. The highest byte reaches 0x9F at texel 31, so no byte carries into the next.
        texels[i] = 0x80402010u + i * 0x01010101u;
    }
    UploadTexels(*image, texels);
    // Pipeline counts are compared with this starting value, so the checks measure only what the
    // copies in this test add.
    const std::size_t pipelines = Helper().NumMsCopyPipelines();
    CleanDynamicState();
    runtime.SetBackingSamples(image.get(), 4, true);
    ExpectDynamicStateDirty();
    EXPECT_EQ(Helper().NumMsCopyPipelines(), pipelines + 1);
    // Viewing the RGBA8 image as one 32-bit integer compares whole texels bit for bit, with no
    // float conversion in between.
    const auto samples = ReadSamples<u32>(*image, vk::Format::eR32Uint, true);
    for (u32 i = 0; i < texels.size(); ++i) {
        for (u32 s = 0; s < 4; ++s) {
            EXPECT_EQ(samples[(i * 4 + s) * 4], texels[i]) << i << "," << s;
        }
    }
    runtime.SetBackingSamples(image.get(), 1, true);
    // Going from four samples to one is a key of its own, hence a second pipeline.
    EXPECT_EQ(Helper().NumMsCopyPipelines(), pipelines + 2);
    runtime.SetBackingSamples(image.get(), 4, true);
    runtime.SetBackingSamples(image.get(), 1, true);
    EXPECT_EQ(Helper().NumMsCopyPipelines(), pipelines + 2); // the same keys again
    // One backing per sample count: the four switches go back and forth between the same two, and
    // the texels still match the upload after the last.
    EXPECT_EQ(image->backing_images.size(), 2u);
    EXPECT_EQ(Texels(*image, Width, Height), texels);
}

TEST_F(BlitHelperSuite, IntegerFormatsCopyBitForBit) {
    struct Case {
        vk::Format format;
        // The format of the view used for reading back. Signed data is read through the unsigned
        // format of the same size, so that raw bits are compared.
        vk::Format read_as;
        bool uint_texels;
        std::vector<u8> bytes;
    };
    std::vector<u8> r16(Width * Height * 2);
    std::vector<u8> r32(Width * Height * 4);
    std::vector<u8> half(Width * Height * 2);
    for (u32 i = 0; i < Width * Height; ++i) {
        // Runs from 65535 down to 35248, so the top bit is set in every value and a signed or
        // narrowing conversion on the way would show.
        const u16 value = static_cast<u16>(0xFFFF - i * 977);
        std::memcpy(&r16[i * 2], &value, 2);
        // Runs from -1 to -3827168; all values are negative, so the upper bits are set and have to
        // survive the copy.
        const s32 negative = -static_cast<s32>(i * 123457) - 1;
        std::memcpy(&r32[i * 4], &negative, 4);
        // Texel 16 is 0x4000, or 2.0, and texel 31 is 0x43C0, or 3.875.
        const u16 h = static_cast<u16>(0x3C00 + i * 0x40); // positive normal halves from 1.0
        std::memcpy(&half[i * 2], &h, 2);
    }
    const Case cases[] = {
        {vk::Format::eR16Uint, vk::Format::eR16Uint, true, r16},
        {vk::Format::eR32Sint, vk::Format::eR32Uint, true, r32},
        {vk::Format::eR16Sfloat, vk::Format::eR16Sfloat, false, half},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vk::to_string(c.format));
        const auto image = Make(Surface(c.format, 1));
        const vk::BufferImageCopy region = Vulkan::Testing::WholeLevel(0, Width, Height);
        Upload(*image, c.bytes, std::span{&region, 1});
        const std::size_t pipelines = Helper().NumMsCopyPipelines();
        runtime.SetBackingSamples(image.get(), 4, true);
        EXPECT_EQ(Helper().NumMsCopyPipelines(), pipelines + 1); // another format, another key
        const std::size_t texel_bytes = c.bytes.size() / (Width * Height);
        if (c.uint_texels) {
            const auto samples = ReadSamples<u32>(*image, c.read_as, true);
            for (u32 i = 0; i < Width * Height; ++i) {
                // Starts at zero because a 16-bit format fills only two of the four bytes; the
                // rest has to match the zero-extended value the program reads.
                u32 expected = 0;
                std::memcpy(&expected, &c.bytes[i * texel_bytes], texel_bytes);
                for (u32 s = 0; s < 4; ++s) {
                    EXPECT_EQ(samples[(i * 4 + s) * 4], expected) << i << "," << s;
                }
            }
        } else {
            const auto samples = ReadSamples<float>(*image, c.read_as, false);
            for (u32 i = 0; i < Width * Height; ++i) {
                u16 h = 0;
                std::memcpy(&h, &c.bytes[i * 2], 2);
                // Decodes a half by hand: ten fraction bits and an exponent biased by 15. For
                // 0x43C0 that is (1 + 960 / 1024) * 2 = 3.875. Sign, zero and subnormals are left
                // out, which holds only because the inputs are positive normal values.
                const float expected = std::ldexp(1.0f + (h & 0x3FF) / 1024.0f,
                                                  static_cast<int>((h >> 10) & 0x1F) - 15);
                for (u32 s = 0; s < 4; ++s) {
                    EXPECT_EQ(samples[(i * 4 + s) * 4], expected) << i << "," << s;
                }
            }
        }
    }
}

TEST_F(BlitHelperSuite, ColourReinterpretedAsMultisampledDepth) {
    // One RGBA32F texel and four D32F samples both take 16 bytes. The copy is expected to turn
    // colour component s into the depth of sample s.
    const auto colour = Make(Surface(vk::Format::eR32G32B32A32Sfloat, 1));
    const auto depth = Make(Surface(vk::Format::eD32Sfloat, 4, true));
    std::vector<std::array<float, 4>> texels(Width * Height);
    for (u32 i = 0; i < texels.size(); ++i) {
        // All components lie between 0 and 1, as depth values should, and differ from each other
        // within every texel, so swapped samples are noticed. Texel 16 holds 0.25, 0.375, 0.5 and
        // 0.9375. Being exact binary fractions, they can be compared without a tolerance.
        texels[i] = {i / 64.0f, 0.25f + i / 128.0f, 0.5f, 1.0f - i / 256.0f};
    }
    std::vector<u8> bytes(texels.size() * 16);
    std::memcpy(bytes.data(), texels.data(), bytes.size());
    const vk::BufferImageCopy region = Vulkan::Testing::WholeLevel(0, Width, Height);
    Upload(*colour, bytes, std::span{&region, 1});

    const std::size_t pipelines = Helper().NumColorToMsDepthPipelines();
    CleanDynamicState();
    runtime.CopyColorAndDepth(colour.get(), depth.get());
    ExpectDynamicStateDirty();
    EXPECT_EQ(Helper().NumColorToMsDepthPipelines(), pipelines + 1);
    // The depth aspect has to be named, because the default of `ReadSamples` is colour, which a
    // depth image does not have.
    const auto samples = ReadSamples<float>(*depth, vk::Format::eD32Sfloat, false,
                                            vk::ImageAspectFlagBits::eDepth);
    for (u32 i = 0; i < texels.size(); ++i) {
        for (u32 s = 0; s < 4; ++s) {
            EXPECT_EQ(samples[(i * 4 + s) * 4], texels[i][s]) << i << "," << s;
        }
    }
    // The same key again makes no pipeline.
    runtime.CopyColorAndDepth(colour.get(), depth.get());
    EXPECT_EQ(Helper().NumColorToMsDepthPipelines(), pipelines + 1);
    // The second copy has not been waited for yet, and both images are destroyed at the end of
    // this scope.
    scheduler.Finish();
}

// Uses no fixture, as these lookups need no device.
TEST(BlitHelperTables, SampleCountsAndIntegerTwins) {
    EXPECT_EQ(ToSampleCount(1), vk::SampleCountFlagBits::e1);
    EXPECT_EQ(ToSampleCount(16), vk::SampleCountFlagBits::e16);
    // Integer formats map to the unsigned format of the same layout, and an unsigned one maps to
    // itself. Float and normalised formats have no such twin and give `eUndefined`.
    EXPECT_EQ(UintTwinOf(vk::Format::eR32Sint), vk::Format::eR32Uint);
    EXPECT_EQ(UintTwinOf(vk::Format::eR16Uint), vk::Format::eR16Uint);
    EXPECT_EQ(UintTwinOf(vk::Format::eA2B10G10R10SintPack32),
              vk::Format::eA2B10G10R10UintPack32);
    EXPECT_EQ(UintTwinOf(vk::Format::eR16Sfloat), vk::Format::eUndefined);
    EXPECT_EQ(UintTwinOf(vk::Format::eR8G8B8A8Unorm), vk::Format::eUndefined);
    // In this style the child process runs the test binary again from the start instead of
    // continuing from a bare fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A count that is not a Vulkan sample count ends the process with exit code 23 and this
    // message on stderr; no fallback value is returned.
    EXPECT_EXIT(ToSampleCount(3), ::testing::ExitedWithCode(23), "Unknown samples count = 3");
}

} // namespace
} // namespace blit_helper_test
} // namespace VideoCore
