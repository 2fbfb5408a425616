/*
 * Measures how well the previous resolved frame matches the present one when left in place, moved
 * along the velocity image or moved against it, and prints which fits best. RunTemporalProbe finds
 * the two inputs among the bound images, records a compute pass and swaps two resolved images, so
 * that one frame's output is the next one's reference. The pass adds its sums into a buffer made
 * for that frame; a deferred operation reads them and passes them to TemporalProbe::Count. The
 * totals are atomics because those readbacks run on the scheduler's priority thread, and each
 * readback holds a reference that keeps the probe alive.
 */
#include "video_core/renderer_vulkan/vk_temporal_probe.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/vk_host_compute.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_vardenne_resolve.h"
#include "video_core/texture_cache/texture_cache.h"

#include "TEMPORAL_PROBE_COMP.h"

namespace Vulkan {

namespace {

using VideoCore::ImageId;

// Pixels of displacement per unit of the velocity image's channels.
constexpr float VelocityScale = 16.0f;
// Measured frames per report.
constexpr u64 ReportEvery = 120;

// The pass's bindings: scene colour, velocity, previous frame, this frame, sums.
constexpr std::array<vk::DescriptorType, 5> Bindings{
    vk::DescriptorType::eSampledImage, vk::DescriptorType::eSampledImage,
    vk::DescriptorType::eCombinedImageSampler, vk::DescriptorType::eStorageImage,
    vk::DescriptorType::eStorageBuffer,
};

// Used for both the resolved images and their views, which have to agree.
constexpr vk::Format ResolvedFormat = vk::Format::eR16G16B16A16Sfloat;
constexpr vk::ImageSubresourceRange ColorRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

// The pass's push constants (block `Constants` of the shader).
struct Push {
    u32 width;
    u32 height;
    f32 scale;
    u32 samples;
    u32 has_previous;
};
// Five 4-byte fields without padding. The struct is copied byte for byte into the push constants,
// so its layout has to stay that of the shader's block.
static_assert(sizeof(Push) == 20);

// One frame's results, as the GPU adds them up.
struct Sums {
    // Fixed-point luma differences in units of 1/4096; Report divides them back.
    std::array<u64, 3> error; // no motion, along the velocity, against it
    u64 pixels;
    u64 saturated;
    u64 moving;
};
// Six 8-byte sums. The result buffer, its clearing, its descriptor range and its readback all take
// their size from here, so a change has to be made in the shader too.
static_assert(sizeof(Sums) == 48);

} // namespace

class TemporalProbe {
public:
    // Stores references and handles without making GPU objects; those wait for Create and Resize.
    // The instance and the scheduler have to outlive the probe.
    TemporalProbe(const Instance& instance_, Scheduler& scheduler_)
        : instance{instance_}, scheduler{scheduler_}, device{instance_.GetDevice()},
          allocator{instance_.GetAllocator()} {}

    // Runs wherever the last reference goes: with the rasterizer, or after the last readback
    // on the scheduler's priority thread. Every frame the probe records is followed by its
    // readback, so the GPU no longer uses anything here by then.
    ~TemporalProbe() {
        // Each view goes before the image it was made from.
        for (u32 i = 0; i < 2; ++i) {
            views[i].reset();
            resolved[i].Destroy();
        }
    }

    TemporalProbe(const TemporalProbe&) = delete;
    TemporalProbe& operator=(const TemporalProbe&) = delete;

    // Runs once, on the first call that finds the needed atomics. The pipeline is made last, and
    // its presence is what tells RunTemporalProbe that this step is done.
    void Create() {
        // Linear filtering blends neighbouring texels when a displaced position falls between
        // them, and clamping gives the edge texel for positions outside the image.
        sampler = Check<"create the temporal probe's sampler">(device.createSamplerUnique({
            .magFilter = vk::Filter::eLinear,
            .minFilter = vk::Filter::eLinear,
            .mipmapMode = vk::SamplerMipmapMode::eNearest,
            .addressModeU = vk::SamplerAddressMode::eClampToEdge,
            .addressModeV = vk::SamplerAddressMode::eClampToEdge,
            .addressModeW = vk::SamplerAddressMode::eClampToEdge,
            .anisotropyEnable = VK_FALSE,
            .compareEnable = VK_FALSE,
            .minLod = 0.0f,
            .maxLod = 0.0f,
            .unnormalizedCoordinates = VK_FALSE,
        }));
        // The sampler is handed over with the layout; the descriptor written later for the
        // previous frame names none.
        pass = MakeHostComputeLayout(device, Bindings, sizeof(Push), *sampler);
        pipeline =
            MakeHostComputePipeline(device, TEMPORAL_PROBE_COMP, *pass.layout, "Temporal probe");
    }

