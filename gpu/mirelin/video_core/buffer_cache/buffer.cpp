/*
 * Creates Vulkan buffers with their memory and hands out pieces of a ring buffer for streamed
 * data. UniqueBuffer owns the handles and frees them according to how the memory was obtained:
 * from the allocator, imported from the host, or not at all for sparse buffers. Buffer adds size,
 * mapping and coherence on top. StreamBuffer moves an offset through its buffer and records which
 * scheduler tick used each stretch; after wrapping it waits for those ticks before giving the
 * space out again. A successful Map must be followed by Commit, whereas Reserve does both steps at
 * once.
 */
#include "video_core/buffer_cache/buffer.h"

#include <bit>
#include <cstdlib>
#include <numeric>
#include <string>
#include <utility>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {

using Vulkan::AllocationFlags;
using Vulkan::MemoryUsage;

namespace {
// Number of watch entries added at a time, so that the lists seldom need to grow.
constexpr std::size_t WatchesReserveChunk = 256;
} // namespace

std::string_view BufferTypeName(MemoryType type) {
    switch (type) {
    case MemoryType::DeviceLocal:
        return "DeviceLocal";
    case MemoryType::HostUncached:
        return "HostUncached";
    case MemoryType::HostCached:
        return "HostCached";
    case MemoryType::Stream:
        return "Stream";
    case MemoryType::Sparse:
        return "Sparse";
    }
    return "Invalid";
}

// Returns 0 for device, 1 for host and 2 for cached. A null value and unrecognised text both end
// up as 2, and the match is case sensitive.
u32 ParseStreamMemory(const char* value) {
    const std::string_view text = value ? value : "cached";
    if (text == "device") {
        return 0u;
    }
    if (text == "host") {
        return 1u;
    }
    return 2u;
}

u32 StreamMemory() {
    // Read once, on the first call. The usage, flag and property choices below must agree on the
    // placement, so a later change of the environment has no effect.
    static const u32 placement = ParseStreamMemory(std::getenv("VARDENNE_STREAM_MEMORY"));
    return placement;
}

// Includes the shader device address bit, so buffers made by the Buffer constructors take the
// address branch when they are created.
vk::BufferUsageFlags BufferUsage() {
    return vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst |
           vk::BufferUsageFlagBits::eUniformBuffer | vk::BufferUsageFlagBits::eStorageBuffer |
           vk::BufferUsageFlagBits::eIndexBuffer | vk::BufferUsageFlagBits::eVertexBuffer |
           vk::BufferUsageFlagBits::eIndirectBuffer |
           vk::BufferUsageFlagBits::eShaderDeviceAddress;
}

MemoryUsage MemoryUsageVma(MemoryType type) {
    switch (type) {
    case MemoryType::DeviceLocal:
        return MemoryUsage::AutoPreferDevice;
    case MemoryType::HostUncached:
    case MemoryType::HostCached:
        return MemoryUsage::AutoPreferHost;
    case MemoryType::Stream:
        return StreamMemory() == 0 ? MemoryUsage::AutoPreferDevice : MemoryUsage::AutoPreferHost;
    case MemoryType::Sparse:
        // Create returns before it asks for the usage of a sparse buffer, as no memory is
        // allocated for one.
        return MemoryUsage::Unknown;
    }
    UNREACHABLE();
}

AllocationFlags MemoryUsageVmaFlags(MemoryType type) {
    switch (type) {
    case MemoryType::DeviceLocal:
    case MemoryType::Sparse:
        return AllocationFlags::None;
    case MemoryType::HostUncached:
        return AllocationFlags::Mapped | AllocationFlags::HostAccessSequentialWrite;
    case MemoryType::HostCached:
        return AllocationFlags::Mapped | AllocationFlags::HostAccessRandom;
    case MemoryType::Stream:
        // The cached placement is mapped for random access, the other two for sequential writes,
        // so those should be filled front to back and not read.
        return StreamMemory() == 2
                   ? AllocationFlags::Mapped | AllocationFlags::HostAccessRandom
                   : AllocationFlags::Mapped | AllocationFlags::HostAccessSequentialWrite;
    }
    UNREACHABLE();
}

