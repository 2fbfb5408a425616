// Graphics pipelines on the road of a draw: guest vertex programs that call a fetch shader and
// the corpus's interpolating pixel program in guest memory, the registers of an idle command
// processor, the pipeline cache's key refresh and stage programs, a GraphicsPipeline from them,
// and the draw played as the rasterizer plays it (graphics_draw.h), on the software device with
// validation on. Pictures are compared with CPU rasterisations. The program runs twice: with the
// per-draw vertex input of the device and with the pipeline's own vertex bindings.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <string>
#include <vector>

#include "gcn_runner.h"
#include "graphics_draw.h"
#include "pipeline_cache_fixture.h"
#include "shim/elf_info.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_stats.h"

namespace Vulkan::Testing {
namespace {

using Vec4 = std::array<float, 4>;
using AmdGpu::PrimitiveType;

// Pixel centres of a 16-wide target lie at odd multiples of 1/16 in normalised coordinates. Edges
// at even multiples, such as 0, 0.5 or 0.75 (12/16), therefore fall between centres and leave no
// doubt about coverage.
constexpr u32 Size = 16;

// Everything of a graphics create info that the driver is handed, copied out of it.
struct CapturedCreateInfo {
    std::vector<vk::ShaderStageFlagBits> stages;
    // True for a stage whose create info has anything chained to it; the tests read that as a
    // required subgroup size.
    std::vector<bool> stage_subgroup_size;
    // False means that the pointer to the vertex-input state was null, which is different from a
    // state with no bindings.
    bool has_vertex_input = false;
    std::vector<vk::VertexInputBindingDescription> bindings;
    std::vector<vk::VertexInputAttributeDescription> attributes;
    std::vector<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
    vk::PrimitiveTopology topology{};
    bool primitive_restart = false;
    u32 patch_control_points = 0;
    bool depth_clamp = false;
    vk::PolygonMode polygon_mode{};
    // The optional members stay empty when the structure they come from is not in the chain, so a
    // missing structure and one with a false value compare as different.
    std::optional<vk::ProvokingVertexModeEXT> provoking_vertex;
    std::optional<bool> depth_clip;
    vk::SampleCountFlagBits samples{};
    bool sample_shading = false;
    std::optional<bool> negative_one_to_one;
    bool has_depth_stencil = false;
    bool logic_op_enable = false;
    vk::LogicOp logic_op{};
    std::vector<vk::PipelineColorBlendAttachmentState> blend;
    std::vector<vk::DynamicState> dynamic_states;
    std::vector<vk::Format> color_formats;
    vk::Format depth_format{};
    vk::Format stencil_format{};

