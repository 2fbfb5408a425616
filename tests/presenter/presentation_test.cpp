// Presentation, screenshots and raw frame dumps: the fit and frame-size rules and the screenshot
// conversion as tables, then frames presented on a 1280 x 1024 window under the virtual X server
// (validation on) and grabbed with ffmpeg, the count of completed presentations against a GPU
// held on a gate, a minimised window, screenshot files read back with libpng and the dump
// trigger's raw files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <SDL.h>

#include "common/path_util.h"
#include "presenter_fixture.h"
#include "shim/kernel_service.h"

namespace Vulkan {
namespace presentation_test {
namespace {

using namespace Vulkan::Testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(PresentationMath, BlitFitsTheFrameInsideBlackBars) {
    struct Case {
        s32 fw, fh, sw, sh;
        s32 x0, y0, x1, y1;
    };
    const Case cases[] = {
        // 16:9 in a taller window: bars above and below.
        {1920, 1080, 1280, 1024, 0, 152, 1280, 872},
        {1920, 1080, 2560, 1600, 0, 80, 2560, 1520},
        // The same aspect: the whole image, scaled down.
        {3840, 2160, 1920, 1080, 0, 0, 1920, 1080},
        // A narrower frame in a 16:9 window: bars left and right.
        {1350, 1080, 1920, 1080, 285, 0, 1635, 1080},
        // Windows a pixel across: the picture keeps a pixel.
        {1920, 1080, 1, 400, 0, 199, 1, 200},
        {1, 1, 400, 1, 199, 0, 200, 1},
    };
    for (const Case& c : cases) {
        const vk::ImageBlit blit = MakeImageBlitFit(c.fw, c.fh, c.sw, c.sh);
        SCOPED_TRACE(std::to_string(c.fw) + "x" + std::to_string(c.fh) + " in " +
                     std::to_string(c.sw) + "x" + std::to_string(c.sh));
        EXPECT_EQ(blit.srcOffsets[0], (vk::Offset3D{0, 0, 0}));
        EXPECT_EQ(blit.srcOffsets[1], (vk::Offset3D{c.fw, c.fh, 1}));
        EXPECT_EQ(blit.dstOffsets[0], (vk::Offset3D{c.x0, c.y0, 0}));
        EXPECT_EQ(blit.dstOffsets[1], (vk::Offset3D{c.x1, c.y1, 1}));
        EXPECT_EQ(blit.srcSubresource.aspectMask, vk::ImageAspectFlagBits::eColor);
        EXPECT_EQ(blit.dstSubresource.layerCount, 1u);
    }
}

TEST(PresentationMath, FrameSizeFollowsTheOutputAndTheGuestAspect) {
    struct Case {
        int output_res;
        vk::Extent2D extent;
        float ratio;
        vk::Extent2D frame;
    };
    const Case cases[] = {
        {-1, {2560, 1440}, 16.0f / 9.0f, {2560, 1440}},
        {-1, {1280, 1024}, 16.0f / 9.0f, {1280, 720}},
        // A chosen output size ignores the window.
        {3, {1920, 1080}, 16.0f / 9.0f, {3840, 2160}},
        {0, {640, 360}, 16.0f / 9.0f, {1280, 720}},
        // A 1280 x 1024 guest picture in a 16:9 output: the output's height, narrower.
        {1, {1280, 1024}, 1.25f, {1350, 1080}},
        // A window a pixel wide or high still gets frames of a pixel.
        {-1, {1, 600}, 16.0f / 9.0f, {1, 1}},
        {-1, {600, 1}, 16.0f / 9.0f, {1, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FitFrameSize(OutputSize(c.output_res, c.extent), c.ratio), c.frame)
            << c.output_res << " " << c.extent.width << "x" << c.extent.height;
    }
}

TEST(PresentationMath, ScreenshotConversion) {
    auto a2b10 = [](u32 r, u32 g, u32 b) {
        const u32 texel = (3u << 30) | (b << 20) | (g << 10) | r;
        std::array<u8, 4> bytes{};
        std::memcpy(bytes.data(), &texel, 4);
        return bytes;
    };
    struct Case {
        const char* what;
        vk::Format format;
        bool hdr;
        std::array<u8, 4> texel;
        std::array<u8, 4> rgba;
    };
    const Case cases[] = {
        {"RGBA8 as it is", vk::Format::eR8G8B8A8Unorm, false, {10, 20, 30, 0}, {10, 20, 30, 255}},
        {"RGBA8 sRGB unconverted", vk::Format::eR8G8B8A8Srgb, false, {10, 20, 30, 7},
         {10, 20, 30, 255}},
        {"BGRA8 swapped", vk::Format::eB8G8R8A8Unorm, false, {10, 20, 30, 0}, {30, 20, 10, 255}},
        {"BGRA8 sRGB", vk::Format::eB8G8R8A8Srgb, true, {1, 2, 3, 4}, {3, 2, 1, 255}},
        {"10-bit full", vk::Format::eA2B10G10R10UnormPack32, false, a2b10(1023, 512, 0),
         {255, 128, 0, 255}},
        {"10-bit rounding", vk::Format::eA2B10G10R10UnormPack32, false, a2b10(1, 2, 3),
         {0, 0, 1, 255}},
        {"PQ black", vk::Format::eA2B10G10R10UnormPack32, true, a2b10(0, 0, 0), {0, 0, 0, 255}},
        // PQ code 520 is about 101 nits, 769 about 1000.
        {"PQ 100 nits grey", vk::Format::eA2B10G10R10UnormPack32, true, a2b10(520, 520, 520),
         {255, 255, 255, 255}},
        {"PQ 1000 nits grey", vk::Format::eA2B10G10R10UnormPack32, true, a2b10(769, 769, 769),
         {255, 255, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> out;
        ASSERT_TRUE(ScreenshotToRgba8(c.texel.data(), 1, 1, c.format, c.hdr, out));
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ((std::array<u8, 4>{out[0], out[1], out[2], out[3]}), c.rgba);
    }
    // A dim PQ grey stays grey and below white; the tone curve rises with the level.
    std::vector<u8> dim;
    std::vector<u8> brighter;
    ASSERT_TRUE(ScreenshotToRgba8(a2b10(300, 300, 300).data(), 1, 1,
                                  vk::Format::eA2B10G10R10UnormPack32, true, dim));
    ASSERT_TRUE(ScreenshotToRgba8(a2b10(400, 400, 400).data(), 1, 1,
                                  vk::Format::eA2B10G10R10UnormPack32, true, brighter));
    EXPECT_GT(dim[0], 0);
    EXPECT_LT(dim[0], brighter[0]);
    EXPECT_LT(brighter[0], 255);
    EXPECT_NEAR(dim[0], dim[1], 2);
    EXPECT_NEAR(dim[1], dim[2], 2);

    std::vector<u8> out;
    for (const vk::Format format : {vk::Format::eR16G16B16A16Sfloat, vk::Format::eR8G8B8A8Snorm,
                                    vk::Format::eA2R10G10B10UnormPack32}) {
        EXPECT_FALSE(ScreenshotToRgba8(a2b10(0, 0, 0).data(), 1, 1, format, false, out))
            << vk::to_string(format);
    }
}

TEST(PresentationMath, SerialAndFileNames) {
    const std::pair<const char*, const char*> serials[] = {
        {"CUSA01234", "CUSA01234"},   {"A-b_9", "A-b_9"},       {"", "ps4"},
        {"../../x", "ps4"},           {"a/b", "ps4"},           {"a b", "ps4"},
        {"123456789012345", "123456789012345"}, {"1234567890123456", "ps4"},
    };
    for (const auto& [serial, used] : serials) {
        EXPECT_EQ(ScreenshotSerial(serial), used) << serial;
    }

    // The same name twice: the second gets "_2", the third "_3"; nothing is replaced.
    const fs::path folder = fs::absolute("presentation_names");
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path path = folder / "ps4_20260101_120000_042.png";
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        fs::path chosen;
        std::FILE* file = CreateScreenshotFile(path, chosen);
        ASSERT_NE(file, nullptr);
        std::fputc('0' + i, file);
        std::fclose(file);
        names.push_back(chosen.filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ps4_20260101_120000_042.png",
                                               "ps4_20260101_120000_042_2.png",
                                               "ps4_20260101_120000_042_3.png"}));
    std::ifstream first{path};
    EXPECT_EQ(first.get(), '0');
    // A missing folder: no file, no endless retry.
    fs::path chosen;
    EXPECT_EQ(CreateScreenshotFile(folder / "missing" / "a.png", chosen), nullptr);
    fs::remove_all(folder);
}

class PresentationWindow : public PresenterWindowBase {
protected:
    static void SetUpTestSuite() {
        StartPresenter(1280, 1024, "Presentation test");
    }

    void SetUp() override {
        PresenterWindowBase::SetUp();
        Ps4Settings::Get().show_fps.store(false);
    }

    static Frame* PrepareRgba8() {
        return made->PrepareFrame(Group(PixelFormat::A8R8G8B8Srgb), Rgba8Buffer);
    }

    // Waits until `count` presentations have completed since start, 20 s at most.
    static bool WaitForCount(u64 count) {
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (Presenter::completed_presentations.load() < count) {
            if (std::chrono::steady_clock::now() > give_up) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Returns once everything deferred so far to the scheduler's priority thread has run.
    static void DrainPriorityJobs(Scheduler& scheduler) {
        std::promise<void> done;
        scheduler.DeferPriorityOperation([&done] { done.set_value(); });
        scheduler.Flush();
        ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
    }

    static void PushWindowEvent(SDL_WindowEventID event) {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.windowID = SDL_GetWindowID(window->GetSDLWindow());
        e.window.event = event;
        ASSERT_EQ(SDL_PushEvent(&e), 1);
        window->PollEvents();
    }
};

// A 16:9 frame on a 1280 x 1024 window, grabbed from the X server: black rows 0-151 and
// 872-1023, the picture in between (its green channel is the guest row).
TEST_F(PresentationWindow, FitsA16By9FrameBetweenBlackBars) {
    ASSERT_EQ(window->GetWidth(), 1280);
    ASSERT_EQ(window->GetHeight(), 1024);
    const u64 before = Presenter::completed_presentations.load();
    Frame* frame = PrepareRgba8();
    made->Present(frame);
    // The frames made from now on fit the window's output.
    EXPECT_EQ(made->ExpectedFrameSize(), (vk::Extent2D{1280, 720}));
    ASSERT_TRUE(WaitForCount(before + 1));
    // The next frame is made at the new size and shows the same way.
    frame = PrepareRgba8();
    EXPECT_EQ(frame->width, 1280u);
    EXPECT_EQ(frame->height, 720u);
    made->Present(frame);
    ASSERT_TRUE(WaitForCount(before + 2));

    std::string why;
    const Ps4Png::Image picture =
        GrabWindowUntil(*window, "presentation_fit.png", [&](const Ps4Png::Image& picture) {
            if (picture.width != 1280 || picture.height != 1024) {
                why = "size " + std::to_string(picture.width) + "x" +
                      std::to_string(picture.height);
                return false;
            }
            for (int y = 0; y < picture.height; ++y) {
                const bool bar = y < 152 || y >= 872;
                // The guest row under the middle of this window row (linear filtering).
                const double guest_y = (y - 152 + 0.5) * 1.5 - 0.5;
                const double wrapped = guest_y - 256.0 * std::floor(guest_y / 256.0);
                for (int x = 0; x < picture.width; x += 7) {
                    const u8* p =
                        &picture.rgba[(static_cast<std::size_t>(y) * picture.width + x) * 4];
                    if (bar && (p[0] > 1 || p[1] > 1 || p[2] > 1)) {
                        why = "lit bar at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
                        return false;
                    }
                    if (!bar && wrapped > 2.0 && wrapped < 253.0 &&
                        std::abs(p[1] - wrapped) > 2.5) {
                        why = "picture at (" + std::to_string(x) + ", " + std::to_string(y) +
                              ") green " + std::to_string(p[1]) + " want " +
                              std::to_string(wrapped);
                        return false;
                    }
                }
            }
            why.clear();
            return true;
        });
    EXPECT_TRUE(why.empty()) << why;
}

// Presentations count once the GPU has run them, never before: with the present scheduler held
// after a presentation's submission the count stands still and the frame's fence stays
// unsignalled. (On the software device the present itself waits for the GPU, so it runs on a
// thread of its own.)
TEST_F(PresentationWindow, CountsPresentationsOnlyOnceTheGpuHasRunThem) {
    auto& settings = Ps4Settings::Get();
    // The overlay drawn over the picture as well.
    settings.show_fps.store(true);
    const u64 before = Presenter::completed_presentations.load();
    Frame* first = PrepareRgba8();
    Frame* second = PrepareRgba8();
    made->GetDrawScheduler().Wait(second->ready_tick);

    Scheduler& present = made->GetPresentScheduler();
    const u64 hold = Hold(present);
    const u64 held_tick = present.CurrentTick();
    auto presenting = std::async(std::launch::async, [&] { made->Present(first); });
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (present.CurrentTick() == held_tick && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(present.CurrentTick(), held_tick) << "the presentation was not submitted";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Presenter::completed_presentations.load(), before);
    const vk::Device device = made->GetInstance().GetDevice();
    EXPECT_EQ(device.getFenceStatus(first->present_done), vk::Result::eNotReady);
    Release(hold);
    presenting.get();
    made->Present(second);

    ASSERT_TRUE(WaitForCount(before + 2));
    present.Finish();
    DrainPriorityJobs(present);
    EXPECT_EQ(Presenter::completed_presentations.load(), before + 2);
    EXPECT_EQ(device.getFenceStatus(first->present_done), vk::Result::eSuccess);
    EXPECT_EQ(device.getFenceStatus(second->present_done), vk::Result::eSuccess);
    settings.show_fps.store(false);
}

// Every road on which the driver reports the window's surface lost ends the run in order, as
// for any display that closes: on the loading screen, at a frame's acquire and at its present.
// The driver's answer is put in place of its functions, in a process of the test's own.
VKAPI_ATTR VkResult VKAPI_CALL LostSurfaceAcquire(VkDevice, VkSwapchainKHR, uint64_t, VkSemaphore,
                                                  VkFence, uint32_t*) {
    return VK_ERROR_SURFACE_LOST_KHR;
}
VKAPI_ATTR VkResult VKAPI_CALL LostSurfacePresent(VkQueue, const VkPresentInfoKHR*) {
    return VK_ERROR_SURFACE_LOST_KHR;
}

TEST_F(PresentationWindow, ALostSurfaceEndsTheRunOnEveryRoad) {
    // The death tests read standard error themselves: the validation watch ends first (nothing
    // is drawn before they run).
    watch.Finish();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto& dispatch = VULKAN_HPP_DEFAULT_DISPATCHER;
    EXPECT_EXIT(
        {
            dispatch.vkAcquireNextImageKHR = LostSurfaceAcquire;
            made->PresentLoadingFrame();
        },
        testing::ExitedWithCode(1), "ERROR: the display closed");
    EXPECT_EXIT(
        {
            dispatch.vkAcquireNextImageKHR = LostSurfaceAcquire;
            made->Present(PrepareRgba8());
        },
        testing::ExitedWithCode(1), "ERROR: the display closed");
    EXPECT_EXIT(
        {
            dispatch.vkQueuePresentKHR = LostSurfacePresent;
            made->Present(PrepareRgba8());
        },
        testing::ExitedWithCode(1), "ERROR: the display closed");
    EXPECT_EXIT(
        {
            dispatch.vkQueuePresentKHR = LostSurfacePresent;
            made->PresentLoadingFrame();
        },
        testing::ExitedWithCode(1), "ERROR: the display closed");
}

// A minimised window (SDL on X11 keeps its size; the event is pushed, as the virtual X server
// has no window manager): the frame goes back at once with nothing submitted, counted once its
// held preparation has run; the loading frame is skipped; a screenshot request waits.
TEST_F(PresentationWindow, MinimisedWindowDrawsNothing) {
    PushWindowEvent(SDL_WINDOWEVENT_MINIMIZED);
    ASSERT_EQ(window->GetWidth(), 0);
    ASSERT_EQ(window->GetHeight(), 0);
    // A size change while minimised does not bring the size back.
    PushWindowEvent(SDL_WINDOWEVENT_SIZE_CHANGED);
    ASSERT_EQ(window->GetWidth(), 0);

    VideoCore::RequestScreenshot(VideoCore::ScreenshotRequest::GameOnly);
    const u64 before = Presenter::completed_presentations.load();
    const u64 hold = HoldDrawScheduler();
    Frame* frame = PrepareRgba8();
    Scheduler& present = made->GetPresentScheduler();
    const u64 present_tick = present.CurrentTick();
    made->Present(frame);
    EXPECT_EQ(made->FreeFrames(), made->Frames().size());
    made->PresentLoadingFrame();
    EXPECT_EQ(present.CurrentTick(), present_tick) << "something was submitted";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Presenter::completed_presentations.load(), before);
    Release(hold);
    EXPECT_TRUE(WaitForCount(before + 1));
    EXPECT_EQ(VideoCore::ConsumeGameOnlyScreenshotRequests(), 1u);

    PushWindowEvent(SDL_WINDOWEVENT_RESTORED);
    EXPECT_EQ(window->GetWidth(), 1280);
    EXPECT_EQ(window->GetHeight(), 1024);
}

// A window dragged down to a pixel wide, then back: while it is that thin the frames are made a
// pixel each way (not of no height, which no image can be), and every frame of the pool gets an
// image at each size and frees the one before without fault.
TEST_F(PresentationWindow, AWindowAPixelWideAndBack) {
    const auto resize = [](int width, int height) {
        SDL_SetWindowSize(window->GetSDLWindow(), width, height);
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while ((window->GetWidth() != width || window->GetHeight() != height) &&
               std::chrono::steady_clock::now() < give_up) {
            window->PollEvents();
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(window->GetWidth(), width);
        ASSERT_EQ(window->GetHeight(), height);
    };
    const struct {
        int width, height;
        vk::Extent2D frame;
    } sizes[] = {{1, 400, {1, 1}}, {1280, 1024, {1280, 720}}};
    const u64 before = Presenter::completed_presentations.load();
    u64 presented = 0;
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        resize(size.width, size.height);
        // The first presentation at the new size sets the frame size; each frame is made
        // again at it when it is taken next.
        for (std::size_t i = 0; i <= made->Frames().size(); ++i) {
            Frame* frame = PrepareRgba8();
            if (i > 0) {
                EXPECT_EQ(frame->width, size.frame.width);
                EXPECT_EQ(frame->height, size.frame.height);
            }
            made->Present(frame);
            ++presented;
        }
        EXPECT_EQ(made->GetSwapchain().GetExtent(),
                  (vk::Extent2D{static_cast<u32>(size.width), static_cast<u32>(size.height)}));
    }
    EXPECT_TRUE(WaitForCount(before + presented));
}

// libpng's reading of a screenshot file as RGBA8.
std::vector<u8> ReadPng(const fs::path& path, u32& width, u32& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << path << ": " << image.message;
        return {};
    }
    image.format = PNG_FORMAT_RGBA;
    std::vector<u8> rgba(PNG_IMAGE_SIZE(image));
    EXPECT_NE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr), 0) << path;
    width = image.width;
    height = image.height;
    return rgba;
}

std::set<fs::path> FilesIn(const fs::path& folder) {
    std::set<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        files.insert(entry.path());
    }
    return files;
}

// A disk that fills up (a file size limit stands in for it) leaves no screenshot file behind:
// not with no room at all (an empty file), not when the stream's buffer holds the whole picture
// until the close, not when the picture is written out on the way (a cut one). With room, the
// same picture is written whole.
TEST(PresentationMath, AScreenshotThatCannotBeWrittenLeavesNoFile) {
    const fs::path folder = fs::absolute("presentation_full_disk");
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path path = folder / "shot.png";
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto noise = [](u32 side) {
        std::vector<u8> rgba(std::size_t{side} * side * 4);
        u32 state = side;
        for (u8& byte : rgba) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<u8>(state >> 24);
        }
        return rgba;
    };
    struct Case {
        u32 side;
        rlim_t limit;
    };
    for (const Case c : {Case{24, 0}, Case{24, 1024}, Case{64, 1024}, Case{64, RLIM_INFINITY}}) {
        SCOPED_TRACE(std::to_string(c.side) + " pixels square, limit " + std::to_string(c.limit));
        const std::vector<u8> rgba = noise(c.side);
        const rlimit limited{std::min(c.limit, saved.rlim_max), saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        fs::path written;
        std::string error;
        const bool ok = WriteScreenshotFile(path, rgba.data(), c.side, c.side, written, error);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_EQ(written, path);
        if (c.limit == RLIM_INFINITY) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(error, "");
            u32 width = 0;
            u32 height = 0;
            EXPECT_EQ(ReadPng(path, width, height), rgba);
            fs::remove(path);
        } else {
            EXPECT_FALSE(ok);
            // The system's own reason: the file grew past what it may hold.
            EXPECT_EQ(error, std::strerror(EFBIG));
            EXPECT_TRUE(FilesIn(folder).empty());
        }
    }
    sigaction(SIGXFSZ, &old, nullptr);
    fs::remove_all(folder);
}

