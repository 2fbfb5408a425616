/*
 * Accepts command buffers from guest code, checks them and feeds them in order to the command
 * processor, holding submitters back while the previous frame is still being worked on.
 * RegisterLib must run first, since it creates the processor that the submission calls use
 * directly. Submissions then check their arguments, take m_submit_lock, wait for the gate and end
 * in PerformSubmit. A flip submission also queues the flip with video output and rewrites the
 * packet at the end of the last buffer. sceGnmSubmitDone closes the frame and may shut the gate,
 * which the GpuIdle interrupt opens again.
 */
#include "core/libraries/gnmdriver/gnmdriver.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>

#include "common/log.h"
#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnm_internal.h"
#include "core/libraries/gnmdriver/gnm_streams.h"
#include "core/libraries/gnmdriver/gnm_table.h"
#include "core/libraries/gnmdriver/video_out_calls.h"
#include "core/platform.h"
#include "shim/kernel_service.h"
#include "shim/library_entries.h"
#include "shim/ps4gpu.h"
#include "shim/ps4_settings.h"
#include "video_core/amdgpu/bridge_calls.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace EmulatorSettingsImpl {
// Read once per registration, to decide whether the new processor reserves copy space.
bool IsCopyGpuBuffers();
} // namespace EmulatorSettingsImpl

