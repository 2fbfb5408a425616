// The replacement of Vardenne's temporal resolve by an upscaler plug-in, and the temporal probe,
// on a rasterizer as the other rasterizer tests build it, with validation on. A guest draw makes
// the scene's 4-sample R16G16B16A16 colour and D32 depth targets (and reports them as the scene's
// targets); a pass of the test's own then fills them sample by sample. A stand-in for the game's
// resolve (a GCN compute program with the resolve's hash, walked by the command processor) binds
// them with an A2B10G10R10 velocity image, a 1 x 1 R32 exposure image and the output it writes.
// The conforming fixture plug-in sits beside this program as vardenne_dlss.so and
// vardenne_fsr4.so; each CTest entry selects one upscaler (VARDENNE_UPSCALER), as the choice is
// made once per process.

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "compute_commands.h"
#include "draw_fixture.h"
#include "fixture_state.h"
#include "guest_descriptor.h"
#include "resolve_standin_words.h"
#include "shader_recompiler/resource.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/renderer_vulkan/vk_temporal_probe.h"
#include "video_core/renderer_vulkan/vk_upscale_provider.h"
#include "video_core/renderer_vulkan/vk_vardenne_resolve.h"
#include "video_core/texture_cache/texture_cache.h"

#include "SCENE_FILL_FRAG.h"
#include "TEST_FS_TRI_VERT.h"

