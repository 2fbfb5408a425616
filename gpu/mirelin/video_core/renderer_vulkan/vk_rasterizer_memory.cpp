// The rasterizer's memory entry points: the guest runtime's map, unmap and invalidate hooks, the
// page manager's write and read faults, the set of GPU-mapped guest ranges, the memory work of
// the command processor's packets (fills, copies, GDS reads, image downloads) and the record of
// guest writes still queued in the draw pipe. Each only sequences calls into the page manager,
// the buffer cache and the texture cache.
//
// Writes to guest memory and the caches: every write reaches them through NoteGuestWrite, by
// who wrote it (Rasterizer::GuestWriter).
// - Cpu: the game's processor, on its own thread: the page manager's write faults, the guest
//   runtime's invalidate hook (and Core::MemoryManager::InvalidateMemory).
// - Store: the command processor's own stores (fences and labels, WRITE_DATA, RELEASE_MEM,
//   constant RAM dumps, occlusion counters, the host side of DMA fills and copies), on the
//   command-processor thread or, for what a replayed packet writes, the recording thread:
//   StoreGuest, then WriteGuestMemory, which first sends back drawn targets still queued to go
//   back over the range, then tells the caches of each mapped piece before its bytes go through
//   the backing.
//   For both, in this order: the draw pipe is drained when the command processor writes (a
//   queued packet replays against the memory it was posted with); nothing outside the
//   GPU-mapped ranges goes further; the metadata surfaces learn the write; read-backs over the
//   range complete (they would land on the new bytes); the buffer cache invalidates its copy;
//   the texture cache marks the images whose bytes were written CPU-dirty and stops watching
//   the pages of those it only shares a page with.
// - Gpu: a buffer binding a shader writes (recording thread) or a fill or copy done on the GPU
//   (command-processor thread): the buffer cache holds the bytes (its caller obtains the range
//   written); the texture cache completes read-backs over the range, copies images that start
//   inside it and hold GPU results into the buffer first, then marks every image it overlaps
//   GPU-dirty (refreshed from the buffer at its next use).
// - Backing: any other host write of more than 8 bytes through the backing (read-backs, on the
//   thread that completes them; Core::MemoryManager::TryWriteBacking): queued, and applied by
//   the texture cache under its own lock at its next lookup; images the GPU wrote and alias
//   groups keep their state.
// Reads of guest memory by the command processor (DMA sources, WAIT_REG_MEM polls, COND_EXEC
// flags) meet the caches through NoteGuestRead: the images over the range whose newest content
// is the GPU's are written into the buffer cache's copy, which then holds every GPU result over
// the range (with bytes GPU work wrote there, or a uniform HTILE word). A copy whose source is
// newer there is made on the GPU from that copy; a poll or flag reads it through a staging copy
// (ReadNewerBytes); guest memory itself gets GPU results only by the read-backs.
// The recording thread reads guest memory only when it replays a packet, after every earlier
// one; what a queued packet writes is in the pending-write log until it has passed (see
// vk_rasterizer_pipe.cpp), and a store of the command processor drains the pipe before any
// cache changes, so a replayed draw never sees a cache that has learnt a later write.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace Vulkan {

