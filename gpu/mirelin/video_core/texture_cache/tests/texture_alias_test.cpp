// Alias groups: images of one guest address with different extents keep each other's newest GPU
// content, copied on the GPU. Real guest memory, the software device with validation and
// synchronisation validation on; contents read back from the images.
#include <algorithm>

#include <gtest/gtest.h>

#include "texture_cache_fixture.h"

namespace VideoCore {
namespace texture_alias_test {
namespace {

using namespace Testing;

constexpr std::array<u8, 4> Green{0x00, 0xFF, 0x00, 0xFF};
constexpr std::array<u8, 4> Red{0xFF, 0x00, 0x00, 0xFF};

class TextureAlias : public TextureCacheTest {
protected:
    // 64 x 64 and 64 x 32 RGBA8 at one address: the tall one holds all of the short one, the
    // short one the upper half of the tall one.
    struct Pair {
        ImageId tall;
        ImageId shorter;
    };
    Pair MakePair(VAddr address, bool shorter_first) {
        const Descriptor tall{.width = 64, .height = 64, .address = address};
        const Descriptor shorter{.width = 64, .height = 32, .address = address};
        Pair pair;
        if (shorter_first) {
            pair.shorter = Find(Request(shorter));
            pair.tall = Find(Request(tall));
        } else {
            pair.tall = Find(Request(tall));
            pair.shorter = Find(Request(shorter));
        }
        EXPECT_NE(pair.tall, pair.shorter);
        EXPECT_TRUE(cache->GetImage(pair.tall).flags & ImageFlagBits::Aliased);
        EXPECT_TRUE(cache->GetImage(pair.shorter).flags & ImageFlagBits::Aliased);
        return pair;
    }
    void Clear(ImageId id, std::array<u8, 4> colour) {
        vk::ClearValue clear{};
        for (u32 i = 0; i < 4; ++i) {
            clear.color.float32[i] = colour[i] / 255.0f;
        }
        runtime->ClearImage(&cache->GetImage(id), {{0, 0}, {1, 1}}, clear);
    }
    // Rows [first, first + count) of a 64-texel-wide RGBA8 read-back hold the colour.
    static bool RowsHold(const Bytes& read, u32 first, u32 count, std::array<u8, 4> colour) {
        for (u64 i = u64{first} * 256; i < u64{first + count} * 256; ++i) {
            if (read[i] != colour[i % 4]) {
                return false;
            }
        }
        return true;
    }
    static bool RowsEqual(const Bytes& read, const Bytes& guest, u32 first, u32 count) {
        return std::equal(read.begin() + first * 256, read.begin() + (first + count) * 256,
                          guest.begin() + first * 256);
    }
    TextureCache::AliasState State(VAddr address) {
        const std::optional<TextureCache::AliasState> state = cache->FindAliasState(address);
        EXPECT_TRUE(state);
        return state.value_or(TextureCache::AliasState{});
    }
};

TEST_F(TextureAlias, APartialWriteIsCommittedAtTheNextSynchronisation) {
    const VAddr address = kGuestBase;
    const Bytes guest = Random(64 * 256, 1);
    Write(address, guest);
    const Pair pair = MakePair(address, false);
    cache->UpdateImage(pair.tall);
    cache->UpdateImage(pair.shorter);
    EXPECT_EQ(State(address).backing, pair.tall);

    // The short image covers only part of the backing: it becomes the pending writer.
    Clear(pair.shorter, Green);
    cache->PublishAliasWrite(pair.shorter);
    EXPECT_EQ(State(address).writer, pair.shorter);
    EXPECT_EQ(State(address).backing, pair.tall);
    EXPECT_EQ(State(address).members, 2u);

    // Using the tall one commits it there.
    cache->UpdateImage(pair.tall);
    EXPECT_FALSE(State(address).writer);
    const Image& tall = cache->GetImage(pair.tall);
    EXPECT_EQ(tall.alias_generation, cache->GetImage(pair.shorter).alias_generation);
    EXPECT_TRUE(tall.flags & ImageFlagBits::GpuModified);
    Bytes read = ReadBack(pair.tall);
    EXPECT_TRUE(RowsHold(read, 0, 32, Green));
    EXPECT_TRUE(RowsEqual(read, guest, 32, 32));

    // Equal generations: nothing is copied into the short one.
    Clear(pair.shorter, Red);
    cache->UpdateImage(pair.shorter);
    EXPECT_TRUE(RowsHold(ReadBack(pair.shorter), 0, 32, Red));

    // A newer write to the tall one reaches the short one when it is used.
    Clear(pair.tall, Green);
    cache->PublishAliasWrite(pair.tall);
    EXPECT_EQ(State(address).backing, pair.tall);
    cache->UpdateImage(pair.shorter);
    EXPECT_TRUE(RowsHold(ReadBack(pair.shorter), 0, 32, Green));

    // A CPU write over the group's bytes resets it: nothing is synchronised until a write is
    // published again (the tall one is refreshed from guest memory).
    cache->InvalidateMemory(address + 0x10, 4);
    EXPECT_FALSE(State(address).backing);
    Clear(pair.shorter, Red);
    cache->UpdateImage(pair.tall);
    read = ReadBack(pair.tall);
    EXPECT_TRUE(RowsEqual(read, guest, 0, 64));
}

TEST_F(TextureAlias, AWriteCoveringTheBackingMakesItTheBacking) {
    const VAddr address = kGuestBase;
    const Pair pair = MakePair(address, true);
    EXPECT_EQ(State(address).backing, pair.shorter);
    cache->PublishAliasWrite(pair.tall);
    EXPECT_EQ(State(address).backing, pair.tall);
    EXPECT_FALSE(State(address).writer);
}

TEST_F(TextureAlias, SynchronisingIntoALargerMemberMovesTheBacking) {
    const VAddr address = kGuestBase;
    const Bytes guest = Random(64 * 256, 2);
    Write(address, guest);
    const Pair pair = MakePair(address, true);
    cache->UpdateImage(pair.shorter);
    Clear(pair.shorter, Green);
    cache->PublishAliasWrite(pair.shorter);
    EXPECT_EQ(State(address).backing, pair.shorter);
    cache->UpdateImage(pair.tall);
    EXPECT_EQ(State(address).backing, pair.tall);
    const Bytes read = ReadBack(pair.tall);
    EXPECT_TRUE(RowsHold(read, 0, 32, Green));
    EXPECT_TRUE(RowsEqual(read, guest, 32, 32));
}

TEST_F(TextureAlias, AStaleBackingIsIgnoredAndAPendingWriterPromoted) {
    const VAddr address = kGuestBase;
    const Pair pair = MakePair(address, false);
    // A third member, freed and its slot given to another image.
    const Descriptor third_d{.width = 64, .height = 16, .address = address};
    const ImageId third = Find(Request(third_d));
    const u64 third_uid = cache->GetImage(third).image_uid;
    {
        const TextureCache::MainLock lock{*cache};
        cache->FreeImage(third);
    }
    scheduler->Finish();
    scheduler->PopPendingOperations();
    const Descriptor other{.width = 16, .height = 16, .address = kGuestBase + 0x100000};
    ImageId reused;
    {
        const TextureCache::MainLock lock{*cache}; // carries out the release
        reused = cache->InsertImage(FromDescriptor(other));
        cache->RegisterImage(reused);
        found.push_back(reused);
    }
    ASSERT_EQ(reused, third);

    cache->UpdateImage(pair.tall);
    cache->UpdateImage(pair.shorter);
    Clear(pair.shorter, Green);
    cache->PublishAliasWrite(pair.shorter);
    ASSERT_EQ(State(address).writer, pair.shorter);
    // The group still names the freed member as its backing.
    TextureCache::AliasState* state = cache->MutableAliasState(address);
    ASSERT_NE(state, nullptr);
    state->backing = third;
    state->backing_uid = third_uid;

    // The writer is promoted to backing, copied into the tall one, which holds all of it and
    // so takes the backing role in turn.
    cache->UpdateImage(pair.tall);
    EXPECT_EQ(State(address).backing, pair.tall);
    EXPECT_EQ(State(address).backing_uid, cache->GetImage(pair.tall).image_uid);
    EXPECT_FALSE(State(address).writer);
    EXPECT_TRUE(RowsHold(ReadBack(pair.tall), 0, 32, Green));
}

} // namespace
} // namespace texture_alias_test
} // namespace VideoCore
