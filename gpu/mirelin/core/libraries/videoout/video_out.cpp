// The display library's guest functions: argument and handle checks, then the driver. Every
// guest record the host reads or writes is checked to be reachable first; guest values never
// stop the run.

#include "core/libraries/videoout/video_out.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/assert.h"
#include "common/log.h"
#include "common/singleton.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/guest_pointer.h"
#include "core/platform.h"
#include "shim/elf_info.h"
#include "shim/hle_symbols.h"
#include "shim/ps4_settings.h"

namespace Libraries::VideoOut {

namespace {

using Kernel::OrbisKernelEvent;

// One-shot flags: exchange(true) hands back the old value, so just the first caller sees false and
// logs. Nothing here sets them back, so each message appears once per run, whichever port caused
// it.
std::atomic<bool> mode_two_reported{false};
std::atomic<bool> mode_three_reported{false};
std::atomic<bool> out_of_order_reported{false};

// The range checked is count records long, starting at the pointer: three 8-byte addresses make 24
// bytes. The result holds for that range alone, so a caller that touches more must pass a larger
// count.
template <typename T>
bool Reachable(const T* record, u64 count = 1) {
    return Kernel::GuestRangeReadable(record, sizeof(T) * count);
}

// Finds the port without looking at is_open. A non-null result also proves that the driver exists,
// which is why callers go on to use Driver() without a null check of their own.
VideoOutPort* PortOf(s32 handle) {
    VideoOutDriver* driver = Driver();
    return driver != nullptr ? driver->GetPort(handle) : nullptr;
}

// The stricter lookup, for calls that work on buffers or on the resolution: a port that exists but
// is not open counts as an invalid handle here.
VideoOutPort* OpenPortOf(s32 handle) {
    VideoOutPort* port = PortOf(handle);
    return port != nullptr && port->is_open ? port : nullptr;
}

// Tests bit 29 of the title's attribute word: 0x20000000 shifted right by 29 leaves 1. Until the
// ELF info is initialized the answer is no, so the attributes are not read before they are filled
// in.
bool TitleSupportsHdr() {
    const Common::ElfInfo& info = Common::ElfInfo::Instance();
    return info.initialized && ((info.psf_attributes.raw >> 29) & 1) != 0;
}

// Puts the event on the guest's queue, then lists that queue with the driver under the flip or the
// vblank event. The handle is checked before the queue, so a call with both wrong gets
// ErrorInvalidHandle.
s32 AddEvent(s64 eq, s32 handle, void* udata, OrbisVideoOutInternalEventId id) {
    LOG_INFO(Lib_VideoOut, "handle = {}", handle);
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        return ErrorInvalidHandle;
    }
    const Kernel::EqueueRef queue = Kernel::GetEqueue(eq);
    if (!queue) {
        return ErrorInvalidEventQueue;
    }
    Kernel::EqueueEvent event{};
    // The internal id becomes the ident that sceVideoOutGetEventId later translates, and
    // DeleteEvent removes by the same ident and filter. The two functions must keep using the same
    // pair.
    event.event.ident = static_cast<u64>(id);
    event.event.filter = OrbisKernelEvent::VideoOut;
    event.event.flags = OrbisKernelEvent::Add;
    event.event.udata = reinterpret_cast<u64>(udata);
    event.data = port;
    queue->AddEvent(event); // a second add updates udata
    // Listing comes after the queue has its entry, so the driver does not learn of a queue that
    // still lacks the event.
    if (id == OrbisVideoOutInternalEventId::Flip) {
        Driver()->ListFlipEvent(port, eq);
    } else {
        Driver()->ListVblankEvent(port, eq);
    }
    return 0;
}

// Undoes AddEvent in the same order: first the queue's entry, then the driver's listing. Once the
// handle and the queue are found the result is 0, whether or not the event had been added.
s32 DeleteEvent(s64 eq, s32 handle, OrbisVideoOutInternalEventId id) {
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        return ErrorInvalidHandle;
    }
    const Kernel::EqueueRef queue = Kernel::GetEqueue(eq);
    if (!queue) {
        return ErrorInvalidEventQueue;
    }
    queue->RemoveEvent(static_cast<u64>(id), OrbisKernelEvent::VideoOut);
    if (id == OrbisVideoOutInternalEventId::Flip) {
        Driver()->UnlistFlipEvent(port, eq);
    } else {
        Driver()->UnlistVblankEvent(port, eq);
    }
    return 0;
}

