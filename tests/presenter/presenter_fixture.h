// The presenter on a real SDL window under the virtual X server, with the validation layer on:
// one presenter per test program, built by the suite's set-up and destroyed at its end, with two
// display buffers (8-bit and 10-bit, 1920 x 1080) in guest memory, and the helpers the tests
// share: reading a frame back, holding the GPU on a gate and grabbing the window with ffmpeg.
#pragma once

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rasterizer_fixture.h"
#include "shim/ps4_png.h"
#include "shim/ps4_settings.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/vk_presenter.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan::Testing {

using Libraries::VideoOut::BufferAttributeGroup;
using Libraries::VideoOut::PixelFormat;

inline constexpr u32 Width = 1920;
inline constexpr u32 Height = 1080;
inline constexpr u64 BufferBytes = u64{Width} * Height * 4;
// Two display buffers, each on its own 16 KiB-aligned range.
inline constexpr VAddr GuestBase = 0x20'0000'0000;
inline constexpr VAddr Rgba8Buffer = GuestBase;
inline constexpr VAddr Rgb10Buffer = GuestBase + 0x80'0000;
inline constexpr u64 GuestBytes = 0x100'0000;

inline BufferAttributeGroup Group(PixelFormat format) {
    BufferAttributeGroup group{};
    group.is_occupied = true;
    group.attrib.pixel_format = format;
    group.attrib.tiling_mode = Libraries::VideoOut::TilingMode::Linear;
    group.attrib.width = Width;
    group.attrib.height = Height;
    group.attrib.pitch_in_pixel = Width;
    return group;
}

// The 8-bit buffer's texel (x, y) as bytes B, G, R, A.
inline std::array<u8, 4> Rgba8Texel(u32 x, u32 y) {
    return {static_cast<u8>(x), static_cast<u8>(y), static_cast<u8>(x * 7 + y * 3),
            static_cast<u8>(x + y)};
}

// The 10-bit buffer's texel: R, G, B in bits 20-29, 10-19 and 0-9, alpha 1.
inline std::array<u32, 3> Rgb10Channels(u32 x, u32 y) {
    return {x * 1023 / (Width - 1), y * 1023 / (Height - 1), (x * 5 + y) % 1024};
}

inline void FillGuestBuffers() {
    auto* rgba8 = reinterpret_cast<u8*>(Rgba8Buffer);
    auto* rgb10 = reinterpret_cast<u32*>(Rgb10Buffer);
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            const std::array<u8, 4> texel = Rgba8Texel(x, y);
            std::memcpy(rgba8 + (u64{y} * Width + x) * 4, texel.data(), 4);
            const auto [r, g, b] = Rgb10Channels(x, y);
            rgb10[u64{y} * Width + x] = (1u << 30) | (r << 20) | (g << 10) | b;
        }
    }
}

