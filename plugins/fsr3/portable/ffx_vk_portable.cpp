/*
 * Wraps the FSR 3 upscaler SDK and its Vulkan backend in a C-style interface that checks sizes,
 * handles and ranges before the SDK sees them. Creation queries the device, sets up the SDK
 * context in its own scratch memory, makes the three images the SDK expects from its user, and
 * registers the handle last. Recording and the memory query look the handle up in a shared live
 * set and hold the context's mutex while they work. Destruction removes the handle from that set
 * first, so no new call can enter, and then releases everything.
 */
#include "ffx_vk_portable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ffx_vk_portable_internal.h"

namespace {

constexpr std::uint64_t kUpscaleMagic = 0x46535233564B4354ull;

// The smallest record sizes accepted, in bytes. A larger record passes, and only the fields known
// here are read from it; a smaller one is refused before its other fields are touched.
constexpr std::uint32_t kDeviceInfoSize = 104;
constexpr std::uint32_t kCreateInfoSize = 24;
constexpr std::uint32_t kImageSize = 48;
constexpr std::uint32_t kDispatchInfoSize = 432;
constexpr std::uint32_t kCapabilitiesSize = 96;
constexpr std::uint32_t kMemoryUsageSize = 24;
// Exclusive limit on the creation flags: 255 passes and 256 is refused.
constexpr std::uint32_t kFlagLimit = 256;
// Exclusive upper bound of the vertical field of view, in radians.
constexpr float kPi = 3.1415927f;

// An image and its memory, owned together. The name is a borrowed pointer and must outlive the
// record; creation passes string literals.
struct OwnedImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    FfxResourceDescription description{};
    const wchar_t* name = nullptr;
};

} // namespace

// The caller's handle points at this object. The mutex serialises recording, the memory query and
// destruction on one context. Both input records are kept as copies, so the caller's originals may
// go away after creation.
struct FfxVkPortableUpscaleContext {
    std::uint64_t magic = 0;  // kUpscaleMagic while alive, 0 once destruction has begun
    FfxVkPortableDeviceInfo device{};
    FfxVkPortableUpscaleCreateInfo createInfo{};
    // Kept here and not on the stack of the create function, because the SDK's device handle is
    // made from its address.
    VkDeviceContext sdkDevice{};
    void* scratchBlock = nullptr;  // as allocated; the SDK gets its first 32-byte aligned address
    std::size_t scratchSize = 0;
    FfxFsr3UpscalerContext sdk{};
    bool created = false;                 // the SDK context exists and must be destroyed
    bool ownedImagesInitialized = false;  // a dispatch has succeeded
    OwnedImage owned[3];                  // dilated depth, dilated motion vectors, previous nearest depth
    std::mutex mutex;
};