// The checks shared by the event accessors: 0, or the result code.
s32 CheckEvent(const OrbisKernelEvent* ev) {
    // Must come before the filter test, which reads through the guest's pointer. The filter then
    // keeps events of other sources from being decoded as display events.
    if (!Reachable(ev)) {
        return ErrorInvalidAddress;
    }
    if (ev->filter != OrbisKernelEvent::VideoOut) {
        return ErrorInvalidEvent;
    }
    return 0;
}

} // namespace

// Only bus type 0 with index 0 can be opened; the first argument is ignored. A missing driver
// gives ErrorResourceBusy, the same code as a failed open.
s32 PS4_SYSV_ABI sceVideoOutOpen(s32, s32 bus_type, s32 index, const void* param) {
    LOG_INFO(Lib_VideoOut, "called");
    if (bus_type != 0) {
        LOG_ERROR(Lib_VideoOut, "Unsupported bus type {}", bus_type);
        return ErrorInvalidValue;
    }
    if (index != 0) {
        LOG_ERROR(Lib_VideoOut, "Index != 0");
        return ErrorInvalidValue;
    }
    VideoOutDriver* driver = Driver();
    const s32 handle = driver != nullptr ? driver->Open(param) : ErrorResourceBusy;
    // Any negative result from the driver is folded into ErrorResourceBusy, so the guest does not
    // see the driver's own code.
    if (handle < 0) {
        LOG_ERROR(Lib_VideoOut, "All available handles are open");
        return ErrorResourceBusy;
    }
    return handle;
}

s32 PS4_SYSV_ABI sceVideoOutClose(s32 handle) {
    if (PortOf(handle) == nullptr) {
        return ErrorInvalidHandle;
    }
    Driver()->Close(handle);
    return 0;
}

void PS4_SYSV_ABI sceVideoOutSetBufferAttribute(BufferAttribute* attribute, PixelFormat format,
                                                u32 tiling_mode, u32 aspect_ratio, u32 width,
                                                u32 height, u32 pitch_in_pixel) {
    LOG_INFO(Lib_VideoOut,
             "pixelFormat = {}, tilingMode = {}, aspectRatio = {}, width = {}, height = {}, "
             "pitchInPixel = {}",
             GetPixelFormatString(format), tiling_mode, aspect_ratio, width, height,
             pitch_in_pixel);
    // The function returns nothing, so a bad pointer can only be logged; the record is then left
    // untouched.
    if (!Reachable(attribute)) {
        LOG_ERROR(Lib_VideoOut, "Attribute is not writable");
        return;
    }
    *attribute = {};
    // The whole record was reset just before, so fields without an argument here hold their
    // defaults and not whatever the guest's memory contained.
    attribute->pixel_format = format;
    attribute->tiling_mode = static_cast<TilingMode>(tiling_mode);
    attribute->aspect_ratio = static_cast<s32>(aspect_ratio);
    attribute->width = width;
    attribute->height = height;
    attribute->pitch_in_pixel = pitch_in_pixel;
}

s32 PS4_SYSV_ABI sceVideoOutRegisterBuffers(s32 handle, s32 start_index,
                                            const void* const* addresses, s32 buffer_num,
                                            const BufferAttribute* attribute) {
    // The address array is read only for counts the driver accepts (at most 16).
    const u64 entries = static_cast<u32>(buffer_num) <= 16 ? static_cast<u32>(buffer_num) : 0;
    // A count outside 0 to 16 makes entries 0: -1 becomes 4294967295 as unsigned, so the array is
    // not probed with a huge length. The original buffer_num still goes to the driver, which
    // judges the count. A null array is refused whatever the count.
    if (addresses == nullptr || !Reachable(attribute) ||
        (entries != 0 && !Reachable(addresses, entries))) {
        LOG_ERROR(Lib_VideoOut, "Addresses are null");
        return ErrorInvalidAddress;
    }
    VideoOutPort* port = OpenPortOf(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid handle = {}", handle);
        return ErrorInvalidHandle;
    }
    return Driver()->RegisterBuffers(port, start_index, addresses, buffer_num, attribute);
}

