// A slot vector whose objects never move: storage grows by whole chunks, so references stay
// valid until the slot is erased. Handles and slot reuse are those of SlotVector (the most
// recently freed slot first; new slots lowest index first).
#pragma once

#include <bit>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/slot_vector.h"
#include "common/types.h"

namespace Common {

// Differs from SlotVector in its storage: a list of fixed-size chunks in place of one array.
// Growing appends chunks and moves just the pointers to them, so T need not be movable.
template <typename T>
class StableSlotVector {
public:
    // Slots per chunk; the capacity is always a multiple of it.
    static constexpr std::size_t ChunkSize = 256;

    explicit StableSlotVector(std::size_t initial_capacity = SlotVector<T>::InitialCapacity) {
        Reserve(initial_capacity);
    }
    ~StableSlotVector() noexcept {
        // Releasing the chunks does not run the destructors of the objects in them, so each live
        // one is destroyed here while its chunk still exists.
        for (std::size_t index = 0; index < capacity(); ++index) {
            if (IsStored(index)) {
                std::destroy_at(&At(index).object);
            }
        }
    }

    // Declaring these also means no move operations are generated, so the container itself stays
    // where it was made.
    StableSlotVector(const StableSlotVector&) = delete;
    StableSlotVector& operator=(const StableSlotVector&) = delete;

    template <typename... Args>
    [[nodiscard]] SlotId insert(Args&&... args) {
        if (free_list.empty()) {
            // Even a request for 1 slot yields a whole chunk, so an empty vector goes to 256 slots
            // and then to 512.
            Reserve(capacity() != 0 ? capacity() * 2 : 1);
        }
        const u32 index = free_list.back();
        // Construction comes before the bookkeeping: if it throws, the slot is still on the free
        // list and its bit still clear.
        std::construct_at(&At(index).object, std::forward<Args>(args)...);
        free_list.pop_back();
        stored_bitset[index / 64] |= u64{1} << (index % 64);
        return SlotId{index};
    }

    void erase(SlotId id) noexcept {
        ValidateLive(id);
        std::destroy_at(&At(id.index).object);
        stored_bitset[id.index / 64] &= ~(u64{1} << (id.index % 64));
        free_list.push_back(id.index);
    }

    [[nodiscard]] T& operator[](SlotId id) noexcept {
        ValidateLive(id);
        return At(id.index).object;
    }
    [[nodiscard]] const T& operator[](SlotId id) const noexcept {
        ValidateLive(id);
        return At(id.index).object;
    }

    // IsStored does no bounds check of its own, so the index is compared with the capacity first.
    [[nodiscard]] bool is_live(SlotId id) const noexcept {
        return id.index < capacity() && IsStored(id.index);
    }

    [[nodiscard]] std::size_t capacity() const noexcept {
        return chunks.size() * ChunkSize;
    }

    void Reserve(std::size_t new_capacity) {
        // Must be read before chunks are added, because capacity() is computed from their number;
        // it marks where the new slots begin.
        const std::size_t old_capacity = capacity();
        if (new_capacity <= old_capacity) {
            return;
        }
        // Rounds up to whole chunks: a request for 300 gives (300 + 255) / 256 = 2 chunks, so 512
        // slots.
        const std::size_t new_chunks = (new_capacity + ChunkSize - 1) / ChunkSize;
        ASSERT_MSG(new_chunks * ChunkSize <= SlotId::INVALID_INDEX,
                   "slot vector capacity {} is too large", new_capacity);
        while (chunks.size() < new_chunks) {
            chunks.push_back(std::make_unique<Entry[]>(ChunkSize));
        }
        const std::size_t grown = capacity();
        stored_bitset.resize((grown + 63) / 64);
        free_list.reserve(free_list.size() + (grown - old_capacity));
        // Pushed from the highest index down, which leaves old_capacity at the back as the first
        // new slot to be used.
        for (std::size_t index = grown; index-- > old_capacity;) {
            free_list.push_back(static_cast<u32>(index));
        }
    }

private:
    struct NonTrivialDummy {
        NonTrivialDummy() noexcept {}
    };
    // Has room for a T without constructing or destroying one; insert, erase and the destructor
    // above do that by hand.
    union Entry {
        Entry() noexcept : dummy{} {}
        ~Entry() noexcept {}

        NonTrivialDummy dummy;
        T object;
    };

    // Index 600 lies in chunk 2 at entry 88. The caller must keep the index below the capacity;
    // the entry is mutable even through a const vector.
    Entry& At(std::size_t index) const noexcept {
        return chunks[index / ChunkSize][index % ChunkSize];
    }
    bool IsStored(std::size_t index) const noexcept {
        return (stored_bitset[index / 64] >> (index % 64) & 1) != 0;
    }
    void ValidateLive(SlotId id) const noexcept {
        ASSERT_MSG(is_live(id), "slot {} is not in use", id.index);
    }

    std::vector<std::unique_ptr<Entry[]>> chunks;
    // One bit per slot across all chunks, set while the slot holds an object.
    std::vector<u64> stored_bitset;
    std::vector<u32> free_list;
};

} // namespace Common
