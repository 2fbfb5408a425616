// Vertex and index input and indirect draws on the road of a draw: the triangle's vertex program
// takes its vertex from the index, so the picture shows which indices were read; index buffers,
// indirect argument records and count words in guest memory, written by a guest command buffer
// that the command processor walks, the target compared with a CPU rasterisation. The
// indirect-argument clamps are also run on their own and their output read back. The software
// device runs with validation on.
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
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
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_render_state.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace Vulkan::Testing {
namespace rasterizer_input_test {
namespace {

constexpr VAddr FetchVsAt = GuestBase + 0x3000;
constexpr VAddr FetchAt = GuestBase + 0x4000;
constexpr VAddr TableAt = GuestBase + 0x5000;
constexpr VAddr VerticesAt = GuestBase + 0x6000;
constexpr VAddr IndicesAt = GuestBase + 0x200000;
constexpr VAddr ArgsAt = GuestBase + 0x300000;
constexpr VAddr CountAt = GuestBase + 0x7FF000;

class RasterizerInput : public RasterizerDrawFixture {
protected:
    // The index type, then the index registers as INDEX_BASE, INDEX_BUFFER_SIZE and the
    // maximum size register set them (for indirect draws).
    static void SetIndices(CommandWriter& w, VAddr address, u32 type, u32 max_size, u32 count) {
        w.Packet(AmdGpu::PM4ItOpcode::IndexType, {type});
        w.Packet(AmdGpu::PM4ItOpcode::IndexBase,
                 {static_cast<u32>(address), static_cast<u32>(address >> 32)});
        w.Packet(AmdGpu::PM4ItOpcode::IndexBufferSize, {count});
        w.R().max_index_size = max_size;
        w.Context(w.R().max_index_size);
    }

    // DRAW_INDEX_2: maximum size, address and count travel in the packet.
    static void DrawIndexed(CommandWriter& w, VAddr address, u32 type, u32 max_size, u32 count) {
        w.Packet(AmdGpu::PM4ItOpcode::IndexType, {type});
        w.Packet(AmdGpu::PM4ItOpcode::DrawIndex2,
                 {max_size, static_cast<u32>(address), static_cast<u32>(address >> 32), count, 0});
    }

    static void SetArgsBase(CommandWriter& w, VAddr address) {
        w.Packet(AmdGpu::PM4ItOpcode::SetBase,
                 {1, static_cast<u32>(address), static_cast<u32>(address >> 32)});
    }

    template <typename T>
    static void Put(VAddr address, std::initializer_list<T> values) {
        std::memcpy(reinterpret_cast<void*>(address), std::data(values), values.size() * sizeof(T));
    }

    // The vertex program whose fetch shader reads x and y from two vertex buffers, and the
    // triangle's x values at VerticesAt and again at VerticesAt + 0x200, its y values at
    // VerticesAt + 0x100.
    static void PlaceFetchProgram() {
        const std::vector<u8> vs = LoadProgram("fetch_position_vs");
        const std::vector<u8> fetch = LoadProgram("fetch_position", ".bin");
        std::memcpy(reinterpret_cast<void*>(FetchVsAt), vs.data(), vs.size());
        std::memcpy(reinterpret_cast<void*>(FetchAt), fetch.data(), fetch.size());
        Put<float>(VerticesAt, {-0.75f, 0.75f, -0.25f});
        Put<float>(VerticesAt + 0x100, {-0.75f, -0.5f, 0.75f});
        Put<float>(VerticesAt + 0x200, {-0.75f, 0.75f, -0.25f});
    }

    // Attribute table i at TableAt + 32 i: its x V# and then its y V#.
    static void PutTable(u32 i, const AmdGpu::Buffer& x, const AmdGpu::Buffer& y) {
        std::memcpy(reinterpret_cast<void*>(TableAt + 32 * i), &x, sizeof(x));
        std::memcpy(reinterpret_cast<void*>(TableAt + 32 * i + 16), &y, sizeof(y));
    }

    // Points the fetch program at table i through its user data alone: the register
    // generation the pipeline lookup compares stays.
    static void UseTable(CommandWriter& w, u32 i) {
        AmdGpu::Regs& r = w.R();
        r.vs_program.user_data[2] = static_cast<u32>(TableAt + 32 * i);
        r.vs_program.user_data[3] = static_cast<u32>((TableAt + 32 * i) >> 32);
        w.Sh(r.vs_program.user_data);
    }

    // Copies `size` bytes of a device buffer to the host once the GPU work recorded so far
    // (compute writes included) is done.
    std::vector<u32> ReadBuffer(vk::Buffer source, u64 offset, u64 size) {
        HostBuffer host{Allocator(), size};
        const vk::Buffer buffer = host.buffer;
        scheduler->EndRendering();
        scheduler->Record([=](vk::CommandBuffer cmdbuf) {
            const vk::MemoryBarrier2 to_copy{
                .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
                .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
            };
            cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_copy});
            cmdbuf.copyBuffer(source, buffer, vk::BufferCopy{offset, 0, size});
            const vk::MemoryBarrier2 to_host{
                .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
                .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                .dstAccessMask = vk::AccessFlagBits2::eHostRead,
            };
            cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
        });
        scheduler->Finish();
        std::vector<u32> words(size / 4);
        std::memcpy(words.data(), host.data, size);
        return words;
    }
};


constexpr u32 Red = 0x000000FF;
constexpr u32 Green = 0x0000FF00;

// Each row draws three indices in a colour of its own; the triangle shows only when the three
// indices read are 0, 1 and 2.
TEST_F(RasterizerInput, IndexTypesAndAnOddBaseAddress) {
    Put<u16>(IndicesAt, {0, 1, 2});
    Put<u32>(IndicesAt + 0x100, {0, 1, 2});
    struct Row {
        const char* name;
        VAddr address;
        u32 type;
        bool drawn;
        vk::IndexType bound;
    };
    const std::array rows{
        Row{"16-bit", IndicesAt, 0, true, vk::IndexType::eUint16},
        Row{"32-bit", IndicesAt + 0x100, 1, true, vk::IndexType::eUint32},
        Row{"type 2 is 32-bit", IndicesAt + 0x100, 2, true, vk::IndexType::eUint32},
        Row{"type 3 is 32-bit", IndicesAt + 0x100, 3, true, vk::IndexType::eUint32},
        // 32-bit data read as 16-bit indices: 0, 0, 1.
        Row{"32-bit data as 16-bit", IndicesAt + 0x100, 0, false, vk::IndexType::eUint16},
        Row{"odd base loses bit 0", IndicesAt + 0x101, 1, true, vk::IndexType::eUint32},
    };
    u32 shown = 0;
    u32 colour = 0x10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        colour += 0x20;
        const u32 rgba = colour | 0xFF000000u;
        CommandWriter w;
        WriteDrawState(w, Color(rgba));
        DrawIndexed(w, row.address, row.type, 3, 3);
        Submit(w.words);
        if (row.drawn) {
            shown = rgba;
        }
        EXPECT_EQ(rasterizer->IndexBinding().type, row.bound);
        EXPECT_EQ(rasterizer->IndexBinding().count, 3u);
        ExpectPicture(ReadTarget(), shown, 0);
    }
    // With the early resolve switched off the draw resolves its input after binding.
    runtime_disabled_optimizations.store(Ps4Toggle::EarlyDrawInputs);
    CommandWriter w;
    WriteDrawState(w, Color(0xFF123456));
    DrawIndexed(w, IndicesAt, 0, 3, 3);
    Submit(w.words);
    ExpectPicture(ReadTarget(), 0xFF123456, 0);
}

