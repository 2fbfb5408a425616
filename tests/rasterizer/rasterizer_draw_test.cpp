// The rasterizer on the road of a draw: GCN vertex and pixel programs placed in guest memory, the
// render target and every fixed-function register written by SET_*_REG packets of a guest
// command buffer that the command processor's own thread walks, and the target read back from
// the host image and compared with a CPU rasterisation. Also the dynamic state as rows of
// registers against the values committed to a recording command buffer, and the effective
// depth-stencil rules; the software device runs with validation on.
#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "draw_fixture.h"
#include "shim/elf_info.h"
#include "shim/ps4_settings.h"
#include "test_rasterizer.h"
#include "toggle/toggle.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/renderer_vulkan/vk_depth_stencil_state.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_render_state.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace Vulkan::Testing {
namespace {

constexpr VAddr CmaskAt = GuestBase + 0x200000;
constexpr VAddr DepthAt = GuestBase + 0x300000;
constexpr VAddr HtileAt = GuestBase + 0x400000;

class RasterizerDraw : public RasterizerDrawFixture {
protected:
    // Moves colour target 0 of the draw state to `slot`, with the fragment program that exports
    // there.
    static void MoveTarget(CommandWriter& w, u32 slot) {
        AmdGpu::Regs& r = w.R();
        r.color_buffers[slot] = r.color_buffers[0];
        r.color_buffers[0].base_address = 0;
        w.Context(r.color_buffers[0]);
        w.Context(r.color_buffers[slot]);
        r.color_target_mask.raw = 0xFu << (slot * 4);
        r.color_shader_mask.raw = 0xFu << (slot * 4);
        w.Context(r.color_target_mask);
        w.Context(r.color_shader_mask);
        r.color_export_format.raw = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32)
                                    << (slot * 4);
        w.Context(r.color_export_format);
    }

    // A 32-bit float depth target of Width x Height at DepthAt with its HTILE surface at
    // HtileAt; depth test (always passing) and writes on.
    static void AddDepthTarget(CommandWriter& w) {
        AmdGpu::Regs& r = w.R();
        auto& db = r.depth_buffer;
        db.z_info.format = AmdGpu::DepthBuffer::ZFormat::Z32Float;
        db.z_info.tile_surface_enable = 1;
        db.z_read_base = db.z_write_base = static_cast<u32>(DepthAt >> 8);
        db.depth_size.pitch_tile_max = Width / 8 - 1;
        db.depth_size.height_tile_max = Height / 8 - 1;
        db.depth_slice.tile_max = Width * Height / 64 - 1;
        w.Context(db.z_info);
        w.Context(db.z_read_base);
        w.Context(db.z_write_base);
        w.Context(db.depth_size);
        w.Context(db.depth_slice);
        r.depth_htile_data_base.address = static_cast<u32>(HtileAt >> 8);
        w.Context(r.depth_htile_data_base);
        w.Context(r.depth_view);
        r.depth_control.depth_enable = 1;
        r.depth_control.depth_write_enable = 1;
        r.depth_control.depth_func = AmdGpu::CompareFunc::Always;
        w.Context(r.depth_control);
        r.depth_clear = 1.0f;
        w.Context(r.depth_clear);
    }
};

TEST_F(RasterizerDraw, TriangleEqualsTheCpuRasterisationAndARepeatedDrawHitsBothMemos) {
    CommandWriter w;
    WriteDrawState(w, {0.2f, 0.6f, 1.0f, 1.0f});
    w.DrawAuto(3);
    w.DrawAuto(3);
    w.DrawAuto(3);
    Submit(w.words);

    ExpectPicture(ReadTarget(), Rgba8(0.2f, 0.6f, 1.0f, 1.0f), 0);
    // Registering the new image moved the registry's generation, so the second draw looked
    // its target up again; the third took the last-target path. The pass continued throughout.
    EXPECT_EQ(rasterizer->TargetLookups(), 2u);
    EXPECT_EQ(rasterizer->BeginMemoMisses(), 1u);
    EXPECT_EQ(rasterizer->BeginMemoHits(), 2u);
    EXPECT_FALSE(rasterizer->DepthTarget().id);
}

// Within one command buffer a draw whose registers differ from the last draw's only in user data
// takes its pipeline again without working the key out; a changed blend state is looked up in
// full and gets its own pipeline, and switching back finds the first one again.
TEST_F(RasterizerDraw, OnlyUnchangedStateReusesTheLastPipelineAndABlendChangeDoesNot) {
    CommandWriter w;
    AmdGpu::Regs& r = w.R();
    WriteDrawState(w, {1.0f, 0.0f, 0.0f, 1.0f});
    const PipelineCache& cache = rasterizer->GetPipelineCache();
    const u32 built = cache.NumNewPipelines();
    struct Draw {
        bool blend;
        float green;
    };
    // Blending ONE x source + ZERO x destination: another pipeline, the same picture.
    for (const Draw draw : {Draw{false, 0.0f}, Draw{false, 0.2f}, Draw{true, 0.4f},
                            Draw{true, 0.6f}, Draw{false, 0.8f}}) {
        if ((r.blend_control[0].enable.Value() != 0) != draw.blend) {
            r.blend_control[0].raw = 0;
            if (draw.blend) {
                r.blend_control[0].color_src_factor = AmdGpu::BlendControl::BlendFactor::One;
                r.blend_control[0].alpha_src_factor = AmdGpu::BlendControl::BlendFactor::One;
                r.blend_control[0].enable = 1;
            }
            w.Context(r.blend_control[0]);
        }
        r.ps_program.user_data[1] = Bits(draw.green);
        w.Sh(r.ps_program.user_data);
        w.DrawAuto(3);
    }
    Submit(w.words);
    ExpectPicture(ReadTarget(), Rgba8(1.0f, 0.8f, 0.0f, 1.0f), 0);
    // In full: the first draw, the first with blending and the first without it again.
    EXPECT_EQ(cache.GraphicsLookups().full, 3u);
    EXPECT_EQ(cache.GraphicsLookups().reused, 2u);
    EXPECT_EQ(cache.NumNewPipelines() - built, 2u);
}

TEST_F(RasterizerDraw, WithTheMemosSwitchedOffEveryDrawLooksUpAndBeginsInFull) {
    runtime_disabled_optimizations.store(Ps4Toggle::TextureBindingMemo |
                                         Ps4Toggle::RenderStateMemo);
    CommandWriter w;
    WriteDrawState(w, {1.0f, 0.0f, 0.0f, 1.0f});
    w.DrawAuto(3);
    w.DrawAuto(3);
    Submit(w.words);
    ExpectPicture(ReadTarget(), Rgba8(1.0f, 0.0f, 0.0f, 1.0f), 0);
    EXPECT_EQ(rasterizer->TargetLookups(), 2u);
    EXPECT_EQ(rasterizer->BeginMemoHits(), 0u);
}

