#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_constant_ring_space.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/vk_pipe_packet.h"

namespace Vulkan {
namespace draw_pipe_test {
namespace {

// What the recording thread saw: one entry per packet, checked against what was posted.
struct Received {
    std::vector<std::vector<u8>> packets;
    bool on_stage_b = true;
    u32 tid = 0;
    std::atomic<bool>* gate = nullptr;

    static void Handle(void* context, const u8* payload, u32 size) {
        auto& self = *static_cast<Received*>(context);
        if (self.gate != nullptr) {
            while (!self.gate->load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
        }
        self.on_stage_b = self.on_stage_b && DrawPipe::OnStageB();
        self.tid = static_cast<u32>(syscall(SYS_gettid));
        self.packets.emplace_back(payload, payload + size);
    }
};

std::vector<u8> Pattern(u32 index, u32 size) {
    std::vector<u8> bytes(size);
    for (u32 i = 0; i < size; ++i) {
        bytes[i] = static_cast<u8>(index * 31 + i);
    }
    return bytes;
}

void Post(DrawPipe& pipe, const std::vector<u8>& bytes, u32 reserve) {
    u8* out = pipe.Begin(reserve);
    std::memcpy(out, bytes.data(), bytes.size());
    pipe.Commit(static_cast<u32>(bytes.size()));
}

TEST(DrawPipe, PacketsArriveInOrderAcrossManyLaps) {
    Received received;
    std::vector<std::vector<u8>> posted;
    {
        DrawPipe pipe{&Received::Handle, &received, 1024};
        for (u32 i = 0; i < 2000; ++i) {
            // Sizes 0..231 (reserved up to 247): slots of 64 to 256 bytes, so laps end at varying places.
            posted.push_back(Pattern(i, (i * 37) % 232));
            // Reserving more than is written: the header carries the written length.
            Post(pipe, posted.back(), static_cast<u32>(posted.back().size()) + (i % 3) * 8);
        }
        pipe.Drain(DrawPipe::ReasonDraw);
        EXPECT_TRUE(pipe.Idle());
        EXPECT_TRUE(pipe.Reached(pipe.Head()));
        EXPECT_EQ(pipe.packets, 2000u);
        EXPECT_NE(pipe.StageBThreadId(), 0u);
        EXPECT_NE(pipe.StageBThreadId(), static_cast<u32>(syscall(SYS_gettid)));
        EXPECT_EQ(pipe.StageBThreadId(), received.tid);
    }
    ASSERT_EQ(received.packets.size(), posted.size());
    for (size_t i = 0; i < posted.size(); ++i) {
        ASSERT_EQ(received.packets[i], posted[i]) << "packet " << i;
    }
    EXPECT_TRUE(received.on_stage_b);
    EXPECT_FALSE(DrawPipe::OnStageB());
}

TEST(DrawPipe, ShortLapEndsWithEmptyHeader) {
    Received received;
    DrawPipe pipe{&Received::Handle, &received, 1024};
    // Five slots of 192 bytes fill 960; the sixth does not fit the 64 left and starts the next lap.
    for (u32 i = 0; i < 5; ++i) {
        Post(pipe, Pattern(i, 184), 184);
    }
    EXPECT_EQ(pipe.Head(), 960u);
    Post(pipe, Pattern(5, 184), 184);
    EXPECT_EQ(pipe.Head(), 1024u + 192u);
    // A slot that ends exactly at the lap end needs no empty header.
    Post(pipe, Pattern(6, 184), 184);
    Post(pipe, Pattern(7, 184), 184);
    Post(pipe, Pattern(8, 184), 184);
    Post(pipe, Pattern(9, 248), 248);
    EXPECT_EQ(pipe.Head(), 2048u);
    Post(pipe, Pattern(10, 0), 0);
    EXPECT_EQ(pipe.Head(), 2048u + 64u);
    pipe.Drain(DrawPipe::ReasonDraw);
    ASSERT_EQ(received.packets.size(), 11u);
    EXPECT_EQ(received.packets[5], Pattern(5, 184));
    EXPECT_EQ(received.packets[9], Pattern(9, 248));
    EXPECT_TRUE(received.packets[10].empty());
}

TEST(DrawPipe, DrainWaitsAndCountsItsReason) {
    Received received;
    std::atomic<bool> gate{false};
    received.gate = &gate;
    DrawPipe pipe{&Received::Handle, &received, 1024};

    // Nothing queued: no drain is counted.
    EXPECT_EQ(pipe.Drain(7), 0u);
    EXPECT_EQ(pipe.drains.load(), 0u);

    Post(pipe, Pattern(0, 16), 16);
    EXPECT_FALSE(pipe.Idle()); // the handler is held at the gate
    std::jthread opener([&] {
        while (pipe.drains.load(std::memory_order_acquire) == 0) {
            std::this_thread::yield();
        }
        gate.store(true, std::memory_order_release);
    });
    pipe.Drain(300); // above the last reason: counted as the rasterizer's
    EXPECT_TRUE(pipe.Idle());
    ASSERT_EQ(received.packets.size(), 1u);
    EXPECT_EQ(pipe.drains.load(), 1u);
    EXPECT_EQ(pipe.drains_by_reason[DrawPipe::ReasonRasterizer], 1u);
    EXPECT_EQ(pipe.cycles_by_reason[DrawPipe::ReasonRasterizer], pipe.drain_cycles);
    EXPECT_GT(pipe.drain_cycles, 0u);
    EXPECT_GT(pipe.busy_cycles.load(), 0u);
}

TEST(DrawPipe, WakesASleepingRecorderAndDrainsOnDestruction) {
    // The test runs with VARDENNE_PIPE_SPIN_US=0: the recorder sleeps after 256 spins, so posts
    // separated by pauses reach a sleeping thread and must wake it.
    Received received;
    {
        DrawPipe pipe{&Received::Handle, &received, 4096};
        for (u32 round = 0; round < 20; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds{2});
            Post(pipe, Pattern(round, 40), 40);
            pipe.Drain(DrawPipe::ReasonCommands);
            ASSERT_EQ(received.packets.size(), round + 1);
        }
        // Left queued: the destructor replays them before the thread stops.
        for (u32 i = 0; i < 100; ++i) {
            Post(pipe, Pattern(i, 100), 100);
        }
    }
    EXPECT_EQ(received.packets.size(), 120u);
    EXPECT_EQ(received.packets.back(), Pattern(99, 100));
}

TEST(DrawPipe, ASleepingRecorderIsWokenOncePerBatchNotPerPacket) {
    // With VARDENNE_PIPE_SPIN_US=0 the recorder sleeps again within microseconds of running dry,
    // so packets posted 50 us apart nearly all find it asleep. Only every WakeBatch-th such
    // packet, and the drain, may wake it.
    Received received;
    constexpr u32 Posts = 10 * DrawPipe::WakeBatch;
    {
        DrawPipe pipe{&Received::Handle, &received, 1u << 16};
        for (u32 i = 0; i < Posts; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds{50});
            Post(pipe, Pattern(i, 40), 40);
        }
        EXPECT_LE(pipe.wakes, Posts / DrawPipe::WakeBatch);
        // A short batch waits for the drain, which wakes the recorder itself.
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
        Post(pipe, Pattern(Posts, 40), 40);
        pipe.Drain(DrawPipe::ReasonSubmissionEnd);
        EXPECT_TRUE(pipe.Idle());
        EXPECT_LE(pipe.wakes, Posts / DrawPipe::WakeBatch + 1);
    }
    ASSERT_EQ(received.packets.size(), Posts + 1);
    for (u32 i = 0; i < received.packets.size(); ++i) {
        ASSERT_EQ(received.packets[i], Pattern(i, 40)) << "packet " << i;
    }
}

TEST(DrawPipe, SpinTimeSetting) {
    struct Case {
        const char* value;
        u32 affinity;
        u32 hardware;
        u32 micros;
    };
    const Case cases[] = {
        {"0", 16, 16, 0},          {"-5", 16, 16, 0},      {"75", 4, 4, 75},
        {nullptr, 11, 64, 50},     {nullptr, 12, 4, 200},  {nullptr, 0, 8, 50},
        {nullptr, 0, 16, 200},     {nullptr, 0, 0, 50},    {"junk", 16, 16, 200},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PipeSpinMicros(c.value, c.affinity, c.hardware), c.micros)
            << (c.value ? c.value : "unset") << " " << c.affinity << " " << c.hardware;
    }
}

// The GPU's progress as the host signals it.
struct Gpu {
    u64 tick = 0;
    bool operator()(u64 stamp_tick) const {
        return tick >= stamp_tick;
    }
};

// A register file replicated through draw packets of changed blocks, with task packets between
// them: the consumer's copy equals the producer's file at every draw packet, and each stage's
// words arrive beside it.
struct Replica {
    static constexpr u32 Words = 64 * PipePacket::BlockWords;
    std::vector<u32> regs = std::vector<u32>(Words, 0);
    std::vector<std::vector<u32>> snapshots; // the register file after each draw packet
    std::vector<u32> stage_words;            // first user-data word, then first flat word
    std::vector<u32> ring_indices;
    std::vector<u32> tasks;

