// The wave-statistics bookkeeping of pipelines: dump file names, the histogram's summary, its
// dump limit and when it reports.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_pipeline_common.h"

namespace Vulkan {
namespace {

TEST(WaveDumpFileName, NamesTheStagesTheRegistersTheIndexAndTheWidth) {
    struct Case {
        std::string stages;
        std::optional<u32> vgprs;
        u32 index;
        u32 width;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"{ Vertex | Fragment }", std::nullopt, 1, 64, "Vertex_Fragment_vgprNA_1_64.txt"},
        {"{ Compute }", 24, 3, 32, "Compute_vgpr24_3_32.txt"},
        // A key with its register suffix: the suffix goes, the count given is used.
        {"{ Compute }/vgpr24", 24, 2, 64, "Compute_vgpr24_2_64.txt"},
        {"{ Vertex | TessellationControl | TessellationEvaluation | Fragment }/vgpr128/x", 128,
         1, 64, "Vertex_TessellationControl_TessellationEvaluation_Fragment_vgpr128_1_64.txt"},
        {"{}", std::nullopt, 2, 8, "_vgprNA_2_8.txt"},
        {"{ A/B }", 0, 10, 16, "A_B_vgpr0_10_16.txt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WaveDumpFileName(c.stages, c.vgprs, c.index, c.width), c.expected) << c.stages;
    }
}

TEST(WaveSizeHistogram, CountsPairsAndSummarisesThemInKeyOrder) {
    WaveSizeHistogram histogram;
    EXPECT_EQ(histogram.Summary(), "");
    EXPECT_TRUE(histogram.Add("{ Fragment }", 64));
    EXPECT_TRUE(histogram.Add("{ Compute }", 64));
    EXPECT_FALSE(histogram.Add("{ Compute }", 64));
    EXPECT_TRUE(histogram.Add("{ Compute }", 32));
    EXPECT_TRUE(histogram.Add("{ Compute }/vgpr24", 64));
    EXPECT_EQ(histogram.Summary(),
              "{ Compute }@32 x1, { Compute }@64 x2, { Compute }/vgpr24@64 x1, { Fragment }@64 x1");
}

TEST(WaveSizeHistogram, AllowsThreeDumpsPerKey) {
    WaveSizeHistogram histogram;
    EXPECT_EQ(histogram.DumpsOf("{ Compute }"), 0u);
    for (u32 n = 1; n <= 3; ++n) {
        EXPECT_TRUE(histogram.ShouldDump("{ Compute }", 3));
        EXPECT_EQ(histogram.DumpsOf("{ Compute }"), n); // the index of the dump just allowed
    }
    EXPECT_FALSE(histogram.ShouldDump("{ Compute }", 3));
    EXPECT_EQ(histogram.DumpsOf("{ Compute }"), 3u);
    EXPECT_TRUE(histogram.ShouldDump("{ Fragment }", 3));
    EXPECT_EQ(histogram.DumpsOf("{ Fragment }"), 1u);
}

TEST(WaveSizeHistogram, ReportsOnNewPairsAndEvery256thPipeline) {
    WaveSizeHistogram histogram;
    struct Step {
        u32 pipeline; // the count after the call
        bool news;
        bool reports;
    };
    std::vector<Step> steps{{1, true, true}, {2, false, false}, {255, false, false},
                            {256, false, true}, {257, false, false}, {300, true, true},
                            {511, false, false}, {512, false, true}, {768, true, true}};
    for (const Step& step : steps) {
        while (histogram.Pipelines() + 1 < step.pipeline) {
            ASSERT_FALSE(histogram.EndPipeline(false)) << histogram.Pipelines();
        }
        EXPECT_EQ(histogram.EndPipeline(step.news), step.reports) << step.pipeline;
        EXPECT_EQ(histogram.Pipelines(), step.pipeline);
    }
}

} // namespace
} // namespace Vulkan
