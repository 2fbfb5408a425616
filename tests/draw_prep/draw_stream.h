// A stream of guest draws for draw preparation on the live road: every draw's registers, user
// data, resource tables, images and vertex buffers in guest memory, command buffers queued
// behind a guest label that holds the command processor until the workers have prepared them,
// and runs of the stream with a given worker count, each with a rasterizer of its own.
#pragma once

#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "draw_fixture.h"
#include "guest_descriptor.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"

namespace Vulkan::Testing {

constexpr VAddr FetchVsAt = GuestBase + 0x3000;
constexpr VAddr FetchAt = GuestBase + 0x4000;
constexpr VAddr SampleFsAt = GuestBase + 0x5000;
constexpr VAddr TablesAt = GuestBase + 0x6000;
constexpr VAddr VerticesAt = GuestBase + 0x7000;
constexpr VAddr LoneTableAt = GuestBase + 0x9000; // a page of its own
constexpr VAddr ImagesAt = GuestBase + 0x200000;
constexpr VAddr StreamAt = GuestBase + 0x400000;
constexpr VAddr LabelAt = GuestBase + 0x7F0000;
constexpr u64 SubmissionBytes = 0x4000;

constexpr u32 NumTables = 4;
constexpr u32 NumImages = 4;
constexpr u32 DrawsPerSubmission = 10;
constexpr u32 SubmissionsPerBatch = 10;
constexpr u32 NumBatches = 5;
constexpr u32 DrawsPerBatch = DrawsPerSubmission * SubmissionsPerBatch;
// Every pairing of pixel program and resource table, twice over.
constexpr u32 WarmUpDraws = 2 * 3 * NumTables;

constexpr std::array<u32, 4> UserColours{0xFF2040E0, 0xFF10C020, 0xFFE0E010, 0xFF8000FF};
constexpr std::array<u32, 4> ImageColours{0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0xFF00FFFF};

inline VideoCore::Testing::Descriptor ImageOf(u32 j) {
    VideoCore::Testing::Descriptor d;
    d.width = 8;
    d.height = 8;
    d.pitch = 64;
    d.address = ImagesAt + 0x1000 * j;
    return d;
}

// What one run bound and drew.
struct RunResult {
    std::vector<u64> trace;                // one digest per recorded draw
    std::vector<std::vector<u32>> images;  // the target after each batch
    u64 used = 0;                          // prepared draws used, in the batches
    u64 unused = 0;
    u64 vertex_prepared = 0;               // vertex resolves from the prepared form
    u64 set_hits = 0;                      // texture-set hits
    double release_seconds = 0;            // from releasing each batch until idle, summed
    double cp_cpu_seconds = 0;             // the command processor's processor time meanwhile
};

// Processor time of a thread of this process so far, in seconds (0 when unreadable).
inline double ThreadCpuSeconds(u32 tid) {
    std::FILE* file =
        std::fopen(("/proc/self/task/" + std::to_string(tid) + "/schedstat").c_str(), "r");
    if (file == nullptr) {
        return 0;
    }
    unsigned long long ns = 0;
    const int read = std::fscanf(file, "%llu", &ns);
    std::fclose(file);
    return read == 1 ? static_cast<double>(ns) * 1e-9 : 0;
}

class DrawStreamFixture : public RasterizerDrawFixture {
protected:
    void SetUp() override {
        RasterizerDrawFixture::SetUp();
        Place(FetchVsAt, LoadProgram("fetch_position_vs"));
        Place(FetchAt, LoadProgram("fetch_position", ".bin"));
        Place(SampleFsAt, LoadProgram("sample_color_fs"));
        // y of the three vertices; x in four variants. Variant 0 ends where y begins and
        // variant 3 begins where it ends: both pairs touch and share one range.
        Put(VerticesAt + 0x400, {-0.75f, -0.5f, 0.75f});
        const std::array<VAddr, NumTables> x_at{VerticesAt + 0x3F4, VerticesAt + 0x100,
                                                VerticesAt + 0x200, VerticesAt + 0x40C};
        const std::array<std::array<float, 3>, NumTables> xs{{{-0.75f, 0.75f, -0.25f},
                                                             {-0.9f, 0.9f, 0.0f},
                                                             {-0.5f, 0.5f, 0.9f},
                                                             {0.9f, -0.9f, -0.9f}}};
        const AmdGpu::Buffer y = FloatBuffer(VerticesAt + 0x400, 4, 3);
        for (u32 k = 0; k < NumTables; ++k) {
            Put(x_at[k], {xs[k][0], xs[k][1], xs[k][2]});
            const AmdGpu::Buffer x = FloatBuffer(x_at[k], 4, 3);
            std::memcpy(reinterpret_cast<void*>(TableAt(k)), &x, sizeof(x));
            std::memcpy(reinterpret_cast<void*>(TableAt(k) + 16), &y, sizeof(y));
        }
        std::memcpy(reinterpret_cast<void*>(LoneTableAt),
                    reinterpret_cast<const void*>(TableAt(0)), 32);
        for (u32 j = 0; j < NumImages; ++j) {
            const VideoCore::Testing::Descriptor d = ImageOf(j);
            for (u32 row = 0; row < 8; ++row) {
                for (u32 col = 0; col < 8; ++col) {
                    std::memcpy(reinterpret_cast<void*>(d.address + row * 256 + col * 4),
                                &ImageColours[j], 4);
                }
            }
        }
        // The fixture's rasterizer is replaced by each run's own.
        scheduler->Finish();
        rasterizer.reset();
    }

