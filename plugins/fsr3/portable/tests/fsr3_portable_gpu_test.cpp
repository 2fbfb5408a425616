// The portable layer on the software device (lavapipe) with the validation layer and its
// synchronization checks on: the capability query against the device itself, the life of a
// context, a failure inside the upscaler after its backend context exists, creations on two
// threads, and two frames of a 2x upscale against a CPU reference of the same arithmetic.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include "ffx_vk_portable.h"
#include "fsr3_reference.h"
#include "gpu_support/vulkan_harness.h"

namespace fsr3_portable_gpu_test {
namespace {

using GpuTest::ImageFormat;

// The tests of one context share this fixture; the two-frame comparison further down has its own,
// because it runs once per image-state case.
class PortableGpuTest : public GpuTest::VulkanTest {};

// Builds the device record from the harness's handles. A non-null argument replaces the harness's
// device or its function loader, which is how the failure test puts its own device and counting
// loader in front of the layer.
FfxVkPortableDeviceInfo DeviceInfo(VkDevice device = VK_NULL_HANDLE,
                                   PFN_vkGetDeviceProcAddr get_device_proc_addr = nullptr) {
    const GpuTest::RawHandles raw = GpuTest::Device::Get().Raw();
    FfxVkPortableDeviceInfo info{};
    // The layer checks this size before it uses the record: the tests without a device show 103
    // refused with -2.
    info.structSize = 104;
    info.instance = static_cast<VkInstance>(raw.instance);
    info.physicalDevice = static_cast<VkPhysicalDevice>(raw.physical_device);
    info.device = device ? device : static_cast<VkDevice>(raw.device);
    info.getDeviceProcAddr = get_device_proc_addr ? get_device_proc_addr
                                                  : reinterpret_cast<PFN_vkGetDeviceProcAddr>(raw.get_device_proc_addr);
    info.queue = static_cast<VkQueue>(raw.queue);
    info.queueFamilyIndex = raw.queue_family;
    // A statement by the caller that the device was created with write-without-format storage
    // enabled. With 0 here creation fails with -6, as ContextLifeAndStaleHandles checks.
    info.storageImageWriteWithoutFormat = 1;
    return info;
}

// Fills the record by position: its size, the flags, then the largest render size and the largest
// upscale size. The size of 24 is six 32-bit values.
FfxVkPortableUpscaleCreateInfo CreateInfo(std::uint32_t rw, std::uint32_t rh, std::uint32_t uw, std::uint32_t uh,
                                          std::uint32_t flags = 0) {
    return {24, flags, {rw, rh}, {uw, uh}};
}

VkPhysicalDevice Physical() {
    return static_cast<VkPhysicalDevice>(GpuTest::Device::Get().PhysicalDeviceHandle());
}

// ---------------------------------------------------------------------------------------------

TEST_F(PortableGpuTest, CapabilitiesMatchTheDevice) {
    FfxVkPortableDeviceCapabilities caps{};
    // The size field works in both directions: 200 goes in, and the layer has to put its own 96
    // there, which is the first thing compared below.
    caps.structSize = 200;  // larger records are accepted; the layer writes its 96 bytes
    ASSERT_EQ(ffxVkPortableQueryDeviceCapabilities(Physical(), &caps), 0);

    // What the test reads from the device on its own.
    VkPhysicalDeviceSubgroupProperties subgroup{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
    // The second member of each structure is its pNext pointer, so the single query below fills
    // the whole chain: general properties, then the 1.3 ones, then the subgroup ones. A structure
    // left out of the chain would stay zero and make the comparisons meaningless.
    VkPhysicalDeviceVulkan13Properties props13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES, &subgroup};
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &props13};
    vkGetPhysicalDeviceProperties2(Physical(), &props);
    VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    // The features are chained the same way, from the general structure through the 1.3 one to the
    // 1.2 one.
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES, &f12};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f13};
    vkGetPhysicalDeviceFeatures2(Physical(), &features);
    std::uint32_t family_count = 0;
    // The first call only yields the number of families; the second fills a vector of that length.
    vkGetPhysicalDeviceQueueFamilyProperties(Physical(), &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(Physical(), &family_count, families.data());
    bool compute_queue = false;
    for (const VkQueueFamilyProperties& f : families) {
        // One family with a compute bit and at least one queue is enough, whichever family the
        // harness itself uses.
        compute_queue = compute_queue || (f.queueCount > 0 && (f.queueFlags & VK_QUEUE_COMPUTE_BIT));
    }
    // Short names keep the table readable: S sampled, W storage, A colour attachment, R copy
    // source, D copy destination, M atomic storage.
    constexpr VkFormatFeatureFlags S = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT, W = VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT,
                                   A = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT, R = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT,
                                   D = VK_FORMAT_FEATURE_TRANSFER_DST_BIT,
                                   M = VK_FORMAT_FEATURE_STORAGE_IMAGE_ATOMIC_BIT;
    // A copy of the layer's requirements, kept apart from kRequiredFormats so that a change on
    // only one side can show up as a difference. The needs vary by format: R16_SNORM only has to
    // be sampled and copied into, while R32_UINT also needs atomic storage access.
    const std::pair<VkFormat, VkFormatFeatureFlags> formats[] = {
        {VK_FORMAT_R8_UNORM, S | W | A | R | D},          {VK_FORMAT_R8G8_UNORM, S | W | R | D},
        {VK_FORMAT_R8G8B8A8_UNORM, S | W | R | D},        {VK_FORMAT_R16_SNORM, S | D},
        {VK_FORMAT_R16_SFLOAT, S | W | A | R | D},        {VK_FORMAT_R16G16_SFLOAT, S | W | A | R | D},
        {VK_FORMAT_R16G16B16A16_SFLOAT, S | W | A | R | D}, {VK_FORMAT_R16G16_SINT, S | W | R | D},
        {VK_FORMAT_R32_SFLOAT, S | W | A | R | D},        {VK_FORMAT_R32G32_SFLOAT, S | D},
        {VK_FORMAT_R32G32B32A32_SFLOAT, S | W | R | D},   {VK_FORMAT_R32_UINT, S | W | M | R | D},
    };
    bool required_formats = true;
    for (const auto& [format, wanted] : formats) {
        VkFormatProperties fp;
        vkGetPhysicalDeviceFormatProperties(Physical(), format, &fp);
        // Masking before comparing asks for all wanted bits and ignores extra ones. A plain
        // non-zero test would accept a format that offers just one of them, such as sampling
        // without storage.
        required_formats = required_formats && (fp.optimalTilingFeatures & wanted) == wanted;
    }
    const VkSubgroupFeatureFlags ops = VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_VOTE_BIT |
                                       VK_SUBGROUP_FEATURE_ARITHMETIC_BIT | VK_SUBGROUP_FEATURE_BALLOT_BIT |
                                       VK_SUBGROUP_FEATURE_SHUFFLE_BIT | VK_SUBGROUP_FEATURE_QUAD_BIT;
    // The operations count only if subgroups work in compute shaders too, and all six groups must
    // be present.
    const bool subgroup_ops =
        (subgroup.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) && (subgroup.supportedOperations & ops) == ops;
    // This is the property that says the 8-bit signed dot product is accelerated. It is separate
    // from the feature that allows integer dot products at all, and the int8 rule below needs
    // both.
    const auto& dot = props13.integerDotProduct8BitSignedAccelerated;
    // These are the upscaler's conditions apart from the API version. The layer also wants Vulkan
    // 1.2, which a device that answers the 1.3 queries above already meets.
    const bool upscale =
        compute_queue && subgroup_ops && required_formats && features.features.shaderStorageImageWriteWithoutFormat;

    EXPECT_EQ(caps.structSize, 96u);
    EXPECT_EQ(caps.apiVersion, props.properties.apiVersion);
    EXPECT_EQ(caps.driverVersion, props.properties.driverVersion);
    EXPECT_EQ(caps.vendorId, props.properties.vendorID);
    EXPECT_EQ(caps.deviceId, props.properties.deviceID);
    EXPECT_EQ(caps.subgroupSize, subgroup.subgroupSize);
    // The layer gathers the size-control, dot-product and synchronization values through their
    // individual structures, while the test reads the combined 1.3 ones. Both routes have to give
    // the same numbers.
    EXPECT_EQ(caps.minSubgroupSize, props13.minSubgroupSize);
    EXPECT_EQ(caps.maxSubgroupSize, props13.maxSubgroupSize);
    EXPECT_EQ(caps.computeQueue, compute_queue ? 1u : 0u);
    EXPECT_EQ(caps.computeSubgroupOperations, subgroup_ops ? 1u : 0u);
    // Vulkan booleans are 0 or 1, so they compare directly with the record's fields; only the C++
    // bools computed above need converting.
    EXPECT_EQ(caps.subgroupSizeControl, f13.subgroupSizeControl);
    EXPECT_EQ(caps.computeFullSubgroups, f13.computeFullSubgroups);
    EXPECT_EQ(caps.shaderFloat16, f12.shaderFloat16);
    EXPECT_EQ(caps.shaderInt8, f12.shaderInt8);
    EXPECT_EQ(caps.storageBuffer8BitAccess, f12.storageBuffer8BitAccess);
    EXPECT_EQ(caps.uniformAndStorageBuffer8BitAccess, f12.uniformAndStorageBuffer8BitAccess);
    EXPECT_EQ(caps.shaderIntegerDotProduct, f13.shaderIntegerDotProduct);
    EXPECT_EQ(caps.integerDotProduct8BitSignedAccelerated, dot);
    EXPECT_EQ(caps.timelineSemaphore, f12.timelineSemaphore);
    EXPECT_EQ(caps.synchronization2, f13.synchronization2);
    EXPECT_EQ(caps.requiredFormats, required_formats ? 1u : 0u);
    EXPECT_EQ(caps.upscaleSupported, upscale ? 1u : 0u);
    // Frame generation needs everything the upscaler needs and timeline semaphores on top.
    EXPECT_EQ(caps.frameGenerationSupported, upscale && f12.timelineSemaphore ? 1u : 0u);
    // This rule does not build on upscale support: the image formats and write-without-format
    // storage play no part in it, so a device could have int8 support without being able to
    // upscale.
    EXPECT_EQ(caps.int8DotProductSupported,
              compute_queue && subgroup_ops && dot && f13.shaderIntegerDotProduct && f12.storageBuffer8BitAccess &&
                      f12.uniformAndStorageBuffer8BitAccess && f12.shaderInt8
                  ? 1u
                  : 0u);
    // The software device is one the upscaler runs on.
    EXPECT_EQ(caps.upscaleSupported, 1u);
}

