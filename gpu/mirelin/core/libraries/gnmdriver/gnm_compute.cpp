// Compute queues (mapping rings onto the processor's compute queues and ringing their doorbells)
// and the end-of-pipe events that wake the game's event queues.

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <span>

#include "common/log.h"
#include "common/singleton.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/gnmdriver/gnm_internal.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/platform.h"
#include "video_core/amdgpu/bridge_calls.h"
#include "video_core/amdgpu/liverpool.h"

namespace Libraries::GnmDriver {

namespace {

using AmdGpu::Liverpool;

constexpr int ErrorBadPipe = static_cast<int>(0x80D17000);
constexpr int ErrorBadQueue = static_cast<int>(0x80D17001);
constexpr int ErrorBadRingSize = static_cast<int>(0x80D17002);
constexpr int ErrorBadRingBase = static_cast<int>(0x80D17003);
constexpr int ErrorBadReadPointer = static_cast<int>(0x80D17004);
constexpr s32 ErrorBadQueueHandle = static_cast<s32>(0x80020009);
constexpr s32 ErrorInvalidArgument = static_cast<s32>(0x80020016);

// Offset in dwords up to which each ring's commands have been submitted. A new mapping starts
// its slot at 0, as it does the ring's read pointer: an offset carried over from an earlier ring
// of another size could lie beyond the new ring. Doorbells use it under the submission lock.
std::array<std::atomic<u32>, Liverpool::NumComputeRings> asc_next_offs_dw{};

// True only when the clamp leaves the size as it was, so a partly covered range is refused.
bool InGuestMemory(VAddr address, u64 size) {
    return AmdGpu::Bridge::ClampRangeSize(address, size) == size;
}

// Declared ahead because OnEqueueDeleted needs it before its definition.
Platform::IrqController& Irq();

using Kernel::EqueueInternal;
using Kernel::OrbisKernelEvent;

// The interrupt subscriptions of each queue, so that a queue's deletion can remove them.
std::mutex subscriptions_mutex;
// The keys are plain pointers and keep no queue alive, so an entry has to go when its queue does.
// Access needs subscriptions_mutex. The set holds each interrupt once, which is how a repeated add
// is recognised.
std::map<EqueueInternal*, std::set<u32>> subscriptions;

// Unregisters every interrupt subscription of a queue that is being deleted.
void OnEqueueDeleted(EqueueInternal* queue) {
    // Held until the entry is erased, so no add or delete for this queue can change the set during
    // the loop.
    std::scoped_lock lock{subscriptions_mutex};
    const auto it = subscriptions.find(queue);
    if (it == subscriptions.end()) {
        return;
    }
    for (const u32 irq : it->second) {
        Irq().Unregister(static_cast<Platform::InterruptId>(irq), queue);
    }
    subscriptions.erase(it);
}

Platform::IrqController& Irq() {
    return *Common::Singleton<Platform::IrqController>::Instance();
}

} // namespace

int PS4_SYSV_ABI sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, VAddr ring_base_addr,
                                       u32 ring_size_dw, u32* read_ptr_addr) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    // The order of the checks decides which code the game gets when several arguments are bad.
    if (pipe_id >= Liverpool::NumComputePipes) {
        return ErrorBadPipe;
    }
    if (queue_id >= Liverpool::NumQueuesPerPipe) {
        return ErrorBadQueue;
    }
    if (ring_base_addr % 256 != 0) {
        return ErrorBadRingBase;
    }
    // A power of two shares no bits with its predecessor: 0x1000 & 0xFFF is 0, while 0x1800 &
    // 0x17FF leaves 0x1000. Zero would pass that test, so it is refused separately.
    if (ring_size_dw == 0 || (ring_size_dw & (ring_size_dw - 1)) != 0) {
        return ErrorBadRingSize;
    }
    const auto read_ptr = reinterpret_cast<VAddr>(read_ptr_addr);
    // A null pointer passes this test and is caught further down with the same code.
    if (read_ptr % 4 != 0) {
        return ErrorBadReadPointer;
    }
    // The processor reads the ring and writes the read pointer: both must be guest memory.
    if (!InGuestMemory(ring_base_addr, u64{ring_size_dw} * 4)) {
        LOG_ERROR(Lib_GnmDriver, "ring {:#x} of {} dwords is not mapped guest memory",
                  ring_base_addr, ring_size_dw);
        return ErrorBadRingBase;
    }
    if (read_ptr_addr == nullptr || !InGuestMemory(read_ptr, 4)) {
        LOG_ERROR(Lib_GnmDriver, "read pointer {:#x} is not mapped guest memory", read_ptr);
        return ErrorBadReadPointer;
    }
    // Only the pipe is handed on; queue_id is range-checked and logged, but does not choose the
    // queue.
    const u32 vqid =
        GetLiverpool()->MapComputeQueue(ring_base_addr, read_ptr_addr, ring_size_dw, pipe_id);
    // Valid ids start at 1, so 0 means that no queue was free, and slot vqid - 1 holds the offset
    // of a mapped ring.
    if (vqid == 0) {
        LOG_ERROR(Lib_GnmDriver, "all {} compute queues are mapped", Liverpool::NumComputeRings);
        return ErrorBadQueue;
    }
    LOG_INFO(Lib_GnmDriver, "ASC pipe {} queue {} mapped to vqueue {}", pipe_id, queue_id, vqid);
    asc_next_offs_dw[vqid - 1] = 0;
    *read_ptr_addr = 0;
    return static_cast<int>(vqid);
}

