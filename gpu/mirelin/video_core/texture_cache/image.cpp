/*
 * Creates the Vulkan images that back guest surfaces, hands out cached views of them and works out
 * the barriers that move them between layouts. Building from a guest description runs from
 * creation flags and usage through a format query, which may give up storage usage, to limit and
 * size checks, and only then to allocation. Views are cached per backing image, so a lookup first
 * settles which backing is current. Layout tracking keeps one state for the whole image until a
 * partial transition splits it into one per level and layer; a later whole transition merges them
 * again.
 */
#include "video_core/texture_cache/image.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include "common/assert.h"
#include "shim/ps4_stats.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_image_bounds.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace VideoCore {

namespace {

// Writes that make a repeated use in the same layout and access still need a barrier.
constexpr vk::AccessFlags2 WriteAccesses = vk::AccessFlagBits2::eShaderWrite |
                                           vk::AccessFlagBits2::eTransferWrite |
                                           vk::AccessFlagBits2::eMemoryWrite;

// Repeating a read with the same layout and mask needs nothing, so eShaderRead after eShaderRead
// returns false. eTransferWrite after eTransferWrite returns true even in the same layout, because
// the second write must be ordered after the first.
bool NeedsBarrier(const Image::State& state, vk::ImageLayout dst_layout,
                  vk::AccessFlags2 dst_mask) {
    return state.layout != dst_layout || state.access_mask != dst_mask ||
           static_cast<bool>(state.access_mask & WriteAccesses);
}

vk::ImageCreateFlags ImageCreateFlags(const Vulkan::Instance& instance, const ImageInfo& info) {
    // Mutable format permits views in a format other than the image's own. Extended usage permits
    // usage bits that the image's format lacks, provided the format of the view that uses them has
    // them.
    vk::ImageCreateFlags flags =
        vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage;
    // Lets slices of a 3D image be viewed as 2D layers. The second flag belongs to an extension
    // and may be set only where the device supports it.
    if (info.props.is_volume) {
        flags |= vk::ImageCreateFlagBits::e2DArrayCompatible;
        if (instance.Is2dViewOf3dSupported()) {
            flags |= vk::ImageCreateFlagBits::e2DViewCompatibleEXT;
        }
    }
    // Allows an uncompressed view in which one texel stands for one compressed block, which is how
    // block data can be written as storage.
    if (info.props.is_block && instance.IsBlockTexelViewSupported()) {
        flags |= vk::ImageCreateFlagBits::eBlockTexelViewCompatible;
    }
    return flags;
}

// Counts of 0 and 1 both mean single-sampled.
bool IsMultisampled(u32 samples) {
    return samples > 1;
}

} // namespace

// Vulkan's image type gives only the dimensionality. Arrays, cubes and multisampling therefore
// fold into the plain types here, and layer and sample counts travel separately in the create
// info.
vk::ImageType GuestImageType(AmdGpu::ImageType type) {
    switch (type) {
    case AmdGpu::ImageType::Color1D:
    case AmdGpu::ImageType::Color1DArray:
        return vk::ImageType::e1D;
    case AmdGpu::ImageType::Color2D:
    case AmdGpu::ImageType::Cube:
    case AmdGpu::ImageType::Color2DArray:
    case AmdGpu::ImageType::Color2DMsaa:
        return vk::ImageType::e2D;
    case AmdGpu::ImageType::Color3D:
        return vk::ImageType::e3D;
    default:
        UNREACHABLE_MSG("Unmapped guest image type: {}", AmdGpu::NameOf(type));
    }
}

vk::ImageUsageFlags ImageUsageFlags(const Vulkan::Instance& instance, const ImageInfo& info) {
    using Usage = vk::ImageUsageFlagBits;
    constexpr vk::ImageUsageFlags common =
        Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled;
    // Block-compressed formats cannot be attachments. Storage is still requested, for use through
    // uncompressed views, and this test comes first, so it wins over the depth test.
    if (info.props.is_block) {
        return common | Usage::eStorage;
    }
    // Depth images get no storage usage, so shaders can sample them but not write them as storage
    // images.
    if (info.props.is_depth) {
        return common | Usage::eDepthStencilAttachment;
    }
    vk::ImageUsageFlags usage = common | Usage::eStorage | Usage::eColorAttachment;
    if (instance.IsAttachmentFeedbackLoopLayoutSupported()) {
        usage |= Usage::eAttachmentFeedbackLoopEXT;
    }
    return usage;
}