// These are preferences, not requirements: the allocator may return memory that is not coherent.
// The Buffer constructor therefore checks the type it actually got.
vk::MemoryPropertyFlags MemoryUsagePreferredVmaFlags(MemoryType type) {
    switch (type) {
    case MemoryType::DeviceLocal:
        return {};
    case MemoryType::Stream:
        if (StreamMemory() == 2) {
            return vk::MemoryPropertyFlagBits::eHostCoherent |
                   vk::MemoryPropertyFlagBits::eHostCached;
        }
        return vk::MemoryPropertyFlagBits::eHostCoherent;
    case MemoryType::HostUncached:
    case MemoryType::HostCached:
    case MemoryType::Sparse:
        return vk::MemoryPropertyFlagBits::eHostCoherent;
    }
    UNREACHABLE();
}

UniqueBuffer::UniqueBuffer(vk::Device device_, Vulkan::MemoryAllocator* allocator_)
    : device{device_}, allocator{allocator_} {}

UniqueBuffer::~UniqueBuffer() {
    Destroy();
}

// Empties the source's handles so that its destructor releases nothing. Device and allocator are
// not owned and are simply copied.
UniqueBuffer::UniqueBuffer(UniqueBuffer&& other) noexcept
    : device{other.device}, buffer{std::exchange(other.buffer, {})},
      bda_addr{std::exchange(other.bda_addr, 0)}, allocator{other.allocator},
      allocation{std::exchange(other.allocation, nullptr)},
      imported_memory{std::exchange(other.imported_memory, {})} {}

UniqueBuffer& UniqueBuffer::operator=(UniqueBuffer&& other) noexcept {
    // Without this test a self-move would destroy the buffer and then keep the emptied handles.
    if (this != &other) {
        // Releases the current buffer while device and allocator are still the ones it was created
        // with.
        Destroy();
        device = other.device;
        buffer = std::exchange(other.buffer, {});
        bda_addr = std::exchange(other.bda_addr, 0);
        allocator = other.allocator;
        allocation = std::exchange(other.allocation, nullptr);
        imported_memory = std::exchange(other.imported_memory, {});
    }
    return *this;
}

// Creates the buffer and, except for sparse ones, its memory. Failures stop the program, so there
// is no result to check. The object should be empty beforehand, because the handles are
// overwritten without being released.
void UniqueBuffer::Create(const vk::BufferCreateInfo& buffer_ci, MemoryType mem_type,
                          Vulkan::AllocationInfo* out) {
    const bool needs_address =
        static_cast<bool>(buffer_ci.usage & vk::BufferUsageFlagBits::eShaderDeviceAddress);
    if (mem_type == MemoryType::Sparse) {
        vk::BufferCreateInfo sparse_ci = buffer_ci;
        // A sparse buffer starts without memory; ranges are bound later. The allocation stays
        // null, which sends Destroy down the plain device path, and out is not written.
        sparse_ci.flags |= vk::BufferCreateFlagBits::eSparseBinding |
                           vk::BufferCreateFlagBits::eSparseResidency;
        buffer = Vulkan::Check(device.createBuffer(sparse_ci));
        if (needs_address) {
            // Vulkan allows the address query on a sparse buffer with nothing bound yet.
            bda_addr = device.getBufferAddress({.buffer = buffer});
            ASSERT_MSG(bda_addr != 0, "Failed to get buffer device address");
        }
        return;
    }
    AllocationFlags flags = MemoryUsageVmaFlags(mem_type) | AllocationFlags::WithinBudget;
    if (needs_address) {
        // Buffers whose address is taken get an allocation of their own.
        flags = flags | AllocationFlags::Dedicated;
    }
    const Vulkan::AllocationCreateInfo alloc_ci{
        .flags = flags,
        .usage = MemoryUsageVma(mem_type),
        .preferred_flags = MemoryUsagePreferredVmaFlags(mem_type),
    };
    auto [result, created, created_allocation] = allocator->CreateBuffer(buffer_ci, alloc_ci, out);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed allocating buffer with error {}",
               vk::to_string(result));
    buffer = created;
    allocation = created_allocation;
    if (needs_address) {
        bda_addr = device.getBufferAddress({.buffer = buffer});
        ASSERT_MSG(bda_addr != 0, "Failed to get buffer device address");
    }
}