namespace {

// Positions in `owned`. They must match the order of the description and name arrays in the create
// function, which fills the images by index.
enum OwnedIndex { kDilatedDepth = 0, kDilatedMotion = 1, kPreviousDepth = 2 };

// ---------------------------------------------------------------------------------------------
// Live contexts. A handle is read only once it is found here, so a stale or foreign handle is
// refused without being touched.

std::mutex g_live_lock;
// The set is built on first use, so it does not depend on the order in which static objects are
// initialised. Callers must hold `g_live_lock` for as long as they use the reference.
std::unordered_set<const FfxVkPortableUpscaleContext*>& LiveContexts() {
    static std::unordered_set<const FfxVkPortableUpscaleContext*> live;
    return live;
}

// Called as the last step of creation, so a handle found in the set belongs to a fully built
// context.
void AddLive(const FfxVkPortableUpscaleContext* context) {
    std::lock_guard guard{g_live_lock};
    LiveContexts().insert(context);
}

// Locks the context's mutex when the handle is a live context with its magic, while the live set
// is held, so that a destroy cannot end the context between the check and the lock.
std::unique_lock<std::mutex> LockLive(FfxVkPortableUpscaleContext* context) {
    // The order is the live lock first and the context's mutex second. Destruction lets go of the
    // live lock before it takes the mutex, so the two paths cannot block each other.
    std::lock_guard guard{g_live_lock};
    // The lookup compares only the pointer's value. The magic is read after that test has
    // succeeded, since reading it through a freed handle would be undefined.
    if (!LiveContexts().contains(context) || context->magic != kUpscaleMagic) {
        // An empty lock tests false, which the callers turn into a validation error.
        return {};
    }
    return std::unique_lock{context->mutex};
}

// Takes the handle out of the live set; false when it was not there.
bool RemoveLive(const FfxVkPortableUpscaleContext* context) {
    std::lock_guard guard{g_live_lock};
    // When two threads destroy the same handle, the erase succeeds for just one of them, and the
    // other is refused.
    return LiveContexts().erase(context) == 1;
}

// ---------------------------------------------------------------------------------------------
// Tracking of the SDK's backend context during one create, per thread.

struct CreateTracking {
    FfxCreateBackendContextFunc real = nullptr;
    bool created = false;
};
// Points at the record of the create call now running on this thread, and is null otherwise. Being
// per thread, it keeps parallel creations apart, provided the SDK calls back on the thread that
// called it.
thread_local CreateTracking* t_tracking = nullptr;

// Stands in the interface given to the SDK in place of the backend's own function. It forwards the
// call and notes a success, so that the create function knows whether there is something to
// destroy even when the SDK fails at a later step.
FfxErrorCode TrackedCreateBackendContext(FfxInterface* backend, std::uint32_t* effectContextId) {
    CreateTracking* tracking = t_tracking;
    // Without a record for this thread there is no real function to forward to, so the call fails
    // instead of jumping through null.
    if (!tracking || !tracking->real) {
        return FFX_ERROR_INCOMPLETE_INTERFACE;
    }
    const FfxErrorCode error = tracking->real(backend, effectContextId);
    if (error == FFX_OK) {
        tracking->created = true;
    }
    return error;
}

void PrintSdkMessage(FfxMsgType type, const wchar_t* message) {
    // A narrow stream, so that standard error keeps its byte orientation for everyone else.
    std::fprintf(stderr, "%ls%ls\n", type == FFX_MESSAGE_TYPE_ERROR ? L"portable FSR3 error: " : L"portable FSR3 warning: ",
                 message ? message : L"(no message)");
}

// ---------------------------------------------------------------------------------------------
// Image states: the SDK's state of each portable state, and whether its contents are discarded.

struct StateMapping {
    FfxResourceStates sdk;
    bool undefined;
};
// Indexed by the portable state's number, so the rows must keep the order of that enumeration.
// ImageIssues refuses a state outside the table before CallerResource uses it as an index.
constexpr StateMapping kStates[FFX_VK_PORTABLE_IMAGE_STATE_COUNT] = {
    {FFX_RESOURCE_STATE_COMMON, true},             // UNDEFINED
    {FFX_RESOURCE_STATE_GENERIC_READ, false},      // GENERIC_READ
    {FFX_RESOURCE_STATE_COMPUTE_READ, false},      // SHADER_READ
    {FFX_RESOURCE_STATE_UNORDERED_ACCESS, false},  // SHADER_READ_WRITE
    {FFX_RESOURCE_STATE_COPY_SRC, false},          // COPY_SOURCE
    {FFX_RESOURCE_STATE_COPY_DEST, false},         // COPY_DEST
    {FFX_RESOURCE_STATE_RENDER_TARGET, false},     // COLOR_ATTACHMENT
    {FFX_RESOURCE_STATE_DEPTH_ATTACHMENT, false},  // DEPTH_ATTACHMENT
    {FFX_RESOURCE_STATE_PRESENT, false},           // PRESENT
};

bool Finite(float value) {
    return std::isfinite(value);
}

// One short side is enough: 1920x1000 is smaller than 1920x1080. This is not the opposite of
// Exceeds, as 2000x500 is both smaller than 1000x1000 and exceeds it.
bool Smaller(const FfxVkPortableExtent2D& extent, const FfxVkPortableExtent2D& size) {
    return extent.width < size.width || extent.height < size.height;
}

bool Exceeds(const FfxVkPortableExtent2D& size, const FfxVkPortableExtent2D& limit) {
    return size.width > limit.width || size.height > limit.height;
}

bool HasZero(const FfxVkPortableExtent2D& extent) {
    return extent.width == 0 || extent.height == 0;
}

bool CreateInfoReadable(const FfxVkPortableUpscaleCreateInfo* info) {
    return info && info->structSize >= kCreateInfoSize;
}

// The issues of one image. `required` images must be present; `renderSize` is the size it must
// cover, or null when only a zero side counts.
FfxVkPortableIssueMask ImageIssues(const FfxVkPortableImage& image, bool required, VkImageUsageFlags needed_usage,
                                   const FfxVkPortableExtent2D* size) {
    // Returned alone, since the remaining fields of a short record cannot be relied on.
    if (image.structSize < kImageSize) {
        return FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    // An absent optional image has no issues, whatever its other fields say.
    if (!image.image) {
        return required ? FfxVkPortableIssueMask{FFX_VK_PORTABLE_ISSUE_NULL_HANDLE} : 0;
    }
    FfxVkPortableIssueMask issues = 0;
    if (image.format == VK_FORMAT_UNDEFINED) {
        issues |= FFX_VK_PORTABLE_ISSUE_FORMAT_UNDEFINED;
    }
    // A size of null leaves only the zero-side test, as used for the exposure image.
    if (HasZero(image.extent) || (size && Smaller(image.extent, *size))) {
        issues |= FFX_VK_PORTABLE_ISSUE_RESOURCE_TOO_SMALL;
    }
    // One bit in common with `needed_usage` satisfies the usage test, so a caller passing several
    // bits would not be asking for all of them. The callers here pass a single bit.
    if (!(image.usage & needed_usage) || image.mipLevels == 0 || image.arrayLayers != 1 || image.sampleCount == 0 ||
        image.state >= FFX_VK_PORTABLE_IMAGE_STATE_COUNT) {
        issues |= FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE;
    }
    return issues;
}

// ---------------------------------------------------------------------------------------------
// Owned images.

FfxVkPortableResult OwnedFormat(FfxSurfaceFormat format, VkFormat* out) {
    // Covers the formats accepted for the three owned images. For another one `*out` is left alone
    // and creation fails as unsupported.
    switch (format) {
    case FFX_SURFACE_FORMAT_R32_UINT: *out = VK_FORMAT_R32_UINT; return FFX_VK_PORTABLE_OK;
    case FFX_SURFACE_FORMAT_R16G16_FLOAT: *out = VK_FORMAT_R16G16_SFLOAT; return FFX_VK_PORTABLE_OK;
    case FFX_SURFACE_FORMAT_R16G16_SINT: *out = VK_FORMAT_R16G16_SINT; return FFX_VK_PORTABLE_OK;
    case FFX_SURFACE_FORMAT_R32_FLOAT: *out = VK_FORMAT_R32_SFLOAT; return FFX_VK_PORTABLE_OK;
    default: return FFX_VK_PORTABLE_ERROR_UNSUPPORTED_DEVICE;
    }
}

// Copes with a partly built image, since each handle is tested on its own. The image goes before
// the memory bound to it, and clearing the record makes a second call harmless.
void DestroyOwnedImage(const FfxVkPortableUpscaleContext& c, OwnedImage& owned) {
    if (owned.image) {
        vkDestroyImage(c.device.device, owned.image, c.device.allocator);
    }
    if (owned.memory) {
        vkFreeMemory(c.device.device, owned.memory, c.device.allocator);
    }
    owned = OwnedImage{};
}

// Makes an image, finds memory for it and binds the two. A failure leaves `owned` empty, so the
// caller has nothing to undo for this image and can pass the result on.
FfxVkPortableResult CreateOwnedImage(const FfxVkPortableUpscaleContext& c, const FfxResourceDescription& description,
                                     const wchar_t* name, OwnedImage& owned) {
    VkFormat format = VK_FORMAT_UNDEFINED;
    if (const FfxVkPortableResult result = OwnedFormat(description.format, &format); result != FFX_VK_PORTABLE_OK) {
        return result;
    }
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {description.width, description.height, 1};
    info.mipLevels = description.mipCount;
    // The image is 2D, so the description's depth is used as the number of array layers.
    info.arrayLayers = description.depth;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    if (description.usage & FFX_RESOURCE_USAGE_RENDERTARGET) {
        info.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    }
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // The image starts without contents. OwnedResource tells the SDK so until a dispatch has
    // succeeded.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    const VkDevice device = c.device.device;
    VkResult vk = vkCreateImage(device, &info, c.device.allocator, &owned.image);
    if (vk != VK_SUCCESS) {
        // The handle has no dependable value after a failed creation, so it is reset and not
        // destroyed.
        owned = OwnedImage{};
        return FfxVkPortable::FromVkResult(vk);
    }
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(device, owned.image, &requirements);
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(c.device.physicalDevice, &memory);
    // The driver's mask says which memory types suit this image. The first capability word comes
    // from the caller's device record and decides whether device-coherent memory may be used.
    const std::int32_t type =
        FfxVkPortable::ChooseMemoryType(memory, requirements.memoryTypeBits, c.device.backendCapabilities[0]);
    if (type < 0) {
        DestroyOwnedImage(c, owned);
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED_DEVICE;
    }
    VkMemoryAllocateInfo allocation{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocation.allocationSize = requirements.size;
    allocation.memoryTypeIndex = static_cast<std::uint32_t>(type);
    vk = vkAllocateMemory(device, &allocation, c.device.allocator, &owned.memory);
    // Binding is tried only after a successful allocation, and both failures share the cleanup
    // below.
    if (vk == VK_SUCCESS) {
        vk = vkBindImageMemory(device, owned.image, owned.memory, 0);
    }
    if (vk != VK_SUCCESS) {
        DestroyOwnedImage(c, owned);
        return FfxVkPortable::FromVkResult(vk);
    }
    // Kept because OwnedResource has to describe the image to the SDK again for each dispatch.
    owned.description = description;
    owned.name = name;
    return FFX_VK_PORTABLE_OK;
}

// Releases everything a context holds and the context itself; returns the SDK's error of
// destroying its context.
FfxErrorCode ReleaseContext(FfxVkPortableUpscaleContext* c) {
    FfxErrorCode error = FFX_OK;
    // The SDK context goes first, while the scratch memory its backend works in still exists. The
    // flag may be false when creation failed early, and then there is nothing for the SDK to
    // destroy.
    if (c->created) {
        error = ffxFsr3UpscalerContextDestroy(&c->sdk);
        c->created = false;
    }
    for (OwnedImage& owned : c->owned) {
        DestroyOwnedImage(*c, owned);
    }
    // Freeing null is allowed, which covers a creation that failed before the block was allocated.
    // The context object itself stays allocated: both callers delete it afterwards, and
    // destruction must first unlock the mutex inside it.
    std::free(c->scratchBlock);
    c->scratchBlock = nullptr;
    return error;
}

// Describes a caller's image to the SDK. An absent image becomes an empty resource, which is how
// the optional inputs are left out.
FfxResource CallerResource(const FfxVkPortableImage& image, const wchar_t* name) {
    if (!image.image) {
        return FfxResource{};
    }
    // No image is created from this record. The SDK's helper derives its resource description from
    // a create info, so one is rebuilt from the fields the caller supplied.
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = image.format;
    info.extent = {image.extent.width, image.extent.height, 1};
    info.mipLevels = image.mipLevels;
    info.arrayLayers = image.arrayLayers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = image.usage;
    // The index is in range because validation has refused larger states for images that are
    // present.
    const StateMapping state = kStates[image.state];
    FfxResourceDescription description = ffxGetImageResourceDescriptionVK(image.image, info, 0);
    // The flag tells the SDK that the old contents need not be kept.
    if (state.undefined) {
        description.flags |= FFX_RESOURCE_FLAGS_UNDEFINED;
    }
    return ffxGetResourceVK(image.image, description, name, state.sdk);
}

// Describes one of the context's own images, in the unordered-access state. The three images share
// one `initialized` flag, since a single dispatch is given all of them.
FfxResource OwnedResource(const OwnedImage& owned, bool initialized) {
    FfxResourceDescription description = owned.description;
    if (!initialized) {
        description.flags |= FFX_RESOURCE_FLAGS_UNDEFINED;
    }
    return ffxGetResourceVK(owned.image, description, owned.name, FFX_RESOURCE_STATE_UNORDERED_ACCESS);
}

bool HasExtension(const std::vector<VkExtensionProperties>& extensions, std::string_view name) {
    for (const VkExtensionProperties& e : extensions) {
        if (name == e.extensionName) {
            return true;
        }
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------

namespace FfxVkPortable {

FfxVkPortableResult FromSdkError(FfxErrorCode error) {
    if (error == FFX_OK) {
        return FFX_VK_PORTABLE_OK;
    }
    // The SDK's codes count up from 0x80000000, so 0x80000002 becomes case 2 and is a validation
    // error. The subtraction is unsigned: a code of 1 wraps to 0x80000001 and lands in the
    // default.
    switch (static_cast<std::uint32_t>(error) - 0x80000000u) {
    case 2:
    case 9:
    case 10:
    case 11: return FFX_VK_PORTABLE_ERROR_VALIDATION;
    case 0:
    case 12: return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    case 7:
    case 14: return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    default: return FFX_VK_PORTABLE_ERROR_BACKEND;
    }
}

FfxVkPortableResult FromVkResult(VkResult result) {
    switch (result) {
    case VK_SUCCESS: return FFX_VK_PORTABLE_OK;
    case VK_ERROR_OUT_OF_HOST_MEMORY:
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    case VK_ERROR_FEATURE_NOT_PRESENT:
    case VK_ERROR_FORMAT_NOT_SUPPORTED: return FFX_VK_PORTABLE_ERROR_UNSUPPORTED_DEVICE;
    // Other failures, such as a lost device, end up here.
    default: return FFX_VK_PORTABLE_ERROR_VULKAN;
    }
}

// Returns the first allowed device-local type, else the first allowed type, else -1. With allowed
// bits 0b110, type 1 host-visible and type 2 device-local, type 0 is skipped, type 1 is remembered
// and 2 is returned. Were type 2 not device-local, the result would be 1.
std::int32_t ChooseMemoryType(const VkPhysicalDeviceMemoryProperties& memory, std::uint32_t allowedTypes,
                              std::uint32_t firstCapabilityWord) {
    std::int32_t first = -1;
    // The second bound keeps the index inside the fixed array and the shift below 32 bits.
    for (std::uint32_t i = 0; i < memory.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
        const VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
        // Memory of the AMD device-coherent kind may be allocated only when the matching device
        // feature is enabled. A capability word of exactly 1 is needed to consider it.
        if (!(allowedTypes & (1u << i)) ||
            ((flags & VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD) && firstCapabilityWord != 1)) {
            continue;
        }
        if (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) {
            return static_cast<std::int32_t>(i);
        }
        if (first < 0) {
            first = static_cast<std::int32_t>(i);
        }
    }
    return first;
}

namespace {
constexpr VkFormatFeatureFlags kSampled = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
constexpr VkFormatFeatureFlags kStorage = VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
constexpr VkFormatFeatureFlags kAttachment = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
constexpr VkFormatFeatureFlags kCopy = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
constexpr VkFormatFeatureFlags kCopyDst = VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
constexpr VkFormatFeatureFlags kAtomic = VK_FORMAT_FEATURE_STORAGE_IMAGE_ATOMIC_BIT;
} // namespace

// The entries share their index with `formatFeatures` in the gathered facts: GatherDeviceFacts
// fills that array in this order and EvaluateCapabilities compares it entry by entry. Adding a
// format means enlarging both.
const RequiredFormat kRequiredFormats[12] = {
    {VK_FORMAT_R8_UNORM, kSampled | kStorage | kAttachment | kCopy},
    {VK_FORMAT_R8G8_UNORM, kSampled | kStorage | kCopy},
    {VK_FORMAT_R8G8B8A8_UNORM, kSampled | kStorage | kCopy},
    {VK_FORMAT_R16_SNORM, kSampled | kCopyDst},
    {VK_FORMAT_R16_SFLOAT, kSampled | kStorage | kAttachment | kCopy},
    {VK_FORMAT_R16G16_SFLOAT, kSampled | kStorage | kAttachment | kCopy},
    {VK_FORMAT_R16G16B16A16_SFLOAT, kSampled | kStorage | kAttachment | kCopy},
    {VK_FORMAT_R16G16_SINT, kSampled | kStorage | kCopy},
    {VK_FORMAT_R32_SFLOAT, kSampled | kStorage | kAttachment | kCopy},
    {VK_FORMAT_R32G32_SFLOAT, kSampled | kCopyDst},
    {VK_FORMAT_R32G32B32A32_SFLOAT, kSampled | kStorage | kCopy},
    {VK_FORMAT_R32_UINT, kSampled | kStorage | kAtomic | kCopy},
};

// Makes the Vulkan queries and returns plain data, which leaves the judgement to
// EvaluateCapabilities. Devices below 1.2 get only the basic queries.
DeviceFacts GatherDeviceFacts(VkPhysicalDevice physicalDevice) {
    DeviceFacts facts;
    vkGetPhysicalDeviceProperties(physicalDevice, &facts.properties);
    std::uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &family_count, families.data());
    for (const VkQueueFamilyProperties& family : families) {
        // One family with a queue and compute support is enough; it need not be the family of the
        // caller's queue.
        facts.computeQueue = facts.computeQueue || (family.queueCount > 0 && (family.queueFlags & VK_QUEUE_COMPUTE_BIT));
    }
    for (std::size_t i = 0; i < std::size(kRequiredFormats); ++i) {
        VkFormatProperties properties;
        vkGetPhysicalDeviceFormatProperties(physicalDevice, kRequiredFormats[i].format, &properties);
        // Optimal tiling is the one that counts, as the owned images are created with it.
        facts.formatFeatures[i] = properties.optimalTilingFeatures;
    }
    // Read through the 1.0 call first, so the basic features are known even when the version test
    // below returns early.
    vkGetPhysicalDeviceFeatures(physicalDevice, &facts.features);
    const std::uint32_t api = facts.properties.apiVersion;
    // The Vulkan 1.2 feature record must not be chained on an older device. EvaluateCapabilities
    // stops at the same version, so it does not read the fields left unfilled here.
    if (VK_API_VERSION_MAJOR(api) < 1 || (VK_API_VERSION_MAJOR(api) == 1 && VK_API_VERSION_MINOR(api) < 2)) {
        return facts;
    }

    // Structures of Vulkan 1.3 are chained only where the device has them, in the core or as
    // extensions.
    const bool core13 = VK_API_VERSION_MAJOR(api) > 1 || VK_API_VERSION_MINOR(api) >= 3;
    // Extension names matter only for a 1.2 device, where they show which of the later records it
    // understands.
    std::uint32_t extension_count = 0;
    vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &extension_count, nullptr);
    std::vector<VkExtensionProperties> extensions(extension_count);
    vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &extension_count, extensions.data());
    const bool size_control = core13 || HasExtension(extensions, VK_EXT_SUBGROUP_SIZE_CONTROL_EXTENSION_NAME);
    const bool dot_product = core13 || HasExtension(extensions, VK_KHR_SHADER_INTEGER_DOT_PRODUCT_EXTENSION_NAME);
    const bool sync2 = core13 || HasExtension(extensions, VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME);

    // Each assignment sets the type tag and zeroes the rest. A record that is then not chained
    // reads as zero, which later counts as unsupported.
    facts.subgroup = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
    facts.subgroupSizeControl = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES};
    facts.integerDotProduct = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_PROPERTIES};
    VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    // `tail` points at the link to be written next. Without size control the dot-product record is
    // hung directly on the subgroup record, so a skipped one leaves no gap in the chain.
    void** tail = &properties.pNext;
    const auto chain = [&tail](auto& record, bool wanted) {
        if (wanted) {
            *tail = &record;
            tail = &record.pNext;
        }
    };
    chain(facts.subgroup, true);
    chain(facts.subgroupSizeControl, size_control);
    chain(facts.integerDotProduct, dot_product);
    vkGetPhysicalDeviceProperties2(physicalDevice, &properties);

    facts.subgroupSizeControlFeatures = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES};
    facts.integerDotProductFeatures = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_FEATURES};
    facts.synchronization2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES};
    facts.vulkan12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    // The lambda holds `tail` by reference, so moving it here starts a second, separate chain on
    // the feature query.
    tail = &features.pNext;
    chain(facts.subgroupSizeControlFeatures, size_control);
    chain(facts.integerDotProductFeatures, dot_product);
    chain(facts.synchronization2, sync2);
    chain(facts.vulkan12, true);
    vkGetPhysicalDeviceFeatures2(physicalDevice, &features);
    facts.features = features.features;
    // Clear the chain pointers: the facts are a plain record from here on.
    facts.subgroup.pNext = facts.subgroupSizeControl.pNext = facts.integerDotProduct.pNext = nullptr;
    facts.subgroupSizeControlFeatures.pNext = facts.integerDotProductFeatures.pNext = nullptr;
    facts.synchronization2.pNext = facts.vulkan12.pNext = nullptr;
    return facts;
}