namespace Vulkan::Testing {
namespace {

using VideoCore::ImageId;
using VideoCore::Testing::Descriptor;
using VideoCore::Testing::MakeImage;

constexpr u32 Size = 64; // the scene's width and height
constexpr u32 Pixels = Size * Size;
constexpr VAddr ResolveAt = GuestBase + 0x4000;
constexpr VAddr ProbedResolveAt = GuestBase + 0x5000;
constexpr VAddr TableAt = GuestBase + 0x8000;
constexpr VAddr SceneAt = GuestBase + 0x200000;
constexpr VAddr DepthAt = GuestBase + 0x280000;
constexpr VAddr VelocityAt = GuestBase + 0x300000;
constexpr VAddr ExposureAt = GuestBase + 0x320000;
constexpr VAddr OutputAt = GuestBase + 0x340000;
constexpr VAddr OtherVelocityAt = GuestBase + 0x380000;
constexpr VAddr OtherColorAt = GuestBase + 0x400000;
constexpr VAddr OtherOutputAt = GuestBase + 0x480000;
constexpr VAddr TallExposureAt = GuestBase + 0x500000;
constexpr VAddr ResolveCommandsAt = GuestBase + 0x900000;

// The stand-in's table: the four T#s, then constants at dwords 32 to 49. The loads of the table
// follow the 16 words of user data in the flat user data, so table dword k is flat word 16 + k.
constexpr u32 TableWords = 50;
constexpr u32 FirstConstant = 32;
constexpr u32 Log2ExposureDword = 60 - 16;
constexpr u32 ExposureFlagDword = 61 - 16;
constexpr u32 VelocityScaleDword = 63 - 16;

// ---- The scene and its references ----

// Colour of sample `s` of pixel (px, py), as scene_fill.frag writes it.
std::array<float, 4> SceneColor(int px, int py, int s, int shift, int kind) {
    const int x = px - shift + 1024;
    const int y = py;
    if (kind == 0) {
        return {static_cast<float>((x * 5 + y * 3 + s * 7) % 17) / 4.0f,
                static_cast<float>((x + 2 * y + 3 * s) % 9) / 8.0f - 0.25f,
                static_cast<float>((3 * x + y + s) % 5) * 0.75f, 1.0f};
    }
    return {static_cast<float>((x * 3 + y) % 11) / 8.0f + static_cast<float>(s) * 0.125f,
            static_cast<float>((x + y * 2) % 7) / 8.0f,
            static_cast<float>((x * 5 + y * 3) % 13) / 16.0f, 1.0f};
}

float SceneDepth(int px, int py, int s) {
    const int x = px + 1024;
    return (static_cast<float>((x * 3 + py * 5 + s * 11) % 64) + 0.5f) / 64.0f;
}

// A2B10G10R10: red in bits 0-9, green in 10-19, the two signs in 30-31.
u32 VelocityWord(u32 r, u32 g, u32 signs) {
    return r | (g << 10) | (signs << 30);
}

// The velocity of the resolve tests: magnitudes and signs that vary over the picture.
u32 PatternVelocity(u32 x, u32 y) {
    return VelocityWord((x * 37 + y * 11) % 1024, (x * 13 + y * 29) % 1024, (x + y) % 4);
}

float Unorm10(u32 word, u32 shift) {
    return static_cast<float>((word >> shift) & 0x3FF) / 1023.0f;
}

// The signed motion a velocity word stands for, in units of the image's channels.
std::array<float, 2> Motion(u32 word) {
    const u32 signs = word >> 30;
    const float r = Unorm10(word, 0);
    const float g = Unorm10(word, 10);
    return {(signs & 1) != 0 ? r : -r, (signs & 2) != 0 ? g : -g};
}

float HalfToFloat(u16 half) {
    const u32 sign = (half >> 15) & 1;
    const u32 exponent = (half >> 10) & 0x1F;
    const u32 mantissa = half & 0x3FF;
    float value;
    if (exponent == 0) {
        value = std::ldexp(static_cast<float>(mantissa), -24);
    } else if (exponent == 31) {
        value = mantissa != 0 ? NAN : INFINITY;
    } else {
        value = std::ldexp(static_cast<float>(mantissa | 0x400), static_cast<int>(exponent) - 25);
    }
    return sign != 0 ? -value : value;
}

// Whether a half-precision result matches a reference computed in single precision.
bool NearHalf(float got, float want) {
    return std::fabs(got - want) <= std::max(std::fabs(want) * 2e-3f, 1e-4f);
}

using Texel = std::array<float, 4>;

// The plug-in's colour input: the luma-weighted mean of a pixel's samples.
Texel WeightedColor(u32 x, u32 y, float log2_exposure) {
    const float exposure = std::exp2(log2_exposure);
    std::array<float, 3> sum{};
    float weights = 0.0f;
    for (int s = 0; s < 4; ++s) {
        const Texel c = SceneColor(static_cast<int>(x), static_cast<int>(y), s, 0, 0);
        std::array<float, 3> p{};
        for (u32 i = 0; i < 3; ++i) {
            p[i] = std::max(c[i], 0.0f);
        }
        const float w = 1.0f / (1.0f + exposure * (p[0] * 0.299f + p[1] * 0.587f + p[2] * 0.114f));
        for (u32 i = 0; i < 3; ++i) {
            sum[i] += p[i] * w;
        }
        weights += w;
    }
    const float divisor = std::max(weights, 0.00001f);
    return {sum[0] / divisor, sum[1] / divisor, sum[2] / divisor, 1.0f};
}

// ---- The fixture plug-in ----

std::string ProgramFolder() {
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
    const std::string program{buffer, static_cast<std::size_t>(std::max<ssize_t>(length, 0))};
    return program.substr(0, program.rfind('/'));
}

// The record of the fixture loaded as the requested provider; null when none is loaded.
FixtureState* LoadedFixture(const char* upscaler) {
    const std::string path = ProgramFolder() + "/vardenne_" + upscaler + ".so";
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        return nullptr;
    }
    const auto state =
        reinterpret_cast<FixtureStateFunction>(dlsym(handle, "vardenne_fixture_state"));
    dlclose(handle); // the registry keeps it loaded
    return state != nullptr ? state() : nullptr;
}

// What every call of the plug-in saw.
struct PluginCall {
    std::string entry;
    bool lock_held = false; // the submission lock could not be taken while it ran
    bool on_pipe = false;   // called on the draw pipe's recording thread
    u64 completed = 0;
    u32 reset_history = 0;
    float frame_ms = 0.0f;
};
std::mutex calls_mutex;
std::vector<PluginCall> plugin_calls;

void RecordCall(const char* entry, const VardenneUpscaleFrame* frame) {
    const bool free = std::async(std::launch::async, [] {
                          std::unique_lock lock{Scheduler::SubmitMutex(), std::try_to_lock};
                          return lock.owns_lock();
                      }).get();
    PluginCall call{.entry = entry, .lock_held = !free, .on_pipe = DrawPipe::OnStageB()};
    if (frame != nullptr) {
        call.completed = frame->gpu_frames_completed;
        call.reset_history = frame->reset_history;
        call.frame_ms = frame->frame_time_ms;
    }
    const std::scoped_lock lock{calls_mutex};
    plugin_calls.push_back(call);
}

std::vector<PluginCall> TakeCalls() {
    const std::scoped_lock lock{calls_mutex};
    return std::exchange(plugin_calls, {});
}

std::size_t Count(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// The upscaler this process was started for ("off" when none).
std::string Requested() {
    const char* value = std::getenv("VARDENNE_UPSCALER");
    return value != nullptr && value[0] != '\0' ? value : "off";
}

// The entry runs with the draw pipe (VARDENNE_DRAW_PIPE=1).
bool PipeRequested() {
    const char* value = std::getenv("VARDENNE_DRAW_PIPE");
    return value != nullptr && value[0] == '1';
}

// ---- The scene pass of the test ----

struct ScenePass {
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
};

ScenePass MakeScenePass(vk::Device device) {
    ScenePass pass;
    const vk::PushConstantRange push{
        .stageFlags = vk::ShaderStageFlagBits::eFragment, .offset = 0, .size = 8};
    pass.layout = device.createPipelineLayoutUnique({.pushConstantRangeCount = 1,
                                                     .pPushConstantRanges = &push})
                      .value;
    const vk::UniqueShaderModule vertex{CompileSPV(TEST_FS_TRI_VERT, device), device};
    const vk::UniqueShaderModule fragment{CompileSPV(SCENE_FILL_FRAG, device), device};
    const std::array<vk::PipelineShaderStageCreateInfo, 2> stages{{
        {.stage = vk::ShaderStageFlagBits::eVertex, .module = *vertex, .pName = "main"},
        {.stage = vk::ShaderStageFlagBits::eFragment, .module = *fragment, .pName = "main"},
    }};
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo assembly{
        .topology = vk::PrimitiveTopology::eTriangleList};
    const vk::Viewport viewport{0.0f, 0.0f, Size, Size, 0.0f, 1.0f};
    const vk::Rect2D scissor{{0, 0}, {Size, Size}};
    const vk::PipelineViewportStateCreateInfo viewports{
        .viewportCount = 1, .pViewports = &viewport, .scissorCount = 1, .pScissors = &scissor};
    const vk::PipelineRasterizationStateCreateInfo raster{.cullMode = vk::CullModeFlagBits::eNone,
                                                          .lineWidth = 1.0f};
    const vk::PipelineMultisampleStateCreateInfo multisample{
        .rasterizationSamples = vk::SampleCountFlagBits::e4,
        .sampleShadingEnable = VK_TRUE,
        .minSampleShading = 1.0f};
    const vk::PipelineDepthStencilStateCreateInfo depth{
        .depthTestEnable = VK_TRUE,
        .depthWriteEnable = VK_TRUE,
        .depthCompareOp = vk::CompareOp::eAlways};
    const vk::PipelineColorBlendAttachmentState attachment{
        .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                          vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA};
    const vk::PipelineColorBlendStateCreateInfo blend{.attachmentCount = 1,
                                                      .pAttachments = &attachment};
    const vk::Format color_format = vk::Format::eR16G16B16A16Sfloat;
    const vk::PipelineRenderingCreateInfo rendering{
        .colorAttachmentCount = 1,
        .pColorAttachmentFormats = &color_format,
        .depthAttachmentFormat = vk::Format::eD32Sfloat};
    pass.pipeline = device
                        .createGraphicsPipelineUnique(
                            {}, {.pNext = &rendering,
                                 .stageCount = static_cast<u32>(stages.size()),
                                 .pStages = stages.data(),
                                 .pVertexInputState = &vertex_input,
                                 .pInputAssemblyState = &assembly,
                                 .pViewportState = &viewports,
                                 .pRasterizationState = &raster,
                                 .pMultisampleState = &multisample,
                                 .pDepthStencilState = &depth,
                                 .pColorBlendState = &blend,
                                 .layout = *pass.layout})
                        .value;
    return pass;
}

// ---- The fixture ----

// The resolve's constants in the stand-in's table.
struct Constants {
    float log2_exposure = 0.0f;
    u32 exposure_flag = 0; // the bits of a float: not 0.0 takes the exposure image
    float velocity_scale = 1.0f;
};

class TemporalResolveFixture : public RasterizerDrawFixture {
protected:
    static void SetUpTestSuite() {
        static const bool loaded = [] {
            setenv("VARDENNE_CONFIG", "absent-settings.ini", 1);
            Ps4Settings::Load();
            return true;
        }();
        (void)loaded;
        RasterizerDrawFixture::SetUpTestSuite();
        testing::internal::CaptureStdout();
        DetectUpscaleProviders(*instance);
        std::fputs(testing::internal::GetCapturedStdout().c_str(), stdout);
        plugin = Requested() != "off" ? LoadedFixture(Requested().c_str()) : nullptr;
        if (plugin != nullptr) {
            plugin->hook = &RecordCall;
        }
        if (!scene_pass) {
            scene_pass = new ScenePass(MakeScenePass(instance->GetDevice()));
        }
    }

    void SetUp() override {
        RasterizerDrawFixture::SetUp();
        const std::vector<u32> code{std::begin(resolve_standin_words),
                                    std::end(resolve_standin_words)};
        PlaceComputeProgram({code, TemporalResolveShader}, ResolveAt);
        PlaceComputeProgram({code, ProbedTemporalResolveShader}, ProbedResolveAt);
        std::vector<u32> velocity(Pixels);
        for (u32 y = 0; y < Size; ++y) {
            for (u32 x = 0; x < Size; ++x) {
                velocity[y * Size + x] = PatternVelocity(x, y);
            }
        }
        WriteVelocity(velocity);
        WriteExposure(0.0f);
        if (plugin != nullptr) {
            plugin->mode = FIXTURE_COPY_COLOR;
            creates = plugin->create_calls;
            dispatches = plugin->dispatch_calls;
            destroys = plugin->destroy_calls;
        }
        TakeCalls();
        // On the software device the texture cache collects at the end of every submission,
        // and its first collection also takes what was made before it: the scene's images come
        // after an empty submission.
        SubmitFrom(CommandsAt, {AmdGpu::PM4Type3Header{AmdGpu::PM4ItOpcode::Nop, 0}.raw, 0});
        testing::internal::CaptureStdout();
    }

    void TearDown() override {
        TakeOutput();
        testing::internal::GetCapturedStdout();
        RasterizerDrawFixture::TearDown();
    }

    // A new rasterizer (and so new states) over fresh guest memory, as for the next test.
    void Restart() {
        std::fputs(testing::internal::GetCapturedStdout().c_str(), stdout);
        StopRasterizer();
        SetUp();
    }

    // Standard output since the last call (also shown).
    std::string TakeOutput() {
        const std::string text = testing::internal::GetCapturedStdout();
        std::fputs(text.c_str(), stdout);
        testing::internal::CaptureStdout();
        return text;
    }

    static void Write(VAddr address, const void* data, std::size_t size) {
        VideoCore::Test::OnFaultingThread(
            [&] { std::memcpy(reinterpret_cast<void*>(address), data, size); });
    }
    static void WriteVelocity(const std::vector<u32>& words, VAddr at = VelocityAt) {
        Write(at, words.data(), words.size() * 4);
    }
    static void WriteExposure(float value) {
        std::array<float, 64> row{};
        row[0] = value;
        Write(ExposureAt, row.data(), sizeof(row));
    }

    // A guest draw into the scene's targets with depth test and writes on and the function
    // `func`: the rasterizer reports its targets as the scene's.
    void DrawScene(AmdGpu::CompareFunc func) {
        CommandWriter w;
        WriteDrawState(w, {0.25f, 0.5f, 0.75f, 1.0f});
        AmdGpu::Regs& r = w.R();
        auto& cb = r.color_buffers[0];
        cb.base_address = static_cast<u32>(SceneAt >> 8);
        cb.pitch.tile_max = Size / 8 - 1;
        cb.slice.tile_max = Pixels / 64 - 1;
        cb.info.format = AmdGpu::DataFormat::Format16_16_16_16;
        cb.info.number_type = static_cast<u32>(AmdGpu::NumberFormat::Float);
        cb.attrib.num_samples_log2 = 2;
        cb.attrib.num_fragments_log2 = 2;
        w.Context(cb);
        auto& db = r.depth_buffer;
        db.z_info.format = AmdGpu::DepthBuffer::ZFormat::Z32Float;
        db.z_info.num_samples = 2;
        db.z_read_base = db.z_write_base = static_cast<u32>(DepthAt >> 8);
        db.depth_size.pitch_tile_max = Size / 8 - 1;
        db.depth_size.height_tile_max = Size / 8 - 1;
        db.depth_slice.tile_max = Pixels / 64 - 1;
        w.Context(db.z_info);
        w.Context(db.z_read_base);
        w.Context(db.z_write_base);
        w.Context(db.depth_size);
        w.Context(db.depth_slice);
        w.Context(r.depth_view);
        r.depth_control.depth_enable = 1;
        r.depth_control.depth_write_enable = 1;
        r.depth_control.depth_func = func;
        w.Context(r.depth_control);
        w.DrawAuto(3);
        Submit(w.words);
        scene_color = rasterizer->ColorTargets()[0].id;
        scene_depth = rasterizer->DepthTarget().id;
        ASSERT_TRUE(scene_color);
        ASSERT_TRUE(scene_depth);
    }

    // Fills the scene's targets sample by sample (scene_fill.frag) and waits for the GPU.
    void FillScene(int shift, int kind) {
        VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
        VideoCore::Image& color = cache.GetImage(scene_color);
        VideoCore::Image& depth = cache.GetImage(scene_depth);
        ASSERT_EQ(color.info.num_samples, 4u);
        ASSERT_EQ(depth.info.num_samples, 4u);
        // Used by this pass: images unused for 16 submissions may be collected.
        cache.TouchImage(color);
        cache.TouchImage(depth);
        scheduler->EndRendering();
        runtime->Transit(&color, vk::ImageLayout::eColorAttachmentOptimal,
                         vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                         vk::AccessFlagBits2::eColorAttachmentWrite);
        runtime->Transit(&depth, vk::ImageLayout::eDepthAttachmentOptimal,
                         vk::PipelineStageFlagBits2::eEarlyFragmentTests |
                             vk::PipelineStageFlagBits2::eLateFragmentTests,
                         vk::AccessFlagBits2::eDepthStencilAttachmentWrite);
        runtime->FlushBarriers();
        const vk::Device device = instance->GetDevice();
        const vk::UniqueImageView color_view =
            device
                .createImageViewUnique({.image = color.GetImage(),
                                        .viewType = vk::ImageViewType::e2D,
                                        .format = vk::Format::eR16G16B16A16Sfloat,
                                        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0,
                                                             1, 0, 1}})
                .value;
        const vk::UniqueImageView depth_view =
            device
                .createImageViewUnique({.image = depth.GetImage(),
                                        .viewType = vk::ImageViewType::e2D,
                                        .format = vk::Format::eD32Sfloat,
                                        .subresourceRange = {vk::ImageAspectFlagBits::eDepth, 0,
                                                             1, 0, 1}})
                .value;
        const std::array<int, 2> push{shift, kind};
        scheduler->Record([&](vk::CommandBuffer cmdbuf) {
            const vk::RenderingAttachmentInfo color_attachment{
                .imageView = *color_view,
                .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
                .loadOp = vk::AttachmentLoadOp::eDontCare,
                .storeOp = vk::AttachmentStoreOp::eStore};
            const vk::RenderingAttachmentInfo depth_attachment{
                .imageView = *depth_view,
                .imageLayout = vk::ImageLayout::eDepthAttachmentOptimal,
                .loadOp = vk::AttachmentLoadOp::eDontCare,
                .storeOp = vk::AttachmentStoreOp::eStore};
            cmdbuf.beginRendering({.renderArea = {{0, 0}, {Size, Size}},
                                   .layerCount = 1,
                                   .colorAttachmentCount = 1,
                                   .pColorAttachments = &color_attachment,
                                   .pDepthAttachment = &depth_attachment});
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, *scene_pass->pipeline);
            cmdbuf.pushConstants(*scene_pass->layout, vk::ShaderStageFlagBits::eFragment, 0,
                                 sizeof(push), push.data());
            cmdbuf.draw(3, 1, 0, 0);
            cmdbuf.endRendering();
        });
        scheduler->Finish();
    }