// Follows one handle from a refused creation through use to destruction. The order matters,
// because the last calls are about a pointer value that was valid a moment before.
TEST_F(PortableGpuTest, ContextLifeAndStaleHandles) {
    const FfxVkPortableDeviceInfo device = DeviceInfo();
    const FfxVkPortableUpscaleCreateInfo create = CreateInfo(64, 32, 128, 64);
    FfxVkPortableDeviceInfo without_feature = device;
    without_feature.storageImageWriteWithoutFormat = 0;
    FfxVkPortableUpscaleContext* context = nullptr;
    // Everything but the feature flag is valid here, so -6 can only come from that flag.
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&without_feature, &create, &context), -6);
    EXPECT_EQ(context, nullptr);

    ASSERT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &context), 0);
    ASSERT_NE(context, nullptr);
    FfxVkPortableMemoryUsage usage{24, 0, 0};
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage), 0);
    // At least the upscaler's two histories of 128x64 texels of 8 bytes.
    EXPECT_GE(usage.totalUsageInBytes, 2u * 128 * 64 * 8);

    // A dispatch with issues is refused and leaves the context usable.
    FfxVkPortableUpscaleDispatchInfo dispatch{};
    // Only the record size is right. The command buffer and the required images are null and the
    // sizes are zero, so the layer gets past the size check, which would give -2, and refuses for
    // the issues it finds.
    dispatch.structSize = 432;
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &dispatch), -4);
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage), 0);

    // Destroying does not clear the caller's variable, so the calls below pass the old address on
    // purpose. They rely on the layer recognising its live contexts without looking into the
    // memory behind the pointer.
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), 0);
    // The freed handle is refused unread.
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), -4);
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &dispatch), -4);
    // The usage record is still well formed, so -4 here is about the handle and not about the
    // arguments.
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage), -4);
}