TEST_F(RasterizerDraw, ACmaskClearedTargetClearsOnLoadOnceThenLoads) {
    CommandWriter w;
    WriteDrawState(w, {0.2f, 0.6f, 1.0f, 1.0f});
    AmdGpu::Regs& r = w.R();
    auto& cb = r.color_buffers[0];
    cb.cmask_base_address = static_cast<u32>(CmaskAt >> 8);
    cb.info.fast_clear = 1;
    cb.clear_word0 = 0xFF00FF00; // green, opaque
    w.Context(cb);
    w.DrawAuto(3);
    // The second draw in another colour, scissored to the left half: a load keeps the right
    // half of the first triangle, a second clear would wipe it.
    for (u32 i = 0; i < 4; ++i) {
        r.ps_program.user_data[i] = Bits(i == 0 || i == 3 ? 1.0f : 0.0f);
    }
    w.Sh(r.ps_program);
    r.generic_scissor.bottom_right_x = Width / 2;
    w.Context(r.generic_scissor);
    w.DrawAuto(3);
    w.DrawAuto(3);
    Submit(w.words);

    ExpectPicture(ReadTarget(), Rgba8(1.0f, 0.0f, 0.0f, 1.0f), 0xFF00FF00, Width / 2,
                  Rgba8(0.2f, 0.6f, 1.0f, 1.0f));
    // The clearing pass is never memoised; the loading pass is, and the third draw hits it.
    EXPECT_EQ(rasterizer->BeginMemoMisses(), 2u);
    EXPECT_EQ(rasterizer->BeginMemoHits(), 1u);
    EXPECT_FALSE(rasterizer->GetTextureCache().IsMetaCleared(CmaskAt, 0));
}

// A maintenance draw in `mode` after the state of the triangle.
void AddPassDraw(CommandWriter& w, AmdGpu::ColorControl::OperationMode mode) {
    w.R().color_control.mode = mode;
    w.Context(w.R().color_control);
    w.DrawAuto(3);
}

TEST_F(RasterizerDraw, FastClearEliminationWritesTheRecordedClearOnceAndOnlyThen) {
    using Mode = AmdGpu::ColorControl::OperationMode;
    CommandWriter w;
    WriteDrawState(w, {0.2f, 0.6f, 1.0f, 1.0f});
    AmdGpu::Regs& r = w.R();
    auto& cb = r.color_buffers[0];
    cb.cmask_base_address = static_cast<u32>(CmaskAt >> 8);
    cb.info.fast_clear = 1;
    cb.clear_word0 = 0xFF00FF00; // green
    w.Context(cb);
    w.DrawAuto(3); // clears on load to green and consumes the recorded clear
    Submit(w.words);
    const std::vector<u32> drawn = ReadTarget();
    ExpectPicture(drawn, Rgba8(0.2f, 0.6f, 1.0f, 1.0f), 0xFF00FF00);

    // Without a recorded clear the pass does nothing, whatever the clear words say.
    w.words.clear();
    cb.clear_word0 = 0xFFFF0000; // blue
    w.Context(cb);
    AddPassDraw(w, Mode::EliminateFastClear);
    Submit(w.words);
    EXPECT_EQ(ReadTarget(), drawn);
    EXPECT_EQ(rasterizer->BeginMemoMisses(), 1u) << "a maintenance draw began a render pass";

    // A metadata fill records a clear: the pass writes the clear colour over the whole view and
    // consumes the bit, so a second pass right after it finds nothing to do.
    rasterizer->GetTextureCache().FillMeta(CmaskAt, 256, 0);
    ASSERT_TRUE(rasterizer->GetTextureCache().IsMetaCleared(CmaskAt, 0));
    w.words.clear();
    AddPassDraw(w, Mode::EliminateFastClear);
    cb.clear_word0 = 0xFF0000FF; // red
    w.Context(cb);
    AddPassDraw(w, Mode::EliminateFastClear);
    Submit(w.words);
    EXPECT_EQ(ReadTarget(), std::vector<u32>(Width * Height, 0xFFFF0000u));
    EXPECT_FALSE(rasterizer->GetTextureCache().IsMetaCleared(CmaskAt, 0));
}

TEST_F(RasterizerDraw, FastClearEliminationOfAnArrayViewConsumesTheBitsOfItsLayers) {
    using Mode = AmdGpu::ColorControl::OperationMode;
    CommandWriter w;
    WriteDrawState(w, {0.2f, 0.6f, 1.0f, 1.0f});
    auto& cb = w.R().color_buffers[0];
    cb.cmask_base_address = static_cast<u32>(CmaskAt >> 8);
    cb.info.fast_clear = 1;
    cb.view.slice_start = 2;
    cb.view.slice_max = 5;
    w.Context(cb);
    AddPassDraw(w, Mode::EliminateFastClear);
    Submit(w.words);
    const auto& cache = rasterizer->GetTextureCache();
    for (u32 layer = 0; layer < 8; ++layer) {
        EXPECT_EQ(cache.IsMetaCleared(CmaskAt, layer), layer < 2 || layer > 5) << "layer " << layer;
    }
}

TEST_F(RasterizerDraw, AResolvedFourSampleTargetEqualsTheAverageOfItsSamples) {
    using Mode = AmdGpu::ColorControl::OperationMode;
    constexpr VAddr ResolvedAt = GuestBase + 0x500000;
    CommandWriter w;
    WriteDrawState(w, {0.2f, 0.6f, 1.0f, 1.0f});
    AmdGpu::Regs& r = w.R();
    r.aa_config.msaa_num_samples = 2;
    r.aa_config.msaa_exposed_samples = 2;
    w.Context(r.aa_config);
    auto& source = r.color_buffers[0];
    source.attrib.num_samples_log2 = 2;
    source.attrib.num_fragments_log2 = 2;
    w.Context(source);
    w.DrawAuto(3);
    auto& destination = r.color_buffers[1];
    destination = source;
    destination.base_address = static_cast<u32>(ResolvedAt >> 8);
    destination.attrib.num_samples_log2 = 0;
    destination.attrib.num_fragments_log2 = 0;
    w.Context(destination);
    AddPassDraw(w, Mode::Resolve);
    Submit(w.words);

    VideoCore::TextureCache::ImageDesc desc{destination, AmdGpu::CbDbExtent{}};
    desc.type = VideoCore::TextureCache::BindingType::RenderTarget;
    const VideoCore::ImageId id = rasterizer->GetTextureCache().FindImage(desc, true);
    ASSERT_TRUE(id);
    // Pixels away from the edges hold four equal samples: their average is the sample itself.
    ExpectPicture(ReadImage(id), Rgba8(0.2f, 0.6f, 1.0f, 1.0f), 0);
}