// Three requests before a presentation give one file, the presented frame without bars; a
// serial that is not a plain name gives a "ps4_" file inside the screenshots folder.
TEST_F(PresentationWindow, ScreenshotsAreThePresentedFrame) {
    const fs::path folder = Common::FS::GetUserPath(Common::FS::PathType::ScreenshotsDir);
    fs::create_directories(folder);
    // Where "../../x" would lead from the screenshots folder.
    const fs::path outer = folder.parent_path().parent_path();
    const auto escaped = [&] {
        return std::ranges::count_if(FilesIn(outer), [](const fs::path& path) {
            return path.filename().string().starts_with("x_");
        });
    };
    auto& elf = Common::ElfInfo::Instance();
    struct Case {
        const char* serial;
        const char* prefix;
    };
    for (const Case& c : {Case{"CUSA00000", "CUSA00000_"}, Case{"../../x", "ps4_"}}) {
        SCOPED_TRACE(c.serial);
        elf.game_serial = c.serial;
        const std::set<fs::path> before = FilesIn(folder);
        for (int i = 0; i < 3; ++i) {
            VideoCore::RequestScreenshot(VideoCore::ScreenshotRequest::GameOnly);
        }
        Frame* frame = PrepareRgba8();
        const std::vector<u8> pixels = ReadFrame(*frame);
        const u32 width = frame->width;
        const u32 height = frame->height;
        testing::internal::CaptureStdout();
        made->Present(frame);
        DrainPriorityJobs(made->GetPresentScheduler());
        const std::string out = testing::internal::GetCapturedStdout();

        std::vector<fs::path> added;
        std::ranges::set_difference(FilesIn(folder), before, std::back_inserter(added));
        ASSERT_EQ(added.size(), 1u) << out;
        const std::string name = added[0].filename().string();
        EXPECT_TRUE(name.starts_with(c.prefix)) << name;
        // serial, date, time, milliseconds.
        EXPECT_EQ(name.size(), std::string_view{c.prefix}.size() + 8 + 1 + 6 + 1 + 3 + 4) << name;
        EXPECT_NE(out.find("Screenshot: " + added[0].string() + " (" + std::to_string(width) +
                           "x" + std::to_string(height) + ")"),
                  std::string::npos)
            << out;

        u32 png_width = 0;
        u32 png_height = 0;
        const std::vector<u8> rgba = ReadPng(added[0], png_width, png_height);
        ASSERT_EQ(png_width, width);
        ASSERT_EQ(png_height, height);
        std::size_t off = 0;
        for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
            const u8* got = &rgba[i * 4];
            const u8* bgra = &pixels[i * 4];
            off += std::abs(got[0] - bgra[2]) > 1 || std::abs(got[1] - bgra[1]) > 1 ||
                           std::abs(got[2] - bgra[0]) > 1 || got[3] != 255
                       ? 1
                       : 0;
        }
        EXPECT_EQ(off, 0u);
    }
    elf.game_serial = "CUSA00000";
    EXPECT_EQ(escaped(), 0) << "a screenshot left its folder";
}

