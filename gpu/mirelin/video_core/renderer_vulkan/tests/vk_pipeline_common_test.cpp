// The wave-statistics bookkeeping of pipelines: dump file names, the histogram's summary, its
// dump limit and when it reports.
#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_pipeline_common.h"

namespace Vulkan {
namespace vk_pipeline_common_test {
namespace {

// Checks the bookkeeping in three layers: the plain file-name builder, the histogram alone, then
// RecordWaveStatistics end to end. In the last layer a scripted FakeSource plays the driver and a
// folder per test receives the dumps. Each recorded pipeline goes from its executables through
// statistics and listing queries to a histogram key, which decides on dump files and on whether a
// report line comes back. The histogram keeps its counts between calls, so later expectations in a
// test depend on the calls before them.
TEST(WaveDumpFileName, NamesTheStagesTheRegistersTheIndexAndTheWidth) {
    struct Case {
        std::string stages;
        std::optional<u32> vgprs;
        u32 index;
        u32 width;
        std::string expected;
    };
    // Braces and spaces vanish and separators inside the braces become underscores, while
    // everything after the closing brace is dropped. An empty stage set leaves nothing before the
    // first underscore, and a count of 0 prints as vgpr0, distinct from the NA of an absent count.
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
    // False means only that the pair is already known; it is still counted, hence the x2 in the
    // summary.
    EXPECT_FALSE(histogram.Add("{ Compute }", 64));
    EXPECT_TRUE(histogram.Add("{ Compute }", 32));
    EXPECT_TRUE(histogram.Add("{ Compute }/vgpr24", 64));
    // Keys sort as text and then by width, so the bare Compute key precedes the same key with a
    // register suffix.
    EXPECT_EQ(histogram.Summary(),
              "{ Compute }@32 x1, { Compute }@64 x2, { Compute }/vgpr24@64 x1, { Fragment }@64 x1");
}

TEST(WaveSizeHistogram, AllowsThreeDumpsPerKey) {
    WaveSizeHistogram histogram;
    EXPECT_EQ(histogram.DumpsOf("{ Compute }"), 0u);
    // A granted dump uses up a slot at once, which is why DumpsOf can serve as the file index
    // right after ShouldDump.
    for (u32 n = 1; n <= 3; ++n) {
        EXPECT_TRUE(histogram.ShouldDump("{ Compute }", 3));
        EXPECT_EQ(histogram.DumpsOf("{ Compute }"), n); // the index of the dump just allowed
    }
    // A refusal leaves the count at 3, and another key has its own allowance.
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
    // News at 300 does not restart the period: the next periodic report comes at 512, not 556. At
    // 768 both reasons coincide.
    std::vector<Step> steps{{1, true, true}, {2, false, false}, {255, false, false},
                            {256, false, true}, {257, false, false}, {300, true, true},
                            {511, false, false}, {512, false, true}, {768, true, true}};
    for (const Step& step : steps) {
        // Fills the gap with pipelines that bring no news and must stay silent. From step 2 to
        // step 255 this makes 252 calls, for pipelines 3 to 254.
        while (histogram.Pipelines() + 1 < step.pipeline) {
            ASSERT_FALSE(histogram.EndPipeline(false)) << histogram.Pipelines();
        }
        EXPECT_EQ(histogram.EndPipeline(step.news), step.reports) << step.pipeline;
        EXPECT_EQ(histogram.Pipelines(), step.pipeline);
    }
}

// A driver's answers for one pipeline, with the stages the statistics were asked for.
class FakeSource final : public WaveStatsSource {
public:
    // Left empty it stands for a failed query, so a test that wants an answer must set it.
    std::optional<std::vector<PipelineExecutable>> executables;
    bool shader_info = true;
    // Switches off the statistics record alone; the disassembly is still answered.
    bool statistics = true;
    u32 vgprs = 24;
    std::vector<vk::ShaderStageFlagBits> asked;

    std::optional<std::vector<PipelineExecutable>> Executables() override {
        return executables;
    }
    bool HasShaderInfo() const override {
        return shader_info;
    }
    std::optional<std::vector<u8>> ShaderInfo(vk::ShaderStageFlagBits stage,
                                              vk::ShaderInfoTypeAMD type) override {
        // Noted before any answer is chosen, so refused statistics queries appear in the list too.
        asked.push_back(stage);
        if (type == vk::ShaderInfoTypeAMD::eDisassembly) {
            // The stage in the text lets a dump show which stage was asked.
            const std::string listing = "s_endpgm " + vk::to_string(stage);
            return std::vector<u8>(listing.begin(), listing.end());
        }
        if (!statistics) {
            return std::nullopt;
        }
        VkShaderStatisticsInfoAMD record{};
        record.numPhysicalVgprs = vgprs;
        record.numAvailableVgprs = 256;
        // Differs from the physical count of 24 so that the tests can tell which of the two ends
        // up in the key.
        record.resourceUsage.numUsedVgprs = 20;
        record.numPhysicalSgprs = 104;
        record.resourceUsage.numUsedSgprs = 30;
        record.resourceUsage.ldsUsageSizeInBytes = 4096;
        record.computeWorkGroupSize[0] = 64;
        record.computeWorkGroupSize[1] = 2;
        record.computeWorkGroupSize[2] = 1;
        std::vector<u8> bytes(sizeof(record));
        std::memcpy(bytes.data(), &record, sizeof(record));
        return bytes;
    }
};

class WaveStatistics : public testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep test processes running side by side out of each other's
        // folders.
        folder = std::filesystem::temp_directory_path() /
                 ("wave_dumps_" + std::to_string(::getpid()) + "_" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
    }
    void TearDown() override {
        std::filesystem::remove_all(folder);
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        // SetUp leaves the folder absent, and iterating a missing directory would throw.
        if (std::filesystem::exists(folder)) {
            for (const auto& entry : std::filesystem::directory_iterator{folder}) {
                names.push_back(entry.path().filename().string());
            }
        }
        // Directory iteration has no specified order.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string Read(const std::string& name) const {
        // A missing file reads as an empty string, so an absent dump shows up as a failed
        // comparison.
        std::ifstream file{folder / name, std::ios::binary};
        return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    }