// Turns usage into the features a host format must offer. Storage is deliberately absent from the
// mapping, so it never narrows the choice of format; whether storage is possible is settled by
// QueryImageFormat.
vk::FormatFeatureFlags2 FormatFeatureFlags(vk::ImageUsageFlags usage) {
    using Usage = vk::ImageUsageFlagBits;
    using Feature = vk::FormatFeatureFlagBits2;
    vk::FormatFeatureFlags2 features{};
    if (usage & Usage::eTransferSrc) {
        features |= Feature::eTransferSrc;
    }
    if (usage & Usage::eTransferDst) {
        features |= Feature::eTransferDst;
    }
    if (usage & Usage::eSampled) {
        features |= Feature::eSampledImage;
    }
    if (usage & Usage::eColorAttachment) {
        features |= Feature::eColorAttachment;
    }
    if (usage & Usage::eDepthStencilAttachment) {
        features |= Feature::eDepthStencilAttachment;
    }
    return features;
}

// Asks for the full usage first and, if the format is refused, once more without storage. With
// eSampled | eStorage refused and eSampled accepted, the answer is success with usage eSampled, so
// callers must create the image with the returned usage and not the one they passed. If the repeat
// fails too, its error is returned along with the usage first requested. Other errors are not
// retried.
ImageFormatQueryResult QueryImageFormat(const ImageFormatQuery& query, vk::ImageUsageFlags usage) {
    ImageFormatQueryResult answer{.result = vk::Result::eSuccess, .usage = usage, .properties = {}};
    answer.result = query(usage, answer.properties);
    if (answer.result == vk::Result::eErrorFormatNotSupported &&
        (usage & vk::ImageUsageFlagBits::eStorage)) {
        const vk::ImageUsageFlags without_storage =
            usage & ~vk::ImageUsageFlags{vk::ImageUsageFlagBits::eStorage};
        // The repeat writes into its own structure, so the answer's properties are replaced only
        // when it succeeds.
        vk::ImageFormatProperties properties{};
        const vk::Result repeat = query(without_storage, properties);
        answer.result = repeat;
        if (repeat == vk::Result::eSuccess) {
            answer.usage = without_storage;
            answer.properties = properties;
        }
    }
    return answer;
}

vk::ImageAspectFlags FormatAspects(vk::Format format) {
    switch (format) {
    case vk::Format::eD16Unorm:
    case vk::Format::eX8D24UnormPack32:
    case vk::Format::eD32Sfloat:
        return vk::ImageAspectFlagBits::eDepth;
    case vk::Format::eS8Uint:
        return vk::ImageAspectFlagBits::eStencil;
    case vk::Format::eD16UnormS8Uint:
    case vk::Format::eD24UnormS8Uint:
    case vk::Format::eD32SfloatS8Uint:
        return vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil;
    default:
        return vk::ImageAspectFlagBits::eColor;
    }
}

// Builds one buffer-to-image region for each level, covering every layer, or every slice of a
// volume. Offsets are those of the level layout, so they count from the start of the surface's
// data.
LevelCopies MakeLevelCopies(const ImageInfo& info, u32 num_levels) {
    const vk::ImageAspectFlags aspects = FormatAspects(info.pixel_format);
    // A copy region for a combined depth-stencil format may name only one aspect, so depth is
    // chosen; a stencil-only or colour format keeps its sole aspect.
    const vk::ImageAspectFlags aspect = aspects & vk::ImageAspectFlagBits::eDepth
                                            ? vk::ImageAspectFlagBits::eDepth
                                            : aspects;
    const bool is_volume = info.type == AmdGpu::ImageType::Color3D;
    // Bounded by the request, by the levels the image has and by the capacity for levels. A
    // request for zero levels gives an empty list.
    num_levels = std::min({num_levels, info.resources.levels, ImageInfo::MaxLevels});
    LevelCopies copies;
    copies.reserve(num_levels);
    for (u32 level = 0; level < num_levels; ++level) {
        const ImageInfo::MipInfo& mip = info.mips_layout[level];
        // A level whose rows are shorter than its extent copies what its rows hold.
        const u32 width = std::max(info.size.width >> level, 1u);
        const u32 height = std::max(info.size.height >> level, 1u);
        // Vulkan requires a non-zero row length to be at least the copied width, hence the
        // minimum. A 100-wide image at level 3 is 12 wide: pitch 8 copies 8 texels, pitch 16
        // copies 12, and pitch 0 means tightly packed rows and copies 12. Volumes have one layer
        // and a depth that halves with each level, down to 1.
        copies.push_back({
            .bufferOffset = mip.offset,
            .bufferRowLength = mip.pitch,
            .bufferImageHeight = mip.height,
            .imageSubresource = {aspect, level, 0, is_volume ? 1 : info.resources.layers},
            .imageExtent = {mip.pitch != 0 ? std::min(width, mip.pitch) : width,
                            mip.height != 0 ? std::min(height, mip.height) : height,
                            is_volume ? std::max(info.size.depth >> level, 1u) : 1u},
        });
    }
    return copies;
}

