#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "fault/fault.h"
#include "toggle/toggle.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"

namespace {

using AmdGpu::PM4ItOpcode;
using AmdGpu::PM4Type3Header;
using AmdGpu::Regs;
using Vulkan::DrawPreparation;
using Vulkan::PreparedDraw;

constexpr u32 kMarkReg = 0x10; // a context register the stand-in preparer reads
// As a mark, this value makes MarkPreparer read its fault page; no stream uses it except the one
// in the fault test.
constexpr u32 kFaultValue = 0xDEAD;

// A command-buffer builder.
struct Stream {
    std::vector<u32> words;

    // Writes values from a context register offset on; the offset is relative to
    // Regs::ContextRegWordOffset, where MarkPreparer adds it again. The header count is the body
    // length minus one, and the body is the offset plus the values, so the count equals
    // values.size(). One value gives count 1 and three dwords in all.
    Stream& SetContext(u32 offset, std::vector<u32> values) {
        words.push_back(PM4Type3Header(PM4ItOpcode::SetContextReg,
                                       static_cast<u32>(values.size()))
                            .raw);
        words.push_back(offset);
        words.insert(words.end(), values.begin(), values.end());
        return *this;
    }
    // A draw of three dwords: header with count 1 and two body dwords. The packet-past-the-end row
    // relies on this length when it cuts one dword off.
    Stream& Draw() {
        words.push_back(PM4Type3Header(PM4ItOpcode::DrawIndexAuto, 1).raw);
        words.push_back(3);
        words.push_back(2);
        return *this;
    }
    // Appends a bare dword, for headers of other packet types and for packets whose count does not
    // fit their body.
    Stream& Raw(u32 word) {
        words.push_back(word);
        return *this;
    }
};

// Applies a stream to a live register file the way the command processor does.
void ApplyLive(const std::vector<u32>& words, Regs& regs, u64& checksum,
               std::vector<u64>* draw_checksums = nullptr) {
    std::size_t pos = 0;
    // Steps by header and body, count + 2 dwords, for every packet. It has none of Build's special
    // cases, so the stream must consist of whole type-3 packets with ordinary counts.
    while (pos < words.size()) {
        const auto* header = reinterpret_cast<const PM4Type3Header*>(&words[pos]);
        AmdGpu::ApplyGraphicsRegisterPacket(regs, header, checksum);
        // Taken after the draw packet itself has been applied, which is the moment reg_checksum in
        // a prepared record refers to.
        if (draw_checksums && header->opcode.Value() == PM4ItOpcode::DrawIndexAuto) {
            draw_checksums->push_back(checksum);
        }
        pos += header->count.Value() + 2;
    }
}

// Records the mark register in num_stages; reads the page at fault_page when the mark says so.
class MarkPreparer : public Vulkan::DrawPreparer {
public:
    // The page may be null as long as no stream sets the mark to kFaultValue, since nothing else
    // dereferences it.
    explicit MarkPreparer(const volatile u32* fault_page_) : fault_page{fault_page_} {}
    // Returns false for mark 0, which leaves the draw Unavailable; any other mark that does not
    // fault ends as Ready. This gives the tests a refused draw without a fault.
    bool Prepare(const Regs& regs, PreparedDraw& draw, Vulkan::FlatArena& arena) override {
        const u32 mark = regs.reg_array[Regs::ContextRegWordOffset + kMarkReg];
        if (mark == kFaultValue) {
            // The volatile read must really happen: num_stages is overwritten below, so a plain
            // load could be dropped and the fault with it.
            draw.num_stages = *fault_page;
        }
        const u32 copy[1] = {mark};
        // The record is read after this call returns, so flat has to point into the arena and not
        // at the local array.
        draw.stages[0].flat = arena.AppendArray(std::span<const u32>{copy});
        draw.stages[0].flat_size = 1;
        draw.num_stages = mark;
        return mark != 0;
    }
    const volatile u32* fault_page;
};

// Sets the worker count variable for one scope. The destructor removes it instead of restoring an
// earlier value, so each test starts from an unset variable.
class EnvWorkers {
public:
    explicit EnvWorkers(const char* value) {
        if (value) {
            setenv("VARDENNE_PREP_WORKERS", value, 1);
        } else {
            unsetenv("VARDENNE_PREP_WORKERS");
        }
    }
    ~EnvWorkers() { unsetenv("VARDENNE_PREP_WORKERS"); }
};

// The variable is set only while the constructor runs: env is destroyed once the return value
// exists. Each call of the factory makes a new MarkPreparer, all sharing the same fault page.
std::unique_ptr<DrawPreparation> Make(const char* workers, const volatile u32* fault_page = nullptr) {
    EnvWorkers env{workers};
    return std::make_unique<DrawPreparation>(
        [fault_page](u32) { return std::make_unique<MarkPreparer>(fault_page); });
}

// Spins until no draw is Pending, whether it ended Ready or Unavailable. There is no time limit,
// so call it only for a submission that is queued and that the scanner can reach. The acquire load
// keeps the caller's later plain reads of the record behind the state it saw.
void WaitSettled(const DrawPreparation::Submission& s) {
    for (u32 i = 0; i < s.num_draws; ++i) {
        while (s.draws[i].state.load(std::memory_order_acquire) == PreparedDraw::Pending) {
            std::this_thread::yield();
        }
    }
}

// The threads of this process whose name starts with prefix, with their nice values.
std::vector<int> ThreadsNamed(const std::string& prefix) {
    std::vector<int> nices;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        // A thread can end between the directory read and this open; the null file is then
        // skipped.
        std::FILE* f = std::fopen(("/proc/self/task/" + std::string(entry->d_name) + "/comm").c_str(), "r");
        char name[64] = {};
        // Matches at position 0 only, so the newline that fgets keeps does no harm. A prefix
        // ending in a digit can match longer numbers too: one ending in 1 also finds 10 to 15.
        if (f && std::fgets(name, sizeof(name), f) && std::string(name).rfind(prefix, 0) == 0) {
            nices.push_back(getpriority(PRIO_PROCESS, static_cast<id_t>(std::atoi(entry->d_name))));
        }
        if (f) {
            std::fclose(f);
        }
    }
    if (dir) {
        closedir(dir);
    }
    return nices;
}