    // The defaulted comparison takes in each member, so a field added above is automatically part
    // of the check that a rebuilt pipeline equals the fresh one.
    friend bool operator==(const CapturedCreateInfo&, const CapturedCreateInfo&) = default;
};

// Walks the extension chain and returns the first structure of the given type, or null. The cast
// is not checked, so T has to be the structure that `type` stands for.
template <typename T>
const T* FindInChain(const void* next, vk::StructureType type) {
    for (auto* s = static_cast<const VkBaseInStructure*>(next); s != nullptr; s = s->pNext) {
        if (static_cast<vk::StructureType>(s->sType) == type) {
            return reinterpret_cast<const T*>(s);
        }
    }
    return nullptr;
}

// Holds the latest creation only. Tests that need proof of a further creation reset it first and
// then look for a value.
std::optional<CapturedCreateInfo> captured;
// Has to be saved before the hook is installed, since the hook forwards every call through it.
PFN_vkCreateGraphicsPipelines real_create = nullptr;

// Stands in the dispatcher in place of the driver's entry point, copies what it is given and
// passes the call on, so the pipelines are real and can be drawn with. The copies are needed
// because the structures belong to the caller and may be gone after the call. Only the first
// create info is recorded, while all of them are forwarded.
VKAPI_ATTR VkResult VKAPI_CALL CaptureCreate(VkDevice device, VkPipelineCache cache, u32 count,
                                             const VkGraphicsPipelineCreateInfo* infos,
                                             const VkAllocationCallbacks* allocator,
                                             VkPipeline* pipelines) {
    // The C++ wrapper structures have the same layout as the C ones, which permits this cast.
    const auto& info = *reinterpret_cast<const vk::GraphicsPipelineCreateInfo*>(infos);
    CapturedCreateInfo c;
    for (u32 i = 0; i < info.stageCount; ++i) {
        c.stages.push_back(info.pStages[i].stage);
        c.stage_subgroup_size.push_back(info.pStages[i].pNext != nullptr);
        EXPECT_STREQ(info.pStages[i].pName, "main");
    }
    if (info.pVertexInputState != nullptr) {
        const auto& vi = *info.pVertexInputState;
        c.has_vertex_input = true;
        c.bindings.assign(vi.pVertexBindingDescriptions,
                          vi.pVertexBindingDescriptions + vi.vertexBindingDescriptionCount);
        c.attributes.assign(vi.pVertexAttributeDescriptions,
                            vi.pVertexAttributeDescriptions + vi.vertexAttributeDescriptionCount);
        if (const auto* d = FindInChain<vk::PipelineVertexInputDivisorStateCreateInfoEXT>(
                vi.pNext, vk::StructureType::ePipelineVertexInputDivisorStateCreateInfoEXT)) {
            c.divisors.assign(d->pVertexBindingDivisors,
                              d->pVertexBindingDivisors + d->vertexBindingDivisorCount);
        }
    }
    // Input assembly, tessellation, rasterization, multisample, viewport, blend and dynamic state
    // are read without a null test, so a pipeline created under this hook has to supply them all,
    // the tessellation state even when it draws no patches.
    c.topology = info.pInputAssemblyState->topology;
    c.primitive_restart = info.pInputAssemblyState->primitiveRestartEnable;
    c.patch_control_points = info.pTessellationState->patchControlPoints;
    const auto& raster = *info.pRasterizationState;
    c.depth_clamp = raster.depthClampEnable;
    c.polygon_mode = raster.polygonMode;
    if (const auto* p = FindInChain<vk::PipelineRasterizationProvokingVertexStateCreateInfoEXT>(
            raster.pNext, vk::StructureType::ePipelineRasterizationProvokingVertexStateCreateInfoEXT)) {
        c.provoking_vertex = p->provokingVertexMode;
    }
    if (const auto* d = FindInChain<vk::PipelineRasterizationDepthClipStateCreateInfoEXT>(
            raster.pNext, vk::StructureType::ePipelineRasterizationDepthClipStateCreateInfoEXT)) {
        c.depth_clip = d->depthClipEnable;
    }
    c.samples = info.pMultisampleState->rasterizationSamples;
    c.sample_shading = info.pMultisampleState->sampleShadingEnable;
    if (const auto* v = FindInChain<vk::PipelineViewportDepthClipControlCreateInfoEXT>(
            info.pViewportState->pNext,
            vk::StructureType::ePipelineViewportDepthClipControlCreateInfoEXT)) {
        c.negative_one_to_one = v->negativeOneToOne;
    }
    // Only the presence of the state is kept, as its depth and stencil settings are among the
    // dynamic states.
    c.has_depth_stencil = info.pDepthStencilState != nullptr;
    c.logic_op_enable = info.pColorBlendState->logicOpEnable;
    c.logic_op = info.pColorBlendState->logicOp;
    c.blend.assign(info.pColorBlendState->pAttachments,
                   info.pColorBlendState->pAttachments + info.pColorBlendState->attachmentCount);
    c.dynamic_states.assign(info.pDynamicState->pDynamicStates,
                            info.pDynamicState->pDynamicStates +
                                info.pDynamicState->dynamicStateCount);
    // Without this structure the formats stay undefined and the colour list empty.
    if (const auto* r = FindInChain<vk::PipelineRenderingCreateInfo>(
            info.pNext, vk::StructureType::ePipelineRenderingCreateInfo)) {
        c.color_formats.assign(r->pColorAttachmentFormats,
                               r->pColorAttachmentFormats + r->colorAttachmentCount);
        c.depth_format = r->depthAttachmentFormat;
        c.stencil_format = r->stencilAttachmentFormat;
    }
    // Stored before the driver is called, so the capture is there whatever result the driver
    // returns.
    captured = std::move(c);
    return real_create(device, cache, count, infos, allocator, pipelines);
}

// Pixel centre in normalised device coordinates.
struct Point {
    float x, y;
};
// Maps pixel 0 to 0.5 / 8 - 1 = -0.9375 and pixel 15 to 0.9375; y grows downwards in the image, as
// in Vulkan's own coordinates.
Point Centre(u32 px, u32 py) {
    return {(px + 0.5f) / (Size / 2.0f) - 1.0f, (py + 0.5f) / (Size / 2.0f) - 1.0f};
}

// Whether the point lies inside the convex polygon (either winding), and how far from its
// nearest edge.
bool Inside(const std::vector<Point>& poly, Point p, float& margin) {
    // Zero means that no edge has been looked at yet. A point is inside when it lies on the same
    // side of all edges, so one change of sign between neighbouring edges is enough to rule it
    // out.
    int sign = 0;
    margin = 1e9f;
    bool inside = true;
    for (std::size_t i = 0; i < poly.size(); ++i) {
        const Point a = poly[i], b = poly[(i + 1) % poly.size()];
        const float cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
        // The cross product divided by the edge's length is the distance to the line through that
        // edge. For the edge from (-0.75, -0.75) to (0.75, -0.75) and the point (0.0625, 0.0625)
        // it is 1.21875 / 1.5 = 0.8125. The line has no ends, so an outside point in line with an
        // edge gets a small margin too.
        margin = std::min(margin, std::abs(cross) / std::hypot(b.x - a.x, b.y - a.y));
        // A point exactly on a line counts as negative; its margin is 0, so callers that skip
        // small margins never use that answer.
        const int s = cross > 0 ? 1 : -1;
        if (sign != 0 && s != sign) {
            inside = false;
        }
        sign = s;
    }
    return inside;
}

// Takes the bytes of a four-float target, 4096 bytes giving 256 texels. Copying avoids reading
// floats through a byte pointer; a remainder shorter than a texel would be dropped.
std::vector<Vec4> Texels(const std::vector<std::byte>& bytes) {
    std::vector<Vec4> out(bytes.size() / sizeof(Vec4));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(Vec4));
    return out;
}

// The pixel program's colour at a pixel it covers: parameter 0 (the position, in normalised
// device coordinates or, for window positions, in pixels) interpolated, then the fragment
// position over 16.
Vec4 Shaded(u32 px, u32 py, bool window) {
    // Pixel (4, 8) gives (-0.4375, 0.0625, 0.28125, 0.53125), and with window positions (4.5, 8.5,
    // 0.28125, 0.53125). Only the first two components depend on the kind of position.
    const Point p = window ? Point{px + 0.5f, py + 0.5f} : Centre(px, py);
    return {p.x, p.y, (px + 0.5f) / 16.0f, (py + 0.5f) / 16.0f};
}

// Compares a picture with the polygons filled by the pixel program; pixels whose centre lies on
// an edge are skipped.
void ExpectPicture(const std::vector<Vec4>& image, const std::vector<std::vector<Point>>& polys,
                   const std::string& what, bool window = false) {
    // A fatal assertion leaves this function only; the calling test goes on, marked as failed.
    ASSERT_EQ(image.size(), Size * Size) << what;
    u32 covered = 0;
    for (u32 py = 0; py < Size; ++py) {
        for (u32 px = 0; px < Size; ++px) {
            // The picture is the union of the polygons, while being near an edge of any one of
            // them is enough to skip the pixel.
            bool inside = false;
            bool on_edge = false;
            for (const auto& poly : polys) {
                float margin = 0;
                inside |= Inside(poly, Centre(px, py), margin);
                // A pixel is 2 / 16 = 0.125 wide in these coordinates, so the band left out on
                // each side of an edge is under a tenth of a pixel.
                on_edge |= margin < 0.01f;
            }
            if (on_edge) {
                continue;
            }
            // Counts compared pixels inside a polygon. Without the check at the end, an empty
            // shape and an empty picture would agree and the test would prove nothing.
            covered += inside;
            // Outside the polygons the expected value is the zero that DrawGraphics clears the
            // target to.
            const Vec4 want = inside ? Shaded(px, py, window) : Vec4{};
            const Vec4& got = image[py * Size + px];
            for (u32 c = 0; c < 4; ++c) {
                ASSERT_NEAR(got[c], want[c], 1e-4f)
                    << what << " pixel " << px << "," << py << " component " << c;
            }
        }
    }
    EXPECT_GT(covered, 0u) << what;
}

// With w = 1 the x and y are already normalised coordinates. The depth of 0.5 matters to the
// clip-distance test, which derives its expected depth value from it.
Vec4 At(Point p) {
    return {p.x, p.y, 0.5f, 1.0f};
}

// A file that cannot be opened gives an empty vector and no error, so the caller has to check for
// that.
std::vector<u32> ReadWords(const std::string& path) {
    std::ifstream file{path, std::ios::binary};
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file),
                                  std::istreambuf_iterator<char>()};
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Sets up guest memory and registers for a fetch-shader draw, builds pipelines from the cache's
// selection and draws with them. A test calls one of the SetUp...Draw methods first, then Build,
// which refreshes the selection that BuildFrom reuses, and then Draw, which takes the vertex count
// left by the setup.
class GraphicsPipelineTest : public PipelineCacheTest {
protected:
    // The three areas are fixed and do not overlap as long as the fetch shader stays below 0x4000
    // bytes. The table has its page to itself because a test takes away access to that page while
    // the others must remain readable.
    static constexpr VAddr FetchAt = GuestBase + 0x4000;
    static constexpr VAddr TableAt = GuestBase + 0x8000; // a page of its own
    static constexpr VAddr VerticesAt = GuestBase + 0xA000;

    // The ELF record is shared by the whole process, so it is filled once, before the first SetUp
    // of this suite runs.
    static void SetUpTestSuite() {
        auto& elf = Common::ElfInfo::Instance();
        elf.game_serial = "CUSA00000";
        elf.initialized = true;
    }

