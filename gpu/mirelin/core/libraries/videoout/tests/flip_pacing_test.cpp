// Flip pacing stepped one vblank at a time on a hand-driven clock: vblank events and status,
// the flip rate, the frame limiter, flips (status, events, labels), the presenter worker and the
// frame statistics. Nothing here depends on how fast the host runs: time moves only when the
// pacing sleeps or the test says so. Suites whose settings are read once per process run in
// their own test entries with their environment (see CMakeLists.txt).

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/video_out.h"
#include "recording_presenter.h"
#include "shim/hle_symbols.h"
#include "shim/ps4_settings.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_pipeline_stats.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

using namespace Libraries::VideoOut;
using Libraries::Kernel::OrbisKernelEvent;
using Testing::ManualClock;
using Testing::RecordingPresenter;
using namespace std::chrono_literals;

class Pacing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Core::Loader::SymbolsResolver resolver;
        Libraries::GnmDriver::RegisterLib(&resolver);
        RegisterLib(&resolver);
    }
    void SetUp() override {
        ResetDriver(1920, 1080, {.clock = &clock, .start_pacing_thread = false});
        presenter.clock = &clock;
        Driver()->SetPresenter(presenter.Seam());
        ASSERT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            buffers[i] = reinterpret_cast<void*>(0x10000000ull + i * 0x1000000);
        }
        BufferAttribute attribute{};
        sceVideoOutSetBufferAttribute(&attribute, PixelFormat::A8R8G8B8Srgb, 1, 0, 64, 64, 64);
        ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, buffers.data(), 8, &attribute), 0);
        testing::internal::CaptureStdout();
        Driver()->PacingBegin();
        begin_line = testing::internal::GetCapturedStdout();
        eq = Libraries::Kernel::posix_kqueue();
    }
    void TearDown() override {
        Libraries::Kernel::sceKernelDeleteEqueue(eq);
        Processor();
        ResetDriver(1920, 1080, {.clock = &clock, .start_pacing_thread = false});
    }

    // Submits a flip and lets the processor queue it.
    void SubmitFlip(s32 index, s64 arg) {
        ASSERT_EQ(sceVideoOutSubmitFlip(1, index, 1, arg), 0);
        Processor();
    }
    static void Processor() { Libraries::GnmDriver::GetLiverpool()->SendCommand<true>([] {}); }
    static void Vblank() { Driver()->PaceOneVblank(std::stop_token{}); }
    static VideoOutPort& Port() { return *Driver()->GetPort(1); }
    static FlipStatus Status() {
        FlipStatus status{};
        EXPECT_EQ(sceVideoOutGetFlipStatus(1, &status), 0);
        return status;
    }
    std::vector<OrbisKernelEvent> Poll() {
        std::vector<OrbisKernelEvent> events(8);
        OrbisKernelEvent* list = events.data();
        const Libraries::Kernel::OrbisKernelTimespec no_wait{0, 0};
        const int n = Libraries::Kernel::posix_kevent(static_cast<s32>(eq), nullptr, 0, list, 8,
                                                      &no_wait);
        events.resize(std::max(n, 0));
        return events;
    }
    // Present calls so far, with their clock times.
    std::vector<RecordingPresenter::Call> Presents() {
        std::vector<RecordingPresenter::Call> presents;
        for (const auto& call : presenter.Calls()) {
            if (call.what == "present") {
                presents.push_back(call);
            }
        }
        return presents;
    }
    // Waits until the presenter worker has run everything queued so far and is idle again
    // (it stays busy until it comes back for the next item).
    void DrainWorker() {
        std::promise<void> done;
        Driver()->RunPresenter([&] { done.set_value(); }, false);
        done.get_future().wait();
        while (!Driver()->PresenterIdle()) {
            std::this_thread::yield();
        }
    }

    ManualClock clock;
    RecordingPresenter presenter;
    std::array<void*, 16> buffers{};
    std::string begin_line;
    s64 eq = 0;
};