s32 PS4_SYSV_ABI sceVideoOutUnregisterBuffers(s32 handle, s32 attribute_index) {
    VideoOutPort* port = OpenPortOf(handle);
    if (port == nullptr) {
        return ErrorInvalidHandle;
    }
    return Driver()->UnregisterBuffers(port, attribute_index);
}

// The handle is checked before the attribute here, the reverse of sceVideoOutRegisterBuffers, so a
// call with both wrong gets ErrorInvalidHandle.
s32 PS4_SYSV_ABI sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attribute_index,
                                                        const BufferAttribute* attribute) {
    VideoOutPort* port = OpenPortOf(handle);
    if (port == nullptr) {
        return ErrorInvalidHandle;
    }
    if (!Reachable(attribute)) {
        return ErrorInvalidAddress;
    }
    return Driver()->ChangeBufferAttribute(port, attribute_index, attribute);
}

s32 PS4_SYSV_ABI sceVideoOutSubmitFlip(s32 handle, s32 index, s32 flip_mode, s64 flip_arg) {
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid handle = {}", handle);
        return ErrorInvalidHandle;
    }
    // Modes other than 1 are logged but not refused, and the mode is not passed on to the driver:
    // the flip is queued the same way for each.
    if (flip_mode != 1) {
        // Modes 2 and 3 each have a flag and are reported once. Any other mode, such as 4, gets a
        // null pointer and is logged on each call.
        std::atomic<bool>* once = flip_mode == 2   ? &mode_two_reported
                                  : flip_mode == 3 ? &mode_three_reported
                                                   : nullptr;
        if (once == nullptr || !once->exchange(true)) {
            LOG_WARNING(Lib_VideoOut, "flipmode = {}", flip_mode);
        }
    }
    // Indices 0 to 15 name buffer slots. -1 is let through as well, skips the slot test below and
    // reaches the driver unchanged.
    if (index < -1 || index > 15) {
        LOG_ERROR(Lib_VideoOut, "Invalid bufferIndex = {}", index);
        return ErrorInvalidIndex;
    }
    // A negative group_index marks a slot with no registered buffer. The range test above must
    // come first, since the index goes straight into buffer_slots. The lock ends with this block
    // and is not held during SubmitFlip.
    if (index != -1) {
        std::scoped_lock lock{port->port_mutex};
        if (port->buffer_slots[index].group_index < 0) {
            LOG_ERROR(Lib_VideoOut, "Slot in bufferIndex = {} is not registered", index);
            return ErrorInvalidIndex;
        }
    }
    LOG_DEBUG(Lib_VideoOut, "bufferIndex = {}, flipMode = {}, flipArg = {}", index, flip_mode,
              flip_arg);
    // The last argument tells the two paths apart: false for a direct flip, true for one submitted
    // from the interrupt handler below.
    if (!Driver()->SubmitFlip(port, index, flip_arg, false)) {
        LOG_ERROR(Lib_VideoOut, "Flip queue is full");
        return ErrorFlipQueueFull;
    }
    return 0;
}

// Queues nothing itself: it registers a one-time handler for the GfxFlip interrupt, and that
// handler submits the flip. The 0 returned therefore means the handler was registered, not that
// the flip was accepted.
s32 PS4_SYSV_ABI sceVideoOutSubmitEopFlip(s32 handle, u32 buf_id, u32, s64 flip_arg, void**) {
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        return ErrorInvalidHandle;
    }
    // The index is unsigned here, so a guest's -1 arrives as 4294967295 and is refused, whereas
    // sceVideoOutSubmitFlip accepts -1.
    if (buf_id >= 16) {
        LOG_ERROR(Lib_VideoOut, "Invalid bufferIndex = {}", buf_id);
        return ErrorInvalidIndex;
    }
    // The handler captures by value, so it does not depend on this call's stack frame. The port is
    // captured as a pointer, so the port itself must still exist when the interrupt fires.
    Common::Singleton<Platform::IrqController>::Instance()->RegisterOnce(
        Platform::InterruptId::GfxFlip, [port, buf_id, flip_arg](Platform::InterruptId irq) {
            ASSERT_MSG(irq == Platform::InterruptId::GfxFlip, "An unexpected IRQ occured");
            // The label is the game's memory as much as the flip patch's. A flip that vanished
            // would leave the game waiting for its event for good: one that finds another value
            // is reported (once) and shown all the same.
            u64 label = 0;
            {
                // The label is copied under vo_mutex and the lock is dropped at once, so neither
                // the logging nor the submission below runs with it held.
                std::scoped_lock lock{port->vo_mutex};
                label = port->buffer_labels[buf_id];
            }
            // The order of the two tests matters: the flag is only exchanged when the label is
            // wrong, so a correct label does not use up the single report.
            if (label != 1 && !out_of_order_reported.exchange(true)) {
                LOG_ERROR(Lib_VideoOut,
                          "Out of order flip IRQ: the label of buffer {} reads {:#x}, not 1; the "
                          "flip is shown all the same (reported once)",
                          buf_id, label);
            }
            // The driver is looked up again when the interrupt fires and may be null by then, as
            // RegisterLib has it destroyed at process end. A failure can only be logged, since the
            // guest's call does not carry this result.
            VideoOutDriver* driver = Driver();
            if (driver == nullptr ||
                !driver->SubmitFlip(port, static_cast<s32>(buf_id), flip_arg, true)) {
                LOG_ERROR(Lib_VideoOut, "EOP flip submission failed");
            }
        });
    return 0;
}