    void SetUp() override {
        PipelineCacheTest::SetUp();
        // Read after the base class has run, so that the saved pointer is the one in force for
        // this test's device.
        real_create = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines = &CaptureCreate;
        captured.reset();
        // Which vertex input this run exercises.
        const char* dynamic = std::getenv("VARDENNE_VERTEX_INPUT_DYNAMIC_STATE");
        // The variable must be set for each run, to a value starting with 1 for dynamic input. A
        // missing value, or a device that disagrees with it, fails in SetUp and the test body is
        // not run, so neither form can be tested twice by mistake.
        ASSERT_NE(dynamic, nullptr);
        ASSERT_EQ(instance->IsVertexInputDynamicState(), dynamic[0] == '1');
    }
    void TearDown() override {
        // The hook must come out again: if the next SetUp saved CaptureCreate as the real
        // function, the hook would call itself without end.
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines = real_create;
        PipelineCacheTest::TearDown();
    }

    // A draw of `vertices` (positions) with the vertex program `vs` and the pixel program, or
    // none, into one 32-bit RGBA float target.
    void SetUpFetchDraw(const std::string& vs, bool pixel, PrimitiveType type,
                        const std::vector<Vec4>& vertices) {
        // Both programs are kept in the fixture because SetUpDraw is given references or pointers
        // to them.
        vertex_program = GuestProgram::Load(vs);
        pixel_program = GuestProgram::Load("interp_fs");
        SetUpDraw(vertex_program, pixel ? &pixel_program : nullptr);
        // Without a pixel program there is no colour target either, so such a draw can show its
        // result only through depth.
        if (pixel) {
            BindColorTarget(0);
        }
        AmdGpu::Regs& regs = Regs();
        regs.primitive_type = type;
        // Two 64-bit guest addresses, each with its low half first: the fetch shader in user
        // registers 0 and 1, the descriptor table in 2 and 3.
        regs.vs_program.settings.num_user_regs = 4;
        regs.vs_program.user_data[0] = static_cast<u32>(FetchAt);
        regs.vs_program.user_data[1] = static_cast<u32>(FetchAt >> 32);
        regs.vs_program.user_data[2] = static_cast<u32>(TableAt);
        regs.vs_program.user_data[3] = static_cast<u32>(TableAt >> 32);
        const std::vector<u32> fetch = ReadWords(std::string{PIPELINE_PROGRAMS_DIR} + "/fetch_xyzw.bin");
        // Catches a missing program file here, before an empty fetch shader is placed in guest
        // memory.
        ASSERT_FALSE(fetch.empty());
        std::memcpy(reinterpret_cast<void*>(FetchAt), fetch.data(), fetch.size() * 4);
        // One descriptor with a stride of 16 bytes and one record per vertex. For the six vertices
        // of the standard draw, DrawGraphics derives a copy of 96 bytes from it.
        const auto sharp = GcnRun::TypedBuffer(VerticesAt, sizeof(Vec4),
                                               static_cast<u32>(vertices.size()),
                                               AmdGpu::DataFormat::Format32_32_32_32,
                                               AmdGpu::NumberFormat::Float);
        std::memcpy(reinterpret_cast<void*>(TableAt), sharp.data(), sizeof(sharp));
        std::memcpy(reinterpret_cast<void*>(VerticesAt), vertices.data(),
                    vertices.size() * sizeof(Vec4));
        // Draw takes its count from here, so setting up another draw changes what an earlier
        // pipeline would draw as well.
        vertex_count = static_cast<u32>(vertices.size());
    }

    // Refreshes the key (compiling the stages) and builds the pipeline from the selection.
    std::unique_ptr<GraphicsPipeline> Build(GraphicsPipeline::SerializationSupport& sdata,
                                            bool preloading = false) {
        // A preloading build works on the selection as it stands, since a refresh would read guest
        // memory again. The key must therefore have been refreshed earlier in the test.
        if (!preloading) {
            EXPECT_TRUE(cache->RefreshGraphicsKey(Sel()));
        }
        return BuildFrom(Sel().graphics_key, Sel().infos, sdata, preloading);
    }
    // Lets a test replace the key, the stage records or the fetch shader; modules and runtime
    // infos still come from the current selection. The fetch argument has two levels: left out, it
    // means the selection's fetch shader, and given but empty, it means a pipeline with none.
    std::unique_ptr<GraphicsPipeline> BuildFrom(
        const GraphicsPipelineKey& key, std::span<const Shader::Info* const, 6> infos,
        GraphicsPipeline::SerializationSupport& sdata, bool preloading = false,
        std::optional<std::optional<Shader::Gcn::FetchShaderData>> fetch = std::nullopt) {
        return std::make_unique<GraphicsPipeline>(
            *instance, ProcessScheduler(*instance), cache->GetDescriptorHeap(), cache->GetProfile(),
            key, vk::PipelineCache{}, infos, Sel().runtime_infos,
            fetch ? *fetch : Sel().fetch_shader, Sel().modules, sdata, preloading);
    }

    // What the renderer logged since the last call (the validation watch starts over).
    std::string TakeLog() {
        std::string text = watch->Finish();
        watch = std::make_unique<StderrValidationWatch>();
        return text;
    }

    // A draw of one rectangle of two triangles over x, y in [-0.75, 0.75].
    void SetUpStandardDraw(const std::string& vs = "fetch_vs", bool pixel = true) {
        const std::vector<Point> corners = {{-0.75f, -0.75f}, {0.75f, -0.75f}, {0.75f, 0.75f},
                                            {-0.75f, 0.75f}};
        // Two triangles, corners 0-1-2 and 0-2-3, which share the diagonal from corner 0 to corner
        // 2.
        SetUpFetchDraw(vs, pixel, PrimitiveType::TriangleList,
                       {At(corners[0]), At(corners[1]), At(corners[2]), At(corners[0]),
                        At(corners[2]), At(corners[3])});
    }

    // Rectangle lists come in window positions: the viewport transform is the identity over a
    // viewport as large as the profile's.
    DrawResult Draw(const GraphicsPipeline& pipeline, float depth_clear = 1.0f,
                    bool window = false) {
        DrawSetup setup;
        if (window) {
            const Shader::Profile& profile = cache->GetProfile();
            setup.viewport_transform = {0.0f, 0.0f, 1.0f, 1.0f};
            // Halving and doubling rounds an odd limit down to an even size, and 8192 caps the
            // result at 16384: a limit of 32768 gives 16384, one of 4097 gives 4096. The size has
            // to agree with the one the translated vertex program assumes, or the shape is scaled
            // wrongly.
            setup.window_viewport = vk::Extent2D{2 * std::min(profile.max_viewport_width / 2, 8192u),
                                                 2 * std::min(profile.max_viewport_height / 2, 8192u)};
        }
        setup.width = Size;
        setup.height = Size;
        setup.vertex_count = vertex_count;
        setup.depth_clear = depth_clear;
        return DrawGraphics(*instance, ProcessScheduler(*instance), pipeline, setup);
    }

    // Wraps a braced list for use inside EXPECT_EQ: the preprocessor splits macro arguments at
    // commas within braces, but not at those within a call's parentheses.
    std::vector<vk::ShaderStageFlagBits> Stages(std::initializer_list<vk::ShaderStageFlagBits> list) {
        return list;
    }

    GuestProgram vertex_program;
    GuestProgram pixel_program;
    u32 vertex_count = 0;
};

