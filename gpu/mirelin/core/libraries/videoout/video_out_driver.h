// The host side of the display library: the one display port with its buffer slots, attribute
// groups, buffer labels, flip and vblank status and event lists, and the driver that registers
// buffers, admits flips and queues them for the pacing thread.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/types.h"
#include "core/libraries/videoout/buffer.h"
#include "video_core/amdgpu/gpu_services.h"

namespace Vulkan {
struct Frame;
}

namespace Libraries::VideoOut {

// Result codes of the display library.
inline constexpr s32 ErrorInvalidValue = static_cast<s32>(0x80290001);
inline constexpr s32 ErrorInvalidAddress = static_cast<s32>(0x80290002);
inline constexpr s32 ErrorInvalidPitch = static_cast<s32>(0x80290004);
inline constexpr s32 ErrorInvalidTilingMode = static_cast<s32>(0x80290007);
inline constexpr s32 ErrorInvalidAspectRatio = static_cast<s32>(0x80290008);
inline constexpr s32 ErrorResourceBusy = static_cast<s32>(0x80290009);
inline constexpr s32 ErrorInvalidIndex = static_cast<s32>(0x8029000A);
inline constexpr s32 ErrorInvalidHandle = static_cast<s32>(0x8029000B);
inline constexpr s32 ErrorInvalidEventQueue = static_cast<s32>(0x8029000C);
inline constexpr s32 ErrorInvalidEvent = static_cast<s32>(0x8029000D);
inline constexpr s32 ErrorNoEmptySlot = static_cast<s32>(0x8029000F);
inline constexpr s32 ErrorSlotOccupied = static_cast<s32>(0x80290010);
inline constexpr s32 ErrorFlipQueueFull = static_cast<s32>(0x80290012);

struct FlipStatus {
    u64 count;
    u64 process_time;
    u64 tsc;
    s64 flip_arg;
    u64 submit_tsc;
    u64 reserved0;
    s32 gc_queue_num;
    s32 flip_pending_num;
    s32 current_buffer;
    u32 reserved1;
};
static_assert(sizeof(FlipStatus) == 64);

struct SceVideoOutVblankStatus {
    u64 count;
    u64 process_time;
    u64 tsc;
    u64 reserved[1];
    u8 flags;
    u8 pad1[7];
};
static_assert(sizeof(SceVideoOutVblankStatus) == 40);

struct SceVideoOutResolutionStatus {
    s32 full_width;
    s32 full_height;
    s32 pane_width;
    s32 pane_height;
    u64 refresh_rate;
    float screen_size_in_inch;
    u16 flags;
    u16 reserved0;
    u32 reserved1[3];
};
static_assert(sizeof(SceVideoOutResolutionStatus) == 48);

enum class OrbisVideoOutInternalEventId : u16 {
    Flip = 6,
    Vblank = 7,
    SetMode = 81,
    Position = 88,
    PreVblankStart = 89,
    SysVblank = 99,
};

struct VideoOutBuffer {
    s32 group_index;
    uintptr_t address_left;
    uintptr_t address_right;
};

// Whether the display path can show buffers of this format (the 8-bit and 10-bit ones).
bool IsDisplayablePixelFormat(PixelFormat format);
// The format's name, or its number for a value without one.
std::string GetPixelFormatString(PixelFormat format);

class VideoOutPort final : public AmdGpu::VideoOutPortInterface {
public:
    u64* BufferLabels() override { return buffer_labels.data(); }
    bool WaitVoLabel(const std::function<bool()>& predicate,
                     std::chrono::microseconds timeout) override;
    void SignalVoLabel() override;

    // The lowest free attribute group, or -1.
    [[nodiscard]] s32 FindFreeGroup() const;

    SceVideoOutResolutionStatus resolution{};
    std::array<VideoOutBuffer, 16> buffer_slots{};
    alignas(64) std::array<u64, 16> buffer_labels{};
    std::array<BufferAttributeGroup, 4> groups{};
    FlipStatus flip_status{};
    SceVideoOutVblankStatus vblank_status{};
    std::vector<s64> flip_events;   // under port_mutex
    std::vector<s64> vblank_events; // under vo_mutex
    std::mutex vo_mutex;
    std::mutex port_mutex;
    std::condition_variable vo_cv;
    std::condition_variable vblank_cv;
    s32 flip_rate = 0;
    s32 prev_index = -1;
    bool is_open = false;
    bool is_hdr = false;
};

// What the driver asks of the presenter. The presenter fills it in; with the table empty, flips
// are carried through without a picture.
struct PresenterSeam {
    void* context = nullptr;
    // Registers a display buffer with the texture cache.
    void (*register_surface)(void* context, const BufferAttributeGroup& group,
                             VAddr address) = nullptr;
    // Renders the flipped buffer into a presentation frame.
    Vulkan::Frame* (*prepare_frame)(void* context, const BufferAttributeGroup& group,
                                    VAddr address) = nullptr;
    Vulkan::Frame* (*prepare_blank_frame)(void* context, bool present_thread) = nullptr;
    bool (*is_hdr_supported)(void* context) = nullptr;
    // Switches HDR output when the swapchain supports it.
    void (*set_hdr)(void* context, bool hdr) = nullptr;
    // Presents a prepared frame.
    void (*present)(void* context, Vulkan::Frame* frame) = nullptr;
    // Sets the gamma of the post-processing pass.
    void (*set_gamma)(void* context, float gamma) = nullptr;
    // Prints the presenter's own lines of the frame statistics (the shader compiler's queues,
    // the GPU wait profile), after each window line.
    void (*report_stats)(void* context) = nullptr;
};

class VideoOutDriver;

// Fills the driver's presenter table from the process's presenter, when one was built. Part of the
// presenter's library: a weak reference, null in a build without it.
void ConnectPresenter(VideoOutDriver& driver) __attribute__((weak));

// The time source of the pacing thread: the steady clock, or a hand-driven one in tests.
class PacingClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~PacingClock() = default;
    virtual TimePoint Now() = 0;
    // Sleeps to an absolute deadline.
    virtual void SleepUntil(TimePoint deadline) = 0;
    // Sleeps for a span (the vblank timer's paid-back wait).
    virtual void Sleep(std::chrono::nanoseconds span) = 0;
    // Waits on cv until ready() holds or the deadline passes.
    virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           TimePoint deadline, const std::function<bool()>& ready) = 0;
};