TEST_F(RasterizerDraw, AnOverrideCopyMovesDepthFromTheReadToTheWriteBase) {
    constexpr VAddr CopyAt = GuestBase + 0x600000;
    CommandWriter w;
    WriteDrawState(w, {0.2f, 0.6f, 1.0f, 1.0f});
    AddDepthTarget(w);
    AmdGpu::Regs& r = w.R();
    r.depth_clear = 0.25f; // guest memory at the write base holds zeros
    w.Context(r.depth_clear);
    r.depth_render_control.depth_clear_enable = 1;
    w.Context(r.depth_render_control);
    w.DrawAuto(3);
    r.depth_render_control.depth_clear_enable = 0;
    w.Context(r.depth_render_control);
    // The copy is a draw with colour output off and the override's forcing bits set.
    r.color_control.mode = AmdGpu::ColorControl::OperationMode::Disable;
    w.Context(r.color_control);
    r.depth_buffer.z_write_base = static_cast<u32>(CopyAt >> 8);
    w.Context(r.depth_buffer.z_write_base);
    r.depth_render_override.force_z_dirty = 1;
    r.depth_render_override.force_z_valid = 1;
    w.Context(r.depth_render_override);
    w.DrawAuto(3);
    testing::internal::CaptureStdout(); // the HTILE message of the new depth target
    Submit(w.words);
    testing::internal::GetCapturedStdout();

    auto& cache = rasterizer->GetTextureCache();
    const auto find = [&](bool write_base) {
        VideoCore::TextureCache::ImageDesc desc{r.depth_buffer, r.depth_view, r.depth_control,
                                                HtileAt, AmdGpu::CbDbExtent{}, write_base};
        desc.type = VideoCore::TextureCache::BindingType::DepthTarget;
        return cache.FindImage(desc, false);
    };
    const VideoCore::ImageId read_id = find(false);
    const VideoCore::ImageId write_id = find(true);
    ASSERT_TRUE(read_id);
    ASSERT_TRUE(write_id);
    ASSERT_NE(read_id, write_id);
    const std::vector<u32> drawn = ReadImage(read_id, vk::ImageAspectFlagBits::eDepth);
    ASSERT_EQ(drawn.size(), Width * Height);
    // The triangle's depth and the clear value: every texel of the pass differs from zero.
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), 0u), 0);
    EXPECT_EQ(ReadImage(write_id, vk::ImageAspectFlagBits::eDepth), drawn);
    // The override draw itself recorded nothing: one pass was begun, by the first draw.
    EXPECT_EQ(rasterizer->BeginMemoMisses(), 1u);
}

TEST_F(RasterizerDraw, AResolveWithAnInvalidColourBufferIsSkippedWithOneWarning) {
    using Mode = AmdGpu::ColorControl::OperationMode;
    CommandWriter w;
    WriteDrawState(w, {0.2f, 0.6f, 1.0f, 1.0f});
    AmdGpu::Regs& r = w.R();
    w.Context(r.color_buffers[1]); // unset: the register file outlives a test
    AddPassDraw(w, Mode::Resolve);
    r.color_buffers[1] = r.color_buffers[0];
    r.color_buffers[1].base_address = static_cast<u32>((TargetAt + 0x100000) >> 8);
    r.color_buffers[1].info.format = AmdGpu::DataFormat{}; // invalid format
    w.Context(r.color_buffers[1]);
    AddPassDraw(w, Mode::Resolve);
    Submit(w.words);
    WaitIdle();
    const std::string log = watch->Finish();
    watch = std::make_unique<StderrValidationWatch>();
    std::size_t warnings = 0;
    for (std::size_t at = log.find("Resolve pass with an unset or invalid colour buffer");
         at != std::string::npos;
         at = log.find("Resolve pass with an unset or invalid colour buffer", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u);
    EXPECT_FALSE(rasterizer->ColorTargets()[0].id);
    EXPECT_EQ(rasterizer->BeginMemoMisses(), 0u);
}

TEST_F(RasterizerDraw, ATargetAtSlotTwoKeepsTheSlotsBelowItEmpty) {
    // The layer warns that a pipeline whose fragment program writes only colour 2 leaves
    // attachments 0 and 1 unwritten, although they have no format: that warning alone is
    // expected here, any other message fails.
    watch->Finish();
    testing::internal::CaptureStderr();
    const std::vector<u8> fs = LoadProgram("user_color_mrt2_fs");
    std::memcpy(reinterpret_cast<void*>(FragmentAt), fs.data(), fs.size());
    CommandWriter w;
    WriteDrawState(w, {1.0f, 0.2f, 0.0f, 1.0f});
    MoveTarget(w, 2);
    w.DrawAuto(3);
    Submit(w.words);
    ExpectPicture(ReadTarget(2), Rgba8(1.0f, 0.2f, 0.0f, 1.0f), 0);
    EXPECT_FALSE(rasterizer->ColorTargets()[0].id);
    EXPECT_FALSE(rasterizer->ColorTargets()[1].id);

    // The pass the draw began: three colour slots, the first two all zero, the area the
    // target's.
    PipelineCache& cache = rasterizer->GetPipelineCache();
    const GraphicsPipeline* pipeline = cache.GetGraphicsPipeline({0, 0}, nullptr);
    ASSERT_NE(pipeline, nullptr);
    rasterizer->PrepareRenderState(pipeline);
    const RenderState state = rasterizer->BeginRenderingFull(pipeline);
    rasterizer->ResetBindings(false);
    scheduler->Finish();
    EXPECT_EQ(state.num_color_attachments, 3u);
    const RenderAttachment empty{};
    EXPECT_EQ(state.color_attachments[0], empty);
    EXPECT_EQ(state.color_attachments[1], empty);
    EXPECT_NE(state.color_attachments[2].image_view, vk::ImageView{});
    EXPECT_EQ(state.width, Width);
    EXPECT_EQ(state.height, Height);
    EXPECT_EQ(state.num_layers, 1u);
    EXPECT_EQ(state.depth_stencil_attachment, empty);

    WaitIdle();
    const std::string err = testing::internal::GetCapturedStderr();
    std::fputs(err.c_str(), stderr);
    watch = std::make_unique<StderrValidationWatch>();
    std::size_t begin = 0;
    while (begin < err.size()) {
        std::size_t end = err.find('\n', begin);
        end = end == std::string::npos ? err.size() : end;
        const std::string line = err.substr(begin, end - begin);
        begin = end + 1;
        if (line.find("DebugUtilsCallback:") == std::string::npos) {
            continue;
        }
        const bool expected =
            line.find("Shader-InputNotProduced") != std::string::npos &&
            (line.find("Attachment 0 not written") != std::string::npos ||
             line.find("Attachment 1 not written") != std::string::npos);
        EXPECT_TRUE(expected) << "validation message: " << line;
    }
}

TEST_F(RasterizerDraw, HtileIsMarkedUncompressedOnceAndRefilledByClearingPasses) {
    const auto read_htile = [] {
        std::vector<u32> words(64 * 64);
        VideoCore::Test::OnFaultingThread([&] {
            std::memcpy(words.data(), reinterpret_cast<const void*>(HtileAt), words.size() * 4);
        });
        return words;
    };
    const std::vector<u32> uncompressed(64 * 64, 0x0000000F);
    const std::vector<u32> zero(64 * 64, 0);
    const std::string line = "HTILE: 0x2000400000 marked uncompressed, 16384 bytes\n";

    CommandWriter w;
    WriteDrawState(w, {0.2f, 0.6f, 1.0f, 1.0f});
    AddDepthTarget(w);
    w.DrawAuto(3);
    w.DrawAuto(3);
    testing::internal::CaptureStdout();
    Submit(w.words);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, line);
    ASSERT_TRUE(rasterizer->DepthTarget().id);
    EXPECT_EQ(read_htile(), uncompressed);
    ExpectPicture(ReadTarget(), Rgba8(0.2f, 0.6f, 1.0f, 1.0f), 0);

    // A pass that writes depth without clearing leaves a known address alone...
    VideoCore::Test::OnFaultingThread(
        [&] { std::memset(reinterpret_cast<void*>(HtileAt), 0, zero.size() * 4); });
    CommandWriter again;
    again.DrawAuto(3);
    testing::internal::CaptureStdout();
    Submit(again.words);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_htile(), zero);

    // ...a clearing one fills it again, without a second message.
    CommandWriter clearing;
    clearing.R().depth_render_control.depth_clear_enable = 1;
    clearing.Context(clearing.R().depth_render_control);
    clearing.DrawAuto(3);
    clearing.DrawAuto(3);
    const u64 hits = rasterizer->BeginMemoHits();
    testing::internal::CaptureStdout();
    Submit(clearing.words);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_htile(), uncompressed);
    // While the depth clear is on, every pass clears and the memo never answers.
    EXPECT_EQ(rasterizer->BeginMemoHits(), hits);
}