// The same point as a window position of the 16 x 16 target.
Vec4 WindowAt(Point p) {
    // The point (-0.5, -0.25) becomes the window position (4, 6); depth and w stay as in At.
    return {(p.x + 1.0f) * (Size / 2.0f), (p.y + 1.0f) * (Size / 2.0f), 0.5f, 1.0f};
}

using Stage = vk::ShaderStageFlagBits;

// A guest rectangle has three vertices, and the helper stages have to supply the fourth corner.
// Here it is corner 0 + corner 2 - corner 1 = (-0.5, 0.5). The expected outline is the same in
// each pass, so the result must not depend on which vertex comes first.
TEST_F(GraphicsPipelineTest, RectangleListsDrawnThroughTheHelperStagesMatchTheCpuPicture) {
    const Point corners[3] = {{-0.5f, -0.25f}, {0.75f, -0.25f}, {0.75f, 0.5f}};
    const std::vector<Point> rect = {corners[0], corners[1], corners[2], {-0.5f, 0.5f}};
    // Every position of the corner between the two given edges.
    const std::array<std::array<u32, 3>, 3> rotations{{{0, 1, 2}, {1, 2, 0}, {2, 0, 1}}};
    for (const auto& order : rotations) {
        SetUpFetchDraw("fetch_vs", true, PrimitiveType::RectList,
                       {WindowAt(corners[order[0]]), WindowAt(corners[order[1]]),
                        WindowAt(corners[order[2]])});
        GraphicsPipeline::SerializationSupport sdata;
        // The counters are global and other tests add to them, so only the change over this build
        // is compared.
        const u32 built = g_ps4_pipelines_built.load();
        const u64 total_ns = g_ps4_pipeline_total_ns.load();
        const auto pipeline = Build(sdata);
        EXPECT_EQ(g_ps4_pipelines_built.load(), built + 1);
        EXPECT_GT(g_ps4_pipeline_total_ns.load(), total_ns);
        ASSERT_TRUE(captured.has_value());
        EXPECT_EQ(captured->stages, Stages({Stage::eVertex, Stage::eTessellationControl,
                                            Stage::eTessellationEvaluation, Stage::eFragment}));
        EXPECT_EQ(captured->topology, vk::PrimitiveTopology::ePatchList);
        EXPECT_EQ(captured->patch_control_points, 3u);
        // The record keeps the generated helper stages. The fragment entry stays empty because
        // this draw has a pixel program of its own.
        EXPECT_FALSE(sdata.tcs.empty());
        EXPECT_FALSE(sdata.tes.empty());
        EXPECT_TRUE(sdata.fragment.empty());
        // The vertices are window positions, so the first two colour components are expected in
        // pixels and not in normalised coordinates.
        ExpectPicture(Texels(Draw(*pipeline, 1.0f, true).colors.at(0)), {rect},
                      "rotation " + std::to_string(order[0]), true);
    }
}

// Two quads show that each patch takes four vertices of its own: 0 to 3, then 4 to 7. The small
// one covers the centres of only three pixels, in one row at y = 0.8125, clear of the trapezoid
// that ends at 0.625.
TEST_F(GraphicsPipelineTest, QuadListsDrawnThroughTheHelperStagesMatchTheCpuPicture) {
    const std::vector<Point> trapezoid = {
        {-0.75f, -0.75f}, {0.75f, -0.75f}, {0.375f, 0.625f}, {-0.375f, 0.625f}};
    const std::vector<Point> small = {{0.5f, 0.75f}, {0.875f, 0.75f}, {0.875f, 0.875f}, {0.5f, 0.875f}};
    std::vector<Vec4> vertices;
    for (const auto* quad : {&trapezoid, &small}) {
        for (const Point& p : *quad) {
            vertices.push_back(At(p));
        }
    }
    SetUpFetchDraw("fetch_vs", true, PrimitiveType::QuadList, vertices);
    GraphicsPipeline::SerializationSupport sdata;
    const auto pipeline = Build(sdata);
    ASSERT_TRUE(captured.has_value());
    EXPECT_EQ(captured->stages, Stages({Stage::eVertex, Stage::eTessellationControl,
                                        Stage::eTessellationEvaluation, Stage::eFragment}));
    EXPECT_EQ(captured->patch_control_points, 4u);
    // The vertex input of this run: the pipeline's own binding, or the per-draw command.
    const auto dynamic = [&](vk::DynamicState state) {
        return std::ranges::find(captured->dynamic_states, state) != captured->dynamic_states.end();
    };
    // With dynamic input the descriptions arrive with each draw, so neither the create info nor
    // the stored record may hold any. Otherwise the single attribute sits at location 0 of binding
    // 0 with a stride of 16, and only the stride remains dynamic.
    if (instance->IsVertexInputDynamicState()) {
        EXPECT_FALSE(captured->has_vertex_input);
        EXPECT_TRUE(dynamic(vk::DynamicState::eVertexInputEXT));
        EXPECT_FALSE(dynamic(vk::DynamicState::eVertexInputBindingStride));
        EXPECT_TRUE(sdata.vertex_bindings.empty());
        EXPECT_TRUE(sdata.vertex_attributes.empty());
    } else {
        EXPECT_EQ(captured->bindings, (std::vector<vk::VertexInputBindingDescription>{
                                          {0, sizeof(Vec4), vk::VertexInputRate::eVertex}}));
        EXPECT_EQ(captured->attributes, (std::vector<vk::VertexInputAttributeDescription>{
                                            {0, 0, vk::Format::eR32G32B32A32Sfloat, 0}}));
        EXPECT_TRUE(captured->divisors.empty());
        EXPECT_FALSE(dynamic(vk::DynamicState::eVertexInputEXT));
        EXPECT_TRUE(dynamic(vk::DynamicState::eVertexInputBindingStride));
    }
    ExpectPicture(Texels(Draw(*pipeline).colors.at(0)), {trapezoid, small}, "quads");
}

// The outline of the rectangle that SetUpStandardDraw draws; the two lists of corners have to be
// changed together.
const std::vector<Point> StandardRect = {{-0.75f, -0.75f}, {0.75f, -0.75f}, {0.75f, 0.75f},
                                         {-0.75f, 0.75f}};

