/*
 * Records up to two compute dispatches that scale and sharpen a picture, and manages the images
 * they write. Create builds the fixed objects and an empty ring and must come first. Each Render
 * that runs takes the next pair of the ring, rebuilds its images if they are marked dirty, stamps
 * it with the scheduler's tick, then records barriers and dispatches. A new output size only marks
 * the pairs; replaced images are freed at once or through the scheduler, depending on that tick.
 */
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"

#include <bit>
#include <cmath>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_settings.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

#include "FSR_EASU_COMP.h"
#include "FSR_RCAS_COMP.h"

namespace Vulkan::HostPasses {

namespace {

// A signed float format, so values outside 0 to 1 survive between the two stages and in the
// result.
constexpr vk::Format ImageFormat = vk::Format::eR16G16B16A16Sfloat;
constexpr vk::ImageSubresourceRange ColorRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
// The width and height in pixels that one workgroup covers. Render derives its group counts from
// it, so it has to agree with the shaders.
constexpr u32 TileSize = 16;

u32 Bits(float value) {
    return std::bit_cast<u32>(value);
}

// IEEE half bits of a float, rounding towards zero as FSR 1's constant set-up does: too large
// a value gives infinity, too small a one zero, NaN stays NaN.
u32 HalfBitsTruncated(float value) {
    const u32 u = std::bit_cast<u32>(value);
    // Moves the sign from bit 31 to bit 15, where a half keeps it.
    const u32 sign = (u >> 16) & 0x8000u;
    const u32 exponent = (u >> 23) & 0xffu;
    const u32 mantissa = u & 0x7fffffu;
    if (exponent == 0xffu) {
        // A non-zero mantissa means NaN. Setting the top mantissa bit keeps it one, since the
        // payload's low bits would be lost and could leave infinity.
        return sign | 0x7c00u | (mantissa != 0 ? 0x200u : 0u);
    }
    // Swaps the float bias of 127 for the half bias of 15. For 0.5 the exponent field 126 becomes
    // 14, giving 0x3800; for 1.0 it becomes 15, giving 0x3c00.
    const s32 half_exponent = static_cast<s32>(exponent) - 127 + 15;
    // 31 is the exponent reserved for infinity and NaN. The first power of two to reach it is
    // 65536, whose field of 143 gives 31.
    if (half_exponent >= 31) {
        return sign | 0x7c00u;
    }
    if (half_exponent <= 0) {
        // Below this the 24 significant bits would all be shifted out. The early return also keeps
        // the shift small, as a zero input arrives here with -112.
        if (half_exponent < -10) {
            return sign;
        }
        // Subnormal halves have no implied leading one, so it is made explicit before shifting.
        // 2^-15 has half exponent 0 and gives 0x800000 >> 14 = 0x200, which is 512 steps of 2^-24.
        return sign | ((mantissa | 0x800000u) >> (14 - half_exponent));
    }
    // Dropping the low 13 of the 23 mantissa bits is what rounds towards zero.
    return sign | (static_cast<u32>(half_exponent) << 10) | (mantissa >> 13);
}

vk::ImageMemoryBarrier2 ImageBarrier(vk::Image image, vk::PipelineStageFlags2 src_stage,
                                     vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                                     vk::AccessFlags2 dst_access, vk::ImageLayout old_layout,
                                     vk::ImageLayout new_layout) {
    return ColorImageBarrier(image, src_stage, src_access, dst_stage, dst_access, old_layout,
                             new_layout, ColorRange);
}

// The stages that read a pair's images before the pass rewrites them: its own dispatches, and
// the post-processing pass's fragment shader reading the output of an earlier frame.
constexpr vk::PipelineStageFlags2 EarlierReaders =
    vk::PipelineStageFlagBits2::eComputeShader | vk::PipelineStageFlagBits2::eFragmentShader;

} // namespace

// All four dimensions are used as divisors or scale factors, so none may be zero.
FSRConstants FsrPass::EasuConstants(vk::Extent2D input_size, vk::Extent2D output_size,
                                    bool square) {
    const float iw = static_cast<float>(input_size.width);
    const float ih = static_cast<float>(input_size.height);
    const float ow = static_cast<float>(output_size.width);
    const float oh = static_cast<float>(output_size.height);
    FSRConstants constants{};
    // Maps an output pixel to an input position: multiply by the size ratio, then add the offset
    // that accounts for pixel centres. From 1280 to 1920 wide the ratio is 0.667 and the offset
    // -0.167, so output pixel 0 lands at -0.167. Equal sizes give ratio 1 and offset 0.
    constants.Const0 = {Bits(iw / ow), Bits(ih / oh), Bits(0.5f * iw / ow - 0.5f),
                        Bits(0.5f * ih / oh - 0.5f)};
    // From here to Const3 the values are steps of one, two or four input texels in normalised
    // coordinates, with which the shader places its gathers around that position.
    constants.Const1 = {Bits(1.0f / iw), Bits(1.0f / ih), Bits(1.0f / iw), Bits(-1.0f / ih)};
    constants.Const2 = {Bits(-1.0f / iw), Bits(2.0f / ih), Bits(1.0f / iw), Bits(2.0f / ih)};
    constants.Const3 = {Bits(0.0f), Bits(4.0f / ih), 0, 0};
    constants.Sample = {square ? 1u : 0u, 0, 0, 0};
    return constants;
}

FSRConstants FsrPass::RcasConstants(float attenuation, bool square) {
    // Turns stops into a linear factor: 0 gives 1.0, 1 gives 0.5 and 2 gives 0.25.
    const float sharpness = std::exp2(-attenuation);
    const u32 half = HalfBitsTruncated(sharpness);
    FSRConstants constants{};
    // The factor is passed both as a full float and as two packed halves, for shaders that work in
    // 16 bits. 0.5 packs to 0x38003800.
    constants.Const0 = {Bits(sharpness), half | (half << 16), 0, 0};
    constants.Sample = {square ? 1u : 0u, 0, 0, 0};
    return constants;
}

void FsrPass::Create(vk::Device device_, MemoryAllocator* allocator_, Scheduler& scheduler_,
                     u32 num_images_) {
    // Render picks pairs modulo the ring's size, so an empty ring would mean a division by zero.
    ASSERT(num_images_ >= 1);
    device = device_;
    allocator = allocator_;
    scheduler = &scheduler_;
    num_images = num_images_;

    // Clamping to the edge makes reads beyond the border repeat the outermost texels, so nothing
    // from the opposite side bleeds in.
    sampler = Check<"create upscaling sampler">(device.createSamplerUnique({
        .magFilter = vk::Filter::eLinear,
        .minFilter = vk::Filter::eLinear,
        .mipmapMode = vk::SamplerMipmapMode::eNearest,
        .addressModeU = vk::SamplerAddressMode::eClampToEdge,
        .addressModeV = vk::SamplerAddressMode::eClampToEdge,
        .addressModeW = vk::SamplerAddressMode::eClampToEdge,
        .mipLodBias = 0.0f,
        .anisotropyEnable = VK_FALSE,
        .maxAnisotropy = 1.0f,
        .compareEnable = VK_FALSE,
        .minLod = -1000.0f,
        .maxLod = 1000.0f,
        .borderColor = vk::BorderColor::eFloatTransparentBlack,
        .unnormalizedCoordinates = VK_FALSE,
    }));

    // The binding takes a pointer to a handle, hence the local copy. The sampler itself must
    // outlive the set layout; the order of the class's fields ensures this, since the layout is
    // destroyed first.
    const vk::Sampler immutable_sampler = *sampler;
    const std::array<vk::DescriptorSetLayoutBinding, 3> bindings{{
        {.binding = 0,
         .descriptorType = vk::DescriptorType::eSampledImage,
         .descriptorCount = 1,
         .stageFlags = vk::ShaderStageFlagBits::eCompute},
        {.binding = 1,
         .descriptorType = vk::DescriptorType::eStorageImage,
         .descriptorCount = 1,
         .stageFlags = vk::ShaderStageFlagBits::eCompute},
        {.binding = 2,
         .descriptorType = vk::DescriptorType::eSampler,
         .descriptorCount = 1,
         .stageFlags = vk::ShaderStageFlagBits::eCompute,
         .pImmutableSamplers = &immutable_sampler},
    }};
    // With push descriptors the bindings are recorded into the command buffer, so there is no
    // pool, and no set has to be kept untouched while the GPU still uses it.
    descriptor_set_layout =
        Check<"create fsr descriptor set layout">(device.createDescriptorSetLayoutUnique({
            .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
            .bindingCount = static_cast<u32>(bindings.size()),
            .pBindings = bindings.data(),
        }));

    const vk::ShaderModule easu_module = CompileSPV(FSR_EASU_COMP, device, "fsr.comp [EASU]");
    const vk::ShaderModule rcas_module = CompileSPV(FSR_RCAS_COMP, device, "fsr.comp [RCAS]");

    // The 80 bytes fit into the 128 that each Vulkan device offers for push constants.
    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlagBits::eCompute,
        .offset = 0,
        .size = sizeof(FSRConstants),
    };
    const vk::DescriptorSetLayout set_layout = *descriptor_set_layout;
    pipeline_layout = Check<"fsp pipeline layout">(device.createPipelineLayoutUnique({
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    }));
    SetObjectName(device, *pipeline_layout, "fsr pipeline layout");

