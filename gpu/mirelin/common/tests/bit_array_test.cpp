// Run queries of the bit array against a plain per-bit model.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/bit_array.h"

namespace bit_array_test {
namespace {

using Bits = Common::BitArray<1024>;
using Range = Bits::Range;

// Walks up one bit at a time and returns the run as a half-open pair. A start inside a run cuts
// it: with bits 5 to 9 set, a start of 7 gives {7, 10}. No set bit at or after the start, or a
// start past the end, gives {1024, 1024}.
Range ModelFirstFrom(const std::vector<bool>& bits, size_t from) {
    size_t i = from;
    while (i < bits.size() && !bits[i]) {
        ++i;
    }
    if (i >= bits.size()) {
        return {1024, 1024};
    }
    size_t end = i;
    while (end < bits.size() && bits[end]) {
        ++end;
    }
    return {i, end};
}

// Walks down from the top, so end is one past the highest set bit. An empty set gives {0, 0} here,
// not the {1024, 1024} of the upward search.
Range ModelLast(const std::vector<bool>& bits) {
    size_t end = bits.size();
    while (end > 0 && !bits[end - 1]) {
        --end;
    }
    if (end == 0) {
        return {0, 0};
    }
    size_t start = end;
    while (start > 0 && bits[start - 1]) {
        --start;
    }
    return {start, end};
}

TEST(BitArray, RunQueriesMatchAPerBitModel) {
    // The fixed seed makes the same rounds come up on each run, so a failing round can be
    // repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 400; ++round) {
        Bits bits;
        std::vector<bool> model(1024, false);
        // Runs of random lengths, some crossing words and touching either end.
        const int runs = static_cast<int>(random() % 12);
        for (int r = 0; r < runs; ++r) {
            // Every seventh round pins its first run to bit 0, an edge that a random start would
            // seldom hit.
            const size_t start = round % 7 == 0 && r == 0 ? 0 : random() % 1024;
            const size_t length = 1 + random() % (round % 3 == 0 ? 300 : 70);
            const size_t end = std::min<size_t>(1024, start + length);
            if (random() % 4 == 0) {
                bits.UnsetRange(start, end);
            } else {
                bits.SetRange(start, end);
            }
            for (size_t i = start; i < end; ++i) {
                model[i] = bits.Get(i);
            }
        }
        if (round % 5 == 0) {
            // This run ends exactly at 1024, so the searches must stop at the end of the set and
            // not at a clear bit.
            bits.SetRange(1000, 1024);
            for (size_t i = 1000; i < 1024; ++i) {
                model[i] = true;
            }
        }
        for (size_t i = 0; i < 1024; ++i) {
            ASSERT_EQ(bits.Get(i), model[i]) << i;
        }
        EXPECT_EQ(bits.FirstRange(), ModelFirstFrom(model, 0));
        EXPECT_EQ(bits.LastRange(), ModelLast(model)) << round;
        // The start may go past 1024, where the answer must still be {1024, 1024}.
        for (size_t from = 0; from <= 1030; from += 1 + random() % 9) {
            EXPECT_EQ(bits.FirstRangeFrom(from), ModelFirstFrom(model, from)) << from;
        }
        // The run iterator visits every run once, lowest first.
        std::vector<Range> visited;
        for (const Range run : bits) {
            visited.push_back(run);
        }
        std::vector<Range> expected;
        // The next search begins at the end of the last run, which is a clear bit or 1024, so no
        // run is found twice.
        for (Range run = ModelFirstFrom(model, 0); run.first < 1024;
             run = ModelFirstFrom(model, run.second)) {
            expected.push_back(run);
        }
        EXPECT_EQ(visited, expected);
        size_t count = 0;
        for (const bool bit : model) {
            count += bit;
        }
        EXPECT_EQ(bits.Count(), count);
        EXPECT_EQ(bits.Any(), count != 0);
    }
}

TEST(BitArray, EdgesOfTheSet) {
    Bits bits;
    EXPECT_EQ(bits.FirstRange(), (Range{1024, 1024}));
    EXPECT_EQ(bits.LastRange(), (Range{0, 0}));
    bits.Fill();
    EXPECT_EQ(bits.FirstRange(), (Range{0, 1024}));
    EXPECT_EQ(bits.LastRange(), (Range{0, 1024}));
    EXPECT_EQ(bits.FirstRangeFrom(1024), (Range{1024, 1024}));
    EXPECT_EQ(bits.FirstRangeFrom(700), (Range{700, 1024}));
    EXPECT_EQ(~bits, Bits{});
    // The span holds bits 63 to 128: it begins one bit below a multiple of 64 and ends just above
    // another.
    const Bits span = Bits::Span(63, 129);
    EXPECT_EQ(span.FirstRange(), (Range{63, 129}));
    // Ends are exclusive: bit 128 belongs to the span and 129 does not.
    EXPECT_TRUE(span.AnyIn(128, 200));
    EXPECT_FALSE(span.AnyIn(129, 1024));
    EXPECT_FALSE(span.AnyInRelaxed(0, 63));
    EXPECT_EQ((span & Bits::Span(100, 200)).FirstRange(), (Range{100, 129}));
    EXPECT_EQ((span ^ Bits::Span(63, 64)).FirstRange(), (Range{64, 129}));
}

} // namespace
} // namespace bit_array_test