// Grabs `window` with ffmpeg's x11grab into `png` until `shown` accepts the picture or 20 s
// pass: the window system shows a queued image when it gets to it (mailbox presents go through
// the driver's own thread). Returns the last picture grabbed; the file stays.
inline Ps4Png::Image GrabWindowUntil(const Frontend::WindowSDL& window, const std::string& name,
                                     const std::function<bool(const Ps4Png::Image&)>& shown) {
    const auto x11_window =
        reinterpret_cast<std::uintptr_t>(window.GetWindowInfo().render_surface);
    const std::filesystem::path png = std::filesystem::absolute(name);
    const char* display = std::getenv("DISPLAY");
    EXPECT_NE(display, nullptr);
    if (display == nullptr) {
        return {};
    }
    const std::string command = "ffmpeg -v error -y -f x11grab -draw_mouse 0 -window_id " +
                                std::to_string(x11_window) + " -i '" + display +
                                "' -frames:v 1 '" + png.string() + "'";
    Ps4Png::Image picture;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    do {
        std::filesystem::remove(png);
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        picture = {};
        EXPECT_TRUE(Ps4Png::LoadRgba(png.c_str(), picture)) << png;
        if (shown(picture)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
    } while (std::chrono::steady_clock::now() < give_up);
    return picture;
}

class PresenterWindowBase : public testing::Test {
protected:
    // Builds the window (of width x height) and the presenter; its standard output goes to
    // construction_out.
    static void StartPresenter(s32 width, s32 height, const char* title) {
        auto& elf = Common::ElfInfo::Instance();
        elf.game_serial = "CUSA00000";
        elf.initialized = true;
        auto& settings = Ps4Settings::Get();
        settings.display_mode.store(0);
        // FIFO: the swapchain has the 4 images asked for.
        settings.vsync.store(true);
        settings.async_shaders.store(false);
        guest = new GuestMemory;
        guest->SetUp();
        VideoCore::Test::MapGuest(GuestBase, GuestBytes);
        FillGuestBuffers();
        liverpool = new AmdGpu::Liverpool();
        testing::internal::CaptureStdout();
        window = new Frontend::WindowSDL{width, height, title};
        {
            StderrValidationWatch watch;
            made = std::make_unique<Presenter>(*window, liverpool);
        }
        construction_out = testing::internal::GetCapturedStdout();
        gate = std::make_unique<HostGate>(made->GetInstance().GetDevice());
    }

    static void TearDownTestSuite() {
        {
            StderrValidationWatch watch;
            made->GetDrawScheduler().Finish();
            made->GetPresentScheduler().Finish();
            gate.reset();
            made.reset();
        }
        guest->TearDown();
    }

    void SetUp() override {
        auto& settings = Ps4Settings::Get();
        settings.fsr1.store(false);
        settings.rcas.store(false);
        settings.rcas_strength.store(75);
        settings.frames_queued.store(0);
    }
    void TearDown() override {
        ASSERT_EQ(made->FreeFrames(), made->Frames().size()) << "a test kept a frame";
    }

    // Holds the scheduler's GPU work from here on until Release with the value returned. One
    // gate serves the suite, its value rising.
    static u64 Hold(Scheduler& scheduler) {
        gate->Submit(scheduler, ++gate_value);
        return gate_value;
    }
    static u64 HoldDrawScheduler() {
        return Hold(made->GetDrawScheduler());
    }
    static void Release(u64 value) {
        gate->Open(value);
    }

    // Every frame taken from the pool in a test goes back to it.
    static void Return(std::initializer_list<Frame*> frames) {
        for (Frame* frame : frames) {
            made->ReturnFrame(frame);
        }
    }

    // The frame's pixels (B, G, R, A bytes of its UNORM image), once its preparation is done.
    static std::vector<u8> ReadFrame(const Frame& frame) {
        EXPECT_EQ(frame.format, vk::Format::eB8G8R8A8Unorm);
        Scheduler& scheduler = made->GetDrawScheduler();
        HostBuffer readback{*made->GetInstance().GetAllocator(),
                            vk::DeviceSize{frame.width} * frame.height * 4};
        SubmitInfo info{};
        info.AddWait(frame.ready_semaphore, frame.ready_tick);
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        RecordReadback(cmdbuf, frame.image, vk::ImageLayout::eGeneral, readback.buffer,
                       {frame.width, frame.height});
        WritesToHostBarrier(cmdbuf);
        const u64 tick = scheduler.CurrentTick();
        scheduler.Flush(info);
        scheduler.Wait(tick);
        readback.Invalidate();
        return {readback.data, readback.data + readback.size};
    }

    StderrValidationWatch watch;
    inline static GuestMemory* guest = nullptr;
    inline static AmdGpu::Liverpool* liverpool = nullptr;
    inline static Frontend::WindowSDL* window = nullptr;
    inline static std::unique_ptr<Presenter> made;
    inline static std::string construction_out;
    inline static std::unique_ptr<HostGate> gate;
    inline static u64 gate_value = 0;
};

} // namespace Vulkan::Testing
