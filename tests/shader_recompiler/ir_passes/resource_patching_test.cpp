// Sampled-image uniform guards and resource patching (records, indexes, FMask constants and the
// global data share), with the interpreter as the oracle where a program runs.
#include <algorithm>
#include <bit>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "interpreter.h"
#include "pass_check.h"
#include "program_fixture.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/ir/tests/ir_test_util.h"
#include "shader_recompiler/profile.h"

namespace Shader::IR {
namespace resource_patching_test {
namespace {

using Optimization::ResourceDiscoveryList;

// Builds small shader IR programs by hand, runs resource discovery, the uniform guard analysis and
// resource patching over them, and checks the resulting records and rewritten instructions.
// GuardProgram supplies the blocks, branches and samplings, and its Analyze finishes the program
// before discovering resources and attaching guards. The ResourcePatching fixture wraps that in
// Patch, which refreshes the flat buffer first and patches last, so a test sets its user data
// before calling it. Patching rewrites the program in place. Tests that compare behaviour
// therefore run the interpreter once before Patch and again afterwards on equivalent inputs, while
// others inspect the patched instructions directly.
constexpr u32 CountReg = 12;
// Both registers lie above the T# in user data 0 to 7 and the sampler in 8 to 11, so changing a
// count in the interpreter's inputs does not change the default descriptor of a sampling.
constexpr u32 OtherReg = 13;

using Test::Ud;

// A program whose branches carry front-end control-flow blocks, as the guard analysis needs.
struct GuardProgram : Test::ProgramFixture {
    // Creates the front-end block on first use and links the two both ways, so repeated calls for
    // one IR block return the same object. The IR block keeps a raw pointer into `cfg_blocks`,
    // which therefore has to live as long as the program is analysed.
    Gcn::Block& CfgOf(Block* block) {
        if (block->cfg_block == nullptr) {
            Gcn::Block& cfg = cfg_blocks.emplace_back();
            cfg.ir_block = block;
            block->cfg_block = &cfg;
        }
        return *block->cfg_block;
    }

    // `taken` when `cond` holds, else `other`.
    void If(Block* from, const U1& cond, Block* taken, Block* other) {
        // The IR branch and the front-end successors have to describe the same edges: `taken` is
        // the true side in both. Swapping the arguments in one place would make a guard appear
        // proven on the wrong arm.
        Branch(from, cond, taken, other);
        CfgOf(from).branch_true = &CfgOf(taken);
        CfgOf(from).branch_false = &CfgOf(other);
    }

    // Adds the IR edge alone. A front-end block is made just for blocks that take part in an `If`,
    // as an unconditional edge has no condition to prove anything with.
    static void Jump(Block* from, Block* to) {
        from->AddBranch(to);
    }

    // Samples the T# whose dwords come from `tsharp` (user data 0 to 7 by default) with the
    // sampler in user data 8 to 11.
    Inst* Sample(Block* block, TextureInstInfo flags = {},
                 const std::function<Value(IREmitter&, u32)>& tsharp = nullptr,
                 u32 tsharp_dwords = 8) {
        // Emits a raw sampling at the end of `block` and returns the instruction itself, so that a
        // test can later recognise it as the `user` of a discovery entry or replace one of its
        // arguments.
        IREmitter ir{*block};
        std::array<Value, 8> t;
        for (u32 i = 0; i < 8; ++i) {
            // The callback is asked for all eight dwords, even when `tsharp_dwords` is 4 and the
            // upper four are then left out of the handle.
            t[i] = tsharp ? tsharp(ir, i) : Value{Ud(ir, i)};
        }
        const Value low = ir.CompositeConstruct(t[0], t[1], t[2], t[3]);
        // With any size but 8 the upper half is an empty Value, which is how the handle expresses
        // a four-dword descriptor.
        const Value high =
            tsharp_dwords == 8 ? ir.CompositeConstruct(t[4], t[5], t[6], t[7]) : Value{};
        const Value handle = ir.ImageHandle(low, high);
        const Value sampler = ir.CompositeConstruct(Ud(ir, 8), Ud(ir, 9), Ud(ir, 10), Ud(ir, 11));
        const F32 zero = ir.Imm32(0.0f);
        // The guard tests care about whether a sampling runs and not where it samples, so the same
        // zero vector stands in for all three address operands.
        const Value coords = ir.CompositeConstruct(zero, zero, zero, zero);
        return ir.ImageSampleRaw(handle, sampler, coords, coords, coords, zero, flags).Inst();
    }

    // Finish comes before the passes, and the guard pass writes into the list that discovery
    // returned. Programs that went through the interpreter first have already been finished, so
    // Finish runs a second time on them here.
    ResourceDiscoveryList Analyze() {
        Finish();
        ResourceDiscoveryList list = Optimization::ResourceDiscoverPass(program, Profile{});
        Optimization::SampledImageUniformGuardPass(program, list);
        return list;
    }

