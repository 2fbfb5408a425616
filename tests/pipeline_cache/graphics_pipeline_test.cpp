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
#include <string>
#include <vector>

#include "gcn_runner.h"
#include "graphics_draw.h"
#include "pipeline_cache_fixture.h"
#include "shim/elf_info.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"

namespace Vulkan::Testing {
namespace {

using Vec4 = std::array<float, 4>;
using AmdGpu::PrimitiveType;

constexpr u32 Size = 16;

// Everything of a graphics create info that the driver is handed, copied out of it.
struct CapturedCreateInfo {
    std::vector<vk::ShaderStageFlagBits> stages;
    std::vector<bool> stage_subgroup_size;
    bool has_vertex_input = false;
    std::vector<vk::VertexInputBindingDescription> bindings;
    std::vector<vk::VertexInputAttributeDescription> attributes;
    std::vector<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
    vk::PrimitiveTopology topology{};
    bool primitive_restart = false;
    u32 patch_control_points = 0;
    bool depth_clamp = false;
    vk::PolygonMode polygon_mode{};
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

    friend bool operator==(const CapturedCreateInfo&, const CapturedCreateInfo&) = default;
};

template <typename T>
const T* FindInChain(const void* next, vk::StructureType type) {
    for (auto* s = static_cast<const VkBaseInStructure*>(next); s != nullptr; s = s->pNext) {
        if (static_cast<vk::StructureType>(s->sType) == type) {
            return reinterpret_cast<const T*>(s);
        }
    }
    return nullptr;
}

std::optional<CapturedCreateInfo> captured;
PFN_vkCreateGraphicsPipelines real_create = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL CaptureCreate(VkDevice device, VkPipelineCache cache, u32 count,
                                             const VkGraphicsPipelineCreateInfo* infos,
                                             const VkAllocationCallbacks* allocator,
                                             VkPipeline* pipelines) {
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
    c.has_depth_stencil = info.pDepthStencilState != nullptr;
    c.logic_op_enable = info.pColorBlendState->logicOpEnable;
    c.logic_op = info.pColorBlendState->logicOp;
    c.blend.assign(info.pColorBlendState->pAttachments,
                   info.pColorBlendState->pAttachments + info.pColorBlendState->attachmentCount);
    c.dynamic_states.assign(info.pDynamicState->pDynamicStates,
                            info.pDynamicState->pDynamicStates +
                                info.pDynamicState->dynamicStateCount);
    if (const auto* r = FindInChain<vk::PipelineRenderingCreateInfo>(
            info.pNext, vk::StructureType::ePipelineRenderingCreateInfo)) {
        c.color_formats.assign(r->pColorAttachmentFormats,
                               r->pColorAttachmentFormats + r->colorAttachmentCount);
        c.depth_format = r->depthAttachmentFormat;
        c.stencil_format = r->stencilAttachmentFormat;
    }
    captured = std::move(c);
    return real_create(device, cache, count, infos, allocator, pipelines);
}

// Pixel centre in normalised device coordinates.
struct Point {
    float x, y;
};
Point Centre(u32 px, u32 py) {
    return {(px + 0.5f) / (Size / 2.0f) - 1.0f, (py + 0.5f) / (Size / 2.0f) - 1.0f};
}

// Whether the point lies inside the convex polygon (either winding), and how far from its
// nearest edge.
bool Inside(const std::vector<Point>& poly, Point p, float& margin) {
    int sign = 0;
    margin = 1e9f;
    bool inside = true;
    for (std::size_t i = 0; i < poly.size(); ++i) {
        const Point a = poly[i], b = poly[(i + 1) % poly.size()];
        const float cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
        margin = std::min(margin, std::abs(cross) / std::hypot(b.x - a.x, b.y - a.y));
        const int s = cross > 0 ? 1 : -1;
        if (sign != 0 && s != sign) {
            inside = false;
        }
        sign = s;
    }
    return inside;
}

std::vector<Vec4> Texels(const std::vector<std::byte>& bytes) {
    std::vector<Vec4> out(bytes.size() / sizeof(Vec4));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(Vec4));
    return out;
}

// The pixel program's colour at a pixel it covers: parameter 0 (the position, in normalised
// device coordinates or, for window positions, in pixels) interpolated, then the fragment
// position over 16.
Vec4 Shaded(u32 px, u32 py, bool window) {
    const Point p = window ? Point{px + 0.5f, py + 0.5f} : Centre(px, py);
    return {p.x, p.y, (px + 0.5f) / 16.0f, (py + 0.5f) / 16.0f};
}

// Compares a picture with the polygons filled by the pixel program; pixels whose centre lies on
// an edge are skipped.
void ExpectPicture(const std::vector<Vec4>& image, const std::vector<std::vector<Point>>& polys,
                   const std::string& what, bool window = false) {
    ASSERT_EQ(image.size(), Size * Size) << what;
    u32 covered = 0;
    for (u32 py = 0; py < Size; ++py) {
        for (u32 px = 0; px < Size; ++px) {
            bool inside = false;
            bool on_edge = false;
            for (const auto& poly : polys) {
                float margin = 0;
                inside |= Inside(poly, Centre(px, py), margin);
                on_edge |= margin < 0.01f;
            }
            if (on_edge) {
                continue;
            }
            covered += inside;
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

std::vector<u32> ReadWords(const std::string& path) {
    std::ifstream file{path, std::ios::binary};
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file),
                                  std::istreambuf_iterator<char>()};
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

class GraphicsPipelineTest : public PipelineCacheTest {
protected:
    static constexpr VAddr FetchAt = GuestBase + 0x4000;
    static constexpr VAddr TableAt = GuestBase + 0x8000; // a page of its own
    static constexpr VAddr VerticesAt = GuestBase + 0xA000;

    static void SetUpTestSuite() {
        auto& elf = Common::ElfInfo::Instance();
        elf.game_serial = "CUSA00000";
        elf.initialized = true;
    }

    void SetUp() override {
        PipelineCacheTest::SetUp();
        real_create = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines = &CaptureCreate;
        captured.reset();
        // Which vertex input this run exercises.
        const char* dynamic = std::getenv("VARDENNE_VERTEX_INPUT_DYNAMIC_STATE");
        ASSERT_NE(dynamic, nullptr);
        ASSERT_EQ(instance->IsVertexInputDynamicState(), dynamic[0] == '1');
    }
    void TearDown() override {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines = real_create;
        PipelineCacheTest::TearDown();
    }

    // A draw of `vertices` (positions) with the vertex program `vs` and the pixel program, or
    // none, into one 32-bit RGBA float target.
    void SetUpFetchDraw(const std::string& vs, bool pixel, PrimitiveType type,
                        const std::vector<Vec4>& vertices) {
        vertex_program = GuestProgram::Load(vs);
        pixel_program = GuestProgram::Load("interp_fs");
        SetUpDraw(vertex_program, pixel ? &pixel_program : nullptr);
        if (pixel) {
            BindColorTarget(0);
        }
        AmdGpu::Regs& regs = Regs();
        regs.primitive_type = type;
        regs.vs_program.settings.num_user_regs = 4;
        regs.vs_program.user_data[0] = static_cast<u32>(FetchAt);
        regs.vs_program.user_data[1] = static_cast<u32>(FetchAt >> 32);
        regs.vs_program.user_data[2] = static_cast<u32>(TableAt);
        regs.vs_program.user_data[3] = static_cast<u32>(TableAt >> 32);
        const std::vector<u32> fetch = ReadWords(std::string{PIPELINE_PROGRAMS_DIR} + "/fetch_xyzw.bin");
        ASSERT_FALSE(fetch.empty());
        std::memcpy(reinterpret_cast<void*>(FetchAt), fetch.data(), fetch.size() * 4);
        const auto sharp = GcnRun::TypedBuffer(VerticesAt, sizeof(Vec4),
                                               static_cast<u32>(vertices.size()),
                                               AmdGpu::DataFormat::Format32_32_32_32,
                                               AmdGpu::NumberFormat::Float);
        std::memcpy(reinterpret_cast<void*>(TableAt), sharp.data(), sizeof(sharp));
        std::memcpy(reinterpret_cast<void*>(VerticesAt), vertices.data(),
                    vertices.size() * sizeof(Vec4));
        vertex_count = static_cast<u32>(vertices.size());
    }

    // Refreshes the key (compiling the stages) and builds the pipeline from the selection.
    std::unique_ptr<GraphicsPipeline> Build(GraphicsPipeline::SerializationSupport& sdata,
                                            bool preloading = false) {
        if (!preloading) {
            EXPECT_TRUE(cache->RefreshGraphicsKey(Sel()));
        }
        return BuildFrom(Sel().graphics_key, Sel().infos, sdata, preloading);
    }
    std::unique_ptr<GraphicsPipeline> BuildFrom(
        const GraphicsPipelineKey& key, std::span<const Shader::Info* const, 6> infos,
        GraphicsPipeline::SerializationSupport& sdata, bool preloading = false) {
        return std::make_unique<GraphicsPipeline>(
            *instance, ProcessScheduler(*instance), cache->GetDescriptorHeap(), cache->GetProfile(),
            key, vk::PipelineCache{}, infos, Sel().runtime_infos, Sel().fetch_shader, Sel().modules,
            sdata, preloading);
    }

    // Rectangle lists come in window positions: the viewport transform is the identity over a
    // viewport as large as the profile's.
    DrawResult Draw(const GraphicsPipeline& pipeline, float depth_clear = 1.0f,
                    bool window = false) {
        DrawSetup setup;
        if (window) {
            const Shader::Profile& profile = cache->GetProfile();
            setup.viewport_transform = {0.0f, 0.0f, 1.0f, 1.0f};
            setup.window_viewport = vk::Extent2D{2 * std::min(profile.max_viewport_width / 2, 8192u),
                                                 2 * std::min(profile.max_viewport_height / 2, 8192u)};
        }
        setup.width = Size;
        setup.height = Size;
        setup.vertex_count = vertex_count;
        setup.depth_clear = depth_clear;
        return DrawGraphics(*instance, ProcessScheduler(*instance), pipeline, setup);
    }

    std::vector<vk::ShaderStageFlagBits> Stages(std::initializer_list<vk::ShaderStageFlagBits> list) {
        return list;
    }

    GuestProgram vertex_program;
    GuestProgram pixel_program;
    u32 vertex_count = 0;
};

Vec4 At(Point p) {
    return {p.x, p.y, 0.5f, 1.0f};
}

// The same point as a window position of the 16 x 16 target.
Vec4 WindowAt(Point p) {
    return {(p.x + 1.0f) * (Size / 2.0f), (p.y + 1.0f) * (Size / 2.0f), 0.5f, 1.0f};
}

using Stage = vk::ShaderStageFlagBits;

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
        const auto pipeline = Build(sdata);
        ASSERT_TRUE(captured.has_value());
        EXPECT_EQ(captured->stages, Stages({Stage::eVertex, Stage::eTessellationControl,
                                            Stage::eTessellationEvaluation, Stage::eFragment}));
        EXPECT_EQ(captured->topology, vk::PrimitiveTopology::ePatchList);
        EXPECT_EQ(captured->patch_control_points, 3u);
        EXPECT_FALSE(sdata.tcs.empty());
        EXPECT_FALSE(sdata.tes.empty());
        EXPECT_TRUE(sdata.fragment.empty());
        ExpectPicture(Texels(Draw(*pipeline, 1.0f, true).colors.at(0)), {rect},
                      "rotation " + std::to_string(order[0]), true);
    }
}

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

} // namespace
} // namespace Vulkan::Testing
