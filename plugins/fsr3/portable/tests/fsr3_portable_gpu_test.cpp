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
#include "gpu_support/vulkan_harness.h"

namespace {

using GpuTest::ImageFormat;

class PortableGpuTest : public GpuTest::VulkanTest {};

FfxVkPortableDeviceInfo DeviceInfo(VkDevice device = VK_NULL_HANDLE,
                                   PFN_vkGetDeviceProcAddr get_device_proc_addr = nullptr) {
    const GpuTest::RawHandles raw = GpuTest::Device::Get().Raw();
    FfxVkPortableDeviceInfo info{};
    info.structSize = 104;
    info.instance = static_cast<VkInstance>(raw.instance);
    info.physicalDevice = static_cast<VkPhysicalDevice>(raw.physical_device);
    info.device = device ? device : static_cast<VkDevice>(raw.device);
    info.getDeviceProcAddr = get_device_proc_addr ? get_device_proc_addr
                                                  : reinterpret_cast<PFN_vkGetDeviceProcAddr>(raw.get_device_proc_addr);
    info.queue = static_cast<VkQueue>(raw.queue);
    info.queueFamilyIndex = raw.queue_family;
    info.storageImageWriteWithoutFormat = 1;
    return info;
}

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
    caps.structSize = 200;  // larger records are accepted; the layer writes its 96 bytes
    ASSERT_EQ(ffxVkPortableQueryDeviceCapabilities(Physical(), &caps), 0);

    // What the test reads from the device on its own.
    VkPhysicalDeviceSubgroupProperties subgroup{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
    VkPhysicalDeviceVulkan13Properties props13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES, &subgroup};
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &props13};
    vkGetPhysicalDeviceProperties2(Physical(), &props);
    VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES, &f12};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f13};
    vkGetPhysicalDeviceFeatures2(Physical(), &features);
    std::uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(Physical(), &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(Physical(), &family_count, families.data());
    bool compute_queue = false;
    for (const VkQueueFamilyProperties& f : families) {
        compute_queue = compute_queue || (f.queueCount > 0 && (f.queueFlags & VK_QUEUE_COMPUTE_BIT));
    }
    constexpr VkFormatFeatureFlags S = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT, W = VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT,
                                   A = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT, R = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT,
                                   D = VK_FORMAT_FEATURE_TRANSFER_DST_BIT,
                                   M = VK_FORMAT_FEATURE_STORAGE_IMAGE_ATOMIC_BIT;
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
        required_formats = required_formats && (fp.optimalTilingFeatures & wanted) == wanted;
    }
    const VkSubgroupFeatureFlags ops = VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_VOTE_BIT |
                                       VK_SUBGROUP_FEATURE_ARITHMETIC_BIT | VK_SUBGROUP_FEATURE_BALLOT_BIT |
                                       VK_SUBGROUP_FEATURE_SHUFFLE_BIT | VK_SUBGROUP_FEATURE_QUAD_BIT;
    const bool subgroup_ops =
        (subgroup.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) && (subgroup.supportedOperations & ops) == ops;
    const auto& dot = props13.integerDotProduct8BitSignedAccelerated;
    const bool upscale =
        compute_queue && subgroup_ops && required_formats && features.features.shaderStorageImageWriteWithoutFormat;

    EXPECT_EQ(caps.structSize, 96u);
    EXPECT_EQ(caps.apiVersion, props.properties.apiVersion);
    EXPECT_EQ(caps.driverVersion, props.properties.driverVersion);
    EXPECT_EQ(caps.vendorId, props.properties.vendorID);
    EXPECT_EQ(caps.deviceId, props.properties.deviceID);
    EXPECT_EQ(caps.subgroupSize, subgroup.subgroupSize);
    EXPECT_EQ(caps.minSubgroupSize, props13.minSubgroupSize);
    EXPECT_EQ(caps.maxSubgroupSize, props13.maxSubgroupSize);
    EXPECT_EQ(caps.computeQueue, compute_queue ? 1u : 0u);
    EXPECT_EQ(caps.computeSubgroupOperations, subgroup_ops ? 1u : 0u);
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
    EXPECT_EQ(caps.frameGenerationSupported, upscale && f12.timelineSemaphore ? 1u : 0u);
    EXPECT_EQ(caps.int8DotProductSupported,
              compute_queue && subgroup_ops && dot && f13.shaderIntegerDotProduct && f12.storageBuffer8BitAccess &&
                      f12.uniformAndStorageBuffer8BitAccess && f12.shaderInt8
                  ? 1u
                  : 0u);
    // The software device is one the upscaler runs on.
    EXPECT_EQ(caps.upscaleSupported, 1u);
}