namespace Libraries::GnmDriver {

namespace {

// The codes do not fit a positive s32, so the casts make them negative numbers with the same bits.
constexpr s32 ErrorInvalidArgument = static_cast<s32>(0x80D11000);
constexpr s32 ErrorFlipQueueFull = static_cast<s32>(0x80D11081);
// Video output's own code for a full queue. It is only compared against; the guest receives
// ErrorFlipQueueFull in its place.
constexpr s32 VideoOutQueueFull = static_cast<s32>(0x80290012);
// Largest command buffer: 2^20 - 1 dwords.
constexpr u32 MaxBufferBytes = 0x3FFFFC;
// The packet takes up 64 dwords, or 256 bytes, at the very end of the last DCB. PatchFlipPacket
// has to fill exactly this space.
constexpr u32 FlipPacketDwords = 64;
// A type-3 packet is two dwords longer than its count field says. The count here is 0x3E, or 62,
// which gives the 64 dwords above.
constexpr u32 FlipPacketHeader = 0xC03E1000;

// Owned here and null until RegisterLib runs. A repeated registration replaces it, and the exit
// handler destroys it.
std::unique_ptr<AmdGpu::Liverpool> liverpool;
// Stays 0 when the kernel query fails, which PerformSubmit then treats as an old version without
// the enhanced mode.
s32 sdk_version = 0;
// False means the init sequence still has to go out; true means it has been sent for this frame.
// Guarded by m_submit_lock.
bool send_init_packet = false;
// Set while the GPU work of the last completed frame has not retired; set and cleared under
// m_wait_idle, read without a lock by sceGnmAreSubmitsAllowed.
std::atomic<u32> submission_lock{0};
// Puts submissions in one order and is taken before m_wait_idle. The idle handler takes only
// m_wait_idle, so it can open the gate while a submitter waits with this mutex held.
std::mutex m_submit_lock;
std::mutex m_wait_idle;
std::condition_variable cv_lock;

// Set once the presenter has been built over the game window.
std::atomic<bool> has_presenter{false};

// The exchange lets one caller through for each started presenter, so the call at exit does
// nothing if the presenter is already stopped or was never started.
void StopPresenter() {
    if (has_presenter.exchange(false) && Vulkan::StopPresenter != nullptr) {
        Vulkan::StopPresenter();
    }
}

using AmdGpu::PM4CmdNop;

// Runs on the GpuIdle interrupt. The store is made under the mutex so that a waiter which has just
// seen 1, but is not yet asleep, cannot miss the notification.
void ResetSubmissionLock(Platform::InterruptId) {
    std::scoped_lock lock{m_wait_idle};
    submission_lock = 0;
    cv_lock.notify_all();
}

// Holds the caller while the previous frame's work has not retired. The caller holds
// m_submit_lock.
void WaitSubmitsAllowed() {
    std::unique_lock lock{m_wait_idle};
    // Returns at once when the gate is open. The predicate also sends a spurious wakeup back to
    // sleep.
    cv_lock.wait(lock, [] { return submission_lock.load() == 0; });
}

// The range counts as mapped only if clamping leaves its size unchanged: 4096 bytes cut to 1024 is
// a failure. CheckBuffers does not ask about empty ranges.
bool InGuestMemory(const void* address, u64 size) {
    const auto at = reinterpret_cast<VAddr>(address);
    return AmdGpu::Bridge::ClampRangeSize(at, size) == size;
}

// The argument checks the two submission forms share once the DCB arrays are known to be there:
// CCB sizes come with their addresses, sizes and, for every buffer, that it lies in mapped guest
// memory.
bool CheckBuffers(u32 count, const u32* const* dcb_gpu_addrs, const u32* dcb_sizes_in_bytes,
                  const u32* const* ccb_gpu_addrs, const u32* ccb_sizes_in_bytes) {
    // A CCB size without its address would hand the processor a null buffer.
    if (ccb_sizes_in_bytes != nullptr && ccb_gpu_addrs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL");
        return false;
    }
    // Sizes are checked for the whole batch before any address is looked up. A count of 0 skips
    // both loops and passes, so a caller that needs a last buffer must test for it separately.
    for (u32 i = 0; i < count; ++i) {
        if (dcb_sizes_in_bytes[i] == 0) {
            LOG_ERROR(Lib_GnmDriver, "Submitting a null DCB {}", i);
            return false;
        }
        // Sizes are in bytes: 0x3FFFFC passes and 0x400000 does not. A size that is not a multiple
        // of 4 is accepted here and rounded down in PerformSubmit, so 10 bytes become 2 dwords.
        if (dcb_sizes_in_bytes[i] > MaxBufferBytes) {
            LOG_ERROR(Lib_GnmDriver, "dcbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      dcb_sizes_in_bytes[i]);
            return false;
        }
        if (ccb_sizes_in_bytes != nullptr && ccb_sizes_in_bytes[i] > MaxBufferBytes) {
            LOG_ERROR(Lib_GnmDriver, "ccbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      ccb_sizes_in_bytes[i]);
            return false;
        }
    }
    for (u32 i = 0; i < count; ++i) {
        if (!InGuestMemory(dcb_gpu_addrs[i], dcb_sizes_in_bytes[i])) {
            LOG_ERROR(Lib_GnmDriver, "dcbGpuAddrs[{}] ({}, {} bytes) is not mapped guest memory",
                      i, fmt::ptr(dcb_gpu_addrs[i]), dcb_sizes_in_bytes[i]);
            return false;
        }
        // Without a size array each CCB counts as empty and its address is not examined. A nonzero
        // size implies that the address array exists, thanks to the first check.
        const u32 ccb_size = ccb_sizes_in_bytes != nullptr ? ccb_sizes_in_bytes[i] : 0;
        if (ccb_size != 0 && !InGuestMemory(ccb_gpu_addrs[i], ccb_size)) {
            LOG_ERROR(Lib_GnmDriver, "ccbGpuAddrs[{}] ({}, {} bytes) is not mapped guest memory",
                      i, fmt::ptr(ccb_gpu_addrs[i]), ccb_size);
            return false;
        }
    }
    return true;
}

// The caller holds m_submit_lock.
void PerformSubmit(u32 count, const u32* const* dcb_gpu_addrs, const u32* dcb_sizes_in_bytes,
                   const u32* const* ccb_gpu_addrs, const u32* ccb_sizes_in_bytes) {
    // The init sequence goes ahead of the first submission after each sceGnmSubmitDone, even when
    // count is 0.
    if (!send_init_packet) {
        // Versions up to 0x1FFFFFF, including the 0 of a failed query, never ask the kernel about
        // the mode and get the base sequence.
        const bool neo = static_cast<u32>(sdk_version) > 0x1FFFFFF &&
                         Libraries::Kernel::sceKernelIsNeoMode() != 0;
        liverpool->SubmitGfx(SubmissionInitSequence(static_cast<u32>(sdk_version), neo), {});
        send_init_packet = true;
    }
    for (u32 i = 0; i < count; ++i) {
        // The guest gives bytes and the processor takes dwords, hence the shift by 2.
        const std::span<const u32> dcb{dcb_gpu_addrs[i], dcb_sizes_in_bytes[i] >> 2};
        std::span<const u32> ccb;
        // Both arrays are needed. Addresses without sizes pass CheckBuffers and leave the CCB
        // empty here.
        if (ccb_gpu_addrs != nullptr && ccb_sizes_in_bytes != nullptr) {
            ccb = {ccb_gpu_addrs[i], ccb_sizes_in_bytes[i] >> 2};
        }
        liverpool->SubmitGfx(dcb, ccb);
    }
}

// The payload is read from guest memory and may hold any number, so values outside the four flip
// kinds must end in the default.
bool IsPrepareFlip(u32 payload) {
    switch (static_cast<PM4CmdNop::PayloadType>(payload)) {
    case PM4CmdNop::PayloadType::PrepareFlip:
    case PM4CmdNop::PayloadType::PrepareFlipLabel:
    case PM4CmdNop::PayloadType::PrepareFlipInterrupt:
    case PM4CmdNop::PayloadType::PrepareFlipInterruptLabel:
        return true;
    default:
        return false;
    }
}

// Rewrites the flip packet in place: a WRITE_DATA of 1 to the buffer's label, a NOP that
// raises the flip when the processor reaches it, and the game's own label write or interrupt.
void PatchFlipPacket(u32* packet, const u32 (&old)[7], u64 label) {
    // The new packets must cover all 64 dwords without a gap, because the processor finds each one
    // from the length of the one before. The label write takes dwords 0 to 4, the NOP begins at 5,
    // and any game packet sits at the end. Dwords the NOP spans keep their old content.
    constexpr u32 WriteDataHeader = 0xC0033700;
    constexpr u32 WriteDataMemory = 0x00000500;
    constexpr u32 EopHeader = 0xC0044700;
    constexpr u32 PatchedFlip = static_cast<u32>(PM4CmdNop::PayloadType::PatchedFlip);
    // The write targets whole dwords, so the two low address bits are cleared.
    const u64 buffer_label = label & ~u64{3};
    packet[0] = WriteDataHeader;
    packet[1] = WriteDataMemory;
    packet[2] = static_cast<u32>(buffer_label);
    packet[3] = static_cast<u32>(buffer_label >> 32);
    packet[4] = 1;
    // Six bits of old[5] land in bits 0 to 5 and six bits of old[6] in bits 12 to 17. With old[5]
    // = 0x14 and old[6] = 3 the result is 0x3514.
    const u32 eop_control = 0x500 | (old[5] & 0x3F) | ((old[6] & 0x3F) << 12);
    switch (static_cast<PM4CmdNop::PayloadType>(old[1])) {
    case PM4CmdNop::PayloadType::PrepareFlip:
        // Count 0x39 is 57, so the NOP has 59 dwords and runs from 5 to 63.
        packet[5] = 0xC0391000;
        packet[6] = PatchedFlip;
        break;
    case PM4CmdNop::PayloadType::PrepareFlipLabel:
        // Count 0x34 gives 54 dwords, from 5 to 58, leaving the last five for the game's label
        // write.
        packet[5] = 0xC0341000;
        packet[6] = PatchedFlip;
        packet[59] = WriteDataHeader;
        packet[60] = WriteDataMemory;
        packet[61] = old[2] & ~3u;
        packet[62] = old[3];
        packet[63] = old[4];
        break;
    case PM4CmdNop::PayloadType::PrepareFlipInterrupt:
        // Count 0x33 gives 53 dwords, from 5 to 57, leaving six for the end-of-pipe packet. Its
        // address and data stay 0, as this kind has no label.
        packet[5] = 0xC0331000;
        packet[6] = PatchedFlip;
        packet[58] = EopHeader;
        packet[59] = eop_control;
        packet[60] = 0;
        packet[61] = 0x01000000;
        packet[62] = 0;
        packet[63] = 0;
        break;
    case PM4CmdNop::PayloadType::PrepareFlipInterruptLabel:
        packet[5] = 0xC0331000;
        packet[6] = PatchedFlip;
        packet[58] = EopHeader;
        packet[59] = eop_control;
        packet[60] = old[2] & ~3u;
        // Only 16 bits of the upper address half are kept, since the rest of this dword holds
        // control bits.
        packet[61] = (old[3] & 0xFFFF) | 0x22000000;
        packet[62] = old[4];
        packet[63] = 0;
        break;
    default:
        // Not reached from the flip submission, which has already passed the payload through
        // IsPrepareFlip.
        break;
    }
}

} // namespace

namespace Internal {

// Lets other sources of this library join the same submission order. Take it before calling
// WaitSubmitsAllowed.
std::mutex& SubmitLock() {
    return m_submit_lock;
}

void WaitSubmitsAllowed() {
    // The qualifier matters: without it the name would resolve to this very function and recurse
    // without end.
    GnmDriver::WaitSubmitsAllowed();
}

} // namespace Internal

// The pointer is borrowed and goes stale when RegisterLib runs again or the process exits.
AmdGpu::Liverpool* GetLiverpool() {
    return liverpool.get();
}

u32 GetCompiledSdkVersion() {
    return static_cast<u32>(sdk_version);
}

s32 PS4_SYSV_ABI sceGnmSubmitCommandBuffers(u32 count, const u32* dcb_gpu_addrs[],
                                            u32* dcb_sizes_in_bytes, const u32* ccb_gpu_addrs[],
                                            u32* ccb_sizes_in_bytes) noexcept {
    return sceGnmSubmitCommandBuffersForWorkload(0, count, dcb_gpu_addrs, dcb_sizes_in_bytes,
                                                 ccb_gpu_addrs, ccb_sizes_in_bytes);
}

s32 PS4_SYSV_ABI sceGnmSubmitCommandBuffersForWorkload(u32 workload, u32 count,
                                                       const u32* dcb_gpu_addrs[],
                                                       u32* dcb_sizes_in_bytes,
                                                       const u32* ccb_gpu_addrs[],
                                                       u32* ccb_sizes_in_bytes) noexcept {
    LOG_DEBUG(Lib_GnmDriver, "called");
    if (dcb_gpu_addrs == nullptr || dcb_sizes_in_bytes == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "dcbGpuAddrs and dcbSizesInBytes must not be NULL");
        return ErrorInvalidArgument;
    }
    // Checked before the lock, so a bad call returns at once even while the gate is shut. The
    // workload number plays no part in what is submitted.
    if (!CheckBuffers(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs,
                      ccb_sizes_in_bytes)) {
        return ErrorInvalidArgument;
    }
    std::scoped_lock submit{m_submit_lock};
    // Waits with m_submit_lock held, so later submitters line up behind this one.
    WaitSubmitsAllowed();
    PerformSubmit(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs, ccb_sizes_in_bytes);
    return 0;
}

s32 PS4_SYSV_ABI sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* dcb_gpu_addrs[],
                                                   u32* dcb_sizes_in_bytes, u32* ccb_gpu_addrs[],
                                                   u32* ccb_sizes_in_bytes, u32 vo_handle,
                                                   u32 buf_idx, u32 flip_mode,
                                                   s64 flip_arg) noexcept {
    return sceGnmSubmitAndFlipCommandBuffersForWorkload(0, count, dcb_gpu_addrs,
                                                        dcb_sizes_in_bytes, ccb_gpu_addrs,
                                                        ccb_sizes_in_bytes, vo_handle, buf_idx,
                                                        flip_mode, flip_arg);
}

s32 PS4_SYSV_ABI sceGnmSubmitAndFlipCommandBuffersForWorkload(
    u32 workload, u32 count, u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes, u32* ccb_gpu_addrs[],
    u32* ccb_sizes_in_bytes, u32 vo_handle, u32 buf_idx, u32 flip_mode, s64 flip_arg) noexcept {
    LOG_DEBUG(Lib_GnmDriver, "called [buf = {}]", buf_idx);
    if (dcb_gpu_addrs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "dcbGpuAddrs must not be NULL");
        return ErrorInvalidArgument;
    }
    if (dcb_sizes_in_bytes == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "dcbSizesInBytes must not be NULL");
        return ErrorInvalidArgument;
    }
    if (!CheckBuffers(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs,
                      ccb_sizes_in_bytes)) {
        return ErrorInvalidArgument;
    }
    // Everything the flip needs is checked before video output queues it, so that a rejected
    // call leaves no flip behind.
    if (count == 0 || dcb_sizes_in_bytes[count - 1] / 4 < FlipPacketDwords) {
        LOG_ERROR(Lib_GnmDriver, "the last DCB must end in the {}-dword flip packet",
                  FlipPacketDwords);
        return ErrorInvalidArgument;
    }
    // The byte size becomes a dword count before the subtraction: a DCB of 1024 bytes has 256
    // dwords, so its packet starts at dword 192.
    u32* packet = dcb_gpu_addrs[count - 1] + dcb_sizes_in_bytes[count - 1] / 4 - FlipPacketDwords;
    // A copy is needed because PatchFlipPacket overwrites these dwords while it still reads the
    // game's values. It also fixes what was checked as what is used.
    u32 old[7];
    for (u32 i = 0; i < 7; ++i) {
        old[i] = packet[i];
    }
    // A patched packet no longer starts with this header, so the game must write a fresh flip
    // packet before submitting the same buffer again.
    if (old[0] != FlipPacketHeader || !IsPrepareFlip(old[1])) {
        LOG_ERROR(Lib_GnmDriver, "no flip packet at the end of the last DCB ({:#x}, {:#x})",
                  old[0], old[1]);
        return ErrorInvalidArgument;
    }
    const auto payload = static_cast<PM4CmdNop::PayloadType>(old[1]);
    const bool label_variant = payload == PM4CmdNop::PayloadType::PrepareFlipLabel ||
                               payload == PM4CmdNop::PayloadType::PrepareFlipInterruptLabel;
    // Only the label kinds carry an address in old[2]; for the others the value is not tested.
    if (label_variant && (old[2] & 3) != 0) {
        LOG_ERROR(Lib_GnmDriver, "flip label address {:#x} is not 4-byte aligned", old[2]);
        return ErrorInvalidArgument;
    }
    // Each label is 8 bytes, so the highest index, 15, lies 120 bytes past the first.
    if (buf_idx >= 16) {
        LOG_ERROR(Lib_GnmDriver, "flip of display buffer {} (16 labels)", buf_idx);
        return ErrorInvalidArgument;
    }
    uintptr_t labels = 0;
    if (VideoOut::sceVideoOutGetBufferLabelAddress == nullptr ||
        VideoOut::sceVideoOutGetBufferLabelAddress(static_cast<s32>(vo_handle), &labels) != 16) {
        LOG_ERROR(Lib_GnmDriver, "no buffer labels for video-out handle {}", vo_handle);
        return ErrorInvalidArgument;
    }

    std::scoped_lock submit{m_submit_lock};
    WaitSubmitsAllowed();
    // The flip is queued before the packet is patched. If queueing fails the packet is untouched,
    // and the game can retry with the same buffer.
    const s32 result =
        VideoOut::sceVideoOutSubmitEopFlip != nullptr
            ? VideoOut::sceVideoOutSubmitEopFlip(static_cast<s32>(vo_handle), buf_idx, flip_mode,
                                                 flip_arg, nullptr)
            : static_cast<s32>(0x8029000B);
    if (result == VideoOutQueueFull) {
        LOG_ERROR(Lib_GnmDriver, "Flip queue is full");
        return ErrorFlipQueueFull;
    }
    // Any other failure, including the fallback code used without video output, reaches the guest
    // unchanged.
    if (result != 0) {
        LOG_ERROR(Lib_GnmDriver, "Flip request failed");
        return result;
    }
    PatchFlipPacket(packet, old, static_cast<u64>(labels) + u64{buf_idx} * 8);
    PerformSubmit(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs, ccb_sizes_in_bytes);
    return 0;
}

