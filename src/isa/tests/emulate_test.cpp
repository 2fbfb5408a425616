// The emulation against the host processor, which has every rewritable set: each kind, width,
// register and memory form over a table of operands gives the host's result and defined flags,
// and leaves the undefined flags and every other register as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "isa/isa.h"

namespace emulate_test {
namespace {

// Runs isa_emulate on a prepared register block and the real instruction on the host, then
// compares results and flags. Site builds the record, Block the registers, and RunHost executes
// the instruction in inline assembly from the same operands and starting flags. The first test
// crosses kinds, widths, operands and flag states, the second covers memory addressing, and the
// third holds fixed expected numbers, so it does not depend on the host's answer. Comparisons with
// host flags are limited to isa_defined_flags, since the processor leaves the others undefined.
// The host itself needs MOVBE, BMI1 and LZCNT.
constexpr uint64_t kCf = 1, kZf = 1 << 6, kSf = 1 << 7, kOf = 1 << 11;
constexpr uint64_t kArithmetic = kCf | 0x4 | 0x10 | kZf | kSf | kOf;  // CF PF AF ZF SF OF

// The destination as a full 64-bit register value, and the flags word pushed right after the
// instruction.
struct Host {
    uint64_t dst;
    uint64_t flags;
};

// The instruction itself, between a flags word set before and read after. The stack pointer
// steps past the red zone around the pushes.
#define WITH_FLAGS(insn) \
    "lea -128(%%rsp), %%rsp\n\tpushq %[f]\n\tpopfq\n\t" insn "\n\tpushfq\n\tpopq %[fo]\n\tlea 128(%%rsp), %%rsp"

// Takes out, a and flags by name from the enclosing function. The destination is read and written,
// so its starting value reaches the instruction, and the early-clobber mark keeps the flags output
// out of the input registers.
#define UNARY(insn)                                                                   \
    asm volatile(WITH_FLAGS(insn) : [d] "+r"(out.dst), [fo] "=&r"(out.flags)          \
                 : [s] "r"(a), [f] "r"(flags) : "cc", "memory")
// Adds b as the second source. AT&T order reverses the operands, so b is written first and a in
// the middle: andn computes ~a & b, and bextr takes its control word from b.
#define BINARY(insn)                                                                  \
    asm volatile(WITH_FLAGS(insn) : [d] "+r"(out.dst), [fo] "=&r"(out.flags)          \
                 : [s] "r"(a), [t] "r"(b), [f] "r"(flags) : "cc", "memory")

// Runs kind/width on the host with register operands: dst starts as `dst`, a is the first
// source, b the second.
Host RunHost(int kind, int width, uint64_t dst, uint64_t a, uint64_t b, uint64_t flags) {
    Host out{dst, 0};
    // Kind and width fold into one label: kind 3 at width 16 is 316. Widths stay below 100, so two
    // pairs cannot collide.
    switch (kind * 100 + width) {
    // A 16-bit result leaves the upper 48 bits of the register alone. The assembly works on
    // uint16_t variables, whose upper register bits carry no meaning in C++, so those bits are
    // joined from dst by hand.
    case 316: { uint16_t d = static_cast<uint16_t>(dst), s = static_cast<uint16_t>(a); uint64_t fo;
                asm volatile(WITH_FLAGS("lzcntw %[s], %[d]") : [d] "+r"(d), [fo] "=&r"(fo) : [s] "r"(s), [f] "r"(flags) : "cc");
                return {(dst & ~uint64_t{0xFFFF}) | d, fo}; }
    // The k modifier picks the 32-bit register name. Writing that register clears its upper half,
    // and the mask spells out the same result.
    case 332: UNARY("lzcntl %k[s], %k[d]"); out.dst &= 0xFFFFFFFF; break;
    case 364: UNARY("lzcntq %[s], %[d]"); break;
    case 416: { uint16_t d = static_cast<uint16_t>(dst), s = static_cast<uint16_t>(a); uint64_t fo;
                asm volatile(WITH_FLAGS("tzcntw %[s], %[d]") : [d] "+r"(d), [fo] "=&r"(fo) : [s] "r"(s), [f] "r"(flags) : "cc");
                return {(dst & ~uint64_t{0xFFFF}) | d, fo}; }
    case 432: UNARY("tzcntl %k[s], %k[d]"); out.dst &= 0xFFFFFFFF; break;
    case 464: UNARY("tzcntq %[s], %[d]"); break;
    case 532: BINARY("andnl %k[t], %k[s], %k[d]"); out.dst &= 0xFFFFFFFF; break;
    case 564: BINARY("andnq %[t], %[s], %[d]"); break;
    case 632: BINARY("bextrl %k[t], %k[s], %k[d]"); out.dst &= 0xFFFFFFFF; break;
    case 664: BINARY("bextrq %[t], %[s], %[d]"); break;
    case 732: UNARY("blsil %k[s], %k[d]"); out.dst &= 0xFFFFFFFF; break;
    case 764: UNARY("blsiq %[s], %[d]"); break;
    case 832: UNARY("blsmskl %k[s], %k[d]"); out.dst &= 0xFFFFFFFF; break;
    case 864: UNARY("blsmskq %[s], %[d]"); break;
    case 932: UNARY("blsrl %k[s], %k[d]"); out.dst &= 0xFFFFFFFF; break;
    case 964: UNARY("blsrq %[s], %[d]"); break;
    // A pair without a case fails the test here; otherwise the unchanged dst would be compared as
    // if the host had produced it.
    default: ADD_FAILURE() << "no host form for kind " << kind << " width " << width;
    }
    return out;
}

IsaSite Site(int kind, int width, uint8_t dst, uint8_t src1, uint8_t src2) {
    IsaSite site{};
    site.kind = static_cast<uint8_t>(kind);
    site.width = static_cast<uint8_t>(width);
    site.length = 5;
    site.dst = dst, site.src1 = src1, site.src2 = src2;
    // Zero would mean rax as base and index, so both need the explicit no-register value.
    site.base = site.index = kIsaRegNone;
    return site;
}

// A register block whose every register holds a value of its own.
std::vector<uint64_t> Block(uint64_t flags) {
    std::vector<uint64_t> block(17);
    block[0] = flags;
    // rax gets 0x1111111111111111 and rdx 0x3333333333333333. For r15 the product wraps to
    // 0x1111111111111110, which still differs from the rest, so a write to the wrong register
    // shows.
    for (int r = 0; r < 16; ++r) block[1 + r] = 0x1111111111111111ull * static_cast<uint64_t>(r + 1);
    return block;
}

// Zero, single bits at the edges of the widths, full masks and mixed patterns. 0x10000 and
// 0x100000000 are zero at 16 and 32 bits, which checks that the source is cut to the width before
// it is tested for zero.
const uint64_t kValues[] = {0,          1,          0x80,       0x8000,          0x10000,
                            0x80000000, 0xFFFFFFFF, 0x100000000, 0x8000000000000000, ~uint64_t{0},
                            0x123456789ABCDEF0ull, 0xF0, 0x7FFF0000FFFF0000ull};
// Control words for bextr, with the start in the low byte and the length in the next. 0x0401 takes
// 4 bits from bit 1; 0x0820 starts at bit 32, past the end of a 32-bit operand but inside a 64-bit
// one; 0xFF00 asks for 255 bits and must be cut to the width.
const uint64_t kControls[] = {0x0000, 0x0401, 0x083C, 0x0040, 0xFF00, 0x2010, 0x0820, 0x201F, 0x1F, 0x4000};
// The arithmetic flags start all clear, then all set, so a flag that is wrongly changed shows in
// one of the two runs.
const uint64_t kFlagStates[] = {0x202, 0x202 | kArithmetic};

TEST(IsaEmulate, RegisterFormsAgreeWithTheHost) {
    const struct {
        int kind;
        std::vector<int> widths;
    } forms[] = {{3, {16, 32, 64}}, {4, {16, 32, 64}}, {5, {32, 64}}, {6, {32, 64}},
                 {7, {32, 64}},     {8, {32, 64}},     {9, {32, 64}}};
    int checked = 0;
    for (const auto& form : forms) {
        for (int width : form.widths) {
            for (uint64_t a : kValues) {
                const std::vector<uint64_t> seconds =
                    form.kind == 6 ? std::vector<uint64_t>(std::begin(kControls), std::end(kControls))
                                   : std::vector<uint64_t>(std::begin(kValues), std::end(kValues));
                // Kinds with one source ignore b, so a single zero stands in for the list.
                for (uint64_t b : form.kind == 5 || form.kind == 6 ? seconds : std::vector<uint64_t>{0}) {
                    for (uint64_t flags : kFlagStates) {
                        // dst rax (1), first source rcx (2), second source rdx (3).
                        std::vector<uint64_t> block = Block(flags);
                        block[1 + 1] = a, block[1 + 2] = b;
                        // Kept because a 16-bit result must preserve the upper bits of the old
                        // destination.
                        const uint64_t dst_before = block[1 + 0];
                        const IsaSite site = Site(form.kind, width, 0, 1, 2);
                        isa_emulate(&site, block.data());
                        const Host host = RunHost(form.kind, width, dst_before, a, b, flags);
                        const uint64_t defined = isa_defined_flags(form.kind);
                        const auto where = testing::Message() << isa_kind_name(form.kind) << width << " a=0x" << std::hex
                                                              << a << " b=0x" << b << " flags=0x" << flags;
                        EXPECT_EQ(block[1], host.dst) << where;
                        EXPECT_EQ(block[0] & defined, host.flags & defined) << where;
                        // Undefined flags are held to a stricter rule than the processor's: the
                        // emulation must leave them at their starting value.
                        EXPECT_EQ(block[0] & ~defined, flags & ~defined) << where << ": other flags kept";
                        for (int r = 1; r < 16; ++r) {
                            const uint64_t expected = r == 1 ? a : r == 2 ? b : 0x1111111111111111ull * (r + 1);
                            ASSERT_EQ(block[1 + r], expected) << where << " register " << r;
                        }
                        ++checked;
                    }
                }
            }
        }
    }
    // Guards against loops that silently run too little. The lists above give 1508 rounds: 156 for
    // kinds 3 and 4, 676 for andn, 520 for bextr and 156 for kinds 7 to 9.
    EXPECT_GT(checked, 1000);
}

TEST(IsaEmulate, MemoryFormsAddressLikeTheHost) {
    alignas(16) uint8_t memory[64];
    for (size_t i = 0; i < sizeof(memory); ++i) memory[i] = static_cast<uint8_t>(0xA0 + i * 7);
    const uint64_t base = reinterpret_cast<uint64_t>(memory);
    // The store below uses the image-relative form, so the buffer plays the image and disp 40
    // means memory + 40.
    isa_emulate_set_image(memory);
    for (int width : {16, 32, 64}) {
        for (uint64_t flags : kFlagStates) {
            // movbe load: dst rax from [rbx + rsi*4 + 8].
            std::vector<uint64_t> block = Block(flags);
            // The address works out to base + 2 * 4 + 8 = base + 16, the same place the host reads
            // through at.
            block[1 + 3] = base, block[1 + 6] = 2;
            IsaSite load = Site(1, width, 0, kIsaRegNone, kIsaRegNone);
            load.base = 3, load.index = 6, load.scale = 4, load.disp = 8;
            const uint64_t rax_before = block[1];
            isa_emulate(&load, block.data());
            uint64_t host = rax_before;
            const uint8_t* at = memory + 16;
            // The 16-bit load replaces two bytes of rax and keeps the rest, the 32-bit load clears
            // the upper half, and the 64-bit load replaces the register.
            if (width == 16) {
                uint16_t d = static_cast<uint16_t>(host);
                asm("movbew %[m], %[d]" : [d] "+r"(d) : [m] "m"(*reinterpret_cast<const uint16_t*>(at)));
                host = (host & ~uint64_t{0xFFFF}) | d;
            } else if (width == 32) {
                uint32_t d;
                asm("movbel %[m], %[d]" : [d] "=r"(d) : [m] "m"(*reinterpret_cast<const uint32_t*>(at)));
                host = d;
            } else {
                asm("movbeq %[m], %[d]" : [d] "=r"(host) : [m] "m"(*reinterpret_cast<const uint64_t*>(at)));
            }
            EXPECT_EQ(block[1], host) << "movbe load " << width;
            EXPECT_EQ(block[0], flags) << "movbe leaves the flags";

            // movbe store: [image + 40] from rcx (instruction-pointer relative form).
            uint8_t expected[8];
            const uint64_t value = 0x0102030405060708ull;
            if (width == 16) {
                const uint16_t v = static_cast<uint16_t>(value);
                uint16_t m = 0;
                asm("movbew %[v], %[m]" : [m] "=m"(m) : [v] "r"(v));
                std::memcpy(expected, &m, 2);
            } else if (width == 32) {
                const uint32_t v = static_cast<uint32_t>(value);
                uint32_t m = 0;
                asm("movbel %[v], %[m]" : [m] "=m"(m) : [v] "r"(v));
                std::memcpy(expected, &m, 4);
            } else {
                uint64_t m = 0;
                asm("movbeq %[v], %[m]" : [m] "=m"(m) : [v] "r"(value));
                std::memcpy(expected, &m, 8);
            }
            // The snapshot lets the checks below prove that bytes on both sides of the stored
            // width / 8 stay as they were.
            uint8_t before[64];
            std::memcpy(before, memory, sizeof(memory));
            block = Block(flags);
            block[1 + 1] = value;
            IsaSite store = Site(2, width, kIsaRegNone, 1, kIsaRegNone);
            store.mem_flags = 1, store.disp = 40;
            isa_emulate(&store, block.data());
            EXPECT_EQ(std::memcmp(memory + 40, expected, width / 8), 0) << "movbe store " << width;
            EXPECT_EQ(std::memcmp(memory + 40 + width / 8, before + 40 + width / 8, sizeof(memory) - 40 - width / 8), 0);
            EXPECT_EQ(std::memcmp(memory, before, 40), 0);

            // lzcnt and andn with a memory source: [rdi - 4] with rdi = base + 12.
            for (int kind : {3, 5}) {
                // andn has no 16-bit form, so RunHost has nothing to compare with.
                if (kind == 5 && width == 16) continue;
                block = Block(flags);
                // With disp -4 the operand lies at base + 8, which checks that a negative
                // displacement is sign-extended into the address sum. The store at 40 does not
                // reach these bytes, so later rounds read the same data.
                block[1 + 7] = base + 12;
                block[1 + 2] = 0x00FF00FF00FF00FFull;
                IsaSite site = Site(kind, width, 0, kIsaRegNone, 2);
                site.base = 7, site.disp = -4;
                const uint64_t dst_before = block[1];
                isa_emulate(&site, block.data());
                // Starting from zero matters for the narrow widths: only width / 8 low bytes are
                // copied in, and the rest must not hold stray bits.
                uint64_t a = 0;
                std::memcpy(&a, memory + 8, width / 8);
                const Host h = RunHost(kind, width, dst_before, a, 0x00FF00FF00FF00FFull, flags);
                EXPECT_EQ(block[1], h.dst) << isa_kind_name(kind) << width << " memory source";
                EXPECT_EQ(block[0] & isa_defined_flags(kind), h.flags & isa_defined_flags(kind));
            }
        }
    }
}

TEST(IsaEmulate, EdgeCasesOfTheKinds) {
    // Results worked out by hand. lzcnt of 0x10000 at 32 bits is 15, as bit 16 has 15 bits above
    // it. bextr with 0x083C starts at bit 60 and asks for 8 bits, but 4 remain, giving 0xF; with
    // 0x0840 the start equals the width and the result is 0. blsmsk of 8 is 8 ^ 7 = 0xF, and its
    // 32-bit form clears the old upper half.
    const struct {
        int kind, width;
        uint64_t a, b, dst_before, result;
        uint64_t set, clear;  // flags that must be set / clear afterwards
    } cases[] = {
        {3, 32, 0x00010000, 0, 0, 15, 0, kCf | kZf},
        {3, 32, 0, 0, 0, 32, kCf, kZf},
        {4, 16, 0, 0, 0xABCD000000000000ull, 0xABCD000000000010ull, kCf, kZf},
        {6, 64, 0xF000000000000000ull, 0x083C, 0, 0xF, 0, kZf},
        {6, 64, ~uint64_t{0}, 0x0840, 0, 0, kZf, 0},
        {8, 64, 0, 0, 0, ~uint64_t{0}, kCf | kSf, kZf},
        {8, 32, 8, 0, 0xFFFFFFFF00000000ull, 0xF, 0, kZf | kCf},
    };
    for (const auto& c : cases) {
        std::vector<uint64_t> block = Block(0x202);
        block[1] = c.dst_before, block[2] = c.a, block[3] = c.b;
        const IsaSite site = Site(c.kind, c.width, 0, 1, 2);
        isa_emulate(&site, block.data());
        EXPECT_EQ(block[1], c.result) << isa_kind_name(c.kind) << c.width << " of 0x" << std::hex << c.a;
        EXPECT_EQ(block[0] & c.set, c.set) << isa_kind_name(c.kind);
        EXPECT_EQ(block[0] & c.clear, 0u) << isa_kind_name(c.kind);
    }
    // Kinds without emulation change nothing.
    std::vector<uint64_t> block = Block(0x202);
    const std::vector<uint64_t> before = block;
    // 10 and 11 are the F16C conversions and 12 lies past the last kind. Emulate returns for them
    // before it reads an operand, so the whole block, flags included, must compare equal.
    for (int kind : {10, 11, 12}) {
        const IsaSite site = Site(kind, 32, 0, 1, 2);
        isa_emulate(&site, block.data());
        EXPECT_EQ(block, before) << kind;
    }
}

}  // namespace
} // namespace emulate_test
