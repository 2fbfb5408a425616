// CPU time (of the recording thread) to record one FSR 3 upscale through the plug-in, loaded as
// the runtime loads it, from 1280x720 to 1920x1080, and one FSR 4 upscale from 960x540 to
// 1920x1080 (its entry points linked in, over the synthetic model's assets unless
// VARDENNE_FSR4_ASSETS names others), against recording one plain compute dispatch over the
// output with its descriptor set (pool reset, set allocation and update, pipeline and set
// binding, dispatch), in the same run. Only recording is timed: the command buffers are never
// submitted. Prints the median and mean of each, the ratios of the medians, and the GPU memory
// the FSR 4 backend holds. Runs on the first Vulkan device (the software one here), without
// validation.
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <vulkan/vulkan.h>

#include "fsr4_plugin.h"
#include "shim/vardenne_upscale.h"
#include "upscaler_record_plain_spv.h"

namespace {

// The FSR 3 case scales by 1.5 on each axis and the FSR 4 case by 2, to the same output size.
constexpr std::uint32_t kRenderW = 1280, kRenderH = 720, kOutW = 1920, kOutH = 1080;
constexpr std::uint32_t kFsr4RenderW = 960, kFsr4RenderH = 540;
constexpr int kWarmUp = 20;
constexpr int kRuns = 1000;

// Exits on the spot without destroying any Vulkan object; callers rely on it not returning and go
// on to use their handles unchecked.
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "bench_upscaler_record: %s\n", what);
    std::exit(1);
}

// Anything but VK_SUCCESS ends the program, including positive status codes such as VK_INCOMPLETE,
// so calls that may validly return one must not go through here.
void Check(VkResult result, const char* what) {
    if (result != VK_SUCCESS) {
        Fail(what);
    }
}

// Counts only the CPU time of the calling thread: time spent blocked, or work a driver does on
// threads of its own, does not show up. Both ends of an interval must therefore be read on the
// same thread.
double ThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

// Plain handles with no destructor, so copies refer to the same objects. The end of main destroys
// the device and then the instance, once each.
struct Gpu {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t family = 0;
    VkPhysicalDeviceMemoryProperties memory{};
};

