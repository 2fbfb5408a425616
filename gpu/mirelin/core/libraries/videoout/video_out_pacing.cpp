// Flip pacing: the vblank clock with its events and status, the frame limiter, showing flips
// (status, events, labels), the presenter worker and the optional frame statistics.

#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <utility>

#include "common/detail.h"
#include "common/thread.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/video_out_driver.h"
#include "shim/kernel_service.h"
#include "shim/ps4_perf_stats.h"
#include "shim/ps4_settings.h"
#include "shim/ps4_stats.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_pipeline_stats.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Libraries::VideoOut {

namespace {

using Clock = std::chrono::steady_clock;
using Kernel::OrbisKernelEvent;

// Real-time PacingClock. The pacing code reads the time and waits through the clock pointer, so
// its arithmetic only needs Now and the waits to share one timeline.
class SteadyClock final : public PacingClock {
public:
    TimePoint Now() override { return Clock::now(); }
    void SleepUntil(TimePoint deadline) override {
        // The steady clock is CLOCK_MONOTONIC: sleep to the absolute deadline.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            deadline.time_since_epoch())
                            .count();
        // A deadline at or before the epoch has passed already, and a negative count would split
        // into a negative tv_nsec, which clock_nanosleep rejects.
        if (ns <= 0) {
            return;
        }
        // Whole seconds and the rest: 1,500,000,000 ns gives 1 s and 500,000,000 ns, which keeps
        // tv_nsec below one second.
        timespec at{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        // A signal can end the sleep early. The deadline is absolute, so trying again with the
        // same value does not lengthen the wait.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }
    void Sleep(std::chrono::nanoseconds span) override { Common::AccurateSleep(span.count()); }
    void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   TimePoint deadline, const std::function<bool()>& ready) override {
        // The predicate is tested before sleeping and after each wake-up, so a spurious wake-up
        // does not end the wait. The result is discarded: the caller has to test its condition
        // again under the lock it still holds.
        cv.wait_until(lock, deadline, ready);
    }
};

double Ms(u64 ns) {
    return static_cast<double>(ns) / 1e6;
}

// The processor thread's CPU time in nanoseconds (0 when it cannot be read).
u64 ProcessorCpuNs() {
    AmdGpu::Liverpool* liverpool = GnmDriver::GetLiverpool();
    if (liverpool == nullptr) {
        return 0;
    }
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(liverpool->ProcessorThreadHandle(), &id) != 0 ||
        clock_gettime(id, &ts) != 0) {
        return 0;
    }
    // The seconds are widened before scaling: 2 s and 500 ns give 2,000,000,500.
    return static_cast<u64>(ts.tv_sec) * 1'000'000'000ull + static_cast<u64>(ts.tv_nsec);
}

// Counters the statistics print as differences since the previous flip, by slot.
enum Counter : std::size_t {
    ReadbackWait, TickWait, SyncRecording, HostCopiesWait, Gc, ReadFaults, ReadFaultNs,
    WriteFaultNs, ProcessorCpu, ImagesRegistered, ImageUploadBytes, BufferUploadBytes, Draws,
    Dispatches, Submissions, GpuUserUs, GpuSysUs, Resident, Protect, ImageCreate, Refresh,
    Staging, HostWait, SignalFaults, ProtectCalls, ProtectPages, RevokeCalls, RevokePages,
    CopyBytes, CopyNs, CopyCpuNs, CopySysUs, CopyMinflt, Compiles, CompileNs, CounterCount
};

// The values are positional and must keep the order of Counter; adding one in only one of the two
// places would shift the later ones under wrong names. Each counter is loaded separately, so a
// snapshot is not a single instant while other threads count.
std::array<u64, CounterCount> ReadCounters() {
    return {Ps4Stats::t_readback_wait.load(),  Ps4Stats::tick_wait_ns.load(),
            Ps4Stats::sync_recording_ns.load(), Ps4Stats::host_copies_wait_ns.load(),
            Ps4Stats::t_gc.load(),              Ps4Stats::read_faults.load(),
            Ps4Stats::t_read_faults.load(),     Ps4Stats::t_write_faults.load(),
            ProcessorCpuNs(),                   Ps4Stats::images_registered.load(),
            Ps4Stats::image_upload_bytes.load(), Ps4Stats::buffer_upload_bytes.load(),
            Ps4Stats::draws.load(),             Ps4Stats::dispatches.load(),
            Ps4Stats::submissions.load(),       Ps4Stats::gpu_user_us.load(),
            Ps4Stats::gpu_sys_us.load(),        Ps4Stats::t_resident.load(),
            Ps4Stats::t_protect.load(),         Ps4Stats::t_image_create.load(),
            Ps4Stats::t_refresh.load(),         Ps4Stats::t_staging.load(),
            Ps4Stats::t_host_wait.load(),       Ps4Stats::gpu_signal_faults.load(),
            Ps4Stats::protect_calls.load(),     Ps4Stats::protect_pages.load(),
            Ps4Stats::protect_revoke_calls.load(), Ps4Stats::protect_revoke_pages.load(),
            Ps4Stats::copy_bytes.load(),        Ps4Stats::t_copy.load(),
            Ps4Stats::t_copy_cpu.load(),        Ps4Stats::copy_sys_us.load(),
            Ps4Stats::copy_minflt.load(),       Vulkan::g_ps4_compiles.load(),
            Vulkan::g_ps4_compile_ns.load()};
}

bool FrameStatsSwitch() {
    // Read on the first call and kept for the life of the process, so a later change of the
    // setting has no effect here.
    static const bool on = EmulatorSettingsImpl::Flag("VARDENNE_FRAME_STATS", false);
    return on;
}

} // namespace

