// Prints, for each pass, how many generated shaders per second it processes, next to a walk
// that only visits every instruction of the same programs, measured in the same run. Programs
// come from a seeded generator shaped like translated shaders: register reads, arithmetic and
// register writes in blocks joined by branches and loops.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"
#include "program_generator.h"

namespace {

using namespace Shader::IR;
using Shader::IR::Test::Generator;
using Clock = std::chrono::steady_clock;

constexpr int NUM_PROGRAMS = 300;
constexpr int ROUNDS = 5;
// Each Batch starts a fresh generator from this value, so the rounds of a pass and of its walk
// draw the same random sequence and are timed on alike programs.
constexpr u32 SEED = 0x5eed;

// One round's programs, all in one pair of pools.
struct Batch {
    // The initializer list passes user_data to info, which works because user_data is declared
    // first and is already zeroed. The descriptor words are stored next, and RefreshFlatBuf runs
    // only once they are in place.
    Batch() : info{Shader::HwStage::Compute, Shader::SwStage::Compute, {user_data, {}, 0}} {
        // An 8_8_8_8 unorm buffer of 16-byte elements.
        user_data[4] = 0x10000;
        // The element size sits in the upper half of the word: 16 << 16 is 0x100000.
        user_data[5] = 16U << 16;
        user_data[6] = 1U << 20;
        // Four 3-bit component selectors, 4 to 7, fill bits 0 to 11 (0xFAC), bits 12 to 14 stay
        // zero, and 10 goes in at bit 15, which gives 0x50FAC.
        user_data[7] = (4 | (5 << 3) | (6 << 6) | (7 << 9)) | (10U << 15);
        info.RefreshFlatBuf();
        std::mt19937 rng{SEED};
        // One rng runs through the whole loop, so each program continues the random sequence where
        // the previous one stopped. Changing how much one program draws changes those after it.
        for (int i = 0; i < NUM_PROGRAMS; ++i) {
            programs.push_back(std::make_unique<Program>(info));
            Generator{pools, *programs.back(), rng}.Build();
        }
    }

    void Each(const std::function<void(Program&)>& fn) {
        for (auto& program : programs) {
            fn(*program);
        }
    }