TEST(DrawPrepTest, ThreadsAreNamedAndIdle) {
    // 40 is above the limit and is cut to 16 workers.
    auto prep = Make("40");
    std::vector<int> workers;
    std::vector<int> scanners;
    // The threads lower their priority and then name themselves as they start: wait for names.
    do {
        std::this_thread::yield();
        workers = ThreadsNamed("ps4:DrawPrep");
        scanners = ThreadsNamed("ps4:DrawScan");
    } while (workers.size() < 16 || scanners.empty());
    EXPECT_EQ(workers.size(), 16u);
    EXPECT_EQ(std::count(workers.begin(), workers.end(), 19), 16);
    ASSERT_EQ(scanners.size(), 1u);
    EXPECT_EQ(scanners[0], 19);
    EXPECT_EQ(ThreadsNamed("ps4:DrawPrep15").size(), 1u);
}

TEST(DrawPrepTest, WorkerCountAndStartupLine) {
    struct Row {
        const char* value;
        u32 workers;
    };
    // Unset, zero, negative, non-numeric and far out of range negative values all give 0; values
    // above 16 give 16.
    for (const Row& row : {Row{nullptr, 0}, Row{"0", 0}, Row{"-1", 0}, Row{"40", 16},
                           Row{"3", 3}, Row{"abc", 0}, Row{"-99999999999999999999", 0}}) {
        SCOPED_TRACE(row.value ? row.value : "unset");
        EXPECT_EQ(DrawPreparation::ParseWorkerCount(row.value), row.workers);
        // Capture has to begin before construction, because the constructor prints the line.
        testing::internal::CaptureStdout();
        std::string line;
        {
            auto prep = Make(row.value);
            line = testing::internal::GetCapturedStdout();
            EXPECT_EQ(prep->WorkerCount(), row.workers);
            EXPECT_EQ(prep->Enabled(), row.workers != 0);
            // Without workers the calls remain usable: Build and NextDraw return null, and a
            // submission can still be begun and ended, so a caller needs no branch of its own.
            if (row.workers == 0) {
                const auto words = Stream{}.Draw().words;
                EXPECT_EQ(prep->Build(words), nullptr);
                Regs regs{};
                prep->BeginSubmission(0, regs, 0);
                EXPECT_EQ(prep->NextDraw(), nullptr);
                prep->EndSubmission();
            }
        }
        // Only the start and the end of the line are compared, as the number of hardware threads
        // between them depends on the machine.
        const std::string expected =
            "GPU: draw preparation workers: " + std::to_string(row.workers) + " (+1 scanner, ";
        EXPECT_EQ(line.rfind(expected, 0), 0u) << line;
        EXPECT_NE(line.find(" hardware threads)\n"), std::string::npos) << line;
    }
}

