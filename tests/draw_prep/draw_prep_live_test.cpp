// Draw preparation on the live road: guest command buffers walked by the command processor,
// whose draws the workers prepare while the command processor waits on a guest label, run once
// with workers and once without on the software device (validation on). The two runs must bind
// and draw the same; the run with workers must take its pipelines, descriptors, texture sets and
// vertex input from the prepared records.
#include <sys/mman.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "draw_stream.h"
#include "fault/fault.h"
#include "toggle/toggle.h"

namespace Vulkan::Testing {
namespace {

using DrawPrepLive = DrawStreamFixture;

// 500 draws with changing registers (programs, scissors), user data (colours, image and sampler
// descriptors, resource tables) and vertex buffers: the same images and the same bindings with
// four workers as without, and with workers every draw takes its prepared record.
TEST_F(DrawPrepLive, FourWorkersBindAndDrawAsNoneDo) {
    const RunResult none = RunStream(nullptr);
    const RunResult four = RunStream("4");

    ASSERT_EQ(none.trace.size(), four.trace.size());
    EXPECT_EQ(none.trace.size(), 2 * WarmUpDraws + NumBatches * DrawsPerBatch);
    for (std::size_t i = 0; i < none.trace.size(); ++i) {
        ASSERT_EQ(none.trace[i], four.trace[i]) << "bindings of draw " << i;
    }
    ASSERT_EQ(none.images.size(), four.images.size());
    for (std::size_t b = 0; b < none.images.size(); ++b) {
        EXPECT_EQ(none.images[b], four.images[b]) << "batch " << b;
        // Every strip holds a drawn pixel: the batch drew in every column it owns.
        for (u32 slot = 0; slot < DrawsPerSubmission; ++slot) {
            bool drawn = false;
            for (u32 y = 0; y < Height && !drawn; ++y) {
                for (u32 x = slot * 6; x < slot * 6 + 6; ++x) {
                    drawn |= none.images[b][y * Width + x] != 0;
                }
            }
            EXPECT_TRUE(drawn) << "batch " << b << " strip " << slot;
        }
    }

    EXPECT_EQ(none.used + none.unused, 0u) << "no records without workers";
    EXPECT_EQ(none.vertex_prepared, 0u);
    EXPECT_EQ(none.set_hits, 0u) << "texture sets need prepared stages";

    EXPECT_EQ(four.used, NumBatches * DrawsPerBatch);
    EXPECT_EQ(four.unused, 0u);
    EXPECT_GE(four.vertex_prepared, four.used);
    // Sampled draws repeat their image for five draws: most of them hit their set.
    EXPECT_GT(four.set_hits, NumBatches * DrawsPerBatch / 3);
}

// With prepared resources switched off, the prepared keys still serve the pipeline lookup, but
// binding and vertex input fetch everything themselves (so no texture set is looked up).
TEST_F(DrawPrepLive, WithPreparedResourcesOffOnlyThePipelineKeysAreUsed) {
    runtime_disabled_optimizations.store(Ps4Toggle::PreparedResources);
    const RunResult run = RunStream("2", 1);
    runtime_disabled_optimizations.store(0);
    EXPECT_EQ(run.used, DrawsPerBatch);
    EXPECT_EQ(run.vertex_prepared, 0u);
    EXPECT_EQ(run.set_hits, 0u);
}

// The resource table of a queued draw becomes inaccessible before the worker reads it: the draw
// ends refused (state 2), the process goes on, and once the page is back the command processor
// draws it on its own.
TEST_F(DrawPrepLive, AnInaccessibleResourceTableLeavesItsDrawRefused) {
    runtime_fault_install();
    StartRun("2");
    {
        CommandWriter w;
        WriteRunState(w);
        AddDraw(w, 0, 0, LoneTableAt);
        AddDraw(w, 1, 1, LoneTableAt);
        Submit(w.words);
    }
    DrawPreparation& prep = rasterizer->Preparation();
    Hold(1);
    const u64 prepared_before = prep.PreparedDraws();
    const u64 refused_before = prep.RefusedDraws();
    const u64 used_before = prep.Used();
    const u64 unused_before = prep.Unused();
    void* const page = reinterpret_cast<void*>(LoneTableAt);
    ASSERT_EQ(mprotect(page, 4096, PROT_NONE), 0);
    {
        CommandWriter w;
        // Strips 3 and 4 lie inside the triangle of table variant 0.
        AddDraw(w, 0, 3, LoneTableAt); // a user colour over the lone table
        AddDraw(w, 1, 4, TableAt(0));  // a sampled image over a readable table
        Queue(StreamAt + SubmissionBytes, w.words);
    }
    WaitFor([&] { return prep.PreparedDraws() >= prepared_before + 2; }, "draws prepared");
    EXPECT_EQ(prep.RefusedDraws(), refused_before + 1);
    ASSERT_EQ(mprotect(page, 4096, PROT_READ | PROT_WRITE), 0);
    Release(1, prepared_before, 2);
    WaitIdle();
    EXPECT_EQ(prep.Used(), used_before + 1);
    EXPECT_EQ(prep.Unused(), unused_before + 1);
    const std::vector<u32> pixels = ReadTarget();
    for (u32 slot = 3; slot < 5; ++slot) {
        bool drawn = false;
        for (u32 y = 0; y < Height; ++y) {
            for (u32 x = slot * 6; x < slot * 6 + 6; ++x) {
                drawn |= pixels[y * Width + x] == (slot == 3 ? UserColours[0] : ImageColours[0]);
            }
        }
        EXPECT_TRUE(drawn) << "strip " << slot;
    }
    // The last draw took its prepared vertex input: x ends where y begins, so both buffers lie
    // in one range and one host buffer, 12 bytes apart.
    EXPECT_TRUE(rasterizer->LastVertexInputPrepared());
    const Rasterizer::VertexBinds& binds = rasterizer->VertexBindings();
    ASSERT_EQ(binds.num_buffers, 2u);
    EXPECT_EQ(binds.host_buffers[0], binds.host_buffers[1]);
    EXPECT_EQ(binds.host_offsets[1], binds.host_offsets[0] + 12);
    EndRun();
}

// The vertex table of a queued draw rewritten by a WRITE_DATA between the submission and the
// draw, which the worker read before the rewrite: the draw takes the rewritten descriptors, not
// those its record fetched ahead, with the draw pipe off and on.
TEST_F(DrawPrepLive, AVertexTableRewrittenBeforeItsDrawIsReadAgain) {
    // Strip 3 through the triangles of table variants 0 and 3, which share no edge there.
    const auto triangle = [](std::array<float, 3> xs) {
        return TriangleReference::Triangle::FromDevice(
            {{{xs[0], -0.75f}, {xs[1], -0.5f}, {xs[2], 0.75f}}}, Width, Height);
    };
    const TriangleReference::Triangle before = triangle({-0.75f, 0.75f, -0.25f});
    const TriangleReference::Triangle after = triangle({0.9f, -0.9f, -0.9f});
    u32 telling = 0; // pixels of the strip inside the first triangle and outside the second
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 18; x < 24; ++x) {
            telling += Classify(before, x, y) == Pixel::Inside &&
                       Classify(after, x, y) == Pixel::Outside;
        }
    }
    ASSERT_GT(telling, 4u);