int PS4_SYSV_ABI sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id,
                                                   VAddr ring_base_addr, u32 ring_size_dw,
                                                   u32* read_ptr_addr, u32 pipePriority) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    (void)pipePriority;
    return sceGnmMapComputeQueue(pipe_id, queue_id, ring_base_addr, ring_size_dw, read_ptr_addr);
}

int PS4_SYSV_ABI sceGnmUnmapComputeQueue(u32 vqid) noexcept {
    // An id that is not mapped is only logged; the game gets 0 either way.
    if (!GetLiverpool()->UnmapComputeQueue(vqid)) {
        LOG_ERROR(Lib_GnmDriver, "vqueue {} is not mapped", vqid);
    }
    return 0;
}

void PS4_SYSV_ABI sceGnmDingDong(u32 gnm_vqid, u32 next_offs_dw) noexcept {
    LOG_DEBUG(Lib_GnmDriver, "vqid {}, offset_dw {}", gnm_vqid, next_offs_dw);
    // Id 0 names no queue and is dropped without a log entry. It would also put the slot index
    // below at -1.
    if (gnm_vqid == 0) {
        return;
    }
    // Covers everything from reading the old offset to storing the new one, so two doorbells
    // cannot submit the same dwords twice. The wait for permission to submit happens with the lock
    // held.
    std::scoped_lock submit{Internal::SubmitLock()};
    Internal::WaitSubmitsAllowed();
    Liverpool* liverpool = GetLiverpool();
    VAddr ring_addr = 0;
    u32 ring_size = 0;
    // Also keeps an unmapped id from reaching the offset array.
    if (!liverpool->ComputeRing(gnm_vqid, ring_addr, ring_size)) {
        LOG_ERROR(Lib_GnmDriver, "doorbell of vqueue {}, which is not mapped", gnm_vqid);
        return;
    }
    // An offset equal to the ring size is valid: it means that the commands run to the very end.
    if (next_offs_dw > ring_size) {
        LOG_ERROR(Lib_GnmDriver, "doorbell offset {} of vqueue {} lies beyond its {} dwords",
                  next_offs_dw, gnm_vqid, ring_size);
        return;
    }
    const auto* ring = reinterpret_cast<const u32*>(ring_addr);
    std::atomic<u32>& offset = asc_next_offs_dw[gnm_vqid - 1];
    const u32 prev = offset;
    // The offset has not moved, so there is nothing new to submit.
    if (next_offs_dw == prev) {
        return;
    }
    if (next_offs_dw > prev) {
        // The end is exclusive: from 16 to 48 submits dwords 16 to 47.
        liverpool->SubmitAsc(gnm_vqid, std::span{ring + prev, ring + next_offs_dw});
        offset = next_offs_dw;
        return;
    }
    // Wrapped: the rest of the ring, then its start.
    liverpool->SubmitAsc(gnm_vqid, std::span{ring + prev, ring + ring_size});
    offset = 0;
    // An offset of 0 means the commands stopped at the end of the ring, and no second part exists.
    if (next_offs_dw != 0) {
        liverpool->SubmitAsc(gnm_vqid, std::span{ring, ring + next_offs_dw});
        offset = next_offs_dw;
    }
}

