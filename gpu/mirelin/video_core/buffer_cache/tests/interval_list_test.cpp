// Interval lists and range sets against per-unit models.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/interval_list.h"
#include "video_core/buffer_cache/range_set.h"

namespace VideoCore {
namespace interval_list_test {
namespace {

// Checks two containers by applying the same changes to a plain array with one element per block
// or byte, then comparing contents and queries after each random step. A fixed table first settles
// how plain intervals merge. Random adds and splices then run on entries that carry a memory and
// an offset, and random adds and subtracts run on the range set. The generators have constant
// seeds, so a failing step comes up again on the next run.
TEST(IntervalList, OverlappingAndTouchingIntervalsMerge) {
    struct Case {
        Interval added;
        std::vector<Interval> result;
    };
    // All cases start from [0, 10) and [20, 30). Ends are exclusive, so {10, 20} meets both
    // neighbours and leaves one interval, while {12, 18} keeps a gap of two on either side and
    // stays separate.
    const Case cases[] = {
        {{5, 25}, {{0, 30}}},
        {{10, 20}, {{0, 30}}},             // touches both neighbours
        {{12, 18}, {{0, 10}, {12, 18}, {20, 30}}},
        {{30, 40}, {{0, 10}, {20, 40}}},   // touches the end
        {{0, 0}, {{0, 10}, {20, 30}}},     // empty: nothing changes
        {{21, 22}, {{0, 10}, {20, 30}}},   // inside one
        {{0, 100}, {{0, 100}}},
    };
    for (const Case& c : cases) {
        IntervalList<Interval> list;
        list.Add({0, 10});
        list.Add({20, 30});
        list.Add(c.added);
        EXPECT_EQ(std::vector<Interval>(list.begin(), list.end()), c.result)
            << c.added.start << "-" << c.added.end;
    }
}

// A backing: blocks [start, end) live in `memory` from byte `offset` on, blocks of 1 << kShift.
constexpr u64 kShift = 4;
// An interval with a payload: two neighbours may become one entry only if no block changes the
// byte it maps to.
struct Backing {
    u64 start;
    u64 end;
    u32 memory;
    u64 offset;

