// The Vulkan self test: without any game, checks that the machine's Vulkan driver can create a
// device, run a command buffer and have its result read back. Calls the Vulkan loader directly.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "compat/compat.h"

namespace {

// Fills a small buffer on the GPU with a known word and compares it on the CPU. The one entry
// point runs straight through: instance, first physical device, graphics queue, host-visible
// buffer, command buffer, submit, wait, map, compare. Vulkan calls that return a result go through
// VK_CHECK, which ends the process on an error, so later steps can rely on their handles. The size
// must stay a multiple of 4, because both the fill and the comparison work in 32-bit words.
constexpr VkDeviceSize kBytes = 4096;
constexpr uint32_t kPattern = 0xB100DB0E;

// Ends the process without destroying any Vulkan objects. Being noreturn, it lets List leave its
// catch block without a return value.
[[noreturn]] void Stop() {
    compat_exit(1);
}

// A failing call ends the check with the call written out and its result code.
void Check(VkResult result, const char* call) {
    // Vulkan's error codes are negative, while zero and positive values are success or status
    // codes, so VK_INCOMPLETE (5) passes and VK_ERROR_DEVICE_LOST (-4) does not.
    if (result >= 0) return;
    fprintf(stderr, "Vulkan: %s returned %d\n", call, static_cast<int>(result));
    Stop();
}
// The # operator turns the call's source text into the message; the call itself is evaluated once.
#define VK_CHECK(call) Check((call), #call)

// Turns a failed allocation into Stop(), so that bad_alloc does not travel out through the extern
// "C" entry point.
template <typename T>
std::vector<T> List(uint32_t count) {
    try {
        return std::vector<T>(count);
    } catch (const std::bad_alloc&) {
        Stop();
    }
}

}  // namespace

// Returns 0 when the readback matches and 1 when it differs or when no device or graphics queue
// exists. Other failures do not return at all, since they go through Stop().
extern "C" int vulkan_smoke(void) {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Vardenne native probe";
    app.applicationVersion = 0;
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    VK_CHECK(vkCreateInstance(&ici, NULL, &instance));

    uint32_t count = 0;
    // The first call with a null array only gets the count, and the second fills the list sized
    // from it.
    VK_CHECK(vkEnumeratePhysicalDevices(instance, &count, NULL));
    if (count == 0) {
        fprintf(stderr, "Vulkan: no physical devices\n");
        vkDestroyInstance(instance, NULL);
        return 1;
    }
    std::vector<VkPhysicalDevice> devices = List<VkPhysicalDevice>(count);
    VK_CHECK(vkEnumeratePhysicalDevices(instance, &count, devices.data()));
    // Only the first device listed is tested, even when the machine has several.
    VkPhysicalDevice physical = devices[0];
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(physical, &properties);

    uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, NULL);
    std::vector<VkQueueFamilyProperties> families = List<VkQueueFamilyProperties>(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families.data());
    // UINT32_MAX stands for "not found" and also keeps the loop running, so the first match wins.
    uint32_t family = UINT32_MAX;
    for (uint32_t i = 0; i < family_count && family == UINT32_MAX; ++i) {
        // A graphics family can also run transfer commands, which the buffer fill below needs.
        if (families[i].queueCount >= 1 && (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) family = i;
    }
    if (family == UINT32_MAX) {
        fprintf(stderr, "Vulkan: no graphics queue\n");
        vkDestroyInstance(instance, NULL);
        return 1;
    }

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    VkDevice device = VK_NULL_HANDLE;
    VK_CHECK(vkCreateDevice(physical, &dci, NULL, &device));
    VkQueue queue = VK_NULL_HANDLE;
    vkGetDeviceQueue(device, family, 0, &queue);

    VkBufferCreateInfo bci{};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bci.size = kBytes;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VK_CHECK(vkCreateBuffer(device, &bci, NULL, &buffer));
    VkMemoryRequirements requirements{};
    vkGetBufferMemoryRequirements(device, buffer, &requirements);
    VkPhysicalDeviceMemoryProperties memory_properties{};
    vkGetPhysicalDeviceMemoryProperties(physical, &memory_properties);
    // Coherent memory lets the CPU read the result without a vkInvalidateMappedMemoryRanges call.
    const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    uint32_t type = UINT32_MAX;
    for (uint32_t i = 0; i < memory_properties.memoryTypeCount && type == UINT32_MAX; ++i) {
        // Bit i of memoryTypeBits allows type i for this buffer: with 0b1010 only types 1 and 3
        // qualify. The comparison with wanted asks for both properties, not just one.
        if ((requirements.memoryTypeBits & (1u << i)) != 0 &&
            (memory_properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
            type = i;
        }
    }
    if (type == UINT32_MAX) {
        fprintf(stderr, "Vulkan: no coherent host memory\n");
        Stop();
    }
    VkMemoryAllocateInfo mai{};
    mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The driver may need more than kBytes for the buffer, so its own figure is allocated.
    mai.allocationSize = requirements.size;
    mai.memoryTypeIndex = type;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VK_CHECK(vkAllocateMemory(device, &mai, NULL, &memory));
    VK_CHECK(vkBindBufferMemory(device, buffer, memory, 0));

    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pci.queueFamilyIndex = family;
    VkCommandPool pool = VK_NULL_HANDLE;
    VK_CHECK(vkCreateCommandPool(device, &pci, NULL, &pool));
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VK_CHECK(vkAllocateCommandBuffers(device, &cai, &cmd));
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    VK_CHECK(vkBeginCommandBuffer(cmd, &begin));
    vkCmdFillBuffer(cmd, buffer, 0, kBytes, kPattern);
    // Makes the fill's writes visible to reads by the host; waiting for the queue alone does not
    // give that guarantee.
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, NULL, 0,
                         NULL);
    VK_CHECK(vkEndCommandBuffer(cmd));

    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    // No fence is passed, because the vkQueueWaitIdle that follows waits for the work to finish.
    VK_CHECK(vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE));
    VK_CHECK(vkQueueWaitIdle(queue));
    void* mapped = NULL;
    VK_CHECK(vkMapMemory(device, memory, 0, kBytes, 0, &mapped));

    bool pass = true;
    const auto* words = static_cast<const uint32_t*>(mapped);
    // Compares 4096 / 4 = 1024 words; after the first mismatch pass stays false and no further
    // word is read.
    for (VkDeviceSize i = 0; i < kBytes / 4; ++i) pass = pass && words[i] == kPattern;
    printf("Vulkan: %s; command submission + 4096-byte readback %s\n", properties.deviceName, pass ? "PASS" : "FAIL");
    fflush(stdout);
    vkUnmapMemory(device, memory);
    // Children go before their parents: destroying the pool also frees cmd, the buffer goes before
    // its memory, and the device before the instance.
    vkDestroyCommandPool(device, pool, NULL);
    vkDestroyBuffer(device, buffer, NULL);
    vkFreeMemory(device, memory, NULL);
    vkDestroyDevice(device, NULL);
    vkDestroyInstance(instance, NULL);
    return pass ? 0 : 1;
}