    // One guest submission: the stand-in resolve with shader hash `hash`, dispatched
    // `count` times over the scene with the table's constants.
    void Resolve(u64 hash, const Constants& constants = {}, u32 count = 1) {
        std::array<u32, TableWords> table{};
        const auto put = [&](u32 dword, const AmdGpu::Image& sharp) {
            std::memcpy(&table[dword], &sharp, sizeof(sharp));
        };
        put(0, MakeImage({.format = AmdGpu::DataFormat::Format16_16_16_16,
                          .number = AmdGpu::NumberFormat::Float,
                          .type = AmdGpu::ImageType::Color2DMsaa,
                          .width = Size,
                          .height = Size,
                          .last_level = 2,
                          .address = SceneAt}));
        put(8, MakeImage({.format = AmdGpu::DataFormat::Format2_10_10_10,
                          .number = AmdGpu::NumberFormat::Unorm,
                          .width = Size,
                          .height = Size,
                          .address = VelocityAt}));
        put(16, MakeImage({.format = AmdGpu::DataFormat::Format32,
                           .number = AmdGpu::NumberFormat::Float,
                           .address = ExposureAt}));
        put(24, MakeImage({.format = AmdGpu::DataFormat::Format16_16_16_16,
                           .number = AmdGpu::NumberFormat::Float,
                           .width = Size,
                           .height = Size,
                           .address = OutputAt}));
        for (u32 dword = FirstConstant; dword < TableWords; ++dword) {
            table[dword] = 0x5A000000u + dword;
        }
        table[Log2ExposureDword] = std::bit_cast<u32>(constants.log2_exposure);
        table[ExposureFlagDword] = constants.exposure_flag;
        table[VelocityScaleDword] = std::bit_cast<u32>(constants.velocity_scale);
        u32 check = 0;
        for (u32 dword = FirstConstant; dword < TableWords; ++dword) {
            check ^= table[dword];
        }
        Write(TableAt, table.data(), sizeof(table));

        GcnRun::ComputeProgram program{};
        program.hash = hash;
        program.num_user_data = 3;
        program.user_data[0] = static_cast<u32>(TableAt);
        program.user_data[1] = static_cast<u32>(TableAt >> 32);
        program.user_data[2] = check;
        program.tgid_enable = {true, true, false};
        program.workgroup_size = {64, 1, 1};
        std::vector<u32> dcb =
            ComputeProgramCommands(program, hash == TemporalResolveShader ? ResolveAt
                                                                           : ProbedResolveAt);
        for (u32 i = 0; i < count; ++i) {
            AppendDispatch(dcb, {Size / 8, Size / 8, 1});
        }
        SubmitFrom(ResolveCommandsAt, dcb);
        const std::scoped_lock submitted{Scheduler::SubmitMutex()};
    }