// ---------------------------------------------------------------------------------------------
// A failure inside the upscaler after its backend context exists. The test gives the layer a
// device of its own and a device-function loader that counts what the upscaler creates; when
// that device is destroyed, the validation layer reports every object still alive on it.

std::atomic<int> g_samplers_created{0};
// Counts pipelines, not calls. Both counters live as long as the process, so the test that reads
// them sets them to zero first.
std::atomic<int> g_pipelines_created{0};
// The real entry points behind the two wrappers. They are set when the layer looks the names up,
// and since the wrappers are handed out by that same lookup, a pointer is set before its wrapper
// can run.
PFN_vkCreateSampler g_create_sampler = nullptr;
PFN_vkCreateComputePipelines g_create_pipelines = nullptr;

// Passes the call on unchanged and counts only successes, so the counter says how many samplers
// really came to exist.
VKAPI_ATTR VkResult VKAPI_CALL CountingCreateSampler(VkDevice device, const VkSamplerCreateInfo* info,
                                                     const VkAllocationCallbacks* allocator, VkSampler* sampler) {
    const VkResult result = g_create_sampler(device, info, allocator, sampler);
    g_samplers_created += result == VK_SUCCESS ? 1 : 0;
    return result;
}

// Adds the batch size, so one call for two pipelines counts the same as two calls for one. A
// failed batch adds nothing, even though Vulkan allows some of its pipelines to have been created.
VKAPI_ATTR VkResult VKAPI_CALL CountingCreatePipelines(VkDevice device, VkPipelineCache cache, std::uint32_t count,
                                                       const VkComputePipelineCreateInfo* infos,
                                                       const VkAllocationCallbacks* allocator, VkPipeline* pipelines) {
    const VkResult result = g_create_pipelines(device, cache, count, infos, allocator, pipelines);
    g_pipelines_created += result == VK_SUCCESS ? static_cast<int>(count) : 0;
    return result;
}