    // A deque keeps its elements in place when it grows at the end. The `cfg_block`, `branch_true`
    // and `branch_false` pointers refer to these elements, and a vector would leave them dangling
    // on reallocation.
    std::deque<Gcn::Block> cfg_blocks;
};

// A buffer address: index, vertex offset and scalar offset.
Value Address(IREmitter& ir, u32 index = 0) {
    // The three components follow the sequence the address tests also use: index, vertex offset,
    // scalar offset. Both offsets are zero, so the tests using this helper exercise the descriptor
    // and not the addressing.
    return ir.CompositeConstruct(ir.Imm32(index), ir.Imm32(0U), ir.Imm32(0U));
}

// The threshold is the left operand of a strict compare, so the condition is false when the
// register equals it. With threshold 2 the values 0, 1 and 2 fail and 3 passes, which matches the
// `value <= guard.threshold` check under the interpreter.
U1 Above(IREmitter& ir, u32 threshold, u32 reg) {
    return ir.ILessThan(ir.Imm32(threshold), Ud(ir, reg), false);
}

// One guarded use or none: the count's user-data register and the threshold.
struct ExpectedGuard {
    // A default-constructed row, written `{}` in the tables, means that no guard is expected for
    // that use.
    bool enabled = false;
    // User-data index, compared with the first offset of the guard's count fetch.
    u32 count_reg = 0;
    u32 threshold = 0;
    // The number of uses sharing the guard, not a running index: two samplings under one guard
    // each expect 2.
    u16 proven_uses = 0;
};

// The property the bind-time check relies on: with user data where a guarded count is at or
// below its threshold, no use under that guard runs. Also makes sure the guarded uses do run
// for some count, so the check is not empty.
void CheckGuardsUnderInterpreter(GuardProgram& p, const ResourceDiscoveryList& list) {
    // Collects the uses that ran for at least one pair of counts. Without it a program whose
    // samplings never execute would pass the guard check trivially.
    std::set<const Inst*> ran_somewhere;
    // The largest threshold used with this check is 5, so counts 0 to 7 cover values on both sides
    // of it. Raising a threshold in a row to 7 or more would need a wider range here, or the
    // guarded use would not run at all.
    for (u32 count = 0; count < 8; ++count) {
        for (u32 other = 0; other < 8; ++other) {
            Interp::Inputs inputs;
            // Descriptor dwords stay zero. The interpreter only has to record that an image
            // instruction ran, so the T# contents do not matter here.
            inputs.user_data.assign(16, 0);
            inputs.user_data[CountReg] = count;
            inputs.user_data[OtherReg] = other;
            const Interp::Result result = Interp::Run(p.program, inputs);
            // ASSERT returns from this helper and not from the calling test, so later rows of the
            // table still run after an interpreter error.
            ASSERT_EQ(result.error, "");
            for (const auto& entry : list) {
                const auto runs = result.outputs.image_runs.find(entry.user);
                // A use that is missing from the map and one recorded with zero runs both count as
                // not having run.
                const bool ran = runs != result.outputs.image_runs.end() && runs->second != 0;
                if (ran) {
                    ran_somewhere.insert(entry.user);
                }
                const UniformResourceGuard& guard = entry.uniform_guard;
                if (!guard.enabled) {
                    continue;
                }
                // A set load mask means the count comes from user data at the first offset; a zero
                // mask means it was a constant in the shader and is stored in the guard itself.
                const u32 value = guard.count.load_mask != 0
                                      ? inputs.user_data.at(guard.count.offsets[0])
                                      : guard.count.immediates[0];
                // Checked in one direction. Above the threshold the use may still be skipped: in
                // the nested row, count 3 passes the outer compare, but with `other` at 0 the
                // inner branch skips the sampling.
                if (value <= guard.threshold) {
                    EXPECT_FALSE(ran) << "count " << count << ", other " << other;
                }
            }
        }
    }
    // Applies to unguarded entries too, so each sampling in a table row must be reachable for some
    // pair of counts from 0 to 7.
    for (const auto& entry : list) {
        EXPECT_TRUE(ran_somewhere.contains(entry.user));
    }
}

TEST(SampledImageUniformGuards, ProvenConditions) {
    struct Row {
        const char* what;
        // Builds the program; returns the sampling instructions in discovery sequence.
        std::function<void(GuardProgram&)> build;
        // One element for each discovered use, in list sequence. The comparison below is by
        // position, so a row that samples twice needs two elements even when neither is guarded.
        std::vector<ExpectedGuard> expected;
    };
    // The common shape: `entry` branches to `then`, which holds the sampling, or straight to
    // `merge`. The condition is emitted into `entry` before the branch that reads it.
    const auto guarded_sample = [](GuardProgram& p, const std::function<U1(IREmitter&)>& cond,
                                   TextureInstInfo flags = {}) {
        Block* const entry = p.AddBlock();
        Block* const then = p.AddBlock();
        Block* const merge = p.AddBlock();
        IREmitter ir{*entry};
        p.If(entry, cond(ir), then, merge);
        p.Sample(then, flags);
        p.Jump(then, merge);
    };
    const Row rows[] = {
        {"count > 2",
         [&](GuardProgram& p) {
             // With threshold 2, counts 0 to 2 go straight to the merge block, so the guard is
             // expected to carry 2 and one proven use.
             guarded_sample(p, [](IREmitter& ir) { return Above(ir, 2, CountReg); });
         },
         {{true, CountReg, 2, 1}}},
        {"sampled in both arms",
         [](GuardProgram& p) {
             Block* const entry = p.AddBlock();
             Block* const then = p.AddBlock();
             Block* const other = p.AddBlock();
             Block* const merge = p.AddBlock();
             IREmitter ir{*entry};
             p.If(entry, Above(ir, 2, CountReg), then, other);
             // Both arms sample the same descriptor and so belong to one group. For a count of 2
             // or less the `other` arm still uses the descriptor, so no threshold can vouch for
             // the group as a whole.
             p.Sample(then);
             p.Sample(other);
             p.Jump(then, merge);
             p.Jump(other, merge);
         },
         {{}, {}}},
        {"two thresholds on one count",
         [&](GuardProgram& p) {
             guarded_sample(p, [](IREmitter& ir) {
                 // Both compares must hold on the taken edge, so the larger threshold is the
                 // stronger fact. A count of 4 passes the first compare and fails the second, and
                 // the sampling is skipped, hence 5 and not 2.
                 return ir.LogicalAnd(Above(ir, 2, CountReg), Above(ir, 5, CountReg));
             });
         },
         {{true, CountReg, 5, 1}}},
        {"nested counts: the outer edge's guard",
         [](GuardProgram& p) {
             Block* const entry = p.AddBlock();
             Block* const outer = p.AddBlock();
             Block* const inner = p.AddBlock();
             Block* const merge = p.AddBlock();
             IREmitter ir{*entry};
             p.If(entry, Above(ir, 2, CountReg), outer, merge);
             IREmitter ir_outer{*outer};
             // The sampling needs both counts to be high enough, so a guard on either would be
             // true. The expected one is that of the outer branch: count register 12 with
             // threshold 2, not register 13 with threshold 1.
             p.If(outer, Above(ir_outer, 1, OtherReg), inner, merge);
             p.Sample(inner);
             p.Jump(inner, merge);
         },
         {{true, CountReg, 2, 1}}},
        {"negated compare: proven on the not-taken edge only",
         [](GuardProgram& p) {
             Block* const entry = p.AddBlock();
             Block* const low = p.AddBlock();
             Block* const high = p.AddBlock();
             Block* const merge = p.AddBlock();
             IREmitter ir{*entry};
             // The condition holds when the count is at most 2, so `low` is the taken arm and gets
             // no guard. Reaching `high` means the negation failed and the count exceeds 2, which
             // proves the guard on that edge.
             p.If(entry, ir.LogicalNot(Above(ir, 2, CountReg)), low, high);
             p.Sample(low, {}, [](IREmitter& e, u32 i) { return Value{Ud(e, i)}; });
             // Another descriptor, so that the two uses form two groups.
             p.Sample(high, {}, [](IREmitter& e, u32 i) {
                 return i == 0 ? Value{e.Imm32(0x1000U)} : Value{Ud(e, i)};
             });
             p.Jump(low, merge);
             p.Jump(high, merge);
         },
         {{}, {true, CountReg, 2, 1}}},
        {"LogicalOr proves nothing",
         [&](GuardProgram& p) {
             guarded_sample(p, [](IREmitter& ir) {
                 // Either side alone can let the sampling run: with a count of 0 and the other
                 // register at 4 the branch is taken. A guard on the count would then be false, so
                 // none is expected.
                 return ir.LogicalOr(Above(ir, 2, CountReg), Above(ir, 3, OtherReg));
             });
         },
         {{}}},
        {"a depth-compare use makes the group invalid",
         [](GuardProgram& p) {
             Block* const entry = p.AddBlock();
             Block* const then = p.AddBlock();
             Block* const merge = p.AddBlock();
             IREmitter ir{*entry};
             p.If(entry, Above(ir, 2, CountReg), then, merge);
             p.Sample(then);
             TextureInstInfo depth{};
             depth.is_depth.Assign(true);
             // Same T# and same block as the plain sampling above, so the two fall into one group.
             // The depth use is not eligible, and that also removes the guard the plain one would
             // have had alone.
             p.Sample(then, depth);
             p.Jump(then, merge);
         },
         {{}, {}}},
        {"a four-dword use makes the group invalid",
         [](GuardProgram& p) {
             Block* const entry = p.AddBlock();
             Block* const then = p.AddBlock();
             Block* const merge = p.AddBlock();
             IREmitter ir{*entry};
             p.If(entry, Above(ir, 2, CountReg), then, merge);
             p.Sample(then);
             // The lower four dwords equal those of the first sampling. The group is dropped as a
             // whole, so both entries are expected without a guard.
             p.Sample(then, {}, nullptr, 4);
             p.Jump(then, merge);
         },
         {{}, {}}},
        {"two uses under one guard share it",
         [](GuardProgram& p) {
             Block* const entry = p.AddBlock();
             Block* const then = p.AddBlock();
             Block* const merge = p.AddBlock();
             IREmitter ir{*entry};
             p.If(entry, Above(ir, 3, CountReg), then, merge);
             // Two separate instructions over an identical descriptor form one group. Each entry
             // then carries the same guard, with `proven_uses` counting both.
             p.Sample(then);
             p.Sample(then);
             p.Jump(then, merge);
         },
         {{true, CountReg, 3, 2}, {true, CountReg, 3, 2}}},
        {"dword 5 from different constant offsets",
         [](GuardProgram& p) {
             Block* const entry = p.AddBlock();
             Block* const then = p.AddBlock();
             Block* const merge = p.AddBlock();
             IREmitter ir{*entry};
             p.If(entry, Above(ir, 2, CountReg), then, merge);
             // The two descriptors differ just in where dword 5 is read from. Neither use is
             // expected to keep a guard, although both stand under the same count compare.
             for (const u64 location : {20, 21}) {
                 p.Sample(then, {}, [location](IREmitter& e, u32 i) {
                     if (i != 5) {
                         return Value{Ud(e, i)};
                     }
                     const U32 read =
                         e.ReadConst(e.CompositeConstruct(Ud(e, 14), Ud(e, 15)), e.Imm32(0U));
                     // The location of a constant read is carried in the instruction's flags. Here
                     // it is set by hand, since no flattening pass runs on this program.
                     read.Inst()->SetFlags<u64>(location);
                     return Value{read};
                 });
             }
             p.Jump(then, merge);
         },
         {{}, {}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new program for each row keeps blocks, front-end blocks and discovery results from
        // leaking between rows.
        GuardProgram p;
        row.build(p);
        const ResourceDiscoveryList list = p.Analyze();
        // Fatal on mismatch, because the loop below indexes `row.expected` with positions of the
        // list.
        ASSERT_EQ(list.size(), row.expected.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            const UniformResourceGuard& guard = list[i].uniform_guard;
            const ExpectedGuard& expected = row.expected[i];
            EXPECT_EQ(guard.enabled, expected.enabled) << "use " << i;
            if (!expected.enabled) {
                // A use without a guard must hold the default value in all fields, so that a
                // rejected candidate leaves no stale count or threshold behind.
                EXPECT_EQ(guard, UniformResourceGuard{});
                continue;
            }
            // Mask 1 means that a single dword, the first, is loaded, so the interpreter check can
            // read the count from `offsets[0]`.
            EXPECT_EQ(guard.count.load_mask, 1U);
            EXPECT_EQ(guard.count.offsets[0], expected.count_reg);
            EXPECT_EQ(guard.threshold, expected.threshold);
            EXPECT_EQ(guard.proven_uses, expected.proven_uses);
        }
        // The interpreter reads no constants here; dword 5 rows read nothing else either.
        if (std::string_view{row.what}.starts_with("dword 5")) {
            continue;
        }
        CheckGuardsUnderInterpreter(p, list);
    }
}

TEST(SampledImageUniformGuards, ImmediateCountAndBlockBound) {
    // A compare against an immediate count gives a guard on the immediate.
    {
        GuardProgram p;
        Block* const entry = p.AddBlock();
        Block* const then = p.AddBlock();
        Block* const merge = p.AddBlock();
        IREmitter ir{*entry};
        // The compare is 1 < 7 with both sides constant. The right side becomes the guard's count,
        // kept as an immediate with no load, and the left side becomes the threshold.
        p.If(entry, ir.ILessThan(ir.Imm32(1U), ir.Imm32(7U), false), then, merge);
        p.Sample(then);
        p.Jump(then, merge);
        const ResourceDiscoveryList list = p.Analyze();
        ASSERT_EQ(list.size(), 1U);
        EXPECT_TRUE(list[0].uniform_guard.enabled);
        EXPECT_EQ(list[0].uniform_guard.count.load_mask, 0U);
        EXPECT_EQ(list[0].uniform_guard.count.immediates[0], 7U);
        EXPECT_EQ(list[0].uniform_guard.threshold, 1U);
    }
    // 4096 blocks are analysed, 4097 are not.
    for (const std::size_t num_blocks : {4096U, 4097U}) {
        SCOPED_TRACE(num_blocks);
        GuardProgram p;
        Block* const entry = p.AddBlock();
        Block* const then = p.AddBlock();
        Block* previous = p.AddBlock();
        IREmitter ir{*entry};
        p.If(entry, Above(ir, 2, CountReg), then, previous);
        p.Sample(then);
        p.Jump(then, previous);
        // Pads the program with empty blocks linked one after another. The three blocks made above
        // count towards the total, so the loop adds 4093 or 4094 more.
        while (p.program.blocks.size() < num_blocks) {
            Block* const next = p.AddBlock();
            p.Jump(previous, next);
            previous = next;
        }
        const ResourceDiscoveryList list = p.Analyze();
        ASSERT_EQ(list.size(), 1U);
        EXPECT_EQ(list[0].uniform_guard.enabled, num_blocks == 4096);
    }
}

TEST(SampledImageUniformGuards, DeepOrWideConditionsProveNothing) {
    // The compare under 62 negations and the branch's condition reference sits at depth 63;
    // under 64 at depth 65, past the bound.
    for (const u32 nots : {62U, 64U}) {
        SCOPED_TRACE(nots);
        GuardProgram p;
        Block* const entry = p.AddBlock();
        Block* const then = p.AddBlock();
        Block* const merge = p.AddBlock();
        IREmitter ir{*entry};
        U1 cond = Above(ir, 2, CountReg);
        // Each pass wraps the previous condition, giving a chain in which the compare sits at the
        // very bottom.
        for (u32 i = 0; i < nots; ++i) {
            cond = ir.LogicalNot(cond);
        }
        p.If(entry, cond, then, merge);
        p.Sample(then);
        p.Jump(then, merge);
        const ResourceDiscoveryList list = p.Analyze();
        ASSERT_EQ(list.size(), 1U);
        EXPECT_EQ(list[0].uniform_guard.enabled, nots == 62);
    }
    // A conjunction of more than 4096 distinct conditions exhausts the evaluation budget.
    for (const u32 leaves : {1000U, 2100U}) {
        SCOPED_TRACE(leaves);
        GuardProgram p;
        Block* const entry = p.AddBlock();
        Block* const then = p.AddBlock();
        Block* const merge = p.AddBlock();
        IREmitter ir{*entry};
        std::vector<U1> level;
        for (u32 i = 0; i < leaves; ++i) {
            // A separate compare instruction is emitted for each leaf, with thresholds cycling
            // through 0 to 3. Taken together they require the count to exceed 3.
            level.push_back(Above(ir, i % 4, CountReg));
        }
        // Joining neighbours pairwise halves the list on each round, so 1000 leaves need 10 levels
        // and 2100 need 12. That stays far below the depth limit tested above, leaving the number
        // of conditions as the sole reason for a refusal.
        while (level.size() > 1) {
            std::vector<U1> next;
            for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
                next.push_back(ir.LogicalAnd(level[i], level[i + 1]));
            }
            if (level.size() % 2 != 0) {
                // An odd element has no partner and moves up unchanged, so no leaf is lost.
                next.push_back(level.back());
            }
            level = std::move(next);
        }
        p.If(entry, level.front(), then, merge);
        p.Sample(then);
        p.Jump(then, merge);
        const ResourceDiscoveryList list = p.Analyze();
        ASSERT_EQ(list.size(), 1U);
        // About 2 x leaves conditions are evaluated.
        EXPECT_EQ(list[0].uniform_guard.enabled, leaves == 1000);
        if (leaves == 1000) {
            // The tightest of the cycling thresholds wins, as with the two-threshold row of the
            // table test.
            EXPECT_EQ(list[0].uniform_guard.threshold, 3U);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Resource patching

class ResourcePatching : public ::testing::Test {
protected:
    // Discovers, guards and patches; user data is what the records are fetched from.
    ResourceDiscoveryList Patch(const Profile& profile = {},
                                const std::function<void(ResourceDiscoveryList&)>& edit = {}) {
        // Done before the passes, so that descriptor fetches see the user data the test has just
        // written. Changes to `user_data` after Patch has started would not be reflected in the
        // records.
        p->info.RefreshFlatBuf();
        ResourceDiscoveryList list = p->Analyze();
        // Runs between guard analysis and patching, which lets a test set guards that its program
        // could not prove. An empty function is skipped.
        if (edit) {
            edit(list);
        }
        Optimization::ResourcePatchingPass(p->info, list, profile);
        // The entries' `user` pointers refer to instructions that patching may have replaced by
        // now.
        return list;
    }

    // Takes four consecutive user-data registers, so `first_reg` can be at most 12 with the
    // sixteen registers available.
    Value Vsharp(IREmitter& ir, u32 first_reg) {
        return ir.CompositeConstruct(Ud(ir, first_reg), Ud(ir, first_reg + 1),
                                     Ud(ir, first_reg + 2), Ud(ir, first_reg + 3));
    }

    // An image instruction's handle over the T# in user data 0 to 7.
    Value Tsharp(IREmitter& ir) {
        // Emits new composites on each call. Two handles made this way are different instructions,
        // and sharing a record depends on their sources being equal, not on pointer identity.
        return ir.ImageHandle(ir.CompositeConstruct(Ud(ir, 0), Ud(ir, 1), Ud(ir, 2), Ud(ir, 3)),
                              ir.CompositeConstruct(Ud(ir, 4), Ud(ir, 5), Ud(ir, 6), Ud(ir, 7)));
    }

    // T# dword 3 of an image of `type` with the destination selectors and mip levels given.
    void SetTsharp(AmdGpu::ImageType type, u32 data_format = 10, u32 swizzle = 0xFAC,
                   u32 base_level = 0, u32 last_level = 0) {
        // Clears the whole of user data, including the sampler registers. Anything else a test
        // wants there, such as the sampler's first dword, has to be written after this call.
        p->user_data.fill(0);
        p->user_data[1] = data_format << 20;
        p->user_data[2] = 15 | (7U << 14); // 16 x 8
        // Four selectors of three bits each fill bits 0 to 11, followed by the base level at bit
        // 12, the last level at bit 16 and the type at bit 28. The default 0xFAC unpacks to 4, 5,
        // 6, 7, that is Red, Green, Blue, Alpha in place.
        p->user_data[3] = swizzle | (base_level << 12) | (last_level << 16) |
                         (static_cast<u32>(type) << 28);
    }

    // Held by pointer so that table tests can start each row with a new program. A test that
    // replaces it must do so before SetTsharp, which writes into the current program's user data.
    std::unique_ptr<GuardProgram> p = std::make_unique<GuardProgram>();
};

TEST_F(ResourcePatching, BufferRecordsAreSharedAndIndexed) {
    Block* const block = p->AddBlock();
    IREmitter ir{*block};
    const Value a = Vsharp(ir, 0);
    // Three dwords are constants and dword 1 is user data 5 with a constant OR-ed in. The record
    // must keep the load and the OR apart, as a plain fetch could not reproduce the value.
    const Value b =
        ir.CompositeConstruct(ir.Imm32(0x1000U), ir.BitwiseOr(Ud(ir, 5), ir.Imm32(0x40000U)),
                              ir.Imm32(64U), ir.Imm32(0x27000U));
    Inst* const byte = ir.LoadBufferU8(a, Address(ir), {}).Inst();
    Inst* const word = ir.LoadBufferU32(1, a, Address(ir), {}).Inst();
    ir.StoreBufferU32(1, b, Address(ir), ir.Imm32(7U), {});
    // The store returns nothing, so the instruction is picked up as the last one of the block.
    // This must stay directly after the store.
    Inst* const stored = &*std::prev(block->end());
    Inst* const fmin = ir.BufferAtomicFMin(a, Address(ir), ir.Imm32(1.0f), {}).Inst();
    Patch();

    // Four accesses over two descriptors: the byte load, the word load and the atomic share record
    // 0, and the store gets record 1.
    ASSERT_EQ(p->info.buffers.size(), 2U);
    const BufferResource& first = p->info.buffers[0];
    // A shared record gathers the types of all its uses. U32 stems from the word load and also
    // from the float atomic, since the default profile has no native float minimum.
    EXPECT_EQ(first.used_types, Type::U8 | Type::U32);
    EXPECT_TRUE(first.is_written); // the atomic
    EXPECT_EQ(first.sharp_fetch.load_mask, 0xF);
    EXPECT_EQ(first.sharp_fetch.offsets, (std::array<u16, 4>{0, 1, 2, 3}));
    EXPECT_EQ(first.buffer_type, BufferType::Guest);
    const BufferResource& second = p->info.buffers[1];
    // Bit 1 alone is set: dword 1 is loaded, and the other three come from the immediates.
    EXPECT_EQ(second.sharp_fetch.load_mask, 0x2);
    EXPECT_EQ(second.sharp_fetch.offsets[1], 5U);
    EXPECT_EQ(second.sharp_fetch.immediates[0], 0x1000U);
    EXPECT_EQ(second.post_op, SharpFetchPostOp::BitwiseOrDw1WithImm);
    EXPECT_EQ(second.post_op_dw1_mask, 0x40000U);
    EXPECT_TRUE(second.is_written);
    // Patching replaces the descriptor operand with the index of its record.
    EXPECT_EQ(byte->Arg(0), Value{u32{0}});
    EXPECT_EQ(word->Arg(0), Value{u32{0}});
    EXPECT_EQ(stored->Arg(0), Value{u32{1}});
    EXPECT_EQ(fmin->Arg(0), Value{u32{0}});
}

TEST_F(ResourcePatching, FloatAtomicMinimumTypeFollowsTheHost) {
    for (const bool native : {false, true}) {
        // Uses a local program for each setting instead of the fixture's, and repeats the steps of
        // Patch by hand.
        GuardProgram fresh;
        IREmitter ir{*fresh.AddBlock()};
        (void)ir.BufferAtomicFMax(Vsharp(ir, 0), Address(ir), ir.Imm32(1.0f), {});
        fresh.info.RefreshFlatBuf();
        ResourceDiscoveryList list = fresh.Analyze();
        Profile profile{};
        profile.supports_buffer_fp32_atomic_min_max = native;
        Optimization::ResourcePatchingPass(fresh.info, list, profile);
        ASSERT_EQ(fresh.info.buffers.size(), 1U);
        // Without host support the atomic has to work on the integer view of the buffer, so the
        // record declares U32 instead of F32.
        EXPECT_EQ(fresh.info.buffers[0].used_types, native ? Type::F32 : Type::U32);
    }
}

TEST_F(ResourcePatching, ImagesSamplersAndGuards) {
    SetTsharp(AmdGpu::ImageType::Color2D);
    Block* const block = p->AddBlock();
    IREmitter ir{*block};
    const F32 zero = ir.Imm32(0.0f);
    const Value coords = ir.CompositeConstruct(ir.Imm32(0U), ir.Imm32(0U));
    // The read and the write use the same T#, so they are expected to end up in one record that is
    // both written and native.
    Inst* const read = ir.ImageRead(Tsharp(ir), coords, {}, {}, {}).Inst();
    ir.ImageWrite(Tsharp(ir), coords, {}, {}, ir.CompositeConstruct(zero, zero, zero, zero), {});
    Inst* const write = &*std::prev(block->end());
    // Two samplings of one T# whose guards will differ, and one of another T# and sampler.
    Inst* const guarded = p->Sample(block);
    Inst* const unguarded = p->Sample(block);
    // Replacing dword 0 with a constant makes this a different descriptor, which forces a record
    // of its own.
    Inst* const other = p->Sample(block, {}, [](IREmitter& e, u32 i) {
        return i == 0 ? Value{e.Imm32(0x100U)} : Value{Ud(e, i)};
    });
    IREmitter tail{*block};
    // The other T#'s own sampler: user data 12 to 15.
    other->SetArg(1, tail.CompositeConstruct(Ud(tail, 12), Ud(tail, 13), Ud(tail, 14),
                                             Ud(tail, 15)));
    // The program is a single block without branches, so the analysis cannot prove a guard. It is
    // set by hand on one of the two identical samplings to check that a differing guard keeps
    // their records apart.
    Patch({}, [&](ResourceDiscoveryList& list) {
        for (auto& entry : list) {
            if (entry.user == guarded) {
                entry.uniform_guard.enabled = true;
                entry.uniform_guard.threshold = 2;
                entry.uniform_guard.proven_uses = 1;
            }
        }
    });

    // Five uses collapse into three records: 0 for the read, the write and the unguarded sampling,
    // 1 for the guarded sampling and 2 for the other T#.
    ASSERT_EQ(p->info.images.size(), 3U);
    EXPECT_TRUE(p->info.images[0].is_written);
    EXPECT_TRUE(p->info.images[0].needs_native);
    // The guarded sampling gets a record of its own; the unguarded one shares the read's
    // record (use flags are not part of a record's identity).
    EXPECT_TRUE(p->info.images[1].uniform_guard.enabled);
    EXPECT_FALSE(p->info.images[1].needs_native);
    EXPECT_FALSE(p->info.images[0].uniform_guard.enabled);
    // The guarded and unguarded samplings share the sampler in user data 8 to 11, so only the
    // replaced sampler adds a second record.
    ASSERT_EQ(p->info.samplers.size(), 2U);
    EXPECT_EQ(p->info.samplers[0].sharp_fetch.offsets, (std::array<u16, 4>{8, 9, 10, 11}));
    EXPECT_EQ(p->info.samplers[1].sharp_fetch.offsets, (std::array<u16, 4>{12, 13, 14, 15}));
    EXPECT_EQ(p->info.images[2].sharp_fetch.immediates[0], 0x100U);
    // The read, the write, the guarded, the unguarded and the other sampling, in sequence (the
    // read and the samplings have been rewritten): the other one is image 2 with sampler 1.
    std::vector<Value> handles;
    // Handles are collected from the block by opcode, because the pointers taken before patching
    // may no longer be the live instructions.
    for (const Inst& inst : *block) {
        const Opcode op = inst.GetOpcode();
        if (op == Opcode::ImageRead || op == Opcode::ImageWrite ||
            op == Opcode::ImageSampleImplicitLod) {
            handles.push_back(inst.Arg(0));
        }
    }
    // A sampling packs both record indexes into one immediate, with the image in the low 16 bits
    // and the sampler above them. Image 2 with sampler 1 is 2 + 65536, and with sampler 0 the
    // handle equals the image index.
    EXPECT_EQ(handles, (std::vector<Value>{Value{u32{0}}, Value{u32{0}}, Value{u32{1}},
                                           Value{u32{0}}, Value{u32{2 + 65536 * 1}}}));
    (void)read;
    (void)write;
    (void)guarded;
    (void)unguarded;
    (void)other;
}

TEST_F(ResourcePatching, MipStorageFallbackFollowsTheViewType) {
    using AmdGpu::ImageType;
    struct Row {
        ImageType type;
        bool is_array;
        bool dynamic_lod;
        u32 lod_component; // where the level of detail must be read
    };
    const Row rows[] = {
        {ImageType::Color1D, false, false, 1},
        {ImageType::Color2D, false, false, 2},
        {ImageType::Color2DArray, false, false, 2}, // viewed as 2D without the array flag
        {ImageType::Color2DArray, true, false, 3},
        {ImageType::Cube, false, false, 3},
        {ImageType::Color3D, false, true, 3},
        {ImageType::Color2D, false, true, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{} array={} dynamic={}", AmdGpu::NameOf(row.type),
                                 row.is_array, row.dynamic_lod));
        // Must precede SetTsharp, which fills the user data of whichever program is current.
        p = std::make_unique<GuardProgram>();
        // Levels 1 to 4, so the dynamic rows have a range that does not start at zero.
        SetTsharp(row.type, 10, 0xFAC, 1, 4);
        IREmitter ir{*p->AddBlock()};
        std::array<Value, 4> c{ir.Imm32(0U), ir.Imm32(0U), ir.Imm32(0U), ir.Imm32(0U)};
        // Only the component under test differs from zero, so reading the level from a wrong
        // position yields 0 instead of 3. The constant is 0x203, and the expected index 3 shows
        // that its upper bits must be dropped.
        c[row.lod_component] = row.dynamic_lod ? Value{Ud(ir, 12)} : Value{ir.Imm32(0x203U)};
        TextureInstInfo flags{};
        flags.has_lod.Assign(true);
        flags.is_array.Assign(row.is_array);
        const F32 zero = ir.Imm32(0.0f);
        ir.ImageWrite(Tsharp(ir), ir.CompositeConstruct(c[0], c[1], c[2], c[3]), {}, {},
                      ir.CompositeConstruct(zero, zero, zero, zero), flags);
        Patch();
        ASSERT_EQ(p->info.images.size(), 1U);
        const ImageResource& image = p->info.images[0];
        // A level known at run time alone needs a binding for each level of the view, 4 - 1 + 1 =
        // 4. A constant level needs just the one binding it selects.
        if (row.dynamic_lod) {
            EXPECT_EQ(image.mip_fallback_mode, MipStorageFallbackMode::DynamicIndex);
            EXPECT_EQ(image.declared_binding_count, 4U); // levels 1 to 4
        } else {
            EXPECT_EQ(image.mip_fallback_mode, MipStorageFallbackMode::ConstantIndex);
            EXPECT_EQ(image.constant_mip_index, 3U);
            EXPECT_EQ(image.declared_binding_count, 1U);
        }
    }
    // A host that addresses levels itself needs no fallback.
    p = std::make_unique<GuardProgram>();
    SetTsharp(ImageType::Color2D);
    IREmitter ir{*p->AddBlock()};
    TextureInstInfo flags{};
    flags.has_lod.Assign(true);
    const F32 zero = ir.Imm32(0.0f);
    ir.ImageWrite(Tsharp(ir), ir.CompositeConstruct(ir.Imm32(0U), ir.Imm32(0U), ir.Imm32(1U)),
                  {}, {}, ir.CompositeConstruct(zero, zero, zero, zero), flags);
    Profile profile{};
    // With this capability the instruction keeps its level operand, so the record is expected to
    // have no fallback mode and no declared bindings.
    profile.supports_image_load_store_lod = true;
    Patch(profile);
    ASSERT_EQ(p->info.images.size(), 1U);
    EXPECT_EQ(p->info.images[0].mip_fallback_mode, MipStorageFallbackMode::None);
    EXPECT_EQ(p->info.images[0].declared_binding_count, 0U);
}

TEST_F(ResourcePatching, FmaskReadsBecomeConstants) {
    constexpr u32 Fmask = 44;
    // Selectors (Red, Zero, Zero, One).
    SetTsharp(AmdGpu::ImageType::Color2D, Fmask, 4 | (0 << 3) | (0 << 6) | (1 << 9));
    Block* const block = p->AddBlock();
    IREmitter ir{*block};
    const Value coords = ir.CompositeConstruct(ir.Imm32(0U), ir.Imm32(0U));
    const Value texel = ir.ImageRead(Tsharp(ir), coords, {}, {}, {});
    // The query uses the same T# as the read, and both must resolve to one FMask record.
    const Value dims = ir.ImageQueryDimension(Tsharp(ir), ir.Imm32(0U), ir.Imm1(false), {});
    for (u32 i = 0; i < 4; ++i) {
        ir.SetAttribute(Attribute::Param0, F32{ir.CompositeExtract(texel, i)}, i);
        // Attributes hold floats, so the integer size is bit-cast on the way out and compared as
        // raw bits below.
        ir.SetAttribute(Attribute::Param1, ir.BitCast<F32>(U32{ir.CompositeExtract(dims, i)}), i);
    }
    Patch();
    // The descriptor moves from the image list to the FMask list, so the shader no longer binds it
    // as an image.
    EXPECT_TRUE(p->info.images.empty());
    ASSERT_EQ(p->info.fmasks.size(), 1U);

    Interp::Inputs inputs;
    inputs.user_data.assign(p->user_data.begin(), p->user_data.end());
    const Interp::Result result = Interp::Run(p->program, inputs);
    ASSERT_EQ(result.error, "");
    // The selectors were Red, Zero, Zero, One: Red yields the payload constant, Zero yields 0 and
    // One yields the integer 1, not the bits of 1.0f.
    const std::array<u32, 4> payload{0x76543210U, 0, 0, 1};
    // Width and height come out as the 15 and 7 that SetTsharp stored in dword 2; the remaining
    // two components are 1.
    const std::array<u32, 4> size{15, 7, 1, 1};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(result.outputs.attributes.at({0, Attribute::Param0, i}), payload[i]);
        EXPECT_EQ(result.outputs.attributes.at({0, Attribute::Param1, i}), size[i]);
    }
    // Confirms that neither the read nor the query is left as an executed image instruction.
    EXPECT_TRUE(result.outputs.image_runs.empty());
}

TEST_F(ResourcePatching, FmaskLimits) {
    constexpr u32 Fmask = 50;
    // Builds and patches one access, either a write or a read, so that the fatal checks below
    // differ only in selectors and direction.
    const auto read_with = [this](u32 swizzle, bool write) {
        SetTsharp(AmdGpu::ImageType::Color2D, Fmask, swizzle);
        IREmitter ir{*p->AddBlock()};
        const Value coords = ir.CompositeConstruct(ir.Imm32(0U), ir.Imm32(0U));
        if (write) {
            const F32 zero = ir.Imm32(0.0f);
            ir.ImageWrite(Tsharp(ir), coords, {}, {},
                          ir.CompositeConstruct(zero, zero, zero, zero), {});
        } else {
            (void)ir.ImageRead(Tsharp(ir), coords, {}, {}, {});
        }
        Patch();
    };
    EXPECT_FATAL(read_with(0xFAC, true), "FMask storage instructions are not supported");
    // Blue as the first selector: the report, then the stop.
    EXPECT_FATAL(read_with(6 | (5 << 3), false), "FMask failure context 0: shader=0x0000000000001234");
    // The same selectors as above, checked for the second message. 6 | (5 << 3) unpacks to 6, 5,
    // 0, 0, which are the four numbers in the text.
    EXPECT_FATAL(read_with(6 | (5 << 3), false),
                 "Unsupported FMask payload selectors R=6 G=5 B=0 A=0");
}

TEST_F(ResourcePatching, RecordListLimitsAndUnplacedSources) {
    // 41 distinct buffers.
    const auto many_buffers = [this] {
        IREmitter ir{*p->AddBlock()};
        for (u32 i = 0; i < 41; ++i) {
            // The loop index in dword 0 makes each descriptor distinct, so none can share a
            // record. With 41 of them the list goes one past its limit of 40.
            const Value vsharp = ir.CompositeConstruct(ir.Imm32(i), ir.Imm32(0U), ir.Imm32(4U),
                                                       ir.Imm32(0U));
            (void)ir.LoadBufferU32(1, vsharp, Address(ir), {});
        }
        Patch();
    };
    EXPECT_FATAL(many_buffers(),
                 "Shader 0x0000000000001234 needs more than 40 buffer records");

    // A constant read that flattening did not place is recorded at the unknown location,
    // which the descriptor fetch of the address rewriting cannot resolve.
    const auto unplaced_source = [this] {
        IREmitter ir{*p->AddBlock()};
        // No location is written into the flags, in contrast to the constant reads of the guard
        // test that set one.
        const U32 unplaced =
            ir.ReadConst(ir.CompositeConstruct(Ud(ir, 0), Ud(ir, 1)), ir.Imm32(2U));
        const Value vsharp = ir.CompositeConstruct(unplaced, Ud(ir, 1), Ud(ir, 2), Ud(ir, 3));
        (void)ir.LoadBufferU32(1, vsharp, Address(ir), {});
        Patch();
    };
    EXPECT_FATAL(unplaced_source(), "Sharp source was not flatenned");
    // 65535 is the largest value the 16-bit fetch offsets can hold and marks the unknown location.
    // It lies outside the flat buffer of 16 dwords.
    EXPECT_FATAL(unplaced_source(), "Cannot bind buffer descriptor: dword 0 has an unknown or "
                                    "out-of-range SRT source (location 65535, flat size 16)");
}

// ---------------------------------------------------------------------------------------------
// The global data share

constexpr u32 Invocations = 64;

// Runs the program before and after patching; the data share before must match the GDS
// buffer after, and the attributes must agree.
TEST_F(ResourcePatching, GlobalDataShareAccessesBecomeOneBuffer) {
    IREmitter ir{*p->AddBlock()};
    const U32 id = ir.GetAttributeU32(Attribute::LocalInvocationId, 0);
    // Dword addresses for 64 invocations cover bytes 0 to 255. The shared atomics use 256 to 271,
    // the plain load 272 to 275 and the 64-bit stores 320 to 831, so the groups do not overlap and
    // all fit in 1024 bytes.
    const U32 byte_address = ir.ShiftLeftLogical(id, ir.Imm32(2U));
    // Each invocation: a 32-bit store at its dword, an add on dword 64, a minimum on dword 65,
    // a 16-bit load of the halfword at 2 x id + 1 (in the stored dwords), a 64-bit store at
    // qword 40 + id and an increment of dword 66.
    ir.WriteShared(32, ir.IAdd(id, ir.Imm32(0x100U)), byte_address, true);
    const U32 sum = U32{ir.SharedAtomicIAdd(ir.Imm32(256U), id, true)};
    const U32 low = U32{ir.SharedAtomicIMin(ir.Imm32(260U), id, true, true)};
    // Byte 268 is dword 67, next to the add at 64, the minimum at 65 and the increment at 66, so
    // each atomic works on a dword of its own.
    const U32 cas = U32{ir.SharedAtomicCmpSwap(ir.Imm32(268U), id, ir.Imm32(3U), true)};
    // Reads the upper half of the dword this invocation stored. Byte offset 4 x id + 2 is halfword
    // 2 x id + 1, so the element index has to come out odd after patching.
    const Value half = ir.LoadShared(16, false, ir.IAdd(byte_address, ir.Imm32(2U)), true);
    ir.WriteShared(64, ir.PackUint2x32(ir.CompositeConstruct(id, ir.Imm32(0xABCDU))),
                   ir.IAdd(ir.ShiftLeftLogical(id, ir.Imm32(3U)), ir.Imm32(320U)), true);
    const U32 inc = ir.SharedAtomicInc(ir.Imm32(264U), ir.Imm32(0xFFFFFFFFU), true);
    const U32 loaded = U32{ir.LoadShared(32, false, ir.Imm32(272U), true)};
    // The values the atomics return are exported too. Comparing memory alone would not notice an
    // atomic whose result was wired to the wrong place.
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(sum), 0);
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(low), 1);
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(cas), 2);
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(U32{ir.UConvert(32, U16{half})}), 3);
    ir.SetAttribute(Attribute::Param1, ir.BitCast<F32>(inc), 0);
    ir.SetAttribute(Attribute::Param1, ir.BitCast<F32>(loaded), 1);
    // The interpreter runs before Patch here, so the program must be finished explicitly.
    p->Finish();