namespace {

constexpr u64 kGdsSize = VideoCore::BufferCache::GDS_BUFFER_SIZE;
constexpr u64 kGuestPage = 4096;

// Which SharedFirstMutex this thread holds, shared (with a depth) or exclusively: shared
// acquisition does not lock again on a thread that holds the mutex shared already.
struct RangesLockState {
    const Common::SharedFirstMutex* shared = nullptr;
    u32 depth = 0;
    const Common::SharedFirstMutex* exclusive = nullptr;
};
thread_local RangesLockState ranges_lock_state;

class SharedRangesLock {
public:
    explicit SharedRangesLock(Common::SharedFirstMutex& mutex_) : mutex{mutex_} {
        RangesLockState& state = ranges_lock_state;
        ASSERT_MSG(state.exclusive != &mutex,
                   "Shared lock of the mapped ranges requested while holding it exclusively");
        if (state.shared == &mutex) {
            ++state.depth;
            return;
        }
        mutex.lock_shared();
        previous = std::exchange(state.shared, &mutex);
        previous_depth = std::exchange(state.depth, 1);
        locked = true;
    }
    ~SharedRangesLock() {
        RangesLockState& state = ranges_lock_state;
        if (!locked) {
            --state.depth;
            return;
        }
        state.shared = previous;
        state.depth = previous_depth;
        mutex.unlock_shared();
    }
    SharedRangesLock(const SharedRangesLock&) = delete;
    SharedRangesLock& operator=(const SharedRangesLock&) = delete;

private:
    Common::SharedFirstMutex& mutex;
    const Common::SharedFirstMutex* previous = nullptr;
    u32 previous_depth = 0;
    bool locked = false;
};

class ExclusiveRangesLock {
public:
    explicit ExclusiveRangesLock(Common::SharedFirstMutex& mutex_) : mutex{mutex_} {
        mutex.lock();
        ranges_lock_state.exclusive = &mutex;
    }
    ~ExclusiveRangesLock() {
        ranges_lock_state.exclusive = nullptr;
        mutex.unlock();
    }
    ExclusiveRangesLock(const ExclusiveRangesLock&) = delete;
    ExclusiveRangesLock& operator=(const ExclusiveRangesLock&) = delete;

private:
    Common::SharedFirstMutex& mutex;
};

// Calls f (address, size) for every piece of [address, address + size) that lies in mapped
// guest memory, lowest first.
template <typename F>
void ForEachMappedPiece(Core::MemoryManager& memory, VAddr address, u64 size, F&& f) {
    const VAddr end = address + size;
    VAddr at = address;
    while (at < end) {
        const u64 mapped = memory.ClampRangeSize(at, end - at);
        if (mapped == 0) {
            at = std::min(end, (at | (kGuestPage - 1)) + 1);
            continue;
        }
        f(at, mapped);
        at += mapped;
    }
}

// The readback log's (writer, page) pairs already printed.
std::mutex readback_log_mutex;
std::set<std::pair<u64, u64>> readback_log_pairs;

} // namespace

// The calling thread's copy of one rasterizer's mapped ranges.
struct MappedRangeSnapshot {
    boost::icl::interval_set<VAddr> cached_ranges;
    u64 cached_owner = 0;
    u64 cached_generation = ~u64{0};

    bool IsCurrent(u64 owner, u64 generation) const {
        return cached_owner == owner && cached_generation == generation;
    }
    void Refresh(u64 owner, u64 generation, const boost::icl::interval_set<VAddr>& ranges) {
        cached_ranges = ranges;
        cached_owner = owner;
        cached_generation = generation;
    }
    bool Contains(VAddr address, u64 size) const {
        const auto range = boost::icl::interval<VAddr>::right_open(address, address + size);
        return boost::icl::contains(cached_ranges, range);
    }
};

namespace {
thread_local MappedRangeSnapshot mapped_range_snapshot;
} // namespace

// ---- The set of GPU-mapped ranges ----

bool Rasterizer::IsMapped(VAddr address, u64 size) {
    if (size == 0 || address + size < address) {
        return false;
    }
    MappedRangeSnapshot& snapshot = mapped_range_snapshot;
    if (!snapshot.IsCurrent(mapped_ranges_identity,
                            mapped_ranges_generation.load(std::memory_order_acquire))) {
        SharedRangesLock lock{mapped_ranges_mutex};
        snapshot.Refresh(mapped_ranges_identity,
                         mapped_ranges_generation.load(std::memory_order_acquire), mapped_ranges);
    }
    return snapshot.Contains(address, size);
}

void Rasterizer::RegisterMemory(VAddr address, u64 size) {
    page_manager.OnGpuMap(address, size);
}

void Rasterizer::MapMemory(VAddr address, u64 size) {
    RegisterMemory(address, size);
    if (size == 0) {
        return;
    }
    ExclusiveRangesLock lock{mapped_ranges_mutex};
    mapped_ranges.add(boost::icl::interval<VAddr>::right_open(address, address + size));
    mapped_ranges_generation.fetch_add(1, std::memory_order_acq_rel);
}

