// Draws per second through the whole GPU road against a native Vulkan program. The guest program
// draws K small triangles per frame into a 256 x 256 R8G8B8A8 target, one submission and one
// label wait per frame, on the runtime (whose window needs an X server: run it under xvfb-run
// where there is none); it runs for F and for 2F frames (F and K from
// road.txt in its app0 folder), timing its frames itself, and the difference of the two times
// removes start-up and shader compilation (which the first frame waits for). The native program draws the same triangles into the same target format
// and size with a GLSL pair, one submission and fence wait per frame, on the same device, timed
// over F and 2F frames the same way. Printed: draws per second of both and the ratio of times per
// draw, with the draw pipe on and off; above the goal, where the runtime's time goes.
// Three modes in one run, each with the load average beside it:
//   light   K small triangles a frame (goal: runtime/native at most 1.3);
//   loaded  the same while the bench keeps one busy thread per processor at normal priority,
//           as a game's own threads do (goal 1.5);
//   heavy   2,000 draws a frame, each with its own V# in user data, every tenth switching the
//           texture its pixel program samples, every hundredth switching the pipeline by its
//           blend state; the native program binds the same per draw (goal 1.3).
// And the first frame's extra time over a steady frame, the runtime's against the native
// program's (goal: within 0.2 s).
// Built with the tree, run by hand: build/bench/bench_draw_road [F K] [MODE ...], MODE one of
// light, loaded and heavy (all three when none is named).

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vulkan/vulkan.h>

#include "triangle_road.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr double FirstFrameGoal = 0.2; // seconds over the native program's first frame
constexpr uint32_t HeavyDraws = 2000;