std::vector<u8> ReadFile(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// VARDENNE_FRAME_DUMP_TRIGGER names "dump_trigger" in the test's folder: each creation of it
// dumps the next prepared frame's display buffer and presentation frame.
TEST_F(PresentationWindow, DumpTriggerWritesTheDisplayAndOutputPair) {
    const fs::path trigger = "dump_trigger";
    const fs::path dump = "out/dump";
    const fs::path other = fs::absolute("presentation_dumps");
    fs::remove_all("out");
    fs::remove_all(other);
    fs::create_directories(dump);
    fs::create_directories(other);
    Scheduler& draw = made->GetDrawScheduler();

    // Without the trigger nothing is dumped.
    Frame* frame = PrepareRgba8();
    Return({frame});
    DrainPriorityJobs(draw);
    EXPECT_TRUE(FilesIn(dump).empty());

    struct Case {
        const char* what;
        std::string dir;
        fs::path folder;
    };
    // The cut of a path longer than 511 characters would still name a file in out/dump.
    std::string long_dir = "out/dump";
    while (long_dir.size() < 490) {
        long_dir += "/.";
    }
    const Case cases[] = {
        {"empty folder variable", "", dump},
        {"own folder", other.string(), other},
        {"over-long path", long_dir, dump},
    };
    s32 index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(setenv("VARDENNE_DUMP_DIR", c.dir.c_str(), 1), 0);
        std::ofstream{trigger}.put('1');
        const std::set<fs::path> before = FilesIn(c.folder);
        frame = PrepareRgba8();
        EXPECT_FALSE(fs::exists(trigger));
        const std::vector<u8> output = ReadFrame(*frame);
        const u32 width = frame->width;
        const u32 height = frame->height;
        Return({frame});
        DrainPriorityJobs(draw);
        const auto name = [&](const char* kind, u32 w, u32 h) {
            char text[64];
            std::snprintf(text, sizeof(text), "%s_%03d_%ux%u.raw", kind, index, w, h);
            return c.folder / text;
        };
        const fs::path display_path = name("display", Width, Height);
        const fs::path output_path = name("output", width, height);
        ++index;
        if (c.dir == long_dir) {
            EXPECT_EQ(FilesIn(c.folder), before);
            continue;
        }
        const std::vector<u8> display = ReadFile(display_path);
        ASSERT_EQ(display.size(), BufferBytes);
        EXPECT_EQ(std::memcmp(display.data(), reinterpret_cast<const void*>(Rgba8Buffer),
                              BufferBytes),
                  0);
        const std::vector<u8> written = ReadFile(output_path);
        ASSERT_EQ(written.size(), u64{width} * height * 4);
        EXPECT_TRUE(written == output);
        EXPECT_EQ(FilesIn(c.folder).size(), before.size() + 2);
    }
    unsetenv("VARDENNE_DUMP_DIR");
    fs::remove_all(other);
}

} // namespace
} // namespace presentation_test
} // namespace Vulkan
