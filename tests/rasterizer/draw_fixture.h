// The draw road of the rasterizer's tests: the triangle's GCN vertex program and a pixel program
// of one colour placed in guest memory, every register a draw reads written by SET_*_REG packets
// of a guest command buffer that the command processor's own thread walks, and the colour target
// read back from its host image and compared with a CPU rasterisation of the triangle.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rasterizer_fixture.h"
#include "triangle_reference.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace Vulkan::Testing {

constexpr VAddr GuestBase = 0x2000000000ULL;
constexpr u64 GuestSize = 16ULL << 20;
constexpr VAddr VertexAt = GuestBase + 0x1000;
constexpr VAddr FragmentAt = GuestBase + 0x2000;
constexpr VAddr TargetAt = GuestBase + 0x100000;
constexpr VAddr CommandsAt = GuestBase + 0x800000;
constexpr u32 Width = 64;
constexpr u32 Height = 32;

inline std::vector<u8> LoadProgram(const std::string& name, const char* suffix = ".shader") {
    std::ifstream file{std::string{RASTERIZER_PROGRAMS_DIR} + "/" + name + suffix,
                       std::ios::binary};
    EXPECT_TRUE(file.good()) << name;
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

inline u32 Bits(float value) {
    return std::bit_cast<u32>(value);
}

// The four channels of an RGBA8 colour as floats.
inline std::array<float, 4> Color(u32 rgba) {
    return {(rgba & 0xFF) / 255.0f, ((rgba >> 8) & 0xFF) / 255.0f, ((rgba >> 16) & 0xFF) / 255.0f,
            (rgba >> 24) / 255.0f};
}

// A guest vertex buffer of 32-bit floats: `records` of `stride` bytes at `base`.
inline AmdGpu::Buffer FloatBuffer(VAddr base, u32 stride, u32 records) {
    AmdGpu::Buffer b{};
    b.base_address.Assign(base);
    b.stride.Assign(stride);
    b.num_records.Assign(records);
    b.dst_sel_x.Assign(AmdGpu::CompSwizzle::Red);
    b.dst_sel_y.Assign(AmdGpu::CompSwizzle::Green);
    b.dst_sel_z.Assign(AmdGpu::CompSwizzle::Blue);
    b.dst_sel_w.Assign(AmdGpu::CompSwizzle::Alpha);
    b.num_format.Assign(AmdGpu::NumberFormat::Float);
    b.data_format.Assign(AmdGpu::DataFormat::Format32);
    return b;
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

using TriangleReference::Classify;
using TriangleReference::Pixel;

// The triangle of the vertex program in window coordinates of a Width x Height viewport.
struct Triangle : TriangleReference::Triangle {
    static Triangle OfProgram() {
        return {TriangleReference::Triangle::FromDevice(
            {{{-0.75f, -0.75f}, {0.75f, -0.5f}, {-0.25f, 0.75f}}}, Width, Height)};
    }
};

inline u32 Rgba8(float r, float g, float b, float a) {
    const auto unorm = [](float v) { return static_cast<u32>(std::lround(v * 255.0f)); };
    return unorm(r) | unorm(g) << 8 | unorm(b) << 16 | unorm(a) << 24;
}

// A rasterizer over GuestBase with the triangle's programs at VertexAt and FragmentAt.
class RasterizerDrawFixture : public RasterizerTest {
protected:
    void SetUp() override {
        StartRasterizer(GuestBase, GuestSize);
        const std::vector<u8> vs = LoadProgram("triangle_vs");
        const std::vector<u8> fs = LoadProgram("user_color_fs");
        std::memcpy(reinterpret_cast<void*>(VertexAt), vs.data(), vs.size());
        std::memcpy(reinterpret_cast<void*>(FragmentAt), fs.data(), fs.size());
    }

    void TearDown() override {
        StopRasterizer();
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

    // Binds the vertex program at `program` (fetch_position_vs) whose fetch shader at `fetch`
    // reads x and y through the attribute table (two buffer descriptors) at `table`.
    static void BindFetchProgram(CommandWriter& w, VAddr program, VAddr fetch, VAddr table) {
        AmdGpu::Regs& r = w.R();
        r.vs_program.address = program >> 8;
        r.vs_program.settings.num_vgprs = 3;
        r.vs_program.settings.num_user_regs = 6;
        r.vs_program.user_data[2] = static_cast<u32>(table);
        r.vs_program.user_data[3] = static_cast<u32>(table >> 32);
        r.vs_program.user_data[4] = static_cast<u32>(fetch);
        r.vs_program.user_data[5] = static_cast<u32>(fetch >> 32);
        w.Sh(r.vs_program);
    }

    // Switches the draw state to the sampling pixel program at `program` (texel_fs) over
    // `image` and `sampler`, with the pixel position laid out.
    static void SampleWith(CommandWriter& w, VAddr program, const AmdGpu::Image& image,
                           const AmdGpu::Sampler& sampler) {
        AmdGpu::Regs& r = w.R();
        r.ps_program.address = program >> 8;
        r.ps_program.settings.num_user_regs = 12;
        std::memcpy(r.ps_program.user_data.data(), &image, 32);
        std::memcpy(r.ps_program.user_data.data() + 8, &sampler, 16);
        w.Sh(r.ps_program);
        r.ps_input_ena.pos_x_float_ena = 1;
        r.ps_input_ena.pos_y_float_ena = 1;
        r.ps_input_addr = r.ps_input_ena;
        w.Context(r.ps_input_ena);
        w.Context(r.ps_input_addr);
    }

    // Submits the command buffer and waits until its work reached the GPU.
    static void Submit(const std::vector<u32>& dcb) {
        SubmitFrom(CommandsAt, dcb);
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
        return ReadImage(id);
    }

    // Level 0, layer 0 of a Width x Height image of 32-bit texels (of `aspect`), read from its
    // host image.
    std::vector<u32> ReadImage(VideoCore::ImageId id,
                               vk::ImageAspectFlagBits aspect = vk::ImageAspectFlagBits::eColor) {
        VideoCore::Image& image = rasterizer->GetTextureCache().GetImage(id);
        HostBuffer host{Allocator(), Width * Height * 4};
        runtime->Transit(&image, vk::ImageLayout::eTransferSrcOptimal,
                         vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferRead);
        runtime->FlushBarriers();
        const vk::BufferImageCopy region{
            .imageSubresource = {aspect, 0, 0, 1},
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
};

} // namespace Vulkan::Testing