    ImageId FindAt(VAddr address) {
        return rasterizer->GetTextureCache().FindImageFromRange(address, 1, false);
    }

    // A single-sampled image of the texture cache for a guest descriptor.
    ImageId MakeTexture(const Descriptor& d) {
        VideoCore::TextureCache::ImageDesc desc{MakeImage(d), Shader::ImageResource{}};
        return rasterizer->GetTextureCache().FindImage(desc);
    }

    // The game's output image as the resolve left it (or the replacement over it).
    std::vector<Texel> ReadOutput() {
        const ImageId id = FindAt(OutputAt);
        EXPECT_TRUE(id);
        if (!id) {
            return {};
        }
        VideoCore::Image& image = rasterizer->GetTextureCache().GetImage(id);
        HostBuffer host{Allocator(), Pixels * 8};
        runtime->Transit(&image, vk::ImageLayout::eTransferSrcOptimal,
                         vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferRead);
        runtime->FlushBarriers();
        const vk::Image handle = image.GetImage();
        const vk::Buffer buffer = host.buffer;
        scheduler->Record([=](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyImageToBuffer(handle, vk::ImageLayout::eTransferSrcOptimal, buffer,
                                     vk::BufferImageCopy{
                                         .imageSubresource = {vk::ImageAspectFlagBits::eColor,
                                                              0, 0, 1},
                                         .imageExtent = {Size, Size, 1},
                                     });
            WritesToHostBarrier(cmdbuf);
        });
        scheduler->Finish();
        host.Invalidate();
        std::vector<Texel> texels(Pixels);
        for (u32 i = 0; i < Pixels; ++i) {
            for (u32 c = 0; c < 4; ++c) {
                u16 half;
                std::memcpy(&half, host.data + i * 8 + c * 2, 2);
                texels[i][c] = HalfToFloat(half);
            }
        }
        return texels;
    }

    // Compares the picture with `want` (texel by texel, every channel).
    template <typename Want>
    static void ExpectPicture(const std::vector<Texel>& got, Want&& want, const char* what) {
        ASSERT_EQ(got.size(), Pixels);
        u32 wrong = 0;
        for (u32 y = 0; y < Size; ++y) {
            for (u32 x = 0; x < Size; ++x) {
                const Texel expected = want(x, y);
                const Texel& texel = got[y * Size + x];
                for (u32 c = 0; c < 4; ++c) {
                    if (!NearHalf(texel[c], expected[c]) && ++wrong <= 4) {
                        ADD_FAILURE() << what << ": pixel " << x << ", " << y << " channel " << c
                                      << ": " << texel[c] << ", expected " << expected[c];
                    }
                }
            }
        }
        EXPECT_EQ(wrong, 0u) << what;
    }

    // What the game's resolve writes: sample 0 of the scene colour.
    static Texel GameResult(u32 x, u32 y) {
        return SceneColor(static_cast<int>(x), static_cast<int>(y), 0, 0, 0);
    }

    inline static FixtureState* plugin = nullptr;
    inline static ScenePass* scene_pass = nullptr;
    ImageId scene_color{};
    ImageId scene_depth{};
    u32 creates = 0;
    u32 dispatches = 0;
    u32 destroys = 0;
};

// ---- With an upscaler selected (the fixture as vardenne_dlss.so or vardenne_fsr4.so) ----

class TemporalResolve : public TemporalResolveFixture {};