    static void Task(Replica* self, const u8* data) {
        u32 value;
        std::memcpy(&value, data, sizeof(value));
        self->tasks.push_back(value);
    }

    static void Handle(void* context, const u8* payload, u32 size) {
        auto& self = *static_cast<Replica*>(context);
        PipePacket::Kind kind;
        std::memcpy(&kind, payload, sizeof(kind));
        if (kind == PipePacket::Kind::Task) {
            PipePacket::TaskHeader task;
            std::memcpy(&task, payload, sizeof(task));
            EXPECT_EQ(PipePacket::TaskSize(task.size), size);
            reinterpret_cast<void (*)(Replica*, const u8*)>(task.task)(&self,
                                                                      payload + sizeof(task));
            return;
        }
        const PipePacket::DrawView view = PipePacket::ReadDraw(payload, size, 12, 24, Words);
        for (u32 i = 0; i < view.header.num_blocks; ++i) {
            std::memcpy(&self.regs[view.blocks[i] * PipePacket::BlockWords],
                        view.block_data + i * PipePacket::BlockBytes, PipePacket::BlockBytes);
        }
        for (u32 i = 0; i < view.header.num_stages; ++i) {
            const PipePacket::StageView& stage = view.stages[i];
            self.stage_words.push_back(stage.header.ud_size ? stage.user_data[0] : 0);
            self.stage_words.push_back(stage.header.flat_size ? stage.flat[0] : 0);
            for (u32 b = 0; b < stage.header.num_ring; ++b) {
                self.ring_indices.push_back(stage.ring[b].index);
            }
        }
        if (view.verify_copy != nullptr) {
            EXPECT_TRUE(std::equal(self.regs.begin(), self.regs.end(), view.verify_copy));
        }
        if (view.compute != nullptr) {
            u32 first;
            std::memcpy(&first, view.compute, sizeof(first));
            self.stage_words.push_back(first);
        }
        self.snapshots.push_back(self.regs);
    }
};

TEST(DrawPipePackets, ChangedBlocksStageDataAndTasksArriveAsPosted) {
    Replica replica;
    std::vector<u32> live(Replica::Words, 0);
    std::vector<std::vector<u32>> expected_snapshots;
    std::vector<u32> expected_words;
    std::vector<u32> expected_tasks;
    {
        DrawPipe pipe{&Replica::Handle, &replica, 1 << 16};
        for (u32 n = 0; n < 3000; ++n) {
            // Between packets the producer writes a few registers, marking their blocks.
            std::array<bool, 64> dirty{};
            for (u32 k = 0; k < 1 + n % 4; ++k) {
                const u32 reg = (n * 977 + k * 131) % Replica::Words;
                live[reg] = n * 7 + k;
                dirty[reg / PipePacket::BlockWords] = true;
            }
            std::vector<u16> blocks;
            for (u16 b = 0; b < 64; ++b) {
                if (dirty[b]) {
                    blocks.push_back(b);
                }
            }
            const std::vector<u32> user_data(1 + n % 16, n);
            const std::vector<u32> flat(n % 5, n + 1);
            const std::vector<PipePacket::RingBinding> ring(n % 3, {n % 40, 16, 64, 0});
            const std::array<PipePacket::StageSource, 2> stages{{
                {nullptr, 0x1000, user_data, flat, ring},
                {nullptr, 0x2000, user_data, {}, {}},
            }};
            const std::array<u8, 12> compute{static_cast<u8>(n), 1, 2, 3};
            const bool dispatch = n % 7 == 0;
            const bool verify = n % 11 == 0;
            const PipePacket::DrawSource source{
                .blocks = blocks,
                .registers = live,
                .stages = {stages.data(), dispatch ? 1u : 2u},
                .compute = dispatch ? std::span<const u8>{compute} : std::span<const u8>{},
                .indirect = {},
                .verify_copy = verify ? std::span<const u32>{live} : std::span<const u32>{},
            };
            PipePacket::DrawHeader header{};
            header.kind = dispatch ? PipePacket::Kind::Dispatch : PipePacket::Kind::Draw;
            header.num_blocks = static_cast<u16>(blocks.size());
            header.num_stages = dispatch ? 1 : 2;
            header.verify = verify ? 1 : 0;
            const u64 size = PipePacket::DrawSize(source);
            u8* out = pipe.Begin(static_cast<u32>(size));
            ASSERT_EQ(PipePacket::WriteDraw(out, header, source), size);
            pipe.Commit(static_cast<u32>(size));
            expected_snapshots.push_back(live);
            for (u32 s = 0; s < header.num_stages; ++s) {
                expected_words.push_back(n);
                expected_words.push_back(s == 0 && !flat.empty() ? n + 1 : 0);
            }
            if (dispatch) {
                expected_words.push_back(n % 256 | 1u << 8 | 2u << 16 | 3u << 24);
            }
            if (n % 5 == 0) {
                const u32 value = n * 3;
                u8* task = pipe.Begin(static_cast<u32>(PipePacket::TaskSize(4)));
                const u32 written = PipePacket::WriteTask(
                    task, reinterpret_cast<PipePacket::AnyFunction>(&Replica::Task), &value, 4);
                EXPECT_EQ(written, PipePacket::TaskSize(4));
                pipe.Commit(written);
                expected_tasks.push_back(value);
            }
        }
    }
    EXPECT_EQ(replica.snapshots, expected_snapshots);
    EXPECT_EQ(replica.stage_words, expected_words);
    EXPECT_EQ(replica.tasks, expected_tasks);
    // Rings of 0, 1 and 2 bindings in turn.
    EXPECT_EQ(replica.ring_indices.size(), 3000u);
}

TEST(ConstantRingSpace, AlignsAndNeverCrossesALapEnd) {
    ConstantRingSpace space{1024};
    Gpu gpu;
    EXPECT_EQ(space.Allocate(100, 64, gpu), 0u);
    EXPECT_EQ(space.Allocate(100, 64, gpu), 128u);
    EXPECT_EQ(space.Allocate(1, 256, gpu), 256u);
    EXPECT_EQ(space.Allocate(700, 16, gpu), 272u); // ends at 972, inside the lap
    // 100 bytes from 976 would cross 1024; the next lap's start is still in use.
    EXPECT_EQ(space.Allocate(100, 16, gpu), std::nullopt);
    EXPECT_EQ(space.Position(), 972u);
    EXPECT_EQ(space.Allocate(2048, 1, gpu), std::nullopt);
}

TEST(ConstantRingSpace, SpaceReturnsOnceItsTickHasPassed) {
    ConstantRingSpace space{1024};
    Gpu gpu;
    // Packets of ticks 1, 1, 2, 3 use the ring up to 300, 600, 900, 1000.
    const u64 ends[] = {300, 600, 900, 1000};
    const u64 ticks[] = {1, 1, 2, 3};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(space.Allocate(ends[i] - space.Position(), 1, gpu).has_value());
        space.Publish(ends[i], ticks[i]);
    }
    // Tick 1's data (to 600) is stamped when tick 2 begins, tick 2's when tick 3 begins; tick 3's
    // waits for a later tick.
    EXPECT_EQ(space.OutstandingStamps(), 2u);