#define VK_OK(call)                                                                  \
    do {                                                                             \
        const VkResult result_ = (call);                                             \
        if (result_ != VK_SUCCESS) {                                                 \
            std::fprintf(stderr, "%s failed: %d\n", #call, static_cast<int>(result_)); \
            std::exit(1);                                                            \
        }                                                                            \
    } while (0)

std::vector<char> ReadBytes(const std::string& path) {
    std::ifstream file{path, std::ios::binary};
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

// The native program: the same triangles, the same target, one submission and wait per frame.
class NativeRoad {
public:
    NativeRoad(uint32_t draws, bool heavy) : draws{draws}, heavy{heavy} {
        const VkApplicationInfo app{.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
                                    .pApplicationName = "bench_draw_road",
                                    .apiVersion = VK_API_VERSION_1_3};
        const VkInstanceCreateInfo instance_info{.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
                                                 .pApplicationInfo = &app};
        VK_OK(vkCreateInstance(&instance_info, nullptr, &instance));
        uint32_t count = 0;
        VK_OK(vkEnumeratePhysicalDevices(instance, &count, nullptr));
        std::vector<VkPhysicalDevice> devices(count);
        VK_OK(vkEnumeratePhysicalDevices(instance, &count, devices.data()));
        if (devices.empty()) {
            std::fprintf(stderr, "no Vulkan device\n");
            std::exit(1);
        }
        physical = devices[0];
        VkPhysicalDeviceProperties properties{};
        vkGetPhysicalDeviceProperties(physical, &properties);
        device_name = properties.deviceName;

        vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
        std::vector<VkQueueFamilyProperties> families(count);
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
        for (uint32_t i = 0; i < count; ++i) {
            if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
                family = i;
                break;
            }
        }
        const float priority = 1.0f;
        const VkDeviceQueueCreateInfo queue_info{.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
                                                 .queueFamilyIndex = family,
                                                 .queueCount = 1,
                                                 .pQueuePriorities = &priority};
        VkPhysicalDeviceVulkan13Features features13{
            .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES,
            .synchronization2 = VK_TRUE,
            .dynamicRendering = VK_TRUE};
        const VkDeviceCreateInfo device_info{.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
                                             .pNext = &features13,
                                             .queueCreateInfoCount = 1,
                                             .pQueueCreateInfos = &queue_info};
        VK_OK(vkCreateDevice(physical, &device_info, nullptr, &device));
        vkGetDeviceQueue(device, family, 0, &queue);

        MakeTarget();
        MakeVertices();
        const VkCommandPoolCreateInfo pool_info{
            .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
            .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
            .queueFamilyIndex = family};
        VK_OK(vkCreateCommandPool(device, &pool_info, nullptr, &pool));
        const VkCommandBufferAllocateInfo alloc{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                                .commandPool = pool,
                                                .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                                .commandBufferCount = 1};
        VK_OK(vkAllocateCommandBuffers(device, &alloc, &cmd));
        const VkFenceCreateInfo fence_info{.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        VK_OK(vkCreateFence(device, &fence_info, nullptr, &fence));
        if (heavy) {
            MakeTextures();
        }
        MakePipeline();
    }

    ~NativeRoad() {
        vkDeviceWaitIdle(device);
        vkDestroyFence(device, fence, nullptr);
        vkDestroyCommandPool(device, pool, nullptr);
        vkDestroyPipeline(device, pipeline, nullptr);
        vkDestroyPipeline(device, blended, nullptr);
        vkDestroyPipelineLayout(device, layout, nullptr);
        vkDestroyDescriptorPool(device, descriptor_pool, nullptr);
        vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
        vkDestroySampler(device, sampler, nullptr);
        for (uint32_t t = 0; t < 2; ++t) {
            vkDestroyImageView(device, texture_views[t], nullptr);
            vkDestroyImage(device, textures[t], nullptr);
        }
        vkDestroyImageView(device, view, nullptr);
        vkDestroyImage(device, image, nullptr);
        vkDestroyBuffer(device, vertices, nullptr);
        for (VkDeviceMemory memory : memories) {
            vkFreeMemory(device, memory, nullptr);
        }
        vkDestroyDevice(device, nullptr);
        vkDestroyInstance(instance, nullptr);
    }

    const std::string& DeviceName() const {
        return device_name;
    }

    struct Times {
        double total = 0;  // seconds
        double wait = 0;   // of it, waiting for the fence
    };

    Times RunFrames(uint32_t frames) {
        Times times;
        const auto start = Clock::now();
        for (uint32_t i = 0; i < frames; ++i) {
            Record();
            const VkSubmitInfo submit{.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
                                      .commandBufferCount = 1,
                                      .pCommandBuffers = &cmd};
            VK_OK(vkQueueSubmit(queue, 1, &submit, fence));
            const auto wait_start = Clock::now();
            VK_OK(vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX));
            times.wait += std::chrono::duration<double>(Clock::now() - wait_start).count();
            VK_OK(vkResetFences(device, 1, &fence));
        }
        times.total = std::chrono::duration<double>(Clock::now() - start).count();
        return times;
    }

private:
    uint32_t MemoryType(uint32_t bits, VkMemoryPropertyFlags wanted) const {
        VkPhysicalDeviceMemoryProperties memory{};
        vkGetPhysicalDeviceMemoryProperties(physical, &memory);
        for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
            if ((bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) {
                return i;
            }
        }
        std::fprintf(stderr, "no memory type\n");
        std::exit(1);
    }

    VkDeviceMemory Allocate(const VkMemoryRequirements& requirements, VkMemoryPropertyFlags flags) {
        const VkMemoryAllocateInfo info{.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
                                        .allocationSize = requirements.size,
                                        .memoryTypeIndex = MemoryType(requirements.memoryTypeBits, flags)};
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VK_OK(vkAllocateMemory(device, &info, nullptr, &memory));
        memories.push_back(memory);
        return memory;
    }

    // A 2D RGBA8 image of one level in device memory, and its view.
    void MakeImage(uint32_t width, uint32_t height, VkImageUsageFlags usage, VkImage& made,
                   VkImageView& made_view) {
        const VkImageCreateInfo info{.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
                                     .imageType = VK_IMAGE_TYPE_2D,
                                     .format = VK_FORMAT_R8G8B8A8_UNORM,
                                     .extent = {width, height, 1},
                                     .mipLevels = 1,
                                     .arrayLayers = 1,
                                     .samples = VK_SAMPLE_COUNT_1_BIT,
                                     .tiling = VK_IMAGE_TILING_OPTIMAL,
                                     .usage = usage};
        VK_OK(vkCreateImage(device, &info, nullptr, &made));
        VkMemoryRequirements requirements{};
        vkGetImageMemoryRequirements(device, made, &requirements);
        VK_OK(vkBindImageMemory(device, made,
                                Allocate(requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT), 0));
        const VkImageViewCreateInfo view_info{
            .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
            .image = made,
            .viewType = VK_IMAGE_VIEW_TYPE_2D,
            .format = VK_FORMAT_R8G8B8A8_UNORM,
            .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
        VK_OK(vkCreateImageView(device, &view_info, nullptr, &made_view));
    }

    void MakeTarget() {
        MakeImage(ROAD_WIDTH, ROAD_HEIGHT,
                  VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, image, view);
    }

    void MakeVertices() {
        const VkDeviceSize bytes = VkDeviceSize{draws} * 6 * sizeof(float);
        const VkBufferCreateInfo info{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                      .size = bytes,
                                      .usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT};
        VK_OK(vkCreateBuffer(device, &info, nullptr, &vertices));
        VkMemoryRequirements requirements{};
        vkGetBufferMemoryRequirements(device, vertices, &requirements);
        const VkDeviceMemory memory =
            Allocate(requirements, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        VK_OK(vkBindBufferMemory(device, vertices, memory, 0));
        void* mapped = nullptr;
        VK_OK(vkMapMemory(device, memory, 0, bytes, 0, &mapped));
        auto* floats = static_cast<float*>(mapped);
        for (uint32_t i = 0; i < draws; ++i) {
            road_small_triangle(i, draws, floats + 6 * i);
        }
        vkUnmapMemory(device, memory);
    }

    VkShaderModule Module(const std::string& path) {
        const std::vector<char> code = ReadBytes(path);
        const VkShaderModuleCreateInfo info{.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
                                            .codeSize = code.size(),
                                            .pCode = reinterpret_cast<const uint32_t*>(code.data())};
        VkShaderModule module = VK_NULL_HANDLE;
        VK_OK(vkCreateShaderModule(device, &info, nullptr, &module));
        return module;
    }

    // The heavy frames' two white textures (cleared on the device), their sampler and a
    // descriptor set for each.
    void MakeTextures() {
        constexpr uint32_t Size = 64; // as the guest's
        VK_OK(vkResetCommandBuffer(cmd, 0));
        const VkCommandBufferBeginInfo begin{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                             .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
        VK_OK(vkBeginCommandBuffer(cmd, &begin));
        for (uint32_t t = 0; t < 2; ++t) {
            MakeImage(Size, Size, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                      textures[t], texture_views[t]);
            VkImageMemoryBarrier2 barrier{
                .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2,
                .dstStageMask = VK_PIPELINE_STAGE_2_CLEAR_BIT,
                .dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT,
                .oldLayout = VK_IMAGE_LAYOUT_UNDEFINED,
                .newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                .image = textures[t],
                .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
            const VkDependencyInfo to_clear{.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO,
                                            .imageMemoryBarrierCount = 1,
                                            .pImageMemoryBarriers = &barrier};
            vkCmdPipelineBarrier2(cmd, &to_clear);
            const VkClearColorValue white{.float32 = {1.0f, 1.0f, 1.0f, 1.0f}};
            vkCmdClearColorImage(cmd, textures[t], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &white, 1,
                                 &barrier.subresourceRange);
            barrier.srcStageMask = VK_PIPELINE_STAGE_2_CLEAR_BIT;
            barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
            barrier.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
            barrier.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
            barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
            barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
            vkCmdPipelineBarrier2(cmd, &to_clear);
        }
        VK_OK(vkEndCommandBuffer(cmd));
        const VkSubmitInfo submit{.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
                                  .commandBufferCount = 1,
                                  .pCommandBuffers = &cmd};
        VK_OK(vkQueueSubmit(queue, 1, &submit, fence));
        VK_OK(vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX));
        VK_OK(vkResetFences(device, 1, &fence));

        const VkSamplerCreateInfo sampler_info{.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO,
                                               .addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                                               .addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                                               .addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE};
        VK_OK(vkCreateSampler(device, &sampler_info, nullptr, &sampler));
        const VkDescriptorSetLayoutBinding binding{
            .binding = 0,
            .descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
            .descriptorCount = 1,
            .stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT};
        const VkDescriptorSetLayoutCreateInfo set_info{
            .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO,
            .bindingCount = 1,
            .pBindings = &binding};
        VK_OK(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout));
        const VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2};
        const VkDescriptorPoolCreateInfo pool_info{
            .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
            .maxSets = 2,
            .poolSizeCount = 1,
            .pPoolSizes = &pool_size};
        VK_OK(vkCreateDescriptorPool(device, &pool_info, nullptr, &descriptor_pool));
        const VkDescriptorSetLayout layouts[2] = {set_layout, set_layout};
        const VkDescriptorSetAllocateInfo alloc{.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
                                                .descriptorPool = descriptor_pool,
                                                .descriptorSetCount = 2,
                                                .pSetLayouts = layouts};
        VK_OK(vkAllocateDescriptorSets(device, &alloc, sets));
        for (uint32_t t = 0; t < 2; ++t) {
            const VkDescriptorImageInfo image_info{sampler, texture_views[t],
                                                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
            const VkWriteDescriptorSet write{.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
                                             .dstSet = sets[t],
                                             .descriptorCount = 1,
                                             .descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                             .pImageInfo = &image_info};
            vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
        }
    }

    void MakePipeline() {
        // The heavy frames sample a texture of a descriptor set.
        const VkPushConstantRange range{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16};
        const VkPipelineLayoutCreateInfo layout_info{.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
                                                     .setLayoutCount = heavy ? 1u : 0u,
                                                     .pSetLayouts = &set_layout,
                                                     .pushConstantRangeCount = 1,
                                                     .pPushConstantRanges = &range};
        VK_OK(vkCreatePipelineLayout(device, &layout_info, nullptr, &layout));
        const VkShaderModule vs = Module(std::string{ROAD_SHADER_DIR} + "/road.vert.spv");
        const VkShaderModule fs = Module(std::string{ROAD_SHADER_DIR} +
                                         (heavy ? "/road_texel.frag.spv" : "/road.frag.spv"));
        const VkPipelineShaderStageCreateInfo stages[2] = {
            {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
             .stage = VK_SHADER_STAGE_VERTEX_BIT,
             .module = vs,
             .pName = "main"},
            {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
             .stage = VK_SHADER_STAGE_FRAGMENT_BIT,
             .module = fs,
             .pName = "main"}};
        const VkVertexInputBindingDescription binding{0, 8, VK_VERTEX_INPUT_RATE_VERTEX};
        const VkVertexInputAttributeDescription attribute{0, 0, VK_FORMAT_R32G32_SFLOAT, 0};
        const VkPipelineVertexInputStateCreateInfo input{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO,
            .vertexBindingDescriptionCount = 1,
            .pVertexBindingDescriptions = &binding,
            .vertexAttributeDescriptionCount = 1,
            .pVertexAttributeDescriptions = &attribute};
        const VkPipelineInputAssemblyStateCreateInfo assembly{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO,
            .topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};
        const VkPipelineViewportStateCreateInfo viewport{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO,
            .viewportCount = 1,
            .scissorCount = 1};
        const VkPipelineRasterizationStateCreateInfo raster{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO,
            .polygonMode = VK_POLYGON_MODE_FILL,
            .cullMode = VK_CULL_MODE_NONE,
            .frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE,
            .lineWidth = 1.0f};
        const VkPipelineMultisampleStateCreateInfo multisample{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO,
            .rasterizationSamples = VK_SAMPLE_COUNT_1_BIT};
        // The second pipeline blends ONE * source + ZERO * destination: the same picture.
        VkPipelineColorBlendAttachmentState blend_attachment{
            .srcColorBlendFactor = VK_BLEND_FACTOR_ONE,
            .dstColorBlendFactor = VK_BLEND_FACTOR_ZERO,
            .srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE,
            .dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO,
            .colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                              VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT};
        const VkPipelineColorBlendStateCreateInfo blend{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO,
            .attachmentCount = 1,
            .pAttachments = &blend_attachment};
        const VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
        const VkPipelineDynamicStateCreateInfo dynamic{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO,
            .dynamicStateCount = 2,
            .pDynamicStates = dynamic_states};
        const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
        const VkPipelineRenderingCreateInfo rendering{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO,
            .colorAttachmentCount = 1,
            .pColorAttachmentFormats = &format};
        const VkGraphicsPipelineCreateInfo info{.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO,
                                                .pNext = &rendering,
                                                .stageCount = 2,
                                                .pStages = stages,
                                                .pVertexInputState = &input,
                                                .pInputAssemblyState = &assembly,
                                                .pViewportState = &viewport,
                                                .pRasterizationState = &raster,
                                                .pMultisampleState = &multisample,
                                                .pColorBlendState = &blend,
                                                .pDynamicState = &dynamic,
                                                .layout = layout};
        VK_OK(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline));
        blend_attachment.blendEnable = VK_TRUE;
        VK_OK(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &blended));
        vkDestroyShaderModule(device, vs, nullptr);
        vkDestroyShaderModule(device, fs, nullptr);
    }

    void Record() {
        VK_OK(vkResetCommandBuffer(cmd, 0));
        const VkCommandBufferBeginInfo begin{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                             .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
        VK_OK(vkBeginCommandBuffer(cmd, &begin));
        // The previous frame's writes before this frame's loads and writes.
        const VkImageMemoryBarrier2 barrier{
            .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2,
            .srcStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
            .srcAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
            .dstStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
            .dstAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
            .oldLayout = first ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            .newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            .image = image,
            .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
        const VkDependencyInfo dependency{.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO,
                                          .imageMemoryBarrierCount = 1,
                                          .pImageMemoryBarriers = &barrier};
        vkCmdPipelineBarrier2(cmd, &dependency);
        VkRenderingAttachmentInfo attachment{
            .sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO,
            .imageView = view,
            .imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            .loadOp = first ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD,
            .storeOp = VK_ATTACHMENT_STORE_OP_STORE};
        const uint32_t background = ROAD_BACKGROUND;
        for (uint32_t c = 0; c < 4; ++c) {
            attachment.clearValue.color.float32[c] = ((background >> (8 * c)) & 0xFF) / 255.0f;
        }
        first = false;
        const VkRenderingInfo rendering{.sType = VK_STRUCTURE_TYPE_RENDERING_INFO,
                                        .renderArea = {{0, 0}, {ROAD_WIDTH, ROAD_HEIGHT}},
                                        .layerCount = 1,
                                        .colorAttachmentCount = 1,
                                        .pColorAttachments = &attachment};
        vkCmdBeginRendering(cmd, &rendering);
        const VkViewport viewport{0, 0, ROAD_WIDTH, ROAD_HEIGHT, 0.0f, 1.0f};
        const VkRect2D scissor{{0, 0}, {ROAD_WIDTH, ROAD_HEIGHT}};
        vkCmdSetViewport(cmd, 0, 1, &viewport);
        vkCmdSetScissor(cmd, 0, 1, &scissor);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        const float colour[4] = {ROAD_COLOR_R, ROAD_COLOR_G, ROAD_COLOR_B, ROAD_COLOR_A};
        vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(colour), colour);
        // A vertex buffer per draw, as the guest gives each draw descriptors of its own.
        for (uint32_t i = 0; i < draws; ++i) {
            if (heavy && i % 100 == 0) {
                vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                  (i / 100) % 2 != 0 ? blended : pipeline);
            }
            if (heavy && i % 10 == 0) {
                vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1,
                                        &sets[(i / 10) % 2], 0, nullptr);
            }
            const VkDeviceSize offset = VkDeviceSize{i} * 6 * sizeof(float);
            vkCmdBindVertexBuffers(cmd, 0, 1, &vertices, &offset);
            vkCmdDraw(cmd, 3, 1, 0, 0);
        }
        vkCmdEndRendering(cmd);
        VK_OK(vkEndCommandBuffer(cmd));
    }

    uint32_t draws;
    bool heavy;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    std::string device_name;
    uint32_t family = 0;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::vector<VkDeviceMemory> memories;
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkBuffer vertices = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipeline blended = VK_NULL_HANDLE;
    VkImage textures[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    VkImageView texture_views[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
    VkDescriptorSet sets[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    bool first = true;
};

struct RuntimeRun {
    double seconds = 0; // the program's own time of its frames
    double wall = 0;    // the whole process
    std::string out;
};

// Runs the runtime on the program with `app0`, the environment ours plus `env`, and
// returns its wall time and standard output; a failed run ends the benchmark.
RuntimeRun RunRuntime(const std::string& app0, const std::string& scratch,
                      const std::vector<std::string>& env) {
    std::vector<std::string> env_text = env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "VARDENNE_", 9) != 0) {
            env_text.emplace_back(*e);
        }
    }
    env_text.emplace_back("VARDENNE_PAD_DIAG=0");
    std::vector<char*> envp;
    for (std::string& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program = ROAD_RUNTIME, boot = ROAD_BOOT, app0_arg = app0;
    std::string user = scratch + "/user", app0_flag = "--app0", user_flag = "--user";
    fs::create_directories(user);
    char* argv[] = {program.data(), boot.data(),      app0_flag.data(), app0_arg.data(),
                    user_flag.data(), user.data(), nullptr};
    const std::string out_path = scratch + "/out.txt", err_path = scratch + "/err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    RuntimeRun run;
    run.wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::ostringstream out;
    out << std::ifstream{out_path}.rdbuf();
    run.out = out.str();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ostringstream err;
        err << std::ifstream{err_path}.rdbuf();
        std::fprintf(stderr, "runtime run failed (status %d):\n%s%s\n", status, run.out.c_str(),
                     err.str().c_str());
        std::exit(1);
    }
    double microseconds = 0;
    std::ifstream{user + "/data/road_time.txt"} >> microseconds;
    run.seconds = microseconds / 1e6;
    return run;
}