TEST_F(TemporalResolve, ThePluginGetsTheSceneConvertedAndItsResultReplacesTheGames) {
    ASSERT_NE(plugin, nullptr) << "the fixture is not loaded as vardenne_" << Requested();
    DrawScene(AmdGpu::CompareFunc::Less);
    FillScene(0, 0);
    struct Case {
        const char* name;
        u32 mode;
        Constants constants;
        float exposure_texel;
        u64 hash;
    };
    const std::array<Case, 5> cases{{
        {"colour, exposure from the constant", FIXTURE_COPY_COLOR,
         {.log2_exposure = 1.5f, .exposure_flag = 0, .velocity_scale = 2.0f}, 7.0f,
         TemporalResolveShader},
        {"colour, exposure from the image", FIXTURE_COPY_COLOR,
         {.log2_exposure = 7.0f, .exposure_flag = std::bit_cast<u32>(1.0f)}, -2.0f,
         ProbedTemporalResolveShader},
        {"colour, a NaN flag takes the image", FIXTURE_COPY_COLOR,
         {.log2_exposure = -3.0f, .exposure_flag = 0x7FC00000u}, 3.0f, TemporalResolveShader},
        {"motion", FIXTURE_BLIT_MOTION, {.velocity_scale = 8.0f}, 0.0f, TemporalResolveShader},
        {"depth", FIXTURE_BLIT_DEPTH, {.velocity_scale = 8.0f}, 0.0f, TemporalResolveShader},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plugin->mode = c.mode;
        WriteExposure(c.exposure_texel);
        Resolve(c.hash, c.constants);
        const std::vector<Texel> picture = ReadOutput();
        switch (c.mode) {
        case FIXTURE_COPY_COLOR: {
            const float e = c.constants.exposure_flag != 0 ? c.exposure_texel
                                                           : c.constants.log2_exposure;
            ExpectPicture(picture, [&](u32 x, u32 y) { return WeightedColor(x, y, e); }, c.name);
            break;
        }
        case FIXTURE_BLIT_MOTION:
            ExpectPicture(
                picture,
                [&](u32 x, u32 y) {
                    const auto m = Motion(PatternVelocity(x, y));
                    const float scale = c.constants.velocity_scale;
                    return Texel{m[0] * scale, m[1] * scale, 0.0f, 1.0f};
                },
                c.name);
            break;
        default:
            ExpectPicture(
                picture,
                [](u32 x, u32 y) {
                    return Texel{SceneDepth(static_cast<int>(x), static_cast<int>(y), 0), 0.0f,
                                 0.0f, 1.0f};
                },
                c.name);
            break;
        }
    }
    const std::string out = TakeOutput();
    EXPECT_EQ(Count(out, "Upscaler: Fixture Upscaler 1.0.0 replaces Vardenne's temporal resolve "
                         "at 64x64 (native, depth inverted 0)\n"),
              1u)
        << out;
    EXPECT_EQ(Count(out, "Upscaler: " + Requested() +
                             " reconstructed 1 frames (64x64, 4 samples, velocity scale 2)\n"),
              1u)
        << out;
    EXPECT_EQ(Count(out, "reconstructed"), 1u) << out;
    EXPECT_EQ(Count(out, "Temporal probe"), 0u) << out; // VARDENNE_TEMPORAL_PROBE=yes is off
    EXPECT_EQ(plugin->create_calls, creates + 1);
    EXPECT_EQ(plugin->dispatch_calls, dispatches + cases.size());
    EXPECT_EQ(plugin->config.flags, u32{VARDENNE_UPSCALE_HDR | VARDENNE_UPSCALE_DEPTH_INFINITE});
    EXPECT_EQ(plugin->config.output_width, Size);
    EXPECT_EQ(plugin->config.max_render_height, Size);
    const VardenneUpscaleFrame& frame = plugin->frame;
    EXPECT_EQ(frame.render_width, Size);
    EXPECT_EQ(frame.color.format, VK_FORMAT_R16G16B16A16_SFLOAT);
    EXPECT_EQ(frame.motion.format, VK_FORMAT_R16G16_SFLOAT);
    EXPECT_EQ(frame.depth.format, VK_FORMAT_R32_SFLOAT);
    EXPECT_EQ(frame.output.layout, VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(frame.color.layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(frame.motion_scale_x, 1.0f);
    EXPECT_EQ(frame.camera_far, 1000.0f);
    // With the pipe the dispatch is replayed, and the plug-in called, on the recording thread.
    ASSERT_EQ(rasterizer->HasDrawPipe(), PipeRequested());
    for (const PluginCall& call : TakeCalls()) {
        EXPECT_TRUE(call.lock_held) << call.entry << " ran without the submission lock";
        if (call.entry == "dispatch") {
            EXPECT_EQ(call.on_pipe, PipeRequested());
        }
    }
}

// Depth reaches the plug-in inverted only for "fsr4" and reversed depth; the context's flag
// follows the scene for every provider.
TEST_F(TemporalResolve, DepthIsInvertedOnlyForFsr4WithReversedDepth) {
    ASSERT_NE(plugin, nullptr);
    plugin->mode = FIXTURE_BLIT_DEPTH;
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "reversed" : "forward");
        DrawScene(reversed ? AmdGpu::CompareFunc::GreaterEqual : AmdGpu::CompareFunc::Less);
        FillScene(0, 0);
        Resolve(TemporalResolveShader);
        const bool invert = reversed && Requested() == "fsr4";
        ExpectPicture(
            ReadOutput(),
            [&](u32 x, u32 y) {
                const float d = SceneDepth(static_cast<int>(x), static_cast<int>(y), 0);
                return Texel{invert ? 1.0f - d : d, 0.0f, 0.0f, 1.0f};
            },
            "depth");
        EXPECT_EQ(plugin->config.flags & VARDENNE_UPSCALE_DEPTH_INVERTED,
                  reversed ? u32{VARDENNE_UPSCALE_DEPTH_INVERTED} : 0u);
    }
}

// The first frame, the first after a resize and the first after a gap of more than 250 ms
// restart the history. A change of the depth direction (a draw with GreaterEqual) makes a new
// context with reversed depth; a draw with Equal does not change it.
TEST_F(TemporalResolve, HistoryRestartsAfterResizeAndGapsAndDepthDirectionRemakesTheContext) {
    ASSERT_NE(plugin, nullptr);
    DrawScene(AmdGpu::CompareFunc::Less);
    FillScene(0, 0);
    Resolve(TemporalResolveShader);
    Resolve(TemporalResolveShader);
    std::this_thread::sleep_for(std::chrono::milliseconds{300});
    Resolve(TemporalResolveShader);
    EXPECT_EQ(plugin->config.flags, 5u);
    DrawScene(AmdGpu::CompareFunc::GreaterEqual);
    Resolve(TemporalResolveShader);
    EXPECT_EQ(plugin->config.flags, 7u);
    DrawScene(AmdGpu::CompareFunc::Equal);
    Resolve(TemporalResolveShader);

    std::vector<PluginCall> dispatch_calls;
    std::vector<std::string> entries;
    for (const PluginCall& call : TakeCalls()) {
        entries.push_back(call.entry);
        if (call.entry == "dispatch") {
            dispatch_calls.push_back(call);
        }
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"create", "dispatch", "dispatch", "dispatch",
                                                 "destroy", "create", "dispatch", "dispatch"}));
    ASSERT_EQ(dispatch_calls.size(), 5u);
    // Frames 1 (the first), 3 (after the pause) and 4 (the new context) restart the history.
    // Frames 2 and 5 come a moment after the one before: they restart it only when a slow
    // machine took more than 250 ms, and then they say 33.3 ms.
    for (const u32 frame : {0u, 2u}) {
        EXPECT_EQ(dispatch_calls[frame].reset_history, 1u) << "frame " << frame + 1;
        EXPECT_EQ(dispatch_calls[frame].frame_ms, 33.3f) << "frame " << frame + 1;
    }
    EXPECT_EQ(dispatch_calls[3].reset_history, 1u);
    for (const u32 frame : {1u, 4u}) {
        const PluginCall& call = dispatch_calls[frame];
        EXPECT_GT(call.frame_ms, 0.0f);
        EXPECT_EQ(call.reset_history, call.frame_ms == 33.3f ? 1u : 0u) << "frame " << frame + 1;
    }
    const std::string out = TakeOutput();
    EXPECT_EQ(Count(out, "(native, depth inverted 0)\n"), 1u) << out;
    EXPECT_EQ(Count(out, "Upscaler: Fixture Upscaler 1.0.0 replaces Vardenne's temporal resolve "
                         "at 64x64 (native, depth inverted 1)\n"),
              1u)
        << out;
}