TEST(DrawPrepTest, BuildWalkRules) {
    const u32 type0 = 0x00000000;
    const u32 type2 = 0x80000000;
    // Read as an ordinary count, this would skip 0x3FFF + 2 = 16385 dwords and run past the
    // stream; the walk must take it as a single dword and find the draw behind it.
    const u32 count3fff = PM4Type3Header(PM4ItOpcode::Nop, 0x3FFF).raw;
    struct Row {
        const char* name;
        std::vector<u32> words;
        u32 draws;
    };
    const std::vector<Row> rows = {
        {"draws and registers", Stream{}.Draw().SetContext(kMarkReg, {1}).Draw().Draw().words, 3},
        {"type-2 filler is skipped", Stream{}.Raw(type2).Draw().Raw(type2).Draw().words, 2},
        {"type-0 ends the walk", Stream{}.Draw().Raw(type0).Draw().Draw().words, 1},
        {"count 0x3FFF advances one dword", Stream{}.Raw(count3fff).Draw().words, 1},
        {"a draw shorter than its fields ends the walk",
         Stream{}.Draw().Raw(PM4Type3Header(PM4ItOpcode::DrawIndex2, 0).raw).Raw(0).Draw().words,
         1},
        {"packet past the end", [] {
             // The second draw's header still announces three dwords but only two are left, so
             // just the first draw counts.
             auto s = Stream{}.Draw().Draw();
             s.words.pop_back();
             return s.words;
         }(), 1},
    };
    auto prep = Make("1");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto s = prep->Build(row.words);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->num_draws, row.draws);
        // The whole stream is kept, also the part behind the point where the walk ended.
        EXPECT_EQ(s->commands, row.words);
    }
}

TEST(DrawPrepTest, RegDeltaCarriesChangedBlocksAndReset) {
    auto regs = std::make_unique<Regs>();
    regs->SetDefaults();
    // Copied before the writes, so it stands for a register file that is one delta behind.
    auto before = std::make_unique<Regs>(*regs);
    AmdGpu::RegDirty dirty;
    AmdGpu::WriteRegisters(*regs, 100, std::vector<u32>{7, 8}, &dirty);
    AmdGpu::WriteRegisters(*regs, Regs::NumRegs - 1, std::vector<u32>{9}, &dirty);
    AmdGpu::RegDelta delta;
    delta.Capture(*regs, dirty);
    // A block holds 32 registers: 100 and 101 fall in block 3 (96 to 127), and the last register
    // in the last block. Two blocks make the 64 words checked below.
    EXPECT_EQ(delta.blocks, (std::vector<u16>{3, AmdGpu::RegDirty::NumBlocks - 1}));
    ASSERT_EQ(delta.words.size(), 64u);

    before->reg_array[5] = 1234; // a block the delta does not list keeps its value
    delta.Apply(*before);
    EXPECT_EQ(before->reg_array[100], 7u);
    EXPECT_EQ(before->reg_array[101], 8u);
    EXPECT_EQ(before->reg_array[Regs::NumRegs - 1], 9u);
    EXPECT_EQ(before->reg_array[5], 1234u);

    // The dirty blocks from above are still set, so this delta carries both the reset and block 3.
    // Applying it must reset first and copy blocks second, or register 100 would lose its 7.
    dirty.reset = true;
    delta.Capture(*regs, dirty);
    delta.Apply(*before);
    EXPECT_EQ(before->reg_array[5], regs->reg_array[5]); // reset to defaults first
    EXPECT_EQ(before->reg_array[100], 7u);
}