// An app0 folder like the built one, whose road.txt asks for `frames` frames of `draws` draws.
std::string MakeApp0(const std::string& scratch, uint32_t frames, uint32_t draws, bool heavy) {
    const std::string app0 = scratch + "/app0_" + std::to_string(frames) + "_" +
                             std::to_string(draws) + (heavy ? "_heavy" : "");
    fs::remove_all(app0);
    fs::copy(ROAD_APP0, app0, fs::copy_options::recursive);
    std::ofstream{app0 + "/road.txt", std::ios::trunc}
        << frames << " " << draws << " " << (heavy ? 1 : 0) << "\n";
    return app0;
}

// CPU milliseconds per thread name, summed over threads of one name, from the runtime's
// "CPU time by thread" lines ("Runtime:   NAME   N ms (...)").
std::map<std::string, double> ThreadTimes(const std::string& out) {
    std::map<std::string, double> times;
    const std::regex row{R"(^Runtime:   (\S.*?)\s+(\d+) ms \()"};
    std::istringstream lines{out};
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, row)) {
            const std::string name = match[1].str();
            // lavapipe's rasterizer threads as one row.
            times[name.rfind("llvmpipe", 0) == 0 ? "llvmpipe-*" : name] += std::stod(match[2].str());
        }
    }
    return times;
}