// Only the mapped part of an index buffer is bound, and the direct draw reads no index past it:
// six indices requested, the last three past the end of the mapping.
TEST_F(RasterizerInput, AnIndexBufferHalfUnmappedDrawsOnlyTheMappedIndices) {
    const VAddr end = GuestBase + GuestSize;
    Put<u16>(end - 6, {0, 1, 2});
    for (const u32 max_size : {6u, 0u}) {
        SCOPED_TRACE(max_size);
        CommandWriter w;
        WriteDrawState(w, Color(0xFF00FF00));
        DrawIndexed(w, end - 6, 0, max_size, 6);
        Submit(w.words);
        // Without a maximum the guest's count bounds the range: the bound count stays known.
        EXPECT_EQ(rasterizer->IndexBinding().count, 3u);
        ExpectPicture(ReadTarget(), 0xFF00FF00, 0);
    }
}

TEST_F(RasterizerInput, AnIndexBufferWhollyUnmappedDropsTheDraw) {
    CommandWriter w;
    WriteDrawState(w, Color(0xFF0000FF));
    DrawIndexed(w, GuestBase + GuestSize, 0, 3, 3);
    // A later draw of the same pass still works.
    Put<u16>(IndicesAt, {0, 1, 2});
    DrawIndexed(w, IndicesAt, 0, 3, 3);
    Submit(w.words);
    ExpectPicture(ReadTarget(), 0xFF0000FF, 0);
}

