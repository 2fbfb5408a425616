// Prints the cost of building IR: emitting instructions through the emitter into pooled storage,
// releasing the pools for the next compilation, and the post order, dominators and frontiers of
// a large block graph. Figures are per item, the best of several rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"

namespace {

using namespace Shader::IR;
using Clock = std::chrono::steady_clock;

template <typename Body>
double BestNanoseconds(int rounds, Body&& body) {
    double best = std::numeric_limits<double>::max();
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        body();
        const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

// A straight-line stream of register reads, bit casts and writes: the shape the front end emits.
// Each step emits four instructions: read, bit cast to F32, bit cast back, write.
void EmitStream(Shader::Pools& pools, int blocks, int steps_per_block) {
    for (int b = 0; b < blocks; ++b) {
        Block* const block = pools.block_pool.Create(pools.inst_pool);
        IREmitter ir{*block};
        for (int i = 0; i < steps_per_block; ++i) {
            const auto reg = static_cast<VectorReg>(i % 256);
            const F32 value = ir.GetVectorReg<F32>(reg);
            ir.SetVectorReg(reg, value);
        }
    }
}

// A chain of diamonds with a back edge around each: many joins and loops.
BlockList BuildGraph(Shader::Pools& pools, int diamonds) {
    BlockList blocks;
    const auto make = [&] { return blocks.emplace_back(pools.block_pool.Create(pools.inst_pool)); };
    Block* head = make();
    for (int i = 0; i < diamonds; ++i) {
        Block* const left = make();
        Block* const right = make();
        Block* const join = make();
        head->AddBranch(left);
        head->AddBranch(right);
        left->AddBranch(join);
        right->AddBranch(join);
        join->AddBranch(head);
        head = join;
    }
    return blocks;
}

} // Anonymous namespace

int main() {
    constexpr int rounds = 5;
    // Not a whole number of pool chunks, so that later rounds run in the storage kept by the
    // first release.
    constexpr int stream_blocks = 60;
    constexpr int steps_per_block = 4000;
    Shader::Pools pools;
    const double instructions = stream_blocks * steps_per_block * 4.0;
    const double emit_ns = BestNanoseconds(rounds, [&] {
        EmitStream(pools, stream_blocks, steps_per_block);
        pools.ReleaseContents();
    });
    std::printf("emit + release: %.1f ns per instruction (%.0f instructions)\n",
                emit_ns / instructions, instructions);

    constexpr int diamonds = 20000;
    const BlockList graph = BuildGraph(pools, diamonds);
    BlockList order;
    const double po_ns = BestNanoseconds(rounds, [&] { order = PostOrder(graph.front()); });
    const double dom_ns = BestNanoseconds(rounds, [&] { ComputeDominators(order); });
    const double df_ns = BestNanoseconds(rounds, [&] { ComputeDominanceFrontiers(order); });
    const double count = static_cast<double>(graph.size());
    std::printf("post order: %.1f ns per block, dominators: %.1f, frontiers: %.1f (%zu blocks)\n",
                po_ns / count, dom_ns / count, df_ns / count, graph.size());
    return 0;
}