TEST_F(PortableGpuTest, ContextLifeAndStaleHandles) {
    const FfxVkPortableDeviceInfo device = DeviceInfo();
    const FfxVkPortableUpscaleCreateInfo create = CreateInfo(64, 32, 128, 64);
    FfxVkPortableDeviceInfo without_feature = device;
    without_feature.storageImageWriteWithoutFormat = 0;
    FfxVkPortableUpscaleContext* context = nullptr;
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
    dispatch.structSize = 432;
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &dispatch), -4);
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage), 0);

    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), 0);
    // The freed handle is refused unread.
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), -4);
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &dispatch), -4);
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage), -4);
}

// ---------------------------------------------------------------------------------------------
// A failure inside the upscaler after its backend context exists. The test gives the layer a
// device of its own and a device-function loader that counts what the upscaler creates; when
// that device is destroyed, the validation layer reports every object still alive on it.

std::atomic<int> g_samplers_created{0};
std::atomic<int> g_pipelines_created{0};
PFN_vkCreateSampler g_create_sampler = nullptr;
PFN_vkCreateComputePipelines g_create_pipelines = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL CountingCreateSampler(VkDevice device, const VkSamplerCreateInfo* info,
                                                     const VkAllocationCallbacks* allocator, VkSampler* sampler) {
    const VkResult result = g_create_sampler(device, info, allocator, sampler);
    g_samplers_created += result == VK_SUCCESS ? 1 : 0;
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL CountingCreatePipelines(VkDevice device, VkPipelineCache cache, std::uint32_t count,
                                                       const VkComputePipelineCreateInfo* infos,
                                                       const VkAllocationCallbacks* allocator, VkPipeline* pipelines) {
    const VkResult result = g_create_pipelines(device, cache, count, infos, allocator, pipelines);
    g_pipelines_created += result == VK_SUCCESS ? static_cast<int>(count) : 0;
    return result;
}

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
    const GpuTest::RawHandles raw = GpuTest::Device::Get().Raw();
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue.queueFamilyIndex = raw.queue_family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkPhysicalDeviceFeatures features{};
    features.shaderStorageImageWriteWithoutFormat = VK_TRUE;
    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.pEnabledFeatures = &features;
    VkDevice device = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateDevice(Physical(), &info, nullptr, &device), VK_SUCCESS);
    return device;
}

TEST_F(PortableGpuTest, ObjectReportSeesWhatADeviceOutlives) {
    // The check below relies on the report: an image left on a destroyed device is reported.
    const VkDevice device = MakeOwnDevice();
    ASSERT_NE(device, VK_NULL_HANDLE);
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
    vkDestroyDevice(device, nullptr);
    const std::vector<std::string> messages = GpuTest::Device::Get().TakeMessages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
        return m.find("VkImage") != std::string::npos && m.find("has not been destroyed") != std::string::npos;
    })) << messages.size() << " message(s)";
}

TEST_F(PortableGpuTest, UpscalerFailureAfterItsBackendContextLeavesNothing) {
    const VkDevice device = MakeOwnDevice();
    ASSERT_NE(device, VK_NULL_HANDLE);
    g_samplers_created = 0;
    g_pipelines_created = 0;
    const FfxVkPortableDeviceInfo info = DeviceInfo(device, CountingGetDeviceProcAddr);
    // The output is wider than the device's largest image, which only the upscaler's own images
    // find out: after its backend context and its pipelines exist.
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(Physical(), &properties);
    const FfxVkPortableUpscaleCreateInfo create = CreateInfo(64, 8, properties.limits.maxImageDimension2D + 1, 8);
    FfxVkPortableUpscaleContext* context = reinterpret_cast<FfxVkPortableUpscaleContext*>(std::uintptr_t{1});
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&info, &create, &context), -4);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(g_samplers_created.load(), 1);
    EXPECT_EQ(g_pipelines_created.load(), 2);
    vkDestroyDevice(device, nullptr);  // the validation layer reports what is left; the fixture fails on it
}

