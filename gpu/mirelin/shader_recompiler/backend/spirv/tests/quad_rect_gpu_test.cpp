// The rectangle- and quad-list helper stages and the clip-distance discard shader, between GLSL
// stages compiled by glslang, on lavapipe with the validation layer checking the stage interfaces.
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_support/spirv_validate.h"
#include "gpu_support/vulkan_harness.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/tests/test_util.h"

namespace Shader::Backend::SPIRV {
namespace quad_rect_gpu_test {
namespace {

namespace SpvTest = Shader::Backend::SPIRV::Test;
using Vec4 = std::array<float, 4>;
using PsInput = HwFragmentRuntimeInfo::PsInput;

// Opens the file at its end, so the first tellg() is the size in bytes; the seek back to 0 is then
// needed before reading. A missing shader fails the test but does not stop it, and the caller goes
// on with an empty module. Bytes past the last whole word are dropped.
std::vector<u32> LoadShader(const std::string& name) {
    std::ifstream file{std::string{HELPER_SHADER_DIR} + "/" + name + ".spv", std::ios::binary | std::ios::ate};
    if (!file) {
        ADD_FAILURE() << "missing shader " << name;
        return {};
    }
    std::vector<u32> words(static_cast<std::size_t>(file.tellg()) / 4);
    file.seekg(0);
    file.read(reinterpret_cast<char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
    return words;
}

// Packs the records from index 0 and counts them in num_inputs; the remaining entries stay
// value-initialised. The list must fit into fs.inputs, as nothing here checks it.
HwFragmentRuntimeInfo FsInfo(std::initializer_list<PsInput> inputs, bool emulation = false) {
    HwFragmentRuntimeInfo fs{};
    u32 i = 0;
    for (const PsInput& input : inputs) {
        fs.inputs[i++] = input;
    }
    fs.num_inputs = i;
    fs.clip_distance_emulation = emulation;
    return fs;
}

// A guest attribute at parameter 3; under emulation the fragment recompiler's extra record
// (parameter 9 here) follows it.
const HwFragmentRuntimeInfo kAttr3 = FsInfo({{3, false, false, 0}});
// The extra record must stay last: the module tests below expect the final record under emulation
// not to be passed on as a guest attribute.
const HwFragmentRuntimeInfo kAttr3Emulated = FsInfo({{3, false, false, 0}, {9, false, false, 0}}, true);

struct Point {
    float x, y;
};

// The attribute of the render tests: linear in the position, so that any correct quad shows it
// exactly, interpolated.
Vec4 Linear(float x, float y) {
    // The constant 1 in the last component sets a covered pixel apart from the all-zero
    // background. For example, (-0.5, -0.25) gives {0, 0.5625, 0.75, 1}.
    return {0.25f + 0.5f * x, 0.5f - 0.25f * y, 0.75f, 1.0f};
}

// Copied to the vertex buffer byte for byte. Two floats and then four make 24 bytes without
// padding, and the attribute offsets in Vertices() rely on this layout.
struct Vertex {
    float x, y;
    Vec4 attr;
};

GpuTest::VertexBuffer Vertices(const std::vector<Vertex>& vertices) {
    GpuTest::VertexBuffer vb;
    vb.data = GpuTest::Bytes(vertices);
    vb.stride = sizeof(Vertex);
    // Shader input 0 is the position at byte 0; input 1 is the attribute at byte 8, just past x
    // and y. Reordering the members of Vertex means changing these offsets too.
    vb.attributes = {{0, GpuTest::VertexFormat::Rg32Float, 0}, {1, GpuTest::VertexFormat::Rgba32Float, 8}};
    return vb;
}

// Reads 16 bytes per texel, so it fits only Rgba32Float images. The copy avoids reading a byte
// buffer through a float pointer.
std::vector<Vec4> Texels(const std::vector<std::byte>& bytes) {
    std::vector<Vec4> out(bytes.size() / sizeof(Vec4));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(Vec4));
    return out;
}

// The four control points a helper control stage makes of one patch, read back through a point-mode
// evaluation stage: position, attribute and clip vector of control point 0 to 3.
struct ControlPoints {
    // Each vector is one read-back target, indexed by control point number.
    std::vector<Vec4> pos, attr, clip;
};

// Draws a single patch and returns what the control stage wrote. The variant picks the vertex and
// evaluation shaders, whose interfaces must match the fragment info that tcs was built from: "a3"
// for kAttr3, "emul" for kAttr3Emulated and "none" for no inputs.
ControlPoints Probe(const std::vector<u32>& tcs, const std::string& variant, const std::vector<Vertex>& patch) {
    const auto vert = LoadShader("rect_" + variant + ".vert");
    const auto tese = LoadShader("probe_" + variant + ".tese");
    const auto frag = LoadShader("probe.frag");
    GpuTest::RenderJob job;
    job.vertex_module = vert;
    job.tess_control_module = tcs;
    job.tess_eval_module = tese;
    job.fragment_module = frag;
    // 2 × 2 pixels give four texels, one for each control point.
    job.width = 2;
    job.height = 2;
    // Three targets in the order position, attribute, clip vector; the return statement below
    // reads them back in that same order.
    job.color_formats = {GpuTest::ImageFormat::Rgba32Float, GpuTest::ImageFormat::Rgba32Float,
                         GpuTest::ImageFormat::Rgba32Float};
    job.topology = GpuTest::Topology::PatchList;
    // The patch size equals the vertex count, so the draw holds exactly one patch: three vertices
    // for a rectangle, four for a quad.
    job.patch_control_points = static_cast<u32>(patch.size());
    job.vertex_count = static_cast<u32>(patch.size());
    job.vertex_buffers = {Vertices(patch)};
    const auto result = GpuTest::Render(job);
    return {Texels(result.targets[0]), Texels(result.targets[1]), Texels(result.targets[2])};
}

// The clip-space position expected for a vertex. The depth of 0.5 is also what the discard test
// looks for in the depth image.
Vec4 Position(const Vertex& v) {
    return {v.x, v.y, 0.5f, 1.0f};
}

// Plain weighted sum, with no division by the sum of the weights. Weights 1, -1, 1 add up to 1 and
// leave z = 0.5 and w = 1 unchanged, whereas 1, 1, 1 give z = 1.5 and w = 3.
Vec4 Weighted(const std::array<Vec4, 3>& v, const std::array<float, 3>& w) {
    Vec4 out{};
    for (u32 c = 0; c < 4; ++c) {
        out[c] = v[0][c] * w[0] + v[1][c] * w[1] + v[2][c] * w[2];
    }
    return out;
}

// The tolerance is absolute and a NaN on either side fails, so NaN components need a check of
// their own. A mismatch does not stop the test, so all four components are reported.
void ExpectVec(const Vec4& got, const Vec4& want, const std::string& what) {
    for (u32 c = 0; c < 4; ++c) {
        EXPECT_NEAR(got[c], want[c], 1e-5f) << what << " component " << c;
    }
}

// Base of the tests that draw. The module tests further down only build and inspect SPIR-V and do
// without it.
class QuadRectGpuTest : public GpuTest::VulkanTest {};

// Feeds the control stage one patch per case and compares all four control points with a CPU
// calculation. The edge vertex shares x with one of the other inputs and y with the other; it
// becomes control point 0, the rest follow cyclically, and control point 3 is the sum of the
// inputs with the edge vertex subtracted.
TEST_F(QuadRectGpuTest, RectListControlPointsRotateToTheEdgeVertexAndAddTheOppositeCorner) {
    const auto tcs = EmitAuxilaryTessShader(AuxShaderType::RectListTCS, kAttr3);
    // Corners of one rectangle; B is the corner between the edges AB and BC.
    const Point A{-0.5f, -0.25f}, B{0.75f, -0.25f}, C{0.75f, 0.5f};
    struct Case {
        const char* name;
        std::array<Point, 3> points;
        std::array<u32, 3> order;    // inputs that become control points 0 to 2
        std::array<float, 3> weights; // of inputs 0 to 2 in control point 3
    };
    // In the first case B is input 1, so the order is B, C, A and the fourth corner is A - B + C =
    // (-0.5, 0.5). The next two cases start from other rotations and reach the same control
    // points. The last two pin down degenerate input: without an edge vertex nothing rotates and
    // nothing is subtracted, and with two coinciding vertices both are subtracted while the order
    // starts at input 1.
    const Case cases[] = {
        {"edge vertex second", {A, B, C}, {1, 2, 0}, {1, -1, 1}},
        {"edge vertex first", {B, C, A}, {0, 1, 2}, {-1, 1, 1}},
        {"edge vertex third", {C, A, B}, {2, 0, 1}, {1, 1, -1}},
        {"no shared coordinate: plain sum", {Point{-0.5f, -0.5f}, Point{0.25f, -0.25f}, Point{0.5f, 0.75f}},
         {0, 1, 2}, {1, 1, 1}},
        {"two marked vertices", {Point{0.0f, 0.0f}, Point{0.0f, 0.0f}, Point{0.0f, 0.5f}}, {1, 2, 0}, {-1, -1, 1}},
    };
    for (const Case& c : cases) {
        std::vector<Vertex> patch;
        for (u32 k = 0; k < 3; ++k) {
            // The attributes are not tied to the positions, so they show whether the same order
            // and weights are applied to both. With weights -1, 1, 1 the first component of
            // control point 3 is -1 + 2 + 3 = 4.
            patch.push_back({c.points[k].x, c.points[k].y, Vec4{float(k + 1), 10.0f * (k + 1), -float(k + 1), 0.5f * k}});
        }
        const ControlPoints cp = Probe(tcs, "a3", patch);
        // Fatal, because the checks below index control points 0 to 3.
        ASSERT_EQ(cp.pos.size(), 4u);
        for (u32 n = 0; n < 3; ++n) {
            ExpectVec(cp.pos[n], Position(patch[c.order[n]]), std::string{c.name} + ": position " + std::to_string(n));
            ExpectVec(cp.attr[n], patch[c.order[n]].attr, std::string{c.name} + ": attribute " + std::to_string(n));
        }
        ExpectVec(cp.pos[3], Weighted({Position(patch[0]), Position(patch[1]), Position(patch[2])}, c.weights),
                  std::string{c.name} + ": position 3");
        ExpectVec(cp.attr[3], Weighted({patch[0].attr, patch[1].attr, patch[2].attr}, c.weights),
                  std::string{c.name} + ": attribute 3");
    }
}

TEST_F(QuadRectGpuTest, QuadListAndFragmentStageWithoutInputs) {
    const std::vector<Vertex> quad = {{-0.5f, -0.5f, Vec4{1, 0, 0, 0}},
                                      {0.5f, -0.5f, Vec4{0, 1, 0, 0}},
                                      {0.5f, 0.5f, Vec4{0, 0, 1, 0}},
                                      {-0.5f, 0.5f, Vec4{0, 0, 0, 1}}};
    // Vertices arrive around the perimeter, so 1 and 3 are opposite corners. This puts them at
    // control points 0 and 3, the same arrangement the rectangle stage produces, which lets one
    // evaluation stage serve both.
    const u32 order[] = {1, 2, 0, 3};
    const ControlPoints cp = Probe(EmitAuxilaryTessShader(AuxShaderType::QuadListTCS, kAttr3), "a3", quad);
    for (u32 n = 0; n < 4; ++n) {
        ExpectVec(cp.pos[n], Position(quad[order[n]]), "quad position " + std::to_string(n));
        ExpectVec(cp.attr[n], quad[order[n]].attr, "quad attribute " + std::to_string(n));
    }
    // Without fragment inputs only the position travels (a declared attribute would be an input the
    // vertex stage does not write, which the validation layer reports).
    const auto plain = Probe(EmitAuxilaryTessShader(AuxShaderType::QuadListTCS, FsInfo({})), "none", quad);
    ExpectVec(plain.pos[0], Position(quad[1]), "position only");
    // The first three quad corners form a rectangle whose edge vertex is the second, so the fourth
    // corner is (-0.5, -0.5) - (0.5, -0.5) + (0.5, 0.5) = (-0.5, 0.5).
    const std::vector<Vertex> rect(quad.begin(), quad.begin() + 3);
    const auto rect_plain = Probe(EmitAuxilaryTessShader(AuxShaderType::RectListTCS, FsInfo({})), "none", rect);
    ExpectVec(rect_plain.pos[3], Vec4{-0.5f, 0.5f, 0.5f, 1.0f}, "fourth corner, position only");
}

TEST_F(QuadRectGpuTest, EmulatedClipDistancesTravelAtLocationZeroAndAttributesOneHigher) {
    const std::vector<Vertex> patch = {{-0.5f, -0.25f, Vec4{1, 2, 3, 4}},
                                       {0.75f, -0.25f, Vec4{5, 6, 7, 8}},
                                       {0.75f, 0.5f, Vec4{9, 10, 11, 12}}};
    const ControlPoints cp =
        Probe(EmitAuxilaryTessShader(AuxShaderType::RectListTCS, kAttr3Emulated), "emul", patch);
    // The edge vertex is patch[1], so it is control point 0 here as well.
    ExpectVec(cp.attr[0], patch[1].attr, "attribute 0");
    ExpectVec(cp.attr[3], Vec4{5, 6, 7, 8}, "attribute 3"); // 1 - 5 + 9, ...
    // Component 0 of the clip vector carries the vertex's x: 0.75 at the edge vertex and -0.5 -
    // 0.75 + 0.75 = -0.5 at the added corner. The clip vector is thus combined with the same
    // weights as the position.
    EXPECT_FLOAT_EQ(cp.clip[0][0], 0.75f);
    EXPECT_FLOAT_EQ(cp.clip[3][0], -0.5f);
    // A NaN distance has to survive the weighted sum, as the fragment stage treats it as "keep".
    // ExpectVec would fail on it, hence the separate checks.
    EXPECT_TRUE(std::isnan(cp.clip[3][1]));
    EXPECT_EQ(cp.clip[3][2], 0.0f);
}

// Renders one draw of rectangle or quad primitives through the helpers on a 16 × 16 target.
struct Draw {
    // Holds a whole number of patches, patch_size vertices each.
    std::vector<Vertex> vertices;
    // 3 selects the rectangle control stage; the quad stage is used otherwise.
    u32 patch_size = 3;
    // Shapes the interface of both helper stages, so it must be changed together with vert and
    // frag; the defaults of the three belong together.
    HwFragmentRuntimeInfo fs_info = kAttr3;
    std::string vert = "rect_a3.vert";
    std::string frag = "shade_a3.frag";
    std::vector<u32> frag_words; // instead of `frag` when set
    bool depth = false;
};

// Runs the chain of vertex, control, evaluation and fragment stage. Both helpers are generated
// from the same fs_info, so the outputs of the one line up with the inputs of the other. An
// invalid helper module is reported but still drawn.
GpuTest::RenderResult RenderDraw(const Draw& d) {
    const auto vert = LoadShader(d.vert);
    const auto tcs = EmitAuxilaryTessShader(d.patch_size == 3 ? AuxShaderType::RectListTCS : AuxShaderType::QuadListTCS,
                                            d.fs_info);
    const auto tes = EmitAuxilaryTessShader(AuxShaderType::PassthroughTES, d.fs_info);
    const auto frag = d.frag_words.empty() ? LoadShader(d.frag) : d.frag_words;
    EXPECT_TRUE(GpuTest::IsValidSpirv(tcs));
    EXPECT_TRUE(GpuTest::IsValidSpirv(tes));
    GpuTest::RenderJob job;
    job.vertex_module = vert;
    job.tess_control_module = tcs;
    job.tess_eval_module = tes;
    job.fragment_module = frag;
    job.color_formats = {GpuTest::ImageFormat::Rgba32Float};
    job.depth = d.depth;
    job.topology = GpuTest::Topology::PatchList;
    job.patch_control_points = d.patch_size;
    job.vertex_count = static_cast<u32>(d.vertices.size());
    job.vertex_buffers = {Vertices(d.vertices)};
    return GpuTest::Render(job);
}

// Pixel centre of the 16 × 16 target in normalised device coordinates.
Point Centre(u32 px, u32 py) {
    // Centres are odd multiples of 1/16: pixel 0 lies at -0.9375 and pixel 8 at 0.0625. None falls
    // on 0 or on a multiple of 1/8, so axis-aligned edges placed there never pass through a
    // centre.
    return {(px + 0.5f) / 8.0f - 1.0f, (py + 0.5f) / 8.0f - 1.0f};
}

// Whether a point lies inside the convex polygon (given in either winding), and how far from its
// nearest edge.
bool Inside(const std::vector<Point>& poly, Point p, float& margin) {
    // The point is inside if it lies on the same side of every edge, whichever side that is, which
    // makes the winding irrelevant.
    int sign = 0;
    margin = 1e9f;
    for (std::size_t i = 0; i < poly.size(); ++i) {
        const Point a = poly[i], b = poly[(i + 1) % poly.size()];
        const float cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
        // The cross product divided by the edge length is the distance to the line through the
        // edge, not to the segment. When the function returns false early, margin covers only the
        // edges visited up to then.
        margin = std::min(margin, std::abs(cross) / std::hypot(b.x - a.x, b.y - a.y));
        // A point exactly on an edge line counts as the negative side; its margin is 0, so callers
        // that check the margin ignore this choice.
        const int s = cross > 0 ? 1 : -1;
        if (sign != 0 && s != sign) {
            return false;
        }
        sign = s;
    }
    return true;
}

// Compares the image with the polygon filled with the linear attribute, skipping pixels whose
// centre lies on an edge; `keep` further limits the covered pixels.
void ExpectFilled(const std::vector<Vec4>& image, const std::vector<Point>& poly, const std::string& what,
                  bool (*keep)(Point) = nullptr) {
    // Counts the pixels that were expected to be filled and were compared. Without the final
    // check, a polygon or filter that covers no centre would let a blank image pass.
    u32 covered = 0;
    for (u32 py = 0; py < 16; ++py) {
        for (u32 px = 0; px < 16; ++px) {
            const Point p = Centre(px, py);
            float margin = 0;
            const bool inside = Inside(poly, p, margin) && (!keep || keep(p));
            // Rasterisation may go either way for a centre on an edge. In the trapezoid below,
            // pixel 12,7 has its centre (0.5625, -0.0625) exactly on the right-hand slanted edge
            // and is skipped here.
            if (margin < 0.01f) {
                continue;
            }
            const Vec4 want = inside ? Linear(p.x, p.y) : Vec4{};
            covered += inside;
            ExpectVec(image[py * 16 + px], want, what + " pixel " + std::to_string(px) + "," + std::to_string(py));
        }
    }
    EXPECT_GT(covered, 0u) << what;
}

// Ties the attribute to the position, so the value expected at a pixel can be computed from its
// centre alone.
Vertex At(Point p) {
    return {p.x, p.y, Linear(p.x, p.y)};
}

TEST_F(QuadRectGpuTest, RectListsInEveryRotationAndQuadListsMatchTheCpuRasterisation) {
    const Point corners[3] = {{-0.5f, -0.25f}, {0.75f, -0.25f}, {0.75f, 0.5f}};
    const std::vector<Point> rect = {corners[0], corners[1], corners[2], {-0.5f, 0.5f}};
    // Must start sorted: next_permutation returns false after the last ordering, so the loop
    // visits all six, covering both windings and each place for the edge vertex.
    std::array<u32, 3> perm{0, 1, 2};
    do {
        Draw d;
        for (const u32 k : perm) {
            d.vertices.push_back(At(corners[k]));
        }
        ExpectFilled(Texels(RenderDraw(d).pixels), rect,
                     "rotation " + std::to_string(perm[0]) + std::to_string(perm[1]) + std::to_string(perm[2]));
    } while (std::next_permutation(perm.begin(), perm.end()));

    // A trapezoid, its corners around the perimeter, and a second quad in the same draw.
    const std::vector<Point> trapezoid = {{-0.75f, -0.75f}, {0.75f, -0.75f}, {0.375f, 0.625f}, {-0.375f, 0.625f}};
    // Covers just three centres, pixels 12 to 14 of row 14, and lies clear of the trapezoid, which
    // ends at y = 0.625.
    const std::vector<Point> small = {{0.5f, 0.75f}, {0.875f, 0.75f}, {0.875f, 0.875f}, {0.5f, 0.875f}};
    Draw quads;
    quads.patch_size = 4;
    for (const Point& p : trapezoid) {
        quads.vertices.push_back(At(p));
    }
    for (const Point& p : small) {
        quads.vertices.push_back(At(p));
    }
    const auto image = Texels(RenderDraw(quads).pixels);
    std::vector<Vec4> first = image;
    // Pixels of the small quad lie outside the trapezoid: check them separately.
    for (u32 py = 0; py < 16; ++py) {
        for (u32 px = 0; px < 16; ++px) {
            float margin = 0;
            if (Inside(small, Centre(px, py), margin)) {
                ExpectVec(image[py * 16 + px], Linear(Centre(px, py).x, Centre(px, py).y), "small quad");
                // Blanked once checked, because ExpectFilled wants zero everywhere outside the
                // trapezoid.
                first[py * 16 + px] = Vec4{};
            }
        }
    }
    ExpectFilled(first, trapezoid, "trapezoid");
}

// The region where clip distance 0, which equals x, is not negative. No pixel centre has x = 0, so
// the comparison is never a borderline one.
bool RightHalf(Point p) {
    return p.x >= 0.0f;
}

TEST_F(QuadRectGpuTest, EmulatedClipDistancesReachTheFragmentStageThroughTheHelpers) {
    // Distance 0 is x: the left half is clipped; distance 1 is NaN and distance 2 is 0: both keep.
    const Point corners[3] = {{-0.5f, -0.25f}, {0.75f, -0.25f}, {0.75f, 0.5f}};
    const std::vector<Point> rect = {corners[0], corners[1], corners[2], {-0.5f, 0.5f}};
    Draw d;
    // The edge vertex comes third here, so the clip vector has to go through the rotation as well.
    d.vertices = {At(corners[2]), At(corners[0]), At(corners[1])};
    d.fs_info = kAttr3Emulated;
    d.vert = "rect_emul.vert";
    d.frag = "shade_emul.frag";
    ExpectFilled(Texels(RenderDraw(d).pixels), rect, "guest fragment stage", RightHalf);
}

// Judges the discard shader by the depth image: a demoted fragment must leave the depth untouched.
TEST_F(QuadRectGpuTest, DiscardShaderWritesOnlyFragmentsWithoutNegativeDistances) {
    const Point corners[3] = {{-0.5f, -0.25f}, {0.75f, -0.25f}, {0.75f, 0.5f}};
    const std::vector<Point> rect = {corners[0], corners[1], corners[2], {-0.5f, 0.5f}};
    using enum Output;
    struct Case {
        const char* name;
        OutputMaps outputs;
        bool (*keep)(Point);
    };
    // The vertex shader supplies the same distances in each case; only the output layout changes.
    // In the second case distance 0 is not named, so the left half stays although x is negative
    // there. An empty layout discards nothing.
    const Case cases[] = {
        {"distances x, NaN and 0", {OutputMap{ClipDist0, ClipDist1, ClipDist2, None}, OutputMap{}, OutputMap{}},
         RightHalf},
        {"NaN and 0 only", {OutputMap{None, ClipDist1, ClipDist2, None}, OutputMap{}, OutputMap{}}, nullptr},
        {"empty layout", {}, nullptr},
    };
    for (const Case& c : cases) {
        Draw d;
        d.vertices = {At(corners[0]), At(corners[1]), At(corners[2])};
        // No guest fragment stage: only the clip vector passes the helpers.
        d.fs_info = FsInfo({}, true);
        d.vert = "rect_emul.vert";
        d.frag_words = EmitDiscardFragmentShader(c.outputs);
        d.depth = true;
        // Fatal, so that an invalid module is never handed to the driver.
        ASSERT_TRUE(GpuTest::IsValidSpirv(d.frag_words)) << c.name;
        const auto result = RenderDraw(d);
        u32 written = 0;
        for (u32 py = 0; py < 16; ++py) {
            for (u32 px = 0; px < 16; ++px) {
                const Point p = Centre(px, py);
                float margin = 0;
                const bool inside = Inside(rect, p, margin) && (!c.keep || c.keep(p));
                written += inside;
                // All corners, the added one included (0.5 - 0.5 + 0.5), have depth 0.5; a pixel
                // that nothing wrote keeps 1.0. Both values are exact in a float, so they are
                // compared for equality.
                EXPECT_EQ(result.depth[py * 16 + px], inside ? 0.5f : 1.0f) << c.name << " pixel " << px << "," << py;
            }
        }
        EXPECT_GT(written, 0u) << c.name;
    }
}

// ---- Module structure -------------------------------------------------------------------------

// Locations of the module's variables of the storage class.
std::multiset<u32> Locations(const std::vector<u32>& words, spv::StorageClass storage) {
    // Works in two passes because decorations come before the variables they name in a module. A
    // variable's operands are type, id and storage class; a decoration's are target, kind and
    // value. Built-ins carry no Location and drop out, and the multiset keeps duplicates, so two
    // variables at one location would show up in the comparison.
    const auto code = SpvTest::Decode(words);
    std::set<u32> vars;
    for (const auto& i : SpvTest::Only(code, {spv::Op::OpVariable})) {
        if (i.operands[2] == static_cast<u32>(storage)) {
            vars.insert(i.operands[1]);
        }
    }
    std::multiset<u32> out;
    for (const auto& i : SpvTest::Only(code, {spv::Op::OpDecorate})) {
        if (i.operands[1] == static_cast<u32>(spv::Decoration::Location) && vars.contains(i.operands[0])) {
            out.insert(i.operands[2]);
        }
    }
    return out;
}

TEST(QuadRectModuleTest, PassedAttributesAndTheirLocations) {
    const HwFragmentRuntimeInfo mixed = FsInfo({{3, false, false, 0},
                                                {5, true, false, 0},  // default value, interpolated: not passed
                                                {6, true, true, 0},   // default but flat: passed
                                                {7, false, true, 0}});
    // The attributes move from 3 and 6 to 4 and 7 to free location 0 for the clip vector. Record 5
    // is dropped as before, and 9 is the extra record.
    const HwFragmentRuntimeInfo emulated_mixed =
        FsInfo({{3, false, false, 0}, {5, true, false, 0}, {6, true, true, 0}, {9, false, false, 0}}, true);
    struct Case {
        const char* name;
        HwFragmentRuntimeInfo fs;
        std::multiset<u32> locations;
    };
    const Case cases[] = {
        {"mixed records", mixed, {3, 6, 7}},
        {"emulated: one higher, clip vector at 0, the last record not a guest attribute", emulated_mixed, {0, 4, 7}},
        {"emulated without a guest fragment stage", FsInfo({}, true), {0}},
        {"no inputs", FsInfo({}), {}},
    };
    for (const Case& c : cases) {
        // Inputs and outputs must both match the list in each stage type; otherwise the control
        // and evaluation stages would not fit together.
        for (const auto type : {AuxShaderType::RectListTCS, AuxShaderType::QuadListTCS, AuxShaderType::PassthroughTES}) {
            const auto words = EmitAuxilaryTessShader(type, c.fs);
            const std::string what = std::string{c.name} + " type " + std::to_string(static_cast<u32>(type));
            EXPECT_TRUE(GpuTest::IsValidSpirv(words)) << what;
            EXPECT_EQ(Locations(words, spv::StorageClass::Input), c.locations) << what;
            EXPECT_EQ(Locations(words, spv::StorageClass::Output), c.locations) << what;
        }
    }
}

// Operand 0 of OpName is the id being named; the zero-terminated text fills the words after it.
// Names come out in module order, which the comparison below depends on.
std::vector<std::string> Names(const std::vector<u32>& words) {
    std::vector<std::string> out;
    for (const auto& i : SpvTest::Only(SpvTest::Decode(words), {spv::Op::OpName})) {
        out.emplace_back(reinterpret_cast<const char*>(i.operands.data() + 1));
    }
    return out;
}

TEST(QuadRectModuleTest, DiscardShaderReadsComponentKOfLocationZeroForDistanceK) {
    using enum Output;
    // Distances 0, 1 and 3 in export vectors 0 and 2, distance 5 (not emulated: a warning only)
    // and a cull distance (ignored).
    const OutputMaps outputs = {OutputMap{ClipDist0, CullDist1, ClipDist1, None}, OutputMap{},
                                OutputMap{ClipDist3, ClipDist5, None, None}};
    const auto words = EmitDiscardFragmentShader(outputs);
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));
    EXPECT_EQ(Locations(words, spv::StorageClass::Input), (std::multiset<u32>{0}));
    // One demote for each of distances 0, 1 and 3; distance 5 and the cull distance add none.
    EXPECT_EQ(SpvTest::Only(SpvTest::Decode(words), {spv::Op::OpDemoteToHelperInvocation}).size(), 3u);
    // The plane number is that of the distance, not of the export slot: ClipDist1 sits in slot 2
    // of vector 0 and still gives plane1.
    EXPECT_EQ(Names(words), (std::vector<std::string>{"ccdist0_in", "ccdist0", "plane0", "plane1", "plane3"}));