// Stands in for vkGetDeviceProcAddr in the device record. Two names get a counting wrapper, after
// the real function has been stored for it; every other name is answered by Vulkan directly, so
// the upscaler otherwise runs as usual.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL CountingGetDeviceProcAddr(VkDevice device, const char* name) {
    if (std::strcmp(name, "vkCreateSampler") == 0) {
        g_create_sampler = reinterpret_cast<PFN_vkCreateSampler>(vkGetDeviceProcAddr(device, name));
        return reinterpret_cast<PFN_vkVoidFunction>(&CountingCreateSampler);
    }
    if (std::strcmp(name, "vkCreateComputePipelines") == 0) {
        g_create_pipelines = reinterpret_cast<PFN_vkCreateComputePipelines>(vkGetDeviceProcAddr(device, name));
        return reinterpret_cast<PFN_vkVoidFunction>(&CountingCreatePipelines);
    }
    return vkGetDeviceProcAddr(device, name);
}

// A device of the test's own on the harness's instance (so its validation messages reach the
// harness), with write-without-format storage enabled.
VkDevice MakeOwnDevice() {
    // The physical device and the queue family are the harness's; only the logical device is new.
    // The caller owns it and has to destroy it.
    const GpuTest::RawHandles raw = GpuTest::Device::Get().Raw();
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue.queueFamilyIndex = raw.queue_family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkPhysicalDeviceFeatures features{};
    // DeviceInfo tells the layer that this feature is on, so it has to be enabled here to keep
    // that statement true.
    features.shaderStorageImageWriteWithoutFormat = VK_TRUE;
    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.pEnabledFeatures = &features;
    VkDevice device = VK_NULL_HANDLE;
    // An ASSERT macro returns without a value and cannot be used in a function that returns one.
    // The callers therefore check the handle themselves before going on.
    EXPECT_EQ(vkCreateDevice(Physical(), &info, nullptr, &device), VK_SUCCESS);
    return device;
}

