/*
 * Serves requests for transfer space and takes idle space back. Request locks the pool and sends a
 * request either to a shared ring block or to a dedicated buffer, stamping what it hands out with
 * the current frame and, for a dedicated buffer, also the scheduler's current tick. TickFrame
 * advances that frame count and trims whatever has gone unused for IdleFrames frames, provided the
 * scheduler reports its tick free. A deferred buffer is left out of both reuse and trimming until
 * FreeDeferred clears its held flag.
 */
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

using VideoCore::MemoryType;

namespace {

// VARDENNE_STAGING_KEEP_MB as an unsigned decimal number (text that does not begin with a digit
// gives 0), in blocks; the default when unset.
u64 ReadKeepBlocks() {
    const char* value = std::getenv("VARDENNE_STAGING_KEEP_MB");
    if (value == nullptr) {
        return StagingBufferPool::DefaultKeepBlocks;
    }
    u64 mib = 0;
    // Reading stops at the first character that is not a digit, so "64MB" counts as 64.
    for (const char* c = value; *c >= '0' && *c <= '9'; ++c) {
        mib = mib * 10 + static_cast<u64>(*c - '0');
    }
    // MiB become bytes and then whole 16 MiB blocks, rounded down: 100 gives 6. Anything below 16
    // gives 0, which lets TrimRing empty a ring completely.
    return (mib << 20) / StagingBufferPool::BlockSize;
}

} // namespace

// Fills only the HostUncached ring in advance, with 8 blocks or 128 MiB; the other rings grow on
// their first request. The memset writes the whole mapping once, so its pages have been touched
// before the first upload. The blocks start with frame 0 as their last use, so those beyond
// keep_blocks can be trimmed if they stay unused.
StagingBufferPool::StagingBufferPool(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_}, keep_blocks{ReadKeepBlocks()} {
    Ring& upload = rings[TypeIndex(MemoryType::HostUncached)];
    for (u32 i = 0; i < InitialBlocks; ++i) {
        auto buffer = std::make_unique<VideoCore::StreamBuffer>(instance, scheduler,
                                                                MemoryType::HostUncached, BlockSize);
        const std::span<u8> mapped = buffer->MappedData();
        std::memset(mapped.data(), 0, mapped.size());
        buffer->Flush(0, BlockSize);
        upload.blocks.push_back({std::move(buffer), 0});
    }
}

// Every StagingBufferRef holds a raw pointer into these containers, so none may be used after the
// pool is gone.
StagingBufferPool::~StagingBufferPool() {
    for (auto& cache : large_caches) {
        cache.clear();
    }
    for (Ring& ring : rings) {
        ring.blocks.clear();
    }
}

// Index into both `rings` and `large_caches`; the assertion comes before any array access, so a
// type outside the three is stopped here.
std::size_t StagingBufferPool::TypeIndex(MemoryType type) {
    const auto index = static_cast<std::size_t>(type);
    ASSERT_MSG(index < NUM_TYPES, "Staging space of memory type {} is not offered",
               VideoCore::BufferTypeName(type));
    return index;
}

StagingBufferRef StagingBufferPool::Request(u64 size, MemoryType type, u64 alignment,
                                            bool deferred) {
    std::scoped_lock lock{mutex};
    // Exactly 16 MiB still fits a ring block, one byte more does not. A deferred request of even a
    // few bytes goes to a dedicated buffer, because only those carry a held flag. Alignment is not
    // passed on there, as a dedicated buffer is handed out from offset 0.
    if (size <= BlockSize && !deferred) {
        return RequestRing(size, type, alignment);
    }
    return RequestLarge(size, type, deferred);
}

StagingBufferRef StagingBufferPool::RequestRing(u64 size, MemoryType type, u64 alignment) {
    Ring& ring = rings[TypeIndex(type)];
    const std::size_t count = ring.blocks.size();
    std::optional<u64> offset;
    std::size_t chosen = 0;
    // The search starts at the block that served the last request and wraps round: with 4 blocks
    // and current 2 the order is 2, 3, 0, 1. An empty ring skips the loop and gets its first block
    // below.
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t index = (ring.current + i) % count;
        offset = ring.blocks[index].buffer->Reserve(size, alignment, false);
        if (offset) {
            chosen = index;
            break;
        }
    }
    if (!offset) {
        // Growing the vector may move the Block entries, but each stream buffer sits behind a
        // unique_ptr, so references handed out earlier keep pointing at the right buffer.
        ring.blocks.push_back(
            {std::make_unique<VideoCore::StreamBuffer>(instance, scheduler, type, BlockSize),
             frame});
        chosen = ring.blocks.size() - 1;
        offset = ring.blocks[chosen].buffer->Reserve(size, alignment, false);
        ASSERT_MSG(offset.has_value(), "A fresh staging block refused {} bytes", size);
    }
    ring.current = chosen;
    Block& block = ring.blocks[chosen];
    block.last_used_frame = frame;
    const std::span<u8> mapped = block.buffer->MappedData();
    // `offset` is for GPU commands on the buffer, while `mapped` already has it added and must not
    // be offset again.
    return {
        .buffer = block.buffer.get(),
        .offset = *offset,
        .size = size,
        .mapped = mapped.empty() ? nullptr : mapped.data() + *offset,
        .type = type,
    };
}