TEST(DrawPrepTest, FlatArenaAlignsAndGrows) {
    Vulkan::FlatArena arena;
    const u8 three[3] = {1, 2, 3};
    const u8* a = arena.AppendArray(std::span<const u8>{three});
    const u64 big[2] = {~u64{0}, 5};
    const u64* b = arena.AppendArray(std::span<const u64>{big});
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
    EXPECT_EQ(reinterpret_cast<const u8*>(b) - a, 8); // one word used, raised to two
    EXPECT_EQ(b[1], 5u);
    EXPECT_EQ(arena.NumChunks(), 1u);

    // Larger than a whole chunk, so it cannot share one and gets a chunk big enough for it.
    std::vector<u32> oversized(Vulkan::FlatArena::ChunkWords + 10, 0xAB);
    const u32* c = arena.AppendArray(std::span<const u32>{oversized});
    EXPECT_EQ(arena.NumChunks(), 2u);
    EXPECT_EQ(c[Vulkan::FlatArena::ChunkWords + 9], 0xABu);
    const u32* d = arena.AppendArray(std::span<const u32>{oversized.data(), 1});
    EXPECT_EQ(arena.NumChunks(), 3u); // the oversized chunk is full
    EXPECT_EQ(d[0], 0xABu);
    EXPECT_EQ(a[2], 3u); // earlier copies stay where they were

    // Hands the chunks over and leaves the arena with none. The copies live in those chunks, so
    // the pointers above depend on whoever holds them now.
    const auto chunks = arena.TakeChunks();
    EXPECT_EQ(chunks.size(), 3u);
    EXPECT_EQ(arena.NumChunks(), 0u);
}

// Sets just the fields that range merging needs; the rest stay zero. Base 0 or zero records make a
// buffer without memory.
AmdGpu::Buffer VertexBuffer(u64 base, u32 stride, u32 records) {
    AmdGpu::Buffer buffer{};
    buffer.base_address.Assign(base);
    buffer.stride.Assign(stride);
    buffer.num_records.Assign(records);
    return buffer;
}

TEST(DrawPrepTest, VertexRangesMergeAndIndex) {
    std::vector<Vulkan::VertexRange> ranges;
    std::vector<u8> index;
    // Touching ranges merge; a buffer without memory gets no index; an unrelated one stays apart.
    const std::vector<AmdGpu::Buffer> buffers = {
        VertexBuffer(0x2000, 16, 4), VertexBuffer(0, 16, 4), VertexBuffer(0x1000, 16, 0x100),
        VertexBuffer(0x9000, 0, 8), VertexBuffer(0x3000, 16, 0)};
    // The first buffer covers 0x2000 to 0x2040 and the third 0x1000 to 0x2000; they touch at
    // 0x2000 and become one range, although they were given in descending order.
    Vulkan::MergeVertexRanges(buffers, ranges, index);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].base, 0x1000u);
    EXPECT_EQ(ranges[0].end, 0x2040u);
    EXPECT_EQ(ranges[1].base, 0x9000u);
    EXPECT_EQ(ranges[1].end, 0x9008u); // stride 0 counts as 1
    // One entry per buffer that has memory, in input order: the first and third point to range 0,
    // the fourth to range 1, and the second and fifth are left out.
    EXPECT_EQ(index, (std::vector<u8>{0, 0, 1}));

    // A size past 32 bits keeps its range.
    Vulkan::MergeVertexRanges(std::vector{VertexBuffer(0x10000, 16383, 0x40000000)}, ranges,
                              index);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].end - ranges[0].base, u64{16383} * 0x40000000);
    EXPECT_EQ(index, (std::vector<u8>{0}));
}