    Interp::Inputs inputs;
    inputs.workgroup_size = Invocations;
    inputs.gds.assign(1024, 0);
    // Byte 260 is the low byte of dword 65. Starting the minimum at 255 lets the ids lower it,
    // whereas from 0 none of the ids 0 to 63 could change the value.
    inputs.gds[260] = 0xFF;
    // Low byte of dword 68, which no instruction writes, so the plain load returns 0x5A in both
    // runs.
    inputs.gds[272] = 0x5A;
    const Interp::Result before = Interp::Run(p->program, inputs);
    ASSERT_EQ(before.error, "");

    Patch();
    ASSERT_EQ(p->info.buffers.size(), 1U);
    const BufferResource& gds = p->info.buffers[0];
    EXPECT_EQ(gds.buffer_type, BufferType::GdsBuffer);
    EXPECT_TRUE(gds.is_written);
    // U16 comes from the halfword load, U64 from the qword store and U32 from the remaining
    // accesses.
    EXPECT_EQ(gds.used_types, Type::U16 | Type::U32 | Type::U64);
    // The data share has no descriptor in user data, so there is nothing to fetch.
    EXPECT_EQ(gds.sharp_fetch.load_mask, 0U);

    Interp::Inputs after_inputs = inputs;
    // The same initial bytes are supplied as buffer 0 and the data share is emptied, so an access
    // that patching left behind could not find its data there.
    after_inputs.buffers = {inputs.gds};
    after_inputs.gds.clear();
    const Interp::Result after = Interp::Run(p->program, after_inputs);
    ASSERT_EQ(after.error, "") << Interp::DumpBlocks(p->program);
    EXPECT_EQ(after.outputs.attributes, before.outputs.attributes);
    EXPECT_EQ(after.outputs.buffers.at(0), before.outputs.gds);
}

TEST_F(ResourcePatching, UnsupportedDataShareAtomicStops) {
    // The 64-bit operand selects the 64-bit form of the atomic, which patching has no buffer
    // equivalent for and stops on.
    IREmitter ir{*p->AddBlock()};
    (void)ir.SharedAtomicIMin(ir.Imm32(0U), ir.Imm64(u64{1}), true, true);
    EXPECT_FATAL(Patch(), "Unexpected opcode SharedAtomicSMin64");
}

// The shapes in which a guest may combine the counter with its lane index. Patching has to
// recognise all four and reduce them to one atomic per invocation.
enum class SlotForm {
    AppendPlusLanes,    // A + lanes below
    AppendChainedCount, // lanes below counted onto A
    AppendPlusOneFirst, // (A + 1) + lanes below
    ConsumeMinusLanes,  // (A - 1) - lanes below
};

// The slot each invocation takes from an append or consume counter at dword 2, as the guest
// computes it: the counter before the operation and the number of active lanes below.
void BuildSlotProgram(GuardProgram& p, SlotForm form) {
    IREmitter ir{*p.AddBlock()};
    const bool consume = form == SlotForm::ConsumeMinusLanes;
    // The address operand is dword 2, which corresponds to byte 8 in the interpreter's data share.
    const U32 counter = consume ? ir.DataConsume(ir.Imm32(2U)) : ir.DataAppend(ir.Imm32(2U));
    // Takes the execution condition from the counter instruction itself, so that the lanes counted
    // below are the same ones that the append or consume accounts for.
    const U1 exec{counter.Inst()->Arg(1)};
    // The ballot is a 64-bit lane mask, while the masked bit count works on 32 bits, so the halves
    // are counted separately.
    const auto half = [&](u32 which) {
        return U32{ir.CompositeExtract(ir.UnpackUint2x32(ir.Ballot(exec)), which)};
    };
    U32 slot;
    switch (form) {
    case SlotForm::AppendPlusLanes:
    case SlotForm::ConsumeMinusLanes:
    case SlotForm::AppendPlusOneFirst: {
        // The count of the high half is fed into that of the low half as its starting value. For
        // lane 40 of a full subgroup, 8 lanes below it lie in the high half and 32 in the low
        // half, giving 40.
        const U32 high = ir.MaskedBitCount(half(1), ir.Imm32(0U), true);
        const U32 lanes = ir.MaskedBitCount(half(0), high, false);
        if (form == SlotForm::AppendPlusLanes) {
            slot = ir.IAdd(counter, lanes);
        } else if (form == SlotForm::AppendPlusOneFirst) {
            // With a counter of 100 and 5 lanes below, this gives 5 + 101 = 106. The counter is
            // the second operand here, so the pattern must match in either position.
            slot = ir.IAdd(lanes, ir.IAdd(counter, ir.Imm32(1U)));
        } else {
            // Adding 0xFFFFFFFF subtracts one by wrapping. From a counter of 100, lane 5 gets 99 -
            // 5 = 94.
            slot = ir.ISub(ir.IAdd(counter, ir.Imm32(0xFFFFFFFFU)), lanes);
        }
        break;
    }
    case SlotForm::AppendChainedCount:
        // Here the counter is the starting value of the count, so the sum forms without any
        // addition instruction for the pass to look for.
        slot = ir.MaskedBitCount(half(0), ir.MaskedBitCount(half(1), counter, true), false);
        break;
    }
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(slot), 0);
    p.Finish();
}