    EXPECT_EQ(space.Allocate(100, 1, gpu), std::nullopt);
    gpu.tick = 1;
    EXPECT_EQ(space.Allocate(500, 1, gpu), 1024u); // up to 600 of the old lap is free
    EXPECT_EQ(space.Retired(), 600u);
    EXPECT_EQ(space.Allocate(200, 1, gpu), std::nullopt);
    gpu.tick = 5;
    EXPECT_EQ(space.Allocate(200, 1, gpu), 1524u); // to 900 now
    EXPECT_EQ(space.Allocate(200, 1, gpu), 1724u);
    EXPECT_EQ(space.Allocate(100, 1, gpu), std::nullopt); // tick 3's data is not stamped yet
    EXPECT_EQ(space.OutstandingStamps(), 0u);
}

TEST(ConstantRingSpace, AFullStampQueueDropsTheNextStamp) {
    ConstantRingSpace space{1u << 20};
    Gpu gpu;
    for (u64 i = 1; i <= ConstantRingSpace::MaxStamps + 2; ++i) {
        space.Publish(i * 16, i); // a new tick with every packet
    }
    EXPECT_EQ(space.OutstandingStamps(), ConstantRingSpace::MaxStamps);
    gpu.tick = ConstantRingSpace::MaxStamps + 10;
    space.Retire(gpu);
    EXPECT_EQ(space.Retired(), ConstantRingSpace::MaxStamps * 16);
    // The dropped stamp is covered by the next one.
    space.Publish(5000 * 16, 5000);
    EXPECT_EQ(space.OutstandingStamps(), 1u);
    space.Retire(gpu);
    EXPECT_EQ(space.Retired(), (ConstantRingSpace::MaxStamps + 2) * 16);
}

} // namespace
} // namespace draw_pipe_test
} // namespace Vulkan
