// The presenter on a real SDL window under the virtual X server, with the validation layer on:
// its construction (frame pool, the loading screen of the blocking warm-up caught on the window),
// display buffers in guest memory rendered into frames and read back, blank frames, the settings
// it publishes, the frames-ahead limit and the reuse of a frame handed back while its preparation
// is still held on the GPU. One presenter serves the whole suite and is destroyed at its end.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "presenter_fixture.h"
#include "shim/ps4_overlay.h"

namespace Vulkan {
namespace presenter_test {
namespace {

using namespace Vulkan::Testing;
using namespace std::chrono_literals;

class PresenterWindow : public PresenterWindowBase {
protected:
    static void SetUpTestSuite() {
        // The suite starts from an empty user folder, whatever earlier runs left there. The first
        // presenter finds no cache profile: it stores one and warms nothing up. The second finds
        // the profile and an empty cache, and runs the blocking warm-up.
        const char* user = std::getenv("VARDENNE_GPU_USER_DIR");
        ASSERT_NE(user, nullptr);
        std::filesystem::remove_all(user);
        StartPresenter(640, 360, "Presenter test");
        first_construction_out = construction_out;
        {
            StderrValidationWatch watch;
            made->GetDrawScheduler().Finish();
            made->GetPresentScheduler().Finish();
            gate.reset();
            made.reset();
        }
        testing::internal::CaptureStdout();
        {
            StderrValidationWatch watch;
            made = std::make_unique<Presenter>(*window, liverpool);
        }
        construction_out = testing::internal::GetCapturedStdout();
        gate = std::make_unique<HostGate>(made->GetInstance().GetDevice());
    }

    inline static std::string first_construction_out;
};

TEST_F(PresenterWindow, BuildsFourEmptyFramesAndShowsTheLoadingScreen) {
    const std::span<const Frame> frames = made->Frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(made->FreeFrames(), 4u);
    const vk::Device device = made->GetInstance().GetDevice();
    for (u32 i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].id, i);
        EXPECT_EQ(device.getFenceStatus(frames[i].present_done), vk::Result::eSuccess);
        EXPECT_FALSE(frames[i].image);
        EXPECT_FALSE(frames[i].image_view);
        EXPECT_EQ(frames[i].width, 0u);
    }
    EXPECT_EQ(made->ExpectedFrameSize(), (vk::Extent2D{1920, 1080}));
    EXPECT_FLOAT_EQ(made->ExpectedRatio(), 16.0f / 9.0f);
    // The rasterizer is the command processor's.
    EXPECT_EQ(liverpool->GetRasterizer(), &made->GetRasterizer());

    // A fresh folder: no warm-up at all. Then, with VARDENNE_BACKGROUND_WARMUP=0, the warm-up
    // blocked behind the loading screen (with nothing stored, it ends before its first refresh).
    EXPECT_EQ(first_construction_out.find("Pipeline warm-up"), std::string::npos)
        << first_construction_out;
    EXPECT_NE(construction_out.find("Pipeline warm-up: 0 of 0 pipelines"), std::string::npos)
        << construction_out;
    EXPECT_EQ(construction_out.find("in the background"), std::string::npos) << construction_out;