UniqueImage::UniqueImage(vk::Device device_, Vulkan::MemoryAllocator* allocator_)
    : device{device_}, allocator{allocator_} {}

UniqueImage::~UniqueImage() {
    Destroy();
}

// Emptying the source's handles passes ownership on; its destructor then finds no image and frees
// nothing.
UniqueImage::UniqueImage(UniqueImage&& other) noexcept
    : device{other.device}, allocator{other.allocator},
      allocation{std::exchange(other.allocation, nullptr)}, image{std::exchange(other.image, {})},
      image_ci{other.image_ci}, size_bytes{other.size_bytes} {}

UniqueImage& UniqueImage::operator=(UniqueImage&& other) noexcept {
    if (this != &other) {
        // Must run before the members are overwritten: the old image has to go back to the
        // allocator it came from. The self-assignment check keeps this from destroying the image
        // that is about to be kept.
        Destroy();
        device = other.device;
        allocator = other.allocator;
        allocation = std::exchange(other.allocation, nullptr);
        image = std::exchange(other.image, {});
        image_ci = other.image_ci;
        size_bytes = other.size_bytes;
    }
    return *this;
}

void UniqueImage::Create(const vk::ImageCreateInfo& create_info) {
    image_ci = create_info;
    // The stored copy outlives the call, while a pNext chain may point at the caller's locals.
    // Creation uses this copy too, so chained structures have no effect.
    image_ci.pNext = nullptr;
    // Creating over a live image would lose its handle and leak it; call Destroy first.
    ASSERT(!image);
    Vulkan::AllocationCreateInfo alloc_ci{
        .flags = Vulkan::AllocationFlags::WithinBudget,
        .usage = Vulkan::MemoryUsage::AutoPreferDevice,
    };
    auto [result, created, created_allocation] = allocator->CreateImage(image_ci, alloc_ci);
    // The first attempt refuses to go over the memory budget. Only running out of device memory
    // leads to a second attempt, which drops that restriction; any other error goes straight to
    // the assertion.
    if (result == vk::Result::eErrorOutOfDeviceMemory) {
        // The size is needed only for the warning. A temporary image without memory supplies it
        // and is destroyed when the lambda returns; if even that fails, the size is reported as 0.
        const vk::MemoryRequirements requirements = [&] {
            auto [probe_result, probe] = device.createImageUnique(image_ci);
            return probe_result == vk::Result::eSuccess
                       ? device.getImageMemoryRequirements(*probe)
                       : vk::MemoryRequirements{};
        }();
        LOG_WARNING(Render_Vulkan, "Allocating image of size {} bytes over budget.",
                    requirements.size);
        alloc_ci.flags = Vulkan::AllocationFlags::None;
        std::tie(result, created, created_allocation) = allocator->CreateImage(image_ci, alloc_ci);
    }
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed allocating image with error {}",
               vk::to_string(result));
    image = created;
    allocation = created_allocation;
    size_bytes = allocator->GetAllocationInfo(allocation).size;
}

// Clearing the handles makes a repeated call harmless, which the destructor relies on after an
// explicit Destroy or a move.
void UniqueImage::Destroy() {
    if (image) {
        allocator->DestroyImage(image, allocation);
        image = vk::Image{};
        allocation = nullptr;
    }
}