TEST_F(RasterizerDraw, ATargetOnLevelTwoOfATextureLimitsTheAreaToTheLevel) {
    // A 1000 x 600 texture with three levels, linear.
    constexpr VAddr TextureAt = GuestBase + 0x900000;
    AmdGpu::Image sharp{};
    sharp.base_address = TextureAt >> 8;
    sharp.data_format = AmdGpu::DataFormat::Format8_8_8_8;
    sharp.num_format = AmdGpu::NumberFormat::Unorm;
    sharp.width = 999;
    sharp.height = 599;
    sharp.pitch = 999;
    sharp.type = AmdGpu::ImageType::Color2D;
    sharp.tiling_index = AmdGpu::TileMode::DisplayLinearAligned;
    sharp.last_level = 2;
    sharp.dst_sel_x = AmdGpu::CompSwizzle::Red;
    sharp.dst_sel_y = AmdGpu::CompSwizzle::Green;
    sharp.dst_sel_z = AmdGpu::CompSwizzle::Blue;
    sharp.dst_sel_w = AmdGpu::CompSwizzle::Alpha;
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    VideoCore::TextureCache::ImageDesc texture{sharp, Shader::ImageResource{}};
    const VideoCore::ImageId texture_id = cache.FindImage(texture);
    ASSERT_TRUE(texture_id);
    const VideoCore::ImageInfo& info = cache.GetImage(texture_id).info;
    ASSERT_EQ(info.resources.levels, 3u);
    const VAddr level2 = info.guest_address + info.mips_layout[2].offset;
    const u32 pitch2 = info.mips_layout[2].pitch;
    ASSERT_EQ(level2 % 256, 0u);

    // The colour target at level 2, with the driver's size hint after its registers.
    CommandWriter w;
    WriteDrawState(w, {0.2f, 0.6f, 1.0f, 1.0f});
    auto& cb = w.R().color_buffers[0];
    cb.base_address = static_cast<u32>(level2 >> 8);
    cb.pitch.tile_max = pitch2 / 8 - 1;
    cb.slice.tile_max = pitch2 * 150 / 64 - 1;
    w.ContextWords(cb, 14);
    AmdGpu::CbDbExtent hint{};
    hint.width = 250;
    hint.height = 150;
    w.words.push_back(AmdGpu::PM4NopTwoDwords);
    w.words.push_back(hint.raw);
    w.DrawAuto(3);
    Submit(w.words);

    const Rasterizer::TargetDesc& target = rasterizer->ColorTargets()[0];
    EXPECT_EQ(target.id, texture_id);
    EXPECT_EQ(target.desc.view_info.range.base.level, 2u);
    PipelineCache& pipelines = rasterizer->GetPipelineCache();
    const GraphicsPipeline* pipeline = pipelines.GetGraphicsPipeline({0, 0}, nullptr);
    ASSERT_NE(pipeline, nullptr);
    rasterizer->PrepareRenderState(pipeline);
    const RenderState state = rasterizer->BeginRenderingFull(pipeline);
    rasterizer->ResetBindings(false);
    scheduler->Finish();
    EXPECT_EQ(state.width, 250u);
    EXPECT_EQ(state.height, 150u);
}

// ---- Dynamic state as rows of registers ----

// Values committed through the dispatcher: each hooked command records its arguments and then
// runs on the real command buffer, so that the validation layer judges them too.
struct Committed {
    std::vector<vk::Viewport> viewports;
    std::vector<vk::Rect2D> scissors;
    float line_width = -1.0f;
    std::array<float, 3> depth_bias{};
    int depth_bias_calls = 0;
    std::array<float, 2> depth_bounds{-1.0f, -1.0f};
    std::vector<std::pair<VkStencilFaceFlags, u32>> references;
};
Committed committed;
PFN_vkCmdSetViewportWithCount real_viewports = nullptr;
PFN_vkCmdSetScissorWithCount real_scissors = nullptr;
PFN_vkCmdSetLineWidth real_line_width = nullptr;
PFN_vkCmdSetDepthBias real_depth_bias = nullptr;
PFN_vkCmdSetDepthBounds real_depth_bounds = nullptr;
PFN_vkCmdSetStencilReference real_references = nullptr;
PFN_vkCmdSetDepthBoundsTestEnable real_bounds_enable = nullptr;
bool forward_depth_bounds = false;