Gpu MakeGpu() {
    Gpu gpu;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "bench_upscaler_record";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instance_info.pApplicationInfo = &app;
    Check(vkCreateInstance(&instance_info, nullptr, &gpu.instance), "vkCreateInstance");
    // The count doubles as the capacity of the one-element output. With several devices present
    // the call fills in the first and returns VK_INCOMPLETE, which is accepted below.
    std::uint32_t count = 1;
    const VkResult enumerated = vkEnumeratePhysicalDevices(gpu.instance, &count, &gpu.physical);
    if ((enumerated != VK_SUCCESS && enumerated != VK_INCOMPLETE) || count == 0) {
        Fail("no Vulkan device");
    }
    vkGetPhysicalDeviceMemoryProperties(gpu.physical, &gpu.memory);
    std::uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(gpu.physical, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(gpu.physical, &family_count, families.data());
    // Takes the first family that can compute, whatever else it offers. Its index is later used
    // for both the device queue and the command pool, which must agree.
    const auto family = std::find_if(families.begin(), families.end(), [](const VkQueueFamilyProperties& f) {
        return f.queueCount > 0 && (f.queueFlags & VK_QUEUE_COMPUTE_BIT);
    });
    if (family == families.end()) {
        Fail("no compute queue");
    }
    gpu.family = static_cast<std::uint32_t>(family - families.begin());
    VkPhysicalDeviceFeatures offered{};
    vkGetPhysicalDeviceFeatures(gpu.physical, &offered);
    // This feature is switched on unconditionally below, and vkCreateDevice fails when asked for a
    // feature the device does not have, so its absence is reported here by name.
    if (!offered.shaderStorageImageWriteWithoutFormat) {
        Fail("the device lacks shaderStorageImageWriteWithoutFormat");
    }
    // What the FSR 4 model's shaders use, where the device offers it.
    VkPhysicalDeviceVulkan13Features offered13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceVulkan12Features offered12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    // The query follows the pNext chain and fills the core, 1.2 and 1.3 structures in one call.
    offered12.pNext = &offered13;
    VkPhysicalDeviceFeatures2 offered2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    offered2.pNext = &offered12;
    vkGetPhysicalDeviceFeatures2(gpu.physical, &offered2);
    // The enabling chain starts from zeroed structures and copies just the features named here.
    // One the device lacks stays false, so device creation does not fail over it.
    VkPhysicalDeviceVulkan13Features features13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    features13.shaderIntegerDotProduct = offered13.shaderIntegerDotProduct;
    VkPhysicalDeviceVulkan12Features features12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    features12.pNext = &features13;
    features12.shaderFloat16 = offered12.shaderFloat16;
    features12.shaderInt8 = offered12.shaderInt8;
    features12.storageBuffer8BitAccess = offered12.storageBuffer8BitAccess;
    VkPhysicalDeviceFeatures2 features2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    features2.pNext = &features12;
    VkPhysicalDeviceFeatures& features = features2.features;
    features.shaderInt16 = offered.shaderInt16;
    features.shaderStorageImageExtendedFormats = offered.shaderStorageImageExtendedFormats;
    features.shaderStorageImageWriteWithoutFormat = VK_TRUE;
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueFamilyIndex = gpu.family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    // The core features travel inside this chain too, which is why pEnabledFeatures stays null:
    // Vulkan forbids giving both.
    device_info.pNext = &features2;
    Check(vkCreateDevice(gpu.physical, &device_info, nullptr, &gpu.device), "vkCreateDevice");
    vkGetDeviceQueue(gpu.device, gpu.family, 0, &gpu.queue);
    return gpu;
}

// Owns its three handles without a destructor, so DestroyImage must be called once for each image
// and copies share the handles. caller is the description passed by value into the frames.
struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VardenneUpscaleImage caller{};
};

// Creates the image, backs it with an allocation of its own and describes it for the plug-in. The
// layout is only written into that description: no transition is recorded, which suffices because
// the command buffers never run.
Image MakeImage(const Gpu& gpu, VkFormat format, std::uint32_t width, std::uint32_t height,
                VkImageUsageFlags usage, VkImageLayout layout) {
    Image image;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    Check(vkCreateImage(gpu.device, &info, nullptr, &image.image), "vkCreateImage");
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(gpu.device, image.image, &requirements);
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = requirements.size;
    // Picks the lowest memory type the image allows: bits 0b0110 give type 1. The count is
    // undefined for zero, but Vulkan guarantees at least one set bit. No pixel is mapped or read,
    // so any permitted type will do.
    allocate.memoryTypeIndex = static_cast<std::uint32_t>(__builtin_ctz(requirements.memoryTypeBits));
    Check(vkAllocateMemory(gpu.device, &allocate, nullptr, &image.memory), "vkAllocateMemory");
    // The memory has to be bound before a view can be created on the image.
    Check(vkBindImageMemory(gpu.device, image.image, image.memory, 0), "vkBindImageMemory");
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = image.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    Check(vkCreateImageView(gpu.device, &view, nullptr, &image.view), "vkCreateImageView");
    image.caller = {image.image, image.view, format, width, height, usage, layout};
    return image;
}

// The view goes before the image it refers to, and the memory last, once nothing is bound to it.
// The handles are not cleared, so a second call on the same image would be an error.
void DestroyImage(const Gpu& gpu, Image& image) {
    vkDestroyImageView(gpu.device, image.view, nullptr);
    vkDestroyImage(gpu.device, image.image, nullptr);
    vkFreeMemory(gpu.device, image.memory, nullptr);
}

struct Figures {
    double median_us = 0.0;
    double mean_us = 0.0;
};

