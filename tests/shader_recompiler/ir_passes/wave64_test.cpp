// Wave64 lowering: programs written for 64-lane waves give the same ballots, lane reads, lane
// masks and lane-addressed stores on hosts whose subgroups have 8 or 32 lanes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pass_check.h"
#include "program_fixture.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR {
namespace wave64_test {
namespace {

using Interp::Inputs;
using Fixture = IR::Test::ProgramFixture;

using Test::Count;
using Test::Output;
using Test::Compute;

// The default memory limit is roomy for the programs here and the explicit layout is off, so most
// tests vary only the subgroup width.
Profile Host(u32 subgroup, u32 max_shared = 65536, bool layout = false) {
    Profile profile{};
    profile.subgroup_size = subgroup;
    profile.max_shared_memory_size = max_shared;
    profile.supports_workgroup_explicit_memory_layout = layout;
    return profile;
}

// Serves nodes that carry a block or nothing. If and EndIf nodes hold other data and are filled in
// by hand where needed.
void AddNode(Program& program, AbstractSyntaxNode::Type type, Block* block = nullptr) {
    AbstractSyntaxNode node;
    node.type = type;
    node.data.block = block;
    program.syntax_list.push_back(node);
}

// One uniform block using every lowered operation.
Block* BuildWaveProgram(Fixture& f, u32 shared_size) {
    Block* const block = f.AddBlock();
    IREmitter ir{*block};
    const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex);
    // Offsets run from 0 to 60, so a non-zero shared_size must be at least 64.
    if (shared_size != 0) {
        // The program's own shared memory stays intact below the scratch area.
        ir.WriteShared(32, index,
                       ir.ShiftLeftLogical(ir.BitwiseAnd(index, ir.Imm32(15U)), ir.Imm32(2U)));
    }
    // True for every third invocation. In the first wave the low half of the ballot is 0x49249249;
    // the second wave starts at index 64, so its first set bit is lane 2.
    const U1 third = ir.IEqual(ir.IMod(index, ir.Imm32(3U), false), ir.Imm32(0U));
    const Value ballot = ir.UnpackUint2x32(ir.Ballot(third));
    Output(ir, U32{ir.CompositeExtract(ballot, 0)}, 0);
    Output(ir, U32{ir.CompositeExtract(ballot, 1)}, 1);
    // Five times the index tells which lane a value came from: lane 37 reads 185 in the first wave
    // and 505 in the second. Lane 37 lies beyond a 32-lane subgroup, so its value has to cross
    // host subgroups.
    const U32 value = ir.IMul(index, ir.Imm32(5U));
    Output(ir, ir.ReadLane(value, ir.Imm32(37U)), 2);
    Output(ir, ir.ReadLane(value, ir.Imm32(2U)), 3);
    // The mask has a bit for each lane below the current one, in two halves: lane 40 has a full
    // low half and 0xFF in the high half.
    const U32 below_lo = ir.GetAttributeU32(Attribute::SubgroupLtMask, 0);
    const U32 below_hi = ir.GetAttributeU32(Attribute::SubgroupLtMask, 1);
    Output(ir, below_lo, 4);
    Output(ir, below_hi, 5);
    // A masked bit count as the intrinsic lowering leaves it.
    const U32 mask = ir.IMul(index, ir.Imm32(0x9E3779B9U));
    Output(ir, ir.BitCount(ir.BitwiseAnd(mask, below_hi)), 6);
    // A lane-addressed store: each 64-invocation group fills its own 64 dwords.
    const U32 group = ir.ShiftRightLogical(index, ir.Imm32(6U));
    ir.StoreBufferU32(1, ir.Imm32(0U),
                      ir.IAdd(ir.ShiftLeftLogical(group, ir.Imm32(6U)), ir.LaneId()), index,
                      BufferInstInfo{});
    Output(ir, ir.BitCast<U32>(ir.InverseBallot(ir.Imm64(u64{0xF0F0F0F0F0F0F0F0}))), 7);
    if (shared_size != 0) {
        Output(ir, U32{ir.LoadShared(32, false, ir.Imm32(8U))}, 8);
    }
    // The interpreter is told to follow the syntax list, so the block and the return must be
    // listed there as well.
    AddNode(f.program, AbstractSyntaxNode::Type::Block, block);
    AddNode(f.program, AbstractSyntaxNode::Type::Return);
    f.Finish();
    return block;
}

Inputs WaveInputs(u32 threads, u32 subgroup, u32 shared_size) {
    Inputs inputs;
    inputs.workgroup_size = threads;
    inputs.subgroup_size = subgroup;
    inputs.shared_memory_size = shared_size;
    inputs.flow = Interp::Flow::SyntaxList;
    // One zeroed dword per invocation, the exact room that the lane-addressed store needs when
    // each group is full.
    inputs.buffers = {std::vector<u8>(threads * 4, 0)};
    inputs.max_steps = 10'000'000;
    return inputs;
}

TEST(Wave64Lowering, NarrowSubgroupsMatchTheWave) {
    struct Row {
        u32 threads;
        u32 subgroup;
        u32 shared;
    };
    // The sizes cover shared memory that is absent, already a multiple of 8 (64) and in need of
    // padding (100).
    const Row rows[] = {{64, 8, 0}, {128, 8, 100}, {128, 32, 100}, {256, 8, 64}, {192, 16, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.threads << " invocations, width " << row.subgroup
                                          << ", " << row.shared << " bytes");
        Fixture f;
        BuildWaveProgram(f, row.shared);
        // The reference run comes first, since the pass rewrites f.program in place and the
        // 64-lane version is gone afterwards.
        const Interp::Result wave = Interp::Run(f.program, WaveInputs(row.threads, 64, row.shared));
        ASSERT_EQ(wave.error, "");

        Optimization::LowerWave64BallotPass(f.program, Compute(row.shared, row.threads),
                                            Host(row.subgroup));
        ASSERT_EQ(FindProblems(f.program), std::vector<std::string>{});
        EXPECT_EQ(Count(f.program, Opcode::Ballot), 0U);
        EXPECT_EQ(Count(f.program, Opcode::ReadLane), 0U);
        EXPECT_EQ(Count(f.program, Opcode::LaneId), 0U);
        EXPECT_EQ(Count(f.program, Opcode::InverseBallot), 0U);
        // The scratch starts at the next multiple of 8 and holds one dword per lane of each wave,
        // a partial wave counted in full. With 100 bytes and 128 invocations the base is 104, so
        // the growth is 104 + 512 - 100 = 516 bytes.
        const u32 base = (row.shared + 7) / 8 * 8;
        const u32 expected_scratch = base + (row.threads + 63) / 64 * 64 * 4 - row.shared;
        EXPECT_EQ(f.info.shared_memory_scratch_size, expected_scratch);
        // The interpreter checks every access against exactly the declared memory.
        const Interp::Result narrow = Interp::Run(
            f.program, WaveInputs(row.threads, row.subgroup, row.shared + expected_scratch));
        ASSERT_EQ(narrow.error, "");
        EXPECT_EQ(narrow.outputs.attributes, wave.outputs.attributes);
        EXPECT_EQ(narrow.outputs.buffers, wave.outputs.buffers);
    }
}

TEST(Wave64Lowering, ConsecutiveExchangesShareBarriers) {
    // Three ballots in a row, a lane read and a last ballot: ballots after ballots take turns
    // with two pairs of dwords, so only a lane read next to a ballot and nothing after the last
    // exchange need a barrier after the reads. The third ballot finds the first one's bits in
    // its pair, also in a last group of 48 or of 32 invocations.
    for (const auto& [subgroup, threads] : {std::pair{8U, 128U}, std::pair{32U, 128U}, std::pair{8U, 112U},
                                           std::pair{8U, 96U}}) {
        SCOPED_TRACE(::testing::Message() << "width " << subgroup << ", " << threads << " invocations");
        Fixture f;
        Block* const block = f.AddBlock();
        IREmitter ir{*block};
        const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex);
        u32 comp = 0;
        // Takes the next two output components, so the order of the calls fixes where each result
        // lands. The calls pass different divisors, so bits left over from an earlier ballot
        // cannot pass for new ones.
        const auto ballot = [&](u32 divisor) {
            const U1 hit = ir.IEqual(ir.IMod(index, ir.Imm32(divisor), false), ir.Imm32(0U));
            const Value halves = ir.UnpackUint2x32(ir.Ballot(hit));
            Output(ir, U32{ir.CompositeExtract(halves, 0)}, comp++);
            Output(ir, U32{ir.CompositeExtract(halves, 1)}, comp++);
        };
        ballot(3);
        ballot(5);
        ballot(7);
        // A lane of the upper half, where the last group has one.
        const u32 read_lane = threads % 64 == 32 ? 9U : 41U;
        Output(ir, ir.ReadLane(ir.IMul(index, ir.Imm32(3U)), ir.Imm32(read_lane)), comp++);
        ballot(2);
        AddNode(f.program, AbstractSyntaxNode::Type::Block, block);
        AddNode(f.program, AbstractSyntaxNode::Type::Return);
        f.Finish();
        const Interp::Result wave = Interp::Run(f.program, WaveInputs(threads, 64, 0));
        ASSERT_EQ(wave.error, "");
        Optimization::LowerWave64BallotPass(f.program, Compute(0, threads), Host(subgroup));
        ASSERT_EQ(FindProblems(f.program), std::vector<std::string>{});
        // Two barriers per ballot, one per lane read, and one more after the third ballot and
        // after the lane read.
        EXPECT_EQ(Count(f.program, Opcode::Barrier), 4U * 2U + 1U + 2U);
        const Interp::Result narrow =
            Interp::Run(f.program, WaveInputs(threads, subgroup, f.info.shared_memory_scratch_size));
        ASSERT_EQ(narrow.error, "");
        EXPECT_EQ(narrow.outputs.attributes, wave.outputs.attributes);
    }
}