// Derives the capability record from gathered facts alone, without calling Vulkan. The caller's
// record is overwritten as a whole.
void EvaluateCapabilities(const DeviceFacts& facts, FfxVkPortableDeviceCapabilities* c) {
    *c = FfxVkPortableDeviceCapabilities{};
    // The reset has wiped the caller's size field, so it is written again with the size known
    // here.
    c->structSize = kCapabilitiesSize;
    c->apiVersion = facts.properties.apiVersion;
    c->driverVersion = facts.properties.driverVersion;
    c->vendorId = facts.properties.vendorID;
    c->deviceId = facts.properties.deviceID;
    c->computeQueue = facts.computeQueue ? 1 : 0;
    // Starts as met and is cleared by the first format that falls short.
    c->requiredFormats = 1;
    for (std::size_t i = 0; i < std::size(kRequiredFormats); ++i) {
        // Comparing with the full mask demands each required bit; a plain non-zero test would
        // accept a format that can be sampled but not stored to.
        if ((facts.formatFeatures[i] & kRequiredFormats[i].features) != kRequiredFormats[i].features) {
            c->requiredFormats = 0;
            break;
        }
    }
    const std::uint32_t api = facts.properties.apiVersion;
    // Below 1.2 the fields that follow stay zero, including the three support verdicts, so
    // creation refuses such a device.
    if (VK_API_VERSION_MAJOR(api) == 0 || (VK_API_VERSION_MAJOR(api) == 1 && VK_API_VERSION_MINOR(api) < 2)) {
        return;
    }
    const auto bit = [](bool value) -> std::uint32_t { return value ? 1 : 0; };
    c->subgroupSize = facts.subgroup.subgroupSize;
    c->minSubgroupSize = facts.subgroupSizeControl.minSubgroupSize;
    c->maxSubgroupSize = facts.subgroupSizeControl.maxSubgroupSize;
    constexpr VkSubgroupFeatureFlags kOperations =
        VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_VOTE_BIT | VK_SUBGROUP_FEATURE_ARITHMETIC_BIT |
        VK_SUBGROUP_FEATURE_BALLOT_BIT | VK_SUBGROUP_FEATURE_SHUFFLE_BIT | VK_SUBGROUP_FEATURE_QUAD_BIT;
    // Compute must be among the stages with subgroup support, and all six operation groups must be
    // present. Having five of them gives 0.
    c->computeSubgroupOperations = bit((facts.subgroup.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) &&
                                       (facts.subgroup.supportedOperations & kOperations) == kOperations);
    c->subgroupSizeControl = bit(facts.subgroupSizeControlFeatures.subgroupSizeControl);
    c->computeFullSubgroups = bit(facts.subgroupSizeControlFeatures.computeFullSubgroups);
    c->shaderFloat16 = bit(facts.vulkan12.shaderFloat16);
    c->shaderInt8 = bit(facts.vulkan12.shaderInt8);
    c->storageBuffer8BitAccess = bit(facts.vulkan12.storageBuffer8BitAccess);
    c->uniformAndStorageBuffer8BitAccess = bit(facts.vulkan12.uniformAndStorageBuffer8BitAccess);
    c->shaderIntegerDotProduct = bit(facts.integerDotProductFeatures.shaderIntegerDotProduct);
    c->integerDotProduct8BitSignedAccelerated = bit(facts.integerDotProduct.integerDotProduct8BitSignedAccelerated);
    c->timelineSemaphore = bit(facts.vulkan12.timelineSemaphore);
    c->synchronization2 = bit(facts.synchronization2.synchronization2);
    // The verdict that creation relies on. It shows what the device can do, not what the caller
    // has enabled on it.
    c->upscaleSupported = bit(c->computeQueue && c->computeSubgroupOperations && c->requiredFormats &&
                              facts.features.shaderStorageImageWriteWithoutFormat);
    // Builds on the verdict just written, so it has to come after it.
    c->frameGenerationSupported = bit(c->upscaleSupported && c->timelineSemaphore);
    // Independent of the upscaling verdict: a device without the required formats can still get 1
    // here.
    c->int8DotProductSupported =
        bit(c->computeQueue && c->computeSubgroupOperations && c->integerDotProduct8BitSignedAccelerated &&
            c->shaderIntegerDotProduct && c->storageBuffer8BitAccess && c->uniformAndStorageBuffer8BitAccess &&
            c->shaderInt8);
}

} // namespace FfxVkPortable