// Hands out the address of the port's own label array, not a copy, so what the guest writes there
// is what the flip interrupt handler reads. Success returns 16, the number of labels, and not 0.
s32 PS4_SYSV_ABI sceVideoOutGetBufferLabelAddress(s32 handle, uintptr_t* label_addr) {
    if (!Reachable(label_addr)) {
        return ErrorInvalidAddress;
    }
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        return ErrorInvalidHandle;
    }
    *label_addr = reinterpret_cast<uintptr_t>(port->buffer_labels.data());
    return 16;
}

// Returns the number of waiting flips, not a yes or no: with two pending the guest reads 2.
s32 PS4_SYSV_ABI sceVideoOutIsFlipPending(s32 handle) {
    LOG_TRACE(Lib_VideoOut, "called");
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        return ErrorInvalidHandle;
    }
    std::scoped_lock lock{port->port_mutex};
    return port->flip_status.flip_pending_num;
}

s32 PS4_SYSV_ABI sceVideoOutSetFlipRate(s32 handle, s32 rate) {
    LOG_TRACE(Lib_VideoOut, "called");
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        return ErrorInvalidHandle;
    }
    // Rate 0 allows a flip on each vblank and rate 1 on every second one. A rate of -1 would make
    // that period 0 vblanks, so negative values are refused.
    if (rate < 0) {
        return ErrorInvalidValue; // the pacing takes one flip every rate + 1 vblanks
    }
    std::scoped_lock lock{port->port_mutex};
    port->flip_rate = rate;
    return 0;
}

s32 PS4_SYSV_ABI sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status) {
    if (!Reachable(status)) {
        LOG_ERROR(Lib_VideoOut, "Flip status is null");
        return ErrorInvalidAddress;
    }
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid port handle = {}", handle);
        return ErrorInvalidHandle;
    }
    {
        // The record is copied whole under port_mutex, so its fields belong to the same moment.
        // The trace below reads the guest's copy and needs no lock.
        std::scoped_lock lock{port->port_mutex};
        *status = port->flip_status;
    }
    LOG_TRACE(Lib_VideoOut,
              "count = {}, processTime = {}, tsc = {}, submitTsc = {}, flipArg = {}, "
              "gcQueueNum = {}, flipPendingNum = {}, currentBuffer = {}",
              status->count, status->process_time, status->tsc, status->submit_tsc,
              status->flip_arg, status->gc_queue_num, status->flip_pending_num,
              status->current_buffer);
    return 0;
}

s32 PS4_SYSV_ABI sceVideoOutGetVblankStatus(s32 handle, SceVideoOutVblankStatus* status) {
    if (!Reachable(status)) {
        return ErrorInvalidAddress;
    }
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid port handle = {}", handle);
        return ErrorInvalidHandle;
    }
    // Vblank state is guarded by vo_mutex, not by the port_mutex that guards the flip status.
    // sceVideoOutWaitVblank relies on the same lock.
    std::scoped_lock lock{port->vo_mutex};
    *status = port->vblank_status;
    return 0;
}

