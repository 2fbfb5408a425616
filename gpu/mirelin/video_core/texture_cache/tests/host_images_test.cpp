// Host images made from guest surface descriptions within the software device's limits, their
// views and their barriers, with the validation layer and synchronisation validation on.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime_fixture.h"
#include "video_core/renderer_vulkan/vk_image_bounds.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_rejection.h"

namespace VideoCore {
namespace host_images_test {
namespace {

using AmdGpu::ImageType;

// Follows host image creation from plain functions up to rendered pixels. Two tests need no
// device: they give limits to ClassifyImageRequest and callbacks to QueryImageFormat. Tests on the
// device describe a guest surface with Surface, build an Image from it through their suite's Make
// and look at its fields, barriers, views or texels. HostImageSuite shares one runtime and one set
// of view slots among a test's images, while HostImageDeathSuite builds its own in each call,
// because there the process is expected to exit.
TEST(HostImageRequests, ClassifiedAgainstTheDeviceLimits) {
    const ImageRequestLimits base{
        .width = 64, .height = 16, .depth = 1, .levels = 7, .layers = 1,
        .max_width = 16384, .max_height = 16384, .max_depth = 1, .max_levels = 15,
        .max_layers = 2048, .samples_supported = true,
    };
    struct Row {
        const char* name;
        ImageRequestLimits request;
        ImageRejection expected;
    };
    // Each row starts from a fresh copy of base, which is accepted as it stands, so a rejection
    // can only come from the fields that row changes.
    const auto with = [&](auto change) {
        ImageRequestLimits request = base;
        change(request);
        return request;
    };
    // The longest chain follows the larger side: 64, 32, 16, 8, 4, 2, 1 is 7 levels, so 8 is
    // refused although the device allows 15. A width of 16384 is 2 to the 14th and allows exactly
    // 15. Limits are inclusive, as 2048 layers pass and 2049 do not, and a zero in any tested
    // dimension or count is refused.
    const std::vector<Row> rows = {
        {"full chain of 64", base, ImageRejection::None},
        {"one level past the chain", with([](auto& r) { r.levels = 8; }),
         ImageRejection::ExceedsFormatLimits},
        {"no levels", with([](auto& r) { r.levels = 0; }), ImageRejection::ExceedsFormatLimits},
        {"zero width", with([](auto& r) { r.width = 0; }), ImageRejection::ExceedsFormatLimits},
        {"zero height", with([](auto& r) { r.height = 0; }), ImageRejection::ExceedsFormatLimits},
        {"zero depth", with([](auto& r) { r.depth = 0; }), ImageRejection::ExceedsFormatLimits},
        {"widest", with([](auto& r) { r.width = 16384; r.levels = 15; }), ImageRejection::None},
        {"too wide", with([](auto& r) { r.width = 16385; }), ImageRejection::ExceedsFormatLimits},
        {"too deep", with([](auto& r) { r.depth = 2; }), ImageRejection::ExceedsFormatLimits},
        {"most layers", with([](auto& r) { r.layers = 2048; }), ImageRejection::None},
        {"too many layers", with([](auto& r) { r.layers = 2049; }),
         ImageRejection::ExceedsFormatLimits},
        {"no layers", with([](auto& r) { r.layers = 0; }), ImageRejection::ExceedsFormatLimits},
        {"samples not supported", with([](auto& r) { r.samples_supported = false; }),
         ImageRejection::ExceedsFormatLimits},
        {"levels past the device", with([](auto& r) { r.max_levels = 6; }),
         ImageRejection::ExceedsFormatLimits},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ClassifyImageRequest(row.request), row.expected) << row.name;
    }
    // The same wording appears in brackets in the exit message that the death test below expects.
    EXPECT_EQ(NameOf(ImageRejection::ExceedsFormatLimits), "exceeds device format limits");
}

// Depth, stencil and volume properties are derived from the format and type, so a caller cannot
// describe a surface whose flags contradict its format. The guest size is four bytes for each
// texel of the first level, whatever the format, levels or layers.
ImageInfo Surface(vk::Format format, u32 width, u32 height, u32 levels = 1, u32 layers = 1,
                  u32 samples = 1, ImageType type = ImageType::Color2D) {
    ImageInfo info{};
    info.pixel_format = format;
    info.type = type;
    info.size = {width, height, 1};
    info.resources = {levels, layers};
    info.num_samples = info.guest_samples = samples;
    info.guest_address = 0x40000000;
    info.guest_size = width * height * 4;
    const vk::ImageAspectFlags aspects = FormatAspects(format);
    info.props.is_depth = static_cast<bool>(aspects & vk::ImageAspectFlagBits::eDepth);
    info.props.has_stencil = static_cast<bool>(aspects & vk::ImageAspectFlagBits::eStencil);
    info.props.is_volume = type == ImageType::Color3D;
    return info;
}

// A test's local images are destroyed when its body returns, before the fixture's runtime and view
// slots that they were built with.
class HostImageSuite : public Vulkan::Testing::RuntimeSuite {
protected:
    std::unique_ptr<Image> Make(const ImageInfo& info) {
        return std::make_unique<Image>(*instance, runtime, views, info);
    }
    ImageViewSlots views;
};

TEST_F(HostImageSuite, UndefinedFormatMakesNoHostImage) {
    const auto image = Make(Surface(vk::Format::eUndefined, 16, 16));
    // Without a backing the image also takes no uid, holds no level hashes and asks for no usage.
    EXPECT_EQ(image->backing, nullptr);
    EXPECT_TRUE(image->backing_images.empty());
    EXPECT_EQ(image->image_uid, 0u);
    EXPECT_TRUE(image->mip_hashes.empty());
    EXPECT_FALSE(image->usage_flags);
    // All bits set is the highest tick there is, so it cannot be mistaken for an early one.
    EXPECT_EQ(image->lru_touched_tick, ~u64{0});
    EXPECT_EQ(image->flags, ImageFlagBits::Dirty);
}

TEST_F(HostImageSuite, ConstructionFollowsTheDevice) {
    const auto colour = Make(Surface(vk::Format::eR8G8B8A8Unorm, 64, 16, 7));
    ASSERT_NE(colour->backing, nullptr);
    EXPECT_GT(colour->image_uid, 0u);
    EXPECT_EQ(colour->mip_hashes.size(), 7u);
    EXPECT_EQ(colour->guest_begin, 0x40000000u);
    // The end is exclusive: 64 * 16 * 4 is 4096 bytes, which puts it at 0x40001000.
    EXPECT_EQ(colour->guest_end, 0x40000000u + 64 * 16 * 4);
    EXPECT_TRUE(colour->usage_flags & vk::ImageUsageFlagBits::eStorage);
    EXPECT_EQ(colour->aspect_mask, vk::ImageAspectFlagBits::eColor);
    // Uids go up by one for each host image made, so this check needs the two images to be built
    // directly after one another.
    const auto next = Make(Surface(vk::Format::eR8G8B8A8Unorm, 4, 4));
    EXPECT_EQ(next->image_uid, colour->image_uid + 1);

    // D16S8 is no attachment format here: the host image is D24S8, the description keeps D16S8.
    const auto depth = Make(Surface(vk::Format::eD16UnormS8Uint, 32, 32));
    EXPECT_EQ(depth->backing->image.image_ci.format, vk::Format::eD24UnormS8Uint);
    EXPECT_EQ(depth->info.pixel_format, vk::Format::eD16UnormS8Uint);
    EXPECT_EQ(depth->aspect_mask,
              vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil);
    // Depth never asks for storage.
    EXPECT_FALSE(depth->usage_flags & vk::ImageUsageFlagBits::eStorage);
    EXPECT_TRUE(depth->usage_flags & vk::ImageUsageFlagBits::eDepthStencilAttachment);

    // Sample counts are halved until the format supports them.
    const vk::SampleCountFlags supported = colour->supported_samples;
    // Works out the expected count independently of the image code. Vulkan's sample count bits
    // have the value of the count, so the number can be cast directly: if 8 is not supported but 4
    // is, 8 becomes 4. The loop ends at 1 without asking.
    const auto expected = [&](u32 samples) {
        while (samples > 1 && !(supported & static_cast<vk::SampleCountFlagBits>(samples))) {
            samples /= 2;
        }
        return static_cast<vk::SampleCountFlagBits>(samples);
    };
    for (const u32 samples : {8u, 4u, 2u}) {
        const auto image = Make(Surface(vk::Format::eR8G8B8A8Unorm, 16, 16, 1, 1, samples));
        EXPECT_EQ(image->backing->image.image_ci.samples, expected(samples)) << samples;
        // The backing keeps the requested count even where the host image was made with fewer
        // samples.
        EXPECT_EQ(image->backing->num_samples, samples);
    }
}

// Every guest colour format is taken with storage here (extended usage lets a compatible format
// carry it), so the storage-less repeat is checked against a device that refuses storage.
TEST(HostImageFormatQuery, StorageRefusedIsAskedAgainWithoutIt) {
    using Usage = vk::ImageUsageFlagBits;
    const vk::ImageUsageFlags colour = Usage::eTransferSrc | Usage::eTransferDst |
                                       Usage::eSampled | Usage::eStorage |
                                       Usage::eColorAttachment;
    // Records the usage of each query in order. The cases below share it, so it has to be cleared
    // before each new count.
    std::vector<vk::ImageUsageFlags> asked;
    const auto refuse_storage = [&](vk::ImageUsageFlags usage, vk::ImageFormatProperties& out) {
        asked.push_back(usage);
        if (usage & Usage::eStorage) {
            return vk::Result::eErrorFormatNotSupported;
        }
        // A recognisable value, to show that the returned properties come from the second,
        // accepted query.
        out.maxMipLevels = 5;
        return vk::Result::eSuccess;
    };
    const ImageFormatQueryResult without = QueryImageFormat(refuse_storage, colour);
    EXPECT_EQ(without.result, vk::Result::eSuccess);
    EXPECT_EQ(without.usage, colour & ~vk::ImageUsageFlags{Usage::eStorage});
    EXPECT_EQ(without.properties.maxMipLevels, 5u);
    EXPECT_EQ(asked.size(), 2u);
    // The feature flags are derived from the reduced usage, so they must not ask for storage again
    // after it was dropped.
    EXPECT_FALSE(FormatFeatureFlags(without.usage) & vk::FormatFeatureFlagBits2::eStorageImage);

    // Depth asks once: there is no storage to drop.
    asked.clear();
    const vk::ImageUsageFlags depth = Usage::eTransferSrc | Usage::eTransferDst |
                                      Usage::eSampled | Usage::eDepthStencilAttachment;
    EXPECT_EQ(QueryImageFormat(refuse_storage, depth).usage, depth);
    EXPECT_EQ(asked.size(), 1u);

    // Refused either way: the answer keeps the full usage; other errors are not repeated.
    const auto refuse_all = [&](vk::ImageUsageFlags usage, vk::ImageFormatProperties&) {
        asked.push_back(usage);
        return vk::Result::eErrorFormatNotSupported;
    };
    asked.clear();
    const ImageFormatQueryResult refused = QueryImageFormat(refuse_all, colour);
    EXPECT_EQ(refused.result, vk::Result::eErrorFormatNotSupported);
    EXPECT_EQ(refused.usage, colour);
    EXPECT_EQ(asked.size(), 2u);
    asked.clear();
    // Running out of memory says nothing about the format, so a query without storage would not
    // help and one call is expected.
    const auto out_of_memory = [&](vk::ImageUsageFlags usage, vk::ImageFormatProperties&) {
        asked.push_back(usage);
        return vk::Result::eErrorOutOfHostMemory;
    };
    EXPECT_EQ(QueryImageFormat(out_of_memory, colour).result, vk::Result::eErrorOutOfHostMemory);
    EXPECT_EQ(asked.size(), 1u);
}

class HostImageDeathSuite : public Vulkan::Testing::GpuSuiteBase {
protected:
    // Everything is built inside the call, so it comes into being in the child process that is
    // expected to exit. The locals are destroyed in reverse order, the image before the slots,
    // runtime and scheduler it uses.
    void Make(const ImageInfo& info) {
        Vulkan::Scheduler scheduler{*instance};
        Vulkan::Runtime runtime{*instance, scheduler};
        ImageViewSlots views;
        Image image{*instance, runtime, views, info};
    }
};

TEST_F(HostImageDeathSuite, SurfacesTheDeviceCannotHoldStop) {
    // The threadsafe style starts the test program afresh for each child instead of continuing
    // from a bare fork, which would carry over only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One texel over the width limit. The expected text is a regular expression matched against
    // the error output, which is why the brackets are escaped.
    EXPECT_EXIT(Make(Surface(vk::Format::eR8G8B8A8Unorm, 16385, 16)),
                ::testing::ExitedWithCode(23),
                "Image rejected \\(exceeds device format limits\\): address=0x40000000 "
                "format=R8G8B8A8Unorm extent=16385x16x1 max_extent=16384x16384x1 levels=1/15");
    // Refused even without storage: the message names the full usage.
    EXPECT_EXIT(Make(Surface(vk::Format::eA2B10G10R10SintPack32, 16, 16)),
                ::testing::ExitedWithCode(23),
                "Image format query failed: address=0x40000000 format=A2B10G10R10SintPack32 "
                "type=2D flags=\\{ MutableFormat \\| ExtendedUsage \\} usage=.*Storage.* "
                "result=ErrorFormatNotSupported");
    // Both sides are exactly at the limit, so the extent check passes and only the total is too
    // large: 16384 * 16384 * 16 bytes is 4294967296.
    EXPECT_EXIT(Make(Surface(vk::Format::eR32G32B32A32Sfloat, 16384, 16384)),
                ::testing::ExitedWithCode(23),
                "Image exceeds device resource size: address=0x40000000 "
                "format=R32G32B32A32Sfloat required_bytes=4294967296");
    EXPECT_EXIT(GuestImageType(ImageType::Color2DMsaaArray), ::testing::ExitedWithCode(23),
                "Unmapped guest image type: Color2DMsaaArray");
}

TEST_F(HostImageSuite, BarriersSkipWhatChangesNothing) {
    // Three levels and two layers make six subresources, the number that the counts below build
    // on.
    const auto image = Make(Surface(vk::Format::eR8G8B8A8Unorm, 16, 16, 3, 2));
    Image::Barriers barriers;
    // Every batch is recorded, so the layer checks the layouts the image believes in.
    const auto record = [&] {
        if (!barriers.empty()) {
            // The command owns a copy of the batch and points into that copy, because the shared
            // vector is cleared for the next request, possibly before the command runs.
            scheduler.Record([batch = barriers](vk::CommandBuffer cmdbuf) {
                cmdbuf.pipelineBarrier2(
                    {.imageMemoryBarrierCount = static_cast<u32>(batch.size()),
                     .pImageMemoryBarriers = batch.data()});
            });
        }
        return barriers.size();
    };
    // The vector is cleared first, so the returned count belongs to this request alone. No range
    // means the whole image.
    const auto read = [&](std::optional<SubresourceRange> range = std::nullopt) {
        barriers.clear();
        image->GetBarriers(barriers, vk::ImageLayout::eShaderReadOnlyOptimal,
                           vk::AccessFlagBits2::eShaderRead,
                           vk::PipelineStageFlagBits2::eFragmentShader, range);
        return record();
    };
    const auto write = [&](std::optional<SubresourceRange> range = std::nullopt) {
        barriers.clear();
        image->GetBarriers(barriers, vk::ImageLayout::eTransferDstOptimal,
                           vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eCopy,
                           range);
        return record();
    };
    // While the image has one common state, a single barrier covers all of it, hence the
    // remaining-levels constant instead of a count.
    EXPECT_EQ(read(), 1u);
    EXPECT_EQ(barriers[0].oldLayout, vk::ImageLayout::eUndefined);
    EXPECT_EQ(barriers[0].subresourceRange.levelCount, VK_REMAINING_MIP_LEVELS);
    EXPECT_EQ(read(), 0u);
    EXPECT_EQ(write(), 1u);
    // Repeating a write still needs a barrier although the layout stays the same, since two
    // transfer writes must be ordered. Repeating a read, as above, needs none.
    EXPECT_EQ(write(), 1u);
    EXPECT_EQ(barriers[0].srcAccessMask, vk::AccessFlagBits2::eTransferWrite);

    // Level 1 of layer 0: tracking starts with 6 states, one barrier.
    EXPECT_EQ(read(SubresourceRange{{1, 0}, {1, 1}}), 1u);
    EXPECT_EQ(barriers[0].subresourceRange.baseMipLevel, 1u);
    EXPECT_EQ(barriers[0].subresourceRange.levelCount, 1u);
    EXPECT_EQ(image->backing->subresource_states.size(), 6u);
    // The whole image in the read state: the five other subresources move, then tracking ends.
    EXPECT_EQ(read(), 5u);
    // Once all six agree again, one common state is enough and the list is emptied; the next read
    // then finds nothing to change.
    EXPECT_TRUE(image->backing->subresource_states.empty());
    EXPECT_EQ(read(), 0u);

    // Past the image: cut to levels 1-2 and layers 1 (from a guest range of 1..6 x 1..4).
    EXPECT_EQ(write(SubresourceRange{{1, 1}, {6, 4}}), 2u);
    for (const auto& barrier : barriers) {
        EXPECT_LT(barrier.subresourceRange.baseMipLevel, 3u);
        EXPECT_EQ(barrier.subresourceRange.baseArrayLayer, 1u);
    }
    // Nothing left of the range: nothing appended, nothing changes.
    EXPECT_EQ(write(SubresourceRange{{3, 0}, {1, 1}}), 0u);
    EXPECT_EQ(write(SubresourceRange{{0, 2}, {1, 1}}), 0u);
    // The two writes above left the subresources in different states, so tracking is still on, and
    // the empty requests did not disturb it.
    EXPECT_EQ(image->backing->subresource_states.size(), 6u);

    // A whole-image request ends tracking; everything recorded above passes the layer.
    barriers.clear();
    // This calls GetBarriers directly, without the clearing that read and write do, hence the
    // clear just before it.
    image->GetBarriers(barriers, vk::ImageLayout::eGeneral, vk::AccessFlagBits2::eShaderRead,
                       vk::PipelineStageFlagBits2::eComputeShader);
    // Four subresources are in the read layout and two in the transfer layout. None is in the
    // general layout yet, so each gets its own barrier.
    EXPECT_EQ(record(), 6u);
    EXPECT_TRUE(image->backing->subresource_states.empty());
    // Finish is called while the image still exists, because the recorded barriers refer to it.
    scheduler.Finish();
}

TEST_F(HostImageSuite, FindViewMakesOneViewPerDescription) {
    const auto image = Make(Surface(vk::Format::eR8G8B8A8Unorm, 16, 16, 2));
    ImageViewInfo info{};
    ImageView& first = image->FindView(info);
    // The addresses are compared, so an equal second view would fail the check too.
    EXPECT_EQ(&image->FindView(info), &first);
    EXPECT_EQ(image->backing->image_view_ids.size(), 1u);

    // The descriptions differ from the first in one field each, which shows that both fields take
    // part in the comparison.
    ImageViewInfo lod = info;
    lod.min_lod = 0x100;
    const ImageView& second = image->FindView(lod);
    EXPECT_NE(&second, &first);
    ImageViewInfo storage = info;
    storage.is_storage = true;
    image->FindView(storage);
    EXPECT_EQ(image->backing->image_view_ids.size(), 3u);
    // Back to the first description: found in the list, remembered as the last view.
    EXPECT_EQ(image->FindView(info).image_view.get(), first.image_view.get());
    // The index follows the order of creation: 0 is the plain view, 1 the one with a minimum level
    // of detail, 2 the storage view.
    EXPECT_EQ(image->backing->last_view, 0u);
    EXPECT_EQ(image->FindView(storage).info.is_storage, true);
    EXPECT_EQ(image->backing->last_view, 2u);
}
} // namespace
} // namespace host_images_test
} // namespace VideoCore