// The fresh build fills the record, the second build gets a copy of it, and both the create infos
// and the pictures must then agree.
TEST_F(GraphicsPipelineTest, APreloadingConstructionRebuildsTheSamePipelineWithoutVertexDescriptors) {
    const std::vector<Point> quad = {{-0.75f, -0.5f}, {0.5f, -0.75f}, {0.75f, 0.5f}, {-0.5f, 0.75f}};
    std::vector<Vec4> vertices;
    for (const Point& p : quad) {
        vertices.push_back(At(p));
    }
    SetUpFetchDraw("fetch_vs", true, PrimitiveType::QuadList, vertices);
    GraphicsPipeline::SerializationSupport fresh_data;
    const auto fresh = Build(fresh_data);
    ASSERT_TRUE(captured.has_value());
    const CapturedCreateInfo fresh_info = *captured;
    // Cleared so that a value after the second build proves that it really created a pipeline.
    captured.reset();

    // The stored record is all a rebuild gets: the descriptor table's page is unreadable.
    GraphicsPipeline::SerializationSupport stored = fresh_data;
    // Any read of the descriptor table during the rebuild now ends the process with a fault, so
    // using it cannot go unnoticed.
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(TableAt), 4096, PROT_NONE), 0);
    const auto preloaded = Build(stored, true);
    // Access comes back before the draws, and before a later test writes its own descriptor to
    // this page.
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(TableAt), 4096, PROT_READ | PROT_WRITE), 0);
    ASSERT_TRUE(captured.has_value());
    // Covers the vertex bindings and attributes too, which the rebuild can only have taken from
    // the record.
    EXPECT_EQ(*captured, fresh_info);
    EXPECT_EQ(stored.tcs, fresh_data.tcs);
    EXPECT_EQ(stored.vertex_bindings.size(), fresh_data.vertex_bindings.size());

    const auto fresh_image = Draw(*fresh).colors.at(0);
    const auto preloaded_image = Draw(*preloaded).colors.at(0);
    // Compared byte for byte, without the tolerance that the CPU picture needs.
    EXPECT_EQ(fresh_image, preloaded_image);
    ExpectPicture(Texels(preloaded_image), {quad}, "preloaded");
}

TEST_F(GraphicsPipelineTest, WithoutAPixelProgramOnlyClipDistanceEmulationAddsTheDiscardStage) {
    // Distance 0 is x: whatever lies left of the centre is clipped, natively or by the helper.
    for (const bool emulation : {true, false}) {
        SCOPED_TRACE(emulation ? "emulated" : "native");
        // Each pass starts with an empty cache, so stages translated under the other setting
        // cannot be used again.
        cache.reset();
        cache = std::make_unique<PipelineCache>(*instance, ProcessScheduler(*instance),
                                                liverpool.get(), 16);
        // Changed before the first key refresh, because the refresh is what translates the
        // programs under this profile.
        PipelineCacheTestAccess::Profile(*cache).needs_clip_distance_emulation = emulation;
        SetUpStandardDraw("clip_vs", false);
        AmdGpu::Regs& regs = Regs();
        // Starts from zero so that distance 0 is the only output enabled, both as an export and as
        // a clipping distance.
        regs.vs_output_control.raw = 0;
        regs.vs_output_control.vs_out_ccdist0_enable.Assign(1);
        regs.vs_output_control.clip_distance_enable.Assign(1);
        // The base register counts in units of 256 bytes. The valid format is what makes
        // DrawGraphics create a depth image.
        regs.depth_buffer.z_read_base = static_cast<u32>(DataAt >> 8);
        regs.depth_buffer.z_info.format.Assign(AmdGpu::DepthBuffer::ZFormat::Z32Float);
        regs.depth_control.depth_enable.Assign(1);
        regs.depth_control.depth_write_enable.Assign(1);
        regs.depth_control.depth_func.Assign(AmdGpu::CompareFunc::Always);

        GraphicsPipeline::SerializationSupport sdata;
        const auto pipeline = Build(sdata);
        ASSERT_TRUE(captured.has_value());
        // Emulation needs a fragment stage to discard pixels even though the guest has none; that
        // stage is generated, so it belongs in the stored record. Native clipping leaves the
        // vertex stage alone.
        if (emulation) {
            EXPECT_EQ(captured->stages, Stages({Stage::eVertex, Stage::eFragment}));
            EXPECT_FALSE(sdata.fragment.empty());
        } else {
            EXPECT_EQ(captured->stages, Stages({Stage::eVertex}));
            EXPECT_TRUE(sdata.fragment.empty());
        }
        EXPECT_TRUE(captured->color_formats.empty());
        EXPECT_EQ(captured->depth_format, vk::Format::eD32Sfloat);

        const std::vector<float> depth = Draw(*pipeline).depth;
        ASSERT_EQ(depth.size(), Size * Size);
        u32 kept = 0;
        for (u32 py = 0; py < Size; ++py) {
            for (u32 px = 0; px < Size; ++px) {
                const Point p = Centre(px, py);
                float margin = 0;
                // The expected shape is the right half of the rectangle. Pixels near x = 0 are
                // skipped like those near an edge, since the clip boundary is an edge as well.
                const bool inside = Inside(StandardRect, p, margin) && p.x > 0.0f;
                if (margin < 0.01f || std::abs(p.x) < 0.01f) {
                    continue;
                }
                // With these numbers 6 columns of 12 rows remain, 72 pixels; the check below only
                // asks that some do.
                kept += inside;
                // z = 0.5 in a -w..w clip space: depth (z + 1) / 2.
                EXPECT_FLOAT_EQ(depth[py * Size + px], inside ? 0.75f : 1.0f) << px << "," << py;
            }
        }
        EXPECT_GT(kept, 0u);
    }
}

// Looks at create infos only and draws nothing, which is why the same three vertices can serve
// every primitive type, quads included.
TEST_F(GraphicsPipelineTest, TopologiesAndControlPoints) {
    struct Case {
        PrimitiveType type;
        vk::PrimitiveTopology topology;
        // Zero for the types that are passed on as they are; rectangles and quads become patches
        // of 3 and 4 points with the two tessellation stages added.
        u32 control_points;
        std::vector<vk::ShaderStageFlagBits> stages;
    };
    const std::vector<Case> cases{
        {PrimitiveType::TriangleList, vk::PrimitiveTopology::eTriangleList, 0,
         {Stage::eVertex, Stage::eFragment}},
        {PrimitiveType::TriangleStrip, vk::PrimitiveTopology::eTriangleStrip, 0,
         {Stage::eVertex, Stage::eFragment}},
        {PrimitiveType::LineList, vk::PrimitiveTopology::eLineList, 0,
         {Stage::eVertex, Stage::eFragment}},
        {PrimitiveType::RectList, vk::PrimitiveTopology::ePatchList, 3,
         {Stage::eVertex, Stage::eTessellationControl, Stage::eTessellationEvaluation,
          Stage::eFragment}},
        {PrimitiveType::QuadList, vk::PrimitiveTopology::ePatchList, 4,
         {Stage::eVertex, Stage::eTessellationControl, Stage::eTessellationEvaluation,
          Stage::eFragment}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<u32>(c.type));
        SetUpFetchDraw("fetch_vs", true, c.type, {At({-0.5f, -0.5f}), At({0.5f, -0.5f}), At({0.5f, 0.5f})});
        GraphicsPipeline::SerializationSupport sdata;
        const auto pipeline = Build(sdata);
        ASSERT_TRUE(captured.has_value());
        EXPECT_EQ(captured->topology, c.topology);
        EXPECT_FALSE(captured->primitive_restart);
        EXPECT_EQ(captured->patch_control_points, c.control_points);
        EXPECT_EQ(captured->stages, c.stages);
        const bool wave64 = instance->IsSubgroupSize64Supported();
        // The answer is the same for all stages of a pipeline, the generated ones included: either
        // each has a chained structure or none has.
        EXPECT_EQ(captured->stage_subgroup_size, std::vector<bool>(c.stages.size(), wave64));
    }
}