// Indexed indirect draws through the command processor: the argument record decides the picture.
TEST_F(RasterizerInput, IndirectDrawsReadTheirRecordsAndCountWords) {
    Put<u16>(IndicesAt, {0, 1, 2, 0, 0, 0});
    // Record 0 draws the triangle, record 1 (at a stride of 32) draws a degenerate one.
    Put<u32>(ArgsAt, {3, 1, 0, 0, 0});
    Put<u32>(ArgsAt + 32, {3, 1, 3, 0, 0});
    // A non-indexed record: vertices 0..2.
    Put<u32>(ArgsAt + 0x100, {3, 1, 0, 0});
    struct Row {
        const char* name;
        u32 opcode_kind; // 0: DRAW_INDEX_INDIRECT, 1: count multi, 2: non-indexed
        VAddr args_offset;
        u32 count_word;
        u32 max_count;
        bool drawn;
    };
    const std::array rows{
        Row{"one indexed record", 0, 0, 0, 0, true},
        Row{"the degenerate record alone", 0, 32, 0, 0, false},
        Row{"count word 0 of 2", 1, 0, 0, 2, false},
        Row{"count word 1 of 2", 1, 0, 1, 2, true},
        Row{"count word 5 above the maximum 1", 1, 32, 5, 1, false},
        Row{"non-indexed record", 2, 0x100, 0, 0, true},
    };
    u32 shown = 0;
    u32 colour = 0x10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        colour += 0x20;
        const u32 rgba = colour << 8 | 0xFF000000u;
        Put<u32>(CountAt, {row.count_word});
        CommandWriter w;
        WriteDrawState(w, Color(rgba));
        SetIndices(w, IndicesAt, 0, 6, 0);
        SetArgsBase(w, ArgsAt);
        const u32 offset = static_cast<u32>(row.args_offset);
        if (row.opcode_kind == 0) {
            w.Packet(AmdGpu::PM4ItOpcode::DrawIndexIndirect, {offset, 0, 0, 0});
        } else if (row.opcode_kind == 1) {
            w.Packet(AmdGpu::PM4ItOpcode::DrawIndexIndirectCountMulti,
                     {offset, 0, 0, 1u << 30, row.max_count, static_cast<u32>(CountAt),
                      static_cast<u32>(CountAt >> 32), 32, 0});
        } else {
            w.Packet(AmdGpu::PM4ItOpcode::DrawIndirect, {offset, 0, 0, 0});
        }
        Submit(w.words);
        if (row.drawn) {
            shown = rgba;
        }
        if (shown != 0) {
            ExpectPicture(ReadTarget(), shown, 0);
        }
    }
}