    for (const char* pipe : {"0", "1"}) {
        SCOPED_TRACE(pipe);
        std::memcpy(reinterpret_cast<void*>(LoneTableAt),
                    reinterpret_cast<const void*>(TableAt(0)), 32);
        setenv("VARDENNE_DRAW_PIPE", pipe, 1);
        StartRun("2");
        unsetenv("VARDENNE_DRAW_PIPE");
        {
            CommandWriter w; // compiles the draw's pipeline
            WriteRunState(w);
            AddDraw(w, 0, 0, LoneTableAt);
            Submit(w.words);
        }
        DrawPreparation& prep = rasterizer->Preparation();
        Hold(1);
        const u64 prepared_before = prep.PreparedDraws();
        const u64 vertex_before = rasterizer->PreparedVertexResolves();
        {
            CommandWriter w;
            std::array<u32, 4> x3;
            std::memcpy(x3.data(), reinterpret_cast<const void*>(TableAt(3)), 16);
            w.Packet(AmdGpu::PM4ItOpcode::WriteData,
                     {5u << 8 | 1u << 20, static_cast<u32>(LoneTableAt),
                      static_cast<u32>(LoneTableAt >> 32), x3[0], x3[1], x3[2], x3[3]});
            AddDraw(w, 0, 3, LoneTableAt);
            Queue(StreamAt + SubmissionBytes, w.words);
        }
        Release(1, prepared_before, 1);
        WaitIdle();
        EXPECT_EQ(rasterizer->PreparedVertexResolves(), vertex_before)
            << "the prepared vertex input no longer matches its table";
        const std::vector<u32> pixels = ReadTarget();
        for (u32 y = 0; y < Height; ++y) {
            for (u32 x = 18; x < 24; ++x) {
                const Pixel kind = Classify(after, x, y);
                if (kind != Pixel::Edge) {
                    ASSERT_EQ(pixels[y * Width + x] == UserColours[0], kind == Pixel::Inside)
                        << "pixel " << x << ", " << y;
                }
            }
        }
        EndRun();
    }
}

} // namespace
} // namespace Vulkan::Testing