TEST_F(PortableGpuTest, ObjectReportSeesWhatADeviceOutlives) {
    // The check below relies on the report: an image left on a destroyed device is reported.
    const VkDevice device = MakeOwnDevice();
    ASSERT_NE(device, VK_NULL_HANDLE);
    // The smallest description that makes a valid 2D image. It gets no memory, since the image
    // object alone is enough to be reported.
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R32_SFLOAT;
    info.extent = {4, 4, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImage image = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateImage(device, &info, nullptr, &image), VK_SUCCESS);
    // The image is left alive on purpose. The report is made during this call, so the messages
    // have to be fetched after it.
    vkDestroyDevice(device, nullptr);
    const std::vector<std::string> messages = GpuTest::Device::Get().TakeMessages();
    // Both phrases must appear in the same message; otherwise a message about another object
    // together with an unrelated mention of an image would pass.
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
        return m.find("VkImage") != std::string::npos && m.find("has not been destroyed") != std::string::npos;
    })) << messages.size() << " message(s)";
}

TEST_F(PortableGpuTest, UpscalerFailureAfterItsBackendContextLeavesNothing) {
    const VkDevice device = MakeOwnDevice();
    ASSERT_NE(device, VK_NULL_HANDLE);
    // Without the reset, a second run in the same process would add to the counts of the first and
    // miss the exact numbers below.
    g_samplers_created = 0;
    g_pipelines_created = 0;
    const FfxVkPortableDeviceInfo info = DeviceInfo(device, CountingGetDeviceProcAddr);
    // The output is wider than the device's largest image, which only the upscaler's own images
    // find out: after its backend context and its pipelines exist.
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(Physical(), &properties);
    // With a limit of 16384, for example, the output would be 16385x8. Neither side is below the
    // 64x8 render size, so the layer's own size rules let the request through.
    const FfxVkPortableUpscaleCreateInfo create = CreateInfo(64, 8, properties.limits.maxImageDimension2D + 1, 8);
    // A non-null start value, so that the null found afterwards must have been written by the
    // failing call.
    FfxVkPortableUpscaleContext* context = reinterpret_cast<FfxVkPortableUpscaleContext*>(std::uintptr_t{1});
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&info, &create, &context), -4);
    EXPECT_EQ(context, nullptr);
    // The two counts prove that the failure came late. If creation had stopped earlier, the
    // numbers would be lower and an empty object report would say nothing about the clean-up.
    EXPECT_EQ(g_samplers_created.load(), 1);
    EXPECT_EQ(g_pipelines_created.load(), 2);
    vkDestroyDevice(device, nullptr);  // the validation layer reports what is left; the fixture fails on it
}

