// A two-level table over an address space: the page number's upper bits select one of the
// first-level block pointers, its lower bits the entry in the block. Blocks come from a pool on
// first write and stay until the table goes; lookups never allocate.
#pragma once

#include <array>
#include <vector>

#include "common/object_pool.h"
#include "common/types.h"

namespace Common {

// Traits: AddressSpaceBits, FirstLevelBits, PageBits (u64 constants) and Entry.
template <typename Traits>
class MultiLevelPageTable {
public:
    using Entry = typename Traits::Entry;
    static constexpr u64 AddressSpaceBits = Traits::AddressSpaceBits;
    static constexpr u64 FirstLevelBits = Traits::FirstLevelBits;
    static constexpr u64 PageBits = Traits::PageBits;
    static constexpr u64 NumPages = u64{1} << (AddressSpaceBits - PageBits);
    static constexpr u64 SecondLevelBits = AddressSpaceBits - PageBits - FirstLevelBits;
    static constexpr u64 NumFirstLevel = u64{1} << FirstLevelBits;
    static constexpr u64 NumSecondLevel = u64{1} << SecondLevelBits;
    static constexpr u64 BlocksPerChunk = 1024;

    using Block = std::array<Entry, NumSecondLevel>;

    MultiLevelPageTable() : first_level(NumFirstLevel, nullptr), pool{BlocksPerChunk} {}

    MultiLevelPageTable(const MultiLevelPageTable&) = delete;
    MultiLevelPageTable& operator=(const MultiLevelPageTable&) = delete;

    // The entry of a page (below NumPages), making its block when missing.
    Entry& operator[](u64 page) {
        Block*& block = first_level[page >> SecondLevelBits];
        if (block == nullptr) {
            block = pool.Create();
        }
        return (*block)[page & (NumSecondLevel - 1)];
    }

    // The entry of a page, or null when its block was never made.
    const Entry* find(u64 page) const {
        const Block* block = first_level[page >> SecondLevelBits];
        return block != nullptr ? &(*block)[page & (NumSecondLevel - 1)] : nullptr;
    }
    Entry* find(u64 page) {
        Block* block = first_level[page >> SecondLevelBits];
        return block != nullptr ? &(*block)[page & (NumSecondLevel - 1)] : nullptr;
    }

private:
    std::vector<Block*> first_level;
    ObjectPool<Block> pool;
};

} // namespace Common