    // With nothing to test, the shader must neither declare the clip input nor contain a branch.
    const auto empty = EmitDiscardFragmentShader({});
    ASSERT_TRUE(GpuTest::IsValidSpirv(empty));
    EXPECT_TRUE(Locations(empty, spv::StorageClass::Input).empty());
    EXPECT_TRUE(SpvTest::Only(SpvTest::Decode(empty), {spv::Op::OpDemoteToHelperInvocation, spv::Op::OpBranchConditional})
                    .empty());
}

// Distances 4 to 7 have no place in the clip vector: they are dropped with one warning per process,
// however many shaders name them, and never stop the run. Counted in a fresh child process, whose
// exit code is the number of warnings.
TEST(QuadRectModuleDeathTest, DistancesPastTheClipVectorWarnOnce) {
    // This style starts the test binary afresh for the child, so a warning already given by
    // another test in this process cannot use up the single one counted here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using enum Output;
    EXPECT_EXIT(
        {
            testing::internal::CaptureStderr();
            (void)EmitDiscardFragmentShader({OutputMap{ClipDist0, None, None, None}, OutputMap{}, OutputMap{}});
            const std::string before = testing::internal::GetCapturedStderr();
            testing::internal::CaptureStderr();
            for (int i = 0; i < 3; ++i) {
                // Each shader names two dropped distances and three shaders are built, so six
                // mentions must lead to one message.
                const auto words = EmitDiscardFragmentShader(
                    {OutputMap{ClipDist0, ClipDist4, None, None}, OutputMap{ClipDist7, None, None, None}, OutputMap{}});
                if (!GpuTest::IsValidSpirv(words)) {
                    // A code other than 1, so an invalid module fails the test and cannot be
                    // mistaken for the expected count.
                    std::exit(100);
                }
            }
            const std::string log = before + testing::internal::GetCapturedStderr();
            int count = 0;
            for (std::size_t at = log.find("Clip distances 4 to 7"); at != std::string::npos;
                 at = log.find("Clip distances 4 to 7", at + 1)) {
                ++count;
            }
            std::exit(count);
        },
        testing::ExitedWithCode(1), "");
}

TEST(QuadRectModuleDeathTest, MoreThan32FragmentInputsStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HwFragmentRuntimeInfo fs = FsInfo({});
    // The first count past the limit. It is set directly because the helper must stop on the count
    // itself; the records stay at their defaults.
    fs.num_inputs = 33;
    EXPECT_DEATH((void)EmitAuxilaryTessShader(AuxShaderType::RectListTCS, fs),
                 "33 fragment inputs; the recompiler handles at most 32");
}

} // namespace
} // namespace quad_rect_gpu_test
} // namespace Shader::Backend::SPIRV
