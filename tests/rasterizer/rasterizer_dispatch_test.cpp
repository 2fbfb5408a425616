// The rasterizer on the road of a dispatch: guest command buffers built with the graphics
// driver's builders, walked by the command processor's own thread, which calls the real
// rasterizer (pipeline lookup, resource binding through the buffer cache, recording on the draw
// scheduler). Results are read back through guest memory (the CPU's read faults bring the GPU's
// bytes), on the software device with validation on.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "compute_corpus.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "dispatch_fixture.h"
#include "rasterizer_fixture.h"
#include "shim/ps4_settings.h"
#include "shim/ps4_stats.h"
#include "toggle/toggle.h"
#include "test_rasterizer.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_binary_info.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

#include "read_const_far_words.h"
#include "read_const_words.h"

namespace Vulkan::Testing {
namespace {

using GcnRun::GuestBuffer;
using namespace Libraries::GnmDriver;

using CorpusParam = std::tuple<GcnCorpus::Program, u32>;

// The corpus runs on one rasterizer for the whole suite: on the software device most of a fresh
// rasterizer's time goes to clearing its tables at their first use, which no case is about. Each
// case places its program and data where the case before it had them, as a game reuses its
// memory; the validation messages of a case are its own.
class CorpusThroughRasterizer : public RasterizerDispatch,
                                public testing::WithParamInterface<CorpusParam> {
protected:
    void SetUp() override {
        if (shared == nullptr) {
            StartRasterizer(GuestBase, GuestSize);
            shared = std::move(rasterizer);
        } else {
            watch = std::make_unique<StderrValidationWatch>();
        }
    }

    void TearDown() override {
        WaitIdle();
        log = watch->Finish();
        watch.reset();
    }

    static void TearDownTestSuite() {
        if (shared != nullptr) {
            WaitIdle();
            scheduler->Finish();
            shared.reset();
            runtime_disabled_optimizations.store(0);
            GuestMemory{}.TearDown();
        }
    }

    inline static std::unique_ptr<Rasterizer> shared;
};

TEST_P(CorpusThroughRasterizer, MatchesTheReference) {
    const auto& [program, workgroup_size] = GetParam();
    GcnCorpus::Case c = program.make(workgroup_size, 256);
    ASSERT_FALSE(c.shader.code.empty());
    ASSERT_TRUE(c.program.images.empty());
    MoveIntoGuestMemory(c);
    const std::vector<u32> words = Run(c);
    for (std::size_t i = 0; i < words.size(); ++i) {
        ASSERT_EQ(words[i], c.expected[i]) << program.name << " word " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, CorpusThroughRasterizer,
    testing::Combine(testing::ValuesIn(GcnCorpus::Programs().begin(), GcnCorpus::Programs().end()),
                     testing::Values(64u, 256u)),
    [](const testing::TestParamInfo<CorpusParam>& info) {
        return std::string{std::get<0>(info.param).name} + "_of" +
               std::to_string(std::get<1>(info.param));
    });

// "exact_math" reads 2n words from its V# at s[0:3] and writes 4n words to its V# at s[4:7].
GcnCorpus::Case ExactMath(u32 invocations = 256) {
    GcnCorpus::Case c = GcnCorpus::Find("exact_math").make(64, invocations);
    MoveIntoGuestMemory(c);
    return c;
}

TEST_F(RasterizerDispatch, BindsTheCommandProcessorAndCountsDirectDispatchesOnly) {
    EXPECT_EQ(liverpool->GetRasterizer(), rasterizer.get());
    // Off the recording thread the register views are the command processor's live state.
    EXPECT_EQ(&rasterizer->Regs(), &liverpool->regs);
    EXPECT_EQ(&rasterizer->CsRegs(), &liverpool->GetCsRegs());
    EXPECT_FALSE(rasterizer->IsGpuSideThread());
    // The guest runtime replayed the mapping made before the rasterizer existed.
    EXPECT_TRUE(rasterizer->IsMapped(GuestBase, GuestSize));
    EXPECT_FALSE(rasterizer->IsMapped(GuestBase + GuestSize - 4, 8));

    GcnCorpus::Case c = ExactMath();
    PlaceProgram(c.shader);
    PlaceData(c);
    const VAddr args = GuestBase + 0x2F00000;
    const std::array<u32, 3> groups{c.program.groups[0], 1, 1};
    WriteBytes(args, groups.data(), sizeof(groups));
    std::vector<u32> dcb = DispatchCommands(c.program, {});
    // The processor takes an indirect dispatch's initiator from COMPUTE_DISPATCH_INITIATOR.
    const std::vector<u32> initiator = Packet(AmdGpu::PM4ItOpcode::SetShReg, {0x200, 1});
    dcb.insert(dcb.end(), initiator.begin(), initiator.end());
    const std::vector<u32> set_base =
        Packet(AmdGpu::PM4ItOpcode::SetBase, {1, static_cast<u32>(args), static_cast<u32>(args >> 32)});
    dcb.insert(dcb.end(), set_base.begin(), set_base.end());
    const std::size_t at = dcb.size();
    dcb.resize(at + 7);
    ASSERT_EQ(sceGnmDispatchIndirect(dcb.data() + at, 7, 0, 0), 0);

    const u64 dispatches = Ps4Stats::dispatches.load();
    Submit(dcb);
    EXPECT_EQ(Ps4Stats::dispatches.load(), dispatches);
    const GuestBuffer& out = c.program.buffers.at(c.output);
    EXPECT_EQ(ReadWords(out.address, c.expected.size()), c.expected);

    Submit(DispatchCommands(c.program, {c.program.groups}));
    EXPECT_EQ(Ps4Stats::dispatches.load(), dispatches + 1);
}

TEST_F(RasterizerDispatch, MisalignedWrittenBufferBindsFromTheAlignedOffset) {
    GcnCorpus::Case c = ExactMath();
    // 70 bytes past a 1 MiB boundary: 6 past the device's 16-byte storage alignment.
    const VAddr out = GuestBase + 0x200046;
    MoveBuffer(c, 1, 4, out);
    PlaceProgram(c.shader);
    PlaceData(c);
    ASSERT_EQ(instance->StorageMinAlignment(), 16u);
    const std::vector<std::array<u32, 3>> four(4, c.program.groups);
    Submit(DispatchCommands(c.program, four));

    const vk::DescriptorBufferInfo bound = rasterizer->BufferInfos()[1];
    EXPECT_NE(bound.buffer, vk::Buffer{});
    EXPECT_NE(bound.buffer, rasterizer->GetBufferCache().GetStreamBuffer().Handle());
    EXPECT_EQ(bound.offset % 16, 0u);
    EXPECT_EQ(bound.range, 4096u + 6);
    EXPECT_EQ(rasterizer->PushData().buf_offsets[0], 0);
    EXPECT_EQ(rasterizer->PushData().buf_offsets[1], 6);

    // Four bindings: the warning at the first, second and fourth.
    const std::string text = TakeLog();
    EXPECT_EQ(CountLines(text, "isn't dword aligned: remainder=2"), 3u);
    for (const char* count : {"occurrences=1 ", "occurrences=2 ", "occurrences=4 "}) {
        EXPECT_EQ(CountLines(text, count), 1u) << count;
    }
    EXPECT_EQ(CountLines(text, "occurrences=3 "), 0u);
}

TEST_F(RasterizerDispatch, MissingBaseOrRecordsBindsNull) {
    struct Row {
        const char* name;
        bool zero_base;
        bool zero_records;
    };
    for (const Row row : {Row{"base 0", true, false}, Row{"no records", false, true}}) {
        SCOPED_TRACE(row.name);
        GcnCorpus::Case c = ExactMath();
        PlaceProgram(c.shader);
        PlaceData(c);
        GcnCorpus::Case moved = ExactMath();
        auto& ud = moved.program.user_data;
        if (row.zero_base) {
            ud[0] = 0;
            ud[1] &= ~0xFFu;
        }
        if (row.zero_records) {
            ud[2] = 0;
        }
        Submit(DispatchCommands(moved.program, {moved.program.groups}));
        const vk::DescriptorBufferInfo bound = rasterizer->BufferInfos()[0];
        EXPECT_EQ(bound.buffer, vk::Buffer{});
        EXPECT_EQ(bound.offset, 0u);
        EXPECT_EQ(bound.range, VK_WHOLE_SIZE);
        EXPECT_EQ(rasterizer->PushData().buf_offsets[0], 0);
        // The shader read zeros: 0 * 0 - 0 and so on.
        const GuestBuffer& out = c.program.buffers.at(c.output);
        const std::vector<u32> words = ReadWords(out.address, 4);
        EXPECT_EQ(words, (std::vector<u32>{0, 0, 0, 0}));
    }
}

// A constant read whose pointer no table walk can serve is bound as a buffer over the bytes it
// reads. A pointer the device cannot bind reads zero, with a warning the 1st, 2nd and 4th time
// per shader.
TEST_F(RasterizerDispatch, ConstantReadsThroughAPointerBindItOrReadZero) {
    // read_const_far reads 128 MiB and 4 bytes: more than the device binds, where this mapping
    // holds them.
    constexpr VAddr FarBase = GuestBase + 0x10000000;
    ASSERT_LT(instance->StorageMaxRange(), (128ULL << 20) + 4);
    VideoCore::Test::MapGuest(FarBase, 129ULL << 20);

    const VAddr pointer = GuestBase + 0x500000;
    const VAddr out = GuestBase + 0x600000;
    const u32 value = 0x600DF00D;
    WriteBytes(pointer + 64, &value, 4);
    const std::vector<u32> near(std::begin(read_const_words), std::end(read_const_words));
    const std::vector<u32> far(std::begin(read_const_far_words), std::end(read_const_far_words));

    struct Row {
        const char* name;
        const std::vector<u32>* code;
        VAddr pointer;
        u32 expected;
        const char* warning; // nullptr: bound
    };
    const Row rows[] = {
        {"bound", &near, pointer, value, nullptr},
        {"misaligned", &near, pointer + 2, 0, "is not dword aligned"},
        {"under 4 bytes", &near, GuestBase + GuestSize - 2, 0, "maps fewer than 4 bytes"},
        {"past the range", &far, FarBase, 0, "exceeds the storage-buffer range"},
        {"unmapped", &near, GuestBase + GuestSize + 0x100000, 0, "is unmapped"},
    };
    u64 hash = 0xC0517000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++hash;
        const std::vector<u32> unset(64, 0xFFFFFFFF);
        WriteBytes(out, unset.data(), 256);
        PlaceProgram({*row.code, hash});

        GcnRun::ComputeProgram program;
        program.num_user_data = 7;
        const auto& sharp = ExactMath().program.user_data; // its output V# is s[4:7]
        program.user_data[0] = static_cast<u32>(out);
        program.user_data[1] = (sharp[5] & ~0xFFu) | static_cast<u32>((out >> 32) & 0xFF);
        program.user_data[2] = 256;
        program.user_data[3] = sharp[7];
        program.user_data[4] = static_cast<u32>(row.pointer);
        program.user_data[5] = 0xDEAD0000; // not the pointer's high half
        program.user_data[6] = static_cast<u32>(row.pointer >> 32);
        Submit(DispatchCommands(program, std::vector<std::array<u32, 3>>(4, {1, 1, 1})));

        EXPECT_EQ(ReadWords(out, 64), std::vector<u32>(64, row.expected));
        const std::string text = TakeLog();
        if (row.warning == nullptr) {
            EXPECT_EQ(CountLines(text, "ReadConst pointer"), 0u);
            continue;
        }
        EXPECT_EQ(CountLines(text, fmt::format("in shader {:#x} {}", hash, row.warning)), 3u)
            << text;
        EXPECT_EQ(CountLines(text, "(occurrences=1)"), 1u);
        EXPECT_EQ(CountLines(text, "(occurrences=2)"), 1u);
        EXPECT_EQ(CountLines(text, "(occurrences=3)"), 0u);
        EXPECT_EQ(CountLines(text, "(occurrences=4)"), 1u);
    }
}

TEST_F(RasterizerDispatch, OddReadOnlyBufferIsCopiedOncePerSubmission) {
    // 1024 invocations read 2048 words: 8 KiB from an odd address.
    GcnCorpus::Case c = ExactMath(1024);
    const VAddr in = GuestBase + 0x400001;
    MoveBuffer(c, 0, 0, in);
    ASSERT_EQ(c.program.buffers[0].data.size(), 8192u);
    PlaceProgram(c.shader);
    PlaceData(c);
    const GuestBuffer& out = c.program.buffers.at(c.output);

    Submit(DispatchCommands(c.program, {c.program.groups, c.program.groups}));
    EXPECT_EQ(rasterizer->UnalignedCopyCount(), 1u);
    EXPECT_EQ(ReadWords(out.address, c.expected.size()), c.expected);
    const vk::DescriptorBufferInfo bound = rasterizer->BufferInfos()[0];
    EXPECT_EQ(bound.buffer, rasterizer->GetBufferCache().GetStreamBuffer().Handle());
    EXPECT_EQ(bound.range, 8192u);
    EXPECT_EQ(rasterizer->PushData().buf_offsets[0], 0);

    // Sizes 1 MiB apart at one base are two snapshots (size << 44 | base would make them one).
    GcnCorpus::Case longer = ExactMath(1024);
    MoveBuffer(longer, 0, 0, in, 8192 + (1u << 20));
    std::vector<u32> dcb = DispatchCommands(c.program, {c.program.groups});
    const std::vector<u32> second = DispatchCommands(longer.program, {c.program.groups});
    dcb.insert(dcb.end(), second.begin(), second.end());
    Submit(dcb);
    EXPECT_EQ(rasterizer->UnalignedCopyCount(), 2u);
    EXPECT_EQ(rasterizer->BufferInfos()[0].range, 8192u + (1u << 20));
    EXPECT_EQ(ReadWords(out.address, c.expected.size()), c.expected);

    // A later submission copies again.
    Submit(DispatchCommands(c.program, {c.program.groups}));
    EXPECT_EQ(rasterizer->UnalignedCopyCount(), 1u);
}

// A misaligned read-only buffer larger than the stream buffer, on a device that binds views of
// that size (up to 4 GiB), is not copied into the stream buffer, which cannot hold it: it binds
// the ordinary way, and the dispatch runs.
TEST_F(RasterizerDispatch, OddReadOnlyBufferLargerThanTheStreamBufferBindsTheOrdinaryWay) {
    constexpr VAddr LargeAt = GuestBase + 0x10000000;
    constexpr u64 Bytes = VideoCore::BufferCache::STREAM_BUFFER_SIZE + (8u << 20);
    if (Bytes + 256 > rasterizer->GetRuntime().GetInstance().StorageMaxRange()) {
        GTEST_SKIP() << "the device binds no view larger than the stream buffer";
    }
    VideoCore::Test::MapGuest(LargeAt, Bytes + 0x10000);
    GcnCorpus::Case c = ExactMath(1024);
    MoveBuffer(c, 0, 0, LargeAt + 1, static_cast<u32>(Bytes));
    PlaceProgram(c.shader);
    PlaceData(c);
    Submit(DispatchCommands(c.program, {c.program.groups}));
    EXPECT_EQ(rasterizer->UnalignedCopyCount(), 0u);
    const vk::DescriptorBufferInfo bound = rasterizer->BufferInfos()[0];
    EXPECT_NE(bound.buffer, rasterizer->GetBufferCache().GetStreamBuffer().Handle());
    EXPECT_GE(bound.range, Bytes);
}

TEST_F(RasterizerDispatch, PartlyMappedBufferBindsItsMappedPart) {
    GcnCorpus::Case c = ExactMath();
    // The input's 2 KiB end 1 KiB past the mapping.
    const VAddr in = GuestBase + GuestSize - 1024;
    MoveBuffer(c, 0, 0, in);
    c.program.buffers[0].data.resize(1024);
    PlaceProgram(c.shader);
    PlaceData(c);
    Submit(DispatchCommands(c.program, {c.program.groups}));
    EXPECT_EQ(rasterizer->BufferInfos()[0].range, 1024u);
    const std::string text = TakeLog();
    EXPECT_EQ(CountLines(text, fmt::format("Clamped size from 2048 to 1024 for stage {:#x}",
                                           c.shader.hash)),
              1u);
    // Invocations whose inputs lie in the mapped half computed their results.
    const GuestBuffer& out = c.program.buffers.at(c.output);
    const std::vector<u32> words = ReadWords(out.address, 4 * 128);
    EXPECT_TRUE(std::equal(words.begin(), words.end(), c.expected.begin()));
}

// A finished fault pass leaves its ranges collected; the end of the next submission obtains
// them even when none of its shaders used the fault buffer.
TEST_F(RasterizerDispatch, CollectedFaultsAreObtainedAtTheNextSubmission) {
    VideoCore::BufferCache& cache = rasterizer->GetBufferCache();
    const u32 shift = cache.GetSparsePageShift();
    const u64 block = (GuestBase + 0x1800000) >> shift;
    ASSERT_FALSE(cache.ResidentRanges().Contains(block));

    // A shader asked for the block: its bit in the fault buffer.
    const vk::Buffer faults = cache.GetFaultBuffer()->Handle();
    const u32 bit = 1u << (block % 32);
    scheduler->Record([faults, bit, block](vk::CommandBuffer cmdbuf) {
        cmdbuf.updateBuffer(faults, (block / 32) * 4, 4, &bit);
        const vk::MemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
            .dstAccessMask = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite};
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
    });
    // The pass, and the GPU running it: its ranges are collected, not yet obtained.
    cache.ProcessFaultBuffer();
    scheduler->Finish();
    scheduler->PopPendingOperations();
    ASSERT_FALSE(cache.ResidentRanges().Contains(block));