// Two threads create and destroy contexts on one shared device, three each, with different sizes
// so that the two sequences are not identical.
TEST_F(PortableGpuTest, CreatesOnTwoThreads) {
    const FfxVkPortableDeviceInfo device = DeviceInfo();
    std::atomic<int> failures{0};
    // The widths 16 and 24 give outputs of 32x32 and 48x32, each twice the render size. Failures
    // go into the atomic counter and are judged once, after both threads have ended.
    const auto work = [&](std::uint32_t width) {
        const FfxVkPortableUpscaleCreateInfo create = CreateInfo(width, 16, 2 * width, 32);
        for (int i = 0; i < 3; ++i) {
            FfxVkPortableUpscaleContext* context = nullptr;
            // The conditions are tested from left to right, so destroy is reached only with a
            // context that was really created.
            if (ffxVkPortableUpscaleContextCreate(&device, &create, &context) != 0 || !context ||
                ffxVkPortableUpscaleContextDestroy(context) != 0) {
                ++failures;
            }
        }
    };
    std::thread a{work, 16u};
    std::thread b{work, 24u};
    // The lambda refers to locals of this test, so both threads must end before the function
    // returns. Destroying a thread object that was not joined would also end the program.
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Two frames of a 2x upscale against the CPU reference of the same arithmetic.

using namespace Fsr3Reference;

// One way of handing images to the layer. Each state is what the layer is told and the layout
// beside it is what the image is made with, so the two must fit together. The last field switches
// the depth direction in the context flags, the frame data and the reference alike.
struct StateCase {
    const char* name;
    std::uint32_t input_state;
    VkImageLayout input_layout;
    std::uint32_t output_state;
    VkImageLayout output_layout;
    bool inverted;
};

// GoogleTest finds this function by the argument's type and prints the case name instead of the
// raw bytes of the structure.
void PrintTo(const StateCase& c, std::ostream* os) {
    *os << c.name;
}

class PortableFrames : public GpuTest::VulkanTest, public ::testing::WithParamInterface<StateCase> {};

// Takes size, format and usage from the image itself, so the record cannot disagree with it. The
// state has to come from the caller, since the layer cannot ask Vulkan for an image's layout.
FfxVkPortableImage PortableImage(const GpuTest::TestImage& image, std::uint32_t state) {
    FfxVkPortableImage p{};
    p.structSize = 48;
    p.image = reinterpret_cast<VkImage>(image.image);
    p.format = static_cast<VkFormat>(image.format);
    p.extent = {image.width, image.height};
    p.mipLevels = 1;
    p.arrayLayers = 1;
    p.usage = image.usage;
    p.sampleCount = 1;
    p.state = state;
    return p;
}

TEST_P(PortableFrames, TwoFramesMatchTheReference) {
    const StateCase& sc = GetParam();
    const FfxVkPortableDeviceInfo device = DeviceInfo();
    const FfxVkPortableUpscaleCreateInfo create =
        CreateInfo(kRenderW, kRenderH, kOutW, kOutH, sc.inverted ? std::uint32_t{FFX_VK_PORTABLE_UPSCALE_DEPTH_INVERTED} : 0u);
    FfxVkPortableUpscaleContext* context = nullptr;
    ASSERT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &context), 0);

    // One output serves both frames while the inputs are made anew. The second dispatch names the
    // same output state again, so the layer has to leave the image usable under that state.
    const auto output = GpuTest::MakeImage(ImageFormat::Rgba16Float, kOutW, kOutH, VK_IMAGE_USAGE_STORAGE_BIT,
                                           sc.output_layout);
    // Holds the reference's previous output, not the picture read from the device, so the expected
    // values never depend on the result under test.
    std::vector<double> history;
    for (int frame = 0; frame < 2; ++frame) {
        const FrameInput f = MakeFrame(frame, sc.inverted);
        const auto color = GpuTest::MakeImage(ImageFormat::Rgba16Float, kRenderW, kRenderH, VK_IMAGE_USAGE_SAMPLED_BIT,
                                              sc.input_layout, HalfBytes(f.color));
        const auto depth = GpuTest::MakeImage(ImageFormat::R32Float, kRenderW, kRenderH, VK_IMAGE_USAGE_SAMPLED_BIT,
                                              sc.input_layout, GpuTest::Bytes(f.depth));
        const auto motion = GpuTest::MakeImage(ImageFormat::Rg16Float, kRenderW, kRenderH, VK_IMAGE_USAGE_SAMPLED_BIT,
                                               sc.input_layout, HalfBytes(f.motion));
        FfxVkPortableUpscaleDispatchInfo d{};
        d.structSize = 432;
        d.color = PortableImage(*color, sc.input_state);
        d.depth = PortableImage(*depth, sc.input_state);
        d.motionVectors = PortableImage(*motion, sc.input_state);
        // The optional images stay absent, with a null handle, but their records still need a
        // valid size: a size of 0 is reported as an issue.
        d.exposure.structSize = d.reactive.structSize = d.transparencyAndComposition.structSize = 48;
        d.output = PortableImage(*output, sc.output_state);
        d.jitterOffset[0] = f.jitter[0];
        d.jitterOffset[1] = f.jitter[1];
        d.motionVectorScale[0] = f.motion_scale[0];
        d.motionVectorScale[1] = f.motion_scale[1];
        d.renderSize = {kRenderW, kRenderH};
        d.upscaleSize = {kOutW, kOutH};
        d.frameTimeDeltaMs = 16.0f;
        d.preExposure = 1.0f;
        d.cameraNear = 0.1f;
        d.cameraFar = 100.0f;
        d.cameraFovAngleVertical = 1.0f;
        d.viewSpaceToMetersFactor = 1.0f;
        d.reset = f.reset ? 1 : 0;
        // Starts as a failure, so a callback that never ran could not pass for success.
        FfxVkPortableResult result = 1;
        // The command buffer exists only inside the callback, so it is filled in there. The result
        // is checked outside, because an ASSERT in the lambda would leave only the lambda and not
        // the test.
        GpuTest::RunCommands([&](void* cmd) {
            d.commandBuffer = static_cast<VkCommandBuffer>(cmd);
            result = ffxVkPortableUpscaleContextRecordDispatch(context, &d);
        });
        ASSERT_EQ(result, 0) << "frame " << frame;

        // A frame that resets gets no history, matching the reset flag in the dispatch; otherwise
        // the reference continues from its own last output.
        const Reference ref = Upscale(f, f.reset ? nullptr : &history, sc.inverted);
        // The comparison has to happen in each round, before the next dispatch writes over the
        // same output image.
        ExpectMatches(GpuTest::ReadImage(*output), ref, frame);
        history = ref.output;
    }
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), 0);
}

// The cases vary the input and output states together, and the second one also inverts depth. That
// case declares its output undefined although it is in the general layout, which Vulkan allows
// when the old contents may be lost. The names become part of the test names, so they must hold no
// spaces.
INSTANTIATE_TEST_SUITE_P(
    States, PortableFrames,
    ::testing::Values(
        StateCase{"ShaderReadIntoStorage", FFX_VK_PORTABLE_IMAGE_STATE_SHADER_READ,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, FFX_VK_PORTABLE_IMAGE_STATE_SHADER_READ_WRITE,
                  VK_IMAGE_LAYOUT_GENERAL, false},
        StateCase{"GenericReadIntoDiscarded", FFX_VK_PORTABLE_IMAGE_STATE_GENERIC_READ, VK_IMAGE_LAYOUT_GENERAL,
                  FFX_VK_PORTABLE_IMAGE_STATE_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, true},
        StateCase{"CopySourcesIntoCopySource", FFX_VK_PORTABLE_IMAGE_STATE_COPY_SOURCE,
                  VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, FFX_VK_PORTABLE_IMAGE_STATE_COPY_SOURCE,
                  VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, false}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string{info.param.name}; });

} // namespace
} // namespace fsr3_portable_gpu_test
