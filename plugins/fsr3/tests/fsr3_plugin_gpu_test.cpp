// The FSR 3 plug-in as the runtime loads it (dlopen of the built module, its one export) on the
// software device with the validation layer on: two upscaled frames against the CPU reference
// of the upscaler's arithmetic, create refusing a queue family without compute and an output
// above the device's image limit, and a caller that runs five frames ahead of the GPU.
#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include "fsr3_reference.h"
#include "gpu_support/vulkan_harness.h"
#include "upscale_gpu_support.h"
#include "shim/vardenne_upscale.h"

namespace fsr3_plugin_gpu_test {
namespace {

using GpuTest::ImageFormat;
using UpscaleGpuTest::CallerImage;
using UpscaleGpuTest::HarnessDevice;
using namespace Fsr3Reference;

// The plug-in's table, from the module loaded once for the process.
const VardenneUpscaleProviderApi& Plugin() {
    // A function-local static, so the lambda runs on first use and later tests share the table.
    // The module handle is not closed, which keeps the function pointers valid until the process
    // ends.
    static const VardenneUpscaleProviderApi api = [] {
        VardenneUpscaleProviderApi table{};
        void* module = dlopen(FSR3_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            // ADD_FAILURE is used because the ASSERT macros need a function returning void. The
            // empty table goes back instead, and each test stops at its own check of api.create.
            ADD_FAILURE() << "cannot load " << FSR3_PLUGIN_PATH << ": " << dlerror();
            return table;
        }
        const auto get_api =
            reinterpret_cast<VardenneUpscaleGetApi>(dlsym(module, "vardenne_fsr_get_api"));
        EXPECT_NE(get_api, nullptr);
        if (get_api != nullptr) {
            EXPECT_EQ(get_api(VARDENNE_UPSCALE_ABI_VERSION, &table), VARDENNE_UPSCALE_OK);
        }
        return table;
    }();
    return api;
}

// The caller's images of one frame of the reference, in the layouts the interface asks for.
struct FrameImages {
    // Owned here, so a FrameImages has to outlive the GPU work that samples its images.
    std::unique_ptr<GpuTest::TestImage> color, depth, motion;