// The plug-in learns how many of its context's dispatches the GPU has finished: never one still
// recorded or queued, whatever else the GPU has done.
TEST_F(TemporalResolve, FinishedDispatchesNeverRunAheadOfTheGpu) {
    ASSERT_NE(plugin, nullptr);
    DrawScene(AmdGpu::CompareFunc::Less);
    FillScene(0, 0);
    Resolve(TemporalResolveShader);
    scheduler->Finish();
    Resolve(TemporalResolveShader);
    scheduler->Finish();
    // Two dispatches in one command buffer: the first is not finished when the second comes.
    Resolve(TemporalResolveShader, {}, 2);
    scheduler->Finish();
    Resolve(TemporalResolveShader);
    // A new context counts from 0.
    DrawScene(AmdGpu::CompareFunc::Greater);
    Resolve(TemporalResolveShader);
    std::vector<u64> completed;
    for (const PluginCall& call : TakeCalls()) {
        EXPECT_TRUE(call.lock_held) << call.entry << " ran without the submission lock";
        if (call.entry == "dispatch") {
            completed.push_back(call.completed);
        }
    }
    EXPECT_EQ(completed, (std::vector<u64>{0, 1, 2, 2, 4, 0}));
}

// Frames the replacement does not recognise keep the game's resolve; their "kept" lines stop
// after eight, and they change nothing else: the next recognised frame is the first.
TEST_F(TemporalResolve, UnrecognisedFramesKeepTheGameResolveWithEightLinesAtMost) {
    ASSERT_NE(plugin, nullptr);
    DrawScene(AmdGpu::CompareFunc::Less);
    FillScene(0, 0);
    Resolve(TemporalResolveShader); // makes the output as the game does; the frame is replaced
    TakeCalls();
    TakeOutput();

    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    const ImageId velocity = FindAt(VelocityAt);
    const ImageId exposure = FindAt(ExposureAt);
    const ImageId output = FindAt(OutputAt);
    ASSERT_TRUE(velocity && exposure && output);
    const ImageId other_velocity = MakeTexture({.format = AmdGpu::DataFormat::Format2_10_10_10,
                                                .number = AmdGpu::NumberFormat::Unorm,
                                                .width = Size / 2,
                                                .height = Size,
                                                .address = OtherVelocityAt});
    const ImageId other_color = MakeTexture({.format = AmdGpu::DataFormat::Format16_16_16_16,
                                             .number = AmdGpu::NumberFormat::Float,
                                             .type = AmdGpu::ImageType::Color2DMsaa,
                                             .width = Size,
                                             .height = Size,
                                             .last_level = 2,
                                             .address = OtherColorAt});
    ASSERT_EQ(cache.GetImage(other_color).info.num_samples, 4u);
    std::vector<u32> flat(66, 0);
    flat[63] = std::bit_cast<u32>(1.0f);
    const auto replace = [&](std::vector<ImageId> images, std::size_t words) {
        // The game's resolve leaves its output in the general layout.
        runtime->Transit(&cache.GetImage(output), vk::ImageLayout::eGeneral,
                         vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite);
        runtime->FlushBarriers();
        ReplaceTemporalResolve(*rasterizer, images, std::span{flat}.first(words));
        scheduler->Finish();
    };
    const u32 before = plugin->dispatch_calls;
    replace({scene_color, velocity, exposure, output}, 65);
    replace({scene_color, exposure, output}, 66);
    replace({other_color, velocity, exposure, output}, 66);
    replace({scene_color, other_velocity, exposure, output}, 66);
    for (u32 i = 0; i < 7; ++i) {
        replace({scene_color, velocity, exposure, output}, 65);
    }
    EXPECT_EQ(plugin->dispatch_calls, before);
    const std::string kept = TakeOutput();
    EXPECT_EQ(Count(kept, "Upscaler: game resolve kept (resolve resources not recognised)\n"), 6u)
        << kept;
    EXPECT_EQ(Count(kept, "Upscaler: game resolve kept (no depth target drawn with the scene "
                          "color)\n"),
              1u)
        << kept;
    EXPECT_EQ(Count(kept, "Upscaler: game resolve kept (resource sizes, samples or usage "
                          "differ)\n"),
              1u)
        << kept;
    EXPECT_EQ(Count(kept, "Upscaler: "), 8u) << kept;

    // The skipped frames changed nothing: the context stays.
    replace({scene_color, velocity, exposure, output}, 66);
    EXPECT_EQ(plugin->dispatch_calls, before + 1);
    const std::vector<PluginCall> calls = TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].entry, "dispatch");
    EXPECT_EQ(Count(TakeOutput(), "Upscaler: "), 0u);

    // Of two single-sample images in the general layout the later is the output, and an R32
    // image one texel wide is the exposure whatever its height.
    const ImageId other_output = MakeTexture({.format = AmdGpu::DataFormat::Format16_16_16_16,
                                              .number = AmdGpu::NumberFormat::Float,
                                              .width = Size,
                                              .height = Size,
                                              .address = OtherOutputAt});
    const ImageId tall_exposure = MakeTexture({.format = AmdGpu::DataFormat::Format32,
                                               .number = AmdGpu::NumberFormat::Float,
                                               .width = 1,
                                               .height = 4,
                                               .address = TallExposureAt});
    runtime->Transit(&cache.GetImage(other_output), vk::ImageLayout::eGeneral,
                     vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderWrite);
    // The output is cleared first, so that only this frame's copy can fill it.
    runtime->Transit(&cache.GetImage(output), vk::ImageLayout::eTransferDstOptimal,
                     vk::PipelineStageFlagBits2::eClear, vk::AccessFlagBits2::eTransferWrite);
    runtime->FlushBarriers();
    const vk::Image output_image = cache.GetImage(output).GetImage();
    scheduler->Record([=](vk::CommandBuffer cmdbuf) {
        cmdbuf.clearColorImage(output_image, vk::ImageLayout::eTransferDstOptimal,
                               vk::ClearColorValue{std::array<float, 4>{}},
                               vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1,
                                                         0, 1});
    });
    replace({scene_color, velocity, other_output, tall_exposure, output}, 66);
    EXPECT_EQ(plugin->dispatch_calls, before + 2);
    EXPECT_EQ(Count(TakeOutput(), "Upscaler: "), 0u);
    ExpectPicture(ReadOutput(), [](u32 x, u32 y) { return WeightedColor(x, y, 0.0f); },
                  "the later output");
}

