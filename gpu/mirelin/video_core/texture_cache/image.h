// The host side of one guest image: its backing Vulkan images (one per sample count), and the
// layout and access state of the current backing, as a whole or per mip level and layer, from
// which the barriers of every use are made.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/texture_cache/image_info.h"

namespace Vulkan {
class Instance;
} // namespace Vulkan

namespace VideoCore {

enum ImageFlagBits : u32 {
    Empty = 0,
    MaybeCpuDirty = 1u << 0,
    CpuDirty = 1u << 1,
    GpuDirty = 1u << 2,
    Dirty = MaybeCpuDirty | CpuDirty | GpuDirty,
    GpuModified = 1u << 3,
    Registered = 1u << 6,
    Picked = 1u << 7,
    Aliased = 1u << 8,
};

constexpr ImageFlagBits operator|(ImageFlagBits a, ImageFlagBits b) {
    return static_cast<ImageFlagBits>(static_cast<u32>(a) | static_cast<u32>(b));
}
constexpr ImageFlagBits operator&(ImageFlagBits a, ImageFlagBits b) {
    return static_cast<ImageFlagBits>(static_cast<u32>(a) & static_cast<u32>(b));
}
constexpr ImageFlagBits operator~(ImageFlagBits a) {
    return static_cast<ImageFlagBits>(~static_cast<u32>(a));
}
constexpr ImageFlagBits& operator|=(ImageFlagBits& a, ImageFlagBits b) {
    return a = a | b;
}
constexpr ImageFlagBits& operator&=(ImageFlagBits& a, ImageFlagBits b) {
    return a = a & b;
}

// Owner of one Vulkan image and its memory.
class UniqueImage {
public:
    UniqueImage() = default;
    UniqueImage(vk::Device device, Vulkan::MemoryAllocator* allocator);
    ~UniqueImage();

    UniqueImage(const UniqueImage&) = delete;
    UniqueImage& operator=(const UniqueImage&) = delete;
    UniqueImage(UniqueImage&& other) noexcept;
    UniqueImage& operator=(UniqueImage&& other) noexcept;

    // Creates the image with device memory; over the budget it warns and allocates anyway.
    void Create(const vk::ImageCreateInfo& image_ci);
    void Destroy();

    operator vk::Image() const {
        return image;
    }
    explicit operator bool() const {
        return static_cast<bool>(image);
    }

    vk::Device device{};
    Vulkan::MemoryAllocator* allocator = nullptr;
    Vulkan::AllocationHandle allocation = nullptr;
    vk::Image image{};
    vk::ImageCreateInfo image_ci{};
    vk::DeviceSize size_bytes = 0;
};

struct Image {
    // The last recorded use of a backing or of one of its subresources.
    struct State {
        vk::PipelineStageFlags2 pl_stage = vk::PipelineStageFlagBits2::eAllCommands;
        vk::AccessFlags2 access_mask{};
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
    };

    // One host image behind the guest image. The texture cache adds its view lists.
    struct BackingImage {
        UniqueImage image;
        State state{};
        // Empty until a ranged transition splits the whole-image state; then one state per
        // level and layer, level-major.
        std::vector<State> subresource_states;
        u32 last_view = 0;
        // The sample count the backing was requested with.
        u32 num_samples = 1;
    };

    using Barriers = boost::container::small_vector<vk::ImageMemoryBarrier2, 32>;

    // An image whose first backing is made from `image_ci` (the texture cache derives the create
    // info from the guest surface itself; copy-layer users and tests give their own).
    Image(const Vulkan::Instance& instance, const ImageInfo& info,
          const vk::ImageCreateInfo& image_ci);

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    vk::Image GetImage() const {
        return backing->image.image;
    }

    // Appends the barriers that take the current backing (whole, or the levels and layers of
    // the range) from its recorded state to the destination, and records that state.
    void GetBarriers(Barriers& barriers, vk::ImageLayout dst_layout, vk::AccessFlags2 dst_mask,
                     vk::PipelineStageFlags2 dst_stage,
                     std::optional<SubresourceRange> subres_range = std::nullopt);

    const Vulkan::Instance* instance;
    ImageFlagBits flags = ImageFlagBits::Dirty;
    ImageInfo info;
    vk::ImageAspectFlags aspect_mask = vk::ImageAspectFlagBits::eColor;
    vk::ImageUsageFlags usage_flags{};
    vk::FormatFeatureFlags2 format_features{};
    vk::SampleCountFlags supported_samples = vk::SampleCountFlagBits::e1;
    BackingImage* backing = nullptr;
    std::deque<BackingImage> backing_images;
};

// The aspects of a format: colour, or its depth and stencil parts.
vk::ImageAspectFlags FormatAspects(vk::Format format);

} // namespace VideoCore
