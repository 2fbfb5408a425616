/*
 * Keeps the state of the single display port and carries flips from the game to the request queue.
 * SubmitFlip counts a flip as pending, and SubmitFlipInternal, run directly or as a GPU command,
 * has the presenter prepare a frame and queues a request for TakeRequest. Slots, groups, flip
 * status and the flip list are changed under port_mutex; labels, vblank status and the vblank list
 * under vo_mutex; the request queue under the driver's own mutex. Where locks nest, the driver's
 * mutex is taken first. Presenter functions are called through a copied table with none of these
 * locks held.
 */
#include "core/libraries/videoout/video_out_driver.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "common/log.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/equeue.h"
#include "shim/kernel_service.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"

namespace Libraries::VideoOut {

namespace {

// Null before the first ResetDriver and after DestroyDriver, so users of Driver() must allow for
// null.
std::unique_ptr<VideoOutDriver> driver;

// Removes the port's entries from every listed queue that still exists.
void RemoveListedEvents(const std::vector<s64>& queues, OrbisVideoOutInternalEventId id) {
    // Close passes lists it has already taken out of the port, so no port or driver lock is held
    // while a queue's own code runs.
    for (const s64 handle : queues) {
        if (const auto queue = Kernel::GetEqueue(handle)) {
            queue->RemoveEvent(static_cast<u64>(id), Kernel::OrbisKernelEvent::VideoOut);
        }
    }
}

// A deleted queue leaves the port's lists.
void OnEqueueDeleted(Kernel::EqueueInternal* queue) {
    // The hook is a plain function that can run when no driver exists, so the driver is looked up
    // on each call.
    VideoOutDriver* current = Driver();
    if (current == nullptr) {
        return;
    }
    VideoOutPort* port = current->GetPort(1);
    const s64 handle = queue->Handle();
    const auto drop = [handle](std::vector<s64>& list) {
        std::erase_if(list, [handle](s64 listed) {
            // Only the low 32 bits count: a listed 0x100000005 matches handle 5. Several entries
            // can match one queue, and erase_if drops them all.
            return static_cast<s32>(listed) == static_cast<s32>(handle);
        });
    };
    {
        // Each list has its own lock. This one is released before vo_mutex is taken, so the two
        // are not held together.
        std::scoped_lock lock{port->port_mutex};
        drop(port->flip_events);
    }
    std::scoped_lock lock{port->vo_mutex};
    drop(port->vblank_events);
}

// Returns 0 or the code of the first failed test. Registration and attribute change share it, so a
// change can't bring in an attribute that registration would refuse.
s32 CheckAttribute(const BufferAttribute& attribute) {
    if (attribute.reserved0 != 0 || attribute.reserved1 != 0) {
        LOG_ERROR(Lib_VideoOut, "Invalid reserved members");
        return ErrorInvalidValue;
    }
    if (attribute.aspect_ratio != 0) {
        LOG_ERROR(Lib_VideoOut, "Invalid aspect ratio = {}", attribute.aspect_ratio);
        return ErrorInvalidAspectRatio;
    }
    // Equal values pass: width 1920 is accepted with pitch 1920 or 2048 but refused with 1900.
    if (attribute.pitch_in_pixel < attribute.width) {
        LOG_ERROR(Lib_VideoOut, "Buffer width {} is larger than pitch {}", attribute.width,
                  attribute.pitch_in_pixel);
        return ErrorInvalidPitch;
    }
    // The unsigned cast leaves just 0 and 1 as accepted values; a negative one would become huge
    // and fail.
    if (static_cast<u32>(attribute.tiling_mode) >= 2) {
        LOG_ERROR(Lib_VideoOut, "Invalid tilingMode = {}",
                  static_cast<u32>(attribute.tiling_mode));
        return ErrorInvalidTilingMode;
    }
    // The presenter has no view for the other formats.
    if (!IsDisplayablePixelFormat(attribute.pixel_format)) {
        LOG_ERROR(Lib_VideoOut, "Invalid pixelFormat = {:#x}",
                  static_cast<u32>(attribute.pixel_format));
        return ErrorInvalidValue;
    }
    return 0;
}

} // namespace

// A16R16G16B16Float has a name in GetPixelFormatString but lands in the default here, so its
// buffers can't be registered.
bool IsDisplayablePixelFormat(PixelFormat format) {
    switch (format) {
    case PixelFormat::A8R8G8B8Srgb:
    case PixelFormat::A8B8G8R8Srgb:
    case PixelFormat::A2R10G10B10:
    case PixelFormat::A2R10G10B10Srgb:
    case PixelFormat::A2R10G10B10Bt2020Pq:
        return true;
    default:
        return false;
    }
}

std::string GetPixelFormatString(PixelFormat format) {
    switch (format) {
    case PixelFormat::Unknown:
        return "Unknown";
    case PixelFormat::A8R8G8B8Srgb:
        return "A8R8G8B8Srgb";
    case PixelFormat::A8B8G8R8Srgb:
        return "A8B8G8R8Srgb";
    case PixelFormat::A2R10G10B10:
        return "A2R10G10B10";
    case PixelFormat::A2R10G10B10Srgb:
        return "A2R10G10B10Srgb";
    case PixelFormat::A2R10G10B10Bt2020Pq:
        return "A2R10G10B10Bt2020Pq";
    case PixelFormat::A16R16G16B16Float:
        return "A16R16G16B16Float";
    }
    // The game supplies the number, so it may match no enumerator; 0x1234 would be printed as
    // "0x1234".
    return fmt::format("{:#x}", static_cast<u32>(format));
}

// The predicate runs with vo_mutex held and must not lock it again. It is tested before sleeping,
// so a condition that already holds returns at once; on timeout the result is its final value.
bool VideoOutPort::WaitVoLabel(const std::function<bool()>& predicate,
                               std::chrono::microseconds timeout) {
    std::unique_lock lock{vo_mutex};
    return vo_cv.wait_for(lock, timeout, predicate);
}

void VideoOutPort::SignalVoLabel() {
    // A waiter holds this mutex from testing its predicate until it sleeps. Taking it here keeps
    // the signal from falling into that gap and being lost.
    std::scoped_lock lock{vo_mutex};
    vo_cv.notify_one();
}

// Takes no lock itself. RegisterBuffers calls it under port_mutex and keeps the lock until the
// group is marked occupied, so two registrations can't get the same group.
s32 VideoOutPort::FindFreeGroup() const {
    for (s32 i = 0; i < static_cast<s32>(groups.size()); ++i) {
        if (!groups[i].is_occupied) {
            return i;
        }
    }
    return -1;
}

VideoOutDriver::VideoOutDriver(u32 width, u32 height, Options options)
    : clock{options.clock != nullptr ? options.clock : &SteadyPacingClock()} {
    for (VideoOutBuffer& slot : main_port.buffer_slots) {
        // Zero would name the first group, so a free slot has to be marked with -1 explicitly.
        slot.group_index = -1;
    }
    main_port.flip_status.flip_arg = -1;
    main_port.flip_status.current_buffer = -1;
    main_port.resolution.full_width = static_cast<s32>(width);
    main_port.resolution.full_height = static_cast<s32>(height);
    main_port.resolution.pane_width = static_cast<s32>(width);
    main_port.resolution.pane_height = static_cast<s32>(height);
    main_port.resolution.refresh_rate = 3; // 59.94 Hz
    main_port.resolution.screen_size_in_inch = 50.0f;
    Kernel::AddEqueueDeletionHook(&OnEqueueDeleted);
    const char* present_thread_env = std::getenv("VARDENNE_PRESENT_THREAD");
    // Only the first character matters: the worker is on when the variable is unset or starts with
    // anything but '0'.
    separate_swap = present_thread_env == nullptr || present_thread_env[0] != '0';
    if (separate_swap) {
        // The threads start after the port's fields and separate_swap are set, because they may
        // read them at once.
        swap_thread = std::jthread{[this](std::stop_token stop) { SwapThread(stop); }};
    }
    if (options.start_pacing_thread) {
        present_thread = std::jthread{[this](std::stop_token stop) { PresentThread(stop); }};
    }
}

VideoOutDriver::~VideoOutDriver() {
    // The GPU side holds a raw pointer to main_port from Open. It is cleared here, before the
    // members are destroyed.
    if (AmdGpu::Liverpool* liverpool = GnmDriver::GetLiverpool()) {
        liverpool->SetVoPort(nullptr);
    }
}

s32 VideoOutDriver::Open(const void*) {
    std::scoped_lock lock{mutex};
    // There is one port, so a second open fails until Close has run.
    if (main_port.is_open) {
        return ErrorResourceBusy;
    }
    main_port.is_open = true;
    if (AmdGpu::Liverpool* liverpool = GnmDriver::GetLiverpool()) {
        liverpool->SetVoPort(&main_port);
    }
    // The one handle that GetPort accepts.
    return 1;
}

// The handle is ignored because there is just one port. State is reset under the locks, and the
// event queues are dealt with after the locks are released.
void VideoOutDriver::Close(s32) {
    std::vector<s64> flip_queues;
    std::vector<s64> vblank_queues;
    {
        std::scoped_lock lock{mutex};
        VideoOutPort& port = main_port;
        {
            std::scoped_lock port_lock{port.port_mutex};
            port.is_open = false;
            port.flip_rate = 0;
            port.prev_index = -1;
            port.flip_status = {};
            // The reset above leaves zeros, and 0 is a valid buffer index, so "no buffer" must be
            // written as -1.
            port.flip_status.flip_arg = -1;
            port.flip_status.current_buffer = -1;
            port.groups = {};
            for (VideoOutBuffer& slot : port.buffer_slots) {
                slot = {-1, 0, 0};
            }
            // Swapping empties the port's list and keeps the handles for the removal below.
            flip_queues.swap(port.flip_events);
        }
        std::scoped_lock vo_lock{port.vo_mutex};
        port.vblank_status = {};
        port.buffer_labels = {};
        vblank_queues.swap(port.vblank_events);
        // The labels have just become 0, so threads waiting on them must test their predicates
        // again.
        port.vo_cv.notify_all();
    }
    RemoveListedEvents(flip_queues, OrbisVideoOutInternalEventId::Flip);
    RemoveListedEvents(vblank_queues, OrbisVideoOutInternalEventId::Vblank);
}

// The pointer is to a member of the driver and is valid only as long as the driver. It is returned
// whether or not the port is open.
VideoOutPort* VideoOutDriver::GetPort(s32 handle) {
    return handle == 1 ? &main_port : nullptr;
}

// Returns the group number, or a negative error. All tests come before the first write, so a
// refused call leaves the port unchanged; their order decides which error wins, with a lack of
// free groups reported before a bad range.
s32 VideoOutDriver::RegisterBuffers(VideoOutPort* port, s32 start_index,
                                    const void* const* addresses, s32 buffer_num,
                                    const BufferAttribute* attribute) {
    s32 group = -1;
    std::vector<std::pair<s32, VAddr>> registered;
    {
        std::scoped_lock lock{port->port_mutex};
        group = port->FindFreeGroup();
        if (group < 0) {
            return ErrorNoEmptySlot;
        }
        const u32 start = static_cast<u32>(start_index);
        const u32 count = static_cast<u32>(buffer_num);
        // The casts turn negative values into huge ones, which fail. Testing each value first
        // keeps the sum from wrapping: 4294967295 + 2 would be 1. Start 14 with count 2 fits
        // exactly, count 3 gives 17 and is refused.
        if (count > 16 || start > 16 || start + count > 16) {
            LOG_ERROR(Lib_VideoOut,
                      "Attempted to register too many buffers startIndex = {}, bufferNum = {}",
                      start_index, buffer_num);
            return ErrorInvalidValue;
        }
        for (u32 slot = start; slot < start + count; ++slot) {
            if (port->buffer_slots[slot].group_index != -1) {
                return ErrorSlotOccupied;
            }
        }
        if (const s32 result = CheckAttribute(*attribute); result != 0) {
            return result;
        }
        LOG_INFO(Lib_VideoOut,
                 "startIndex = {}, bufferNum = {}, pixelFormat = {}, aspectRatio = {}, "
                 "tilingMode = {}, width = {}, height = {}, pitchInPixel = {}, option = {:#x}",
                 start_index, buffer_num, GetPixelFormatString(attribute->pixel_format),
                 attribute->aspect_ratio, static_cast<u32>(attribute->tiling_mode),
                 attribute->width, attribute->height, attribute->pitch_in_pixel,
                 attribute->option);
        port->groups[group].attrib = *attribute;
        port->groups[group].is_occupied = true;
        for (u32 i = 0; i < count; ++i) {
            const u32 slot = start + i;
            const auto address = reinterpret_cast<VAddr>(addresses[i]);
            // Addresses count from 0 and slots from start: with start 4, addresses[0] goes to slot
            // 4.
            port->buffer_slots[slot] = {group, address, 0};
            registered.emplace_back(static_cast<s32>(slot), address);
        }
    }
    // The presenter is called after port_mutex is released, so it gets a copy of the group and the
    // collected addresses instead of reading the port.
    const PresenterSeam seam = Presenter();
    const BufferAttributeGroup group_copy{true, *attribute};
    for (const auto& [slot, address] : registered) {
        Vulkan::FrameCapture::AddDisplayBuffer(address);
        {
            std::scoped_lock lock{port->vo_mutex};
            // A newly registered buffer starts with label 0, whatever an earlier buffer left in
            // the slot. Waiters are woken because their condition may now hold.
            port->buffer_labels[slot] = 0;
            port->vo_cv.notify_all();
        }
        if (seam.register_surface != nullptr) {
            seam.register_surface(seam.context, group_copy, address);
        }
        LOG_INFO(Lib_VideoOut, "buffers[{}] = {:#x}", slot, address);
    }
    return group;
}

s32 VideoOutDriver::UnregisterBuffers(VideoOutPort* port, s32 attribute_index) {
    std::scoped_lock lock{port->port_mutex};
    const u32 index = static_cast<u32>(attribute_index);
    // An index of -1 becomes 4294967295 after the cast and fails the range test, so the array is
    // not read with it.
    if (index > 3 || !port->groups[index].is_occupied) {
        LOG_ERROR(Lib_VideoOut, "Invalid attribute index {}", attribute_index);
        return ErrorInvalidValue;
    }
    port->groups[index].is_occupied = false;
    for (VideoOutBuffer& slot : port->buffer_slots) {
        if (slot.group_index == attribute_index) {
            // The address stays in the slot but no longer counts, since a slot is judged by its
            // group_index. A flip already admitted for it is shown blank.
            slot.group_index = -1;
        }
    }
    return 0;
}

s32 VideoOutDriver::ChangeBufferAttribute(VideoOutPort* port, s32 attribute_index,
                                          const BufferAttribute* attribute) {
    std::scoped_lock lock{port->port_mutex};
    const u32 index = static_cast<u32>(attribute_index);
    if (index > 3 || !port->groups[index].is_occupied) {
        LOG_ERROR(Lib_VideoOut, "Invalid attribute index {}", attribute_index);
        return ErrorInvalidValue;
    }
    if (const s32 result = CheckAttribute(*attribute); result != 0) {
        return result;
    }
    LOG_INFO(Lib_VideoOut,
             "attributeIndex = {}, pixelFormat = {}, aspectRatio = {}, tilingMode = {}, "
             "width = {}, height = {}, pitchInPixel = {}, option = {:#x}",
             attribute_index, GetPixelFormatString(attribute->pixel_format),
             attribute->aspect_ratio, static_cast<u32>(attribute->tiling_mode), attribute->width,
             attribute->height, attribute->pitch_in_pixel, attribute->option);
    // Slots refer to the group by number, so this reaches all its buffers at once. Flips whose
    // frame is already prepared keep the old attribute; those still waiting behind GPU work get
    // the new one.
    port->groups[index].attrib = *attribute;
    return 0;
}

// The index must be -1 or 0 to 15, since it is later used on the slot array without a range test.
// False means the queue was full and nothing was counted.
bool VideoOutDriver::SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool is_eop) {
    {
        std::scoped_lock lock{port->port_mutex};
        // With 16 flips pending one more is admitted, making 17; the next is refused. Blank flips
        // skip the limit but still add to the count.
        if (index != -1 && port->flip_status.flip_pending_num >= 17) {
            LOG_ERROR(Lib_VideoOut, "Flip queue is full");
            return false;
        }
        if (is_eop) {
            ++port->flip_status.gc_queue_num;
        }
        // Counted at admission, not when the request is queued, so the limit also covers flips
        // still waiting behind GPU work.
        ++port->flip_status.flip_pending_num;
        port->flip_status.submit_tsc = Kernel::sceKernelReadTsc();
    }
    AmdGpu::Liverpool* liverpool = GnmDriver::GetLiverpool();
    // port_mutex must be free by now, because SubmitFlipInternal locks it again and a std::mutex
    // can't be locked twice by one thread.
    if (is_eop || liverpool == nullptr) {
        SubmitFlipInternal(port, index, flip_arg, is_eop);
    } else {
        // Behind the GPU work the game submitted before this flip.
        liverpool->SendCommand<false>([this, port, index, flip_arg, is_eop] {
            // The arguments are captured by value as this can run after SubmitFlip has returned.
            // The driver and port are raw pointers and must still exist then.
            SubmitFlipInternal(port, index, flip_arg, is_eop);
        });
    }
    return true;
}