// Times `record` (given the command buffer, recording) over the runs, after the warm-up.
template <typename Record>
Figures Time(const Gpu& gpu, VkCommandBuffer cmd, Record&& record) {
    std::vector<double> ns;
    // Room for all the measured runs is taken up front, so the vector never reallocates between
    // recordings.
    ns.reserve(kRuns);
    // 1,020 recordings are made: runs 0 to 19 are dropped and 20 to 1,019 kept. The callback sees
    // the full run number, warm-up included.
    for (int run = 0; run < kWarmUp + kRuns; ++run) {
        // Resetting, beginning and ending the command buffer all fall outside the two clock
        // readings. The single reset needs the pool's RESET_COMMAND_BUFFER flag.
        Check(vkResetCommandBuffer(cmd, 0), "vkResetCommandBuffer");
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        Check(vkBeginCommandBuffer(cmd, &begin), "vkBeginCommandBuffer");
        const double start = ThreadCpuNs();
        record(cmd, run);
        const double end = ThreadCpuNs();
        Check(vkEndCommandBuffer(cmd), "vkEndCommandBuffer");
        if (run >= kWarmUp) {
            ns.push_back(end - start);
        }
    }
    Figures figures;
    double total = 0.0;
    for (const double value : ns) {
        total += value;
    }
    figures.mean_us = total / double(ns.size()) / 1e3;
    // Only the middle element has to land in its sorted place, so a full sort is not needed. With
    // 1,000 values index 500 is the upper of the two middle ones. The reordering does not matter
    // to the mean, taken above.
    std::nth_element(ns.begin(), ns.begin() + ns.size() / 2, ns.end());
    figures.median_us = ns[ns.size() / 2] / 1e3;
    return figures;
}

} // namespace