// Drops the key and keeps the values, since patching may hand the same slots to different
// invocations. A multiset keeps duplicates, so a slot taken twice remains visible. The slot
// programs write one attribute component, giving one value per invocation.
std::multiset<u32> Slots(const Interp::Result& result) {
    std::multiset<u32> slots;
    for (const auto& [key, value] : result.outputs.attributes) {
        slots.insert(value);
    }
    return slots;
}

TEST_F(ResourcePatching, AppendAndConsumeSlotsSurvivePatching) {
    for (const SlotForm form : {SlotForm::AppendPlusLanes, SlotForm::AppendChainedCount,
                                SlotForm::AppendPlusOneFirst, SlotForm::ConsumeMinusLanes}) {
        // The 64 invocations form one subgroup in the first case and four in the second, where the
        // counter is advanced once for each and the lane count restarts from zero.
        for (const u32 subgroup : {64U, 16U}) {
            SCOPED_TRACE(fmt::format("form {} subgroup {}", static_cast<int>(form), subgroup));
            p = std::make_unique<GuardProgram>();
            BuildSlotProgram(*p, form);
            Interp::Inputs inputs;
            inputs.workgroup_size = Invocations;
            inputs.subgroup_size = subgroup;
            inputs.gds.assign(16, 0);
            // Byte 8 is dword 2. Starting at 100 leaves room for 64 consumes, which end at 36
            // without passing below zero.
            inputs.gds[8] = 100; // the counter
            const Interp::Result before = Interp::Run(p->program, inputs);
            ASSERT_EQ(before.error, "");

            Patch();
            ASSERT_EQ(p->info.buffers.size(), 1U);
            Interp::Inputs after_inputs = inputs;
            after_inputs.buffers = {inputs.gds};
            after_inputs.gds.clear();
            const Interp::Result after = Interp::Run(p->program, after_inputs);
            ASSERT_EQ(after.error, "") << Interp::DumpBlocks(p->program);

            const std::multiset<u32> slots = Slots(before);
            EXPECT_EQ(slots.size(), Invocations);
            // Equal sizes of the multiset and the set mean that no two invocations took the same
            // slot.
            EXPECT_EQ(std::set<u32>(slots.begin(), slots.end()).size(), Invocations);
            EXPECT_EQ(Slots(after), slots);
            // The counter's final value has to agree as well, not just the slots handed out.
            EXPECT_EQ(after.outputs.buffers.at(0), before.outputs.gds);
            // No lane count is left: one atomic per invocation gives the slots.
            for (const Inst& inst : *p->program.blocks.front()) {
                for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
                    const Inst* const arg = inst.Arg(i).TryInst();
                    // A bit count may remain in the block as long as no addition, subtraction or
                    // export cast reads it. Immediate arguments have no instruction, so the
                    // pointer is tested first.
                    EXPECT_FALSE(arg != nullptr && inst.GetOpcode() != Opcode::Void &&
                                 arg->GetOpcode() == Opcode::MaskedBitCount32 &&
                                 (inst.GetOpcode() == Opcode::IAdd32 ||
                                  inst.GetOpcode() == Opcode::ISub32 ||
                                  inst.GetOpcode() == Opcode::BitCastF32U32));
                }
            }
        }
    }
}