void PS4_SYSV_ABI sceGnmDingDongForWorkload(u32 gnm_vqid, u32 next_offs_dw,
                                            u64 workload_id) noexcept {
    LOG_DEBUG(Lib_GnmDriver, "called, redirecting to sceGnmDingDong");
    (void)workload_id;
    sceGnmDingDong(gnm_vqid, next_offs_dw);
}

s32 PS4_SYSV_ABI sceGnmAddEqEvent(s64 eq, u64 id, void* udata) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    // A static initialiser runs once, even with concurrent callers, so the deletion hook is in
    // place before the first subscription is recorded.
    static const bool hooked = (Kernel::AddEqueueDeletionHook(&OnEqueueDeleted), true);
    (void)hooked;
    const Kernel::EqueueRef queue = Kernel::GetEqueue(eq);
    if (!queue) {
        return ErrorBadQueueHandle;
    }
    // Only the low 32 bits choose the interrupt, while the event keeps the full id.
    const u32 irq = static_cast<u32>(id);
    if (irq > Platform::InterruptIdMax) {
        LOG_ERROR(Lib_GnmDriver, "end-of-pipe event {:#x} names no interrupt", id);
        return ErrorInvalidArgument;
    }
    Kernel::EqueueEvent event{};
    event.event.ident = id;
    event.event.filter = OrbisKernelEvent::GraphicsCore;
    event.event.flags = OrbisKernelEvent::Add;
    event.event.fflags = 0;
    // The id doubles as the event's data, which is where sceGnmGetEqEventType reads it back.
    event.event.data = id;
    event.event.udata = reinterpret_cast<u64>(udata);
    // Added before the interrupt is registered, so that the first interrupt already finds an entry
    // to trigger.
    queue->AddEvent(event);

    std::scoped_lock lock{subscriptions_mutex};
    // The subscript creates the queue's set on first use. A failed insert means the interrupt is
    // already registered for this queue, and a second registration would trigger the event twice.
    if (!subscriptions[queue.get()].insert(irq).second) {
        return 0; // already subscribed: the queue updated its entry
    }
    // The queue pointer passed last is the key by which Unregister later finds this handler.
    Irq().Register(
        static_cast<Platform::InterruptId>(irq),
        [id, queue](Platform::InterruptId number) {
            const u32 n = static_cast<u32>(number);
            // Only interrupts 0 to 6 and GfxEop reach the queue; an event on another valid number
            // can be added but is never triggered from here.
            if (n <= 6 || n == static_cast<u32>(Platform::InterruptId::GfxEop)) {
                queue->TriggerEvent(id, OrbisKernelEvent::GraphicsCore,
                                    reinterpret_cast<void*>(id));
            }
        },
        queue.get());
    return 0;
}

s32 PS4_SYSV_ABI sceGnmDeleteEqEvent(s64 eq, u64 id) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    const Kernel::EqueueRef queue = Kernel::GetEqueue(eq);
    if (!queue) {
        return ErrorBadQueueHandle;
    }
    const u32 irq = static_cast<u32>(id);
    // Such an id could never have been added, so there is nothing to remove and the call still
    // succeeds.
    if (irq > Platform::InterruptIdMax) {
        return 0;
    }
    queue->RemoveEvent(id, OrbisKernelEvent::GraphicsCore);
    std::scoped_lock lock{subscriptions_mutex};
    const auto it = subscriptions.find(queue.get());
    // The erase count shows whether this queue held the subscription, so the handler is
    // unregistered only if it was registered.
    if (it != subscriptions.end() && it->second.erase(irq) != 0) {
        Irq().Unregister(static_cast<Platform::InterruptId>(irq), queue.get());
        // Dropping the empty set removes the queue's pointer from the map.
        if (it->second.empty()) {
            subscriptions.erase(it);
        }
    }
    return 0;
}

int PS4_SYSV_ABI sceGnmGetEqEventType(const Kernel::OrbisKernelEvent* ev) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    // Returns the low 32 bits of the id stored by sceGnmAddEqEvent. The event pointer is read
    // without a check and must not be null.
    return static_cast<int>(static_cast<u32>(ev->data));
}

} // namespace Libraries::GnmDriver
