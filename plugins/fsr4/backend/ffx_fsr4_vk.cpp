/*
 * Runs an upscaler's resources, pipelines and jobs on Vulkan through a table of callbacks, with
 * its state in one context object placed inside the caller's scratch memory. Creation checks the
 * device, copies and reads the shaders and makes the shared sampler, constant ring and descriptor
 * pools; the pipelines are built later, with the effect context. A frame claims a slot with
 * ffxFsr4VkBeginFrame, gathers constants, registrations and jobs, and records them into the
 * caller's command buffer when the jobs are executed. Unregistering then hands the caller's images
 * back, and ffxFsr4VkRetireFrame frees the slot and its staging buffers. Nothing here takes a
 * lock, waits or submits, so the caller must serialise the calls and report finished frames
 * truthfully.
 */
#include "ffx_fsr4_vk.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fsr4_shader_layout.h"

using Fsr4Vk::DescriptorKind;

namespace {

// The next job may be a dispatch, a copy or a clear, so barriers between jobs name both compute
// and transfer stages instead of looking ahead.
constexpr VkPipelineStageFlags kWorkStages = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
// The source side of a barrier lists writes alone: earlier reads need an execution dependency but
// have nothing to make available.
constexpr VkAccessFlags kWorkWrites = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
constexpr VkAccessFlags kWorkAccess = VK_ACCESS_UNIFORM_READ_BIT | VK_ACCESS_SHADER_READ_BIT |
                                      VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                                      VK_ACCESS_TRANSFER_WRITE_BIT;
// One mip level and one layer, which is how CreateImage makes its images. A caller's image is
// moved between layouts over this same range, so its other levels and layers keep their layout.
constexpr VkImageSubresourceRange kColorRange{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

constexpr std::uint32_t kSdkVersion = 0x800000;
constexpr std::uint32_t kSampledImageBindings = 21;  // 0 to 20
// Binding 32 lies inside this range and is also kBufferBinding. The kind the shader declares at 32
// decides whether a storage image or a storage buffer is written there.
constexpr std::uint32_t kStorageImageBindings = 13;  // 21 to 33
constexpr std::uint32_t kFirstStorageImageBinding = 21;
constexpr std::uint32_t kBufferBinding = 32;
// Indexed by the position in the job: its first constant buffer goes to binding 43 and its second
// to binding 34, so the order here matters and isn't ascending.
constexpr std::uint32_t kConstantBindings[2] = {43, 34};

// One place in the resource table, holding either an object the backend made and owns or a
// caller's object it merely refers to. The registered flag separates the two, and ReleaseEntry
// relies on it to decide whether anything is destroyed.
struct Entry {
    enum class Kind : std::uint8_t { Empty, Buffer, Image };
    Kind kind = Kind::Empty;
    bool registered = false;              // a caller's resource, valid for one frame
    bool needs_first_transition = false;  // an image the backend made, not used yet
    bool returns_to_caller = false;       // a caller's image moved to GENERAL by an execution
    VkBuffer buffer = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // The properties of the memory type really chosen, which may be more than were asked for.
    // MapRes reads them to tell whether the buffer can be mapped.
    VkMemoryPropertyFlags memory_flags = 0;
    // Non-null exactly while the memory is mapped, so that it is mapped once and unmapped once.
    void* mapped = nullptr;
    VkFormat format = VK_FORMAT_UNDEFINED;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    VkDeviceSize size = 0;  // buffers: their size; the backend's images: their memory
    // A copy taken at registration, so declaring the view again later doesn't alter an entry
    // already in the table.
    FfxFsr4VkExternalImageState declared{};  // registered images
    // The state given in the registration record. The descriptor writer compares it with the way a
    // job wants to bind the image.
    std::uint32_t record_state = 0;          // registered resources
};

// Host-visible copy of a buffer's initial data. It starts unrecorded, is copied to its target by
// the next execution, and is freed when the frame that recorded the copy retires.
struct StagingBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    // A handle and not a VkBuffer, so that destroying the target can find and drop an upload that
    // has not been recorded yet.
    FfxFsr4ResourceHandle target = FFX_FSR4_NO_RESOURCE;
    // While false, no command buffer refers to the buffer and it may be freed at once; once true,
    // it must wait until its frame retires.
    bool recorded = false;
    std::uint64_t frame = 0;  // the frame whose commands copy it
};

// Bookkeeping for one frame in flight. The slot's index also selects its descriptor pool and its
// part of the constant ring, so these are reused together when the frame has finished.
struct Slot {
    std::uint64_t frame = 0;
    // Bytes used so far in this slot's part of the ring, alignment padding included.
    std::uint32_t constant_bytes = 0;
    std::uint32_t in_use = 0;
};

// One shader slot. The shader's layout and the present flag come from the creation of the context
// and outlive the effect context; the three Vulkan handles exist while an effect context does.
struct PipelineEntry {
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    // Chooses how a job's resources map to bindings: textures, constants and one buffer when true,
    // exactly four storage buffers when false.
    bool full_layout = false;
    bool present = false;  // a shader was given for the slot
    Fsr4Vk::ShaderLayout shader;
};

} // namespace

struct FfxFsr4VkContext {
    VkDevice device = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    // The pointer is kept and used again when objects are destroyed, so the callbacks must live as
    // long as the context.
    const VkAllocationCallbacks* allocator = nullptr;

    // One pool per frame slot, so that resetting a pool returns every set of that frame at once
    // without touching frames still on the GPU.
    std::array<VkDescriptorPool, FFX_FSR4_FRAME_SLOTS> pools{};
    VkSampler sampler = VK_NULL_HANDLE;
    // Divided into equal parts of FFX_FSR4_CONSTANT_SLOT_SIZE bytes, one for each frame slot, and
    // mapped for its whole life.
    VkBuffer ring = VK_NULL_HANDLE;
    VkDeviceMemory ring_memory = VK_NULL_HANDLE;
    std::byte* ring_data = nullptr;

    std::array<Slot, FFX_FSR4_FRAME_SLOTS> slots{};
    // The slot now gathering work, or -1 between frames. Staging constants and executing jobs both
    // need it to be 0 or more.
    int current = -1;

    std::array<Entry, FFX_FSR4_MAX_RESOURCES> entries{};
    // What the caller has declared about its images in this frame, looked up by view when an image
    // is registered.
    std::array<FfxFsr4VkExternalImageState, FFX_FSR4_MAX_EXTERNAL_IMAGES> external{};
    std::uint32_t external_count = 0;
    std::vector<StagingBuffer> staging;  // pending uploads first recorded, then kept until retired
    std::array<FfxFsr4GpuJob, FFX_FSR4_MAX_JOBS> jobs{};
    std::uint32_t job_count = 0;

    std::array<PipelineEntry, FFX_FSR4_SHADER_COUNT> pipelines{};
    // Kept after creation because the pipelines are built with the effect context, which can be
    // destroyed and created again.
    std::array<std::vector<std::uint32_t>, FFX_FSR4_SHADER_COUNT> shaders;
    std::array<std::string, FFX_FSR4_SHADER_COUNT> entry_points;
    std::vector<std::byte> model_initializer;
    std::vector<std::byte> pre_pass_weights;
    bool effect_created = false;

    struct Caps {
        bool float16 = false;
        bool int8 = false;
        bool dot_product = false;
        bool derivatives_linear = false;
        bool derivatives_quads = false;
    } caps;
    // Cached so that job checks and descriptor writes needn't query the device again.
    VkPhysicalDeviceLimits limits{};
    VkPhysicalDeviceMemoryProperties memory_properties{};
};

// The scratch memory may start at an unaligned address. Adding one alignment covers the bytes
// std::align may skip, so a block of the advertised size fits the context wherever it begins.
static_assert(sizeof(FfxFsr4VkContext) + alignof(FfxFsr4VkContext) <= FFX_FSR4_VK_SCRATCH_MEMORY_SIZE);