TEST_F(Pacing, VblankEventsCarryTheCountBeforeTheVblank) {
    EXPECT_EQ(begin_line, "VideoOut: vblank 60 Hz, frame limit 0 FPS\n");
    ASSERT_EQ(sceVideoOutAddVblankEvent(eq, 1, nullptr), 0);
    const auto start = clock.Now();
    for (u64 count = 0; count < 3; ++count) {
        Vblank();
        const auto events = Poll();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].ident, 7u);
        s64 data = -1;
        ASSERT_EQ(sceVideoOutGetEventData(&events[0], &data), 0);
        EXPECT_EQ(data, static_cast<s64>(count));
        EXPECT_EQ(sceVideoOutGetEventId(&events[0]), 1);
    }
    SceVideoOutVblankStatus status{};
    ASSERT_EQ(sceVideoOutGetVblankStatus(1, &status), 0);
    EXPECT_EQ(status.count, 3u);
    // Three periods of 16.67 ms have passed on the pacing's clock (the third is still owed).
    EXPECT_EQ(clock.Now() - start, 2 * std::chrono::nanoseconds{1'000'000'000 / 60});
}

TEST_F(Pacing, FlipRateOneTakesFlipsAtEvenVblanksOnly) {
    ASSERT_EQ(sceVideoOutSetFlipRate(1, 1), 0);
    SubmitFlip(0, 100);
    SubmitFlip(1, 101);
    const u64 expected_after[] = {1, 1, 2, 2, 2};
    for (const u64 shown : expected_after) {
        Vblank();
        EXPECT_EQ(Status().count, shown);
    }
}

TEST_F(Pacing, FlipsUpdateStatusEventsAndLabels) {
    ASSERT_EQ(sceVideoOutAddFlipEvent(eq, 1, nullptr), 0);
    for (u32 i = 0; i < 8; ++i) {
        Port().buffer_labels[i] = 1;
    }
    SubmitFlip(2, 20);
    SubmitFlip(5, 50);
    EXPECT_EQ(Status().flip_pending_num, 2);
    Vblank();
    Vblank();
    FlipStatus status = Status();
    EXPECT_EQ(status.count, 2u);
    EXPECT_EQ(status.current_buffer, 5);
    EXPECT_EQ(status.flip_arg, 50);
    EXPECT_EQ(status.flip_pending_num, 0);
    EXPECT_EQ(Port().buffer_labels[2], 0u) << "released when 5 took its place";
    EXPECT_EQ(Port().buffer_labels[5], 1u);
    // Two flips before a wait: one event counting both, with the last argument.
    auto events = Poll();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(sceVideoOutGetEventCount(&events[0]), 2);
    s64 data = 0;
    ASSERT_EQ(sceVideoOutGetEventData(&events[0], &data), 0);
    EXPECT_EQ(data, 50);

    SubmitFlip(-1, 7);
    Vblank();
    status = Status();
    EXPECT_EQ(status.current_buffer, -1);
    EXPECT_EQ(Port().buffer_labels[5], 0u) << "a blank flip releases the buffer shown before";
    DrainWorker();
    EXPECT_EQ(Presents().size(), 3u);
}

TEST_F(Pacing, ShownFlipsAndRegisteredBuffersReachTheFrameCapture) {
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_TRUE(Vulkan::FrameCapture::IsDisplayBuffer(reinterpret_cast<VAddr>(buffers[i])));
    }
    EXPECT_FALSE(Vulkan::FrameCapture::IsDisplayBuffer(reinterpret_cast<VAddr>(buffers[8])));
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("flip_capture_" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    setenv("VARDENNE_CAPTURE_DIR", folder.c_str(), 1);
    Vulkan::FrameCapture::Request();
    SubmitFlip(2, 0);
    EXPECT_FALSE(Vulkan::FrameCapture::Active()) << "armed when the flip is shown";
    Vblank();
    EXPECT_TRUE(Vulkan::FrameCapture::Active());
    Vulkan::FrameCapture::Poll(); // the recording thread starts the capture
    SubmitFlip(3, 0);
    Vblank();
    Vulkan::FrameCapture::Poll(); // and writes it
    EXPECT_FALSE(Vulkan::FrameCapture::Active());
    unsetenv("VARDENNE_CAPTURE_DIR");
    std::vector<std::filesystem::path> files;
    for (const auto& item : std::filesystem::directory_iterator{folder}) {
        files.push_back(item.path());
    }
    ASSERT_EQ(files.size(), 1u);
    std::ifstream file{files[0]};
    std::string first;
    std::getline(file, first);
    EXPECT_EQ(first, "presented buffer 0x13000000");
    std::filesystem::remove_all(folder);
}

TEST_F(Pacing, ABusyWorkerDropsBlankFramesAndQueuesFlips) {
    ASSERT_TRUE(Driver()->SeparateSwap());
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Driver()->RunPresenter(
        [&] {
            started.set_value();
            released.wait();
        },
        false);
    started.get_future().wait();
    Driver()->DrawBlankFrame(); // dropped: the worker is busy
    bool flip_ran = false;
    Driver()->RunPresenter([&] { flip_ran = true; }, false);
    release.set_value();
    DrainWorker();
    EXPECT_TRUE(flip_ran);
    for (const auto& call : presenter.Calls()) {
        EXPECT_NE(call.what, "blank") << "the blank frame was dropped";
    }
    // An idle worker takes a blank frame, on its own thread.
    Driver()->DrawBlankFrame();
    DrainWorker();
    const auto presents = Presents();
    ASSERT_EQ(presents.size(), 1u);
    EXPECT_EQ(presents[0].thread_name, "ps4:Present");
}

TEST_F(Pacing, AClosedPortGetsBlankFramesWhenTheTimerRunsBehind) {
    ASSERT_EQ(sceVideoOutClose(1), 0);
    Vblank();
    DrainWorker();
    EXPECT_TRUE(Presents().empty()) << "on schedule: no blank frame";
    clock.Oversleep(50ms); // the next vblank starts late
    Vblank();
    DrainWorker();
    EXPECT_EQ(Presents().size(), 1u);
}

// Runs with VARDENNE_FPS_LIMIT=30 and VARDENNE_PRESENT_THREAD=0.
using PacingLimited = Pacing;

TEST_F(PacingLimited, ThirtyFpsSpacesFlipsAndResumesAtOnceAfterAPause) {
    EXPECT_EQ(begin_line, "VideoOut: vblank 60 Hz, frame limit 30 FPS\n");
    EXPECT_FALSE(Driver()->SeparateSwap());
    for (s64 i = 0; i < 8; ++i) {
        SubmitFlip(static_cast<s32>(i % 8), i);
    }
    for (int i = 0; i < 40 && Status().count < 8; ++i) {
        Vblank();
    }
    auto presents = Presents();
    ASSERT_EQ(presents.size(), 8u);
    const auto interval = std::chrono::nanoseconds{1'000'000'000 / 30};
    for (std::size_t i = 1; i < presents.size(); ++i) {
        EXPECT_GE(presents[i].time - presents[i - 1].time, interval - 1ms) << i;
        EXPECT_EQ(presents[i].thread, std::this_thread::get_id()) << "no worker: on the pacer";
    }
    // A long pause, then a flip: shown at the next vblank, without waiting an interval.
    for (int i = 0; i < 60; ++i) {
        Vblank();
    }
    SubmitFlip(3, 99);
    const auto before = clock.Now();
    Vblank();
    presents = Presents();
    ASSERT_EQ(presents.size(), 9u);
    EXPECT_LE(presents.back().time - before, std::chrono::nanoseconds{1'000'000'000 / 60});
}

TEST_F(PacingLimited, WithoutTheWorkerThereIsNoPresentThread) {
    bool found = false;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            std::ifstream comm{std::string{"/proc/self/task/"} + entry->d_name + "/comm"};
            std::string name;
            std::getline(comm, name);
            found = found || name == "ps4:Present";
        }
        closedir(tasks);
    }
    EXPECT_FALSE(found);

    // The real pacing thread then presents on its own thread.
    ResetDriver(1920, 1080, {});
    Driver()->SetPresenter(presenter.Seam());
    presenter.clock = nullptr;
    ASSERT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
    BufferAttribute attribute{};
    sceVideoOutSetBufferAttribute(&attribute, PixelFormat::A8R8G8B8Srgb, 1, 0, 64, 64, 64);
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, buffers.data(), 1, &attribute), 0);
    ASSERT_EQ(sceVideoOutAddFlipEvent(eq, 1, nullptr), 0);
    SubmitFlip(0, 1);
    OrbisKernelEvent ev{};
    int out = 0;
    const u32 minute = 60'000'000;
    ASSERT_EQ(Libraries::Kernel::sceKernelWaitEqueue(eq, &ev, 1, &out, &minute), 0);
    // The thread starts before the port opens: on a busy host a vblank that runs late while the
    // port is still closed shows a blank frame first, on the same thread.
    const auto presents = Presents();
    ASSERT_GE(presents.size(), 1u);
    ASSERT_LE(presents.size(), 2u);
    for (const auto& present : presents) {
        EXPECT_EQ(present.thread_name, "Mirelin:PresentThread");
    }
    const auto calls = presenter.Calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [&](const auto& call) {
                                return call.what == "frame" &&
                                       call.address == reinterpret_cast<VAddr>(buffers[0]);
                            }),
              1);
}

