// Workgroup memory, atomics, barriers and subgroup operations on the software device, validation
// on, against serial CPU references. The device's subgroups have 8 lanes.
#include <bit>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_support/device_profile.h"
#include "gpu_support/spirv_validate.h"
#include "gpu_support/vulkan_harness.h"
#include "test_util.h"

namespace Shader::Backend::SPIRV {
namespace atomics_gpu_test {
namespace {

using namespace Test;
using IR::Attribute;
using IR::Opcode;
using IR::Type;

// A compute program with one output buffer (handle 0, u32/f32/u64 views), built instruction by
// instruction.
class Program {
public:
    // Handle 0 is the output buffer because it is the first entry pushed into info.buffers. The
    // size applies to x only, with y and z at 1, so the local invocation index runs from 0 to
    // workgroup_size - 1. The Prologue goes in here, ahead of whatever a test adds.
    explicit Program(u32 workgroup_size = 1) {
        stage.runtime.hw.cs.workgroup_size = {workgroup_size, 1, 1};
        BufferResource output{};
        output.used_types = Type::U32 | Type::F32 | Type::U64;
        output.is_written = true;
        stage.info.buffers.push_back(output);
        block = stage.NewBlock();
        stage.Node(block);
        (*this)(Opcode::Prologue, {});
    }
    // Inserting before end() appends, so instructions stand in the order of the calls. Nested
    // calls are evaluated before the outer one, which puts an operand's instruction ahead of the
    // one that uses it. The result refers to the new instruction and can be passed on as an
    // operand.
    IR::Value operator()(Opcode op, std::initializer_list<IR::Value> args, u64 flags = 0) {
        return IR::Value{&*block->PrependNewInst(block->end(), op, args, flags)};
    }
    // Takes a constant word index, so invocations that run it write the same word. Tests that need
    // a slot per invocation emit StoreBufferU32 themselves with a computed index.
    void Store(u32 index, IR::Value value) {
        (*this)(Opcode::StoreBufferU32, {IR::Value{0U}, IR::Value{index}, value});
    }
    // The attribute has to be marked as loaded in the stage info as well as read by an
    // instruction, so both are done together here.
    IR::Value Index() {
        stage.info.loads.Set(Attribute::LocalInvocationIndex, 0);
        return (*this)(Opcode::GetAttributeU32, {IR::Value{Attribute::LocalInvocationIndex}, IR::Value{0U}});
    }
    // Runs the program over `memory` (the output buffer's initial words) and returns them after.
    std::vector<u32> Run(std::vector<u32> memory, const Profile& profile = GpuTest::DeviceProfile(),
                         std::vector<GpuTest::Resource> more = {}) {
        (*this)(Opcode::Epilogue, {});
        // Epilogue and Return close the program, so Run is called once per Program and nothing may
        // be appended afterwards. Tests that loop over variants build a new Program for each.
        stage.Node(NodeType::Return);
        const std::vector<u32> words = stage.Emit(profile);
        // A validation failure is recorded but does not stop the run, so the output comparisons
        // still report as well.
        EXPECT_TRUE(GpuTest::IsValidSpirv(words));
        GpuTest::ComputeJob job;
        job.module = words;
        job.resources = {GpuTest::Resource::Buffer(0, memory)};
        // Extra resources follow the output buffer, so last[0] is the output and last[1] the first
        // entry of `more`.
        job.resources.insert(job.resources.end(), more.begin(), more.end());
        last = GpuTest::RunCompute(job);
        return last[0].As<u32>();
    }