s32 PS4_SYSV_ABI sceVideoOutGetResolutionStatus(s32 handle, SceVideoOutResolutionStatus* status) {
    LOG_INFO(Lib_VideoOut, "called");
    VideoOutPort* port = OpenPortOf(handle);
    if (port == nullptr) {
        return ErrorInvalidHandle;
    }
    // Only the 44 bytes that are copied have to be reachable. This length and the one in the
    // memcpy must stay equal.
    if (!Kernel::GuestRangeReadable(status, 44)) {
        return ErrorInvalidAddress;
    }
    std::memcpy(status, &port->resolution, 44); // the fields, not the padding
    return 0;
}

// Blocks until the vblank count differs from its value on entry: called at count 100, it returns
// once the count has moved on, normally at 101. There is no timeout, so it depends on vblanks
// still being counted.
s32 PS4_SYSV_ABI sceVideoOutWaitVblank(s32 handle) {
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        return ErrorInvalidHandle;
    }
    std::unique_lock lock{port->vo_mutex};
    const u64 count = port->vblank_status.count;
    // The predicate compares counts, so a spurious wakeup goes back to waiting. The lock is held
    // from reading the count until the wait releases it, so a change made under vo_mutex cannot
    // slip in between.
    port->vblank_cv.wait(lock, [&] { return port->vblank_status.count != count; });
    return 0;
}

s32 PS4_SYSV_ABI sceVideoOutAddFlipEvent(s64 eq, s32 handle, void* udata) {
    return AddEvent(eq, handle, udata, OrbisVideoOutInternalEventId::Flip);
}

s32 PS4_SYSV_ABI sceVideoOutAddVblankEvent(s64 eq, s32 handle, void* udata) {
    return AddEvent(eq, handle, udata, OrbisVideoOutInternalEventId::Vblank);
}

s32 PS4_SYSV_ABI sceVideoOutDeleteFlipEvent(s64 eq, s32 handle) {
    return DeleteEvent(eq, handle, OrbisVideoOutInternalEventId::Flip);
}

s32 PS4_SYSV_ABI sceVideoOutDeleteVblankEvent(s64 eq, s32 handle) {
    return DeleteEvent(eq, handle, OrbisVideoOutInternalEventId::Vblank);
}

// Turns the internal event id into the number the guest expects. The event's own error codes come
// back through the same return value.
s32 PS4_SYSV_ABI sceVideoOutGetEventId(const OrbisKernelEvent* ev) {
    if (const s32 result = CheckEvent(ev); result != 0) {
        return result;
    }
    // Only the low 16 bits of ident select the case: 0x10006 is treated as 6 and gives 0. The
    // mapping is not one to one, as 7 and 99 both give 1, so it cannot be reversed.
    switch (static_cast<u16>(ev->ident)) {
    case 6:
        return 0;
    case 7:
        return 1;
    case 81:
        return 8;
    case 88:
        return 12;
    case 89:
        return 2;
    case 99:
        return 1;
    default:
        return ErrorInvalidEvent;
    }
}

// The low 16 bits of the event's data are dropped and the rest is the result: 0x50003 gives 5. On
// an error the guest's output is left unwritten.
s32 PS4_SYSV_ABI sceVideoOutGetEventData(const OrbisKernelEvent* ev, s64* data) {
    if (!Reachable(data)) {
        return ErrorInvalidAddress;
    }
    if (const s32 result = CheckEvent(ev); result != 0) {
        return result;
    }
    *data = static_cast<s64>(ev->data >> 16);
    return 0;
}

s32 PS4_SYSV_ABI sceVideoOutGetEventCount(const OrbisKernelEvent* ev) {
    if (const s32 result = CheckEvent(ev); result != 0) {
        return result;
    }
    // The triggers since the last delivery, as the event's data counts them.
    return static_cast<s32>(Kernel::OrbisVideoOutEventData::Count(ev->data));
}

s32 PS4_SYSV_ABI sceVideoOutGetDeviceCapabilityInfo(s32, SceVideoOutDeviceCapabilityInfo* info) {
    if (!Reachable(info)) {
        return ErrorInvalidAddress;
    }
    // Cleared before the driver is looked up, so the early return below still leaves a valid
    // answer: no capabilities.
    info->capability = 0;
    VideoOutDriver* driver = Driver();
    if (driver == nullptr) {
        return 0;
    }
    const PresenterSeam seam = driver->Presenter();
    // HDR is offered only if both the presenter and the title support it. The callback is
    // optional, and its null test must stay in front of the call.
    if (seam.is_hdr_supported != nullptr && seam.is_hdr_supported(seam.context) &&
        TitleSupportsHdr()) {
        info->capability |= ORBIS_VIDEO_OUT_DEVICE_CAPABILITY_BT2020_PQ;
    }
    return 0;
}

