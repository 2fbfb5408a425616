// The overlay's frames on the software device with validation on, drawn into offscreen images of
// a swapchain format at 1280x720 and 3840x2160: what each window changes and where, the UI scale
// and frame time, the restart confirmation, and nothing drawn when nothing is to be shown. The
// swapchain is B8G8R8A8 UNORM wherever the surface lists it (VARDENNE_TEST_UNORM_TARGET=1 draws
// into that) and B8G8R8A8 sRGB otherwise. The 1280x720 frame with the performance text and a
// choice list is kept as overlay_1280x720.png (overlay_1280x720_unorm.png) beside the test.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <stb/stb_image_write.h>

#include "gpu_fixture.h"
#include "shim/ps4_overlay.h"
#include "shim/ps4_overlay_render.h"
#include "shim/ps4_perf_stats.h"
#include "shim/ps4_png.h"
#include "shim/ps4_settings.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

using namespace Vulkan;
using namespace Vulkan::Testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const bool kUnormTarget = [] {
    const char* value = std::getenv("VARDENNE_TEST_UNORM_TARGET");
    return value != nullptr && value[0] == '1';
}();
const vk::Format kSwapchainFormat = kUnormTarget ? vk::Format::eB8G8R8A8Unorm : vk::Format::eB8G8R8A8Srgb;
constexpr u8 kClear[4] = {40, 30, 20, 255}; // B, G, R, A as stored

// The clock Render reads, moved by the tests.
Clock::time_point g_now = Clock::time_point{} + std::chrono::hours{1};
Clock::time_point FakeNow() {
    return g_now;
}