// ---------------------------------------------------------------------------------------------

FfxVkPortableResult ffxVkPortableQueryDeviceCapabilities(VkPhysicalDevice physicalDevice,
                                                         FfxVkPortableDeviceCapabilities* capabilities) {
    if (!physicalDevice || !capabilities) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    // The caller must set the size field before the call, because it is read here although the
    // record is otherwise output.
    if (capabilities->structSize < kCapabilitiesSize) {
        return FFX_VK_PORTABLE_ERROR_STRUCT_SIZE;
    }
    FfxVkPortable::EvaluateCapabilities(FfxVkPortable::GatherDeviceFacts(physicalDevice), capabilities);
    return FFX_VK_PORTABLE_OK;
}

// Collects the issues as bits and does not stop at the first, so one call can report several. A
// result of 0 means that the record may be used.
FfxVkPortableIssueMask ffxVkPortableValidateUpscaleCreateInfo(const FfxVkPortableUpscaleCreateInfo* info) {
    if (!CreateInfoReadable(info)) {
        return FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    FfxVkPortableIssueMask issues = 0;
    if (HasZero(info->maxRenderSize) || HasZero(info->maxUpscaleSize)) {
        issues |= FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT;
    }
    // Equal sizes pass, and one short side is enough to fail: a render size of 1920x1080 with an
    // upscale size of 2560x1000 is refused.
    if (Smaller(info->maxUpscaleSize, info->maxRenderSize)) {
        issues |= FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE;
    }
    return issues;
}

// Checks a frame against the limits set at creation and gathers the issues as bits. Apart from the
// early returns for short records, the tests run to the end, so the mask describes the whole
// frame.
FfxVkPortableIssueMask ffxVkPortableValidateUpscaleDispatchInfo(const FfxVkPortableUpscaleCreateInfo* createInfo,
                                                                const FfxVkPortableUpscaleDispatchInfo* d) {
    if (!d || d->structSize < kDispatchInfoSize) {
        return FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    // With no readable create info there are no limits to measure against. Recording passes the
    // context's own copy, whose size field was set at creation, so it does not take this path.
    if (!CreateInfoReadable(createInfo)) {
        return 0;
    }
    FfxVkPortableIssueMask issues = ffxVkPortableValidateUpscaleCreateInfo(createInfo);
    if (!d->commandBuffer) {
        issues |= FFX_VK_PORTABLE_ISSUE_NULL_HANDLE;
    }
    if (HasZero(d->renderSize) || HasZero(d->upscaleSize)) {
        issues |= FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT;
    }
    if (Exceeds(d->renderSize, createInfo->maxRenderSize)) {
        issues |= FFX_VK_PORTABLE_ISSUE_RENDER_SIZE;
    }
    if (Exceeds(d->upscaleSize, createInfo->maxUpscaleSize)) {
        issues |= FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE;
    }
    // Inputs have to cover this frame's render size, not the maximum. A 960x540 image serves a
    // 960x540 frame even when the context allows 1920x1080.
    for (const FfxVkPortableImage* input : {&d->color, &d->depth, &d->motionVectors}) {
        issues |= ImageIssues(*input, true, VK_IMAGE_USAGE_SAMPLED_BIT, &d->renderSize);
    }
    issues |= ImageIssues(d->output, true, VK_IMAGE_USAGE_STORAGE_BIT, &d->upscaleSize);
    // The three optional images are tested only when they have a handle. Exposure has no size to
    // cover, while the two masks must cover the render size.
    issues |= ImageIssues(d->exposure, false, VK_IMAGE_USAGE_SAMPLED_BIT, nullptr);
    issues |= ImageIssues(d->reactive, false, VK_IMAGE_USAGE_SAMPLED_BIT, &d->renderSize);
    issues |= ImageIssues(d->transparencyAndComposition, false, VK_IMAGE_USAGE_SAMPLED_BIT, &d->renderSize);

    const float values[] = {d->jitterOffset[0],      d->jitterOffset[1], d->motionVectorScale[0],
                            d->motionVectorScale[1], d->frameTimeDeltaMs, d->preExposure,
                            d->sharpness,            d->cameraNear,       d->cameraFar,
                            d->cameraFovAngleVertical, d->viewSpaceToMetersFactor};
    // A NaN makes the comparisons further down false, so without this loop it would raise no issue
    // at all.
    for (const float value : values) {
        if (!Finite(value)) {
            issues |= FFX_VK_PORTABLE_ISSUE_NON_FINITE;
        }
    }
    if (d->frameTimeDeltaMs <= 0.0f) {
        issues |= FFX_VK_PORTABLE_ISSUE_FRAME_TIME;
    }
    if (d->preExposure <= 0.0f) {
        issues |= FFX_VK_PORTABLE_ISSUE_PRE_EXPOSURE;
    }
    if (d->sharpness < 0.0f || d->sharpness > 1.0f) {
        issues |= FFX_VK_PORTABLE_ISSUE_SHARPNESS;
    }
    // An infinite far plane lifts the order rule between the planes, so near 0.1 with far 0
    // passes. Without the flag 0.1 >= 0 holds and the camera is refused.
    const bool infinite = (createInfo->flags & FFX_VK_PORTABLE_UPSCALE_DEPTH_INFINITE) != 0;
    if (d->viewSpaceToMetersFactor <= 0.0f || d->cameraFovAngleVertical >= kPi || d->cameraFovAngleVertical <= 0.0f ||
        d->cameraNear <= 0.0f || (!infinite && d->cameraNear >= d->cameraFar)) {
        issues |= FFX_VK_PORTABLE_ISSUE_CAMERA;
    }
    return issues;
}

// Builds a context in stages: argument checks, device check, scratch memory, SDK context, owned
// images, registration. `*out` is set to null early and receives the handle only at the end, so a
// failed call does not hand out a half-built context.
FfxVkPortableResult ffxVkPortableUpscaleContextCreate(const FfxVkPortableDeviceInfo* deviceInfo,
                                                      const FfxVkPortableUpscaleCreateInfo* createInfo,
                                                      FfxVkPortableUpscaleContext** out) {
    if (!out) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    *out = nullptr;
    if (!deviceInfo || !createInfo) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    if (deviceInfo->structSize < kDeviceInfoSize || createInfo->structSize < kCreateInfoSize) {
        return FFX_VK_PORTABLE_ERROR_STRUCT_SIZE;
    }
    if (!deviceInfo->physicalDevice || !deviceInfo->device || !deviceInfo->getDeviceProcAddr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    // The flag limit is tested here and not in the validator, so a mask of 0 from the validator
    // does not yet mean that the flags are accepted.
    if (ffxVkPortableValidateUpscaleCreateInfo(createInfo) != 0 || createInfo->flags >= kFlagLimit) {
        return FFX_VK_PORTABLE_ERROR_VALIDATION;
    }
    FfxVkPortableDeviceCapabilities capabilities{};
    capabilities.structSize = kCapabilitiesSize;
    if (const FfxVkPortableResult result = ffxVkPortableQueryDeviceCapabilities(deviceInfo->physicalDevice, &capabilities);
        result != FFX_VK_PORTABLE_OK) {
        return result;
    }
    // Two separate facts are needed: the device supports the feature, which the query shows, and
    // the caller enabled it when making the device, which only the caller can state.
    if (!capabilities.upscaleSupported || deviceInfo->storageImageWriteWithoutFormat != 1) {
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED_DEVICE;
    }

    // The non-throwing form lets a lack of memory come back as a result code.
    auto* c = new (std::nothrow) FfxVkPortableUpscaleContext;
    if (!c) {
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    }
    c->magic = kUpscaleMagic;
    c->device = *deviceInfo;
    // The copy holds only the fields known here, so its size is set to match even if the caller's
    // record was larger.
    c->device.structSize = kDeviceInfoSize;
    c->createInfo = *createInfo;
    c->createInfo.structSize = kCreateInfoSize;
    // From here on a failure has to leave through this helper, or the context and what it holds
    // would leak. No lock is needed, as the context is not yet in the live set and no other thread
    // can know it.
    const auto fail = [c](FfxVkPortableResult result) {
        ReleaseContext(c);
        delete c;
        return result;
    };

    // The 1 is the number of SDK contexts the backend has to hold. It must match the 1 passed to
    // ffxGetInterfaceVK below, because the size is computed for it.
    c->scratchSize = ffxGetScratchMemorySizeVK(deviceInfo->physicalDevice, 1);
    // The 31 extra bytes leave room to move the start up to a 32-byte boundary without losing any
    // of the requested size. A size of 0 is treated like a failed allocation.
    c->scratchBlock = c->scratchSize ? std::calloc(1, c->scratchSize + 31) : nullptr;
    if (!c->scratchBlock) {
        return fail(FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY);
    }
    // Rounds up to a multiple of 32: 0x1010 plus 31 is 0x102F, and clearing the low five bits
    // gives 0x1020. The unrounded address stays in `scratchBlock`, since that is the one that must
    // be freed.
    void* scratch = reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(c->scratchBlock) + 31) & ~std::uintptr_t{31});

    c->sdkDevice.vkDevice = deviceInfo->device;
    c->sdkDevice.vkPhysicalDevice = deviceInfo->physicalDevice;
    c->sdkDevice.vkDeviceProcAddr = deviceInfo->getDeviceProcAddr;
    // Passes the caller's capability words to the backend. ChooseMemoryType looks at the first of
    // them as well, through the copy in `device`.
    std::copy(std::begin(deviceInfo->backendCapabilities), std::end(deviceInfo->backendCapabilities),
              c->sdkDevice.capabilities);
    FfxInterface backend{};
    if (const FfxErrorCode error = ffxGetInterfaceVK(&backend, ffxGetDeviceVK(&c->sdkDevice), scratch, c->scratchSize, 1);
        error != FFX_OK) {
        return fail(FfxVkPortable::FromSdkError(error));
    }

    FfxFsr3UpscalerContextDescription description{};
    // The seven lowest bits are handed over unchanged, so they must have the same meaning in the
    // SDK. The debug flag is translated on its own, because it also needs a message callback.
    description.flags = createInfo->flags & 127;
    if (createInfo->flags & FFX_VK_PORTABLE_UPSCALE_DEBUG_CHECKING) {
        description.flags |= FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING;
        description.fpMessage = PrintSdkMessage;
    }
    description.maxRenderSize = {createInfo->maxRenderSize.width, createInfo->maxRenderSize.height};
    description.maxUpscaleSize = {createInfo->maxUpscaleSize.width, createInfo->maxUpscaleSize.height};
    description.backendInterface = backend;
    // Only the copy inside the description gets the wrapper. The local `backend` keeps the real
    // function, which is handed to the tracking record next.
    description.backendInterface.fpCreateBackendContext = TrackedCreateBackendContext;

    CreateTracking tracking{backend.fpCreateBackendContext, false};
    // Set just before the SDK call and cleared right after it, so the pointer does not outlive the
    // record on this stack.
    t_tracking = &tracking;
    const FfxErrorCode error = ffxFsr3UpscalerContextCreate(&c->sdk, &description);
    t_tracking = nullptr;
    // Taken from the tracking and not from `error`: the SDK may fail after its backend context was
    // made, and the cleanup must then still destroy it. It has to be set before the error test for
    // that reason.
    c->created = tracking.created;
    if (error != FFX_OK) {
        return fail(FfxVkPortable::FromSdkError(error));
    }

    // The SDK states the size, format and usage it wants for the images it shares with its user,
    // so they follow from the limits given above.
    FfxFsr3UpscalerSharedResourceDescriptions shared{};
    if (const FfxErrorCode query = ffxFsr3UpscalerGetSharedResourceDescriptions(&c->sdk, &shared); query != FFX_OK) {
        return fail(FfxVkPortable::FromSdkError(query));
    }
    // The order here fixes what each index of `owned` means: depth, motion vectors, previous
    // depth.
    const FfxCreateResourceDescription* const descriptions[] = {&shared.dilatedDepth, &shared.dilatedMotionVectors,
                                                                &shared.reconstructedPrevNearestDepth};
    const wchar_t* const names[] = {L"portable FSR3 dilated depth", L"portable FSR3 dilated motion vectors",
                                    L"portable FSR3 reconstructed previous depth"};
    for (int i = 0; i < 3; ++i) {
        // If the second image fails, it has already emptied its own record, and the helper
        // releases the first one together with the SDK context.
        if (const FfxVkPortableResult result =
                CreateOwnedImage(*c, descriptions[i]->resourceDescription, names[i], c->owned[i]);
            result != FFX_VK_PORTABLE_OK) {
            return fail(result);
        }
    }
    // Registration comes last, so that other calls accept the handle only when nothing in creation
    // is left to fail.
    AddLive(c);
    *out = c;
    return FFX_VK_PORTABLE_OK;
}

// Translates a checked frame into the SDK's dispatch record and lets the SDK record its work into
// the caller's command buffer. Nothing is submitted here; that stays with the caller.
FfxVkPortableResult ffxVkPortableUpscaleContextRecordDispatch(FfxVkPortableUpscaleContext* context,
                                                              const FfxVkPortableUpscaleDispatchInfo* d) {
    if (!context || !d) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    if (d->structSize < kDispatchInfoSize) {
        return FFX_VK_PORTABLE_ERROR_STRUCT_SIZE;
    }
    // Held until the function returns, so recordings on one context follow one another and a
    // destroy waits for them.
    std::unique_lock lock = LockLive(context);
    // The lock is tested first: an empty one means the handle may be stale, and then the context
    // must not be read. The frame is checked against the stored copy of the create info.
    if (!lock || !context->created || ffxVkPortableValidateUpscaleDispatchInfo(&context->createInfo, d) != 0) {
        return FFX_VK_PORTABLE_ERROR_VALIDATION;
    }
    FfxFsr3UpscalerDispatchDescription sdk{};
    sdk.commandList = ffxGetCommandListVK(d->commandBuffer);
    // The resources only describe the caller's images. Their handles, usage and states were
    // validated above, and an optional image without a handle becomes an empty resource.
    sdk.color = CallerResource(d->color, L"portable FSR3 color");
    sdk.depth = CallerResource(d->depth, L"portable FSR3 depth");
    sdk.motionVectors = CallerResource(d->motionVectors, L"portable FSR3 motion vectors");
    sdk.exposure = CallerResource(d->exposure, L"portable FSR3 exposure");
    sdk.reactive = CallerResource(d->reactive, L"portable FSR3 reactive mask");
    sdk.transparencyAndComposition =
        CallerResource(d->transparencyAndComposition, L"portable FSR3 transparency and composition mask");
    sdk.output = CallerResource(d->output, L"portable FSR3 output");
    // The context's own images are passed with each frame. Until the first success they are marked
    // as having undefined contents.
    sdk.dilatedDepth = OwnedResource(context->owned[kDilatedDepth], context->ownedImagesInitialized);
    sdk.dilatedMotionVectors = OwnedResource(context->owned[kDilatedMotion], context->ownedImagesInitialized);
    sdk.reconstructedPrevNearestDepth = OwnedResource(context->owned[kPreviousDepth], context->ownedImagesInitialized);
    sdk.jitterOffset = {d->jitterOffset[0], d->jitterOffset[1]};
    sdk.motionVectorScale = {d->motionVectorScale[0], d->motionVectorScale[1]};
    sdk.renderSize = {d->renderSize.width, d->renderSize.height};
    sdk.upscaleSize = {d->upscaleSize.width, d->upscaleSize.height};
    sdk.enableSharpening = d->enableSharpening != 0;
    sdk.sharpness = d->sharpness;
    sdk.frameTimeDelta = d->frameTimeDeltaMs;
    sdk.preExposure = d->preExposure;
    sdk.reset = d->reset != 0;
    sdk.cameraNear = d->cameraNear;
    sdk.cameraFar = d->cameraFar;
    sdk.cameraFovAngleVertical = d->cameraFovAngleVertical;
    sdk.viewSpaceToMetersFactor = d->viewSpaceToMetersFactor;
    sdk.flags = 0;
    const FfxErrorCode error = ffxFsr3UpscalerContextDispatch(&context->sdk, &sdk);
    // Set only on success and not cleared by a later failure. After a failed first dispatch the
    // images are thus still described as undefined.
    if (error == FFX_OK) {
        context->ownedImagesInitialized = true;
    }
    return FfxVkPortable::FromSdkError(error);
}

FfxVkPortableResult ffxVkPortableUpscaleContextDestroy(FfxVkPortableUpscaleContext* context) {
    // Destroying null succeeds without doing anything.
    if (!context) {
        return FFX_VK_PORTABLE_OK;
    }
    // Removal comes before anything is read through the pointer. A second destroy of the same
    // handle is therefore refused without touching freed memory, and calls that start later no
    // longer find it.
    if (!RemoveLive(context)) {
        return FFX_VK_PORTABLE_ERROR_VALIDATION;
    }
    FfxErrorCode error = FFX_OK;
    {
        // Waits for a call that had locked the context before the handle was removed. The caller
        // must also make sure that the GPU has finished with the context's images, as no wait for
        // the device is made here.
        std::lock_guard guard{context->mutex};
        context->magic = 0;
        error = ReleaseContext(context);
    }
    // Outside the block above, because the mutex is part of the context and must be unlocked
    // before it is destroyed.
    delete context;
    // An SDK error is still reported, but the context is gone in either case, so the call must not
    // be repeated.
    return FfxVkPortable::FromSdkError(error);
}

// Passes on the SDK's figures for its own context; the three images in `owned` are not added. The
// caller's record keeps its old figures unless the SDK succeeds.
FfxVkPortableResult ffxVkPortableUpscaleContextGetMemoryUsage(FfxVkPortableUpscaleContext* context,
                                                              FfxVkPortableMemoryUsage* usage) {
    if (!context || !usage) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    if (usage->structSize < kMemoryUsageSize) {
        return FFX_VK_PORTABLE_ERROR_STRUCT_SIZE;
    }
    std::unique_lock lock = LockLive(context);
    if (!lock || !context->created) {
        return FFX_VK_PORTABLE_ERROR_VALIDATION;
    }
    FfxEffectMemoryUsage sdk{};
    const FfxErrorCode error = ffxFsr3UpscalerContextGetGpuMemoryUsage(&context->sdk, &sdk);
    if (error == FFX_OK) {
        usage->totalUsageInBytes = sdk.totalUsageInBytes;
        usage->aliasableUsageInBytes = sdk.aliasableUsageInBytes;
    }
    return FfxVkPortable::FromSdkError(error);
}

// Names a single issue, so a caller holding a mask has to ask bit by bit. The returned strings are
// static and must not be freed.
const char* ffxVkPortableValidationIssueName(FfxVkPortableIssueMask issue) {
    // A name's position is its bit number, so the order must follow the issue constants.
    static constexpr const char* kNames[] = {
        "struct size",         "null handle",     "zero extent",         "render size exceeds maximum",
        "output size exceeds maximum", "resource too small", "resource format undefined", "resource usage",
        "non-finite value",    "frame time",      "pre-exposure",        "sharpness",
        "camera",              "interpolation rectangle", "luminance range",
    };
    if (issue == 0) {
        return "none";
    }
    for (std::size_t bit = 0; bit < std::size(kNames); ++bit) {
        // An issue of 4 matches at bit 2 and gives "zero extent". A mask of 5 has two bits set,
        // equals no single power of two and falls through to "unknown".
        if (issue == (std::uint64_t{1} << bit)) {
            return kNames[bit];
        }
    }
    return "unknown";
}
