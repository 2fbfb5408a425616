// The LRU list, the two-level page table and the slot vector with stable addresses.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/least_recently_used_cache.h"
#include "common/multi_level_page_table.h"
#include "common/stable_slot_vector.h"

namespace cache_containers_test {
namespace {

using Lru = Common::LeastRecentlyUsedCache<int, unsigned long long>;

// Collects the objects in the order of the walk, so the comparisons check the order as well as the
// content.
std::vector<int> Below(Lru& lru, unsigned long long tick) {
    std::vector<int> seen;
    lru.ForEachItemBelow(tick, [&](int obj) { seen.push_back(obj); });
    return seen;
}

TEST(LeastRecentlyUsedCache, Operations) {
    // The steps build on each other: each one works on the list that the one before it left, with
    // the ids stored by the first step, so they cannot be reordered.
    struct Step {
        const char* name;
        void (*run)(Lru& lru, std::vector<Lru::Id>& ids);
        // The cut is inclusive: with ticks 0 to 3 in the list, a cut of 1 gives the items 0 and 1.
        unsigned long long below;
        std::vector<int> expected;
    };
    const std::vector<Step> steps{
        {"inserted oldest first",
         [](Lru& lru, auto& ids) {
             for (int obj = 0; obj < 4; ++obj) {
                 ids.push_back(lru.Insert(obj, obj));
             }
         },
         ~0ull >> 1, {0, 1, 2, 3}},
        {"the walk stops at the first later tick", [](Lru&, auto&) {}, 1, {0, 1}},
        {"a touch with a later tick moves the item to the end",
         [](Lru& lru, auto& ids) { lru.Touch(ids[0], 10); }, 100, {1, 2, 3, 0}},
        {"a touch with an earlier or equal tick changes nothing",
         [](Lru& lru, auto& ids) {
             // Item 1 already has tick 1 and item 2 has tick 2, so these are the equal and the
             // earlier case.
             lru.Touch(ids[1], 1);
             lru.Touch(ids[2], 0);
         },
         100, {1, 2, 3, 0}},
        {"freeing the first, a middle and the last item",
         [](Lru& lru, auto& ids) {
             // The order here is 1, 2, 3, 0, so these calls take out the first item, then a middle
             // one, then the last.
             lru.Free(ids[1]);
             lru.Free(ids[3]);
             lru.Free(ids[0]);
         },
         100, {2}},
        {"freed ids come back oldest first, appended at the end",
         [](Lru& lru, auto& ids) {
             // The slots were freed in the order 1, 3, 0, so the first two inserts get 1 and 3
             // back.
             EXPECT_EQ(lru.Insert(7, 20), ids[1]);
             EXPECT_EQ(lru.Insert(8, 21), ids[3]);
         },
         100, {2, 7, 8}},
    };
    Lru lru;
    std::vector<Lru::Id> ids;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.run(lru, ids);
        EXPECT_EQ(Below(lru, step.below), step.expected);
    }
    // The action may free the item it is given.
    lru.ForEachItemBelow(100, [&](int obj) {
        // Object 7 sits in the slot of ids[1]. The walk must still reach the items after it once
        // it is freed.
        if (obj == 7) {
            lru.Free(ids[1]);
        }
    });
    EXPECT_EQ(Below(lru, 100), (std::vector<int>{2, 8}));
    // Ticks compare as signed numbers: an all-ones cut reaches nothing.
    EXPECT_TRUE(Below(lru, ~0ull).empty());
}

// 40 address bits less 20 page bits leave 2^20 pages. 10 of those 20 bits pick the block, so a
// block holds 1024 pages: page 1023 shares the block of page 5, and page 1024 starts the next.
struct Traits {
    using Entry = std::vector<int>;
    static constexpr unsigned long long AddressSpaceBits = 40;
    static constexpr unsigned long long FirstLevelBits = 10;
    static constexpr unsigned long long PageBits = 20;
};

TEST(MultiLevelPageTable, BlocksAppearOnWriteOnly) {
    Common::MultiLevelPageTable<Traits> table;
    EXPECT_EQ(table.find(5), nullptr);
    table[5].push_back(1);
    ASSERT_NE(table.find(5), nullptr);
    EXPECT_EQ(*table.find(5), std::vector<int>{1});
    // The same block holds its other pages, empty; another block is still missing.
    ASSERT_NE(table.find(1023), nullptr);
    EXPECT_TRUE(table.find(1023)->empty());
    EXPECT_EQ(table.find(1024), nullptr);
    // The highest page number, 1048575, is the last entry of the last block.
    const unsigned long long last = (1ull << 20) - 1;
    table[last].push_back(2);
    EXPECT_EQ(*table.find(last), std::vector<int>{2});
}

TEST(StableSlotVector, ObjectsStayWhereTheyAreWhileItGrows) {
    Common::StableSlotVector<std::string> slots{2};
    const Common::SlotId first = slots.insert("first");
    // The address is taken before 3000 more inserts; a container that moved its elements as it
    // grew would leave it dangling.
    const std::string* address = &slots[first];
    std::vector<Common::SlotId> more;
    for (int i = 0; i < 3000; ++i) {
        more.push_back(slots.insert(std::to_string(i)));
    }
    EXPECT_EQ(&slots[first], address);
    EXPECT_EQ(*address, "first");
    EXPECT_EQ(slots[more[2999]], "2999");
    // The most recently freed slot is handed out first.
    slots.erase(more[10]);
    // Slot 10 is freed before slot 20, so the next insert takes 20 and the one after it takes 10.
    slots.erase(more[20]);
    EXPECT_FALSE(slots.is_live(more[20]));
    EXPECT_EQ(slots.insert("again").index, more[20].index);
    EXPECT_EQ(slots.insert("and again").index, more[10].index);
}

} // namespace
} // namespace cache_containers_test
