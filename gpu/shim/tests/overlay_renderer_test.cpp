// The overlay's renderer on the software device with validation on: a UI frame with a filled
// rectangle and a line of text, drawn into an offscreen image, shows the rectangle's colour where
// it belongs, glyphs only inside the text's box, and nothing anywhere else.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "gpu_fixture.h"
#include "shim/overlay_renderer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace overlay_renderer_test {
namespace {

using namespace Vulkan;
using namespace Vulkan::Testing;

// The size serves as ImGui's display size, the image's extent and the readback's dimensions, so
// one ImGui unit is one pixel. The readback takes 256 * 128 * 4 = 131072 bytes.
constexpr u32 kWidth = 256;
constexpr u32 kHeight = 128;

class OverlayRendererTest : public GpuSuite {};

TEST_F(OverlayRendererTest, RectangleAndTextWhereTheyBelongNothingElsewhere) {
    // Declared outside the block that holds the renderer, so it is destroyed after the renderer
    // that uses it.
    Scheduler scheduler{*instance};
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // A null name keeps ImGui from loading or saving its settings file, so no earlier run can
    // affect this one.
    io.IniFilename = nullptr;
    // Tells ImGui that the renderer honours the vertex offset of a draw command.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    io.DisplaySize = ImVec2{static_cast<float>(kWidth), static_cast<float>(kHeight)};
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int atlas_width = 0;
    int atlas_height = 0;
    // Builds the font atlas if needed. The pixels stay the property of io.Fonts, so the test does
    // not free them.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &atlas_width, &atlas_height);
    {
        Ps4Overlay::OverlayRenderer renderer{*instance, scheduler, vk::Format::eR8G8B8A8Unorm};
        ASSERT_TRUE(renderer.Ok());
        void* font = renderer.CreateTexture(static_cast<u32>(atlas_width),
                                            static_cast<u32>(atlas_height), pixels);
        ASSERT_NE(font, nullptr);
        // The id has to be set before any text is drawn, as draw commands carry it to tell the
        // renderer which texture to bind.
        io.Fonts->SetTexID(font);

        ImGui::NewFrame();
        // The foreground list needs no ImGui window and takes display coordinates directly.
        ImDrawList* draw = ImGui::GetForegroundDrawList();
        // The far corner is exclusive: columns 16 to 79 and rows 16 to 63 are filled. Without
        // rounding and with whole-pixel corners there is no blended edge, so the colours can be
        // compared exactly.
        draw->AddRectFilled(ImVec2{16, 16}, ImVec2{80, 64}, IM_COL32(255, 0, 0, 255));
        draw->AddText(ImVec2{128, 48}, IM_COL32(255, 255, 255, 255), "Ab");
        const ImVec2 text_size = ImGui::CalcTextSize("Ab");
        ImGui::Render();

        TestImage target{*instance, ColorImageInfo(vk::Format::eR8G8B8A8Unorm, kWidth, kHeight,
                                                   vk::ImageUsageFlagBits::eColorAttachment |
                                                       vk::ImageUsageFlagBits::eTransferSrc |
                                                       vk::ImageUsageFlagBits::eTransferDst)};
        HostBuffer readback{Allocator(), kWidth * kHeight * 4};
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        // Coming from the undefined layout drops the old contents, which is fine because the clear
        // writes the whole image.
        ImageBarrier(cmdbuf, target.image, vk::ImageLayout::eUndefined,
                     vk::ImageLayout::eTransferDstOptimal);
        // Alpha is cleared too, so an untouched pixel reads as four zero bytes.
        cmdbuf.clearColorImage(target.image, vk::ImageLayout::eTransferDstOptimal,
                               vk::ClearColorValue{std::array<float, 4>{0, 0, 0, 0}},
                               vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
        ImageBarrier(cmdbuf, target.image, vk::ImageLayout::eTransferDstOptimal,
                     vk::ImageLayout::eColorAttachmentOptimal);
        renderer.Record(cmdbuf, *target.view, vk::Extent2D{kWidth, kHeight}, ImGui::GetDrawData());
        ImageBarrier(cmdbuf, target.image, vk::ImageLayout::eColorAttachmentOptimal,
                     vk::ImageLayout::eTransferSrcOptimal);
        cmdbuf.copyImageToBuffer(target.image, vk::ImageLayout::eTransferSrcOptimal, readback.buffer,
                                 vk::BufferImageCopy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                                     .imageExtent = {kWidth, kHeight, 1}});
        // The tick is read before Flush so that it stands for the work recorded above; waiting on
        // it makes sure the copy has finished before the bytes are read.
        const u64 tick = scheduler.CurrentTick();
        scheduler.Flush();
        scheduler.Wait(tick);
        // Makes the device's writes visible to the CPU where the memory is not coherent.
        readback.Invalidate();

        int text_pixels = 0;
        for (u32 y = 0; y < kHeight; ++y) {
            for (u32 x = 0; x < kWidth; ++x) {
                // The copy leaves the row length at 0, meaning tightly packed rows: pixel (16, 16)
                // starts at (16 * 256 + 16) * 4 = 16448.
                const u8* p = readback.data + (y * kWidth + x) * 4;
                const bool in_rect = x >= 16 && x < 80 && y >= 16 && y < 64;
                const bool in_text = x >= 128 && x < 128 + text_size.x && y >= 48 && y < 48 + text_size.y;
                if (in_rect) {
                    ASSERT_EQ(p[0], 255) << x << "," << y;
                    ASSERT_EQ(p[1], 0) << x << "," << y;
                    ASSERT_EQ(p[2], 0) << x << "," << y;
                } else if (in_text) {
                    // White text over black gives equal channels. Faint glyph edges are left
                    // uncounted but do not fail the test.
                    text_pixels += p[0] > 128 && p[0] == p[1] && p[1] == p[2];
                } else {
                    ASSERT_EQ(p[0] | p[1] | p[2] | p[3], 0) << "stray pixel at " << x << "," << y;
                }
            }
        }
        EXPECT_GT(text_pixels, 20);

        // Retired textures wait for the frames that used them.
        renderer.RetireTexture(font);
        // The wait above has already covered the frame that used the font, so one collection is
        // enough to release it.
        renderer.CollectGarbage();
        EXPECT_TRUE(renderer.RetiredTexturesReleased());
    }
    ImGui::DestroyContext(context);
    EXPECT_TRUE(watch.Finish().find("DebugUtilsCallback") == std::string::npos);
}

} // namespace
} // namespace overlay_renderer_test
