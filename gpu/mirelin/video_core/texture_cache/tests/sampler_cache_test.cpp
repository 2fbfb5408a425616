// The sampler cache: keys, border colours read from a guest table, and eviction that waits for
// the GPU. Real guest memory, the software device with validation and synchronisation
// validation on; a compute program samples through the cached samplers.
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "sample_points.h"
#include "texture_cache_fixture.h"
#include "video_core/amdgpu/registers.h"

namespace VideoCore {
namespace sampler_cache_test {
namespace {

using namespace Testing;
using Texel = std::array<float, 4>;

// Exercises the sampler cache by asking for samplers built from guest descriptors and comparing
// handles, counters and texels read back from a compute dispatch. A border colour reaches the
// cache through an index in the descriptor and a table base, both made by the helpers below. For
// GPU work the order is fixed: Texture() leaves an image in the shader read layout,
// RecordSampling() records a dispatch, the scheduler submits it and waits, and Results() copies
// the output. The eviction test puts a gate between submission and completion to see that release
// lags behind removal.
AmdGpu::Sampler BorderSampler(u32 table_index) {
    AmdGpu::Sampler s = PointSampler(AmdGpu::ClampMode::ClampBorder);
    s.border_color_type = AmdGpu::BorderColor::Custom;
    s.border_color_ptr = table_index;
    return s;
}

// The base is kept in units of 256 bytes, so the low eight bits are lost and a table must start on
// such a boundary: address 0x1000 becomes 0x10.
AmdGpu::BorderColorBuffer TableAt(VAddr address) {
    return {static_cast<u32>(address >> 8)};
}

class SamplerCache : public TextureCacheTest {
protected:
    // Samples the texture through the sampler at each (u, v) point, level 0, in one dispatch
    // submitted as `submit` asks; returns the results once the GPU is done.
    struct Sampling {
        // Owns the objects the recorded dispatch refers to, so it must stay alive until the GPU
        // has finished. The descriptor set has no member of its own because it is freed with the
        // pool.
        vk::UniqueDescriptorSetLayout set_layout;
        vk::UniquePipelineLayout layout;
        vk::UniquePipeline pipeline;
        vk::UniqueDescriptorPool pool;
        std::unique_ptr<Vulkan::Testing::HostBuffer> points;
        std::unique_ptr<Vulkan::Testing::HostBuffer> results;
    };
    // Only records into the scheduler's current command buffer; nothing is submitted or waited for
    // here. The caller submits, with Finish() or through a gate, and must keep the borrowed
    // sampler and view alive until the work is done.
    std::unique_ptr<Sampling> RecordSampling(ImageView& view, vk::Sampler sampler,
                                             const std::vector<Texel>& coords) {
        const vk::Device device = instance->GetDevice();
        auto sampling = std::make_unique<Sampling>();
        const std::array bindings{
            vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eCombinedImageSampler, 1,
                                           vk::ShaderStageFlagBits::eCompute},
            vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageBuffer, 1,
                                           vk::ShaderStageFlagBits::eCompute},
            vk::DescriptorSetLayoutBinding{2, vk::DescriptorType::eStorageBuffer, 1,
                                           vk::ShaderStageFlagBits::eCompute},
        };
        sampling->set_layout = device.createDescriptorSetLayoutUnique(
            {.bindingCount = bindings.size(), .pBindings = bindings.data()}).value;
        sampling->layout = device.createPipelineLayoutUnique(
            {.setLayoutCount = 1, .pSetLayouts = &*sampling->set_layout}).value;
        // codeSize counts bytes, so sizeof works only while sample_points is an array. The module
        // may die with this function, since a pipeline does not need it once created.
        const vk::UniqueShaderModule module = device.createShaderModuleUnique(
            {.codeSize = sizeof(sample_points), .pCode = sample_points}).value;
        sampling->pipeline =
            device.createComputePipelineUnique(
                      {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                     .module = *module,
                                     .pName = "main"},
                           .layout = *sampling->layout})
                .value;
        const std::array sizes{vk::DescriptorPoolSize{vk::DescriptorType::eCombinedImageSampler, 1},
                               vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 2}};
        sampling->pool = device.createDescriptorPoolUnique(
            {.maxSets = 1, .poolSizeCount = sizes.size(), .pPoolSizes = sizes.data()}).value;
        const vk::DescriptorSet set =
            device.allocateDescriptorSets({.descriptorPool = *sampling->pool,
                                           .descriptorSetCount = 1,
                                           .pSetLayouts = &*sampling->set_layout})
                .value.front();
        // Points and results each take one 16-byte Texel per point, so two points need 32 bytes
        // per buffer. Pass at least one point, as Vulkan forbids empty buffers.
        const vk::DeviceSize bytes = coords.size() * sizeof(Texel);
        const auto usage = vk::BufferUsageFlagBits::eStorageBuffer;
        sampling->points =
            std::make_unique<Vulkan::Testing::HostBuffer>(*instance->GetAllocator(), bytes, usage);
        sampling->results =
            std::make_unique<Vulkan::Testing::HostBuffer>(*instance->GetAllocator(), bytes, usage);
        std::memcpy(sampling->points->data, coords.data(), bytes);
        sampling->points->Flush();
        const vk::DescriptorImageInfo image_info{sampler, view.image_view.get(),
                                                 vk::ImageLayout::eShaderReadOnlyOptimal};
        const vk::DescriptorBufferInfo points_info{sampling->points->buffer, 0, bytes};
        const vk::DescriptorBufferInfo results_info{sampling->results->buffer, 0, bytes};
        const std::array writes{
            vk::WriteDescriptorSet{.dstSet = set, .dstBinding = 0, .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eCombinedImageSampler,
                                   .pImageInfo = &image_info},
            vk::WriteDescriptorSet{.dstSet = set, .dstBinding = 1, .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .pBufferInfo = &points_info},
            vk::WriteDescriptorSet{.dstSet = set, .dstBinding = 2, .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .pBufferInfo = &results_info},
        };
        // The set is written before it is bound, because updating it afterwards would invalidate
        // the command buffer being recorded.
        device.updateDescriptorSets(writes, {});