// Three submissions run through the workers and then through a live walk: every draw is
// prepared from the register state right after its packet, with the live checksum.
TEST(DrawPrepTest, WorkersPrepareDrawsInStepWithTheLiveWalk) {
    auto prep = Make("2");
    // Marks carry over between submissions: the second stream opens with a draw that must still
    // see the 2 set by the first. Its {3, 4} writes two registers, of which the preparer reads the
    // 3.
    std::vector<std::vector<u32>> streams = {
        Stream{}.SetContext(kMarkReg, {1}).Draw().SetContext(kMarkReg, {2}).Draw().words,
        Stream{}.Draw().SetContext(kMarkReg, {3, 4}).Draw().words,
        Stream{}.SetContext(kMarkReg, {0}).Draw().SetContext(kMarkReg, {5}).Draw().Draw().words,
    };
    const std::vector<std::vector<u32>> marks = {{1, 2}, {2, 3}, {0, 5, 5}};
    std::vector<std::shared_ptr<DrawPreparation::Submission>> subs;
    for (u64 seq = 0; seq < streams.size(); ++seq) {
        subs.push_back(prep->Build(streams[seq]));
        prep->Enqueue(seq + 10, subs.back());
    }
    auto live = std::make_unique<Regs>();
    u64 checksum = 0x1234;
    // The scanner needs this starting state before it can prepare anything, so it comes before the
    // wait. The loop below therefore skips the call for its first submission.
    prep->BeginSubmission(10, *live, checksum); // baseline
    for (const auto& s : subs) {
        WaitSettled(*s);
    }
    for (u64 k = 0; k < streams.size(); ++k) {
        SCOPED_TRACE(k);
        if (k != 0) {
            prep->BeginSubmission(10 + k, *live, checksum);
        }
        // A weak pointer owns nothing, so it stays valid only if something else keeps the object
        // alive past this statement.
        std::weak_ptr<void> kept = prep->KeepCurrent();
        EXPECT_FALSE(kept.expired());
        std::vector<u64> draw_checksums;
        ApplyLive(streams[k], *live, checksum, &draw_checksums);
        for (u32 d = 0; d < marks[k].size(); ++d) {
            // Taken for unavailable draws as well: one call per draw keeps the records lined up
            // with the packets.
            const PreparedDraw* draw = prep->NextDraw();
            ASSERT_NE(draw, nullptr);
            if (marks[k][d] == 0) {
                EXPECT_EQ(draw->state.load(), PreparedDraw::Unavailable);
                continue;
            }
            ASSERT_EQ(draw->state.load(), PreparedDraw::Ready);
            EXPECT_EQ(draw->num_stages, marks[k][d]);
            EXPECT_EQ(draw->stages[0].flat[0], marks[k][d]);
            EXPECT_EQ(draw->reg_checksum, draw_checksums[d]);
        }
        EXPECT_EQ(prep->NextDraw(), nullptr);
        prep->EndSubmission();
    }
    EXPECT_EQ(prep->Queued(), 0u);
}