// Measures the three recorders one after another on a single command buffer. The images and the
// FSR 3 frame are set up first because the later cases borrow from them, and everything is
// released only after the figures are printed.
int main() {
    const Gpu gpu = MakeGpu();
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(gpu.physical, &properties);

    // RTLD_NOW resolves the module's functions at load, so lazy binding does not land in a
    // recording. RTLD_LOCAL keeps its symbols out of the global scope: the program links in a
    // function of the same name for FSR 4, so this one is fetched through the module handle. The
    // module stays loaded because the table's functions live in it.
    void* module = dlopen(FSR3_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    const auto get_api =
        module ? reinterpret_cast<VardenneUpscaleGetApi>(dlsym(module, "vardenne_fsr_get_api")) : nullptr;
    VardenneUpscaleProviderApi api{};
    // The null test comes first, so a failed dlopen or a missing symbol ends in Fail and not in a
    // call through a null pointer.
    if (get_api == nullptr || get_api(VARDENNE_UPSCALE_ABI_VERSION, &api) != VARDENNE_UPSCALE_OK) {
        Fail("cannot load the FSR 3 plug-in");
    }
    VardenneUpscaleDevice device{gpu.instance,       gpu.physical,       gpu.device, &vkGetInstanceProcAddr,
                                 &vkGetDeviceProcAddr, gpu.queue,         gpu.family, VK_TRUE};
    const VardenneUpscaleConfig config{kRenderW, kRenderH, kOutW, kOutH, 0};
    void* context = nullptr;
    // Both plug-ins write their messages into this buffer. It starts out zeroed, so printing it is
    // valid even if a failing call leaves it untouched.
    char error[256] = {};
    if (api.create(&device, &config, &context, error, sizeof(error)) != VARDENNE_UPSCALE_OK) {
        std::fprintf(stderr, "bench_upscaler_record: create failed: %s\n", error);
        return 1;
    }

    // The storage bit is needed on the inputs as well, since the plain dispatch at the end binds
    // the colour image as a storage image.
    constexpr VkImageUsageFlags input_usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    constexpr VkImageLayout read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    Image color = MakeImage(gpu, VK_FORMAT_R16G16B16A16_SFLOAT, kRenderW, kRenderH, input_usage, read);
    Image depth = MakeImage(gpu, VK_FORMAT_R32_SFLOAT, kRenderW, kRenderH, input_usage, read);
    Image motion = MakeImage(gpu, VK_FORMAT_R16G16_SFLOAT, kRenderW, kRenderH, input_usage, read);
    Image output = MakeImage(gpu, VK_FORMAT_R16G16B16A16_SFLOAT, kOutW, kOutH, VK_IMAGE_USAGE_STORAGE_BIT,
                             VK_IMAGE_LAYOUT_GENERAL);

    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = gpu.family;
    VkCommandPool command_pool;
    Check(vkCreateCommandPool(gpu.device, &pool_info, nullptr, &command_pool), "vkCreateCommandPool");
    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = command_pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer cmd;
    Check(vkAllocateCommandBuffers(gpu.device, &allocate, &cmd), "vkAllocateCommandBuffers");

    // The upscaler: every dispatch counts the earlier ones as finished (nothing is submitted).
    VardenneUpscaleFrame frame{};
    // The frame outlives the timing loop and is reused for every run; the callback changes only
    // the command buffer and the completed count.
    frame.color = color.caller;
    frame.depth = depth.caller;
    frame.motion = motion.caller;
    frame.output = output.caller;
    frame.render_width = kRenderW;
    frame.render_height = kRenderH;
    frame.jitter_x = 0.25f;
    frame.jitter_y = -0.25f;
    frame.motion_scale_x = float(kRenderW);
    frame.motion_scale_y = float(kRenderH);
    frame.frame_time_ms = 16.6f;
    frame.pre_exposure = 1.0f;
    frame.camera_near = 0.1f;
    frame.camera_far = 1000.0f;
    frame.vertical_fov = 1.0f;
    const Figures upscale = Time(gpu, cmd, [&](VkCommandBuffer cb, int run) {
        frame.command_buffer = cb;
        // Run 0 reports no finished frames and run 5 reports five, the dispatches of runs 0 to 4.
        // The warm-up runs count too, so the number always matches the dispatches made on this
        // context.
        frame.gpu_frames_completed = static_cast<std::uint64_t>(run);
        if (api.dispatch(context, &frame, error, sizeof(error)) != VARDENNE_UPSCALE_OK) {
            std::fprintf(stderr, "bench_upscaler_record: dispatch failed: %s\n", error);
            std::exit(1);
        }
    });

    // FSR 4, with the same caller images (a 960x540 region of the inputs).
    if (std::getenv("VARDENNE_FSR4_ASSETS") == nullptr) {
        // Reached only when the variable is unset; an existing value, even an empty one, is kept.
        // It has to be in place before the FSR 4 context is created.
        setenv("VARDENNE_FSR4_ASSETS", FSR4_SYNTHETIC_ASSETS, 1);
    }
    VardenneUpscaleProviderApi fsr4{};
    // A direct call to the linked-in function, which fills a second table, so the FSR 3 table and
    // context stay usable alongside it.
    if (vardenne_fsr_get_api(VARDENNE_UPSCALE_ABI_VERSION, &fsr4) != VARDENNE_UPSCALE_OK) {
        Fail("cannot fill the FSR 4 table");
    }
    const VardenneUpscaleConfig fsr4_config{kFsr4RenderW, kFsr4RenderH, kOutW, kOutH, 0};
    void* fsr4_context = nullptr;
    if (fsr4.create(&device, &fsr4_config, &fsr4_context, error, sizeof(error)) != VARDENNE_UPSCALE_OK) {
        std::fprintf(stderr, "bench_upscaler_record: FSR 4 create failed: %s\n", error);
        return 1;
    }
    // FSR 4 gets colour, depth and motion images of its own at 960x540; only the output image is
    // shared with the FSR 3 case.
    Image fsr4_color = MakeImage(gpu, VK_FORMAT_R16G16B16A16_SFLOAT, kFsr4RenderW, kFsr4RenderH, input_usage, read);
    Image fsr4_depth = MakeImage(gpu, VK_FORMAT_R32_SFLOAT, kFsr4RenderW, kFsr4RenderH, input_usage, read);
    Image fsr4_motion = MakeImage(gpu, VK_FORMAT_R16G16_SFLOAT, kFsr4RenderW, kFsr4RenderH, input_usage, read);
    // The copy carries over the output, jitter, timing and camera values. It also holds the
    // command buffer and count of the last FSR 3 run, which the callback replaces before each
    // dispatch.
    VardenneUpscaleFrame fsr4_frame = frame;
    fsr4_frame.color = fsr4_color.caller;
    fsr4_frame.depth = fsr4_depth.caller;
    fsr4_frame.motion = fsr4_motion.caller;
    fsr4_frame.render_width = kFsr4RenderW;
    fsr4_frame.render_height = kFsr4RenderH;
    const Figures fsr4_upscale = Time(gpu, cmd, [&](VkCommandBuffer cb, int run) {
        fsr4_frame.command_buffer = cb;
        // The count starts again from 0, because this context has seen none of the earlier
        // dispatches.
        fsr4_frame.gpu_frames_completed = static_cast<std::uint64_t>(run);
        if (fsr4.dispatch(fsr4_context, &fsr4_frame, error, sizeof(error)) != VARDENNE_UPSCALE_OK) {
            std::fprintf(stderr, "bench_upscaler_record: FSR 4 dispatch failed: %s\n", error);
            std::exit(1);
        }
    });
    // What the backend holds on the GPU: its resources and the staging buffers not yet released.
    auto* fsr4_internals = static_cast<Fsr4Plugin::Context*>(fsr4_context);
    std::uint64_t fsr4_bytes = 0;
    // Asked after the last recording and before the context is destroyed, so the figure covers
    // what 1,020 dispatches have left allocated. The cast above holds only for a context made by
    // the linked-in plug-in, whose type is known here.
    fsr4_internals->backend.cbGetEffectGpuMemUsage(&fsr4_internals->backend, 0, &fsr4_bytes);

    // The plain dispatch: two storage images, one set from a pool reset for every recording.
    VkDescriptorSetLayoutBinding bindings[2] = {};
    // Binding 0 will take the colour image and binding 1 the output, the order in which the images
    // array is filled below.
    for (std::uint32_t i = 0; i < 2; ++i) {
        bindings[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    }
    VkDescriptorSetLayoutCreateInfo set_layout_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_layout_info.bindingCount = 2;
    set_layout_info.pBindings = bindings;
    VkDescriptorSetLayout set_layout;
    Check(vkCreateDescriptorSetLayout(gpu.device, &set_layout_info, nullptr, &set_layout), "set layout");
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    VkPipelineLayout pipeline_layout;
    Check(vkCreatePipelineLayout(gpu.device, &layout_info, nullptr, &pipeline_layout), "pipeline layout");
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // The size is in bytes, so this relies on the SPIR-V being a true array in the header; for a
    // pointer sizeof would give the pointer's size.
    module_info.codeSize = sizeof(upscaler_record_plain_spv);
    module_info.pCode = upscaler_record_plain_spv;
    VkShaderModule shader;
    Check(vkCreateShaderModule(gpu.device, &module_info, nullptr, &shader), "shader module");
    VkComputePipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline_info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = shader;
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = pipeline_layout;
    VkPipeline pipeline;
    Check(vkCreateComputePipelines(gpu.device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline), "pipeline");
    // Room for exactly one set with its two storage images, so a second allocation without a reset
    // in between would not fit.
    const VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 2};
    VkDescriptorPoolCreateInfo descriptor_pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    descriptor_pool_info.maxSets = 1;
    descriptor_pool_info.poolSizeCount = 1;
    descriptor_pool_info.pPoolSizes = &pool_size;
    VkDescriptorPool descriptor_pool;
    Check(vkCreateDescriptorPool(gpu.device, &descriptor_pool_info, nullptr, &descriptor_pool), "descriptor pool");
    const Figures plain = Time(gpu, cmd, [&](VkCommandBuffer cb, int) {
        // Gives the previous run's set back to the pool. This is allowed because the command
        // buffer that bound it was never submitted, so no set is still in use by the device.
        Check(vkResetDescriptorPool(gpu.device, descriptor_pool, 0), "vkResetDescriptorPool");
        VkDescriptorSetAllocateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        set_info.descriptorPool = descriptor_pool;
        set_info.descriptorSetCount = 1;
        set_info.pSetLayouts = &set_layout;
        VkDescriptorSet set;
        Check(vkAllocateDescriptorSets(gpu.device, &set_info, &set), "vkAllocateDescriptorSets");
        // Storage images are bound in the GENERAL layout and need no sampler. The colour image was
        // described to the upscaler as read-only, but with nothing executed no transition between
        // the two is needed.
        const VkDescriptorImageInfo images[2] = {{VK_NULL_HANDLE, color.view, VK_IMAGE_LAYOUT_GENERAL},
                                                 {VK_NULL_HANDLE, output.view, VK_IMAGE_LAYOUT_GENERAL}};
        VkWriteDescriptorSet writes[2] = {};
        for (std::uint32_t i = 0; i < 2; ++i) {
            writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            writes[i].dstSet = set;
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
            writes[i].pImageInfo = &images[i];
        }
        // The writes come before the bind: changing an ordinary set after it has been bound would
        // invalidate the command buffer being recorded. The images array only has to live until
        // this call returns.
        vkUpdateDescriptorSets(gpu.device, 2, writes, 0, nullptr);
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set, 0, nullptr);
        // One group for each 8x8 block of the output: 240 by 135 groups. Both divisions are exact,
        // so no edge is left over; another output size would need rounding up.
        vkCmdDispatch(cb, kOutW / 8, kOutH / 8, 1);
    });

    std::printf("device: %s; %d recordings each after %d unmeasured\n", properties.deviceName, kRuns, kWarmUp);
    std::printf("FSR 3 dispatch through the plug-in (%ux%u -> %ux%u): median %8.2f us, mean %8.2f us\n",
                kRenderW, kRenderH, kOutW, kOutH, upscale.median_us, upscale.mean_us);
    std::printf("FSR 4 dispatch through the plug-in (%ux%u -> %ux%u):  median %8.2f us, mean %8.2f us\n",
                kFsr4RenderW, kFsr4RenderH, kOutW, kOutH, fsr4_upscale.median_us, fsr4_upscale.mean_us);
    std::printf("plain compute dispatch with its descriptor set:        median %8.2f us, mean %8.2f us\n",
                plain.median_us, plain.mean_us);
    // Medians are compared because a few unusually slow recordings can pull a mean up but hardly
    // move the middle value. A ratio of 10 means the upscale takes ten times the CPU time of the
    // plain dispatch.
    std::printf("ratio of the medians (FSR 3 / plain): %.2f\n", upscale.median_us / plain.median_us);
    std::printf("ratio of the medians (FSR 4 / plain): %.2f\n", fsr4_upscale.median_us / plain.median_us);
    std::printf("FSR 4 GPU memory (cbGetEffectGpuMemUsage): %.1f MiB\n", double(fsr4_bytes) / (1024.0 * 1024.0));

    // The contexts go first, while the device they were created on still exists. No wait for the
    // device is needed, since no work was ever submitted.
    api.destroy(context);
    fsr4.destroy(fsr4_context);
    vkDestroyDescriptorPool(gpu.device, descriptor_pool, nullptr);
    vkDestroyPipeline(gpu.device, pipeline, nullptr);
    vkDestroyShaderModule(gpu.device, shader, nullptr);
    vkDestroyPipelineLayout(gpu.device, pipeline_layout, nullptr);
    vkDestroyDescriptorSetLayout(gpu.device, set_layout, nullptr);
    // Frees the command buffer along with the pool, so it needs no call of its own.
    vkDestroyCommandPool(gpu.device, command_pool, nullptr);
    for (Image* image : {&color, &depth, &motion, &output, &fsr4_color, &fsr4_depth, &fsr4_motion}) {
        DestroyImage(gpu, *image);
    }
    // The device goes after everything created from it, and the instance after the device.
    vkDestroyDevice(gpu.device, nullptr);
    vkDestroyInstance(gpu.instance, nullptr);
    return 0;
}