    std::filesystem::path folder;
    // Fresh for each test, because gtest builds a new fixture object every time, but shared by all
    // calls within one.
    WaveSizeHistogram histogram;
};

TEST_F(WaveStatistics, KeysCarryTheRegisterCountAndEachKeyDumpsThreeTimes) {
    using Stage = vk::ShaderStageFlagBits;
    FakeSource source;
    source.executables = {{{Stage::eVertex, 64}, {Stage::eFragment, 32}}};
    const auto first = RecordWaveStatistics(source, false, histogram, folder);
    ASSERT_TRUE(first);
    // Two executables make one pipeline: the leading number counts calls, the x1 counts
    // executables per key and width.
    EXPECT_EQ(*first, "GPU: wave sizes after 1 pipelines: { Fragment }/vgpr24@32 x1, "
                      "{ Vertex }/vgpr24@64 x1\n");
    EXPECT_EQ(Read("Fragment_vgpr24_1_32.txt"),
              "key { Fragment }/vgpr24\n"
              "physical vgprs 24, available 256, used 20; physical sgprs 104, used 30; lds 4096; "
              "workgroup 64x2x1\n"
              "s_endpgm Fragment");
    // Three more pipelines of the same shape: dumps 2 and 3, then none; nothing new to report.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(RecordWaveStatistics(source, false, histogram, folder));
    }
    EXPECT_EQ(Files(), (std::vector<std::string>{
                           "Fragment_vgpr24_1_32.txt", "Fragment_vgpr24_2_32.txt",
                           "Fragment_vgpr24_3_32.txt", "Vertex_vgpr24_1_64.txt",
                           "Vertex_vgpr24_2_64.txt", "Vertex_vgpr24_3_64.txt"}));
    // Another register count is another key: reported and dumped at once.
    source.vgprs = 40;
    source.executables = {{{Stage::eFragment, 32}}};
    const auto other = RecordWaveStatistics(source, false, histogram, folder);
    ASSERT_TRUE(other);
    // One first pipeline, three repeats and this one make five.
    EXPECT_NE(other->find("after 5 pipelines"), std::string::npos) << *other;
    // The 24 characters are exactly the key line with its newline. The index is 1 again although
    // the vgpr24 key has used up its three dumps.
    EXPECT_EQ(Read("Fragment_vgpr40_1_32.txt").substr(0, 24), "key { Fragment }/vgpr40\n");
}

TEST_F(WaveStatistics, AskTheStageThatNamesTheExecutable) {
    using Stage = vk::ShaderStageFlagBits;
    FakeSource source;
    // Where an executable merges stages, the query goes to the later one: geometry over vertex,
    // evaluation over control.
    source.executables = {{{Stage::eVertex | Stage::eGeometry, 64},
                           {Stage::eTessellationControl | Stage::eTessellationEvaluation, 64},
                           {Stage::eVertex, 64}}};
    RecordWaveStatistics(source, false, histogram, folder);
    // Statistics, then the listing, for each.
    EXPECT_EQ(source.asked, (std::vector<Stage>{Stage::eGeometry, Stage::eGeometry,
                                                Stage::eTessellationEvaluation,
                                                Stage::eTessellationEvaluation, Stage::eVertex,
                                                Stage::eVertex}));
    // A compute pipeline always asks the compute stage.
    source.asked.clear();
    // With no stage flags at all, only the compute argument of the call can supply the stage.
    source.executables = {{{vk::ShaderStageFlags{}, 8}}};
    RecordWaveStatistics(source, true, histogram, folder);
    EXPECT_EQ(source.asked, (std::vector<Stage>{Stage::eCompute, Stage::eCompute}));
}

TEST_F(WaveStatistics, WithoutStatisticsTheKeyIsTheStagesAlone) {
    using Stage = vk::ShaderStageFlagBits;
    FakeSource source;
    source.statistics = false;
    source.executables = {{{Stage::eVertex | Stage::eFragment, 64}}};
    const auto line = RecordWaveStatistics(source, false, histogram, folder);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "GPU: wave sizes after 1 pipelines: { Vertex | Fragment }@64 x1\n");
    EXPECT_EQ(Read("Vertex_Fragment_vgprNA_1_64.txt"),
              "key { Vertex | Fragment }\nstats unavailable\ns_endpgm Fragment");

    // No shader information at all: counted, nothing dumped.
    source.shader_info = false;
    source.executables = {{{Stage::eCompute, 16}}};
    // A new pair is reported even when nothing can be dumped for it.
    EXPECT_TRUE(RecordWaveStatistics(source, true, histogram, folder));
    // The one file is the dump of the earlier graphics pipeline.
    EXPECT_EQ(Files().size(), 1u);
    EXPECT_EQ(histogram.Summary(), "{ Compute }@16 x1, { Vertex | Fragment }@64 x1");
}

TEST_F(WaveStatistics, AFailedExecutableQueryCountsNothing) {
    FakeSource source;
    EXPECT_FALSE(RecordWaveStatistics(source, true, histogram, folder));
    // A failed query must not advance the count that times the periodic reports.
    EXPECT_EQ(histogram.Pipelines(), 0u);
    EXPECT_TRUE(source.asked.empty());
}

} // namespace
} // namespace vk_pipeline_common_test
} // namespace Vulkan