// A plug-in whose dispatch fails leaves the game's result, and no later frame is replaced.
TEST_F(TemporalResolve, AFailingDispatchLeavesTheGameResult) {
    ASSERT_NE(plugin, nullptr);
    DrawScene(AmdGpu::CompareFunc::Less);
    FillScene(0, 0);
    plugin->mode = FIXTURE_FAIL_DISPATCH;
    Resolve(TemporalResolveShader);
    ExpectPicture(ReadOutput(), GameResult, "the failed frame");
    plugin->mode = FIXTURE_COPY_COLOR;
    Resolve(TemporalResolveShader);
    ExpectPicture(ReadOutput(), GameResult, "the next frame");
    EXPECT_EQ(plugin->dispatch_calls, dispatches + 1);
    const std::string out = TakeOutput();
    EXPECT_EQ(Count(out, "Upscaler: " + Requested() +
                             " failed (fixture: dispatch refused); the game's temporal resolve "
                             "takes over\n"),
              1u)
        << out;
    EXPECT_EQ(Count(out, "reconstructed"), 0u) << out;
}

// ---- Without a provider: off, or an upscaler no provider serves ----

class TemporalResolveKept : public TemporalResolveFixture {};

TEST_F(TemporalResolveKept, TheGameResolveStaysAndNothingIsSaid) {
    DrawScene(AmdGpu::CompareFunc::Less);
    FillScene(0, 0);
    Resolve(TemporalResolveShader);
    Resolve(ProbedTemporalResolveShader);
    ExpectPicture(ReadOutput(), GameResult, "the game's result");
    EXPECT_EQ(Count(TakeOutput(), "Upscaler"), 0u);
    // Off, the scene's draws are not even remembered.
    EXPECT_EQ(static_cast<bool>(rasterizer->ResolveState()), Requested() != "off");
    for (const char* file : {"dlss", "fsr4"}) {
        if (const FixtureState* fixture = LoadedFixture(file)) {
            EXPECT_EQ(fixture->create_calls, 0u) << file;
        }
    }
}

// ---- The temporal probe (VARDENNE_TEMPORAL_PROBE=1, no upscaler) ----

class TemporalProbeRun : public TemporalResolveFixture {
protected:
    // Waits until every readback queued so far has run.
    void WaitReadbacks() {
        scheduler->Finish();
        std::promise<void> done;
        scheduler->DeferPriorityOperation([&done] { done.set_value(); });
        scheduler->Flush();
        done.get_future().wait();
    }

    // One frame of the scene moved by `shift` pixels, resolved by the probed shader.
    void Frame(int shift) {
        FillScene(shift, 1);
        Resolve(ProbedTemporalResolveShader);
    }
};

// The scene moves 3 pixels to the right per frame; a velocity image saying so is read along the
// velocity, or against it when its signs are reversed. The first report comes after 121 frames.
TEST_F(TemporalProbeRun, ReportsWhichReadingOfTheVelocityReprojectsBest) {
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "signs reversed" : "signs as they are");
        if (reversed) {
            Restart();
        }
        // 192 / 1023 * 16 = 3.003 pixels; with sign bit 0 clear the motion points left, to where
        // the pixel was in the previous frame.
        WriteVelocity(std::vector<u32>(Pixels, VelocityWord(192, 0, reversed ? 1 : 0)));
        DrawScene(AmdGpu::CompareFunc::Less);
        for (int frame = 0; frame < 120; ++frame) {
            Frame(3 * frame);
        }
        WaitReadbacks();
        EXPECT_EQ(Count(TakeOutput(), "Temporal probe: 120 frames"), 0u);
        Frame(3 * 120);
        WaitReadbacks();
        const std::string out = TakeOutput();
        const std::string best = reversed ? "best -velocity\n" : "best +velocity\n";
        // Every pixel moves; those with a tap within a pixel of an edge (x below 4 or above 59,
        // y 0 or 63) are not compared: 56 x 62 pixels a frame.
        EXPECT_EQ(Count(out, "Temporal probe: 120 frames, 416640 compared pixels (491520 moving, "
                             "0 saturated); mean |dLuma| no motion "),
                  1u)
            << out;
        EXPECT_EQ(Count(out, best), 1u) << out;
    }
}

// The lines about the inputs: only the first run of a probe says anything.
TEST_F(TemporalProbeRun, OnlyTheFirstRunReportsTheInputs) {
    DrawScene(AmdGpu::CompareFunc::Less);
    FillScene(0, 1);
    Resolve(TemporalResolveShader); // the other resolve shader never runs the probe
    EXPECT_EQ(Count(TakeOutput(), "Temporal probe"), 0u);
    const ImageId velocity = FindAt(VelocityAt);
    ASSERT_TRUE(velocity);
    RunTemporalProbe(*rasterizer, std::vector<ImageId>{velocity, velocity});
    RunTemporalProbe(*rasterizer, std::vector<ImageId>{scene_color, velocity});
    scheduler->Finish();
    EXPECT_EQ(TakeOutput(), "Temporal probe: resolve inputs not identified (2 images bound)\n");

    Restart();
    DrawScene(AmdGpu::CompareFunc::Less);
    FillScene(0, 1);
    Resolve(ProbedTemporalResolveShader);
    RunTemporalProbe(*rasterizer, std::vector<ImageId>{scene_color});
    scheduler->Finish();
    EXPECT_EQ(TakeOutput(), "Temporal probe: scene color 64x64 R16G16B16A16Sfloat x4, velocity "
                            "64x64 A2B10G10R10UnormPack32, scale 16 px\n");
}