// What a thread of the runtime does on the road of a draw.
const char* ThreadRole(const std::string& name) {
    if (name == "main") {
        return "guest program: commands, submission, label polling";
    }
    if (name == "Mirelin:GpuComm") {
        return "command processor: walk, pipeline lookup, and with the pipe off binding and recording";
    }
    if (name == "ps4:DrawRec") {
        return "draw pipe: binding and recording";
    }
    if (name.rfind("llvmpipe", 0) == 0) {
        return "lavapipe's rasterizer threads: GPU work";
    }
    if (name == "vardenne-runtim") {
        return "unnamed threads (lavapipe's queue among them): submission and GPU work";
    }
    return "";
}

// Per draw, how much more CPU each thread spent in the longer run.
void PrintThreadShares(const RuntimeRun& once, const RuntimeRun& twice, double draws) {
    const std::map<std::string, double> a = ThreadTimes(once.out);
    const std::map<std::string, double> b = ThreadTimes(twice.out);
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [name, ms] : b) {
        const auto it = a.find(name);
        const double per_draw_us = (ms - (it != a.end() ? it->second : 0.0)) * 1e3 / draws;
        if (per_draw_us >= 0.5) {
            rows.emplace_back(per_draw_us, name);
        }
    }
    std::sort(rows.rbegin(), rows.rend());
    for (const auto& [us, name] : rows) {
        std::printf("      %-16s %8.2f us CPU a draw  %s\n", name.c_str(), us, ThreadRole(name));
    }
}