    GcnCorpus::Case c = ExactMath();
    EXPECT_EQ(Run(c), c.expected);
    EXPECT_TRUE(cache.ResidentRanges().Contains(block));
}

TEST_F(RasterizerDispatch, GroupsPastTheDeviceLimitRunInChunks) {
    ASSERT_EQ(instance->MaxComputeWorkGroupCount()[0], 65535u);
    constexpr u32 Groups = 70000;
    GcnCorpus::Case c = GcnCorpus::Find("divergent_loop").make(64, Groups * 64);
    MoveBuffer(c, 0, 0, GuestBase + 0x100000);
    MoveBuffer(c, 1, 4, GuestBase + 0x1400000);
    ASSERT_EQ(c.program.groups[0], Groups);
    const std::vector<u32> words = Run(c);
    ASSERT_EQ(words.size(), c.expected.size());
    // The first word that differs, if any: none.
    EXPECT_EQ(std::mismatch(words.begin(), words.end(), c.expected.begin()).first - words.begin(),
              static_cast<std::ptrdiff_t>(words.size()));
}

TEST_F(RasterizerDispatch, ChunksAreRefusedToAShaderReadingItsFlatGroupIndex) {
    // Workgroup memory past the device's moves into a buffer indexed by the flat group index.
    GcnCorpus::Case c = GcnCorpus::Find("lds_far").make(64, 256);
    MoveIntoGuestMemory(c);
    PlaceProgram(c.shader);
    PlaceData(c);
    Submit(DispatchCommands(c.program, {{70000, 1, 1}}));
    const std::string text = TakeLog();
    EXPECT_EQ(CountLines(text, "with 70000x1x1 groups dropped"), 1u) << text;
    const GuestBuffer& out = c.program.buffers.at(c.output);
    const std::vector<u32> words = ReadWords(out.address, c.expected.size());
    EXPECT_TRUE(std::ranges::all_of(words, [](u32 w) { return w == 0; }));
}

// Run by its own test entry with VARDENNE_NULL_GPU=1 (read once per process).
using RasterizerNullGpu = RasterizerDispatch;

TEST_F(RasterizerNullGpu, CommandProcessorRunsWithoutItYetMappingsArrive) {
    ASSERT_TRUE(EmulatorSettingsImpl::IsNullGPU());
    EXPECT_EQ(liverpool->GetRasterizer(), nullptr);
    EXPECT_TRUE(rasterizer->IsMapped(GuestBase, GuestSize));

    GcnCorpus::Case c = ExactMath();
    PlaceProgram(c.shader);
    PlaceData(c);
    const u64 dispatches = Ps4Stats::dispatches.load();
    Submit(DispatchCommands(c.program, {c.program.groups}), false);
    EXPECT_EQ(Ps4Stats::dispatches.load(), dispatches);
    const GuestBuffer& out = c.program.buffers.at(c.output);
    const std::vector<u32> words = ReadWords(out.address, c.expected.size());
    EXPECT_TRUE(std::ranges::all_of(words, [](u32 w) { return w == 0; }));
}

TEST(RasterizerDrawPipe, WantedFromTheSwitchOrTheProcessorCount) {
    struct Row {
        const char* value;
        u32 affinity;
        u32 hardware;
        bool wanted;
    };
    const Row rows[] = {
        {"1", 1, 1, true},       {"1x", 1, 1, true},       {"0", 64, 64, false},
        {"yes", 64, 64, false},  {"", 16, 1, true},        {"", 15, 64, false},
        {nullptr, 16, 1, true},  {nullptr, 8, 64, false},  {nullptr, 0, 16, true},
        {nullptr, 0, 15, false}, {nullptr, 0, 0, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(DrawPipeWanted(row.value, row.affinity, row.hardware), row.wanted)
            << (row.value ? row.value : "unset") << " " << row.affinity << " " << row.hardware;
    }
}

TEST_F(RasterizerDispatch, WorkgroupMemoryPastTheStreamBufferIsRefused) {
    // 97 * 512 bytes of workgroup memory per group in a buffer: 3000 groups need 142 MiB, more
    // than the 128 MiB stream buffer.
    GcnCorpus::Case c = GcnCorpus::Find("lds_far").make(64, 256);
    MoveIntoGuestMemory(c);
    PlaceProgram(c.shader);
    PlaceData(c);
    Submit(DispatchCommands(c.program, {{3000, 1, 1}}));
    const std::string text = TakeLog();
    EXPECT_EQ(CountLines(text, fmt::format("needs {} bytes of workgroup memory", 3000u * 97 * 512)),
              1u)
        << text;
    const GuestBuffer& out = c.program.buffers.at(c.output);
    const std::vector<u32> words = ReadWords(out.address, c.expected.size());
    EXPECT_TRUE(std::ranges::all_of(words, [](u32 w) { return w == 0; }));

    // The same program over its own four groups still runs.
    Submit(DispatchCommands(c.program, {c.program.groups}));
    EXPECT_EQ(ReadWords(out.address, c.expected.size()), c.expected);
}

TEST_F(RasterizerDispatch, PassDrawsAreFilteredFromTheRegisters) {
    using Mode = AmdGpu::ColorControl::OperationMode;
    using ZFormat = AmdGpu::DepthBuffer::ZFormat;
    using StencilFormat = AmdGpu::DepthBuffer::StencilFormat;
    enum class Copy { None, Depth, Stencil, DepthToItself };
    struct Row {
        Mode mode;
        AmdGpu::PrimitiveType primitive;
        Copy copy;
        bool draws;
    };
    constexpr auto Triangles = AmdGpu::PrimitiveType::TriangleList;
    const Row rows[] = {
        {Mode::Normal, Triangles, Copy::None, true},
        {Mode::Decompress, Triangles, Copy::None, true},
        {Mode::DccDecompress, Triangles, Copy::None, true},
        {Mode::FmaskDecompress, Triangles, Copy::None, false},
        {Mode::Resolve, Triangles, Copy::None, false},
        {Mode::EliminateFastClear, Triangles, Copy::None, false},
        {Mode::Normal, AmdGpu::PrimitiveType::None, Copy::None, false},
        {Mode::Disable, Triangles, Copy::None, true},
        {Mode::Disable, Triangles, Copy::Depth, false},
        {Mode::Disable, Triangles, Copy::Stencil, false},
        {Mode::Disable, Triangles, Copy::DepthToItself, true},
        {Mode::Normal, Triangles, Copy::Depth, true},
    };
    AmdGpu::Regs& regs = liverpool->regs;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << static_cast<u32>(row.mode) << " primitive "
                                        << static_cast<u32>(row.primitive) << " copy "
                                        << static_cast<int>(row.copy));
        regs.color_control.mode.Assign(row.mode);
        regs.primitive_type = row.primitive;
        auto& over = regs.depth_render_override;
        auto& db = regs.depth_buffer;
        over.raw = 0;
        db.z_info.format.Assign(ZFormat::Invalid);
        db.stencil_info.format.Assign(StencilFormat::Invalid);
        db.z_read_base = db.z_write_base = db.stencil_read_base = db.stencil_write_base = 0;
        if (row.copy == Copy::Depth || row.copy == Copy::DepthToItself) {
            over.force_z_dirty.Assign(1);
            over.force_z_valid.Assign(1);
            db.z_info.format.Assign(ZFormat::Z32Float);
            db.z_read_base = 0x100;
            db.z_write_base = row.copy == Copy::Depth ? 0x200 : 0x100;
        }
        if (row.copy == Copy::Stencil) {
            over.force_stencil_dirty.Assign(1);
            over.force_stencil_valid.Assign(1);
            db.stencil_info.format.Assign(StencilFormat::Stencil8);
            db.stencil_read_base = 0x300;
            db.stencil_write_base = 0x400;
        }
        EXPECT_EQ(rasterizer->FilterDrawPasses(), row.draws);
    }
    regs.color_control.mode.Assign(Mode::Normal);
    regs.depth_render_override.raw = 0;
}

TEST_F(RasterizerDispatch, UnalignedWarningsAreCountedAtPowersOfTwoPerKey) {
    std::vector<u64> answers;
    for (int i = 0; i < 9; ++i) {
        answers.push_back(rasterizer->CountUnalignedWarning(0xABCD, 2));
    }
    EXPECT_EQ(answers, (std::vector<u64>{1, 2, 0, 4, 0, 0, 0, 8, 0}));
    EXPECT_EQ(rasterizer->CountUnalignedWarning(0xABCD, 1), 1u);
    EXPECT_EQ(rasterizer->CountUnalignedWarning(0xABCE, 2), 1u);
}

} // namespace
} // namespace Vulkan::Testing
