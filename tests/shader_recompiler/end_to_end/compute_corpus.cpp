/*
 * Builds the compute programs' test cases. For each one it makes reproducible input words, lays
 * them out as guest buffers with their descriptors and user data, and works out on the CPU the
 * words the output buffer must hold afterwards. Most builders call Common first, which fixes
 * buffer 0 as input and buffer 1 as zeroed output, and then overwrite whatever their program needs
 * differently, so that call has to precede the changes. The tables near the end tie a name and
 * description to each builder. Programs, ProgramsWithZeroedGds and Find give access to them, and
 * Load cuts the machine code and hash out of a binary on disk.
 */
#include "compute_corpus.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

namespace GcnCorpus {

using namespace GcnRun;

namespace {

constexpr u64 IN = 0x10000;
constexpr u64 OUT = 0x20008; // not 16-byte aligned: reached through the push block's offsets

// A linear congruential generator modulo 2^32, so a given count and seed give the same words on
// each run and a larger count only extends the sequence. The seed itself is not part of the
// output. With an odd increment and a multiplier that is 1 modulo 4, the lowest k bits repeat with
// period 2^k: bit 0 alternates from word to word, and the low four bits take each value once in 16
// words.
std::vector<u32> Words(u32 count, u32 seed) {
    std::vector<u32> out(count);
    for (u32 i = 0; i < count; ++i) {
        seed = seed * 1664525u + 1013904223u;
        out[i] = seed;
    }
    return out;
}

// The common shape: s[0:3] a raw V# of `in`, s[4:7] a raw V# of `out_words` zeroed words,
// s8 = `s8` (the workgroup size for most programs), s9 = `s9`; the workgroup id follows in s16.
Case Common(std::string_view name, u32 size, u32 invocations, const std::vector<u32>& in, std::size_t out_words,
            u32 s8, u32 s9 = 0) {
    // The order of the buffers matters to callers: several of them replace buffers[0] or
    // buffers[1] afterwards and append their own from index 2 on.
    Case c;
    c.shader = Load(name);
    ComputeProgram& program = c.program;
    program.code = c.shader.code;
    program.hash = c.shader.hash;
    program.workgroup_size = {size, 1, 1};
    // The division drops a remainder, so `invocations` has to be a multiple of `size`; otherwise
    // the last invocations would be expected but not dispatched.
    program.groups = {invocations / size, 1, 1};
    program.buffers = {GuestBuffer::Of(IN, in), GuestBuffer::Of(OUT, std::vector<u32>(out_words))};
    // Descriptor sizes are in bytes, vector sizes in dwords, hence the factor 4. A builder that
    // changes the size or address of a buffer must write its descriptor again.
    PutSharp(program.user_data, 0, RawBuffer(IN, static_cast<u32>(in.size() * 4)));
    PutSharp(program.user_data, 4, RawBuffer(OUT, static_cast<u32>(out_words * 4)));
    program.user_data[8] = s8;
    program.user_data[9] = s9;
    return c;
}

// Reinterprets the bits without converting the value. Results are held as bit patterns, so 0.0 and
// -0.0 are different expected words (0 and 0x80000000).
float F(u32 bits) {
    return std::bit_cast<float>(bits);
}
// The inverse of F: 1.0f becomes 0x3F800000.
u32 B(float value) {
    return std::bit_cast<u32>(value);
}

// Two input floats and four result words per invocation. The results are a * b + a - b, a * b + b,
// a * a + b and |a| * -b + min(a, b), evaluated in the order the intermediate variables show.
Case ExactMath(u32 size, u32 n) {
    std::vector<u32> in(2 * n);
    for (u32 i = 0; i < in.size(); ++i) {
        // Spreads the values over -1000/37 to 1000/37 (about -27 to 27) with fractions that are
        // mostly inexact, so rounding shows. For i = 1, 7919 % 2001 is 1916, which gives 916/37.
        // The cast to int comes before the subtraction, as an unsigned difference would wrap.
        in[i] = B(static_cast<float>(static_cast<int>(i * 7919 % 2001) - 1000) / 37.0f);
    }
    Case c = Common("exact_math", size, n, in, 4 * n, size);
    c.expected.resize(4 * n);
    for (u32 i = 0; i < n; ++i) {
        const float a = F(in[2 * i]);
        const float b = F(in[2 * i + 1]);
        // Each step rounded on its own: no contraction into a fused multiply-add.
        volatile float product = a * b;
        volatile float sum = product + a;
        c.expected[4 * i] = B(sum - b);
        c.expected[4 * i + 1] = B(product + b);
        volatile float square = a * a;
        c.expected[4 * i + 2] = B(square + b);
        volatile float modified = std::fabs(a) * -b;
        c.expected[4 * i + 3] = B(modified + std::min(a, b));
    }
    return c;
}

// The low four bits of the input give the trip count, 0 to 15, so neighbouring invocations leave
// the loop at different times and a count of 0 must yield 0.
Case DivergentLoop(u32 size, u32 n) {
    const std::vector<u32> in = Words(n, 7);
    Case c = Common("divergent_loop", size, n, in, n, size);
    c.expected.resize(n);
    for (u32 i = 0; i < n; ++i) {
        u32 acc = 0;
        for (u32 k = in[i] & 15; k != 0; --k) {
            // For a count of 3 the accumulator goes 0, 3, 11, 34. The mask keeps the multiplied
            // operand within 24 bits. It changes the result only for 15 trips, where the value
            // before the last step is 34676525, above 0xFFFFFF.
            acc = (acc & 0xFFFFFFu) * 3 + k;
        }
        c.expected[i] = acc;
    }
    return c;
}

// Each invocation expects the input of its right-hand neighbour in the same workgroup, the last
// one that of the first. User data word 8 carries size - 1 here, the mask for the wrap, rather
// than the size; this needs a power of two.
Case LdsExchange(u32 size, u32 n) {
    const std::vector<u32> in = Words(n, 11);
    Case c = Common("lds_exchange", size, n, in, n, size - 1);
    c.program.shared_memory_size = size * 4;
    c.expected.resize(n);
    for (u32 i = 0; i < n; ++i) {
        // Rounds down to the first invocation of the group. With size 64 and i = 127 the group
        // starts at 64, (63 + 1) & 63 is 0, and the expected word is in[64].
        const u32 group = i / size * size;
        c.expected[i] = in[group + ((i - group + 1) & (size - 1))];
    }
    return c;
}

// The same exchange at 48 KiB into shared memory.
Case LdsFar(u32 size, u32 n) {
    // Input, user data and expected words are taken over unchanged; the code, its hash and the
    // shared memory size are what differ. Code and hash are replaced together so that they
    // describe the same program.
    Case c = LdsExchange(size, n);
    c.shader = Load("lds_far");
    c.program.code = c.shader.code;
    c.program.hash = c.shader.hash;
    // 49152 bytes is 48 KiB, followed by one dword per invocation.
    c.program.shared_memory_size = 49152 + size * 4;
    return c;
}

// Works on waves of 64 lanes whatever the workgroup size, so n must be a multiple of 64 or the
// loop below would read past the input. Each invocation owns eight output words.
Case WaveOps(u32 size, u32 n) {
    const std::vector<u32> in = Words(n, 13);
    constexpr u32 Threshold = 0x80000000u;
    constexpr u32 Lane = 45;
    Case c = Common("wave_ops", size, n, in, 8 * n, size, Threshold);
    c.program.user_data[10] = Lane;
    c.expected.assign(8 * n, 0);
    for (u32 i = 0; i < n; ++i) {
        // The wave's first invocation, and from it the lane number: i = 130 is lane 2 of the wave
        // that starts at 128.
        const u32 wave = i / 64 * 64;
        const u32 lane = i - wave;
        u32 above = 0;
        for (u32 l = 0; l < 64; ++l) {
            above += in[wave + l] > Threshold ? 1 : 0;
        }
        // Flips bit 3 of the lane number within each half of 32 lanes and leaves the half alone:
        // lane 5 reads lane 13, lane 40 reads lane 32.
        const u32 swizzled = ((lane & 31) ^ 8) | (lane & 32);
        // Six values for a stride of eight words; the remaining two stay 0, as the output buffer
        // starts zeroed.
        const u32 want[] = {lane, above, in[wave + 5], lane == 37 ? 0xABCDu : 0u, in[wave + swizzled], in[wave + Lane]};
        std::copy(std::begin(want), std::end(want), c.expected.begin() + 8 * i);
    }
    return c;
}

// The output is 16 words however large n is, and the bins rely on Common having zeroed them. Since
// the low four bits of Words run through every value once in 16 words, each bin ends at n / 16
// when n is a multiple of 16.
Case Histogram(u32 size, u32 n) {
    const std::vector<u32> in = Words(n, 17);
    Case c = Common("histogram", size, n, in, 16, size);
    c.expected.assign(16, 0);
    for (const u32 value : in) {
        ++c.expected[value & 15];
    }
    return c;
}

// Common gets an empty input; buffer 0 and the descriptor in words 0 to 3 are then replaced by the
// texels and a typed descriptor of n records of 4 bytes.
Case FormatLoad(u32 size, u32 n) {
    constexpr u64 Texels = 0x10004; // not 16-byte aligned
    std::vector<u8> bytes(4 * n);
    for (u32 k = 0; k < bytes.size(); ++k) {
        // 37 is odd, so 256 consecutive bytes cover all 256 values, and k / 256 shifts the pattern
        // by one from block to block: k = 1 gives 37, k = 257 gives 38. A byte value thereby turns
        // up in different components.
        bytes[k] = static_cast<u8>(k * 37 + k / 256); // every byte value, in varying places
    }
    Case c = Common("format_load", size, n, {}, 4 * n, size);
    c.program.buffers[0] = GuestBuffer::Of(Texels, bytes);
    PutSharp(c.program.user_data, 0,
             TypedBuffer(Texels, 4, n, AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Unorm));
    c.expected.resize(4 * n);
    for (u32 k = 0; k < bytes.size(); ++k) {
        // One float per byte, four per texel: 0 gives 0.0 and 255 gives exactly 1.0.
        c.expected[k] = B(static_cast<float>(bytes[k]) / 255.0f);
    }
    return c;
}

// Writes the object's bytes at a byte offset and grows the vector when needed, filling a gap with
// zeros. Existing bytes outside the written range are kept, so fields can be put in any order, and
// a later write over the same place wins.
template <typename T>
void Put(std::vector<std::byte>& bytes, std::size_t at, const T& value) {
    bytes.resize(std::max(bytes.size(), at + sizeof(T)));
    std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// User data holds just the address of a root table; the descriptors, the multiplier and the
// address of a child table are reached through guest memory. The expected words come from
// ResourceTableExpected, which other callers can use with their own values.
Case ResourceTableCase(u32 size, u32 n) {
    using T = ResourceTable;
    const std::vector<u32> in = Words(n, 19);
    const std::vector<u32> constants{0x11, 0x2200, 0x330000, 0x44000000, 0x5};
    constexpr u32 K = 0x9E3779B1u;
    Case c = Common("resource_table", size, n, in, n, size);
    c.program.buffers.push_back(GuestBuffer::Of(T::Constants, constants));
    // The V#s of the input and output live in the root table, not in user data.
    std::ranges::fill_n(c.program.user_data.begin(), 8, 0u);
    // The 64-bit table address, low dword first. The fill above has cleared the descriptors Common
    // had put into these eight words.
    c.program.user_data[0] = static_cast<u32>(T::Root);
    c.program.user_data[1] = static_cast<u32>(T::Root >> 32);

    GuestBuffer root{T::Root, {}};
    // Root layout in dwords: the child's address from 0, the input descriptor at 4 to 7, the
    // output descriptor at 8 to 11, then the multiplier at its own index. The offsets passed to
    // Put are in bytes, hence the factors of 4.
    Put(root.data, 0, T::Child);
    Put(root.data, 4 * 4, RawBuffer(IN, n * 4));
    Put(root.data, 8 * 4, RawBuffer(OUT, n * 4));
    Put(root.data, T::MultiplierDword * 4, K);
    Put(root.data, 15 * 4, 0xDEADBEEFu); // dwords the program does not read
    GuestBuffer child{T::Child, {}};
    Put(child.data, 0, RawBuffer(T::Constants, static_cast<u32>(constants.size() * 4)));
    // Both tables are moved from here, so they must be complete before this line.
    c.guest_tables = {std::move(root), std::move(child)};
    c.expected = ResourceTableExpected(in, K, constants, size);
    return c;
}

// Two words per invocation: the value of the branch taken, and the number of lanes in the wave
// that take the odd branch, or 0 on lanes that do not. Reads whole waves, so n must be a multiple
// of 64.
Case IfElse(u32 size, u32 n) {
    const std::vector<u32> in = Words(n, 23);
    Case c = Common("if_else", size, n, in, 2 * n, size);
    c.expected.resize(2 * n);
    for (u32 i = 0; i < n; ++i) {
        const u32 a = in[i];
        u32 taking = 0;
        for (u32 l = i / 64 * 64; l < i / 64 * 64 + 64; ++l) {
            // Bit 0 alternates in the sequence from Words, so this comes to 32 for each full wave.
            taking += in[l] & 1;
        }
        const u32 half = a >> 1;
        // Odd words are halved, and multiplied by 5 when bits 1 and 2 are clear; even words are
        // inverted. So 9 gives 4 * 5 = 20, 3 gives 1, and 2 gives 0xFFFFFFFD.
        c.expected[2 * i] = (a & 1) ? ((a & 6) == 0 ? half * 5 : half) : ~a;
        c.expected[2 * i + 1] = (a & 1) ? taking : 0;
    }
    return c;
}

Case LdsAtomics(u32 size, u32 n) {
    std::vector<u32> in = Words(n, 29);
    for (u32 i = 0; i < n; i += 7) {
        in[i] = 0xFFFFFFF0u - i; // large values: the sum wraps, the maximum is near the top
    }
    Case c = Common("lds_atomics", size, n, in, 5 * n, size, 4 * n);
    c.program.shared_memory_size = (size + 4) * 4;
    // The first 4 * n words are overwritten below. The last n words keep the 1, so each of them
    // must be marked exactly so by the program.
    c.expected.assign(5 * n, 1);
    for (u32 i = 0; i < n; ++i) {
        const u32 group = i / size * size;
        const u32 l = i - group;
        // Maximum and wrapping sum over the whole workgroup, the same for each of its invocations.
        u32 max = 0;
        u32 sum = 0;
        for (u32 k = group; k < group + size; ++k) {
            max = std::max(max, in[k]);
            sum += in[k];
        }
        // The first of the four neighbours l belongs to. Local index 6 has quad offset 4 and so
        // expects the inputs at offsets 5 and 7 of the group; the size must be a multiple of 4.
        const u32 quad = group + (l & ~3u);
        const u32 want[] = {in[quad + 1], in[quad + 3], max, sum};
        std::copy(std::begin(want), std::end(want), c.expected.begin() + 4 * i);
    }
    return c;
}

// Combines a sum over a constant buffer with sub-dword pieces of the input, four words per
// invocation. The constants' descriptor takes user data words 12 to 15, the last ones before the
// workgroup id in s16.
Case ScalarLoop(u32 size, u32 n) {
    constexpr u64 Constants = 0x40004; // not 16-byte aligned
    const std::vector<u32> constants{3, 5, 7, 11, 13, 0x10001, 17, 19};
    constexpr u32 Count = 6;
    const std::vector<u32> in = Words(n, 31);
    Case c = Common("scalar_loop", size, n, in, 4 * n, size, Count);
    c.program.buffers.push_back(GuestBuffer::Of(Constants, constants));
    PutSharp(c.program.user_data, 12, RawBuffer(Constants, static_cast<u32>(constants.size() * 4)));
    // 3 + 5 + 7 + 11 + 13 + 65537 = 65576. The two constants after Count are left out, so one trip
    // too many or too few changes each invocation's first word.
    u32 sum = 0;
    for (u32 j = 0; j < Count; ++j) {
        sum += constants[j];
    }
    c.expected.resize(4 * n);
    for (u32 i = 0; i < n; ++i) {
        const u32 a = in[i];
        c.expected[4 * i] = a * constants[5] + sum;
        // For a = 0x89ABCDEF the next three words are 0xCD (byte 1), 0xFFFF89AB (the upper half,
        // sign-extended) and 0x0089CDEF (the lower half with the top byte placed above it).
        c.expected[4 * i + 1] = (a >> 8) & 0xFF;
        c.expected[4 * i + 2] = static_cast<u32>(static_cast<s32>(static_cast<s16>(a >> 16)));
        c.expected[4 * i + 3] = (a & 0xFFFF) | (a >> 24) << 16;
    }
    return c;
}

// Searches the input for a set bit, starting at the position in its top four bits. It returns the
// bit found, or 32, and the number of positions passed over.
Case LoopBreak(u32 size, u32 n) {
    std::vector<u32> in = Words(n, 37);
    for (u32 i = 0; i < n; i += 5) {
        in[i] &= 0xF0000000u; // only the start position: no bit found from there in most cases
    }
    Case c = Common("loop_break", size, n, in, 2 * n, size);
    c.expected.resize(2 * n);
    for (u32 i = 0; i < n; ++i) {
        const u32 a = in[i];
        u32 r = 32;
        u32 steps = 0;
        // a = 0x50000000 starts at bit 5 and stops at bit 28 after 23 steps. Only a zero word runs
        // to the end, with r and steps both 32: a non-zero start is itself a set bit at 28 or
        // above.
        for (u32 j = a >> 28; j < 32; ++j) {
            if (a & (1u << j)) {
                r = j;
                break;
            }
            ++steps;
        }
        c.expected[2 * i] = r;
        c.expected[2 * i + 1] = steps;
    }
    return c;
}

// Each invocation combines the inputs of the next three invocations in its group, wrapping at the
// group's end. Shared memory is 12 bytes per invocation.
Case MemoryWidths(u32 size, u32 n) {
    const std::vector<u32> in = Words(n, 41);
    Case c = Common("memory_widths", size, n, in, 4 * n, size);
    c.program.shared_memory_size = 12 * size;
    // Replaces the raw output descriptor with one of n records of 16 bytes over the same memory,
    // matching the four words each invocation owns.
    PutSharp(c.program.user_data, 4, UintBuffer(c.program.buffers[1].address, 16, n));
    c.expected.resize(4 * n);
    for (u32 i = 0; i < n; ++i) {
        const u32 group = i / size * size;
        const u32 l = i - group;
        const u32 m1 = in[group + (l + 1) % size];
        const u32 m2 = in[group + (l + 2) % size];
        const u32 m3 = in[group + (l + 3) % size];
        // Bits 8 to 23 of the third neighbour, the first neighbour plain and inverted, and the low
        // half of the second.
        const u32 want[] = {(m3 >> 8) & 0xFFFF, m1, ~m1, m2 & 0xFFFF};
        std::copy(std::begin(want), std::end(want), c.expected.begin() + 4 * i);
    }
    return c;
}

// The condition under test is a low byte of 0x42. It has to hold on chosen lanes alone, so that
// some waves skip the guarded code entirely and others run it for one or two lanes.
Case WaveBranch(u32 size, u32 n) {
    std::vector<u32> in = Words(n, 43);
    for (u32& a : in) {
        // Removes the matches that arise by chance, turning 0x42 into 0x43. This must come before
        // the marking below, which it would otherwise undo.
        if ((a & 0xFF) == 0x42) {
            a ^= 1;
        }
    }
    // The condition holds on lane 13 of wave 0, lane 60 of wave 2, lanes 0 and 63 of wave 3 (and
    // every fifth wave after them); never in wave 1.
    for (u32 wave = 0; wave < n / 64; ++wave) {
        const auto mark = [&](u32 lane) { in[wave * 64 + lane] = (in[wave * 64 + lane] & ~0xFFu) | 0x42; };
        switch (wave % 5) {
        case 0: mark(13); break;
        case 2: mark(60); break;
        case 3: mark(0); mark(63); break;
        default: break;
        }
    }
    Case c = Common("wave_branch", size, n, in, n, size, 1);
    c.expected.resize(n);
    for (u32 i = 0; i < n; ++i) {
        const u32 a = in[i];
        // The extra step applies to marked lanes between shared code: a = 0x42 gives (0x43 ^
        // 0x100) * 3 = 0x3C9, while a = 0x43 just gives 0x143.
        c.expected[i] = (a & 0xFF) == 0x42 ? ((a + 1) ^ 0x100) * 3 : a ^ 0x100;
    }
    return c;
}

// Bits 0 and 1 steer two independent decisions, so the four combinations of the low bits cover
// each path.
Case MaskedIfElse(u32 size, u32 n) {
    const std::vector<u32> in = Words(n, 53);
    Case c = Common("masked_if_else", size, n, in, n, size);
    c.expected.resize(n);
    for (u32 i = 0; i < n; ++i) {
        const u32 a = in[i];
        const u32 x = (a & 1) ? a + 5 : a ^ 0xFF00;
        // The second test looks at the original a, not at x: a = 3 gives 8 and then 16; a = 2
        // gives 0xFF02 and then 0x1FE04.
        c.expected[i] = (a & 2) ? x * 2 : x;
    }
    return c;
}

// One nested condition followed by one that must apply again to lanes the first had excluded.
Case ExecWrites(u32 size, u32 n) {
    const std::vector<u32> in = Words(n, 59);
    Case c = Common("exec_writes", size, n, in, n, size);
    c.expected.resize(n);
    for (u32 i = 0; i < n; ++i) {
        const u32 a = in[i];
        // The conditions read a while the steps change x. For a = 7: 7 + 3 = 10, times 5 = 50
        // (0x32), xor 0x40 = 0x72. For a = 4 the last step alone applies and gives 0x44.
        u32 x = a;
        if (a & 1) {
            x += 3;
            if (a & 2) {
                x *= 5;
            }
        }
        if (a & 4) {
            x ^= 0x40;
        }
        c.expected[i] = x;
    }
    return c;
}

// An IEEE half (no NaN or infinity) as a float.
float HalfToFloat(u16 half) {
    // The sign is applied as a factor so that a half of 0x8000 becomes -0.0 rather than 0.0.
    const float sign = (half & 0x8000) ? -1.0f : 1.0f;
    const int exponent = (half >> 10) & 0x1F;
    const int mantissa = half & 0x3FF;
    if (exponent == 0) {
        // Zero and denormals have no implicit leading bit and count in units of 2^-24, so 0x0001
        // is 2^-24.
        return sign * std::ldexp(static_cast<float>(mantissa), -24);
    }
    // Adds the implicit bit 0x400. The bias of 15 and the ten mantissa bits together make 25:
    // 0x3C00 has exponent 15 and gives 1024 * 2^-10 = 1.0.
    return sign * std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
}

// Reads the input at several displaced addresses and a buffer of halves through a typed
// descriptor. The input is longer than n because the displaced reads reach up to index n + 3.
Case BufferOffsets(u32 size, u32 n) {
    constexpr u64 Halves = 0x60002; // 2-byte aligned only
    constexpr u32 Shift = 3;
    const std::vector<u32> in = Words(2 * n + 8, 61);
    std::vector<u16> halves(n);
    for (u32 i = 0; i < n; ++i) {
        u16 h = static_cast<u16>(in[i] >> 7);
        if (((h >> 10) & 0x1F) == 0x1F) {
            // Clears the top exponent bit, which takes the reserved exponent 31 down to 15: 0x7C00
            // becomes 0x3C00.
            h &= 0xBFFF; // no infinities or NaNs
        }
        // The mask removes the exponent bits: i = 0 gives zero, i = 9 the denormal 9 * 2^-24.
        halves[i] = i % 9 == 0 ? static_cast<u16>(i & 0x83FF) : h; // denormals and zeros too
    }
    Case c = Common("buffer_offsets", size, n, in, 4 * n, size, Shift);
    c.program.buffers.push_back(GuestBuffer::Of(Halves, halves));
    PutSharp(c.program.user_data, 12, TypedBuffer(Halves, 2, n, AmdGpu::DataFormat::Format16, AmdGpu::NumberFormat::Float));
    c.expected.resize(4 * n);
    for (u32 i = 0; i < n; ++i) {
        // Invocation 0 expects in[4], in[2], in[1] and its half; the third word is the same for
        // all invocations.
        const u32 want[] = {in[i + Shift + 1], in[i + 2], in[1], B(HalfToFloat(halves[i]))};
        std::copy(std::begin(want), std::end(want), c.expected.begin() + 4 * i);
    }
    return c;
}

// Ten results per invocation at a stride of twelve words, mixing exchanges within the workgroup,
// lane swizzles within the wave and reductions over the workgroup.
Case LdsOps(u32 size, u32 n) {
    std::vector<u32> in = Words(n, 67);
    for (u32 i = 0; i < n; i += 11) {
        in[i] = i % size; // the second compare-and-swap takes these
    }
    Case c = Common("lds_ops", size, n, in, 12 * n, size);
    c.program.shared_memory_size = 3088;
    c.expected.assign(12 * n, 0);
    for (u32 i = 0; i < n; ++i) {
        const u32 group = i / size * size;
        const u32 l = i - group;
        const u32 wave = i / 64 * 64;
        const u32 lane = i - wave;
        const u32 a = in[i];
        // The start values are the neutral elements of the three reductions: all ones for the
        // unsigned minimum, 0 for or and xor.
        u32 min = ~0u;
        u32 bits = 0;
        u32 parity = 0;
        for (u32 k = 0; k < size; ++k) {
            min = std::min(min, in[group + k]);
            // One bit per invocation, repeating after 32, so any group of 32 or more gives all
            // ones.
            bits |= 1u << (k & 31);
            parity ^= in[group + k];
        }
        const u32 m = in[group + (l + 5) % size];
        // The third value is 0 where the input equals the local index, otherwise the input. The
        // sixth mirrors the lanes within each four: lane 5 reads 4 + 3 - 1 = 6. The seventh reads
        // lane 5 or 37, depending on the half of the wave. Words 10 and 11 stay 0.
        const u32 want[] = {l,
                            a,
                            a == l ? 0u : a,
                            m,
                            ~m,
                            in[wave + (lane & ~3u) + 3 - (lane & 3)],
                            in[wave + (lane & 32) + 5],
                            min,
                            bits,
                            parity};
        std::copy(std::begin(want), std::end(want), c.expected.begin() + 12 * i);
    }
    return c;
}

// The lower half of each workgroup expects its own inputs in reverse order, the upper half its
// inputs inverted.
Case BarrierInMask(u32 size, u32 n) {
    const std::vector<u32> in = Words(n, 71);
    Case c = Common("barrier_in_mask", size, n, in, n, size);
    // Four bytes for each invocation of the lower half, which makes size / 2 dwords.
    c.program.shared_memory_size = size * 2;
    c.expected.resize(n);
    for (u32 i = 0; i < n; ++i) {
        const u32 group = i / size * size;
        const u32 l = i - group;
        // With size 64, local index 0 expects the input of local index 31 and index 31 that of 0.
        c.expected[i] = l < size / 2 ? in[group + size / 2 - 1 - l] : ~in[i];
    }
    return c;
}

// Each invocation expects the wrapping sum of its whole workgroup, so one contribution lost or
// counted twice shows in all of the group's words.
Case LdsReduce(u32 size, u32 n) {
    const std::vector<u32> in = Words(n, 73);
    Case c = Common("lds_reduce", size, n, in, n, size);
    c.program.shared_memory_size = size * 4;
    c.expected.resize(n);
    for (u32 group = 0; group < n; group += size) {
        u32 sum = 0;
        for (u32 k = 0; k < size; ++k) {
            sum += in[group + k];
        }
        std::fill_n(c.expected.begin() + group, size, sum);
    }
    return c;
}

// Output layout: word 0 the number of selected inputs, words 1 to n the slots, words n + 1 to 2 *
// n each invocation's rank within its wave.
Case WaveAppend(u32 size, u32 n) {
    constexpr u32 Threshold = 0xA0000000u;
    const std::vector<u32> in = Words(n, 79);
    Case c = Common("wave_append", size, n, in, 1 + 2 * n, size, Threshold);
    c.program.user_data[10] = n;
    c.expected.assign(1 + 2 * n, 0);
    u32 total = 0;
    for (u32 i = 0; i < n; ++i) {
        // Counts the selected lanes below this one in the same wave: if lanes 0 and 3 are
        // selected, they have ranks 0 and 1. Lanes not selected expect 0xFFFFFFFF instead.
        u32 rank = 0;
        for (u32 l = i / 64 * 64; l < i; ++l) {
            rank += in[l] > Threshold ? 1 : 0;
        }
        const bool selected = in[i] > Threshold;
        total += selected ? 1 : 0;
        c.expected[1 + n + i] = selected ? rank : 0xFFFFFFFFu;
    }
    // Every reserved slot marked once, whatever order the waves reserved in.
    c.expected[0] = total;
    std::fill_n(c.expected.begin() + 1, total, 1u);
    return c;
}

// The result in * P + Q + R depends on constants at three places in two guest tables, so a wrong
// address anywhere on the way changes each output word.
Case TableMath(u32 size, u32 n) {
    constexpr VAddr Table = GuestTableBase + 0x2000;
    constexpr VAddr Second = GuestTableBase + 0x3010;
    constexpr u32 P = 0x01000193u;
    constexpr u32 Q = 0xC0FFEE00u;
    constexpr u32 R = 0x00BADF00u;
    const std::vector<u32> in = Words(n, 83);
    // Word 9 is the byte offset of dword 40, where Q is stored below.
    Case c = Common("table_math", size, n, in, n, size, 40 * 4);
    const auto& buffers = c.program.buffers;
    c.program.user_data[0] = static_cast<u32>(Table);
    c.program.user_data[1] = static_cast<u32>(Table >> 32);
    // Clears what is left of the input descriptor. The input now goes to words 4 to 7, where
    // Common had put the output, and the output to words 12 to 15.
    c.program.user_data[2] = c.program.user_data[3] = 0;
    PutSharp(c.program.user_data, 4, RawBuffer(buffers[0].address, static_cast<u32>(buffers[0].data.size())));
    PutSharp(c.program.user_data, 12, RawBuffer(buffers[1].address, static_cast<u32>(buffers[1].data.size())));
    GuestBuffer table{Table, {}};
    for (u32 d = 0; d < 96; ++d) {
        // This must run before the three writes below, which replace some of the filler. A read of
        // dword 41 instead of 40 would add 0x5029 in place of Q.
        Put(table.data, 4 * d, 0x5000u + d); // every dword distinct: a wrong dword shows
    }
    Put(table.data, 4 * 16, Second);
    Put(table.data, 4 * 77, P);
    Put(table.data, 4 * 40, Q);
    GuestBuffer second{Second, {}};
    // R is the third dword, with distinct neighbours around it for the same reason.
    Put(second.data, 0, std::array<u32, 4>{0x6000, 0x6001, R, 0x6003});
    c.guest_tables = {std::move(table), std::move(second)};
    c.expected.resize(n);
    for (u32 i = 0; i < n; ++i) {
        c.expected[i] = in[i] * P + Q + R;
    }
    return c;
}

// The hardware's float-to-integer conversion: toward zero after `round`, saturating at the
// integer range, NaN giving 0.
template <typename Int>
u32 Saturate(float f) {
    // NaN has to be caught first: it fails both comparisons below and would reach the cast.
    if (std::isnan(f)) {
        return 0;
    }
    // A double holds both ends of the 32-bit ranges exactly, whereas a float would round
    // 2147483647 up to 2147483648.
    const double value = static_cast<double>(f);
    if (value <= static_cast<double>(std::numeric_limits<Int>::min())) {
        return static_cast<u32>(std::numeric_limits<Int>::min());
    }
    if (value >= static_cast<double>(std::numeric_limits<Int>::max())) {
        return static_cast<u32>(std::numeric_limits<Int>::max());
    }
    // The value now lies strictly within the range, so the cast is defined; it drops the fraction:
    // 7.75 gives 7 and, for a signed type, -7.75 gives -7.
    return static_cast<u32>(static_cast<Int>(value));
}

// Cycles through boundary values, so n has to be at least the number of edges for each to be used.
// Five results per invocation at a stride of eight words.
Case CvtEdges(u32 size, u32 n) {
    const float edges[] = {0.0f, -0.0f, 0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f, 0.49999997f, 7.75f, -7.75f,
                           2147483520.0f, 2147483648.0f, -2147483648.0f, -2147483904.0f, 4294967040.0f,
                           4294967296.0f, 3.0e9f, -3.0e9f, 1.0e20f, -1.0e20f,
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                           1.0e-30f, -1.0e-30f, 16777217.0f, -8388609.5f};
    std::vector<u32> in(n);
    for (u32 i = 0; i < n; ++i) {
        in[i] = B(edges[i % std::size(edges)]);
    }
    Case c = Common("cvt_edges", size, n, in, 8 * n, size);
    c.expected.assign(8 * n, 0);
    for (u32 i = 0; i < n; ++i) {
        const float f = F(in[i]);
        // The sum is rounded to float before the floor is taken. For 0.49999997f it rounds up to
        // 1.0, so the expected result is 1 although the exact sum lies below 1. For -2.5f the sum
        // is -2.0 and gives -2.
        const float half_up = f + 0.5f;
        const u32 want[] = {Saturate<s32>(f), Saturate<u32>(f), Saturate<s32>(std::floor(f)),
                            Saturate<s32>(std::floor(half_up)), Saturate<s32>(f)};
        std::copy(std::begin(want), std::end(want), c.expected.begin() + 8 * i);
    }
    return c;
}

// Output layout: n words for compare-and-swap, eight words of shared results of which the last two
// stay 0, then two words per invocation.
Case BufferAtomics(u32 size, u32 n) {
    std::vector<u32> in = Words(n, 89);
    for (u32 i = 0; i < n; i += 13) {
        in[i] = i; // the second compare-and-swap takes these
    }
    const u32 words = n + 8 + 2 * n;
    std::vector<u32> start(words, 0);
    // Each compare-and-swap word starts as the input of the same index. The signed minimum and the
    // and start at 0x7FFFFFFF and 0xFFFFFFFF, since the zero used for the others would be a wrong
    // start for them.
    std::copy(in.begin(), in.end(), start.begin());
    start[n + 1] = 0x7FFFFFFF;
    start[n + 2] = 0xFFFFFFFF;
    Case c = Common("buffer_atomics", size, n, in, words, size, n);
    // Same address and same number of words as the buffer Common made, so its descriptor still
    // fits.
    c.program.buffers[1] = GuestBuffer::Of(c.program.buffers[1].address, start);
    c.expected = start;
    s32 smin = 0x7FFFFFFF;
    for (u32 i = 0; i < n; ++i) {
        const u32 a = in[i];
        // The word ends as i, or as 7 where the input already equalled its index, as the loop
        // above arranges for multiples of 13.
        c.expected[i] = a == i ? 7 : i;
        // These results do not depend on the order in which the invocations arrive, which makes
        // them predictable.
        c.expected[n] = std::max(c.expected[n], a);
        smin = std::min(smin, static_cast<s32>(a));
        c.expected[n + 2] &= a;
        c.expected[n + 3] |= a;
        c.expected[n + 4] ^= a;
        c.expected[n + 8 + 2 * i] = a;
        c.expected[n + 9 + 2 * i] = i;
    }
    c.expected[n + 1] = static_cast<u32>(smin);
    c.expected[n + 5] = n;
    return c;
}

// Three input floats and twelve results per invocation at a stride of sixteen words; the last four
// words stay 0.
Case FloatOps(u32 size, u32 n) {
    // No -0.0 beside +0.0: which of two equal zeros min and max return is not fixed.
    const float specials[] = {2.5f, 3.5f, -2.5f, -0.5f, 0.5f, 0.0f, -0.25f, 1.0f, -7.0f, 1.0e-3f, 123456.5f};
    std::vector<u32> in(3 * n);
    for (u32 k = 0; k < in.size(); ++k) {
        // Every fifth value is one of the specials, among them ties for rounding; the others lie
        // between -2000/37 and 2000/37.
        const float value = k % 5 == 0 ? specials[(k / 5) % std::size(specials)]
                                       : static_cast<float>(static_cast<int>(k * 7919 % 4001) - 2000) / 37.0f;
        in[k] = B(value);
    }
    Case c = Common("float_ops", size, n, in, 16 * n, size);
    c.expected.assign(16 * n, 0);
    for (u32 i = 0; i < n; ++i) {
        const float a = F(in[3 * i]);
        const float b = F(in[3 * i + 1]);
        const float d = F(in[3 * i + 2]);
        // Scales by 2^-8 to 2^7 as the low four bits of the index go from 0 to 15.
        const int k = static_cast<int>(i & 15) - 8;
        int exponent = 0;
        const float mantissa = std::frexp(a, &exponent);
        // The volatile variables make the sum and the product round to float before the scaling in
        // the last two results.
        volatile float sum = a + b;
        volatile float product = -a * std::fabs(b);
        // The rounding in the fourth result takes ties to even under the default mode: 2.5 gives 2
        // and 3.5 gives 4. The eighth is the median: a = 1, b = 5, d = 3 gives max(1, min(5, 3)) =
        // 3.
        const u32 want[] = {B(std::floor(a)),
                            B(std::ceil(a)),
                            B(std::trunc(a)),
                            B(std::nearbyint(a)),
                            B(std::ldexp(a, k)),
                            B(mantissa),
                            static_cast<u32>(exponent),
                            B(std::max(std::min(a, b), std::min(std::max(a, b), d))),
                            B(std::min({a, b, d})),
                            B(std::max({a, b, d})),
                            B(sum * 2.0f),
                            B(product * 0.5f)};
        std::copy(std::begin(want), std::end(want), c.expected.begin() + 16 * i);
    }
    return c;
}

// Reads two 64-bit values per invocation, used both as integers and as doubles, and expects eight
// 64-bit results that fill all sixteen words.
Case WideOps(u32 size, u32 n) {
    std::vector<u32> in = Words(4 * n, 97);
    for (u32 i = 0; i < n; ++i) {
        // Doubles of moderate size for the double arithmetic: exponent bits 0x3F0 .. 0x40F.
        for (const u32 dword : {4 * i + 1, 4 * i + 3}) {
            // Dwords 1 and 3 are the upper halves. Sign and mantissa bits stay, and the exponent
            // becomes 0x3F0 plus five random bits, a scale of 2^-15 to 2^16. Neither value is then
            // an infinity or NaN, and sums and products cannot overflow.
            in[dword] = (in[dword] & 0x800FFFFFu) | ((0x3F0u + (in[dword] >> 20 & 31)) << 20);
        }
    }
    Case c = Common("wide_ops", size, n, in, 16 * n, size);
    c.expected.assign(16 * n, 0);
    const auto u64_at = [&](u32 k) { return u64{in[k]} | u64{in[k + 1]} << 32; };
    for (u32 i = 0; i < n; ++i) {
        const u64 x = u64_at(4 * i);
        const u64 y = u64_at(4 * i + 2);
        // Limited to 63, as a shift by 64 or more is undefined for a 64-bit value. It comes from
        // the low dword of x itself.
        const u32 shift = in[4 * i] & 63;
        const double dx = std::bit_cast<double>(x);
        const double dy = std::bit_cast<double>(y);
        // Integer sums wrap modulo 2^64. The fifth result multiplies just the low dwords of x and
        // y and adds all of y.
        const u64 want[] = {x << shift,
                            x >> shift,
                            static_cast<u64>(static_cast<s64>(x) >> shift),
                            x + y,
                            u64{in[4 * i]} * u64{in[4 * i + 2]} + y,
                            std::bit_cast<u64>(dx + dy),
                            std::bit_cast<u64>(dx * dy),
                            std::bit_cast<u64>(static_cast<double>(in[4 * i]))};
        for (u32 k = 0; k < std::size(want); ++k) {
            c.expected[16 * i + 2 * k] = static_cast<u32>(want[k]);
            c.expected[16 * i + 2 * k + 1] = static_cast<u32>(want[k] >> 32);
        }
    }
    return c;
}

// The outer loop may run no times (m = 0), while the inner one tests at its end and runs at least
// once per outer trip.
Case NestedLoops(u32 size, u32 n) {
    const std::vector<u32> in = Words(n, 101);
    Case c = Common("nested_loops", size, n, in, n, size);
    c.expected.resize(n);
    for (u32 i = 0; i < n; ++i) {
        const u32 a = in[i];
        const u32 m = a & 7;
        const u32 b = (a >> 3) & 7;
        u32 acc = 0;
        for (u32 j = 0; j < m; ++j) {
            u32 k = 0;
            do {
                // For a = 10, m is 2 and b is 1. The trip j = 0 adds 1; the trip j = 1 runs twice
                // and adds 1 and 2, so acc ends at 4.
                acc += j * k + 1;
                ++k;
            } while (k < b + j);
        }
        c.expected[i] = acc;
    }
    return c;
}

// Models eight registers, read at one index and written at another. The two indices must differ
// for the third result to show that the write left the other register alone.
Case RegArray(u32 size, u32 n) {
    constexpr u32 Read = 5;
    constexpr u32 Written = 2;
    const std::vector<u32> in = Words(n, 103);
    Case c = Common("reg_array", size, n, in, 4 * n, size, Read);
    c.program.user_data[10] = Written;
    c.expected.assign(4 * n, 0);
    for (u32 i = 0; i < n; ++i) {
        std::array<u32, 8> regs{};
        for (u32 k = 0; k < 8; ++k) {
            regs[k] = in[i] + 3 * k;
        }
        c.expected[4 * i] = regs[Read];
        regs[Written] = 0x77;
        u32 sum = 0;
        for (const u32 value : regs) {
            sum += value;
        }
        // The sum is taken after the write. For an input of 0 the registers hold 0, 3, ... 21 with
        // sum 84; replacing the 6 at index 2 by 0x77 (119) gives 197, and both reads of index 5
        // give 15.
        c.expected[4 * i + 1] = sum;
        c.expected[4 * i + 2] = regs[Read];
    }
    return c;
}

// The output is three stretches of n words. In each, the first `taken` words are 1 and the rest 0,
// whichever invocation marked which slot.
Case AppendGds(u32 size, u32 n) {
    constexpr u32 Threshold = 0x60000000u;
    const std::vector<u32> in = Words(n, 107);
    Case c = Common("append_gds", size, n, in, 3 * n, size, Threshold);
    c.program.user_data[10] = n;
    c.expected.assign(3 * n, 0);
    const auto taken = std::ranges::count_if(in, [](u32 a) { return a > Threshold; });
    for (u32 k = 0; k < 3; ++k) {
        std::fill_n(c.expected.begin() + k * n, taken, 1u);
    }
    return c;
}

// Even inputs expect the input plus 1; invocations with an odd input must leave their output word
// untouched.
Case EarlyExit(u32 size, u32 n) {
    std::vector<u32> in = Words(n, 109);
    for (u32 wave = 0; wave < n / 64; wave += 3) {
        for (u32 l = 0; l < 64; ++l) {
            in[wave * 64 + l] |= 1; // every lane of these waves leaves: the program ends for them
        }
    }
    // A start value other than zero, so that a stray write of 0 by an invocation that has left
    // would show.
    const std::vector<u32> old(n, 0x0DDC0FFEu);
    Case c = Common("early_exit", size, n, in, n, size, 1);
    c.program.buffers[1] = GuestBuffer::Of(c.program.buffers[1].address, old);
    c.expected = old;
    for (u32 i = 0; i < n; ++i) {
        if ((in[i] & 1) == 0) {
            c.expected[i] = in[i] + 1;
        }
    }
    return c;
}

// Checks loads with two formats and a formatted store in one program. The stored texels go to a
// third buffer, so this case also fills also_expected.
Case TypedFormats(u32 size, u32 n) {
    constexpr u64 Texels = 0x70004; // not 16-byte aligned
    std::vector<u32> in = Words(n, 113);
    for (u32& word : in) {
        for (const u32 shift : {0u, 16u}) {
            if (((word >> (shift + 10)) & 0x1F) == 0x1F) {
                word &= ~(0x4000u << shift); // no infinities or NaNs among the halves
            }
        }
    }
    // The floats stored as 8_8_8_8 unorm: exact multiples of 1/255, values a little off them
    // (never half way), values past both ends and NaN.
    std::vector<u32> out(8 * n, 0);
    // The second half of the output buffer holds the source floats for the store. The tests apply
    // in order: k = 7 is NaN, 3 is -0.75, 5 is 1.25, 0 is exactly 0 and 1 is 1.3/255.
    for (u32 k = 0; k < 4 * n; ++k) {
        const float value = k % 11 == 7  ? std::numeric_limits<float>::quiet_NaN()
                            : k % 7 == 3 ? -0.75f
                            : k % 7 == 5 ? 1.25f
                            : k % 3 == 0 ? static_cast<float>(k % 256) / 255.0f
                                         : (static_cast<float>(k % 256) + 0.3f) / 255.0f;
        out[4 * n + k] = B(value);
    }
    // The output size 0 is provisional: the buffer and its descriptor are both replaced below,
    // with 8 * n words or 32 * n bytes.
    Case c = Common("typed_formats", size, n, in, 0, size, n);
    c.program.buffers[1] = GuestBuffer::Of(c.program.buffers[1].address, out);
    c.program.buffers.push_back(GuestBuffer::Of(Texels, std::vector<u32>(n, 0xA5A5A5A5u)));
    PutSharp(c.program.user_data, 0, UintBuffer(IN, 4, n));
    PutSharp(c.program.user_data, 4, RawBuffer(c.program.buffers[1].address, 32 * n));
    PutSharp(c.program.user_data, 12,
             TypedBuffer(Texels, 4, n, AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Unorm));
    // Starts from the initial contents, so the source floats in the second half are expected to
    // survive unchanged.
    c.expected = out;
    std::vector<u32> texels(n);
    for (u32 i = 0; i < n; ++i) {
        const u32 word = in[i];
        const u32 want[] = {B(HalfToFloat(static_cast<u16>(word))), B(HalfToFloat(static_cast<u16>(word >> 16))),
                            B(static_cast<float>(word & 0xFFFF) / 65535.0f), B(static_cast<float>(word >> 16) / 65535.0f)};
        std::copy(std::begin(want), std::end(want), c.expected.begin() + 4 * i);
        u32 texel = 0;
        for (u32 k = 0; k < 4; ++k) {
            const float source = F(out[4 * n + 4 * i + k]);
            const float value = std::isnan(source) ? 0.0f : std::clamp(source, 0.0f, 1.0f); // NaN gives 0
            // Component k lands in byte k. 1.3/255 rounds to 1, 1.25 is clamped to 255, and both
            // -0.75 and NaN give 0.
            texel |= static_cast<u32>(std::nearbyint(value * 255.0f)) << (8 * k);
        }
        texels[i] = texel;
    }
    // Index 2 is the texel buffer, appended after the input and output.
    c.also_expected = {{2, texels}};
    return c;
}

// Bits 0 and 1 of the inputs form two 64-bit lane masks, p and q, per wave. Six results per
// invocation at a stride of eight words; four are the lane's own bit of a combined mask, two
// concern the whole mask.
Case MaskAlgebra(u32 size, u32 n) {
    std::vector<u32> in = Words(n, 127);
    for (u32 l = 0; l < 64 && l < n; ++l) {
        in[l] = (in[l] & ~3u) | (l == 0 ? 0u : 3u); // wave 0: p and q agree, p ^ q is empty
    }
    Case c = Common("mask_algebra", size, n, in, 8 * n, size);
    c.expected.assign(8 * n, 0);
    for (u32 i = 0; i < n; ++i) {
        const u32 wave = i / 64 * 64;
        u64 p = 0;
        u64 q = 0;
        for (u32 l = 0; l < 64; ++l) {
            p |= u64{in[wave + l] & 1} << l;
            q |= u64{(in[wave + l] >> 1) & 1} << l;
        }
        const u32 lane = i - wave;
        const auto bit = [lane](u64 mask) { return static_cast<u32>((mask >> lane) & 1); };
        const u64 diff = p ^ q;
        // The count of p & ~q and the first lane of p ^ q are the same for a whole wave. The empty
        // mask needs its own case, since countr_zero would return 64 where all ones is expected.
        const u32 want[] = {bit(p | q), bit(p & ~q), bit(diff), bit(~p),
                            static_cast<u32>(std::popcount(p & ~q)),
                            diff == 0 ? 0xFFFFFFFFu : static_cast<u32>(std::countr_zero(diff))};
        std::copy(std::begin(want), std::end(want), c.expected.begin() + 8 * i);
    }
    return c;
}

// The first word is the input plus Kept plus 0x444, the second the index of the group's first
// invocation: i = 70 with size 64 gives 64. Either one changes if a scalar value is lost.
Case SgprSpill(u32 size, u32 n) {
    constexpr u32 Kept = 0x0BADCAFEu;
    const std::vector<u32> in = Words(n, 131);
    Case c = Common("sgpr_spill", size, n, in, 2 * n, size, Kept);
    c.expected.resize(2 * n);
    for (u32 i = 0; i < n; ++i) {
        c.expected[2 * i] = in[i] + Kept + 4 * 0x111;
        c.expected[2 * i + 1] = i / size * size;
    }
    return c;
}

// A float as a half rounded toward zero; finite values past the half range give the largest half.
u16 FloatToHalfTowardZero(float value) {
    const u32 bits = B(value);
    const u32 sign = (bits >> 16) & 0x8000;
    const u32 exponent = (bits >> 23) & 0xFF;
    const u32 mantissa = bits & 0x7FFFFF;
    // NaN becomes the quiet half 0x7E00 plus the sign; an infinity stays an infinity, unlike large
    // finite values.
    if (exponent == 0xFF) {
        return static_cast<u16>(sign | (mantissa != 0 ? 0x7E00 : 0x7C00));
    }
    const int e = static_cast<int>(exponent) - 127;
    // 2^16 and above exceed the half range. Rounding toward zero stops at 0x7BFF, which is 65504,
    // instead of going on to infinity.
    if (e > 15) {
        return static_cast<u16>(sign | 0x7BFF);
    }
    if (e >= -14) {
        // Changes the bias from 127 to 15 and cuts off the 13 extra mantissa bits: 1.0 gives 15 <<
        // 10 = 0x3C00, and 2049.7 drops to 2048.
        return static_cast<u16>(sign | static_cast<u32>(e + 15) << 10 | mantissa >> 13);
    }
    if (exponent == 0 || e < -24) {
        return static_cast<u16>(sign);
    }
    // A denormal half counts in units of 2^-24, so the mantissa with its implicit bit moves right
    // by -e - 1 places: e = -24 shifts by 23 and leaves 1. Smaller values have already returned a
    // signed zero.
    return static_cast<u16>(sign | (mantissa | 0x800000) >> (-e - 1));
}

// Each pair of floats gives one word of two halves, the first in the low bits, and one word with
// the first half turned back into a float.
Case HalfPack(u32 size, u32 n) {
    const float edges[] = {1.0f, -1.0f, 0.1f, -0.1f, 1.00048828125f, 1.0009765f, 65504.0f, 65519.0f, 65520.0f,
                           1.0e6f, -1.0e6f, std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), 6.0e-5f, 5.9604645e-8f, 1.0e-7f, 3.0e-6f,
                           -3.0e-6f, 1.0e-9f, 0.0f, -0.0f, 2049.7f, -2049.7f, 0.33333334f};
    std::vector<u32> in(2 * n);
    // Each third word is random with its exponent forced to between -15 and 0, that is, magnitudes
    // from 2^-15 to just under 2. The rest come from the edge list.
    for (u32 k = 0; k < in.size(); ++k) {
        in[k] = k % 3 == 2 ? (Words(1, k)[0] & 0x8FFFFFFFu) | 0x38000000u // around the half range
                           : B(edges[(k * 7) % std::size(edges)]);
    }
    Case c = Common("half_pack", size, n, in, 2 * n, size);
    c.expected.resize(2 * n);
    for (u32 i = 0; i < n; ++i) {
        const u16 low = FloatToHalfTowardZero(F(in[2 * i]));
        const u16 high = FloatToHalfTowardZero(F(in[2 * i + 1]));
        c.expected[2 * i] = low | u32{high} << 16;
        // Handled apart because HalfToFloat does not cover infinities. As finite inputs stop at
        // 0x7BFF, this is true just for an infinite input.
        const bool infinite = (low & 0x7FFF) == 0x7C00;
        c.expected[2 * i + 1] = infinite ? B(std::copysign(std::numeric_limits<float>::infinity(), F(in[2 * i])))
                                         : B(HalfToFloat(low));
    }
    return c;
}

// Each pair of floats gives one word of two unorm values and one of two snorm values, the first
// float in the low half.
Case PackNorm(u32 size, u32 n) {
    const float edges[] = {0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 0.25f, 2.0f, -2.0f, 0.1f, -0.3f, 1.0e-6f, 0.999f,
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN()};
    std::vector<u32> in(2 * n);
    for (u32 k = 0; k < in.size(); ++k) {
        // Values whose scaled form lies a third of the way between two integers: never a tie.
        in[k] = k % 2 == 0 ? B(edges[(k / 2) % std::size(edges)])
                           : B((static_cast<float>(k % 65535) + 0.33f) / 65535.0f * (k % 4 == 1 ? 1.0f : -1.0f));
    }
    Case c = Common("pack_norm", size, n, in, 2 * n, size);
    c.expected.resize(2 * n);
    // NaN is tested before the clamp, which would pass it on to an undefined integer cast. 0.5
    // scales to 32767.5 and rounds to the even 32768.
    const auto unorm = [](float f) -> u32 {
        return std::isnan(f) ? 0 : static_cast<u32>(std::nearbyint(std::clamp(f, 0.0f, 1.0f) * 65535.0f));
    };
    const auto snorm = [](float f) -> u32 {
        const float scaled = std::isnan(f) ? 0.0f : std::nearbyint(std::clamp(f, -1.0f, 1.0f) * 32767.0f);
        // Goes through a signed integer because converting a negative float straight to unsigned
        // is undefined. -1.0 gives -32767, stored as 0x8001.
        return static_cast<u32>(static_cast<s32>(scaled)) & 0xFFFF;
    };
    for (u32 i = 0; i < n; ++i) {
        const float f = F(in[2 * i]);
        const float g = F(in[2 * i + 1]);
        c.expected[2 * i] = unorm(f) | unorm(g) << 16;
        c.expected[2 * i + 1] = snorm(f) | snorm(g) << 16;
    }
    return c;
}

// Eight results per invocation: five of its own word and three of a scalar shared by its
// workgroup.
Case BitOps(u32 size, u32 n) {
    const u32 edges[] = {0u, 0xFFFFFFFFu, 0x80000000u, 0x00010000u, 1u, 0x7FFFFFFFu, 0xFFFF0000u, 0x00F0F000u};
    std::vector<u32> in = Words(n, 137);
    for (u32 k = 0; k < n; k += 3) {
        in[k] = edges[(k / 3) % std::size(edges)];
    }
    // Runs after the loop above so that words 0 to 7 are the edges in order; n must be at least 8.
    // Group g uses word g & 7.
    std::copy(std::begin(edges), std::end(edges), in.begin()); // the per-group scalar values
    Case c = Common("bit_ops", size, n, in, 8 * n, size);
    c.expected.assign(8 * n, 0);
    // Zero has no set bit to find and expects all ones; the standard functions would return 32.
    // high_bit counts from the top, so 0x00010000 gives 15.
    const auto low_bit = [](u32 v) { return v == 0 ? 0xFFFFFFFFu : static_cast<u32>(std::countr_zero(v)); };
    const auto high_bit = [](u32 v) { return v == 0 ? 0xFFFFFFFFu : static_cast<u32>(std::countl_zero(v)); };
    const auto reverse = [](u32 v) {
        u32 r = 0;
        for (u32 b = 0; b < 32; ++b) {
            r |= ((v >> b) & 1) << (31 - b);
        }
        return r;
    };
    for (u32 i = 0; i < n; ++i) {
        const u32 a = in[i];
        const u32 scalar = in[(i / size) & 7];
        // Length of the run of bits equal to the sign bit, from the top: 0xFFFF0000 is inverted to
        // 0x0000FFFF and gives 16. With all bits alike there is no end to the run, and all ones is
        // expected.
        const u32 sign_run = (a == 0 || a == 0xFFFFFFFFu) ? 0xFFFFFFFFu
                                                            : static_cast<u32>(std::countl_zero(a >> 31 ? ~a : a));
        const u32 want[] = {low_bit(a),   high_bit(a),       sign_run,         reverse(a),
                            static_cast<u32>(std::popcount(a)) + 5, low_bit(scalar), high_bit(scalar), reverse(scalar)};
        std::copy(std::begin(want), std::end(want), c.expected.begin() + 8 * i);
    }
    return c;
}

// Each invocation expects its neighbour's pairs and the total of a 64-bit counter shared by the
// workgroup.
Case LdsWide(u32 size, u32 n) {
    const std::vector<u32> in = Words(n, 139);
    Case c = Common("lds_wide", size, n, in, 8 * n, size);
    // Sixteen bytes per invocation and eight for the counter.
    c.program.shared_memory_size = 16 * size + 8;
    c.expected.assign(8 * n, 0);
    for (u32 i = 0; i < n; ++i) {
        const u32 group = i / size * size;
        const u32 l = i - group;
        const u32 m = group + (l + 1) % size;
        u64 counter = 0;
        for (u32 k = group; k < group + size; ++k) {
            // Each invocation adds its input to the low half and 1 to the high half, so the high
            // word is the group size plus the carries. Two inputs 0xFFFFFFFF and 2 give low 1 and
            // high 3.
            counter += u64{in[k]} | u64{1} << 32;
        }
        const u32 want[] = {in[m], m - group, ~in[m], m, static_cast<u32>(counter), static_cast<u32>(counter >> 32)};
        std::copy(std::begin(want), std::end(want), c.expected.begin() + 8 * i);
    }
    return c;
}

Case Grid2d(u32 size, u32 n) {
    // 8 x 8 or 16 x 16 invocations, so the side fits a size of 64 or 256.
    const u32 side = size == 64 ? 8 : 16; // square workgroups
    const u32 groups = n / size;
    // An even number of groups becomes two rows; a single group becomes a 1 x 1 grid, for which
    // the maximum keeps the width from being 0.
    const u32 groups_x = std::max(1u, groups / 2);
    const u32 groups_y = groups / groups_x;
    const u32 columns = side * groups_x;
    const std::vector<u32> in = Words(n, 149);
    Case c = Common("grid_2d", size, n, in, n, size, columns);
    // Replaces the one-dimensional shape Common set up, and the group ids for x and y are enabled
    // to match it.
    c.program.workgroup_size = {side, side, 1};
    c.program.groups = {groups_x, groups_y, 1};
    c.program.tgid_enable = {true, true, false};
    c.program.user_data[10] = side;
    c.program.user_data[11] = side;
    c.expected.resize(n);
    for (u32 y = 0; y < side * groups_y; ++y) {
        for (u32 x = 0; x < columns; ++x) {
            // Row-major over the whole grid, not group by group, so a mix-up of local and group
            // ids moves a result. Position x = 9, y = 2 adds 0x00090002.
            const u32 k = y * columns + x;
            c.expected[k] = in[k] + ((x << 16) | y);
        }
    }
    return c;
}

// Each entry holds the name, which Find searches for, a description, a flag and the builder. The
// flag is true for resource_table and table_math, the two builders that fill guest_tables.
const Program Corpus[] = {
    {"exact_math", "float multiply, add, subtract, mad, mac and modifiers, each rounded as the hardware does", false,
     ExactMath},
    {"divergent_loop", "a loop under s_and_saveexec_b64 with a different trip count per invocation", false,
     DivergentLoop},
    {"lds_exchange", "neighbours' values through shared memory across s_barrier", false, LdsExchange},
    {"wave_ops", "64-lane wave operations: mbcnt, a counted ballot, readlane, writelane, swizzle", false, WaveOps},
    {"histogram", "a histogram of 16 bins by buffer_atomic_add", false, Histogram},
    {"format_load", "buffer_load_format_xyzw of 8_8_8_8 unorm texels", false, FormatLoad},
    {"resource_table", "V#s and a constant from tables in guest memory, s_buffer_load_dword", true,
     ResourceTableCase},
    {"if_else", "a divergent if/else with EXEC saved, flipped and restored, a nested if, EXEC counted", false,
     IfElse},
    {"lds_atomics", "shared-memory add with return, max, add, paired writes and reads across barriers", false,
     LdsAtomics},
    {"scalar_loop", "a scalar loop of s_buffer_load_dword, sub-dword buffer loads and stores", false, ScalarLoop},
    {"loop_break", "a divergent loop left at its top or by a break in its body", false, LoopBreak},
    {"lds_far", "the shared-memory exchange past 48 KiB of shared memory", false, LdsFar},
    {"wave_branch", "wave-wide skips (vccz, scc of a mask) around code masked by s_and_saveexec_b64",
     false, WaveBranch},
    {"masked_if_else", "an if/else and an if made of EXEC masks alone, without branches", false, MaskedIfElse},
    {"exec_writes", "EXEC narrowed without branches by s_mov_b64, a nested save-EXEC and s_and_b64", false,
     ExecWrites},
    {"buffer_offsets", "buffer addresses from soffset registers and constants, offsets, records; half-float format",
     false, BufferOffsets},
    {"lds_ops", "compare-and-swap, min, or, xor, stride-64 pairs and swizzles in shared memory", false, LdsOps},
    {"barrier_in_mask", "a workgroup barrier met while EXEC is narrowed", false, BarrierInMask},
    {"lds_reduce", "a tree reduction: a scalar loop with a divergent if and a barrier each round", false,
     LdsReduce},
    {"wave_append", "a wave-aggregated append: one atomic per wave, its result spread by v_readfirstlane_b32",
     false, WaveAppend},
    {"table_math", "constants through table addresses the program adds to, register offsets and a loaded address",
     true, TableMath},
    {"cvt_edges", "float-to-integer conversions of NaN, infinities and values past the integer range", false,
     CvtEdges},
    {"buffer_atomics", "buffer compare-and-swap with returns, umax, smin, and, or, xor and inc", false,
     BufferAtomics},
    {"float_ops", "floor, ceil, trunc, rndne, ldexp, frexp, med3, min3, max3 and output modifiers", false,
     FloatOps},
    {"wide_ops", "64-bit shifts, add with carry, mad_u64_u32, double add, multiply and conversion", false,
     WideOps},
    {"nested_loops", "a bottom-tested divergent loop (s_cbranch_execnz) inside a top-tested one", false,
     NestedLoops},
    {"reg_array", "a register array indexed by M0 (v_movrels_b32, v_movreld_b32), also in a scalar loop", false,
     RegArray},
    {"early_exit", "a uniform early end and lanes leaving by s_andn2_b64 and s_cbranch_execz", false, EarlyExit},
    {"typed_formats", "tbuffer loads with the instruction's formats, a formatted 8_8_8_8 unorm store", false,
     TypedFormats},
    {"mask_algebra", "lane masks combined by s_or/s_andn2/s_xor/s_not_b64, counted and searched", false,
     MaskAlgebra},
    {"sgpr_spill", "scalar registers spilled to vector lanes across a loop that reuses them", false, SgprSpill},
    {"half_pack", "floats packed to halves rounding toward zero, and back", false, HalfPack},
    {"pack_norm", "floats packed to 16-bit unorm and snorm pairs, clamped, NaN to 0", false, PackNorm},
    {"bit_ops", "bit scans, reversals and counts of vector and scalar values, zero and all ones included", false,
     BitOps},
    {"lds_wide", "64-bit shared memory pairs and a 64-bit shared atomic add", false, LdsWide},
    {"grid_2d", "square workgroups on a two-dimensional grid: local ids in v0 and v1, group ids x and y", false,
     Grid2d},
    {"memory_widths", "16- and 64-bit shared memory, a structured buffer written by index and offset", false,
     MemoryWidths},
};

} // namespace

// Finds the header in the binary and takes the code length and hash from it. A file that cannot be
// opened reads as empty and ends in the failure below, with an empty shader returned.
GuestShader Load(std::string_view name) {
    std::ifstream file{std::string{GCN_COMPUTE_CORPUS_DIR} + "/" + std::string{name} + ".shader", std::ios::binary};
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // A trailing part of less than a dword is dropped here, while the header checks below use the
    // full byte count.
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    // Asks for 32 bytes from the signature on, which covers the fields read later at offsets 8 and
    // 16.
    const auto is_header = [&](std::size_t dword) {
        return dword * 4 + 32 <= bytes.size() && std::memcmp(&bytes[dword * 4], "OrbShdr", 7) == 0;
    };
    // The word count stands for "not found", since a header that is found lies below it.
    std::size_t at = words.size();
    // With this first word, the second one locates the header: a value of 10 puts it at dword 22.
    // The arithmetic is done in size_t so that a large value cannot wrap around to a small index.
    if (words.size() >= 2 && words[0] == 0xBEEB03FF && is_header(2 * std::size_t{words[1]} + 2)) {
        at = 2 * std::size_t{words[1]} + 2;
    } else {
        // Otherwise the first 16384 dwords are searched, and the first match counts.
        for (std::size_t d = 0; d < std::min<std::size_t>(words.size(), 16384); ++d) {
            if (is_header(d)) {
                at = d;
                break;
            }
        }
    }
    if (at >= words.size()) {
        ADD_FAILURE() << name << ": no binary header";
        return {};
    }
    u32 packed;
    std::memcpy(&packed, &bytes[at * 4 + 8], 4);
    // The upper 24 bits hold the code length in bytes: 0x00012034 gives 0x120 = 288 bytes, or 72
    // dwords. The minimum keeps the copy from running into the header or past the file.
    const std::size_t length = std::min<std::size_t>((packed >> 8) / 4, at);
    GuestShader shader;
    shader.code.assign(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(length));
    std::memcpy(&shader.hash, &bytes[at * 4 + 16], 8);
    return shader;
}

// Programs whose global-data-share counters must start at 0.
const Program ZeroedGdsCorpus[] = {
    {"append_gds", "append buffers counted by ds_append in the global data share, lane ranks in both orders", false,
     AppendGds},
};

// The span refers to a static array, so it stays valid for the whole run.
std::span<const Program> Programs() {
    return Corpus;
}

// Kept apart from Programs so that a caller has to ask for these knowingly and clear the counters
// first.
std::span<const Program> ProgramsWithZeroedGds() {
    return ZeroedGdsCorpus;
}

// GoogleTest finds this by argument-dependent lookup and prints a parameter's name instead of its
// raw bytes.
void PrintTo(const Program& program, std::ostream* os) {
    *os << program.name;
}

// Searches both tables. An unknown name records a failure without stopping the test, and the first
// entry is returned because a reference must refer to something.
const Program& Find(std::string_view name) {
    if (const auto it = std::ranges::find(Corpus, name, &Program::name); it != std::end(Corpus)) {
        return *it;
    }
    if (const auto it = std::ranges::find(ZeroedGdsCorpus, name, &Program::name); it != std::end(ZeroedGdsCorpus)) {
        return *it;
    }
    ADD_FAILURE() << "no corpus program " << name;
    return Corpus[0];
}

// Invocation i expects in[i] * k plus one of the first four constants, chosen by its workgroup
// number, plus the fifth; c needs at least five elements. Group 6 uses c[2]. Sums and products
// wrap modulo 2^32.
std::vector<u32> ResourceTableExpected(const std::vector<u32>& in, u32 k, const std::vector<u32>& c, u32 group_size) {
    std::vector<u32> out(in.size());
    for (u32 i = 0; i < in.size(); ++i) {
        const u32 group = i / group_size;
        out[i] = in[i] * k + c[group & 3] + c[4];
    }
    return out;
}

} // namespace GcnCorpus