TEST_F(PortableGpuTest, CreatesOnTwoThreads) {
    const FfxVkPortableDeviceInfo device = DeviceInfo();
    std::atomic<int> failures{0};
    const auto work = [&](std::uint32_t width) {
        const FfxVkPortableUpscaleCreateInfo create = CreateInfo(width, 16, 2 * width, 32);
        for (int i = 0; i < 3; ++i) {
            FfxVkPortableUpscaleContext* context = nullptr;
            if (ffxVkPortableUpscaleContextCreate(&device, &create, &context) != 0 || !context ||
                ffxVkPortableUpscaleContextDestroy(context) != 0) {
                ++failures;
            }
        }
    };
    std::thread a{work, 16u};
    std::thread b{work, 24u};
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Two frames of a 2x upscale against a CPU reference of the same arithmetic in double precision.

constexpr std::uint32_t kRenderW = 16, kRenderH = 16, kOutW = 32, kOutH = 32;

float Half(float value) {
    return static_cast<float>(static_cast<_Float16>(value));
}

template <typename T>
std::vector<std::byte> HalfBytes(const std::vector<T>& values) {
    std::vector<_Float16> halves(values.begin(), values.end());
    std::vector<std::byte> bytes(halves.size() * sizeof(_Float16));
    std::memcpy(bytes.data(), halves.data(), bytes.size());
    return bytes;
}

struct FrameInput {
    std::vector<float> color;   // RGBA per render pixel, values exact in half precision
    std::vector<float> depth;   // per render pixel
    std::vector<float> motion;  // RG per render pixel, exact in half precision
    float jitter[2];
    float motion_scale[2];
    bool reset;
};

// A chequered, graded background and a near square that moves between the frames.
FrameInput MakeFrame(int frame, bool inverted) {
    FrameInput f;
    const int ox = frame == 0 ? 5 : 6, oy = frame == 0 ? 4 : 5;
    for (std::uint32_t y = 0; y < kRenderH; ++y) {
        for (std::uint32_t x = 0; x < kRenderW; ++x) {
            const bool object = int(x) >= ox && int(x) < ox + 4 && int(y) >= oy && int(y) < oy + 4;
            const int cx = int(x) + frame;
            const float checker = (((cx >> 1) + (int(y) >> 1)) & 1) ? 0.75f : 0.25f;
            const float r = object ? 0.9f : checker, g = object ? 0.1f : x / 16.0f, b = object ? 0.2f : y / 16.0f;
            for (const float c : {r, g, b, 1.0f}) {
                f.color.push_back(Half(c));
            }
            const float d = object ? 0.2f : 0.6f + 0.01f * float(x) + 0.005f * float(y);
            f.depth.push_back(inverted ? 1.0f - d : d);
            const float mx = object ? (frame == 0 ? 1.5f : -0.75f) : -0.5f;
            const float my = object ? (frame == 0 ? -0.75f : 0.5f) : 0.25f;
            f.motion.push_back(Half(mx + 0.125f * float(x % 3)));
            f.motion.push_back(Half(my));
        }
    }
    f.jitter[0] = frame == 0 ? 0.125f : -0.25f;
    f.jitter[1] = frame == 0 ? -0.375f : 0.125f;
    f.motion_scale[0] = frame == 0 ? 1.0f : 2.0f;
    f.motion_scale[1] = frame == 0 ? 1.0f : 2.0f;
    f.reset = frame == 0;
    return f;
}

double Lanczos2(double x) {
    const double ax = std::abs(x);
    if (ax >= 2.0) {
        return 0.0;
    }
    if (ax == 0.0) {
        return 1.0;
    }
    const double px = M_PI * x;
    return 2.0 * std::sin(px) * std::sin(0.5 * px) / (px * px);
}

struct Reference {
    std::vector<double> output;  // RGBA per output pixel
    int dilated_elsewhere = 0;   // render pixels whose motion came from a neighbour
    int clamped = 0;             // output pixels whose history the colour range changed
};

Reference Upscale(const FrameInput& f, const std::vector<double>* history, bool inverted) {
    const int rw = kRenderW, rh = kRenderH, ow = kOutW, oh = kOutH;
    const auto clampi = [](int v, int hi) { return std::min(std::max(v, 0), hi - 1); };
    Reference ref;
    // Reconstruct: the motion of the nearest depth of each 3x3 neighbourhood.
    std::vector<double> dilated(2 * rw * rh);
    for (int y = 0; y < rh; ++y) {
        for (int x = 0; x < rw; ++x) {
            int nx = x, ny = y;
            float nearest = f.depth[y * rw + x];
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int ax = clampi(x + dx, rw), ay = clampi(y + dy, rh);
                    const float d = f.depth[ay * rw + ax];
                    if (inverted ? d > nearest : d < nearest) {
                        nearest = d;
                        nx = ax;
                        ny = ay;
                    }
                }
            }
            dilated[2 * (y * rw + x)] = f.motion[2 * (ny * rw + nx)];
            dilated[2 * (y * rw + x) + 1] = f.motion[2 * (ny * rw + nx) + 1];
            ref.dilated_elsewhere += (nx != x || ny != y) && (f.motion[2 * (ny * rw + nx)] != f.motion[2 * (y * rw + x)]);
        }
    }
    const auto color = [&](int x, int y, int c) { return double(f.color[4 * (clampi(y, rh) * rw + clampi(x, rw)) + c]); };
    ref.output.resize(4 * ow * oh);
    for (int oy = 0; oy < oh; ++oy) {
        for (int ox = 0; ox < ow; ++ox) {
            const double u = (ox + 0.5) / ow, v = (oy + 0.5) / oh;
            const double tx = u * rw - 0.5 - f.jitter[0], ty = v * rh - 0.5 - f.jitter[1];
            const int bx = int(std::floor(tx)), by = int(std::floor(ty));
            const double fx = tx - bx, fy = ty - by;
            double sum[4] = {}, weights = 0.0;
            for (int j = -1; j <= 2; ++j) {
                for (int i = -1; i <= 2; ++i) {
                    const double w = Lanczos2(fx - i) * Lanczos2(fy - j);
                    for (int c = 0; c < 4; ++c) {
                        sum[c] += w * color(bx + i, by + j, c);
                    }
                    weights += w;
                }
            }
            double* out = &ref.output[4 * (oy * ow + ox)];
            for (int c = 0; c < 4; ++c) {
                out[c] = sum[c] / weights;
            }
            if (!history) {
                continue;
            }
            const int nx = clampi(int(std::floor(tx + 0.5)), rw), ny = clampi(int(std::floor(ty + 0.5)), rh);
            double low[4], high[4];
            for (int c = 0; c < 4; ++c) {
                low[c] = high[c] = color(nx, ny, c);
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        low[c] = std::min(low[c], color(nx + dx, ny + dy, c));
                        high[c] = std::max(high[c], color(nx + dx, ny + dy, c));
                    }
                }
            }
            const double mx = dilated[2 * (ny * rw + nx)] * f.motion_scale[0] / rw;
            const double my = dilated[2 * (ny * rw + nx) + 1] * f.motion_scale[1] / rh;
            const double hx = (u + mx) * ow - 0.5, hy = (v + my) * oh - 0.5;
            const int hx0 = int(std::floor(hx)), hy0 = int(std::floor(hy));
            const double hfx = hx - hx0, hfy = hy - hy0;
            const auto hist = [&](int x, int y, int c) { return (*history)[4 * (clampi(y, oh) * ow + clampi(x, ow)) + c]; };
            bool clamped = false;
            for (int c = 0; c < 4; ++c) {
                const double top = hist(hx0, hy0, c) * (1 - hfx) + hist(hx0 + 1, hy0, c) * hfx;
                const double bottom = hist(hx0, hy0 + 1, c) * (1 - hfx) + hist(hx0 + 1, hy0 + 1, c) * hfx;
                const double h = top * (1 - hfy) + bottom * hfy;
                const double hc = std::min(std::max(h, low[c]), high[c]);
                clamped = clamped || std::abs(hc - h) > 1e-3;
                out[c] = hc * (1 - 0.1) + out[c] * 0.1;
            }
            ref.clamped += clamped ? 1 : 0;
        }
    }
    return ref;
}