// Makes a buffer over memory the caller already owns. The host pointer extension requires pointer
// and size to be multiples of minImportedHostPointerAlignment, and the host memory has to outlive
// the buffer.
void UniqueBuffer::CreateImported(const vk::BufferCreateInfo& buffer_ci, void* host_pointer) {
    constexpr auto handle_type = vk::ExternalMemoryHandleTypeFlagBits::eHostAllocationEXT;
    const vk::ExternalMemoryBufferCreateInfo external_ci{.handleTypes = handle_type};
    vk::BufferCreateInfo import_ci = buffer_ci;
    // Replaces whatever chain buffer_ci carried. Vulkan requires the handle type to be declared
    // here for imported memory to be bound later.
    import_ci.pNext = &external_ci;
    buffer = Vulkan::Check<"create a buffer over host memory">(device.createBuffer(import_ci));
    const vk::MemoryRequirements requirements = device.getBufferMemoryRequirements(buffer);
    vk::MemoryHostPointerPropertiesEXT host_properties{};
    Vulkan::Check<"query host pointer properties">(
        device.getMemoryHostPointerPropertiesEXT(handle_type, host_pointer, &host_properties));
    // A usable type must suit both the buffer and the host pointer. With masks 0b1110 and 0b0110
    // the result is 0b0110, and countr_zero below picks the lowest, type 1.
    const u32 types = requirements.memoryTypeBits & host_properties.memoryTypeBits;
    ASSERT_MSG(types != 0, "No memory type can import host memory for a buffer");
    const vk::ImportMemoryHostPointerInfoEXT import_info{
        .handleType = handle_type,
        .pHostPointer = host_pointer,
    };
    const bool needs_address =
        static_cast<bool>(buffer_ci.usage & vk::BufferUsageFlagBits::eShaderDeviceAddress);
    // Forms a chain: the allocation points to these flags, which point to the import info. The
    // address flag is required when the buffer's usage includes device addresses.
    const vk::MemoryAllocateFlagsInfo flags_info{
        .pNext = &import_info,
        .flags = needs_address ? vk::MemoryAllocateFlagBits::eDeviceAddress
                               : vk::MemoryAllocateFlags{},
    };
    imported_memory = Vulkan::Check<"import host memory">(device.allocateMemory({
        .pNext = &flags_info,
        .allocationSize = buffer_ci.size,
        .memoryTypeIndex = static_cast<u32>(std::countr_zero(types)),
    }));
    // Must come before the address query, since a buffer that is not sparse needs bound memory for
    // it.
    Vulkan::Check<"bind imported memory">(device.bindBufferMemory(buffer, imported_memory, 0));
    if (needs_address) {
        bda_addr = device.getBufferAddress({.buffer = buffer});
        ASSERT_MSG(bda_addr != 0, "Failed to get buffer device address");
    }
}

// An allocation means the allocator releases buffer and memory together; otherwise the buffer is
// sparse or imported and goes back to the device directly.
void UniqueBuffer::Destroy() {
    if (allocation != nullptr) {
        allocator->DestroyBuffer(buffer, allocation);
    } else if (buffer) {
        device.destroyBuffer(buffer);
    }
    // Freed after the buffer that is bound to it. This releases the Vulkan import, not the
    // caller's host memory.
    if (imported_memory) {
        device.freeMemory(imported_memory);
    }
    // Clearing the handles makes a second call, such as the destructor's after a move, do nothing.
    buffer = vk::Buffer{};
    allocation = nullptr;
    imported_memory = vk::DeviceMemory{};
    bda_addr = 0;
}

// Allocates through UniqueBuffer and then records how the host can reach the memory.
Buffer::Buffer(const Vulkan::Instance& instance, VAddr cpu_addr_, u64 size_bytes_,
               MemoryType mem_type_, std::string_view debug_name)
    : cpu_addr{cpu_addr_}, size_bytes{size_bytes_}, mem_type{mem_type_},
      buffer{instance.GetDevice(), instance.GetAllocator()} {
    const vk::BufferCreateInfo buffer_ci{
        .size = size_bytes,
        .usage = BufferUsage(),
        .sharingMode = vk::SharingMode::eExclusive,
    };
    Vulkan::AllocationInfo info{};
    buffer.Create(buffer_ci, mem_type, &info);
    if (debug_name.empty()) {
        Vulkan::SetObjectName(instance.GetDevice(), buffer.buffer, "Buffer {:#x}:{:#x}", cpu_addr,
                              size_bytes);
    } else {
        Vulkan::SetObjectName(instance.GetDevice(), buffer.buffer, debug_name);
    }
    // Nothing was allocated, so info holds no mapping or memory type to read.
    if (mem_type == MemoryType::Sparse) {
        return;
    }
    if (info.mapped_data != nullptr) {
        mapped_data = {static_cast<u8*>(info.mapped_data), size_bytes};
    }
    // Decides whether Flush and Invalidate have work to do, based on the memory type actually
    // chosen.
    is_coherent = static_cast<bool>(instance.GetAllocator()->GetMemoryTypeProperties(
                                        info.memory_type) &
                                    vk::MemoryPropertyFlagBits::eHostCoherent);
}