    explicit FrameImages(const FrameInput& f) {
        constexpr std::uint32_t read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        // Color and motion use 16-bit float formats and go through HalfBytes, while depth is
        // 32-bit and is uploaded as it is.
        color = GpuTest::MakeImage(ImageFormat::Rgba16Float, kRenderW, kRenderH, VK_IMAGE_USAGE_SAMPLED_BIT, read,
                                   HalfBytes(f.color));
        depth = GpuTest::MakeImage(ImageFormat::R32Float, kRenderW, kRenderH, VK_IMAGE_USAGE_SAMPLED_BIT, read,
                                   GpuTest::Bytes(f.depth));
        motion = GpuTest::MakeImage(ImageFormat::Rg16Float, kRenderW, kRenderH, VK_IMAGE_USAGE_SAMPLED_BIT, read,
                                    HalfBytes(f.motion));
    }
};

// Storage images are written in the general layout, so the output is created in it and with
// storage usage.
std::unique_ptr<GpuTest::TestImage> OutputImage() {
    return GpuTest::MakeImage(ImageFormat::Rgba16Float, kOutW, kOutH, VK_IMAGE_USAGE_STORAGE_BIT,
                              VK_IMAGE_LAYOUT_GENERAL);
}

// Fills what both dispatching tests share. Fields not set here stay zero, and the tests add the
// command buffer and the count of finished frames themselves.
VardenneUpscaleFrame Frame(const FrameInput& f, const FrameImages& images, const GpuTest::TestImage& output) {
    VardenneUpscaleFrame frame{};
    frame.color = CallerImage(*images.color);
    frame.depth = CallerImage(*images.depth);
    frame.motion = CallerImage(*images.motion);
    frame.output = CallerImage(output);
    frame.render_width = kRenderW;
    frame.render_height = kRenderH;
    frame.jitter_x = f.jitter[0];
    frame.jitter_y = f.jitter[1];
    frame.motion_scale_x = f.motion_scale[0];
    frame.motion_scale_y = f.motion_scale[1];
    // The upscaler's PassParams has no field for frame time, exposure or camera, so these
    // constants do not enter the arithmetic under comparison.
    frame.frame_time_ms = 16.0f;
    frame.pre_exposure = 1.0f;
    frame.camera_near = 0.1f;
    frame.camera_far = 100.0f;
    frame.vertical_fov = 1.0f;
    return frame;
}

// The bool parameter says whether depth is inverted.
class Fsr3PluginGpu : public GpuTest::VulkanTest, public testing::WithParamInterface<bool> {};

// Two frames, the caller never asking for a reset: the first dispatch of a context discards the
// history on its own, the second blends it. Inverted depth changes which neighbour's motion the
// upscaler takes, so both settings of the flag reach the upscaler.
TEST_P(Fsr3PluginGpu, FramesMatchTheReference) {
    const bool inverted = GetParam();
    const VardenneUpscaleProviderApi& api = Plugin();
    ASSERT_NE(api.create, nullptr);
    const VardenneUpscaleDevice device = HarnessDevice();
    // The inverted flag goes into the configuration at creation, and the same value is given to
    // MakeFrame and to the reference, so input, plug-in and expectation agree on the depth
    // direction.
    const VardenneUpscaleConfig config{kRenderW, kRenderH, kOutW, kOutH,
                                       inverted ? std::uint32_t{VARDENNE_UPSCALE_DEPTH_INVERTED} : 0u};
    void* context = nullptr;
    char error[128] = {};
    ASSERT_EQ(api.create(&device, &config, &context, error, sizeof(error)), VARDENNE_UPSCALE_OK) << error;

    const auto output = OutputImage();
    // The reference's output of the previous frame, at full double precision.
    std::vector<double> history;
    for (int number = 0; number < 2; ++number) {
        const FrameInput f = MakeFrame(number, inverted);
        const FrameImages images{f};
        VardenneUpscaleFrame frame = Frame(f, images, *output);
        // Frame 0 reports none finished and frame 1 reports one, so each dispatch sees all earlier
        // frames as done.
        frame.gpu_frames_completed = static_cast<std::uint64_t>(number);
        // Starts as an error so that the check below fails if the recording callback does not run.
        VardenneUpscaleStatus status = VARDENNE_UPSCALE_BACKEND_ERROR;
        GpuTest::RunCommands([&](void* cmd) {
            frame.command_buffer = static_cast<VkCommandBuffer>(cmd);
            status = api.dispatch(context, &frame, error, sizeof(error));
        });
        ASSERT_EQ(status, VARDENNE_UPSCALE_OK) << "frame " << number << ": " << error;

        // Passing null for frame 0 mirrors the upscaler, which resets while it has no valid
        // history. Frame 1 passes the stored output and so tests the blend.
        const Reference ref = Upscale(f, number == 0 ? nullptr : &history, inverted);
        ExpectMatches(GpuTest::ReadImage(*output), ref, number);
        // Takes the reference's own result and not the image read back, so a deviation of the GPU
        // in frame 0 does not leak into what frame 1 is expected to give.
        history = ref.output;
    }
    api.destroy(context);
}

// testing::Bool() yields false and true, which the name generator turns into the suffixes Forward
// and Inverted.
INSTANTIATE_TEST_SUITE_P(Depth, Fsr3PluginGpu, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string{info.param ? "Inverted" : "Forward"};
                         });

// ---------------------------------------------------------------------------------------------
// A loader entry over the real one that reports the device's queue families without compute.

PFN_vkGetPhysicalDeviceQueueFamilyProperties g_real_families = nullptr;

// Lets the real function fill the data and then clears the compute bit in each family. The count
// and the other bits stay as reported, so lack of compute is the one difference the plug-in can
// see.
VKAPI_ATTR void VKAPI_CALL FamiliesWithoutCompute(VkPhysicalDevice physical, std::uint32_t* count,
                                                  VkQueueFamilyProperties* families) {
    g_real_families(physical, count, families);
    // Vulkan callers usually ask twice, first with a null array to learn the count. There is
    // nothing to edit in that first call.
    for (std::uint32_t i = 0; families != nullptr && i < *count; ++i) {
        families[i].queueFlags &= ~VkQueueFlags{VK_QUEUE_COMPUTE_BIT};
    }
}

// Swaps one entry and forwards all other names to the loader. The real pointer is stored before
// the replacement is returned, because the replacement calls through it, and a plain function
// pointer has no other place to keep it.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL InstanceProcAddrWithoutCompute(VkInstance instance, const char* name) {
    if (std::strcmp(name, "vkGetPhysicalDeviceQueueFamilyProperties") == 0) {
        g_real_families = reinterpret_cast<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(
            vkGetInstanceProcAddr(instance, name));
        return reinterpret_cast<PFN_vkVoidFunction>(&FamiliesWithoutCompute);
    }
    return vkGetInstanceProcAddr(instance, name);
}