    // New resolved images of the scene's size; the history is gone. The old images go once the
    // GPU has finished the frames that may still read them.
    void Resize(u32 w, u32 h) {
        width = w;
        height = h;
        // Without this the next frame would be compared with new images that hold nothing yet.
        has_previous = false;
        for (u32 i = 0; i < 2; ++i) {
            // False on the first call, when there is nothing to retire.
            if (resolved[i]) {
                scheduler.DeferOperation(
                    [view = std::move(views[i]), image = std::move(resolved[i])]() mutable {
                        view.reset();
                        image.Destroy();
                    });
            }
            resolved[i] = VideoCore::UniqueImage{device, allocator};
            // Each image is a storage image in the frame that writes it and a sampled one in the
            // next, so it needs both usages.
            resolved[i].Create({
                .imageType = vk::ImageType::e2D,
                .format = ResolvedFormat,
                .extent = {w, h, 1},
                .mipLevels = 1,
                .arrayLayers = 1,
                .samples = vk::SampleCountFlagBits::e1,
                .tiling = vk::ImageTiling::eOptimal,
                .usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage,
                .sharingMode = vk::SharingMode::eExclusive,
                .initialLayout = vk::ImageLayout::eUndefined,
            });
            SetObjectName(device, vk::Image{resolved[i]}, "Temporal probe resolved #{}", i);
            views[i] = Check<"create a temporal probe view">(device.createImageViewUnique({
                .image = resolved[i],
                .viewType = vk::ImageViewType::e2D,
                .format = ResolvedFormat,
                .subresourceRange = ColorRange,
            }));
            // The tracked layout has to go back with the new image, or the next barrier would name
            // the old image's layout as its starting point.
            layouts[i] = vk::ImageLayout::eUndefined;
        }
    }

    // Adds one frame's results; every ReportEvery measured frames prints the summary.
    void Count(const Sums& sums) {
        // The sums go in before the frame counter is raised, so the frame that triggers a report
        // is part of it.
        for (u32 i = 0; i < 3; ++i) {
            error[i].fetch_add(sums.error[i]);
        }
        pixels.fetch_add(sums.pixels);
        saturated.fetch_add(sums.saturated);
        moving.fetch_add(sums.moving);
        // fetch_add returns the value before the addition: the 120th frame gets 119, which is not
        // below 119, and goes on to the report.
        if (frames.fetch_add(1) < ReportEvery - 1) {
            return;
        }
        Report();
    }

    void Report() {
        // exchange reads and clears in one step, so an addition made at the same moment lands in
        // this report or the next and is not lost between a load and a store.
        const u64 compared = pixels.exchange(0);
        const u64 measured = frames.exchange(0);
        std::array<u64, 3> errors;
        for (u32 i = 0; i < 3; ++i) {
            errors[i] = error[i].exchange(0);
        }
        const u64 saturated_pixels = saturated.exchange(0);
        const u64 moving_pixels = moving.exchange(0);
        // Turns a sum into a mean per compared pixel: a sum of 409600 over 1000 pixels is 409600 /
        // 4096000 = 0.1. With no compared pixels the factor is 0, which avoids a division by zero.
        const double k = compared != 0 ? 1.0 / (static_cast<double>(compared) * 4096.0) : 0.0;
        const double none = static_cast<double>(errors[0]) * k;
        const double plus = static_cast<double>(errors[1]) * k;
        const double minus = static_cast<double>(errors[2]) * k;
        // A direction wins when its mean is strictly below both others: 0.02 without motion, 0.01
        // along and 0.03 against gives "+velocity". A tie for the lowest mean falls through to "no
        // motion".
        const char* best = compared == 0                        ? "no moving pixels"
                           : plus < none && plus < minus       ? "+velocity"
                           : minus < none && minus < plus      ? "-velocity"
                                                                : "no motion";
        std::printf("Temporal probe: %llu frames, %llu compared pixels (%llu moving, %llu "
                    "saturated); mean |dLuma| no motion %.5f, +velocity %.5f, -velocity %.5f; "
                    "best %s\n",
                    static_cast<unsigned long long>(measured),
                    static_cast<unsigned long long>(compared),
                    static_cast<unsigned long long>(moving_pixels),
                    static_cast<unsigned long long>(saturated_pixels), none, plus, minus, best);
        // Shows the line at once even when stdout is buffered, as it is when sent to a file.
        std::fflush(stdout);
    }