void Rasterizer::UnmapMemory(VAddr address, u64 size) {
    DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer, __LINE__, __func__);
    if (size != 0) {
        texture_cache.NoteMetaShaderWrite(address, size);
    }
    buffer_cache.InvalidateMemory(address, size, false);
    texture_cache.UnmapMemory(address, size);
    if (size == 0) {
        return;
    }
    ExclusiveRangesLock lock{mapped_ranges_mutex};
    mapped_ranges.subtract(boost::icl::interval<VAddr>::right_open(address, address + size));
    mapped_ranges_generation.fetch_add(1, std::memory_order_acq_rel);
}

// ---- CPU changes and faults ----

bool Rasterizer::NoteGuestWrite(VAddr address, u64 size, GuestWriter writer, bool assume_locks) {
    switch (writer) {
    case GuestWriter::Gpu:
        texture_cache.InvalidateMemoryFromGPU(address, size);
        return true;
    case GuestWriter::Backing:
        texture_cache.NoteBackingWrite(address, size);
        return true;
    case GuestWriter::Store:
        // Its caller holds the locks a write fault would take.
        assume_locks = true;
        break;
    case GuestWriter::Cpu:
        break;
    }
    DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer, __LINE__, __func__);
    // The recording thread holds the GPU side (a fence it writes comes here): it does the work
    // itself and never waits for the command processor, which may be waiting for it.
    assume_locks = assume_locks || DrawPipe::OnStageB();
    if (!IsMapped(address, size)) {
        return false;
    }
    texture_cache.NoteMetaShaderWrite(address, size);
    texture_cache.ResolveReadbacks(address, size, assume_locks, VideoCore::ReadbackSource::CpuWrite);
    buffer_cache.InvalidateMemory(address, size, assume_locks);
    texture_cache.InvalidateMemory(address, size);
    return true;
}

bool Rasterizer::InvalidateMemory(VAddr address, u64 size, bool assume_locks) {
    return NoteGuestWrite(address, size, GuestWriter::Cpu, assume_locks);
}

void Rasterizer::NoteBackingWrite(VAddr address, u64 size) {
    NoteGuestWrite(address, size, GuestWriter::Backing);
}

bool Rasterizer::OnWriteFault(VAddr address, bool assume_locks) {
    DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer, __LINE__, __func__);
    const bool handled = NoteGuestWrite(address, VideoCore::PageManager::FaultAccessSize(address),
                                        GuestWriter::Cpu, assume_locks);
    if (handled) {
        buffer_cache.ExtendWriteFault(address);
    }
    return handled;
}

bool Rasterizer::ReadMemory(VAddr address, u64 size, bool assume_locks) {
    DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer, __LINE__, __func__);
    assume_locks = assume_locks || DrawPipe::OnStageB();
    if (!IsMapped(address, size)) {
        return false;
    }
    const bool image = texture_cache.ResolveReadbacks(address, size, assume_locks,
                                                      VideoCore::ReadbackSource::CpuRead);
    if (VideoCore::BufferCache::ReadbackLog()) {
        const u64 writer = buffer_cache.WriterOf(address);
        std::scoped_lock lock{readback_log_mutex};
        if (readback_log_pairs.size() < 256 &&
            readback_log_pairs.emplace(writer, address >> 12).second) {
            std::printf("Readback: CPU read %#llx +%llu image=%d buffer=%d writer cs %016llx\n",
                        static_cast<unsigned long long>(address),
                        static_cast<unsigned long long>(size), image ? 1 : 0,
                        buffer_cache.IsRegionGpuModified(address, size) ? 1 : 0,
                        static_cast<unsigned long long>(writer));
            std::fflush(stdout);
        }
    }
    if (!image || buffer_cache.IsRegionGpuModified(address, size)) {
        buffer_cache.ReadMemory(address, size, false, assume_locks);
    }
    return true;
}

// ---- Memory work of the command processor ----

bool Rasterizer::WriteGuestMemory(VAddr address, const void* data, u64 size) {
    // A drawn target that is still to go back to guest memory goes back first: the bytes land
    // on what the GPU drew, instead of under its later read-back.
    if (IsGpuSideThread() && texture_cache.DownloadQueuedIn(address, size)) {
        ProcessDownloadImages();
    }
    // Through the backing, where a fault on an unmapped page would end the run: mapped pieces
    // only, each invalidated first as a write fault would do it (readbacks over it complete
    // before the new bytes land, and no cached copy outlives them).
    const auto* bytes = static_cast<const u8*>(data);
    u64 written = 0;
    ForEachMappedPiece(*memory, address, size, [&](VAddr piece, u64 length) {
        NoteGuestWrite(piece, length, GuestWriter::Store);
        memory->TryWriteBacking(reinterpret_cast<void*>(piece), bytes + (piece - address),
                                length);
        written += length;
    });
    return written == size;
}

