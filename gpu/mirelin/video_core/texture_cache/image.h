// The host side of one guest image: its backing Vulkan images (one per sample count), and the
// layout and access state of the current backing, as a whole or per mip level and layer, from
// which the barriers of every use are made.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/container/static_vector.hpp>

#include "common/incremental_id.h"
#include "common/slot_vector.h"
#include "common/stable_slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

namespace Vulkan {
class Instance;
class Runtime;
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

using ImageId = Common::SlotId;
// Views stay at their addresses while more are made: a view reference is valid until its image
// is released.
using ImageViewSlots = Common::StableSlotVector<ImageView>;

// The Vulkan image type of a guest image type; array and cube types are layered 1D and 2D
// images. Multisampled arrays and invalid types have none.
vk::ImageType GuestImageType(AmdGpu::ImageType type);

// Usage a host image of the described surface gets, and the format features that usage needs.
vk::ImageUsageFlags ImageUsageFlags(const Vulkan::Instance& instance, const ImageInfo& info);
vk::FormatFeatureFlags2 FormatFeatureFlags(vk::ImageUsageFlags usage);

// The device's format query for a usage (the other create parameters fixed by the caller).
using ImageFormatQuery =
    std::function<vk::Result(vk::ImageUsageFlags usage, vk::ImageFormatProperties& properties)>;
struct ImageFormatQueryResult {
    vk::Result result;
    vk::ImageUsageFlags usage; // the usage the properties are for
    vk::ImageFormatProperties properties;
};
// Asks for the usage; when the format is refused and the usage includes storage, asks again
// without storage. On a failed repeat the answer names the full usage.
ImageFormatQueryResult QueryImageFormat(const ImageFormatQuery& query, vk::ImageUsageFlags usage);

struct Image {
    // The last recorded use of a backing or of one of its subresources.
    struct State {
        vk::PipelineStageFlags2 pl_stage = vk::PipelineStageFlagBits2::eAllCommands;
        vk::AccessFlags2 access_mask{};
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
    };

    // One host image behind the guest image, with the views made over it.
    struct BackingImage {
        UniqueImage image;
        State state{};
        // Empty until a ranged transition splits the whole-image state; then one state per
        // level and layer, level-major.
        std::vector<State> subresource_states;
        // Parallel lists: the descriptions of the views made for this backing and their ids in
        // the cache's view slot vector, in creation order.
        boost::container::small_vector<ImageViewInfo, 4> image_view_infos;
        boost::container::small_vector<ImageViewId, 4> image_view_ids;
        u32 last_view = 0;
        // The sample count the backing was requested with.
        u32 num_samples = 1;
    };

    using Barriers = boost::container::small_vector<vk::ImageMemoryBarrier2, 32>;

    // A host image for a guest surface, made within the device's limits; a surface the device
    // cannot hold stops the process. An undefined pixel format makes no host image.
    Image(const Vulkan::Instance& instance, Vulkan::Runtime& runtime,
          ImageViewSlots& slot_image_views, const ImageInfo& info);
    // An image whose first backing is made from `image_ci` as given (copy-layer users and
    // tests); it has no view slot vector.
    Image(const Vulkan::Instance& instance, const ImageInfo& info,
          const vk::ImageCreateInfo& image_ci);
    ~Image();

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    Image(Image&&) noexcept = default;
    Image& operator=(Image&&) noexcept = default;

    // The view of the current backing that matches `view_info`, made on first request. With
    // `ensure_guest_samples`, a backing that differs from the guest surface in being
    // multisampled is switched back first (contents carried over).
    ImageView& FindView(const ImageViewInfo& view_info, bool ensure_guest_samples = false);