// Runs with VARDENNE_VBLANK_HZ=0.
using PacingFastVblank = Pacing;

TEST_F(PacingFastVblank, ZeroHzMeans480HzAndTheDisplayRateAsLimit) {
    const u32 limit = std::min<u32>(Ps4DisplayRefreshHz(), 120);
    EXPECT_EQ(begin_line,
              "VideoOut: vblank 480 Hz, frame limit " + std::to_string(limit) + " FPS\n");
    EXPECT_EQ(Driver()->VblankHz(), 480u);
}

// Runs with VARDENNE_FRAME_STATS=1.
using PacingStats = Pacing;

TEST_F(PacingStats, StallsWindowAndPacingLinesFromKnownIntervals) {
    // The presenter's own report comes after each window's lines.
    PresenterSeam seam = presenter.Seam();
    seam.report_stats = [](void* self) {
        std::printf("presenter report\n");
        static_cast<RecordingPresenter*>(self)->Note("report", 0);
    };
    Driver()->SetPresenter(seam);
    const auto flip = [&] {
        Driver()->Flip({nullptr, &Port(), 0, -1, false});
    };
    testing::internal::CaptureStdout();
    flip(); // opens the window: interval 0, never a stall
    for (int i = 0; i < 11; ++i) {
        clock.Advance(50ms);
        if (i == 0) {
            // Two compilations during the first stalled frame.
            Vulkan::g_ps4_compiles += 2;
            Vulkan::g_ps4_compile_ns += 4'000'000;
        }
        flip(); // a stall each: ten are shown
    }
    // The window's compile counters, taken and reset by its line.
    Vulkan::g_ps4_compile_ns += 8'500'000;
    Vulkan::g_ps4_capture_ns += 1'000'000;
    Vulkan::g_ps4_async_ns += 2'000'000;
    Vulkan::g_ps4_compile_wait_ns += 3'000'000;
    Vulkan::g_ps4_snapshot_ns += 4'000'000;
    Vulkan::g_ps4_guest_wait_ns += 5'000'000;
    Vulkan::g_ps4_pending_draws += 6;
    Vulkan::Scheduler::direct_recordings = 7;
    clock.Advance(4450ms); // the window reaches 5 s with this flip
    flip();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Stall: 50.0 ms frame; waits: readback 0.0 ms, GPU ticks 0.0 ms, recorder "
                       "0.0 ms, host copies 0.0 ms; 2 compiles 4.0 ms;"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("(vblank 60 Hz); 2 shader/pipeline compiles, 12.5 ms; async: capture 1.0 "
                       "ms, workers 2.0 ms, sync wait 3.0 ms, snapshots 4.0 ms, GPU capture wait "
                       "5.0 ms, 6 pending draws; 7 direct recordings;"),
              std::string::npos)
        << out;
    EXPECT_EQ(Vulkan::g_ps4_compiles.load(), 0u);
    EXPECT_EQ(Vulkan::g_ps4_pending_draws.load(), 0u);
    EXPECT_EQ(Vulkan::Scheduler::direct_recordings.load(), 0u);
    const std::size_t report = out.find("presenter report\n");
    EXPECT_NE(report, std::string::npos) << out;
    // Between the window line and the pacing line.
    EXPECT_LT(out.find("Frame stats: "), report) << out;
    EXPECT_GT(out.find("Frame pacing: "), report) << out;
    std::size_t reports = 0;
    for (const auto& call : presenter.Calls()) {
        reports += call.what == "report" ? 1 : 0;
    }
    EXPECT_EQ(reports, 1u);
    std::size_t stalls = 0;
    for (auto at = out.find("Stall: "); at != std::string::npos; at = out.find("Stall: ", at + 1)) {
        ++stalls;
    }
    EXPECT_EQ(stalls, 10u) << out;
    EXPECT_NE(out.find("Stall: 50.0 ms frame; waits: readback 0.0 ms"), std::string::npos) << out;
    EXPECT_NE(out.find("Frame stats: 2.6 FPS, worst frame 4450.0 ms (vblank 60 Hz); "),
              std::string::npos)
        << out;
    // Intervals 0, 11 x 50, 4450: median 50, standard deviation 1173.65, p99 4450, one over 75.
    EXPECT_NE(out.find("Frame pacing: median 50.00 ms, stddev 1173.65 ms, p99 4450.00 ms, 1 "
                       "frames over 1.5x median\n"),
              std::string::npos)
        << out;

    // The next window starts afresh: its first slow flip reports a stall again.
    testing::internal::CaptureStdout();
    clock.Advance(100ms);
    flip();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Stall: 100.0 ms frame"),
              std::string::npos);
}

} // namespace