// The triangle's x and y come from two vertex buffers read by a fetch shader; each row gives the
// x buffer a descriptor of its own (y stays at VerticesAt + 0x100, 64 records of 4 bytes).
TEST_F(RasterizerInput, VertexBuffersFromTheFetchShader) {
    PlaceFetchProgram();
    const AmdGpu::Buffer y = FloatBuffer(VerticesAt + 0x100, 4, 64);
    struct Row {
        const char* name;
        AmdGpu::Buffer x;
        bool drawn;
        bool x_bound;
        u64 x_size;
    };
    const std::array rows{
        // [V, V + 0x100) touches [V + 0x100, V + 0x200): one range, offsets 0x100 apart.
        Row{"touching ranges", FloatBuffer(VerticesAt, 4, 64), true, true, 0x100},
        Row{"a gap between the ranges", FloatBuffer(VerticesAt + 0x200, 4, 3), true, true, 12},
        // Every vertex reads the first x: nothing is drawn.
        Row{"stride 0, 16 records", FloatBuffer(VerticesAt, 0, 16), false, true, 16},
        Row{"base 0", FloatBuffer(0, 4, 3), false, false, 0},
    };
    u32 shown = 0;
    u32 colour = 0x10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PutTable(0, row.x, y);
        colour += 0x20;
        const u32 rgba = colour << 16 | 0xFF000000u;
        CommandWriter w;
        WriteDrawState(w, Color(rgba));
        BindFetchProgram(w, FetchVsAt, FetchAt, TableAt);
        w.DrawAuto(3);
        Submit(w.words);
        if (row.drawn) {
            shown = rgba;
        }
        if (shown != 0) {
            ExpectPicture(ReadTarget(), shown, 0);
        }
        const Rasterizer::VertexBinds& binds = rasterizer->VertexBindings();
        ASSERT_EQ(binds.num_buffers, 2u);
        ASSERT_EQ(binds.bindings.size(), 2u);
        EXPECT_EQ(binds.host_sizes[0], row.x_size);
        EXPECT_EQ(binds.host_strides[0], row.x.GetStride());
        EXPECT_EQ(binds.host_sizes[1], 0x100u);
        EXPECT_EQ(static_cast<bool>(binds.host_buffers[0]), row.x_bound);
        if (!row.x_bound) {
            EXPECT_EQ(binds.host_offsets[0], 0u);
        }
        if (row.x.base_address.Value() == VerticesAt && row.x.GetStride() == 4) {
            EXPECT_EQ(binds.host_buffers[0], binds.host_buffers[1]);
            EXPECT_EQ(binds.host_offsets[1], binds.host_offsets[0] + 0x100);
        }
    }
}

