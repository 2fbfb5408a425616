// Small GCN programs (programs/semantics.s) whose results the ISA fixes, through the recompiler
// entry and the SPIR-V back end on the software device, one workgroup of 64 lanes; every value
// is worked out here from the instructions' definitions.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assembled_cases.h"
#include "gcn_runner.h"
#include "gpu_support/device_profile.h"

namespace gcn_semantics_test {
namespace {

using namespace GcnRun;

constexpr u64 OUT = 0x20000;
constexpr u32 Lanes = 64;

class GcnSemantics : public GpuTest::VulkanTest {
protected:
    // The case `label` with a zeroed output buffer of `out_words` at s[4:7] and the given user
    // data from s8 on.
    ComputeProgram Program(const std::string& label, std::size_t out_words, std::vector<u32> user_data = {}) {
        ComputeProgram program;
        program.code = cases.Words(label);
        program.buffers = {GuestBuffer::Of(OUT, std::vector<u32>(out_words))};
        PutSharp(program.user_data, 4, RawBuffer(OUT, static_cast<u32>(out_words * 4)));
        std::ranges::copy(user_data, program.user_data.begin() + 8);
        return program;
    }

    std::vector<u32> Output(const ComputeProgram& program) {
        return runner.Run(program).buffers.at(0).As<u32>();
    }

    // Each lane's `per_lane` words, the same for every lane but for the lanes of the wave's lower
    // half where `lower` is given.
    static void ExpectPerLane(const std::vector<u32>& out, const std::vector<u32>& upper,
                              const std::vector<u32>& lower) {
        const std::size_t n = upper.size();
        ASSERT_GE(out.size(), n * Lanes);
        for (u32 lane = 0; lane < Lanes; ++lane) {
            const std::vector<u32> got(out.begin() + lane * n, out.begin() + (lane + 1) * n);
            EXPECT_EQ(got, lane < 32 ? lower : upper) << "lane " << lane;
        }
    }

    GcnTest::AssembledCases cases{"semantics"};
    ComputeRunner runner{GpuTest::DeviceProfile()};
};

// Under EXEC = lanes 0-31 only the vector work is skipped by the other lanes: a scalar add
// between two vector moves, and a uniform loop whose label sits on vector work, run on every lane.
TEST_F(GcnSemantics, ScalarWorkUnderANarrowedExecRunsOnEveryLane) {
    ExpectPerLane(Output(Program("scalar_in_stretch", 2 * Lanes)), {5, 0}, {5, 1});
    ExpectPerLane(Output(Program("loop_in_stretch", 2 * Lanes)), {3, 0}, {3, 3});
}

// s_cbranch_execz/vccz/vccnz test the whole mask, the same way in every lane.
TEST_F(GcnSemantics, BranchesOnExecAndVccTestTheWholeWave) {
    const std::vector<u32> want{9, 7, 2, 2};
    ExpectPerLane(Output(Program("whole_wave_branches", 4 * Lanes)), want, want);
}

TEST_F(GcnSemantics, SccOfMaskLogicIsAnyBitSet) {
    const std::vector<u32> want{1, 1, 1, 0};
    ExpectPerLane(Output(Program("scc_of_masks", 4 * Lanes)), want, want);
}

// Equal sources clear SCC of s_min and s_max (SCC = first source strictly smaller / larger).
TEST_F(GcnSemantics, MinimumAndMaximumSetSccOnlyWhenTheFirstSourceWins) {
    const std::vector<u32> want{0, 5, 0, 5, 1, 3, 1, 5};
    ExpectPerLane(Output(Program("min_max_scc", 8 * Lanes, {5, 5, 3})), want, want);
}

// Constant folding of an empty field gives 0, the ISA's value, rather than stopping.
TEST_F(GcnSemantics, EmptyBitFieldsOfConstantsAreZero) {
    const std::vector<u32> want{0, 0, 0, 0};
    ExpectPerLane(Output(Program("empty_bit_fields", 4 * Lanes)), want, want);
}

// A store with addr64 writes each lane at its own 64-bit address, added to the buffer's base.
TEST_F(GcnSemantics, Addr64StoresAddressEachLane) {
    const std::vector<u32> out = Output(Program("addr64_store", Lanes));
    for (u32 lane = 0; lane < Lanes; ++lane) {
        EXPECT_EQ(out[lane], lane + 100) << "lane " << lane;
    }
}

// The counters of buffer_atomic_inc/dec and ds_inc/dec_u32 wrap at their data operand (9): 64
// steps from 0 leave 4 and 6, and the old values run through 0 to 9 six times and then 0 to 3
// (0, 9, 8, 7 for the decrement).
TEST_F(GcnSemantics, AtomicIncrementAndDecrementWrapAtTheirOperand) {
    ComputeProgram program = Program("wrapping_counters", 132);
    program.shared_memory_size = 16;
    const std::vector<u32> out = Output(program);
    EXPECT_EQ(out[128], 4u) << "buffer increment";
    EXPECT_EQ(out[129], 6u) << "buffer decrement";
    EXPECT_EQ(out[130], 4u) << "work-group memory increment";
    EXPECT_EQ(out[131], 6u) << "work-group memory decrement";
    for (const bool increment : {true, false}) {
        std::map<u32, u32> handed_out;
        for (u32 lane = 0; lane < Lanes; ++lane) {
            ++handed_out[out[(increment ? 0 : Lanes) + lane]];
        }
        std::map<u32, u32> want;
        for (u32 step = 0; step < Lanes; ++step) {
            ++want[increment ? step % 10 : (10 - step % 10) % 10];
        }
        EXPECT_EQ(handed_out, want) << (increment ? "increment" : "decrement");
    }
}

TEST_F(GcnSemantics, ImageAtomicIncrementAndDecrementWrapAtTheirOperand) {
    ComputeProgram program = Program("wrapping_image_counters", Lanes);
    const GuestImage image{2, 1, {0, 0}};
    program.images = {image};
    PutImage(program.user_data, 8, UintImage(image));
    const ComputeResult result = runner.Run(program);
    ASSERT_EQ(result.images.size(), 1u);
    EXPECT_EQ(result.images[0].texels, (std::vector<u32>{4, 6}));
    std::vector<u32> old = result.buffers.at(0).As<u32>();
    std::ranges::sort(old);
    EXPECT_EQ(old.front(), 0u);
    EXPECT_EQ(old.back(), 9u);
}

// v_madak_f32 rounds twice: (1 + 2^-12)^2 rounds to 1 + 2^-11 before -1 is added.
TEST_F(GcnSemantics, MadakRoundsTheProductAndTheSum) {
    const std::vector<u32> want{0x3A000000u}; // 2^-11; fused it would be 0x3A000400
    ExpectPerLane(Output(Program("madak_rounding", Lanes)), want, want);
}

// A loop entered at its second block leaves phis of unchanged registers in a cycle; the output V#
// is still found.
TEST_F(GcnSemantics, LoopWithTwoEntriesKeepsItsUnchangedRegisters) {
    const std::vector<u32> want{8};
    ExpectPerLane(Output(Program("loop_with_two_entries", Lanes, {0})), want, want);
}

} // namespace
} // namespace gcn_semantics_test