    const Instance& instance;
    Scheduler& scheduler;
    const vk::Device device;
    MemoryAllocator* const allocator;

    // Members are destroyed in reverse order, so the pipeline and the layout go before the sampler
    // the layout was made with.
    vk::UniqueSampler sampler;
    HostComputeLayout pass;
    vk::UniquePipeline pipeline;
    // The two images take turns as the frame being written and the frame compared against.
    std::array<VideoCore::UniqueImage, 2> resolved;
    std::array<vk::UniqueImageView, 2> views;
    // The layout each image has after the commands recorded so far, used as the old layout of its
    // next barrier.
    std::array<vk::ImageLayout, 2> layouts{vk::ImageLayout::eUndefined,
                                           vk::ImageLayout::eUndefined};
    u32 width = 0;
    u32 height = 0;
    // Index of the image the next recorded frame writes; 1 - current is the one it compares
    // against.
    u32 current = 0;
    // True once a frame of the present size has been recorded. Resize clears it.
    bool has_previous = false;
    // Shared by the message for found inputs and the one for missing inputs, so whichever comes
    // first is the only one printed.
    bool reported_inputs = false;
    bool atomics_missing = false;
    // Totals since the last report, added to by Count and read by PendingTotals without a lock.
    std::array<std::atomic<u64>, 3> error{};
    std::atomic<u64> pixels{0};
    std::atomic<u64> saturated{0};
    std::atomic<u64> moving{0};
    // Counts frames that had a previous one to compare with; the first after a Resize is left out.
    std::atomic<u64> frames{0};
};

namespace {

// One frame's result buffer, host-visible and mapped; destroyed with its owner.
class ResultBuffer {
public:
    // Does not throw on a failed allocation: the buffer stays null and the caller has to test the
    // object before using it.
    explicit ResultBuffer(MemoryAllocator* allocator_) : allocator{allocator_} {
        AllocationInfo info{};
        auto [result, made, made_allocation] = allocator->CreateBuffer(
            {.size = sizeof(Sums), .usage = vk::BufferUsageFlagBits::eStorageBuffer},
            {.flags = AllocationFlags::Mapped | AllocationFlags::HostAccessRandom,
             .usage = MemoryUsage::AutoPreferHost},
            &info);
        // A buffer that was made but not mapped is of no use here. It is destroyed on the spot,
        // since the members are still unset and the destructor would not know of it.
        if (result != vk::Result::eSuccess || info.mapped_data == nullptr) {
            if (result == vk::Result::eSuccess) {
                allocator->DestroyBuffer(made, made_allocation);
            }
            return;
        }
        buffer = made;
        allocation = made_allocation;
        mapped = info.mapped_data;
    }
    ~ResultBuffer() {
        // Null after a failed allocation or after a move, and then there is nothing to release.
        if (buffer) {
            allocator->DestroyBuffer(buffer, allocation);
        }
    }
    // Empties the source, so that one object alone destroys the buffer. The move is what lets the
    // buffer travel into the deferred readback.
    ResultBuffer(ResultBuffer&& other) noexcept
        : allocator{other.allocator}, buffer{std::exchange(other.buffer, vk::Buffer{})},
          allocation{std::exchange(other.allocation, nullptr)},
          mapped{std::exchange(other.mapped, nullptr)} {}
    ResultBuffer(const ResultBuffer&) = delete;
    ResultBuffer& operator=(const ResultBuffer&) = delete;
    ResultBuffer& operator=(ResultBuffer&&) = delete;

    explicit operator bool() const {
        return static_cast<bool>(buffer);
    }