    // A loading frame as a longer warm-up refreshes it reaches the window: black, with the
    // overlay's text and bar in the middle. The overlay lays out its window on the first frame
    // and shows it from the second on.
    auto& settings = Ps4Settings::Get();
    const bool show_fps = settings.show_fps.exchange(false);
    Ps4Overlay::SetLoading(true, 3, 10);
    made->PresentLoadingFrame();
    made->PresentLoadingFrame();
    Ps4Overlay::SetLoading(false, 0, 0);
    settings.show_fps.store(show_fps);
    u64 lit_middle = 0;
    u64 lit_edges = 0;
    const Ps4Png::Image picture =
        GrabWindowUntil(*window, "presenter_loading.png", [&](const Ps4Png::Image& picture) {
            if (picture.width != 640 || picture.height != 360) {
                return false;
            }
            lit_middle = 0;
            lit_edges = 0;
            for (int y = 0; y < picture.height; ++y) {
                for (int x = 0; x < picture.width; ++x) {
                    const u8* p =
                        &picture.rgba[(static_cast<std::size_t>(y) * picture.width + x) * 4];
                    const bool lit = p[0] > 40 || p[1] > 40 || p[2] > 40;
                    const bool middle = std::abs(y - picture.height / 2) < 60 &&
                                        std::abs(x - picture.width / 2) < picture.width / 4;
                    const bool edge = y < 40 || y >= picture.height - 40 || x < 40 ||
                                      x >= picture.width - 40;
                    lit_middle += lit && middle ? 1 : 0;
                    lit_edges += lit && edge ? 1 : 0;
                }
            }
            return lit_edges == 0 && lit_middle > 200;
        });
    ASSERT_EQ(picture.width, 640);
    ASSERT_EQ(picture.height, 360);
    EXPECT_EQ(lit_edges, 0u) << "the loading frame is black around its text";
    EXPECT_GT(lit_middle, 200u) << "no loading text in the middle of the window";
}

TEST_F(PresenterWindow, DisplayBuffersRoundTripThroughTheFrame) {
    struct Case {
        const char* what;
        PixelFormat format;
        VAddr address;
        u32 srgb_input;
    };
    const Case cases[] = {
        {"A8R8G8B8Srgb", PixelFormat::A8R8G8B8Srgb, Rgba8Buffer, 0},
        {"A2R10G10B10Srgb", PixelFormat::A2R10G10B10Srgb, Rgb10Buffer, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BufferAttributeGroup group = Group(c.format);
        VideoCore::Image& image = made->RegisterVideoOutSurface(group, c.address);
        EXPECT_EQ(image.usage.vo_surface, 1u);
        EXPECT_EQ(image.info.size.width, Width);

        Frame* frame = made->PrepareFrame(group, c.address);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->width, Width);
        EXPECT_EQ(frame->height, Height);
        EXPECT_EQ(frame->ready_semaphore, made->GetDrawScheduler().GetWorkSemaphore()->Handle());
        EXPECT_EQ(made->GetPPSettingsRef().srgb_input, c.srgb_input);
        const std::vector<u8> pixels = ReadFrame(*frame);
        Return({frame});

        u64 off = 0;
        std::string first;
        for (u32 y = 0; y < Height; y += 7) {
            for (u32 x = 0; x < Width; x += 5) {
                const u8* got = &pixels[(u64{y} * Width + x) * 4];
                std::array<int, 4> want{};
                if (c.format == PixelFormat::A8R8G8B8Srgb) {
                    const std::array<u8, 4> texel = Rgba8Texel(x, y);
                    want = {texel[0], texel[1], texel[2], 255};
                } else {
                    const auto [r, g, b] = Rgb10Channels(x, y);
                    const auto byte = [](u32 v) {
                        return static_cast<int>(std::lround(v * 255.0 / 1023.0));
                    };
                    want = {byte(b), byte(g), byte(r), 255};
                }
                bool bad = false;
                for (int i = 0; i < 4; ++i) {
                    bad = bad || std::abs(got[i] - want[i]) > 1;
                }
                if (bad && first.empty()) {
                    first = "(" + std::to_string(x) + ", " + std::to_string(y) + ") got " +
                            std::to_string(got[0]) + "," + std::to_string(got[1]) + "," +
                            std::to_string(got[2]) + "," + std::to_string(got[3]) +
                            " want " + std::to_string(want[0]) + "," + std::to_string(want[1]) +
                            "," + std::to_string(want[2]) + "," + std::to_string(want[3]);
                }
                off += bad ? 1 : 0;
            }
        }
        EXPECT_EQ(off, 0u) << first;
    }
}

TEST_F(PresenterWindow, BlankFramesAreClearOnEitherScheduler) {
    for (const bool present_thread : {false, true}) {
        SCOPED_TRACE(present_thread ? "present scheduler" : "draw scheduler");
        Frame* frame = made->PrepareBlankFrame(present_thread);
        Scheduler& used = present_thread ? made->GetPresentScheduler() : made->GetDrawScheduler();
        EXPECT_EQ(frame->ready_semaphore, used.GetWorkSemaphore()->Handle());
        const std::vector<u8> pixels = ReadFrame(*frame);
        Return({frame});
        ASSERT_EQ(pixels.size(), BufferBytes);
        std::size_t lit = 0;
        for (const u8 byte : pixels) {
            lit += byte != 0 ? 1 : 0;
        }
        EXPECT_EQ(lit, 0u);
    }
}

TEST(PresenterSettings, RcasAttenuationAndWhenItApplies) {
    const std::pair<s32, float> strengths[] = {{100, 0.0f}, {75, 0.5f}, {0, 2.0f},
                                               {50, 1.0f},  {150, 0.5f}, {-5, 0.5f}};
    for (const auto& [strength, attenuation] : strengths) {
        EXPECT_FLOAT_EQ(RcasAttenuation(strength), attenuation) << strength;
    }
    struct Case {
        bool fsr1, rcas;
        s32 in_w, in_h, out_w, out_h;
        bool applied;
    };
    const Case cases[] = {
        // Same size: sharpening alone, whatever FSR 1 says.
        {false, true, 1920, 1080, 1920, 1080, true},
        {true, true, 1920, 1080, 1920, 1080, true},
        // Larger frame: only after FSR 1 upscaling.
        {false, true, 1920, 1080, 2560, 1440, false},
        {true, true, 1920, 1080, 2560, 1440, true},
        // Larger in one dimension only: no upscaling, no sharpening.
        {true, true, 1920, 1080, 2560, 1080, false},
        // Smaller frame.
        {true, true, 1920, 1080, 1280, 720, false},
        // RCAS off.
        {true, false, 1920, 1080, 1920, 1080, false},
        {true, false, 1920, 1080, 2560, 1440, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RcasApplied(c.fsr1, c.rcas, c.in_w, c.in_h, c.out_w, c.out_h), c.applied)
            << c.fsr1 << c.rcas << " " << c.in_w << "x" << c.in_h << " to " << c.out_w << "x"
            << c.out_h;
    }
}

TEST_F(PresenterWindow, PublishesSizesAndSharpensAFrameOfTheImageSize) {
    auto& settings = Ps4Settings::Get();
    settings.rcas.store(true);
    settings.rcas_applied.store(false);
    const BufferAttributeGroup group = Group(PixelFormat::A8R8G8B8Srgb);
    Frame* frame = made->PrepareFrame(group, Rgba8Buffer);
    made->GetDrawScheduler().Wait(frame->ready_tick);
    Return({frame});
    EXPECT_TRUE(settings.rcas_applied.load());
    EXPECT_EQ(settings.image_width.load(), 1920);
    EXPECT_EQ(settings.image_height.load(), 1080);
    EXPECT_EQ(settings.window_width.load(), 1920);
    EXPECT_EQ(settings.window_height.load(), 1080);
    settings.rcas.store(false);
    frame = made->PrepareFrame(group, Rgba8Buffer);
    made->GetDrawScheduler().Wait(frame->ready_tick);
    Return({frame});
    EXPECT_FALSE(settings.rcas_applied.load());
}

// Frame preparation while the draw scheduler's GPU work is held on a gate the test opens: with
// one frame queued the next preparation waits for the previous one; with 0 or less it never
// does.
TEST_F(PresenterWindow, FramesQueuedLimitsHowFarPreparationRunsAhead) {
    const BufferAttributeGroup group = Group(PixelFormat::A8R8G8B8Srgb);
    // The image exists and is current before the GPU is held.
    Frame* warm = made->PrepareFrame(group, Rgba8Buffer);
    made->GetDrawScheduler().Wait(warm->ready_tick);
    Return({warm});

    for (const int queued : {1, 0, -1}) {
        SCOPED_TRACE(queued);
        Ps4Settings::Get().frames_queued.store(queued);
        const u64 hold = HoldDrawScheduler();
        Frame* first = made->PrepareFrame(group, Rgba8Buffer);
        auto second = std::async(std::launch::async,
                                 [&] { return made->PrepareFrame(group, Rgba8Buffer); });
        if (queued == 1) {
            EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout)
                << "prepared a second frame while the first one's preparation was held";
        } else {
            EXPECT_EQ(second.wait_for(20s), std::future_status::ready)
                << "waited for the GPU without a frames-ahead limit";
        }
        Release(hold);
        Frame* next = second.get();
        made->GetDrawScheduler().Wait(next->ready_tick);
        Return({first, next});
    }
}