VKAPI_ATTR void VKAPI_CALL RecordViewports(VkCommandBuffer cmd, u32 count, const VkViewport* v) {
    committed.viewports.assign(reinterpret_cast<const vk::Viewport*>(v),
                               reinterpret_cast<const vk::Viewport*>(v) + count);
    real_viewports(cmd, count, v);
}
VKAPI_ATTR void VKAPI_CALL RecordScissors(VkCommandBuffer cmd, u32 count, const VkRect2D* s) {
    committed.scissors.assign(reinterpret_cast<const vk::Rect2D*>(s),
                              reinterpret_cast<const vk::Rect2D*>(s) + count);
    real_scissors(cmd, count, s);
}
VKAPI_ATTR void VKAPI_CALL RecordLineWidth(VkCommandBuffer cmd, float width) {
    committed.line_width = width;
    real_line_width(cmd, width);
}
VKAPI_ATTR void VKAPI_CALL RecordDepthBias(VkCommandBuffer cmd, float constant, float clamp,
                                           float slope) {
    committed.depth_bias = {constant, clamp, slope};
    ++committed.depth_bias_calls;
    real_depth_bias(cmd, constant, clamp, slope);
}
VKAPI_ATTR void VKAPI_CALL RecordDepthBounds(VkCommandBuffer cmd, float min, float max) {
    committed.depth_bounds = {min, max};
    if (forward_depth_bounds) {
        real_depth_bounds(cmd, min, max);
    }
}
VKAPI_ATTR void VKAPI_CALL RecordBoundsEnable(VkCommandBuffer cmd, VkBool32 enable) {
    if (forward_depth_bounds) {
        real_bounds_enable(cmd, enable);
    }
}
VKAPI_ATTR void VKAPI_CALL RecordReferences(VkCommandBuffer cmd, VkStencilFaceFlags faces,
                                            u32 reference) {
    committed.references.emplace_back(faces, reference);
    real_references(cmd, faces, reference);
}

class DynamicStateRows : public GpuSuite {
protected:
    void SetUp() override {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        real_viewports = d.vkCmdSetViewportWithCount;
        real_scissors = d.vkCmdSetScissorWithCount;
        real_line_width = d.vkCmdSetLineWidth;
        real_depth_bias = d.vkCmdSetDepthBias;
        real_depth_bounds = d.vkCmdSetDepthBounds;
        real_references = d.vkCmdSetStencilReference;
        real_bounds_enable = d.vkCmdSetDepthBoundsTestEnable;
        d.vkCmdSetDepthBoundsTestEnable = &RecordBoundsEnable;
        d.vkCmdSetViewportWithCount = &RecordViewports;
        d.vkCmdSetScissorWithCount = &RecordScissors;
        d.vkCmdSetLineWidth = &RecordLineWidth;
        d.vkCmdSetDepthBias = &RecordDepthBias;
        d.vkCmdSetDepthBounds = &RecordDepthBounds;
        d.vkCmdSetStencilReference = &RecordReferences;
        forward_depth_bounds = instance->IsDepthBoundsSupported();
        limits = DynamicStateLimits::Of(*instance);
        regs = std::make_unique<AmdGpu::Regs>();
        std::memset(regs.get(), 0, sizeof(AmdGpu::Regs));
        auto& r = *regs;
        r.screen_scissor.bottom_right_x = 100;
        r.screen_scissor.bottom_right_y = 50;
        r.window_scissor.window_offset_disable = 1;
        r.window_scissor.bottom_right_x = 100;
        r.window_scissor.bottom_right_y = 50;
        r.generic_scissor.bottom_right_x = 100;
        r.generic_scissor.bottom_right_y = 50;
        r.viewport_control.raw = 0x3F;
        r.viewports[0] = {50.0f, 50.0f, 25.0f, 25.0f, 0.5f, 0.5f};
        r.primitive_type = AmdGpu::PrimitiveType::TriangleList;
    }
    void TearDown() override {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        d.vkCmdSetViewportWithCount = real_viewports;
        d.vkCmdSetScissorWithCount = real_scissors;
        d.vkCmdSetLineWidth = real_line_width;
        d.vkCmdSetDepthBias = real_depth_bias;
        d.vkCmdSetDepthBounds = real_depth_bounds;
        d.vkCmdSetStencilReference = real_references;
        d.vkCmdSetDepthBoundsTestEnable = real_bounds_enable;
        scheduler.Finish();
    }

    // Stores the registers' values into a fresh dynamic state and commits all of them.
    void Commit(DynamicStateInputs inputs = {}) {
        committed = {};
        DynamicState state;
        UpdateDynamicStateValues(*regs, limits, inputs, state);
        state.CommitWith(true, false, false, [this](auto&& command) {
            command(scheduler.CommandBuffer());
        });
    }

    Scheduler scheduler{*instance};
    DynamicStateLimits limits;
    std::unique_ptr<AmdGpu::Regs> regs;
};

TEST_F(DynamicStateRows, ScissorsStayWithinWhatTheDeviceTakes) {
    struct Row {
        const char* name;
        s16 offset_x, offset_y; // window offset of the window and generic scissors
        s16 screen_left, screen_top;
        std::array<f32, 2> scale;
        vk::Rect2D want;
    };
    const std::array rows{
        Row{"plain", 0, 0, 0, 0, {1.0f, 1.0f}, {{0, 0}, {100, 50}}},
        // A top-left left of or above the window: raised to 0, the extent what is visible.
        Row{"negative", -8, -4, -100, -100, {1.0f, 1.0f}, {{0, 0}, {92, 46}}},
        Row{"negative scaled", -8, -4, -100, -100, {2.0f, 2.0f}, {{0, 0}, {168, 84}}},
        // A top-left beyond the bottom-right: empty on that axis.
        Row{"inverted", 0, 0, 120, 10, {1.0f, 1.0f}, {{120, 10}, {0, 40}}},
        Row{"inverted scaled", 0, 0, 120, 10, {2.0f, 2.0f}, {{240, 20}, {0, 80}}},
    };
    regs->window_scissor.window_offset_disable = 0;
    for (const Row& row : rows) {
        regs->window_offset.window_x_offset = row.offset_x;
        regs->window_offset.window_y_offset = row.offset_y;
        regs->screen_scissor.top_left_x = row.screen_left;
        regs->screen_scissor.top_left_y = row.screen_top;
        Commit({.target_scale = row.scale});
        ASSERT_EQ(committed.scissors.size(), 1u) << row.name;
        EXPECT_EQ(committed.scissors[0], row.want) << row.name;
    }
}