// The byte the attachment stores for a value the UI writes: the value itself in a UNORM image,
// its sRGB encoding in an sRGB one.
int Stored(float value) {
    const float v = kUnormTarget          ? value
                    : value <= 0.0031308f ? value * 12.92f
                                          : 1.055f * std::pow(value, 1.0f / 2.4f) - 0.055f;
    return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

struct Frame {
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> bgra;
    const u8* At(u32 x, u32 y) const {
        return bgra.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    }
    bool Changed(u32 x, u32 y) const {
        const u8* p = At(x, y);
        return p[0] != kClear[0] || p[1] != kClear[1] || p[2] != kClear[2];
    }
};

class OverlayDraw : public GpuSuite {
protected:
    static void SetUpTestSuite() {
        GpuSuite::SetUpTestSuite();
        scheduler = new Scheduler{*instance};
        testing::internal::CaptureStdout();
        Ps4Overlay::Init(*instance, *scheduler, kSwapchainFormat, 3);
        testing::internal::GetCapturedStdout();
        Ps4Overlay::Detail::SetClock(FakeNow);
    }
    void SetUp() override {
        auto& settings = Ps4Settings::Get();
        settings.show_fps.store(false);
        settings.overlay_items.store(Ps4PerfStats::Fps | Ps4PerfStats::FrameTime);
        settings.overlay_corner.store(1);
        settings.overlay_layout.store(1);
        settings.restart_unconfirmed.store(false);
        Ps4Overlay::SetLoading(false, 0, 0);
        Ps4Overlay::SetBackgroundLoading(0, 0);
    }

    // Clears an image, lets the overlay draw into it when it has something to show, reads it back.
    Frame Draw(u32 width, u32 height, bool render_anyway = false) {
        TestImage target{*instance, ColorImageInfo(kSwapchainFormat, width, height,
                                                   vk::ImageUsageFlagBits::eColorAttachment |
                                                       vk::ImageUsageFlagBits::eTransferSrc |
                                                       vk::ImageUsageFlagBits::eTransferDst)};
        HostBuffer readback{Allocator(), static_cast<vk::DeviceSize>(width) * height * 4};
        const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
        ImageBarrier(cmdbuf, target.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
        // The clear value is stored as it is, or sRGB-encoded.
        const auto linear = [](u8 v) {
            return kUnormTarget ? v / 255.0f : static_cast<float>(std::pow((v / 255.0 + 0.055) / 1.055, 2.4));
        };
        cmdbuf.clearColorImage(target.image, vk::ImageLayout::eTransferDstOptimal,
                               vk::ClearColorValue{std::array<float, 4>{linear(kClear[2]), linear(kClear[1]),
                                                                        linear(kClear[0]), 1.0f}},
                               vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
        ImageBarrier(cmdbuf, target.image, vk::ImageLayout::eTransferDstOptimal,
                     vk::ImageLayout::eColorAttachmentOptimal);
        if (render_anyway || Ps4Overlay::Visible()) {
            Ps4Overlay::Render(cmdbuf, *target.view, vk::Extent2D{width, height});
        }
        ImageBarrier(cmdbuf, target.image, vk::ImageLayout::eColorAttachmentOptimal,
                     vk::ImageLayout::eTransferSrcOptimal);
        cmdbuf.copyImageToBuffer(target.image, vk::ImageLayout::eTransferSrcOptimal, readback.buffer,
                                 vk::BufferImageCopy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                                     .imageExtent = {width, height, 1}});
        const u64 tick = scheduler->CurrentTick();
        scheduler->Flush();
        scheduler->Wait(tick);
        readback.Invalidate();
        Frame frame{width, height, std::vector<u8>(readback.data, readback.data + readback.size)};
        g_now += std::chrono::milliseconds{16};
        return frame;
    }

    inline static Scheduler* scheduler = nullptr;
};

TEST_F(OverlayDraw, PerformanceTextInEachCornerOnly) {
    auto& settings = Ps4Settings::Get();
    settings.show_fps.store(true);
    for (const u32 height : {720u, 2160u}) {
        const u32 width = height * 16 / 9;
        for (int corner = 0; corner < 4; ++corner) {
            settings.overlay_corner.store(corner);
            Draw(width, height); // the UI sizes its windows in the first frame
            if (height == 720 && corner == 0) {
                // The process's first UI frame has no previous one: 1/60 s.
                EXPECT_FLOAT_EQ(ImGui::GetIO().DeltaTime, 1.0f / 60.0f);
            }
            const Frame frame = Draw(width, height);
            const bool right = corner == 1 || corner == 3;
            const bool bottom = corner == 2 || corner == 3;
            u64 inside = 0;
            u64 outside = 0;
            for (u32 y = 0; y < height; y += 2) {
                for (u32 x = 0; x < width; x += 2) {
                    if (!frame.Changed(x, y)) {
                        continue;
                    }
                    const bool in_corner = (right ? x >= width / 2 : x < width / 2) &&
                                           (bottom ? y >= height / 2 : y < height / 2);
                    (in_corner ? inside : outside) += 1;
                }
            }
            EXPECT_GT(inside, 100u) << height << " corner " << corner;
            EXPECT_EQ(outside, 0u) << height << " corner " << corner;
        }
    }
}

TEST_F(OverlayDraw, NothingToShowDrawsNothing) {
    EXPECT_FALSE(Ps4Overlay::Visible());
    // Render is called all the same: it records nothing and the image keeps its clear colour.
    const Frame frame = Draw(320, 180, true);
    for (u32 y = 0; y < frame.height; ++y) {
        for (u32 x = 0; x < frame.width; ++x) {
            ASSERT_FALSE(frame.Changed(x, y)) << x << "," << y;
        }
    }
}

TEST_F(OverlayDraw, LoadingScreenWithAndWithoutProgress) {
    // The progress bar's fill is the dark style's plot colour (0.90, 0.70, 0.00).
    const int bar[3] = {Stored(0.0f), Stored(0.70f), Stored(0.90f)}; // B, G, R
    auto bar_pixels = [&](const Frame& frame) {
        u64 count = 0;
        for (u32 y = 0; y < frame.height; ++y) {
            for (u32 x = 0; x < frame.width; ++x) {
                const u8* p = frame.At(x, y);
                count += std::abs(p[0] - bar[0]) <= 1 && std::abs(p[1] - bar[1]) <= 1 &&
                         std::abs(p[2] - bar[2]) <= 1;
            }
        }
        return count;
    };
    auto central = [](const Frame& frame) {
        for (u32 y = 0; y < frame.height; ++y) {
            for (u32 x = 0; x < frame.width; ++x) {
                const bool middle = x >= frame.width * 0.29 && x < frame.width * 0.71;
                if (frame.Changed(x, y) && !middle) {
                    return false;
                }
            }
        }
        return true;
    };
    Ps4Overlay::SetLoading(true, 0, 0);
    Draw(1280, 720);
    const Frame preparing = Draw(1280, 720);
    Ps4Overlay::SetLoading(true, 50, 100);
    Draw(1280, 720);
    const Frame progress = Draw(1280, 720);
    EXPECT_EQ(bar_pixels(preparing), 0u);
    EXPECT_GT(bar_pixels(progress), 1000u);
    EXPECT_TRUE(central(preparing));
    EXPECT_TRUE(central(progress));
    EXPECT_NE(preparing.bgra, progress.bgra);
}

TEST_F(OverlayDraw, ChoiceListShowsItsPictureAndFramesTheHighlight) {
    const fs::path picture = fs::temp_directory_path() / ("vardenne-draw-" + std::to_string(getpid()) + ".png");
    const std::string command = "ffmpeg -v error -y -f lavfi -i 'color=c=0x00ff00:size=96x54,format=rgb24' "
                                "-frames:v 1 '" + picture.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::vector<Ps4Png::Image> pictures(3);
    ASSERT_TRUE(Ps4Png::LoadRgba(picture.c_str(), pictures[1]));
    Ps4Settings::Get().show_fps.store(true);
    Ps4Overlay::BeginChoice("Load which save?", {"Slot 1", "Slot 2", "Slot 3"}, std::move(pictures), 1);
    Draw(1280, 720);
    const Frame frame = Draw(1280, 720);
    const int frame_colour[3] = {Stored(140 / 255.0f), Stored(230 / 255.0f), 255};
    u64 green = 0;
    u64 outline = 0;
    for (u32 y = 0; y < frame.height; ++y) {
        for (u32 x = 0; x < frame.width; ++x) {
            const u8* p = frame.At(x, y);
            green += p[0] == 0 && p[1] == 255 && p[2] == 0;
            outline += std::abs(p[0] - frame_colour[0]) <= 2 && std::abs(p[1] - frame_colour[1]) <= 2 &&
                       std::abs(p[2] - frame_colour[2]) <= 2;
        }
    }
    // The picture is drawn at 228 x 128 times the scale of a 720-line image (0.75).
    EXPECT_GE(green, static_cast<u64>(171 * 96 * 0.9));
    EXPECT_LE(green, static_cast<u64>(172 * 97));
    EXPECT_GT(outline, 400u);
    const char* png = kUnormTarget ? "overlay_1280x720_unorm.png" : "overlay_1280x720.png";
    ASSERT_EQ(stbi_write_png(png, 1280, 720, 4, [&] {
                  static std::vector<u8> rgba;
                  rgba = frame.bgra;
                  for (std::size_t i = 0; i < rgba.size(); i += 4) {
                      std::swap(rgba[i], rgba[i + 2]);
                  }
                  return rgba.data();
              }(), 1280 * 4),
              1);

    // Cancelled, the list's textures are retired; the overlay stays visible until they are freed.
    SDL_Event escape{};
    escape.type = SDL_KEYDOWN;
    escape.key.keysym.sym = SDLK_ESCAPE;
    Ps4Settings::Get().show_fps.store(false);
    EXPECT_TRUE(Ps4Overlay::HandleEvent(escape));
    EXPECT_EQ(Ps4Overlay::PollChoice(), -2);
    EXPECT_TRUE(Ps4Overlay::Visible());
    for (int i = 0; i < 3 && Ps4Overlay::Visible(); ++i) {
        Draw(320, 180);
    }
    EXPECT_FALSE(Ps4Overlay::Visible());
    fs::remove(picture);
}

TEST_F(OverlayDraw, ScaleAppliedOnceAndFrameTime) {
    Ps4Settings::Get().show_fps.store(true);
    const float padding = ImGui::GetStyle().WindowPadding.x / Ps4Overlay::Detail::BaseScale();
    Draw(1280, 720);
    EXPECT_FLOAT_EQ(Ps4Overlay::Detail::BaseScale(), 0.75f);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowPadding.x, std::floor(padding * 0.75f));
    Draw(3840, 2160);
    EXPECT_FLOAT_EQ(Ps4Overlay::Detail::BaseScale(), 2.0f);
    const float at_two = ImGui::GetStyle().WindowPadding.x;
    Draw(3840, 2160);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowPadding.x, at_two);
    EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 2.0f);

    // Frame times: 16 ms apart as given; a 2 s gap counts as 1/60.
    Draw(320, 180);
    EXPECT_NEAR(ImGui::GetIO().DeltaTime, 0.016f, 1e-6f);
    g_now += std::chrono::seconds{2};
    Draw(320, 180);
    EXPECT_FLOAT_EQ(ImGui::GetIO().DeltaTime, 1.0f / 60.0f);
}

