// A fixed-size set of bits stored as 64-bit words, with queries for runs of consecutive set bits.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <utility>

#include "common/types.h"

namespace Common {

template <size_t N>
class BitArray {
    static_assert(N > 0 && N % 64 == 0, "whole words only");

public:
    static constexpr size_t kBits = N;
    static constexpr size_t kWords = N / 64;
    // A run of set bits: [first, second).
    using Range = std::pair<size_t, size_t>;

    constexpr BitArray() = default;

    static constexpr BitArray AllSet() {
        BitArray bits;
        bits.words.fill(~u64{0});
        return bits;
    }

    constexpr bool Get(size_t i) const {
        return (words[i / 64] >> (i % 64)) & 1;
    }
    constexpr void Set(size_t i) {
        words[i / 64] |= u64{1} << (i % 64);
    }
    constexpr void Unset(size_t i) {
        words[i / 64] &= ~(u64{1} << (i % 64));
    }

    // Sets or clears the bits [start, end), both clipped to N.
    constexpr void SetRange(size_t start, size_t end) {
        ForWordMasks(start, end, [](u64& word, u64 mask) { word |= mask; });
    }
    constexpr void UnsetRange(size_t start, size_t end) {
        ForWordMasks(start, end, [](u64& word, u64 mask) { word &= ~mask; });
    }
    // The bits [start, end) alone.
    static constexpr BitArray Span(size_t start, size_t end) {
        BitArray bits;
        bits.SetRange(start, end);
        return bits;
    }

    constexpr void Fill() {
        words.fill(~u64{0});
    }
    constexpr void Clear() {
        words.fill(0);
    }

    constexpr bool Any() const {
        for (const u64 word : words) {
            if (word != 0) {
                return true;
            }
        }
        return false;
    }
    constexpr bool None() const {
        return !Any();
    }
    constexpr size_t Count() const {
        size_t count = 0;
        for (const u64 word : words) {
            count += static_cast<size_t>(std::popcount(word));
        }
        return count;
    }

    // The first run of set bits; (N, N) when no bit is set.
    constexpr Range FirstRange() const {
        return FirstRangeFrom(0);
    }

    // The first run among bits i to N - 1 (a run that began below i is cut at i); (N, N) when
    // there is none.
    constexpr Range FirstRangeFrom(size_t i) const {
        const size_t start = NextSet(i);
        if (start >= N) {
            return {N, N};
        }
        return {start, NextClear(start)};
    }

    // The last run of set bits; (0, 0) when no bit is set.
    constexpr Range LastRange() const {
        size_t w = kWords;
        while (w > 0 && words[w - 1] == 0) {
            --w;
        }
        if (w == 0) {
            return {0, 0};
        }
        --w;
        const size_t end = w * 64 + 64 - static_cast<size_t>(std::countl_zero(words[w]));
        // The highest clear bit below end.
        size_t cw = (end - 1) / 64;
        u64 clear = ~words[cw];
        const size_t top = (end - 1) % 64;
        clear &= top == 63 ? ~u64{0} : ((u64{1} << (top + 1)) - 1);
        while (clear == 0) {
            if (cw == 0) {
                return {0, end};
            }
            --cw;
            clear = ~words[cw];
        }
        return {cw * 64 + 64 - static_cast<size_t>(std::countl_zero(clear)), end};
    }

    // Runs of set bits from the lowest up; the end is the run (N, N).
    class RangeIterator {
    public:
        constexpr RangeIterator(const BitArray* bits_, Range range_) : bits{bits_}, range{range_} {}
        constexpr Range operator*() const {
            return range;
        }
        constexpr RangeIterator& operator++() {
            range = bits->FirstRangeFrom(range.second);
            return *this;
        }
        constexpr bool operator==(const RangeIterator& other) const {
            return range == other.range;
        }

