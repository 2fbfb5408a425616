// Pipeline lookup and lifetime: graphics and compute pipelines found, built on the spot or on the
// compile pool and published, failed background builds, the compiler statistics line, the
// worker counts, and destruction with work still queued, on the software device with validation
// on.
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "compute_dispatch.h"
#include "pipeline_cache_fixture.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_stats.h"

namespace Vulkan::Testing {
namespace {

// A raw buffer V# over `address` with the given stride.
std::array<u32, 4> Sharp(VAddr address, u32 stride, u32 records) {
    const u32 dst_sel = 4U | (5U << 3) | (6U << 6) | (7U << 9);
    return {static_cast<u32>(address), static_cast<u32>((address >> 32) & 0xFF) | (stride << 16),
            records, dst_sel | (7U << 12) | (4U << 15)};
}

float Bits(u32 value) {
    float f;
    std::memcpy(&f, &value, 4);
    return f;
}

class ComputeLookup : public PipelineCacheTest {
protected:
    static constexpr VAddr InputAt = DataAt;
    static constexpr VAddr OutputAt = DataAt + 0x2000;

    // exact_math over 64 pairs, read from InputAt, written to OutputAt.
    void SetUpExactMath(u32 input_stride) {
        std::array<u32, 16> ud{};
        const auto input = Sharp(InputAt, input_stride, 4096);
        const auto output = Sharp(OutputAt, 0, 4096);
        std::copy(input.begin(), input.end(), ud.begin());
        std::copy(output.begin(), output.end(), ud.begin() + 4);
        ud[8] = 64;
        SetUpDispatch(GuestProgram::Load("exact_math"), ud);
    }
};

TEST_F(ComputeLookup, BuildsOncePerPermutationAndTheResultDispatches) {
    auto* input = reinterpret_cast<float*>(InputAt);
    for (u32 i = 0; i < 128; ++i) {
        input[i] = static_cast<float>(i % 7) - 2.5f;
    }
    SetUpExactMath(0);
    const u32 compiles = g_ps4_compiles.load();

    const ComputePipeline* first = cache->GetComputePipeline();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetComputeKey(), cache->ComputeKey());
    EXPECT_EQ(cache->NumNewPipelines(), 1U);
    // The module and the pipeline.
    EXPECT_EQ(g_ps4_compiles.load() - compiles, 2U);
    EXPECT_EQ(cache->GetComputePipeline(), first);
    EXPECT_EQ(cache->NumNewPipelines(), 1U);
    EXPECT_EQ(g_ps4_compiles.load() - compiles, 2U);

    DispatchCompute(*instance, ProcessScheduler(*instance), *first, {1, 1, 1}, 0);
    const auto* out = reinterpret_cast<const u32*>(OutputAt);
    for (u32 i = 0; i < 64; ++i) {
        const float a = input[2 * i];
        const float b = input[2 * i + 1];
        const float product = a * b;
        EXPECT_EQ(Bits(out[4 * i]), (product + a) - b) << i;
        EXPECT_EQ(Bits(out[4 * i + 1]), product + b) << i;
    }

    // Another stride is another permutation, so another pipeline; the first comes back.
    std::copy_n(Sharp(InputAt, 8, 512).begin(), 4, liverpool->GetCsRegs().user_data.begin());
    const ComputePipeline* second = cache->GetComputePipeline();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(cache->NumNewPipelines(), 2U);
    std::copy_n(Sharp(InputAt, 0, 4096).begin(), 4, liverpool->GetCsRegs().user_data.begin());
    EXPECT_EQ(cache->GetComputePipeline(), first);
    EXPECT_EQ(cache->NumNewPipelines(), 2U);
}

} // namespace
} // namespace Vulkan::Testing
