/*
 * Runs shader jobs on one shared software Vulkan device and returns what the GPU wrote. A Job
 * holds the device lock, records into one command buffer and keeps a cleanup for each object it
 * makes. RunCompute and Render create the bindings, get a pipeline, record the work and the
 * read-back copies, submit once and wait, then copy the results out of mapped buffers before the
 * Job ends. Compute pipelines are kept between jobs, while other objects go with their job.
 * Validation messages arrive through a callback into a shared list, which the test fixture empties
 * and checks after each test.
 */
#include "gpu_support/vulkan_harness.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <vulkan/vulkan.h>

#include "gpu_support/spirv_validate.h"

namespace GpuTest {

namespace {

// Turns any result other than VK_SUCCESS into an exception, so positive status codes such as
// VK_INCOMPLETE and VK_TIMEOUT count as failures too. The code appears as a plain number: a wait
// that times out reads "vkWaitForFences failed with VkResult 2".
void Check(VkResult result, const char* what) {
    if (result != VK_SUCCESS) {
        throw HarnessError(std::string{what} + " failed with VkResult " + std::to_string(result));
    }
}

// Maps harness formats to Vulkan ones for every image in the harness. A new enumerator needs a
// case here and in TexelSize; an integer format must also be added to IsIntegerFormat and a depth
// format to AspectOf, or clears and copies would use the wrong kind of value. A number outside the
// enumeration reaches the throw.
VkFormat ToVk(ImageFormat format) {
    switch (format) {
    case ImageFormat::R8Unorm: return VK_FORMAT_R8_UNORM;
    case ImageFormat::Rgba8Unorm: return VK_FORMAT_R8G8B8A8_UNORM;
    case ImageFormat::Rgba8Uint: return VK_FORMAT_R8G8B8A8_UINT;
    case ImageFormat::R32Uint: return VK_FORMAT_R32_UINT;
    case ImageFormat::R32Sint: return VK_FORMAT_R32_SINT;
    case ImageFormat::R32Float: return VK_FORMAT_R32_SFLOAT;
    case ImageFormat::Rg32Float: return VK_FORMAT_R32G32_SFLOAT;
    case ImageFormat::Rgba16Float: return VK_FORMAT_R16G16B16A16_SFLOAT;
    case ImageFormat::Rg16Float: return VK_FORMAT_R16G16_SFLOAT;
    case ImageFormat::Rgba32Uint: return VK_FORMAT_R32G32B32A32_UINT;
    case ImageFormat::Rgba32Float: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case ImageFormat::D32Float: return VK_FORMAT_D32_SFLOAT;
    }
    throw HarnessError("unknown image format");
}

// Vertex formats have their own enumeration, with entries such as Rgb32Float that the image
// formats lack, so this overload is picked by argument type when Render describes its attributes.
VkFormat ToVk(VertexFormat format) {
    switch (format) {
    case VertexFormat::R32Uint: return VK_FORMAT_R32_UINT;
    case VertexFormat::Rg32Uint: return VK_FORMAT_R32G32_UINT;
    case VertexFormat::Rgba32Uint: return VK_FORMAT_R32G32B32A32_UINT;
    case VertexFormat::R32Float: return VK_FORMAT_R32_SFLOAT;
    case VertexFormat::Rg32Float: return VK_FORMAT_R32G32_SFLOAT;
    case VertexFormat::Rgb32Float: return VK_FORMAT_R32G32B32_SFLOAT;
    case VertexFormat::Rgba32Float: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case VertexFormat::Rgba8Unorm: return VK_FORMAT_R8G8B8A8_UNORM;
    }
    throw HarnessError("unknown vertex format");
}

// Render asks this before it sets a clear value: the clear colour holds floats, whose bits an
// integer target would take as whole numbers.
bool IsIntegerFormat(ImageFormat format) {
    return format == ImageFormat::Rgba8Uint || format == ImageFormat::R32Uint || format == ImageFormat::R32Sint ||
           format == ImageFormat::Rgba32Uint;
}

// Views, barriers and copy regions of one image must all name the aspect its format has, so they
// take it from here.
VkImageAspectFlags AspectOf(ImageFormat format) {
    return format == ImageFormat::D32Float ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

// Kinds backed by a VkImage, which also get a read-back buffer. With IsBuffer this splits the
// kinds three ways: buffers, images, and plain samplers, which have no contents to upload or read
// back.
bool IsImage(ResourceKind kind) {
    return kind == ResourceKind::StorageImage || kind == ResourceKind::SampledImage ||
           kind == ResourceKind::CombinedImageSampler;
}

bool IsBuffer(ResourceKind kind) {
    return kind == ResourceKind::StorageBuffer || kind == ResourceKind::UniformBuffer ||
           kind == ResourceKind::AddressBuffer || kind == ResourceKind::UniformTexelBuffer;
}

// An AddressBuffer has no descriptor, so code that builds bindings must skip it before asking for
// a descriptor type.
bool InDescriptorSet(ResourceKind kind) {
    return kind != ResourceKind::AddressBuffer;
}

VkDescriptorType DescriptorType(ResourceKind kind) {
    switch (kind) {
    case ResourceKind::StorageBuffer: return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    case ResourceKind::UniformBuffer: return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case ResourceKind::StorageImage: return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    case ResourceKind::SampledImage: return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    case ResourceKind::Sampler: return VK_DESCRIPTOR_TYPE_SAMPLER;
    case ResourceKind::CombinedImageSampler: return VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    case ResourceKind::UniformTexelBuffer: return VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
    // Ends in the throw below. MakeBindings leaves this kind out before it asks for a type, so
    // getting here means a caller missed that step.
    case ResourceKind::AddressBuffer: break;
    }
    throw HarnessError("unknown resource kind");
}

// Declared ahead of Device::Impl and defined after it, because the body calls AddMessage and needs
// the complete type.
VKAPI_ATTR VkBool32 VKAPI_CALL OnDebugMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                              VkDebugUtilsMessageTypeFlagsEXT types,
                                              const VkDebugUtilsMessengerCallbackDataEXT* data, void* user);

} // namespace

// ---------------------------------------------------------------------------------------------
// The shared device

struct Device::Impl {
    // Handles start null so that the destructor can tell how far construction got when it stopped
    // part way.
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceMemoryProperties memory{};
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t queue_family = 0;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    // Names of the extensions the physical device offers, enabled or not. HasExtension searches
    // this list, and the constructor already relies on it when it picks what to enable.
    std::vector<std::string> extensions;

    std::mutex lock;  // one job at a time; also guards `messages`
    // Separate from `lock` because the debug callback runs inside Vulkan calls made while a job
    // holds `lock`; a callback that had to take `lock` itself would deadlock.
    std::mutex message_lock;
    std::vector<std::string> messages;

    // Compute pipelines kept across jobs, keyed on everything their creation reads (`ComputeKey`):
    // lavapipe compiles each pipeline through LLVM, and many tests run one program many times.
    // Only touched under `lock`; every job has waited for its work before it lets go of the lock,
    // so no recorded work refers to an entry when the memo is emptied.
    struct CachedCompute {
        // The memo's own set layout, made from the same bindings as the job's. Vulkan treats
        // identically defined set layouts as compatible, so a later job can bind a set allocated
        // from its own layout with this pipeline.
        VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        VkPipeline pipeline = VK_NULL_HANDLE;
    };
    // When 256 entries are held, the next new key empties the whole memo before it is added. The
    // count never passes this limit, and no order of use has to be tracked.
    static constexpr std::size_t kMaxCachedCompute = 256;
    std::unordered_map<std::string, CachedCompute> compute_pipelines;

    // Destroys each pipeline with its two layouts and leaves the map empty, so a second call does
    // nothing. No pending command buffer may still use an entry when this runs.
    void DestroyCachedCompute() {
        for (const auto& [key, c] : compute_pipelines) {
            vkDestroyPipeline(device, c.pipeline, nullptr);
            vkDestroyPipelineLayout(device, c.layout, nullptr);
            vkDestroyDescriptorSetLayout(device, c.set_layout, nullptr);
        }
        compute_pipelines.clear();
    }

    // Feature chain: every feature the device offers is enabled.
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    VkPhysicalDeviceVulkan11Features features11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    VkPhysicalDeviceVulkan12Features features12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan13Features features13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceShaderClockFeaturesKHR clock{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_CLOCK_FEATURES_KHR};
    VkPhysicalDeviceShaderAtomicFloatFeaturesEXT atomic_float{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_FEATURES_EXT};
    VkPhysicalDeviceRobustness2FeaturesEXT robustness2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT};
    VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR explicit_layout{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_FEATURES_KHR};
    VkPhysicalDeviceCustomBorderColorFeaturesEXT custom_border_color{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT};

    // The list owns its text: the callback's string is valid only during the callback, and the
    // std::string parameter has already copied it.
    void AddMessage(std::string text) {
        std::lock_guard guard{message_lock};
        messages.push_back(std::move(text));
    }

    // Returns the first memory type that the resource allows and that has all the wanted
    // properties; extra properties do not matter. With `type_bits` 0b0110, type 0 is skipped, and
    // if type 1 lacks a wanted flag while type 2 has them all, the result is 2.
    std::uint32_t MemoryType(std::uint32_t type_bits, VkMemoryPropertyFlags wanted) const {
        for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
            if ((type_bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) {
                return i;
            }
        }
        throw HarnessError("no memory type with the wanted properties");
    }

    // Also runs when the Device constructor throws, since the Impl is complete by then, so each
    // step first tests its handle. The device must be idle before anything on it is destroyed, and
    // children go before parents: pipelines and command pool before the device, messenger and
    // device before the instance.
    ~Impl() {
        if (device) {
            vkDeviceWaitIdle(device);
            DestroyCachedCompute();
            vkDestroyCommandPool(device, command_pool, nullptr);
            vkDestroyDevice(device, nullptr);
        }
        if (messenger) {
            // The destroy function belongs to an extension, so it is looked up by name through the
            // instance, which therefore has to exist still.
            auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
            destroy(instance, messenger, nullptr);
        }
        if (instance) {
            vkDestroyInstance(instance, nullptr);
        }
    }
};