    Stage stage;
    IR::Block* block;
    // Resource contents after the latest Run, in the order they were passed in. It is empty until
    // then, and serves tests that check more than the output buffer.
    std::vector<GpuTest::Resource> last;
};

class AtomicsGpu : public GpuTest::VulkanTest {};

TEST_F(AtomicsGpu, WorkgroupAccessesAtByteOffsets) {
    struct Case {
        Type type;
        Opcode write, load;
        u32 width;
    };
    for (const Case& c : {Case{Type::U16, Opcode::WriteSharedU16, Opcode::LoadSharedU16, 16},
                          Case{Type::U32, Opcode::WriteSharedU32, Opcode::LoadSharedU32, 32},
                          Case{Type::U64, Opcode::WriteSharedU64, Opcode::LoadSharedU64, 64}}) {
        Program p;
        // One element type per program: the 64 bytes are 32, 16 or 8 elements depending on the
        // width.
        p.stage.info.shared_types = c.type;
        p.stage.runtime.hw.cs.shared_memory_size = 64;
        // Makes a constant of the case's width from a u32; 32 bits need no conversion.
        const auto value = [&](u32 v) {
            return c.width == 16 ? p(Opcode::ConvertU16U32, {IR::Value{v}})
                   : c.width == 64 ? p(Opcode::ConvertU64U32, {IR::Value{v}})
                                   : IR::Value{v};
        };
        // The way back to u32 for the output buffer. For 64 bits it takes dword 0, which holds the
        // whole test value since the values fit in 8 bits.
        const auto widen = [&](IR::Value v) {
            return c.width == 16 ? p(Opcode::ConvertU32U16, {v})
                   : c.width == 64 ? p(Opcode::CompositeExtractU32x2, {p(Opcode::UnpackUint2x32, {v}), IR::Value{0U}})
                                   : v;
        };
        const u32 bytes = c.width / 8;
        // Element 3 at byte offset 3 * size (6 for 16 bits), its neighbour, and a write far past
        // the end that must land on the spare element.
        p(c.write, {IR::Value{3 * bytes}, value(0xAB)});
        // Written after element 3 on purpose: a store wider than its element would run from
        // element 2 into element 3 and change out[0].
        p(c.write, {IR::Value{2 * bytes}, value(0xCD)});
        p(c.write, {IR::Value{0x100000U}, value(0xEE)});
        p.Store(0, widen(p(c.load, {IR::Value{3 * bytes}})));
        p.Store(1, widen(p(c.load, {IR::Value{2 * bytes}})));
        // A different address from the write at 0x100000, also far past the 64 bytes. Both are
        // multiples of 16, so they are aligned for the three widths.
        p.Store(2, widen(p(c.load, {IR::Value{0x7FFFFFF0U}})));
        const std::vector<u32> out = p.Run(std::vector<u32>(4, 0));
        EXPECT_EQ(out[0], 0xABU) << c.width;
        EXPECT_EQ(out[1], 0xCDU) << c.width;
        EXPECT_EQ(out[2], 0xEEU) << c.width << ": addresses past the end share the spare element";
    }
}

// One invocation, atomics in sequence: each returns the value before it, like the serial model.
TEST_F(AtomicsGpu, BufferAndSharedAtomicsAgainstASerialModel) {
    // One operation in its buffer and workgroup forms, with the operand both use. `apply` is the
    // CPU model: it takes the memory value and the operand and returns the new memory value.
    struct Step {
        Opcode buffer, shared;
        u32 operand;
        std::function<u32(u32, u32)> apply;
    };
    // From 50 memory goes 55, 48, 3, 100, 100, 64, 0, 0x101, 0x1FE. The operand -5 tells the
    // signed maximum from an unsigned one: signed keeps 100, unsigned would take 0xFFFFFFFB. Each
    // step starts from the previous result, so the order matters.
    const std::vector<Step> steps = {
        {Opcode::BufferAtomicIAdd32, Opcode::SharedAtomicIAdd32, 5, [](u32 m, u32 v) { return m + v; }},
        {Opcode::BufferAtomicISub32, Opcode::SharedAtomicISub32, 7, [](u32 m, u32 v) { return m - v; }},
        {Opcode::BufferAtomicSMin32, Opcode::SharedAtomicSMin32, 3,
         [](u32 m, u32 v) { return static_cast<u32>(std::min(static_cast<s32>(m), static_cast<s32>(v))); }},
        {Opcode::BufferAtomicUMax32, Opcode::SharedAtomicUMax32, 100, [](u32 m, u32 v) { return std::max(m, v); }},
        {Opcode::BufferAtomicSMax32, Opcode::SharedAtomicSMax32, static_cast<u32>(-5),
         [](u32 m, u32 v) { return static_cast<u32>(std::max(static_cast<s32>(m), static_cast<s32>(v))); }},
        {Opcode::BufferAtomicUMin32, Opcode::SharedAtomicUMin32, 64, [](u32 m, u32 v) { return std::min(m, v); }},
        {Opcode::BufferAtomicAnd32, Opcode::SharedAtomicAnd32, 0x3C, [](u32 m, u32 v) { return m & v; }},
        {Opcode::BufferAtomicOr32, Opcode::SharedAtomicOr32, 0x101, [](u32 m, u32 v) { return m | v; }},
        {Opcode::BufferAtomicXor32, Opcode::SharedAtomicXor32, 0xFF, [](u32 m, u32 v) { return m ^ v; }},
    };
    const u32 initial = 50;
    std::vector<u32> want_returns;
    u32 memory = initial;
    for (const Step& s : steps) {
        // Recorded before the step is applied, because an atomic returns the old value. The list
        // becomes 50, 55, 48, 3, 100, 100, 64, 0, 0x101.
        want_returns.push_back(memory);
        memory = s.apply(memory, s.operand);
    }
    // Increment, decrement, exchange and compare-exchange after them. The increment wraps at the
    // value memory holds (to 0), the decrement of 0 to its operand.
    const u32 before_inc = memory;
    // Memory is 0x1FE here, and the increment gets the same number as its limit, so it goes to 0
    // instead of 0x1FF. That 0 then sets up the decrement, which wraps to 7.
    const u32 inc_wrap = memory;
    memory = 0;
    const u32 before_dec = memory;
    constexpr u32 DecWrap = 7;
    memory = DecWrap;
    const u32 before_swap = memory;
    memory = 0x1234;
    const u32 before_cmp_miss = memory;   // compare 0: no change
    const u32 before_cmp_hit = memory;    // compare 0x1234: becomes 0x99
    const u32 final_memory = 0x99;

    for (const bool shared : {false, true}) {
        Program p;
        if (shared) {
            p.stage.info.shared_types = Type::U32;
            p.stage.runtime.hw.cs.shared_memory_size = 16;
            // Workgroup memory has no initial contents from the host, so the program writes the 50
            // itself. Address 4 is in bytes, which makes it word 1 of the 16 bytes.
            p(Opcode::WriteSharedU32, {IR::Value{4U}, IR::Value{initial}});
        }
        // Word 0 is kept free: in the buffer variant it is the memory the atomics work on.
        // Returned values fill words 1 to 9 for the steps and 10 to 14 for the five operations
        // after them.
        u32 slot = 1;
        for (const Step& s : steps) {
            const IR::Value old = shared ? p(s.shared, {IR::Value{4U}, IR::Value{s.operand}})
                                         : p(s.buffer, {IR::Value{0U}, IR::Value{0U}, IR::Value{s.operand}});
            p.Store(slot++, old);
        }
        if (shared) {
            p.Store(slot++, p(Opcode::SharedAtomicInc32, {IR::Value{4U}, IR::Value{inc_wrap}}));
            p.Store(slot++, p(Opcode::SharedAtomicDec32, {IR::Value{4U}, IR::Value{DecWrap}}));
            // Stands in for the exchange of the buffer variant: comparing with before_swap (7)
            // matches, so memory becomes 0x1234 and 7 is returned. The operands are the address,
            // the new value, then the value to compare.
            p.Store(slot++, p(Opcode::SharedAtomicCmpSwap32, {IR::Value{4U}, IR::Value{0x1234U}, IR::Value{before_swap}}));
            p.Store(slot++, p(Opcode::SharedAtomicCmpSwap32, {IR::Value{4U}, IR::Value{0x55U}, IR::Value{0U}}));
            p.Store(slot++, p(Opcode::SharedAtomicCmpSwap32, {IR::Value{4U}, IR::Value{0x99U}, IR::Value{0x1234U}}));
            // Copies the final workgroup value to word 0, where the buffer variant has its own, so
            // one expected list fits both.
            p.Store(0, p(Opcode::LoadSharedU32, {IR::Value{4U}}));
        } else {
            p.Store(slot++, p(Opcode::BufferAtomicInc32, {IR::Value{0U}, IR::Value{0U}, IR::Value{inc_wrap}}));
            p.Store(slot++, p(Opcode::BufferAtomicDec32, {IR::Value{0U}, IR::Value{0U}, IR::Value{DecWrap}}));
            p.Store(slot++, p(Opcode::BufferAtomicSwap32, {IR::Value{0U}, IR::Value{0U}, IR::Value{0x1234U}}));
            // Memory is 0x1234 and the comparison is with 0, so 0x55 is not stored. The next one
            // compares with 0x1234 and stores 0x99; both return 0x1234.
            p.Store(slot++, p(Opcode::BufferAtomicCmpSwap32, {IR::Value{0U}, IR::Value{0U}, IR::Value{0x55U}, IR::Value{0U}}));
            p.Store(slot++, p(Opcode::BufferAtomicCmpSwap32,
                              {IR::Value{0U}, IR::Value{0U}, IR::Value{0x99U}, IR::Value{0x1234U}}));
        }
        std::vector<u32> initial_memory(32, 0);
        initial_memory[0] = initial;
        const std::vector<u32> out = p.Run(initial_memory);
        std::vector<u32> want = {final_memory};
        want.insert(want.end(), want_returns.begin(), want_returns.end());
        want.insert(want.end(), {before_inc, before_dec, before_swap, before_cmp_miss, before_cmp_hit});
        // Compares the 15 words the program defines: the final memory value, nine step results and
        // five more. The rest of the 32 words is unused.
        EXPECT_EQ(std::vector<u32>(out.begin(), out.begin() + want.size()), want) << (shared ? "shared" : "buffer");
    }
}

// Float minimum and maximum built from integer atomics (the device's float atomic flags off).
TEST_F(AtomicsGpu, EmulatedFloatMinimumAndMaximum) {
    Profile profile = GpuTest::DeviceProfile();
    profile.supports_buffer_fp32_atomic_min_max = false;
    struct Case {
        Opcode op;
        f32 stored, operand, want_memory;
    };
    // Pairs of zeros check that -0.0 orders below 0.0. Pairs of negatives check the order of the
    // bit patterns: -1.0 is 0xBF800000 and -3.0 is 0xC0400000, so a plain signed integer minimum
    // would keep -1.0 where -3.0 is wanted.
    const Case cases[] = {
        {Opcode::BufferAtomicFMin32, 1.0f, -2.0f, -2.0f},
        {Opcode::BufferAtomicFMin32, 0.0f, -0.0f, -0.0f},
        {Opcode::BufferAtomicFMax32, -0.0f, 0.0f, 0.0f},
        {Opcode::BufferAtomicFMin32, -1.0f, -3.0f, -3.0f},
        {Opcode::BufferAtomicFMax32, -1.0f, -3.0f, -1.0f},
        {Opcode::BufferAtomicFMax32, 2.0f, 5.0f, 5.0f},
        {Opcode::BufferAtomicFMin32, 2.0f, 5.0f, 2.0f},
    };
    Program p;
    // The first seven words are the memory of the cases, one word each; the next seven receive the
    // values the atomics return. Word i and word 7 + i belong to case i.
    std::vector<u32> memory(2 * std::size(cases));
    for (u32 i = 0; i < std::size(cases); ++i) {
        const IR::Value old = p(cases[i].op, {IR::Value{0U}, IR::Value{i}, IR::Value{cases[i].operand}});
        p(Opcode::StoreBufferF32, {IR::Value{0U}, IR::Value{static_cast<u32>(std::size(cases)) + i}, old});
        memory[i] = std::bit_cast<u32>(cases[i].stored);
    }
    const std::vector<u32> out = p.Run(memory, profile);
    for (u32 i = 0; i < std::size(cases); ++i) {
        // Compared as bits, since as floats 0.0 and -0.0 are equal and the zero cases would pass
        // with either sign.
        EXPECT_EQ(out[i], std::bit_cast<u32>(cases[i].want_memory)) << "case " << i;
        EXPECT_EQ(out[std::size(cases) + i], std::bit_cast<u32>(cases[i].stored)) << "case " << i << " result";
    }
}

// Invocation i writes its slot, the barrier, then reads its neighbour's.
TEST_F(AtomicsGpu, BarrierOrdersWorkgroupWritesBeforeReads) {
    Program p{64};
    p.stage.info.shared_types = Type::U32;
    // 64 invocations with one u32 each need 256 bytes.
    p.stage.runtime.hw.cs.shared_memory_size = 256;
    const IR::Value index = p.Index();
    // Word i gets 3 * i. Shared addresses are in bytes, hence the multiplication by 4.
    p(Opcode::WriteSharedU32, {p(Opcode::IMul32, {index, IR::Value{4U}}), p(Opcode::IMul32, {index, IR::Value{3U}})});
    // Without it an invocation could load its neighbour's word before the neighbour has written
    // it.
    p(Opcode::Barrier, {});
    // The mask wraps the last invocation to the first: 62 reads word 63 and gets 189, 63 reads
    // word 0 and gets 0.
    const IR::Value neighbour = p(Opcode::BitwiseAnd32, {p(Opcode::IAdd32, {index, IR::Value{1U}}), IR::Value{63U}});
    p(Opcode::StoreBufferU32, {IR::Value{0U}, index, p(Opcode::LoadSharedU32, {p(Opcode::IMul32, {neighbour, IR::Value{4U}})})});
    const std::vector<u32> out = p.Run(std::vector<u32>(64, 0));
    for (u32 i = 0; i < 64; ++i) {
        EXPECT_EQ(out[i], ((i + 1) & 63) * 3) << i;
    }
}

// An OR of zero leaves the word and returns it like any OR, alone and among the non-zero ORs of
// other invocations on the same words.
TEST_F(AtomicsGpu, SharedOrOfZeroReturnsTheWordAndLeavesIt) {
    for (const bool wide : {false, true}) {
        // The 64-bit round needs shared int64 atomics, so it is skipped on a device profile
        // without them; the 32-bit round and the second program still run.
        if (wide && !GpuTest::DeviceProfile().supports_shared_int64_atomics) {
            continue;
        }
        Program p;
        p.stage.info.shared_types = wide ? Type::U64 : Type::U32;
        p.stage.info.uses_shared_int64_atomics = wide;
        p.stage.runtime.hw.cs.shared_memory_size = 16;
        // 64-bit values keep the low dword's bits in their high dword too.
        const auto value = [&](u32 v) {
            return wide ? p(Opcode::PackUint2x32, {p(Opcode::CompositeConstructU32x2, {IR::Value{v}, IR::Value{v}})})
                        : IR::Value{v};
        };
        // Takes dword 1, the high half of a 64-bit value. Since `value` puts the same bits in both
        // halves, the expected numbers are the same for both widths, and an OR that lost the high
        // dword would show.
        const auto low = [&](IR::Value v) {
            return wide ? p(Opcode::CompositeExtractU32x2, {p(Opcode::UnpackUint2x32, {v}), IR::Value{1U}}) : v;
        };
        const Opcode write = wide ? Opcode::WriteSharedU64 : Opcode::WriteSharedU32;
        const Opcode load = wide ? Opcode::LoadSharedU64 : Opcode::LoadSharedU32;
        const Opcode atomic_or = wide ? Opcode::SharedAtomicOr64 : Opcode::SharedAtomicOr32;
        // Byte 8 is aligned for both widths. The word goes 0x50, 0x50 after the OR of zero, 0x53
        // after the OR of 3, and stays 0x53 after the last zero; the stores hold the value before
        // each OR, then the final load.
        p(write, {IR::Value{8U}, value(0x50)});
        p.Store(0, low(p(atomic_or, {IR::Value{8U}, value(0)})));
        p.Store(1, low(p(atomic_or, {IR::Value{8U}, value(0x3)})));
        p.Store(2, low(p(atomic_or, {IR::Value{8U}, value(0)})));
        p.Store(3, low(p(load, {IR::Value{8U}})));
        EXPECT_EQ(p.Run(std::vector<u32>(4, 0)), (std::vector<u32>{0x50, 0x50, 0x53, 0x53})) << (wide ? 64 : 32);
    }
    // Invocation i ORs bit i % 32 into word i / 32 when i is odd, zero when it is even.
    Program p{64};
    p.stage.info.shared_types = Type::U32;
    p.stage.runtime.hw.cs.shared_memory_size = 8;
    const IR::Value index = p.Index();
    // Byte address of the invocation's word: i >> 5 picks word 0 or 1, times 4. Invocation 40 gets
    // address 4.
    const IR::Value word = p(Opcode::IMul32, {p(Opcode::ShiftRightLogical32, {index, IR::Value{5U}}), IR::Value{4U}});
    // The 32 invocations of a word all write the same zero, so their order does not matter. The
    // barrier after it keeps a late zero from erasing bits already ORed in.
    p(Opcode::WriteSharedU32, {word, IR::Value{0U}});
    p(Opcode::Barrier, {});
    const IR::Value odd = p(Opcode::INotEqual32, {p(Opcode::BitwiseAnd32, {index, IR::Value{1U}}), IR::Value{0U}});
    // For i = 35 this is 1 << 3 on word 1; for i = 34 it is 0.
    const IR::Value bit =
        p(Opcode::SelectU32, {odd, p(Opcode::ShiftLeftLogical32, {IR::Value{1U}, p(Opcode::BitwiseAnd32, {index, IR::Value{31U}})}),
                              IR::Value{0U}});
    // Returned values start at output word 2, leaving words 0 and 1 for the final contents.
    p(Opcode::StoreBufferU32, {IR::Value{0U}, p(Opcode::IAdd32, {index, IR::Value{2U}}), p(Opcode::SharedAtomicOr32, {word, bit})});
    // The loads below must come after the ORs of the whole workgroup, or the final words could
    // miss bits.
    p(Opcode::Barrier, {});
    p(Opcode::StoreBufferU32, {IR::Value{0U}, p(Opcode::ShiftRightLogical32, {index, IR::Value{5U}}), p(Opcode::LoadSharedU32, {word})});
    const std::vector<u32> out = p.Run(std::vector<u32>(66, 0));
    // Bits 1, 3, up to 31 come from the odd invocations, which gives 0xAAAAAAAA in both words.
    EXPECT_EQ(out[0], 0xAAAAAAAAU);
    EXPECT_EQ(out[1], 0xAAAAAAAAU);
    for (u32 i = 0; i < 64; ++i) {
        // What an invocation read held only bits of its word's odd invocations, and not its own.
        EXPECT_EQ(out[2 + i] & ~0xAAAAAAAAU, 0U) << i;
        // Its own bit is set by its own OR at the earliest, and the atomic returns the value
        // before that.
        EXPECT_EQ(out[2 + i] & (1U << (i % 32)), 0U) << i;
    }
}

// Subgroup operations in a 64-invocation workgroup of 8-lane subgroups.
TEST_F(AtomicsGpu, SubgroupOperations) {
    const u32 width = GpuTest::DeviceProfile().subgroup_size;
    // The votes, lane numbers and expected values below are written for 8 lanes, so another width
    // ends the test here.
    ASSERT_EQ(width, 8U);
    Program p{64};
    p.stage.info.uses_lane_id = true;
    const IR::Value index = p.Index();
    const IR::Value lane = p(Opcode::LaneId, {});
    // Gives each invocation a row of 8 output words, one column per operation: invocation 10,
    // column 3 is word 83.
    const auto out = [&](u32 column, IR::Value v) {
        p(Opcode::StoreBufferU32, {IR::Value{0U}, p(Opcode::IAdd32, {p(Opcode::IMul32, {index, IR::Value{8U}}), IR::Value{column}}), v});
    };
    out(0, lane);
    // Lanes 1 and 3 of every subgroup vote.
    const IR::Value votes = p(Opcode::INotEqual32,
                              {p(Opcode::BitwiseAnd32, {p(Opcode::ShiftLeftLogical32, {IR::Value{1U}, lane}), IR::Value{0b1010U}}),
                               IR::Value{0U}});
    // Lanes 1 and 3 make the mask 0b1010. Its lowest set bit is 1, and the inverse ballot is true
    // again in just those two lanes.
    const IR::Value ballot = p(Opcode::Ballot, {votes});
    out(1, p(Opcode::CompositeExtractU32x2, {p(Opcode::UnpackUint2x32, {ballot}), IR::Value{0U}}));
    out(2, p(Opcode::BallotFindLsb, {ballot}));
    out(3, p(Opcode::SelectU32, {p(Opcode::InverseBallot, {ballot}), IR::Value{1U}, IR::Value{0U}}));
    // The operand differs in every lane, so the result shows which lane was read: invocations 8 to
    // 15 get 108 from lane 0, and 11 from the ReadLane of lane 3 below.
    out(4, p(Opcode::ReadFirstLane, {p(Opcode::IAdd32, {index, IR::Value{100U}})}));
    out(5, p(Opcode::ReadLane, {index, IR::Value{3U}}));
    out(6, p(Opcode::ShuffleXor, {index, IR::Value{1U}}));
    // True for the whole subgroup that contains invocation 42, which is 40 to 47, and false in the
    // others.
    out(7, p(Opcode::SelectU32, {p(Opcode::GroupAny, {p(Opcode::IEqual32, {index, IR::Value{42U}})}), IR::Value{1U},
                                 IR::Value{0U}}));
    // 0xEE (238) is not among the expected values, so a store that did not happen is noticed.
    const std::vector<u32> got = p.Run(std::vector<u32>(64 * 8, 0xEE));
    for (u32 i = 0; i < 64; ++i) {
        const u32 l = i % 8;
        // Index of lane 0 in the invocation's subgroup, with subgroups taken as runs of 8
        // consecutive indices: i = 42 gives lane 2 and first 40.
        const u32 first = i - l;
        const std::vector<u32> want = {l, 0b1010, 1, (l == 1 || l == 3) ? 1U : 0U, first + 100, first + 3, i ^ 1,
                                       (first <= 42 && 42 < first + 8) ? 1U : 0U};
        EXPECT_EQ(std::vector<u32>(got.begin() + i * 8, got.begin() + i * 8 + 8), want) << "invocation " << i;
    }
}

// V_WRITELANE: the guest lane is the invocation's place in its 64-lane wave.
TEST_F(AtomicsGpu, WriteLaneChangesOneLaneOfEveryWave) {
    // 256 invocations make four waves of 64.
    Program p{256};
    const IR::Value index = p.Index();
    // The operands are the value to keep, the value to write and the lane. Lane 37 is beyond the
    // device's 8-lane subgroups, so the device's own lane number could never match it.
    const IR::Value written = p(Opcode::WriteLane, {index, IR::Value{1000U}, IR::Value{37U}});
    p(Opcode::StoreBufferU32, {IR::Value{0U}, index, written});
    const std::vector<u32> out = p.Run(std::vector<u32>(256, 0));
    for (u32 i = 0; i < 256; ++i) {
        // 37 + 64 * k for the four waves; the other invocations keep their index.
        const bool lane_37 = i == 37 || i == 101 || i == 165 || i == 229;
        EXPECT_EQ(out[i], lane_37 ? 1000U : i) << i;
    }
}

TEST_F(AtomicsGpu, ImageAtomicsOnAnR32UintImage) {
    Program p;
    ImageResource image{};
    image.sharp_fetch.immediates = {0, 0x10400000, 0x00000003 | (3U << 14), 0x90000000, 0, 0, 0, 0}; // 4x4, Format32 Uint
    image.is_written = true;
    image.is_atomic = true;
    p.stage.info.images.push_back(image);
    p.stage.info.has_storage_images = true;
    // x = 1, y = 2, which is texel 2 * 4 + 1 = 9 in the row-by-row array below.
    const IR::Value coords = p(Opcode::CompositeConstructU32x2, {IR::Value{1U}, IR::Value{2U}});
    // The texel goes from 10 to 15, stays 15 against the maximum with 3, becomes 77, then 9 as the
    // comparison with 77 matches. The returned values are therefore 10, 15, 15, 77.
    p.Store(0, p(Opcode::ImageAtomicIAdd32, {IR::Value{0U}, coords, IR::Value{5U}}));
    p.Store(1, p(Opcode::ImageAtomicUMax32, {IR::Value{0U}, coords, IR::Value{3U}}));
    p.Store(2, p(Opcode::ImageAtomicExchange32, {IR::Value{0U}, coords, IR::Value{77U}}));
    p.Store(3, p(Opcode::ImageAtomicCmpSwap32, {IR::Value{0U}, coords, IR::Value{9U}, IR::Value{77U}}));
    std::vector<u32> texels(16, 0);
    texels[2 * 4 + 1] = 10;
    std::vector<std::byte> bytes(64);
    std::memcpy(bytes.data(), texels.data(), 64);
    const std::vector<u32> out =
        p.Run(std::vector<u32>(4, 0), GpuTest::DeviceProfile(),
              {GpuTest::Resource::Image(1, GpuTest::ResourceKind::StorageImage, GpuTest::ImageFormat::R32Uint, 4, 4, bytes)});
    EXPECT_EQ(out, (std::vector<u32>{10, 15, 15, 77}));
    const auto image_out = p.last[1].As<u32>();
    EXPECT_EQ(image_out[2 * 4 + 1], 9U);
    // A texel at other coordinates must keep its zero.
    EXPECT_EQ(image_out[0], 0U);
}

// Plain TEST without the Vulkan fixture: the module is emitted, validated and disassembled but not
// run, so the profile can claim features whatever the device offers.
TEST(AtomicsValidation, NativeFloatAtomicsAndMixedWorkgroupTypes) {
    Program p;
    p.stage.info.shared_types = Type::U32 | Type::U64;
    p.stage.runtime.hw.cs.shared_memory_size = 32;
    p.stage.info.uses_buffer_atomic_float_min_max = true;
    p(Opcode::BufferAtomicFMin32, {IR::Value{0U}, IR::Value{0U}, IR::Value{1.0f}});
    // Byte 8 is element 1 seen as u64 and word 2 seen as u32, so the program accesses the same
    // bytes through both types.
    p(Opcode::WriteSharedU64, {IR::Value{8U}, IR::Value{u64{1}}});
    p.Store(0, p(Opcode::LoadSharedU32, {IR::Value{8U}}));
    // Ends the program by hand as Run does, because Run would also dispatch it.
    p(Opcode::Epilogue, {});
    p.stage.Node(NodeType::Return);
    Profile profile = BareProfile();
    profile.supports_buffer_fp32_atomic_min_max = true;
    profile.supports_workgroup_explicit_memory_layout = true;
    const std::vector<u32> words = p.stage.Emit(profile);
    EXPECT_TRUE(GpuTest::IsValidSpirv(words));
    const std::string text = GpuTest::DisassembleSpirv(words);
    EXPECT_NE(text.find("OpAtomicFMinEXT"), std::string::npos);
    // The 64-bit write must go through a u64 pointer into its own u64 view of workgroup memory;
    // the disassembly is printed if it does not.
    EXPECT_NE(text.find("OpAccessChain %_ptr_Workgroup_u64_id %shared_mem_u64 %u32_id_0"), std::string::npos) << text;
}

} // namespace
} // namespace atomics_gpu_test
} // namespace Shader::Backend::SPIRV