// The sizes a scale change touches, as one list of numbers.
std::vector<float> ScaledSizes(const ImGuiStyle& style) {
    std::vector<float> sizes;
    for (const ImVec2 v : {style.WindowPadding, style.FramePadding, style.ItemSpacing,
                           style.ItemInnerSpacing, style.WindowMinSize}) {
        sizes.push_back(v.x);
        sizes.push_back(v.y);
    }
    for (const float f : {style.WindowRounding, style.FrameRounding, style.GrabRounding,
                          style.ScrollbarSize, style.IndentSpacing, style.GrabMinSize}) {
        sizes.push_back(f);
    }
    return sizes;
}

// A hundred window sizes one after the other leave the style as one change to the last size
// would: padding and rounding do not wear away with every change.
TEST_F(OverlayDraw, ManySizeChangesLeaveTheStyleAsOneWould) {
    Ps4Settings::Get().show_fps.store(true);
    Draw(64, 1080); // scale 1: the style as it was made
    const ImGuiStyle unscaled = ImGui::GetStyle();
    for (u32 i = 0; i < 100; ++i) {
        Draw(64, 810 + (i * 379) % 1400);
    }
    Draw(64, 1080);
    EXPECT_EQ(ScaledSizes(ImGui::GetStyle()), ScaledSizes(unscaled));
    Draw(64, 1620);
    ImGuiStyle once = unscaled;
    once.ScaleAllSizes(1.5f);
    EXPECT_EQ(ScaledSizes(ImGui::GetStyle()), ScaledSizes(once));
    EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 1.5f);
}