namespace VideoCore {
namespace host_images_test {
namespace {

// Two rendering scopes into one colour image, the second loading what the first stored; the
// barriers are the image's own (attachment writes do not force a barrier of their own).
TEST_F(HostImageSuite, SecondPassLoadsWhatTheFirstWrote) {
    const auto image = Make(Surface(vk::Format::eR8G8B8A8Unorm, 16, 16));
    const ImageView& view = image->FindView(ImageViewInfo{});
    const auto pass = [&](bool clear, u32 colour, vk::Rect2D rect) {
        // The transition is flushed before rendering begins, as Vulkan does not allow a layout
        // change inside a rendering scope. Read access is included because loading an attachment
        // reads it.
        runtime.Transit(image.get(), vk::ImageLayout::eColorAttachmentOptimal,
                        vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                        vk::AccessFlagBits2::eColorAttachmentWrite |
                            vk::AccessFlagBits2::eColorAttachmentRead);
        runtime.FlushBarriers();
        Vulkan::RenderState state{};
        state.num_color_attachments = 1;
        state.color_attachments[0].image_view = *view.image_view;
        state.color_attachments[0].image_layout = vk::ImageLayout::eColorAttachmentOptimal;
        // This chooses between clearing and loading. The clear value is all zeros, which no texel
        // should have at the end, so a second pass that cleared instead of loading would leave
        // zeros around the inner square.
        state.color_attachments[0].is_clear = clear ? 1 : 0;
        state.color_attachments[0].clear_value = {0, 0, 0, 0};
        state.width = 16;
        state.height = 16;
        state.num_layers = 1;
        scheduler.BeginRendering(state);
        // Colour and rectangle are captured by value, so the command does not depend on the
        // arguments still existing when it runs.
        scheduler.Record([colour, rect](vk::CommandBuffer cmdbuf) {
            vk::ClearAttachment attachment{.aspectMask = vk::ImageAspectFlagBits::eColor,
                                           .colorAttachment = 0};
            const vk::ClearRect clear_rect{.rect = rect, .baseArrayLayer = 0, .layerCount = 1};
            // Red is the lowest byte and alpha the highest: 0xFF0000FF becomes 1, 0, 0, 1, opaque
            // red. The passes use only bytes 0 and 255, which survive the way through floats and
            // back exactly.
            attachment.clearValue.color.float32 = std::array<float, 4>{
                (colour & 0xFF) / 255.0f, ((colour >> 8) & 0xFF) / 255.0f,
                ((colour >> 16) & 0xFF) / 255.0f, (colour >> 24) / 255.0f};
            cmdbuf.clearAttachments(attachment, clear_rect);
        });
        scheduler.EndRendering();
    };
    pass(true, 0xFF0000FF, {{0, 0}, {16, 16}});
    pass(false, 0xFF00FF00, {{4, 4}, {8, 8}});
    const std::vector<u32> texels = Texels(*image, 16, 16);
    for (u32 y = 0; y < 16; ++y) {
        for (u32 x = 0; x < 16; ++x) {
            // The second rectangle starts at 4 and is 8 wide and high, so it covers 4 to 11 on
            // both axes. Texels outside it must still hold the first pass's red.
            const bool inner = x >= 4 && x < 12 && y >= 4 && y < 12;
            EXPECT_EQ(texels[y * 16 + x], inner ? 0xFF00FF00u : 0xFF0000FFu) << x << "," << y;
        }
    }
}

} // namespace
} // namespace host_images_test
} // namespace VideoCore
