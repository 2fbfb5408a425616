// FindImage among 1,000 registered images: answers from the lookup memo, and misses answered by
// the page walk (memo switched off), against a std::unordered_map keyed by the request fields
// the memo compares. Prints ns per lookup and the ratios to the map. Runs on the first Vulkan
// device (the software one here).
#include <chrono>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "no_rasterizer.h"
#include "shader_recompiler/resource.h"
#include "toggle/toggle.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

using Clock = std::chrono::steady_clock;
using VideoCore::TextureCache;

constexpr u32 NumImages = 1000;
// Request i sits at Base + i * Stride, so the 1,000 images span 62.5 MiB: indices 0 to 15 share
// the first 1 MiB page and index 16 opens the next at Base + 0x100000.
constexpr u64 Base = 0x1000000000ull;
constexpr u64 Stride = 0x10000; // 16 images per 1 MiB page

TextureCache::ImageDesc Request(u32 index) {
    AmdGpu::Image image{};
    const u64 address = Base + u64{index} * Stride;
    // The field holds the address in 256-byte units. Base and Stride are both multiples of 256, so
    // the shift drops no set bits: index 1 at 0x1000010000 becomes 0x10000100.
    image.base_address = address >> 8;
    image.data_format = AmdGpu::DataFormat::Format8_8_8_8;
    image.num_format = AmdGpu::NumberFormat::Unorm;
    image.width = 31;
    image.height = 31;
    image.pitch = 31;
    image.type = AmdGpu::ImageType::Color2D;
    image.tiling_index = AmdGpu::TileMode::DisplayLinearAligned;
    image.dst_sel_x = AmdGpu::CompSwizzle::Red;
    image.dst_sel_y = AmdGpu::CompSwizzle::Green;
    image.dst_sel_z = AmdGpu::CompSwizzle::Blue;
    image.dst_sel_w = AmdGpu::CompSwizzle::Alpha;
    return TextureCache::ImageDesc{image, Shader::ImageResource{}};
}

// The fields the memo compares.
struct Key {
    VAddr address;
    u64 size;
    u32 width, height, depth;
    vk::Format format;
    AmdGpu::ImageType type;
    bool exact_fmt;
    TextureCache::BindingType binding;
    u32 levels, layers;

    // Equality compares every field, so two keys that hash alike cost an extra comparison but are
    // never taken for each other.
    bool operator==(const Key&) const = default;
};
struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
        u64 h = k.address ^ (k.size << 20) ^ (u64{k.width} << 40) ^ (u64{k.height} << 48);
        h ^= (static_cast<u64>(k.format) << 8) ^ (static_cast<u64>(k.type) << 16) ^
             (u64{k.exact_fmt} << 63) ^ (static_cast<u64>(k.binding) << 58) ^ k.levels ^
             (u64{k.layers} << 4) ^ k.depth;
        // The multiplication carries bits only upwards, so the final shift folds the high half
        // back into the low bits, which also matter when a bucket is picked.
        h *= 0x9e3779b97f4a7c15ull;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};
// The braces fill Key by position, so this order must follow its members. exact_fmt is not part of
// the request, so the caller passes it, and the inserting and finding sides must pass the same
// value.
Key KeyOf(const TextureCache::ImageDesc& desc, bool exact_fmt) {
    const VideoCore::ImageInfo& info = desc.info;
    return {info.guest_address, info.guest_size, info.size.width, info.size.height,
            info.size.depth, info.pixel_format, info.type, exact_fmt, desc.type,
            info.resources.levels, info.resources.layers};
}

template <typename F>
double NsPerLookup(int rounds, F&& lookup) {
    const auto start = Clock::now();
    // The sum of the results makes each lookup count for something: because it is tested after the
    // clock is read, the compiler cannot drop the calls as unused.
    u64 sink = 0;
    for (int round = 0; round < rounds; ++round) {
        for (u32 i = 0; i < NumImages; ++i) {
            sink += lookup(i);
        }
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (sink == 1) {
        std::printf(" ");
    }
    // 200 rounds over 1,000 images divide the elapsed time by 200,000.
    return ns / (static_cast<double>(rounds) * NumImages);
}

} // namespace

int main() {
    Vulkan::Instance instance{Frontend::WindowSystemInfo{}, -1, false};
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    VideoCore::Test::NoRasterizer no_rasterizer;
    VideoCore::PageManager page_manager{&no_rasterizer};
    VideoCore::BufferCache buffer_cache{instance, scheduler, runtime, nullptr, nullptr,
                                        page_manager};
    // Declared last, so it is destroyed first, while the scheduler, runtime, buffer cache and page
    // manager it was given still exist.
    TextureCache cache{instance, scheduler, runtime, nullptr, buffer_cache, page_manager};

    std::vector<TextureCache::ImageDesc> requests;
    std::unordered_map<Key, VideoCore::ImageId, KeyHash> map;
    for (u32 i = 0; i < NumImages; ++i) {
        requests.push_back(Request(i));
        // FindImage works on a copy, and the map key comes from the untouched request. Lookups
        // build their keys from the same requests, so each one finds its entry.
        TextureCache::ImageDesc desc = requests.back();
        const VideoCore::ImageId id = cache.FindImage(desc);
        map.emplace(KeyOf(requests.back(), false), id);
    }

    constexpr int Rounds = 200;
    const auto memo = [&](u32 i) {
        // All three timed lambdas copy the request, so that cost is in each figure and the ratios
        // compare like with like.
        TextureCache::ImageDesc desc = requests[i];
        return cache.FindImage(desc).index;
    };
    (void)NsPerLookup(Rounds, memo); // settles the memo slots the requests share
    const double hit = NsPerLookup(Rounds, memo);
    // Sets only the bit that turns the memo off, so the same calls now take the page walk.
    runtime_disabled_optimizations.fetch_or(Ps4Toggle::FindImageCache);
    const double walk = NsPerLookup(Rounds, [&](u32 i) {
        TextureCache::ImageDesc desc = requests[i];
        return cache.FindImage(desc).index;
    });
    // Widening to 64 bits before the complement keeps the upper bits of the mask set, so clearing
    // this toggle leaves the others alone.
    runtime_disabled_optimizations.fetch_and(~u64{Ps4Toggle::FindImageCache});
    const double hashed = NsPerLookup(Rounds, [&](u32 i) {
        // The result of find is used without a check against end(), which relies on the set-up
        // loop having inserted a key for each request.
        TextureCache::ImageDesc desc = requests[i];
        return map.find(KeyOf(desc, false))->second.index;
    });
    std::printf("FindImage among %u images: memo hit %.1f ns, page walk %.1f ns; unordered_map "
                "%.1f ns; ratios %.2f (memo) and %.2f (walk)\n",
                NumImages, hit, walk, hashed, hit / hashed, walk / hashed);
    return 0;
}