std::optional<StagingBufferPool::LargeFit> StagingBufferPool::LargeRequestFit(u64 size) {
    // The rounding step is a quarter of the largest power of two not above the size, at least 64
    // KiB. For 21 MiB it is 16 / 4 = 4 MiB, giving an allocation of 24 MiB and a fit limit of
    // 26.25 MiB.
    const u64 granularity = std::max(LargeGranularity, std::bit_floor(size) / 4);
    u64 allocation = 0;
    if (__builtin_add_overflow(size, granularity - 1, &allocation)) {
        return std::nullopt;
    }
    // An empty request still gets a buffer: Vulkan has no empty ones.
    allocation = std::max(allocation / granularity * granularity, granularity);
    u64 relaxed = 0;
    if (__builtin_add_overflow(size, size / 4, &relaxed)) {
        return std::nullopt;
    }
    // The limit never falls below the allocation, or a small buffer could not be reused for the
    // size it was made for: 100 bytes allocate 64 KiB, while a quarter more than the request is
    // just 125 bytes.
    return LargeFit{allocation, std::max(allocation, relaxed)};
}

StagingBufferRef StagingBufferPool::RequestLarge(u64 size, MemoryType type, bool deferred) {
    // Sizes come from guest-described resources: never hand out less than was asked for.
    const std::optional<LargeFit> fit = LargeRequestFit(size);
    const u64 max_buffer = instance.GetMaxBufferSize();
    ASSERT_MSG(fit.has_value() && size <= max_buffer,
               "Staging request of {} bytes exceeds the largest buffer of {} bytes", size,
               max_buffer);
    std::vector<LargeBuffer>& cache = large_caches[TypeIndex(type)];
    LargeBuffer* best = nullptr;
    // Picks the smallest cached buffer that is not held, holds the request and stays within the
    // fit limit, so a small request does not tie up a huge buffer. The scheduler is asked last,
    // only about entries that would improve on the choice so far.
    for (LargeBuffer& entry : cache) {
        const u64 entry_size = entry.buffer->SizeBytes();
        if (entry.held || entry_size < size || entry_size > fit->fit_limit) {
            continue;
        }
        if (best != nullptr && entry_size >= best->buffer->SizeBytes()) {
            continue;
        }
        if (!scheduler.IsFree(entry.tick)) {
            continue;
        }
        best = &entry;
    }
    if (best == nullptr) {
        // Rounding up may pass the device limit, so it is cut back; the assertion above ensures
        // that the cut size still holds the request.
        const u64 allocation = std::min(fit->allocation, max_buffer);
        cache.push_back({
            std::make_unique<VideoCore::Buffer>(instance, 0, allocation, type,
                                                "StagingBufferPool:Dedicated"),
            0,
            frame,
            false,
        });
        best = &cache.back();
    }
    // Ties the buffer to the work being recorded now, so a later request cannot take it until the
    // scheduler reports this tick free.
    best->tick = scheduler.CurrentTick();
    best->last_used_frame = frame;
    best->held = deferred;
    const std::span<u8> mapped = best->buffer->MappedData();
    return {
        .buffer = best->buffer.get(),
        .offset = 0,
        .size = size,
        .mapped = mapped.empty() ? nullptr : mapped.data(),
        .type = type,
    };
}

void StagingBufferPool::FreeDeferred(const StagingBufferRef& ref) {
    std::scoped_lock lock{mutex};
    std::vector<LargeBuffer>& cache = large_caches[TypeIndex(ref.type)];
    const auto it = std::ranges::find_if(
        cache, [&](const LargeBuffer& entry) { return entry.buffer.get() == ref.buffer; });
    // The held check also catches a second release of the same reference, and one whose space came
    // from a ring is not found in this cache at all.
    ASSERT_MSG(it != cache.end() && it->held, "FreeDeferred on an allocation that is not held");
    it->held = false;
    // The tick is taken anew at release, since work recorded after the request may use the buffer;
    // the idle count starts again here too.
    it->tick = scheduler.CurrentTick();
    it->last_used_frame = frame;
}

// Idleness is counted in calls of this method, not in time.
void StagingBufferPool::TickFrame() {
    std::scoped_lock lock{mutex};
    ++frame;
    for (Ring& ring : rings) {
        TrimRing(ring);
    }
    for (auto& cache : large_caches) {
        TrimLarge(cache);
    }
}

void StagingBufferPool::TrimRing(Ring& ring) {
    // Walking from the back means an erase shifts only entries already visited, so the remaining
    // indices stay valid.
    for (std::size_t i = ring.blocks.size(); i-- > 0;) {
        if (ring.blocks.size() <= keep_blocks) {
            break;
        }
        const Block& block = ring.blocks[i];
        if (frame - block.last_used_frame < IdleFrames ||
            !scheduler.IsFree(block.buffer->LastTick())) {
            continue;
        }
        ring.blocks.erase(ring.blocks.begin() + static_cast<std::ptrdiff_t>(i));
        // Keeps `current` on the same block: with current 5, erasing block 3 moves it to index 4.
        // If the current block itself goes, the search restarts at 0.
        if (i < ring.current) {
            --ring.current;
        } else if (i == ring.current) {
            ring.current = 0;
        }
    }
    if (ring.current >= ring.blocks.size()) {
        ring.current = 0;
    }
}

void StagingBufferPool::TrimLarge(std::vector<LargeBuffer>& cache) {
    // No minimum is kept here, unlike in the rings: a cache can shrink to nothing, though a held
    // buffer stays however old it is.
    std::erase_if(cache, [this](const LargeBuffer& entry) {
        return !entry.held && frame - entry.last_used_frame >= IdleFrames &&
               scheduler.IsFree(entry.tick);
    });
}

std::size_t StagingBufferPool::RingBlocks(MemoryType type) const {
    std::scoped_lock lock{mutex};
    return rings[TypeIndex(type)].blocks.size();
}

std::size_t StagingBufferPool::LargeBuffers(MemoryType type) const {
    std::scoped_lock lock{mutex};
    return large_caches[TypeIndex(type)].size();
}

} // namespace Vulkan
