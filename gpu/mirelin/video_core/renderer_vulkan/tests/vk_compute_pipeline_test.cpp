// Compute pipelines on the software device with validation on: the descriptor set layout
// derived from a shader's resources, the choice of push descriptors, what BindResources records,
// the subgroup-size requirement, and what a failed creation does.
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "empty_compute_shader.h"
#include "gpu_fixture.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/resource.h"
#include "shim/elf_info.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_descriptor_heap.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan::Testing {
namespace vk_compute_pipeline_test {
namespace {

// Builds compute pipelines from hand-made shader resource lists and checks the layout, the
// recorded commands and the failure paths. MakeInfo describes the resources, Build turns them into
// a pipeline on the shared device, and BindResources is then fed writes that match the bindings.
// To see or refuse driver calls, tests swap entries of the global Vulkan-Hpp dispatcher for
// functions that count and forward, capture, or return an error. That table is shared by the whole
// process, so a replaced entry has to be put back before other code relies on it.
constexpr std::array<vk::DescriptorPoolSize, 5> PoolSizes{{
    {vk::DescriptorType::eUniformBuffer, 512},
    {vk::DescriptorType::eStorageBuffer, 8192},
    {vk::DescriptorType::eSampledImage, 8192},
    {vk::DescriptorType::eStorageImage, 1024},
    {vk::DescriptorType::eSampler, 1024},
}};

// An image resource whose T# comes from immediates: a 2D image with levels base to last.
Shader::ImageResource Image(bool written, Shader::MipStorageFallbackMode mode, u32 base_level,
                            u32 last_level, u32 declared = 0) {
    AmdGpu::Image sharp{};
    sharp.type.Assign(AmdGpu::ImageType::Color2D);
    sharp.base_level.Assign(base_level);
    sharp.last_level.Assign(last_level);
    Shader::ImageResource image{};
    // The immediates receive the raw bits of the descriptor, so they are copied as bytes and not
    // converted field by field.
    std::memcpy(image.sharp_fetch.immediates.data(), &sharp, sizeof(sharp));
    image.is_written = written;
    image.mip_fallback_mode = mode;
    // 0 means that no count is declared. In DynamicIndex mode the number of bindings then comes
    // from the level range, so levels 0 to 3 give 4.
    image.declared_binding_count = declared;
    return image;
}

// The part of a layout binding that the tests compare. The defaulted equality lets whole vectors
// be compared in one expectation.
struct Binding {
    u32 binding;
    vk::DescriptorType type;
    u32 count;
    friend bool operator==(const Binding&, const Binding&) = default;
};

std::vector<Binding> Simplify(const DescriptorBindings& bindings) {
    std::vector<Binding> out;
    for (const vk::DescriptorSetLayoutBinding& b : bindings) {
        // The stage is checked here because the simplified form drops it.
        EXPECT_EQ(b.stageFlags, vk::ShaderStageFlagBits::eCompute) << b.binding;
        out.push_back({b.binding, b.descriptorType, b.descriptorCount});
    }
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Binding. Without it a mismatch would print as raw bytes.
void PrintTo(const Binding& b, std::ostream* os) {
    *os << "{" << b.binding << ", " << vk::to_string(b.type) << ", " << b.count << "}";
}

class ComputePipelineTest : public GpuSuite {
protected:
    // This hides the static function of the same name in the base class, so the base has to be
    // called explicitly.
    static void SetUpTestSuite() {
        GpuSuite::SetUpTestSuite();
        // ElfInfo is one instance for the process. It is filled by hand before the first pipeline
        // of the suite is built.
        auto& elf = Common::ElfInfo::Instance();
        elf.game_serial = "CUSA00000";
        elf.initialized = true;
    }

    // A compute Info with `buffers` buffer resources and nothing else.
    std::unique_ptr<Shader::Info> MakeInfo(u64 hash, u32 buffers = 0) {
        // The hash shows up again in the debug name of the pipeline: 0x1234 becomes
        // cs_0x0000000000001234.
        auto info = std::make_unique<Shader::Info>(
            Shader::HwStage::Compute, Shader::SwStage::Compute,
            Shader::ShaderParams{user_data, EmptyComputeShader, hash});
        for (u32 i = 0; i < buffers; ++i) {
            info->buffers.push_back(Shader::BufferResource{});
        }
        return info;
    }

    // The pipeline keeps a pointer to the Info, which GetStage hands back, so the caller has to
    // keep the Info alive for as long as the pipeline is used. The shader module is the same for
    // every pipeline, so differences in layout come from the Info alone. The preloading flag
    // decides what a refused creation does: true throws, false stops the process.
    std::unique_ptr<ComputePipeline> Build(const Shader::Info& info, bool preloading = false) {
        ComputePipeline::SerializationSupport sdata{};
        return std::make_unique<ComputePipeline>(*instance, scheduler, heap, profile,
                                                 vk::PipelineCache{}, ComputePipelineKey{0x42},
                                                 info, *module, sdata, preloading);
    }

    // Members are built in the order they are declared, and the heap takes its semaphore from the
    // scheduler, so the scheduler has to come first.
    Scheduler& scheduler = ProcessScheduler(*instance);
    DescriptorHeap heap{*instance, scheduler.GetWorkSemaphore(), PoolSizes, 1024};
    Shader::Profile profile{};
    std::array<u32, Shader::NumShaderUserData> user_data{};
    vk::UniqueShaderModule module{CompileSPV(EmptyComputeShader, Device()), Device()};
};

TEST_F(ComputePipelineTest, BindingsFollowBuffersImagesAndSamplersWithoutFmasks) {
    using Mode = Shader::MipStorageFallbackMode;
    using Type = vk::DescriptorType;
    // The layout's own example: 2 buffers, one written image with a dynamic-index fallback over
    // 4 levels, one sampler; then the same with an fmask, an image with a declared count (its
    // T# is not consulted), and a level range that gives one binding outside that mode.
    struct Case {
        const char* name;
        u32 buffers;
        std::vector<Shader::ImageResource> images;
        u32 samplers;
        u32 fmasks;
        std::vector<Binding> expected;
    };
    // A binding number advances by the descriptor count of the one before it. In the example the
    // buffers take 0 and 1, the image starts at 2 and takes four for levels 0 to 3, so the sampler
    // lands on 6. With a declared count of 3 the first image takes 0 to 2 although its levels 2 to
    // 9 would give 8, and the next image starts at 3.
    const std::vector<Case> cases{
        {"example", 2, {Image(true, Mode::DynamicIndex, 0, 3)}, 1, 0,
         {{0, Type::eStorageBuffer, 1}, {1, Type::eStorageBuffer, 1},
          {2, Type::eStorageImage, 4}, {6, Type::eSampler, 1}}},
        {"fmasks take no binding", 1, {Image(false, Mode::None, 0, 3)}, 1, 2,
         {{0, Type::eStorageBuffer, 1}, {1, Type::eSampledImage, 1}, {2, Type::eSampler, 1}}},
        {"declared count wins", 0,
         {Image(false, Mode::DynamicIndex, 2, 9, 3), Image(true, Mode::DynamicIndex, 2, 5)}, 0, 0,
         {{0, Type::eSampledImage, 3}, {3, Type::eStorageImage, 4}}},
        {"constant index is one binding", 0, {Image(true, Mode::ConstantIndex, 0, 7)}, 2, 0,
         {{0, Type::eStorageImage, 1}, {1, Type::eSampler, 1}, {2, Type::eSampler, 1}}},
    };
    for (const Case& c : cases) {
        // Declared before the pipeline, so it is destroyed after it and the stored stage pointer
        // never dangles.
        auto info = MakeInfo(0x1234, c.buffers);
        for (const Shader::ImageResource& image : c.images) {
            info->images.push_back(image);
        }
        for (u32 i = 0; i < c.samplers; ++i) {
            info->samplers.push_back(Shader::SamplerResource{});
        }
        for (u32 i = 0; i < c.fmasks; ++i) {
            info->fmasks.push_back(Shader::FMaskResource{});
        }
        EXPECT_EQ(Simplify(ComputePipelineBindings(*info)), c.expected) << c.name;
        // The device takes the layout, and the pipeline names its one stage.
        const auto pipeline = Build(*info);
        EXPECT_TRUE(pipeline->Handle()) << c.name;
        EXPECT_TRUE(pipeline->IsCompute());
        // Compares addresses: the pipeline has to hand back this very Info, not a copy.
        EXPECT_EQ(pipeline->GetStage(Shader::SwStage::Compute), info.get());
        EXPECT_EQ(pipeline->GetStage(Shader::SwStage::Vertex), nullptr);
        EXPECT_EQ(pipeline->GetDebugString(), "cs_0x0000000000001234");
    }
}

TEST_F(ComputePipelineTest, PushDescriptorsOnlyBelowTheDeviceLimit) {
    const u32 limit = instance->MaxPushDescriptors();
    // With a limit of at least 2, the smaller of the two pipelines below still has a buffer to
    // bind.
    ASSERT_GE(limit, 2u);
    // The buffer list has a fixed capacity, and the larger pipeline needs room for limit entries.
    ASSERT_LE(limit, Shader::BufferResourceList::capacity);
    for (const u32 buffers : {limit - 1, limit}) {
        const auto info = MakeInfo(0x1, buffers);
        // The comparison is strict: with a limit of 32, 31 buffers would use push descriptors and
        // 32 would already go to the heap.
        EXPECT_EQ(Build(*info)->UsesPushDescriptors(), buffers < limit) << buffers;
    }
}

// Counters behind the dispatcher's recording entries.
struct Recorded {
    int push_constants = 0;
    int push_descriptors = 0;
    int bind_sets = 0;
    // Size and stages are those of the latest push, while the counters add up over the test.
    u32 pushed_size = 0;
    vk::ShaderStageFlags pushed_stages{};
};
// Global because the replacements are plain C functions and have no object to keep state in.
Recorded recorded;
PFN_vkCmdPushConstants real_push_constants = nullptr;
PFN_vkCmdPushDescriptorSetKHR real_push_descriptors = nullptr;
PFN_vkCmdBindDescriptorSets real_bind_sets = nullptr;

// Signature and calling convention have to match the Vulkan entry exactly, since the dispatcher
// calls this through the driver's function pointer type. The call is forwarded, so the command is
// really recorded and validation still sees it.
VKAPI_ATTR void VKAPI_CALL CountPushConstants(VkCommandBuffer cmd, VkPipelineLayout layout,
                                              VkShaderStageFlags stages, u32 offset, u32 size,
                                              const void* values) {
    ++recorded.push_constants;
    recorded.pushed_size = size;
    recorded.pushed_stages = vk::ShaderStageFlags{stages};
    real_push_constants(cmd, layout, stages, offset, size, values);
}
VKAPI_ATTR void VKAPI_CALL CountPushDescriptors(VkCommandBuffer cmd, VkPipelineBindPoint point,
                                                VkPipelineLayout layout, u32 set, u32 count,
                                                const VkWriteDescriptorSet* writes) {
    ++recorded.push_descriptors;
    real_push_descriptors(cmd, point, layout, set, count, writes);
}
VKAPI_ATTR void VKAPI_CALL CountBindSets(VkCommandBuffer cmd, VkPipelineBindPoint point,
                                         VkPipelineLayout layout, u32 first, u32 count,
                                         const VkDescriptorSet* sets, u32 dynamic_count,
                                         const u32* dynamic_offsets) {
    ++recorded.bind_sets;
    real_bind_sets(cmd, point, layout, first, count, sets, dynamic_count, dynamic_offsets);
}

class BindResourcesTest : public ComputePipelineTest {
protected:
    void SetUp() override {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        // The real entries are saved before any is replaced. In the other order the counters would
        // save their own addresses and call themselves without end.
        real_push_constants = d.vkCmdPushConstants;
        real_push_descriptors = d.vkCmdPushDescriptorSetKHR;
        real_bind_sets = d.vkCmdBindDescriptorSets;
        d.vkCmdPushConstants = &CountPushConstants;
        d.vkCmdPushDescriptorSetKHR = &CountPushDescriptors;
        d.vkCmdBindDescriptorSets = &CountBindSets;
        // Counts from an earlier test would otherwise carry over.
        recorded = {};
    }
    void TearDown() override {
        // Finishes the scheduler's work before the buffer and the heap, which recorded commands
        // refer to, are destroyed along with the fixture.
        scheduler.Finish();
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        d.vkCmdPushConstants = real_push_constants;
        d.vkCmdPushDescriptorSetKHR = real_push_descriptors;
        d.vkCmdBindDescriptorSets = real_bind_sets;
    }

    // One write per buffer binding of the pipeline's stage, all over `buffer`.
    DescriptorWrites Writes(u32 count) {
        // Sized in full before any address is taken, so the pointers stored in the writes stay
        // valid. The next call overwrites the same entries, so a list returned earlier should not
        // be kept.
        infos.assign(count, vk::DescriptorBufferInfo{buffer.buffer, 0, 256});
        DescriptorWrites writes;
        for (u32 i = 0; i < count; ++i) {
            // dstSet is left null, which lets the tests see whether BindResources filled it in.
            writes.push_back({
                .dstBinding = i,
                .descriptorCount = 1,
                .descriptorType = vk::DescriptorType::eStorageBuffer,
                .pBufferInfo = &infos[i],
            });
        }
        return writes;
    }

    HostBuffer buffer{Allocator(), 256, vk::BufferUsageFlagBits::eStorageBuffer};
    std::vector<vk::DescriptorBufferInfo> infos;
};

TEST_F(BindResourcesTest, AnEmptyWriteListRecordsOnlyThePushConstants) {
    const auto info = MakeInfo(0x2, 2);
    const auto pipeline = Build(*info);
    // The baseline is taken after the pipeline is built, so the later comparison covers
    // BindResources alone.
    const u32 batches = heap.AllocationCalls();
    // Needs a name because BindResources takes the list as modifiable: for heap pipelines it
    // writes the set into the entries.
    DescriptorWrites none;
    pipeline->BindResources(none, Shader::PushData{});
    EXPECT_EQ(recorded.push_constants, 1);
    EXPECT_EQ(recorded.pushed_size, sizeof(Shader::PushData));
    EXPECT_EQ(recorded.pushed_stages, vk::ShaderStageFlagBits::eCompute);
    EXPECT_EQ(recorded.push_descriptors, 0);
    EXPECT_EQ(recorded.bind_sets, 0);
    EXPECT_EQ(heap.AllocationCalls(), batches);
}

TEST_F(BindResourcesTest, PushDescriptorPipelinesNeverTouchTheHeap) {
    const auto info = MakeInfo(0x3, 2);
    const auto pipeline = Build(*info);
    // Two buffers take this path only if the device limit is above 2, so the assumption is checked
    // before anything is counted.
    ASSERT_TRUE(pipeline->UsesPushDescriptors());
    const u32 batches = heap.AllocationCalls();
    for (int call = 0; call < 3; ++call) {
        DescriptorWrites writes = Writes(2);
        pipeline->BindResources(writes, Shader::PushData{});
        // Vulkan ignores dstSet for push descriptors, so there is no set to fill in.
        EXPECT_FALSE(writes[0].dstSet); // left alone
    }
    EXPECT_EQ(recorded.push_constants, 3);
    EXPECT_EQ(recorded.push_descriptors, 3);
    EXPECT_EQ(recorded.bind_sets, 0);
    EXPECT_EQ(heap.AllocationCalls(), batches);
}

TEST_F(BindResourcesTest, HeapPipelinesTakeANewSetPerCall) {
    const u32 limit = instance->MaxPushDescriptors();
    // Exactly the limit is the smallest number of buffers that makes a pipeline use the heap.
    const auto info = MakeInfo(0x4, limit);
    const auto pipeline = Build(*info);
    ASSERT_FALSE(pipeline->UsesPushDescriptors());
    std::vector<vk::DescriptorSet> sets;
    for (int call = 0; call < 3; ++call) {
        DescriptorWrites writes = Writes(limit);
        pipeline->BindResources(writes, Shader::PushData{});
        for (const vk::WriteDescriptorSet& write : writes) {
            // The writes of one call have to land in one set, since a single set is bound for all
            // of them.
            EXPECT_EQ(write.dstSet, writes[0].dstSet);
        }
        ASSERT_TRUE(writes[0].dstSet);
        // Earlier sets are already bound in recorded commands. Updating one of them again could
        // change or invalidate those commands, so no set may come back within the test.
        for (const vk::DescriptorSet earlier : sets) {
            EXPECT_NE(writes[0].dstSet, earlier);
        }
        sets.push_back(writes[0].dstSet);
    }
    EXPECT_EQ(recorded.push_constants, 3);
    EXPECT_EQ(recorded.push_descriptors, 0);
    EXPECT_EQ(recorded.bind_sets, 3);
}

// The create info the driver was handed last, captured on its way through.
vk::PipelineShaderStageCreateInfo captured_stage{};
// Just the pointer value is kept, for a null check. What it points to may be gone once the
// creation call returns.
const void* captured_stage_next = nullptr;
PFN_vkCreateComputePipelines real_create = nullptr;
VKAPI_ATTR VkResult VKAPI_CALL CaptureCreate(VkDevice device, VkPipelineCache cache, u32 count,
                                             const VkComputePipelineCreateInfo* infos,
                                             const VkAllocationCallbacks* allocator,
                                             VkPipeline* pipelines) {
    // Looking at the first entry is enough, as one pipeline is built while this hook is in place.
    captured_stage = infos[0].stage;
    captured_stage_next = infos[0].stage.pNext;
    return real_create(device, cache, count, infos, allocator, pipelines);
}

TEST_F(ComputePipelineTest, NoSubgroupSizeIsRequiredBelowWave64) {
    // The software device's largest subgroup is narrower than a guest wave.
    ASSERT_FALSE(instance->IsSubgroupSize64Supported());
    real_create = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateComputePipelines;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateComputePipelines = &CaptureCreate;
    // A non-null marker that is never dereferenced. The later null check can then pass only if
    // CaptureCreate ran and overwrote it.
    captured_stage_next = reinterpret_cast<const void*>(1);
    const auto info = MakeInfo(0x5, 1);
    const auto pipeline = Build(*info);
    // Put back right after the one creation of interest, so later pipelines go straight to the
    // driver.
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateComputePipelines = real_create;
    EXPECT_EQ(captured_stage_next, nullptr);
    EXPECT_EQ(captured_stage.stage, vk::ShaderStageFlagBits::eCompute);
    EXPECT_EQ(std::string{captured_stage.pName}, "main");
    EXPECT_EQ(captured_stage.module, *module);
}

VKAPI_ATTR VkResult VKAPI_CALL RefuseSetLayout(VkDevice, const VkDescriptorSetLayoutCreateInfo*,
                                               const VkAllocationCallbacks*,
                                               VkDescriptorSetLayout*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}
VKAPI_ATTR VkResult VKAPI_CALL RefusePipelineLayout(VkDevice, const VkPipelineLayoutCreateInfo*,
                                                    const VkAllocationCallbacks*,
                                                    VkPipelineLayout*) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}
// Nulls the handle as well as returning the error, because Vulkan sets the handle of a pipeline
// that failed to be created to null.
VKAPI_ATTR VkResult VKAPI_CALL RefusePipeline(VkDevice, VkPipelineCache, u32,
                                              const VkComputePipelineCreateInfo*,
                                              const VkAllocationCallbacks*, VkPipeline* out) {
    *out = VK_NULL_HANDLE;
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

// Each refused creation step: which entry refuses, and the message naming it.
struct Refusal {
    const char* message;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*install)();
};
// Vulkan forces this order: a pipeline layout needs its set layouts, and a pipeline needs its
// layout. With one entry refused the earlier steps still succeed, so the message shows which step
// failed.
const std::array<Refusal, 3> Refusals{{
    {"Failed to create compute descriptor set layout: ErrorOutOfHostMemory",
     [] { VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorSetLayout = &RefuseSetLayout; }},
    {"Failed to create compute pipeline layout: ErrorOutOfDeviceMemory",
     [] { VULKAN_HPP_DEFAULT_DISPATCHER.vkCreatePipelineLayout = &RefusePipelineLayout; }},
    {"Failed to create compute pipeline: ErrorOutOfHostMemory",
     [] { VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateComputePipelines = &RefusePipeline; }},
}};

TEST_F(ComputePipelineTest, ARefusedRebuildFromTheCacheFilesThrows) {
    const auto info = MakeInfo(0x6, 1);
    for (const Refusal& refusal : Refusals) {
        // Copies the whole table, so one assignment restores it whichever entry the refusal
        // replaced.
        const auto saved = VULKAN_HPP_DEFAULT_DISPATCHER;
        refusal.install();
        // Stays empty if nothing is thrown, and the comparison below then fails.
        std::string message;
        try {
            Build(*info, true);
        } catch (const std::runtime_error& error) {
            message = error.what();
        }
        // Restored before the next round, so that a single step refuses at a time.
        VULKAN_HPP_DEFAULT_DISPATCHER = saved;
        EXPECT_EQ(message, refusal.message);
    }
    // The device is fine afterwards.
    EXPECT_TRUE(Build(*info, true)->Handle());
}

// Without the validation watch: the death test captures standard error itself.
class ComputePipelineStop : public ComputePipelineTest {
protected:
    ComputePipelineStop() {
        // Done in the constructor, ahead of the test body, because GoogleTest allows one capture
        // of standard error at a time.
        watch.Finish();
    }
};

TEST_F(ComputePipelineStop, AFreshCreationThatIsRefusedStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto info = MakeInfo(0x7, 1);
    for (const Refusal& refusal : Refusals) {
        // The refusal is installed inside the death statement, so it changes the dispatcher of the
        // child process alone. The parent needs no restore, and each round starts from the real
        // entries. The expected text is matched as a regular expression.
        EXPECT_DEATH(
            {
                refusal.install();
                Build(*info, false);
            },
            std::string{"Assertion Failed!\n"} + refusal.message);
    }
}

} // namespace
} // namespace vk_compute_pipeline_test
} // namespace Vulkan::Testing