// One busy thread per processor at normal priority while it lives: the machine as a game's own
// threads (or other programs) keep it.
class Load {
public:
    Load() {
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            threads.emplace_back([this] {
                volatile uint64_t sink = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    for (int k = 0; k < 4096; ++k) {
                        sink = sink + static_cast<uint64_t>(k);
                    }
                }
            });
        }
    }
    ~Load() {
        stop.store(true);
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

private:
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
};

double LoadAverage() {
    double one = 0;
    std::ifstream{"/proc/loadavg"} >> one;
    return one;
}

struct Mode {
    const char* name;
    uint32_t frames;
    uint32_t draws;
    bool heavy;
    bool loaded;
    double goal;
    int pairs; // F and 2F runs, back to back, per program
};

// The time of F frames from pairs of an F-frame and a 2F-frame run made back to back: the median
// pair's difference. Each difference comes from runs under the same conditions, and the median
// keeps one stalled or one unusually quick run out of the figure (the fastest F run and the
// fastest 2F run, taken apart, can come from different phases of the machine and give a
// difference that is too small, or negative). Returns the index of the median pair.
size_t MedianPair(const std::vector<double>& differences) {
    std::vector<size_t> order(differences.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return differences[a] < differences[b]; });
    return order[order.size() / 2];
}