namespace {

VKAPI_ATTR VkBool32 VKAPI_CALL OnDebugMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                              VkDebugUtilsMessageTypeFlagsEXT types,
                                              const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    // Loader chatter (general information) is not a validation message; everything the
    // validation layer writes at warning level or above is.
    const bool validation = (types & (VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                      VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT)) != 0;
    // Errors are kept whatever their type. A general warning is dropped, a validation or
    // performance warning is kept, and a general error is kept as well.
    const bool error = (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0;
    if (validation || error) {
        // `user` is the Impl that the constructor stored in pUserData. A message without text
        // still leaves an entry, so the test fails all the same.
        static_cast<Device::Impl*>(user)->AddMessage(data->pMessage ? data->pMessage : "(no message)");
    }
    // VK_FALSE lets the Vulkan call that raised the message carry on. The failure shows later,
    // when the fixture collects the messages.
    return VK_FALSE;
}

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

} // namespace

// The steps depend on each other: instance and messenger, physical device, queue family, offered
// extensions, feature query, logical device, command pool. A throw at any of them destroys
// `impl_`, whose destructor releases what exists so far.
Device::Device() : impl_{std::make_unique<Impl>()} {
    Impl& d = *impl_;

    std::uint32_t layer_count = 0;
    // The usual Vulkan pair of calls: the first, with a null array, gives the count and the second
    // fills the array. The same pattern returns below for devices, queue families and extensions.
    vkEnumerateInstanceLayerProperties(&layer_count, nullptr);
    std::vector<VkLayerProperties> layers(layer_count);
    vkEnumerateInstanceLayerProperties(&layer_count, layers.data());
    // Tested before the instance is created, so that a missing layer gives a message naming what
    // to install and not just a result code.
    if (std::none_of(layers.begin(), layers.end(),
                     [](const VkLayerProperties& l) { return std::string_view{l.layerName} == kValidationLayer; })) {
        throw HarnessError("the Khronos validation layer is not installed (vulkan-validationlayers)");
    }

    VkDebugUtilsMessengerCreateInfoEXT messenger_info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    // Information and verbose messages are not subscribed to, so the callback sees warnings and
    // errors only.
    messenger_info.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger_info.pfnUserCallback = OnDebugMessage;
    // The Impl sits on the heap behind a unique_ptr, so this address stays valid for as long as
    // the messenger exists.
    messenger_info.pUserData = &d;

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "vardenne-gpu-tests";
    app.apiVersion = VK_API_VERSION_1_3;
    const char* instance_layers[] = {kValidationLayer};
    const char* instance_extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instance_info.pNext = &messenger_info;  // also reports on instance creation itself
    instance_info.pApplicationInfo = &app;
    instance_info.enabledLayerCount = 1;
    instance_info.ppEnabledLayerNames = instance_layers;
    instance_info.enabledExtensionCount = 1;
    instance_info.ppEnabledExtensionNames = instance_extensions;
    Check(vkCreateInstance(&instance_info, nullptr, &d.instance), "vkCreateInstance");

    auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(d.instance, "vkCreateDebugUtilsMessengerEXT"));
    if (!create_messenger) {
        throw HarnessError("VK_EXT_debug_utils is not available");
    }
    Check(create_messenger(d.instance, &messenger_info, nullptr, &d.messenger), "vkCreateDebugUtilsMessengerEXT");

    std::uint32_t count = 0;
    Check(vkEnumeratePhysicalDevices(d.instance, &count, nullptr), "vkEnumeratePhysicalDevices");
    std::vector<VkPhysicalDevice> physicals(count);
    Check(vkEnumeratePhysicalDevices(d.instance, &count, physicals.data()), "vkEnumeratePhysicalDevices");
    // Takes the first software device. Either test is enough: the CPU device type, or "llvmpipe"
    // in the name, which lavapipe reports. A hardware GPU listed earlier is passed over, so
    // results do not depend on the machine's graphics card.
    for (VkPhysicalDevice p : physicals) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(p, &props);
        if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU ||
            std::string_view{props.deviceName}.find("llvmpipe") != std::string_view::npos) {
            d.physical = p;
            d.properties = props;
            break;
        }
    }
    if (!d.physical) {
        throw HarnessError("no lavapipe device (mesa-vulkan-drivers)");
    }
    // The jobs call vkCmdPipelineBarrier2 and vkCmdBeginRendering, which are core functions only
    // from Vulkan 1.3 on.
    if (d.properties.apiVersion < VK_API_VERSION_1_3) {
        throw HarnessError("the software device does not offer Vulkan 1.3");
    }
    vkGetPhysicalDeviceMemoryProperties(d.physical, &d.memory);

    std::uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(d.physical, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(d.physical, &family_count, families.data());
    // One queue serves dispatches, draws and copies. Transfer need not be asked for, because
    // Vulkan guarantees it on any graphics or compute family.
    const auto wanted_queue = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    const auto family = std::find_if(families.begin(), families.end(), [&](const VkQueueFamilyProperties& f) {
        return (f.queueFlags & wanted_queue) == wanted_queue;
    });
    if (family == families.end()) {
        throw HarnessError("no graphics and compute queue");
    }
    // Vulkan identifies a queue family by its position in the enumerated list, so the distance
    // from the start is its index.
    d.queue_family = static_cast<std::uint32_t>(family - families.begin());

    std::uint32_t ext_count = 0;
    vkEnumerateDeviceExtensionProperties(d.physical, nullptr, &ext_count, nullptr);
    std::vector<VkExtensionProperties> offered(ext_count);
    vkEnumerateDeviceExtensionProperties(d.physical, nullptr, &ext_count, offered.data());
    for (const VkExtensionProperties& e : offered) {
        d.extensions.emplace_back(e.extensionName);
    }

    // Every core feature the device offers, plus the shader extensions the recompiled shaders may
    // use when the device has them.
    d.features.pNext = &d.features11;
    // One chain serves twice: vkGetPhysicalDeviceFeatures2 fills it with what the device supports,
    // and vkCreateDevice then reads it as the set of features to enable.
    d.features11.pNext = &d.features12;
    d.features12.pNext = &d.features13;
    // `tail` points at the pNext field where the next structure has to be hung. If the device
    // offers only shader clock and custom border colour, the chain ends in features13, clock,
    // custom_border_color and null.
    void** tail = &d.features13.pNext;  // pNext of the last struct of the chain
    std::vector<const char*> enabled_extensions;
    // Enables an extension only when the device offers it, because vkCreateDevice fails on an
    // unknown name. The feature structure must likewise stay out of the chain when its extension
    // is not enabled.
    const auto optional = [&](const char* name, void* feature_struct) {
        if (!HasExtension(name)) {
            return;
        }
        enabled_extensions.push_back(name);
        if (feature_struct) {
            *tail = feature_struct;
            // Every Vulkan structure that can be chained begins with sType and pNext, so the base
            // type reaches pNext without knowing the real one.
            tail = reinterpret_cast<void**>(&static_cast<VkBaseOutStructure*>(feature_struct)->pNext);
            *tail = nullptr;
        }
    };
    optional(VK_KHR_SHADER_CLOCK_EXTENSION_NAME, &d.clock);
    optional(VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME, &d.atomic_float);
    optional(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME, &d.robustness2);
    optional(VK_KHR_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_EXTENSION_NAME, &d.explicit_layout);
    // Has no feature structure to chain; enabling the name is enough.
    optional(VK_EXT_SHADER_STENCIL_EXPORT_EXTENSION_NAME, nullptr);
    optional(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME, &d.custom_border_color);
    // Must come after the chain is complete, as a structure added later would keep its zeros and
    // enable nothing.
    vkGetPhysicalDeviceFeatures2(d.physical, &d.features);

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueFamilyIndex = d.queue_family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    // Features travel through pNext, so pEnabledFeatures stays null; Vulkan does not allow both at
    // once.
    device_info.pNext = &d.features;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.enabledExtensionCount = static_cast<std::uint32_t>(enabled_extensions.size());
    device_info.ppEnabledExtensionNames = enabled_extensions.data();
    Check(vkCreateDevice(d.physical, &device_info, nullptr, &d.device), "vkCreateDevice");
    vkGetDeviceQueue(d.device, d.queue_family, 0, &d.queue);

    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = d.queue_family;
    Check(vkCreateCommandPool(d.device, &pool_info, nullptr, &d.command_pool), "vkCreateCommandPool");
}

Device& Device::Get() {
    // Constructed on the first call, which the language makes thread-safe. If the constructor
    // throws, the static counts as not initialised and the next call tries again, so each later
    // test reports the same cause.
    static Device device;
    return device;
}

std::vector<std::string> Device::TakeMessages() {
    std::lock_guard guard{impl_->message_lock};
    // Swaps in an empty list under the lock, so a message is handed out once and a message
    // arriving meanwhile waits for the next call.
    return std::exchange(impl_->messages, {});
}

std::string Device::DeviceName() const {
    return impl_->properties.deviceName;
}

bool Device::HasExtension(const std::string& name) const {
    return std::find(impl_->extensions.begin(), impl_->extensions.end(), name) != impl_->extensions.end();
}

void* Device::PhysicalDeviceHandle() const {
    return impl_->physical;
}

