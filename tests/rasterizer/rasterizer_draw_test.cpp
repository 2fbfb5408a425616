// The rasterizer on the road of a draw: GCN vertex and pixel programs placed in guest memory, the
// render target and every fixed-function register written by SET_*_REG packets of a guest
// command buffer that the command processor's own thread walks, and the target read back from
// the host image and compared with a CPU rasterisation. Also the dynamic state as rows of
// registers against the values committed to a recording command buffer, and the effective
// depth-stencil rules; the software device runs with validation on.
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

#include "gpu_fixture.h"
#include "shim/elf_info.h"
#include "shim/ps4_settings.h"
#include "test_rasterizer.h"
#include "toggle/toggle.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/renderer_vulkan/vk_depth_stencil_state.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_render_state.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace Vulkan::Testing {
namespace {

constexpr VAddr GuestBase = 0x2000000000ULL;
constexpr u64 GuestSize = 16ULL << 20;
constexpr VAddr VertexAt = GuestBase + 0x1000;
constexpr VAddr FragmentAt = GuestBase + 0x2000;
constexpr VAddr TargetAt = GuestBase + 0x100000;
constexpr VAddr CmaskAt = GuestBase + 0x200000;
constexpr VAddr DepthAt = GuestBase + 0x300000;
constexpr VAddr HtileAt = GuestBase + 0x400000;
constexpr VAddr CommandsAt = GuestBase + 0x800000;
constexpr u32 Width = 64;
constexpr u32 Height = 32;

std::vector<u8> LoadProgram(const std::string& name) {
    std::ifstream file{std::string{RASTERIZER_PROGRAMS_DIR} + "/" + name + ".shader",
                       std::ios::binary};
    EXPECT_TRUE(file.good()) << name;
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

u32 Bits(float value) {
    return std::bit_cast<u32>(value);
}

// Register packets of a guest command buffer, written from a register file of their own.
class CommandWriter {
public:
    CommandWriter() : regs{std::make_unique<AmdGpu::Regs>()} {
        std::memset(regs.get(), 0, sizeof(AmdGpu::Regs));
    }

    AmdGpu::Regs& R() {
        return *regs;
    }

    template <typename T>
    void Context(const T& field) {
        Set(AmdGpu::PM4ItOpcode::SetContextReg, AmdGpu::Regs::ContextRegWordOffset, field);
    }
    // The first `count` registers of a register block.
    template <typename T>
    void ContextWords(const T& field, u32 count) {
        const u32 index = regs->IndexOf(field);
        words.push_back(AmdGpu::PM4Type3Header{AmdGpu::PM4ItOpcode::SetContextReg, count}.raw);
        words.push_back(index - AmdGpu::Regs::ContextRegWordOffset);
        const auto* values = reinterpret_cast<const u32*>(&field);
        words.insert(words.end(), values, values + count);
    }
    template <typename T>
    void Sh(const T& field) {
        Set(AmdGpu::PM4ItOpcode::SetShReg, AmdGpu::Regs::ShRegWordOffset, field);
    }
    template <typename T>
    void Uconfig(const T& field) {
        Set(AmdGpu::PM4ItOpcode::SetUconfigReg, AmdGpu::Regs::UconfigRegWordOffset, field);
    }
    void Packet(AmdGpu::PM4ItOpcode opcode, std::initializer_list<u32> body) {
        words.push_back(AmdGpu::PM4Type3Header{opcode, static_cast<u32>(body.size()) - 1}.raw);
        words.insert(words.end(), body);
    }
    void DrawAuto(u32 count) {
        Packet(AmdGpu::PM4ItOpcode::DrawIndexAuto, {count, 2});
    }

    std::vector<u32> words;

private:
    template <typename T>
    void Set(AmdGpu::PM4ItOpcode opcode, u32 base, const T& field) {
        static_assert(sizeof(T) % 4 == 0);
        const u32 index = regs->IndexOf(field);
        const u32 count = sizeof(T) / 4;
        words.push_back(AmdGpu::PM4Type3Header{opcode, count}.raw);
        words.push_back(index - base);
        const auto* values = reinterpret_cast<const u32*>(&field);
        words.insert(words.end(), values, values + count);
    }

    std::unique_ptr<AmdGpu::Regs> regs;
};

// The triangle of the vertex program in window coordinates of a Width x Height viewport.
struct Triangle {
    std::array<float, 3> x{};
    std::array<float, 3> y{};

    static Triangle OfProgram() {
        const std::array<std::array<float, 2>, 3> ndc{{{-0.75f, -0.75f}, {0.75f, -0.5f},
                                                       {-0.25f, 0.75f}}};
        Triangle t;
        for (u32 i = 0; i < 3; ++i) {
            t.x[i] = (ndc[i][0] + 1.0f) * Width / 2.0f;
            t.y[i] = (ndc[i][1] + 1.0f) * Height / 2.0f;
        }
        return t;
    }

    // Signed distances of a point to the three edges (positive inside, in pixels).
    std::array<float, 3> Distances(float px, float py) const {
        std::array<float, 3> d{};
        const float area = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
        for (u32 i = 0; i < 3; ++i) {
            const u32 j = (i + 1) % 3;
            const float ex = x[j] - x[i];
            const float ey = y[j] - y[i];
            const float cross = ex * (py - y[i]) - ey * (px - x[i]);
            d[i] = (area > 0 ? cross : -cross) / std::hypot(ex, ey);
        }
        return d;
    }
};

enum class Pixel { Inside, Outside, Edge };

Pixel Classify(const Triangle& t, u32 px, u32 py) {
    const auto d = t.Distances(static_cast<float>(px) + 0.5f, static_cast<float>(py) + 0.5f);
    const float nearest = std::min({d[0], d[1], d[2]});
    if (std::abs(nearest) < 1.0f) {
        return Pixel::Edge;
    }
    return nearest > 0 ? Pixel::Inside : Pixel::Outside;
}

u32 Rgba8(float r, float g, float b, float a) {
    const auto unorm = [](float v) { return static_cast<u32>(std::lround(v * 255.0f)); };
    return unorm(r) | unorm(g) << 8 | unorm(b) << 16 | unorm(a) << 24;
}

// The guest memory set-up of the page-tracking tests, inside a GPU suite.
class GuestMemory final : public VideoCore::Test::GuestMemoryTest {
public:
    void TestBody() override {}
    using GuestMemoryTest::SetUp;
    using GuestMemoryTest::TearDown;
};

class RasterizerDraw : public GpuSuiteBase {
protected:
    static void SetUpTestSuite() {
        GpuSuiteBase::SetUpTestSuite();
        auto& elf = Common::ElfInfo::Instance();
        elf.game_serial = "CUSA00000";
        elf.initialized = true;
        scheduler = &ProcessScheduler(*instance);
        if (runtime == nullptr) {
            runtime = new Runtime(*instance, *scheduler);
        }
        if (liverpool == nullptr) {
            liverpool = new AmdGpu::Liverpool();
        }
    }

    void SetUp() override {
        guest.SetUp();
        VideoCore::Test::MapGuest(GuestBase, GuestSize);
        Ps4Settings::Get().async_shaders.store(false);
        watch = std::make_unique<StderrValidationWatch>();
        rasterizer = std::make_unique<Rasterizer>(*instance, *scheduler, *runtime, liverpool);
        const std::vector<u8> vs = LoadProgram("triangle_vs");
        const std::vector<u8> fs = LoadProgram("user_color_fs");
        std::memcpy(reinterpret_cast<void*>(VertexAt), vs.data(), vs.size());
        std::memcpy(reinterpret_cast<void*>(FragmentAt), fs.data(), fs.size());
    }

    void TearDown() override {
        WaitIdle();
        scheduler->Finish();
        rasterizer.reset();
        runtime_disabled_optimizations.store(0);
        watch->Finish();
        watch.reset();
        guest.TearDown();
    }

    static void WaitIdle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{120};
        while (!liverpool->IsGpuIdle()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "command processor busy";
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    }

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

    // Every register a draw of the triangle reads: the programs, one 8-bit RGBA target of
    // Width x Height at TargetAt, the viewport over the target, scissors, no depth.
    static void WriteDrawState(CommandWriter& w, std::array<float, 4> color) {
        AmdGpu::Regs& r = w.R();
        r.vs_program.address = VertexAt >> 8;
        r.vs_program.settings.num_vgprs = 3;
        w.Sh(r.vs_program);
        r.ps_program.address = FragmentAt >> 8;
        r.ps_program.settings.num_vgprs = 3;
        r.ps_program.settings.num_user_regs = 4;
        for (u32 i = 0; i < 4; ++i) {
            r.ps_program.user_data[i] = Bits(color[i]);
        }
        w.Sh(r.ps_program);

        r.ps_input_ena.persp_center_ena = 1;
        r.ps_input_addr = r.ps_input_ena;
        w.Context(r.ps_input_ena);
        w.Context(r.ps_input_addr);
        w.Context(r.num_interp);
        w.Context(r.stage_enable);
        w.Context(r.vs_output_config);

        auto& cb = r.color_buffers[0];
        cb.base_address = static_cast<u32>(TargetAt >> 8);
        cb.pitch.tile_max = Width / 8 - 1;
        cb.slice.tile_max = Width * Height / 64 - 1;
        cb.info.format = AmdGpu::DataFormat::Format8_8_8_8;
        cb.info.number_type = static_cast<u32>(AmdGpu::NumberFormat::Unorm);
        cb.attrib.tile_mode_index = AmdGpu::TileMode::DisplayLinearAligned;
        w.Context(cb);
        r.color_target_mask.raw = 0xF;
        r.color_shader_mask.raw = 0xF;
        w.Context(r.color_target_mask);
        w.Context(r.color_shader_mask);
        r.color_export_format.raw = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32);
        w.Context(r.color_export_format);
        w.Context(r.blend_control[0]);
        r.color_control.mode = AmdGpu::ColorControl::OperationMode::Normal;
        r.color_control.rop3 = AmdGpu::ColorControl::LogicOp::Copy;
        w.Context(r.color_control);

        w.Context(r.depth_control);
        // Z_INFO alone: the whole block would need the driver's size hint after it.
        w.Context(r.depth_buffer.z_info);
        w.Context(r.depth_buffer.stencil_info);
        w.Context(r.depth_render_control);
        w.Context(r.depth_render_override);

        r.screen_scissor.bottom_right_x = Width;
        r.screen_scissor.bottom_right_y = Height;
        w.Context(r.screen_scissor);
        r.window_scissor.window_offset_disable = 1;
        r.window_scissor.bottom_right_x = Width;
        r.window_scissor.bottom_right_y = Height;
        w.Context(r.window_scissor);
        r.generic_scissor.bottom_right_x = Width;
        r.generic_scissor.bottom_right_y = Height;
        w.Context(r.generic_scissor);
        w.Context(r.window_offset);
        w.Context(r.mode_control);
        r.viewports[0] = {Width / 2.0f, Width / 2.0f, Height / 2.0f, Height / 2.0f, 0.5f, 0.5f};
        w.Context(r.viewports[0]);
        r.viewport_control.raw = 0x3F;
        w.Context(r.viewport_control);
        w.Context(r.clipper_control);
        w.Context(r.polygon_control);
        r.line_control.width_fixed_point = 8;
        w.Context(r.line_control);
        w.Context(r.index_offset);
        w.Context(r.enable_primitive_restart);

        r.primitive_type = AmdGpu::PrimitiveType::TriangleList;
        w.Uconfig(r.primitive_type);
        w.Packet(AmdGpu::PM4ItOpcode::NumInstances, {0});
    }

    // Submits the command buffer and waits until its work reached the GPU.
    static void Submit(const std::vector<u32>& dcb) {
        std::memcpy(reinterpret_cast<void*>(CommandsAt), dcb.data(), dcb.size() * 4);
        const u64 tick = scheduler->CurrentTick();
        liverpool->SubmitGfx({reinterpret_cast<const u32*>(CommandsAt), dcb.size()}, {});
        liverpool->SubmitDone();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{120};
        while (scheduler->CurrentTick() == tick) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "submission not flushed";
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        WaitIdle();
        // The tick moves before the submission has begun the next command buffer; the
        // submission holds this lock until it has.
        const std::scoped_lock submitted{Scheduler::SubmitMutex()};
    }

    // The colour target of the last draw, read from its host image.
    std::vector<u32> ReadTarget(u32 slot = 0) {
        const VideoCore::ImageId id = rasterizer->ColorTargets()[slot].id;
        EXPECT_TRUE(id);
        if (!id) {
            return {};
        }
        VideoCore::Image& image = rasterizer->GetTextureCache().GetImage(id);
        HostBuffer host{Allocator(), Width * Height * 4};
        runtime->Transit(&image, vk::ImageLayout::eTransferSrcOptimal,
                         vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferRead);
        runtime->FlushBarriers();
        const vk::BufferImageCopy region{
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageExtent = {Width, Height, 1},
        };
        const vk::Image handle = image.GetImage();
        const vk::Buffer buffer = host.buffer;
        scheduler->Record([=](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyImageToBuffer(handle, vk::ImageLayout::eTransferSrcOptimal, buffer, region);
            const vk::MemoryBarrier2 to_host{
                .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
                .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                .dstAccessMask = vk::AccessFlagBits2::eHostRead,
            };
            cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
        });
        scheduler->Finish();
        std::vector<u32> pixels(Width * Height);
        std::memcpy(pixels.data(), host.data, pixels.size() * 4);
        return pixels;
    }

    // Compares the picture with the CPU rasterisation: `inside` inside the triangle, `outside`
    // outside, pixels within one pixel of an edge not compared. `left_of` limits the inside to
    // pixels left of a column (a scissor), where `beyond` is expected instead.
    static void ExpectPicture(const std::vector<u32>& pixels, u32 inside, u32 outside,
                              u32 left_of = Width, u32 beyond = 0) {
        ASSERT_EQ(pixels.size(), Width * Height);
        const Triangle t = Triangle::OfProgram();
        u32 inside_count = 0;
        for (u32 y = 0; y < Height; ++y) {
            for (u32 x = 0; x < Width; ++x) {
                const Pixel kind = Classify(t, x, y);
                if (kind == Pixel::Edge) {
                    continue;
                }
                const u32 want = kind == Pixel::Outside ? outside : x < left_of ? inside : beyond;
                inside_count += kind == Pixel::Inside;
                ASSERT_EQ(pixels[y * Width + x], want) << "pixel " << x << ", " << y;
            }
        }
        EXPECT_GT(inside_count, 100u);
    }

    inline static Scheduler* scheduler = nullptr;
    inline static Runtime* runtime = nullptr;
    inline static AmdGpu::Liverpool* liverpool = nullptr;

    GuestMemory guest;
    std::unique_ptr<StderrValidationWatch> watch;
    std::unique_ptr<Rasterizer> rasterizer;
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

TEST_F(RasterizerDraw, PassDrawsAreSkippedWithOneWarningPerKind) {
    using Mode = AmdGpu::ColorControl::OperationMode;
    CommandWriter w;
    WriteDrawState(w, {0.2f, 0.6f, 1.0f, 1.0f});
    for (const Mode mode : {Mode::Resolve, Mode::Resolve, Mode::EliminateFastClear,
                            Mode::EliminateFastClear}) {
        w.R().color_control.mode = mode;
        w.Context(w.R().color_control);
        w.DrawAuto(3);
    }
    Submit(w.words);
    WaitIdle();
    const std::string log = watch->Finish();
    watch = std::make_unique<StderrValidationWatch>();
    const auto count = [&](std::string_view needle) {
        std::size_t n = 0;
        for (std::size_t at = log.find(needle); at != std::string::npos;
             at = log.find(needle, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("The resolve pass is not performed yet"), 1u);
    EXPECT_EQ(count("The fast-clear elimination pass is not performed yet"), 1u);
    // Nothing of a pass draw was prepared or recorded.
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

} // namespace
} // namespace Vulkan::Testing