void VideoOutDriver::SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg,
                                        bool is_eop) {
    const PresenterSeam seam = Presenter();
    Vulkan::Frame* frame = nullptr;
    // Kept apart from index: a missing buffer changes what is drawn, while the request still
    // carries the index the game asked for.
    s32 shown_index = index;
    BufferAttributeGroup group{};
    VAddr address = 0;
    if (index != -1) {
        std::scoped_lock lock{port->port_mutex};
        const VideoOutBuffer& slot = port->buffer_slots[index];
        if (slot.group_index < 0) {
            // Unregistered between admission and now: the flip still happens, without a picture.
            LOG_ERROR(Lib_VideoOut, "Flip of unregistered buffer {} is shown blank", index);
            shown_index = -1;
        } else {
            // Copied under the lock, so a later change or unregistration can't alter the group
            // while the frame is prepared.
            group = port->groups[slot.group_index];
            address = slot.address_left;
        }
    }
    if (shown_index == -1) {
        if (seam.prepare_blank_frame != nullptr) {
            frame = seam.prepare_blank_frame(seam.context, false);
        }
    } else if (seam.prepare_frame != nullptr) {
        frame = seam.prepare_frame(seam.context, group, address);
    }
    {
        std::scoped_lock lock{mutex};
        // Queued even when frame is null, because the flip was already counted as pending and has
        // to be carried through.
        requests.push_back({frame, port, flip_arg, index, is_eop});
    }
    request_cv.notify_one();
}