    private:
        const BitArray* bits;
        Range range;
    };
    constexpr RangeIterator begin() const {
        return RangeIterator{this, FirstRange()};
    }
    constexpr RangeIterator end() const {
        return RangeIterator{this, Range{N, N}};
    }

    constexpr u64 Word(size_t i) const {
        return words[i];
    }
    constexpr u64& Word(size_t i) {
        return words[i];
    }
    // A word read while another thread may write it under a lock the reader does not hold.
    u64 LoadWordRelaxed(size_t i) const {
        return std::atomic_ref<u64>(const_cast<u64&>(words[i])).load(std::memory_order_relaxed);
    }
    // A word written under a lock while lock-free readers may look at it.
    void StoreWordRelaxed(size_t i, u64 value) {
        std::atomic_ref<u64>(words[i]).store(value, std::memory_order_relaxed);
    }
    // Whether any bit of [start, end) is set, reading the words without a lock.
    bool AnyInRelaxed(size_t start, size_t end) const {
        bool any = false;
        ConstWordMasks(start, end, [&](size_t w, u64 mask) {
            any = any || (LoadWordRelaxed(w) & mask) != 0;
        });
        return any;
    }
    // Whether any bit of [start, end) is set.
    constexpr bool AnyIn(size_t start, size_t end) const {
        bool any = false;
        ConstWordMasks(start, end, [&](size_t w, u64 mask) { any = any || (words[w] & mask) != 0; });
        return any;
    }

    constexpr BitArray operator~() const {
        BitArray result;
        for (size_t w = 0; w < kWords; ++w) {
            result.words[w] = ~words[w];
        }
        return result;
    }
#define COMMON_BIT_ARRAY_OP(op)                                                                    \
    constexpr BitArray& operator op##=(const BitArray& other) {                                    \
        for (size_t w = 0; w < kWords; ++w) {                                                      \
            words[w] op## = other.words[w];                                                        \
        }                                                                                          \
        return *this;                                                                              \
    }                                                                                              \
    friend constexpr BitArray operator op(BitArray left, const BitArray& right) {                  \
        left op## = right;                                                                         \
        return left;                                                                               \
    }
    COMMON_BIT_ARRAY_OP(&)
    COMMON_BIT_ARRAY_OP(|)
    COMMON_BIT_ARRAY_OP(^)
#undef COMMON_BIT_ARRAY_OP
    constexpr bool operator==(const BitArray&) const = default;

private:
    constexpr size_t NextSet(size_t i) const {
        if (i >= N) {
            return N;
        }
        size_t w = i / 64;
        u64 word = words[w] & (~u64{0} << (i % 64));
        while (word == 0) {
            if (++w == kWords) {
                return N;
            }
            word = words[w];
        }
        return w * 64 + static_cast<size_t>(std::countr_zero(word));
    }
    constexpr size_t NextClear(size_t i) const {
        if (i >= N) {
            return N;
        }
        size_t w = i / 64;
        u64 word = ~words[w] & (~u64{0} << (i % 64));
        while (word == 0) {
            if (++w == kWords) {
                return N;
            }
            word = ~words[w];
        }
        return w * 64 + static_cast<size_t>(std::countr_zero(word));
    }
    template <typename F>
    constexpr void ConstWordMasks(size_t start, size_t end, F&& f) const {
        end = end < N ? end : N;
        while (start < end) {
            const size_t w = start / 64;
            const size_t lo = start % 64;
            const size_t hi = (end - w * 64) < 64 ? end - w * 64 : 64;
            const u64 mask = (hi == 64 ? ~u64{0} : ((u64{1} << hi) - 1)) & (~u64{0} << lo);
            f(w, mask);
            start = w * 64 + hi;
        }
    }
    template <typename F>
    constexpr void ForWordMasks(size_t start, size_t end, F&& f) {
        ConstWordMasks(start, end, [&](size_t w, u64 mask) { f(words[w], mask); });
    }

    std::array<u64, kWords> words{};
};

} // namespace Common