RawHandles Device::Raw() const {
    // The handles stay owned by the Device and must not be destroyed by the caller. Direct use of
    // the queue does not take `lock`, so it must not overlap with a job on another thread, as
    // Vulkan wants queue access synchronised by the application.
    RawHandles raw;
    raw.instance = impl_->instance;
    raw.physical_device = impl_->physical;
    raw.device = impl_->device;
    raw.queue = impl_->queue;
    raw.queue_family = impl_->queue_family;
    // A function pointer may be cast to another function type and back unchanged; calling it needs
    // the cast back to its real type first.
    raw.get_instance_proc_addr = reinterpret_cast<void (*)()>(&vkGetInstanceProcAddr);
    raw.get_device_proc_addr = reinterpret_cast<void (*)()>(&vkGetDeviceProcAddr);
    return raw;
}

// ---------------------------------------------------------------------------------------------
// One job: every object it creates is destroyed when it ends, in reverse order.

namespace {

// Holds `lock` from construction to the end of destruction. The mutex is not recursive, so nothing
// that makes a Job may be called while the same thread already has one. A Job records into a
// single command buffer and submits it once. Its mapped memory goes with it, so results must be
// copied out before it ends.
class Job {
public:
    explicit Job(Device::Impl& d) : d{d}, guard{d.lock} {
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        alloc.commandPool = d.command_pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        Check(vkAllocateCommandBuffers(d.device, &alloc, &cmd), "vkAllocateCommandBuffers");
        // `this->d` names the member, since the constructor's parameter `d` hides it here.
        Defer([this] { vkFreeCommandBuffers(this->d.device, this->d.command_pool, 1, &cmd); });
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        Check(vkBeginCommandBuffer(cmd, &begin), "vkBeginCommandBuffer");
    }
    ~Job() {
        // Waits even when an exception ends the job, because submitted work may still use the
        // objects about to be destroyed. The lock guard is a member, so the lock is let go only
        // after this body has run all the cleanups.
        vkDeviceWaitIdle(d.device);
        // Newest first, so that dependents go before what they were made from: an image view is
        // deferred after its image and is therefore destroyed before it.
        for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) {
            (*it)();
        }
    }
    // The cleanups hold `this` and raw handles; a copied Job would destroy each object a second
    // time.
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Call this right after an object is created, before anything else can throw. The function
    // runs after the creating scope has ended, so it must capture handles by value and not refer
    // to locals.
    void Defer(std::function<void()> f) { cleanups.push_back(std::move(f)); }