s32 PS4_SYSV_ABI sceVideoOutColorSettingsSetGamma(SceVideoOutColorSettings* settings,
                                                  float gamma) {
    // Written as a negated range so that NaN is refused: comparisons with NaN are false, and the
    // negation turns that into an error. Testing for below 0.1 or above 2.0 would let NaN pass.
    // The value is only stored here; sceVideoOutAdjustColor applies it.
    if (!(gamma >= 0.1f && gamma <= 2.0f)) {
        return ErrorInvalidValue;
    }
    if (!Reachable(settings)) {
        return ErrorInvalidAddress;
    }
    settings->gamma = gamma;
    return 0;
}

s32 PS4_SYSV_ABI sceVideoOutAdjustColor(s32 handle, const SceVideoOutColorSettings* settings) {
    if (!Reachable(settings)) {
        return ErrorInvalidAddress;
    }
    if (PortOf(handle) == nullptr) {
        return ErrorInvalidHandle;
    }
    // The gamma is read once into a local, so the value checked is the value used even if the
    // guest changes its record meanwhile. It is checked again because the guest can fill the
    // record without sceVideoOutColorSettingsSetGamma.
    const float gamma = settings->gamma;
    if (!(gamma >= 0.1f && gamma <= 2.0f)) {
        return ErrorInvalidValue;
    }
    const PresenterSeam seam = Driver()->Presenter();
    // Without a gamma callback the setting has no effect, and the guest still gets 0.
    if (seam.set_gamma != nullptr) {
        seam.set_gamma(seam.context, gamma);
    }
    return 0;
}

void PS4_SYSV_ABI sceVideoOutModeSetAny_(Mode* mode, u32 size) {
    // The record is 32 bytes: a larger size would write past it.
    const u32 written = std::min<u32>(size, sizeof(Mode));
    // Fewer than 4 bytes could not even hold the size value, so such a record is refused before
    // anything is written.
    if (written < sizeof(u32) || !Kernel::GuestRangeReadable(mode, written)) {
        LOG_ERROR(Lib_VideoOut, "Mode record of {} bytes is not writable", size);
        return;
    }
    // The fill comes first because it would otherwise overwrite the size. With a size of 64, 32
    // bytes are set to 0xFF and the size field then records 64, the guest's own figure and not the
    // clamped one.
    std::memset(mode, 0xFF, written);
    mode->size = size;
}

s32 PS4_SYSV_ABI sceVideoOutConfigureOutputMode_(s32 handle, u32 reserved, const Mode* mode,
                                                 const void*, u32, u32) {
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        return ErrorInvalidHandle;
    }
    if (reserved != 0) {
        return ErrorInvalidValue;
    }
    if (!Reachable(mode)) {
        return ErrorInvalidAddress;
    }
    // 0xFF, the byte sceVideoOutModeSetAny_ fills records with, switches the port out of HDR.
    if (mode->colorimetry == 0xFF) {
        port->is_hdr = false;
        return 0;
    }
    // 12 is the request for HDR output. A title without HDR support still gets 0, but is_hdr stays
    // as it was. Other values end in ErrorInvalidValue without touching the port.
    if (mode->colorimetry == 12) {
        if (TitleSupportsHdr()) {
            port->is_hdr = true;
        }
        return 0;
    }
    return ErrorInvalidValue;
}

