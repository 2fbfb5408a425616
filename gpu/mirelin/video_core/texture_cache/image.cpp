#include "video_core/texture_cache/image.h"

#include <tuple>
#include <utility>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace VideoCore {

namespace {

// Writes that make a repeated use in the same layout and access still need a barrier.
constexpr vk::AccessFlags2 WriteAccesses = vk::AccessFlagBits2::eShaderWrite |
                                           vk::AccessFlagBits2::eTransferWrite |
                                           vk::AccessFlagBits2::eMemoryWrite;

bool NeedsBarrier(const Image::State& state, vk::ImageLayout dst_layout,
                  vk::AccessFlags2 dst_mask) {
    return state.layout != dst_layout || state.access_mask != dst_mask ||
           static_cast<bool>(state.access_mask & WriteAccesses);
}

} // namespace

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

UniqueImage::UniqueImage(vk::Device device_, Vulkan::MemoryAllocator* allocator_)
    : device{device_}, allocator{allocator_} {}

UniqueImage::~UniqueImage() {
    Destroy();
}

UniqueImage::UniqueImage(UniqueImage&& other) noexcept
    : device{other.device}, allocator{other.allocator},
      allocation{std::exchange(other.allocation, nullptr)}, image{std::exchange(other.image, {})},
      image_ci{other.image_ci}, size_bytes{other.size_bytes} {}

UniqueImage& UniqueImage::operator=(UniqueImage&& other) noexcept {
    if (this != &other) {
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
    image_ci.pNext = nullptr;
    ASSERT(!image);
    Vulkan::AllocationCreateInfo alloc_ci{
        .flags = Vulkan::AllocationFlags::WithinBudget,
        .usage = Vulkan::MemoryUsage::AutoPreferDevice,
    };
    auto [result, created, created_allocation] = allocator->CreateImage(image_ci, alloc_ci);
    if (result == vk::Result::eErrorOutOfDeviceMemory) {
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

void UniqueImage::Destroy() {
    if (image) {
        allocator->DestroyImage(image, allocation);
        image = vk::Image{};
        allocation = nullptr;
    }
}

Image::Image(const Vulkan::Instance& instance_, const ImageInfo& info_,
             const vk::ImageCreateInfo& image_ci)
    : instance{&instance_}, info{info_}, aspect_mask{FormatAspects(image_ci.format)},
      usage_flags{image_ci.usage}, format_features{instance_.GetFormatFeatureFlags(image_ci.format)} {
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
    backing = &first;
}

void Image::GetBarriers(Barriers& barriers, vk::ImageLayout dst_layout, vk::AccessFlags2 dst_mask,
                        vk::PipelineStageFlags2 dst_stage,
                        std::optional<SubresourceRange> subres_range) {
    const u32 levels = info.resources.levels;
    const u32 layers = info.resources.layers;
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

    if (whole && current.subresource_states.empty()) {
        if (!NeedsBarrier(current.state, dst_layout, dst_mask)) {
            return;
        }
        append(current.state, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS);
        current.state = destination;
        return;
    }
    if (current.subresource_states.empty()) {
        current.subresource_states.assign(static_cast<std::size_t>(levels) * layers,
                                          current.state);
    }
    const SubresourceRange range = whole ? SubresourceRange{{0, 0}, {levels, layers}} : *subres_range;
    for (u32 level = range.base.level; level < range.base.level + range.extent.levels; ++level) {
        for (u32 layer = range.base.layer; layer < range.base.layer + range.extent.layers;
             ++layer) {
            const std::size_t index = static_cast<std::size_t>(level) * layers + layer;
            ASSERT(index < current.subresource_states.size() && layer < layers);
            State& state = current.subresource_states[index];
            if (NeedsBarrier(state, dst_layout, dst_mask)) {
                append(state, level, 1, layer, 1);
                state = destination;
            }
        }
    }
    if (whole) {
        current.subresource_states.clear();
    }
    current.state = destination;
}

} // namespace VideoCore