bool VideoOutDriver::ListFlipEvent(VideoOutPort* port, s64 queue) {
    std::scoped_lock lock{port->port_mutex};
    // The search and the insertion share one lock, so two threads can't both add the same queue.
    // Handles are compared in all 64 bits here.
    if (std::find(port->flip_events.begin(), port->flip_events.end(), queue) !=
        port->flip_events.end()) {
        return false;
    }
    port->flip_events.push_back(queue);
    return true;
}

bool VideoOutDriver::ListVblankEvent(VideoOutPort* port, s64 queue) {
    // The vblank list belongs to vo_mutex, not to port_mutex like the flip list.
    std::scoped_lock lock{port->vo_mutex};
    if (std::find(port->vblank_events.begin(), port->vblank_events.end(), queue) !=
        port->vblank_events.end()) {
        return false;
    }
    port->vblank_events.push_back(queue);
    return true;
}

// A queue that isn't listed is silently ignored.
void VideoOutDriver::UnlistFlipEvent(VideoOutPort* port, s64 queue) {
    std::scoped_lock lock{port->port_mutex};
    const auto it = std::find(port->flip_events.begin(), port->flip_events.end(), queue);
    if (it != port->flip_events.end()) {
        port->flip_events.erase(it);
    }
}

void VideoOutDriver::UnlistVblankEvent(VideoOutPort* port, s64 queue) {
    std::scoped_lock lock{port->vo_mutex};
    const auto it = std::find(port->vblank_events.begin(), port->vblank_events.end(), queue);
    if (it != port->vblank_events.end()) {
        port->vblank_events.erase(it);
    }
}