    static VAddr TableAt(u32 k) {
        return TablesAt + 0x40 * k;
    }

    static void Place(VAddr at, const std::vector<u8>& bytes) {
        std::memcpy(reinterpret_cast<void*>(at), bytes.data(), bytes.size());
    }
    static void Put(VAddr at, std::initializer_list<float> values) {
        std::memcpy(reinterpret_cast<void*>(at), std::data(values), values.size() * 4);
    }

    static void SetWorkers(const char* workers) {
        if (workers != nullptr) {
            setenv("VARDENNE_PREP_WORKERS", workers, 1);
        } else {
            unsetenv("VARDENNE_PREP_WORKERS");
        }
    }

    // Draw g of the stream into column strip `slot`: the vertex buffers of table g's variant,
    // a user colour (every third draw) or a sampled image that stays for five draws.
    static void AddDraw(CommandWriter& w, u32 g, u32 slot, VAddr table) {
        BindFetchProgram(w, FetchVsAt, FetchAt, table);
        AmdGpu::Regs& r = w.R();
        r.ps_program.user_data.fill(0);
        if (g % 3 == 0) {
            const std::array<float, 4> colour = Color(UserColours[(g / 3) % 4]);
            r.ps_program.address = FragmentAt >> 8;
            r.ps_program.settings.num_vgprs = 3;
            r.ps_program.settings.num_user_regs = 4;
            for (u32 i = 0; i < 4; ++i) {
                r.ps_program.user_data[i] = Bits(colour[i]);
            }
        } else {
            const AmdGpu::Image image = VideoCore::Testing::MakeImage(ImageOf((g / 5) % NumImages));
            const AmdGpu::Sampler sampler =
                VideoCore::Testing::PointSampler(AmdGpu::ClampMode::ClampLastTexel);
            r.ps_program.address = SampleFsAt >> 8;
            r.ps_program.settings.num_vgprs = 8;
            r.ps_program.settings.num_user_regs = 12;
            std::memcpy(&r.ps_program.user_data[0], &image, 32);
            std::memcpy(&r.ps_program.user_data[8], &sampler, 16);
        }
        w.Sh(r.ps_program);
        r.generic_scissor.top_left_x = slot * 6;
        r.generic_scissor.top_left_y = 0;
        r.generic_scissor.bottom_right_x = slot * 6 + 6;
        r.generic_scissor.bottom_right_y = Height;
        w.Context(r.generic_scissor);
        w.DrawAuto(3);
    }

    static VAddr TableOf(u32 g) {
        return TableAt((g * 7 + g / 13) % NumTables);
    }

    // Queues the command buffer at `at` without waiting; its sequence number.
    static u64 Queue(VAddr at, const std::vector<u32>& words) {
        EXPECT_LE(words.size() * 4, SubmissionBytes);
        std::memcpy(reinterpret_cast<void*>(at), words.data(), words.size() * 4);
        liverpool->SubmitGfx({reinterpret_cast<const u32*>(at), words.size()}, {});
        return liverpool->gfx_submit_seq - 1;
    }

    // A command buffer that holds the command processor until the label reads `value`.
    static std::vector<u32> Blocker(u32 value) {
        CommandWriter w;
        w.Packet(AmdGpu::PM4ItOpcode::WaitRegMem,
                 {3u | 1u << 4, static_cast<u32>(LabelAt), static_cast<u32>(LabelAt >> 32), value,
                  0xFFFFFFFFu, 10});
        return w.words;
    }

