// The swapchain: its choices over tables of surfaces, and on a real SDL window under the virtual X
// server with the validation layer on: the VSync line and image count, recreation on resize and
// on a changed vsync setting, the submission lock around recreations, and 300 presented clears
// whose last one a capture of the window shows (kept as swapchain_window.png beside the test).
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "shim/ps4_png.h"
#include "shim/ps4_settings.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_swapchain.h"

namespace Vulkan {
namespace vk_swapchain_test {
namespace {

using namespace Vulkan::Testing;
using namespace std::chrono_literals;

// ---- The choices, over the surfaces a driver may describe.

vk::SurfaceFormatKHR Entry(vk::Format format,
                           vk::ColorSpaceKHR space = vk::ColorSpaceKHR::eSrgbNonlinear) {
    return {.format = format, .colorSpace = space};
}

TEST(SwapchainChoices, SurfaceFormat) {
    using F = vk::Format;
    const auto unorm = Entry(F::eB8G8R8A8Unorm);
    const auto srgb = Entry(F::eB8G8R8A8Srgb);
    const auto unorm_p3 = Entry(F::eB8G8R8A8Unorm, vk::ColorSpaceKHR::eDisplayP3NonlinearEXT);
    struct Case {
        const char* what;
        std::vector<vk::SurfaceFormatKHR> formats;
        std::optional<vk::SurfaceFormatKHR> chosen;
    };
    const std::vector<Case> cases{
        {"undefined first", {Entry(F::eUndefined), srgb}, unorm},
        {"sRGB listed first (X11 on the software device)", {srgb, unorm}, unorm},
        {"UNORM listed first", {unorm, srgb}, unorm},
        {"UNORM behind other formats",
         {Entry(F::eR8G8B8A8Unorm), srgb, Entry(F::eR8G8B8A8Srgb), unorm},
         unorm},
        {"sRGB only", {Entry(F::eR8G8B8A8Unorm), srgb}, srgb},
        {"the first UNORM entry's colour space", {unorm_p3, srgb, unorm}, unorm_p3},
        {"neither", {Entry(F::eR8G8B8A8Unorm), Entry(F::eA2B10G10R10UnormPack32)}, std::nullopt},
        {"nothing listed", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseSurfaceFormat(c.formats), c.chosen) << c.what;
    }
}

TEST(SwapchainChoices, HdrFormatOnlyAsTheExactPair) {
    const auto hdr10 =
        Entry(vk::Format::eA2B10G10R10UnormPack32, vk::ColorSpaceKHR::eHdr10St2084EXT);
    EXPECT_TRUE(OffersHdrFormat(std::vector{Entry(vk::Format::eB8G8R8A8Unorm), hdr10}));
    EXPECT_FALSE(OffersHdrFormat(std::vector{Entry(vk::Format::eA2B10G10R10UnormPack32)}));
    EXPECT_FALSE(OffersHdrFormat(std::vector{
        Entry(vk::Format::eA2R10G10B10UnormPack32, vk::ColorSpaceKHR::eHdr10St2084EXT)}));
    EXPECT_FALSE(OffersHdrFormat({}));
}

TEST(SwapchainChoices, PresentMode) {
    using M = vk::PresentModeKHR;
    struct Case {
        std::vector<M> modes;
        bool vsync;
        M chosen;
        const char* name;
    };
    const std::vector<Case> cases{
        {{M::eFifo, M::eImmediate, M::eMailbox}, false, M::eMailbox, "Mailbox"},
        {{M::eImmediate, M::eFifo}, false, M::eImmediate, "Immediate"},
        {{M::eFifo, M::eFifoRelaxed}, false, M::eFifo, "Fifo"},
        {{}, false, M::eFifo, "Fifo"},
        {{M::eMailbox, M::eImmediate, M::eFifo}, true, M::eFifo, "Fifo"},
    };
    for (const Case& c : cases) {
        const M chosen = ChoosePresentMode(c.modes, c.vsync);
        EXPECT_EQ(chosen, c.chosen) << vk::to_string(c.chosen);
        EXPECT_STREQ(PresentModeName(chosen), c.name);
    }
}

TEST(SwapchainChoices, ImageCountExtentTransformAndAlpha) {
    using T = vk::SurfaceTransformFlagBitsKHR;
    using A = vk::CompositeAlphaFlagBitsKHR;
    constexpr u32 Any = 0xFFFFFFFFu;
    struct Case {
        const char* what;
        u32 min_count, max_count;
        vk::Extent2D current;
        vk::Extent2D asked;
        vk::SurfaceTransformFlagsKHR transforms;
        T current_transform;
        vk::CompositeAlphaFlagsKHR alphas;
        SurfaceProperties expected;
    };
    const std::vector<Case> cases{
        {"no maximum", 2, 0, {640, 480}, {1, 1}, T::eIdentity, T::eIdentity, A::eOpaque,
         {{640, 480}, 3, T::eIdentity, A::eOpaque}},
        {"maximum reached", 3, 3, {640, 480}, {1, 1}, T::eIdentity, T::eIdentity, A::eOpaque,
         {{640, 480}, 3, T::eIdentity, A::eOpaque}},
        {"below the maximum", 3, 8, {640, 480}, {1, 1}, T::eIdentity, T::eIdentity, A::eOpaque,
         {{640, 480}, 4, T::eIdentity, A::eOpaque}},
        {"the swapchain decides: clamped", 2, 0, {Any, Any}, {4000, 100}, T::eIdentity,
         T::eIdentity, A::eOpaque, {{3840, 100}, 3, T::eIdentity, A::eOpaque}},
        {"the swapchain decides: below the minimum", 2, 0, {Any, Any}, {0, 0}, T::eIdentity,
         T::eIdentity, A::eOpaque, {{1, 1}, 3, T::eIdentity, A::eOpaque}},
        {"no identity, no opaque", 2, 0, {640, 480}, {1, 1}, T::eRotate90, T::eRotate90,
         A::eInherit | A::ePreMultiplied, {{640, 480}, 3, T::eRotate90, A::eInherit}},
        {"identity offered beside the current one", 2, 0, {640, 480}, {1, 1},
         T::eRotate90 | T::eIdentity, T::eRotate90, A::eOpaque | A::eInherit,
         {{640, 480}, 3, T::eIdentity, A::eOpaque}},
    };
    for (const Case& c : cases) {
        vk::SurfaceCapabilitiesKHR caps{};
        caps.minImageCount = c.min_count;
        caps.maxImageCount = c.max_count;
        caps.currentExtent = c.current;
        caps.minImageExtent = vk::Extent2D{1, 1};
        caps.maxImageExtent = vk::Extent2D{3840, 2160};
        caps.supportedTransforms = c.transforms;
        caps.currentTransform = c.current_transform;
        caps.supportedCompositeAlpha = c.alphas;
        const SurfaceProperties got = ChooseSurfaceProperties(caps, c.asked.width, c.asked.height);
        EXPECT_EQ(got.extent, c.expected.extent) << c.what;
        EXPECT_EQ(got.image_count, c.expected.image_count) << c.what;
        EXPECT_EQ(got.transform, c.expected.transform) << c.what;
        EXPECT_EQ(got.composite_alpha, c.expected.composite_alpha) << c.what;
    }
}

// ---- On a real window.

class SwapchainWindow : public testing::Test {
protected:
    static void SetUpTestSuite() {
        Ps4Settings::Get().display_mode.store(0);
        testing::internal::CaptureStdout();
        window = new Frontend::WindowSDL{320, 200, "Swapchain test"};
        {
            StderrValidationWatch instance_watch;
            instance = new Instance{window->GetWindowInfo(), -1, true};
        }
        testing::internal::GetCapturedStdout();
        scheduler = &ProcessScheduler(*instance);
    }
    // The window, the instance and the scheduler stay for the process.