    const auto make_pipeline = [&](vk::ShaderModule module) {
        return device.createComputePipelineUnique(
            nullptr, {
                         .stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                   .module = module,
                                   .pName = "main"},
                         .layout = *pipeline_layout,
                     });
    };
    easu_pipeline = Check<"fsp easu compute pipelines">(make_pipeline(easu_module));
    SetObjectName(device, *easu_pipeline, "fsr easu pipeline");
    rcas_pipeline = Check<"fsp rcas compute pipelines">(make_pipeline(rcas_module));
    SetObjectName(device, *rcas_pipeline, "fsr rcas pipeline");

    // The modules are needed only while pipelines are being created, so they can go as soon as
    // both exist.
    device.destroyShaderModule(easu_module);
    device.destroyShaderModule(rcas_module);

    available_imgs.clear();
    available_imgs.resize(num_images);
    // Images are not made here, because the output size is still unknown. New entries start out
    // dirty, so the first Render that reaches a pair builds it.
    for (u32 i = 0; i < num_images; ++i) {
        Img& img = available_imgs[i];
        img.id = static_cast<u8>(i);
        img.intermediary_image = VideoCore::UniqueImage{device, allocator};
        img.output_image = VideoCore::UniqueImage{device, allocator};
    }
}

// Destroys nothing itself, since earlier frames may still be using the images. Calling it with an
// unchanged size still forces a rebuild of each pair.
void FsrPass::ResizeAndInvalidate(u32 width, u32 height) {
    cur_size = vk::Extent2D{width, height};
    for (Img& img : available_imgs) {
        img.dirty = true;
    }
}

