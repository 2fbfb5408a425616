/*
 * Turns the dwords of a guest shader into an IR program ready for the back end. The code is
 * decoded into an instruction list, split into a control-flow graph and translated block by block,
 * after which a fixed series of passes rewrites the result. Midway the block edges are thrown away
 * and the program is rebuilt from a structured syntax list, so passes before and after that point
 * see different block lists. Blocks and instructions live in the caller's pools, which the next
 * translation with the same pools empties, so a returned program must not be used beyond that.
 */
#include "shader_recompiler/recompiler/recompiler.h"

#include <algorithm>

#include "common/assert.h"
#include "common/log.h"
#include "common/object_pool.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/dump.h"
#include "shader_recompiler/ir/passes/hull_shader_transform.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

namespace {

// GCN blocks are made in chunks of this many.
constexpr std::size_t GcnBlockChunk = 64;

} // namespace

// Keeps the order of the syntax list and drops the nodes that only describe structure. Counting
// first allows a single allocation.
IR::BlockList GenerateBlocks(const IR::AbstractSyntaxList& syntax_list) {
    const auto is_block = [](const IR::AbstractSyntaxNode& node) {
        return node.type == IR::AbstractSyntaxNode::Type::Block;
    };
    IR::BlockList blocks;
    blocks.reserve(std::ranges::count_if(syntax_list, is_block));
    for (const IR::AbstractSyntaxNode& node : syntax_list) {
        if (is_block(node)) {
            blocks.push_back(node.data.block);
        }
    }
    return blocks;
}

// Works in two rounds: the first creates and fills an IR block for each graph block, the second
// joins them. Branches may lead forward, so no edge can be added until all the ir_block links are
// set.
void EmitControlFlowGraph(IR::Program& program, Pools& pools, Gcn::CFG& cfg,
                          const RuntimeInfo& runtime_info, const Profile& profile) {
    Info& info = program.info;
    Gcn::Translator translator{info, runtime_info, profile};
    for (Gcn::Block& cfg_block : cfg) {
        IR::Block* const block = pools.block_pool.Create(pools.inst_pool);
        block->cfg_block = &cfg_block;
        cfg_block.ir_block = block;
        // end_index is inclusive, hence the + 1: a block from 4 to 6 holds three instructions. The
        // span points into program.ins_list, which must not grow meanwhile.
        const std::span<const Gcn::GcnInst> insts{program.ins_list.data() + cfg_block.begin_index,
                                                  cfg_block.end_index - cfg_block.begin_index + 1};
        translator.Translate(block, cfg_block.begin, cfg_block.cond, insts);
        program.blocks.push_back(block);
    }
    // Also guards the front() calls below, which need at least one block.
    ASSERT_MSG(!program.blocks.empty(), "The control-flow graph has no block");
    translator.EmitPrologue(program.blocks.front());
    // Every instruction without a translation has been logged by now.
    ASSERT_MSG(!info.translation_failed, "Shader translation has failed");

    for (Gcn::Block& cfg_block : cfg) {
        // A missing target adds no edge, so a block has between zero and two successors, the taken
        // branch first.
        if (cfg_block.branch_true) {
            cfg_block.ir_block->AddBranch(cfg_block.branch_true->ir_block);
        }
        if (cfg_block.branch_false) {
            cfg_block.ir_block->AddBranch(cfg_block.branch_false->ir_block);
        }
    }
    // Follows the edges, so it can be computed only once they are all in place.
    program.post_order_blocks = IR::PostOrder(program.blocks.front());
}

IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                             RuntimeInfo& runtime_info, const Profile& profile,
                             const std::function<void()>& guest_reads_done) {
    ASSERT_MSG(!code.empty(), "A shader program needs at least one dword");
    // Only worth a warning; translation goes on either way.
    if (code.front() != token_mov_vcchi) {
        LOG_WARNING(Render_Recompiler, "First instruction is not s_mov_b32 vcc_hi, #imm");
    }

    IR::Program program{info};
    // An instruction takes at least one dword, so the dword count is an upper limit and the list
    // never has to reallocate.
    program.ins_list.reserve(code.size());
    Gcn::GcnCodeSlice slice{code};
    Gcn::GcnDecodeContext decoder;
    while (!slice.atEnd()) {
        program.ins_list.push_back(decoder.decodeInstruction(slice));
    }

    // Blocks unlink their instructions, so they go first.
    pools.block_pool.ReleaseContents();
    // Any program made earlier from these pools is invalid from here on.
    pools.inst_pool.ReleaseContents();

    // The structurizer still walks the graph, so it lives to the end of the call.
    Common::ObjectPool<Gcn::Block> gcn_block_pool{GcnBlockChunk};
    Gcn::CFG cfg{gcn_block_pool, program.ins_list};
    EmitControlFlowGraph(program, pools, cfg, runtime_info, profile);

    const auto dump = [&](std::string_view prefix) { IR::DumpProgram(program, info, prefix); };

    Optimization::InjectClipDistanceAttributes(program, runtime_info);
    if (!profile.support_float64) {
        Optimization::LowerFp64ToFp32(program);
    }
    Optimization::SsaRewritePass(program);
    Optimization::ConstantPropagationPass(program.post_order_blocks);
    // Both tessellation stages share the preprocessing step, which has to come before their own
    // transform. Other stages need neither.
    switch (info.sw_stage) {
    case SwStage::TessellationControl:
        Optimization::TessellationPreprocess(program, runtime_info);
        Optimization::HullShaderTransform(program, runtime_info);
        break;
    case SwStage::TessellationEval:
        Optimization::TessellationPreprocess(program, runtime_info);
        Optimization::DomainShaderTransform(program, runtime_info);
        break;
    default:
        break;
    }
    Optimization::RingAccessElimination(program, runtime_info);
    Optimization::ReadLaneEliminationPass(program);
    dump("pre-res-discover.");
    // The list made here is handed to SampledImageUniformGuardPass and then to
    // ResourcePatchingPass, so these three must stay in this order.
    Optimization::ResourceDiscoveryList resources = Optimization::ResourceDiscoverPass(program, profile);
    Optimization::FlattenExtendedUserdataPass(program);
    // Tells the caller that guest memory is no longer needed, so a step that reads it belongs
    // above this line. The test is needed because calling an empty std::function throws.
    if (guest_reads_done) {
        guest_reads_done();
    }
    Optimization::SampledImageUniformGuardPass(program, resources);
    dump("pre-res-patch.");
    Optimization::ResourcePatchingPass(info, resources, profile);
    Optimization::LowerDynamicReadConstPass(program);
    Optimization::LowerBufferFormatToRaw(program);
    Optimization::SharedMemorySimplifyPass(program, profile);
    Optimization::SharedMemoryToStoragePass(program, runtime_info, profile);
    Optimization::LowerUserClipPlanes(program, runtime_info);
    Optimization::PhiSimplificationPass(program);
    Optimization::InverseBallotEliminationPass(program);
    Optimization::LowerHardwareIntrinsics(program);
    dump("pre-lower-phi.");

    // The edges are about to be rebuilt from the syntax list, and the SSA state left by the first
    // SsaRewritePass must not leak into the second. Until the new post order is set below, the
    // edges do not describe the control flow.
    for (IR::Block* const block : program.blocks) {
        block->imm_predecessors.clear();
        block->imm_successors.clear();
        block->ssa_state.Reset();
    }
    // Phi operands are tied to predecessor blocks, which the rebuild changes, so values cross it
    // in registers and the second SsaRewritePass takes them up again.
    Optimization::LowerPhisToRegsPass(program);

    program.syntax_list = Gcn::BuildASL(pools, cfg, info);
    program.blocks = GenerateBlocks(program.syntax_list);
    // Both block lists are replaced together, since later passes use one or the other. The first
    // syntax node must be a block, as data.block is read without a look at its type.
    program.post_order_blocks = IR::PostOrder(program.syntax_list.front().data.block);
    Optimization::SsaRepairPass(program);
    Optimization::SsaRewritePass(program);
    Optimization::SharedMemoryBarrierPass(program, runtime_info, profile);
    Optimization::DeadCodeEliminationPass(program);
    Optimization::WholeWaveBranchPass(program);
    Optimization::LowerWave64BallotPass(program, runtime_info, profile);
    // Runs again over the new post order; the dead code pass after it removes what the folding
    // left without uses.
    Optimization::ConstantPropagationPass(program.post_order_blocks);
    Optimization::DeadCodeEliminationPass(program);
    if (info.sw_stage == SwStage::Fragment && profile.needs_integer_interpolation_fix) {
        Optimization::InterpolatedIntegerPass(program);
    }
    // Comes after the last rewriting pass, so that what it collects matches the program being
    // returned.
    Optimization::CollectShaderInfoPass(program, profile);
    dump("");
    return program;
}

} // namespace Shader