// A readback still queued keeps the probe after the rasterizer has let go of it; the probe goes
// with the last readback.
TEST_F(TemporalProbeRun, QueuedReadbacksKeepTheProbe) {
    DrawScene(AmdGpu::CompareFunc::Less);
    FillScene(0, 1);
    Resolve(ProbedTemporalResolveShader);
    const ImageId velocity = FindAt(VelocityAt);
    ASSERT_TRUE(velocity);
    WaitReadbacks();
    HostGate gate{instance->GetDevice()};
    RunTemporalProbe(*rasterizer, std::vector<ImageId>{scene_color, velocity});
    gate.Submit(*scheduler, 1);
    const std::weak_ptr<Vulkan::TemporalProbe> probe = rasterizer->ProbeState();
    rasterizer->ProbeState().reset();
    EXPECT_FALSE(probe.expired());
    gate.Open(1);
    WaitReadbacks();
    EXPECT_TRUE(probe.expired());
}

// One measured frame of a 64 x 64 scene with velocities of every kind (too small to move,
// saturated, moving with taps inside and near the edges), against the same sums on the CPU.
TEST_F(TemporalProbeRun, TheSumsOfAFrameAreTheCpusSums) {
    std::vector<u32> velocity(Pixels);
    u32 seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (u32& word : velocity) {
        const u32 kind = next() % 10;
        const u32 limit = kind < 3 ? 48 : 400; // below 48 / 1023 x 16 pixels nothing moves
        const u32 r = kind == 0 ? 1023 - next() % 4 : next() % limit;
        word = VelocityWord(r, next() % limit, next() % 4);
    }
    WriteVelocity(velocity);
    DrawScene(AmdGpu::CompareFunc::Less);
    Frame(0);
    WaitReadbacks();
    const TemporalProbeTotals first = PendingTotals(rasterizer->ProbeState().get());
    EXPECT_EQ(first.frames, 0u);
    EXPECT_EQ(first.pixels + first.moving + first.saturated, 0u); // nothing to compare yet
    constexpr int Shift = 5;
    Frame(Shift);
    WaitReadbacks();
    const TemporalProbeTotals totals = PendingTotals(rasterizer->ProbeState().get());

    // The previous frame resolved (half precision holds every value exactly), and this one.
    const auto resolved = [](int x, int y, int shift) {
        std::array<float, 3> sum{};
        for (int s = 0; s < 4; ++s) {
            const Texel c = SceneColor(x, y, s, shift, 1);
            for (u32 i = 0; i < 3; ++i) {
                sum[i] += std::max(c[i], 0.0f);
            }
        }
        return std::array<float, 3>{sum[0] / 4.0f, sum[1] / 4.0f, sum[2] / 4.0f};
    };
    const auto luma = [](const std::array<float, 3>& c) {
        float l = 0.0f;
        const std::array<float, 3> w{0.299f, 0.587f, 0.114f};
        for (u32 i = 0; i < 3; ++i) {
            const float p = std::max(c[i], 0.0f);
            l += p / (1.0f + p) * w[i];
        }
        return l;
    };
    // Bilinear filtering of the previous frame at a position in pixels, edges clamped.
    const auto previous = [&](float tx, float ty) {
        const float fx = tx / Size * Size - 0.5f;
        const float fy = ty / Size * Size - 0.5f;
        const int x0 = static_cast<int>(std::floor(fx));
        const int y0 = static_cast<int>(std::floor(fy));
        const float ax = fx - x0;
        const float ay = fy - y0;
        const auto at = [&](int x, int y) {
            return resolved(std::clamp(x, 0, 63), std::clamp(y, 0, 63), 0);
        };
        std::array<float, 3> c{};
        for (u32 i = 0; i < 3; ++i) {
            const float top = at(x0, y0)[i] * (1 - ax) + at(x0 + 1, y0)[i] * ax;
            const float bottom = at(x0, y0 + 1)[i] * (1 - ax) + at(x0 + 1, y0 + 1)[i] * ax;
            c[i] = top * (1 - ay) + bottom * ay;
        }
        return c;
    };
    TemporalProbeTotals want;
    std::array<u64, 3> doubtful{}; // quantisations within reach of the next step
    for (int y = 0; y < static_cast<int>(Size); ++y) {
        for (int x = 0; x < static_cast<int>(Size); ++x) {
            const auto m = Motion(velocity[y * Size + x]);
            const float magnitude = std::max(std::fabs(m[0]), std::fabs(m[1]));
            if (magnitude >= 0.98f) {
                ++want.saturated;
                continue;
            }
            if (magnitude * 16.0f < 0.75f) {
                continue;
            }
            ++want.moving;
            const float cx = x + 0.5f;
            const float cy = y + 0.5f;
            const std::array<std::array<float, 2>, 3> taps{{
                {cx, cy},
                {cx + m[0] * 16.0f, cy + m[1] * 16.0f},
                {cx - m[0] * 16.0f, cy - m[1] * 16.0f},
            }};
            const float current = luma(resolved(x, y, Shift));
            std::array<float, 3> q{};
            bool inside = true;
            for (u32 i = 0; i < 3 && inside; ++i) {
                const auto [tx, ty] = taps[i];
                inside = tx >= 1.0f && ty >= 1.0f && tx <= Size - 1.0f && ty <= Size - 1.0f;
                q[i] = std::fabs(luma(previous(tx, ty)) - current) * 4096.0f + 0.5f;
            }
            if (!inside) {
                continue;
            }
            for (u32 i = 0; i < 3; ++i) {
                want.error[i] += static_cast<u64>(q[i]);
                const float fraction = q[i] - std::floor(q[i]);
                doubtful[i] += fraction < 0.01f || fraction > 0.99f;
            }
            ++want.pixels;
        }
    }
    EXPECT_GT(want.pixels, 1000u);
    EXPECT_GT(want.saturated, 200u);
    EXPECT_LT(want.pixels, want.moving); // some taps come near the edges
    EXPECT_EQ(totals.frames, 1u);
    EXPECT_EQ(totals.pixels, want.pixels);
    EXPECT_EQ(totals.moving, want.moving);
    EXPECT_EQ(totals.saturated, want.saturated);
    for (u32 i = 0; i < 3; ++i) {
        const u64 difference = totals.error[i] > want.error[i] ? totals.error[i] - want.error[i]
                                                               : want.error[i] - totals.error[i];
        EXPECT_LE(difference, doubtful[i]) << "sum " << i << ": " << totals.error[i] << ", CPU "
                                           << want.error[i];
    }
}

} // namespace
} // namespace Vulkan::Testing
