/*
 * Checks two containers that hand out storage for objects: a slot vector addressed by index and a
 * chunked pool addressed by pointer. The slot tests follow indices through insert, erase, reuse
 * and growth, and run misuse in child processes that have to exit. The pool tests fill chunks,
 * release them and look at the chunk count and capacity left behind. Lifetimes are measured
 * through static counters, so a fixture clears them before each test that reads them.
 */
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/object_pool.h"
#include "common/slot_vector.h"

namespace slot_pool_test {
namespace {

using Common::ObjectPool;
using Common::SlotId;
using Common::SlotVector;

// Counts constructions and destructions of live objects.
struct Tracked {
    static inline int live = 0;
    // Also counts moved-from shells, so once elements have been relocated it exceeds the number of
    // objects inserted.
    static inline int destroyed = 0;

    explicit Tracked(int v) : value{std::make_unique<int>(v)} {
        ++live;
    }
    // A move adds one to live and the later destruction of the source takes it away again, so the
    // balance holds across a relocation. The source is left with a null value.
    Tracked(Tracked&& other) noexcept : value{std::move(other.value)} {
        ++live;
    }
    ~Tracked() {
        --live;
        ++destroyed;
    }

    std::unique_ptr<int> value;
};

class Counting : public ::testing::Test {
protected:
    void SetUp() override {
        Tracked::live = 0;
        Tracked::destroyed = 0;
    }
};

TEST(SlotId, DefaultIsInvalid) {
    EXPECT_FALSE(SlotId{});
    EXPECT_EQ(SlotId{}.index, SlotId::INVALID_INDEX);
    EXPECT_TRUE(SlotId{0});
    EXPECT_EQ(SlotVector<int>{}.capacity(), SlotVector<int>::InitialCapacity);
}

TEST(SlotVector, EmptyVectorGrowsByDoublingFromOne) {
    SlotVector<int> slots{0};
    // Capacity changes only when an insert finds no free slot: 0 to 1, 1 to 2, 2 to 4, then 13
    // still fits and 14 forces 8.
    const struct {
        int value;
        u32 index;
        std::size_t capacity;
    } steps[] = {{10, 0, 1}, {11, 1, 2}, {12, 2, 4}, {13, 3, 4}, {14, 4, 8}};
    std::vector<SlotId> ids;
    for (const auto& step : steps) {
        ids.push_back(slots.insert(step.value));
        EXPECT_EQ(ids.back().index, step.index);
        EXPECT_EQ(slots.capacity(), step.capacity);
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(slots[ids[i]], steps[i].value);
    }
}

TEST(SlotVector, FreedIndicesAreReusedMostRecentFirst) {
    SlotVector<int> slots{8};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(slots.insert(i).index, static_cast<u32>(i));
    }
    slots.erase(SlotId{5});
    EXPECT_EQ(slots.insert(50).index, 5u);
    EXPECT_EQ(slots[SlotId{5}], 50);