// "from A to B us a draw" over the pairs, for the reader to see the noise.
std::string PairSpread(const std::vector<double>& differences, double draws) {
    const auto [low, high] = std::minmax_element(differences.begin(), differences.end());
    char text[64];
    std::snprintf(text, sizeof(text), "pairs %.2f to %.2f us a draw", *low / draws * 1e6,
                  *high / draws * 1e6);
    return text;
}

struct Native {
    double per_draw = 0;
    double wait_per_draw = 0;
    double first_frame = 0; // construction and first frame, over a steady frame
};

Native MeasureNative(const Mode& mode) {
    const double measured_draws = static_cast<double>(mode.frames) * mode.draws;
    const auto start = Clock::now();
    NativeRoad native{mode.draws, mode.heavy};
    const double first = std::chrono::duration<double>(Clock::now() - start).count() +
                         native.RunFrames(1).total;
    native.RunFrames(1); // first-use costs
    // Pairs of runs, as the runtime's are measured; the GPU wait from the same pair as the time.
    std::vector<double> differences, waits;
    for (int pair = 0; pair < mode.pairs; ++pair) {
        const NativeRoad::Times once = native.RunFrames(mode.frames);
        const NativeRoad::Times twice = native.RunFrames(2 * mode.frames);
        differences.push_back(twice.total - once.total);
        waits.push_back(twice.wait - once.wait);
    }
    const size_t median = MedianPair(differences);
    Native result;
    result.per_draw = differences[median] / measured_draws;
    result.wait_per_draw = waits[median] / measured_draws;
    result.first_frame = first - differences[median] / mode.frames;
    if (differences[median] <= 0) {
        // Other processes stalled the shorter runs by more than the longer ones took: no
        // figure to hold the runtime against.
        std::printf("  native Vulkan:        not measurable (%s)\n",
                    PairSpread(differences, measured_draws).c_str());
        result.per_draw = result.wait_per_draw = std::numeric_limits<double>::quiet_NaN();
        return result;
    }
    std::printf("  native Vulkan:        %10.0f draws/s  (%.2f us a draw, %.2f us of it waiting "
                "for the GPU; first frame %+.3f s; %s)  [%s]\n",
                1.0 / result.per_draw, result.per_draw * 1e6, result.wait_per_draw * 1e6,
                result.first_frame, PairSpread(differences, measured_draws).c_str(),
                native.DeviceName().c_str());
    return result;
}