// Draws of one command buffer whose registers differ only in the vertex program's user data
// (its attribute table) take the last draw's pipeline without working its key out again, yet
// bind the vertex buffers their own V#s name; a V# whose destination swizzle changes the
// program's specialization is looked up in full and gets a pipeline of its own. The stage's
// specialization is made again only when the V#s differ in more than their base addresses and
// record counts.
TEST_F(RasterizerInput, AVSharpChangeRebindsAndReusesThePipelineOnlyWhileItsSpecializationHolds) {
    PlaceFetchProgram();
    const AmdGpu::Buffer y = FloatBuffer(VerticesAt + 0x100, 4, 3);
    AmdGpu::Buffer constant_x = FloatBuffer(VerticesAt, 4, 3);
    constant_x.dst_sel_x.Assign(AmdGpu::CompSwizzle::One);
    // The second x also a record longer, which its bound size shows.
    const std::array<AmdGpu::Buffer, 3> xs{FloatBuffer(VerticesAt, 4, 3),
                                           FloatBuffer(VerticesAt + 0x200, 4, 4), constant_x};
    for (u32 i = 0; i < xs.size(); ++i) {
        PutTable(i, xs[i], y);
    }
    constexpr u32 Rgba = 0xFF30C050u;
    CommandWriter w;
    WriteDrawState(w, Color(Rgba));
    BindFetchProgram(w, FetchVsAt, FetchAt, TableAt);
    const auto draw_with_table = [&](u32 i) {
        UseTable(w, i);
        w.DrawAuto(3);
    };

    // One command buffer a step (a submission counts as a change of every register); the
    // counts are the step's.
    const PipelineCache& cache = rasterizer->GetPipelineCache();
    // `respecialized`: stage specializations the reuse checks made again: the pixel and the
    // vertex stage's at the first check after a full lookup, then the vertex stage's at each
    // whose V#s differ beyond address and record count.
    struct Step {
        const char* name;
        std::array<u32, 3> tables;
        u64 reused;
        u64 full;
        u64 respecialized;
        u32 new_pipelines;
    };
    const std::array steps{
        Step{"the same x values elsewhere", {0, 1, 0}, 2, 1, 2, 1},
        Step{"then a constant x swizzle", {0, 1, 2}, 1, 2, 3, 1},
        Step{"the constant swizzle again", {2, 2, 2}, 2, 1, 2, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const PipelineCache::LookupCounts before = cache.GraphicsLookups();
        const u32 built = cache.NumNewPipelines();
        for (const u32 table : step.tables) {
            draw_with_table(table);
        }
        Submit(w.words);
        w.words.clear();
        EXPECT_EQ(cache.GraphicsLookups().reused - before.reused, step.reused);
        EXPECT_EQ(cache.GraphicsLookups().full - before.full, step.full);
        EXPECT_EQ(cache.GraphicsLookups().respecialized - before.respecialized,
                  step.respecialized);
        EXPECT_EQ(cache.NumNewPipelines() - built, step.new_pipelines);
        // The last draw bound the buffers of its own V#s.
        const Rasterizer::VertexBinds& binds = rasterizer->VertexBindings();
        ASSERT_EQ(binds.num_buffers, 2u);
        EXPECT_EQ(binds.host_sizes[0], 4u * xs[step.tables.back()].num_records.Value());
        EXPECT_EQ(binds.host_sizes[1], 12u);
        // A constant x draws nothing over the triangle.
        ExpectPicture(ReadTarget(), Rgba, 0);
    }
}

// Draws whose V#s move through one vertex array start further into the buffers the first of
// them bound instead of binding again; the picture is the last draw's triangle, so each draw
// read its own vertices (the first triangle lies off the target). An indexed draw, and one that
// reads past its V#s' records, bind as before.
TEST_F(RasterizerInput, DrawsMovingThroughOneVertexArrayStartFurtherInsteadOfBinding) {
    PlaceFetchProgram();
    constexpr VAddr Xs = VerticesAt + 0x400;
    constexpr VAddr Ys = VerticesAt + 0x500;
    Put<float>(Xs, {5.0f, 5.0f, 6.0f, -0.75f, 0.75f, -0.25f});
    Put<float>(Ys, {5.0f, 6.0f, 5.0f, -0.75f, -0.5f, 0.75f});
    Put<u16>(IndicesAt, {0, 1, 2});
    // Tables: the off-target triangle, then the triangle three vertices on.
    for (u32 i = 0; i < 2; ++i) {
        PutTable(i, FloatBuffer(Xs + 12 * i, 4, 3), FloatBuffer(Ys + 12 * i, 4, 3));
    }
    constexpr u32 Rgba = 0xFF40A060u;
    CommandWriter w;
    WriteDrawState(w, Color(Rgba));
    BindFetchProgram(w, FetchVsAt, FetchAt, TableAt);
    struct Step {
        const char* name;
        bool indexed;
        u32 vertices;
        u64 shifts;
    };
    const std::array steps{
        Step{"three vertices on: no bind", false, 3, 1},
        Step{"the same indexed: bound", true, 3, 0},
        Step{"a fourth vertex past the records: bound", false, 4, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        UseTable(w, 0);
        w.DrawAuto(3);
        UseTable(w, 1);
        if (step.indexed) {
            DrawIndexed(w, IndicesAt, 0, 3, 3);
        } else {
            w.DrawAuto(step.vertices);
        }
        const u64 before = rasterizer->VertexBufferShifts();
        Submit(w.words);
        w.words.clear();
        EXPECT_EQ(rasterizer->VertexBufferShifts() - before, step.shifts);
        ExpectPicture(ReadTarget(), Rgba, 0);
    }
}

// A pipeline without vertex attributes binds no vertex buffer.
TEST_F(RasterizerInput, AProgramWithoutAttributesBindsNoVertexBuffer) {
    CommandWriter w;
    WriteDrawState(w, Color(0xFF00FFFF));
    w.DrawAuto(3);
    Submit(w.words);
    EXPECT_EQ(rasterizer->VertexBindings().num_buffers, 0u);
    EXPECT_TRUE(rasterizer->VertexBindings().attributes.empty());
    ExpectPicture(ReadTarget(), 0xFF00FFFF, 0);
}

// Records the host cannot take are refused before anything is bound, one error line per kind.
TEST_F(RasterizerInput, IndirectDrawsWithStridesTheHostRefusesAreDropped) {
    Put<u16>(IndicesAt, {0, 1, 2});
    Put<u32>(ArgsAt, {3, 1, 0, 0, 0, 3, 1, 0, 0, 0});
    CommandWriter w;
    WriteDrawState(w, Color(0xFFFF0000));
    SetIndices(w, IndicesAt, 0, 3, 0);
    SetArgsBase(w, ArgsAt);
    for (const u32 stride : {12u, 22u, 12u}) {
        w.Packet(AmdGpu::PM4ItOpcode::DrawIndexIndirectMulti, {0, 0, 0, 2, stride, 0});
    }
    // Unaligned argument address.
    w.Packet(AmdGpu::PM4ItOpcode::DrawIndexIndirect, {2, 0, 0, 0});
    // Nothing of the records mapped.
    SetArgsBase(w, GuestBase + GuestSize);
    w.Packet(AmdGpu::PM4ItOpcode::DrawIndexIndirect, {0, 0, 0, 0});
    Submit(w.words);
    const std::string text = watch->Finish();
    const auto count = [&](std::string_view needle) {
        u32 n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("Indirect draw dropped: stride not a multiple of 4 or below the command"), 1u)
        << text;
    EXPECT_EQ(count("Indirect draw dropped: argument or count address not 4-aligned"), 1u);
    EXPECT_EQ(count("Indirect draw dropped: no mapped argument record"), 1u);
    // Nothing was drawn: the target was never looked up.
    EXPECT_FALSE(rasterizer->ColorTargets()[0].id);
}

// The clamp of indexed indirect commands, run on its own against a bound index count of 100.
class IndirectClamp : public RasterizerInput {
protected:
    void SetUp() override {
        RasterizerInput::SetUp();
        AmdGpu::Regs& r = liverpool->regs;
        r.index_base_address.base_addr_hi_raw = static_cast<u32>(IndicesAt >> 32);
        r.index_base_address.base_addr_lo = static_cast<u32>(IndicesAt);
        r.index_buffer_type.raw = 0;
        r.max_index_size = 100;
        r.num_indices = 0;
        ASSERT_TRUE(rasterizer->ResolveIndexBuffer(0, true));
        ASSERT_EQ(rasterizer->IndexBinding().count, 100u);
    }

    // Clamps `count` commands at `address` with `stride`; the output words.
    std::vector<u32> Clamp(VAddr address, u32 count, u32 stride, u64* out_offset = nullptr,
                           bool* clamped = nullptr) {
        auto& cache = rasterizer->GetBufferCache();
        const auto [args, offset] =
            cache.ObtainBuffer(address, (count - 1) * stride + 20, false, false, true);
        EXPECT_NE(args, nullptr);
        const auto [buffer, out] = rasterizer->ClampIndexedIndirect(args, offset, count, stride);
        if (clamped != nullptr) {
            *clamped = buffer != args->Handle();
        }
        if (out_offset != nullptr) {
            *out_offset = out;
        }
        if (buffer == args->Handle()) {
            return {};
        }
        return ReadBuffer(buffer, out, u64{count} * 20);
    }
};

TEST_F(IndirectClamp, IndexCountsAreCutToTheBoundIndices) {
    struct Row {
        std::array<u32, 5> in;
        u32 count;
    };
    const std::array rows{
        Row{{10, 1, 0, 7, 9}, 10},     // within: unchanged
        Row{{50, 2, 90, 5, 7}, 10},    // cut to 100 - 90
        Row{{5, 1, 100, 0, 0}, 0},     // first index at the count
        Row{{5, 1, 200, 0, 0}, 0},     // beyond it
        Row{{100, 3, 0, 0xFFFFFFFF, 1}, 100},
        Row{{0xFFFFFFFF, 1, 1, 0, 0}, 99},
    };
    // Stride 32: the output is packed at 20 bytes.
    std::vector<u32> words(rows.size() * 8, 0xDEAD);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::copy(rows[i].in.begin(), rows[i].in.end(), words.begin() + i * 8);
    }
    std::memcpy(reinterpret_cast<void*>(ArgsAt), words.data(), words.size() * 4);
    const std::vector<u32> out = Clamp(ArgsAt, static_cast<u32>(rows.size()), 32);
    ASSERT_EQ(out.size(), rows.size() * 5);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i * 5], rows[i].count);
        for (u32 k = 1; k < 5; ++k) {
            EXPECT_EQ(out[i * 5 + k], rows[i].in[k]);
        }
    }
}

