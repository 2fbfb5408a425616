// Test fixtures of the display library: a presenter that notes what it is asked (on which thread
// and when), and a pacing clock driven by hand.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "core/libraries/videoout/video_out_driver.h"

namespace Testing {

using Libraries::VideoOut::BufferAttributeGroup;
using Libraries::VideoOut::PacingClock;
using Libraries::VideoOut::PresenterSeam;

// Time moves only when the pacing sleeps or waits, or when the test advances it.
class ManualClock final : public PacingClock {
public:
    TimePoint Now() override { return TimePoint{std::chrono::nanoseconds{now.load()}}; }
    void SleepUntil(TimePoint deadline) override { MoveTo(deadline); }
    void Sleep(std::chrono::nanoseconds span) override {
        Advance(span + std::chrono::nanoseconds{oversleep.exchange(0)});
    }
    // The next timed sleep wakes this much late.
    void Oversleep(std::chrono::nanoseconds span) { oversleep = span.count(); }
    void WaitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, TimePoint deadline,
                   const std::function<bool()>& ready) override {
        if (!ready()) {
            MoveTo(deadline);
        }
    }
    void Advance(std::chrono::nanoseconds span) { now += span.count(); }
    void MoveTo(TimePoint t) {
        const s64 target = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               t.time_since_epoch()).count();
        s64 current = now.load();
        while (current < target && !now.compare_exchange_weak(current, target)) {
        }
    }

private:
    std::atomic<s64> now{1'000'000'000'000};
    std::atomic<s64> oversleep{0};
};

// A presenter that notes what it is asked, on which thread.
struct RecordingPresenter {
    struct Call {
        std::string what;
        VAddr address;
        std::thread::id thread;
        std::string thread_name;
        PacingClock::TimePoint time;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    float gamma = 0.0f;
    PacingClock* clock = nullptr;
    // Runs at the start of every presentation (tests hold the worker with it).
    std::function<void()> on_present;
    bool hdr = false;

    void Note(std::string what, VAddr address) {
        std::scoped_lock lock{mutex};
        calls.push_back({std::move(what), address, std::this_thread::get_id(),
                         Common::GetCurrentThreadName(),
                         clock != nullptr ? clock->Now() : PacingClock::TimePoint{}});
    }
    std::vector<Call> Calls() {
        std::scoped_lock lock{mutex};
        return calls;
    }
    // A frame the recording presenter hands out; never read.
    static Vulkan::Frame* FrameToken() {
        static char token;
        return reinterpret_cast<Vulkan::Frame*>(&token);
    }
    PresenterSeam Seam() {
        PresenterSeam seam;
        seam.context = this;
        seam.register_surface = [](void* self, const BufferAttributeGroup&, VAddr address) {
            static_cast<RecordingPresenter*>(self)->Note("register", address);
        };
        seam.prepare_frame = [](void* self, const BufferAttributeGroup&,
                                VAddr address) -> Vulkan::Frame* {
            static_cast<RecordingPresenter*>(self)->Note("frame", address);
            return FrameToken();
        };
        seam.prepare_blank_frame = [](void* self, bool) -> Vulkan::Frame* {
            static_cast<RecordingPresenter*>(self)->Note("blank", 0);
            return FrameToken();
        };
        seam.is_hdr_supported = [](void* self) { return static_cast<RecordingPresenter*>(self)->hdr; };
        seam.set_gamma = [](void* self, float gamma) {
            static_cast<RecordingPresenter*>(self)->gamma = gamma;
        };
        seam.present = [](void* self, Vulkan::Frame*) {
            auto* presenter = static_cast<RecordingPresenter*>(self);
            if (presenter->on_present) {
                presenter->on_present();
            }
            presenter->Note("present", 0);
        };
        return seam;
    }
};

} // namespace Testing
