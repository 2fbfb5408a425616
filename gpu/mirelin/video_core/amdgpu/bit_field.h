// Explicit bit fields for guest-visible words.
//
// The guest GPU's packets, registers and descriptors are read in place from guest memory, so
// their bit positions are part of the format. C++ bit fields leave the placement to the
// compiler; BitField states it. A word is a union of its raw storage and any number of
// BitField members that all share that storage.
//
// Assigning a value sets only the field's bits. Assigning one field object to another of the
// very same type copies the whole word (the copy stays trivial so that words and register
// files copy as plain bytes): write `a.x = b.x.Value()` to copy a field alone.
#pragma once

#include <cstddef>
#include <type_traits>

#include "common/types.h"

namespace AmdGpu {

template <std::size_t Position, std::size_t Bits, typename T = u32, typename Storage = u32>
struct BitField {
    static_assert(std::is_unsigned_v<Storage>);
    static_assert(Bits > 0 && Position + Bits <= sizeof(Storage) * 8, "field outside its word");

    static constexpr std::size_t position = Position;
    static constexpr std::size_t bits = Bits;
    static constexpr Storage mask =
        (Bits == sizeof(Storage) * 8 ? ~Storage{0} : ((Storage{1} << Bits) - 1)) << Position;

    // Storage is left uninitialised so that the enclosing unions stay trivial.
    Storage storage;

    [[nodiscard]] constexpr T Value() const {
        const Storage field = (Load() & mask) >> Position;
        if constexpr (std::is_same_v<T, bool>) {
            return field != 0;
        } else if constexpr (std::is_signed_v<T> && !std::is_enum_v<T>) {
            // Sign-extend from the field's top bit.
            using Signed = std::make_signed_t<Storage>;
            constexpr std::size_t shift = sizeof(Storage) * 8 - Bits;
            return static_cast<T>(static_cast<Signed>(field << shift) >> shift);
        } else {
            return static_cast<T>(field);
        }
    }

    constexpr void Assign(T value) {
        const Storage field = static_cast<Storage>(value);
        Store(static_cast<Storage>((Load() & ~mask) | ((field << Position) & mask)));
    }

    constexpr operator T() const { return Value(); }

    constexpr BitField& operator=(T value) {
        Assign(value);
        return *this;
    }

private:
    // Every field of a word is a distinct union member, so a plain member access lets the
    // optimiser assume that writing one field cannot change what another reads (it did drop
    // field writes of a register at -O2). The word is therefore read and written as bytes,
    // which alias every member; this still compiles to one load or store.
    [[nodiscard]] constexpr Storage Load() const {
        if (std::is_constant_evaluated()) {
            return storage;
        }
        Storage word;
        __builtin_memcpy(&word, &storage, sizeof(word));
        return word;
    }

    constexpr void Store(Storage word) {
        if (std::is_constant_evaluated()) {
            storage = word;
            return;
        }
        __builtin_memcpy(&storage, &word, sizeof(word));
    }
};

} // namespace AmdGpu
