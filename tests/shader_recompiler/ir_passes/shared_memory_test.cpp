// Shared-memory simplification, the storage fallback and barrier insertion.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pass_check.h"
#include "program_fixture.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/tests/ir_test_util.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR {
namespace shared_memory_test {
namespace {

using Interp::Inputs;
using Interp::PassKeepsOutputs;
using Fixture = IR::Test::ProgramFixture;

using Test::Count;

// Overload for a single block, next to the one for whole programs, so a test can tell which side
// of a branch an instruction is on.
std::size_t Count(const Block& block, Opcode op) {
    std::size_t count = 0;
    for (const Inst& inst : block) {
        count += inst.GetOpcode() == op ? 1 : 0;
    }
    return count;
}

// Keeps the order of the instructions, which a count would lose: the barrier tests depend on where
// a barrier stands.
std::vector<Opcode> Opcodes(const Block& block) {
    std::vector<Opcode> ops;
    for (const Inst& inst : block) {
        ops.push_back(inst.GetOpcode());
    }
    return ops;
}

// Serves as the invocation's number within the workgroup. The tests derive each invocation's own
// address from it, and usually its neighbour's by flipping the lowest bit.
U32 Id(IREmitter& ir) {
    return ir.GetAttributeU32(Attribute::LocalInvocationId);
}

using Test::Output;
using Test::Compute;

// The first two settings decide between the passes' paths: whether shared memory may be accessed
// in several widths, and how many bytes of it the host offers.
Profile HostProfile(bool explicit_layout, u32 max_shared = 32768) {
    Profile profile{};
    profile.supports_workgroup_explicit_memory_layout = explicit_layout;
    profile.max_shared_memory_size = max_shared;
    profile.subgroup_size = 64;
    return profile;
}

// shared_size is in bytes and has to cover the highest address the test program touches, such as
// 64 invocations * 2 bytes = 128 for one halfword each.
Inputs Workgroup(u32 shared_size, u32 size = 64) {
    Inputs inputs;
    inputs.workgroup_size = size;
    inputs.shared_memory_size = shared_size;
    inputs.max_steps = 1'000'000;
    return inputs;
}

// A syntax list of the blocks in sequence, ending in Return.
void Linear(Program& program) {
    // Adds no branches and no If nodes, so this suits straight-line programs. BuildDivergentIf
    // writes its own list.
    for (Block* block : program.blocks) {
        AbstractSyntaxNode node;
        node.type = AbstractSyntaxNode::Type::Block;
        node.data.block = block;
        program.syntax_list.push_back(node);
    }
    AbstractSyntaxNode ret;
    ret.type = AbstractSyntaxNode::Type::Return;
    program.syntax_list.push_back(ret);
}

// ---------------------------------------------------------------------------------------------
// Simplification

const Profile NO_LAYOUT = HostProfile(false);

// Binds the profile, leaving a function of the program alone that can be handed to
// PassKeepsOutputs. The profile lacks the explicit layout because the pass changes nothing when it
// is there.
void Simplify(Program& program) {
    Optimization::SharedMemorySimplifyPass(program, NO_LAYOUT);
}

TEST(SharedMemorySimplify, AdjacentHalfwordWritesKeepEveryHalf) {
    // Invocation i writes i + 1 to halfword i; after the barrier each reads its neighbour's.
    // Under round-robin stepping the two writers of a dword run side by side: a plain
    // read-modify-write of the dword would lose one half.
    Fixture f;
    IREmitter ir{*f.AddBlock()};
    const U32 id = Id(ir);
    // The byte address is id * 2, so invocations 0 and 1 write the two halves of dword 0.
    ir.WriteShared(16, ir.UConvert(16, ir.IAdd(id, ir.Imm32(1U))),
                   ir.ShiftLeftLogical(id, ir.Imm32(1U)));
    ir.Barrier();
    // Flipping bit 0 pairs the invocations that share a dword: invocation 5 reads halfword 4 and
    // should see 5.
    const U32 neighbour = ir.ShiftLeftLogical(ir.BitwiseXor(id, ir.Imm32(1U)), ir.Imm32(1U));
    Output(ir, U32{ir.UConvert(32, ir.LoadShared(16, false, neighbour))});
    f.Finish();
    // Equal outputs alone would also pass if nothing had been rewritten, so the counts below check
    // that the 16-bit accesses are gone.
    ASSERT_TRUE(PassKeepsOutputs(f.program, Workgroup(128), "SharedMemorySimplifyPass", Simplify));
    EXPECT_EQ(Count(f.program, Opcode::WriteSharedU16), 0U);
    EXPECT_EQ(Count(f.program, Opcode::LoadSharedU16), 0U);
    // An atomic XOR changes just the bits set in its operand, so two invocations updating
    // different halves of a dword both keep their result, in either order.
    EXPECT_EQ(Count(f.program, Opcode::SharedAtomicXor32), 1U);
}

TEST(SharedMemorySimplify, SplitsDoublewordsUnlessA64BitAtomicNeedsThem) {
    const auto build = [](Fixture& f, bool atomic64) {
        IREmitter ir{*f.AddBlock()};
        const U32 id = Id(ir);
        const U32 address = ir.ShiftLeftLogical(id, ir.Imm32(3U));
        // Puts the id in both halves of the low dword and, with the constant added below, 5 in the
        // high one. Invocation 3 writes 0x00030003 and 5, so swapped or lost halves show in the
        // outputs.
        const U64 value = U64{ir.UConvert(64, ir.IMul(id, ir.Imm32(0x10001U)))};
        ir.WriteShared(64, ir.IAdd(value, ir.Imm64(u64{0x500000000})), address);
        // Byte 1024 is beyond the 512 bytes that 64 invocations fill with 8 bytes each. The atomic
        // thus leaves the compared values alone and matters by its presence: 64-bit accesses must
        // then stay whole.
        if (atomic64) {
            (void)ir.SharedAtomicIAdd(ir.Imm32(1024U), value);
        }
        ir.Barrier();
        // XOR with 5 is its own inverse, so invocations pair up across doublewords: 0 reads what 5
        // wrote at byte 40, and 5 reads what 0 wrote.
        const U32 other = ir.ShiftLeftLogical(ir.BitwiseXor(id, ir.Imm32(5U)), ir.Imm32(3U));
        const Value halves = ir.UnpackUint2x32(U64{ir.LoadShared(64, false, other)});
        Output(ir, U32{ir.CompositeExtract(halves, 0)}, 0);
        Output(ir, U32{ir.CompositeExtract(halves, 1)}, 1);
        f.Finish();
    };
    for (const bool atomic64 : {false, true}) {
        SCOPED_TRACE(atomic64);
        Fixture f;
        build(f, atomic64);
        // 1032 bytes are the 1024 below the atomic plus its own 8.
        ASSERT_TRUE(
            PassKeepsOutputs(f.program, Workgroup(1032), "SharedMemorySimplifyPass", Simplify));
        EXPECT_EQ(Count(f.program, Opcode::WriteSharedU64), atomic64 ? 1U : 0U);
        EXPECT_EQ(Count(f.program, Opcode::LoadSharedU64), atomic64 ? 1U : 0U);
    }
}

TEST(SharedMemorySimplify, LeftAloneWithExplicitLayoutOrOutsideCompute) {
    // One round has a vertex stage without the explicit layout, the other a compute stage with it.
    // Either condition is enough for the pass to keep the 16-bit write.
    for (const bool layout : {false, true}) {
        Fixture f;
        if (!layout) {
            f.info.hw_stage = HwStage::Vertex;
        }
        IREmitter ir{*f.AddBlock()};
        ir.WriteShared(16, ir.Imm16(1), ir.Imm32(6U));
        f.Finish();
        Optimization::SharedMemorySimplifyPass(f.program, HostProfile(layout));
        EXPECT_EQ(Count(f.program, Opcode::WriteSharedU16), 1U);
    }
    // A 16-bit write to byte 6 works on the dword at byte 4, bits 16 to 31.
    Fixture f;
    IREmitter ir{*f.AddBlock()};
    ir.WriteShared(16, ir.Imm16(0xBEEF), ir.Imm32(6U));
    // Reads the whole dword, so the result shows both that the value was shifted up by 16 bits and
    // that the low half stayed zero.
    Output(ir, U32{ir.LoadShared(32, false, ir.Imm32(4U))});
    f.Finish();
    Simplify(f.program);
    // A single invocation sees its own write, so the program needs no barrier before the load.
    Inputs inputs = Workgroup(8, 1);
    const Interp::Result result = Interp::Run(f.program, inputs);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.outputs.attributes.at({0, Attribute::Param0, 0}), 0xBEEF0000U);
}

// ---------------------------------------------------------------------------------------------
// Storage fallback

// Every invocation counts itself into word 0 of its workgroup's shared memory, stores its id at
// word 1 + id, and after a barrier reads the count and its neighbour's id.
void BuildCounter(Fixture& f, bool with_halfword) {
    IREmitter ir{*f.AddBlock()};
    const U32 id = Id(ir);
    (void)ir.SharedAtomicIAdd(ir.Imm32(0U), ir.Imm32(1U));
    // The workgroup index is added so that the stored values differ between workgroups. Without
    // it, a group reading another group's slice could still see the right number.
    ir.WriteShared(32, ir.IAdd(id, ir.GetAttributeU32(Attribute::WorkgroupIndex)),
                   ir.ShiftLeftLogical(ir.IAdd(id, ir.Imm32(1U)), ir.Imm32(2U)));
    if (with_halfword) {
        // Byte 600 is clear of the words above, which end at 65 * 4 = 260. All invocations write
        // the same 7, so their order does not matter. This access brings in the second width.
        ir.WriteShared(16, ir.Imm16(7), ir.Imm32(600U));
    }
    ir.Barrier();
    // The barrier makes this the final count, 64 for a workgroup of 64 that starts from zeroed
    // memory.
    Output(ir, U32{ir.LoadShared(32, false, ir.Imm32(0U))}, 0);
    const U32 neighbour = ir.BitwiseXor(id, ir.Imm32(1U));
    Output(ir,
           U32{ir.LoadShared(32, false,
                             ir.ShiftLeftLogical(ir.IAdd(neighbour, ir.Imm32(1U)), ir.Imm32(2U)))},
           1);
    if (with_halfword) {
        Output(ir, U32{ir.UConvert(32, ir.LoadShared(16, false, ir.Imm32(600U)))}, 2);
    }
    f.Finish();
}

// Two independent reasons lead to the fallback: accesses of two widths on a host without the
// explicit layout, or more shared memory than the host offers. The rows take each alone, along
// with cases where neither holds.
TEST(SharedMemoryToStorage, WhenItApplies) {
    struct Row {
        const char* what;
        bool halfword;
        bool layout;
        u32 max_shared;
        bool falls_back;
    };
    const Row rows[] = {
        {"one width, fits", false, false, 32768, false},
        {"two widths with explicit layout, fits", true, true, 32768, false},
        {"two widths without explicit layout", true, false, 32768, true},
        {"more than the host offers", false, true, 512, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture f;
        BuildCounter(f, row.halfword);
        // A buffer already in the list shows that the new one is appended: it must appear at index
        // 1, leaving the existing index valid.
        f.info.buffers.push_back(BufferResource{});
        // 1024 bytes fit the limit of 32768 in three rows and exceed the 512 of the last one.
        const RuntimeInfo runtime = Compute(1024);
        Optimization::SharedMemoryToStoragePass(f.program, runtime,
                                                HostProfile(row.layout, row.max_shared));
        const bool has_shared = Count(f.program, Opcode::LoadSharedU32) != 0;
        EXPECT_EQ(has_shared, !row.falls_back);
        ASSERT_EQ(f.info.buffers.size(), row.falls_back ? 2U : 1U);
        if (row.falls_back) {
            const BufferResource& storage = f.info.buffers[1];
            EXPECT_EQ(storage.buffer_type, BufferType::SharedMemory);
            // The buffer records the widths the program used in shared memory, so the halfword
            // adds U16 to the U32 of the other accesses.
            EXPECT_EQ(storage.used_types, row.halfword ? (Type::U16 | Type::U32) : Type::U32);
            EXPECT_TRUE(storage.is_written);
            EXPECT_FALSE(storage.is_formatted);
            EXPECT_EQ(storage.sharp_fetch, BufferResource{}.sharp_fetch);
        }
    }
}

TEST(SharedMemoryToStorage, WorkgroupsWorkInTheirOwnSlices) {
    constexpr u32 SHARED = 1024;
    constexpr u32 GROUPS = 3;
    Fixture f;
    BuildCounter(f, true);
    // Interprets the program once per workgroup, in whichever form it has at that moment. The pass
    // rewrites the program in place, so the run on real shared memory has to come before it.
    const auto run = [&](bool storage) {
        std::vector<Interp::Outputs> results;
        std::vector<std::vector<u8>> buffers{std::vector<u8>(SHARED * GROUPS, 0)};
        for (u32 group = 0; group < GROUPS; ++group) {
            // After the pass no shared memory is provided, so the results have to come through the
            // buffer.
            Inputs inputs = Workgroup(storage ? 0 : SHARED);
            inputs.attributes[{Attribute::WorkgroupIndex, 0}].assign(64, group);
            inputs.buffers = buffers;
            const Interp::Result result = Interp::Run(f.program, inputs);
            EXPECT_EQ(result.error, "");
            // The next workgroup continues with the buffer this one left behind. If they all used
            // one slice, the count in word 0 would go 64, 128, 192; with separate slices it is 64
            // in each group.
            buffers = result.outputs.buffers;
            results.push_back(result.outputs);
        }
        return results;
    };
    const std::vector<Interp::Outputs> before = run(false);
    // Both reasons for the fallback hold here: 1024 bytes against a limit of 512, and two widths
    // without the explicit layout.
    Optimization::SharedMemoryToStoragePass(f.program, Compute(SHARED), HostProfile(false, 512));
    ASSERT_EQ(FindProblems(f.program), std::vector<std::string>{});
    // The program had no buffers, so the new one gets index 0, which is where run() supplies its
    // memory.
    ASSERT_EQ(f.info.buffers.size(), 1U);
    EXPECT_EQ(Count(f.program, Opcode::LoadSharedU32) + Count(f.program, Opcode::WriteSharedU16),
              0U);
    const std::vector<Interp::Outputs> after = run(true);
    for (u32 group = 0; group < GROUPS; ++group) {
        // Compares the attributes alone, since the buffer contents are bound to differ: shared
        // memory now lives there.
        EXPECT_EQ(after[group].attributes, before[group].attributes) << "workgroup " << group;
    }
}

TEST(SharedMemoryToStorage, WideIncrementHasNoBufferForm) {
    Fixture f;
    IREmitter ir{*f.AddBlock()};
    (void)ir.SharedAtomicInc<U64>(ir.Imm32(0U), ir.Imm64(~u64{0}));
    // A shared size of 64 bytes exceeds the limit of 16 below, so the pass must try to convert the
    // 64-bit increment, and stops there.
    f.Finish();
    EXPECT_FATAL(
        Optimization::SharedMemoryToStoragePass(f.program, Compute(64), HostProfile(false, 16)),
        "Unreachable code!");
}

// ---------------------------------------------------------------------------------------------
// Barriers

Profile BarrierProfile(bool needs_lds_barriers) {
    // Has the explicit layout and the larger memory limit, so the barrier tests differ in whether
    // the host needs barriers around shared memory accesses.
    Profile profile = HostProfile(true);
    profile.needs_lds_barriers = needs_lds_barriers;
    return profile;
}

// The rows give the exact instruction order after the pass. A barrier separates a write from a
// following read, and a read from a following write; neighbouring accesses of the same kind share
// one. Another closes the sequence before unrelated code.
TEST(SharedMemoryBarrier, WithinBlocks) {
    using enum Opcode;
    struct Row {
        const char* what;
        std::function<void(IREmitter&)> build;
        std::vector<Opcode> expected;
    };
    const auto write = [](IREmitter& ir) {
        ir.WriteShared(32, ir.Imm32(1U), ir.Imm32(0U));
    };
    const auto read = [](IREmitter& ir) {
        (void)ir.LoadShared(32, false, ir.Imm32(4U));
    };
    const auto other = [](IREmitter& ir) {
        (void)ir.GetM0();
    };
    const Row rows[] = {
        {"write, write, read, other",
         [&](IREmitter& ir) {
             write(ir);
             write(ir);
             read(ir);
             other(ir);
         },
         {WriteSharedU32, WriteSharedU32, SubgroupBarrier, LoadSharedU32, SubgroupBarrier, GetM0}},
        {"write then a read last",
         [&](IREmitter& ir) {
             // Nothing follows the read in this block, so both barriers stand in front of it, one
             // directly after the other.
             write(ir);
             read(ir);
         },
         {WriteSharedU32, SubgroupBarrier, SubgroupBarrier, LoadSharedU32}},
        {"read, write",
         [&](IREmitter& ir) {
             read(ir);
             write(ir);
             other(ir);
         },
         {LoadSharedU32, SubgroupBarrier, WriteSharedU32, SubgroupBarrier, GetM0}},
        {"read, read",
         [&](IREmitter& ir) {
             read(ir);
             read(ir);
             other(ir);
         },
         {LoadSharedU32, LoadSharedU32, SubgroupBarrier, GetM0}},
        {"no shared access",
         [&](IREmitter& ir) {
             other(ir);
         },
         {GetM0}},
        {"global data share atomics",
         [&](IREmitter& ir) {
             // The atomic works on the global data share, so it does not count as a shared memory
             // access: the reads on both sides stay one run and get a single barrier at the end.
             read(ir);
             (void)ir.SharedAtomicIAdd(ir.Imm32(0U), ir.Imm32(1U), true);
             read(ir);
             other(ir);
         },
         {LoadSharedU32, SharedAtomicIAdd32, LoadSharedU32, SubgroupBarrier, GetM0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture f;
        Block* const block = f.AddBlock();
        IREmitter ir{*block};
        row.build(ir);
        Linear(f.program);
        f.Finish();
        // Any size but 64 gets subgroup barriers.
        Optimization::SharedMemoryBarrierPass(f.program, Compute(256, 128), BarrierProfile(true));
        EXPECT_EQ(Opcodes(*block), row.expected);
    }
    // No shared memory, or another stage: nothing.
    for (const bool compute : {false, true}) {
        Fixture f;
        if (!compute) {
            f.info.hw_stage = HwStage::Fragment;
        }
        Block* const block = f.AddBlock();
        IREmitter ir{*block};
        write(ir);
        read(ir);
        Linear(f.program);
        f.Finish();
        Optimization::SharedMemoryBarrierPass(f.program, Compute(compute ? 0 : 256),
                                              BarrierProfile(false));
        // The extra parentheses are needed because the preprocessor would otherwise split the
        // braced list at its comma into two macro arguments.
        EXPECT_EQ(Opcodes(*block), (std::vector<Opcode>{WriteSharedU32, LoadSharedU32}));
    }
}

// entry: w = id; if (cond(id)) { body: slot[id] = 5 }; merge: read slot[id ^ 1].
struct DivergentIf {
    // Plain pointers to blocks added through the fixture. The struct does not own them, so the
    // fixture has to stay alive while they are used.
    Block* entry;
    Block* body;
    Block* merge;
};

// Builds the if in two forms that have to agree: the branches between the blocks, and the syntax
// list the structured interpreter follows. cond emits its instructions into the entry block, after
// the first write.
DivergentIf BuildDivergentIf(Fixture& f, const std::function<U1(IREmitter&)>& cond) {
    // Braced initialisers are evaluated from left to right, so the blocks are added in the order
    // entry, body, merge.
    DivergentIf d{f.AddBlock(), f.AddBlock(), f.AddBlock()};
    IREmitter ir{*d.entry};
    const U32 id = Id(ir);
    const U32 slot = ir.ShiftLeftLogical(id, ir.Imm32(2U));
    ir.WriteShared(32, id, slot);
    const U1 c = cond(ir);
    IREmitter bir{*d.body};
    // Overwrites the same slot with id + 1000, so the value read in the merge block tells whether
    // that slot's invocation took the branch.
    bir.WriteShared(32, bir.IAdd(id, bir.Imm32(1000U)), slot);
    IREmitter mir{*d.merge};
    const U32 neighbour = mir.ShiftLeftLogical(mir.BitwiseXor(id, mir.Imm32(1U)), mir.Imm32(2U));
    Output(mir, U32{mir.LoadShared(32, false, neighbour)});
    using Node = AbstractSyntaxNode;
    // This node is reused for all three blocks: push_back stores a copy, so its block pointer can
    // be changed afterwards.
    Node block;
    block.type = Node::Type::Block;
    Node if_node;
    if_node.type = Node::Type::If;
    if_node.data.if_node = {c, d.body, d.merge};
    Node end_if;
    end_if.type = Node::Type::EndIf;
    end_if.data.end_if.merge = d.merge;
    Node ret;
    ret.type = Node::Type::Return;
    auto& list = f.program.syntax_list;
    block.data.block = d.entry;
    list.push_back(block);
    list.push_back(if_node);
    block.data.block = d.body;
    list.push_back(block);
    list.push_back(end_if);
    block.data.block = d.merge;
    list.push_back(block);
    list.push_back(ret);
    // The entry goes to the body or straight to the merge block, and the body continues to the
    // merge block, matching the If and EndIf nodes above.
    d.entry->AddBranch(d.body);
    d.entry->AddBranch(d.merge);
    d.body->AddBranch(d.merge);
    f.Finish();
    return d;
}

TEST(SharedMemoryBarrier, DivergentIfOnEveryPerInvocationSource) {
    // The condition differs per invocation through each of these sources: the barrier goes to
    // the merge block, none into the body, every invocation reaches each barrier, and each reads
    // its neighbour's final value.
    struct Source {
        const char* what;
        std::function<U1(IREmitter&)> cond;
        std::function<bool(u32)> holds;
    };
    const Source sources[] = {
        {"LocalInvocationId",
         [](IREmitter& ir) {
             return ir.ILessThan(Id(ir), ir.Imm32(20U), false);
         },
         [](u32 id) {
             return id < 20;
         }},
        {"LocalInvocationIndex",
         [](IREmitter& ir) {
             return ir.ILessThan(ir.GetAttributeU32(Attribute::LocalInvocationIndex), ir.Imm32(20U),
                                 false);
         },
         [](u32 id) {
             return id < 20;
         }},
        {"GlobalInvocationId",
         [](IREmitter& ir) {
             return ir.IEqual(
                 ir.BitwiseAnd(ir.GetAttributeU32(Attribute::GlobalInvocationId), ir.Imm32(1U)),
                 ir.Imm32(0U));
         },
         [](u32 id) {
             return id % 2 == 0;
         }},
        {"LaneId",
         [](IREmitter& ir) {
             return ir.ILessThan(ir.LaneId(), ir.Imm32(7U), false);
         },
         [](u32 id) {
             return id % 64 < 7;
         }},
        {"SubgroupLtMask",
         [](IREmitter& ir) {
             // The mask has a bit for each lane below the current one. Lane 0 has none, while all
             // later lanes have at least bit 0 set, so the low word is zero in lane 0 alone.
             return ir.IEqual(ir.GetAttributeU32(Attribute::SubgroupLtMask), ir.Imm32(0U));
         },
         [](u32 id) {
             return id % 64 == 0;
         }},
    };
    for (const Source& source : sources) {
        SCOPED_TRACE(source.what);
        Fixture f;
        const DivergentIf d = BuildDivergentIf(f, source.cond);
        // The workgroup size is left at its default here, which gives full workgroup barriers,
        // unlike the 128 in WithinBlocks.
        Optimization::SharedMemoryBarrierPass(f.program, Compute(256), BarrierProfile(true));
        ASSERT_EQ(FindProblems(f.program), std::vector<std::string>{});
        EXPECT_EQ(Count(f.program, Opcode::SubgroupBarrier), 0U);
        EXPECT_EQ(d.merge->instructions.front().GetOpcode(), Opcode::Barrier);
        EXPECT_EQ(Count(*d.body, Opcode::Barrier), 0U);
        Inputs inputs = Workgroup(256);
        // Follows the syntax list, so the If and EndIf nodes decide which invocations enter the
        // body.
        inputs.flow = Interp::Flow::SyntaxList;
        const Interp::Result result = Interp::Run(f.program, inputs);
        ASSERT_EQ(result.error, "");
        for (u32 id = 0; id < 64; ++id) {
            // The neighbour's condition decides the value, not the reader's own. With the lane
            // test below 7, invocation 7 reads slot 6 and expects 1006, while invocation 6 reads
            // slot 7 and expects plain 7.
            const u32 neighbour = id ^ 1;
            const u32 expected = source.holds(neighbour) ? neighbour + 1000 : neighbour;
            ASSERT_EQ(result.outputs.attributes.at({id, Attribute::Param0, 0}), expected) << id;
        }
    }
    // A uniform condition: the body gets its own barriers.
    Fixture f;
    // The workgroup index is the same for all invocations of a group, so they enter the body
    // together or not at all, and a barrier inside is reached by the whole group or by none of it.
    const DivergentIf d = BuildDivergentIf(f, [](IREmitter& ir) {
        return ir.INotEqual(ir.GetAttributeU32(Attribute::WorkgroupIndex), ir.Imm32(5U));
    });
    Optimization::SharedMemoryBarrierPass(f.program, Compute(256), BarrierProfile(true));
    EXPECT_EQ(Count(*d.body, Opcode::Barrier), 1U);
    // With the accesses in the body already covered there, the merge block does not start with a
    // barrier.
    EXPECT_NE(d.merge->instructions.front().GetOpcode(), Opcode::Barrier);
}

TEST(SharedMemoryBarrier, BarrierInDivergentCodeIsReported) {
    // What a condition wrongly taken for uniform would give: a barrier only some reach.
    Fixture f;
    const DivergentIf d = BuildDivergentIf(f, [](IREmitter& ir) {
        return ir.ILessThan(ir.LaneId(), ir.Imm32(7U), false);
    });
    // The barriers are placed by hand and the pass is not run. Lanes 0 to 6 stop at this one while
    // the others go on to the one in the merge block, so the group waits at two different places.
    IREmitter{*d.body}.Barrier();
    // Inserted at the start of the block, ahead of the load, where the pass puts its barrier for a
    // divergent condition.
    IREmitter{*d.merge, d.merge->begin()}.Barrier();
    Inputs inputs = Workgroup(256);
    inputs.flow = Interp::Flow::SyntaxList;
    const Interp::Result result = Interp::Run(f.program, inputs);
    // Searches for part of the message, so other details in it may change, and prints the actual
    // error on failure.
    EXPECT_NE(result.error.find("invocations wait at different barriers"), std::string::npos)
        << result.error;
}

} // namespace
} // namespace shared_memory_test
} // namespace Shader::IR
