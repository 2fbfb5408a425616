// The copy-list shader carried out on the host instead of dispatched: a GCN program that really
// performs the copies runs once under the recognised hash (replaced) and once under another hash
// (dispatched), through the command processor and the real rasterizer on the software device
// with validation on; both must leave guest memory equal to a plain C++ reference. The list
// building and grouping rules are checked on their own.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_fixture.h"
#include "gcn_runner.h"
#include "toggle/toggle.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"

#include "copy_list_words.h"

namespace Vulkan::Testing {
namespace shader_hle_test {
namespace {

using ShaderHle::Copy;

constexpr u64 CopyShader = 0xfefebf9f;
constexpr u64 OtherShader = 0xfefebf00;
constexpr VAddr ControlAt = GuestBase + 0x400000;
constexpr VAddr SourceAt = GuestBase + 0x500000;
constexpr VAddr DestinationAt = GuestBase + 0x600000;
constexpr u32 Words = 0x10000; // 256 KiB per buffer

struct Record {
    u32 dst_idx;
    u32 src_idx;
    u32 end;
};

std::vector<u32> SourceWords() {
    std::vector<u32> words(Words);
    for (u32 i = 0; i < Words; ++i) {
        words[i] = i * 0x9E3779B9u + 1;
    }
    return words;
}

// What the copies leave in the destination, all reads before any write (4-byte elements).
std::vector<u32> Reference(const std::vector<u32>& src, std::vector<u32> dst,
                           const std::vector<Record>& records) {
    const std::vector<u32> before = src;
    for (const Record& r : records) {
        for (u64 i = 0; i <= r.end; ++i) {
            if (r.src_idx + i < Words && r.dst_idx + i < Words) {
                dst[r.dst_idx + i] = before[r.src_idx + i];
            }
        }
    }
    return dst;
}

// The first few words where two results differ (empty when equal).
std::string Differences(const std::vector<u32>& got, const std::vector<u32>& expected) {
    std::string text;
    int shown = 0;
    for (std::size_t i = 0; i < std::max(got.size(), expected.size()) && shown < 4; ++i) {
        const u32 g = i < got.size() ? got[i] : 0xDEADDEAD;
        const u32 e = i < expected.size() ? expected[i] : 0xDEADDEAD;
        if (g != e) {
            text += fmt::format("word {:#x}: {:#x}, expected {:#x}; ", i, g, e);
            ++shown;
        }
    }
    return text;
}

class ShaderHleCopy : public RasterizerDispatch {
protected:
    // Puts the records, a fresh source and a zeroed destination in guest memory and runs the
    // copy program under `hash` with `dim_x` groups; returns the destination's words.
    std::vector<u32> RunCopies(u64 hash, const std::vector<Record>& records, u32 dim_x,
                               u32 control_records, u32 control_stride = 12,
                               VAddr dst_at = DestinationAt) {
        std::vector<u8> control(std::max<std::size_t>(records.size(), 1) * control_stride, 0);
        for (std::size_t i = 0; i < records.size(); ++i) {
            std::memcpy(control.data() + i * control_stride, &records[i], sizeof(Record));
        }
        WriteBytes(ControlAt, control.data(), control.size());
        const std::vector<u32> src = SourceWords();
        WriteBytes(SourceAt, src.data(), src.size() * 4);
        if (dst_at != SourceAt) {
            const std::vector<u32> zero(Words, 0);
            WriteBytes(dst_at, zero.data(), zero.size() * 4);
        }
        PlaceProgram({std::vector<u32>(std::begin(copy_list_words), std::end(copy_list_words)),
                      hash});

        GcnRun::ComputeProgram program;
        program.num_user_data = 12;
        GcnRun::PutSharp(program.user_data, 0,
                         GcnRun::UintBuffer(ControlAt, control_stride, control_records));
        GcnRun::PutSharp(program.user_data, 4, GcnRun::UintBuffer(SourceAt, 4, Words));
        GcnRun::PutSharp(program.user_data, 8, GcnRun::UintBuffer(dst_at, 4, Words));
        Submit(DispatchCommands(program, {{dim_x, 1, 1}}));
        return ReadWords(dst_at, Words);
    }
};

// Replaced and dispatched runs agree with the reference, word for word, for lists that take the
// transfer path (under 8 copies), the multi-copy program (8 and more) and several groups.
TEST_F(ShaderHleCopy, ReplacedAndDispatchedCopiesAgree) {
    struct Row {
        const char* name;
        std::vector<Record> records;
    };
    // No two destinations overlap: the guest program's groups run in no set order.
    std::vector<Record> seven, eight, many;
    for (u32 i = 0; i < 7; ++i) {
        seven.push_back({0x100 + i * 40, 0x2000 + i * 33, i * 5 + 3});
    }
    for (u32 i = 0; i < 8; ++i) {
        eight.push_back({0x100 + i * 300, 0x2000 + i * 150, i * 17 + 100});
    }
    for (u32 i = 0; i < 40; ++i) {
        many.push_back({0x40 + i * 70, (i * 97) % 0x3000, i % 66}); // one group
    }
    const Row rows[] = {
        {"7 aligned copies", seven},
        {"8 aligned copies", eight},
        {"40 copies, one of them a single element", many},
        // 65537 bytes and more apart on both sides: two groups.
        {"far apart", {{0, 0, 15}, {0x8000, 0x4001, 15}}},
    };
    const std::vector<u32> zero(Words, 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const u32 n = static_cast<u32>(row.records.size());
        const std::vector<u32> expected = Reference(SourceWords(), zero, row.records);
        EXPECT_EQ(Differences(RunCopies(CopyShader, row.records, n, n), expected), "");
        EXPECT_EQ(Differences(RunCopies(OtherShader, row.records, n, n), expected), "");
    }
    // A destination 2 bytes past a dword boundary: on the host the copies are not dword aligned
    // and go to transfers.
    EXPECT_EQ(Differences(RunCopies(CopyShader, eight, 8, 8, 12, DestinationAt + 2),
                          Reference(SourceWords(), zero, eight)),
              "");
    // The multi-copy program turned off: the same 8 copies as transfers.
    runtime_disabled_optimizations.store(Ps4Toggle::MultiCopyShader);
    EXPECT_EQ(Differences(RunCopies(CopyShader, eight, 8, 8), Reference(SourceWords(), zero, eight)), "");
}

// No groups: nothing copied, nothing dispatched. Records past the control buffer's own count are
// not read, even with more groups asked for.
TEST_F(ShaderHleCopy, CopiesOnlyTheControlBuffersRecords) {
    const std::vector<Record> records{{0, 0, 63}, {64, 64, 63}, {128, 128, 63}, {192, 192, 63}};
    const std::vector<u32> zero(Words, 0);
    EXPECT_EQ(Differences(RunCopies(CopyShader, records, 0, 4), zero), "");
    const std::vector<Record> first_two(records.begin(), records.begin() + 2);
    EXPECT_EQ(Differences(RunCopies(CopyShader, records, 4, 2), Reference(SourceWords(), zero, first_two)), "");
}

// A control stride other than 12 is left to the guest program, which copies by its own stride.
TEST_F(ShaderHleCopy, OtherControlStrideIsDispatched) {
    const std::vector<Record> records{{10, 20, 30}, {500, 600, 70}};
    const std::vector<u32> expected = Reference(SourceWords(), std::vector<u32>(Words, 0), records);
    EXPECT_EQ(Differences(RunCopies(CopyShader, records, 2, 2, 16), expected), "");
}

// Source and destination in the same buffer with overlapping ranges: every copy reads what the
// source held before the dispatch, through staging, with the validation layer silent.
TEST_F(ShaderHleCopy, OverlappingCopiesGoThroughStaging) {
    std::vector<Record> records;
    for (u32 i = 0; i < 9; ++i) {
        records.push_back({0x100 + i * 16 + 8, 0x100 + i * 16, 15});
    }
    const std::vector<u32> src = SourceWords();
    const std::vector<u32> expected = Reference(src, src, records);
    EXPECT_EQ(Differences(RunCopies(CopyShader, records, 9, 9, 12, SourceAt), expected), "");
    const std::vector<Record> one{{0x1004, 0x1000, 99}};
    EXPECT_EQ(Differences(RunCopies(CopyShader, one, 1, 1, 12, SourceAt), Reference(src, src, one)), "");
}

// Offsets and sizes in 64 bits, cut to both buffers' mapped extents; empty copies dropped.
TEST(ShaderHleCopyList, CopiesAreCutToBothExtents) {
    struct Row {
        const char* name;
        std::vector<u32> records;
        u64 stride, src_extent, dst_extent;
        std::vector<Copy> expected;
    };
    const Row rows[] = {
        {"plain", {3, 5, 1}, 4, 100, 100, {{20, 12, 8}}},
        {"end of all ones", {0, 0, 0xFFFFFFFF}, 4, 64, 32, {{0, 0, 32}}},
        // 0x40000000 * 8 wraps to 0 in 32 bits; in 64 it is far past the extent.
        {"index past the extent", {0x40000000, 0, 0, 0, 0x40000000, 0}, 8, 1 << 20, 1 << 20, {}},
        {"cut by the source", {0, 90, 9}, 4, 400, 1000, {{360, 0, 40}}},
        {"cut by the destination", {95, 0, 9}, 4, 1000, 400, {{0, 380, 20}}},
        {"zero stride", {1, 2, 3}, 0, 100, 100, {}},
        {"trailing partial record", {1, 2, 0, 7}, 4, 100, 100, {{8, 4, 4}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<Copy> got =
            ShaderHle::BuildCopies(row.records, row.stride, row.src_extent, row.dst_extent);
        ASSERT_EQ(got.size(), row.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].src, row.expected[i].src);
            EXPECT_EQ(got[i].dst, row.expected[i].dst);
            EXPECT_EQ(got[i].size, row.expected[i].size);
        }
    }
}

TEST(ShaderHleCopyList, GroupsStayWithinTheMergeDistanceOnBothSides) {
    const std::vector<Copy> copies{
        {0, 0, 16}, {100, 4000, 16}, {65520, 16, 16}, // fits: source span 65536
        {65537 + 65520, 32, 16},                       // source too far: new group
        {65537 + 65520, 70000, 16},                    // destination too far: new group
        {0, 0, 100000},                                // larger than the bound: alone
        {100000, 100000, 4}};
    EXPECT_EQ(ShaderHle::GroupCopies(copies, 65536), (std::vector<std::size_t>{3, 4, 5, 6, 7}));
    EXPECT_EQ(ShaderHle::GroupCopies(copies, 0), (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(ShaderHle::GroupCopies(copies, ~u64{0}), (std::vector<std::size_t>{7}));
    EXPECT_TRUE(ShaderHle::GroupCopies({}, 65536).empty());
}

} // namespace
} // namespace shader_hle_test
} // namespace Vulkan::Testing