// Wraps a ready-made create info without the guest checks of the other constructor. It sets
// neither a runtime nor view slots, and FindView asserts the latter, so images built this way need
// their views made elsewhere.
Image::Image(const Vulkan::Instance& instance_, const ImageInfo& info_,
             const vk::ImageCreateInfo& image_ci)
    : instance{&instance_}, info{info_}, aspect_mask{FormatAspects(image_ci.format)},
      usage_flags{image_ci.usage}, format_features{instance_.GetFormatFeatureFlags(image_ci.format)} {
    // A failed query is not fatal here: supported_samples simply keeps its initial value.
    vk::ImageFormatProperties properties{};
    if (instance->GetPhysicalDevice().getImageFormatProperties(
            image_ci.format, image_ci.imageType, image_ci.tiling, image_ci.usage, image_ci.flags,
            &properties) == vk::Result::eSuccess) {
        supported_samples = properties.sampleCounts;
    }
    BackingImage& first = backing_images.emplace_back();
    first.num_samples = info.num_samples;
    first.image = UniqueImage{instance->GetDevice(), instance->GetAllocator()};
    first.image.Create(image_ci);
    // backing points at an element inside backing_images, so that element must stay in place for
    // as long as the pointer is used.
    backing = &first;
}

Image::Image(const Vulkan::Instance& instance_, Vulkan::Runtime& runtime_,
             ImageViewSlots& slot_image_views_, const ImageInfo& info_)
    : instance{&instance_}, guest_begin{info_.guest_address},
      guest_end{info_.guest_address + info_.guest_size}, info{info_}, runtime{&runtime_},
      slot_image_views{&slot_image_views_} {
    // The clock is read only when statistics are on. The choice is stored once so that start and
    // end agree even if the switch changes in between.
    const bool timed = Ps4Stats::enabled;
    const auto start = timed ? std::chrono::steady_clock::now()
                             : std::chrono::steady_clock::time_point{};
    const auto add_time = [&] {
        if (timed) {
            Ps4Stats::t_image_create.fetch_add(
                static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count()),
                std::memory_order_relaxed);
        }
    };
    // A surface without a format gets no Vulkan image. backing is not set on this path, so the
    // object holds only the guest range and description.
    if (info.pixel_format == vk::Format::eUndefined) {
        add_time();
        return;
    }
    image_uid = global_image_uid.Next();
    mip_hashes.resize(std::min(info.resources.levels, ImageInfo::MaxLevels), 0);

    const vk::ImageCreateFlags create_flags = ImageCreateFlags(*instance, info);
    // Order matters: usage gives the required features, these go into the choice of host format,
    // and that format is what the query below tests.
    usage_flags = ImageUsageFlags(*instance, info);
    format_features = FormatFeatureFlags(usage_flags);
    if (info.props.is_depth) {
        aspect_mask = vk::ImageAspectFlagBits::eDepth;
        if (info.props.has_stencil) {
            aspect_mask |= vk::ImageAspectFlagBits::eStencil;
        }
    }
    const vk::Format host_format = instance->GetSupportedFormat(info.pixel_format, format_features);
    const vk::ImageType image_type = GuestImageType(info.type);

    const vk::PhysicalDevice physical = instance->GetPhysicalDevice();
    const ImageFormatQueryResult query = QueryImageFormat(
        [&](vk::ImageUsageFlags usage, vk::ImageFormatProperties& out) {
            return physical.getImageFormatProperties(host_format, image_type,
                                                     vk::ImageTiling::eOptimal, usage,
                                                     create_flags, &out);
        },
        usage_flags);
    const vk::Result result = query.result;
    const vk::ImageFormatProperties& properties = query.properties;
    // The members have to describe the image as it is created, so a dropped storage bit is taken
    // over before the create info is filled.
    if (result == vk::Result::eSuccess && query.usage != usage_flags) {
        usage_flags = query.usage;
        format_features = FormatFeatureFlags(usage_flags);
    }
    if (result != vk::Result::eSuccess) {
        UNREACHABLE_MSG(
            "Image format query failed: address={:#x} format={} type={} flags={} usage={} "
            "result={}",
            info.guest_address, vk::to_string(host_format), vk::to_string(image_type),
            vk::to_string(create_flags), vk::to_string(usage_flags), vk::to_string(result));
    }
    supported_samples = properties.sampleCounts;

    const vk::ImageCreateInfo image_ci{
        .flags = create_flags,
        .imageType = image_type,
        .format = host_format,
        .extent = {info.size.width, info.size.height, info.size.depth},
        .mipLevels = info.resources.levels,
        .arrayLayers = info.resources.layers,
        .samples = Vulkan::LiverpoolToVK::NumSamples(info.num_samples, supported_samples),
        .tiling = vk::ImageTiling::eOptimal,
        .usage = usage_flags,
        .sharingMode = vk::SharingMode::eExclusive,
        .initialLayout = vk::ImageLayout::eUndefined,
    };

    ImageRequestLimits limits{};
    // Checked before anything is created, because exceeding the limits reported for a format makes
    // the creation call itself invalid. The call also fills in limits, which the message prints
    // and the size check below reads.
    if (Vulkan::ClassifyImageCreateInfo(image_ci, properties, limits) != ImageRejection::None) {
        UNREACHABLE_MSG("Image rejected ({}): address={:#x} format={} extent={}x{}x{} "
                        "max_extent={}x{}x{} levels={}/{} layers={}/{} samples={}",
                        NameOf(ImageRejection::ExceedsFormatLimits), info.guest_address,
                        vk::to_string(host_format), limits.width, limits.height, limits.depth,
                        limits.max_width, limits.max_height, limits.max_depth, limits.levels,
                        limits.max_levels, limits.layers, limits.max_layers,
                        vk::to_string(image_ci.samples));
    }

    const vk::Device device = instance->GetDevice();
    // Maintenance4 can report memory requirements from the create info alone. Without it, a
    // temporary unbound image has to be created and asked, and is destroyed at the end of the
    // branch.
    if (instance->IsMaintenance4Supported()) {
        const vk::DeviceImageMemoryRequirements request{
            .pCreateInfo = &image_ci,
            .planeAspect = vk::ImageAspectFlagBits::eColor,
        };
        limits.required_bytes =
            device.getImageMemoryRequirements(request).memoryRequirements.size;
    } else {
        auto [probe_result, probe] = device.createImageUnique(image_ci);
        if (probe_result != vk::Result::eSuccess) {
            UNREACHABLE_MSG("Image memory-requirement probe failed: address={:#x} result={}",
                            info.guest_address, vk::to_string(probe_result));
        }
        limits.required_bytes = device.getImageMemoryRequirements(*probe).size;
    }
    if (limits.required_bytes > limits.max_resource_bytes) {
        UNREACHABLE_MSG("Image exceeds device resource size: address={:#x} format={} "
                        "required_bytes={} max_resource_bytes={}",
                        info.guest_address, vk::to_string(host_format), limits.required_bytes,
                        limits.max_resource_bytes);
    }

    BackingImage& first = backing_images.emplace_back();
    // Holds the guest's sample count, the value FindView compares, and not the converted count
    // placed in the create info.
    first.num_samples = info.num_samples;
    first.image = UniqueImage{device, instance->GetAllocator()};
    first.image.Create(image_ci);
    backing = &first;

    Vulkan::SetObjectName(device, first.image.image, "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{}",
                          info.size.width, info.size.height, info.size.depth,
                          AmdGpu::NameOf(info.tile_mode), vk::to_string(info.pixel_format),
                          info.guest_address, info.guest_size, info.resources.layers,
                          info.resources.levels, info.num_samples);
    add_time();
}

