// Geometry copy shader parsing: copy shaders assembled by LLVM, parsed into the map from ring
// offsets to exported attribute components.
#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "assembled_cases.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "translate_fixture.h"

namespace GcnTest {
namespace copy_shader_test {
namespace {

using Shader::CopyShaderData;
using Shader::ParseCopyShader;
using Attr = Shader::IR::Attribute;
using Map = std::map<std::uint32_t, std::pair<Attr, std::uint32_t>>;

class CopyShaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    AssembledCases cases{"copy"};
};

TEST_F(CopyShaderTest, RingOffsetsToExports) {
    // Offsets 0..12 to position 0, 256..268 (s2 = 0x100) to parameter 0.
    const CopyShaderData example = ParseCopyShader(cases.Words("example"));
    const Map expected = {{0, {Attr::Position0, 0}},  {4, {Attr::Position0, 1}},  {8, {Attr::Position0, 2}},
                          {12, {Attr::Position0, 3}}, {256, {Attr::Param0, 0}},   {260, {Attr::Param0, 1}},
                          {264, {Attr::Param0, 2}},   {268, {Attr::Param0, 3}}};
    EXPECT_EQ(example.attr_map, expected);
    EXPECT_EQ(example.num_attrs, 1u);
    EXPECT_EQ(example.output_vertices, 4u); // (268 - 0) >> 6
    EXPECT_EQ(example.num_comps, 8u);

    // s3 = (4 << 6) + 16 = 272, s4 = ((1 << 3) - 1) << 2 = 28; v9 was never loaded.
    const CopyShaderData positions = ParseCopyShader(cases.Words("positions"));
    EXPECT_EQ(positions.attr_map, (Map{{28, {Attr::Position0, 1}}, {272, {Attr::Position0, 0}}}));
    EXPECT_EQ(positions.num_attrs, 0u);
    EXPECT_EQ(positions.output_vertices, 3u); // (272 - 28) >> 6
    EXPECT_EQ(positions.num_comps, 2u);

    // Offsets moved in from inline integers count by their value, not their operand code.
    const CopyShaderData inline_moves = ParseCopyShader(cases.Words("inline_moves"));
    EXPECT_EQ(inline_moves.attr_map, (Map{{8, {Attr::Param0, 1}}, {20, {Attr::Param0, 0}}}));

    // An export from v70 adds nothing: no ring load can have written it. One entry gives no
    // vertex count.
    const CopyShaderData high = ParseCopyShader(cases.Words("high_reg"));
    EXPECT_EQ(high.attr_map, (Map{{0, {Attr::Position0, 0}}}));
    EXPECT_EQ(high.output_vertices, 0u);
}

TEST_F(CopyShaderTest, PatternMismatchesStop) {
    EXPECT_TRANSLATION_STOPS((void)ParseCopyShader(cases.Words("bad_start")),
                             "First instruction is not s_mov_b32 vcc_hi, #imm");
    EXPECT_TRANSLATION_STOPS((void)ParseCopyShader(cases.Words("load_v64")),
                             "offsets array for geometry shaders is too short");
    EXPECT_TRANSLATION_STOPS((void)ParseCopyShader(cases.Words("unset_offset")), "Ring load offset register is not set");
}

} // namespace
} // namespace copy_shader_test
} // namespace GcnTest
