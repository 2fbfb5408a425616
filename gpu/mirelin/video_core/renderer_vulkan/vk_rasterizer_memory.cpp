// The rasterizer's memory entry points: the guest-memory hooks, the fault handler's questions,
// and the command processor's memory commands. These are the plain forms: each forwards to the
// caches without the fault window, read batching or pending-write bookkeeping.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace Vulkan {

void Rasterizer::RegisterMemory(VAddr address, u64 size) {
    page_manager.OnGpuMap(address, size);
}

void Rasterizer::MapMemory(VAddr address, u64 size) {
    RegisterMemory(address, size);
    {
        std::scoped_lock lock{mapped_ranges_mutex};
        mapped_ranges += boost::icl::interval<VAddr>::right_open(address, address + size);
    }
    mapped_ranges_generation.fetch_add(1, std::memory_order_acq_rel);
}

void Rasterizer::UnmapMemory(VAddr address, u64 size) {
    texture_cache.UnmapMemory(address, size);
    {
        std::scoped_lock lock{mapped_ranges_mutex};
        mapped_ranges -= boost::icl::interval<VAddr>::right_open(address, address + size);
    }
    mapped_ranges_generation.fetch_add(1, std::memory_order_acq_rel);
    page_manager.OnGpuUnmap(address, size);
}

bool Rasterizer::IsMapped(VAddr address, u64 size) {
    if (size == 0) {
        return false;
    }
    std::shared_lock lock{mapped_ranges_mutex};
    return boost::icl::contains(mapped_ranges,
                                boost::icl::interval<VAddr>::right_open(address, address + size));
}

bool Rasterizer::InvalidateMemory(VAddr address, u64 size, bool assume_locks) {
    if (!IsMapped(address, size)) {
        return false;
    }
    texture_cache.ResolveReadbacks(address, size, assume_locks,
                                   VideoCore::ReadbackSource::CpuWrite);
    buffer_cache.InvalidateMemory(address, size, assume_locks);
    texture_cache.InvalidateMemory(address, size);
    return true;
}

void Rasterizer::NoteBackingWrite(VAddr address, u64 size) {
    texture_cache.NoteBackingWrite(address, size);
}

bool Rasterizer::OnWriteFault(VAddr address, bool assume_locks) {
    return InvalidateMemory(address, VideoCore::PageManager::FaultAccessSize(address),
                            assume_locks);
}

bool Rasterizer::ReadMemory(VAddr address, u64 size, bool assume_locks) {
    if (!IsMapped(address, size)) {
        return false;
    }
    texture_cache.ResolveReadbacks(address, size, assume_locks,
                                   VideoCore::ReadbackSource::CpuRead);
    buffer_cache.ReadMemory(address, size, false, assume_locks);
    return true;
}

void Rasterizer::FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) {
    ASSERT_MSG(!is_gds, "GDS fills are not recorded yet");
    const auto [buffer, offset] = buffer_cache.ObtainBuffer(address, num_bytes, true, false);
    if (buffer == nullptr) {
        return;
    }
    texture_cache.InvalidateMemoryFromGPU(address, num_bytes);
    runtime.FillBuffer(*buffer, offset, num_bytes & ~3u, value);
}

void Rasterizer::CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) {
    ASSERT_MSG(!dst_gds && !src_gds, "GDS copies are not recorded yet");
    const auto [source, source_offset] = buffer_cache.ObtainBuffer(src, num_bytes, false, false);
    const auto [target, target_offset] = buffer_cache.ObtainBuffer(dst, num_bytes, true, false);
    if (source == nullptr || target == nullptr) {
        return;
    }
    texture_cache.InvalidateMemoryFromGPU(dst, num_bytes);
    const vk::BufferCopy region{source_offset, target_offset, num_bytes};
    runtime.CopyBuffer(*source, *target, {&region, 1});
}

u32 Rasterizer::ReadDataFromGds(u32) {
    ASSERT_MSG(false, "GDS reads are not recorded yet");
    return 0;
}

void Rasterizer::ProcessDownloadImages() {
    texture_cache.ProcessDownloadImages();
}

void Rasterizer::NotePendingGpuWrite(VAddr, u64) {
    // Without a draw pipe no GPU write waits in a queue.
}

bool Rasterizer::PendingWriteOverlaps(VAddr, u64) const {
    return false;
}

bool Rasterizer::ReadbackWatchedShader(u64 hash) {
    // VARDENNE_READBACK_SHADERS: hexadecimal program hashes separated by commas.
    static const std::vector<u64> watched = [] {
        const char* value = std::getenv("VARDENNE_READBACK_SHADERS");
        const std::string text = value != nullptr ? value : "b3d87c7f";
        std::vector<u64> hashes;
        std::size_t begin = 0;
        while (begin <= text.size()) {
            const std::size_t end = std::min(text.find(',', begin), text.size());
            if (end > begin) {
                const std::string piece = text.substr(begin, end - begin);
                hashes.push_back(std::strtoull(piece.c_str(), nullptr, 16));
            }
            begin = end + 1;
        }
        return hashes;
    }();
    return std::ranges::find(watched, hash) != watched.end();
}

} // namespace Vulkan
