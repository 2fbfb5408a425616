// The metadata surfaces' records: registration, clears, fills, writes and the HTILE answers, as
// sequences of operations with the state they must leave.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/texture_cache/surface_metadata.h"

namespace VideoCore {
namespace surface_metadata_test {
namespace {

using Type = SurfaceMetadata::Type;

// Drives SurfaceMetadata through short sequences of registrations, clears, fills, writes and
// unmaps, then checks the entry left behind and the HTILE answers. Each Case has a `steps`
// function that changes a new object and a `check` function that examines it; some checks build a
// second object for the opposite outcome, or keep changing the first to see the state between
// calls. The loop at the end runs them independently, so their order does not matter. No GPU is
// involved: the addresses are only keys and ranges.
constexpr u64 Htile = 0x100000;
constexpr u64 Cmask = 0x200000;

struct Case {
    const char* name;
    std::function<void(SurfaceMetadata&)> steps;
    std::function<void(const SurfaceMetadata&)> check;
};

// Registers with a clear mask of 0, so the entry starts uncleared and with no known size until
// Clear() or Fill() supplies one.
void HtileOf(SurfaceMetadata& metas, bool stencil, u32 layers = 1, u64 owner = 1) {
    metas.Register(Htile, owner, Type::HTile, 0, layers, stencil);
}

TEST(SurfaceMetadata, Cases) {
    const std::vector<Case> cases{
        {"the same target again keeps its clear state and size",
         [](SurfaceMetadata& m) {
             HtileOf(m, false);
             ASSERT_TRUE(m.Clear(Htile, 256));
             // Passes a clear mask of 0 again, which must not undo the clear when owner and
             // address are unchanged.
             HtileOf(m, false);
         },
         [](const SurfaceMetadata& m) {
             EXPECT_EQ(m.Find(Htile)->size, 256u);
             EXPECT_TRUE(m.IsCleared(Htile, 0));
             EXPECT_EQ(m.HtileExtent(Htile), 256u);
         }},
        {"another owner at the address resets the entry",
         [](SurfaceMetadata& m) {
             HtileOf(m, false);
             ASSERT_TRUE(m.Clear(Htile, 256));
             // Sets shader_written first, so the check proves that the new owner resets it.
             m.Write(Htile + 8, 4);
             HtileOf(m, true, 1, 2);
         },
         [](const SurfaceMetadata& m) {
             const auto entry = m.Find(Htile);
             EXPECT_EQ(entry->owner, 2u);
             EXPECT_EQ(entry->size, 0u);
             EXPECT_FALSE(entry->shader_written);
             EXPECT_EQ(entry->clear_mask, 0u);
             EXPECT_TRUE(entry->stencil);
         }},
        {"a fill of 0x0000000F is no HTILE clear, 0xFFFFFFF0 is",
         [](SurfaceMetadata& m) {
             HtileOf(m, false);
             m.Fill(Htile, 256, 0x0000000F);
         },
         [](const SurfaceMetadata& m) {
             EXPECT_EQ(m.Find(Htile)->size, 0u);
             EXPECT_TRUE(m.Find(Htile)->shader_written);
             SurfaceMetadata other;
             HtileOf(other, false);
             // This value has its low four bits clear, where the refused 0x0000000F has them set.
             // The word reported afterwards is the one for a cleared entry without stencil, not
             // the value filled in.
             other.Fill(Htile, 256, 0xFFFFFFF0);
             EXPECT_EQ(other.Find(Htile)->size, 256u);
             EXPECT_EQ(other.HtileWord(Htile, 64), 0xFFFC0000u);
         }},
        {"HTILE word after a clear, with and without stencil; a later write makes it none",
         [](SurfaceMetadata& m) {
             HtileOf(m, true);
             ASSERT_TRUE(m.Clear(Htile, 256));
         },
         [](const SurfaceMetadata& m) {
             EXPECT_EQ(m.HtileWord(Htile, 64), 0xFFFFF3F0u);
             // The last 64 bytes: 192 + 64 = 256 ends exactly at the known size and is still
             // answered.
             EXPECT_EQ(m.HtileWord(Htile + 192, 64), 0xFFFFF3F0u);
             SurfaceMetadata no_stencil;
             HtileOf(no_stencil, false);
             ASSERT_TRUE(no_stencil.Clear(Htile, 256));
             EXPECT_EQ(no_stencil.HtileWord(Htile, 64), 0xFFFC0000u);
             // Byte 100 lies outside the 64 bytes asked about next, yet the answer is none,
             // because the written mark covers the whole entry.
             no_stencil.Write(Htile + 100, 1);
             EXPECT_EQ(no_stencil.HtileWord(Htile, 64), std::nullopt);
             EXPECT_EQ(no_stencil.HtileExtent(Htile), std::nullopt);
         }},
        {"a read ending past the known size, unaligned or empty gives none",
         [](SurfaceMetadata& m) {
             HtileOf(m, false);
             ASSERT_TRUE(m.Clear(Htile, 256));
         },
         [](const SurfaceMetadata& m) {
             // 252 + 8 = 260 runs past the 256 known bytes, while 252 + 4 below ends exactly on
             // them.
             EXPECT_EQ(m.HtileWord(Htile + 252, 8), std::nullopt);
             EXPECT_EQ(m.HtileWord(Htile + 256, 4), std::nullopt);
             EXPECT_EQ(m.HtileWord(Htile + 2, 4), std::nullopt);
             EXPECT_EQ(m.HtileWord(Htile, 0), std::nullopt);
             EXPECT_EQ(m.HtileWord(Htile - 4, 4), std::nullopt);
             EXPECT_EQ(m.HtileWord(Htile + 252, 4), 0xFFFC0000u);
         }},
        {"an entry of unknown size still catches a write to its first byte only",
         [](SurfaceMetadata& m) {
             m.Register(Cmask, 1, Type::CMask, ~0u, 1, false);
             m.Write(Cmask + 1, 64);
         },
         [](const SurfaceMetadata& m) {
             EXPECT_FALSE(m.Find(Cmask)->shader_written);
             SurfaceMetadata other;
             other.Register(Cmask, 1, Type::CMask, ~0u, 1, false);
             // Five bytes from four below the entry cover just its first byte, which is enough to
             // mark it. The layer then no longer counts as cleared, although every mask bit was
             // set.
             other.Write(Cmask - 4, 5);
             EXPECT_TRUE(other.Find(Cmask)->shader_written);
             EXPECT_FALSE(other.IsCleared(Cmask, 0));
         }},
        {"a write reaching into a known clear from below marks it",
         [](SurfaceMetadata& m) {
             m.Register(Cmask, 1, Type::CMask, ~0u, 1, false);
             ASSERT_TRUE(m.Clear(Cmask, 1024));
             // Starts 4 bytes before the end of the clear and runs 12 past it; a partial overlap
             // is enough.
             m.Write(Cmask + 1020, 16);
         },
         [](const SurfaceMetadata& m) { EXPECT_TRUE(m.Find(Cmask)->shader_written); }},
        {"erasing with another owner's uid leaves the entry",
         [](SurfaceMetadata& m) {
             HtileOf(m, false, 1, 7);
             // The entry belongs to owner 7, so a removal on behalf of owner 8 must not take it
             // away.
             m.Erase(Htile, 8);
         },
         [](const SurfaceMetadata& m) {
             EXPECT_TRUE(m.Find(Htile).has_value());
             SurfaceMetadata other;
             HtileOf(other, false, 1, 7);
             other.Erase(Htile, 7);
             EXPECT_FALSE(other.Find(Htile).has_value());
         }},
        {"refused clears: unaligned, wrapping, no entry, HTILE of two layers",
         [](SurfaceMetadata& m) {
             HtileOf(m, false, 2);
             m.Register(Cmask, 1, Type::CMask, 0, 1, false);
         },
         [](const SurfaceMetadata& m) {
             // The loop's object is not const, so casting here is defined and lets the check call
             // mutators.
             auto& metas = const_cast<SurfaceMetadata&>(m);
             EXPECT_FALSE(metas.Clear(Cmask + 2, 64));
             EXPECT_FALSE(metas.Clear(Cmask, 62));
             // The address is 2^64 - 4, so eight bytes would wrap round to zero.
             EXPECT_FALSE(metas.Clear(~u64{0} - 3, 8));
             EXPECT_FALSE(metas.Clear(Cmask + 64, 64));
             EXPECT_FALSE(metas.Clear(Htile, 64));
             EXPECT_TRUE(m.Find(Htile)->shader_written) << "the refused clear still wrote";
             EXPECT_EQ(m.HtileExtent(Htile), std::nullopt);
             EXPECT_TRUE(metas.Clear(Cmask, 64));
             // The clear mask has 32 bits, so layer 31 is the last that can count as cleared.
             EXPECT_TRUE(m.IsCleared(Cmask, 31));
             EXPECT_FALSE(m.IsCleared(Cmask, 32));
         }},
        {"touching layers leaves the cleared state layer by layer; 32 or more marks written",
         [](SurfaceMetadata& m) {
             m.Register(Htile, 1, Type::HTile, 0b101, 3, false);
         },
         [](const SurfaceMetadata& m) {
             auto& metas = const_cast<SurfaceMetadata&>(m);
             // The mask 0b101 marks layers 0 and 2 as cleared. Touch() returns true only when it
             // changes something, so a second touch of layer 2 and a touch of layer 1 give false.
             EXPECT_TRUE(metas.Touch(Htile, 2));
             EXPECT_FALSE(metas.Touch(Htile, 2));
             EXPECT_FALSE(metas.Touch(Htile, 1));
             EXPECT_TRUE(m.IsCleared(Htile, 0));
             // Layer 40 has no mask bit, so the whole entry is marked written instead; repeating
             // it changes nothing.
             EXPECT_TRUE(metas.Touch(Htile, 40));
             EXPECT_TRUE(m.Find(Htile)->shader_written);
             EXPECT_FALSE(metas.Touch(Htile, 40));
             EXPECT_FALSE(metas.Touch(Htile + 4, 0)) << "no entry there";
         }},
        {"unmap removes what overlaps, a fill past 2^64 keeps no size",
         [](SurfaceMetadata& m) {
             HtileOf(m, false);
             m.Register(Cmask, 1, Type::CMask, 0, 1, false);
             // The range ends exactly where Cmask begins, and that end is exclusive, so the Cmask
             // entry survives.
             m.Unmap(Htile, Cmask - Htile);
             m.Register(~u64{0} - 15, 1, Type::FMask, 0, 1, false);
             // From 2^64 - 16, 64 bytes would wrap. The fill still marks the layers cleared but
             // records no size.
             m.Fill(~u64{0} - 15, 64, 0);
         },
         [](const SurfaceMetadata& m) {
             EXPECT_FALSE(m.Find(Htile).has_value());
             EXPECT_TRUE(m.Find(Cmask).has_value());
             EXPECT_EQ(m.TypeAt(Cmask), Type::CMask);
             const auto top = m.Find(~u64{0} - 15);
             EXPECT_EQ(top->size, 0u);
             EXPECT_FALSE(top->shader_written);
             EXPECT_EQ(top->clear_mask, ~0u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SurfaceMetadata metas;
        // A failed ASSERT inside `steps` leaves only that function, so `check` still runs and may
        // report follow-on failures.
        c.steps(metas);
        c.check(metas);
    }
}

} // namespace
} // namespace surface_metadata_test
} // namespace VideoCore