TEST(Wave64Lowering, Untouched) {
    struct Row {
        const char* what;
        u32 threads;
        u32 subgroup;
        HwStage stage;
    };
    // Each row breaks one condition of the lowering: the host subgroup must be smaller than the
    // workgroup and narrower than 64 lanes, and the stage must be compute.
    const Row rows[] = {
        {"one host subgroup holds the workgroup", 32, 32, HwStage::Compute},
        {"64-wide host", 128, 64, HwStage::Compute},
        {"not compute", 128, 8, HwStage::Fragment},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture f;
        f.info.hw_stage = row.stage;
        BuildWaveProgram(f, 0);
        const std::size_t ballots = Count(f.program, Opcode::Ballot);
        Optimization::LowerWave64BallotPass(f.program, Compute(0, row.threads), Host(row.subgroup));
        EXPECT_EQ(Count(f.program, Opcode::Ballot), ballots);
        EXPECT_EQ(Count(f.program, Opcode::LaneId), 1U);
        EXPECT_EQ(f.info.shared_memory_scratch_size, 0U);
    }
}

TEST(Wave64Lowering, ScratchThatDoesNotFitLeavesTheProgram) {
    struct Row {
        const char* what;
        u32 max_shared;
        bool with_halfword;
        bool layout;
    };
    // The first program needs 104 + 2 * 256 = 616 bytes, just over 600. The second fits easily, so
    // only the 16-bit store, next to the program's 32-bit ones, can stop the pass.
    const Row rows[] = {
        {"scratch beyond the host's workgroup memory", 600, false, false},
        {"a second element width without explicit layout", 65536, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture f;
        Block* const block = BuildWaveProgram(f, 100);
        if (row.with_halfword) {
            // Put in front of the existing instructions. The immediates come from emitters without
            // a block, as they need no instruction of their own.
            IREmitter{*block, block->begin()}.WriteShared(16, IREmitter{}.Imm16(1),
                                                          IREmitter{}.Imm32(200U));
        }
        Optimization::LowerWave64BallotPass(f.program, Compute(100, 128),
                                            Host(8, row.max_shared, row.layout));
        // Giving up must be complete, with the lane id left in place as well as the ballot and no
        // scratch requested.
        EXPECT_EQ(Count(f.program, Opcode::Ballot), 1U);
        EXPECT_EQ(Count(f.program, Opcode::LaneId), 1U);
        EXPECT_EQ(f.info.shared_memory_scratch_size, 0U);
    }
}

TEST(Wave64Lowering, DivergentBallotsStay) {
    // if (index < 40) { ballot }: left for the host subgroup, which is all the pass can do
    // without barriers; the lane mask in the same block is still rebuilt.
    Fixture f;
    Block* const entry = f.AddBlock();
    Block* const body = f.AddBlock();
    Block* const merge = f.AddBlock();
    IREmitter ir{*entry};
    const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex);
    // Invocations 0 to 39 enter the body, so part of the first wave and none of the second; a
    // barrier there would wait for invocations that never arrive.
    const U1 cond = ir.ILessThan(index, ir.Imm32(40U), false);
    IREmitter bir{*body};
    const Value split = bir.UnpackUint2x32(bir.Ballot(cond));
    Output(bir, U32{bir.CompositeExtract(split, 0)}, 0);
    Output(bir, bir.GetAttributeU32(Attribute::SubgroupLtMask, 0), 1);
    AbstractSyntaxNode if_node;
    if_node.type = AbstractSyntaxNode::Type::If;
    if_node.data.if_node = {cond, body, merge};
    AbstractSyntaxNode end_if;
    end_if.type = AbstractSyntaxNode::Type::EndIf;
    end_if.data.end_if.merge = merge;
    // The structure is described twice, by the syntax list and by the branches between blocks, and
    // the two must agree: entry leads to body or merge, body to merge.
    AddNode(f.program, AbstractSyntaxNode::Type::Block, entry);
    f.program.syntax_list.push_back(if_node);
    AddNode(f.program, AbstractSyntaxNode::Type::Block, body);
    f.program.syntax_list.push_back(end_if);
    AddNode(f.program, AbstractSyntaxNode::Type::Block, merge);
    AddNode(f.program, AbstractSyntaxNode::Type::Return);
    entry->AddBranch(body);
    entry->AddBranch(merge);
    body->AddBranch(merge);
    f.Finish();
    Optimization::LowerWave64BallotPass(f.program, Compute(0, 128), Host(8));
    EXPECT_EQ(Count(f.program, Opcode::Ballot), 1U);
    EXPECT_EQ(Count(f.program, Opcode::Barrier), 0U);
    EXPECT_EQ(f.info.shared_memory_scratch_size, 0U);
    // Other attribute reads may remain in the body; only the lane mask must be gone.
    for (const Inst& inst : *body) {
        if (inst.GetOpcode() == Opcode::GetAttributeU32) {
            EXPECT_NE(inst.Arg(0).Attribute(), Attribute::SubgroupLtMask);
        }
    }
}

} // namespace
} // namespace wave64_test
} // namespace Shader::IR