PacingClock& SteadyPacingClock() {
    // Built on first use, with the language's thread-safe initialisation. The class holds no
    // state, so callers can share the one instance.
    static SteadyClock clock;
    return clock;
}

u32 VideoOutDriver::ReadFrameLimit() {
    if (Ps4Settings::MenuEnabled()) {
        const int limit = Ps4Settings::Get().fps_limit.load();
        // Zero and negative values mean no limit, and larger ones stop at 240, so 300 becomes 240.
        // Without the menu the setting is passed on unclamped.
        return limit <= 0 ? 0 : static_cast<u32>(std::min(limit, 240));
    }
    return EmulatorSettingsImpl::GetFrameLimit();
}

bool VideoOutDriver::Showable(const Request& request) {
    // Without a presenter there is no frame to wait for: the flip is carried out all the same.
    return request.frame != nullptr || Presenter().present == nullptr;
}

// Sets the starting state of the schedule. It has to run before the first PaceOneVblank and before
// PresentThread asks for real-time scheduling, which is given vblank_period.
void VideoOutDriver::PacingBegin() {
    const int hz = EmulatorSettingsImpl::GetVblankFrequency();
    // Frequencies below 1 become 480, so the division that follows cannot be by zero. Periods are
    // cut to whole nanoseconds: 60 Hz gives 16,666,666 ns.
    pacing.vblank_hz = static_cast<u32>(hz < 1 ? 480 : hz);
    pacing.vblank_period = std::chrono::nanoseconds{1'000'000'000u / pacing.vblank_hz};
    pacing.total_wait = std::chrono::nanoseconds{0};
    pacing.current_limit = ReadFrameLimit();
    pacing.limited = pacing.current_limit != 0;
    // The limit is tested first because 0 stands for unlimited and must not be a divisor. A limit
    // of 30 gives 33,333,333 ns.
    pacing.frame_period = std::chrono::nanoseconds{
        pacing.limited ? 1'000'000'000u / pacing.current_limit : 0u};
    // Due at once, so the limiter does not hold back the first request.
    pacing.next_flip = clock->Now();
    stats.enabled = FrameStatsSwitch();
    Common::Detail("VideoOut: vblank {} Hz, frame limit {} FPS", pacing.vblank_hz, pacing.current_limit);
}

void VideoOutDriver::PresentThread(std::stop_token stop) {
    Common::ClearInheritedThreadPointer();
    Common::SetCurrentThreadName("Mirelin:PresentThread");
    PacingBegin();
    Common::SetCurrentThreadRealtime(pacing.vblank_period.count());
    // A late wake-up costs the vblank schedule: ask for the finest timer slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    while (!stop.stop_requested()) {
        PaceOneVblank(stop);
    }
}

// One pass covers one vblank: wait for the tick, flip at most one request there, raise the vblank
// events, then reach the next tick in one of two ways. Either the time left is booked in
// total_wait and slept off at the start of the next pass, or the pass stays to serve further flips
// and sleeps until tick_deadline itself.
void VideoOutDriver::PaceOneVblank(const std::stop_token& stop) {
    VideoOutPort& port = main_port;
    // 1. The frame limit (it changes only through the settings menu).
    const u32 limit = ReadFrameLimit();
    if (limit != pacing.current_limit) {
        pacing.current_limit = limit;
        pacing.limited = limit != 0;
        pacing.frame_period =
            std::chrono::nanoseconds{pacing.limited ? 1'000'000'000u / limit : 0u};
        // The limiter starts again from now; a due time worked out with the old period could hold
        // back the first flip under the new limit.
        pacing.next_flip = clock->Now();
        std::printf("VideoOut: frame limit %u FPS\n", limit);
        std::fflush(stdout);
    }

    // 2. The vblank timer: pay back time owed to the schedule.
    {
        const TimePoint begin = clock->Now();
        if (pacing.total_wait.count() > 0) {
            clock->Sleep(pacing.total_wait);
        }
        pacing.timer_start = clock->Now();
        // A positive total_wait is time still to sleep, a negative one is time the loop is behind.
        // The measured sleep is subtracted, not the requested one, so an overshoot carries over:
        // asking for 10.0 ms and sleeping 10.2 ms leaves -0.2 ms, which shortens the next booked
        // wait.
        pacing.total_wait -= pacing.timer_start - begin;
    }
    pacing.tick_deadline = pacing.timer_start + pacing.vblank_period;
    const TimePoint t0 = pacing.timer_start;

    // 3. A flip at this vblank.
    if (!pacing.limited || t0 >= pacing.next_flip) {
        u64 vblank_count;
        s32 flip_rate;
        {
            // The two mutexes are taken one after the other here. Flip nests vo_mutex inside
            // port_mutex, so code that needs both has to keep that order or risk a deadlock.
            std::scoped_lock lock{port.vo_mutex};
            vblank_count = port.vblank_status.count;
        }
        {
            std::scoped_lock lock{port.port_mutex};
            flip_rate = std::max(port.flip_rate, 0);
        }
        Request request{};
        // A flip rate of n lets a request through on one vblank in n + 1: with 2, the counts 0, 3
        // and 6 pass. Negative rates were raised to 0, so the divisor is at least 1. On the other
        // vblanks the queue is left alone.
        if (vblank_count % static_cast<u64>(flip_rate + 1) == 0) {
            request = TakeRequest();
        }
        // A request that cannot be shown has already left the queue, so it is dropped here without
        // moving next_flip.
        if (request && Showable(request)) {
            if (pacing.limited) {
                // Adding the period to the due time, not to the current time, keeps the average
                // rate when a flip is late: due at 100 ms, flipped at 105 ms, period 33 ms, next
                // due at 133 ms. The second term bounds the catching up after a pause: at 1000 ms
                // the next due time is 967 ms, not 133 ms.
                pacing.next_flip = std::max(pacing.next_flip + pacing.frame_period,
                                            t0 - pacing.frame_period);
            }
            Flip(request);
        } else if (pacing.total_wait.count() < 0 && !port.is_open) {
            // Reached with no flip to show, the loop behind schedule and the port not open.
            DrawBlankFrame();
        }
    }

    // 4. The vblank itself.
    {
        std::scoped_lock lock{port.vo_mutex};
        const u64 count = port.vblank_status.count;
        for (const s64 handle : port.vblank_events) {
            // A handle that yields no queue is skipped. The events carry the count from before the
            // increment: with count 5 the hint is 0x50007, and the status reads 6 afterwards.
            if (const auto queue = Kernel::GetEqueue(handle)) {
                queue->TriggerEvent(static_cast<u64>(OrbisVideoOutInternalEventId::Vblank),
                                    OrbisKernelEvent::VideoOut,
                                    reinterpret_cast<void*>((count << 16) | 7));
            }
        }
        port.vblank_status.count = count + 1;
        port.vblank_status.process_time = Kernel::sceKernelGetProcessTime();
        port.vblank_status.tsc = Kernel::sceKernelReadTsc();
        // Notified after the count and times are written and with vo_mutex still held, so a waiter
        // that wakes sees the finished update.
        port.vblank_cv.notify_all();
    }

    s32 flip_rate;
    {
        std::scoped_lock lock{port.port_mutex};
        flip_rate = port.flip_rate;
    }
    // 5. Unlimited, or a flip only every few vblanks: the timer keeps the cadence.
    if (!pacing.limited || flip_rate != 0) {
        // Books what is left of this period. At 60 Hz, with 3 ms spent since timer_start, about
        // 13.7 ms is added; a pass longer than the period adds a negative amount, which later
        // passes make up by sleeping less.
        pacing.total_wait += pacing.timer_start + pacing.vblank_period - clock->Now();
        return;
    }
    // 6. Limited: flips between vblanks as soon as the limiter allows.
    while (!stop.stop_requested()) {
        {
            // The mutex is released before the limiter sleeps or a flip runs. The answer may be
            // out of date by the time TakeRequest runs, which is why an empty request simply goes
            // round the loop again.
            std::unique_lock lock{mutex};
            clock->WaitUntil(lock, request_cv, pacing.tick_deadline,
                             [this] { return !requests.empty(); });
            if (requests.empty()) {
                break;
            }
        }
        if (clock->Now() < pacing.next_flip) {
            // Not due before the next tick: the request stays queued for a later pass, and this
            // one goes on to its vblank deadline.
            if (pacing.next_flip >= pacing.tick_deadline) {
                break;
            }
            clock->SleepUntil(pacing.next_flip);
        }
        const TimePoint t = clock->Now();
        const Request request = TakeRequest();
        if (!request) {
            continue;
        }
        if (!Showable(request)) {
            continue; // dropped
        }
        // The same rule as at the vblank, but from a time read after any limiter sleep.
        pacing.next_flip =
            std::max(pacing.next_flip + pacing.frame_period, t - pacing.frame_period);
        Flip(request);
    }
    // 7. To the next vblank, on an absolute deadline.
    clock->SleepUntil(pacing.tick_deadline);
}

// Hands the frame to the presenter, then updates the port's status, frees the previous buffer's
// label and raises the flip events. With a separate swap thread the work is only queued, so status
// and events can come before the frame has been presented.
void VideoOutDriver::Flip(const Request& request) {
    VideoOutPort& port = *request.port;
    // Read now and captured by value, because a queued closure may run after the counters have
    // moved on.
    const u64 render_serial = Ps4Stats::draws.load() + Ps4Stats::dispatches.load();
    VAddr address = 0;
    // A negative index has no buffer slot, so the address stays 0 for it.
    if (request.index >= 0) {
        std::scoped_lock lock{port.port_mutex};
        address = port.buffer_slots[request.index].address_left;
    }
    const bool blank = request.index == -1;
    const bool is_hdr = port.is_hdr;
    const PresenterSeam seam = Presenter();
    Vulkan::Frame* frame = request.frame;
    RunPresenter(
        [seam, frame, is_hdr, render_serial, address, blank] {
            // Setting the mode and presenting belong to one work item, so no other queued item can
            // come between them.
            if (seam.set_hdr != nullptr) {
                seam.set_hdr(seam.context, is_hdr);
            }
            if (seam.present != nullptr && frame != nullptr) {
                seam.present(seam.context, frame);
            }
            Ps4PerfStats::OnGuestFlip(render_serial, address, blank);
        },
        false);
    Vulkan::FrameCapture::OnFlip(address);
    if (stats.enabled) {
        UpdateFrameStats();
    }
    // Held to the end of the method: status, label and events change as one step for code that
    // takes port_mutex.
    std::scoped_lock lock{port.port_mutex};
    FlipStatus& status = port.flip_status;
    ++status.count;
    status.process_time = Kernel::sceKernelGetProcessTime();
    status.tsc = Kernel::sceKernelReadTsc();
    status.flip_arg = request.flip_arg;
    status.current_buffer = request.index;
    // gc_queue_num falls only for eop requests, flip_pending_num for every flip, so the counts
    // balance only if queuing raises them by the same rule.
    if (request.eop) {
        --status.gc_queue_num;
    }
    --status.flip_pending_num;
    // The buffer shown before is released before anyone hears of this flip: a game woken by
    // the event may at once flip that buffer again, and its GPU then sets the label to 1, which
    // a later clear would wipe out.
    const s32 previous = std::exchange(port.prev_index, request.index);
    // With -1 there is no earlier buffer whose label could be cleared.
    if (previous != -1) {
        std::scoped_lock vo_lock{port.vo_mutex};
        port.buffer_labels[previous] = 0;
        port.vo_cv.notify_one();
    }
    // Raised under the lock the list changes under (the queues take their own locks).
    const u64 hint = (static_cast<u64>(request.flip_arg) << 16) | 6;
    for (const s64 handle : port.flip_events) {
        if (const auto queue = Kernel::GetEqueue(handle)) {
            // A flip_arg of 3 gives the hint 0x30006. The shift drops the top 16 bits of the
            // argument.
            queue->TriggerEvent(static_cast<u64>(OrbisVideoOutInternalEventId::Flip),
                                OrbisKernelEvent::VideoOut, reinterpret_cast<void*>(hint));
        }
    }
}

// Runs the work at once on the calling thread, or queues it for SwapThread when separate_swap is
// set. The if_idle test applies only to the queued case, and work it turns away is dropped, not
// delayed.
void VideoOutDriver::RunPresenter(std::function<void()> work, bool if_idle) {
    if (!separate_swap) {
        work();
        return;
    }
    {
        std::scoped_lock lock{swap_mutex};
        // Tested under the same lock as the push, so nothing else can be queued between the test
        // and the push.
        if (if_idle && (swap_busy || !swap_queue.empty())) {
            return;
        }
        swap_queue.push_back(std::move(work));
    }
    swap_cv.notify_one();
}

bool VideoOutDriver::PresenterIdle() {
    std::scoped_lock lock{swap_mutex};
    // Both tests are needed: an item being run has already left the queue, and only swap_busy
    // still shows it.
    return !swap_busy && swap_queue.empty();
}

void VideoOutDriver::DrawBlankFrame() {
    const PresenterSeam seam = Presenter();
    // The closure holds its own copy of the seam, as it may outlive this call. Passing true for
    // if_idle keeps blank frames from piling up behind work the presenter has not finished.
    RunPresenter(
        [seam] {
            if (seam.prepare_blank_frame == nullptr || seam.present == nullptr) {
                return;
            }
            if (Vulkan::Frame* frame = seam.prepare_blank_frame(seam.context, true)) {
                seam.present(seam.context, frame);
            }
        },
        true);
}

// Runs queued work in order, one item at a time. After a stop request it no longer waits but still
// drains the queue, and returns once that is empty.
void VideoOutDriver::SwapThread(std::stop_token stop) {
    Common::ClearInheritedThreadPointer();
    Common::SetCurrentThreadName("ps4:Present");
    while (true) {
        std::function<void()> work;
        {
            std::unique_lock lock{swap_mutex};
            // Cleared under the lock at the top of the loop, which also marks the item from the
            // previous round as finished.
            swap_busy = false;
            if (!stop.stop_requested()) {
                // Ends when work arrives or a stop is requested; the check that follows tells the
                // two apart.
                swap_cv.wait(lock, stop, [this] { return !swap_queue.empty(); });
            }
            if (swap_queue.empty()) {
                return;
            }
            work = std::move(swap_queue.front());
            swap_queue.pop_front();
            swap_busy = true;
        }
        // Run without swap_mutex, so the pacing thread can queue the next item while this one is
        // presented.
        work();
    }
}

// Called once per flip when statistics are on. It compares the counters with the previous flip to
// explain a long frame, and prints a summary when the window has lasted five seconds. It keeps its
// state in stats without a lock, so calls must not overlap.
void VideoOutDriver::UpdateFrameStats() {
    FrameStats& s = stats;
    const TimePoint now = clock->Now();
    // The first call only has a starting point: last is set to now, so its frame time is 0, and
    // primed is still false, so no stall is reported.
    if (!s.started) {
        s.started = true;
        s.window_start = now;
        s.last = now;
        s.window_draws = Ps4Stats::draws.load();
        s.window_gpu_us = Ps4Stats::gpu_user_us.load() + Ps4Stats::gpu_sys_us.load();
        const auto current = ReadCounters();
        std::copy(current.begin(), current.end(), s.previous.begin());
    }
    const double frame_ms = std::chrono::duration<double, std::milli>(now - s.last).count();
    s.worst_ms = std::max(s.worst_ms, frame_ms);
    s.intervals.push_back(frame_ms);
    s.last = now;

    const auto current = ReadCounters();
    // The subtraction is unsigned and would wrap if a counter were reset after its snapshot. That
    // is why previous is read again after the window line clears some of them.
    const auto diff = [&](Counter c) { return current[c] - s.previous[c]; };
    // At most ten stalls are printed per window; the summary sets the count back to 0.
    if (frame_ms > 40.0 && s.primed && s.stalls_shown < 10) {
        ++s.stalls_shown;
        std::printf("Stall: %.1f ms frame; waits: readback %.1f ms, GPU ticks %.1f ms, recorder "
                    "%.1f ms, host copies %.1f ms; %llu compiles %.1f ms; GC %.1f ms\n",
                    frame_ms, Ms(diff(ReadbackWait)), Ms(diff(TickWait)), Ms(diff(SyncRecording)),
                    Ms(diff(HostCopiesWait)), static_cast<unsigned long long>(diff(Compiles)),
                    Ms(diff(CompileNs)), Ms(diff(Gc)));
        std::printf("       fault handlers: %llu read faults %.1f ms, write faults %.1f ms\n",
                    static_cast<unsigned long long>(diff(ReadFaults)), Ms(diff(ReadFaultNs)),
                    Ms(diff(WriteFaultNs)));
        std::printf("       GPU thread on CPU %.1f ms; %llu images registered, %.1f MB image "
                    "uploads, %.1f MB buffer uploads\n",
                    Ms(diff(ProcessorCpu)), static_cast<unsigned long long>(diff(ImagesRegistered)),
                    static_cast<double>(diff(ImageUploadBytes)) / 1e6,
                    static_cast<double>(diff(BufferUploadBytes)) / 1e6);
        std::printf("       %llu draws, %llu dispatches, %llu submissions; GPU thread user %.1f "
                    "ms, kernel %.1f ms; preemptions/waits unavailable on Windows\n",
                    static_cast<unsigned long long>(diff(Draws)),
                    static_cast<unsigned long long>(diff(Dispatches)),
                    static_cast<unsigned long long>(diff(Submissions)),
                    static_cast<double>(diff(GpuUserUs)) / 1e3,
                    static_cast<double>(diff(GpuSysUs)) / 1e3);
        std::printf("       ms in: resident %.1f, protect %.1f, image create %.1f, image refresh "
                    "%.1f, staging %.1f, waiting for host copies %.1f\n",
                    Ms(diff(Resident)), Ms(diff(Protect)), Ms(diff(ImageCreate)),
                    Ms(diff(Refresh)), Ms(diff(Staging)), Ms(diff(HostWait)));
        std::printf("       GPU thread/process page faults unavailable on Windows; protection "
                    "faults %llu; protect calls %llu (%llu pages), of which write-revoking %llu "
                    "(%llu pages)\n",
                    static_cast<unsigned long long>(diff(SignalFaults)),
                    static_cast<unsigned long long>(diff(ProtectCalls)),
                    static_cast<unsigned long long>(diff(ProtectPages)),
                    static_cast<unsigned long long>(diff(RevokeCalls)),
                    static_cast<unsigned long long>(diff(RevokePages)));
        // Guards the division in the last argument. Bytes per nanosecond equal GB/s: 8 MB in 2 ms
        // is 8e6 / 2e6 = 4.
        if (diff(CopyNs) != 0) {
            std::printf("       guest copies %.1f MB in %.1f thread-ms, %.1f ms on CPU (kernel "
                        "%.1f ms, %llu page faults in large copies) (%.2f GB/s per thread)\n",
                        static_cast<double>(diff(CopyBytes)) / 1e6, Ms(diff(CopyNs)),
                        Ms(diff(CopyCpuNs)), static_cast<double>(diff(CopySysUs)) / 1e3,
                        static_cast<unsigned long long>(diff(CopyMinflt)),
                        static_cast<double>(diff(CopyBytes)) / static_cast<double>(diff(CopyNs)));
        }
    }
    s.primed = true;
    std::copy(current.begin(), current.end(), s.previous.begin());

    ++s.frames;
    const double window = std::chrono::duration<double>(now - s.window_start).count();
    if (window < 5.0) {
        return;
    }
    const u64 draws = Ps4Stats::draws.load();
    const u64 gpu_us = Ps4Stats::gpu_user_us.load() + Ps4Stats::gpu_sys_us.load();
    const u64 window_draws = draws - s.window_draws;
    const double frames = static_cast<double>(s.frames);
    // Share of the window in percent: ns / (1e9 * window) * 100. In a 5 s window, 250 ms blocked
    // gives 2.5e8 / 5e7 = 5.
    const auto percent = [window](u64 ns) { return static_cast<double>(ns) / (1e7 * window); };
    std::printf(
        "Frame stats: %.1f FPS, worst frame %.1f ms (vblank %u Hz); %u shader/pipeline compiles, "
        "%.1f ms; async: capture %.1f ms, workers %.1f ms, sync wait %.1f ms, snapshots %.1f ms, "
        "GPU capture wait %.1f ms, %u pending draws; %llu direct recordings; %.0f write faults/s, "
        "%lld hot pages; GPU thread %.2f us/draw, %.0f draws/frame, idle %.1f%%; blocked: "
        "recorder %.1f%%, host copies %.1f%% (%.0f/frame), copy threads %.1f%%, GPU ticks "
        "%.1f%%; reduced-size draws %.0f/frame of %.0f in the scene\n",
        frames / window, s.worst_ms, pacing.vblank_hz, Vulkan::g_ps4_compiles.exchange(0),
        Ms(Vulkan::g_ps4_compile_ns.exchange(0)), Ms(Vulkan::g_ps4_capture_ns.exchange(0)),
        Ms(Vulkan::g_ps4_async_ns.exchange(0)), Ms(Vulkan::g_ps4_compile_wait_ns.exchange(0)),
        Ms(Vulkan::g_ps4_snapshot_ns.exchange(0)), Ms(Vulkan::g_ps4_guest_wait_ns.exchange(0)),
        Vulkan::g_ps4_pending_draws.exchange(0),
        static_cast<unsigned long long>(Vulkan::Scheduler::direct_recordings.exchange(0)),
        static_cast<double>(Ps4Stats::tracker_faults.exchange(0)) / window,
        static_cast<long long>(Ps4Stats::hot_pages.load()),
        window_draws != 0 ? static_cast<double>(gpu_us - s.window_gpu_us) / window_draws : 0.0,
        s.frames != 0 ? static_cast<double>(window_draws) / frames : 0.0,
        percent(Ps4Stats::gpu_idle_ns.exchange(0)), percent(Ps4Stats::sync_recording_ns.exchange(0)),
        percent(Ps4Stats::host_copies_wait_ns.exchange(0)),
        s.frames != 0 ? static_cast<double>(Ps4Stats::host_copy_waits.exchange(0)) / frames : 0.0,
        percent(Ps4Stats::copy_threads_wait_ns.exchange(0)),
        percent(Ps4Stats::tick_wait_ns.exchange(0)),
        s.frames != 0 ? static_cast<double>(Ps4Stats::reduced_draws.exchange(0)) / frames : 0.0,
        s.frames != 0 ? static_cast<double>(Ps4Stats::scene_draws.exchange(0)) / frames : 0.0);
    // The presenter's part: the shader compiler's queues and where the host waited for the GPU.
    const PresenterSeam seam = Presenter();
    // Flushed first so that this text comes out before anything the presenter writes by another
    // route.
    if (seam.report_stats != nullptr) {
        std::fflush(stdout);
        seam.report_stats(seam.context);
    }
    const std::size_t n = s.intervals.size();
    if (n >= 3) {
        std::vector<double> sorted = s.intervals;
        std::sort(sorted.begin(), sorted.end());
        // For an even count this is the upper of the two middle values: with 300 intervals, index
        // 150.
        const double median = sorted[n / 2];
        double sum = 0.0, squares = 0.0;
        for (const double v : sorted) {
            sum += v;
            squares += v * v;
        }
        const double mean = sum / static_cast<double>(n);
        // Rounding can make the difference slightly negative when the intervals are nearly equal;
        // without the clamp the root would be NaN.
        const double stddev =
            std::sqrt(std::max(0.0, squares / static_cast<double>(n) - mean * mean));
        // With 300 intervals this is index 297.
        const double p99 = sorted[std::min(n * 99 / 100, n - 1)];
        u32 over = 0;
        for (const double v : sorted) {
            // Relative to the median, so the test fits any frame rate: with a median of 16.7 ms,
            // frames above about 25 ms count.
            over += v > 1.5 * median ? 1 : 0;
        }
        std::printf("Frame pacing: median %.2f ms, stddev %.2f ms, p99 %.2f ms, %u frames over "
                    "1.5x median\n",
                    median, stddev, p99, over);
    }
    std::fflush(stdout);
    s.intervals.clear();
    s.window_start = now;
    s.frames = 0;
    s.worst_ms = 0.0;
    s.stalls_shown = 0;
    // These totals are not reset here, so the next window needs their present values as its base.
    s.window_draws = draws;
    s.window_gpu_us = gpu_us;
    // The counters the window line reset start again from 0.
    const auto after = ReadCounters();
    std::copy(after.begin(), after.end(), s.previous.begin());
}

} // namespace Libraries::VideoOut