// A frame handed back unshown (a skipped presentation) while its preparation is held on the GPU:
// whoever takes it next waits for that preparation, though its fence is signalled.
TEST_F(PresenterWindow, AFrameHandedBackUnshownIsReusedOnlyAfterItsPreparation) {
    // Every frame but one is taken first, so that the held one is the next to be taken.
    std::vector<Frame*> others;
    for (std::size_t i = 1; i < made->Frames().size(); ++i) {
        others.push_back(made->PrepareBlankFrame(true));
    }
    const u64 hold = HoldDrawScheduler();
    Frame* held = made->PrepareBlankFrame(false);
    const u64 held_tick = held->ready_tick;
    EXPECT_EQ(made->GetInstance().GetDevice().getFenceStatus(held->present_done),
              vk::Result::eSuccess);
    made->ReturnFrame(held);
    auto taken = std::async(std::launch::async, [] { return made->PrepareBlankFrame(true); });
    EXPECT_EQ(taken.wait_for(300ms), std::future_status::timeout)
        << "the frame was taken again while its preparation was held";
    Release(hold);
    Frame* again = taken.get();
    EXPECT_EQ(again, held);
    EXPECT_TRUE(made->GetDrawScheduler().GetWorkSemaphore()->IsFree(held_tick));
    made->GetPresentScheduler().Wait(again->ready_tick);
    Return({again});
    for (Frame* frame : others) {
        made->GetPresentScheduler().Wait(frame->ready_tick);
        Return({frame});
    }
}

} // namespace
} // namespace presenter_test
} // namespace Vulkan
