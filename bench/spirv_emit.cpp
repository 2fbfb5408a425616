// Emission speed of the SPIR-V builder: words per second for a large generated module (typed
// arithmetic, repeated constant and type requests, blocks with branches, assembly), against
// copying the same number of words.
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "spirv_builder/module.h"

namespace {

using Sirit::Id;

// value and fvalue run through all the blocks, so each instruction feeds a later one. A block adds
// 8 * 6 + 4 = 52 instructions: six per turn of the inner loop, then construct, extract, branch and
// label. For 2000 blocks that is 104000, besides types and constants.
std::vector<std::uint32_t> BuildModule(int blocks) {
    Sirit::Module m{0x00010600};
    m.AddCapability(spv::Capability::Shader);
    const Id void_type = m.TypeVoid();
    const Id main = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_type));
    m.AddLabel();
    Id value = m.Constant(m.TypeUInt(32), 1u);
    Id fvalue = m.Constant(m.TypeFloat(32), 1.0f);
    for (int b = 0; b < blocks; ++b) {
        // Types and constants asked for again and again, as the emitters do.
        const Id u32 = m.TypeUInt(32);
        const Id f32 = m.TypeFloat(32);
        const Id vec4 = m.TypeVector(f32, 4);
        for (int i = 0; i < 8; ++i) {
            // i stays below 8, so after the first block these requests repeat constants the module
            // already has.
            value = m.OpIAdd(u32, value, m.Constant(u32, static_cast<std::uint32_t>(i)));
            value = m.OpBitwiseXor(u32, value, m.OpShiftLeftLogical(u32, value, m.Constant(u32, 3u)));
            fvalue = m.OpFMul(f32, fvalue, m.OpConvertUToF(f32, value));
            fvalue = m.OpFClamp(f32, fvalue, m.Constant(f32, 0.0f), m.Constant(f32, 1.0f));
        }
        const Id v = m.OpCompositeConstruct(vec4, {fvalue, fvalue, fvalue, fvalue});
        fvalue = m.OpCompositeExtract(f32, v, {2});
        const Id next = m.OpLabel();
        // The branch ends the current block and AddLabel opens the next, so an open block remains
        // after the loop for OpReturn to close.
        m.OpBranch(next);
        m.AddLabel(next);
    }
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", {});
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, {64, 1, 1});
    return m.Assemble();
}

// Building, assembling and freeing the module all fall inside the timed loop. Words are reported
// as items, so the items rate reads as words per second.
void EmitLargeModule(benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    std::size_t words = 0;
    for (auto _ : state) {
        std::vector<std::uint32_t> module = BuildModule(blocks);
        words = module.size();
        benchmark::DoNotOptimize(module.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * words));
    state.counters["words"] = static_cast<double>(words);
}

void CopySameWords(benchmark::State& state) {
    // The module is built once, outside the timed loop, just to learn its size.
    const std::size_t words = BuildModule(static_cast<int>(state.range(0))).size();
    std::vector<std::uint32_t> source(words, 0x12345678u);
    for (auto _ : state) {
        // The vector is allocated and zero-filled before the copy, so the baseline covers
        // allocation, fill, memcpy and release.
        std::vector<std::uint32_t> copy(words);
        std::memcpy(copy.data(), source.data(), words * 4);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * words));
    state.counters["words"] = static_cast<double>(words);
}

// Both benchmarks need the same argument, since CopySameWords derives its size from it.
BENCHMARK(EmitLargeModule)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(CopySameWords)->Arg(2000)->Unit(benchmark::kMillisecond);

} // namespace