TEST_F(ResourcePatching, AppendShapesOutsideTheIdiomStop) {
    const auto consume_plus = [this](u32 constant) {
        IREmitter ir{*p->AddBlock()};
        // The consume idiom takes the counter minus one, as in ConsumeMinusLanes. An offset of 2
        // matches no known shape, so the pass has to stop instead of producing a wrong slot.
        const U32 counter = ir.DataConsume(ir.Imm32(0U));
        ir.SetAttribute(Attribute::Param0,
                        ir.BitCast<F32>(U32{ir.IAdd(counter, ir.Imm32(constant))}), 0);
        Patch();
    };
    EXPECT_FATAL(consume_plus(2), "Unexpected constant offset 2 to DataConsume result");
    // A slot offset by something other than the lane count.
    const auto append_plus_id = [this] {
        IREmitter ir{*p->AddBlock()};
        const U32 counter = ir.DataAppend(ir.Imm32(0U));
        const U32 id = ir.GetAttributeU32(Attribute::LocalInvocationId, 0);
        // The sum has the right form, but its second operand is the invocation id and not a masked
        // bit count of the execution mask.
        ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(U32{ir.IAdd(counter, id)}), 0);
        Patch();
    };
    EXPECT_FATAL(append_plus_id(),
                 "Shader 0x0000000000001234: the slot of DataAppend is not offset by the count");
}