TEST_F(IndirectClamp, SixtyFiveCommandsAtAnUnalignedSourceOffset) {
    const u64 align = instance->StorageMinAlignment();
    ASSERT_GT(align, 4u);
    std::vector<u32> words(65 * 5);
    for (u32 i = 0; i < 65; ++i) {
        const u32 first = i * 2;
        std::copy_n(std::array<u32, 5>{7, i, first, 0, 0}.begin(), 5, words.begin() + i * 5);
    }
    // 4 bytes past an aligned address: the shader starts at word 1 of the bound range.
    std::memcpy(reinterpret_cast<void*>(ArgsAt + 4), words.data(), words.size() * 4);
    const std::vector<u32> out = Clamp(ArgsAt + 4, 65, 20);
    ASSERT_EQ(out.size(), 65u * 5);
    for (u32 i = 0; i < 65; ++i) {
        const u32 first = i * 2;
        const u32 want = first >= 100 ? 0 : std::min(7u, 100 - first);
        EXPECT_EQ(out[i * 5], want) << i;
        EXPECT_EQ(out[i * 5 + 1], i);
        EXPECT_EQ(out[i * 5 + 2], first);
    }
}

TEST_F(IndirectClamp, TheOutputBufferGrowsAndTheSwitchLeavesCommandsUnclamped) {
    Put<u32>(ArgsAt, {500, 1, 0, 0, 0});
    u64 out = 1;
    EXPECT_EQ(Clamp(ArgsAt, 1, 20, &out)[0], 100u);
    EXPECT_EQ(rasterizer->ClampedArgsSize(), 1ULL << 20);
    EXPECT_EQ(out, 0u);
    // 60,000 commands need 1.2 MB: the next power of two, from its start.
    const u32 many = 60000;
    std::vector<u32> words(many * 5);
    for (u32 i = 0; i < many; ++i) {
        words[i * 5] = 200;
        words[i * 5 + 2] = i % 150;
    }
    std::memcpy(reinterpret_cast<void*>(ArgsAt), words.data(), words.size() * 4);
    const std::vector<u32> big = Clamp(ArgsAt, many, 20, &out);
    EXPECT_EQ(rasterizer->ClampedArgsSize(), 2ULL << 20);
    EXPECT_EQ(out, 0u);
    ASSERT_EQ(big.size(), words.size());
    for (const u32 i : {0u, 99u, 100u, 149u, many - 1}) {
        EXPECT_EQ(big[i * 5], (i % 150) >= 100 ? 0u : 100 - i % 150) << i;
    }
    // The next block follows the first, aligned.
    Put<u32>(ArgsAt, {500, 1, 0, 0, 0});
    Clamp(ArgsAt, 1, 20, &out);
    const u64 align = instance->StorageMinAlignment();
    EXPECT_EQ(out, (u64{many} * 20 + align - 1) / align * align);

    runtime_disabled_optimizations.store(Ps4Toggle::IndirectIndexClamp);
    bool clamped = true;
    Clamp(ArgsAt, 1, 20, nullptr, &clamped);
    EXPECT_FALSE(clamped);
    runtime_disabled_optimizations.store(0);
    // Misaligned strides are left to the guest's commands as well.
    Clamp(ArgsAt, 2, 22, nullptr, &clamped);
    EXPECT_FALSE(clamped);
}