    void Zero() {
        std::memset(mapped, 0, sizeof(Sums));
        // Makes the zeros visible to the GPU on memory that is not host-coherent.
        allocator->Flush(allocation, 0, VK_WHOLE_SIZE);
    }

    Sums Read() const {
        // The counterpart of the flush in Zero: on memory that is not host-coherent the CPU could
        // otherwise read stale values from its cache.
        allocator->Invalidate(allocation, 0, VK_WHOLE_SIZE);
        Sums sums;
        std::memcpy(&sums, mapped, sizeof(sums));
        return sums;
    }

    MemoryAllocator* allocator;
    vk::Buffer buffer{};
    AllocationHandle allocation = nullptr;
    void* mapped = nullptr;
};

// An id left at its default means that no bound image matched.
struct Inputs {
    ImageId color{};
    ImageId velocity{};
};

// The sample count is tested first, so a multisampled image is taken as colour even if it has the
// velocity format. Other images are passed over, and if several match, the last one wins.
Inputs Classify(VideoCore::TextureCache& texture_cache, std::span<const ImageId> images) {
    Inputs inputs;
    for (const ImageId id : images) {
        VideoCore::Image& image = texture_cache.GetImage(id);
        texture_cache.TouchImage(image);
        if (image.info.num_samples >= 2) {
            inputs.color = id;
        } else if (image.backing->image.image_ci.format ==
                   vk::Format::eA2B10G10R10UnormPack32) {
            inputs.velocity = id;
        }
    }
    return inputs;
}

} // namespace

// Reads the totals without clearing them, so the next report is unaffected. Each field is loaded
// on its own, and a frame counted meanwhile may show in some fields and not yet in others. A null
// probe gives default totals.
TemporalProbeTotals PendingTotals(const TemporalProbe* probe) {
    TemporalProbeTotals totals;
    if (probe != nullptr) {
        for (u32 i = 0; i < 3; ++i) {
            totals.error[i] = probe->error[i].load();
        }
        totals.pixels = probe->pixels.load();
        totals.saturated = probe->saturated.load();
        totals.moving = probe->moving.load();
        totals.frames = probe->frames.load();
    }
    return totals;
}

bool TemporalProbeEnabled() {
    // The environment is read on the first call and later changes have no effect. The first
    // character decides: "1" and "10" switch the probe on, "true" does not.
    static const bool enabled = [] {
        const char* value = std::getenv("VARDENNE_TEMPORAL_PROBE");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

// Records at most one measuring pass per call. The early returns come before the history is
// advanced, so a skipped frame leaves current, layouts and has_previous in step with what was
// really recorded.
void RunTemporalProbe(Rasterizer& rasterizer, std::span<const ImageId> images) {
    Runtime& runtime = rasterizer.GetRuntime();
    Scheduler& scheduler = runtime.GetScheduler();
    std::shared_ptr<TemporalProbe>& held = rasterizer.ProbeState();
    // The object is made even if the device turns out not to support the pass, as it also
    // remembers which messages were printed.
    if (!held) {
        held = std::make_shared<TemporalProbe>(runtime.GetInstance(), scheduler);
    }
    TemporalProbe& probe = *held;
    // Without 64-bit atomics the pipeline stays null, so later calls come back here and return
    // without repeating the message.
    if (!probe.pipeline) {
        // The sums are 64-bit: a frame of 2 million pixels of up to 4096 each passes 32 bits.
        if (!runtime.GetInstance().IsBufferInt64AtomicsSupported()) {
            if (!probe.atomics_missing) {
                probe.atomics_missing = true;
                std::printf("Temporal probe: the device has no 64-bit buffer atomics; the probe "
                            "does not run\n");
                std::fflush(stdout);
            }
            return;
        }
        probe.Create();
    }

    VideoCore::TextureCache& texture_cache = rasterizer.GetTextureCache();
    const Inputs inputs = Classify(texture_cache, images);
    // The ids are tested before the images are looked up. The sizes have to match because one
    // width and height is passed to the shader for both.
    const bool identified = [&] {
        if (!inputs.color || !inputs.velocity) {
            return false;
        }
        const VideoCore::Image& color = texture_cache.GetImage(inputs.color);
        const VideoCore::Image& velocity = texture_cache.GetImage(inputs.velocity);
        return color.info.size.width == velocity.info.size.width &&
               color.info.size.height == velocity.info.size.height;
    }();
    if (!identified) {
        if (!probe.reported_inputs) {
            probe.reported_inputs = true;
            std::printf("Temporal probe: resolve inputs not identified (%zu images bound)\n",
                        images.size());
            std::fflush(stdout);
        }
        return;
    }
    VideoCore::Image& color = texture_cache.GetImage(inputs.color);
    VideoCore::Image& velocity = texture_cache.GetImage(inputs.velocity);
    const u32 w = color.info.size.width;
    const u32 h = color.info.size.height;
    const u32 samples = color.info.num_samples;
    if (!probe.reported_inputs) {
        probe.reported_inputs = true;
        const std::string color_format = vk::to_string(color.backing->image.image_ci.format);
        const std::string velocity_format =
            vk::to_string(velocity.backing->image.image_ci.format);
        std::printf("Temporal probe: scene color %ux%u %s x%u, velocity %ux%u %s, scale %.0f px\n",
                    w, h, color_format.c_str(), samples, velocity.info.size.width,
                    velocity.info.size.height, velocity_format.c_str(),
                    static_cast<double>(VelocityScale));
        std::fflush(stdout);
    }
    // The stored size starts at 0 by 0, so the first frame comes through here and makes the
    // images.
    if (w != probe.width || h != probe.height) {
        probe.Resize(w, h);
    }

    const vk::ImageView color_view = GameImageView(color);
    const vk::ImageView velocity_view = GameImageView(velocity);
    constexpr auto ComputeRead = vk::PipelineStageFlagBits2::eComputeShader;
    runtime.Transit(&color, vk::ImageLayout::eShaderReadOnlyOptimal, ComputeRead,
                    vk::AccessFlagBits2::eShaderRead);
    runtime.Transit(&velocity, vk::ImageLayout::eShaderReadOnlyOptimal, ComputeRead,
                    vk::AccessFlagBits2::eShaderRead);
    // A dispatch is not allowed inside a rendering scope, so the scope is closed first; the
    // transitions requested above are then flushed ahead of the commands that read the images.
    scheduler.EndRendering();
    runtime.FlushBarriers();

    // A buffer per frame keeps the sums apart while earlier frames are still on the GPU. If it
    // cannot be made, this frame is skipped.
    ResultBuffer result{probe.allocator};
    if (!result) {
        return;
    }
    // The shader adds to what the buffer holds, so it has to start from zero.
    result.Zero();

    // With current at 0 this frame writes image 0 and compares with image 1; the next one does the
    // reverse.
    const u32 write = probe.current;
    const u32 read = 1 - probe.current;
    const bool has_previous = probe.has_previous;
    const Push push{
        .width = w,
        .height = h,
        .scale = VelocityScale,
        .samples = samples,
        .has_previous = has_previous ? 1u : 0u,
    };
    const vk::Buffer result_buffer = result.buffer;
    // The lambda refers to locals and to probe.layouts, which is updated right after, so this
    // relies on Record running it before returning.
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        std::array<vk::ImageMemoryBarrier2, 2> barriers;
        // Without a previous frame the image is also bound for sampling (never sampled then).
        constexpr auto Compute = vk::PipelineStageFlagBits2::eComputeShader;
        // The last use of this image was being sampled as the previous frame, so the new write
        // waits for those reads. Read access is added on the first frame because the same image
        // then also fills the previous-frame binding.
        barriers[0] = HostPasses::ColorImageBarrier(
            probe.resolved[write], Compute, vk::AccessFlagBits2::eShaderRead, Compute,
            vk::AccessFlagBits2::eShaderWrite |
                (has_previous ? vk::AccessFlags2{} : vk::AccessFlagBits2::eShaderRead),
            probe.layouts[write], vk::ImageLayout::eGeneral, ColorRange);
        if (has_previous) {
            // Makes the earlier frame's storage writes finish and become visible before they are
            // sampled, and takes the image from the general layout to the read-only one.
            barriers[1] = HostPasses::ColorImageBarrier(
                probe.resolved[read], Compute, vk::AccessFlagBits2::eShaderWrite, Compute,
                vk::AccessFlagBits2::eShaderRead, probe.layouts[read],
                vk::ImageLayout::eShaderReadOnlyOptimal, ColorRange);
        }
        // Without a previous frame the second barrier was not filled in, so the count leaves it
        // out.
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = has_previous ? 2u : 1u,
                                 .pImageMemoryBarriers = barriers.data()});

        const vk::DescriptorImageInfo scene_info{
            .imageView = color_view, .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal};
        const vk::DescriptorImageInfo velocity_info{
            .imageView = velocity_view, .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal};
        // Before there is a previous frame the binding gets the image being written; the shader
        // never samples it then.
        const vk::DescriptorImageInfo previous_info{
            .imageView = has_previous ? *probe.views[read] : *probe.views[write],
            .imageLayout = has_previous ? vk::ImageLayout::eShaderReadOnlyOptimal
                                        : vk::ImageLayout::eGeneral};
        const vk::DescriptorImageInfo resolved_info{.imageView = *probe.views[write],
                                                    .imageLayout = vk::ImageLayout::eGeneral};
        const vk::DescriptorBufferInfo sums_info{
            .buffer = result_buffer, .offset = 0, .range = sizeof(Sums)};
        // The order has to follow bindings 0 to 3 of Bindings.
        const std::array<const vk::DescriptorImageInfo*, 4> image_infos{
            &scene_info, &velocity_info, &previous_info, &resolved_info};
        std::array<vk::WriteDescriptorSet, 5> writes;
        // Bindings 0 to 3 get an image and binding 4, equal to image_infos.size(), gets the
        // buffer. The descriptor type tells Vulkan which of the two pointers to read.
        for (u32 binding = 0; binding < writes.size(); ++binding) {
            writes[binding] = {
                .dstBinding = binding,
                .descriptorCount = 1,
                .descriptorType = Bindings[binding],
                .pImageInfo = binding < image_infos.size() ? image_infos[binding] : nullptr,
                .pBufferInfo = binding == image_infos.size() ? &sums_info : nullptr,
            };
        }
        // Push descriptors are stored in the command buffer itself, so there is no set to allocate
        // or keep alive.
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *probe.pass.layout, 0,
                                    writes);
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *probe.pipeline);
        cmdbuf.pushConstants(*probe.pass.layout, vk::ShaderStageFlagBits::eCompute, 0,
                             sizeof(push), &push);
        // Rounds up so that a partial block of 8 pixels still gets a group: 1920x1080 takes
        // 240x135 groups, while a width of 1921 takes 241.
        cmdbuf.dispatch((w + 7) / 8, (h + 7) / 8, 1);
        // The sums reach the host once the GPU is done.
        const vk::BufferMemoryBarrier2 to_host{
            .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
            .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eHost,
            .dstAccessMask = vk::AccessFlagBits2::eHostRead,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .buffer = result_buffer,
            .offset = 0,
            .size = sizeof(Sums),
        };
        cmdbuf.pipelineBarrier2({.bufferMemoryBarrierCount = 1, .pBufferMemoryBarriers = &to_host});
    });
    // The pass has overwritten the push constants behind the tracked state, which must not go on
    // treating the earlier ones as set.
    scheduler.GetDynamicState().ForgetPushConstants();

    // Records the layouts the barriers above left behind, as the next frame's barriers start from
    // them.
    probe.layouts[write] = vk::ImageLayout::eGeneral;
    if (has_previous) {
        probe.layouts[read] = vk::ImageLayout::eShaderReadOnlyOptimal;
    }
    // Swaps the roles: the image just written becomes 1 - current, the next frame's reference.
    probe.current = read;
    probe.has_previous = true;

    // The closure owns the result buffer, which therefore lasts until the GPU is done with it, and
    // shares the probe, which may outlive the rasterizer's reference.
    scheduler.DeferPriorityOperation(
        [owner = held, result = std::move(result), measured = has_previous]() mutable {
            const Sums sums = result.Read();
            // A frame without a predecessor has no valid comparison, so its sums are dropped. The
            // flag was captured at recording time because has_previous has been set since.
            if (measured) {
                owner->Count(sums);
            }
        });
}

} // namespace Vulkan