// ---------------------------------------------------------------------------------------------
// Buffer addresses: the same bytes through the guest's addressing (before) and through element
// indexes into the bound record (after).

struct VsharpFields {
    // In bytes, so the dword rows with stride 16 advance four elements per index.
    u32 stride = 16;
    bool swizzle = false;
    // This and the next member are the encoded fields of the descriptor, not sizes. The row with 0
    // and 1 is the one described as index stride 8 and element size 4.
    u32 index_stride = 0; // field values
    u32 element_size = 0;
    bool add_tid = false;
    u32 data_format = 4;
};

// Does not fit in 32 bits: dword 0 receives 0x34567800 and the low bits of dword 1 receive 0x12,
// so address code that ignores the upper part misses the buffer.
constexpr u64 GuestBase = 0x12'3456'7800ULL;

// Packs the fields into the four dwords. Dword 1 shares its bits between the upper base address,
// the stride from bit 16 and the swizzle flag in bit 31, so a stride must stay below 0x4000 to
// keep clear of the top two bits.
std::array<u32, 4> MakeVsharp(const VsharpFields& v) {
    return {static_cast<u32>(GuestBase),
            static_cast<u32>(GuestBase >> 32) | (v.stride << 16) | (u32{v.swizzle} << 31), 4096,
            (4U << 12) | (v.data_format << 15) | (v.element_size << 19) |
                (v.index_stride << 21) | (u32{v.add_tid} << 23)};
}

TEST_F(ResourcePatching, BufferAddressesKeepTheBytesAccessed) {
    enum class Access { LoadU32, LoadU8, LoadU16, LoadU64, StoreU32, StoreU16 };
    struct Row {
        const char* what;
        VsharpFields vsharp;
        Access access;
        bool index_enable;
        bool voffset_enable;
        u32 inst_offset;
        u32 soffset; // immediate, or from user data 4 when `dynamic_soffset`
        bool dynamic_soffset = false;
        bool short_form = false; // the address is index x (stride >> s) + constant
    };
    const Row rows[] = {
        {"indexed dword load, constant offsets", {16}, Access::LoadU32, true, false, 4, 8, false,
         true},
        {"the same with the scalar offset in user data", {16}, Access::LoadU32, true, false, 4, 8,
         true},
        {"index and vertex offset", {24}, Access::LoadU32, true, true, 8, 4},
        {"vertex offset only", {0}, Access::LoadU32, false, true, 0, 12},
        {"byte load keeps a byte address", {5}, Access::LoadU8, true, true, 3, 1, false, true},
        {"halfword load", {6}, Access::LoadU16, true, false, 2, 4, false, true},
        {"qword load", {8}, Access::LoadU64, true, false, 8, 0, false, true},
        {"swizzled: index stride 8, element size 4", {16, true, 0, 1}, Access::LoadU32, true, true,
         4, 0},
        {"swizzled with a scalar offset", {16, true, 1, 2}, Access::LoadU32, true, true, 0, 32,
         true},
        {"thread-id addressing", {4, false, 0, 0, true}, Access::LoadU32, false, false, 0, 16},
        {"dword store", {12}, Access::StoreU32, true, true, 4, 8},
        {"swizzled halfword store", {8, true, 0, 0}, Access::StoreU16, true, true, 2, 0},
    };
    constexpr u32 Lanes = 16;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        p = std::make_unique<GuardProgram>();
        const std::array<u32, 4> vsharp = MakeVsharp(row.vsharp);
        std::copy(vsharp.begin(), vsharp.end(), p->user_data.begin());
        // Written in all rows, but only those with `dynamic_soffset` read it. The others carry the
        // same number as an immediate.
        p->user_data[4] = row.soffset;
        Block* const block = p->AddBlock();
        IREmitter ir{*block};
        const U32 id = ir.GetAttributeU32(Attribute::LocalInvocationId, 0);
        // The two variants compute the same address. The difference is whether patching can fold
        // the scalar offset into a constant.
        const U32 soffset = row.dynamic_soffset ? Ud(ir, 4) : ir.Imm32(row.soffset);
        // Vertex offsets step by the access's size; byte and halfword neighbours overlap.
        u32 step = 4;
        switch (row.access) {
        case Access::LoadU8:
            step = 1;
            break;
        case Access::LoadU16:
        case Access::StoreU16:
            step = 2;
            break;
        case Access::LoadU64:
            step = 8;
            break;
        default:
            break;
        }
        // The vertex offset is passed even when a row does not enable it, so such a row also
        // checks that patching ignores a disabled offset. A disabled index is passed as zero.
        const Value address = ir.CompositeConstruct(
            row.index_enable ? id : ir.Imm32(0U), U32{ir.IMul(id, ir.Imm32(step))}, soffset);
        BufferInstInfo flags{};
        flags.index_enable.Assign(row.index_enable);
        flags.voffset_enable.Assign(row.voffset_enable);
        flags.inst_offset.Assign(row.inst_offset);
        const Value handle = Vsharp(ir, 0);
        // Store rows leave both results at zero. For them a difference would show in the buffer
        // contents instead.
        U32 result = ir.Imm32(0U);
        U32 high = ir.Imm32(0U);
        switch (row.access) {
        case Access::LoadU32:
            result = U32{ir.LoadBufferU32(1, handle, address, flags)};
            break;
        case Access::LoadU8:
            result = U32{ir.UConvert(32, ir.LoadBufferU8(handle, address, flags))};
            break;
        case Access::LoadU16:
            result = U32{ir.UConvert(32, ir.LoadBufferU16(handle, address, flags))};
            break;
        case Access::LoadU64: {
            const Value halves = ir.UnpackUint2x32(ir.LoadBufferU64(handle, address, flags));
            result = U32{ir.CompositeExtract(halves, 0)};
            high = U32{ir.CompositeExtract(halves, 1)};
            break;
        }
        case Access::StoreU32:
            // Each lane stores its own value, so a store to another lane's position changes the
            // final bytes.
            ir.StoreBufferU32(1, handle, address, ir.IAdd(id, ir.Imm32(0xA0B0C000U)), flags);
            break;
        case Access::StoreU16:
            ir.StoreBufferU16(handle, address, U16{ir.UConvert(16, ir.IAdd(id, ir.Imm32(0x7700U)))},
                              flags);
            break;
        }
        ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(result), 0);
        ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(high), 1);
        // Needed for the interpreter run that comes ahead of Patch.
        p->Finish();

        Interp::Inputs inputs;
        inputs.workgroup_size = Lanes;
        inputs.user_data.assign(p->user_data.begin(), p->user_data.end());
        std::vector<u8> bytes(4096);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // Neighbouring bytes differ by 7 modulo 256, so a load that is off by a byte or an
            // element returns other data.
            bytes[i] = static_cast<u8>(i * 7 + 3);
        }
        inputs.buffers = {bytes};
        // Maps the guest base address to buffer 0. The unpatched program goes through this
        // address, and the patched one indexes the record, so both reach the same bytes with one
        // set of inputs.
        inputs.guest_buffers = {{GuestBase, 0}};
        const Interp::Result before = Interp::Run(p->program, inputs);
        ASSERT_EQ(before.error, "");

        Patch();
        ASSERT_EQ(p->info.buffers.size(), 1U);
        const Interp::Result after = Interp::Run(p->program, inputs);
        ASSERT_EQ(after.error, "") << Interp::DumpBlocks(p->program);
        // Compares all outputs at once, covering the exported values of loads and the buffer
        // contents after stores.
        EXPECT_EQ(after.outputs, before.outputs) << Interp::Describe(after.outputs) << "\n"
                                                 << Interp::Describe(before.outputs);
        if (row.short_form) {
            // index x (stride >> s) + constant: no shift, no division.
            for (const Inst& inst : *block) {
                EXPECT_NE(inst.GetOpcode(), Opcode::ShiftRightLogical32);
                EXPECT_NE(inst.GetOpcode(), Opcode::UDiv32);
            }
        }
    }
}

