// A fixed set of bits with queries for runs of consecutive set bits.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <utility>

#include "common/types.h"

namespace Common {

template <std::size_t N>
class BitArray {
    static_assert(N % 64 == 0);

public:
    static constexpr std::size_t kWords = N / 64;

    void Set(std::size_t i) {
        words[i / 64] |= u64{1} << (i % 64);
    }
    void Clear(std::size_t i) {
        words[i / 64] &= ~(u64{1} << (i % 64));
    }
    [[nodiscard]] bool Get(std::size_t i) const {
        return ((words[i / 64] >> (i % 64)) & 1) != 0;
    }
    void SetRange(std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            Set(i);
        }
    }
    [[nodiscard]] bool None() const {
        for (const u64 word : words) {
            if (word != 0) {
                return false;
            }
        }
        return true;
    }

    // The first run of set bits among bits `from` to N - 1; (N, N) when there is none.
    [[nodiscard]] std::pair<std::size_t, std::size_t> FirstRangeFrom(std::size_t from) const {
        if (from >= N) {
            return {N, N};
        }
        const std::size_t start = NextWith(from, true);
        if (start == N) {
            return {N, N};
        }
        return {start, NextWith(start, false)};
    }
    // The first run of set bits; (N, N) when no bit is set.
    [[nodiscard]] std::pair<std::size_t, std::size_t> FirstRange() const {
        return FirstRangeFrom(0);
    }
    // The last run of set bits; (0, 0) when no bit is set.
    [[nodiscard]] std::pair<std::size_t, std::size_t> LastRange() const {
        std::size_t end = N;
        while (end > 0 && !Get(end - 1)) {
            --end;
        }
        if (end == 0) {
            return {0, 0};
        }
        std::size_t start = end - 1;
        while (start > 0 && Get(start - 1)) {
            --start;
        }
        return {start, end};
    }

    std::array<u64, kWords> words{};

private:
    // The first bit at or after `from` whose value is `value`; N when none.
    [[nodiscard]] std::size_t NextWith(std::size_t from, bool value) const {
        std::size_t word = from / 64;
        u64 bits = (value ? words[word] : ~words[word]) & (~u64{0} << (from % 64));
        while (true) {
            if (bits != 0) {
                return word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
            }
            if (++word == kWords) {
                return N;
            }
            bits = value ? words[word] : ~words[word];
        }
    }
};

} // namespace Common