    struct Buffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        // Host view of the whole buffer. The memory is host-coherent, so writes and reads through
        // it need no flush or invalidate; GPU results still need the wait and a barrier to the
        // host stage.
        void* mapped = nullptr;
        VkDeviceSize size = 0;
        // Stays 0 unless the usage asked for a device address.
        VkDeviceAddress address = 0;
    };

    // Makes a zero-filled buffer in host-visible memory that stays mapped for the job's life.
    // Callers fill it with memcpy before the submit and read it after the wait, so buffer
    // resources need no staging copies.
    Buffer MakeBuffer(VkDeviceSize size, VkBufferUsageFlags usage) {
        Buffer b;
        // Vulkan does not allow a buffer of size 0, so an empty resource gets 4 bytes. Results are
        // copied by the resource's own data size, so this padding never reaches the caller.
        b.size = std::max<VkDeviceSize>(size, 4);
        // An address can be queried only if both the buffer's usage and its memory allocation
        // asked for one, hence the flag is passed on to Allocate.
        const bool with_address = (usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) != 0;
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = b.size;
        info.usage = usage;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        Check(vkCreateBuffer(d.device, &info, nullptr, &b.buffer), "vkCreateBuffer");
        // A copy for the cleanup, because `b` is a local that is returned. At the end of the job
        // the memory is freed before the buffer, which Vulkan allows once no work uses them.
        const VkBuffer handle = b.buffer;
        Defer([this, handle] { vkDestroyBuffer(d.device, handle, nullptr); });
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(d.device, b.buffer, &req);
        const VkDeviceMemory memory = Allocate(
            req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, with_address);
        Check(vkBindBufferMemory(d.device, b.buffer, memory, 0), "vkBindBufferMemory");
        if (with_address) {
            VkBufferDeviceAddressInfo address_info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
            address_info.buffer = b.buffer;
            b.address = vkGetBufferDeviceAddress(d.device, &address_info);
        }
        Check(vkMapMemory(d.device, memory, 0, VK_WHOLE_SIZE, 0, &b.mapped), "vkMapMemory");
        // Fresh device memory has undefined contents. The zeros are what an image resource without
        // texels is uploaded from.
        std::memset(b.mapped, 0, b.size);
        return b;
    }

    struct Image {
        VkImage image = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        std::uint32_t layers = 1;
        std::uint32_t levels = 1;
        VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        std::vector<VkImageView> level_views;  // one per level, when asked for
    };

    // Makes an image with its own memory and a view of all levels and layers. Optimal tiling has
    // no layout the host could read, so texels go in and out through buffers, and transfer usage
    // is added for that. The image starts in layout UNDEFINED: the caller has to record a Barrier
    // before its first use.
    Image MakeImage(VkFormat format, std::uint32_t width, std::uint32_t height, std::uint32_t layers,
                    VkImageUsageFlags usage, VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT,
                    std::uint32_t levels = 1, bool level_views = false) {
        Image img;
        img.layers = layers;
        img.levels = levels;
        img.aspect = aspect;
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {width, height, 1};
        info.mipLevels = levels;
        info.arrayLayers = layers;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        Check(vkCreateImage(d.device, &info, nullptr, &img.image), "vkCreateImage");
        const VkImage handle = img.image;
        Defer([this, handle] { vkDestroyImage(d.device, handle, nullptr); });
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(d.device, img.image, &req);
        const VkDeviceMemory memory = Allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        Check(vkBindImageMemory(d.device, img.image, memory, 0), "vkBindImageMemory");

        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.image = img.image;
        // The view type must match the shader's image type, so a shader that declares an array
        // image needs a resource with at least two layers.
        view.viewType = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
        view.format = format;
        view.subresourceRange = {aspect, 0, levels, 0, layers};
        Check(vkCreateImageView(d.device, &view, nullptr, &img.view), "vkCreateImageView");
        const VkImageView view_handle = img.view;
        Defer([this, view_handle] { vkDestroyImageView(d.device, view_handle, nullptr); });
        // With `level_views` set and 3 levels, this adds three views whose base levels are 0, 1
        // and 2, each one level deep and covering all layers. Without the flag the loop does not
        // run.
        for (std::uint32_t level = 0; level_views && level < levels; ++level) {
            view.subresourceRange = {aspect, level, 1, 0, layers};
            VkImageView level_view;
            Check(vkCreateImageView(d.device, &view, nullptr, &level_view), "vkCreateImageView");
            Defer([this, level_view] { vkDestroyImageView(d.device, level_view, nullptr); });
            img.level_views.push_back(level_view);
        }
        return img;
    }

    // Moves the whole image, all levels and layers, from one layout to another, and makes the
    // destination access wait for the source access. `from` must be the layout the image is really
    // in, or UNDEFINED when its contents may be thrown away.
    void Barrier(const Image& img, VkImageLayout from, VkImageLayout to, VkPipelineStageFlags2 src_stage,
                 VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access) {
        VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        barrier.srcStageMask = src_stage;
        barrier.srcAccessMask = src_access;
        barrier.dstStageMask = dst_stage;
        barrier.dstAccessMask = dst_access;
        barrier.oldLayout = from;
        barrier.newLayout = to;
        // No ownership moves between queue families, as there is only one queue.
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = img.image;
        barrier.subresourceRange = {img.aspect, 0, img.levels, 0, img.layers};
        VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dep.imageMemoryBarrierCount = 1;
        dep.pImageMemoryBarriers = &barrier;
        vkCmdPipelineBarrier2(cmd, &dep);
    }

    // A barrier for all memory, not tied to one image. Both its uses make finished copies and
    // shader writes visible to the host before the mapped buffers are read.
    void MemoryBarrier(VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage,
                       VkAccessFlags2 dst_access) {
        VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
        barrier.srcStageMask = src_stage;
        barrier.srcAccessMask = src_access;
        barrier.dstStageMask = dst_stage;
        barrier.dstAccessMask = dst_access;
        VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dep.memoryBarrierCount = 1;
        dep.pMemoryBarriers = &barrier;
        vkCmdPipelineBarrier2(cmd, &dep);
    }

    // Describes level 0 of a colour image at buffer offset 0. The zeroed row length and image
    // height mean tightly packed rows in Vulkan. Callers with another level, offset or aspect
    // change the result.
    VkBufferImageCopy Region(std::uint32_t width, std::uint32_t height, std::uint32_t layers) {
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers};
        region.imageExtent = {width, height, 1};
        return region;
    }

    // One copy region per level of a tightly packed image resource.
    std::vector<VkBufferImageCopy> Regions(const Resource& r) {
        std::vector<VkBufferImageCopy> regions;
        VkDeviceSize offset = 0;
        for (std::uint32_t level = 0; level < r.levels; ++level) {
            const std::uint32_t w = std::max(1u, r.width >> level);
            const std::uint32_t h = std::max(1u, r.height >> level);
            VkBufferImageCopy region = Region(w, h, r.layers);
            region.imageSubresource.mipLevel = level;
            region.imageSubresource.aspectMask = AspectOf(r.format);
            // Levels follow each other without gaps, each with all its layers. An 8 by 4
            // Rgba8Unorm image with 4 levels and one layer has sizes 128, 32, 8 and 4 bytes, so
            // the offsets are 0, 128, 160 and 168 and the total is 172, the same as ImageBytes
            // gives.
            region.bufferOffset = offset;
            regions.push_back(region);
            offset += ImageBytes(r.format, w, h, r.layers, 1);
        }
        return regions;
    }

    // Checks the words before the driver sees them, since handing Vulkan an invalid module is
    // undefined behaviour. The exception carries the stage name, the validator's messages and the
    // disassembly, so a failing test shows the code at fault. The module lives until the job ends.
    VkShaderModule MakeShader(std::span<const std::uint32_t> words, const char* stage) {
        const std::string errors = ValidateSpirv(words);
        if (!errors.empty()) {
            throw HarnessError(std::string{"the "} + stage + " module fails SPIR-V validation:\n" + errors +
                               DisassembleSpirv(words));
        }
        VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        // Counted in bytes, not in 32-bit words.
        info.codeSize = words.size_bytes();
        info.pCode = words.data();
        VkShaderModule module;
        Check(vkCreateShaderModule(d.device, &info, nullptr, &module), "vkCreateShaderModule");
        Defer([this, module] { vkDestroyShaderModule(d.device, module, nullptr); });
        return module;
    }

    // Ends recording, submits and blocks until the GPU has finished. It can be called once per
    // job, since the command buffer was begun in the constructor for a single submission. Mapped
    // buffers hold results only after this returns.
    void SubmitAndWait() {
        Check(vkEndCommandBuffer(cmd), "vkEndCommandBuffer");
        VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        VkFence fence;
        Check(vkCreateFence(d.device, &fence_info, nullptr, &fence), "vkCreateFence");
        Defer([this, fence] { vkDestroyFence(d.device, fence, nullptr); });
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        Check(vkQueueSubmit(d.queue, 1, &submit, fence), "vkQueueSubmit");
        // The limit is in nanoseconds, here 60 seconds. Running out of time gives VK_TIMEOUT,
        // which Check turns into an exception, so a shader that loops for too long is reported as
        // an error.
        Check(vkWaitForFences(d.device, 1, &fence, VK_TRUE, 60'000'000'000ull), "vkWaitForFences");
    }

    Device::Impl& d;
    std::lock_guard<std::mutex> guard;
    VkCommandBuffer cmd = VK_NULL_HANDLE;

private:
    // Each resource gets an allocation of its own, bound at offset 0, so there is no suballocation
    // or alignment to work out. The size comes from the driver's requirements, which may exceed
    // the size asked for.
    VkDeviceMemory Allocate(const VkMemoryRequirements& req, VkMemoryPropertyFlags wanted,
                            bool with_address = false) {
        VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
        flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
        VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        // Chained only when an address is wanted; `flags` is a local that has to live until the
        // allocation call returns.
        info.pNext = with_address ? &flags : nullptr;
        info.allocationSize = req.size;
        info.memoryTypeIndex = d.MemoryType(req.memoryTypeBits, wanted);
        VkDeviceMemory memory;
        Check(vkAllocateMemory(d.device, &info, nullptr, &memory), "vkAllocateMemory");
        Defer([this, memory] { vkFreeMemory(d.device, memory, nullptr); });
        return memory;
    }

    std::vector<std::function<void()>> cleanups;
};

// Descriptor set 0 of a job's resources, with the buffers, images and samplers behind it.
struct Bindings {
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    std::vector<VkDescriptorSetLayoutBinding> layout_bindings;  // what `layout` was made from
    // Stays null when no resource has a descriptor; RunCompute and Render then skip binding a set.
    VkDescriptorSet set = VK_NULL_HANDLE;
    // This and the next two vectors have one slot per resource, in the job's order, so index i
    // means the same resource in all of them. Slots that do not fit the kind stay blank.
    std::vector<Job::Buffer> buffers;  // per resource (buffers only)
    std::vector<Job::Image> images;    // per resource (images only)
    std::vector<Job::Buffer> readback; // per resource (images only)
};

// Creates the objects behind each resource, fills them, writes the descriptor set and records the
// image uploads. Because it records copies and barriers, it must run before the dispatch and
// before rendering begins. `stages` names the shader stages that may see the bindings, and
// `shader_stages` the pipeline stages that must wait for the uploads.
Bindings MakeBindings(Job& job, const std::vector<Resource>& resources, VkShaderStageFlags stages,
                      VkPipelineStageFlags2 shader_stages) {
    Device::Impl& d = job.d;
    Bindings b;
    b.buffers.resize(resources.size());
    b.images.resize(resources.size());
    b.readback.resize(resources.size());

    std::vector<VkDescriptorSetLayoutBinding> layout_bindings;
    std::vector<VkDescriptorPoolSize> pool_sizes;
    for (const Resource& r : resources) {
        if (!InDescriptorSet(r.kind)) {
            continue;
        }
        VkDescriptorSetLayoutBinding lb{};
        lb.binding = r.binding;
        lb.descriptorType = DescriptorType(r.kind);
        // With per-level views the binding is an array with one descriptor per level. The number
        // must equal the number of image infos collected for the resource further down.
        lb.descriptorCount = IsImage(r.kind) && r.per_level_views ? r.levels : 1;
        lb.stageFlags = stages;
        layout_bindings.push_back(lb);
        // One entry per binding, even when types repeat; Vulkan adds up pool sizes of the same
        // type.
        pool_sizes.push_back({lb.descriptorType, lb.descriptorCount});
    }
    VkDescriptorSetLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    layout_info.bindingCount = static_cast<std::uint32_t>(layout_bindings.size());
    layout_info.pBindings = layout_bindings.data();
    Check(vkCreateDescriptorSetLayout(d.device, &layout_info, nullptr, &b.layout), "vkCreateDescriptorSetLayout");
    // Kept for ComputePipeline, which puts these bindings into its key and makes a lasting layout
    // from them.
    b.layout_bindings = layout_bindings;
    const VkDescriptorSetLayout layout = b.layout;
    job.Defer([&d, layout] { vkDestroyDescriptorSetLayout(d.device, layout, nullptr); });
    // Here the list is empty or holds only AddressBuffers. They still need their memory and
    // addresses, but no pool or set. The empty layout is still used for the pipeline layout.
    if (layout_bindings.empty()) {
        for (std::size_t i = 0; i < resources.size(); ++i) {
            const Resource& r = resources[i];
            b.buffers[i] = job.MakeBuffer(r.data.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                                             VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT);
            std::memcpy(b.buffers[i].mapped, r.data.data(), r.data.size());
        }
        return b;
    }

    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = static_cast<std::uint32_t>(pool_sizes.size());
    pool_info.pPoolSizes = pool_sizes.data();
    VkDescriptorPool pool;
    Check(vkCreateDescriptorPool(d.device, &pool_info, nullptr, &pool), "vkCreateDescriptorPool");
    job.Defer([&d, pool] { vkDestroyDescriptorPool(d.device, pool, nullptr); });
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &b.layout;
    Check(vkAllocateDescriptorSets(d.device, &alloc, &b.set), "vkAllocateDescriptorSets");

    // These three vectors get their full size now because the descriptor writes keep pointers into
    // them until vkUpdateDescriptorSets runs. Growing one inside the loop would leave earlier
    // writes pointing at freed memory.
    std::vector<VkDescriptorBufferInfo> buffer_infos(resources.size());
    std::vector<VkBufferView> texel_views(resources.size(), VK_NULL_HANDLE);
    std::vector<std::vector<VkDescriptorImageInfo>> image_infos(resources.size());
    std::vector<VkWriteDescriptorSet> writes;
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const Resource& r = resources[i];
        // No descriptor is written for this kind; the shader finds the buffer through an address
        // that ApplyAddressPatches stores elsewhere.
        if (r.kind == ResourceKind::AddressBuffer) {
            b.buffers[i] = job.MakeBuffer(r.data.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                                             VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT);
            std::memcpy(b.buffers[i].mapped, r.data.data(), r.data.size());
            continue;
        }
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = b.set;
        w.dstBinding = r.binding;
        w.descriptorCount = 1;
        w.descriptorType = DescriptorType(r.kind);
        if (r.kind == ResourceKind::UniformTexelBuffer) {
            b.buffers[i] = job.MakeBuffer(r.data.size(), VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT);
            std::memcpy(b.buffers[i].mapped, r.data.data(), r.data.size());
            VkBufferViewCreateInfo view_info{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
            view_info.buffer = b.buffers[i].buffer;
            view_info.format = static_cast<VkFormat>(r.texel_format);
            view_info.offset = r.bind_offset;
            // The view runs from `bind_offset` to the end of the buffer, read in texels of the
            // given format.
            view_info.range = VK_WHOLE_SIZE;
            VkBufferView view;
            Check(vkCreateBufferView(d.device, &view_info, nullptr, &view), "vkCreateBufferView");
            job.Defer([&d, view] { vkDestroyBufferView(d.device, view, nullptr); });
            texel_views[i] = view;
            w.pTexelBufferView = &texel_views[i];
        } else if (IsBuffer(r.kind)) {
            // Only storage and uniform buffers get this far, since the other two buffer kinds were
            // handled above.
            const VkBufferUsageFlags usage = r.kind == ResourceKind::StorageBuffer
                                                 ? VK_BUFFER_USAGE_STORAGE_BUFFER_BIT
                                                 : VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
            b.buffers[i] = job.MakeBuffer(r.data.size(), usage);
            std::memcpy(b.buffers[i].mapped, r.data.data(), r.data.size());
            // The shader sees the buffer from `bind_offset` on. With 256 bytes of data and an
            // offset of 64, its byte 0 is byte 64 of the data and 192 bytes are visible, while the
            // read-back still returns all 256.
            buffer_infos[i] = {b.buffers[i].buffer, resources[i].bind_offset, VK_WHOLE_SIZE};
            w.pBufferInfo = &buffer_infos[i];
        }
        if (IsImage(r.kind)) {
            // A resource's width is 0 by default, so this catches an image whose size was never
            // set.
            if (r.width == 0 || r.height == 0 || r.layers == 0 || r.levels == 0) {
                throw HarnessError("image resource without a size");
            }
            const std::size_t bytes = ImageBytes(r.format, r.width, r.height, r.layers, r.levels);
            // Texels must cover all levels and layers exactly, or be left out. Without them the
            // zeroed buffer is uploaded, so the image starts as zeros and not as undefined memory.
            if (!r.data.empty() && r.data.size() != bytes) {
                throw HarnessError("image texels do not match the image size");
            }
            const bool storage = r.kind == ResourceKind::StorageImage;
            b.images[i] = job.MakeImage(ToVk(r.format), r.width, r.height, r.layers,
                                        storage ? VK_IMAGE_USAGE_STORAGE_BIT : VK_IMAGE_USAGE_SAMPLED_BIT,
                                        AspectOf(r.format), r.levels, r.per_level_views);
            // One buffer serves both ways: it holds the texels for the upload, and RecordReadback
            // later overwrites it with the final contents.
            b.readback[i] = job.MakeBuffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
            if (!r.data.empty()) {
                std::memcpy(b.readback[i].mapped, r.data.data(), bytes);
            }
            // Upload through the read-back buffer, then hand the image to the shaders.
            job.Barrier(b.images[i], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                        VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_COPY_BIT,
                        VK_ACCESS_2_TRANSFER_WRITE_BIT);
            const std::vector<VkBufferImageCopy> regions = job.Regions(r);
            vkCmdCopyBufferToImage(job.cmd, b.readback[i].buffer, b.images[i].image,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, static_cast<std::uint32_t>(regions.size()),
                                   regions.data());
            // Shader writes need the GENERAL layout, while sampled images use the read-only one.
            // RecordReadback names the same layouts as its starting point, so both places have to
            // change together.
            const VkImageLayout layout_for_shader =
                storage ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
            // Makes the shader stages wait until the copy has landed; without it a shader could
            // read texels that are not written yet.
            job.Barrier(b.images[i], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, layout_for_shader,
                        VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, shader_stages,
                        VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT);
            if (r.per_level_views) {
                for (const VkImageView view : b.images[i].level_views) {
                    image_infos[i].push_back({VK_NULL_HANDLE, view, layout_for_shader});
                }
            } else {
                image_infos[i].push_back({VK_NULL_HANDLE, b.images[i].view, layout_for_shader});
            }
        }
        // A combined image sampler passes through the image block above and this one, so its
        // single descriptor ends up with both a view and a sampler.
        if (r.kind == ResourceKind::Sampler || r.kind == ResourceKind::CombinedImageSampler) {
            VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
            const VkFilter filter = r.filter == Filter::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
            info.magFilter = filter;
            info.minFilter = filter;
            info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
            info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
            info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
            info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
            // The zeroed default for maxLod would clamp every lookup to level 0, and the smaller
            // levels could not be sampled.
            info.maxLod = VK_LOD_CLAMP_NONE;
            if (r.compare != Compare::None) {
                info.compareEnable = VK_TRUE;
                info.compareOp = r.compare == Compare::Less ? VK_COMPARE_OP_LESS : VK_COMPARE_OP_GREATER_OR_EQUAL;
            }
            if (r.sampler_info != nullptr) {
                // Replaces the whole structure, so the resource's filter, comparison and the
                // defaults above no longer count.
                info = *static_cast<const VkSamplerCreateInfo*>(r.sampler_info);
            }
            VkSampler sampler;
            Check(vkCreateSampler(d.device, &info, nullptr, &sampler), "vkCreateSampler");
            job.Defer([&d, sampler] { vkDestroySampler(d.device, sampler, nullptr); });
            // A plain sampler has no image info yet and gets a blank one to carry its handle. For
            // a combined binding the elements exist already, one per level with per-level views,
            // and all share this sampler.
            if (image_infos[i].empty()) {
                image_infos[i].push_back({});
            }
            for (VkDescriptorImageInfo& info_of_element : image_infos[i]) {
                info_of_element.sampler = sampler;
            }
        }
        if (!IsBuffer(r.kind)) {
            // Runs after the image and sampler blocks because the list of infos must be final
            // before its address and length are taken.
            w.descriptorCount = static_cast<std::uint32_t>(image_infos[i].size());
            w.pImageInfo = image_infos[i].data();
        }
        writes.push_back(w);
    }
    vkUpdateDescriptorSets(d.device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
    return b;
}

// After the shaders ran: copy every image into its read-back buffer.
void RecordReadback(Job& job, const std::vector<Resource>& resources, Bindings& b,
                    VkPipelineStageFlags2 shader_stages) {
    // Copies sampled images back as well, so each image resource returns its contents.
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const Resource& r = resources[i];
        if (!IsImage(r.kind)) {
            continue;
        }
        const bool storage = r.kind == ResourceKind::StorageImage;
        job.Barrier(b.images[i], storage ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                    VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, shader_stages,
                    VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                    VK_ACCESS_2_TRANSFER_READ_BIT);
        // The same regions as for the upload, so texels come back in the packing they were given
        // in.
        const std::vector<VkBufferImageCopy> regions = job.Regions(r);
        vkCmdCopyImageToBuffer(job.cmd, b.images[i].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               b.readback[i].buffer, static_cast<std::uint32_t>(regions.size()), regions.data());
    }
    // Runs even when there are no images, because storage buffers written by shaders also need to
    // be made visible to the host. The copy stage is included for the image copies above and for
    // Render's target copies recorded earlier.
    job.MemoryBarrier(shader_stages | VK_PIPELINE_STAGE_2_COPY_BIT,
                      VK_ACCESS_2_SHADER_WRITE_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                      VK_ACCESS_2_HOST_READ_BIT);
}

// Starts from a copy of the job's resources and replaces the contents, so bindings, sizes and
// order match the request. Call it after SubmitAndWait and while the Job still lives, because it
// reads the job's mapped memory.
std::vector<Resource> CollectResults(const std::vector<Resource>& resources, const Bindings& b) {
    std::vector<Resource> out = resources;
    for (std::size_t i = 0; i < out.size(); ++i) {
        Resource& r = out[i];
        if (IsBuffer(r.kind)) {
            std::memcpy(r.data.data(), b.buffers[i].mapped, r.data.size());
        } else if (IsImage(r.kind)) {
            // An image given without texels has empty `data`, so it is resized here to the full
            // packed size. Buffers keep the size they came with, and samplers are returned as they
            // were.
            r.data.resize(ImageBytes(r.format, r.width, r.height, r.layers, r.levels));
            std::memcpy(r.data.data(), b.readback[i].mapped, r.data.size());
        }
    }
    return out;
}

// Writes device addresses into buffers or the push constants, before the run.
void ApplyAddressPatches(const std::vector<AddressPatch>& patches, const std::vector<Resource>& resources,
                         const Bindings& b, std::vector<std::byte>& push_constants) {
    // Needs the buffers from MakeBindings, as an address is known only once its buffer exists. It
    // writes into mapped memory or the caller's copy of the push constants and must run before the
    // submit. A patched buffer resource comes back with the address in its data unless the shader
    // overwrites it.
    for (const AddressPatch& patch : patches) {
        // Only an AddressBuffer is created with a device address; for other kinds the stored
        // address would be 0.
        if (patch.source >= resources.size() || resources[patch.source].kind != ResourceKind::AddressBuffer) {
            throw HarnessError("an address patch's source must be an AddressBuffer resource");
        }
        const std::uint64_t address = b.buffers[patch.source].address + patch.add;
        std::byte* base = nullptr;
        std::size_t size = 0;
        if (patch.target == AddressPatch::kPushConstants) {
            base = push_constants.data();
            size = push_constants.size();
        } else if (patch.target < resources.size() && IsBuffer(resources[patch.target].kind)) {
            base = static_cast<std::byte*>(b.buffers[patch.target].mapped);
            size = resources[patch.target].data.size();
        } else {
            throw HarnessError("an address patch's target must be a buffer resource or the push constants");
        }
        // The offset is compared first so that the subtraction cannot wrap around. With a 16-byte
        // target, offset 8 fits exactly, while offset 12 leaves 4 bytes and throws.
        if (patch.offset > size || size - patch.offset < sizeof(address)) {
            throw HarnessError("an address patch writes past the end of its target");
        }
        // memcpy, since the offset need not be a multiple of 8.
        std::memcpy(base + patch.offset, &address, sizeof(address));
    }
}

// Packs 32-bit specialization constants into the form Vulkan reads. `info` points into this
// object's own vectors, so the object must stay alive and unchanged until the pipeline has been
// created.
struct Specialization {
    std::vector<VkSpecializationMapEntry> entries;
    std::vector<std::uint32_t> values;
    VkSpecializationInfo info{};

    explicit Specialization(const std::vector<SpecConstant>& constants) {
        for (const SpecConstant& c : constants) {
            // Each value takes the next 4 bytes: constants with ids 7 and 3 get offsets 0 and 4,
            // and dataSize becomes 8. The offset is computed before the value is added, so the
            // order of these two lines matters.
            entries.push_back({c.id, static_cast<std::uint32_t>(values.size() * 4), 4});
            values.push_back(c.value);
        }
        info.mapEntryCount = static_cast<std::uint32_t>(entries.size());
        info.pMapEntries = entries.data();
        info.dataSize = values.size() * 4;
        info.pData = values.data();
    }
    // Null when the job sets no constants, which leaves the module's defaults in force.
    const VkSpecializationInfo* Get() const { return entries.empty() ? nullptr : &info; }
};

// Vulkan guarantees 128 bytes of push constants on every device and wants sizes in multiples of 4.
void CheckPushBytes(std::size_t push_bytes) {
    if (push_bytes > 128 || push_bytes % 4 != 0) {
        throw HarnessError("push constants must be at most 128 bytes, in whole words");
    }
}

// The full 128-byte push block is always in the layout, as every recompiled shader declares one.
VkPipelineLayout CreatePipelineLayout(VkDevice device, VkDescriptorSetLayout set_layout, VkShaderStageFlags stages) {
    // The stages given here must be named again in vkCmdPushConstants, so callers use the same
    // flags in both places.
    const VkPushConstantRange range{stages, 0, 128};
    VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    info.setLayoutCount = 1;
    info.pSetLayouts = &set_layout;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &range;
    VkPipelineLayout layout;
    Check(vkCreatePipelineLayout(device, &info, nullptr, &layout), "vkCreatePipelineLayout");
    return layout;
}

// The version for Render: it checks the push size and hands the layout to the job for cleanup.
// ComputePipeline calls CreatePipelineLayout directly, because its layouts may outlive the job.
VkPipelineLayout MakePipelineLayout(Job& job, VkDescriptorSetLayout set_layout, VkShaderStageFlags stages,
                                    std::size_t push_bytes) {
    CheckPushBytes(push_bytes);
    const VkPipelineLayout layout = CreatePipelineLayout(job.d.device, set_layout, stages);
    Device::Impl& d = job.d;
    job.Defer([&d, layout] { vkDestroyPipelineLayout(d.device, layout, nullptr); });
    return layout;
}

// Appends the raw bytes of a value. Use it only for types without padding or pointers, or equal
// inputs could give different keys.
template <typename T>
void AppendKey(std::string& key, const T& value) {
    key.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// Everything a compute pipeline's creation reads: the module's words, the entry point, the
// specialization and the descriptor set layout (the push range is fixed).
std::string ComputeKey(const ComputeJob& request, const std::vector<VkDescriptorSetLayoutBinding>& bindings) {
    // Two jobs share a pipeline only if these bytes are equal, so any new input to pipeline
    // creation must be added here, or a job could be given a pipeline made for other settings. A
    // module of 100 words with entry point "main", one constant and two bindings gives
    // 8+400+8+4+8+8+8+32 = 476 bytes with 8-byte sizes.
    std::string key;
    // Each part of varying length is preceded by its size, so bytes cannot shift from one part to
    // the next and make two different requests look equal.
    AppendKey(key, request.module.size());
    key.append(reinterpret_cast<const char*>(request.module.data()), request.module.size() * 4);
    AppendKey(key, request.entry_point.size());
    key += request.entry_point;
    AppendKey(key, request.spec_constants.size());
    for (const SpecConstant& c : request.spec_constants) {
        AppendKey(key, c.id);
        AppendKey(key, c.value);
    }
    AppendKey(key, bindings.size());
    // Fields are added one by one, which leaves out the immutable-samplers pointer; MakeBindings
    // never sets it.
    for (const VkDescriptorSetLayoutBinding& lb : bindings) {
        AppendKey(key, lb.binding);
        AppendKey(key, lb.descriptorType);
        AppendKey(key, lb.descriptorCount);
        AppendKey(key, lb.stageFlags);
    }
    return key;
}

} // namespace

// Sizes of packed texels, for example 4 channels of 2 bytes for Rgba16Float, hence 8. Buffer sizes
// and copy offsets are built on these numbers, so they must agree with the formats in ToVk.
std::size_t TexelSize(ImageFormat format) {
    switch (format) {
    case ImageFormat::R8Unorm: return 1;
    case ImageFormat::Rgba8Unorm:
    case ImageFormat::Rgba8Uint:
    case ImageFormat::R32Uint:
    case ImageFormat::R32Sint:
    case ImageFormat::R32Float:
    case ImageFormat::Rg16Float: return 4;
    case ImageFormat::Rg32Float:
    case ImageFormat::Rgba16Float: return 8;
    case ImageFormat::Rgba32Uint:
    case ImageFormat::Rgba32Float: return 16;
    case ImageFormat::D32Float: return 4;
    }
    throw HarnessError("unknown image format");
}

std::size_t ImageBytes(ImageFormat format, std::uint32_t width, std::uint32_t height, std::uint32_t layers,
                       std::uint32_t levels) {
    // Sums the levels, halving each side down to a minimum of 1. A 4 by 1 R32Float image with 3
    // levels and 2 layers takes (4 + 2 + 1) * 4 * 2 = 56 bytes. TexelSize comes first in the
    // product so that the arithmetic is done in size_t.
    std::size_t bytes = 0;
    for (std::uint32_t level = 0; level < levels; ++level) {
        bytes += TexelSize(format) * std::max(1u, width >> level) * std::max(1u, height >> level) * layers;
    }
    return bytes;
}

// Describes a one-level image and copies the texels; nothing is checked here. For mip levels, set
// `levels` afterwards and supply data for all of them, as MakeBindings compares the size when the
// job runs.
Resource Resource::Image(std::uint32_t binding, ResourceKind kind, ImageFormat format, std::uint32_t width,
                         std::uint32_t height, std::span<const std::byte> texels, std::uint32_t layers) {
    Resource r;
    r.binding = binding;
    r.kind = kind;
    r.format = format;
    r.width = width;
    r.height = height;
    r.layers = layers;
    r.data.assign(texels.begin(), texels.end());
    return r;
}

// The compute pipeline for a job, from the memo or made and put there. A pipeline whose making
// drew validation messages is not kept, so that every job using it reports them again.
Device::Impl::CachedCompute ComputePipeline(Job& job, const ComputeJob& request, const Bindings& b) {
    Device::Impl& d = job.d;
    const std::string key = ComputeKey(request, b.layout_bindings);
    // On a hit, validation and compilation are both skipped: the key contains the module's words,
    // and an entry exists only for words that already passed MakeShader.
    if (const auto found = d.compute_pipelines.find(key); found != d.compute_pipelines.end()) {
        return found->second;
    }
    const VkShaderModule job_module = job.MakeShader(request.module, "compute");
    Device::Impl::CachedCompute made;
    // Handles a half-made entry, since any of the three handles may still be null when a later
    // creation step throws.
    const auto destroy = [&d](const Device::Impl::CachedCompute& c) {
        if (c.pipeline) {
            vkDestroyPipeline(d.device, c.pipeline, nullptr);
        }
        if (c.layout) {
            vkDestroyPipelineLayout(d.device, c.layout, nullptr);
        }
        if (c.set_layout) {
            vkDestroyDescriptorSetLayout(d.device, c.set_layout, nullptr);
        }
    };
    // Counts messages before and after creation. message_lock is taken only for each reading;
    // holding it across the Vulkan calls would deadlock as soon as the callback added a message.
    std::size_t messages_before = 0;
    {
        std::lock_guard guard{d.message_lock};
        messages_before = d.messages.size();
    }
    try {
        // A second set layout with the same bindings as the job's: the job destroys its own when
        // it ends, while this one stays with the cached pipeline.
        VkDescriptorSetLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        layout_info.bindingCount = static_cast<std::uint32_t>(b.layout_bindings.size());
        layout_info.pBindings = b.layout_bindings.data();
        Check(vkCreateDescriptorSetLayout(d.device, &layout_info, nullptr, &made.set_layout),
              "vkCreateDescriptorSetLayout");
        made.layout = CreatePipelineLayout(d.device, made.set_layout, VK_SHADER_STAGE_COMPUTE_BIT);

        const Specialization specialization{request.spec_constants};
        VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        info.stage.module = job_module;
        info.stage.pName = request.entry_point.c_str();
        info.stage.pSpecializationInfo = specialization.Get();
        info.layout = made.layout;
        Check(vkCreateComputePipelines(d.device, VK_NULL_HANDLE, 1, &info, nullptr, &made.pipeline),
              "vkCreateComputePipelines");
    } catch (...) {
        // The new objects are on no cleanup list yet, so they have to be destroyed here before the
        // exception goes on.
        destroy(made);
        throw;
    }
    bool clean = false;
    {
        std::lock_guard guard{d.message_lock};
        clean = d.messages.size() == messages_before;
    }
    if (!clean) {
        // The handles are captured by value, because `made` is returned and the local is gone by
        // the time the cleanup runs.
        job.Defer([destroy, made] { destroy(made); });  // this job's only
        return made;
    }
    // The module may go with the job: a pipeline does not need its module once made.
    if (d.compute_pipelines.size() >= Device::Impl::kMaxCachedCompute) {
        d.DestroyCachedCompute();
    }
    return d.compute_pipelines.emplace(key, made).first->second;
}

// Holds the device lock for the whole run. The order matters: bindings come first because the
// patches need buffer addresses and the pipeline key needs the layout bindings; then the patches,
// the pipeline, the dispatch and the read-back copies. Any step may throw, and the Job then cleans
// up without submitting.
std::vector<Resource> RunCompute(const ComputeJob& request) {
    Device::Impl& d = Device::Get().impl();
    Job job{d};
    Bindings b = MakeBindings(job, request.resources, VK_SHADER_STAGE_COMPUTE_BIT,
                              VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT);
    // A copy, because patches may write addresses into it while the request stays untouched.
    std::vector<std::byte> push_constants = request.push_constants;
    ApplyAddressPatches(request.address_patches, request.resources, b, push_constants);
    CheckPushBytes(request.push_constants.size());
    // Taken by value; the handles belong to the memo or to the job's cleanups and are not
    // destroyed here.
    const Device::Impl::CachedCompute compute = ComputePipeline(job, request, b);
    const VkPipelineLayout layout = compute.layout;
    const VkPipeline pipeline = compute.pipeline;

    vkCmdBindPipeline(job.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    if (b.set) {
        vkCmdBindDescriptorSets(job.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &b.set, 0, nullptr);
    }
    // Skipped for an empty block, as Vulkan does not allow a push of size 0.
    if (!push_constants.empty()) {
        vkCmdPushConstants(job.cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                           static_cast<std::uint32_t>(push_constants.size()), push_constants.data());
    }
    vkCmdDispatch(job.cmd, request.groups[0], request.groups[1], request.groups[2]);
    RecordReadback(job, request.resources, b, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT);
    job.SubmitAndWait();
    // The result is built before `job` is destroyed, so the mapped buffers are still valid.
    return CollectResults(request.resources, b);
}

// Draws once into fresh targets and returns their contents. Its pipeline is made anew for each
// call and destroyed with the job. Stages are collected first, because the bindings, the pipeline
// layout and the push constants all need the combined stage flags.
RenderResult Render(const RenderJob& request) {
    Device::Impl& d = Device::Get().impl();
    Job job{d};
    const bool tessellated = !request.tess_control_module.empty() || !request.tess_eval_module.empty();
    // The first test rejects tessellation modules without a patch list and a patch list without
    // modules; the second rejects a patch list with only one of the two modules.
    if (tessellated != (request.topology == Topology::PatchList) ||
        (tessellated && (request.tess_control_module.empty() || request.tess_eval_module.empty()))) {
        throw HarnessError("tessellation needs both tessellation modules and the patch-list topology");
    }
    std::vector<VkPipelineShaderStageCreateInfo> shader_stage_infos;
    VkShaderStageFlags stages = 0;
    VkPipelineStageFlags2 shader_stages = 0;
    // Skips an empty module, which is how optional stages are left out. For the others it
    // validates the words and adds the stage to both masks: `stages` for descriptors and push
    // constants, `shader_stages` for barriers.
    const auto add_stage = [&](std::span<const std::uint32_t> words, VkShaderStageFlagBits stage,
                               VkPipelineStageFlags2 pipeline_stage, const char* name) {
        if (words.empty()) {
            return;
        }
        VkPipelineShaderStageCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        info.stage = stage;
        info.module = job.MakeShader(words, name);
        info.pName = request.entry_point.c_str();
        shader_stage_infos.push_back(info);
        stages |= stage;
        shader_stages |= pipeline_stage;
    };
    if (request.vertex_module.empty() || request.fragment_module.empty()) {
        throw HarnessError("a render job needs a vertex and a fragment module");
    }
    add_stage(request.vertex_module, VK_SHADER_STAGE_VERTEX_BIT, VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT, "vertex");
    add_stage(request.tess_control_module, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
              VK_PIPELINE_STAGE_2_TESSELLATION_CONTROL_SHADER_BIT, "tessellation control");
    add_stage(request.tess_eval_module, VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
              VK_PIPELINE_STAGE_2_TESSELLATION_EVALUATION_SHADER_BIT, "tessellation evaluation");
    add_stage(request.geometry_module, VK_SHADER_STAGE_GEOMETRY_BIT, VK_PIPELINE_STAGE_2_GEOMETRY_SHADER_BIT,
              "geometry");
    add_stage(request.fragment_module, VK_SHADER_STAGE_FRAGMENT_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
              "fragment");
    // Records the resource uploads, so it has to come before vkCmdBeginRendering; copies are not
    // allowed inside rendering.
    Bindings b = MakeBindings(job, request.resources, stages, shader_stages);
    const VkPipelineLayout layout = MakePipelineLayout(job, b.layout, stages, request.push_constants.size());

    if (request.color_formats.empty()) {
        throw HarnessError("a render job needs at least one colour target");
    }
    // Widened to size_t before multiplying, so large targets do not overflow 32 bits.
    const std::size_t texels = std::size_t{request.width} * request.height;
    std::vector<VkFormat> color_formats;
    std::vector<Job::Image> targets;
    std::vector<Job::Buffer> target_readbacks;
    for (const ImageFormat format : request.color_formats) {
        color_formats.push_back(ToVk(format));
        targets.push_back(job.MakeImage(color_formats.back(), request.width, request.height, 1,
                                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT));
        // One buffer per target, since formats and therefore sizes can differ.
        target_readbacks.push_back(job.MakeBuffer(TexelSize(format) * texels, VK_BUFFER_USAGE_TRANSFER_DST_BIT));
    }
    Job::Image depth_target;
    Job::Buffer depth_readback;
    if (request.depth) {
        depth_target = job.MakeImage(VK_FORMAT_D32_SFLOAT, request.width, request.height, 1,
                                     VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
        depth_readback = job.MakeBuffer(4 * texels, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    }

    std::vector<VkVertexInputBindingDescription> vertex_bindings;
    std::vector<VkVertexInputAttributeDescription> vertex_attributes;
    std::vector<VkBuffer> vertex_handles;
    std::vector<VkDeviceSize> vertex_offsets;
    for (std::uint32_t i = 0; i < request.vertex_buffers.size(); ++i) {
        const VertexBuffer& vb = request.vertex_buffers[i];
        // The buffer's position in the job is its binding number. The rate decides whether the
        // shader moves to the next element per vertex or per instance.
        vertex_bindings.push_back(
            {i, vb.stride, vb.per_instance ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX});
        for (const VertexAttribute& a : vb.attributes) {
            vertex_attributes.push_back({a.location, i, ToVk(a.format), a.offset});
        }
        const Job::Buffer buffer = job.MakeBuffer(vb.data.size(), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
        std::memcpy(buffer.mapped, vb.data.data(), vb.data.size());
        // Only the handle is kept; the job owns the buffer until the end of the run.
        vertex_handles.push_back(buffer.buffer);
        vertex_offsets.push_back(0);
    }

    VkPipelineVertexInputStateCreateInfo vertex_input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertex_input.vertexBindingDescriptionCount = static_cast<std::uint32_t>(vertex_bindings.size());
    vertex_input.pVertexBindingDescriptions = vertex_bindings.data();
    vertex_input.vertexAttributeDescriptionCount = static_cast<std::uint32_t>(vertex_attributes.size());
    vertex_input.pVertexAttributeDescriptions = vertex_attributes.data();
    VkPipelineTessellationStateCreateInfo tessellation{VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO};
    tessellation.patchControlPoints = request.patch_control_points;
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    switch (request.topology) {
    case Topology::TriangleList: assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST; break;
    case Topology::TriangleStrip: assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP; break;
    case Topology::PointList: assembly.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST; break;
    case Topology::PatchList: assembly.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST; break;
    }
    // With a positive height, clip-space y = -1 is the top edge, so row 0 of the returned pixels
    // is the top row. On a 16 by 16 target the clip point (-1, -1) lands at (0, 0) and (0, 0)
    // lands at (8, 8).
    const VkViewport viewport{0.0f, 0.0f, float(request.width), float(request.height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {request.width, request.height}};
    VkPipelineViewportStateCreateInfo viewport_state{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport_state.viewportCount = 1;
    viewport_state.pViewports = &viewport;
    viewport_state.scissorCount = 1;
    viewport_state.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Triangles are drawn whichever way their vertices wind.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend_attachment{};
    // The zeroed default mask would write no channel at all. Blending stays off, so the fragment
    // output replaces what is in the target.
    blend_attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                      VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    // Vulkan wants one blend state per colour attachment, so the same one is repeated for each
    // target.
    const std::vector<VkPipelineColorBlendAttachmentState> blend_attachments(color_formats.size(), blend_attachment);
    VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = static_cast<std::uint32_t>(blend_attachments.size());
    blend.pAttachments = blend_attachments.data();
    VkPipelineDepthStencilStateCreateInfo depth_state{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    // Vulkan writes depth only while the depth test is enabled, so the test is on with a
    // comparison that always passes. The last fragment drawn to a pixel leaves its depth there.
    depth_state.depthTestEnable = VK_TRUE;
    depth_state.depthWriteEnable = VK_TRUE;
    depth_state.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    // Takes the place of a render pass object: the pipeline learns its target formats here, and
    // they must match the views attached in vkCmdBeginRendering.
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = static_cast<std::uint32_t>(color_formats.size());
    rendering.pColorAttachmentFormats = color_formats.data();
    rendering.depthAttachmentFormat = request.depth ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_UNDEFINED;

    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.pNext = &rendering;
    info.stageCount = static_cast<std::uint32_t>(shader_stage_infos.size());
    info.pStages = shader_stage_infos.data();
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pTessellationState = tessellated ? &tessellation : nullptr;
    info.pViewportState = &viewport_state;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blend;
    info.pDepthStencilState = request.depth ? &depth_state : nullptr;
    info.layout = layout;
    VkPipeline pipeline;
    Check(vkCreateGraphicsPipelines(d.device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
          "vkCreateGraphicsPipelines");
    job.Defer([&d, pipeline] { vkDestroyPipeline(d.device, pipeline, nullptr); });

    std::vector<VkRenderingAttachmentInfo> colors;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // The old contents are thrown away by starting from UNDEFINED, which is fine because the
        // attachment is cleared on load.
        job.Barrier(targets[i], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                    VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                    VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        VkRenderingAttachmentInfo color{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        color.imageView = targets[i].view;
        color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        color.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        // An integer target keeps the zeros of the initialised clear value. Copying a float 1.0
        // into it would clear an R32Uint target to 1065353216, the bit pattern of that float.
        if (!IsIntegerFormat(request.color_formats[i])) {
            std::copy(request.clear_color.begin(), request.clear_color.end(), color.clearValue.color.float32);
        }
        colors.push_back(color);
    }
    VkRenderingAttachmentInfo depth_attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    if (request.depth) {
        // Covers both the early and the late fragment tests, since depth can be read and written
        // in either stage.
        job.Barrier(depth_target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                    VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE,
                    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
        depth_attachment.imageView = depth_target.view;
        depth_attachment.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
        depth_attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        depth_attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        depth_attachment.clearValue.depthStencil.depth = request.clear_depth;
    }
    VkRenderingInfo render{VK_STRUCTURE_TYPE_RENDERING_INFO};
    render.renderArea = scissor;
    render.layerCount = 1;
    render.colorAttachmentCount = static_cast<std::uint32_t>(colors.size());
    render.pColorAttachments = colors.data();
    render.pDepthAttachment = request.depth ? &depth_attachment : nullptr;
    // Between begin and end there are only state commands and the draw; the target barriers above
    // and the copies below have to stay outside.
    vkCmdBeginRendering(job.cmd, &render);
    vkCmdBindPipeline(job.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    if (b.set) {
        vkCmdBindDescriptorSets(job.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &b.set, 0, nullptr);
    }
    if (!request.push_constants.empty()) {
        // The flags must be the same stages as in the layout's push range, even if only one stage
        // reads the block.
        vkCmdPushConstants(job.cmd, layout, stages, 0, static_cast<std::uint32_t>(request.push_constants.size()),
                           request.push_constants.data());
    }
    // vkCmdBindVertexBuffers needs at least one binding. Without any, the vertex shader has only
    // built-in inputs such as the vertex index to work from.
    if (!vertex_handles.empty()) {
        vkCmdBindVertexBuffers(job.cmd, 0, static_cast<std::uint32_t>(vertex_handles.size()), vertex_handles.data(),
                               vertex_offsets.data());
    }
    vkCmdDraw(job.cmd, request.vertex_count, request.instance_count, 0, 0);
    vkCmdEndRendering(job.cmd);

    const VkBufferImageCopy region = job.Region(request.width, request.height, 1);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // Waits for the colour writes and moves the target to a layout it can be copied from.
        job.Barrier(targets[i], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                    VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        vkCmdCopyImageToBuffer(job.cmd, targets[i].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               target_readbacks[i].buffer, 1, &region);
    }
    if (request.depth) {
        // The late test stage is the last one that writes depth, so waiting for it covers the
        // store at the end of rendering.
        job.Barrier(depth_target, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                    VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT, VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        // Same extent as the colour copy, but a depth image can be copied only through its depth
        // aspect.
        VkBufferImageCopy depth_region = region;
        depth_region.imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
        vkCmdCopyImageToBuffer(job.cmd, depth_target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               depth_readback.buffer, 1, &depth_region);
    }
    // Comes after the target copies, because its closing barrier makes those visible to the host
    // as well.
    RecordReadback(job, request.resources, b, shader_stages);
    job.SubmitAndWait();

    RenderResult result;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const auto* data = static_cast<const std::byte*>(target_readbacks[i].mapped);
        // Copied by the exact texel size and not by the buffer's size, which may be larger.
        result.targets.emplace_back(data, data + TexelSize(request.color_formats[i]) * texels);
    }
    // Target 0 exists, as an empty format list was refused above.
    result.pixels = result.targets[0];
    if (request.depth) {
        result.depth.resize(texels);
        std::memcpy(result.depth.data(), depth_readback.mapped, 4 * texels);
    }
    result.resources = CollectResults(request.resources, b);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Images of the shared device that outlive a job.

std::uint32_t VulkanFormat(ImageFormat format) {
    return static_cast<std::uint32_t>(ToVk(format));
}

TestImage::~TestImage() {
    // Takes the lock like a job does, so an image must not be destroyed on a thread that is inside
    // a job, for instance in a RunCommands callback. The wait covers work still using the image. A
    // half-made image is fine too, because Vulkan ignores null handles in these calls.
    Device::Impl& d = Device::Get().impl();
    std::lock_guard guard{d.lock};
    vkDeviceWaitIdle(d.device);
    vkDestroyImageView(d.device, reinterpret_cast<VkImageView>(view), nullptr);
    vkDestroyImage(d.device, reinterpret_cast<VkImage>(image), nullptr);
    vkFreeMemory(d.device, reinterpret_cast<VkDeviceMemory>(memory_), nullptr);
}

namespace {

// Lets a Job's barriers work on a lasting image. Only handles are copied and no cleanup is
// registered, so the job does not destroy the image. The defaults of one layer and one level match
// how MakeImage creates it.
Job::Image JobImage(const TestImage& image) {
    Job::Image img;
    img.image = reinterpret_cast<VkImage>(image.image);
    img.view = reinterpret_cast<VkImageView>(image.view);
    img.aspect = AspectOf(image.harness_format);
    return img;
}

// A region over the single level and layer, tightly packed from buffer offset 0, with the aspect
// taken from the image's format.
VkBufferImageCopy WholeImage(const TestImage& image) {
    VkBufferImageCopy region{};
    region.imageSubresource = {AspectOf(image.harness_format), 0, 0, 1};
    region.imageExtent = {image.width, image.height, 1};
    return region;
}

} // namespace

// Creates the image, its memory and its view outside any Job so that they outlive the call, then
// uses a short Job to upload the texels and set the final layout. The caller owns the result.
std::unique_ptr<TestImage> MakeImage(ImageFormat format, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t usage, std::uint32_t layout, std::span<const std::byte> texels) {
    Device::Impl& d = Device::Get().impl();
    const std::size_t bytes = TexelSize(format) * width * height;
    if (!texels.empty() && texels.size() != bytes) {
        throw HarnessError("MakeImage: the texels do not match the image's size");
    }
    // From here on each handle is stored in the object as soon as it exists, so a throw in a later
    // step releases it through the destructor. make_unique cannot be used, because the constructor
    // is private.
    std::unique_ptr<TestImage> image{new TestImage};
    image->format = VulkanFormat(format);
    image->harness_format = format;
    image->width = width;
    image->height = height;
    image->usage = usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    image->layout = layout;

    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = ToVk(format);
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = image->usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage handle = VK_NULL_HANDLE;
    Check(vkCreateImage(d.device, &info, nullptr, &handle), "vkCreateImage");
    // The public header has no Vulkan types, so handles are kept as 64-bit integers and cast back
    // where they are used.
    image->image = reinterpret_cast<std::uint64_t>(handle);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(d.device, handle, &req);
    VkMemoryAllocateInfo allocation{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocation.allocationSize = req.size;
    allocation.memoryTypeIndex = d.MemoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    Check(vkAllocateMemory(d.device, &allocation, nullptr, &memory), "vkAllocateMemory");
    image->memory_ = reinterpret_cast<std::uint64_t>(memory);
    Check(vkBindImageMemory(d.device, handle, memory, 0), "vkBindImageMemory");
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = handle;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = info.format;
    view.subresourceRange = {AspectOf(format), 0, 1, 0, 1};
    VkImageView view_handle = VK_NULL_HANDLE;
    Check(vkCreateImageView(d.device, &view, nullptr, &view_handle), "vkCreateImageView");
    image->view = reinterpret_cast<std::uint64_t>(view_handle);

    // Declared after `image`, so if the upload throws, the job ends and releases the lock before
    // ~TestImage takes it. In the other order the destructor would wait for a lock that its own
    // thread holds.
    Job job{d};
    // The staging buffer starts as zeros, so without texels the image is filled with zeros.
    const Job::Buffer staging = job.MakeBuffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    if (!texels.empty()) {
        std::memcpy(staging.mapped, texels.data(), bytes);
    }
    const Job::Image img = JobImage(*image);
    job.Barrier(img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_NONE, 0,
                VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    const VkBufferImageCopy region = WholeImage(*image);
    vkCmdCopyBufferToImage(job.cmd, staging.buffer, handle, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // The next user of the image is not known here, so all later commands and all kinds of access
    // wait for the upload. `layout` must not be UNDEFINED, which Vulkan does not accept as a
    // target layout.
    job.Barrier(img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, static_cast<VkImageLayout>(layout),
                VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    job.SubmitAndWait();
    return image;
}

// Copies the image out through a temporary buffer and puts it back into its recorded layout, so
// the object can stay const. `image.layout` must be the layout the image is really in: a test that
// moves it elsewhere has to move it back or update the field.
std::vector<std::byte> ReadImage(const TestImage& image) {
    Device::Impl& d = Device::Get().impl();
    const std::size_t bytes = TexelSize(image.harness_format) * image.width * image.height;
    Job job{d};
    const Job::Buffer readback = job.MakeBuffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    const Job::Image img = JobImage(image);
    const auto layout = static_cast<VkImageLayout>(image.layout);
    // Waits for any earlier write on the queue, whatever stage made it, since tests may use the
    // image in commands of their own.
    job.Barrier(img, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    const VkBufferImageCopy region = WholeImage(image);
    vkCmdCopyImageToBuffer(job.cmd, img.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &region);
    // The source access is 0 because the copy only read the image; the layout change just has to
    // wait for the copy to finish.
    job.Barrier(img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, layout, VK_PIPELINE_STAGE_2_COPY_BIT, 0,
                VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    // Makes the copied bytes visible to the host read that follows the wait.
    job.MemoryBarrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                      VK_ACCESS_2_HOST_READ_BIT);
    job.SubmitAndWait();
    const auto* data = static_cast<const std::byte*>(readback.mapped);
    return std::vector<std::byte>(data, data + bytes);
}

// The callback runs while the job holds the device lock, so it must not call RunCompute, Render,
// MakeImage or ReadImage, nor destroy a TestImage. It must not end or submit the command buffer
// either, as SubmitAndWait does both. Objects it creates for the commands can be destroyed once
// this returns; if it throws, nothing is submitted.
void RunCommands(const std::function<void(void* command_buffer)>& record) {
    Job job{Device::Get().impl()};
    record(job.cmd);
    job.SubmitAndWait();
}

// ---------------------------------------------------------------------------------------------

void VulkanTest::SetUp() {
    Device::Get();  // a device that cannot be made fails the test here
}

void VulkanTest::TearDown() {
    // Takes the messages and clears the list, so a message is charged to one test and does not
    // fail the next. Messages from creating the device count against the first test that uses it.
    const std::vector<std::string> messages = Device::Get().TakeMessages();
    std::string text;
    for (const std::string& m : messages) {
        text += m;
        text += '\n';
    }
    EXPECT_TRUE(messages.empty()) << "the validation layer wrote " << messages.size() << " message(s):\n" << text;
}

} // namespace GpuTest