// The steady clock with absolute-deadline sleeps.
PacingClock& SteadyPacingClock();

class VideoOutDriver {
public:
    struct Options {
        // Null: the steady clock.
        PacingClock* clock = nullptr;
        // Tests step the pacing by hand with PaceOneVblank.
        bool start_pacing_thread = true;
    };

    struct Request {
        Vulkan::Frame* frame = nullptr;
        VideoOutPort* port = nullptr;
        s64 flip_arg = 0;
        s32 index = -1;
        bool eop = false;
        explicit operator bool() const { return port != nullptr; }
    };

    VideoOutDriver(u32 width, u32 height) : VideoOutDriver(width, height, Options{}) {}
    VideoOutDriver(u32 width, u32 height, Options options);
    ~VideoOutDriver();
    VideoOutDriver(const VideoOutDriver&) = delete;
    VideoOutDriver& operator=(const VideoOutDriver&) = delete;

    s32 Open(const void* params);
    void Close(s32 handle);
    VideoOutPort* GetPort(s32 handle);

    s32 RegisterBuffers(VideoOutPort* port, s32 start_index, const void* const* addresses,
                        s32 buffer_num, const BufferAttribute* attribute);
    s32 UnregisterBuffers(VideoOutPort* port, s32 attribute_index);
    s32 ChangeBufferAttribute(VideoOutPort* port, s32 attribute_index,
                              const BufferAttribute* attribute);
    bool SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool is_eop);

    // Adds the queue to the port's flip or vblank list once; false when already listed.
    bool ListFlipEvent(VideoOutPort* port, s64 queue);
    bool ListVblankEvent(VideoOutPort* port, s64 queue);
    // Removes the first occurrence of the queue from the list.
    void UnlistFlipEvent(VideoOutPort* port, s64 queue);
    void UnlistVblankEvent(VideoOutPort* port, s64 queue);

    // The presenter's table; empty until a presenter fills it in.
    void SetPresenter(const PresenterSeam& seam);
    PresenterSeam Presenter();

    // Takes the oldest queued flip request (an empty request when none).
    Request TakeRequest();

    // The pacing, one vblank cycle at a time (the pacing thread's body runs these).
    void PacingBegin();
    void PaceOneVblank(const std::stop_token& stop);
    // Shows one flip: presenter work, status, events, labels.
    void Flip(const Request& request);
    // Hands presenter work to the worker (or runs it here without one); with if_idle, work
    // that would have to wait is dropped.
    void RunPresenter(std::function<void()> work, bool if_idle);
    void DrawBlankFrame();
    // Whether the presenter worker has nothing queued and nothing running.
    bool PresenterIdle();
    [[nodiscard]] bool SeparateSwap() const { return separate_swap; }
    [[nodiscard]] u32 VblankHz() const { return pacing.vblank_hz; }
    [[nodiscard]] u32 FrameLimit() const { return pacing.current_limit; }

private:
    using TimePoint = PacingClock::TimePoint;

    struct PacingState {
        u32 vblank_hz = 60;
        std::chrono::nanoseconds vblank_period{};
        std::chrono::nanoseconds total_wait{0}; // the vblank timer: owed (+) or late (-)
        TimePoint timer_start{};
        u32 current_limit = 0;
        std::chrono::nanoseconds frame_period{};
        bool limited = false;
        TimePoint next_flip{};
        TimePoint tick_deadline{};
    };

    struct FrameStats {
        bool enabled = false;
        bool started = false;
        TimePoint window_start{};
        TimePoint last{};
        u32 frames = 0;
        double worst_ms = 0.0;
        std::vector<double> intervals;
        bool primed = false;
        u32 stalls_shown = 0;
        std::array<u64, 64> previous{};
        u64 window_draws = 0;
        u64 window_gpu_us = 0;
    };

    void SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg, bool is_eop);
    void PresentThread(std::stop_token stop);
    void SwapThread(std::stop_token stop);
    u32 ReadFrameLimit();
    bool Showable(const Request& request);
    void UpdateFrameStats();

    PacingClock* clock;
    std::mutex swap_mutex;
    std::condition_variable_any swap_cv;
    std::deque<std::function<void()>> swap_queue;
    bool swap_busy = false;
    bool separate_swap = true;
    std::mutex mutex;
    std::condition_variable request_cv;
    VideoOutPort main_port;
    std::deque<Request> requests;
    std::mutex presenter_mutex;
    PresenterSeam presenter;
    PacingState pacing;
    FrameStats stats;
    // Declared last: stopped and joined first, while everything they use still exists.
    std::jthread swap_thread;
    std::jthread present_thread;
};

// The one driver, created by RegisterLib.
VideoOutDriver* Driver();
// Replaces the driver (tests and RegisterLib); the previous one is destroyed first.
void ResetDriver(u32 width, u32 height);
void ResetDriver(u32 width, u32 height, VideoOutDriver::Options options);
void DestroyDriver();

} // namespace Libraries::VideoOut
