// The rasterizer's texture binding state: the descriptor cache that remembers what the texture
// cache answered for a guest image descriptor, the per-binding lists, the remembered stage sets,
// and the texture bind helper's hand-over with its statistics. vk_rasterizer_textures.cpp (and
// the helper's half of vk_rasterizer.cpp) work on it.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/texture_cache/texture_cache.h"

namespace AmdGpu {
struct ComputeProgram;
}

namespace Vulkan {

struct PreparedStage;

// Images one draw or dispatch binds at most.
inline constexpr u32 MaxBoundImages = 64;

// Sets of the descriptor cache (two ways each), and the descriptions one binding may keep
// outside it or store beside it.
inline constexpr u32 ImageDescCacheSets = 2048;
inline constexpr u32 MaxImageDescOverflow = 64;
inline constexpr u32 MaxImageDescStorage = 128;

// One guest image descriptor with the texture cache's description of it, and the image it
// found in the registry generation `found_generation` (all ones: none).
struct ImageDescCacheEntry {
    std::array<u64, 4> sharp{};
    u32 flags = 0; // is_written + 2 * is_depth + 4 * is_array
    VideoCore::TextureCache::ImageDesc desc{};
    u64 found_generation = ~u64{0};
    VideoCore::ImageId found_id{};
    VideoCore::TextureCache::ImageDesc found_desc{};
    u64 pinned = 0; // the bind epoch that last used or stored it
    u64 last_use = 0;
    VideoCore::TextureCache::ViewMemo view_memo{};
};

// A whole stage binding remembered for a stage whose images are all sampled and unchanged.
struct TextureSetEntry {
    VideoCore::ImageId id{}; // null: a null binding
    vk::ImageView view{};
    const void* backing = nullptr; // the image's backing when the set was made
    VideoCore::SubresourceRange range{};
    bool proxy = false;
};
struct TextureSet {
    static constexpr u32 MaxImages = 16;
    u64 key = 0; // tag; 0: empty
    const Shader::Info* stage = nullptr;
    u64 generation = ~u64{0}; // all ones: being filled or invalid
    u64 scene_generation = 0;
    u32 count = 0;
    std::array<u64, MaxImages> hashes{};
    std::array<TextureSetEntry, MaxImages> entries{};
};
// Remembered stage sets (a power of two).
inline constexpr u32 TextureSetCount = 32768;
// Gives the sets' zero pages back to the host.
struct TextureSetsRelease {
    void operator()(TextureSet* sets) const;
};

// The stages whose textures a fork hands to the helper, in binding sequence.
struct TextureTask {
    struct Stage {
        const Shader::Info* info;
        const PreparedStage* prepared;
        Shader::Backend::Bindings binding;
        u32 write_index;
    };
    std::array<Stage, 6> stages{};
    u32 count = 0;
    u32 completed = 0; // stages the helper finished, from the first on
    bool barrier = false;
    bool failed = false; // a stage needed more room than the lists hold
    // The register views and user-data snapshots of the forking thread (a replayed packet's
    // on the recording thread), installed on the helper for the task.
    const AmdGpu::Regs* regs = nullptr;
    const AmdGpu::ComputeProgram* cs = nullptr;
    std::array<Shader::Info::UdSnapshot, Shader::Info::MaxUdSnapshots> snapshots{};
    u32 num_snapshots = 0;
};

struct TextureBindingState {
    // The descriptor cache (two ways per set) and the per-binding lists.
    std::unique_ptr<std::array<ImageDescCacheEntry, 2 * ImageDescCacheSets>> image_desc_cache =
        std::make_unique<std::array<ImageDescCacheEntry, 2 * ImageDescCacheSets>>();
    u64 desc_use_counter = 0;
    u64 bind_epoch = 0;
    boost::container::static_vector<ImageDescCacheEntry, MaxImageDescOverflow>
        image_desc_overflow;
    boost::container::static_vector<VideoCore::TextureCache::ImageDesc, MaxImageDescStorage>
        image_desc_storage;
    boost::container::static_vector<
        std::pair<VideoCore::ImageId, const VideoCore::TextureCache::ImageDesc*>, MaxBoundImages>
        image_bindings;
    boost::container::static_vector<ImageDescCacheEntry*, MaxBoundImages> image_binding_entries;
    std::unordered_set<u64> capacity_refusals;
    // Zero pages from the host, taken at the first stage that may use one: a zero-filled set is
    // an empty one (key 0, which no tag equals), so nothing is written until a set is filled.
    std::unique_ptr<TextureSet[], TextureSetsRelease> texture_sets;
    std::array<u64, 4> texture_set_why{};
    u64 texture_set_hits = 0;
    u64 texture_set_misses = 0;
    u64 image_desc_rebuilds = 0;
    u64 image_memo_hits = 0;

    // The texture bind helper's hand-over and its statistics.
    TextureTask texture_task;
    u64 helper_full = 0;
    u64 helper_partial = 0;
    u64 helper_serial = 0;
    std::optional<std::chrono::steady_clock::time_point> helper_stats_window;
};

} // namespace Vulkan