    // Asked of the left neighbour about the right one. {0, 2, 1, 0x40} merges with {2, 5, 1,
    // 0x60}, because two blocks of 16 bytes advance the offset by 0x20.
    bool CanMergeWith(const Backing& next) const {
        return end == next.start && memory == next.memory &&
               next.offset == offset + ((end - start) << kShift);
    }
    // The offset moves with the new start: cutting {10, 20, 1, 0x100} to [13, 15) gives 0x100 + 3
    // * 16 = 0x130. The bounds are not checked, so the window has to lie inside the interval.
    Backing SubRange(u64 sub_start, u64 sub_end) const {
        return {sub_start, sub_end, memory, offset + ((sub_start - start) << kShift)};
    }
};

TEST(IntervalList, BackingsKeepTheirOffsetsAgainstABlockModel) {
    constexpr u64 kBlocks = 300;
    struct Cell {
        u32 memory = 0; // 0: none
        u64 offset = 0;
    };
    std::mt19937 random(11);
    for (int round = 0; round < 20; ++round) {
        IntervalList<Backing> list;
        std::vector<Cell> model(kBlocks);
        for (int step = 0; step < 300; ++step) {
            const u64 start = random() % kBlocks;
            // The length can be 0, which gives an empty interval, and an interval near the end is
            // cut at block 300.
            const u64 end = std::min<u64>(kBlocks, start + random() % 40);
            const u32 memory = 1 + random() % 3;
            // Often continue a neighbour's memory so that merges happen.
            u64 offset = (random() % 64) << kShift;
            // The left block has to hold the same memory, or continuing its offset would not make
            // the two mergeable.
            if (start > 0 && model[start - 1].memory == memory && random() % 2 == 0) {
                offset = model[start - 1].offset + (u64{1} << kShift);
            }
            // An empty range goes to Add instead, where the model loop writes nothing, so the list
            // must stay as it was.
            if (random() % 5 == 0 && start < end) {
                list.Splice(start, end);
                for (u64 b = start; b < end; ++b) {
                    model[b] = {};
                }
            } else {
                // A later add wins over whatever it overlaps, as the model simply overwrites its
                // cells.
                list.Add({start, end, memory, offset});
                for (u64 b = start; b < end; ++b) {
                    model[b] = {memory, offset + ((b - start) << kShift)};
                }
            }
            // Sorted, disjoint, non-empty, and no neighbour pair left that could merge.
            for (size_t i = 0; i < list.Size(); ++i) {
                ASSERT_LT(list[i].start, list[i].end);
                if (i + 1 < list.Size()) {
                    // Touching entries are allowed here as long as the next check finds a break in
                    // memory or offset between them.
                    ASSERT_LE(list[i].end, list[i + 1].start);
                    ASSERT_FALSE(list[i].CanMergeWith(list[i + 1])) << "unmerged at " << i;
                }
            }
            for (u64 b = 0; b < kBlocks; ++b) {
                const auto it = list.Find(b);
                if (model[b].memory == 0) {
                    ASSERT_EQ(it, list.end()) << "block " << b;
                    continue;
                }
                ASSERT_NE(it, list.end()) << "block " << b;
                EXPECT_EQ(it->memory, model[b].memory) << b;
                // Computed from the entry's own start, so a split or merge that moves the start
                // without adjusting the offset fails here.
                EXPECT_EQ(it->offset + ((b - it->start) << kShift), model[b].offset) << b;
            }
            // Gaps and pieces of a random window tile it exactly.
            const u64 qs = random() % kBlocks;
            const u64 qe = std::min<u64>(kBlocks, qs + random() % 80);
            // A piece counts 1 and a gap 100, so a block visited twice shows up as 2, 101 or 200.
            // Blocks outside the window must stay 0, which requires both walks to clip to it.
            std::vector<int> cover(kBlocks, 0);
            list.ForEachInRange(qs, qe, [&](const Backing& piece) {
                for (u64 b = piece.start; b < piece.end; ++b) {
                    cover[b] += 1;
                    EXPECT_EQ(piece.offset + ((b - piece.start) << kShift), model[b].offset);
                }
            });
            list.ForEachGap(qs, qe, [&](u64 s, u64 e) {
                for (u64 b = s; b < e; ++b) {
                    cover[b] += 100;
                }
            });
            for (u64 b = 0; b < kBlocks; ++b) {
                const int expected = (b < qs || b >= qe) ? 0 : (model[b].memory != 0 ? 1 : 100);
                ASSERT_EQ(cover[b], expected) << b;
            }
            // An empty window overlaps nothing, even when it lies in the middle of an entry.
            EXPECT_EQ(list.Overlaps(qs, qe), qs < qe && [&] {
                for (u64 b = qs; b < qe; ++b) {
                    if (model[b].memory != 0) {
                        return true;
                    }
                }
                return false;
            }());
        }
    }
}

TEST(RangeSet, MatchesAByteMap) {
    constexpr u64 kBytes = 4096;
    std::mt19937 random(5);
    RangeSet set;
    std::vector<bool> model(kBytes, false);
    for (int step = 0; step < 4000; ++step) {
        const u64 address = random() % kBytes;
        // Cut so that the range ends within the map; a size of 0 is possible and must change
        // nothing.
        const u64 size = std::min<u64>(kBytes - address, random() % 200);
        const bool add = random() % 3 != 0;
        if (add) {
            set.Add(address, size);
        } else {
            set.Subtract(address, size);
        }
        for (u64 b = address; b < address + size; ++b) {
            model[b] = add;
        }
        // Maximal ranges: neighbours never touch.
        u64 previous_end = ~u64{0};
        size_t ranges = 0;
        // The previous end starts at a value no range inside the map can begin with, so the first
        // range passes the touching check.
        set.ForEach([&](u64 s, u64 e) {
            // A failed ASSERT returns from this callback only; the walk itself goes on.
            ASSERT_LT(s, e);
            ASSERT_NE(s, previous_end) << "touching ranges not merged";
            for (u64 b = s; b < e; ++b) {
                ASSERT_TRUE(model[b]) << b;
            }
            previous_end = e;
            ++ranges;
        });
        EXPECT_EQ(set.Size(), ranges);
        // Queries over a random window.
        const u64 qa = random() % kBytes;
        const u64 qs = std::min<u64>(kBytes - qa, random() % 300);
        // These starting values fix the answers for an empty window: it is contained in any set
        // and intersects none.
        bool all = true;
        bool any = false;
        for (u64 b = qa; b < qa + qs; ++b) {
            all = all && model[b];
            any = any || model[b];
        }
        EXPECT_EQ(set.Contains(qa, qs), all);
        EXPECT_EQ(set.Intersects(qa, qs), any);
        std::vector<int> cover(kBytes, 0);
        set.ForEachInRange(qa, qs, [&](u64 s, u64 e) {
            for (u64 b = s; b < e; ++b) {
                cover[b] += 1;
            }
        });
        set.ForEachNotInRange(qa, qs, [&](u64 s, u64 e) {
            for (u64 b = s; b < e; ++b) {
                cover[b] += 100;
            }
        });
        // As with the blocks above, 1 and 100 separate present from absent bytes and reveal double
        // visits.
        for (u64 b = 0; b < kBytes; ++b) {
            const int expected = (b < qa || b >= qa + qs) ? 0 : (model[b] ? 1 : 100);
            ASSERT_EQ(cover[b], expected) << b;
        }
    }
}

} // namespace
} // namespace interval_list_test
} // namespace VideoCore