void VideoOutDriver::SetPresenter(const PresenterSeam& seam) {
    std::scoped_lock lock{presenter_mutex};
    presenter = seam;
}

// Returns a copy, so callers use one consistent table without holding the lock. A caller may go on
// using the old table after SetPresenter, so its context must outlive such calls.
PresenterSeam VideoOutDriver::Presenter() {
    std::scoped_lock lock{presenter_mutex};
    return presenter;
}

// Does not wait. An empty request has a null port and so tests as false.
VideoOutDriver::Request VideoOutDriver::TakeRequest() {
    std::scoped_lock lock{mutex};
    if (requests.empty()) {
        return {};
    }
    Request request = requests.front();
    requests.pop_front();
    return request;
}

// The pointer is borrowed: ResetDriver and DestroyDriver make it invalid.
VideoOutDriver* Driver() {
    return driver.get();
}

void DestroyDriver() {
    driver.reset();
}

void ResetDriver(u32 width, u32 height) {
    ResetDriver(width, height, VideoOutDriver::Options{});
}

void ResetDriver(u32 width, u32 height, VideoOutDriver::Options options) {
    // Assignment alone would build the new driver while the old one and its threads still ran.
    // Until the new one is complete, Driver() returns null, even to the threads its constructor
    // starts.
    driver.reset();
    driver = std::make_unique<VideoOutDriver>(width, height, options);
}

} // namespace Libraries::VideoOut
