// Memory budgets and eviction of images, and the sampler cache with its own budget and eviction.

#include "video_core/texture_cache/texture_cache.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <xxhash.h>

#include "shim/memory_manager.h"
#include "shim/ps4_stats.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/amdgpu/resource.h"

namespace VideoCore {

namespace {

// Keeps image memory and the number of samplers within budgets, and hands out cached samplers.
// RunGarbageCollector applies queued backing writes, then images and samplers each compare their
// use with a trigger, a pressure and a critical limit and evict entries that have gone unused the
// longest. gc_tick is the shared clock: entries are stamped with it on use, eviction cuts are
// measured back from it, and it advances once both collections are done. Image eviction runs under
// the main lock, sampler eviction under samplers_mutex.
constexpr u64 GiB = u64{1} << 30;
constexpr u64 MiB = u64{1} << 20;

} // namespace

// The arithmetic is signed because memory minus 1 GiB goes negative on small devices; the floors
// then take over. With 4 GiB and a threshold of the same size, trigger is 0, pressure is
// max(min(1.6, 3), 1) = 1.6 GiB and critical is max(min(3.2, 3.5), 2) = 3.2 GiB. With 512 MiB the
// floors give 256 and 512 MiB.
GcBudgets ComputeImageBudgets(u64 device_local_memory) {
    const auto memory = static_cast<s64>(device_local_memory);
    const s64 threshold = std::min<s64>(memory, static_cast<s64>(TextureCache::TARGET_GC_THRESHOLD));
    const s64 min_vacancy_expected = 6 * threshold / 10;
    const s64 min_vacancy_critical = 2 * threshold / 10;
    const s64 min_spacing_expected = memory - static_cast<s64>(GiB);
    const s64 min_spacing_critical = memory - static_cast<s64>(512 * MiB);
    const bool large = memory >= static_cast<s64>(GiB);
    const s64 min_pressure_floor =
        large ? std::min<s64>(memory / 4, static_cast<s64>(1536 * MiB)) : static_cast<s64>(256 * MiB);
    const s64 min_critical_floor =
        large ? std::min<s64>(memory / 2, static_cast<s64>(3 * GiB)) : static_cast<s64>(512 * MiB);
    const s64 pressure =
        std::max(std::min(memory - min_vacancy_expected, min_spacing_expected), min_pressure_floor);
    const s64 critical =
        std::max(std::min(memory - min_vacancy_critical, min_spacing_critical), min_critical_floor);
    return {
        .trigger = static_cast<u64>((memory - threshold) / 2),
        .pressure = static_cast<u64>(pressure),
        .critical = static_cast<u64>(critical),
    };
}

// Multiplying before dividing keeps the fractions exact until the last step: 4000 allocations give
// 3000, 3500 and 3750.
GcBudgets ComputeSamplerBudgets(u64 max_sampler_allocations) {
    return {
        .trigger = max_sampler_allocations * 3 / 4,
        .pressure = max_sampler_allocations * 7 / 8,
        .critical = max_sampler_allocations * 15 / 16,
    };
}

void TextureCache::RunGarbageCollector() {
    // The destructor advances the tick on every way out, after both collections, so they measure
    // ages against the same value. The new tick also makes IsUpToDate fail once for each image,
    // which sends its next use through TouchImage.
    struct Advance {
        u64& tick;
        ~Advance() {
            ++tick;
        }
    } advance{gc_tick};
    {
        // The lock covers ApplyBackingWrites, which needs it held, and is released before
        // GarbageCollectImages takes it for itself.
        const MainLock lock{*this};
        ApplyBackingWrites();
    }
    GarbageCollectImages();
    GarbageCollectSamplers();
}

void TextureCache::GarbageCollectImages() {
    // Read once per process. The whole string must be a number: "2048" forces a 2 GiB budget,
    // while "2048MB" stops at the M and counts as no forced budget.
    static const u64 forced_budget = [] {
        const char* value = std::getenv("VARDENNE_GC_BUDGET_MB");
        if (value == nullptr) {
            return u64{0};
        }
        char* end = nullptr;
        const unsigned long long mib = std::strtoull(value, &end, 10);
        return end != value && *end == '\0' ? static_cast<u64>(mib) * MiB : u64{0};
    }();
    std::optional<Ps4Stats::Timer> timer;
    if (Ps4Stats::enabled) {
        timer.emplace(Ps4Stats::t_gc);
    }
    // Without a usage report the total already held in total_used_memory is compared as it stands.
    if (instance.CanReportMemoryUsage()) {
        total_used_memory = instance.GetDeviceMemoryUsage();
    }
    // The forced budget applies on every device (with or without a budget report).
    if (forced_budget != 0 || instance.IsIntegrated()) {
        // A forced budget wins over the device's own. The device budget is asked for again on each
        // run, so the three limits follow it; a budget of 0 leaves the previous limits in place.
        const u64 budget = forced_budget != 0 ? forced_budget : instance.GetDeviceMemoryBudgetNow();
        if (budget != 0) {
            const GcBudgets budgets = BudgetsOf(budget);
            trigger_gc_memory = budgets.trigger;
            pressure_gc_memory = budgets.pressure;
            critical_gc_memory = budgets.critical;
        }
    }
    if (total_used_memory < trigger_gc_memory) {
        return;
    }
    const MainLock lock{*this};
    // Stops at 0 instead of wrapping while the clock is young: at tick 100 an age of 16 gives a
    // cut of 84, at tick 10 it gives 0.
    const auto cut_of = [&](u64 age) { return gc_tick > age ? gc_tick - age : 0; };
    bool pressured = total_used_memory >= pressure_gc_memory;
    EvictImages(cut_of(pressured ? 80 : 16), {pressured ? 20u : 10u, pressured, false});
    if (total_used_memory >= critical_gc_memory) {
        // Measured again after the first pass, so the second pass and the report below use the
        // current state.
        pressured = total_used_memory >= pressure_gc_memory;
        EvictImages(cut_of(160), {40, pressured, true});
    }
    const auto now = std::chrono::steady_clock::now();
    // Evictions and write-backs add up across runs until a report is printed, at most one every
    // five seconds; then both counters restart.
    if ((pressured || gc_downloads != 0) && now - gc_report_time >= std::chrono::seconds{5}) {
        std::printf("Texture cache: memory pressure, %llu of %llu MiB (critical %llu): %llu images "
                    "evicted, %llu written back since the last report\n",
                    static_cast<unsigned long long>(total_used_memory / MiB),
                    static_cast<unsigned long long>(pressure_gc_memory / MiB),
                    static_cast<unsigned long long>(critical_gc_memory / MiB),
                    static_cast<unsigned long long>(gc_evictions),
                    static_cast<unsigned long long>(gc_downloads));
        std::fflush(stdout);
        gc_report_time = now;
        gc_evictions = gc_downloads = 0;
    }
}

// The pass is taken by value and tightened while the walk goes on, so its changes end with this
// call. The caller holds the main lock.
void TextureCache::EvictImages(u64 cut, EvictionPass pass) {
    lru_cache.ForEachItemBelow(cut, [&](ImageId image_id) {
        if (pass.allowance == 0) {
            return;
        }
        // Spent before the image is judged, so images that end up being kept count too; this
        // bounds the work of one pass.
        --pass.allowance;
        {
            // Readbacks pending on the image's range are resolved before SafeToDownload is asked.
            // The image is then looked up afresh instead of keeping this reference.
            const Image& image = slot_images[image_id];
            ResolveReadbacks(image.info.guest_address, image.info.guest_size, true,
                             ReadbackSource::CacheCleanup);
        }
        const Image& image = slot_images[image_id];
        if (image.SafeToDownload()) {
            // Its content exists only on the host.
            if (image.info.tile_mode != AmdGpu::TileMode::DisplayLinearAligned || !pass.pressured) {
                return;
            }
            DownloadImageMemory(image_id, true);
            ++gc_downloads;
        }
        ++gc_evictions;
        FreeImage(image_id);
        // Once usage falls below a limit the pass slows down. If the first eviction of a 40-image
        // aggressive pass gets below critical, the 39 left become 9. Dropping the pressured state
        // halves the rest and also stops further write-backs.
        if (total_used_memory < critical_gc_memory) {
            if (pass.aggressive) {
                pass.allowance /= 4;
                pass.aggressive = false;
            } else if (pass.pressured && total_used_memory < pressure_gc_memory) {
                pass.allowance /= 2;
                pass.pressured = false;
            }
        }
    });
}

void TextureCache::GarbageCollectSamplers() {
    std::scoped_lock lock{samplers_mutex};
    total_used_samplers = samplers.size();
    if (total_used_samplers < trigger_gc_samplers) {
        return;
    }
    const auto cut_of = [&](u64 age) { return gc_tick > age ? gc_tick - age : 0; };
    const bool pressured = total_used_samplers >= pressure_gc_samplers;
    EvictSamplers(cut_of(pressured ? 80 : 16), pressured ? 20 : 10);
    // The count was taken before the first pass and is not refreshed, so a start at or above
    // critical always runs both passes.
    if (total_used_samplers >= critical_gc_samplers) {
        EvictSamplers(cut_of(160), 40);
    }
}

// The caller must hold samplers_mutex, as this changes both the map and its LRU list.
void TextureCache::EvictSamplers(u64 cut, u32 allowance) {
    sampler_lru_cache.ForEachItemBelow(cut, [&](u64 key) {
        if (allowance == 0) {
            return;
        }
        --allowance;
        const auto it = samplers.find(key);
        if (it == samplers.end()) {
            return;
        }
        // The LRU entry is released while the value is still whole, because the next statement
        // moves it out of the map.
        sampler_lru_cache.Free(it->second.lru_id);
        // The GPU may still run work recorded with it: destroyed once it has passed this tick.
        scheduler.DeferOperation([sampler = std::move(it->second),
                                  released = samplers_released]() mutable {
            sampler.handle.reset();
            released->fetch_add(1, std::memory_order_acq_rel);
        });
        samplers.erase(it);
    });
}

// Every input that shapes the created sampler must be mixed in here, since GetSampler finds
// entries by this key alone. The bias enters as its bit pattern, so 0.0 and -0.0 give different
// keys, and a present border adds a step of its own, even when its colour is all zero.
u64 SamplerKey(const AmdGpu::Sampler& sampler, bool is_depth, float extra_lod_bias,
               const std::optional<std::array<float, 4>>& border) {
    constexpr u64 Golden = 0x9E3779B9;
    u64 h = XXH3_64bits(&sampler, sizeof(AmdGpu::Sampler));
    h ^= (h >> 4) + (h << 12) + Golden + (is_depth ? 1 : 0);
    h ^= (h << 12) + u64{std::bit_cast<u32>(extra_lod_bias)} + (h >> 4) + Golden;
    if (border) {
        h ^= (h << 12) + Golden + (h >> 4) + XXH3_64bits(border->data(), sizeof(*border));
    }
    return h;
}

vk::Sampler TextureCache::GetSampler(const AmdGpu::Sampler& sampler,
                                     AmdGpu::BorderColorBuffer border_color_base, bool is_depth,
                                     float extra_lod_bias) {
    std::optional<std::array<float, 4>> border;
    u32 fourth_word = 0;
    std::memcpy(&fourth_word, reinterpret_cast<const u8*>(&sampler) + 12, 4);
    if ((fourth_word >> 30) == 3 && instance.IsCustomBorderColorSupported()) {
        // A guest-made address: read through the backing, and only inside the guest range.
        constexpr VAddr GuestBegin = 0x1000000000;
        constexpr VAddr GuestEnd = 0xFC00000000;
        // The base counts units of 256 bytes and the low 12 bits of the word pick a 16-byte
        // colour. Base 0x10000000 with index 2 gives 0x1000000020.
        const VAddr address = ((u64{border_color_base.base_addr} * 256) & ((u64{1} << 48) - 1)) +
                              16 * u64{fourth_word & 0xFFF};
        std::array<float, 4> colour{};
        // The upper bound leaves room for all 16 bytes. An address outside the range is not read,
        // and the border becomes all zeros.
        if (address >= GuestBegin && address <= GuestEnd - sizeof(colour)) {
            Core::MemoryManager::Instance()->CopySparseMemory(
                address, reinterpret_cast<u8*>(colour.data()), sizeof(colour));
        }
        border = colour;
    }
    const u64 key = SamplerKey(sampler, is_depth, extra_lod_bias, border);
    // Taken only now, so the guest memory read above does not hold up other sampler users.
    std::scoped_lock lock{samplers_mutex};
    auto it = samplers.find(key);
    if (it == samplers.end()) {
        it = samplers.try_emplace(key, instance, sampler, border, is_depth, extra_lod_bias).first;
        it->second.lru_id = sampler_lru_cache.Insert(key, gc_tick);
    } else {
        sampler_lru_cache.Touch(it->second.lru_id, gc_tick);
    }
    // Eviction defers the destruction, so a handle returned here outlives its map entry until the
    // scheduler runs that operation.
    return it->second.Handle();
}

std::size_t TextureCache::SamplerCount() {
    std::scoped_lock lock{samplers_mutex};
    return samplers.size();
}

} // namespace VideoCore