// The margins are logged and not kept; returning 0 lets the title carry on.
s32 PS4_SYSV_ABI sceVideoOutSetWindowModeMargins(s32, s32 top, s32 bottom) {
    LOG_ERROR(Lib_VideoOut, "(STUBBED) called top = {}, bottom = {}", top, bottom);
    return 0;
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // Static locals, so the settings are read on the first call only. A later call resets the
    // driver with the same size, even if the settings have changed since.
    static const long width = EmulatorSettingsImpl::Number("VARDENNE_INTERNAL_WIDTH", 1920);
    static const long height = EmulatorSettingsImpl::Number("VARDENNE_INTERNAL_HEIGHT", 1080);
    // Must come before the presenter is connected, since that step dereferences Driver(). Each
    // call makes a reset, so the presenter has to be connected again each time.
    ResetDriver(static_cast<u32>(width), static_cast<u32>(height));
    if (ConnectPresenter != nullptr) {
        ConnectPresenter(*Driver());
    }
    // At process end the driver goes first, while the processor it posts to still runs.
    static std::once_flag teardown;
    // RegisterLib may run more than once, but the exit handler must be registered once. Exit
    // handlers run in reverse order of registration, so static objects finished before this point
    // are destroyed after the driver.
    std::call_once(teardown, [] { std::atexit([] { DestroyDriver(); }); });
// Pairs an id with the function's address as a plain integer. The cast drops the signature, so the
// compiler cannot check it against what the guest calls: unused parameters in the functions above
// must stay in place.
#define VO_ROW(nid, function) {nid, reinterpret_cast<u64>(&function)}
    // An id may share its handler with another: the resolution status, the vblank status and the
    // add-vblank-event functions each appear under two ids. A new guest function needs a row here
    // to be reachable by the guest.
    static const struct {
        const char* nid;
        u64 handler;
    } rows[] = {
        VO_ROW("SbU3dwp80lQ", sceVideoOutGetFlipStatus),
        VO_ROW("U46NwOiJpys", sceVideoOutSubmitFlip),
        VO_ROW("w3BY+tAEiQY", sceVideoOutRegisterBuffers),
        VO_ROW("HXzjK9yI30k", sceVideoOutAddFlipEvent),
        VO_ROW("Xru92wHJRmg", sceVideoOutAddVblankEvent),
        VO_ROW("CBiu4mCE1DA", sceVideoOutSetFlipRate),
        VO_ROW("i6-sR91Wt-4", sceVideoOutSetBufferAttribute),
        VO_ROW("6kPnj51T62Y", sceVideoOutGetResolutionStatus),
        VO_ROW("8XGijEoThE0", sceVideoOutGetResolutionStatus),
        VO_ROW("Ek+VR4lcJQI", sceVideoOutAddVblankEvent),
        VO_ROW("Up36PTk687E", sceVideoOutOpen),
        VO_ROW("zgXifHT9ErY", sceVideoOutIsFlipPending),
        VO_ROW("N5KDtkIjjJ4", sceVideoOutUnregisterBuffers),
        VO_ROW("OcQybQejHEY", sceVideoOutGetBufferLabelAddress),
        VO_ROW("uquVH4-Du78", sceVideoOutClose),
        VO_ROW("1FZBKy8HeNU", sceVideoOutGetVblankStatus),
        VO_ROW("d1AjT2uZJn0", sceVideoOutGetVblankStatus),
        VO_ROW("kGVLc3htQE8", sceVideoOutGetDeviceCapabilityInfo),
        VO_ROW("j6RaAUlaLv0", sceVideoOutWaitVblank),
        VO_ROW("U2JJtSqNKZI", sceVideoOutGetEventId),
        VO_ROW("rWUTcKdkUzQ", sceVideoOutGetEventData),
        VO_ROW("Mt4QHHkxkOc", sceVideoOutGetEventCount),
        VO_ROW("DYhhWbJSeRg", sceVideoOutColorSettingsSetGamma),
        VO_ROW("pv9CI5VC+R0", sceVideoOutAdjustColor),
        VO_ROW("-Ozn0F1AFRg", sceVideoOutDeleteFlipEvent),
        VO_ROW("oNOQn3knW6s", sceVideoOutDeleteVblankEvent),
        VO_ROW("pjkDsgxli6c", sceVideoOutModeSetAny_),
        VO_ROW("N1bEoJ4SRw4", sceVideoOutConfigureOutputMode_),
        VO_ROW("MTxxrOCeSig", sceVideoOutSetWindowModeMargins),
        VO_ROW("IOdgHlCGU-k", sceVideoOutSubmitChangeBufferAttribute),
    };
#undef VO_ROW
    // The same name serves as both name arguments for each row, and the ids are passed on exactly
    // as written in the table.
    for (const auto& row : rows) {
        sym->AddSymbol(row.nid, "libSceVideoOut", "libSceVideoOut",
                       Core::Loader::SymbolType::Function, row.handler);
    }
}

} // namespace Libraries::VideoOut