uint32_t AffinityCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? static_cast<uint32_t>(CPU_COUNT(&set))
                                                         : std::thread::hardware_concurrency();
}

} // namespace

int main(int argc, char** argv) {
    uint32_t frames = 0, draws = 0;
    {
        std::ifstream config{std::string{ROAD_APP0} + "/road.txt"};
        config >> frames >> draws;
    }
    int first_mode_arg = 1;
    if (argc >= 3 && std::isdigit(static_cast<unsigned char>(argv[1][0])) != 0) {
        frames = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
        draws = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
        first_mode_arg = 3;
    }
    std::vector<std::string> wanted(argv + first_mode_arg, argv + argc);
    const auto known = [](const std::string& name) {
        return name == "light" || name == "loaded" || name == "heavy";
    };
    if (frames == 0 || draws == 0 || draws > 2048 ||
        !std::all_of(wanted.begin(), wanted.end(), known)) {
        std::fprintf(stderr, "usage: bench_draw_road [frames draws] [light|loaded|heavy ...]  "
                             "(draws 1 to 2048; default from road.txt of the program's app0 "
                             "folder; every mode when none is named)\n");
        return 2;
    }
    // Both programs on the same software device.
    constexpr const char* Lavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
    setenv("VK_ICD_FILENAMES", Lavapipe, 0);
    // The runtime's default: the pipe on with at least 16 usable processors.
    const char* const default_pipe = AffinityCount() >= 16 ? "1" : "0";
    // The heavy mode measures three times the light mode's draws: its F frames take about as
    // long as a scheduler's stall on a busy machine, which swung single pairs by 10x.
    const uint32_t heavy_frames = std::max<uint32_t>(4, 3 * frames * draws / HeavyDraws);
    const Mode modes[] = {
        {"light", frames, draws, false, false, 1.3, 3},
        // The noisiest: more pairs, each three times as long (with every core busy, a pair of
        // the light mode's length came out negative for the native program in some runs).
        {"loaded", 3 * frames, draws, false, true, 1.5, 5},
        {"heavy", heavy_frames, HeavyDraws, true, false, 1.3, 5},
    };
    std::printf("timed over pairs of F and 2F frames (the median pair); the draw pipe is on by default here: %s\n",
                default_pipe[0] == '1' ? "yes" : "no");

    const std::string scratch =
        (fs::temp_directory_path() / ("bench_draw_road-" + std::to_string(getpid()))).string();
    fs::create_directories(scratch);
    std::vector<std::string> summary;
    for (const Mode& mode : modes) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), mode.name) == wanted.end()) {
            continue;
        }
        const double measured_draws = static_cast<double>(mode.frames) * mode.draws;
        std::printf("%s: %u draws a frame%s, F = %u frames; load average %.1f\n", mode.name,
                    mode.draws,
                    mode.heavy ? " (a V# each, a texture switch every 10th, a pipeline switch "
                                 "every 100th)"
                               : "",
                    mode.frames, LoadAverage());
        std::optional<Load> load;
        if (mode.loaded) {
            load.emplace();
        }
        const Native native = MeasureNative(mode);
        const std::string app0_once = MakeApp0(scratch, mode.frames, mode.draws, mode.heavy);
        const std::string app0_twice = MakeApp0(scratch, 2 * mode.frames, mode.draws, mode.heavy);
        double ratios[2] = {0, 0};
        double first_frame[2] = {0, 0};
        for (const char* pipe : {"1", "0"}) {
            const int index = pipe[0] == '1' ? 0 : 1;
            // Shaders compile before the first draw instead of dropping draws while they compile.
            const std::vector<std::string> env{
                std::string{"VK_ICD_FILENAMES="} + std::getenv("VK_ICD_FILENAMES"),
                "VARDENNE_ASYNC_SHADERS=0", std::string{"VARDENNE_DRAW_PIPE="} + pipe};
            // Pairs of runs, as the native program's are measured.
            std::vector<double> differences, onces;
            for (int pair = 0; pair < mode.pairs; ++pair) {
                onces.push_back(RunRuntime(app0_once, scratch, env).seconds);
                differences.push_back(RunRuntime(app0_twice, scratch, env).seconds - onces.back());
            }
            const size_t median = MedianPair(differences);
            const double once = onces[median], twice = once + differences[median];
            if (twice <= once) {
                // Other processes stalled the shorter runs by more than the longer ones took.
                std::printf("  runtime, draw pipe %-3s not measurable: F frames took %.3f s, 2F "
                            "%.3f s\n",
                            pipe[0] == '1' ? "on:" : "off:", once, twice);
                ratios[index] = std::numeric_limits<double>::quiet_NaN();
                first_frame[index] = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            const double per_draw = (twice - once) / measured_draws;
            ratios[index] = per_draw / native.per_draw;
            first_frame[index] = once - (twice - once);
            std::printf("  runtime, draw pipe %-3s %10.0f draws/s  (%.2f us a draw; first frame "
                        "%+.3f s; %s)  ratio %.2f (goal at most %.1f)\n",
                        pipe[0] == '1' ? "on:" : "off:", 1.0 / per_draw, per_draw * 1e6,
                        first_frame[index], PairSpread(differences, measured_draws).c_str(),
                        ratios[index], mode.goal);
            if (ratios[index] <= mode.goal) {
                continue;
            }
            // Where the time goes: the command-processor walk and the guest alone (no
            // rasterizer) against the whole road; the GPU's own share as the native program
            // waited for it; then the CPU time of each of the runtime's threads per draw.
            std::vector<std::string> null_env = env;
            null_env.emplace_back("VARDENNE_NULL_GPU=1");
            const double walk = (RunRuntime(app0_twice, scratch, null_env).seconds -
                                 RunRuntime(app0_once, scratch, null_env).seconds) /
                                measured_draws;
            std::printf("      where the time goes, per draw: walk and guest without the "
                        "rasterizer %.2f us; GPU wait (as the native program waited) %.2f us; "
                        "pipeline lookup, binding and recording the remaining %.2f us\n",
                        walk * 1e6, native.wait_per_draw * 1e6,
                        (per_draw - walk - native.wait_per_draw) * 1e6);
            PrintThreadShares(RunRuntime(app0_once, scratch, env),
                              RunRuntime(app0_twice, scratch, env), measured_draws);
        }
        const int on_default = default_pipe[0] == '1' ? 0 : 1;
        char line[256];
        std::snprintf(line, sizeof(line),
                      "%-7s ratio %.2f on the default road (goal %.1f: %s); pipe on %.2f, off "
                      "%.2f; first frame %+.3f s against native's (goal %.1f: %s); load average "
                      "%.1f",
                      mode.name, ratios[on_default], mode.goal,
                      std::isnan(ratios[on_default])   ? "not measurable"
                      : ratios[on_default] <= mode.goal ? "met"
                                                        : "missed",
                      ratios[0], ratios[1],
                      first_frame[on_default] - native.first_frame, FirstFrameGoal,
                      first_frame[on_default] - native.first_frame <= FirstFrameGoal ? "met"
                                                                                     : "missed",
                      LoadAverage());
        summary.emplace_back(line);
    }
    std::printf("summary:\n");
    for (const std::string& line : summary) {
        std::printf("  %s\n", line.c_str());
    }
    fs::remove_all(scratch);
    return 0;
}