void Rasterizer::FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) {
    DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer, __LINE__, __func__);
    if ((address % 4) != 0 || (num_bytes % 4) != 0) {
        // Packet contents: refused, not fatal.
        LOG_ERROR(Render_Vulkan,
                  "FillBuffer address {:#x} and size {} must be multiples of 4 bytes: nothing filled",
                  address, num_bytes);
        return;
    }
    if (is_gds) {
        if (address >= kGdsSize) {
            LOG_WARNING(Render_Vulkan, "GDS fill at {:#x} lies past the {} KiB GDS: ignored",
                        address, kGdsSize >> 10);
            return;
        }
        u64 size = num_bytes;
        if (size > kGdsSize - address) {
            LOG_WARNING(Render_Vulkan, "GDS fill at {:#x} of {} bytes cut to the GDS end", address,
                        num_bytes);
            size = kGdsSize - address;
        }
        if (size != 0) {
            runtime.FillBuffer(*buffer_cache.GetGdsBuffer(), address, size, value);
        }
        return;
    }
    if (num_bytes == 0) {
        return;
    }
    if (buffer_cache.IsRegionGpuModified(address, num_bytes)) {
        // GPU work on the buffer copy: the images over it learn it as a copy's destination does.
        NoteGuestWrite(address, num_bytes, GuestWriter::Gpu);
        const auto [buffer, offset] = buffer_cache.ObtainBuffer(address, num_bytes, true, false);
        if (buffer != nullptr) {
            runtime.FillBuffer(*buffer, offset, num_bytes, value);
        }
    } else {
        const std::vector<u32> words(num_bytes / 4, value);
        WriteGuestMemory(address, words.data(), num_bytes);
    }
    texture_cache.FillMeta(address, num_bytes, value);
}

void Rasterizer::CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) {
    DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer, __LINE__, __func__);
    // GDS offsets come from packets: the copy is cut to the GDS buffer.
    u64 size = num_bytes;
    for (const auto& [gds, offset, what] :
         {std::tuple{dst_gds, dst, "destination"}, std::tuple{src_gds, src, "source"}}) {
        if (!gds) {
            continue;
        }
        if (offset >= kGdsSize) {
            LOG_WARNING(Render_Vulkan, "GDS copy {} {:#x} lies past the GDS: ignored", what, offset);
            return;
        }
        if (size > kGdsSize - offset) {
            LOG_WARNING(Render_Vulkan, "GDS copy {} {:#x} of {} bytes cut to the GDS end", what,
                        offset, size);
            size = kGdsSize - offset;
        }
    }
    if (size == 0) {
        return;
    }
    const u32 length = static_cast<u32>(size);
    const bool newer_source = !src_gds && NoteGuestRead(src, length);
    if (!dst_gds && !src_gds && !newer_source && !buffer_cache.IsRegionGpuModified(dst, length)) {
        // Guest memory holds the source and the destination is not GPU work's: a CPU copy.
        std::vector<u8> bytes(length);
        memory->CopySparseMemory(src, bytes.data(), length);
        WriteGuestMemory(dst, bytes.data(), bytes.size());
        texture_cache.NoteMetaShaderWrite(dst, length);
        return;
    }
    if (!dst_gds) {
        NoteGuestWrite(dst, length, GuestWriter::Gpu);
    }
    const VideoCore::Buffer* gds = buffer_cache.GetGdsBuffer();
    const std::pair<const VideoCore::Buffer*, u64> source =
        src_gds        ? std::pair{gds, u64{src}}
        : newer_source ? buffer_cache.ObtainBuffer(src, length, false, false, true)
                       : buffer_cache.ObtainBuffer(src, length, false, true);
    const std::pair<const VideoCore::Buffer*, u64> destination =
        dst_gds ? std::pair{gds, u64{dst}} : buffer_cache.ObtainBuffer(dst, length, true, true);
    if (source.first == nullptr || destination.first == nullptr) {
        return; // a range the buffer cache refused (logged there)
    }
    const vk::BufferCopy region{
        .srcOffset = source.second, .dstOffset = destination.second, .size = length};
    runtime.CopyBuffer(*source.first, *destination.first, {&region, 1});
}