    template <typename Pred>
    static void WaitFor(Pred&& pred, const char* what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{120};
        while (!pred()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << what;
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    }

    // Holds the command processor at a blocker and waits until no worker is busy with what came
    // before, so that every draw queued next is prepared by the workers before it runs.
    void Hold(u32 value) {
        *reinterpret_cast<volatile u32*>(LabelAt) = 0;
        const u64 seq = Queue(StreamAt, Blocker(value));
        DrawPreparation& prep = rasterizer->Preparation();
        if (prep.Enabled()) {
            WaitFor([&] { return prep.GpuSeq() == seq && prep.BusyWorkers() == 0; },
                    "command processor at the blocker");
        }
    }

    // Lets the command processor go once `draws` more draws are prepared (none without
    // workers), then waits until it is idle; the seconds from the release until then, and the
    // command processor's processor time meanwhile into `cp_seconds`.
    double Release(u32 value, u64 prepared_before, u64 draws, double* cp_seconds = nullptr) {
        DrawPreparation& prep = rasterizer->Preparation();
        if (prep.Enabled()) {
            WaitFor([&] { return prep.PreparedDraws() >= prepared_before + draws; },
                    "draws prepared");
        }
        const double cp_start = ThreadCpuSeconds(liverpool->GetGpuCommandProcessorThreadId());
        const auto start = std::chrono::steady_clock::now();
        *reinterpret_cast<volatile u32*>(LabelAt) = value;
        liverpool->SubmitDone();
        const auto deadline = start + std::chrono::seconds{120};
        while (!liverpool->IsGpuIdle()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "command processor busy";
                break;
            }
            std::this_thread::yield();
        }
        const auto end = std::chrono::steady_clock::now();
        if (cp_seconds != nullptr) {
            *cp_seconds += ThreadCpuSeconds(liverpool->GetGpuCommandProcessorThreadId()) - cp_start;
        }
        return std::chrono::duration<double>(end - start).count();
    }

    // A rasterizer of its own with a colour target of its own: guest memory that an earlier
    // rasterizer tracked must not be written once it is gone, and fresh memory reads zero.
    void StartRun(const char* workers) {
        ASSERT_LT(run_index, 16u);
        target_at = TargetAt + 0x10000 * run_index++;
        SetWorkers(workers);
        rasterizer = std::make_unique<Rasterizer>(*instance, *scheduler, *runtime, liverpool);
        SetWorkers(nullptr);
    }

    // The full draw state of the fixture, with this run's colour target.
    void WriteRunState(CommandWriter& w) const {
        WriteDrawState(w, Color(0xFF000000));
        w.R().color_buffers[0].base_address = static_cast<u32>(target_at >> 8);
        w.Context(w.R().color_buffers[0]);
    }

    void EndRun() {
        WaitIdle();
        scheduler->Finish();
        rasterizer.reset();
    }

    // The whole stream: a warm-up submission with every pairing, then batches of submissions
    // queued behind a blocker.
    RunResult RunStream(const char* workers, u32 batches = NumBatches, bool trace = true) {
        StartRun(workers);
        RunResult out;
        rasterizer->TraceBindings(trace ? &out.trace : nullptr);
        {
            CommandWriter w;
            WriteRunState(w);
            for (u32 g = 0; g < WarmUpDraws; ++g) {
                AddDraw(w, g, g % DrawsPerSubmission, TableAt(g % NumTables));
            }
            Submit(w.words);
        }
        // The same again behind a blocker, so that the prepared records are used once (and the
        // memos they feed exist) before anything is counted or timed.
        DrawPreparation& prep = rasterizer->Preparation();
        {
            Hold(NumBatches + 1);
            const u64 prepared_before = prep.PreparedDraws();
            CommandWriter w;
            for (u32 g = 0; g < WarmUpDraws; ++g) {
                AddDraw(w, g, g % DrawsPerSubmission, TableAt(g % NumTables));
            }
            Queue(StreamAt + SubmissionBytes, w.words);
            Release(NumBatches + 1, prepared_before, WarmUpDraws);
        }
        const u64 used_before = prep.Used();
        const u64 unused_before = prep.Unused();
        for (u32 batch = 0; batch < batches; ++batch) {
            Hold(batch + 1);
            const u64 prepared_before = prep.PreparedDraws();
            for (u32 s = 0; s < SubmissionsPerBatch; ++s) {
                CommandWriter w;
                for (u32 d = 0; d < DrawsPerSubmission; ++d) {
                    const u32 g = (batch * SubmissionsPerBatch + s) * DrawsPerSubmission + d;
                    AddDraw(w, g, d, TableOf(g));
                }
                Queue(StreamAt + SubmissionBytes * (s + 1), w.words);
            }
            out.release_seconds +=
                Release(batch + 1, prepared_before, DrawsPerBatch, &out.cp_cpu_seconds);
            out.images.push_back(ReadTarget());
        }
        out.used = prep.Used() - used_before;
        out.unused = prep.Unused() - unused_before;
        out.vertex_prepared = rasterizer->PreparedVertexResolves();
        out.set_hits = rasterizer->TextureSetStats().hits;
        rasterizer->TraceBindings(nullptr);
        EndRun();
        return out;
    }

    u32 run_index = 0;
    VAddr target_at = TargetAt;
};

} // namespace Vulkan::Testing