TEST_F(ResourcePatching, ThreadIdAddressingOutsideComputeStops) {
    const auto vertex_program = [] {
        std::array<u32, NumShaderUserData> user_data{};
        VsharpFields fields;
        fields.add_tid = true;
        const std::array<u32, 4> vsharp = MakeVsharp(fields);
        std::copy(vsharp.begin(), vsharp.end(), user_data.begin());
        // The program is assembled by hand because this case needs a vertex stage. The descriptor
        // in its user data has the thread-id flag set.
        Info info{HwStage::Vertex, SwStage::Vertex, {user_data, {}, 0x99}};
        Pools pools;
        Program program{info};
        Block* const block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        IREmitter ir{*block};
        const Value handle = ir.CompositeConstruct(Ud(ir, 0), Ud(ir, 1), Ud(ir, 2), Ud(ir, 3));
        (void)ir.LoadBufferU32(1, handle, Address(ir), {});
        // Takes the place of Finish, which the fixture's programs call. The guard pass is left out
        // too, as the program has no sampled images.
        program.post_order_blocks = PostOrder(block);
        info.RefreshFlatBuf();
        ResourceDiscoveryList list = Optimization::ResourceDiscoverPass(program, Profile{});
        Optimization::ResourcePatchingPass(info, list, Profile{});
    };
    EXPECT_FATAL(vertex_program(), "Thread ID buffer addressing is not supported outside of compute.");
}

// ---------------------------------------------------------------------------------------------
// Image arguments

// Address register n of the sampling below holds 100 + n.
bool IsRegister(const Value& value, int n) {
    // The kind is tested before the value is read as a float. Exact comparison is sound here, as
    // whole numbers of this size are represented exactly.
    return value.Kind() == Type::F32 && value.F32() == static_cast<f32>(100 + n);
}

// The image instruction that replaced the sampling (the last image instruction of the block).
const Inst* Replacement(const Block& block) {
    const Inst* found = nullptr;
    for (const Inst& inst : block) {
        const Opcode op = inst.GetOpcode();
        // Relies on the image opcodes being contiguous in the enumeration. Size queries are
        // skipped because patching inserts them beside the sampling, and the result is null when
        // no image instruction is found.
        if (op >= Opcode::ImageSampleImplicitLod && op <= Opcode::ImageWrite &&
            op != Opcode::ImageQueryDimensions) {
            found = &inst;
        }
    }
    return found;
}

