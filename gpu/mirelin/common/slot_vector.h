// Storage with stable 32-bit handles: objects keep their index while the storage grows.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/types.h"

namespace Common {

// Handle to a slot: a bare index with no generation count. An id kept after its slot was erased
// therefore names whatever object takes that slot next.
struct SlotId {
    static constexpr u32 INVALID_INDEX = 0xFFFFFFFF;

    u32 index = INVALID_INDEX;

    constexpr explicit operator bool() const noexcept {
        return index != INVALID_INDEX;
    }
    constexpr auto operator<=>(const SlotId&) const noexcept = default;
};

// Objects live in one array that doubles when full. Every slot below the capacity is either marked
// in stored_bitset, and then holds a constructed object, or listed in free_list. Growth moves the
// objects to a new array, so ids survive it but references and pointers do not.
template <typename T>
class SlotVector {
public:
    static constexpr std::size_t InitialCapacity = 2048;

    explicit SlotVector(std::size_t initial_capacity = InitialCapacity) {
        Reserve(initial_capacity);
    }

    ~SlotVector() noexcept {
        DestroyAll();
    }

    SlotVector(const SlotVector&) = delete;
    SlotVector& operator=(const SlotVector&) = delete;

    // The source is left with capacity 0 and no slots; a later insert into it starts again from
    // one slot.
    SlotVector(SlotVector&& other) noexcept
        : values{std::exchange(other.values, nullptr)},
          values_capacity{std::exchange(other.values_capacity, 0)},
          stored_bitset{std::move(other.stored_bitset)}, free_list{std::move(other.free_list)} {
        // A moved-from vector has unspecified contents, and a leftover bit would make the
        // destructor visit slots of a null array.
        other.stored_bitset.clear();
        other.free_list.clear();
    }

    SlotVector& operator=(SlotVector&& other) noexcept {
        if (this != &other) {
            // The objects held so far go first; their bits and free list are replaced just below.
            DestroyAll();
            values = std::exchange(other.values, nullptr);
            values_capacity = std::exchange(other.values_capacity, 0);
            stored_bitset = std::move(other.stored_bitset);
            free_list = std::move(other.free_list);
            other.stored_bitset.clear();
            other.free_list.clear();
        }
        return *this;
    }

    // Takes the slot freed last, or grows the array when none is free, and builds the object in
    // place from the arguments.
    template <typename... Args>
    [[nodiscard]] SlotId insert(Args&&... args) {
        if (free_list.empty()) {
            Reserve(values_capacity != 0 ? values_capacity * 2 : 1);
        }
        const u32 index = free_list.back();
        // The slot leaves the free list and gets its bit only after construction, so a throwing
        // constructor leaves it free.
        std::construct_at(&values[index].object, std::forward<Args>(args)...);
        free_list.pop_back();
        stored_bitset[index / 64] |= u64{1} << (index % 64);
        return SlotId{index};
    }

    // Destroys the object and puts its slot at the back of the free list, where the next insert
    // takes it. The id must be live.
    void erase(SlotId id) noexcept {
        ValidateLive(id);
        std::destroy_at(&values[id.index].object);
        stored_bitset[id.index / 64] &= ~(u64{1} << (id.index % 64));
        free_list.push_back(id.index);
    }

    [[nodiscard]] T& operator[](SlotId id) noexcept {
        ValidateLive(id);
        return values[id.index].object;
    }

    [[nodiscard]] const T& operator[](SlotId id) const noexcept {
        ValidateLive(id);
        return values[id.index].object;
    }

    // The bound is tested first, so the bitset is not read past its end. An invalid id fails that
    // test, because the capacity never exceeds INVALID_INDEX.
    [[nodiscard]] bool is_live(SlotId id) const noexcept {
        return id.index < values_capacity &&
               (stored_bitset[id.index / 64] >> (id.index % 64) & 1) != 0;
    }

    [[nodiscard]] std::size_t capacity() const noexcept {
        return values_capacity;
    }

    // Grows to exactly new_capacity slots and never shrinks. Live objects keep their index in the
    // new array.
    void Reserve(std::size_t new_capacity) {
        if (new_capacity <= values_capacity) {
            return;
        }
        ASSERT_MSG(new_capacity <= SlotId::INVALID_INDEX, "slot vector capacity {} is too large",
                   new_capacity);
        auto* new_values = new Entry[new_capacity];
        // Walks the old bits, so just the constructed objects are moved; each source is destroyed
        // at once because deleting the array will not do it.
        ForEachLive([&](std::size_t index) {
            std::construct_at(&new_values[index].object, std::move(values[index].object));
            std::destroy_at(&values[index].object);
        });
        // Rounds up to whole words: 100 slots need (100 + 63) / 64 = 2. Added words are zero, so
        // the new slots start as not live.
        stored_bitset.resize((new_capacity + 63) / 64);
        free_list.reserve(free_list.size() + (new_capacity - values_capacity));
        // Highest index first, so that the lowest new index is handed out first.
        for (std::size_t index = new_capacity; index-- > values_capacity;) {
            free_list.push_back(static_cast<u32>(index));
        }
        delete[] values;
        values = new_values;
        values_capacity = new_capacity;
    }

private:
    // Gives the union a member that can be made active without writing anything, so a new array
    // does not construct any T.
    struct NonTrivialDummy {
        NonTrivialDummy() noexcept {}
    };

    // Raw room for one T. The empty destructor does not destroy the object, so whoever clears a
    // slot's bit or frees the array must do that first.
    union Entry {
        Entry() noexcept : dummy{} {}
        ~Entry() noexcept {}

        NonTrivialDummy dummy;
        T object;
    };

    void ValidateLive(SlotId id) const noexcept {
        ASSERT_MSG(is_live(id), "slot {} is not in use", id.index);
    }

    // Calls func with the index of each set bit in ascending order. The word is copied before its
    // bits are consumed: bit 5 of word 1 gives index 69, and bits & (bits - 1) then drops that
    // lowest bit.
    template <typename Func>
    void ForEachLive(Func&& func) {
        for (std::size_t word = 0; word < stored_bitset.size(); ++word) {
            u64 bits = stored_bitset[word];
            while (bits != 0) {
                const auto bit = static_cast<std::size_t>(std::countr_zero(bits));
                func(word * 64 + bit);
                bits &= bits - 1;
            }
        }
    }

    // Leaves the bitset and free list as they were, so it fits only where they are replaced or
    // destroyed right afterwards.
    void DestroyAll() noexcept {
        ForEachLive([&](std::size_t index) { std::destroy_at(&values[index].object); });
        delete[] values;
        values = nullptr;
        values_capacity = 0;
    }

    Entry* values = nullptr;
    std::size_t values_capacity = 0;
    std::vector<u64> stored_bitset;
    // Used as a stack: the back is the next slot to hand out.
    std::vector<u32> free_list;
};

} // namespace Common

template <>
struct std::hash<Common::SlotId> {
    std::size_t operator()(const Common::SlotId& id) const noexcept {
        return std::hash<u32>{}(id.index);
    }
};