    // Freed in the order 5, 2, so the inserts get 2 first and then 5.
    slots.erase(SlotId{5});
    slots.erase(SlotId{2});
    EXPECT_EQ(slots.insert(20).index, 2u);
    EXPECT_EQ(slots.insert(51).index, 5u);
    // Full again: the next insert doubles and hands out the lowest new index.
    EXPECT_EQ(slots.insert(8).index, 8u);
    EXPECT_EQ(slots.capacity(), 16u);
    EXPECT_EQ(slots.insert(9).index, 9u);
}

TEST_F(Counting, ObjectsSurviveGrowthAndAreDestroyedOnce) {
    {
        SlotVector<Tracked> slots{1};
        std::vector<SlotId> ids;
        for (int i = 0; i < 300; ++i) {
            ids.push_back(slots.insert(i));
        }
        // Drops indices 0, 3, up to 297, which is 100 of the 300 and leaves 200 live.
        for (int i = 0; i < 300; i += 3) {
            slots.erase(ids[i]);
            EXPECT_FALSE(slots.is_live(ids[i]));
        }
        EXPECT_EQ(Tracked::live, 200);
        slots.Reserve(4096); // moves every live object to the same index
        for (int i = 0; i < 300; ++i) {
            if (i % 3 != 0) {
                EXPECT_EQ(*slots[ids[i]].value, i);
            }
        }
        // The source must give up its elements: both vectors are destroyed at the closing brace,
        // and a second destruction of the same objects would push live below zero.
        SlotVector<Tracked> moved{std::move(slots)};
        EXPECT_EQ(*moved[ids[299]].value, 299);
        EXPECT_EQ(Tracked::live, 200);
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST(SlotVectorDeathTest, UsingAFreedSlotStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first erase is legal and only the second one stops the process. The statement runs in a
    // child, so exit code 23 and the message can be checked while the test itself goes on.
    EXPECT_EXIT(
        {
            SlotVector<int> slots{4};
            const SlotId id = slots.insert(1);
            slots.erase(id);
            slots.erase(id);
        },
        ::testing::ExitedWithCode(23), ::testing::HasSubstr("slot 0 is not in use"));
    EXPECT_EXIT(
        {
            SlotVector<int> slots{4};
            [[maybe_unused]] int& value = slots[SlotId{}];
        },
        ::testing::ExitedWithCode(23), ::testing::HasSubstr("Assertion Failed!"));
}

TEST_F(Counting, PoolThatSpilledReleasesIntoOneChunkOfTheWholeSize) {
    ObjectPool<Tracked> pool{32};
    std::vector<Tracked*> objects;
    for (int i = 0; i < 100; ++i) {
        objects.push_back(pool.Create(i));
    }
    // 32 + 32 + 32 + 4 objects need four chunks, whose sizes add up to the 128 expected after the
    // release.
    EXPECT_EQ(pool.ChunkCount(), 4u);
    EXPECT_EQ(*objects[99]->value, 99);
    EXPECT_EQ(*objects[0]->value, 0); // earlier chunks do not move when the pool grows

    // Pointers in objects dangle from here on.
    pool.ReleaseContents();
    EXPECT_EQ(Tracked::live, 0);
    EXPECT_EQ(Tracked::destroyed, 100);
    EXPECT_EQ(pool.ChunkCount(), 1u);
    EXPECT_EQ(pool.Capacity(), 128u);

    // The next round of the same size fits without a new chunk.
    for (int i = 0; i < 128; ++i) {
        EXPECT_EQ(*pool.Create(i)->value, i);
    }
    EXPECT_EQ(pool.ChunkCount(), 1u);
    // Object 129 is one too many for the merged chunk and spills into a new one.
    pool.Create(128);
    pool.ReleaseContents();
    EXPECT_EQ(pool.Capacity(), 160u); // 128 + one chunk of 32
    EXPECT_EQ(Tracked::live, 0);
}

TEST_F(Counting, PoolThatNeverFilledItsFirstChunkKeepsIt) {
    ObjectPool<Tracked> pool{32};
    Tracked* first = pool.Create(1);
    for (int i = 0; i < 9; ++i) {
        pool.Create(i);
    }
    pool.ReleaseContents();
    EXPECT_EQ(Tracked::destroyed, 10);
    EXPECT_EQ(pool.Capacity(), 32u);
    EXPECT_EQ(pool.Create(7), first); // the same memory is handed out again

    // Exactly full without a spill keeps the size too.
    ObjectPool<std::string> strings{4};
    for (int i = 0; i < 4; ++i) {
        strings.Create(100, 'x'); // long enough to allocate
    }
    strings.ReleaseContents();
    EXPECT_EQ(strings.Capacity(), 4u);
    EXPECT_EQ(strings.ChunkCount(), 1u);
}

TEST_F(Counting, PoolDestroysWhatItStillHolds) {
    {
        ObjectPool<Tracked> pool{2};
        // Five objects in chunks of two are spread over three chunks, so the destructor has to
        // visit all of them, including the half-filled last one.
        for (int i = 0; i < 5; ++i) {
            pool.Create(i);
        }
        EXPECT_EQ(Tracked::live, 5);
    }
    EXPECT_EQ(Tracked::live, 0);
    EXPECT_EQ(Tracked::destroyed, 5);
}

} // namespace
} // namespace slot_pool_test
