// The harness itself, driven by shaders that glslang compiled, so that a fault of our SPIR-V
// builder cannot hide a fault of the harness.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include "gpu_support/spirv_validate.h"
#include "gpu_support/vulkan_harness.h"

namespace {

using GpuTest::ImageFormat;
using GpuTest::Resource;
using GpuTest::ResourceKind;

std::vector<std::uint32_t> LoadShader(const std::string& name) {
    std::ifstream file{std::string{HARNESS_SHADER_DIR} + "/" + name + ".spv", std::ios::binary | std::ios::ate};
    if (!file) {
        ADD_FAILURE() << "missing shader " << name;
        return {};
    }
    std::vector<std::uint32_t> words(static_cast<std::size_t>(file.tellg()) / 4);
    file.seekg(0);
    file.read(reinterpret_cast<char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
    return words;
}

class Harness : public GpuTest::VulkanTest {};

TEST_F(Harness, RunsOnLavapipe) {
    EXPECT_THAT(GpuTest::Device::Get().DeviceName(), ::testing::HasSubstr("llvmpipe"));
}

// Storage image in and out, a sampled image through a separate sampler, a uniform buffer and a
// push constant reach the shader, and the storage image comes back.
TEST_F(Harness, ComputeReadsAndWritesImagesBuffersAndPushConstants) {
    const std::vector<std::uint32_t> module = LoadShader("image_roundtrip.comp");
    ASSERT_FALSE(module.empty());
    constexpr std::uint32_t w = 8;
    constexpr std::uint32_t h = 4;
    std::vector<std::uint32_t> start(w * h);
    std::vector<std::uint8_t> texture(w * h * 4);
    for (std::uint32_t i = 0; i < w * h; ++i) {
        start[i] = 1000 + i;
        texture[i * 4 + 1] = static_cast<std::uint8_t>(i * 5);  // green channel
    }
    const std::uint32_t add = 7;
    const std::uint32_t mul = 3;
    GpuTest::ComputeJob job;
    job.module = module;
    job.groups = {w / 4, h / 4, 1};
    job.resources = {
        Resource::Image(0, ResourceKind::StorageImage, ImageFormat::R32Uint, w, h, GpuTest::Bytes(start)),
        Resource::Image(1, ResourceKind::SampledImage, ImageFormat::Rgba8Unorm, w, h, GpuTest::Bytes(texture)),
        Resource::MakeSampler(2),
        Resource::Buffer(3, std::vector<std::uint32_t>{add}, ResourceKind::UniformBuffer),
    };
    job.push_constants = GpuTest::Bytes(std::vector<std::uint32_t>{mul});
    const std::vector<Resource> out = GpuTest::RunCompute(job);

    const std::vector<std::uint32_t> result = out[0].As<std::uint32_t>();
    ASSERT_EQ(result.size(), w * h);
    for (std::uint32_t i = 0; i < w * h; ++i) {
        EXPECT_EQ(result[i], start[i] * mul + i * 5 + add) << "texel " << i;
    }
    // Read-only resources come back unchanged.
    EXPECT_EQ(out[1].data, GpuTest::Bytes(texture));
}

// Buffers reached by device address (from a buffer and from the push constants) are read and
// written, and a specialization constant reaches the shader.
TEST_F(Harness, DeviceAddressesAndSpecializationConstants) {
    const std::vector<std::uint32_t> module = LoadShader("device_address.comp");
    ASSERT_FALSE(module.empty());
    GpuTest::ComputeJob job;
    job.module = module;
    Resource memory;
    memory.kind = ResourceKind::AddressBuffer;
    memory.data = GpuTest::Bytes(std::vector<std::uint32_t>{11, 22, 33, 44});
    job.resources = {Resource::ZeroBuffer(0, 16), Resource::ZeroBuffer(1, 12), memory};
    job.push_constants.resize(8);
    job.address_patches = {{2, 0, 0, 0}, {2, 8, 0, 8}, {2, 0, GpuTest::AddressPatch::kPushConstants, 0}};
    job.spec_constants = {{0, 3}};
    const std::vector<Resource> out = GpuTest::RunCompute(job);
    EXPECT_EQ(out[1].As<std::uint32_t>(), (std::vector<std::uint32_t>{33, 99, 22}));
    EXPECT_EQ(out[2].As<std::uint32_t>(), (std::vector<std::uint32_t>{11, 22, 33, 77}));
}

// Runs of one module with different specializations get pipelines of their own, also when
// an earlier run's pipeline is kept for reuse.
TEST_F(Harness, EachSpecializationRunsItsOwnPipeline) {
    const std::vector<std::uint32_t> module = LoadShader("device_address.comp");
    ASSERT_FALSE(module.empty());
    for (const std::uint32_t scale : {3u, 5u, 3u, 1u, 5u}) {
        SCOPED_TRACE(scale);
        GpuTest::ComputeJob job;
        job.module = module;
        Resource memory;
        memory.kind = ResourceKind::AddressBuffer;
        memory.data = GpuTest::Bytes(std::vector<std::uint32_t>{11, 22, 33, 44});
        job.resources = {Resource::ZeroBuffer(0, 16), Resource::ZeroBuffer(1, 12), memory};
        job.push_constants.resize(8);
        job.address_patches = {{2, 0, 0, 0}, {2, 8, 0, 8}, {2, 0, GpuTest::AddressPatch::kPushConstants, 0}};
        if (scale != 1) {
            job.spec_constants = {{0, scale}};  // 1 is the module's own default
        }
        const std::vector<Resource> out = GpuTest::RunCompute(job);
        EXPECT_EQ(out[1].As<std::uint32_t>(), (std::vector<std::uint32_t>{11 * scale, 33 * scale, 22}));
    }
}

TEST(HarnessValidation, RefusesAnAddressPatchPastItsTarget) {
    const std::vector<std::uint32_t> module = LoadShader("device_address.comp");
    GpuTest::ComputeJob job;
    job.module = module;
    Resource memory;
    memory.kind = ResourceKind::AddressBuffer;
    memory.data.resize(16);
    job.resources = {Resource::ZeroBuffer(0, 16), Resource::ZeroBuffer(1, 12), memory};
    job.push_constants.resize(8);
    job.address_patches = {{2, 0, 0, 12}};  // 8 bytes at 12 of a 16-byte buffer
    EXPECT_THROW(GpuTest::RunCompute(job), GpuTest::HarnessError);
}

// Vertex buffers (per vertex and per instance) feed a pipeline with tessellation and geometry
// stages: two triangles cover the left half of the target in the instance's colour.
TEST_F(Harness, RendersThroughEveryStageWithVertexBuffers) {
    const auto vert = LoadShader("stages.vert");
    const auto tesc = LoadShader("stages.tesc");
    const auto tese = LoadShader("stages.tese");
    const auto geom = LoadShader("stages.geom");
    const auto frag = LoadShader("stages.frag");
    ASSERT_FALSE(vert.empty() || tesc.empty() || tese.empty() || geom.empty() || frag.empty());
    const std::vector<float> positions = {-1, -1, 0, -1, -1, 1, 0, -1, 0, 1, -1, 1};
    const std::vector<float> color = {0.0f, 1.0f, 0.2f, 1.0f};
    GpuTest::RenderJob job;
    job.vertex_module = vert;
    job.tess_control_module = tesc;
    job.tess_eval_module = tese;
    job.geometry_module = geom;
    job.fragment_module = frag;
    job.topology = GpuTest::Topology::PatchList;
    job.patch_control_points = 3;
    job.vertex_count = 6;
    job.clear_color = {1.0f, 0.0f, 0.0f, 1.0f};
    job.vertex_buffers = {
        {GpuTest::Bytes(positions), 8, false, {{0, GpuTest::VertexFormat::Rg32Float, 0}}},
        {GpuTest::Bytes(color), 16, true, {{1, GpuTest::VertexFormat::Rgba32Float, 0}}},
    };
    const GpuTest::RenderResult result = GpuTest::Render(job);
    ASSERT_EQ(result.pixels.size(), std::size_t{job.width * job.height * 4});
    for (std::uint32_t y = 0; y < job.height; ++y) {
        for (std::uint32_t x = 0; x < job.width; ++x) {
            const std::byte* p = &result.pixels[(y * job.width + x) * 4];
            const bool left = x < job.width / 2;
            const int expected[4] = {left ? 0 : 255, left ? 255 : 0, left ? 51 : 0, 255};
            for (int c = 0; c < 4; ++c) {
                EXPECT_EQ(static_cast<int>(p[c]), expected[c]) << x << "," << y << " channel " << c;
            }
        }
    }
}

// Colour targets of different formats and a depth target are cleared, written and read back.
TEST_F(Harness, RendersToSeveralColourTargetsAndDepth) {
    const auto vert = LoadShader("fullscreen.vert");
    const auto frag = LoadShader("mrt_depth.frag");
    ASSERT_FALSE(vert.empty() || frag.empty());
    GpuTest::RenderJob job;
    job.vertex_module = vert;
    job.fragment_module = frag;
    job.color_formats = {ImageFormat::Rgba8Unorm, ImageFormat::R32Uint};
    job.depth = true;
    const GpuTest::RenderResult result = GpuTest::Render(job);
    ASSERT_EQ(result.targets.size(), 2u);
    ASSERT_EQ(result.depth.size(), std::size_t{16 * 16});
    std::vector<std::uint32_t> index(16 * 16);
    std::memcpy(index.data(), result.targets[1].data(), index.size() * 4);
    for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 16; ++x) {
            const std::size_t i = y * 16 + x;
            EXPECT_EQ(index[i], x + 16 * y);
            EXPECT_FLOAT_EQ(result.depth[i], (x + 0.5f) / 16.0f);
            EXPECT_EQ(static_cast<int>(result.pixels[i * 4 + 1]), 128);  // 0.5 in unorm8
        }
    }
}