TEST(DrawPrepTest, DisabledBitKeepsNextDrawInStep) {
    auto prep = Make("1");
    const auto words = Stream{}.SetContext(kMarkReg, {1}).Draw().SetContext(kMarkReg, {2})
                           .Draw().SetContext(kMarkReg, {3}).Draw().words;
    for (u64 seq = 0; seq < 2; ++seq) {
        prep->Enqueue(seq, prep->Build(words));
    }
    auto live = std::make_unique<Regs>();
    u64 checksum = 0;
    prep->BeginSubmission(0, *live, checksum);
    EXPECT_NE(prep->NextDraw(), nullptr);
    // With the bit set NextDraw returns null but still counts the draw. One record taken and two
    // calls refused use up all three, so the call after the bit is cleared finds none left.
    runtime_disabled_optimizations.store(Ps4Toggle::DrawPreparation);
    EXPECT_EQ(prep->NextDraw(), nullptr);
    EXPECT_EQ(prep->NextDraw(), nullptr);
    runtime_disabled_optimizations.store(0);
    EXPECT_EQ(prep->NextDraw(), nullptr); // the submission's three draws are used up
    // Brings the live registers to the end of submission 0, the state the next BeginSubmission is
    // to be given.
    ApplyLive(words, *live, checksum);
    prep->EndSubmission();

    prep->BeginSubmission(1, *live, checksum);
    const PreparedDraw* first = prep->NextDraw();
    ASSERT_NE(first, nullptr);
    while (first->state.load(std::memory_order_acquire) == PreparedDraw::Pending) {
        std::this_thread::yield();
    }
    EXPECT_EQ(first->num_stages, 1u); // the first draw of the new submission, not a later one
    prep->EndSubmission();
}

TEST(DrawPrepTest, FaultWhilePreparingLeavesDrawUnavailable) {
    // The handler must be in place before a worker touches the page; otherwise the fault would end
    // the process.
    runtime_fault_install();
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    {
        // The inner scope destroys the preparation, and its workers, before the page is unmapped.
        auto prep = Make("1", static_cast<const volatile u32*>(page));
        const auto words = Stream{}.SetContext(kMarkReg, {kFaultValue}).Draw()
                               .SetContext(kMarkReg, {4}).Draw().words;
        auto s = prep->Build(words);
        prep->Enqueue(0, s);
        auto live = std::make_unique<Regs>();
        prep->BeginSubmission(0, *live, 0);
        WaitSettled(*s);
        EXPECT_EQ(s->draws[0].state.load(), PreparedDraw::Unavailable);
        // The worker outlives the fault and prepares the next draw as usual.
        EXPECT_EQ(s->draws[1].state.load(), PreparedDraw::Ready);
        EXPECT_EQ(s->draws[1].num_stages, 4u);
        prep->EndSubmission();
    }
    munmap(page, 4096);
}

// Submission 0 never reaches the queue, so the scanner waits at it; once the command processor
// is more than 64 submissions past the tail, the backlog is dropped and scanning restarts from
// the live registers.
TEST(DrawPrepTest, LaggingScannerRebases) {
    auto prep = Make("1");
    auto live = std::make_unique<Regs>();
    prep->BeginSubmission(0, *live, 0);
    prep->EndSubmission();
    const auto words = Stream{}.SetContext(kMarkReg, {6}).Draw().words;
    // Sized so that the index equals the sequence number; entries 0 and 1 stay null because the
    // queue starts at 2.
    std::vector<std::shared_ptr<DrawPreparation::Submission>> subs(101);
    for (u64 seq = 2; seq <= 100; ++seq) {
        subs[seq] = prep->Build(words);
        prep->Enqueue(seq, subs[seq]);
    }
    prep->BeginSubmission(64, *live, 77);
    EXPECT_EQ(prep->Rebases(), 0u); // 64 behind is not yet too far
    // 65 is the first number more than 64 past the tail at 0. The registers and the checksum 77
    // passed here become the new baseline, which the checksum comparison below confirms.
    prep->BeginSubmission(65, *live, 77);
    EXPECT_EQ(prep->Rebases(), 1u);
    EXPECT_EQ(prep->Queued(), 36u); // 65 to 100
    WaitSettled(*subs[65]);
    const PreparedDraw* draw = prep->NextDraw();
    ASSERT_EQ(draw, &subs[65]->draws[0]);
    EXPECT_EQ(draw->state.load(), PreparedDraw::Ready);
    EXPECT_EQ(draw->num_stages, 6u);
    u64 checksum = 77;
    std::vector<u64> draw_checksums;
    ApplyLive(words, *live, checksum, &draw_checksums);
    EXPECT_EQ(draw->reg_checksum, draw_checksums[0]);
    prep->EndSubmission();
    EXPECT_EQ(prep->Queued(), 35u);
}

} // namespace