// Wraps existing host memory. The type is set to Sparse because the allocator supplies no memory,
// and mapped_data is not filled in; the host writes through its own pointer.
Buffer::Buffer(const Vulkan::Instance& instance, VAddr cpu_addr_, u64 size_bytes_,
               ImportHostMemory import, std::string_view debug_name)
    : cpu_addr{cpu_addr_}, size_bytes{size_bytes_}, mem_type{MemoryType::Sparse},
      buffer{instance.GetDevice(), instance.GetAllocator()} {
    buffer.CreateImported(
        {
            .size = size_bytes,
            .usage = BufferUsage(),
            .sharingMode = vk::SharingMode::eExclusive,
        },
        import.pointer);
    if (debug_name.empty()) {
        Vulkan::SetObjectName(instance.GetDevice(), buffer.buffer, "Buffer {:#x}:{:#x}", cpu_addr,
                              size_bytes);
    } else {
        Vulkan::SetObjectName(instance.GetDevice(), buffer.buffer, debug_name);
    }
}

u64 Buffer::BufferDeviceAddress() const {
    // Zero stands for no address, which also covers a buffer that was destroyed or moved from.
    ASSERT_MSG(buffer.bda_addr != 0, "Can't get BDA from a non BDA buffer");
    return buffer.bda_addr;
}

// Makes host writes visible to the device. Coherent memory needs no flush, and unmapped memory has
// no host writes to publish.
void Buffer::Flush(u64 offset, u64 size) const {
    if (mapped_data.empty() || is_coherent) {
        return;
    }
    Vulkan::Check<"flush buffer memory">(buffer.allocator->Flush(buffer.allocation, offset, size));
}

// Counterpart of Flush for the other direction: makes device writes visible to host reads.
void Buffer::Invalidate(u64 offset, u64 size) const {
    if (mapped_data.empty() || is_coherent) {
        return;
    }
    Vulkan::Check<"invalidate buffer memory">(
        buffer.allocator->Invalidate(buffer.allocation, offset, size));
}

// Has no guest address, so 0 is passed. Both watch lists get real entries up front because they
// are accessed by index.
StreamBuffer::StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_,
                           MemoryType mem_type_, u64 size_bytes_)
    : Buffer{instance, 0, size_bytes_, mem_type_}, scheduler{&scheduler_},
      non_coherent_atom_size{instance.NonCoherentAtomSize()} {
    ReserveWatches(current_watches, WatchesReserveChunk);
    ReserveWatches(previous_watches, WatchesReserveChunk);
    // Replaces the generic name that the base constructor has just set.
    Vulkan::SetObjectName(instance.GetDevice(), Handle(), "StreamBuffer({}):{:#x}",
                          BufferTypeName(mem_type), size_bytes);
}

void StreamBuffer::ReserveWatches(std::vector<Watch>& watches, std::size_t grow) {
    // Uses resize rather than reserve, since the cursors write into existing elements.
    watches.resize(watches.size() + grow);
}

// Flushed ranges must cover whole non-coherent atoms, and two pieces must not share one. With an
// atom of 64, size 100 becomes 128 and alignment 48 becomes lcm(48, 64) = 192. Coherent or
// unmapped memory keeps the requested values.
StreamBuffer::PieceLayout StreamBuffer::LayoutPiece(u64 size, u64 alignment, u64 atom,
                                                    bool non_coherent) {
    if (non_coherent && atom != 0) {
        size = (size + atom - 1) / atom * atom;
        alignment = alignment == 0 ? atom : std::lcm(alignment, atom);
    }
    return {size, alignment};
}