Image::~Image() = default;

ImageView& Image::FindView(const ImageViewInfo& view_info, bool ensure_guest_samples) {
    ASSERT(slot_image_views != nullptr && backing != nullptr);
    // Only the step between single-sampled and multisampled counts: a backing of 4 samples for a
    // guest count of 8 is left alone. The switch may replace backing, so the reference to it is
    // taken afterwards.
    if (ensure_guest_samples &&
        IsMultisampled(backing->num_samples) != IsMultisampled(info.num_samples)) {
        runtime->SetBackingSamples(this, info.num_samples, true);
    }
    BackingImage& current = *backing;
    // Tries the last hit first, as the same view is often asked for repeatedly. The bounds check
    // also covers a backing that has no views yet.
    if (current.last_view < current.image_view_infos.size() &&
        current.image_view_infos[current.last_view] == view_info) {
        return (*slot_image_views)[current.image_view_ids[current.last_view]];
    }
    for (u32 i = 0; i < current.image_view_infos.size(); ++i) {
        if (current.image_view_infos[i] == view_info) {
            current.last_view = i;
            return (*slot_image_views)[current.image_view_ids[i]];
        }
    }
    const ImageViewId view_id = slot_image_views->insert(*instance, view_info, *this);
    // The two lists run in parallel, entry i of one belonging to entry i of the other, so they
    // must grow together.
    current.image_view_infos.push_back(view_info);
    current.image_view_ids.push_back(view_id);
    return (*slot_image_views)[view_id];
}