class Fsr3PluginDevice : public GpuTest::VulkanTest {};

TEST_F(Fsr3PluginDevice, CreateRefusesWhatTheDeviceCannotDo) {
    const VardenneUpscaleProviderApi& api = Plugin();
    ASSERT_NE(api.create, nullptr);
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(static_cast<VkPhysicalDevice>(GpuTest::Device::Get().PhysicalDeviceHandle()),
                                  &properties);
    // Read from the device and not fixed, so the boundary cases hold on whatever device runs the
    // test: limit + 1 must be refused and limit itself accepted.
    const std::uint32_t limit = properties.limits.maxImageDimension2D;
    VardenneUpscaleDevice without_compute = HarnessDevice();
    without_compute.get_instance_proc_addr = &InstanceProcAddrWithoutCompute;
    // One row per create call with the status and the exact message expected. The row at the limit
    // keeps its height at 8, so the large width does not cost much memory.
    const struct {
        const char* name;
        VardenneUpscaleDevice device;
        VardenneUpscaleConfig config;
        VardenneUpscaleStatus status;
        const char* message;
    } cases[] = {
        {"queue family without compute", without_compute, {64, 64, 128, 128, 0}, VARDENNE_UPSCALE_UNSUPPORTED,
         "Caller queue must support compute"},
        {"output above the image limit", HarnessDevice(), {64, 64, limit + 1, 128, 0},
         VARDENNE_UPSCALE_INVALID_ARGUMENT, "Output exceeds Vulkan image limits"},
        {"output at the image limit", HarnessDevice(), {64, 8, limit, 8, 0}, VARDENNE_UPSCALE_OK, ""},
    };
    for (const auto& c : cases) {
        void* context = nullptr;
        char error[128];
        // Filled with a non-zero character so that the success row, which expects an empty
        // message, passes only if create writes the terminator itself.
        std::memset(error, 'x', sizeof(error));
        EXPECT_EQ(api.create(&c.device, &c.config, &context, error, sizeof(error)), c.status) << c.name;
        EXPECT_STREQ(error, c.message) << c.name;
        // A refused create must leave the context null, and a successful one must set it.
        EXPECT_EQ(context != nullptr, c.status == VARDENNE_UPSCALE_OK) << c.name;
        // Also runs for the refused rows, where context is expected to be null, so the test relies
        // on destroy accepting null.
        api.destroy(context);
    }
}

// ---------------------------------------------------------------------------------------------
// A caller whose count of finished frames lags: it records and submits five frames without
// waiting and reports none finished. The plug-in drains the queue once before the fifth, so
// the upscaler never reuses the per-frame objects of a frame still executing, which the
// validation layer would report.

PFN_vkQueueWaitIdle g_real_queue_wait = nullptr;
// A plain global, since the Vulkan entry point below has a fixed signature with no room for user
// data.
int g_queue_waits = 0;

VKAPI_ATTR VkResult VKAPI_CALL CountingQueueWaitIdle(VkQueue queue) {
    ++g_queue_waits;
    return g_real_queue_wait(queue);
}