// Finds room for a piece without consuming it; only AdvanceAndWatch moves past it. On false
// nothing is handed out, though the offset may already be aligned or wrapped, and a retry
// continues from there.
bool StreamBuffer::PrepareMap(u64 size, u64 alignment, bool allow_wait) {
    const PieceLayout layout = LayoutPiece(size, alignment, non_coherent_atom_size,
                                           !mapped_data.empty() && !is_coherent);
    size = layout.size;
    alignment = layout.alignment;
    // Such a piece could not fit even in an empty buffer, so it is refused before any state
    // changes.
    if (size > size_bytes) {
        return false;
    }
    if (alignment != 0) {
        // Rounds up by division, so the alignment need not be a power of two: 100 with alignment
        // 64 becomes 128.
        offset = (offset + alignment - 1) / alignment * alignment;
    }
    // The first test keeps the subtraction from underflowing. With 1024 bytes and offset 960, a
    // piece of 128 exceeds the 64 left and wraps to 0.
    if (offset > size_bytes || size > size_bytes - offset) {
        // Saves the count of valid watches before the cursor is reset. After the swap those
        // watches describe the previous lap, and waiting restarts at the first of them.
        invalidation_mark = current_watch_cursor;
        current_watch_cursor = 0;
        offset = 0;
        std::swap(current_watches, previous_watches);
        wait_cursor = 0;
        wait_bound = 0;
    }
    if (!WaitPendingOperations(offset + size, allow_wait)) {
        return false;
    }
    mapped_size = size;
    return true;
}

// Waits until the previous lap's users of all bytes below the bound are done. If its watches end
// at 256, 512 and 1024, a request up to 300 waits for the first two; later requests up to 512 then
// return at once.
bool StreamBuffer::WaitPendingOperations(u64 requested_upper_bound, bool allow_wait) {
    // Without a mark the buffer has not wrapped yet, so no older data can be overwritten.
    if (!invalidation_mark || wait_bound >= requested_upper_bound) {
        return true;
    }
    while (wait_cursor < *invalidation_mark) {
        const Watch& watch = previous_watches[wait_cursor];
        if (!scheduler->IsFree(watch.tick)) {
            if (!allow_wait) {
                // Progress made so far stays in wait_cursor and wait_bound, so the next attempt
                // resumes at this watch.
                return false;
            }
            scheduler->Wait(watch.tick, Vulkan::WaitSite::Here());
        }
        wait_bound = watch.upper_bound;
        ++wait_cursor;
        if (wait_bound >= requested_upper_bound) {
            break;
        }
    }
    return true;
}

// Consumes the prepared piece and ties it to the current tick. Work that uses the piece under a
// later tick is not covered by this watch.
void StreamBuffer::AdvanceAndWatch() {
    offset += mapped_size;
    last_tick = scheduler->CurrentTick();
    // Pieces of the same tick share one watch. Two pieces of 256 bytes at tick 7 leave a single
    // entry with upper bound 512.
    if (current_watch_cursor > 0 && current_watches[current_watch_cursor - 1].tick == last_tick) {
        current_watches[current_watch_cursor - 1].upper_bound = offset;
        return;
    }
    // Grows before the list is full, so the write below stays in range: at cursor 255 of 256 it
    // becomes 512 entries.
    if (current_watch_cursor + 1 >= current_watches.size()) {
        ReserveWatches(current_watches, WatchesReserveChunk);
    }
    current_watches[current_watch_cursor++] = Watch{last_tick, offset};
}

// For callers that need only the offset. It performs no flush, so host writes to non-coherent
// memory must be flushed separately.
std::optional<u64> StreamBuffer::Reserve(u64 size, u64 alignment, bool allow_wait) {
    if (!PrepareMap(size, alignment, allow_wait)) {
        return std::nullopt;
    }
    // Taken before AdvanceAndWatch moves the offset to the end of the piece.
    const u64 reserved = offset;
    AdvanceAndWatch();
    return reserved;
}

} // namespace VideoCore

namespace VideoCore {

// Does not move the offset, so a second Map before Commit could return the same space. Failure
// gives a null pointer and offset 0; unmapped memory also gives a null pointer, but with the real
// offset.
std::pair<u8*, u64> StreamBuffer::Map(u64 size, u64 alignment, bool allow_wait) {
    if (!PrepareMap(size, alignment, allow_wait)) {
        return {nullptr, 0};
    }
    return {mapped_data.empty() ? nullptr : mapped_data.data() + offset, offset};
}

// Call it only after a successful Map, because it uses the offset and size that Map prepared.
void StreamBuffer::Commit() {
    if (!mapped_data.empty() && !is_coherent) {
        // Chosen by memory type, not by the stream placement: a cached Stream buffer still has
        // type Stream and is flushed.
        if (mem_type == MemoryType::HostCached) {
            Invalidate(offset, mapped_size);
        } else {
            Flush(offset, mapped_size);
        }
    }
    // Has to come last, since the range above is based on the offset that this call moves.
    AdvanceAndWatch();
}

} // namespace VideoCore
