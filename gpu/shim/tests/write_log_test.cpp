// The guest-write log in the mode the process started with (the test runs once per mode): what is
// recorded, the pattern hits, the ring's wrap, and the dump against a synthetic fault.
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault/fault.h"
#include "shim/ps4_write_log.h"

namespace write_log_test {
namespace {

using Ps4WriteLog::Source;
namespace Detail = Ps4WriteLog::Detail;

std::string fmt_hex(u64 value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%#llx", static_cast<unsigned long long>(value));
    return text;
}

int StartMode() {
    const char* value = std::getenv("VARDENNE_WRITE_LOG");
    return value != nullptr ? std::atoi(value) : 0;
}

TEST(WriteLog, NoteAndNoteIntentFollowTheMode) {
    EXPECT_EQ(Ps4WriteLog::Mode(), StartMode());
    EXPECT_EQ(Ps4WriteLog::Enabled(), StartMode() == 1);
    const u64 value = 0x0123456789ABCDEFull;
    struct Case {
        bool intent;
        Source source;
        int mode_that_records;
    };
    for (const Case& c : {Case{false, Source::Backing, 1}, Case{false, Source::Fence, 1},
                          Case{true, Source::FenceIntent, 2}, Case{true, Source::EosIntent, 2}}) {
        const u64 before = Detail::Head();
        if (c.intent) {
            Ps4WriteLog::NoteIntent(0x2000001000, &value, 8, c.source);
        } else {
            Ps4WriteLog::Note(0x2000001000, &value, 8, c.source);
        }
        const bool recorded = StartMode() == c.mode_that_records;
        ASSERT_EQ(Detail::Head() - before, recorded ? 1u : 0u) << Ps4WriteLog::SourceName(static_cast<u32>(c.source));
        if (recorded) {
            const auto entry = Detail::At(before);
            EXPECT_EQ(entry.source, static_cast<u32>(c.source));
            EXPECT_EQ(entry.first, value);
        }
    }
}

TEST(WriteLog, EntriesHoldTheFirstBytesAndPatternWordsAreHits) {
    // A 4-byte write: its bytes in the low half, zeros above.
    const u8 four[4] = {0x11, 0x22, 0x33, 0x44};
    u64 n = Detail::Head();
    Ps4WriteLog::Record(0x2000002004, four, 4, Source::WriteData);
    auto entry = Detail::At(n);
    EXPECT_EQ(entry.address, 0x2000002004u);
    EXPECT_EQ(entry.size, 4u);
    EXPECT_EQ(entry.first, 0x44332211u);
    EXPECT_EQ(entry.source, static_cast<u32>(Source::WriteData));
    EXPECT_NE(entry.tid, 0u);

    // 16 bytes 4 past an 8-byte boundary: only the aligned word at +4 lies wholly inside it.
    struct Case {
        std::size_t offset; // of the pattern in the data
        bool hit;
    };
    for (const Case& c : {Case{4, true}, Case{0, false}, Case{8, false}}) {
        u8 data[16] = {};
        std::memcpy(data + c.offset, &Ps4WriteLog::kPattern, 8);
        const u64 hits = Detail::HitsHead();
        Ps4WriteLog::Record(0x2000003004, data, 16, Source::Backing);
        ASSERT_EQ(Detail::HitsHead() - hits, c.hit ? 1u : 0u) << c.offset;
        if (c.hit) {
            const auto hit = Detail::HitAt(hits);
            EXPECT_EQ(hit.address, 0x2000003008u);
            EXPECT_EQ(hit.first, Ps4WriteLog::kPattern);
            EXPECT_EQ(hit.size, 16u);
        }
    }
    // Writes above 64 bytes are not searched.
    std::vector<u8> large(72, 0);
    std::memcpy(large.data() + 8, &Ps4WriteLog::kPattern, 8);
    const u64 hits = Detail::HitsHead();
    Ps4WriteLog::Record(0x2000004000, large.data(), large.size(), Source::Backing);
    EXPECT_EQ(Detail::HitsHead(), hits);
}

// A fault record over a context with the given rax and other registers zero.
struct SyntheticFault {
    ucontext_t context{};
    FaultRecord record{};
    explicit SyntheticFault(u64 rax) {
        context.uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>(rax);
        context.uc_mcontext.gregs[REG_R15] = 0x7000;
        record.kind = FaultRecord::Kind::AccessViolation;
        record.access = FaultAccess::Write;
        record.host_context = &context;
    }
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream stream{text};
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

int CountContaining(const std::vector<std::string>& lines, const std::string& part) {
    int count = 0;
    for (const auto& line : lines) {
        count += line.find(part) != std::string::npos;
    }
    return count;
}

TEST(WriteLog, DumpAfterTheRingWrapped) {
    // rax points into this block; its words are printed.
    alignas(16) static u64 block[40];
    for (u64 i = 0; i < 40; ++i) {
        block[i] = 0xB10C000000000000ull + i;
    }
    const u64 rax = reinterpret_cast<u64>(&block[10]);
    const u64 start = Detail::Head();
    // Five writes into the block, then enough elsewhere to push them out of the ring, then one
    // more into the block that stays.
    const u64 value = 0x53;
    for (int i = 0; i < 5; ++i) {
        Ps4WriteLog::Record(rax + 8, &value, 8, Source::Fence);
    }
    const u64 filler = 0x99;
    for (u64 i = 0; i < Ps4WriteLog::kRingEntries - 1; ++i) {
        Ps4WriteLog::Record(0x3000000000 + i * 8, &filler, 8, Source::WriteData);
    }
    Ps4WriteLog::Record(rax - 16, &value, 8, Source::Backing);
    const u64 total = Detail::Head();
    ASSERT_EQ(total - start, Ps4WriteLog::kRingEntries + 5);

    SyntheticFault fault{rax};
    testing::internal::CaptureStderr();
    ps4gpu_dump_guest_writes(&fault.record);
    const auto lines = Lines(testing::internal::GetCapturedStderr());
    if (StartMode() == 0) {
        EXPECT_TRUE(lines.empty());
        return;
    }
    ASSERT_GE(lines.size(), 8u + 18u + 1u);
    EXPECT_EQ(lines[0], "Write log: rax=" + fmt_hex(rax));
    EXPECT_EQ(lines[7], "Write log: r15=0x7000");
    EXPECT_EQ(CountContaining(lines, "] = 0xb10c"), 18);
    EXPECT_EQ(CountContaining(lines, "= 0xb10c000000000004"), 1); // rax - 48
    EXPECT_EQ(CountContaining(lines, "= 0xb10c000000000015"), 1); // rax + 88
    // Only the newest 2^20 writes are seen: the last block write, not the first five.
    EXPECT_EQ(CountContaining(lines, "Write log: in block backing "), 1);
    EXPECT_EQ(CountContaining(lines, "Write log: in block fence "), 0);
    EXPECT_EQ(CountContaining(lines, "Write log: value 0x53 backing "), 1);
    EXPECT_EQ(lines.back(), "Write log: " + std::to_string(total) + " writes logged");
}

TEST(WriteLog, DumpReadsNoUnreadableWord) {
    if (StartMode() == 0) {
        GTEST_SKIP() << "the log is off";
    }
    // Nothing is mapped at 0x10: every word of the block prints as unreadable.
    SyntheticFault fault{0x10};
    testing::internal::CaptureStderr();
    ps4gpu_dump_guest_writes(&fault.record);
    const auto lines = Lines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(CountContaining(lines, "] = unreadable"), 18);
    EXPECT_EQ(lines.front(), "Write log: rax=0x10");
}

} // namespace
} // namespace write_log_test