// A fault that only the validation layer sees is reported, so GPU tests fail on it.
// Images that outlive a job keep their texels and stay in their layout: reading one twice gives
// its texels both times, and the validation layer checks every layout the reads assume.
TEST_F(Harness, KeptImagesReadBackInTheirLayout) {
    struct Case {
        ImageFormat format;
        std::uint32_t usage;
        std::uint32_t layout;
    };
    const Case cases[] = {
        {ImageFormat::Rgba16Float, VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
        {ImageFormat::Rg16Float, VK_IMAGE_USAGE_STORAGE_BIT, VK_IMAGE_LAYOUT_GENERAL},
        {ImageFormat::R32Float, VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL},
        {ImageFormat::R32Uint, VK_IMAGE_USAGE_STORAGE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL},
    };
    for (const Case& c : cases) {
        std::vector<std::byte> texels(GpuTest::TexelSize(c.format) * 5 * 3);
        for (std::size_t i = 0; i < texels.size(); ++i) {
            texels[i] = static_cast<std::byte>(i * 7 + 1);
        }
        const auto image = GpuTest::MakeImage(c.format, 5, 3, c.usage, c.layout, texels);
        EXPECT_EQ(image->usage, c.usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
        EXPECT_EQ(GpuTest::ReadImage(*image), texels) << image->format;
        EXPECT_EQ(GpuTest::ReadImage(*image), texels) << image->format;
    }
    const auto zeros = GpuTest::MakeImage(ImageFormat::Rg16Float, 2, 2, VK_IMAGE_USAGE_SAMPLED_BIT,
                                          VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(GpuTest::ReadImage(*zeros), std::vector<std::byte>(16));

    const GpuTest::RawHandles raw = GpuTest::Device::Get().Raw();
    EXPECT_EQ(raw.physical_device, GpuTest::Device::Get().PhysicalDeviceHandle());
    ASSERT_NE(raw.device, nullptr);
    ASSERT_NE(raw.queue, nullptr);
    const auto get_device_proc_addr = reinterpret_cast<PFN_vkGetDeviceProcAddr>(raw.get_device_proc_addr);
    EXPECT_NE(get_device_proc_addr(static_cast<VkDevice>(raw.device), "vkCmdDispatch"), nullptr);
    const auto get_instance_proc_addr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(raw.get_instance_proc_addr);
    EXPECT_NE(get_instance_proc_addr(static_cast<VkInstance>(raw.instance), "vkEnumeratePhysicalDevices"), nullptr);
}

TEST(HarnessValidation, ReportsValidationMessages) {
    GpuTest::Device& device = GpuTest::Device::Get();
    device.TakeMessages();
    const std::vector<std::uint32_t> module = LoadShader("push_beyond_range.comp");
    ASSERT_FALSE(module.empty());
    GpuTest::ComputeJob job;
    job.module = module;
    job.resources = {Resource::ZeroBuffer(0, 4)};
    GpuTest::RunCompute(job);
    const std::vector<std::string> messages = device.TakeMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_THAT(messages[0], ::testing::HasSubstr("Push constant"));
}

TEST(HarnessValidation, RefusesAnInvalidModuleBeforeUsingIt) {
    std::vector<std::uint32_t> module = LoadShader("image_roundtrip.comp");
    ASSERT_GT(module.size(), 5u);
    module[3] = 1;  // id bound below the ids in use
    EXPECT_FALSE(GpuTest::IsValidSpirv(module));
    GpuTest::ComputeJob job;
    job.module = module;
    EXPECT_THROW(GpuTest::RunCompute(job), GpuTest::HarnessError);
}

} // namespace