        // Vulkan does not allow a dispatch inside a rendering scope, so an open one has to end
        // first.
        scheduler->EndRendering();
        const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *sampling->pipeline);
        cmdbuf.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *sampling->layout, 0, set, {});
        cmdbuf.dispatch(static_cast<u32>(coords.size()), 1, 1);
        // Waiting for the GPU does not by itself make shader writes visible to the host; this
        // barrier is needed as well.
        Vulkan::Testing::ComputeToHostBarrier(cmdbuf);
        return sampling;
    }
    // Call this only once the GPU has finished the dispatch, with a count no larger than the
    // number of points recorded.
    static std::vector<Texel> Results(Sampling& sampling, std::size_t count) {
        sampling.results->Invalidate();
        std::vector<Texel> out(count);
        std::memcpy(out.data(), sampling.results->data, count * sizeof(Texel));
        return out;
    }
    // A 4 x 4 RGBA8 texture of zeros, ready to be sampled.
    ImageView& Texture() {
        // Placed well clear of the border table the tests write at kGuestBase + 0x1000, so its
        // colours cannot appear as texels.
        const Descriptor d{.width = 4, .height = 4, .address = kGuestBase + 0x200000};
        ImageDesc desc = Request(d);
        const ImageId id = Find(desc);
        ImageView& view = cache->FindTexture(id, desc, nullptr, true);
        runtime->Transit(&cache->GetImage(id), vk::ImageLayout::eShaderReadOnlyOptimal,
                         vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderSampledRead);
        runtime->FlushBarriers();
        return view;
    }
};

// Handles stand for keys here. An equal request must return the same handle and leave the count at
// one, while a new bias and a new depth flag must each add a sampler, which makes three.
TEST_F(SamplerCache, KeysTellSamplersApart) {
    const AmdGpu::Sampler plain = BorderSampler(0);
    AmdGpu::Sampler opaque = plain;
    opaque.border_color_type = AmdGpu::BorderColor::OpaqueBlack;
    const AmdGpu::BorderColorBuffer none{0};
    const vk::Sampler base = cache->GetSampler(opaque, none, false, 0.0f);
    EXPECT_EQ(cache->GetSampler(opaque, none, false, 0.0f), base);
    EXPECT_EQ(cache->SamplerCount(), 1u);
    EXPECT_NE(cache->GetSampler(opaque, none, false, 0.5f), base);
    EXPECT_NE(cache->GetSampler(opaque, none, true, 0.0f), base);
    EXPECT_EQ(cache->SamplerCount(), 3u);

    if (!instance->IsCustomBorderColorSupported()) {
        return; // table colours only reach samplers with custom border colours
    }
    // Table colours: different colours at different indices or bases make different samplers.
    const VAddr table = kGuestBase + 0x1000;
    const std::array<float, 8> colours{0.25f, 0.5f, 0.75f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f};
    std::memcpy(reinterpret_cast<void*>(table), colours.data(), sizeof(colours));
    const vk::Sampler first = cache->GetSampler(BorderSampler(0), TableAt(table), false, 0.0f);
    const vk::Sampler second = cache->GetSampler(BorderSampler(1), TableAt(table), false, 0.0f);
    // The base moves 256 bytes, past the 32 bytes written above, so index 0 now reads zeros.
    const vk::Sampler shifted =
        cache->GetSampler(BorderSampler(0), TableAt(table + 0x100), false, 0.0f);
    EXPECT_NE(first, second);
    EXPECT_NE(first, shifted);
    // An unmapped table and one outside the guest range read as zeros, as zeros in memory do.
    const vk::Sampler zeros = cache->GetSampler(BorderSampler(0), TableAt(table + 0x100), false,
                                                0.0f);
    // Equal handles show that the key holds the colour that was read and not the table's address:
    // zeros from different bases share one sampler.
    EXPECT_EQ(cache->GetSampler(BorderSampler(0), TableAt(kGuestBase + 0x10000000), false, 0.0f),
              zeros);
    EXPECT_EQ(cache->GetSampler(BorderSampler(0), AmdGpu::BorderColorBuffer{0}, false, 0.0f),
              zeros);
    EXPECT_EQ(cache->GetSampler(BorderSampler(0), AmdGpu::BorderColorBuffer{0xFFFFFFFF}, false,
                                0.0f),
              zeros);
}