// Dispatch group counts are cut to the device's limits before the host reads them.
TEST_F(RasterizerInput, IndirectDispatchGroupCountsAreCutToTheDeviceLimits) {
    const auto limits = instance->MaxComputeWorkGroupCount();
    auto& cache = rasterizer->GetBufferCache();
    Put<u32>(ArgsAt, {70000, 1, limits[2] + 5});
    const auto [args, offset] = cache.ObtainBuffer(ArgsAt, 12, false, false);
    ASSERT_NE(args, nullptr);
    const auto clamped = rasterizer->ClampIndirectDispatch(ArgsAt, 12, args, offset);
    ASSERT_TRUE(clamped.has_value());
    const std::vector<u32> out = ReadBuffer(clamped->first, clamped->second, 12);
    EXPECT_EQ(out, (std::vector<u32>{std::min(70000u, limits[0]), 1, limits[2]}));

    // Fewer than 12 bytes, an unaligned address, the mapping ending after 8 bytes: refused.
    EXPECT_FALSE(rasterizer->ClampIndirectDispatch(ArgsAt, 8, args, offset));
    EXPECT_FALSE(rasterizer->ClampIndirectDispatch(ArgsAt + 2, 12, args, offset));
    EXPECT_FALSE(
        rasterizer->ClampIndirectDispatch(GuestBase + GuestSize - 8, 12, args, offset));
    const std::string text = watch->Finish();
    const auto first = text.find("Indirect dispatch dropped");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("Indirect dispatch dropped", first + 1), std::string::npos);
}

} // namespace
} // namespace rasterizer_input_test
} // namespace Vulkan::Testing