TEST_F(GraphicsPipelineTest, BlendingRules) {
    using Factor = AmdGpu::BlendControl::BlendFactor;
    using Func = AmdGpu::BlendControl::BlendFunc;
    using VkF = vk::BlendFactor;
    // Without the `alpha` argument separate alpha blending stays off, and the expected Vulkan
    // state then repeats the colour function and factors for alpha.
    const auto control = [](bool enable, Func func, Factor src, Factor dst,
                            std::optional<std::tuple<Func, Factor, Factor>> alpha = {}) {
        AmdGpu::BlendControl c{};
        c.enable.Assign(enable ? 1 : 0);
        c.color_func.Assign(func);
        c.color_src_factor.Assign(src);
        c.color_dst_factor.Assign(dst);
        if (alpha) {
            c.separate_alpha_blend.Assign(1);
            c.alpha_func.Assign(std::get<0>(*alpha));
            c.alpha_src_factor.Assign(std::get<1>(*alpha));
            c.alpha_dst_factor.Assign(std::get<2>(*alpha));
        }
        return c;
    };
    const vk::ColorComponentFlags rgba = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                                         vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
    const vk::ColorComponentFlags alpha_only = vk::ColorComponentFlagBits::eA;
    struct Case {
        const char* name;
        AmdGpu::BlendControl control;
        vk::ColorComponentFlags mask;
        bool exports_alpha;
        // Guest MIN and MAX apply their factors, while Vulkan ignores them for these operations. A
        // warning is due only where that changes the picture.
        bool warns;
        vk::PipelineColorBlendAttachmentState expected; // write mask filled in below
    };
    // The rows vary one condition at a time: factors of one, scaled factors, scaling on alpha
    // only, a scaled channel that the mask leaves out, and blending switched off. In the last row
    // the shader exports no alpha, so colour factors that use source alpha fall back to one and
    // zero, while the alpha equation keeps its own.
    const std::vector<Case> cases{
        {"max of one and one", control(true, Func::Max, Factor::One, Factor::One), rgba, true, false,
         {true, VkF::eOne, VkF::eOne, vk::BlendOp::eMax, VkF::eOne, VkF::eOne, vk::BlendOp::eMax}},
        {"scaled max", control(true, Func::Max, Factor::SrcColor, Factor::One), rgba, true, true,
         {true, VkF::eSrcColor, VkF::eOne, vk::BlendOp::eMax, VkF::eSrcColor, VkF::eOne,
          vk::BlendOp::eMax}},
        {"scaled min on alpha", control(true, Func::Add, Factor::One, Factor::Zero,
                                        std::tuple{Func::Min, Factor::SrcAlpha, Factor::One}),
         rgba, true, true,
         {true, VkF::eOne, VkF::eZero, vk::BlendOp::eAdd, VkF::eSrcAlpha, VkF::eOne,
          vk::BlendOp::eMin}},
        {"scaled max on colour not written", control(true, Func::Max, Factor::SrcColor, Factor::One,
                                                      std::tuple{Func::Add, Factor::One, Factor::One}),
         alpha_only, true, false,
         {true, VkF::eSrcColor, VkF::eOne, vk::BlendOp::eMax, VkF::eOne, VkF::eOne,
          vk::BlendOp::eAdd}},
        {"blending off", control(false, Func::Max, Factor::SrcColor, Factor::One), rgba, true, false,
         {false, VkF::eSrcColor, VkF::eOne, vk::BlendOp::eMax, VkF::eSrcColor, VkF::eOne,
          vk::BlendOp::eMax}},
        {"alpha not exported", control(true, Func::Add, Factor::SrcAlpha, Factor::OneMinusSrcAlpha,
                                       std::tuple{Func::Add, Factor::SrcAlpha, Factor::OneMinusSrcAlpha}),
         rgba, false, false,
         {true, VkF::eOne, VkF::eZero, vk::BlendOp::eAdd, VkF::eSrcAlpha, VkF::eOneMinusSrcAlpha,
          vk::BlendOp::eAdd}},
    };
    SetUpStandardDraw();
    ASSERT_TRUE(cache->RefreshGraphicsKey(Sel()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only a copy of the key is changed, so the stages compiled by the refresh above serve all
        // rows.
        GraphicsPipelineKey key = Sel().graphics_key;
        key.blend_controls[0] = c.control;
        key.write_masks[0] = c.mask;
        // One bit per component of target 0; 0x7 lacks the alpha bit.
        key.cb_shader_mask.raw = c.exports_alpha ? 0xF : 0x7;
        // Throws away what was logged earlier, so that the text searched below comes from this
        // build alone.
        TakeLog();
        GraphicsPipeline::SerializationSupport sdata;
        const auto pipeline = BuildFrom(key, Sel().infos, sdata);
        const std::string log = TakeLog();
        EXPECT_EQ(log.find("Scaled MIN/MAX blend on attachment 0 has no Vulkan equivalent") !=
                      std::string::npos,
                  c.warns)
            << log;
        ASSERT_TRUE(captured.has_value());
        ASSERT_EQ(captured->blend.size(), 1u);
        vk::PipelineColorBlendAttachmentState expected = c.expected;
        // Where the device can set the write mask per draw, the pipeline is created with all
        // components on and the key's mask follows as dynamic state. Otherwise the key's mask is
        // part of the pipeline.
        expected.colorWriteMask = instance->IsDynamicColorWriteMaskSupported() ? rgba : c.mask;
        EXPECT_EQ(captured->blend[0], expected);
    }
    // Builds the scaled-max row once more to check the wording of the warning. It is picked by
    // position, so the order of the first two rows matters.
    const std::string warning = [&] {
        GraphicsPipelineKey key = Sel().graphics_key;
        key.blend_controls[0] = cases[1].control;
        GraphicsPipeline::SerializationSupport sdata;
        TakeLog();
        BuildFrom(key, Sel().infos, sdata);
        return TakeLog();
    }();
    // The guest's own enumeration numbers: format Float (7), colour 2/3/1, alpha the same.
    EXPECT_NE(warning.find("(format 7, color 2/3/1, alpha 2/3/1)"), std::string::npos) << warning;
}

// Copy is what a plain write does, so it must leave the logic operation disabled even on devices
// that have the feature. The operation itself is translated in either case.
TEST_F(GraphicsPipelineTest, LogicOpsExceptCopyWhereTheDeviceHasThem) {
    SetUpStandardDraw();
    ASSERT_TRUE(cache->RefreshGraphicsKey(Sel()));
    using Rop = AmdGpu::ColorControl::LogicOp;
    for (const auto& [rop, op] : {std::pair{Rop::Copy, vk::LogicOp::eCopy},
                                 std::pair{Rop::And, vk::LogicOp::eAnd},
                                 std::pair{Rop::Xor, vk::LogicOp::eXor}}) {
        GraphicsPipelineKey key = Sel().graphics_key;
        key.logic_op = rop;
        GraphicsPipeline::SerializationSupport sdata;
        BuildFrom(key, Sel().infos, sdata);
        ASSERT_TRUE(captured.has_value());
        EXPECT_EQ(captured->logic_op_enable, rop != Rop::Copy && instance->IsLogicOpSupported());
        EXPECT_EQ(captured->logic_op, op);
    }
}

// The limit counts the descriptors of all stages together, and a pipeline that reaches it exactly
// no longer uses push descriptors.
TEST_F(GraphicsPipelineTest, PushDescriptorsOnlyBelowTheDeviceLimitAcrossStages) {
    SetUpStandardDraw();
    ASSERT_TRUE(cache->RefreshGraphicsKey(Sel()));
    const u32 limit = instance->MaxPushDescriptors();
    u32 used = 0;
    for (const Shader::Info* info : Sel().infos) {
        if (info != nullptr) {
            used += static_cast<u32>(info->buffers.size());
            // The sum counts buffers only, so an image in a stage would make it too low.
            ASSERT_TRUE(info->images.empty());
        }
    }
    // Both totals must lie above what the stages already use, since the loop can add resources but
    // not remove any.
    ASSERT_LT(used, limit - 1);
    for (const u32 total : {limit - 1, limit}) {
        // Extra buffers split over the vertex and pixel stages.
        Shader::Info vertex = *Sel().infos[static_cast<u32>(Shader::SwStage::Vertex)];
        // Copies, because the records in the selection belong to the cache and must not grow.
        Shader::Info fragment = *Sel().infos[static_cast<u32>(Shader::SwStage::Fragment)];
        // Alternating keeps each stage well below the limit. With 2 used and a limit of 32, each
        // stage gains 15, so a count made per stage would give the wrong answer.
        for (u32 n = used; n < total; ++n) {
            (n % 2 == 0 ? vertex : fragment).buffers.push_back(Shader::BufferResource{});
        }
        std::array<const Shader::Info*, Shader::NumLogicalStages> infos = Sel().infos;
        infos[static_cast<u32>(Shader::SwStage::Vertex)] = &vertex;
        infos[static_cast<u32>(Shader::SwStage::Fragment)] = &fragment;
        GraphicsPipeline::SerializationSupport sdata;
        const auto pipeline = BuildFrom(Sel().graphics_key, infos, sdata);
        // These pipelines are never drawn with; the added resources exist in the records but not
        // in the shader modules.
        EXPECT_EQ(pipeline->UsesPushDescriptors(), total < limit) << total;
    }
}

// Needs no device: the features are given by hand. Whole vectors are compared, so the order of the
// states is checked along with their presence.
TEST(GraphicsDynamicStates, FollowTheDeviceFeatures) {
    using D = vk::DynamicState;
    const std::vector<D> fixed{
        D::eViewportWithCount,  D::eScissorWithCount,   D::eBlendConstants,    D::eDepthTestEnable,
        D::eDepthWriteEnable,   D::eDepthCompareOp,     D::eDepthBiasEnable,   D::eDepthBias,
        D::eStencilTestEnable,  D::eStencilReference,   D::eStencilCompareMask, D::eStencilWriteMask,
        D::eStencilOp,          D::eCullMode,           D::eFrontFace,         D::eRasterizerDiscardEnable,
        D::eLineWidth,          D::ePrimitiveRestartEnable};
    struct Case {
        DynamicStateFeatures features;
        bool static_bindings;
        std::vector<D> extra;
    };
    // Going by the rows, the three flags stand for depth bounds, colour write mask and vertex
    // input. Dynamic vertex input leaves out the separate stride state even when static bindings
    // are reported, and without such bindings the stride state is absent as well.
    const std::vector<Case> cases{
        {{false, false, false}, false, {}},
        {{false, false, false}, true, {D::eVertexInputBindingStride}},
        {{true, false, false}, false, {D::eDepthBoundsTestEnable, D::eDepthBounds}},
        {{false, true, false}, true, {D::eColorWriteMaskEXT, D::eVertexInputBindingStride}},
        {{false, false, true}, true, {D::eVertexInputEXT}},
        {{true, true, true}, false,
         {D::eDepthBoundsTestEnable, D::eDepthBounds, D::eColorWriteMaskEXT, D::eVertexInputEXT}},
    };
    for (const Case& c : cases) {
        std::vector<D> expected = fixed;
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        const auto states = GraphicsDynamicStates(c.features, c.static_bindings);
        EXPECT_EQ(std::vector<D>(states.begin(), states.end()), expected);
    }
}

// A fetch shader of 33 attributes (all reading the one descriptor).
std::optional<Shader::Gcn::FetchShaderData> ThirtyThreeAttributes(
    const Shader::Gcn::FetchShaderData& one) {
    Shader::Gcn::FetchShaderData data = one;
    data.attributes.clear();
    // One more than the 32 entries that the vertex-input lists accept. Each copy gets its own
    // semantic, so the attributes stay distinct.
    for (u8 n = 0; n < 33; ++n) {
        Shader::Gcn::VertexAttribute attribute = one.attributes.at(0);
        attribute.semantic = n;
        data.attributes.push_back(attribute);
    }
    return data;
}

// The first build supplies the stored record and the real attribute that is multiplied.
TEST_F(GraphicsPipelineTest, AThirtyThirdFetchAttributeStopsInBothForms) {
    SetUpStandardDraw();
    GraphicsPipeline::SerializationSupport sdata;
    Build(sdata);
    ASSERT_TRUE(Sel().fetch_shader.has_value());
    // Rebuilt from the stored record, so that the construction itself asks for no inputs.
    const auto pipeline = BuildFrom(Sel().graphics_key, Sel().infos, sdata, true,
                                    ThirtyThreeAttributes(*Sel().fetch_shader));
    // A death test matches its pattern against the child's standard error, so the watch on that
    // stream is ended first.
    watch->Finish();
    // In this style the child starts the program anew and runs the test up to the death statement,
    // which avoids forking a process that already has driver threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
    VertexInputs<AmdGpu::Buffer> buffers;
    // The message shows 32 entries already present when the 33rd is about to be added. The check
    // is expected in both overloads.
    EXPECT_DEATH(
        {
            VertexInputs<vk::VertexInputAttributeDescription> attributes;
            VertexInputs<vk::VertexInputBindingDescription> bindings;
            pipeline->GetVertexInputs(attributes, bindings, divisors, buffers, 1, 1);
        },
        "Vertex attribute binding count exceeded limit: 32 >= 32");
    EXPECT_DEATH(
        {
            VertexInputs<vk::VertexInputAttributeDescription2EXT> attributes;
            VertexInputs<vk::VertexInputBindingDescription2EXT> bindings;
            pipeline->GetVertexInputs(attributes, bindings, divisors, buffers, 1, 1);
        },
        "Vertex attribute binding count exceeded limit: 32 >= 32");
    // The fixture goes on to its teardown with a running watch, as after any other test.
    watch = std::make_unique<StderrValidationWatch>();
}

// The three functions below replace one driver entry each and do nothing but return an error, so a
// chosen step of the construction fails without a real shortage of memory.
VKAPI_ATTR VkResult VKAPI_CALL RefuseSetLayout(VkDevice, const VkDescriptorSetLayoutCreateInfo*,
                                               const VkAllocationCallbacks*,
                                               VkDescriptorSetLayout*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}
// Returns a different code from its two neighbours, which shows that the reported message carries
// the driver's result.
VKAPI_ATTR VkResult VKAPI_CALL RefusePipelineLayout(VkDevice, const VkPipelineLayoutCreateInfo*,
                                                    const VkAllocationCallbacks*,
                                                    VkPipelineLayout*) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}