TEST_F(DynamicStateRows, ViewportsAreDroppedOrKeptWithinTheDeviceLimits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Viewport 1 is the one of interest; viewport 0 keeps the list from being empty.
    regs->viewports[1] = {nan, 0.0f, 1.0f, 0.0f, 0.5f, 0.5f};
    Commit();
    EXPECT_EQ(committed.viewports.size(), 1u) << "NaN width dropped";
    EXPECT_EQ(committed.scissors.size(), 1u) << "with its scissor";

    regs->viewports[1] = {-10.0f, 0.0f, 1.0f, 0.0f, 0.5f, 0.5f};
    Commit();
    EXPECT_EQ(committed.viewports.size(), 1u) << "negative width dropped";

    regs->viewports[1] = {1e9f, 1e9f, 1e9f, -1e9f, 0.5f, 0.5f};
    Commit();
    ASSERT_EQ(committed.viewports.size(), 2u);
    const vk::Viewport& big = committed.viewports[1];
    EXPECT_LE(big.width, static_cast<float>(limits.max_viewport_width));
    EXPECT_LE(std::abs(big.height), static_cast<float>(limits.max_viewport_height));
    EXPECT_GE(big.x, limits.viewport_bounds[0]);
    EXPECT_LE(big.x + big.width, limits.viewport_bounds[1]);
    EXPECT_GE(std::min(big.y, big.y + big.height), limits.viewport_bounds[0]);
    EXPECT_LE(std::max(big.y, big.y + big.height), limits.viewport_bounds[1]);

    // Depth range: NaN gives the full range; outside [0, 1] is cut unless the device takes it.
    regs->viewports[1] = {10.0f, 10.0f, 10.0f, 10.0f, nan, nan};
    Commit();
    ASSERT_EQ(committed.viewports.size(), 2u);
    EXPECT_EQ(committed.viewports[1].minDepth, 0.0f);
    EXPECT_EQ(committed.viewports[1].maxDepth, 1.0f);
    regs->viewports[1] = {10.0f, 10.0f, 10.0f, 10.0f, 2.0f, 1.0f};
    Commit();
    ASSERT_EQ(committed.viewports.size(), 2u);
    EXPECT_EQ(committed.viewports[1].minDepth, limits.depth_range_unrestricted ? -1.0f : 0.0f);
    EXPECT_EQ(committed.viewports[1].maxDepth, limits.depth_range_unrestricted ? 3.0f : 1.0f);

    // No viewport at all (every xscale 0, -0 included): the stand-in and its 1x1 scissor.
    regs->viewports[0].xscale = -0.0f;
    regs->viewports[1].xscale = 0.0f;
    Commit();
    ASSERT_EQ(committed.viewports.size(), 1u);
    EXPECT_EQ(committed.viewports[0], (vk::Viewport{-1.0f, -1.0f, 1.0f, 1.0f, 0.0f, 1.0f}));
    ASSERT_EQ(committed.scissors.size(), 1u);
    EXPECT_EQ(committed.scissors[0], (vk::Rect2D{{0, 0}, {1, 1}}));
}

TEST_F(DynamicStateRows, DepthBoundsAndLineWidthWithinTheirRanges) {
    regs->depth_buffer.z_info.format = AmdGpu::DepthBuffer::ZFormat::Z32Float;
    regs->depth_buffer.z_read_base = 0x100;
    regs->depth_control.depth_bounds_enable = 1;
    regs->depth_bounds_min = -0.5f;
    regs->depth_bounds_max = std::numeric_limits<float>::quiet_NaN();
    regs->line_control.width_fixed_point = 0;
    Commit();
    EXPECT_EQ(committed.depth_bounds, (std::array<float, 2>{0.0f, 1.0f}));
    regs->depth_bounds_min = 0.75f;
    regs->depth_bounds_max = 2.0f;
    Commit();
    EXPECT_EQ(committed.depth_bounds, (std::array<float, 2>{0.75f, 1.0f}));
    const float thin = limits.wide_lines ? limits.line_width_range[0] : 1.0f;
    EXPECT_EQ(committed.line_width, thin);

    regs->line_control.width_fixed_point = 0xFFFF;
    Commit();
    const float wide = limits.wide_lines ? limits.line_width_range[1] : 1.0f;
    EXPECT_EQ(committed.line_width, wide);
    regs->line_control.width_fixed_point = 16;
    Commit();
    EXPECT_EQ(committed.line_width, limits.wide_lines ? 2.0f : 1.0f);
}

TEST_F(DynamicStateRows, ReadOnlyDepthTestsGetTheRedrawBiasAndPolygonOffsetItsOwn) {
    auto& r = *regs;
    r.depth_buffer.z_info.format = AmdGpu::DepthBuffer::ZFormat::Z32Float;
    r.depth_buffer.z_read_base = 0x100;
    r.depth_control.depth_enable = 1;
    struct Row {
        AmdGpu::CompareFunc func;
        bool write;
        bool offset;
        int calls;
        std::array<float, 3> bias;
    };
    using AmdGpu::CompareFunc;
    const std::array rows{
        Row{CompareFunc::LessEqual, false, false, 1, {-16.0f, 0.0f, 0.0f}},
        Row{CompareFunc::GreaterEqual, false, false, 1, {16.0f, 0.0f, 0.0f}},
        Row{CompareFunc::Less, false, false, 0, {}},
        Row{CompareFunc::LessEqual, true, false, 0, {}},
        Row{CompareFunc::LessEqual, false, true, 1, {3.0f, 0.25f, 2.0f}},
    };
    r.poly_offset = {0.25f, 32.0f, 3.0f, 0.0f, 0.0f};
    for (const Row& row : rows) {
        r.depth_control.depth_func = row.func;
        r.depth_control.depth_write_enable = row.write ? 1 : 0;
        r.polygon_control.enable_polygon_offset_front = row.offset ? 1 : 0;
        Commit();
        EXPECT_EQ(committed.depth_bias_calls, row.calls) << static_cast<int>(row.func);
        if (row.calls != 0) {
            EXPECT_EQ(committed.depth_bias, row.bias) << static_cast<int>(row.func);
        }
    }
}

