/*
 * Checks the one-line text that Format makes from a State, the choice ResolveSamplePath makes from
 * sample counts and device support, and the short names of the enum values. The states are filled
 * by hand, and the first test also passes a resolved path on to the formatter. Whole strings are
 * compared, so a change to the wording or field order of the line has to be made here too.
 */
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_pass_census.h"

namespace Vulkan::PassCensus {
namespace vk_pass_census_test {
namespace {

TEST(PassCensus, TwoColourTargetsAndATallerRegisterClearedDepthTarget) {
    State s;
    s.color_samples = {4, 4};
    s.depth_samples = 4;
    s.raster_samples = 4;
    s.path = ResolveSamplePath(s.color_samples, s.depth_samples, true, false, false);
    s.depth_clear = DepthClear::Register;
    s.depth_layout = "DepthAttachmentOptimal";
    s.area = {1920, 1080};
    // Eight rows taller than the area, which is what makes the depth size appear at the end of the
    // line.
    s.depth_size = {1920, 1088};
    EXPECT_EQ(Format(s), "state samples c4,4 d4 r4 equal shading 0 | stencil t0 w0 c0 | zclear "
                         "register | ds DepthAttachmentOptimal | fb 0 | area 1920x1080 (depth "
                         "1920x1088)");
}

TEST(PassCensus, APassWithoutTargetsPrintsZerosAndNoDepthSize) {
    State s;
    s.area = {64, 32};
    EXPECT_EQ(Format(s), "state samples c0 d0 r0 equal shading 0 | stencil t0 w0 c0 | zclear none "
                         "| ds - | fb 0 | area 64x32");
    // Every flag lands on its own field; a depth size equal to the area is not repeated.
    s.color_samples = {1};
    // The state from the first half is reused, so raster_samples is still 0 and prints as r0.
    s.sample_shading = s.stencil_test = s.stencil_write = s.stencil_clear = s.feedback_loop = true;
    s.depth_clear = DepthClear::Htile;
    s.depth_layout = "General";
    s.depth_size = s.area;
    // Assigned directly, not resolved from the counts: the formatter prints the path it finds in
    // the state.
    s.path = SamplePath::ForcedEqual;
    EXPECT_EQ(Format(s), "state samples c1 d0 r0 forced-equal shading 1 | stencil t1 w1 c1 | "
                         "zclear htile | ds General | fb 1 | area 64x32");
}

TEST(PassCensus, SamplePathRows) {
    struct Row {
        std::vector<u8> color;
        u8 depth;
        bool db_enabled;
        bool mixed_any;
        bool mixed_depth;
        SamplePath want;
    };
    // With {4, 2} the colour counts disagree among themselves; with {1} and depth 4 the mismatch
    // is between colour and depth. mixed_depth alone is enough for the second kind, and when both
    // support flags are set MixedAmd wins. Without support a mismatch becomes ForcedEqual.
    const Row rows[] = {
        {{}, 4, true, false, false, SamplePath::Equal},
        {{4, 4}, 4, true, false, false, SamplePath::Equal},
        {{4, 2}, 0, false, false, false, SamplePath::ForcedEqual},
        {{4, 2}, 0, false, true, true, SamplePath::MixedAmd},
        {{1}, 4, true, false, true, SamplePath::MixedNv},
        {{1}, 4, true, false, false, SamplePath::ForcedEqual},
        {{1}, 4, true, true, true, SamplePath::MixedAmd},
        {{1}, 4, false, false, false, SamplePath::Equal}, // depth not bound: no mismatch
    };
    for (const Row& row : rows) {
        // The depth count is widened to int for the message, since a u8 would be streamed as a
        // character.
        EXPECT_EQ(ResolveSamplePath(row.color, row.depth, row.db_enabled, row.mixed_any,
                                    row.mixed_depth),
                  row.want)
            << "colour count " << row.color.size() << " depth " << int{row.depth};
    }
}

TEST(PassCensus, Names) {
    EXPECT_EQ(Name(SamplePath::MixedNv), "mixed-nv");
    EXPECT_EQ(Name(SamplePath::ForcedEqual), "forced-equal");
    // The value 4 is not a named path and has to give the placeholder text.
    EXPECT_EQ(Name(static_cast<SamplePath>(4)), "?");
    EXPECT_EQ(Name(DepthClear::Htile), "htile");
}

} // namespace
} // namespace vk_pass_census_test
} // namespace Vulkan::PassCensus