    // Declaration order matters here: info is built from user_data, and programs, being last, is
    // destroyed before the pools its blocks were built with.
    std::array<u32, Shader::NumShaderUserData> user_data{};
    Shader::Info info;
    Shader::Pools pools;
    std::vector<std::unique_ptr<Program>> programs;
};

// Storing to a volatile is an observable effect, so the compiler cannot drop the walk that
// computes the sum.
volatile u64 sink;

// The baseline reads the opcode and use count of each instruction, so the instruction itself has
// to be loaded and not just the list link followed.
void Walk(Batch& batch) {
    u64 sum = 0;
    batch.Each([&](Program& program) {
        for (Block* block : program.post_order_blocks) {
            for (const Inst& inst : *block) {
                sum += static_cast<u32>(inst.GetOpcode()) + inst.UseCount();
            }
        }
    });
    sink = sum;
}

// The order of the values matters, because Prepare compares them with >=. Patched lies between Ssa
// and Restructured, but its step is tested with ==, so Restructured input is not patched.
enum class Stage {
    Translated,
    Ssa,
    Patched,
    Restructured,
};

// Discovery, guards and patching, as the pipeline runs them.
void PatchResources(Program& program) {
    using namespace Shader::Optimization;
    // The list filled by discovery is what the guard pass and then the patching pass work from, so
    // the three calls share one list and keep this order.
    ResourceDiscoveryList list = ResourceDiscoverPass(program, Shader::Profile{});
    SampledImageUniformGuardPass(program, list);
    ResourcePatchingPass(program.info, list, Shader::Profile{});
}

// The pipeline steps up to a pass's input.
void Prepare(Batch& batch, Stage stage) {
    // Holds for Ssa, Patched and Restructured; Translated programs stay as the generator left
    // them.
    if (stage >= Stage::Ssa) {
        batch.Each(Shader::Optimization::SsaRewritePass);
    }
    if (stage == Stage::Patched) {
        batch.Each(PatchResources);
    }
    if (stage >= Stage::Restructured) {
        batch.Each([](Program& program) {
            Shader::Optimization::LowerPhisToRegsPass(program);
            for (Block* block : program.blocks) {
                // Clears the SSA state once the phis are lowered, so that SsaRepairPass does not
                // start from what the earlier passes left in the blocks.
                block->ssa_state.Reset();
            }
        });
    }
}

// Passes change the programs they run on, so each round builds and prepares a new Batch. That work
// happens before the clock starts, and the Batch is destroyed after the time is taken, so only
// body is measured.
double BestSeconds(Stage stage, const std::function<void(Batch&)>& body) {
    double best = std::numeric_limits<double>::max();
    for (int round = 0; round < ROUNDS; ++round) {
        Batch batch;
        Prepare(batch, stage);
        const auto start = Clock::now();
        body(batch);
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

} // Anonymous namespace

int main() {
    struct Pass {
        const char* name;
        Stage stage;
        void (*run)(Program&);
    };
    using namespace Shader::Optimization;
    // The entries are not chained: each one gets programs prepared to its own stage, whatever ran
    // before it in the table. A new entry needs the stage whose output it expects as input. The
    // lambdas capture nothing, which lets them convert to the plain function pointer.
    const Pass passes[] = {
        {"LowerFp64ToFp32", Stage::Translated, LowerFp64ToFp32},
        {"SsaRewritePass", Stage::Translated, SsaRewritePass},
        {"ReadLaneElimination", Stage::Ssa, ReadLaneEliminationPass},
        {"InverseBallotElim", Stage::Ssa, InverseBallotEliminationPass},
        {"LowerHwIntrinsics", Stage::Ssa, LowerHardwareIntrinsics},
        {"LowerDynamicReadConst", Stage::Ssa, LowerDynamicReadConstPass},
        {"ResourcePatching", Stage::Ssa, PatchResources},
        {"LowerBufferFormatToRaw", Stage::Patched, LowerBufferFormatToRaw},
        {"ConstantPropagation", Stage::Ssa,
         [](Program& program) { ConstantPropagationPass(program.post_order_blocks); }},
        {"PhiSimplification", Stage::Ssa, PhiSimplificationPass},
        {"DeadCodeElimination", Stage::Ssa, DeadCodeEliminationPass},
        {"InterpolatedInteger", Stage::Ssa, InterpolatedIntegerPass},
        {"CollectShaderInfo", Stage::Ssa,
         [](Program& program) { Shader::Optimization::Detail::CollectShaderInfo(program, false); }},
        {"LowerPhisToRegsPass", Stage::Ssa, LowerPhisToRegsPass},
        {"SsaRepairPass", Stage::Restructured, SsaRepairPass},
    };
    std::printf("%d generated programs, best of %d rounds\n", NUM_PROGRAMS, ROUNDS);
    std::printf("%-22s %14s %16s %10s\n", "pass", "shaders/s", "walk shaders/s", "walk/pass");
    for (const Pass& pass : passes) {
        const double pass_s = BestSeconds(pass.stage, [&](Batch& batch) {
            batch.Each(pass.run);
        });
        // The walk uses the same stage as the pass, since preparation changes how many
        // instructions there are to visit.
        const double walk_s = BestSeconds(pass.stage, Walk);
        const double pass_rate = NUM_PROGRAMS / pass_s;
        const double walk_rate = NUM_PROGRAMS / walk_s;
        // The last column is how many walks one pass costs. With 0.03 s for a pass and 0.003 s for
        // a walk, the rates are 10000 and 100000 shaders/s and the ratio is 10.0.
        std::printf("%-22s %14.0f %16.0f %10.1f\n", pass.name, pass_rate, walk_rate,
                    walk_rate / pass_rate);
    }
    return 0;
}