void FsrPass::RetireImages(Img& img) {
    // A pair that has not been built yet has nothing to free.
    if (!img.intermediary_image && !img.output_image) {
        return;
    }
    // The GPU may still read or write the images: a frame whose presentation was skipped keeps
    // its fence signalled while its preparation runs. They go once the pair's last use is done.
    if (scheduler->IsFree(img.last_use_tick)) {
        // Views go before the images they refer to, here and in the deferred path.
        img.intermediary_image_view.reset();
        img.output_image_view.reset();
        img.intermediary_image.Destroy();
        img.output_image.Destroy();
        return;
    }
    // Moving the handles into the callback empties the pair, so CreateImages can fill it again
    // straight away while the old images wait for the GPU. The lambda is mutable because it alters
    // what it captured.
    scheduler->DeferOperation([intermediary_view = std::move(img.intermediary_image_view),
                               output_view = std::move(img.output_image_view),
                               intermediary = std::move(img.intermediary_image),
                               output = std::move(img.output_image)]() mutable {
        intermediary_view.reset();
        output_view.reset();
        intermediary.Destroy();
        output.Destroy();
    });
}

// The old images must be retired before new ones are created in the same fields. Expects cur_size
// to hold the wanted size already.
void FsrPass::CreateImages(Img& img) {
    img.dirty = false;
    RetireImages(img);

    // The intermediary is written by EASU as a storage image and sampled by RCAS, so it needs just
    // these two usages.
    vk::ImageCreateInfo image_info{
        .imageType = vk::ImageType::e2D,
        .format = ImageFormat,
        .extent = {cur_size.width, cur_size.height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage,
        .sharingMode = vk::SharingMode::eExclusive,
        .initialLayout = vk::ImageLayout::eUndefined,
    };
    img.intermediary_image.Create(image_info);
    SetObjectName(device, vk::Image{img.intermediary_image}, "FSR Intermediary Image #{}", img.id);

    // The output leaves the pass, so it can also be copied from and rendered to.
    image_info.usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eSampled |
                       vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eColorAttachment;
    img.output_image.Create(image_info);
    SetObjectName(device, vk::Image{img.output_image}, "FSR Output Image #{}", img.id);

    vk::ImageViewCreateInfo view_info{
        .image = img.intermediary_image,
        .viewType = vk::ImageViewType::e2D,
        .format = ImageFormat,
        .components = {},
        .subresourceRange = ColorRange,
    };
    img.intermediary_image_view =
        Check<"create fsr intermediary image view">(device.createImageViewUnique(view_info));
    SetObjectName(device, *img.intermediary_image_view, "FSR Intermediary ImageView #{}", img.id);

    view_info.image = img.output_image;
    img.output_image_view =
        Check<"create fsr output image view">(device.createImageViewUnique(view_info));
    SetObjectName(device, *img.output_image_view, "FSR Output ImageView #{}", img.id);
}

vk::ImageView FsrPass::Render(vk::CommandBuffer cmdbuf, vk::ImageView input,
                              vk::Extent2D input_size, vk::Extent2D output_size, Settings settings,
                              bool hdr) {
    // Scaling needs both dimensions to grow: 1280x720 to 1920x1080 runs with enable set, while
    // 1920x720 to 1920x1080 returns the input untouched. No pair is taken from the ring in that
    // case.
    if (!Ps4Graphics::FsrPassRuns(settings.enable, settings.use_rcas,
                                  static_cast<s32>(input_size.width),
                                  static_cast<s32>(input_size.height),
                                  static_cast<s32>(output_size.width),
                                  static_cast<s32>(output_size.height))) {
        return input;
    }

    // Must come before the dirty check below, so that the pair chosen for this frame is already
    // rebuilt at the new size.
    if (output_size != cur_size) {
        ResizeAndInvalidate(output_size.width, output_size.height);
    }
    Img& img = available_imgs[cur_image];
    // With three pairs the order is 0, 1, 2, 0, which gives earlier frames time to finish with
    // their pair.
    cur_image = (cur_image + 1) % static_cast<u32>(available_imgs.size());
    // Comes before the tick is updated, because RetireImages needs the tick of the previous use.
    // With the current one, images the GPU has long finished with would be deferred needlessly.
    if (img.dirty) {
        CreateImages(img);
    }
    img.last_use_tick = scheduler->CurrentTick();

    // Read once, so that the label's begin and end always match even if the setting changes in
    // between.
    const bool markers = EmulatorSettingsImpl::IsVkHostMarkersEnabled();
    if (markers) {
        cmdbuf.beginDebugUtilsLabelEXT({.pLabelName = "Host/FSR", .color = {}});
    }

    const vk::Image output_image = img.output_image;
    const vk::Image intermediary_image = img.intermediary_image;
    // EASU runs in either case, even when only sharpening is wanted at equal sizes. Without RCAS
    // it writes the result directly and the intermediary is left alone.
    const vk::Image easu_target = settings.use_rcas ? intermediary_image : output_image;
    const vk::ImageView easu_target_view =
        settings.use_rcas ? *img.intermediary_image_view : *img.output_image_view;

    // The undefined old layout discards the previous contents, which is fine because the whole
    // image is rewritten. The wait on earlier readers keeps the new writes from overtaking them.
    const vk::ImageMemoryBarrier2 easu_begin = ImageBarrier(
        easu_target, EarlierReaders, vk::AccessFlagBits2::eShaderRead,
        vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
        vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
    cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &easu_begin});

    // Rounds up so that a partial tile at the edge is still covered: 1080 rows need 68 groups, as
    // 67 would stop at row 1072.
    const u32 groups_x = (output_size.width + TileSize - 1) / TileSize;
    const u32 groups_y = (output_size.height + TileSize - 1) / TileSize;

    // Both stages share this, so the source must already be in the shader-read-only layout and the
    // target in the general one. The group counts follow the output size for both.
    const auto dispatch = [&](vk::Pipeline pipeline, vk::ImageView source, vk::ImageView target,
                              const FSRConstants& constants) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        const vk::DescriptorImageInfo source_info{
            .imageView = source, .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal};
        const vk::DescriptorImageInfo target_info{.imageView = target,
                                                  .imageLayout = vk::ImageLayout::eGeneral};
        const vk::DescriptorImageInfo sampler_info{.sampler = *sampler};
        const std::array<vk::WriteDescriptorSet, 3> writes{{
            {.dstBinding = 0,
             .descriptorCount = 1,
             .descriptorType = vk::DescriptorType::eSampledImage,
             .pImageInfo = &source_info},
            {.dstBinding = 1,
             .descriptorCount = 1,
             .descriptorType = vk::DescriptorType::eStorageImage,
             .pImageInfo = &target_info},
            {.dstBinding = 2,
             .descriptorCount = 1,
             .descriptorType = vk::DescriptorType::eSampler,
             .pImageInfo = &sampler_info},
        }};
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, writes);
        cmdbuf.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0,
                             sizeof(FSRConstants), &constants);
        cmdbuf.dispatch(groups_x, groups_y, 1);
    };

    // Squaring belongs to the last stage only. With hdr and RCAS both on, EASU gets 0 and RCAS
    // gets 1, so the colour is not squared twice.
    dispatch(*easu_pipeline, input, easu_target_view,
             EasuConstants(input_size, output_size, hdr && !settings.use_rcas));

    if (settings.use_rcas) {
        // The first barrier makes RCAS wait for EASU's writes and turns the intermediary into a
        // readable image; without it, unfinished pixels could be sampled. The second prepares the
        // output, which EASU did not touch on this path.
        const std::array<vk::ImageMemoryBarrier2, 2> rcas_begin{{
            ImageBarrier(intermediary_image, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderStorageWrite,
                         vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderRead, vk::ImageLayout::eGeneral,
                         vk::ImageLayout::eShaderReadOnlyOptimal),
            ImageBarrier(output_image, EarlierReaders, vk::AccessFlagBits2::eShaderRead,
                         vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderStorageWrite, vk::ImageLayout::eUndefined,
                         vk::ImageLayout::eGeneral),
        }};
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = static_cast<u32>(rcas_begin.size()),
                                 .pImageMemoryBarriers = rcas_begin.data()});
        dispatch(*rcas_pipeline, *img.intermediary_image_view, *img.output_image_view,
                 RcasConstants(settings.rcas_attenuation, hdr));
    }

    // On both paths the output was last written by a compute shader in the general layout, so one
    // barrier serves either. Waiting at all commands leaves the caller free to read it from any
    // shader stage.
    const vk::ImageMemoryBarrier2 done = ImageBarrier(
        output_image, vk::PipelineStageFlagBits2::eComputeShader,
        vk::AccessFlagBits2::eShaderStorageWrite, vk::PipelineStageFlagBits2::eAllCommands,
        vk::AccessFlagBits2::eShaderRead, vk::ImageLayout::eGeneral,
        vk::ImageLayout::eShaderReadOnlyOptimal);
    cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &done});

    if (markers) {
        cmdbuf.endDebugUtilsLabelEXT();
    }
    // The pair keeps ownership of the view. Its contents last until the ring comes round to this
    // pair again, and the view itself until the pair is rebuilt.
    return *img.output_image_view;
}

} // namespace Vulkan::HostPasses