TEST_F(SamplerCache, ATableBorderColourIsWhatTheGpuSamplesOutsideTheTexture) {
    ASSERT_TRUE(instance->IsCustomBorderColorSupported());
    const VAddr table = kGuestBase + 0x1000;
    const Texel border{0.25f, 0.5f, 0.75f, 1.0f};
    // An entry is four floats, so index 3 starts 48 bytes into the table.
    std::memcpy(reinterpret_cast<void*>(table + 3 * 16), border.data(), sizeof(border));
    const vk::Sampler sampler = cache->GetSampler(BorderSampler(3), TableAt(table), false, 0.0f);
    ImageView& view = Texture();
    // With a width of 4, u = -0.5 lies two texels left of the image and takes the border, while
    // (0.375, 0.625) is the centre of texel (1, 2) and reads zeros.
    const std::vector<Texel> coords{{-0.5f, 0.5f, 0, 0}, {0.375f, 0.625f, 0, 0}};
    const auto sampling = RecordSampling(view, sampler, coords);
    scheduler->Finish();
    const std::vector<Texel> out = Results(*sampling, coords.size());
    EXPECT_EQ(out[0], border);
    EXPECT_EQ(out[1], (Texel{0, 0, 0, 0}));
}

TEST_F(SamplerCache, AnEvictedSamplerLivesUntilTheGpuIsDoneWithIt) {
    const GcBudgets budgets = cache->SamplerBudgets();
    ASSERT_LE(budgets.trigger, 100'000u) << "too many samplers to reach the trigger";
    // The oldest sampler is the one the gated work uses.
    AmdGpu::Sampler used = BorderSampler(0);
    used.border_color_type = AmdGpu::BorderColor::OpaqueBlack;
    const vk::Sampler oldest = cache->GetSampler(used, {0}, false, 0.0f);
    // Starts at 1 because the oldest sampler already has bias 0. Within the bound asserted above
    // each i / 1024 is exact in a float, so no two keys coincide.
    for (u32 i = 1; i < budgets.trigger; ++i) {
        std::ignore = cache->GetSampler(used, {0}, false, static_cast<float>(i) / 1024.0f);
    }
    ASSERT_EQ(cache->SamplerCount(), budgets.trigger);

    ImageView& view = Texture();
    const auto sampling = RecordSampling(view, oldest, {{0.5f, 0.5f, 0, 0}});
    Vulkan::Testing::HostGate gate{instance->GetDevice()};
    gate.Submit(*scheduler, 1);

    // Below pressure: 10 samplers unused since tick 0 go (cut 0 in the first collections).
    cache->RunGarbageCollector();
    EXPECT_EQ(cache->SamplerCount(), budgets.trigger - 10);
    scheduler->Flush();
    // Gives deferred releases a chance to run; with the gate still closed, none of the ten may.
    scheduler->PopPendingOperations();
    EXPECT_EQ(cache->SamplersReleased(), 0u) << "the GPU has not passed the gated work";

    // Has to come before Finish(), which would otherwise wait for work that cannot start.
    gate.Open(1);
    scheduler->Finish();
    scheduler->PopPendingOperations();
    EXPECT_EQ(cache->SamplersReleased(), 10u);
    // The point lies inside the texture, so alpha is 0, where the opaque black border would give
    // 1.
    EXPECT_EQ(Results(*sampling, 1)[0], (Texel{0, 0, 0, 0}));
}

} // namespace
} // namespace sampler_cache_test
} // namespace VideoCore