// Clears the handle because Vulkan sets the handles of pipelines that could not be created to
// null.
VKAPI_ATTR VkResult VKAPI_CALL RefusePipeline(VkDevice, VkPipelineCache, u32,
                                              const VkGraphicsPipelineCreateInfo*,
                                              const VkAllocationCallbacks*, VkPipeline* out) {
    *out = VK_NULL_HANDLE;
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

struct Refusal {
    // Used both as the exact text of an exception and as the pattern of a death test, so it should
    // hold no characters that are special in a regular expression.
    const char* message;
    void (*install)();
};
// Listed in the order of construction. Only one entry is replaced at a time, so the steps before
// it succeed and the failure comes from the step under test.
const std::array<Refusal, 3> Refusals{{
    {"Failed to create graphics descriptor set layout: ErrorOutOfHostMemory",
     [] { VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorSetLayout = &RefuseSetLayout; }},
    {"Failed to create graphics pipeline layout: ErrorOutOfDeviceMemory",
     [] { VULKAN_HPP_DEFAULT_DISPATCHER.vkCreatePipelineLayout = &RefusePipelineLayout; }},
    {"Failed to create graphics pipeline: ErrorOutOfHostMemory",
     [] { VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines = &RefusePipeline; }},
}};

// One attribute for each kind of instance data, and the same inputs asked for in both description
// forms. No draw is made, so the step rates can be free values.
TEST_F(GraphicsPipelineTest, VertexInputsInBothFormsWithInstanceDivisors) {
    SetUpStandardDraw();
    GraphicsPipeline::SerializationSupport sdata;
    Build(sdata);
    ASSERT_TRUE(Sel().fetch_shader.has_value());
    using Id = Shader::Gcn::VertexAttribute::InstanceIdType;
    Shader::Gcn::FetchShaderData fetch = *Sel().fetch_shader;
    const Shader::Gcn::VertexAttribute one = fetch.attributes.at(0);
    fetch.attributes.clear();
    for (const Id id : {Id::None, Id::OverStepRate0, Id::OverStepRate1, Id::Plain}) {
        Shader::Gcn::VertexAttribute attribute = one;
        // The list's size before the insertion numbers the attributes 0 to 3, and the checks below
        // find the same numbers as locations and bindings.
        attribute.semantic = static_cast<u8>(fetch.attributes.size());
        attribute.instance_data = id;
        fetch.attributes.push_back(attribute);
    }
    // Built as a preload, so the changed fetch shader is used only by the explicit GetVertexInputs
    // calls.
    const auto pipeline = BuildFrom(Sel().graphics_key, Sel().infos, sdata, true, fetch);
    // The rates differ from each other and from 1, so a swapped or ignored rate shows up in the
    // divisors.
    constexpr u32 Rate0 = 3;
    constexpr u32 Rate1 = 5;
    const auto per = [](bool instance) {
        return instance ? vk::VertexInputRate::eInstance : vk::VertexInputRate::eVertex;
    };

    VertexInputs<vk::VertexInputAttributeDescription> attributes;
    VertexInputs<vk::VertexInputBindingDescription> bindings;
    VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
    VertexInputs<AmdGpu::Buffer> buffers;
    pipeline->GetVertexInputs(attributes, bindings, divisors, buffers, Rate0, Rate1);
    ASSERT_EQ(bindings.size(), 4u);
    ASSERT_EQ(buffers.size(), 4u);
    for (u32 n = 0; n < 4; ++n) {
        // All four attributes read the same descriptor and still get a binding each; bindings with
        // equal addresses are not merged.
        EXPECT_EQ(attributes[n], (vk::VertexInputAttributeDescription{
                                     n, n, vk::Format::eR32G32B32A32Sfloat, 0}));
        // Attribute 0 alone advances per vertex, as it has no instance data.
        EXPECT_EQ(bindings[n], (vk::VertexInputBindingDescription{n, sizeof(Vec4), per(n != 0)}));
        EXPECT_EQ(buffers[n].base_address.Value(), VerticesAt);
    }
    // Only per-instance bindings get a divisor record.
    EXPECT_EQ(std::vector(divisors.begin(), divisors.end()),
              (std::vector<vk::VertexInputBindingDivisorDescriptionEXT>{
                  {1, Rate0}, {2, Rate1}, {3, 1}}));

    VertexInputs<vk::VertexInputAttributeDescription2EXT> attributes2;
    VertexInputs<vk::VertexInputBindingDescription2EXT> bindings2;
    VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT> untouched;
    VertexInputs<AmdGpu::Buffer> buffers2;
    pipeline->GetVertexInputs(attributes2, bindings2, untouched, buffers2, Rate0, Rate1);
    // This form carries the divisor inside the binding. The per-vertex attribute gets 1 here,
    // where the other form leaves its record out.
    const std::array<u32, 4> expected_divisors{1, Rate0, Rate1, 1};
    ASSERT_EQ(bindings2.size(), 4u);
    for (u32 n = 0; n < 4; ++n) {
        EXPECT_EQ(attributes2[n].location, n);
        EXPECT_EQ(attributes2[n].binding, n);
        EXPECT_EQ(attributes2[n].format, vk::Format::eR32G32B32A32Sfloat);
        EXPECT_EQ(bindings2[n].binding, n);
        EXPECT_EQ(bindings2[n].stride, sizeof(Vec4));
        EXPECT_EQ(bindings2[n].inputRate, per(n != 0));
        EXPECT_EQ(bindings2[n].divisor, expected_divisors[n]);
    }
    // The separate divisor list belongs to the static form and must be left alone by this
    // overload.
    EXPECT_TRUE(untouched.empty());
}

// A failed rebuild from stored data is reported by an exception that the caller can handle, while
// the same failure in a fresh build ends the process.
TEST_F(GraphicsPipelineTest, ARefusedCreationThrowsWhenPreloadingAndStopsWhenFresh) {
    SetUpStandardDraw();
    GraphicsPipeline::SerializationSupport fresh_data;
    Build(fresh_data);
    for (const Refusal& refusal : Refusals) {
        // Saves the whole table, with the capture hook in it, so one assignment undoes whichever
        // entry was replaced.
        const auto saved = VULKAN_HPP_DEFAULT_DISPATCHER;
        refusal.install();
        std::string message;
        try {
            // Each attempt gets its own copy, so a failed construction cannot spoil the record for
            // the next one.
            GraphicsPipeline::SerializationSupport stored = fresh_data;
            BuildFrom(Sel().graphics_key, Sel().infos, stored, true);
        } catch (const std::runtime_error& error) {
            message = error.what();
        }
        VULKAN_HPP_DEFAULT_DISPATCHER = saved;
        // If nothing was thrown the message is still empty, and the comparison fails.
        EXPECT_EQ(message, refusal.message);
    }
    watch->Finish();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Refusal& refusal : Refusals) {
        // The replacement happens inside the statement and so in the child process only; the
        // parent's dispatcher stays as it was and needs no restoring.
        EXPECT_DEATH(
            {
                refusal.install();
                GraphicsPipeline::SerializationSupport sdata;
                BuildFrom(Sel().graphics_key, Sel().infos, sdata, false);
            },
            refusal.message);
    }
    watch = std::make_unique<StderrValidationWatch>();
}

} // namespace
} // namespace Vulkan::Testing