    void SetUp() override {
        Ps4Settings::Get().vsync.store(false);
        Ps4Settings::Get().display_mode.store(0);
        ResizeWindow(320, 200);
    }

    // Sets the window's size and pumps its events until the window reports it.
    static void ResizeWindow(s32 width, s32 height) {
        SDL_SetWindowSize(window->GetSDLWindow(), width, height);
        const auto reached = [&] {
            return window->GetWidth() == width && window->GetHeight() == height;
        };
        for (int i = 0; i < 1000 && !reached(); ++i) {
            window->PollEvents();
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_EQ(window->GetWidth(), width);
        ASSERT_EQ(window->GetHeight(), height);
    }

    static std::unique_ptr<Swapchain> MakeSwapchain(std::string* out = nullptr) {
        testing::internal::CaptureStdout();
        auto swapchain = std::make_unique<Swapchain>(*instance, *window);
        const std::string printed = testing::internal::GetCapturedStdout();
        if (out != nullptr) {
            *out = printed;
        }
        return swapchain;
    }

    // Records a clear of the acquired image to `colour` and submits it between the swapchain's
    // semaphores.
    static void SubmitClear(Swapchain& swapchain, const std::array<float, 4>& colour) {
        const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
        ImageBarrier(cmdbuf, swapchain.Image(), vk::ImageLayout::eUndefined,
                     vk::ImageLayout::eTransferDstOptimal);
        cmdbuf.clearColorImage(swapchain.Image(), vk::ImageLayout::eTransferDstOptimal,
                               vk::ClearColorValue{colour},
                               vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1,
                                                         0, 1});
        ImageBarrier(cmdbuf, swapchain.Image(), vk::ImageLayout::eTransferDstOptimal,
                     vk::ImageLayout::ePresentSrcKHR);
        SubmitInfo info{};
        info.AddWait(swapchain.GetImageAcquiredSemaphore());
        info.AddSignal(swapchain.GetPresentReadySemaphore());
        scheduler->Flush(info);
    }