namespace {

using Context = FfxFsr4VkContext;

// Gives null for a null table and also for one whose creation failed, since ffxFsr4VkCreateContext
// leaves such a table zeroed.
Context* ContextOf(FfxFsr4Interface* backend) {
    return backend != nullptr ? backend->backendContext : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Memory and objects.

int FindMemoryType(const Context& c, std::uint32_t type_bits, VkMemoryPropertyFlags wanted) {
    // Takes the first match, because Vulkan orders memory types so that the earlier of two
    // suitable ones is preferable. With type_bits 0b1010, types 1 and 3 are the candidates and 1
    // wins if it has the wanted properties.
    for (std::uint32_t i = 0; i < c.memory_properties.memoryTypeCount; ++i) {
        // Comparing with wanted, not with zero, asks for all the wanted properties together;
        // host-visible memory that isn't coherent fails a request for both.
        if ((type_bits & (1u << i)) && (c.memory_properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Gives a resource its own allocation. There is no second choice of properties: if no type fits,
// the call fails without touching memory or flags.
VkResult AllocateFor(const Context& c, const VkMemoryRequirements& requirements, VkMemoryPropertyFlags wanted,
                     VkDeviceMemory& memory, VkMemoryPropertyFlags& flags) {
    const int type = FindMemoryType(c, requirements.memoryTypeBits, wanted);
    if (type < 0) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.allocationSize = requirements.size;
    info.memoryTypeIndex = static_cast<std::uint32_t>(type);
    // Stores the type's full properties and not the requested ones. On a device whose local memory
    // is also host-visible, this is what lets MapRes succeed.
    flags = c.memory_properties.memoryTypes[type].propertyFlags;
    return vkAllocateMemory(c.device, &info, c.allocator, &memory);
}

// A buffer with its own memory of the wanted properties.
VkResult MakeBuffer(const Context& c, VkDeviceSize size, VkBufferUsageFlags usage, VkMemoryPropertyFlags wanted,
                    VkBuffer& buffer, VkDeviceMemory& memory, VkMemoryPropertyFlags& flags) {
    // The memory handle must come in as null, because the failure path frees whatever it holds. On
    // failure both handles end up null, so a caller may release them again without harm.
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult result = vkCreateBuffer(c.device, &info, c.allocator, &buffer);
    if (result != VK_SUCCESS) {
        buffer = VK_NULL_HANDLE;
        return result;
    }
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(c.device, buffer, &requirements);
    result = AllocateFor(c, requirements, wanted, memory, flags);
    if (result == VK_SUCCESS) {
        result = vkBindBufferMemory(c.device, buffer, memory, 0);
    }
    // Reached after a failed allocation as well as a failed binding, so the memory may or may not
    // exist. The buffer goes before the memory it may be bound to.
    if (result != VK_SUCCESS) {
        vkDestroyBuffer(c.device, buffer, c.allocator);
        if (memory != VK_NULL_HANDLE) {
            vkFreeMemory(c.device, memory, c.allocator);
        }
        buffer = VK_NULL_HANDLE;
        memory = VK_NULL_HANDLE;
    }
    return result;
}

// Needs the GPU to be done with the copy, or the copy never to have been recorded. The reset to
// defaults leaves null handles behind.
void ReleaseStaging(const Context& c, StagingBuffer& s) {
    vkDestroyBuffer(c.device, s.buffer, c.allocator);
    vkFreeMemory(c.device, s.memory, c.allocator);
    s = {};
}

// Releases an entry: the backend's own objects are destroyed, a caller's are only forgotten.
// (Destroying a null handle does nothing.)
void ReleaseEntry(Context& c, Entry& e) {
    if (!e.registered) {
        // Only a buffer that is still mapped needs this; its pointer becomes invalid here.
        if (e.mapped != nullptr) {
            vkUnmapMemory(c.device, e.memory);
        }
        vkDestroyImageView(c.device, e.view, c.allocator);
        vkDestroyImage(c.device, e.image, c.allocator);
        vkDestroyBuffer(c.device, e.buffer, c.allocator);
        vkFreeMemory(c.device, e.memory, c.allocator);
    }
    // Sets the kind back to Empty, which frees the index. FreeEntry may give it out again at once,
    // so the old handle must no longer be used.
    e = Entry{};
}

// Handles that were never created are null and destroying them does nothing, so this also cleans
// up after a BuildPipeline that stopped half-way. The shader data stays, which lets the effect be
// created again.
void DestroyPipelines(Context& c) {
    for (PipelineEntry& p : c.pipelines) {
        vkDestroyPipeline(c.device, p.pipeline, c.allocator);
        vkDestroyPipelineLayout(c.device, p.layout, c.allocator);
        vkDestroyDescriptorSetLayout(c.device, p.set_layout, c.allocator);
        p.pipeline = VK_NULL_HANDLE;
        p.layout = VK_NULL_HANDLE;
        p.set_layout = VK_NULL_HANDLE;
    }
    c.effect_created = false;
}

// What the effect context owns: pipelines, resources, staging buffers, jobs and frame slots.
void DestroyEffectObjects(Context& c) {
    // The sampler, constant ring, descriptor pools and shader code are left alone; they belong to
    // the context. Nothing is waited for, so the GPU must have finished with all of these objects.
    DestroyPipelines(c);
    for (Entry& e : c.entries) {
        ReleaseEntry(c, e);
    }
    for (StagingBuffer& s : c.staging) {
        ReleaseStaging(c, s);
    }
    c.staging.clear();
    c.job_count = 0;
    c.external_count = 0;
    // Frames in flight are forgotten here, not retired, which is why their staging buffers are
    // released above whether recorded or not.
    c.slots = {};
    c.current = -1;
}

// Also used on a context whose creation failed part of the way: members not reached yet are still
// null, and destroying null does nothing.
void DestroyEverything(Context& c) {
    // The effect's objects go first because the descriptor set layouts can hold the shared sampler
    // as an immutable one, so it must outlive them.
    DestroyEffectObjects(c);
    for (VkDescriptorPool& pool : c.pools) {
        vkDestroyDescriptorPool(c.device, pool, c.allocator);
        pool = VK_NULL_HANDLE;
    }
    if (c.ring_data != nullptr) {
        vkUnmapMemory(c.device, c.ring_memory);
        c.ring_data = nullptr;
    }
    vkDestroyBuffer(c.device, c.ring, c.allocator);
    vkFreeMemory(c.device, c.ring_memory, c.allocator);
    vkDestroySampler(c.device, c.sampler, c.allocator);
    c.ring = VK_NULL_HANDLE;
    c.ring_memory = VK_NULL_HANDLE;
    c.sampler = VK_NULL_HANDLE;
}

// The one way from a handle to an entry. Negative handles, FFX_FSR4_NO_RESOURCE among them,
// handles past the table and empty entries all give null, so callers need a single test.
Entry* FindEntry(Context& c, FfxFsr4ResourceHandle handle) {
    if (handle < 0 || handle >= static_cast<FfxFsr4ResourceHandle>(FFX_FSR4_MAX_RESOURCES)) {
        return nullptr;
    }
    Entry& e = c.entries[static_cast<std::size_t>(handle)];
    return e.kind == Entry::Kind::Empty ? nullptr : &e;
}

// The cast is harmless because the lookup changes nothing, and the result is const again.
const Entry* FindEntry(const Context& c, FfxFsr4ResourceHandle handle) {
    return FindEntry(const_cast<Context&>(c), handle);
}

// The first free entry of the table, or -1. Entries keep their index for their whole life, so
// a handle stays valid while other entries come and go.
FfxFsr4ResourceHandle FreeEntry(const Context& c) {
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
        if (c.entries[i].kind == Entry::Kind::Empty) {
            return static_cast<FfxFsr4ResourceHandle>(i);
        }
    }
    return FFX_FSR4_NO_RESOURCE;
}

// Counts uploads no execution has taken yet. Recorded ones that merely wait for their frame to
// retire don't use up the limit on pending uploads.
std::uint32_t PendingUploads(const Context& c) {
    return static_cast<std::uint32_t>(
        std::count_if(c.staging.begin(), c.staging.end(), [](const StagingBuffer& s) { return !s.recorded; }));
}

// ---------------------------------------------------------------------------------------------
// Creation.

bool Offers(const std::vector<VkExtensionProperties>& extensions, std::string_view name) {
    // Compares whole names, so an extension whose name merely begins with the wanted one doesn't
    // match.
    return std::any_of(extensions.begin(), extensions.end(),
                       [name](const VkExtensionProperties& e) { return name == e.extensionName; });
}

// Step 3 of the creation: the features every model needs. Compute derivatives are needed only by
// shaders that declare them; what the device offers of them is kept for that check.
VkResult CheckFeatures(Context& c) {
    // Fills in the limits, memory properties and capabilities that the later steps of creation
    // read, so it has to run before them.
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(c.physical_device, &properties);
    c.limits = properties.limits;
    vkGetPhysicalDeviceMemoryProperties(c.physical_device, &c.memory_properties);
    // Tested before the feature query because the Vulkan 1.2 feature record chained below may only
    // be passed to a device of that version or newer.
    if (properties.apiVersion < VK_API_VERSION_1_2) {
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }

    std::uint32_t count = 0;
    // The first call gives the number of extensions and the second the list. VK_INCOMPLETE from
    // the second means that the list grew in between; the entries that were written are still
    // valid.
    VkResult result = vkEnumerateDeviceExtensionProperties(c.physical_device, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> extensions(count);
    if (result == VK_SUCCESS) {
        result = vkEnumerateDeviceExtensionProperties(c.physical_device, nullptr, &count, extensions.data());
    }
    if (result != VK_SUCCESS && result != VK_INCOMPLETE) {
        return result;
    }
    // The second call may have written fewer entries than the first announced; the rest must not
    // be searched.
    extensions.resize(count);

    VkPhysicalDeviceVulkan12Features features12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan13Features features13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceShaderIntegerDotProductFeatures dot{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_FEATURES};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &features12};
    // A Vulkan 1.2 device reports the integer dot product through its extension's record.
    const bool vulkan13 = properties.apiVersion >= VK_API_VERSION_1_3;
    const bool dot_extension = Offers(extensions, "VK_KHR_shader_integer_dot_product");
    // Points at the pNext field of the last record in the chain, so each optional record can be
    // appended without knowing which ones came before it.
    void** tail = &features12.pNext;
    if (vulkan13) {
        *tail = &features13;
        tail = &features13.pNext;
    } else if (dot_extension) {
        *tail = &dot;
        tail = &dot.pNext;
    }
#ifdef VK_KHR_compute_shader_derivatives
    // Compiled in only when the Vulkan headers know the extension. Without them both derivative
    // capabilities stay false, and shaders that declare derivatives are refused.
    VkPhysicalDeviceComputeShaderDerivativesFeaturesKHR derivatives{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_KHR};
    const bool derivatives_extension = Offers(extensions, VK_KHR_COMPUTE_SHADER_DERIVATIVES_EXTENSION_NAME);
    if (derivatives_extension) {
        *tail = &derivatives;
        tail = &derivatives.pNext;
    }
#endif
    vkGetPhysicalDeviceFeatures2(c.physical_device, &features);

    c.caps.float16 = features12.shaderFloat16;
    c.caps.int8 = features12.shaderInt8;
    // Reads just the record that was put into the chain. On a 1.2 device without the extension
    // neither was, and the answer is false.
    c.caps.dot_product = vulkan13 ? features13.shaderIntegerDotProduct : dot_extension && dot.shaderIntegerDotProduct;
#ifdef VK_KHR_compute_shader_derivatives
    c.caps.derivatives_linear = derivatives_extension && derivatives.computeDerivativeGroupLinear;
    c.caps.derivatives_quads = derivatives_extension && derivatives.computeDerivativeGroupQuads;
#endif
    const VkPhysicalDeviceFeatures& core = features.features;
    // This tells what the physical device supports. Enabling the same features on the logical
    // device is up to whoever creates it.
    if (!c.caps.float16 || !c.caps.int8 || !c.caps.dot_product || !core.shaderInt16 ||
        !core.shaderStorageImageExtendedFormats || !core.shaderStorageImageWriteWithoutFormat) {
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    return VK_SUCCESS;
}

VkResult CheckFormats(const Context& c) {
    // Asks for linear filtering because the shared sampler filters linearly. Storage use isn't
    // tested here; CreateImage asks about it for the format and size of each image.
    constexpr VkFormatFeatureFlags wanted =
        VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    for (VkFormat format : {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32_SFLOAT}) {
        VkFormatProperties properties;
        vkGetPhysicalDeviceFormatProperties(c.physical_device, format, &properties);
        if ((properties.optimalTilingFeatures & wanted) != wanted) {
            return VK_ERROR_FORMAT_NOT_SUPPORTED;
        }
    }
    return VK_SUCCESS;
}

// Fills the shader slots and the two weight blobs from the description. The data is copied, so the
// caller's memory is no longer needed after creation.
VkResult CopyShaders(Context& c, const FfxFsr4VkBackendDesc& desc) {
    for (std::uint32_t slot = 0; slot < FFX_FSR4_SHADER_COUNT; ++slot) {
        const FfxFsr4VkShader& shader = desc.shaders[slot];
        // An empty slot is allowed at this point and stays not present. CreateBackendCtx decides
        // which slots can't be missing.
        if (shader.code == nullptr && shader.size == 0) {
            continue;
        }
        // A SPIR-V module is a sequence of 32-bit words, so a size such as 1022 bytes can't be
        // one. A pointer without a size, or a size without a pointer, is refused too.
        if (shader.code == nullptr || shader.size == 0 || shader.size % 4 != 0) {
            return VK_ERROR_INVALID_SHADER_NV;
        }
        // The size is in bytes and the pointer counts words: 1024 bytes are copied as 256 words.
        c.shaders[slot].assign(shader.code, shader.code + shader.size / 4);
        c.entry_points[slot] = shader.entryPoint != nullptr ? shader.entryPoint : "main";
        PipelineEntry& p = c.pipelines[slot];
        // Works out which bindings the module declares. The set layout, the descriptor writes and
        // the check for unbound resources all follow from this result.
        const VkResult result =
            Fsr4Vk::ReadShaderLayout(c.shaders[slot], slot, c.entry_points[slot].c_str(), p.shader);
        if (result != VK_SUCCESS) {
            return result;
        }
        // The device must offer what the module declares of compute derivatives.
        const bool declares = p.shader.derivative_group_linear || p.shader.derivative_group_quads;
        // Linear support is required for either kind of derivative group, and quads need their own
        // flag as well. A module declaring quads on a device that offers linear alone is refused.
        if ((declares && !c.caps.derivatives_linear) ||
            (p.shader.derivative_group_quads && !c.caps.derivatives_quads)) {
            return VK_ERROR_FEATURE_NOT_PRESENT;
        }
        // Set after the checks have passed, so a slot marked present has a layout that was read
        // and that the device can run.
        p.present = true;
        p.full_layout = Fsr4Vk::IsFullLayoutSlot(slot);
    }
    // Accepts null with size 0 as "not given" and leaves the vector empty; null with a size, or a
    // pointer with size 0, is a mistake by the caller.
    const auto copy_bytes = [](const void* data, std::size_t size, std::vector<std::byte>& out) {
        if ((data == nullptr) != (size == 0)) {
            return false;
        }
        const auto* bytes = static_cast<const std::byte*>(data);
        out.assign(bytes, bytes + size);
        return true;
    };
    if (!copy_bytes(desc.modelInitializer, desc.modelInitializerSize, c.model_initializer) ||
        !copy_bytes(desc.prePassWeights, desc.prePassWeightsSize, c.pre_pass_weights)) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    return VK_SUCCESS;
}

// A failure returns at once and leaves what was already made in the context, where
// DestroyEverything finds it. This is why each handle is set to null when its creation fails.
VkResult CreateSharedObjects(Context& c) {
    VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler.magFilter = VK_FILTER_LINEAR;
    sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // Equal to VK_LOD_CLAMP_NONE, so the sampler puts no upper limit on the mip level.
    sampler.maxLod = 1000.0f;
    VkResult result = vkCreateSampler(c.device, &sampler, c.allocator, &c.sampler);
    if (result != VK_SUCCESS) {
        c.sampler = VK_NULL_HANDLE;
        return result;
    }

    VkMemoryPropertyFlags flags = 0;
    // Host-coherent memory lets StageCbuf write with a plain memcpy and no flush; the data is
    // visible to the GPU once the commands are submitted.
    result = MakeBuffer(c, FFX_FSR4_CONSTANT_RING_SIZE,
                        VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, c.ring,
                        c.ring_memory, flags);
    if (result != VK_SUCCESS) {
        return result;
    }
    void* data = nullptr;
    // Mapped once and left so until the context is destroyed, which Vulkan permits while the GPU
    // reads the buffer.
    result = vkMapMemory(c.device, c.ring_memory, 0, VK_WHOLE_SIZE, 0, &data);
    if (result != VK_SUCCESS) {
        return result;
    }
    c.ring_data = static_cast<std::byte*>(data);

    // Sized for 64 sets. 64 times 21 sampled images gives 1344 and 64 times 13 storage images
    // gives 832, so even sets using the full image layout can't exhaust the images before the
    // sets.
    const VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1024}, {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 64},
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1344},  {VK_DESCRIPTOR_TYPE_SAMPLER, 64},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 832},
    };
    VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // Needed by RecordCompute, which gives a single set back when its descriptors can't be
    // written. Otherwise the sets are returned by resetting the whole pool.
    pool.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    // Each recorded compute job takes one set from its frame's pool, so this bounds the number of
    // dispatches in a frame.
    pool.maxSets = 64;
    pool.poolSizeCount = static_cast<std::uint32_t>(std::size(sizes));
    pool.pPoolSizes = sizes;
    for (VkDescriptorPool& p : c.pools) {
        result = vkCreateDescriptorPool(c.device, &pool, c.allocator, &p);
        if (result != VK_SUCCESS) {
            p = VK_NULL_HANDLE;
            return result;
        }
    }
    return VK_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Recording.

void GlobalBarrier(VkCommandBuffer cmd, VkPipelineStageFlags src_stages, VkAccessFlags src_access) {
    // A global memory barrier covers buffers and images alike, so jobs needn't list what they
    // touched. It changes no layout, which suits images that stay in GENERAL between jobs.
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = src_access;
    barrier.dstAccessMask = kWorkAccess;
    vkCmdPipelineBarrier(cmd, src_stages, kWorkStages, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

VkImageMemoryBarrier ImageBarrier(VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
                                  VkAccessFlags dst_access) {
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = src_access;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    // No queue family ownership is transferred: a caller's image must already belong to the family
    // of the command buffer used here.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = kColorRange;
    return barrier;
}

bool IsIntegerFormat(VkFormat format) {
    // These are the integer formats that ffxFsr4VkFormat can return. Another integer format added
    // there has to be added here too, or RecordClear would fill in the float member of the clear
    // value for it.
    return format == VK_FORMAT_R8_UINT || format == VK_FORMAT_R32_UINT || format == VK_FORMAT_R16G16_UINT;
}

// Writes the descriptors of one job into `set`.
class DescriptorWriter {
public:
    // Made for one job and used once. The collected writes point into this object's own arrays, so
    // it must not be copied or moved before Write has finished.
    DescriptorWriter(Context& c, const PipelineEntry& pipeline, VkDescriptorSet set)
        : c_(c), pipeline_(pipeline), set_(set) {}

    // Descriptors are gathered first and sent to Vulkan together, and only if all of them were
    // accepted. After a failure the set is untouched and RecordCompute can free it.
    FfxFsr4ErrorCode Write(const FfxFsr4ComputeJob& job) {
        const FfxFsr4ErrorCode result = pipeline_.full_layout ? FullLayout(job) : NetworkPass(job);
        if (result == FFX_FSR4_OK && !writes_.empty()) {
            vkUpdateDescriptorSets(c_.device, static_cast<std::uint32_t>(writes_.size()), writes_.data(), 0, nullptr);
        }
        return result;
    }

private:
    FfxFsr4ErrorCode FullLayout(const FfxFsr4ComputeJob& job) {
        // Keeps bindings inside their ranges and the writes inside the fixed arrays: at most 21 +
        // 13 images, and one storage buffer plus two constant buffers, which fit in the four
        // buffer places.
        if (job.readTextureCount > kSampledImageBindings || job.writtenTextureCount > kStorageImageBindings ||
            job.writtenBufferCount > 1 || job.readBufferCount > 0 || job.constantBufferCount > 2) {
            return FFX_FSR4_ERROR_OUT_OF_RANGE;
        }
        for (std::uint32_t i = 0; i < job.readTextureCount; ++i) {
            if (const FfxFsr4ErrorCode r = Texture(job.readTextures[i], i, false); r != FFX_FSR4_OK) {
                return r;
            }
        }
        // Written textures follow the sampled ones: index 0 goes to binding 21 and index 2 to 23.
        // Index 11 lands on 32 and is bound if the shader declares a storage image there.
        for (std::uint32_t i = 0; i < job.writtenTextureCount; ++i) {
            const FfxFsr4ErrorCode r = Texture(job.writtenTextures[i], kFirstStorageImageBinding + i, true);
            if (r != FFX_FSR4_OK) {
                return r;
            }
        }
        // A written buffer the shader has no storage buffer binding for is passed over without an
        // error.
        if (job.writtenBufferCount == 1 && Has(kBufferBinding, DescriptorKind::StorageBuffer)) {
            if (const FfxFsr4ErrorCode r = Buffer(job.writtenBuffers[0], kBufferBinding); r != FFX_FSR4_OK) {
                return r;
            }
        }
        for (std::uint32_t i = 0; i < job.constantBufferCount; ++i) {
            // A job may supply both constant buffers although the shader uses one of them; the
            // unused one is skipped.
            if (!Has(kConstantBindings[i], DescriptorKind::UniformBuffer)) {
                continue;
            }
            if (const FfxFsr4ErrorCode r = Constants(job.constantBuffers[i], kConstantBindings[i]); r != FFX_FSR4_OK) {
                return r;
            }
        }
        // Every resource the shader declares must have been supplied, as a dispatch must not use a
        // descriptor that was never written. The sampler is exempt because it is built into the
        // set layout.
        for (const Fsr4Vk::ShaderBinding& b : pipeline_.shader.bindings) {
            if (b.binding != Fsr4Vk::kSamplerBinding && !written_[b.binding]) {
                return FFX_FSR4_ERROR_INVALID_ARGUMENT;
            }
        }
        return FFX_FSR4_OK;
    }

    // Binds buffers alone, in a fixed order: the two read buffers at 0 and 1, the two written ones
    // at 2 and 3.
    FfxFsr4ErrorCode NetworkPass(const FfxFsr4ComputeJob& job) {
        if (job.readBufferCount != 2 || job.writtenBufferCount != 2) {
            return FFX_FSR4_ERROR_INVALID_ARGUMENT;
        }
        const FfxFsr4ResourceHandle buffers[4] = {job.readBuffers[0], job.readBuffers[1], job.writtenBuffers[0],
                                                  job.writtenBuffers[1]};
        for (std::uint32_t binding = 0; binding < 4; ++binding) {
            // All four handles must name buffers, even where the shader doesn't declare the
            // binding; the declaration only decides whether a descriptor is written.
            const Entry* e = FindEntry(c_, buffers[binding]);
            if (e == nullptr || e->kind != Entry::Kind::Buffer) {
                return FFX_FSR4_ERROR_INVALID_ARGUMENT;
            }
            if (pipeline_.shader.present[binding]) {
                if (const FfxFsr4ErrorCode r = Buffer(buffers[binding], binding); r != FFX_FSR4_OK) {
                    return r;
                }
            }
        }
        return FFX_FSR4_OK;
    }

    bool Has(std::uint32_t binding, DescriptorKind kind) const {
        return pipeline_.shader.KindAt(binding) == kind;
    }

    FfxFsr4ErrorCode Texture(FfxFsr4ResourceHandle handle, std::uint32_t binding, bool storage) {
        // A missing texture, or one the shader doesn't declare in this way, counts as success
        // here. If the shader does need the binding, the last loop of FullLayout finds it
        // unwritten and refuses the job.
        if (handle == FFX_FSR4_NO_RESOURCE ||
            !Has(binding, storage ? DescriptorKind::StorageImage : DescriptorKind::SampledImage)) {
            return FFX_FSR4_OK;
        }
        const Entry* e = FindEntry(c_, handle);
        if (e == nullptr || e->kind != Entry::Kind::Image) {
            return FFX_FSR4_ERROR_INVALID_ARGUMENT;
        }
        // A caller's image is bound only in the way it was registered for.
        const std::uint32_t wanted = storage ? FFX_FSR4_STATE_SHADER_READ_WRITE : FFX_FSR4_STATE_COMPUTE_READ;
        if (e->registered && e->record_state != wanted) {
            return FFX_FSR4_ERROR_INVALID_ARGUMENT;
        }
        // The write keeps the address of this element until vkUpdateDescriptorSets runs, so it has
        // to live in a fixed array and not in a growing vector.
        VkDescriptorImageInfo& info = images_[image_count_++];
        // GENERAL is correct for both kinds because Record has moved the images to that layout
        // before any job. The sampler is null since it has a binding of its own.
        info = {VK_NULL_HANDLE, e->view, VK_IMAGE_LAYOUT_GENERAL};
        Add(binding, storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, &info, nullptr);
        return FFX_FSR4_OK;
    }

    FfxFsr4ErrorCode Buffer(FfxFsr4ResourceHandle handle, std::uint32_t binding) {
        const Entry* e = FindEntry(c_, handle);
        if (e == nullptr || e->kind != Entry::Kind::Buffer) {
            return FFX_FSR4_ERROR_INVALID_ARGUMENT;
        }
        // The descriptor covers the whole buffer, so the whole size must be within the device's
        // limit even if the shader reads just a part.
        if (e->size > c_.limits.maxStorageBufferRange) {
            return FFX_FSR4_ERROR_OUT_OF_RANGE;
        }
        VkDescriptorBufferInfo& info = buffers_[buffer_count_++];
        info = {e->buffer, 0, VK_WHOLE_SIZE};
        Add(binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, nullptr, &info);
        return FFX_FSR4_OK;
    }

    FfxFsr4ErrorCode Constants(const FfxFsr4ConstantBuffer& range, std::uint32_t binding) {
        // Added in 64 bits so that a large offset and size can't wrap round to a small end and
        // pass the range check.
        const std::uint64_t end = std::uint64_t{range.offset} + range.size;
        // StageCbuf places ranges by its own alignment constant; here the offset is checked
        // against what this device asks for. Taking at least 1 avoids a division by zero.
        if (range.size == 0 || range.offset >= FFX_FSR4_CONSTANT_RING_SIZE || end > FFX_FSR4_CONSTANT_RING_SIZE ||
            range.size > c_.limits.maxUniformBufferRange ||
            range.offset % std::max<VkDeviceSize>(c_.limits.minUniformBufferOffsetAlignment, 1) != 0) {
            return FFX_FSR4_ERROR_INVALID_SIZE;
        }
        VkDescriptorBufferInfo& info = buffers_[buffer_count_++];
        info = {c_.ring, range.offset, range.size};
        Add(binding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &info);
        return FFX_FSR4_OK;
    }

    void Add(std::uint32_t binding, VkDescriptorType type, const VkDescriptorImageInfo* image,
             const VkDescriptorBufferInfo* buffer) {
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = set_;
        write.dstBinding = binding;
        write.descriptorCount = 1;
        write.descriptorType = type;
        write.pImageInfo = image;
        write.pBufferInfo = buffer;
        writes_.push_back(write);
        // Remembered for the completeness check at the end of FullLayout.
        written_[binding] = true;
    }

    Context& c_;
    const PipelineEntry& pipeline_;
    VkDescriptorSet set_;
    // At most 21 + 13 images and 4 buffers per set; the arrays never move.
    std::array<VkDescriptorImageInfo, kSampledImageBindings + kStorageImageBindings> images_{};
    std::array<VkDescriptorBufferInfo, 4> buffers_{};
    std::size_t image_count_ = 0;
    std::size_t buffer_count_ = 0;
    std::vector<VkWriteDescriptorSet> writes_;
    std::bitset<Fsr4Vk::kMaxBinding + 1> written_;
};

// Expects a current slot and a pipeline number within range; ExecuteJobs and CheckJob have made
// sure of these.
FfxFsr4ErrorCode RecordCompute(Context& c, VkCommandBuffer cmd, const FfxFsr4ComputeJob& job) {
    // Pipeline numbers are the shader slot plus one, so 1 means slot 0 and 0 stays free to mean
    // none.
    const PipelineEntry& pipeline = c.pipelines[job.pipeline - 1];
    if (pipeline.pipeline == VK_NULL_HANDLE) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    // Taken from the current frame's pool, so the set lives until that frame's slot is reset and
    // needs no tracking of its own.
    allocate.descriptorPool = c.pools[static_cast<std::size_t>(c.current)];
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &pipeline.set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (vkAllocateDescriptorSets(c.device, &allocate, &set) != VK_SUCCESS) {
        return FFX_FSR4_ERROR_BACKEND_API;
    }
    if (const FfxFsr4ErrorCode r = DescriptorWriter(c, pipeline, set).Write(job); r != FFX_FSR4_OK) {
        // The set was never bound to the command buffer, so it can be returned straight away.
        vkFreeDescriptorSets(c.device, allocate.descriptorPool, 1, &set);
        return r;
    }
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cmd, job.dimensions[0], job.dimensions[1], job.dimensions[2]);
    // Makes this dispatch's writes visible to whatever follows. With one such barrier after every
    // dispatch, jobs take effect strictly in the order they were scheduled, even when they share
    // no resource.
    GlobalBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT);
    return FFX_FSR4_OK;
}

// A copy is checked when it is scheduled; the entries may have gone since.
bool CopyFits(const Context& c, const FfxFsr4CopyJob& copy) {
    const Entry* source = FindEntry(c, copy.source);
    const Entry* destination = FindEntry(c, copy.destination);
    if (source == nullptr || destination == nullptr || source->kind != Entry::Kind::Buffer ||
        destination->kind != Entry::Kind::Buffer || copy.size == 0) {
        return false;
    }
    // Subtracts instead of adding the offset and size, which could overflow. For a buffer of 16
    // bytes and an offset of 8, a copy of 8 fits and one of 9 doesn't; an offset of 17 fails
    // before the subtraction.
    const auto inside = [&copy](std::uint64_t offset, VkDeviceSize size) {
        return offset <= size && copy.size <= size - offset;
    };
    if (!inside(copy.sourceOffset, source->size) || !inside(copy.destinationOffset, destination->size)) {
        return false;
    }
    // Regions of one buffer must not overlap.
    return source->buffer != destination->buffer || copy.sourceOffset + copy.size <= copy.destinationOffset ||
           copy.destinationOffset + copy.size <= copy.sourceOffset;
}

// CopyFits is asked again, so the two lookups below can't give null.
FfxFsr4ErrorCode RecordCopy(const Context& c, VkCommandBuffer cmd, const FfxFsr4CopyJob& copy) {
    if (!CopyFits(c, copy)) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    const VkBufferCopy region{copy.sourceOffset, copy.destinationOffset, copy.size};
    vkCmdCopyBuffer(cmd, FindEntry(c, copy.source)->buffer, FindEntry(c, copy.destination)->buffer, 1, &region);
    GlobalBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    return FFX_FSR4_OK;
}

FfxFsr4ErrorCode RecordClear(const Context& c, VkCommandBuffer cmd, const FfxFsr4ClearJob& clear) {
    const Entry* e = FindEntry(c, clear.target);
    if (e == nullptr) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    // A buffer is filled with zeros whatever colour the job carries; the colour applies to images.
    if (e->kind == Entry::Kind::Buffer) {
        vkCmdFillBuffer(cmd, e->buffer, 0, VK_WHOLE_SIZE, 0);
        GlobalBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
        return FFX_FSR4_OK;
    }
    // Relies on the image being in GENERAL already, which the first steps of Record ensure before
    // any job runs. The source side waits for writes by the jobs before.
    const VkImageMemoryBarrier to_clear = ImageBarrier(e->image, VK_IMAGE_LAYOUT_GENERAL,
                                                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kWorkWrites,
                                                       VK_ACCESS_TRANSFER_WRITE_BIT);
    vkCmdPipelineBarrier(cmd, kWorkStages, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &to_clear);
    VkClearColorValue value{};
    for (int i = 0; i < 4; ++i) {
        if (IsIntegerFormat(e->format)) {
            // Converting a negative float to an unsigned integer is undefined, so anything not
            // above zero, NaN included, becomes 0. Fractions are cut off: 2.7 gives 2.
            value.uint32[i] = clear.color[i] > 0.0f ? static_cast<std::uint32_t>(clear.color[i]) : 0u;
        } else {
            value.float32[i] = clear.color[i];
        }
    }
    vkCmdClearColorImage(cmd, e->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &kColorRange);
    const VkImageMemoryBarrier back = ImageBarrier(e->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                                   VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_TRANSFER_WRITE_BIT, kWorkAccess);
    // Puts the image back to GENERAL, the layout that descriptors and later jobs expect.
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, kWorkStages, 0, 0, nullptr, 0, nullptr, 1, &back);
    return FFX_FSR4_OK;
}

FfxFsr4ErrorCode Record(Context& c, VkCommandBuffer cmd) {
    // 1. Pending uploads.
    bool uploaded = false;
    // Runs before the jobs so that they find their buffers filled. Uploads queued outside a frame
    // wait in the list until an execution like this one.
    for (StagingBuffer& s : c.staging) {
        if (s.recorded) {
            continue;
        }
        const Entry* target = FindEntry(c, s.target);
        if (target == nullptr) {
            // Its target went before the upload was recorded: it goes at this frame's retire.
            s.recorded = true;
            s.frame = c.slots[static_cast<std::size_t>(c.current)].frame;
            continue;
        }
        // Source and destination both start at 0 and have the same size, since CreateBuffer makes
        // the staging buffer as large as its target.
        const VkBufferCopy region{0, 0, s.size};
        vkCmdCopyBuffer(cmd, s.buffer, target->buffer, 1, &region);
        s.recorded = true;
        // Ties the staging buffer to this frame: it can't be freed until the GPU has run the copy,
        // which ffxFsr4VkRetireFrame learns from the frame number.
        s.frame = c.slots[static_cast<std::size_t>(c.current)].frame;
        uploaded = true;
    }
    // One barrier after all the copies is enough, because each upload has a target of its own and
    // the copies don't depend on one another.
    if (uploaded) {
        GlobalBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    }

    // 2. The backend's images at their first use.
    std::vector<VkImageMemoryBarrier> first;
    for (Entry& e : c.entries) {
        if (e.kind == Entry::Kind::Image && e.needs_first_transition) {
            // Coming from UNDEFINED discards the content and leaves no earlier write to wait for,
            // hence the zero source access. A new image holds nothing meaningful until a job
            // writes it.
            first.push_back(ImageBarrier(e.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, 0, kWorkAccess));
            // Cleared when the transition is recorded, not when it runs, so the command buffer has
            // to be submitted for the backend's view of the image to be true.
            e.needs_first_transition = false;
        }
    }
    if (!first.empty()) {
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, kWorkStages, 0, 0, nullptr, 0, nullptr,
                             static_cast<std::uint32_t>(first.size()), first.data());
    }

    // 3. The caller's images, from their declared state; an image registered twice moves once.
    std::vector<VkImage> moved;
    for (Entry& e : c.entries) {
        // An entry already marked was moved by an earlier execution and is in GENERAL now;
        // applying its declared layout again would be wrong.
        if (e.kind != Entry::Kind::Image || !e.registered || e.returns_to_caller) {
            continue;
        }
        // One image can be registered through two views. A second transition would start from a
        // layout the image has already left, so this entry is only marked, and the first entry's
        // declaration counts.
        if (std::find(moved.begin(), moved.end(), e.image) != moved.end()) {
            e.returns_to_caller = true;
            continue;
        }
        moved.push_back(e.image);
        const auto layout = static_cast<VkImageLayout>(e.declared.layout);
        // A caller may declare its image UNDEFINED when the old content doesn't matter. The
        // declared stages and accesses are then ignored, as there is nothing to wait for.
        const bool undefined = layout == VK_IMAGE_LAYOUT_UNDEFINED;
        const VkPipelineStageFlags stages =
            undefined ? VkPipelineStageFlags{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT} : e.declared.stageMask;
        const VkImageMemoryBarrier barrier =
            ImageBarrier(e.image, layout, VK_IMAGE_LAYOUT_GENERAL, undefined ? 0 : e.declared.accessMask,
                         VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
        vkCmdPipelineBarrier(cmd, stages, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &barrier);
        // Tells UnregisterRes that the image is in GENERAL and has to be given back in its final
        // layout.
        e.returns_to_caller = true;
    }

    // 4. The jobs, in sequence.
    for (std::uint32_t i = 0; i < c.job_count; ++i) {
        const FfxFsr4GpuJob& job = c.jobs[i];
        FfxFsr4ErrorCode result = FFX_FSR4_ERROR_UNKNOWN_KIND;
        switch (job.kind) {
        case FFX_FSR4_JOB_COMPUTE: result = RecordCompute(c, cmd, job.compute); break;
        case FFX_FSR4_JOB_COPY: result = RecordCopy(c, cmd, job.copy); break;
        case FFX_FSR4_JOB_CLEAR: result = RecordClear(c, cmd, job.clear); break;
        default: break;
        }
        // Stops at the first job that fails. Commands recorded up to here stay in the command
        // buffer, and the images moved above stay moved until UnregisterRes returns them.
        if (result != FFX_FSR4_OK) {
            return result;
        }
    }
    return FFX_FSR4_OK;
}

// ---------------------------------------------------------------------------------------------
// The table's functions.

template <typename Body>
FfxFsr4ErrorCode Guarded(Body&& body) noexcept {
    // The table's callers get error codes, so no exception may leave a callback. A failed
    // allocation in a vector, for instance, is reported as a backend error.
    try {
        return body();
    } catch (...) {
        return FFX_FSR4_ERROR_BACKEND_API;
    }
}

std::uint32_t GetSdkVersion(FfxFsr4Interface*) {
    return kSdkVersion;
}

FfxFsr4ErrorCode GetEffectGpuMemUsage(FfxFsr4Interface* backend, std::uint32_t, std::uint64_t* bytes) {
    Context* c = ContextOf(backend);
    if (c == nullptr || bytes == nullptr) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    std::uint64_t total = 0;
    for (const Entry& e : c->entries) {
        // Buffers count with the size they were made with and images with the size of their
        // memory. A caller's resources aren't the effect's memory and are left out, as is the
        // shared constant ring.
        total += e.kind != Entry::Kind::Empty && !e.registered ? e.size : 0;
    }
    for (const StagingBuffer& s : c->staging) {
        total += s.size;
    }
    *bytes = total;
    return FFX_FSR4_OK;
}

// Leaves a partly built entry behind on failure; the caller clears it with DestroyPipelines.
VkResult BuildPipeline(Context& c, std::uint32_t slot) {
    PipelineEntry& p = c.pipelines[slot];
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    // The set layout holds exactly the bindings the shader declares. DescriptorWriter consults the
    // same list and so doesn't write a binding that is absent from the layout.
    for (const Fsr4Vk::ShaderBinding& b : p.shader.bindings) {
        VkDescriptorSetLayoutBinding binding{};
        binding.binding = b.binding;
        binding.descriptorCount = 1;
        binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        switch (b.kind) {
        case DescriptorKind::StorageBuffer: binding.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER; break;
        case DescriptorKind::UniformBuffer: binding.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER; break;
        case DescriptorKind::SampledImage: binding.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE; break;
        case DescriptorKind::StorageImage: binding.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE; break;
        case DescriptorKind::Sampler:
            binding.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
            // An immutable sampler needs no descriptor write, which is why the writer leaves this
            // binding out of its completeness check.
            binding.pImmutableSamplers = &c.sampler;
            break;
        case DescriptorKind::None: return VK_ERROR_INVALID_SHADER_NV;
        }
        bindings.push_back(binding);
    }
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.bindingCount = static_cast<std::uint32_t>(bindings.size());
    set_info.pBindings = bindings.data();
    VkResult result = vkCreateDescriptorSetLayout(c.device, &set_info, c.allocator, &p.set_layout);
    if (result != VK_SUCCESS) {
        p.set_layout = VK_NULL_HANDLE;
        return result;
    }
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &p.set_layout;
    result = vkCreatePipelineLayout(c.device, &layout_info, c.allocator, &p.layout);
    if (result != VK_SUCCESS) {
        p.layout = VK_NULL_HANDLE;
        return result;
    }
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan wants the size in bytes, while the vector counts words: 256 words give 1024.
    module_info.codeSize = c.shaders[slot].size() * 4;
    module_info.pCode = c.shaders[slot].data();
    VkShaderModule module = VK_NULL_HANDLE;
    result = vkCreateShaderModule(c.device, &module_info, c.allocator, &module);
    if (result != VK_SUCCESS) {
        return result;
    }
    VkComputePipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = module;
    pipeline_info.stage.pName = c.entry_points[slot].c_str();
    pipeline_info.layout = p.layout;
    result = vkCreateComputePipelines(c.device, VK_NULL_HANDLE, 1, &pipeline_info, c.allocator, &p.pipeline);
    // The module is needed only while the pipeline is being created, so it goes whether or not
    // that succeeded.
    vkDestroyShaderModule(c.device, module, c.allocator);
    if (result != VK_SUCCESS) {
        p.pipeline = VK_NULL_HANDLE;
    }
    return result;
}

// Builds the pipelines from the shaders copied at creation. The work is done here once, and
// CreatePipeline later just hands out numbers for the results.
FfxFsr4ErrorCode CreateBackendCtx(FfxFsr4Interface* backend, std::uint32_t effect, std::uint32_t* effect_context) {
    Context* c = ContextOf(backend);
    if (c == nullptr || effect_context == nullptr) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    // One effect context at a time: its pipelines would otherwise be lost.
    if (effect != FFX_FSR4_EFFECT || c->effect_created) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    return Guarded([&] {
        // The slots from 0 up to FFX_FSR4_SHADER_POST must all have a shader; later ones are
        // optional and are built when given.
        for (std::uint32_t slot = 0; slot <= FFX_FSR4_SHADER_POST; ++slot) {
            if (!c->pipelines[slot].present) {
                return FFX_FSR4_ERROR_BACKEND_API;
            }
        }
        for (std::uint32_t slot = 0; slot < FFX_FSR4_SHADER_COUNT; ++slot) {
            if (c->pipelines[slot].present && BuildPipeline(*c, slot) != VK_SUCCESS) {
                // Drops the pipelines of earlier slots too, so a failed attempt leaves nothing
                // behind and can be repeated.
                DestroyPipelines(*c);
                return FFX_FSR4_ERROR_BACKEND_API;
            }
        }
        // Set last, after every build has succeeded, so a failure doesn't block the next attempt.
        c->effect_created = true;
        *effect_context = 0;
        return FFX_FSR4_OK;
    });
}

FfxFsr4ErrorCode GetDeviceCaps(FfxFsr4Interface* backend, FfxFsr4DeviceCaps* caps) {
    const Context* c = ContextOf(backend);
    if (c == nullptr || caps == nullptr) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    caps->shaderModel = 100;
    caps->fp16Supported = c->caps.float16 ? 1 : 0;
    // The dot product is useful only together with 8-bit integers in shaders, so both are
    // required. CheckFeatures refuses devices that lack either, so a context that exists reports 1
    // here.
    caps->int8DotProductSupported = c->caps.int8 && c->caps.dot_product ? 1 : 0;
    return FFX_FSR4_OK;
}

// Does not wait for the device: that would need every queue of it externally synchronised while
// the caller's other threads submit. The caller finishes the work that uses the backend first.
FfxFsr4ErrorCode DestroyBackendCtx(FfxFsr4Interface* backend, std::uint32_t) {
    Context* c = ContextOf(backend);
    if (c == nullptr) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    // After this the effect can be created again on the same context, because the shaders and the
    // shared objects are still there.
    DestroyEffectObjects(*c);
    // The slots have just been forgotten, so no later retire would return their descriptor sets;
    // the pools are emptied here instead.
    for (VkDescriptorPool pool : c->pools) {
        if (vkResetDescriptorPool(c->device, pool, 0) != VK_SUCCESS) {
            return FFX_FSR4_ERROR_BACKEND_API;
        }
    }
    return FFX_FSR4_OK;
}

FfxFsr4ErrorCode CreateImage(Context& c, const FfxFsr4CreateResourceDesc& desc, Entry& e) {
    const VkFormat format = ffxFsr4VkFormat(desc.format);
    // A texture that isn't two-dimensional is made as a 2D image one texel high, whatever height
    // the description carries.
    const std::uint32_t height = desc.type == FFX_FSR4_RESOURCE_TEXTURE_2D ? desc.height : 1;
    if (format == VK_FORMAT_UNDEFINED || desc.width == 0 || height == 0) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    constexpr VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    VkImageFormatProperties limits;
    // Some formats can't be used as storage images on some devices. Asking for the exact usage
    // gives a clean refusal, where creating an unsupported image would be invalid use of Vulkan.
    if (vkGetPhysicalDeviceImageFormatProperties(c.physical_device, format, VK_IMAGE_TYPE_2D,
                                                 VK_IMAGE_TILING_OPTIMAL, usage, 0, &limits) != VK_SUCCESS ||
        desc.width > limits.maxExtent.width || height > limits.maxExtent.height) {
        return FFX_FSR4_ERROR_BACKEND_API;
    }
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {desc.width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    e.kind = Entry::Kind::Image;  // from here on ReleaseEntry undoes what was made
    e.format = format;
    e.width = desc.width;
    e.height = height;
    if (vkCreateImage(c.device, &info, c.allocator, &e.image) != VK_SUCCESS) {
        e.image = VK_NULL_HANDLE;
        return FFX_FSR4_ERROR_BACKEND_API;
    }
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(c.device, e.image, &requirements);
    // A failure simply returns: the image is already in the entry, and CreateRes releases the
    // entry.
    if (AllocateFor(c, requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, e.memory, e.memory_flags) != VK_SUCCESS) {
        e.memory = VK_NULL_HANDLE;
        return FFX_FSR4_ERROR_BACKEND_API;
    }
    // The memory the driver needs, which can exceed width times height times texel size;
    // GetEffectGpuMemUsage adds up these sizes.
    e.size = requirements.size;
    if (vkBindImageMemory(c.device, e.image, e.memory, 0) != VK_SUCCESS) {
        return FFX_FSR4_ERROR_BACKEND_API;
    }
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = e.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = kColorRange;
    if (vkCreateImageView(c.device, &view, c.allocator, &e.view) != VK_SUCCESS) {
        e.view = VK_NULL_HANDLE;
        return FFX_FSR4_ERROR_BACKEND_API;
    }
    // The image is still in the UNDEFINED layout. Record moves it to GENERAL before the jobs of
    // its first execution, unless ffxFsr4VkMarkImageInitialized says that this has been done.
    e.needs_first_transition = true;
    return FFX_FSR4_OK;
}

FfxFsr4ErrorCode CreateBuffer(Context& c, const FfxFsr4CreateResourceDesc& desc, FfxFsr4ResourceHandle handle,
                              Entry& e) {
    VkDeviceSize size = desc.size;
    // Initial data needs an explicit size because exactly that many bytes are read from the
    // pointer; the fallback to the element count applies only without data.
    if (desc.initialData != nullptr) {
        if (size == 0) {
            return FFX_FSR4_ERROR_INVALID_ARGUMENT;
        }
        if (PendingUploads(c) >= FFX_FSR4_MAX_PENDING_UPLOADS) {
            return FFX_FSR4_ERROR_OUT_OF_RANGE;
        }
    } else if (size == 0) {
        // Four bytes per element and at least one element: 10 elements give 40 bytes and 0 give 4,
        // as Vulkan doesn't allow an empty buffer. Widening before the multiplication keeps large
        // counts from overflowing.
        size = VkDeviceSize{std::max<std::uint32_t>(desc.elementCount, 1)} * 4;
    }
    e.kind = Entry::Kind::Buffer;
    e.size = size;
    constexpr VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                         VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    // Device-local memory is often not visible to the CPU, which is why initial data takes the way
    // through a staging buffer.
    if (MakeBuffer(c, size, usage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, e.buffer, e.memory, e.memory_flags) !=
        VK_SUCCESS) {
        return FFX_FSR4_ERROR_BACKEND_API;
    }
    if (desc.initialData == nullptr) {
        return FFX_FSR4_OK;
    }
    StagingBuffer s;
    s.size = size;
    s.target = handle;
    VkMemoryPropertyFlags flags = 0;
    if (MakeBuffer(c, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, s.buffer, s.memory,
                   flags) != VK_SUCCESS) {
        return FFX_FSR4_ERROR_BACKEND_API;
    }
    void* data = nullptr;
    if (vkMapMemory(c.device, s.memory, 0, VK_WHOLE_SIZE, 0, &data) != VK_SUCCESS) {
        ReleaseStaging(c, s);
        return FFX_FSR4_ERROR_BACKEND_API;
    }
    // Copies the data now, so the caller may free or change its own as soon as the call returns.
    std::memcpy(data, desc.initialData, size);
    vkUnmapMemory(c.device, s.memory);
    // Until the list has taken the staging buffer, nobody else knows of it. If growing the list
    // throws, it is released here and the exception goes on to Guarded in CreateRes.
    try {
        c.staging.push_back(s);
    } catch (...) {
        ReleaseStaging(c, s);
        throw;
    }
    return FFX_FSR4_OK;
}

FfxFsr4ErrorCode CreateRes(FfxFsr4Interface* backend, const FfxFsr4CreateResourceDesc* desc, std::uint32_t,
                           FfxFsr4ResourceHandle* out) {
    Context* c = ContextOf(backend);
    if (c == nullptr || desc == nullptr || out == nullptr) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    *out = FFX_FSR4_NO_RESOURCE;
    if (desc->type > FFX_FSR4_RESOURCE_TEXTURE_2D) {
        return FFX_FSR4_ERROR_UNKNOWN_KIND;
    }
    // The lowest free index becomes the handle. It is also passed to CreateBuffer, which notes it
    // as the target of the upload.
    const FfxFsr4ResourceHandle handle = FreeEntry(*c);
    if (handle == FFX_FSR4_NO_RESOURCE) {
        return FFX_FSR4_ERROR_OUT_OF_RANGE;
    }
    Entry& e = c->entries[static_cast<std::size_t>(handle)];
    const FfxFsr4ErrorCode result = Guarded([&] {
        return desc->type == FFX_FSR4_RESOURCE_BUFFER ? CreateBuffer(*c, *desc, handle, e) : CreateImage(*c, *desc, e);
    });
    if (result != FFX_FSR4_OK) {
        // The entry was filled in place, so whatever was made before the failure is found in it
        // and destroyed, and the index becomes free again.
        ReleaseEntry(*c, e);
        return result;
    }
    *out = handle;
    return FFX_FSR4_OK;
}

const FfxFsr4VkExternalImageState* FindExternal(const Context& c, VkImageView view) {
    // Compares views, not images, because a registration record carries nothing but the view.
    for (std::uint32_t i = 0; i < c.external_count; ++i) {
        if (c.external[i].view == view) {
            return &c.external[i];
        }
    }
    return nullptr;
}

FfxFsr4ErrorCode RegisterRes(FfxFsr4Interface* backend, const FfxFsr4Resource* record, std::uint32_t,
                             FfxFsr4ResourceHandle* out) {
    Context* c = ContextOf(backend);
    if (c == nullptr || record == nullptr || out == nullptr) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    *out = FFX_FSR4_NO_RESOURCE;
    // A null resource is a valid way to say that an optional input isn't there: the call succeeds
    // and gives FFX_FSR4_NO_RESOURCE.
    if (record->resource == nullptr) {
        return FFX_FSR4_OK;
    }
    if (record->type > FFX_FSR4_RESOURCE_TEXTURE_2D) {
        return FFX_FSR4_ERROR_UNKNOWN_KIND;
    }
    // Built aside and stored once everything has been checked, so a refused registration leaves
    // the table as it was.
    Entry e;
    e.registered = true;
    e.record_state = record->state;
    if (record->type == FFX_FSR4_RESOURCE_BUFFER) {
        // For a buffer the record's width is its size in bytes.
        if (record->width == 0) {
            return FFX_FSR4_ERROR_INVALID_ARGUMENT;
        }
        e.kind = Entry::Kind::Buffer;
        e.buffer = reinterpret_cast<VkBuffer>(record->resource);
        e.size = record->width;
    } else {
        // For a texture the record holds a VkImageView. The image and its layouts come from
        // ffxFsr4VkSetExternalImageState, which must therefore have been called for this view in
        // the current frame before registering.
        const auto* declared = FindExternal(*c, reinterpret_cast<VkImageView>(record->resource));
        const VkFormat format = ffxFsr4VkFormat(record->format);
        const std::uint32_t height = record->type == FFX_FSR4_RESOURCE_TEXTURE_2D ? record->height : 1;
        if (declared == nullptr || format == VK_FORMAT_UNDEFINED || record->width == 0 || height == 0) {
            return FFX_FSR4_ERROR_INVALID_ARGUMENT;
        }
        e.kind = Entry::Kind::Image;
        e.image = declared->image;
        e.view = declared->view;
        e.declared = *declared;
        e.format = format;
        e.width = record->width;
        e.height = height;
    }
    const FfxFsr4ResourceHandle handle = FreeEntry(*c);
    if (handle == FFX_FSR4_NO_RESOURCE) {
        return FFX_FSR4_ERROR_OUT_OF_RANGE;
    }
    c->entries[static_cast<std::size_t>(handle)] = e;
    *out = handle;
    return FFX_FSR4_OK;
}

// Gives the VkImage or VkBuffer as a number, and 0 when the handle names nothing. For images this
// isn't the view that was registered.
std::uint64_t GetRes(FfxFsr4Interface* backend, FfxFsr4ResourceHandle resource) {
    const Context* c = ContextOf(backend);
    const Entry* e = c != nullptr ? FindEntry(*c, resource) : nullptr;
    if (e == nullptr) {
        return 0;
    }
    return e->kind == Entry::Kind::Image ? reinterpret_cast<std::uint64_t>(e->image)
                                         : reinterpret_cast<std::uint64_t>(e->buffer);
}

// Ends the registrations of a frame and belongs after ExecuteJobs, with a command buffer that runs
// after the jobs or the same one.
FfxFsr4ErrorCode UnregisterRes(FfxFsr4Interface* backend, VkCommandBuffer cmd, std::uint32_t) {
    Context* c = ContextOf(backend);
    if (c == nullptr) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    FfxFsr4ErrorCode result = FFX_FSR4_OK;
    // 1. The caller's images go back to the state they are to be left in, each image once.
    std::vector<VkImage> returned;
    for (const Entry& e : c->entries) {
        if (e.kind != Entry::Kind::Image || !e.registered || !e.returns_to_caller ||
            std::find(returned.begin(), returned.end(), e.image) != returned.end()) {
            continue;
        }
        // Without a command buffer the layout can't be changed, so the error is remembered, but
        // the remaining steps still run and the registrations still end.
        if (cmd == VK_NULL_HANDLE) {
            result = FFX_FSR4_ERROR_NULL_POINTER;
            continue;
        }
        returned.push_back(e.image);
        // Waits for the writes of the jobs and moves the image to the layout, stages and accesses
        // the caller named for its own next use.
        const VkImageMemoryBarrier barrier =
            ImageBarrier(e.image, VK_IMAGE_LAYOUT_GENERAL, static_cast<VkImageLayout>(e.declared.finalLayout),
                         kWorkWrites, e.declared.finalAccessMask);
        vkCmdPipelineBarrier(cmd, kWorkStages, e.declared.finalStageMask, 0, 0, nullptr, 0, nullptr, 1, &barrier);
    }
    // 2. Scheduled jobs go, except clears of the backend's own entries.
    std::uint32_t kept = 0;
    // Compacts the array in place; kept can't overtake i, so no job is overwritten before it is
    // read. Of a clear of an own image, a dispatch and a second such clear, the two clears remain,
    // in order.
    for (std::uint32_t i = 0; i < c->job_count; ++i) {
        const FfxFsr4GpuJob& job = c->jobs[i];
        const Entry* target = job.kind == FFX_FSR4_JOB_CLEAR ? FindEntry(*c, job.clear.target) : nullptr;
        // A clear of the backend's own resource still makes sense in a later frame. Other jobs may
        // name handles that are about to end.
        if (target != nullptr && !target->registered) {
            c->jobs[kept++] = job;
        }
    }
    c->job_count = kept;
    // 3. The registrations.
    for (Entry& e : c->entries) {
        if (e.kind != Entry::Kind::Empty && e.registered) {
            ReleaseEntry(*c, e);
        }
    }
    return result;
}

// Accepts the call and keeps nothing, so registering a static resource has no effect on later
// jobs.
FfxFsr4ErrorCode RegStaticRes(FfxFsr4Interface*, const void*, std::uint32_t) {
    return FFX_FSR4_OK;
}

FfxFsr4ErrorCode GetResDesc(FfxFsr4Interface* backend, FfxFsr4ResourceHandle resource,
                            FfxFsr4ResourceDescription* out) {
    const Context* c = ContextOf(backend);
    if (c == nullptr || out == nullptr) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    const Entry* e = FindEntry(*c, resource);
    if (e == nullptr) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    // The description has 32-bit fields, so a buffer of 4 GiB or more reports 0xFFFFFFFF instead
    // of a wrapped, much smaller number.
    if (e->kind == Entry::Kind::Buffer) {
        *out = {FFX_FSR4_RESOURCE_BUFFER, static_cast<std::uint32_t>(std::min<VkDeviceSize>(e->size, 0xFFFFFFFFu)), 1};
    } else {
        *out = {FFX_FSR4_RESOURCE_TEXTURE_2D, e->width, e->height};
    }
    return FFX_FSR4_OK;
}

// Destroys at once, without waiting for a frame to retire, so the GPU must have finished with the
// resource. A caller's resource is merely forgotten.
FfxFsr4ErrorCode DestroyRes(FfxFsr4Interface* backend, FfxFsr4ResourceHandle resource, std::uint32_t) {
    Context* c = ContextOf(backend);
    if (c == nullptr) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    Entry* e = FindEntry(*c, resource);
    if (e == nullptr) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    // An upload not recorded yet has nowhere to go any more; a recorded one waits for its retire.
    std::erase_if(c->staging, [&](StagingBuffer& s) {
        if (s.recorded || s.target != resource) {
            return false;
        }
        ReleaseStaging(*c, s);
        return true;
    });
    ReleaseEntry(*c, *e);
    return FFX_FSR4_OK;
}

FfxFsr4ErrorCode MapRes(FfxFsr4Interface* backend, FfxFsr4ResourceHandle resource, void** data) {
    Context* c = ContextOf(backend);
    if (c == nullptr || data == nullptr) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    *data = nullptr;
    Entry* e = FindEntry(*c, resource);
    // A registered buffer's memory belongs to the caller and isn't known here, and images aren't
    // mapped by this backend.
    if (e == nullptr || e->kind != Entry::Kind::Buffer || e->registered) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    // CreateBuffer asks for device-local memory and no more, so this succeeds only where the
    // chosen memory type happens to be host-visible too.
    if (!(e->memory_flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) {
        return FFX_FSR4_ERROR_BACKEND_API;
    }
    // Vulkan forbids mapping the same memory twice, so a second call returns the first pointer.
    // The calls aren't counted: one UnmapRes ends the mapping for everyone.
    if (e->mapped == nullptr && vkMapMemory(c->device, e->memory, 0, VK_WHOLE_SIZE, 0, &e->mapped) != VK_SUCCESS) {
        e->mapped = nullptr;
        return FFX_FSR4_ERROR_BACKEND_API;
    }
    *data = e->mapped;
    return FFX_FSR4_OK;
}

FfxFsr4ErrorCode UnmapRes(FfxFsr4Interface* backend, FfxFsr4ResourceHandle resource) {
    Context* c = ContextOf(backend);
    if (c == nullptr) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    Entry* e = FindEntry(*c, resource);
    if (e == nullptr || e->kind != Entry::Kind::Buffer || e->registered) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    // Unmapping a buffer that isn't mapped is accepted and does nothing.
    if (e->mapped != nullptr) {
        vkUnmapMemory(c->device, e->memory);
        e->mapped = nullptr;
    }
    return FFX_FSR4_OK;
}

// Copies constants into the current frame's part of the ring and returns where they lie. Frames
// still on the GPU read other parts, so their constants aren't overwritten.
FfxFsr4ErrorCode StageCbuf(FfxFsr4Interface* backend, const void* data, std::uint32_t size,
                           FfxFsr4ConstantBuffer* out) {
    Context* c = ContextOf(backend);
    if (c == nullptr || data == nullptr || out == nullptr) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    if (size == 0 || size > FFX_FSR4_CONSTANT_SLOT_SIZE) {
        return FFX_FSR4_ERROR_INVALID_SIZE;
    }
    // There is no place to put constants until ffxFsr4VkBeginFrame has claimed a slot, nor after
    // ExecuteJobs has ended its turn.
    if (c->current < 0) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    Slot& slot = c->slots[static_cast<std::size_t>(c->current)];
    // Rounds the used bytes up to the next multiple of the alignment. If that were 256, 100 used
    // bytes would give an offset of 256, and 256 used bytes would stay at 256.
    const std::uint32_t offset =
        (slot.constant_bytes + FFX_FSR4_CONSTANT_ALIGNMENT - 1) / FFX_FSR4_CONSTANT_ALIGNMENT * FFX_FSR4_CONSTANT_ALIGNMENT;
    // The first test keeps the subtraction in the second from wrapping below zero when rounding
    // has gone past the end of the slot.
    if (offset > FFX_FSR4_CONSTANT_SLOT_SIZE || size > FFX_FSR4_CONSTANT_SLOT_SIZE - offset) {
        return FFX_FSR4_ERROR_OUT_OF_RANGE;
    }
    // Turns the offset within the slot into one within the whole ring: slot 0 starts at 0 and slot
    // 1 at one full slot size.
    const std::uint32_t ring_offset = static_cast<std::uint32_t>(c->current) * FFX_FSR4_CONSTANT_SLOT_SIZE + offset;
    std::memcpy(c->ring_data + ring_offset, data, size);
    // Counts up to the end of this range, padding included; the count returns to 0 when the slot
    // is claimed again.
    slot.constant_bytes = offset + size;
    *out = {ring_offset, 0, size};
    return FFX_FSR4_OK;
}

// The shader a pipeline name selects: "PRE", "POST", "RCAS" and "SPD" name theirs, otherwise the
// name's trailing decimal number, or the pass number when the name has none.
std::uint64_t ShaderOfName(std::uint32_t pass, const char* name) {
    if (name == nullptr) {
        return pass;
    }
    const std::string_view text(name);
    // The words are searched anywhere in the name, with case mattering, and they win over digits:
    // a name with "POST" and a trailing 3 gives the post shader, not slot 3.
    if (text.find("POST") != std::string_view::npos) {
        return FFX_FSR4_SHADER_POST;
    }
    if (text.find("PRE") != std::string_view::npos) {
        return FFX_FSR4_SHADER_PRE;
    }
    if (text.find("RCAS") != std::string_view::npos) {
        return FFX_FSR4_SHADER_SHARPEN;
    }
    if (text.find("SPD") != std::string_view::npos) {
        return FFX_FSR4_SHADER_EXPOSURE;
    }
    // Walks back over the digits at the end. For "pass_12" it stops at the 1, and the number read
    // below is 12; digits elsewhere in the name don't count.
    std::size_t digits = text.size();
    while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') {
        --digits;
    }
    if (digits == text.size()) {
        return pass;
    }
    std::uint64_t number = 0;
    // Stops as soon as the number has reached the shader count, so a very long run of digits can't
    // overflow. Such a number is out of range anyway, and CreatePipeline refuses it.
    for (std::size_t i = digits; i < text.size() && number < FFX_FSR4_SHADER_COUNT; ++i) {
        number = number * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    return number;
}

FfxFsr4ErrorCode CreatePipeline(FfxFsr4Interface* backend, std::uint32_t effect, std::uint32_t pass, const char* name,
                                std::uint32_t, FfxFsr4Pipeline* out) {
    const Context* c = ContextOf(backend);
    if (c == nullptr || out == nullptr) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    *out = 0;
    if (effect != FFX_FSR4_EFFECT) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    // Nothing is compiled here: the name picks a slot whose pipeline CreateBackendCtx has built.
    // Two names that pick the same slot get the same number.
    const std::uint64_t shader = ShaderOfName(pass, name);
    if (shader >= FFX_FSR4_SHADER_COUNT) {
        return FFX_FSR4_ERROR_OUT_OF_RANGE;
    }
    // Null when no shader was given for the slot or when there is no effect context yet.
    if (c->pipelines[shader].pipeline == VK_NULL_HANDLE) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    *out = static_cast<FfxFsr4Pipeline>(shader + 1);
    return FFX_FSR4_OK;
}

// Clears the caller's number and nothing else. The Vulkan pipeline may be shared by other numbers
// and lives until the effect context is destroyed.
FfxFsr4ErrorCode DestroyPipeline(FfxFsr4Interface* backend, FfxFsr4Pipeline* pipeline, std::uint32_t) {
    if (ContextOf(backend) == nullptr || pipeline == nullptr) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    *pipeline = 0;
    return FFX_FSR4_OK;
}

// Finds mistakes while the caller can still see which job they belong to. The resources of a
// compute job aren't looked at here; DescriptorWriter checks them when the job is recorded.
FfxFsr4ErrorCode CheckJob(const Context& c, const FfxFsr4GpuJob& job) {
    switch (job.kind) {
    case FFX_FSR4_JOB_COMPUTE: {
        const FfxFsr4ComputeJob& j = job.compute;
        if (j.pipeline < 1 || j.pipeline > FFX_FSR4_SHADER_COUNT || !c.pipelines[j.pipeline - 1].present ||
            c.pipelines[j.pipeline - 1].pipeline == VK_NULL_HANDLE) {
            return FFX_FSR4_ERROR_INVALID_ARGUMENT;
        }
        for (int i = 0; i < 3; ++i) {
            // Vulkan would accept a count of zero and do nothing; it is refused here as a mistake.
            // A count above the device's limit would be invalid in the dispatch.
            if (j.dimensions[i] == 0 || j.dimensions[i] > c.limits.maxComputeWorkGroupCount[i]) {
                return FFX_FSR4_ERROR_INVALID_ARGUMENT;
            }
        }
        // Bounds the counts before the descriptor writer uses them as loop limits over the job's
        // arrays.
        if (j.readTextureCount > FFX_FSR4_JOB_MAX_TEXTURES || j.writtenTextureCount > FFX_FSR4_JOB_MAX_TEXTURES ||
            j.readBufferCount > FFX_FSR4_JOB_MAX_BUFFERS || j.writtenBufferCount > FFX_FSR4_JOB_MAX_BUFFERS ||
            j.constantBufferCount > FFX_FSR4_JOB_MAX_CONSTANT_BUFFERS) {
            return FFX_FSR4_ERROR_INVALID_ARGUMENT;
        }
        return FFX_FSR4_OK;
    }
    case FFX_FSR4_JOB_COPY:
        return CopyFits(c, job.copy) ? FFX_FSR4_OK : FFX_FSR4_ERROR_INVALID_ARGUMENT;
    case FFX_FSR4_JOB_CLEAR:
        return FindEntry(c, job.clear.target) != nullptr ? FFX_FSR4_OK : FFX_FSR4_ERROR_INVALID_ARGUMENT;
    default:
        return FFX_FSR4_ERROR_UNKNOWN_KIND;
    }
}

// Needs no frame to be current, so a resource can be created and its clear scheduled before the
// first frame begins.
FfxFsr4ErrorCode ScheduleJob(FfxFsr4Interface* backend, const FfxFsr4GpuJob* job) {
    Context* c = ContextOf(backend);
    if (c == nullptr || job == nullptr) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    if (c->job_count >= FFX_FSR4_MAX_JOBS) {
        return FFX_FSR4_ERROR_OUT_OF_RANGE;
    }
    if (const FfxFsr4ErrorCode result = CheckJob(*c, *job); result != FFX_FSR4_OK) {
        return result;
    }
    // The job structure is copied, so the caller can reuse its own for the next one.
    c->jobs[c->job_count++] = *job;
    return FFX_FSR4_OK;
}

// Turns uploads and jobs into commands; submitting them is up to the caller. It works once per
// begun frame, since it ends the slot's turn.
FfxFsr4ErrorCode ExecuteJobs(FfxFsr4Interface* backend, VkCommandBuffer cmd, std::uint32_t) {
    Context* c = ContextOf(backend);
    if (c == nullptr) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    // This answer stands when a command buffer is given but no frame has been begun.
    FfxFsr4ErrorCode result = FFX_FSR4_ERROR_INVALID_ARGUMENT;
    if (cmd == VK_NULL_HANDLE) {
        result = FFX_FSR4_ERROR_NULL_POINTER;
    } else if (c->current >= 0) {
        result = Guarded([&] { return Record(*c, cmd); });
    }
    // Whatever happened, the jobs are gone and the slot's turn as current is over.
    c->job_count = 0;
    // The slot remains in use, because the GPU has yet to run its commands; only
    // ffxFsr4VkRetireFrame makes it free again.
    c->current = -1;
    return result;
}

FfxFsr4ErrorCode SwapChain(FfxFsr4Interface*, const void*) {
    return FFX_FSR4_OK;
}

void RegCbAlloc(FfxFsr4Interface*, void*) {}

VkResult Build(Context& c, const FfxFsr4VkBackendDesc& desc) {
    // The device and allocator are stored before anything can fail, as DestroyEverything needs
    // them to clean up.
    c.device = desc.device;
    c.physical_device = desc.physicalDevice;
    c.allocator = desc.allocator;
    // The order matters: the shader check reads the capabilities found here, and the shared
    // objects need the memory properties.
    VkResult result = CheckFeatures(c);
    if (result == VK_SUCCESS) {
        result = CheckFormats(c);
    }
    if (result == VK_SUCCESS) {
        result = CopyShaders(c, desc);
    }
    if (result == VK_SUCCESS) {
        result = CreateSharedObjects(c);
    }
    return result;
}

// The common lookup of the image queries below: a null context, an unknown handle and a buffer all
// give null.
const Entry* ImageEntry(const Context* c, FfxFsr4ResourceHandle resource) {
    const Entry* e = c != nullptr ? FindEntry(*c, resource) : nullptr;
    return e != nullptr && e->kind == Entry::Kind::Image ? e : nullptr;
}

} // namespace

// Callers treat VK_FORMAT_UNDEFINED as a refusal, so a surface format not listed here can be
// neither created nor registered.
VkFormat ffxFsr4VkFormat(std::uint32_t surfaceFormat) {
    switch (surfaceFormat) {
    case FFX_FSR4_FORMAT_R32G32B32A32_FLOAT: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case FFX_FSR4_FORMAT_R16G16B16A16_FLOAT: return VK_FORMAT_R16G16B16A16_SFLOAT;
    case FFX_FSR4_FORMAT_R8_UINT: return VK_FORMAT_R8_UINT;
    case FFX_FSR4_FORMAT_R32_UINT: return VK_FORMAT_R32_UINT;
    case FFX_FSR4_FORMAT_R8G8B8A8_UNORM: return VK_FORMAT_R8G8B8A8_UNORM;
    // The same bits under two names: Vulkan lists packed components from the highest bit down, so
    // red is in the lowest 11 bits.
    case FFX_FSR4_FORMAT_R11G11B10_FLOAT: return VK_FORMAT_B10G11R11_UFLOAT_PACK32;
    case FFX_FSR4_FORMAT_R16G16_FLOAT: return VK_FORMAT_R16G16_SFLOAT;
    case FFX_FSR4_FORMAT_R16G16_UINT: return VK_FORMAT_R16G16_UINT;
    case FFX_FSR4_FORMAT_R16_FLOAT: return VK_FORMAT_R16_SFLOAT;
    case FFX_FSR4_FORMAT_R8_UNORM: return VK_FORMAT_R8_UNORM;
    case FFX_FSR4_FORMAT_R32_FLOAT: return VK_FORMAT_R32_SFLOAT;
    default: return VK_FORMAT_UNDEFINED;
    }
}

// The size already has room for aligning the context, so a block of exactly this many bytes will
// do at any address.
std::size_t ffxFsr4VkGetScratchMemorySize() {
    return FFX_FSR4_VK_SCRATCH_MEMORY_SIZE;
}

VkResult ffxFsr4VkCreateContext(const FfxFsr4VkBackendDesc* desc, FfxFsr4Interface* table) {
    // Cleared before the arguments are checked, so that after a failure of any kind the table
    // holds null pointers and not leftovers.
    if (table != nullptr) {
        std::memset(table, 0, sizeof(*table));
    }
    if (desc == nullptr || table == nullptr || desc->scratchMemory == nullptr ||
        desc->scratchMemorySize < FFX_FSR4_VK_SCRATCH_MEMORY_SIZE || desc->device == VK_NULL_HANDLE ||
        desc->physicalDevice == VK_NULL_HANDLE) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    std::memset(desc->scratchMemory, 0, desc->scratchMemorySize);
    void* place = desc->scratchMemory;
    std::size_t space = desc->scratchMemorySize;
    // Moves on to the first suitably aligned address. With an alignment of 16 and a block that
    // starts 4 bytes past a multiple of 16, 12 bytes are skipped.
    place = std::align(alignof(FfxFsr4VkContext), sizeof(FfxFsr4VkContext), place, space);
    if (place == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    Context* c = nullptr;
    VkResult result = VK_SUCCESS;
    try {
        // Constructed inside the caller's memory, so it must be ended by an explicit destructor
        // call and never by delete.
        c = new (place) FfxFsr4VkContext{};
        result = Build(*c, *desc);
    } catch (const std::bad_alloc&) {
        result = VK_ERROR_OUT_OF_HOST_MEMORY;
    } catch (...) {
        result = VK_ERROR_UNKNOWN;
    }
    if (result != VK_SUCCESS) {
        // Null only if the constructor itself threw. Otherwise the Vulkan objects go first, and
        // then the destructor frees what the vectors and strings hold.
        if (c != nullptr) {
            DestroyEverything(*c);
            c->~FfxFsr4VkContext();
        }
        std::memset(table, 0, sizeof(*table));
        return result;
    }

    // Filled in only after everything has succeeded, so a table with callbacks has a working
    // context behind it.
    table->cbGetSDKVersion = &GetSdkVersion;
    table->cbGetEffectGpuMemUsage = &GetEffectGpuMemUsage;
    table->cbCreateBackendCtx = &CreateBackendCtx;
    table->cbGetDeviceCaps = &GetDeviceCaps;
    table->cbDestroyBackendCtx = &DestroyBackendCtx;
    table->cbCreateRes = &CreateRes;
    table->cbRegisterRes = &RegisterRes;
    table->cbGetRes = &GetRes;
    table->cbUnregisterRes = &UnregisterRes;
    table->cbRegStaticRes = &RegStaticRes;
    table->cbGetResDesc = &GetResDesc;
    table->cbDestroyRes = &DestroyRes;
    table->cbMapRes = &MapRes;
    table->cbUnmapRes = &UnmapRes;
    table->cbStageCbuf = &StageCbuf;
    table->cbCreatePipeline = &CreatePipeline;
    table->cbDestroyPipeline = &DestroyPipeline;
    table->cbScheduleJob = &ScheduleJob;
    table->cbExecuteJobs = &ExecuteJobs;
    table->cbSwapChain = &SwapChain;
    table->cbRegCbAlloc = &RegCbAlloc;
    table->scratchMemory = desc->scratchMemory;
    table->scratchMemorySize = desc->scratchMemorySize;
    // The callbacks find their state through this pointer. It makes the scratch memory part of the
    // backend: it must stay in place and unchanged until the context is destroyed.
    table->backendContext = c;
    return VK_SUCCESS;
}

VkResult ffxFsr4VkDestroyContext(FfxFsr4VkContext* context) {
    if (context == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // The GPU must have finished with everything the context owns, as nothing waits here. The
    // scratch memory remains the caller's to free, and a table that points to this context must
    // not be used afterwards.
    DestroyEverything(*context);
    context->~FfxFsr4VkContext();
    return VK_SUCCESS;
}

// Claims the first free slot for the given frame. Frame numbers have to grow from frame to frame,
// because retiring compares them with the last completed one.
VkResult ffxFsr4VkBeginFrame(FfxFsr4VkContext* context, std::uint64_t frame) {
    if (context == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // The frame begun before has neither been executed nor retired, and starting another would
    // lose track of its slot.
    if (context->current >= 0) {
        return VK_ERROR_VALIDATION_FAILED_EXT;
    }
    for (std::size_t i = 0; i < context->slots.size(); ++i) {
        Slot& slot = context->slots[i];
        if (slot.in_use) {
            continue;
        }
        // The slot isn't in use, so no pending command buffer refers to sets of this pool, which
        // is what Vulkan requires for a reset.
        if (vkResetDescriptorPool(context->device, context->pools[i], 0) != VK_SUCCESS) {
            return VK_ERROR_DEVICE_LOST;
        }
        // Notes the frame, starts its constants at the beginning of its part of the ring, and
        // marks the slot as in use.
        slot = {frame, 0, 1};
        context->current = static_cast<int>(i);
        // The caller's images are declared anew for every frame.
        context->external_count = 0;
        return VK_SUCCESS;
    }
    // Every slot belongs to a frame that hasn't retired. The caller can retire a finished frame
    // and try again.
    return VK_NOT_READY;
}

// Releases what frames up to and including completedFrame were using. The caller must know that
// the GPU has finished them, for instance from a fence, since this isn't checked.
VkResult ffxFsr4VkRetireFrame(FfxFsr4VkContext* context, std::uint64_t completedFrame) {
    if (context == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // A frame still being gathered can't be among the completed ones unless its number says so;
    // otherwise the call is refused before anything changes.
    if (context->current >= 0 && context->slots[static_cast<std::size_t>(context->current)].frame > completedFrame) {
        return VK_ERROR_VALIDATION_FAILED_EXT;
    }
    // A begun frame that the completed number covers is given up here, and its slot is freed by
    // the loop below like any other.
    context->current = -1;
    for (std::size_t i = 0; i < context->slots.size(); ++i) {
        Slot& slot = context->slots[i];
        // With slots holding frames 5, 6 and 7 and completedFrame 6, the first two are freed and
        // the slot of frame 7 is left alone.
        if (!slot.in_use || slot.frame > completedFrame) {
            continue;
        }
        if (vkResetDescriptorPool(context->device, context->pools[i], 0) != VK_SUCCESS) {
            return VK_ERROR_DEVICE_LOST;
        }
        slot = {};
    }
    std::erase_if(context->staging, [&](StagingBuffer& s) {
        // Uploads not recorded yet stay whatever the frame number, because their copy is still to
        // come.
        if (!s.recorded || s.frame > completedFrame) {
            return false;
        }
        ReleaseStaging(*context, s);
        return true;
    });
    return VK_SUCCESS;
}

// Must come after ffxFsr4VkBeginFrame, which empties this list, and before the view is registered,
// as registration copies the declaration.
VkResult ffxFsr4VkSetExternalImageState(FfxFsr4VkContext* context, const FfxFsr4VkExternalImageState* state) {
    if (context == nullptr || state == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // The structure size shows that both sides use the same definition. Zero stage masks and a
    // final layout of UNDEFINED or PREINITIALIZED would make the barriers recorded later invalid,
    // so they are refused here.
    if (state->structSize != sizeof(FfxFsr4VkExternalImageState) || state->image == VK_NULL_HANDLE ||
        state->view == VK_NULL_HANDLE || state->stageMask == 0 || state->finalStageMask == 0 ||
        state->finalLayout == VK_IMAGE_LAYOUT_UNDEFINED || state->finalLayout == VK_IMAGE_LAYOUT_PREINITIALIZED) {
        return VK_ERROR_VALIDATION_FAILED_EXT;
    }
    // Declaring a view again replaces its earlier state and takes no new place; entries already
    // registered keep the copy they took.
    for (std::uint32_t i = 0; i < context->external_count; ++i) {
        if (context->external[i].view == state->view) {
            context->external[i] = *state;
            return VK_SUCCESS;
        }
    }
    if (context->external_count >= FFX_FSR4_MAX_EXTERNAL_IMAGES) {
        return VK_ERROR_OUT_OF_POOL_MEMORY;
    }
    context->external[context->external_count++] = *state;
    return VK_SUCCESS;
}

// The pointer leads into the context's own copy and is valid until the context is destroyed. When
// no data was given, the result is null and the size 0; the size pointer may be null.
const void* ffxFsr4VkGetModelInitializer(const FfxFsr4VkContext* context, std::size_t* size) {
    const bool present = context != nullptr && !context->model_initializer.empty();
    if (size != nullptr) {
        *size = present ? context->model_initializer.size() : 0;
    }
    return present ? context->model_initializer.data() : nullptr;
}

const void* ffxFsr4VkGetPrePassWeights(const FfxFsr4VkContext* context, std::size_t* size) {
    const bool present = context != nullptr && !context->pre_pass_weights.empty();
    if (size != nullptr) {
        *size = present ? context->pre_pass_weights.size() : 0;
    }
    return present ? context->pre_pass_weights.data() : nullptr;
}

// Runs the same reading of the module as creation does, without a device or context, so a shader
// can be checked for a slot beforehand. What the device supports isn't considered.
VkResult ffxFsr4VkValidateShaderLayout(const std::uint32_t* code, std::size_t size, std::uint32_t slot,
                                       const char* entryPoint) {
    if (code == nullptr || size == 0 || size % 4 != 0) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    Fsr4Vk::ShaderLayout layout;
    return Fsr4Vk::ReadShaderLayout(std::span<const std::uint32_t>(code, size / 4), slot, entryPoint, layout);
}

VkImage ffxFsr4VkGetImage(const FfxFsr4VkContext* context, FfxFsr4ResourceHandle resource) {
    const Entry* e = ImageEntry(context, resource);
    return e != nullptr ? e->image : VK_NULL_HANDLE;
}

std::uint32_t ffxFsr4VkGetWidth(const FfxFsr4VkContext* context, FfxFsr4ResourceHandle resource) {
    const Entry* e = ImageEntry(context, resource);
    return e != nullptr ? e->width : 0;
}

std::uint32_t ffxFsr4VkGetHeight(const FfxFsr4VkContext* context, FfxFsr4ResourceHandle resource) {
    const Entry* e = ImageEntry(context, resource);
    return e != nullptr ? e->height : 0;
}

// True from the creation of an image until an execution has recorded its first transition or the
// caller has marked it as done; for a caller's registered image it is false.
bool ffxFsr4VkNeedsInitialTransition(const FfxFsr4VkContext* context, FfxFsr4ResourceHandle resource) {
    const Entry* e = ImageEntry(context, resource);
    return e != nullptr && e->needs_first_transition;
}

// For a caller that makes the first transition itself. The image must then be in
// VK_IMAGE_LAYOUT_GENERAL, because Record will no longer move it and descriptors name that layout.
void ffxFsr4VkMarkImageInitialized(FfxFsr4VkContext* context, FfxFsr4ResourceHandle resource) {
    if (context != nullptr) {
        if (Entry* e = FindEntry(*context, resource); e != nullptr && e->kind == Entry::Kind::Image) {
            e->needs_first_transition = false;
        }
    }
}