s32 PS4_SYSV_ABI sceGnmSubmitDone() noexcept {
    LOG_DEBUG(Lib_GnmDriver, "called");
    std::scoped_lock submit{m_submit_lock};
    WaitSubmitsAllowed();
    // The gate is shut only if work is outstanding. The inner scope gives m_wait_idle back before
    // the processor is told, as the idle handler needs that mutex.
    if (!liverpool->IsGpuIdle()) {
        std::scoped_lock lock{m_wait_idle};
        submission_lock = 1;
    }
    liverpool->SubmitDone();
    // Makes the next submission begin with the init sequence again.
    send_init_packet = false;
    return 0;
}

int PS4_SYSV_ABI sceGnmAreSubmitsAllowed() noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    // A momentary answer that takes no lock, so a game can poll it without blocking.
    return submission_lock.load() == 0 ? 1 : 0;
}

bool HasPresenter() {
    return has_presenter.load();
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    LOG_INFO(Lib_GnmDriver, "Initializing presenter");
    // The processor's thread raises interrupts until it is joined: at process end it goes
    // before the interrupt controller, which therefore must exist before this handler is set.
    // The presenter goes first: its rasterizer is bound to the processor.
    static std::once_flag teardown;
    std::call_once(teardown, [] {
        (void)Common::Singleton<Platform::IrqController>::Instance();
        std::atexit([] {
            StopPresenter();
            liverpool.reset();
        });
    });
    // On a repeated registration the old presenter must stop before the processor it is bound to
    // is destroyed.
    StopPresenter();
    // The new processor is in place before the old one is destroyed, so liverpool does not become
    // null in between.
    auto previous = std::exchange(liverpool, std::make_unique<AmdGpu::Liverpool>());
    previous.reset();
    if (Vulkan::StartPresenter != nullptr && g_window != nullptr) {
        Vulkan::StartPresenter(*g_window, liverpool.get());
        // Set only after the start has returned, so HasPresenter does not answer true for one
        // still being built.
        has_presenter = true;
    } else {
        // Without the presenter there is no rasterizer: the processor walks every submission
        // without recording GPU work.
        LOG_WARNING(Lib_GnmDriver, "no presenter in this build: command buffers are walked "
                                   "without a rasterizer");
    }
    // The result is reset on failure so that a version from an earlier registration does not
    // linger.
    if (Libraries::Kernel::sceKernelGetCompiledSdkVersion(&sdk_version) != 0) {
        sdk_version = 0;
    }
    if (EmulatorSettingsImpl::IsCopyGpuBuffers()) {
        liverpool->ReserveCopyBufferSpace();
    }
    static std::once_flag idle_handler;
    // The handler refers to no particular processor, so one registration serves all later ones.
    std::call_once(idle_handler, [] {
        Common::Singleton<Platform::IrqController>::Instance()->Register(
            Platform::InterruptId::GpuIdle, ResetSubmissionLock, nullptr);
    });
    // Comes last, so that the symbols appear only once the processor and the version are ready.
    RegisterTable(sym);
}

} // namespace Libraries::GnmDriver