TEST_F(DynamicStateRows, EqualStencilFacesShareOneCommand) {
    auto& r = *regs;
    r.depth_buffer.stencil_info.format = AmdGpu::DepthBuffer::StencilFormat::Stencil8;
    r.depth_buffer.stencil_read_base = 0x100;
    r.depth_control.stencil_enable = 1;
    r.depth_control.stencil_ref_func = AmdGpu::CompareFunc::Equal;
    r.stencil_ref_front.stencil_test_val = 7;
    r.stencil_ref_front.stencil_mask = 0xFF;
    r.stencil_ref_back.stencil_test_val = 9;
    Commit();
    ASSERT_EQ(committed.references.size(), 1u);
    EXPECT_EQ(committed.references[0],
              (std::pair<VkStencilFaceFlags, u32>{VK_STENCIL_FACE_FRONT_AND_BACK, 7}));

    r.depth_control.backface_enable = 1;
    r.depth_control.stencil_bf_func = AmdGpu::CompareFunc::Equal;
    Commit();
    ASSERT_EQ(committed.references.size(), 2u);
    EXPECT_EQ(committed.references[0].second, 7u);
    EXPECT_EQ(committed.references[1].second, 9u);
}

TEST_F(DynamicStateRows, ARestartIndexOtherThanAllOnesWarnsOncePerValue) {
    regs->enable_primitive_restart = 1;
    regs->primitive_type = AmdGpu::PrimitiveType::TriangleStrip;
    for (const u32 index : {0x1234u, 0x1234u, 0x5678u, 0xFFFFu, 0xFFFFFFFFu}) {
        regs->primitive_restart_index = index;
        Commit({.is_indexed = true});
    }
    // Not indexed: the index does not matter.
    regs->primitive_restart_index = 0x9ABC;
    Commit();
    const std::string log = watch.Finish();
    const auto count = [&](std::string_view needle) {
        std::size_t n = 0;
        for (std::size_t at = log.find(needle); at != std::string::npos;
             at = log.find(needle, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("Primitive restart index 0x1234 is not supported"), 1u);
    EXPECT_EQ(count("Primitive restart index 0x5678 is not supported"), 1u);
    EXPECT_EQ(count("Primitive restart index"), 2u);
}

// ---- Effective depth-stencil state ----

// A depth and a stencil buffer that both exist.
void base(AmdGpu::Regs& r) {
    r.depth_buffer.z_info.format = AmdGpu::DepthBuffer::ZFormat::Z32Float;
    r.depth_buffer.z_read_base = 0x100;
    r.depth_buffer.stencil_info.format = AmdGpu::DepthBuffer::StencilFormat::Stencil8;
    r.depth_buffer.stencil_read_base = 0x200;
}

TEST(EffectiveDepthStencil, DecidesTheAttachmentAndTheTests) {
    using AmdGpu::CompareFunc;
    struct Row {
        const char* name;
        void (*set)(AmdGpu::Regs&);
        EffectiveDepthStencilState want;
    };
    const std::array rows{
        Row{"nothing enabled", [](AmdGpu::Regs& r) { base(r); }, {}},
        Row{"depth write",
            [](AmdGpu::Regs& r) {
                base(r);
                r.depth_control.depth_enable = 1;
                r.depth_control.depth_write_enable = 1;
                r.depth_control.depth_func = CompareFunc::Always;
            },
            {true, true, true, false, false}},
        Row{"depth test only",
            [](AmdGpu::Regs& r) {
                base(r);
                r.depth_control.depth_enable = 1;
                r.depth_control.depth_func = CompareFunc::Less;
            },
            {true, true, false, false, false}},
        Row{"always, no write, stencil that cannot act",
            [](AmdGpu::Regs& r) {
                base(r);
                r.depth_control.depth_enable = 1;
                r.depth_control.depth_func = CompareFunc::Always;
                r.depth_control.stencil_enable = 1;
                r.depth_control.stencil_ref_func = CompareFunc::Always;
            },
            {false, false, false, false, false}},
        Row{"depth enabled without a depth buffer",
            [](AmdGpu::Regs& r) {
                r.depth_control.depth_enable = 1;
                r.depth_control.depth_write_enable = 1;
            },
            {}},
        Row{"stencil that rejects",
            [](AmdGpu::Regs& r) {
                base(r);
                r.depth_control.stencil_enable = 1;
                r.depth_control.stencil_ref_func = CompareFunc::Equal;
            },
            {true, false, false, false, true}},
        Row{"stencil that writes",
            [](AmdGpu::Regs& r) {
                base(r);
                r.depth_control.stencil_enable = 1;
                r.depth_control.stencil_ref_func = CompareFunc::Always;
                r.stencil_ref_front.stencil_write_mask = 0xFF;
                r.stencil_control.stencil_zpass_front = AmdGpu::StencilFunc::ReplaceOp;
            },
            {true, false, false, false, true}},
        Row{"depth bounds",
            [](AmdGpu::Regs& r) {
                base(r);
                r.depth_control.depth_bounds_enable = 1;
            },
            {true, false, false, true, false}},
        Row{"depth maintenance",
            [](AmdGpu::Regs& r) {
                base(r);
                r.depth_render_override.force_z_valid = 1;
                r.depth_render_override.force_z_dirty = 1;
            },
            {true, false, false, false, false}},
        Row{"colour writes on depth pass only",
            [](AmdGpu::Regs& r) {
                base(r);
                r.depth_control.depth_enable = 1;
                r.depth_control.depth_func = CompareFunc::Always;
                r.depth_control.disable_color_writes_on_depth_pass = 1;
            },
            {true, true, false, false, false}},
    };
    auto regs = std::make_unique<AmdGpu::Regs>();
    for (const Row& row : rows) {
        std::memset(regs.get(), 0, sizeof(AmdGpu::Regs));
        row.set(*regs);
        EXPECT_EQ(GetEffectiveDepthStencilState(*regs), row.want) << row.name;
    }
}

// Run on their own with VARDENNE_GPU_PROFILE=1 and VARDENNE_VK_MARKERS=1: the profiler lives
// for the rest of the process once created.
class RasterizerMarkers : public RasterizerDraw {
protected:
    static void SetUpTestSuite() {
        RasterizerDraw::SetUpTestSuite();
        GpuProfiler::Init(*instance, *scheduler);
    }
};

TEST_F(RasterizerMarkers, DrawsOfOnePassWriteOneTimestampUnderOneLabel) {
    GpuProfiler* profiler = GpuProfiler::Get();
    ASSERT_NE(profiler, nullptr) << "VARDENNE_GPU_PROFILE=1 expected";
    // The report window runs on the wall clock from the profiler's start, which earlier tests
    // of the process may have used up: one marked frame and a forced report start a new window
    // here, so the report (which empties the totals) does not fall inside this test.
    {
        CommandWriter warm;
        WriteDrawState(warm, {0.0f, 0.0f, 0.0f, 1.0f});
        warm.DrawAuto(3);
        Submit(warm.words);
        profiler->ExpireWindow();
        for (u32 i = 0; i < GpuProfiler::NumSlices; ++i) {
            rasterizer->NoteFrameStart();
        }
    }
    // A 32 x 32 target: a pass key no other test of the process has used.
    CommandWriter w;
    WriteDrawState(w, {0.2f, 0.6f, 1.0f, 1.0f});
    auto& cb = w.R().color_buffers[0];
    cb.base_address = static_cast<u32>((GuestBase + 0x700000) >> 8);
    cb.pitch.tile_max = 32 / 8 - 1;
    cb.slice.tile_max = 32 * 32 / 64 - 1;
    w.Context(cb);
    w.DrawAuto(3);
    w.DrawAuto(3);
    Submit(w.words);
    const std::string head = "pass 32x32 [R8G8B8A8Unorm ] depth - vs ";
    u64 key = 0;
    std::string label;
    for (const auto& [k, text] : profiler->Described()) {
        if (text.starts_with("pass 32x32")) {
            ASSERT_TRUE(label.empty()) << "two labels for one pass: " << label << " / " << text;
            key = k;
            label = text;
        }
    }
    ASSERT_EQ(label.substr(0, head.size()), head) << label;
    const std::string hashes = label.substr(head.size());
    ASSERT_EQ(hashes.size(), 16u + 4u + 16u) << label;
    EXPECT_EQ(hashes.substr(16, 4), " ps ");
    EXPECT_NE(hashes.substr(20), std::string(16, '0')) << "the pass has a fragment stage";

    // The slice is read back once the profiler comes round to it again: one stretch under the
    // key, closed by the frame's end.
    for (u32 i = 0; i < GpuProfiler::NumSlices; ++i) {
        rasterizer->NoteFrameStart();
    }
    ASSERT_TRUE(profiler->Totals().contains(key));
    EXPECT_EQ(profiler->Totals().at(key).segments, 1u);
}

struct SeenLabel {
    std::string kind;
    std::string name;
    std::array<float, 4> color{};
};
std::mutex seen_labels_mutex;
std::vector<SeenLabel> seen_labels;
PFN_vkCmdBeginDebugUtilsLabelEXT real_begin_label = nullptr;
PFN_vkCmdEndDebugUtilsLabelEXT real_end_label = nullptr;
PFN_vkCmdInsertDebugUtilsLabelEXT real_insert_label = nullptr;

void Seen(const char* kind, const VkDebugUtilsLabelEXT* label) {
    SeenLabel seen{kind, label != nullptr ? label->pLabelName : "", {}};
    if (label != nullptr) {
        std::memcpy(seen.color.data(), label->color, sizeof(seen.color));
    }
    const std::scoped_lock lock{seen_labels_mutex};
    seen_labels.push_back(std::move(seen));
}
VKAPI_ATTR void VKAPI_CALL SeenBegin(VkCommandBuffer cmdbuf, const VkDebugUtilsLabelEXT* label) {
    Seen("begin", label);
    real_begin_label(cmdbuf, label);
}
VKAPI_ATTR void VKAPI_CALL SeenEnd(VkCommandBuffer cmdbuf) {
    Seen("end", nullptr);
    real_end_label(cmdbuf);
}
VKAPI_ATTR void VKAPI_CALL SeenInsert(VkCommandBuffer cmdbuf, const VkDebugUtilsLabelEXT* label) {
    Seen("insert", label);
    real_insert_label(cmdbuf, label);
}

TEST_F(RasterizerMarkers, GuestLabelsEndWithTheirPacketAndCarryTheirColour) {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    real_begin_label = d.vkCmdBeginDebugUtilsLabelEXT;
    real_end_label = d.vkCmdEndDebugUtilsLabelEXT;
    real_insert_label = d.vkCmdInsertDebugUtilsLabelEXT;
    ASSERT_NE(real_begin_label, nullptr);
    d.vkCmdBeginDebugUtilsLabelEXT = &SeenBegin;
    d.vkCmdEndDebugUtilsLabelEXT = &SeenEnd;
    d.vkCmdInsertDebugUtilsLabelEXT = &SeenInsert;
    seen_labels.clear();

    using Nop = AmdGpu::PM4CmdNop::PayloadType;
    const auto text = [](const char (&chars)[5]) {
        u32 word = 0;
        std::memcpy(&word, chars, 4);
        return word;
    };
    CommandWriter w;
    // A push whose text (2 bytes per count: 4 here) has no terminating zero; the packet's
    // last word and the next packet's bytes are printable too.
    w.Packet(AmdGpu::PM4ItOpcode::Nop,
             {static_cast<u32>(Nop::DebugMarkerPush), text("ABCD"), text("EFGH")});
    w.Packet(AmdGpu::PM4ItOpcode::Nop, {static_cast<u32>(Nop::DebugColorMarkerPush),
                                        text("ok\0z"), 0xFF0000FFu});
    w.Packet(AmdGpu::PM4ItOpcode::Nop, {static_cast<u32>(Nop::DebugMarkerPop), text("EFGH")});
    Submit(w.words);
    d.vkCmdBeginDebugUtilsLabelEXT = real_begin_label;
    d.vkCmdEndDebugUtilsLabelEXT = real_end_label;
    d.vkCmdInsertDebugUtilsLabelEXT = real_insert_label;

    std::vector<SeenLabel> guest;
    for (const SeenLabel& label : seen_labels) {
        if (label.kind == "end" || label.name.starts_with("AB") || label.name.starts_with("ok")) {
            guest.push_back(label);
        }
    }
    std::string all;
    for (const SeenLabel& label : seen_labels) {
        all += label.kind + ":" + label.name + " ";
    }
    ASSERT_EQ(guest.size(), 3u) << all;
    EXPECT_EQ(guest[0].kind, "begin");
    EXPECT_EQ(guest[0].name, "ABCD");
    EXPECT_EQ(guest[1].kind, "insert");
    EXPECT_EQ(guest[1].name, "ok");
    EXPECT_EQ(guest[1].color, (std::array<float, 4>{0.0f, 0.0f, 1.0f, 1.0f}));
    EXPECT_EQ(guest[2].kind, "end");
}

} // namespace
} // namespace Vulkan::Testing