// Appends the barriers needed to bring a range, or the whole image when none is given, to the
// requested use. The tracked state is updated at once, so the caller must record the barriers it
// receives, and in call order; otherwise later calls start from layouts the image never reached.
void Image::GetBarriers(Barriers& barriers, vk::ImageLayout dst_layout, vk::AccessFlags2 dst_mask,
                        vk::PipelineStageFlags2 dst_stage,
                        std::optional<SubresourceRange> subres_range) {
    const u32 levels = info.resources.levels;
    const u32 layers = info.resources.layers;
    if (subres_range) {
        // Ranges come from guest descriptors: keep them to the image's levels and layers.
        SubresourceRange& range = *subres_range;
        // With 10 levels, base 8 and count 5 become 2, and base 10 becomes 0. Subtracting instead
        // of adding base and count avoids overflow, so a count of all ones, meaning the rest, is
        // also cut correctly.
        const auto cut = [](u32 base, u32 count, u32 total) {
            return base < total ? std::min(count, total - base) : 0u;
        };
        range.extent.levels = cut(range.base.level, range.extent.levels, levels);
        range.extent.layers = cut(range.base.layer, range.extent.layers, layers);
        // Nothing of the range lies within the image, so no barrier is added and no state changes.
        if (range.extent.levels == 0 || range.extent.layers == 0) {
            return;
        }
    }
    // Evaluated after the cut, so an oversized range that starts at zero counts as the whole image
    // and can take the cheaper path.
    const bool whole = !subres_range ||
                       (subres_range->base == SubresourceBase{} &&
                        subres_range->extent == SubresourceExtent{levels, layers});
    BackingImage& current = *backing;
    const State destination{dst_stage, dst_mask, dst_layout};
    const auto append = [&](const State& from, u32 base_level, u32 level_count, u32 base_layer,
                            u32 layer_count) {
        barriers.push_back(vk::ImageMemoryBarrier2{
            .srcStageMask = from.pl_stage,
            .srcAccessMask = from.access_mask,
            .dstStageMask = dst_stage,
            .dstAccessMask = dst_mask,
            .oldLayout = from.layout,
            .newLayout = dst_layout,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = current.image.image,
            .subresourceRange = {aspect_mask, base_level, level_count, base_layer, layer_count},
        });
    };

    // With a single shared state, one barrier covers all levels and layers.
    if (whole && current.subresource_states.empty()) {
        if (!NeedsBarrier(current.state, dst_layout, dst_mask)) {
            return;
        }
        append(current.state, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS);
        current.state = destination;
        return;
    }
    // First partial transition: every subresource inherits the shared state before some of them
    // move away from it.
    if (current.subresource_states.empty()) {
        current.subresource_states.assign(static_cast<std::size_t>(levels) * layers,
                                          current.state);
    }
    const SubresourceRange range = whole ? SubresourceRange{{0, 0}, {levels, layers}} : *subres_range;
    for (u32 level = range.base.level; level < range.base.level + range.extent.levels; ++level) {
        for (u32 layer = range.base.layer; layer < range.base.layer + range.extent.layers;
             ++layer) {
            // Layers of one level lie next to each other: with 6 layers, level 2 and layer 3 are
            // at 2 * 6 + 3 = 15.
            const std::size_t index = static_cast<std::size_t>(level) * layers + layer;
            ASSERT(index < current.subresource_states.size() && layer < layers);
            State& state = current.subresource_states[index];
            // Each subresource gets its own barrier because its old layout and access may differ
            // from its neighbour's; those already in the requested use are skipped.
            if (NeedsBarrier(state, dst_layout, dst_mask)) {
                append(state, level, 1, layer, 1);
                state = destination;
            }
        }
    }
    // After a whole transition all subresources share layout and access, so the list is dropped
    // and the next whole request needs at most one barrier.
    if (whole) {
        current.subresource_states.clear();
    }
    // After a partial transition this is merely the latest request. While the list has entries,
    // they are what this method reads, and the single state counts again once the list is empty.
    current.state = destination;
}

} // namespace VideoCore