bool Rasterizer::NoteGuestRead(VAddr address, u64 size) {
    const bool images = texture_cache.WriteImagesIntoBuffer(address, size, false);
    if (images || buffer_cache.IsRegionGpuModified(address, size)) {
        return true;
    }
    VideoCore::SurfaceMetadata& metas = texture_cache.GetSurfaceMetadata();
    std::scoped_lock lock{metas.Mutex()};
    return metas.HtileWordLocked(address, size).has_value();
}

bool Rasterizer::ReadNewerBytes(VAddr address, void* data, u64 size) {
    DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer, __LINE__, __func__);
    if (size == 0 || size > std::numeric_limits<u32>::max() || !IsMapped(address, size) ||
        !NoteGuestRead(address, size)) {
        return false;
    }
    const auto [buffer, offset] =
        buffer_cache.ObtainBuffer(address, static_cast<u32>(size), false, false, true);
    if (buffer == nullptr) {
        return false;
    }
    // Through a staging copy that the GPU has finished.
    const StagingBufferRef staging =
        runtime.GetStagingPool().Request(size, VideoCore::MemoryType::HostCached, 0, false);
    const vk::BufferCopy region{.srcOffset = offset, .dstOffset = staging.offset, .size = size};
    runtime.CopyBuffer(*buffer, *staging.buffer, {&region, 1});
    scheduler.Finish();
    staging.Invalidate();
    std::memcpy(data, staging.mapped, size);
    return true;
}

u32 Rasterizer::ReadDataFromGds(u32 gds_offset) {
    DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer, __LINE__, __func__);
    const VideoCore::Buffer* gds = buffer_cache.GetGdsBuffer();
    if (u64{gds_offset} + sizeof(u32) > kGdsSize || gds->MappedData().empty()) {
        LOG_WARNING(Render_Vulkan, "GDS read at {:#x} lies past the GDS: 0", gds_offset);
        return 0;
    }
    gds->Invalidate(gds_offset, sizeof(u32));
    u32 value;
    std::memcpy(&value, gds->MappedData().data() + gds_offset, sizeof(value));
    return value;
}

void Rasterizer::ProcessDownloadImages() {
    DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer, __LINE__, __func__);
    texture_cache.ProcessDownloadImages();
}

// ---- Guest writes queued in the draw pipe ----

void Rasterizer::NotePendingGpuWrite(VAddr address, u64 size) {
    if (!HasDrawPipe() || size == 0) {
        return;
    }
    pending_writes.Note(address, size, DrawPipeHead());
}

bool Rasterizer::PendingWriteOverlaps(VAddr address, u64 size) const {
    return pending_writes.Overlaps(address, size,
                                   [this](u64 position) { return DrawPipeReached(position); });
}

// ---- Settings read once ----

std::vector<u64> Rasterizer::ParseReadbackShaders(const char* value) {
    std::vector<u64> hashes;
    if (value == nullptr) {
        value = "b3d87c7f";
    }
    std::string_view rest{value};
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view piece = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (piece.empty()) {
            continue;
        }
        const std::string text{piece};
        char* parsed_end = nullptr;
        const unsigned long long hash = std::strtoull(text.c_str(), &parsed_end, 16);
        hashes.push_back(parsed_end == text.c_str() ? 0 : hash);
    }
    return hashes;
}

bool Rasterizer::ReadbackWatchedShader(u64 hash) {
    static const std::vector<u64> watched =
        ParseReadbackShaders(std::getenv("VARDENNE_READBACK_SHADERS"));
    return std::find(watched.begin(), watched.end(), hash) != watched.end();
}

u32 Rasterizer::PipeVerifyInterval() {
    static const u32 interval = [] {
        const char* value = std::getenv("VARDENNE_PIPE_VERIFY");
        return value == nullptr ? 0u : static_cast<u32>(std::strtoul(value, nullptr, 10));
    }();
    return interval;
}

} // namespace Vulkan