// Just the lookups made through this function see the counting version. The test's own
// vkQueueWaitIdle call at the end is linked directly and is not counted.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL CountingDeviceProcAddr(VkDevice device, const char* name) {
    if (std::strcmp(name, "vkQueueWaitIdle") == 0) {
        g_real_queue_wait = reinterpret_cast<PFN_vkQueueWaitIdle>(vkGetDeviceProcAddr(device, name));
        return reinterpret_cast<PFN_vkVoidFunction>(&CountingQueueWaitIdle);
    }
    return vkGetDeviceProcAddr(device, name);
}

// Dispatches five frames while reporting zero finished, and checks the wait count after each
// dispatch to pin down which frame causes the drain.
TEST_F(Fsr3PluginDevice, CallerAheadByFiveFramesDrainsOnce) {
    const VardenneUpscaleProviderApi& api = Plugin();
    ASSERT_NE(api.create, nullptr);
    VardenneUpscaleDevice device = HarnessDevice();
    device.get_device_proc_addr = &CountingDeviceProcAddr;
    const VardenneUpscaleConfig config{kRenderW, kRenderH, kOutW, kOutH, 0};
    void* context = nullptr;
    char error[128] = {};
    ASSERT_EQ(api.create(&device, &config, &context, error, sizeof(error)), VARDENNE_UPSCALE_OK) << error;

    const FrameInput f = MakeFrame(0, false);
    const FrameImages images{f};
    const auto output = OutputImage();
    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Command buffers have to be submitted to a queue of the family their pool was made for.
    pool_info.queueFamilyIndex = device.graphics_queue_family;
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateCommandPool(device.device, &pool_info, nullptr, &pool), VK_SUCCESS);
    constexpr int kFrames = 5;
    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    // One buffer per frame, because an earlier one may still be executing and could not be
    // recorded again.
    allocate.commandBufferCount = kFrames;
    VkCommandBuffer cmds[kFrames];
    ASSERT_EQ(vkAllocateCommandBuffers(device.device, &allocate, cmds), VK_SUCCESS);

    // Reset after create, so waits during set-up do not count towards the loop.
    g_queue_waits = 0;
    for (int number = 0; number < kFrames; ++number) {
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        ASSERT_EQ(vkBeginCommandBuffer(cmds[number], &begin), VK_SUCCESS);
        // The previous frame's output writes come before this frame's.
        VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        // The barrier's first scope reaches back over earlier submissions to the same queue, so it
        // orders this frame after the last one without a semaphore or a wait on the CPU.
        vkCmdPipelineBarrier(cmds[number], VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             0, 1, &barrier, 0, nullptr, 0, nullptr);
        // The same inputs and output serve all five frames. This test looks at synchronisation and
        // does not read the image.
        VardenneUpscaleFrame frame = Frame(f, images, *output);
        frame.command_buffer = cmds[number];
        // Held at zero even though the GPU may have finished some frames, which makes the lag the
        // same on each run.
        frame.gpu_frames_completed = 0;
        ASSERT_EQ(api.dispatch(context, &frame, error, sizeof(error)), VARDENNE_UPSCALE_OK) << error;
        ASSERT_EQ(vkEndCommandBuffer(cmds[number]), VK_SUCCESS);
        // Frames 0 to 3 must cause no wait, and frame 4 raises the count to 1. The check comes
        // before the submit, so the wait happened inside dispatch, with the four earlier frames
        // already on the queue.
        EXPECT_EQ(g_queue_waits, number < 4 ? 0 : 1) << "frame " << number;
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmds[number];
        // No fence is given, so the test itself learns nothing about completion until the final
        // wait.
        ASSERT_EQ(vkQueueSubmit(device.graphics_queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    }
    // The last frame may still be running here. Its command buffer, the plug-in's objects and the
    // images must not be destroyed before it ends.
    ASSERT_EQ(vkQueueWaitIdle(device.graphics_queue), VK_SUCCESS);
    vkDestroyCommandPool(device.device, pool, nullptr);
    api.destroy(context);
}

} // namespace
} // namespace fsr3_plugin_gpu_test