struct StateCase {
    const char* name;
    std::uint32_t input_state;
    VkImageLayout input_layout;
    std::uint32_t output_state;
    VkImageLayout output_layout;
    bool inverted;
};

void PrintTo(const StateCase& c, std::ostream* os) {
    *os << c.name;
}

class PortableFrames : public GpuTest::VulkanTest, public ::testing::WithParamInterface<StateCase> {};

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

    const auto output = GpuTest::MakeImage(ImageFormat::Rgba16Float, kOutW, kOutH, VK_IMAGE_USAGE_STORAGE_BIT,
                                           sc.output_layout);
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
        FfxVkPortableResult result = 1;
        GpuTest::RunCommands([&](void* cmd) {
            d.commandBuffer = static_cast<VkCommandBuffer>(cmd);
            result = ffxVkPortableUpscaleContextRecordDispatch(context, &d);
        });
        ASSERT_EQ(result, 0) << "frame " << frame;

        const Reference ref = Upscale(f, f.reset ? nullptr : &history, sc.inverted);
        const std::vector<std::byte> bytes = GpuTest::ReadImage(*output);
        std::vector<_Float16> texels(bytes.size() / sizeof(_Float16));
        std::memcpy(texels.data(), bytes.data(), bytes.size());
        ASSERT_EQ(texels.size(), ref.output.size());
        int mismatches = 0;
        for (std::size_t i = 0; i < texels.size(); ++i) {
            const double got = double(texels[i]), want = ref.output[i];
            // Two half-precision steps: the history and the output are stored as halves.
            if (!(std::abs(got - want) <= std::ldexp(std::max(std::abs(want), 1.0 / 16), -9)) && mismatches++ < 8) {
                ADD_FAILURE() << "frame " << frame << " pixel " << (i / 4) % kOutW << "," << (i / 4) / kOutW
                              << " channel " << i % 4 << ": " << got << " against " << want;
            }
        }
        EXPECT_EQ(mismatches, 0) << "frame " << frame;
        if (!f.reset) {
            // The frame exercises what it is meant to: dilation and the colour clamp.
            EXPECT_GT(ref.dilated_elsewhere, 0);
            EXPECT_GT(ref.clamped, 0);
        }
        history = ref.output;
    }
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), 0);
}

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