TEST_F(ResourcePatching, SamplingArgumentsByViewAndFlags) {
    using AmdGpu::ImageType;
    struct Row {
        const char* what;
        ImageType type;
        std::function<void(TextureInstInfo&)> flags;
        // First dword of the sampler, placed in user data 8.
        u32 sampler_dw0;
        Opcode expected;
        // Per operand of the replacement: the address register it must be (-1: not checked).
        std::vector<int> registers;
        // The coordinates' registers (-1: computed).
        std::vector<int> coords;
        // Whether patching is expected to emit a size query, which it should do only where
        // coordinates have to be scaled.
        bool queries_size = false;
    };
    const auto none = [](TextureInstInfo&) {};
    // Registers are consumed in a fixed sequence that depends on the flags: bias, depth reference
    // or gradients lead, then the coordinates, then a level or clamp. For a depth reference with a
    // level, the reference is register 0, the coordinates are 1 and 2 and the level is 3.
    const Row rows[] = {
        {"2D", ImageType::Color2D, none, 0, Opcode::ImageSampleImplicitLod, {}, {0, 1}},
        {"2D array without the array flag reads as 2D", ImageType::Color2DArray, none, 0,
         Opcode::ImageSampleImplicitLod, {}, {0, 1}},
        {"2D array with the array flag", ImageType::Color2DArray,
         [](TextureInstInfo& f) { f.is_array.Assign(true); }, 0, Opcode::ImageSampleImplicitLod,
         {}, {0, 1, 2}},
        {"1D", ImageType::Color1D, none, 0, Opcode::ImageSampleImplicitLod, {}, {0}},
        {"3D", ImageType::Color3D, none, 0, Opcode::ImageSampleImplicitLod, {}, {0, 1, 2}},
        {"bias first", ImageType::Color2D, [](TextureInstInfo& f) { f.has_bias.Assign(true); }, 0,
         Opcode::ImageSampleImplicitLod, {-1, -1, 0}, {1, 2}},
        {"explicit level after the coordinates", ImageType::Color2D,
         [](TextureInstInfo& f) { f.has_lod.Assign(true); }, 0, Opcode::ImageSampleExplicitLod,
         {-1, -1, 2}, {0, 1}},
        {"level 0 forced", ImageType::Color2D,
         [](TextureInstInfo& f) { f.force_level0.Assign(true); }, 0,
         Opcode::ImageSampleExplicitLod, {}, {0, 1}},
        {"depth reference with a level", ImageType::Color2D,
         [](TextureInstInfo& f) {
             f.is_depth.Assign(true);
             f.has_lod.Assign(true);
         },
         0, Opcode::ImageSampleDrefExplicitLod, {-1, -1, 0, 3}, {1, 2}},
        {"depth reference, bias before it", ImageType::Color2D,
         [](TextureInstInfo& f) {
             f.is_depth.Assign(true);
             f.has_bias.Assign(true);
         },
         0, Opcode::ImageSampleDrefImplicitLod, {-1, -1, 1, 0}, {2, 3}},
        {"gather with a depth reference", ImageType::Color2D,
         [](TextureInstInfo& f) {
             f.is_gather.Assign(true);
             f.is_depth.Assign(true);
         },
         0, Opcode::ImageGatherDref, {-1, -1, -1, 0}, {1, 2}},
        {"gather", ImageType::Color2D, [](TextureInstInfo& f) { f.is_gather.Assign(true); }, 0,
         Opcode::ImageGather, {}, {0, 1}},
        {"gradients of a 2D view", ImageType::Color2D,
         [](TextureInstInfo& f) { f.has_derivatives.Assign(true); }, 0, Opcode::ImageGradient,
         {}, {4, 5}},
        {"gradients of a 3D view", ImageType::Color3D,
         [](TextureInstInfo& f) { f.has_derivatives.Assign(true); }, 0, Opcode::ImageGradient,
         {}, {6, 7, 8}},
        {"level clamp after the coordinates", ImageType::Color2D,
         [](TextureInstInfo& f) {
             f.has_derivatives.Assign(true);
             // The 2D gradients take registers 0 to 3 and the coordinates 4 and 5, which leaves
             // register 6 for the clamp.
             f.has_lod_clamp.Assign(true);
         },
         0, Opcode::ImageGradient, {-1, -1, -1, -1, -1, 6}, {4, 5}},
        {"unnormalised coordinates are divided by the size", ImageType::Color2D,
         [](TextureInstInfo& f) { f.is_unnormalized.Assign(true); }, 0,
         Opcode::ImageSampleImplicitLod, {}, {-1, -1}, true},
        {"a sampler forcing unnormalised coordinates", ImageType::Color2D, none, 1U << 15,
         Opcode::ImageSampleImplicitLod, {}, {-1, -1}, true},
        {"multisampled: a read of sample 0 at scaled coordinates", ImageType::Color2DMsaa, none,
         0, Opcode::ImageRead, {}, {-1, -1}, true},
        {"multisampled with unnormalised coordinates: no size needed", ImageType::Color2DMsaa,
         [](TextureInstInfo& f) { f.is_unnormalized.Assign(true); }, 0, Opcode::ImageRead, {},
         {-1, -1}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        p = std::make_unique<GuardProgram>();
        SetTsharp(row.type);
        // Has to follow SetTsharp, which zeroes the sampler registers.
        p->user_data[8] = row.sampler_dw0;
        Block* const block = p->AddBlock();
        IREmitter ir{*block};
        std::array<Value, 3> vectors;
        // Three vectors of four hold 100 to 111, and the last operand of the sampling holds 112.
        // An operand's value thus tells which register it came from, as 106 can only be register
        // 6.
        for (u32 v = 0; v < 3; ++v) {
            vectors[v] = ir.CompositeConstruct(
                ir.Imm32(100.0f + 4 * v), ir.Imm32(101.0f + 4 * v), ir.Imm32(102.0f + 4 * v),
                ir.Imm32(103.0f + 4 * v));
        }
        TextureInstInfo flags{};
        row.flags(flags);
        const Value sampler = ir.CompositeConstruct(Ud(ir, 8), Ud(ir, 9), Ud(ir, 10), Ud(ir, 11));
        const Value texel = ir.ImageSampleRaw(Tsharp(ir), sampler, vectors[0], vectors[1],
                                              vectors[2], ir.Imm32(112.0f), flags);
        ir.SetAttribute(Attribute::Param0, F32{ir.CompositeExtract(texel, 0)}, 0);
        Patch();
        const Inst* const sample = Replacement(*block);
        ASSERT_NE(sample, nullptr);
        EXPECT_EQ(sample->GetOpcode(), row.expected);
        // The flags must survive the replacement unchanged, including those already consumed while
        // choosing the opcode.
        EXPECT_EQ(sample->Flags<TextureInstInfo>().raw, flags.raw);
        for (std::size_t i = 0; i < row.registers.size(); ++i) {
            if (row.registers[i] >= 0) {
                EXPECT_TRUE(IsRegister(sample->Arg(i), row.registers[i])) << "operand " << i;
            }
        }
        const Value coords = sample->Arg(1);
        // A single coordinate is passed as a bare value. Two or more are wrapped in a composite,
        // whose arguments are checked one by one.
        if (row.coords.size() == 1) {
            EXPECT_TRUE(IsRegister(coords, row.coords[0]));
        } else {
            ASSERT_NE(coords.TryInst(), nullptr);
            ASSERT_EQ(coords.Inst()->NumArgs(), row.coords.size());
            for (std::size_t i = 0; i < row.coords.size(); ++i) {
                if (row.coords[i] >= 0) {
                    EXPECT_TRUE(IsRegister(coords.Inst()->Arg(i), row.coords[i])) << "coord " << i;
                } else {
                    // A computed coordinate depends on another instruction, so finding a constant
                    // here would mean that the raw register was passed through.
                    EXPECT_FALSE(coords.Inst()->Arg(i).IsImmediate()) << "coord " << i;
                }
            }
        }
        bool queried = false;
        for (const Inst& inst : *block) {
            queried = queried || inst.GetOpcode() == Opcode::ImageQueryDimensions;
        }
        EXPECT_EQ(queried, row.queries_size);
        // The level-0 row has no level register, so the replacement must supply the constant 0
        // itself.
        if (row.expected == Opcode::ImageSampleExplicitLod && !flags.has_lod) {
            EXPECT_EQ(sample->Arg(2), Value{0.0f});
        }
    }
}

TEST_F(ResourcePatching, SampledValuesAndCoordinatesUnderTheInterpreter) {
    struct Row {
        const char* what;
        AmdGpu::ImageType type;
        u32 sampler_dw0;
        TextureInstInfo flags;
        std::array<f32, 4> registers;
        std::array<u32, 4> expected; // the coordinates, then the first texel component
    };
    TextureInstInfo array{};
    array.is_array.Assign(true);
    TextureInstInfo offset{};
    offset.has_offset.Assign(true);
    // In the cube row x and y go from 1.5 to 0.5. Face number 13 is face 5 of slice 1 when slices
    // hold 8, and becomes 6 + 5 = 11 when they hold 6. The array row passes the same registers
    // through unchanged.
    const Row rows[] = {
        // The interpreter's image reads (1, 2, 3, 4); the size query gives 1 in x.
        {"cube faces renumbered from 8 to 6 per slice", AmdGpu::ImageType::Cube, 0, array,
         {1.5f, 1.5f, 13.0f, 0.0f}, {std::bit_cast<u32>(0.5f), std::bit_cast<u32>(0.5f),
                                     std::bit_cast<u32>(11.0f), std::bit_cast<u32>(1.0f)}},
        {"a 2D-array image keeps its layer", AmdGpu::ImageType::Color2DArray, 0, array,
         {1.5f, 1.5f, 13.0f, 0.0f}, {std::bit_cast<u32>(1.5f), std::bit_cast<u32>(1.5f),
                                     std::bit_cast<u32>(13.0f), std::bit_cast<u32>(1.0f)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        p = std::make_unique<GuardProgram>();
        SetTsharp(row.type);
        p->user_data[8] = row.sampler_dw0;
        Block* const block = p->AddBlock();
        IREmitter ir{*block};
        const Value regs = ir.CompositeConstruct(ir.Imm32(row.registers[0]),
                                                 ir.Imm32(row.registers[1]),
                                                 ir.Imm32(row.registers[2]),
                                                 ir.Imm32(row.registers[3]));
        const Value sampler = ir.CompositeConstruct(Ud(ir, 8), Ud(ir, 9), Ud(ir, 10), Ud(ir, 11));
        const Value texel = ir.ImageSampleRaw(Tsharp(ir), sampler, regs, regs, regs,
                                              ir.Imm32(0.0f), row.flags);
        // Component 3 takes the texel, leaving 0 to 2 for the coordinates that are exported after
        // patching.
        ir.SetAttribute(Attribute::Param0, F32{ir.CompositeExtract(texel, 0)}, 3);
        Patch();
        const Inst* const sample = Replacement(*block);
        ASSERT_NE(sample, nullptr);
        // Observe the coordinates the replacement reads.
        IREmitter tail{*block};
        // These exports are appended after Patch because the operands of interest exist only in
        // the patched instruction. They read its coordinate operand without altering it.
        for (u32 i = 0; i < 3; ++i) {
            tail.SetAttribute(Attribute::Param0, F32{tail.CompositeExtract(sample->Arg(1), i)}, i);
        }
        Interp::Inputs inputs;
        inputs.user_data.assign(p->user_data.begin(), p->user_data.end());
        const Interp::Result result = Interp::Run(p->program, inputs);
        ASSERT_EQ(result.error, "");
        for (u32 i = 0; i < 4; ++i) {
            // Values are compared as raw float bits, which is why the expected entries are
            // bit-cast.
            EXPECT_EQ(result.outputs.attributes.at({0, Attribute::Param0, i}), row.expected[i])
                << "component " << i;
        }
    }
}

TEST_F(ResourcePatching, StorageImageSwizzleRoundTrips) {
    // Destination selectors (Blue, Green, Red, Alpha) of an 8_8_8_8 Uint image.
    constexpr u32 Swizzle = 6 | (5 << 3) | (4 << 6) | (7 << 9);
    SetTsharp(AmdGpu::ImageType::Color2D, 10, Swizzle);
    // OR-ed in after SetTsharp, which assigns dword 1 as a whole and would otherwise erase it.
    p->user_data[1] |= 4U << 26; // Uint: no number conversion
    Block* const block = p->AddBlock();
    IREmitter ir{*block};
    const Value coords = ir.CompositeConstruct(ir.Imm32(0U), ir.Imm32(0U));
    const Value color = ir.CompositeConstruct(ir.Imm32(10.0f), ir.Imm32(20.0f), ir.Imm32(30.0f),
                                              ir.Imm32(40.0f));
    ir.ImageWrite(Tsharp(ir), coords, {}, {}, color, {});
    // Taken immediately after the write is emitted, as the read that follows becomes the last
    // instruction of the block.
    Inst* const write = &*std::prev(block->end());
    const Value texel = ir.ImageRead(Tsharp(ir), coords, {}, {}, {});
    for (u32 i = 0; i < 4; ++i) {
        ir.SetAttribute(Attribute::Param1, F32{ir.CompositeExtract(texel, i)}, i);
    }
    Patch();
    ASSERT_EQ(p->info.images.size(), 1U);
    EXPECT_TRUE(p->info.images[0].is_written);
    IREmitter tail{*block};
    for (u32 i = 0; i < 4; ++i) {
        // Argument 4 is the colour operand of the write. Exporting it after patching shows the
        // component arrangement that reaches the image.
        tail.SetAttribute(Attribute::Param0, F32{tail.CompositeExtract(write->Arg(4), i)}, i);
    }
    Interp::Inputs inputs;
    inputs.user_data.assign(p->user_data.begin(), p->user_data.end());
    const Interp::Result result = Interp::Run(p->program, inputs);
    ASSERT_EQ(result.error, "");
    const auto attr = [&](Attribute a, u32 i) {
        // The leading 0 selects the first invocation, and the stored bits are turned back into a
        // float for comparison.
        return std::bit_cast<f32>(result.outputs.attributes.at({0, a, i}));
    };
    // Stored as (b, g, r, a).
    EXPECT_EQ((std::array<f32, 4>{attr(Attribute::Param0, 0), attr(Attribute::Param0, 1),
                                  attr(Attribute::Param0, 2), attr(Attribute::Param0, 3)}),
              (std::array<f32, 4>{30.0f, 20.0f, 10.0f, 40.0f}));
    // The stored texel (1, 2, 3, 4) read back as (3, 2, 1, 4).
    EXPECT_EQ((std::array<f32, 4>{attr(Attribute::Param1, 0), attr(Attribute::Param1, 1),
                                  attr(Attribute::Param1, 2), attr(Attribute::Param1, 3)}),
              (std::array<f32, 4>{3.0f, 2.0f, 1.0f, 4.0f}));
}

} // namespace
} // namespace resource_patching_test
} // namespace Shader::IR