    // Write watchers cover [track_addr, track_addr_end).
    [[nodiscard]] bool IsTracked() const {
        return track_addr != 0 && track_addr_end != 0;
    }
    // The GPU wrote the image and guest memory has not changed under it since.
    [[nodiscard]] bool SafeToDownload() const {
        return (flags & ImageFlagBits::GpuModified) && !(flags & ImageFlagBits::Dirty);
    }
    // Sets flag bits with one atomic read-modify-write: threads that do not hold the cache's
    // main lock set bits while its holder may change others of the same word.
    void SetFlagsAtomic(ImageFlagBits bits) {
        std::atomic_ref<ImageFlagBits> word{flags};
        ImageFlagBits old = word.load(std::memory_order_relaxed);
        while (!word.compare_exchange_weak(old, old | bits, std::memory_order_acq_rel)) {
        }
    }
    void ClearFlagsAtomic(ImageFlagBits bits) {
        std::atomic_ref<ImageFlagBits> word{flags};
        ImageFlagBits old = word.load(std::memory_order_relaxed);
        while (!word.compare_exchange_weak(old, old & ~bits, std::memory_order_acq_rel)) {
        }
    }
    [[nodiscard]] ImageFlagBits LoadFlags() const {
        return std::atomic_ref<ImageFlagBits>{const_cast<ImageFlagBits&>(flags)}.load(
            std::memory_order_acquire);
    }
    // Adds usage bits the same way; `set` changes a copy of the bit-fields.
    template <typename Set>
    void AddUsageAtomic(Set&& set) {
        std::atomic_ref<Usage> word{usage};
        Usage old = word.load(std::memory_order_relaxed);
        Usage updated;
        do {
            updated = old;
            set(updated);
        } while (!word.compare_exchange_weak(old, updated, std::memory_order_acq_rel));
    }

    void AssociateDepth(ImageId id, u64 uid) {
        depth_id = id;
        depth_uid = uid;
    }
    void DisassociateDepth() {
        depth_id = ImageId{};
        depth_uid = 0;
    }

    vk::Image GetImage() const {
        return backing->image.image;
    }

    // Appends the barriers that take the current backing (whole, or the levels and layers of
    // the range) from its recorded state to the destination, and records that state. A range
    // reaching past the image is cut to it; an empty one appends nothing.
    void GetBarriers(Barriers& barriers, vk::ImageLayout dst_layout, vk::AccessFlags2 dst_mask,
                     vk::PipelineStageFlags2 dst_stage,
                     std::optional<SubresourceRange> subres_range = std::nullopt);

    // Identities of images with a host image; the first is 1.
    inline static Common::IncrementalIdProvider<u64> global_image_uid;

    const Vulkan::Instance* instance;
    ImageFlagBits flags = ImageFlagBits::Dirty;
    struct {
        u32 is_bound : 1 = 0;
        u32 is_target : 1 = 0;
        u32 needs_rebind : 1 = 0;
        u32 force_general : 1 = 0;
    } binding{};
    // The kinds of binding the image was found through.
    struct Usage {
        u32 texture : 1 = 0;
        u32 storage : 1 = 0;
        u32 render_target : 1 = 0;
        u32 depth_target : 1 = 0;
        u32 vo_surface : 1 = 0;
        u32 unused : 27 = 0; // no padding bits: the word is compared whole
    } usage{};
    static_assert(sizeof(Usage) == sizeof(u32));
    bool scene_proxy = false;
    VAddr track_addr = 0;
    VAddr track_addr_end = 0;
    VAddr guest_begin = 0;
    VAddr guest_end = 0;
    BackingImage* backing = nullptr;
    u64 lru_touched_tick = ~u64{0};
    u64 tick_accessed_last = 0;
    ImageId depth_id{};
    u64 depth_uid = 0;
    u64 image_uid = 0;
    u64 alias_generation = 0;
    ImageInfo info;
    Vulkan::Runtime* runtime = nullptr;
    ImageViewSlots* slot_image_views = nullptr;
    vk::ImageAspectFlags aspect_mask = vk::ImageAspectFlagBits::eColor;
    vk::SampleCountFlags supported_samples = vk::SampleCountFlagBits::e1;
    vk::ImageUsageFlags usage_flags{};
    vk::FormatFeatureFlags2 format_features{};
    std::deque<BackingImage> backing_images;
    boost::container::static_vector<u64, ImageInfo::MaxLevels> mip_hashes;
    u64 lru_id = 0;
    u64 hash = 0;
};

// The aspects of a format: colour, or its depth and stencil parts.
vk::ImageAspectFlags FormatAspects(vk::Format format);

// Buffer-image regions of the first num_levels levels of a surface's linear data, laid out as
// its guest levels are (`mips_layout`): per level bufferOffset the level's offset, row length its
// pitch and image height its height, the level's whole extent and every layer. The aspect is
// the plane the guest surface holds: depth for a depth image, else stencil or colour.
using LevelCopies = std::vector<vk::BufferImageCopy>;
[[nodiscard]] LevelCopies MakeLevelCopies(const ImageInfo& info, u32 num_levels);

} // namespace VideoCore