TEST_F(OverlayDraw, RestartConfirmedAfter600FramesNotCountingLoading) {
    const fs::path config = fs::temp_directory_path() / ("vardenne-confirm-" + std::to_string(getpid()) + ".ini");
    fs::remove(config);
    setenv("VARDENNE_CONFIG", config.c_str(), 1);
    auto& settings = Ps4Settings::Get();
    settings.restart_unconfirmed.store(true);
    testing::internal::CaptureStdout();
    // Loading frames are drawn but not counted.
    Ps4Overlay::SetLoading(true, 0, 0);
    for (int i = 0; i < 20; ++i) {
        Draw(64, 36);
    }
    Ps4Overlay::SetLoading(false, 0, 0);
    // With nothing to show the overlay records nothing, so frames can be counted without an image.
    ASSERT_FALSE(Ps4Overlay::Visible());
    const vk::CommandBuffer none{};
    for (int i = 0; i < 599; ++i) {
        Ps4Overlay::Render(none, vk::ImageView{}, vk::Extent2D{320, 180});
    }
    EXPECT_TRUE(settings.restart_unconfirmed.load());
    EXPECT_FALSE(fs::exists(config));
    Ps4Overlay::Render(none, vk::ImageView{}, vk::Extent2D{320, 180});
    EXPECT_FALSE(settings.restart_unconfirmed.load());
    for (int i = 0; i < 700; ++i) {
        Ps4Overlay::Render(none, vk::ImageView{}, vk::Extent2D{320, 180});
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Settings: graphics options confirmed after restart\n");
    EXPECT_TRUE(fs::exists(config));
    unsetenv("VARDENNE_CONFIG");
    fs::remove(config);
}

} // namespace