    // One frame the way the presenter shows one: follow the settings and the window size,
    // acquire (once more after a recreation), clear, present under the submission lock and
    // recreate there when presenting failed. False when no image could be acquired.
    static bool PresentClear(Swapchain& swapchain, const std::array<float, 4>& colour) {
        swapchain.UpdateVsync();
        const u32 width = static_cast<u32>(window->GetWidth());
        const u32 height = static_cast<u32>(window->GetHeight());
        if (width != swapchain.GetWidth() || height != swapchain.GetHeight()) {
            swapchain.Recreate(width, height);
        }
        if (!swapchain.AcquireNextImage()) {
            swapchain.Recreate(width, height);
            if (!swapchain.AcquireNextImage()) {
                return false;
            }
        }
        SubmitClear(swapchain, colour);
        std::unique_lock lock{Scheduler::SubmitMutex()};
        if (!swapchain.Present()) {
            swapchain.Recreate(width, height, lock);
        }
        return true;
    }

    StderrValidationWatch watch;
    inline static Frontend::WindowSDL* window = nullptr;
    inline static Instance* instance = nullptr;
    inline static Scheduler* scheduler = nullptr;
};

TEST_F(SwapchainWindow, ChoosesUnormAndMailboxAndFourImagesAtTheWindowSize) {
    std::string printed;
    const auto swapchain = MakeSwapchain(&printed);
    // The X11 surface offers immediate, mailbox and FIFO, at least 3 images and no maximum: 4
    // are asked for. Its mailbox swapchains keep at least 5.
    EXPECT_EQ(printed, "Swapchain: VSync off (Mailbox)\n");
    EXPECT_EQ(swapchain->GetPresentMode(), vk::PresentModeKHR::eMailbox);
    const auto [result, caps] =
        instance->GetPhysicalDevice().getSurfaceCapabilitiesKHR(swapchain->GetSurface());
    ASSERT_EQ(result, vk::Result::eSuccess);
    EXPECT_EQ(caps.minImageCount, 3u);
    EXPECT_EQ(ChooseSurfaceProperties(caps, 320, 200).image_count, 4u);
    EXPECT_EQ(swapchain->GetImageCount(), 5u);
    EXPECT_EQ(swapchain->GetSurfaceFormat().format, vk::Format::eB8G8R8A8Unorm);
    EXPECT_EQ(swapchain->GetSurfaceFormat().colorSpace, vk::ColorSpaceKHR::eSrgbNonlinear);
    EXPECT_EQ(swapchain->GetExtent(), (vk::Extent2D{320, 200}));
    EXPECT_EQ(swapchain->GetWidth(), 320u);
    EXPECT_EQ(swapchain->GetHeight(), 200u);
    EXPECT_EQ(swapchain->GetFrameIndex(), 0u);
    EXPECT_TRUE(swapchain->GetHandle());
    // No HDR format on this surface, and HDR is not allowed here either.
    EXPECT_FALSE(swapchain->HasHDR());
    EXPECT_FALSE(swapchain->GetHDR());
    // Switching HDR to the state it has does nothing.
    const vk::SwapchainKHR before = swapchain->GetHandle();
    swapchain->SetHDR(false);
    EXPECT_EQ(swapchain->GetHandle(), before);
}

TEST_F(SwapchainWindow, VsyncOnGivesFifo) {
    Ps4Settings::Get().vsync.store(true);
    std::string printed;
    const auto swapchain = MakeSwapchain(&printed);
    EXPECT_EQ(printed, "Swapchain: VSync on (Fifo)\n");
    EXPECT_EQ(swapchain->GetPresentMode(), vk::PresentModeKHR::eFifo);
    // A FIFO swapchain has the 4 images asked for (the minimum 3, plus one).
    EXPECT_EQ(swapchain->GetImageCount(), 4u);
}

TEST_F(SwapchainWindow, FrameIndexCyclesThroughTheImages) {
    const auto swapchain = MakeSwapchain();
    const u32 count = swapchain->GetImageCount();
    for (u32 i = 0; i < count + 2; ++i) {
        EXPECT_EQ(swapchain->GetFrameIndex(), i % count);
        ASSERT_TRUE(PresentClear(*swapchain, {0.1f, 0.2f, 0.3f, 1.0f}));
    }
    scheduler->Finish();
}

TEST_F(SwapchainWindow, RecreatedForANewWindowSizeBetweenPresents) {
    const auto swapchain = MakeSwapchain();
    ASSERT_TRUE(PresentClear(*swapchain, {0.0f, 0.5f, 0.0f, 1.0f}));
    ResizeWindow(400, 300);
    // The old swapchain no longer fits the window: its next acquire is suboptimal here. The
    // image is acquired all the same, so it is presented, and the swapchain is marked for
    // recreation.
    ASSERT_TRUE(swapchain->AcquireNextImage());
    SubmitClear(*swapchain, {0.0f, 0.0f, 0.5f, 1.0f});
    {
        std::unique_lock lock{Scheduler::SubmitMutex()};
        EXPECT_FALSE(swapchain->Present());
    }
    // Until the recreation, nothing is acquired: an acquire would signal the frame's semaphore
    // (the second one while it is still signalled, which the validation layer reports), and the
    // recreation would destroy it pending.
    EXPECT_FALSE(swapchain->AcquireNextImage());
    EXPECT_FALSE(swapchain->AcquireNextImage());
    ASSERT_TRUE(PresentClear(*swapchain, {0.5f, 0.0f, 0.0f, 1.0f}));
    EXPECT_EQ(swapchain->GetExtent(), (vk::Extent2D{400, 300}));
    EXPECT_EQ(swapchain->GetWidth(), 400u);
    EXPECT_EQ(swapchain->GetHeight(), 300u);
    EXPECT_EQ(swapchain->GetImageCount(), 5u);
    ASSERT_TRUE(PresentClear(*swapchain, {0.5f, 0.5f, 0.0f, 1.0f}));
    scheduler->Finish();
}

TEST_F(SwapchainWindow, RecreationWaitsForTheSubmissionLock) {
    const auto swapchain = MakeSwapchain();
    for (const bool change_vsync : {false, true}) {
        std::atomic<bool> released{false};
        std::unique_lock lock{Scheduler::SubmitMutex()};
        auto recreation = std::async(std::launch::async, [&] {
            if (change_vsync) {
                Ps4Settings::Get().vsync.store(true);
                testing::internal::CaptureStdout();
                swapchain->UpdateVsync();
                testing::internal::GetCapturedStdout();
            } else {
                swapchain->Recreate(320, 200);
            }
            return released.load();
        });
        // The recreation cannot finish before the lock is released here.
        EXPECT_EQ(recreation.wait_for(50ms), std::future_status::timeout);
        released.store(true);
        lock.unlock();
        EXPECT_TRUE(recreation.get()) << (change_vsync ? "UpdateVsync" : "Recreate");
    }
    EXPECT_EQ(swapchain->GetPresentMode(), vk::PresentModeKHR::eFifo);
    ASSERT_TRUE(PresentClear(*swapchain, {0.2f, 0.2f, 0.2f, 1.0f}));
    scheduler->Finish();
}

TEST_F(SwapchainWindow, UpdateVsyncWaitsForTheDeviceOnlyWhenTheSettingChanged) {
    const auto swapchain = MakeSwapchain();
    HostGate gate{instance->GetDevice()};

    // Work that cannot finish until the gate opens: a device wait would never return.
    u64 tick = gate.Submit(*scheduler, 1);
    const vk::SwapchainKHR before = swapchain->GetHandle();
    auto unchanged = std::async(std::launch::async, [&] { swapchain->UpdateVsync(); });
    const bool returned = unchanged.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "UpdateVsync with unchanged settings waited for the device";
    EXPECT_EQ(swapchain->GetHandle(), before);
    gate.Open(1);
    unchanged.get();
    scheduler->Wait(tick);

    // Changed, it waits for the gated work before it recreates.
    tick = gate.Submit(*scheduler, 2);
    Ps4Settings::Get().vsync.store(true);
    std::thread opener{[&] {
        std::this_thread::sleep_for(100ms);
        gate.Open(2);
    }};
    testing::internal::CaptureStdout();
    swapchain->UpdateVsync();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Swapchain: VSync on (Fifo)\n");
    EXPECT_TRUE(scheduler->IsFree(tick)) << "recreated before the device was idle";
    opener.join();
    EXPECT_EQ(swapchain->GetPresentMode(), vk::PresentModeKHR::eFifo);

    // The display mode counts too: full screen recreates once, and then no more.
    Ps4Settings::Get().display_mode.store(2);
    const vk::SwapchainKHR windowed = swapchain->GetHandle();
    testing::internal::CaptureStdout();
    swapchain->UpdateVsync();
    const vk::SwapchainKHR fullscreen = swapchain->GetHandle();
    swapchain->UpdateVsync();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(fullscreen, windowed);
    EXPECT_EQ(swapchain->GetHandle(), fullscreen);
    Ps4Settings::Get().display_mode.store(0);
}

TEST_F(SwapchainWindow, ThreeHundredPresentedClearsAndTheWindowShowsTheLast) {
    const auto swapchain = MakeSwapchain();
    constexpr int Frames = 300;
    // Each frame its own colour; the last one is (0.8, 0.4, 0.2).
    const auto colour = [](int i) {
        const float t = static_cast<float>(Frames - 1 - i) / Frames;
        return std::array<float, 4>{0.8f - 0.5f * t, 0.4f + 0.5f * t, 0.2f + 0.3f * t, 1.0f};
    };
    int presented = 0;
    for (int i = 0; i < Frames; ++i) {
        presented += PresentClear(*swapchain, colour(i)) ? 1 : 0;
    }
    EXPECT_EQ(presented, Frames);
    scheduler->Finish();
    ASSERT_EQ(instance->GetPresentQueue().waitIdle(), vk::Result::eSuccess);

    const auto x11_window =
        reinterpret_cast<std::uintptr_t>(window->GetWindowInfo().render_surface);
    const std::filesystem::path png = std::filesystem::absolute("swapchain_window.png");
    std::filesystem::remove(png);
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr);
    const std::string command = "ffmpeg -v error -y -f x11grab -window_id " +
                                std::to_string(x11_window) + " -i '" + display +
                                "' -frames:v 1 '" + png.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    Ps4Png::Image picture;
    ASSERT_TRUE(Ps4Png::LoadRgba(png.c_str(), picture));
    ASSERT_EQ(picture.width, 320);
    ASSERT_EQ(picture.height, 200);
    // The UNORM image holds the clear colour as given, and the window shows it unchanged.
    const std::array<float, 4> last = colour(Frames - 1);
    u64 off = 0;
    for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
        for (int c = 0; c < 3; ++c) {
            const int expected = static_cast<int>(std::lround(last[c] * 255.0f));
            off += std::abs(picture.rgba[i + c] - expected) > 1 ? 1 : 0;
        }
    }
    EXPECT_EQ(off, 0u) << "first pixel " << int{picture.rgba[0]} << "," << int{picture.rgba[1]}
                       << "," << int{picture.rgba[2]};
}

} // namespace
} // namespace vk_swapchain_test
} // namespace Vulkan
